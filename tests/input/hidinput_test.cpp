// HID input mapping on the booted kernel with the real parser, HID core, generic driver and
// input core: HID devices on the test transport are added to the bus "hid", the generic driver
// connects them, and a recording input handler sees the events their reports give.  Covered:
// the keyboard's key codes and LEDs, array keys (repeated slots, roll-over), the LED output
// report, hats, the high-resolution wheel, duplicate mappings, output fields off the LED page,
// key remapping with its refusals, axis resolutions, malformed usages, and a battery's power
// supply (queries, reports, the 30-second rate limit of repeated values).
#include "tests/input/hid_env.h"

#include <vorel/bitops.h>
#include <vorel/delay.h>
#include <vorel/power_supply.h>
#include <vorel/workqueue.h>

using namespace hid_test;
using input_test::batch;
using input_test::ev;
using input_test::flat;
using input_test::rec_handler;

namespace {

constexpr unsigned SYN = 0, KEY = 1, REL = 2, ABS = 3, MSC = 4;

// A device with this descriptor added to the bus under name (vendor 0x5749).
hid_device *added(const std::vector<u8> &rdesc, const char *name, u32 product = 0x0010,
                  const hid_ll_driver *ll = &tp_driver, u32 vendor = 0x5749)
{
    tp = transport{};
    tp.rdesc = rdesc;
    hid_device *hid = hid_allocate_device();
    hid->ll_driver = ll;
    hid->bus = BUS_USB;
    hid->vendor = vendor;
    hid->product = product;
    hid->version = 0x0111;
    strscpy(hid->name, name, sizeof(hid->name));
    strscpy(hid->phys, "test-phys/input0", sizeof(hid->phys));
    EXPECT_EQ(hid_add_device(hid), 0);
    return hid;
}

hid_input_node *first_node(hid_device *hid)
{
    return list_empty(&hid->inputs) ? nullptr : list_first_entry(&hid->inputs, &hid_input_node::list);
}

void send(hid_device *hid, std::vector<u8> report)
{
    EXPECT_EQ(hid_input_report(hid, HID_INPUT_REPORT, report.data(), u32(report.size()), 1), 0);
}

// The events of the reports sent while body runs.
batch events_of(rec_handler &h, const std::function<void()> &body)
{
    EXPECT_NE(h.first(), nullptr);
    if (!h.first())
        return {};
    h.first()->batches.clear();
    body();
    return flat(h.first()->batches);
}

bool key_bit(input_dev *dev, unsigned code) { return test_bit(code, dev->keybit); }

// Runs body with the HID bus, the generic driver and a recording handler for devices whose
// name starts with "hidin".
void run(const std::function<void(rec_handler &)> &body)
{
    input_test::run_chardev({hid_up, hid_generic_init, power_supply_class_init}, [&](files_test::tree &) {
        rec_handler h("hidin-rec", "hidin");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        body(h);
        input_unregister_handler(&h.handler);
    });
}

// A mouse with a hat switch (logical 0-7, null state), a high-resolution wheel whose multiplier
// feature (logical 0-3, physical 1-4) shares its logical collection, two buttons both on usage
// 1, and an output field on the consumer page.
const std::vector<u8> hat_wheel_mouse = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01,                   // mouse application
    0x09, 0x01, 0xa1, 0x00,                               // pointer
    0x05, 0x09, 0x09, 0x01, 0x09, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02,
    0x95, 0x06, 0x81, 0x01,                               // padding
    0xa1, 0x02,                                           // logical collection
    0x05, 0x01, 0x09, 0x48, 0x15, 0x00, 0x25, 0x03, 0x35, 0x01, 0x45, 0x04, 0x75, 0x02, 0x95, 0x01,
    0xb1, 0x02,                                           // feature: resolution multiplier
    0x75, 0x06, 0xb1, 0x01,                               // feature padding
    0x35, 0x00, 0x45, 0x00,                               // physical range back to none
    0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, // wheel, relative
    0xc0,
    0x09, 0x39, 0x15, 0x00, 0x25, 0x07, 0x75, 0x04, 0x95, 0x01, 0x81, 0x42, // hat, null state
    0x75, 0x04, 0x81, 0x01,
    0x05, 0x0c, 0x09, 0xe9, 0x15, 0x00, 0x25, 0x01, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, // consumer output
    0xc0, 0xc0};

} // namespace

