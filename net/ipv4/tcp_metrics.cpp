// TCP's path memory: one record per namespace and pair of local and remote address holds what a
// finished connection learnt (RTT, its variance, ssthresh, cwnd, reordering) and the Fast Open
// client state; new connections seed their first RTO and thresholds from it.  Records live in
// one system-wide hash table, read under RCU and changed under one lock; the Fast Open part of
// every record is guarded by one sequence lock.  The "tcp_metrics" generic netlink family reads
// and deletes records.
#include <vorel/errno.h>
#include <vorel/genetlink.h>
#include <vorel/inet_sock.h>
#include <vorel/init.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/mmzone.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/seqlock.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_metrics.h>
#include <vorel/tcp_skb.h>
#include <uapi/vorel/route.h>

namespace vorel {

// Looks up, creates, ages and deletes path records in a single bucketed table, with each bucket a
// singly linked chain. Lookups walk a chain inside an RCU read section; a miss that should create
// goes to tcpm_new, which searches again under tcp_metrics_lock and then allocates or recycles a
// record. A record pointer is only good until the caller's rcu_read_unlock, because removal frees
// through call_rcu. Metric values and stamps are plain single-word stores made without the lock,
// while the Fast Open fields are read in a retry loop on fastopen_seqlock. The table must be
// allocated before the netlink family is registered, since its handlers index the table directly.
constinit tcpm_hash_bucket *tcp_metrics_hash = nullptr;
// Base-2 logarithm of the bucket count: 13 means 8192 buckets. The flush and dump loops derive
// their row limit from it.
constinit unsigned int tcp_metrics_hash_log = 0;
// Bucket count asked for on the command line; 0 leaves the choice to tcp_metrics_hash_alloc.
constinit unsigned int tcpmhash_entries = 0;

// Serialises changes to the chains: insertion, in-place reuse and unlinking. tcp_update_metrics
// stores metric values without it, holding only the RCU read lock.
static DEFINE_SPINLOCK(tcp_metrics_lock);
// A reply holds one record: the default netlink message size.
constexpr size_t TCP_METRICS_REPLY_SIZE = 3840;

// True while no finite threshold is set. A connection whose ssthresh was seeded from a record by
// tcp_init_metrics therefore does not count as being in its initial slow start.
static bool tcp_in_initial_slowstart(const tcp_sock *tp) { return tp->ssthresh >= TCP_INFINITE_SSTHRESH; }
// One lock for all records: a write to any record's Fast Open part makes concurrent readers of
// every other record retry too.
static DEFINE_SEQLOCK(fastopen_seqlock);

// A __setup handler returns 1 when it has consumed the option and 0 when it has not, so a missing
// or malformed number leaves the default in force.
static int set_tcpmhash_entries(char *str)
{
    unsigned int v;
    // Base 0 lets the prefix choose the radix, so 0x4000 and 16384 give the same value.
    if (!str || kstrtouint(str, 0, &v))
        return 0;
    tcpmhash_entries = v;
    return 1;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

// ---- records -------------------------------------------------------------------------------------------

static bool tcp_metric_locked(const tcp_metrics_block *tm, int idx) { return tm->tcpm_lock & (1u << idx); }
// READ_ONCE and WRITE_ONCE pair up here because readers and writers of a value may run at the same
// time without a common lock; each value is a separate word and no consistency between two of them
// is promised.
static u32 tcp_metric_get(const tcp_metrics_block *tm, int idx) { return READ_ONCE(tm->tcpm_vals[idx]); }
static void tcp_metric_set(tcp_metrics_block *tm, int idx, u32 val) { WRITE_ONCE(tm->tcpm_vals[idx], val); }

// The family is compared first since it decides which member of the address holds data. For IPv4
// only the first word counts.
static bool addr_same(const inetpeer_addr *a, const inetpeer_addr *b)
{
    if (a->family != b->family)
        return false;
    if (a->family == AF_INET)
        return a->a4[0] == b->a4[0];
    return memcmp(a->a6, b->a6, 16) == 0;
}

// Only the destination and namespace enter the hash, not the source. This lets the netlink get and
// delete commands find the right bucket when the request names no source; records that differ only
// in source share a chain.
static unsigned int tcpm_hash(const inetpeer_addr *daddr, const net *n)
{
    u32 h = daddr->family == AF_INET ? daddr->a4[0]
                                     : daddr->a6[0] ^ daddr->a6[1] ^ daddr->a6[2] ^ daddr->a6[3];
    h ^= net_hash_mix(n);
    // With one bucket the shift below would be by 32, which is undefined for a 32-bit value.
    if (!tcp_metrics_hash_log)
        return 0;
    // Multiplicative hashing mixes best into the high bits, so the top tcp_metrics_hash_log bits
    // are kept: a log of 13 shifts right by 19 and yields 0 to 8191.
    return (h * 0x61C88647u) >> (32 - tcp_metrics_hash_log);
}

// The record's values from its route, the Fast Open part cleared on request.
static void tcpm_suck_dst(tcp_metrics_block *tm, const dst_entry *dst, bool fastopen_clear)
{
    // Stamped first, so other CPUs that check the age from here on see a fresh record and do not
    // reload it as well.
    WRITE_ONCE(tm->tcpm_stamp, jiffies);
    u32 val = 0;
    if (tcp_dst_metric_locked(dst, RTAX_RTT))
        val |= 1u << TCP_METRIC_RTT;
    if (tcp_dst_metric_locked(dst, RTAX_RTTVAR))
        val |= 1u << TCP_METRIC_RTTVAR;
    if (tcp_dst_metric_locked(dst, RTAX_SSTHRESH))
        val |= 1u << TCP_METRIC_SSTHRESH;
    if (tcp_dst_metric_locked(dst, RTAX_CWND))
        val |= 1u << TCP_METRIC_CWND;
    if (tcp_dst_metric_locked(dst, RTAX_REORDERING))
        val |= 1u << TCP_METRIC_REORDERING;
    // tcpm_lock is a bit mask, not a lock: a set bit marks a metric fixed by the route, which
    // tcp_update_metrics must not overwrite. It is built in a local and stored in one go, so the
    // old mask is replaced in a single assignment.
    tm->tcpm_lock = val;
    // The route's RTT and RTTVAR are scaled by 1000 on the way in, so a route value of 40 is
    // stored as 40000; the other three metrics are copied unscaled.
    tcp_metric_set(tm, TCP_METRIC_RTT, tcp_dst_metric(dst, RTAX_RTT) * 1000);
    tcp_metric_set(tm, TCP_METRIC_RTTVAR, tcp_dst_metric(dst, RTAX_RTTVAR) * 1000);
    tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tcp_dst_metric(dst, RTAX_SSTHRESH));
    tcp_metric_set(tm, TCP_METRIC_CWND, tcp_dst_metric(dst, RTAX_CWND));
    tcp_metric_set(tm, TCP_METRIC_REORDERING, tcp_dst_metric(dst, RTAX_REORDERING));
    // Needed when a record is reused for another address pair, which must not inherit the former
    // peer's cookie. An aged record keeps its Fast Open state because it still belongs to the same
    // pair. The plain write_seqlock relies on the caller having bottom halves off, as tcpm_new
    // does.
    if (fastopen_clear) {
        write_seqlock(&fastopen_seqlock);
        tm->tcpm_fastopen.mss = 0;
        tm->tcpm_fastopen.syn_loss = 0;
        tm->tcpm_fastopen.try_exp = 0;
        tm->tcpm_fastopen.cookie.exp = false;
        tm->tcpm_fastopen.cookie.len = 0;
        write_sequnlock(&fastopen_seqlock);
    }
}

// Ageing happens on lookup rather than by timer: once the stamp is older than TCP_METRICS_TIMEOUT,
// the learnt values are replaced by those of the route. A null record is accepted, so
// tcp_peer_is_proven can pass a failed lookup straight in.
static void tcpm_check_stamp(tcp_metrics_block *tm, const dst_entry *dst)
{
    if (tm && time_after(jiffies, READ_ONCE(tm->tcpm_stamp) + TCP_METRICS_TIMEOUT))
        tcpm_suck_dst(tm, dst, false);
}

// The key of a socket: its bound source and connected destination; an IPv6 socket talking to
// an IPv4-mapped address uses the IPv4 pair.  False for other families.
static bool tcpm_sock_addrs(const sock *sk, inetpeer_addr *saddr, inetpeer_addr *daddr)
{
    // Clearing both keys keeps the words an IPv4 address does not fill at zero.
    memset(saddr, 0, sizeof(*saddr));
    memset(daddr, 0, sizeof(*daddr));
    sock *s = const_cast<sock *>(sk);
    if (sk->sk_family == AF_INET) {
        saddr->family = daddr->family = AF_INET;
        saddr->a4[0] = inet_sk(s)->inet_saddr;
        daddr->a4[0] = inet_daddr(s);
        return true;
    }
    if (sk->sk_family == AF_INET6) {
        const in6_addr *d = &sk->__sk_common.skc_v6_daddr, *l = &sk->__sk_common.skc_v6_rcv_saddr;
        // Using the IPv4 form here makes an IPv6 socket share its record with an AF_INET socket on
        // the same address pair.
        if (ipv6_addr_v4mapped(d)) {
            saddr->family = daddr->family = AF_INET;
            saddr->a4[0] = inet_sk(s)->inet_saddr;
            daddr->a4[0] = inet_daddr(s);
            return true;
        }
        saddr->family = daddr->family = AF_INET6;
        memcpy(saddr->a6, l, 16);
        memcpy(daddr->a6, d, 16);
        return true;
    }
    return false;
}

// Null when there is no route or the route has no device; tcp_get_metrics then falls back to the
// socket's own namespace.
static net *tcpm_dst_net(const dst_entry *dst) { return dst && dst->dev ? dev_net(dst->dev) : nullptr; }

// The caller must hold the RCU read lock or tcp_metrics_lock. On a miss, depth receives the number
// of records passed, which is the length of the chain; on a hit it is left untouched.
static tcp_metrics_block *__tcp_get_metrics(const inetpeer_addr *saddr, const inetpeer_addr *daddr, const net *n,
                                            unsigned int hash, int *depth)
{
    int d = 0;
    for (tcp_metrics_block *tm = rcu_dereference(tcp_metrics_hash[hash].chain); tm;
         tm = rcu_dereference(tm->tcpm_next)) {
        if (addr_same(&tm->tcpm_saddr, saddr) && addr_same(&tm->tcpm_daddr, daddr) && tm->tcpm_net == n)
            return tm;
        d++;
    }
    if (depth)
        *depth = d;
    return nullptr;
}

// Returns an existing, recycled or new record, or null if the allocation fails. The caller stays
// in its RCU read section, as the record may be unlinked as soon as the lock is dropped.
static tcp_metrics_block *tcpm_new(const dst_entry *dst, const inetpeer_addr *saddr, const inetpeer_addr *daddr,
                                   unsigned int hash, net *n)
{
    spin_lock_bh(&tcp_metrics_lock);
    int depth = 0;
    // The caller's lookup ran without the lock, so another CPU may have added the same key since.
    // Searching again here prevents duplicate records.
    tcp_metrics_block *tm = __tcp_get_metrics(saddr, daddr, n, hash, &depth);
    if (tm) {
        tcpm_check_stamp(tm, dst);
        spin_unlock_bh(&tcp_metrics_lock);
        return tm;
    }
    // The count is exact because the chain cannot change under the lock. A bucket thus stops
    // growing at TCP_METRICS_RECLAIM_DEPTH + 1 records, and the chain is never empty on the
    // reclaim path.
    bool reclaim = depth > TCP_METRICS_RECLAIM_DEPTH;
    if (reclaim) {
        // The bucket is long: reuse its oldest record in place.
        tm = tcp_metrics_hash[hash].chain;
        for (tcp_metrics_block *o = tm->tcpm_next; o; o = o->tcpm_next)
            if (time_before(o->tcpm_stamp, tm->tcpm_stamp))
                tm = o;
    } else {
        // GFP_ATOMIC because a spinlock is held and sleeping is not allowed. Zeroing also gives
        // the Fast Open part its empty state, which is why tcpm_suck_dst need not clear it for new
        // records.
        tm = static_cast<tcp_metrics_block *>(kzalloc(sizeof(*tm), GFP_ATOMIC));
        if (!tm) {
            spin_unlock_bh(&tcp_metrics_lock);
            return nullptr;
        }
    }
    tm->tcpm_net = n;
    tm->tcpm_saddr = *saddr;
    tm->tcpm_daddr = *daddr;
    tcpm_suck_dst(tm, dst, reclaim);
    if (!reclaim) {
        // The link to the old head is set before publication, so a reader that meets the new
        // record can go on to the rest of the chain. A recycled record skips this step, being
        // linked already.
        tm->tcpm_next = tcp_metrics_hash[hash].chain;
        // Orders the stores that filled the record before the one that makes it reachable.
        rcu_assign_pointer(tcp_metrics_hash[hash].chain, tm);
    }
    spin_unlock_bh(&tcp_metrics_lock);
    return tm;
}

// Must be called inside an RCU read section that lasts as long as the result is used. Returns null
// without a table, for an unsupported family, on a miss without create, or when a new record
// cannot be allocated.
tcp_metrics_block *tcp_get_metrics(sock *sk, const dst_entry *dst, bool create)
{
    inetpeer_addr saddr, daddr;
    if (!tcp_metrics_hash || !tcpm_sock_addrs(sk, &saddr, &daddr))
        return nullptr;
    net *n = tcpm_dst_net(dst);
    if (!n)
        n = sock_net(sk);
    unsigned int hash = tcpm_hash(&daddr, n);
    tcp_metrics_block *tm = __tcp_get_metrics(&saddr, &daddr, n, hash, nullptr);
    if (tm) {
        tcpm_check_stamp(tm, dst);
        return tm;
    }
    if (!create)
        return nullptr;
    return tcpm_new(dst, &saddr, &daddr, hash, n);
}

// ---- connection start and end ----------------------------------------------------------------------------

void tcp_update_metrics(sock *sk)
{
    // The route cache and the namespace settings decide whether anything is kept at all; without a
    // route there are no locked bits or initial values to build a record from.
    const inet_conn_sock *icsk = inet_csk(sk);
    dst_entry *dst = sk->sk_dst_cache;
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    if (READ_ONCE(n->ipv4.sysctl_tcp_nometrics_save) || !dst)
        return;
    rcu_read_lock();
    tcp_metrics_block *tm;
    // With a backed-off timer or no RTT sample the stored RTT can mislead the next connection. No
    // record is created merely to hold that zero.
    if (icsk->icsk_backoff || !tp->srtt_us) {
        // No valid RTT: forget the stored one (unless the route fixes it).
        tm = tcp_get_metrics(sk, dst, false);
        if (tm && !tcp_metric_locked(tm, TCP_METRIC_RTT))
            tcp_metric_set(tm, TCP_METRIC_RTT, 0);
        rcu_read_unlock();
        return;
    }
    tm = tcp_get_metrics(sk, dst, true);
    if (!tm) {
        rcu_read_unlock();
        return;
    }
    u32 rtt = tcp_metric_get(tm, TCP_METRIC_RTT);
    // The unsigned difference is read as signed: negative or zero means this connection was at
    // least as slow as the stored value.
    s32 m = s32(rtt - tp->srtt_us);
    // A rise is taken over at once, a fall only by an eighth of the gap, so one fast connection
    // does not make later timers too short. Stored 80000 and measured 40000 give 75000; stored
    // 40000 and measured 80000 give 80000. A fresh record holding 0 takes the measured value.
    if (!tcp_metric_locked(tm, TCP_METRIC_RTT)) {
        if (m <= 0)
            rtt = tp->srtt_us;
        else
            rtt -= u32(m >> 3);
        tcp_metric_set(tm, TCP_METRIC_RTT, rtt);
    }
    // The sample is half the gap between stored and measured RTT, or the connection's own
    // deviation if larger. It replaces a smaller stored variance at once and pulls a larger one
    // down by a quarter of the difference: with a gap of 40000, a deviation of 10000 and a stored
    // 30000, the sample is 20000 and the result 27500.
    if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
        u32 abs_m = m < 0 ? u32(-m) : u32(m);
        u32 d = abs_m >> 1;
        if (d < tp->rtt_dev_us)
            d = tp->rtt_dev_us;
        u32 var = tcp_metric_get(tm, TCP_METRIC_RTTVAR);
        if (d >= var)
            var = d;
        else
            var -= (var - d) >> 2;
        tcp_metric_set(tm, TCP_METRIC_RTTVAR, var);
    }
    bool save_ssthresh = !READ_ONCE(n->ipv4.sysctl_tcp_no_ssthresh_metrics_save);
    if (tcp_in_initial_slowstart(tp)) {
        // Slow start still running: no reduction was needed up to this window.
        if (save_ssthresh && !tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            // Only an existing threshold is raised. A stored 0 means none is known and stays that
            // way, since this connection did not find one either.
            u32 v = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            if (v && (tp->cwnd >> 1) > v)
                tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->cwnd >> 1);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
            // The window only grows in this branch: ending in slow start shows that the path
            // carries at least this much, not where its limit lies.
            u32 v = tcp_metric_get(tm, TCP_METRIC_CWND);
            if (tp->cwnd > v)
                tcp_metric_set(tm, TCP_METRIC_CWND, tp->cwnd);
        }
    } else if (!tcp_in_slow_start(tp) && icsk->icsk_ca_state == TCP_CA_Open) {
        // Congestion avoidance: the window is a good guess of the path.
        if (save_ssthresh && !tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            // Half the current window may exceed the threshold after long growth, and the larger
            // of the two is kept: cwnd 100 and ssthresh 40 store 50.
            u32 half = tp->cwnd >> 1;
            tcp_metric_set(tm, TCP_METRIC_SSTHRESH, half > tp->ssthresh ? half : tp->ssthresh);
        }
        // Averages the old value with the new one, so 20 stored and 40 reached give 30. A record
        // with no window yet starts at half the current one.
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
            tcp_metric_set(tm, TCP_METRIC_CWND, (tcp_metric_get(tm, TCP_METRIC_CWND) + tp->cwnd) >> 1);
    } else {
        // Recovery or slow start after a loss: the threshold is the better estimate.
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
            tcp_metric_set(tm, TCP_METRIC_CWND, (tcp_metric_get(tm, TCP_METRIC_CWND) + tp->ssthresh) >> 1);
        // As in initial slow start, a known threshold may only go up and an unknown one is not
        // created.
        if (save_ssthresh && !tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            u32 v = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            if (v && tp->ssthresh > v)
                tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->ssthresh);
        }
        // A degree equal to the namespace default says nothing about this path, so it is not
        // stored. Otherwise only a higher degree replaces the old one.
        if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING)) {
            u32 v = tcp_metric_get(tm, TCP_METRIC_REORDERING);
            if (v < tp->reorder_degree && tp->reorder_degree != u32(READ_ONCE(n->ipv4.sysctl_tcp_reordering)))
                tcp_metric_set(tm, TCP_METRIC_REORDERING, tp->reorder_degree);
        }
    }
    // Restarts the age used by tcpm_check_stamp and by the choice of a record to recycle.
    WRITE_ONCE(tm->tcpm_stamp, jiffies);
    rcu_read_unlock();
}

