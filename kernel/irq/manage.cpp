// Installing and removing handlers: the request rules and sharing checks, starting the line,
// handler threads with the one-shot masking protocol, forced threading ("threadirqs"), the
// enable/disable nesting, synchronisation with running handlers and threads, wake-up set-up,
// and the per-CPU and non-maskable variants (refused on chips without NMI support).
#include <asm/delay.h>
#include <vorel/bitops.h>
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/cpumask.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/hardirq.h>
#include <vorel/init.h>
#include <vorel/kthread.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/task_work.h>

#include "internals.h"

namespace vorel {

constinit bool force_irqthreads_key = false;

static int setup_forced_irqthreads(char *)
{
    force_irqthreads_key = true;
    return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

// ---- synchronisation ----

void __synchronize_hardirq(irq_desc *desc, bool sync_chip)
{
    bool inprogress;
    do {
        while (irqd_irq_inprogress(&desc->irq_data))
            cpu_relax();
        desc_lock_guard g;
        inprogress = irqd_irq_inprogress(&desc->irq_data);
        if (!inprogress && sync_chip && desc->irq_data.chip->irq_get_irqchip_state) {
            bool active = false;
            desc->irq_data.chip->irq_get_irqchip_state(&desc->irq_data, IRQCHIP_STATE_ACTIVE, &active);
            inprogress = active;
        }
    } while (inprogress);
}

bool synchronize_hardirq(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return true;
    __synchronize_hardirq(desc, false);
    return !atomic_read(&desc->threads_active);
}

static void __synchronize_irq(irq_desc *desc)
{
    __synchronize_hardirq(desc, true);
    wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

void synchronize_irq(unsigned int irq)
{
    if (irq_desc *desc = irq_to_desc(irq))
        __synchronize_irq(desc);
}

// ---- enable and disable nesting ----

void __disable_irq(irq_desc *desc)
{
    if (!desc->depth++)
        irq_disable(desc);
}

static int __disable_irq_nosync(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    __disable_irq(desc);
    __irq_put_desc_unlock(desc, flags, true);
    return 0;
}

void disable_irq_nosync(unsigned int irq) { __disable_irq_nosync(irq); }

void disable_irq(unsigned int irq)
{
    if (!__disable_irq_nosync(irq))
        synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
    if (!__disable_irq_nosync(irq))
        return synchronize_hardirq(irq);
    return false;
}

void __enable_irq(irq_desc *desc)
{
    switch (desc->depth) {
    case 0:
    err_out:
        WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", desc->irq_data.irq);
        break;
    case 1:
        if (desc->istate & IRQS_SUSPENDED)
            goto err_out;
        irq_settings_set(desc, IRQ_NOPROBE);
        irq_startup(desc, true, true);
        break;
    default:
        desc->depth--;
    }
}

void enable_irq(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return;
    if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq)) {
        __irq_put_desc_unlock(desc, flags, true);
        return;
    }
    __enable_irq(desc);
    __irq_put_desc_unlock(desc, flags, true);
}

// ---- wake-up, state queries ----

static int set_irq_wake_real(irq_desc *desc, unsigned int on)
{
    const irq_chip *chip = desc->irq_data.chip;
    if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
        return 0;
    if (!chip->irq_set_wake)
        return -ENXIO;
    return chip->irq_set_wake(&desc->irq_data, on);
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = 0;
    if (desc->istate & IRQS_NMI) {
        ret = -EINVAL;
    } else if (on) {
        if (desc->wake_depth++ == 0) {
            ret = set_irq_wake_real(desc, on);
            if (ret)
                desc->wake_depth = 0;
            else
                desc->state |= IRQD_WAKEUP_STATE;
        }
    } else {
        if (desc->wake_depth == 0) {
            WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
        } else if (--desc->wake_depth == 0) {
            ret = set_irq_wake_real(desc, on);
            if (ret)
                desc->wake_depth = 1;
            else
                desc->state &= ~IRQD_WAKEUP_STATE;
        }
    }
    __irq_put_desc_unlock(desc, flags, true);
    return ret;
}

bool can_request_irq(unsigned int irq, unsigned long irqflags)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);
    if (!desc)
        return false;
    bool canrequest = false;
    if (!(desc->status & IRQ_NOREQUEST)) {
        if (!desc->action || (irqflags & desc->action->flags & IRQF_SHARED))
            canrequest = true;
    }
    __irq_put_desc_unlock(desc, flags, false);
    return canrequest;
}

