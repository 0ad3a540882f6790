// Recursive CPU-time statistics of the groups: the scheduler's charges land in the charged
// group's per-CPU record, which is queued once on a lock-free backlog; a flush links the
// queued groups into the update tree, and folds each updated group's new charges into the
// group and, one level per flush step, into its ancestors (children before parents).  The
// root group has no record of its own: its figures are the system-wide counters.
#include <vorel/atomic.h>
#include <vorel/cgroup.h>
#include <vorel/cputime.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/kernel_stat.h>
#include <vorel/percpu.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/seq_file.h>

namespace vorel {

namespace {

// CPU 0's backlog of css with pending updates (the only CPU).
constinit css_rstat_cpu::rstat_node *rstat_backlog_list = nullptr;
constinit spinlock_t rstat_base_lock = {};

css_rstat_cpu *css_rstat_cpu_of(cgroup_subsys_state *css, int) { return css->rstat_cpu; }
cgroup_rstat_base_cpu *cgroup_rstat_base_cpu_of(cgroup *cgrp, int) { return cgrp->rstat_base_cpu; }

bool css_uses_rstat(cgroup_subsys_state *css) { return css == &css->cgroup->self; }

void base_add(cgroup_base_stat *dst, const cgroup_base_stat *src)
{
    dst->stime += src->stime;
    dst->utime += src->utime;
    dst->sum_exec_runtime += src->sum_exec_runtime;
    dst->ntime += src->ntime;
}

void base_sub(cgroup_base_stat *dst, const cgroup_base_stat *src)
{
    dst->stime -= src->stime;
    dst->utime -= src->utime;
    dst->sum_exec_runtime -= src->sum_exec_runtime;
    dst->ntime -= src->ntime;
}

// Links css, and its ancestors not yet linked, into the update tree of the CPU.
void css_rstat_link(cgroup_subsys_state *css, int cpu)
{
    for (;;) {
        css_rstat_cpu *rc = css_rstat_cpu_of(css, cpu);
        if (rc->updated_next)
            return;
        cgroup_subsys_state *parent = css->parent;
        if (!parent) {
            rc->updated_next = css;
            return;
        }
        css_rstat_cpu *prc = css_rstat_cpu_of(parent, cpu);
        rc->updated_next = prc->updated_children;
        prc->updated_children = css;
        css = parent;
    }
}

void css_rstat_drain_backlog(int cpu)
{
    css_rstat_cpu::rstat_node *n = xchg(&rstat_backlog_list, static_cast<css_rstat_cpu::rstat_node *>(nullptr));
    while (n) {
        css_rstat_cpu::rstat_node *next = n->next;
        css_rstat_cpu *rc = container_of(n, css_rstat_cpu, lnode);
        smp_mb();
        WRITE_ONCE(n->next, n); // off the list: a new charge queues it again
        css_rstat_link(rc->owner, cpu);
        n = next;
    }
}

// Unlinks root from the update tree and returns the updated css of its subtree in flush
// order (each before its parent), through rstat_flush_next; null when nothing is pending.
cgroup_subsys_state *css_rstat_updated_list(cgroup_subsys_state *root, int cpu)
{
    css_rstat_cpu *rrc = css_rstat_cpu_of(root, cpu);
    if (!rrc->updated_next)
        return nullptr;
    if (cgroup_subsys_state *parent = root->parent) {
        css_rstat_cpu *prc = css_rstat_cpu_of(parent, cpu);
        cgroup_subsys_state **nextp = &prc->updated_children;
        while (*nextp != root) {
            if (*nextp == parent) {
                WARN_ONCE(true, "cgroup rstat: updated css not on its parent's list\n");
                return nullptr;
            }
            nextp = &css_rstat_cpu_of(*nextp, cpu)->updated_next;
        }
        *nextp = rrc->updated_next;
    }
    rrc->updated_next = nullptr;

    // Depth-first through updated_children, with updated_next as the stack link (each node
    // leaves the tree as it is taken); every node is pushed at the head of the result.
    cgroup_subsys_state *head = nullptr, *stack = root;
    while (stack) {
        cgroup_subsys_state *pos = stack;
        css_rstat_cpu *prc = css_rstat_cpu_of(pos, cpu);
        stack = pos == root ? nullptr : prc->updated_next;
        prc->updated_next = nullptr;
        pos->rstat_flush_next = head;
        head = pos;
        cgroup_subsys_state *child = prc->updated_children;
        prc->updated_children = pos;
        while (child != pos) {
            css_rstat_cpu *crc = css_rstat_cpu_of(child, cpu);
            cgroup_subsys_state *sib = crc->updated_next;
            crc->updated_next = stack;
            stack = child;
            child = sib;
        }
    }
    return head;
}

void cgroup_base_stat_flush(cgroup *cgrp, int cpu)
{
    cgroup *parent = cgroup_parent(cgrp);
    if (!parent)
        return;
    cgroup_rstat_base_cpu *rc = cgroup_rstat_base_cpu_of(cgrp, cpu);
    cgroup_base_stat delta;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&rc->bsync);
        delta = rc->bstat;
    } while (read_seqcount_retry(&rc->bsync, seq));

