// Pluggable congestion control: the registry of algorithms by name and key, the namespace
// default and the set unprivileged socks may choose, the binding of a sock to an algorithm, the
// dispatch of state changes and events, and Reno, which is always there.
#define pr_fmt(fmt) "TCP: " fmt

#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/sprintf.h>
#include <vorel/jhash.h>
#include <vorel/module.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/tcp.h>

namespace vorel {

// Serialises changes to tcp_cong_list and the check-then-insert steps of registration and
// replacement. Lookups may walk the list under RCU alone, so records are linked and unlinked with
// the _rcu helpers and must stay intact for a grace period after removal. A sock or namespace that
// keeps a record beyond its read section holds a reference on the owning module.
static constinit spinlock_t tcp_cong_list_lock = {};
static constinit list_head tcp_cong_list = LIST_HEAD_INIT(tcp_cong_list);

// Hashes a zero-padded buffer of fixed size, seeded with the name's length, so nothing behind a
// short name can reach the key. Names are cut at TCP_CA_NAME_MAX - 1 characters; two that agree up
// to there share a key.
u32 tcp_ca_key_of(const char *name)
{
    char buf[TCP_CA_NAME_MAX] = {};
    size_t len = strnlen(name, TCP_CA_NAME_MAX - 1);
    memcpy(buf, name, len);
    return jhash(buf, sizeof(buf), u32(len));
}

// Needs an RCU read section or tcp_cong_list_lock around the call and around the use of the
// result.
tcp_congestion_ops *tcp_ca_find(const char *name)
{
    for (tcp_congestion_ops *e : list_entries_rcu(&tcp_cong_list, &tcp_congestion_ops::list))
        if (strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

tcp_congestion_ops *tcp_ca_find_autoload(const char *name)
{
    tcp_congestion_ops *ca = tcp_ca_find(name);
    if (!ca && capable(CAP_NET_ADMIN)) {
        // Loading a module can sleep, which a read section does not allow, so the caller's section
        // is left and entered again. Pointers the caller fetched under RCU before this call may be
        // stale afterwards.
        rcu_read_unlock();
        request_module("tcp_%s", name);
        rcu_read_lock();
        ca = tcp_ca_find(name);
    }
    return ca;
}

tcp_congestion_ops *tcp_ca_find_key(u32 key)
{
    for (tcp_congestion_ops *e : list_entries_rcu(&tcp_cong_list, &tcp_congestion_ops::list))
        if (e->key == key)
            return e;
    return nullptr;
}

// The other slots may be empty: the dispatchers below test init, release, set_state and cwnd_event
// before they call them.
int tcp_validate_congestion_control(tcp_congestion_ops *ca)
{
    if (!ca->ssthresh || !ca->undo_cwnd || !(ca->cong_avoid || ca->cong_control)) {
        pr_err("%s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    return 0;
}

int tcp_register_congestion_control(tcp_congestion_ops *ca)
{
    int ret = tcp_validate_congestion_control(ca);
    if (ret)
        return ret;
    ca->key = tcp_ca_key_of(ca->name);
    spin_lock(&tcp_cong_list_lock);
    // Key 0 is refused because tcp_ca_get_key_by_name returns 0 for an unknown name. Equal names
    // have equal keys, so this also catches a second registration. Search and insertion share one
    // hold of the lock, or two callers could both pass.
    if (ca->key == 0 || tcp_ca_find_key(ca->key)) {
        pr_notice("%s already registered or non-unique key\n", ca->name);
        ret = -EEXIST;
    } else {
        list_add_tail_rcu(&ca->list, &tcp_cong_list);
    }
    spin_unlock(&tcp_cong_list_lock);
    return ret;
}

void tcp_unregister_congestion_control(tcp_congestion_ops *ca)
{
    spin_lock(&tcp_cong_list_lock);
    list_del_rcu(&ca->list);
    spin_unlock(&tcp_cong_list_lock);
    // No reader may still see the record when the caller frees it.
    synchronize_rcu();
}

// A replacement is checked as registration checks a new record: one missing a required slot
// would be called through an empty slot by every sock that uses it.
int tcp_update_congestion_control(tcp_congestion_ops *ca, tcp_congestion_ops *old_ca)
{
    int ret = tcp_validate_congestion_control(ca);
    if (ret)
        return ret;
    ca->key = tcp_ca_key_of(ca->name);
    spin_lock(&tcp_cong_list_lock);
    tcp_congestion_ops *existing = tcp_ca_find_key(old_ca->key);
    if (ca->key == 0 || !existing || strcmp(existing->name, ca->name) != 0) {
        pr_notice("%s not registered or non-unique key\n", ca->name);
        ret = -EINVAL;
    } else if (existing != old_ca) {
        pr_notice("invalid old congestion control algorithm to replace\n");
        ret = -EINVAL;
    } else {
        // The new record goes in before the old one comes out, so a concurrent lookup by this name
        // or key finds one of them at any moment.
        list_add_tail_rcu(&ca->list, &tcp_cong_list);
        list_del_rcu(&existing->list);
    }
    spin_unlock(&tcp_cong_list_lock);
    if (ret)
        return ret;
    synchronize_rcu();
    return 0;
}

// Returns 0 for an unknown name and then leaves *ecn_ca as it was.
u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca)
{
    u32 key = 0;
    rcu_read_lock();
    if (const tcp_congestion_ops *ca = tcp_ca_find_autoload(name)) {
        key = ca->key;
        *ecn_ca = (ca->flags & TCP_CONG_NEEDS_ECN) != 0;
    }
    rcu_read_unlock();
    return key;
}

char *tcp_ca_get_name_by_key(u32 key, char *buffer)
{
    char *ret = nullptr;
    rcu_read_lock();
    if (const tcp_congestion_ops *ca = tcp_ca_find_key(key)) {
        // Copied inside the read section, since the record may go away after it. The buffer must
        // hold TCP_CA_NAME_MAX bytes.
        strscpy(buffer, ca->name, TCP_CA_NAME_MAX);
        ret = buffer;
    }
    rcu_read_unlock();
    return ret;
}

// ---- the namespace default and the lists -----------------------------------------------------

tcp_congestion_ops *tcp_ns_default_ca(const net *net)
{
    return const_cast<tcp_congestion_ops *>(READ_ONCE(net->ipv4.tcp_congestion_control));
}

int tcp_set_default_congestion_control(net *net, const char *name)
{
    rcu_read_lock();
    tcp_congestion_ops *ca = tcp_ca_find_autoload(name);
    int ret;
    if (!ca) {
        ret = -ENOENT;
    } else if (!try_module_get(ca->owner)) {
        ret = -EBUSY;
    } else if (!net_eq(net, &init_net) && !(ca->flags & TCP_CONG_NON_RESTRICTED)) {
        // Outside the initial namespace only an algorithm marked TCP_CONG_NON_RESTRICTED can
        // become the default. The reference taken by the test above is given back.
        module_put(ca->owner);
        ret = -EPERM;
    } else {
        // The namespace owns one module reference on its default. It is taken before the exchange,
        // and the reference of the replaced algorithm is dropped after it, so neither pointer is
        // ever in the slot without one.
        const tcp_congestion_ops *prev = xchg(&net->ipv4.tcp_congestion_control, static_cast<const tcp_congestion_ops *>(ca));
        if (prev)
            module_put(prev->owner);
        // The flag sits in the shared record, so a default chosen here also becomes open to
        // unprivileged socks of other namespaces.
        ca->flags |= TCP_CONG_NON_RESTRICTED;
        ret = 0;
    }
    rcu_read_unlock();
    return ret;
}

void tcp_get_default_congestion_control(net *net, char *name)
{
    rcu_read_lock();
    const tcp_congestion_ops *ca = tcp_ns_default_ca(net);
    strscpy(name, ca ? ca->name : "", TCP_CA_NAME_MAX);
    rcu_read_unlock();
}

// The names of the records (all, or only the allowed ones), space separated, cut at maxlen.
static void tcp_ca_list_names(char *buf, size_t maxlen, bool allowed_only)
{
    size_t offs = 0;
    *buf = '\0';
    rcu_read_lock();
    for (tcp_congestion_ops *ca : list_entries_rcu(&tcp_cong_list, &tcp_congestion_ops::list)) {
        if (allowed_only && !(ca->flags & TCP_CONG_NON_RESTRICTED))
            continue;
        // snprintf returns the length the text would have had, so offs reaches maxlen when a name
        // is cut. With maxlen 8, "reno" makes offs 4 and " cubic" makes it 10, leaving "reno cu"
        // in the buffer.
        offs += size_t(snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name));
        if (offs >= maxlen) {
            WARN_ONCE(true, "congestion control list truncated\n");
            break;
        }
    }
    rcu_read_unlock();
}

void tcp_get_available_congestion_control(char *buf, size_t maxlen) { tcp_ca_list_names(buf, maxlen, false); }
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen) { tcp_ca_list_names(buf, maxlen, true); }

// The next space-separated name of *cursor (NULL at the end or at an empty name).
static char *tcp_ca_next_name(char **cursor)
{
    // Splits the text in place. "reno cubic" gives "reno", then "cubic" with a null cursor; a
    // leading or doubled space makes an empty name, which ends the walk there.
    char *s = *cursor;
    if (!s || !*s)
        return nullptr;
    char *sp = strchr(s, ' ');
    if (sp) {
        *sp = '\0';
        *cursor = sp + 1;
    } else {
        *cursor = nullptr;
    }
    return *s ? s : nullptr;
}

// val itself is left unchanged. An empty list passes the check and clears the flag of every
// registered record.
int tcp_set_allowed_congestion_control(char *val)
{
    size_t n = strlen(val) + 1;
    // Both buffers are allocated before the spinlock is taken, because GFP_USER allocations may
    // sleep.
    char *saved = static_cast<char *>(kmalloc(n, GFP_USER));
    if (!saved)
        return -ENOMEM;
    char *copy = static_cast<char *>(kmalloc(n, GFP_USER));
    if (!copy) {
        kfree(saved);
        return -ENOMEM;
    }
    memcpy(saved, val, n);
    int ret = 0;
    spin_lock(&tcp_cong_list_lock);
    // Every name must be registered before anything changes.
    memcpy(copy, saved, n);
    char *cursor = copy;
    for (char *name; (name = tcp_ca_next_name(&cursor));)
        if (!tcp_ca_find(name)) {
            ret = -ENOENT;
            break;
        }
    if (!ret) {
        for (tcp_congestion_ops *ca : list_entries(&tcp_cong_list, &tcp_congestion_ops::list))
            ca->flags &= ~TCP_CONG_NON_RESTRICTED;
        // The checking pass wrote NULs into the copy, so it is filled again. The lookups below
        // cannot return null: the lock has been held since each name was found.
        memcpy(copy, saved, n);
        cursor = copy;
        for (char *name; (name = tcp_ca_next_name(&cursor));)
            tcp_ca_find(name)->flags |= TCP_CONG_NON_RESTRICTED;
    }
    spin_unlock(&tcp_cong_list_lock);
    kfree(copy);
    kfree(saved);
    return ret;
}

// ---- per sock ------------------------------------------------------------------------------------

// The ECN bits of the sock's TOS (and traffic class) as the algorithm asks.
static void tcp_ca_set_ecn_codepoint(sock *sk, const tcp_congestion_ops *ca, bool use_ect1)
{
    // The low two bits of the TOS are the ECN field: 1 is ECT(1), 2 is ECT(0), 0 is not
    // ECN-capable. The upper six stay, so 0xb9 with bits 2 becomes 0xba.
    u8 bits = 0;
    if (ca->flags & TCP_CONG_NEEDS_ECN)
        bits = use_ect1 && (ca->flags & TCP_CONG_ECT_1_NEGOTIATION) ? 1 : 2;
    inet_sock *inet = inet_sk(sk);
    inet->tos = u8((inet->tos & ~3) | bits);
}

void tcp_assign_congestion_control(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    rcu_read_lock();
    const tcp_congestion_ops *ca = tcp_ns_default_ca(sock_net(sk));
    // The module reference keeps ca usable after the read section. Reno has no owning module, so
    // it can stand in when there is no default or the default's module is going away.
    if (!ca || !try_module_get(ca->owner))
        ca = &tcp_reno;
    icsk->icsk_ca_ops = ca;
    rcu_read_unlock();
    memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
    tcp_ca_set_ecn_codepoint(sk, ca, true);
}

// Kept apart from assignment, so that a closed or listening sock can carry a choice whose init has
// not run. icsk_ca_initialized records the difference, and cleanup calls release only when it is
// set.
void tcp_init_congestion_control(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sk(sk)->saved_ssthresh = 0;
    if (icsk->icsk_ca_ops->init)
        icsk->icsk_ca_ops->init(sk);
    tcp_ca_set_ecn_codepoint(sk, icsk->icsk_ca_ops, false);
    icsk->icsk_ca_initialized = 1;
}

void tcp_cleanup_congestion_control(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_initialized && icsk->icsk_ca_ops->release)
        icsk->icsk_ca_ops->release(sk);
    icsk->icsk_ca_initialized = 0;
    module_put(icsk->icsk_ca_ops->owner);
}

int tcp_set_congestion_control(sock *sk, const char *name, bool load, bool cap_net_admin)
{
    inet_conn_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_dst_locked)
        return -EPERM;
    int err = 0;
    rcu_read_lock();
    tcp_congestion_ops *ca = load ? tcp_ca_find_autoload(name) : tcp_ca_find(name);
    // Asking for the algorithm already in use succeeds without the permission check and keeps its
    // state; only the mark of an explicit choice is set.
    if (ca == icsk->icsk_ca_ops) {
        icsk->icsk_ca_setsockopt = 1;
    } else if (!ca) {
        err = -ENOENT;
    } else if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !cap_net_admin) {
        err = -EPERM;
    } else if (!try_module_get(ca->owner)) {
        err = -EBUSY;
    } else {
        // The checks are done and the new module is held, so a refusal leaves the sock as it was.
        // Cleanup must come before the ops and private area change, since release works on the old
        // ones.
        tcp_cleanup_congestion_control(sk);
        icsk->icsk_ca_ops = ca;
        icsk->icsk_ca_setsockopt = 1;
        memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
        tcp_ca_set_ecn_codepoint(sk, ca, true);
        if (!((1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))))
            tcp_init_congestion_control(sk);
    }
    rcu_read_unlock();
    return err;
}

