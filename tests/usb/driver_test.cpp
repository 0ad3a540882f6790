// Drivers on the bus "usb": the id-matching rules, dynamic ids, configuration choice, the
// generic driver configuring the disk model so that an interface driver binds, configuration
// and interface changes with their deferred form, and the quirk tables with "usbcore.quirks".
#include "tests/usb/usb_env.h"

#include <vorel/moduleparam.h>

using namespace usb_test;

namespace {

// Drives the USB core directly from inside run(): a test builds a controller and a device from
// hand-made descriptors, calls the core, then checks return values, device fields, logged text and
// the requests that the device model saw. config() wraps interface bytes in one configuration,
// with max_power in units of 2 mA. The interface driver's callbacks append to driver_events, so
// binding and unbinding can be read back in order. The quirk helpers go through the parameter's
// own set and get handlers. Both driver_events and the quirk list outlive a single step, so the
// tests empty them where old content would mislead.
bytes config(u8 value, const bytes &body, u8 nintf = 1, u8 max_power = 50)
{
    return config_desc(value, nintf, body, -1, max_power);
}

// Walks the parameter records that the linker gathers between __start___param and __stop___param
// and compares names. It returns null if no record has the name; set_quirks() and get_quirks() use
// the result directly, which is why ParameterAndTables asserts it non-null before anything else.
const kernel_param *quirks_param()
{
    for (const kernel_param *p = __start___param; p < __stop___param; p++)
        if (!::strcmp(p->name, "usbcore.quirks"))
            return p;
    return nullptr;
}

int set_quirks(const char *text) { return quirks_param()->ops->set(text, quirks_param()); }

std::string get_quirks()
{
    static char buf[KPARAM_GET_BUF];
    // The handler returns the number of characters it wrote, and the string is cut by that count,
    // so the newline at the end stays part of the result.
    int n = quirks_param()->ops->get(buf, quirks_param());
    return std::string(buf, size_t(n));
}

// The interface driver of the tests: records its probes and disconnects.
std::vector<std::string> driver_events;
// Returning 0 accepts the interface, which leaves it bound; the event holds the interface's device
// name, so a test can tell which interface was probed.
int test_probe(usb_interface *intf, const usb_device_id *id)
{
    driver_events.push_back(std::string("probe ") + dev_name(&intf->dev));
    return 0;
}
void test_disconnect(usb_interface *intf) { driver_events.push_back(std::string("disconnect ") + dev_name(&intf->dev)); }

} // namespace