// Looks up without creating: a connection that has learnt nothing yet adds no record. Without a
// route or a record, the stored RTT counts as 0 and only the handshake's own sample matters.
void tcp_init_metrics(sock *sk)
{
    dst_entry *dst = sk->sk_dst_cache;
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    u32 crtt = 0;
    // Undo any reduction during the handshake.
    tp->ssthresh = TCP_INFINITE_SSTHRESH;
    if (dst) {
        rcu_read_lock();
        tcp_metrics_block *tm = tcp_get_metrics(sk, dst, false);
        if (tm) {
            // A stored window is applied only when the route locks it, and then as an upper bound.
            // It comes before the threshold, which is limited by the clamp: a locked window of 20
            // and a stored threshold of 50 give ssthresh 20.
            if (tcp_metric_locked(tm, TCP_METRIC_CWND))
                tp->cwnd_clamp = tcp_metric_get(tm, TCP_METRIC_CWND);
            u32 val = READ_ONCE(n->ipv4.sysctl_tcp_no_ssthresh_metrics_save) ? 0
                                                                               : tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            if (val)
                tp->ssthresh = val < tp->cwnd_clamp ? val : tp->cwnd_clamp;
            // Zero means nothing was recorded and leaves the socket's current degree in place.
            val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
            if (val)
                tp->reorder_degree = val;
            crtt = tcp_metric_get(tm, TCP_METRIC_RTT);
        }
        rcu_read_unlock();
    }
    inet_conn_sock *icsk = inet_csk(sk);
    // Only a stored RTT above the handshake's is used, as the handshake's small packets may look
    // faster than data will be. When the handshake sample is the larger, the timer already set is
    // left alone. This branch implies a route, since crtt stays 0 without one.
    if (crtt > tp->srtt_us) {
        // The stored RTT (µs × 8) seeds the first RTO only.
        crtt /= 8 * (USEC_PER_SEC / HZ);
        // A minimum locked on the route takes precedence over the socket's own; both are converted
        // to jiffies to match crtt.
        u32 rto_min;
        if (tcp_dst_metric_locked(dst, RTAX_RTO_MIN))
            rto_min = u32(msecs_to_jiffies(tcp_dst_metric(dst, RTAX_RTO_MIN)));
        else
            rto_min = u32(usecs_to_jiffies(tcp_rto_min_us(sk)));
        // Gives RTT plus the larger of twice the RTT and the minimum. With HZ at 1000, a stored
        // 800000 becomes 100 jiffies, and a minimum of 50 yields 100 + 200 = 300.
        icsk->icsk_rto = crtt + (2 * crtt > rto_min ? 2 * crtt : rto_min);
    } else if (tp->srtt_us == 0) {
        // No RTT from the handshake: the conservative start (3 s).
        tp->rtt_var_us = tp->rtt_dev_us = tp->rtt_dev_max_us = 3 * USEC_PER_SEC;
        icsk->icsk_rto = 3 * HZ;
    }
}

