// I/O priorities: the check of a value a caller asks for, a task's effective priority, and the
// system calls ioprio_set and ioprio_get over a process, a process group or a user's tasks.
#include <vorel/ioprio.h>
#include <vorel/ioprio_task.h>

#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/iocontext.h>
#include <vorel/pid.h>
#include <asm/ptrace.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>

namespace vorel {

int ioprio_check_cap(int ioprio)
{
    u16 value = u16(ioprio);
    switch (ioprio_class_of(value)) {
    case IOPRIO_CLASS_RT_V:
        if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE))
            return -EPERM;
        return 0;
    case IOPRIO_CLASS_BE_V:
    case IOPRIO_CLASS_IDLE_V:
        return 0;
    case IOPRIO_CLASS_NONE_V:
        // No class takes no level.
        return (value & IOPRIO_LEVEL_MASK_V) ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

int __get_task_ioprio(const task_struct *task) { return task_ioprio_inline(task); }

int get_task_ioprio(task_struct *task)
{
    task_lock(task);
    int prio = __get_task_ioprio(task);
    task_unlock(task);
    return prio;
}

namespace {

// One step over the tasks a (which, who) pair names: the walk stops when it returns false.
using ioprio_step = bool (*)(task_struct *task, void *data);

// Calls step for every task the pair names, under RCU (taken by the caller): 0 when the walk
// ran (possibly over no task), -ESRCH for an unknown user, -EINVAL for another which.
int for_each_ioprio_target(int which, int who, ioprio_step step, void *data)
{
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        task_struct *p = who ? find_task_by_vpid(who) : current;
        if (p)
            step(p, data);
        return 0;
    }
    case IOPRIO_WHO_PGRP: {
        pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (!pgrp)
            return 0;
        for (hlist_node *n = rcu_dereference(pgrp->tasks[PIDKIND_PGID].first); n; n = rcu_dereference(n->next)) {
            task_struct *leader = reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n - PIDKIND_PGID) -
                                                                  __builtin_offsetof(task_struct, pid_links));
            for_each_thread(leader, t)
                if (!step(t, data))
                    return 0;
        }
        return 0;
    }
    case IOPRIO_WHO_USER: {
        const cred *c = current_cred();
        kuid_t uid = who ? make_kuid(c->user_ns, u32(who)) : c->uid;
        if (!uid_valid(uid))
            return -ESRCH;
        if (uid != c->uid) {
            uid_cache *user = find_user(uid);
            if (!user)
                return -ESRCH;
            free_uid(user);
        }
        // Every process's threads (the list's head, the boot task, has no user-visible number).
        for (task_struct *g : list_entries_rcu(&idle_task(0)->tasks, &task_struct::tasks))
            for_each_thread(g, t)
                if (task_cred(t)->uid == uid && task_pid_vnr(t) && !step(t, data))
                    return 0;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

struct set_walk {
    int ioprio;
    int ret;
};

bool set_one(task_struct *task, void *data)
{
    auto *w = static_cast<set_walk *>(data);
    w->ret = set_task_ioprio(task, w->ioprio);
    return w->ret == 0;
}

struct get_walk {
    int best;
    bool raw; // a single process: the raw value of its context
};

bool get_one(task_struct *task, void *data)
{
    auto *w = static_cast<get_walk *>(data);
    int prio;
    if (w->raw) {
        task_lock(task);
        prio = task->io_context ? task->io_context->ioprio : 0;
        task_unlock(task);
    } else {
        prio = get_task_ioprio(task);
    }
    // The numerically smallest value: real time before best effort before idle, lower level first.
    if (w->best == -ESRCH || prio < w->best)
        w->best = prio;
    return true;
}

} // namespace

long sys_ioprio_set(int which, int who, int ioprio)
{
    int ret = ioprio_check_cap(ioprio);
    if (ret)
        return ret;
    set_walk w = {ioprio, -ESRCH};
    rcu_read_lock();
    ret = for_each_ioprio_target(which, who, set_one, &w);
    rcu_read_unlock();
    return ret ? ret : w.ret;
}

long sys_ioprio_get(int which, int who)
{
    get_walk w = {-ESRCH, which == IOPRIO_WHO_PROCESS};
    rcu_read_lock();
    int ret = for_each_ioprio_target(which, who, get_one, &w);
    rcu_read_unlock();
    return ret ? ret : w.best;
}

long sys_ioprio_set(const pt_regs *r)
{
    return sys_ioprio_set(int(r->gpr[3]), int(r->gpr[4]), int(r->gpr[5]));
}

long sys_ioprio_get(const pt_regs *r) { return sys_ioprio_get(int(r->gpr[3]), int(r->gpr[4])); }

} // namespace vorel
