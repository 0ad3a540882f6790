// Kensington trackballs: two vendor-page buttons.
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>

namespace vorel {

namespace {

// Maps two usages of the vendor page to key codes 274 and 275 while the inputs are set up, leaving
// the rest of the device to default handling.
int ks_input_mapping(hid_device *, hid_input_node *hi, hid_field *, hid_usage *usage, unsigned long **bit, int *max)
{
    if ((usage->hid & HID_USAGE_PAGE) != HID_UP_MSVENDOR)
        return 0;
    switch (usage->hid & HID_USAGE) {
    case 0x01: hid_map_usage(hi, usage, bit, max, INPUT_TYPE_KEY, 274); break;
    case 0x02: hid_map_usage(hi, usage, bit, max, INPUT_TYPE_KEY, 275); break;
    // Other vendor usages return 0, like those of other pages; 1 is returned just for the two
    // mapped here.
    default: return 0;
    }
    return 1;
}

const hid_device_id ks_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x047d, 0x2041, 0},
    {},
};

hid_driver ks_driver = {.name = "kensington", .id_table = ks_devices, .input_mapping = ks_input_mapping};

} // namespace

int hid_kensington_init() { return __hid_register_driver(&ks_driver, nullptr, "hid_kensington"); }
device_initcall(hid_kensington_init);

} // namespace vorel
