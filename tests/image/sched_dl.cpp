// The deadline class on the console, with the decrementer's tick: the scheduler's late set-up
// starts the fair server (50 ms in every second, admitted from the start); a deadline thread of
// 10 ms in every 50 ms spins for 150 ticks and is throttled after each 10 ms until its
// replenishment at the next period; then, with the server set to 5 ms in every 100 ms, a FIFO
// thread spins for 250 ticks while a fair thread is starved, and the server runs the fair
// thread for 5 ms once it has waited the 95 ms deferral, period after period.  Each thread
// notes the ticks it ran in; the boot task prints them as ranges.
#include "image_test.h"

#include "../shared/test_kthread.h"
#include "../shared/sched_policy.h"
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr int DL_TICKS = 256;

struct dl_spinner {
    unsigned long start;
    unsigned long ticks; // spin until start + ticks
    u8 ran[DL_TICKS];
};
constinit int dl_done = 0;
constinit task_struct *dl_waiter = nullptr;

int dl_spin(void *arg)
{
    auto *s = static_cast<dl_spinner *>(arg);
    for (;;) {
        unsigned long flags = arch_local_irq_save();
        unsigned long t = jiffies - s->start;
        bool running = t < s->ticks;
        if (running && t < DL_TICKS)
            s->ran[t] = 1;
        arch_local_irq_restore(flags);
        if (!running)
            break;
        cpu_relax();
    }
    kthread_finish(&dl_done, nullptr, dl_waiter);
}

task_struct *dl_thread(dl_spinner *s) { return test_kthread(dl_spin, s, false); }

// Prints the ranges of ticks the thread ran in; returns how many there were and stores the
// first three.
int dl_print_ranges(const char *who, const dl_spinner *s, unsigned long (*ranges)[2])
{
    int n = 0;
    for (unsigned long t = 0; t < s->ticks && t < DL_TICKS; t++) {
        if (!s->ran[t] || (t > 0 && s->ran[t - 1]))
            continue;
        unsigned long e = t;
        while (e + 1 < s->ticks && e + 1 < DL_TICKS && s->ran[e + 1])
            e++;
        printk(KERN_INFO "sched-dl: %s ran ticks %lu-%lu\n", who, t, e);
        if (n < 3) {
            ranges[n][0] = t;
            ranges[n][1] = e;
        }
        n++;
    }
    return n;
}

void dl_wait(int n)
{
    local_irq_enable();
    while (READ_ONCE(dl_done) < n)
        schedule_preempt_disabled();
    local_irq_disable();
}

} // namespace

IMAGE_TEST(sched_dl)
{
    sched_init_smp();
    rq *rq = this_rq();
    sched_dl_entity *srv = &rq->fair_server;
    printk(KERN_INFO "sched-dl: fair server: runtime %llu ns, period %llu ns, bandwidth %llu, admitted %llu of %llu\n",
           srv->dl_runtime, srv->dl_period, srv->dl_bw, rq->rd->dl_bw.total_bw, rq->rd->dl_bw.bw);
    IMAGE_CHECK(dl_server(srv) && srv->dl_bw == 52428 && rq->rd->dl_bw.total_bw == 52428);

    // A deadline thread: 10 ms in every 50 ms.
    static dl_spinner dl = {};
    dl_done = 0;
    dl_waiter = current;
    task_struct *p = dl_thread(&dl);
    IMAGE_CHECK(p);
    // Woken first (the boot task keeps the processor until it schedules), so that the policy
    // change starts its first period.
    dl.ticks = 150;
    dl.start = jiffies;
    wake_up_new_task(p);
    IMAGE_CHECK(test_set_dl_policy(p, 10 * NSEC_PER_MSEC, 50 * NSEC_PER_MSEC, 50 * NSEC_PER_MSEC) == 0);
    printk(KERN_INFO "sched-dl: deadline thread: runtime 10 ms, period 50 ms, admitted %llu\n", rq->rd->dl_bw.total_bw);
    dl_wait(1);
    unsigned long r[3][2] = {};
    int n = dl_print_ranges("deadline thread", &dl, r);
    IMAGE_CHECK(n == 3);
    for (int i = 0; i < 3; i++) {
        IMAGE_CASE_CHECK("replenished at its period", r[i][0] >= 50ul * i && r[i][0] <= 50ul * i + 2);
        IMAGE_CASE_CHECK("throttled after its runtime", r[i][1] - r[i][0] + 1 >= 9 && r[i][1] - r[i][0] + 1 <= 11);
    }

    // The fair server under a FIFO hog, with a short period to show several in a few ticks.
    {
        rq_lock_irqsave_guard g(rq);
        update_rq_clock(rq);
        // Started by the deadline thread's first wake-up (in the fair class): stopped here so
        // that its next start begins a period with the new parameters.
        dl_server_stop(srv);
        IMAGE_CHECK(dl_server_apply_params(srv, 5 * NSEC_PER_MSEC, 100 * NSEC_PER_MSEC, false) == 0);
    }
    printk(KERN_INFO "sched-dl: fair server set to 5 ms in every 100 ms\n");
    static dl_spinner fair = {}, hog = {};
    dl_done = 0;
    task_struct *f = dl_thread(&fair), *h = dl_thread(&hog);
    IMAGE_CHECK(f && h);
    test_set_policy(h, SCHED_FIFO, 50);
    fair.ticks = hog.ticks = 250;
    fair.start = hog.start = jiffies;
    wake_up_new_task(f);
    wake_up_new_task(h);
    dl_wait(2);
    n = dl_print_ranges("fair thread", &fair, r);
    IMAGE_CHECK(n >= 2);
    for (int i = 0; i < 2; i++) {
        IMAGE_CASE_CHECK("served after the deferral", r[i][0] >= 100ul * i + 94 && r[i][0] <= 100ul * i + 97);
        IMAGE_CASE_CHECK("for the server's runtime", r[i][1] - r[i][0] + 1 >= 4 && r[i][1] - r[i][0] + 1 <= 7);
    }
    {
        rq_lock_irqsave_guard g(rq);
        update_rq_clock(rq);
        dl_server_stop(srv);
        IMAGE_CHECK(dl_server_apply_params(srv, 50 * NSEC_PER_MSEC, NSEC_PER_SEC, false) == 0);
    }
    return 0;
}

} // namespace vorel
