// Deferred frees, object reports, /sys/kernel/slab and the page fragment cache run by the
// console test image in wiisim.  The figures follow from the routine's inputs: 1020 frees are
// one full block of 1019 pointers and one more, which pulls the monitor to 1 jiffy; the
// 64-byte kmalloc class is ":0000064" (seven-digit slot size) and one 64-byte cache merged
// into it once sysfs is up makes one alias more; eight 4000-byte pieces fill 32000 bytes of an order-3 block, so the
// ninth reuses it from offset 0 once they are back.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(kvfree, deferred_frees_reports_slab_sysfs_and_fragments_run_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=kvfree", "--max-instructions", "600000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"kvfree"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "kvfree-test: first free chained; block cache refilled with 5 pages\r\n",
        "kvfree-test: 1020 frees queued in 2 blocks, monitor in 1 jiffy\r\n",
        "kvfree-test: the monitor freed them after a grace period\r\n",
        "kvfree-test: vmalloc area on channel 1: 1, kmalloc object in the kmalloc-64 RCU sheaf: yes\r\n",
        "kvfree-test: kvfree_rcu_barrier returned with everything freed\r\n",
        "kvfree-test: report: slab kmalloc-64 start ",
        " pointer offset 12 size 64\r\n",
        "kvfree-test: stack address is not slab\r\n",
        "kvfree-test: /sys/kernel/slab/kmalloc-64 -> :0000064\r\n",
        "kvfree-test: /sys/kernel/slab/kvfree_early_alias -> :0000064\r\n",
        "kvfree-test: slab/:0000064/object_size reads 64\r\n",
        "kvfree-test: slab/kmem_cache/objs_per_slab reads ",
        "kvfree-test: kvfree_late_alias -> :0000064; aliases rose by 1\r\n",
        "kvfree-test: kvfree_ctor/ctor reads item_ctor+0x0/",
        "kvfree-test: a destroyed cache's directory is gone\r\n",
        "kvfree-test: 8 fragments from an order-3 block; the next one reuses it at offset 0\r\n",
    }));
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("BUG"), std::string::npos) << r.out;
}
