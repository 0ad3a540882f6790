// Run-once sites: the function runs exactly once, also when an interrupt handler reaches the
// same site while the first run is in progress (the shared lock keeps interrupts out).
#include "shared/irq_source.h"
#include <vector>

#include <hosted/irq.h>
#include <vorel/irqflags.h>
#include <vorel/once.h>
#include <vorel/preempt.h>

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
