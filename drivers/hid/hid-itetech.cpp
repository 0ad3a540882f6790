// ITE keyboards: some laptops' touchpad-toggle report comes as an absolute input item, the
// vendor page 0x88 carries two keys, and the airplane-mode usage is a press per report.
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/printk.h>

namespace vorel {

namespace {

// Devices whose table entry carries the quirk bit get one byte of their report descriptor patched
// before it is parsed and two vendor-page keys mapped while inputs are set up. At run time the
// event handler turns one usage into a full key stroke, for quirked and plain devices alike. The
// quirk word travels from the id table through the driver data, so probe has to store it before it
// opens the report, because the descriptor fixup already reads it.
constexpr unsigned long QUIRK_TOUCHPAD_ON_OFF_REPORT = 0x01;
constexpr unsigned KEY_RFKILL = 247;

// The driver data slot holds the quirk bits themselves cast to a pointer, so it must not be
// dereferenced or freed.
unsigned long ite_quirks(hid_device *hdev) { return reinterpret_cast<unsigned long>(hid_get_drvdata(hdev)); }

const u8 *ite_report_fixup(hid_device *hdev, u8 *rdesc, unsigned *rsize)
{
    if (!(ite_quirks(hdev) & QUIRK_TOUCHPAD_ON_OFF_REPORT))
        return rdesc;
    // The exact length is tested first, which keeps the indexed reads inside the descriptor. 0x81
    // is an Input item with one data byte; changing that byte from 0x02 to 0x04 sets the relative
    // flag and leaves the length alone.
    if (*rsize == 188 && rdesc[162] == 0x81 && rdesc[163] == 0x02) {
        hid_info(hdev, "Fixing up Acer Sw5-012 ITE keyboard report descriptor\n");
        rdesc[163] = 0x04;
    } else if (*rsize == 188 && rdesc[185] == 0x81 && rdesc[186] == 0x02) {
        hid_info(hdev, "Fixing up Acer S1002/S1003 ITE keyboard report descriptor\n");
        rdesc[186] = 0x04;
    } else if (*rsize == 210 && rdesc[184] == 0x81 && rdesc[185] == 0x02) {
        hid_info(hdev, "Fixing up Acer Aspire Switch 10E (SW3-016) ITE keyboard report descriptor\n");
        rdesc[185] = 0x04;
    }
    return rdesc;
}

int ite_input_mapping(hid_device *hdev, hid_input_node *hi, hid_field *, hid_usage *usage, unsigned long **bit,
                      int *max)
{
    if (!(ite_quirks(hdev) & QUIRK_TOUCHPAD_ON_OFF_REPORT) || (usage->hid & HID_USAGE_PAGE) != 0x00880000)
        return 0;
    switch (usage->hid & HID_USAGE) {
    case 0x78: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 192); return 1;
    case 0x79: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 193); return 1;
    // The rest of this page is refused with -1 rather than handed back with 0 for default
    // handling.
    default: return -1;
    }
}

int ite_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32)
{
    if (!(hdev->claimed & HID_CLAIMED_INPUT) || !field->hidinput)
        return 0;
    if (usage->hid == 0x000100c6) {
        // Sent on every report whatever its value: a press and a release each time.
        input_dev *input = field->hidinput->input;
        input_event(input, INPUT_TYPE_KEY, KEY_RFKILL, 1);
        // This sync puts the press in a frame of its own, apart from the release.
        input_sync(input);
        input_event(input, INPUT_TYPE_KEY, KEY_RFKILL, 0);
        input_sync(input);
        return 1;
    }
    return 0;
}

int ite_probe(hid_device *hdev, const hid_device_id *id)
{
    hid_set_drvdata(hdev, reinterpret_cast<void *>(id->driver_data));
    int ret = hid_open_report(hdev);
    if (ret)
        return ret;
    return hid_hw_start(hdev, HID_CONNECT_DEFAULT);
}

const hid_device_id ite_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x048d, 0x8595, 0},
    {BUS_USB, HID_GROUP_ANY, 0x258a, 0x6a88, 0},
    {BUS_USB, HID_GROUP_ANY, 0x06cb, 0x2968, QUIRK_TOUCHPAD_ON_OFF_REPORT},
    {BUS_USB, HID_GROUP_ANY, 0x06cb, 0x73f4, QUIRK_TOUCHPAD_ON_OFF_REPORT},
    {BUS_USB, HID_GROUP_ANY, 0x06cb, 0x73f5, QUIRK_TOUCHPAD_ON_OFF_REPORT},
    {BUS_USB, HID_GROUP_ANY, 0x06cb, 0x73f6, QUIRK_TOUCHPAD_ON_OFF_REPORT},
    {},
};

hid_driver ite_driver = {.name = "itetech", .id_table = ite_devices, .probe = ite_probe, .event = ite_event,
                         .report_fixup = ite_report_fixup, .input_mapping = ite_input_mapping};

} // namespace

int hid_itetech_init() { return __hid_register_driver(&ite_driver, nullptr, "hid_itetech"); }
device_initcall(hid_itetech_init);

} // namespace vorel
