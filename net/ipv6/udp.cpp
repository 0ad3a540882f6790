// UDP over IPv6: family-10 socks on the shared UDP table (net/ipv4/udp.cpp holds the table, port
// allocation, the receive queue, memory accounting and options).  Added here: the IPv6 hashes
// and lookup scores, receive with multicast delivery and the IPv6 rule that a zero checksum is
// only taken by socks that accept it, reading with IPv6 or IPv4-mapped source addresses, the
// IPv6 send path (corked or not, with IPv4-mapped destinations handed to the IPv4 path), ICMPv6
// errors, connect, early demultiplexing and /proc/net/udp6.  A dual-stack sock (not IPv6-only)
// is also found by the IPv4 lookup, scoring below an IPv4 sock there.
// Multicast filters first: their names are macros of the user option header.
#include <vorel/mcast6.h>
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/checksum.h>
#include <vorel/cred.h>
#include <vorel/datagram.h>
#include <vorel/dst.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/gso.h>
#include <vorel/icmpv6.h>
#include <vorel/ndisc.h>
#include <vorel/inet.h>
#include <vorel/inet6_hashtables.h>
#include <vorel/inet_hashtables.h>
#include <vorel/ip.h>
#include <vorel/ip6_fib.h>
#include <vorel/ip6_flowlabel.h>
#include <vorel/ip6_route.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jhash.h>
#include <vorel/kernel.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/seq_file.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/scm.h>
#include <vorel/sock.h>
#include <vorel/sock_ts.h>
#include <vorel/smp.h>
#include <vorel/sock_reuseport.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <vorel/uaccess.h>
#include <vorel/udp.h>
#include <vorel/udp6.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/socket.h>

