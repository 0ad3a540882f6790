// Reference counts, rcuref, lockref and error sequences: saturation pins the count and warns
// once per kind of event; the rcuref zones; lockref's lock is a preemption guard; each opener
// of an error sequence sees each error once.
#include <hosted/task.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/warn_capture.h>
#include <vorel/crash_services.h>
#include <vorel/errno.h>
#include <vorel/errseq.h>
#include <vorel/lockref.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcuref.h>
#include <vorel/refcount.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

using namespace vorel;

namespace {

const std::string saturated = "refcount_t: saturated; leaking memory.\n";
const std::string add_on_0 = "refcount_t: addition on 0; use-after-free.\n";
const std::string underflow = "refcount_t: underflow; use-after-free.\n";
const std::string dec_hit_0 = "refcount_t: decrement hit 0; leaking memory.\n";
constexpr unsigned SAT = 0xc0000000u;

} // namespace

TEST(refcount, normal_counting)
{
    warn_capture w;
    refcount_t r = REFCOUNT_INIT(1);
    refcount_inc(&r);
    refcount_add(3, &r);
    EXPECT_EQ(refcount_read(&r), 5u);
    EXPECT_TRUE(refcount_inc_not_zero(&r));
    EXPECT_FALSE(refcount_dec_and_test(&r));
    refcount_dec(&r);
    EXPECT_TRUE(refcount_sub_and_test(4, &r));
    EXPECT_EQ(refcount_read(&r), 0u);
    EXPECT_FALSE(refcount_inc_not_zero(&r)) << "a count of 0 stays 0";
    EXPECT_EQ(refcount_read(&r), 0u);
    refcount_set(&r, 1);
    EXPECT_TRUE(refcount_dec_if_one(&r));
    EXPECT_FALSE(refcount_dec_if_one(&r));
    EXPECT_EQ(w.traps, 0);
    EXPECT_EQ(w.take(), "");
}

TEST(refcount, each_saturation_event_pins_the_count_and_warns_once)
{
    warn_capture w;
    struct {
        const char *what;
        void (*op)(refcount_t *);
        int start;
        const std::string &msg;
    } cases[] = {
        {"inc on 0", [](refcount_t *r) { refcount_inc(r); }, 0, add_on_0},
        {"add overflow", [](refcount_t *r) { refcount_add(2, r); }, 0x7fffffff, saturated},
        {"add_not_zero overflow", [](refcount_t *r) { EXPECT_TRUE(refcount_inc_not_zero(r)); }, 0x7fffffff, saturated},
        {"dec_and_test on 0", [](refcount_t *r) { EXPECT_FALSE(refcount_dec_and_test(r)); }, 0, underflow},
        {"dec to 0", [](refcount_t *r) { refcount_dec(r); }, 1, dec_hit_0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int before = w.traps;
        refcount_t r = REFCOUNT_INIT(c.start);
        c.op(&r);
        EXPECT_EQ(refcount_read(&r), SAT);
        EXPECT_EQ(w.take(), c.msg);
        EXPECT_EQ(w.traps, before + 1);
        // The same event again: still pinned, nothing printed.
        refcount_set(&r, c.start);
        c.op(&r);
        EXPECT_EQ(refcount_read(&r), SAT);
        EXPECT_EQ(w.take(), "");
        EXPECT_EQ(w.traps, before + 1);
    }
}

TEST(refcount, a_saturated_count_never_reaches_zero)
{
    warn_capture w;
    refcount_t r = REFCOUNT_INIT(0);
    refcount_inc(&r); // use after free: pinned
    for (int i = 0; i < 1000; i++) {
        EXPECT_FALSE(refcount_dec_and_test(&r));
        refcount_dec(&r);
        refcount_inc(&r);
        EXPECT_TRUE(refcount_inc_not_zero(&r));
        EXPECT_TRUE(refcount_dec_not_one(&r));
    }
    EXPECT_EQ(refcount_read(&r), SAT);
    EXPECT_FALSE(refcount_dec_if_one(&r));
    spinlock_t lock;
    EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
    EXPECT_EQ(refcount_read(&r), SAT) << "the object stays pinned, it is never freed";
}

TEST(refcount, dec_not_one_and_dec_and_lock)
{
    warn_capture w;
    refcount_t r = REFCOUNT_INIT(3);
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 2u);
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_FALSE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 1u);
    refcount_set(&r, 0);
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 0u);
    EXPECT_EQ(w.take(), underflow);
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ(w.take(), "") << "once only";

    spinlock_t lock;
    s32 pc = preempt_count();
    refcount_set(&r, 2);
    EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
    EXPECT_EQ(preempt_count(), pc) << "no lock when the count stays above 0";
    EXPECT_EQ(refcount_read(&r), 1u);
    EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
    EXPECT_EQ(preempt_count(), pc + 1) << "the lock is held";
    EXPECT_EQ(refcount_read(&r), 0u);
    spin_unlock(&lock);

    unsigned long flags;
    refcount_set(&r, 1);
    ASSERT_FALSE(irqs_disabled());
    EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
    EXPECT_TRUE(irqs_disabled());
    EXPECT_FALSE(irqs_disabled_flags(flags));
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(preempt_count(), pc);
}

