// Microsoft keyboards, mice and receivers: the ergonomic keyboards' vendor keys (favourites,
// zoom, the F-lock), a presenter's keys, a dial, receivers whose descriptor declares a
// physical range as a usage range, and the rumble of some game pads (a memoryless
// force-feedback device whose effect goes out as an output report from a work item).
#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

// Each table entry carries quirk bits, which probe copies into a per-device record that the
// callbacks then consult. The bits choose a descriptor patch, extra key mappings, decoding of
// packed vendor values, or rumble support. Rumble flows from the play callback, which stores two
// strengths, to a work item that builds and sends the output report. The record has to be attached
// before parsing starts, and rumble is set up only after the device has started, since it needs a
// registered input.
constexpr unsigned long MS_HIDINPUT = 0x01, MS_ERGONOMY = 0x02, MS_PRESENTER = 0x04, MS_RDESC = 0x08,
                        MS_NOGET = 0x10, MS_DUPLICATE_USAGES = 0x20, MS_SURFACE_DIAL = 0x40,
                        MS_QUIRK_FF = 0x80;
constexpr unsigned EV_KEY = INPUT_TYPE_KEY, EV_REL = INPUT_TYPE_REL;
// Sizes both the report built on the stack and the buffer it is sent from, so the copy in the
// worker cannot overrun.
constexpr unsigned MS_FF_REPORT_SIZE = 9;

struct ms_data {
    unsigned long quirks;
    // Way back to the device for the worker, which is handed nothing but its work item. Filled in
    // for rumble devices only.
    hid_device *hdev;
    work_item ff_worker;
    // Motor strengths in percent, 0 to 100, written by the play callback and read later by the
    // worker.
    u8 strong;
    u8 weak;
    // Heap buffer for the outgoing report, allocated once during rumble setup and reused for each
    // send.
    u8 *output_report_dmabuf;
};

ms_data *ms_of(hid_device *hdev) { return static_cast<ms_data *>(hid_get_drvdata(hdev)); }

const u8 *ms_report_fixup(hid_device *hdev, u8 *rdesc, unsigned *rsize)
{
    // 0x19 and 0x29 are the one-byte Usage Minimum and Usage Maximum items; 0x35 and 0x45 are
    // Physical Minimum and Physical Maximum of the same size. Swapping only the prefixes keeps the
    // values, the length and the later offsets as they were.
    if ((ms_of(hdev)->quirks & MS_RDESC) && *rsize == 571 && rdesc[557] == 0x19 && rdesc[559] == 0x29) {
        hid_info(hdev, "fixing up Microsoft Wireless Receiver Model 1028 report descriptor\n");
        rdesc[557] = 0x35;
        rdesc[559] = 0x45;
    }
    return rdesc;
}

// Returns 1 when the usage was mapped here, -1 when it is to be dropped, and 0 when default
// handling should go on.
int ms_ergonomy_kb_quirk(hid_input_node *hi, hid_usage *usage, unsigned long **bit, int *max)
{
    input_dev *input = hi->input;
    if (usage->hid == (HID_UP_CONSUMER | 0x29d)) {
        hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 148);
        return 1;
    }
    if (usage->hid == (HID_UP_CONSUMER | 0x29e)) {
        hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 149);
        return 1;
    }
    if ((usage->hid & HID_USAGE_PAGE) != HID_UP_MSVENDOR)
        return 0;
    switch (usage->hid & HID_USAGE) {
    case 0xfd06: hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 216); break;
    case 0xfd07: hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 169); break;
    case 0xff00:
        // The favourites keys: three bits of one value.
        hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 117);
        // Mapping a usage declares a single key code, so the other two codes that ms_event reports
        // from the same value are declared by hand.
        set_bit(179, input->keybit);
        set_bit(180, input->keybit);
        break;
    case 0xff01: hid_map_usage_clear(hi, usage, bit, max, EV_REL, 8); break;
    case 0xff02: return -1; // the F-lock state, kept by the keyboard
    case 0xff05:
        set_bit(INPUT_TYPE_REPEAT, input->evbit);
        hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 183);
        // With 183 mapped just above, these are the five codes, 184 to 188, that ms_event picks
        // from this usage's value.
        for (unsigned k = 184; k <= 188; k++)
            set_bit(k, input->keybit);
        break;
    default: return 0;
    }
    return 1;
}

int ms_presenter_8k_quirk(hid_input_node *hi, hid_usage *usage, unsigned long **bit, int *max)
{
    if ((usage->hid & HID_USAGE_PAGE) != HID_UP_MSVENDOR)
        return 0;
    // Autorepeat is enabled for any vendor-page usage, before it is known whether the switch maps
    // it.
    set_bit(INPUT_TYPE_REPEAT, hi->input->evbit);
    switch (usage->hid & HID_USAGE) {
    case 0xfd08: hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 159); break;
    case 0xfd09: hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 158); break;
    case 0xfd0b: hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 164); break;
    case 0xfd0e: hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 206); break;
    case 0xfd0f: hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 207); break;
    default: return 0;
    }
    return 1;
}

