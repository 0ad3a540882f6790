// The futex system calls (the multiplexed call in its two time formats, futex_waitv,
// futex_wake, futex_wait, futex_requeue), the robust-list registration, and the clean-up of a
// thread's robust and priority-inheritance futexes when it exits or executes a new program.
#include <asm/ptrace.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/futex.h>
#include <vorel/hrtimer.h>
#include <vorel/kernel.h>
#include <vorel/mutex.h>
#include <vorel/pid.h>
#include <vorel/ptrace.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/time.h>
#include <vorel/time64.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// The futex flags of a multiplexed op.
u32 futex_to_flags(int op)
{
    u32 flags = FLAGS_SIZE_32;
    if (!(op & FUTEX_PRIVATE_FLAG))
        flags |= FLAGS_SHARED;
    if (op & FUTEX_CLOCK_REALTIME)
        flags |= FLAGS_CLOCKRT;
    return flags;
}

bool futex_cmd_has_timeout(int cmd)
{
    return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI ||
           cmd == FUTEX_LOCK_PI2;
}

// A checked user timeout as the absolute time the command works with.
int futex_init_timeout(int cmd, int op, const timespec64 *ts, ktime_t *t)
{
    if (!timespec64_valid(ts))
        return -EINVAL;
    *t = timespec64_to_ktime(*ts);
    if (cmd == FUTEX_WAIT)
        *t = ktime_add_safe(ktime_get(), *t); // relative to now on the monotonic clock
    else if (cmd != FUTEX_LOCK_PI && !(op & FUTEX_CLOCK_REALTIME))
        *t = timens_ktime_to_host(CLOCK_MONOTONIC, *t);
    return 0;
}

// A call whose command takes a timeout and was given one.
noinline long futex_call_timeout(u32 *uaddr, int op, u32 val, const void *utime, u32 *uaddr2, u32 val3,
                                 int (*get_ts)(timespec64 *, const void *))
{
    timespec64 ts;
    if (get_ts(&ts, utime))
        return -EFAULT;
    ktime_t t;
    if (int ret = futex_init_timeout(op & FUTEX_CMD_MASK, op, &ts, &t))
        return ret;
    return do_futex(uaddr, op, val, &t, uaddr2, u32(reinterpret_cast<uintptr_t>(utime)), val3);
}

__always_inline long futex_call(u32 *uaddr, int op, u32 val, const void *utime, u32 *uaddr2, u32 val3,
                                int (*get_ts)(timespec64 *, const void *))
{
    if (utime && futex_cmd_has_timeout(op & FUTEX_CMD_MASK))
        return futex_call_timeout(uaddr, op, val, utime, uaddr2, val3, get_ts);
    // For the other commands the timeout argument is the number val2.
    return do_futex(uaddr, op, val, nullptr, uaddr2, u32(reinterpret_cast<uintptr_t>(utime)), val3);
}

// The timer of the newer calls: clock 0 real time, 1 monotonic; absolute, no slack.
int futex2_setup_timeout(const void *timeout, int clockid, hrtimer_sleeper *to)
{
    u32 flags = 0;
    if (clockid == CLOCK_REALTIME)
        flags = FLAGS_CLOCKRT;
    else if (clockid != CLOCK_MONOTONIC)
        return -EINVAL;
    timespec64 ts;
    if (get_timespec64(&ts, timeout))
        return -EFAULT;
    if (!timespec64_valid(&ts))
        return -EINVAL;
    ktime_t time = timespec64_to_ktime(ts);
    if (!(flags & FLAGS_CLOCKRT))
        time = timens_ktime_to_host(CLOCK_MONOTONIC, time);
    futex_setup_timer(&time, to, flags, 0);
    return 0;
}

template <typename T> T *uptr(unsigned long v) { return reinterpret_cast<T *>(v); }

} // namespace