// A peer is proven when a record for the address pair holds a non-zero RTT. The key comes from the
// request because no full socket exists yet; families other than IPv4 and IPv6 are not proven.
bool tcp_peer_is_proven(request_sock *req, const dst_entry *dst)
{
    if (!dst || !tcp_metrics_hash)
        return false;
    inetpeer_addr saddr = {}, daddr = {};
    if (req->__req_common.skc_family == AF_INET) {
        saddr.family = daddr.family = AF_INET;
        saddr.a4[0] = ir_loc_addr(req);
        daddr.a4[0] = ir_rmt_addr(req);
    } else if (req->__req_common.skc_family == AF_INET6) {
        saddr.family = daddr.family = AF_INET6;
        memcpy(saddr.a6, &req->__req_common.skc_v6_rcv_saddr, 16);
        memcpy(daddr.a6, &req->__req_common.skc_v6_daddr, 16);
    } else {
        return false;
    }
    net *n = tcpm_dst_net(dst);
    rcu_read_lock();
    tcp_metrics_block *tm = __tcp_get_metrics(&saddr, &daddr, n, tcpm_hash(&daddr, n), nullptr);
    // Must run before the RTT is read: in an expired record the learnt RTT is replaced by the
    // route's, which then decides the answer.
    tcpm_check_stamp(tm, dst);
    bool ret = tm && tcp_metric_get(tm, TCP_METRIC_RTT);
    rcu_read_unlock();
    return ret;
}

