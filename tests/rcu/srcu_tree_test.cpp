// Sleepable RCU domains converted to the tree form ("srcutree.convert_to_big"): the size states
// a conversion steps through, one per grace period; readers and grace periods behave as in the
// small form; requests funnel through the leaf's records; and no callback is lost while the
// form changes under it.
#include "rcu_env.h"

#include <vorel/kthread.h>
#include <vorel/srcu.h>

using namespace vorel;
using namespace rcu_test;

namespace {

struct srcu_tree : rcu_env {
    void SetUp() override
    {
        rcu_env::SetUp();
        saved = srcu_convert_to_big;
    }
    void TearDown() override
    {
        srcu_convert_to_big = saved;
        rcu_env::TearDown();
    }
    int saved = 0;
};

struct holder {
    srcu_struct *ssp;
    bool inside = false, release = false, done = false;
    int idx = -1;
};

int holder_fn(void *arg)
{
    auto *h = static_cast<holder *>(arg);
    int idx = srcu_read_lock(h->ssp);
    h->idx = idx;
    WRITE_ONCE(h->inside, true);
    while (!READ_ONCE(h->release))
        schedule_timeout_uninterruptible(1);
    srcu_read_unlock(h->ssp, idx);
    WRITE_ONCE(h->done, true);
    return 0;
}

struct syncer {
    srcu_struct *ssp;
    bool done = false;
};

int syncer_fn(void *arg)
{
    auto *s = static_cast<syncer *>(arg);
    synchronize_srcu(s->ssp);
    WRITE_ONCE(s->done, true);
    return 0;
}

constinit int order[16];
constinit int invoked;
struct numbered {
    rcu_head head;
    int n;
};
void record(rcu_head *h) { order[invoked++] = container_of(h, numbered, head)->n; }

int phase(srcu_struct *ssp) { return rcu_seq_state(READ_ONCE(ssp->srcu_sup->srcu_gp_seq)); }
int size_state(srcu_struct *ssp) { return READ_ONCE(ssp->srcu_sup->srcu_size_state); }
int slot_of(unsigned long s) { return int((s >> 2) % 4); }

// A callback queued while a reader holds the grace period, then the reader leaves: the callback
// must be invoked by the domain's own path (no barrier), whatever the size state.
void callback_survives_a_held_grace_period(srcu_struct *d, numbered *h, int n)
{
    holder r{d};
    start_thread(holder_fn, &r, "srcu-holder");
    ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
    int before = invoked;
    h->n = n;
    call_srcu(d, &h->head, record);
    wait_ticks(5);
    EXPECT_EQ(invoked, before) << "the reader holds it, state " << size_state(d);
    WRITE_ONCE(r.release, true);
    ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.done) && invoked == before + 1; }, 200))
        << "lost in state " << size_state(d);
    EXPECT_EQ(order[before], n);
}

DEFINE_STATIC_SRCU(static_big);

} // namespace

TEST_F(srcu_tree, conversion_at_initialisation_builds_the_tree_at_once)
{
    run([] {
        for (int mode : {1, 0x11}) {
            srcu_convert_to_big = mode;
            srcu_struct d;
            ASSERT_EQ(init_srcu_struct(&d), 0);
            EXPECT_EQ(size_state(&d), SRCU_SIZE_BIG) << mode;
            srcu_usage *sup = d.srcu_sup;
            ASSERT_NE(sup->node, nullptr);
            // One CPU: the tree is one leaf that is also the root.
            EXPECT_EQ(sup->srcu_num_lvls, 1);
            EXPECT_EQ(sup->srcu_num_nodes, 1);
            srcu_node *leaf = &sup->node[0];
            EXPECT_EQ(sup->level[0], leaf);
            EXPECT_EQ(leaf->srcu_parent, nullptr);
            EXPECT_EQ(leaf->grplo, 0);
            EXPECT_EQ(leaf->grphi, 0);
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(leaf->srcu_have_cbs[i], 2ul) << "never set";
                EXPECT_EQ(leaf->srcu_data_have_cbs[i], 0ul);
            }
            EXPECT_EQ(leaf->srcu_gp_seq_needed_exp, 2ul);
            EXPECT_EQ(d.sda->mynode, leaf);
            EXPECT_EQ(d.sda->grpmask, 1ul);
            EXPECT_EQ(d.srcu_sup->srcu_gp_seq, 0xfffffe70ul);
            cleanup_srcu_struct(&d);
            EXPECT_EQ(d.srcu_sup, nullptr);
        }
        // Without the parameter a domain stays small.
        srcu_convert_to_big = 0x10;
        srcu_struct s;
        ASSERT_EQ(init_srcu_struct(&s), 0);
        EXPECT_EQ(size_state(&s), SRCU_SIZE_SMALL);
        EXPECT_EQ(s.srcu_sup->node, nullptr);
        synchronize_srcu(&s);
        EXPECT_EQ(size_state(&s), SRCU_SIZE_SMALL);
        cleanup_srcu_struct(&s);
    });
}

