// I2C clients from the device tree: every available child of the adapter's node (or of its
// "i2c-bus" child) not yet populated becomes a client, its type from the compatible string
// without the vendor prefix and its address from "reg" (bit 31 a 10-bit address, bit 30 the
// adapter's own slave address).  A child whose client cannot be made is left unpopulated.
#include "i2c-core.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/of.h>
#include <vorel/string.h>

namespace vorel {

// "reg" bits beyond the address.
constexpr u32 I2C_TEN_BIT_ADDRESS = 1u << 31;
constexpr u32 I2C_OWN_SLAVE_ADDRESS = 1u << 30;

int of_i2c_get_board_info(device *dev, device_node *node, i2c_device_info *info)
{
    *info = {};
    if (of_alias_from_compatible(node, info->type, sizeof(info->type)) < 0) {
        dev_err(dev, "of_i2c: modalias failure on %pOF\n", node);
        return -EINVAL;
    }
    u32 addr;
    int ret = of_property_read_u32(node, "reg", &addr);
    if (ret) {
        dev_err(dev, "of_i2c: invalid reg on %pOF\n", node);
        return ret;
    }
    if (addr & I2C_TEN_BIT_ADDRESS) {
        addr &= ~I2C_TEN_BIT_ADDRESS;
        info->flags |= I2C_CLIENT_TEN;
    }
    if (addr & I2C_OWN_SLAVE_ADDRESS) {
        addr &= ~I2C_OWN_SLAVE_ADDRESS;
        info->flags |= I2C_CLIENT_SLAVE;
    }
    info->addr = u16(addr);
    info->fwnode = of_fwnode_handle(node);
    if (of_property_read_bool(node, "host-notify"))
        info->flags |= I2C_CLIENT_HOST_NOTIFY;
    if (of_property_read_bool(node, "wakeup-source"))
        info->flags |= I2C_CLIENT_WAKE;
    return 0;
}

static i2c_client *of_i2c_register_device(i2c_adapter *adap, device_node *node)
{
    i2c_device_info info;
    int ret = of_i2c_get_board_info(&adap->dev, node, &info);
    if (ret)
        return static_cast<i2c_client *>(ERR_PTR(ret));
    i2c_client *client = i2c_new_client_device(adap, &info);
    if (IS_ERR(client))
        dev_err(&adap->dev, "of_i2c: Failure registering %pOF\n", node);
    return client;
}

void of_i2c_register_devices(i2c_adapter *adap)
{
    if (!adap->dev.of_node)
        return;
    device_node *bus = of_get_child_by_name(adap->dev.of_node, "i2c-bus");
    if (!bus)
        bus = of_node_get(adap->dev.of_node);
    for (device_node *node = of_get_next_available_child(bus, nullptr); node;
         node = of_get_next_available_child(bus, node)) {
        if (of_node_test_and_set_flag(node, OF_POPULATED))
            continue;
        i2c_client *client = of_i2c_register_device(adap, node);
        if (IS_ERR(client)) {
            dev_err(&adap->dev, "Failed to create I2C device for %pOF\n", node);
            of_node_clear_flag(node, OF_POPULATED);
        }
    }
    of_node_put(bus);
}

} // namespace vorel
