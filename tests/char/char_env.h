// The character devices' world: the driver core, the terminal core and the memory devices'
// start-up (major 1 with the class "mem"), the misc registry, and device nodes on a ramfs
// mount opened through the VFS by a task with user memory.
#pragma once

#include <tests/tty/tty_env.h>
#include <vorel/miscdevice.h>

namespace char_test {

using namespace vorel;
using tty_test::node_dir;


inline void devices_up()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    if (!fasync_cache)
        ASSERT_EQ(fasync_init(), 0);
    ASSERT_EQ(tty_class_init(), 0);
    ASSERT_EQ(n_tty_init(), 0);
    ASSERT_EQ(n_null_init(), 0);
    ASSERT_EQ(chr_dev_init(), 0);
    ASSERT_EQ(misc_init(), 0);
}

// The current task's credentials without one capability, for the object's lifetime.
struct without_cap {
    cred c;
    const cred *saved;
    explicit without_cap(int cap) : c(*current_cred()), saved(current->cred)
    {
        c.cap_effective &= ~(kernel_cap_t(1) << cap);
        current->cred = &c;
    }
    ~without_cap() { current->cred = saved; }
};

} // namespace char_test
