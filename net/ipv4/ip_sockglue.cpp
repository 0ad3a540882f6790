// IPv4 socket services of level 0: the options of an inet sock, the control messages of a send
// and the ancillary data of a read, the packet information a received packet keeps for its
// reader, the error queue (ICMP errors and locally detected ones) and the router-alert chain.
//
// Flag options change single bits atomically and need no lock; options that touch several fields
// take the sock lock; the multicast options take RTNL first, then the sock lock.
#include <vorel/capability.h>
#include <vorel/datagram.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/icmp.h>
#include <vorel/igmp.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_sock.h>
#include <vorel/inetdevice.h>
#include <vorel/ip.h>
#include <vorel/ip_fib.h>
#include <vorel/ip_sockglue.h>
#include <vorel/jump_label.h>
#include <vorel/mutex.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>
#include <vorel/scm.h>
#include <vorel/skbuff.h>
#include <vorel/skbuff_zc.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/sock_ts.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// Receive-message flags (bits 0 to 8 of the flags word), in delivery order.
constexpr unsigned long IP_CMSG_ALL = (1ul << (INET_FLAGS_RECVFRAGSIZE + 1)) - 1;
// Control-block flag: the packet came in through a layer-3 master device.
constexpr u16 IPSKB_L3SLAVE = 0x0080;
// The largest source count whose filter length still fits 32 bits.
constexpr u32 IP_MSFILTER_MAX_COUNT = 1073741819u, GROUP_FILTER_MAX_COUNT = 33554430u;
// A group address or a source takes 128 bytes in the protocol-independent requests, although its
// IPv4 family and address sit in the first 8 of them.
constexpr int MC_SS_SIZE = 128;
constexpr int LOOPBACK_IFINDEX = 1;
constexpr int SOL_IPV6 = 41;

// The packet-information record at the head of a received packet's control block.
struct in_pktinfo_cb {
    // Shares its four bytes with the iif of the IPv4 control block, so it starts out as the index
    // the packet arrived on; ipv4_pktinfo_prepare then corrects or clears it.
    int ipi_ifindex;
    // Filled by ipv4_pktinfo_prepare on receive. On a send, ip_cmsg_send takes the source address
    // from here.
    u32 ipi_spec_dst;
    // Filled in when the message is delivered, from the destination of the IP header; ip_cmsg_send
    // does not read it.
    u32 ipi_addr;
};
// The 12 bytes are what a reader receives, so the size must not change. The second half keeps
// writes through PKTINFO_SKB_CB inside the IPv4 control block.
static_assert(sizeof(in_pktinfo_cb) == 12 && sizeof(in_pktinfo_cb) <= sizeof(ip_skb_cb));
// This is the same memory that IPCB(skb) names: a write to ipi_ifindex changes iif, and the other
// two fields overwrite the eight bytes after it.
inline in_pktinfo_cb *PKTINFO_SKB_CB(skbuff *skb) { return reinterpret_cast<in_pktinfo_cb *>(skb->cb); }

// The error-queue record sits over the IPv4 control block: its index comes first.
static_assert(sizeof(ip_skb_cb) <= sizeof(sock_exterr_skb::header), "the IPv4 block fits the header");
// Both zero offsets together let ip_recv_error read IPCB(skb)->iif and use PKTINFO_SKB_CB on a
// packet whose control block holds an error record. Moving either member would make those reads
// hit the extended error instead.
static_assert(__builtin_offsetof(ip_skb_cb, iif) == 0 && __builtin_offsetof(sock_exterr_skb, header) == 0);
static_assert(sizeof(sock_extended_err) == 16);

// The IPv4 socket address as the error queue reports an offender.
struct sockaddr_in_k {
    u16 sin_family;
    // Held in network byte order; the code here copies it from packets and error records without
    // swapping.
    be16 sin_port;
    u32 sin_addr;
    u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in_k) == 16);

// The record control message 11 carries: the extended error, then the offender.
struct ip_errhdr {
    sock_extended_err ee;
    sockaddr_in_k offender;
};
// 16 bytes of error plus 16 of address, with no padding between them, since the struct goes to the
// reader as raw bytes.
static_assert(sizeof(ip_errhdr) == 32);

// Turned on by the first nonzero IP_MINTTL and not turned off again here, so ip4_min_ttl_enabled
// stays true even after a sock sets its minimum back to 0.
DEFINE_STATIC_KEY_FALSE(ip4_min_ttl);

// ---- receive control messages ----

void ip_cmsg_recv_pktinfo(msghdr *msg, skbuff *skb)
{
    // Works on a copy, so filling in ipi_addr leaves the control block bytes beneath it untouched
    // for the handlers that run later.
    in_pktinfo_cb info = *PKTINFO_SKB_CB(skb);
    info.ipi_addr = ip_hdr(skb)->daddr;
    put_cmsg(msg, SOL_IP, IP_PKTINFO, int(sizeof(info)), &info);
}

void ip_cmsg_recv_ttl(msghdr *msg, skbuff *skb)
{
    // Widened to an int because the message carries four bytes, unlike the TOS message, which
    // carries one.
    int ttl = ip_hdr(skb)->ttl;
    put_cmsg(msg, SOL_IP, IP_TTL, int(sizeof(int)), &ttl);
}

void ip_cmsg_recv_tos(msghdr *msg, skbuff *skb) { put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos); }

void ip_cmsg_recv_opts(msghdr *msg, skbuff *skb)
{
    if (IPCB(skb)->opt.optlen == 0)
        return;
    // The raw option bytes follow the fixed 20-byte header, which is where ip_hdr(skb) + 1 points.
    // They go out as received, while ip_cmsg_recv_retopts sends the form meant for a reply.
    put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, ip_hdr(skb) + 1);
}

void ip_cmsg_recv_retopts(net *net, msghdr *msg, skbuff *skb)
{
    if (IPCB(skb)->opt.optlen == 0)
        return;
    // Aligned to 4 because the bytes are used as an ip_opts_record; the size has to cover the
    // record and the longest option area behind it.
    alignas(4) u8 buf[IP_OPTS_RECORD_MAX];
    auto *opt = reinterpret_cast<ip_opts_record *>(buf);
    if (ip_options_echo(net, opt, skb)) {
        // A failed echo does not fail the read: the message is left out and the reader learns of
        // it through MSG_CTRUNC.
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    ip_options_undo(opt);
    put_cmsg(msg, SOL_IP, IP_RETOPTS, opt->optlen, ip_opts_data(opt));
}

void ip_cmsg_recv_dstaddr(msghdr *msg, skbuff *skb)
{
    const iphdr *iph = ip_hdr(skb);
    be16 ports[2];
    // The transport header's first four bytes: its source and destination ports.
    int end = skb_transport_offset(skb) + 4;
    if (end > 0 && skb_copy_bits(skb, skb_transport_offset(skb), ports, 4) != 0)
        return;
    if (end <= 0)
        return;
    sockaddr_in_k sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr = iph->daddr;
    // The second port of the pair is the destination. It was copied as be16 and stays in network
    // order, as a socket address expects.
    sin.sin_port = ports[1];
    put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, int(sizeof(sin)), &sin);
}

void ip_cmsg_recv_checksum(msghdr *msg, skbuff *skb, int tlen, int offset)
{
    // With CHECKSUM_COMPLETE, skb->csum holds a sum over the packet data; in the other states it
    // does not, so no message is sent.
    if (skb->ip_summed != CHECKSUM_COMPLETE)
        return;
    wsum csum = wsum(skb->csum);
    // Takes the first offset bytes after the transport header out of the sum, for a reader that
    // starts further into the payload. With a transport offset of -8, tlen 8 and offset 100,
    // tend_off is 0 and bytes 0 to 99 are subtracted.
    if (offset != 0) {
        int tend_off = skb_transport_offset(skb) + tlen;
        csum = csum_sub(csum, skb_checksum(skb, tend_off, offset, 0));
    }
    u32 val = u32(csum);
    put_cmsg(msg, SOL_IP, IP_CHECKSUM, int(sizeof(val)), &val);
}

