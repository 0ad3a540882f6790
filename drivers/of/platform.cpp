// Platform devices from the device tree: the walk that gives each available node with a
// "compatible" its platform device (descending into the nodes of the caller's bus table), the
// device's name from its translated address, its memory resources from "reg" and its DMA masks
// from "dma-ranges"; depopulation; the managed populate of a driver; and the boot pass for the
// firmware's frame buffers.
#include <vorel/dma-mapping.h>
#include <vorel/of_platform.h>

#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/device_link.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/of_address.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

const of_device_id of_default_bus_match_table[] = {
    {.compatible = "simple-bus"},
    {.compatible = "simple-mfd"},
    {.compatible = "isa"},
    {},
};

// Nodes never turned into devices.
static const of_device_id of_skipped_node_table[] = {
    {.compatible = "operating-points-v2"},
    {},
};

platform_device *of_find_device_by_node(device_node *np)
{
    device *dev = bus_find_device(&platform_bus_type, nullptr, np, device_match_of_node);
    return dev ? to_platform_device(dev) : nullptr;
}

int of_device_add(platform_device *ofdev)
{
    BUG_ON(ofdev->dev.of_node == nullptr);
    // The platform device's name is the device's own; there is no instance number.
    ofdev->name = dev_name(&ofdev->dev);
    ofdev->id = PLATFORM_DEVID_NONE;
    return device_add(&ofdev->dev);
}

int of_device_register(platform_device *pdev)
{
    device_initialize(&pdev->dev);
    return of_device_add(pdev);
}

void of_device_unregister(platform_device *ofdev) { device_unregister(&ofdev->dev); }

// Naming.

void of_device_make_bus_id(device *dev)
{
    device_node *node = dev->of_node;
    for (; node->parent; node = node->parent) {
        // Only a whole first entry is read: a shorter "reg" is treated as having none.
        const u32 *reg = of_get_address(node, 0, nullptr, nullptr);
        if (reg) {
            u64 addr = of_translate_address(node, reg);
            if (addr != OF_BAD_ADDR) {
                const char *prev = dev_name(dev);
                u32 mask;
                if (!of_property_read_u32(node, "mask", &mask)) {
                    unsigned bit = mask ? unsigned(__ffs(mask)) : ~0u;
                    if (prev)
                        dev_set_name(dev, "%llx.%x.%pOFn:%s", (unsigned long long)addr, bit, node, prev);
                    else
                        dev_set_name(dev, "%llx.%x.%pOFn", (unsigned long long)addr, bit, node);
                } else if (prev) {
                    dev_set_name(dev, "%llx.%pOFn:%s", (unsigned long long)addr, node, prev);
                } else {
                    dev_set_name(dev, "%llx.%pOFn", (unsigned long long)addr, node);
                }
                return;
            }
        }
        // No translatable address: the node's full name, then its parent's turn.
        const char *prev = dev_name(dev);
        if (prev)
            dev_set_name(dev, "%s:%s", node->full_name, prev);
        else
            dev_set_name(dev, "%s", node->full_name);
    }
}

// Devices.

platform_device *of_device_alloc(device_node *np, const char *bus_id, device *parent)
{
    platform_device *dev = platform_device_alloc("", PLATFORM_DEVID_NONE);
    if (!dev)
        return nullptr;

    int num_reg = 0;
    resource temp_res;
    while (of_address_to_resource(np, num_reg, &temp_res) == 0)
        num_reg++;
    if (num_reg) {
        auto *res = static_cast<resource *>(kcalloc(size_t(num_reg), sizeof(resource), GFP_KERNEL));
        if (!res) {
            platform_device_put(dev);
            return nullptr;
        }
        dev->num_resources = u32(num_reg);
        dev->resource_ = res;
        for (int i = 0; i < num_reg; i++, res++) {
            int rc = of_address_to_resource(np, i, res);
            WARN_ON(rc);
        }
    }

    device_set_node(&dev->dev, of_fwnode_handle(of_node_get(np)));
    dev->dev.parent = parent ? parent : &platform_bus;
    if (bus_id)
        dev_set_name(&dev->dev, "%s", bus_id);
    else
        of_device_make_bus_id(&dev->dev);
    return dev;
}

