// Cypress devices: barcode readers whose usage minimum and maximum come in the wrong order, a
// two-wheel mouse whose button 5 turns the wheel horizontal, and a keyboard's consumer range
// with a logical minimum that is too large.
#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/printk.h>

namespace vorel {

namespace {

// Repairs report descriptors before they are parsed and turns one mouse's wheel sideways while its
// button 5 is held. The match table gives each device its quirk bits, which probe copies into a
// per-device word kept as driver data. The other callbacks read that word, so it must be in place
// before parsing starts. The event callback also keeps the button state there.
constexpr unsigned long CP_RDESC_SWAPPED_MIN_MAX = 0x01, CP_2WHEEL_MOUSE_HACK = 0x02, CP_2WHEEL_MOUSE_HACK_ON = 0x04,
                        VA_INVAL_LOGICAL_BOUNDARY = 0x08;
constexpr u32 CP_BUTTON_5 = 0x00090005;
constexpr unsigned REL_HWHEEL = 6, REL_WHEEL = 8;

// Returns a reference, so cp_event can change the stored word. It dereferences the driver data
// unchecked and therefore depends on cp_probe having set it.
unsigned long &cp_quirks(hid_device *hdev) { return *static_cast<unsigned long *>(hid_get_drvdata(hdev)); }

const u8 *cp_report_fixup(hid_device *hdev, u8 *rdesc, unsigned *rsize)
{
    unsigned long quirks = cp_quirks(hdev);
    // The size test keeps the unsigned subtraction in the loop bound from wrapping; at exactly 4
    // the loop does not run.
    if ((quirks & CP_RDESC_SWAPPED_MIN_MAX) && *rsize >= 4) {
        for (unsigned i = 0; i < *rsize - 4; i++)
            if (rdesc[i] == 0x29 && rdesc[i + 2] == 0x19) {
                rdesc[i] = 0x19;
                rdesc[i + 2] = 0x29;
                u8 tmp = rdesc[i + 3];
                rdesc[i + 3] = rdesc[i + 1];
                rdesc[i + 1] = tmp;
            }
    }
    // The exact length and the fixed bytes confine the patch to one known layout. Bytes 12 and 13
    // hold a little-endian logical minimum, 0x023c or 572, which becomes 0 without changing the
    // descriptor's length.
    if ((quirks & VA_INVAL_LOGICAL_BOUNDARY) && *rsize == 25 && rdesc[0] == 0x05 && rdesc[1] == 0x0c &&
        rdesc[2] == 0x09 && rdesc[3] == 0x01 && rdesc[6] == 0x19 && rdesc[7] == 0x00 && rdesc[11] == 0x16 &&
        rdesc[12] == 0x3c && rdesc[13] == 0x02) {
        hid_info(hdev, "fixing up varmilo VA104M consumer control report descriptor\n");
        rdesc[12] = 0x00;
        rdesc[13] = 0x00;
    }
    return rdesc;
}

int cp_input_mapped(hid_device *hdev, hid_input_node *hi, hid_field *, hid_usage *usage, unsigned long **, int *)
{
    if (!(cp_quirks(hdev) & CP_2WHEEL_MOUSE_HACK))
        return 0;
    // The horizontal axis must be declared here because cp_event later reports on it.
    if (usage->type == INPUT_TYPE_REL && usage->code == REL_WHEEL)
        set_bit(REL_HWHEEL, hi->input->relbit);
    if (usage->hid == CP_BUTTON_5)
        return -1;
    return 0;
}

int cp_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
    unsigned long &quirks = cp_quirks(hdev);
    if (!(hdev->claimed & HID_CLAIMED_INPUT) || !field->hidinput || !usage->type ||
        !(quirks & CP_2WHEEL_MOUSE_HACK))
        return 0;
    // Press and release only update the held bit, which later wheel events test.
    if (usage->hid == CP_BUTTON_5) {
        if (value)
            quirks |= CP_2WHEEL_MOUSE_HACK_ON;
        else
            quirks &= ~CP_2WHEEL_MOUSE_HACK_ON;
        return 1;
    }
    if ((quirks & CP_2WHEEL_MOUSE_HACK_ON) && usage->type == INPUT_TYPE_REL && usage->code == REL_WHEEL) {
        // The value passes unchanged: with the button held, a wheel step of -1 becomes a
        // horizontal step of -1.
        input_event(field->hidinput->input, usage->type, REL_HWHEEL, value);
        return 1;
    }
    return 0;
}

int cp_probe(hid_device *hdev, const hid_device_id *id)
{
    // Device-managed memory, so no explicit free is needed on failure or removal.
    auto *quirks = static_cast<unsigned long *>(devm_kzalloc(&hdev->dev, sizeof(unsigned long), GFP_KERNEL));
    if (!quirks)
        return -ENOMEM;
    *quirks = id->driver_data;
    hid_set_drvdata(hdev, quirks);
    return hid_parse_and_start(hdev, HID_CONNECT_DEFAULT);
}

const hid_device_id cp_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x04b4, 0xde61, CP_RDESC_SWAPPED_MIN_MAX},
    {BUS_USB, HID_GROUP_ANY, 0x04b4, 0xde64, CP_RDESC_SWAPPED_MIN_MAX},
    {BUS_USB, HID_GROUP_ANY, 0x04b4, 0xbca1, CP_RDESC_SWAPPED_MIN_MAX},
    {BUS_USB, HID_GROUP_ANY, 0x04b4, 0xed81, CP_RDESC_SWAPPED_MIN_MAX},
    {BUS_USB, HID_GROUP_ANY, 0x04b4, 0x0001, CP_2WHEEL_MOUSE_HACK},
    {BUS_USB, HID_GROUP_ANY, 0x04b4, 0x07b1, VA_INVAL_LOGICAL_BOUNDARY},
    {},
};

hid_driver cp_driver = {.name = "cypress", .id_table = cp_devices, .probe = cp_probe, .event = cp_event,
                        .report_fixup = cp_report_fixup, .input_mapped = cp_input_mapped};

} // namespace

int hid_cypress_init() { return __hid_register_driver(&cp_driver, nullptr, "hid_cypress"); }
device_initcall(hid_cypress_init);

} // namespace vorel
