// The scheduler on the hosted layer: a wake-up and switch round trip between the boot task
// (the idle task) and a kernel thread, against a bare _switch round trip between the same two
// stacks; a complete / wait_for_completion round trip between two kernel threads, against the
// same wake-up and switch round trip; and a fair-queue dequeue, enqueue and pick among 1,000
// queued tasks, against the same three steps on a std::multimap keyed by deadline; and the
// same for the deadline class among 100 queued deadline tasks.
// Kernel headers before the host's: theirs define the error numbers as macros.  The kernel's
// current-task macro is set aside while the host's headers are read.
#include <asm/switch_to.h>
#include <hosted/task.h>
#include <vorel/completion.h>
#include <vorel/cpumask.h>
#include <vorel/kthread.h>
#include <vorel/sched.h>

#include "../kernel/sched/sched.h"
#include "../tests/shared/test_kthread.h"

#pragma push_macro("current")
#undef current
#include "bench.h"

#include <map>
#include <random>
#include <vector>
#pragma pop_macro("current")

void bench_memory_boot();

namespace {

using namespace vorel;

kthread_record boot_record;

// The scheduler as the kernel's own start-up leaves it (its root domain needs the slab).  The
// boot task gets a kernel-thread record here, as the benchmarks' threads expect one.
void boot()
{
    bench_memory_boot();
    if (!current->worker_private)
        current->worker_private = &boot_record;
    // The benchmarks' threads are reaped as they end.
    kernel_sigaction(SIGCHLD, SIG_IGN);
    local_irq_enable();
}

task_struct *new_thread(int (*fn)(void *), void *arg, bool wake) { return test_kthread(fn, arg, wake); }

int sleeper(void *)
{
    for (;;) {
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        schedule();
    }
}

task_struct *bare_main, *bare_peer;
int bare_back(void *)
{
    for (;;)
        _switch(&bare_peer->thread, &bare_main->thread);
}

// The boot task wakes a sleeping thread and gives way until it sleeps again, n times.
void wake_and_switch(task_struct *t, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        wake_up_process(t);
        schedule_preempt_disabled();
    }
}

task_struct *round_trip_sleeper()
{
    static task_struct *t;
    if (!t) {
        t = new_thread(sleeper, nullptr, true);
        schedule_preempt_disabled(); // it sleeps
    }
    return t;
}

} // namespace

// The locking benchmarks run their threads on the same scheduler.
void bench_sched_boot() { boot(); }
vorel::task_struct *bench_sched_thread(int (*fn)(void *), void *arg) { return new_thread(fn, arg, true); }

BENCH(sched_round_trip)
{
    boot();
    task_struct *t = round_trip_sleeper();
    bare_main = current;
    bare_peer = new_thread(bare_back, nullptr, false);
    bare_peer->thread_info.preempt_count = 2;
    bench::compare(
        "sched: wake_up_process + schedule round trip", [&](uint64_t n) { wake_and_switch(t, n); },
        "sched: bare _switch round trip", [&](uint64_t n) {
            local_irq_disable();
            for (uint64_t i = 0; i < n; i++)
                _switch(&bare_main->thread, &bare_peer->thread);
            local_irq_enable();
        });
}

namespace {

// Two threads hand a pair of completions back and forth: one round trip is a complete and a
// wait on each side.  The pinger runs a batch each time the boot task wakes it.
struct completion_pair {
    completion ping, pong;
    uint64_t batch;
} pair = {COMPLETION_INITIALIZER(pair.ping), COMPLETION_INITIALIZER(pair.pong), 0};

int pinger(void *)
{
    for (;;) {
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        schedule();
        for (uint64_t i = 0; i < pair.batch; i++) {
            complete(&pair.ping);
            wait_for_completion(&pair.pong);
        }
    }
}

int ponger(void *)
{
    for (;;) {
        wait_for_completion(&pair.ping);
        complete(&pair.pong);
    }
}

} // namespace

BENCH(completion_round_trip)
{
    boot();
    task_struct *t = round_trip_sleeper();
    static task_struct *ping, *pong;
    if (!ping) {
        ping = new_thread(pinger, nullptr, true);
        pong = new_thread(ponger, nullptr, true);
        schedule_preempt_disabled(); // both wait
    }
    bench::compare(
        "completion: complete + wait_for_completion round trip", [&](uint64_t n) {
            pair.batch = n;
            wake_up_process(ping);
            schedule_preempt_disabled(); // the batch runs; the boot task is back when both wait
        },
        "sched: wake_up_process + schedule round trip", [&](uint64_t n) { wake_and_switch(t, n); });
}

