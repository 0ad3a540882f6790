// POSIX clocks and timers: the clock calls by id through each clock's kind, and the per-process
// timers whose expiry queues a preallocated signal.  Timer ids are process-wide; every timer is
// found through one hash of 512 buckets keyed by its process and id.  A timer is invisible
// (bit 0 of it_signal) from the moment its id is taken until its creation completes, and again
// from the start of its deletion; it is freed after its last reference (its own and that of a
// queued signal) is gone and a grace period has passed.  it_signal_seq makes a queued signal
// stale (set, delete, delivery) without searching the signal queues.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jhash.h>
#include <vorel/mmzone.h>
#include <vorel/pid.h>
#include <vorel/posix-clock.h>
#include <vorel/posix-timers.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/restart_block.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/syscalls.h>
#include <vorel/time.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/timex.h>
#include <asm/ptrace.h>

namespace vorel {

// Carries each clock or timer call from its register wrapper, through helpers that copy and check
// the user's records in either width, to the function pointers of the clock's kind. A timer is
// hashed while still marked invalid, filled in and then published under the siglock; later calls
// look it up and work under its it_lock. Expiry queues a signal, and delivering that signal arms a
// periodic timer again, so a slow receiver sees an overrun count instead of a pile of signals.
// Deletion marks the timer first, then stops it, unhashes it and drops its reference.
extern const posix_clock_kind clock_realtime, clock_monotonic;

namespace {

constinit kmem_cache *posix_timers_cache = nullptr;
constexpr unsigned POSIX_TIMERS_HASH_SIZE = 512;
constinit hlist_head *posix_timers_hashtable = nullptr;
constinit unsigned posix_timers_hash_mask = POSIX_TIMERS_HASH_SIZE - 1;
DEFINE_SPINLOCK(hash_lock);

// Signal structures are aligned, so bit 0 of their address is free for the mark. A marked pointer
// differs from the plain one, and lock_timer() relies on that to pass over such timers.
constexpr uintptr_t TIMER_INVALID = 1;

// Removes the mark, so a timer being created or deleted still counts as its process's and keeps
// its id taken.
signal_cache *timer_owner(const posix_timer *t)
{
    return reinterpret_cast<signal_cache *>(reinterpret_cast<uintptr_t>(READ_ONCE(t->it_signal)) & ~TIMER_INVALID);
}
bool timer_valid(const posix_timer *t) { return !(reinterpret_cast<uintptr_t>(READ_ONCE(t->it_signal)) & TIMER_INVALID); }

hlist_head *hash_bucket(const signal_cache *sig, unsigned nr)
{
    // The id serves as the hash seed, so owner and id both take part and equal ids of different
    // processes spread over the buckets.
    u32 key = u32(reinterpret_cast<uintptr_t>(sig));
    return &posix_timers_hashtable[jhash2(&key, 1, nr) & posix_timers_hash_mask];
}

// The process's timer with this id, whatever its validity (hash lock held).
posix_timer *find_in_bucket(hlist_head *head, const signal_cache *sig, int id)
{
    for (posix_timer *t : hlist_entries(head, &posix_timer::hash_link))
        if (timer_owner(t) == sig && t->it_id == id)
            return t;
    return nullptr;
}

// Claims an id for the process, or returns false when it is taken. Test and insertion share one
// hold of the hash lock, so two threads cannot both get the same id.
bool posix_timer_add_at(posix_timer *timer, signal_cache *sig, unsigned id)
{
    hlist_head *head = hash_bucket(sig, id);
    spin_lock(&hash_lock);
    if (find_in_bucket(head, sig, int(id))) {
        spin_unlock(&hash_lock);
        return false;
    }
    timer->it_id = int(id);
    // Id and marked owner are written before the timer is linked, because lookups walk the bucket
    // under RCU without the hash lock.
    WRITE_ONCE(timer->it_signal, reinterpret_cast<signal_cache *>(reinterpret_cast<uintptr_t>(sig) | TIMER_INVALID));
    hlist_add_head_rcu(&timer->hash_link, head);
    spin_unlock(&hash_lock);
    return true;
}

// A requested id (restore-ids switch) or the next free automatic one.
int posix_timer_add(posix_timer *timer, int req_id)
{
    signal_cache *sig = current->signal;
    if (req_id != -1) {
        if (!posix_timer_add_at(timer, sig, unsigned(req_id)))
            return -EBUSY;
        // The automatic ids go on after the requested one. Adding as unsigned copes with the
        // largest id: 0x7fffffff + 1 is masked to 0 at the next automatic try.
        atomic_set(&sig->next_posix_timer_id, int(unsigned(req_id) + 1));
        return req_id;
    }
    for (unsigned cnt = 0; cnt <= 0x7fffffffu; cnt++) {
        // The increment returns the new value, hence the - 1. The mask keeps ids from going
        // negative when the counter wraps, as negative results mean errors. An id still in use
        // costs one more round.
        unsigned id = unsigned(atomic_inc_return(&sig->next_posix_timer_id) - 1) & 0x7fffffffu;
        if (posix_timer_add_at(timer, sig, id))
            return int(id);
        if (cnt == 0x7fffffffu)
            break;
    }
    // Reached after trying each of the 2^31 possible ids once.
    return -EAGAIN;
}

void posix_timer_unhash_and_free(posix_timer *tmr)
{
    // Ends the id's use and drops the timer's own reference. The RCU form of the removal lets a
    // lookup that stands on this node continue, and a queued signal may keep the timer itself
    // alive for longer.
    spin_lock(&hash_lock);
    hlist_del_rcu(&tmr->hash_link);
    spin_unlock(&hash_lock);
    posixtimer_putref(tmr);
}

posix_timer *alloc_posix_timer()
{
    // Before posixtimer_init() has made the cache there is nothing to allocate from;
    // do_timer_create() turns the null into -EAGAIN.
    if (!posix_timers_cache)
        return nullptr;
    auto *tmr = static_cast<posix_timer *>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
    if (!tmr)
        return nullptr;
    if (!posixtimer_init_sigqueue(&tmr->sigq)) {
        kmem_cache_free(posix_timers_cache, tmr);
        return nullptr;
    }
    INIT_HLIST_NODE(&tmr->hash_link);
    // Made empty here because posix_timer_delete() unlinks one list and tests the other without
    // knowing whether they were used.
    INIT_LIST_HEAD(&tmr->list);
    INIT_LIST_HEAD(&tmr->ignored_link);
    spin_lock_init(&tmr->it_lock);
    // This one reference is the timer's own, given up in posix_timer_unhash_and_free() or when no
    // id could be claimed.
    refcount_set(&tmr->refcount, 1);
    return tmr;
}

// Runs after the grace period, when no lookup that began before the timer was unhashed can still
// point at it.
void k_itimer_rcu_free(rcu_head *head)
{
    posix_timer *tmr = container_of(head, posix_timer, rcu);
    kmem_cache_free(posix_timers_cache, tmr);
}

// The caller's valid timer id, locked (it_lock with interrupts off), or null.
posix_timer *lock_timer(int timer_id, unsigned long *flags)
{
    // No timer exists before the hash is made (the device initcall).
    if (timer_id < 0 || !posix_timers_hashtable)
        return nullptr;
    signal_cache *sig = current->signal;
    rcu_read_lock();
    hlist_head *head = hash_bucket(sig, unsigned(timer_id));
    for (posix_timer *t : hlist_entries(head, &posix_timer::hash_link)) {
        // Compared unstripped on purpose: a timer under creation or deletion carries the mark and
        // does not match.
        if (READ_ONCE(t->it_signal) == sig && t->it_id == timer_id) {
            spin_lock_irqsave(&t->it_lock, *flags);
            // A delete may have come between the match and the lock. It sets the mark under
            // it_lock, so this second look stays true for as long as the lock is held.
            if (likely(t->it_signal == sig)) {
                // RCU can end here: deleting a valid timer starts by taking it_lock, which the
                // caller now owns until unlock_timer().
                rcu_read_unlock();
                return t;
            }
            spin_unlock_irqrestore(&t->it_lock, *flags);
            break;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

void unlock_timer(posix_timer *t, unsigned long flags) { spin_unlock_irqrestore(&t->it_lock, flags); }

// ---- the system clocks' operations ----

int posix_get_hrtimer_res(int, timespec64 *tp)
{
    *tp = {0, long(HRTIMER_RESOLUTION_NS)};
    return 0;
}
int posix_get_coarse_res(int, timespec64 *tp)
{
    *tp = {0, long(NSEC_PER_SEC / HZ)};
    return 0;
}

int posix_get_realtime_timespec(int, timespec64 *tp)
{
    ktime_get_real_ts64(tp);
    return 0;
}
ktime_t posix_get_realtime_ktime(int) { return ktime_get_real(); }
int posix_clock_realtime_set(int, const timespec64 *tp) { return do_sys_settimeofday64(tp, nullptr); }
int posix_clock_realtime_adj(int, ::__kernel_timex *t) { return do_adjtimex(t); }

int posix_get_monotonic_timespec(int, timespec64 *tp)
{
    ktime_get_ts64(tp);
    timens_add_monotonic(tp);
    return 0;
}
// No namespace offset, unlike the timespec reader above: this value is compared with hrtimer
// expiries, which are in host time.
ktime_t posix_get_monotonic_ktime(int) { return ktime_get(); }
int posix_get_monotonic_raw(int, timespec64 *tp)
{
    ktime_get_raw_ts64(tp);
    timens_add_monotonic(tp);
    return 0;
}
int posix_get_realtime_coarse(int, timespec64 *tp)
{
    ktime_get_coarse_real_ts64(tp);
    return 0;
}
int posix_get_monotonic_coarse(int, timespec64 *tp)
{
    ktime_get_coarse_ts64(tp);
    timens_add_monotonic(tp);
    return 0;
}
int posix_get_boottime_timespec(int, timespec64 *tp)
{
    ktime_get_boottime_ts64(tp);
    timens_add_boottime(tp);
    return 0;
}
ktime_t posix_get_boottime_ktime(int) { return ktime_get_boottime(); }
int posix_get_tai_timespec(int, timespec64 *tp)
{
    *tp = ktime_to_timespec64(ktime_get_clocktai());
    return 0;
}
ktime_t posix_get_tai_ktime(int) { return ktime_get_clocktai(); }

// The sleeps: plain, and with an absolute time of the caller's namespace moved to the host.
int common_nsleep(int which_clock, int flags, const timespec64 *rqtp)
{
    hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    return int(hrtimer_nanosleep(timespec64_to_ktime(*rqtp), mode, which_clock));
}
int common_nsleep_timens(int which_clock, int flags, const timespec64 *rqtp)
{
    // A relative sleep is not shifted, since a constant offset between namespaces does not change
    // a duration.
    ktime_t texp = timespec64_to_ktime(*rqtp);
    if (flags & TIMER_ABSTIME)
        texp = timens_ktime_to_host(which_clock, texp);
    hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    return int(hrtimer_nanosleep(texp, mode, which_clock));
}

// ---- the common hrtimer timer operations ----

hrtimer_restart posix_timer_fn(hrtimer *timer)
{
    posix_timer *timr = container_of(timer, posix_timer, it.real.timer);
    unsigned long flags;
    spin_lock_irqsave(&timr->it_lock, flags);
    posix_timer_queue_signal(timr);
    spin_unlock_irqrestore(&timr->it_lock, flags);
    // Not restarted, even with an interval. The next period is started by common_hrtimer_rearm()
    // when the signal is delivered, so a tiny interval cannot keep the CPU busy with expiries.
    return HRTIMER_NORESTART;
}

int common_timer_create(posix_timer *new_timer)
{
    hrtimer_setup(&new_timer->it.real.timer, posix_timer_fn, new_timer->it_clock, HRTIMER_MODE_ABS);
    return 0;
}

void common_hrtimer_arm(posix_timer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
    hrtimer *timer = &timr->it.real.timer;
    // A relative real-time timer runs on the monotonic clock, unaffected by settings of the
    // wall clock; an absolute one stays on the real clock.
    if (timr->it_clock == CLOCK_REALTIME)
        timr->kind = absolute ? &clock_realtime : &clock_monotonic;
    // Set up again at each arming, because the mode decides which clock a real-time timer runs on.
    // The hrtimer must be idle for this, which common_timer_set() ensures by cancelling it first.
    hrtimer_setup(timer, posix_timer_fn, timr->it_clock, absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
    // From here the expiry is absolute in both cases; the addition saturates instead of
    // overflowing.
    if (!absolute)
        expires = ktime_add_safe(expires, hrtimer_cb_get_time(timer));
    hrtimer_set_expires_range_ns(timer, expires, 0);
    // A SIGEV_NONE timer is not started, but its stored expiry still lets common_timer_get() work
    // out the time left.
    if (!sigev_none)
        hrtimer_start(timer, hrtimer_get_expires(timer), HRTIMER_MODE_ABS);
}

void common_hrtimer_rearm(posix_timer *timr)
{
    hrtimer *timer = &timr->it.real.timer;
    // The result counts the periods passed, including the one being signalled. it_overrun starts
    // at -1, so prompt delivery gives 0, and delivery three and a half periods late passes 4
    // periods and gives 3.
    timr->it_overrun += s64(hrtimer_forward(timer, hrtimer_cb_get_time(timer), timr->it_interval));
    hrtimer_start(timer, hrtimer_get_expires(timer), HRTIMER_MODE_ABS);
}

s64 common_hrtimer_forward(posix_timer *timr, ktime_t now)
{
    return s64(hrtimer_forward(&timr->it.real.timer, now, timr->it_interval));
}

ktime_t common_hrtimer_remaining(posix_timer *timr, ktime_t now)
{
    // Zero or negative for a timer that is due; common_timer_get() handles that case.
    return ktime_sub(hrtimer_get_expires(&timr->it.real.timer), now);
}

// Negative while posix_timer_fn() is running. The callers hold it_lock, which that callback wants,
// so they must return TIMER_RETRY rather than wait here.
int common_hrtimer_try_to_cancel(posix_timer *timr) { return hrtimer_try_to_cancel(&timr->it.real.timer); }

void common_timer_wait_running(posix_timer *) {}

// ---- the kinds ----

constexpr posix_clock_kind clock_realtime_k = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = posix_clock_realtime_set,
    .clock_get_timespec = posix_get_realtime_timespec,
    .clock_get_ktime = posix_get_realtime_ktime,
    .clock_adj = posix_clock_realtime_adj,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = common_hrtimer_rearm,
    .timer_forward = common_hrtimer_forward,
    .timer_remaining = common_hrtimer_remaining,
    .timer_try_to_cancel = common_hrtimer_try_to_cancel,
    .timer_arm = common_hrtimer_arm,
    .timer_wait_running = common_timer_wait_running,
};

// A hrtimer kind with the given readers and sleep, no set and no adjust.
constexpr posix_clock_kind hrtimer_kind(int (*get_ts)(int, timespec64 *), ktime_t (*get_kt)(int),
                                        int (*nsleep)(int, int, const timespec64 *))
{
    // Starting from a copy keeps the timer operations of these clocks alike. The two null entries
    // make clock_settime fail with -EINVAL and clock_adjtime with -EOPNOTSUPP.
    posix_clock_kind k = clock_realtime_k;
    k.clock_set = nullptr;
    k.clock_adj = nullptr;
    k.clock_get_timespec = get_ts;
    k.clock_get_ktime = get_kt;
    k.nsleep = nsleep;
    return k;
}

// This clock and the two coarse ones can be read but have neither timer_create nor nsleep, so
// timers and sleeps on them are refused with -EOPNOTSUPP.
constexpr posix_clock_kind clock_monotonic_raw = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_monotonic_raw,
};
constexpr posix_clock_kind clock_realtime_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_get_timespec = posix_get_realtime_coarse,
};
constexpr posix_clock_kind clock_monotonic_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_get_timespec = posix_get_monotonic_coarse,
};
constexpr posix_clock_kind clock_tai =
    hrtimer_kind(posix_get_tai_timespec, posix_get_tai_ktime, common_nsleep);
constexpr posix_clock_kind clock_boottime =
    hrtimer_kind(posix_get_boottime_timespec, posix_get_boottime_ktime, common_nsleep_timens);

} // namespace

// These two have external linkage because common_hrtimer_arm(), further up, already needs their
// addresses.
const posix_clock_kind clock_realtime = clock_realtime_k;
const posix_clock_kind clock_monotonic =
    hrtimer_kind(posix_get_monotonic_timespec, posix_get_monotonic_ktime, common_nsleep_timens);

namespace {

// The position in the table is the clock id, so entries cannot be reordered or removed. The gap at
// 10 reads as an unknown clock.
const posix_clock_kind *const posix_clocks[] = {
    &clock_realtime,        // 0
    &clock_monotonic,       // 1
    &clock_process,         // 2
    &clock_thread,          // 3
    &clock_monotonic_raw,   // 4
    &clock_realtime_coarse, // 5
    &clock_monotonic_coarse, // 6
    &clock_boottime,        // 7
    &alarm_clock,           // 8
    &alarm_clock,           // 9
    nullptr,                // 10
    &clock_tai,             // 11
};

} // namespace

const posix_clock_kind *clockid_to_kclock(int id)
{
    // Negative ids: a descriptor's dynamic clock when the low bits are 3, else a CPU clock.
    if (id < 0)
        return (id & 7) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
    // Ids past the end and the hole in the table both give null, which callers report as -EINVAL.
    if (id >= int(sizeof(posix_clocks) / sizeof(posix_clocks[0])))
        return nullptr;
    return posix_clocks[id];
}

// ---- expiry and the signal hand-off ----

void posix_timer_queue_signal(posix_timer *timr)
{
    // Runs under it_lock. An expiry can still arrive while a delete is waiting for it, and a timer
    // already marked must not queue a signal.
    if (!timer_valid(timr))
        return;
    // Set before the signal is sent: for a periodic timer, delivery expects to find requeue
    // pending and then arms it again.
    timr->it_status = timr->it_interval ? POSIX_TIMER_REQUEUE_PENDING : POSIX_TIMER_DISARMED;
    posixtimer_send_sigqueue(timr);
}

// Entered and left with the siglock held, but dropped in between, so the caller must not rely on
// queue state from before the call. True means that the signal is to be delivered, false that it
// is stale and must be discarded.
bool posixtimer_deliver_signal(kernel_siginfo *info, sigqueue *timer_sigq)
{
    posix_timer *timr = posixtimer_of_sigq(timer_sigq);
    bool ret = false;
    spinlock_t *siglock = &current->sighand->siglock;
    // The siglock is taken inside it_lock elsewhere, for instance in posix_cpu_timer_set(), so it
    // must be released before it_lock is taken here. The queued signal's reference keeps the timer
    // alive meanwhile.
    spin_unlock(siglock);
    spin_lock(&timr->it_lock);
    // A set or delete since the signal was queued has raised it_signal_seq; the counts then
    // differ, and the timer is neither reported nor rearmed.
    if (timr->it_signal_seq == timr->it_sigqueue_seq) {
        if (!timer_valid(timr)) {
            WARN_ONCE(1, "posix timer signal of a deleted timer");
        } else {
            ret = true;
            if (timr->it_interval) {
                if (WARN_ON_ONCE(timr->it_status != POSIX_TIMER_REQUEUE_PENDING)) {
                    // Delivered as it stands.
                } else {
                    // Called through the timer's own kind, so hrtimer and CPU timers both count
                    // the missed periods into it_overrun and are armed again.
                    timr->kind->timer_rearm(timr);
                    timr->it_status = POSIX_TIMER_ARMED;
                    // The finished count moves to it_overrun_last, where timer_getoverrun reads
                    // it, and the running count restarts at -1 for the next expiry.
                    timr->it_overrun_last = timr->it_overrun;
                    timr->it_overrun = -1;
                    ++timr->it_signal_seq;
                    // The 64-bit count can exceed an int with a short interval and a long delay,
                    // so it is capped at the largest int.
                    info->timer.overrun = int(timr->it_overrun_last > 0x7fffffff ? 0x7fffffff : timr->it_overrun_last);
                }
            }
        }
    }
    spin_unlock(&timr->it_lock);
    // Drops the reference the queued signal held. This may be the last one and free the timer, so
    // it comes after the unlock and nothing touches the timer afterwards.
    posixtimer_putref(timr);
    spin_lock(siglock);
    return ret;
}

void posixtimer_free_timer(posix_timer *tmr)
{
    put_pid(tmr->it_pid);
    tmr->it_pid = nullptr;
    posixtimer_sigqueue_release(&tmr->sigq);
    // The memory waits for a grace period, because a lock_timer() walk on another CPU may still be
    // looking at it.
    call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

void posixtimer_putref(posix_timer *tmr)
{
    if (refcount_dec_and_test(&tmr->refcount))
        posixtimer_free_timer(tmr);
}

// ---- creation ----

long posixtimer_create_prctl(unsigned long ctrl)
{
    signal_cache *sig = current->signal;
    switch (ctrl) {
    case 0:
        WRITE_ONCE(sig->timer_create_restore_ids, false);
        return 0;
    case 1:
        // While this is on, timer_create reads the wanted id from the place where it otherwise
        // just writes one, so a process can get its timers back under known ids.
        WRITE_ONCE(sig->timer_create_restore_ids, true);
        return 0;
    case 2:
        return READ_ONCE(sig->timer_create_restore_ids) ? 1 : 0;
    default:
        return -EINVAL;
    }
}

namespace {

// The user's sigevent: value at 0, signal at 4, notify at 8, thread id at 12.
struct user_sigevent {
    s32 sigev_value;
    s32 sigev_signo;
    s32 sigev_notify;
    s32 sigev_tid;
};
// The whole 64-byte record is copied although just its first 16 bytes are used, so a shorter
// readable area gives -EFAULT.
constexpr size_t SIGEVENT_SIZE = 64;

// The signal's target by the notification kind, referenced; null when the event is bad.
pid *good_sigevent(const user_sigevent *event)
{
    pid *p = current->signal->pids[PIDKIND_TGID];
    switch (event->sigev_notify) {
    case SIGEV_SIGNAL:
    case SIGEV_THREAD:
        // Signal numbers run from 1 to _NSIG; the SIGEV_NONE case below sends nothing and skips
        // this test.
        if (event->sigev_signo <= 0 || event->sigev_signo > _NSIG)
            return nullptr;
        return get_pid(p);
    case SIGEV_NONE:
        return get_pid(p);
    case SIGEV_THREAD_ID: {
        if (event->sigev_signo <= 0 || event->sigev_signo > _NSIG)
            return nullptr;
        task_struct *t = find_task_by_vpid(event->sigev_tid);
        // The thread must belong to the caller's own process, so a timer cannot be aimed at a
        // thread elsewhere.
        if (!t || !same_thread_group(t, current))
            return nullptr;
        return get_pid(task_pid(t));
    }
    default:
        return nullptr;
    }
}

int do_timer_create(int which_clock, const user_sigevent *event, int *created_timer_id)
{
    const posix_clock_kind *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->timer_create)
        return -EOPNOTSUPP;
    int req_id = -1;
    if (unlikely(READ_ONCE(current->signal->timer_create_restore_ids))) {
        // In restore mode the output pointer is read as well: it holds the id the caller wants.
        if (copy_from_user(&req_id, created_timer_id, sizeof(req_id)))
            return -EFAULT;
        if (req_id < 0)
            return -EINVAL;
    }
    posix_timer *new_timer = alloc_posix_timer();
    if (!new_timer)
        return -EAGAIN;
    // The id is reserved early because the default event and the user's record need it. The timer
    // stays marked, so other threads cannot use it yet.
    int new_timer_id = posix_timer_add(new_timer, req_id);
    if (new_timer_id < 0) {
        // The timer was not hashed, so dropping its single reference is enough.
        posixtimer_putref(new_timer);
        return new_timer_id;
    }
    new_timer->it_clock = which_clock;
    new_timer->kind = kc;
    new_timer->it_overrun = -1;

    int error;
    // Covers the thread lookup in good_sigevent(), which takes its pid reference before RCU ends.
    rcu_read_lock();
    if (event) {
        new_timer->it_pid = good_sigevent(event);
        if (!new_timer->it_pid) {
            rcu_read_unlock();
            error = -EINVAL;
            goto out;
        }
        new_timer->it_sigev_notify = event->sigev_notify;
        new_timer->sigq.info.si_signo = event->sigev_signo;
        new_timer->sigq.info.timer.value = event->sigev_value;
    } else {
        // Without an event, the timer sends SIGALRM to the process with its own id as the value.
        new_timer->it_sigev_notify = SIGEV_SIGNAL;
        new_timer->sigq.info.si_signo = SIGALRM;
        new_timer->sigq.info.timer.value = new_timer_id;
        new_timer->it_pid = get_pid(current->signal->pids[PIDKIND_TGID]);
    }
    rcu_read_unlock();
    // Thread-directed: the notification value 4 itself.
    new_timer->it_pid_type = new_timer->it_sigev_notify == SIGEV_THREAD_ID ? PIDKIND_PID : PIDKIND_TGID;
    new_timer->sigq.info.timer.tid = new_timer_id;
    new_timer->sigq.info.si_code = SI_TIMER;

    // The id is copied out while the timer is still invalid, so a failing copy can be undone
    // before any other thread could have used the timer.
    if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
        error = -EFAULT;
        goto out;
    }
    error = kc->timer_create(new_timer);
    if (error)
        goto out;
    {
        spinlock_t *siglock = &current->sighand->siglock;
        // Publication is the last step, and nothing after it can fail. Clearing the mark and
        // joining the process's list share one hold of the siglock, the lock that deletion and
        // exit use for the same two fields.
        spin_lock_irq(siglock);
        WRITE_ONCE(new_timer->it_signal, current->signal);
        list_add(&new_timer->list, &current->signal->posix_timers);
        spin_unlock_irq(siglock);
    }
    return 0;
out:
    // Frees the reserved id and drops the single reference; the pid and the signal entry go with
    // it in posixtimer_free_timer().
    posix_timer_unhash_and_free(new_timer);
    return error;
}

} // namespace