    base_sub(&delta, &rc->last_bstat);
    base_add(&cgrp->bstat, &delta);
    base_add(&rc->last_bstat, &delta);
    base_add(&rc->subtree_bstat, &delta);

    if (cgroup_parent(parent)) {
        delta = cgrp->bstat;
        base_sub(&delta, &cgrp->last_bstat);
        base_add(&parent->bstat, &delta);
        base_add(&cgrp->last_bstat, &delta);

        delta = rc->subtree_bstat;
        base_sub(&delta, &rc->last_subtree_bstat);
        base_add(&cgroup_rstat_base_cpu_of(parent, cpu)->subtree_bstat, &delta);
        base_add(&rc->last_subtree_bstat, &delta);
    }
}

} // namespace

void ss_rstat_init()
{
    rstat_backlog_list = nullptr;
    spin_lock_init(&rstat_base_lock);
}

int css_rstat_init(cgroup_subsys_state *css)
{
    if (!css_uses_rstat(css))
        return 0;
    cgroup *cgrp = css->cgroup;
    bool made_base = false;
    if (!cgrp->rstat_base_cpu) {
        cgrp->rstat_base_cpu = static_cast<cgroup_rstat_base_cpu *>(__alloc_percpu(sizeof(cgroup_rstat_base_cpu), 8));
        if (!cgrp->rstat_base_cpu)
            return -ENOMEM;
        made_base = true;
    }
    if (!css->rstat_cpu) {
        css->rstat_cpu = static_cast<css_rstat_cpu *>(__alloc_percpu(sizeof(css_rstat_cpu), alignof(css_rstat_cpu)));
        if (!css->rstat_cpu) {
            if (made_base) {
                free_percpu(cgrp->rstat_base_cpu);
                cgrp->rstat_base_cpu = nullptr;
            }
            return -ENOMEM;
        }
    }
    css_rstat_cpu *rc = css_rstat_cpu_of(css, 0);
    rc->updated_children = css;
    rc->updated_next = nullptr;
    rc->lnode.next = &rc->lnode;
    rc->owner = css;
    seqcount_init(&cgroup_rstat_base_cpu_of(cgrp, 0)->bsync);
    return 0;
}

void css_rstat_exit(cgroup_subsys_state *css)
{
    if (!css_uses_rstat(css) || !css->rstat_cpu)
        return;
    css_rstat_flush(css);
    css_rstat_cpu *rc = css_rstat_cpu_of(css, 0);
    // Still linked: the memory stays, as freeing it would corrupt the tree.
    if (WARN_ON_ONCE(rc->updated_children != css) || WARN_ON_ONCE(rc->updated_next))
        return;
    free_percpu(css->rstat_cpu);
    css->rstat_cpu = nullptr;
    cgroup *cgrp = css->cgroup;
    free_percpu(cgrp->rstat_base_cpu);
    cgrp->rstat_base_cpu = nullptr;
}

void __css_rstat_updated(cgroup_subsys_state *css, int cpu)
{
    if (!css_uses_rstat(css))
        return;
    css_rstat_cpu::rstat_node *n = &css_rstat_cpu_of(css, cpu)->lnode;
    if (READ_ONCE(n->next) != n)
        return; // queued already
    // Claim the node; a racing marker that loses has nothing to do.
    if (cmpxchg(&n->next, n, static_cast<css_rstat_cpu::rstat_node *>(nullptr)) != n)
        return;
    css_rstat_cpu::rstat_node *head = READ_ONCE(rstat_backlog_list);
    for (;;) {
        WRITE_ONCE(n->next, head);
        css_rstat_cpu::rstat_node *old = cmpxchg(&rstat_backlog_list, head, n);
        if (old == head)
            return;
        head = old;
    }
}

