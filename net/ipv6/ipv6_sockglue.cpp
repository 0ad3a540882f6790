// Socket options of IPv6 socks.  Level 0 on a non-raw sock goes to the IPv4 handler (an IPv6
// sock also talks IPv4 through mapped addresses); level 41 holds the IPv6 settings: hop
// limits, interfaces, path-MTU handling, the receive-option flags, the sticky extension
// headers and packet information, the multicast and anycast front ends, the flow-label
// manager, the traffic class, and the conversion of a connected sock to IPv4.  The
// router-alert chain of IPv6 is kept here as well.
// First: its filter-mode constants share their names with the user-space option header's macros.
#include <vorel/mcast6.h>

#include <vorel/capability.h>
#include <vorel/addrconf.h>
#include <vorel/errno.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/ip6_flowlabel.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/scm.h>
#include <vorel/skbuff_zc.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>
#include <vorel/udp.h>

namespace vorel {

// Option numbers this file handles beyond those the packet path names.
constexpr int IPV6_2292PKTOPTIONS_ = IPV6_2292PKTOPTIONS;
// These numbers are the user-space interface: programs pass them to setsockopt() and getsockopt(),
// so a value can't be changed without breaking existing binaries.
constexpr int IPV6_ADD_MEMBERSHIP = 20, IPV6_DROP_MEMBERSHIP = 21, IPV6_ROUTER_ALERT = 22, IPV6_JOIN_ANYCAST = 27,
              IPV6_LEAVE_ANYCAST = 28, IPV6_MULTICAST_ALL = 29, IPV6_ROUTER_ALERT_ISOLATE = 30,
              IPV6_RECVERR_RFC4884 = 31, IPV6_IPSEC_POLICY = 34, IPV6_XFRM_POLICY = 35, IPV6_RECVHOPLIMIT = 51,
              IPV6_RECVHOPOPTS = 53, IPV6_RECVRTHDR = 56, IPV6_RECVDSTOPTS = 58, IPV6_RECVPATHMTU = 60,
              IPV6_RECVTCLASS = 66, IPV6_AUTOFLOWLABEL = 70, IPV6_ADDR_PREFERENCES = 72, IPV6_MINHOPCOUNT = 73,
              IPV6_RECVORIGDSTADDR = 74, IPV6_TRANSPARENT = 75, IPV6_UNICAST_IF = 76, IPV6_FREEBIND = 78;
// The trailing underscore keeps these names apart from user-space macros of the same spelling,
// which the preprocessor would otherwise replace before the declaration is parsed.
constexpr int MCAST_JOIN_GROUP_ = 42, MCAST_BLOCK_SOURCE_ = 43, MCAST_UNBLOCK_SOURCE_ = 44,
              MCAST_LEAVE_GROUP_ = 45, MCAST_JOIN_SOURCE_GROUP_ = 46, MCAST_LEAVE_SOURCE_GROUP_ = 47,
              MCAST_MSFILTER_ = 48;
// Passed as the filter mode to ip6_mc_source() and ipv6_sock_mc_join_ssm(). Exclude is 0 here, so
// a zeroed mode means "exclude", not "unset".
constexpr unsigned int MCAST_EXCLUDE_ = 0, MCAST_INCLUDE_ = 1;

// Source preferences of IPV6_ADDR_PREFERENCES.
constexpr int IPV6_PREFER_SRC_PUBTMP_DEFAULT = 0x0100, IPV6_PREFER_SRC_COA = 0x0004, IPV6_PREFER_SRC_HOME = 0x0400,
              IPV6_PREFER_SRC_CGA = 0x0008, IPV6_PREFER_SRC_NONCGA = 0x0800;
// The compact form kept in np->srcprefs. The option's own bits have other values (care-of is
// 0x0008 in neither place, but 0x0004 in both), so set and get translate between the two forms and
// new preferences need a case in each.
constexpr u8 IPV6_SRCPREF_TMP = 0x1, IPV6_SRCPREF_PUBLIC = 0x2, IPV6_SRCPREF_COA = 0x4;

// The largest sticky extension header (255 8-byte units).
constexpr unsigned int IPV6_STICKY_MAX = 2040;

// The receive-option flag of an option number, or 0.
static u16 rxopt_flag(int optname)
{
    // Both directions use this table: a non-zero result makes set and get take their shared flag
    // path, while 0 sends the option on to the switches. The 2292 variants have flags of their
    // own, so a sock can ask for the old and the new form of the same information side by side.
    switch (optname) {
    case IPV6_2292PKTINFO: return RXOPT_RXOINFO;
    case IPV6_2292HOPOPTS: return RXOPT_OHOPOPTS;
    case IPV6_2292DSTOPTS: return RXOPT_ODSTOPTS;
    case IPV6_2292RTHDR: return RXOPT_OSRCRT;
    case IPV6_2292HOPLIMIT: return RXOPT_RXOHLIM;
    case IPV6_FLOWINFO: return RXOPT_RXFLOW;
    case IPV6_RECVPKTINFO: return RXOPT_RXINFO;
    case IPV6_RECVHOPLIMIT: return RXOPT_RXHLIM;
    case IPV6_RECVHOPOPTS: return RXOPT_HOPOPTS;
    case IPV6_RECVRTHDR: return RXOPT_SRCRT;
    case IPV6_RECVDSTOPTS: return RXOPT_DSTOPTS;
    case IPV6_RECVPATHMTU: return RXOPT_RXPMTU;
    case IPV6_RECVTCLASS: return RXOPT_RXTCLASS;
    case IPV6_RECVORIGDSTADDR: return RXOPT_RXORIGDSTADDR;
    case IPV6_RECVFRAGSIZE: return RXOPT_RECVFRAGSIZE;
    default: return 0;
    }
}

// ---- the router-alert chain ------------------------------------------------------------------------

ip6_ra_chain *ip6_ra_chain_head;
// Held for each change of the chain. An entry that is unlinked is freed only after
// synchronize_net(), so a reader walking the chain inside an RCU section can finish with it first.
static DEFINE_SPINLOCK(ip6_ra_lock);

// A sel of zero or more adds the sock with that selector; a negative sel removes it. Both cases
// share one walk, since joining must first prove that the sock isn't on the chain yet.
int ip6_ra_control(sock *sk, int sel)
{
    // Only raw socks of next header 255 join.
    if (sk->sk_type != SOCK_RAW || inet_num(sk) != IPPROTO_RAW)
        return -ENOPROTOOPT;
    // Allocated before the lock is taken, because GFP_KERNEL may sleep and a spinlock holder must
    // not.
    ip6_ra_chain *new_ra = sel >= 0 ? static_cast<ip6_ra_chain *>(kmalloc(sizeof(ip6_ra_chain), GFP_KERNEL)) : nullptr;
    if (sel >= 0 && !new_ra)
        return -ENOMEM;
    spin_lock_bh(&ip6_ra_lock);
    // rap points at the link that leads to ra, either the head or the previous entry's next, so
    // unlinking needs no special case for the first entry.
    for (ip6_ra_chain **rap = &ip6_ra_chain_head, *ra; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk == sk) {
            // One entry per sock: a second join fails and gives back the unused allocation. To
            // change the selector, a sock has to leave and join again.
            if (sel >= 0) {
                spin_unlock_bh(&ip6_ra_lock);
                kfree(new_ra);
                return -EADDRINUSE;
            }
            // Only the link into the entry changes. ra->next stays intact, so a reader standing on
            // ra can still walk on to the rest of the chain.
            WRITE_ONCE(*rap, ra->next);
            spin_unlock_bh(&ip6_ra_lock);
            // Waits for readers that may have found the entry before it was unlinked. It can
            // sleep, so the spinlock is dropped first, and both the sock reference and the memory
            // must outlive it.
            synchronize_net();
            sock_put(sk);
            kfree(ra);
            return 0;
        }
    }
    // The walk found nothing. Without a new entry this was a request to leave by a sock that never
    // joined.
    if (!new_ra) {
        spin_unlock_bh(&ip6_ra_lock);
        return -ENOBUFS;
    }
    // The entry is filled in completely, next included, before the head is pointed at it, so the
    // chain stays walkable throughout.
    new_ra->sk = sk;
    new_ra->sel = sel;
    new_ra->destructor = nullptr;
    new_ra->next = ip6_ra_chain_head;
    WRITE_ONCE(ip6_ra_chain_head, new_ra);
    // The chain's own reference on the sock, dropped by the sock_put() in the removal branch
    // above.
    sock_hold(sk);
    spin_unlock_bh(&ip6_ra_lock);
    return 0;
}

