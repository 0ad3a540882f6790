// Requesting and freeing handlers: the refusals as a table, sharing, one-shot masks, the names
// free_irq gives back; handler threads and their one-shot masking, forced threading, the
// disable/enable nesting and synchronize_irq.
#include "irq_env.h"

#include <vorel/sched.h>
#include <vorel/task.h>

namespace irq_test {
namespace {

// Claims the delivery without looking at its arguments, so a test can pass any address as dev_id
// and check only what requesting and freeing do.
irqreturn_t handled(int, void *) { return IRQ_HANDLED; }

// One refused request per row, with the error it must get. The row holds choices, not the line or
// the dev_id themselves, because both come into being only inside the test.
struct request_case {
    const char *what;
    bool fixed_irq;       // use IRQ_NOTCONNECTED instead of a fresh line
    bool no_chip;         // the line keeps no_irq_chip
    irq_handler_t handler;
    irq_handler_t thread_fn;
    unsigned long flags;
    // False passes a null dev_id; true passes the address of a local in the test.
    bool dev;
    int err;
};

// Most rows expect the same -EINVAL, so a row must break just the rule it names or it would pass
// for another reason. That is why the no-suspend row also sets IRQF_SHARED: without it the rule of
// the row before, conditional suspend needs sharing, would already refuse it.
const request_case request_cases[] = {
    {"not connected", true, false, handled, nullptr, 0, true, -ENOTCONN},
    {"shared without dev_id", false, false, handled, nullptr, IRQF_SHARED, false, -EINVAL},
    {"shared and not auto-enabled", false, false, handled, nullptr, IRQF_SHARED | IRQF_NO_AUTOEN, true, -EINVAL},
    {"conditional suspend without sharing", false, false, handled, nullptr, IRQF_COND_SUSPEND, true, -EINVAL},
    {"no-suspend with conditional suspend", false, false, handled, nullptr,
     IRQF_SHARED | IRQF_NO_SUSPEND | IRQF_COND_SUSPEND, true, -EINVAL},
    {"no handler and no thread", false, false, nullptr, nullptr, 0, true, -EINVAL},
    {"no chip", false, true, handled, nullptr, 0, true, -ENOSYS},
};

TEST_F(irq_env, requests_are_refused_by_rule)
{
    // Only the address is used, as a dev_id that is not null; the value is neither set nor read.
    int dev;
    for (const request_case &rc : request_cases) {
        SCOPED_TRACE(rc.what);
        // Each row gets its own line, so no chip or action carries over from the row before.
        // new_line has already cleared IRQ_NOREQUEST, which leaves the row's own rule as the cause
        // of the refusal.
        unsigned int irq = rc.fixed_irq ? IRQ_NOTCONNECTED : new_line(&test_chip, handle_level_irq);
        if (rc.no_chip)
            irq_set_chip(irq, nullptr);
        EXPECT_EQ(request_threaded_irq(irq, rc.handler, rc.thread_fn, rc.flags, "dev", rc.dev ? &dev : nullptr),
                  rc.err);
        // A refusal must leave no half-installed action behind. IRQ_NOTCONNECTED stands for no
        // line, so there is nothing to look at in that row.
        if (!rc.fixed_irq)
            EXPECT_FALSE(irq_has_action(irq));
    }
    // A line whose requests are not allowed yet.
    int irq = irq_alloc_descs(-1, 100, 1, -1);
    // Allocated without new_line, which would clear the IRQ_NOREQUEST this step depends on, so the
    // number has to be recorded by hand for TearDown to free it.
    lines.push_back(unsigned(irq));
    EXPECT_EQ(request_irq(unsigned(irq), handled, 0, "dev", &dev), -EINVAL);
}

TEST_F(irq_env, shared_lines_must_agree_on_trigger_and_one_shot)
{
    int a, b;
    unsigned int irq = new_line(&test_chip, handle_level_irq);
    ASSERT_EQ(request_irq(irq, handled, IRQF_SHARED | IRQ_TYPE_LEVEL_HIGH, "first", &a), 0);
    // The comparison below is with the whole log, not a search in it, so anything logged earlier
    // has to go first.
    test_log::clear();
    EXPECT_EQ(request_irq(irq, handled, IRQF_SHARED | IRQ_TYPE_EDGE_RISING, "second", &b), -EBUSY);
    char want[128];
    snprintf(want, sizeof want, "genirq: Flags mismatch irq %u. %08x (%s) vs. %08x (%s)\n", irq,
             IRQF_SHARED | IRQ_TYPE_LEVEL_HIGH, "first", IRQF_SHARED | IRQ_TYPE_EDGE_RISING, "second");
    EXPECT_EQ(test_log::plain(), want);
    // A probe that expects the mismatch says nothing.
    test_log::clear();
    EXPECT_EQ(request_irq(irq, handled, IRQF_SHARED | IRQF_PROBE_SHARED | IRQ_TYPE_EDGE_RISING, "probe", &b), -EBUSY);
    EXPECT_EQ(test_log::plain(), "");
    // The same dev_id was refused twice above and is accepted now that the trigger agrees: the
    // refusals left neither an action nor a changed trigger on the line.
    EXPECT_EQ(request_irq(irq, handled, IRQF_SHARED | IRQ_TYPE_LEVEL_HIGH, "second", &b), 0);
    EXPECT_TRUE(irq_to_desc(irq)->state & IRQD_LEVEL);
}

TEST_F(irq_env, thirty_two_one_shot_actions_fill_a_line)
{
    // Sharers are told apart by dev_id, so each needs an address of its own: 32 to fill the line
    // and one more to overflow it.
    static int devs[33];
    unsigned int irq = new_line(&test_chip, handle_level_irq);
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(request_irq(irq, handled, IRQF_SHARED | IRQF_ONESHOT, "os", &devs[i]), 0) << i;
    // Each one-shot action on a line owns one bit of a mask, so the line can tell when all its
    // threads are done. The first gets bit 0, value 1, and the 32nd gets bit 31; the next request
    // then finds no bit left and is refused with -EBUSY. Freeing devs[5] returns a single bit,
    // enough for one more request.
    EXPECT_EQ(irq_to_desc(irq)->action->thread_mask, 1u);
    EXPECT_EQ(request_irq(irq, handled, IRQF_SHARED | IRQF_ONESHOT, "os", &devs[32]), -EBUSY);
    EXPECT_STREQ(static_cast<const char *>(free_irq(irq, &devs[5])), "os");
    EXPECT_EQ(request_irq(irq, handled, IRQF_SHARED | IRQF_ONESHOT, "os", &devs[32]), 0) << "bit 5 is free again";
}

TEST_F(irq_env, free_irq_gives_back_the_name_and_keeps_the_other_handlers)
{
    // c is never requested: its address is a dev_id the line does not know.
    int a, b, c;
    unsigned int irq = new_line(&test_chip, handle_level_irq);
    ASSERT_EQ(request_irq(irq, handled, IRQF_SHARED, "alpha", &a), 0);
    ASSERT_EQ(request_irq(irq, handled, IRQF_SHARED, "beta", &b), 0);
    warns->take();
    // The trap count runs on across warnings, so the test compares it with a value taken just
    // before the step that must warn.
    int traps = warns->traps;
    EXPECT_EQ(free_irq(irq, &c), nullptr);
    EXPECT_EQ(warns->traps, traps + 1);
    EXPECT_NE(warns->take().find("Trying to free already-free IRQ " + std::to_string(irq)), std::string::npos);
    EXPECT_EQ(free_irq(IRQ_NOTCONNECTED, &a), nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(free_irq(irq, &a))), "alpha");
    ASSERT_TRUE(irq_has_action(irq));
    EXPECT_STREQ(irq_to_desc(irq)->action->name, "beta");
    // Cleared so that the log shows the last free alone. The test chip has no callback of its own
    // for shutting down, which is why the shutdown appears as a plain mask.
    chip_log.clear();
    EXPECT_STREQ(static_cast<const char *>(free_irq(irq, &b)), "beta");
    EXPECT_EQ(chip_log, "mask") << "the last free shuts the line down";
    EXPECT_TRUE(irq_to_desc(irq)->state & IRQD_IRQ_DISABLED);
}

TEST_F(irq_env, disable_and_enable_nest)
{
    int dev;
    unsigned int irq = new_line(&test_chip, handle_level_irq);
    ASSERT_EQ(request_irq(irq, handled, 0, "dev", &dev), 0);
    irq_desc *desc = irq_to_desc(irq);
    // The depth goes 1, 2 with the two disables, then 1 with the first enable, so the line is
    // still off; only the second enable brings it to 0 and turns it on.
    disable_irq(irq);
    disable_irq(irq);
    enable_irq(irq);
    EXPECT_TRUE(desc->state & IRQD_IRQ_DISABLED);
    EXPECT_EQ(desc->depth, 1u);
    enable_irq(irq);
    EXPECT_FALSE(desc->state & IRQD_IRQ_DISABLED);
    EXPECT_EQ(desc->depth, 0u);
    warns->take();
    int traps = warns->traps;
    // One enable too many, at depth 0. It must warn and leave the depth at 0; an unsigned count
    // taken below that would wrap and the line would look disabled many times over.
    enable_irq(irq);
    EXPECT_EQ(warns->traps, traps + 1);
    EXPECT_NE(warns->take().find("Unbalanced enable for IRQ " + std::to_string(irq) + "\n"), std::string::npos);
    EXPECT_EQ(desc->depth, 0u);
    // IRQF_NO_AUTOEN leaves a new line disabled at depth 1.
    unsigned int other = new_line(&test_chip, handle_level_irq);
    // The same dev_id serves on two lines at once: it has to be unique only among the actions of
    // one line.
    ASSERT_EQ(request_irq(other, handled, IRQF_NO_AUTOEN, "dev", &dev), 0);
    EXPECT_EQ(irq_to_desc(other)->depth, 1u);
    EXPECT_TRUE(irq_to_desc(other)->state & IRQD_IRQ_DISABLED);
}

// ---- handler threads ----

struct thread_seen {
    // thread_fn fills these in from the handler thread, and the test reads them once
    // synchronize_irq has returned. Each test that uses them resets them first.
    int runs = 0;
    // Sampled inside the thread function, since the mask is gone again by the time the test can
    // look.
    bool masked_while_running = false;
    std::string comm;
    task_struct *task = nullptr;
};
thread_seen seen;
unsigned int threaded_irq;

// Serves in two roles: as the thread function of a one-shot request, and under forced threading as
// the function of the secondary action. Recording current shows which thread ran it.
irqreturn_t thread_fn(int irq, void *)
{
    seen.runs++;
    seen.masked_while_running = irq_to_desc(unsigned(irq))->state & IRQD_IRQ_MASKED;
    seen.comm = current->comm;
    seen.task = current;
    return IRQ_HANDLED;
}

TEST_F(irq_env, a_threaded_one_shot_level_line_stays_masked_until_its_thread_returns)
{
    seen = {};
    threaded_irq = new_line(&test_chip, handle_level_irq);
    // Making the handler thread, waiting for it in synchronize_irq and stopping it in free_irq can
    // all sleep, so the body runs as a process.
    kthread_test::run_as_process1([&] {
        static int dev;
        // With a null handler the kernel puts in a default one that only wakes the thread. The
        // work is then all in thread_fn, and IRQF_ONESHOT keeps the line masked until it is done.
        ASSERT_EQ(request_threaded_irq(threaded_irq, nullptr, thread_fn, IRQF_ONESHOT, "tdev", &dev), 0);
        irq_desc *desc = irq_to_desc(threaded_irq);
        ASSERT_TRUE(desc->action->thread);
        EXPECT_EQ(std::string(desc->action->thread->comm), "irq/" + std::to_string(threaded_irq) + "-tdev");
        chip_log.clear();
        deliver(threaded_irq);
        // Whether the thread has already run when deliver returns is up to the scheduler. The
        // state in between is checked only if it has not; the checks after synchronize_irq hold
        // either way.
        if (seen.runs == 0) {
            EXPECT_EQ(chip_log, "mask,ack") << "the thread has not run: the line stays masked";
            EXPECT_TRUE(desc->state & IRQD_IRQ_MASKED);
        }
        synchronize_irq(threaded_irq);
        EXPECT_EQ(seen.runs, 1) << "synchronize_irq waits for the thread";
        EXPECT_TRUE(seen.masked_while_running);
        EXPECT_FALSE(desc->state & IRQD_IRQ_MASKED);
        // The level flow masks and acks on entry. It leaves out the unmask because the action's
        // bit is set in threads_oneshot; the thread clears that bit when thread_fn returns and
        // unmasks once no bit is left.
        EXPECT_EQ(chip_log, "mask,ack,unmask");
        EXPECT_EQ(atomic_read(&desc->threads_handled), 1);
        EXPECT_EQ(desc->threads_oneshot, 0u);
        // A request with a NULL handler must be one-shot.
        unsigned int other = new_line(&test_chip, handle_level_irq);
        // Without one-shot, a level line would be unmasked while the device still asserts it, and
        // would interrupt again before the thread could quiet the device. The request is therefore
        // refused, with a message naming the line.
        test_log::clear();
        static int dev2;
        EXPECT_EQ(request_threaded_irq(other, nullptr, thread_fn, 0, "bad", &dev2), -EINVAL);
        EXPECT_NE(test_log::plain().find("genirq: Threaded irq requested with handler=NULL and !ONESHOT for bad (irq " +
                                         std::to_string(other) + ")\n"),
                  std::string::npos);
        // Freed here and not left to TearDown, because stopping the thread has to wait for it and
        // needs the process context of this body.
        EXPECT_STREQ(static_cast<const char *>(free_irq(threaded_irq, &dev)), "tdev");
    });
}

int primary_runs;
// Asks for its thread on each run. As an ordinary handler that would wake the action's own thread;
// once forced into a thread itself, the same result wakes the secondary.
irqreturn_t primary(int, void *)
{
    primary_runs++;
    return IRQ_WAKE_THREAD;
}

TEST_F(irq_env, threadirqs_moves_the_primary_handler_into_a_thread_and_makes_a_secondary)
{
    seen = {};
    primary_runs = 0;
    threaded_irq = new_line(&test_chip, handle_level_irq);
    // Must be set before the request: the handlers are rearranged when the action is set up, not
    // at delivery.
    force_irqthreads_key = true;
    kthread_test::run_as_process1([&] {
        static int dev;
        ASSERT_EQ(request_threaded_irq(threaded_irq, primary, thread_fn, 0, "fdev", &dev), 0);
        irq_desc *desc = irq_to_desc(threaded_irq);
        irqaction *a = desc->action;
        ASSERT_TRUE(a->secondary);
        EXPECT_TRUE(a->flags & IRQF_ONESHOT);
        EXPECT_EQ(a->thread_fn, primary);
        EXPECT_EQ(std::string(a->thread->comm), "irq/" + std::to_string(threaded_irq) + "-fdev");
        EXPECT_EQ(std::string(a->secondary->thread->comm), "irq/" + std::to_string(threaded_irq) + "-s-fdev");
        deliver(threaded_irq);
        EXPECT_EQ(primary_runs, 0) << "the requested handler runs in the thread";
        // The work is a chain of two threads: the first runs primary, whose result wakes the
        // second. The pause between the two waits gives the secondary its turn before the counts
        // are read.
        synchronize_irq(threaded_irq);
        kthread_test::let_others_run();
        synchronize_irq(threaded_irq);
        EXPECT_EQ(primary_runs, 1);
        EXPECT_EQ(seen.runs, 1) << "its IRQ_WAKE_THREAD woke the secondary";
        EXPECT_EQ(seen.task, a->secondary->thread);
        // The action and its secondary go with this call, so the comparison through a above has to
        // come first.
        free_irq(threaded_irq, &dev);
    });
    // Reached even if an ASSERT in the body fails, since that returns from the lambda only, so the
    // setting does not outlive the test.
    force_irqthreads_key = false;
}

} // namespace
} // namespace irq_test