namespace vorel {

namespace {

// Above this many socks on a port slot, multicast delivery walks the address-port slots.
constexpr int UDP6_SLOT_WALK_MAX = 10;
// The largest payload one send may carry (the largest int less the UDP header).
constexpr size_t UDP6_MAX_LEN = 2147483639u;

inline u16 host16(u16 raw) { return be16_to_cpu(be16{raw}); }

// The four-tuple chains link socks through udp_lrpa_node, a member inside udp_sock, so the sock's
// address is the node's address less that member's offset. The node must be a real entry: an end
// marker has to be ruled out with is_a_nulls first, as udp6_lib_lookup4 does.
inline sock *udp6_sk_of_lrpa_node(hlist_nulls_node *n)
{
    return reinterpret_cast<sock *>(reinterpret_cast<char *>(n) - offsetof(udp_sock, udp_lrpa_node));
}

// Counts an event under IPv6: the last argument says whether the IPv4 counters are meant, which is
// how udpv6_recvmsg uses it with is_udp4.
inline void udp6_stats(const net *net, int field) { udp_inc_stats(net, field, false); }

// Whether a path-MTU mode takes packet-too-big reports (the interface and omit modes do not).
inline bool ip6_sk_accept_pmtu_mode(u8 mode) { return mode != IPV6_PMTUDISC_INTERFACE && mode != IPV6_PMTUDISC_OMIT; }

// The forward allocation cached for UDPv6 on this (only) processor.
constinit int udpv6_memory_per_cpu_fw_alloc = 0;

// The IPv6 encapsulation paths.
constinit atomic_t udpv6_encap_needed_key = {};

} // namespace

// The key is a use count and not a flag. udpv6_encap_enable adds one, and udpv6_destroy_sock takes
// one off for a sock with UDP_FLAGS_ENCAP_ENABLED. An enable without that later decrement keeps
// the encapsulation branches of the receive and error paths switched on.
bool udpv6_encap_needed() { return atomic_read(&udpv6_encap_needed_key) > 0; }
void udpv6_encap_enable() { atomic_inc(&udpv6_encap_needed_key); }

// ---- hashes ---------------------------------------------------------------------------------------

static constinit u32 udp6_ehash_secret = 0;
static constinit u32 udp_ipv6_hash_secret = 0;
// Each flag tells whether its secret has been drawn. udp6_ehashfn fills the secrets on first use,
// and they must not change afterwards, because the hashes under which connected socks are already
// stored depend on them.
static constinit bool udp6_secret_set = false, udp_ipv6_secret_set = false;

// Hashes the full four-tuple of a connected sock. The remote address is folded to one word, then
// mixed with the last four bytes of the local address, both ports and the namespace. Insertion,
// re-hash and lookup share this function, so they must pass the ports alike: local in host order,
// remote in network order.
u32 udp6_ehashfn(const net *net, const in6_addr *laddr, u16 lport_host, const in6_addr *faddr, be16 fport)
{
    if (!udp6_secret_set) {
        udp6_ehash_secret = get_random_u32();
        udp6_secret_set = true;
    }
    if (!udp_ipv6_secret_set) {
        udp_ipv6_hash_secret = get_random_u32();
        udp_ipv6_secret_set = true;
    }
    u32 fw[4], lhash;
    memcpy(fw, faddr->s6_addr, sizeof(fw));
    u32 fhash = jhash2(fw, 4, udp_ipv6_hash_secret);
    memcpy(&lhash, laddr->s6_addr + 12, 4);
    // Both ports share one word with the local port in the upper half: local 53 and remote 1000
    // give 53 * 65536 + 1000 = 3474408.
    return jhash_3words(lhash, fhash, u32(lport_host) << 16 | be16_to_cpu(fport), udp6_ehash_secret + net_hash_mix(net));
}

// ---- ports, hashing and connect -------------------------------------------------------------------

int udp_v6_get_port(sock *sk, unsigned short snum)
{
    const net *net = sock_net(sk);
    // A sock bound to :: can conflict with one bound to a specific address on the same port, so
    // the shared allocator is also given the hash of the :: slot for the wanted port.
    unsigned int hash2_nulladdr = ipv6_portaddr_hash(net, &in6addr_any, snum);
    unsigned int hash2_partial = ipv6_portaddr_hash(net, &sk->__sk_common.skc_v6_rcv_saddr, 0);
    // The address-port hash with port 0; binding XORs the port in.
    udp_set_portaddr_hash(sk, hash2_partial);
    return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

// Recomputes the address-port hash and the four-tuple hash from the sock's present addresses and
// ports, and lets udp_lib_rehash move the sock. Lookups compute the same hashes from the datagram,
// so a sock left under its old ones would be missed there.
void udp_v6_rehash(sock *sk)
{
    const net *net = sock_net(sk);
    const in6_addr *rcv = &sk->__sk_common.skc_v6_rcv_saddr;
    u16 new_hash = u16(ipv6_portaddr_hash(net, rcv, inet_num(sk)));
    u16 new_hash4;
    // A sock on an IPv4-mapped address is found through its IPv4 tuple, so its four-tuple hash has
    // to come from the IPv4 function. udp6_hash4 makes the same split when the sock is first
    // entered.
    if (ipv6_addr_v4mapped(rcv))
        new_hash4 = u16(udp_ehashfn(net, inet_rcv_saddr(sk), inet_num(sk), inet_daddr(sk), be16{inet_dport(sk)}));
    else
        new_hash4 = u16(udp6_ehashfn(net, rcv, inet_num(sk), &sk->__sk_common.skc_v6_daddr, be16{inet_dport(sk)}));
    udp_lib_rehash(sk, new_hash, new_hash4);
}

static void udp6_hash4(sock *sk)
{
    const in6_addr *rcv = &sk->__sk_common.skc_v6_rcv_saddr;
    if (ipv6_addr_v4mapped(rcv)) {
        udp4_hash4(sk);
        return;
    }
    // The four-tuple lookup hashes the datagram's destination address, so a sock whose local
    // address is still :: could not be found that way. It stays with the address-port slots, as
    // does a sock that is not hashed yet.
    if (!udp_sk_hashed(sk) || ipv6_addr_any(rcv))
        return;
    u32 hash = udp6_ehashfn(sock_net(sk), rcv, inet_num(sk), &sk->__sk_common.skc_v6_daddr, be16{inet_dport(sk)});
    udp_lib_hash4(sk, u16(hash));
}

int udpv6_pre_connect(sock *sk, ::sockaddr *uaddr, int addr_len)
{
    // The family may be read only once the length is known to cover it. The full sockaddr_in6
    // length is asked for further down, because an AF_INET address is shorter and still acceptable
    // here.
    if (addr_len < int(offsetof(::sockaddr, sa_family) + sizeof(uaddr->sa_family)))
        return -EINVAL;
    if (uaddr->sa_family == AF_INET) {
        if (ipv6_only_sock(sk))
            return -EAFNOSUPPORT;
        return udp_pre_connect(sk, uaddr, addr_len);
    }
    if (addr_len < int(sizeof(sockaddr_in6)))
        return -EINVAL;
    return 0;
}

// Connects and enters the four-tuple table under one hold of the sock lock. The table step has to
// come second, since its hash is built from the addresses and ports that the connect sets, and it
// is skipped when the connect fails.
int udpv6_connect(sock *sk, ::sockaddr *uaddr, int addr_len)
{
    lock_sock(sk);
    int res = __ip6_datagram_connect(sk, uaddr, addr_len);
    if (!res)
        udp6_hash4(sk);
    release_sock(sk);
    return res;
}

// ---- lookup ---------------------------------------------------------------------------------------

// The IPv6 score of sk for a datagram from saddr:sport to daddr:hnum: -1 when it does not qualify.
static int udp6_compute_score(const sock *sk, const net *net, const in6_addr *saddr, be16 sport,
                              const in6_addr *daddr, unsigned short hnum, int dif, int sdif)
{
    if (sock_net(sk) != net || udp_port_hash(sk) != hnum || sk->sk_family != AF_INET6)
        return -1;
    // The local address must equal daddr exactly, so a sock bound to :: qualifies only when the
    // caller passes in6addr_any as daddr. __udp6_lib_lookup makes a separate pass for that.
    if (!ipv6_addr_equal(&sk->__sk_common.skc_v6_rcv_saddr, daddr))
        return -1;
    // A remote port, remote address or device that is set and matches adds one, and one that is
    // set and differs disqualifies the sock. A last point goes to a sock last used on this
    // processor. Without that point an unconnected, unbound sock scores 0, and one connected to
    // the sender and bound to the device scores 3.
    int score = 0;
    u16 dp = sk->__sk_common.skc_dport;
    if (dp) {
        if (dp != sport.raw)
            return -1;
        score++;
    }
    const in6_addr *da = &sk->__sk_common.skc_v6_daddr;
    if (!ipv6_addr_any(da)) {
        if (!ipv6_addr_equal(da, saddr))
            return -1;
        score++;
    }
    int bound = sk->sk_bound_dev_if;
    if (bound) {
        if (bound != dif && bound != sdif)
            return -1;
        score++;
    }
    if (READ_ONCE(sk->sk_incoming_cpu) == int(smp_processor_id()))
        score++;
    return score;
}

// Adapts udp6_ehashfn to the raw u16 remote port that the reuseport lookup's callback passes.
static u32 udp6_ehashfn_t(const net *net, const in6_addr *laddr, u16 lport, const in6_addr *faddr, u16 fport)
{
    return udp6_ehashfn(net, laddr, lport, faddr, be16{fport});
}

// Picks the best-scoring sock of one address-port slot. badness starts at -1, so a score of 0
// still qualifies, and the <= test lets the first of equally scored socks win. The result can be
// an error pointer from the reuseport choice, so callers have to test for that before touching it,
// and it carries no reference.
sock *udp6_lib_lookup2(const net *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr, unsigned int hnum,
                       int dif, int sdif, udp_addr_port_slot *hslot2, skbuff *skb)
{
    sock *result = nullptr;
    int badness = -1;
    for (hlist_node *n = rcu_dereference(hslot2->slot.head.first); n; n = rcu_dereference(n->next)) {
        sock *sk = sk_of_bind_node(n);
        int score = udp6_compute_score(sk, net, saddr, sport, daddr, u16(hnum), dif, sdif);
        if (score <= badness)
            continue;
        badness = score;
        // A connected sock is taken as it stands. Spreading over a reuseport group is for
        // unconnected socks, since traffic of a connected one must not land on another member.
        if (sk->sk_state == TCP_ESTABLISHED) {
            result = sk;
            continue;
        }
        sock *sel = inet6_lookup_reuseport(net, sk, skb, int(sizeof(udphdr)), saddr, sport.raw, daddr, u16(hnum),
                                           udp6_ehashfn_t);
        if (!sel) {
            result = sk;
            continue;
        }
        reuseport_group *grp = sk_reuseport_group(sk);
        // When the group has no connected member, its pick is final, even if it is an error
        // pointer, and the walk ends. With connected members, a sock further down the chain may be
        // connected to this very sender and score higher, so the walk goes on.
        if (!grp || !grp->has_connected)
            return sel;
        if (IS_ERR(sel)) {
            result = sel;
            continue;
        }
        int sel_score = udp6_compute_score(sel, net, saddr, sport, daddr, u16(hnum), dif, sdif);
        if (sel_score > badness) {
            result = sel;
            badness = sel_score;
        } else {
            result = sk;
        }
    }
    return result;
}

// Finds a connected sock by its whole four-tuple. There is no scoring: the first full match is
// returned, without a reference. The datagram's destination takes the place of the local address
// in the hash, mirroring udp6_hash4.
static sock *udp6_lib_lookup4(const net *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr,
                              unsigned int hnum, int dif, int sdif, udp_table *udptable)
{
    u32 hash4 = udp6_ehashfn(net, daddr, u16(hnum), saddr, sport);
    unsigned int slot = hash4 & udptable->mask;
    udp_table_slot *hslot4 = &udptable->hash4[slot];
    // The remote port stays in network order in the upper half and the local port is in host order
    // in the lower half, the form inet6_match compares. Source port 1000 and destination port 53
    // give 0xe8030035 on a little-endian machine.
    u32 ports = u32(sport.raw) << 16 | hnum;
begin:
    hlist_nulls_node *node;
    for (node = rcu_dereference(hslot4->nulls_head.first); !is_a_nulls(node); node = rcu_dereference(node->next)) {
        sock *sk = udp6_sk_of_lrpa_node(node);
        if (inet6_match(net, sk, saddr, daddr, ports, dif, sdif))
            return sk;
    }
    // The walk ended in another chain: the sock it stood on moved.
    if (get_nulls_value(node) != slot)
        goto begin;
    // Reached only when the end marker carries this slot's own number, which shows that the walk
    // stayed in the right chain and the sock really is absent.
    return nullptr;
}

// Searches from the most specific place to the least: the four-tuple table, the slot of the
// destination address, the socket lookup program, the slot of ::, and last the port slot. The sock
// comes back without a reference, so a caller must use it inside its RCU read section or take a
// reference as udp6_lib_lookup does.
sock *__udp6_lib_lookup(const net *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr, be16 dport,
                        int dif, int sdif, udp_table *udptable, skbuff *skb)
{
    unsigned short hnum = be16_to_cpu(dport);
    unsigned int hash2 = ipv6_portaddr_hash(net, daddr, hnum);
    udp_addr_port_slot *hslot2 = udp_hashslot2(udptable, hash2);

    // The four-tuple table is searched only when this address-port slot counts socks in it, which
    // spares purely unconnected ports the second hash.
    if (READ_ONCE(hslot2->hash4_cnt)) {
        sock *sk = udp6_lib_lookup4(net, saddr, sport, daddr, hnum, dif, sdif, udptable);
        if (sk)
            return sk;
    }
    sock *result = udp6_lib_lookup2(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);
    // A connected sock is final and the lookup program is not asked. An unconnected match is only
    // provisional, because the program may still name another sock.
    if (!IS_ERR_OR_NULL(result) && result->sk_state == TCP_ESTABLISHED)
        return result;
    sock *prog = inet6_lookup_run_sk_lookup(net, IPPROTO_UDP, skb, int(sizeof(udphdr)), saddr, sport.raw, daddr,
                                            hnum, dif);
    if (prog)
        return IS_ERR(prog) ? nullptr : prog;
    // An error pointer from the reuseport choice ends the lookup with no sock; it does not fall
    // through to the socks bound to ::.
    if (result)
        return IS_ERR(result) ? nullptr : result;

    // Socks bound to the unspecified address.
    hash2 = ipv6_portaddr_hash(net, &in6addr_any, hnum);
    hslot2 = udp_hashslot2(udptable, hash2);
    result = udp6_lib_lookup2(net, saddr, sport, &in6addr_any, hnum, dif, sdif, hslot2, skb);
    if (!IS_ERR_OR_NULL(result))
        return result;

    // A sock in the middle of a re-hash may sit in neither slot yet: score the port slot (at
    // least 1 needed here).
    udp_table_slot *hslot = udp_hashslot(udptable, net, hnum);
    int badness = 0;
    result = nullptr;
    for (hlist_node *n = rcu_dereference(hslot->head.first); n; n = rcu_dereference(n->next)) {
        sock *sk = sk_of_node(n);
        int score = udp6_compute_score(sk, net, saddr, sport, daddr, hnum, dif, sdif);
        // A sock bound to :: fails the first scoring on its local address, so it is scored once
        // more with :: as the wanted address.
        if (score < 0)
            score = udp6_compute_score(sk, net, saddr, sport, &in6addr_any, hnum, dif, sdif);
        if (score > badness) {
            result = sk;
            badness = score;
        }
    }
    return result;
}

// The interface noted in the IPv6 control data wins, and the packet's device is used only when
// that note is 0. Without either the result is 0.
static int udp6_input_dif(const skbuff *skb)
{
    int dif = IP6CB(skb)->in_ifindex;
    if (!dif && skb->dev)
        dif = skb->dev->ifindex;
    return dif;
}

// Finds the sock a received packet belongs to, without a reference. The packet itself is not
// passed on, so the lookup program and the reuseport choice see a null skb.
sock *udp6_lib_lookup_skb(const skbuff *skb, be16 sport, be16 dport)
{
    const ipv6hdr *iph = ipv6_hdr(skb);
    net *net = dev_net(skb->dev);
    return __udp6_lib_lookup(net, &iph->saddr, sport, &iph->daddr, dport, udp6_input_dif(skb), 0,
                             net->ipv4.udp_table, nullptr);
}

sock *udp6_lib_lookup(const net *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr, be16 dport, int dif)
{
    sock *sk = __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, net->ipv4.udp_table, nullptr);
    // The lookup gives no reference, and the sock may be on its way out. A count that has already
    // reached 0 cannot be raised again, so such a sock is reported as not found. Otherwise the
    // caller owns one reference and has to drop it.
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    return sk;
}

// ---- receiving ------------------------------------------------------------------------------------

// The pseudo-header set-up of IPv6 receive: 0, or nonzero for a checksum error found at once.
// A zero checksum field passes here; the receiving sock decides on it.
static int udp6_csum_init(skbuff *skb, udphdr *uh)
{
    const ipv6hdr *iph = ipv6_hdr(skb);
    if (!uh->check.raw) {
        // Nothing to verify: only socks that accept a zero sum get the datagram.
        skb->csum_valid = 1;
        return 0;
    }
    if (udp_skb_csum_unnecessary(skb)) {
        skb->csum_valid = 1;
        udp_decr_checksum_unnecessary(skb);
        return 0;
    }
    skb->csum_valid = 0;
    // This is the plain pseudo-header sum, since csum_ipv6_magic returns a complemented one. When
    // the device supplied a sum over the packet, adding the two and folding to 0 proves the
    // datagram without a pass over its data.
    wsum psum = ~wsum(csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len, IPPROTO_UDP, 0));
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
        skb->csum_valid = 1;
        return 0;
    }
    // Kept as the starting value, so that a later verification only has to add the packet bytes.
    skb->csum = psum;
    // Short datagrams are summed at once, while longer ones wait and can be verified during the
    // copy to the reader. A mismatch is returned as an error here only when csum_complete_sw is
    // set; otherwise the verdict is left to the later checks.
    if (skb->len <= UDP_CSUM_EARLY_MAX) {
        sum16 sum = __skb_checksum_complete(skb);
        if (sum) {
            if (!skb->csum_complete_sw)
                return 0;
            return int(sum);
        }
    }
    return 0;
}

