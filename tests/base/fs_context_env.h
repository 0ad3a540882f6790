// The driver core's file-system users on the booted kernel: the idle task (whose root is the
// firmware search's), process 1 of the tests and kthreadd (whose threads, such as devtmpfs's,
// share its context) start without a file-system context; here they get one of their own copied from the initial one, rooted in the initial root, as
// the console's have it.  Called before the driver core's start-up.
#pragma once

#include <tests/shared/process1.h>
#include <tests/shared/wq_env.h>

#include <vorel/fs_struct.h>
#include <vorel/kthread.h>
#include <vorel/task.h>

namespace dcore_test {

inline void give_fs_contexts()
{
    using namespace vorel;
    wq_test::online();
    for (task_struct *t : {idle_task(0), kthreadd_task, process1_task}) {
        if (t->fs)
            continue;
        fs_struct *fs = copy_fs_struct(&init_fs);
        ASSERT_NE(fs, nullptr);
        task_lock(t);
        t->fs = fs;
        task_unlock(t);
    }
}

} // namespace dcore_test