bool irq_has_action(unsigned int irq)
{
    rcu_read_guard g;
    irq_desc *desc = irq_to_desc(irq);
    return desc && desc->action;
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
    rcu_read_guard g;
    irq_desc *desc = irq_to_desc(irq);
    return desc && (desc->status & bitmask);
}

// A chip-state query or change under the bus and descriptor locks: -EINVAL without the line or
// the chip's slot, -ENODEV (warned once) without a chip.
template <typename Op> static int irqchip_state_op(unsigned int irq, bool has_slot(const irq_chip *), Op op)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int err;
    const irq_chip *chip = desc->irq_data.chip;
    if (WARN_ON_ONCE(!chip))
        err = -ENODEV;
    else if (!has_slot(chip))
        err = -EINVAL;
    else
        err = op(chip, &desc->irq_data);
    __irq_put_desc_unlock(desc, flags, true);
    return err;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state)
{
    return irqchip_state_op(
        irq, [](const irq_chip *c) { return c->irq_get_irqchip_state != nullptr; },
        [&](const irq_chip *c, irq_data *d) { return c->irq_get_irqchip_state(d, which, state); });
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val)
{
    return irqchip_state_op(
        irq, [](const irq_chip *c) { return c->irq_set_irqchip_state != nullptr; },
        [&](const irq_chip *c, irq_data *d) { return c->irq_set_irqchip_state(d, which, val); });
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);
    if (!desc)
        return -EINVAL;
    int ret = -ENOSYS;
    if (desc->irq_data.chip->irq_set_vcpu_affinity)
        ret = desc->irq_data.chip->irq_set_vcpu_affinity(&desc->irq_data, vcpu_info);
    __irq_put_desc_unlock(desc, flags, false);
    return ret;
}

// ---- handler threads ----

static irqreturn_t irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

static irqreturn_t irq_nested_primary_handler(int irq, void *)
{
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_NONE;
}

static irqreturn_t irq_forced_secondary_handler(int irq, void *)
{
    WARN(1, "Secondary action handler called for irq %d\n", irq);
    return IRQ_NONE;
}

static bool irq_wait_for_interrupt(irqaction *action)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            return test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags);
        }
        if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
            __set_current_state(TASK_RUNNING);
            return true;
        }
        schedule();
    }
}

static void irq_finalize_oneshot(irq_desc *desc, irqaction *action)
{
    if (!(desc->istate & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
        return;
    for (;;) {
        chip_bus_lock(desc);
        desc_lock_guard g;
        if (irqd_irq_inprogress(&desc->irq_data)) {
            chip_bus_sync_unlock(desc);
            cpu_relax();
            continue;
        }
        if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
            desc->threads_oneshot &= ~action->thread_mask;
            if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
                unmask_threaded_irq(desc);
        }
        chip_bus_sync_unlock(desc);
        return;
    }
}

static void wake_threads_waitq(irq_desc *desc)
{
    if (atomic_dec_and_test(&desc->threads_active))
        wake_up(&desc->wait_for_threads);
}

static irqreturn_t irq_thread_fn(irq_desc *desc, irqaction *action)
{
    irqreturn_t ret = action->thread_fn(int(action->irq), action->dev_id);
    if (ret == IRQ_HANDLED)
        atomic_inc(&desc->threads_handled);
    irq_finalize_oneshot(desc, action);
    return ret;
}

static irqreturn_t irq_forced_thread_fn(irq_desc *desc, irqaction *action)
{
    local_bh_disable();
    local_irq_disable();
    irqreturn_t ret = irq_thread_fn(desc, action);
    local_irq_enable();
    local_bh_enable();
    return ret;
}

static void irq_wake_secondary(irq_desc *desc, irqaction *action)
{
    irqaction *secondary = action->secondary;
    if (WARN_ON_ONCE(!secondary))
        return;
    desc_lock_guard g;
    __irq_wake_thread(desc, secondary);
}

struct irq_thread_hook {
    callback_head work;
    irqaction *action;
};

static void irq_thread_dtor(callback_head *unused)
{
    task_struct *tsk = current;
    auto *hook = container_of(unused, irq_thread_hook, work);
    if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING)))
        return;
    irqaction *action = hook->action;
    irq_desc *desc = irq_to_desc(action->irq);
    pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid, action->irq);
    if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        wake_threads_waitq(desc);
    irq_finalize_oneshot(desc, action);
}

