// Interrupt state and delivery in the hosted layer, the preemption counter and the spin locks
// built on them.
#include "shared/irq_source.h"
#include <asm/delay.h>
#include <hosted/clock.h>
#include <hosted/irq.h>
#include <hosted/task.h>
#include <vorel/spinlock.h>

using namespace vorel;

namespace {

// One interrupt as its handler saw it. EE is sampled while the handler runs, while interrupted_msr
// comes from the saved registers, so a test can tell the handler's state from that of the code it
// interrupted.
struct delivery {
    u32 trap;
    bool ee_in_handler;
    unsigned long interrupted_msr;
    s32 preempt_count;
};
std::vector<delivery> deliveries;

void record(pt_regs *regs)
{
    deliveries.push_back({u32(regs->trap), !irqs_disabled(), regs->msr, preempt_count()});
}

// The external line is a level: if it stayed up, the interrupt would be taken again after the
// return. Lowering it here is what makes one raise give one entry.
void external_handler(pt_regs *regs)
{
    record(regs);
    hosted_set_external_level(false); // the handler acknowledges the device
}

void timer_handler(pt_regs *regs) { record(regs); }

struct irq_fixture : testing::Test {
    void SetUp() override
    {
        deliveries.clear();
        test_irq::set_external(external_handler);
        test_irq::set_tick(timer_handler);
    }
    std::vector<u32> traps()
    {
        std::vector<u32> t;
        for (auto &d : deliveries)
            t.push_back(d.trap);
        return t;
    }
};

} // namespace

TEST_F(irq_fixture, pending_interrupts_wait_for_ee_and_come_external_first)
{
    local_irq_disable();
    // The decrementer interrupts when it passes from 0 to -1, so one tick after this it is
    // pending.
    set_dec(0);
    hosted_clock_advance(1);
    hosted_set_external_level(true);
    hosted_irq_point();
    cpu_relax();
    udelay(10);
    EXPECT_TRUE(deliveries.empty()) << "nothing is taken while EE is clear";
    local_irq_enable();
    // One enable delivers both pending interrupts: 0x500 is the external vector, 0x900 the
    // decrementer's. The decrementer became due first, so the order shows priority and not
    // arrival.
    EXPECT_EQ(traps(), (std::vector<u32>{0x500, 0x900}));
    for (auto &d : deliveries) {
        EXPECT_FALSE(d.ee_in_handler) << "handlers run with EE clear";
        EXPECT_TRUE(d.interrupted_msr & MSR_EE);
    }
    EXPECT_TRUE(mfmsr() & MSR_EE) << "the return restores the interrupted MSR";
    EXPECT_FALSE(hosted_dec_pending());
    EXPECT_EQ(hosted_irq_count.external, 1u);
    EXPECT_EQ(hosted_irq_count.decrementer, 1u);
}

TEST_F(irq_fixture, delivery_points_are_enable_restore_relax_delay_and_idle)
{
    struct point {
        const char *name;
        void (*run)();
    };
    static const point points[] = {
        {"explicit point", [] { hosted_irq_point(); }},
        {"cpu_relax", [] { cpu_relax(); }},
        {"udelay", [] { udelay(1); }},
        {"restore with EE", [] {
             // The save finds EE set, so f holds it and the restore turns EE back on, which is
             // where the waiting interrupt is taken.
             unsigned long f;
             local_irq_save(f);
             local_irq_restore(f);
         }},
        {"idle", [] { hosted_wait_for_interrupt(); }},
    };
    for (auto &p : points) {
        deliveries.clear();
        hosted_set_external_level(true);
        EXPECT_TRUE(deliveries.empty()) << p.name << ": raising a line delivers nothing by itself";
        p.run();
        EXPECT_EQ(traps(), (std::vector<u32>{0x500})) << p.name;
    }
}

TEST_F(irq_fixture, nested_saves_deliver_only_at_the_outermost_restore)
{
    unsigned long outer, inner;
    local_irq_save(outer);
    // EE is already clear here, so inner records the disabled state and outer the enabled one.
    // Restoring inner therefore leaves interrupts off and the raised line waiting.
    local_irq_save(inner);
    EXPECT_TRUE(irqs_disabled_flags(inner));
    EXPECT_FALSE(irqs_disabled_flags(outer));
    hosted_set_external_level(true);
    local_irq_restore(inner);
    EXPECT_TRUE(irqs_disabled());
    EXPECT_TRUE(deliveries.empty());
    {
        irq_save_guard g;
        EXPECT_TRUE(irqs_disabled());
    }
    EXPECT_TRUE(deliveries.empty()) << "a guard restores the disabled state it found";
    local_irq_restore(outer);
    EXPECT_EQ(traps(), (std::vector<u32>{0x500}));
    EXPECT_FALSE(irqs_disabled());
}