void ip_cmsg_recv_fragsize(msghdr *msg, skbuff *skb)
{
    // Zero means no fragment size was recorded, and the reader then gets no message rather than a
    // 0.
    if (IPCB(skb)->frag_max_size == 0)
        return;
    int val = IPCB(skb)->frag_max_size;
    put_cmsg(msg, SOL_IP, IP_RECVFRAGSIZE, int(sizeof(val)), &val);
}

// ---- option helpers ----

// The integer of an option: 4 bytes or more an int, 1 to 3 one byte, 0 none (value 0).
int ip_read_int(sockptr_t optval, unsigned int optlen, int *val)
{
    *val = 0;
    // Bytes beyond the fourth are ignored here; an option that needs an exact length checks optlen
    // itself.
    if (optlen >= sizeof(int)) {
        if (copy_from_sockptr(val, optval, sizeof(int)))
            return -EFAULT;
    } else if (optlen >= 1) {
        // A single byte is read as unsigned: 0xff gives 255, not -1. A caller that wants -1, as
        // IP_TTL allows, must pass a full int.
        u8 ucval;
        if (copy_from_sockptr(&ucval, optval, 1))
            return -EFAULT;
        *val = ucval;
    }
    return 0;
}

bool setsockopt_needs_rtnl(int optname)
{
    // A range test on the option numbers, 35 to 48. It holds because the membership, source and
    // filter options are numbered without a gap; a new option numbered inside the range would take
    // RTNL as well.
    return optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER;
}

// Lists the options whose value do_ip_setsockopt reads before it takes a lock. An option not
// listed reaches its handler with val 0 and has to read optval itself, so a new integer option
// must be added here too.
bool sockopt_reads_int(int optname)
{
    switch (optname) {
    case IP_TOS: case IP_TTL: case IP_HDRINCL: case IP_ROUTER_ALERT: case IP_RECVOPTS: case IP_RETOPTS:
    case IP_PKTINFO: case IP_MTU_DISCOVER: case IP_RECVERR: case IP_RECVTTL: case IP_RECVTOS: case IP_FREEBIND:
    case IP_PASSSEC: case IP_TRANSPARENT: case IP_ORIGDSTADDR: case IP_MINTTL: case IP_NODEFRAG: case IP_CHECKSUM:
    case IP_BIND_ADDRESS_NO_PORT: case IP_RECVFRAGSIZE: case IP_RECVERR_RFC4884: case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP: case IP_MULTICAST_ALL: case IP_UNICAST_IF: case IP_LOCAL_PORT_RANGE:
        return true;
    default:
        return false;
    }
}

// The flag bit a plain flag option sets.
int ip_flag_of_option(int optname)
{
    switch (optname) {
    case IP_RECVOPTS: return INET_FLAGS_RECVOPTS;
    case IP_RETOPTS: return INET_FLAGS_RETOPTS;
    case IP_PKTINFO: return INET_FLAGS_PKTINFO;
    case IP_RECVTTL: return INET_FLAGS_TTL;
    case IP_RECVTOS: return INET_FLAGS_TOS;
    case IP_PASSSEC: return INET_FLAGS_PASSSEC;
    case IP_ORIGDSTADDR: return INET_FLAGS_ORIGDSTADDR;
    case IP_BIND_ADDRESS_NO_PORT: return INET_FLAGS_BIND_ADDRESS_NO_PORT;
    default: return -1;
    }
}

// The options of the table that change only single fields or bits, applied without the sock
// lock.  1 when the option is not one of them.
int do_ip_setsockopt_lockless(sock *sk, int optname, int val, unsigned int optlen)
{
    inet_sock *inet = inet_sk(sk);
    net *net = sock_net(sk);
    int bit = ip_flag_of_option(optname);
    if (bit >= 0) {
        // No length check is made here: an empty buffer reads as 0 and clears the bit.
        inet_assign_bit(inet, inet_flags_bits(bit), val != 0);
        return 0;
    }
    switch (optname) {
    case IP_TOS:
        // ip_sock_set_tos takes the sock lock itself, so this case has to run before the caller
        // locks the sock.
        ip_sock_set_tos(sk, val);
        return 0;
    case IP_TTL:
        if (optlen < 1)
            return -EINVAL;
        // -1 is stored as it is and means the namespace default, which do_ip_getsockopt looks up
        // at read time. 0 is refused, as is anything above 255.
        if (val != -1 && (val < 1 || val > 255))
            return -EINVAL;
        WRITE_ONCE(inet->uc_ttl, s16(val));
        return 0;
    case IP_HDRINCL:
        if (sk->sk_type != SOCK_RAW)
            return -ENOPROTOOPT;
        inet_assign_bit(inet, INET_FLAGS_HDRINCL, val != 0);
        return 0;
    case IP_MTU_DISCOVER:
        return ip_sock_set_mtu_discover(sk, val);
    case IP_RECVERR:
        // The bit is cleared before the purge, so calls of ip_local_error that begin afterwards
        // add nothing, and then the errors already waiting are dropped.
        inet_assign_bit(inet, INET_FLAGS_RECVERR, val != 0);
        if (!val)
            skb_errqueue_purge(&sk->sk_error_queue);
        return 0;
    case IP_FREEBIND:
        // An empty buffer reads as value 0; without this check it would silently turn the option
        // off.
        if (optlen < 1)
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_FREEBIND, val != 0);
        return 0;
    case IP_TRANSPARENT:
        // Either capability is enough, and only turning the option on needs one: a sock may give
        // it up without privilege.
        if (val && !sockopt_ns_capable(net->owner_user_ns, CAP_NET_RAW) &&
            !sockopt_ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (optlen < 1)
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_TRANSPARENT, val != 0);
        return 0;
    case IP_MINTTL:
        if (optlen < 1)
            return -EINVAL;
        if (val < 0 || val > 255)
            return -EINVAL;
        // The key goes on before the minimum is stored, so code that tests the key first does not
        // skip a minimum already in place.
        if (val)
            static_branch_enable(&ip4_min_ttl);
        WRITE_ONCE(inet->min_ttl, u8(val));
        return 0;
    case IP_NODEFRAG:
        if (sk->sk_type != SOCK_RAW)
            return -ENOPROTOOPT;
        inet_assign_bit(inet, INET_FLAGS_NODEFRAG, val != 0);
        return 0;
    case IP_RECVFRAGSIZE:
        if (sk->sk_type != SOCK_RAW && sk->sk_type != SOCK_DGRAM)
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_RECVFRAGSIZE, val != 0);
        return 0;
    case IP_RECVERR_RFC4884:
        // The cast turns a negative value into a large one, so a single comparison leaves just 0
        // and 1.
        if (unsigned(val) > 1)
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_RECVERR_RFC4884, val != 0);
        return 0;
    case IP_MULTICAST_TTL:
        if (sk->sk_type == SOCK_STREAM)
            return -EINVAL;
        if (optlen < 1)
            return -EINVAL;
        // Here -1 is replaced by the fixed default 1 and stored as such, unlike IP_TTL, which
        // keeps the -1.
        if (val == -1)
            val = 1;
        if (val < 0 || val > 255)
            return -EINVAL;
        WRITE_ONCE(inet->mc_ttl, u8(val));
        return 0;
    case IP_MULTICAST_LOOP:
        if (optlen < 1)
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_MC_LOOP, val != 0);
        return 0;
    case IP_MULTICAST_ALL:
        if (optlen < 1)
            return -EINVAL;
        if (val != 0 && val != 1)
            return -EINVAL;
        inet_assign_bit(inet, INET_FLAGS_MC_ALL, val != 0);
        return 0;
    case IP_LOCAL_PORT_RANGE: {
        if (optlen != sizeof(int))
            return -EINVAL;
        // The low half is the lower port and the high half the upper one: 0xC3509C40 means 40000
        // to 50000. The value goes through u32 because an upper port of 32768 or more makes the
        // int negative.
        u16 lo = u16(u32(val) & 0xffff), hi = u16(u32(val) >> 16);
        // A zero half means that end is not set, so the order is checked only when both are given:
        // low 50000 with high 0 passes, low 50000 with high 40000 does not.
        if (lo && hi && lo > hi)
            return -EINVAL;
        WRITE_ONCE(inet->local_port_range, u32(val));
        return 0;
    }
    default:
        return 1;
    }
}

