// The kernel side of the control groups' benchmark (bench/cgroup_bench.cpp): the four hooks a
// child passes through, run on a scratch child record.
#include <vorel/cgroup.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>

namespace {

using namespace vorel;

// A child record as copy_process leaves it by the hooks: a kernel thread, its own process
// (whose last thread is gone when it is dead).
task_struct child;
signal_cache child_signal;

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
