// Scheduling-policy changes: the system calls of user space and the kernel's own requests, all
// ending in __sched_setscheduler, which checks the request and the caller's rights and applies
// the change under the change protocol; nice values, yielding, the round-robin interval and the
// lookup of a call's target task.
#include "sched.h"

#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/rtmutex.h>
#include <vorel/sched_syscalls.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/task.h>
#include <vorel/time.h>
#include <vorel/uaccess.h>

#include <asm/ptrace.h>

namespace vorel {

namespace {

// Keep-policy makes sys_sched_setattr replace the policy with -1, the value __sched_setscheduler
// reads as "the task's present policy".
constexpr u64 SCHED_FLAG_KEEP_POLICY = 0x08;
constexpr u64 SCHED_FLAG_KEEP_PARAMS = 0x10;
// Either bit makes __sched_setscheduler answer -EOPNOTSUPP.
constexpr u64 SCHED_FLAG_UTIL_CLAMP = 0x20 | 0x40;
constexpr u64 SCHED_FLAG_ALL = 0x7f;
// Travels in the same int as the policy number. It leaves the sign bit alone, so a negative policy
// can still mean "keep the present one".
constexpr int SCHED_RESET_ON_FORK = 0x40000000;

// The two record sizes known here: a 48-byte record ends before the last 8 bytes of the 56-byte
// one.
constexpr u32 SCHED_ATTR_SIZE_VER0 = 48;
constexpr u32 SCHED_ATTR_SIZE_VER1 = 56;
constexpr u32 SCHED_ATTR_SIZE_MAX = 4096; // a page: the most a record may grow to

bool valid_policy(int policy)
{
    return policy == int(SCHED_NORMAL) || policy == int(SCHED_FIFO) || policy == int(SCHED_RR) ||
           policy == int(SCHED_BATCH) || policy == int(SCHED_IDLE) || policy == int(SCHED_DEADLINE);
}


// The priority a policy gives without any boost; a smaller number is more urgent. With MAX_RT_PRIO
// at 100, rt_prio 99 gives 0 and rt_prio 1 gives 98.
int __normal_prio(int policy, int rt_prio, int nice)
{
    if (dl_policy(u32(policy)))
        return MAX_DL_PRIO - 1;
    if (rt_policy(u32(policy)))
        return MAX_RT_PRIO - 1 - rt_prio;
    return NICE_TO_PRIO(nice);
}

int normal_prio(const task_struct *p)
{
    return __normal_prio(int(p->policy), int(p->rt_priority), PRIO_TO_NICE(p->static_prio));
}

// The fair policies' request matches the task's nice and slice (a zero runtime asks for the
// default slice).
bool fair_params_unchanged(const task_struct *p, const sched_attr *attr)
{
    if (attr->sched_nice != task_nice(p))
        return false;
    // A nonzero runtime matches only a task that already has a custom slice of that length, and
    // zero only a task without one. So a zero runtime for a task with a custom slice counts as a
    // change.
    return attr->sched_runtime ? p->se.custom_slice && attr->sched_runtime == p->se.slice : !p->se.custom_slice;
}

// Writes the request into the task's own fields. Runs between sched_change_begin and
// sched_change_end; the effective priority and the class are left to the caller, because a boost
// may make them differ from what is set here.
void __setscheduler_params(task_struct *p, const sched_attr *attr)
{
    int policy = int(attr->sched_policy);
    if (policy < 0)
        policy = int(p->policy);
    p->policy = u32(policy);
    if (dl_policy(u32(policy)))
        __setparam_dl(p, attr);
    else if (policy == int(SCHED_NORMAL) || policy == int(SCHED_BATCH))
        __setparam_fair(p, attr->sched_runtime, attr->sched_nice);
    // Real-time and deadline tasks run with no timer slack. On the way back a zero slack is
    // replaced by the default, while a nonzero one is kept.
    if (rt_policy(u32(policy)) || dl_policy(u32(policy)))
        p->timer_slack_ns = 0;
    else if (p->timer_slack_ns == 0)
        p->timer_slack_ns = p->default_timer_slack_ns;
    // For other than real-time policies the earlier check has forced this to 0, so a task leaving
    // FIFO loses its old real-time priority here.
    p->rt_priority = attr->sched_priority;
    // Computed from policy, rt_priority and static_prio, so it must follow the writes to them
    // above.
    p->normal_prio = normal_prio(p);
    set_load_weight(p, true);
}

// The rights a user request needs beyond its own task and limits.
int user_check_sched_setscheduler(task_struct *p, const sched_attr *attr, int policy, int reset_on_fork)
{
    if (fair_policy(u32(policy)) && policy != int(SCHED_IDLE)) {
        if (attr->sched_nice < task_nice(p) && !can_nice(p, attr->sched_nice))
            goto req_priv;
    }
    if (rt_policy(u32(policy))) {
        unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
        // Entering a real-time policy, or switching between two of them, needs a nonzero limit
        // even when the priority does not rise.
        if (policy != int(p->policy) && !rlim_rtprio)
            goto req_priv;
        // Only a rise above both the present priority and the limit needs the capability. With
        // limit 10 and present priority 20, a request for 15 passes and one for 25 does not.
        if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
            goto req_priv;
    }
    if (dl_policy(u32(policy)))
        goto req_priv;
    // Leaving the idle policy is a gain even at the same nice, so the task's present nice must be
    // within its limit.
    if (task_has_idle_policy(p) && policy != int(SCHED_IDLE)) {
        if (!can_nice(p, task_nice(p)))
            goto req_priv;
    }
    if (!check_same_owner(p))
        goto req_priv;
    // Reset-on-fork can be turned on without privilege, but turning it off needs the capability.
    if (p->sched_reset_on_fork && !reset_on_fork)
        goto req_priv;
    goto checked;
req_priv:
    if (!capable(CAP_SYS_NICE))
        return -EPERM;
checked:
    // Refused for privileged callers too: the flag gets through only on requests made with user
    // false.
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return -EINVAL;
    return cap_task_setscheduler(p);
}

// Returns 0 or a negative error. With user set, the caller's rights are checked; with pi set, a
// waiting donor's priority is taken into account and the inheritance chain adjusted afterwards.
// The checks up to the runqueue lock see unlocked values of the task, which is why the policy is
// compared again under the lock.
int __sched_setscheduler(task_struct *p, const sched_attr *attr, bool user, bool pi)
{
    BUG_ON(pi && in_interrupt());
    // Stays -1 when the caller names a policy; otherwise it holds the policy read without the
    // lock, for the comparison further down.
    int oldpolicy = -1;
    int policy = int(attr->sched_policy);
    for (;;) {
        int reset_on_fork;
        if (policy < 0) {
            reset_on_fork = p->sched_reset_on_fork;
            policy = oldpolicy = int(p->policy);
        } else {
            reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
            if (!valid_policy(policy))
                return -EINVAL;
        }
        if (attr->sched_flags & ~(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV))
            return -EINVAL;
        // The field is unsigned, so a negative priority from a sched_param arrives as a huge
        // number and is refused here as well.
        if (attr->sched_priority > MAX_RT_PRIO - 1)
            return -EINVAL;
        if (dl_policy(u32(policy)) && !__checkparam_dl(attr))
            return -EINVAL;
        // Real-time policies need a priority of at least 1 and the others exactly 0: FIFO with 0
        // and SCHED_NORMAL with 5 both fail.
        if (rt_policy(u32(policy)) != (attr->sched_priority != 0))
            return -EINVAL;
        if (user) {
            int ret = user_check_sched_setscheduler(p, attr, policy, reset_on_fork);
            if (ret)
                return ret;
        }
        if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP)
            return -EOPNOTSUPP;

        rq_flags rf;
        rq *rq = task_rq_lock(p, &rf);
        // The clock is brought up to date once here, which is what lets DEQUEUE_NOCLOCK be passed
        // below.
        update_rq_clock(rq);
        int ret = 0;
        // The stop and idle tasks keep their classes: the scheduler depends on both.
        if (p == rq->stop || p->sched_class == &idle_sched_class) {
            ret = -EINVAL;
            goto unlock;
        }
        // A request that changes nothing stores only the reset-on-fork flag and returns 0, so the
        // task is not taken off its queue and keeps its place. For SCHED_IDLE nothing is compared,
        // so a repeated request always ends this way.
        if (policy == int(p->policy)) {
            bool changed = false;
            if (policy == int(SCHED_NORMAL) || policy == int(SCHED_BATCH))
                changed = !fair_params_unchanged(p, attr);
            else if (rt_policy(u32(policy)))
                changed = attr->sched_priority != p->rt_priority;
            else if (dl_policy(u32(policy)))
                changed = dl_param_changed(p, attr);
            if (!changed) {
                p->sched_reset_on_fork = unsigned(reset_on_fork);
                goto unlock;
            }
        }
        // Users get deadline bandwidth only if the task may run on the root domain's whole span
        // and the domain has bandwidth to give. A negative sysctl_sched_rt_runtime turns this
        // check off.
        if (user && dl_policy(u32(policy)) && !(attr->sched_flags & SCHED_FLAG_SUGOV) &&
            sysctl_sched_rt_runtime >= 0) {
            if (!cpumask_subset(&rq->rd->span, p->cpus_ptr) || rq->rd->dl_bw.bw == 0) {
                ret = -EPERM;
                goto unlock;
            }
        }
        // Example: sched_setparam with priority 0 read SCHED_NORMAL, and another call made the
        // task FIFO before the lock was taken. The second round sees FIFO with priority 0 and
        // returns -EINVAL.
        if (oldpolicy != -1 && oldpolicy != int(p->policy)) {
            // The task's policy changed while the request was checked: check again.
            policy = oldpolicy = -1;
            task_rq_unlock(rq, p, &rf);
            continue;
        }
        // Also asked when a deadline task moves to another policy, not just when one enters. This
        // is the last point of refusal; from here on the change is carried out.
        if ((dl_policy(u32(policy)) || dl_task(p)) && sched_dl_overflow(p, policy, attr)) {
            ret = -EBUSY;
            goto unlock;
        }
        {
            p->sched_reset_on_fork = unsigned(reset_on_fork);
            int oldprio = p->prio;
            int newprio = __normal_prio(policy, int(attr->sched_priority), attr->sched_nice);
            unsigned int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
            task_struct *pi_task = nullptr;
            if (pi) {
                // The more urgent of the task's new priority and its top waiter's wins. A task set
                // to priority 98 while a waiter has 49 goes on at 49, and only its normal_prio
                // records 98.
                pi_task = p->pi_top_task;
                if (pi_task && pi_task->prio < newprio)
                    newprio = pi_task->prio;
                // The effective priority stays as it was, so the task need not be moved within its
                // queue. A negative oldprio keeps the flag.
                if (newprio == oldprio && oldprio >= 0)
                    queue_flags &= ~unsigned(DEQUEUE_MOVE);
            }
            // Chosen from the boosted priority, so a task can run in a class other than its
            // policy's own.
            const sched_class *next_class = __setscheduler_class(u32(policy), newprio);
            if (next_class != p->sched_class)
                queue_flags |= DEQUEUE_CLASS;
            // Must be read before sched_change_begin, which takes a queued task off its queue.
            // Fields that decide its place there may change only between begin and end.
            bool queued = task_on_rq_queued(p);
            sched_change_ctx *ctx = sched_change_begin(p, queue_flags);
            // Keep-parameters keeps the class and priority too, so policy, class and priority
            // never disagree.
            if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS)) {
                // A copy, because attr is const and its policy may still be -1; the resolved
                // policy goes in instead.
                sched_attr a = *attr;
                a.sched_policy = u32(policy);
                __setscheduler_params(p, &a);
                p->sched_class = next_class;
                p->prio = newprio;
            }
            if (dl_prio(newprio) && !dl_policy(u32(policy)) && pi_task) {
                // Boosted by a deadline donor: run on its parameters.
                p->dl.dl_runtime = pi_task->dl.dl_runtime;
                p->dl.dl_deadline = pi_task->dl.dl_deadline;
                p->dl.dl_period = pi_task->dl.dl_period;
                p->dl.dl_bw = pi_task->dl.dl_bw;
                p->dl.dl_density = pi_task->dl.dl_density;
                ctx->flags |= ENQUEUE_REPLENISH;
            }
            // A larger number is less urgent. A queued task lowered from, say, 49 to 59 goes to
            // the front of its new level rather than behind the tasks already there.
            if (queued && oldprio < p->prio)
                ctx->flags |= ENQUEUE_HEAD;
            sched_change_end(ctx);
        }
        // With one CPU the balance work the change queued runs before the lock goes; the
        // priority-inheritance chain is re-walked after it, before preemption returns.
        preempt_disable();
        run_balance_callbacks(rq);
        task_rq_unlock(rq, p, &rf);
        if (pi)
            rt_mutex_adjust_pi(p);
        preempt_enable();
        return 0;
    unlock:
        task_rq_unlock(rq, p, &rf);
        return ret;
    }
}