// Calls usb_match_id() on a hand-built interface, with no driver or bus involved. The interface
// stays the same for all rows (class 8, subclass 6, protocol 0x50); only the device class and the
// id table change.
TEST(UsbDriver, MatchingRules)
{
    run([] {
        controller c;
        struct match_case {
            const char *name;
            u8 dev_class;
            std::vector<usb_device_id> table; // an all-zero end row is added
            int want;                         // index of the matching row, -1 none
        };
        const u16 V = USB_DEVICE_ID_MATCH_VENDOR, IC = USB_DEVICE_ID_MATCH_INT_CLASS,
                  IS = USB_DEVICE_ID_MATCH_INT_SUBCLASS, DEV = USB_DEVICE_ID_MATCH_DEVICE;
        // The walk stops at the first row without vendor, product, device class, interface class
        // or driver_info. That is why a row with just a subclass hides the good row after it,
        // while a row with just driver_info is still examined and, having no match flags, fits. In
        // the release case the device is 0x0100: the range 0x0101 to 0x0200 starts too high, and
        // 0x0100 to 0x0100 fits because both ends are inclusive, so the result is row 1.
        const std::vector<match_case> cases = {
            {"vendor-specific device, interface-class row", 0xff, {{.match_flags = IC, .bInterfaceClass = 8}}, -1},
            {"vendor-specific device, vendor and interface-class row", 0xff,
             {{.match_flags = u16(V | IC), .idVendor = 0x1234, .bInterfaceClass = 8}}, 0},
            {"standard device, interface-class row", 0, {{.match_flags = IC, .bInterfaceClass = 8}}, 0},
            {"a driver_info-only row matches anything", 0, {{.driver_info = 7}}, 0},
            {"a row with only a subclass ends the walk", 0,
             {{.match_flags = IS, .bInterfaceSubClass = 6}, {.match_flags = DEV, .idVendor = 0x1234, .idProduct = 0x5678}},
             -1},
            {"vendor and product", 0,
             {{.match_flags = DEV, .idVendor = 0x1234, .idProduct = 0x5679},
              {.match_flags = DEV, .idVendor = 0x1234, .idProduct = 0x5678}},
             1},
            {"release range", 0,
             {{.match_flags = u16(V | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI), .idVendor = 0x1234,
               .bcdDevice_lo = 0x0101, .bcdDevice_hi = 0x0200},
              {.match_flags = u16(V | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI), .idVendor = 0x1234,
               .bcdDevice_lo = 0x0100, .bcdDevice_hi = 0x0100}},
             1},
        };
        usb_device *udev = usb_alloc_dev(c.root(), &c.hcd->self, 2);
        // Descriptor fields are kept in the little-endian order of the wire, hence the
        // conversions; the matcher has to compare them with ids in CPU order.
        udev->descriptor.idVendor = cpu_to_le16(0x1234);
        udev->descriptor.idProduct = cpu_to_le16(0x5678);
        udev->descriptor.bcdDevice = cpu_to_le16(0x0100);
        usb_host_interface alt{};
        alt.desc = {9, USB_DT_INTERFACE, 0, 0, 0, 8, 6, 0x50, 0};
        auto *iface = static_cast<usb_interface *>(kzalloc(sizeof(usb_interface), GFP_KERNEL));
        iface->altsetting = iface->cur_altsetting = &alt;
        iface->num_altsetting = 1;
        // The matcher reaches the device descriptor through the interface's parent, so this link
        // must be in place before the first call.
        iface->dev.parent = &udev->dev;
        for (const auto &tc : cases) {
            SCOPED_TRACE(tc.name);
            udev->descriptor.bDeviceClass = tc.dev_class;
            // The cases are const and have no end row, so each table is copied and closed here;
            // without the zero row the walk would run past the vector.
            std::vector<usb_device_id> table = tc.table;
            table.push_back({});
            const usb_device_id *m = usb_match_id(iface, table.data());
            // The result points into the copied table, so the pointer difference is the row index;
            // null becomes -1. For "vendor and product" the product 0x5679 in row 0 fails and row
            // 1 gives 1.
            EXPECT_EQ(m ? int(m - table.data()) : -1, tc.want);
        }
        kfree(iface);
        drop(udev);
    });
}

