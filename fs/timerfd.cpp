// timerfd: a high-resolution timer (or an alarm timer, for the two alarm clocks) behind an
// anonymous "[timerfd]" file.  An expiry only counts and wakes: the timer is not re-armed from
// its callback, a periodic one is caught up by the next read, gettime or settime, so however
// short the interval, the callbacks are bounded by the calls that look at the timer.  Absolute
// real-time timers armed with cancel-on-set stay on one list; when the wall clock is set, those
// whose sampled monotonic-to-real offset no longer holds are cancelled: their readers get
// -ECANCELED.
#include <asm/ptrace.h>
#include <vorel/anon_inodes.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/irqflags.h>
#include <vorel/poll.h>
#include <asm/delay.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/time.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>
#include <vorel/wait_locked.h>
#include <vorel/timerfd.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <vorel/workqueue.h>

namespace vorel {

static_assert(TMRFD_NONBLOCK == O_NONBLOCK && TMRFD_CLOEXEC == O_CLOEXEC);

namespace {

constexpr int TMRFD_SHARED_FCNTL_FLAGS = TMRFD_CLOEXEC | TMRFD_NONBLOCK;
constexpr int TMRFD_CREATE_FLAGS = TMRFD_SHARED_FCNTL_FLAGS;
constexpr int TMRFD_SETTIME_FLAGS = TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET;

LIST_HEAD(cancel_list);
DEFINE_SPINLOCK(cancel_lock);

bool isalarm(const timerfd_ctx *ctx)
{
    return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

// An expiry, from either callback (interrupt context): count it and wake the readers.
void timerfd_triggered(timerfd_ctx *ctx)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    ctx->expired = 1;
    ctx->ticks++;
    __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(POLLIN));
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

hrtimer_restart timerfd_tmrproc(hrtimer *htmr)
{
    timerfd_triggered(container_of(htmr, timerfd_ctx, t.tmr));
    return HRTIMER_NORESTART;
}

void timerfd_alarmproc(alarm *a, ktime_t)
{
    timerfd_triggered(container_of(a, timerfd_ctx, t.alrm));
}

// Takes ctx off the cancel-on-set list; the caller holds its cancel lock.
void __timerfd_remove_cancel(timerfd_ctx *ctx)
{
    if (ctx->might_cancel) {
        ctx->might_cancel = false;
        spin_lock(&cancel_lock);
        list_del_rcu(&ctx->clist);
        spin_unlock(&cancel_lock);
    }
}

void timerfd_remove_cancel(timerfd_ctx *ctx)
{
    spin_lock(&ctx->cancel_lock);
    __timerfd_remove_cancel(ctx);
    spin_unlock(&ctx->cancel_lock);
}

// With the queue lock held: whether a clock change cancelled the timer; if so, a new offset
// is sampled, so that the cancellation is reported once.
bool timerfd_canceled(timerfd_ctx *ctx)
{
    if (!ctx->might_cancel || ctx->moffs != KTIME_MAX)
        return false;
    ctx->moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
    return true;
}

// The cancel-on-set set-up of a settime: only an absolute timer on a real-time clock goes on
// the list.  Joining it samples the offset, so that only later clock changes cancel the timer.
void timerfd_setup_cancel(timerfd_ctx *ctx, int flags)
{
    spin_lock(&ctx->cancel_lock);
    if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) && (flags & TMRFD_ABSTIME) &&
        (flags & TMRFD_CANCEL_ON_SET)) {
        if (!ctx->might_cancel) {
            ctx->might_cancel = true;
            ctx->moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
            spin_lock(&cancel_lock);
            list_add_rcu(&ctx->clist, &cancel_list);
            spin_unlock(&cancel_lock);
        }
    } else {
        __timerfd_remove_cancel(ctx);
    }
    spin_unlock(&ctx->cancel_lock);
}

// The time left until the timer expires; 0 when disarmed or already past.
ktime_t timerfd_get_remaining(const timerfd_ctx *ctx)
{
    ktime_t remaining;
    if (isalarm(ctx))
        remaining = alarm_expires_remaining(&ctx->t.alrm);
    else
        remaining = ktime_sub(hrtimer_get_expires(&ctx->t.tmr), hrtimer_cb_get_time(&ctx->t.tmr));
    return remaining < 0 ? 0 : remaining;
}

