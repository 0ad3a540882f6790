// Pid look-ups in line, for the hot callers (kill's sending path): the same steps as
// task_active_pid_ns, pid_task and find_vpid (kernel/pid.cpp), which are these functions out of
// line.
#pragma once

#include <vorel/pid.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>

namespace vorel {

__always_inline pid_namespace *task_active_pid_ns_inline(task_struct *task)
{
    pid *p = rcu_dereference(task->thread_pid);
    return p ? p->numbers[p->level].ns : nullptr;
}

// The first task linked with the kind, under RCU, or null.
__always_inline task_struct *pid_task_inline(pid *p, pid_type type)
{
    if (!p)
        return nullptr;
    hlist_node *first = rcu_dereference(p->tasks[type].first);
    if (!first)
        return nullptr;
    return reinterpret_cast<task_struct *>(reinterpret_cast<char *>(first - type) -
                                           __builtin_offsetof(task_struct, pid_links));
}

// The caller's own numbers first (kill and the wait calls often name the caller itself): a pid
// with a task attached stays in its namespaces' maps, and a number names one pid in a
// namespace, so the caller's own pid, or its process's, is what the look-up would find.
__always_inline pid *find_vpid_inline(int nr)
{
    task_struct *tsk = current;
    pid *p = rcu_dereference(tsk->thread_pid);
    if (!p)
        return nullptr;
    unsigned level = p->level;
    const upid *own = &p->numbers[level];
    if (nr == own->nr)
        return p;
    if (const signal_cache *sig = tsk->signal) {
        pid *tg = rcu_dereference(sig->pids[PIDKIND_TGID]);
        if (tg && tg->level >= level && tg->numbers[level].nr == nr && tg->numbers[level].ns == own->ns)
            return tg;
    }
    return find_pid_ns(nr, own->ns);
}

} // namespace vorel
