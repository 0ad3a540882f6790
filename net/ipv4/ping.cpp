// Ping sockets: unprivileged ICMP echo.  Each socket owns an echo identifier (its local port
// number) in a 64-chain table shared by both address families; the identifier is written into
// every request the socket sends, and echo replies and ICMP errors about its requests are
// matched back to it by that identifier.  The table lock guards identifier changes and the
// /proc walk; lookups run under RCU on sockets freed after a grace period.
#include <vorel/checksum.h>
#include <vorel/inet.h>
#include <vorel/cred.h>
#include <vorel/datagram.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/icmp.h>
#include <vorel/inet_sock.h>
#include <vorel/ip.h>
#include <vorel/ip_fib.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/ping.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/route.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/snmp.h>
#include <vorel/sock_ts.h>
#include <vorel/string.h>
#include <vorel/udp.h>
#include <vorel/uio.h>
#include <vorel/user_namespace.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/socket.h>

namespace vorel {

// One table serves every namespace and both address families. An entry only counts as a match when
// its socket belongs to the namespace in question, so unrelated sockets may share a chain.
ping_table ping_id_table;

// The IPv6 hooks while IPv6 ping is not registered: no error reports, no ancillary data, no
// address.
static int dummy_ipv6_recv_error(sock *, msghdr *, int, int *) { return -EAFNOSUPPORT; }
// Adds no ancillary data, so a reader simply gets the message without any control records from
// IPv6.
static void dummy_ip6_datagram_recv_ctl(sock *, msghdr *, skbuff *) {}
// The negative result matters to ping_err, which takes only a value above zero as a hard error;
// with this hook in place an IPv6 error therefore counts as soft.
static int dummy_icmpv6_err_convert(u8, u8, int *) { return -EAFNOSUPPORT; }
static void dummy_ipv6_icmp_error(sock *, skbuff *, int, u16, u32, u8 *) {}
// Zero means "not an address of ours", so while these hooks are installed ping_check_bind_addr
// refuses a specific IPv6 address with -EADDRNOTAVAIL unless non-local binding is allowed. The
// wildcard address still passes.
static int dummy_ipv6_chk_addr(net *, const void *, const void *, int) { return 0; }

// Every hook is filled in, which lets ping_err, ping_check_bind_addr and the IPv6 part of
// ping_recvmsg call through the table without testing single entries.
const ping_ipv6_hooks ping_ipv6_dummy_hooks = {
    .ipv6_recv_error = dummy_ipv6_recv_error,
    .ip6_datagram_recv_common_ctl = dummy_ip6_datagram_recv_ctl,
    .ip6_datagram_recv_specific_ctl = dummy_ip6_datagram_recv_ctl,
    .icmpv6_err_convert = dummy_icmpv6_err_convert,
    .ipv6_icmp_error = dummy_ipv6_icmp_error,
    .ipv6_chk_addr = dummy_ipv6_chk_addr,
};
// Starts at the dummy table and not at null, because several callers dereference it unchecked.
// Whoever replaces it must keep it pointing at a complete table.
const ping_ipv6_hooks *pingv6_ops = &ping_ipv6_dummy_hooks;

namespace {

// Host-order values; skb->protocol is big-endian, so comparisons go through cpu_to_be16.
constexpr u16 ETH_P_IP_NUM = 0x0800, ETH_P_IPV6_NUM = 0x86dd;
constexpr u8 ICMPV6_ECHO_REQUEST_NUM = 128, ICMPV6_EXT_ECHO_REQUEST_NUM = 160;

// The identifier is kept in two forms: inet_num in host order, used for hashing and comparing, and
// inet_sport in network order, copied straight into outgoing headers. These two helpers convert
// between them.
inline u16 net16(u16 v) { return cpu_to_be16(v).raw; }
inline u16 host16(u16 v) { return be16_to_cpu(be16{v}); }

// The per-namespace salt shifts where an identifier lands, so the same number in two namespaces
// usually sits in different chains. With 64 chains and a salt of 0, identifier 70 goes to chain 70
// & 63 = 6; with a salt of 10 it goes to 80 & 63 = 16.
inline hlist_head *ping_hashslot(ping_table *table, const net *net, unsigned int num)
{
    return &table->hash[(num + net->hash_salt) & PING_HTABLE_MASK];
}

} // namespace

// Only echo requests pass, plain or extended, and only with code 0. The send path uses this to
// stop callers from emitting other ICMP messages, and ping_err uses it to ignore errors that quote
// anything a ping socket could not have sent.
bool ping_supported(int family, int type, int code)
{
    return (family == AF_INET && type == ICMP_ECHO && code == 0) ||
           (family == AF_INET && type == ICMP_EXT_ECHO && code == 0) ||
           (family == AF_INET6 && type == ICMPV6_ECHO_REQUEST_NUM && code == 0) ||
           (family == AF_INET6 && type == ICMPV6_EXT_ECHO_REQUEST_NUM && code == 0);
}

// ---- identifiers ------------------------------------------------------------------------------------

// Whether another socket of the namespace in the slot holds ident (and may not share it).
static bool ping_ident_taken(hlist_head *hlist, const net *net, const sock *self, u16 ident, bool check_reuse)
{
    // The socket's family is not compared, so an IPv4 and an IPv6 socket compete for the same
    // number. The table lock must be held, since the chain is walked with plain reads.
    for (hlist_node *n = hlist->first; n; n = n->next) {
        sock *sk2 = sk_of_node(n);
        if (sk2 == self || sock_net(sk2) != net || sk2->__sk_common.skc_num != ident)
            continue;
        // Sharing needs the reuse flag on both sockets. One holder without it is enough to make
        // the identifier taken, which is why the walk goes on past a sharable entry instead of
        // stopping there.
        if (check_reuse && self->sk_reuse && sk2->sk_reuse)
            continue;
        return true;
    }
    return false;
}

// Gives the socket an identifier and hashes it, or returns -EADDRINUSE with the socket unchanged.
// Choosing the number and inserting the socket happen under one hold of the table lock; otherwise
// two sockets could both find the same number free. ping_bind calls this only while inet_num is 0.
int ping_get_port(sock *sk, unsigned short ident)
{
    net *net = sock_net(sk);
    hlist_head *hlist;
    spin_lock(&ping_id_table.lock);
    if (ident == 0) {
        // The search starts just after the last identifier handed out, so a number just released
        // is not given out again at once. The u16 wraps by itself: a rover of 65535 gives 0, which
        // the loop turns into 1. The counter i is wider than 16 bits because it has to reach 65536
        // to signal that nothing was free.
        u16 result = net->ipv4.ping_port_rover + 1;
        u32 i;
        for (i = 0; i < (1u << 16); i++, result++) {
            if (!result)
                result++; // never identifier 0
            hlist = ping_hashslot(&ping_id_table, net, result);
            // An automatic choice never shares: check_reuse is false, so even a holder with the
            // reuse flag blocks the number.
            if (!ping_ident_taken(hlist, net, sk, result, false))
                break;
        }
        if (i >= (1u << 16)) {
            spin_unlock(&ping_id_table.lock);
            return -EADDRINUSE;
        }
        // The rover moves only on success, and the table lock protects it.
        net->ipv4.ping_port_rover = result;
        ident = result;
    } else {
        // For a number the caller asked for, sharing is possible when both sides have the reuse
        // flag.
        hlist = ping_hashslot(&ping_id_table, net, ident);
        if (ping_ident_taken(hlist, net, sk, ident, true)) {
            spin_unlock(&ping_id_table.lock);
            return -EADDRINUSE;
        }
    }
    inet_num(sk) = ident;
    // The table owns a reference on each hashed socket, taken here and dropped by ping_unhash. A
    // socket that is already hashed keeps its single reference and its place.
    if (hlist_unhashed(&sk->sk_node)) {
        sock_hold(sk);
        hlist = ping_hashslot(&ping_id_table, net, ident);
        // Position decides who receives when sockets share an identifier, because ping_lookup
        // returns the first match. Head insertion favours the newest socket; IPv6 sockets with
        // reuseport go behind the existing ones instead, so the earlier socket keeps receiving.
        if (sk->sk_family == AF_INET6 && sk->sk_reuseport && hlist->first) {
            hlist_node *last = hlist->first;
            while (last->next)
                last = last->next;
            // At the tail: behind every socket already sharing the identifier.
            sk->sk_node.next = nullptr;
            WRITE_ONCE(sk->sk_node.prev_link, &last->next);
            // The publishing store comes last, after the node's own links are set, so that a
            // reader following last->next under RCU finds a finished node.
            list_publish(last->next, &sk->sk_node);
        } else {
            hlist_add_head_rcu(&sk->sk_node, hlist);
        }
        // Delays the freeing of the socket past an RCU grace period, which ping_lookup depends on
        // since it takes no reference.
        sock_set_flag(sk, SOCK_RCU_FREE);
        sock_prot_inuse_add(net, sk->sk_prot, 1);
    }
    spin_unlock(&ping_id_table.lock);
    return 0;
}

// Undoes ping_get_port. It serves as both unhash and put_port in ping_prot, so it may run more
// than once for a socket; the hashed test makes any later call do nothing, and the reference and
// the in-use count are dropped once.
void ping_unhash(sock *sk)
{
    bool was_hashed = false;
    spin_lock(&ping_id_table.lock);
    if (!hlist_unhashed(&sk->sk_node)) {
        // Re-initialising the node makes hlist_unhashed true again, so the socket can be given a
        // new identifier later.
        hlist_del_init_rcu(&sk->sk_node);
        inet_num(sk) = 0;
        inet_sk(sk)->inet_sport = 0;
        was_hashed = true;
    }
    spin_unlock(&ping_id_table.lock);
    // Accounting and the reference drop wait until the table lock is released.
    if (was_hashed) {
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        __sock_put(sk);
    }
}

// Finds the receiver for a message by identifier, family, local address and device. No reference
// is taken: the caller must hold rcu_read_lock across the call and for as long as it uses the
// socket. The first match in the chain wins, and null is returned when no socket fits or the
// protocol is neither IPv4 nor IPv6.
sock *ping_lookup(net *net, skbuff *skb, u16 ident)
{
    int dif, sdif = 0;
    u32 daddr = 0;
    const in6_addr *daddr6 = nullptr;
    int family;
    if (skb->protocol == cpu_to_be16(ETH_P_IP_NUM)) {
        family = AF_INET;
        // The interface recorded in the route is preferred; the device on the buffer is the
        // fallback when there is no route or it records none.
        dif = skb_dst(skb) ? dst_rtable(skb_dst(skb))->rt_iif : 0;
        if (!dif)
            dif = skb->dev ? skb->dev->ifindex : 0;
        daddr = ip_hdr(skb)->daddr;
    } else if (skb->protocol == cpu_to_be16(ETH_P_IPV6_NUM)) {
        family = AF_INET6;
        dif = IP6CB(skb)->in_ifindex;
        if (!dif)
            dif = skb->dev ? skb->dev->ifindex : 0;
        daddr6 = &ipv6_hdr(skb)->daddr;
    } else {
        return nullptr;
    }
    hlist_head *hslot = ping_hashslot(&ping_id_table, net, ident);
    // Writers can change the chain during this walk, so each link is read exactly once.
    for (hlist_node *n = READ_ONCE(hslot->first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node(n);
        if (sock_net(sk) != net || inet_num(sk) != ident)
            continue;
        if (sk->sk_family != family)
            continue;
        if (family == AF_INET) {
            // A zero local address is the wildcard and accepts any destination. A socket bound to
            // a specific address only sees messages sent to that address.
            u32 rcv = inet_rcv_saddr(sk);
            if (rcv && rcv != daddr)
                continue;
        } else {
            const in6_addr *rcv6 = &sk_v6_rcv_saddr(sk);
            if (!ipv6_addr_any(rcv6) && !ipv6_addr_equal(rcv6, daddr6))
                continue;
        }
        // Read once, so that the test for zero and the comparison use the same value.
        int bound = READ_ONCE(sk->sk_bound_dev_if);
        if (bound && bound != dif && bound != sdif)
            continue;
        return sk;
    }
    return nullptr;
}

// ---- permission and binding ---------------------------------------------------------------------------

static void inet_get_ping_group_range_net(net *net, kgid_t *low, kgid_t *high)
{
    // The two bounds are read as a pair under a sequence lock. If a writer changes them in
    // between, the loop repeats, so a caller never combines an old lower bound with a new upper
    // one.
    const inet_ping_group_range *r = &net->ipv4.ping_group_range;
    unsigned seq;
    do {
        seq = read_seqbegin(&r->lock);
        *low = r->range[0];
        *high = r->range[1];
    } while (read_seqretry(&r->lock, seq));
}

// Decides who may create a ping socket: the effective group or any supplementary group must lie in
// the namespace's range, both ends included. A range such as 1 to 0 admits nobody, since no group
// is at once at least 1 and at most 0.
int ping_init_sock(sock *sk)
{
    net *net = sock_net(sk);
    kgid_t low, high;
    inet_get_ping_group_range_net(net, &low, &high);
    const cred *c = current_cred();
    kgid_t group = c->egid;
    if (group >= low && group <= high)
        return 0;
    const group_info *gi = c->group_info;
    if (gi)
        for (int i = 0; i < gi->ngroups; i++)
            if (gi->gid[i] >= low && gi->gid[i] <= high)
                return 0;
    return -EACCES;
}

static int ping_check_bind_addr(sock *sk, inet_sock *isk, sockaddr *uaddr, int addr_len)
{
    // Validates the address before ping_bind takes the socket lock. It returns 0 when binding may
    // go ahead, and for scoped IPv6 addresses it also sets the bound device.
    net *net = sock_net(sk);
    if (sk->sk_family == AF_INET) {
        auto *addr = reinterpret_cast<sockaddr_in *>(uaddr);
        if (addr_len < int(sizeof(*addr)))
            return -EINVAL;
        // AF_UNSPEC is accepted for IPv4 only together with the wildcard address.
        if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr == 0))
            return -EAFNOSUPPORT;
        if (addr->sin_addr == 0)
            return 0;
        unsigned int chk = inet_addr_type_table(net, addr->sin_addr, RT_TABLE_LOCAL);
        // Multicast and broadcast addresses are refused even where non-local binding is allowed;
        // that permission only covers unicast addresses not configured here.
        if (chk == RTN_MULTICAST || chk == RTN_BROADCAST ||
            (chk != RTN_LOCAL && !inet_can_nonlocal_bind(net, isk)))
            return -EADDRNOTAVAIL;
        return 0;
    }
    if (sk->sk_family == AF_INET6) {
        auto *addr = reinterpret_cast<sockaddr_in6 *>(uaddr);
        if (addr_len < int(sizeof(*addr)))
            return -EINVAL;
        if (addr->sin6_family != AF_INET6)
            return -EAFNOSUPPORT;
        int addr_type = ipv6_addr_type(&addr->sin6_addr);
        bool scoped = __ipv6_addr_needs_scope_id(addr_type);
        // Anything but the wildcard must be unicast, and an address that needs a scope must come
        // with an interface number, because it is ambiguous without one.
        if ((addr_type != IPV6_ADDR_ANY && !(addr_type & IPV6_ADDR_UNICAST)) || (scoped && !addr->sin6_scope_id))
            return -EINVAL;
        // The device is looked up without a reference, so the read lock has to stay held until
        // ipv6_chk_addr has finished with it.
        rcu_read_lock();
        net_device *dev = nullptr;
        if (addr->sin6_scope_id) {
            dev = dev_get_by_index_rcu(net, int(addr->sin6_scope_id));
            if (!dev) {
                rcu_read_unlock();
                return -ENODEV;
            }
        }
        // With no scope in the address, a device the socket is already bound to narrows the
        // address check.
        if (!dev && sk->sk_bound_dev_if) {
            dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
            if (!dev) {
                rcu_read_unlock();
                return -ENODEV;
            }
        }
        int has_addr = pingv6_ops->ipv6_chk_addr(net, &addr->sin6_addr, dev, scoped);
        rcu_read_unlock();
        if (!(ipv6_can_nonlocal_bind(net, isk) || has_addr || addr_type == IPV6_ADDR_ANY))
            return -EADDRNOTAVAIL;
        // Changes the socket before the identifier is secured. ping_bind therefore saves the old
        // device first and restores it if ping_get_port fails.
        if (scoped)
            sk->sk_bound_dev_if = int(addr->sin6_scope_id);
        return 0;
    }
    return -EAFNOSUPPORT;
}

