// The control-group freezer: a group whose "cgroup.freeze" is set, and every live descendant,
// stops each of its user tasks at its next return to user space (the JOB_TRAP_FREEZE trap of
// signal delivery).  A group is frozen once it asked to be and every task counted in it sits
// frozen (frozen, group-stopped); counts and flags change under css_set_lock.
#include <vorel/cgroup.h>
#include <vorel/ktime.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {

// Sets or clears the frozen bit; true when it changed.
bool cgroup_update_frozen_flag(cgroup *cgrp, bool frozen)
{
    if (frozen == test_bit(CGRP_FROZEN, &cgrp->flags))
        return false;
    if (frozen)
        set_bit(CGRP_FROZEN, &cgrp->flags);
    else
        clear_bit(CGRP_FROZEN, &cgrp->flags);
    cgroup_file_notify(&cgrp->events_file);
    return true;
}

// Carries a change of cgrp's frozen state to its ancestors' frozen-descendant counts; each
// ancestor that changes state itself adds one more to the change above it.
void cgroup_propagate_frozen(cgroup *cgrp, bool frozen)
{
    int desc = 1;
    while ((cgrp = cgroup_parent(cgrp))) {
        if (frozen) {
            cgrp->freezer.nr_frozen_descendants += desc;
            if (!test_bit(CGRP_FROZEN, &cgrp->flags) && test_bit(CGRP_FREEZE, &cgrp->flags) &&
                cgrp->freezer.nr_frozen_descendants == cgrp->nr_descendants) {
                cgroup_update_frozen_flag(cgrp, true);
                desc++;
            }
        } else {
            cgrp->freezer.nr_frozen_descendants -= desc;
            if (test_bit(CGRP_FROZEN, &cgrp->flags)) {
                cgroup_update_frozen_flag(cgrp, false);
                desc++;
            }
        }
    }
}

void cgroup_do_freeze(cgroup *cgrp, bool freeze, u64 ts_nsec)
{
    spin_lock_irq(&css_set_lock);
    write_seqcount_begin(&cgrp->freezer.freeze_seq);
    if (freeze) {
        set_bit(CGRP_FREEZE, &cgrp->flags);
        cgrp->freezer.freeze_start_nsec = ts_nsec;
    } else {
        clear_bit(CGRP_FREEZE, &cgrp->flags);
        cgrp->freezer.frozen_nsec += ts_nsec - cgrp->freezer.freeze_start_nsec;
    }
    write_seqcount_end(&cgrp->freezer.freeze_seq);
    spin_unlock_irq(&css_set_lock);

    css_task_iter it;
    css_task_iter_start(&cgrp->self, 0, &it);
    while (task_struct *task = css_task_iter_next(&it)) {
        // Kernel threads count as tasks of the group but never freeze.
        if (task->flags & PF_KTHREAD)
            continue;
        cgroup_freeze_task(task, freeze);
    }
    css_task_iter_end(&it);

    // Empty groups, and groups whose descendants are already in the state, change here.
    spin_lock_irq(&css_set_lock);
    if (cgrp->nr_descendants == cgrp->freezer.nr_frozen_descendants)
        cgroup_update_frozen(cgrp);
    spin_unlock_irq(&css_set_lock);
}

} // namespace

void cgroup_update_frozen(cgroup *cgrp)
{
    bool frozen = test_bit(CGRP_FREEZE, &cgrp->flags) && cgrp->freezer.nr_frozen_tasks == __cgroup_task_count(cgrp);
    if (cgroup_update_frozen_flag(cgrp, frozen))
        cgroup_propagate_frozen(cgrp, frozen);
}

void cgroup_enter_frozen()
{
    if (current->frozen)
        return;
    spin_lock_irq(&css_set_lock);
    current->frozen = 1;
    cgroup *cgrp = task_dfl_cgroup(current);
    cgrp->freezer.nr_frozen_tasks++;
    cgroup_update_frozen(cgrp);
    spin_unlock_irq(&css_set_lock);
}

