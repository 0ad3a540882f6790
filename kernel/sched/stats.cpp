// A task's scheduling statistics as /proc/<pid>/sched shows them, and the printing helpers the
// console dump shares: times in "split nanoseconds" (milliseconds, a point, and the six digits
// below) and lines that go to a sequence file or, with none, to the console.
#include "sched.h"

#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/sched_debug.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>

namespace vorel {

long long nsec_high(long long v)
{
    if (v < 0)
        return -(long long)(u64(-v) / 1000000);
    return v / 1000000;
}

long nsec_low(long long v)
{
    u64 mag = v < 0 ? u64(-v) : u64(v);
    return long(mag % 1000000);
}

void sched_seq_printf(seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (m) {
        seq_vprintf(m, fmt, args);
    } else {
        va_format vaf = {fmt, &args};
        printk(KERN_CONT "%pV", &vaf);
    }
    va_end(args);
}

#define PN(name, v) SEQ_printf(m, "%-45s:%14Ld.%06ld\n", name, SPLIT_NS(v))
#define P(name, v) SEQ_printf(m, "%-45s:%21Ld\n", name, (long long)(v))

void proc_sched_show_task(task_struct *p, pid_namespace *ns, seq_file *m)
{
    // The number the reader's namespace gives the task, and the threads of its process.
    SEQ_printf(m, "%s (%d, #threads: %d)\n", p->comm, __task_pid_nr_ns(p, PIDKIND_PID, ns), get_nr_threads(p));
    SEQ_printf(m, "-------------------------------------------------------------------\n");
    PN("se.exec_start", p->se.exec_start);
    PN("se.vruntime", p->se.vruntime);
    PN("se.sum_exec_runtime", p->se.sum_exec_runtime);
    P("se.nr_migrations", p->se.nr_migrations);
    P("nr_switches", p->voluntary_switches + p->involuntary_switches);
    P("nr_voluntary_switches", p->voluntary_switches);
    P("nr_involuntary_switches", p->involuntary_switches);
    P("se.load.weight", p->se.load.weight);
    P("se.avg.load_sum", p->se.avg.load_sum);
    P("se.avg.runnable_sum", p->se.avg.runnable_sum);
    P("se.avg.util_sum", p->se.avg.util_sum);
    P("se.avg.load_avg", p->se.avg.load_avg);
    P("se.avg.runnable_avg", p->se.avg.runnable_avg);
    P("se.avg.util_avg", p->se.avg.util_avg);
    P("se.avg.last_update_time", p->se.avg.last_update_time);
    P("se.avg.util_est", p->se.avg.util_est & ~UTIL_AVG_UNCHANGED);
    P("policy", p->policy);
    P("prio", p->prio);
    if (p->policy == SCHED_NORMAL || p->policy == SCHED_BATCH)
        P("se.slice", p->se.slice);
    if (p->policy == SCHED_DEADLINE) {
        P("dl.runtime", p->dl.runtime);
        P("dl.deadline", p->dl.deadline);
    }
    int cpu = 0;
    u64 t0 = sched_clock_cpu(cpu);
    u64 t1 = sched_clock_cpu(cpu);
    P("clock-delta", t1 - t0);
}

void proc_sched_set_task(task_struct *) {}

} // namespace vorel
