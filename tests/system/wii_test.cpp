// The Wii machine on the console: the boot chooses the "wii" record and names the hardware,
// prints the system summary and both interrupt controllers at the machine table's addresses;
// the test image's routines take a GPIO device interrupt through the cascade, print
// /proc/cpuinfo, and end the run by restart, power-off and halt (which restarts the console).
#include <gtest/gtest.h>

#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

#include <cstdio>

using namespace systest;

namespace {

std::string hex_window(const char *id)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08x", sim::window(id).base);
    return b;
}

} // namespace

TEST(wii, boot_names_the_machine_and_prints_the_summary_and_both_controllers)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=wii_machine"});
    expect_routines_passed(r, {"wii_machine"});
    EXPECT_TRUE(lines_in_order(r.out, {
                                          "Hardware name: nintendo,wii 750CL 0x87102 wii\r\n",
                                          "-----------------------------------------------------\r\n",
                                          "phys_mem_size     = 0x14000000\r\n",
                                          "dcache_bsize      = 0x20\r\n",
                                          "icache_bsize      = 0x20\r\n",
                                          "cpu_features      = 0x000000008401a008\r\n",
                                          "  possible        = 0x00000000a77de148\r\n",
                                          "  always          = 0x0000000000000000\r\n",
                                          "cpu_user_features = 0x8c000001 0x00000000\r\n",
                                          "mmu_features      = 0x00010001\r\n",
                                          "  possible        = 0x0000000000010001\r\n",
                                          "  always          = 0x0000000000000000\r\n",
                                          "Hash_size         = 0x100000\r\n",
                                          "Hash_mask         = 0x3fff\r\n",
                                          "-----------------------------------------------------\r\n",
                                          "wii: hw_ctrl at 0x" + hex_window("control") + " mapped to 0x",
                                          "wii: hw_gpio at 0x" + hex_window("gpio") + " mapped to 0x",
                                          "flipper-pic: controller at 0x" + hex_window("pi") + " mapped to 0x",
                                          "hlwd-pic: controller at 0x" + hex_window("hlwd-pic") + " mapped to 0x",
                                      }));
    // The GPIO block's line reached its handler through the Hollywood controller and the
    // cascade on the Flipper line, once per device event.
    char line[160];
    snprintf(line, sizeof line,
             "wii-test: GPIO interrupt is irq 17 on hlwd-pic line %u, cascade irq 16 on flipper-pic line %u\r\n",
             sim::window("gpio").irq, sim::window("hlwd-pic").irq);
    EXPECT_TRUE(has(r.out, line)) << r.out;
    EXPECT_TRUE(has(r.out, "wii-test: GPIO device events handled 3 (hardirq 1)")) << r.out;
}

TEST(wii, cpuinfo_text_byte_for_byte)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=wii_cpuinfo"});
    expect_routines_passed(r, {"wii_cpuinfo"});
    // After calibrate_delay: 60750 loops per tick on the console's 60.75 MHz time base.
    std::string text;
    for (const char *l : {"processor\t: 0", "cpu\t\t: 750CL", "clock\t\t: 729.000000MHz",
                          "revision\t: 113.2 (pvr 0008 7102)", "bogomips\t: 121.50", "", "timebase\t: 60750000",
                          "platform\t: wii", "model\t\t: nintendo,wii", "vendor\t\t: IBM", "machine\t\t: Nintendo Wii",
                          "Memory\t\t: 320 MB"})
        text += std::string("] wii-test: cpuinfo: ") + l + "\r\n";
    std::string got;
    for (size_t at = r.out.find("] wii-test: cpuinfo: "); at != std::string::npos;
         at = r.out.find("] wii-test: cpuinfo: ", at + 1))
        got += r.out.substr(at, r.out.find('\n', at) + 1 - at);
    EXPECT_EQ(got, text);
}

TEST(wii, restart_power_off_and_halt_end_the_run)
{
    struct {
        const char *routine;
        int status;
        const char *end;
    } cases[] = {
        {"wii_restart", 4, "wiisim: restarted after"},
        {"wii_power_off", 3, "wiisim: power-off after"},
        {"wii_halt", 4, "wiisim: restarted after"}, // the console's halt restarts it
    };
    for (auto &c : cases) {
        result r = run_image(VOREL_TEST_ELF, {"--cmdline", std::string("image_test=") + c.routine});
        EXPECT_EQ(r.status, c.status) << c.routine << "\n" << r.err;
        EXPECT_TRUE(has(r.out, std::string("image-test: ") + c.routine + ": start\r\n")) << r.out;
        EXPECT_TRUE(has(r.err, c.end)) << c.routine << "\n" << r.err;
        EXPECT_FALSE(has(r.out, "System Halted")) << c.routine << "\n" << r.out;
    }
}

TEST(wii, product_image_restarts_the_console_after_the_root_mount_panic)
{
    // No first program in the initial root: the root mount fails, and "panic=-1" restarts at
    // once: the machine's restart hook resets the console.
    result r = boot({"--cmdline", "rdinit=/none panic=-1", "--max-instructions", "1500000000"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {"Hardware name: nintendo,wii 750CL 0x87102 wii\r\n",
                                       "flipper-pic: controller at 0x", "hlwd-pic: controller at 0x",
                                       "Kernel panic - not syncing: VFS: Unable to mount root fs"}));
    EXPECT_FALSE(has(r.out, "System Halted")) << r.out;
}

TEST(wii, product_image_populates_the_tree_at_the_device_level_and_the_otp_driver_binds)
{
    // The initcall trace shows the Wii's machine initcall making the devices of the tree, and
    // the "nintendo-otp" driver binding the OTP memory's device among them.
    char otp[32];
    snprintf(otp, sizeof otp, "%x.%s", sim::window("otp").base, sim::window("otp").node);
    result r = boot({"--cmdline", "panic=-1 initcall_debug loglevel=8", "--max-instructions", "3000000000"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {"entering initcall level: device\r\n",
                                       "calling  __machine_initcall_wii_wii_device_probe+",
                                       std::string("nintendo-otp ") + otp + ": probe of " + otp + " returned 0 after",
                                       "initcall __machine_initcall_wii_wii_device_probe+0x0/0x",
                                       "entering initcall level: late\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_TRUE(has(r.out, "initcall nintendo_otp_driver_init+0x0/0x")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