TEST(HidInputMap, BootKeyboardKeysLedsAndTyping)
{
    run([](rec_handler &h) {
        hid_device *hid = added(boot_keyboard, "hidin keyboard");
        ASSERT_EQ(hid->claimed & HID_CLAIMED_INPUT, HID_CLAIMED_INPUT);
        hid_input_node *node = first_node(hid);
        ASSERT_NE(node, nullptr);
        input_dev *in = node->input;
        EXPECT_STREQ(in->name, "hidin keyboard");
        EXPECT_EQ(in->id.bustype, BUS_USB);
        EXPECT_EQ(in->id.vendor, 0x5749);
        // Usage -> key code, from the keyboard page's table.
        const struct {
            unsigned usage, key;
        } keys[] = {{0x04, 30}, {0x1d, 44}, {0x1e, 2}, {0x27, 11}, {0x28, 28}, {0x29, 1}, {0x2c, 57},
                    {0x31, 43}, {0x32, 43}, {0x39, 58}, {0x3a, 59}, {0x4f, 106}, {0x53, 69}, {0x65, 127},
                    {0xe0, 29}, {0xe1, 42}, {0xe7, 126}};
        for (auto &k : keys) {
            SCOPED_TRACE(k.usage);
            keymap_entry ke = {};
            ke.len = 4;
            u32 sc = 0x00070000 | k.usage;
            ::memcpy(ke.scancode, &sc, 4);
            ASSERT_EQ(input_get_keycode(in, &ke), 0);
            EXPECT_EQ(ke.keycode, k.key);
            EXPECT_TRUE(key_bit(in, k.key));
        }
        // 0x31 and 0x32 share key 43 by the clearing mapping: not a duplicate.
        EXPECT_EQ(hid->status & HID_STAT_DUP_DETECTED, 0u);
        // Usages 0-3 are no keys; auto-repeat, the scan code and the five LEDs are announced.
        EXPECT_FALSE(key_bit(in, 0));
        EXPECT_TRUE(test_bit(INPUT_TYPE_REPEAT, in->evbit));
        EXPECT_TRUE(test_bit(4, in->mscbit));
        for (unsigned led = 0; led < 5; led++)
            EXPECT_TRUE(test_bit(led, in->ledbit)) << led;
        EXPECT_FALSE(test_bit(5, in->ledbit));

        // h (0x0b) down and up.
        EXPECT_EQ(events_of(h, [&] { send(hid, {0, 0, 0x0b, 0, 0, 0, 0, 0}); }),
                  (batch{{MSC, 4, 0x0007000b}, {KEY, 35, 1}, {SYN, 0, 0}}));
        EXPECT_EQ(events_of(h, [&] { send(hid, {0, 0, 0, 0, 0, 0, 0, 0}); }),
                  (batch{{MSC, 4, 0x0007000b}, {KEY, 35, 0}, {SYN, 0, 0}}));
        // Left shift is a modifier bit.
        EXPECT_EQ(events_of(h, [&] { send(hid, {0x02, 0, 0, 0, 0, 0, 0, 0}); }),
                  (batch{{MSC, 4, 0x000700e1}, {KEY, 42, 1}, {SYN, 0, 0}}));
        send(hid, {0, 0, 0, 0, 0, 0, 0, 0});

        // Caps Lock's LED: set through the input device, sent as the output report byte 0x02.
        tp.requests.clear();
        input_event(in, INPUT_TYPE_LED, 1, 1);
        flush_work(&hid->led_work);
        ASSERT_EQ(tp.requests.size(), 1u);
        EXPECT_EQ(tp.requests[0].rtype, unsigned(HID_OUTPUT_REPORT));
        EXPECT_EQ(tp.requests[0].reqtype, HID_REQ_SET_REPORT);
        EXPECT_EQ(tp.requests[0].data, (std::vector<u8>{0x02}));
        EXPECT_EQ(hidinput_count_leds(hid), 1);
        input_event(in, INPUT_TYPE_LED, 1, 0);
        flush_work(&hid->led_work);
        ASSERT_EQ(tp.requests.size(), 2u);
        EXPECT_EQ(tp.requests[1].data, (std::vector<u8>{0x00}));
        // An LED the device lacks is refused with a warning and sends nothing.
        test_log::clear();
        EXPECT_EQ(in->event(in, INPUT_TYPE_LED, 7, 1), -1);
        flush_work(&hid->led_work);
        EXPECT_EQ(tp.requests.size(), 2u);
        EXPECT_NE(test_log::plain().find("event field not found"), std::string::npos) << test_log::plain();
        hid_destroy_device(hid);
    });
}