// Binds the address and the identifier, the port field of the address serving as the identifier;
// port 0 asks for an automatic one. A second bind fails with -EINVAL.
int ping_bind(sock *sk, sockaddr *uaddr, int addr_len)
{
    inet_sock *isk = inet_sk(sk);
    int dif = sk->sk_bound_dev_if;
    int err = ping_check_bind_addr(sk, isk, uaddr, addr_len);
    if (err)
        return err;
    auto *addr = reinterpret_cast<sockaddr_in *>(uaddr);
    // Reading through sockaddr_in works for IPv6 as well, because the port sits at the same offset
    // in both address structures.
    u16 snum = host16(addr->sin_port);
    lock_sock(sk);
    err = -EINVAL;
    if (inet_num(sk) != 0)
        goto out;
    err = -EADDRINUSE;
    if (ping_get_port(sk, snum) != 0) {
        sk->sk_bound_dev_if = dif;
        goto out;
    }
    if (sk->sk_family == AF_INET6) {
        auto *addr6 = reinterpret_cast<sockaddr_in6 *>(uaddr);
        sk_v6_rcv_saddr(sk) = addr6->sin6_addr;
        if (ipv6_sock_info *np = inet6_sk(sk))
            np->saddr = addr6->sin6_addr;
        // The lock flags record what the caller fixed explicitly. A wildcard address or an
        // automatic identifier does not set its flag.
        if (!ipv6_addr_any(&addr6->sin6_addr))
            sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
        sk_v6_daddr(sk) = in6_addr{};
    } else {
        inet_rcv_saddr(sk) = isk->inet_saddr = addr->sin_addr;
        if (addr->sin_addr)
            sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    }
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    // ping_v4_sendmsg copies inet_sport into each request, so it must follow inet_num here, in
    // network order, including when the number was picked automatically.
    isk->inet_sport = net16(inet_num(sk));
    inet_daddr(sk) = 0;
    inet_dport(sk) = 0;
    // A route cached before the bind may have been chosen for another source address, so it is
    // dropped.
    sk_dst_reset(sk);
    err = 0;
out:
    release_sock(sk);
    return err;
}