platform_device *of_platform_device_create_pdata(device_node *np, const char *bus_id, void *platform_data,
                                                 device *parent)
{
    if (!of_device_is_available(np) || of_node_test_and_set_flag(np, OF_POPULATED))
        return nullptr;
    platform_device *dev = of_device_alloc(np, bus_id, parent);
    if (!dev) {
        of_node_clear_flag(np, OF_POPULATED);
        return nullptr;
    }
    dev->dev.coherent_mask = 0xffffffffull;
    if (!dev->dev.stream_mask)
        dev->dev.stream_mask = &dev->dev.coherent_mask;
    dev->dev.bus = &platform_bus_type;
    dev->dev.platform_data = platform_data;
    // MSI domains: none on this machine.
    if (of_device_add(dev) != 0) {
        platform_device_put(dev);
        of_node_clear_flag(np, OF_POPULATED);
        return nullptr;
    }
    return dev;
}

platform_device *of_platform_device_create(device_node *np, const char *bus_id, device *parent)
{
    return of_platform_device_create_pdata(np, bus_id, nullptr, parent);
}

// The auxiliary entry for a node: a compatible entry whose address equals the node's first
// memory resource, else one that names no address and no device.
static const of_dev_auxdata *of_dev_lookup(const of_dev_auxdata *lookup, device_node *np)
{
    if (!lookup)
        return nullptr;
    bool candidate = false;
    for (const of_dev_auxdata *auxdata = lookup; auxdata->compatible; auxdata++) {
        if (!of_device_is_compatible(np, auxdata->compatible))
            continue;
        candidate = true;
        resource res;
        if (!of_address_to_resource(np, 0, &res))
            if (res.start != auxdata->phys_addr)
                continue;
        return auxdata;
    }
    if (!candidate)
        return nullptr;
    for (const of_dev_auxdata *auxdata = lookup; auxdata->compatible; auxdata++) {
        if (!of_device_is_compatible(np, auxdata->compatible))
            continue;
        if (!auxdata->phys_addr && !auxdata->name)
            return auxdata;
    }
    return nullptr;
}

static int of_platform_bus_create(device_node *bus, const of_device_id *matches, const of_dev_auxdata *lookup,
                                  device *parent, bool strict)
{
    if (strict && !of_get_property(bus, "compatible", nullptr))
        return 0;
    if (of_match_node(of_skipped_node_table, bus))
        return 0;
    if (of_node_check_flag(bus, OF_POPULATED_BUS))
        return 0;

    const char *bus_id = nullptr;
    void *platform_data = nullptr;
    if (const of_dev_auxdata *auxdata = of_dev_lookup(lookup, bus)) {
        bus_id = auxdata->name;
        platform_data = auxdata->platform_data;
    }
    // AMBA primecells have no bus of their own on this platform.
    if (of_device_is_compatible(bus, "arm,primecell"))
        return 0;

    platform_device *dev = of_platform_device_create_pdata(bus, bus_id, platform_data, parent);
    if (!dev || !of_match_node(matches, bus))
        return 0;

    int rc = 0;
    for (device_node *child = bus->child; child; child = child->sibling) {
        rc = of_platform_bus_create(child, matches, lookup, &dev->dev, strict);
        if (rc)
            break;
    }
    of_node_set_flag(bus, OF_POPULATED_BUS);
    return rc;
}

int of_platform_bus_probe(device_node *root, const of_device_id *matches, device *parent)
{
    root = root ? of_node_get(root) : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    if (of_match_node(matches, root))
        return of_platform_bus_create(root, matches, nullptr, parent, false);
    int rc = 0;
    for (device_node *child = root->child; child; child = child->sibling) {
        if (!of_match_node(matches, child))
            continue;
        rc = of_platform_bus_create(child, matches, nullptr, parent, false);
        if (rc)
            break;
    }
    return rc;
}