// ---- sticky options -----------------------------------------------------------------------------------

ipv6_tx_options *ipv6_update_options(sock *sk, ipv6_tx_options *opt)
{
    // Extension headers take room from each TCP segment, so a connection-oriented sock has its
    // segment size worked out again. In the listening and closed states there is no connection to
    // size, and the step is left out.
    if (inet_test_bit(inet_sk(sk), INET_FLAGS_IS_ICSK)) {
        if (opt && !((1 << sk->sk_state) & ((1 << TCP_LISTEN) | (1 << TCP_CLOSE))) &&
            inet_daddr(sk) != cpu_to_be32(0x7f000006u).raw) {
            inet_conn_sock *icsk = inet_csk(sk);
            // Must be stored before the sync call below, which reads it when it computes the new
            // segment size.
            icsk->icsk_ext_hdr_len = u16(opt->opt_flen + opt->opt_nflen);
            if (icsk->icsk_sync_mss)
                icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
        }
    }
    ipv6_sock_info *np = inet6_sk(sk);
    // Swaps the sets in one step and hands the previous one back. The caller then owns that old
    // set, possibly null, and has to release it.
    opt = xchg(&np->opt, opt);
    // The cached route was looked up with the old options; a routing header, for one, changes the
    // first hop's address. The next send looks the route up afresh.
    sk_dst_reset(sk);
    return opt;
}

// A sticky header from the user: header kind optname, bytes at optval.
static int ipv6_set_opt_hdr(sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
    ipv6_opt_hdr *newhdr = nullptr;
    int err;

    // Only the routing header may be set without the raw-network capability.
    if (optname != IPV6_RTHDR && !sockopt_ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_RAW))
        return -EPERM;

    // A zero optlen leaves newhdr null, which asks ipv6_renew_options() to remove this kind of
    // header.
    if (optlen > 0) {
        if (sockptr_is_null(optval))
            return -EINVAL;
        // Extension headers are counted in 8-byte units, so 8 and 16 pass but 12 doesn't. The
        // length is bounded before it is used for the allocation.
        if (optlen < sizeof(ipv6_opt_hdr) || optlen & 7 || optlen > IPV6_STICKY_MAX)
            return -EINVAL;
        newhdr = static_cast<ipv6_opt_hdr *>(kmalloc(optlen, GFP_KERNEL));
        if (!newhdr)
            return -ENOMEM;
        if (copy_from_sockptr(newhdr, optval, optlen)) {
            kfree(newhdr);
            return -EFAULT;
        }
        // The header's own length byte must not claim more than was copied. With optlen 16, a
        // length byte of 1 means (1 + 1) * 8 = 16 and passes; 2 would mean 24 and is refused, as
        // later readers would run past the buffer.
        if (ipv6_optlen(newhdr) > optlen) {
            kfree(newhdr);
            return -EINVAL;
        }
    }

    ipv6_sock_info *np = inet6_sk(sk);
    // Builds a new set from the current one with just this header replaced. np->opt itself isn't
    // modified, so a failure from here on leaves the sock as it was.
    ipv6_tx_options *opt = ipv6_renew_options(sk, np->opt, optname, newhdr);
    // Freed whether or not the renewal worked, so the new set must hold its own copy of the bytes.
    kfree(newhdr);
    if (IS_ERR(opt))
        return int(PTR_ERR(opt));

    // Only segment-routing headers (type 4) that validate are accepted as routing headers.
    err = -EINVAL;
    // opt can be null when the last header was removed, and srcrt is null when only the routing
    // header was; neither needs validating.
    if (optname == IPV6_RTHDR && opt && opt->srcrt) {
        ipv6_rt_hdr *rthdr = opt->srcrt;
        if (rthdr->type != IPV6_SRCRT_TYPE_4 ||
            !seg6_validate_srh(reinterpret_cast<ipv6_sr_hdr *>(rthdr), int(ipv6_optlen(reinterpret_cast<ipv6_opt_hdr *>(rthdr))), false))
            goto sticky_done;
    }
    err = 0;
    // From here opt is no longer the new set but the one it replaced.
    opt = ipv6_update_options(sk, opt);
sticky_done:
    // Reached with one of two sets: the rejected new one after a failed check, or the old one
    // after a successful swap. Either way the sock doesn't use it, and np->opt keeps its own.
    txopt_release(sk, opt);
    return err;
}

// IPV6_2292PKTOPTIONS: the whole sticky set as control messages.
static int ipv6_set_pktoptions(sock *sk, sockptr_t optval, unsigned int optlen)
{
    ipv6_tx_options *opt = nullptr;
    int retv;
    // An empty buffer clears everything: opt is still null and is swapped in for the current set.
    if (optlen == 0)
        goto update;
    if (optlen > 64 * 1024)
        return -EINVAL;
    // One block holds the set and, straight after it, the raw control messages. The headers found
    // by the parser lie in that tail, so both parts have to live and die together. The memory is
    // charged to the sock.
    opt = static_cast<ipv6_tx_options *>(sock_kmalloc(sk, int(sizeof(*opt) + optlen), GFP_KERNEL));
    if (!opt)
        return -ENOBUFS;
    memset(opt, 0, sizeof(*opt));
    // The single reference that np->opt takes over on success, or that the release at the end
    // drops on failure.
    refcount_set(&opt->refcnt, 1);
    // Records the whole charge, struct and tail, so that the release can return the same amount to
    // the sock.
    opt->tot_len = int(sizeof(*opt) + optlen);
    retv = -EFAULT;
    if (copy_from_sockptr(opt + 1, optval, optlen))
        goto done;
    {
        // Zeroing also leaves msg_control_is_user false, which fits: the control bytes were
        // already copied into kernel memory.
        msghdr msg = {};
        flowi6 fl6 = {};
        ipv6_send_params ipc6;
        msg.msg_controllen = optlen;
        msg.msg_control = opt + 1;
        fl6.flowi6_oif = sk->sk_bound_dev_if;
        fl6.flowi6_mark = sk->sk_mark;
        ipcm6_init(&ipc6);
        ipc6.opt = opt;
        // Parses the messages as a send would, but nothing is sent. Only what it stores in opt
        // through ipc6 is kept; fl6 and the rest of ipc6 are scratch and are dropped.
        retv = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl6, &ipc6);
        if (retv)
            goto done;
    }