// Moves the expiry of an expired periodic timer by whole intervals past now: the number of
// intervals moved.
u64 timerfd_forward(timerfd_ctx *ctx)
{
    if (isalarm(ctx))
        return alarm_forward_now(&ctx->t.alrm, ctx->tintv);
    return hrtimer_forward(&ctx->t.tmr, hrtimer_cb_get_time(&ctx->t.tmr), ctx->tintv);
}

// With the queue lock held, for an expired periodic timer: forward it past now, restart it,
// and return the expiries it missed beyond the one already counted.
u64 timerfd_catch_up(timerfd_ctx *ctx)
{
    u64 moved = timerfd_forward(ctx);
    if (isalarm(ctx)) {
        alarm_restart(&ctx->t.alrm);
    } else {
        hrtimer *t = &ctx->t.tmr;
        hrtimer_start_range_ns(t, hrtimer_get_softexpires(t),
                               u64(ktime_sub(hrtimer_get_expires(t), hrtimer_get_softexpires(t))), HRTIMER_MODE_ABS);
    }
    return moved ? moved - 1 : 0;
}

// Stops the timer, waiting (with the queue lock dropped) while its callback runs; returns with
// the lock held.
void timerfd_stop_locked(timerfd_ctx *ctx)
{
    for (;;) {
        int r = isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alrm) : hrtimer_try_to_cancel(&ctx->t.tmr);
        if (r >= 0)
            return;
        spin_unlock_irq(&ctx->wqh.lock);
        cpu_relax();
        spin_lock_irq(&ctx->wqh.lock);
    }
}

// Arms the timer as settime asks, with the queue lock held: 0, or -ECANCELED when a clock
// change cancelled it meanwhile (it stays armed).
int timerfd_setup(timerfd_ctx *ctx, int flags, const itimerspec64 *ktmr)
{
    ktime_t texp = timespec64_to_ktime(ktmr->it_value);
    hrtimer_mode htmode = (flags & TMRFD_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    ctx->expired = 0;
    ctx->ticks = 0;
    ctx->tintv = timespec64_to_ktime(ktmr->it_interval);
    if (isalarm(ctx)) {
        alarm_init(&ctx->t.alrm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
                   timerfd_alarmproc);
        ctx->t.alrm.node.expires = 0;
    } else {
        hrtimer_setup(&ctx->t.tmr, timerfd_tmrproc, ctx->clockid, htmode);
        hrtimer_set_expires_range_ns(&ctx->t.tmr, texp, 0);
    }
    if (texp != 0) {
        if (flags & TMRFD_ABSTIME)
            texp = timens_ktime_to_host(ctx->clockid, texp);
        if (isalarm(ctx)) {
            if (flags & TMRFD_ABSTIME)
                alarm_start(&ctx->t.alrm, texp);
            else
                alarm_start_relative(&ctx->t.alrm, texp);
        } else {
            hrtimer_start_range_ns(&ctx->t.tmr, texp, 0, htmode);
        }
        if (timerfd_canceled(ctx))
            return -ECANCELED;
    }
    return 0;
}

void timerfd_resume_work(work_item *) { timerfd_clock_was_set(); }
constinit DECLARE_WORK(timerfd_work, timerfd_resume_work);

} // namespace

void timerfd_clock_was_set()
{
    ktime_t moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
    rcu_read_lock();
    for (timerfd_ctx *ctx : list_entries_rcu(&cancel_list, &timerfd_ctx::clist)) {
        if (!ctx->might_cancel)
            continue;
        unsigned long flags;
        spin_lock_irqsave(&ctx->wqh.lock, flags);
        if (ctx->moffs != moffs) {
            ctx->moffs = KTIME_MAX;
            ctx->ticks++;
            __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(POLLIN));
        }
        spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    }
    rcu_read_unlock();
}

void timerfd_resume() { schedule_work(&timerfd_work); }

// ---- The file ------------------------------------------------------------------------------

