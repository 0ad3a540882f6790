// Sleepable RCU domains in the tree form on the console, booted with
// "srcutree.convert_to_big=1": a domain made by process 1 is big at once (one leaf, CPUs 0-0);
// its grace period flips the index and waits for a reader sleeping on index 0, though a reader
// that began after the flip is still inside; callbacks queued under a held grace period run in
// order through the leaf; a static domain, first used with interrupts off, steps through every
// size state one grace period apart and keeps its callbacks.
#include "image_test.h"
#include "wq_online.h"

#include "../../kernel/rcu/rcu.h"

#include <vorel/err.h>
#include <vorel/kthread.h>
#include <vorel/preempt.h>
#include <vorel/rcutree.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/srcu.h>

namespace vorel {

namespace {

srcu_struct big;
DEFINE_STATIC_SRCU(converting);

struct tree_rd {
    srcu_struct *ssp;
    bool inside, release, done;
    int idx;
};
constinit tree_rd rd_a = {}, rd_b = {};
int tree_reader_fn(void *arg)
{
    auto *r = static_cast<tree_rd *>(arg);
    r->idx = srcu_read_lock(r->ssp);
    WRITE_ONCE(r->inside, true);
    while (!READ_ONCE(r->release))
        schedule_timeout_uninterruptible(1); // sleeps inside its section
    srcu_read_unlock(r->ssp, r->idx);
    WRITE_ONCE(r->done, true);
    return 0;
}

constinit bool sync_done = false;
int tree_sync_fn(void *)
{
    synchronize_srcu(&big);
    WRITE_ONCE(sync_done, true);
    return 0;
}

constinit int cb_seen[12];
constinit int cb_n = 0;
struct tree_cb {
    rcu_head head;
    int n;
};
tree_cb cbs[12];
void tree_cb_fn(rcu_head *h) { cb_seen[cb_n++] = container_of(h, tree_cb, head)->n; }

bool start_reader(tree_rd *r, srcu_struct *ssp, const char *name)
{
    *r = {};
    r->ssp = ssp;
    return image_start_thread(tree_reader_fn, r, name);
}

int state_of(srcu_struct *ssp) { return READ_ONCE(ssp->srcu_sup->srcu_size_state); }

int srcu_tree_body()
{
    rcu_spawn_gp_kthread();
    rcu_set_runtime_mode();
    rcu_end_inkernel_boot();
    IMAGE_CHECK(srcu_convert_to_big == 1);

    IMAGE_CHECK(init_srcu_struct(&big) == 0);
    srcu_usage *sup = big.srcu_sup;
    IMAGE_CHECK(state_of(&big) == SRCU_SIZE_BIG && sup->node && big.sda->mynode == &sup->node[0]);
    printk(KERN_INFO "srcu-tree-test: the new domain is big: state %d, %d node(s), leaf for CPUs %d-%d\n",
           state_of(&big), sup->srcu_num_nodes, sup->node[0].grplo, sup->node[0].grphi);

    IMAGE_CHECK(start_reader(&rd_a, &big, "srcu-tree-a"));
    image_wait_until(&rd_a.inside);
    IMAGE_CHECK(rd_a.idx == 0);
    task_struct *t = kthread_create(tree_sync_fn, nullptr, "srcu-tree-sync");
    IMAGE_CHECK(!IS_ERR(t));
    wake_up_process(t);
    while (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) != SRCU_STATE_SCAN2)
        schedule_timeout_uninterruptible(1);
    unsigned long want = sup->srcu_gp_seq_needed;
    IMAGE_CHECK(sup->node[0].srcu_have_cbs[(want >> 2) % 4] == want);
    IMAGE_CHECK(start_reader(&rd_b, &big, "srcu-tree-b"));
    image_wait_until(&rd_b.inside);
    IMAGE_CHECK(rd_b.idx == 1);
    schedule_timeout_uninterruptible(10);
    IMAGE_CHECK(!READ_ONCE(sync_done));
    printk(KERN_INFO "srcu-tree-test: the request reached the leaf; phase 2 waits for the reader on index 0\n");
    WRITE_ONCE(rd_a.release, true);
    image_wait_until(&sync_done);
    IMAGE_CHECK(rd_a.done && !READ_ONCE(rd_b.done));
    printk(KERN_INFO "srcu-tree-test: synchronize_srcu returned with the later reader still inside\n");
    WRITE_ONCE(rd_b.release, true);
    image_wait_until(&rd_b.done);

    IMAGE_CHECK(start_reader(&rd_a, &big, "srcu-tree-a"));
    image_wait_until(&rd_a.inside);
    for (int i = 0; i < 3; i++) {
        cbs[i].n = i;
        call_srcu(&big, &cbs[i].head, tree_cb_fn);
    }
    schedule_timeout_uninterruptible(10);
    IMAGE_CHECK(cb_n == 0);
    WRITE_ONCE(rd_a.release, true);
    while (READ_ONCE(cb_n) < 3)
        schedule_timeout_uninterruptible(1);
    IMAGE_CHECK(cb_seen[0] == 0 && cb_seen[1] == 1 && cb_seen[2] == 2);
    printk(KERN_INFO "srcu-tree-test: three callbacks ran in order through the leaf\n");
    srcu_barrier(&big);
    cleanup_srcu_struct(&big);
    IMAGE_CHECK(big.srcu_sup == nullptr);

    // The static domain: first used with interrupts off, it converts one state per grace
    // period; a callback queued in each state under a held grace period still runs.
    char line[64];
    int at = 0;
    synchronize_srcu(&converting);
    at += snprintf(line + at, sizeof(line) - size_t(at), "%d", state_of(&converting));
    cb_n = 0;
    int queued = 0;
    while (state_of(&converting) != SRCU_SIZE_BIG && queued < 10) {
        IMAGE_CHECK(start_reader(&rd_a, &converting, "srcu-tree-c"));
        image_wait_until(&rd_a.inside);
        cbs[queued].n = queued;
        call_srcu(&converting, &cbs[queued].head, tree_cb_fn);
        queued++;
        WRITE_ONCE(rd_a.release, true);
        while (READ_ONCE(cb_n) < queued)
            schedule_timeout_uninterruptible(1);
        at += snprintf(line + at, sizeof(line) - size_t(at), " %d", state_of(&converting));
    }
    IMAGE_CHECK(state_of(&converting) == SRCU_SIZE_BIG);
    srcu_barrier(&converting);
    IMAGE_CHECK(cb_n == queued);
    printk(KERN_INFO "srcu-tree-test: the static domain's size states: %s; %d callbacks, none lost\n", line, queued);
    return 0;
}

} // namespace

IMAGE_TEST(srcu_tree)
{
    local_irq_enable();
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        rcu_scheduler_starting();
    return image_run_as_process1(srcu_tree_body, "srcu-tree-test", true);
}

} // namespace vorel