void tcp_set_ca_state(sock *sk, u8 ca_state)
{
    inet_conn_sock *icsk = inet_csk(sk);
    // The hook runs before the field is stored, so it can still read the old state from
    // icsk_ca_state.
    if (icsk->icsk_ca_ops->set_state)
        icsk->icsk_ca_ops->set_state(sk, ca_state);
    icsk->icsk_ca_state = ca_state & 0x1f;
}

void tcp_ca_event(sock *sk, tcp_ca_ev event)
{
    const inet_conn_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops->cwnd_event)
        icsk->icsk_ca_ops->cwnd_event(sk, event);
}

void tcp_snd_cwnd_set(tcp_sock *tp, u32 val)
{
    // Zero, or a value above 2^31 - 1, only warns; it is stored all the same.
    WARN_ONCE(s32(val) <= 0, "cwnd %u\n", val);
    tp->cwnd = val;
}

// ---- Reno ----------------------------------------------------------------------------------------

u32 tcp_slow_start(tcp_sock *tp, u32 acked)
{
    // Growth stops at ssthresh, and the unused part of acked is returned for congestion avoidance:
    // cwnd 10, ssthresh 12 and acked 4 give cwnd 12 and return 2. On entry cwnd must not exceed
    // ssthresh, or c - old would wrap.
    u32 old = tp->cwnd;
    u32 c = old + acked < tp->ssthresh ? old + acked : tp->ssthresh;
    tcp_snd_cwnd_set(tp, c < tp->cwnd_clamp ? c : tp->cwnd_clamp);
    return acked - (c - old);
}