// ---- the Fast Open client cache ---------------------------------------------------------------------------

void tcp_fastopen_cache_get(sock *sk, u16 *mss, tcp_fastopen_cookie *cookie)
{
    // Without a record neither output is written, so the caller has to initialise both before the
    // call.
    rcu_read_lock();
    tcp_metrics_block *tm = tcp_get_metrics(sk, sk->sk_dst_cache, false);
    if (tm) {
        const tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
        unsigned int seq;
        do {
            // The copies may mix old and new fields if a writer is active. They count only once
            // read_seqretry confirms that the sequence has not moved.
            seq = read_seqbegin(&fastopen_seqlock);
            if (tfom->mss)
                *mss = tfom->mss;
            *cookie = tfom->cookie;
            // With no cookie stored and try_exp at 1, the caller is told to use the experimental
            // option. The flag is set on the caller's copy, not in the record.
            if (cookie->len <= 0 && tfom->try_exp == 1)
                cookie->exp = true;
        } while (read_seqretry(&fastopen_seqlock, seq));
    }
    rcu_read_unlock();
}

void tcp_fastopen_cache_set(sock *sk, u16 mss, const tcp_fastopen_cookie *cookie, bool syn_lost, u16 try_exp)
{
    // Does nothing without a route. Otherwise a missing record is created, and if that fails the
    // result is dropped silently, as this is only a cache.
    dst_entry *dst = sk->sk_dst_cache;
    if (!dst)
        return;
    rcu_read_lock();
    tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
    if (tm) {
        tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
        // Bottom halves are disabled so that softirq code on this CPU cannot spin on the sequence
        // lock while it is held here.
        write_seqlock_bh(&fastopen_seqlock);
        if (mss)
            tfom->mss = mss;
        // An absent or empty cookie never erases a stored one. Only then is try_exp considered,
        // and it can only rise, and only while no cookie is known and the stored one is not marked
        // experimental.
        if (cookie && cookie->len > 0)
            tfom->cookie = *cookie;
        else if (try_exp > tfom->try_exp && tfom->cookie.len <= 0 && !tfom->cookie.exp)
            tfom->try_exp = try_exp & 0x3;
        // Counts consecutive losses: any call without a loss resets the count. last_syn_loss has a
        // meaning only while the count is non-zero, which is what tcp_metrics_fill_info tests
        // before reporting it.
        if (syn_lost) {
            tfom->syn_loss++;
            tfom->last_syn_loss = jiffies;
        } else {
            tfom->syn_loss = 0;
        }
        write_sequnlock_bh(&fastopen_seqlock);
    }
    rcu_read_unlock();
}