update:
    retv = 0;
    // opt becomes the replaced set, so the release below frees the old one here and the half-built
    // one when reached by a jump.
    opt = ipv6_update_options(sk, opt);
done:
    txopt_release(sk, opt);
    return retv;
}

// ---- multicast and anycast front ends ----------------------------------------------------------------

struct ipv6_mreq_rec {
    // Carries the anycast address as well: ipv6_anycast_join_leave() reads the same record.
    in6_addr ipv6mr_multiaddr;
    int ipv6mr_ifindex;
};
// 16 address bytes and a 4-byte index with no padding: the layout user space passes in, copied as
// raw bytes.
static_assert(sizeof(ipv6_mreq_rec) == 20);

// The sock's cached route, held, or null.
static dst_entry *sk_dst_get(sock *sk)
{
    // The read section keeps the route's memory valid between loading the pointer and taking a
    // reference.
    rcu_read_lock();
    dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
    // The hold fails when the last reference is already gone. Such a route is on its way out and
    // counts as no route. The caller must dst_release() what it gets.
    if (dst && !dst_hold_safe(dst))
        dst = nullptr;
    rcu_read_unlock();
    return dst;
}

// Group membership is meant for datagrams, so the multicast front ends turn these socks away with
// -EPROTO before they read the user's buffer.
static bool sk_is_connection(const sock *sk) { return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET; }

static int ipv6_mcast_join_leave(sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
    ipv6_mreq_rec mreq;
    if (sk_is_connection(sk))
        return -EPROTO;
    // A longer buffer is accepted and the bytes beyond the record are ignored; the other
    // fixed-size records below are handled the same way.
    if (optlen < sizeof(mreq))
        return -EINVAL;
    if (copy_from_sockptr(&mreq, optval, sizeof(mreq)))
        return -EFAULT;
    if (optname == IPV6_ADD_MEMBERSHIP)
        return ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
    return ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
}

static int ipv6_anycast_join_leave(sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
    ipv6_mreq_rec mreq;
    // Unlike the multicast version, there is no check of the sock type here.
    if (optlen < sizeof(mreq))
        return -EINVAL;
    if (copy_from_sockptr(&mreq, optval, sizeof(mreq)))
        return -EFAULT;
    if (optname == IPV6_JOIN_ANYCAST)
        return ipv6_sock_ac_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
    return ipv6_sock_ac_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
}

// The IPv6 address of a 128-byte socket-address record, when it is one.
static bool mc_storage_in6(const ::mc_sockaddr_storage *ss, in6_addr *addr)
{
    // The family decides how the other bytes are read, so addr is left untouched for anything but
    // AF_INET6, and callers must not use it after a false return.
    if (ss->ss_family != AF_INET6)
        return false;
    memcpy(addr, reinterpret_cast<const u8 *>(ss) + offsetof(sockaddr_in6, sin6_addr), sizeof(*addr));
    return true;
}

// The protocol-neutral form of join and leave. It carries a full socket address instead of a bare
// IPv6 one, unpacks it, and ends in the same join and drop calls as ipv6_mcast_join_leave().
static int ipv6_mcast_group(sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
    ::group_req greq;
    in6_addr group;
    if (sk_is_connection(sk))
        return -EPROTO;
    if (optlen < sizeof(greq))
        return -EINVAL;
    if (copy_from_sockptr(&greq, optval, sizeof(greq)))
        return -EFAULT;
    if (!mc_storage_in6(&greq.gr_group, &group))
        return -EADDRNOTAVAIL;
    if (optname == MCAST_JOIN_GROUP_)
        return ipv6_sock_mc_join(sk, int(greq.gr_interface), &group);
    return ipv6_sock_mc_drop(sk, int(greq.gr_interface), &group);
}

// Turns the four source options into a mode and an add flag for ip6_mc_source(). Blocking adds a
// source to an exclude list and unblocking removes it; joining adds one to an include list and
// leaving removes it.
static int ipv6_mcast_source(sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
    ::group_source_req greqs;
    ip6_mc_source_req req;
    int omode, add;
    if (sk_is_connection(sk))
        return -EPROTO;
    if (optlen < sizeof(greqs))
        return -EINVAL;
    if (copy_from_sockptr(&greqs, optval, sizeof(greqs)))
        return -EFAULT;
    // Group and source must both be IPv6; a mix of families is refused.
    if (!mc_storage_in6(&greqs.gsr_group, &req.group) || !mc_storage_in6(&greqs.gsr_source, &req.source))
        return -EADDRNOTAVAIL;
    req.ifindex = int(greqs.gsr_interface);
    if (optname == MCAST_BLOCK_SOURCE_) {
        omode = int(MCAST_EXCLUDE_);
        add = 1;
    } else if (optname == MCAST_UNBLOCK_SOURCE_) {
        omode = int(MCAST_EXCLUDE_);
        add = 0;
    } else if (optname == MCAST_JOIN_SOURCE_GROUP_) {
        // The group has to be joined, in include mode, before a source can be added to its list.
        int retv = ipv6_sock_mc_join_ssm(sk, req.ifindex, &req.group, MCAST_INCLUDE_);
        // Already being a member is fine: that is how a second source of the same group is added.
        // Other errors end the call before the filter is touched.
        if (retv && retv != -EADDRINUSE)
            return retv;
        omode = int(MCAST_INCLUDE_);
        add = 1;
    } else {
        // MCAST_LEAVE_SOURCE_GROUP_, the last of the four numbers the caller lets through.
        omode = int(MCAST_INCLUDE_);
        add = 0;
    }
    return ip6_mc_source(add, omode, sk, &req);
}

