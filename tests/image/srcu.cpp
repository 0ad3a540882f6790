// Expedited RCU, sleepable RCU and the per-CPU read-write semaphore on the console.  Process 1
// brings the workqueues online, starts the RCU threads and ends boot's expediting; then:
// synchronize_rcu_expedited waits for a reader preempted inside its section (and for nothing
// else: the CPU itself is quiescent at once); an SRCU domain's grace period flips the index
// while a reader sleeps on index 0 and ends only when it leaves, though a reader that began
// after the flip is still inside; a per-CPU semaphore's writer waits for a sleeping reader.
// The routine ends with the costs of an expedited and a normal grace period in ticks.
#include "image_test.h"
#include "wq_online.h"

#include "../../kernel/rcu/rcu.h"

#include <vorel/err.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/percpu-rwsem.h>
#include <vorel/preempt.h>
#include <vorel/rcutree.h>
#include <vorel/sched.h>
#include <vorel/sched_clock.h>
#include <vorel/srcu.h>

namespace vorel {

namespace {

// Gives up the processor by preemption, as an interrupt's return would.
void srcu_test_preempt_self()
{
    preempt_disable();
    set_tsk_thread_flag(current, tif_need_resched);
    preempt_enable();
}

struct flags {
    bool inside, release, done;
};

constinit flags rcu_rd = {};
int rcu_reader_fn(void *)
{
    rcu_read_lock();
    WRITE_ONCE(rcu_rd.inside, true);
    while (!READ_ONCE(rcu_rd.release))
        srcu_test_preempt_self();
    rcu_read_unlock();
    WRITE_ONCE(rcu_rd.done, true);
    return 0;
}

constinit bool exp_done = false;
int exp_fn(void *)
{
    synchronize_rcu_expedited();
    WRITE_ONCE(exp_done, true);
    return 0;
}

srcu_struct domain;
struct srcu_rd {
    flags f;
    int idx;
};
constinit srcu_rd srcu_a = {}, srcu_b = {};
int srcu_reader_fn(void *arg)
{
    auto *r = static_cast<srcu_rd *>(arg);
    r->idx = srcu_read_lock(&domain);
    WRITE_ONCE(r->f.inside, true);
    while (!READ_ONCE(r->f.release))
        schedule_timeout_uninterruptible(1); // sleeps inside its section
    srcu_read_unlock(&domain, r->idx);
    WRITE_ONCE(r->f.done, true);
    return 0;
}

constinit bool srcu_sync_done = false;
int srcu_sync_fn(void *)
{
    synchronize_srcu(&domain);
    WRITE_ONCE(srcu_sync_done, true);
    return 0;
}

percpu_rw_semaphore sem;
constinit flags sem_rd = {};
int sem_reader_fn(void *)
{
    percpu_down_read(&sem);
    WRITE_ONCE(sem_rd.inside, true);
    schedule_timeout_uninterruptible(20); // sleeps holding the read side
    WRITE_ONCE(sem_rd.done, true);
    percpu_up_read(&sem);
    return 0;
}

int srcu_body()
{
    rcu_spawn_gp_kthread();
    rcu_set_runtime_mode();
    rcu_end_inkernel_boot();

    // Expedited: only the preempted reader holds it.
    IMAGE_CHECK(image_start_thread(rcu_reader_fn, nullptr, "exp-reader"));
    image_wait_until(&rcu_rd.inside);
    unsigned long exp0 = rcu_exp_batches_completed();
    IMAGE_CHECK(image_start_thread(exp_fn, nullptr, "exp-syncer"));
    schedule_timeout_uninterruptible(10);
    IMAGE_CHECK(!READ_ONCE(exp_done));
    IMAGE_CHECK(rcu_get_root()->expmask == 0 && rcu_get_root()->exp_tasks != nullptr);
    printk(KERN_INFO "srcu-test: synchronize_rcu_expedited waits for the preempted reader only\n");
    WRITE_ONCE(rcu_rd.release, true);
    image_wait_until(&exp_done);
    IMAGE_CHECK(rcu_rd.done && rcu_exp_batches_completed() == exp0 + 4);
    printk(KERN_INFO "srcu-test: the expedited grace period ended when the reader left\n");

    // SRCU: a reader on index 0 across the flip.
    IMAGE_CHECK(init_srcu_struct(&domain) == 0);
    IMAGE_CHECK(image_start_thread(srcu_reader_fn, &srcu_a, "srcu-reader-a"));
    image_wait_until(&srcu_a.f.inside);
    IMAGE_CHECK(srcu_a.idx == 0);
    IMAGE_CHECK(image_start_thread(srcu_sync_fn, nullptr, "srcu-syncer"));
    while (rcu_seq_state(READ_ONCE(domain.srcu_sup->srcu_gp_seq)) != SRCU_STATE_SCAN2)
        schedule_timeout_uninterruptible(1);
    IMAGE_CHECK(image_start_thread(srcu_reader_fn, &srcu_b, "srcu-reader-b"));
    image_wait_until(&srcu_b.f.inside);
    IMAGE_CHECK(srcu_b.idx == 1);
    schedule_timeout_uninterruptible(10);
    IMAGE_CHECK(!READ_ONCE(srcu_sync_done));
    printk(KERN_INFO "srcu-test: the index flipped; phase 2 waits for the reader on index 0\n");
    WRITE_ONCE(srcu_a.f.release, true);
    image_wait_until(&srcu_sync_done);
    IMAGE_CHECK(srcu_a.f.done && !READ_ONCE(srcu_b.f.done));
    printk(KERN_INFO "srcu-test: synchronize_srcu returned with the reader that began after the flip still inside\n");
    WRITE_ONCE(srcu_b.f.release, true);
    image_wait_until(&srcu_b.f.done);
    cleanup_srcu_struct(&domain);
    IMAGE_CHECK(domain.srcu_sup == nullptr);

    // The per-CPU semaphore: the writer waits for the sleeping reader.
    IMAGE_CHECK(percpu_init_rwsem(&sem) == 0);
    IMAGE_CHECK(image_start_thread(sem_reader_fn, nullptr, "pcpu-reader"));
    image_wait_until(&sem_rd.inside);
    IMAGE_CHECK(percpu_is_read_locked(&sem));
    percpu_down_write(&sem);
    IMAGE_CHECK(READ_ONCE(sem_rd.done));
    printk(KERN_INFO "srcu-test: percpu_down_write returned after the sleeping reader left\n");
    percpu_up_write(&sem);
    while (!rcu_sync_is_idle(&sem.rss))
        schedule_timeout_uninterruptible(1);
    printk(KERN_INFO "srcu-test: readers are back on the fast path a grace period later\n");
    percpu_free_rwsem(&sem);

    // The virtual ticks of each kind of grace period on the idle console.
    unsigned long j = jiffies;
    u64 ns = sched_clock();
    synchronize_rcu_expedited();
    unsigned long exp_ticks = jiffies - j;
    u64 exp_us = (sched_clock() - ns) / 1000;
    j = jiffies;
    ns = sched_clock();
    synchronize_rcu();
    printk(KERN_INFO "bench: expedited grace period %lu ticks (%llu us), normal grace period %lu ticks (%llu us)\n",
           exp_ticks, (unsigned long long)exp_us, jiffies - j, (unsigned long long)((sched_clock() - ns) / 1000));
    return 0;
}

} // namespace

IMAGE_TEST(srcu)
{
    local_irq_enable();
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        rcu_scheduler_starting();
    return image_run_as_process1(srcu_body, "srcu-test", true);
}

} // namespace vorel
