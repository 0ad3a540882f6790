// RCU on the console: the boot task starts process 1 and kthreadd and gives way; process 1
// spawns the grace-period thread as the early initcall does and sets the run-time mode as the
// core initcall does.  A reader thread enters its section and is preempted inside it while
// process 1 waits in synchronize_rcu: the grace period stays open until the reader unlocks,
// then the thread ends it.  Callbacks queued with call_rcu run after their grace period, and
// rcu_barrier waits for them.
#include "image_test.h"
#include "wq_online.h"

#include "../../kernel/rcu/rcu.h"

#include <vorel/err.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/pid.h>
#include <vorel/preempt.h>
#include <vorel/rcutree.h>
#include <vorel/sched_clock.h>
#include <vorel/sched.h>
#include <vorel/task.h>

namespace vorel {

namespace {

struct reader_run {
    bool inside;
    bool done;
    bool sync_returned_early;
    bool gp_held;
    unsigned long preemptions;
};
constinit reader_run rd = {};
constinit bool sync_done = false;

// Gives up the processor by preemption (not voluntarily), as an interrupt's return would.
void preempt_self()
{
    preempt_disable();
    set_tsk_thread_flag(current, tif_need_resched);
    preempt_enable();
}

int reader_fn(void *)
{
    rcu_read_lock();
    WRITE_ONCE(rd.inside, true);
    unsigned long start = jiffies;
    while (time_before(jiffies, start + 40)) {
        preempt_self();
        rd.preemptions++;
        if (READ_ONCE(sync_done))
            rd.sync_returned_early = true;
    }
    rd.gp_held = rcu_gp_in_progress() && READ_ONCE(rcu_get_root()->gp_tasks) == &current->rcu_node_entry;
    printk(KERN_INFO "rcu-test: reader preempted %s in its section; grace period %s\n",
           rd.preemptions > 1 ? "many times" : "once", rd.gp_held ? "held by it" : "not held");
    // Marked before the unlock: the unlock may end the grace period and let the waiter run
    // before this thread runs again.
    WRITE_ONCE(rd.done, true);
    rcu_read_unlock();
    return 0;
}

constinit int cbs_run = 0;
constinit unsigned long cb_gp_seq[3] = {};
void count_cb(rcu_head *) { cb_gp_seq[cbs_run++] = rcu_get_gp_seq(); }

int process1_body()
{
    rcu_spawn_gp_kthread();
    rcu_set_runtime_mode();
    rcu_end_inkernel_boot(); // as process 1's start-up ends: normal grace periods from here
    task_struct *gp = rcu_state.gp_kthread;
    IMAGE_CHECK(gp && !IS_ERR(gp));
    printk(KERN_INFO "rcu-test: grace-period thread %s is running\n", gp->comm);

    task_struct *reader = kthread_create(reader_fn, nullptr, "rcu-test-reader");
    IMAGE_CHECK(!IS_ERR(reader));
    wake_up_process(reader);
    while (!READ_ONCE(rd.inside))
        schedule_timeout_uninterruptible(1);
    unsigned long before = rcu_get_gp_seq();
    synchronize_rcu();
    WRITE_ONCE(sync_done, true);
    IMAGE_CHECK(rd.done && !rd.sync_returned_early && rd.gp_held);
    IMAGE_CHECK(rcu_seq_done_val(rcu_get_gp_seq(), rcu_seq_snap_val(before)));
    printk(KERN_INFO "rcu-test: synchronize_rcu returned after the reader unlocked and a full grace period\n");

    static rcu_head heads[3];
    unsigned long queued = rcu_get_gp_seq();
    for (rcu_head &h : heads)
        call_rcu(&h, count_cb);
    rcu_barrier();
    IMAGE_CHECK(cbs_run == 3);
    for (unsigned long s : cb_gp_seq)
        IMAGE_CHECK(ULONG_CMP_GE(s, rcu_seq_snap_val(queued)));
    printk(KERN_INFO "rcu-test: %d callbacks ran after their grace period; rcu_barrier returned\n", cbs_run);
    unsigned long cookie = get_state_synchronize_rcu();
    IMAGE_CHECK(!poll_state_synchronize_rcu(cookie));
    synchronize_rcu();
    IMAGE_CHECK(poll_state_synchronize_rcu(cookie));
    printk(KERN_INFO "rcu-test: a polled cookie completed after a full grace period\n");

    // The cost of one grace period on an idle system with the default forcing delays.
    unsigned long start = jiffies;
    u64 start_ns = sched_clock();
    synchronize_rcu();
    printk(KERN_INFO "bench: synchronize_rcu on an idle system: %lu ticks (%llu us)\n", jiffies - start,
           (unsigned long long)((sched_clock() - start_ns) / 1000));
    return 0;
}

} // namespace

IMAGE_TEST(rcu)
{
    local_irq_enable();
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        rcu_scheduler_starting();
    return image_run_as_process1(process1_body, "rcu-test", false);
}

} // namespace vorel