TEST(HidInputMap, ArrayKeysRepeatedSlotsAndRollOver)
{
    run([](rec_handler &h) {
        hid_device *hid = added(boot_keyboard, "hidin keyboard");
        input_dev *in = first_node(hid)->input;
        struct step {
            const char *name;
            std::vector<u8> report;
            batch want;
        } steps[] = {
            {"a in three slots goes down once", {0, 0, 0x04, 0x04, 0x04, 0, 0, 0},
             {{MSC, 4, 0x00070004}, {KEY, 30, 1}, {SYN, 0, 0}}},
            {"all slots roll-over: nothing changes", {0, 0, 1, 1, 1, 1, 1, 1}, {}},
            {"b joins, a stays", {0, 0, 0x04, 0x05, 0, 0, 0, 0}, {{MSC, 4, 0x00070005}, {KEY, 48, 1}, {SYN, 0, 0}}},
            {"an id past the logical maximum is no key", {0, 0, 0x04, 0x05, 0xf0, 0, 0, 0}, {}},
            {"both up once", {0, 0, 0, 0, 0, 0, 0, 0},
             {{MSC, 4, 0x00070004}, {KEY, 30, 0}, {MSC, 4, 0x00070005}, {KEY, 48, 0}, {SYN, 0, 0}}},
        };
        for (auto &s : steps) {
            SCOPED_TRACE(s.name);
            EXPECT_EQ(events_of(h, [&] { send(hid, s.report); }), s.want);
        }
        // Nothing stuck.
        for (unsigned i = 0; i < input_words(INPUT_KEY_CNT); i++)
            EXPECT_EQ(in->key[i], 0u);
        EXPECT_EQ(hid_check_keys_pressed(hid), 0);
        hid_destroy_device(hid);
    });
}

TEST(HidInputMap, HatWheelDuplicatesAndOutputFields)
{
    run([](rec_handler &h) {
        hid_device *hid = added(hat_wheel_mouse, "hidin mouse");
        ASSERT_EQ(hid->claimed & HID_CLAIMED_INPUT, HID_CLAIMED_INPUT);
        input_dev *in = first_node(hid)->input;
        // The multiplier feature was set to its logical maximum and sent.
        ASSERT_FALSE(tp.requests.empty());
        EXPECT_EQ(tp.requests.back().reqtype, HID_REQ_SET_REPORT);
        EXPECT_EQ(tp.requests.back().rtype, unsigned(HID_FEATURE_REPORT));
        EXPECT_EQ(tp.requests.back().data, (std::vector<u8>{0x00, 0x03}));

        hid_report *rep = input_report(hid);
        hid_field *buttons = rep->field[0];
        // Two plain mappings to button 0x110: the second is ignored as a duplicate.
        EXPECT_EQ(buttons->usage[0].type, KEY);
        EXPECT_EQ(buttons->usage[0].code, 0x110);
        EXPECT_EQ(buttons->usage[1].type, 0);
        EXPECT_NE(hid->status & HID_STAT_DUP_DETECTED, 0u);
        // The consumer-page output field maps to nothing.
        hid_report *out = hid->report_enum[HID_OUTPUT_REPORT].report_id_hash[0];
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->field[0]->usage[0].type, 0);
        EXPECT_EQ(out->field[0]->usage[0].code, 0);
        // The wheel announces both wheel codes, the hat its two axes of -1..1.
        EXPECT_TRUE(test_bit(8, in->relbit));
        EXPECT_TRUE(test_bit(11, in->relbit));
        EXPECT_TRUE(test_bit(0x10, in->absbit));
        EXPECT_TRUE(test_bit(0x11, in->absbit));
        EXPECT_EQ(in->absinfo[0x11].minimum, -1);
        EXPECT_EQ(in->absinfo[0x11].maximum, 1);

        // Report: buttons byte, wheel, hat nibble.  The hat's null value 8 centres it, 0 is up.
        // (A report that changes nothing gives no batch.)
        EXPECT_EQ(events_of(h, [&] { send(hid, {0, 0, 0x08}); }), batch{});
        EXPECT_EQ(events_of(h, [&] { send(hid, {0, 0, 0x00}); }), (batch{{ABS, 0x11, -1}, {SYN, 0, 0}}));
        EXPECT_EQ(events_of(h, [&] { send(hid, {0, 0, 0x02}); }),
                  (batch{{ABS, 0x10, 1}, {ABS, 0x11, 0}, {SYN, 0, 0}}));
        EXPECT_EQ(events_of(h, [&] { send(hid, {0, 0, 0x08}); }), (batch{{ABS, 0x10, 0}, {SYN, 0, 0}}));
        // Multiplier 4: each detent is 30 high-resolution units, the fourth makes a notch.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(events_of(h, [&] { send(hid, {0, 1, 0x08}); }), (batch{{REL, 11, 30}, {SYN, 0, 0}})) << i;
        EXPECT_EQ(events_of(h, [&] { send(hid, {0, 1, 0x08}); }),
                  (batch{{REL, 8, 1}, {REL, 11, 30}, {SYN, 0, 0}}));
        // Backwards: -4 detents at once are a whole notch back.
        EXPECT_EQ(events_of(h, [&] { send(hid, {0, 0xfc, 0x08}); }),
                  (batch{{REL, 8, -1}, {REL, 11, -120}, {SYN, 0, 0}}));
        // The first button.
        EXPECT_EQ(events_of(h, [&] { send(hid, {1, 0, 0x08}); }),
                  (batch{{MSC, 4, 0x00090001}, {KEY, 0x110, 1}, {SYN, 0, 0}}));
        hid_destroy_device(hid);
    });
}

