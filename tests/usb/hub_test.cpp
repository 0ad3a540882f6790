// The hub driver on the test controller's root hub: enumeration of the storage and keyboard
// models and of scripted devices, port resets, addresses, descriptor failures, disconnects in
// the middle of things, over-current, the port devices in sysfs, device resets and the hub
// descriptor checks of an external (scripted) hub, and a chain of scripted hubs deeper than
// the bus allows with the devices listing of it.
#include <gtest/gtest.h>

#include "tests/usb/usb_env.h"

#include "drivers/usb/core/hub.h"

#include <tests/shared/user_memory.h>

#include <vorel/delay.h>
#include <vorel/kobject.h>
#include <vorel/moduleparam.h>


using namespace usb_test;

namespace {

// Waits (on the kernel's clock) until pred holds, at most ms milliseconds.
bool wait_for(const std::function<bool()> &pred, unsigned ms = 60000)
{
    // Checks every 10 ms, at most ms / 10 times; the default of 60000 allows 6000 checks. The
    // sleep also lets the hub's work run.
    for (unsigned t = 0; t < ms; t += 10) {
        if (pred())
            return true;
        msleep(10);
    }
    // One last check after the final sleep, so that a condition which became true during it still
    // counts.
    return pred();
}

// Null while the port is empty. No reference is taken for the caller, so a test that uses the
// device after a disconnect first takes its own with usb_get_dev.
usb_device *child(controller &c, int port) { return usb_hub_find_child(c.root(), port); }

bool is_configured(controller &c, int port)
{
    usb_device *d = child(c, port);
    return d && d->state == USB_STATE_CONFIGURED;
}

// Null until the hub driver has bound to the root hub, which is what wait_hub waits for.
usb_hub *root_hub(controller &c) { return usb_hub_to_struct_hub(c.root()); }

// Waits until the root hub's driver has bound and its ports exist.
void wait_hub(controller &c)
{
    // A failed ASSERT leaves this helper but not the test that called it; the caller runs on with
    // the failure recorded.
    ASSERT_TRUE(wait_for([&] { return root_hub(c) != nullptr; })) << test_log::plain();
    // Activation: the power-on delay, then the status URB is submitted.
    msleep(500);
}

// The sysfs path (below /sys) of a device.
std::string sysfs_path(device *dev)
{
    // The path comes back as an allocated string with a leading slash. The slash is skipped, the
    // text is copied, and the original is freed here. Without a path the result is empty.
    char *p = kobject_get_path(&dev->kobj, GFP_KERNEL);
    std::string s = p ? p + 1 : "";
    kfree(p);
    return s;
}

// Ports are numbered from 1 but stored from index 0, so port 1 is ports[0]. The root hub must be
// bound.
std::string port_path(controller &c, int port) { return sysfs_path(&root_hub(c)->ports[port - 1]->dev); }

// A failed read becomes text such as "error -2", so that a comparison with the expected content
// fails and shows the errno.
std::string read_attr(const std::string &path)
{
    std::string out;
    vorel::ssize_t n = dcore_test::read_file(path, &out);
    return n < 0 ? "error " + std::to_string(n) : out;
}

size_t count_of(const std::string &log, const std::string &what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        n++;
    return n;
}

bool has(const std::string &log, const std::string &what) { return log.find(what) != std::string::npos; }

// A scripted device with one vendor-class interface (alternate settings 0..nalt-1), a bulk
// endpoint in each.
std::shared_ptr<scripted> plain_device(bool high = true, int nalt = 1)
{
    // The body is built by appending: nalt = 3 gives three interface descriptors, all for
    // interface 0 with settings 0, 1 and 2, each followed by its own endpoint. The bulk packet
    // size follows the speed, 512 bytes at high speed and 64 at full speed.
    auto sd = std::make_shared<scripted>();
    sd->high = high;
    bytes body;
    for (int a = 0; a < nalt; a++)
        body = cat({body, intf(0, u8(a), 1), ep(0x81, USB_ENDPOINT_XFER_BULK, high ? 512 : 64, 0)});
    sd->configs = {config_desc(1, 1, body)};
    return sd;
}

// A scripted external hub with the given hub descriptor.
std::shared_ptr<scripted> hub_device(bytes hub_desc, bytes iface = intf(0, 0, 1, USB_CLASS_HUB),
                                     bytes endpoint = ep(0x81, USB_ENDPOINT_XFER_INT, 1, 12))
{
    // The defaults describe a hub the driver accepts. The malformed cases replace one argument at
    // a time, so that each refusal has a single cause. Protocol 1 stands for one transaction
    // translator shared by all ports.
    auto sd = std::make_shared<scripted>();
    sd->dev_class = USB_CLASS_HUB;
    sd->protocol = 1;
    sd->configs = {config_desc(1, 1, cat({iface, endpoint}))};
    sd->hub_desc = std::move(hub_desc);
    return sd;
}

// Builds a hub descriptor of exactly length bytes, with the same number in byte 0. Lengths above
// nine are filled up with 0xff: 12 appends three such bytes. The port count is taken as given,
// even if the descriptor is too short for it.
bytes hub_descriptor(u8 ports, u8 length = 9)
{
    bytes d = {length, USB_DT_HUB, ports, 0x01, 0x00, 50, 0, 0x00, 0xff};
    d.resize(length, 0xff);
    return d;
}

// Remembers the two enumeration parameters and writes them back when it goes out of scope, also
// when an ASSERT leaves the test early. They belong to the whole module and would otherwise carry
// over into later tests. It must be created before the first set().
struct params_guard {
    bool old_first, both;
    params_guard()
    {
        old_first = param_value("old_scheme_first") == "Y";
        both = param_value("use_both_schemes") == "Y";
    }
    static std::string param_value(const char *name)
    {
        std::string v = read_attr(std::string("module/usbcore/parameters/") + name);
        // The attribute ends in a newline, which would make "Y\n" differ from "Y".
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    }
    static void set(const char *name, const char *value)
    {
        // A successful write returns the number of bytes taken, so anything above zero is success.
        EXPECT_GT(dcore_test::write_file(std::string("module/usbcore/parameters/") + name, value), 0) << name;
    }
    ~params_guard()
    {
        set("old_scheme_first", old_first ? "Y" : "N");
        set("use_both_schemes", both ? "Y" : "N");
    }
};

} // namespace

