// The HID core on the booted kernel: the report descriptor parser (refusals with their
// messages, the report model of the HID 1.11 boot keyboard and mouse, usage pages, usage
// ranges, the global stack, padding, unit exponents, resolution multipliers), report
// processing (array and variable fields, short and long reports, numbered reports, signed
// values), output assembly and the transport-call checks, the quirk tables and parameter,
// and raw access through hidraw nodes (reads, queues, writes, ioctls, revoke, removal).
#include "tests/input/hid_env.h"

#include <vorel/module.h>
#include <vorel/moduleparam.h>
#include <vorel/poll.h>

#include <uapi/vorel/hidraw.h>
#include <uapi/vorel/poll.h>

using namespace hid_test;
using input_test::ubuf;

namespace {

// Searches what was logged since the last test_log::clear(), so a test that checks for one refusal
// clears the log just before it.
bool logged(const std::string &text) { return test_log::plain().find(text) != std::string::npos; }

} // namespace

// ---- The parser ------------------------------------------------------------------------------

TEST(HidParse, DescriptorsRefusedWithTheirMessages)
{
    struct parse_case {
        const char *name;
        std::vector<u8> rdesc;
        // The value hid_open_report must return: 0 for an accepted descriptor, where message is
        // null, or -EINVAL.
        int result;
        const char *message; // in the log when refused
    };
    // Input (data, variable) of one 8-bit value on the generic-desktop X usage.
    const std::vector<u8> x_field = {0x05, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02};
    // Puts a complete field behind the given items, for cases whose items show their effect at a
    // main item. A logical minimum of 5 and maximum of 1 are taken as they come and refused at the
    // Input item 0x81, whose size 1, type 0 and tag 8 appear in "item 0 1 0 8 parsing failed".
    auto with = [&](std::vector<u8> head) {
        head.insert(head.end(), x_field.begin(), x_field.end());
        return head;
    };
    // 40 opening items of two bytes, the 10-byte field and 40 closing bytes make 130 bytes. The
    // nesting is balanced, so depth is the one thing this case tries.
    std::vector<u8> deep;
    for (int i = 0; i < 40; i++)
        deep.insert(deep.end(), {0xa1, 0x02});
    deep.insert(deep.end(), x_field.begin(), x_field.end());
    for (int i = 0; i < 40; i++)
        deep.push_back(0xc0);
    // Limits come in pairs, the last accepted value and the first refused. Item data is
    // little-endian: 0x76 0x00 0x01 is a report size of 256, and 0x96 0x00 0x30 a count of 12288.
    // The too-long report is 600 values of 256 bits, or 19200 bytes, although size and count are
    // each within their limits. In the cut-short case the item at offset 4 wants two data bytes
    // and finds one, hence "4/6".
    const parse_case cases[] = {
        {"no bytes", {}, -EINVAL, "rejecting 0-sized report descriptor"},
        {"the last item cut short", {0x05, 0x01, 0x09, 0x30, 0x26, 0xff}, -EINVAL, "item fetching failed at offset 4/6"},
        {"report size 256 accepted", {0x76, 0x00, 0x01, 0x95, 0x01, 0x09, 0x30, 0x81, 0x02}, 0, nullptr},
        {"report size 257 refused", {0x76, 0x01, 0x01}, -EINVAL, "invalid report_size 257"},
        {"report count 12288 accepted", {0x75, 0x01, 0x96, 0x00, 0x30, 0x09, 0x30, 0x81, 0x02}, 0, nullptr},
        {"report count 12289 refused", {0x96, 0x01, 0x30}, -EINVAL, "invalid report_count 12289"},
        {"report id 0", {0x85, 0x00}, -EINVAL, "report_id 0 is invalid"},
        {"report id 256", {0x86, 0x00, 0x01}, -EINVAL, "report_id 256 is invalid"},
        {"four pushes and pops", with({0xa4, 0xa4, 0xa4, 0xa4, 0xb4, 0xb4, 0xb4, 0xb4}), 0, nullptr},
        {"five pushes", {0xa4, 0xa4, 0xa4, 0xa4, 0xa4}, -EINVAL, "global environment stack overflow"},
        {"pop without push", {0xb4}, -EINVAL, "global environment stack underflow"},
        {"unknown global tag", {0xc4}, -EINVAL, "unknown global tag 0xc"},
        {"a long item", {0xfe, 0x01, 0x10, 0x00}, -EINVAL, "unexpected long global item"},
        {"a collection left open", {0xa1, 0x01, 0x09, 0x30}, -EINVAL,
         "unbalanced collection at end of report description"},
        {"an end without a collection", {0xc0}, -EINVAL, "collection stack underflow"},
        {"40 nested collections", deep, 0, nullptr},
        {"a delimiter left open", {0xa9, 0x01}, -EINVAL, "unbalanced delimiter at end of report description"},
        {"nested delimiters", {0xa9, 0x01, 0xa9, 0x01}, -EINVAL, "nested delimiters"},
        {"a delimiter closed twice", {0xa9, 0x00}, -EINVAL, "bogus close delimiter"},
        {"a reversed logical range", with({0x15, 0x05, 0x25, 0x01}), -EINVAL, "item 0 1 0 8 parsing failed"},
        {"a report past the largest buffer", {0x76, 0x00, 0x01, 0x96, 0x58, 0x02, 0x09, 0x30, 0x81, 0x02}, -EINVAL,
         "report is too long"},
        {"reserved main tags accepted", with({0xd0, 0xe0}), 0, nullptr},
    };
    input_test::run([&] {
        for (const parse_case &c : cases) {
            SCOPED_TRACE(c.name);
            test_log::clear();
            // Starts at 1, which no case expects, so a result that was never stored would fail the
            // comparison.
            int err = 1;
            // Passing &err makes parsed() hand the result back instead of expecting 0. It returns
            // a device after a refusal too, so each round has one to release.
            hid_device *hid = parsed(c.rdesc, &err);
            EXPECT_EQ(err, c.result);
            if (c.message)
                EXPECT_TRUE(logged(c.message)) << test_log::plain();
            // A refused descriptor leaves no model behind.
            if (c.result)
                EXPECT_EQ(hid->status & HID_STAT_PARSED, 0u);
            release(hid);
        }
    });
}

