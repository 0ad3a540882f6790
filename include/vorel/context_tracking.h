// Context tracking: whether the CPU runs kernel code or idles, and whether RCU watches it,
// with the nesting of interrupts and non-maskable interrupts.
#pragma once

#include <vorel/atomic.h>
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
void ct_nmi_enter();
void ct_nmi_exit();
void ct_irq_enter();
void ct_irq_exit();
void ct_irq_enter_irqson();
void ct_irq_exit_irqson();
inline bool rcu_is_watching_curr_cpu() { return atomic_read(&context_tracking_cpu.state) & CT_RCU_WATCHING; }

} // namespace vorel
