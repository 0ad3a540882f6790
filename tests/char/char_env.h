// The character devices' world: the driver core, the terminal core and the memory devices'
// start-up (major 1 with the class "mem"), the misc registry, and device nodes on a ramfs
// mount opened through the VFS by a task with user memory.
#pragma once

#include <tests/tty/tty_env.h>
#include <vorel/miscdevice.h>

namespace char_test {

using namespace vorel;
using tty_test::node_dir;


// The terminal core's start-up with the memory devices' in its last place (chr_dev_init runs
// tty_init), then the misc registry.
inline void devices_up()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    tty_test::core_up(chr_dev_init);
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