TEST(HidParse, BootKeyboardAndMouseModels)
{
    input_test::run([] {
        hid_device *kbd = parsed(boot_keyboard);
        // Asserted rather than expected because the entries are indexed next.
        ASSERT_EQ(kbd->maxcollection, 1u);
        // A full usage holds the page in its high 16 bits and the usage in its low 16: page 0x01
        // and usage 0x06 give 0x00010006.
        EXPECT_EQ(kbd->collection[0].usage, 0x00010006u);
        EXPECT_EQ(kbd->collection[0].type, HID_COLLECTION_APPLICATION);
        EXPECT_EQ(kbd->collection[0].parent_idx, -1);
        EXPECT_EQ(kbd->maxapplication, 1u);
        hid_report *in = input_report(kbd);
        ASSERT_NE(in, nullptr);
        // Without a report id item the reports are unnumbered and filed under id 0, which is
        // input_report's default.
        EXPECT_EQ(kbd->report_enum[HID_INPUT_REPORT].numbered, 0u);
        // In bits: 8 modifiers, 8 reserved, and six key codes of 8 make 64.
        EXPECT_EQ(in->size, 64u);
        EXPECT_EQ(in->application, 0x00010006u);
        // The reserved byte is padding: two fields, the keys at bit 16.
        ASSERT_EQ(in->maxfield, 2u);
        hid_field *mods = in->field[0], *keys = in->field[1];
        EXPECT_EQ(mods->flags, HID_MAIN_ITEM_VARIABLE);
        EXPECT_EQ(mods->report_offset, 0u);
        EXPECT_EQ(mods->report_size, 1u);
        EXPECT_EQ(mods->report_count, 8u);
        EXPECT_EQ(mods->usage[0].hid, 0x000700e0u);
        EXPECT_EQ(mods->usage[7].hid, 0x000700e7u);
        // No variable flag means an array: each of the six slots holds a code that selects a
        // usage. That is why maxusage, 102 for codes 0 to 0x65, differs from report_count, whereas
        // the modifiers have one usage per value.
        EXPECT_EQ(keys->flags, 0u);
        EXPECT_EQ(keys->report_offset, 16u);
        EXPECT_EQ(keys->report_size, 8u);
        EXPECT_EQ(keys->report_count, 6u);
        EXPECT_EQ(keys->maxusage, 102u);
        EXPECT_EQ(keys->usage[0].hid, 0x00070000u);
        EXPECT_EQ(keys->usage[101].hid, 0x00070065u);
        EXPECT_EQ(keys->logical_maximum, 101);
        EXPECT_EQ(keys->application, 0x00010006u);
        hid_report *out = kbd->report_enum[HID_OUTPUT_REPORT].report_id_hash[0];
        ASSERT_NE(out, nullptr);
        // Five LED bits and three bits of padding; the padding counts towards the size but makes
        // no field.
        EXPECT_EQ(out->size, 8u);
        ASSERT_EQ(out->maxfield, 1u);
        EXPECT_EQ(out->field[0]->usage[0].hid, 0x00080001u);
        EXPECT_EQ(out->field[0]->usage[4].hid, 0x00080005u);
        // The lookup goes by application and usage, and must return the same field object that the
        // report lists.
        EXPECT_EQ(hid_find_field(kbd, HID_OUTPUT_REPORT, 0x00010006, 0x00080001), out->field[0]);
        release(kbd);

        hid_device *mouse = parsed(boot_mouse);
        ASSERT_EQ(mouse->maxcollection, 2u);
        // Collection 0 is the mouse application. The pointer collection lies inside it, hence
        // parent index 0 and level 1.
        EXPECT_EQ(mouse->collection[1].usage, 0x00010001u);
        EXPECT_EQ(mouse->collection[1].type, HID_COLLECTION_PHYSICAL);
        EXPECT_EQ(mouse->collection[1].parent_idx, 0);
        EXPECT_EQ(mouse->collection[1].level, 1u);
        in = input_report(mouse);
        ASSERT_NE(in, nullptr);
        // Three buttons, five bits of padding and two 8-bit axes make 24 bits, which also puts X
        // at bit 8.
        EXPECT_EQ(in->size, 24u);
        ASSERT_EQ(in->maxfield, 2u);
        hid_field *xy = in->field[1];
        EXPECT_EQ(xy->flags, HID_MAIN_ITEM_VARIABLE | HID_MAIN_ITEM_RELATIVE);
        EXPECT_EQ(xy->physical, 0x00010001u);
        // The byte 0x81 is sign-extended as a logical minimum, giving -127 and not 129.
        EXPECT_EQ(xy->logical_minimum, -127);
        EXPECT_EQ(xy->logical_maximum, 127);
        EXPECT_EQ(xy->usage[0].hid, 0x00010030u);
        EXPECT_EQ(xy->usage[1].hid, 0x00010031u);
        EXPECT_EQ(xy->usage[0].collection_index, 1u);
        EXPECT_EQ(xy->report_offset, 8u);
        release(mouse);
    });
}

