// Root domains: the default root domain groups the one run queue with its CPU priority map,
// its deadline heap and its deadline bandwidth; attaching a run queue brings it online there
// when its CPU is active.  Also the common affinity step and the online state of the queue.
#include "sched.h"

namespace vorel {

constinit root_domain def_root_domain = {};

int cpupri_init(cpupri *cp)
{
    for (auto &vec : cp->pri_to_cpu) {
        atomic_set(&vec.count, 0);
        cpumask_clear(&vec.mask);
    }
    for (auto &p : cp->cpu_to_pri)
        p = -1; // invalid
    return 0;
}

// Level of a task priority: -1 stays -1; 0..98 give 99 - prio; 99 (no real-time task) gives 0;
// 100 (a deadline task) gives 100.
static int convert_prio(int prio)
{
    if (prio == -1)
        return -1;
    if (prio == MAX_RT_PRIO - 1)
        return 0;
    if (prio == MAX_RT_PRIO)
        return MAX_RT_PRIO;
    return MAX_RT_PRIO - 1 - prio;
}

void cpupri_set(cpupri *cp, int cpu, int newpri)
{
    int *currpri = &cp->cpu_to_pri[cpu];
    int oldpri = *currpri;
    newpri = convert_prio(newpri);
    BUG_ON(newpri > MAX_RT_PRIO);
    if (newpri == oldpri)
        return;
    // The new level is made visible before the old one is removed.
    if (newpri != -1) {
        cpupri_vec *vec = &cp->pri_to_cpu[newpri];
        cpumask_set_cpu(unsigned(cpu), &vec->mask);
        atomic_inc(&vec->count);
    }
    if (oldpri != -1) {
        cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
        atomic_dec(&vec->count);
        cpumask_clear_cpu(unsigned(cpu), &vec->mask);
    }
    *currpri = newpri;
}

int cpudl_init(cpudl *cp)
{
    cp->size = 0;
    cpumask_clear(&cp->free_cpus);
    for (auto &e : cp->elements) {
        e.dl = 0;
        e.cpu = 0;
        e.idx = -1;
    }
    return 0;
}

int init_rootdomain(root_domain *rd)
{
    cpumask_clear(&rd->span);
    cpumask_clear(&rd->online);
    rd->overutilized = 0;
    cpumask_clear(&rd->rto_mask);
    rd->visit_cookie = 0;
    init_dl_bw(&rd->dl_bw);
    if (cpudl_init(&rd->cpudl) != 0)
        return -12;
    return cpupri_init(&rd->cpupri);
}

void init_defrootdomain()
{
    init_rootdomain(&def_root_domain);
    atomic_set(&def_root_domain.refcount, 1);
}

void set_rq_online(rq *rq)
{
    if (rq->online)
        return;
    cpumask_set_cpu(unsigned(cpu_of(rq)), &rq->rd->online);
    rq->online = 1;
    for (const sched_class *c = &stop_sched_class; c != sched_class_end; c = next_active_class(c))
        if (c->rq_online)
            c->rq_online(rq);
}

void set_rq_offline(rq *rq)
{
    if (!rq->online)
        return;
    update_rq_clock(rq);
    for (const sched_class *c = &stop_sched_class; c != sched_class_end; c = next_active_class(c))
        if (c->rq_offline)
            c->rq_offline(rq);
    cpumask_clear_cpu(unsigned(cpu_of(rq)), &rq->rd->online);
    rq->online = 0;
}

// The default root domain is static and never freed, so a root domain that loses its last
// reference here can only be one built with domains, which this uniprocessor never builds.
void rq_attach_root(rq *rq, root_domain *rd)
{
    rq_lock_irqsave_guard g(rq);
    if (rq->rd) {
        root_domain *old_rd = rq->rd;
        if (cpumask_test_cpu(unsigned(cpu_of(rq)), &old_rd->online))
            set_rq_offline(rq);
        cpumask_clear_cpu(unsigned(cpu_of(rq)), &old_rd->span);
        WARN_ON_ONCE(atomic_dec_return(&old_rd->refcount) == 0 && old_rd != &def_root_domain);
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    cpumask_set_cpu(unsigned(cpu_of(rq)), &rd->span);
    if (cpumask_test_cpu(unsigned(cpu_of(rq)), cpu_active_mask))
        set_rq_online(rq);
    if (dl_server(&rq->fair_server))
        __dl_server_attach_root(&rq->fair_server, rq);
}

void set_cpus_allowed_common(task_struct *p, affinity_context *ctx)
{
    if (ctx->flags & (SCA_MIGRATE_ENABLE | SCA_MIGRATE_DISABLE)) {
        p->cpus_ptr = ctx->new_mask;
        return;
    }
    cpumask_copy(&p->cpus_mask, ctx->new_mask);
    p->nr_cpus_allowed = cpumask_weight(ctx->new_mask);
    if (ctx->flags & SCA_USER) {
        cpumask *old = p->user_cpus_ptr;
        p->user_cpus_ptr = ctx->user_mask;
        ctx->user_mask = old;
    }
}

} // namespace vorel
