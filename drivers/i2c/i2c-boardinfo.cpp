// Static board descriptions of I2C devices: entries registered before their adapters (bus
// number and device information, resources copied), which become clients when the adapter of
// that number registers.  Registering an entry for bus N keeps dynamic adapter numbers above N.
#include "i2c-core.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/ioport.h>
#include <vorel/slab.h>

namespace vorel {

DECLARE_RWSEM(__i2c_board_lock);
LIST_HEAD(__i2c_board_list);
int __i2c_first_dynamic_bus_num;

int i2c_register_board_info(int busnum, const i2c_device_info *info, unsigned len)
{
    int status = 0;
    down_write(&__i2c_board_lock);
    // Dynamic numbers stay above every bus the board names.
    if (busnum >= __i2c_first_dynamic_bus_num)
        __i2c_first_dynamic_bus_num = busnum + 1;
    for (; len; len--, info++) {
        auto *devinfo = static_cast<i2c_board_entry *>(kzalloc(sizeof(i2c_board_entry), GFP_KERNEL));
        if (!devinfo) {
            status = -ENOMEM;
            break;
        }
        devinfo->busnum = busnum;
        devinfo->board_info = *info;
        if (info->resources) {
            devinfo->board_info.resources = static_cast<const resource *>(
                kmemdup(info->resources, info->num_resources * sizeof(resource), GFP_KERNEL));
            if (!devinfo->board_info.resources) {
                kfree(devinfo);
                status = -ENOMEM;
                break;
            }
        }
        list_add_tail(&devinfo->list, &__i2c_board_list);
    }
    up_write(&__i2c_board_lock);
    return status;
}

void i2c_scan_static_board_info(i2c_adapter *adapter)
{
    down_read(&__i2c_board_lock);
    for (auto *devinfo : list_entries(&__i2c_board_list, &i2c_board_entry::list)) {
        if (devinfo->busnum == adapter->nr && IS_ERR(i2c_new_client_device(adapter, &devinfo->board_info)))
            dev_err(&adapter->dev, "Can't create device at 0x%02x\n", devinfo->board_info.addr);
    }
    up_read(&__i2c_board_lock);
}

} // namespace vorel