// Refuses the digitizer page, page 0xff07 and three generic desktop usages, and leaves everything
// else to default handling.
int ms_surface_dial_quirk(hid_usage *usage)
{
    u32 page = usage->hid & HID_USAGE_PAGE;
    if (page == HID_UP_DIGITIZER || page == 0xff070000 || usage->hid == 0x00010030 || usage->hid == 0x00010031 ||
        usage->hid == 0x000100c6)
        return -1;
    return 0;
}

int ms_input_mapping(hid_device *hdev, hid_input_node *hi, hid_field *, hid_usage *usage, unsigned long **bit,
                     int *max)
{
    unsigned long quirks = ms_of(hdev)->quirks;
    if (quirks & MS_ERGONOMY) {
        int ret = ms_ergonomy_kb_quirk(hi, usage, bit, max);
        // Any nonzero answer ends the mapping, so the -1 for a dropped usage gets through as well
        // as the 1.
        if (ret)
            return ret;
    }
    if ((quirks & MS_PRESENTER) && ms_presenter_8k_quirk(hi, usage, bit, max))
        return 1;
    if (quirks & MS_SURFACE_DIAL) {
        int ret = ms_surface_dial_quirk(usage);
        if (ret)
            return ret;
    }
    return 0;
}

int ms_input_mapped(hid_device *hdev, hid_input_node *, hid_field *, hid_usage *usage, unsigned long **bit, int *)
{
    // Takes the code just assigned out of the bitmap again, so that a repeat of the usage does not
    // find it occupied. The bitmap pointer may be null and is tested first.
    if ((ms_of(hdev)->quirks & MS_DUPLICATE_USAGES) && *bit)
        clear_bit(usage->code, *bit);
    return 0;
}

// The ergonomic keyboards' key 0xFF00FF05 holds one key at a time; which one is shared by all
// of them, as a value of the keyboard's own.
constinit unsigned ms_last_key = 0;

int ms_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
    ms_data *ms = ms_of(hdev);
    // An unclaimed device has no input to report to, and a zero type marks a usage that was never
    // mapped.
    if (!(hdev->claimed & HID_CLAIMED_INPUT) || !field->hidinput || !usage->type)
        return 0;
    if (!(ms->quirks & MS_ERGONOMY))
        return 0;
    input_dev *input = field->hidinput->input;
    if (usage->hid == (HID_UP_MSVENDOR | 0xff00)) {
        // Each bit is a separate key and all three are reported every time, so releases come
        // through too. A value of 5 presses 117 and 180 and releases 179.
        input_event(input, EV_KEY, 117, value & 1);
        input_event(input, EV_KEY, 179, !!(value & 2));
        input_event(input, EV_KEY, 180, !!(value & 4));
        return 1;
    }
    if (usage->hid == (HID_UP_MSVENDOR | 0xff01)) {
        // Bits 5 and 6 give a step of 1 to 4, and the low five bits give the direction. 0x41
        // scrolls by +3 and 0x3f by -2; other low bits send nothing but still count as handled.
        int step = ((value & 0x60) >> 5) + 1;
        switch (value & 0x1f) {
        case 0x01: input_event(input, EV_REL, 8, step); break;
        case 0x1f: input_event(input, EV_REL, 8, -step); break;
        }
        return 1;
    }
    if (usage->hid == (HID_UP_MSVENDOR | 0xff05)) {
        unsigned key;
        // One bit stands for one key, so 4 selects 186. Any other value, 0 included, means no
        // single key is down and releases the remembered one.
        switch (value) {
        case 1: key = 184; break;
        case 2: key = 185; break;
        case 4: key = 186; break;
        case 8: key = 187; break;
        case 16: key = 188; break;
        default:
            if (ms_last_key)
                input_event(input, EV_KEY, ms_last_key, 0);
            // Zero stands for no key held, so a second idle value sends no further release.
            ms_last_key = 0;
            return 1;
        }
        ms_last_key = key;
        input_event(input, EV_KEY, key, 1);
        return 1;
    }
    return 0;
}

// Sending may sleep, which the context that plays effects need not allow, so the report goes out
// from a workqueue.
void ms_ff_worker(work_item *work)
{
    ms_data *ms = container_of(work, ms_data, ff_worker);
    u8 *r = ms->output_report_dmabuf;
    // Report 3: enable both motors, their strengths, the longest duration, no delay, repeated.
    const u8 report[MS_FF_REPORT_SIZE] = {3, 3, 0, 0, ms->strong, ms->weak, 255, 0, 255};
    // The report is copied off the stack because the transfer needs a buffer suitable for DMA.
    memcpy(r, report, sizeof report);
    int ret = hid_hw_output_report(ms->hdev, r, MS_FF_REPORT_SIZE);
    if (ret < 0)
        hid_warn(ms->hdev, "failed to send FF report\n");
}