// ---- flushing --------------------------------------------------------------------------------------------

static void tcpm_free_rcu(rcu_head *head)
{
    // Runs after a grace period, when no reader that found the record before its unlinking can
    // still hold it.
    kfree(container_of(head, tcp_metrics_block, rcu_head_));
}

// A given namespace loses all its records; null instead selects records whose namespace check_net
// reports as no longer live.
void tcp_metrics_flush_all(net *n)
{
    if (!tcp_metrics_hash)
        return;
    unsigned int max_rows = 1u << tcp_metrics_hash_log;
    for (unsigned int row = 0; row < max_rows; row++) {
        // Taken per row, so connection setup on other CPUs is not held off for a walk of the whole
        // table.
        spin_lock_bh(&tcp_metrics_lock);
        // pp points at the link that leads to the current record, so the head and the middle of a
        // chain are unlinked the same way.
        tcp_metrics_block **pp = &tcp_metrics_hash[row].chain;
        for (tcp_metrics_block *tm = *pp; tm; tm = *pp) {
            bool match = n ? net_eq(tm->tcpm_net, n) : !check_net(tm->tcpm_net);
            if (match) {
                // The removed record keeps its own next pointer, so a reader standing on it still
                // reaches the rest of the chain. For the same reason pp does not move: it already
                // leads to the successor.
                rcu_assign_pointer(*pp, tm->tcpm_next);
                call_rcu(&tm->rcu_head_, tcpm_free_rcu);
            } else {
                pp = &tm->tcpm_next;
            }
        }
        spin_unlock_bh(&tcp_metrics_lock);
    }
}

