// Chip-level operations and the flow handlers: how one delivery drives the controller for each
// kind of line (level, edge, fast end-of-interrupt, simple, per-CPU), and the descriptor
// accessors that bind a number to its chip, its flow handler and its trigger type.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

#include "internals.h"

namespace vorel {

static unsigned int noop_ret(irq_data *) { return 0; }
static void noop(irq_data *) {}
static void ack_bad(irq_data *data)
{
    irq_desc *desc = data->common;
    print_irq_desc(data->irq, desc);
    ack_bad_irq(data->irq);
}

constinit const irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

constinit const irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

// A chained line is served by its flow handler alone. chained_action is there so that desc->action
// is not null, which irq_can_handle_actions tests; running its handler is a mistake and warns
// once.
static irqreturn_t bad_chained_irq(int irq, void *)
{
    WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
    return IRQ_NONE;
}

constinit irqaction chained_action = {.handler = bad_chained_irq};

// Disabled interrupts and preemption serve as the lock. Null is returned, with nothing taken, if
// the number has no descriptor or fails the check: bit 0 asks for the check and bit 1 says whether
// a per-CPU line is wanted, so 1 refuses a line with IRQ_PER_CPU_DEVID and 3 refuses one without.
// The bus lock comes first, as taking it may sleep.
irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    if (check & 1) {
        bool want_percpu = check & 2;
        if (want_percpu != bool(desc->status & IRQ_PER_CPU_DEVID))
            return nullptr;
    }
    if (bus)
        chip_bus_lock(desc);
    *flags = arch_local_irq_save();
    preempt_disable();
    return desc;
}

void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus)
{
    // Preemption is re-enabled without rescheduling while interrupts are still off, and the check
    // for a reschedule comes once they are restored. The bus unlock is last, because it may sleep
    // while it passes changes on to a slow controller.
    preempt_enable_no_resched();
    arch_local_irq_restore(flags);
    preempt_check_resched();
    if (bus)
        chip_bus_sync_unlock(desc);
}

// A locked descriptor for the accessors below, released at scope end.
struct desc_locked {
    // Must stay declared before desc: members are initialised in order of declaration, and the
    // zero here would otherwise overwrite the state that __irq_get_desc_lock stores through
    // &flags.
    unsigned long flags = 0;
    irq_desc *desc;
    bool bus;
    desc_locked(unsigned int irq, bool b, unsigned check) : desc(__irq_get_desc_lock(irq, &flags, b, check)), bus(b) {}
    ~desc_locked()
    {
        if (desc)
            __irq_put_desc_unlock(desc, flags, bus);
    }
};

int irq_set_chip(unsigned int irq, const irq_chip *chip)
{
    desc_locked l(irq, false, 0);
    if (!l.desc)
        return -EINVAL;
    l.desc->irq_data.chip = chip ? chip : &no_irq_chip;
    return 0;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
    desc_locked l(irq, false, 0);
    if (!l.desc)
        return -EINVAL;
    l.desc->handler_data = data;
    return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
    desc_locked l(irq, false, 0);
    if (!l.desc)
        return -EINVAL;
    l.desc->irq_data.chip_data = data;
    return 0;
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, void *entry)
{
    desc_locked l(irq_base + irq_offset, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!l.desc)
        return -EINVAL;
    l.desc->msi_desc = entry;
    return 0;
}

int irq_set_msi_desc(unsigned int irq, void *entry) { return irq_set_msi_desc_off(irq, 0, entry); }

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    desc_locked l(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!l.desc)
        return -EINVAL;
    return __irq_set_trigger(l.desc, type);
}

// Changes only the bits in IRQF_MODIFY_MASK, a bit in both clr and set ending up set, and then
// rebuilds the matching IRQD bits from the new status. The trigger type is taken from the status
// if it has one; otherwise the previous type is kept.
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    desc_locked l(irq, false, 0);
    irq_desc *desc = l.desc;
    if (!desc)
        return;
    WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
    desc->status = (desc->status & ~(u32(clr) & IRQF_MODIFY_MASK)) | (u32(set) & IRQF_MODIFY_MASK);
    u32 trigger = desc->state & IRQD_TRIGGER_MASK;
    desc->state &= ~(IRQD_TRIGGER_MASK | IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_LEVEL);
    if (desc->status & IRQ_NO_BALANCING)
        desc->state |= IRQD_NO_BALANCING;
    if (desc->status & IRQ_PER_CPU)
        desc->state |= IRQD_PER_CPU;
    if (desc->status & IRQ_LEVEL)
        desc->state |= IRQD_LEVEL;
    u32 tmp = irq_settings_get_trigger_mask(desc);
    desc->state |= tmp ? tmp : trigger;
}

