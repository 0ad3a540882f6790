// /sys/kernel: the kernel kobject, the parent of the kernel's global directories, made once
// in start-up and kept for the life of the system, with the read-only facts about the kernel
// as its attributes.
#include <vorel/atomic.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sections.h>
#include <vorel/sysfs.h>
#include <vorel/vmcore_info.h>

namespace vorel {

constinit kobject *kernel_kobj = nullptr;

namespace {

ssize_t uevent_seqnum_show(kobject *, kobj_attr *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)atomic64_read(&uevent_sequence));
}

ssize_t fscaps_show(kobject *, kobj_attr *, char *buf) { return sysfs_emit(buf, "%d\n", file_caps_enabled); }

ssize_t cpu_byteorder_show(kobject *, kobj_attr *, char *buf) { return sysfs_emit(buf, "%s\n", "big"); }

ssize_t address_bits_show(kobject *, kobj_attr *, char *buf)
{
    return sysfs_emit(buf, "%zu\n", sizeof(void *) * 8);
}

ssize_t vmcoreinfo_show(kobject *, kobj_attr *, char *buf)
{
    phys_addr_t note = paddr_vmcoreinfo_note();
    return sysfs_emit(buf, "%pa %x\n", &note, VMCOREINFO_NOTE_SIZE);
}

// RCU's switches, readable and writable as decimal, octal or hexadecimal integers.
ssize_t rcu_switch_show(int *v, char *buf) { return sysfs_emit(buf, "%d\n", READ_ONCE(*v)); }
ssize_t rcu_switch_store(int *v, const char *buf, size_t count)
{
    int val;
    if (kstrtoint(buf, 0, &val))
        return -EINVAL;
    WRITE_ONCE(*v, val);
    return ssize_t(count);
}
ssize_t rcu_expedited_show(kobject *, kobj_attr *, char *buf) { return rcu_switch_show(&rcu_expedited, buf); }
ssize_t rcu_expedited_store(kobject *, kobj_attr *, const char *buf, size_t count)
{
    return rcu_switch_store(&rcu_expedited, buf, count);
}
ssize_t rcu_normal_show(kobject *, kobj_attr *, char *buf) { return rcu_switch_show(&rcu_normal, buf); }
ssize_t rcu_normal_store(kobject *, kobj_attr *, const char *buf, size_t count)
{
    return rcu_switch_store(&rcu_normal, buf, count);
}

kobj_attr rcu_expedited_attr = {{"rcu_expedited", 0644}, rcu_expedited_show, rcu_expedited_store};
kobj_attr rcu_normal_attr = {{"rcu_normal", 0644}, rcu_normal_show, rcu_normal_store};
kobj_attr uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
kobj_attr fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
kobj_attr cpu_byteorder_attr = {{"cpu_byteorder", 0444}, cpu_byteorder_show, nullptr};
kobj_attr address_bits_attr = {{"address_bits", 0444}, address_bits_show, nullptr};
kobj_attr vmcoreinfo_attr = {{"vmcoreinfo", 0444}, vmcoreinfo_show, nullptr};

sysfs_attribute *kernel_attrs[] = {
    &fscaps_attr.attr,
    &uevent_seqnum_attr.attr,
    &cpu_byteorder_attr.attr,
    &address_bits_attr.attr,
    &vmcoreinfo_attr.attr,
    &rcu_expedited_attr.attr,
    &rcu_normal_attr.attr,
    nullptr,
};

const attribute_group kernel_attr_group = {.attrs = kernel_attrs};

// The image's ELF note section, read as a plain memory range; its size is set at boot.
sysfs_bin_attribute notes_attr = {
    .attr = {"notes", 0444},
    .read = sysfs_bin_attr_simple_read,
};

u32 notes_size() { return u32(reinterpret_cast<unsigned long>(__stop_notes) - reinterpret_cast<unsigned long>(__start_notes)); }

} // namespace

int ksysfs_init()
{
    int error;
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj) {
        error = -ENOMEM;
        goto exit;
    }
    error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (error)
        goto kset_exit;
    if (notes_size()) {
        notes_attr.private_ = __start_notes;
        notes_attr.size = notes_size();
        error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
        if (error)
            goto group_exit;
    }
    return 0;

group_exit:
    sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
    kobject_put(kernel_kobj);
    kernel_kobj = nullptr;
exit:
    pr_err("failed to initialize the kernel kobject: %d\n", error);
    return error;
}

} // namespace vorel