static int irq_thread(void *data)
{
    auto *action = static_cast<irqaction *>(data);
    irq_desc *desc = irq_to_desc(action->irq);
    irqreturn_t (*handler_fn)(irq_desc *, irqaction *) = irq_thread_fn;
    set_bit(IRQTF_READY, &action->thread_flags);
    wake_up(&desc->wait_for_threads);
    if (action->handler == irq_forced_secondary_handler)
        sched_set_fifo_secondary(current);
    else
        sched_set_fifo(current);
    if (force_irqthreads() && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags))
        handler_fn = irq_forced_thread_fn;
    irq_thread_hook hook = {};
    hook.action = action;
    init_task_work(&hook.work, irq_thread_dtor);
    task_work_add(current, &hook.work, TWA_NONE);
    while (irq_wait_for_interrupt(action)) {
        irqreturn_t ret = handler_fn(desc, action);
        if (ret == IRQ_WAKE_THREAD)
            irq_wake_secondary(desc, action);
        wake_threads_waitq(desc);
    }
    task_work_cancel_func(current, irq_thread_dtor);
    return 0;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(desc->status & IRQ_PER_CPU_DEVID))
        return;
    desc_lock_guard g;
    for (irqaction *action = desc->action; action; action = action->next) {
        if (action->dev_id == dev_id) {
            if (action->thread)
                __irq_wake_thread(desc, action);
            break;
        }
    }
}

static int irq_setup_forced_threading(irqaction *new_)
{
    if (!force_irqthreads())
        return 0;
    if (new_->flags & (IRQF_NO_THREAD | IRQF_PERCPU | IRQF_ONESHOT))
        return 0;
    if (new_->handler == irq_default_primary_handler)
        return 0;
    new_->flags |= IRQF_ONESHOT;
    if (new_->handler && new_->thread_fn) {
        auto *sec = static_cast<irqaction *>(kzalloc(sizeof(irqaction), GFP_KERNEL));
        if (!sec)
            return -ENOMEM;
        new_->secondary = sec;
        sec->handler = irq_forced_secondary_handler;
        sec->thread_fn = new_->thread_fn;
        sec->dev_id = new_->dev_id;
        sec->irq = new_->irq;
        sec->name = new_->name;
    }
    set_bit(IRQTF_FORCED_THREAD, &new_->thread_flags);
    new_->thread_fn = new_->handler;
    new_->handler = irq_default_primary_handler;
    return 0;
}

static int setup_irq_thread(irqaction *new_, unsigned int irq, bool secondary)
{
    task_struct *t = secondary ? kthread_create(irq_thread, new_, "irq/%d-s-%s", irq, new_->name)
                               : kthread_create(irq_thread, new_, "irq/%d-%s", irq, new_->name);
    if (IS_ERR(t))
        return int(PTR_ERR(t));
    new_->thread = get_task_struct(t);
    kthread_bind_mask(t, cpu_possible_mask);
    set_bit(IRQTF_AFFINITY, &new_->thread_flags);
    return 0;
}

static void stop_irq_thread(irqaction *action)
{
    if (!action || !action->thread)
        return;
    kthread_stop_put(action->thread);
    action->thread = nullptr;
}

static void wake_up_and_wait_for_irq_thread_ready(irq_desc *desc, irqaction *action)
{
    if (!action || !action->thread)
        return;
    wake_up_process(action->thread);
    wait_event(desc->wait_for_threads, test_bit(IRQTF_READY, &action->thread_flags));
}

static int irq_request_resources(irq_desc *desc)
{
    const irq_chip *c = desc->irq_data.chip;
    return c->irq_request_resources ? c->irq_request_resources(&desc->irq_data) : 0;
}

static void irq_release_resources(irq_desc *desc)
{
    const irq_chip *c = desc->irq_data.chip;
    if (c->irq_release_resources)
        c->irq_release_resources(&desc->irq_data);
}

