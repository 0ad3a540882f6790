// Configuration descriptors parsed from byte fixtures written from the USB 2.0 layouts (a device
// of the test's own answers them) and from wiisim's disk and keyboard models, with the repairs
// and their notices; the BOS.
#include "tests/usb/usb_env.h"

#include <map>

using namespace usb_test;

namespace {

// The body is whatever interface, endpoint or stray bytes a case joins with cat(). Passing total
// puts that value in wTotalLength whatever the body's size, which is how the first case below
// declares 0.
bytes config(u8 value, u8 nintf, const bytes &body, int total = -1) { return config_desc(value, nintf, body, total); }

// One row of the repair table. The configs become a fresh device's answers, and an empty entry
// makes the device stall that index, as the "stall of configuration 1 of 2" row does.
struct parse_case {
    const char *name;
    usb_device_speed speed;
    std::vector<bytes> configs;
    int result;
    // Each string must end a log line. Their order is not checked, and further notices in the log
    // do not fail the row.
    std::vector<std::string> notices;
    // Runs after the parse even when result is an error, so it may only touch records that survive
    // that failure. It may be null.
    std::function<void(fixture_dev &)> check;
};

} // namespace

// Each row feeds one kind of damage to usb_get_configuration() and checks three things: the return
// value, the notices, and the records left behind. Most repairs return 0, because the parser goes
// on with what is usable.
TEST(UsbConfig, RepairsOfBrokenDescriptors)
{
    // 33 interfaces, 129 settings of one interface, 31 endpoints of one setting.
    bytes many_intfs, many_alts, many_eps;
    // Numbers 0 to 32 make 33 different interfaces, one above the limit of 32, so the count is
    // what gets repaired and not a duplicate.
    for (int i = 0; i < 33; i++)
        many_intfs = cat({many_intfs, intf(u8(i), 0, 0)});
    // Settings 0 to 128 of interface 0, one above the limit of 128 and all with different numbers.
    for (int a = 0; a < 129; a++)
        many_alts = cat({many_alts, intf(0, u8(a), 0)});
    // The third argument is the endpoint count the interface claims. It has to agree with the 31
    // endpoint descriptors appended below.
    many_eps = intf(0, 0, 31);
    // Setting 0x80 makes the IN twin of each OUT address: 0x01 and 0x81 up to 0x0f and 0x8f, 30 in
    // all.
    for (int e = 1; e <= 15; e++)
        many_eps = cat({many_eps, ep(u8(e), 2, 512, 0), ep(u8(0x80 | e), 2, 512, 0)});
    // Those 30 use up every address with a nonzero endpoint number, so the 31st has to repeat one.
    many_eps = cat({many_eps, ep(0x01, 2, 512, 0)});
    bytes short_header = config(1, 1, intf(0, 0, 0));
    // Byte 0 is bLength. The configuration header still has its 9 bytes but now claims 5, which is
    // refused with -EINVAL and not repaired.
    short_header[0] = 5;

    const std::vector<parse_case> cases = {
        {"wTotalLength 0 is read as 9 bytes", USB_SPEED_HIGH, {config(1, 0, {}, 0)}, 0,
         {"config 1 has no interfaces?"},
         [](fixture_dev &f) {
             // The header alone takes 9 bytes, so a declared total of 0 is raised to 9 in the
             // parsed record, which keeps the field little-endian.
             EXPECT_EQ(f.udev->config[0].desc.bNumInterfaces, 0);
             EXPECT_EQ(le16_to_cpu(f.udev->config[0].desc.wTotalLength), 9);
         }},
        {"a duplicate interface is skipped", USB_SPEED_HIGH, {config(1, 1, cat({intf(0, 0, 0), intf(0, 0, 0)}))}, 0,
         {"Duplicate descriptor for config 1 interface 0 altsetting 0, skipping"},
         [](fixture_dev &f) { EXPECT_EQ(f.cache(0, 0)->num_altsetting, 1u); }},
        {"low-speed bulk becomes interrupt", USB_SPEED_LOW, {config(1, 1, cat({intf(0, 0, 1), ep(0x81, 2, 64, 0)}))},
         0, {"config 1 interface 0 altsetting 0 endpoint 0x81 is Bulk; changing to Interrupt"},
         [](fixture_dev &f) {
             // Low speed has no bulk transfers. Besides the type, the interval goes from 0 to 1
             // and the packet size from 64 to 8, the low-speed maximum.
             usb_endpoint_descriptor *d = &f.alt(0, 0, 0)->endpoint[0].desc;
             EXPECT_TRUE(usb_endpoint_xfer_int(d));
             EXPECT_EQ(d->bInterval, 1);
             EXPECT_EQ(usb_endpoint_maxp(d), 8);
         }},
        {"high-speed interrupt intervals", USB_SPEED_HIGH,
         {config(1, 1, cat({intf(0, 0, 2), ep(0x81, 3, 8, 0), ep(0x82, 3, 8, 32)}))}, 0,
         {"config 1 interface 0 altsetting 0 endpoint 0x81 has an invalid bInterval 0, changing to 7",
          "config 1 interface 0 altsetting 0 endpoint 0x82 has an invalid bInterval 32, changing to 9"},
         [](fixture_dev &f) {
             // High-speed interrupt intervals are exponents from 1 to 16, counting 2^(n-1)
             // microframes of 125 us. So 7 polls every 64 microframes, or 8 ms, and 9 every 256,
             // or 32 ms.
             EXPECT_EQ(f.alt(0, 0, 0)->endpoint[0].desc.bInterval, 7);
             EXPECT_EQ(f.alt(0, 0, 0)->endpoint[1].desc.bInterval, 9);
         }},
        {"address 0x75 becomes 0x05, then a duplicate", USB_SPEED_HIGH,
         {config(1, 1, cat({intf(0, 0, 2), ep(0x05, 2, 512, 0), ep(0x75, 2, 512, 0)}))}, 0,
         {"config 1 interface 0 altsetting 0 has an endpoint descriptor with address 0x75, changing to 0x5",
          "config 1 interface 0 altsetting 0 has a duplicate endpoint with address 0x5, skipping"},
         [](fixture_dev &f) { EXPECT_EQ(f.alt(0, 0, 0)->desc.bNumEndpoints, 1); }},
        {"a stall of configuration 1 of 2", USB_SPEED_HIGH, {config(1, 1, intf(0, 0, 0)), {}}, -EPIPE,
         {"unable to read config index 1 descriptor/start: -32", "chopping to 1 config(s)"},
         [](fixture_dev &f) {
             // The call returns -EPIPE, yet configuration 0, read before the stall, stays parsed
             // and the count drops from 2 to 1 to match it.
             EXPECT_EQ(f.udev->descriptor.bNumConfigurations, 1);
             EXPECT_EQ(f.udev->config[0].desc.bNumInterfaces, 1);
         }},
        {"a descriptor of length 0", USB_SPEED_HIGH, {config(1, 1, cat({intf(0, 0, 0), bytes{0, 0x24, 1, 2}}))}, 0,
         {"config 1 has an invalid descriptor of length 0, skipping remainder of the config"},
         [](fixture_dev &f) { EXPECT_EQ(le16_to_cpu(f.udev->config[0].desc.wTotalLength), 18); }},
        {"a descriptor past the buffer", USB_SPEED_HIGH, {config(1, 1, cat({intf(0, 0, 0), bytes{200, 0x24, 1}}))},
         0, {"config 1 has an invalid descriptor of length 200, skipping remainder of the config"},
         [](fixture_dev &f) { EXPECT_EQ(f.cache(0, 0)->num_altsetting, 1u); }},
        {"one excess byte", USB_SPEED_HIGH, {config(1, 1, cat({intf(0, 0, 0), bytes{7}}))}, 0,
         {"config 1 descriptor has 1 excess byte, ignoring"}, nullptr},
        {"an interface number above bNumInterfaces", USB_SPEED_HIGH, {config(1, 1, intf(3, 0, 0))}, 0,
         {"config 1 has an invalid interface number: 3 but max is 0", "config 1 has no interface number 0"},
         [](fixture_dev &f) { EXPECT_EQ(f.alt(0, 0, 0)->desc.bInterfaceNumber, 3); }},
        {"33 interfaces", USB_SPEED_HIGH, {config(1, 33, many_intfs)}, 0,
         {"config 1 has too many interfaces: 33, using maximum allowed: 32"},
         [](fixture_dev &f) { EXPECT_EQ(f.udev->config[0].desc.bNumInterfaces, 32); }},
        {"129 settings", USB_SPEED_HIGH, {config(1, 1, many_alts)}, 0,
         {"too many alternate settings for config 1 interface 0: 129, using maximum allowed: 128"},
         [](fixture_dev &f) { EXPECT_EQ(f.cache(0, 0)->num_altsetting, 128u); }},
        {"31 endpoints", USB_SPEED_HIGH, {config(1, 1, many_eps)}, 0,
         {"too many endpoints for config 1 interface 0 altsetting 0: 31, using maximum allowed: 30"},
         [](fixture_dev &f) { EXPECT_EQ(f.alt(0, 0, 0)->desc.bNumEndpoints, 30); }},
        {"endpoint zero", USB_SPEED_HIGH, {config(1, 1, cat({intf(0, 0, 1), ep(0x80, 2, 512, 0)}))}, 0,
         {"config 1 interface 0 altsetting 0 has an invalid descriptor for endpoint zero, skipping"},
         [](fixture_dev &f) { EXPECT_EQ(f.alt(0, 0, 0)->desc.bNumEndpoints, 0); }},
        {"a configuration header of 5 bytes", USB_SPEED_HIGH, {short_header}, -EINVAL,
         {"invalid descriptor for config index 0: type = 0x2, length = 5"},
         [](fixture_dev &f) { EXPECT_EQ(f.udev->descriptor.bNumConfigurations, 1); }},
        {"a missing setting number", USB_SPEED_HIGH, {config(1, 1, cat({intf(0, 0, 0), intf(0, 2, 0)}))}, 0,
         {"config 1 interface 0 has no altsetting 1"}, nullptr},
    };
    run([&] {
        controller c;
        for (const auto &tc : cases) {
            SCOPED_TRACE(tc.name);
            // A new device for each row, since the parser rewrites bNumConfigurations and fills
            // the configuration records.
            fixture_dev f(c, tc.configs);
            // Has to be set before the parse: the bulk-to-interrupt change and the interval limits
            // depend on it.
            f.udev->speed = tc.speed;
            // Clearing here keeps an earlier row's notices from satisfying this one.
            test_log::clear();
            EXPECT_EQ(usb_get_configuration(f.udev), tc.result);
            std::string log = test_log::plain();
            // The added newline pins the end of the notice, so "changing to 7" cannot match a line
            // that goes on to say 70.
            for (const auto &n : tc.notices)
                EXPECT_NE(log.find(n + "\n"), std::string::npos) << n << "\n" << log;
            if (tc.check)
                tc.check(f);
        }
    });
}

