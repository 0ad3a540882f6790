// The joystick, mouse and GPIO-button devices on the console: the product image boots with a
// controller on SI port 1 and a RAM disk whose /init is the joymouse program
// (user/tests/joymouse.cpp).  An events file pushes the stick fully right and up at 1 s and
// presses B at 1.5 s; wiisim's --gpio-input presses the power button (line 0) at 2 s and lets it
// go at 2.2 s.  The program reads /dev/input/js0's initial burst and the corrected stick, the
// refused axis map, the 12-byte state, rumbles the controller through its event device, asks
// /dev/input/mice and /dev/psaux the PS/2 questions, and reads the power key from the gpio-keys
// event device with the time since power-on of each record's stamp.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "sim/machine/machine_table.h"
#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

TEST(joymouse, joystick_mouse_and_power_button_devices_from_user_space)
{
    std::string ev = temp_text("1s pad 1 - 255 0 128 128 0 0\n"
                               "1500ms pad 1 b 255 0 128 128 0 0\n");
    // The consoles stay off the framebuffer: drawing the boot log and the key's echo there
    // delays the debounce timer whose stamps are checked below.
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/joymouse.cpio", "--cmdline", "panic=-1 fbcon=map:1", "--si",
                     "1:controller", "--trace-si", "--events", ev, "--gpio-input", "2s:0:1", "--gpio-input",
                     "2.2s:0:0", "--max-instructions", "3000000000"});
    std::vector<std::string> burst;
    for (unsigned i = 0; i < 12; i++)
        burst.push_back("joymouse: js0: 81 " + std::to_string(i) + " 0\r\n");
    for (unsigned i = 0; i < 8; i++)
        burst.push_back("joymouse: js0: 82 " + std::to_string(i) + " 0\r\n");
    std::vector<std::string> want = {
        "mousedev: PS/2 mouse device common for all mice\r\n",
        "input: gpio-keys as /devices/platform/gpio-keys/input/input",
        "Run /init as init process",
        "joymouse: handlers: N: Number=2 Name=joydev Minor=0\r\n",
        "joymouse: handlers: N: Number=3 Name=mousedev Minor=32\r\n",
        "joymouse: devices: N: Name=\"GameCube controller\"\r\n",
        "joymouse: devices: H: Handlers=event0 js0 \r\n",
        "joymouse: devices: N: Name=\"gpio-keys\"\r\n",
        "joymouse: devices: P: Phys=gpio-keys/input0\r\n",
        "joymouse: gpio-keys: keys 116,161\r\n",
        "joymouse: gpio-keys: disabled_keys empty\r\n",
        "joymouse: js0: \"GameCube controller\" 8 axes 12 buttons\r\n",
    };
    want.insert(want.end(), burst.begin(), burst.end());
    for (const char *line :
         {"joymouse: js0: axis map with 64: -22, map unchanged\r\n", "joymouse: js0: 02 0 32767\r\n",
          "joymouse: js0: 02 1 32767\r\n", "joymouse: js0: state 0 255 255\r\n",
          "joymouse: event0: effect 0x50 present\r\n", "joymouse: event0: rumble started\r\n",
          "joymouse: js0: 01 1 1\r\n", "joymouse: event0: rumble stopped\r\n",
          "joymouse: mice: f3 c8 f3 64 f3 50 f2: fa 03\r\n", "joymouse: mice: f3 c8 f3 c8 f3 50 f2: fa 04\r\n",
          "joymouse: mice: 42: fa\r\n", "joymouse: mice: ff: fa aa 00\r\n", "joymouse: psaux: ff: fa aa 00\r\n",
          "joymouse: event1: 1 116 1 at ", "joymouse: event1: 0 0 0 at ", "joymouse: event1: 1 116 0 at ",
          "joymouse: event1: 0 0 0 at ", "joymouse: clock: tb ", "joymouse: ", " passed, 0 failed\r\n",
          "Attempted to kill init! exitcode=0x00000000"})
        want.push_back(line);
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    // The rumble reached the controller and stopped, through the SI model; between them the
    // poll still decoded B alone (the sticks did not move).
    EXPECT_TRUE(lines_in_order(r.err, {"wiisim: si: port 1 rumble on", "wiisim: si: port 1 rumble off"})) << r.err;

    // Each power-key record is stamped at least the debounce interval (5 ms) after its edge,
    // and within a few milliseconds more.  The stamps are monotonic-clock times; the program's
    // time-base count at one clock reading gives the clock's offset from power-on (the count
    // was read just before the clock, so the offset errs low and the times too).
    std::smatch m;
    std::regex clock_re("joymouse: clock: tb (\\d+) mono (\\d+)\\.(\\d{9})");
    ASSERT_TRUE(std::regex_search(r.out, m, clock_re)) << r.out;
    double tb_s = std::stod(m[1].str()) / sim::cpu_table.timebase_frequency;
    double offset = tb_s - (std::stod(m[2].str()) + std::stod(m[3].str()) * 1e-9);
    std::regex key_re("joymouse: event1: 1 116 ([01]) at (\\d+)\\.(\\d{6})");
    std::vector<double> at;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), key_re); it != std::sregex_iterator(); ++it)
        at.push_back(std::stod((*it)[2].str()) + std::stod((*it)[3].str()) * 1e-6 + offset);
    ASSERT_EQ(at.size(), 2u) << r.out;
    EXPECT_GE(at[0], 2.005) << r.out;
    EXPECT_LT(at[0], 2.010) << r.out;
    EXPECT_GE(at[1], 2.205) << r.out;
    EXPECT_LT(at[1], 2.210) << r.out;

    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    unlink(ev.c_str());
}
