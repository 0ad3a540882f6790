// The page allocator's late start-up step: the memory report, buffer heads, contiguous zones.
#include <asm/page.h>
#include <vorel/kernel.h>

#include "internal.h"

namespace vorel {

// The buffer-head service, and the image's section sizes from the architecture.
void buffer_init();
struct kernel_sections {
    unsigned long text, data, rodata, init, bss;
};
void arch_kernel_sections(kernel_sections *s);

void page_alloc_init_late()
{
    kernel_sections s;
    arch_kernel_sections(&s);
    unsigned long present = contig_page_data.node_present_pages;
    _printk("\001" "6" "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, "
            "%luK bss, %luK reserved, %luK cma-reserved)\n",
            global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), present << (PAGE_SHIFT - 10), s.text >> 10,
            s.data >> 10, s.rodata >> 10, s.init >> 10, s.bss >> 10,
            (present - totalram_pages()) << (PAGE_SHIFT - 10), 0ul);
    buffer_init();
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z))
            set_zone_contiguous(z);
}

} // namespace vorel
