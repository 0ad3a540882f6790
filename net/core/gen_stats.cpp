// Statistics dumps: counters summed from one record or one per processor and written into a
// netlink statistics nest, the older flat record accumulated alongside and written at the end.
#include <vorel/bug.h>
#include <vorel/export.h>
#include <vorel/gen_stats.h>
#include <vorel/nlattr.h>
#include <vorel/preempt.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// An even sequence means no writer is inside, so readers accept the zeros at once.
void gnet_stats_basic_sync_init(gnet_stats_basic *b)
{
    b->bytes = 0;
    b->packets = 0;
    b->seq = 0;
}
EXPORT_SYMBOL(gnet_stats_basic_sync_init);

// Reads the pair consistently: again while a writer is inside (odd) or came in between.
static void basic_read(const gnet_stats_basic *b, u64 *bytes, u64 *packets)
{
    u32 start;
    do {
        start = READ_ONCE(b->seq);
        barrier();
        *bytes = READ_ONCE(b->bytes);
        *packets = READ_ONCE(b->packets);
        barrier();
    } while ((start & 1) || READ_ONCE(b->seq) != start);
}

// One processor in this system: the per-processor counters are one record.
static void basic_fetch(gnet_stats_basic *cpu, gnet_stats_basic *b, bool running, u64 *bytes, u64 *packets)
{
    // In a hard interrupt the reader may have interrupted the writer on this processor; the
    // sequence would stay odd and basic_read would never finish.
    WARN_ON_ONCE((cpu || running) && in_hardirq());
    if (cpu) {
        basic_read(cpu, bytes, packets);
        return;
    }
    // A running source may change during the read and needs the retry loop. Otherwise the plain
    // read below relies on the caller to keep writers out.
    if (running) {
        basic_read(b, bytes, packets);
        return;
    }
    *bytes = b->bytes;
    *packets = b->packets;
}

// Adds to bstats, so a caller wanting a plain copy clears it first. The sequence goes from, say, 4
// to 5 during the update and then to 6, which makes a basic_read that overlaps it start again.
void gnet_stats_add_basic(gnet_stats_basic *bstats, gnet_stats_basic *cpu, gnet_stats_basic *b, bool running)
{
    u64 bytes, packets;
    basic_fetch(cpu, b, running, &bytes, &packets);
    bstats->seq++;
    barrier();
    bstats->bytes += bytes;
    bstats->packets += packets;
    barrier();
    bstats->seq++;
}
EXPORT_SYMBOL(gnet_stats_add_basic);

// Adds one source to qstats, with cpu_q taking precedence. q may be null only when cpu_q is given.
void gnet_stats_add_queue(gnet_stats_queue *qstats, const gnet_stats_queue *cpu_q, const gnet_stats_queue *q)
{
    const gnet_stats_queue *src = cpu_q ? cpu_q : q;
    qstats->qlen += src->qlen;
    qstats->backlog += src->backlog;
    qstats->drops += src->drops;
    qstats->requeues += src->requeues;
    qstats->overlimits += src->overlimits;
}
EXPORT_SYMBOL(gnet_stats_add_queue);

// Ends a dump after a failure: the application copy freed, the lock released.
static int dump_abort(gnet_dump *d)
{
    // d->lock stays set after the unlock, so once a copy function has failed the caller must
    // abandon the dump; finishing it would release the lock a second time.
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
    if (d->lock)
        spin_unlock_bh(d->lock);
    return -1;
}

static int dump_put(gnet_dump *d, int type, const void *buf, int size, int padattr)
{
    if (nla_put_64bit(d->skb, type, size, buf, padattr))
        return dump_abort(d);
    return 0;
}

// On success the lock, if given, stays held until gnet_stats_finish_copy or a failed copy releases
// it. With type 0 no nest is opened: tail stays null and the copy functions fill only the flat
// records.
int gnet_stats_start_copy_compat(skbuff *skb, int type, int tc_stats_type, int xstats_type, spinlock_t *lock,
                                 gnet_dump *d, int padattr)
{
    memset(d, 0, sizeof(*d));
    if (type)
        d->tail = reinterpret_cast<nlattr *>(skb_tail_pointer(skb));
    d->skb = skb;
    d->compat_tc_stats = tc_stats_type;
    d->compat_xstats = xstats_type;
    d->padattr = padattr;
    if (lock) {
        d->lock = lock;
        spin_lock_bh(lock);
    }
    if (d->tail) {
        // Opens the nest as an empty attribute; its real length is written at the end of the dump.
        int ret = dump_put(d, type, nullptr, 0, padattr);
        // A padding attribute written in front of the nest is stepped over.
        if (ret == 0 && (d->tail->attr_type & NLA_TYPE_MASK) == padattr)
            d->tail = reinterpret_cast<nlattr *>(reinterpret_cast<u8 *>(d->tail) + NLA_ALIGN(d->tail->attr_len));
        return ret;
    }
    return 0;
}
EXPORT_SYMBOL(gnet_stats_start_copy_compat);

// Zero for both older types means no flat record is gathered or written.
int gnet_stats_start_copy(skbuff *skb, int type, spinlock_t *lock, gnet_dump *d, int padattr)
{
    return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d, padattr);
}
EXPORT_SYMBOL(gnet_stats_start_copy);

