// The control groups' share of a fork and an exit on the hosted layer: the four hooks a child
// passes through (cgroup_can_fork, cgroup_post_fork at creation; cgroup_task_dead after its last
// switch, cgroup_task_free when its record goes), run on a scratch child record as copy_process
// and the scheduler run them; and the move of one task between two groups (cgroup_attach_task
// under cgroup_mutex, the attach lock being the caller's).
#include <vorel/cgroup.h>
#include <vorel/kernfs.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>

#include "../tests/shared/test_kthread.h"
#include "bench.h"

void bench_memory_boot();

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

} // namespace

BENCH(cgroup_fork_exit_hooks)
{
    bench_memory_boot();
    local_irq_enable();
    // A child record as copy_process leaves it by the hooks: a kernel thread, its own process
    // (whose last thread is gone when it is dead).
    static task_struct child;
    static signal_cache sig;
    child = task_struct{};
    child.pid = 4000;
    child.flags = PF_KTHREAD;
    child.exit_signal = 17;
    child.signal = &sig;
    atomic_set(&sig.live, 0);
    bench::report("cgroup: can_fork + post_fork + task_dead + task_free of one child", bench::measure([&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            kargs a{};
            cgroup_fork(&child);
            cgroup_can_fork(&child, &a);
            cgroup_post_fork(&child, &a);
            cgroup_task_dead(&child);
            cgroup_task_free(&child);
        }
    }));
}

BENCH(cgroup_migration)
{
    bench_memory_boot();
    local_irq_enable();
    static cgroup *a, *b;
    static task_struct *t;
    if (!a) {
        a = make_group("bench-a");
        b = make_group("bench-b");
        t = test_kthread(sleeper, nullptr, true, "cg-bench");
        schedule_preempt_disabled();
    }
    if (!a || !b || !t)
        return;
    bench::report("cgroup: one task moved between two groups (per move)", bench::measure([&](uint64_t n) {
        cgroup_lock();
        for (uint64_t i = 0; i < n; i++)
            cgroup_attach_task(i & 1 ? a : b, t, false);
        cgroup_unlock();
    }));
}