static int __setup_irq(unsigned int irq, irq_desc *desc, irqaction *new_)
{
    if (desc->irq_data.chip == &no_irq_chip)
        return -ENOSYS;
    new_->irq = irq;
    if (!(new_->flags & IRQF_TRIGGER_MASK))
        new_->flags |= irqd_get_trigger_type(&desc->irq_data);

    int ret = 0;
    bool nested = desc->status & IRQ_NESTED_THREAD;
    if (nested) {
        if (!new_->thread_fn)
            return -EINVAL;
        new_->handler = irq_nested_primary_handler;
    } else {
        ret = irq_setup_forced_threading(new_);
        if (ret)
            return ret;
    }
    WARN_ONCE((new_->flags & IRQF_ONESHOT) && !new_->thread_fn, "IRQF_ONESHOT without a thread function\n");
    if (new_->thread_fn && !nested) {
        ret = setup_irq_thread(new_, irq, false);
        if (ret)
            return ret;
        if (new_->secondary) {
            ret = setup_irq_thread(new_->secondary, irq, true);
            if (ret)
                goto out_thread;
        }
    }
    if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
        new_->flags &= ~IRQF_ONESHOT;

    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    if (!desc->action) {
        ret = irq_request_resources(desc);
        if (ret) {
            pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", new_->name, irq,
                   desc->irq_data.chip->name);
            goto out_bus_unlock;
        }
    }
    {
        unsigned long flags = arch_local_irq_save();
        preempt_disable();
        irqaction **old_ptr = &desc->action;
        irqaction *old = *old_ptr;
        bool shared = false;
        unsigned long thread_mask = 0;
        if (old) {
            if (desc->istate & IRQS_NMI) {
                pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", new_->name, irq,
                       desc->irq_data.chip->name);
                ret = -EINVAL;
                goto out_unlock;
            }
            if (desc->status & IRQ_PER_CPU_DEVID) {
                // Per-CPU actions share a line when they serve different CPUs with different cookies.
                for (irqaction *a = old; a; a = a->next) {
                    if ((a->affinity->bits & new_->affinity->bits) || a->dev_id == new_->dev_id) {
                        pr_err("genirq: Overlapping affinities for %s (irq %d) on irqchip %s.\n", new_->name, irq,
                               desc->irq_data.chip->name);
                        ret = -EINVAL;
                        goto out_unlock;
                    }
                    old_ptr = &a->next;
                }
                shared = true;
                goto add;
            }
            // The first share fixes the line's trigger: the one the line already runs with
            // (the first request's), so that a sharer asking for another is refused instead
            // of silently retagging the line.
            u32 oldtype;
            if (desc->state & IRQD_DEFAULT_TRIGGER_SET) {
                oldtype = irqd_get_trigger_type(&desc->irq_data);
            } else {
                oldtype = old->flags & IRQF_TRIGGER_MASK;
                desc->state = (desc->state & ~IRQD_TRIGGER_MASK) | oldtype | IRQD_DEFAULT_TRIGGER_SET;
            }
            if ((old->flags & IRQF_ONESHOT) && (new_->flags & IRQF_COND_ONESHOT))
                new_->flags |= IRQF_ONESHOT;
            if (!((old->flags & new_->flags) & IRQF_SHARED) || (oldtype != (new_->flags & IRQF_TRIGGER_MASK)) ||
                ((old->flags ^ new_->flags) & IRQF_ONESHOT) || ((old->flags ^ new_->flags) & IRQF_PERCPU)) {
                if (!(new_->flags & IRQF_PROBE_SHARED))
                    pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, old->flags,
                           old->name, new_->flags, new_->name);
                ret = -EBUSY;
                goto out_unlock;
            }
            do {
                thread_mask |= old->thread_mask;
                old_ptr = &old->next;
                old = *old_ptr;
            } while (old);
            shared = true;
        }
    add:
        if (new_->flags & IRQF_ONESHOT) {
            if (thread_mask == ~0ul) {
                ret = -EBUSY;
                goto out_unlock;
            }
            new_->thread_mask = 1ul << __builtin_ctzl(~thread_mask);
        } else if (new_->handler == irq_default_primary_handler &&
                   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
            pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n", new_->name,
                   irq);
            ret = -EINVAL;
            goto out_unlock;
        }
        if (!shared) {
            if (new_->flags & IRQF_TRIGGER_MASK) {
                ret = __irq_set_trigger(desc, new_->flags & IRQF_TRIGGER_MASK);
                if (ret)
                    goto out_unlock;
            }
            irq_activate(desc);
            desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
            irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
            if (new_->flags & IRQF_PERCPU) {
                irqd_set(&desc->irq_data, IRQD_PER_CPU);
                irq_settings_set(desc, IRQ_PER_CPU);
                if (new_->flags & IRQF_NO_DEBUG)
                    irq_settings_set(desc, IRQ_NO_DEBUG);
            }
            if (noirqdebug)
                irq_settings_set(desc, IRQ_NO_DEBUG);
            if (new_->flags & IRQF_ONESHOT)
                desc->istate |= IRQS_ONESHOT;
            if (new_->flags & IRQF_NOBALANCING) {
                irq_settings_set(desc, IRQ_NO_BALANCING);
                irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
            }
            if (!(new_->flags & IRQF_NO_AUTOEN) && !(desc->status & IRQ_NOAUTOEN)) {
                irq_startup(desc, true, false);
            } else if (!(desc->status & IRQ_PER_CPU_DEVID)) {
                WARN_ON_ONCE(new_->flags & IRQF_SHARED);
                desc->depth = 1;
            }
        }
        *old_ptr = new_;
        desc->irq_count = 0;
        desc->irqs_unhandled = 0;
        if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
            desc->istate &= ~IRQS_SPURIOUS_DISABLED;
            __enable_irq(desc);
        }
        preempt_enable_no_resched();
        arch_local_irq_restore(flags);
        chip_bus_sync_unlock(desc);
        mutex_unlock(&desc->request_mutex);
        wake_up_and_wait_for_irq_thread_ready(desc, new_);
        wake_up_and_wait_for_irq_thread_ready(desc, new_->secondary);
        register_irq_proc(irq, desc);
        new_->dir = nullptr;
        register_handler_proc(irq, new_);
        return 0;
    out_unlock:
        preempt_enable_no_resched();
        arch_local_irq_restore(flags);
        if (!desc->action)
            irq_release_resources(desc);
    }
