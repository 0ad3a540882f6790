// Firmware nodes on the console (the test image's fwnode routine): the generic property calls
// read the boot tree's Hollywood bus and every device window under it as the machine table
// describes them, and software nodes registered at run time give their typed properties,
// their reference to a provider node and their /sys/kernel/software_nodes links.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

using namespace systest;
using namespace sim;

TEST(test_image, firmware_node_calls_read_the_boot_tree_and_software_nodes)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=fwnode"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"fwnode"});
    char line[256];
    snprintf(line, sizeof line,
             "image-test: fwnode: hollywood@%x prefix \"\" name-eq 1 compatible nintendo,hollywood parents 1\r\n",
             reg_blocks[0].base);
    EXPECT_TRUE(has(r.out, line)) << line << r.out;
    EXPECT_TRUE(has(r.out, "image-test: fwnode: root prefix \"\" children ")) << r.out;
    unsigned children = 0;
    for (const device_window &d : device_windows) {
        if (d.root)
            continue;
        children++;
        int n = snprintf(line, sizeof line, "image-test: fwnode: child %s@%x reg 0x%08x 0x%x", d.node, d.base,
                         d.base, d.size);
        std::string want(line, size_t(n));
        if (d.irq_parent == IRQ_NONE) {
            EXPECT_TRUE(has(r.out, want + "\r\n")) << want << r.out;
            continue;
        }
        // The machine's interrupt controllers exist from the boot: the interrupt maps to a
        // number of its own.
        size_t at = r.out.find(want + " irq ");
        ASSERT_NE(at, std::string::npos) << want << r.out;
        EXPECT_GT(std::stoi(r.out.substr(at + want.size() + 5)), 0) << r.out.substr(at, 120);
    }
    snprintf(line, sizeof line, "image-test: fwnode: /hollywood@%x has %u children\r\n", reg_blocks[0].base, children);
    EXPECT_TRUE(has(r.out, line)) << line << r.out;
    for (const char *want : {
             "image-test: fwnode: swnode image-clock/image-user rates 24000000 48000000 96000000 names core,bus "
             "match 2 ref image-clock nargs 1 arg 2 bool 1\r\n",
             "image-test: fwnode: swdev label image software_node -> image-user back swdev\r\n",
             "image-test: fwnode: software nodes unregistered\r\n",
         })
        EXPECT_TRUE(has(r.out, want)) << want << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
