// The "topology" directory of each CPU device (package, core and sibling sets, which on this
// one-processor system are the CPU itself), its "cpu_capacity" file, and the "container"
// subsystem for devices that go offline as a whole.
#include <vorel/cpu_device.h>

#include <vorel/cpuhotplug.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kasprintf.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

static ssize_t physical_package_id_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", -1); }
static DEVICE_ATTR_RO(physical_package_id);
static ssize_t core_id_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", 0); }
static DEVICE_ATTR_RO(core_id);
static ssize_t ppin_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "0x%llx\n", 0ull); }
// Written out by hand because its mode is 0400, readable by the owner only. The mode is moot while
// topology_is_visible hides the file.
static device_attribute dev_attr_ppin = {{"ppin", 0400}, ppin_show, nullptr};

// The window [off, off + count) of the sibling mask's text (the mask holding only the CPU),
// without a terminating zero byte.
static ssize_t sibling_read(kobject *kobj, bool list, char *buf, loff_t off, size_t count)
{
    // A CPU device's id is its CPU number, so it picks the mask directly.
    const cpumask *mask = cpumask_of(kobj_to_dev(kobj)->id);
    // The bitmap formats take the number of bits as the width and the bitmap as the argument. With
    // nr_cpu_ids of 1, CPU 0 reads "1" in the mask form and "0" in the list form.
    char *text = list ? kasprintf(GFP_KERNEL, "%*pbl\n", int(nr_cpu_ids), &mask->bits)
                      : kasprintf(GFP_KERNEL, "%*pb\n", int(nr_cpu_ids), &mask->bits);
    if (!text)
        return -ENOMEM;
    // Returns 0 once off reaches the end of the text, which is how a reader sees end of file. For
    // the two bytes "0\n", a read at offset 0 gives 2 and the next, at offset 2, gives 0. Only the
    // local copy of off is advanced.
    ssize_t n = memory_read_from_buffer(buf, count, &off, text, strlen(text));
    kfree(text);
    return n;
}

static ssize_t siblings_mask_read(struct file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t off,
                                  size_t count)
{
    return sibling_read(kobj, false, buf, off, count);
}

static ssize_t siblings_list_read(struct file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t off,
                                  size_t count)
{
    return sibling_read(kobj, true, buf, off, count);
}

// Each name differs only in its reader: the plain names give the hexadecimal mask, the _list names
// the range list.
#define TOPOLOGY_BIN(_name, _read) static const sysfs_bin_attribute bin_attr_##_name = {{#_name, 0444}, 4096, nullptr, nullptr, _read}
TOPOLOGY_BIN(core_cpus, siblings_mask_read);
TOPOLOGY_BIN(core_cpus_list, siblings_list_read);
TOPOLOGY_BIN(thread_siblings, siblings_mask_read);
TOPOLOGY_BIN(thread_siblings_list, siblings_list_read);
TOPOLOGY_BIN(core_siblings, siblings_mask_read);
TOPOLOGY_BIN(core_siblings_list, siblings_list_read);
TOPOLOGY_BIN(package_cpus, siblings_mask_read);
TOPOLOGY_BIN(package_cpus_list, siblings_list_read);

// The array ends at the null entry, so a new TOPOLOGY_BIN file shows up only if its address is put
// before it.
static const sysfs_bin_attribute *const topology_bin_attrs[] = {
    &bin_attr_core_cpus,     &bin_attr_core_cpus_list,     &bin_attr_thread_siblings,
    &bin_attr_thread_siblings_list, &bin_attr_core_siblings, &bin_attr_core_siblings_list,
    &bin_attr_package_cpus,  &bin_attr_package_cpus_list,  nullptr,
};

static sysfs_attribute *default_attrs[] = {&dev_attr_physical_package_id.attr, &dev_attr_core_id.attr,
                                           &dev_attr_ppin.attr, nullptr};

// Returning 0 keeps a file from being created; any other value is the mode it gets. Attributes are
// told apart by address, not by name.
static umode_t topology_is_visible(kobject *, sysfs_attribute *attr, int)
{
    // The processor has no inventory number.
    if (attr == &dev_attr_ppin.attr)
        return 0;
    return attr->mode;
}

static const attribute_group topology_attr_group = {
    .name = "topology",
    .is_visible = topology_is_visible,
    .attrs = default_attrs,
    .bin_attrs = topology_bin_attrs,
};

int topology_add_dev(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    // A processor whose device was never registered has no directory to hold the group.
    if (!dev)
        return -ENODEV;
    return sysfs_create_group(&dev->kobj, &topology_attr_group);
}

// A missing device is no error here, unlike in topology_add_dev: without it there is no group to
// take away.
int topology_remove_dev(unsigned int cpu)
{
    if (device *dev = get_cpu_device(cpu))
        sysfs_remove_group(&dev->kobj, &topology_attr_group);
    return 0;
}

int topology_sysfs_init()
{
    // Setting up the state also runs topology_add_dev for the CPUs already up, so the boot CPU
    // gets its directory without a hotplug event.
    return cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", topology_add_dev, topology_remove_dev);
}
device_initcall(topology_sysfs_init);

// CPU capacity.

static unsigned long cpu_scale[NR_CPUS] = {1024};

// Numbers beyond the array are ignored. Until this is called CPU 0 reads 1024, the one value in
// the initialiser, and any further entry reads 0.
void topology_set_cpu_scale(unsigned int cpu, unsigned long capacity)
{
    if (cpu < NR_CPUS)
        cpu_scale[cpu] = capacity;
}

static ssize_t cpu_capacity_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%lu\n", cpu_scale[dev->id]);
}
static DEVICE_ATTR_RO(cpu_capacity);

static int cpu_capacity_sysctl_add(unsigned int cpu)
{
    device *cpu_dev = get_cpu_device(cpu);
    if (!cpu_dev)
        return -ENOENT;
    device_create_file(cpu_dev, &dev_attr_cpu_capacity);
    return 0;
}

static int cpu_capacity_sysctl_remove(unsigned int cpu)
{
    device *cpu_dev = get_cpu_device(cpu);
    if (!cpu_dev)
        return -ENOENT;
    device_remove_file(cpu_dev, &dev_attr_cpu_capacity);
    return 0;
}

int register_cpu_capacity_sysctl()
{
    // A dynamic state returns the positive state number it was given, which is not an initcall
    // status, so the result is not passed on.
    cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "topology/cpu-capacity", cpu_capacity_sysctl_add,
                      cpu_capacity_sysctl_remove);
    return 0;
}
subsys_initcall(register_cpu_capacity_sysctl);

// Containers.

static int trivial_online(device *) { return 0; }

// Asks the container's own hook whether it may go offline, and its error stops the operation. A
// container without a hook agrees at once.
static int container_offline(device *dev)
{
    container_dev *cdev = container_of(dev, container_dev, dev);
    return cdev->offline ? cdev->offline(cdev) : 0;
}

const bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = trivial_online,
    .offline = container_offline,
};

void container_dev_init()
{
    // A failure is only logged, and the caller is not told.
    int ret = subsys_system_register(&container_subsys, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", __func__, ret);
}

} // namespace vorel