// Option 4: a new options record replaces the old one.
int ip_set_options(sock *sk, sockptr_t optval, unsigned int optlen)
{
    inet_sock *inet = inet_sk(sk);
    if (optlen > IP_OPTIONS_MAX)
        return -EINVAL;
    const ip_opts_rcu *old = inet->inet_opt;
    // The length is saved now because ip_options_get replaces the record, and the old one may be
    // freed once a grace period has passed.
    unsigned int old_len = old ? old->opt.optlen : 0;
    // ip_options_get frees the record it replaces after a grace period.
    int err = ip_options_get(sock_net(sk), &inet->inet_opt, optval, int(optlen));
    if (err)
        return err;
    // A connection's segments carry the options: its header room and MSS follow them (an IPv6
    // connection over IPv4 only while it is connected, and not to the IPv4-mapped loopback
    // stand-in 127.0.0.6).
    if (inet_test_bit(inet, INET_FLAGS_IS_ICSK) &&
        (sk->sk_family == AF_INET ||
         (sk->sk_state != TCP_LISTEN && sk->sk_state != TCP_CLOSE && inet_daddr(sk) != cpu_to_be32(0x7f000006).raw))) {
        inet_conn_sock *icsk = inet_csk(sk);
        unsigned int new_len = inet->inet_opt ? inet->inet_opt->opt.optlen : 0;
        // Takes out the old option length and adds the new one, leaving other header room in the
        // field alone. With 8 bytes of options replaced by 12, a value of 8 becomes 8 - 8 + 12 =
        // 12.
        icsk->icsk_ext_hdr_len = u16(icsk->icsk_ext_hdr_len - old_len + new_len);
        if (icsk->icsk_sync_mss)
            icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
    }
    return 0;
}

// Option 32: the multicast interface by index or by address.
int ip_set_mcast_if(sock *sk, sockptr_t optval, unsigned int optlen)
{
    inet_sock *inet = inet_sk(sk);
    net *net = sock_net(sk);
    if (sk->sk_type == SOCK_STREAM)
        return -EINVAL;
    if (optlen < sizeof(u32))
        return -EINVAL;
    // The length picks the layout: a whole ip_mreqn_k, a pair of addresses in 8 bytes, or a lone
    // interface address, which must go to imr_address and not to the first field. Zeroing first
    // means a short form has index 0.
    ip_mreqn_k mreq = {};
    if (optlen >= sizeof(ip_mreqn_k)) {
        if (copy_from_sockptr(&mreq, optval, sizeof(mreq)))
            return -EFAULT;
    } else if (optlen >= 8) {
        if (copy_from_sockptr(&mreq, optval, 8))
            return -EFAULT;
    } else {
        if (copy_from_sockptr(&mreq.imr_address, optval, sizeof(u32)))
            return -EFAULT;
    }
    net_device *dev = nullptr;
    // A nonzero index wins over the address. With index 0 the device is found by its address, and
    // with both zero the setting is cleared.
    if (!mreq.imr_ifindex) {
        if (mreq.imr_address == 0) {
            inet->mc_index = 0;
            inet->mc_addr = 0;
            return 0;
        }
        dev = __ip_dev_find(net, mreq.imr_address, true);
        if (!dev)
            return -EADDRNOTAVAIL;
        mreq.imr_ifindex = dev->ifindex;
    } else {
        dev = dev_get_by_index(net, mreq.imr_ifindex);
        if (!dev)
            return -EADDRNOTAVAIL;
    }
    // Only the index is stored, so the reference from the lookup is dropped here on behalf of both
    // branches; dev must not be used below this line.
    netdev_put(dev);
    // A sock bound to a device may choose only that device for multicast. Clearing the setting
    // returned earlier and is allowed even when bound.
    if (sk->sk_bound_dev_if && mreq.imr_ifindex != sk->sk_bound_dev_if)
        return -EINVAL;
    inet->mc_index = mreq.imr_ifindex;
    inet->mc_addr = mreq.imr_address;
    return 0;
}

// Option 50: the unicast output interface (a big-endian index).
int ip_set_ucast_if(sock *sk, sockptr_t optval, unsigned int optlen)
{
    inet_sock *inet = inet_sk(sk);
    if (optlen != sizeof(int))
        return -EINVAL;
    // Read again from the buffer, since the index is in network order: bytes 00 00 00 03 name
    // interface 3 whatever the byte order of the machine.
    be32 raw;
    if (copy_from_sockptr(&raw, optval, sizeof(raw)))
        return -EFAULT;
    int ifindex = int(be32_to_cpu(raw));
    // Zero clears the setting and skips both the device lookup and the bound-device check.
    if (ifindex == 0) {
        WRITE_ONCE(inet->uc_index, 0);
        return 0;
    }
    net_device *dev = dev_get_by_index(sock_net(sk), ifindex);
    if (!dev)
        return -EADDRNOTAVAIL;
    netdev_put(dev);
    // A bound sock refuses any nonzero index, even that of the device it is bound to, unlike
    // ip_set_mcast_if.
    if (sk->sk_bound_dev_if)
        return -EINVAL;
    WRITE_ONCE(inet->uc_index, ifindex);
    return 0;
}

// Options 35 and 36.
int ip_set_membership(sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
    // Connection-oriented socks are turned away before the buffer is looked at.
    if (inet_test_bit(inet_sk(sk), INET_FLAGS_IS_ICSK))
        return -EPROTO;
    if (optlen < 8)
        return -EINVAL;
    ip_mreqn_k mreq = {};
    // A buffer shorter than the full struct is read as its 8-byte form, group and interface
    // address, which leaves the index 0.
    if (copy_from_sockptr(&mreq, optval, optlen >= sizeof(mreq) ? sizeof(mreq) : 8))
        return -EFAULT;
    return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
}

// Options 37 to 40.
int ip_set_source(sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
    if (optlen != sizeof(ip_mreq_source_k))
        return -EINVAL;
    ip_mreq_source_k mreqs;
    if (copy_from_sockptr(&mreqs, optval, sizeof(mreqs)))
        return -EFAULT;
    // omode says which kind of source list is meant and add whether the source enters or leaves
    // it. In exclude mode the list names unwanted sources, so blocking adds and unblocking
    // removes; in include mode it names wanted ones, so joining adds and dropping removes.
    int add, omode;
    switch (optname) {
    case IP_BLOCK_SOURCE:
        omode = MCAST_MODE_EXCLUDE, add = 1;
        break;
    case IP_UNBLOCK_SOURCE:
        omode = MCAST_MODE_EXCLUDE, add = 0;
        break;
    case IP_ADD_SOURCE_MEMBERSHIP: {
        ip_mreqn_k mreq = {mreqs.imr_multiaddr, mreqs.imr_interface, 0};
        int err = ip_mc_join_group_ssm(sk, &mreq, MCAST_MODE_INCLUDE);
        // -EADDRINUSE means the sock is already in the group, which is the normal case when a
        // second source is added: join for source A, then for source B. The source is still added
        // below.
        if (err && err != -EADDRINUSE)
            return err;
        omode = MCAST_MODE_INCLUDE, add = 1;
        break;
    }
    default: // IP_DROP_SOURCE_MEMBERSHIP
        omode = MCAST_MODE_INCLUDE, add = 0;
        break;
    }
    return ip_mc_source(add, omode, sk, &mreqs, 0);
}

