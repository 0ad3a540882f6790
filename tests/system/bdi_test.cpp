// Backing devices in wiisim: the product's start-up registers the class "bdi" at the post-core
// level, the "writeback" workqueue at the subsystem level, and the workingset's shadow shrinker,
// kswapd and the dirty-time expiry work at the device level; the console test image's bdi
// routine registers devices and reads and writes their attributes through sysfs.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

TEST(bdi, the_product_sets_up_backing_devices_the_workingset_and_kswapd_at_their_levels)
{
    result r = boot({"--cmdline", "initcall_debug debug panic=-1", "--max-instructions", "1500000000"});
    // 88 MiB of RAM on the console, less what the kernel keeps: more than 2^14 pages and
    // fewer than 2^15, so counting every page takes 15 bits, within the 30 (26) bits of age
    // a file (anonymous) shadow entry holds: no buckets.
    EXPECT_TRUE(has(r.out, "workingset: timestamp_bits=30 (anon: 26) max_order=15 bucket_order=0 (anon: 0)\r\n"))
        << r.out;
    EXPECT_EQ(traced(r.out, "bdi_class_init"), "postcore 0") << r.out;
    EXPECT_EQ(traced(r.out, "default_bdi_init"), "subsys 0") << r.out;
    EXPECT_EQ(traced(r.out, "workingset_init"), "device 0") << r.out;
    EXPECT_EQ(traced(r.out, "kswapd_init"), "device 0") << r.out;
    EXPECT_EQ(traced(r.out, "start_dirtytime_writeback"), "device 0") << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(test_image, backing_devices_register_and_their_attributes_read_and_write_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=bdi printk.time=0"});
    expect_routines_passed(r, {"bdi"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "image-test: bdi: noop device name (unknown)\r\n",
        "image-test: bdi: ids 1 2, id 2 is img-2 with 2 references, id 3 none\r\n",
        "image-test: bdi: read_ahead_kb 130 reads 128 (32 pages)\r\n",
        "image-test: bdi: min_ratio 101 and max_ratio below it refused; min_ratio 60\r\n",
        "image-test: bdi: max_ratio_fine 750000: max_ratio 75\r\n",
        "image-test: bdi: the second device's min_ratio 40 refused: 0\r\n",
        "image-test: bdi: strict_limit 1, bad text refused, nothing changed\r\n",
        "bdi img-2: the stable_pages_required attribute has been removed. Use the stable_writes queue attribute "
        "instead.\r\n",
        "image-test: bdi: stable_pages_required shows 0\r\n",
        "image-test: bdi: unregistered: flusher ran, bandwidth work ran, min ratio sum 0, name (unknown)\r\n",
    })) << r.out;
    size_t first = r.out.find("the stable_pages_required attribute has been removed");
    EXPECT_EQ(r.out.find("the stable_pages_required attribute has been removed", first + 1), std::string::npos)
        << "warned once";
}
