// Belkin keyboards: the wireless keyboard's consumer keys, and a device whose HID character
// device must be forced.
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/printk.h>

namespace vorel {

namespace {

// Maps three consumer keys for one keyboard and forces the hiddev connection for another device,
// both chosen by the matched id's quirk bits, which the probe keeps as driver data for the mapping
// hook.
constexpr unsigned long BELKIN_HIDDEV = 0x01, BELKIN_WKBD = 0x02;

int belkin_input_mapping(hid_device *hdev, hid_input_node *hi, hid_field *, hid_usage *usage, unsigned long **bit,
                         int *max)
{
    auto quirks = reinterpret_cast<unsigned long>(hid_get_drvdata(hdev));
    if ((usage->hid & HID_USAGE_PAGE) != HID_UP_CONSUMER || !(quirks & BELKIN_WKBD))
        return 0;
    switch (usage->hid & HID_USAGE) {
    case 0x03a: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 213); break;
    case 0x03b: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 212); break;
    case 0x03c: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 235); break;
    // Other consumer usages stay with the input layer's default mapping; 1 tells it that the
    // mapping was made here.
    default: return 0;
    }
    return 1;
}

int belkin_probe(hid_device *hdev, const hid_device_id *id)
{
    unsigned long quirks = id->driver_data;
    // The bits themselves are stored in the pointer, so it must be cast back and not dereferenced,
    // and there is nothing to free. They are set before the start, which connects the inputs.
    hid_set_drvdata(hdev, reinterpret_cast<void *>(quirks));
    return hid_parse_and_start(hdev, HID_CONNECT_DEFAULT | ((quirks & BELKIN_HIDDEV) ? HID_CONNECT_HIDDEV_FORCE : 0));
}

const hid_device_id belkin_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x050d, 0x3201, BELKIN_HIDDEV},
    {BUS_USB, HID_GROUP_ANY, 0x1020, 0x0006, BELKIN_WKBD},
    {},
};

hid_driver belkin_driver = {.name = "belkin", .id_table = belkin_devices, .probe = belkin_probe,
                            .input_mapping = belkin_input_mapping};

} // namespace

int hid_belkin_init() { return __hid_register_driver(&belkin_driver, nullptr, "hid_belkin"); }
device_initcall(hid_belkin_init);

} // namespace vorel
