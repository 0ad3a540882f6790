// The USB Gecko console and the reboot call on the console.  The product image: the usbgecko
// driver finds the adapter wiisim plugs into memory-card slot A (B with --gecko-slot 1), its
// console takes over from the udbg boot console and the log goes on through it to the run's
// end; with no adapter the run ends as before.  The test image: gecko_console writes a line
// through /dev/console that wiisim prints, and reboot_power_off and reboot_restart make the
// reboot call from user mode, which powers the console off or restarts it.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

namespace {

const char *const driver_line = "Console and TTY driver for the USB Gecko adapter - version 0.4\r\n";

TEST(gecko, the_product_image_moves_its_log_to_the_usbgecko_console)
{
    result r = boot({"--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "wiisim: power-off after")) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {driver_line, "exi-spi d006800.exi: [0:0]: new modalias: exi-usb-gecko\r\n",
                                       "usbgecko spi0.0: USB Gecko detected in memcard slot-A\r\n",
                                       "console [usbgecko0] enabled\r\n", "bootconsole [udbg0] disabled\r\n",
                                       "init: powering off\r\n", "reboot: Power down\r\n"}))
        << r.out;
    // The log after the switch comes once: only the new console prints it.
    size_t at = r.out.find("bootconsole [udbg0] disabled\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string after = r.out.substr(at);
    size_t last = after.find("reboot: Power down");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(after.find("reboot: Power down", last + 1), std::string::npos) << r.out;
}

// The bus, the controller, the driver and /sys/kernel/reboot come up at their levels.
TEST(gecko, the_product_image_starts_the_spi_bus_the_drivers_and_the_reboot_files)
{
    // The traced boot with the initial root's unpacking takes a little over the default limit.
    result r = boot({"--cmdline", "initcall_debug panic=-1", "--max-instructions", "400000000"});
    EXPECT_EQ(r.status, 3) << r.err;
    for (const char *fn : {"spi_init", "exi_spi_driver_init", "ug_init_module", "reboot_ksysfs_init"}) {
        size_t at = r.out.find(std::string("initcall ") + fn + "+");
        ASSERT_NE(at, std::string::npos) << fn << "\n" << r.out;
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
    }
}

TEST(gecko, an_adapter_in_slot_b_is_reported_as_slot_b)
{
    result r = boot({"--gecko-slot", "1", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {driver_line, "usbgecko spi1.0: probing for channel 1, device 0\r\n",
                                       "USB Gecko detected in memcard slot-B\r\n", "console [usbgecko1] enabled\r\n",
                                       "init: powering off\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "slot-A")) << r.out;
}

// Without an adapter nothing reaches the terminal; /dev/console is the virtual console, so
// /init runs there and powers the console off.
TEST(gecko, without_an_adapter_nothing_is_printed_and_init_runs_on_the_virtual_console)
{
    result r = boot({"--gecko-slot", "none", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "wiisim: power-off after")) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(gecko, a_line_written_to_dev_console_reaches_the_adapter)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=gecko_console"});
    expect_routines_passed(r, {"gecko_console"});
    EXPECT_TRUE(lines_in_order(r.out, {"USB Gecko detected in memcard slot-A\r\n",
                                       "gecko-console: /dev/console is usbgeckocon0\r\n",
                                       "gecko-console: this line went through /dev/console\r\n",
                                       "gecko-console: wrote 51 bytes, line closed\r\n"}))
        << r.out;
}

struct reboot_case {
    const char *routine;
    const char *line;
    int status;
    const char *end;
};

TEST(gecko, the_reboot_call_from_user_mode_powers_off_or_restarts)
{
    const reboot_case cases[] = {
        {"reboot_power_off", "reboot: Power down\r\n", 3, "wiisim: power-off after"},
        {"reboot_restart", "reboot: Restarting system\r\n", 4, "wiisim: restarted after"},
    };
    for (const reboot_case &c : cases) {
        result r = run_image(VOREL_TEST_ELF, {"--cmdline", std::string("image_test=") + c.routine});
        EXPECT_EQ(r.status, c.status) << c.routine << r.err;
        EXPECT_TRUE(has(r.err, c.end)) << c.routine << r.err;
        EXPECT_TRUE(lines_in_order(r.out, {"reboot-test: wrong magic: -22\r\n", "reboot-test: unknown command: -22\r\n",
                                           "reboot-test: restart text at an unmapped address: -14\r\n",
                                           "reboot-test: command 0x", c.line}))
            << c.routine << r.out;
        EXPECT_FALSE(has(r.out, "reboot-test: the call returned")) << c.routine << r.out;
    }
}

} // namespace
