// Softirqs: ten vectors, numbered in priority order, each with one handler registered at boot
// and a pending bit that raising it sets.
#pragma once

#include <vorel/types.h>

namespace vorel {

enum : unsigned {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

struct softirq_action {
    void (*action)();
};

extern softirq_action softirq_vec[NR_SOFTIRQS];
extern u32 local_softirq_pending_word;

inline u32 local_softirq_pending() { return local_softirq_pending_word; }
void open_softirq(unsigned nr, void (*action)());
// Marks the vector pending (the caller has interrupts off for the _irqoff form).
void raise_softirq_irqoff(unsigned nr);
void raise_softirq(unsigned nr);
// Runs the pending vectors (in interrupt exit, on the softirq stack).
void __do_softirq();
// Start-up: registers the tasklet vectors' handlers.
void softirq_init();
// The processor layer's: runs __do_softirq on the softirq stack.
void do_softirq_own_stack();
// The processor layer's interrupt set-up step of start_kernel: the interrupt stacks, the
// machine's controllers and the external-interrupt dispatch.
void init_IRQ();

} // namespace vorel
