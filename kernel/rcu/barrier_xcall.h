// The barrier's cross call, kept apart from the RCU records: the cross-call interface and the
// interrupt-work records each bring their own lock-less list type.
#pragma once

namespace vorel {

// Runs the barrier's entrain step on cpu with interrupts off; 0, or the cross call's error.
int rcu_barrier_cross_call(int cpu);
// The entrain step (tree_callbacks.cpp).
void rcu_barrier_handler(void *info);

} // namespace vorel
