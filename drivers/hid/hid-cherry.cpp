// Cherry Cymotion keyboards: a consumer range whose maximum is too small, and three consumer
// keys of their own.
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/printk.h>

namespace vorel {

namespace {

// Widens a range in the report descriptor before it is parsed, then gives key codes to three
// consumer usages that lie above the old limit.
const u8 *ch_report_fixup(hid_device *hdev, u8 *rdesc, unsigned *rsize)
{
    // The length test comes first because the patch reaches byte 17. Bytes 11 and 12 hold 0x023c
    // with the low byte first and are raised to 0x03ff, which takes in usages 0x301 to 0x303 of
    // ch_input_mapping; bytes 16 and 17 get the same value.
    if (*rsize >= 18 && rdesc[11] == 0x3c && rdesc[12] == 0x02) {
        hid_info(hdev, "fixing up Cherry Cymotion report descriptor\n");
        rdesc[11] = rdesc[16] = 0xff;
        rdesc[12] = rdesc[17] = 0x03;
    }
    return rdesc;
}

int ch_input_mapping(hid_device *, hid_input_node *hi, hid_field *, hid_usage *usage, unsigned long **bit, int *max)
{
    if ((usage->hid & HID_USAGE_PAGE) != HID_UP_CONSUMER)
        return 0;
    switch (usage->hid & HID_USAGE) {
    case 0x301: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 148); break;
    case 0x302: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 149); break;
    case 0x303: hid_map_usage_clear(hi, usage, bit, max, INPUT_TYPE_KEY, 202); break;
    // Usages without a case keep the input layer's default mapping.
    default: return 0;
    }
    return 1;
}

const hid_device_id ch_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x046a, 0x0023, 0},
    {BUS_USB, HID_GROUP_ANY, 0x046a, 0x0027, 0},
    {},
};

hid_driver ch_driver = {.name = "cherry", .id_table = ch_devices, .report_fixup = ch_report_fixup,
                        .input_mapping = ch_input_mapping};

} // namespace

int hid_cherry_init() { return __hid_register_driver(&ch_driver, nullptr, "hid_cherry"); }
device_initcall(hid_cherry_init);

} // namespace vorel
