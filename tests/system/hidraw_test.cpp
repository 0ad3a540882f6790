// Raw HID access on the console: the product image boots with wiisim's USB keyboard in port 1
// and mouse in port 2 (full- and low-speed devices the OHCI controller takes) and a RAM disk
// whose /init is the raw HID program (user/tests/hidraw.cpp).  The USB HID transport binds
// both interfaces, the generic HID driver connects them as hidraw0 and hidraw1, and the
// program reads their report descriptors (the boot keyboard and mouse descriptors of the HID
// 1.11 standard's appendix E), their identities (vendor 0x5749, products 0x0002 and 0x0003), the
// keyboard's boot reports for a key going down and up, and a mouse move; pulling the keyboard
// out ends its pending read, its poll reports error and hang-up, and hidraw0 goes away.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

// HID 1.11, appendix E.6 (keyboard) and E.10 (mouse).
const char keyboard_descriptor[] =
    "05 01 09 06 a1 01 05 07 19 e0 29 e7 15 00 25 01 75 01 95 08 81 02 95 01 75 08 81 01 95 05 75 01 "
    "05 08 19 01 29 05 91 02 95 01 75 03 91 01 95 06 75 08 15 00 25 65 05 07 19 00 29 65 81 00 c0";
const char mouse_descriptor[] =
    "05 01 09 02 a1 01 09 01 a1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02 95 01 75 05 81 01 "
    "05 01 09 30 09 31 15 81 25 7f 75 08 95 02 81 06 c0 c0";

result boot_hidraw(const std::string &events)
{
    return boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/hidraw.cpio", "--cmdline", "panic=-1", "--usb",
                 "1:keyboard", "--usb", "2:mouse", "--usb-strict", "--events", temp_text(events),
                 "--max-instructions", "9000000000"});
}

} // namespace

TEST(hidraw_system, keyboard_and_mouse_reports_reach_their_raw_devices)
{
    result r = boot_hidraw("2500ms key 1 0x04 down\n"
                           "2600ms key 1 0x04 up\n"
                           "2800ms mouse 2 5 -3\n"
                           "3300ms usb-detach 1\n");
    EXPECT_TRUE(lines_in_order(
        r.out, {"hidraw: raw HID events driver\r\n", "usbcore: registered new interface driver usbhid\r\n",
                "usbhid: USB HID core driver\r\n",
                "usb 2-1: New USB device found, idVendor=5749, idProduct=0002, bcdDevice= 1.00\r\n",
                "hid-generic 0003:5749:0002.0001: input,hidraw0: USB HID v1.11 Keyboard [wiisim USB keyboard] on ",
                "usb 2-2: New USB device found, idVendor=5749, idProduct=0003, bcdDevice= 1.00\r\n",
                "hid-generic 0003:5749:0003.0002: input,hidraw1: USB HID v1.11 Mouse [wiisim USB mouse] on ",
                std::string("hidraw: hidraw0: descriptor 63: ") + keyboard_descriptor + "\r\n",
                "hidraw: hidraw0: bus 3 vendor 0x5749 product 0x0002\r\n",
                "hidraw: hidraw0: name \"wiisim USB keyboard\" (20)\r\n",
                std::string("hidraw: hidraw1: descriptor 50: ") + mouse_descriptor + "\r\n",
                "hidraw: hidraw1: bus 3 vendor 0x5749 product 0x0003\r\n", "hidraw: ready\r\n",
                // The boot keyboard's report: modifiers, reserved byte, then the keys down.
                "hidraw: hidraw0: report 8: 00 00 04 00 00 00 00 00\r\n",
                "hidraw: hidraw0: report 8: 00 00 00 00 00 00 00 00\r\n",
                // The boot mouse's: buttons, X, Y (-3 is 0xfd).
                "hidraw: hidraw1: report 3: 00 05 fd\r\n", "usb 2-1: USB disconnect, device number 2\r\n",
                // The device gone: the blocked read ends with -EIO, poll says error and hang-up.
                "hidraw: hidraw0: read -5\r\n", "hidraw: hidraw0: poll 0x18\r\n", "hidraw: hidraw0 removed\r\n",
                "hidraw: ", " passed, 0 failed\r\n"}))
        << r.out;
    // Each bad argument is refused with a warning naming the caller.
    EXPECT_TRUE(has(r.out, "hid-generic 0003:5749:0002.0001: pid 1 passed too short report\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "hid-generic 0003:5749:0002.0001: pid 1 passed too large report\r\n")) << r.out;
    EXPECT_FALSE(has(r.err, "--usb-strict")) << r.err;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
}