void tcp_net_metrics_exit_batch(net *n) { tcp_metrics_flush_all(n); }

// The list is not needed: a single pass with null clears the records of every dead namespace in
// the batch, rather than one pass for each.
static void tcp_net_metrics_exit_batch_list(list_head *net_exit_list)
{
    (void)net_exit_list;
    tcp_metrics_flush_all(nullptr);
}

// Only the batched exit hook is set. Records live in the shared table, so a namespace needs no
// setup and no storage of its own here.
static constinit pernet_operations tcp_net_metrics_ops = {
    .list = {},
    .init = nullptr,
    .pre_exit = nullptr,
    .exit = nullptr,
    .exit_batch = tcp_net_metrics_exit_batch_list,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- the generic netlink family ----------------------------------------------------------------------------

int tcp_metrics_fill_info(skbuff *msg, tcp_metrics_block *tm)
{
    // Returns 0 or a negative errno, and may leave attributes behind on failure; the callers
    // cancel or free the message. Must run under the RCU read lock.
    switch (tm->tcpm_daddr.family) {
    case AF_INET:
        if (nla_put_u32(msg, TCP_METRICS_ATTR_ADDR_IPV4, tm->tcpm_daddr.a4[0]) < 0 ||
            nla_put_u32(msg, TCP_METRICS_ATTR_SADDR_IPV4, tm->tcpm_saddr.a4[0]) < 0)
            return -EMSGSIZE;
        break;
    case AF_INET6:
        if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV6, 16, tm->tcpm_daddr.a6) < 0 ||
            nla_put(msg, TCP_METRICS_ATTR_SADDR_IPV6, 16, tm->tcpm_saddr.a6) < 0)
            return -EMSGSIZE;
        break;
    default:
        return -EAFNOSUPPORT;
    }
    // Reported as an age in milliseconds, since raw jiffies mean nothing to user space.
    if (nla_put_u64_64bit(msg, TCP_METRICS_ATTR_AGE, jiffies_to_msecs(jiffies - READ_ONCE(tm->tcpm_stamp)),
                          TCP_METRICS_ATTR_PAD) < 0)
        return -EMSGSIZE;
    nlattr *nest = nla_nest_start_noflag(msg, TCP_METRICS_ATTR_VALS);
    if (!nest)
        return -EMSGSIZE;
    int n = 0;
    for (int i = 0; i < int(TCP_METRIC_COUNT); i++) {
        u32 val = tcp_metric_get(tm, i);
        // Zero means unknown and is left out rather than reported as a value.
        if (!val)
            continue;
        // RTT and variance go out twice, in microseconds and in milliseconds. Other metrics use
        // their index plus one, as attribute type 0 is reserved.
        if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
            if (nla_put_u32(msg, i == TCP_METRIC_RTT ? TCP_METRIC_NL_RTT_US : TCP_METRIC_NL_RTTVAR_US, val) < 0)
                goto nla_put_failure;
            n++;
            // Rounds a value below 1000 up to 1, so a known RTT is not reported as 0: 250 gives 1
            // and 2500 gives 2.
            val = val / 1000 ? val / 1000 : 1;
            if (nla_put_u32(msg, i == TCP_METRIC_RTT ? TCP_METRIC_RTT_MS : TCP_METRIC_RTTVAR_MS, val) < 0)
                goto nla_put_failure;
        } else if (nla_put_u32(msg, i + 1, val) < 0) {
            goto nla_put_failure;
        }
        n++;
    }
    // An empty nest is removed instead of being sent without content.
    if (n)
        nla_nest_end(msg, nest);
    else
        nla_nest_cancel(msg, nest);
    {
        tcp_fastopen_metrics tfom_copy;
        unsigned int seq;
        // Copying first keeps the retry loop free of message writes, which could not simply be
        // repeated.
        do {
            seq = read_seqbegin(&fastopen_seqlock);
            tfom_copy = tm->tcpm_fastopen;
        } while (read_seqretry(&fastopen_seqlock, seq));
        if (tfom_copy.mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom_copy.mss) < 0)
            return -EMSGSIZE;
        if (tfom_copy.syn_loss &&
            (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfom_copy.syn_loss) < 0 ||
             nla_put_u64_64bit(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
                               jiffies_to_msecs(jiffies - tfom_copy.last_syn_loss), TCP_METRICS_ATTR_PAD) < 0))
            return -EMSGSIZE;
        if (tfom_copy.cookie.len > 0 &&
            nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom_copy.cookie.len, tfom_copy.cookie.val) < 0)
            return -EMSGSIZE;
    }
    return 0;
// Reached only from the metric loop, where the nest is still open; later failures return directly.
nla_put_failure:
    nla_nest_cancel(msg, nest);
    return -EMSGSIZE;
}

// Declared ahead of its definition because the handlers need the family for their headers, while
// the definition needs the handlers.
extern genl_family tcp_metrics_nl_family;

