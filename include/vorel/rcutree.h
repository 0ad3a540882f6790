// The hooks of the other subsystems into RCU's grace-period machinery: the scheduler's context
// switches, the tick, the softirq loop, task exit, CPU bring-up and the start-up steps.
#pragma once

#include <vorel/atomic.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;

// Called by the scheduler with interrupts off before every switch; preempt tells whether the
// outgoing task is being preempted rather than blocking.
void rcu_note_context_switch(bool preempt);
// Its full form, after the test of whether it has anything to do, which the schedule loop
// makes in its own frame (kernel/rcu/rcu.h).
void rcu_note_context_switch_slow(bool preempt);
// The tick's hook (interrupts off); user tells whether the tick interrupted user mode.
void rcu_sched_clock_irq(int user);
// A quiescent state of the softirq loop.
void rcu_softirq_qs();
// A momentary pass through an extended quiescent state.
void rcu_momentary_eqs();
// Asks for a quiescent state from the task soon, when it is running.
void rcu_request_urgent_qs_task(task_struct *t);
// Ends a read-side section a dying task left open.
void exit_rcu();
// True when this CPU has callbacks queued.
bool rcu_needs_cpu();

// CPU bring-up and take-down.
bool rcu_cpu_online();
bool rcu_cpu_beenfullyonline(int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
void rcutree_report_cpu_starting(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
void rcutree_report_cpu_dead();

// Start-up: rcu_init from start_kernel, rcu_scheduler_starting before the first switch.  The
// grace-period thread is spawned by an early initcall and the run-time mode set by a core one.
void rcu_init();
void rcu_scheduler_starting();
int rcu_spawn_gp_kthread();
int rcu_set_runtime_mode();
extern int rcu_scheduler_fully_active;

// Diagnostics.
unsigned long rcu_get_gp_seq();
unsigned long rcu_exp_batches_completed();
int rcu_get_gp_kthreads_prio();
unsigned long rcu_get_gpwrap_count(int cpu);
void rcu_set_gpwrap_lag(unsigned long lag_gps);
void rcutorture_get_gp_data(int *flags, unsigned long *gp_seq);
u64 rcutorture_gather_gp_seqs();
void rcutorture_format_gp_seqs(u64 seqs, char *cp, size_t len);
void rcu_gp_slow_register(atomic_t *rgssp);
void rcu_gp_slow_unregister(atomic_t *rgssp);
void rcu_gp_set_torture_wait(int duration);
void rcu_async_hurry();
void rcu_async_relax();
bool rcu_async_should_hurry();
bool rcu_watching_zero_in_eqs(int cpu, int *vp);

} // namespace vorel