TEST(UsbDriver, DynamicIdsBindTheDiskInterface)
{
    run([] {
        controller c;
        c.plug_storage(1);
        usb_device *udev = c.enumerate(1, 5);
        ASSERT_NE(udev, nullptr);
        // The power budget is set before registration because the generic driver picks a
        // configuration while it binds, and it rejects those that need more than the bus offers.
        udev->bus_ma = 500;
        ASSERT_EQ(usb_new_device(udev), 0);
        // The generic driver bound to the disk and set its configuration: one interface.
        EXPECT_EQ(udev->dev.driver, &usb_generic_driver.driver);
        ASSERT_NE(udev->active_config, nullptr);
        EXPECT_EQ(udev->state, USB_STATE_CONFIGURED);
        usb_interface *iface = udev->active_config->interface[0];
        // The name is bus number, port, configuration and interface: on bus 1 the disk's interface
        // is "1-1:1.0".
        char want[32];
        ::snprintf(want, sizeof want, "%d-1:1.0", c.hcd->self.busnum);
        EXPECT_STREQ(dev_name(&iface->dev), want);
        EXPECT_TRUE(device_is_registered(&iface->dev));
        EXPECT_EQ(iface->dev.driver, nullptr);

        // The driver has no id_table, so nothing can bind until an id is added at run time. It is
        // static, so its storage does not depend on this function's frame while the driver core
        // refers to it.
        static usb_driver drv = {.name = "testdrv", .probe = test_probe, .disconnect = test_disconnect};
        driver_events.clear();
        ASSERT_EQ(usb_register_driver(&drv, nullptr, nullptr), 0);
        EXPECT_TRUE(dcore_test::in_sysfs("bus/usb/drivers/testdrv/new_id"));
        EXPECT_TRUE(dcore_test::in_sysfs("bus/usb/drivers/testdrv/remove_id"));
        EXPECT_TRUE(dcore_test::in_sysfs("bus/usb/drivers/usb"));

        struct id_case {
            const char *text;
            vorel::ssize_t result;
            const char *listing;
        };
        // All rows feed the same driver, so the listing column grows from row to row and refused
        // rows leave it as it was. An accepted write returns its length: "1234 5678" is 9
        // characters. The value 100 is hexadecimal and too large for an interface class byte, "zz"
        // and "1234" give fewer than two numbers, and the five-number form refers to an entry of
        // the driver's id table, which this driver lacks, so it ends in -ENODEV.
        const std::vector<id_case> cases = {
            {"1234 5678 100", -EINVAL, ""},
            {"zz", -EINVAL, ""},
            {"1234", -EINVAL, ""},
            {"1234 5678", 9, "1234 5678\n"},
            {"abcd 0001 ff", 12, "1234 5678\nabcd 0001 ff\n"},
            {"5749 0001 1 5749 0001", -ENODEV, "1234 5678\nabcd 0001 ff\n"},
        };
        for (const auto &tc : cases) {
            SCOPED_TRACE(tc.text);
            EXPECT_EQ(usb_store_new_id(&drv.dynids, drv.id_table, &drv.driver, tc.text, ::strlen(tc.text)), tc.result);
            char buf[4096];
            vorel::ssize_t n = usb_show_dynids(&drv.dynids, buf);
            EXPECT_EQ(std::string(buf, size_t(n)), tc.listing);
        }
        // The accepted ids so far belong to other devices, so the disk's interface must not have
        // been probed by any of those writes.
        EXPECT_TRUE(driver_events.empty());
        // The disk's own id binds the driver to its interface at once.
        EXPECT_EQ(usb_store_new_id(&drv.dynids, drv.id_table, &drv.driver, "5749 0001", 9), 9);
        EXPECT_EQ(driver_events, (std::vector<std::string>{std::string("probe ") + want}));
        EXPECT_EQ(iface->dev.driver, &drv.driver);
        EXPECT_EQ(iface->condition, USB_INTERFACE_BOUND);

        // Unconfiguring unbinds it; configuration 1 again binds it again.
        usb_lock_device(udev);
        // The value -1 asks for no configuration at all. It removes the interfaces, which makes
        // the driver core call test_disconnect, and puts the device back in the address state.
        EXPECT_EQ(usb_set_configuration(udev, -1), 0);
        EXPECT_EQ(udev->active_config, nullptr);
        EXPECT_EQ(udev->state, USB_STATE_ADDRESS);
        // The disk has no configuration 3; the refusal must leave the device as it was, still
        // without an active configuration.
        EXPECT_EQ(usb_set_configuration(udev, 3), -EINVAL);
        EXPECT_EQ(udev->active_config, nullptr);
        EXPECT_EQ(usb_set_configuration(udev, 1), 0);
        usb_unlock_device(udev);
        // Three events in total: the probe from the new id, the disconnect from -1 and the probe
        // from configuration 1. The dynamic id stayed in the driver's list, so no second write was
        // needed.
        EXPECT_EQ(driver_events.size(), 3u);
        EXPECT_EQ(driver_events[1], std::string("disconnect ") + want);
        // The earlier interface went away with the old configuration, so the pointer is read again
        // before it is used below.
        iface = udev->active_config->interface[0];

        // SET_INTERFACE to the disk's one setting, and to one it lacks.
        usb_lock_device(udev);
        EXPECT_EQ(usb_set_interface(udev, 0, 0), 0);
        // Emptying the log first ties the message to the refused call that follows.
        test_log::clear();
        EXPECT_EQ(usb_set_interface(udev, 0, 1), -EINVAL);
        EXPECT_NE(test_log::plain().find("selecting invalid altsetting 1\n"), std::string::npos);
        EXPECT_EQ(iface->cur_altsetting->desc.bAlternateSetting, 0);
        // Here the interface number itself is unknown, a different refusal from the unknown
        // setting above.
        EXPECT_EQ(usb_set_interface(udev, 4, 0), -EINVAL);
        usb_unlock_device(udev);
        // The device's endpoint table must point into the current setting; a successful
        // usb_set_interface() re-enables the endpoints and fills the entry again.
        EXPECT_EQ(udev->ep_in[1], &iface->cur_altsetting->endpoint[0]);

        // Deregistering before the disconnect shows that removing the driver alone unbinds it; the
        // other way round the event would come from the device's removal.
        usb_deregister(&drv);
        EXPECT_EQ(driver_events.back(), std::string("disconnect ") + want);
        usb_disconnect(&udev);
        EXPECT_EQ(udev, nullptr);
    });
}