TEST(HidInputMap, KeyRemappingAndItsRefusals)
{
    run([](rec_handler &h) {
        hid_device *hid = added(boot_keyboard, "hidin keyboard");
        input_dev *in = first_node(hid)->input;
        auto entry = [](u32 usage, unsigned keycode) {
            keymap_entry ke = {};
            ke.len = 4;
            ::memcpy(ke.scancode, &usage, 4);
            ke.keycode = keycode;
            return ke;
        };
        // By index: the first key-or-unmapped usage is the left control modifier.
        keymap_entry ke = {};
        ke.flags = INPUT_KEYMAP_BY_INDEX;
        ke.index = 0;
        ASSERT_EQ(input_get_keycode(in, &ke), 0);
        EXPECT_EQ(ke.keycode, 29u);
        u32 sc;
        ::memcpy(&sc, ke.scancode, 4);
        EXPECT_EQ(sc, 0x000700e0u);

        struct refusal {
            const char *name;
            keymap_entry ke;
        } refused[] = {
            {"a usage the keyboard lacks", entry(0x000700ff, 30)},
            {"another page", entry(0x00090001, 30)},
            {"a code above the last key", entry(0x00070004, 0x300)},
        };
        for (auto &r : refused) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(input_set_keycode(in, &r.ke), -EINVAL);
            keymap_entry a = entry(0x00070004, 0);
            ASSERT_EQ(input_get_keycode(in, &a), 0);
            EXPECT_EQ(a.keycode, 30u);
            EXPECT_TRUE(key_bit(in, 30));
        }
        keymap_entry by_index = {};
        by_index.flags = INPUT_KEYMAP_BY_INDEX;
        by_index.index = 60000;
        EXPECT_EQ(input_get_keycode(in, &by_index), -EINVAL);

        // a becomes z: 30 is no longer announced, 44 still is; the key reports 44.
        keymap_entry az = entry(0x00070004, 44);
        ASSERT_EQ(input_set_keycode(in, &az), 0);
        EXPECT_FALSE(key_bit(in, 30));
        EXPECT_TRUE(key_bit(in, 44));
        EXPECT_EQ(events_of(h, [&] { send(hid, {0, 0, 0x04, 0, 0, 0, 0, 0}); }),
                  (batch{{MSC, 4, 0x00070004}, {KEY, 44, 1}, {SYN, 0, 0}}));
        send(hid, {0, 0, 0, 0, 0, 0, 0, 0});
        // 0x31 moves away from 43, which 0x32 still gives.
        keymap_entry bs = entry(0x00070031, 50);
        ASSERT_EQ(input_set_keycode(in, &bs), 0);
        EXPECT_TRUE(key_bit(in, 43));
        hid_destroy_device(hid);
    });
}