long sys_timer_create(int which_clock, const void *timer_event_spec, int *created_timer_id)
{
    if (timer_event_spec) {
        u8 raw[SIGEVENT_SIZE];
        if (copy_from_user(raw, timer_event_spec, sizeof(raw)))
            return -EFAULT;
        user_sigevent event;
        memcpy(&event, raw, sizeof(event));
        return do_timer_create(which_clock, &event, created_timer_id);
    }
    return do_timer_create(which_clock, nullptr, created_timer_id);
}

// ---- get, set, overrun, delete ----

void common_timer_get(posix_timer *timr, itimerspec64 *cur_setting)
{
    // The kind comes from the timer, not from its clock id, because arming a relative real-time
    // timer has switched it to the monotonic clock.
    const posix_clock_kind *kc = timr->kind;
    bool sig_none = timr->it_sigev_notify == SIGEV_NONE;
    ktime_t iv = timr->it_interval;
    if (iv) {
        cur_setting->it_interval = ktime_to_timespec64(iv);
    } else if (timr->it_status == POSIX_TIMER_DISARMED) {
        // Neither armed nor periodic: nothing more to report, except for a SIGEV_NONE timer,
        // which is never armed.
        if (!sig_none)
            return;
    }
    ktime_t now = kc->clock_get_ktime(timr->it_clock);
    // A periodic timer that is not armed is a SIGEV_NONE timer or waits for its signal to be
    // delivered. Its expiry is moved past now first, so the time left comes out positive, and the
    // periods skipped count as overruns.
    if (iv && timr->it_status != POSIX_TIMER_ARMED)
        timr->it_overrun += kc->timer_forward(timr, now);
    ktime_t remaining = kc->timer_remaining(timr, now);
    // A plain zero would read as disarmed, so a signalling timer that is due shows 1 ns, while
    // SIGEV_NONE stays at zero.
    if (remaining <= 0) {
        // Expired, and for a signal-sending timer its signal is still to come.
        if (!sig_none)
            cur_setting->it_value.tv_nsec = 1;
    } else {
        cur_setting->it_value = ktime_to_timespec64(remaining);
    }
}

