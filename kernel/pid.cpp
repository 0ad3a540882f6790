// Process ids (see pid.h).  The allocator is the namespace's idr under the pid-map lock, which
// a sleeping preload precedes so that the allocation inside the lock need not sleep.  A number
// is reserved with an empty entry first and names its task only once the task is complete.
#include <vorel/crash_services.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/kernel.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/cpumask.h>

namespace vorel {

constexpr int PIDS_PER_CPU_DEFAULT = 1024;
constexpr int PIDS_PER_CPU_MIN = 8;

constinit pid_namespace init_pid_ns = {
    .idr = IDR_INIT(init_pid_ns.idr),
    .pid_allocated = PIDNS_ACCEPTING,
    .pid_max = PID_MAX_DEFAULT,
    .level = 0,
};
constinit int pid_max_min = RESERVED_PIDS + 1;
static constinit int pid_max_max = PID_MAX_LIMIT;

static DEFINE_SPINLOCK(pidmap_lock);

void pid_idr_init()
{
    int cpus = int(num_possible_cpus());
    init_pid_ns.pid_max = min(pid_max_max, max(init_pid_ns.pid_max, PIDS_PER_CPU_DEFAULT * cpus));
    pid_max_min = max(pid_max_min, PIDS_PER_CPU_MIN * cpus);
    pr_info("pid_max: default: %u minimum: %u\n", init_pid_ns.pid_max, pid_max_min);
    idr_init(&init_pid_ns.idr);
}

int pid_alloc_nr(pid_namespace *ns)
{
    int nr = -ENOMEM;
    for (int tries = 0; tries < 2; tries++) {
        idr_preload(GFP_KERNEL);
        spin_lock_irq(&pidmap_lock);
        if (ns->pid_allocated == PIDNS_ACCEPTING)
            ns->idr.next_id = 0; // nothing handed out yet: start from the bottom
        int pid_min = int(ns->idr.next_id) > RESERVED_PIDS ? RESERVED_PIDS : 1;
        nr = idr_alloc_cyclic(&ns->idr, nullptr, pid_min, ns->pid_max, GFP_ATOMIC);
        if (nr >= 0 && !(ns->pid_allocated & PIDNS_ACCEPTING)) {
            idr_remove(&ns->idr, unsigned(nr));
            nr = -ENOMEM;
        } else if (nr >= 0) {
            ns->pid_allocated++;
        }
        spin_unlock_irq(&pidmap_lock);
        idr_preload_end();
        if (nr != -ENOMEM)
            break;
    }
    return nr == -ENOSPC ? -EAGAIN : nr;
}

void pid_attach_task(pid_namespace *ns, int nr, task_struct *task)
{
    spin_lock_irq(&pidmap_lock);
    idr_replace(&ns->idr, task, unsigned(nr));
    spin_unlock_irq(&pidmap_lock);
}

void pid_free_nr(pid_namespace *ns, int nr)
{
    spin_lock_irq(&pidmap_lock);
    idr_remove(&ns->idr, unsigned(nr));
    ns->pid_allocated--;
    spin_unlock_irq(&pidmap_lock);
}

task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns)
{
    if (nr <= 0)
        return nullptr;
    return static_cast<task_struct *>(idr_find(&ns->idr, unsigned(nr)));
}

task_struct *find_task_by_vpid(int nr) { return find_task_by_pid_ns(nr, &init_pid_ns); }

int task_pid_nr(task_struct *task) { return task->pid; }

} // namespace vorel
