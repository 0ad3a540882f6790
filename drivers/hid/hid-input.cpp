// HID input mapping: a parsed HID device becomes input devices, its usages events.  At connect
// the reports are grouped into nodes (one input device each), every usage gets an event type
// and code from the per-page tables below and the input devices get their capabilities and
// axis ranges; at run time the usage values become events (hats, wheels with their
// high-resolution multipliers, clamped variables, digitizer tools, keys) and every report ends
// with a synchronisation.  Keyboard LEDs go back to the device as output reports from a work
// item; keys can be remapped with the keymap calls, the scancodes being the usages; battery
// usages make power supplies of the class "power_supply".
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/hid.h>
#include <vorel/input.h>
#include <vorel/err.h>
#include <vorel/kernel.h>
#include <vorel/power_supply.h>
#include <vorel/timekeeping.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Turns the parsed reports of a device into registered input devices and then translates usage
// values into events. hidinput_connect drives the set-up: it groups the reports, has
// hidinput_configure_usage write a type and code into each usage, and registers the nodes that
// gained a capability. hidinput_hid_event reads those stored types and codes, keeping the pen tool
// in the report and the wheel remainder in the usage, and hidinput_report_event closes the report.
// The keymap calls rewrite the same usages, so a remapped key takes effect with the next value.
// hidinput_disconnect is also the error path of hidinput_connect.
constexpr unsigned EV_KEY = INPUT_TYPE_KEY, EV_REL = INPUT_TYPE_REL, EV_ABS = INPUT_TYPE_ABS,
                   EV_MSC = INPUT_TYPE_MISC, EV_LED = INPUT_TYPE_LED, EV_REP = INPUT_TYPE_REPEAT,
                   EV_FF = INPUT_TYPE_FF;
constexpr unsigned MSC_SERIAL = 0, MSC_SCAN = 4;
constexpr unsigned KEY_UNKNOWN = 240, KEY_VOLUMEDOWN = 114, KEY_VOLUMEUP = 115;
constexpr unsigned BTN_TOOL_RUBBER = 321, BTN_TOUCH = 330, BTN_MISC = 0x100;
constexpr unsigned REL_HWHEEL = 6, REL_WHEEL = 8, REL_MISC = 9, REL_WHEEL_HI_RES = 11, REL_HWHEEL_HI_RES = 12;
constexpr unsigned ABS_HAT0X = 0x10, ABS_VOLUME = 0x20, ABS_MISC = 0x28, ABS_MT_POSITION_X = 0x35;
constexpr unsigned LED_MISC = 8;
constexpr u32 HID_DG_TIPPRESSURE = 0x000d0030, HID_DG_INRANGE = 0x000d0032, HID_DG_INVERT = 0x000d003c,
              HID_DG_TIPSWITCH = 0x000d0042, HID_DG_ERASER = 0x000d0045, HID_DG_STYLUS = 0x000d0002,
              HID_DG_PEN = 0x000d0020, HID_DG_DIGITIZER = 0x000d0001, HID_DG_TOUCHSCREEN = 0x000d0004,
              HID_DG_TOUCHPAD = 0x000d0005;
constexpr unsigned HID_COLLECTION_NAMED_ARRAY = 4;

// Keyboard page ids 0x00-0xff -> key codes (0: ignored).
const u8 hid_keyboard_low[0xa0] = {
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,  //
    50,  49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,   //
    4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,  57,  12,  13,  26,  //
    27,  43,  43,  39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,  //
    65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106, //
    105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,  //
    72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190, //
    191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113, //
    115, 114, 240, 240, 240, 121, 240, 89,  93,  124, 92,  94,  95,  240, 240, 240, //
    122, 123, 90,  91,  85,  240, 240, 240, 240, 240, 240, 240, 111, 240, 240, 240, //
};
const u8 hid_keyboard_high[0x20] = {
    29,  42,  56,  125, 97,  54,  100, 126, 164, 166, 165, 163, 161, 115, 114, 113, //
    150, 158, 159, 128, 136, 177, 178, 176, 142, 152, 173, 140, 240, 240, 240, 240, //
};

// Needs an id below 256, which the caller checks. Id 0x04 reads the low table and gives 30, id
// 0xe0 reads slot 0 of the high table and gives 29, and the gap between the tables holds three
// codes besides the unknown key.
unsigned hid_keyboard_code(unsigned id)
{
    if (id < 0xa0)
        return hid_keyboard_low[id];
    if (id < 0xe0)
        return id == 0xb6 ? 179 : id == 0xb7 ? 180 : id == 0xd8 ? 111 : 240;
    return hid_keyboard_high[id - 0xe0];
}

struct id_code {
    u16 id;
    u16 code;
};

// Consumer page ids with their own key; every other non-zero id is the unknown key.
const id_code hid_consumer_keys[] = {
    {0x030, 116}, {0x031, 408}, {0x032, 142}, {0x034, 142}, {0x035, 228}, {0x036, 256}, {0x040, 139},
    {0x041, 353}, {0x042, 103}, {0x043, 108}, {0x044, 105}, {0x045, 106}, {0x046, 1},   {0x047, 78},
    {0x048, 74},  {0x060, 358}, {0x061, 370}, {0x063, 379}, {0x065, 212}, {0x069, 398}, {0x06a, 399},
    {0x06b, 401}, {0x06c, 400}, {0x06d, 375}, {0x06f, 225}, {0x070, 224}, {0x072, 431}, {0x073, 592},
    {0x074, 593}, {0x075, 244}, {0x076, 587}, {0x077, 588}, {0x078, 589}, {0x079, 230}, {0x07a, 229},
    {0x07c, 228}, {0x082, 241}, {0x083, 405}, {0x084, 28},  {0x088, 376}, {0x089, 377}, {0x08a, 150},
    {0x08b, 389}, {0x08c, 169}, {0x08d, 362}, {0x08e, 416}, {0x08f, 417}, {0x090, 396}, {0x091, 383},
    {0x092, 379}, {0x093, 386}, {0x094, 174}, {0x095, 138}, {0x096, 384}, {0x097, 378}, {0x098, 381},
    {0x09a, 366}, {0x09c, 402}, {0x09d, 403}, {0x0a0, 380}, {0x0b0, 207}, {0x0b1, 119}, {0x0b2, 167},
    {0x0b3, 208}, {0x0b4, 168}, {0x0b5, 163}, {0x0b6, 165}, {0x0b7, 166}, {0x0b8, 161}, {0x0b9, 410},
    {0x0bc, 439}, {0x0bf, 409}, {0x0cd, 164}, {0x0cf, 582}, {0x0d8, 586}, {0x0d9, 585}, {0x0e2, 113},
    {0x0e5, 209}, {0x0e9, 115}, {0x0ea, 114}, {0x0f5, 409}, {0x181, 576}, {0x182, 156}, {0x183, 171},
    {0x184, 421}, {0x185, 422}, {0x186, 423}, {0x187, 424}, {0x188, 425}, {0x189, 426}, {0x18a, 155},
    {0x18b, 427}, {0x18c, 428}, {0x18d, 429}, {0x18e, 397}, {0x18f, 577}, {0x190, 578}, {0x191, 219},
    {0x192, 140}, {0x193, 387}, {0x194, 144}, {0x196, 150}, {0x199, 216}, {0x19c, 433}, {0x19e, 152},
    {0x19f, 579}, {0x1a2, 580}, {0x1a3, 407}, {0x1a4, 412}, {0x1a6, 138}, {0x1a7, 235}, {0x1ab, 432},
    {0x1ae, 374}, {0x1b1, 581}, {0x1b4, 144}, {0x1b6, 442}, {0x1b7, 392}, {0x1b8, 393}, {0x1bc, 430},
    {0x1bd, 358}, {0x1cb, 583}, {0x1cc, 596}, {0x1cd, 597}, {0x1ce, 598}, {0x201, 181}, {0x202, 134},
    {0x203, 206}, {0x204, 174}, {0x207, 234}, {0x208, 210}, {0x209, 130}, {0x21a, 131}, {0x21b, 133},
    {0x21c, 137}, {0x21d, 135}, {0x21f, 136}, {0x221, 217}, {0x222, 354}, {0x223, 172}, {0x224, 158},
    {0x225, 159}, {0x226, 128}, {0x227, 173}, {0x22a, 156}, {0x22d, 418}, {0x22e, 419}, {0x22f, 420},
    {0x232, 372}, {0x233, 177}, {0x234, 178}, {0x23d, 176}, {0x25f, 223}, {0x269, 110}, {0x26a, 111},
    {0x279, 182}, {0x289, 232}, {0x28b, 233}, {0x28c, 231}, {0x29d, 584}, {0x29f, 120}, {0x2a2, 204},
    {0x2c7, 608}, {0x2c8, 609}, {0x2c9, 610}, {0x2ca, 611}, {0x2cb, 612}, {0x2cc, 613},
};

unsigned hid_consumer_code(unsigned id)
{
    for (const id_code &e : hid_consumer_keys)
        if (e.id == id)
            return e.code;
    return KEY_UNKNOWN;
}

// Returns -1 for a miss because 0 is a real code here: LED id 0x01 maps to code 0. Callers test
// for a negative result and ignore the usage.
int find_id(const id_code *table, unsigned n, unsigned id)
{
    for (unsigned i = 0; i < n; i++)
        if (table[i].id == id)
            return table[i].code;
    return -1;
}

const id_code hid_led_codes[] = {{0x01, 0}, {0x02, 1}, {0x03, 2}, {0x04, 3},  {0x05, 4}, {0x27, 5},
                                 {0x4c, 6}, {0x09, 7}, {0x4b, 8}, {0x19, 9}, {0x4d, 10}};
