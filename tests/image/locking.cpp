// A mutex on the console: kernel thread A takes it and lets B run; B sleeps on it; A unlocks,
// and B wakes holding it.  Each step is printed, then the boot task checks the end state.
#include "image_test.h"

#include "../shared/test_kthread.h"
#include <vorel/mutex.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

constinit DEFINE_MUTEX(contended);
constinit task_struct *task_a = nullptr, *task_b = nullptr;
constinit bool b_got_it = false;

[[noreturn]] void park() { do_exit(0); }

int holder_fn(void *)
{
    mutex_lock(&contended);
    printk(KERN_INFO "mutex-contend: A holds the mutex\n");
    wake_up_new_task(task_b);
    while (!(atomic_long_read(&contended.owner) & long(MUTEX_FLAG_WAITERS)))
        yield();
    printk(KERN_INFO "mutex-contend: B sleeps on it: state %u, blocked on it: %s\n", task_b->state,
           get_task_blocked_on(task_b) == &contended ? "yes" : "no");
    printk(KERN_INFO "mutex-contend: A unlocks\n");
    mutex_unlock(&contended);
    park();
}

int sleeper_fn(void *)
{
    printk(KERN_INFO "mutex-contend: B locks\n");
    mutex_lock(&contended);
    b_got_it = mutex_get_owner(&contended) == current;
    printk(KERN_INFO "mutex-contend: B got the mutex: %s\n", b_got_it ? "yes" : "no");
    mutex_unlock(&contended);
    park();
}

} // namespace

IMAGE_TEST(mutex_contend)
{
    IMAGE_CHECK((task_a = test_kthread(holder_fn, nullptr, false)));
    IMAGE_CHECK((task_b = test_kthread(sleeper_fn, nullptr, false)));
    wake_up_new_task(task_a);
    schedule_preempt_disabled(); // the boot task gives way until both threads have parked
    IMAGE_CHECK(b_got_it);
    IMAGE_CHECK(atomic_long_read(&contended.owner) == 0);
    IMAGE_CHECK(!contended.first_waiter);
    return 0;
}

} // namespace vorel
