// Forced idle on the console: a kernel thread bound to the CPU with a real-time policy calls
// play_idle_precise for 5 ms and 2 ms; each time it prints the length asked for, the monotonic
// time the call took, and that it ran as an idle task meanwhile (the tick saw the idle flag).
#include "image_test.h"
#include "wq_online.h"

#include <vorel/cpu.h>
#include <vorel/err.h>
#include <vorel/hrtimer.h>
#include <vorel/kthread.h>
#include <vorel/sched.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {

struct injection {
    u64 ns;
    s64 took;
    bool idle_seen;
    bool idle_after;
    bool done;
};

constinit injection injections[2] = {{5 * NSEC_PER_MSEC}, {2 * NSEC_PER_MSEC}};
constinit injection *running = nullptr;

// A timer of the injecting thread: it fires inside the idle period, in the tick that
// interrupted the idle loop.
hrtimer_restart look_at_current(hrtimer *)
{
    if (running && is_idle_task(current) && current != idle_task(0))
        running->idle_seen = true;
    return HRTIMER_NORESTART;
}

int injector(void *)
{
    for (injection &in : injections) {
        hrtimer probe;
        hrtimer_setup_on_stack(&probe, look_at_current, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
        running = &in;
        hrtimer_start(&probe, ns_to_ktime(NSEC_PER_MSEC), HRTIMER_MODE_REL_HARD);
        ktime_t t0 = ktime_get();
        play_idle_precise(in.ns, ~0ull);
        in.took = ktime_get() - t0;
        hrtimer_cancel(&probe);
        running = nullptr;
        in.idle_after = is_idle_task(current);
        in.done = true;
    }
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
}

int body()
{
    task_struct *t = kthread_create(injector, nullptr, "idle_inject/0");
    IMAGE_CHECK(!IS_ERR(t));
    kthread_bind(t, 0);
    sched_set_fifo(t);
    wake_up_process(t);
    for (injection &in : injections) {
        image_wait_until(&in.done);
        printk(KERN_INFO "image-test: idle_inject: asked %llu ns, took %lld ns, idle task meanwhile %s, after %s\n",
               in.ns, in.took, in.idle_seen ? "yes" : "no", in.idle_after ? "yes" : "no");
        IMAGE_CHECK(in.took >= s64(in.ns));
        IMAGE_CHECK(in.idle_seen && !in.idle_after);
    }
    return 0;
}

} // namespace

IMAGE_TEST(idle_inject) { return image_run_as_process1(body, "idle-test", false); }

} // namespace vorel