TEST_F(srcu_tree, a_big_domain_flips_and_waits_for_its_readers_as_a_small_one)
{
    run([] {
        srcu_convert_to_big = 1;
        srcu_struct d;
        ASSERT_EQ(init_srcu_struct(&d), 0);
        ASSERT_EQ(size_state(&d), SRCU_SIZE_BIG);
        holder a{&d};
        start_thread(holder_fn, &a, "srcu-reader-a");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(a.inside); }));
        EXPECT_EQ(a.idx, 0);
        syncer s{&d};
        start_thread(syncer_fn, &s, "srcu-syncer");
        ASSERT_TRUE(wait_for([&] { return phase(&d) == SRCU_STATE_SCAN2; }));
        // The request went through the leaf: its slot holds the awaited sequence and the CPU.
        unsigned long want = d.srcu_sup->srcu_gp_seq_needed;
        srcu_node *leaf = d.sda->mynode;
        EXPECT_EQ(leaf->srcu_have_cbs[slot_of(want)], want);
        EXPECT_EQ(leaf->srcu_data_have_cbs[slot_of(want)], 1ul);
        EXPECT_EQ(d.srcu_ctrp, &d.sda->srcu_ctrs[1]);
        holder b{&d};
        start_thread(holder_fn, &b, "srcu-reader-b");
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(b.inside); }));
        EXPECT_EQ(b.idx, 1);
        wait_ticks(20);
        EXPECT_FALSE(READ_ONCE(s.done)) << "phase 2 waits for the reader on index 0";
        WRITE_ONCE(a.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(s.done); }, 100));
        EXPECT_FALSE(READ_ONCE(b.done)) << "the later reader does not hold the grace period";
        // The end of the grace period marked the slot done and cleared its CPUs.
        EXPECT_EQ(leaf->srcu_have_cbs[slot_of(want)], want | 1);
        EXPECT_EQ(leaf->srcu_data_have_cbs[slot_of(want)], 0ul);
        EXPECT_EQ(leaf->srcu_gp_seq_needed_exp, READ_ONCE(d.srcu_sup->srcu_gp_seq_needed_exp));
        WRITE_ONCE(b.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(b.done); }));
        // Polling, expedited waits and barriers on the tree.
        unsigned long c = start_poll_synchronize_srcu(&d);
        ASSERT_TRUE(wait_for([&] { return poll_state_synchronize_srcu(&d, c); }));
        synchronize_srcu_expedited(&d);
        static numbered heads[3];
        invoked = 0;
        for (int i = 0; i < 3; i++) {
            heads[i].n = i;
            call_srcu(&d, &heads[i].head, record);
        }
        srcu_barrier(&d);
        ASSERT_EQ(invoked, 3);
        EXPECT_EQ(order[0], 0);
        EXPECT_EQ(order[2], 2);
        cleanup_srcu_struct(&d);
    });
}

