// The USB core on the console: the product image starts it at boot (a subsystem initcall) and
// the bus "usb" appears in sysfs, where user/tests/usbbus.cpp, the first program of a RAM disk,
// lists it with the hub driver "hub", the generic driver "usb", the core's parameter files and
// the quirk list "usbcore.quirks" as given on the command line; "usbcore.nousb" leaves the bus out and says so.
// The Hollywood EHCI controller registers bus 1 at boot; a stick in a port enumerates at high
// speed through the MEM2 bounce layer under wiisim's --usb-strict rules, goes away with a
// usb-detach event and comes back with usb-attach.
// The Hollywood OHCI controller registers bus 2: full- and low-speed devices, which the EHCI
// controller hands over, enumerate on it ("2-P"), and an unplugged one gives its port back.
#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

// An 8 MiB blank image for the stick, removed with the fixture.
struct stick_image {
    std::string path = temp_path("stick");
    stick_image() { EXPECT_EQ(truncate(path.c_str(), 8 << 20), 0); }
    ~stick_image() { unlink(path.c_str()); }
};

// Boots usbbus as init with a stick in port, waiting for its interface and holding as asked.
result boot_with_stick(const stick_image &img, int port, std::vector<std::string> extra, const std::string &init_args)
{
    std::vector<std::string> a = {"--usb", std::to_string(port) + ":storage:" + img.path, "--usb-strict",
                                  "--initrd", wii_build + "/user/tests/usbbus.cpio", "--max-instructions", "6000000000",
                                  "--cmdline", "panic=-1 rdinit=/bin/usbbus -- " + init_args};
    a.insert(a.end(), extra.begin(), extra.end());
    // The kernel reports the stick while usbbus prints: its lines may cut into usbbus's.
    result r = boot(a);
    r.out = unspliced(r.out);
    return r;
}

void expect_clean(const result &r)
{
    EXPECT_FALSE(has(r.err, "--usb-strict")) << r.err;
    EXPECT_FALSE(has(r.err, "host system error")) << r.err;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
}

} // namespace

