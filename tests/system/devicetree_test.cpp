// The device tree's sysfs view run by the console test image in wiisim: one directory per node
// and one file per property (the blob's, each checked byte for byte in the guest, and a "name"
// per node), counted here with libfdt on the tree wiisim's loader writes; a run-time property
// clashing with a directory becomes "#1" with the warning, security material is owner-only
// with size 0.
#include <gtest/gtest.h>

#include <libfdt.h>

#include <string>

#include "sim/machine/loader.h"
#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

using namespace systest;

TEST(test_image, the_devicetree_view_shows_every_node_and_property_of_the_blob)
{
    const std::string cmdline = "image_test=devicetree printk.time=0";
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", cmdline});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"devicetree"});

    sim::boot_options opt;
    opt.cmdline = cmdline;
    std::vector<uint8_t> blob;
    ASSERT_EQ(sim::build_device_tree(opt, 0, 0, sim::mini_ipc_base, blob), "");
    int nodes = 0, props = 0, depth = 0;
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(blob.data(), off, &depth)) {
        nodes++;
        for (int p = fdt_first_property_offset(blob.data(), off); p >= 0; p = fdt_next_property_offset(blob.data(), p))
            props++;
    }
    const std::string p = "image-test: devicetree: ";
    EXPECT_TRUE(has(r.out, p + std::to_string(nodes) + " directories and " + std::to_string(props + nodes) +
                               " files match the blob\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Duplicate name in base, renamed to \"cpus#1\"\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, p + "cpus#1 mode 444 size 2\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, p + "security-key mode 400 size 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, p + "removed properties leave no file\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// The generic cache information finds no levels on the console's processor.
TEST(test_image, the_boot_cpu_gets_no_generic_cache_directory)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=cacheinfo printk.time=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"cacheinfo"});
    EXPECT_TRUE(has(r.out, "image-test: cacheinfo: start-up -2, cpu0/cache absent\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
