// Priority inheritance on the console: kernel thread A (normal policy) takes an rt_mutex and
// wakes B, a FIFO thread of priority 10, which preempts A and blocks on the lock; A then runs
// boosted to B's priority in the real-time class, unlocks, drops back to 120, and B wakes
// holding the lock.  Each step is printed, then the boot task checks the end state.
#include "image_test.h"

#include "../shared/test_kthread.h"
#include <vorel/rtmutex.h>
#include <vorel/sched.h>

#include "../../kernel/sched/sched.h"

namespace vorel {

namespace {

constinit DEFINE_RT_MUTEX(pi_lock_a);
constinit task_struct *owner_a = nullptr, *waiter_b = nullptr;
constinit int boosted_prio = 0, after_prio = 0;
constinit bool boosted_rt = false, b_owns = false;

[[noreturn]] void park() { do_exit(0); }

int owner_fn(void *)
{
    rt_mutex_lock(&pi_lock_a);
    printk(KERN_INFO "rt-mutex-boost: A holds the lock at priority %d\n", current->prio);
    wake_up_new_task(waiter_b); // B preempts A and blocks on the lock
    while (!waiter_b->pi_blocked_on)
        yield();
    boosted_prio = current->prio;
    boosted_rt = current->sched_class == &rt_sched_class;
    printk(KERN_INFO "rt-mutex-boost: A runs boosted: priority %d, real-time class: %s\n", boosted_prio,
           boosted_rt ? "yes" : "no");
    rt_mutex_unlock(&pi_lock_a);
    after_prio = current->prio;
    printk(KERN_INFO "rt-mutex-boost: A unlocked: priority %d\n", after_prio);
    park();
}

int waiter_fn(void *)
{
    printk(KERN_INFO "rt-mutex-boost: B locks at priority %d\n", current->prio);
    rt_mutex_lock(&pi_lock_a);
    b_owns = rt_mutex_owner(&pi_lock_a.rtmutex) == current;
    printk(KERN_INFO "rt-mutex-boost: B got the lock: %s\n", b_owns ? "yes" : "no");
    rt_mutex_unlock(&pi_lock_a);
    park();
}

} // namespace

IMAGE_TEST(rt_mutex_boost)
{
    IMAGE_CHECK((owner_a = test_kthread(owner_fn, nullptr, false)));
    IMAGE_CHECK((waiter_b = test_kthread(waiter_fn, nullptr, false)));
    waiter_b->policy = SCHED_FIFO;
    waiter_b->rt_priority = 89;
    waiter_b->prio = waiter_b->normal_prio = MAX_RT_PRIO - 1 - 89;
    waiter_b->sched_class = &rt_sched_class;
    wake_up_new_task(owner_a);
    schedule_preempt_disabled(); // the boot task gives way until both threads have parked
    IMAGE_CHECK(boosted_prio == 10 && boosted_rt);
    IMAGE_CHECK(after_prio == 120 && owner_a->sched_class == &fair_sched_class);
    IMAGE_CHECK(b_owns);
    IMAGE_CHECK(atomic_long_read(&pi_lock_a.rtmutex.owner) == 0);
    IMAGE_CHECK(!owner_a->pi_top_task && !waiter_b->pi_blocked_on);
    return 0;
}

} // namespace vorel