TEST(UsbConfig, NoConfigurations)
{
    run([] {
        controller c;
        fixture_dev f(c, {});
        test_log::clear();
        EXPECT_EQ(usb_get_configuration(f.udev), -EINVAL);
        EXPECT_NE(test_log::plain().find("no configurations\n"), std::string::npos);
        // The device is made with no configurations and given one afterwards, so its descriptor
        // still claims zero while a read of index 0 succeeds. The quirk then forces the count to
        // 1.
        fixture_dev g(c, {});
        g.configs = {config(1, 1, intf(0, 0, 0))};
        g.udev->quirks = USB_QUIRK_FORCE_ONE_CONFIG;
        EXPECT_EQ(usb_get_configuration(g.udev), 0);
        EXPECT_EQ(g.udev->descriptor.bNumConfigurations, 1);
        EXPECT_NE(test_log::plain().find("Device claims zero configurations, forcing to 1\n"), std::string::npos);
    });
}

// The disk and the keyboard: their descriptors give the records of the models' table.
TEST(UsbConfig, DiskAndKeyboardModels)
{
    // The expected class triple and endpoints for one model at one speed. Endpoints are compared
    // by position, so eps must follow descriptor order.
    struct model_case {
        const char *name;
        bool keyboard;
        usb_device_speed speed;
        u8 cls, sub, proto;
        std::vector<std::tuple<u8, u8, int, u8>> eps; // address, type, max packet, interval
    };
    const std::vector<model_case> cases = {
        {"disk, high speed", false, USB_SPEED_HIGH, 8, 6, 0x50,
         {{0x81, USB_ENDPOINT_XFER_BULK, 512, 0}, {0x02, USB_ENDPOINT_XFER_BULK, 512, 0}}},
        {"disk, full speed", false, USB_SPEED_FULL, 8, 6, 0x50,
         {{0x81, USB_ENDPOINT_XFER_BULK, 64, 0}, {0x02, USB_ENDPOINT_XFER_BULK, 64, 0}}},
        {"keyboard, full speed", true, USB_SPEED_FULL, 3, 1, 1, {{0x81, USB_ENDPOINT_XFER_INT, 8, 10}}},
        {"keyboard, high speed", true, USB_SPEED_HIGH, 3, 1, 1, {{0x81, USB_ENDPOINT_XFER_INT, 8, 7}}},
    };
    run([&] {
        for (const auto &tc : cases) {
            SCOPED_TRACE(tc.name);
            controller c;
            // Any speed other than high is plugged as full, so a row for another speed needs this
            // mapping extended.
            sim::usb_speed sp = tc.speed == USB_SPEED_HIGH ? sim::usb_speed::high : sim::usb_speed::full;
            if (tc.keyboard)
                c.hc.ports[1].dev = std::make_unique<sim::usb_hid>(sim::usb_hid::type::keyboard, sp, c.clock, 1000000);
            else
                c.plug_storage(1, sp);
            usb_device *udev = c.enumerate(1, 5, tc.speed);
            ASSERT_NE(udev, nullptr);
            // Drops what enumeration logged, so the search below sees only the parse.
            test_log::clear();
            EXPECT_EQ(usb_get_configuration(udev), 0);
            // The repair notices name the configuration by its value, which is 1 for both models,
            // so finding no "config 1" means no such repair was made.
            EXPECT_EQ(test_log::plain().find("config 1"), std::string::npos) << "no repair: " << test_log::plain();
            ASSERT_EQ(udev->descriptor.bNumConfigurations, 1);
            usb_host_config *cf = &udev->config[0];
            EXPECT_EQ(cf->desc.bConfigurationValue, 1);
            ASSERT_EQ(cf->desc.bNumInterfaces, 1);
            ASSERT_EQ(cf->intf_cache[0]->num_altsetting, 1u);
            usb_host_interface *alt = &cf->intf_cache[0]->altsetting[0];
            EXPECT_EQ(alt->desc.bInterfaceClass, tc.cls);
            EXPECT_EQ(alt->desc.bInterfaceSubClass, tc.sub);
            EXPECT_EQ(alt->desc.bInterfaceProtocol, tc.proto);
            // Fatal on a mismatch, because the loop below indexes the parsed endpoints by the
            // table's size.
            ASSERT_EQ(alt->desc.bNumEndpoints, tc.eps.size());
            for (size_t i = 0; i < tc.eps.size(); i++) {
                auto [addr, type, maxp, interval] = tc.eps[i];
                EXPECT_EQ(alt->endpoint[i].desc.bEndpointAddress, addr);
                EXPECT_EQ(usb_endpoint_type(&alt->endpoint[i].desc), type);
                EXPECT_EQ(usb_endpoint_maxp(&alt->endpoint[i].desc), maxp);
                // The interval matters here only for interrupt endpoints; the 0 in the bulk rows
                // is not compared.
                if (type == USB_ENDPOINT_XFER_INT)
                    EXPECT_EQ(alt->endpoint[i].desc.bInterval, interval);
            }
            // bMaxPower counts in units of 2 mA, so 50 stands for 100 mA.
            if (tc.keyboard)
                EXPECT_EQ(cf->desc.bMaxPower, 50) << "100 mA";
            drop(udev);
        }
    });
}

