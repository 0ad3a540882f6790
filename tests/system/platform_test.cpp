// The platform bus run by the console test image in wiisim: the driver core's start-up roots,
// the devices of the console's tree populated by the Wii's machine initcall with the Hollywood
// bus table (each with the name the naming rule gives its node, its parent and the memory
// window of wiisim's machine table), its memory resource named after the node; nothing new on
// a second walk, the GPIO block's module alias, and the CPU device's files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

std::string hex(uint32_t v, int width = 0)
{
    char b[16];
    snprintf(b, sizeof b, "%0*x", width, v);
    return b;
}

} // namespace

TEST(test_image, the_console_tree_populates_as_the_machine_table_says)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=platform printk.time=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"platform"});
    const std::string p = "image-test: platform: ";
    EXPECT_TRUE(has(r.out, p + "/sys/devices/platform, /sys/bus/platform, /sys/devices/system/cpu, "
                           "/sys/devices/system/container present\r\n"))
        << r.out;

    EXPECT_TRUE(has(r.out, p + "the Wii's device-level machine initcall populated the tree\r\n")) << r.out;
    // The Hollywood bus node has no "reg": its full name names it.
    std::string bus = "hollywood@" + hex(sim::reg_blocks[0].base);
    std::vector<std::string> lines = {p + "device " + bus + " parent platform no memory\r\n"};
    // The root's nodes without a window that have a compatible string (MINI's).
    for (const sim::tree_node &n : sim::tree_nodes)
        if (!n.parent && n.compatible)
            lines.push_back(p + "device " + n.name + " parent platform no memory\r\n");
    for (const sim::device_window &w : sim::device_windows) {
        std::string name = hex(w.base) + "." + w.node;
        lines.push_back(p + "device " + name + " parent " + (w.root ? "platform" : bus) + " mem " + hex(w.base, 8) +
                        "-" + hex(w.base + w.size - 1, 8) + " " + w.node + "@" + hex(w.base) + "\r\n");
    }
    for (const std::string &l : lines)
        EXPECT_TRUE(has(r.out, l)) << l << r.out;
    std::string n = std::to_string(lines.size());
    EXPECT_TRUE(has(r.out, p + n + " devices, " + n + " after populating again\r\n")) << r.out;

    const sim::device_window &gpio = sim::window("gpio");
    EXPECT_TRUE(has(r.out, p + "gpio modalias of:N" + gpio.node + "T(null)C" + gpio.compatible + "\r\n")) << r.out;

    for (const char *l : {"cpu0 node /cpus/cpu@0\r\n", "cpu online \"0\\n\"\r\n", "cpu possible \"0\\n\"\r\n",
                          "cpu present \"0\\n\"\r\n", "cpu kernel_max \"0\\n\"\r\n", "cpu offline \"\\n\"\r\n",
                          "cpu cpu0/topology/thread_siblings_list \"0\\n\"\r\n",
                          "cpu cpu0/topology/thread_siblings \"1\\n\"\r\n", "cpu cpu0/cpu_capacity \"1024\\n\"\r\n",
                          "cpu modalias \"cpu:type:ppc750:feature:,", "ppin absent\r\n"})
        EXPECT_TRUE(has(r.out, p + l)) << l << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
