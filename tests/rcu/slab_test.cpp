// The slab allocator on the real RCU: the memory of a typesafe-by-RCU cache and a cache's
// sheaves go back only after a grace period, so a reader preempted in its section holds them,
// and kmem_cache_destroy waits for them through rcu_barrier.
#include "rcu_env.h"

#include <vorel/kthread.h>
#include <vorel/slab.h>

using namespace vorel;
using namespace rcu_test;

namespace {

struct holder {
    bool inside = false, release = false, done = false;
};

int holder_fn(void *arg)
{
    auto *h = static_cast<holder *>(arg);
    set_user_nice(current, 19); // every other task runs first when it wakes
    rcu_read_lock();
    WRITE_ONCE(h->inside, true);
    while (!READ_ONCE(h->release)) {
        preempt_self();
        udelay(100); // time passes while it is inside
    }
    rcu_read_unlock();
    WRITE_ONCE(h->done, true);
    return 0;
}

struct destroyer {
    kmem_cache *s;
    bool done = false;
};

int destroyer_fn(void *arg)
{
    auto *d = static_cast<destroyer *>(arg);
    kmem_cache_destroy(d->s);
    WRITE_ONCE(d->done, true);
    return 0;
}

struct cache_case {
    const char *name;
    slab_flags_t flags;
    unsigned sheaf_capacity;
};

using rcu_slab = rcu_env;

} // namespace

TEST_F(rcu_slab, freed_slab_memory_waits_for_a_grace_period_and_destroy_for_the_barrier)
{
    static const cache_case cases[] = {
        {"rcu-typesafe", SLABF_TYPESAFE_BY_RCU, 0},
        {"rcu-sheaf", 0, 8},
    };
    run([] {
        for (const cache_case &c : cases) {
            SCOPED_TRACE(c.name);
            cache_create_args args = {};
            args.sheaf_capacity = c.sheaf_capacity;
            kmem_cache *s = __kmem_cache_create_args(c.name, 64, &args, c.flags);
            ASSERT_NE(s, nullptr);
            void *objs[64];
            for (void *&o : objs)
                ASSERT_NE(o = kmem_cache_alloc(s, GFP_KERNEL), nullptr);
            holder h;
            task_struct *t = kthread_create(holder_fn, &h, "holder");
            ASSERT_FALSE(IS_ERR(t));
            wake_up_process(t);
            ASSERT_TRUE(wait_for([&] { return READ_ONCE(h.inside); }));
            for (void *o : objs)
                kmem_cache_free(s, o);
            // A callback queued while the reader is inside, as a pending RCU-freed sheaf is: the
            // destroy's rcu_barrier waits for it, so for the reader.
            static rcu_head marker;
            static bool marker_ran;
            marker_ran = false;
            call_rcu(&marker, [](rcu_head *) { marker_ran = true; });
            destroyer d{s};
            task_struct *dt = kthread_create(destroyer_fn, &d, "destroyer");
            ASSERT_FALSE(IS_ERR(dt));
            wake_up_process(dt);
            wait_ticks(30);
            EXPECT_FALSE(READ_ONCE(d.done)) << "the reader holds the grace period the memory waits for";
            EXPECT_TRUE(rcu_gp_in_progress() || rcu_segcblist_n_cbs(&this_rdp()->cblist));
            WRITE_ONCE(h.release, true);
            ASSERT_TRUE(wait_for([&] { return READ_ONCE(d.done); }));
            EXPECT_TRUE(h.done);
            EXPECT_TRUE(marker_ran);
        }
    });
}