long do_futex(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    u32 flags = futex_to_flags(op);
    if ((flags & FLAGS_CLOCKRT) && cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI && cmd != FUTEX_LOCK_PI2)
        return -ENOSYS;
    switch (cmd) {
    case FUTEX_WAIT:
        return futex_wait(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        return futex_wake(uaddr, flags, int(val), FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, flags, int(val), val3);
    case FUTEX_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, flags, int(val), int(val2), nullptr, 0);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, flags, int(val), int(val2), &val3, 0);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, int(val), int(val2), int(val3));
    case FUTEX_LOCK_PI:
        // Its timeout is always absolute on the real-time clock.
        return futex_lock_pi(uaddr, flags | FLAGS_CLOCKRT, timeout, 0);
    case FUTEX_LOCK_PI2:
        return futex_lock_pi(uaddr, flags, timeout, 0);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI:
        return futex_lock_pi(uaddr, flags, nullptr, 1);
    case FUTEX_WAIT_REQUEUE_PI:
        return futex_wait_requeue_pi(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_requeue(uaddr, flags, uaddr2, flags, int(val), int(val2), &val3, 1);
    default:
        // Command 2 and those above 13 do not exist.
        return -ENOSYS;
    }
}

// futex(uaddr, op, val, timeout or val2, uaddr2, val3) with a 64-bit timespec.
long sys_futex(const pt_regs *r)
{
    return futex_call(uptr<u32>(r->gpr[3]), int(r->gpr[4]), u32(r->gpr[5]), uptr<const void>(r->gpr[6]),
                      uptr<u32>(r->gpr[7]), u32(r->gpr[8]), get_timespec64);
}

// The same with the old 32-bit timespec.
long sys_futex_time32(const pt_regs *r)
{
    return futex_call(uptr<u32>(r->gpr[3]), int(r->gpr[4]), u32(r->gpr[5]), uptr<const void>(r->gpr[6]),
                      uptr<u32>(r->gpr[7]), u32(r->gpr[8]), get_old_timespec32);
}

// futex_waitv(waiters, nr_futexes, flags, timeout, clockid): the index of a woken entry.
long sys_futex_waitv(const pt_regs *r)
{
    auto *waiters = uptr<const ::futex_waitv>(r->gpr[3]);
    unsigned int nr_futexes = unsigned(r->gpr[4]);
    unsigned int flags = unsigned(r->gpr[5]);
    const void *timeout = uptr<const void>(r->gpr[6]);
    int clockid = int(r->gpr[7]);
    if (flags)
        return -EINVAL;
    if (!nr_futexes || nr_futexes > FUTEX_WAITV_MAX || !waiters)
        return -EINVAL;
    hrtimer_sleeper to;
    if (timeout) {
        if (int ret = futex2_setup_timeout(timeout, clockid, &to))
            return ret;
    }
    long ret;
    auto *futexv = static_cast<futex_vector_entry *>(kcalloc(nr_futexes, sizeof(futex_vector_entry), GFP_KERNEL));
    if (!futexv) {
        ret = -ENOMEM;
    } else {
        ret = futex_parse_waitv(futexv, waiters, nr_futexes, futex_wake_mark, nullptr);
        if (!ret)
            ret = futex_wait_multiple(futexv, nr_futexes, timeout ? &to : nullptr);
        kfree(futexv);
    }
    if (timeout)
        futex_destroy_timer(&to);
    return ret;
}

// futex_wake(uaddr, mask, nr, flags): the number woken.
long sys_futex_wake(const pt_regs *r)
{
    u32 *uaddr = uptr<u32>(r->gpr[3]);
    u32 mask = u32(r->gpr[4]);
    int nr = int(r->gpr[5]);
    u32 flags2 = u32(r->gpr[6]);
    if (flags2 & ~FUTEX2_VALID_MASK)
        return -EINVAL;
    u32 flags = futex2_to_flags(flags2);
    if (!futex_flags_valid(flags))
        return -EINVAL;
    return futex_wake(uaddr, FLAGS_STRICT | flags, nr, mask);
}