int ms_play_effect(input_dev *dev, void *data, ff_effect *effect)
{
    auto *ms = static_cast<ms_data *>(data);
    // Other effect types are accepted and ignored.
    if (effect->type != INPUT_FF_RUMBLE)
        return 0;
    // Scales 0..65535 to 0..100, rounding down: 65535 gives 100, 32768 gives 50, and anything
    // below 656 gives 0. The widening to u32 leaves ample room for the product.
    ms->strong = u8(u32(effect->u.rumble.strong_magnitude) * 100 / 65535);
    ms->weak = u8(u32(effect->u.rumble.weak_magnitude) * 100 / 65535);
    // Scheduling while the work is still pending adds no second run; the worker then picks up the
    // newest strengths. Zero strengths are sent like any others, which is how the motors stop.
    schedule_work(&ms->ff_worker);
    (void)dev;
    return 0;
}

int ms_init_ff(hid_device *hdev)
{
    ms_data *ms = ms_of(hdev);
    // Tested before the first entry is taken, since an empty list has none.
    if (list_empty(&hdev->inputs)) {
        hid_err(hdev, "no inputs found\n");
        return -ENODEV;
    }
    input_dev *input = list_first_entry(&hdev->inputs, &hid_input_node::list)->input;
    if (!(ms->quirks & MS_QUIRK_FF))
        return 0;
    ms->hdev = hdev;
    // The work item has to be ready before force feedback is created, because from then on the
    // play callback may schedule it.
    INIT_WORK(&ms->ff_worker, ms_ff_worker);
    ms->output_report_dmabuf = static_cast<u8 *>(devm_kzalloc(&hdev->dev, MS_FF_REPORT_SIZE, GFP_KERNEL));
    if (!ms->output_report_dmabuf)
        return -ENOMEM;
    input_set_capability(input, INPUT_TYPE_FF, INPUT_FF_RUMBLE);
    return input_ff_create_memless(input, ms, ms_play_effect);
}

void ms_remove_ff(hid_device *hdev)
{
    ms_data *ms = ms_of(hdev);
    if (ms->quirks & MS_QUIRK_FF)
        cancel_work_sync(&ms->ff_worker);
}

int ms_probe(hid_device *hdev, const hid_device_id *id)
{
    auto *ms = static_cast<ms_data *>(devm_kzalloc(&hdev->dev, sizeof(ms_data), GFP_KERNEL));
    if (!ms)
        return -ENOMEM;
    ms->quirks = id->driver_data;
    // The descriptor fixup and the mapping callbacks run inside the parse and start below and read
    // the quirks through this pointer, so it is set first.
    hid_set_drvdata(hdev, ms);
    if (ms->quirks & MS_NOGET)
        hdev->quirks |= HID_QUIRK_NOGET;
    if (ms->quirks & MS_SURFACE_DIAL)
        hdev->quirks |= HID_QUIRK_INPUT_PER_APP;
    int ret = hid_parse_and_start(hdev, HID_CONNECT_DEFAULT | ((ms->quirks & MS_HIDINPUT) ? HID_CONNECT_HIDINPUT_FORCE : 0));
    if (ret)
        return ret;
    // The input list is filled by the start above. A rumble failure is logged only, so the keys
    // and axes keep working.
    if (ms_init_ff(hdev))
        hid_err(hdev, "could not initialize ff, continuing anyway\n");
    return 0;
}

void ms_remove(hid_device *hdev)
{
    // Stopping first means no new effect can queue work after the cancel, which then waits for a
    // worker still running.
    hid_hw_stop(hdev);
    ms_remove_ff(hdev);
}

// The last column becomes the quirk word, and bits may be combined, as in the entry for 0x00f9.
// The empty entry ends the table.
const hid_device_id ms_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x003b, MS_HIDINPUT},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x0048, MS_ERGONOMY},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x00db, MS_ERGONOMY},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x00dc, MS_ERGONOMY},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x071d, MS_ERGONOMY},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x0730, MS_ERGONOMY},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x00b4, MS_ERGONOMY},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x0750, MS_ERGONOMY},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x0732, MS_ERGONOMY},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x00e3, MS_ERGONOMY},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x00f9, MS_ERGONOMY | MS_RDESC},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x0713, MS_PRESENTER},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x009d, MS_NOGET},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x076c, MS_DUPLICATE_USAGES},
    {BUS_USB, HID_GROUP_ANY, 0x045e, 0x07da, MS_HIDINPUT},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x045e, 0x0701, MS_PRESENTER},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x045e, 0x091b, MS_SURFACE_DIAL},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x045e, 0x02fd, MS_QUIRK_FF},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x045e, 0x0b20, MS_QUIRK_FF},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x045e, 0x0b13, MS_QUIRK_FF},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x045e, 0x0b05, MS_QUIRK_FF},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x045e, 0x0b22, MS_QUIRK_FF},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x045e, 0x02e0, MS_QUIRK_FF},
    {},
};

hid_driver ms_driver = {.name = "microsoft", .id_table = ms_devices, .probe = ms_probe, .remove = ms_remove,
                        .event = ms_event, .report_fixup = ms_report_fixup, .input_mapping = ms_input_mapping,
                        .input_mapped = ms_input_mapped};

} // namespace

int hid_microsoft_init() { return __hid_register_driver(&ms_driver, nullptr, "hid_microsoft"); }
device_initcall(hid_microsoft_init);

} // namespace vorel