TEST(HidParse, UsagesPagesAndUnits)
{
    input_test::run([] {
        // Button 1 (1-byte usage) and a 4-byte consumer usage declared on the button page,
        // then Usage Page Generic Desktop: the short usage takes the new page, the long one
        // keeps its own; three values for two usages repeat the last.
        hid_device *hid = parsed({0x05, 0x09, 0x09, 0x01, 0x0b, 0x30, 0x00, 0x0c, 0x00, 0x05, 0x01, 0x75, 0x08,
                                  0x95, 0x03, 0x55, 0x0f, 0x81, 0x02, 0x55, 0x10, 0x09, 0x38, 0x95, 0x01, 0x81,
                                  0x02});
        hid_report *in = input_report(hid);
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(in->maxfield, 2u);
        hid_field *f = in->field[0];
        // Two usages were declared, but a variable field needs one for each of its three values,
        // so the list is filled up to the count.
        EXPECT_EQ(f->maxusage, 3u);
        EXPECT_EQ(f->usage[0].hid, 0x00010001u);
        EXPECT_EQ(f->usage[1].hid, 0x000c0030u);
        EXPECT_EQ(f->usage[2].hid, 0x000c0030u);
        // The repeated entry takes its usage from the last one declared but keeps an index of its
        // own.
        EXPECT_EQ(f->usage[2].usage_index, 2u);
        // Unit exponent 0x0f is the nibble -1; 0x10 does not fit a nibble and stays 16.
        EXPECT_EQ(f->unit_exponent, -1);
        EXPECT_EQ(in->field[1]->unit_exponent, 16);
        // Behind the first field's three 8-bit values. Page and report size are global items, so
        // the second field inherits both.
        EXPECT_EQ(in->field[1]->report_offset, 24u);
        release(hid);

        // Usage minimum 0 to maximum 0xffff: 12288 usages kept, with one warning.
        test_log::clear();
        hid = parsed({0x05, 0x07, 0x19, 0x00, 0x2a, 0xff, 0xff, 0x75, 0x08, 0x95, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00,
                      0x81, 0x00});
        in = input_report(hid);
        ASSERT_NE(in, nullptr);
        // 12288 is 0x3000, so the last usage kept has index 12287 and low half 0x2fff.
        EXPECT_EQ(in->field[0]->maxusage, 12288u);
        EXPECT_EQ(in->field[0]->usage[12287].hid, 0x00072fffu);
        std::string log = test_log::plain();
        size_t at = log.find("ignoring exceeding usage max");
        EXPECT_NE(at, std::string::npos) << log;
        // Searching on from just behind the first hit shows that the warning came once and not for
        // each usage left out.
        EXPECT_EQ(log.find("ignoring exceeding usage max", at + 1), std::string::npos) << log;
        release(hid);
    });
}

TEST(HidParse, ResolutionMultiplier)
{
    // A wheel in a logical collection with a multiplier feature: logical 0-1, physical 1-8.
    const std::vector<u8> rdesc = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0xa1, 0x02, 0x09, 0x48, 0x15, 0x00, 0x25,
                                   0x01, 0x35, 0x01, 0x45, 0x08, 0x75, 0x02, 0x95, 0x01, 0xb1, 0x02, 0x75, 0x06,
                                   0xb1, 0x03, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x35, 0x00, 0x45, 0x00, 0x75,
                                   0x08, 0x81, 0x06, 0xc0, 0xc0};
    input_test::run([&] {
        hid_device *hid = parsed(rdesc);
        hid_field *wheel = input_report(hid)->field[0];
        ASSERT_EQ(wheel->usage[0].hid, 0x00010038u);
        // The wheel starts at 1; the feature field has no effect until
        // hid_setup_resolution_multiplier runs.
        EXPECT_EQ(wheel->usage[0].resolution_multiplier, 1);
        hid_field *mult = hid_find_field(hid, HID_FEATURE_REPORT, 0x00010002, HID_GD_RESOLUTION_MULTIPLIER);
        ASSERT_NE(mult, nullptr);
        // The value is set by hand, where a real device would have it read from the feature
        // report. Logical 0 to 1 maps onto physical 1 to 8, so 1 gives (1 - 0) * (8 - 1) / (1 - 0)
        // + 1 = 8, and 0 gives 1.
        mult->value[0] = 1;
        hid_setup_resolution_multiplier(hid);
        EXPECT_EQ(wheel->usage[0].resolution_multiplier, 8);
        mult->value[0] = 0;
        // The multiplier is stored in the wheel's usage during setup, so a changed value needs
        // another call.
        hid_setup_resolution_multiplier(hid);
        EXPECT_EQ(wheel->usage[0].resolution_multiplier, 1);
        release(hid);
    });
}

TEST(HidParse, ValidateValuesAndGroupScan)
{
    input_test::run([] {
        hid_device *hid = parsed(boot_keyboard);
        // The rows refuse one argument at a time against the keyboard's two input fields. Field 1
        // has six key slots, so a count of 6 is found and 7 is not; field 2 is one past the last;
        // type 3 and id 256 lie just past their ranges.
        struct validate_case {
            unsigned type, id, field, count;
            bool found;
            const char *message;
        } cases[] = {
            {HID_INPUT_REPORT, 0, 1, 6, true, nullptr},
            {3, 0, 0, 1, false, "invalid HID report type 3"},
            {HID_INPUT_REPORT, 256, 0, 1, false, "invalid HID report id 256"},
            {HID_FEATURE_REPORT, 0, 0, 1, false, "missing HID_FEATURE_REPORT 0"},
            {HID_INPUT_REPORT, 0, 2, 1, false, "not enough fields in HID_INPUT_REPORT 0"},
            {HID_INPUT_REPORT, 0, 1, 7, false, "not enough values in HID_INPUT_REPORT 0 field 1"},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.message ? c.message : "found");
            test_log::clear();
            // The result is a report pointer; here it matters whether it is null, not which report
            // it is.
            EXPECT_EQ(hid_validate_values(hid, c.type, c.id, c.field, c.count) != nullptr, c.found);
            if (c.message)
                EXPECT_TRUE(logged(c.message)) << test_log::plain();
        }
        // The group scan: a generic keyboard, and a digitizer contact identifier makes multitouch.
        EXPECT_EQ(hid_scan_report(hid), 0);
        EXPECT_EQ(hid->group, HID_GROUP_GENERIC);
        // Released before the next parsed(), which resets the one shared transport.
        release(hid);
        // Page 0x0d with usage 0x51 inside the application is the contact identifier that changes
        // the group.
        hid = parsed({0x05, 0x0d, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x51, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0});
        EXPECT_EQ(hid_scan_report(hid), 0);
        EXPECT_EQ(hid->group, HID_GROUP_MULTITOUCH);
        release(hid);
    });
}

// ---- Report processing -----------------------------------------------------------------------

namespace {

// Takes the recorded events of ordinary keys: page 7 with a usage below 0xe0. The modifiers have
// to be left out because they report their values each time; 0x00070004 is kept and 0x000700e1
// dropped.
std::vector<usage_event> key_events()
{
    std::vector<usage_event> keys;
    for (auto &e : events)
        if ((e.usage >> 16) == 7 && (e.usage & 0xffff) < 0xe0)
            keys.push_back(e);
    // Emptied here, dropped modifiers included, so that the next call sees just the reports fed in
    // between.
    events.clear();
    return keys;
}

// The data is taken by value because hid_input_report gets a writable buffer. The return is the
// core's own result, 0 when the report was taken.
int feed(hid_device *hid, std::vector<u8> data) { return hid_input_report(hid, HID_INPUT_REPORT, data.data(), u32(data.size()), 1); }

} // namespace

