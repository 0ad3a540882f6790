// Workqueues on the console: the first thread brings the workqueues online, then items run on
// worker threads of "events" (one blocking, so a second worker runs the next), "events_unbound",
// "events_bh" (from the tasklet softirq) and after a timer, a flush and a cancel; each step
// prints a line with the worker that ran it.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/completion.h>
#include <vorel/interrupt.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/workqueue.h>

#include "../../mm/slab.h"

namespace vorel {

namespace {

constinit char ran_by[4][32] = {};
constinit bool bh_in_softirq = false;
constinit completion release_blocker = COMPLETION_INITIALIZER(release_blocker);
constinit unsigned long delayed_at = 0;

void note(int slot)
{
    get_kthread_comm(ran_by[slot], sizeof(ran_by[slot]), current);
    printk(KERN_INFO "wq-test: item %d ran on %s\n", slot, ran_by[slot]);
}

void blocker_fn(work_item *)
{
    note(0);
    wait_for_completion(&release_blocker);
}
void second_fn(work_item *) { note(1); }
void unbound_fn(work_item *) { note(2); }
void bh_fn(work_item *) { bh_in_softirq = in_serving_softirq(); }
void delayed_fn(work_item *) { delayed_at = jiffies; }

int body()
{
    static work_item blocker, second, unbound, bh;
    static delayed_work later;
    INIT_WORK(&blocker, blocker_fn);
    INIT_WORK(&second, second_fn);
    INIT_WORK(&unbound, unbound_fn);
    INIT_WORK(&bh, bh_fn);
    INIT_DELAYED_WORK(&later, delayed_fn);

    IMAGE_CHECK(queue_work(system_wq, &blocker));
    IMAGE_CHECK(queue_work(system_wq, &second));
    IMAGE_CHECK(!queue_work(system_wq, &second));
    IMAGE_CHECK(flush_work(&second));
    IMAGE_CHECK(strcmp(ran_by[0], ran_by[1]) != 0);
    printk(KERN_INFO "wq-test: a second worker ran while the first blocked\n");
    complete(&release_blocker);
    flush_workqueue(system_wq);

    IMAGE_CHECK(queue_work(system_dfl_wq, &unbound));
    IMAGE_CHECK(flush_work(&unbound));
    IMAGE_CHECK(strncmp(ran_by[2], "kworker/u", 9) == 0);

    IMAGE_CHECK(queue_work(system_bh_wq, &bh));
    IMAGE_CHECK(flush_work(&bh));
    printk(KERN_INFO "wq-test: bottom-half item ran in softirq context: %s\n", bh_in_softirq ? "yes" : "no");
    IMAGE_CHECK(bh_in_softirq);

    unsigned long start = jiffies;
    IMAGE_CHECK(queue_delayed_work(system_wq, &later, 5));
    while (!delayed_at)
        schedule_timeout_uninterruptible(1);
    printk(KERN_INFO "wq-test: delayed item ran %s its 5 ticks\n", time_after_eq(delayed_at, start + 5) ? "after" : "before");
    IMAGE_CHECK(time_after_eq(delayed_at, start + 5));

    IMAGE_CHECK(queue_delayed_work(system_wq, &later, 1000));
    IMAGE_CHECK(cancel_delayed_work_sync(&later));
    IMAGE_CHECK(!delayed_work_pending(&later));
    printk(KERN_INFO "wq-test: cancelled a pending delayed item\n");

    // Shrinking a cache empties its sheaves through the flush item on "slub_flushwq".
    kmem_cache *s = kmalloc_caches[0][5];
    kfree(kmalloc(32, GFP_KERNEL));
    IMAGE_CHECK(slub_flushwq && s->sheaf_set->main->size);
    kmem_cache_shrink(s);
    IMAGE_CHECK(!s->sheaf_set->main->size);
    printk(KERN_INFO "wq-test: sheaves of %s flushed through slub_flushwq\n", s->name);
    return 0;
}

} // namespace

IMAGE_TEST(workqueues) { return image_run_with_workqueues(body); }

} // namespace vorel
