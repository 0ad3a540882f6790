// The device-specific HID drivers on the booted kernel: each driver's report descriptor fix-up
// as bytes before and after (descriptors one byte short of what a fix-up looks for are left
// alone, read under the sanitizers with nothing past their end), the chicony driver's
// wireless-radio hook, and the microsoft ergonomic keyboard's vendor keys on the real HID core
// and input core.
#include "tests/input/hid_env.h"

#include <vorel/device.h>

using namespace hid_test;
using input_test::batch;
using input_test::flat;
using input_test::rec_handler;

namespace {

// The input event types as plain numbers, so an expected batch reads as {type, code, value}: {KEY,
// 247, 1} is a press and {SYN, 0, 0} closes the packet.
constexpr unsigned SYN = 0, KEY = 1;

// hid_up has to lead the list because it brings up the bus that the drivers after it register on.
// The tree handed out by run_chardev is dropped, as these tests open no device node.
void run_drivers(const std::function<void()> &body)
{
    input_test::run_chardev({hid_up, hid_generic_init, hid_a4tech_init, hid_belkin_init, hid_cherry_init,
                             hid_chicony_init, hid_cypress_init, hid_ezkey_init, hid_itetech_init,
                             hid_kensington_init, hid_microsoft_init, hid_monterey_init, hid_redragon_init},
                            [&](files_test::tree &) { body(); });
}

// A missing driver is recorded as a failure here and returned as null, so a caller still has to
// assert on the result before it uses a hook.
hid_driver *driver_named(const char *name)
{
    device_driver *drv = driver_find(name, &hid_bus_type);
    EXPECT_NE(drv, nullptr) << name;
    return drv ? to_hid_driver(drv) : nullptr;
}

// Builds a descriptor of zeros with single bytes set by position: with(18, {{11, 0x3c}, {12,
// 0x02}}) is 18 bytes with 0x3c at 11 and 0x02 at 12. Positions are not checked, so each must be
// below size; if one is repeated, the last pair wins.
std::vector<u8> with(size_t size, std::initializer_list<std::pair<size_t, u8>> bytes)
{
    std::vector<u8> v(size, 0x00);
    for (auto &b : bytes)
        v[b.first] = b.second;
    return v;
}

// A device with this descriptor added to the bus with the given identity.
hid_device *added(const std::vector<u8> &rdesc, const char *name, u32 vendor, u32 product)
{
    // The reset also wipes the counters and recorded requests, so the previous device has to be
    // destroyed before another is added. The descriptor must be in place before hid_add_device,
    // because tp_parse reads it from tp.
    tp = transport{};
    tp.rdesc = rdesc;
    hid_device *hid = hid_allocate_device();
    hid->ll_driver = &tp_driver;
    hid->bus = BUS_USB;
    hid->vendor = vendor;
    hid->product = product;
    strscpy(hid->name, name, sizeof(hid->name));
    // EXPECT rather than ASSERT, whose bare return does not compile in a function with a result.
    // The caller gets the device either way and ends it with hid_destroy_device.
    EXPECT_EQ(hid_add_device(hid), 0);
    return hid;
}

} // namespace

