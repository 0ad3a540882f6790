// The inet6 family (address family 10) with its protocol switch and IPv6 socket operations, the
// start-up of the IPv6 layer, and the per-namespace IPv6 defaults and statistics blocks.  The
// start-up steps run in order; a failure undoes the earlier ones in reverse.
#include <vorel/rtnetlink.h>
#include <vorel/capability.h>
#include <vorel/sock_ts.h>
#include <vorel/datagram.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/inet.h>
#include <vorel/ip6_fib.h>
#include <vorel/addrconf.h>
#include <vorel/ip6_flowlabel.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_frag.h>
#include <vorel/mcast6.h>
#include <vorel/ndisc.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/module.h>
#include <vorel/moduleparam.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/socket.h>

namespace vorel {

// Connects the IPv6 layer to the socket layer: inet6_init brings the parts up in order, and
// protocols then add themselves to per-type lists in the switch. Creating a socket looks up its
// record there, copies the operations and transport from it, and sets the IPv6 and IPv4 defaults.
// Later calls arrive through the operation tables and are mostly passed on to the sock's
// transport, with binding, naming and release handled here. The switch is written under a spinlock
// and read under RCU. Each namespace gets its own settings and statistics blocks before its
// sockets can rely on them.
int ipv6_misc_proc_init();
void ipv6_misc_proc_exit();
int ipv6_sysctl_register();
void ipv6_sysctl_unregister();

// Also serves a half-finished ipv6_init_mibs, as kfree ignores null. Clearing the pointers keeps a
// second call from freeing twice.
static void ipv6_mibs_free(net *n)
{
    kfree(n->ipv6.mib.udp_stats_in6);
    kfree(n->ipv6.mib.icmpv6msg);
    kfree(n->ipv6.mib.icmpv6);
    kfree(n->ipv6.mib.ipv6);
    n->ipv6.mib = {};
}

static int ipv6_init_mibs(net *n)
{
    n->ipv6.mib.udp_stats_in6 = static_cast<udp_mib *>(kzalloc(sizeof(udp_mib), GFP_KERNEL));
    n->ipv6.mib.ipv6 = static_cast<ipstats_mib *>(kzalloc(sizeof(ipstats_mib), GFP_KERNEL));
    n->ipv6.mib.icmpv6 = static_cast<icmpv6_mib *>(kzalloc(sizeof(icmpv6_mib), GFP_KERNEL));
    n->ipv6.mib.icmpv6msg = static_cast<icmpv6msg_mib *>(kzalloc(sizeof(icmpv6msg_mib), GFP_KERNEL));
    // All four blocks are requested first and checked once; whichever did succeed are released
    // together.
    if (!n->ipv6.mib.udp_stats_in6 || !n->ipv6.mib.ipv6 || !n->ipv6.mib.icmpv6 || !n->ipv6.mib.icmpv6msg) {
        ipv6_mibs_free(n);
        return -ENOMEM;
    }
    seqcount_init(&n->ipv6.mib.ipv6->syncp);
    return 0;
}

// Runs for each namespace. Only the statistics and the proc file can fail, and both come after the
// plain settings, so there is little to undo.
static int inet6_net_init(net *n)
{
    netns_sysctl_ipv6 &s = n->ipv6.sysctl;
    s.bindv6only = 0;
    // In jiffies: a tenth of a second. The idgen_delay below is a full second.
    s.icmpv6_time = int(HZ / 10);
    s.icmpv6_echo_ignore_all = 0;
    s.icmpv6_echo_ignore_multicast = 0;
    s.icmpv6_echo_ignore_anycast = 0;
    s.icmpv6_error_anycast_as_unicast = 0;
    s.icmpv6_errors_extension_mask = 0;
    // Rate-limited ICMPv6 types: the errors 0-127 except "packet too big".
    for (auto &w : s.icmpv6_ratemask)
        w = 0;
    // Type t is bit t modulo the word size in word t divided by it. With 64-bit words, type 3 is
    // bit 3 of word 0 and type 64 is bit 0 of word 1. Type 2 is "packet too big", which path MTU
    // discovery depends on.
    for (unsigned int t = 0; t < 128; t++)
        if (t != 2)
            s.icmpv6_ratemask[t / (8 * sizeof(unsigned long))] |= 1ul << (t % (8 * sizeof(unsigned long)));
    s.icmpv6_ratemask_ptr = s.icmpv6_ratemask;
    s.flowlabel_consistency = 1;
    s.auto_flowlabels = 1;
    s.idgen_retries = 3;
    s.idgen_delay = int(HZ);
    s.flowlabel_state_ranges = 0;
    s.max_dst_opts_cnt = 8;
    s.max_hbh_opts_cnt = 8;
    // The largest int, so in practice the option count of 8 is the limit that bites, not the
    // length.
    s.max_dst_opts_len = 0x7fffffff;
    s.max_hbh_opts_len = 0x7fffffff;
    s.fib_notify_on_flag_change = 0;
    s.ioam6_id = 0x00ffffff;
    // All ones in 56 bits, as ioam6_id is in 24. The cast is needed because shifting a 32-bit int
    // by 56 is undefined.
    s.ioam6_id_wide = (u64(1) << 56) - 1;
    atomic_set(&n->ipv6.fib6_sernum, 1);
    // The "all" and "default" settings are address configuration's (addrconf_init_net).
    int err = ipv6_init_mibs(n);
    if (err)
        return err;
    // The anycast proc file.
    err = ac6_proc_init(n);
    // A failed init must clean up after itself, so the statistics are released here.
    if (err) {
        ipv6_mibs_free(n);
        return err;
    }
    return 0;
}

static void inet6_net_exit(net *n)
{
    ac6_proc_exit(n);
    ipv6_mibs_free(n);
}

static constinit pernet_operations inet6_net_ops = {
    .list = {},
    .init = inet6_net_init,
    .pre_exit = nullptr,
    .exit = inet6_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- the boot parameters ---------------------------------------------------------------------------

int ipv6_disable_param = 0;
int ipv6_disable_ipv6_param = 0;
int ipv6_autoconf_param = 1;
// Mode 0444 makes the parameters readable but not writable at run time, so they are set at load or
// boot.
module_param_named("ipv6.", disable, ipv6_disable_param, int, 0444);
module_param_named("ipv6.", disable_ipv6, ipv6_disable_ipv6_param, int, 0444);
module_param_named("ipv6.", autoconf, ipv6_autoconf_param, int, 0444);

const in6_addr in6addr_any = {};
const in6_addr in6addr_loopback = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

namespace {

// Ports sit in socket addresses and socks as plain u16 values in network order; these two convert
// to and from that form.
inline u16 net16(u16 v) { return cpu_to_be16(v).raw; }
inline u16 host16(u16 v) { return be16_to_cpu(be16{v}); }
// Turns a state into a bit, so several states can be tested with one mask.
constexpr int TCPF(int state) { return 1 << state; }

} // namespace

// ---- the protocol switch ---------------------------------------------------------------------------

list_head inetsw6[SOCK_INET_TYPES];
// Serialises changes to the lists. Lookups do not take it and rely on RCU.
static DEFINE_SPINLOCK(inetsw6_lock);

static void inetsw6_init()
{
    for (list_head &l : inetsw6)
        INIT_LIST_HEAD(&l);
}

// Permanent records form the front part of each list. With permanent A and B followed by an
// ordinary C, a new record D gives A, B, D, C, so D is found before C but cannot hide A or B.
int inet6_register_protosw(inet_protosw *p)
{
    spin_lock_bh(&inetsw6_lock);
    if (p->type >= SOCK_INET_TYPES) {
        spin_unlock_bh(&inetsw6_lock);
        pr_err("IPv6: Ignoring attempt to register invalid socket type %d\n", p->type);
        return -EINVAL;
    }
    // A new record goes after the permanent ones, ahead of older records that may be overridden.
    list_head *last_perm = &inetsw6[p->type];
    for (inet_protosw *answer : list_entries(&inetsw6[p->type], &inet_protosw::list)) {
        // The first ordinary record ends the permanent part, and last_perm then marks the
        // insertion point.
        if (!(answer->flags & INET_PROTOSW_PERMANENT))
            break;
        // Only permanent records are compared; sharing a protocol number with an ordinary record
        // is allowed.
        if (answer->protocol == p->protocol) {
            spin_unlock_bh(&inetsw6_lock);
            pr_err("IPv6: Attempt to override permanent protocol %d\n", p->protocol);
            return -EPERM;
        }
        last_perm = &answer->list;
    }
    list_add_rcu(&p->list, last_perm);
    spin_unlock_bh(&inetsw6_lock);
    return 0;
}

// May sleep, because it waits for readers. After it returns, no lookup can still be using the
// record, so its owner may let it go.
void inet6_unregister_protosw(inet_protosw *p)
{
    if (p->flags & INET_PROTOSW_PERMANENT) {
        pr_err("IPv6: Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    spin_lock_bh(&inetsw6_lock);
    list_del_rcu(&p->list);
    spin_unlock_bh(&inetsw6_lock);
    synchronize_net();
}

// The switch record for a type and protocol (0: the first of the type); RCU held.
static inet_protosw *inetsw6_lookup(int type, int *protocol, int *err)
{
    *err = -ESOCKTNOSUPPORT;
    // The starting error covers an unknown type and an empty list. Once a record has been seen and
    // passed over, the type is known and the error becomes -EPROTONOSUPPORT.
    if (type < 0 || type >= int(SOCK_INET_TYPES))
        return nullptr;
    for (inet_protosw *answer : list_entries_rcu(&inetsw6[type], &inet_protosw::list)) {
        // The caller named no protocol, so the record's own number is written back for the rest of
        // the creation.
        if (*protocol == IPPROTO_IP) {
            *protocol = answer->protocol;
            return answer;
        }
        // A record registered with IPPROTO_IP is a wildcard. It accepts any number and leaves the
        // caller's protocol as it was.
        if (*protocol == answer->protocol || answer->protocol == IPPROTO_IP)
            return answer;
        *err = -EPROTONOSUPPORT;
    }
    return nullptr;
}

// ---- creating and ending socks ------------------------------------------------------------------------

int inet6_create(net *net, socket *sock, int protocol, int kern)
{
    // Builds the sock behind a new socket. Lookup and permission come first, then allocation,
    // defaults, and last the transport's hash and init, which need the fields already set.
    if (protocol < 0 || protocol >= IPPROTO_MAX)
        return -EINVAL;

    inet_protosw *answer;
    int err;
    // Up to three lookups: after the first miss a module for this protocol and type is requested,
    // after the second one for the protocol alone, and the third miss returns the error.
    for (int tries = 0;; tries++) {
        rcu_read_lock();
        answer = inetsw6_lookup(sock->type, &protocol, &err);
        if (answer)
            break;
        // Loading a module sleeps, so the read lock is dropped first. On a hit the loop ends with
        // the lock still held, as the record is read below.
        rcu_read_unlock();
        if (tries == 0)
            request_module("net-pf-%d-proto-%d-type-%d", PF_INET6, protocol, int(sock->type));
        else if (tries == 1)
            request_module("net-pf-%d-proto-%d", PF_INET6, protocol);
        else
            return err;
    }
    // Raw sockets need the capability in the user namespace that owns the network namespace;
    // kernel sockets are exempt.
    if (sock->type == SOCK_RAW && !kern && !ns_capable(net->owner_user_ns, CAP_NET_RAW)) {
        rcu_read_unlock();
        return -EPERM;
    }
    // Everything needed from the record is copied before the unlock, because it may be
    // unregistered right after. The allocation that follows may sleep and could not run inside the
    // read section.
    sock->ops = answer->ops;
    proto *answer_prot = answer->prot;
    u8 answer_flags = answer->flags;
    rcu_read_unlock();

    WARN_ON(!answer_prot->slab);
    struct sock *sk = sk_alloc(net, PF_INET6, GFP_KERNEL, answer_prot, kern);
    if (!sk)
        return -ENOBUFS;

    sock_init_data(sock, sk);
    inet_sock *inet = inet_sk(sk);
    if (answer_flags & INET_PROTOSW_REUSE)
        sk->sk_reuse = SK_CAN_REUSE;
    inet_assign_bit(inet, INET_FLAGS_IS_ICSK, answer_flags & INET_PROTOSW_ICSK);
    // A raw sock has no port, so its protocol number takes that place in inet_num. For IPPROTO_RAW
    // the sender supplies the IP header itself.
    if (sock->type == SOCK_RAW) {
        inet_num(sk) = u16(protocol);
        if (protocol == IPPROTO_RAW)
            inet_set_bit(inet, INET_FLAGS_HDRINCL);
    }
    sk->sk_protocol = u16(protocol);
    // Set before the transport's init can fail, so the release path already frees the IPv6 state.
    sk->sk_destruct = inet6_sock_destruct;
    sk->sk_family = PF_INET6;
    sk->sk_backlog_rcv = answer_prot->backlog_rcv;

    ipv6_sock_info *np = inet6_sk(sk);
    // -1 means no value set on the sock, leaving the choice to the route or the namespace;
    // multicast starts at one hop and stays on the link.
    np->hop_limit = -1;
    np->mcast_hops = 1;
    inet_set_bit(inet, INET_FLAGS_MC6_LOOP);
    inet_set_bit(inet, INET_FLAGS_MC6_ALL);
    np->pmtudisc = IPV6_PMTUDISC_WANT;
    // Bit 0 of the setting decides for new socks; later changes to the setting do not reach
    // existing ones.
    inet_assign_bit(inet, INET_FLAGS_REPFLOW, READ_ONCE(net->ipv6.sysctl.flowlabel_reflect) & 1);
    sk->__sk_common.skc_ipv6only = READ_ONCE(net->ipv6.sysctl.bindv6only) != 0;
    sk->sk_txrehash = READ_ONCE(net->txrehash);

    // The IPv4 part, for IPv4-mapped traffic.
    inet->uc_ttl = -1;
    inet_set_bit(inet, INET_FLAGS_MC_LOOP);
    inet->mc_ttl = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
    inet->pmtudisc = READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc) ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

    err = 0;
    // Only the raw branch above has set a number by now. Such a sock is hashed at once, since it
    // can receive without being bound.
    if (inet_num(sk)) {
        inet->inet_sport = net16(inet_num(sk));
        if (sk->sk_prot->hash)
            err = sk->sk_prot->hash(sk);
    }
    if (!err && sk->sk_prot->init)
        err = sk->sk_prot->init(sk);
    // The release drops the sock, so the socket's pointer is cleared to keep the caller from using
    // it.
    if (err) {
        sk_common_release(sk);
        sock->sk = nullptr;
    }
    return err;
}

const net_proto_family inet6_family_ops = {
    .family = PF_INET6,
    .create = inet6_create,
    .owner = nullptr,
};

// Each pointer is swapped for null before its object is released, so a repeated or concurrent call
// finds nothing to free again.
void inet6_cleanup_sock(sock *sk)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (!np)
        return;
    kfree_skb(xchg(&np->pktoptions, static_cast<skbuff *>(nullptr)));
    kfree_skb(xchg(&np->rxpmtu, static_cast<skbuff *>(nullptr)));
    fl6_free_socklist(sk);
    ipv6_tx_options *opt = xchg(&np->opt, static_cast<ipv6_tx_options *>(nullptr));
    if (opt) {
        // The options were charged to the sock's option memory. The charge is returned while opt
        // is still held, because tot_len cannot be read after the reference is dropped.
        atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
        txopt_put(opt);
    }
}

// Installed by inet6_create. The IPv6 state goes first, while the sock is still whole, then the
// part shared with IPv4.
void inet6_sock_destruct(sock *sk)
{
    inet6_cleanup_sock(sk);
    inet_sock_destruct(sk);
}

int inet6_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return -EINVAL;
    // The sock leaves its multicast groups and anycast addresses.
    ipv6_sock_mc_close(sk);
    ipv6_sock_ac_close(sk);
    return inet_release(sock);
}

// ---- binding ----------------------------------------------------------------------------------------------

bool ipv6_can_nonlocal_bind(net *net, const inet_sock *inet)
{
    // The namespace setting or either of two per-socket flags is enough to allow an address this
    // host does not have.
    return READ_ONCE(net->ipv6.sysctl.ip_nonlocal_bind) || inet_test_bit(inet, INET_FLAGS_FREEBIND) ||
           inet_test_bit(inet, INET_FLAGS_TRANSPARENT);
}

// The caller has checked that addr_len reaches at least to the scope id. Without BIND_WITH_LOCK
// the caller must also hold the sock lock, as the fields below are changed either way.
int __inet6_bind(sock *sk, sockaddr *uaddr, int addr_len, u32 flags)
{
    auto *addr = reinterpret_cast<sockaddr_in6 *>(uaddr);
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    net *net = sock_net(sk);
    u32 v4addr = 0;
    int old_bound = 0;
    unsigned short snum;
    bool saved_ipv6only;
    int addr_type;
    int err = 0;

    if (addr->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    addr_type = ipv6_addr_type(&addr->sin6_addr);
    // A stream has a single peer, so a group address makes no sense for it.
    if ((addr_type & IPV6_ADDR_MULTICAST) && sk->sk_type == SOCK_STREAM)
        return -EINVAL;

    snum = host16(addr->sin6_port);
    // Port 0 asks for an automatic choice and needs no privilege. With a threshold of 1024, port
    // 80 needs the capability and port 8080 does not.
    if (snum && snum < unsigned(READ_ONCE(net->ipv4.sysctl_ip_prot_sock)) && !(flags & BIND_NO_CAP_NET_BIND_SERVICE) &&
        !ns_capable(net->owner_user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    if (flags & BIND_WITH_LOCK)
        lock_sock(sk);

    // Checked under the lock, so of two racing binds only the first goes through: it leaves a
    // number in inet_num.
    if (sk->sk_state != TCP_CLOSE || inet_num(sk)) {
        err = -EINVAL;
        goto out;
    }
    // Remembered because a scope id may change the device before a later check refuses the bind.
    old_bound = sk->sk_bound_dev_if;

    // An IPv4-mapped address is checked against the IPv4 address tables, which an IPv6-only sock
    // cannot use.
    if (addr_type == IPV6_ADDR_MAPPED) {
        net_device *dev = nullptr;
        int chk_addr_ret;
        if (ipv6_only_sock(sk)) {
            err = -EINVAL;
            goto out;
        }
        rcu_read_lock();
        if (sk->sk_bound_dev_if) {
            dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
            if (!dev) {
                err = -ENODEV;
                goto out_unlock;
            }
        }
        // A mapped address whose IPv4 part is 0 is the IPv4 wildcard and skips the locality check
        // below.
        v4addr = ipv6_addr_v4(&addr->sin6_addr);
        chk_addr_ret = int(inet_addr_type_dev_table(net, dev, v4addr));
        rcu_read_unlock();
        if (!inet_can_nonlocal_bind(net, inet) && v4addr && chk_addr_ret != RTN_LOCAL &&
            chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST) {
            err = -EADDRNOTAVAIL;
            goto out;
        }
    } else {
        // The wildcard needs no address check and leaves v4addr at 0, so it covers the IPv4
        // wildcard as well.
        if (addr_type != IPV6_ADDR_ANY) {
            net_device *dev = nullptr;
            rcu_read_lock();
            if (__ipv6_addr_needs_scope_id(addr_type)) {
                // The shorter 24-byte form of the address passes the callers' check but ends
                // before the scope id, so the field is read only when addr_len covers it.
                if (addr_len >= int(sizeof(sockaddr_in6)) && addr->sin6_scope_id)
                    sk->sk_bound_dev_if = int(addr->sin6_scope_id);
                // A link address names no link without a device.
                if (!sk->sk_bound_dev_if) {
                    err = -EINVAL;
                    goto out_unlock;
                }
            }
            if (sk->sk_bound_dev_if) {
                dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
                if (!dev) {
                    err = -ENODEV;
                    goto out_unlock;
                }
            }
            // The IPv4 view of an IPv6-only address.
            v4addr = cpu_to_be32(0x7f000006u).raw;
            // Group addresses are not assigned to an interface, so they skip the check that the
            // address is local.
            if (!(addr_type & IPV6_ADDR_MULTICAST) && !ipv6_can_nonlocal_bind(net, inet) &&
                !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
                err = -EADDRNOTAVAIL;
                goto out_unlock;
            }
            rcu_read_unlock();
        }
    }

    // The addresses are stored before get_port is called, because the conflict check compares this
    // sock's addresses with those of other users of the port.
    inet_rcv_saddr(sk) = v4addr;
    inet->inet_saddr = v4addr;
    sk_v6_rcv_saddr(sk) = addr->sin6_addr;
    // A group address can receive but cannot be a source, so saddr keeps its earlier value.
    if (!(addr_type & IPV6_ADDR_MULTICAST))
        np->saddr = addr->sin6_addr;

    saved_ipv6only = sk->__sk_common.skc_ipv6only;
    // A specific IPv6 address can carry no IPv4 traffic. Marking the sock IPv6-only before
    // get_port keeps it from clashing with IPv4 users of the same port.
    if (addr_type != IPV6_ADDR_ANY && addr_type != IPV6_ADDR_MAPPED)
        sk->__sk_common.skc_ipv6only = 1;

    // With port 0 and either no-port flag, choosing a port is put off and inet_num stays 0. A
    // named port is claimed here whatever the flags say.
    if (snum || !(inet_test_bit(inet, INET_FLAGS_BIND_ADDRESS_NO_PORT) || (flags & BIND_FORCE_ADDRESS_NO_PORT))) {
        err = sk->sk_prot->get_port ? sk->sk_prot->get_port(sk, snum) : -EOPNOTSUPP;
        // The port was refused, so the device, the IPv6-only mark and the addresses are put back
        // and another bind can be tried.
        if (err) {
            sk->sk_bound_dev_if = old_bound;
            sk->__sk_common.skc_ipv6only = saved_ipv6only;
            inet_rcv_saddr(sk) = 0;
            inet->inet_saddr = 0;
            sk_v6_rcv_saddr(sk) = in6addr_any;
            np->saddr = in6addr_any;
            goto out;
        }
    }
    // The locks record what the user chose. A bind to the wildcard with port 0 sets neither, even
    // though get_port may have picked a port.
    if (addr_type != IPV6_ADDR_ANY)
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    // Taken from inet_num and not from snum, because for port 0 the number was chosen by get_port.
    inet->inet_sport = net16(inet_num(sk));
    inet_dport(sk) = 0;
    inet_daddr(sk) = 0;
out:
    if (flags & BIND_WITH_LOCK)
        release_sock(sk);
    return err;
out_unlock:
    // Leaves the read section before release_sock, which may sleep.
    rcu_read_unlock();
    // A refused address leaves the sock on the device it had.
    sk->sk_bound_dev_if = old_bound;
    goto out;
}

int inet6_bind_sk(sock *sk, sockaddr *uaddr, int addr_len)
{
    // A transport with its own bind (raw) checks the address itself.
    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);
    // Two bytes each for family and port, 4 for the flow information and 16 for the address: at
    // least 24 bytes are needed.
    if (addr_len < int(offsetof(sockaddr_in6, sin6_scope_id)))
        return -EINVAL;
    return __inet6_bind(sk, uaddr, addr_len, BIND_WITH_LOCK);
}

int inet6_bind(socket *sock, sockaddr *uaddr, int addr_len) { return inet6_bind_sk(sock->sk, uaddr, addr_len); }

// ---- names, ioctls, send and receive -------------------------------------------------------------------------

int inet6_getname(socket *sock, sockaddr *uaddr, int peer)
{
    // Fills uaddr with the local name, or the peer's when peer is not 0, and returns its length.
    // The sock lock keeps address and port consistent with each other.
    struct sock *sk = sock->sk;
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    auto *sin = reinterpret_cast<sockaddr_in6 *>(uaddr);

    sin->sin6_family = AF_INET6;
    sin->sin6_flowinfo = 0;
    sin->sin6_scope_id = 0;
    lock_sock(sk);
    if (peer) {
        // A value of 1 demands a connected sock. Other non-zero values also accept a sock that is
        // closed or still connecting, provided a destination port is set.
        if (!inet_dport(sk) || ((TCPF(sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_SYN_SENT))) && peer == 1)) {
            release_sock(sk);
            return -ENOTCONN;
        }
        sin->sin6_port = inet_dport(sk);
        sin->sin6_addr = sk_v6_daddr(sk);
        if (inet_test_bit(inet, INET_FLAGS_SNDFLOW))
            sin->sin6_flowinfo = np->flow_label;
    } else {
        // A sock not bound to a specific address reports the source address held in np->saddr,
        // which is the wildcard if none has been set.
        if (ipv6_addr_any(&sk_v6_rcv_saddr(sk)))
            sin->sin6_addr = np->saddr;
        else
            sin->sin6_addr = sk_v6_rcv_saddr(sk);
        sin->sin6_port = inet->inet_sport;
    }
    // Derived from the final address, so it has to follow both branches.
    sin->sin6_scope_id = ipv6_iface_scope_id(&sin->sin6_addr, sk->sk_bound_dev_if);
    release_sock(sk);
    return int(sizeof(*sin));
}

// The route and address requests of the inet6 family.
constexpr unsigned int IOC6_ADDRT = 0x890B, IOC6_DELRT = 0x890C, IOC6_SIFADDR = 0x8916, IOC6_DIFADDR = 0x8936,
                       IOC6_SIFDSTADDR = 0x8918;
static_assert(sizeof(in6_rtmsg) == 72);

int inet6_ioctl(socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    net *net = sock_net(sk);
    void *p = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case IOC6_ADDRT:
    case IOC6_DELRT: {
        in6_rtmsg rtmsg;
        // The route request is copied in here, while the address requests hand the user pointer on
        // and copy for themselves.
        if (copy_from_user(&rtmsg, p, sizeof(rtmsg)))
            return -EFAULT;
        return ipv6_route_ioctl(net, cmd, &rtmsg);
    }
    case IOC6_SIFADDR:
        return addrconf_add_ifaddr(net, p);
    case IOC6_DIFADDR:
        return addrconf_del_ifaddr(net, p);
    case IOC6_SIFDSTADDR:
        return addrconf_set_dstaddr(net, p);
    default: {
        // Read once: the transport may change under an address-form change.
        const proto *prot = READ_ONCE(sk->sk_prot);
        // Tells the socket layer that the command is unknown here, so that more general handlers
        // can be tried.
        if (!prot->ioctl)
            return -ENOIOCTLCMD;
        return sk_ioctl(sk, cmd, p);
    }
    }
}

int inet6_sendmsg(socket *sock, msghdr *msg, size_t size)
{
    struct sock *sk = sock->sk;
    // Gives a sock without a local port one before sending; if none can be had, the send fails
    // with -EAGAIN.
    if (inet_send_prepare(sk))
        return -EAGAIN;
    // Read once because the sock may be switched to an IPv4 transport while a call is running.
    return READ_ONCE(sk->sk_prot)->sendmsg(sk, msg, size);
}

int inet6_recvmsg(socket *sock, msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    int addr_len = 0;
    int err = READ_ONCE(sk->sk_prot)->recvmsg(sk, msg, size, flags, &addr_len);
    // The transport reports the sender's address length through addr_len. On an error msg_namelen
    // is left untouched.
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

// Makes sure a connected sock has a valid route. The cookie shows whether the cached route is
// still current; if not, a new one is looked up from the sock's addresses, ports, mark and device.
int inet6_sk_rebuild_header(sock *sk)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (__sk_dst_check(sk, np->dst_cookie))
        return 0;
    inet_sock *inet = inet_sk(sk);
    flowi6 fl6 = {};
    fl6.flowi6_proto = u8(sk->sk_protocol);
    fl6.daddr = sk_v6_daddr(sk);
    fl6.saddr = np->saddr;
    fl6.flowlabel = np->flow_label;
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.uli.ports.dport = inet_dport(sk);
    fl6.uli.ports.sport = inet->inet_sport;
    fl6.flowi6_uid = sk->sk_uid;
    // No routing header can be set on a sock here, so the first hop is the destination.
    dst_entry *dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, nullptr);
    // The error pointer holds a negative errno. It is stored positive as the soft error and
    // returned negative, and the offload capabilities go because they came from the lost route.
    if (IS_ERR(dst)) {
        sk->sk_route_caps = 0;
        WRITE_ONCE(sk->sk_err_soft, int(-PTR_ERR(dst)));
        return int(PTR_ERR(dst));
    }
    // The sock takes over the reference to the route, so it is not released here.
    ip6_sk_dst_store_flow(sk, dst, &fl6);
    sk_setup_caps(sk, dst);
    return 0;
}