// Whether sk takes a datagram with a zero checksum field.
static bool udp6_zero_csum_ok(sock *sk, const udphdr *uh)
{
    // A nonzero field passes whether or not it is correct; this test settles the zero case alone.
    return uh->check.raw || udp_test_bit(udp_sk(sk), UDP_FLAGS_NO_CHECK6_RX);
}

// Queues one datagram on the sock. 0 means it was queued or an encapsulation handler took it, and
// -1 means it was dropped, with the skb already freed and the counters raised. A positive value is
// the next-header number under which a handler wants the packet resubmitted, and then the skb
// still belongs to the caller.
int udpv6_queue_rcv_one_skb(sock *sk, skbuff *skb)
{
    udp_sock *up = udp_sk(sk);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;

    if (udpv6_encap_needed() && READ_ONCE(up->encap_type)) {
        int (*encap_rcv)(sock *, skbuff *) = READ_ONCE(up->encap_rcv);
        if (encap_rcv) {
            // An encapsulation handler works on the payload right away, so verification cannot
            // wait for a reader.
            if (udp_lib_checksum_complete(skb))
                goto csum_error;
            int ret = encap_rcv(sk, skb);
            // The handler's sign is turned round for the caller: 0 means the packet was taken, and
            // -41 becomes 41, a request to resubmit it as next header 41. A positive result leaves
            // the datagram to the normal queueing below.
            if (ret <= 0) {
                udp6_stats(sock_net(sk), UDP_MIB_INDATAGRAMS);
                return -ret;
            }
        }
    }
    // A filter may judge the payload, so the checksum is settled before it runs. The cap given to
    // the filter step afterwards keeps it from trimming into the UDP header.
    if (sk->sk_attached_filter && udp_lib_checksum_complete(skb))
        goto csum_error;
    reason = sk_filter_trim_cap(sk, skb, sizeof(udphdr));
    if (reason)
        goto drop;
    udp_csum_pull_header(skb);
    // The route is not needed once queued; the IPv6 control data stays for the reader.
    skb_dst_drop(skb);

    // A connected sock hears from one peer, so its NAPI id follows each change. An unconnected
    // sock keeps the first id it saw, because several senders would make it flip back and forth.
    if (!ipv6_addr_any(&sk->__sk_common.skc_v6_daddr)) {
        if (sk->sk_napi_id != skb->napi_id)
            WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
        WRITE_ONCE(sk->sk_incoming_cpu, 0);
    } else if (!sk->sk_napi_id) {
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
    }
    // On a negative result the skb was not queued and is still this function's to free. The loss
    // counts both as a receive-buffer error and as an input error.
    if (__udp_enqueue_schedule_skb(sk, skb) < 0) {
        udp6_stats(sock_net(sk), UDP_MIB_RCVBUFERRORS);
        udp6_stats(sock_net(sk), UDP_MIB_INERRORS);
        sk_skb_reason_drop(sk, skb, SKB_DROP_REASON_SOCKET_RCVBUFF);
        return -1;
    }
    return 0;

// Control runs on into drop, so a checksum failure raises the checksum counter and the input-error
// counter as well as the sock's drop count.
csum_error:
    reason = SKB_DROP_REASON_UDP_CSUM;
    udp6_stats(sock_net(sk), UDP_MIB_CSUMERRORS);
drop:
    udp6_stats(sock_net(sk), UDP_MIB_INERRORS);
    atomic_inc(&sk->sk_drops);
    sk_skb_reason_drop(sk, skb, reason);
    return -1;
}

int udpv6_queue_rcv_skb(sock *sk, skbuff *skb)
{
    // Plain datagrams, and merged ones the sock can take whole, go straight through. A merged one
    // it cannot take is split back into single datagrams below, and each is queued by itself.
    if (likely(!udp_unexpected_gso(sk, skb)))
        return udpv6_queue_rcv_one_skb(sk, skb);

    if (skb_shinfo(skb)->gso_type & (1u << 16)) {
        // Old-style fragmentation offload is not taken apart here.
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 0;
    }
    netdev_features_t features = NETIF_F_SG;
    // Announcing checksum offload keeps segmentation from computing a finished checksum for each
    // segment, work that is wanted only when the sock asked for converted sums.
    if (!inet_sk(sk)->convert_csum)
        features |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    if (skb->pkttype == PACKET_LOOPBACK)
        skb->ip_summed = CHECKSUM_PARTIAL;
    u16 segs_count = skb_shinfo(skb)->gso_segs;
    // Segmentation starts at the network header; a received packet's data is at its UDP header.
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    skbuff *segs = __skb_gso_segment(skb, features, false);
    if (IS_ERR_OR_NULL(segs)) {
        // Each segment stands for one lost datagram, so gso_segs 4 adds 4 to the drop count and to
        // the input errors. A count of 0 is still booked as one loss.
        int n = segs_count ? segs_count : 1;
        atomic_add(n, &sk->sk_drops);
        for (int i = 0; i < n; i++)
            udp6_stats(sock_net(sk), UDP_MIB_INERRORS);
        kfree_skb(skb);
        return 0;
    }
    consume_skb(skb);
    for (skbuff *seg = segs, *next; seg; seg = next) {
        // The link is read and cleared before queueing, since queueing hands the segment away and
        // its next pointer may then be reused.
        next = seg->next;
        seg->next = nullptr;
        // udpv6_queue_rcv_one_skb expects the data to begin at the UDP header, while a fresh
        // segment may begin elsewhere. A positive offset, say 40, is pulled off, and a negative
        // one is pushed back.
        int toff = skb_transport_offset(seg);
        if (toff > 0)
            skb_pull(seg, unsigned(toff));
        else if (toff < 0)
            skb_push(seg, unsigned(-toff));
        int ret = udpv6_queue_rcv_one_skb(sk, seg);
        // The caller sees one result for the whole batch, so a segment that a handler wants
        // resubmitted is handed to IPv6 input here.
        if (ret > 0)
            ip6_protocol_deliver_rcu(dev_net(seg->dev), seg, ret, true);
    }
    return 0;
}

int udp6_unicast_rcv_skb(sock *sk, skbuff *skb, udphdr *uh)
{
    // For a verified datagram the packet bytes and the pseudo header together sum to zero in ones'
    // complement terms, so the sum over the bytes is just the complement of the pseudo-header sum.
    // It can be stored as a complete checksum without reading the payload.
    if (inet_sk(sk)->convert_csum && uh->check.raw && skb->ip_summed == CHECKSUM_NONE && skb->csum_valid &&
        !skb->csum_complete_sw) {
        const ipv6hdr *iph = ipv6_hdr(skb);
        skb->csum = wsum(csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len, IPPROTO_UDP, 0));
        skb->ip_summed = CHECKSUM_COMPLETE;
    }
    int ret = udpv6_queue_rcv_skb(sk, skb);
    // A positive result asks IPv6 input to resubmit the packet as that next header.
    return ret > 0 ? ret : 0;
}