// Calls usb_choose_configuration() on devices whose descriptors have been read but which are not
// configured. The wanted value is a configuration's own number, or -1 if none is acceptable.
TEST(UsbDriver, ConfigurationChoice)
{
    struct choice_case {
        const char *name;
        std::vector<bytes> configs;
        unsigned bus_ma;
        u8 dev_class;
        int want;
        std::vector<std::string> messages;
    };
    // In the first case max_power 250 means 250 * 2 = 500 mA, more than the 100 mA available, so
    // the list of candidates ends up empty. In the second, the RNDIS interface (protocol 0xff) in
    // first place is passed over because another configuration exists. In the third, protocol 0x30
    // marks the audio class 3 interface. In the last, device class 0xff keeps the choice at the
    // first configuration.
    const std::vector<choice_case> cases = {
        {"500 mA on a 100 mA port", {config(1, intf(0, 0, 0, 8, 6, 0x50), 1, 250)}, 100, 0, -1,
         {"rejected 1 configuration due to insufficient available bus power",
          "no configuration chosen from 1 choice"}},
        {"RNDIS first, CDC second", {config(1, intf(0, 0, 0, 2, 2, 0xff)), config(2, intf(0, 0, 0, 2, 2, 0))}, 500, 0,
         2, {}},
        {"audio class 3 wins", {config(1, intf(0, 0, 0, 1, 1, 0x20)), config(2, intf(0, 0, 0, 1, 1, 0x30))}, 500, 0,
         2, {}},
        {"vendor-specific device keeps the first", {config(1, intf(0, 0, 0, 8)), config(2, intf(0, 0, 0, 8))}, 500,
         0xff, 1, {}},
    };
    run([&] {
        controller c;
        for (const auto &tc : cases) {
            SCOPED_TRACE(tc.name);
            fixture_dev f(c, tc.configs, 0x1234, 0x5678, tc.dev_class);
            ASSERT_EQ(usb_get_configuration(f.udev), 0);
            f.udev->bus_ma = u16(tc.bus_ma);
            // The driver pointer is written by hand for the length of the call, without a probe,
            // and is cleared again before the fixture is destroyed at the end of the iteration.
            f.udev->dev.driver = &usb_generic_driver.driver;
            test_log::clear();
            EXPECT_EQ(usb_choose_configuration(f.udev), tc.want);
            for (const auto &m : tc.messages)
                EXPECT_NE(test_log::plain().find(m + "\n"), std::string::npos) << m;
            f.udev->dev.driver = nullptr;
        }
    });
}

