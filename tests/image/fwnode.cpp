// Firmware nodes on the console: the generic property calls over the boot tree (names and
// prefixes, strings, cells, children, parents, interrupts) and over software nodes registered
// at run time, one chained behind a test device as its secondary node, with their
// /sys/kernel/software_nodes directories and links.  Each step prints one line for the system test.
#include "image_test.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include "drivers/base/base.h"

#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/kernfs.h>
#include <vorel/kobject.h>
#include <vorel/of.h>
#include <vorel/property.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

int boot_tree()
{
    fwnode_handle *root = of_fwnode_handle(of_root);
    device_node *bus = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood");
    IMAGE_CHECK(bus);
    fwnode_handle *fw = of_fwnode_handle(bus);
    const char *compat;
    IMAGE_CHECK(!fwnode_property_read_string(fw, "compatible", &compat));
    printk("image-test: fwnode: %s prefix \"%s\" name-eq %d compatible %s parents %u\n", fwnode_get_name(fw),
           fwnode_get_name_prefix(fw), fwnode_name_eq(fw, "hollywood"), compat, fwnode_count_parents(fw));
    printk("image-test: fwnode: root prefix \"%s\" children %u\n", fwnode_get_name_prefix(root),
           fwnode_get_child_node_count(root));
    IMAGE_CHECK(fwnode_get_nth_parent(fw, 1) == root && fwnode_get_nth_parent(fw, 0) == fw);
    u8 three[3];
    IMAGE_CHECK(fwnode_property_read_int_array(fw, "ranges", 3, three, 1) == -ENXIO);
    IMAGE_CHECK(fwnode_property_read_u32(fw, "no-such-property", nullptr) == -EINVAL);

    // Each device under the bus: its block from "reg" and its interrupt, through the node calls.
    unsigned n = 0;
    for (fwnode_handle *c = fwnode_get_next_child_node(fw, nullptr); c; c = fwnode_get_next_child_node(fw, c)) {
        u32 reg[2] = {};
        int cells = fwnode_property_read_u32_array(c, "reg", nullptr, 0);
        if (cells >= 2)
            IMAGE_CHECK(!fwnode_property_read_u32_array(c, "reg", reg, 2));
        // The machine's controllers exist from the boot: a node's interrupt maps to a number.
        if (fwnode_property_present(c, "interrupts"))
            printk("image-test: fwnode: child %pfwP reg 0x%08x 0x%x irq %d\n", c, reg[0], reg[1], fwnode_irq_get(c, 0));
        else
            printk("image-test: fwnode: child %pfwP reg 0x%08x 0x%x\n", c, reg[0], reg[1]);
        n++;
    }
    IMAGE_CHECK(n == fwnode_get_child_node_count(fw));
    printk("image-test: fwnode: %pfw has %u children\n", fw, n);
    return 0;
}

// Two software nodes: a clock provider and a consumer child with a reference to it.
constexpr u32 rates[] = {24000000, 48000000, 96000000};
constexpr const char *names[] = {"core", "bus", "aux"};
constexpr property_entry clock_props[] = {property_entry_u32("#clock-cells", 1), {}};
constexpr software_node clock_node = {.name = "image-clock", .parent = nullptr, .properties = clock_props};
constexpr software_node_ref_args clock_ref[] = {{.swnode = &clock_node, .fwnode = nullptr, .nargs = 1, .args = {2}}};
constexpr property_entry user_props[] = {
    property_entry_array("rates", DEV_PROP_U32, rates, sizeof(rates)),
    property_entry_array("clock-names", DEV_PROP_STRING, names, sizeof(names)),
    property_entry_array("clocks", DEV_PROP_REF, clock_ref, sizeof(clock_ref)),
    property_entry_string("label", "image"),
    property_entry_bool("wakeup-source"),
    {},
};
constexpr software_node user_node = {.name = "image-user", .parent = &clock_node, .properties = user_props};
constexpr const software_node *const group[] = {&clock_node, &user_node, nullptr};

void heap_release(device *dev) { kfree(dev); }

int match_bus(device *, const device_driver *) { return 0; }
const bus_type sw_bus = {.name = "swbus", .match = match_bus};

int software_nodes()
{
    IMAGE_CHECK(software_node_register(&user_node) == -EINVAL); // its parent is not registered yet
    IMAGE_CHECK(!software_node_register_node_group(group));
    IMAGE_CHECK(software_node_register(&clock_node) == -EEXIST);
    fwnode_handle *fw = software_node_fwnode(&user_node);
    IMAGE_CHECK(fw && is_software_node(fw));
    u32 got[3] = {};
    IMAGE_CHECK(!fwnode_property_read_u32_array(fw, "rates", got, 3));
    IMAGE_CHECK(fwnode_property_read_u16_array(fw, "rates", nullptr, 0) == 6);
    IMAGE_CHECK(fwnode_property_read_u32_array(fw, "rates", got, 4) == -EOVERFLOW);
    const char *two[2];
    IMAGE_CHECK(fwnode_property_read_string_array(fw, "clock-names", two, 2) == 2);
    fwnode_reference_args args;
    IMAGE_CHECK(!fwnode_property_get_reference_args(fw, "clocks", "#clock-cells", 0, 0, &args));
    printk("image-test: fwnode: swnode %pfw rates %u %u %u names %s,%s match %d ref %pfwP nargs %u arg %llu bool %d\n",
           fw, got[0], got[1], got[2], two[0], two[1], fwnode_property_match_string(fw, "clock-names", "aux"),
           args.fwnode, args.nargs, args.args[0], fwnode_property_read_bool(fw, "wakeup-source"));
    fwnode_handle_put(args.fwnode);
    IMAGE_CHECK(present("kernel/software_nodes/image-clock/image-user"));

    // A device with the node as its secondary: the device twin reads it, sysfs links both ways.
    IMAGE_CHECK(!bus_register(&sw_bus));
    auto *devp = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    IMAGE_CHECK(devp);
    device &dev = *devp;
    device_initialize(&dev);
    dev.bus = &sw_bus;
    dev.release = heap_release;
    dev_set_name(&dev, "swdev");
    IMAGE_CHECK(!device_add_software_node(&dev, &user_node));
    IMAGE_CHECK(device_add_software_node(&dev, &clock_node) == -EBUSY);
    IMAGE_CHECK(!device_add(&dev));
    const char *label;
    IMAGE_CHECK(!device_property_read_string(&dev, "label", &label));
    printk("image-test: fwnode: swdev label %s software_node -> %s back %s\n", label,
           link_target("devices/swdev/software_node"), link_target("kernel/software_nodes/image-clock/image-user/swdev"));
    device_del(&dev);
    IMAGE_CHECK(!present("kernel/software_nodes/image-clock/image-user/swdev"));
    device_remove_software_node(&dev);
    put_device(&dev);
    bus_unregister(&sw_bus);
    software_node_unregister_node_group(group);
    IMAGE_CHECK(!present("kernel/software_nodes/image-clock"));
    printk("image-test: fwnode: software nodes unregistered\n");
    return 0;
}

int fwnode_body()
{
    // The test image stops before the driver core's start-up: run it as kernel_init does.
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    if (boot_tree())
        return 1;
    return software_nodes();
}

} // namespace

IMAGE_TEST(fwnode) { return image_run_with_workqueues(fwnode_body); }

} // namespace vorel
