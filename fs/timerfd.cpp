// The cancel-on-set list of timer files and its walk when the wall clock is set.
#include <vorel/irqflags.h>
#include <vorel/rcupdate.h>
#include <vorel/timekeeping.h>
#include <vorel/timerfd.h>

namespace vorel {

namespace {

LIST_HEAD(cancel_list);
DEFINE_SPINLOCK(cancel_lock);
// The poll key of a wake-up: data to read.
constexpr unsigned long POLLIN_KEY = 0x1;

} // namespace

void timerfd_add_cancel_on_set(timerfd_ctx *ctx)
{
    spin_lock(&cancel_lock);
    if (!ctx->might_cancel) {
        ctx->might_cancel = true;
        ctx->moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
        list_add_rcu(&ctx->clist, &cancel_list);
    }
    spin_unlock(&cancel_lock);
}

void timerfd_remove_cancel(timerfd_ctx *ctx)
{
    spin_lock(&cancel_lock);
    if (ctx->might_cancel) {
        ctx->might_cancel = false;
        list_del_rcu(&ctx->clist);
    }
    spin_unlock(&cancel_lock);
}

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
            __wake_up(&ctx->wqh, TASK_NORMAL, 1, reinterpret_cast<void *>(POLLIN_KEY));
        }
        spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    }
    rcu_read_unlock();
}

} // namespace vorel
