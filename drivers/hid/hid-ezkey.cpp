// Ezkey keyboards: a consumer button and two wheels, the horizontal one reported inverted on
// the vertical wheel.
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>

namespace vorel {

namespace {

// Claims three consumer usages for its own key and wheel codes and leaves the rest to the default
// mapping by returning 0. ez_event then catches values mapped to relative code 6 and sends them
// negated as code 8.
int ez_input_mapping(hid_device *, hid_input_node *hi, hid_field *, hid_usage *usage, unsigned long **bit, int *max)
{
    if ((usage->hid & HID_USAGE_PAGE) != HID_UP_CONSUMER)
        return 0;
    switch (usage->hid & HID_USAGE) {
    case 0x230: hid_map_usage(hi, usage, bit, max, INPUT_TYPE_KEY, 0x110); break;
    case 0x231: hid_map_usage(hi, usage, bit, max, INPUT_TYPE_REL, 8); break;
    case 0x232: hid_map_usage(hi, usage, bit, max, INPUT_TYPE_REL, 6); break;
    default: return 0;
    }
    return 1;
}

int ez_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
    if (!(hdev->claimed & HID_CLAIMED_INPUT) || !field->hidinput || !usage->type)
        return 0;
    if (usage->type == INPUT_TYPE_REL && usage->code == 6) {
        // A value of 1 on usage 0x232 goes out as -1 on code 8. Returning 1 marks the value as
        // handled, while other usages return 0 and take the normal path.
        input_event(field->hidinput->input, usage->type, 8, -value);
        return 1;
    }
    return 0;
}

const hid_device_id ez_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x0518, 0x0002, 0},
    {},
};

hid_driver ez_driver = {.name = "ezkey", .id_table = ez_devices, .event = ez_event, .input_mapping = ez_input_mapping};

} // namespace

int hid_ezkey_init() { return __hid_register_driver(&ez_driver, nullptr, "hid_ezkey"); }
device_initcall(hid_ezkey_init);

} // namespace vorel
