// Wound/wait mutexes: the context's bookkeeping, a null context, the wait-die deaths (waiting
// for and behind an older context, an older arrival killing a younger waiter), the wound-wait
// wound that ends a younger holder's next wait, and stamps compared across the counter's wrap.
#include <vorel/errno.h>
#include <vorel/ww_mutex.h>

#include "lock_env.h"

using namespace vorel;
using namespace lock_test;

namespace {

// The two classes differ in the is_wait_die value their contexts get, 1 here and 0 for wound_wait,
// and that value selects the rule for a conflict.
DEFINE_WD_CLASS(wait_die);
DEFINE_WW_CLASS(wound_wait);

// Compared with the whole owner word, so a match also shows that no flag bit stands beside the
// task pointer.
long word(task_struct *t, unsigned long flags = 0) { return long(reinterpret_cast<uintptr_t>(t) | flags); }

// Initializes itself, so a lock declared inside a loop starts fresh in each round.
struct ww_lock : ww_mutex {
    ww_lock() { ww_mutex_init(this); }
};

std::vector<task_struct *> queued(const ww_mutex &m) { return queued_tasks(m.base.first_waiter); }

} // namespace

TEST_F(lock_env, a_context_records_what_it_holds_and_refuses_a_lock_it_has)
{
    ww_lock l;
    ww_acquire_ctx ctx, next;
    ww_acquire_init(&ctx, &wait_die);
    // The second context uses the other class to show that both classes draw their stamps from the
    // same counter.
    ww_acquire_init(&next, &wound_wait);
    EXPECT_EQ(next.stamp, ctx.stamp + 1) << "one counter, later is younger";
    EXPECT_EQ(ctx.task, current);
    EXPECT_EQ(ctx.is_wait_die, 1);
    EXPECT_EQ(next.is_wait_die, 0);

    EXPECT_EQ(ww_mutex_lock(&l, &ctx), 0);
    EXPECT_EQ(ctx.acquired, 1u);
    EXPECT_EQ(l.ctx, &ctx);
    // The lock knows its holder's context through l.ctx, so asking again is refused with an error
    // instead of sleeping on itself. The refusals leave acquired at 1, and the single unlock below
    // brings it to 0.
    EXPECT_EQ(ww_mutex_lock(&l, &ctx), -EALREADY);
    EXPECT_EQ(ww_mutex_lock_interruptible(&l, &ctx), -EALREADY);
    EXPECT_EQ(ctx.acquired, 1u);
    // The trylock answers 1 for taken and 0 for not taken, the reverse of ww_mutex_lock, where 0
    // is success.
    EXPECT_EQ(ww_mutex_trylock(&l, &ctx), 0);
    ww_mutex_unlock(&l);
    EXPECT_EQ(ctx.acquired, 0u);
    EXPECT_EQ(l.ctx, nullptr);
    EXPECT_FALSE(ww_mutex_is_locked(&l));

    // A context that holds nothing starts unwounded, also through the trylock.
    ctx.wounded = 1;
    EXPECT_EQ(ww_mutex_trylock(&l, &ctx), 1);
    EXPECT_EQ(ctx.wounded, 0);
    EXPECT_EQ(ctx.acquired, 1u);
    EXPECT_EQ(l.ctx, &ctx);
    ww_mutex_unlock(&l);
}

