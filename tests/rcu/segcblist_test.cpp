// The grace-period sequence arithmetic and the segmented callback list, against independent
// models: the arithmetic from its definition, the list from a model that keeps every callback
// with the grace period it needs.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "../../kernel/rcu/rcu.h"

using namespace vorel;

namespace {

struct seq_case {
    unsigned long v;
    unsigned long started, ended, snap;
};
// start: + 1; end: (v | 3) + 1; snapshot: (v + 7) & ~3.
constexpr seq_case seq_cases[] = {
    {0x0, 0x1, 0x4, 0x4},
    {0x4, 0x5, 0x8, 0x8},
    {0x5, 0x6, 0x8, 0xc},           // in progress: the next whole period
    {0x7, 0x8, 0x8, 0xc},
    {0xfffffffc, 0xfffffffd, 0x0, 0x0}, // across 2^32
    {0xfffffffd, 0xfffffffe, 0x0, 0x4},
};

TEST(rcu_seq, start_end_and_snapshot_follow_their_definitions_across_the_wrap)
{
    for (const seq_case &c : seq_cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.v);
        if (!rcu_seq_state(c.v)) {
            unsigned long s = c.v;
            rcu_seq_start(&s);
            EXPECT_EQ(s, c.started);
            EXPECT_EQ(rcu_seq_state(s), 1);
            rcu_seq_end(&s);
            EXPECT_EQ(s, c.ended);
        }
        EXPECT_EQ(rcu_seq_endval(c.v), c.ended);
        EXPECT_EQ(rcu_seq_snap_val(c.v), c.snap);
    }
}

struct done_case {
    unsigned long cur, snap;
    bool done, exact;
};
constexpr done_case done_cases[] = {
    {0x8, 0x8, true, true},
    {0xc, 0x8, true, true},
    {0x7, 0x8, false, false},  // 1 below
    {0x0, 0x8, false, false},  // 8 below
    {0xfffffff8, 0x0, false, false}, // 8 below across the wrap
    {0xfffffff7, 0x0, false, true},  // 9 below: taken as a counter that wrapped past it
    {0x80000000, 0x0, false, true},
    {0x4, 0xfffffffc, true, true},   // after the snapshot across 2^32
};

TEST(rcu_seq, done_and_done_exact_differ_only_far_below_the_snapshot)
{
    for (const done_case &c : done_cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cur << " " << c.snap);
        EXPECT_EQ(rcu_seq_done_val(c.cur, c.snap), c.done);
        EXPECT_EQ(rcu_seq_done_exact_val(c.cur, c.snap), c.exact);
    }
}

TEST(rcu_seq, the_completed_cookie_is_1)
{
    EXPECT_EQ(get_completed_synchronize_rcu(), 1ul);
    rcu_gp_oldstate st;
    get_completed_synchronize_rcu_full(&st);
    EXPECT_EQ(st.rgos_norm, 1ul);
    EXPECT_EQ(st.rgos_exp, 1ul);
}

// ---- the segmented list against a model -----------------------------------------------------

struct cb {
    rcu_head head;
    int id;
};

// Each callback with the grace period whose end it needs: the first whole one after it was
// queued (an entrained callback needs what the callback queued before it needs).
struct model_entry {
    int id;
    unsigned long need;
};

struct list_fixture {
    rcu_segcblist l;
    std::deque<model_entry> model; // in list order
    std::vector<cb> cbs = std::vector<cb>(4096);
    int next_id = 0;

    list_fixture() { rcu_segcblist_init(&l); }

    void check(unsigned long completed)
    {
        std::vector<int> got, want;
        for (rcu_head *h = l.head; h; h = h->next)
            got.push_back(reinterpret_cast<const cb *>(h)->id);
        for (const model_entry &m : model)
            want.push_back(m.id);
        ASSERT_EQ(got, want) << "order kept";
        ASSERT_EQ(rcu_segcblist_n_cbs(&l), long(model.size()));
        long total = 0;
        size_t at = 0;
        for (int s = 0; s < RCU_CBLIST_NSEGS; s++) {
            long n = 0;
            rcu_head **from = s ? l.tails[s - 1] : &l.head;
            for (rcu_head **p = from; p != l.tails[s]; p = &(*p)->next, at++) {
                n++;
                if (s == RCU_DONE_TAIL)
                    ASSERT_TRUE(ULONG_CMP_GE(completed, model[at].need))
                        << "callback " << model[at].id << " ready before its grace period";
            }
            ASSERT_EQ(n, rcu_segcblist_get_seglen(&l, s)) << "segment " << s;
            total += n;
        }
        ASSERT_EQ(total, long(model.size()));
        ASSERT_EQ(rcu_segcblist_n_segment_cbs(&l), total);
    }
};