TEST(UsbHub, StorageOnPort1EnumeratesAndIsFreedWhenPulled)
{
    run_with_hub([] {
        test_log::clear();
        {
            // Made but not registered yet, so that both devices are plugged in before the hub
            // first looks at its ports. The order of their addresses is then the order of the
            // ports.
            controller c("usbtest", false);
            c.plug_storage(1);
            c.plug_keyboard(4);
            c.add_result = usb_add_hcd(c.hcd, 0, 0);
            ASSERT_EQ(c.add_result, 0);
            EXPECT_TRUE(dcore_test::in_sysfs("bus/usb/drivers/hub"));
            ASSERT_TRUE(wait_for([&] { return is_configured(c, 1) && is_configured(c, 4); })) << test_log::plain();
            usb_device *udev = child(c, 1);
            int bus = c.hcd->self.busnum;
            // The keyboard on port 4 came second.
            EXPECT_EQ(le16_to_cpu(child(c, 4)->descriptor.idProduct), 0x0002);
            // The root hub has address 1, the disk on port 1 takes 2, and the keyboard on port 4
            // takes the next one, 3.
            EXPECT_EQ(child(c, 4)->devnum, 3);
            EXPECT_EQ(child(c, 4)->active_config->interface[0]->cur_altsetting->desc.bInterfaceClass, 3);
            EXPECT_EQ(udev->devnum, 2);
            EXPECT_EQ(udev->speed, USB_SPEED_HIGH);
            // The disk's descriptor values.
            EXPECT_EQ(le16_to_cpu(udev->descriptor.idVendor), 0x5749);
            EXPECT_EQ(le16_to_cpu(udev->descriptor.idProduct), 0x0001);
            EXPECT_EQ(le16_to_cpu(udev->descriptor.bcdDevice), 0x0100);
            EXPECT_EQ(le16_to_cpu(udev->descriptor.bcdUSB), 0x0200);
            EXPECT_EQ(udev->descriptor.bMaxPacketSize0, 64);
            EXPECT_STREQ(udev->serial, "574949530001");
            // A device is named by its bus and port, "1-1" on bus 1. Its interface adds the
            // configuration and interface numbers, here ":1.0".
            std::string name = std::to_string(bus) + "-1";
            EXPECT_EQ(dev_name(&udev->dev), name);
            EXPECT_TRUE(dcore_test::in_sysfs("bus/usb/devices/" + name + ":1.0"));
            ASSERT_NE(udev->active_config, nullptr);
            EXPECT_EQ(dev_name(&udev->active_config->interface[0]->dev), name + ":1.0");

            // The log is copied here because it is cleared further down, before the device is
            // pulled.
            std::string log = test_log::plain();
            EXPECT_TRUE(has(log, "USB hub found\n")) << log;
            EXPECT_TRUE(has(log, "4 ports detected\n")) << log;
            EXPECT_TRUE(has(log, "new high-speed USB device number 2 using test_hcd\n")) << log;
            EXPECT_TRUE(has(log, "New USB device found, idVendor=5749, idProduct=0001, bcdDevice= 1.00\n")) << log;
            EXPECT_TRUE(has(log, "New USB device strings: Mfr=1, Product=2, SerialNumber=3\n")) << log;
            EXPECT_TRUE(has(log, "Product: USB disk\n")) << log;
            EXPECT_TRUE(has(log, "Manufacturer: wiisim\n")) << log;
            EXPECT_TRUE(has(log, "SerialNumber: 574949530001\n")) << log;

            // The port device and the links between it and the device.
            std::string port = port_path(c, 1);
            EXPECT_EQ(dev_name(&root_hub(c)->ports[0]->dev), "usb" + std::to_string(bus) + "-port1");
            EXPECT_EQ(read_attr(port + "/state"), "configured\n");
            EXPECT_EQ(dcore_test::link_target(port + "/device"), name);
            EXPECT_EQ(dcore_test::link_target(sysfs_path(&udev->dev) + "/port"), dev_name(&root_hub(c)->ports[0]->dev));
            EXPECT_EQ(udev->dev.removable, DEVICE_REMOVABLE_UNKNOWN);

            // Pulled out: the disconnect, the address freed and the record released.
            test_log::clear();
            // Every device record holds its controller: the count tells when records go.
            unsigned hcd_refs = refcount_read(&c.hcd->kref);
            // Our own reference keeps the record readable after the disconnect. The controller's
            // count was read just before, with the record still holding it.
            usb_get_dev(udev);
            c.pull(1);
            ASSERT_TRUE(wait_for([&] { return child(c, 1) == nullptr; })) << test_log::plain();
            // The port can lose its child before the disconnect has finished, so the remaining
            // steps are given some time before the counts are read.
            msleep(100);
            EXPECT_TRUE(has(test_log::plain(), "USB disconnect, device number 2\n")) << test_log::plain();
            EXPECT_FALSE(test_bit(2, c.hcd->self.devmap));
            // Ours is the last reference.
            EXPECT_EQ(refcount_read(&udev->dev.kobj.refcount), 1u);
            // Dropping the last reference releases the record, and with it the one reference the
            // record held on its controller. That is the difference of one checked next.
            usb_put_dev(udev);
            EXPECT_EQ(refcount_read(&c.hcd->kref), hcd_refs - 1) << "the record is released";
            EXPECT_EQ(read_attr(port + "/state"), "not attached\n");
            EXPECT_FALSE(dcore_test::in_sysfs(port + "/device"));
        }
        // Checked outside the inner block, so that the removal of the controller is covered by the
        // check as well.
        EXPECT_FALSE(has(test_log::plain(), "WARNING")) << test_log::plain();
    });
}

TEST(UsbHub, PortInformationIoctlAndAddressWrap)
{
    run_with_hub([] {
        controller c;
        wait_hub(c);
        // The next address is 5: a device on port 2 gets it.
        c.hcd->self.devnum_next = 5;
        c.attach_storage(2);
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 2); })) << test_log::plain();
        EXPECT_EQ(child(c, 2)->devnum, 5);

        usb_interface *intf = c.root()->active_config->interface[0];
        usb_driver *drv = to_usb_driver(intf->dev.driver);
        EXPECT_STREQ(drv->name, "hub");
        // Filled with a pattern, so that bytes the call does not write cannot be mistaken for
        // zeros.
        u8 info[128];
        ::memset(info, 0xee, sizeof info);
        // The answer is one byte for the port count and one per port for the address of the device
        // there, 1 + 4 = 5 bytes. With the device of address 5 on port 2 it reads 4, 0, 5, 0, 0.
        EXPECT_EQ(drv->unlocked_ioctl(intf, USBDEVFS_HUB_PORTINFO, info), 5);
        EXPECT_EQ(bytes(info, info + 5), (bytes{4, 0, 5, 0, 0}));
        EXPECT_EQ(drv->unlocked_ioctl(intf, 0x5514, info), -ENOSYS);

        // Port ownership.
        int owner_a, owner_b;
        // An owner is identified by its address alone. The two integers are never read, so they
        // need no value.
        usb_device *rh = c.root();
        // Valid ports are 1 to 4, so the numbers on either side, 0 and 5, are refused.
        EXPECT_EQ(usb_hub_claim_port(rh, 0, &owner_a), -EINVAL);
        EXPECT_EQ(usb_hub_claim_port(rh, 5, &owner_a), -EINVAL);
        EXPECT_FALSE(usb_device_is_owned(child(c, 2)));
        EXPECT_EQ(usb_hub_claim_port(rh, 2, &owner_a), 0);
        EXPECT_EQ(usb_hub_claim_port(rh, 2, &owner_b), -EBUSY);
        EXPECT_TRUE(usb_device_is_owned(child(c, 2)));
        EXPECT_FALSE(usb_device_is_owned(rh)) << "a root hub is never owned";
        // A port can be released by the owner that claimed it; for another owner the call finds
        // nothing to release.
        EXPECT_EQ(usb_hub_release_port(rh, 2, &owner_b), -ENOENT);
        EXPECT_EQ(usb_hub_claim_port(rh, 3, &owner_a), 0);
        // Gives up ports 2 and 3 together, both claimed by owner_a. That port 3 is really free is
        // shown by owner_b claiming it afterwards.
        usb_hub_release_all_ports(rh, &owner_a);
        EXPECT_FALSE(usb_device_is_owned(child(c, 2)));
        EXPECT_EQ(usb_hub_claim_port(rh, 3, &owner_b), 0);
        EXPECT_EQ(usb_hub_release_port(rh, 3, &owner_b), 0);
        EXPECT_EQ(usb_hub_find_child(rh, 5), nullptr);
        EXPECT_EQ(usb_hub_find_child(rh, 0), nullptr);

        // A logical removal disables the port; nothing is enumerated there until a new
        // connect change.
        test_log::clear();
        EXPECT_EQ(usb_remove_device(rh), -EINVAL);
        EXPECT_EQ(usb_remove_device(child(c, 2)), 0);
        ASSERT_TRUE(wait_for([&] { return child(c, 2) == nullptr; })) << test_log::plain();
        // The device is still plugged in, so the hub gets two seconds in which it must not
        // enumerate it again.
        msleep(2000);
        EXPECT_EQ(child(c, 2), nullptr);
        EXPECT_FALSE(c.hc.ports[2].enable);

        // Addresses wrap: 127 is taken last, then the search starts again from 1.
        c.pull(2);
        // The hub needs time to see the port empty before a new device arrives, so that the next
        // connection is a fresh one.
        msleep(1000);
        c.hcd->self.devnum_next = 127;
        c.attach_storage(2);
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 2); })) << test_log::plain();
        EXPECT_EQ(child(c, 2)->devnum, 127);
        EXPECT_EQ(c.hcd->self.devnum_next, 1);
        c.pull(2);
        ASSERT_TRUE(wait_for([&] { return child(c, 2) == nullptr; }));
        // The search starts at 1 now. Address 1 is taken by the root hub, so the device gets 2.
        c.attach_storage(2);
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 2); })) << test_log::plain();
        EXPECT_EQ(child(c, 2)->devnum, 2) << "address 1 is the root hub's";
    });
}