const u16 hid_gd_system_keys[16] = {0, 116, 142, 143, 438, 139, 148, 138, 174, 353, 106, 105, 103, 108, 356, 408};
const id_code hid_simulation_axes[] = {{0xba, 7}, {0xbb, 6}, {0xc4, 9}, {0xc5, 10}, {0xc8, 8}};
const id_code hid_ff7f_keys[] = {{0x21, 210}, {0x70, 211}, {0x71, 212}, {0x72, 213}, {0x73, 214}, {0x80, 215},
                                 {0x81, 216}, {0x82, 217}, {0x83, 218}, {0x84, 219}, {0x85, 220}, {0x86, 221}};

// Hat directions 0-8 as (x, y); anything else counts as 0.
const struct {
    s8 x, y;
} hid_hat_to_axis[9] = {{0, 0}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};

hid_device *input_hid(input_dev *dev) { return static_cast<hid_device *>(dev_get_drvdata(&dev->dev)); }

// Tells hidinput_connect whether any usage left a trace on the input device. A bit in any one map
// is enough, including an event type set without a code, such as key repeat.
bool input_has_caps(const input_dev *dev)
{
    return !bitmap_empty(dev->evbit, INPUT_EV_CNT) || !bitmap_empty(dev->keybit, INPUT_KEY_CNT) ||
           !bitmap_empty(dev->relbit, INPUT_REL_CNT) || !bitmap_empty(dev->absbit, INPUT_ABS_CNT) ||
           !bitmap_empty(dev->mscbit, INPUT_MSC_CNT) || !bitmap_empty(dev->ledbit, INPUT_LED_CNT) ||
           !bitmap_empty(dev->sndbit, INPUT_SND_CNT) || !bitmap_empty(dev->ffbit, INPUT_FF_CNT) ||
           !bitmap_empty(dev->swbit, INPUT_SW_CNT);
}

} // namespace

// ---- Mapping helpers -------------------------------------------------------------------------

void hid_map_usage(hid_input_node *hidinput, hid_usage *usage, unsigned long **bit, int *max, u8 type,
                   unsigned code)
{
    // Picks the capability map and the highest code that belong to the type. Only the usage is
    // written here; the bit in the map is set later, in hidinput_configure_usage, once duplicates
    // have been sorted out.
    input_dev *input = hidinput->input;
    unsigned long *bmap = nullptr;
    int limit = 0;
    switch (type) {
    case EV_ABS:
        bmap = input->absbit, limit = INPUT_ABS_MAX;
        break;
    case EV_REL:
        bmap = input->relbit, limit = INPUT_REL_MAX;
        break;
    case EV_KEY:
        bmap = input->keybit, limit = INPUT_KEY_MAX;
        break;
    case EV_LED:
        bmap = input->ledbit, limit = INPUT_LED_MAX;
        break;
    case EV_MSC:
        bmap = input->mscbit, limit = INPUT_MISC_MAX;
        break;
    case HID_EV_POWER:
        // Battery usages: a type without capability map, never sent.
        break;
    }
    // Codes beyond the map would make later bit operations write outside it, so they are refused.
    // Type 0 marks the usage as unmapped and the null map makes hidinput_configure_usage stop
    // early; the warning is rate limited because a descriptor can hold many such usages.
    if (bmap && int(code) > limit) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            pr_warn("%s: Invalid code %d type %d\n", input->name, int(code), int(type));
        usage->type = 0;
        usage->code = 0;
        *bit = nullptr;
        return;
    }
    usage->type = type;
    usage->code = u16(code);
    *bit = bmap;
    *max = limit;
}

void hid_map_usage_clear(hid_input_node *hidinput, hid_usage *usage, unsigned long **bit, int *max, u8 type,
                         unsigned code)
{
    // Clearing the bit after mapping makes the code look free, so a second usage with the same
    // code is accepted instead of being treated as a duplicate. After a refused code the map is
    // null and there is nothing to clear.
    hid_map_usage(hidinput, usage, bit, max, type, code);
    if (*bit)
        clear_bit(usage->code, *bit);
}

// ---- Resolution ------------------------------------------------------------------------------

s32 hidinput_calc_abs_res(const hid_field *field, u16 code)
{
    s64 logical_extents = s64(field->logical_maximum) - field->logical_minimum;
    s64 physical_extents = s64(field->physical_maximum) - field->physical_minimum;
    s32 unit_exponent = field->unit_exponent;
    if (logical_extents <= 0 || physical_extents <= 0)
        return 0;
    // The axis code decides which units make sense; a unit that does not fit gives 0. Constant
    // factors are kept as integers and balanced by the exponent: 254 with one step down multiplies
    // the physical range by 25.4.
    switch (code) {
    case 0x00: case 0x01: case 0x02: case 0x30: case 0x31: case 0x35: case 0x36: case 0x3c: case 0x3d:
        if (field->unit == 0x11) {
            unit_exponent += 1;
        } else if (field->unit == 0x13) {
            physical_extents *= 254;
            unit_exponent -= 1;
        } else {
            return 0;
        }
        break;
    case 0x03: case 0x04: case 0x05: case 0x08: case 0x1a: case 0x1b:
        if (field->unit == 0x14) {
            logical_extents *= 573;
            unit_exponent += 1;
        } else if (field->unit != 0x12) {
            return 0;
        }
        break;
    case 0x18: case 0x3a:
        if (field->unit == 0xe111) {
            physical_extents *= 10197;
            unit_exponent -= 2;
        } else if (field->unit != 0x0101) {
            return 0;
        }
        break;
    default:
        return 0;
    }
    // Each step of the exponent is a factor of ten on one side; beyond 32 bits it is unusable.
    constexpr s64 limit = 0x7fffffff;
    // The exponent can be large, but both ranges are at least 1, so the limit is passed after ten
    // steps at most and the loop ends early. This also keeps the products far from overflowing 64
    // bits.
    for (; unit_exponent < 0; unit_exponent++) {
        logical_extents *= 10;
        if (logical_extents > limit)
            return 0;
    }
    for (; unit_exponent > 0; unit_exponent--) {
        physical_extents *= 10;
        if (physical_extents > limit)
            return 0;
    }
    if (logical_extents > limit || physical_extents > limit)
        return 0;
    // Adding half the divisor rounds to the nearest integer. For code 0x00, a logical range of
    // 4000 over a physical range of 100, with unit 0x11 and exponent -1, reaches this line as 4000
    // and 100 and gives 40.
    return s32((logical_extents + physical_extents / 2) / physical_extents);
}

// ---- Keymap ----------------------------------------------------------------------------------

namespace {

// How hidinput_find_key matches a usage.
enum class key_match { index, scancode, keycode };

// Walks the key-or-unmapped usages of the input and output reports in list order; stops at the
// first that matches (its position among them, its usage or its key code), giving its position.
hid_usage *hidinput_find_key(hid_device *hid, key_match how, unsigned value, unsigned *index)
{
    // The position counts each usage that is a key or unmapped, across both report types, so it
    // stays the same when hidinput_setkeycode turns an unmapped usage into a key.
    unsigned cur = 0;
    for (unsigned k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++)
        for (hid_report *report : list_entries(&hid->report_enum[k].report_list, &hid_report::list))
            for (unsigned i = 0; i < report->maxfield; i++) {
                hid_field *field = report->field[i];
                for (unsigned j = 0; j < field->maxusage; j++) {
                    hid_usage *usage = field->usage + j;
                    if (usage->type != EV_KEY && usage->type != 0)
                        continue;
                    // A scancode is the usage page and id together, so several usages can share
                    // one and the first in list order wins. Matching by key code leaves out
                    // unmapped usages, whose code 0 would otherwise match a search for 0.
                    bool match = how == key_match::index      ? cur == value
                                 : how == key_match::scancode ? (usage->hid & (HID_USAGE_PAGE | HID_USAGE)) == value
                                                              : usage->type == EV_KEY && usage->code == value;
                    if (match) {
                        if (index)
                            *index = cur;
                        return usage;
                    }
                    cur++;
                }
            }
    return nullptr;
}

hid_usage *hidinput_locate_usage(hid_device *hid, const keymap_entry *ke, unsigned *index)
{
    if (ke->flags & INPUT_KEYMAP_BY_INDEX)
        return hidinput_find_key(hid, key_match::index, ke->index, index);
    unsigned scancode;
    if (input_scancode_to_scalar(ke, &scancode))
        return nullptr;
    return hidinput_find_key(hid, key_match::scancode, scancode, index);
}

int hidinput_getkeycode(input_dev *dev, keymap_entry *ke)
{
    hid_device *hid = input_hid(dev);
    unsigned index;
    hid_usage *usage = hidinput_locate_usage(hid, ke, &index);
    if (!usage)
        return -EINVAL;
    // An unmapped usage reports key code 0, so user space can list it and give it a key. Index and
    // scancode are both filled in, whichever of the two the caller used for the lookup.
    ke->keycode = usage->type == EV_KEY ? usage->code : 0;
    ke->index = u16(index);
    u32 scancode = usage->hid & (HID_USAGE_PAGE | HID_USAGE);
    ke->len = sizeof(scancode);
    memcpy(ke->scancode, &scancode, sizeof(scancode));
    return 0;
}

int hidinput_setkeycode(input_dev *dev, const keymap_entry *ke, unsigned *old_keycode)
{
    hid_device *hid = input_hid(dev);
    hid_usage *usage = hidinput_locate_usage(hid, ke, nullptr);
    // The range check comes before any change, as a larger code would set a bit outside the key
    // map. On failure neither the usage nor the caller's old key code is written.
    if (!usage || ke->keycode > INPUT_KEY_MAX)
        return -EINVAL;
    *old_keycode = usage->type == EV_KEY ? usage->code : 0;
    usage->type = EV_KEY;
    usage->code = u16(ke->keycode);
    // The old bit is cleared before the new one is set, so mapping a key to the code it already
    // has leaves it announced. The usage was changed before the search below, which therefore
    // finds the old code only where it is still in use.
    clear_bit(*old_keycode, dev->keybit);
    set_bit(usage->code, dev->keybit);
    // The old code stays announced while another usage still gives it.
    if (hidinput_find_key(hid, key_match::keycode, *old_keycode, nullptr))
        set_bit(*old_keycode, dev->keybit);
    return 0;
}

// ---- LEDs ------------------------------------------------------------------------------------

hid_field *hidinput_get_led_field(hid_device *hid)
{
    for (hid_report *report :
         list_entries(&hid->report_enum[HID_OUTPUT_REPORT].report_list, &hid_report::list))
        for (unsigned i = 0; i < report->maxfield; i++) {
            hid_field *field = report->field[i];
            for (unsigned j = 0; j < field->maxusage; j++)
                if (field->usage[j].type == EV_LED)
                    return field;
        }
    return nullptr;
}

// Runs as a work item because hidinput_input_event can be called where sleeping is not allowed,
// while the allocation and the transfer here may sleep. The LED values are already stored in the
// field, so the worker sends whatever is current when it runs.
void hidinput_led_worker(work_item *work)
{
    hid_device *hid = container_of(work, hid_device, led_work);
    hid_field *field = hidinput_get_led_field(hid);
    if (!field)
        return;
    hid_report *report = field->report;
    if (hid->ll_driver->request) {
        hid->ll_driver->request(hid, report, HID_REQ_SET_REPORT);
        return;
    }
    u8 *buf = hid_alloc_report_buf(report, GFP_KERNEL);
    if (!buf)
        return;
    hid_output_report(report, buf);
    size_t len = hid_report_len(report) + (report->id > 0);
    int ret = hid_hw_output_report(hid, buf, len);
    if (ret == -ENOSYS)
        hid_hw_raw_request(hid, u8(report->id), buf, len, HID_OUTPUT_REPORT, HID_REQ_SET_REPORT);
    kfree(buf);
}

int hidinput_input_event(input_dev *dev, unsigned type, unsigned code, int value)
{
    hid_device *hid = input_hid(dev);
    if (type == EV_FF)
        return input_ff_event(dev, type, code, value);
    if (type != EV_LED)
        return -1;
    hid_field *field;
    int offset = hidinput_find_field(hid, type, code, &field);
    if (offset == -1) {
        hid_warn(hid, "event field not found\n");
        return -1;
    }
    hid_set_field(field, unsigned(offset), value);
    schedule_work(&hid->led_work);
    return 0;
}

int hidinput_open(input_dev *dev) { return hid_hw_open(input_hid(dev)); }
void hidinput_close(input_dev *dev) { hid_hw_close(input_hid(dev)); }

} // namespace