TEST(UsbConfig, BinaryObjectStore)
{
    // The lengths add up to the declared total: 5 + 7 + 3 + 10 = 25. The count of 3 includes the
    // middle entry, which the parser has to step over.
    const bytes good = {5,    USB_DT_BOS, 25, 0, 3, // header: 25 bytes, 3 capabilities
                        7,    0x10,       2,  2, 0, 0, 0, // USB 2.0 extension
                        3,    0x24,       0x55,           // not a capability descriptor
                        10,   0x10,       3,  0, 0x0e, 0, 1, 10, 0xff, 0x07}; // SuperSpeed
    // A null notice means the log is not examined. On a nonzero result the device must be left
    // with no store.
    struct bos_case {
        const char *name;
        bytes reply;
        u32 quirks;
        int result;
        const char *notice;
    };
    const std::vector<bos_case> cases = {
        {"three capabilities", good, 0, 0, "descriptor type invalid, skip"},
        {"a header of 4 bytes", {4, USB_DT_BOS, 5, 0, 0}, 0, -ENOMSG,
         "unable to get BOS descriptor or descriptor too short"},
        {"a total shorter than the header", {5, USB_DT_BOS, 3, 0, 0}, 0, -EINVAL, nullptr},
        {"fewer bytes than the total", {5, USB_DT_BOS, 40, 0, 1, 7, 0x10, 2, 0, 0, 0, 0}, 0, -ENOMSG,
         "unable to get BOS descriptor set"},
        {"the no-BOS quirk", good, USB_QUIRK_NO_BOS, -ENOMSG, nullptr},
    };
    run([&] {
        controller c;
        for (const auto &tc : cases) {
            SCOPED_TRACE(tc.name);
            fixture_dev f(c, {});
            f.udev->quirks = tc.quirks;
            bytes reply = tc.reply;
            // Captures the reply by value, because the hook stays installed in the shared
            // controller after this iteration's locals are gone, until the next row replaces it.
            c.hc.control_hook = [reply](const usb_ctrlrequest &r, u8 *data, u32 len) -> int {
                // The high byte of wValue carries the descriptor type. Anything but a BOS read is
                // answered as a stall.
                if (r.bRequest != USB_REQ_GET_DESCRIPTOR || (le16_to_cpu(r.wValue) >> 8) != USB_DT_BOS)
                    return -EPIPE;
                // Answers like a real device, with no more than was asked for and no more than it
                // has. A 40-byte request in the "fewer bytes than the total" row gets 12, and that
                // short count is what makes it fail.
                u32 n = std::min<u32>(u32(reply.size()), len);
                ::memcpy(data, reply.data(), n);
                return int(n);
            };
            test_log::clear();
            EXPECT_EQ(usb_get_bos_descriptor(f.udev), tc.result);
            if (tc.notice)
                EXPECT_NE(test_log::plain().find(std::string(tc.notice) + "\n"), std::string::npos) << test_log::plain();
            if (tc.result == 0) {
                ASSERT_NE(f.udev->bos, nullptr);
                EXPECT_EQ(f.udev->bos->ext_cap, reinterpret_cast<u8 *>(f.udev->bos->desc) + 5);
                // The SuperSpeed capability starts at 5 + 7 + 3 = 15, so this holds only if the
                // skipped entry was passed by its own length of 3.
                EXPECT_EQ(f.udev->bos->ss_cap, reinterpret_cast<u8 *>(f.udev->bos->desc) + 15);
                // Skipping an entry does not lower the stored count.
                EXPECT_EQ(f.udev->bos->desc->bNumDeviceCaps, 3);
                EXPECT_EQ(le16_to_cpu(f.udev->bos->desc->wTotalLength), 25);
                usb_release_bos_descriptor(f.udev);
            }
            // Checked for every row: a failed read leaves no store behind, and releasing a good
            // one clears the pointer.
            EXPECT_EQ(f.udev->bos, nullptr);
        }
    });
}
