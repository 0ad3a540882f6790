// The rate estimator: a timer samples a basic counter record every 250 ms << intvl_log and keeps
// exponentially weighted averages of bytes and packets per second, scaled by 256.  Each delta
// is shifted by 10 - intvl_log (a per-second rate times 256); the averages are published through
// a sequence so that readers never block the sampler, and the estimator itself under RCU.
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/gen_stats.h>
#include <vorel/jiffies.h>
#include <vorel/nlattr.h>
#include <vorel/slab.h>

namespace vorel {

// Clears b first because gnet_stats_add_basic adds to what is there. The lock is taken without
// disabling bottom halves, so the caller must already have them off.
static void est_fetch_counters(net_rate_estimator *e, gnet_stats_basic *b)
{
    gnet_stats_basic_sync_init(b);
    if (e->stats_lock)
        spin_lock(e->stats_lock);
    gnet_stats_add_basic(b, e->cpu_bstats, e->bstats, e->running);
    if (e->stats_lock)
        spin_unlock(e->stats_lock);
}

static unsigned long est_period(const net_rate_estimator *e) { return (HZ / 4) << e->intvl_log; }

static void est_timer(timer_list *t)
{
    net_rate_estimator *est = container_of(t, net_rate_estimator, timer);
    gnet_stats_basic b;
    est_fetch_counters(est, &b);
    unsigned int shift = 10u - est->intvl_log;
    // With intvl_log 0 and ewma_log 3, 1000 new bytes give 1000 << 10 = 1024000. An eighth of it,
    // 128000, goes into an average of 0, which then reads as 128000 >> 8 = 500 bytes per second
    // and climbs towards 4000 if the traffic continues.
    u64 brate = (b.bytes - est->last_bytes) << shift;
    // The difference wraps when the rate is falling; the unsigned addition below wraps back, so
    // the average still drops correctly.
    brate = (brate >> est->ewma_log) - (est->avbps >> est->ewma_log);
    u64 rate = (b.packets - est->last_packets) << shift;
    rate = (rate >> est->ewma_log) - (est->avpps >> est->ewma_log);
    write_seqcount_begin(&est->seq);
    est->avbps += brate;
    est->avpps += rate;
    write_seqcount_end(&est->seq);
    est->last_bytes = b.bytes;
    est->last_packets = b.packets;
    // Advances from the planned time rather than from now, so small delays do not add up to drift.
    est->next_jiffies += est_period(est);
    // A timer late by a whole period or more restarts from now instead of firing repeatedly to
    // catch up.
    if (!time_after(est->next_jiffies, jiffies))
        est->next_jiffies = jiffies + 1;
    mod_timer(&est->timer, est->next_jiffies);
}

static void est_free_rcu(rcu_head *head) { kfree(container_of(head, net_rate_estimator, rcu)); }

int gen_new_estimator(gnet_stats_basic *bstats, gnet_stats_basic *cpu_bstats, net_rate_estimator **rate_est,
                      spinlock_t *lock, bool running, const nlattr *opt)
{
    if (!opt || nla_len(opt) < int(sizeof(gnet_estimator)))
        return -EINVAL;
    const auto *parm = static_cast<const gnet_estimator *>(nla_data(opt));
    // The sampling period runs from 250 ms (interval -2) to 8 s (interval 3).
    if (parm->interval < -2 || parm->interval > 3)
        return -EINVAL;
    if (parm->ewma_log == 0 || parm->ewma_log >= 31)
        return -EINVAL;
    auto *est = static_cast<net_rate_estimator *>(kzalloc(sizeof(net_rate_estimator), GFP_KERNEL));
    if (!est)
        return -ENOBUFS;
    seqcount_init(&est->seq);
    est->bstats = bstats;
    est->stats_lock = lock;
    est->running = running;
    est->ewma_log = parm->ewma_log;
    est->intvl_log = u8(parm->interval + 2);
    est->cpu_bstats = cpu_bstats;

    gnet_stats_basic b;
    // The timer takes the same lock in a bottom half; interrupting this holder on its own
    // processor, it would spin forever.
    if (lock)
        local_bh_disable();
    est_fetch_counters(est, &b);
    if (lock)
        local_bh_enable();
    // The starting point, so the first sample counts only traffic since creation and not the whole
    // history.
    est->last_bytes = b.bytes;
    est->last_packets = b.packets;

    if (lock)
        spin_lock_bh(lock);
    net_rate_estimator *old = *rate_est;
    if (old) {
        timer_delete_sync(&old->timer);
        // A replacement continues from the old averages instead of climbing from zero again.
        est->avbps = old->avbps;
        est->avpps = old->avpps;
    }
    est->next_jiffies = jiffies + est_period(est);
    timer_setup(&est->timer, est_timer, 0);
    mod_timer(&est->timer, est->next_jiffies);
    // Published once its fields are filled, since readers may follow the pointer immediately.
    rcu_assign_pointer(*rate_est, est);
    if (lock)
        spin_unlock_bh(lock);
    // A reader may still be using the old estimator, so its memory is freed only after a grace
    // period.
    if (old)
        call_rcu(&old->rcu, est_free_rcu);
    return 0;
}
EXPORT_SYMBOL(gen_new_estimator);

int gen_replace_estimator(gnet_stats_basic *bstats, gnet_stats_basic *cpu_bstats, net_rate_estimator **rate_est,
                          spinlock_t *lock, bool running, const nlattr *opt)
{
    return gen_new_estimator(bstats, cpu_bstats, rate_est, lock, running, opt);
}
EXPORT_SYMBOL(gen_replace_estimator);

void gen_kill_estimator(net_rate_estimator **rate_est)
{
    // The exchange lets just one of several concurrent callers obtain the pointer; the others see
    // null and do nothing.
    net_rate_estimator *est = __atomic_exchange_n(rate_est, nullptr, __ATOMIC_SEQ_CST);
    if (est) {
        // est_timer rearms itself, so a plain delete would not do: shutdown waits for a running
        // handler and also blocks rearming.
        timer_shutdown_sync(&est->timer);
        call_rcu(&est->rcu, est_free_rcu);
    }
}
EXPORT_SYMBOL(gen_kill_estimator);

bool gen_estimator_active(net_rate_estimator **rate_est) { return READ_ONCE(*rate_est) != nullptr; }
EXPORT_SYMBOL(gen_estimator_active);

// Returns false and leaves sample untouched when there is no estimator. The loop repeats if the
// timer updated the averages midway, so both rates come from the same sample.
bool gen_estimator_read(net_rate_estimator **rate_est, gnet_stats_rate_est64 *sample)
{
    rcu_read_lock();
    net_rate_estimator *est = rcu_dereference(*rate_est);
    if (!est) {
        rcu_read_unlock();
        return false;
    }
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&est->seq);
        sample->bps = est->avbps >> 8;
        sample->pps = est->avpps >> 8;
    } while (read_seqcount_retry(&est->seq, seq));
    rcu_read_unlock();
    return true;
}
EXPORT_SYMBOL(gen_estimator_read);

} // namespace vorel