// Covers configuration changes in four blocks, each with its own fixture, so the recorded requests
// and the reference counts of one block do not reach the next.
TEST(UsbDriver, ConfigurationChanges)
{
    run([] {
        controller c;
        {
            // A configuration numbered 0, whose interface has no setting 0.
            fixture_dev f(c, {config(0, cat({intf(0, 1, 1), ep(0x81, 2, 512, 0), intf(0, 2, 0)}))});
            ASSERT_EQ(usb_get_configuration(f.udev), 0);
            usb_lock_device(f.udev);
            test_log::clear();
            // Zero normally means "unconfigure", but this device has a configuration with that
            // number. The core then selects it like any other and logs the odd descriptor.
            EXPECT_EQ(usb_set_configuration(f.udev, 0), 0);
            EXPECT_NE(test_log::plain().find("config 0 descriptor??\n"), std::string::npos);
            ASSERT_NE(f.udev->active_config, nullptr);
            EXPECT_EQ(f.udev->state, USB_STATE_CONFIGURED);
            usb_interface *iface = f.udev->active_config->interface[0];
            EXPECT_EQ(iface->cur_altsetting->desc.bAlternateSetting, 1) << "the first listed setting";
            EXPECT_EQ(f.udev->ep_in[1], &iface->cur_altsetting->endpoint[0]);
            // With a real configuration 0 in the way, only -1 can express "no configuration"; it
            // also has to clear the endpoint table, which is checked below.
            EXPECT_EQ(usb_set_configuration(f.udev, -1), 0);
            EXPECT_EQ(f.udev->active_config, nullptr);
            EXPECT_EQ(f.udev->state, USB_STATE_ADDRESS);
            EXPECT_EQ(f.udev->ep_in[1], nullptr);
            usb_unlock_device(f.udev);
        }
        {
            // Without authorisation the device stays unconfigured.
            fixture_dev f(c, {config(1, intf(0, 0, 0))});
            ASSERT_EQ(usb_get_configuration(f.udev), 0);
            f.udev->authorized = 0;
            usb_lock_device(f.udev);
            // The call succeeds but is turned into an unconfigure: one SET_CONFIGURATION goes out
            // and its wValue is 0, not the requested 1.
            EXPECT_EQ(usb_set_configuration(f.udev, 1), 0);
            EXPECT_EQ(f.udev->active_config, nullptr);
            EXPECT_EQ(f.requests(USB_REQ_SET_CONFIGURATION), 1);
            EXPECT_EQ(le16_to_cpu(c.hc.hook_requests.back().wValue), 0);
            usb_unlock_device(f.udev);
        }
        {
            // A stalled SET_INTERFACE on a single-setting interface is a manual switch.
            fixture_dev f(c, {config(1, cat({intf(0, 0, 2), ep(0x81, 2, 512, 0), ep(0x02, 2, 512, 0)}))});
            ASSERT_EQ(usb_get_configuration(f.udev), 0);
            usb_lock_device(f.udev);
            ASSERT_EQ(usb_set_configuration(f.udev, 1), 0);
            // The model now answers SET_INTERFACE with a stall. A device with one setting may do
            // that, so the core falls back to clearing the halt of each endpoint itself.
            f.set_interface_result = -EPIPE;
            c.hc.hook_requests.clear();
            EXPECT_EQ(usb_set_interface(f.udev, 0, 0), 0);
            // For CLEAR_FEATURE on an endpoint, wIndex carries the endpoint address, so this
            // collects the endpoints in the order in which they were reset.
            std::vector<unsigned> halts;
            for (auto &r : c.hc.hook_requests)
                if (r.bRequest == USB_REQ_CLEAR_FEATURE)
                    halts.push_back(le16_to_cpu(r.wIndex));
            EXPECT_EQ(halts, (std::vector<unsigned>{0x81, 0x02}));
            // Any other error is returned.
            f.set_interface_result = -EPROTO;
            EXPECT_EQ(usb_set_interface(f.udev, 0, 0), -EPROTO);
            // The quirk never sends the request.
            f.udev->quirks = USB_QUIRK_NO_SET_INTF;
            c.hc.hook_requests.clear();
            EXPECT_EQ(usb_set_interface(f.udev, 0, 0), 0);
            EXPECT_EQ(f.requests(USB_REQ_SET_INTERFACE), 0);
            // Even without SET_INTERFACE the two endpoints still need their halts cleared, one
            // request for 0x81 and one for 0x02.
            EXPECT_EQ(f.requests(USB_REQ_CLEAR_FEATURE), 2);
            EXPECT_EQ(usb_set_configuration(f.udev, -1), 0);
            usb_unlock_device(f.udev);
        }
        {
            // Two deferred requests, then a direct change: both die.
            fixture_dev f(c, {config(1, intf(0, 0, 0)), config(2, intf(0, 0, 0))});
            ASSERT_EQ(usb_get_configuration(f.udev), 0);
            // Taken before any request is queued, as the base for the reference check at the end
            // of the block.
            int refs = int(refcount_read(&f.udev->dev.kobj.refcount));
            usb_lock_device(f.udev);
            // Each deferred request holds a reference on the device until its work item has run,
            // even when the request has been cancelled by then.
            EXPECT_EQ(usb_driver_set_configuration(f.udev, 2), 0);
            EXPECT_EQ(usb_driver_set_configuration(f.udev, 2), 0);
            c.hc.hook_requests.clear();
            EXPECT_EQ(usb_set_configuration(f.udev, 1), 0);
            usb_unlock_device(f.udev);
            // The device lock is released before the flush, so that work items which take it can
            // run to their end.
            flush_workqueue(system_wq);
            // One request, not three: the count covers the direct change to 1, and the two
            // cancelled items sent nothing.
            EXPECT_EQ(f.requests(USB_REQ_SET_CONFIGURATION), 1);
            EXPECT_EQ(f.udev->active_config->desc.bConfigurationValue, 1);
            // Only the one interface holds the device now; the requests' references went.
            EXPECT_EQ(int(refcount_read(&f.udev->dev.kobj.refcount)), refs + 1);
            // A live request is carried out.
            EXPECT_EQ(usb_driver_set_configuration(f.udev, 2), 0);
            flush_workqueue(system_wq);
            EXPECT_EQ(f.udev->active_config->desc.bConfigurationValue, 2);
            usb_lock_device(f.udev);
            EXPECT_EQ(usb_set_configuration(f.udev, -1), 0);
            usb_unlock_device(f.udev);
        }
    });
}

