// CPU affinity: a task's own mask, its effective mask while migration is disabled, the mask
// user space asked for; the affinity system calls; the run queue going online and offline with
// its CPU; and the operations that move a task to another queue.  With one CPU a valid mask
// always holds CPU 0, the task's CPU, so nothing is ever moved: the moving operations are
// reached only through the checks that would send a task elsewhere.
#include "sched.h"

#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/completion.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/sched_syscalls.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>
#include <vorel/workqueue.h>

#include <asm/ptrace.h>

namespace vorel {

namespace {

// A task marked for a push once it may migrate again (migration_flags).
constexpr u16 MDF_PUSH = 0x1;

// A stopper's work: fn (arg) run from the system workqueue at a raised preempt count, the way a
// CPU's stopper would run it.
struct cpu_stop_work {
    work_item work;
    int (*fn)(void *arg);
    void *arg;
};

// A migration in progress (the task's migration_pending).
struct set_affinity_pending {
    refcount_t refs;
    unsigned int stop_pending;
    completion done;
    task_struct *task;
    const cpumask *new_mask;
    cpu_stop_work stop_work;
};

constinit cpu_stop_work push_work = {};

int push_cpu_stop(void *arg);
int migration_cpu_stop(void *data);

} // namespace

void stop_one_cpu_nowait_workfn(work_item *work)
{
    cpu_stop_work *sw = container_of(work, cpu_stop_work, work);
    preempt_disable();
    sw->fn(sw->arg);
    preempt_enable();
}

namespace {

void stop_one_cpu_nowait(cpu_stop_work *sw, int (*fn)(void *), void *arg)
{
    sw->fn = fn;
    sw->arg = arg;
    INIT_WORK(&sw->work, stop_one_cpu_nowait_workfn);
    queue_work(system_wq, &sw->work);
}

// The task must leave its CPU: post a migration request for the stopper and wait until the
// task runs where it may.
int affine_move_task(rq *rq, task_struct *p, rq_flags *rf, affinity_context *ctx)
{
    set_affinity_pending pending = {};
    refcount_set(&pending.refs, 1);
    init_completion(&pending.done);
    pending.task = p;
    pending.new_mask = ctx->new_mask;
    pending.stop_pending = 1;
    p->migration_pending = &pending;
    task_rq_unlock(rq, p, rf);
    stop_one_cpu_nowait(&pending.stop_work, migration_cpu_stop, &pending);
    wait_for_completion(&pending.done);
    return 0;
}

// The checked request under p's queue lock: released before returning.
int __set_cpus_allowed_ptr_locked(task_struct *p, affinity_context *ctx, rq *rq, rq_flags *rf)
{
    const cpumask *valid = (p->flags & PF_KTHREAD) || is_migration_disabled(p) ? cpu_online_mask : cpu_active_mask;
    int ret = 0;
    if (!(p->flags & PF_KTHREAD) && !cpumask_subset(ctx->new_mask, cpu_possible_mask)) {
        ret = -EINVAL;
        goto out;
    }
    if ((ctx->flags & SCA_CHECK) && (p->flags & PF_NO_SETAFFINITY)) {
        ret = -EINVAL;
        goto out;
    }
    if (!(ctx->flags & SCA_MIGRATE_ENABLE)) {
        if (cpumask_equal(&p->cpus_mask, ctx->new_mask)) {
            if (ctx->flags & SCA_USER) {
                cpumask *old = p->user_cpus_ptr;
                p->user_cpus_ptr = ctx->user_mask;
                ctx->user_mask = old;
            }
            goto out;
        }
        if (WARN_ON_ONCE(p == current && is_migration_disabled(p) &&
                         !cpumask_test_cpu(unsigned(task_cpu(p)), ctx->new_mask))) {
            ret = -EBUSY;
            goto out;
        }
    }
    if (cpumask_any_and(valid, ctx->new_mask) >= nr_cpu_ids) {
        ret = -EINVAL;
        goto out;
    }
    do_set_cpus_allowed(p, ctx);
    if (!cpumask_test_cpu(unsigned(task_cpu(p)), &p->cpus_mask))
        return affine_move_task(rq, p, rf, ctx);

    // The task's CPU is in its mask (always, with one CPU): nothing moves.  A task that asked
    // to be pushed while migration was disabled gets its push; a pending migration is complete.
    {
        bool push_task = false;
        set_affinity_pending *my_pending = nullptr;
        if ((ctx->flags & SCA_MIGRATE_ENABLE) && (p->migration_flags & MDF_PUSH) && !rq->push_busy) {
            rq->push_busy = 1;
            push_task = true;
            get_task_struct(p);
        }
        auto *pending = static_cast<set_affinity_pending *>(p->migration_pending);
        if (pending && !pending->stop_pending) {
            p->migration_pending = nullptr;
            my_pending = pending;
        }
        preempt_disable();
        task_rq_unlock(rq, p, rf);
        if (push_task)
            stop_one_cpu_nowait(&push_work, push_cpu_stop, p);
        preempt_enable();
        if (my_pending)
            complete_all(&my_pending->done);
        return 0;
    }
out:
    task_rq_unlock(rq, p, rf);
    return ret;
}

} // namespace

int __set_cpus_allowed_ptr(task_struct *p, affinity_context *ctx)
{
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    // A user mask narrows the kernel's requests where the two share a CPU.
    if (p->user_cpus_ptr && !(ctx->flags & (SCA_MIGRATE_DISABLE | SCA_MIGRATE_ENABLE | SCA_USER)) &&
        cpumask_and(&rq->scratch_mask, ctx->new_mask, p->user_cpus_ptr))
        ctx->new_mask = &rq->scratch_mask;
    return __set_cpus_allowed_ptr_locked(p, ctx, rq, &rf);
}

int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask)
{
    affinity_context ac = {new_mask, nullptr, 0};
    return __set_cpus_allowed_ptr(p, &ac);
}