// Duplicates an option buffer of len bytes: the copy, or an error pointer.
void *memdup_sockptr(sockptr_t src, size_t len)
{
    // A length of 0 still allocates one byte, so the result is a real pointer or an error pointer.
    // The caller owns the buffer and frees it with kfree.
    void *p = kmalloc(len ? len : 1, GFP_KERNEL | __GFP_NOWARN);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (copy_from_sockptr(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

// Option 41.
int ip_set_msfilter(sock *sk, sockptr_t optval, unsigned int optlen)
{
    if (optlen < sizeof(ip_msfilter_k))
        return -EINVAL;
    // Checked before memdup_sockptr, because optlen comes from the caller and decides how much
    // kernel memory is allocated.
    if (optlen > unsigned(READ_ONCE(sock_net(sk)->optmem_max)))
        return -ENOBUFS;
    auto *msf = static_cast<ip_msfilter_k *>(memdup_sockptr(optval, optlen));
    if (IS_ERR(msf))
        return int(PTR_ERR(msf));
    int err;
    // The count is bounded first and then compared with the bytes really copied, so ip_mc_msfilter
    // cannot be led past the end of the buffer. Three sources need the header plus 12 bytes; a
    // shorter optlen gives -EINVAL.
    if (msf->imsf_numsrc >= IP_MSFILTER_MAX_COUNT ||
        msf->imsf_numsrc > unsigned(READ_ONCE(sock_net(sk)->ipv4.sysctl_igmp_max_msf)))
        err = -ENOBUFS;
    else if (sizeof(ip_msfilter_k) + size_t(msf->imsf_numsrc) * 4 > optlen)
        err = -EINVAL;
    else
        err = ip_mc_msfilter(sk, msf, 0);
    kfree(msf);
    return err;
}

// The family and IPv4 address of a 128-byte address storage.
u16 ss_family(const u8 *ss)
{
    u16 f;
    // Copied with memcpy because the storage is just a position in a byte buffer, with no promise
    // of alignment.
    memcpy(&f, ss, 2);
    return f;
}
u32 ss_addr(const u8 *ss)
{
    u32 a;
    // In an IPv4 socket address the address follows the 2-byte family and the 2-byte port, hence
    // the offset 4.
    memcpy(&a, ss + 4, 4);
    return a;
}

// Option 48.
int ip_set_mcast_msfilter(sock *sk, sockptr_t optval, unsigned int optlen)
{
    // The fixed part is the interface index (4), the group storage (128), the filter mode (4) and
    // the source count (4), which puts mode and count at 132 and 136 and the source list at 140.
    constexpr unsigned int hdr = 140;
    if (optlen < hdr)
        return -EINVAL;
    if (optlen > unsigned(READ_ONCE(sock_net(sk)->optmem_max)))
        return -ENOBUFS;
    auto *gsf = static_cast<u8 *>(memdup_sockptr(optval, optlen));
    if (IS_ERR(gsf))
        return int(PTR_ERR(gsf));
    int err;
    u32 ifindex, fmode, numsrc;
    memcpy(&ifindex, gsf, 4);
    memcpy(&fmode, gsf + 132, 4);
    memcpy(&numsrc, gsf + 136, 4);
    ip_msfilter_k *msf = nullptr;
    if (numsrc >= GROUP_FILTER_MAX_COUNT || numsrc > unsigned(READ_ONCE(sock_net(sk)->ipv4.sysctl_igmp_max_msf))) {
        err = -ENOBUFS;
        goto out;
    }
    // Computed in size_t after the count has been bounded. Two sources need 140 + 2 * 128 = 396
    // bytes.
    if (size_t(hdr) + size_t(numsrc) * MC_SS_SIZE > optlen) {
        err = -EINVAL;
        goto out;
    }
    // Builds the compact form, 4 bytes a source instead of 128, so that options 41 and 48 end in
    // the same ip_mc_msfilter. The difference is the interface: it is passed as an index here and
    // as an address there.
    msf = static_cast<ip_msfilter_k *>(kmalloc(sizeof(ip_msfilter_k) + size_t(numsrc) * 4, GFP_KERNEL));
    if (!msf) {
        err = -ENOBUFS;
        goto out;
    }
    if (ss_family(gsf + 4) != AF_INET) {
        err = -EADDRNOTAVAIL;
        goto out_msf;
    }
    msf->imsf_multiaddr = ss_addr(gsf + 4);
    msf->imsf_interface = 0;
    msf->imsf_fmode = fmode;
    msf->imsf_numsrc = numsrc;
    err = 0;
    for (u32 i = 0; i < numsrc; i++) {
        const u8 *ss = gsf + hdr + size_t(i) * MC_SS_SIZE;
        // One source of another family refuses the whole request. The sock's filter has not been
        // touched yet, because ip_mc_msfilter runs after the loop.
        if (ss_family(ss) != AF_INET) {
            err = -EADDRNOTAVAIL;
            goto out_msf;
        }
        msf->imsf_slist_flex[i] = ss_addr(ss);
    }
    err = ip_mc_msfilter(sk, msf, int(ifindex));
// Reached with both buffers allocated; failures before msf exists jump to out and free gsf alone.
out_msf:
    kfree(msf);
out:
    kfree(gsf);
    return err;
}

// Options 42 and 45.
int ip_mcast_join_leave(sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
    // Index (4) plus group storage (128). A longer buffer is accepted and its tail ignored,
    // whereas do_mcast_group_source wants its exact size.
    constexpr unsigned int greq_size = 132;
    if (optlen < greq_size)
        return -EINVAL;
    u8 greq[greq_size];
    if (copy_from_sockptr(greq, optval, greq_size))
        return -EFAULT;
    if (ss_family(greq + 4) != AF_INET)
        return -EINVAL;
    u32 ifindex;
    memcpy(&ifindex, greq, 4);
    ip_mreqn_k mreq = {ss_addr(greq + 4), 0, int(ifindex)};
    return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
}

// Options 43, 44, 46 and 47.
int do_mcast_group_source(sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
    // Index (4), then the group and the source at 128 bytes each, which puts the source at offset
    // 132.
    constexpr unsigned int gsr_size = 260;
    if (optlen != gsr_size)
        return -EINVAL;
    u8 gsr[gsr_size];
    if (copy_from_sockptr(gsr, optval, gsr_size))
        return -EFAULT;
    if (ss_family(gsr + 4) != AF_INET || ss_family(gsr + 132) != AF_INET)
        return -EADDRNOTAVAIL;
    u32 ifindex;
    memcpy(&ifindex, gsr, 4);
    ip_mreq_source_k mreqs = {ss_addr(gsr + 4), 0, ss_addr(gsr + 132)};
    int add, omode;
    if (optname == MCAST_BLOCK_SOURCE) {
        omode = MCAST_MODE_EXCLUDE, add = 1;
    } else if (optname == MCAST_UNBLOCK_SOURCE) {
        omode = MCAST_MODE_EXCLUDE, add = 0;
    } else if (optname == MCAST_JOIN_SOURCE_GROUP) {
        ip_mreqn_k mreq = {mreqs.imr_multiaddr, 0, int(ifindex)};
        int err = ip_mc_join_group_ssm(sk, &mreq, MCAST_MODE_INCLUDE);
        if (err && err != -EADDRINUSE)
            return err;
        // The join received mreq by pointer and may have settled on an interface, so the index is
        // taken back from it; the source must be added to the same membership that was just
        // joined.
        ifindex = u32(mreq.imr_ifindex);
        omode = MCAST_MODE_INCLUDE, add = 1;
    } else { // MCAST_LEAVE_SOURCE_GROUP
        omode = MCAST_MODE_INCLUDE, add = 0;
    }
    return ip_mc_source(add, omode, sk, &mreqs, int(ifindex));
}

// The options that need the sock lock (and for 35 to 48 RTNL, taken by the caller).
int do_ip_setsockopt_locked(sock *sk, int optname, int val, sockptr_t optval, unsigned int optlen)
{
    inet_sock *inet = inet_sk(sk);
    net *net = sock_net(sk);
    switch (optname) {
    case IP_OPTIONS:
        return ip_set_options(sk, optval, optlen);
    case IP_IPSEC_POLICY:
    case IP_XFRM_POLICY:
        // Privilege is tested first, so an unprivileged caller gets -EPERM and a privileged one
        // learns that the option is not supported.
        if (!sockopt_ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
            return -EPERM;
        // No transformation policies exist in this system.
        return -ENOPROTOOPT;
    case IP_CHECKSUM:
        // convert_csum moves only when the flag changes: setting the option twice counts once, and
        // clearing it twice does not take away a count that belongs to another user of the field.
        if (val) {
            if (!inet_test_bit(inet, INET_FLAGS_CHECKSUM)) {
                inet->convert_csum++;
                inet_set_bit(inet, INET_FLAGS_CHECKSUM);
            }
        } else if (inet_test_bit(inet, INET_FLAGS_CHECKSUM)) {
            if (inet->convert_csum > 0)
                inet->convert_csum--;
            inet_clear_bit(inet, INET_FLAGS_CHECKSUM);
        }
        return 0;
    case IP_MULTICAST_IF:
        return ip_set_mcast_if(sk, optval, optlen);
    case IP_UNICAST_IF:
        return ip_set_ucast_if(sk, optval, optlen);
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP:
        return ip_set_membership(sk, optname, optval, optlen);
    case IP_UNBLOCK_SOURCE:
    case IP_BLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP:
        return ip_set_source(sk, optname, optval, optlen);
    case IP_MSFILTER:
        return ip_set_msfilter(sk, optval, optlen);
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP:
        return ip_mcast_join_leave(sk, optname, optval, optlen);
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
        return do_mcast_group_source(sk, optname, optval, optlen);
    case MCAST_MSFILTER:
        return ip_set_mcast_msfilter(sk, optval, optlen);
    default:
        return -ENOPROTOOPT;
    }
}

// The integer result rule of a get: one byte for a short buffer and a small value, else up
// to four leading bytes of the int as it lies in memory (big-endian on the console).
int ip_put_int(sockptr_t optval, sockptr_t optlen, int len, int val)
{
    // With len 2, the value 64 goes out as one byte and the length becomes 1. The value 1500 does
    // not fit a byte, so the first two bytes of the int go out, both 0 on a big-endian machine.
    // With len 0 just the length is written.
    if (len < int(sizeof(int)) && len > 0 && val >= 0 && val <= 255) {
        u8 ucval = u8(val);
        len = 1;
        if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, &ucval, 1))
            return -EFAULT;
        return 0;
    }
    if (len > int(sizeof(int)))
        len = int(sizeof(int));
    // The length is written before the value, so after -EFAULT the caller's length may already
    // have changed.
    if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, &val, size_t(len)))
        return -EFAULT;
    return 0;
}