int irq_set_percpu_devid(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || desc->percpu_enabled)
        return -EINVAL;
    // One word serves as a bitmap, a bit per CPU, which irq_percpu_enable and irq_percpu_disable
    // keep up to date. A non-null pointer also marks the line as set up, so a second call gets
    // -EINVAL.
    desc->percpu_enabled = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long), GFP_KERNEL));
    if (!desc->percpu_enabled)
        return -ENOMEM;
    irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
    return 0;
}

int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg)
{
    if (!data || !data->chip || !data->chip->irq_compose_msi_msg)
        return -ENOSYS;
    data->chip->irq_compose_msi_msg(data, msg);
    return 0;
}

int irq_chip_pm_get(irq_data *) { return 0; }
int irq_chip_pm_put(irq_data *) { return 0; }

// ---- chip-level operations ----

void mask_irq(irq_desc *desc)
{
    // IRQD_IRQ_MASKED mirrors the controller, so a repeated mask costs no access. It is set only
    // if the chip has irq_mask; without one the line still counts as unmasked.
    if (irqd_irq_masked(&desc->irq_data))
        return;
    if (desc->irq_data.chip->irq_mask) {
        desc->irq_data.chip->irq_mask(&desc->irq_data);
        irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
    }
}

void unmask_irq(irq_desc *desc)
{
    if (!irqd_irq_masked(&desc->irq_data))
        return;
    if (desc->irq_data.chip->irq_unmask) {
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
        irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED);
    }
}

// Reopens a line that was kept masked for its thread. With IRQCHIP_EOI_THREADED the
// end-of-interrupt was held back by cond_unmask_eoi_irq and is sent here, before the unmask.
void unmask_threaded_irq(irq_desc *desc)
{
    const irq_chip *chip = desc->irq_data.chip;
    if ((chip->flags & IRQCHIP_EOI_THREADED) && chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
    unmask_irq(desc);
}

void mask_ack_irq(irq_desc *desc)
{
    const irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
        irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
    } else {
        mask_irq(desc);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
}

void irq_enable(irq_desc *desc)
{
    if (!irqd_irq_disabled(&desc->irq_data)) {
        unmask_irq(desc);
        return;
    }
    irqd_clear(&desc->irq_data, IRQD_IRQ_DISABLED);
    if (desc->irq_data.chip->irq_enable) {
        desc->irq_data.chip->irq_enable(&desc->irq_data);
        irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED);
    } else {
        unmask_irq(desc);
    }
}

// With mask false and no irq_disable in the chip, only the software state changes and the line
// stays open. If it then fires, a flow handler such as handle_edge_irq finds it disabled, marks it
// pending and masks it. This spares the controller access when nothing arrives before the next
// irq_enable.
static void __irq_disable(irq_desc *desc, bool mask)
{
    if (irqd_irq_disabled(&desc->irq_data)) {
        if (mask)
            mask_irq(desc);
        return;
    }
    irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
    if (desc->irq_data.chip->irq_disable) {
        desc->irq_data.chip->irq_disable(&desc->irq_data);
        irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
    } else if (mask) {
        mask_irq(desc);
    }
}

void irq_disable(irq_desc *desc) { __irq_disable(desc, desc->status & IRQ_DISABLE_UNLAZY); }