int ping_pre_connect(sock *, sockaddr *, int addr_len)
{
    // Rejects addresses too short to hold a sockaddr_in before the connect code reads them.
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    return 0;
}

void ping_close(sock *sk, long) { sk_common_release(sk); }

// ---- receiving ------------------------------------------------------------------------------------------

int ping_queue_rcv_skb(sock *sk, skbuff *skb)
{
    // A nonzero reason means the buffer was not queued. It is released here, so the caller must
    // not touch it after a -1.
    drop_reason reason = sock_queue_rcv_skb_reason(sk, skb);
    if (reason) {
        sk_skb_reason_drop(sk, skb, reason);
        return -1;
    }
    return 0;
}

drop_reason ping_rcv(skbuff *skb)
{
    // Delivers a received echo reply to the owner of its identifier. The return value is 0 when it
    // was queued and otherwise the reason it was not.
    net *net = dev_net(skb->dev);
    // Back to the ICMP header: the reader sees the whole echo message.
    skb_push(skb, unsigned(skb->data - skb_transport_header(skb)));
    const icmphdr *icmph = icmp_hdr(skb);
    u16 ident;
    // The identifier is the first two bytes after type, code and checksum, in network order. Bytes
    // 0x12 0x34 give 0x1234, that is 4660, on any machine.
    memcpy(&ident, &icmph->un, 2);
    ident = host16(ident);

    rcu_read_lock();
    sock *sk = ping_lookup(net, skb, ident);
    if (sk) {
        // The socket gets a clone, which leaves the caller's buffer out of the receive queue.
        // GFP_ATOMIC is needed because the code is inside an RCU read section and must not sleep.
        skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
        drop_reason reason = 0;
        if (!skb2)
            reason = SKB_DROP_REASON_NOMEM;
        else {
            reason = sock_queue_rcv_skb_reason(sk, skb2);
            if (reason)
                sk_skb_reason_drop(sk, skb2, reason);
        }
        rcu_read_unlock();
        return reason;
    }
    rcu_read_unlock();
    return SKB_DROP_REASON_NO_SOCKET;
}

