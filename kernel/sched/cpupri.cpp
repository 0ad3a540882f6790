// The CPU priority map of a root domain: for every level (0 for a CPU running no real-time task,
// 1..99 for the real-time priorities 98..0, 100 for a deadline task) the CPUs at that level and
// their count, so that a search for a CPU running something less urgent than a task only walks
// the levels below the task's.  A CPU is made visible at its new level before it leaves the old
// one, so a concurrent search never misses it.
#include "sched.h"

#include <vorel/errno.h>
#include <vorel/slab.h>

namespace vorel {

// Level of a task priority: -1 stays -1; 0..98 give 99 - prio; 99 (no real-time task queued)
// gives 0; 100 (a deadline task) gives 100.
int convert_prio(int prio)
{
    if (prio == CPUPRI_INVALID)
        return CPUPRI_INVALID;
    if (prio == MAX_RT_PRIO - 1)
        return CPUPRI_NORMAL;
    if (prio == MAX_RT_PRIO)
        return CPUPRI_HIGHER;
    return MAX_RT_PRIO - 1 - prio;
}

int cpupri_init(cpupri *cp)
{
    for (auto &vec : cp->pri_to_cpu) {
        atomic_set(&vec.count, 0);
        cpumask_clear(&vec.mask);
    }
    cp->cpu_to_pri = static_cast<int *>(kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL));
    if (!cp->cpu_to_pri)
        return -ENOMEM;
    for (unsigned i = 0; i < nr_cpu_ids; i++)
        cp->cpu_to_pri[i] = CPUPRI_INVALID;
    return 0;
}

void cpupri_cleanup(cpupri *cp)
{
    kfree(cp->cpu_to_pri);
    cp->cpu_to_pri = nullptr;
}

void cpupri_set(cpupri *cp, int cpu, int newpri)
{
    int *currpri = &cp->cpu_to_pri[cpu];
    int oldpri = *currpri;
    newpri = convert_prio(newpri);
    BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
    if (newpri == oldpri)
        return;
    if (newpri != CPUPRI_INVALID) {
        cpupri_vec *vec = &cp->pri_to_cpu[newpri];
        cpumask_set_cpu(unsigned(cpu), &vec->mask);
        smp_wmb(); // the mask bit before the count that makes it searched
        atomic_inc(&vec->count);
    }
    if (oldpri != CPUPRI_INVALID) {
        cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
        atomic_dec(&vec->count);
        smp_mb();
        cpumask_clear_cpu(unsigned(cpu), &vec->mask);
    }
    *currpri = newpri;
}

// One level of the search: whether it holds a CPU the task may use, and (with lowest_mask)
// which of them are active.
static bool __cpupri_find(cpupri *cp, task_struct *p, cpumask *lowest_mask, int idx)
{
    cpupri_vec *vec = &cp->pri_to_cpu[idx];
    if (!atomic_read(&vec->count))
        return false;
    smp_rmb(); // the count before the mask
    if (!cpumask_intersects(p->cpus_ptr, &vec->mask))
        return false;
    if (lowest_mask) {
        cpumask_and(lowest_mask, p->cpus_ptr, &vec->mask);
        cpumask_and(lowest_mask, lowest_mask, cpu_active_mask);
        // The mask may have emptied since the count was read.
        if (cpumask_empty(lowest_mask))
            return false;
    }
    return true;
}

int cpupri_find_fitness(cpupri *cp, task_struct *p, cpumask *lowest_mask, bool (*fitness_fn)(task_struct *p, int cpu))
{
    int task_pri = convert_prio(p->prio);
    WARN_ON_ONCE(task_pri >= CPUPRI_NR_PRIORITIES);
    for (int idx = 0; idx < task_pri; idx++) {
        if (!__cpupri_find(cp, p, lowest_mask, idx))
            continue;
        if (!lowest_mask || !fitness_fn)
            return 1;
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
            if (cpumask_test_cpu(cpu, lowest_mask) && !fitness_fn(p, int(cpu)))
                cpumask_clear_cpu(cpu, lowest_mask);
        if (cpumask_empty(lowest_mask))
            continue;
        return 1;
    }
    // No CPU fits: any CPU running something less urgent will do.
    if (fitness_fn)
        return cpupri_find(cp, p, lowest_mask);
    return 0;
}

int cpupri_find(cpupri *cp, task_struct *p, cpumask *lowest_mask) { return cpupri_find_fitness(cp, p, lowest_mask, nullptr); }

} // namespace vorel