void irq_percpu_enable(irq_desc *desc, unsigned int cpu)
{
    if (desc->irq_data.chip->irq_enable)
        desc->irq_data.chip->irq_enable(&desc->irq_data);
    else if (desc->irq_data.chip->irq_unmask)
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
    if (desc->percpu_enabled)
        set_bit(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(irq_desc *desc, unsigned int cpu)
{
    if (desc->irq_data.chip->irq_disable)
        desc->irq_data.chip->irq_disable(&desc->irq_data);
    else if (desc->irq_data.chip->irq_mask)
        desc->irq_data.chip->irq_mask(&desc->irq_data);
    if (desc->percpu_enabled)
        clear_bit(cpu, desc->percpu_enabled);
}

int irq_activate(irq_desc *desc)
{
    if (!(desc->state & IRQD_AFFINITY_MANAGED))
        desc->state |= IRQD_ACTIVATED;
    return 0;
}

// Resets the disable depth to 0 whatever it was, so earlier nested disables are forgotten. A line
// already started is only enabled. Otherwise the chip's irq_startup is preferred, and as it is
// expected to leave the line open, the disabled and masked bits are cleared after it.
int irq_startup(irq_desc *desc, bool resend, bool)
{
    irq_data *d = &desc->irq_data;
    desc->depth = 0;
    if (irqd_is_started(d)) {
        irq_enable(desc);
    } else {
        WARN_ON_ONCE(!(desc->state & IRQD_ACTIVATED) && !(desc->state & IRQD_AFFINITY_MANAGED));
        if (d->chip->irq_startup) {
            d->chip->irq_startup(d);
            irqd_clear(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
        } else {
            irq_enable(desc);
        }
        irqd_set(d, IRQD_IRQ_STARTED);
    }
    if (resend)
        check_irq_resend(desc, false);
    return 0;
}

int irq_activate_and_startup(irq_desc *desc, bool resend)
{
    if (WARN_ON(irq_activate(desc)))
        return 0;
    return irq_startup(desc, resend, true);
}

// Does nothing on a line that is not started, so depth goes up once per shutdown. __irq_disable is
// called with mask true, because a line that is shut down must not stay open in the lazy way.
void irq_shutdown(irq_desc *desc)
{
    irq_data *d = &desc->irq_data;
    if (!irqd_is_started(d))
        return;
    desc->depth++;
    if (d->chip->irq_shutdown) {
        d->chip->irq_shutdown(d);
        irqd_set(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
    } else {
        __irq_disable(desc, true);
    }
    irqd_clear(d, IRQD_IRQ_STARTED);
}

void irq_shutdown_and_deactivate(irq_desc *desc)
{
    irq_shutdown(desc);
    desc->state &= ~IRQD_ACTIVATED;
}

int __irq_set_trigger(irq_desc *desc, unsigned long flags)
{
    const irq_chip *chip = desc->irq_data.chip;
    if (!chip || !chip->irq_set_type)
        return 0;
    bool unmask = false;
    // Such a chip takes a new type only while the line is masked. The line is masked for the
    // change and reopened after it, even if the change fails, but a disabled line is left masked.
    if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
        if (!irqd_irq_masked(&desc->irq_data))
            mask_irq(desc);
        if (!irqd_irq_disabled(&desc->irq_data))
            unmask = true;
    }
    flags &= IRQ_TYPE_SENSE_MASK;
    int ret = chip->irq_set_type(&desc->irq_data, unsigned(flags));
    switch (ret) {
    case 0:
    case IRQ_SET_MASK_OK_DONE:
        desc->state = (desc->state & ~IRQD_TRIGGER_MASK) | u32(flags);
        fallthrough;
    // Here the chip has stored the type in desc->state itself, so it is read back from there; the
    // two cases above store it first. Either way the status word, IRQ_LEVEL and IRQD_LEVEL are
    // then made to agree with the state.
    case IRQ_SET_MASK_OK_NOCOPY:
        flags = desc->state & IRQD_TRIGGER_MASK;
        desc->status = (desc->status & ~IRQ_TYPE_SENSE_MASK) | u32(flags);
        desc->state &= ~IRQD_LEVEL;
        if (flags & IRQ_TYPE_LEVEL_MASK) {
            desc->status |= IRQ_LEVEL;
            desc->state |= IRQD_LEVEL;
        } else {
            desc->status &= ~IRQ_LEVEL;
        }
        ret = 0;
        break;
    default:
        pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags, desc->irq_data.irq,
               reinterpret_cast<void *>(chip->irq_set_type));
    }
    if (unmask)
        unmask_irq(desc);
    return ret;
}

static void __irq_do_set_handler(irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name)
{
    if (!handle) {
        handle = handle_bad_irq;
    } else if (WARN_ON(desc->irq_data.chip == &no_irq_chip)) {
        return;
    }
    if (handle == handle_bad_irq) {
        if (desc->irq_data.chip != &no_irq_chip)
            mask_ack_irq(desc);
        irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
        if (is_chained)
            desc->action = nullptr;
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;
    if (handle != handle_bad_irq && is_chained) {
        u32 type = irqd_get_trigger_type(&desc->irq_data);
        if (type != IRQ_TYPE_NONE) {
            __irq_set_trigger(desc, type);
            // irq_set_type may have put in a flow handler of its own choice for the type, so the
            // requested one is stored again.
            desc->handle_irq = handle;
        }
        // A chained line belongs to its flow handler: it is closed to requests, probing and
        // threading. It is started here, since no later request will do it.
        irq_settings_set(desc, IRQ_NOREQUEST | IRQ_NOPROBE | IRQ_NOTHREAD);
        desc->action = &chained_action;
        irq_activate_and_startup(desc, true);
    }
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
    desc_locked l(irq, true, 0);
    if (l.desc)
        __irq_do_set_handler(l.desc, handle, is_chained, name);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
    desc_locked l(irq, true, 0);
    if (!l.desc)
        return;
    // Stored under the same lock and before the handler goes in, since the line is started at once
    // and its first delivery may need the data.
    l.desc->handler_data = data;
    __irq_do_set_handler(l.desc, handle, 1, nullptr);
}

void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle, const char *name)
{
    // The chip goes first: __irq_do_set_handler refuses a real handler while the chip is still
    // no_irq_chip.
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}

// ---- flow handlers ----

static bool irq_may_run(irq_desc *desc)
{
    u32 mask = IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED;
    if (!(desc->state & mask))
        return true;
    // A delivery while the poller runs the line: the poller owns it.
    if (desc->istate & IRQS_POLL_INPROGRESS) {
        WARN_ONCE(1, "irq poll in progress on cpu %d for irq %d\n", 0, desc->irq_data.irq);
    }
    return false;
}

// The second test: an action exists and the line is not disabled.  On failure the delivery is
// owed (pending).
static bool irq_can_handle_actions(irq_desc *desc)
{
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!desc->action || irqd_irq_disabled(&desc->irq_data)) {
        desc->istate |= IRQS_PENDING;
        return false;
    }
    return true;
}

static bool irq_can_handle(irq_desc *desc)
{
    if (!irq_may_run(desc))
        return false;
    return irq_can_handle_actions(desc);
}

bool irq_can_handle_pm(irq_desc *desc) { return irq_may_run(desc); }

void handle_simple_irq(irq_desc *desc)
{
    if (!irq_can_handle(desc))
        return;
    kstat_incr_irqs_this_cpu(desc);
    handle_irq_event(desc);
}

void handle_untracked_irq(irq_desc *desc)
{
    if (!irq_can_handle(desc))
        return;
    // This path does not go through handle_irq_event, so it clears the pending bit and brackets
    // the actions with the in-progress bit itself. It also leaves the delivery out of the
    // statistics.
    desc->istate &= ~IRQS_PENDING;
    irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
    __handle_irq_event_percpu(desc);
    irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
}

static void cond_unmask_irq(irq_desc *desc)
{
    // A nonzero threads_oneshot means that a threaded handler has still to finish; unmasking now
    // would let a level line fire again before the thread has quieted the device.
    if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot)
        unmask_irq(desc);
}