int of_platform_populate(device_node *root, const of_device_id *matches, const of_dev_auxdata *lookup,
                         device *parent)
{
    root = root ? of_node_get(root) : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    // Suppliers made here get sync_state only once the whole walk has made their consumers.
    device_links_supplier_sync_state_pause();
    int rc = 0;
    for (device_node *child = root->child; child; child = child->sibling) {
        rc = of_platform_bus_create(child, matches, lookup, parent, true);
        if (rc)
            break;
    }
    device_links_supplier_sync_state_resume();
    of_node_set_flag(root, OF_POPULATED_BUS);
    return rc;
}

int of_platform_default_populate(device_node *root, const of_dev_auxdata *lookup, device *parent)
{
    return of_platform_populate(root, of_default_bus_match_table, lookup, parent);
}

int of_platform_device_destroy(device *dev, void *)
{
    // Only devices made from the tree.
    if (!dev->of_node || !of_node_check_flag(dev->of_node, OF_POPULATED))
        return 0;
    if (of_node_check_flag(dev->of_node, OF_POPULATED_BUS))
        device_for_each_child(dev, nullptr, of_platform_device_destroy);
    of_node_clear_flag(dev->of_node, OF_POPULATED);
    of_node_clear_flag(dev->of_node, OF_POPULATED_BUS);
    if (dev->bus == &platform_bus_type)
        platform_device_unregister(to_platform_device(dev));
    return 0;
}

void of_platform_depopulate(device *parent)
{
    if (parent->of_node && of_node_check_flag(parent->of_node, OF_POPULATED_BUS)) {
        device_for_each_child_reverse(parent, nullptr, of_platform_device_destroy);
        of_node_clear_flag(parent->of_node, OF_POPULATED_BUS);
    }
}

static void devm_of_platform_populate_release(void *dev) { of_platform_depopulate(static_cast<device *>(dev)); }

int devm_of_platform_populate(device *dev)
{
    if (!dev)
        return -EINVAL;
    int ret = of_platform_populate(dev->of_node, nullptr, nullptr, dev);
    if (ret)
        return ret;
    return __devm_add_action_or_reset(dev, devm_of_platform_populate_release, dev,
                                      "devm_of_platform_populate_release");
}

void devm_of_platform_depopulate(device *dev)
{
    devm_release_action(dev, devm_of_platform_populate_release, dev);
}

// DMA.

int of_dma_configure_id(device *dev, device_node *np, bool force_dma, const u32 *)
{
    u64 end = 0;
    const dma_bus_range *map = nullptr;
    bool set_map = false;
    if (!dev->bus_ranges) {
        const device_node *bus_np = np == dev->of_node ? __of_get_dma_parent(np) : np;
        int ret = of_dma_get_range(bus_np, &map);
        if (ret < 0) {
            // Without a map the device can still do DMA when the bus insists.
            if (!force_dma)
                return ret == -ENODEV ? 0 : ret;
        } else {
            for (const dma_bus_range *r = map; r->length; r++) {
                u64 dma_end = u64(r->bus_base) + r->length - 1;
                if (dma_end > end)
                    end = dma_end;
            }
            end = u32(end);
            set_map = true;
        }
    }
    if (!dev->stream_mask) {
        dev_warn(dev, "DMA mask not set\n");
        dev->stream_mask = &dev->coherent_mask;
    }
    if (!end)
        end = dev->coherent_mask ? dev->coherent_mask : 0xffffffffull;
    u64 mask = fls64(end) >= 64 ? ~0ull : (1ull << fls64(end)) - 1;
    dev->coherent_mask &= mask;
    *dev->stream_mask &= mask;
    if (set_map) {
        dev->bus_limit = end;
        dev->bus_ranges = const_cast<dma_bus_range *>(map);
    }
    return 0;
}

// The boot pass.

