// MMU notifiers on a real address space: full subscribers with their tables (registration, the
// shared holders of mmu_notifier_get_locked and their deferred free, teardown and unregister,
// refusals of non-blockable ranges) and interval notifiers (bounds, the sequence, insertions
// and removals deferred by a running invalidation, sleeping readers, the two-pass callbacks).
// The RCU threads and workqueues run, so the notifier domain's callbacks are invoked, and the
// readers that must sleep run as threads of their own.
#include "rcu_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mmu_notifier.h>
#include <vorel/slab.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vorel;
using namespace rcu_test;

namespace {

// Every callback appends what it saw.
std::vector<std::string> calls;

struct notifiers : rcu_env {
    void SetUp() override
    {
        rcu_env::SetUp();
        calls.clear();
    }
};

struct test_sub {
    mmu_notifier mn;
    const char *name;
    int start_result;
};
test_sub *sub_of(mmu_notifier *mn) { return container_of(mn, test_sub, mn); }

void on_release(mmu_notifier *mn, mm_struct *) { calls.push_back(std::string(sub_of(mn)->name) + ":release"); }
int on_start(mmu_notifier *mn, const mmu_notifier_range *r)
{
    calls.push_back(std::string(sub_of(mn)->name) + ":start" + (r->flags & MMU_NOTIFIER_RANGE_BLOCKABLE ? "" : "-nb"));
    return sub_of(mn)->start_result;
}
void on_end(mmu_notifier *mn, const mmu_notifier_range *) { calls.push_back(std::string(sub_of(mn)->name) + ":end"); }
void on_secondary(mmu_notifier *, mm_struct *, unsigned long, unsigned long) {}

constexpr mmu_notifier_ops full_ops = {.release = on_release, .invalidate_range_start = on_start,
                                       .invalidate_range_end = on_end};
constexpr mmu_notifier_ops start_only_ops = {.release = on_release, .invalidate_range_start = on_start};

// ---- Full subscribers ---------------------------------------------------------------------

TEST_F(notifiers, a_start_without_tree_or_subscriber_calls_nothing)
{
    run([] {
        user_mm u;
        test_sub s{{}, "a", 0};
        s.mn.ops = &full_ops;
        ASSERT_EQ(mmu_notifier_register(&s.mn, &u.mm), 0);
        mmu_notifier_unregister(&s.mn, &u.mm);
        calls.clear();
        ASSERT_NE(u.mm.notifier_subscriptions, nullptr);
        mmu_notifier_range r;
        mmu_notifier_range_init(&r, MMU_NOTIFY_CLEAR, 0, &u.mm, 0x1000, 0x2000);
        EXPECT_EQ(__mmu_notifier_invalidate_range_start(&r), 0);
        __mmu_notifier_invalidate_range_end(&r);
        EXPECT_TRUE(calls.empty());
    });
}

TEST_F(notifiers, a_table_with_secondary_flushes_and_range_callbacks_is_refused)
{
    run([] {
        user_mm u;
        constexpr mmu_notifier_ops bad = {.invalidate_range_start = on_start, .arch_invalidate_secondary_tlbs = on_secondary};
        test_sub s{{}, "bad", 0};
        s.mn.ops = &bad;
        warn_capture w;
        EXPECT_EQ(mmu_notifier_register(&s.mn, &u.mm), -EINVAL);
        EXPECT_EQ(w.traps, 1);
        EXPECT_EQ(u.mm.notifier_subscriptions, nullptr); // nothing was made
        EXPECT_EQ(atomic_read(&u.mm.mm_count), 1);
    });
}

// Two subscribers, the newer first in the list; a non-blockable start that one refuses returns
// -EAGAIN after the ends of both (the refusing one has none), with the message.
TEST_F(notifiers, a_refused_non_blockable_start_ends_every_subscriber)
{
    run([] {
        user_mm u;
        test_sub a{{}, "a", 0}, b{{}, "b", -EAGAIN};
        a.mn.ops = &full_ops;
        b.mn.ops = &start_only_ops;
        ASSERT_EQ(mmu_notifier_register(&a.mn, &u.mm), 0);
        ASSERT_EQ(mmu_notifier_register(&b.mn, &u.mm), 0);
        mmu_notifier_range r;
        mmu_notifier_range_init(&r, MMU_NOTIFY_CLEAR, 0, &u.mm, 0x1000, 0x2000);
        test_log::clear();
        {
            warn_capture w;
            EXPECT_EQ(__mmu_notifier_invalidate_range_start(&r), -EAGAIN);
            EXPECT_EQ(w.traps, 0); // -EAGAIN of a non-blockable range is expected
        }
        EXPECT_EQ(calls, (std::vector<std::string>{"b:start-nb", "a:start-nb", "a:end"}));
        EXPECT_NE(test_log::text().find(" callback failed with -11 in non-blockable context.\n"), std::string::npos);
        // In a blockable range the same refusal is a warning.
        calls.clear();
        {
            warn_capture w;
            mmu_notifier_range_init(&r, MMU_NOTIFY_CLEAR, MMU_NOTIFIER_RANGE_BLOCKABLE, &u.mm, 0x1000, 0x2000);
            EXPECT_EQ(__mmu_notifier_invalidate_range_start(&r), -EAGAIN);
            EXPECT_EQ(w.traps, 1);
            EXPECT_NE(test_log::text().find("in blockable context.\n"), std::string::npos);
        }
        mmu_notifier_unregister(&b.mn, &u.mm);
        mmu_notifier_unregister(&a.mn, &u.mm);
    });
}

// Teardown before unregister: one release each; unregister only waits and drops its reference.
TEST_F(notifiers, teardown_before_unregister_releases_once)
{
    run([] {
        user_mm u;
        test_sub a{{}, "a", 0};
        a.mn.ops = &full_ops;
        ASSERT_EQ(mmu_notifier_register(&a.mn, &u.mm), 0);
        EXPECT_EQ(atomic_read(&u.mm.mm_count), 2);
        mmu_notifier_release(&u.mm);
        EXPECT_TRUE(hlist_unhashed(&a.mn.hlist));
        mmu_notifier_unregister(&a.mn, &u.mm);
        EXPECT_EQ(calls, (std::vector<std::string>{"a:release"}));
        EXPECT_EQ(atomic_read(&u.mm.mm_count), 1);
    });
}

struct shared_sub {
    mmu_notifier mn;
    static inline int freed;
};
mmu_notifier *shared_alloc(mm_struct *)
{
    auto *s = static_cast<shared_sub *>(kzalloc(sizeof(shared_sub), GFP_KERNEL));
    return s ? &s->mn : static_cast<mmu_notifier *>(ERR_PTR(-ENOMEM));
}
void shared_free(mmu_notifier *mn)
{
    shared_sub::freed++;
    kfree(container_of(mn, shared_sub, mn));
}
constexpr mmu_notifier_ops shared_ops = {.alloc_subscriber = shared_alloc, .free_subscriber = shared_free};

TEST_F(notifiers, get_locked_shares_one_notifier_freed_after_the_last_put_and_a_grace_period)
{
    run([] {
        user_mm u;
        shared_sub::freed = 0;
        mmap_write_lock(&u.mm);
        mmu_notifier *a = mmu_notifier_get_locked(&shared_ops, &u.mm);
        mmu_notifier *b = mmu_notifier_get_locked(&shared_ops, &u.mm);
        mmap_write_unlock(&u.mm);
        ASSERT_FALSE(IS_ERR(a));
        EXPECT_EQ(a, b);
        EXPECT_EQ(a->users, 2u);
        mmu_notifier_put(a);
        EXPECT_EQ(a->users, 1u);
        mmu_notifier_synchronize();
        EXPECT_EQ(shared_sub::freed, 0);
        mmu_notifier_put(b);
        EXPECT_EQ(atomic_read(&u.mm.mm_count), 2); // the free still holds its reference
        mmu_notifier_synchronize();
        EXPECT_EQ(shared_sub::freed, 1);
        EXPECT_EQ(atomic_read(&u.mm.mm_count), 1);
    });
}

// ---- Interval notifiers -------------------------------------------------------------------

struct test_interval {
    mmu_interval_notifier in;
    const char *name;
    bool result = true;
    mmu_interval_notifier_finish finish{};
};
test_interval *interval_of(mmu_interval_notifier *in) { return container_of(in, test_interval, in); }

bool on_invalidate(mmu_interval_notifier *in, const mmu_notifier_range *r, unsigned long seq)
{
    char buf[96];
    snprintf(buf, sizeof(buf), "%s:inv[%lx,%lx) ev%u", interval_of(in)->name, r->start, r->end, unsigned(r->event));
    calls.push_back(buf);
    mmu_interval_set_seq(in, seq);
    return interval_of(in)->result;
}
bool on_invalidate_start(mmu_interval_notifier *in, const mmu_notifier_range *, unsigned long seq,
                         mmu_interval_notifier_finish **final)
{
    calls.push_back(std::string(interval_of(in)->name) + ":first");
    mmu_interval_set_seq(in, seq);
    *final = &interval_of(in)->finish;
    return true;
}
void on_invalidate_finish(mmu_interval_notifier_finish *f)
{
    calls.push_back(std::string(interval_of(f->notifier)->name) + ":second");
}
constexpr mmu_interval_notifier_ops interval_ops = {.invalidate = on_invalidate};
constexpr mmu_interval_notifier_ops two_pass_ops = {.invalidate_start = on_invalidate_start,
                                                    .invalidate_finish = on_invalidate_finish};

unsigned long record_seq(mm_struct *mm)
{
    // The record's sequence, as an interval inserted while idle sees it (its own plus 1).
    test_interval probe{{}, "probe"};
    EXPECT_EQ(mmu_interval_notifier_insert(&probe.in, mm, 0xa0000000, 0x1000, &interval_ops), 0);
    unsigned long seq = probe.in.invalidate_seq + 1;
    mmu_interval_notifier_remove(&probe.in);
    return seq;
}

TEST_F(notifiers, interval_bounds)
{
    run([] {
        user_mm u;
        struct bounds_case {
            unsigned long start, length;
            int result;
        } cases[] = {
            {0x10000000, 0, -EOVERFLOW},
            {0xfffff000, 0x2000, -EOVERFLOW},
            {0xfffff000, 0x1000, 0},
            {0, 0x1000, 0},
        };
        for (auto &c : cases) {
            test_interval t{{}, "t"};
            EXPECT_EQ(mmu_interval_notifier_insert(&t.in, &u.mm, c.start, c.length, &interval_ops), c.result)
                << std::hex << c.start << " " << c.length;
            if (!c.result) {
                EXPECT_EQ(t.in.interval_tree.last, u32(c.start + c.length - 1));
                mmu_interval_notifier_remove(&t.in);
            }
        }
        EXPECT_EQ(atomic_read(&u.mm.mm_count), 1); // refused insertions took no reference
    });
}

// A reader thread: mmu_interval_read_begin on one notifier.
struct reader {
    mmu_interval_notifier *in;
    unsigned long seq;
    int done;
    task_struct *task;
};
int reader_main(void *arg)
{
    auto *r = static_cast<reader *>(arg);
    r->seq = mmu_interval_read_begin(r->in);
    WRITE_ONCE(r->done, 1);
    return 0;
}
void start_reader(reader *r)
{
    r->task = start_thread(reader_main, r, "interval-reader");
    wait_ticks(2); // it runs until it sleeps or ends
}
void finish_reader(reader *r) { EXPECT_TRUE(wait_for([&] { return READ_ONCE(r->done) != 0; })); }

// An interval inserted during an overlapping invalidation waits on the deferred list: neither
// that invalidation nor a nested one calls it, and a reader of it sleeps until the end.
TEST_F(notifiers, an_insertion_during_an_overlapping_invalidation_is_deferred)
{
    run([] {
        user_mm u;
        test_interval a{{}, "a"}, b{{}, "b"};
        ASSERT_EQ(mmu_interval_notifier_insert(&a.in, &u.mm, 0x10000000, 0x10000, &interval_ops), 0);
        unsigned long idle = record_seq(&u.mm);
        EXPECT_EQ(idle % 2, 0u);
        mmu_notifier_range r;
        mmu_notifier_range_init(&r, MMU_NOTIFY_CLEAR, 0, &u.mm, 0x10000000, 0x10002000);
        mmu_notifier_invalidate_range_start(&r);
        EXPECT_EQ(calls, (std::vector<std::string>{"a:inv[10000000,10002000) ev1"}));
        EXPECT_EQ(a.in.invalidate_seq, idle + 1);
        ASSERT_EQ(mmu_interval_notifier_insert(&b.in, &u.mm, 0x10001000, 0x1000, &interval_ops), 0);
        EXPECT_EQ(b.in.invalidate_seq, idle + 1);
        EXPECT_TRUE(RB_EMPTY_NODE(&b.in.interval_tree.rb));
        calls.clear();
        mmu_notifier_range nested;
        mmu_notifier_range_init(&nested, MMU_NOTIFY_CLEAR, 0, &u.mm, 0x10001000, 0x10002000);
        mmu_notifier_invalidate_range_start(&nested);
        mmu_notifier_invalidate_range_end(&nested);
        EXPECT_EQ(calls, (std::vector<std::string>{"a:inv[10001000,10002000) ev1"}));
        reader rd{&b.in, 0, 0, nullptr};
        start_reader(&rd);
        EXPECT_EQ(READ_ONCE(rd.done), 0);
        EXPECT_EQ(READ_ONCE(rd.task->state), TASK_UNINTERRUPTIBLE);
        mmu_notifier_invalidate_range_end(&r);
        finish_reader(&rd);
        EXPECT_EQ(rd.done, 1);
        EXPECT_EQ(rd.seq, idle + 1);
        EXPECT_FALSE(RB_EMPTY_NODE(&b.in.interval_tree.rb));
        EXPECT_EQ(record_seq(&u.mm), idle + 2);
        // Now b is in the tree and called.
        calls.clear();
        mmu_notifier_invalidate_range_start(&nested);
        mmu_notifier_invalidate_range_end(&nested);
        EXPECT_EQ(calls, (std::vector<std::string>{"a:inv[10001000,10002000) ev1", "b:inv[10001000,10002000) ev1"}));
        mmu_interval_notifier_remove(&b.in);
        mmu_interval_notifier_remove(&a.in);
    });
}

// During invalidations that overlap no interval, an insertion enters the tree at once and turns
// the sequence odd: its reader sleeps until all ranges have ended.  Removing an insertion that
// is still deferred returns at once.
TEST_F(notifiers, insertions_during_non_overlapping_invalidations_and_deferred_removal)
{
    run([] {
        user_mm u;
        test_interval a{{}, "a"}, b{{}, "b"}, c{{}, "c"};
        ASSERT_EQ(mmu_interval_notifier_insert(&a.in, &u.mm, 0x10000000, 0x1000, &interval_ops), 0);
        unsigned long idle = record_seq(&u.mm);
        mmu_notifier_range r1, r2;
        mmu_notifier_range_init(&r1, MMU_NOTIFY_CLEAR, 0, &u.mm, 0x20000000, 0x20001000);
        mmu_notifier_range_init(&r2, MMU_NOTIFY_CLEAR, 0, &u.mm, 0x30000000, 0x30001000);
        mmu_notifier_invalidate_range_start(&r1);
        mmu_notifier_invalidate_range_start(&r2);
        EXPECT_TRUE(calls.empty());
        ASSERT_EQ(mmu_interval_notifier_insert(&b.in, &u.mm, 0x20000000, 0x1000, &interval_ops), 0);
        EXPECT_FALSE(RB_EMPTY_NODE(&b.in.interval_tree.rb));
        EXPECT_EQ(b.in.invalidate_seq, idle + 1);
        reader rd{&b.in, 0, 0, nullptr};
        start_reader(&rd);
        EXPECT_EQ(READ_ONCE(rd.done), 0);
        // Now the sequence is odd: c's insertion is deferred, and its removal returns at once.
        ASSERT_EQ(mmu_interval_notifier_insert(&c.in, &u.mm, 0x40000000, 0x1000, &interval_ops), 0);
        EXPECT_TRUE(RB_EMPTY_NODE(&c.in.interval_tree.rb));
        mmu_interval_notifier_remove(&c.in);
        EXPECT_EQ(c.in.deferred_item.next, reinterpret_cast<hlist_node *>(0x100));
        mmu_notifier_invalidate_range_end(&r1);
        wait_ticks(2);
        EXPECT_EQ(READ_ONCE(rd.done), 0); // r2 is still active
        mmu_notifier_invalidate_range_end(&r2);
        finish_reader(&rd);
        EXPECT_EQ(rd.seq, idle + 1);
        EXPECT_EQ(record_seq(&u.mm), idle + 2);
        mmu_interval_notifier_remove(&b.in);
        mmu_interval_notifier_remove(&a.in);
        EXPECT_EQ(atomic_read(&u.mm.mm_count), 1);
    });
}

TEST_F(notifiers, two_pass_notifiers_finish_in_visit_order)
{
    run([] {
        user_mm u;
        test_interval a{{}, "a"}, b{{}, "b"}, c{{}, "c"};
        ASSERT_EQ(mmu_interval_notifier_insert(&b.in, &u.mm, 0x10001000, 0x1000, &two_pass_ops), 0);
        ASSERT_EQ(mmu_interval_notifier_insert(&a.in, &u.mm, 0x10000000, 0x1000, &two_pass_ops), 0);
        ASSERT_EQ(mmu_interval_notifier_insert(&c.in, &u.mm, 0x10002000, 0x1000, &interval_ops), 0);
        mmu_notifier_range r;
        mmu_notifier_range_init(&r, MMU_NOTIFY_CLEAR, 0, &u.mm, 0x10000000, 0x10003000);
        mmu_notifier_invalidate_range_start(&r);
        mmu_notifier_invalidate_range_end(&r);
        EXPECT_EQ(calls, (std::vector<std::string>{"a:first", "b:first", "c:inv[10000000,10003000) ev1", "a:second",
                                                   "b:second"}));
        for (auto *t : {&a, &b, &c})
            mmu_interval_notifier_remove(&t->in);
    });
}

// The teardown calls the intervals with the whole space and the release event, and the full
// subscribers' release.
TEST_F(notifiers, teardown_covers_the_whole_space)
{
    run([] {
        user_mm u;
        test_interval a{{}, "a"};
        test_sub s{{}, "s", 0};
        s.mn.ops = &full_ops;
        ASSERT_EQ(mmu_interval_notifier_insert(&a.in, &u.mm, 0x10000000, 0x1000, &interval_ops), 0);
        ASSERT_EQ(mmu_notifier_register(&s.mn, &u.mm), 0);
        mmu_notifier_release(&u.mm);
        EXPECT_EQ(calls, (std::vector<std::string>{"a:inv[0,ffffffff) ev5", "s:release"}));
        mmu_notifier_unregister(&s.mn, &u.mm);
        mmu_interval_notifier_remove(&a.in);
    });
}

// An interval pass that succeeds, then a subscriber that refuses the non-blockable start: the
// interval invalidation is ended too, so the sequence is even again and readers do not wait.
TEST_F(notifiers, a_refused_start_after_the_interval_pass_ends_the_interval_invalidation)
{
    run([] {
        user_mm u;
        test_interval a{{}, "a"};
        test_sub s{{}, "s", -EAGAIN};
        s.mn.ops = &start_only_ops;
        ASSERT_EQ(mmu_interval_notifier_insert(&a.in, &u.mm, 0x10000000, 0x1000, &interval_ops), 0);
        ASSERT_EQ(mmu_notifier_register(&s.mn, &u.mm), 0);
        unsigned long idle = record_seq(&u.mm);
        mmu_notifier_range r;
        mmu_notifier_range_init(&r, MMU_NOTIFY_CLEAR, 0, &u.mm, 0x10000000, 0x10001000);
        EXPECT_EQ(__mmu_notifier_invalidate_range_start(&r), -EAGAIN);
        EXPECT_EQ(calls, (std::vector<std::string>{"a:inv[10000000,10001000) ev1", "s:start-nb"}));
        EXPECT_EQ(record_seq(&u.mm), idle + 2);
        EXPECT_EQ(mmu_interval_read_begin(&a.in), idle + 1); // returns without sleeping
        // An interval that refuses ends its own pass the same way.
        mmu_notifier_unregister(&s.mn, &u.mm);
        a.result = false;
        calls.clear();
        EXPECT_EQ(__mmu_notifier_invalidate_range_start(&r), -EAGAIN);
        EXPECT_EQ(record_seq(&u.mm), idle + 4);
        mmu_interval_notifier_remove(&a.in);
    });
}

} // namespace