TEST(UsbHub, PortDeviceAttributes)
{
    run_with_hub([] {
        controller c;
        c.plug_storage(1);
        ASSERT_EQ(c.add_result, 0);
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 1); })) << test_log::plain();
        std::string port = port_path(c, 1);
        struct value_case {
            const char *file;
            const char *text;
        };
        // The values of a port nobody has configured. Each text includes the newline the attribute
        // prints.
        for (const value_case &v : std::vector<value_case>{{"state", "configured\n"},
                                                           {"connect_type", "unknown\n"},
                                                           {"location", "0x00000000\n"},
                                                           {"quirks", "00000000\n"},
                                                           {"over_current_count", "0\n"},
                                                           {"disable", "0\n"},
                                                           {"early_stop", "no\n"}}) {
            SCOPED_TRACE(v.file);
            EXPECT_EQ(read_attr(port + "/" + v.file), v.text);
        }
        // SuperSpeed ports only.
        EXPECT_FALSE(dcore_test::in_sysfs(port + "/usb3_lpm_permit"));

        // Writes that are not booleans or numbers change nothing.
        struct bad_write {
            const char *file;
            const char *text;
            const char *reads;
        };
        // Quirks are read as an unsigned 32-bit hexadecimal number: "zz" has no digits, "-1" has a
        // sign, and "123456789" has nine digits where eight fit. "2" is not accepted as a boolean.
        // After each refusal the old value must still be readable.
        for (const bad_write &b : std::vector<bad_write>{{"disable", "maybe", "0\n"},
                                                         {"early_stop", "2", "no\n"},
                                                         {"early_stop", "xyz", "no\n"},
                                                         {"quirks", "zz", "00000000\n"},
                                                         {"quirks", "-1", "00000000\n"},
                                                         {"quirks", "123456789", "00000000\n"}}) {
            SCOPED_TRACE(std::string(b.file) + " <- '" + b.text + "'");
            EXPECT_EQ(dcore_test::write_file(port + "/" + b.file, b.text), -EINVAL);
            EXPECT_EQ(read_attr(port + "/" + b.file), b.reads);
        }
        EXPECT_TRUE(is_configured(c, 1));
        // A write returns the number of characters consumed, one here. The value is read back as
        // eight hexadecimal digits.
        EXPECT_EQ(dcore_test::write_file(port + "/quirks", "3"), 1);
        EXPECT_EQ(read_attr(port + "/quirks"), "00000003\n");
        EXPECT_EQ(dcore_test::write_file(port + "/quirks", "0"), 1);
        EXPECT_EQ(dcore_test::write_file(port + "/early_stop", "y"), 1);
        EXPECT_EQ(read_attr(port + "/early_stop"), "yes\n");
        EXPECT_EQ(dcore_test::write_file(port + "/early_stop", "0"), 1);

        // "disable": 1 disconnects the device and powers the port off, 0 powers it again and
        // the device is enumerated afresh.
        test_log::clear();
        // The disconnect happens within the write itself, which is why the next lines check its
        // result without waiting.
        EXPECT_EQ(dcore_test::write_file(port + "/disable", "1"), 1);
        EXPECT_EQ(child(c, 1), nullptr);
        EXPECT_TRUE(has(test_log::plain(), "USB disconnect, device number 2\n"));
        EXPECT_FALSE(c.hc.ports[1].power);
        EXPECT_EQ(read_attr(port + "/disable"), "1\n");
        // The disk is still plugged in, so this second would be long enough for a wrong
        // enumeration to show.
        msleep(1000);
        EXPECT_EQ(child(c, 1), nullptr) << "an unpowered port stays empty";
        EXPECT_EQ(dcore_test::write_file(port + "/disable", "0"), 1);
        EXPECT_EQ(read_attr(port + "/disable"), "0\n");
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 1); })) << test_log::plain();
        // The device gets a new record and the next address. Addresses move upwards, so 2 is not
        // handed out again at once.
        EXPECT_EQ(child(c, 1)->devnum, 3);
    });
}

TEST(UsbHub, SuperSpeedPortsHaveTheLpmPermit)
{
    run_with_hub([] {
        static hc_driver ss_driver = test_hc_driver;
        // The flags are replaced on a copy of the test driver, which turns the root hub into a
        // SuperSpeed one.
        ss_driver.flags = HCD_USB3 | HCD_NO_COHERENT_MEM | HCD_DMA;
        controller c("usbss", false, &ss_driver);
        // A SuperSpeed hub descriptor: 12 bytes, type 0x2a, four ports.
        c.hc.hub_desc = {12, 0x2a, 4, 0x01, 0x00, 10, 0, 0, 0, 0, 0, 0};
        // Registered by hand, after the descriptor was put in place, because the hub driver reads
        // it when it binds. The assignment inside the check keeps the result in the controller.
        ASSERT_EQ(c.add_result = usb_add_hcd(c.hcd, 0, 0), 0);
        wait_hub(c);
        std::string f = port_path(c, 2) + "/usb3_lpm_permit";
        EXPECT_EQ(read_attr(f), "u1_u2\n");
        struct permit_case {
            const char *text;
            vorel::ssize_t result;
            const char *reads;
        };
        // An accepted write returns the full length of its text, newline and trailing words
        // included: "u1_u2 and more" gives 14. The rows depend on their order, since the two
        // refused ones must leave the value set by the row before them.
        for (const permit_case &p : std::vector<permit_case>{{"u1", 2, "u1\n"},
                                                             {"u2\n", 3, "u2\n"},
                                                             {"0", 1, "0\n"},
                                                             {"u1_u2 and more", 14, "u1_u2\n"},
                                                             {"u3", -EINVAL, "u1_u2\n"},
                                                             {"x", -EINVAL, "u1_u2\n"}}) {
            SCOPED_TRACE(p.text);
            EXPECT_EQ(dcore_test::write_file(f, p.text), p.result);
            EXPECT_EQ(read_attr(f), p.reads);
        }
    });
}

TEST(UsbHub, BlinkenlightsWalkTheGreenLight)
{
    run_with_hub([] {
        // Set before the controller is added, as the root hub's driver needs it while it starts
        // up.
        EXPECT_GT(dcore_test::write_file("module/usbcore/parameters/blinkenlights", "Y"), 0);
        controller c("usbtest", false);
        // A root hub with port indicators (characteristics bit 7).
        c.hc.hub_desc = {9, USB_DT_HUB, 4, 0x81, 0x00, 10, 0, 0x00, 0xff};
        ASSERT_EQ(c.add_result = usb_add_hcd(c.hcd, 0, 0), 0);
        wait_hub(c);
        // Forgets what was set while the hub started, so that the list holds steps of the running
        // cycle.
        c.hc.indicators.clear();
        // Four periods of 666 ms with 100 ms of slack. Each period adds two entries, one light
        // going back to automatic and one turning green.
        msleep(4 * 666 + 100);
        // Switched off before the checks, so that a failing ASSERT cannot leave the parameter on
        // for later tests.
        EXPECT_GT(dcore_test::write_file("module/usbcore/parameters/blinkenlights", "N"), 0);
        // Each period: the last port back to automatic, the next one green.
        std::vector<std::pair<u8, u8>> want;
        std::vector<std::pair<u8, u8>> &got = c.hc.indicators;
        ASSERT_GE(got.size(), 6u);
        // Find where a green light starts and check the walk from there.
        size_t at = 0;
        // Recording may begin in the middle of a period. An entry is a port and a value, where 2
        // is green and 0 automatic, so the walk is checked from the first 2 on.
        while (at < got.size() && got[at].second != 2)
            at++;
        // Three more entries are read after this one and have to exist.
        ASSERT_LT(at + 3, got.size());
        u8 port = got[at].first;
        EXPECT_EQ(got[at + 1], (std::pair<u8, u8>{port, 0}));
        // The walk wraps around after the last port: 4 % 4 + 1 = 1, while port 1 leads to 1 % 4 +
        // 1 = 2.
        EXPECT_EQ(got[at + 2], (std::pair<u8, u8>{u8(port % 4 + 1), 2}));
        EXPECT_EQ(got[at + 3], (std::pair<u8, u8>{u8(port % 4 + 1), 0}));
    });
}

TEST(UsbHub, OverCurrentIsCountedAndReported)
{
    run_with_hub([] {
        controller c;
        wait_hub(c);
        std::string port = port_path(c, 3);
        test_log::clear();
        c.hc.ports[3].over_current = true;
        // The change bit is what makes the hub look at the port, so the condition itself is set
        // first. The other way round, a poll in between could see a change without a condition.
        c.hc.ports[3].c_over_current = true;
        ASSERT_TRUE(wait_for([&] { return read_attr(port + "/over_current_count") == "1\n"; }));
        ASSERT_TRUE(wait_for([&] { return has(test_log::plain(), "over-current condition\n"); })) << test_log::plain();
        EXPECT_FALSE(c.hc.ports[3].c_over_current) << "the change is cleared";
        // A change that does not persist is only counted.
        test_log::clear();
        c.hc.ports[3].over_current = false;
        // Again the condition first and the change after it: the hub must find the change with the
        // over-current already gone.
        c.hc.ports[3].c_over_current = true;
        ASSERT_TRUE(wait_for([&] { return read_attr(port + "/over_current_count") == "2\n"; }));
        // Time in which the message could still appear; its absence means nothing without this
        // wait.
        msleep(500);
        EXPECT_FALSE(has(test_log::plain(), "over-current condition")) << test_log::plain();

        // Over-current of the whole hub: its change is cleared, the ports powered again, and a
        // condition that persists is reported on the hub.
        test_log::clear();
        c.hc.hub_over_current = true;
        c.hc.c_hub_over_current = true;
        ASSERT_TRUE(wait_for([&] { return has(test_log::plain(), "over-current condition\n"); })) << test_log::plain();
        EXPECT_FALSE(c.hc.c_hub_over_current);
        // The message is logged for the hub's interface, bus number followed by "-0:1.0", and not
        // for one of its ports.
        EXPECT_TRUE(has(test_log::plain(), "hub " + std::to_string(c.hcd->self.busnum) + "-0:1.0: over-current condition\n"))
            << test_log::plain();
        for (int p = 1; p <= test_hc::nports; p++)
            EXPECT_TRUE(c.hc.ports[p].power) << p;
    });
}

