// The platform bus: devices that no bus protocol discovers (the system chip's blocks from the
// device tree, board devices, devices made by drivers), each a device with a name, an instance
// number and a table of resources, and the drivers that bind to them by override, device-tree
// match, id table or name.
#pragma once

#include <vorel/device.h>
#include <vorel/ioport.h>

namespace vorel {

// The types declared here are used below only through pointers, so their names are enough; holding
// one by value, or reaching into one from an inline function, would need its full definition.
struct mfd_cell;
struct software_node;
struct property_entry;
struct irq_affinity;
struct irq_affinity_desc;
struct cpumask;

// The size counts the terminating zero: a literal of 23 characters fills the 24 bytes, and one of
// 24 does not compile as an initialiser of the name array.
constexpr int PLATFORM_NAME_SIZE = 24;

// An id-table entry: a device name the driver takes, and its datum for the driver.
struct platform_device_id {
    char name[PLATFORM_NAME_SIZE];
    unsigned long driver_data;
};

// Both special ids are negative, so 0 is an ordinary instance number and not a way to say that
// there is none.
constexpr int PLATFORM_DEVID_NONE = -1;
constexpr int PLATFORM_DEVID_AUTO = -2;

struct device_dma_parameters {
    unsigned int max_segment_size;
    unsigned int min_align_mask;
    unsigned long segment_boundary_mask;
};

struct platform_device {
    const char *name;
    int id;
    bool id_auto;
    device dev;
    u64 platform_dma_mask;
    // Held by value, so these parameters live exactly as long as the platform device; a pointer to
    // them must not outlast it.
    device_dma_parameters dma_parms;
    u32 num_resources;
    resource *resource_;
    const platform_device_id *id_entry;
    mfd_cell *mfd_cell_;
};

// Steps back from the embedded device to the structure around it, with no check. With 8-byte
// pointers and an 8-byte aligned device, dev lies at offset 16, so a device at 0x1010 yields
// 0x1000. The argument must therefore be the dev member of a platform_device: another bus's device
// gives a pointer to unrelated memory, and null does not come back as null. The const of the
// argument is dropped as well.
inline platform_device *to_platform_device(const device *dev)
{
    return container_of(const_cast<device *>(dev), platform_device, dev);
}
// The datum sits in the embedded device, so this pair and dev_get_drvdata or dev_set_drvdata on
// the same device share one slot; a second set replaces the first pointer.
inline void *platform_get_drvdata(const platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
inline void platform_set_drvdata(platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

struct platform_driver {
    int (*probe)(platform_device *);
    void (*remove)(platform_device *);
    void (*shutdown)(platform_device *);
    int (*suspend)(platform_device *, int state);
    int (*resume)(platform_device *);
    device_driver driver;
    const platform_device_id *id_table;
    bool prevent_deferred_probe;
};

// The same step back for drivers: only a device_driver embedded in a platform_driver may be
// passed, and null is not preserved, because the driver member follows five callback pointers.
inline platform_driver *to_platform_driver(const device_driver *drv)
{
    return container_of(const_cast<device_driver *>(drv), platform_driver, driver);
}

// The inline helpers below fill this with designated initialisers, which C++ accepts only in
// declaration order; moving a member can stop them compiling.
struct platform_device_info {
    device *parent;
    fwnode_handle *fwnode;
    bool of_node_reused;
    const char *name;
    // An initialiser that leaves this out asks for instance 0; a device without a number needs
    // PLATFORM_DEVID_NONE written out.
    int id;
    const resource *res;
    unsigned int num_res;
    const void *data;
    size_t size_data;
    u64 dma_mask;
    const software_node *swnode;
    const property_entry *properties;
};

extern device platform_bus;
extern const bus_type platform_bus_type;

// Devices.
platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num);
int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
int platform_device_add(platform_device *pdev);
int platform_device_register(platform_device *pdev);
void platform_device_del(platform_device *pdev);
void platform_device_put(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
platform_device *platform_device_register_full(const platform_device_info *pdevinfo);
inline platform_device *platform_device_register_simple(const char *name, int id, const resource *res,
                                                        unsigned int num)
{
    // Members not named here become null, zero or false, so the device is described with no
    // parent, no firmware node, no data and a DMA mask of 0. The description lives on this stack
    // frame, so the callee may use its address only during the call.
    platform_device_info info = {.name = name, .id = id, .res = res, .num_res = num};
    return platform_device_register_full(&info);
}
inline platform_device *platform_device_register_data(device *parent, const char *name, int id, const void *data,
                                                      size_t size)
{
    // Here res stays null and num_res 0, so the two agree on an empty resource table.
    platform_device_info info = {.parent = parent, .name = name, .id = id, .data = data, .size_data = size};
    return platform_device_register_full(&info);
}
int platform_add_devices(platform_device **devs, int num);
platform_device *__platform_create_bundle(platform_driver *driver, int (*probe)(platform_device *),
                                          const resource *res, unsigned int n_res, const void *data, size_t size,
                                          module *owner);
// The macro supplies the null owner, and its qualified name lets callers outside the namespace use
// it. Code that has an owning module to pass must call the function directly.
#define platform_create_bundle(driver, probe, res, n_res, data, size)                                              \
    ::vorel::__platform_create_bundle(driver, probe, res, n_res, data, size, nullptr)

// Drivers.
int __platform_driver_register(platform_driver *drv, module *owner);
#define platform_driver_register(drv) ::vorel::__platform_driver_register(drv, nullptr)
void platform_driver_unregister(platform_driver *drv);
int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner);
#define platform_register_drivers(drivers, count) ::vorel::__platform_register_drivers(drivers, count, nullptr)
void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count);
int __platform_driver_probe(platform_driver *driver, int (*probe)(platform_device *), module *module);
#define platform_driver_probe(drv, probe) ::vorel::__platform_driver_probe(drv, probe, nullptr)
device *platform_find_device_by_driver(device *start, const device_driver *drv);

// Resources and interrupts.
resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num);
resource *platform_get_mem_or_io(platform_device *dev, unsigned int num);
resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name);
void *devm_platform_get_and_ioremap_resource(platform_device *pdev, unsigned int index, resource **res);
void *devm_platform_ioremap_resource(platform_device *pdev, unsigned int index);
void *devm_platform_ioremap_resource_byname(platform_device *pdev, const char *name);
int platform_get_irq_affinity(platform_device *dev, unsigned int num, const cpumask **affinity);
int platform_get_irq_optional(platform_device *dev, unsigned int num);
int platform_get_irq(platform_device *dev, unsigned int num);
int platform_irq_count(platform_device *dev);
int platform_get_irq_byname(platform_device *dev, const char *name);
int platform_get_irq_byname_optional(platform_device *dev, const char *name);
int devm_platform_get_irqs_affinity(platform_device *dev, irq_affinity *affd, unsigned int minvec,
                                    unsigned int maxvec, int **irqs);

int platform_bus_init();
void early_platform_cleanup();

} // namespace vorel
