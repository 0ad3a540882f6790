// The scheduling system calls (kernel/sched/syscalls.cpp): each with its arguments, for
// in-kernel callers and tests, and as the table's entry reading them from the caller's
// registers.  Pointers are user addresses; results are 0 (or the value named) or a negative
// error number.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct sched_param;
struct sched_attr;

long sys_sched_setscheduler(int pid, int policy, sched_param *param);
long sys_sched_setparam(int pid, sched_param *param);
// The policy, with 0x40000000 when reset-on-fork is set.
long sys_sched_getscheduler(int pid);
long sys_sched_getparam(int pid, sched_param *param);
long sys_sched_setattr(int pid, sched_attr *uattr, unsigned int flags);
long sys_sched_getattr(int pid, sched_attr *uattr, unsigned int usize, unsigned int flags);
long sys_sched_yield();
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
// The interval as a 64-bit-seconds time record, or (time32) a 32-bit-seconds one.
long sys_sched_rr_get_interval(int pid, void *interval);
long sys_sched_rr_get_interval_time32(int pid, void *interval);
long sys_nice(int increment);
// Affinity: the mask as a CPU bit map of len bytes; getaffinity returns the bytes copied.
long sys_sched_setaffinity(int pid, unsigned int len, const unsigned long *user_mask_ptr);
long sys_sched_getaffinity(int pid, unsigned int len, unsigned long *user_mask_ptr);

long sys_sched_setscheduler(const pt_regs *regs);
long sys_sched_setparam(const pt_regs *regs);
long sys_sched_getscheduler(const pt_regs *regs);
long sys_sched_getparam(const pt_regs *regs);
long sys_sched_setattr(const pt_regs *regs);
long sys_sched_getattr(const pt_regs *regs);
long sys_sched_yield(const pt_regs *regs);
long sys_sched_get_priority_max(const pt_regs *regs);
long sys_sched_get_priority_min(const pt_regs *regs);
long sys_sched_rr_get_interval(const pt_regs *regs);
long sys_sched_rr_get_interval_time32(const pt_regs *regs);
long sys_nice(const pt_regs *regs);
long sys_sched_setaffinity(const pt_regs *regs);
long sys_sched_getaffinity(const pt_regs *regs);

} // namespace vorel
