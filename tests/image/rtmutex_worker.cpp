// A workqueue worker waiting for a priority-inheritance lock on the console: the routine holds
// an rt_mutex, the first item of a per-CPU workqueue blocks on it, and the second item of the
// same pool runs on another worker while the first still waits; then the lock is released and
// the first item takes it.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/rtmutex.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

constinit DEFINE_RT_MUTEX(worker_lock);
constinit task_struct *waiter_task = nullptr, *second_task = nullptr;
constinit bool first_got_lock = false;

void waiter_fn(work_item *)
{
    waiter_task = current;
    rt_mutex_lock(&worker_lock);
    first_got_lock = true;
    rt_mutex_unlock(&worker_lock);
}

void second_fn(work_item *) { second_task = current; }

int body()
{
    static work_item waiter, second;
    INIT_WORK(&waiter, waiter_fn);
    INIT_WORK(&second, second_fn);
    workqueue *wq = alloc_workqueue("rtmutex-wq", WQ_PERCPU, 0);
    IMAGE_CHECK(wq);
    rt_mutex_lock(&worker_lock);
    IMAGE_CHECK(queue_work(wq, &waiter));
    for (int i = 0; i < 1000 && !(waiter_task && waiter_task->pi_blocked_on); i++)
        schedule_timeout_uninterruptible(1);
    IMAGE_CHECK(waiter_task && waiter_task->pi_blocked_on);
    IMAGE_CHECK(queue_work(wq, &second));
    for (int i = 0; i < 100 && !second_task; i++)
        schedule_timeout_uninterruptible(1);
    bool ran = second_task != nullptr;
    bool waited = !first_got_lock;
    rt_mutex_unlock(&worker_lock);
    flush_workqueue(wq);
    char first_name[32] = "", second_name[32] = "";
    get_kthread_comm(first_name, sizeof(first_name), waiter_task);
    if (second_task)
        get_kthread_comm(second_name, sizeof(second_name), second_task);
    printk(KERN_INFO "image-test: rtmutex_worker: first item waits for the lock on %s\n", first_name);
    printk(KERN_INFO "image-test: rtmutex_worker: second item ran while the first waited: %s, on %s\n",
           ran && waited ? "yes" : "no", second_name);
    printk(KERN_INFO "image-test: rtmutex_worker: first item took the lock after the release: %s\n",
           first_got_lock ? "yes" : "no");
    IMAGE_CHECK(ran && waited && first_got_lock);
    IMAGE_CHECK(second_task != waiter_task);
    destroy_workqueue(wq);
    return 0;
}

} // namespace

IMAGE_TEST(rtmutex_worker) { return image_run_with_workqueues(body); }

} // namespace vorel