// The enumeration of scripted devices: ep0 sizes, the two schemes, failing requests.
TEST(UsbHub, EnumerationCases)
{
    // One row per device behaviour: setup changes a plain device, the two strings are written to
    // the module parameters, and the log must then contain in_order as a sequence and nothing of
    // absent. For rows that do not enumerate, the last line of in_order also marks the end of the
    // attempts, so it must be the final message.
    struct enum_case {
        const char *name;
        std::function<void(scripted &)> setup;
        const char *old_scheme_first, *use_both_schemes;
        bool early_stop;
        bool enumerates;
        std::vector<std::string> in_order; // log lines in this order
        std::vector<std::string> absent;
        bool usb11 = false; // a full-speed root hub (a high-speed one has no translator)
    };
    // Stalls requests for the device descriptor and lets the scripted device answer the others
    // itself. Both schemes need that descriptor, so every attempt fails.
    auto stall_device_descriptor = [](scripted &sd) {
        sd.answer = [](scripted &, const usb_ctrlrequest &r, u8 *, u32) {
            return r.bRequest == USB_REQ_GET_DESCRIPTOR && (le16_to_cpu(r.wValue) >> 8) == USB_DT_DEVICE ? -EPIPE
                                                                                                         : scripted::pass;
        };
    };
    // -32 is -EPIPE, the stall. The length in the message tells the schemes apart: the new one
    // reads 64 bytes first, the old one 8.
    const std::string r64 = "device descriptor read/64, error -32\n", r8 = "device descriptor read/8, error -32\n";
    const std::string cycle = "attempt power cycle\n", unable = "unable to enumerate USB device\n";
    // There are up to four attempts, two on each side of the power cycle, and a stalled attempt
    // logs its read error twice. With both schemes allowed this makes four lines of one kind, the
    // cycle, and four of the other. With one scheme the same kind follows the cycle.
    const std::vector<enum_case> cases = {
        {"full speed, ep0 8: the guess 64 is replaced without a warning",
         [](scripted &sd) {
             sd.high = false;
             sd.maxp0 = 8;
         },
         "N", "Y", false, true, {"new full-speed USB device number 2 using test_hcd\n"}, {"Using ep0 maxpacket"}, true},
        {"full speed behind a high-speed root hub without a translator", [](scripted &sd) { sd.high = false; }, "N", "Y",
         false, false, {"parent hub has no TT\n", cycle, "parent hub has no TT\n", unable}, {}},
        {"high speed, ep0 32: replaced with a warning", [](scripted &sd) { sd.maxp0 = 32; }, "N", "Y", false, true,
         {"Using ep0 maxpacket: 32\n"}, {}},
        {"high speed, ep0 9: refused",
         [](scripted &sd) { sd.maxp0 = 9; }, "N", "Y", false, false,
         {"Invalid ep0 maxpacket: 9\n", "Invalid ep0 maxpacket: 9\n", cycle, "Invalid ep0 maxpacket: 9\n",
          "Invalid ep0 maxpacket: 9\n", unable},
         {}},
        {"GET_DESCRIPTOR(device) stalls: new scheme twice, power cycle, old scheme twice", stall_device_descriptor,
         "N", "Y", false, false, {r64, r64, r64, r64, cycle, r8, r8, r8, r8, unable}, {}},
        {"old scheme first", stall_device_descriptor, "Y", "Y", false, false,
         {r8, r8, r8, r8, cycle, r64, r64, r64, r64, unable}, {}},
        {"one scheme only", stall_device_descriptor, "N", "N", false, false,
         {r64, r64, r64, r64, cycle, r64, r64, r64, r64, unable}, {r8}},
        {"early stop after the second failure", stall_device_descriptor, "N", "Y", true, false,
         {r64, r64, r64, r64, cycle}, {r8, unable}},
        {"SET_ADDRESS refused: the next attempt has the next address",
         [](scripted &sd) {
             // Each of the four attempts uses up an address even though it is refused, hence 2, 3,
             // 4 and 5 in the messages.
             sd.answer = [](scripted &, const usb_ctrlrequest &r, u8 *, u32) {
                 return r.bRequest == USB_REQ_SET_ADDRESS ? -EPIPE : scripted::pass;
             };
         },
         "N", "Y", false, false,
         {"device not accepting address 2, error -32\n", "device not accepting address 3, error -32\n", cycle,
          "device not accepting address 4, error -32\n", "device not accepting address 5, error -32\n", unable},
         {}},
        {"configurations unreadable",
         [](scripted &sd) { sd.configs = {bytes{}}; }, "N", "Y", false, false,
         {"can't read configurations, error -32\n", "can't read configurations, error -32\n", cycle, unable}, {}},
    };
    for (const enum_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        run_with_hub([&] {
            // Declared before the controller and so destroyed after it: the parameters change back
            // when no enumeration can be running any more.
            params_guard params;
            params_guard::set("old_scheme_first", tc.old_scheme_first);
            params_guard::set("use_both_schemes", tc.use_both_schemes);
            static hc_driver usb11_driver = test_hc_driver;
            usb11_driver.flags = HCD_USB11 | HCD_NO_COHERENT_MEM | HCD_DMA;
            controller c("usbtest", true, tc.usb11 ? &usb11_driver : &test_hc_driver);
            wait_hub(c);
            // The flag has to be in place before the device is attached, as it decides how the
            // first failed attempts end.
            if (tc.early_stop)
                EXPECT_EQ(dcore_test::write_file(port_path(c, 1) + "/early_stop", "1"), 1);
            auto sd = plain_device();
            tc.setup(*sd);
            // Cleared once the root hub is ready, so that the log holds nothing but the messages
            // of this device.
            test_log::clear();
            c.attach(1, sd);
            if (tc.enumerates) {
                ASSERT_TRUE(wait_for([&] { return is_configured(c, 1); })) << test_log::plain();
                // Whatever size was guessed first, endpoint 0 must end up with the one from the
                // device's descriptor.
                EXPECT_EQ(usb_endpoint_maxp(&child(c, 1)->ep0.desc), sd->maxp0);
            } else {
                const std::string &last = tc.in_order.back();
                ASSERT_TRUE(wait_for([&] { return has(test_log::plain(), last); })) << test_log::plain();
                // Three more seconds after the last expected message, so that a further attempt
                // would be noticed.
                msleep(3000);
                EXPECT_EQ(child(c, 1), nullptr);
                EXPECT_FALSE(c.hc.ports[1].enable) << "the port is disabled";
            }
            std::string log = test_log::plain();
            size_t at = 0;
            for (const std::string &line : tc.in_order) {
                size_t next = log.find(line, at);
                ASSERT_NE(next, std::string::npos) << "missing in order: " << line << log;
                // The search goes on one character behind the start of the match. A line listed
                // four times therefore needs four separate occurrences, and they must stand in the
                // listed order.
                at = next + 1;
            }
            for (const std::string &line : tc.absent)
                EXPECT_FALSE(has(log, line)) << line;
            if (tc.early_stop) {
                // Further events of the port are ignored until the flag is cleared.
                EXPECT_TRUE(root_hub(c)->ports[0]->ignore_event);
                c.pull(1);
                c.attach_storage(1);
                // The pull and the new device are both changes the hub would normally act on.
                // Nothing may come of them while the port is being ignored.
                msleep(3000);
                EXPECT_EQ(child(c, 1), nullptr);
                EXPECT_EQ(dcore_test::write_file(port_path(c, 1) + "/early_stop", "0"), 1);
                // Clearing the flag does not bring back the changes that were ignored, so the
                // device is pulled and attached once more to make new ones.
                c.pull(1);
                c.attach_storage(1);
                ASSERT_TRUE(wait_for([&] { return is_configured(c, 1); })) << test_log::plain();
            }
        });
    }
}

TEST(UsbHub, ADeviceThatNeverAnswersLeavesTheOtherPortsServed)
{
    run_with_hub([] {
        controller c;
        wait_hub(c);
        test_log::clear();
        {
            unsigned long flags;
            // Both fields are changed under the controller's lock with interrupts off, so that a
            // status poll sees either none or both of them.
            spin_lock_irqsave(&c.hc.lock, flags);
            c.hc.ports[1].phantom = true;
            c.hc.ports[1].c_connection = true;
            spin_unlock_irqrestore(&c.hc.lock, flags);
        }
        c.attach_storage(2);
        ASSERT_TRUE(wait_for([&] { return has(test_log::plain(), "unable to enumerate USB device\n"); }))
            << test_log::plain();
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 2); })) << test_log::plain();
        std::string log = test_log::plain();
        // -71 is -EPROTO. The first two attempts log two failed reads each. The two after the
        // power cycle use the old scheme, which sets the address first and already fails there,
        // hence two lines about the address.
        EXPECT_EQ(count_of(log, "device descriptor read/64, error -71\n"), 4u) << log;
        EXPECT_EQ(count_of(log, "attempt power cycle\n"), 1u) << log;
        EXPECT_EQ(count_of(log, "device not accepting address"), 2u) << log;
        EXPECT_EQ(child(c, 1), nullptr);
        // Port 1 used the addresses 2 to 5, one per attempt, so port 2 gets 6. This also shows
        // that port 2 was served after port 1 had been given up.
        EXPECT_EQ(child(c, 2)->devnum, 6) << "four addresses were tried on port 1 first";
    });
}