out_bus_unlock:
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);
out_thread:
    stop_irq_thread(new_);
    stop_irq_thread(new_->secondary);
    return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    if (((irqflags & IRQF_SHARED) && !dev_id) || ((irqflags & IRQF_SHARED) && (irqflags & IRQF_NO_AUTOEN)) ||
        (!(irqflags & IRQF_SHARED) && (irqflags & IRQF_COND_SUSPEND)) ||
        ((irqflags & IRQF_NO_SUSPEND) && (irqflags & IRQF_COND_SUSPEND)))
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || (desc->status & IRQ_NOREQUEST))
        return -EINVAL;
    if (WARN_ON(desc->status & IRQ_PER_CPU_DEVID))
        return -EINVAL;
    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }
    auto *action = static_cast<irqaction *>(kzalloc(sizeof(irqaction), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = u32(irqflags);
    action->name = devname;
    action->dev_id = dev_id;
    irq_chip_pm_get(&desc->irq_data);
    int retval = __setup_irq(irq, desc, action);
    if (retval) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(action->secondary);
        kfree(action);
    }
    return retval;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (desc->status & IRQ_NESTED_THREAD) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return !ret ? IRQC_IS_NESTED : ret;
    }
    int ret = request_irq(irq, handler, flags | IRQF_COND_ONESHOT, name, dev_id);
    return !ret ? IRQC_IS_HARDIRQ : ret;
}

static irqaction *__free_irq(irq_desc *desc, void *dev_id)
{
    unsigned int irq = desc->irq_data.irq;
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    irqaction *action;
    {
        desc_lock_guard g;
        irqaction **action_ptr = &desc->action;
        for (;;) {
            action = *action_ptr;
            if (!action) {
                WARN(1, "Trying to free already-free IRQ %d\n", irq);
                break;
            }
            if (action->dev_id == dev_id)
                break;
            action_ptr = &action->next;
        }
        if (action) {
            *action_ptr = action->next;
            if (!desc->action) {
                irq_settings_clr(desc, IRQ_DISABLE_UNLAZY);
                irq_shutdown(desc);
            }
        }
    }
    chip_bus_sync_unlock(desc);
    if (!action) {
        mutex_unlock(&desc->request_mutex);
        return nullptr;
    }
    unregister_handler_proc(irq, action);
    __synchronize_irq(desc);
    stop_irq_thread(action);
    stop_irq_thread(action->secondary);
    if (!desc->action) {
        chip_bus_lock(desc);
        {
            desc_lock_guard g;
            irqd_clear(&desc->irq_data, IRQD_ACTIVATED);
        }
        irq_release_resources(desc);
        chip_bus_sync_unlock(desc);
    }
    mutex_unlock(&desc->request_mutex);
    irq_chip_pm_put(&desc->irq_data);
    kfree(action->secondary);
    return action;
}

