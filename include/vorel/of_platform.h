// Platform devices from the device tree: one platform device for each available node with a
// "compatible" below the root (or below a bus node), named from its translated address, with
// the memory resources of its "reg" entries and the DMA limits of its "dma-ranges"; bus nodes
// (those of the caller's table) have their children walked too.
#pragma once

#include <vorel/of.h>
#include <vorel/platform_device.h>

namespace vorel {

// An entry of a caller's auxiliary table, ended by one with a null compatible: the device name
// and platform data for the node with that compatible (and that first "reg" address).
struct of_dev_auxdata {
    const char *compatible;
    phys_addr_t phys_addr;
    const char *name;
    void *platform_data;
};

extern const of_device_id of_default_bus_match_table[];

int of_platform_populate(device_node *root, const of_device_id *matches, const of_dev_auxdata *lookup,
                         device *parent);
int of_platform_default_populate(device_node *root, const of_dev_auxdata *lookup, device *parent);
int of_platform_bus_probe(device_node *root, const of_device_id *matches, device *parent);
void of_platform_depopulate(device *parent);
int devm_of_platform_populate(device *dev);
void devm_of_platform_depopulate(device *dev);

platform_device *of_platform_device_create(device_node *np, const char *bus_id, device *parent);
platform_device *of_platform_device_create_pdata(device_node *np, const char *bus_id, void *platform_data,
                                                 device *parent);
int of_platform_device_destroy(device *dev, void *data);
platform_device *of_device_alloc(device_node *np, const char *bus_id, device *parent);
int of_device_add(platform_device *pdev);
int of_device_register(platform_device *pdev);
void of_device_unregister(platform_device *pdev);
platform_device *of_find_device_by_node(device_node *np);
void of_device_make_bus_id(device *dev);
int of_dma_configure_id(device *dev, device_node *np, bool force_dma, const u32 *id);
inline int of_dma_configure(device *dev, device_node *np, bool force_dma)
{
    return of_dma_configure_id(dev, np, force_dma, nullptr);
}
int of_platform_default_populate_init();
int of_platform_sync_state_init();

// The simple bus driver ("simple-pm-bus") and its registration.
extern platform_driver simple_pm_bus_driver;
int simple_pm_bus_driver_init();

// The device tree's side of a device's identity towards user space (drivers/of/device.cpp).
ssize_t of_modalias(const device_node *np, char *str, ssize_t len);
ssize_t of_device_modalias(device *dev, char *str, ssize_t len);
void of_device_uevent(const device *dev, uevent_env *env);
int of_device_uevent_modalias(const device *dev, uevent_env *env);

} // namespace vorel
