// The preemptible read side.  A section is a nesting count of the current task; only the
// outermost unlock of a reader with rcu_read_unlock_special set takes the slow path.  A reader
// preempted inside its section is queued on its node's blkd_tasks list by the context switch,
// at the position its node's state gives, and holds every grace period that began before it
// was queued until it leaves.  An unlock that cannot report at once (interrupts, preemption or
// bottom halves off) defers the report to the softirq, a reschedule or an irq_work, and never
// reports from inside the disabled region.
#include "rcu.h"

#include <vorel/bug.h>
#include <vorel/cpumask.h>
#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/rcutree.h>
#include <vorel/sched.h>

namespace vorel {

static void rcu_read_unlock_special(task_struct *t);

void __rcu_read_lock() { rcu_read_lock_inline(); }

void __rcu_read_unlock() { rcu_read_unlock_inline(); }

void rcu_read_unlock_slow(task_struct *t, s32 depth)
{
    if (depth == 0)
        rcu_read_unlock_special(t);
    WARN_ON_ONCE(depth < 0);
}

bool rcu_preempt_has_tasks(rcu_node *rnp) { return !list_empty(&rnp->blkd_tasks); }

// Whether a queued reader blocks the current normal grace period.
bool rcu_preempt_blocked_readers_cgp(rcu_node *rnp) { return READ_ONCE(rnp->gp_tasks) != nullptr; }

// At grace-period initialisation (node lock held): every reader already queued blocks the new
// grace period.
void rcu_preempt_check_blocked_tasks(rcu_node *rnp)
{
    if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp)))
        dump_blkd_tasks(rnp, 10);
    if (rcu_preempt_has_tasks(rnp) && (rnp->qsmaskinit || rnp->wait_blkd_tasks))
        WRITE_ONCE(rnp->gp_tasks, rnp->blkd_tasks.next);
    WARN_ON_ONCE(rnp->qsmask);
}

static bool sync_rcu_exp_done(rcu_node *rnp) { return !rnp->exp_tasks && !READ_ONCE(rnp->expmask); }

// Node lock held with interrupts off; queues the current task, which was preempted inside its
// section, and releases the lock.
void rcu_preempt_ctxt_queue(rcu_node *rnp, rcu_data *rdp)
{
    task_struct *t = current;
    int blkd_state = (rnp->gp_tasks ? 8 : 0) + (rnp->exp_tasks ? 4 : 0) + ((rnp->qsmask & rdp->grpmask) ? 2 : 0) +
                     ((rnp->expmask & rdp->grpmask) ? 1 : 0);
    switch (blkd_state) {
    case 0: case 4: case 6: case 8: case 12:
        // Blocks neither waiting grace period.
        list_add(&t->rcu_node_entry, &rnp->blkd_tasks);
        break;
    case 1: case 2: case 3: case 9: case 11: case 15:
        list_add_tail(&t->rcu_node_entry, &rnp->blkd_tasks);
        break;
    case 5: case 7: case 13:
        list_add(&t->rcu_node_entry, rnp->exp_tasks);
        break;
    case 10: case 14:
        list_add(&t->rcu_node_entry, rnp->gp_tasks);
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    if (!rnp->gp_tasks && (blkd_state & 2)) {
        WRITE_ONCE(rnp->gp_tasks, &t->rcu_node_entry);
        WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq);
    }
    if (!rnp->exp_tasks && (blkd_state & 1))
        WRITE_ONCE(rnp->exp_tasks, &t->rcu_node_entry);
    raw_spin_unlock(&rnp->lock);
    if ((blkd_state & 1) && rdp->cpu_no_qs.exp)
        rcu_report_exp_rdp(rdp);
    else
        WARN_ON_ONCE(rdp->cpu_no_qs.exp);
}

// The switch with a read-side section open, a deferred or owed quiescent state, or interrupts
// on (a warning).
noinline void rcu_note_context_switch_slow(bool preempt)
{
    task_struct *t = current;
    rcu_data *rdp = this_rdp();
    WARN_ON_ONCE(!irqs_disabled());
    WARN_ONCE(!preempt && rcu_preempt_depth() > 0, "Voluntary context switch within RCU read-side critical section!");
    if (rcu_preempt_depth() > 0 && !t->rcu_read_unlock_special.b.blocked) {
        rcu_node *rnp = rdp->mynode;
        raw_spin_lock(&rnp->lock);
        t->rcu_read_unlock_special.b.blocked = true;
        t->rcu_blocked_node = rnp;
        WARN_ON_ONCE(!(rdp->grpmask & rnp->qsmaskinitnext));
        rcu_preempt_ctxt_queue(rnp, rdp);
    } else {
        rcu_preempt_deferred_qs(t);
    }
    rcu_qs();
    if (rdp->cpu_no_qs.exp)
        rcu_report_exp_rdp(rdp);
}

