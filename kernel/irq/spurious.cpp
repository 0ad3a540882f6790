// Watching handler results: a line that keeps firing with nobody claiming it is disabled and
// then polled; "irqfixup" and "irqpoll" look for a misrouted interrupt on the other shared
// lines; bogus handler results are reported a bounded number of times.  Also the resend of an
// edge that was owed while the line could not be handled.
#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/timer.h>

#include "internals.h"

namespace vorel {

// Judges interrupts by their handlers' combined result and shuts off a line that goes unclaimed
// too often. note_interrupt keeps the counts in the descriptor, may have misrouted_irq try the
// other shared lines, and arms the poll timer when it disables a line. From then on
// poll_spurious_irqs rearms itself and runs the disabled lines' handlers through try_one_irq.
// irq_poll_active admits one scan at a time, and IRQS_POLL_INPROGRESS keeps polled runs out of the
// counts. check_irq_resend stands apart and replays a pending edge through the chip.
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = 100; // jiffies (HZ / 10)
// Top bit of threads_handled_last: a wake-only interrupt still awaits its verdict. The lower 31
// bits hold the thread count last compared.
constexpr u32 SPURIOUS_DEFERRED = 0x80000000u;

constinit int irqfixup = 0;
constinit bool noirqdebug = false;
// Reports of bogus return values still allowed; note_interrupt counts it down to zero.
constinit int bad_irq_reports = 100;
static constinit atomic_t irq_poll_active = ATOMIC_INIT(0);
static constinit int irq_poll_cpu = 0;
// Polls the spurious-disabled lines every 100 jiffies once the first one was disabled.
constinit timer_list poll_spurious_irq_timer = {.entry = {}, .expires = 0, .function = poll_spurious_irqs, .flags = 0};

static int noirqdebug_setup(char *)
{
    noirqdebug = true;
    pr_info("IRQ lockup detection disabled\n");
    return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int set_irqfixup(int level, const char *what, const char *cost)
{
    irqfixup = level;
    printk(KERN_WARNING "%s\n", what);
    printk(KERN_WARNING "%s\n", cost);
    return 1;
}

static int irqfixup_setup(char *)
{
    return set_irqfixup(1, "Misrouted IRQ fixup support enabled.", "This may impact system performance.");
}
__setup("irqfixup", irqfixup_setup);

static int irqpoll_setup(char *)
{
    return set_irqfixup(2, "Misrouted IRQ fixup and polling support enabled",
                        "This may significantly impact system performance");
}
__setup("irqpoll", irqpoll_setup);

module_param_named("spurious.", irqfixup, irqfixup, int, 0644);
module_param_named("spurious.", noirqdebug, noirqdebug, bool, 0644);

// Returns true if at least one run of the handlers gave exactly IRQ_HANDLED. force admits a
// disabled line, but not one that is unshared, a timer's or excluded by its status bits.
bool try_one_irq(irq_desc *desc, bool force)
{
    if ((desc->status & (IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED)))
        return false;
    if (irqd_irq_disabled(&desc->irq_data) && !force)
        return false;
    irqaction *action = desc->action;
    if (!action || !(action->flags & IRQF_SHARED) || (action->flags & IRQF_TIMER))
        return false;
    // The handlers are already running, so the event is only recorded as pending instead of being
    // run a second time alongside.
    if (irqd_irq_inprogress(&desc->irq_data)) {
        desc->istate |= IRQS_PENDING;
        return false;
    }
    bool ret = false;
    desc->istate |= IRQS_POLL_INPROGRESS;
    do {
        if (handle_irq_event(desc) == IRQ_HANDLED)
            ret = true;
        // Reread each round, as the actions may have gone during the run; an empty list ends the
        // loop.
        action = desc->action;
    } while ((desc->istate & IRQS_PENDING) && action);
    desc->istate &= ~IRQS_POLL_INPROGRESS;
    return ret;
}

static bool misrouted_irq(unsigned int irq)
{
    // The old value tells who came first: anything but zero means a scan is under way, so this
    // caller takes back its own increment and gives up.
    if (atomic_fetch_add(1, &irq_poll_active) != 0) {
        atomic_dec(&irq_poll_active);
        return false;
    }
    irq_poll_cpu = 0;
    bool ok = false;
    for (unsigned int i = irq_get_next_irq(1); i < nr_irqs; i = irq_get_next_irq(i + 1)) {
        if (i == irq)
            continue;
        if (irq_desc *desc = irq_to_desc(i))
            if (try_one_irq(desc, false))
                ok = true;
    }
    atomic_dec(&irq_poll_active);
    return ok;
}

void poll_spurious_irqs(timer_list *)
{
    if (atomic_fetch_add(1, &irq_poll_active) == 0) {
        for (unsigned int i = irq_get_next_irq(1); i < nr_irqs; i = irq_get_next_irq(i + 1)) {
            irq_desc *desc = irq_to_desc(i);
            if (!desc || !(desc->istate & IRQS_SPURIOUS_DISABLED))
                continue;
            unsigned long flags = arch_local_irq_save();
            // Forced, because note_interrupt disabled these lines and try_one_irq would otherwise
            // refuse them.
            try_one_irq(desc, true);
            arch_local_irq_restore(flags);
        }
    }
    atomic_dec(&irq_poll_active);
    // Rearmed even if the scan was skipped or found no disabled line, so polling goes on once
    // started.
    mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static void __report_bad_irq(irq_desc *desc, irqreturn_t action_ret, bool bogus)
{
    unsigned int irq = desc->irq_data.irq;
    if (bogus)
        pr_err("irq event %d: bogus return value %x\n", irq, unsigned(action_ret));
    else
        pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
    dump_stack();
    pr_err("handlers:\n");
    unsigned long flags = arch_local_irq_save();
    for (irqaction *action = desc->action; action; action = action->next) {
        pr_err("[<%p>] %ps", reinterpret_cast<void *>(action->handler), reinterpret_cast<void *>(action->handler));
        if (action->thread_fn)
            pr_cont(" threaded [<%p>] %ps", reinterpret_cast<void *>(action->thread_fn),
                    reinterpret_cast<void *>(action->thread_fn));
        pr_cont("\n");
    }
    arch_local_irq_restore(flags);
}

void note_interrupt(irq_desc *desc, irqreturn_t action_ret)
{
    if ((desc->istate & IRQS_POLL_INPROGRESS) || (desc->status & IRQ_IS_POLLED))
        return;
    // A result with bits outside the two known ones is bogus and never reaches the unhandled
    // counts.
    if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD)) {
        if (bad_irq_reports > 0) {
            bad_irq_reports--;
            __report_bad_irq(desc, action_ret, true);
        }
        return;
    }
    if (action_ret & IRQ_WAKE_THREAD) {
        if (action_ret == IRQ_WAKE_THREAD) {
            // A thread was woken but its outcome is not known yet. The first such interrupt only
            // sets the mark; the next one judges it by whether threads_handled has moved.
            if (!(u32(desc->threads_handled_last) & SPURIOUS_DEFERRED)) {
                desc->threads_handled_last = int(u32(desc->threads_handled_last) | SPURIOUS_DEFERRED);
                return;
            }
            // The mark is set on both sides, so only the counts differ. With 0x80000005 stored, a
            // count of 6 gives 0x80000006 and means handled, while a count still at 5 means
            // IRQ_NONE.
            int handled = int(u32(atomic_read(&desc->threads_handled)) | SPURIOUS_DEFERRED);
            if (handled != desc->threads_handled_last) {
                action_ret = IRQ_HANDLED;
                desc->threads_handled_last = handled;
            } else {
                action_ret = IRQ_NONE;
            }
        } else {
            // A primary handler claimed the interrupt as well, so no verdict is owed and the next
            // wake-only one starts afresh.
            desc->threads_handled_last = int(u32(desc->threads_handled_last) & ~SPURIOUS_DEFERRED);
        }
    }
    unsigned int irq = desc->irq_data.irq;
    if (action_ret == IRQ_NONE) {
        // Only closely spaced failures add up. With the last one at jiffy 1000, another at 1100
        // increments the count, but one at 1101 restarts it at 1.
        if (time_after(jiffies, desc->last_unhandled + POLL_SPURIOUS_IRQ_INTERVAL))
            desc->irqs_unhandled = 1;
        else
            desc->irqs_unhandled++;
        desc->last_unhandled = jiffies;
    }
    if (irqfixup) {
        bool poll = irqfixup == 2 && (irq == 0 || (desc->action && (desc->action->flags & IRQF_IRQPOLL)));
        if (action_ret == IRQ_NONE || poll) {
            // Another line claimed the interrupt, so the count just added above is taken back; it
            // was at least 1 and cannot wrap.
            if (misrouted_irq(irq) && action_ret == IRQ_NONE)
                desc->irqs_unhandled--;
        }
    }
    // irq_count advances only while unhandled interrupts are on record, and then counts handled
    // ones too.
    if (!desc->irqs_unhandled)
        return;
    desc->irq_count++;
    if (desc->irq_count < 100000)
        return;
    desc->irq_count = 0;
    // Checked once per 100000 counted interrupts: 99901 unhandled disables the line, 99900 does
    // not. Either way both counts restart.
    if (desc->irqs_unhandled > 99900) {
        __report_bad_irq(desc, action_ret, false);
        printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
        // This flag is what poll_spurious_irqs looks for when it picks lines.
        desc->istate |= IRQS_SPURIOUS_DISABLED;
        desc->depth++;
        irq_disable(desc);
        mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
    }
    desc->irqs_unhandled = 0;
}

int check_irq_resend(irq_desc *desc, bool inject)
{
    // A level line still asserted by its device interrupts again by itself, so the pending mark is
    // dropped without a replay.
    if (desc->status & IRQ_LEVEL) {
        desc->istate &= ~IRQS_PENDING;
        return -EINVAL;
    }
    if (desc->istate & IRQS_REPLAY)
        return -EBUSY;
    // Nothing is owed, which counts as success; inject asks for a retrigger regardless.
    if (!(desc->istate & IRQS_PENDING) && !inject)
        return 0;
    desc->istate &= ~IRQS_PENDING;
    const irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_retrigger && chip->irq_retrigger(&desc->irq_data)) {
        // Set only once the chip reports success; while it stays set, further calls for an edge
        // line get -EBUSY.
        desc->istate |= IRQS_REPLAY;
        return 0;
    }
    return -EINVAL;
}

} // namespace vorel