static int tcp_metrics_dump_info(skbuff *skb, netlink_callback *cb, tcp_metrics_block *tm)
{
    void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family, NLM_F_MULTI,
                            TCP_METRICS_CMD_GET);
    if (!hdr)
        return -EMSGSIZE;
    // Cancelling trims the half-written record, so the buffer ends with the last complete one.
    // Every failure is reported as lack of space, which makes the dump pause at this record.
    if (tcp_metrics_fill_info(skb, tm) < 0) {
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(skb, hdr);
    return 0;
}

// The dump's resume point: bucket and position within it.
struct tcpm_dump_ctx {
    // Bucket to continue with; equal to the bucket count once the dump is complete.
    unsigned int row;
    // Counts all records of the chain, including those of other namespaces, so skipping on resume
    // needs no namespace check.
    unsigned int col;
};

// Called repeatedly until it adds nothing. Each call fills one buffer and keeps its position in
// cb->ctx, which is zero when a dump starts.
int tcp_metrics_nl_dump(skbuff *skb, netlink_callback *cb)
{
    net *n = sock_net(skb->sk);
    auto *ctx = reinterpret_cast<tcpm_dump_ctx *>(cb->ctx);
    unsigned int max_rows = 1u << tcp_metrics_hash_log;
    unsigned int row = ctx->row, s_col = ctx->col, col = s_col;
    // The saved column applies only to the first bucket visited; later ones start from 0.
    for (; row < max_rows; row++, s_col = 0) {
        rcu_read_lock();
        col = 0;
        for (tcp_metrics_block *tm = rcu_dereference(tcp_metrics_hash[row].chain); tm;
             tm = rcu_dereference(tm->tcpm_next), col++) {
            if (col < s_col || !net_eq(tm->tcpm_net, n))
                continue;
            // The record that did not fit is the one at col, so the next call starts with it. If
            // the record at column 3 fails, 0 to 2 are skipped next time.
            if (tcp_metrics_dump_info(skb, cb, tm) < 0) {
                rcu_read_unlock();
                goto done;
            }
        }
        rcu_read_unlock();
    }
done:
    ctx->row = row;
    ctx->col = col;
    // A positive length asks for another call, while zero ends the dump.
    return int(skb->len);
}

// Returns 0 for an address found, 1 for an absent one that is optional, and a negative errno
// otherwise. IPv4 is looked at first and wins if both attributes are present.
static int __parse_nl_addr(genl_request *info, inetpeer_addr *addr, unsigned int *hash, int optional, int v4,
                           int v6)
{
    memset(addr, 0, sizeof(*addr));
    if (const nlattr *a = info->attrs[v4]) {
        // Checked before copying, so the memcpy stays within the attribute.
        if (nla_len(a) < 4)
            return -EINVAL;
        addr->family = AF_INET;
        memcpy(&addr->a4[0], nla_data(a), 4);
        if (hash)
            *hash = addr->a4[0];
        return 0;
    }
    if (const nlattr *a = info->attrs[v6]) {
        if (nla_len(a) != 16)
            return -EINVAL;
        addr->family = AF_INET6;
        memcpy(addr->a6, nla_data(a), 16);
        if (hash)
            *hash = addr->a6[0] ^ addr->a6[1] ^ addr->a6[2] ^ addr->a6[3];
        return 0;
    }
    return optional ? 1 : -EAFNOSUPPORT;
}

static int parse_nl_addr(genl_request *info, inetpeer_addr *addr, int optional)
{
    return __parse_nl_addr(info, addr, nullptr, optional, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
}

// The source is optional in every request; a result of 1 tells the caller to match any source.
static int parse_nl_saddr(genl_request *info, inetpeer_addr *addr)
{
    return __parse_nl_addr(info, addr, nullptr, 1, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
}

// Replies with the first matching record. Without a source, that is whichever matching record
// comes first in the chain.
int tcp_metrics_nl_cmd_get(skbuff *skb, genl_request *info)
{
    (void)skb;
    inetpeer_addr saddr, daddr;
    net *n = genl_info_net(info);
    int ret = parse_nl_addr(info, &daddr, 0);
    if (ret < 0)
        return ret;
    ret = parse_nl_saddr(info, &saddr);
    if (ret < 0)
        return ret;
    bool src = ret == 0;
    // Allocated before the RCU read section, because GFP_KERNEL may sleep and that is not allowed
    // inside it.
    skbuff *msg = nlmsg_new(TCP_METRICS_REPLY_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void *reply = genlmsg_put_reply(msg, info, &tcp_metrics_nl_family, 0, u8(info->genlhdr->cmd));
    if (!reply) {
        nlmsg_free(msg);
        return -EMSGSIZE;
    }
    unsigned int hash = tcpm_hash(&daddr, n);
    // Stands if the walk finds nothing; a match replaces it with the result of filling the reply.
    ret = -ESRCH;
    rcu_read_lock();
    for (tcp_metrics_block *tm = rcu_dereference(tcp_metrics_hash[hash].chain); tm;
         tm = rcu_dereference(tm->tcpm_next)) {
        if (addr_same(&tm->tcpm_daddr, &daddr) && (!src || addr_same(&tm->tcpm_saddr, &saddr)) &&
            net_eq(tm->tcpm_net, n)) {
            ret = tcp_metrics_fill_info(msg, tm);
            break;
        }
    }
    rcu_read_unlock();
    // Covers both a miss and a record that did not fit, as the message is still owned here. After
    // genlmsg_reply it no longer is.
    if (ret < 0) {
        nlmsg_free(msg);
        return ret;
    }
    genlmsg_end(msg, reply);
    return genlmsg_reply(msg, info);
}

// Deletes the records for one destination, or for one pair if a source is given. Without a
// destination any source in the request is ignored and the whole namespace is flushed.
int tcp_metrics_nl_cmd_del(skbuff *skb, genl_request *info)
{
    (void)skb;
    inetpeer_addr saddr, daddr;
    net *n = genl_info_net(info);
    int ret = parse_nl_addr(info, &daddr, 1);
    if (ret < 0)
        return ret;
    if (ret > 0) {
        // No destination: every record of the namespace.
        tcp_metrics_flush_all(n);
        return 0;
    }
    ret = parse_nl_saddr(info, &saddr);
    if (ret < 0)
        return ret;
    bool src = ret == 0;
    unsigned int hash = tcpm_hash(&daddr, n);
    bool found = false;
    spin_lock_bh(&tcp_metrics_lock);
    tcp_metrics_block **pp = &tcp_metrics_hash[hash].chain;
    // Does not stop at the first match: without a source, several records can share the
    // destination, and all of them lie in this bucket because the source is not hashed.
    for (tcp_metrics_block *tm = *pp; tm; tm = *pp) {
        if (addr_same(&tm->tcpm_daddr, &daddr) && (!src || addr_same(&tm->tcpm_saddr, &saddr)) &&
            net_eq(tm->tcpm_net, n)) {
            rcu_assign_pointer(*pp, tm->tcpm_next);
            call_rcu(&tm->rcu_head_, tcpm_free_rcu);
            found = true;
        } else {
            pp = &tm->tcpm_next;
        }
    }
    spin_unlock_bh(&tcp_metrics_lock);
    return found ? 0 : -ESRCH;
}

// Indexed by attribute number, so the order of entries matters and unspecified ones hold the
// places of attributes not constrained here.
static constexpr nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),                  // destination IPv4
    NLA_POLICY(NLA_BINARY, 16),           // destination IPv6
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),                  // source IPv4
    NLA_POLICY(NLA_BINARY, 16),           // source IPv6
    NLA_POLICY(NLA_UNSPEC),
};