namespace {
// A displaced user mask is freed after a grace period, the mask's own block serving as the
// callback record (every kmalloc block has room for one).
void free_user_cpus_ptr_rcu(rcu_head *head) { kfree(head); }
} // namespace

// For a caller with interrupts already disabled: no checks, and the user mask goes.
void set_cpus_allowed_force(task_struct *p, const cpumask *new_mask)
{
    affinity_context ac = {new_mask, nullptr, SCA_USER};
    {
        rq_flags rf;
        rq *rq = __task_rq_lock(p, &rf);
        do_set_cpus_allowed(p, &ac);
        __task_rq_unlock(rq, &rf);
    }
    if (ac.user_mask)
        call_rcu(reinterpret_cast<rcu_head *>(ac.user_mask), free_user_cpus_ptr_rcu);
}

// ---- migration control ----------------------------------------------------------------------

void migrate_disable()
{
    task_struct *p = current;
    if (p->migration_disabled) {
        p->migration_disabled++;
        return;
    }
    preempt_disable();
    this_rq()->nr_pinned++;
    p->migration_disabled = 1;
    preempt_enable();
}

void migrate_enable()
{
    task_struct *p = current;
    if (p->migration_disabled > 1) {
        p->migration_disabled--;
        return;
    }
    if (WARN_ON_ONCE(!p->migration_disabled))
        return;
    preempt_disable();
    // The switch-out narrowed cpus_ptr to the one CPU: widen it again.
    if (p->cpus_ptr != &p->cpus_mask) {
        affinity_context ac = {&p->cpus_mask, nullptr, SCA_MIGRATE_ENABLE};
        __set_cpus_allowed_ptr(p, &ac);
    }
    p->migration_disabled = 0;
    this_rq()->nr_pinned--;
    preempt_enable();
}

// ---- the user mask --------------------------------------------------------------------------

int dup_user_cpus_ptr(task_struct *dst, task_struct *src, int node)
{
    dst->user_cpus_ptr = nullptr;
    if (!READ_ONCE(src->user_cpus_ptr))
        return 0;
    auto *user_mask = static_cast<cpumask *>(__kmalloc_node_noprof(sizeof(cpumask), GFP_KERNEL, node));
    if (!user_mask)
        return -ENOMEM;
    unsigned long flags = arch_local_irq_save();
    if (src->user_cpus_ptr) {
        dst->user_cpus_ptr = user_mask;
        cpumask_copy(user_mask, src->user_cpus_ptr);
        user_mask = nullptr;
    }
    arch_local_irq_restore(flags);
    kfree(user_mask);
    return 0;
}

void release_user_cpus_ptr(task_struct *p)
{
    kfree(p->user_cpus_ptr);
    p->user_cpus_ptr = nullptr;
}

int task_can_attach(task_struct *p) { return p->flags & PF_NO_SETAFFINITY ? -EINVAL : 0; }

bool cpuset_cpumask_can_shrink(const cpumask *cur, const cpumask *trial)
{
    if (cpumask_empty(cur))
        return true;
    unsigned long flags = arch_local_irq_save();
    bool ret = dl_cpuset_cpumask_can_shrink(cur, trial);
    arch_local_irq_restore(flags);
    return ret;
}