// The usual switch has no section open, nothing deferred and no quiescent state owed: then
// every step of the full form finds nothing to do, and the test is all that runs (the
// scheduler makes it in its own frame).
void rcu_note_context_switch(bool preempt)
{
    if (!irqs_disabled() || __rcu_note_context_switch_due_irqs_off(current))
        rcu_note_context_switch_slow(preempt);
}

void rcu_preempt_deferred_qs(task_struct *t)
{
    if (!rcu_preempt_need_deferred_qs(t))
        return;
    unsigned long flags = arch_local_irq_save();
    rcu_preempt_deferred_qs_irqrestore(t, flags);
}

// The entry after t on its node's list, or NULL at the end.
static list_head *rcu_next_node_entry(task_struct *t, rcu_node *rnp)
{
    list_head *np = t->rcu_node_entry.next;
    return np == &rnp->blkd_tasks ? nullptr : np;
}

void rcu_preempt_deferred_qs_irqrestore(task_struct *t, unsigned long flags)
{
    rcu_data *rdp = this_rdp();
    if (rdp->defer_qs_iw_pending == 1)
        rdp->defer_qs_iw_pending = 0;
    rcu_special special = t->rcu_read_unlock_special;
    if (!special.s && !rdp->cpu_no_qs.exp) {
        arch_local_irq_restore(flags);
        return;
    }
    WRITE_ONCE(t->rcu_read_unlock_special.s, 0);
    if (special.b.need_qs)
        rcu_qs();
    if (rdp->cpu_no_qs.exp)
        rcu_report_exp_rdp(rdp);
    if (!special.b.blocked) {
        arch_local_irq_restore(flags);
        return;
    }
    rcu_node *rnp = t->rcu_blocked_node;
    raw_spin_lock(&rnp->lock);
    WARN_ON_ONCE(rnp != t->rcu_blocked_node);
    WARN_ON_ONCE(rnp->level);
    bool empty_norm = !rcu_preempt_blocked_readers_cgp(rnp);
    bool empty_exp = sync_rcu_exp_done(rnp);
    list_head *np = rcu_next_node_entry(t, rnp);
    list_del_init(&t->rcu_node_entry);
    t->rcu_blocked_node = nullptr;
    if (&t->rcu_node_entry == rnp->gp_tasks)
        WRITE_ONCE(rnp->gp_tasks, np);
    if (&t->rcu_node_entry == rnp->exp_tasks)
        WRITE_ONCE(rnp->exp_tasks, np);
    bool empty_exp_now = sync_rcu_exp_done(rnp);
    if (!empty_norm && !rcu_preempt_blocked_readers_cgp(rnp))
        rcu_report_unblock_qs_rnp(rnp, flags);
    else
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    // The last reader an expedited grace period waited for has left.
    if (!empty_exp && empty_exp_now)
        rcu_report_exp_rnp(rnp, true);
}

void rcu_preempt_deferred_qs_handler(irq_work *iwp)
{
    rcu_data *rdp = container_of(iwp, rcu_data, defer_qs_iw);
    if (rcu_preempt_depth() > 0)
        WRITE_ONCE(rdp->defer_qs_iw_pending, 0);
}

static void rcu_read_unlock_special(task_struct *t)
{
    if (in_nmi())
        return;
    unsigned long flags = arch_local_irq_save();
    bool irqs_were_disabled = arch_irqs_disabled_flags(flags);
    bool preempt_bh_were_disabled = preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK);
    if (preempt_bh_were_disabled || irqs_were_disabled) {
        rcu_data *rdp = this_rdp();
        rcu_node *rnp = rdp->mynode;
        bool expboost = (t->rcu_blocked_node && READ_ONCE(t->rcu_blocked_node->exp_tasks)) ||
                        (rdp->grpmask & READ_ONCE(rnp->expmask));
        if (use_softirq && (in_hardirq() || (expboost && !irqs_were_disabled))) {
            if (rdp->defer_qs_iw_pending != 1) {
                rdp->defer_qs_iw_pending = 1;
                raise_softirq_irqoff(RCU_SOFTIRQ);
            }
        } else {
            set_tsk_thread_flag(current, tif_need_resched);
            if (irqs_were_disabled && expboost && rdp->defer_qs_iw_pending != 1 && cpu_online(unsigned(rdp->cpu))) {
                rdp->defer_qs_iw_pending = 1;
                irq_work_queue_on(&rdp->defer_qs_iw, rdp->cpu);
            }
        }
        arch_local_irq_restore(flags);
        return;
    }
    rcu_preempt_deferred_qs_irqrestore(t, flags);
}

void exit_rcu()
{
    task_struct *t = current;
    if (unlikely(t->rcu_blocked_node)) {
        WRITE_ONCE(t->rcu_read_lock_nesting, 1);
        barrier();
        WRITE_ONCE(t->rcu_read_unlock_special.b.blocked, true);
    } else if (unlikely(rcu_preempt_depth())) {
        WRITE_ONCE(t->rcu_read_lock_nesting, 1);
    } else {
        return;
    }
    __rcu_read_unlock();
    rcu_preempt_deferred_qs(current);
}

} // namespace vorel