TEST(UsbHub, DisconnectDuringEnumerationAndReset)
{
    run_with_hub([] {
        controller c;
        wait_hub(c);
        // Pulled while its configurations are read.
        auto sd = plain_device();
        // The hook unplugs the device from within its own request and fails that request too, so
        // the loss falls exactly between addressing and configuring.
        sd->answer = [&c](scripted &s, const usb_ctrlrequest &r, u8 *, u32) {
            if (r.bRequest == USB_REQ_GET_DESCRIPTOR && (le16_to_cpu(r.wValue) >> 8) == USB_DT_CONFIG) {
                c.pull_locked(s.port);
                return -EPROTO;
            }
            return scripted::pass;
        };
        test_log::clear();
        c.attach(1, sd);
        // Waits until the script has gone from the port, which proves that the hook has run.
        ASSERT_TRUE(wait_for([&] { return sd->count(USB_REQ_GET_DESCRIPTOR) > 0 && !c.hc.ports[1].script; }));
        msleep(3000);
        EXPECT_EQ(child(c, 1), nullptr);
        // The device already had its address but never became a child of the port. The number must
        // be given back all the same, or addresses would run out.
        EXPECT_FALSE(test_bit(2, c.hcd->self.devmap)) << "the address was released";
        // The port is served again.
        c.attach_storage(1);
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 1); })) << test_log::plain();

        // Pulled while a reset re-addresses it.
        auto sd2 = plain_device();
        c.attach(3, sd2);
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 3); })) << test_log::plain();
        // The reset ends in a disconnect, so a reference of our own is needed to look at the
        // record afterwards.
        usb_device *udev = usb_get_dev(child(c, 3));
        sd2->answer = [&c](scripted &s, const usb_ctrlrequest &r, u8 *, u32) {
            if (r.bRequest == USB_REQ_SET_ADDRESS) {
                c.pull_locked(s.port);
                return -EPROTO;
            }
            return scripted::pass;
        };
        // usb_reset_device expects the caller to hold the device lock, so it is taken around every
        // direct call in these tests.
        usb_lock_device(udev);
        EXPECT_EQ(usb_reset_device(udev), -ENODEV);
        usb_unlock_device(udev);
        EXPECT_EQ(udev->state, USB_STATE_NOTATTACHED);
        ASSERT_TRUE(wait_for([&] { return child(c, 3) == nullptr; }));
        usb_put_dev(udev);
        c.attach_storage(3);
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 3); })) << test_log::plain();
    });
}