static int copy_basic(gnet_dump *d, gnet_stats_basic *cpu, gnet_stats_basic *b, bool running, int type)
{
    u64 bytes, packets;
    basic_fetch(cpu, b, running, &bytes, &packets);
    // Hardware counters go only into the nest; in the flat record they would overwrite the totals.
    if (d->compat_tc_stats && type == TCA_STATS_BASIC) {
        d->tc_stats.bytes = bytes;
        d->tc_stats.packets = u32(packets);
    }
    if (!d->tail)
        return 0;
    // For 4294967301 packets the 32-bit field holds 5, which differs from the full count and
    // triggers the second attribute.
    gnet_stats_basic_attr sb = {bytes, u32(packets), 0};
    int res = dump_put(d, type, &sb, sizeof(sb), TCA_STATS_PAD);
    if (res < 0 || sb.packets == packets)
        return res;
    // The 32-bit count overflowed: the full one follows.
    return dump_put(d, TCA_STATS_PKT64, &packets, sizeof(packets), TCA_STATS_PAD);
}

int gnet_stats_copy_basic(gnet_dump *d, gnet_stats_basic *cpu, gnet_stats_basic *b, bool running)
{
    return copy_basic(d, cpu, b, running, TCA_STATS_BASIC);
}
EXPORT_SYMBOL(gnet_stats_copy_basic);

int gnet_stats_copy_basic_hw(gnet_dump *d, gnet_stats_basic *cpu, gnet_stats_basic *b, bool running)
{
    return copy_basic(d, cpu, b, running, TCA_STATS_BASIC_HW);
}
EXPORT_SYMBOL(gnet_stats_copy_basic_hw);

int gnet_stats_copy_rate_est(gnet_dump *d, net_rate_estimator **rate_est)
{
    gnet_stats_rate_est64 sample;
    // Having no estimator is not an error: the rate is simply left out.
    if (!gen_estimator_read(rate_est, &sample))
        return 0;
    // The byte rate is clamped, not truncated: 5000000000 becomes 4294967295, and the mismatch
    // then adds the 64-bit record. The packet rate is cut to 32 bits and plays no part in that
    // decision.
    gnet_stats_rate_est est = {sample.bps > 0xffffffffull ? 0xffffffffu : u32(sample.bps), u32(sample.pps)};
    if (d->compat_tc_stats) {
        d->tc_stats.bps = est.bps;
        d->tc_stats.pps = est.pps;
    }
    if (!d->tail)
        return 0;
    int res = dump_put(d, TCA_STATS_RATE_EST, &est, sizeof(est), TCA_STATS_PAD);
    if (res < 0 || est.bps == sample.bps)
        return res;
    return dump_put(d, TCA_STATS_RATE_EST64, &sample, sizeof(sample), TCA_STATS_PAD);
}
EXPORT_SYMBOL(gnet_stats_copy_rate_est);

int gnet_stats_copy_queue(gnet_dump *d, const gnet_stats_queue *cpu_q, const gnet_stats_queue *q, u32 qlen)
{
    gnet_stats_queue qstats = {};
    gnet_stats_add_queue(&qstats, cpu_q, q);
    // The caller's queue length replaces the summed one, in the nest as well as in the flat
    // record.
    qstats.qlen = qlen;
    if (d->compat_tc_stats) {
        d->tc_stats.drops = qstats.drops;
        d->tc_stats.qlen = qstats.qlen;
        d->tc_stats.backlog = qstats.backlog;
        d->tc_stats.overlimits = qstats.overlimits;
    }
    if (d->tail)
        return dump_put(d, TCA_STATS_QUEUE, &qstats, sizeof(qstats), TCA_STATS_PAD);
    return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_queue);

int gnet_stats_copy_app(gnet_dump *d, const void *st, int len)
{
    if (d->compat_xstats) {
        // The flat copy is written only at the end of the dump, so the data is duplicated now. A
        // spinlock may be held, hence an allocation that cannot sleep.
        d->xstats = kmemdup(st, size_t(len), GFP_ATOMIC);
        if (!d->xstats)
            return dump_abort(d);
        d->xstats_len = len;
    }
    if (d->tail)
        return dump_put(d, TCA_STATS_APP, st, len, TCA_STATS_PAD);
    return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_app);

int gnet_stats_finish_copy(gnet_dump *d)
{
    // The nest's length is fixed before the flat records are appended, so they follow the nest
    // instead of being counted as part of it.
    if (d->tail)
        d->tail->attr_len = u16(skb_tail_pointer(d->skb) - reinterpret_cast<u8 *>(d->tail));
    // On failure dump_put has already freed the application copy and released the lock, so
    // returning directly is enough.
    if (d->compat_tc_stats && dump_put(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats), d->padattr) < 0)
        return -1;
    if (d->compat_xstats && d->xstats && dump_put(d, d->compat_xstats, d->xstats, d->xstats_len, d->padattr) < 0)
        return -1;
    if (d->lock)
        spin_unlock_bh(d->lock);
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
    return 0;
}
EXPORT_SYMBOL(gnet_stats_finish_copy);

} // namespace vorel