// Sets the parameter, reads the text back and checks which quirks fresh devices get; then it
// checks what the endpoint and interface quirks do to a parsed configuration.
TEST(UsbQuirks, ParameterAndTables)
{
    run([] {
        ASSERT_NE(quirks_param(), nullptr);
        EXPECT_EQ(quirks_param()->mode, 0644);
        controller c;
        struct quirk_case {
            const char *text;
            int result;
            std::vector<std::tuple<u16, u16, u32>> devices; // vendor, product, quirks
        };
        // The letters are toggled against the built-in table, not added to it. Device 0781:5583
        // has USB_QUIRK_NO_LPM built in, so "k" switches it off and an empty flag list leaves it
        // on, while 1234:5678 has nothing built in and "k" switches it on. The unknown letter "z"
        // is skipped. The 17 letters a to q give 17 bits: 0x5ffff is bits 0 to 16 and 18, which
        // makes 18, less the endpoint-ignore bit.
        const std::vector<quirk_case> cases = {
            {"0781:5583:k,046d:082d:g", 0, {{0x0781, 0x5583, 0}, {0x046d, 0x082d, 0}, {0x1234, 0x5678, 0}}},
            {"0781:5583:", 0, {{0x0781, 0x5583, USB_QUIRK_NO_LPM}}},
            {"1234:5678:zk", 0, {{0x1234, 0x5678, USB_QUIRK_NO_LPM}}},
            {"1234:5678:abcdefghijklmnopq", 0, {{0x1234, 0x5678, 0x5ffff & ~USB_QUIRK_ENDPOINT_IGNORE}}},
            {"1234:5678:a,abcd:ef01:b", 0, {{0x1234, 0x5678, 1}, {0xabcd, 0xef01, 2}}},
            // A broken entry ends the list; what came before stays.
            {"1234:5678:a,12345678:n,abcd:ef01:b", 0, {{0x1234, 0x5678, 1}, {0xabcd, 0xef01, 0}}},
            {"12g4:5678:a", 0, {{0x1234, 0x5678, 0}}},
            {"", 0, {{0x0781, 0x5583, USB_QUIRK_NO_LPM}, {0x1234, 0x5678, 0}}},
        };
        for (const auto &tc : cases) {
            SCOPED_TRACE(tc.text);
            EXPECT_EQ(set_quirks(tc.text), tc.result);
            // The text is kept as written, even where a broken entry ended the parsing, and is
            // returned with a newline.
            EXPECT_EQ(get_quirks(), std::string(tc.text) + "\n");
            for (auto [vid, pid, want] : tc.devices) {
                // A new device for each check, because usb_detect_quirks() would otherwise work on
                // a record that already carries quirks.
                usb_device *udev = usb_alloc_dev(c.root(), &c.hcd->self, 2);
                udev->descriptor.idVendor = cpu_to_le16(vid);
                udev->descriptor.idProduct = cpu_to_le16(pid);
                usb_detect_quirks(udev);
                EXPECT_EQ(udev->quirks, want) << std::hex << vid << ":" << pid;
                // A device that must not be reset cannot be kept across a power loss, so
                // persistence stays off exactly for those with USB_QUIRK_RESET.
                EXPECT_EQ(udev->persist_enabled, !(want & USB_QUIRK_RESET));
                drop(udev);
            }
        }
        // 128 characters do not fit: the text and the list stay as they were.
        EXPECT_EQ(set_quirks("1234:5678:k"), 0);
        std::string too_long(128, 'a');
        EXPECT_EQ(set_quirks(too_long.c_str()), -ENOSPC);
        EXPECT_EQ(get_quirks(), "1234:5678:k\n");
        // Empties the dynamic list, so that the checks below see the built-in tables alone.
        EXPECT_EQ(set_quirks(""), 0);

        // Bit 15 of 06f8:b000 drops endpoints 0x01 and 0x81 of interface 5 only.
        fixture_dev f(c,
                      {config(1,
                              cat({intf(4, 0, 1), ep(0x03, 2, 512, 0), intf(5, 0, 3), ep(0x01, 2, 512, 0),
                                   ep(0x81, 2, 512, 0), ep(0x02, 2, 512, 0)}),
                              2)},
                      0x06f8, 0xb000);
        // The quirks are looked up before the configuration is read, since the descriptor parser
        // consults them while it collects endpoints.
        usb_detect_quirks(f.udev);
        EXPECT_EQ(f.udev->quirks, USB_QUIRK_ENDPOINT_IGNORE);
        test_log::clear();
        ASSERT_EQ(usb_get_configuration(f.udev), 0);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("config 1 interface 5 altsetting 0 has an ignored endpoint with address 0x1, skipping\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("config 1 interface 5 altsetting 0 has an ignored endpoint with address 0x81, skipping\n"),
                  std::string::npos);
        // The cache follows the order of the descriptors: index 0 is interface 4 and index 1 is
        // interface 5.
        usb_host_interface *alt5 = &f.udev->config[0].intf_cache[1]->altsetting[0];
        // Three endpoints were declared and two dropped, so the count must be lowered to 1 and the
        // survivor 0x02 moved to index 0.
        ASSERT_EQ(alt5->desc.bNumEndpoints, 1);
        EXPECT_EQ(alt5->endpoint[0].desc.bEndpointAddress, 0x02);
        EXPECT_EQ(f.udev->config[0].intf_cache[0]->altsetting[0].desc.bNumEndpoints, 1);

        // The interface list: vendor 046d with a video-control interface.
        fixture_dev g(c, {config(1, intf(0, 0, 0, 14, 1, 0))}, 0x046d, 0x1111);
        // The order is the reverse of the previous fixture: interface quirks are matched against
        // parsed interfaces, so the configuration must be read first.
        ASSERT_EQ(usb_get_configuration(g.udev), 0);
        usb_detect_quirks(g.udev);
        // The device table has no entry for this product; the quirk found below can therefore come
        // only from the interface list.
        EXPECT_EQ(g.udev->quirks, 0u);
        usb_detect_interface_quirks(g.udev);
        EXPECT_EQ(g.udev->quirks, USB_QUIRK_RESET_RESUME);
    });
}