const void *free_irq(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(desc->status & IRQ_PER_CPU_DEVID))
        return nullptr;
    irqaction *action = __free_irq(desc, dev_id);
    if (!action)
        return nullptr;
    const char *devname = action->name;
    kfree(action);
    return devname;
}

// ---- non-maskable forms: the chips here deliver no NMIs ----

static bool irq_supports_nmi(irq_desc *desc)
{
    const irq_chip *c = desc->irq_data.chip;
    return !c->irq_bus_lock && !c->irq_bus_sync_unlock && (c->flags & IRQCHIP_SUPPORTS_NMI);
}

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name, void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    if (irqflags & (IRQF_SHARED | IRQF_COND_SUSPEND | IRQF_IRQPOLL))
        return -EINVAL;
    if (!(irqflags & IRQF_PERCPU) || !handler)
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || ((desc->status & IRQ_NOREQUEST) || !((irqflags & IRQF_NO_AUTOEN) || (desc->status & IRQ_NOAUTOEN))) ||
        WARN_ON(desc->status & IRQ_PER_CPU_DEVID) || !irq_supports_nmi(desc))
        return -EINVAL;
    auto *action = static_cast<irqaction *>(kzalloc(sizeof(irqaction), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = u32(irqflags) | IRQF_NO_THREAD | IRQF_NOBALANCING;
    action->name = name;
    action->dev_id = dev_id;
    int retval = __setup_irq(irq, desc, action);
    if (retval) {
        kfree(action);
        return retval;
    }
    {
        desc_lock_guard g;
        desc->istate |= IRQS_NMI;
        retval = desc->irq_data.chip->irq_nmi_setup ? desc->irq_data.chip->irq_nmi_setup(&desc->irq_data) : 0;
        if (retval) {
            desc->action = nullptr;
            irq_shutdown_and_deactivate(desc);
            desc->istate &= ~IRQS_NMI;
        }
    }
    if (retval) {
        irq_release_resources(desc);
        kfree(action);
        return -EINVAL;
    }
    return 0;
}

const void *free_nmi(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(!(desc->istate & IRQS_NMI)) || WARN_ON(desc->status & IRQ_PER_CPU_DEVID))
        return nullptr;
    if (WARN_ON(desc->depth == 0))
        disable_nmi_nosync(irq);
    irqaction *action = desc->action;
    if (!action || action->dev_id != dev_id)
        return nullptr;
    {
        desc_lock_guard g;
        if (desc->irq_data.chip->irq_nmi_teardown)
            desc->irq_data.chip->irq_nmi_teardown(&desc->irq_data);
        desc->action = nullptr;
        irq_shutdown_and_deactivate(desc);
        desc->istate &= ~IRQS_NMI;
    }
    irq_release_resources(desc);
    const char *devname = action->name;
    kfree(action);
    return devname;
}

// ---- per-CPU lines ----

// Makes a per-CPU line's action and installs it, the chip's power reference taken for it; 0 or
// an error, with nothing left behind.
static int setup_percpu_action(unsigned int irq, irq_desc *desc, irq_handler_t handler, unsigned long flags,
                               const char *name, const cpumask *affinity, void *dev_id)
{
    auto *action = static_cast<irqaction *>(kzalloc(sizeof(irqaction), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = u32(flags);
    action->name = name;
    action->dev_id = dev_id;
    action->affinity = const_cast<cpumask *>(affinity);
    irq_chip_pm_get(&desc->irq_data);
    int retval = __setup_irq(irq, desc, action);
    if (retval) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(action);
    }
    return retval;
}

int request_percpu_irq_affinity(unsigned int irq, irq_handler_t handler, const char *devname,
                                const cpumask *affinity, void *dev_id)
{
    if (!dev_id)
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !(desc->status & IRQ_PER_CPU_DEVID) || (desc->status & IRQ_NOREQUEST))
        return -EINVAL;
    if (!affinity)
        affinity = cpu_possible_mask;
    unsigned long flags = IRQF_PERCPU | IRQF_NO_SUSPEND;
    if (affinity->bits != cpu_possible_mask->bits)
        flags |= IRQF_SHARED;
    return setup_percpu_action(irq, desc, handler, flags, devname, affinity, dev_id);
}

