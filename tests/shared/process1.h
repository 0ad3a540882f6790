// Process 1 for tests, benchmarks and the console test image: started first (pid 1), as the
// start-up's rest_init starts it, and kept, since the global init may not end.  It sleeps until
// it is handed a body, runs it, then reaps the children the body left as zombies, as an init
// does.  Kernel code only: it builds for the console too.
#pragma once

#include <vorel/exit.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>

namespace vorel {

struct process1_request {
    void (*fn)(void *);
    void *arg;
    bool done;
};

inline process1_request *process1_pending = nullptr;
inline task_struct *process1_task = nullptr;

// Process 1 is a user-mode thread, whose deferred cleanups (a last mount put's, ...) wait as
// task work for its return to user space.  Its bodies have no user program to return to: this
// runs that work where a body's return to user space would (and where the start-up's
// kernel_init runs it itself, before switching the root), through the return path's own
// notify-resume step.  Signals are left pending.
inline void process1_user_return_work()
{
    if (read_thread_flags() & tif_mask(tif_notify_resume))
        do_notify_resume(current->thread.regs, tif_mask(tif_notify_resume));
}

inline int process1_server(void *)
{
    set_task_comm(current, "test-init");
    for (;;) {
        if (process1_request *r = READ_ONCE(process1_pending)) {
            process1_pending = nullptr;
            r->fn(r->arg);
            process1_user_return_work();
            while (kernel_wait4(-1, nullptr, WNOHANG | WAIT_ALL_CHILDREN, nullptr) > 0) {
            }
            WRITE_ONCE(r->done, true);
        }
        set_current_state(TASK_INTERRUPTIBLE);
        if (!READ_ONCE(process1_pending))
            schedule();
        __set_current_state(TASK_RUNNING);
    }
}

// Starts process 1 once (it runs when the caller next gives way).
inline void process1_start()
{
    if (process1_task)
        return;
    // A user-mode thread, as process 1 is: signals sent to it are queued with their
    // information, where a kernel thread keeps only the pending bit.
    int pid = user_mode_thread(process1_server, nullptr, CLONE_SHARE_FS);
    rcu_read_lock();
    process1_task = find_task_by_pid_ns(pid, &init_pid_ns);
    rcu_read_unlock();
}

// Hands process 1 a body; the caller waits for r->done.
inline void process1_hand(process1_request *r)
{
    process1_start();
    r->done = false;
    process1_pending = r;
    wake_up_process(process1_task);
}

} // namespace vorel
