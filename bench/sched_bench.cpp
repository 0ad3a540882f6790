// The scheduler on the hosted layer: a wake-up and switch round trip between the boot task
// (the idle task) and a kernel thread, against a bare _switch round trip between the same two
// stacks; a complete / wait_for_completion round trip between two kernel threads, against the
// same wake-up and switch round trip; and a fair-queue dequeue, enqueue and pick among 1,000
// queued tasks, against the same three steps on a std::multimap keyed by deadline; and the
// same for the deadline class among 100 queued deadline tasks.
#include "bench.h"

#include <map>
#include <random>
#include <vector>

#include <asm/switch_to.h>
#include <hosted/task.h>
#include <vorel/completion.h>
#include <vorel/cpumask.h>
#include <vorel/kthread.h>
#include <vorel/sched.h>

#include "../kernel/sched/sched.h"
#include "../tests/shared/kthread_fork.h"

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
    local_irq_enable();
}

int next_pid = 100;
task_struct *new_thread(int (*fn)(void *), void *arg, bool wake)
{
    return fork_kthread(hosted_alloc_task(PF_KTHREAD), fn, arg, next_pid++, wake);
}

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

BENCH(sched_fair_queue)
{
    boot();
    constexpr int N = 1000;
    rq *rq = &runqueue;
    std::vector<task_struct *> tasks;
    std::mt19937 rng(1000);
    // Queue entries only: these tasks never run, so their records need no stacks.
    static std::vector<task_struct> records(N);
    for (auto &r : records) {
        task_struct *p = &r;
        p->static_prio = p->normal_prio = p->prio = 120;
        p->cpus_mask.bits = 1;
        p->cpus_ptr = &p->cpus_mask;
        p->nr_cpus_allowed = 1;
        set_load_weight(p, false);
        sched_fork(0, p);
        p->state = TASK_RUNNING;
        tasks.push_back(p);
    }
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    update_rq_clock(rq);
    for (auto *p : tasks)
        activate_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_INITIAL);
    rq_unlock_irqrestore(rq, &rf);

    std::multimap<uint64_t, task_struct *> mm;
    std::vector<std::multimap<uint64_t, task_struct *>::iterator> where;
    for (auto *p : tasks)
        where.push_back(mm.emplace(p->se.deadline, p));
    std::vector<uint32_t> order(1 << 16);
    for (auto &o : order)
        o = rng() % N;

    bench::compare(
        "sched: fair dequeue + enqueue + pick among 1000", [&](uint64_t n) {
            rq_flags f;
            rq_lock_irqsave(rq, &f);
            update_rq_clock(rq);
            for (uint64_t i = 0; i < n; i++) {
                task_struct *p = tasks[order[i & 0xffff]];
                dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
                enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
                bench::keep(pick_eevdf(&rq->cfs, true));
            }
            rq_unlock_irqrestore(rq, &f);
        },
        "std::multimap erase + insert + begin among 1000", [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                uint32_t k = order[i & 0xffff];
                uint64_t key = where[k]->first;
                mm.erase(where[k]);
                where[k] = mm.emplace(key + 1, tasks[k]);
                bench::keep(mm.begin()->second);
            }
        });
}

// The deadline class's queue: dequeue, enqueue and pick among 100 queued deadline tasks,
// against the same three steps on a std::multimap keyed by deadline.
BENCH(sched_dl_queue)
{
    boot();
    constexpr int N = 100;
    rq *rq = &runqueue;
    std::vector<task_struct *> tasks;
    std::mt19937 rng(100);
    // Queue entries only: these tasks never run, so their records need no stacks.
    static std::vector<task_struct> records(N);
    for (int i = 0; i < N; i++) {
        task_struct *p = &records[size_t(i)];
        p->static_prio = p->normal_prio = p->prio = 120;
        p->cpus_mask.bits = 1;
        p->cpus_ptr = &p->cpus_mask;
        p->nr_cpus_allowed = 1;
        set_load_weight(p, false);
        sched_fork(0, p);
        p->state = TASK_RUNNING;
        sched_attr attr{};
        attr.sched_runtime = 1000000;
        attr.sched_deadline = 10000000 + u64(rng() % 1000) * 100000;
        attr.sched_period = 1000000000;
        p->policy = SCHED_DEADLINE;
        p->normal_prio = p->prio = MAX_DL_PRIO - 1;
        p->sched_class = &dl_sched_class;
        __setparam_dl(p, &attr);
        tasks.push_back(p);
    }
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    update_rq_clock(rq);
    for (auto *p : tasks) {
        activate_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_RESTORE | ENQUEUE_MOVE);
    }
    rq_unlock_irqrestore(rq, &rf);

    std::multimap<uint64_t, task_struct *> mm;
    std::vector<std::multimap<uint64_t, task_struct *>::iterator> where;
    for (auto *p : tasks)
        where.push_back(mm.emplace(p->dl.deadline, p));
    std::vector<uint32_t> order(1 << 16);
    for (auto &o : order)
        o = rng() % N;

    bench::compare(
        "sched: deadline dequeue + enqueue + pick among 100", [&](uint64_t n) {
            rq_flags f;
            rq_lock_irqsave(rq, &f);
            update_rq_clock(rq);
            for (uint64_t i = 0; i < n; i++) {
                task_struct *p = tasks[order[i & 0xffff]];
                dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
                enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
                bench::keep(pick_task_dl(rq, &f));
            }
            rq_unlock_irqrestore(rq, &f);
        },
        "std::multimap erase + insert + begin among 100", [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                uint32_t k = order[i & 0xffff];
                uint64_t key = where[k]->first;
                mm.erase(where[k]);
                where[k] = mm.emplace(key, tasks[k]);
                bench::keep(mm.begin()->second);
            }
        });
}
