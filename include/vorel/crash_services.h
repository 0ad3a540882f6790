// Services of other subsystems that the panic, warning, oops and dump paths call: lock and
// console switches for the way to a crash, the module list, system information, and the
// identity of the current task.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct task_struct;

// Console drivers ignore their locks while this is raised (panic and oops printing).
void bust_spinlocks(int yes);
// The kernel log's count of oopses being printed (raised by bust_spinlocks).
extern int oops_in_progress;
// Turns lock debugging off; returns whether it was on.
int debug_locks_off();
// Lock debugging active (1) or off (0), and whether turning it off leaves the console alone.
extern int debug_locks;
extern int debug_locks_silent;
// Lists the loaded modules (warnings and oopses).
void print_modules();
// Prints the system information selected by the mask's bits.
void sys_info(unsigned long mask);
// Flushes the non-blocking consoles, taking them over even where that is unsafe.
void nbcon_atomic_flush_unsafe();

// Identity of a task for reports: its command name (its pid and effective user id are
// task_pid_nr, sched.h, and task_euid, cred.h).
const char *task_comm(task_struct *task);
// Parses a list of report names ("tasks,mem") into a system-information mask.
unsigned long sys_info_parse_param(char *str);
// The global system-information mask (the "kernel_sys_info" setting) and the value handler of
// the entries whose data is a mask: the names of its set bits, joined by ','.
extern unsigned long kernel_si_mask;
struct ctl_table;
int sysctl_sys_info_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// The kernel's release and version strings, and the preemption model's name.
const char *kernel_release();
const char *kernel_version();
// Who built the image, on which host, with which compiler (the banner shows them).
const char *kernel_build_user();
const char *kernel_build_host();
const char *kernel_compiler();
// The version banner made of them (init/version.cpp).
extern const char vorel_banner[];
const char *preempt_model_str();

} // namespace vorel

namespace vorel {

// The workqueue's description of a worker task (nothing for other tasks).
void print_worker_info(const char *log_lvl, task_struct *task);

} // namespace vorel