// The multicast-socket rule of IPv6.
static bool __udp_v6_is_mcast_sock(const net *net, const sock *sk, be16 loc_port, const in6_addr *loc_addr,
                                   be16 rmt_port, const in6_addr *rmt_addr, int dif, int sdif, unsigned short hnum)
{
    // Unlike the unicast score this is a yes-or-no test, because more than one sock may get the
    // datagram. An unset remote port, remote address or local address accepts any value, and the
    // sock's multicast filter is asked last.
    if (sock_net(sk) != net || udp_port_hash(sk) != hnum || sk->sk_family != AF_INET6)
        return false;
    if (sk->__sk_common.skc_dport && sk->__sk_common.skc_dport != rmt_port.raw)
        return false;
    const in6_addr *da = &sk->__sk_common.skc_v6_daddr;
    if (!ipv6_addr_any(da) && !ipv6_addr_equal(da, rmt_addr))
        return false;
    if (!udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return false;
    const in6_addr *rcv = &sk->__sk_common.skc_v6_rcv_saddr;
    if (!ipv6_addr_any(rcv) && !ipv6_addr_equal(rcv, loc_addr))
        return false;
    return inet6_mc_check(sk, loc_addr, rmt_addr);
}

// Delivers to the matching socks found in the slots. The first match is set aside and gets the
// original packet at the end while later ones get clones, so a single receiver costs no clone. The
// skb is used up on the way out whether or not anyone matched.
static int __udp6_lib_mcast_deliver(net *net, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr,
                                    udp_table *udptable)
{
    const udphdr *uh = udp_hdr(skb);
    unsigned short hnum = be16_to_cpu(uh->dest);
    udp_table_slot *hslot = udp_hashslot(udptable, net, hnum);
    int dif = udp6_input_dif(skb), sdif = 0;
    unsigned int hash2 = 0, hash2_any = 0;
    // With 10 socks on the port slot the walk covers that slot. From 11 on it covers the
    // address-port slot of the group address and then the one of ::, which leaves out socks bound
    // to other addresses.
    bool use_hash2 = hslot->count > UDP6_SLOT_WALK_MAX;
    sock *first = nullptr;
    hlist_node *start;

    if (use_hash2) {
        hash2_any = ipv6_portaddr_hash(net, &in6addr_any, hnum) & udptable->mask;
        hash2 = ipv6_portaddr_hash(net, daddr, hnum) & udptable->mask;
start_lookup:
        start = rcu_dereference(udp_hashslot2(udptable, hash2)->slot.head.first);
    } else {
        start = rcu_dereference(hslot->head.first);
    }
    for (hlist_node *n = start; n; n = rcu_dereference(n->next)) {
        // The two kinds of slot link a sock through different nodes, so the conversion has to
        // match the table being walked; the wrong one would yield a bad sock pointer.
        sock *sk = use_hash2 ? sk_of_bind_node(n) : sk_of_node(n);
        if (!__udp_v6_is_mcast_sock(net, sk, uh->dest, daddr, uh->source, saddr, dif, sdif, hnum))
            continue;
        // A zero checksum reaches only the socks that take one.
        if (!udp6_zero_csum_ok(sk, uh))
            continue;
        if (!first) {
            first = sk;
            continue;
        }
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (unlikely(!nskb)) {
            atomic_inc(&sk->sk_drops);
            udp6_stats(net, UDP_MIB_RCVBUFERRORS);
            udp6_stats(net, UDP_MIB_INERRORS);
            continue;
        }
        // A positive result means that a handler left the clone unused and asks for a resubmit.
        // Multicast delivery does not do that, so the clone is released here.
        if (udpv6_queue_rcv_skb(sk, nskb) > 0)
            consume_skb(nskb);
    }
    // Both values are masked to slot numbers, so when the two addresses share a slot it is walked
    // once and its socks do not get the datagram twice. After the second pass the values are
    // equal, which ends the loop.
    if (use_hash2 && hash2 != hash2_any) {
        hash2 = hash2_any;
        goto start_lookup;
    }
    if (first) {
        if (udpv6_queue_rcv_skb(first, skb) > 0)
            consume_skb(skb);
    } else {
        kfree_skb(skb);
        udp6_stats(net, UDP_MIB_IGNOREDMULTI);
    }
    return 0;
}

// Takes one UDP packet from IPv6 input: lengths and checksum first, then the sock attached by
// early demultiplexing, multicast delivery, or a lookup. 0 means the packet is used up. A positive
// value comes from an encapsulation handler and asks the caller to go on with that next header.
int udpv6_rcv(skbuff *skb)
{
    net *net = dev_net(skb->dev);
    udp_table *udptable = net->ipv4.udp_table;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    const in6_addr *saddr, *daddr;
    u32 ulen;
    udphdr *uh;
    sock *sk;

    if (!pskb_may_pull(skb, sizeof(udphdr)))
        goto discard;

    saddr = &ipv6_hdr(skb)->saddr;
    daddr = &ipv6_hdr(skb)->daddr;
    uh = udp_hdr(skb);
    ulen = be16_to_cpu(uh->len);
    if (ulen > skb->len)
        goto short_packet;
    // A length of 0 is a jumbo payload: the packet's own length counts.
    if (ulen == 0)
        ulen = skb->len;
    if (ulen < sizeof(udphdr))
        goto short_packet;
    // Bytes beyond the UDP length are cut off: a length of 20 in a 26-byte packet drops 6.
    // Trimming may move the headers, so the pointers into them are fetched again.
    if (ulen < skb->len) {
        if (pskb_trim_rcsum(skb, ulen))
            goto short_packet;
        saddr = &ipv6_hdr(skb)->saddr;
        daddr = &ipv6_hdr(skb)->daddr;
        uh = udp_hdr(skb);
    }

    if (udp6_csum_init(skb, uh))
        goto csum_error;

    // A sock attached by early demultiplexing.
    sk = skb->sk;
    if (sk) {
        // A sock without SOCK_RCU_FREE is treated as carrying a reference that the skb held.
        // Clearing skb->sk and the destructor passes that reference to this function, so the ways
        // out of this block have to drop it.
        bool refcounted = !sock_flag(sk, SOCK_RCU_FREE);
        bool prefetched = skb->destructor == sock_pfree;
        skb->sk = nullptr;
        skb->destructor = nullptr;
        // A prefetched sock may only stand for its reuseport group, so the member that should get
        // this datagram is chosen here. A connected sock is exempt, since it already is the exact
        // receiver.
        if (prefetched && sk->sk_state != TCP_ESTABLISHED && sk->sk_reuseport && sk_reuseport_group(sk)) {
            sock *sel = inet6_lookup_reuseport(net, sk, skb, int(sizeof(udphdr)), saddr, uh->source.raw, daddr,
                                               be16_to_cpu(uh->dest), udp6_ehashfn_t);
            if (!IS_ERR_OR_NULL(sel)) {
                if (refcounted)
                    sock_put(sk);
                sk = sel;
                refcounted = !sock_flag(sk, SOCK_RCU_FREE) && refcount_inc_not_zero(&sk->sk_refcnt);
            }
        }
        // Caches the packet's route on the sock so that udp_v6_early_demux can attach it to later
        // packets. The cookie stored beside it lets udp_dst_check recognise a route that has gone
        // out of date.
        if (unlikely(READ_ONCE(udp_sk(sk)->rx_dst) != skb_dst(skb)) && skb_dst(skb)) {
            if (udp_sk_rx_dst_set(sk, skb_dst(skb)) && sk->sk_family == AF_INET6)
                udp6_sk(sk)->rx_dst_cookie = skb_dst(skb)->ops->family == AF_INET6
                                                 ? rt6_get_cookie(container_of(skb_dst(skb), rt6_info, dst))
                                                 : 0;
        }
        int ret = 0;
        if (!udp6_zero_csum_ok(sk, uh)) {
            if (refcounted)
                sock_put(sk);
            goto csum_error;
        }
        ret = udp6_unicast_rcv_skb(sk, skb, uh);
        if (refcounted)
            sock_put(sk);
        return ret;
    }

    if (ipv6_addr_is_multicast(daddr))
        return __udp6_lib_mcast_deliver(net, skb, saddr, daddr, udptable);

    sk = __udp6_lib_lookup(net, saddr, uh->source, daddr, uh->dest, udp6_input_dif(skb), 0, udptable, skb);
    if (sk) {
        if (!udp6_zero_csum_ok(sk, uh))
            goto csum_error;
        return udp6_unicast_rcv_skb(sk, skb, uh);
    }

    // Set before the two checksum tests, so that csum_error keeps this reason for the drop while
    // still counting a checksum error.
    reason = SKB_DROP_REASON_NO_SOCKET;
    // No sock: a zero or bad checksum draws no error message.
    if (!uh->check.raw)
        goto csum_error;
    if (udp_lib_checksum_complete(skb))
        goto csum_error;
    udp6_stats(net, UDP_MIB_NOPORTS);
    icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
    kfree_skb_reason(skb, reason);
    return 0;

short_packet:
    reason = SKB_DROP_REASON_PKT_TOO_SMALL;
    goto discard;
csum_error:
    // Also a zero checksum to a sock that does not take one.
    if (reason != SKB_DROP_REASON_NO_SOCKET)
        reason = SKB_DROP_REASON_UDP_CSUM;
    udp6_stats(net, UDP_MIB_CSUMERRORS);
discard:
    udp6_stats(net, UDP_MIB_INERRORS);
    kfree_skb_reason(skb, reason);
    return 0;
}

// ---- early demultiplexing -------------------------------------------------------------------------

void udp_v6_early_demux(skbuff *skb)
{
    net *net = dev_net(skb->dev);
    // This function is only a shortcut. When it returns without a match, no sock is attached and
    // udpv6_rcv runs the full lookup.
    if (skb->pkttype != PACKET_HOST)
        return;
    // Both headers have to lie in the linear data before they are read, and the pointers are taken
    // only after this call because pulling may move them.
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(udphdr)))
        return;
    const ipv6hdr *iph = ipv6_hdr(skb);
    const udphdr *uh = udp_hdr(skb);
    int dif = skb->dev->ifindex, sdif = 0;
    unsigned short hnum = be16_to_cpu(uh->dest);
    udp_table *udptable = net->ipv4.udp_table;
    udp_addr_port_slot *hslot2 = udp_hashslot2(udptable, ipv6_portaddr_hash(net, &iph->daddr, hnum));
    hlist_node *n = rcu_dereference(hslot2->slot.head.first);
    if (!n)
        return;
    // Only the first sock of the slot, connected and matching exactly.
    sock *sk = sk_of_bind_node(n);
    if (sk->sk_state != TCP_ESTABLISHED ||
        !inet6_match(net, sk, &iph->saddr, &iph->daddr, u32(uh->source.raw) << 16 | hnum, dif, sdif))
        return;
    // No reference is taken, so the sock relies on RCU while the packet carries it. The sock_pfree
    // destructor also serves as the mark by which udpv6_rcv knows that the sock was prefetched.
    skb->sk = sk;
    skb->destructor = sock_pfree;
    dst_entry *dst = READ_ONCE(udp_sk(sk)->rx_dst);
    if (dst)
        dst = udp_dst_check(dst, udp6_sk(sk)->rx_dst_cookie);
    // The route is attached without a reference, so it must not be kept beyond this receive pass
    // unless one is taken. A route already on the packet is left alone.
    if (dst && !skb_dst(skb))
        skb_dst_set_noref(skb, dst);
}

// ---- reading --------------------------------------------------------------------------------------