// futex_wait(uaddr, val, mask, flags, timeout, clockid).
long sys_futex_wait(const pt_regs *r)
{
    u32 *uaddr = uptr<u32>(r->gpr[3]);
    u32 val = u32(r->gpr[4]);
    u32 mask = u32(r->gpr[5]);
    u32 flags2 = u32(r->gpr[6]);
    const void *timeout = uptr<const void>(r->gpr[7]);
    int clockid = int(r->gpr[8]);
    if (flags2 & ~FUTEX2_VALID_MASK)
        return -EINVAL;
    u32 flags = futex2_to_flags(flags2);
    if (!futex_flags_valid(flags))
        return -EINVAL;
    hrtimer_sleeper to;
    if (timeout) {
        if (int ret = futex2_setup_timeout(timeout, clockid, &to))
            return ret;
    }
    long ret = __futex_wait(uaddr, flags, val, timeout ? &to : nullptr, mask);
    if (timeout)
        futex_destroy_timer(&to);
    return ret;
}

// futex_requeue(waiters, flags, nr_wake, nr_requeue): two wait records, the first giving the
// value its word must hold; the number woken plus moved.
long sys_futex_requeue(const pt_regs *r)
{
    auto *waiters = uptr<const ::futex_waitv>(r->gpr[3]);
    unsigned int flags = unsigned(r->gpr[4]);
    int nr_wake = int(r->gpr[5]);
    int nr_requeue = int(r->gpr[6]);
    if (flags || !waiters)
        return -EINVAL;
    futex_vector_entry futexes[2];
    if (int ret = futex_parse_waitv(futexes, waiters, 2, futex_wake_mark, nullptr))
        return ret;
    // Both words are of one kind: a requeue between a private and a shared futex has no meaning.
    if (futexes[0].w.flags != futexes[1].w.flags)
        return -EINVAL;
    u32 cmpval = u32(futexes[0].w.val);
    return futex_requeue(reinterpret_cast<u32 *>(uintptr_t(u32(futexes[0].w.uaddr))), futexes[0].w.flags,
                         reinterpret_cast<u32 *>(uintptr_t(u32(futexes[1].w.uaddr))), futexes[1].w.flags, nr_wake,
                         nr_requeue, &cmpval, 0);
}

// set_robust_list(head, len): the head is kept unchecked; it is read only at exit and exec.
long sys_set_robust_list(const pt_regs *r)
{
    if (r->gpr[4] != sizeof(::robust_list_head))
        return -EINVAL;
    current->robust_list = uptr<::robust_list_head>(r->gpr[3]);
    return 0;
}

// get_robust_list(pid, head_ptr, len_ptr).
long sys_get_robust_list(const pt_regs *r)
{
    int pid = int(r->gpr[3]);
    auto *head_ptr = uptr<u32>(r->gpr[4]);
    auto *len_ptr = uptr<u32>(r->gpr[5]);
    task_struct *p;
    if (!pid) {
        p = get_task_struct(current);
    } else {
        rcu_read_guard g;
        p = find_task_by_vpid(pid);
        if (!p)
            return -ESRCH;
        get_task_struct(p);
    }
    long ret = down_read_killable(&p->signal->exec_update_lock);
    if (ret) {
        put_task_struct(p);
        return ret;
    }
    if (!ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS)) {
        up_read(&p->signal->exec_update_lock);
        put_task_struct(p);
        return -EPERM;
    }
    u32 head = u32(reinterpret_cast<uintptr_t>(p->robust_list));
    up_read(&p->signal->exec_update_lock);
    put_task_struct(p);
    u32 len = sizeof(::robust_list_head);
    if (copy_to_user(len_ptr, &len, sizeof(len)))
        return -EFAULT;
    return copy_to_user(head_ptr, &head, sizeof(head)) ? -EFAULT : 0;
}

// ---- robust futexes at exit and exec ---------------------------------------------------------

