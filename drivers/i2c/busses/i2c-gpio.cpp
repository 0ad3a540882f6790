// The GPIO I2C adapter: SDA and SCL are two GPIO lines, requested as open-drain outputs (the
// GPIO core emulates open drain where the chip cannot: 1 releases the line to its pull-up, 0
// drives it low) unless the configuration says they already are or have no pull-up, and driven
// by the bit-banging algorithm.  A line that is output-only is never read: without SCL the bus
// cannot honour clock stretching and runs at 10 kHz by default (100 kHz otherwise).
#include "i2c-gpio.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/gpio/consumer.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/of.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

static void i2c_gpio_setsda_val(void *data, int state)
{
    gpiod_set_value_cansleep(static_cast<i2c_gpio_priv *>(data)->sda, state);
}

static void i2c_gpio_setscl_val(void *data, int state)
{
    gpiod_set_value_cansleep(static_cast<i2c_gpio_priv *>(data)->scl, state);
}

static int i2c_gpio_getsda(void *data) { return gpiod_get_value_cansleep(static_cast<i2c_gpio_priv *>(data)->sda); }

static int i2c_gpio_getscl(void *data) { return gpiod_get_value_cansleep(static_cast<i2c_gpio_priv *>(data)->scl); }

static void i2c_gpio_get_properties(device *dev, i2c_gpio_config *pdata)
{
    u32 reg;
    if (!device_property_read_u32(dev, "i2c-gpio,delay-us", &reg))
        pdata->udelay = reg;
    if (!device_property_read_u32(dev, "i2c-gpio,timeout-ms", &reg))
        pdata->timeout = int(msecs_to_jiffies(reg));
    pdata->sda_is_open_drain = device_property_read_bool(dev, "i2c-gpio,sda-open-drain");
    pdata->scl_is_open_drain = device_property_read_bool(dev, "i2c-gpio,scl-open-drain");
    pdata->scl_is_output_only = device_property_read_bool(dev, "i2c-gpio,scl-output-only");
    pdata->sda_is_output_only = device_property_read_bool(dev, "i2c-gpio,sda-output-only");
    pdata->sda_has_no_pullup = device_property_read_bool(dev, "i2c-gpio,sda-has-no-pullup");
    pdata->scl_has_no_pullup = device_property_read_bool(dev, "i2c-gpio,scl-has-no-pullup");
}

// The line of the function, else the unnamed one at the index.  Lines whose chip is not there
// yet defer the probe without a message.
static gpio_desc *i2c_gpio_get_desc(device *dev, const char *con_id, unsigned int index, gpiod_flags gflags)
{
    gpio_desc *retdesc = devm_gpiod_get(dev, con_id, gflags);
    if (!IS_ERR(retdesc))
        return retdesc;
    retdesc = devm_gpiod_get_index(dev, nullptr, index, gflags);
    if (!IS_ERR(retdesc))
        return retdesc;
    long ret = PTR_ERR(retdesc);
    if (ret == -EINVAL || ret == -ENOENT)
        return static_cast<gpio_desc *>(ERR_PTR(-EPROBE_DEFER));
    if (ret != -EPROBE_DEFER)
        dev_err(dev, "error trying to get descriptor: %ld\n", ret);
    return retdesc;
}

int i2c_gpio_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    fwnode_handle *fwnode = dev_fwnode(dev);
    auto *priv = static_cast<i2c_gpio_priv *>(devm_kzalloc(dev, sizeof(i2c_gpio_priv), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    i2c_adapter *adap = &priv->adap;
    i2c_bit_ops *bit_data = &priv->bit_data;
    i2c_gpio_config *pdata = &priv->pdata;

    if (fwnode)
        i2c_gpio_get_properties(dev, pdata);
    else if (dev_get_platdata(dev))
        *pdata = *static_cast<const i2c_gpio_config *>(dev_get_platdata(dev));

    // A line that is open drain already, or has no pull-up to rise to, is driven both ways.
    gpiod_flags gflags = pdata->sda_is_open_drain || pdata->sda_has_no_pullup ? GPIOD_OUT_HIGH : GPIOD_OUT_HIGH_OPEN_DRAIN;
    priv->sda = i2c_gpio_get_desc(dev, "sda", 0, gflags);
    if (IS_ERR(priv->sda))
        return int(PTR_ERR(priv->sda));
    gflags = pdata->scl_is_open_drain || pdata->scl_has_no_pullup ? GPIOD_OUT_HIGH : GPIOD_OUT_HIGH_OPEN_DRAIN;
    priv->scl = i2c_gpio_get_desc(dev, "scl", 1, gflags);
    if (IS_ERR(priv->scl))
        return int(PTR_ERR(priv->scl));

    if (gpiod_cansleep(priv->sda) || gpiod_cansleep(priv->scl))
        dev_warn(dev, "Slow GPIO pins might wreak havoc into I2C/SMBus bus timing");
    else
        bit_data->can_do_atomic = true;

    bit_data->set_sda = i2c_gpio_setsda_val;
    bit_data->set_scl = i2c_gpio_setscl_val;
    if (!pdata->scl_is_output_only)
        bit_data->get_scl = i2c_gpio_getscl;
    if (!pdata->sda_is_output_only)
        bit_data->get_sda = i2c_gpio_getsda;

    if (pdata->udelay)
        bit_data->udelay = int(pdata->udelay);
    else
        bit_data->udelay = pdata->scl_is_output_only ? 50 : 5;
    bit_data->timeout = pdata->timeout ? pdata->timeout : int(HZ / 10);
    bit_data->data = priv;

    adap->owner = nullptr;
    if (fwnode)
        strscpy(adap->name, dev_name(dev));
    else
        snprintf(adap->name, sizeof(adap->name), "i2c-gpio%d", pdev->id);
    adap->algo_data = bit_data;
    adap->class_ = I2C_CLASS_HWMON;
    adap->dev.parent = dev;
    device_set_node(&adap->dev, fwnode);
    adap->nr = pdev->id;

    int ret = i2c_bit_add_numbered_bus(adap);
    if (ret)
        return ret;
    platform_set_drvdata(pdev, priv);
    dev_info(dev, "using lines %u (SDA) and %u (SCL%s)\n", unsigned(desc_to_gpio(priv->sda)),
             unsigned(desc_to_gpio(priv->scl)), pdata->scl_is_output_only ? ", no clock stretching" : "");
    return 0;
}

static void i2c_gpio_remove(platform_device *pdev)
{
    auto *priv = static_cast<i2c_gpio_priv *>(platform_get_drvdata(pdev));
    i2c_del_adapter(&priv->adap);
}

static constexpr of_device_id i2c_gpio_dt_ids[] = {
    {.compatible = "i2c-gpio"},
    {},
};

platform_driver i2c_gpio_driver = {
    .probe = i2c_gpio_probe,
    .remove = i2c_gpio_remove,
    .driver = {.name = "i2c-gpio", .of_match_table = i2c_gpio_dt_ids},
};

int i2c_gpio_init()
{
    int ret = platform_driver_register(&i2c_gpio_driver);
    if (ret)
        printk(KERN_ERR "i2c-gpio: probe failed: %d\n", ret);
    return ret;
}
device_initcall(i2c_gpio_init);

} // namespace vorel