int hidinput_find_field(hid_device *hid, unsigned type, unsigned code, hid_field **field)
{
    // Returns the position of the usage within its field, which hidinput_input_event passes on as
    // the offset for hid_set_field. The field pointer is overwritten for each candidate, so it is
    // meaningful only when the result is not -1.
    for (hid_report *report :
         list_entries(&hid->report_enum[HID_OUTPUT_REPORT].report_list, &hid_report::list))
        for (unsigned i = 0; i < report->maxfield; i++) {
            *field = report->field[i];
            for (unsigned j = 0; j < (*field)->maxusage; j++)
                if ((*field)->usage[j].type == type && (*field)->usage[j].code == code)
                    return int(j);
        }
    return -1;
}

int hidinput_count_leds(hid_device *hid)
{
    int count = 0;
    for (hid_report *report :
         list_entries(&hid->report_enum[HID_OUTPUT_REPORT].report_list, &hid_report::list))
        for (unsigned i = 0; i < report->maxfield; i++) {
            hid_field *field = report->field[i];
            // A field may list more usages than it reports values, so the index is checked against
            // report_count before the value is read.
            for (unsigned j = 0; j < field->maxusage; j++)
                if (field->usage[j].type == EV_LED && j < field->report_count && field->value[j])
                    count++;
        }
    return count;
}

// ---- Batteries -------------------------------------------------------------------------------

namespace {

constexpr unsigned HID_BATTERY_QUIRK_PERCENT = 1u << 0, HID_BATTERY_QUIRK_FEATURE = 1u << 1,
                   HID_BATTERY_QUIRK_IGNORE = 1u << 2, HID_BATTERY_QUIRK_AVOID_QUERY = 1u << 3,
                   HID_BATTERY_QUIRK_DYNAMIC = 1u << 4;
constexpr s64 HID_BATTERY_RATELIMIT_NS = 30ll * 1000 * 1000 * 1000;

// The quirk bits sit in the last member of each entry. A full product id must stand before a
// wildcard entry for the same bus and vendor, so that the lookup meets it first: 0x2f81 gets its
// own flag, other ids of that vendor get the wildcard's.
const hid_device_id hid_battery_quirks[] = {
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x023a, HID_BATTERY_QUIRK_PERCENT | HID_BATTERY_QUIRK_FEATURE},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x0239, HID_BATTERY_QUIRK_PERCENT | HID_BATTERY_QUIRK_FEATURE},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x0255, HID_BATTERY_QUIRK_PERCENT | HID_BATTERY_QUIRK_FEATURE},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x0256, HID_BATTERY_QUIRK_PERCENT | HID_BATTERY_QUIRK_FEATURE},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x022c, HID_BATTERY_QUIRK_PERCENT | HID_BATTERY_QUIRK_FEATURE},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x030e, HID_BATTERY_QUIRK_IGNORE},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x056e, 0x0061, HID_BATTERY_QUIRK_IGNORE},
    {BUS_USB, HID_GROUP_ANY, 0x05e0, 0x1200, HID_BATTERY_QUIRK_IGNORE},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x0b05, 0x8502, HID_BATTERY_QUIRK_IGNORE},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x046d, 0xb309, HID_BATTERY_QUIRK_IGNORE},
    {BUS_USB, HID_GROUP_ANY, 0x28bd, 0x0935, HID_BATTERY_QUIRK_AVOID_QUERY},
    {BUS_USB, HID_GROUP_ANY, 0x28bd, 0x0934, HID_BATTERY_QUIRK_AVOID_QUERY},
    {BUS_USB, HID_GROUP_ANY, 0x28bd, 0x0933, HID_BATTERY_QUIRK_AVOID_QUERY},
    {BUS_I2C, HID_GROUP_ANY, 0x04f3, 0x2f81, HID_BATTERY_QUIRK_AVOID_QUERY},
    {BUS_I2C, HID_GROUP_ANY, 0x04f3, HID_ANY_ID, HID_BATTERY_QUIRK_DYNAMIC},
    {BUS_USB, HID_GROUP_ANY, 0x04f3, HID_ANY_ID, HID_BATTERY_QUIRK_DYNAMIC},
    {},
};

unsigned find_battery_quirk(hid_device *hdev)
{
    const hid_device_id *id = hid_match_id(hdev, hid_battery_quirks);
    return id ? unsigned(id->driver_data) : 0;
}

const power_supply_property hidinput_battery_props[] = {
    POWER_SUPPLY_PROP_PRESENT, POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_MODEL_NAME, POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_SCOPE,
};

s64 battery_now() { return s64(ktime_get()); }

// Converts a raw value to percent of the range from min to max: with 0 to 255, 128 gives 12800 /
// 255 = 50. A value outside the range, or an empty range, is returned as it is. The 64-bit product
// avoids overflow with wide ranges.
int hidinput_scale_battery_capacity(hid_battery *bat, int value)
{
    if (bat->min < bat->max && value >= bat->min && value <= bat->max)
        value = int((s64(value) - bat->min) * 100 / (s64(bat->max) - bat->min));
    return value;
}

