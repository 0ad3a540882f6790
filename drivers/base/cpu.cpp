// The "cpu" subsystem: /sys/devices/system/cpu with the CPU mask files and the processor's
// modalias, one device per processor (cpu0) with its device-tree node, and the devices made
// below a CPU device (the cache directories).
#include <vorel/cpu_device.h>

#include "base.h"

#include <asm/cputable.h>

#include <vorel/bitmap.h>
#include <vorel/errno.h>
#include <vorel/of.h>
#include <vorel/panic.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Keeps the CPU devices and the files that describe them. cpu_dev_init registers the bus, and
// register_cpu turns a cpu object into a device on it, recording the device in cpu_sys_devices and
// its number in this mask. Lookups by number go through that table, so they find a CPU once its
// registration has succeeded. The show functions behind the root files build their text from the
// CPU masks at the moment of reading. print_cpu_modalias supplies one string to both the modalias
// file and the uevent variable.
cpumask __cpu_enabled_mask;

// Indexed by CPU number; an entry stays null until register_cpu has succeeded for that number.
static device *cpu_sys_devices[NR_CPUS];

// No driver binds to a CPU device.
static int cpu_subsys_match(device *, const device_driver *) { return 0; }

// The modalias text: the processor's platform name and its user-feature bits.
static ssize_t print_cpu_modalias(char *buf)
{
    constexpr ssize_t page = 4096;
    ssize_t n = snprintf(buf, size_t(page), "cpu:type:%s:feature:", cur_cpu_spec ? cur_cpu_spec->platform : "");
    u32 words[2] = {cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0,
                    cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0};
    for (unsigned i = 0; i < 64; i++) {
        // Bit i sits in word i / 32 at position i % 32: feature 33 is bit 1 of the second word and
        // prints as ",0021".
        if (!(words[i / 32] & (1u << (i % 32))))
            continue;
        // One entry takes five characters, and the newline and terminating zero need two more, so
        // eight free bytes cover both the entry and the ending written after the loop.
        if (page - n < 8) {
            WARN(1, "CPU features overflow page\n");
            break;
        }
        n += snprintf(buf + n, size_t(page - n), ",%04X", i);
    }
    buf[n++] = '\n';
    buf[n] = 0;
    return n;
}

// Without memory for the buffer the event just carries no MODALIAS; the result is 0 either way.
// The buffer is a full page because print_cpu_modalias assumes that much room.
static int cpu_uevent(const device *, uevent_env *env)
{
    auto *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
    if (buf) {
        print_cpu_modalias(buf);
        add_uevent_var(env, "MODALIAS=%s", buf);
        kfree(buf);
    }
    return 0;
}

const bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .uevent = cpu_uevent,
};

// The root files.

static ssize_t print_mask(char *buf, const cpumask *m) { return bitmap_print_to_pagebuf(true, buf, &m->bits, nr_cpu_ids); }

static ssize_t online_show(device *, device_attribute *, char *buf) { return print_mask(buf, cpu_online_mask); }
static ssize_t possible_show(device *, device_attribute *, char *buf) { return print_mask(buf, cpu_possible_mask); }
static ssize_t present_show(device *, device_attribute *, char *buf) { return print_mask(buf, cpu_present_mask); }
static ssize_t enabled_show(device *, device_attribute *, char *buf) { return print_mask(buf, &__cpu_enabled_mask); }
// The macro ties dev_attr_online to online_show by name, so the show functions here must keep the
// _show ending.
static DEVICE_ATTR_RO(online);
static DEVICE_ATTR_RO(possible);
static DEVICE_ATTR_RO(present);
static DEVICE_ATTR_RO(enabled);

static ssize_t kernel_max_show(device *, device_attribute *, char *buf)
{
    // The highest CPU number the kernel is built for, not a count: NR_CPUS of 8 gives 7.
    return sysfs_emit(buf, "%d\n", int(NR_CPUS) - 1);
}
static DEVICE_ATTR_RO(kernel_max);

// The number of CPUs the firmware reported; this kernel supports every one it can see.
static unsigned total_cpus = 0;

