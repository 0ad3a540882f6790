// Flow handlers: one table over the line kinds and the line's condition at delivery, with the
// chip calls in order and the state left behind; then the edge replay, the chip flags, lazy
// disabling and the delivery entry's refusals and warnings.
#include "irq_env.h"

namespace irq_test {
namespace {

int handler_runs;
irqreturn_t handled(int, void *)
{
    handler_runs++;
    return IRQ_HANDLED;
}

enum class cond { no_action, disabled, in_progress, normal, oneshot };
const char *cond_name(cond c)
{
    static const char *n[] = {"no action", "disabled", "in progress", "normal", "one-shot"};
    return n[int(c)];
}

struct flow_case {
    const char *flow_name;
    irq_flow_handler_t flow;
    cond c;
    const char *calls; // chip calls of the delivery
    int runs;          // handler runs
    bool masked;       // IRQD_IRQ_MASKED after
    bool pending;      // IRQS_PENDING after
};

// Expected calls follow the flow handlers' rules: level lines mask and ack first and unmask
// when handled with no one-shot thread outstanding; edge lines ack and run, or mask, ack and
// owe the delivery; fasteoi lines end the interrupt, masking when they cannot run; simple
// lines never touch the chip.  One-shot here is a one-shot line whose thread is outstanding.
const flow_case flow_cases[] = {
    {"level", handle_level_irq, cond::no_action, "mask,ack", 0, true, true},
    {"level", handle_level_irq, cond::disabled, "mask,ack", 0, true, true},
    {"level", handle_level_irq, cond::in_progress, "mask,ack", 0, true, false},
    {"level", handle_level_irq, cond::normal, "mask,ack,unmask", 1, false, false},
    {"level", handle_level_irq, cond::oneshot, "mask,ack", 1, true, false},
    {"edge", handle_edge_irq, cond::no_action, "mask,ack", 0, true, true},
    {"edge", handle_edge_irq, cond::disabled, "mask,ack", 0, true, true},
    {"edge", handle_edge_irq, cond::in_progress, "mask,ack", 0, true, true},
    {"edge", handle_edge_irq, cond::normal, "ack", 1, false, false},
    {"edge", handle_edge_irq, cond::oneshot, "ack", 1, false, false},
    {"fasteoi", handle_fasteoi_irq, cond::no_action, "mask,eoi", 0, true, true},
    {"fasteoi", handle_fasteoi_irq, cond::disabled, "mask,eoi", 0, true, true},
    {"fasteoi", handle_fasteoi_irq, cond::in_progress, "eoi", 0, false, false},
    {"fasteoi", handle_fasteoi_irq, cond::normal, "eoi", 1, false, false},
    {"fasteoi", handle_fasteoi_irq, cond::oneshot, "mask,eoi", 1, true, false},
    {"simple", handle_simple_irq, cond::no_action, "", 0, false, true},
    {"simple", handle_simple_irq, cond::disabled, "", 0, false, true},
    {"simple", handle_simple_irq, cond::in_progress, "", 0, false, false},
    {"simple", handle_simple_irq, cond::normal, "", 1, false, false},
    {"simple", handle_simple_irq, cond::oneshot, "", 1, false, false},
};

TEST_F(irq_env, flow_handlers_drive_the_chip_by_line_kind_and_condition)
{
    int dev;
    for (const flow_case &fc : flow_cases) {
        SCOPED_TRACE(std::string(fc.flow_name) + ", " + cond_name(fc.c));
        unsigned int irq = new_line(&test_chip, fc.flow);
        irq_desc *desc = irq_to_desc(irq);
        chip_log.clear();
        ASSERT_EQ(request_irq(irq, handled, 0, "dev", &dev), 0);
        EXPECT_EQ(chip_log, "unmask") << "the request starts the line";
        EXPECT_FALSE(desc->state & (IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED));
        irqaction *saved = desc->action;
        switch (fc.c) {
        case cond::no_action:
            desc->action = nullptr;
            break;
        case cond::disabled:
            disable_irq_nosync(irq);
            break;
        case cond::in_progress:
            desc->state |= IRQD_IRQ_INPROGRESS;
            break;
        case cond::normal:
            break;
        case cond::oneshot:
            desc->istate |= IRQS_ONESHOT;
            desc->threads_oneshot = 1;
            break;
        }
        chip_log.clear();
        handler_runs = 0;
        u32 count = desc->tot_count;
        EXPECT_EQ(deliver(irq), 0);
        EXPECT_EQ(chip_log, fc.calls);
        EXPECT_EQ(handler_runs, fc.runs);
        EXPECT_EQ(bool(desc->state & IRQD_IRQ_MASKED), fc.masked);
        EXPECT_EQ(bool(desc->istate & IRQS_PENDING), fc.pending);
        EXPECT_EQ(desc->tot_count - count, u32(fc.runs)) << "only handled deliveries are counted";
        EXPECT_FALSE(fc.c != cond::in_progress && (desc->state & IRQD_IRQ_INPROGRESS));
        desc->action = saved;
        desc->state &= ~IRQD_IRQ_INPROGRESS;
        desc->threads_oneshot = 0;
        desc->istate &= ~IRQS_ONESHOT;
    }
}

unsigned int replay_irq;
int replay_runs;
irqreturn_t edge_arrives_while_running(int, void *)
{
    // A second edge while the handlers run: the nested delivery finds the line in progress.
    if (replay_runs++ == 0)
        generic_handle_irq(replay_irq);
    return IRQ_HANDLED;
}

TEST_F(irq_env, an_edge_during_the_handlers_runs_them_again)
{
    int dev;
    replay_irq = new_line(&test_chip, handle_edge_irq);
    replay_runs = 0;
    ASSERT_EQ(request_irq(replay_irq, edge_arrives_while_running, 0, "dev", &dev), 0);
    chip_log.clear();
    deliver(replay_irq);
    EXPECT_EQ(replay_runs, 2);
    EXPECT_EQ(chip_log, "ack,mask,ack,unmask");
    EXPECT_FALSE(irq_to_desc(replay_irq)->istate & IRQS_PENDING);
}

TEST_F(irq_env, fasteoi_chip_flags_hold_back_the_end_of_interrupt)
{
    int dev;
    // 0x2: no end of interrupt when nothing was handled.
    unsigned int a = new_line(&test_chip_eoi_if_handled, handle_fasteoi_irq);
    ASSERT_EQ(request_irq(a, handled, 0, "dev", &dev), 0);
    irq_desc *da = irq_to_desc(a);
    irqaction *saved = da->action;
    da->action = nullptr;
    chip_log.clear();
    deliver(a);
    EXPECT_EQ(chip_log, "mask");
    da->action = saved;
    // 0x40: a one-shot line whose thread is outstanding leaves the end of interrupt to it.
    unsigned int b = new_line(&test_chip_eoi_threaded, handle_fasteoi_irq);
    ASSERT_EQ(request_irq(b, handled, 0, "dev", &dev), 0);
    irq_desc *db = irq_to_desc(b);
    db->istate |= IRQS_ONESHOT;
    db->threads_oneshot = 1;
    chip_log.clear();
    deliver(b);
    EXPECT_EQ(chip_log, "mask");
    // The thread's unmask ends it first.
    db->threads_oneshot = 0;
    chip_log.clear();
    unmask_threaded_irq(db);
    EXPECT_EQ(chip_log, "eoi,unmask");
}

TEST_F(irq_env, disabling_is_lazy_until_the_next_delivery)
{
    int dev;
    unsigned int irq = new_line(&test_chip, handle_edge_irq);
    ASSERT_EQ(request_irq(irq, handled, 0, "dev", &dev), 0);
    irq_desc *desc = irq_to_desc(irq);
    chip_log.clear();
    disable_irq_nosync(irq);
    EXPECT_EQ(chip_log, "") << "no irq_disable slot: the line stays unmasked";
    EXPECT_TRUE(desc->state & IRQD_IRQ_DISABLED);
    EXPECT_FALSE(desc->state & IRQD_IRQ_MASKED);
    handler_runs = 0;
    deliver(irq);
    EXPECT_EQ(chip_log, "mask,ack");
    EXPECT_EQ(handler_runs, 0);
    EXPECT_TRUE(desc->istate & IRQS_PENDING);
    // With IRQ_DISABLE_UNLAZY the disable masks at once.
    enable_irq(irq);
    irq_set_status_flags(irq, IRQ_DISABLE_UNLAZY);
    chip_log.clear();
    disable_irq_nosync(irq);
    EXPECT_TRUE(desc->state & IRQD_IRQ_MASKED);
}

irqreturn_t wakes_no_thread(int, void *) { return IRQ_WAKE_THREAD; }
irqreturn_t enables_interrupts(int, void *)
{
    local_irq_enable();
    return IRQ_HANDLED;
}

TEST_F(irq_env, the_delivery_entry_refuses_and_warns)
{
    EXPECT_EQ(handle_irq_desc(nullptr), -EINVAL);
    EXPECT_EQ(generic_handle_irq(IRQ_NOTCONNECTED), -EINVAL);

    int dev;
    unsigned int irq = new_line(&test_chip, handle_simple_irq);
    ASSERT_EQ(request_irq(irq, handled, 0, "dev", &dev), 0);
    irqd_set_handle_enforce_irqctx(irq_get_irq_data(irq));
    handler_runs = 0;
    warns->take();
    {
        irq_save_guard g;
        EXPECT_EQ(generic_handle_irq(irq), -EPERM) << "outside hard-interrupt context";
    }
    EXPECT_EQ(warns->traps, 1);
    EXPECT_EQ(handler_runs, 0);
    EXPECT_EQ(deliver(irq), 0);
    EXPECT_EQ(handler_runs, 1);

    // IRQ_WAKE_THREAD without a thread function: logged once per action.
    unsigned int w = new_line(&test_chip, handle_simple_irq);
    ASSERT_EQ(request_irq(w, wakes_no_thread, IRQF_SHARED, "nothread", &dev), 0);
    int dev2;
    ASSERT_EQ(request_irq(w, wakes_no_thread, IRQF_SHARED, "other", &dev2), 0);
    test_log::clear();
    for (int i = 0; i < 3; i++)
        deliver(w);
    std::string log = test_log::plain();
    const std::string line1 = "IRQ " + std::to_string(w) +
                              " device nothread returned IRQ_WAKE_THREAD but no thread function available.\n";
    const std::string line2 = "IRQ " + std::to_string(w) +
                              " device other returned IRQ_WAKE_THREAD but no thread function available.\n";
    EXPECT_EQ(log.find(line1), log.rfind(line1));
    EXPECT_NE(log.find(line1), std::string::npos) << log;
    EXPECT_NE(log.find(line2), std::string::npos) << log;

    // A handler that enables interrupts is warned about; they are off again afterwards.
    unsigned int e = new_line(&test_chip, handle_simple_irq);
    ASSERT_EQ(request_irq(e, enables_interrupts, 0, "ee", &dev), 0);
    warns->take();
    int traps = warns->traps;
    unsigned long flags = arch_local_irq_save();
    irq_enter();
    generic_handle_irq(e);
    EXPECT_TRUE(irqs_disabled());
    irq_exit();
    arch_local_irq_restore(flags);
    EXPECT_EQ(warns->traps, traps + 1);
    std::string wt = warns->take();
    EXPECT_NE(wt.find("irq " + std::to_string(e) + " handler "), std::string::npos) << wt;
    EXPECT_NE(wt.find(" enabled interrupts\n"), std::string::npos) << wt;
}

TEST_F(irq_env, a_null_chip_selects_no_irq_chip_and_a_bad_delivery_is_reported)
{
    unsigned int irq = new_line(&test_chip, handle_simple_irq);
    EXPECT_EQ(irq_set_chip(irq, nullptr), 0);
    EXPECT_EQ(irq_get_irq_data(irq)->chip, &no_irq_chip);
    EXPECT_EQ(irq_set_chip(IRQ_NOTCONNECTED, &test_chip), -EINVAL);
    irq_set_handler(irq, nullptr);
    test_log::clear();
    deliver(irq);
    char want[64];
    snprintf(want, sizeof want, "unexpected IRQ trap at vector %02x\n", irq);
    EXPECT_NE(test_log::plain().find(want), std::string::npos) << test_log::plain();
}

} // namespace
} // namespace irq_test
