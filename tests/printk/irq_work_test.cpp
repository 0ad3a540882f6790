// Interrupt work: claiming and double queueing, re-queueing from the item's own function, lazy
// items and the tick, the decrementer raise and its interrupt, run order and sync.
#include "shared/irq_source.h"
#include <hosted/clock.h>
#include <asm/reg.h>
#include <hosted/irq.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>

#include <gtest/gtest.h>

#include <vector>

using namespace vorel;

namespace {

// Items in the order they ran, one entry per run, so the size doubles as a run count.
std::vector<irq_work *> ran;
int requeue_left;

void record_run(irq_work *w) { ran.push_back(w); }
void requeue_self(irq_work *w)
{
    ran.push_back(w);
    // Queueing succeeds from inside the function because the pending flag is already cleared when
    // the function is called.
    if (requeue_left-- > 0)
        EXPECT_TRUE(irq_work_queue(w));
}

// irq_work_run and irq_work_tick are called with interrupts off, as they would be from an
// interrupt; the last test shows that irq_work_run dies otherwise.
void run_with_irqs_off(void (*fn)())
{
    unsigned long flags;
    local_irq_save(flags);
    fn();
    local_irq_restore(flags);
}

class irq_work_test : public testing::Test {
protected:
    void SetUp() override
    {
        ran.clear();
        irq_work_raised_list.first = nullptr;
        irq_work_lazy_list.first = nullptr;
    }
    void TearDown() override
    {
        test_irq::set_tick(nullptr);
        // Items live on the test's stack, so one left queued would dangle in the next test.
        irq_work_raised_list.first = nullptr;
        irq_work_lazy_list.first = nullptr;
    }
};

} // namespace

TEST_F(irq_work_test, queueing_a_pending_item_again_runs_it_once)
{
    DEFINE_IRQ_WORK(w, record_run);
    EXPECT_TRUE(irq_work_queue(&w));
    EXPECT_EQ(u32(atomic_read(&w.flags)), IRQ_WORK_PENDING | IRQ_WORK_BUSY | IRQ_WORK_TYPE);
    EXPECT_FALSE(irq_work_queue(&w));
    // Naming a CPU makes no difference: the pending flag alone refuses the second claim.
    EXPECT_FALSE(irq_work_queue_on(&w, 0));
    run_with_irqs_off(irq_work_run);
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(u32(atomic_read(&w.flags)), IRQ_WORK_TYPE); // neither pending nor busy
    run_with_irqs_off(irq_work_run);
    EXPECT_EQ(ran.size(), 1u);
}

TEST_F(irq_work_test, items_run_most_recently_queued_first)
{
    DEFINE_IRQ_WORK(a, record_run);
    DEFINE_IRQ_WORK(b, record_run);
    DEFINE_IRQ_WORK(c, record_run);
    irq_work_queue(&a);
    irq_work_queue(&b);
    irq_work_queue(&c);
    run_with_irqs_off(irq_work_run);
    // New items are pushed at the head of the list and run from there, so the order is reversed.
    EXPECT_EQ(ran, (std::vector<irq_work *>{&c, &b, &a}));
}

TEST_F(irq_work_test, item_queued_from_its_own_function_runs_again_next_time)
{
    DEFINE_IRQ_WORK(w, requeue_self);
    requeue_left = 1;
    irq_work_queue(&w);
    run_with_irqs_off(irq_work_run);
    // A run detaches the list before calling anything, so the requeued item lands on a fresh list
    // and waits for the next run instead of looping in this one.
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_TRUE(irq_work_is_pending(&w));
    EXPECT_TRUE(irq_work_is_busy(&w)); // queued again: busy stays set
    run_with_irqs_off(irq_work_run);
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_FALSE(irq_work_is_busy(&w));
}

TEST_F(irq_work_test, ordinary_item_raises_the_decrementer_and_runs_from_its_interrupt)
{
    DEFINE_IRQ_WORK(w, record_run);
    DEFINE_IRQ_WORK(w2, record_run);
    hosted_dec_clear();
    {
        unsigned long flags;
        // Interrupts stay off so that the raise can be observed as pending without being
        // delivered.
        local_irq_save(flags);
        irq_work_queue(&w);
        hosted_clock_advance(1); // a decrementer written with 0 fires on the next tick
        EXPECT_TRUE(hosted_dec_pending());
        hosted_dec_clear();
        irq_work_queue(&w2); // the list was not empty: no second raise
        hosted_clock_advance(1);
        EXPECT_FALSE(hosted_dec_pending());
        // The earlier raise was cleared and w2 made none, so the decrementer is armed by hand to
        // get the interrupt that runs both items.
        set_dec(0);
        test_irq::set_tick([](pt_regs *) { irq_work_run(); });
        local_irq_restore(flags);
    }
    hosted_clock_advance(1);
    // Advancing the clock makes the interrupt pending; this is the point where it is delivered.
    hosted_irq_point();
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_EQ(irq_work_raised_list.first, nullptr);
}

TEST_F(irq_work_test, lazy_item_waits_for_the_tick)
{
    irq_work w = IRQ_WORK_INIT_LAZY(record_run);
    hosted_dec_clear();
    EXPECT_FALSE(irq_work_needs_cpu());
    EXPECT_TRUE(irq_work_queue(&w));
    hosted_clock_advance(1);
    EXPECT_FALSE(hosted_dec_pending());
    // The waiting item makes the CPU report that it still needs its tick, since no interrupt was
    // raised for it.
    EXPECT_TRUE(irq_work_needs_cpu());
    EXPECT_EQ(irq_work_raised_list.first, nullptr);
    run_with_irqs_off(irq_work_tick);
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_FALSE(irq_work_needs_cpu());
    // The ordinary run takes lazy items too.
    irq_work_queue(&w);
    run_with_irqs_off(irq_work_run);
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(irq_work_test, sync_on_an_idle_item_returns_at_once)
{
    DEFINE_IRQ_WORK(w, record_run);
    irq_work_sync(&w);
    irq_work_queue(&w);
    run_with_irqs_off(irq_work_run);
    // Sync waits for the busy flag to clear, so it returns here only because the run cleared it.
    irq_work_sync(&w);
    EXPECT_EQ(ran.size(), 1u);
}

TEST_F(irq_work_test, running_with_interrupts_enabled_is_fatal)
{
    DEFINE_IRQ_WORK(w, record_run);
    irq_work_queue(&w);
    // The death happens in a child process. The parent's item stays queued, and TearDown empties
    // the list.
    EXPECT_DEATH(irq_work_run(), "");
}