// Option 48 read.
int ip_get_mcast_msfilter(sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
    constexpr int hdr = 140;
    if (len < hdr)
        return -EINVAL;
    u8 gsf[hdr];
    if (copy_from_sockptr(gsf, optval, hdr))
        return -EFAULT;
    u32 num;
    // The count the caller passed in says how many sources its buffer has room for. It is kept
    // here because gsf is handed to ip_mc_gsfget and its count is read again afterwards.
    memcpy(&num, gsf + 136, 4);
    int err = ip_mc_gsfget(sk, gsf, optval, hdr);
    if (err)
        return err;
    u32 now;
    memcpy(&now, gsf + 136, 4);
    if (num > now)
        num = now;
    // The reported length covers the smaller of the room and the count found: with room for 4 and
    // 2 sources set it is 140 + 2 * 128 = 396.
    int outlen = hdr + MC_SS_SIZE * int(num);
    if (copy_to_sockptr(optlen, &outlen, sizeof(int)) || copy_to_sockptr(optval, gsf, hdr))
        return -EFAULT;
    return 0;
}

// Option 9 of a stream sock: the receive messages the sock asked for, written into the buffer.
int ip_get_pktoptions(sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
    inet_sock *inet = inet_sk(sk);
    if (sk->sk_type != SOCK_STREAM)
        return -ENOPROTOOPT;
    msghdr msg = {};
    // The option buffer stands in for the control area of a message, so put_cmsg can fill it
    // directly, in user or kernel memory as the sockptr says.
    msg.msg_control = optval.ptr;
    msg.msg_control_is_user = !optval.is_kernel;
    msg.msg_controllen = size_t(len);
    if (inet_test_bit(inet, INET_FLAGS_PKTINFO)) {
        // There is no packet to describe here, so the values come from the sock: its multicast
        // interface and its own address, the latter in both address fields.
        in_pktinfo_cb info = {inet->mc_index, inet->inet_saddr, inet->inet_saddr};
        put_cmsg(&msg, SOL_IP, IP_PKTINFO, int(sizeof(info)), &info);
    }
    if (inet_test_bit(inet, INET_FLAGS_TTL)) {
        int hlim = READ_ONCE(inet->mc_ttl);
        put_cmsg(&msg, SOL_IP, IP_TTL, int(sizeof(hlim)), &hlim);
    }
    if (inet_test_bit(inet, INET_FLAGS_TOS)) {
        int tos = READ_ONCE(inet->rcv_tos);
        put_cmsg(&msg, SOL_IP, IP_TOS, int(sizeof(tos)), &tos);
    }
    // put_cmsg lowers msg_controllen by what it uses, so the difference is the number of bytes
    // written: 100 offered and 76 left gives 24.
    len -= int(msg.msg_controllen);
    return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
}

void ip_ra_destroy_rcu(rcu_head *head)
{
    auto *ra = container_of(head, ip_ra_chain, rcu);
    // Gives back the reference that ip_ra_control took with sock_hold. It waits for the grace
    // period because a reader may still be using the sock it found in the entry.
    sock_put(ra->saved_sk);
    kfree(ra);
}

} // namespace

// ---- kernel-side setters ----

void __ip_sock_set_tos(sock *sk, int val)
{
    // Expects the sock lock to be held, as ip_sock_set_tos does: tos, sk_priority and the cached
    // route change together.
    inet_sock *inet = inet_sk(sk);
    u8 old_tos = READ_ONCE(inet->tos);
    if (sk->sk_type == SOCK_STREAM) {
        // On a stream sock the two low bits are the ECN bits, which the connection manages, so the
        // old ones are kept: with 0x02 in place, a request for 0x11 stores 0x12.
        val &= ~3;
        val |= old_tos & 3;
    }
    if (u8(val) != old_tos) {
        WRITE_ONCE(inet->tos, u8(val));
        WRITE_ONCE(sk->sk_priority, rt_tos2priority(u8(val)));
        // The cached route was looked up under the old TOS, so it is dropped and the next send
        // looks it up again. An unchanged TOS keeps the route.
        sk_dst_reset(sk);
    }
}

void ip_sock_set_tos(sock *sk, int val)
{
    sockopt_lock_sock(sk);
    __ip_sock_set_tos(sk, val);
    sockopt_release_sock(sk);
}

void ip_sock_set_freebind(sock *sk) { inet_set_bit(inet_sk(sk), INET_FLAGS_FREEBIND); }
void ip_sock_set_recverr(sock *sk) { inet_set_bit(inet_sk(sk), INET_FLAGS_RECVERR); }
void ip_sock_set_pktinfo(sock *sk) { inet_set_bit(inet_sk(sk), INET_FLAGS_PKTINFO); }

int ip_sock_set_mtu_discover(sock *sk, int val)
{
    // The cast makes a negative mode large, so one comparison refuses both ends of the range.
    if (unsigned(val) > IP_PMTUDISC_OMIT)
        return -EINVAL;
    WRITE_ONCE(inet_sk(sk)->pmtudisc, u8(val));
    return 0;
}

bool ip4_min_ttl_enabled() { return static_branch_unlikely(&ip4_min_ttl); }

