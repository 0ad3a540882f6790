// POSIX CPU-time timers of processes: what other subsystems ask of them (kernel/time/posix-cpu-timers.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct task_struct;

// A new soft RLIMIT_CPU of rlim_new seconds (not infinity) for task's process: the process's
// PROF expiry moves to it when that is earlier, and the process's CPU timers become active.
void update_rlimit_cpu(task_struct *task, unsigned long rlim_new);
// Sets the process's expiry of clock clkid to *newval (nanoseconds of that clock) when that is
// earlier than the armed one (or none is); *oldval, when given, takes the previous expiry.
void set_process_cpu_timer(task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval);

} // namespace vorel