namespace {

int do_timer_gettime(int timer_id, itimerspec64 *setting)
{
    // Cleared first, because the kinds leave the record alone for an idle timer and all zeros is
    // the right answer then.
    memset(setting, 0, sizeof(*setting));
    unsigned long flags;
    posix_timer *timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    timr->kind->timer_get(timr, setting);
    unlock_timer(timr, flags);
    return 0;
}

// A valid time: seconds >= 0 and nanoseconds 0 to 999999999 (a negative nanosecond field of
// the 32-bit record is refused too).
bool time_valid(const timespec64 *ts) { return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < long(NSEC_PER_SEC); }

int do_timer_settime(int timer_id, int tmr_flags, itimerspec64 *new_spec64, itimerspec64 *old_spec64)
{
    // Both times are checked before the lookup, so a bad request leaves the running timer as it
    // was.
    if (!time_valid(&new_spec64->it_interval) || !time_valid(&new_spec64->it_value))
        return -EINVAL;
    if (old_spec64)
        memset(old_spec64, 0, sizeof(*old_spec64));
    for (;;) {
        unsigned long flags;
        posix_timer *timr = lock_timer(timer_id, &flags);
        if (!timr)
            return -EINVAL;
        if (old_spec64)
            old_spec64->it_interval = ktime_to_timespec64(timr->it_interval);
        // A queued signal of the former setting is stale now.
        timr->it_signal_seq++;
        int error = timr->kind->timer_set(timr, tmr_flags, new_spec64, old_spec64);
        if (error != TIMER_RETRY) {
            unlock_timer(timr, flags);
            return error;
        }
        // The expiry runs right now: wait for it and try again, old reported once.
        old_spec64 = nullptr;
        // RCU is entered before it_lock is dropped, so a delete by another thread cannot free the
        // timer before the wait is over. The next round looks the id up again and gives -EINVAL if
        // it has gone.
        rcu_read_lock();
        unlock_timer(timr, flags);
        timr->kind->timer_wait_running(timr);
        rcu_read_unlock();
    }
}

} // namespace

