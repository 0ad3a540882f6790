// /sys/kernel: the kernel kobject, the parent of the kernel's global directories, made once
// in start-up and kept for the life of the system.
#include <vorel/errno.h>
#include <vorel/kobject.h>
#include <vorel/printk.h>

namespace vorel {

constinit kobject *kernel_kobj = nullptr;

int ksysfs_init()
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj) {
        int error = -ENOMEM;
        pr_err("failed to initialize the kernel kobject: %d\n", error);
        return error;
    }
    return 0;
}

} // namespace vorel
