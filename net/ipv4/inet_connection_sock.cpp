// Connection socks: the local port of bind and listen with the rules that let two socks share
// it, listening and the accept queue, pending requests with their SYN-ACK timer, the hand-over
// of a finished child, accept, children made from a listener, routing of requests and
// children, destruction of a dead sock, the transmit timers and path-MTU updates.
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/datagram.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/ipv6.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/random.h>
#include <vorel/route.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/err.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/sock_reuseport.h>
#include <vorel/ipv6_sock.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>
#include <vorel/wait.h>

namespace vorel {

// ---- address equality -----------------------------------------------------------------------------

static bool ipv4_rcv_saddr_equal(u32 a1, u32 a2, bool a2_any_only_v6, bool match_wildcard)
{
    // Equal addresses match whatever the wildcard flag says, including 0 against 0. Otherwise one
    // zero address is enough, provided match_wildcard is set.
    if (a1 == a2)
        return true;
    return match_wildcard && (!a1 || !a2);
}

// Compares two IPv6 receive addresses in order of specificity: a pair of v4-mapped ones goes by
// IPv4 rules, then the wildcards are tried, then plain equality. A v6-only wildcard doesn't cover
// a v4-mapped address, because such a sock takes no IPv4 traffic; the two guards below differ only
// in which side is the wildcard.
static bool ipv6_rcv_saddr_equal(const in6_addr *a1, const in6_addr *a2, bool ipv6only1, bool ipv6only2,
                                 bool match_wildcard)
{
    bool m1 = ipv6_addr_v4mapped(a1), m2 = ipv6_addr_v4mapped(a2);
    if (m1 && m2) {
        if (ipv6only2)
            return false;
        return ipv4_rcv_saddr_equal(ipv6_addr_v4(a1), ipv6_addr_v4(a2), false, match_wildcard);
    }
    bool any1 = ipv6_addr_any(a1), any2 = ipv6_addr_any(a2);
    if (any1 && any2)
        return true;
    if (any2 && match_wildcard && !(ipv6only2 && m1))
        return true;
    if (any1 && match_wildcard && !(ipv6only1 && m2))
        return true;
    return ipv6_addr_equal(a1, a2);
}

// Gives a sock's receive address in IPv6 form so that mixed families can be compared by one
// routine. An IPv4 address becomes ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four
// address bytes copied in the order they are stored.
static void sk_v6_rcv_saddr_of(const sock *sk, in6_addr *out)
{
    if (sk->sk_family == AF_INET6) {
        *out = sk->__sk_common.skc_v6_rcv_saddr;
        return;
    }
    memset(out->s6_addr, 0, 10);
    out->s6_addr[10] = out->s6_addr[11] = 0xff;
    u32 a = sk->__sk_common.skc_rcv_saddr;
    memcpy(out->s6_addr + 12, &a, 4);
}

// Tells whether two socks' receive addresses overlap. With an IPv6 sk, sk2 is lifted to IPv6 form;
// with an IPv4 sk, sk2 is brought down to IPv4 instead.
bool inet_rcv_saddr_equal(const sock *sk, const sock *sk2, bool match_wildcard)
{
    if (sk->sk_family == AF_INET6) {
        in6_addr a2;
        sk_v6_rcv_saddr_of(sk2, &a2);
        return ipv6_rcv_saddr_equal(&sk->__sk_common.skc_v6_rcv_saddr, &a2, ipv6_only_sock(sk), ipv6_only_sock(sk2),
                                    match_wildcard);
    }
    // A v6-only sock can't overlap with an IPv4 one, whatever its address.
    if (ipv6_only_sock(sk2))
        return false;
    u32 a2 = sk2->__sk_common.skc_rcv_saddr;
    // An IPv6 wildcard counts as the IPv4 wildcard 0 and a mapped address as the IPv4 address
    // inside it. A genuine IPv6 address has no IPv4 counterpart, so there is no overlap.
    if (sk2->sk_family == AF_INET6) {
        const in6_addr *v6 = &sk2->__sk_common.skc_v6_rcv_saddr;
        if (ipv6_addr_any(v6))
            a2 = 0;
        else if (ipv6_addr_v4mapped(v6))
            a2 = ipv6_addr_v4(v6);
        else
            return false;
    }
    return ipv4_rcv_saddr_equal(sk->__sk_common.skc_rcv_saddr, a2, false, match_wildcard);
}

bool inet_rcv_saddr_any(const sock *sk)
{
    if (sk->sk_family == AF_INET6)
        return ipv6_addr_any(&sk->__sk_common.skc_v6_rcv_saddr);
    return !sk->__sk_common.skc_rcv_saddr;
}

// True when the sock is bound to a specific address, so that conflicts can be looked up in the
// address-keyed buckets instead of walking the whole port. The mapped form of the IPv4 wildcard is
// still a wildcard and gives false.
bool inet_use_hash2_on_bind(const sock *sk)
{
    if (sk->sk_family == AF_INET6) {
        const in6_addr *a = &sk->__sk_common.skc_v6_rcv_saddr;
        if (ipv6_addr_any(a))
            return false;
        if (!ipv6_addr_v4mapped(a))
            return true;
        return ipv6_addr_v4(a) != 0;
    }
    return sk->__sk_common.skc_rcv_saddr != 0;
}

// Narrows the namespace's port range by the sock's own setting, packed with the low bound in the
// lower 16 bits and the high bound in the upper 16. Each bound is taken only if it falls inside
// the range so far: with 32768 to 60999 and a setting of 1000 to 40000, the result is 32768 to
// 40000. A setting of 0 means none; the return value tells whether there was one, not whether it
// changed anything.
bool inet_sk_get_local_port_range(const sock *sk, int *low, int *high)
{
    inet_get_local_port_range(&sock_net(sk)->ipv4, low, high);
    u32 range = READ_ONCE(inet_sk(sk)->local_port_range);
    if (!range)
        return false;
    int lo = int(range & 0xffff), hi = int(range >> 16);
    if (lo >= *low && lo <= *high)
        *low = lo;
    // This compares against the low bound as already raised, so a high bound beneath it is ignored
    // and can't turn the range inside out.
    if (hi >= *low && hi <= *high)
        *high = hi;
    return true;
}

// ---- conflicts ------------------------------------------------------------------------------------

static bool sk_is_tw(const sock *sk) { return sk->sk_state == TCP_TIME_WAIT; }

// Decides whether two socks on the same port clash, leaving addresses to the caller. relax lets
// two address-reusing socks share while sk2 isn't listening; reuseport_ok lets two port-reusing
// socks of one owner share.
static bool inet_bind_conflict(const sock *sk, sock *sk2, kuid_t uid, bool relax, bool reuseport_cb_ok,
                               bool reuseport_ok)
{
    if (sk == sk2)
        return false;
    // Socks tied to different devices can't clash. A device index of 0 means not tied, which
    // overlaps with each device.
    int bound1 = sk->sk_bound_dev_if, bound2 = sk2->sk_bound_dev_if;
    if (bound1 && bound2 && bound1 != bound2)
        return false;
    // A time-wait sock passes as the same owner, and the order of the test keeps sk_uid from being
    // read on it.
    bool same_owner = sk_is_tw(sk2) || sk2->sk_uid == uid;
    bool reuseport_pass = sk->sk_reuseport && sk2->sk_reuseport && reuseport_cb_ok && same_owner;
    if (sk->sk_reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN) {
        if (!relax)
            return true;
        // Even in relaxed mode, a pair that would qualify for port sharing still clashes when the
        // caller has ruled port sharing out, as the automatic port search does.
        return !reuseport_ok && reuseport_pass;
    }
    return !(reuseport_ok && reuseport_pass);
}

// The bucket sits on two lists through two different nodes: bhash_node links it to its port bucket
// and node to its hash chain. Using the wrong helper for a list yields a pointer that is off by
// the distance between the nodes.
static inline tcp_bind2_bucket *tb2_of_port_node(hlist_node *n)
{
    return reinterpret_cast<tcp_bind2_bucket *>(reinterpret_cast<char *>(n) - offsetof(tcp_bind2_bucket, bhash_node));
}
static inline tcp_bind2_bucket *tb2_of_node(hlist_node *n)
{
    return reinterpret_cast<tcp_bind2_bucket *>(reinterpret_cast<char *>(n) - offsetof(tcp_bind2_bucket, node));
}
static inline tcp_bind_bucket *tb_of_node(hlist_node *n)
{
    return reinterpret_cast<tcp_bind_bucket *>(reinterpret_cast<char *>(n) - offsetof(tcp_bind_bucket, node));
}

// Checks sk against the owners of one address bucket. The addresses aren't compared again, so the
// caller must pass a bucket that already matches sk's address or the wildcard.
static bool inet_bhash2_conflict(const sock *sk, const tcp_bind2_bucket *tb2, kuid_t uid, bool relax,
                                 bool reuseport_cb_ok, bool reuseport_ok)
{
    bool skip_v6only = sk->sk_family == AF_INET || ipv6_addr_v4mapped(&sk->__sk_common.skc_v6_rcv_saddr);
    for (hlist_node *n = tb2->owners.first; n; n = n->next) {
        sock *sk2 = sk_of_bind_node(n);
        // A v6-only sock receives no IPv4 traffic, so it can't clash with an IPv4 or v4-mapped
        // bind.
        if (skip_v6only && ipv6_only_sock(sk2))
            continue;
        if (inet_bind_conflict(sk, sk2, uid, relax, reuseport_cb_ok, reuseport_ok))
            return true;
    }
    return false;
}

// A sock that already belongs to a reuseport group may share through it only if the group has
// closed members; a sock without a group is free to.
static bool reuseport_cb_ok_of(const sock *sk)
{
    const reuseport_group *g = sk_reuseport_group(sk);
    return !g || g->closed_count;
}

// Looks for a clash among the socks already on the port. A specific address needs only its own
// address bucket, and a null tb2 then means nobody holds that address. A wildcard bind overlaps
// with other addresses, so it must walk the port's address buckets and compare address by address.
static bool inet_csk_bind_conflict(const sock *sk, const tcp_bind_bucket *tb, const tcp_bind2_bucket *tb2,
                                   bool relax, bool reuseport_ok)
{
    kuid_t uid = sk->sk_uid;
    bool cb_ok = reuseport_cb_ok_of(sk);
    if (inet_use_hash2_on_bind(sk))
        return tb2 && inet_bhash2_conflict(sk, tb2, uid, relax, cb_ok, reuseport_ok);
    for (hlist_node *m = tb->bhash2.first; m; m = m->next) {
        const tcp_bind2_bucket *b = tb2_of_port_node(m);
        for (hlist_node *n = b->owners.first; n; n = n->next) {
            sock *sk2 = sk_of_bind_node(n);
            if (inet_bind_conflict(sk, sk2, uid, relax, cb_ok, reuseport_ok) && inet_rcv_saddr_equal(sk, sk2, true))
                return true;
        }
    }
    return false;
}

// Completes the check for a sock with a specific address: wildcard binds on the same port live in
// a separate bucket under another hash key, so inet_csk_bind_conflict doesn't see them when it
// looks at the address bucket alone.
static bool inet_bhash2_addr_any_conflict(const sock *sk, int port, int l3mdev, bool relax, bool reuseport_ok)
{
    inet_hash_tables *hinfo = tcp_or_dccp_get_hashinfo(sk);
    kuid_t uid = sk->sk_uid;
    bool cb_ok = reuseport_cb_ok_of(sk);
    inet_bind_hashbucket *head2 = inet_bhash2_addr_any_hashbucket(sk, sock_net(sk), port);
    for (hlist_node *m = head2->chain.first; m; m = m->next) {
        tcp_bind2_bucket *tb2 = tb2_of_node(m);
        if (!inet_bind2_bucket_match_addr_any(tb2, sock_net(sk), u16(port), l3mdev, sk))
            continue;
        if (inet_bhash2_conflict(sk, tb2, uid, relax, cb_ok, reuseport_ok))
            return true;
    }
    (void)hinfo;
    return false;
}

static tcp_bind_bucket *bind_bucket_find(inet_bind_hashbucket *head, const net *net, u16 port, int l3mdev)
{
    for (hlist_node *n = head->chain.first; n; n = n->next)
        if (inet_bind_bucket_match(tb_of_node(n), net, port, l3mdev))
            return tb_of_node(n);
    return nullptr;
}

// Finds an open port for a bind to port 0; bottom halves are off on return when found.
static inet_bind_hashbucket *inet_csk_find_open_port(sock *sk, tcp_bind_bucket **tb_ret,
                                                     tcp_bind2_bucket **tb2_ret, inet_bind_hashbucket **head2_ret,
                                                     int *port_ret)
{
    inet_hash_tables *hinfo = tcp_or_dccp_get_hashinfo(sk);
    net *net = sock_net(sk);
    int l3mdev = 0;
    bool relax = false;
// Start of a full search. It is entered a second time with relax set when the strict pass found
// nothing and the namespace allows reuse in automatic binds.
ports_exhausted:
    int attempt_half = sk->sk_reuse == SK_CAN_REUSE ? 1 : 0;
other_half_scan:
    int low, high;
    inet_sk_get_local_port_range(sk, &low, &high);
    // From here high is exclusive.
    high++;
    if (high - low < 4)
        attempt_half = 0;
    if (attempt_half) {
        // A sock with address reuse tries the lower half of the range first and the upper half
        // second. The split is kept at an even distance from low: for 32768 to 60999, high is
        // 61000, the distance is (28232 >> 2) << 1 = 14116, and the halves meet at 46884. Ranges
        // of fewer than 4 ports aren't split.
        int half = low + (((high - low) >> 2) << 1);
        if (attempt_half == 1)
            high = half;
        else
            low = half;
    }
    int remaining = high - low;
    // An even count keeps the parity of the port when the scan wraps around by subtracting
    // remaining. A single-port range stays at 1, since rounding it would leave nothing to scan.
    if (remaining > 1)
        remaining &= ~1;
    int offset = int(get_random_u32_below(u32(remaining)));
    // The first pass visits ports at odd distances from low, the second those at even distances. A
    // random value of 100 becomes 101, so with low at 32768 the scan starts at 32869 and steps by
    // 2; the second pass starts at 32868.
    offset |= 1;
other_parity_scan:
    int port = low + offset;
    for (int i = 0; i < remaining; i += 2, port += 2) {
        if (port >= high)
            port -= remaining;
        if (inet_is_local_reserved_port(net, unsigned(port)))
            continue;
        inet_bind_hashbucket *head = &hinfo->bhash[inet_bhashfn(net, u16(port), hinfo->bhash_size)];
        // Bottom halves go off before the chains are read and stay off on success, so that the
        // buckets handed back are still valid when the caller links the sock. Each rejected port
        // turns them on again.
        local_bh_disable();
        // The wildcard holders of the port are checked before the address bucket, because the
        // conflict check further down doesn't cover them for a sock with a specific address.
        if (inet_use_hash2_on_bind(sk) && inet_bhash2_addr_any_conflict(sk, port, l3mdev, relax, false)) {
            local_bh_enable();
            continue;
        }
        inet_bind_hashbucket *head2 = inet_bhashfn_portaddr(hinfo, sk, net, u16(port));
        tcp_bind2_bucket *tb2 = inet_bind2_bucket_find(head2, net, u16(port), l3mdev, sk);
        tcp_bind_bucket *tb = bind_bucket_find(head, net, u16(port), l3mdev);
        // Without a port bucket nobody uses the port, so it is free and the caller creates the
        // bucket. reuseport_ok is false here, so an automatic bind doesn't join a port through
        // port sharing.
        if (!tb || !inet_csk_bind_conflict(sk, tb, tb2, relax, false)) {
            *tb_ret = tb;
            *tb2_ret = tb2;
            *head2_ret = head2;
            *port_ret = port;
            return head;
        }
        local_bh_enable();
    }
    // From the odd pass the offset becomes even and the scan repeats; after the even pass it
    // becomes odd again, and the loop ends.
    offset--;
    if (!(offset & 1))
        goto other_parity_scan;
    if (attempt_half == 1) {
        attempt_half = 2;
        goto other_half_scan;
    }
    if (READ_ONCE(net->ipv4.sysctl_ip_autobind_reuse) && !relax) {
        relax = true;
        goto ports_exhausted;
    }
    return nullptr;
}

// Fast answer from the hints stored in the port bucket, which spares a walk over its owners. It
// needs a live hint, a sock with port reuse that isn't in a group yet, and the same owner. Hint 1
// then passes without an address comparison, while hint 2 vouches only for the recorded address.
static bool sk_reuseport_match(const tcp_bind_bucket *tb, const sock *sk)
{
    if (tb->fastreuseport <= 0)
        return false;
    if (!sk->sk_reuseport || sk->sk_reuseport_cb)
        return false;
    if (tb->fastuid != sk->sk_uid)
        return false;
    if (tb->fastreuseport == 1)
        return true;
    if (tb->fast_sk_family == AF_INET6) {
        in6_addr a;
        sk_v6_rcv_saddr_of(sk, &a);
        return ipv6_rcv_saddr_equal(&tb->fast_v6_rcv_saddr, &a, tb->fast_ipv6_only, ipv6_only_sock(sk), true);
    }
    if (ipv6_only_sock(sk))
        return false;
    u32 a = sk->__sk_common.skc_rcv_saddr;
    if (sk->sk_family == AF_INET6) {
        const in6_addr *v6 = &sk->__sk_common.skc_v6_rcv_saddr;
        if (!ipv6_addr_v4mapped(v6) && !ipv6_addr_any(v6))
            return false;
        a = ipv6_addr_any(v6) ? 0 : ipv6_addr_v4(v6);
    }
    return ipv4_rcv_saddr_equal(tb->fast_rcv_saddr, a, false, true);
}

// Stores the owner and address that sk_reuseport_match later compares against. The fields are
// meaningful only while fastreuseport is above 0.
static void fastreuse_record(tcp_bind_bucket *tb, const sock *sk)
{
    tb->fastuid = sk->sk_uid;
    tb->fast_rcv_saddr = sk->__sk_common.skc_rcv_saddr;
    tb->fast_ipv6_only = ipv6_only_sock(sk);
    tb->fast_sk_family = sk->sk_family;
    tb->fast_v6_rcv_saddr = sk->__sk_common.skc_v6_rcv_saddr;
}

// Keeps the bucket's reuse hints true to its owners as a sock joins. Call it before the sock is
// linked. One sock without address reuse, or a listening one, clears fastreuse, and one without
// port reuse clears fastreuseport; a wrong hint would let a later bind skip the conflict check.
void inet_csk_update_fastreuse(sock *sk, tcp_bind_bucket *tb, tcp_bind2_bucket *tb2)
{
    bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;
    if (hlist_empty(&tb->bhash2)) {
        tb->fastreuse = reuse ? 1 : 0;
        if (sk->sk_reuseport) {
            tb->fastreuseport = 1;
            fastreuse_record(tb, sk);
        } else {
            tb->fastreuseport = 0;
        }
    } else {
        if (!reuse)
            tb->fastreuse = 0;
        if (sk->sk_reuseport) {
            if (!sk_reuseport_match(tb, sk)) {
                // The joining sock has port reuse but doesn't fit the hint, so the hint can no
                // longer speak for the whole bucket. It is re-armed in the strict form, tied to
                // this sock's address.
                tb->fastreuseport = 2;
                fastreuse_record(tb, sk);
            }
        } else {
            tb->fastreuseport = 0;
        }
    }
    // The address bucket carries a copy of the hints, refreshed whenever the port bucket's change
    // here.
    tb2->fastreuse = tb->fastreuse;
    tb2->fastreuseport = tb->fastreuseport;
}

// Binds sk to port snum, or to a port it picks itself when snum is 0. It finds or creates the port
// bucket, then the address bucket, checks for clashes, updates the hints and links the sock.
// Returns 0, -EADDRINUSE or -ENOMEM; buckets created on the way are taken down again on failure.
int inet_csk_get_port(sock *sk, unsigned short snum)
{
    inet_hash_tables *hinfo = tcp_or_dccp_get_hashinfo(sk);
    // A listening sock doesn't count as reusable, so a call from inet_csk_listen_start is judged
    // more strictly than the earlier bind.
    bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;
    bool found_port = false, check_bind_conflict = true, bhash_created = false, bhash2_created = false;
    int ret = -EADDRINUSE, port = snum, l3mdev = 0;
    net *net = sock_net(sk);
    tcp_bind_bucket *tb = nullptr;
    tcp_bind2_bucket *tb2 = nullptr;
    inet_bind_hashbucket *head, *head2 = nullptr;

    if (!port) {
        head = inet_csk_find_open_port(sk, &tb, &tb2, &head2, &port);
        if (!head)
            return ret;
        // A port from the search has already been checked, so the conflict checks below are
        // skipped for it. Bottom halves are already off on this path, which is why only the other
        // branch turns them off.
        found_port = true;
        if (tb && tb2)
            goto success;
        if (tb)
            goto have_tb;
    } else {
        head = &hinfo->bhash[inet_bhashfn(net, u16(port), hinfo->bhash_size)];
        local_bh_disable();
        tb = bind_bucket_find(head, net, u16(port), l3mdev);
        if (tb)
            goto have_tb;
    }
    tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, u16(port), l3mdev);
    if (!tb) {
        ret = -ENOMEM;
        goto fail_unlock;
    }
    bhash_created = true;
have_tb:
    if (!found_port) {
        // The hints count only when the bucket already has address buckets. A forced-reuse sock
        // skips the check in the same way.
        if (!hlist_empty(&tb->bhash2) &&
            ((tb->fastreuse > 0 && reuse) || sk->sk_reuse == SK_FORCE_REUSE || sk_reuseport_match(tb, sk)))
            check_bind_conflict = false;
        // With a requested port the checks are relaxed and port sharing is allowed, unlike in the
        // automatic search.
        if (check_bind_conflict && inet_use_hash2_on_bind(sk) &&
            inet_bhash2_addr_any_conflict(sk, port, l3mdev, true, true))
            goto fail_unlock;
        head2 = inet_bhashfn_portaddr(hinfo, sk, net, u16(port));
        tb2 = inet_bind2_bucket_find(head2, net, u16(port), l3mdev, sk);
    }
    if (!tb2) {
        // A wildcard sock can still fail the check below after this, since that check walks the
        // other address buckets too; hence the flag that has the new bucket removed on failure.
        tb2 = inet_bind2_bucket_create(hinfo->bind2_bucket_cachep, net, head2, tb, sk);
        if (!tb2) {
            ret = -ENOMEM;
            goto fail_unlock;
        }
        bhash2_created = true;
    }
    if (!found_port && check_bind_conflict && inet_csk_bind_conflict(sk, tb, tb2, true, true))
        goto fail_unlock;
success:
    inet_csk_update_fastreuse(sk, tb, tb2);
    // A sock that was bound earlier and now starts to listen comes through here again with its
    // buckets set. Linking it twice would corrupt the owner list; the warnings check that the
    // lookup led back to the same buckets.
    if (!inet_csk(sk)->icsk_bind_hash)
        inet_bind_hash(sk, tb, tb2, u16(port));
    WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
    WARN_ON(inet_csk(sk)->icsk_bind2_hash != tb2);
    local_bh_enable();
    return 0;
fail_unlock:
    // The address bucket goes first, because it was created on top of the port bucket. Buckets
    // that existed before the call are left alone.
    if (bhash2_created)
        inet_bind2_bucket_destroy(hinfo->bind2_bucket_cachep, tb2);
    if (bhash_created)
        inet_bind_bucket_destroy(tb);
    local_bh_enable();
    return ret;
}

