// Chicony keyboards: vendor keys on page 0xFF00, the wireless-radio key of report 0x11 (a
// press and release per report), and one receiver's descriptor whose maximum is too large.
#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/printk.h>
#include <vorel/usb.h>

namespace vorel {

namespace {

// Adapts USB keyboards at three points: it patches one product's report descriptor before parsing,
// maps vendor usages to key codes while inputs are set up, and turns a radio-control report into a
// key stroke as it arrives. The probe refuses devices on other buses and sets a quirk before it
// parses and starts the device. The hooks keep no state between calls.
constexpr unsigned KEY_RFKILL = 247;

int ch_raw_event(hid_device *hdev, hid_report *report, u8 *, int)
{
    if (report->application != HID_GD_WIRELESS_RADIO_CTLS || report->id != 0x11 || report->maxfield != 1)
        return 0;
    hid_field *field = report->field[0];
    if (!field->hidinput) {
        hid_warn(hdev, "can't find wireless radio control's input\n");
        return 0;
    }
    input_dev *input = field->hidinput->input;
    // The report carries no separate release, so both halves are sent here. The sync between them
    // puts press and release in separate frames, letting listeners see a full stroke.
    input_report_key(input, KEY_RFKILL, 1);
    input_sync(input);
    input_report_key(input, KEY_RFKILL, 0);
    input_sync(input);
    // The core stops on a negative result only, so after this 1 the report still goes through
    // normal field processing.
    return 1;
}

int ch_input_mapping(hid_device *, hid_input_node *hi, hid_field *, hid_usage *usage, unsigned long **bit, int *max)
{
    if ((usage->hid & HID_USAGE_PAGE) != HID_UP_MSVENDOR)
        return 0;
    set_bit(INPUT_TYPE_REPEAT, hi->input->evbit);
    unsigned id = usage->hid & HID_USAGE, code;
    switch (id) {
    case 0x00f1: code = 238; break;
    case 0x00f2: code = 224; break;
    case 0x00f3: code = 225; break;
    case 0x00f4: code = 245; break;
    case 0x00f7: code = 212; break;
    case 0x00f8: code = 148; break;
    case 0xff0a: code = 0x130; break;
    case 0xff0b: code = 0x131; break;
    default:
        // Usages 0xff01 to 0xff09 map to nine consecutive codes: 0xff05 gives 0x101 + 4 = 0x105.
        // Others return 0 and keep the default mapping.
        if (id < 0xff01 || id > 0xff09)
            return 0;
        code = 0x101 + (id - 0xff01);
    }
    hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, code);
    return 1;
}

const u8 *ch_report_fixup(hid_device *hdev, u8 *rdesc, unsigned *rsize)
{
    // The parent is a USB interface only for a USB device, so this test must precede the
    // conversion below.
    if (!hid_is_usb(hdev) || hdev->product != 0x1421)
        return rdesc;
    usb_interface *intf = to_usb_interface(hdev->dev.parent);
    // The length is tested before bytes 64 to 70 are read. Both pairs must hold 0x7fff, low byte
    // first; changing the high bytes makes them 0x2fff.
    if (intf->cur_altsetting->desc.bInterfaceNumber == 1 && *rsize >= 128 && rdesc[64] == 0xff &&
        rdesc[65] == 0x7f && rdesc[69] == 0xff && rdesc[70] == 0x7f) {
        hid_info(hdev, "Fixing up report descriptor\n");
        rdesc[65] = rdesc[70] = 0x2f;
    }
    return rdesc;
}

int ch_probe(hid_device *hdev, const hid_device_id *)
{
    if (!hid_is_usb(hdev))
        return -EINVAL;
    // hid_device_probe reloads the quirks just before calling this probe, so the bit has to be
    // added here, and before the start that creates the inputs.
    hdev->quirks |= HID_QUIRK_INPUT_PER_APP;
    int ret = hid_open_report(hdev);
    if (ret) {
        hid_err(hdev, "Chicony hid parse failed: %d\n", ret);
        return ret;
    }
    ret = hid_hw_start(hdev, HID_CONNECT_DEFAULT);
    if (ret) {
        hid_err(hdev, "Chicony hw start failed: %d\n", ret);
        // No cleanup is needed on failure: hid_device_probe closes the parsed report when a probe
        // returns an error.
        return ret;
    }
    return 0;
}

const hid_device_id ch_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x04f2, 0x0418, 0},
    {BUS_USB, HID_GROUP_ANY, 0x04f2, 0x1123, 0},
    {BUS_USB, HID_GROUP_ANY, 0x04f2, 0x1236, 0},
    {BUS_USB, HID_GROUP_ANY, 0x04f2, 0x1421, 0},
    {},
};

hid_driver ch_driver = {.name = "chicony", .id_table = ch_devices, .probe = ch_probe, .raw_event = ch_raw_event,
                        .report_fixup = ch_report_fixup, .input_mapping = ch_input_mapping};

} // namespace

int hid_chicony_init() { return __hid_register_driver(&ch_driver, nullptr, "hid_chicony"); }
device_initcall(hid_chicony_init);

} // namespace vorel