TEST_F(lock_env, a_null_context_takes_a_ww_mutex_as_a_plain_mutex)
{
    ww_lock l;
    worker &a = spawn(), &b = spawn();
    // Lives outside the worker's lambda because the lock keeps a pointer to it from the lock in
    // one command to the unlock in a later one.
    ww_acquire_ctx ctx;
    EXPECT_EQ(ww_mutex_lock(&l, nullptr), 0);
    EXPECT_EQ(l.ctx, nullptr);
    run(a, [&] {
        ww_acquire_init(&ctx, &wait_die);
        a.ret = ww_mutex_lock(&l, &ctx);
    });
    // A waiter without a context has no stamp to compare, so it neither dies nor overtakes and
    // simply queues behind the first.
    run(b, [&] { b.ret = ww_mutex_lock(&l, nullptr); });
    EXPECT_EQ(queued(l), (std::vector<task_struct *>{a.task, b.task}));
    ww_mutex_unlock(&l);
    settle();
    EXPECT_EQ(a.ret, 0);
    // The lock's context pointer follows its holder: null for this task, then the worker's
    // context, then null again for the second worker.
    EXPECT_EQ(l.ctx, &ctx);
    EXPECT_EQ(ctx.acquired, 1u);
    run(a, [&] { ww_mutex_unlock(&l); });
    EXPECT_EQ(b.ret, 0);
    EXPECT_EQ(mutex_get_owner(&l.base), b.task);
    EXPECT_EQ(l.ctx, nullptr);
    EXPECT_EQ(ctx.acquired, 0u);
    run(b, [&] { ww_mutex_unlock(&l); });
    // A zero word means no holder and no flags left over from the queue.
    EXPECT_EQ(atomic_long_read(&l.base.owner), 0);
}

namespace {

// Stamps of an older and a younger context, across the counter's wrap too.
struct stamp_pair {
    u32 older, younger;
};
// Age is decided by the distance between stamps, not by their plain values. For {0xfffffffe, 1}
// the u32 difference 1 - 0xfffffffe is 3, a small step forward, so 1 is younger although it is the
// smaller number. The pair around 0x80000000 also differs by 1, but would come out reversed if the
// stamps were compared as signed numbers.
constexpr stamp_pair stamp_pairs[] = {
    {1, 2},
    {0x7fffffff, 0x80000000},
    {0xfffffffe, 1},
    {0xfffffff0, 0x10},
};

// Takes first, then (when that worked) second under ctx: 0 or the error that stopped it.
int lock_both(ww_mutex *first, ww_mutex *second, ww_acquire_ctx *ctx)
{
    // When the second lock fails the first one stays held, and the caller has to unlock it.
    int ret = ww_mutex_lock(first, ctx);
    return ret ? ret : ww_mutex_lock(second, ctx);
}

// A context of the running worker with the given stamp.
void begin(ww_acquire_ctx *ctx, const ww_class *cls, u32 stamp)
{
    // Must run in the worker, since the context records the current task, and before the stamp is
    // set, since it assigns one from the counter.
    ww_acquire_init(ctx, cls);
    ctx->stamp = stamp;
}

} // namespace

TEST_F(lock_env, wait_die_kills_the_younger_context_that_would_wait_for_the_older)
{
    for (const stamp_pair &sp : stamp_pairs) {
        SCOPED_TRACE(testing::Message() << std::hex << sp.older << " older than " << sp.younger);
        ww_lock l1, l2;
        worker &o = spawn(), &y = spawn();
        ww_acquire_ctx oc, yc;
        run(o, [&] {
            begin(&oc, &wait_die, sp.older);
            o.ret = ww_mutex_lock(&l1, &oc);
        });
        ASSERT_EQ(o.ret, 0);
        // Read while the worker is idle. Running one command and going back to wait for the next
        // costs one voluntary switch; a sleep on l1 would make it two.
        u64 switches = y.task->voluntary_switches;
        run(y, [&] {
            begin(&yc, &wait_die, sp.younger);
            y.ret = lock_both(&l2, &l1, &yc);
        });
        EXPECT_EQ(y.ret, -EDEADLK) << "the younger holds a lock and must wait for the older";
        EXPECT_FALSE(y.busy);
        EXPECT_EQ(y.task->voluntary_switches, switches + 1) << "it never slept on l1, only at its command wait";
        EXPECT_EQ(yc.acquired, 1u) << "still holds l2, to release";
        EXPECT_EQ(atomic_long_read(&l1.base.owner), word(o.task)) << "no waiter left behind";
        EXPECT_EQ(y.task->blocked_on, nullptr);
        run(y, [&] { ww_mutex_unlock(&l2); });

        // The other way round the older one waits, and gets the lock when the younger is done.
        run(y, [&] { y.ret = ww_mutex_lock(&l2, &yc); });
        // This context already holds l1, as the younger one held l2 when it was refused, so only
        // its age lets it wait here.
        run(o, [&] { o.ret = ww_mutex_lock(&l2, &oc); });
        EXPECT_TRUE(o.busy) << "the older waits";
        EXPECT_EQ(queued(l2), std::vector<task_struct *>{o.task});
        // The unlock passes l2 to the older waiter, which now holds both locks: acquired goes from
        // 1 to 2.
        run(y, [&] { ww_mutex_unlock(&l2); });
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(oc.acquired, 2u);
        run(o, [&] {
            ww_mutex_unlock(&l2);
            ww_mutex_unlock(&l1);
        });
        EXPECT_EQ(oc.acquired, 0u);
    }
}

