// The allocation-retry protocol: __xas_nomem drops the array's lock the way the flags took it
// for a blocking allocation and takes it back the same way.  An external interrupt raised
// while the lock is held shows where interrupts come back on (its handler is the hook that
// reads the interrupt state and the preemption count); a pending reschedule shows whether the
// preemption count ever fell to 0 (the release and the allocation's own sections are then
// preemption points).
#include <gtest/gtest.h>
#include "shared/irq_source.h"

#include <hosted/irq.h>
#include <hosted/task.h>
#include <vorel/thread_info.h>

#include "support.h"

using namespace vorel;
using xatest::ptr;

namespace {

struct taken {
    int count;
    bool ee_before_interrupt; // the interrupted context had interrupts on
    s32 preempt_count;
};
taken interrupt;

void external_handler(pt_regs *regs)
{
    interrupt.count++;
    interrupt.ee_before_interrupt = regs->msr & MSR_EE;
    interrupt.preempt_count = preempt_count() - HARDIRQ_OFFSET; // the interrupted context's
    hosted_set_external_level(false);
}

struct lock_case {
    const char *name;
    gfp_t flags;
    s32 held; // what the held lock adds to the preemption count
    bool irqs_off; // interrupts are off while it is held
};
const lock_case lock_cases[] = {
    {"plain", 0, PREEMPT_OFFSET, false},
    {"interrupt", XA_FLAGS_LOCK_IRQ, PREEMPT_OFFSET, true},
    {"bottom half", XA_FLAGS_LOCK_BH, SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET, false},
};

struct nomem_fixture : testing::Test {
    void SetUp() override
    {
        xatest::boot();
        interrupt = {};
        test_irq::set_external(external_handler);
    }
    void TearDown() override
    {
        clear_thread_flag(tif_need_resched);
        test_irq::set_external(nullptr);
    }
};

} // namespace

// A blocking retry releases the lock the way the flags took it and takes it back the same way;
// one that may not block never releases it.
TEST_F(nomem_fixture, a_retry_drops_and_retakes_the_lock_the_way_the_flags_took_it_when_it_may_block)
{
    for (gfp_t gfp : {GFP_KERNEL, GFP_NOWAIT}) {
        bool blocking = gfpflags_allow_blocking(gfp);
        for (auto &c : lock_cases) {
            std::string what = std::string(c.name) + (blocking ? ", blocking" : ", not blocking");
            xarray xa;
            xa_init_flags(&xa, c.flags);
            XA_STATE(xas, &xa, 70);
            xas_set_err(&xas, -ENOMEM);
            interrupt = {};
            s32 base = preempt_count();
            xa_lock_type(&xa);
            ASSERT_EQ(preempt_count(), base + c.held) << what;
            ASSERT_EQ(irqs_disabled(), c.irqs_off) << what;
            hosted_set_external_level(true); // taken as soon as interrupts are on
            hosted_irq_point();
            EXPECT_EQ(interrupt.count, c.irqs_off ? 0 : 1) << what;
            set_thread_flag(tif_need_resched); // a preemption point runs the schedule loop, which clears it

            ASSERT_TRUE(__xas_nomem(&xas, gfp)) << what;

            EXPECT_EQ(preempt_count(), base + c.held) << what << ": the lock is held again";
            EXPECT_EQ(irqs_disabled(), c.irqs_off) << what;
            if (blocking) {
                // Released, the unlock and the allocation's own sections are preemption points.
                EXPECT_FALSE(need_resched()) << what << ": the lock was released";
                EXPECT_EQ(interrupt.count, 1) << what;
                if (c.irqs_off) {
                    EXPECT_TRUE(interrupt.ee_before_interrupt) << "the release turned interrupts on";
                    EXPECT_EQ(interrupt.preempt_count, base + PREEMPT_OFFSET) << "interrupts come on before preemption";
                }
            } else {
                EXPECT_TRUE(need_resched()) << what << ": the lock was never released";
                EXPECT_EQ(interrupt.count, c.irqs_off ? 0 : 1) << what;
            }
            EXPECT_EQ(xas.node, XAS_RESTART) << what;
            ASSERT_NE(xas.prealloc, nullptr) << what;
            EXPECT_EQ(xas.prealloc->parent, nullptr);

            // The retry stores with the node it got, and the next round frees nothing twice.
            xas_store(&xas, ptr(70));
            EXPECT_EQ(xas_error(&xas), 0);
            EXPECT_EQ(xas.prealloc, nullptr) << "the store used the preallocated node";
            EXPECT_FALSE(__xas_nomem(&xas, gfp));
            clear_thread_flag(tif_need_resched);
            xa_unlock_type(&xa);
            hosted_set_external_level(false);
            EXPECT_EQ(preempt_count(), base) << what;
            EXPECT_EQ(xa_load(&xa, 70), ptr(70)) << what;
            EXPECT_EQ(xatest::check_xarray(&xa).error, "") << what;
            xa_destroy(&xa);
        }
    }
}

TEST_F(nomem_fixture, other_errors_and_no_error_end_the_retry_and_free_the_spare)
{
    xarray xa;
    xa_init(&xa);
    XA_STATE(xas, &xa, 5);
    xas_set_err(&xas, -ENOMEM);
    ASSERT_TRUE(xas_nomem(&xas, GFP_KERNEL));
    ASSERT_NE(xas.prealloc, nullptr);
    xas_set_err(&xas, -EBUSY);
    EXPECT_FALSE(__xas_nomem(&xas, GFP_KERNEL));
    EXPECT_EQ(xas.prealloc, nullptr) << "the spare node went back";
    EXPECT_EQ(xas_error(&xas), -EBUSY);

    // With no memory the error stays and no retry is asked for.
    xas_set_err(&xas, -ENOMEM);
    xatest::exhaust_memory();
    EXPECT_FALSE(xas_nomem(&xas, GFP_NOWAIT));
    EXPECT_EQ(xas_error(&xas), -ENOMEM);
    EXPECT_EQ(xa_store(&xa, 5000, ptr(1), GFP_NOWAIT), XA_ERROR(-ENOMEM));
    xatest::release_memory();
    EXPECT_EQ(xatest::check_xarray(&xa).error, "");
    EXPECT_TRUE(xa_empty(&xa));
}

// A store that grows the tree by three levels and then runs out of nodes halfway down takes
// back what it built: no empty node stays, and the top shrinks to what it was.
TEST_F(nomem_fixture, a_store_that_runs_out_of_nodes_halfway_leaves_the_tree_as_it_was)
{
    for (unsigned keep = 0; keep < 6; keep++) {
        xarray xa;
        xa_init(&xa);
        xa_store(&xa, 5, ptr(5), GFP_KERNEL);
        void *head = xa.head;
        xatest::exhaust_memory(keep);
        EXPECT_EQ(xa_store(&xa, 1ul << 20, ptr(6), GFP_NOWAIT), XA_ERROR(-ENOMEM)) << keep << " nodes to spare";
        xatest::release_memory();
        EXPECT_EQ(xatest::check_xarray(&xa).error, "") << keep << " nodes to spare";
        EXPECT_EQ(xa.head, head) << keep << " nodes to spare";
        EXPECT_EQ(xa_load(&xa, 5), ptr(5));
        EXPECT_EQ(xa_load(&xa, 1ul << 20), nullptr);
        // With memory back the same store succeeds.
        EXPECT_EQ(xa_store(&xa, 1ul << 20, ptr(6), GFP_KERNEL), nullptr);
        EXPECT_EQ(xa_load(&xa, 1ul << 20), ptr(6));
        xa_destroy(&xa);
    }
    xatest::grace_period();
}