TEST(rcuref, zones_get_and_put)
{
    warn_capture w;
    rcuref_t ref;
    rcuref_init(&ref, 1);
    EXPECT_EQ(u32(atomic_read(&ref.refcnt)), RCUREF_ONEREF);
    EXPECT_TRUE(rcuref_get(&ref));
    EXPECT_EQ(rcuref_read(&ref), 2u);
    EXPECT_FALSE(rcuref_put(&ref));
    // The last put moves the count to dead and owns the release; a later get fails.
    EXPECT_TRUE(rcuref_put(&ref));
    EXPECT_EQ(u32(atomic_read(&ref.refcnt)), RCUREF_DEAD);
    EXPECT_FALSE(rcuref_get(&ref));
    EXPECT_EQ(u32(atomic_read(&ref.refcnt)), RCUREF_DEAD);
    EXPECT_EQ(rcuref_read(&ref), 0u);
    EXPECT_EQ(w.take(), "");

    // A put on a dead count is an imbalance: warned once, stays dead.
    EXPECT_FALSE(rcuref_put(&ref));
    EXPECT_EQ(u32(atomic_read(&ref.refcnt)), RCUREF_DEAD);
    EXPECT_EQ(w.take(), "rcuref - imbalanced put()");
    EXPECT_FALSE(rcuref_put(&ref));
    EXPECT_EQ(w.take(), "");

    // A get that leaves the valid zone saturates, warns once and succeeds.
    atomic_set(&ref.refcnt, int(RCUREF_MAXREF));
    EXPECT_TRUE(rcuref_get(&ref));
    EXPECT_EQ(u32(atomic_read(&ref.refcnt)), RCUREF_SATURATED);
    EXPECT_EQ(w.take(), "rcuref saturated - leaking memory");
    EXPECT_TRUE(rcuref_get(&ref));
    EXPECT_EQ(w.take(), "");
    // Puts in the saturation zone keep it saturated and never release.
    for (int i = 0; i < 10; i++)
        EXPECT_FALSE(rcuref_put(&ref));
    EXPECT_EQ(u32(atomic_read(&ref.refcnt)), RCUREF_SATURATED);
    // A get on a released count makes it dead and fails.
    atomic_set(&ref.refcnt, int(RCUREF_RELEASED + 5));
    EXPECT_FALSE(rcuref_get(&ref));
    EXPECT_EQ(u32(atomic_read(&ref.refcnt)), RCUREF_DEAD);
    EXPECT_EQ(preempt_count(), 0);
}

TEST(lockref, counts_under_the_preemption_guard)
{
    lockref l{{}, 1};
    s32 pc = preempt_count();
    lockref_get(&l);
    EXPECT_EQ(l.count, 2);
    EXPECT_TRUE(lockref_put_or_lock(&l));
    EXPECT_EQ(l.count, 1);
    EXPECT_EQ(preempt_count(), pc);
    // Count 1: false, with the lock (preemption disabled) still held.
    EXPECT_FALSE(lockref_put_or_lock(&l));
    EXPECT_EQ(preempt_count(), pc + 1);
    EXPECT_EQ(l.count, 1);
    l.count--;
    spin_unlock(&l.lock);
    EXPECT_FALSE(lockref_get_not_zero(&l));
    EXPECT_TRUE(lockref_get_not_dead(&l));
    EXPECT_TRUE(lockref_get_not_zero(&l));
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(lockref_put_return(&l), -1);
    EXPECT_EQ(l.count, 2);
    spin_lock(&l.lock);
    lockref_mark_dead(&l);
    spin_unlock(&l.lock);
    EXPECT_EQ(l.count, -128);
    EXPECT_FALSE(lockref_get_not_dead(&l));
    EXPECT_FALSE(lockref_get_not_zero(&l));
    EXPECT_EQ(l.count, -128);
    EXPECT_EQ(preempt_count(), pc);
    // Releasing the lock is a preemption point: the schedule loop runs and clears the flag
    // (the initial task, now the idle task, has nothing else to switch to).
    test_kernel::boot();
    preempt_count_set(0);
    u64 switches = nr_context_switches();
    set_thread_flag(tif_need_resched);
    lockref_get(&l);
    EXPECT_FALSE(need_resched());
    EXPECT_EQ(nr_context_switches(), switches);
}