void handle_level_irq(irq_desc *desc)
{
    // Masked before the test, so a line that cannot be handled stays masked; a level still
    // asserted would otherwise be delivered again and again.
    mask_ack_irq(desc);
    if (!irq_can_handle(desc))
        return;
    kstat_incr_irqs_this_cpu(desc);
    handle_irq_event(desc);
    cond_unmask_irq(desc);
}

static void cond_unmask_eoi_irq(irq_desc *desc, const irq_chip *chip)
{
    // Outside one-shot mode the end-of-interrupt is all that is needed. A masked one-shot line
    // that is enabled and has no thread outstanding gets its end and is unmasked. Otherwise the
    // mask is left as it is, and the end is sent now unless IRQCHIP_EOI_THREADED leaves it to
    // unmask_threaded_irq.
    if (!(desc->istate & IRQS_ONESHOT)) {
        chip->irq_eoi(&desc->irq_data);
        return;
    }
    if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot) {
        chip->irq_eoi(&desc->irq_data);
        unmask_irq(desc);
    } else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
        chip->irq_eoi(&desc->irq_data);
    }
}

void handle_fasteoi_irq(irq_desc *desc)
{
    const irq_chip *chip = desc->irq_data.chip;
    // A delivery turned away here is dropped unless IRQD_RESEND_WHEN_IN_PROGRESS asks for it to be
    // kept as pending; the instance already running then finds the bit at its end and resends it.
    if (!irq_may_run(desc)) {
        if (desc->state & IRQD_RESEND_WHEN_IN_PROGRESS)
            desc->istate |= IRQS_PENDING;
        goto out;
    }
    if (!irq_can_handle_actions(desc)) {
        mask_irq(desc);
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    if (desc->istate & IRQS_ONESHOT)
        mask_irq(desc);
    handle_irq_event(desc);
    cond_unmask_eoi_irq(desc, chip);
    if (desc->istate & IRQS_PENDING)
        check_irq_resend(desc, false);
    return;
out:
    // A delivery that was not handled still needs its end, or the controller may hold back further
    // ones; the flag marks chips that want it only after handling.
    if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
        chip->irq_eoi(&desc->irq_data);
}

void handle_edge_irq(irq_desc *desc)
{
    if (!irq_can_handle(desc)) {
        // An edge is not repeated by the hardware, so it is remembered as pending. Masking holds
        // further edges back until the running instance, in the loop below, sees the bit, unmasks
        // the line and runs the actions again.
        desc->istate |= IRQS_PENDING;
        mask_ack_irq(desc);
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    desc->irq_data.chip->irq_ack(&desc->irq_data);
    do {
        if (!desc->action) {
            mask_irq(desc);
            return;
        }
        if ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data) &&
            irqd_irq_masked(&desc->irq_data))
            unmask_irq(desc);
        handle_irq_event(desc);
    } while ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
}

