// Softirqs: ten deferred actions, raised from interrupt context and run when the last
// interrupt level is left (or when bottom halves are enabled again).
#pragma once

#include <vorel/types.h>

namespace vorel {

enum {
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

void open_softirq(int nr, void (*action)());
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
unsigned int local_softirq_pending();
void __do_softirq();
// The processor layer's: runs __do_softirq on the softirq stack.
void do_softirq_own_stack();
// The processor layer's interrupt set-up step of start_kernel: the interrupt stacks, the
// machine's controllers and the external-interrupt dispatch.
void init_IRQ();

} // namespace vorel