// Reading is open to all callers, while deletion requires administrative rights. Only the get
// command has a dump handler.
static constexpr genl_small_ops tcp_metrics_nl_ops[] = {
    {tcp_metrics_nl_cmd_get, tcp_metrics_nl_dump, TCP_METRICS_CMD_GET, 0, 0,
     GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
    {tcp_metrics_nl_cmd_del, nullptr, TCP_METRICS_CMD_DEL, 0, GENL_ADMIN_PERM,
     GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
};

// parallel_ops lets handlers run without the generic netlink mutex, so they depend on RCU and
// tcp_metrics_lock alone. netnsok makes the family usable in every namespace, which is why each
// handler compares tcpm_net.
constinit genl_family tcp_metrics_nl_family = {
    .hdrsize = 0,
    .name = "tcp_metrics",
    .version = TCP_METRICS_GENL_VERSION,
    .maxattr = TCP_METRICS_ATTR_MAX,
    .netnsok = 1,
    .parallel_ops = 1,
    .n_ops = 0,
    .n_small_ops = sizeof(tcp_metrics_nl_ops) / sizeof(tcp_metrics_nl_ops[0]),
    .n_split_ops = 0,
    .n_mcgrps = 0,
    .resv_start_op = TCP_METRICS_CMD_DEL + 1,
    .policy = tcp_metrics_nl_policy,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .ops = nullptr,
    .small_ops = tcp_metrics_nl_ops,
    .split_ops = nullptr,
    .mcgrps = nullptr,
    .module = nullptr,
    .sock_priv_size = 0,
    .sock_priv_init = nullptr,
    .sock_priv_destroy = nullptr,
    .id = 0,
    .mcgrp_offset = 0,
    .sock_privs = nullptr,
};

// ---- start-up -----------------------------------------------------------------------------------------

int tcp_metrics_hash_alloc(unsigned long ram_pages)
{
    // A command-line value wins; otherwise the size depends on memory, with 131072 pages as the
    // step from 8192 to 16384 buckets.
    unsigned int slots = tcpmhash_entries;
    if (!slots)
        slots = ram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
    unsigned int log = 0;
    // Rounds up to a power of two, as tcpm_hash needs: 10000 slots give a log of 14 and 16384
    // buckets.
    while ((1u << log) < slots)
        log++;
    // Zeroed so that every chain starts empty.
    auto *table = static_cast<tcpm_hash_bucket *>(kvmalloc(sizeof(tcpm_hash_bucket) << log, GFP_KERNEL | __GFP_ZERO));
    if (!table)
        return -ENOMEM;
    // The size is set before the pointer, because other functions take a non-null table as the
    // sign that both are ready.
    tcp_metrics_hash_log = log;
    tcp_metrics_hash = table;
    return 0;
}

// The order matters: the namespace hook and the netlink handlers both walk the table, so it must
// exist before either is registered. Each failure panics instead of leaving the subsystem half set
// up.
void tcp_metrics_init()
{
    if (tcp_metrics_hash_alloc(totalram_pages()))
        panic("Could not allocate the tcp_metrics hash table\n");
    if (register_pernet_subsys(&tcp_net_metrics_ops) < 0)
        panic("Could not register tcp_net_metrics_ops\n");
    if (genl_register_family(&tcp_metrics_nl_family) < 0)
        panic("Could not register tcp_metrics generic netlink\n");
}

static int tcp_metrics_initcall()
{
    tcp_metrics_init();
    return 0;
}
device_initcall(tcp_metrics_initcall);

} // namespace vorel