// ---- listening and accepting ------------------------------------------------------------------------

int inet_csk_listen_start(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    // Children inherit the upper-layer protocol through its clone hook, so a sock whose protocol
    // has none can't become a listener.
    if (icsk->icsk_ulp_ops && !icsk->icsk_ulp_ops->clone)
        return -EINVAL;
    request_sock_queue *q = &icsk->icsk_accept_queue;
    // The lists are reset without being freed, so they must be empty on entry.
    q->rskq_accept_head = q->rskq_accept_tail = nullptr;
    q->fastopenq_rskq_rst_head = q->fastopenq_rskq_rst_tail = nullptr;
    q->fastopenq_qlen = 0;
    WRITE_ONCE(sk->sk_ack_backlog, 0u);
    memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));
    // The state changes before get_port runs, because the port rules treat a listener differently.
    // Lookups can't find the sock as a listener until hash puts it in the table, which happens
    // after the port has been confirmed.
    inet_sk_state_store(sk, TCP_LISTEN);
    int err = sk->sk_prot->get_port(sk, inet_num(sk));
    if (!err) {
        // The port number is read again since get_port may have chosen one. inet_num is in host
        // order and inet_sport in network order.
        inet_sk(sk)->inet_sport = cpu_to_be16(inet_num(sk)).raw;
        sk_dst_reset(sk);
        err = sk->sk_prot->hash(sk);
        if (!err)
            return 0;
    }
    inet_sk_set_state(sk, TCP_CLOSE);
    return err;
}