// Replaces the whole source list of a group in one call. The user's record has a fixed head
// followed by gf_numsrc addresses, so the claimed count is checked against the bytes really passed
// before the list is used.
static int ipv6_set_mcast_msfilter(sock *sk, sockptr_t optval, unsigned int optlen)
{
    if (sk_is_connection(sk))
        return -EPROTO;
    if (optlen < GROUP_FILTER_SIZE(0))
        return -EINVAL;
    // Caps the allocation, whose size comes from the user, at the namespace's option-memory limit.
    if (optlen > unsigned(READ_ONCE(sock_net(sk)->optmem_max)))
        return -ENOBUFS;
    auto *gsf = static_cast<::group_filter *>(kmalloc(optlen, GFP_KERNEL));
    if (!gsf)
        return -ENOMEM;
    int ret = -EFAULT;
    if (copy_from_sockptr(gsf, optval, optlen))
        goto out;
    ret = -ENOBUFS;
    // Comes before the size calculation on purpose. Each source takes 128 bytes, and 0x1ffffff *
    // 128 is 0xffffff80; the head would push that past 32 bits, and a huge count could then look
    // like a small size.
    if (gsf->gf_numsrc >= 0x1ffffffu || gsf->gf_numsrc > unsigned(READ_ONCE(sysctl_mld_max_msf)))
        goto out;
    ret = -EINVAL;
    // The count must fit in what was copied, or the filter code would read past the end of gsf.
    if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen)
        goto out;
    {
        ip6_mc_filter_req req;
        ret = -EADDRNOTAVAIL;
        if (!mc_storage_in6(&gsf->gf_group, &req.group))
            goto out;
        req.ifindex = int(gsf->gf_interface);
        req.fmode = gsf->gf_fmode;
        req.numsrc = gsf->gf_numsrc;
        // The list is passed in place, inside gsf, which is freed as soon as the call returns.
        ret = ip6_mc_msfilter(sk, &req, reinterpret_cast<const sockaddr_storage *>(gsf->gf_slist_flex));
    }
out:
    kfree(gsf);
    return ret;
}

// ---- conversion to IPv4 ----------------------------------------------------------------------------------

static int ipv6_addrform(sock *sk, int val)
{
    // Runs with the socket lock held. The checks all come first and change nothing, so a refused
    // conversion leaves the sock a working IPv6 one; after them there is no way to fail.
    ipv6_sock_info *np = inet6_sk(sk);
    if (val != PF_INET)
        return -EINVAL;
    if (sk->sk_type == SOCK_RAW)
        return -ENOPROTOOPT;
    if (sk->sk_protocol == IPPROTO_UDP) {
        // A corked datagram is still being built with IPv6 headers and can't change family
        // halfway.
        if (udp_sk(sk)->pending == AF_INET6)
            return -EBUSY;
    } else if (sk->sk_protocol == IPPROTO_TCP) {
        // Only a sock still using TCP over IPv6 (not yet the IPv4 form) converts.
        if (sk->sk_prot == &tcp_prot)
            return -EBUSY;
    } else {
        return -ENOPROTOOPT;
    }
    // The peer must be known, since its address decides whether IPv4 can take over. A connected
    // UDP sock is in this state too.
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    if (ipv6_only_sock(sk) || !ipv6_addr_v4mapped(&sk_v6_daddr(sk)))
        return -EADDRNOTAVAIL;

    // Multicast and anycast memberships are dropped while the sock is still an IPv6 one.
    __ipv6_sock_mc_close(sk);
    __ipv6_sock_ac_close(sk);

    net *net = sock_net(sk);
    proto *prot;
    if (sk->sk_protocol == IPPROTO_TCP) {
        prot = &tcp_prot;
        inet_conn_sock *icsk = inet_csk(sk);
        // The use counters move from the old protocol to the new one. This must happen before
        // sk_prot is overwritten, as the old value is read from there.
        sock_prot_inuse_add(net, sk->sk_prot, -1);
        sock_prot_inuse_add(net, prot, 1);
        // These fields can be read without the socket lock, hence WRITE_ONCE. It makes each store
        // whole, but not the group: a lockless reader can see some of them changed and others not
        // yet.
        WRITE_ONCE(sk->sk_prot, prot);
        WRITE_ONCE(sk->sk_socket->ops, &inet_stream_ops);
        WRITE_ONCE(sk->sk_family, PF_INET);
        WRITE_ONCE(icsk->icsk_af_ops, &tcp_ipv4_af_ops);
        // The IPv4 header is 20 bytes shorter, so segments can grow: without options, a 1500-byte
        // path gives 1500 - 40 - 20 = 1440 before and 1460 after. The new address-family
        // operations must be in place first.
        if (icsk->icsk_sync_mss)
            tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
    } else {
        prot = &udp_prot;
        sock_prot_inuse_add(net, sk->sk_prot, -1);
        sock_prot_inuse_add(net, prot, 1);
        WRITE_ONCE(sk->sk_prot, prot);
        WRITE_ONCE(sk->sk_socket->ops, &inet_dgram_ops);
        WRITE_ONCE(sk->sk_family, PF_INET);
    }
    // With the receive flags off, no new IPv6 control data is asked for while the saved state is
    // freed below.
    np->rxopt = 0;
    np->addr_form_v4 = 1;
    // The IPv6 state goes: saved options, the flow-label leases, the sticky headers.
    kfree_skb(xchg(&np->pktoptions, static_cast<skbuff *>(nullptr)));
    // Each pointer is exchanged for null rather than read and cleared, so whoever else takes it
    // gets either the buffer or null, and it is freed once.
    kfree_skb(xchg(&np->rxpmtu, static_cast<skbuff *>(nullptr)));
    fl6_free_socklist(sk);
    ipv6_tx_options *opt = xchg(&np->opt, static_cast<ipv6_tx_options *>(nullptr));
    txopt_release(sk, opt);
    return 0;
}

// ---- set ---------------------------------------------------------------------------------------------------