TEST(HidInputMap, AbsoluteResolutions)
{
    struct res_case {
        const char *name;
        u16 axis;
        s32 lmin, lmax, pmin, pmax, exponent;
        unsigned unit;
        s32 want;
    } cases[] = {
        {"X in centimetres", 0x00, 0, 1000, 0, 10, 0, 0x11, 10},
        {"X in millimetres", 0x00, 0, 1000, 0, 100, -1, 0x11, 10},
        {"Y in inches", 0x01, 0, 1000, 0, 10, 0, 0x13, 4},
        {"Rx in degrees", 0x03, 0, 360, 0, 360, 0, 0x14, 57},
        {"Rx in radians", 0x03, 0, 100, 0, 10, 0, 0x12, 10},
        {"pressure in grams", 0x18, 0, 1000, 0, 500, 0, 0x0101, 2},
        {"X in grams: no resolution", 0x00, 0, 1000, 0, 10, 0, 0x0101, 0},
        {"an axis without resolution", 0x28, 0, 1000, 0, 10, 0, 0x11, 0},
        {"no physical extent", 0x00, 0, 1000, 0, 0, 0, 0x11, 0},
        {"a reversed physical range", 0x00, 0, 1000, 10, 0, 0, 0x11, 0},
        {"an exponent that overflows", 0x00, 0, 1000, 0, 10, -12, 0x11, 0},
        {"a positive exponent that overflows", 0x00, 0, 1000, 0, 10, 12, 0x11, 0},
        {"the widest logical range", 0x00, -2147483647 - 1, 2147483647, 0, 10, 0, 0x11, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        hid_field f = {};
        f.logical_minimum = c.lmin;
        f.logical_maximum = c.lmax;
        f.physical_minimum = c.pmin;
        f.physical_maximum = c.pmax;
        f.unit_exponent = c.exponent;
        f.unit = c.unit;
        EXPECT_EQ(hidinput_calc_abs_res(&f, c.axis), c.want);
    }
}

TEST(HidInputMap, MalformedAndUnusualUsages)
{
    run([](rec_handler &) {
        struct map_case {
            const char *name;
            std::vector<u8> rdesc;
            unsigned type, code; // of the first usage of the first input field
        } cases[] = {
            // Keyboard ids 256 and above give the unknown key.
            {"a keyboard id past the table",
             {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x0a, 0x00, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
              0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0xc0},
             KEY, 240},
            {"a consumer id past the table",
             {0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x0a, 0xff, 0x0f, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01,
              0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0xc0},
             KEY, 240},
            {"volume up on the consumer page",
             {0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x09, 0xe9, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81,
              0x02, 0x75, 0x07, 0x81, 0x01, 0xc0},
             KEY, 115},
            {"a button past every button range",
             {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x05, 0x09, 0x0a, 0xff, 0xff, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
              0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0xc0},
             0, 0},
            {"an unknown page, a one-bit field",
             {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x05, 0x42, 0x09, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95,
              0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0xc0},
             KEY, 0x100},
            {"an unknown page, a byte field",
             {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x05, 0x42, 0x09, 0x01, 0x15, 0x00, 0x25, 0x10, 0x75, 0x08, 0x95,
              0x01, 0x81, 0x02, 0xc0},
             ABS, 0x28},
            {"a system-control id outside the key group",
             {0x05, 0x01, 0x09, 0x80, 0xa1, 0x01, 0x09, 0x30, 0x09, 0x81, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95,
              0x02, 0x81, 0x02, 0x75, 0x06, 0x95, 0x01, 0x81, 0x01, 0xc0},
             0, 0},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.name);
            hid_device *hid = added(c.rdesc, "hidin odd");
            hid_report *rep = input_report(hid);
            ASSERT_NE(rep, nullptr);
            EXPECT_EQ(rep->field[0]->usage[0].type, c.type);
            EXPECT_EQ(rep->field[0]->usage[0].code, c.code);
            // Every value of the report goes through without a fault.
            for (unsigned v : {0x00u, 0x01u, 0x7fu, 0xffu})
                send(hid, {u8(v)});
            hid_destroy_device(hid);
        }
        // A descriptor with a reversed logical range never reaches the mapping.
        hid_device *hid = added({0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x30, 0x15, 0x05, 0x25, 0x01, 0x75, 0x08,
                                 0x95, 0x01, 0x81, 0x02, 0xc0},
                                "hidin reversed");
        EXPECT_EQ(hid->claimed, 0u);
        hid_destroy_device(hid);
    });
}

namespace {

int battery_changes = 0;
int count_change(notifier_block *, unsigned long event, void *)
{
    if (event == PSY_EVENT_PROP_CHANGED)
        battery_changes++;
    return 0;
}

// A game pad with eight buttons and a battery capacity in percent, in report 1.
const std::vector<u8> battery_pad = {0x05, 0x01, 0x09, 0x05, 0xa1, 0x01, 0x85, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29,
                                     0x08, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x05, 0x85,
                                     0x09, 0x65, 0x15, 0x00, 0x25, 0x64, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0};

} // namespace

