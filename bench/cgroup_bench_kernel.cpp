// The kernel side of the control groups' benchmark (bench/cgroup_bench.cpp): the four hooks a
// child passes through, run on a scratch child record; and one task moved between two groups.
// Each group keeps a resident member for the whole run, so that both css_sets stay alive and a
// move finds its destination set in the hash: without them every move would make a new set and
// send the old one to an RCU callback, and the boot task's tight loop passes no quiescent state
// for those callbacks to run.
#include <vorel/cgroup.h>
#include <vorel/irqflags.h>
#include <vorel/kernfs.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>

#include "../tests/shared/process1.h"
#include "../tests/shared/test_kthread.h"

void bench_blocking(void (*fn)(void *), void *arg);

namespace {

using namespace vorel;

// A child record as copy_process leaves it by the hooks: a kernel thread, its own process
// (whose last thread is gone when it is dead).
task_struct child;
signal_cache child_signal;

// The moved task and the two residents sleep until the tear-down sets this and wakes them.
bool sleepers_end;

[[noreturn]] int sleeper(void *)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (READ_ONCE(sleepers_end))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    do_exit(0);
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

cgroup *group_a, *group_b;
task_struct *mover, *resident_a, *resident_b;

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
    // Process 1 first: were a sleeper the first task, its exit at the tear-down would be the
    // global init's.
    process1_start();
    sleepers_end = false;
    group_a = make_group("bench-a");
    group_b = make_group("bench-b");
    mover = test_kthread(sleeper, nullptr, true, "cg-bench");
    resident_a = test_kthread(sleeper, nullptr, true, "cg-bench-a");
    resident_b = test_kthread(sleeper, nullptr, true, "cg-bench-b");
    if (!group_a || !group_b || !mover || !resident_a || !resident_b)
        return false;
    cgroup_lock();
    bool ok = !cgroup_attach_task(group_a, resident_a, false) && !cgroup_attach_task(group_b, resident_b, false);
    cgroup_unlock();
    return ok;
}

void cgroup_bench_migrate(unsigned long long n)
{
    cgroup_lock();
    for (unsigned long long i = 0; i < n; i++)
        cgroup_attach_task(i & 1 ? group_a : group_b, mover, false);
    cgroup_unlock();
}

// Moves the three threads back to the root group and lets them end, on process 1 since the
// grace-period wait blocks.  The two empty groups stay: their removal's release work needs the
// control groups' destroy workqueue, which the benchmarks' boot does not make.
void cgroup_bench_migration_teardown()
{
    bench_blocking(
        [](void *) {
            task_struct **threads[] = {&mover, &resident_a, &resident_b};
            cgroup_lock();
            for (task_struct **t : threads)
                if (*t)
                    cgroup_attach_task(&cgrp_dfl_root.cgrp, *t, false);
            cgroup_unlock();
            WRITE_ONCE(sleepers_end, true);
            for (task_struct **t : threads) {
                if (*t) {
                    wake_up_process(*t);
                    put_task_struct(*t);
                }
                *t = nullptr;
            }
            rcu_barrier();
        },
        nullptr);
}