void posix_timer_set_common(posix_timer *timer, itimerspec64 *new_setting)
{
    // A zero first expiry disarms the timer, so its interval is dropped too; otherwise a stopped
    // timer would still look periodic.
    if (new_setting->it_value.tv_sec || new_setting->it_value.tv_nsec)
        timer->it_interval = timespec64_to_ktime(new_setting->it_interval);
    else
        timer->it_interval = 0;
    timer->it_overrun_last = 0;
    timer->it_overrun = -1;
}

int common_timer_set(posix_timer *timr, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting)
{
    // Kept in a local variable for the whole call, as timer_arm() may change the timer's kind. The
    // old setting is read before the cancel, while the status still tells whether the timer was
    // armed.
    const posix_clock_kind *kc = timr->kind;
    if (old_setting)
        common_timer_get(timr, old_setting);
    if (kc->timer_try_to_cancel(timr) < 0)
        return TIMER_RETRY;
    // The hrtimer is idle from here on, so interval, status and expiry can change without its
    // callback seeing half of them.
    timr->it_status = POSIX_TIMER_DISARMED;
    posix_timer_set_common(timr, new_setting);
    if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
        return 0;
    ktime_t expires = timespec64_to_ktime(new_setting->it_value);
    if (flags & TIMER_ABSTIME)
        expires = timens_ktime_to_host(timr->it_clock, expires);
    bool sigev_none = timr->it_sigev_notify == SIGEV_NONE;
    kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
    // SIGEV_NONE timers stay disarmed, and common_timer_get() relies on that to move their expiry
    // forward when read.
    if (!sigev_none)
        timr->it_status = POSIX_TIMER_ARMED;
    return 0;
}

