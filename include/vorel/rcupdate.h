// Read-copy-update: readers walk shared records without a lock inside read-side sections;
// updaters unlink a record, then hand it to call_rcu, whose callback runs only after a grace
// period, when no reader that may still see the record is inside its section.
//
// A read-side section is a nesting count of the current task (rcu_read_lock_nesting), so a
// section may be preempted; a preempted reader holds the grace period until it leaves.  Pointers that readers follow are published with
// rcu_assign_pointer (the record is complete before the pointer is seen) and read once with
// rcu_dereference.
#pragma once

#include <asm/barrier.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

// Two words embedded in the record being freed: the queue link and the callback.
struct rcu_head {
    rcu_head *next;
    void (*func)(rcu_head *head);
};
static_assert(sizeof(rcu_head) == 8);

// The task's reasons for the slow path of its outermost unlock, read together as one word:
// preempted inside its section (queued on a node's list), a quiescent state wanted promptly,
// and two flags of expedited grace periods.
union rcu_special {
    struct {
        u8 blocked;
        u8 need_qs;
        u8 exp_hint;
        u8 need_mb;
    } b;
    u32 s;
};

// Enter and leave a read-side section (they nest).  The outermost unlock of a reader that was
// preempted inside its section, or that its CPU's grace period waits for, takes the slow path.
void __rcu_read_lock();
void __rcu_read_unlock();

__always_inline void rcu_read_lock() { __rcu_read_lock(); }
__always_inline void rcu_read_unlock() { __rcu_read_unlock(); }

// Queues func(head) to run after a full grace period; never runs it from inside the call.
void call_rcu(rcu_head *head, void (*func)(rcu_head *head));
void call_rcu_hurry(rcu_head *head, void (*func)(rcu_head *head));
// Waits until every callback queued so far has run.
void rcu_barrier();
// Waits for a full grace period: every reader that began before the call has finished.
void synchronize_rcu();

// The polling interface: a cookie names a grace period; it is done once that period has ended.
struct rcu_gp_oldstate {
    unsigned long rgos_norm;
    unsigned long rgos_exp;
};
unsigned long get_state_synchronize_rcu();
void get_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
unsigned long start_poll_synchronize_rcu();
void start_poll_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
bool poll_state_synchronize_rcu(unsigned long oldstate);
bool poll_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
// The cookie of a grace period that has already ended (1).
unsigned long get_completed_synchronize_rcu();
void get_completed_synchronize_rcu_full(rcu_gp_oldstate *rgosp);

// Expedited grace periods: they end as soon as every CPU has been examined and every reader
// preempted inside its section has left, without the forcing cadence of the normal ones.
void synchronize_rcu_expedited();
unsigned long start_poll_synchronize_rcu_expedited();
void start_poll_synchronize_rcu_expedited_full(rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_expedited(unsigned long oldstate);
void cond_synchronize_rcu_expedited_full(rcu_gp_oldstate *rgosp);
// The switches: "rcupdate.rcu_expedited" and the boot-time counter make synchronize_rcu
// expedited; "rcupdate.rcu_normal" makes every expedited request a normal one past boot.
extern int rcu_expedited;
extern int rcu_normal;
void rcu_expedite_gp();
void rcu_unexpedite_gp();
bool rcu_gp_is_expedited();
bool rcu_gp_is_normal();
void rcu_end_inkernel_boot();
bool rcu_inkernel_boot_has_ended();

// Stall warnings.
void rcu_sysrq_start();
void rcu_sysrq_end();
void rcu_cpu_stall_reset();
void show_rcu_gp_kthreads();
void rcu_fwd_progress_check(unsigned long j);
bool rcu_check_boost_fail(unsigned long gp_state, int *cpup);
int rcu_jiffies_till_stall_check();
unsigned long rcu_exp_jiffies_till_stall_check();
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
extern int rcu_exp_cpu_stall_timeout;
extern int sysctl_panic_on_rcu_stall;
extern int sysctl_max_rcu_stall_to_panic;
// The stall reports since boot (/sys/kernel/rcu_stall_count).
unsigned int rcu_stall_count();
struct ctl_table;
// The "kernel" sysctls "panic_on_rcu_stall" and "max_rcu_stall_to_panic".
extern const ctl_table rcu_stall_sysctl_table[];

// Whether RCU watches this CPU (it is not in an extended quiescent state such as idle).
bool rcu_is_watching();

// Scheduler phase: 0 before the first task switch, 1 from rcu_scheduler_starting, 2 once the
// core initcalls run.
constexpr int RCU_SCHEDULER_INACTIVE = 0;
constexpr int RCU_SCHEDULER_INIT = 1;
constexpr int RCU_SCHEDULER_RUNNING = 2;
extern int rcu_scheduler_active;

// A single-word load of a pointer that readers follow.
template <typename T> __always_inline T rcu_dereference(const T &p) { return READ_ONCE(p); }
// A release store: everything written to the record before is visible before the pointer.
template <typename T, typename V> __always_inline void rcu_assign_pointer(T &p, V v)
{
    smp_wmb();
    WRITE_ONCE(p, v);
}

class rcu_read_guard {
public:
    rcu_read_guard() { rcu_read_lock(); }
    ~rcu_read_guard() { rcu_read_unlock(); }
    rcu_read_guard(const rcu_read_guard &) = delete;
    rcu_read_guard &operator=(const rcu_read_guard &) = delete;
};

} // namespace vorel