// Sleeps until a child is queued, the sock stops listening, a signal or the time-out.
static int inet_csk_wait_for_connect(sock *sk, long timeo)
{
    inet_conn_sock *icsk = inet_csk(sk);
    int err;
    for (;;) {
        wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        // The task queues itself before it drops the sock lock and tests the queue. A child added
        // in between then wakes it, whereas testing first could lose that wake-up and sleep on.
        // The exclusive wait keeps one new child from waking every waiter.
        prepare_to_wait_exclusive(&sk_sleep_wq(sk)->wait, &wait, TASK_INTERRUPTIBLE);
        release_sock(sk);
        if (reqsk_queue_empty(&icsk->icsk_accept_queue))
            timeo = schedule_timeout(timeo);
        lock_sock(sk);
        finish_wait(&sk_sleep_wq(sk)->wait, &wait);
        // The order of the tests sets the priority: a queued child wins over a closed listener,
        // that over a signal, and that over the time-out. Another waiter may have taken the child,
        // in which case the loop sleeps again with the time left.
        err = 0;
        if (!reqsk_queue_empty(&icsk->icsk_accept_queue))
            break;
        err = -EINVAL;
        if (sk->sk_state != TCP_LISTEN)
            break;
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            break;
        err = -EAGAIN;
        if (!timeo)
            break;
    }
    return err;
}