TEST(HidDrivers, ReportFixupsBeforeAndAfter)
{
    run_drivers([] {
        // This word and the record below live outside the loop because drvdata holds their
        // addresses while a fix-up runs.
        unsigned long cypress_word = 0;
        struct {
            unsigned long quirks;
            unsigned long rest[32];
        } ms_record = {};
        struct fixup_case {
            const char *name;
            const char *driver;
            unsigned long quirks; // the driver's word for the case, where it keeps one
            // Both have the same length in each case; a fix-up here rewrites bytes in place. For
            // cherry, positions 11 and 12 go from 0x023c to 0x03ff, little-endian. For cypress the
            // swap needs its pattern to start below length - 4: in 10 bytes it starts at 2, below
            // 6, and is swapped; in 5 bytes it starts at 1, which is not below 1, and stays.
            std::vector<u8> before, after;
            const char *message; // logged when something was fixed
        } cases[] = {
            {"cherry: 18 bytes", "cherry", 0, with(18, {{11, 0x3c}, {12, 0x02}}),
             with(18, {{11, 0xff}, {12, 0x03}, {16, 0xff}, {17, 0x03}}), "fixing up Cherry Cymotion report descriptor"},
            {"cherry: 17 bytes unchanged", "cherry", 0, with(17, {{11, 0x3c}, {12, 0x02}}),
             with(17, {{11, 0x3c}, {12, 0x02}}), nullptr},
            {"cypress: swapped minimum and maximum", "cypress", 0x01,
             {0x05, 0x09, 0x29, 0x10, 0x19, 0x01, 0x95, 0x10, 0x81, 0x02},
             {0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x95, 0x10, 0x81, 0x02}, nullptr},
            {"cypress: 4 bytes scanned nowhere", "cypress", 0x01, {0x29, 0x10, 0x19, 0x01}, {0x29, 0x10, 0x19, 0x01},
             nullptr},
            {"cypress: positions from length - 4 on are not scanned", "cypress", 0x01, {0x00, 0x29, 0x10, 0x19, 0x01},
             {0x00, 0x29, 0x10, 0x19, 0x01}, nullptr},
            {"cypress: varmilo logical minimum", "cypress", 0x08,
             with(25, {{0, 0x05}, {1, 0x0c}, {2, 0x09}, {3, 0x01}, {6, 0x19}, {7, 0x00}, {11, 0x16}, {12, 0x3c},
                       {13, 0x02}}),
             with(25, {{0, 0x05}, {1, 0x0c}, {2, 0x09}, {3, 0x01}, {6, 0x19}, {7, 0x00}, {11, 0x16}}),
             "fixing up varmilo VA104M consumer control report descriptor"},
            {"cypress: varmilo pattern in 24 bytes unchanged", "cypress", 0x08,
             with(24, {{0, 0x05}, {1, 0x0c}, {2, 0x09}, {3, 0x01}, {11, 0x16}, {12, 0x3c}, {13, 0x02}}),
             with(24, {{0, 0x05}, {1, 0x0c}, {2, 0x09}, {3, 0x01}, {11, 0x16}, {12, 0x3c}, {13, 0x02}}), nullptr},
            {"itetech: Sw5-012", "itetech", 1, with(188, {{162, 0x81}, {163, 0x02}}),
             with(188, {{162, 0x81}, {163, 0x04}}), "Fixing up Acer Sw5-012 ITE keyboard report descriptor"},
            {"itetech: S1002", "itetech", 1, with(188, {{185, 0x81}, {186, 0x02}}),
             with(188, {{185, 0x81}, {186, 0x04}}), "Fixing up Acer S1002/S1003 ITE keyboard report descriptor"},
            {"itetech: SW3-016", "itetech", 1, with(210, {{184, 0x81}, {185, 0x02}}),
             with(210, {{184, 0x81}, {185, 0x04}}),
             "Fixing up Acer Aspire Switch 10E (SW3-016) ITE keyboard report descriptor"},
            {"itetech: 187 bytes unchanged", "itetech", 1, with(187, {{162, 0x81}, {163, 0x02}}),
             with(187, {{162, 0x81}, {163, 0x02}}), nullptr},
            {"itetech: without the quirk unchanged", "itetech", 0, with(188, {{162, 0x81}, {163, 0x02}}),
             with(188, {{162, 0x81}, {163, 0x02}}), nullptr},
            {"microsoft: receiver 1028", "microsoft", 0x08, with(571, {{557, 0x19}, {559, 0x29}}),
             with(571, {{557, 0x35}, {559, 0x45}}), "fixing up Microsoft Wireless Receiver Model 1028 report descriptor"},
            {"microsoft: 570 bytes unchanged", "microsoft", 0x08, with(570, {{557, 0x19}, {559, 0x29}}),
             with(570, {{557, 0x19}, {559, 0x29}}), nullptr},
            {"monterey: button page to consumer", "monterey", 0, with(31, {{29, 0x05}, {30, 0x09}}),
             with(31, {{29, 0x05}, {30, 0x0c}}), "fixing up button/consumer in HID report descriptor"},
            {"monterey: 30 bytes unchanged", "monterey", 0, with(30, {{28, 0x05}, {29, 0x09}}),
             with(30, {{28, 0x05}, {29, 0x09}}), nullptr},
            {"redragon: array to variable", "redragon", 0, with(102, {{100, 0x81}, {101, 0x00}}),
             with(102, {{100, 0x81}, {101, 0x02}}), "Fixing Redragon ASURA report descriptor."},
            {"redragon: 101 bytes unchanged", "redragon", 0, with(101, {{100, 0x81}}), with(101, {{100, 0x81}}),
             nullptr},
            // The receiver's fix-up needs its USB interface: off USB the descriptor stays.
            {"chicony: not on USB unchanged", "chicony", 0,
             with(128, {{64, 0xff}, {65, 0x7f}, {69, 0xff}, {70, 0x7f}}),
             with(128, {{64, 0xff}, {65, 0x7f}, {69, 0xff}, {70, 0x7f}}), nullptr},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.name);
            hid_driver *drv = driver_named(c.driver);
            ASSERT_NE(drv, nullptr);
            ASSERT_NE(drv->report_fixup, nullptr);
            // This device is never added to the bus, so nothing parses its descriptor or binds a
            // driver; the hook is called on it by hand.
            hid_device *hid = hid_allocate_device();
            dev_set_name(&hid->dev, "hid-fixup");
            // The bus number alone does not start the chicony fix-up: its case expects the same
            // bytes back although this says USB.
            hid->bus = BUS_USB;
            hid->product = 0x1421;
            cypress_word = c.quirks;
            ms_record.quirks = c.quirks;
            // The word travels in three shapes. Cypress gets the address of a word and microsoft
            // the address of a record that starts with it, while the others get the number itself
            // as the pointer value, so itetech sees 1. Handing cypress the bare number would make
            // it an address to read from.
            if (!::strcmp(c.driver, "cypress"))
                hid_set_drvdata(hid, &cypress_word);
            else if (!::strcmp(c.driver, "microsoft"))
                hid_set_drvdata(hid, &ms_record);
            else
                hid_set_drvdata(hid, reinterpret_cast<void *>(c.quirks));
            // A buffer of exactly the descriptor's size: a read past it is caught.
            u8 *buf = static_cast<u8 *>(kmalloc(c.before.size(), GFP_KERNEL));
            ::memcpy(buf, c.before.data(), c.before.size());
            unsigned size = unsigned(c.before.size());
            test_log::clear();
            // The size is passed by address, so the fix-up could change it; it is asserted before
            // out is read for that many bytes. The result is compared through out because the hook
            // may return another pointer than buf.
            const u8 *out = drv->report_fixup(hid, buf, &size);
            ASSERT_EQ(size, c.after.size());
            EXPECT_EQ(std::vector<u8>(out, out + size), c.after);
            // Without a message, the log must not contain "ixing", which catches both "fixing" and
            // "Fixing".
            if (c.message)
                EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << test_log::plain();
            else
                EXPECT_EQ(test_log::plain().find("ixing"), std::string::npos) << test_log::plain();
            // Freed after the comparison, since out may point into this buffer.
            kfree(buf);
            hid_destroy_device(hid);
        }
    });
}

