// IPv6 connection socks in the connection tables IPv4 uses: the IPv6 established hash, the
// established and listener lookups (IPv4 listeners never take IPv6 packets; dual-stack IPv6
// listeners are found for IPv4 packets by the IPv4 lookup), reuseport selection,
// connect-time hashing with its uniqueness check, and the routes of IPv6 connection socks.
// As on the IPv4 side, writers run with bottom halves off and readers in softirq context on
// this uniprocessor build, so a chain never changes under a walker.
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/dst.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inet6_hashtables.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jhash.h>
#include <vorel/kernel.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/secure_seq.h>
#include <vorel/snmp.h>
#include <vorel/smp.h>
#include <vorel/sock_reuseport.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <uapi/vorel/in.h>

namespace vorel {

constinit u32 inet6_ehash_secret = 0;
constinit u32 ipv6_hash_secret = 0;
static constinit bool inet6_secrets_drawn = false;

// Both secrets are drawn on the first call; later calls leave them alone. A second draw would
// change the hash of every four-tuple and strand the socks already in the established hash. The
// separate flag records the draw because zero is itself a possible random value.
void inet6_init_ehash_secret()
{
    if (inet6_secrets_drawn)
        return;
    inet6_ehash_secret = get_random_u32();
    ipv6_hash_secret = get_random_u32();
    inet6_secrets_drawn = true;
}

namespace {

// Word i covers address bytes 4*i to 4*i+3, in memory order. memcpy makes no alignment demand on
// the address.
inline u32 in6_word(const in6_addr *a, int i)
{
    u32 w;
    memcpy(&w, a->s6_addr + 4 * i, 4);
    return w;
}

} // namespace

// ---- hashes ---------------------------------------------------------------------------------------

u32 inet6_ehashfn(const net *net, const in6_addr *laddr, u16 lport_host, const in6_addr *faddr, u16 fport)
{
    // The eight address words and the foreign port go through two mix rounds and a final one, all
    // seeded with the secret. net_hash_mix folds the namespace into the first word, so equal
    // four-tuples in different namespaces normally hash apart.
    u32 a = ipv6_hash_secret, b = ipv6_hash_secret, c = ipv6_hash_secret;
    a += in6_word(laddr, 0) ^ net_hash_mix(net);
    b += in6_word(laddr, 1);
    c += in6_word(laddr, 2);
    __jhash_mix(a, b, c);
    a += in6_word(laddr, 3);
    b += in6_word(faddr, 0);
    c += in6_word(faddr, 1);
    __jhash_mix(a, b, c);
    a += in6_word(faddr, 2);
    b += in6_word(faddr, 3);
    c += u32(fport);
    __jhash_final(a, b, c);
    // The local port is added after the mixing, so for fixed addresses and foreign port the hash
    // for port p is the hash for port 0 plus p, modulo 2^32. inet6_hash_connect relies on this: it
    // hashes once with port 0, and local port 40000 then needs only hash_port0 + 40000.
    return c + lport_host;
}

// ---- lookups --------------------------------------------------------------------------------------

bool inet6_match(const net *net, const sock *sk, const in6_addr *saddr, const in6_addr *daddr, u32 ports, int dif,
                 int sdif)
{
    // The arguments are seen from an incoming packet: saddr is the peer and is compared with the
    // sock's destination, daddr is the local address. ports holds the peer port in network order
    // in the upper half and the local port in host order in the lower half. On a little-endian
    // machine peer port 443 and local port 50000 give 0xBB01C350.
    const sock_common *c = &sk->__sk_common;
    if (!net_eq(sock_net(sk), net) || c->skc_family != AF_INET6)
        return false;
    if ((u32(c->skc_dport) << 16 | c->skc_num) != ports)
        return false;
    if (!ipv6_addr_equal(&c->skc_v6_daddr, saddr) || !ipv6_addr_equal(&c->skc_v6_rcv_saddr, daddr))
        return false;
    // An unbound sock takes packets from every interface; a bound one needs its index to equal dif
    // or sdif.
    int bound = c->skc_bound_dev_if;
    return !bound || bound == dif || bound == sdif;
}

// A sock returned from here carries a reference that the caller must drop. The hash is computed
// with the packet's destination as the local side, the same orientation used when the sock was
// hashed at connect time.
sock *__inet6_lookup_established(const net *net, const in6_addr *saddr, u16 sport, const in6_addr *daddr,
                                 u16 hnum, int dif, int sdif)
{
    inet_hash_tables *h = net->ipv4.tcp_tables;
    if (!h || !h->ehash)
        return nullptr;
    u32 ports = u32(sport) << 16 | hnum;
    u32 hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
    inet_ehash_bucket *head = inet_ehash_bucket_of(h, hash);
begin:
    for (hlist_node *n = READ_ONCE(head->chain.first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node(n);
        // The stored hash is compared first because it is cheap and rejects most bucket neighbours
        // before the address compare.
        if (sk->__sk_common.skc_hash != hash || !inet6_match(net, sk, saddr, daddr, ports, dif, sdif))
            continue;
        // A count already at zero means the sock is being freed. The search ends here, and
        // __inet6_lookup then goes on to the listeners.
        if (!refcount_inc_not_zero(&sk->sk_refcnt))
            return nullptr;
        // The identity is checked again now that the reference pins the sock. If it no longer
        // matches, the reference is dropped and the walk restarts at the bucket head, since n may
        // no longer lead along this chain.
        if (!inet6_match(net, sk, saddr, daddr, ports, dif, sdif)) {
            sock_gen_put(sk);
            goto begin;
        }
        return sk;
    }
    return nullptr;
}

// The score of a listener for an IPv6 packet to (daddr, hnum): -1 when it does not qualify.
static int inet6_compute_score(sock *sk, const net *net, u16 hnum, const in6_addr *daddr, int dif, int sdif)
{
    if (!net_eq(sock_net(sk), net) || inet_num(sk) != hnum || sk->sk_family != AF_INET6)
        return -1;
    if (!ipv6_addr_equal(&sk->__sk_common.skc_v6_rcv_saddr, daddr))
        return -1;
    int bound = sk->sk_bound_dev_if;
    if (bound && bound != dif && bound != sdif)
        return -1;
    // An unbound listener scores 1 and a bound one 2, with one more when sk_incoming_cpu names
    // this CPU. An unbound listener with the CPU match thus ties at 2 with a bound one without it.
    int score = bound ? 2 : 1;
    if (READ_ONCE(sk->sk_incoming_cpu) == int(smp_processor_id()))
        score++;
    return score;
}

sock *inet6_lookup_reuseport(const net *net, sock *sk, skbuff *skb, int doff, const in6_addr *saddr, u16 sport,
                             const in6_addr *daddr, u16 hnum, inet6_ehashfn_t ehashfn)
{
    if (!sk->sk_reuseport)
        return nullptr;
    // The group member is picked by the flow's hash, so packets of one flow present the same value
    // to reuseport_select_sock.
    u32 phash = ehashfn(net, daddr, hnum, saddr, sport);
    return reuseport_select_sock(sk, phash, skb, doff);
}

static sock *inet6_lhash2_lookup(const net *net, inet_listen_hashbucket *ilb, skbuff *skb, int doff,
                                 const in6_addr *saddr, u16 sport, const in6_addr *daddr, u16 hnum, int dif,
                                 int sdif)
{
    sock *result = nullptr;
    int hiscore = 0;
    for (hlist_node *n = READ_ONCE(ilb->head.first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node(n);
        int score = inet6_compute_score(sk, net, hnum, daddr, dif, sdif);
        // The comparison is strict, so on equal scores the listener nearer the chain head wins. A
        // reuseport pick is returned at once, without scoring the rest of the chain; when the
        // group yields nothing, the listener itself stays the candidate.
        if (score > hiscore) {
            result = inet6_lookup_reuseport(net, sk, skb, doff, saddr, sport, daddr, hnum, inet6_ehashfn);
            if (result)
                return result;
            result = sk;
            hiscore = score;
        }
    }
    return result;
}

sock *inet6_lookup_run_sk_lookup(const net *net, int protocol, skbuff *skb, int doff, const in6_addr *saddr,
                                 u16 sport, const in6_addr *daddr, u16 hnum, int dif)
{
    // As for IPv4: no socket-lookup program can be attached on this build.
    return nullptr;
}

sock *inet6_lookup_listener(const net *net, skbuff *skb, int doff, const in6_addr *saddr, u16 sport,
                            const in6_addr *daddr, u16 hnum, int dif, int sdif)
{
    inet_hash_tables *h = net->ipv4.tcp_tables;
    if (!h || !h->lhash2)
        return nullptr;
    // Listeners on the exact address are tried first, and the wildcard bucket is searched only
    // when they yield nothing. An exact-address listener therefore beats a wildcard one whatever
    // their scores.
    inet_listen_hashbucket *ilb2 = &h->lhash2[ipv6_portaddr_hash(net, daddr, hnum) & h->lhash2_mask];
    sock *result = inet6_lhash2_lookup(net, ilb2, skb, doff, saddr, sport, daddr, hnum, dif, sdif);
    if (!result) {
        ilb2 = &h->lhash2[ipv6_portaddr_hash(net, &in6addr_any, hnum) & h->lhash2_mask];
        // in6addr_any stands in for the packet's destination, because the score demands an equal
        // bound address. It also enters the reuseport hash, which for wildcard listeners does not
        // depend on the local address the packet was sent to.
        result = inet6_lhash2_lookup(net, ilb2, skb, doff, saddr, sport, &in6addr_any, hnum, dif, sdif);
    }
    // An error pointer from the reuseport selection is not null, so it also skips the wildcard
    // search above; callers see it as no listener.
    if (IS_ERR(result))
        return nullptr;
    return result;
}

sock *__inet6_lookup(const net *net, skbuff *skb, int doff, const in6_addr *saddr, u16 sport,
                     const in6_addr *daddr, u16 hnum, int dif, int sdif, bool *refcounted)
{
    // refcounted tells the caller whether it owns a reference: true for an established sock, false
    // for a listener or for no result.
    sock *sk = __inet6_lookup_established(net, saddr, sport, daddr, hnum, dif, sdif);
    *refcounted = true;
    if (sk)
        return sk;
    *refcounted = false;
    return inet6_lookup_listener(net, skb, doff, saddr, sport, daddr, hnum, dif, sdif);
}

sock *inet6_lookup(const net *net, skbuff *skb, int doff, const in6_addr *saddr, u16 sport, const in6_addr *daddr,
                   u16 dport, int dif)
{
    bool refcounted;
    // dport arrives in network order and is converted, as the lookups want the local port in host
    // order; sport stays in network order. A listener gets its reference here, so a non-null
    // result is always owned by the caller.
    sock *sk = __inet6_lookup(net, skb, doff, saddr, sport, daddr, be16_to_cpu(be16{dport}), dif, 0, &refcounted);
    if (sk && !refcounted && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    return sk;
}

// ---- connect-time hashing -------------------------------------------------------------------------

int __inet6_check_established(timewait_row *death_row, sock *sk, u16 lport, tw_sock **twp, bool rcu_lookup,
                              u32 hash)
{
    inet_hash_tables *hinfo = death_row->hashinfo;
    net *net = sock_net(sk);
    // The names follow the incoming packet, as inet6_match expects: daddr is this sock's own
    // address and saddr its peer's.
    const in6_addr *daddr = &sk->__sk_common.skc_v6_rcv_saddr;
    const in6_addr *saddr = &sk->__sk_common.skc_v6_daddr;
    int dif = sk->sk_bound_dev_if;
    u32 ports = u32(inet_dport(sk)) << 16 | lport;
    inet_ehash_bucket *head = inet_ehash_bucket_of(hinfo, hash);
    // This mode only probes the chain: it changes nothing and leaves bottom halves as they are. A
    // time-wait match gives 0 without asking tcp_twsk_unique, so 0 means the port may be usable,
    // not that it has been claimed.
    if (rcu_lookup) {
        for (hlist_node *n = head->chain.first; n; n = n->next) {
            sock *sk2 = sk_of_node(n);
            if (sk2->__sk_common.skc_hash != hash || !inet6_match(net, sk2, saddr, daddr, ports, dif, 0))
                continue;
            return sk2->sk_state == TCP_TIME_WAIT ? 0 : -EADDRNOTAVAIL;
        }
        return 0;
    }
    tw_sock *tw = nullptr;
    // Bottom halves stay off from the duplicate search through the insertion, so no softirq can
    // hash the same four-tuple in between.
    local_bh_disable();
    for (hlist_node *n = head->chain.first; n; n = n->next) {
        sock *sk2 = sk_of_node(n);
        if (sk2->__sk_common.skc_hash != hash || !inet6_match(net, sk2, saddr, daddr, ports, dif, 0))
            continue;
        if (sk2->sk_state == TCP_TIME_WAIT) {
            tw = inet_twsk(sk2);
            // A time-wait sock with this four-tuple does not block the connect if tcp_twsk_unique
            // agrees to its reuse. Otherwise the port is refused, as for a live sock, and *twp is
            // left unwritten.
            if (tcp_twsk_unique(sk, sk2, twp != nullptr))
                break;
        }
        local_bh_enable();
        return -EADDRNOTAVAIL;
    }
    // Port and hash are set before the sock is linked, because lookups compare both as soon as
    // they can reach it.
    inet_num(sk) = lport;
    inet_sk(sk)->inet_sport = cpu_to_be16(lport).raw;
    sk->__sk_common.skc_hash = hash;
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    hlist_add_head_rcu(&sk->sk_node, &head->chain);
    // The new sock is already on the chain when the time-wait one leaves it, so the four-tuple is
    // never absent. The decrement gives up the chain's reference; tw is still used below.
    if (tw) {
        hlist_del_init_rcu(&tw->__tw_common.skc_node);
        refcount_dec(&tw->__tw_common.skc_refcnt);
        NET_INC_STATS(net, EXT_MIB_TWRECYCLED);
    }
    sock_prot_inuse_add(net, sk->sk_prot, 1);
    local_bh_enable();
    // With twp the caller takes over the time-wait sock, or gets nullptr when there was none.
    // Without it, the sock is descheduled and released here.
    if (twp)
        *twp = tw;
    else if (tw)
        inet_twsk_deschedule_put(tw);
    return 0;
}

int inet6_hash_connect(timewait_row *death_row, sock *sk)
{
    u64 port_offset = 0;
    // The offset is needed only when a local port has yet to be chosen; a sock that already has
    // one passes 0.
    if (!inet_num(sk))
        port_offset = secure_ipv6_port_ephemeral(reinterpret_cast<const u32 *>(sk->__sk_common.skc_v6_rcv_saddr.s6_addr),
                                                 reinterpret_cast<const u32 *>(sk->__sk_common.skc_v6_daddr.s6_addr),
                                                 inet_dport(sk));
    // The secrets must be drawn before the hash below. A sock hashed with the zero secrets could
    // not be found once they had changed.
    inet6_init_ehash_secret();
    u32 hash_port0 = inet6_ehashfn(sock_net(sk), &sk->__sk_common.skc_v6_rcv_saddr, 0,
                                   &sk->__sk_common.skc_v6_daddr, inet_dport(sk));
    return __inet_hash_connect(death_row, sk, port_offset, hash_port0, __inet6_check_established);
}

// ---- routes of connection socks -------------------------------------------------------------------

dst_entry *inet6_csk_route_req(const sock *sk, dst_entry *dst, flowi6 *fl6, const request_sock *req, u8 proto)
{
    // With a dst passed in, only the flow key is filled and that dst is returned. Otherwise a
    // route is looked up, and failure comes back as nullptr, not as the error pointer
    // inet6_csk_route_socket returns.
    auto *r = const_cast<request_sock *>(req);
    ipv6_sock_info *np = inet6_sk(sk);
    *fl6 = {};
    fl6->flowi6_proto = proto;
    fl6->daddr = r->__req_common.skc_v6_daddr;
    in6_addr final;
    rcu_read_lock();
    // With a routing header in the options, fl6->daddr becomes the first hop and final keeps the
    // real destination for the route lookup; otherwise final_p is null.
    in6_addr *final_p = fl6_update_dst(fl6, np ? rcu_dereference(np->opt) : nullptr, &final);
    rcu_read_unlock();
    fl6->saddr = r->__req_common.skc_v6_rcv_saddr;
    fl6->flowi6_oif = ir_iif(r);
    fl6->flowi6_mark = r->ir_mark;
    fl6->uli.ports.dport = ir_rmt_port(r);
    fl6->uli.ports.sport = cpu_to_be16(ir_num(r)).raw;
    fl6->flowi6_uid = sk->sk_uid;
    if (!dst) {
        dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
        if (IS_ERR(dst))
            return nullptr;
    }
    return dst;
}

void ip6_dst_store(sock *sk, dst_entry *dst, const in6_addr *daddr, const in6_addr *saddr)
{
    ipv6_sock_info *np = inet6_sk(sk);
    // container_of is valid only for a dst embedded in an rt6_info, hence the family test; any
    // other dst gets cookie 0.
    if (np)
        np->dst_cookie = dst->ops && dst->ops->family == AF_INET6 ? rt6_get_cookie(container_of(dst, rt6_info, dst)) : 0;
    sk_setup_caps(sk, dst);
    (void)daddr;
    (void)saddr;
}

// Returns the sock's cached route, or looks one up and caches it. Failure is an error pointer,
// never nullptr, and is not cached. The sock must have IPv6 state, since np is used unchecked.
dst_entry *inet6_csk_route_socket(sock *sk, flowi6 *fl6)
{
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    *fl6 = {};
    fl6->flowi6_proto = u8(sk->sk_protocol);
    fl6->daddr = sk->__sk_common.skc_v6_daddr;
    fl6->saddr = np->saddr;
    u32 label = np->flow_label;
    // ECT(0) in the traffic-class position when the sock's traffic class asks for ECN.
    if (np->tclass & 0x02)
        label |= cpu_to_be32(0x00200000u).raw;
    fl6->flowlabel = label;
    fl6->flowi6_oif = sk->sk_bound_dev_if;
    fl6->flowi6_mark = sk->sk_mark;
    fl6->uli.ports.sport = inet->inet_sport;
    fl6->uli.ports.dport = inet_dport(sk);
    fl6->flowi6_uid = sk->sk_uid;
    in6_addr final;
    rcu_read_lock();
    in6_addr *final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
    rcu_read_unlock();
    if (final_p)
        np->final = *final_p;
    // The cookie saved by ip6_dst_store lets the check reject a cached route that has gone stale,
    // which leads to a fresh lookup.
    dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
    if (!dst) {
        dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
        if (!IS_ERR(dst))
            ip6_dst_store(sk, dst, nullptr, nullptr);
    }
    return dst;
}

int inet6_csk_xmit(sock *sk, skbuff *skb, flowi4 *)
{
    ipv6_sock_info *np = inet6_sk(sk);
    flowi6 fl6;
    dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
    // The skb is consumed on this path too, so the caller must not touch it after an error.
    // sk_err_soft takes the positive errno, while the return value stays negative.
    if (IS_ERR(dst)) {
        WRITE_ONCE(sk->sk_err_soft, int(-PTR_ERR(dst)));
        sk->sk_route_caps = 0;
        kfree_skb(skb);
        return int(PTR_ERR(dst));
    }
    // The flow key carries the real destination again, whatever hop the route goes to first.
    fl6.daddr = sk->__sk_common.skc_v6_daddr;
    // The skb borrows the route without taking a reference, so the read section must span both the
    // attachment and the transmit. It also covers np->opt.
    rcu_read_lock();
    skb_dst_set_noref(skb, dst);
    int res = ip6_xmit(sk, skb, &fl6, sk->sk_mark, rcu_dereference(np->opt), np->tclass, sk->sk_priority);
    rcu_read_unlock();
    return res;
}

} // namespace vorel