TEST(HidReport, KeyboardArrayField)
{
    input_test::run([] {
        hid_device *hid = parsed(boot_keyboard);
        using v = std::vector<usage_event>;
        // Byte 0 holds the modifier bits, byte 1 is reserved and bytes 2 to 7 are the key slots.
        EXPECT_EQ(feed(hid, {0, 0, 0x04, 0, 0, 0, 0, 0}), 0);
        EXPECT_EQ(key_events(), (v{{0x00070004, 1}}));
        // A key staying down gives nothing; a new one its press.
        EXPECT_EQ(feed(hid, {0, 0, 0x04, 0x05, 0, 0, 0, 0}), 0);
        EXPECT_EQ(key_events(), (v{{0x00070005, 1}}));
        // ErrorRollOver in any slot leaves the keys as they were.
        EXPECT_EQ(feed(hid, {0, 0, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}), 0);
        EXPECT_EQ(key_events(), v{});
        // Key 4 is absent from this report, yet no release may come, as a roll-over code in one
        // slot discards the whole key array.
        EXPECT_EQ(feed(hid, {0, 0, 0x05, 0x01, 0, 0, 0, 0}), 0);
        EXPECT_EQ(key_events(), v{});
        // Both released.
        EXPECT_EQ(feed(hid, {0, 0, 0, 0, 0, 0, 0, 0}), 0);
        // Both releases arrive now. This shows that the roll-over reports did not replace the
        // stored keys: had the last one been stored, key 4 would already be gone.
        EXPECT_EQ(key_events(), (v{{0x00070004, 0}, {0x00070005, 0}}));
        // A modifier is a variable field: every one of its usages reports its value.
        EXPECT_EQ(feed(hid, {0x02, 0, 0, 0, 0, 0, 0, 0}), 0);
        // Read from events directly, since key_events() would filter the modifiers out. The call
        // before emptied the list, so index 0 is the first usage of this report; bit 1 of 0x02 is
        // usage 0xe1.
        ASSERT_GE(events.size(), 8u);
        EXPECT_EQ(events[0], (usage_event{0x000700e0, 0}));
        EXPECT_EQ(events[1], (usage_event{0x000700e1, 1}));
        release(hid);
    });
}

