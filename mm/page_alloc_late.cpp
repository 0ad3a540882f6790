// The page allocator's late start-up step: the memory report, buffer heads, contiguous zones.
#include <asm/page.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/sections.h>
#include <vorel/sysctl.h>

#include "internal.h"

namespace vorel {

// The buffer-head service.
void buffer_init();

// A range nested inside another is counted once: the inner size comes off the outer one.
static void adj_nested_size(unsigned long outer_start, unsigned long outer_end, unsigned long &outer_size,
                            unsigned long inner_start, unsigned long inner_size)
{
    // The strict size test keeps the unsigned subtraction from reaching zero or wrapping. An outer
    // range of 100 bytes holding an inner one of 30 becomes 70; two ranges of equal size are left
    // alone.
    if (outer_start <= inner_start && inner_start < outer_end && outer_size > inner_size)
        outer_size -= inner_size;
}

// Takes each size as end minus start, then removes nested ranges from text, rodata and init. Data
// and bss are reported as they are.
void kernel_section_sizes(const kernel_section_bounds &b, kernel_sections *s)
{
    s->text = b.text_end - b.text_start;
    s->rodata = b.rodata_end - b.rodata_start;
    s->init = b.init_end - b.init_start;
    s->data = b.data_end - b.data_start;
    s->bss = b.bss_end - b.bss_start;
    struct range_ref {
        unsigned long start, end, *size;
    };
    // Sizes before adjustment decide, so the order of the pairs does not matter.
    const unsigned long text = s->text, rodata = s->rodata, init = s->init;
    // Each entry points at the field it may shrink, so the loop below updates the result in place.
    const range_ref ranges[] = {{b.text_start, b.text_end, &s->text},
                                {b.rodata_start, b.rodata_end, &s->rodata},
                                {b.init_start, b.init_end, &s->init}};
    const unsigned long sizes[] = {text, rodata, init};
    // Tries each ordered pair, since any of the three may lie inside another. A range is not
    // compared with itself, and empty ranges are skipped. The amount removed is the inner range's
    // unadjusted size.
    for (unsigned o = 0; o < 3; o++)
        for (unsigned i = 0; i < 3; i++)
            if (o != i && sizes[i] && sizes[o])
                adj_nested_size(ranges[o].start, ranges[o].end, *ranges[o].size, ranges[i].start, sizes[i]);
}

// Page counts become KiB by shifting left by PAGE_SHIFT - 10, so with 4 KiB pages 1000 pages print
// as 4000K. Section sizes are in bytes and are shifted right by 10 instead. Reserved memory is
// what is present but not counted in totalram_pages.
void mem_init_print_info()
{
    kernel_section_bounds b;
    arch_kernel_section_bounds(&b);
    kernel_sections s;
    kernel_section_sizes(b, &s);
    unsigned long present = contig_page_data.node_present_pages;
    _printk(KERN_INFO "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, "
            "%luK bss, %luK reserved, %luK cma-reserved)\n",
            global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), present << (PAGE_SHIFT - 10), s.text >> 10,
            s.data >> 10, s.rodata >> 10, s.init >> 10, s.bss >> 10,
            (present - totalram_pages()) << (PAGE_SHIFT - 10), 0ul);
}

// The extra1 and extra2 fields are the lower and upper limits that proc_dointvec_minmax enforces.
// Settings that feed other values have their own handler, which recomputes those after a write.
// lowmem_reserve_ratio exposes a whole array, so its maxlen covers every element, and its handler
// deals with negative values itself.
const ctl_table page_alloc_sysctl_table[6] = {
    {.procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = min_free_kbytes_sysctl_handler, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = nullptr},
    {.procname = "watermark_boost_factor", .data = &watermark_boost_factor, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = nullptr},
    {.procname = "watermark_scale_factor", .data = &watermark_scale_factor, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = watermark_scale_factor_sysctl_handler, .poll = nullptr, .extra1 = SYSCTL_ONE,
     .extra2 = SYSCTL_THREE_THOUSAND},
    {.procname = "defrag_mode", .data = &defrag_mode, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "percpu_pagelist_high_fraction", .data = &percpu_pagelist_high_fraction, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = percpu_pagelist_high_fraction_sysctl_handler, .poll = nullptr,
     .extra1 = SYSCTL_ZERO, .extra2 = nullptr},
    {.procname = "lowmem_reserve_ratio", .data = &sysctl_lowmem_reserve_ratio,
     .maxlen = sizeof(sysctl_lowmem_reserve_ratio), .mode = 0644, .proc_handler = lowmem_reserve_ratio_sysctl_handler,
     .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};

// The settings are registered last, after the zones have been walked, so a write that recomputes
// zone values cannot arrive before this step is done.
void page_alloc_init_late()
{
    mem_init_print_info();
    buffer_init();
    // Empty zones have no page range to check, so they are passed over.
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z))
            set_zone_contiguous(z);
    register_sysctl_init("vm", page_alloc_sysctl_table);
}

} // namespace vorel