// Handles an ICMP error about a request one of these sockets sent. The quoted request supplies the
// identifier for the lookup, and the error's own type and code are turned into an errno. info is
// passed on to the path MTU update or the error queue.
void ping_err(skbuff *skb, int offset, u32 info)
{
    net *net = dev_net(skb->dev);
    int family;
    if (skb->protocol == cpu_to_be16(ETH_P_IP_NUM))
        family = AF_INET;
    else if (skb->protocol == cpu_to_be16(ETH_P_IPV6_NUM))
        family = AF_INET6;
    else
        return;
    icmphdr ebuf;
    // The quoted header may be spread over fragments, in which case it is copied into ebuf; null
    // means the packet is too short to contain it.
    const auto *icmph = static_cast<const icmphdr *>(skb_header_pointer(skb, offset, sizeof(ebuf), &ebuf));
    if (!icmph || !ping_supported(family, icmph->type, icmph->code))
        return;
    u16 ident;
    memcpy(&ident, &icmph->un, 2);
    ident = host16(ident);

    // The received error's own header (the quoted echo request is at offset).
    int type = icmp_hdr(skb)->type;
    int code = icmp_hdr(skb)->code;

    rcu_read_lock();
    // The buffer's own destination is the address the error was sent to, which is the address the
    // request came from. The lookup's local address test therefore works for errors just as it
    // does for replies.
    sock *sk = ping_lookup(net, skb, ident);
    if (!sk) {
        rcu_read_unlock();
        return;
    }
    inet_sock *inet_sock = inet_sk(sk);
    int err = 0;
    bool harderr = false;
    if (family == AF_INET6) {
        harderr = pingv6_ops->icmpv6_err_convert(u8(type), u8(code), &err) > 0;
        // Without the option to receive errors, only a hard error on a connected socket is
        // reported. With it, every error reaching this point is queued in detail and also set in
        // sk_err.
        if (!inet_test_bit(inet_sock, INET_FLAGS_RECVERR6)) {
            if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
                rcu_read_unlock();
                return;
            }
        } else {
            pingv6_ops->ipv6_icmp_error(sk, skb, err, 0, info, const_cast<u8 *>(reinterpret_cast<const u8 *>(icmph)));
        }
        WRITE_ONCE(sk->sk_err, err);
        sk_error_report(sk);
        rcu_read_unlock();
        return;
    }
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        // A congestion notice: soft.
        err = EREMOTEIO;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        // The new path MTU is recorded whatever the socket's discovery setting. The caller only
        // hears of it, as EMSGSIZE, if discovery is not switched off.
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet_sock->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
                break;
            }
            rcu_read_unlock();
            return;
        }
        err = EHOSTUNREACH;
        // The conversion table is indexed by code, so the bound keeps an unknown code from reading
        // past it; such a code stays a soft EHOSTUNREACH.
        if (code <= 15) {
            harderr = icmp_err_convert[code].fatal;
            err = icmp_err_convert[code].errno_val;
        }
        break;
    // The route is updated as a side effect. The error itself remains soft, so a socket without
    // the error option hears nothing of it.
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        err = EREMOTEIO;
        break;
    }

    // The IPv4 counterpart of the IPv6 rule above. An unconnected socket without the option gets
    // nothing, since it may be talking to many hosts and sk_err could not tell which one failed.
    if (!inet_test_bit(inet_sock, INET_FLAGS_RECVERR)) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
            rcu_read_unlock();
            return;
        }
    } else {
        ip_icmp_error(sk, skb, err, 0, info, const_cast<u8 *>(reinterpret_cast<const u8 *>(icmph)));
    }
    WRITE_ONCE(sk->sk_err, err);
    sk_error_report(sk);
    rcu_read_unlock();
}