// Builds a full record from a bare policy and priority. Nice and a custom slice are copied from
// the task, so a call that names neither leaves them as they are.
int _sched_setscheduler(task_struct *p, int policy, const sched_param *param, bool check)
{
    sched_attr attr = {};
    attr.sched_policy = u32(policy & ~SCHED_RESET_ON_FORK);
    attr.sched_priority = u32(param->sched_priority);
    attr.sched_nice = PRIO_TO_NICE(p->static_prio);
    if (p->se.custom_slice)
        attr.sched_runtime = p->se.slice;
    // The sign test matters: -1 has every bit set, so without it each "keep the policy" call would
    // also turn on reset-on-fork.
    if (policy >= 0 && (policy & SCHED_RESET_ON_FORK))
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    if (policy < 0)
        attr.sched_policy = u32(-1);
    return __sched_setscheduler(p, &attr, check, true);
}

} // namespace

// ---- in-kernel requests ---------------------------------------------------------------------

int sched_setscheduler(task_struct *p, int policy, const sched_param *param)
{
    // Rights are checked against the current task, even when the call comes from kernel code; the
    // variant below skips them.
    return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param)
{
    return _sched_setscheduler(p, policy, param, false);
}

// The record is used as given: unlike sched_setscheduler, nothing is filled in from the task, so a
// zero sched_runtime asks a fair task to drop its custom slice.
int sched_setattr(task_struct *p, const sched_attr *attr) { return __sched_setscheduler(p, attr, true, true); }
int sched_setattr_nocheck(task_struct *p, const sched_attr *attr) { return __sched_setscheduler(p, attr, false, true); }

