// The start-up as the hosted boot runs it: what setup_arch records (the delay constant, the
// memory topology, the image bounds, the emergency stack, the DMA zone limit), the saved
// command line, the zero page's frame, and the steps' lines in their order.
#include <asm/page.h>
#include <asm/setup.h>
#include <hosted/memory.h>
#include <tests/shared/kernel_boot.h>
#include <vorel/init.h>
#include <vorel/memblock.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/pfn.h>
#include <vorel/sections.h>

using namespace vorel;

TEST(start_kernel, records_the_architecture_set_up_and_the_command_lines)
{
    std::string log = test_kernel::boot("quiet=0 keep=1");
    EXPECT_EQ(loops_per_tick, 60750ul) << "calibrate_delay: one loop a time-base tick, 60750 a 1 ms tick";
    EXPECT_EQ(max_pfn, PFN_DOWN(hosted_ram_end()));
    EXPECT_EQ(max_low_pfn, max_pfn);
    EXPECT_EQ(lowmem_top, PAGE_OFFSET + max_low_pfn * PAGE_SIZE);
    EXPECT_EQ(init_mm.start_code, PAGE_OFFSET);
    EXPECT_EQ(init_mm.end_code, reinterpret_cast<unsigned long>(_etext));
    EXPECT_EQ(init_mm.brk, reinterpret_cast<unsigned long>(_end));
    ASSERT_NE(emergency_stack, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned long>(emergency_stack) % 16384, 0u);
    EXPECT_TRUE(memblock_is_region_reserved(__pa(emergency_stack), 8192));
    EXPECT_EQ(dma_zone_limit, 0x3fffffffull);
    EXPECT_EQ(zero_pfn, PFN_DOWN(__pa(zero_page_address())));
    EXPECT_STREQ(saved_cmdline, "quiet=0 keep=1");
    EXPECT_EQ(saved_cmdline_len, strlen("quiet=0 keep=1"));

    const char *order[] = {"Vorel version ",  "Top of RAM: ",   "Zone ranges:\n", "pcpu-alloc: ",
                           "Kernel command line: quiet=0 keep=1\n", "Built 1 zonelists", "SLUB: HWalign=32"};
    size_t at = 0;
    for (const char *l : order) {
        size_t p = log.find(l, at);
        ASSERT_NE(p, std::string::npos) << l << "\n" << log;
        at = p;
    }
}