int ping_recvmsg(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len)
{
    // Reads one message, or one queued error with MSG_ERRQUEUE. The data begins at the ICMP header
    // because ping_rcv moved the buffer start back to it. The return value is the number of bytes
    // copied, or a negative errno.
    inet_sock *isk = inet_sk(sk);
    int family = sk->sk_family;
    int err = -EOPNOTSUPP;
    if (flags & MSG_OOB)
        return err;
    if (flags & MSG_ERRQUEUE) {
        if (family == AF_INET)
            return inet_recv_error(sk, msg, int(len), addr_len);
        if (pingv6_ops && pingv6_ops->ipv6_recv_error)
            return pingv6_ops->ipv6_recv_error(sk, msg, int(len), addr_len);
        return -EOPNOTSUPP;
    }
    skbuff *skb = skb_recv_datagram(sk, unsigned(flags), &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    // The rest of a message longer than the buffer is lost, and MSG_TRUNC tells the reader. An
    // 84-byte message read into 64 bytes returns 64 with the flag set.
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    // The checksum was checked by ICMP input.
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    if (err)
        goto done;

    // Timestamps go to the reader only if requested in some form; otherwise the arrival time is
    // just remembered on the socket.
    if (sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE) ||
        sock_flag(sk, SOCK_TIMESTAMPING_ANY) || sk->sk_tsflags)
        __sock_recv_timestamp(msg, sk, skb);
    else
        sock_write_timestamp(sk, skb->timestamp);
    if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->wifi_acked_valid)
        __sock_recv_wifi_status(msg, sk, skb);

    if (family == AF_INET) {
        auto *sin = static_cast<sockaddr_in *>(msg->msg_name);
        if (sin) {
            sin->sin_family = AF_INET;
            // ICMP has no ports, so the port field is cleared and no stale bytes reach the caller.
            sin->sin_port = 0;
            sin->sin_addr = ip_hdr(skb)->saddr;
            memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
            *addr_len = int(sizeof(*sin));
        }
        // The mask covers all flag bits up to and including INET_FLAGS_ORIGDSTADDR, so one test
        // tells whether any of those options is set.
        if (isk->inet_flags & ((1ul << (INET_FLAGS_ORIGDSTADDR + 1)) - 1))
            ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
    } else if (family == AF_INET6) {
        const ipv6hdr *ip6 = ipv6_hdr(skb);
        auto *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name);
        if (sin6) {
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = 0;
            sin6->sin6_addr = ip6->saddr;
            sin6->sin6_flowinfo = 0;
            // A link-local sender means nothing without its interface, so the scope is derived
            // from the arrival interface.
            sin6->sin6_scope_id = ipv6_iface_scope_id(&sin6->sin6_addr, IP6CB(skb)->in_ifindex);
            *addr_len = int(sizeof(*sin6));
        }
        ipv6_sock_info *np = inet6_sk(sk);
        if (np && np->rxopt)
            pingv6_ops->ip6_datagram_recv_common_ctl(sk, msg, skb);
        if (np && np->rxopt && skb->protocol == cpu_to_be16(ETH_P_IPV6_NUM))
            pingv6_ops->ip6_datagram_recv_specific_ctl(sk, msg, skb);
    } else {
        err = -EAFNOSUPPORT;
        goto done;
    }
    err = int(copied);
