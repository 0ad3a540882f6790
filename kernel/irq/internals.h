// What the interrupt core's files share among themselves: the descriptor lock (on the one CPU,
// interrupts and preemption off), the chip-level operations the flow and request code use, and
// the spurious detector's state.
#pragma once

#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>

namespace vorel {

// The descriptors below NR_IRQS by number (irqdesc.cpp), and the tree's lookup above them.
extern irq_desc *irq_desc_direct[NR_IRQS];
irq_desc *irq_to_desc_above_direct(unsigned int irq);

// irq_to_desc, inline for the delivery path.
inline irq_desc *irq_lookup(unsigned int irq)
{
    if (irq < NR_IRQS)
        return READ_ONCE(irq_desc_direct[irq]);
    return irq_to_desc_above_direct(irq);
}

struct timer_list;

struct desc_lock_guard {
    unsigned long flags;
    desc_lock_guard() : flags(arch_local_irq_save()) { preempt_disable(); }
    ~desc_lock_guard()
    {
        preempt_enable_no_resched();
        arch_local_irq_restore(flags);
        preempt_check_resched();
    }
    desc_lock_guard(const desc_lock_guard &) = delete;
    desc_lock_guard &operator=(const desc_lock_guard &) = delete;
};

// Looks the descriptor up, takes the chip's bus lock when bus is set, then the descriptor lock.
// check bit 0: refuse a descriptor whose per-CPU-devid setting differs from check bit 1.
constexpr unsigned IRQ_GET_DESC_CHECK_GLOBAL = 1;
constexpr unsigned IRQ_GET_DESC_CHECK_PERCPU = 3;
irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus);
// Unlinks a per-CPU line's action by cookie (kept while a CPU has the line enabled); the caller
// frees what it returns.
irqaction *__free_percpu_irq(unsigned int irq, void *dev_id);
inline void chip_bus_lock(irq_desc *desc)
{
    if (desc->irq_data.chip->irq_bus_lock)
        desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
inline void chip_bus_sync_unlock(irq_desc *desc)
{
    if (desc->irq_data.chip->irq_bus_sync_unlock)
        desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

inline void irqd_set(irq_data *d, u32 bits) { d->common->state |= bits; }
inline void irqd_clear(irq_data *d, u32 bits) { d->common->state &= ~bits; }
inline void irq_settings_set(irq_desc *desc, u32 bits) { desc->status |= bits; }
inline void irq_settings_clr(irq_desc *desc, u32 bits) { desc->status &= ~bits; }
inline u32 irq_settings_get_trigger_mask(irq_desc *desc) { return desc->status & IRQ_TYPE_SENSE_MASK; }

// Chip-level operations.
int irq_startup(irq_desc *desc, bool resend, bool force);
void irq_shutdown(irq_desc *desc);
void irq_shutdown_and_deactivate(irq_desc *desc);
int irq_activate(irq_desc *desc);
int irq_activate_and_startup(irq_desc *desc, bool resend);
void irq_enable(irq_desc *desc);
void irq_disable(irq_desc *desc);
void mask_irq(irq_desc *desc);
void unmask_irq(irq_desc *desc);
void unmask_threaded_irq(irq_desc *desc);
void mask_ack_irq(irq_desc *desc);
void irq_percpu_enable(irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(irq_desc *desc, unsigned int cpu);
int __irq_set_trigger(irq_desc *desc, unsigned long flags);
void __enable_irq(irq_desc *desc);
void __disable_irq(irq_desc *desc);
bool irq_can_handle_pm(irq_desc *desc);
void kstat_incr_irqs_this_cpu(irq_desc *desc);

// Running the chain.
irqreturn_t handle_irq_event(irq_desc *desc);
irqreturn_t handle_irq_event_percpu(irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(irq_desc *desc);
void __irq_wake_thread(irq_desc *desc, irqaction *action);
irqreturn_t no_action(int irq, void *dev_id);
extern irqaction chained_action;
void __synchronize_hardirq(irq_desc *desc, bool sync_chip);

// Spurious detection and resend.
void note_interrupt(irq_desc *desc, irqreturn_t action_ret);
bool try_one_irq(irq_desc *desc, bool force);
void poll_spurious_irqs(timer_list *timer);
int check_irq_resend(irq_desc *desc, bool inject);
extern int irqfixup;
extern bool noirqdebug;
extern int bad_irq_reports;
// Armed when the detector first disables a line; its function re-arms it every 100 jiffies.
extern timer_list poll_spurious_irq_timer;

// The log of a bad delivery (handle_bad_irq and the ack of no_irq_chip).
void print_irq_desc(unsigned int irq, irq_desc *desc);
void ack_bad_irq(unsigned int irq);

} // namespace vorel