// The states of a conversion asked for after initialisation: one step at the end of each grace
// period, with a callback queued under a held grace period in every state arriving exactly once.
TEST_F(srcu_tree, a_conversion_steps_one_state_per_grace_period_and_loses_no_callback)
{
    run([] {
        srcu_convert_to_big = 2; // at the first statistics print
        srcu_struct d;
        ASSERT_EQ(init_srcu_struct(&d), 0);
        EXPECT_EQ(size_state(&d), SRCU_SIZE_SMALL);
        test_log::clear();
        srcu_torture_stats_print(&d, "t", "f");
        EXPECT_NE(test_log::plain().find("rcu: tf Tree SRCU g-400 state 0 (SRCU_SIZE_SMALL) per-CPU(idx=0): 0(0,0 .) T(0,0)\n"),
                  std::string::npos)
            << test_log::plain();
        EXPECT_EQ(size_state(&d), SRCU_SIZE_ALLOC);
        EXPECT_EQ(d.srcu_sup->node, nullptr) << "built at the end of the next grace period";
        static numbered heads[SRCU_SIZE_BIG + 1];
        invoked = 0;
        int visited = 0;
        while (size_state(&d) != SRCU_SIZE_BIG) {
            int state = size_state(&d);
            callback_survives_a_held_grace_period(&d, &heads[state], state);
            if (size_state(&d) == state)
                synchronize_srcu(&d);
            ASSERT_GT(size_state(&d), state) << "a grace period moves the conversion on";
            if (state == SRCU_SIZE_ALLOC) {
                ASSERT_NE(d.srcu_sup->node, nullptr);
                EXPECT_EQ(d.sda->mynode, &d.srcu_sup->node[0]);
            }
            visited++;
        }
        EXPECT_GE(visited, 4) << "the callback's grace period and the next one at most";
        callback_survives_a_held_grace_period(&d, &heads[SRCU_SIZE_BIG], SRCU_SIZE_BIG);
        EXPECT_EQ(size_state(&d), SRCU_SIZE_BIG);
        int n = invoked;
        srcu_barrier(&d);
        EXPECT_EQ(invoked, n) << "each callback ran once, none left for the barrier";
        for (int i = 1; i < n; i++)
            EXPECT_LT(order[i - 1], order[i]);
        test_log::clear();
        srcu_torture_stats_print(&d, "", "");
        EXPECT_NE(test_log::plain().find("state 8 (SRCU_SIZE_BIG)"), std::string::npos) << test_log::plain();
        cleanup_srcu_struct(&d);
        EXPECT_EQ(d.srcu_sup, nullptr);
    });
}

// Each size state in turn, one grace period apart, with its name in the statistics.
TEST_F(srcu_tree, every_state_in_order_with_its_name)
{
    static constexpr const char *names[] = {
        "SRCU_SIZE_SMALL",     "SRCU_SIZE_ALLOC",     "SRCU_SIZE_WAIT_BARRIER", "SRCU_SIZE_WAIT_CALL", "SRCU_SIZE_WAIT_CBS1",
        "SRCU_SIZE_WAIT_CBS2", "SRCU_SIZE_WAIT_CBS3", "SRCU_SIZE_WAIT_CBS4",    "SRCU_SIZE_BIG",
    };
    run([] {
        srcu_convert_to_big = 2;
        srcu_struct d;
        ASSERT_EQ(init_srcu_struct(&d), 0);
        srcu_torture_stats_print(&d, "", "");
        for (int state = SRCU_SIZE_ALLOC; state <= SRCU_SIZE_BIG; state++) {
            ASSERT_EQ(size_state(&d), state);
            test_log::clear();
            srcu_torture_stats_print(&d, "", "");
            EXPECT_NE(test_log::plain().find(std::string("state ") + std::to_string(state) + " (" + names[state] + ")"),
                      std::string::npos)
                << test_log::plain();
            unsigned long g = srcu_batches_completed(&d);
            synchronize_srcu(&d);
            EXPECT_EQ(srcu_batches_completed(&d), g + 4) << "one grace period";
        }
        EXPECT_EQ(size_state(&d), SRCU_SIZE_BIG);
        cleanup_srcu_struct(&d);
    });
}

TEST_F(srcu_tree, a_static_domain_converts_after_its_first_grace_period)
{
    run([] {
        srcu_convert_to_big = 1;
        // First used with interrupts off: the tree waits for the end of a grace period.
        synchronize_srcu(&static_big);
        EXPECT_GE(size_state(&static_big), SRCU_SIZE_WAIT_BARRIER);
        ASSERT_NE(static_big.srcu_sup->node, nullptr);
        for (int i = 0; i < 8 && size_state(&static_big) != SRCU_SIZE_BIG; i++)
            synchronize_srcu(&static_big);
        EXPECT_EQ(size_state(&static_big), SRCU_SIZE_BIG);
        static numbered h;
        invoked = 0;
        callback_survives_a_held_grace_period(&static_big, &h, 7);
        srcu_barrier(&static_big);
        EXPECT_EQ(invoked, 1);
    });
}