// The CPUs a task can run on: all of them on this processor.
static const cpumask *task_cpu_possible_mask(task_struct *) { return cpu_possible_mask; }

void force_compatible_cpus_allowed_ptr(task_struct *p)
{
    const cpumask *override_mask = task_cpu_possible_mask(p);
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    cpumask *new_mask = &rq->scratch_mask;
    const cpumask *base = p->user_cpus_ptr ? p->user_cpus_ptr : cpu_possible_mask;
    if (!(dl_task(p) && sysctl_sched_rt_runtime >= 0) && cpumask_and(new_mask, base, override_mask)) {
        affinity_context ac = {new_mask, nullptr, 0};
        __set_cpus_allowed_ptr_locked(p, &ac, rq, &rf);
        return;
    }
    task_rq_unlock(rq, p, &rf);
    if (printk_ratelimit())
        printk_deferred(KERN_WARNING "Overriding affinity for process %d (%s) to CPUs %*pbl\n", p->pid, p->comm,
                        int(nr_cpu_ids), &override_mask->bits);
    WARN_ON(set_cpus_allowed_ptr(p, override_mask));
}

void relax_compatible_cpus_allowed_ptr(task_struct *p)
{
    affinity_context ac = {p->user_cpus_ptr ? p->user_cpus_ptr : cpu_possible_mask, nullptr, 0};
    int ret = __sched_setaffinity(p, &ac);
    WARN_ON_ONCE(ret);
}

// ---- the run queue and CPU hot-plug ---------------------------------------------------------

// Once the boot-time domains exist, a CPU going active or inactive rebuilds them for the new
// set of active CPUs.
static void rebuild_active_domains()
{
    if (!sched_domains_smp_initialized())
        return;
    sched_domains_mutex_lock();
    partition_sched_domains(1, nullptr, nullptr);
    sched_domains_mutex_unlock();
}

int sched_cpu_activate(unsigned int cpu)
{
    rq *rq = cpu_rq(int(cpu));
    set_cpu_active(cpu, true);
    rebuild_active_domains();
    rq_lock_irqsave_guard g(rq);
    if (rq->rd) {
        BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
        set_rq_online(rq);
    }
    return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
    rq *rq = cpu_rq(int(cpu));
    int ret = dl_bw_deactivate(int(cpu));
    if (ret)
        return ret;
    set_cpu_active(cpu, false);
    // Every path that saw the CPU active has finished once a grace period has passed.
    synchronize_rcu();
    {
        rq_lock_irqsave_guard g(rq);
        if (rq->rd) {
            BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
            set_rq_offline(rq);
        }
    }
    rebuild_active_domains();
    return 0;
}

int sched_cpu_starting(unsigned int cpu)
{
    cpu_rq(int(cpu))->calc_load_update = calc_load_update;
    update_max_interval();
    return 0;
}

// ---- moving a task between queues -----------------------------------------------------------

rq *move_queued_task(rq *rq, rq_flags *rf, task_struct *p, int new_cpu)
{
    deactivate_task(rq, p, DEQUEUE_NOCLOCK);
    rq_unlock(rq, rf);
    ::vorel::rq *dst = cpu_rq(new_cpu);
    rq_lock(dst, rf);
    activate_task(dst, p, 0);
    wakeup_preempt(dst, p, 0);
    return dst;
}

namespace {

int migration_cpu_stop(void *data)
{
    auto *pending = static_cast<set_affinity_pending *>(data);
    task_struct *p = pending->task;
    bool complete = false;
    local_irq_disable();
    rq_flags rf;
    rq *rq = this_rq();
    rq_lock(rq, &rf);
    if (task_rq(p) == rq) {
        if (!is_migration_disabled(p)) {
            WARN_ON_ONCE(p->migration_pending != pending);
            if (cpumask_test_cpu(unsigned(task_cpu(p)), p->cpus_ptr)) {
                p->migration_pending = nullptr;
                complete = true;
            } else {
                int dest = int(cpumask_any_and(cpu_active_mask, pending->new_mask));
                if (task_on_rq_queued(p)) {
                    update_rq_clock(rq);
                    rq = move_queued_task(rq, &rf, p, dest);
                } else {
                    p->wake_cpu = u32(dest);
                }
            }
        }
    }
    rq_unlock(rq, &rf);
    local_irq_enable();
    if (complete)
        complete_all(&pending->done);
    return 0;
}

int push_cpu_stop(void *arg)
{
    auto *p = static_cast<task_struct *>(arg);
    rq *lowest_rq = nullptr;
    local_irq_disable();
    rq_flags rf;
    rq *rq = this_rq();
    rq_lock(rq, &rf);
    if (task_rq(p) == rq) {
        if (is_migration_disabled(p)) {
            p->migration_flags |= MDF_PUSH;
        } else {
            p->migration_flags &= u16(~MDF_PUSH);
            if (p->sched_class->find_lock_rq)
                lowest_rq = p->sched_class->find_lock_rq(p, rq);
            if (lowest_rq && lowest_rq != rq) {
                deactivate_task(rq, p, 0);
                activate_task(lowest_rq, p, 0);
                wakeup_preempt(lowest_rq, p, 0);
                resched_curr(lowest_rq);
            }
        }
    }
    rq->push_busy = 0;
    rq_unlock(rq, &rf);
    local_irq_enable();
    put_task_struct(p);
    return 0;
}

} // namespace