// ---- control messages ----

int ip_cmsg_send(sock *sk, msghdr *msg, ipv4_send_params *ipc, bool allow_ipv6)
{
    // Turns the control messages of one send into fields of ipc; a later message of the same kind
    // overwrites an earlier one. After an error ipc may be partly filled, and a record stored in
    // ipc->opt is not freed here, so it stays with the caller.
    net *net = sock_net(sk);
    if (msg->msg_controllen < sizeof(cmsghdr))
        return 0;
    auto *base = static_cast<u8 *>(msg->msg_control);
    size_t total = msg->msg_controllen;
    size_t at = 0;
    while (total - at >= sizeof(cmsghdr)) {
        auto *cmsg = reinterpret_cast<cmsghdr *>(base + at);
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - at)
            return -EINVAL;
        size_t datalen = cmsg->cmsg_len - CMSG_ALIGN(sizeof(cmsghdr));
        u8 *data = base + at + CMSG_ALIGN(sizeof(cmsghdr));
        if (cmsg->cmsg_level == SOL_IPV6) {
            // An IPv6 packet-information message naming an IPv4-mapped source.
            constexpr int IPV6_PKTINFO_TYPE = 50;
            // Without allow_ipv6, or with another type, an IPv6-level message is skipped without
            // an error.
            if (allow_ipv6 && cmsg->cmsg_type == IPV6_PKTINFO_TYPE) {
                if (cmsg->cmsg_len < CMSG_LEN(20))
                    return -EINVAL;
                static constexpr u8 mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
                // The source must have the form ::ffff:a.b.c.d. Its last four bytes then become
                // the IPv4 source, and the interface index follows the 16-byte address.
                if (memcmp(data, mapped_prefix, 12) != 0)
                    return -EINVAL;
                int ifindex;
                memcpy(&ifindex, data + 16, 4);
                // Index 0 means no choice and leaves the output interface already in ipc as it
                // was.
                if (ifindex)
                    ipc->oif = ifindex;
                memcpy(&ipc->addr, data + 12, 4);
            }
        } else if (cmsg->cmsg_level == SOL_SOCKET) {
            int err = __sock_cmsg_send(sk, cmsg, &ipc->sockc);
            if (err)
                return err;
        } else if (cmsg->cmsg_level == SOL_IP) {
            switch (cmsg->cmsg_type) {
            case IP_RETOPTS: {
                // Longer data is cut to the maximum, where ip_set_options refuses it. The data
                // already lies in kernel memory, hence KERNEL_SOCKPTR.
                size_t n = datalen > IP_OPTIONS_MAX ? IP_OPTIONS_MAX : datalen;
                int err = ip_options_get(net, &ipc->opt, KERNEL_SOCKPTR(data), int(n));
                if (err)
                    return err;
                break;
            }
            case IP_PKTINFO: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(in_pktinfo_cb)))
                    return -EINVAL;
                in_pktinfo_cb info;
                memcpy(&info, data, sizeof(info));
                if (info.ipi_ifindex)
                    ipc->oif = info.ipi_ifindex;
                ipc->addr = info.ipi_spec_dst;
                break;
            }
            case IP_TTL: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                    return -EINVAL;
                int val;
                memcpy(&val, data, sizeof(val));
                if (val < 1 || val > 255)
                    return -EINVAL;
                ipc->ttl = u8(val);
                break;
            }
            case IP_TOS: {
                int val;
                // Both sizes are accepted. ip_cmsg_recv_tos delivers a single byte, so a program
                // can pass a received TOS message straight back in a send.
                if (cmsg->cmsg_len == CMSG_LEN(sizeof(int))) {
                    memcpy(&val, data, sizeof(val));
                } else if (cmsg->cmsg_len == CMSG_LEN(1)) {
                    val = data[0];
                } else {
                    return -EINVAL;
                }
                if (val < 0 || val > 255)
                    return -EINVAL;
                ipc->tos = s16(val);
                // The priority goes into ipc along with the TOS, so it applies to this send and
                // leaves the sk_priority of the sock alone.
                ipc->sockc.priority = rt_tos2priority(u8(val));
                break;
            }
            case IP_PROTOCOL: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                    return -EINVAL;
                int val;
                memcpy(&val, data, sizeof(val));
                if (val < 1 || val > 255)
                    return -EINVAL;
                ipc->protocol = u8(val);
                break;
            }
            default:
                // An unknown type at the IP level fails the send, while messages of unrelated
                // levels are passed over.
                return -EINVAL;
            }
        }
        at += CMSG_ALIGN(cmsg->cmsg_len);
    }
    return 0;
}

void ip_cmsg_recv_offset(msghdr *msg, sock *sk, skbuff *skb, int tlen, int offset)
{
    // The flags are read once, so an option changed during delivery does not alter this read. Each
    // step clears its own bit and returns when none is left, which spares the usual one-option
    // reader the remaining tests; tlen and offset matter to the checksum message alone.
    unsigned long flags = inet_sk(sk)->inet_flags & IP_CMSG_ALL;
    if (flags & (1ul << INET_FLAGS_PKTINFO)) {
        ip_cmsg_recv_pktinfo(msg, skb);
        flags &= ~(1ul << INET_FLAGS_PKTINFO);
        if (!flags)
            return;
    }
    if (flags & (1ul << INET_FLAGS_TTL)) {
        ip_cmsg_recv_ttl(msg, skb);
        flags &= ~(1ul << INET_FLAGS_TTL);
        if (!flags)
            return;
    }
    if (flags & (1ul << INET_FLAGS_TOS)) {
        ip_cmsg_recv_tos(msg, skb);
        flags &= ~(1ul << INET_FLAGS_TOS);
        if (!flags)
            return;
    }
    if (flags & (1ul << INET_FLAGS_RECVOPTS)) {
        ip_cmsg_recv_opts(msg, skb);
        flags &= ~(1ul << INET_FLAGS_RECVOPTS);
        if (!flags)
            return;
    }
    if (flags & (1ul << INET_FLAGS_RETOPTS)) {
        ip_cmsg_recv_retopts(sock_net(sk), msg, skb);
        flags &= ~(1ul << INET_FLAGS_RETOPTS);
        if (!flags)
            return;
    }
    // Security contexts deliver nothing in this system.
    flags &= ~(1ul << INET_FLAGS_PASSSEC);
    if (!flags)
        return;
    if (flags & (1ul << INET_FLAGS_ORIGDSTADDR)) {
        ip_cmsg_recv_dstaddr(msg, skb);
        flags &= ~(1ul << INET_FLAGS_ORIGDSTADDR);
        if (!flags)
            return;
    }
    if (flags & (1ul << INET_FLAGS_CHECKSUM)) {
        ip_cmsg_recv_checksum(msg, skb, tlen, offset);
        flags &= ~(1ul << INET_FLAGS_CHECKSUM);
        if (!flags)
            return;
    }
    if (flags & (1ul << INET_FLAGS_RECVFRAGSIZE))
        ip_cmsg_recv_fragsize(msg, skb);
}

void ipv4_pktinfo_prepare(const sock *sk, skbuff *skb, bool drop_dst)
{
    in_pktinfo_cb *pktinfo = PKTINFO_SKB_CB(skb);
    bool prepare = inet_test_bit(inet_sk(sk), INET_FLAGS_PKTINFO);
    rtable *rt = skb_rtable(skb);
    // Needs the packet's route, so it has to run while the packet still has its dst; a later
    // reader relies on the values stored here.
    if (prepare && rt) {
        // Packets a host sends to itself arrive on loopback, index 1; the interface recorded in
        // the route is reported instead, or skb->iif when the route has none. A packet that came
        // through a layer-3 master likewise gets the route's index.
        if (pktinfo->ipi_ifindex == LOOPBACK_IFINDEX)
            pktinfo->ipi_ifindex = rt->rt_iif ? rt->rt_iif : skb->iif;
        else if ((IPCB(skb)->flags & IPSKB_L3SLAVE) && rt->rt_iif)
            pktinfo->ipi_ifindex = rt->rt_iif;
        pktinfo->ipi_spec_dst = fib_compute_spec_dst(skb);
    } else {
        // Without the option or a route the fields are zeroed, so stale control block contents do
        // not reach a reader who enables IP_PKTINFO later.
        pktinfo->ipi_ifindex = 0;
        pktinfo->ipi_spec_dst = 0;
    }
    // Must come last: rt and fib_compute_spec_dst above still use the route.
    if (drop_dst)
        skb_dst_drop(skb);
}