TEST_F(irq_fixture, restore_changes_only_ee)
{
    unsigned long f;
    local_irq_save(f);
    mtmsr(mfmsr() | MSR_FP); // a facility enabled inside the section survives the restore
    local_irq_restore(f);
    EXPECT_EQ(mfmsr(), MSR_KERNEL | MSR_EE | MSR_FP);
}

TEST_F(irq_fixture, a_handler_that_enables_interrupts_takes_a_nested_one)
{
    // The external line goes down before EE is set, so the enable finds just the decrementer
    // pending. That one enters timer_handler inside this handler, giving 0x500 and then 0x900.
    test_irq::set_external([](pt_regs *regs) {
        record(regs);
        hosted_set_external_level(false);
        set_dec(0);
        hosted_clock_advance(1);
        local_irq_enable();
        local_irq_disable();
    });
    hosted_set_external_level(true);
    hosted_irq_point();
    ASSERT_EQ(traps(), (std::vector<u32>{0x500, 0x900}));
    EXPECT_TRUE(deliveries[1].interrupted_msr & MSR_EE) << "interrupted the handler after it enabled EE";
}

TEST_F(irq_fixture, a_line_its_handler_never_lowers_is_a_diagnosed_storm)
{
    test_irq::set_external([](pt_regs *) {});
    hosted_set_external_level(true);
    EXPECT_DEATH(hosted_irq_point(), "interrupt storm: the external interrupt stays asserted");
}

TEST_F(irq_fixture, idle_with_nothing_to_wait_for_is_quiescent)
{
    // No line is raised and no event is scheduled here, so nothing could end the wait; with a line
    // up the same call returns.
    EXPECT_DEATH(hosted_wait_for_interrupt(), "quiescent");
}

TEST(preempt, counter_fields_and_context_tests)
{
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_TRUE(preemptible());
    EXPECT_TRUE(in_task());
    preempt_count_add(HARDIRQ_OFFSET);
    EXPECT_TRUE(in_hardirq());
    EXPECT_TRUE(in_interrupt());
    EXPECT_FALSE(preemptible());
    preempt_count_sub(HARDIRQ_OFFSET);
    preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    EXPECT_TRUE(in_softirq());
    EXPECT_FALSE(in_serving_softirq());
    // Turns the disable offset D into the serving offset S, as D + (S - D) = S. in_serving_softirq
    // refused D but accepts S, and the single subtraction of S below then empties the field.
    preempt_count_add(SOFTIRQ_OFFSET - SOFTIRQ_DISABLE_OFFSET);
    EXPECT_TRUE(in_serving_softirq());
    preempt_count_sub(SOFTIRQ_OFFSET);
    preempt_count_add(NMI_OFFSET);
    EXPECT_TRUE(in_nmi());
    preempt_count_sub(NMI_OFFSET);
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_EQ(current_thread_info()->preempt_count, 0) << "the count is word 0 of the task";
    EXPECT_EQ(reinterpret_cast<void *>(current_thread_info()), static_cast<void *>(current));
}

TEST(spinlock, takes_no_storage)
{
    // The size is 4 + 0 + 4 bytes. An ordinary empty C++ class has size 1, which with padding
    // would make this 12.
    struct holder {
        u32 a;
        spinlock_t lock;
        u32 b;
    };
    EXPECT_EQ(sizeof(holder), 8u);
    EXPECT_EQ(sizeof(spinlock_t), 0u);
}

TEST(spinlock, forms_disable_preemption_and_interrupts_as_named)
{
    DEFINE_SPINLOCK(lock);
    DEFINE_RWLOCK(rw);
    spin_lock(&lock);
    EXPECT_EQ(preempt_count(), 1);
    EXPECT_FALSE(irqs_disabled());
    // The same lock is taken again while held. With no storage it has no owner to wait for, so the
    // nesting shows in the preemption count and EE alone.
    spin_lock_irq(&lock);
    EXPECT_EQ(preempt_count(), 2);
    EXPECT_TRUE(irqs_disabled());
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    EXPECT_TRUE(irqs_disabled_flags(flags));
    EXPECT_EQ(preempt_count(), 3);
    read_lock(&rw);
    EXPECT_EQ(preempt_count(), 4);
    read_unlock(&rw);
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_TRUE(irqs_disabled()) << "irqsave restores the disabled state it found";
    // Unlike the irqrestore form, spin_unlock_irq enables interrupts unconditionally, although the
    // first spin_lock is still held and the count is 1.
    spin_unlock_irq(&lock);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_TRUE(spin_trylock(&lock));
    EXPECT_EQ(preempt_count(), 2);
    spin_unlock(&lock);
    spin_unlock(&lock);
    EXPECT_EQ(preempt_count(), 0);
    {
        spin_lock_irqsave_guard g(lock);
        EXPECT_TRUE(irqs_disabled());
        EXPECT_EQ(preempt_count(), 1);
    }
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(preempt_count(), 0);
}