// Takes the oldest finished child off the queue, waiting for one unless O_NONBLOCK is set or the
// receive time-out is 0. On failure it returns null and leaves the reason in arg->err.
sock *inet_csk_accept(sock *sk, proto_accept_arg *arg)
{
    inet_conn_sock *icsk = inet_csk(sk);
    request_sock_queue *queue = &icsk->icsk_accept_queue;
    request_sock *req = nullptr;
    sock *newsk = nullptr;
    int error;
    lock_sock(sk);
    error = -EINVAL;
    if (sk->sk_state != TCP_LISTEN)
        goto out_err;
    if (reqsk_queue_empty(queue)) {
        long timeo = (arg->flags & O_NONBLOCK) ? 0 : sk->sk_rcvtimeo;
        error = -EAGAIN;
        if (!timeo)
            goto out_err;
        error = inet_csk_wait_for_connect(sk, timeo);
        if (error)
            goto out_err;
    }
    // The sock lock has been held since the queue was last seen non-empty, so the head can't be
    // null here.
    req = queue->rskq_accept_head;
    WRITE_ONCE(queue->rskq_accept_head, req->dl_next);
    if (!queue->rskq_accept_head)
        queue->rskq_accept_tail = nullptr;
    WRITE_ONCE(sk->sk_ack_backlog, sk->sk_ack_backlog - 1);
    arg->is_empty = !queue->rskq_accept_head;
    newsk = req->sk;
    if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
        local_bh_disable();
        // A fast-open child can be accepted before its handshake ends, and the request is still
        // needed until then. The flag is tested again with bottom halves off as it may have
        // changed. Clearing req->sk marks the child as taken, and clearing req keeps the put below
        // from releasing the request.
        if (tcp_rsk(req)->tfo_listener) {
            req->sk = nullptr;
            req = nullptr;
        }
        local_bh_enable();
    }
    release_sock(sk);
    if (req)
        reqsk_put(req);
    return newsk;
