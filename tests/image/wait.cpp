// Waiting on the console: a waiter sleeps on a completion and a sleeper in a prepare_to_wait /
// schedule loop until a flag is set; a third thread sets the flag, completes the completion and
// wakes the sleeper's queue.  While the two sleep, the boot task reads their states and the
// waiter's wait channel (the first return address outside the scheduler's functions, which
// must lie in the waiter's own function).
#include "image_test.h"

#include "../shared/test_kthread.h"
#include <vorel/completion.h>
#include <vorel/wait.h>

namespace vorel {

namespace {

constinit DECLARE_COMPLETION(wc_done);
constinit DECLARE_WAIT_QUEUE_HEAD(wc_queue);
constinit bool wc_flag = false;
constinit bool wc_waiter_woke = false, wc_sleeper_woke = false;
constinit int wc_sleeps = 0;

[[noreturn]] void park() { do_exit(0); }

int wc_waiter(void *)
{
    printk(KERN_INFO "wait-completion: waiter sleeps on the completion\n");
    wait_for_completion(&wc_done);
    printk(KERN_INFO "wait-completion: waiter woke, done %u\n", wc_done.done);
    wc_waiter_woke = true;
    park();
}

int wc_sleeper(void *)
{
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&wc_queue, &wait, TASK_INTERRUPTIBLE);
        if (READ_ONCE(wc_flag))
            break;
        printk(KERN_INFO "wait-completion: sleeper sleeps, flag clear\n");
        wc_sleeps++;
        schedule();
    }
    finish_wait(&wc_queue, &wait);
    printk(KERN_INFO "wait-completion: sleeper saw the flag after %d sleeps\n", wc_sleeps);
    wc_sleeper_woke = true;
    park();
}

int wc_completer(void *)
{
    printk(KERN_INFO "wait-completion: completer sets the flag and completes\n");
    WRITE_ONCE(wc_flag, true);
    complete(&wc_done);
    wake_up(&wc_queue);
    park();
}

} // namespace

IMAGE_TEST(wait_completion)
{
    task_struct *waiter, *sleeper, *completer;
    IMAGE_CHECK((waiter = test_kthread(wc_waiter, nullptr, true)));
    IMAGE_CHECK((sleeper = test_kthread(wc_sleeper, nullptr, true)));
    IMAGE_CHECK((completer = test_kthread(wc_completer, nullptr, false)));
    schedule_preempt_disabled(); // both block

    printk(KERN_INFO "wait-completion: waiter %c, sleeper %c\n", task_state_to_char(waiter),
           task_state_to_char(sleeper));
    IMAGE_CHECK(waiter->state == TASK_UNINTERRUPTIBLE && sleeper->state == TASK_INTERRUPTIBLE);
    IMAGE_CHECK(swait_active(&wc_done.wait) && waitqueue_active(&wc_queue));
    unsigned long wchan = get_wchan(waiter);
    printk(KERN_INFO "wait-completion: waiter waits at %08lx, waiter function at %08lx\n", wchan,
           reinterpret_cast<unsigned long>(&wc_waiter));
    IMAGE_CHECK(wchan && !in_sched_functions(wchan));
    IMAGE_CHECK(in_sched_functions(reinterpret_cast<unsigned long>(&wait_for_completion)));

    wake_up_new_task(completer);
    schedule_preempt_disabled(); // the completer runs, then the two it woke
    IMAGE_CHECK(wc_waiter_woke && wc_sleeper_woke);
    IMAGE_CHECK(wc_done.done == 0 && wc_sleeps == 1);
    IMAGE_CHECK(!swait_active(&wc_done.wait) && !waitqueue_active(&wc_queue));
    printk(KERN_INFO "wait-completion: all three parked\n");
    return 0;
}

} // namespace vorel