// An external hub whose descriptors are malformed: the hub driver refuses it with the
// message, its interface stays unbound, the hub device itself stays configured.
TEST(UsbHub, ExternalHubDescriptorCases)
{
    // One row per descriptor. The message is what the log must show, bound tells whether the hub
    // driver keeps the interface, and descriptor_reads counts the requests for the hub descriptor,
    // 0 where the interface is refused before any is sent.
    struct hub_case {
        const char *name;
        std::shared_ptr<scripted> hub;
        int short_reads; // the first hub-descriptor reads answer only 8 bytes
        const char *message;
        int descriptor_reads; // -1: not counted
        bool bound;
    };
    // A hub descriptor has seven fixed bytes and then one bit per port plus one for the hub. Eight
    // ports need 7 + 2 = 9 bytes and fit; sixteen need 7 + 3 = 10, so nine are too few. The 12
    // bytes for 32 ports would be enough, which leaves the count itself as the reason for the
    // refusal. An eight-byte answer is retried, three reads at most.
    const std::vector<hub_case> cases = {
        {"no ports", hub_device(hub_descriptor(0)), 0, "config failed, hub doesn't have any ports! (err -19)\n", 1,
         false},
        {"32 ports", hub_device(hub_descriptor(32, 12)), 0, "config failed, hub has too many ports! (err -19)\n", 1,
         false},
        {"8 bytes twice, then 9", hub_device(hub_descriptor(4)), 2, "4 ports detected\n", 3, true},
        {"8 bytes every time", hub_device(hub_descriptor(4)), 3, "config failed, can't read hub descriptor (err -22)\n",
         3, false},
        {"9 bytes for 8 ports", hub_device(hub_descriptor(8)), 0, "8 ports detected\n", 1, true},
        {"9 bytes for 16 ports", hub_device(hub_descriptor(16)), 0,
         "config failed, can't read hub descriptor (err -90)\n", 1, false},
        {"interface subclass 2", hub_device(hub_descriptor(4), intf(0, 0, 1, USB_CLASS_HUB, 2)), 0,
         "bad descriptor, ignoring hub\n", 0, false},
        {"a bulk endpoint", hub_device(hub_descriptor(4), intf(0, 0, 1, USB_CLASS_HUB),
                                       ep(0x81, USB_ENDPOINT_XFER_BULK, 512, 0)),
         0, "bad descriptor, ignoring hub\n", 0, false},
        {"an OUT endpoint", hub_device(hub_descriptor(4), intf(0, 0, 1, USB_CLASS_HUB),
                                       ep(0x01, USB_ENDPOINT_XFER_INT, 1, 12)),
         0, "bad descriptor, ignoring hub\n", 0, false},
        {"two endpoints", hub_device(hub_descriptor(4), intf(0, 0, 2, USB_CLASS_HUB),
                                     cat({ep(0x81, USB_ENDPOINT_XFER_INT, 1, 12), ep(0x82, USB_ENDPOINT_XFER_INT, 1, 12)})),
         0, "bad descriptor, ignoring hub\n", 0, false},
    };
    for (const hub_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        run_with_hub([&] {
            controller c;
            wait_hub(c);
            int reads = 0;
            // A copy for the hook, which compares it with the running count of reads.
            int short_reads = tc.short_reads;
            tc.hub->answer = [&](scripted &, const usb_ctrlrequest &r, u8 *data, u32 len) {
                // The class type sets the hub descriptor apart from the standard descriptors,
                // which are fetched with the same request code.
                if ((r.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS && r.bRequest == USB_REQ_GET_DESCRIPTOR) {
                    // Counts every read and cuts the first short_reads of them to eight bytes.
                    // With 2 the third read is complete and the hub binds; with 3 none is.
                    if (reads++ < short_reads) {
                        u32 n = std::min<u32>(8, len);
                        ::memcpy(data, tc.hub->hub_desc.data(), n);
                        return int(n);
                    }
                }
                return scripted::pass;
            };
            test_log::clear();
            c.attach(1, tc.hub);
            ASSERT_TRUE(wait_for([&] { return has(test_log::plain(), tc.message); })) << test_log::plain();
            msleep(1000);
            usb_device *hdev = child(c, 1);
            ASSERT_NE(hdev, nullptr);
            EXPECT_EQ(hdev->state, USB_STATE_CONFIGURED);
            usb_interface *intf = hdev->active_config->interface[0];
            // Being refused by the hub driver leaves the interface without a driver, while the
            // device itself stays configured.
            EXPECT_EQ(intf->dev.driver != nullptr, tc.bound);
            EXPECT_EQ(usb_hub_to_struct_hub(hdev) != nullptr, tc.bound);
            if (tc.descriptor_reads >= 0)
                EXPECT_EQ(reads, tc.descriptor_reads);
            if (tc.bound)
                EXPECT_TRUE(dcore_test::in_sysfs(sysfs_path(&intf->dev) + "/" + dev_name(&hdev->dev) + "-port1"));
            // The hook refers to locals of this block, and the hub outlives them in the table of
            // cases, so it is taken off before they go.
            tc.hub->answer = nullptr;
        });
    }
}

TEST(UsbHub, MoreThanOneConfigurationIsNotAHub)
{
    run_with_hub([] {
        controller c;
        wait_hub(c);
        auto sd = hub_device(hub_descriptor(4));
        sd->configs.push_back(sd->configs[0]);
        // Byte 5 of a configuration descriptor is its value. The copy gets 2, so that the device
        // offers two different configurations.
        sd->configs[1][5] = 2;
        test_log::clear();
        c.attach(1, sd);
        ASSERT_TRUE(wait_for([&] {
            return has(test_log::plain(), "Invalid hub with more than one config or interface\n");
        })) << test_log::plain();
        EXPECT_EQ(usb_hub_to_struct_hub(child(c, 1)), nullptr);
    });
}

// Nine failed status interrupts are only resubmitted; the tenth resets the hub.
TEST(UsbHub, TenInterruptErrorsResetTheHub)
{
    // Both sides of the limit are run: nine errors must not cause a reset, ten must.
    for (int errors : {9, 10}) {
        SCOPED_TRACE(errors);
        run_with_hub([&] {
            controller c;
            wait_hub(c);
            auto sd = hub_device(hub_descriptor(4));
            int seen = 0;
            // Fails the first errors interrupts and counts them, then answers that there is
            // nothing to report. The count stops at errors, which the wait below relies on.
            sd->int_in = [&](scripted &, u8 *, u32) { return seen < errors ? (seen++, -EPROTO) : test_hc::hook_nak; };
            test_log::clear();
            c.attach(1, sd);
            ASSERT_TRUE(wait_for([&] { return seen == errors; })) << test_log::plain();
            msleep(3000);
            std::string log = test_log::plain();
            EXPECT_EQ(has(log, "reset high-speed USB device number 2 using test_hcd\n"), errors == 10) << log;
            // Looked up after the wait, because the reset binds the hub again and an earlier
            // pointer could be stale.
            usb_hub *hub = usb_hub_to_struct_hub(child(c, 1));
            ASSERT_NE(hub, nullptr) << "the hub is bound again after its reset";
            EXPECT_EQ(hub->error, 0);
            // An interrupt without data does not complete, so nothing sets the count back and it
            // stays at nine. After the tenth error the reset starts it from zero.
            EXPECT_EQ(hub->nerrors, errors == 10 ? 0 : 9);
            EXPECT_EQ(child(c, 1)->state, USB_STATE_CONFIGURED);
        });
    }
}

namespace {

// The driver hooks are plain functions without a context, so they record their order in this
// shared list. A test empties it before each step it wants to observe.
std::vector<std::string> reset_events;
int hooks_probe(usb_interface *intf, const usb_device_id *)
{
    reset_events.push_back("probe");
    return 0;
}
void hooks_disconnect(usb_interface *) { reset_events.push_back("disconnect"); }
// The comma expression records the event and then returns 0, which reports success.
int hooks_pre(usb_interface *) { return reset_events.push_back("pre_reset"), 0; }
int hooks_post(usb_interface *) { return reset_events.push_back("post_reset"), 0; }
// Matches by vendor and product. The empty second entry ends the table.
const usb_device_id scripted_ids[] = {
    {.match_flags = USB_DEVICE_ID_MATCH_DEVICE, .idVendor = 0x1234, .idProduct = 0x5678}, {}};

// The requests a device received after index `from`.
std::vector<std::pair<u8, u16>> requests_since(scripted &sd, size_t from)
{
    // Returns request code and value of each standard request, leaving out the descriptor reads,
    // so that a comparison shows the state-changing requests alone and in order. The caller takes
    // from as the size of the list before the action.
    std::vector<std::pair<u8, u16>> out;
    for (size_t i = from; i < sd.requests.size(); i++)
        if ((sd.requests[i].bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD &&
            sd.requests[i].bRequest != USB_REQ_GET_DESCRIPTOR)
            out.push_back({sd.requests[i].bRequest, le16_to_cpu(sd.requests[i].wValue)});
    return out;
}

} // namespace

TEST(UsbHub, DeviceResets)
{
    run_with_hub([] {
        controller c;
        wait_hub(c);
        // A root hub cannot be reset.
        usb_lock_device(c.root());
        EXPECT_EQ(usb_reset_device(c.root()), -EISDIR);
        usb_unlock_device(c.root());

        // Three alternate settings, so that setting 2 can be restored later on, and a serial
        // number that the reset compares.
        auto sd = plain_device(true, 3);
        sd->serial = "A1";
        c.attach(3, sd);
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 3); })) << test_log::plain();
        usb_device *udev = child(c, 3);
        EXPECT_STREQ(udev->serial, "A1");

        // Setting 0: restored without SET_INTERFACE; a second reset meanwhile is refused.
        int nested = 1;
        // Asks for a second reset from inside the first, at the moment the device is given its
        // address. The variable nested starts at 1, which is not a result of a reset, so it also
        // shows whether the hook ran.
        sd->answer = [&](scripted &, const usb_ctrlrequest &r, u8 *, u32) {
            if (r.bRequest == USB_REQ_SET_ADDRESS)
                nested = usb_reset_device(udev);
            return scripted::pass;
        };
        test_log::clear();
        size_t from = sd->requests.size();
        usb_lock_device(udev);
        EXPECT_EQ(usb_reset_device(udev), 0);
        usb_unlock_device(udev);
        EXPECT_EQ(nested, -EINPROGRESS);
        EXPECT_TRUE(has(test_log::plain(), "reset high-speed USB device number 2 using test_hcd\n")) << test_log::plain();
        // The device keeps its address 2 and its configuration 1. Setting 0 is what a configured
        // device starts with, so no SET_INTERFACE is sent for it.
        EXPECT_EQ(requests_since(*sd, from),
                  (std::vector<std::pair<u8, u16>>{{USB_REQ_SET_ADDRESS, 2}, {USB_REQ_SET_CONFIGURATION, 1}}));
        EXPECT_EQ(udev->state, USB_STATE_CONFIGURED);
        EXPECT_EQ(child(c, 3), udev) << "the same record";
        // Removed before the next reset, which would otherwise try to nest another one.
        sd->answer = nullptr;

        // Setting 2 is restored with SET_INTERFACE(2) after SET_CONFIGURATION.
        usb_lock_device(udev);
        // Needs the device lock as well, which is why the change of setting and the reset share
        // one locked section.
        EXPECT_EQ(usb_set_interface(udev, 0, 2), 0);
        from = sd->requests.size();
        EXPECT_EQ(usb_reset_device(udev), 0);
        usb_unlock_device(udev);
        EXPECT_EQ(requests_since(*sd, from), (std::vector<std::pair<u8, u16>>{{USB_REQ_SET_ADDRESS, 2},
                                                                              {USB_REQ_SET_CONFIGURATION, 1},
                                                                              {USB_REQ_SET_INTERFACE, 2}}));
        EXPECT_EQ(udev->active_config->interface[0]->cur_altsetting->desc.bAlternateSetting, 2);

        // A driver without reset hooks is unbound and bound again; one with them is kept.
        static usb_driver nohooks = {.name = "nohooks", .probe = hooks_probe, .disconnect = hooks_disconnect,
                                     .id_table = scripted_ids};
        ASSERT_EQ(usb_register_driver(&nohooks, nullptr, "nohooks"), 0);
        // Registering the driver has bound it to the waiting interface at once, so the probe of
        // that moment is dropped from the list here.
        reset_events.clear();
        usb_lock_device(udev);
        EXPECT_EQ(usb_reset_device(udev), 0);
        usb_unlock_device(udev);
        // Without reset hooks the driver cannot be told about the reset, so it is taken off before
        // and probed again after it.
        EXPECT_EQ(reset_events, (std::vector<std::string>{"disconnect", "probe"}));
        usb_deregister(&nohooks);
        static usb_driver hooks = {.name = "hooks", .probe = hooks_probe, .disconnect = hooks_disconnect,
                                   .pre_reset = hooks_pre, .post_reset = hooks_post, .id_table = scripted_ids};
        ASSERT_EQ(usb_register_driver(&hooks, nullptr, "hooks"), 0);
        reset_events.clear();
        usb_lock_device(udev);
        EXPECT_EQ(usb_reset_device(udev), 0);
        usb_unlock_device(udev);
        EXPECT_EQ(reset_events, (std::vector<std::string>{"pre_reset", "post_reset"}));

        // A reset queued by the bound driver runs from the system workqueue.
        test_log::clear();
        reset_events.clear();
        // Called without the device lock: the reset runs later from the workqueue, and the events
        // are waited for instead.
        usb_queue_reset_device(udev->active_config->interface[0]);
        ASSERT_TRUE(wait_for([&] { return reset_events.size() == 2; }));
        EXPECT_TRUE(has(test_log::plain(), "reset high-speed USB device number 2")) << test_log::plain();
        EXPECT_EQ(reset_events, (std::vector<std::string>{"pre_reset", "post_reset"}));
        usb_deregister(&hooks);

        // A changed serial number is new firmware: the device is enumerated afresh.
        sd->serial = "B2";
        test_log::clear();
        // The reference also makes the comparison of pointers below meaningful: while the old
        // record is held, a new one cannot be given the same address in memory.
        usb_get_dev(udev);
        usb_lock_device(udev);
        EXPECT_EQ(usb_reset_device(udev), -ENODEV);
        usb_unlock_device(udev);
        EXPECT_TRUE(has(test_log::plain(), "device firmware changed\n")) << test_log::plain();
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 3) && child(c, 3) != udev; })) << test_log::plain();
        EXPECT_EQ(udev->state, USB_STATE_NOTATTACHED);
        usb_put_dev(udev);
        EXPECT_STREQ(child(c, 3)->serial, "B2");
        // The old record used address 2, and the new one takes the next.
        EXPECT_EQ(child(c, 3)->devnum, 3);
    });
}

TEST(UsbHub, Authorization)
{
    run_with_hub([] {
        controller c;
        wait_hub(c);
        c.attach(2, plain_device());
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 2); }));
        usb_device *udev = child(c, 2);
        // Takes the configuration away but leaves the device on the bus with its address.
        // Authorizing it chooses and sets a configuration again.
        EXPECT_EQ(usb_deauthorize_device(udev), 0);
        EXPECT_EQ(udev->active_config, nullptr);
        EXPECT_EQ(udev->state, USB_STATE_ADDRESS);
        test_log::clear();
        EXPECT_EQ(usb_authorize_device(udev), 0);
        EXPECT_TRUE(has(test_log::plain(), "authorized to connect\n"));
        EXPECT_EQ(udev->state, USB_STATE_CONFIGURED);
    });
}