static int timerfd_release(inode *, struct file *file)
{
    auto *ctx = static_cast<timerfd_ctx *>(file->private_data);
    timerfd_remove_cancel(ctx);
    if (isalarm(ctx))
        alarm_cancel(&ctx->t.alrm);
    else
        hrtimer_cancel(&ctx->t.tmr);
    // The clock-change walk may still be looking at the context.
    kfree_rcu(ctx, &timerfd_ctx::rcu);
    return 0;
}

static unsigned int timerfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = static_cast<timerfd_ctx *>(file->private_data);
    poll_wait(file, &ctx->wqh, wait);
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    unsigned int events = ctx->ticks ? POLLIN : 0;
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return events;
}

static ssize_t timerfd_read_iter(kiocb *iocb, iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    auto *ctx = static_cast<timerfd_ctx *>(file->private_data);
    if (iov_iter_count(to) < sizeof(u64))
        return -EINVAL;
    ssize_t res;
    u64 ticks = 0;
    spin_lock_irq(&ctx->wqh.lock);
    if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
        res = -EAGAIN;
    else
        res = wait_event_interruptible_locked_irq(&ctx->wqh, [&] { return ctx->ticks != 0; });
    if (timerfd_canceled(ctx)) {
        ctx->ticks = 0;
        ctx->expired = 0;
        res = -ECANCELED;
    }
    if (ctx->ticks) {
        ticks = ctx->ticks;
        if (ctx->expired && ctx->tintv)
            ticks += timerfd_catch_up(ctx);
        ctx->expired = 0;
        ctx->ticks = 0;
    }
    spin_unlock_irq(&ctx->wqh.lock);
    if (ticks) {
        res = copy_to_iter(&ticks, sizeof(ticks), to);
        if (!res)
            res = -EFAULT;
    }
    return res;
}

static void timerfd_show(seq_file *m, struct file *file)
{
    auto *ctx = static_cast<timerfd_ctx *>(file->private_data);
    spin_lock_irq(&ctx->wqh.lock);
    timespec64 value = ktime_to_timespec64(timerfd_get_remaining(ctx));
    timespec64 interval = ktime_to_timespec64(ctx->tintv);
    u64 ticks = ctx->ticks;
    int clockid = ctx->clockid;
    unsigned int sflags = ctx->settime_flags;
    spin_unlock_irq(&ctx->wqh.lock);
    seq_printf(m,
               "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
               clockid, static_cast<unsigned long long>(ticks), sflags,
               static_cast<unsigned long long>(value.tv_sec), static_cast<unsigned long long>(value.tv_nsec),
               static_cast<unsigned long long>(interval.tv_sec), static_cast<unsigned long long>(interval.tv_nsec));
}

static constinit const file_ops timerfd_fops = {
    .llseek = noop_llseek,
    .read_iter = timerfd_read_iter,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show,
};

// ---- The calls -----------------------------------------------------------------------------