out_err:
    release_sock(sk);
    arg->err = error;
    return nullptr;
}

// ---- requests -----------------------------------------------------------------------------------------

void __reqsk_free(request_sock *req)
{
    req->rsk_ops->destructor(req);
    if (req->rsk_listener)
        sock_put(req->rsk_listener);
    kfree(req->saved_syn);
    kmem_cache_free(req->rsk_ops->slab, req);
}

void reqsk_put(request_sock *req)
{
    if (refcount_dec_and_test(&req->__req_common.skc_refcnt))
        __reqsk_free(req);
}

// Allocates a request and sets its fields to their starting values. With attach_listener the
// request holds a reference on the listener, which __reqsk_free returns.
request_sock *inet_reqsk_alloc(const reqsk_ops *ops, sock *sk_listener, bool attach_listener)
{
    auto *req = static_cast<request_sock *>(kmem_cache_alloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN));
    if (!req)
        return nullptr;
    req->rsk_listener = nullptr;
    if (attach_listener) {
        // The listener may already be on its way out; a count of zero must not be revived, so the
        // allocation is undone instead.
        if (!refcount_inc_not_zero(&sk_listener->sk_refcnt)) {
            kmem_cache_free(ops->slab, req);
            return nullptr;
        }
        req->rsk_listener = sk_listener;
    }
    req->rsk_ops = ops;
    req->__req_common.skc_prot = sk_listener->sk_prot;
    req->__req_common.skc_node.prev_link = nullptr;
    req->__req_common.skc_node.next = nullptr;
    req->__req_common.skc_tx_queue_mapping = NO_QUEUE_MAPPING;
    req->saved_syn = nullptr;
    req->syncookie = 0;
    req->num_timeout = 0;
    req->num_retrans = 0;
    req->timeout = 0;
    req->sk = nullptr;
    // The count stays 0 until the request is published. The code that hashes or queues it sets the
    // real number of references.
    refcount_set(&req->__req_common.skc_refcnt, 0);
    req->ireq_opt = nullptr;
    req->pktopts = nullptr;
    req->__req_common.skc_cookie = 0;
    req->__req_common.skc_state = TCP_NEW_SYN_RECV;
    req->__req_common.skc_net = sock_net(sk_listener);
    req->__req_common.skc_family = sk_listener->sk_family;
    req->req_acked = 0;
    if (sk_listener->sk_protocol == IPPROTO_TCP)
        tcp_rsk(req)->tfo_listener = 0;
    return req;
}

// Copies a request for another listener. The caller's reference on sk is used up either way: the
// clone keeps it as rsk_listener, or it is dropped when memory runs out. The caller must set a new
// reference count, and also set up the timer if it wants one.
request_sock *inet_reqsk_clone(request_sock *req, sock *sk)
{
    auto *nreq = static_cast<request_sock *>(kmem_cache_alloc(req->rsk_ops->slab, GFP_ATOMIC | __GFP_NOWARN));
    if (!nreq) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPMIGRATEREQFAILURE);
        sock_put(sk);
        return nullptr;
    }
    // The byte copy leaves both requests pointing at the same saved_syn, ireq_opt and pktopts. One
    // of the pair must go through reqsk_migrate_reset before it is freed, or the buffers are
    // released twice.
    memcpy(nreq, req, req->rsk_ops->obj_size);
    nreq->rsk_listener = sk;
    nreq->__req_common.skc_node.prev_link = nullptr;
    nreq->__req_common.skc_node.next = nullptr;
    // The fast-open child points back at its request, so it has to follow the clone.
    if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(nreq)->tfo_listener)
        tcp_sk(nreq->sk)->fastopen_request_sock = nreq;
    return nreq;
}

// Takes the request out of the hash and reports whether this call did it. The test is repeated
// with bottom halves off, so that of several contenders one gets true and does the accounting.
static bool reqsk_queue_unlink(request_sock *req)
{
    bool found = false;
    if (!hlist_unhashed(&req->__req_common.skc_node)) {
        local_bh_disable();
        if (!hlist_unhashed(&req->__req_common.skc_node)) {
            hlist_del_init_rcu(&req->__req_common.skc_node);
            found = true;
        }
        local_bh_enable();
    }
    return found;
}

// young counts requests that haven't timed out yet and qlen counts the pending ones. A request
// leaves young at its first time-out, so it is subtracted here only if num_timeout is still 0.
static void reqsk_queue_removed(request_sock_queue *queue, const request_sock *req)
{
    if (req->num_timeout == 0)
        atomic_dec(&queue->young);
    atomic_dec(&queue->qlen);
}

static void reqsk_queue_added(request_sock_queue *queue)
{
    atomic_inc(&queue->young);
    atomic_inc(&queue->qlen);
}

// Withdraws a pending request and gives back the references of the hash and of a timer that was
// still pending. The caller's own reference stays.
static bool __inet_csk_reqsk_queue_drop(sock *sk, request_sock *req, bool from_timer)
{
    bool unlinked = reqsk_queue_unlink(req);
    // The timer handler must not come this way, because timer_delete_sync would wait for the
    // handler that is calling it. It drops the timer's reference itself.
    if (!from_timer && timer_delete_sync(&req->rsk_timer))
        reqsk_put(req);
    if (unlinked) {
        reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
        reqsk_put(req);
    }
    return unlinked;
}

bool inet_csk_reqsk_queue_drop(sock *sk, request_sock *req) { return __inet_csk_reqsk_queue_drop(sk, req, false); }

void inet_csk_reqsk_queue_drop_and_put(sock *sk, request_sock *req)
{
    inet_csk_reqsk_queue_drop(sk, req);
    reqsk_put(req);
}

static void reqsk_queue_migrated(request_sock_queue *queue, const request_sock *req)
{
    if (req->num_timeout == 0)
        atomic_inc(&queue->young);
    atomic_inc(&queue->qlen);
}

// Makes a request forget the buffers it shares with its clone, leaving the other one as their
// owner. Run it on whichever of the two is about to be dropped.
static void reqsk_migrate_reset(request_sock *req)
{
    req->saved_syn = nullptr;
    req->ireq_opt = nullptr;
    req->pktopts = nullptr;
}