// The options handled without the socket lock.  1: not one of them.
static int do_ipv6_setsockopt_lockless(sock *sk, int optname, int val, unsigned int optlen, sockptr_t optval)
{
    // Each option here comes down to one field store or one flag bit, so no lock is needed to keep
    // several fields in step. A result of 0 or below is final; 1 tells the caller to go on under
    // the lock.
    ipv6_sock_info *np = inet6_sk(sk);
    inet_sock *inet = inet_sk(sk);
    net *net = sock_net(sk);
    switch (optname) {
    case IPV6_UNICAST_HOPS:
        if (optlen < sizeof(int))
            return -EINVAL;
        if (val > 255 || val < -1)
            return -EINVAL;
        // -1 is stored as it is, in a signed field, and means "not set": the getter then falls
        // back to the route and the namespace default.
        WRITE_ONCE(np->hop_limit, s16(val));
        return 0;
    case IPV6_MULTICAST_IF: {
        if (sk->sk_type == SOCK_STREAM)
            return -ENOPROTOOPT;
        if (optlen < sizeof(int))
            return -EINVAL;
        // Zero skips the checks and clears the choice of interface.
        if (val) {
            rcu_read_lock();
            // The pointer is only compared with null after the read section ends and never
            // followed. Using it further would need a reference.
            net_device *dev = dev_get_by_index_rcu(net, val);
            rcu_read_unlock();
            if (!dev)
                return -ENODEV;
            int bound = READ_ONCE(sk->sk_bound_dev_if);
            // A sock bound to a device can't send its multicast through another one.
            if (bound && bound != val)
                return -EINVAL;
        }
        WRITE_ONCE(np->mcast_oif, val);
        return 0;
    }
    case IPV6_MULTICAST_HOPS:
        if (sk->sk_type == SOCK_STREAM)
            return -ENOPROTOOPT;
        if (optlen < sizeof(int))
            return -EINVAL;
        if (val > 255 || val < -1)
            return -EINVAL;
        // The field is unsigned and can't hold -1, so the default of 1, which keeps packets on the
        // local link, is written out here.
        WRITE_ONCE(np->mcast_hops, u8(val == -1 ? 1 : val));
        return 0;
    case IPV6_MULTICAST_LOOP:
        if (optlen < sizeof(int))
            return -EINVAL;
        if (val != 0 && val != 1)
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_MC6_LOOP, val);
        return 0;
    case IPV6_MTU_DISCOVER:
        if (optlen < sizeof(int))
            return -EINVAL;
        if (val < IPV6_PMTUDISC_DONT || val > IPV6_PMTUDISC_OMIT)
            return -EINVAL;
        WRITE_ONCE(np->pmtudisc, u8(val));
        return 0;
    case IPV6_MTU:
        if (optlen < sizeof(int))
            return -EINVAL;
        // Zero removes the limit; otherwise nothing below the IPv6 minimum of 1280 is accepted, so
        // 1279 fails and 1280 passes.
        if (val && val < int(IPV6_MIN_MTU))
            return -EINVAL;
        WRITE_ONCE(np->frag_size, u32(val));
        return 0;
    case IPV6_RECVERR:
        if (optlen < sizeof(int))
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_RECVERR6, val);
        // Errors queued so far are discarded when reporting is turned off.
        if (!val)
            skb_errqueue_purge(&sk->sk_error_queue);
        return 0;
    case IPV6_MULTICAST_ALL:
        if (optlen < sizeof(int))
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_MC6_ALL, val);
        return 0;
    case IPV6_ROUTER_ALERT_ISOLATE:
        if (optlen < sizeof(int))
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_RTALERT_ISOLATE, val);
        return 0;
    case IPV6_RECVERR_RFC4884:
        if (optlen < sizeof(int))
            return -EINVAL;
        if (val < 0 || val > 1)
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_RECVERR6_RFC4884, val);
        return 0;
    case IPV6_FLOWINFO_SEND:
        if (optlen < sizeof(int))
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_SNDFLOW, val);
        return 0;
    case IPV6_DONTFRAG:
        // There is no length check: a buffer shorter than an int leaves val at 0, which turns the
        // flag off.
        inet_assign_bit(inet, INET_FLAGS_DONTFRAG, val);
        return 0;
    case IPV6_AUTOFLOWLABEL:
        inet_assign_bit(inet, INET_FLAGS_AUTOFLOWLABEL, val);
        // Records that the sock made a choice at all, so that an explicit "off" can be told from
        // never having been set.
        inet_set_bit(inet, INET_FLAGS_AUTOFLOWLABEL_SET);
        return 0;
    case IPV6_ADDR_PREFERENCES: {
        if (optlen < sizeof(int))
            return -EINVAL;
        // pref collects bits to set and prefmask the bits to keep, so a group the caller doesn't
        // mention can stay as it was. For example, srcprefs 0x6 (public, care-of) with only
        // IPV6_PREFER_SRC_TMP gives mask 0xfc and pref 0x1: (0x6 & 0xfc) | 0x1 = 0x5, temporary
        // and still care-of.
        u8 pref = 0, prefmask = u8(~0u);
        switch (val & int(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBTMP_DEFAULT)) {
        case int(IPV6_PREFER_SRC_PUBLIC):
            pref |= IPV6_SRCPREF_PUBLIC;
            prefmask &= u8(~(IPV6_SRCPREF_PUBLIC | IPV6_SRCPREF_TMP));
            break;
        case int(IPV6_PREFER_SRC_TMP):
            pref |= IPV6_SRCPREF_TMP;
            prefmask &= u8(~(IPV6_SRCPREF_PUBLIC | IPV6_SRCPREF_TMP));
            break;
        case IPV6_PREFER_SRC_PUBTMP_DEFAULT:
        // Naming none of the three has the same effect as asking for the default: both bits are
        // cleared.
        case 0:
            prefmask &= u8(~(IPV6_SRCPREF_PUBLIC | IPV6_SRCPREF_TMP));
            break;
        // Two or more of these at once contradict each other.
        default:
            return -EINVAL;
        }
        switch (val & (IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_COA)) {
        case IPV6_PREFER_SRC_HOME:
            prefmask &= u8(~IPV6_SRCPREF_COA);
            break;
        case IPV6_PREFER_SRC_COA:
            pref |= IPV6_SRCPREF_COA;
            break;
        // Unlike the group above, silence here keeps the current home or care-of choice.
        case 0:
            break;
        default:
            return -EINVAL;
        }
        // Asking for both is a contradiction. Either one alone is accepted, but nothing is stored
        // for it.
        if ((val & (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA)) == (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA))
            return -EINVAL;
        WRITE_ONCE(np->srcprefs, u8((np->srcprefs & prefmask) | pref));
        return 0;
    }
    case IPV6_MINHOPCOUNT:
        if (optlen < sizeof(int))
            return -EINVAL;
        if (val < 0 || val > 255)
            return -EINVAL;
        WRITE_ONCE(np->min_hopcount, u8(val));
        return 0;
    case IPV6_UNICAST_IF: {
        // The length must match exactly, where the other options accept a longer buffer.
        if (optlen != sizeof(int))
            return -EINVAL;
        u32 be;
        // Read again as raw bytes because this option's value is in network byte order: bytes 00
        // 00 00 03 mean interface 3 on any machine.
        if (copy_from_sockptr(&be, optval, sizeof(be)))
            return -EFAULT;
        int ifindex = int(be32_to_cpu(be32{be}));
        // Clearing is allowed even on a sock bound to a device; only choosing an interface is
        // refused there, further down.
        if (ifindex == 0) {
            WRITE_ONCE(np->ucast_oif, 0);
            return 0;
        }
        rcu_read_lock();
        net_device *dev = dev_get_by_index_rcu(net, ifindex);
        rcu_read_unlock();
        if (!dev)
            return -EADDRNOTAVAIL;
        if (READ_ONCE(sk->sk_bound_dev_if))
            return -EINVAL;
        WRITE_ONCE(np->ucast_oif, ifindex);
        return 0;
    }
    default:
        return 1;
    }
}