TEST(HidReport, ShortLongAndSignedReports)
{
    input_test::run([] {
        hid_device *hid = parsed(boot_mouse);
        // -1 in the signed X field, 255 would be out of its 8 bits as unsigned.
        u8 buf[8] = {0x05, 0xff, 0x7f};
        // The report is 3 bytes: buttons, X and Y. Button byte 0x05 sets bits 0 and 2, which are
        // values 0 and 2 of the first field.
        EXPECT_EQ(hid_input_report(hid, HID_INPUT_REPORT, buf, 3, 1), 0);
        hid_field *xy = input_report(hid)->field[1];
        EXPECT_EQ(xy->value[0], -1);
        EXPECT_EQ(xy->value[1], 127);
        EXPECT_EQ(input_report(hid)->field[0]->value[0], 1);
        EXPECT_EQ(input_report(hid)->field[0]->value[2], 1);
        // A short report in a buffer that holds the declared length is zero-filled.
        u8 shortbuf[8] = {0x00, 0x10, 0xee, 0xee};
        // The buffer holds 8 bytes, of which 2 were received. The report declares 3, so byte 2
        // must be zeroed; otherwise the leftover 0xee would be taken as Y.
        EXPECT_EQ(hid_safe_input_report(hid, HID_INPUT_REPORT, shortbuf, 8, 2, 1), 0);
        EXPECT_EQ(shortbuf[2], 0);
        EXPECT_EQ(xy->value[0], 16);
        EXPECT_EQ(xy->value[1], 0);
        // A buffer that cannot hold the declared length is refused with a warning.
        test_log::clear();
        // With room for 2 bytes, the missing third cannot be filled in without writing past the
        // buffer, so the call fails.
        EXPECT_EQ(hid_safe_input_report(hid, HID_INPUT_REPORT, shortbuf, 2, 2, 1), -EINVAL);
        EXPECT_TRUE(logged("Event data for report 0 was too short (3 vs 2)")) << test_log::plain();
        // A size past the buffer.
        test_log::clear();
        // Here the size of 4 exceeds the buffer of 2, a contradiction in the caller's arguments
        // that gets its own message.
        EXPECT_EQ(hid_report_raw_event(hid, HID_INPUT_REPORT, shortbuf, 2, 4, 1), -EINVAL);
        EXPECT_TRUE(logged("Event data for report 0 is incorrect (4 vs 2)")) << test_log::plain();
        EXPECT_EQ(hid_input_report(hid, HID_INPUT_REPORT, buf, 0, 1), -1);
        release(hid);

        // Unsigned 8 bits: 0xff is 255.
        hid = parsed({0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
        u8 one[1] = {0xff};
        EXPECT_EQ(hid_input_report(hid, HID_INPUT_REPORT, one, 1, 1), 0);
        // Whether a value is signed follows from the logical minimum: it is 0 here, so 0xff stays
        // 255, while the mouse's -127 turned the same byte into -1.
        EXPECT_EQ(input_report(hid)->field[0]->value[0], 255);
        release(hid);

        // Numbered reports: id 1 exists, id 2 does not.
        hid = parsed({0x05, 0x01, 0x09, 0x30, 0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
        EXPECT_EQ(hid->report_enum[HID_INPUT_REPORT].numbered, 1u);
        // Byte 0 of a numbered report is its id, so the one-byte field is read from byte 1.
        u8 r1[2] = {1, 0x33}, r2[2] = {2, 0x44};
        EXPECT_EQ(hid_input_report(hid, HID_INPUT_REPORT, r1, 2, 1), 0);
        EXPECT_EQ(input_report(hid, 1)->field[0]->value[0], 0x33);
        // The two entry points differ for an id without a report: hid_input_report returns -1,
        // while hid_report_raw_event ignores the data and returns 0.
        EXPECT_EQ(hid_input_report(hid, HID_INPUT_REPORT, r2, 2, 1), -1);
        EXPECT_EQ(hid_report_raw_event(hid, HID_INPUT_REPORT, r2, 2, 2, 1), 0);
        release(hid);
    });
}

TEST(HidReport, FieldBitsAndOutputAssembly)
{
    input_test::run([] {
        hid_device *hid = parsed(boot_keyboard);
        const u8 bytes[8] = {0xab, 0xcd, 0xef, 0x12, 0x34, 0, 0, 0};
        // Little-endian bit order, the value of the five bytes as one number, shifted.
        u64 all = 0x3412efcdabull;
        // Offset 4 with 12 bits gives 0xcda, the top half of 0xab below all of 0xcd. Offset 7 with
        // 32 bits reaches bit 38 and so needs five bytes, one more than a 32-bit read would cover.
        struct bits_case {
            unsigned offset, n;
        } cases[] = {{0, 8}, {4, 12}, {0, 32}, {7, 32}, {3, 1}, {9, 20}};
        for (auto c : cases)
            EXPECT_EQ(hid_field_extract(hid, bytes, c.offset, c.n),
                      u32((all >> c.offset) & (c.n == 32 ? 0xffffffffull : (1ull << c.n) - 1)))
                << c.offset << " " << c.n;
        // Num Lock and Scroll Lock on: the LED report is 0x05.
        hid_field *leds = hid_find_field(hid, HID_OUTPUT_REPORT, 0x00010006, 0x00080001);
        ASSERT_NE(leds, nullptr);
        // Values 0 and 2 of the one-bit LED field become bits 0 and 2, which is 0x05.
        EXPECT_EQ(hid_set_field(leds, 0, 1), 0);
        EXPECT_EQ(hid_set_field(leds, 2, 1), 0);
        test_log::clear();
        // The five LEDs have offsets 0 to 4, so 5 is the first one refused; a null field is
        // refused as well.
        EXPECT_EQ(hid_set_field(leds, 5, 1), -1);
        EXPECT_TRUE(logged("offset (5) exceeds report_count (5)")) << test_log::plain();
        EXPECT_EQ(hid_set_field(nullptr, 0, 1), -1);
        u8 *buf = hid_alloc_report_buf(leds->report, GFP_KERNEL);
        ASSERT_NE(buf, nullptr);
        // Filled with ones first, so the 0x05 also proves that the unset LEDs and the three
        // padding bits are cleared.
        buf[0] = 0xff;
        hid_output_report(leds->report, buf);
        EXPECT_EQ(buf[0], 0x05);
        kfree(buf);
        // The report requested from the transport: byte 0 the report number, then the report.
        tp.requests.clear();
        // The request puts the report number 0 in front even though the reports are unnumbered, so
        // the one-byte report goes out as two bytes.
        EXPECT_EQ(__hid_request(hid, leds->report, HID_REQ_SET_REPORT), 0);
        ASSERT_EQ(tp.requests.size(), 1u);
        EXPECT_EQ(tp.requests[0].data, (std::vector<u8>{0x00, 0x05}));
        EXPECT_EQ(tp.requests[0].rtype, HID_OUTPUT_REPORT);
        // Raw requests past the largest buffer, of nothing or without a buffer are refused.
        static u8 big[16385];
        EXPECT_EQ(hid_hw_raw_request(hid, 0, big, 16385, HID_FEATURE_REPORT, HID_REQ_GET_REPORT), -EINVAL);
        EXPECT_EQ(hid_hw_raw_request(hid, 0, big, 0, HID_FEATURE_REPORT, HID_REQ_GET_REPORT), -EINVAL);
        EXPECT_EQ(hid_hw_raw_request(hid, 0, nullptr, 2, HID_FEATURE_REPORT, HID_REQ_GET_REPORT), -EINVAL);
        // 16384 is the largest length accepted. The result is 0 because tp.answer is empty, so
        // tp_raw_request copies min(16384, 0) bytes.
        EXPECT_EQ(hid_hw_raw_request(hid, 0, big, 16384, HID_FEATURE_REPORT, HID_REQ_GET_REPORT), 0);
        // tp_driver has no output_report hook; tp_driver_out is the variant with one.
        EXPECT_EQ(hid_hw_output_report(hid, big, 2), -ENOSYS);
        release(hid);

        // A signed 4-bit field takes -8 and 7, not 8.
        hid = parsed({0x05, 0x01, 0x09, 0x30, 0x15, 0xf8, 0x25, 0x07, 0x75, 0x04, 0x95, 0x02, 0x91, 0x02});
        hid_field *f = hid->report_enum[HID_OUTPUT_REPORT].report_id_hash[0]->field[0];
        // The logical minimum byte 0xf8 is -8, which makes the field signed; both ends of its
        // range must be taken.
        EXPECT_EQ(hid_set_field(f, 0, -8), 0);
        EXPECT_EQ(hid_set_field(f, 1, 7), 0);
        test_log::clear();
        EXPECT_EQ(hid_set_field(f, 1, 8), -1);
        EXPECT_TRUE(logged("value 8 is out of range")) << test_log::plain();
        u8 out[9] = {};
        hid_output_report(f->report, out);
        EXPECT_EQ(out[0], 0x78); // -8 in the low nibble, 7 in the high one
        // s32ton clamps to the signed range of n bits.
        EXPECT_EQ(s32ton(-9, 4), 0x8u);
        EXPECT_EQ(s32ton(9, 4), 0x7u);
        EXPECT_EQ(s32ton(-1, 4), 0xfu);
        EXPECT_EQ(s32ton(5, 0), 0u);
        release(hid);
    });
}

TEST(HidReport, NoConsumerFailsToConnect)
{
    input_test::run([] {
        // One vendor-defined byte: no application the input mapping takes.
        hid_device *hid = parsed({0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00,
                                  0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0});
        test_log::clear();
        // Only the input side is asked to connect. With hidraw in the mask, that listener could
        // claim the device.
        EXPECT_EQ(hid_connect(hid, HID_CONNECT_HIDINPUT), -ENODEV);
        EXPECT_TRUE(logged("device has no listeners, quitting")) << test_log::plain();
        EXPECT_EQ(hid->claimed, 0u);
        release(hid);
    });
}

// ---- Quirks ----------------------------------------------------------------------------------

TEST(HidQuirks, TablesAndParameter)
{
    input_test::run([] {
        // This device is neither parsed nor added; it just carries the ids that the quirk lookup
        // and hid_ignore go by.
        hid_device *hid = hid_allocate_device();
        dev_set_name(&hid->dev, "hid-quirks");
        // Gives the device an identity and looks up its quirks. They are stored in the device as
        // well as returned, because hid_ignore is called on it afterwards.
        auto with_ids = [&](u16 bus, u32 vendor, u32 product, unsigned type = HID_TYPE_OTHER) {
            hid->bus = bus;
            hid->vendor = vendor;
            hid->product = product;
            hid->type = type;
            hid->quirks = unsigned(hid_lookup_quirk(hid));
            return hid->quirks;
        };
        // Quirks and the ignore decision are checked apart. The device 0x05ac:0x020e has the same
        // quirks twice but is ignored only as a USB mouse, and the last two rows are ignored
        // without any quirk bit.
        struct quirk_case {
            u16 bus;
            u32 vendor, product;
            unsigned type;
            unsigned long quirks;
            bool ignored;
        } cases[] = {
            {BUS_USB, 0x5749, 0x0002, HID_TYPE_OTHER, 0, false},
            {BUS_USB, 0x0460, 0x0004, HID_TYPE_OTHER, HID_QUIRK_IGNORE, true},
            {BUS_BLUETOOTH, 0x0458, 0x0058, HID_TYPE_OTHER, HID_QUIRK_IGNORE, true},
            {BUS_USB, 0x05ac, 0x020e, HID_TYPE_USBMOUSE, HID_QUIRK_IGNORE_MOUSE | HID_QUIRK_HAVE_SPECIAL_DRIVER, true},
            {BUS_USB, 0x05ac, 0x020e, HID_TYPE_OTHER, HID_QUIRK_IGNORE_MOUSE | HID_QUIRK_HAVE_SPECIAL_DRIVER, false},
            {BUS_USB, 0x09da, 0x0006, HID_TYPE_OTHER, HID_QUIRK_HAVE_SPECIAL_DRIVER, false},
            {BUS_USB, 0x046d, 0xc077, HID_TYPE_OTHER, HID_QUIRK_ALWAYS_POLL, false},
            {BUS_USB, 0x04f3, 0x1234, HID_TYPE_OTHER, HID_QUIRK_ALWAYS_POLL, false}, // product "any"
            {BUS_USB, 0x0404, 0x0301, HID_TYPE_OTHER, HID_QUIRK_NO_INIT_REPORTS, false},
            {BUS_USB, 0x046d, 0xc120, HID_TYPE_OTHER, 0, true},
            {BUS_USB, 0x0b57, 0x6000, HID_TYPE_OTHER, 0, true},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.vendor) + ":" + std::to_string(c.product));
            EXPECT_EQ(with_ids(c.bus, c.vendor, c.product, c.type), c.quirks);
            EXPECT_EQ(hid_ignore(hid), c.ignored);
        }
        // A parameter: three 0x-prefixed numbers set the bits; without the prefixes it is refused.
        char good[] = "0x046d:0xc077:0x40", keep[] = "0x0460:0x0004:0x40000000", bad[] = "046d:c077:40";
        // The count passed below is 4, so the null in the last place belongs to the list and has
        // to be tolerated.
        char *params[] = {good, keep, bad, nullptr};
        test_log::clear();
        // The result is 0 in spite of the malformed entry, which is logged and passed over while
        // the other two take effect.
        EXPECT_EQ(hid_quirks_init(params, BUS_USB, 4), 0);
        EXPECT_TRUE(logged("Could not parse HID quirk module param 046d:c077:40")) << test_log::plain();
        EXPECT_FALSE(logged("param 0x046d"));
        // The parameter's 0x40 replaces the built-in quirks for these ids: ALWAYS_POLL, seen in
        // the table above, is no longer set.
        EXPECT_EQ(with_ids(BUS_USB, 0x046d, 0xc077), HID_QUIRK_MULTI_INPUT);
        // Bit 30 keeps a device of the ignore list.
        EXPECT_EQ(with_ids(BUS_USB, 0x0460, 0x0004), HID_QUIRK_NO_IGNORE);
        EXPECT_FALSE(hid_ignore(hid));
        // The same bus, vendor and product again replaces the entry.
        char again[] = "0x046d:0xc077:0x8";
        char *params2[] = {again};
        EXPECT_EQ(hid_quirks_init(params2, BUS_USB, 1), 0);
        // Replaced and not merged: 0x40 combined with 0x8 would have left MULTI_INPUT set as well.
        EXPECT_EQ(with_ids(BUS_USB, 0x046d, 0xc077), HID_QUIRK_NOGET);
        // Dropping the parameter entries brings the built-in answers back, ALWAYS_POLL for one
        // device and IGNORE for the other.
        hid_quirks_exit(BUS_USB);
        EXPECT_EQ(with_ids(BUS_USB, 0x046d, 0xc077), HID_QUIRK_ALWAYS_POLL);
        EXPECT_TRUE(hid_ignore(hid) == false);
        EXPECT_EQ(with_ids(BUS_USB, 0x0460, 0x0004), HID_QUIRK_IGNORE);
        // The device was allocated but never added, so giving up its reference is enough to end
        // it.
        put_device(&hid->dev);
    });
}

// ---- Raw access ------------------------------------------------------------------------------

namespace {

// A keyboard on the test transport added to the bus "hid", bound by hid-generic as a hidraw node.
hid_device *added_keyboard(const hid_ll_driver *ll = &tp_driver)
{
    // Resets the shared transport, so no other device may be live. The ll argument chooses between
    // a transport without and one with an output call.
    tp = transport{};
    tp.rdesc = boot_keyboard;
    hid_device *hid = hid_allocate_device();
    hid->ll_driver = ll;
    hid->bus = BUS_USB;
    // The quirk test above expects no quirks for these ids and that they are not ignored, so the
    // add is not turned away.
    hid->vendor = 0x5749;
    hid->product = 0x0002;
    hid->version = 0x0111;
    strscpy(hid->name, "test keyboard", sizeof(hid->name));
    strscpy(hid->phys, "test-phys/input0", sizeof(hid->phys));
    EXPECT_EQ(hid_add_device(hid), 0);
    return hid;
}

// Goes from the device to an open descriptor: the minor gives the class device's name, whose
// device number opens the node in the tree. Returns a descriptor or a negative error. The default
// flags are non-blocking, so a read from an empty queue gives -EAGAIN instead of hanging the test.
long open_raw(files_test::tree &t, hid_device *hid, int flags = O_RDWR | O_NONBLOCK)
{
    std::string nm = "hidraw" + std::to_string(hidraw_minor(hid));
    const char *name = nm.c_str();
    device *d = class_find_device(&hidraw_class, nullptr, name, device_match_name);
    EXPECT_NE(d, nullptr);
    if (!d)
        return -ENODEV;
    // Copied before put_device, because d must not be used once its reference is given up.
    u32 devt = d->devt;
    put_device(d);
    return input_test::open_node(t, devt, flags);
}

// Asks the file's poll hook for its current mask; the null table means that no waiter is set up.
// The descriptor has to be open, as the result of fget is used unchecked.
unsigned poll_of(long fd)
{
    struct file *f = fget(unsigned(fd));
    unsigned m = f->f_op->poll(f, nullptr);
    fput(f);
    return m;
}

std::vector<u8> read_raw(long fd, size_t count, long *n)
{
    *n = ksys_read(unsigned(fd), ubuf(), count);
    // On an error *n is negative and the vector comes back empty, so callers check n for the code.
    std::string s = test_user::read(ubuf(), *n > 0 ? size_t(*n) : 0);
    return std::vector<u8>(s.begin(), s.end());
}

} // namespace

TEST(HidRaw, ReportsQueuesAndWrites)
{
    input_test::run_chardev({hid_up, hid_generic_init}, [](files_test::tree &t) {
        hid_device *hid = added_keyboard();
        ASSERT_EQ(hid->driver != nullptr, true);
        EXPECT_EQ(hid->claimed, HID_CLAIMED_INPUT | HID_CLAIMED_HIDRAW);
        EXPECT_TRUE(logged("hidraw")) << test_log::plain();
        long a = open_raw(t, hid), b = open_raw(t, hid);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        // Two open files share one transport open; the transport is closed again with the last of
        // them.
        EXPECT_EQ(tp.opened, 1);
        // Nothing is queued yet, so the node is writable but not readable.
        EXPECT_EQ(poll_of(a), unsigned(POLLOUT | POLLWRNORM));
        long n;
        read_raw(a, 8, &n);
        EXPECT_EQ(n, -EAGAIN);
        // 63 reports fill a's queue; b drains as they come.
        for (int i = 1; i <= 64; i++) {
            std::vector<u8> r = {0, 0, u8(i), 0, 0, 0, 0, 0};
            EXPECT_EQ(feed(hid, r), 0);
            // Each open file has a queue of its own: b is emptied on every round and sees all 64
            // reports, whatever happens to a's.
            std::vector<u8> got = read_raw(b, 8, &n);
            EXPECT_EQ(got, r);
        }
        EXPECT_EQ(poll_of(a), unsigned(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));
        for (int i = 1; i <= 63; i++) {
            // A read shorter than the report returns its start; the rest is gone.
            std::vector<u8> got = read_raw(a, i == 1 ? 3 : 8, &n);
            // The first read asks for 3 bytes so that the key in byte 2 is still included. The
            // second read must begin with report 2 and not with the rest of report 1.
            ASSERT_EQ(n, i == 1 ? 3 : 8);
            EXPECT_EQ(got[2], u8(i));
        }
        read_raw(a, 8, &n);
        // Report 64 is missing: with 63 waiting, a's queue kept the old reports and dropped the
        // new one.
        EXPECT_EQ(n, -EAGAIN);

        // Writes: 1 and 16385 bytes refused with a warning; 2 bytes go out as a set report.
        test_log::clear();
        static std::string big(16385, '\0');
        void *u = test_user::place(big);
        // One byte would be a report number without data, and 16385 is one more than the largest
        // buffer.
        EXPECT_EQ(ksys_write(unsigned(a), static_cast<char *>(u), 1), -EINVAL);
        EXPECT_TRUE(logged("passed too short report")) << test_log::plain();
        EXPECT_EQ(ksys_write(unsigned(a), static_cast<char *>(u), 16385), -EINVAL);
        EXPECT_TRUE(logged("passed too large report")) << test_log::plain();
        tp.requests.clear();
        // The length is given because the string starts with a zero byte, which would otherwise
        // end it at once.
        void *led = test_user::place(std::string("\x00\x01", 2));
        EXPECT_EQ(ksys_write(unsigned(a), static_cast<char *>(led), 2), 2);
        // tp_driver has no output call, so the write arrives as a set-report request, with the
        // report number still in byte 0.
        ASSERT_EQ(tp.requests.size(), 1u);
        EXPECT_EQ(tp.requests[0].reqtype, HID_REQ_SET_REPORT);
        EXPECT_EQ(tp.requests[0].rtype, HID_OUTPUT_REPORT);
        EXPECT_EQ(tp.requests[0].data, (std::vector<u8>{0x00, 0x01}));

        ksys_close(unsigned(a));
        ksys_close(unsigned(b));
        EXPECT_EQ(tp.closed, 1);
        hid_destroy_device(hid);
        // Stopped by the destruction, after both files had been closed.
        EXPECT_EQ(tp.stopped, 1);
    });
}

TEST(HidRaw, IoctlsRevokeAndRemoval)
{
    input_test::run_chardev({hid_up, hid_generic_init}, [](files_test::tree &t) {
        hid_device *hid = added_keyboard(&tp_driver_out);
        long fd = open_raw(t, hid);
        ASSERT_GE(fd, 0);
        std::string out;
        EXPECT_EQ(input_test::ioctl_mem(fd, HIDIOCGRDESCSIZE, "\0\0\0\0", 4, &out), 0);
        int size;
        ::memcpy(&size, out.data(), 4);
        EXPECT_EQ(size, int(boot_keyboard.size()));
        hidraw_report_descriptor d = {};
        // The size is the caller's limit, so 4095 is accepted for a 63-byte descriptor and 4096 is
        // the first one refused. The answer starts with the 4-byte size, which is why the
        // comparison skips 4 bytes.
        d.size = 4095;
        EXPECT_EQ(input_test::ioctl_mem(fd, HIDIOCGRDESC, &d, sizeof d, &out), 0);
        EXPECT_EQ(std::vector<u8>(out.begin() + 4, out.begin() + 4 + long(boot_keyboard.size())), boot_keyboard);
        d.size = 4096;
        EXPECT_EQ(input_test::ioctl_mem(fd, HIDIOCGRDESC, &d, sizeof d), -EINVAL);
        // ioctl_on passes the number itself as the argument, and 16 is no usable user address.
        EXPECT_EQ(input_test::ioctl_on(fd, HIDIOCGRDESCSIZE, 16), -EFAULT);
        hidraw_devinfo info = {};
        EXPECT_EQ(input_test::ioctl_mem(fd, HIDIOCGRAWINFO, &info, sizeof info, &out), 0);
        ::memcpy(&info, out.data(), sizeof info);
        EXPECT_EQ(info.bustype, 3u);
        EXPECT_EQ(info.vendor, 0x5749);
        EXPECT_EQ(info.product, 0x0002);
        // The name into 4 bytes: 4 bytes, no terminator; into 64: the name and its zero.
        char name[64] = {};
        EXPECT_EQ(input_test::ioctl_mem(fd, HIDIOCGRAWNAME(4), name, 4, &out), 4);
        EXPECT_EQ(out, "test");
        // The result counts the bytes copied: the 16 characters of the path and its terminating
        // zero, fewer than the 64 offered.
        EXPECT_EQ(input_test::ioctl_mem(fd, HIDIOCGRAWPHYS(64), name, 64, &out), 17);
        EXPECT_EQ(std::string(out.c_str()), "test-phys/input0");
        // An unknown number under 'H' gives -ENOTTY, while another type letter, or number 0x04
        // with the write direction, gives -EINVAL.
        EXPECT_EQ(input_test::ioctl_on(fd, _IOR('H', 0x20, int), 0), -ENOTTY);
        EXPECT_EQ(input_test::ioctl_on(fd, _IOR('h', 0x01, int), 0), -EINVAL);
        EXPECT_EQ(input_test::ioctl_on(fd, _IOC(_IOC_WRITE, 'H', 0x04, 8), 0), -EINVAL);
        // Feature reports: a get returns what the device sends, byte 0 naming the report.
        tp.answer = {0x00, 0x11, 0x22};
        u8 feature[8] = {0x00};
        // The result is the length the transport answered, min(8, 3) = 3, and not the size of the
        // caller's buffer.
        EXPECT_EQ(input_test::ioctl_mem(fd, HIDIOCGFEATURE(8), feature, 8, &out), 3);
        EXPECT_EQ(out.substr(0, 3), std::string("\x00\x11\x22", 3));
        EXPECT_EQ(tp.requests.back().reqtype, HID_REQ_GET_REPORT);
        EXPECT_EQ(tp.requests.back().rtype, HID_FEATURE_REPORT);
        // A single byte has room for the report number alone and is refused, like the one-byte
        // write in the test before.
        EXPECT_EQ(input_test::ioctl_mem(fd, HIDIOCGFEATURE(1), feature, 1), -EINVAL);
        EXPECT_EQ(input_test::ioctl_on(fd, HIDIOCGFEATURE(8), 16), -EFAULT);
        EXPECT_EQ(input_test::ioctl_mem(fd, HIDIOCSFEATURE(3), feature, 3), 3);
        EXPECT_EQ(tp.requests.back().reqtype, HID_REQ_SET_REPORT);
        // An output report goes through the transport's output call when it has one.
        void *led = test_user::place(std::string("\x00\x02", 2));
        EXPECT_EQ(ksys_write(unsigned(fd), static_cast<char *>(led), 2), 2);
        // The same kind of write became a set-report request in the test before; here
        // tp_driver_out takes it through tp_output_report.
        ASSERT_EQ(tp.outputs.size(), 1u);

        // Revoke: only with 0; afterwards read, write and ioctl fail and poll says error and hang-up.
        EXPECT_EQ(input_test::ioctl_on(fd, HIDIOCREVOKE, 1), -EINVAL);
        // Revoking cuts the file off from the device but does not close it; the descriptor still
        // has to be closed at the end.
        EXPECT_EQ(input_test::ioctl_on(fd, HIDIOCREVOKE, 0), 0);
        long n;
        read_raw(fd, 8, &n);
        EXPECT_EQ(n, -ENODEV);
        EXPECT_EQ(ksys_write(unsigned(fd), static_cast<char *>(led), 2), -ENODEV);
        EXPECT_EQ(input_test::ioctl_mem(fd, HIDIOCGRDESCSIZE, "\0\0\0\0", 4), -ENODEV);
        // Masked, because the test makes no statement about the other poll bits.
        EXPECT_EQ(poll_of(fd) & (POLLERR | POLLHUP), unsigned(POLLERR | POLLHUP));
        // A revoked reader gets no reports; another still does.
        long other = open_raw(t, hid);
        EXPECT_EQ(feed(hid, {0, 0, 4, 0, 0, 0, 0, 0}), 0);
        read_raw(other, 8, &n);
        // This read also empties the queue, so the read after the removal finds nothing waiting
        // and has to report the error.
        EXPECT_EQ(n, 8);

        // The device removed under an open file: reads end with -EIO, poll with error and hang-up.
        hid_destroy_device(hid);
        read_raw(other, 8, &n);
        // Removal and revocation can be told apart by the read error: -EIO here, -ENODEV on the
        // revoked file. Other calls, such as this ioctl below, give -ENODEV in both cases.
        EXPECT_EQ(n, -EIO);
        EXPECT_EQ(poll_of(other) & (POLLERR | POLLHUP), unsigned(POLLERR | POLLHUP));
        EXPECT_EQ(input_test::ioctl_mem(other, HIDIOCGRDESCSIZE, "\0\0\0\0", 4), -ENODEV);
        // The class entry is gone although a file is still open, so no new open can find it. A
        // null result carries no reference to put back.
        EXPECT_EQ(class_find_device(&hidraw_class, nullptr, "hidraw0", device_match_name), nullptr);
        // Both files are closed after the device has been destroyed, so a close has to work
        // without it.
        ksys_close(unsigned(fd));
        ksys_close(unsigned(other));
    });
}