done:
    skb_free_datagram(sk, skb);
    return err;
}

// ---- sending ------------------------------------------------------------------------------------------

int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, skbuff *skb)
{
    // Copies the next piece of payload while ip_append_data builds the packet, summing it on the
    // way. The user's header was already taken from the iterator by ping_common_sendmsg, so only
    // data is left in it.
    auto *pfh = static_cast<ping_send_state *>(from);
    // The header is written at the push; the data follows it.
    size_t n = size_t(fraglen);
    wsum sum = 0;
    if (!csum_and_copy_from_iter_full(to, n, &sum, &pfh->msg->msg_iter))
        return -EFAULT;
    if (pfh->family == AF_INET6) {
        // The checksum adds 16-bit words, so a piece starting at an odd offset contributes its
        // bytes swapped; odd lets csum_block_add correct that. IPv6 collects the sum on the
        // buffer, IPv4 in wcheck until the push.
        skb->csum = csum_block_add(skb->csum, sum, odd);
        skb->ip_summed = CHECKSUM_NONE;
        pfh->wcheck = 0;
    } else {
        pfh->wcheck = csum_block_add(pfh->wcheck, sum, odd);
    }
    (void)offset;
    return 0;
}

int ping_common_sendmsg(int family, msghdr *msg, size_t len, void *user_icmph, size_t icmph_len)
{
    // Checks common to both families, and the copy of the caller's header into user_icmph. The
    // length includes that header, so 8 bytes is the shortest valid IPv4 message.
    if (len > 0xffff)
        return -EMSGSIZE;
    if (len < icmph_len)
        return -EINVAL;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    // This advances the iterator past the header, which ping_getfrag relies on.
    if (copy_from_iter(user_icmph, icmph_len, &msg->msg_iter) != icmph_len)
        return -EFAULT;
    // Type and code lead the header of both families.
    auto *h = static_cast<const icmphdr *>(user_icmph);
    if (!ping_supported(family, h->type, h->code))
        return -EINVAL;
    return 0;
}

static int ping_v4_push_pending_frames(sock *sk, ping_send_state *pfh, flowi4 *fl4)
{
    // Completes the ICMP header once the sum of all data is known, then hands the packet to IP. An
    // empty queue is not an error.
    skbuff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    // The header is summed with its checksum field still zero, on top of the payload sum, and the
    // folded result goes into that field. Copying the header into the packet before this step
    // would send a zero checksum.
    pfh->wcheck = csum_partial(&pfh->icmph, int(sizeof(icmphdr)), pfh->wcheck);
    pfh->icmph.checksum = cpu_to_be16(csum_fold(pfh->wcheck)).raw;
    memcpy(icmp_hdr(skb), &pfh->icmph, sizeof(icmphdr));
    skb->ip_summed = CHECKSUM_NONE;
    return ip_push_pending_frames(sk, fl4);
}