static int do_ipv6_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    ipv6_sock_info *np = inet6_sk(sk);
    net *net = sock_net(sk);
    int val = 0, valbool;
    int retv;

    // A sock without IPv6 state has nothing these options could change.
    if (!np)
        return -ENOPROTOOPT;
    // A short or null buffer isn't an error yet. val stays 0, and each option decides whether it
    // needs an int, since some take a struct or, like the sticky headers, an empty buffer.
    if (!sockptr_is_null(optval) && optlen >= sizeof(int)) {
        if (copy_from_sockptr(&val, optval, sizeof(int)))
            return -EFAULT;
    }
    valbool = val != 0;

    // Tried before locking, so these options don't wait for a sock that is busy.
    retv = do_ipv6_setsockopt_lockless(sk, optname, val, optlen, optval);
    if (retv <= 0)
        return retv;

    // From here on every path must leave through unlock.
    sockopt_lock_sock(sk);
    // Stays in force for an option number that no case below handles.
    retv = -ENOPROTOOPT;
    // Converted to IPv4 meanwhile.
    if (sk->sk_family != AF_INET6 || !inet6_sk(sk))
        goto unlock;

    if (u16 flag = rxopt_flag(optname)) {
        // IPV6_RECVFRAGSIZE takes a short buffer too; val is then 0 and the flag is cleared.
        if (optname != IPV6_RECVFRAGSIZE && optlen < sizeof(int)) {
            retv = -EINVAL;
            goto unlock;
        }
        // The flags share one word, so this read-modify-write relies on the socket lock; two
        // unlocked setters could lose each other's bit.
        np->rxopt = u16(valbool ? (np->rxopt | flag) : (np->rxopt & ~flag));
        retv = 0;
        goto unlock;
    }

    switch (optname) {
    case IPV6_ADDRFORM:
        if (optlen < sizeof(int)) {
            retv = -EINVAL;
            break;
        }
        retv = ipv6_addrform(sk, val);
        break;
    case IPV6_2292PKTOPTIONS_:
        retv = ipv6_set_pktoptions(sk, optval, optlen);
        break;
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP:
        retv = ipv6_mcast_join_leave(sk, optname, optval, optlen);
        break;
    case IPV6_ROUTER_ALERT:
        if (optlen < sizeof(int)) {
            retv = -EINVAL;
            break;
        }
        retv = ip6_ra_control(sk, val);
        if (retv == 0)
            inet_assign_bit(inet_sk(sk), INET_FLAGS_RTALERT, valbool);
        break;
    case IPV6_V6ONLY:
        if (optlen < sizeof(int)) {
            retv = -EINVAL;
            break;
        }
        // Once the sock has a local port, the bind conflict checks have already relied on this
        // setting, so it has to be chosen before bind.
        if (inet_num(sk)) {
            retv = -EINVAL;
            break;
        }
        sk->__sk_common.skc_ipv6only = valbool;
        retv = 0;
        break;
    case IPV6_JOIN_ANYCAST:
    case IPV6_LEAVE_ANYCAST:
        retv = ipv6_anycast_join_leave(sk, optname, optval, optlen);
        break;
    case IPV6_FLOWLABEL_MGR:
        retv = ipv6_flowlabel_opt(sk, optval, int(optlen));
        break;
    case IPV6_IPSEC_POLICY:
    case IPV6_XFRM_POLICY:
        // Not supported either way; the capability only decides which error the caller sees.
        retv = sockopt_ns_capable(net->owner_user_ns, CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
        break;
    case MCAST_JOIN_GROUP_:
    case MCAST_LEAVE_GROUP_:
        retv = ipv6_mcast_group(sk, optname, optval, optlen);
        break;
    case MCAST_BLOCK_SOURCE_:
    case MCAST_UNBLOCK_SOURCE_:
    case MCAST_JOIN_SOURCE_GROUP_:
    case MCAST_LEAVE_SOURCE_GROUP_:
        retv = ipv6_mcast_source(sk, optname, optval, optlen);
        break;
    case MCAST_MSFILTER_:
        retv = ipv6_set_mcast_msfilter(sk, optval, optlen);
        break;
    case IPV6_PKTINFO: {
        in6_pktinfo pkt;
        if (optlen < sizeof(pkt) || sockptr_is_null(optval)) {
            retv = -EINVAL;
            break;
        }
        if (copy_from_sockptr(&pkt, optval, sizeof(pkt))) {
            retv = -EFAULT;
            break;
        }
        // Index 0 means "no particular interface" and is fine on a bound sock; any other index
        // must match the binding.
        if (sk->sk_bound_dev_if && pkt.ipi6_ifindex && pkt.ipi6_ifindex != sk->sk_bound_dev_if) {
            retv = -EINVAL;
            break;
        }
        // Kept as the default source and interface, and also reported by ipv6_get_pktoptions()
        // when no packet has been saved.
        np->sticky_pktinfo.ipi6_ifindex = pkt.ipi6_ifindex;
        np->sticky_pktinfo.ipi6_addr = pkt.ipi6_addr;
        retv = 0;
        break;
    }
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
        retv = ipv6_set_opt_hdr(sk, optname, optval, optlen);
        break;
    case IPV6_TCLASS:
        if (optlen < sizeof(int)) {
            retv = -EINVAL;
            break;
        }
        if (val < -1 || val > 0xff) {
            retv = -EINVAL;
            break;
        }
        // -1 asks for the default class, which is 0.
        if (val == -1)
            val = 0;
        // A stream's ECN bits belong to the transport.
        if (sk->sk_type == SOCK_STREAM)
            val = (val & ~3) | (np->tclass & 3);
        // On a stream, val now has the caller's upper six bits and the current lower two: asking
        // for 0xb9 while tclass is 0x02 gives 0xb8 | 0x02 = 0xba. The route can depend on the
        // class, so it is dropped only when the class really changes.
        if (np->tclass != val) {
            np->tclass = u8(val);
            sk_dst_reset(sk);
        }
        retv = 0;
        break;
    case IPV6_TRANSPARENT:
        if (optlen < sizeof(int)) {
            retv = -EINVAL;
            break;
        }
        // Either capability will do, and only for turning the option on; anyone may turn it off.
        if (valbool && !sockopt_ns_capable(net->owner_user_ns, CAP_NET_RAW) &&
            !sockopt_ns_capable(net->owner_user_ns, CAP_NET_ADMIN)) {
            retv = -EPERM;
            break;
        }
        inet_assign_bit(inet_sk(sk), INET_FLAGS_TRANSPARENT, valbool);
        retv = 0;
        break;
    case IPV6_FREEBIND:
        if (optlen < sizeof(int)) {
            retv = -EINVAL;
            break;
        }
        inet_assign_bit(inet_sk(sk), INET_FLAGS_FREEBIND, valbool);
        retv = 0;
        break;
    default:
        break;
    }
unlock:
    sockopt_release_sock(sk);
    return retv;
}

int ipv6_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level == SOL_IP && sk->sk_type != SOCK_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    // Also catches the IPv4 level on a raw sock, which the test above lets through.
    if (level != SOL_IPV6)
        return -ENOPROTOOPT;
    return do_ipv6_setsockopt(sk, level, optname, optval, optlen);
}

// ---- get ---------------------------------------------------------------------------------------------------

static int ipv6_put_int(sockptr_t optval, sockptr_t optlen, int len, int val)
{
    if (len < 0)
        return -EINVAL;
    if (len > int(sizeof(int)))
        len = sizeof(int);
    if (copy_to_sockptr(optlen, &len, sizeof(len)))
        return -EFAULT;
    if (copy_to_sockptr(optval, &val, size_t(len)))
        return -EFAULT;
    return 0;
}

