// Sleeping locks with real kernel threads on the booted scheduler (tests/sched/sched_env.h):
// the test runs as the idle task, which never sleeps, so it only takes locks on paths that do
// not wait; workers are kernel threads that run one command at a time and sleep
// uninterruptibly between commands.  settle() lets every runnable task run until all of them
// sleep again, so the test looks at the locks only in quiescent states.  Signals are made
// pending by hand, the way sending one marks and wakes its target.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "tests/sched/sched_env.h"

namespace lock_test {

using namespace vorel;

// Signal numbers.
constexpr int sig_kill = 9;
constexpr int sig_usr1 = 10;

struct worker {
    task_struct *task = nullptr;
    std::function<void()> cmd;
    bool busy = false; // a command was given and has not finished
    bool quit = false; // the worker is to exit at its next command wait
    int ret = 0;       // what the last command stored
};

inline int worker_fn(void *arg)
{
    auto *w = static_cast<worker *>(arg);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(w->quit)) {
            __set_current_state(TASK_RUNNING);
            do_exit(0);
        }
        if (!w->cmd) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        std::function<void()> cmd = std::move(w->cmd);
        w->cmd = nullptr;
        cmd();
        // A signal lasts for the command it was sent during.
        current->pending.signal = 0;
        clear_thread_flag(tif_sigpending);
        w->busy = false;
    }
}

// Runs every runnable task until all of them sleep.
inline void settle() { schedule_preempt_disabled(); }

struct lock_env : sched_test::sched_env {
    std::deque<worker> workers;

    // The idle workers exit at the end of the test.
    void TearDown() override
    {
        for (worker &w : workers) {
            if (w.task && !w.busy) {
                w.quit = true;
                wake_up_process(w.task);
            }
        }
        settle();
    }

    // A worker, started and asleep at its first command wait; with rt_priority, a real-time
    // (FIFO) task, as fork makes the child of a real-time parent.
    worker &spawn(unsigned int rt_priority = 0)
    {
        worker &w = workers.emplace_back();
        w.task = test_kthread(worker_fn, &w, false);
        EXPECT_NE(w.task, nullptr);
        if (rt_priority) {
            task_struct *p = w.task;
            p->policy = SCHED_FIFO;
            p->rt_priority = rt_priority;
            p->prio = p->normal_prio = MAX_RT_PRIO - 1 - int(rt_priority);
            p->sched_class = &rt_sched_class;
        }
        wake_up_new_task(w.task);
        settle();
        return w;
    }

    // Gives w a command and wakes it; the command runs at the next settle.
    static void start(worker &w, std::function<void()> fn)
    {
        ASSERT_FALSE(w.busy) << "the worker is still in its last command";
        w.cmd = std::move(fn);
        w.busy = true;
        wake_up_process(w.task);
    }

    static void run(worker &w, std::function<void()> fn)
    {
        start(w, std::move(fn));
        settle();
    }
};

// The tasks of a lock's waiter queue in order (a circular list through W::list from first).
template <typename W> std::vector<task_struct *> queued_tasks(const W *first)
{
    std::vector<task_struct *> v;
    for (const W *w = first; w && v.size() < 1000;) {
        v.push_back(w->task);
        w = container_of(w->list.next, W, list);
        if (w == first)
            break;
    }
    return v;
}

// Makes sig pending for t and wakes it from the sleeps the signal ends.
inline void send_signal(task_struct *t, int sig)
{
    t->pending.signal |= u64(1) << (sig - 1);
    set_tsk_thread_flag(t, tif_sigpending);
    wake_up_state(t, TASK_INTERRUPTIBLE | (sig == sig_kill ? TASK_WAKEKILL : 0));
}

} // namespace lock_test