int udpv6_recvmsg(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len)
{
    ipv6_sock_info *np = inet6_sk(sk);
    inet_sock *inet = inet_sk(sk);
    skbuff *skb;
    unsigned int ulen, copied;
    int off, err, peeking = flags & MSG_PEEK;
    bool checksum_valid = false;
    bool is_udp4;

    // Queued errors and a waiting path-MTU report are served by calls of their own, and a read
    // that goes there leaves the data queue alone.
    if (flags & MSG_ERRQUEUE)
        return ipv6_recv_error(sk, msg, int(len), addr_len);
    if ((np->rxopt & RXOPT_RXPMTU) && READ_ONCE(np->rxpmtu))
        return ipv6_recv_rxpmtu(sk, msg, int(len), addr_len);

try_again:
    // Only a peek starts at the sock's peek offset. A negative offset is taken as 0, and a real
    // read starts at 0 too.
    off = peeking ? READ_ONCE(sk->sk_peek_off) : 0;
    if (off < 0)
        off = 0;
    skb = __skb_recv_udp(sk, unsigned(flags), &off, &err);
    if (!skb)
        return err;

    ulen = skb->len;
    copied = unsigned(len);
    // A 100-byte datagram peeked at offset 40 with a 200-byte buffer yields 60 bytes and is not
    // marked truncated. With a 50-byte buffer at offset 0 it yields 50 and sets MSG_TRUNC.
    if (copied > ulen - unsigned(off))
        copied = ulen - unsigned(off);
    else if (copied < ulen)
        msg->msg_flags |= MSG_TRUNC;
    is_udp4 = skb->protocol.raw == cpu_to_be16(0x0800).raw;

    // A short copy does not pass over all the bytes, and a peek leaves the datagram queued, so
    // both verify the whole datagram before copying. A full read of an unverified datagram checks
    // it during the copy further down.
    if (copied < ulen || peeking) {
        checksum_valid = udp_skb_csum_unnecessary(skb) || !__skb_checksum_complete(skb);
        if (!checksum_valid)
            goto csum_copy_err;
    }
    if (checksum_valid || udp_skb_csum_unnecessary(skb)) {
        if (!skb_is_nonlinear(skb)) {
            size_t got = copy_to_iter(skb->data + off, copied, &msg->msg_iter);
            err = got == copied ? 0 : -EFAULT;
            // A fault partway through the copy moves the iterator back by what was written, so the
            // caller's position is as before.
            if (err)
                iov_iter_revert(&msg->msg_iter, got);
        } else {
            err = skb_copy_datagram_iter(skb, off, &msg->msg_iter, int(copied));
        }
    } else {
        err = skb_copy_and_csum_datagram_msg(skb, off, msg);
        // -EINVAL stands for a checksum mismatch here and makes the read move on to another
        // datagram. Other errors go back to the caller below.
        if (err == -EINVAL)
            goto csum_copy_err;
    }
    if (unlikely(err)) {
        if (!peeking) {
            atomic_inc(&sk->sk_drops);
            udp_inc_stats(sock_net(sk), UDP_MIB_INERRORS, is_udp4);
        }
        kfree_skb(skb);
        return err;
    }
    if (!peeking)
        udp_inc_stats(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udp4);

    sock_recv_cmsgs(msg, sk, skb);

    if (msg->msg_name) {
        auto *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = udp_hdr(skb)->source.raw;
        sin6->sin6_flowinfo = 0;
        // A dual-stack sock also receives IPv4 datagrams. Their source is given in IPv4-mapped
        // form, so the reader always gets a sockaddr_in6, and there is no scope to report.
        if (is_udp4) {
            ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
            sin6->sin6_scope_id = 0;
        } else {
            sin6->sin6_addr = ipv6_hdr(skb)->saddr;
            sin6->sin6_scope_id = ipv6_iface_scope_id(&sin6->sin6_addr, IP6CB(skb)->in_ifindex);
        }
        *addr_len = int(sizeof(*sin6));
    }

    // A merged datagram is handed over whole, and the reader needs the segment size to find the
    // borders: 3000 bytes with gso_size 1200 are datagrams of 1200, 1200 and 600.
    if (udp_test_bit(udp_sk(sk), UDP_FLAGS_GRO_ENABLED) && skb_is_gso(skb) &&
        (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)) {
        int gso_size = skb_shinfo(skb)->gso_size;
        put_cmsg(msg, SOL_UDP, UDP_GRO, int(sizeof(gso_size)), &gso_size);
    }
    if (np->rxopt)
        ip6_datagram_recv_common_ctl(sk, msg, skb);
    if (is_udp4) {
        if (inet->inet_flags & ((1ul << (INET_FLAGS_ORIGDSTADDR + 1)) - 1))
            ip_cmsg_recv_offset(msg, sk, skb, int(sizeof(udphdr)), off);
    } else if (np->rxopt) {
        ip6_datagram_recv_specific_ctl(sk, msg, skb);
    }

    err = int(copied);
    // With MSG_TRUNC in the flags the caller learns the datagram's real size: a 100-byte datagram
    // read into 50 bytes returns 100.
    if (flags & MSG_TRUNC)
        err = int(ulen);
    // The sign tells a peek from a real read, a peek handing over its length negated. The
    // addresses and control data above are read from the skb, so this call has to come last.
    skb_consume_udp(sk, skb, peeking ? -err : err);
    return err;

csum_copy_err:
    // The counters rise only when the drop call returns 0. If the datagram could not be taken off
    // the queue, for example because another reader had removed it, it is not counted here.
    if (!__sk_queue_drop_skb(sk, &udp_sk(sk)->reader_queue, skb, unsigned(flags), udp_skb_destructor)) {
        udp_inc_stats(sock_net(sk), UDP_MIB_CSUMERRORS, is_udp4);
        udp_inc_stats(sock_net(sk), UDP_MIB_INERRORS, is_udp4);
    }
    kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
    // The mark may come from the bad datagram and would be false for the next one, so it is
    // cleared before the loop starts again.
    msg->msg_flags &= ~MSG_TRUNC;
    goto try_again;
}

// ---- sending --------------------------------------------------------------------------------------

int udp_v6_send_skb(skbuff *skb, flowi6 *fl6, ip_cork *cork)
{
    sock *sk = skb->sk;
    udp_sock *up = udp_sk(sk);
    int offset = skb_transport_offset(skb);
    int len = int(skb->len) - offset;
    int datalen = len - int(sizeof(udphdr));
    int err = 0;

    udphdr *uh = udp_hdr(skb);
    uh->source = be16{fl6->uli.ports.sport};
    uh->dest = be16{fl6->uli.ports.dport};
    uh->len = cpu_to_be16(u16(len));
    // The field lies inside the bytes that are summed below, so it has to be zero before any sum
    // is taken.
    uh->check = be16{0};

    bool nocheck = udp_test_bit(up, UDP_FLAGS_NO_CHECK6_TX);
    if (cork->gso_size) {
        unsigned int hlen = unsigned(skb->transport_header - skb->network_header) + sizeof(udphdr);
        unsigned int seg = unsigned(datalen) < cork->gso_size ? unsigned(datalen) : cork->gso_size;
        // Each segment must fit the path with its own headers: 40 bytes of IPv6 header, 8 of UDP
        // and 1452 of payload make 1500, which just passes a fragsize of 1500.
        if (hlen + seg > cork->fragsize) {
            kfree_skb(skb);
            return -EMSGSIZE;
        }
        if (unsigned(datalen) > cork->gso_size * UDP_MAX_SEGMENTS) {
            kfree_skb(skb);
            return -EINVAL;
        }
        // Splitting relies on the partial checksum set up below, so it cannot be combined with a
        // sock that sends without checksums.
        if (nocheck) {
            kfree_skb(skb);
            return -EINVAL;
        }
        // A payload that fits in one segment goes out as a plain datagram. Otherwise the segment
        // count is rounded up: 3000 bytes at 1200 give (3000 + 1199) / 1200 = 3.
        if (unsigned(datalen) > cork->gso_size) {
            skb_shinfo(skb)->gso_size = cork->gso_size;
            skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
            skb_shinfo(skb)->gso_segs = u16((unsigned(datalen) + cork->gso_size - 1) / cork->gso_size);
            goto csum_partial;
        }
    }

    if (nocheck) {
        skb->ip_summed = CHECKSUM_NONE;
        goto send;
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
csum_partial:
        if (skb_shinfo(skb)->frag_list) {
            // A fragment list cannot be finished by the device: sum it here.
            skb->ip_summed = CHECKSUM_NONE;
            wsum csum = skb_checksum(skb, offset, len, 0);
            sum16 c = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, u32(len), IPPROTO_UDP, csum);
            // A computed 0 is sent as 0xffff, because a zero field means that no checksum was
            // made. In ones' complement arithmetic the two are the same value.
            uh->check = cpu_to_be16(c ? c : 0xffff);
        } else {
            skb->ip_summed = CHECKSUM_PARTIAL;
            skb->csum_start = u16(skb_transport_header(skb) - skb->head);
            // The check field starts 6 bytes into the UDP header, after three 16-bit fields.
            // Counted from csum_start, this is where the finished sum is written.
            skb->csum_offset = 6;
            uh->check = cpu_to_be16(u16(~csum_ipv6_magic(&fl6->saddr, &fl6->daddr, u32(len), IPPROTO_UDP, 0)));
        }
        goto send;
    } else {
        // The payload sums are already held in skb->csum of the head and of each skb on its
        // fragment list, so only the header is read here and the stored sums are added to it.
        wsum csum = csum_partial(uh, int(sizeof(udphdr)), 0);
        for (skbuff *frags = skb; frags; frags = frags == skb ? skb_shinfo(skb)->frag_list : frags->next)
            csum = csum_add(csum, frags->csum);
        sum16 c = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, u32(len), IPPROTO_UDP, csum);
        uh->check = cpu_to_be16(c ? c : 0xffff);
    }
send:
    err = ip6_send_skb(skb);
    if (err) {
        // A full local queue looks like loss on the way, so it is counted and reported as success.
        // Only a sock that asked for IPv6 error reports sees -ENOBUFS.
        if (err == -ENOBUFS && !inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR6)) {
            udp6_stats(sock_net(sk), UDP_MIB_SNDBUFERRORS);
            err = 0;
        }
    } else {
        udp6_stats(sock_net(sk), UDP_MIB_OUTDATAGRAMS);
    }
    return err;
}

