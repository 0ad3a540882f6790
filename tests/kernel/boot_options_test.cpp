// Boot options through the kernel's own start-up: the early pass takes the memory options
// before the memory map is built, the normal pass sets the log's named parameters, and what no
// handler takes becomes the first process's environment or arguments.
#include <tests/shared/kernel_boot.h>
#include <vorel/console.h>
#include <vorel/init.h>
#include <vorel/mmzone.h>
#include <vorel/printk.h>

#include "../../mm/internal.h"

using namespace vorel;

TEST(boot_options, every_registered_option_takes_the_real_passes)
{
    std::string log = test_kernel::boot("kernelcore=64M movablecore=16M init_on_alloc=1 init_on_free=off "
                                        "check_pages=y printk.time=0 printk.ignore_loglevel=1 "
                                        "printk.console_no_auto_verbose=y printk.console_suspend=n "
                                        "FOO=bar bareword mod.param=1 BOOT_IMAGE=/vorel");
    // Early: the memory options, applied when the memory map and the hand-over ran.
    // movablecore=16M: the last 4096 pages of MEM2 are movable (the kernel core takes the rest,
    // more than kernelcore=64M asks).
    zone *movable = &contig_page_data.node_zones[ZONE_MOVABLE];
    EXPECT_EQ(movable->zone_start_pfn, 0x13000ul);
    EXPECT_EQ(movable->present_pages, 4096ul);
    EXPECT_TRUE(init_on_alloc);
    EXPECT_FALSE(init_on_free);
    EXPECT_TRUE(page_checks_enabled);
    EXPECT_NE(log.find("mem auto-init: stack:off, heap alloc:on, heap free:off\n"), std::string::npos) << log;
    // Normal: the log's named parameters.
    EXPECT_FALSE(printk_time);
    EXPECT_TRUE(ignore_loglevel);
    EXPECT_TRUE(console_no_auto_verbose);
    EXPECT_FALSE(console_suspend_enabled);
    // No option was refused, and early ones are not handed to the first process.
    EXPECT_EQ(log.find("Malformed early option"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unknown parameter"), std::string::npos) << log;
    EXPECT_STREQ(init_envp[2], "FOO=bar");
    EXPECT_EQ(init_envp[3], nullptr);
    EXPECT_STREQ(init_argv[1], "bareword");
    EXPECT_EQ(init_argv[2], nullptr);
}

TEST(boot_options, malformed_memory_options_are_reported_and_the_boot_goes_on)
{
    std::string log = test_kernel::boot("kernelcore=bogus movablecore=150% init_on_alloc=maybe check_pages");
    EXPECT_NE(log.find("Malformed early option 'kernelcore'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Malformed early option 'init_on_alloc'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Malformed early option 'check_pages'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Percentage value out of range (0-100): 150\n"), std::string::npos) << log;
    EXPECT_FALSE(init_on_alloc);
    EXPECT_NE(log.find("SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1\n"), std::string::npos);
}