// Runs when a SYN-ACK went unanswered: it resends and re-arms with a longer delay, or gives the
// request up. If the listener has closed meanwhile, the request is first cloned onto another
// member of its reuseport group. oreq stays the request whose timer fired, while req, queue and
// net switch to the clone's side.
void reqsk_timer_handler(timer_list *t)
{
    request_sock *req = reinterpret_cast<request_sock *>(reinterpret_cast<char *>(t) -
                                                         offsetof(request_sock, rsk_timer));
    request_sock *nreq = nullptr, *oreq = req;
    sock *sk_listener = req->rsk_listener;
    inet_conn_sock *icsk = inet_csk(sk_listener);
    request_sock_queue *queue = &icsk->icsk_accept_queue;
    net *net = sock_net(sk_listener);
    int max_syn_ack_retries, qlen, expire = 0, resend = 0;

    if (READ_ONCE(sk_listener->sk_state) != TCP_LISTEN) {
        sock *nsk = reuseport_migrate_sock(sk_listener, req_to_sk(req), nullptr);
        if (!nsk)
            goto drop;
        nreq = inet_reqsk_clone(req, nsk);
        if (!nreq)
            goto drop;
        // One reference each for the hash and the timer, plus one for this handler. Without the
        // third, the clone could be freed by others as soon as it is hashed, while it is still in
        // use here.
        refcount_set(&nreq->__req_common.skc_refcnt, 3);
        timer_setup(&nreq->rsk_timer, reqsk_timer_handler, TIMER_PINNED);
        reqsk_queue_migrated(&inet_csk(nsk)->icsk_accept_queue, req);
        req = nreq;
        sk_listener = nsk;
        icsk = inet_csk(sk_listener);
        queue = &icsk->icsk_accept_queue;
        net = sock_net(sk_listener);
    }

    max_syn_ack_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries
                                                 : READ_ONCE(net->ipv4.sysctl_tcp_synack_retries);
    qlen = atomic_read(&queue->qlen);
    {
        int backlog = int(READ_ONCE(sk_listener->sk_max_ack_backlog));
        // When more than half the backlog is pending (with a floor of 8), old requests get fewer
        // retries so that young ones have room. With qlen 10, backlog 16, 5 retries and 1 young
        // request, young goes 2, 4, 8 and the limit falls to 2. With 6 young ones the first
        // comparison is 10 < 12 and the limit stays at 5.
        if ((qlen << 1) > (backlog > 8 ? backlog : 8)) {
            int young = atomic_read(&queue->young) << 1;
            while (max_syn_ack_retries > 2) {
                if (qlen < young)
                    break;
                max_syn_ack_retries--;
                young <<= 1;
            }
        }
    }
    {
        u8 defer = READ_ONCE(queue->rskq_defer_accept);
        if (defer) {
            // With deferred accept, a request whose ACK has arrived waits for data beyond the
            // normal limit, up to defer time-outs. Resending pauses meanwhile and resumes one
            // time-out before the end, which gives the peer a last chance.
            expire = req->num_timeout >= max_syn_ack_retries && (!req->req_acked || req->num_timeout >= defer);
            resend = !req->req_acked || req->num_timeout >= defer - 1;
        } else {
            expire = req->num_timeout >= max_syn_ack_retries;
            resend = 1;
        }
    }
    tcp_syn_ack_timeout(req);

    // The request lives on if it hasn't expired and there was nothing to resend, or the resend
    // worked, or the ACK has already come, in which case a failed resend doesn't matter.
    if (!expire && (!resend || !tcp_rtx_synack(sk_listener, req) || req->req_acked)) {
        if (req->num_retrans > 1 && tcp_rsk(req)->accecn_ok)
            tcp_rsk(req)->req_accecn_fail_mode |= 0x1;
        if (req->num_timeout++ == 0)
            atomic_dec(&queue->young);
        // The delay doubles with each time-out: num_timeout was just raised, so after the first
        // wait of T come 2T and 4T, up to icsk_rto_max. The 64-bit type keeps the shift from
        // overflowing before the cap applies.
        u64 timeo = u64(req->timeout) << req->num_timeout;
        if (timeo > icsk->icsk_rto_max)
            timeo = icsk->icsk_rto_max;
        mod_timer(&req->rsk_timer, jiffies + static_cast<unsigned long>(timeo));
        if (!nreq)
            return;
        // Puts the clone in the hash in place of the old request. Failure means that the old one
        // was no longer there to replace, so the clone has no claim to the connection; its timer
        // was just armed and must be stopped before it is freed.
        if (!inet_ehash_insert(req_to_sk(nreq), req_to_sk(oreq), nullptr)) {
            inet_csk_reqsk_queue_drop(sk_listener, nreq);
            goto no_ownership;
        }
        NET_INC_STATS(net, EXT_MIB_TCPMIGRATEREQSUCCESS);
        // The clone now owns the shared buffers. The old request leaves the old listener's counts,
        // and then the timer's reference on it and the handler's reference on the clone are
        // returned.
        reqsk_migrate_reset(oreq);
        reqsk_queue_removed(&inet_csk(oreq->rsk_listener)->icsk_accept_queue, oreq);
        reqsk_put(oreq);
        reqsk_put(nreq);
        return;
    }
no_ownership:
    if (nreq) {
        // The clone was counted on the new listener before it was hashed, so the count is undone
        // here. The buffers stay with the old request, which is dropped next.
        reqsk_migrate_reset(nreq);
        reqsk_queue_removed(queue, nreq);
        __reqsk_free(nreq);
        NET_INC_STATS(net, EXT_MIB_TCPMIGRATEREQFAILURE);
    }
drop:
    // The listener is read from oreq because sk_listener may by now point to the new one. The put
    // after it returns the reference held by the timer.
    __inet_csk_reqsk_queue_drop(oreq->rsk_listener, oreq, true);
    reqsk_put(oreq);
}

// Publishes a new request and starts its SYN-ACK timer. If insertion fails, it returns false with
// no timer running and nothing counted, and the request stays with the caller.
bool inet_csk_reqsk_queue_hash_add(sock *sk, request_sock *req)
{
    bool found_dup_sk = false;
    if (!inet_ehash_insert(req_to_sk(req), nullptr, &found_dup_sk))
        return false;
    req->timeout = TCP_TIMEOUT_INIT;
    timer_setup(&req->rsk_timer, reqsk_timer_handler, TIMER_PINNED);
    mod_timer(&req->rsk_timer, jiffies + req->timeout);
    // One reference for the hash, one for the timer and one for the caller, matching the puts in
    // inet_csk_reqsk_queue_drop_and_put.
    refcount_set(&req->__req_common.skc_refcnt, 3);
    reqsk_queue_added(&inet_csk(sk)->icsk_accept_queue);
    return true;
}