int handle_futex_death(u32 *uaddr, task_struct *curr, bool pi, bool pending)
{
    if (reinterpret_cast<uintptr_t>(uaddr) & 3)
        return -1;
    for (;;) {
        u32 uval;
        if (copy_from_user(&uval, uaddr, sizeof(uval)))
            return -1;
        // The owner released the lock and died before it cleared the pending entry: a waiter
        // may not have been woken.
        if (pending && !pi && !(uval & FUTEX_TID_MASK)) {
            futex_wake(uaddr, FLAGS_SIZE_32 | FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
            return 0;
        }
        if ((uval & FUTEX_TID_MASK) != u32(task_pid_vnr(curr)))
            return 0;
        u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
        u32 nval;
        int err = futex_cmpxchg_value_locked(&nval, uaddr, uval, mval);
        if (err == -EFAULT) {
            if (fault_in_user_writeable(uaddr))
                return -1;
            continue;
        }
        if (err == -EAGAIN) {
            cond_resched();
            continue;
        }
        if (err)
            return err;
        if (nval != uval)
            continue; // changed meanwhile
        // Waiters of a PI futex are handed the lock by the PI-state clean-up instead.
        if (!pi && (uval & FUTEX_WAITERS))
            futex_wake(uaddr, FLAGS_SIZE_32 | FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
        return 0;
    }
}

namespace {

// A list pointer with its PI mark (bit 0) split off; 0 or -EFAULT.
int fetch_robust_entry(uintptr_t *entry, const void *head, bool *pi)
{
    u32 uentry;
    if (copy_from_user(&uentry, head, sizeof(uentry)))
        return -EFAULT;
    *entry = uintptr_t(uentry & ~1u);
    *pi = uentry & 1;
    return 0;
}

// Walks the dying thread's robust list: every futex it still owns gets the owner-died bit and
// one of its waiters woken.  Any fault ends the walk quietly.
void exit_robust_list(task_struct *curr)
{
    auto head = reinterpret_cast<uintptr_t>(curr->robust_list);
    uintptr_t entry, pending;
    bool pi, pip;
    if (fetch_robust_entry(&entry, reinterpret_cast<const void *>(head + offsetof(::robust_list_head, list.next)), &pi))
        return;
    s32 futex_offset;
    if (copy_from_user(&futex_offset, reinterpret_cast<const void *>(head + offsetof(::robust_list_head, futex_offset)),
                       sizeof(futex_offset)))
        return;
    if (fetch_robust_entry(&pending, reinterpret_cast<const void *>(head + offsetof(::robust_list_head, list_op_pending)),
                           &pip))
        return;
    unsigned int limit = ROBUST_LIST_LIMIT;
    while (entry != head + offsetof(::robust_list_head, list)) {
        uintptr_t next_entry = 0;
        bool next_pi = false;
        // The next pointer is read before the entry's futex is handled: that may free it.
        int rc = fetch_robust_entry(&next_entry, reinterpret_cast<const void *>(entry), &next_pi);
        if (entry != pending) {
            auto *uaddr = reinterpret_cast<u32 *>(entry + uintptr_t(s32(futex_offset)));
            if (handle_futex_death(uaddr, curr, pi, false))
                return;
        }
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        if (!--limit)
            break;
        cond_resched();
    }
    if (pending) {
        auto *uaddr = reinterpret_cast<u32 *>(pending + uintptr_t(s32(futex_offset)));
        handle_futex_death(uaddr, curr, pip, true);
    }
}

void futex_cleanup(task_struct *tsk)
{
    if (tsk->robust_list) {
        exit_robust_list(tsk);
        tsk->robust_list = nullptr;
    }
    // The PI futexes it still owns go to their top waiters.
    if (unlikely(!list_empty(&tsk->pi_state_list)))
        exit_pi_state_list(tsk);
}

void futex_cleanup_begin(task_struct *tsk)
{
    // PI lockers that find the owner exiting wait on this mutex until the clean-up is done.
    mutex_lock(&tsk->futex_exit_mutex);
    raw_spin_lock_irq(&tsk->pi_lock);
    tsk->futex_state = FUTEX_STATE_EXITING;
    raw_spin_unlock_irq(&tsk->pi_lock);
}

void futex_cleanup_end(task_struct *tsk, u32 state)
{
    tsk->futex_state = state;
    mutex_unlock(&tsk->futex_exit_mutex);
}

} // namespace

void futex_exit_recursive(task_struct *tsk)
{
    if (tsk->futex_state == FUTEX_STATE_EXITING)
        mutex_unlock(&tsk->futex_exit_mutex);
    tsk->futex_state = FUTEX_STATE_DEAD;
}

void futex_exit_release(task_struct *tsk)
{
    futex_cleanup_begin(tsk);
    futex_cleanup(tsk);
    futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
}

void futex_exec_release(task_struct *tsk)
{
    futex_cleanup_begin(tsk);
    futex_cleanup(tsk);
    futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

} // namespace vorel