int common_timer_del(posix_timer *timer)
{
    if (timer->kind->timer_try_to_cancel(timer) < 0)
        return TIMER_RETRY;
    timer->it_status = POSIX_TIMER_DISARMED;
    return 0;
}

long sys_timer_getoverrun(int timer_id)
{
    unsigned long flags;
    posix_timer *timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    // The count that went with the last delivered signal of a periodic timer, not the running one;
    // a new setting resets it to 0. It is capped like the value sent with the signal.
    s64 overrun = timr->it_overrun_last;
    unlock_timer(timr, flags);
    return overrun > 0x7fffffff ? 0x7fffffff : long(overrun);
}

namespace {

// With it_lock held (dropped and retaken while the expiry runs).
void posix_timer_delete(posix_timer *timer, unsigned long *flags)
{
    // Makes a signal already queued stale, so its delivery is refused although the entry stays in
    // the queue.
    timer->it_signal_seq++;
    {
        spinlock_t *siglock = &current->sighand->siglock;
        spin_lock(siglock);
        // From here on lock_timer() does not find the timer and posix_timer_queue_signal() sends
        // nothing for it, yet its id stays taken until it is unhashed.
        WRITE_ONCE(timer->it_signal, reinterpret_cast<signal_cache *>(
                                         reinterpret_cast<uintptr_t>(timer->it_signal) | TIMER_INVALID));
        list_del_init(&timer->list);
        // A timer parked on the ignored list carries a reference for its signal. Dropping it here
        // cannot free the timer, since the timer's own reference is still held.
        if (!list_empty(&timer->ignored_link)) {
            list_del_init(&timer->ignored_link);
            posixtimer_putref(timer);
        }
        spin_unlock(siglock);
    }
    // The timer was marked first, so nobody else can set or delete it while it_lock is dropped
    // here. Dropping the lock lets a running expiry get it and finish.
    while (timer->kind->timer_del(timer) == TIMER_RETRY) {
        rcu_read_lock();
        spin_unlock_irqrestore(&timer->it_lock, *flags);
        timer->kind->timer_wait_running(timer);
        rcu_read_unlock();
        spin_lock_irqsave(&timer->it_lock, *flags);
    }
}

} // namespace

