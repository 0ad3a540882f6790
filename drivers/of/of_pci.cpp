// PCI properties of device-tree nodes.  No caller reads them in this build; the PCI address of a
// "reg" entry cannot be resolved since the machine has no PCI bus.
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/of.h>
#include <vorel/of_pci.h>
#include <vorel/sprintf.h>

namespace vorel {

int of_pci_get_max_link_speed(const device_node *node)
{
    u32 speed;
    int ret = of_property_read_u32(node, "max-link-speed", &speed);
    return ret ? ret : int(speed);
}

u32 of_pci_get_slot_power_limit(const device_node *node, u8 *slot_power_limit_value, u8 *slot_power_limit_scale)
{
    u32 mw;
    u8 value, scale;
    if (of_property_read_u32(node, "slot-power-limit-milliwatt", &mw))
        mw = 0;
    // Scale 3 counts milliwatts, 2 tens of them, 1 hundreds, 0 watts; values from 0xf0 on are
    // 250 W and up in steps of 25 W, 0xfe the 600 W ceiling.
    if (mw == 0) {
        value = 0, scale = 0;
    } else if (mw < 256) {
        value = u8(mw), scale = 3;
    } else if (mw <= 2550) {
        value = u8(mw / 10), scale = 2, mw = value * 10u;
    } else if (mw <= 25500) {
        value = u8(mw / 100), scale = 1, mw = value * 100u;
    } else if (mw <= 239000) {
        value = u8(mw / 1000), scale = 0, mw = value * 1000u;
    } else if (mw < 250000) {
        value = 239, scale = 0, mw = 239000;
    } else if (mw <= 600000) {
        value = u8(0xf0 + (mw / 1000 - 250) / 25), scale = 0, mw = 250000 + (value - 0xf0u) * 25000;
    } else {
        value = 0xfe, scale = 0, mw = 600000;
    }
    if (slot_power_limit_value)
        *slot_power_limit_value = value;
    if (slot_power_limit_scale)
        *slot_power_limit_scale = scale;
    return mw;
}

int of_pci_get_equalization_presets(device *dev, pci_eq_presets *presets, int num_lanes)
{
    // The record holds at most its lanes: more cannot be read into it.
    if (num_lanes < 0 || num_lanes > PCI_EQ_MAX_LANES)
        return -EINVAL;
    const device_node *np = dev->of_node;
    presets->eq_presets_8gts[0] = PCI_EQ_RESV;
    int ret = of_property_read_variable_u16_array(np, "eq-presets-8gts", presets->eq_presets_8gts,
                                                  size_t(num_lanes), 0);
    if (ret < 0 && ret != -EINVAL) {
        dev_err(dev, "Error reading eq-presets-8gts: %d\n", ret);
        return ret;
    }
    for (int i = 0; i < 3; i++) {
        char name[20];
        presets->eq_presets_Ngts[i][0] = PCI_EQ_RESV;
        snprintf(name, sizeof name, "eq-presets-%dgts", 8 << (i + 1));
        ret = of_property_read_variable_u8_array(np, name, presets->eq_presets_Ngts[i], size_t(num_lanes), 0);
        if (ret < 0 && ret != -EINVAL) {
            dev_err(dev, "Error reading %s: %d\n", name, ret);
            return ret;
        }
    }
    return 0;
}

// No PCI bus: a "reg" entry never names a PCI address here.
int of_pci_address_to_resource(device_node *dev, int bar, resource *r)
{
    (void)dev;
    (void)bar;
    (void)r;
    return -ENOSYS;
}

} // namespace vorel
