// The system-wide CPU-time counters and the tick's charging of time to tasks.  Accounting is
// tick based: each tick charges its whole length to the interrupted task as user, system (or
// an interrupt kind), guest or idle time.
#pragma once

#include <vorel/jiffies.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;

// Indexes of kernel_cpustat's counters (ns).
enum cpu_usage_stat : unsigned {
    CPUTIME_USER,       // user time of tasks with nice <= 0
    CPUTIME_NICE,       // user time of tasks with nice > 0
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,     // idle while some task waits for I/O
    CPUTIME_STEAL,
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_STATS,
};

struct kernel_cpustat {
    u64 cpustat[NR_STATS];
};

// The one CPU's counters.
extern kernel_cpustat kernel_cpustat_cpu0;
inline kernel_cpustat &kcpustat_cpu(int) { return kernel_cpustat_cpu0; }
inline kernel_cpustat &kcpustat_this_cpu() { return kernel_cpustat_cpu0; }

// The tick's charge for the interrupted task (user_tick: it was in user mode).
void account_process_tick(task_struct *p, int user_tick);
void account_user_time(task_struct *p, u64 cputime);
void account_guest_time(task_struct *p, u64 cputime);
// hardirq_offset: the interrupt level the caller itself runs at (the tick's own 0x10000).
void account_system_time(task_struct *p, int hardirq_offset, u64 cputime);
void account_system_index_time(task_struct *p, u64 cputime, cpu_usage_stat index);
void account_idle_time(u64 cputime);
void account_idle_ticks(unsigned long ticks);
void account_steal_time(u64 cputime);

} // namespace vorel