namespace {

// Records that are queue entries only: these tasks never run, so they need no stacks.
std::vector<task_struct *> queue_entries(std::vector<task_struct> &records, void (*policy)(task_struct *p, size_t i))
{
    std::vector<task_struct *> tasks;
    for (size_t i = 0; i < records.size(); i++) {
        task_struct *p = &records[i];
        p->static_prio = p->normal_prio = p->prio = 120;
        p->cpus_mask.bits = 1;
        p->cpus_ptr = &p->cpus_mask;
        p->nr_cpus_allowed = 1;
        set_load_weight(p, false);
        sched_fork(0, p);
        p->state = TASK_RUNNING;
        if (policy)
            policy(p, i);
        tasks.push_back(p);
    }
    return tasks;
}

// Dequeue, enqueue and pick of random queued tasks, against erase, insert and begin on a
// std::multimap keyed by each task's deadline (key).
void compare_queue_steps(const std::string &ours, const std::string &theirs, std::vector<task_struct *> &tasks,
                         int enqueue_flags, uint64_t (*key)(task_struct *p), task_struct *(*pick)(rq *rq, rq_flags *rf),
                         uint64_t key_step)
{
    rq *rq = &runqueue;
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    update_rq_clock(rq);
    for (auto *p : tasks)
        activate_task(rq, p, ENQUEUE_NOCLOCK | enqueue_flags);
    rq_unlock_irqrestore(rq, &rf);

    std::mt19937 rng(uint32_t(tasks.size()));
    std::multimap<uint64_t, task_struct *> mm;
    std::vector<std::multimap<uint64_t, task_struct *>::iterator> where;
    for (auto *p : tasks)
        where.push_back(mm.emplace(key(p), p));
    std::vector<uint32_t> order(1 << 16);
    for (auto &o : order)
        o = uint32_t(rng() % tasks.size());

    bench::compare(
        ours, [&](uint64_t n) {
            rq_flags f;
            rq_lock_irqsave(rq, &f);
            update_rq_clock(rq);
            for (uint64_t i = 0; i < n; i++) {
                task_struct *p = tasks[order[i & 0xffff]];
                dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
                enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
                bench::keep(pick(rq, &f));
            }
            rq_unlock_irqrestore(rq, &f);
        },
        theirs, [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                uint32_t k = order[i & 0xffff];
                uint64_t key = where[k]->first;
                mm.erase(where[k]);
                where[k] = mm.emplace(key + key_step, tasks[k]);
                bench::keep(mm.begin()->second);
            }
        });

    // The records leave the queue again: a later switch must never pick one (they have no stack).
    rq_lock_irqsave(rq, &rf);
    update_rq_clock(rq);
    for (auto *p : tasks)
        deactivate_task(rq, p, DEQUEUE_NOCLOCK);
    rq_unlock_irqrestore(rq, &rf);
}

} // namespace

BENCH(sched_fair_queue)
{
    boot();
    static std::vector<task_struct> records(1000);
    std::vector<task_struct *> tasks = queue_entries(records, nullptr);
    compare_queue_steps(
        "sched: fair dequeue + enqueue + pick among 1000", "std::multimap erase + insert + begin among 1000", tasks,
        ENQUEUE_INITIAL, [](task_struct *p) { return uint64_t(p->se.deadline); },
        [](rq *rq, rq_flags *) { return task_of(pick_eevdf(&rq->cfs, true)); }, 1);
}

// The deadline class's queue among 100 queued deadline tasks, each with its own deadline.
BENCH(sched_dl_queue)
{
    boot();
    static std::vector<task_struct> records(100);
    std::vector<task_struct *> tasks = queue_entries(records, [](task_struct *p, size_t i) {
        sched_attr attr{};
        attr.sched_runtime = 1000000;
        attr.sched_deadline = 10000000 + u64((i * 7919) % 1000) * 100000;
        attr.sched_period = 1000000000;
        p->policy = SCHED_DEADLINE;
        p->normal_prio = p->prio = MAX_DL_PRIO - 1;
        p->sched_class = &dl_sched_class;
        __setparam_dl(p, &attr);
    });
    // Queued as a policy change would (restore and move: a new period, the bandwidth attached).
    compare_queue_steps(
        "sched: deadline dequeue + enqueue + pick among 100", "std::multimap erase + insert + begin among 100", tasks,
        ENQUEUE_RESTORE | ENQUEUE_MOVE, [](task_struct *p) { return uint64_t(p->dl.deadline); }, pick_task_dl, 0);
}