TEST(UsbCommon, DecodeInterval)
{
    struct interval_case {
        u8 attributes, address, interval;
        usb_device_speed speed;
        unsigned us;
    };
    // Full speed counts frames of 1000 us, high speed microframes of 125 us. A high-speed
    // interrupt interval of 4 means 2^3 = 8 microframes, 1000 us; a full-speed one of 10 means 10
    // frames. For high-speed bulk OUT and control the value is a plain count, 3 * 125 = 375 and 2
    // * 125 = 250. The remaining bulk and control rows have no interval and give 0.
    const std::vector<interval_case> cases = {
        {USB_ENDPOINT_XFER_INT, 0x81, 10, USB_SPEED_FULL, 10000},
        {USB_ENDPOINT_XFER_INT, 0x81, 4, USB_SPEED_HIGH, 1000},
        {USB_ENDPOINT_XFER_ISOC, 0x81, 1, USB_SPEED_FULL, 1000},
        {USB_ENDPOINT_XFER_ISOC, 0x81, 4, USB_SPEED_HIGH, 1000},
        {USB_ENDPOINT_XFER_BULK, 0x02, 3, USB_SPEED_HIGH, 375},
        {USB_ENDPOINT_XFER_BULK, 0x81, 3, USB_SPEED_HIGH, 0},
        {USB_ENDPOINT_XFER_BULK, 0x02, 3, USB_SPEED_FULL, 0},
        {USB_ENDPOINT_XFER_CONTROL, 0x00, 2, USB_SPEED_HIGH, 250},
        {USB_ENDPOINT_XFER_CONTROL, 0x00, 2, USB_SPEED_FULL, 0},
    };
    for (const interval_case &tc : cases) {
        usb_endpoint_descriptor d{};
        d.bLength = USB_DT_ENDPOINT_SIZE;
        d.bDescriptorType = USB_DT_ENDPOINT;
        d.bEndpointAddress = tc.address;
        d.bmAttributes = tc.attributes;
        d.bInterval = tc.interval;
        EXPECT_EQ(usb_decode_interval(&d, tc.speed), tc.us) << int(tc.attributes) << " " << int(tc.interval);
    }
    EXPECT_STREQ(usb_otg_state_string(1), "b_idle");
    EXPECT_STREQ(usb_otg_state_string(13), "a_vbus_err");
    // 13 is the last state with a name, so 14 tests the first number past the end.
    EXPECT_STREQ(usb_otg_state_string(14), "UNDEFINED");
    EXPECT_STREQ(vorel::usb_connect_type_string(vorel::USB_PORT_CONNECT_TYPE_HARD_WIRED), "hardwired");
}

TEST(UsbCommon, CdcHeaderParsing)
{
    run([] {
        controller c;
        fixture_dev f(c, {});
        usb_interface intf{};
        // The interface is never registered, but it needs a valid device with a name for the
        // messages of the parser. The reference from this call is dropped with put_device at the
        // end.
        device_initialize(&intf.dev);
        dev_set_name(&intf.dev, "cdc-test");
        struct cdc_case {
            const char *name;
            bytes buffer;
            int result;
            const char *message;
        };
        // Each descriptor starts with its length, the type 0x24 and a subtype: 0x00 for the
        // header, 0x06 for the union, 0x02 for ACM and 0x0f for Ethernet.
        const bytes header = {5, 0x24, 0x00, 0x10, 0x01}, uni = {5, 0x24, 0x06, 0, 1}, acm = {4, 0x24, 0x02, 0x02};
        const bytes ether = {13, 0x24, 0x0f, 1, 0, 0, 0, 0, 0xea, 0x05, 0, 0, 0};
        // The result is the number of descriptors counted, or -EINVAL for a second header or
        // Ethernet descriptor. A zero length byte is stepped over one byte at a time; a descriptor
        // of another type is skipped by its own length. In the last row the four-byte union is too
        // short and not counted, while the unknown subtype 0xab is, which gives 1.
        const std::vector<cdc_case> cases = {
            {"header, union, ACM", cat({header, uni, acm}), 3, nullptr},
            {"a second union is skipped", cat({header, uni, uni}), 2, "More than one union descriptor, skipping ...\n"},
            {"a second header", cat({header, header}), -EINVAL, nullptr},
            {"a second Ethernet descriptor", cat({ether, ether}), -EINVAL, nullptr},
            {"a zero length byte", cat({bytes{0}, header}), 1, "skipping garbage byte\n"},
            {"longer than the buffer", cat({header, bytes{9, 0x24, 0x06}}), 1, "invalid descriptor buffer length\n"},
            {"another descriptor type", cat({bytes{4, 0x05, 0x81, 0x03}, acm}), 1, "skipping garbage\n"},
            {"too short to count", cat({bytes{4, 0x24, 0x06, 0}, bytes{3, 0x24, 0xab}}), 1, nullptr},
        };
        for (const cdc_case &tc : cases) {
            SCOPED_TRACE(tc.name);
            test_log::clear();
            usb_cdc_parsed_header hdr;
            // A copy that can be written to, as the parser takes a plain pointer. It must stay
            // alive as long as hdr is used, because hdr points into it.
            bytes buf = tc.buffer;
            EXPECT_EQ(cdc_parse_cdc_header(&hdr, &intf, buf.data(), int(buf.size())), tc.result);
            if (tc.message)
                EXPECT_TRUE(has(test_log::plain(), tc.message)) << test_log::plain();
            // A result of 3 occurs in the first row alone. Its header and union are five bytes
            // each, so the three descriptors start at offsets 0, 5 and 10.
            if (tc.result == 3) {
                EXPECT_EQ(hdr.usb_cdc_header_desc, buf.data());
                EXPECT_EQ(hdr.usb_cdc_union_desc, buf.data() + 5);
                EXPECT_EQ(hdr.usb_cdc_acm_descriptor, buf.data() + 10);
            }
        }
        put_device(&intf.dev);
    });
}

// A split transaction that failed behind a single-TT hub: the hub is asked to clear the
// translator's buffer, both directions for a control endpoint, one request otherwise.
TEST(UsbHub, TransactionTranslatorClearing)
{
    run_with_hub([] {
        controller c;
        wait_hub(c);
        auto sd = hub_device(hub_descriptor(4));
        c.attach(1, sd);
        ASSERT_TRUE(wait_for([&] { return usb_hub_to_struct_hub(child(c, 1)) != nullptr; })) << test_log::plain();
        usb_device *hdev = child(c, 1);
        usb_hub *hub = usb_hub_to_struct_hub(hdev);
        ASSERT_EQ(hub->tt.hub, hdev);
        // The hub has protocol 1, one translator for all ports, so requests name translator 1
        // whichever port is meant.
        EXPECT_EQ(hub->tt.multi, 0);

        // A full-speed device behind the hub, at address 7.
        usb_device *fs = usb_alloc_dev(hdev, hdev->bus, 2);
        ASSERT_NE(fs, nullptr);
        // This device is never enumerated. The fields that enumeration would fill in are set by
        // hand: its speed, the translator and port it sits behind, and its address.
        fs->speed = USB_SPEED_FULL;
        fs->tt = &hub->tt;
        fs->tt_port = 2;
        fs->devnum = 7;
        fs->devaddr = 7;
        // A pipe and the words expected in the clear requests, in the order they are sent. For
        // bulk IN endpoint 1 at address 7 that is 0x8000 + 0x1000 + (7 << 4) + 1 = 0x9071. A
        // control pipe gives two words, the opposite direction first and its own second.
        struct tt_case {
            unsigned pipe;
            std::vector<u16> devinfo;
        };
        // devinfo: endpoint in bits 0-3, address in 4-10, type (2: not control) in 11-12, bit 15 IN.
        const std::vector<tt_case> cases = {
            {usb_rcvctrlpipe(fs, 0), {0x0070, 0x8070}},
            {usb_sndctrlpipe(fs, 0), {0x8070, 0x0070}},
            {usb_rcvbulkpipe(fs, 1), {0x8000 | 0x1000 | 0x0070 | 1}},
            {usb_sndintpipe(fs, 3), {0x1000 | 0x0070 | 3}},
        };
        for (const tt_case &tc : cases) {
            SCOPED_TRACE(tc.pipe);
            urb *u = usb_alloc_urb(0, GFP_KERNEL);
            u->dev = fs;
            u->pipe = tc.pipe;
            u->ep = &fs->ep0;
            size_t from = sd->requests.size();
            unsigned long flags;
            // Called with interrupts off, as from a URB's completion. This works because the call
            // merely queues the clearing; the requests are sent later by clear_work.
            local_irq_save(flags);
            EXPECT_EQ(usb_hub_clear_tt_buffer(u), 0);
            local_irq_restore(flags);
            // The work must have finished before the list of requests is read, or the requests
            // could still be missing.
            flush_work(&hub->tt.clear_work);
            std::vector<u16> seen;
            for (size_t i = from; i < sd->requests.size(); i++) {
                const usb_ctrlrequest &r = sd->requests[i];
                // Request 8 with type 0x23 is CLEAR_TT_BUFFER, sent to a port of the hub. Other
                // requests the hub receives meanwhile are passed over.
                if (r.bRequest == 8 && r.bRequestType == 0x23) {
                    seen.push_back(le16_to_cpu(r.wValue));
                    EXPECT_EQ(le16_to_cpu(r.wIndex), 1) << "a single TT is number 1";
                }
            }
            EXPECT_EQ(seen, tc.devinfo);
            usb_free_urb(u);
        }
        // A refused clear of a control endpoint stops after the first direction.
        sd->answer = [](scripted &, const usb_ctrlrequest &r, u8 *, u32) {
            return r.bRequest == 8 && r.bRequestType == 0x23 ? -EPIPE : scripted::pass;
        };
        test_log::clear();
        urb *u = usb_alloc_urb(0, GFP_KERNEL);
        u->dev = fs;
        u->pipe = usb_rcvctrlpipe(fs, 0);
        u->ep = &fs->ep0;
        size_t from = sd->requests.size();
        EXPECT_EQ(usb_hub_clear_tt_buffer(u), 0);
        flush_work(&hub->tt.clear_work);
        // The one request sent was for the opposite direction, as in the first row above. The
        // message names the pipe's own word, 0x8070.
        EXPECT_EQ(sd->requests.size() - from, 1u);
        EXPECT_TRUE(has(test_log::plain(), "clear tt 1 (8070) error -32\n")) << test_log::plain();
        usb_free_urb(u);
        sd->answer = nullptr;
        // Drops the reference from usb_alloc_dev, the only one this test holds on the hand-made
        // device.
        usb_put_dev(fs);
    });
}