// ---- the error queue ----

void ip_icmp_error(sock *sk, skbuff *skb, int err, u16 port, u32 info, u8 *payload)
{
    // The error record overwrites the control block and the data start is moved, so this is done
    // on a clone; the packet passed in remains the caller's.
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    // Taken before the transport header is reset further down. From then on skb_transport_header
    // would give the payload, while icmph still points at the ICMP header.
    const u8 *icmph = skb_transport_header(skb);
    serr->ee.ee_errno = u32(err);
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    serr->ee.ee_type = icmph[0];
    serr->ee.ee_code = icmph[1];
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    // The quoted header's destination, after the 8-byte ICMP header.
    serr->addr_offset = u16(icmph + 8 + __builtin_offsetof(iphdr, daddr) - skb_network_header(skb));
    serr->port = be16{port};
    serr->opt_stats = 0;
    // Moves the data start to the payload, so a reader gets the quoted payload and not the headers
    // before it. The headers stay in the buffer, where ip_recv_error finds addresses through the
    // network header.
    if (!skb_pull(skb, unsigned(payload - skb->data))) {
        kfree_skb(skb);
        return;
    }
    // Only destination unreachable (3), time exceeded (11) and parameter problem (12) can carry
    // extensions. Byte 5 of the ICMP header gives the length of the quoted packet in 32-bit words:
    // 32 there means 128 bytes. The result replaces the 0 in ee_data.
    if (inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR_RFC4884) &&
        (icmph[0] == 3 || icmph[0] == 11 || icmph[0] == 12))
        ip_icmp_error_rfc4884(skb, reinterpret_cast<sock_ee_data_rfc4884 *>(&serr->ee.ee_data), 8, 4 * icmph[5]);
    skb_reset_transport_header(skb);
    // The queue takes over the clone only on success; on failure it is still owned here and has to
    // be freed.
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void ip_local_error(sock *sk, int err, u32 daddr, u16 port, u32 info)
{
    if (!inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR))
        return;
    // No packet exists for a locally detected error, so one is made that holds a bare IP header.
    // Its destination field is where ip_recv_error will look for the address. GFP_ATOMIC keeps the
    // allocation from sleeping.
    skbuff *skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = daddr;
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = u32(err);
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_info = info;
    // daddr lies 16 bytes into the header. Storing it as an offset from the network header lets
    // ip_recv_error read local and ICMP errors in the same way.
    serr->addr_offset = u16(reinterpret_cast<u8 *>(&iph->daddr) - skb_network_header(skb));
    serr->port = be16{port};
    // Pulls the whole header away, leaving length 0: the reader gets the error record and the
    // address but no data bytes.
    skb_pull(skb, unsigned(skb_tail_pointer(skb) - skb->data));
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

int ip_recv_error(sock *sk, msghdr *msg, int len, int *addr_len)
{
    skbuff *skb = sock_dequeue_err_skb(sk);
    if (!skb)
        return -EAGAIN;
    int copied = int(skb->len);
    // A 100-byte record read into 60 bytes returns 60 and sets MSG_TRUNC; the remaining 40 bytes
    // are gone, since the record has left the queue.
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err) {
        // The record was already dequeued, so a failed copy loses it; a retry sees the next error,
        // not this one.
        kfree_skb(skb);
        return err;
    }
    sock_recv_timestamp_and_status(msg, sk, skb);
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    u8 origin = serr->ee.ee_origin;
    // ICMP and local errors have an address by construction. Records of other origins report one
    // only if a port was stored with them.
    if (msg->msg_name && (origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_LOCAL || serr->port != be16{0})) {
        sockaddr_in_k sin = {};
        sin.sin_family = AF_INET;
        // For an ICMP error this is the destination of the quoted packet, the address the failed
        // send was aimed at; the host that reported the error goes into the offender below.
        memcpy(&sin.sin_addr, skb_network_header(skb) + serr->addr_offset, 4);
        sin.sin_port = serr->port;
        memcpy(msg->msg_name, &sin, sizeof(sin));
        if (addr_len)
            *addr_len = int(sizeof(sin));
    }
    ip_errhdr errhdr = {};
    errhdr.ee = serr->ee;
    bool offender = false;
    if (origin == SO_EE_ORIGIN_ICMP) {
        offender = true;
    } else if (origin != SO_EE_ORIGIN_LOCAL && (READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_CMSG) &&
               IPCB(skb)->iif) {
        offender = true;
        // Written before ip_cmsg_recv_offset runs, because the IP_PKTINFO message copies this
        // field. The overlay leaves iif alone, so the interface index tested above is delivered
        // with it.
        PKTINFO_SKB_CB(skb)->ipi_spec_dst = ip_hdr(skb)->saddr;
    }
    if (offender) {
        errhdr.offender.sin_family = AF_INET;
        errhdr.offender.sin_addr = ip_hdr(skb)->saddr;
        if (inet_sk(sk)->inet_flags & IP_CMSG_ALL)
            ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
    }
    // Sent for each record read, even when there is no offender, whose address is then all zeros.
    put_cmsg(msg, SOL_IP, IP_CMSG_ERRQUEUE, int(sizeof(errhdr)), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    kfree_skb(skb);
    return copied;
}

// ---- the router-alert chain ----

int ip_ra_control(sock *sk, unsigned char on, void (*destructor)(sock *))
{
    if (sk->sk_type != SOCK_RAW || inet_num(sk) == IPPROTO_RAW)
        return -EINVAL;
    net *net = sock_net(sk);
    // Allocated before the mutex is taken, so running out of memory needs no unlocking; the price
    // is the kfree when the sock turns out to be registered already.
    ip_ra_chain *new_ra = nullptr;
    if (on) {
        new_ra = static_cast<ip_ra_chain *>(kzalloc(sizeof(ip_ra_chain), GFP_KERNEL));
        if (!new_ra)
            return -ENOMEM;
    }
    mutex_lock(&net->ra_mutex);
    // rap points at the link that leads to the current entry, so removal can rewrite that link
    // without tracking a predecessor. When the loop finds no match, it points at the null link at
    // the tail, and that is where a new entry goes.
    ip_ra_chain **rap = &net->ipv4.ra_chain;
    for (ip_ra_chain *ra; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk != sk)
            continue;
        if (on) {
            mutex_unlock(&net->ra_mutex);
            kfree(new_ra);
            return -EADDRINUSE;
        }
        // Readers skip an entry whose sock is gone; the reference goes after a grace period.
        rcu_assign_pointer(*rap, ra->next);
        WRITE_ONCE(ra->sk, nullptr);
        mutex_unlock(&net->ra_mutex);
        if (ra->destructor)
            ra->destructor(sk);
        // ra->sk has been set to null for the readers, so the sock is remembered here for
        // ip_ra_destroy_rcu to release.
        ra->saved_sk = sk;
        call_rcu(&ra->rcu, ip_ra_destroy_rcu);
        return 0;
    }
    // No allocation means the call was to switch off, and the loop found no entry for this sock.
    if (!new_ra) {
        mutex_unlock(&net->ra_mutex);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->destructor = destructor;
    new_ra->next = nullptr;
    // The reference is taken before the entry becomes visible, so a reader does not meet an entry
    // whose sock is not held. The fields are filled in first for the same reason.
    sock_hold(sk);
    rcu_assign_pointer(*rap, new_ra);
    mutex_unlock(&net->ra_mutex);
    return 0;
}

