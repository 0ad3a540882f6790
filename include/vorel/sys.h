// The process-attribute system calls (kernel/sys.cpp): ids, priorities, resource limits,
// process groups and sessions, the system names, times and usage, the CPU and the system
// summary; and the services behind them that other subsystems call.
#pragma once

#include <vorel/signal.h>
#include <vorel/types.h>

struct rusage;

namespace vorel {

struct pt_regs;
struct task_struct;
struct rwsem;

// The system summary as sysinfo copies it out (64 bytes).
struct sysinfo_rec {
    s32 uptime;
    u32 loads[3];
    u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    u16 procs, pad;
    u32 totalhigh, freehigh, mem_unit;
    char f[8];
};
static_assert(sizeof(sysinfo_rec) == 64 && __builtin_offsetof(sysinfo_rec, procs) == 40 &&
              __builtin_offsetof(sysinfo_rec, mem_unit) == 52);

// Reads and optionally replaces one of task's process's limits: 0, -EINVAL (resource, soft
// above hard), -EPERM (raising a hard limit without CAP_SYS_RESOURCE, or RLIMIT_NOFILE's hard
// limit above the open-file ceiling).
int do_prlimit(task_struct *tsk, unsigned int resource, rlimit *new_rlim, rlimit *old_rlim);
// Resource usage of task p: who 0 its process, -1 its waited-for children, -2 both, 1 the thread.
void getrusage(task_struct *p, int who, rusage *r);
// Makes the caller's process a session and process-group leader: the session number or -EPERM.
int ksys_setsid();
void do_sysinfo(sysinfo_rec *info);
// The size fields in bytes (unit 1) when they all fit that way, else left in mem_unit.
void sysinfo_scale_units(sysinfo_rec *info, u32 mem_unit);
// The node name into a user buffer of len bytes (no number of the table leads here).
long sys_gethostname(char *name, int len);
// Guards the name records.
rwsem *uts_sem();

long sys_getuid(const pt_regs *regs);
long sys_geteuid(const pt_regs *regs);
long sys_getgid(const pt_regs *regs);
long sys_getegid(const pt_regs *regs);
long sys_getresuid(const pt_regs *regs);
long sys_getresgid(const pt_regs *regs);
long sys_setuid(const pt_regs *regs);
long sys_setgid(const pt_regs *regs);
long sys_setreuid(const pt_regs *regs);
long sys_setregid(const pt_regs *regs);
long sys_setresuid(const pt_regs *regs);
long sys_setresgid(const pt_regs *regs);
long sys_setfsuid(const pt_regs *regs);
long sys_setfsgid(const pt_regs *regs);
long sys_getpid(const pt_regs *regs);
long sys_gettid(const pt_regs *regs);
long sys_getppid(const pt_regs *regs);
long sys_setpriority(const pt_regs *regs);
long sys_getpriority(const pt_regs *regs);
long sys_getrlimit(const pt_regs *regs);
long sys_old_getrlimit(const pt_regs *regs);
long sys_setrlimit(const pt_regs *regs);
long sys_prlimit64(const pt_regs *regs);
long sys_setpgid(const pt_regs *regs);
long sys_getpgid(const pt_regs *regs);
long sys_getpgrp(const pt_regs *regs);
long sys_getsid(const pt_regs *regs);
long sys_setsid(const pt_regs *regs);
long sys_newuname(const pt_regs *regs);
long sys_uname(const pt_regs *regs);
long sys_olduname(const pt_regs *regs);
long sys_sethostname(const pt_regs *regs);
long sys_gethostname(const pt_regs *regs);
long sys_setdomainname(const pt_regs *regs);
long sys_times(const pt_regs *regs);
long sys_getrusage(const pt_regs *regs);
long sys_getcpu(const pt_regs *regs);
long sys_sysinfo(const pt_regs *regs);
// umask(mask): the fs context's file-creation mask becomes mask & 0777; returns the old one.
long sys_umask(int mask);
long sys_umask(const pt_regs *regs);
// prctl(option, arg2, arg3, arg4, arg5): the capability options first (cap_task_prctl), then
// the process and thread attributes.
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
long sys_prctl(const pt_regs *regs);

} // namespace vorel