// The holder of l1 has no context here, so the younger one can be refused only because of the
// older waiter in the queue.
TEST_F(lock_env, wait_die_kills_a_younger_context_behind_an_older_waiter_but_not_one_holding_nothing)
{
    ww_lock l1, l2;
    worker &o = spawn(), &y = spawn(), &z = spawn();
    ww_acquire_ctx oc, yc, zc;
    mutex_lock(&l1.base); // held without a context
    run(o, [&] {
        begin(&oc, &wait_die, 10);
        o.ret = ww_mutex_lock(&l1, &oc);
    });
    EXPECT_TRUE(o.busy);
    // It takes l2 first because the rule spares a context that holds nothing, as the third worker
    // shows below.
    run(y, [&] {
        begin(&yc, &wait_die, 20);
        y.ret = lock_both(&l2, &l1, &yc);
    });
    EXPECT_EQ(y.ret, -EDEADLK) << "behind the older one, not queued";
    EXPECT_EQ(queued(l1), std::vector<task_struct *>{o.task});
    run(y, [&] { ww_mutex_unlock(&l2); });

    // Stamp 30 is the youngest of the three, yet it queues behind 10: it holds no lock that the
    // older one could be waiting for.
    run(z, [&] {
        begin(&zc, &wait_die, 30);
        z.ret = ww_mutex_lock(&l1, &zc);
    });
    EXPECT_TRUE(z.busy) << "holding nothing, the younger one may wait";
    EXPECT_EQ(queued(l1), (std::vector<task_struct *>{o.task, z.task}));
    mutex_unlock(&l1.base);
    settle();
    EXPECT_EQ(o.ret, 0);
    run(o, [&] { ww_mutex_unlock(&l1); });
    EXPECT_EQ(z.ret, 0);
    run(z, [&] { ww_mutex_unlock(&l1); });
}

TEST_F(lock_env, wait_die_wakes_a_younger_waiter_holding_locks_to_die_when_an_older_one_queues)
{
    ww_lock l1, l2;
    worker &o = spawn(), &y = spawn();
    ww_acquire_ctx oc, yc;
    mutex_lock(&l1.base); // held without a context: nobody dies for it
    run(y, [&] {
        begin(&yc, &wait_die, 20);
        y.ret = lock_both(&l2, &l1, &yc);
    });
    EXPECT_TRUE(y.busy);
    EXPECT_EQ(y.task->blocked_on, &l1.base);
    // The arrival order is the reverse of the test above: the younger one already sleeps on l1.
    // Stamp 10 goes in front of stamp 20, and since the younger context holds l2 it is woken and
    // returns -EDEADLK.
    run(o, [&] {
        begin(&oc, &wait_die, 10);
        o.ret = ww_mutex_lock(&l1, &oc);
    });
    EXPECT_EQ(y.ret, -EDEADLK) << "woken, it found an older context queued ahead";
    EXPECT_FALSE(y.busy);
    EXPECT_EQ(queued(l1), std::vector<task_struct *>{o.task}) << "the older one went in front of it";
    run(y, [&] { ww_mutex_unlock(&l2); });
    mutex_unlock(&l1.base);
    settle();
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(l1.ctx, &oc);
    run(o, [&] { ww_mutex_unlock(&l1); });
}