// ---- the option entry points ----

int do_ip_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    inet_sock *inet = inet_sk(sk);
    int val = 0;
    bool needs_rtnl = setsockopt_needs_rtnl(optname);
    // Options 35 to 48 carry structs, which their handlers copy themselves. For the integer
    // options a bad pointer is reported here, before a lock is taken.
    if (!needs_rtnl && sockopt_reads_int(optname)) {
        int err = ip_read_int(optval, optlen, &val);
        if (err)
            return err;
    }
    // Handled apart because ip_ra_control uses ra_mutex and not the sock lock. The flag follows
    // only after the chain has changed, so a refused call leaves it as it was.
    if (optname == IP_ROUTER_ALERT) {
        int err = ip_ra_control(sk, val != 0, nullptr);
        if (err)
            return err;
        inet_assign_bit(inet, INET_FLAGS_RTALERT, val != 0);
        return 0;
    }
    if (!needs_rtnl) {
        int err = do_ip_setsockopt_lockless(sk, optname, val, optlen);
        // Just a result of 1 goes on to the locked handler.
        if (err <= 0)
            return err;
    }
    // RTNL comes before the sock lock, the same order as the filter reads in do_ip_getsockopt.
    // Reversing it in one place could deadlock the two paths.
    if (needs_rtnl)
        rtnl_lock();
    sockopt_lock_sock(sk);
    int err = do_ip_setsockopt_locked(sk, optname, val, optval, optlen);
    sockopt_release_sock(sk);
    if (needs_rtnl)
        rtnl_unlock();
    return err;
}

int ip_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    return do_ip_setsockopt(sk, level, optname, optval, optlen);
}

int do_ip_getsockopt(sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    inet_sock *inet = inet_sk(sk);
    bool needs_rtnl = optname == IP_MSFILTER || optname == MCAST_MSFILTER;
    if (level != SOL_IP)
        return -EOPNOTSUPP;
    int len;
    if (copy_from_sockptr(&len, optlen, sizeof(int)))
        return -EFAULT;
    // A negative length would become a huge size_t in the copies further down.
    if (len < 0)
        return -EINVAL;
    int val;
    int bit = ip_flag_of_option(optname);
    if (bit >= 0)
        return ip_put_int(optval, optlen, len, inet_test_bit(inet, inet_flags_bits(bit)));
    switch (optname) {
    case IP_TOS:
        val = READ_ONCE(inet->tos);
        break;
    case IP_TTL: {
        int ttl = READ_ONCE(inet->uc_ttl);
        // The stored -1 is resolved at read time, so a later change of the namespace default shows
        // up in sockets that never chose a TTL.
        val = ttl == -1 ? READ_ONCE(sock_net(sk)->ipv4.sysctl_ip_default_ttl) : ttl;
        break;
    }
    case IP_HDRINCL: val = inet_test_bit(inet, INET_FLAGS_HDRINCL); break;
    case IP_ROUTER_ALERT: val = inet_test_bit(inet, INET_FLAGS_RTALERT); break;
    case IP_RECVERR: val = inet_test_bit(inet, INET_FLAGS_RECVERR); break;
    case IP_FREEBIND: val = inet_test_bit(inet, INET_FLAGS_FREEBIND); break;
    case IP_TRANSPARENT: val = inet_test_bit(inet, INET_FLAGS_TRANSPARENT); break;
    case IP_NODEFRAG: val = inet_test_bit(inet, INET_FLAGS_NODEFRAG); break;
    case IP_CHECKSUM: val = inet_test_bit(inet, INET_FLAGS_CHECKSUM); break;
    case IP_RECVFRAGSIZE: val = inet_test_bit(inet, INET_FLAGS_RECVFRAGSIZE); break;
    case IP_RECVERR_RFC4884: val = inet_test_bit(inet, INET_FLAGS_RECVERR_RFC4884); break;
    case IP_MULTICAST_LOOP: val = inet_test_bit(inet, INET_FLAGS_MC_LOOP); break;
    case IP_MULTICAST_ALL: val = inet_test_bit(inet, INET_FLAGS_MC_ALL); break;
    case IP_MTU_DISCOVER: val = READ_ONCE(inet->pmtudisc); break;
    case IP_MINTTL: val = READ_ONCE(inet->min_ttl); break;
    case IP_MULTICAST_TTL: val = READ_ONCE(inet->mc_ttl); break;
    case IP_UNICAST_IF: val = READ_ONCE(inet->uc_index); break;
    case IP_LOCAL_PORT_RANGE: val = int(READ_ONCE(inet->local_port_range)); break;
    case IP_OPTIONS: {
        alignas(4) u8 optbuf[IP_OPTS_RECORD_MAX];
        auto *opt = reinterpret_cast<ip_opts_record *>(optbuf);
        // The buffer starts uninitialised; the zero length is what marks the case where the sock
        // has no options record.
        opt->optlen = 0;
        // The record is copied inside the read section because ip_set_options can replace it at
        // any time, and the old one is freed after a grace period. The copies to the caller, which
        // may fault, come after the unlock.
        rcu_read_lock();
        ip_opts_rcu *inet_opt = rcu_dereference(inet->inet_opt);
        if (inet_opt)
            memcpy(optbuf, &inet_opt->opt, sizeof(ip_opts_record) + inet_opt->opt.optlen);
        rcu_read_unlock();
        if (opt->optlen == 0) {
            len = 0;
            return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
        }
        // Works on the private copy, so the record the sock sends with is not altered.
        ip_options_undo(opt);
        if (len > opt->optlen)
            len = opt->optlen;
        if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, ip_opts_data(opt), size_t(len)))
            return -EFAULT;
        return 0;
    }
    case IP_PKTOPTIONS:
        return ip_get_pktoptions(sk, optval, optlen, len);
    case IP_MTU: {
        rcu_read_lock();
        // The route can be dropped concurrently, for example by a TOS change, so its MTU is read
        // under RCU. Without a cached route the value is 0, which is reported as -ENOTCONN.
        dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
        val = dst ? int(dst_mtu(dst)) : 0;
        rcu_read_unlock();
        if (!val)
            return -ENOTCONN;
        break;
    }
    case IP_MULTICAST_IF: {
        u32 addr = READ_ONCE(inet->mc_addr);
        // Goes past ip_put_int because the value is an address: a short buffer gets its leading
        // bytes, not the one-byte form for small integers.
        if (len > int(sizeof(u32)))
            len = int(sizeof(u32));
        if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, &addr, size_t(len)))
            return -EFAULT;
        return 0;
    }
    case IP_MSFILTER:
    case MCAST_MSFILTER: {
        int err;
        // Both locks are held across the copies to the caller, because the source lists are read
        // while they are written out. The errors inside set err instead of returning, so that the
        // unlocks below are reached.
        rtnl_lock();
        sockopt_lock_sock(sk);
        if (optname == IP_MSFILTER) {
            ip_msfilter_k msf;
            if (len < int(sizeof(msf))) {
                err = -EINVAL;
            } else if (copy_from_sockptr(&msf, optval, sizeof(msf))) {
                err = -EFAULT;
            } else {
                err = ip_mc_msfget(sk, &msf, optval, optlen);
            }
        } else {
            err = ip_get_mcast_msfilter(sk, optval, optlen, len);
        }
        sockopt_release_sock(sk);
        rtnl_unlock();
        (void)needs_rtnl;
        return err;
    }
    case IP_PROTOCOL:
        sockopt_lock_sock(sk);
        val = inet_num(sk);
        sockopt_release_sock(sk);
        break;
    default:
        sockopt_lock_sock(sk);
        sockopt_release_sock(sk);
        return -ENOPROTOOPT;
    }
    return ip_put_int(optval, optlen, len, val);
}

int ip_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    // Marks both pointers as user memory; kernel callers use do_ip_getsockopt with their own
    // sockptr_t.
    return do_ip_getsockopt(sk, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
}

} // namespace vorel