TEST(HidInputMap, BatteryPowerSupplyAndRateLimit)
{
    run([](rec_handler &) {
        notifier_block nb = {.callback = count_change};
        ASSERT_EQ(power_supply_reg_notifier(&nb), 0);
        hid_device *hid = added(battery_pad, "hidin pad", 0x0011);
        ASSERT_FALSE(list_empty(&hid->batteries));
        hid_battery *bat = list_first_entry(&hid->batteries, &hid_battery::list);
        power_supply *ps = bat->ps;
        EXPECT_EQ(std::string(dev_name(&ps->dev)), std::string("hid-") + dev_name(&hid->dev) + "-battery-1");
        EXPECT_EQ(ps->dev.parent, &hid->dev);
        EXPECT_EQ(bat->min, 0);
        EXPECT_EQ(bat->max, 100);
        // The usage itself is of the internal power type: never an input event.
        hid_report *rep = hid->report_enum[HID_INPUT_REPORT].report_id_hash[1];
        EXPECT_EQ(rep->field[1]->usage[0].type, HID_EV_POWER);
        // The registration's own change notification, after its delay.
        msleep(200);
        flush_work(&ps->changed_work);

        struct prop_case {
            power_supply_property prop;
            int want;
        } props[] = {{POWER_SUPPLY_PROP_PRESENT, 1}, {POWER_SUPPLY_PROP_ONLINE, 1}, {POWER_SUPPLY_PROP_SCOPE, 2}};
        for (auto &p : props) {
            power_supply_value v = {};
            EXPECT_EQ(power_supply_get_property(ps, p.prop, &v), 0) << p.prop;
            EXPECT_EQ(v.intval, p.want) << p.prop;
        }
        power_supply_value v = {};
        EXPECT_EQ(power_supply_get_property(ps, POWER_SUPPLY_PROP_MODEL_NAME, &v), 0);
        EXPECT_STREQ(v.strval, "hidin pad");
        EXPECT_EQ(power_supply_get_property(ps, power_supply_property(13), &v), -EINVAL);
        // Before any report the capacity is asked of the device: byte 1 of its report 1.
        tp.requests.clear();
        tp.answer = {0x01, 40};
        EXPECT_EQ(power_supply_get_property(ps, POWER_SUPPLY_PROP_CAPACITY, &v), 0);
        EXPECT_EQ(v.intval, 40);
        ASSERT_EQ(tp.requests.size(), 1u);
        EXPECT_EQ(tp.requests[0].reportnum, 1u);
        EXPECT_EQ(tp.requests[0].rtype, unsigned(HID_INPUT_REPORT));
        EXPECT_EQ(tp.requests[0].reqtype, HID_REQ_GET_REPORT);
        // A device that answers one byte has no data.
        tp.answer = {0x01};
        EXPECT_EQ(power_supply_get_property(ps, POWER_SUPPLY_PROP_STATUS, &v), -ENODATA);

        struct report_case {
            const char *name;
            u8 capacity;
            bool notifies;
            int capacity_after;
        } reports[] = {
            {"a first capacity", 50, true, 50},
            {"the same again within 30 s", 50, false, 50},
            {"a new capacity", 60, true, 60},
            {"above the maximum: ignored", 101, false, 60},
            {"the same as before", 60, false, 60},
        };
        for (auto &r : reports) {
            SCOPED_TRACE(r.name);
            int before = battery_changes;
            send(hid, {0x01, 0x00, r.capacity});
            flush_work(&ps->changed_work);
            EXPECT_EQ(battery_changes - before, r.notifies ? 1 : 0);
            tp.requests.clear();
            EXPECT_EQ(power_supply_get_property(ps, POWER_SUPPLY_PROP_CAPACITY, &v), 0);
            EXPECT_EQ(v.intval, r.capacity_after);
            EXPECT_TRUE(tp.requests.empty()); // reported: no query
        }
        EXPECT_EQ(power_supply_get_property(ps, POWER_SUPPLY_PROP_STATUS, &v), 0);
        EXPECT_EQ(v.intval, POWER_SUPPLY_STATUS_DISCHARGING);
        hid_destroy_device(hid);
        power_supply_unreg_notifier(&nb);
    });
}
