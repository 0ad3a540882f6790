// The generic HID driver "hid-generic": binds every HID device that no device-specific HID
// driver claims, parses its report descriptor and connects it with the default consumers.
#include <vorel/hid.h>
#include <vorel/init.h>

namespace vorel {

namespace {

hid_driver hid_generic;

int __check_hid_generic(device_driver *drv, void *data)
{
    hid_driver *hdrv = to_hid_driver(drv);
    auto *hdev = static_cast<hid_device *>(data);
    if (hdrv == &hid_generic)
        return 0;
    return hid_match_device(hdev, hdrv) != nullptr;
}

bool hid_generic_match(hid_device *hdev, bool ignore_special_driver)
{
    if (ignore_special_driver || (hdev->quirks & HID_QUIRK_IGNORE_SPECIAL_DRIVER))
        return true;
    if (hdev->quirks & HID_QUIRK_HAVE_SPECIAL_DRIVER)
        return false;
    // Only when no other registered driver matches the device.
    return bus_for_each_drv(&hid_bus_type, nullptr, hdev, __check_hid_generic) == 0;
}

int hid_generic_probe(hid_device *hdev, const hid_device_id *)
{
    hdev->quirks |= HID_QUIRK_INPUT_PER_APP;
    int ret = hid_open_report(hdev);
    if (ret)
        return ret;
    return hid_hw_start(hdev, HID_CONNECT_DEFAULT);
}

int hid_generic_reset_resume(hid_device *hdev)
{
    if (hdev->claimed & HID_CLAIMED_INPUT)
        hidinput_reset_resume(hdev);
    return 0;
}

const hid_device_id hid_table[] = {
    {HID_BUS_ANY, HID_GROUP_ANY, HID_ANY_ID, HID_ANY_ID, 0},
    {},
};

} // namespace

int hid_generic_init()
{
    hid_generic.name = "hid-generic";
    hid_generic.id_table = hid_table;
    hid_generic.match = hid_generic_match;
    hid_generic.probe = hid_generic_probe;
    hid_generic.reset_resume = hid_generic_reset_resume;
    return __hid_register_driver(&hid_generic, nullptr, "hid_generic");
}
device_initcall(hid_generic_init);

} // namespace vorel