// The kernel's own real-time threads: FIFO at a fixed priority.  A refusal is reported once per
// call site.
void sched_set_fifo(task_struct *p)
{
    // With MAX_RT_PRIO at 100 this is real-time priority 50.
    sched_param sp = {MAX_RT_PRIO / 2};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, int(SCHED_FIFO), &sp) != 0);
}

// One step below sched_set_fifo, so a thread set by that one preempts a thread set here.
void sched_set_fifo_secondary(task_struct *p)
{
    sched_param sp = {MAX_RT_PRIO / 2 - 1};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, int(SCHED_FIFO), &sp) != 0);
}

void sched_set_fifo_low(task_struct *p)
{
    // The lowest real-time priority, still ahead of the fair tasks.
    sched_param sp = {1};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, int(SCHED_FIFO), &sp) != 0);
}

void sched_set_normal(task_struct *p, int nice)
{
    // The runtime stays 0, so the thread also goes back to the default slice.
    sched_attr attr = {};
    attr.sched_policy = SCHED_NORMAL;
    attr.sched_nice = nice;
    WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

// Every user task back to the normal policy: real-time and deadline ones at nice 0, fair ones
// with a negative nice to 0.  Kernel threads keep theirs.
void normalize_rt_tasks()
{
    sched_attr attr = {};
    attr.sched_policy = SCHED_NORMAL;
    // Held over the whole walk so that the task list cannot change under it.
    read_lock(&tasklist_lock);
    // The idle task heads the circular list: the walk starts there, skips it and ends on coming
    // back to it.
    task_struct *head = idle_task(0);
    for (task_struct *p = head;;) {
        if (!(p->flags & PF_KTHREAD) && p != head) {
            p->se.exec_start = 0;
            if (!rt_prio(p->prio) && !dl_prio(p->prio)) {
                if (task_nice(p) < 0)
                    set_user_nice(p, 0);
            } else {
                // No rights check and no donor: the task goes to nice 0 even if a waiter had
                // boosted it.
                __sched_setscheduler(p, &attr, false, false);
            }
        }
        p = container_of(p->tasks.next, task_struct, tasks);
        if (p == head)
            break;
    }
    read_unlock(&tasklist_lock);
}

// The CPU's stop task: FIFO 99 in the stop class, above everything; the one it replaces goes
// back to the real-time class.
void sched_set_stop_task(int cpu, task_struct *stop)
{
    rq *rq = cpu_rq(cpu);
    task_struct *old_stop = rq->stop;
    if (stop) {
        sched_param param = {MAX_RT_PRIO - 1};
        // Must come before rq->stop is set, since __sched_setscheduler refuses the task found
        // there.
        sched_setscheduler_nocheck(stop, int(SCHED_FIFO), &param);
        // Written after the call above, which picks a class itself and would overwrite this one.
        stop->sched_class = &stop_sched_class;
    }
    // A null stop simply leaves the CPU without a stop task.
    rq->stop = stop;
    if (old_stop)
        old_stop->sched_class = &rt_sched_class;
}

// ---- nice values, rights and lookup ---------------------------------------------------------

bool can_nice(const task_struct *p, long nice)
{
    // Maps nice 19 to -20 onto limits 1 to 40: nice -5 needs RLIMIT_NICE of at least 25.
    long nice_rlim = 20 - nice;
    return nice_rlim <= long(task_rlimit(p, RLIMIT_NICE)) || capable(CAP_SYS_NICE);
}

// Pid 0 means the caller. No reference is taken, so callers hold the RCU read lock for as long as
// they use the result.
task_struct *find_process_by_pid(int pid) { return pid ? find_task_by_vpid(pid) : current; }

// The reference is taken inside the RCU section, so the task stays valid after it. The caller
// drops it with put_task_struct; null means there is no such task.
task_struct *find_get_task(int pid)
{
    rcu_read_lock();
    task_struct *p = find_process_by_pid(pid);
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    return p;
}

// The caller's effective uid must equal the target's effective or real uid. RCU keeps the target's
// credentials in place while they are read.
bool check_same_owner(task_struct *p)
{
    rcu_read_lock();
    const cred *c = current_cred();
    const cred *pcred = task_cred(p);
    bool match = c->euid == pcred->euid || c->euid == pcred->uid;
    rcu_read_unlock();
    return match;
}

int sched_rr_get_interval(int pid, timespec64 *t)
{
    if (pid < 0)
        return -EINVAL;
    rcu_read_lock();
    task_struct *p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    // A class without the hook reports an interval of 0.
    unsigned int time_slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
    task_rq_unlock(rq, p, &rf);
    rcu_read_unlock();
    jiffies_to_timespec64(time_slice, t);
    return 0;
}

// ---- the system calls -----------------------------------------------------------------------

namespace {

// A policy of -1, as sys_sched_setparam passes, keeps the task's policy and changes only the
// priority.
long do_sched_setscheduler(int pid, int policy, const sched_param *param)
{
    if (!param || pid < 0)
        return -EINVAL;
    sched_param lparam;
    if (copy_from_user(&lparam, param, sizeof(lparam)))
        return -EFAULT;
    task_struct *p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    int ret = sched_setscheduler(p, policy, &lparam);
    put_task_struct(p);
    return ret;
}

// The user's record into attr: sizes 48 (0 asks for it) up to a page; what lies beyond the
// fields this kernel knows must be zero.  A refused size gets the kernel's size written back.
int sched_copy_attr(sched_attr *uattr, sched_attr *attr)
{
    u32 size;
    if (copy_from_user(&size, &uattr->size, sizeof(size)))
        return -EFAULT;
    if (!size)
        size = SCHED_ATTR_SIZE_VER0;
    if (size < SCHED_ATTR_SIZE_VER0 || size > SCHED_ATTR_SIZE_MAX)
        goto too_big;
    *attr = sched_attr{};
    // Lets a program built for a longer record work if it leaves the extra fields zero: for size
    // 64, the 8 bytes from offset 56 are checked. A negative result is a failed read, 0 a nonzero
    // byte.
    if (size > SCHED_ATTR_SIZE_VER1) {
        int zeroed = check_zeroed_user(reinterpret_cast<const u8 *>(uattr) + SCHED_ATTR_SIZE_VER1,
                                       size - SCHED_ATTR_SIZE_VER1);
        if (zeroed < 0)
            return zeroed;
        if (!zeroed)
            goto too_big;
    }
    // A 48-byte record leaves the last 8 bytes at the zeros set above.
    if (copy_from_user(attr, uattr, size < SCHED_ATTR_SIZE_VER1 ? size : SCHED_ATTR_SIZE_VER1))
        return -EFAULT;
    // The copy brought in the user's size field a second time; this puts back the value that was
    // checked.
    attr->size = size;
    if ((attr->sched_flags & SCHED_FLAG_UTIL_CLAMP) && size < SCHED_ATTR_SIZE_VER1)
        return -EINVAL;
    // An out-of-range nice is clamped, not refused: -100 becomes -20.
    if (attr->sched_nice < -20)
        attr->sched_nice = -20;
    if (attr->sched_nice > 19)
        attr->sched_nice = 19;
    return 0;
// Sizes below 48 come here too, so they also get -E2BIG and the size 56 written back.
too_big: {
    u32 kernel_size = SCHED_ATTR_SIZE_VER1;
    if (copy_to_user(&uattr->size, &kernel_size, sizeof(kernel_size)))
        return -EFAULT;
    return -E2BIG;
}
}

} // namespace

long sys_sched_setscheduler(int pid, int policy, sched_param *param)
{
    // Negative values are reserved for sys_sched_setparam's "keep the policy".
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(int pid, sched_param *param) { return do_sched_setscheduler(pid, -1, param); }

long sys_sched_setattr(int pid, sched_attr *uattr, unsigned int flags)
{
    if (!uattr || pid < 0 || flags)
        return -EINVAL;
    sched_attr attr;
    int ret = sched_copy_attr(uattr, &attr);
    if (ret)
        return ret;
    // Tested before the flag below writes -1, so a user can ask to keep the policy only through
    // the flag.
    if (int(attr.sched_policy) < 0)
        return -EINVAL;
    if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
        attr.sched_policy = u32(-1);
    task_struct *p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    // Overwrites the user's parameters with the task's own, so the later checks judge the values
    // the task already has.
    if (attr.sched_flags & SCHED_FLAG_KEEP_PARAMS)
        get_params(p, &attr, 0);
    ret = sched_setattr(p, &attr);
    put_task_struct(p);
    return ret;
}

long sys_sched_getscheduler(int pid)
{
    if (pid < 0)
        return -EINVAL;
    rcu_read_lock();
    task_struct *p = find_process_by_pid(pid);
    long ret = -ESRCH;
    if (p)
        ret = long(p->policy) | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
    rcu_read_unlock();
    return ret;
}

long sys_sched_getparam(int pid, sched_param *param)
{
    if (!param || pid < 0)
        return -EINVAL;
    sched_param lp = {0};
    rcu_read_lock();
    task_struct *p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    // Tasks of other policies report 0.
    if (rt_policy(p->policy))
        lp.sched_priority = int(p->rt_priority);
    // Released before the copy to user memory, which may fault and sleep.
    rcu_read_unlock();
    return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long sys_sched_getattr(int pid, sched_attr *uattr, unsigned int usize, unsigned int flags)
{
    if (!uattr || pid < 0 || usize < SCHED_ATTR_SIZE_VER0 || usize > SCHED_ATTR_SIZE_MAX)
        return -EINVAL;
    sched_attr kattr = {};
    rcu_read_lock();
    task_struct *p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    // Flags must be 0, except that 1 is accepted for a deadline task.
    if (flags && !(flags == 1 && dl_task(p))) {
        rcu_read_unlock();
        return -EINVAL;
    }
    kattr.sched_policy = p->policy;
    if (p->sched_reset_on_fork)
        kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    get_params(p, &kattr, flags);
    // Keeps kernel-internal flag bits such as SUGOV from reaching the user.
    kattr.sched_flags &= SCHED_FLAG_ALL;
    rcu_read_unlock();
    u32 ksize = usize < SCHED_ATTR_SIZE_VER1 ? usize : SCHED_ATTR_SIZE_VER1;
    kattr.size = ksize;
    // For usize 64, 56 bytes are filled and the last 8 cleared; for 48, only the first 48 are
    // written and nothing is cleared.
    if (usize > ksize && clear_user(reinterpret_cast<u8 *>(uattr) + ksize, usize - ksize))
        return -EFAULT;
    return copy_to_user(uattr, &kattr, ksize) ? -EFAULT : 0;
}

long sys_sched_yield()
{
    do_sched_yield();
    return 0;
}

long sys_sched_get_priority_max(int policy)
{
    if (policy == int(SCHED_FIFO) || policy == int(SCHED_RR))
        return MAX_RT_PRIO - 1;
    if (policy == int(SCHED_NORMAL) || policy == int(SCHED_BATCH) || policy == int(SCHED_IDLE) ||
        policy == int(SCHED_DEADLINE) || policy == 7)
        return 0;
    return -EINVAL;
}

long sys_sched_get_priority_min(int policy)
{
    long max = sys_sched_get_priority_max(policy);
    // A maximum of 99 gives 1; 0 and -EINVAL are passed on as they are.
    return max > 0 ? 1 : max;
}

// Both interval calls share this; put decides the layout written to the user, and nothing is
// written if the lookup fails.
static long rr_interval_to_user(int pid, void *interval, int (*put)(const timespec64 *, void *))
{
    timespec64 t;
    int ret = sched_rr_get_interval(pid, &t);
    return ret ? ret : put(&t, interval);
}

long sys_sched_rr_get_interval(int pid, void *interval) { return rr_interval_to_user(pid, interval, put_timespec64); }

long sys_sched_rr_get_interval_time32(int pid, void *interval)
{
    return rr_interval_to_user(pid, interval, put_old_timespec32);
}

long sys_nice(int increment)
{
    // Nice spans 39 steps, so a step of 40 already reaches either end and the clamp does not alter
    // the result.
    if (increment < -40)
        increment = -40;
    if (increment > 40)
        increment = 40;
    long nice = task_nice(current) + increment;
    if (nice < -20)
        nice = -20;
    if (nice > 19)
        nice = 19;
    // Checked on the clamped value and only for a negative increment: going from 0 to -5 needs a
    // limit of 25 or the capability, while raising nice needs neither.
    if (increment < 0 && !can_nice(current, nice))
        return -EPERM;
    int ret = cap_task_setnice(current, int(nice));
    if (ret)
        return ret;
    set_user_nice(current, nice);
    return 0;
}

// The table's entries: arguments in r3 onwards, user pointers as the caller's addresses.
namespace {
template <typename T> T *uptr(unsigned long v) { return reinterpret_cast<T *>(v); }
// Keeps the low 32 bits as a signed number, so 0xffffffff in a register becomes -1.
int iarg(unsigned long v) { return int(v); }
} // namespace

// The overloads taking pt_regs only unpack registers; all checking of the values is left to the
// typed functions of the same name.
long sys_sched_setscheduler(const pt_regs *r)
{
    return sys_sched_setscheduler(iarg(r->gpr[3]), iarg(r->gpr[4]), uptr<sched_param>(r->gpr[5]));
}
long sys_sched_setparam(const pt_regs *r) { return sys_sched_setparam(iarg(r->gpr[3]), uptr<sched_param>(r->gpr[4])); }
long sys_sched_getscheduler(const pt_regs *r) { return sys_sched_getscheduler(iarg(r->gpr[3])); }
long sys_sched_getparam(const pt_regs *r) { return sys_sched_getparam(iarg(r->gpr[3]), uptr<sched_param>(r->gpr[4])); }
long sys_sched_setattr(const pt_regs *r)
{
    return sys_sched_setattr(iarg(r->gpr[3]), uptr<sched_attr>(r->gpr[4]), unsigned(r->gpr[5]));
}
long sys_sched_getattr(const pt_regs *r)
{
    return sys_sched_getattr(iarg(r->gpr[3]), uptr<sched_attr>(r->gpr[4]), unsigned(r->gpr[5]), unsigned(r->gpr[6]));
}
long sys_sched_yield(const pt_regs *) { return sys_sched_yield(); }
long sys_sched_get_priority_max(const pt_regs *r) { return sys_sched_get_priority_max(iarg(r->gpr[3])); }
long sys_sched_get_priority_min(const pt_regs *r) { return sys_sched_get_priority_min(iarg(r->gpr[3])); }
long sys_sched_rr_get_interval(const pt_regs *r) { return sys_sched_rr_get_interval(iarg(r->gpr[3]), uptr<void>(r->gpr[4])); }
long sys_sched_rr_get_interval_time32(const pt_regs *r)
{
    return sys_sched_rr_get_interval_time32(iarg(r->gpr[3]), uptr<void>(r->gpr[4]));
}
long sys_nice(const pt_regs *r) { return sys_nice(iarg(r->gpr[3])); }

} // namespace vorel
