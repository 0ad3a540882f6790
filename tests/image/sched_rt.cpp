// The real-time class on the console, with the decrementer's tick: the scheduler's late set-up
// builds the scheduling domains (with "sched_verbose" their lines appear); two round-robin
// kernel threads of equal priority share the processor in 10 ms slices (set through the
// "sched_rr_timeslice_ms" handler); then a fair thread wakes a FIFO thread, which preempts it
// at once and runs until it sleeps, and a fair thread it wakes meanwhile waits for it.  Each
// thread notes the ticks at which it takes the processor over; the boot task prints the turns.
#include "image_test.h"

#include "../shared/test_kthread.h"
#include "../shared/sched_policy.h"
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>

namespace vorel {

namespace {

struct rt_turn {
    int id;
    unsigned long tick;
};
constinit rt_turn rt_turns[64] = {};
constinit int rt_nturns = 0;
constinit int rt_last_id = 0;
constinit int rt_done = 0;
constinit task_struct *rt_waiter = nullptr;
constinit unsigned long rt_end = 0; // the end of the threads that run until a common tick

struct rt_burner {
    int id;
    bool sleep_first;
    unsigned long ticks;      // run this many ticks from its first turn (0: until rt_end), then finish
    unsigned long wake_after; // ticks into its run at which it wakes wake_target
    task_struct *wake_target;
    unsigned long woke_at;
};

// Whether this thread's run goes on (the tick is before end); if so, notes a turn when the
// thread takes over from another.  The test of the time and the note are one step with the tick
// held off: a thread preempted after its last test of the time and resumed past the end only
// finishes, it takes no turn.
bool rt_note(int id, unsigned long end)
{
    unsigned long flags = arch_local_irq_save();
    bool running = time_before(jiffies, end);
    if (running && rt_last_id != id && rt_nturns < int(sizeof(rt_turns) / sizeof(rt_turns[0]))) {
        rt_turns[rt_nturns++] = {id, jiffies};
        rt_last_id = id;
    }
    arch_local_irq_restore(flags);
    return running;
}

int rt_burn(void *arg)
{
    auto *b = static_cast<rt_burner *>(arg);
    if (b->sleep_first) {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    unsigned long end = b->ticks ? jiffies + b->ticks : rt_end;
    bool woke = false;
    unsigned long start = jiffies;
    while (rt_note(b->id, end)) {
        if (b->wake_target && !woke && time_after_eq(jiffies, start + b->wake_after)) {
            woke = true;
            b->woke_at = jiffies;
            wake_up_process(b->wake_target);
        }
        cpu_relax();
    }
    kthread_finish(&rt_done, nullptr, rt_waiter);
}

// Starts the threads (those that sleep first get their turn to go to sleep), lets them run
// with the tick on, and waits until all are done.
bool rt_run(task_struct **ts, rt_burner *bs, int n)
{
    rt_nturns = 0;
    rt_last_id = 0;
    rt_done = 0;
    rt_waiter = current;
    for (int i = 0; i < n; i++)
        if (bs[i].sleep_first)
            wake_up_new_task(ts[i]);
    schedule_preempt_disabled();
    rt_end = jiffies + 60;
    for (int i = 0; i < n; i++)
        if (!bs[i].sleep_first)
            wake_up_new_task(ts[i]);
    local_irq_enable();
    while (READ_ONCE(rt_done) < n)
        schedule_preempt_disabled();
    local_irq_disable();
    for (int i = 0; i < rt_nturns; i++) {
        unsigned long end = i + 1 < rt_nturns ? rt_turns[i + 1].tick : rt_turns[i].tick;
        printk(KERN_INFO "sched-rt: turn %d: task %d for %lu ticks\n", i, rt_turns[i].id, end - rt_turns[i].tick);
    }
    return true;
}

task_struct *rt_thread(rt_burner *b, u32 policy, int rt_priority)
{
    task_struct *p = test_kthread(rt_burn, b, false);
    if (!p)
        return nullptr;
    if (policy != SCHED_NORMAL)
        test_set_policy(p, policy, rt_priority);
    return p;
}

int write_rr_timeslice_ms(const char *text)
{
    char buf[16];
    strscpy(buf, text, sizeof(buf));
    size_t len = strlen(buf);
    loff_t pos = 0;
    return sched_rr_handler(&sched_rt_sysctls[0], 1, buf, &len, &pos);
}

} // namespace

IMAGE_TEST(sched_rt)
{
    sched_init_smp();
    rq *rq = this_rq();
    printk(KERN_INFO "sched-rt: domains built: run queue domain %s, root domain span %*pbl%s\n",
           rq->sd ? "attached" : "none", int(nr_cpu_ids), &rq->rd->span.bits,
           rq->rd == &def_root_domain ? " (the default)" : "");
    IMAGE_CHECK(!rq->sd && rq->rd != &def_root_domain && rq->rd->span.bits == 1);

    // Round robin: two equal threads, 10 ms slices, for 60 ticks.
    IMAGE_CHECK(write_rr_timeslice_ms("10") == 0);
    printk(KERN_INFO "sched-rt: round-robin slice %d ticks\n", sched_rr_timeslice);
    static rt_burner rr[2] = {{1, false, 0, 0, nullptr, 0}, {2, false, 0, 0, nullptr, 0}};
    task_struct *rr_ts[2];
    for (int i = 0; i < 2; i++) {
        rr_ts[i] = rt_thread(&rr[i], SCHED_RR, 50);
        IMAGE_CHECK(rr_ts[i]);
    }
    printk(KERN_INFO "sched-rt: two round-robin threads\n");
    IMAGE_CHECK(rt_run(rr_ts, rr, 2));
    IMAGE_CHECK(rt_nturns == 6);
    for (int i = 0; i + 1 < rt_nturns; i++) {
        IMAGE_CASE_CHECK("round robin", rt_turns[i].id == 1 + i % 2);
        unsigned long len = rt_turns[i + 1].tick - rt_turns[i].tick;
        IMAGE_CASE_CHECK("round robin", len + 1 >= 10 && len <= 11);
    }
    IMAGE_CHECK(write_rr_timeslice_ms("100") == 0);

    // FIFO over fair: the fair thread 3 wakes the FIFO thread 4 after 20 ticks, which runs 15
    // ticks and wakes the fair thread 5 after 5 of them.
    static rt_burner fifo[3] = {{3, false, 40, 20, nullptr, 0}, {4, true, 15, 5, nullptr, 0}, {5, true, 10, 0, nullptr, 0}};
    task_struct *fifo_ts[3] = {rt_thread(&fifo[0], SCHED_NORMAL, 0), rt_thread(&fifo[1], SCHED_FIFO, 10),
                               rt_thread(&fifo[2], SCHED_NORMAL, 0)};
    IMAGE_CHECK(fifo_ts[0] && fifo_ts[1] && fifo_ts[2]);
    fifo[0].wake_target = fifo_ts[1];
    fifo[1].wake_target = fifo_ts[2];
    printk(KERN_INFO "sched-rt: a fair thread wakes a FIFO thread\n");
    IMAGE_CHECK(rt_run(fifo_ts, fifo, 3));
    printk(KERN_INFO "sched-rt: FIFO thread woken at tick +%lu, ran from tick +%lu\n", fifo[0].woke_at - rt_turns[0].tick,
           rt_turns[1].tick - rt_turns[0].tick);
    IMAGE_CHECK(rt_nturns >= 3);
    IMAGE_CHECK(rt_turns[0].id == 3 && rt_turns[1].id == 4);
    IMAGE_CHECK(rt_turns[1].tick - fifo[0].woke_at <= 1); // preempted at once
    IMAGE_CHECK(rt_turns[2].tick - rt_turns[1].tick >= 15); // nothing else ran meanwhile
    for (int i = 2; i < rt_nturns; i++)
        IMAGE_CHECK(rt_turns[i].id != 4);
    return 0;
}

} // namespace vorel