long sys_timer_delete(int timer_id)
{
    unsigned long flags;
    posix_timer *timer = lock_timer(timer_id, &flags);
    if (!timer)
        return -EINVAL;
    posix_timer_delete(timer, &flags);
    unlock_timer(timer, flags);
    // Comes after the unlock, as it_lock lies inside the timer and this may drop the last
    // reference.
    posix_timer_unhash_and_free(timer);
    return 0;
}

void exit_itimers(task_struct *tsk)
{
    signal_cache *sig = tsk->signal;
    WRITE_ONCE(sig->timer_create_restore_ids, false);
    if (list_empty(&sig->posix_timers))
        return;
    list_head timers;
    spin_lock_irq(&tsk->sighand->siglock);
    // The list is moved to a local head in one step, so the siglock is not held during the
    // deletions, which take it themselves.
    list_replace_init(&sig->posix_timers, &timers);
    spin_unlock_irq(&tsk->sighand->siglock);
    while (!list_empty(&timers)) {
        posix_timer *timer = list_first_entry(&timers, &posix_timer::list);
        unsigned long flags;
        spin_lock_irqsave(&timer->it_lock, flags);
        // This also unlinks the timer from the local list, which is what lets the loop move on and
        // end.
        posix_timer_delete(timer, &flags);
        spin_unlock_irqrestore(&timer->it_lock, flags);
        posix_timer_unhash_and_free(timer);
    }
    WARN_ON_ONCE(!list_empty(&sig->ignored_posix_timers));
}