// Kills a child that nobody will accept. The orphan count goes up here because
// inet_csk_destroy_sock lowers it again.
void inet_child_forget(sock *sk, request_sock *req, sock *child)
{
    sk->sk_prot->disconnect(child, O_NONBLOCK);
    sock_orphan(child);
    tcp_orphan_count_inc();
    if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener)
        tcp_sk(child)->fastopen_request_sock = nullptr;
    inet_csk_destroy_sock(child);
}

// Appends a finished child to the accept queue. If the listener has stopped meanwhile, the child
// is already destroyed when this returns null, so the caller must not call inet_child_forget
// again.
sock *inet_csk_reqsk_queue_add(sock *sk, request_sock *req, sock *child)
{
    request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    if (READ_ONCE(sk->sk_state) != TCP_LISTEN) {
        inet_child_forget(sk, req, child);
        return nullptr;
    }
    req->sk = child;
    req->dl_next = nullptr;
    if (!queue->rskq_accept_head)
        WRITE_ONCE(queue->rskq_accept_head, req);
    else
        queue->rskq_accept_tail->dl_next = req;
    queue->rskq_accept_tail = req;
    WRITE_ONCE(sk->sk_ack_backlog, sk->sk_ack_backlog + 1);
    return child;
}

// Hands a finished child to the listener sk, which can differ from the one the request arrived on.
// Returns the child if it was queued; otherwise it unlocks the child, drops a reference and
// returns null. own_req is false when another child has already claimed the request.
sock *inet_csk_complete_hashdance(sock *sk, sock *child, request_sock *req, bool own_req)
{
    if (own_req) {
        inet_csk_reqsk_queue_drop(req->rsk_listener, req);
        // The drop counts only a request that it unlinks itself. This line therefore relies on the
        // request having left the hash already when own_req is true; otherwise it would be
        // subtracted twice.
        reqsk_queue_removed(&inet_csk(req->rsk_listener)->icsk_accept_queue, req);
        if (sk != req->rsk_listener) {
            // The clone takes over a listener reference, so one is obtained for it first.
            sock_hold(sk);
            request_sock *nreq = inet_reqsk_clone(req, sk);
            if (!nreq) {
                inet_child_forget(sk, req, child);
                goto child_put;
            }
            // The clone is neither hashed nor timed, so the accept queue holds its single
            // reference.
            refcount_set(&nreq->__req_common.skc_refcnt, 1);
            if (inet_csk_reqsk_queue_add(sk, nreq, child)) {
                NET_INC_STATS(sock_net(sk), EXT_MIB_TCPMIGRATEREQSUCCESS);
                reqsk_migrate_reset(req);
                reqsk_put(req);
                return child;
            }
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPMIGRATEREQFAILURE);
            reqsk_migrate_reset(nreq);
            __reqsk_free(nreq);
        } else if (inet_csk_reqsk_queue_add(sk, req, child)) {
            return child;
        }
    }
child_put:
    release_sock(child);
    sock_put(child);
    return nullptr;
}

// Empties the accept queue of a closing listener. Each child moves to another listener of the
// reuseport group if one will take it, and is destroyed otherwise.
void inet_csk_listen_stop(sock *sk)
{
    request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    request_sock *next, *req;
    req = queue->rskq_accept_head;
    queue->rskq_accept_head = queue->rskq_accept_tail = nullptr;
    while (req) {
        sock *child = req->sk;
        next = req->dl_next;
        local_bh_disable();
        WARN_ON(sock_owned_by_user(child));
        // Destroying the child drops a reference, so an extra one keeps it valid until the end of
        // the round.
        sock_hold(child);
        WRITE_ONCE(sk->sk_ack_backlog, sk->sk_ack_backlog - 1);
        sock *nsk = reuseport_migrate_sock(sk, child, nullptr);
        request_sock *nreq = nullptr;
        if (nsk) {
            nreq = inet_reqsk_clone(req, nsk);
            if (nreq) {
                refcount_set(&nreq->__req_common.skc_refcnt, 1);
                if (inet_csk_reqsk_queue_add(nsk, nreq, child)) {
                    NET_INC_STATS(sock_net(nsk), EXT_MIB_TCPMIGRATEREQSUCCESS);
                    reqsk_migrate_reset(req);
                    // The new listener's waiters know nothing of the moved child until they are
                    // woken.
                    nsk->sk_data_ready(nsk);
                } else {
                    NET_INC_STATS(sock_net(nsk), EXT_MIB_TCPMIGRATEREQFAILURE);
                    reqsk_migrate_reset(nreq);
                    __reqsk_free(nreq);
                }
            }
        }
        // nreq serves purely as a flag here, since it may have been freed just above. Once a clone
        // existed, inet_csk_reqsk_queue_add has either queued the child or destroyed it, so
        // destroying it here would be a second time.
        if (!nreq)
            inet_child_forget(sk, req, child);
        reqsk_put(req);
        local_bh_enable();
        sock_put(child);
        req = next;
    }
    if (queue->fastopenq_rskq_rst_head) {
        local_bh_disable();
        req = queue->fastopenq_rskq_rst_head;
        // The list is detached with bottom halves off and released afterwards at leisure.
        queue->fastopenq_rskq_rst_head = queue->fastopenq_rskq_rst_tail = nullptr;
        local_bh_enable();
        while (req) {
            next = req->dl_next;
            reqsk_put(req);
            req = next;
        }
    }
    WARN_ON_ONCE(sk->sk_ack_backlog);
}

// ---- children --------------------------------------------------------------------------------------------

sock *inet_csk_clone_lock(const sock *sk, const request_sock *req, gfp_t priority)
{
    sock *newsk = sk_clone_lock(sk, priority);
    if (!newsk)
        return nullptr;
    inet_conn_sock *newicsk = inet_csk(newsk);
    request_sock *r = const_cast<request_sock *>(req);
    // The child isn't on the owner list of the listener's buckets. Keeping the pointers would make
    // it look bound when it isn't linked.
    newicsk->icsk_bind_hash = nullptr;
    newicsk->icsk_bind2_hash = nullptr;
    inet_dport(newsk) = ir_rmt_port(r);
    inet_num(newsk) = ir_num(r);
    inet_sk(newsk)->inet_sport = cpu_to_be16(ir_num(r)).raw;
    sock_reset_flag(newsk, SOCK_RCU_FREE);
    newsk->sk_bound_dev_if = ir_iif(r);
    inet_daddr(newsk) = ir_rmt_addr(r);
    inet_rcv_saddr(newsk) = ir_loc_addr(r);
    inet_sk(newsk)->inet_saddr = ir_loc_addr(r);
    newsk->__sk_common.skc_v6_daddr = req->__req_common.skc_v6_daddr;
    newsk->__sk_common.skc_v6_rcv_saddr = req->__req_common.skc_v6_rcv_saddr;
    newsk->sk_mark = req->ir_mark;
    newsk->__sk_common.skc_cookie = req->__req_common.skc_cookie;
    // The multicast list belongs to the listener; sharing the pointer would give it two owners.
    inet_sk(newsk)->mc_list = nullptr;
    newicsk->icsk_retransmits = 0;
    newicsk->icsk_backoff = 0;
    newicsk->icsk_probes_out = 0;
    newicsk->icsk_probes_tstamp = 0;
    // The child must not see the listener's queued requests as its own.
    memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));
    inet_sk_set_state(newsk, TCP_SYN_RECV);
    // inet_csk_listen_start has made sure that a listener with an upper-layer protocol has this
    // hook.
    if (newicsk->icsk_ulp_ops && newicsk->icsk_ulp_ops->clone)
        newicsk->icsk_ulp_ops->clone(req, newsk, priority);
    return newsk;
}