static ssize_t offline_show(device *, device_attribute *, char *buf)
{
    // Possible but not online: with CPUs 0-7 possible and 0-3 online, the list printed is 4-7.
    cpumask offline = {cpu_possible_mask->bits & ~cpu_online_mask->bits};
    int len = sysfs_emit(buf, "%*pbl", int(nr_cpu_ids), &offline.bits);
    if (total_cpus && nr_cpu_ids < total_cpus) {
        len += sysfs_emit_at(buf, len, ",");
        if (nr_cpu_ids == total_cpus - 1)
            len += sysfs_emit_at(buf, len, "%u", nr_cpu_ids);
        else
            len += sysfs_emit_at(buf, len, "%u-%d", nr_cpu_ids, int(total_cpus) - 1);
    }
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}
static DEVICE_ATTR_RO(offline);

static ssize_t isolated_show(device *, device_attribute *, char *buf)
{
    // The mask stays empty, so the file holds just a newline.
    cpumask isolated = {};
    return sysfs_emit(buf, "%*pbl\n", int(nr_cpu_ids), &isolated.bits);
}
static DEVICE_ATTR_RO(isolated);

static ssize_t housekeeping_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "\n"); }
static DEVICE_ATTR_RO(housekeeping);

static ssize_t modalias_show(device *, device_attribute *, char *buf) { return print_cpu_modalias(buf); }
static DEVICE_ATTR_RO(modalias);

static sysfs_attribute *cpu_root_attrs[] = {
    &dev_attr_online.attr,   &dev_attr_possible.attr,     &dev_attr_present.attr,
    &dev_attr_kernel_max.attr, &dev_attr_offline.attr,    &dev_attr_enabled.attr,
    &dev_attr_isolated.attr, &dev_attr_housekeeping.attr, &dev_attr_modalias.attr,
    nullptr,
};
static const attribute_group cpu_root_attr_group = {.attrs = cpu_root_attrs};
static const attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

// The attribute sets of a CPU device: nothing beyond the device's own files here.
static const attribute_group *common_cpu_attr_groups[] = {nullptr};
static const attribute_group *hotplugable_cpu_attr_groups[] = {nullptr};

// The storage of a cpu belongs to the caller of register_cpu, so dropping the last reference frees
// nothing.
static void cpu_device_release(device *) {}

// num must lie in 0 to NR_CPUS - 1, as it indexes cpu_sys_devices unchecked, and the caller sets
// hotpluggable beforehand. The table and the mask are written last, so a failed registration
// leaves no trace in them.
int register_cpu(cpu *cpu, int num)
{
    cpu->node_id = 0;
    // Clears the embedded device alone; hotpluggable lies outside it and is still read below.
    memset(&cpu->dev, 0, sizeof(cpu->dev));
    cpu->dev.id = u32(num);
    cpu->dev.bus = &cpu_subsys;
    cpu->dev.release = cpu_device_release;
    cpu->dev.offline_disabled = !cpu->hotpluggable;
    cpu->dev.offline = !cpu_online(unsigned(num));
    cpu->dev.of_node = of_get_cpu_node(num, nullptr);
    if (cpu->dev.of_node)
        cpu->dev.fwnode = of_fwnode_handle(cpu->dev.of_node);
    cpu->dev.groups = cpu->hotpluggable ? hotplugable_cpu_attr_groups : common_cpu_attr_groups;
    int error = device_register(&cpu->dev);
    if (error) {
        // A failed device_register leaves a reference behind, which has to be dropped with
        // put_device.
        put_device(&cpu->dev);
        return error;
    }
    cpu_sys_devices[num] = &cpu->dev;
    set_bit(unsigned(num), &__cpu_enabled_mask.bits);
    return 0;
}

// The unsigned parameter turns a negative number into a huge one, which the range check answers
// with null.
device *get_cpu_device(unsigned cpu) { return cpu < NR_CPUS ? cpu_sys_devices[cpu] : nullptr; }

bool cpu_is_hotpluggable(unsigned cpu)
{
    device *dev = get_cpu_device(cpu);
    // Table entries point at the dev member of a cpu, so container_of gets back to the whole
    // object. The struct keyword is needed because the parameter hides the type's name.
    return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device *dev = device_create_heap_vargs(nullptr, parent, 0, drvdata, groups, true, fmt, vargs);
    va_end(vargs);
    return dev;
}

void cpu_dev_init()
{
    // register_cpu puts its devices on this bus, so a failure here stops the boot.
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
}

} // namespace vorel
