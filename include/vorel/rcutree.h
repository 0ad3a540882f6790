// The scheduler's hooks into RCU's grace-period machinery.
#pragma once

namespace vorel {

// Called by the scheduler with interrupts off before every switch; preempt tells whether the
// outgoing task is being preempted rather than blocking.
void rcu_note_context_switch(bool preempt);

} // namespace vorel