// Finds the route back to the peer of a request. The addresses come from the request and the type
// of service and flags from the listener. Returns null if there is no route; otherwise the caller
// owns the reference on the result.
static dst_entry *inet_csk_route_flow(const sock *sk, flowi4 *fl4, const request_sock *req)
{
    request_sock *r = const_cast<request_sock *>(req);
    net *net = r->__req_common.skc_net;
    const ip_opts_rcu *opt = req->ireq_opt;
    // With source routing the packet goes to the first hop of the list rather than straight to the
    // peer.
    u32 daddr = opt && opt->opt.srr ? opt->opt.faddr : ir_rmt_addr(r);
    flowi4_init_output(fl4, ir_iif(r), req->ir_mark, ip_sock_rt_tos(sk), ip_sock_rt_scope(sk), IPPROTO_TCP,
                       inet_sk_flowi_flags(sk), daddr, ir_loc_addr(r), ir_rmt_port(r),
                       cpu_to_be16(ir_num(r)).raw, sk->sk_uid);
    rtable *rt = ip_route_output_flow(net, fl4, sk);
    if (IS_ERR(rt)) {
        IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
        return nullptr;
    }
    // Strict source routing demands that the next hop is directly reachable, so a route through a
    // gateway is refused and its reference returned.
    if (opt && (opt->opt.flags & IPOPT_F_STRICT) && rt->rt_uses_gateway) {
        ip_rt_put(rt);
        IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
        return nullptr;
    }
    return &rt->dst;
}

dst_entry *inet_csk_route_req(const sock *sk, flowi4 *fl4, const request_sock *req)
{
    return inet_csk_route_flow(sk, fl4, req);
}

dst_entry *inet_csk_route_child_sock(const sock *sk, sock *newsk, const request_sock *req)
{
    // The flow is written into the child itself, where inet_csk_update_pmtu later uses it to
    // rebuild the route.
    return inet_csk_route_flow(sk, &inet_sk(newsk)->cork.fl, req);
}

// ---- destruction -----------------------------------------------------------------------------------------

void inet_csk_destroy_sock(sock *sk)
{
    WARN_ON(sk->sk_state != TCP_CLOSE);
    WARN_ON(!sock_flag(sk, SOCK_DEAD));
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    WARN_ON(inet_num(sk) && !inet_csk(sk)->icsk_bind_hash);
    sk->sk_prot->destroy(sk);
    sk_stream_kill_queues(sk);
    tcp_orphan_count_dec();
    sock_put(sk);
}

void inet_csk_prepare_for_destroy_sock(sock *sk)
{
    sock_set_flag(sk, SOCK_DEAD);
    tcp_orphan_count_inc();
}

// Prepares a freshly cloned, still locked child for destruction when its setup failed. It releases
// the lock and one reference, leaving the last one to inet_csk_destroy_sock.
void inet_csk_prepare_forced_close(sock *sk)
{
    release_sock(sk);
    sock_put(sk);
    inet_csk_prepare_for_destroy_sock(sk);
    // The child may have a port number without a bind bucket, which would trip the warning in
    // inet_csk_destroy_sock.
    inet_num(sk) = 0;
}

// ---- timers -------------------------------------------------------------------------------------------------

void inet_csk_init_xmit_timers(sock *sk, void (*retransmit_handler)(timer_list *),
                               void (*delack_handler)(timer_list *), void (*keepalive_handler)(timer_list *))
{
    inet_conn_sock *icsk = inet_csk(sk);
    timer_setup(&sk->sk_timer, retransmit_handler, 0);
    timer_setup(&icsk->icsk_delack_timer, delack_handler, 0);
    timer_setup(&icsk->icsk_keepalive_timer, keepalive_handler, 0);
    icsk->icsk_pending = 0;
    icsk->icsk_ack.pending = 0;
}

void inet_csk_clear_xmit_timers(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    // The pending marks are cleared before the timers are stopped, so a handler that is already
    // running finds no work marked.
    icsk->icsk_pending = 0;
    icsk->icsk_ack.pending = 0;
    sk_stop_timer(sk, &sk->sk_timer);
    sk_stop_timer(sk, &icsk->icsk_delack_timer);
    sk_stop_timer(sk, &icsk->icsk_keepalive_timer);
}

// Like inet_csk_clear_xmit_timers, but waits for running handlers to finish. The caller must
// therefore not hold a lock that a handler needs.
void inet_csk_clear_xmit_timers_sync(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    icsk->icsk_pending = 0;
    icsk->icsk_ack.pending = 0;
    sk_stop_timer_sync(sk, &sk->sk_timer);
    sk_stop_timer_sync(sk, &icsk->icsk_delack_timer);
    sk_stop_timer_sync(sk, &icsk->icsk_keepalive_timer);
}

// ---- path MTU ------------------------------------------------------------------------------------------------

dst_entry *inet_csk_rebuild_route(sock *sk, flowi4 *fl4)
{
    inet_sock *inet = inet_sk(sk);
    const ip_opts_rcu *opt = inet->inet_opt;
    u32 daddr = inet_daddr(sk);
    if (opt && opt->opt.srr)
        daddr = opt->opt.faddr;
    rtable *rt = ip_route_output_ports(sock_net(sk), fl4, sk, daddr, inet->inet_saddr, inet_dport(sk),
                                       inet->inet_sport, sk->sk_protocol, ip_sock_rt_tos(sk), sk->sk_bound_dev_if);
    if (IS_ERR(rt))
        return nullptr;
    sk_setup_caps(sk, &rt->dst);
    return &rt->dst;
}

// Applies a new path MTU to the sock's route and returns the route to use from then on, or null if
// there is none.
dst_entry *inet_csk_update_pmtu(sock *sk, u32 mtu)
{
    flowi4 *fl4 = &inet_sk(sk)->cork.fl;
    dst_entry *dst = __sk_dst_check(sk, 0);
    if (!dst) {
        dst = inet_csk_rebuild_route(sk, fl4);
        if (!dst)
            return nullptr;
    }
    if (dst->ops && dst->ops->update_pmtu)
        dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);
    // The update may have made the cached route obsolete, so it is checked again and rebuilt if
    // needed; returning the earlier pointer could hand out a stale route.
    dst = __sk_dst_check(sk, 0);
    if (!dst)
        dst = inet_csk_rebuild_route(sk, fl4);
    return dst;
}

} // namespace vorel
