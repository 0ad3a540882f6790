// Network settings from the device tree: a node's PHY interface mode and its MAC address, from
// the "mac-address", "local-mac-address" and "address" properties or else from the node's
// non-volatile memory cell "mac-address".  A found address is written only when it is exactly six
// bytes and a valid individual address.
#include "eth_nvmem.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/nvmem-consumer.h>
#include <vorel/of.h>
#include <vorel/of_platform.h>
#include <vorel/platform_device.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// The PHY interface modes by index; 0 (the empty name) is "not set".
static constexpr const char *phy_mode_names[] = {
    "",          "internal",  "mii",        "gmii",       "sgmii",    "tbi",        "rev-mii",    "rmii",
    "rev-rmii",  "rgmii",     "rgmii-id",   "rgmii-rxid", "rgmii-txid", "rtbi",     "smii",       "xgmii",
    "xlgmii",    "moca",      "psgmii",     "qsgmii",     "trgmii",   "100base-x",  "1000base-x", "2500base-x",
    "5gbase-r",  "rxaui",     "xaui",       "10gbase-r",  "25gbase-r", "usxgmii",   "10gbase-kr", "qusgmii",
    "1000base-kx", "10g-qxgmii", "50gbase-r", "laui",     "100gbase-p", "mii-lite",
};
static_assert(sizeof(phy_mode_names) / sizeof(phy_mode_names[0]) == 38);

int of_get_phy_mode(device_node *np, int *interface)
{
    *interface = 0;
    const char *pm;
    int err = of_property_read_string(np, "phy-mode", &pm);
    if (err < 0)
        err = of_property_read_string(np, "phy-connection-type", &pm);
    if (err < 0)
        return err;
    for (int i = 0; i < int(sizeof(phy_mode_names) / sizeof(phy_mode_names[0])); i++) {
        if (!strcasecmp(pm, phy_mode_names[i])) {
            *interface = i;
            return 0;
        }
    }
    return -ENODEV;
}

static int of_get_mac_addr(device_node *np, const char *name, u8 *addr)
{
    int len = 0;
    const void *value = of_get_property(np, name, &len);
    if (value && len == ETH_ALEN && is_valid_ether_addr(static_cast<const u8 *>(value))) {
        memcpy(addr, value, ETH_ALEN);
        return 0;
    }
    return -ENODEV;
}

static int of_get_mac_address_nvmem(device_node *np, u8 *addr)
{
    // A platform device made for the node reads its cell through the device.
    platform_device *pdev = of_find_device_by_node(np);
    if (pdev) {
        int ret = nvmem_get_mac_address(&pdev->dev, addr);
        put_device(&pdev->dev);
        return ret;
    }
    nvmem_cell *cell = of_nvmem_cell_get(np, "mac-address");
    if (IS_ERR(cell))
        return int(PTR_ERR(cell));
    return nvmem_cell_read_mac_address(cell, addr);
}

int of_get_mac_address(device_node *np, u8 *addr)
{
    if (!np)
        return -ENODEV;
    if (!of_get_mac_addr(np, "mac-address", addr) || !of_get_mac_addr(np, "local-mac-address", addr) ||
        !of_get_mac_addr(np, "address", addr))
        return 0;
    return of_get_mac_address_nvmem(np, addr);
}

int of_get_ethdev_address(device_node *np, net_device *dev)
{
    u8 addr[ETH_ALEN];
    int ret = of_get_mac_address(np, addr);
    if (!ret)
        eth_hw_addr_set(dev, addr);
    return ret;
}

} // namespace vorel