int udp_v6_push_pending_frames(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    // A dual-stack sock may have corked an IPv4 datagram. pending records the family, and such
    // frames have to be finished by the IPv4 path that built them.
    if (up->pending == AF_INET)
        return udp_push_pending_frames(sk);
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    // Copied and not referenced, because __ip6_make_skb is handed the cork that holds this flow,
    // while the addresses and ports are still needed for the headers afterwards.
    flowi6 fl6 = np->cork.fl;
    int err = 0;
    skbuff *skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet->cork.base, &np->cork);
    if (skb)
        err = udp_v6_send_skb(skb, &fl6, &inet->cork.base);
    // Cleared after a failure too, so that the next send starts a new datagram and does not append
    // to one that is gone.
    up->len = 0;
    WRITE_ONCE(up->pending, 0);
    return err;
}

// Throws away a half-built datagram of either family, and does nothing when none is pending.
// udpv6_sendmsg and udpv6_destroy_sock call it with the sock lock held, which guards the pending
// state and the write queue.
void udp_v6_flush_pending_frames(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    if (up->pending == AF_INET) {
        udp_flush_pending_frames(sk);
    } else if (up->pending) {
        up->len = 0;
        WRITE_ONCE(up->pending, 0);
        ip6_flush_pending_frames(sk);
    }
}

void udpv6_splice_eof(socket *sock)
{
    struct sock *sk = sock->sk;
    udp_sock *up = udp_sk(sk);
    // This unlocked look only saves taking the lock. A sock corked by option stays corked at the
    // end of a splice, so only data held back by MSG_MORE is pushed.
    if (!READ_ONCE(up->pending) || udp_test_bit(up, UDP_FLAGS_CORK))
        return;
    lock_sock(sk);
    // Tested again because another sender may have pushed the datagram, or corked the sock, before
    // the lock was gained.
    if (up->pending && !udp_test_bit(up, UDP_FLAGS_CORK))
        udp_v6_push_pending_frames(sk);
    release_sock(sk);
}

// Hands a send to the IPv4 path with an IPv4 address record in place of the caller's.
static int udpv6_sendmsg_v4(sock *sk, msghdr *msg, size_t len, sockaddr_in *sin)
{
    if (ipv6_only_sock(sk))
        return -ENETUNREACH;
    // udp_sendmsg reads the address from the message, so the record is swapped for the call and
    // put back afterwards. Without that the caller's message would be left pointing at sin, which
    // lives on the stack of udpv6_sendmsg.
    void *saved_name = msg->msg_name;
    int saved_len = msg->msg_namelen;
    if (sin) {
        msg->msg_name = sin;
        msg->msg_namelen = int(sizeof(*sin));
    }
    int err = udp_sendmsg(sk, msg, len);
    msg->msg_name = saved_name;
    msg->msg_namelen = saved_len;
    return err;
}

// Settles the destination, hands IPv4 cases on, builds the flow and options and finds the route.
// It then sends one datagram without the sock lock, or appends to the corked one under the lock.
// Once the sock's options have been taken, the exits go through out, which gives back the route,
// the flow label and the options.
int udpv6_sendmsg(sock *sk, msghdr *msg, size_t len)
{
    ipv6_tx_options opt_space;
    udp_sock *up = udp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    auto *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name);
    in6_addr *daddr, *final_p, final;
    ipv6_tx_options *opt = nullptr, *opt_to_free = nullptr;
    ipv6_flow_label *flowlabel = nullptr;
    flowi6 fl6_stack;
    flowi6 *fl6 = &fl6_stack;
    dst_entry *dst = nullptr;
    ipv6_send_params ipc6;
    int addr_len = msg->msg_namelen;
    bool connected = false;
    int ulen = int(len);
    // Data is held back either by the sock's cork option or by MSG_MORE on this call alone.
    bool corkreq = udp_test_bit(up, UDP_FLAGS_CORK) || (msg->msg_flags & MSG_MORE);
    int err;
    sockaddr_in sin4;

    ipcm6_init_sk(&ipc6, sk);
    // The sock's segment size is the default for this send; a control message can replace it when
    // udp_cmsg_send is given the same field.
    ipc6.gso_size = READ_ONCE(up->gso_size);

    if (sin6) {
        if (addr_len < int(offsetof(::sockaddr, sa_family) + sizeof(sin6->sin6_family)))
            return -EINVAL;
        switch (sin6->sin6_family) {
        case AF_INET6:
            if (addr_len < int(sizeof(sockaddr_in6)))
                return -EINVAL;
            daddr = &sin6->sin6_addr;
            if (ipv6_addr_any(daddr) && ipv6_addr_v4mapped(&np->saddr)) {
                // :: from a sock with an IPv4-mapped source means the IPv4 loopback host.
                sin4 = {};
                sin4.sin_family = AF_INET;
                sin4.sin_port = sin6->sin6_port ? sin6->sin6_port : inet_dport(sk);
                sin4.sin_addr = cpu_to_be32(0x7f000001u).raw;
                return udpv6_sendmsg_v4(sk, msg, len, &sin4);
            }
            break;
        case AF_INET:
            return udpv6_sendmsg_v4(sk, msg, len, nullptr);
        case AF_UNSPEC:
            // AF_UNSPEC counts as no address. The message is cleared as well, and the send then
            // needs a pending datagram or a connected sock, or it ends in -EDESTADDRREQ.
            msg->msg_name = sin6 = nullptr;
            msg->msg_namelen = addr_len = 0;
            daddr = nullptr;
            break;
        default:
            return -EINVAL;
        }
    } else if (!READ_ONCE(up->pending)) {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = &sk_v6_daddr(sk);
    } else {
        // With a datagram pending no destination is needed, since the cork already holds the flow.
        daddr = nullptr;
    }

    if (daddr && ipv6_addr_v4mapped(daddr)) {
        sin4 = {};
        sin4.sin_family = AF_INET;
        sin4.sin_port = sin6 ? sin6->sin6_port : inet_dport(sk);
        sin4.sin_addr = ipv6_addr_v4(daddr);
        return udpv6_sendmsg_v4(sk, msg, len, &sin4);
    }

    // The UDP header makes it larger than an int may carry.
    if (len > UDP6_MAX_LEN)
        return -EMSGSIZE;

    // An append to the pending datagram adds data only (its header is counted already).
    if (READ_ONCE(up->pending)) {
        if (READ_ONCE(up->pending) == AF_INET)
            return udp_sendmsg(sk, msg, len);
        lock_sock(sk);
        // pending was read without the lock, so it is tested again under it. If the datagram was
        // finished in the meantime, this call goes on and starts a new one.
        if (likely(up->pending)) {
            if (unlikely(up->pending != AF_INET6)) {
                release_sock(sk);
                return -EAFNOSUPPORT;
            }
            dst = nullptr;
            goto do_append_data;
        }
        release_sock(sk);
    }
    // A new datagram also counts its 8 header bytes, so a payload of 100 gives 108. The append
    // path has jumped past this line.
    ulen += int(sizeof(udphdr));

    fl6_stack = {};
    if (sin6) {
        if (sin6->sin6_port == 0)
            return -EINVAL;
        fl6->uli.ports.dport = sin6->sin6_port;
        daddr = &sin6->sin6_addr;
        if (inet_test_bit(inet, INET_FLAGS_SNDFLOW)) {
            fl6->flowlabel = sin6->sin6_flowinfo & IPV6_FLOWINFO_MASK_NET();
            // The label has to be looked up only while exclusive labels are in use in this
            // namespace. A label that was found holds a reference, which is given back at out.
            if ((fl6->flowlabel & IPV6_FLOWLABEL_MASK_NET()) && fl6_exclusive_in_use(sock_net(sk))) {
                flowlabel = fl6_sock_lookup(sk, fl6->flowlabel);
                if (IS_ERR(flowlabel))
                    return -EINVAL;
            }
        }
        // The connected peer's own address keeps the connected settings.
        if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, &sk_v6_daddr(sk)))
            daddr = &sk_v6_daddr(sk);
        // A scope id matters only for addresses whose meaning depends on the link. For other
        // addresses it is ignored.
        if (addr_len >= int(sizeof(sockaddr_in6)) && sin6->sin6_scope_id &&
            __ipv6_addr_needs_scope_id(__ipv6_addr_type(daddr)))
            fl6->flowi6_oif = int(sin6->sin6_scope_id);
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        fl6->uli.ports.dport = inet_dport(sk);
        daddr = &sk_v6_daddr(sk);
        fl6->flowlabel = np->flow_label;
        // Lets the route lookup use the route kept on the sock. Steps below that can change the
        // route, such as control messages, a routing header or the multicast interface, clear it
        // again.
        connected = true;
    }

    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = READ_ONCE(sk->sk_bound_dev_if);
    // The output interface is taken from the first source that gives one: the address scope, the
    // bound device, then the sticky packet info. Control messages may still set it before the
    // multicast and unicast defaults are tried.
    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = np->sticky_pktinfo.ipi6_ifindex;
    fl6->flowi6_uid = sk->sk_uid;

    if (msg->msg_controllen) {
        opt = &opt_space;
        memset(opt, 0, sizeof(ipv6_tx_options));
        opt->tot_len = int(sizeof(ipv6_tx_options));
        ipc6.opt = opt;
        err = udp_cmsg_send(sk, msg, &ipc6.gso_size);
        // A positive result means that the message holds control data beyond UDP's own, which the
        // IPv6 parser then reads into the flow and ipc6.
        if (err > 0) {
            err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, fl6, &ipc6);
            connected = false;
        }
        if (err < 0) {
            // The sock's options have not been taken yet at this point, so the flow label is the
            // only thing to give back.
            fl6_sock_release(flowlabel);
            return err;
        }
        if ((fl6->flowlabel & IPV6_FLOWLABEL_MASK_NET()) && !flowlabel &&
            inet_test_bit(inet, INET_FLAGS_SNDFLOW) && fl6_exclusive_in_use(sock_net(sk))) {
            flowlabel = fl6_sock_lookup(sk, fl6->flowlabel);
            if (IS_ERR(flowlabel))
                return -EINVAL;
        }
        // Control data that brought no extension headers counts as no options, so the sock's own
        // options are used below.
        if (!(opt->opt_nflen | opt->opt_flen))
            opt = nullptr;
    }
    if (!opt) {
        rcu_read_lock();
        opt = rcu_dereference(np->opt);
        // The sock's options can be replaced at any time, so a reference is taken inside the RCU
        // section, and a count already at 0 is treated as no options. opt may later point at
        // opt_space on the stack, so opt_to_free remembers the counted record.
        if (opt && !refcount_inc_not_zero(&opt->refcnt))
            opt = nullptr;
        rcu_read_unlock();
        opt_to_free = opt;
    }
    if (!IS_ERR_OR_NULL(flowlabel))
        opt = fl6_merge_options(&opt_space, flowlabel, opt);
    opt = ipv6_fixup_options(&opt_space, opt);
    // Set again because merging and fixing up may have produced a different record than the one
    // stored earlier.
    ipc6.opt = opt;

    fl6->flowi6_proto = IPPROTO_UDP;
    fl6->flowi6_mark = ipc6.sockc.mark;
    fl6->daddr = *daddr;
    // A source address chosen by control message stays; the sock's own address only fills an empty
    // field.
    if (ipv6_addr_any(&fl6->saddr) && !ipv6_addr_any(&np->saddr))
        fl6->saddr = np->saddr;
    fl6->uli.ports.sport = inet->inet_sport;

    // :: means this host.
    if (ipv6_addr_any(&fl6->daddr))
        fl6->daddr.s6_addr[15] = 0x1;

    // With a routing header the packet first goes to another hop, so the flow's destination is
    // changed for the lookup and final_p keeps the real one. The route kept on the sock does not
    // fit such a flow.
    final_p = fl6_update_dst(fl6, opt, &final);
    if (final_p)
        connected = false;

    if (!fl6->flowi6_oif && ipv6_addr_is_multicast(&fl6->daddr)) {
        fl6->flowi6_oif = READ_ONCE(np->mcast_oif);
        connected = false;
    } else if (!fl6->flowi6_oif) {
        fl6->flowi6_oif = READ_ONCE(np->ucast_oif);
    }

    // A negative tclass, hlimit or dontfrag means that no control message set it, and the value of
    // the sock or the route is filled in.
    if (ipc6.tclass < 0)
        ipc6.tclass = np->tclass;
    fl6->flowlabel = ip6_make_flowinfo(unsigned(ipc6.tclass), fl6->flowlabel);

    dst = ip6_sk_dst_lookup_flow(sk, fl6, final_p, connected);
    if (IS_ERR(dst)) {
        err = int(PTR_ERR(dst));
        // out releases whatever dst holds, so the error pointer must not stay in it.
        dst = nullptr;
        goto out;
    }
    if (ipc6.hlimit < 0)
        ipc6.hlimit = s16(ip6_sk_dst_hoplimit(np, fl6, dst));

    if (msg->msg_flags & MSG_CONFIRM) {
        if ((msg->msg_flags & MSG_PROBE) && dst->ops->confirm_neigh)
            dst->ops->confirm_neigh(dst, &fl6->daddr);
        // A probe without data only confirms the neighbour. With err 0 and len 0 the call returns
        // 0 and nothing is sent.
        if ((msg->msg_flags & MSG_PROBE) && !len) {
            err = 0;
            goto out;
        }
    }

    // An uncorked datagram is built with corks on the stack and not on the sock's write queue, so
    // senders need no sock lock and do not wait for each other.
    if (!corkreq) {
        ip_cork cork = {};
        ipv6_cork_state v6_cork = {};
        skbuff *skb = ip6_make_skb(sk, ip_generic_getfrag, msg, size_t(ulen), sizeof(udphdr), &ipc6, fl6,
                                   container_of(dst, rt6_info, dst), msg->msg_flags, &cork, &v6_cork);
        // The cork took the route.
        dst = nullptr;
        // A null skb leaves err at 0 and an error pointer leaves its code; for a real skb the
        // value is replaced by the result of the send.
        err = int(PTR_ERR(skb));
        if (!IS_ERR_OR_NULL(skb))
            err = udp_v6_send_skb(skb, fl6, &cork);
        goto out;
    }

    lock_sock(sk);
    // Another sender may have started a corked datagram since the unlocked look. This call's route
    // and flow were made for a new datagram, so it fails and does not mix the two.
    if (unlikely(up->pending)) {
        release_sock(sk);
        err = -EINVAL;
        goto out;
    }
    WRITE_ONCE(up->pending, AF_INET6);

