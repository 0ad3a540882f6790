// The scheduler's observable text: a task's statistics (/proc/<pid>/sched), the console dump of
// the run-queue state, and the warning for a reschedule left pending too long
// (kernel/sched/stats.cpp, kernel/sched/debug.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct pid_namespace;
struct seq_file;

// The task's lines into m, or to the console as continuation lines when m is null.
void proc_sched_show_task(task_struct *p, pid_namespace *ns, seq_file *m);
// A write to the file: the statistics are not reset by writers.
void proc_sched_set_task(task_struct *p);
// The whole run-queue state on the console (the end of show_state_filter(0)).
void sysrq_sched_debug_show();
// At most once an hour: the CPU's reschedule has been pending latency_ns.
void resched_latency_warn(int cpu, u64 latency_ns);

} // namespace vorel
