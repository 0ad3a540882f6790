// Character devices: the registry of device-number regions (who owns which majors and minor
// ranges), the cdev a driver attaches to a range in the device map, and the default operations
// of character-device inodes, whose open finds the driver (fs/char_dev.cpp).
#pragma once

#include <vorel/kobject.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct device;
struct file_ops;
struct inode;
struct module;
struct seq_file;

constexpr unsigned CHRDEV_MAJOR_MAX = 512;
// Dynamic majors: 254 down to 234 first, then 511 down to 384.
constexpr unsigned CHRDEV_MAJOR_DYN_END = 234;
constexpr unsigned CHRDEV_MAJOR_DYN_EXT_START = 511;
constexpr unsigned CHRDEV_MAJOR_DYN_EXT_END = 384;

struct cdev {
    kobject kobj;
    module *owner;
    const file_ops *ops;
    list_head list; // the inodes bound to the device
    u32 dev;
    unsigned int count;
};

int register_chrdev_region(u32 from, unsigned count, const char *name);
int alloc_chrdev_region(u32 *dev, unsigned baseminor, unsigned count, const char *name);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const file_ops *fops);
void unregister_chrdev_region(u32 from, unsigned count);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

void cdev_init(cdev *cdev, const file_ops *fops);
cdev *cdev_alloc();
int cdev_add(cdev *p, u32 dev, unsigned count);
void cdev_del(cdev *p);
void cdev_set_parent(cdev *p, kobject *kobj);
int cdev_device_add(cdev *cdev, device *dev);
void cdev_device_del(cdev *cdev, device *dev);
void cdev_put(cdev *p);
void cd_forget(inode *inode);

// The operations of every character-device inode: chrdev_open and noop_llseek.
extern const file_ops def_chr_fops;
int chrdev_open(inode *inode, struct file *filp);

// The /proc/devices lines of one major: "%3d %s\n" per region in chain order.
void chrdev_show(seq_file *f, unsigned int major);

// Start-up: the device map of character devices.
void chrdev_init();
// The memory devices of major 1, their class and nodes, then the terminal core (a file-system
// initcall, drivers/char/mem.cpp).
int chr_dev_init();

} // namespace vorel