TEST(HidDrivers, ChiconyRadioKeyAndMicrosoftVendorKeys)
{
    run_drivers([] {
        rec_handler h("hiddrv-rec", "hiddrv");
        // Registered before either device exists, so that each is offered to the recorder as it is
        // added.
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        // The wireless-radio application with its report 0x11 and a second report 0x12.
        const std::vector<u8> radio = {0x05, 0x01, 0x09, 0x0c, 0xa1, 0x01, 0x85, 0x11, 0x09, 0xc6, 0x15, 0x00,
                                       0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x06, 0x75, 0x07, 0x81, 0x03,
                                       0x85, 0x12, 0x09, 0xc6, 0x75, 0x01, 0x81, 0x06, 0x75, 0x07, 0x81, 0x03, 0xc0};
        // The chicony hook is fetched by name and called directly below, so the test does not
        // depend on which driver these ids bind.
        hid_device *hid = added(radio, "hiddrv radio", 0x5749, 0x0020);
        ASSERT_NE(h.first(), nullptr);
        hid_driver *chicony = driver_named("chicony");
        ASSERT_NE(chicony, nullptr);
        hid_report *r11 = hid->report_enum[HID_INPUT_REPORT].report_id_hash[0x11];
        hid_report *r12 = hid->report_enum[HID_INPUT_REPORT].report_id_hash[0x12];
        ASSERT_NE(r11, nullptr);
        ASSERT_NE(r12, nullptr);
        // Byte 0 is the report id and byte 1 the radio bit, left at 0: the press and release come
        // from the report's arrival, not from a set bit.
        u8 data[2] = {0x11, 0x00};
        h.first()->batches.clear();
        EXPECT_EQ(chicony->raw_event(hid, r11, data, 2), 1);
        EXPECT_EQ(flat(h.first()->batches), (batch{{KEY, 247, 1}, {SYN, 0, 0}, {KEY, 247, 0}, {SYN, 0, 0}}));
        h.first()->batches.clear();
        // Report 0x12 carries the same usage 0xc6, so the hook's 0 here shows that the report id
        // decides.
        data[0] = 0x12;
        EXPECT_EQ(chicony->raw_event(hid, r12, data, 2), 0);
        EXPECT_TRUE(h.first()->batches.empty());
        hid_destroy_device(hid);

        // An ergonomic keyboard's key 0xFF00FF05: one key at a time, 3 only releases.
        const std::vector<u8> ergo = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x06, 0x00, 0xff, 0x0a, 0x05, 0xff,
                                      0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0};
        // These ids have to select the microsoft driver, as the reports below go through the core
        // to whichever driver is bound. In the descriptor, page 0xff00 and usage 0xff05 combine to
        // 0xff00ff05.
        hid = added(ergo, "hiddrv ergonomic", 0x045e, 0x00db);
        ASSERT_NE(hid->driver, nullptr);
        EXPECT_STREQ(hid->driver->name, "microsoft");
        auto *handle = h.handles.back();
        // The steps depend on their order, because a release names the key pressed before it: 3
        // releases 184 from step 1, and 0 releases 185 from step 2.
        struct step {
            u8 value;
            batch want;
        } steps[] = {
            {1, {{KEY, 184, 1}, {SYN, 0, 0}}},
            {3, {{KEY, 184, 0}, {SYN, 0, 0}}},
            {2, {{KEY, 185, 1}, {SYN, 0, 0}}},
            {0, {{KEY, 185, 0}, {SYN, 0, 0}}},
        };
        for (auto &s : steps) {
            SCOPED_TRACE(int(s.value));
            handle->batches.clear();
            u8 report[1] = {s.value};
            // The descriptor declares no report id, so the single byte is the value itself.
            EXPECT_EQ(hid_input_report(hid, HID_INPUT_REPORT, report, 1, 1), 0);
            EXPECT_EQ(flat(handle->batches), s.want);
        }
        // The device goes before the handler, and the handler has to be unregistered before h
        // leaves scope.
        hid_destroy_device(hid);
        input_unregister_handler(&h.handler);
    });
}
