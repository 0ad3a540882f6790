// USB keyboard and mouse input on the console: the product image boots with wiisim's USB
// keyboard in port 1, its mouse in port 2 and an SI keyboard, and user/tests/usbkbd.cpp as
// /init.  The generic HID driver connects both USB devices as input devices: the keyboard feeds
// the consoles ("kbd") and an event device, the mouse the mouse device and an event device.
// Keys typed on the USB keyboard are read on /dev/tty1; Caps Lock typed on it locks the
// console's capitals; the keyboard's Caps Lock LED set on its event device goes to the keyboard
// as its output report; Alt+SysRq+M on it runs the SysRq action;
// a move of 300 to the right with the left button gives three mouse-device packets.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

TEST(usbkbd_system, keyboard_types_on_the_console_and_the_mouse_moves)
{
    std::string ev = temp_text("3000ms key 1 0x0b down\n"
                               "3050ms key 1 0x0b up\n"
                               "3100ms key 1 0x0c down\n"
                               "3150ms key 1 0x0c up\n"
                               "3200ms key 1 0x28 down\n"
                               "3250ms key 1 0x28 up\n"
                               "3500ms key 1 0x39 down\n"
                               "3550ms key 1 0x39 up\n"
                               "3800ms key 1 0xe2 down\n"
                               "3850ms key 1 0x46 down\n"
                               "3900ms key 1 0x10 down\n"
                               "3950ms key 1 0x10 up\n"
                               "4000ms key 1 0x46 up\n"
                               "4050ms key 1 0xe2 up\n"
                               "4500ms mouse 2 300 0 1\n");
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/usbkbd.cpio", "--cmdline", "panic=-1", "--usb",
                     "1:keyboard", "--usb", "2:mouse", "--si", "2:keyboard", "--usb-strict", "--events", ev,
                     "--max-instructions", "9000000000"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"hid-generic 0003:5749:0002.0001: input,hidraw0: USB HID v1.11 Keyboard [wiisim USB keyboard] on ",
         "hid-generic 0003:5749:0003.0002: input,hidraw1: USB HID v1.11 Mouse [wiisim USB mouse] on ",
         "usbkbd: devices: I: Bus=0003 Vendor=5749 Product=0002 Version=0111\r\n",
         "usbkbd: devices: N: Name=\"wiisim USB keyboard\"\r\n", "usbkbd: devices: H: Handlers=sysrq kbd event",
         "usbkbd: devices: I: Bus=0003 Vendor=5749 Product=0003 Version=0111\r\n",
         "usbkbd: devices: N: Name=\"wiisim USB mouse\"\r\n", "usbkbd: devices: H: Handlers=event", "mouse0 \r\n",
         "usbkbd: ready\r\n",
         // h, i, Enter through the console keyboard and the line discipline.
         "usbkbd: typed 68 69 0a\r\n",
         // Caps Lock typed locks the console's capitals; LED 1 set on the event device reaches
         // the keyboard as its output report byte 0x02.
         "usbkbd: console leds 04\r\n", "usbkbd: leds 02\r\n", "usbkbd: keyboard output report 2: 02\r\n",
         // 300 to the right with the left button: 127, 127 and 46.
         "usbkbd: mice: 09 127 0\r\n", "usbkbd: mice: 09 127 0\r\n", "usbkbd: mice: 09 46 0\r\n",
         "usbkbd: rel x 300\r\n", "usbkbd: ", " passed, 0 failed\r\n"}))
        << r.out;
    // Alt+SysRq+M on the USB keyboard.
    EXPECT_TRUE(has(r.out, "sysrq: Show Memory\r\n")) << r.out;
    EXPECT_FALSE(has(r.err, "--usb-strict")) << r.err;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    unlink(ev.c_str());
}