void css_rstat_updated(cgroup_subsys_state *css, int cpu)
{
    if (cpu != 0)
        return; // one CPU
    __css_rstat_updated(css, cpu);
}

void bpf_rstat_flush(cgroup *, cgroup *, int) {}

void css_rstat_flush(cgroup_subsys_state *css)
{
    for (int cpu = 0; cpu < 1; cpu++) {
        spin_lock_irq(&rstat_base_lock);
        css_rstat_drain_backlog(cpu);
        for (cgroup_subsys_state *pos = css_rstat_updated_list(css, cpu); pos; pos = pos->rstat_flush_next) {
            if (css_uses_rstat(pos)) {
                cgroup *cgrp = pos->cgroup;
                cgroup_base_stat_flush(cgrp, cpu);
                bpf_rstat_flush(cgrp, cgroup_parent(cgrp), cpu);
            }
        }
        spin_unlock_irq(&rstat_base_lock);
        cond_resched();
    }
}

void __cgroup_account_cputime_field(cgroup *cgrp, unsigned index, u64 delta_exec)
{
    preempt_disable();
    cgroup_rstat_base_cpu *rc = cgroup_rstat_base_cpu_of(cgrp, 0);
    unsigned long flags = arch_local_irq_save();
    write_seqcount_begin(&rc->bsync);
    if (index == CPUTIME_NICE || index == CPUTIME_USER) {
        rc->bstat.utime += delta_exec;
        if (index == CPUTIME_NICE)
            rc->bstat.ntime += delta_exec;
    } else if (index == CPUTIME_SYSTEM || index == CPUTIME_SOFTIRQ || index == CPUTIME_IRQ) {
        rc->bstat.stime += delta_exec;
    }
    write_seqcount_end(&rc->bsync);
    arch_local_irq_restore(flags);
    css_rstat_updated(&cgrp->self, 0);
    preempt_enable();
}

void __cgroup_account_cputime(cgroup *cgrp, u64 delta_exec)
{
    preempt_disable();
    cgroup_rstat_base_cpu *rc = cgroup_rstat_base_cpu_of(cgrp, 0);
    unsigned long flags = arch_local_irq_save();
    write_seqcount_begin(&rc->bsync);
    rc->bstat.sum_exec_runtime += delta_exec;
    write_seqcount_end(&rc->bsync);
    arch_local_irq_restore(flags);
    css_rstat_updated(&cgrp->self, 0);
    preempt_enable();
}

void cgroup_base_stat_cputime_read(cgroup *cgrp, u64 *usage, u64 *user, u64 *sys, u64 *nice)
{
    if (cgroup_parent(cgrp)) {
        css_rstat_flush(&cgrp->self);
        spin_lock_irq(&rstat_base_lock);
        cgroup_base_stat b = cgrp->bstat;
        task_cputime t = {b.stime, b.utime, b.sum_exec_runtime};
        cputime_adjust(&t, &cgrp->prev_cputime, user, sys);
        spin_unlock_irq(&rstat_base_lock);
        *usage = b.sum_exec_runtime;
        *nice = b.ntime;
        return;
    }
    // The root group: the system-wide counters.
    u64 u = 0, s = 0, n = 0;
    for (int cpu = 0; cpu < 1; cpu++) {
        const u64 *st = kcpustat_cpu(cpu).cpustat;
        u += st[CPUTIME_USER] + st[CPUTIME_NICE];
        s += st[CPUTIME_SYSTEM] + st[CPUTIME_SOFTIRQ] + st[CPUTIME_IRQ];
        n += st[CPUTIME_NICE];
    }
    *user = u;
    *sys = s;
    *usage = u + s;
    *nice = n;
}

void cgroup_base_stat_cputime_show(seq_file *seq, cgroup *cgrp)
{
    u64 usage, user, sys, nice;
    cgroup_base_stat_cputime_read(cgrp, &usage, &user, &sys, &nice);
    seq_printf(seq, "usage_usec %llu\nuser_usec %llu\nsystem_usec %llu\nnice_usec %llu\n",
               (unsigned long long)(usage / 1000), (unsigned long long)(user / 1000),
               (unsigned long long)(sys / 1000), (unsigned long long)(nice / 1000));
}

} // namespace vorel