void tcp_cong_avoid_ai(tcp_sock *tp, u32 w, u32 acked)
{
    // Credit gathered while w was larger.
    if (tp->cwnd_count >= w) {
        tp->cwnd_count = 0;
        tp->cwnd++;
    }
    tp->cwnd_count += acked;
    if (tp->cwnd_count >= w) {
        // One segment is added per w acknowledged, and the rest stays as credit: w 10, cwnd_count
        // 7 and acked 15 make 22, so cwnd grows by 2 and 2 remain. w must not be 0.
        u32 delta = tp->cwnd_count / w;
        tp->cwnd_count -= delta * w;
        tp->cwnd += delta;
    }
    tcp_snd_cwnd_set(tp, tp->cwnd < tp->cwnd_clamp ? tp->cwnd : tp->cwnd_clamp);
}

bool tcp_is_cwnd_limited(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    if (tp->cwnd_limited)
        return true;
    // In slow start the window grows while it is below twice what was in flight.
    return tcp_in_slow_start(tp) && tp->cwnd < 2 * tp->max_unacked_segs;
}

void tcp_reno_cong_avoid(sock *sk, u32 ack, u32 acked)
{
    tcp_sock *tp = tcp_sk(sk);
    // A window that was not filled has not been tested against the path, so it does not grow.
    if (!tcp_is_cwnd_limited(sk))
        return;
    if (tcp_in_slow_start(tp)) {
        acked = tcp_slow_start(tp, acked);
        if (!acked)
            return;
    }
    // With w equal to cwnd, a full window of acknowledged segments adds one, about one segment per
    // round trip.
    tcp_cong_avoid_ai(tp, tp->cwnd, acked);
}

u32 tcp_reno_ssthresh(sock *sk)
{
    // A window of 11 gives 5; a window of 3 would give 1 and is raised to 2.
    u32 half = tcp_sk(sk)->cwnd >> 1;
    return half > 2 ? half : 2;
}

u32 tcp_reno_undo_cwnd(sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    return tp->cwnd > tp->saved_cwnd ? tp->cwnd : tp->saved_cwnd;
}

// Initialised at compile time, so tcp_assign_congestion_control can fall back on it even before it
// is registered. Registration fills in the key.
constinit tcp_congestion_ops tcp_reno = {
    .cong_avoid = tcp_reno_cong_avoid,
    .cong_control = nullptr,
    .ssthresh = tcp_reno_ssthresh,
    .set_state = nullptr,
    .cwnd_event = nullptr,
    .cwnd_event_tx_start = nullptr,
    .in_ack_event = nullptr,
    .pkts_acked = nullptr,
    .min_tso_segs = nullptr,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .sndbuf_expand = nullptr,
    .get_info = nullptr,
    .name = "reno",
    .owner = nullptr,
    .list = {},
    .key = 0,
    .flags = TCP_CONG_NON_RESTRICTED,
    .init = nullptr,
    .release = nullptr,
};

} // namespace vorel