TEST(rcu_segcblist, random_operations_keep_order_readiness_and_lengths)
{
    std::mt19937 rng(49);
    list_fixture f;
    unsigned long gp_seq = 0xffffff00; // idle; grace periods end in steps of 4, across 2^32
    rcu_segcblist other;
    rcu_segcblist_init(&other);
    std::deque<model_entry> other_model;
    long invoked = 0;
    for (int step = 0; step < 30000; step++) {
        bool room = f.next_id < 4000;
        switch (rng() % 8) {
        case 0:
        case 1: // enqueue
            if (room) {
                cb &c = f.cbs[size_t(f.next_id)];
                c.id = f.next_id++;
                rcu_segcblist_enqueue(&f.l, &c.head);
                f.model.push_back({c.id, rcu_seq_snap_val(gp_seq)});
            }
            break;
        case 2: // accelerate to the next grace period
            rcu_segcblist_accelerate(&f.l, rcu_seq_snap_val(gp_seq));
            break;
        case 3: // a grace period ends; advance
            rcu_seq_start(&gp_seq);
            rcu_seq_end(&gp_seq);
            rcu_segcblist_advance(&f.l, gp_seq);
            break;
        case 4: { // extract the ready ones, invoke some, put the rest back
            rcu_cblist rcl;
            rcu_cblist_init(&rcl);
            rcu_segcblist_extract_done_cbs(&f.l, &rcl);
            long n = rcl.len, take = n ? long(rng() % unsigned(n + 1)) : 0;
            for (long i = 0; i < take; i++) {
                rcu_head *h = rcu_cblist_dequeue(&rcl);
                ASSERT_EQ(reinterpret_cast<cb *>(h)->id, f.model.front().id);
                f.model.pop_front();
                invoked++;
            }
            rcu_segcblist_insert_done_cbs(&f.l, &rcl);
            rcu_segcblist_add_len(&f.l, -take);
            break;
        }
        case 5: // entrain behind everything queued
            if (room) {
                cb &c = f.cbs[size_t(f.next_id)];
                c.id = f.next_id++;
                bool was_empty = f.model.empty();
                ASSERT_EQ(rcu_segcblist_entrain(&f.l, &c.head), !was_empty);
                if (!was_empty)
                    f.model.push_back({c.id, f.model.back().need});
            }
            break;
        case 6: { // the pending part through a side list and back (into segment 3)
            rcu_cblist rcl;
            rcu_cblist_init(&rcl);
            long before = rcu_segcblist_n_cbs(&f.l);
            rcu_segcblist_extract_pend_cbs(&f.l, &rcl);
            rcu_segcblist_insert_pend_cbs(&f.l, &rcl);
            ASSERT_EQ(rcu_segcblist_n_cbs(&f.l), before);
            break;
        }
        case 7: // a second list merged in
            if (room && rng() % 4 == 0) {
                cb &c = f.cbs[size_t(f.next_id)];
                c.id = f.next_id++;
                rcu_segcblist_enqueue(&other, &c.head);
                other_model.push_back({c.id, rcu_seq_snap_val(gp_seq)});
                if (rng() % 2) {
                    rcu_segcblist_merge(&f.l, &other);
                    for (const model_entry &m : other_model)
                        f.model.push_back(m);
                    other_model.clear();
                    EXPECT_EQ(rcu_segcblist_n_cbs(&other), 0);
                    EXPECT_TRUE(rcu_segcblist_empty(&other));
                }
            }
            break;
        }
        ASSERT_NO_FATAL_FAILURE(f.check(gp_seq));
    }
    EXPECT_GT(invoked, 1000) << "the walk reached the invocation path";
}

TEST(rcu_segcblist, entrain_on_an_empty_list_returns_false_and_queues_nothing)
{
    rcu_segcblist l;
    rcu_segcblist_init(&l);
    rcu_head h = {reinterpret_cast<rcu_head *>(0x1), nullptr};
    EXPECT_FALSE(rcu_segcblist_entrain(&l, &h));
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(rcu_segcblist_n_cbs(&l), 0);
    EXPECT_EQ(h.next, reinterpret_cast<rcu_head *>(0x1)) << "left untouched";
}

} // namespace