// ---- the affinity calls ---------------------------------------------------------------------

int dl_task_check_affinity(task_struct *p, const cpumask *mask)
{
    if (!dl_policy(p->policy) || sysctl_sched_rt_runtime < 0)
        return 0;
    rcu_read_lock();
    int ret = cpumask_subset(&task_rq(p)->rd->span, mask) ? 0 : -EBUSY;
    rcu_read_unlock();
    return ret;
}

int __sched_setaffinity(task_struct *p, affinity_context *ctx)
{
    cpumask new_mask;
    cpumask_and(&new_mask, ctx->new_mask, cpu_possible_mask);
    ctx->new_mask = &new_mask;
    ctx->flags |= SCA_CHECK;
    int retval = dl_task_check_affinity(p, &new_mask);
    if (retval)
        return retval;
    // The mask applied is within the possible CPUs, which no control group narrows here, so it
    // stays allowed once set.
    return __set_cpus_allowed_ptr(p, ctx);
}

long sched_setaffinity(int pid, const cpumask *in_mask)
{
    task_struct *p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    long retval;
    if (p->flags & PF_NO_SETAFFINITY) {
        retval = -EINVAL;
        goto out_put_task;
    }
    if (!check_same_owner(p)) {
        rcu_read_lock();
        bool ok = ns_capable(task_cred(p)->user_ns, CAP_SYS_NICE);
        rcu_read_unlock();
        if (!ok) {
            retval = -EPERM;
            goto out_put_task;
        }
    }
    retval = cap_task_setscheduler(p);
    if (retval)
        goto out_put_task;
    {
        auto *user_mask = static_cast<cpumask *>(kmalloc(sizeof(cpumask), GFP_KERNEL));
        if (!user_mask) {
            retval = -ENOMEM;
            goto out_put_task;
        }
        cpumask_copy(user_mask, in_mask);
        affinity_context ac = {in_mask, user_mask, SCA_USER};
        retval = __sched_setaffinity(p, &ac);
        kfree(ac.user_mask);
    }
out_put_task:
    put_task_struct(p);
    return retval;
}

long sched_getaffinity(int pid, cpumask *mask)
{
    rcu_read_lock();
    task_struct *p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    unsigned long flags = arch_local_irq_save();
    cpumask_and(mask, &p->cpus_mask, cpu_active_mask);
    arch_local_irq_restore(flags);
    rcu_read_unlock();
    return 0;
}

long sys_sched_setaffinity(int pid, unsigned int len, const unsigned long *user_mask_ptr)
{
    cpumask new_mask = {};
    unsigned int n = len < sizeof(cpumask) ? len : unsigned(sizeof(cpumask));
    if (copy_from_user(&new_mask, user_mask_ptr, n))
        return -EFAULT;
    return sched_setaffinity(pid, &new_mask);
}

long sys_sched_getaffinity(int pid, unsigned int len, unsigned long *user_mask_ptr)
{
    if (u64(len) * 8 < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
        return -EINVAL;
    cpumask mask;
    long ret = sched_getaffinity(pid, &mask);
    if (ret)
        return ret;
    unsigned int n = len < sizeof(cpumask) ? len : unsigned(sizeof(cpumask));
    if (copy_to_user(user_mask_ptr, &mask, n))
        return -EFAULT;
    return long(n);
}

long sys_sched_setaffinity(const pt_regs *r)
{
    return sys_sched_setaffinity(int(r->gpr[3]), unsigned(r->gpr[4]),
                                 reinterpret_cast<const unsigned long *>(r->gpr[5]));
}

long sys_sched_getaffinity(const pt_regs *r)
{
    return sys_sched_getaffinity(int(r->gpr[3]), unsigned(r->gpr[4]), reinterpret_cast<unsigned long *>(r->gpr[5]));
}

} // namespace vorel