do_append_data:
    if (ipc6.dontfrag < 0)
        ipc6.dontfrag = s8(inet_test_bit(inet, INET_FLAGS_DONTFRAG));
    up->len = u16(up->len + ulen);
    if (dst) {
        err = ip6_append_data(sk, ip_generic_getfrag, msg, size_t(ulen), sizeof(udphdr), &ipc6, fl6,
                              container_of(dst, rt6_info, dst), corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    } else {
        // Appending to the pending datagram: its cork holds the route and the flow.
        err = ip6_append_data(sk, ip_generic_getfrag, msg, size_t(ulen), sizeof(udphdr), &ipc6, &np->cork.fl,
                              nullptr, corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    }
    // An error throws away the whole pending datagram, including data from earlier calls. Without
    // corking the datagram goes out now. If a corked append queued nothing, pending is reset so
    // that the next send starts afresh.
    if (err)
        udp_v6_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_v6_push_pending_frames(sk);
    else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
        WRITE_ONCE(up->pending, 0);
    // A positive result is a queueing status and not an error code. It becomes -ENOBUFS only when
    // the sock asked for error reports and the value is not 2; otherwise it counts as success.
    if (err > 0)
        err = inet_test_bit(inet, INET_FLAGS_RECVERR6) && err != 2 ? -ENOBUFS : 0;
    release_sock(sk);

out:
    dst_release(dst);
    if (!IS_ERR_OR_NULL(flowlabel))
        fl6_sock_release(flowlabel);
    txopt_put(opt_to_free);
    if (!err)
        return int(len);
    if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)))
        udp6_stats(sock_net(sk), UDP_MIB_SNDBUFERRORS);
    return err;
}

// ---- ICMPv6 errors --------------------------------------------------------------------------------

using udp6_tunnel_err_fn = int (*)(skbuff *skb, void *opt, u8 type, u8 code, int offset, u32 info);
static constinit udp6_tunnel_err_fn udp6_tunnel_err_handlers[8] = {};

// The tunnel path of an error: a tunnel sock that claims it, or a handler that takes it.
static sock *__udp6_lib_err_encap(net *net, const ipv6hdr *hdr, int offset, udphdr *uh, udp_table *udptable,
                                  sock *sk, skbuff *skb, void *opt, u8 type, u8 code, u32 info)
{
    int network_offset = skb_network_offset(skb);
    int transport_offset = skb_transport_offset(skb);
    // The header offsets are pointed at the quoted packet for the lookups and handlers, and the
    // saved ones are put back at out, so the caller gets its skb unchanged in this respect.
    skb_set_network_header(skb, int(reinterpret_cast<const u8 *>(hdr) - skb->data));
    skb_set_transport_header(skb, int(reinterpret_cast<u8 *>(uh) - skb->data));
    if (sk) {
        int (*lookup)(sock *, skbuff *) = READ_ONCE(udp_sk(sk)->encap_err_lookup);
        if (lookup && lookup(sk, skb))
            sk = nullptr;
        goto out;
    }
    // The quoted destination port is taken as the local one here, while udpv6_err takes the quoted
    // source port. Tunnel ends commonly listen on the same port, but the source port of a tunnel
    // packet varies, so this finds the sock bound to the port the datagram was sent to.
    sk = __udp6_lib_lookup(net, &hdr->daddr, uh->source, &hdr->saddr, uh->dest, skb->dev ? skb->dev->ifindex : 0, 0,
                           udptable, nullptr);
    if (sk) {
        int (*lookup)(sock *, skbuff *) = READ_ONCE(udp_sk(sk)->encap_err_lookup);
        // A sock is accepted only if it has an encap_err_lookup callback and that callback returns
        // 0.
        if (!lookup || lookup(sk, skb))
            sk = nullptr;
    }
    if (!sk) {
        for (auto *h : udp6_tunnel_err_handlers)
            if (h && !h(skb, opt, type, code, offset, info)) {
                sk = ERR_PTR<sock>(-ENOENT);
                break;
            }
    }
out:
    skb_set_network_header(skb, network_offset);
    skb_set_transport_header(skb, transport_offset);
    return sk;
}