// Skips the irq_can_handle tests, since state shared by all CPUs says nothing about this CPU's own
// instance of the line. The acknowledge comes before the actions and the end after them, each only
// if the chip has it.
void handle_percpu_irq(irq_desc *desc)
{
    const irq_chip *chip = desc->irq_data.chip;
    (*desc->kstat_irqs)++;
    kstat_irqs_all++;
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    handle_irq_event_percpu(desc);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

// Calls the first action's handler directly, with no state tests and no walk along action->next,
// and ignores its result, which keeps the work in NMI context small.
void handle_fasteoi_nmi(irq_desc *desc)
{
    const irq_chip *chip = desc->irq_data.chip;
    irqaction *action = desc->action;
    (*desc->kstat_irqs)++;
    kstat_irqs_all++;
    if (action)
        action->handler(int(desc->irq_data.irq), action->dev_id);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

void handle_nested_irq(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    irqreturn_t ret = IRQ_NONE;
    unsigned long flags = arch_local_irq_save();
    if (!irq_can_handle(desc)) {
        arch_local_irq_restore(flags);
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    // Raised while interrupts are still off, so that whoever sleeps on wait_for_threads takes this
    // run into account; the last run to finish wakes them.
    atomic_inc(&desc->threads_active);
    arch_local_irq_restore(flags);
    // The thread functions run directly in the caller's context with its interrupt state restored,
    // as they may sleep. Their results are ORed, so one action that handled the interrupt is
    // enough for note_interrupt.
    for (irqaction *action = desc->action; action; action = action->next)
        ret |= action->thread_fn(int(irq), action->dev_id);
    if (!(desc->status & IRQ_NO_DEBUG))
        note_interrupt(desc, ret);
    if (atomic_dec_and_test(&desc->threads_active))
        wake_up(&desc->wait_for_threads);
}

void print_irq_desc(unsigned int irq, irq_desc *desc)
{
    static DEFINE_RATELIMIT_STATE(ratelimit, 5000, 5);
    if (!__ratelimit(&ratelimit))
        return;
    printk(KERN_CRIT "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
           desc->irq_count, desc->irqs_unhandled);
    printk(KERN_CRIT "->handle_irq():  %p, %pS\n", reinterpret_cast<void *>(desc->handle_irq),
           reinterpret_cast<void *>(desc->handle_irq));
    printk(KERN_CRIT "->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
    printk(KERN_CRIT "->action(): %p\n", desc->action);
    if (desc->action)
        printk(KERN_CRIT "->action->handler(): %p, %pS\n", reinterpret_cast<void *>(desc->action->handler),
               reinterpret_cast<void *>(desc->action->handler));
    // Pairs a flag with the descriptor word that holds it, so that one loop can print bits from
    // both status and istate.
    struct bit_name {
        const u32 irq_desc::*word;
        u32 bit;
        const char *name;
    };
    static constexpr bit_name bits[] = {
        {&irq_desc::status, IRQ_LEVEL, "IRQ_LEVEL"},         {&irq_desc::status, IRQ_PER_CPU, "IRQ_PER_CPU"},
        {&irq_desc::status, IRQ_NOPROBE, "IRQ_NOPROBE"},     {&irq_desc::status, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
        {&irq_desc::status, IRQ_NOTHREAD, "IRQ_NOTHREAD"},   {&irq_desc::status, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
        {&irq_desc::istate, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {&irq_desc::istate, IRQS_REPLAY, "IRQS_REPLAY"},
        {&irq_desc::istate, IRQS_WAITING, "IRQS_WAITING"},   {&irq_desc::istate, IRQS_PENDING, "IRQS_PENDING"},
    };
    for (auto &b : bits)
        if (desc->*b.word & b.bit)
            printk(KERN_CRIT "%14s set\n", b.name);
}

void ack_bad_irq(unsigned int irq) { printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", irq); }

void handle_bad_irq(irq_desc *desc)
{
    unsigned int irq = desc->irq_data.irq;
    print_irq_desc(irq, desc);
    kstat_incr_irqs_this_cpu(desc);
    ack_bad_irq(irq);
}

} // namespace vorel