// Tells whether the packet carries anything that this sock asked to be told about, and so whether
// it is worth keeping for its control data.
bool ipv6_opt_accepted(const sock *sk, const skbuff *skb, const inet6_skb_cb *opt)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    if (!np || !np->rxopt)
        return false;
    // Each kind of header pairs with a current and an older form of the receive option, and either
    // is enough. A packet with a routing header counts when RXOPT_SRCRT or RXOPT_OSRCRT is set,
    // but not when only RXOPT_RXFLOW is.
    if (((opt->cb_flags & IP6SKB_HOPBYHOP) && (np->rxopt & (RXOPT_HOPOPTS | RXOPT_OHOPOPTS))) ||
        (ip6_flowinfo(reinterpret_cast<const ipv6hdr *>(skb_network_header(skb))) && (np->rxopt & RXOPT_RXFLOW)) ||
        (opt->rthdr_off && (np->rxopt & (RXOPT_SRCRT | RXOPT_OSRCRT))) ||
        ((opt->dstopt1_off || opt->dstopt0_off) && (np->rxopt & (RXOPT_DSTOPTS | RXOPT_ODSTOPTS))))
        return true;
    return false;
}

// ---- the operation tables ----------------------------------------------------------------------------------

const proto_ops inet6_dgram_ops = {
    .family = PF_INET6,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet6_sendmsg,
    .recvmsg = inet6_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = nullptr,
    .splice_eof = nullptr,
    .set_peek_off = sk_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

// Differs from inet6_dgram_ops in sending and receiving through the shared inet functions and in
// having no set_peek_off.
const proto_ops inet6_sockraw_ops = {
    .family = PF_INET6,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = nullptr,
    .splice_eof = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

// ---- start-up ---------------------------------------------------------------------------------------------

int inet6_init()
{
    int err;
    // Done even when IPv6 is disabled, so that protocols registering later find valid empty lists
    // to walk.
    inetsw6_init();
    raw_hashinfo_init(&raw_v6_hashinfo);

    // Returns success without registering the family, so the system starts normally but IPv6
    // sockets cannot be created.
    if (ipv6_disable_param) {
        pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
        return 0;
    }

    // Nothing precedes this step, so its failure returns directly. Each later one jumps to the
    // label that undoes exactly the steps completed before it; a new step needs a matching entry
    // in the chain at the end.
    err = proto_register(&rawv6_prot, 1);
    if (err)
        return err;
    err = proto_register(&pingv6_prot, 1);
    if (err)
        goto out_unregister_raw_proto;
    err = rawv6_init();
    if (err)
        goto out_unregister_ping_proto;
    err = sock_register(&inet6_family_ops);
    if (err)
        goto out_sock_register_fail;
    // Runs inet6_net_init for existing namespaces, so settings and statistics are in place before
    // ICMPv6, neighbour discovery and the rest start.
    err = register_pernet_subsys(&inet6_net_ops);
    if (err)
        goto register_pernet_fail;
    err = icmpv6_init();
    if (err)
        goto icmp_fail;
    err = ndisc_init();
    if (err)
        goto ndisc_fail;
    err = igmp6_init();
    if (err)
        goto igmp_fail;
    err = raw6_proc_init();
    if (err)
        goto proc_raw6_fail;
    err = ipv6_misc_proc_init();
    if (err)
        goto proc_misc6_fail;
    err = ip6_route_init();
    if (err)
        goto ip6_route_fail;
    err = ndisc_late_init();
    if (err)
        goto ndisc_late_fail;
    err = ip6_flowlabel_init();
    if (err)
        goto ip6_flowlabel_fail;
    err = ipv6_anycast_init();
    if (err)
        goto ipv6_anycast_fail;
    err = addrconf_init();
    if (err)
        goto addrconf_fail;
    err = ipv6_exthdrs_init();
    if (err)
        goto ipv6_exthdrs_fail;
    err = ipv6_frag_init();
    if (err)
        goto ipv6_frag_fail;
    // Packets start to arrive from here on, so the extension header and fragment handlers have to
    // be registered already.
    dev_add_pack(&ipv6_packet_type);
    err = pingv6_init();
    if (err)
        goto pingv6_fail;
    err = seg6_init();
    if (err)
        goto seg6_fail;
    err = ioam6_init();
    if (err)
        goto ioam6_fail;
    err = ipv6_sysctl_register();
    if (err)
        goto sysctl_fail;
    return 0;

// The labels fall through from the last step to the first, so entering at one of them undoes
// everything older than the failed step.
sysctl_fail:
    ioam6_exit();
ioam6_fail:
    seg6_exit();
seg6_fail:
    pingv6_exit();
pingv6_fail:
    // Stops the flow of packets before the handlers they would reach are taken away.
    dev_remove_pack(&ipv6_packet_type);
    ipv6_frag_exit();
ipv6_frag_fail:
    ipv6_exthdrs_exit();
ipv6_exthdrs_fail:
    addrconf_cleanup();
addrconf_fail:
    ipv6_anycast_cleanup();
ipv6_anycast_fail:
    ip6_flowlabel_cleanup();
ip6_flowlabel_fail:
    ndisc_late_cleanup();
ndisc_late_fail:
    ip6_route_cleanup();
ip6_route_fail:
    ipv6_misc_proc_exit();
proc_misc6_fail:
    raw6_proc_exit();
proc_raw6_fail:
    igmp6_cleanup();
igmp_fail:
    ndisc_cleanup();
ndisc_fail:
    icmpv6_cleanup();
icmp_fail:
    unregister_pernet_subsys(&inet6_net_ops);
register_pernet_fail:
    sock_unregister(PF_INET6);
    // Clears the routing netlink handlers of the whole family in one go, whichever steps had
    // registered them.
    rtnl_unregister_all(PF_INET6);
out_sock_register_fail:
    rawv6_exit();
out_unregister_ping_proto:
    proto_unregister(&pingv6_prot);
out_unregister_raw_proto:
    proto_unregister(&rawv6_prot);
    pr_err("IPv6: start-up failed: %d\n", err);
    return err;
}
device_initcall(inet6_init);

} // namespace vorel