int hidinput_query_battery_capacity(hid_battery *bat)
{
    u8 *buf = static_cast<u8 *>(kmalloc(4, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int ret = hid_hw_raw_request(bat->dev, u8(bat->report_id), buf, 4, u8(bat->report_type), HID_REQ_GET_REPORT);
    // The value is taken from the second byte, behind the report id, so fewer than 2 bytes hold no
    // value. Transport errors are negative and end up here too; they are reported as -ENODATA.
    if (ret < 2) {
        kfree(buf);
        return -ENODATA;
    }
    ret = hidinput_scale_battery_capacity(bat, buf[1]);
    kfree(buf);
    return ret;
}

int hidinput_get_battery_property(power_supply *psy, power_supply_property prop, power_supply_value *val)
{
    auto *bat = static_cast<hid_battery *>(power_supply_get_drvdata(psy));
    hid_device *dev = bat->dev;
    int value, ret = 0;
    switch (prop) {
    case POWER_SUPPLY_PROP_PRESENT:
        val->intval = bat->present;
        break;
    case POWER_SUPPLY_PROP_ONLINE:
        val->intval = 1;
        break;
    case POWER_SUPPLY_PROP_CAPACITY:
        // The device is asked only until its first own report arrives; from then on the values
        // kept by hidinput_update_battery are used. With avoid_query set it is not asked at all,
        // and the capacity stays 0 until a report comes.
        if (bat->status != HID_BATTERY_REPORTED && !bat->avoid_query) {
            value = hidinput_query_battery_capacity(bat);
            if (value < 0)
                return value;
        } else {
            value = bat->capacity;
        }
        val->intval = value;
        break;
    case POWER_SUPPLY_PROP_MODEL_NAME:
        val->strval = dev->name;
        break;
    case POWER_SUPPLY_PROP_STATUS:
        // A successful query is stored here and moves the state from unknown to queried, which
        // makes the charge status readable. The queried state does not stop further queries; the
        // reported state does.
        if (bat->status != HID_BATTERY_REPORTED && !bat->avoid_query) {
            value = hidinput_query_battery_capacity(bat);
            if (value < 0)
                return value;
            bat->capacity = value;
            bat->status = HID_BATTERY_QUERIED;
        }
        val->intval = bat->status == HID_BATTERY_UNKNOWN ? POWER_SUPPLY_STATUS_UNKNOWN : bat->charge_status;
        break;
    case POWER_SUPPLY_PROP_SCOPE:
        val->intval = POWER_SUPPLY_SCOPE_DEVICE;
        break;
    default:
        ret = -EINVAL;
    }
    return ret;
}

void hidinput_battery_unlink(void *data)
{
    list_del(&static_cast<hid_battery *>(data)->list);
}

hid_battery *hidinput_find_battery(hid_device *dev, unsigned report_id)
{
    for (hid_battery *bat : list_entries(&dev->batteries, &hid_battery::list))
        if (bat->report_id == report_id)
            return bat;
    return nullptr;
}

void hidinput_setup_battery(hid_device *dev, unsigned report_type, hid_field *field, bool is_percentage)
{
    unsigned report_id = field->report->id;
    // Several usages may describe one battery, so the report id is the key: a second usage with
    // the same id keeps the first battery. Feature reports are walked first in hidinput_connect,
    // so their battery wins over one from an input report with that id.
    if (hidinput_find_battery(dev, report_id))
        return;
    unsigned quirks = find_battery_quirk(dev);
    if (quirks & HID_BATTERY_QUIRK_IGNORE)
        return;
    auto *desc = static_cast<power_supply_desc *>(devm_kzalloc(&dev->dev, sizeof(power_supply_desc), GFP_KERNEL));
    auto *bat = static_cast<hid_battery *>(devm_kzalloc(&dev->dev, sizeof(hid_battery), GFP_KERNEL));
    char *name = devm_kasprintf(&dev->dev, GFP_KERNEL, "hid-%s-battery-%d",
                                dev->uniq[0] ? dev->uniq : dev_name(&dev->dev), int(report_id));
    if (!desc || !bat || !name)
        goto err_free;
    desc->name = name;
    desc->type = POWER_SUPPLY_TYPE_BATTERY;
    desc->properties = hidinput_battery_props;
    desc->num_properties = ARRAY_SIZE(hidinput_battery_props);
    desc->get_property = hidinput_get_battery_property;
    bat->dev = dev;
    // When the value is already in percent, a range of 0 to 100 makes the scaling an identity: 57
    // * 100 / 100 = 57. Otherwise the field's logical range is used.
    if ((quirks & HID_BATTERY_QUIRK_PERCENT) || is_percentage) {
        bat->min = 0;
        bat->max = 100;
    } else {
        bat->min = field->logical_minimum;
        bat->max = field->logical_maximum;
    }
    bat->report_type = (quirks & HID_BATTERY_QUIRK_FEATURE) ? unsigned(HID_FEATURE_REPORT) : report_type;
    bat->report_id = report_id;
    bat->charge_status = POWER_SUPPLY_STATUS_DISCHARGING;
    bat->status = HID_BATTERY_UNKNOWN;
    bat->avoid_query = (report_type == HID_INPUT_REPORT && field->physical == HID_DG_PEN) ||
                       (quirks & HID_BATTERY_QUIRK_AVOID_QUERY);
    // With the dynamic quirk the battery counts as absent until the first usable value or charging
    // state arrives, when hidinput_update_battery sets this to true.
    bat->present = !(quirks & HID_BATTERY_QUIRK_DYNAMIC);
    {
        // The inner block limits the scope of the configuration: C++ does not allow the earlier
        // jump to err_free to pass over an initialised variable that is still in scope at the
        // label.
        power_supply_config cfg = {};
        cfg.drv_data = bat;
        bat->ps = devm_power_supply_register(&dev->dev, desc, &cfg);
        if (IS_ERR(bat->ps)) {
            hid_warn(dev, "can't register power supply: %d\n", int(PTR_ERR(bat->ps)));
            goto err_free;
        }
    }
    power_supply_powers(bat->ps, &dev->dev);
    list_add_tail(&bat->list, &dev->batteries);
    // Managed actions run in reverse order, so the battery leaves the list before its supply is
    // unregistered and its memory freed. If the action cannot be added it runs at once, and events
    // no longer find this battery.
    devm_add_action_or_reset(&dev->dev, hidinput_battery_unlink, bat);
    return;

err_free:
    if (name)
        devm_kfree(&dev->dev, name);
    if (bat)
        devm_kfree(&dev->dev, bat);
    if (desc)
        devm_kfree(&dev->dev, desc);
}

void hidinput_update_battery(hid_device *dev, unsigned report_id, hid_usage *usage, s32 value)
{
    hid_battery *bat = hidinput_find_battery(dev, report_id);
    if (!bat)
        return;
    // The charging usage carries a state, not a level, so it bypasses the range check and the rate
    // limit.
    if (usage->hid == HID_BAT_CHARGING) {
        bat->charge_status = value ? POWER_SUPPLY_STATUS_CHARGING : POWER_SUPPLY_STATUS_DISCHARGING;
        bat->present = true;
        power_supply_changed(bat->ps);
        return;
    }
    if ((usage->hid & HID_USAGE_PAGE) == HID_UP_DIGITIZER && value == 0)
        return; // no battery value on this report
    // Out-of-range values are dropped instead of clamped, so such a reading does not replace the
    // last stored capacity.
    if (value < bat->min || value > bat->max)
        return;
    int capacity = hidinput_scale_battery_capacity(bat, value);
    s64 now = battery_now();
    // Only repeats of the same percentage are held back. With 50 reported at second 0, another 50
    // at second 10 is dropped, 49 at second 11 is announced at once, and the limit then runs until
    // second 41.
    if (bat->status == HID_BATTERY_REPORTED && capacity == bat->capacity && now < bat->ratelimit_time)
        return;
    bat->capacity = capacity;
    bat->present = true;
    bat->status = HID_BATTERY_REPORTED;
    bat->ratelimit_time = now + HID_BATTERY_RATELIMIT_NS;
    power_supply_changed(bat->ps);
}

} // namespace

// ---- Configuring usages ----------------------------------------------------------------------

namespace {

const u32 hid_priority_usages[] = {HID_DG_ERASER, HID_DG_INVERT, HID_DG_TIPSWITCH, HID_DG_TIPPRESSURE,
                                   HID_DG_INRANGE};

bool is_relative(const hid_field *field) { return field->flags & HID_MAIN_ITEM_RELATIVE; }

hid_collection *usage_collection(hid_device *hid, hid_usage *usage)
{
    return usage->collection_index < hid->maxcollection ? &hid->collection[usage->collection_index] : nullptr;
}

// Gives one usage its event type and code, first from the driver's hook, then from the tables for
// its page, and announces the result in the input device. Battery usages keep a type without a
// capability bit; ignored usages end with type 0. Earlier usages influence later ones through the
// capability maps and the device quirks, so the order of the calls matters.
void hidinput_configure_usage(hid_input_node *hidinput, hid_field *field, hid_usage *usage, unsigned usage_index)
{
    input_dev *input = hidinput->input;
    hid_device *device = input_hid(input);
    unsigned long *bit = nullptr;
    int max = 0, code;
    const unsigned id = usage->hid & HID_USAGE;

    field->hidinput = hidinput;
// With map an already announced code stays visible, so a repeat is handled as a duplicate below;
// map_clear hides it, so several usages may share the code.
#define map(type, c) hid_map_usage(hidinput, usage, &bit, &max, type, c)
#define map_clear(type, c) hid_map_usage_clear(hidinput, usage, &bit, &max, type, c)

    if ((field->flags & HID_MAIN_ITEM_CONSTANT) || field->report_count < 1)
        goto ignore;
    // Of the output reports, only the LED and haptic pages take part in the mapping; other output
    // usages would announce events that the device does not send.
    if (field->report_type == HID_OUTPUT_REPORT && (usage->hid & HID_USAGE_PAGE) != HID_UP_LED &&
        (usage->hid & HID_USAGE_PAGE) != HID_UP_HAPTIC)
        goto ignore;

    {
        // Priorities: slots in ascending order, within a slot Eraser first and In Range last.
        s32 priority = s32(255 - (field->slot_idx & 0xff)) << 16;
        for (unsigned i = 0; i < ARRAY_SIZE(hid_priority_usages); i++)
            if (usage->hid == hid_priority_usages[i]) {
                // Tip Switch in slot 1 has index 2 and gets (254 << 16) + (3 << 8) = 0xfe0300. In
                // Range must follow the other pen usages because hidinput_hid_event uses it to
                // settle the tool state and then clears tool_active.
                priority += s32(5 - i) << 8;
                break;
            }
        if (usage_index < field->report_count)
            field->usages_priorities[usage_index] = priority;
    }

    if (device->driver->input_mapping) {
        // A positive result means the driver has filled in the usage, bit and max itself, a
        // negative one drops the usage, and 0 leaves the choice to the tables below.
        int ret = device->driver->input_mapping(device, hidinput, field, usage, &bit, &max);
        if (ret > 0)
            goto mapped;
        if (ret < 0)
            goto ignore;
    }

    switch (usage->hid & HID_USAGE_PAGE) {
    case 0x00000000:
        goto ignore;

    case HID_UP_KEYBOARD:
        set_bit(EV_REP, input->evbit);
        if (id < 256) {
            // Ids 0 to 3 have code 0 and are ignored. Other ids without a key of their own get the
            // unknown key, which map_clear lets any number of usages share.
            code = int(hid_keyboard_code(id));
            if (!code)
                goto ignore;
            map_clear(EV_KEY, unsigned(code));
        } else {
            map_clear(EV_KEY, KEY_UNKNOWN);
        }
        break;

    case HID_UP_BUTTON: {
        // Buttons count from 1 and codes from 0. Id 0 wraps to 65535, and the resulting code is
        // far beyond the key range, so hid_map_usage refuses it.
        u16 n = u16(id - 1);
        unsigned c;
        switch (field->application) {
        case HID_GD_MOUSE:
        case HID_GD_POINTER:
            c = 0x110 + n;
            break;
        case HID_GD_JOYSTICK:
            // The first 16 buttons have the joystick's own codes and the rest move to a range
            // shared with gamepads: button 1 gives 0x120, and button 17, with n = 16, gives 0x2c0.
            c = n <= 0xf ? 0x120 + n : 0x2b0 + n;
            break;
        case HID_GD_GAMEPAD:
            c = n <= 0xf ? 0x130 + n : 0x2b0 + n;
            break;
        case HID_CP_CONSUMER_CONTROL: {
            hid_collection *col = usage_collection(device, &field->usage[0]);
            if (col && col->type == HID_COLLECTION_NAMED_ARRAY && col->usage == 0x000c0003) {
                // Button 30 gives 0x290 + 29 = 0x2ad and button 31 gives 0x2a2 + 30 = 0x2c0, where
                // the second range begins.
                c = n < 30 ? 0x290 + n : 0x2a2 + n;
                break;
            }
            c = 0x100 + n;
            break;
        }
        default:
            switch (field->physical) {
            case HID_GD_MOUSE:
            case HID_GD_POINTER:
                c = 0x110 + n;
                break;
            case HID_GD_JOYSTICK:
                c = 0x120 + n;
                break;
            case HID_GD_GAMEPAD:
                c = 0x130 + n;
                break;
            default:
                c = 0x100 + n;
            }
        }
        map(EV_KEY, c);
        break;
    }

    case HID_UP_LED:
        code = find_id(hid_led_codes, ARRAY_SIZE(hid_led_codes), id);
        if (code < 0)
            goto ignore;
        map(EV_LED, unsigned(code));
        break;

    case HID_UP_GENDESK:
        if ((id & 0xf0) == 0x80) {
            if ((id & 0xf) == 0)
                goto unknown;
            map_clear(EV_KEY, hid_gd_system_keys[id & 0xf]);
            break;
        }
        if ((id & 0xf0) == 0x90) {
            if (id >= 0x90 && id <= 0x93) {
                // The values index hid_hat_to_axis: id 0x90 takes direction 1, which is (0, -1),
                // 0x91 takes 5, (0, 1), 0x92 takes 3, (1, 0), and 0x93 takes 7, (-1, 0).
                static const s16 dirs[4] = {1, 5, 3, 7};
                if (field->dpad)
                    goto ignore;
                usage->hat_dir = dirs[id - 0x90];
                map(EV_ABS, ABS_HAT0X);
                break;
            }
            if (id == 0x9b) {
                map_clear(EV_KEY, 591);
                break;
            }
            goto unknown;
        }
        if ((id & 0xf0) == 0xa0) {
            if ((id & 0xf) == 9)
                map_clear(EV_KEY, 248);
            else if ((id & 0xf) == 0xa)
                map_clear(EV_KEY, 590);
            else
                goto ignore;
            break;
        }
        if ((id & 0xf0) == 0xb0) {
            if ((id & 0xf) == 5)
                map_clear(EV_KEY, 227);
            else
                goto ignore;
            break;
        }
        if (field->application == HID_GD_SYSTEM_CONTROL)
            goto ignore;
        switch (id) {
        // The low digit of the id is the axis code for both types: 0x31 gives 1. Absolute axes use
        // map_clear, so a second usage for the same axis is accepted, while a second relative one
        // counts as a duplicate.
        case 0x30: case 0x31: case 0x33: case 0x34: case 0x35:
            if (is_relative(field))
                map(EV_REL, id & 0xf);
            else
                map_clear(EV_ABS, id & 0xf);
            break;
        case 0x32:
            if (is_relative(field))
                map(EV_REL, 2);
            else if (field->application == HID_DG_STYLUS || field->application == HID_DG_DIGITIZER ||
                     field->physical == HID_DG_STYLUS || field->physical == HID_DG_PEN ||
                     field->logical == HID_DG_PEN)
                map_clear(EV_ABS, 0x19);
            else
                map_clear(EV_ABS, 2);
            break;
        case 0x36:
        case 0x37:
            if (is_relative(field))
                map(EV_REL, id == 0x36 ? 6 : 7);
            else
                map(EV_ABS, id == 0x36 ? 6 : 7);
            break;
        case 0x38:
            if (is_relative(field)) {
                // The usage can hold one code only, so the plain wheel is announced by hand and
                // the usage takes the high-resolution one. hidinput_hid_event derives both events
                // from each value.
                set_bit(REL_WHEEL, input->relbit);
                map(EV_REL, REL_WHEEL_HI_RES);
            } else {
                map(EV_ABS, 8);
            }
            break;
        case 0x39:
            // Storing the logical range is what marks the usage as a hat: the event code and the
            // range set-up below test for hat_min below hat_max.
            usage->hat_min = s16(field->logical_minimum);
            usage->hat_max = s16(field->logical_maximum);
            map(EV_ABS, ABS_HAT0X);
            break;
        case 0x3d:
            map_clear(EV_KEY, 315);
            break;
        case 0x3e:
            map_clear(EV_KEY, 314);
            break;
        case 0xc6:
            if (field->application == HID_GD_WIRELESS_RADIO_CTLS) {
                map_clear(EV_KEY, 247);
                // Marking the field relative makes hidinput_hid_event release the key right after
                // each press, so a press alone yields a complete key stroke.
                field->flags |= HID_MAIN_ITEM_RELATIVE;
                break;
            }
            goto unknown;
        default:
            goto unknown;
        }
        break;

    case HID_UP_DIGITIZER:
        if ((field->application & 0xff) == 0x01)
            set_bit(0, input->propbit);
        else if ((field->application & 0xff) == 0x02)
            set_bit(1, input->propbit);
        switch (usage->hid & 0xff) {
        case 0x00:
            goto ignore;
        case 0x30:
            // Without a touch key so far, the quirk makes the event code derive touch from
            // pressure. If a tip switch follows later, its case withdraws the quirk and maps the
            // same key with map_clear, so the bit set here is no obstacle.
            if (!test_bit(BTN_TOUCH, input->keybit)) {
                device->quirks |= HID_QUIRK_NOTOUCH;
                set_bit(EV_KEY, input->evbit);
                set_bit(BTN_TOUCH, input->keybit);
            }
            map_clear(EV_ABS, 0x18);
            break;
        case 0x32:
            switch (field->physical) {
            case 0x000d0021:
                map(EV_KEY, 326);
                break;
            case 0x000d0022:
                map(EV_KEY, 325);
                break;
            case 0:
                if (field->application == HID_DG_TOUCHSCREEN || field->application == HID_DG_TOUCHPAD)
                    map_clear(EV_KEY, 325);
                else
                    map_clear(EV_KEY, 320);
                break;
            default:
                map(EV_KEY, 320);
            }
            break;
        case 0x33: case 0x42: case 0x43:
            device->quirks &= ~HID_QUIRK_NOTOUCH;
            map_clear(EV_KEY, BTN_TOUCH);
            break;
        case 0x3b:
            // The battery is created as a side effect. The usage then gets a type without a
            // capability map, so its set-up ends at the test for a null map and its values go to
            // hidinput_update_battery.
            hidinput_setup_battery(device, HID_INPUT_REPORT, field, false);
            map(HID_EV_POWER, 0);
            break;
        case 0x3c:
            device->quirks &= ~HID_QUIRK_NOINVERT;
            map_clear(EV_KEY, BTN_TOOL_RUBBER);
            break;
        case 0x3d:
            map_clear(EV_ABS, 0x1a);
            break;
        case 0x3e:
            map_clear(EV_ABS, 0x1b);
            break;
        case 0x44:
            map_clear(EV_KEY, 331);
            break;
        case 0x45:
            // An eraser without an earlier Invert usage sets the quirk, and a later Invert clears
            // it again. With the quirk the Eraser value alone can select and release the rubber
            // tool. The usage itself maps to touch, so the tool bit has to be set by hand.
            if (!test_bit(BTN_TOOL_RUBBER, input->keybit)) {
                device->quirks |= HID_QUIRK_NOINVERT;
                set_bit(BTN_TOOL_RUBBER, input->keybit);
            }
            map_clear(EV_KEY, BTN_TOUCH);
            break;
        case 0x46:
        case 0x5a:
            map_clear(EV_KEY, 332);
            break;
        case 0x5b:
        case 0x6e:
            map(EV_MSC, MSC_SERIAL);
            break;
        default:
            goto unknown;
        }
        break;

    case HID_UP_CONSUMER:
        if (id == 0x0e0) {
            map_clear(EV_ABS, ABS_VOLUME);
            break;
        }
        if (id == 0x238) {
            set_bit(REL_HWHEEL, input->relbit);
            map(EV_REL, REL_HWHEEL_HI_RES);
            break;
        }
        if (id == 0)
            goto ignore;
        map_clear(EV_KEY, hid_consumer_code(id));
        break;

    case HID_UP_SIMULATION:
        code = find_id(hid_simulation_axes, ARRAY_SIZE(hid_simulation_axes), id);
        if (code < 0)
            goto ignore;
        map(EV_ABS, unsigned(code));
        break;

    case HID_UP_GENDEVCTRLS:
        if (id == 0x20) {
            hidinput_setup_battery(device, HID_INPUT_REPORT, field, false);
            map(HID_EV_POWER, 0);
            break;
        }
        goto unknown;

    case HID_UP_TELEPHONY:
        if (id == 0x2f)
            map_clear(EV_KEY, 248);
        else if (id >= 0xb0 && id <= 0xbf)
            map_clear(EV_KEY, 0x200 + (id - 0xb0));
        else
            goto ignore;
        break;

    case HID_UP_PID:
        if (id == 0xa4)
            map_clear(EV_KEY, 303);
        else
            goto ignore;
        break;

    case HID_UP_BATTERY:
        if (id == 0x44) {
            // Creates no battery itself: the value reaches hidinput_update_battery, which has
            // something to update only if another usage with the same report id made a battery.
            map(HID_EV_POWER, 0);
            break;
        }
        if (id == 0x65) {
            hidinput_setup_battery(device, HID_INPUT_REPORT, field, true);
            map(HID_EV_POWER, 0);
            break;
        }
        goto unknown;

    case HID_UP_CAMERA:
        if (id == 0x20)
            map_clear(EV_KEY, 528);
        else if (id == 0x21)
            map_clear(EV_KEY, 212);
        else
            goto ignore;
        break;

    case 0x00ff0000:
        set_bit(EV_REP, input->evbit);
        goto ignore;

    case 0xff000000:
    case 0xff090000:
    case 0xff430000:
    case 0xffbc0000:
        goto ignore;

    case 0xff010000:
        set_bit(EV_REP, input->evbit);
        if (id == 0x01)
            map_clear(EV_KEY, 248);
        else if (id == 0x03)
            map_clear(EV_KEY, 224);
        else if (id == 0x04)
            map_clear(EV_KEY, 225);
        else
            goto ignore;
        break;

    case 0xff7f0000:
        set_bit(EV_REP, input->evbit);
        code = find_id(hid_ff7f_keys, ARRAY_SIZE(hid_ff7f_keys), id);
        if (code < 0)
            goto ignore;
        map_clear(EV_KEY, unsigned(code));
        break;

    default:
    unknown:
        // Fallback for usages without an entry: a one-bit field becomes a miscellaneous LED or
        // button, others a relative or absolute axis by their flag. These use map, so a second one
        // of a kind is a duplicate and is dropped or moved to the next free code.
        if (field->report_size == 1) {
            if (field->report->type == HID_OUTPUT_REPORT)
                map(EV_LED, LED_MISC);
            else
                map(EV_KEY, BTN_MISC);
        } else if (is_relative(field)) {
            map(EV_REL, REL_MISC);
        } else {
            map(EV_ABS, ABS_MISC);
        }
        break;
    }

mapped:
    // A null map comes from battery usages and from refused codes. In both cases the usage already
    // has its final type and there is nothing to announce.
    if (!bit)
        return;
    if (device->driver->input_mapped &&
        device->driver->input_mapped(device, hidinput, field, usage, &bit, &max) < 0)
        return; // the driver keeps the mapping it made
    set_bit(usage->type, input->evbit);
    // A code taken already: the next free one with the quirk, else the usage is a duplicate.
    while (usage->code <= unsigned(max) && test_bit(usage->code, bit)) {
        if (device->quirks & HID_QUIRK_INCREMENT_USAGE_ON_DUPLICATE) {
            // If button codes 0x100 and 0x101 are taken, another 0x100 becomes 0x102. With no free
            // code left the search returns max + 1, which ends the loop and is caught after it.
            usage->code = u16(_find_next_zero_bit(bit, unsigned(max) + 1, usage->code));
        } else {
            device->status |= HID_STAT_DUP_DETECTED;
            goto ignore;
        }
    }
    if (usage->code > unsigned(max))
        goto ignore;
    set_bit(usage->code, bit);

    if (usage->type == EV_ABS) {
        s32 a = field->logical_minimum, b = field->logical_maximum;
        if ((device->quirks & HID_QUIRK_BADPAD) && (usage->code == 0 || usage->code == 1)) {
            // The field's own limits are replaced too, because the event code clamps values to
            // them.
            a = field->logical_minimum = 0;
            b = field->logical_maximum = 255;
        }
        // Gamepads and joysticks get tolerances from their range: 0 to 1023 gives 1023 >> 8 = 3
        // for the fuzz and 1023 >> 4 = 63 for the flat zone. Other devices get none. 64 bits keep
        // the subtraction from overflowing.
        s64 range = s64(b) - a;
        if (field->application == HID_GD_GAMEPAD || field->application == HID_GD_JOYSTICK)
            input_set_abs_params(input, usage->code, a, b, int(range >> 8), int(range >> 4));
        else
            input_set_abs_params(input, usage->code, a, b, 0, 0);
        input->absinfo[usage->code].resolution = hidinput_calc_abs_res(field, usage->code);
        if (usage->code == ABS_MT_POSITION_X && !input->hint_events_per_packet)
            input->hint_events_per_packet = 60;
    }
    if (usage->hat_min < usage->hat_max || usage->hat_dir) {
        // A hat covers two axes, the code and the one after it, each running from -1 to 1 whatever
        // the logical range was. Setting both bits also keeps a second hat apart: with the
        // increment quirk it gets 0x12 instead of 0x10.
        for (unsigned i = usage->code; i < usage->code + 2u && i <= unsigned(max); i++) {
            input_set_abs_params(input, i, -1, 1, 0, 0);
            set_bit(i, input->absbit);
        }
        if (usage->hat_dir && !field->dpad)
            field->dpad = usage->code;
    }
    if (usage->type == EV_ABS && is_relative(field) && usage->code == ABS_VOLUME) {
        set_bit(KEY_VOLUMEUP, input->keybit);
        set_bit(KEY_VOLUMEDOWN, input->keybit);
    }
    if (usage->type == EV_KEY) {
        set_bit(EV_MSC, input->evbit);
        set_bit(MSC_SCAN, input->mscbit);
    }
    return;

ignore:
    // Type 0 makes the event code skip the usage, but hidinput_find_key still counts it, so it can
    // be given a key later through hidinput_setkeycode.
    usage->type = 0;
    usage->code = 0;
#undef map
#undef map_clear
}

// Multitouch slots: fields of a collection holding a contact identifier share its slot.
void hidinput_tag_slots(hid_device *hid, hid_report *report)
{
    // Slot numbers start at 1 for the first collection with a contact identifier; fields of
    // collections without one are left untouched. The slots are needed before the usages are
    // configured, because the priorities are built from them.
    unsigned slot_idx = 0, first_field = 0;
    int cur_collection = -1;
    bool cur_has_contact = false;
    for (unsigned i = 0; i < report->maxfield; i++) {
        hid_field *field = report->field[i];
        if (!field->maxusage)
            continue;
        int collection = int(field->usage[0].collection_index);
        // A field belongs to the collection of its first usage, and a change of collection starts
        // a new group. The fields of one collection are thus expected to be adjacent.
        if (collection != cur_collection) {
            cur_collection = collection;
            first_field = i;
            cur_has_contact = false;
        }
        if (cur_has_contact)
            field->slot_idx = slot_idx;
        for (unsigned j = 0; j < field->maxusage; j++)
            if (field->usage[j].hid == HID_DG_CONTACTID) {
                slot_idx++;
                cur_has_contact = true;
                // The identifier may come after other fields of its contact, so those are tagged
                // in retrospect. With fields 0 to 2 in one collection and the identifier in field
                // 1, this loop tags 0 and 1, and the test above tags 2.
                for (unsigned k = first_field; k <= i; k++)
                    report->field[k]->slot_idx = slot_idx;
                break;
            }
    }
    (void)hid;
}

const char *hidinput_suffix(unsigned application)
{
    switch (application) {
    case 0x00010006: return "Keyboard";
    case 0x00010007: return "Keypad";
    case 0x00010002: return "Mouse";
    case 0x000d0002: return "Stylus";
    case 0x000d0020: return "Pen";
    case 0x000d0004: return "Touchscreen";
    case 0x000d0005: return "Touchpad";
    case 0x00010080: return "System Control";
    case 0x000c0001: return "Consumer Control";
    case 0x0001000c: return "Wireless Radio Control";
    case 0x0001000e: return "System Multi Axis";
    default: return nullptr;
    }
}

hid_input_node *hidinput_allocate(hid_device *hid, unsigned application)
{
    auto *hidinput = static_cast<hid_input_node *>(kzalloc(sizeof(hid_input_node), GFP_KERNEL));
    input_dev *input = input_allocate_device();
    if (!hidinput || !input) {
        kfree(hidinput);
        if (input)
            input_free_device(input);
        hid_err(hid, "Out of memory during hid input probe\n");
        return nullptr;
    }
    if ((hid->quirks & HID_QUIRK_INPUT_PER_APP) && hid->maxapplication > 1) {
        const char *suffix = hidinput_suffix(application);
        if (suffix) {
            size_t len = strlen(hid->name), slen = strlen(suffix);
            // A name that already ends in the suffix is left alone, so Keyboard does not become
            // Keyboard Keyboard. Otherwise Pad and Mouse need 3 + 5 + 2 = 10 bytes: the name, a
            // space, the suffix and the terminator.
            if (!(len >= slen && !strcmp(hid->name + len - slen, suffix))) {
                char *name = static_cast<char *>(kmalloc(len + slen + 2, GFP_KERNEL));
                if (name) {
                    memcpy(name, hid->name, len);
                    name[len] = ' ';
                    memcpy(name + len + 1, suffix, slen + 1);
                }
                // After a failed allocation this stays null and the device's own name is used. The
                // string belongs to the node and the input device only points to it, so it must
                // outlive the input device.
                hidinput->name = name;
            }
        }
    }
    dev_set_drvdata(&input->dev, hid);
    input->event = hidinput_input_event;
    input->open = hidinput_open;
    input->close = hidinput_close;
    input->setkeycode = hidinput_setkeycode;
    input->getkeycode = hidinput_getkeycode;
    input->name = hidinput->name ? hidinput->name : hid->name;
    input->phys = hid->phys;
    input->uniq = hid->uniq;
    input->id.bustype = hid->bus;
    input->id.vendor = u16(hid->vendor);
    input->id.product = u16(hid->product);
    input->id.version = u16(hid->version);
    input->dev.parent = &hid->dev;
    hidinput->input = input;
    hidinput->application = application;
    INIT_LIST_HEAD(&hidinput->reports);
    list_add_tail(&hidinput->list, &hid->inputs);
    return hidinput;
}

hid_input_node *hidinput_match(hid_report *report)
{
    // With one node per report id, input and output reports of the same id share a node.
    // hidinput_connect stores the report in the node for this lookup.
    hid_device *hid = report->device;
    for (hid_input_node *hidinput : list_entries(&hid->inputs, &hid_input_node::list))
        if (hidinput->report && hidinput->report->id == report->id)
            return hidinput;
    return nullptr;
}

hid_input_node *hidinput_match_application(hid_report *report)
{
    // Only existing nodes are searched, so a consumer report that comes ahead of the keyboard's
    // report gets a node of its own.
    hid_device *hid = report->device;
    for (hid_input_node *hidinput : list_entries(&hid->inputs, &hid_input_node::list))
        if (hidinput->application == report->application)
            return hidinput;
    // System and consumer keys of a keyboard go with the keyboard.
    if (report->application == HID_GD_SYSTEM_CONTROL || report->application == HID_CP_CONSUMER_CONTROL)
        for (hid_input_node *hidinput : list_entries(&hid->inputs, &hid_input_node::list))
            if (hidinput->application == HID_GD_KEYBOARD)
                return hidinput;
    return nullptr;
}

void hidinput_configure_usages(hid_input_node *hidinput, hid_report *report)
{
    hidinput_tag_slots(report->device, report);
    for (unsigned i = 0; i < report->maxfield; i++) {
        hid_field *field = report->field[i];
        for (unsigned j = 0; j < field->maxusage; j++)
            hidinput_configure_usage(hidinput, field, field->usage + j, j);
    }
}

void hidinput_cleanup_hidinput(hid_device *hid, hid_input_node *hidinput)
{
    list_del(&hidinput->list);
    input_free_device(hidinput->input);
    kfree(hidinput->name);
    // Fields still pointing to the node must lose the pointer before it is freed;
    // hidinput_hid_event then skips them.
    for (unsigned k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++) {
        if (k == HID_OUTPUT_REPORT && (hid->quirks & HID_QUIRK_SKIP_OUTPUT_REPORTS))
            continue;
        for (hid_report *report : list_entries(&hid->report_enum[k].report_list, &hid_report::list))
            for (unsigned i = 0; i < report->maxfield; i++)
                if (report->field[i]->hidinput == hidinput)
                    report->field[i]->hidinput = nullptr;
    }
    kfree(hidinput);
}

bool hidinput_has_application(hid_device *hid)
{
    for (unsigned i = 0; i < hid->maxcollection; i++) {
        hid_collection *col = &hid->collection[i];
        if (col->type != HID_COLLECTION_APPLICATION && col->type != HID_COLLECTION_PHYSICAL)
            continue;
        unsigned u = col->usage;
        if ((u >= 0x00010000 && u <= 0x00010008) || (u >= 0x000d0001 && u <= 0x000d0006) || u == 0x00010080 ||
            u == 0x000c0001 || u == 0x0001000c)
            return true;
    }
    return false;
}

} // namespace

// ---- Connect and disconnect ------------------------------------------------------------------

int hidinput_connect(hid_device *hid, bool force)
{
    hid_driver *drv = hid->driver;
    // The list and the work item are set up before the first return, so hidinput_disconnect finds
    // both in a valid state even after a refusal.
    INIT_LIST_HEAD(&hid->inputs);
    INIT_WORK(&hid->led_work, hidinput_led_worker);
    hid->status &= ~HID_STAT_DUP_DETECTED;

    if (!force && !hidinput_has_application(hid))
        return -1;

    for (hid_report *report : list_entries(&hid->report_enum[HID_FEATURE_REPORT].report_list, &hid_report::list))
        for (unsigned i = 0; i < report->maxfield; i++) {
            hid_field *field = report->field[i];
            if (!field->report_count)
                continue;
            for (unsigned j = 0; j < field->maxusage; j++) {
                if (field->usage[j].hid == 0x00060020)
                    hidinput_setup_battery(hid, HID_FEATURE_REPORT, field, false);
                if (drv->feature_mapping)
                    drv->feature_mapping(hid, field, field->usage + j);
            }
        }

    for (unsigned k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++) {
        if (k == HID_OUTPUT_REPORT && (hid->quirks & HID_QUIRK_SKIP_OUTPUT_REPORTS))
            continue;
        for (hid_report *report : list_entries(&hid->report_enum[k].report_list, &hid_report::list)) {
            if (!report->maxfield)
                continue;
            hid_input_node *hidinput = nullptr;
            unsigned application = report->application;
            // There are three ways of grouping: a node per report id, a node per application, or
            // one node for all reports. Without a match a new node is made, so the first report
            // with fields creates one in each mode.
            if (hid->quirks & HID_QUIRK_MULTI_INPUT)
                hidinput = hidinput_match(report);
            else if (hid->maxapplication > 1 && (hid->quirks & HID_QUIRK_INPUT_PER_APP))
                hidinput = hidinput_match_application(report);
            else if (!list_empty(&hid->inputs))
                hidinput = list_first_entry(&hid->inputs, &hid_input_node::list);
            if (!hidinput) {
                hidinput = hidinput_allocate(hid, application);
                if (!hidinput)
                    goto out_unwind;
            }
            hidinput_configure_usages(hidinput, report);
            if (hid->quirks & HID_QUIRK_MULTI_INPUT)
                hidinput->report = report;
            list_add_tail(&report->hidinput_list, &hidinput->reports);
        }
    }

    // Runs before registration, so the wheel multipliers are settled before the inputs can be
    // opened.
    hidinput_change_resolution_multipliers(hid);

    // The safe iteration is needed because a node may be removed and freed inside the loop.
    for (hid_input_node *hidinput : list_entries_safe(&hid->inputs, &hid_input_node::list)) {
        if (drv->input_configured && drv->input_configured(hid, hidinput))
            goto out_unwind;
        // Reports whose usages were all ignored can leave an empty node; dropping it avoids an
        // input device without events.
        if (!input_has_caps(hidinput->input)) {
            hidinput_cleanup_hidinput(hid, hidinput);
            continue;
        }
        if (input_register_device(hidinput->input))
            goto out_unwind;
        // From here on the input device must be unregistered, not merely freed;
        // hidinput_disconnect reads this flag, also when a later node fails.
        hidinput->registered = true;
    }
    if (list_empty(&hid->inputs)) {
        hid_err(hid, "No inputs registered, leaving\n");
        goto out_unwind;
    }
    return 0;

out_unwind:
    hidinput_disconnect(hid);
    return -1;
}

void hidinput_disconnect(hid_device *hid)
{
    for (hid_input_node *hidinput : list_entries_safe(&hid->inputs, &hid_input_node::list)) {
        list_del(&hidinput->list);
        if (hidinput->registered)
            input_unregister_device(hidinput->input);
        else
            input_free_device(hidinput->input);
        // The name is freed after the input device is gone, since the device's name pointer may
        // refer to it.
        kfree(hidinput->name);
        kfree(hidinput);
    }
    // The LED work may still be pending: it must not run on a device being torn down.
    cancel_work_sync(&hid->led_work);
}

// ---- Resolution multipliers ------------------------------------------------------------------

namespace {

bool hidinput_set_multiplier(hid_report *report, bool use_logical_max)
{
    bool set = false;
    for (unsigned i = 0; i < report->maxfield; i++) {
        hid_field *field = report->field[i];
        if (field->report_count != 1)
            continue;
        for (unsigned j = 0; j < field->maxusage; j++)
            if (field->usage[j].hid == HID_GD_RESOLUTION_MULTIPLIER) {
                // The maximum asks for the finest wheel steps the field can express, the minimum
                // is the fallback. Only the stored value changes here; sending the report is left
                // to the caller.
                s32 value = use_logical_max ? field->logical_maximum : field->logical_minimum;
                if (field->value[0] != value)
                    field->value[0] = value;
                set = true;
                break;
            }
    }
    return set;
}

} // namespace

void hidinput_change_resolution_multipliers(hid_device *hid)
{
    for (hid_report *report :
         list_entries(&hid->report_enum[HID_FEATURE_REPORT].report_list, &hid_report::list)) {
        bool wanted = false;
        for (unsigned i = 0; i < report->maxfield && !wanted; i++) {
            hid_field *field = report->field[i];
            if (field->report_count != 1)
                continue;
            for (unsigned j = 0; j < field->maxusage; j++)
                if (field->usage[j].hid == HID_GD_RESOLUTION_MULTIPLIER)
                    wanted = true;
        }
        if (!wanted)
            continue;
        // The report's other fields keep the device's values: read it first.
        if (report->maxfield > 1) {
            // If the report may not be read, writing it would overwrite its other fields with
            // values that were never fetched, so it is left alone.
            if (hid->quirks & HID_QUIRK_NO_INIT_REPORTS)
                continue;
            hid_hw_request(hid, report, HID_REQ_GET_REPORT);
            // The answer to the request may arrive later. Waiting has it stored before the
            // multiplier is set; otherwise it could overwrite the new value.
            if (hid->ll_driver->wait)
                hid->ll_driver->wait(hid);
        }
        hidinput_set_multiplier(report, true);
        if (__hid_request(hid, report, HID_REQ_SET_REPORT)) {
            // The device refused: it works at its lowest multiplier.
            hidinput_set_multiplier(report, false);
            break;
        }
    }
    // Runs after a refusal as well, so the wheel usages get the multipliers that finally apply,
    // including the fallback ones.
    hid_setup_resolution_multiplier(hid);
}

// A reset can make the device forget its multiplier, so it is set again in the same way as at
// connect.
void hidinput_reset_resume(hid_device *hid) { hidinput_change_resolution_multipliers(hid); }

// ---- Events ----------------------------------------------------------------------------------

namespace {

void hid_report_release_tool(hid_report *report, input_dev *input, unsigned tool)
{
    // The release gets a report of its own: touch goes up before the tool, and the synchronisation
    // keeps both apart from a tool that comes next. If the tool key is not down, only the record
    // is cleared.
    if (report->tool && test_bit(report->tool, input->key)) {
        input_event(input, EV_KEY, BTN_TOUCH, 0);
        input_event(input, EV_KEY, report->tool, 0);
        input_event(input, INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 0);
    }
    (void)tool;
    report->tool = 0;
}

void hid_report_set_tool(hid_report *report, input_dev *input, unsigned new_tool)
{
    // A different tool recorded earlier is released first, so that two tools are not down at once.
    // The record lasts across reports.
    if (report->tool != new_tool)
        hid_report_release_tool(report, input, report->tool);
    input_event(input, EV_KEY, new_tool, 1);
    report->tool = new_tool;
}

} // namespace

void hidinput_hid_event(hid_device *hid, hid_field *field, hid_usage *usage, s32 value)
{
    if (!usage->type)
        return;
    if (usage->type == HID_EV_POWER) {
        hidinput_update_battery(hid, field->report->id, usage, value);
        return;
    }
    hid_input_node *hidinput = field->hidinput;
    if (!hidinput)
        return;
    input_dev *input = hidinput->input;
    hid_report *report = field->report;

    if (usage->hat_min < usage->hat_max || usage->hat_dir) {
        s64 hat_dir = usage->hat_dir;
        // Scales the range to eight directions starting at 1. A hat from 0 to 7 with value 2 gives
        // 2 * 8 / 8 + 1 = 3, the entry (1, 0); a four-way hat from 0 to 3 with value 1 gives 8 / 4
        // + 1 = 3 as well.
        if (!hat_dir)
            hat_dir = (s64(value) - usage->hat_min) * 8 / (s64(usage->hat_max) - usage->hat_min + 1) + 1;
        // Out of range means released: value 8 on a 0 to 7 hat gives 9 and becomes 0, the centre.
        // This is why hats are handled ahead of the null-state test, which would drop the value
        // and leave the hat deflected.
        if (hat_dir < 0 || hat_dir > 8)
            hat_dir = 0;
        input_event(input, usage->type, usage->code, hid_hat_to_axis[hat_dir].x);
        input_event(input, usage->type, usage->code + 1u, hid_hat_to_axis[hat_dir].y);
        return;
    }

    // Variables outside their range are dropped if the field declares a null state and clamped
    // otherwise: with a range of 0 to 255, 300 becomes 255.
    if ((field->flags & HID_MAIN_ITEM_VARIABLE) && field->logical_minimum < field->logical_maximum) {
        if ((field->flags & HID_MAIN_ITEM_NULL_STATE) &&
            (value < field->logical_minimum || value > field->logical_maximum))
            return; // no value to report
        value = value < field->logical_minimum ? field->logical_minimum
                : value > field->logical_maximum ? field->logical_maximum
                                                 : value;
    }

    // The pen usages share two members of the report: tool is the tool in use, and tool_active
    // collects whether a usage of this round needs one. In Range comes last and decides on the
    // basis of both.
    switch (usage->hid) {
    case HID_DG_ERASER:
        report->tool_active |= !!value;
        if (value) {
            hid_report_set_tool(report, input, BTN_TOOL_RUBBER);
        } else {
            // A zero counts only while the rubber is the tool; otherwise the touch release sent
            // below would lift the pen tip. With the quirk and no touch left, the tool itself goes
            // away; with touch still down, touch is released first and the tool on a later report.
            if (report->tool != BTN_TOOL_RUBBER)
                return;
            if ((hid->quirks & HID_QUIRK_NOINVERT) && !test_bit(BTN_TOUCH, input->key)) {
                hid_report_release_tool(report, input, BTN_TOOL_RUBBER);
                return;
            }
        }
        break;
    case HID_DG_INVERT: {
        // Read before the update, because a usage already active in this round, such as Eraser,
        // keeps the rubber tool in use although Invert is 0.
        bool was_active = report->tool_active;
        report->tool_active |= !!value;
        if (value)
            hid_report_set_tool(report, input, BTN_TOOL_RUBBER);
        else if (!was_active)
            hid_report_release_tool(report, input, BTN_TOOL_RUBBER);
        return;
    }
    case HID_DG_INRANGE:
        report->tool_active |= !!value;
        if (report->tool_active) {
            // With no tool chosen yet, this usage's own one is taken; a rubber chosen by Invert or
            // Eraser is kept.
            if (!report->tool)
                report->tool = usage->code;
            hid_report_set_tool(report, input, report->tool);
        } else {
            hid_report_release_tool(report, input, usage->code);
        }
        report->tool_active = false;
        return;
    case HID_DG_TIPSWITCH:
        report->tool_active |= !!value;
        // While the rubber is in use, touch is sent by the Eraser usage, so the tip switch must
        // not overrule it.
        if (report->tool == BTN_TOOL_RUBBER)
            return;
        break;
    case HID_DG_TIPPRESSURE:
        // Stands in for a missing tip switch: touch begins above one eighth of the range, so with
        // 0 to 1023 the value must exceed 127. Touch is taken back when the tool is released.
        if (hid->quirks & HID_QUIRK_NOTOUCH) {
            s64 a = field->logical_minimum, b = field->logical_maximum;
            if (value > a + ((b - a) >> 3)) {
                input_event(input, EV_KEY, BTN_TOUCH, 1);
                report->tool_active = true;
            }
        }
        break;
    case 0x000f007f:
    case 0x000f0083:
        return;
    default:
        break;
    }

    // Key code 0 can result from a remapping through hidinput_setkeycode and silences the key.
    if (usage->type == EV_KEY && !usage->code)
        return;

    if (usage->type == EV_REL && (usage->code == REL_WHEEL_HI_RES || usage->code == REL_HWHEEL_HI_RES)) {
        if (!value)
            return;
        int multiplier = usage->resolution_multiplier ? usage->resolution_multiplier : 1;
        s64 hi = s64(value) * 120 / multiplier;
        // High-resolution units add up until a full notch of 120 is reached. With multiplier 8 a
        // count of 1 gives 15 units; the first seven send 0 plain steps, and the eighth reaches
        // 120, sends 1 and leaves 0. The division rounds toward zero, so the remainder keeps its
        // sign and stays within -119 to 119, which fits the 16-bit member.
        s64 acc = usage->wheel_accumulated + hi;
        s64 lo = acc / 120;
        acc -= lo * 120;
        usage->wheel_accumulated = s16(acc);
        input_event(input, EV_REL, usage->code == REL_WHEEL_HI_RES ? REL_WHEEL : REL_HWHEEL, int(lo));
        input_event(input, EV_REL, usage->code, int(hi));
        return;
    }

    if (usage->type == EV_ABS && is_relative(field) && usage->code == ABS_VOLUME) {
        s64 count = value < 0 ? -s64(value) : value;
        unsigned direction = value > 0 ? KEY_VOLUMEUP : KEY_VOLUMEDOWN;
        // A value of 3 becomes three complete key strokes. The synchronisation after each half
        // keeps press and release from falling into one report.
        for (s64 i = 0; i < count; i++) {
            input_event(input, EV_KEY, direction, 1);
            input_sync(input);
            input_event(input, EV_KEY, direction, 0);
            input_sync(input);
        }
        return;
    }
    if (usage->type == EV_ABS &&
        (((hid->quirks & HID_QUIRK_X_INVERT) && usage->code == 0) ||
         ((hid->quirks & HID_QUIRK_Y_INVERT) && usage->code == 1)))
        value = field->logical_maximum - value;

    // An unchanged absolute value is not sent again.
    if ((field->flags & HID_MAIN_ITEM_VARIABLE) &&
        !(field->flags & (HID_MAIN_ITEM_RELATIVE | HID_MAIN_ITEM_BUFFERED_BYTE)) &&
        usage->usage_index < field->report_count && value == field->value[usage->usage_index])
        return;

    // The scancode goes first, and only when the key state changes. The double negation reduces
    // both sides to true or false, as the value may be any non-zero number.
    if (usage->type == EV_KEY && !!test_bit(usage->code, input->key) != !!value)
        input_event(input, EV_MSC, MSC_SCAN, int(usage->hid));
    input_event(input, usage->type, usage->code, value);
    // A relative key (a button that only says "pressed") is released at once.
    if ((field->flags & HID_MAIN_ITEM_RELATIVE) && usage->type == EV_KEY && value) {
        // The synchronisation separates press from release, which readers would otherwise get in
        // one report.
        input_sync(input);
        input_event(input, usage->type, usage->code, 0);
    }
}

void hidinput_report_event(hid_device *hid, hid_report *report)
{
    (void)report;
    if (hid->quirks & HID_QUIRK_NO_INPUT_SYNC)
        return;
    // All nodes of the device are synchronised, not only the one the report belongs to.
    for (hid_input_node *hidinput : list_entries(&hid->inputs, &hid_input_node::list))
        input_sync(hidinput->input);
}

} // namespace vorel