namespace irq_test {
namespace {

irqreturn_t percpu_handled(int, void *) { return IRQ_HANDLED; }

TEST_F(irq_env, per_cpu_lines_are_enabled_per_cpu_and_refuse_overlaps)
{
    static int cookie, other;
    unsigned int irq = new_line(&test_chip, handle_percpu_irq);
    // The order is fixed: irq_set_percpu_devid first, and only once, then the per-CPU request.
    // After it the line takes no plain request either.
    EXPECT_EQ(request_percpu_irq(irq, percpu_handled, "timer", &cookie), -EINVAL) << "not a per-CPU line yet";
    ASSERT_EQ(irq_set_percpu_devid(irq), 0);
    EXPECT_EQ(irq_set_percpu_devid(irq), -EINVAL) << "already per-CPU";
    warns->take();
    EXPECT_EQ(request_irq(irq, percpu_handled, 0, "plain", &cookie), -EINVAL);
    ASSERT_EQ(request_percpu_irq(irq, percpu_handled, "timer", &cookie), 0);
    test_log::clear();
    // Neither request names an affinity, so both cover all CPUs. A different dev_id does not help:
    // handlers may share a per-CPU line only if their CPUs are disjoint.
    EXPECT_EQ(request_percpu_irq(irq, percpu_handled, "again", &other), -EINVAL);
    EXPECT_NE(test_log::plain().find("genirq: Overlapping affinities for again (irq " + std::to_string(irq) +
                                     ") on irqchip test.\n"),
              std::string::npos);
    EXPECT_FALSE(irq_percpu_is_enabled(irq)) << "not auto-enabled";
    chip_log.clear();
    // The trigger is programmed before the unmask, so the line cannot deliver with the wrong type.
    enable_percpu_irq(irq, IRQ_TYPE_EDGE_RISING);
    EXPECT_EQ(chip_log, "type-edge,unmask");
    EXPECT_TRUE(irq_percpu_is_enabled(irq));
    EXPECT_EQ(deliver(irq), 0);
    // The per-CPU flow acks before the handler and sends the eoi after it, with no mask in
    // between.
    EXPECT_EQ(chip_log, "type-edge,unmask,ack,eoi");
    EXPECT_EQ(kstat_irqs_usr(irq), 1u);
    int traps = warns->traps;
    // Freeing while a CPU still has the line enabled only warns and leaves the action in place;
    // the same call works after disable_percpu_irq.
    free_percpu_irq(irq, &cookie);
    EXPECT_EQ(warns->traps, traps + 1) << "still enabled on CPU 0";
    EXPECT_TRUE(irq_has_action(irq));
    disable_percpu_irq(irq);
    EXPECT_FALSE(irq_percpu_is_enabled(irq));
    free_percpu_irq(irq, &cookie);
    EXPECT_FALSE(irq_has_action(irq));
}

// Per-CPU NMIs.  No chip of the console delivers NMIs: every request is refused, and the
// per-CPU steps warn on a line that is not an NMI line.  A chip that does (the test's) takes
// one request per line, prepares and tears down its delivery, and frees it once disabled.
int nmi_setup_result;
// Logs before it returns the chosen result, so a setup that fails shows in chip_log as well.
int rec_nmi_setup(irq_data *)
{
    chip_note("nmi-setup");
    return nmi_setup_result;
}
void rec_nmi_teardown(irq_data *) { chip_note("nmi-teardown"); }
constexpr irq_chip make_nmi_chip()
{
    irq_chip c = make_chip(IRQCHIP_SUPPORTS_NMI);
    c.name = "nmi";
    c.irq_nmi_setup = rec_nmi_setup;
    c.irq_nmi_teardown = rec_nmi_teardown;
    return c;
}
constexpr irq_chip nmi_chip = make_nmi_chip();

TEST_F(irq_env, per_cpu_nmis_are_refused_without_chip_support)
{
    static int cookie;
    unsigned int irq = new_line(&test_chip, handle_percpu_irq);
    // Made per-CPU first, so that the chip's missing NMI support is what refuses the request.
    ASSERT_EQ(irq_set_percpu_devid(irq), 0);
    EXPECT_EQ(request_percpu_nmi(irq, percpu_handled, "nmi", &cookie), -EINVAL);
    EXPECT_FALSE(irq_has_action(irq));
    test_log::clear();
    // Taken before the three steps that must each warn: prepare, teardown and free.
    int traps = warns->traps;
    EXPECT_EQ(prepare_percpu_nmi(irq), -EINVAL);
    EXPECT_NE(test_log::plain().find("prepare_percpu_nmi called for a non-NMI interrupt: irq " + std::to_string(irq)),
              std::string::npos)
        << test_log::plain();
    teardown_percpu_nmi(irq);
    free_percpu_nmi(irq, &cookie);
    EXPECT_EQ(warns->traps, traps + 3) << "each step on a line that is no NMI line warns";
    EXPECT_EQ(chip_log, "");
}

TEST_F(irq_env, a_per_cpu_nmi_is_prepared_enabled_and_freed_per_cpu)
{
    static int cookie, other;
    unsigned int plain = new_line(&nmi_chip, handle_percpu_irq);
    EXPECT_EQ(request_percpu_nmi(plain, percpu_handled, "nmi", &cookie), -EINVAL) << "not a per-CPU line";
    unsigned int irq = new_line(&nmi_chip, handle_percpu_irq);
    ASSERT_EQ(irq_set_percpu_devid(irq), 0);
    EXPECT_EQ(request_percpu_nmi(irq, nullptr, "nmi", &cookie), -EINVAL) << "no handler";
    // irq_set_percpu_devid has set IRQ_NOAUTOEN. It is cleared for one request to show that an NMI
    // insists on it, then set again for the request that succeeds.
    irq_clear_status_flags(irq, IRQ_NOAUTOEN);
    EXPECT_EQ(request_percpu_nmi(irq, percpu_handled, "nmi", &cookie), -EINVAL) << "an auto-enabled line";
    irq_set_status_flags(irq, IRQ_NOAUTOEN);
    ASSERT_EQ(request_percpu_nmi(irq, percpu_handled, "nmi", &cookie), 0);
    irq_desc *desc = irq_to_desc(irq);
    EXPECT_TRUE(desc->istate & IRQS_NMI);
    // Compared for equality with the full mask; a plain truth test would pass with just one of the
    // three flags set.
    EXPECT_EQ(desc->action->flags & (IRQF_PERCPU | IRQF_NO_THREAD | IRQF_NOBALANCING),
              IRQF_PERCPU | IRQF_NO_THREAD | IRQF_NOBALANCING);
    EXPECT_EQ(request_percpu_nmi(irq, percpu_handled, "again", &other), -EINVAL) << "one NMI per line";

    chip_log.clear();
    // The first setup fails and its error must come back unchanged. The line stays usable: the
    // second attempt, with the result back at 0, succeeds.
    nmi_setup_result = -EIO;
    test_log::clear();
    EXPECT_EQ(prepare_percpu_nmi(irq), -EIO);
    EXPECT_NE(test_log::plain().find("genirq: Failed to setup NMI delivery: irq " + std::to_string(irq) + "\n"),
              std::string::npos);
    nmi_setup_result = 0;
    EXPECT_EQ(prepare_percpu_nmi(irq), 0);
    enable_percpu_nmi(irq, IRQ_TYPE_NONE);
    EXPECT_TRUE(irq_percpu_is_enabled(irq));
    int traps = warns->traps;
    free_percpu_nmi(irq, &cookie);
    EXPECT_EQ(warns->traps, traps + 1) << "still enabled on CPU 0";
    EXPECT_TRUE(irq_has_action(irq));
    // Teardown undoes prepare and comes after the disable, and the free comes last. The log shows
    // the sequence: the failed setup, the good one, the unmask of the enable, the mask of the
    // disable, the teardown. IRQ_TYPE_NONE asks for no trigger, so no type entry appears.
    disable_percpu_nmi(irq);
    teardown_percpu_nmi(irq);
    EXPECT_EQ(chip_log, "nmi-setup,nmi-setup,unmask,mask,nmi-teardown");
    free_percpu_nmi(irq, &cookie);
    EXPECT_FALSE(irq_has_action(irq));
    EXPECT_FALSE(desc->istate & IRQS_NMI) << "the last action took the NMI mark with it";
}

TEST_F(irq_env, masking_before_a_kernel_is_replaced_shuts_started_lines_down)
{
    int dev;
    unsigned int irq = new_line(&test_chip, handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, percpu_handled, 0, "dev", &dev), 0);
    irq_desc *desc = irq_to_desc(irq);
    // Set by hand to look like a kernel replaced in the middle of a handler. Such a line gets its
    // eoi before the mask, so that the interrupt is not left active in the controller.
    desc->state |= IRQD_IRQ_INPROGRESS;
    chip_log.clear();
    machine_kexec_mask_interrupts();
    // Compares the first eight characters only, which is the length of "eoi,mask"; what is logged
    // after them does not matter here.
    EXPECT_EQ(chip_log.substr(0, 8), "eoi,mask");
    EXPECT_FALSE(irqd_is_started(&desc->irq_data));
    // TearDown frees the line, and free_irq waits until no handler is in progress. With the bit
    // left set that wait would not end.
    desc->state &= ~IRQD_IRQ_INPROGRESS;
}

} // namespace
} // namespace irq_test