// ---- the clock calls ----

namespace {

int do_clock_gettime(int which_clock, timespec64 *ts)
{
    const posix_clock_kind *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    return kc->clock_get_timespec(which_clock, ts);
}

int do_clock_getres(int which_clock, timespec64 *ts)
{
    const posix_clock_kind *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    return kc->clock_getres(which_clock, ts);
}

int do_clock_adjtime(int which_clock, ::__kernel_timex *ktx)
{
    const posix_clock_kind *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    return kc->clock_adj(which_clock, ktx);
}

// The 64-bit or the old 32-bit time record.
int get_ts(timespec64 *ts, const void *u, bool old)
{
    return old ? get_old_timespec32(ts, u) : get_timespec64(ts, u);
}
int put_ts(const timespec64 *ts, void *u, bool old)
{
    return old ? put_old_timespec32(ts, u) : put_timespec64(ts, u);
}

long clock_settime_common(int which_clock, const void *tp, bool old)
{
    const posix_clock_kind *kc = clockid_to_kclock(which_clock);
    // A clock that cannot be set gives the same -EINVAL as an unknown one.
    if (!kc || !kc->clock_set)
        return -EINVAL;
    timespec64 ts;
    if (get_ts(&ts, tp, old))
        return -EFAULT;
    if (!time_valid(&ts))
        return -EINVAL;
    return kc->clock_set(which_clock, &ts);
}

long clock_gettime_common(int which_clock, void *tp, bool old)
{
    timespec64 ts;
    int err = do_clock_gettime(which_clock, &ts);
    if (!err && put_ts(&ts, tp, old))
        err = -EFAULT;
    return err;
}

long clock_getres_common(int which_clock, void *tp, bool old)
{
    timespec64 ts;
    int err = do_clock_getres(which_clock, &ts);
    // A null result pointer is allowed: the call then just tells whether the clock exists.
    if (!err && tp && put_ts(&ts, tp, old))
        return -EFAULT;
    return err;
}

long clock_nanosleep_common(int which_clock, int flags, const void *rqtp, void *rmtp, bool old)
{
    const posix_clock_kind *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    timespec64 t;
    if (get_ts(&t, rqtp, old))
        return -EFAULT;
    if (!time_valid(&t))
        return -EINVAL;
    // An interrupted absolute sleep can be repeated with the same time, so no remaining time is
    // written for it.
    if (flags & TIMER_ABSTIME)
        rmtp = nullptr;
    restart_block *restart = &current->restart_block;
    // A harmless default, so that an old restart function from an earlier call cannot run; sleeps
    // that can be resumed put their own in its place.
    restart->fn = do_no_restart_syscall;
    // Tells whoever writes back the remaining time whether to write at all, and in which record
    // width.
    restart->nanosleep.type = rmtp ? (old ? TT_COMPAT : TT_NATIVE) : TT_NONE;
    restart->nanosleep.rmtp = rmtp;
    return kc->nsleep(which_clock, flags, &t);
}

long timer_settime_common(int timer_id, int flags, const void *new_setting, void *old_setting, bool old)
{
    if (!new_setting)
        return -EINVAL;
    itimerspec64 new_spec, old_spec;
    if (old ? get_old_itimerspec32(&new_spec, new_setting) : get_itimerspec64(&new_spec, new_setting))
        return -EFAULT;
    itimerspec64 *rtn = old_setting ? &old_spec : nullptr;
    int error = do_timer_settime(timer_id, flags, &new_spec, rtn);
    // The old setting is written after the new one has taken effect, so -EFAULT here does not mean
    // that the timer was left unchanged.
    if (!error && old_setting &&
        (old ? put_old_itimerspec32(&old_spec, old_setting) : put_itimerspec64(&old_spec, old_setting)))
        error = -EFAULT;
    return error;
}

long timer_gettime_common(int timer_id, void *setting, bool old)
{
    itimerspec64 cur;
    int ret = do_timer_gettime(timer_id, &cur);
    if (!ret && (old ? put_old_itimerspec32(&cur, setting) : put_itimerspec64(&cur, setting)))
        ret = -EFAULT;
    return ret;
}

long clock_adjtime_common(int which_clock, void *utx, bool old)
{
    ::__kernel_timex ktx;
    if (old) {
        int err = get_old_timex32(&ktx, static_cast<const old_timex32 *>(utx));
        if (err)
            return err;
    } else if (copy_from_user(&ktx, utx, sizeof(ktx))) {
        return -EFAULT;
    }
    int err = do_clock_adjtime(which_clock, &ktx);
    // Results from 0 up are success, as the adjustment returns a clock state that may be positive.
    // The record is copied back in all those cases, and a failed copy replaces the result.
    if (err >= 0) {
        int c = old ? put_old_timex32(static_cast<old_timex32 *>(utx), &ktx)
                    : (copy_to_user(utx, &ktx, sizeof(ktx)) ? -EFAULT : 0);
        if (c)
            return c;
    }
    return err;
}

template <typename T = void> T *uptr(unsigned long v) { return reinterpret_cast<T *>(v); }
// Registers are unsigned; the conversion brings back negative values such as CPU clock ids.
int iarg(unsigned long v) { return int(v); }

} // namespace