TEST(usb_boot, the_core_starts_at_boot_and_the_boot_ends_cleanly)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1", "--max-instructions", "3000000000"});
    EXPECT_EQ(r.status, 3) << r.err;
    size_t at = r.out.find("initcall usb_init+");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
    EXPECT_TRUE(lines_in_order(r.out, {"entering initcall level: subsys\r\n", "calling  usb_init+",
                                       "entering initcall level: fs\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "USB support disabled")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

TEST(usb_sysfs, a_user_program_lists_the_usb_bus)
{
    result r = boot({"--initrd", wii_build + "/user/tests/usbbus.cpio", "--cmdline", "panic=-1 rdinit=/bin/usbbus"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /bin/usbbus as init process", "usbbus: /sys/bus/usb/devices\r\n",
                                       "usbbus: /sys/bus/usb/drivers\r\n", "usbbus: /sys/bus/usb/drivers_autoprobe\r\n",
                                       "usbbus: /sys/bus/usb/drivers_probe\r\n", "usbbus: /sys/bus/usb/uevent\r\n",
                                       "usbbus: /sys/bus/usb/drivers/hub\r\n", "usbbus: /sys/bus/usb/drivers/usb\r\n",
                                       // The hub driver's parameters among the core's.
                                       "usbbus: /sys/module/usbcore/parameters/blinkenlights\r\n",
                                       "usbbus: /sys/module/usbcore/parameters/initial_descriptor_timeout\r\n",
                                       "usbbus: /sys/module/usbcore/parameters/old_scheme_first\r\n",
                                       "usbbus: /sys/module/usbcore/parameters/use_both_schemes\r\n",
                                       "usbbus: quirks=\r\n",
                                       " passed, 0 failed\r\n", "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"usbcore: registered new interface driver hub\r\n",
                                       "usbcore: registered new device driver usb\r\n"}))
        << r.out;
    // The hub driver stays registered only with its workqueue "usb_hub_wq".
    EXPECT_FALSE(has(r.out, "can't allocate workqueue for usb hub")) << r.out;
    EXPECT_FALSE(has(r.out, "can't register hub driver")) << r.out;
    // The EHCI controller's root hub and its interface, nothing in the ports.
    EXPECT_TRUE(lines_in_order(r.out, {"usbbus: /sys/bus/usb/devices/1-0:1.0\r\n", "usbbus: /sys/bus/usb/devices/usb1\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "usbbus: /sys/bus/usb/devices/1-1")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(usb_sysfs, nousb_leaves_the_bus_out)
{
    result r = boot({"--initrd", wii_build + "/user/tests/usbbus.cpio", "--cmdline",
                     "panic=-1 rdinit=/bin/usbbus usbcore.nousb"});
    EXPECT_TRUE(lines_in_order(r.out, {"usbcore: USB support disabled\r\n", "Run /bin/usbbus as init process",
                                       "usbbus: no /sys/bus/usb\r\n", " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(usb_sysfs, the_quirk_list_reads_back_as_given)
{
    result r = boot({"--initrd", wii_build + "/user/tests/usbbus.cpio", "--cmdline",
                     "panic=-1 rdinit=/bin/usbbus usbcore.quirks=0781:5583:k"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /bin/usbbus as init process", "usbbus: /sys/bus/usb/drivers/usb\r\n",
                                       "usbbus: quirks=0781:5583:k\r\n", " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(ehci_boot, a_stick_enumerates_at_high_speed_through_the_bounce_pool)
{
    stick_image img;
    // The second listing comes once usb-storage has said what it found, so that no kernel line
    // cuts through it on the console.
    result r = boot_with_stick(img, 1, {}, "wait=1-1:1.0 hold=200");
    EXPECT_TRUE(lines_in_order(r.out, {"ehci-hlwd d040000.usb: USB MEM2 bounce pool: 0x13e80000 (512 KiB)\r\n",
                                       "ehci-hlwd d040000.usb: new USB bus registered, assigned bus number 1\r\n",
                                       "ehci-hlwd d040000.usb: USB 2.0 started, EHCI 1.00\r\n",
                                       "usb 1-1: new high-speed USB device number 2 using ehci-hlwd\r\n",
                                       "usb 1-1: New USB device found, idVendor=5749, idProduct=0001, bcdDevice= 1.00\r\n",
                                       "usb 1-1: Product: USB disk\r\n", "usb 1-1: Manufacturer: wiisim\r\n",
                                       "usb 1-1: SerialNumber: 574949530001\r\n", "usbbus: 1-1:1.0 appeared\r\n",
                                       "usbbus: /sys/bus/usb/devices/1-0:1.0\r\n", "usbbus: /sys/bus/usb/devices/1-1\r\n",
                                       "usbbus: /sys/bus/usb/devices/1-1:1.0\r\n", "usbbus: /sys/bus/usb/devices/usb1\r\n",
                                       " passed, 0 failed\r\n"}))
        << r.out;
    expect_clean(r);
}

TEST(ehci_boot, a_stick_in_port_3_is_named_after_its_port)
{
    stick_image img;
    result r = boot_with_stick(img, 3, {}, "wait=1-3:1.0 hold=200");
    EXPECT_TRUE(lines_in_order(r.out, {"usb 1-3: new high-speed USB device number 2 using ehci-hlwd\r\n",
                                       "usb 1-3: SerialNumber: 574949530003\r\n",
                                       "usbbus: /sys/bus/usb/devices/1-3\r\n", "usbbus: /sys/bus/usb/devices/1-3:1.0\r\n",
                                       " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "usbbus: /sys/bus/usb/devices/1-1")) << r.out;
    expect_clean(r);
}

TEST(ehci_boot, a_stick_pulled_out_and_plugged_in_again_enumerates_anew)
{
    stick_image img;
    std::string ev = temp_path("events");
    {
        FILE *f = fopen(ev.c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "600ms usb-detach 1\n900ms usb-attach 1 storage:%s\n", img.path.c_str());
        fclose(f);
    }
    result r = boot_with_stick(img, 1, {"--events", ev}, "wait=1-1:1.0 hold=300 hold=700");
    EXPECT_TRUE(lines_in_order(r.out, {"usb 1-1: new high-speed USB device number 2 using ehci-hlwd\r\n",
                                       "usbbus: /sys/bus/usb/devices/1-1:1.0\r\n",
                                       "usb 1-1: USB disconnect, device number 2\r\n",
                                       "usbbus: /sys/bus/usb/devices/1-0:1.0\r\n", "usbbus: /sys/bus/usb/devices/usb1\r\n",
                                       "usb 1-1: new high-speed USB device number 3 using ehci-hlwd\r\n",
                                       "usb 1-1: SerialNumber: 574949530001\r\n",
                                       "usbbus: /sys/bus/usb/devices/1-1:1.0\r\n", " passed, 0 failed\r\n"}))
        << r.out;
    // Between the two listings of the stick, one without it.
    size_t gone = r.out.find("USB disconnect, device number 2");
    ASSERT_NE(gone, std::string::npos);
    size_t next = r.out.find("usbbus: /sys/bus/usb/devices/1-0:1.0", gone);
    size_t back = r.out.find("new high-speed USB device number 3", gone);
    ASSERT_NE(next, std::string::npos);
    EXPECT_LT(next, back);
    EXPECT_FALSE(has(r.out.substr(next, back - next), "devices/1-1")) << r.out;
    expect_clean(r);
    unlink(ev.c_str());
}

TEST(ehci_boot, two_runs_with_a_stick_print_the_same_log)
{
    stick_image img;
    result a = boot_with_stick(img, 1, {}, "wait=1-1:1.0");
    result b = boot_with_stick(img, 1, {}, "wait=1-1:1.0");
    EXPECT_TRUE(has(a.out, "SerialNumber: 574949530001")) << a.out;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(end_line(a.err), end_line(b.err));
}

namespace {

// Boots usbbus as init with the devices given (wiisim --usb arguments), waiting for the names.
result boot_with_devices(const std::vector<std::string> &usb, std::vector<std::string> extra, const std::string &init_args)
{
    std::vector<std::string> a;
    for (const std::string &u : usb) {
        a.push_back("--usb");
        a.push_back(u);
    }
    std::vector<std::string> rest = {"--usb-strict", "--initrd", wii_build + "/user/tests/usbbus.cpio",
                                     "--max-instructions", "9000000000", "--cmdline",
                                     "panic=-1 rdinit=/bin/usbbus -- " + init_args};
    a.insert(a.end(), rest.begin(), rest.end());
    a.insert(a.end(), extra.begin(), extra.end());
    // The kernel reports the stick while usbbus prints: its lines may cut into usbbus's.
    result r = boot(a);
    r.out = unspliced(r.out);
    return r;
}

} // namespace

TEST(ohci_boot, a_keyboard_is_handed_over_while_a_stick_stays_on_ehci)
{
    stick_image img;
    // The listing is made again once the HID driver has bound the keyboard.
    result r = boot_with_devices({"2:keyboard", "1:storage:" + img.path}, {}, "wait=1-1:1.0 wait=2-2:1.0 hold=300");
    EXPECT_TRUE(lines_in_order(r.out, {"ohci-hlwd d050000.usb: Nintendo Wii OHCI Host Controller\r\n",
                                       "ohci-hlwd d050000.usb: new USB bus registered, assigned bus number 2\r\n",
                                       "usb usb2: Product: Nintendo Wii OHCI Host Controller\r\n"}))
        << r.out;
    EXPECT_TRUE(has(r.out, "usb 1-1: new high-speed USB device number 2 using ehci-hlwd\r\n")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"usb 2-2: new low-speed USB device number 2 using ohci-hlwd\r\n",
                                       "usb 2-2: New USB device found, idVendor=5749, idProduct=0002, bcdDevice= 1.00\r\n",
                                       "usb 2-2: Product: USB keyboard\r\n", "usb 2-2: Manufacturer: wiisim\r\n",
                                       "usbbus: 2-2:1.0 appeared\r\n", "usbbus: /sys/bus/usb/devices/1-1:1.0\r\n",
                                       "usbbus: /sys/bus/usb/devices/2-0:1.0\r\n", "usbbus: /sys/bus/usb/devices/2-2\r\n",
                                       "usbbus: /sys/bus/usb/devices/2-2:1.0\r\n", "usbbus: /sys/bus/usb/devices/usb2\r\n",
                                       " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "usb 1-2:")) << r.out;
    expect_clean(r);
}

TEST(ohci_boot, a_mouse_in_port_3_and_a_stick_held_to_full_speed_enumerate_on_ohci)
{
    // The listing is made again once the HID driver has bound the mouse (its log line may cut
    // into the first one).
    result m = boot_with_devices({"3:mouse"}, {}, "wait=2-3:1.0 hold=300");
    EXPECT_TRUE(lines_in_order(m.out, {"usb 2-3: new low-speed USB device number 2 using ohci-hlwd\r\n",
                                       "usb 2-3: New USB device found, idVendor=5749, idProduct=0003, bcdDevice= 1.00\r\n",
                                       "usbbus: /sys/bus/usb/devices/2-3\r\n", "usbbus: /sys/bus/usb/devices/2-3:1.0\r\n",
                                       " passed, 0 failed\r\n"}))
        << m.out;
    expect_clean(m);

    // The storage driver's "scsi host0: usb-storage 2-4:1.0" line may cut into the first
    // listing too: the second one, made after it, is whole.
    stick_image img;
    result s = boot_with_devices({"4:storage@full:" + img.path}, {}, "wait=2-4:1.0 hold=300");
    EXPECT_TRUE(lines_in_order(s.out, {"usb 2-4: new full-speed USB device number 2 using ohci-hlwd\r\n",
                                       "usb 2-4: New USB device found, idVendor=5749, idProduct=0001, bcdDevice= 1.00\r\n",
                                       "usb 2-4: Product: USB disk\r\n", "usb 2-4: SerialNumber: 574949530004\r\n",
                                       "usbbus: /sys/bus/usb/devices/2-4:1.0\r\n", " passed, 0 failed\r\n"}))
        << s.out;
    EXPECT_FALSE(has(s.out, "usb 1-4:")) << s.out;
    expect_clean(s);
}

TEST(ohci_boot, a_keyboard_pulled_out_gives_the_port_back_and_enumerates_again_on_ohci)
{
    std::string ev = temp_path("events");
    {
        FILE *f = fopen(ev.c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "1000ms usb-detach 2\n1400ms usb-attach 2 keyboard\n");
        fclose(f);
    }
    result r = boot_with_devices({"2:keyboard"}, {"--events", ev}, "wait=2-2:1.0 hold=600 hold=1200");
    EXPECT_TRUE(lines_in_order(r.out, {"usb 2-2: new low-speed USB device number 2 using ohci-hlwd\r\n",
                                       "usbbus: /sys/bus/usb/devices/2-2:1.0\r\n",
                                       "usb 2-2: USB disconnect, device number 2\r\n",
                                       // The port is the EHCI controller's again: powered, empty.
                                       "usb1-port2: debounce total 100ms stable 100ms status 0x100\r\n",
                                       "usbbus: /sys/bus/usb/devices/2-0:1.0\r\n", "usbbus: /sys/bus/usb/devices/usb1\r\n",
                                       "usb 2-2: new low-speed USB device number 3 using ohci-hlwd\r\n",
                                       "usb 2-2: New USB device found, idVendor=5749, idProduct=0002, bcdDevice= 1.00\r\n",
                                       "usbbus: /sys/bus/usb/devices/2-2:1.0\r\n", " passed, 0 failed\r\n"}))
        << r.out;
    size_t gone = r.out.find("USB disconnect, device number 2");
    ASSERT_NE(gone, std::string::npos);
    size_t next = r.out.find("usbbus: /sys/bus/usb/devices/1-0:1.0", gone);
    size_t back = r.out.find("new low-speed USB device number 3", gone);
    ASSERT_NE(next, std::string::npos);
    EXPECT_LT(next, back);
    EXPECT_FALSE(has(r.out.substr(next, back - next), "devices/2-2")) << r.out;
    expect_clean(r);
    unlink(ev.c_str());
}
