// The kernel side of the control groups' benchmark (bench/cgroup_bench.cpp): the control groups' share of a fork and an exit on the hosted layer: the four hooks a child
// passes through (cgroup_can_fork, cgroup_post_fork at creation; cgroup_task_dead after its last
// switch, cgroup_task_free when its record goes), run on a scratch child record as copy_process
// and the scheduler run them; and the move of one task between two groups (cgroup_attach_task
// under cgroup_mutex, the attach lock being the caller's).
#include <vorel/cgroup.h>
#include <vorel/irqflags.h>
#include <vorel/kernfs.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>

#include "../tests/shared/test_kthread.h"

namespace {

using namespace vorel;

int sleeper(void *)
{
    for (;;) {
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        schedule();
    }
}

cgroup *make_group(const char *name)
{
    kernfs_node *root = cgrp_dfl_root.cgrp.kn;
    kernfs_get_active(root);
    int ret = cgroup_mkdir(root, name, 0755);
    kernfs_put_active(root);
    if (ret)
        return nullptr;
    kernfs_node *kn = kernfs_find_and_get(root, name);
    auto *c = static_cast<cgroup *>(kn->priv);
    kernfs_put(kn);
    return c;
}

// A child record as copy_process leaves it by the hooks: a kernel thread, its own process
// (whose last thread is gone when it is dead).
task_struct child;
signal_cache child_signal;
cgroup *group_a, *group_b;
task_struct *mover;

} // namespace

void cgroup_bench_hooks_setup()
{
    local_irq_enable();
    child = task_struct{};
    child.pid = 4000;
    child.flags = PF_KTHREAD;
    child.exit_signal = 17;
    child.signal = &child_signal;
    atomic_set(&child_signal.live, 0);
}

void cgroup_bench_hooks(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        kargs a{};
        cgroup_fork(&child);
        cgroup_can_fork(&child, &a);
        cgroup_post_fork(&child, &a);
        cgroup_task_dead(&child);
        cgroup_task_free(&child);
    }
}

bool cgroup_bench_migration_setup()
{
    local_irq_enable();
    if (!group_a) {
        group_a = make_group("bench-a");
        group_b = make_group("bench-b");
        mover = test_kthread(sleeper, nullptr, true, "cg-bench");
        schedule_preempt_disabled();
    }
    return group_a && group_b && mover;
}

void cgroup_bench_migrate(unsigned long long n)
{
    cgroup_lock();
    for (unsigned long long i = 0; i < n; i++)
        cgroup_attach_task(i & 1 ? group_a : group_b, mover, false);
    cgroup_unlock();
}