TEST(errseq, each_opener_sees_each_error_once)
{
    warn_capture w;
    errseq_t e = 0;
    errseq_t a = errseq_sample(&e); // opened before any error
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(errseq_set(&e, -EIO), 0u);
    EXPECT_EQ(e, errseq_t(EIO));
    // Repeated before anyone saw it: the word does not change.
    EXPECT_EQ(errseq_set(&e, -EIO), errseq_t(EIO));
    EXPECT_EQ(e, errseq_t(EIO));
    // Sampling an unseen error gives 0, so a new opener still reports it.
    errseq_t b = errseq_sample(&e);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(errseq_set(&e, -EIO), errseq_t(EIO));
    EXPECT_EQ(e, errseq_t(EIO)) << "sampling does not mark it seen";
    EXPECT_EQ(errseq_check(&e, a), -EIO);
    EXPECT_EQ(errseq_check_and_advance(&e, &a), -EIO);
    EXPECT_EQ(e, errseq_t(EIO) | ERRSEQ_SEEN);
    EXPECT_EQ(errseq_check_and_advance(&e, &a), 0);
    EXPECT_EQ(errseq_check(&e, a), 0);
    EXPECT_EQ(errseq_check_and_advance(&e, &b), -EIO) << "the second opener sees it too";
    EXPECT_EQ(errseq_check_and_advance(&e, &b), 0);
    // A later opener samples a seen error and has nothing to report.
    errseq_t c = errseq_sample(&e);
    EXPECT_EQ(errseq_check_and_advance(&e, &c), 0);
    // After it was seen, the same error again is a change: counter up, seen flag clear.
    errseq_t before = e;
    EXPECT_EQ(errseq_set(&e, -EIO), before);
    EXPECT_EQ(e, (before & ~ERRSEQ_SEEN) + ERRSEQ_CTR_INC);
    for (errseq_t *s : {&a, &b, &c}) {
        EXPECT_EQ(errseq_check_and_advance(&e, s), -EIO);
        EXPECT_EQ(errseq_check_and_advance(&e, s), 0);
    }
    // A different error while unseen replaces it without counting.
    errseq_t d = errseq_sample(&e);
    errseq_set(&e, -ENOSPC);
    errseq_t cur = e;
    errseq_set(&e, -EDQUOT);
    EXPECT_EQ(e, (cur & ~MAX_ERRNO) | errseq_t(EDQUOT));
    EXPECT_EQ(errseq_check_and_advance(&e, &d), -EDQUOT);
    EXPECT_EQ(w.take(), "");
}

TEST(errseq, out_of_range_errors_warn_every_time_and_change_nothing)
{
    warn_capture w;
    errseq_t e = errseq_t(EIO) | ERRSEQ_SEEN;
    for (int err : {0, -5000, 5, -4096}) {
        EXPECT_EQ(errseq_set(&e, err), errseq_t(EIO) | ERRSEQ_SEEN);
        EXPECT_EQ(e, errseq_t(EIO) | ERRSEQ_SEEN);
        EXPECT_EQ(w.take(), "err = " + std::to_string(err) + "\n");
    }
    EXPECT_EQ(errseq_set(&e, -4095), errseq_t(EIO) | ERRSEQ_SEEN);
    EXPECT_EQ(w.take(), "");
    EXPECT_EQ(w.traps, 4);
}

TEST(crash_switches, debug_locks_off_once_and_bust_spinlocks)
{
    int saved_level = console_level;
    debug_locks = 1;
    debug_locks_silent = 0;
    console_level = 4;
    EXPECT_EQ(debug_locks_off(), 1);
    EXPECT_EQ(debug_locks, 0);
    EXPECT_EQ(console_level, CONSOLE_LOGLEVEL_MOTORMOUTH) << "the console went verbose";
    console_level = 4;
    EXPECT_EQ(debug_locks_off(), 0) << "only the call that turned it off";
    EXPECT_EQ(console_level, 4);
    debug_locks = 1;
    debug_locks_silent = 1;
    EXPECT_EQ(debug_locks_off(), 0);
    EXPECT_EQ(debug_locks, 0);
    EXPECT_EQ(console_level, 4) << "silent";
    debug_locks = 1;
    debug_locks_silent = 0;
    console_level = saved_level;

    int before = oops_in_progress;
    bust_spinlocks(1);
    bust_spinlocks(1);
    EXPECT_EQ(oops_in_progress, before + 2);
    bust_spinlocks(0);
    EXPECT_EQ(oops_in_progress, before + 1);
    bust_spinlocks(0);
    EXPECT_EQ(oops_in_progress, before);
}

TEST(bucket_locks, no_array_and_the_mask_of_the_size)
{
    spinlock_t *locks = reinterpret_cast<spinlock_t *>(0x1234);
    unsigned mask = 0;
    EXPECT_EQ(__alloc_bucket_spinlocks(&locks, &mask, 64, 0, GFP_KERNEL, "test", nullptr), 0);
    EXPECT_EQ(locks, nullptr);
    EXPECT_EQ(mask, 63u);
    EXPECT_EQ(__alloc_bucket_spinlocks(&locks, &mask, 64, 4, GFP_KERNEL, "test", nullptr), 0);
    EXPECT_EQ(mask, 3u) << "one possible CPU times the multiplier";
    EXPECT_EQ(__alloc_bucket_spinlocks(&locks, &mask, 2, 8, GFP_KERNEL, "test", nullptr), 0);
    EXPECT_EQ(mask, 1u) << "capped at max_size";
    free_bucket_spinlocks(locks); // frees the null array: nothing happens
}
