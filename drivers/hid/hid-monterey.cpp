// Monterey keyboards: the consumer keys are declared on the button page.
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/printk.h>

namespace vorel {

namespace {

// Patches the usage page in the report descriptor before parsing, so that the keys arrive on the
// consumer page, and then maps four of those consumer usages to key codes.
const u8 *mr_report_fixup(hid_device *hdev, u8 *rdesc, unsigned *rsize)
{
    // Index 30 is the highest read, hence the minimum of 31 bytes. 0x05 is a one-byte Usage Page
    // item, and 0x09 to 0x0c moves it from buttons to consumer.
    if (*rsize >= 31 && rdesc[29] == 0x05 && rdesc[30] == 0x09) {
        hid_info(hdev, "fixing up button/consumer in HID report descriptor\n");
        rdesc[30] = 0x0c;
    }
    return rdesc;
}

int mr_input_mapping(hid_device *, hid_input_node *hi, hid_field *, hid_usage *usage, unsigned long **bit, int *max)
{
    // Other pages, and consumer usages not listed below, return 0 and take the default mapping.
    if ((usage->hid & HID_USAGE_PAGE) != HID_UP_CONSUMER)
        return 0;
    switch (usage->hid & HID_USAGE) {
    case 0x156: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 421); break;
    case 0x157: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 423); break;
    case 0x158: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 425); break;
    case 0x15c: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 128); break;
    default: return 0;
    }
    return 1;
}

const hid_device_id mr_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x0566, 0x3004, 0},
    {},
};

hid_driver mr_driver = {.name = "monterey", .id_table = mr_devices, .report_fixup = mr_report_fixup,
                        .input_mapping = mr_input_mapping};

} // namespace

int hid_monterey_init() { return __hid_register_driver(&mr_driver, nullptr, "hid_monterey"); }
device_initcall(hid_monterey_init);

} // namespace vorel
