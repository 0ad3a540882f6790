// The /sys/kernel/reboot attributes' operations (reboot_sysfs.cpp).
#pragma once

#include <vorel/sysfs.h>
#include <vorel/types.h>

namespace vorel {

// Show operations format a setting into buf and store operations parse count bytes from it; both
// return a byte count or a negative error.
struct kobject;
struct kobj_attr;

ssize_t reboot_mode_show(kobject *kobj, kobj_attr *attr, char *buf);
ssize_t reboot_mode_store(kobject *kobj, kobj_attr *attr, const char *buf, size_t count);
ssize_t hw_protection_show(kobject *kobj, kobj_attr *attr, char *buf);
ssize_t hw_protection_store(kobject *kobj, kobj_attr *attr, const char *buf, size_t count);

} // namespace vorel