// The calls as the table passes them: r3 to r6.
long sys_timer_create(const pt_regs *r) { return sys_timer_create(iarg(r->gpr[3]), uptr(r->gpr[4]), uptr<int>(r->gpr[5])); }
// The calls ending in 32 differ from their partners in the last argument alone, which selects the
// old records with 32-bit times.
long sys_timer_settime32(const pt_regs *r)
{
    return timer_settime_common(iarg(r->gpr[3]), iarg(r->gpr[4]), uptr(r->gpr[5]), uptr(r->gpr[6]), true);
}
long sys_timer_settime(const pt_regs *r)
{
    return timer_settime_common(iarg(r->gpr[3]), iarg(r->gpr[4]), uptr(r->gpr[5]), uptr(r->gpr[6]), false);
}
long sys_timer_gettime32(const pt_regs *r) { return timer_gettime_common(iarg(r->gpr[3]), uptr(r->gpr[4]), true); }
long sys_timer_gettime(const pt_regs *r) { return timer_gettime_common(iarg(r->gpr[3]), uptr(r->gpr[4]), false); }
long sys_timer_getoverrun(const pt_regs *r) { return sys_timer_getoverrun(iarg(r->gpr[3])); }
long sys_timer_delete(const pt_regs *r) { return sys_timer_delete(iarg(r->gpr[3])); }
long sys_clock_settime32(const pt_regs *r) { return clock_settime_common(iarg(r->gpr[3]), uptr(r->gpr[4]), true); }
long sys_clock_settime(const pt_regs *r) { return clock_settime_common(iarg(r->gpr[3]), uptr(r->gpr[4]), false); }
long sys_clock_gettime32(const pt_regs *r) { return clock_gettime_common(iarg(r->gpr[3]), uptr(r->gpr[4]), true); }
long sys_clock_gettime(const pt_regs *r) { return clock_gettime_common(iarg(r->gpr[3]), uptr(r->gpr[4]), false); }
long sys_clock_getres_time32(const pt_regs *r) { return clock_getres_common(iarg(r->gpr[3]), uptr(r->gpr[4]), true); }
long sys_clock_getres(const pt_regs *r) { return clock_getres_common(iarg(r->gpr[3]), uptr(r->gpr[4]), false); }
long sys_clock_nanosleep_time32(const pt_regs *r)
{
    return clock_nanosleep_common(iarg(r->gpr[3]), iarg(r->gpr[4]), uptr(r->gpr[5]), uptr(r->gpr[6]), true);
}
long sys_clock_nanosleep(const pt_regs *r)
{
    return clock_nanosleep_common(iarg(r->gpr[3]), iarg(r->gpr[4]), uptr(r->gpr[5]), uptr(r->gpr[6]), false);
}
long sys_clock_adjtime32(const pt_regs *r) { return clock_adjtime_common(iarg(r->gpr[3]), uptr(r->gpr[4]), true); }
long sys_clock_adjtime(const pt_regs *r) { return clock_adjtime_common(iarg(r->gpr[3]), uptr(r->gpr[4]), false); }

int posixtimer_init()
{
    // A second call must not replace the cache and the hash, which may hold live timers.
    if (posix_timers_cache)
        return 0; // made already
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(posix_timer), 8, 0, nullptr);
    unsigned shift = 0;
    // Equal lower and upper limits fix the table at 512 buckets, and the mask is written back to
    // match. Zeroed heads are empty lists, so the table needs no further setup.
    posix_timers_hashtable = static_cast<hlist_head *>(alloc_large_system_hash(
        "posixtimers", sizeof(hlist_head), POSIX_TIMERS_HASH_SIZE, 0, HASH_ZERO, &shift, &posix_timers_hash_mask,
        POSIX_TIMERS_HASH_SIZE, POSIX_TIMERS_HASH_SIZE));
    return 0;
}
device_initcall(posixtimer_init);

} // namespace vorel