static int timerfd_create(int clockid, int flags)
{
    if (flags & ~TMRFD_CREATE_FLAGS)
        return -EINVAL;
    if (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
        clockid != CLOCK_BOOTTIME && clockid != CLOCK_BOOTTIME_ALARM)
        return -EINVAL;
    bool alarm_clock = clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM;
    if (alarm_clock && !capable(CAP_WAKE_ALARM))
        return -EPERM;
    auto *ctx = static_cast<timerfd_ctx *>(kzalloc(sizeof(timerfd_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    init_waitqueue_head(&ctx->wqh);
    spin_lock_init(&ctx->cancel_lock);
    INIT_LIST_HEAD(&ctx->clist);
    ctx->clockid = clockid;
    if (alarm_clock)
        alarm_init(&ctx->t.alrm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
                   timerfd_alarmproc);
    else
        hrtimer_setup(&ctx->t.tmr, timerfd_tmrproc, clockid, HRTIMER_MODE_ABS);
    ctx->moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
    // FMODE_NOWAIT: asynchronous reads may ask not to block.
    int fd = anon_inode_getfd_fmode("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TMRFD_SHARED_FCNTL_FLAGS),
                                    FMODE_NOWAIT);
    if (fd < 0)
        kfree(ctx);
    return fd;
}

namespace {

bool timespec_ok(const timespec64 &ts) { return ts.tv_sec >= 0 && u64(ts.tv_nsec) < u64(NSEC_PER_SEC); }

// The timer file a descriptor names, referenced in f: 0, -EBADF or -EINVAL.
int timerfd_fget(int ufd, ::vorel::fd *f)
{
    *f = fdget(unsigned(ufd));
    if (fd_empty(*f))
        return -EBADF;
    if (fd_file(*f)->f_op != &timerfd_fops) {
        fdput(*f);
        return -EINVAL;
    }
    return 0;
}

} // namespace

int do_timerfd_settime(int ufd, int flags, const itimerspec64 *new_value, itimerspec64 *old_value)
{
    if ((flags & ~TMRFD_SETTIME_FLAGS) || !timespec_ok(new_value->it_value) || !timespec_ok(new_value->it_interval))
        return -EINVAL;
    ::vorel::fd f;
    int ret = timerfd_fget(ufd, &f);
    if (ret)
        return ret;
    auto *ctx = static_cast<timerfd_ctx *>(fd_file(f)->private_data);
    if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
        fdput(f);
        return -EPERM;
    }
    timerfd_setup_cancel(ctx, flags);
    spin_lock_irq(&ctx->wqh.lock);
    timerfd_stop_locked(ctx);
    // An expired periodic timer is moved past now first, so that the old value is the time to
    // its next expiry.
    if (ctx->expired && ctx->tintv)
        timerfd_forward(ctx);
    old_value->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
    old_value->it_interval = ktime_to_timespec64(ctx->tintv);
    ret = timerfd_setup(ctx, flags, new_value);
    if (!ret)
        ctx->settime_flags = u16(flags & TMRFD_SETTIME_FLAGS);
    spin_unlock_irq(&ctx->wqh.lock);
    fdput(f);
    return ret;
}

int do_timerfd_gettime(int ufd, itimerspec64 *t)
{
    ::vorel::fd f;
    int ret = timerfd_fget(ufd, &f);
    if (ret)
        return ret;
    auto *ctx = static_cast<timerfd_ctx *>(fd_file(f)->private_data);
    spin_lock_irq(&ctx->wqh.lock);
    if (ctx->expired && ctx->tintv) {
        ctx->expired = 0;
        ctx->ticks += timerfd_catch_up(ctx);
    }
    t->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
    t->it_interval = ktime_to_timespec64(ctx->tintv);
    spin_unlock_irq(&ctx->wqh.lock);
    fdput(f);
    return 0;
}

long sys_timerfd_create(const pt_regs *regs) { return timerfd_create(int(regs->gpr[3]), int(regs->gpr[4])); }

namespace {

long settime_common(const pt_regs *regs, int (*get)(itimerspec64 *, const void *),
                    int (*put)(const itimerspec64 *, void *))
{
    int ufd = int(regs->gpr[3]), flags = int(regs->gpr[4]);
    const void *utmr = reinterpret_cast<const void *>(regs->gpr[5]);
    void *otmr = reinterpret_cast<void *>(regs->gpr[6]);
    itimerspec64 new_value, old_value;
    if (get(&new_value, utmr))
        return -EFAULT;
    int ret = do_timerfd_settime(ufd, flags, &new_value, &old_value);
    if (ret)
        return ret;
    if (otmr && put(&old_value, otmr))
        return -EFAULT;
    return ret;
}

long gettime_common(const pt_regs *regs, int (*put)(const itimerspec64 *, void *))
{
    itimerspec64 kotmr;
    int ret = do_timerfd_gettime(int(regs->gpr[3]), &kotmr);
    if (ret)
        return ret;
    return put(&kotmr, reinterpret_cast<void *>(regs->gpr[4])) ? -EFAULT : 0;
}

} // namespace

long sys_timerfd_settime(const pt_regs *regs) { return settime_common(regs, get_itimerspec64, put_itimerspec64); }
long sys_timerfd_settime32(const pt_regs *regs)
{
    return settime_common(regs, get_old_itimerspec32, put_old_itimerspec32);
}
long sys_timerfd_gettime(const pt_regs *regs) { return gettime_common(regs, put_itimerspec64); }
long sys_timerfd_gettime32(const pt_regs *regs) { return gettime_common(regs, put_old_itimerspec32); }

} // namespace vorel
