// Miscellaneous character devices: small drivers sharing major 10, one minor each, fixed or
// allocated on registration (drivers/char/misc.cpp).
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct attribute_group;
struct device;
struct file_ops;

constexpr int MISC_MAJOR = 10;
constexpr int MISC_DYNAMIC_MINOR = 255; // asks for a minor from 256 up
constexpr int NVRAM_MINOR = 144;

struct miscdevice {
    int minor;
    const char *name;
    const file_ops *fops;
    list_head list;
    device *parent;
    device *this_device;
    const attribute_group **groups;
    const char *nodename;
    u16 mode;
};

// 0, -EINVAL (a fixed minor above 255), -EBUSY (taken, or none left) or the device's error.
int misc_register(miscdevice *misc);
void misc_deregister(miscdevice *misc);

// Start-up: /proc/misc, the class "misc" and major 10 (a subsystem initcall).
int misc_init();

} // namespace vorel
