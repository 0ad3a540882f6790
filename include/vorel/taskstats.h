// Task statistics (kernel/taskstats.cpp) and the accounting they report (kernel/tsacct.cpp):
// the "TASKSTATS" generic netlink family with its exit notifications, the filling of the
// record, and the per-task memory integrals the CPU-time charges keep.
#pragma once

#include <uapi/vorel/taskstats.h>
#include <vorel/types.h>

namespace vorel {

struct kmem_cache;
struct pid_namespace;
struct signal_cache;
struct skbuff;
struct genl_request;
struct task_struct;
struct user_namespace;
struct genl_family;

// The record's layout is part of the user interface.
static_assert(sizeof(taskstats) == 688);
static_assert(__builtin_offsetof(taskstats, version) == 0);
static_assert(__builtin_offsetof(taskstats, exit_code) == 4);
static_assert(__builtin_offsetof(taskstats, acct_flags) == 8);
static_assert(__builtin_offsetof(taskstats, nice) == 9);
static_assert(__builtin_offsetof(taskstats, delay_a) == 16);
static_assert(__builtin_offsetof(taskstats, comm) == 80);
static_assert(__builtin_offsetof(taskstats, sched_policy) == 112);
static_assert(__builtin_offsetof(taskstats, uid) == 120);
static_assert(__builtin_offsetof(taskstats, gid) == 124);
static_assert(__builtin_offsetof(taskstats, pid) == 128);
static_assert(__builtin_offsetof(taskstats, ppid) == 132);
static_assert(__builtin_offsetof(taskstats, begin_time32) == 136);
static_assert(__builtin_offsetof(taskstats, elapsed_us) == 144);
static_assert(__builtin_offsetof(taskstats, user_us) == 152);
static_assert(__builtin_offsetof(taskstats, system_us) == 160);
static_assert(__builtin_offsetof(taskstats, minor_faults) == 168);
static_assert(__builtin_offsetof(taskstats, major_faults) == 176);
static_assert(__builtin_offsetof(taskstats, core_mem) == 184);
static_assert(__builtin_offsetof(taskstats, virt_mem) == 192);
static_assert(__builtin_offsetof(taskstats, hiwater_rss_kb) == 200);
static_assert(__builtin_offsetof(taskstats, hiwater_vm_kb) == 208);
static_assert(__builtin_offsetof(taskstats, read_chars) == 216);
static_assert(__builtin_offsetof(taskstats, write_chars) == 224);
static_assert(__builtin_offsetof(taskstats, read_syscalls) == 232);
static_assert(__builtin_offsetof(taskstats, write_syscalls) == 240);
static_assert(__builtin_offsetof(taskstats, read_bytes) == 248);
static_assert(__builtin_offsetof(taskstats, write_bytes) == 256);
static_assert(__builtin_offsetof(taskstats, cancelled_write_bytes) == 264);
static_assert(__builtin_offsetof(taskstats, voluntary_switches) == 272);
static_assert(__builtin_offsetof(taskstats, involuntary_switches) == 280);
static_assert(__builtin_offsetof(taskstats, user_scaled_us) == 288);
static_assert(__builtin_offsetof(taskstats, system_scaled_us) == 296);
static_assert(__builtin_offsetof(taskstats, delay_b) == 304);
static_assert(__builtin_offsetof(taskstats, begin_time) == 344);
static_assert(__builtin_offsetof(taskstats, delay_c) == 352);
static_assert(__builtin_offsetof(taskstats, tgid) == 368);
static_assert(__builtin_offsetof(taskstats, group_elapsed_us) == 376);
static_assert(__builtin_offsetof(taskstats, exe_dev) == 384);
static_assert(__builtin_offsetof(taskstats, exe_inode) == 392);
static_assert(__builtin_offsetof(taskstats, delay_d) == 400);
static_assert(sizeof(cgroupstats) == 40);

// The longest CPU list text a register or deregister request may carry.
constexpr int TASKSTATS_CPUMASK_MAXLEN = 100 + 6 * 1;

// ---- kernel/taskstats.cpp ----
// Start-up: the listener list and the "taskstats" cache (before the first fork past boot);
// the family's registration (an initcall), after which exits send notifications.
void taskstats_init_early();
int taskstats_init();
extern kmem_cache *taskstats_cache;
extern genl_family taskstats_family;
int taskstats_user_cmd(skbuff *skb, genl_request *info);
int cgroupstats_user_cmd(skbuff *skb, genl_request *info);
// Called by exit for every exiting task, with whether it ends its thread group.
void taskstats_exit(task_struct *tsk, int group_dead);
// Frees the process's record with its signal record.
void taskstats_tgid_free(signal_cache *sig);

// ---- kernel/tsacct.cpp ----
// The basic and the extended fields of the record for tsk, ids seen from the namespaces given.
void bacct_add_tsk(user_namespace *user_ns, pid_namespace *pid_ns, taskstats *stats, task_struct *tsk);
void xacct_add_tsk(taskstats *stats, task_struct *tsk);
// The memory integrals: charged from CPU time given (utime + stime, ns) once a tick's worth has
// passed since the last charge; from the task's current times (exit, exec); from its raw times
// (each tick's charge); cleared at fork.
void __acct_update_integrals(task_struct *tsk, u64 utime, u64 stime);
void acct_update_integrals(task_struct *tsk);
void acct_account_cputime(task_struct *tsk);
void acct_clear_integrals(task_struct *tsk);

} // namespace vorel