TEST_F(lock_env, wound_wait_wounds_a_younger_holder_which_backs_off_at_its_next_wait)
{
    for (const stamp_pair &sp : stamp_pairs) {
        SCOPED_TRACE(testing::Message() << std::hex << sp.older << " older than " << sp.younger);
        ww_lock l1, l2, l3;
        worker &o = spawn(), &y = spawn();
        ww_acquire_ctx oc, yc;
        // Held without a context, so no stamp is compared for l3 and the younger one sleeps there
        // like a plain waiter until it is wounded.
        mutex_lock(&l3.base);
        // The younger holds l1 and sleeps on l3.
        run(y, [&] {
            begin(&yc, &wound_wait, sp.younger);
            y.ret = lock_both(&l1, &l3, &yc);
        });
        EXPECT_TRUE(y.busy);
        EXPECT_EQ(y.task->blocked_on, &l3.base);
        // The older holds l2 and waits for l1: it wounds the younger, which wakes and backs off.
        run(o, [&] {
            begin(&oc, &wound_wait, sp.older);
            o.ret = lock_both(&l2, &l1, &oc);
        });
        // Wounding marks the younger context and wakes its task, but does not take l1 away. The
        // lock changes hands only when the younger one unlocks it after its -EDEADLK.
        EXPECT_EQ(yc.wounded, 1);
        EXPECT_EQ(oc.wounded, 0);
        EXPECT_EQ(y.ret, -EDEADLK);
        EXPECT_FALSE(y.busy);
        EXPECT_EQ(atomic_long_read(&l3.base.owner), word(current)) << "its l3 wait is gone";
        EXPECT_TRUE(o.busy) << "the older waits until the younger lets go";
        EXPECT_EQ(queued(l1), std::vector<task_struct *>{o.task});
        run(y, [&] { ww_mutex_unlock(&l1); });
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(l1.ctx, &oc);
        EXPECT_EQ(yc.acquired, 0u);
        run(o, [&] {
            ww_mutex_unlock(&l1);
            ww_mutex_unlock(&l2);
        });
        // Starting again with the same context, on an uncontended first lock, the old wound is
        // gone: its next wait is a plain wait.
        run(y, [&] {
            // The context is used again without a new init, so it keeps its younger stamp. It
            // holds nothing at this point, and taking the free l1 clears the wound before the wait
            // for l3 begins.
            y.ret = lock_both(&l1, &l3, &yc);
        });
        EXPECT_EQ(yc.wounded, 0);
        EXPECT_TRUE(y.busy) << "waits for l3 instead of backing off";
        mutex_unlock(&l3.base);
        settle();
        EXPECT_EQ(y.ret, 0);
        run(y, [&] {
            ww_mutex_unlock(&l3);
            ww_mutex_unlock(&l1);
        });
    }
}

// The younger one holds l2 and waits for an older holder, the case that wait-die ends with
// -EDEADLK. Under wound-wait only an older arrival wounds, so both contexts stay unwounded.
TEST_F(lock_env, wound_wait_lets_a_younger_waiter_wait_for_an_older_holder)
{
    ww_lock l1, l2;
    worker &o = spawn(), &y = spawn();
    ww_acquire_ctx oc, yc;
    run(o, [&] {
        begin(&oc, &wound_wait, 1);
        o.ret = ww_mutex_lock(&l1, &oc);
    });
    run(y, [&] {
        begin(&yc, &wound_wait, 2);
        y.ret = lock_both(&l2, &l1, &yc);
    });
    EXPECT_TRUE(y.busy);
    EXPECT_EQ(oc.wounded, 0);
    EXPECT_EQ(yc.wounded, 0);
    run(o, [&] { ww_mutex_unlock(&l1); });
    EXPECT_EQ(y.ret, 0);
    // The l2 it held while it slept, plus l1 handed to it by the unlock.
    EXPECT_EQ(yc.acquired, 2u);
    run(y, [&] {
        ww_mutex_unlock(&l1);
        ww_mutex_unlock(&l2);
    });
}