// The data starts with the quoted packet, which this host sent, so the roles are swapped: the
// quoted source is the local end and the quoted destination is the peer. The lookup below passes
// the addresses and ports in that order.
int udpv6_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, u32 info)
{
    const ipv6hdr *hdr = reinterpret_cast<const ipv6hdr *>(skb->data);
    // Only the quoted UDP header is needed here.
    if (!pskb_may_pull(skb, unsigned(offset) + sizeof(udphdr)))
        return -EINVAL;
    // The pull may have moved the data, so the header pointer is taken afresh before it is used.
    hdr = reinterpret_cast<const ipv6hdr *>(skb->data);
    auto *uh = reinterpret_cast<udphdr *>(skb->data + offset);
    net *net = dev_net(skb->dev);
    udp_table *udptable = net->ipv4.udp_table;
    const in6_addr *daddr = &hdr->daddr;
    const in6_addr *saddr = &hdr->saddr;
    // A segment-routing header (routing type 4) right after the quoted IPv6 header names the
    // datagram's real destination as its last segment (the first entry of its list).
    in6_addr seg6_last;
    if (hdr->nexthdr == NEXTHDR_ROUTING && offset >= int(sizeof(ipv6hdr)) + 8 + 16) {
        const u8 *srh = skb->data + sizeof(ipv6hdr);
        // The length byte counts 8-byte units after the first one: a value of 2 gives (2 + 1) * 8
        // = 24 bytes, the fixed part and one 16-byte segment. With the 40-byte IPv6 header the UDP
        // header then starts at offset 64 or later.
        unsigned int srh_len = (unsigned(srh[1]) + 1) * 8;
        if (srh[2] == 4 && sizeof(ipv6hdr) + srh_len <= unsigned(offset) && srh_len >= 8 + 16) {
            memcpy(&seg6_last, srh + 8, 16);
            daddr = &seg6_last;
        }
    }
    bool tunnel = false;
    bool harderr;
    int err;
    int dif = skb->dev ? skb->dev->ifindex : 0;

    sock *sk = __udp6_lib_lookup(net, daddr, uh->dest, saddr, uh->source, dif, 0, udptable, nullptr);
    if (!sk || READ_ONCE(udp_sk(sk)->encap_type)) {
        sk = nullptr;
        if (udpv6_encap_needed())
            sk = __udp6_lib_err_encap(net, hdr, offset, uh, udptable, sk, skb, opt, type, code, info);
        if (!sk) {
            icmp6_count(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
            return -ENOENT;
        }
        // An error pointer means that the error has been dealt with and there is no sock to tell.
        if (IS_ERR(sk))
            return 0;
        tunnel = true;
    }

    harderr = icmpv6_err_convert(type, code, &err);
    ipv6_sock_info *np = inet6_sk(sk);

    if (type == ICMPV6_PKT_TOOBIG) {
        if (!ip6_sk_accept_pmtu_mode(np->pmtudisc))
            return 0;
        if (!tunnel)
            ip6_sk_update_pmtu(skb, sk, cpu_to_be32(info));
        // Unless the sock has path-MTU discovery turned off, a datagram that is too big counts as
        // a hard error, so a connected sock reports it even without asking for error reports.
        if (READ_ONCE(np->pmtudisc) != IPV6_PMTUDISC_DONT)
            harderr = true;
    }
    if (type == NDISC_REDIRECT) {
        // A tunnel's redirect is applied with the sock's device, mark and user only, while a plain
        // sock is passed in itself. A redirect just changes routing, so nothing is reported to the
        // user.
        if (tunnel)
            ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, READ_ONCE(sk->sk_mark), sk->sk_uid);
        else
            ip6_sk_redirect(skb, sk);
        return 0;
    }

    if (tunnel) {
        void (*rcv)(sock *, skbuff *, int, be16, u32, u8 *) = READ_ONCE(udp_sk(sk)->encap_err_rcv);
        if (rcv)
            rcv(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(uh + 1));
        return 0;
    }
    // Without the error-report option only a hard error on a connected sock goes further. With it
    // the error is queued together with the quoted payload, and sk_err is also set for soft errors
    // and for unconnected socks.
    if (!inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR6)) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            return 0;
    } else {
        ipv6_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(uh + 1));
    }
    WRITE_ONCE(sk->sk_err, err);
    sk_error_report(sk);
    return 0;
}

// ---- options, set-up and teardown -----------------------------------------------------------------

int udpv6_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    // The shared option code is given the IPv6 push function, so that a corked datagram it has to
    // send goes out through the family check in udp_v6_push_pending_frames.
    if (level == SOL_UDP || level == SOL_SOCKET)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_v6_push_pending_frames);
    return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int udpv6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level == SOL_UDP)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

// Runs the shared UDP teardown first and the IPv6 part after it.
static void udpv6_destruct_sock(sock *sk)
{
    udp_destruct_common(sk);
    inet6_sock_destruct(sk);
}

int udpv6_init_sock(sock *sk)
{
    int err = udp_init_sock(sk);
    if (err)
        return err;
    // Set after udp_init_sock, so that this destructor is the one that stays. The shared UDP part
    // is not lost, since udpv6_destruct_sock calls it.
    sk->sk_destruct = udpv6_destruct_sock;
    return 0;
}

void udpv6_destroy_sock(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    lock_sock(sk);
    // The dead mark and the flush share one hold of the lock, so no locked sender can slip in
    // between them. A corked datagram is thrown away and not sent.
    sock_set_flag(sk, SOCK_DEAD);
    udp_v6_flush_pending_frames(sk);
    release_sock(sk);
    if (udpv6_encap_needed()) {
        if (up->encap_type) {
            void (*encap_destroy)(sock *) = READ_ONCE(up->encap_destroy);
            if (encap_destroy)
                encap_destroy(sk);
        }
        if (udp_test_bit(up, UDP_FLAGS_ENCAP_ENABLED)) {
            // Lowers the IPv6 count and then the shared UDP one for this sock. The flag test keeps
            // socks that never raised the counts from lowering them.
            atomic_dec(&udpv6_encap_needed_key);
            udp_encap_disable();
        }
    }
}

// ---- the record -----------------------------------------------------------------------------------

constinit proto udpv6_prot = {
    .close = udp_lib_close,
    .pre_connect = udpv6_pre_connect,
    .connect = udpv6_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udpv6_init_sock,
    .destroy = udpv6_destroy_sock,
    .setsockopt = udpv6_setsockopt,
    .getsockopt = udpv6_getsockopt,
    .sendmsg = udpv6_sendmsg,
    .recvmsg = udpv6_recvmsg,
    .splice_eof = udpv6_splice_eof,
    .release_cb = ip6_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v6_rehash,
    .get_port = udp_v6_get_port,
    .put_port = udp_lib_unhash,
    .inuse_idx = PROTO_INUSE_NR,
    .sock_is_readable = nullptr,
    .memory_allocated = &udp_memory_allocated,
    .per_cpu_fw_alloc = &udpv6_memory_per_cpu_fw_alloc,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem_offset = offsetof(net, ipv4.sysctl_udp_wmem_min),
    .sysctl_rmem_offset = offsetof(net, ipv4.sysctl_udp_rmem_min),
    .obj_size = sizeof(udp6_sock),
    .ipv6_pinfo_offset = offsetof(udp6_sock, inet6),
    .name = "UDPv6",
};

// Connects IPv6 input to udpv6_rcv and ICMPv6 errors to udpv6_err. The final flag marks UDP as
// ending the chain of extension headers.
constinit const inet6_protocol udpv6_protocol = {
    .handler = udpv6_rcv,
    .err_handler = udpv6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// Makes datagram sockets with protocol UDP use udpv6_prot. The record is marked permanent, which
// is why udpv6_init and udpv6_exit unlink it from its list themselves.
static constinit inet_protosw udpv6_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDP,
    .prot = &udpv6_prot,
    .ops = &inet6_dgram_ops,
    .flags = INET_PROTOSW_PERMANENT,
};

// ---- /proc/net/udp6 -------------------------------------------------------------------------------

static void *udp6_seq_start(seq_file *seq, loff_t *pos)
{
    // IPv4 and IPv6 socks share one table, so the family is stored before the shared walk begins;
    // the walk needs it to choose the socks for this listing.
    static_cast<udp_iter_state *>(seq->private_)->family = AF_INET6;
    return udp_seq_start(seq, pos);
}

static int udp6_seq_show(seq_file *seq, void *v)
{
    // The start token stands for the heading line and is not a sock, so it must be handled before
    // the cast below.
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
        return 0;
    }
    auto *sk = static_cast<sock *>(v);
    int bucket = static_cast<udp_iter_state *>(seq->private_)->bucket;
    __ip6_dgram_sock_seq_show(seq, sk, host16(inet_sk(sk)->inet_sport), host16(inet_dport(sk)), udp_rqueue_get(sk),
                              bucket);
    return 0;
}

static constexpr seq_operations udp6_seq_ops = {
    .start = udp6_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp6_seq_show,
};

int udp6_proc_init(net *n)
{
    // The iterator state is allocated for each open of the entry, so readers do not disturb each
    // other's position. The namespace is passed as the entry's data.
    if (!proc_create_seq_private("udp6", 0444, n->proc_net, &udp6_seq_ops, sizeof(udp_iter_state), n))
        return -ENOMEM;
    return 0;
}

void udp6_proc_exit(net *n) { remove_proc_entry("udp6", n->proc_net); }

static constinit pernet_operations udp6_net_ops = {
    .list = {},
    .init = udp6_proc_init,
    .pre_exit = nullptr,
    .exit = udp6_proc_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- start-up -------------------------------------------------------------------------------------

int udpv6_init()
{
    // Three registrations are made in turn, and a failure undoes the earlier ones in reverse
    // through the labels below, so an error leaves none of them in place.
    int err = inet6_add_protocol(&udpv6_protocol, IPPROTO_UDP);
    if (err)
        return err;
    err = inet6_register_protosw(&udpv6_protosw);
    if (err)
        goto out_protocol;
    err = register_pernet_subsys(&udp6_net_ops);
    if (err)
        goto out_protosw;
    return 0;

out_protosw:
    // A permanent record stays; it is only unlinked here, before any sock used it.
    list_del_rcu(&udpv6_protosw.list);
out_protocol:
    inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP);
    return err;
}

void udpv6_exit()
{
    // Takes down in the reverse order of udpv6_init: the proc entries, the socket type, and last
    // the packet handler.
    unregister_pernet_subsys(&udp6_net_ops);
    list_del_rcu(&udpv6_protosw.list);
    inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP);
}

} // namespace vorel
