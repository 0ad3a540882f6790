// The scheduler's boot set-up: the run queue is readied and the boot task becomes CPU 0's
// idle task, which goes on running start_kernel until it enters the idle loop.  Also the
// scheduler's boot parameters.
#include "sched.h"

#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/kthread.h>
#include <vorel/printk.h>
#include <vorel/smp.h>
#include <vorel/smpboot.h>
#include <vorel/sprintf.h>
#include <vorel/wait_bit.h>

namespace vorel {

void init_idle(task_struct *idle, int cpu)
{
    rq *rq = cpu_rq(cpu);
    {
        rq_lock_irqsave_guard g(rq);
        idle->state = TASK_RUNNING;
        idle->se.exec_start = sched_clock();
        idle->flags |= PF_KTHREAD | PF_NO_SETAFFINITY;
        kthread_set_per_cpu(idle, cpu);
        affinity_context ac = {cpumask_of(unsigned(cpu)), nullptr, 0};
        set_cpus_allowed_common(idle, &ac);
        rq->idle = idle;
        WRITE_ONCE(rq->curr, idle);
        idle->on_rq = TASK_ON_RQ_QUEUED;
        idle->on_cpu = 1;
    }
    idle->thread_info.preempt_count = 1;
    idle->sched_class = &idle_sched_class;
    char name[TASK_COMM_LEN];
    snprintf(name, sizeof(name), "%s/%d", "swapper", cpu);
    __set_task_comm(idle, name, false);
}

void sched_init()
{
    wait_bit_init();
    init_defrootdomain();
    rq *rq = cpu_rq(0);
    rq->nr_running = 0;
    rq->wake_list_pending = 0;
    rq->calc_load_update = jiffies + LOAD_FREQ;
    rq->calc_load_active = 0;
    init_cfs_rq(&rq->cfs);
    init_rt_rq(&rq->rt);
    init_dl_rq(&rq->dl);
    rq->preempt_class = &idle_sched_class;
    rq->cpu_capacity = SCHED_CAPACITY_SCALE;
    rq->balance_callback = &balance_push_callback;
    rq->next_balance = jiffies;
    rq->cpu = 0;
    rq->online = 0;
    rq->idle_stamp = 0;
    rq->avg_idle = 2 * sysctl_sched_migration_cost;
    rq->max_idle_balance_cost = sysctl_sched_migration_cost;
    INIT_LIST_HEAD(&rq->cfs_tasks);
    rq_attach_root(rq, &def_root_domain);
    atomic_set(&rq->nr_iowait, 0);
    cpumask_clear(&rq->scratch_mask);
    fair_server_init(rq);

    set_load_weight(current, false);
    current->se.slice = sysctl_sched_base_slice;
    mmgrab(&init_mm);

    BUG_ON(!set_kthread_struct(current));
    __sched_fork(0, current);
    init_idle(current, 0);

    calc_load_update = jiffies + LOAD_FREQ;
    idle_thread_set_boot_cpu();
    init_sched_fair_class();
    scheduler_running = true;
}

// The scheduler's set-up once the other processors would have been started: the scheduling
// domains of the active CPUs, the init task's affinity, the base slice for the CPU count, the
// classes' scratch masks and the deadline servers.
void sched_init_smp()
{
    sched_domains_mutex_lock();
    sched_init_domains(cpu_active_mask);
    sched_domains_mutex_unlock();
    // The init task runs anywhere from now on.
    BUG_ON(set_cpus_allowed_ptr(current, cpu_possible_mask) < 0);
    current->flags &= ~PF_NO_SETAFFINITY;
    sched_init_granularity();
    init_sched_rt_class();
    init_sched_dl_class();
    sched_init_dl_servers();
    sched_domains_mark_smp_initialized();
}

// The boot CPU's queue starts as a CPU coming up does: the load-average time and the longest
// balance interval for the CPUs online.
static int migration_init()
{
    sched_cpu_starting(smp_processor_id());
    return 0;
}
early_initcall(migration_init);

// ---- boot parameters ------------------------------------------------------------------------

constinit int sysctl_resched_latency_warn_ms = 100;

static int setup_resched_latency_warn_ms(char *str)
{
    long val;
    if (kstrtol(str, 0, &val)) {
        pr_warn("Unable to set resched_latency_warn_ms\n");
        return 1;
    }
    sysctl_resched_latency_warn_ms = int(val);
    return 1;
}
__setup("resched_latency_warn_ms=", setup_resched_latency_warn_ms);

static int setup_sched_thermal_decay_shift(char *)
{
    pr_warn("Ignoring the deprecated sched_thermal_decay_shift= option\n");
    return 1;
}
__setup("sched_thermal_decay_shift=", setup_sched_thermal_decay_shift);

static int setup_proxy_exec(char *)
{
    pr_warn("CONFIG_SCHED_PROXY_EXEC=n, so it cannot be enabled or disabled at boot time\n");
    return 1;
}
__setup("sched_proxy_exec", setup_proxy_exec);

} // namespace vorel
