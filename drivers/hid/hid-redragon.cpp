// Redragon ASURA keyboards: an input item declared as an array that is a row of variables.
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/printk.h>

namespace vorel {

namespace {

const u8 *redragon_report_fixup(hid_device *hdev, u8 *rdesc, unsigned *rsize)
{
    if (*rsize >= 102 && rdesc[100] == 0x81 && rdesc[101] == 0x00) {
        hid_info(hdev, "Fixing Redragon ASURA report descriptor.\n");
        rdesc[101] = 0x02;
    }
    return rdesc;
}

const hid_device_id redragon_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x0c45, 0x760b, 0},
    {},
};

hid_driver redragon_driver = {.name = "redragon", .id_table = redragon_devices,
                              .report_fixup = redragon_report_fixup};

} // namespace

int hid_redragon_init() { return __hid_register_driver(&redragon_driver, nullptr, "hid_redragon"); }
device_initcall(hid_redragon_init);

} // namespace vorel