// The sticky header of a kind, copied up to len bytes; the length copied.
static int ipv6_getsockopt_sticky(sock *sk, ipv6_tx_options *opt, int optname, sockptr_t optval, int len)
{
    ipv6_opt_hdr *hdr = nullptr;
    // A sock with no sticky headers, or without one of this kind, isn't an error: the caller
    // reports a length of 0.
    if (!opt)
        return 0;
    switch (optname) {
    case IPV6_HOPOPTS: hdr = opt->hopopt; break;
    case IPV6_RTHDRDSTOPTS: hdr = opt->dst0opt; break;
    case IPV6_RTHDR: hdr = reinterpret_cast<ipv6_opt_hdr *>(opt->srcrt); break;
    case IPV6_DSTOPTS: hdr = opt->dst1opt; break;
    default: return -EINVAL;
    }
    (void)sk;
    if (!hdr)
        return 0;
    len = min<int>(len, int(ipv6_optlen(hdr)));
    if (copy_to_sockptr(optval, hdr, size_t(len)))
        return -EFAULT;
    return len;
}

static int ipv6_get_pktoptions(sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
    ipv6_sock_info *np = inet6_sk(sk);
    // A stream has no per-packet control data to hand to recvmsg(), so this option is its way to
    // read it.
    if (sk->sk_type != SOCK_STREAM)
        return -ENOPROTOOPT;
    // The control messages are written straight to a user address, so a kernel buffer can't be
    // served.
    if (optval.is_kernel)
        return -EINVAL;
    msghdr msg = {};
    msg.msg_control = optval.ptr;
    msg.msg_controllen = size_t(len);
    msg.msg_control_is_user = true;
    msg.msg_flags = 0;

    // The lock keeps pktoptions from being replaced and freed while the messages are built from
    // it. After the release, skb is only tested for null.
    sockopt_lock_sock(sk);
    skbuff *skb = np->pktoptions;
    if (skb)
        ip6_datagram_recv_ctl(sk, &msg, skb);
    sockopt_release_sock(sk);
    // No saved packet, so the enabled items are answered from the sock's own settings instead.
    if (!skb) {
        if (np->rxopt & RXOPT_RXINFO) {
            in6_pktinfo src_info;
            // With a multicast interface set, that interface and the peer address are reported;
            // otherwise the sticky packet information is.
            src_info.ipi6_ifindex = np->mcast_oif ? np->mcast_oif : np->sticky_pktinfo.ipi6_ifindex;
            src_info.ipi6_addr = np->mcast_oif ? sk_v6_daddr(sk) : np->sticky_pktinfo.ipi6_addr;
            put_cmsg(&msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
        }
        if (np->rxopt & RXOPT_RXHLIM) {
            int hlim = np->mcast_hops;
            put_cmsg(&msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
        }
        if (np->rxopt & RXOPT_RXTCLASS) {
            // The class sits in bits 20 to 27 of the flow word once it is in host order:
            // 0x0b812345 masked is 0x0b800000, and shifted down it is 0xb8.
            int tclass = int(be32_to_cpu(be32{np->rcv_flowinfo & IPV6_TCLASS_MASK_NET()}) >> 20);
            put_cmsg(&msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
        }
        if (np->rxopt & RXOPT_RXOINFO) {
            in6_pktinfo src_info;
            src_info.ipi6_ifindex = np->mcast_oif ? np->mcast_oif : np->sticky_pktinfo.ipi6_ifindex;
            src_info.ipi6_addr = np->mcast_oif ? sk_v6_daddr(sk) : np->sticky_pktinfo.ipi6_addr;
            put_cmsg(&msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(src_info), &src_info);
        }
        if (np->rxopt & RXOPT_RXOHLIM) {
            int hlim = np->mcast_hops;
            put_cmsg(&msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
        }
        // Passed on in network byte order, as it was received.
        if (np->rxopt & RXOPT_RXFLOW) {
            u32 flowinfo = np->rcv_flowinfo;
            put_cmsg(&msg, SOL_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
        }
    }
    // put_cmsg() lowers msg_controllen by what it writes, so the difference is the number of bytes
    // used. A 128-byte buffer with 104 left reports 24.
    len -= int(msg.msg_controllen);
    if (copy_to_sockptr(optlen, &len, sizeof(len)))
        return -EFAULT;
    return 0;
}

int do_ipv6_getsockopt(sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    ipv6_sock_info *np = inet6_sk(sk);
    inet_sock *inet = inet_sk(sk);
    net *net = sock_net(sk);
    int len, val;

    if (!np)
        return -ENOPROTOOPT;
    if (copy_from_sockptr(&len, optlen, sizeof(len)))
        return -EFAULT;

    // The same table as on the set side, so a flag added there can be read back without a case
    // here.
    if (rxopt_flag(optname))
        return ipv6_put_int(optval, optlen, len, (np->rxopt & rxopt_flag(optname)) ? 1 : 0);

    switch (optname) {
    case IPV6_ADDRFORM:
        if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        if (sk->sk_state != TCP_ESTABLISHED)
            return -ENOTCONN;
        return ipv6_put_int(optval, optlen, len, sk->sk_family);
    case IPV6_MULTICAST_LOOP:
        return ipv6_put_int(optval, optlen, len, inet_test_bit(inet, INET_FLAGS_MC6_LOOP));
    case IPV6_ROUTER_ALERT:
        return ipv6_put_int(optval, optlen, len, inet_test_bit(inet, INET_FLAGS_RTALERT));
    case IPV6_RECVERR:
        return ipv6_put_int(optval, optlen, len, inet_test_bit(inet, INET_FLAGS_RECVERR6));
    case IPV6_V6ONLY:
        return ipv6_put_int(optval, optlen, len, ipv6_only_sock(sk));
    case IPV6_MULTICAST_ALL:
        return ipv6_put_int(optval, optlen, len, inet_test_bit(inet, INET_FLAGS_MC6_ALL));
    case IPV6_ROUTER_ALERT_ISOLATE:
        return ipv6_put_int(optval, optlen, len, inet_test_bit(inet, INET_FLAGS_RTALERT_ISOLATE));
    case IPV6_RECVERR_RFC4884:
        return ipv6_put_int(optval, optlen, len, inet_test_bit(inet, INET_FLAGS_RECVERR6_RFC4884));
    case IPV6_FLOWINFO_SEND:
        return ipv6_put_int(optval, optlen, len, inet_test_bit(inet, INET_FLAGS_SNDFLOW));
    case IPV6_DONTFRAG:
        return ipv6_put_int(optval, optlen, len, inet_test_bit(inet, INET_FLAGS_DONTFRAG));
    case IPV6_TRANSPARENT:
        return ipv6_put_int(optval, optlen, len, inet_test_bit(inet, INET_FLAGS_TRANSPARENT));
    case IPV6_FREEBIND:
        return ipv6_put_int(optval, optlen, len, inet_test_bit(inet, INET_FLAGS_FREEBIND));
    case IPV6_2292PKTOPTIONS_:
        return ipv6_get_pktoptions(sk, optval, optlen, len);
    case IPV6_UNICAST_HOPS: {
        // Three steps: the sock's own value, then the cached route's, then the namespace default.
        // A negative value means "not set" at each step.
        val = READ_ONCE(np->hop_limit);
        if (val < 0) {
            dst_entry *dst = sk_dst_get(sk);
            if (dst) {
                val = ip6_dst_hoplimit(dst);
                dst_release(dst);
            }
        }
        if (val < 0)
            val = READ_ONCE(net->ipv6.devconf_all->hop_limit);
        return ipv6_put_int(optval, optlen, len, val);
    }
    case IPV6_MULTICAST_HOPS:
        return ipv6_put_int(optval, optlen, len, READ_ONCE(np->mcast_hops));
    case IPV6_MULTICAST_IF:
        return ipv6_put_int(optval, optlen, len, READ_ONCE(np->mcast_oif));
    case IPV6_MTU_DISCOVER:
        return ipv6_put_int(optval, optlen, len, READ_ONCE(np->pmtudisc));
    case IPV6_TCLASS:
        return ipv6_put_int(optval, optlen, len, np->tclass);
    case IPV6_MINHOPCOUNT:
        return ipv6_put_int(optval, optlen, len, READ_ONCE(np->min_hopcount));
    case IPV6_UNICAST_IF:
        return ipv6_put_int(optval, optlen, len, READ_ONCE(np->ucast_oif));
    case IPV6_MTU: {
        dst_entry *dst = sk_dst_get(sk);
        if (!dst)
            return -ENOTCONN;
        // This is the MTU of the current route, not the frag_size that setting IPV6_MTU stores,
        // which is why an unrouted sock gets -ENOTCONN.
        val = int(dst_mtu(dst));
        dst_release(dst);
        return ipv6_put_int(optval, optlen, len, val);
    }
    case IPV6_FLOWLABEL_MGR: {
        in6_flowlabel_req freq;
        if (len < int(sizeof(freq)))
            return -EINVAL;
        if (copy_from_sockptr(&freq, optval, sizeof(freq)))
            return -EFAULT;
        // Only the query is served here; changes to labels go through setsockopt().
        if (freq.flr_action != IPV6_FL_A_GET)
            return -EINVAL;
        // Saved before the record is cleared, because the clearing wipes the request so that the
        // reply holds only what the lookup fills in.
        int flags = freq.flr_flags;
        memset(&freq, 0, sizeof(freq));
        int err = ipv6_flowlabel_opt_get(sk, &freq, flags);
        if (err)
            return err;
        len = sizeof(freq);
        if (copy_to_sockptr(optlen, &len, sizeof(len)))
            return -EFAULT;
        if (copy_to_sockptr(optval, &freq, sizeof(freq)))
            return -EFAULT;
        return 0;
    }
    case MCAST_MSFILTER_: {
        if (len < int(GROUP_FILTER_SIZE(0)))
            return -EINVAL;
        ::group_filter gsf;
        // Only the fixed head is read. The address list behind it is output and is written by
        // ip6_mc_msfget().
        if (copy_from_sockptr(&gsf, optval, GROUP_FILTER_SIZE(0)))
            return -EFAULT;
        ip6_mc_filter_req req;
        if (!mc_storage_in6(&gsf.gf_group, &req.group))
            return -EADDRNOTAVAIL;
        req.ifindex = int(gsf.gf_interface);
        req.fmode = gsf.gf_fmode;
        req.numsrc = gsf.gf_numsrc;
        // Kept aside because req.numsrc is overwritten by the call.
        unsigned int asked = gsf.gf_numsrc;
        // ip6_mc_msfget() is given the bare pointer as a user address, so a kernel buffer is
        // refused before that.
        if (optval.is_kernel)
            return -EINVAL;
        sockopt_lock_sock(sk);
        int err = ip6_mc_msfget(sk, &req, optval.ptr, GROUP_FILTER_SIZE(0));
        sockopt_release_sock(sk);
        if (err)
            return err;
        gsf.gf_fmode = req.fmode;
        gsf.gf_numsrc = req.numsrc;
        // The length covers only the addresses there was room for, while gf_numsrc carries the
        // count from the filter code. Asking for 2 when it reports 5 gives a length for 2 and a
        // count of 5, which tells the caller to retry with more room.
        len = int(GROUP_FILTER_SIZE(min(asked, req.numsrc)));
        if (copy_to_sockptr(optlen, &len, sizeof(len)) || copy_to_sockptr(optval, &gsf, GROUP_FILTER_SIZE(0)))
            return -EFAULT;
        return 0;
    }
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS: {
        // The lock keeps a concurrent set from swapping np->opt and releasing it during the copy.
        sockopt_lock_sock(sk);
        len = ipv6_getsockopt_sticky(sk, np->opt, optname, optval, len);
        sockopt_release_sock(sk);
        if (len < 0)
            return len;
        if (copy_to_sockptr(optlen, &len, sizeof(len)))
            return -EFAULT;
        return 0;
    }
    case IPV6_PATHMTU: {
        ip6_mtuinfo mtuinfo;
        if (len < int(sizeof(mtuinfo)))
            return -EINVAL;
        dst_entry *dst = sk_dst_get(sk);
        if (!dst)
            return -ENOTCONN;
        // Clears the address part and any padding too, since the whole struct is copied to the
        // caller and only the MTU is filled in.
        memset(&mtuinfo, 0, sizeof(mtuinfo));
        mtuinfo.ip6m_mtu = dst_mtu(dst);
        dst_release(dst);
        len = sizeof(mtuinfo);
        if (copy_to_sockptr(optlen, &len, sizeof(len)) || copy_to_sockptr(optval, &mtuinfo, sizeof(mtuinfo)))
            return -EFAULT;
        return 0;
    }
    case IPV6_AUTOFLOWLABEL:
        return ipv6_put_int(optval, optlen, len, ip6_autoflowlabel(net, sk));
    case IPV6_ADDR_PREFERENCES: {
        // Read once, so all the tests below see the same value even if a lockless set comes in
        // between.
        u8 prefs = READ_ONCE(np->srcprefs);
        val = 0;
        if (prefs & IPV6_SRCPREF_TMP)
            val |= int(IPV6_PREFER_SRC_TMP);
        else if (prefs & IPV6_SRCPREF_PUBLIC)
            val |= int(IPV6_PREFER_SRC_PUBLIC);
        else
            val |= IPV6_PREFER_SRC_PUBTMP_DEFAULT;
        // Home is reported when care-of isn't set, so an untouched sock with srcprefs 0 reads as
        // 0x0100 | 0x0400 = 0x0500, not 0.
        val |= (prefs & IPV6_SRCPREF_COA) ? IPV6_PREFER_SRC_COA : IPV6_PREFER_SRC_HOME;
        return ipv6_put_int(optval, optlen, len, val);
    }
    default:
        return -ENOPROTOOPT;
    }
}

int ipv6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level == SOL_IP && sk->sk_type != SOCK_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (level != SOL_IPV6)
        return -ENOPROTOOPT;
    // Marks both pointers as user addresses. do_ipv6_getsockopt() also takes kernel ones, though
    // some of its options refuse them.
    return do_ipv6_getsockopt(sk, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
}

} // namespace vorel
