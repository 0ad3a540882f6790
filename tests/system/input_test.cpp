// The input devices on the console: the product image boots with a controller on SI port 1 and
// an ASCII keyboard on port 2 and a RAM disk made by scripts/mkinitramfs whose /init is the
// input program (user/tests/input.cpp).  The SI driver names both ports' devices at boot;
// the program sees both in /proc/bus/input with their event devices, opens /dev/input/event0
// and event1, checks their names, bitmaps and the stick's axis, and reads the reports an events
// file scripts: the controller's A and start with the stick at 200, 10, the keyboard's two
// polls, and the controller pulled out, which the hot-plug scan notices within a second and its
// reader sees as -ENODEV.  Between them the program uploads, plays and stops the controller's
// rumble effect, which wiisim's trace reports, and the poll made while it rumbles still decodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

// The time stamp of the console line holding what, in seconds (-1 when there is none).
double stamp_of(const std::string &out, const std::string &what)
{
    size_t at = out.find(what);
    if (at == std::string::npos)
        return -1;
    size_t open = out.rfind('[', at);
    return open == std::string::npos ? -1 : std::strtod(out.c_str() + open + 1, nullptr);
}

} // namespace

TEST(input, controller_and_keyboard_reports_reach_their_event_devices)
{
    std::string ev = temp_text("1s pad 1 a+start 200 10 128 128 0 0\n"
                               "1200ms si-keys 2 10 11 00\n"
                               "1300ms si-keys 2 11 00 00\n"
                               "1600ms pad 1 b 200 10 48 208 64 160\n"
                               "2s si-attach 1 none\n");
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/input.cpio", "--cmdline", "panic=-1", "--si",
                     "1:controller", "--si", "2:keyboard", "--trace-si", "--events", ev, "--max-instructions", "2000000000"});
    EXPECT_TRUE(lines_in_order(
        r.out, {"Nintendo GameCube/Wii Serial Interface (SI) driver - version 1.1t\r\n",
                "port 1: GameCube controller (0x0900)\r\n", "input: GameCube controller as /devices/",
                "port 2: GameCube ASCII keyboard (0x0820)\r\n", "port 3: disconnected\r\n", "Run /init as init process",
                "input: /proc/bus/input/devices: N: Name=\"GameCube controller\"\r\n",
                "input: /proc/bus/input/devices: H: Handlers=event0 js0 \r\n",
                "input: /proc/bus/input/devices: N: Name=\"GameCube ASCII keyboard\"\r\n",
                "input: /proc/bus/input/devices: H: Handlers=sysrq kbd event1 \r\n",
                "input: /proc/bus/input/handlers: N: Number=0 Name=kbd\r\n",
                "input: /proc/bus/input/handlers: N: Number=1 Name=evdev Minor=64\r\n",
                "input: event0: name \"GameCube controller\"\r\n", "input: event0: 12 keys\r\n",
                "input: event0: 8 axes\r\n", "input: event0: axis 0 0-255 fuzz 8 flat 8\r\n",
                "input: event0: 1 304 1\r\n", "input: event0: 1 315 1\r\n", "input: event0: 3 0 200\r\n",
                "input: event0: 3 1 245\r\n", "input: event0: 0 0 0\r\n", "input: event1: 1 30 1\r\n",
                "input: event1: 1 48 1\r\n", "input: event1: 0 0 0\r\n", "input: event1: 1 30 0\r\n",
                "input: event1: 0 0 0\r\n", "input: event0: rumble effect 0 of 1\r\n",
                "input: event0: rumble started\r\n", "input: event0: 1 305 1\r\n", "input: event0: 3 10 64\r\n",
                "input: event0: 3 9 160\r\n", "input: event0: rumble stopped\r\n", "input: event0: read -19\r\n",
                "input: ", " passed, 0 failed\r\n", "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    // The controller came out at 2 s; the scan a second later at most notices it (its line and
    // the woken reader's may come in either order).
    double gone = stamp_of(r.out.substr(r.out.find("Run /init")), "port 1: disconnected");
    EXPECT_GE(gone, 2.0) << r.out;
    EXPECT_LT(gone, 3.0) << r.out;
    // The rumble reached the controller and stopped, through the SI model.
    EXPECT_TRUE(lines_in_order(r.err, {"wiisim: si: port 1 rumble on", "wiisim: si: port 1 rumble off"})) << r.err;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "timed out")) << r.out;
    unlink(ev.c_str());
}

// A PS/2 keyboard over a pseudo terminal: the product image with the serial keyboard program
// as /init (user/tests/serio.cpp).  The slave under the serport discipline with identity 0x22
// becomes the port "Serial port pts0", the AT keyboard driver binds to it on a port it cannot
// write (set 2, id 0xab00), set-2 bytes written on the master come out of its event device,
// and closing the master removes the port and the keyboard.
TEST(input, serial_keyboard_over_a_pty)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/serio.cpio", "--cmdline", "panic=-1",
                     "--max-instructions", "2000000000"});
    EXPECT_TRUE(lines_in_order(
        r.out, {"Run /init as init process", "serio: /dev/pts/0: discipline 2, identity 0x22\r\n",
                "input: AT Raw Set 2 keyboard as /devices/serio0/input/",
                "serio: /proc/bus/input/devices: I: Bus=0011 Vendor=0001 Product=0002 Version=ab00\r\n",
                "serio: /proc/bus/input/devices: N: Name=\"AT Raw Set 2 keyboard\"\r\n",
                "serio: /proc/bus/input/devices: P: Phys=pts0/serio0/input0\r\n", ": 1 30 1\r\n", ": 0 0 0\r\n",
                ": 1 30 0\r\n", ": 0 0 0\r\n", ": 1 103 1\r\n", ": 0 0 0\r\n", ": 1 103 0\r\n", ": 0 0 0\r\n",
                "serio: set 3: -5, set 4: -22, softraw x: -22, bind_mode sometimes: -22, drvctl nosuchdriver: -22\r\n",
                "serio: reader: read 0\r\n", "read after the hang-up -19\r\n", "serio: ", " passed, 0 failed\r\n",
                "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "i8042")) << r.out;
    // The port's registration is logged by the reader as its driver binds on the workqueue.
    EXPECT_TRUE(has(r.out, "serio: Serial port pts0\r\n")) << r.out;
}
