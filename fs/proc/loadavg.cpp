// /proc/loadavg: the three load averages with two decimals, the running tasks over all
// threads, and the last process id handed out in the reader's pid namespace.
#include <vorel/init.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/task.h>

namespace vorel {

constexpr int LOADAVG_FSHIFT = 11;
constexpr unsigned long LOADAVG_FIXED_1 = 1ul << LOADAVG_FSHIFT;

static unsigned long load_int(unsigned long x) { return x >> LOADAVG_FSHIFT; }
static unsigned long load_frac(unsigned long x) { return ((x & (LOADAVG_FIXED_1 - 1)) * 100) >> LOADAVG_FSHIFT; }

static int loadavg_proc_show(seq_file *m, void *)
{
    unsigned long avnrun[3];
    get_avenrun(avnrun, LOADAVG_FIXED_1 / 200, 0);
    pid_namespace *ns = task_active_pid_ns(current);
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n", load_int(avnrun[0]), load_frac(avnrun[0]),
               load_int(avnrun[1]), load_frac(avnrun[1]), load_int(avnrun[2]), load_frac(avnrun[2]), nr_running(),
               nr_threads, int(READ_ONCE(ns->idr.next_id)) - 1);
    return 0;
}

int proc_loadavg_init()
{
    proc_dir_entry *pde = proc_create_single("loadavg", 0, nullptr, loadavg_proc_show);
    if (pde)
        pde->flags |= PDE_PERMANENT;
    return 0;
}
fs_initcall(proc_loadavg_init);

} // namespace vorel