namespace {

// The "T:" lines of one bus in the devices listing, in the listing's order.
std::vector<std::string> topology_lines(int busnum)
{
    // The listing is written to user memory, so it needs a buffer in a user mapping and is copied
    // back before it is split.
    void *ubuf = test_user::place(nullptr, 65536);
    loff_t pos = 0;
    vorel::ssize_t n = usb_device_read(nullptr, static_cast<char *>(ubuf), 65536, &pos);
    EXPECT_GT(n, 0);
    std::string text = n > 0 ? test_user::read(ubuf, size_t(n)) : "";
    char bus[16];
    ::snprintf(bus, sizeof(bus), "T:  Bus=%2.2d ", busnum);
    std::vector<std::string> out;
    // Walks the text line by line and accepts a last line without a newline. A line belongs to the
    // bus if it starts with the prefix built above.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.rfind(bus, 0) == 0)
            out.push_back(line);
        at = end + 1;
    }
    return out;
}

// Builds the line as the listing prints it, so that whole lines can be compared. The speed is
// fixed at 480, which suits the root hub and the scripted devices of the chain, all of them high
// speed.
std::string t_line(int bus, int level, int parent, int port, int count, int devnum, int maxchild)
{
    char b[128];
    ::snprintf(b, sizeof(b), "T:  Bus=%2.2d Lev=%2.2d Prnt=%2.2d Port=%2.2d Cnt=%2.2d Dev#=%3d Spd=%-4s MxCh=%2d", bus, level,
             parent, port, count, devnum, "480", maxchild);
    return b;
}

} // namespace

// A chain of external hubs deeper than the bus allows: hubs at levels 1 to 5 are bound and
// enumerate their ports; the hub at level 6 is enumerated as a device but the hub driver
// refuses it, so nothing behind it is ever seen.  The listing walks the tree depth first in
// port order and shows levels 0 to 6.
TEST(UsbHub, HubChainDeeperThanSixLevels)
{
    run_with_hub([] {
        controller c;
        wait_hub(c);
        std::vector<std::shared_ptr<scripted>> hubs;
        for (int i = 0; i < 7; i++)
            hubs.push_back(hub_device(hub_descriptor(4)));
        // hubs[i] is at level i + 1; each hangs on port 1 of the one above, except hubs[1],
        // on port 2 of hubs[0], whose port 3 holds a plain device; port 4 of hubs[4] holds
        // another one, at level 6.
        auto beside_level2 = plain_device();
        auto beside_level6 = plain_device();
        // The whole tree is put together before its top is attached, so that the hubs find their
        // devices already present.
        hubs[0]->plug(2, hubs[1]);
        hubs[0]->plug(3, beside_level2);
        // Runs for i = 1 to 5 and so links hubs[1] to hubs[6]. The link from hubs[0] was made
        // above, on port 2.
        for (int i = 1; i + 1 < 7; i++)
            hubs[i]->plug(1, hubs[i + 1]);
        hubs[4]->plug(4, beside_level6);
        test_log::clear();
        c.attach(1, hubs[0]);
        int bus = c.hcd->self.busnum;
        // Nine lines are the root hub, six hubs and two plain devices. Both conditions are needed,
        // as the refusal can be logged before the devices beside the chain have appeared.
        ASSERT_TRUE(wait_for([&] {
            return has(test_log::plain(), "Unsupported bus topology: hub nested too deep\n") &&
                   topology_lines(bus).size() == 9;
        })) << test_log::plain();
        msleep(1000);

        std::string log = test_log::plain();
        EXPECT_EQ(count_of(log, "Unsupported bus topology: hub nested too deep\n"), 1u) << log;
        // Levels 1 to 5. The root hub's own message came before the log was cleared and is not
        // counted.
        EXPECT_EQ(count_of(log, "USB hub found\n"), 5u) << log;
        // The refused hub is configured, its interface unbound; its ports are never touched and
        // the hub behind it never sees a request.
        EXPECT_EQ(hubs[6]->requests.size(), 0u);
        // Requests to a port have the recipient "other", so none of them may have reached the
        // refused hub.
        for (auto &r : hubs[5]->requests)
            EXPECT_NE(r.bRequestType & USB_RECIP_MASK, USB_RECIP_OTHER) << int(r.bRequest);
        usb_device *level6 = c.root();
        // The ports to follow from the root: 1 to hubs[0], 2 to hubs[1], then four times 1 down to
        // hubs[5]. A missing step turns the pointer null and keeps it null, which the check after
        // the loop catches.
        for (int port : {1, 2, 1, 1, 1, 1})
            level6 = level6 ? usb_hub_find_child(level6, port) : nullptr;
        ASSERT_NE(level6, nullptr);
        EXPECT_EQ(level6->level, 6);
        EXPECT_EQ(level6->devnum, hubs[5]->address);
        EXPECT_EQ(level6->state, USB_STATE_CONFIGURED);
        EXPECT_EQ(level6->active_config->interface[0]->dev.driver, nullptr);
        EXPECT_EQ(usb_hub_to_struct_hub(level6), nullptr);
        // The port count is set by the hub driver, so it stays 0 here, and the expected listing
        // shows 0 for this hub too.
        EXPECT_EQ(level6->maxchild, 0);

        // Parent address, port - 1, running count of the parent's children, own address.
        auto addr = [](const std::shared_ptr<scripted> &sd) { return int(sd->address); };
        int root = c.root()->devnum;
        // Depth first, so everything below hubs[1] comes before the plain device on port 3 of
        // hubs[0]. That device prints port 3 - 1 = 2 and count 2, since it is the second child
        // there. In the same way the device on port 4 of hubs[4] prints port 3 and count 2.
        const std::vector<std::string> want = {
            t_line(bus, 0, 0, 0, 0, root, test_hc::nports),
            t_line(bus, 1, root, 0, 1, addr(hubs[0]), 4),
            t_line(bus, 2, addr(hubs[0]), 1, 1, addr(hubs[1]), 4),
            t_line(bus, 3, addr(hubs[1]), 0, 1, addr(hubs[2]), 4),
            t_line(bus, 4, addr(hubs[2]), 0, 1, addr(hubs[3]), 4),
            t_line(bus, 5, addr(hubs[3]), 0, 1, addr(hubs[4]), 4),
            t_line(bus, 6, addr(hubs[4]), 0, 1, addr(hubs[5]), 0),
            t_line(bus, 6, addr(hubs[4]), 3, 2, addr(beside_level6), 0),
            t_line(bus, 2, addr(hubs[0]), 2, 2, addr(beside_level2), 0),
        };
        std::vector<std::string> got = topology_lines(bus);
        EXPECT_EQ(got, want);
        // hubs[6] is left out because nothing ever gave it an address.
        for (auto &sd : hubs)
            if (sd != hubs[6])
                EXPECT_GT(sd->address, 1) << "every hub down to level 6 has an address";
        for (auto &line : got)
            EXPECT_EQ(line.find("Lev=07"), std::string::npos) << line;
        // Pulling the top hub takes the whole tree with it; the one line left is the root hub's.
        c.pull(1);
        ASSERT_TRUE(wait_for([&] { return topology_lines(bus).size() == 1; }));
    });
}