static int ping_v4_sendmsg(sock *sk, msghdr *msg, size_t len)
{
    net *net = sock_net(sk);
    inet_sock *inet = inet_sk(sk);
    ipv4_send_params ipc;
    icmphdr user_icmph;
    ping_send_state pfh;
    rtable *rt = nullptr;
    flowi4 fl4;
    ip_opts_record *opt = nullptr;
    ip_opts_copy opt_copy;
    int free = 0;
    // saddr is the source, daddr the final destination, and faddr the address to route towards.
    // The last two differ only with a source route.
    u32 saddr, daddr, faddr;
    u8 scope;
    int err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
    if (err)
        return err;

    if (msg->msg_name) {
        auto *usin = static_cast<sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(*usin)))
            return -EINVAL;
        if (usin->sin_family != AF_INET)
            return -EAFNOSUPPORT;
        daddr = usin->sin_addr;
    } else {
        // With no address given, the socket must be connected, and the connected peer is the
        // destination.
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet_daddr(sk);
    }

    ipcm_init_sk(&ipc, inet);
    // Control messages can override the socket's settings for this one send. Options parsed from
    // them are allocated, and parsing may fail after that, hence the kfree on the error path.
    if (msg->msg_controllen) {
        err = ip_cmsg_send(sk, msg, &ipc, false);
        if (err) {
            kfree(ipc.opt);
            return err;
        }
        if (ipc.opt)
            free = 1;
    }
    // Options given with the message win over those of the socket. The socket's options are taken
    // by way of opt_copy on the stack, so free stays 0 and they are not released at the end.
    if (!ipc.opt)
        ipcm_take_sock_opts(&ipc, inet, &opt_copy);
    if (ipc.opt)
        opt = &ipc.opt->opt;

    // ipc.addr carries the source address up to here and the destination from the next line on, so
    // it must be saved first.
    saddr = ipc.addr;
    ipc.addr = faddr = daddr;
    // With a source route the packet is first routed to faddr from the options, while daddr stays
    // the final destination and so may not be zero.
    if (opt && opt->srr) {
        if (!daddr) {
            err = -EINVAL;
            goto out_free;
        }
        faddr = opt->faddr;
    }
    scope = ip_sock_rt_scope(sk);
    if ((msg->msg_flags & MSG_DONTROUTE) || (opt && (opt->flags & IPOPT_F_STRICT)))
        scope = 253;

    // The multicast defaults only fill gaps: an interface or source already chosen for this
    // message is kept.
    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    }

    // The mask 0xfc clears the two low bits of the TOS byte, which belong to ECN; 0x2f becomes
    // 0x2c. A negative ipc.tos means the message did not set one, so the socket's value applies.
    flowi4_init_output(&fl4, ipc.oif, ipc.sockc.mark, u8((ipc.tos >= 0 ? ipc.tos : inet->tos) & 0xfc), scope,
                       u8(sk->sk_protocol), inet_sk_flowi_flags(sk), faddr, saddr, 0, 0, sk->sk_uid);
    // ICMP has no ports, so the flow is described by type and code instead; they must be set
    // before the route lookup to take part in it.
    fl4.uli.icmpt.type = user_icmph.type;
    fl4.uli.icmpt.code = user_icmph.code;

    rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt)) {
        err = int(PTR_ERR(rt));
        // rt holds an error code and not a route here. The jump goes to out_free and skips
        // ip_rt_put.
        rt = nullptr;
        if (err == -ENETUNREACH)
            IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
        goto out_free;
    }
    // Sending to a broadcast address needs the socket's explicit permission.
    err = -EACCES;
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto out;

    if (msg->msg_flags & MSG_CONFIRM)
        goto do_confirm;
back_from_confirm:
    // A zero destination is replaced by the address the route lookup settled on.
    if (!ipc.addr)
        ipc.addr = fl4.daddr;

    // The write queue belongs to the socket, so the lock is held from building the packet until it
    // is pushed or flushed.
    lock_sock(sk);
    pfh.icmph.type = user_icmph.type;
    pfh.icmph.code = user_icmph.code;
    pfh.icmph.checksum = 0;
    {
        // The identifier is the socket's, whatever the caller wrote; the sequence is the caller's.
        u16 id = inet->inet_sport;
        u32 un = user_icmph.un;
        // The first two bytes of un are the identifier and the last two the sequence number.
        // Overwriting only the first two keeps a caller from posing as another socket, and ensures
        // that replies find their way back to this one.
        memcpy(&un, &id, 2);
        pfh.icmph.un = un;
    }
    pfh.msg = msg;
    pfh.wcheck = 0;
    pfh.family = AF_INET;
    err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, int(len), sizeof(icmphdr), &ipc, &rt,
                         msg->msg_flags);
    // On failure the half-built packet is flushed, so its pieces do not end up in the next
    // message.
    if (err)
        ip_flush_pending_frames(sk);
    else
        err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
    release_sock(sk);

// Cleanup in two steps: out releases the route and continues into out_free, which releases only
// options allocated for this message.
out:
    ip_rt_put(rt);
out_free:
    if (free)
        kfree(ipc.opt);
    // Success reports the full length the caller passed, header included.
    if (!err)
        return int(len);
    return err;

do_confirm:
    // MSG_CONFIRM with MSG_PROBE confirms the neighbour entry right now. Without MSG_PROBE,
    // control goes straight back to the send, with the flag passed on in msg_flags.
    if ((msg->msg_flags & MSG_PROBE) && rt->dst.ops->confirm_neigh)
        rt->dst.ops->confirm_neigh(&rt->dst, &fl4.daddr);
    if (!(msg->msg_flags & MSG_PROBE) || len)
        goto back_from_confirm;
    err = 0;
    goto out;
}

// The IPv4 operations. Several are shared with UDP and plain datagram sockets, while identifier
// handling, sending and receiving are specific to ping.
constinit proto ping_prot = {
    .close = ping_close,
    .pre_connect = ping_pre_connect,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .sendmsg = ping_v4_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .put_port = ping_unhash,
    .inuse_idx = PROTO_INUSE_NR,
    .obj_size = sizeof(inet_sock),
    .name = "PING",
};

// ---- /proc/net/icmp ------------------------------------------------------------------------------------

namespace {

// The namespace hangs off the proc entry and the walk position off the open file, so several
// readers can walk the table at the same time, each with its own state.
inline net *ping_seq_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }
inline ping_iter_state *ping_state(seq_file *seq) { return static_cast<ping_iter_state *>(seq->private_); }