int of_platform_default_populate_init()
{
    // Held until late init, when of_platform_sync_state_init resumes it.
    device_links_supplier_sync_state_pause();
    if (of_chosen && of_get_property(of_chosen, "vorel,bootx-noscreen", nullptr)) {
        platform_device *dev = platform_device_alloc("bootx-noscreen", 0);
        if (WARN_ON(!dev))
            return -ENOMEM;
        int ret = platform_device_add(dev);
        if (WARN_ON(ret)) {
            platform_device_put(dev);
            return ret;
        }
    }

    // The frame buffers the firmware left open: the boot display first.
    device_node *boot_display = nullptr;
    for (device_node *node = of_find_node_by_type(nullptr, "display"); node;
         node = of_find_node_by_type(node, "display")) {
        if (!of_get_property(node, "vorel,opened", nullptr) || !of_get_property(node, "vorel,boot-display", nullptr))
            continue;
        platform_device *dev = of_platform_device_create(node, "of-display", nullptr);
        if (WARN_ON(!dev))
            return -ENOMEM;
        boot_display = node;
        break;
    }
    int display_number = boot_display ? 1 : 0;
    for (device_node *node = of_find_node_by_type(nullptr, "display"); node;
         node = of_find_node_by_type(node, "display")) {
        char buf[14];
        if (node == boot_display || !of_get_property(node, "vorel,opened", nullptr))
            continue;
        int n = snprintf(buf, sizeof(buf), "of-display.%d", display_number++);
        if (n >= int(sizeof(buf)))
            continue;
        of_platform_device_create(node, buf, nullptr);
    }
    return 0;
}

arch_initcall_sync(of_platform_default_populate_init);

int of_platform_sync_state_init()
{
    device_links_supplier_sync_state_resume();
    return 0;
}
late_initcall_sync(of_platform_sync_state_init);

// The simple bus driver: binds to bus-like nodes and makes their children platform devices.
// Entries with match data are pure buses, whose children the tree walk populates already.

static bool device_has_driver_override(device *dev)
{
    spin_lock(&dev->driver_override.lock);
    bool ret = dev->driver_override.name != nullptr;
    spin_unlock(&dev->driver_override.lock);
    return ret;
}

static constexpr int simple_bus_only = 1;

static const of_device_id simple_pm_bus_of_match[] = {
    {.compatible = "simple-pm-bus"},
    {.compatible = "simple-bus", .data = &simple_bus_only},
    {.compatible = "simple-mfd", .data = &simple_bus_only},
    {.compatible = "isa", .data = &simple_bus_only},
    {.compatible = "arm,amba-bus", .data = &simple_bus_only},
    {.compatible = "fsl,ls1021a-scfg"},
    {.compatible = "fsl,ls1043a-scfg"},
    {.compatible = "fsl,ls1046a-scfg"},
    {.compatible = "fsl,ls1088a-isc"},
    {.compatible = "fsl,ls2080a-isc"},
    {.compatible = "fsl,lx2160a-isc"},
    {},
};

// The managed record of a bus the driver populates.
struct simple_pm_bus {
    int num_clks;
};

static int simple_pm_bus_probe(platform_device *pdev)
{
    device_node *np = pdev->dev.of_node;
    // An override binds the driver for its own sake: nothing to populate.
    if (device_has_driver_override(&pdev->dev))
        return 0;
    const of_device_id *match = of_match_device(simple_pm_bus_of_match, &pdev->dev);
    if (match && match->data) {
        // A pure bus whose first compatible is a more specific one belongs to that driver.
        if (of_property_match_string(np, "compatible", match->compatible) == 0)
            return 0;
        return -ENODEV;
    }
    auto *bus = static_cast<simple_pm_bus *>(devm_kzalloc(&pdev->dev, sizeof(simple_pm_bus), GFP_KERNEL));
    if (!bus)
        return -ENOMEM;
    platform_set_drvdata(pdev, bus);
    if (np)
        of_platform_populate(np, nullptr, static_cast<const of_dev_auxdata *>(dev_get_platdata(&pdev->dev)),
                             &pdev->dev);
    return 0;
}

// Pure buses and overridden devices made nothing, and a populated bus's children go with the
// device itself: there is nothing to undo.
static void simple_pm_bus_remove(platform_device *) {}

platform_driver simple_pm_bus_driver = {
    .probe = simple_pm_bus_probe,
    .remove = simple_pm_bus_remove,
    .driver = {.name = "simple-pm-bus", .of_match_table = simple_pm_bus_of_match},
};

int simple_pm_bus_driver_init() { return platform_driver_register(&simple_pm_bus_driver); }
device_initcall(simple_pm_bus_driver_init);

} // namespace vorel
