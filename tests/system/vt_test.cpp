// The virtual consoles in wiisim: the product image sets up the dummy back end and console 1
// at boot, prints kernel messages on it beside the USB Gecko, and runs user/tests/vt.cpp as
// /init, which writes escape sequences to /dev/tty1 and reads the screen back through the
// screen devices, polls them and takes their SIGIO, sends kernel messages to another console
// and changes console settings with escape sequences.  The boot maps the consoles to a framebuffer that never registers
// ("fbcon=map:1"), so they stay on the dummy back end's 80 x 25 screen.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The text between "<" and ">" of the line that starts with prefix.
std::string bracketed(const std::string &out, const std::string &prefix)
{
    size_t at = out.find(prefix);
    if (at == std::string::npos)
        return "";
    size_t open = out.find('<', at), close = out.find(">\r\n", at);
    if (open == std::string::npos || close == std::string::npos)
        return "";
    return out.substr(open + 1, close - open - 1);
}

} // namespace

TEST(vt, console_tty_screen_devices_and_boot_text)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/vt.cpio", "--cmdline", "panic=-1 fbcon=map:1"});
    // The console comes up at console initialisation, before any initcall, and the kernel console
    // "tty" is registered.
    EXPECT_TRUE(lines_in_order(r.out, {"Console: colour dummy device 80x25\r\n", "legacy console [tty0] enabled",
                                       "Run /init as init process", "vt: ", " passed, 0 failed\r\n",
                                       "reboot: Power down\r\n"}))
        << r.out;
    // The full Unicode tables (a combining mark, a recomposed Greek letter, a wide character of
    // Unicode 14, a fallback glyph), the screen devices' poll events and SIGIO, and kernel
    // messages sent to console 3 with the special tty ioctl.
    EXPECT_TRUE(lines_in_order(
        r.out, {"vt: nukta, alpha with tonos, wide U+1AFF0, L with stroke: 61 62 386 1aff0 200b 63 141, glyph 'L'\r\n",
                "vt: vcsa1 poll 3, after a read 1; SIGIO code 5 band 82 after a write\r\n",
                "vt: vcsa2 after console 2 was freed: poll 19, SIGIO code 6 band 18\r\n",
                "vt-test: to console 3\r\n",
                "vt: kernel message target 3: on console 3 yes, on console 1 no; target 0: on console 1 yes\r\n",
                "vt: switched to tty2 and back; blanked 1, after ESC [13] 1, unblanked 0\r\n"}))
        << r.out;
    size_t console_line = r.out.find("Console: colour dummy device 80x25");
    size_t first_initcall_line = r.out.find("Serial: ");
    if (first_initcall_line != std::string::npos)
        EXPECT_LT(console_line, first_initcall_line) << r.out;

    // Console 1 holds the kernel lines the USB Gecko printed last before /init read it: the last
    // row that holds text is the end of such a line (rows are 80 columns wide).
    std::string row0 = bracketed(r.out, "vt: boot row 0: "), row1 = bracketed(r.out, "vt: boot row 1: ");
    ASSERT_FALSE(row0.empty()) << r.out;
    ASSERT_FALSE(row1.empty()) << r.out;
    size_t shown = r.out.find("vt: boot row 0: ");
    std::string before = r.out.substr(0, shown);
    size_t last_line_start = before.rfind("\r\n", before.size() - 3);
    std::string last_line = before.substr(last_line_start == std::string::npos ? 0 : last_line_start + 2);
    EXPECT_NE(last_line.find(row0), std::string::npos) << "row: " << row0 << "\nline: " << last_line;
    EXPECT_NE(before.find(row1), std::string::npos) << row1;
    EXPECT_LE(row0.size(), 80u);

    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