// Returns the first socket of the reader's namespace and family at or after chain start, and
// leaves state->bucket at its chain. ping_get_next and the show function rely on that value.
sock *ping_get_first(seq_file *seq, int start)
{
    ping_iter_state *state = ping_state(seq);
    net *n = ping_seq_net(seq);
    for (state->bucket = start; state->bucket < int(PING_HTABLE_SIZE); ++state->bucket)
        for (hlist_node *node = ping_id_table.hash[state->bucket].first; node; node = node->next) {
            sock *sk = sk_of_node(node);
            if (sock_net(sk) == n && sk->sk_family == state->family)
                return sk;
        }
    return nullptr;
}

// Continues along the current chain and then with the following ones. The table lock must have
// been held since sk was found, or its links could have changed.
sock *ping_get_next(seq_file *seq, sock *sk)
{
    ping_iter_state *state = ping_state(seq);
    net *n = ping_seq_net(seq);
    for (hlist_node *node = sk->sk_node.next; node; node = node->next) {
        sock *next = sk_of_node(node);
        if (sock_net(next) == n && next->sk_family == state->family)
            return next;
    }
    return ping_get_first(seq, state->bucket + 1);
}

// Finds the socket at position pos, counting from 0. For pos 2 it takes the first socket and steps
// twice. If the sockets run out early, pos is still above zero and the result is null.
sock *ping_get_idx(seq_file *seq, loff_t pos)
{
    sock *sk = ping_get_first(seq, 0);
    if (sk)
        while (pos && (sk = ping_get_next(seq, sk)) != nullptr)
            --pos;
    return pos ? nullptr : sk;
}

void *ping_v4_seq_start(seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET); }

int ping_v4_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%-127s\n",
                   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                   "inode ref pointer drops");
        return 0;
    }
    auto *sp = static_cast<sock *>(v);
    // The first column is the number of the hash chain, which the walk left in the state, and not
    // a running count.
    int bucket = ping_state(seq)->bucket;
    // The addresses print as the 32-bit word they are in memory on this machine.
    u32 dest = inet_daddr(sp);
    u32 src = inet_rcv_saddr(sp);
    unsigned destp = host16(inet_dport(sp));
    unsigned srcp = host16(inet_sk(sp)->inet_sport);
    char line[160];
    int n = snprintf(line, sizeof(line), "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %u",
                     bucket, src, srcp, dest, destp, unsigned(sp->sk_state), unsigned(sk_wmem_alloc_get(sp)),
                     unsigned(sk_rmem_alloc_get(sp)), 0u, 0ul, 0u,
                     from_kuid_munged(seq->file->f_cred->user_ns, sp->sk_uid), 0,
                     static_cast<unsigned long long>(sp->sk_ino), int(refcount_read(&sp->sk_refcnt)),
                     static_cast<void *>(sp), unsigned(atomic_read(&sp->sk_drops)));
    (void)n;
    // Padding to 127 characters plus the newline gives 128-byte records. A longer line is not cut
    // here, only by the size of the buffer above.
    seq_printf(seq, "%-127s\n", line);
    return 0;
}

} // namespace

// Takes the table lock, which stays held until ping_seq_stop, so nothing in between may sleep.
// Position 0 is the heading and position n the nth socket: a *pos of 3 asks ping_get_idx for index
// 2.
void *ping_seq_start(seq_file *seq, loff_t *pos, u8 family)
{
    ping_state(seq)->bucket = 0;
    ping_state(seq)->family = family;
    spin_lock(&ping_id_table.lock);
    return *pos ? ping_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

// The position advances even when the walk is over, so that a further read does not repeat the
// last socket.
void *ping_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    sock *sk = v == SEQ_START_TOKEN ? ping_get_first(seq, 0) : ping_get_next(seq, static_cast<sock *>(v));
    ++*pos;
    return sk;
}

// Pairs with the lock in ping_seq_start. It also runs when the start found no socket, because
// seq_file calls stop after every start.
void ping_seq_stop(seq_file *, void *) { spin_unlock(&ping_id_table.lock); }

static constexpr seq_operations ping_v4_seq_ops = {
    .start = ping_v4_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping_v4_seq_show,
};

static int ping_v4_proc_init_net(net *n)
{
    if (!proc_create_seq_private("icmp", 0444, n->proc_net, &ping_v4_seq_ops, sizeof(ping_iter_state), n))
        return -ENOMEM;
    // A random starting point makes the first automatic identifiers of a namespace hard to
    // predict, and different from one namespace to the next.
    n->ipv4.ping_port_rover = get_random_u16();
    return 0;
}

static void ping_v4_proc_exit_net(net *n) { remove_proc_entry("icmp", n->proc_net); }

static constinit pernet_operations ping_v4_net_ops = {
    .list = {},
    .init = ping_v4_proc_init_net,
    .pre_exit = nullptr,
    .exit = ping_v4_proc_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// Registration creates the file in every existing namespace and in each one made later.
int ping_proc_init() { return register_pernet_subsys(&ping_v4_net_ops); }

void ping_proc_exit() { unregister_pernet_subsys(&ping_v4_net_ops); }

// Must run before any ping socket can be hashed, since ping_get_port needs the lock and the empty
// chains.
void ping_init()
{
    for (hlist_head &h : ping_id_table.hash)
        INIT_HLIST_HEAD(&h);
    spin_lock_init(&ping_id_table.lock);
}

} // namespace vorel
