// Context tracking: whether the CPU runs kernel code or idles, and whether RCU watches it,
// with the nesting of interrupts and non-maskable interrupts.
#pragma once

#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/types.h>

namespace vorel {

constexpr int CT_STATE_KERNEL = 0;
constexpr int CT_STATE_IDLE = 1;
constexpr int CT_STATE_MASK = 0x3;
constexpr int CT_RCU_WATCHING = 0x4;
constexpr long CT_NESTING_IRQ_NONIDLE = 0x40000000;

struct context_tracking {
    atomic_t state;   // bits 0-1 the context; from bit 2 the RCU watching counter
    long nesting;     // process-level nesting, 0 while idle
    long nmi_nesting; // interrupt and NMI nesting; CT_NESTING_IRQ_NONIDLE in the kernel outside interrupts
};
extern context_tracking context_tracking_cpu;

int ct_kernel_enter_state(int offset);
int ct_kernel_exit_state(int offset);
void ct_idle_enter();
void ct_idle_exit();
inline bool rcu_is_watching_curr_cpu() { return atomic_read(&context_tracking_cpu.state) & CT_RCU_WATCHING; }

// An interrupt's or NMI's entry and exit: from idle RCU watches for their duration.  In line,
// as every interrupt takes them.
__always_inline void ct_nmi_enter_state()
{
    context_tracking *ct = &context_tracking_cpu;
    WARN_ON_ONCE(ct->nmi_nesting < 0);
    if (!rcu_is_watching_curr_cpu()) {
        ct_kernel_enter_state(CT_RCU_WATCHING);
        ct->nmi_nesting += 1;
    } else {
        ct->nmi_nesting += 2;
    }
}

__always_inline void ct_nmi_exit_state()
{
    context_tracking *ct = &context_tracking_cpu;
    WARN_ON_ONCE(ct->nmi_nesting <= 0);
    WARN_ON_ONCE(!rcu_is_watching_curr_cpu());
    if (ct->nmi_nesting != 1) {
        ct->nmi_nesting -= 2;
        return;
    }
    ct->nmi_nesting = 0;
    ct_kernel_exit_state(CT_RCU_WATCHING);
}

void ct_nmi_enter();
void ct_nmi_exit();
inline void ct_irq_enter() { ct_nmi_enter_state(); }
inline void ct_irq_exit() { ct_nmi_exit_state(); }
void ct_irq_enter_irqson();
void ct_irq_exit_irqson();

} // namespace vorel
