// The device tree on the console: the test image's of routine walks the tree start-up
// unflattened from the blob wiisim's loader built.  Every device window under the Hollywood bus
// of the machine table shows with its node name, compatible string, block address and size, and
// its interrupt line on its controller's node, its memory resource and its interrupt mapped on
// the domain of that controller once of_irq_init brought the controllers up; the figures come
// from the machine table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

using namespace systest;
using namespace sim;

namespace {

std::string node_path(const device_window &d)
{
    char b[128];
    snprintf(b, sizeof b, "/hollywood@%x/%s@%x", reg_blocks[0].base, d.node, d.base);
    return b;
}

std::string controller_path(irq_ctrl c)
{
    const device_window &w = window(irq_controllers[c]);
    // The Flipper controller is a child of its window's node, the Hollywood one is the window.
    return c == IRQ_FLIPPER ? node_path(w) + "/interrupt-controller" : node_path(w);
}

} // namespace

TEST(test_image, device_tree_unflattened_at_start_up_matches_the_machine_table)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=of"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"of"});
    EXPECT_TRUE(has(r.out, " properties as the blob has them\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: of: model nintendo,wii, machine match 1\r\n")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"OF: fdt: Machine model: nintendo,wii\r\n",
                                       "image-test: of: flat machine wii, name nintendo,wii\r\n"}))
        << r.out;
    int with_irq = 0;
    for (const device_window &d : device_windows) {
        if (d.root)
            continue;
        char line[256];
        int n = snprintf(line, sizeof line, "image-test: of: %s %s reg 0x%08x 0x%x", node_path(d).c_str(),
                         d.compatible, d.base, d.size);
        std::string want(line, size_t(n));
        if (d.irq_parent != IRQ_NONE)
            want += " irq " + std::to_string(d.irq) + " on " + controller_path(d.irq_parent);
        want += "\r\n";
        EXPECT_TRUE(has(r.out, want)) << want << r.out;
        // The same block as a memory resource named by the node.
        n = snprintf(line, sizeof line, "image-test: of: resource %s [%08x-%08x] flags 0x200 %s@%x\r\n",
                     node_path(d).c_str(), d.base, d.base + d.size - 1, d.node, d.base);
        EXPECT_TRUE(has(r.out, std::string(line, size_t(n)))) << line << r.out;
        // Translated from the blob in place, before any unflattening would be needed.
        n = snprintf(line, sizeof line, "image-test: of: flat %s reg 0x%08x\r\n", node_path(d).c_str(), d.base);
        EXPECT_TRUE(has(r.out, std::string(line, size_t(n)))) << line << r.out;
        if (d.irq_parent != IRQ_NONE) {
            with_irq++;
            want = "image-test: of: " + node_path(d) + " interrupt hwirq " + std::to_string(d.irq) + " on " +
                   controller_path(d.irq_parent) + "\r\n";
            EXPECT_TRUE(has(r.out, want)) << want << r.out;
        }
    }
    // The machine's interrupt set-up brought the Flipper and Hollywood controllers up at boot:
    // no device interrupt under the bus defers.  of_irq_init then brings the controllers up
    // again, parents first.
    EXPECT_TRUE(has(r.out, "image-test: of: 0 of " + std::to_string(with_irq) + " interrupts deferred before their domains\r\n"))
        << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"image-test: of: of_irq_init 0 " + controller_path(IRQ_FLIPPER) + "\r\n",
                                       "image-test: of: of_irq_init 1 " + controller_path(IRQ_HOLLYWOOD) + "\r\n",
                                       "image-test: of: of_irq_init 2 " + node_path(window("gpio")) + "\r\n"}))
        << r.out;
    for (const char *line : {
             "image-test: of: next-level-cache /cpus/cpu@0/l2-cache phandle 3\r\n",
             "image-test: of: match gpio driver, firmware node gpio@d0000c0, available 1\r\n",
             "image-test: of: options 115200, /cpus/cpu finds nothing, chosen chosen\r\n",
         })
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