// Unlinks the action of cookie dev_id from a per-CPU line unless one of its CPUs still has the
// line enabled; returns it for the caller to free, or null.
irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    irqaction *action = nullptr;
    {
        desc_lock_guard g;
        irqaction **pp = &desc->action;
        for (; *pp; pp = &(*pp)->next)
            if ((*pp)->dev_id == dev_id)
                break;
        if (!*pp) {
            WARN(1, "Trying to free already-free IRQ %d\n", irq);
            return nullptr;
        }
        if ((*pp)->affinity->bits & *desc->percpu_enabled) {
            WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, __builtin_ctzl((*pp)->affinity->bits & *desc->percpu_enabled));
            return nullptr;
        }
        action = *pp;
        *pp = action->next;
        if (!desc->action)
            desc->istate &= ~IRQS_NMI;
    }
    irq_chip_pm_put(&desc->irq_data);
    return action;
}

void free_percpu_irq(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !(desc->status & IRQ_PER_CPU_DEVID))
        return;
    chip_bus_lock(desc);
    kfree(__free_percpu_irq(irq, dev_id));
    chip_bus_sync_unlock(desc);
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    type &= IRQ_TYPE_SENSE_MASK;
    if (type == IRQ_TYPE_NONE)
        type = irqd_get_trigger_type(&desc->irq_data);
    if (type != IRQ_TYPE_NONE && __irq_set_trigger(desc, type)) {
        WARN(1, "failed to set type for IRQ%d\n", irq);
    } else {
        irq_percpu_enable(desc, 0);
    }
    __irq_put_desc_unlock(desc, flags, false);
}

void disable_percpu_irq(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    irq_percpu_disable(desc, 0);
    __irq_put_desc_unlock(desc, flags, false);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return false;
    bool on = *desc->percpu_enabled & 1ul;
    __irq_put_desc_unlock(desc, flags, false);
    return on;
}

// ---- per-CPU NMIs ----

int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void *dev_id)
{
    if (!handler)
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || (desc->status & IRQ_NOREQUEST) || !(desc->status & IRQ_PER_CPU_DEVID) ||
        !(desc->status & IRQ_NOAUTOEN) || !irq_supports_nmi(desc))
        return -EINVAL;
    // One NMI action per line.
    if (desc->istate & IRQS_NMI)
        return -EINVAL;
    int retval = setup_percpu_action(irq, desc, handler, IRQF_PERCPU | IRQF_NO_SUSPEND | IRQF_NO_THREAD | IRQF_NOBALANCING,
                                     name, cpu_possible_mask, dev_id);
    if (retval)
        return retval;
    desc_lock_guard g;
    desc->istate |= IRQS_NMI;
    return 0;
}

int prepare_percpu_nmi(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return -EINVAL;
    int ret = 0;
    if (WARN(!(desc->istate & IRQS_NMI), "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n", irq)) {
        ret = -EINVAL;
    } else if (const irq_chip *chip = desc->irq_data.chip; chip->irq_nmi_setup) {
        ret = chip->irq_nmi_setup(&desc->irq_data);
        if (ret)
            pr_err("genirq: Failed to setup NMI delivery: irq %u\n", irq);
    }
    __irq_put_desc_unlock(desc, flags, false);
    return ret;
}

void teardown_percpu_nmi(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    if (!WARN_ON(!(desc->istate & IRQS_NMI)) && desc->irq_data.chip->irq_nmi_teardown)
        desc->irq_data.chip->irq_nmi_teardown(&desc->irq_data);
    __irq_put_desc_unlock(desc, flags, false);
}

void free_percpu_nmi(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !(desc->status & IRQ_PER_CPU_DEVID))
        return;
    if (WARN_ON(!(desc->istate & IRQS_NMI)))
        return;
    kfree(__free_percpu_irq(irq, dev_id));
}

void machine_kexec_mask_interrupts()
{
    for (unsigned int i = irq_get_next_irq(0); i < nr_irqs; i = irq_get_next_irq(i + 1)) {
        irq_desc *desc = irq_to_desc(i);
        const irq_chip *chip = desc ? desc->irq_data.chip : nullptr;
        if (!chip || !irqd_is_started(&desc->irq_data))
            continue;
        if (irqd_irq_inprogress(&desc->irq_data) && chip->irq_eoi)
            chip->irq_eoi(&desc->irq_data);
        irq_shutdown(desc);
    }
}

} // namespace vorel
