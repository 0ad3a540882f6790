// Workqueues on the booted kernel with worker threads: items queued from the boot task and run
// by a worker of "events" (per-CPU) and of "events_unbound", one at a time (queue, switch to the
// worker, run, switch back), as items per second.  The program runs its benchmarks in file
// order; these come first, before the scheduler benchmarks set up tasks of their own that no
// kernel thread may switch to.
#include "bench.h"

#include <vorel/async.h>
#include <vorel/irqflags.h>
#include <vorel/kthread.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/task.h>
#include <vorel/workqueue.h>


void bench_memory_boot();
void bench_workqueues_online();

// From <vorel/pid.h>, whose error numbers clash with the host library's macros here.
namespace vorel {
struct pid_namespace;
extern pid_namespace init_pid_ns;
task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns);
} // namespace vorel

namespace {

using namespace vorel;

bool online;
volatile bool init_done;

int init_thread(void *)
{
    workqueue_init();
    workqueue_init_topology();
    async_init();
    init_done = true;
    // The first thread stays, as process 1 does: the global init may not end.
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
}

// The idle task gives way once, outside its standing count.
void give_way()
{
    int saved = preempt_count();
    preempt_count_set(0);
    schedule();
    preempt_count_set(saved);
}

} // namespace

// kthreadd and a first thread that brings the workqueues online, as the start-up will (also
// for the benchmarks of other files that need workers).
void bench_workqueues_online()
{
    bench_memory_boot();
    if (online)
        return;
    online = true;
    int saved = preempt_count();
    preempt_count_set(1); // the boot task's standing count: the new threads wait for it
    local_irq_enable();
    kernel_thread(init_thread, nullptr, "bench-init", CLONE_SHARE_FS);
    if (!kthreadd_task) {
        int pid = kernel_thread(kthreadd, nullptr, "kthreadd", CLONE_SHARE_FS | CLONE_SHARE_FILES);
        rcu_read_guard g;
        kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
    }
    while (!init_done)
        schedule_preempt_disabled();
    preempt_count_set(saved);
}

namespace {

volatile bool ran;
void bench_fn(work_item *) { ran = true; }

void items_per_second(const char *name, workqueue *wq)
{
    static work_item w;
    INIT_WORK(&w, bench_fn);
    double ns = bench::measure([wq](uint64_t iters) {
        for (uint64_t i = 0; i < iters; i++) {
            ran = false;
            queue_work(wq, &w);
            while (!ran)
                give_way();
        }
    });
    bench::report(std::string(name) + ": " + std::to_string(uint64_t(1e9 / ns)) + " items queued and run a second", ns);
}

} // namespace

BENCH(workqueue_events_items)
{
    bench_workqueues_online();
    items_per_second("workqueue events (per-CPU)", system_wq);
}

BENCH(workqueue_events_unbound_items)
{
    bench_workqueues_online();
    items_per_second("workqueue events_unbound", system_dfl_wq);
}
