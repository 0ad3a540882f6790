// Run-once sites: the function runs exactly once, also when an interrupt handler reaches the
// same site while the first run is in progress (the shared lock keeps interrupts out); the
// site's key is disabled by a work item after the first run (the sleepable form disables it at
// once), and stays enabled when that work item cannot be allocated.
#include "shared/irq_source.h"
#include <vector>

#include <hosted/irq.h>
#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>
#include <vorel/irqflags.h>
#include <vorel/module.h>
#include <vorel/once.h>
#include <vorel/preempt.h>
#include <vorel/workqueue.h>
#include <tests/shared/wq_env.h>

using namespace vorel;

namespace {

std::vector<int> runs;
std::vector<bool> handler_results;

void record(int v) { runs.push_back(v); }

bool the_site(int v) { return DO_ONCE(record, v); }

// A second site calling the first from inside its once-function.
void raise_interrupt_then_record(int v)
{
    EXPECT_TRUE(irqs_disabled()) << "the once-function runs with interrupts off";
    hosted_set_external_level(true);
    hosted_irq_point(); // would be taken here if interrupts were on
    record(v);
}
bool racing_site(int v) { return DO_ONCE(raise_interrupt_then_record, v); }

} // namespace

TEST(once, runs_its_function_exactly_once)
{
    runs.clear();
    local_irq_enable();
    EXPECT_TRUE(the_site(1));
    EXPECT_FALSE(the_site(2));
    EXPECT_FALSE(the_site(3));
    EXPECT_EQ(runs, std::vector<int>{1});
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(preempt_count(), 0);
}

TEST(once, an_interrupt_reaching_the_site_during_the_first_run_does_nothing)
{
    runs.clear();
    handler_results.clear();
    local_irq_enable();
    test_irq::set_external([](pt_regs *) {
        hosted_set_external_level(false);
        handler_results.push_back(racing_site(99));
    });
    EXPECT_TRUE(racing_site(7));
    test_irq::set_external(nullptr);
    // The interrupt came at the unlock, after the site was marked done.
    EXPECT_EQ(handler_results, std::vector<bool>{false});
    EXPECT_EQ(runs, std::vector<int>{7});
    EXPECT_FALSE(racing_site(8));
    EXPECT_EQ(runs, std::vector<int>{7});
}

namespace {

bool sleepable_site(int v) { return DO_ONCE_SLEEPABLE(record, v); }

// Keys are switched, and their sites patched, once the jump-label table is set up; work records
// come from the kernel's allocator.
struct key_fixture : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        wq_test::online();
        hosted_alloc_faults = {};
        jump_label_init();
        local_irq_enable();
        // Earlier sites' disabling work runs now, out of the way of the counts.
        wq_test::settle(); // the test task cannot sleep: the workers run what is queued
    }
    void TearDown() override { hosted_alloc_faults = {}; }
};
using once_keys = key_fixture;

} // namespace

TEST_F(once_keys, the_sleepable_form_runs_once)
{
    runs.clear();
    EXPECT_TRUE(sleepable_site(1));
    EXPECT_FALSE(sleepable_site(2));
    EXPECT_EQ(runs, std::vector<int>{1});
    EXPECT_EQ(preempt_count(), 0);
}

TEST_F(once_keys, the_sleepable_done_disables_the_key_at_once)
{
    static bool done;
    static DEFINE_STATIC_KEY_TRUE(key);
    ASSERT_TRUE(__do_once_sleepable_start(&done));
    __do_once_sleepable_done(&done, &key, nullptr);
    EXPECT_TRUE(done);
    EXPECT_FALSE(static_key_enabled(&key)) << "no work item involved";
    EXPECT_FALSE(__do_once_sleepable_start(&done)) << "done, and the mutex was released";
}

TEST_F(once_keys, the_key_is_disabled_by_a_work_item_after_the_first_run)
{
    static bool done;
    static DEFINE_STATIC_KEY_TRUE(key);
    long live = hosted_alloc_faults.live_kmalloc;
    unsigned long flags;
    ASSERT_TRUE(__do_once_start(&done, &flags));
    EXPECT_TRUE(irqs_disabled());
    __do_once_done(&done, &key, &flags, nullptr);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_TRUE(static_key_enabled(&key)) << "the disable waits for the work item";
    EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live + 1);
    wq_test::settle(); // the test task cannot sleep: the workers run what is queued
    EXPECT_FALSE(static_key_enabled(&key));
    EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live) << "the work record is freed";
}

TEST_F(once_keys, without_a_work_record_the_key_stays_enabled)
{
    static bool done;
    static DEFINE_STATIC_KEY_TRUE(key);
    unsigned long flags;
    ASSERT_TRUE(__do_once_start(&done, &flags));
    hosted_alloc_faults.fail_kmalloc = true;
    __do_once_done(&done, &key, &flags, nullptr);
    hosted_alloc_faults.fail_kmalloc = false;
    wq_test::settle(); // the test task cannot sleep: the workers run what is queued
    EXPECT_TRUE(static_key_enabled(&key));
    EXPECT_FALSE(__do_once_start(&done, &flags)) << "the site is done all the same";
}

// A site in a module pins the module until the work item has disabled its key.
TEST_F(once_keys, a_modules_site_holds_a_reference_until_its_key_is_disabled)
{
    static bool done;
    static DEFINE_STATIC_KEY_TRUE(key);
    static module owner{};
    atomic_set(&owner.refcnt, 1);
    unsigned long flags;
    ASSERT_TRUE(__do_once_start(&done, &flags));
    __do_once_done(&done, &key, &flags, &owner);
    EXPECT_EQ(atomic_read(&owner.refcnt), 2);
    wq_test::settle(); // the test task cannot sleep: the workers run what is queued
    EXPECT_FALSE(static_key_enabled(&key));
    EXPECT_EQ(atomic_read(&owner.refcnt), 1);
}