void cgroup_leave_frozen(bool always_leave)
{
    spin_lock_irq(&css_set_lock);
    cgroup *cgrp = task_dfl_cgroup(current);
    if (always_leave || !test_bit(CGRP_FREEZE, &cgrp->flags)) {
        cgrp->freezer.nr_frozen_tasks--;
        WARN_ON_ONCE(cgrp->freezer.nr_frozen_tasks < 0);
        cgroup_update_frozen(cgrp);
        WARN_ON_ONCE(!current->frozen);
        current->frozen = 0;
    } else if (!(current->jobctl & JOB_TRAP_FREEZE)) {
        // Still freezing: the task freezes again at its next signal check.
        spin_lock(&current->sighand->siglock);
        current->jobctl |= JOB_TRAP_FREEZE;
        set_thread_flag(tif_sigpending);
        spin_unlock(&current->sighand->siglock);
    }
    spin_unlock_irq(&css_set_lock);
}

void cgroup_freeze_task(task_struct *task, bool freeze)
{
    unsigned long flags;
    // A task whose signal state is gone has exited.
    if (!lock_task_sighand(task, &flags))
        return;
    if (freeze) {
        task->jobctl |= JOB_TRAP_FREEZE;
        signal_wake_up_state(task, 0);
    } else {
        task->jobctl &= ~JOB_TRAP_FREEZE;
        wake_up_process(task);
    }
    unlock_task_sighand(task, &flags);
}

void cgroup_freezer_migrate_task(task_struct *task, cgroup *src, cgroup *dst)
{
    if (task->flags & PF_KTHREAD)
        return;
    if (!test_bit(CGRP_FREEZE, &src->flags) && !test_bit(CGRP_FREEZE, &dst->flags) && !task->frozen)
        return;
    if (task->frozen) {
        dst->freezer.nr_frozen_tasks++;
        src->freezer.nr_frozen_tasks--;
    }
    cgroup_update_frozen(dst);
    cgroup_update_frozen(src);
    cgroup_freeze_task(task, test_bit(CGRP_FREEZE, &dst->flags));
}

void cgroup_freeze(cgroup *cgrp, bool freeze)
{
    if (cgrp->freezer.freeze == freeze)
        return;
    cgrp->freezer.freeze = freeze;
    u64 ts = ktime_get_ns();
    bool applied = false;
    cgroup_subsys_state *css = css_next_descendant_pre(nullptr, &cgrp->self);
    while (css) {
        cgroup *dsct = css->cgroup;
        if (cgroup_is_dead(dsct)) {
            css = css_next_descendant_pre(css, &cgrp->self);
            continue;
        }
        cgroup *parent = cgroup_parent(dsct);
        bool e_freeze = dsct->freezer.freeze || (parent && parent->freezer.e_freeze);
        if (e_freeze == dsct->freezer.e_freeze) {
            // Unchanged here, so unchanged below: skip the subtree.
            css = css_next_descendant_pre(css_rightmost_descendant(css), &cgrp->self);
            continue;
        }
        dsct->freezer.e_freeze = e_freeze;
        cgroup_do_freeze(dsct, e_freeze, ts);
        applied = true;
        css = css_next_descendant_pre(css, &cgrp->self);
    }
    // The state the writer waits for may already hold, or be held back by an ancestor.
    if (!applied)
        cgroup_file_notify(&cgrp->events_file);
}

u64 cgroup_frozen_nsec(cgroup *cgrp)
{
    unsigned seq;
    u64 v;
    do {
        seq = read_seqcount_begin(&cgrp->freezer.freeze_seq);
        v = cgrp->freezer.frozen_nsec;
        if (test_bit(CGRP_FREEZE, &cgrp->flags))
            v += ktime_get_ns() - cgrp->freezer.freeze_start_nsec;
    } while (read_seqcount_retry(&cgrp->freezer.freeze_seq, seq));
    return v;
}

} // namespace vorel
