// ICMPv6: receiving and dispatching messages, answering echo requests, sending errors for every
// IPv6 component under the global and per-destination limits, converting received errors into
// socket error numbers and passing them to the protocol that sent the quoted packet, and the
// per-namespace "net/ipv6/icmp" settings.
#include <vorel/addrconf.h>
#include <vorel/bitops.h>
#include <vorel/bottom_half.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/icmp.h>
#include <vorel/icmpv6.h>
#include <vorel/inetpeer.h>
#include <vorel/ip.h>
#include <vorel/ip6_fib.h>
#include <vorel/ip6_route.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/mcast6.h>
#include <vorel/ndisc.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/ping.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/user_namespace.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/socket.h>

namespace vorel {

// ---- counters -------------------------------------------------------------------------------

void icmp6_count(net *net, inet6_dev *idev, int field)
{
    // An event is counted once for the device and once for the namespace. Either part is skipped
    // when absent: idev may be null, and a counter set may not be allocated.
    if (idev && idev->stats.icmpv6dev)
        idev->stats.icmpv6dev->mibs[field]++;
    if (net->ipv6.mib.icmpv6)
        net->ipv6.mib.icmpv6->mibs[field]++;
}

static void icmp6_count_msg(net *net, inet6_dev *idev, unsigned int slot)
{
    if (idev && idev->stats.icmpv6msgdev)
        atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[slot]);
    if (net->ipv6.mib.icmpv6msg)
        atomic_long_inc(&net->ipv6.mib.icmpv6msg->mibs[slot]);
}

void icmp6_count_msg_out(net *net, inet6_dev *idev, u8 type)
{
    // One table holds both directions: received types use slots 0 to 255 and sent types 256 to
    // 511, so an echo reply (129) is counted at 129 on receipt and at 385 when sent.
    icmp6_count_msg(net, idev, 256u + type);
    icmp6_count(net, idev, ICMP6_MIB_OUTMSGS);
}

// Unlike the sending side this leaves the message total alone. icmpv6_rcv counts ICMP6_MIB_INMSGS
// itself, before the checksum test, so a corrupt message shows in the total but not under a type.
void icmp6_count_msg_in(net *net, inet6_dev *idev, u8 type) { icmp6_count_msg(net, idev, type); }

// ---- the kernel's sending socket --------------------------------------------------------------

static sock *icmpv6_ctl_sk;
static bool icmpv6_ctl_busy;

sock *icmpv6_sk() { return icmpv6_ctl_sk; }

sock *icmpv6_xmit_lock(net *net)
{
    // Null means no socket yet or a send already under way, for example an error raised while
    // another is being transmitted. Callers then drop their message; waiting would deadlock on the
    // same CPU.
    if (!icmpv6_ctl_sk || icmpv6_ctl_busy)
        return nullptr;
    preempt_disable();
    icmpv6_ctl_busy = true;
    // The one socket is lent to the caller's namespace for a single send, so lookups and counters
    // that go through sock_net(sk) use the right one.
    icmpv6_ctl_sk->sk_net = net;
    return icmpv6_ctl_sk;
}

void icmpv6_xmit_unlock(sock *sk)
{
    // Point back at init_net before giving the socket up, so it does not keep a pointer to a
    // namespace that may be destroyed.
    sk->sk_net = &init_net;
    icmpv6_ctl_busy = false;
    preempt_enable();
}

// ---- limits -----------------------------------------------------------------------------------

// Whether type is outside the namespace's "ratemask" (never limited).
static bool icmpv6_mask_allow(net *net, int type)
{
    if (type > 255)
        return true;
    // A set bit means the type is limited: with bit 1 set, destination unreachable messages go
    // through the limits; with bit 129 clear, echo replies skip them.
    return !test_bit(unsigned(type), net->ipv6.sysctl.icmpv6_ratemask_ptr);
}

bool icmpv6_global_allow(net *net, int type, bool *apply)
{
    if (icmpv6_mask_allow(net, type))
        return true;
    // apply is written only when the global limit was asked and passed, so the caller must start
    // it at false. icmpv6_xrlim_allow takes it later and lets the message through at once when it
    // is false.
    if (icmp_global_allow(net)) {
        *apply = true;
        return true;
    }
    ICMP_INC_STATS(net, ICMP_MIB_RATELIMITGLOBAL);
    return false;
}

bool icmpv6_xrlim_allow(sock *sk, u8 type, flowi6 *fl6, bool apply)
{
    if (!apply)
        return true;
    net *net = sock_net(sk);
    dst_entry *dst = ip6_route_output(net, sk, fl6);
    bool res = false;
    // Without a route res stays false: the message is refused and shows up both as OUTNOROUTES
    // and, below, as RATELIMITHOST.
    if (dst->error) {
        ip6_stats_inc(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTNOROUTES);
    } else if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) {
        res = true;
    } else {
        int tmo = READ_ONCE(net->ipv6.sysctl.icmpv6_time);
        if (tmo <= 0) {
            res = true;
        } else {
            // The record is used under RCU without a reference of its own.
            rcu_read_lock();
            inet_peer *peer = net->ipv6.peers ? inet_getpeer_v6(net->ipv6.peers, fl6->daddr.s6_addr) : nullptr;
            res = inet_peer_xrlim_allow(peer, tmo);
            rcu_read_unlock();
        }
    }
    // The global budget is charged here and not in icmpv6_global_allow, so a message stopped by
    // the per-destination limit does not use up the share of other destinations.
    if (res)
        icmp_global_consume(net);
    else
        icmp6_count(net, ip6_dst_idev(dst), ICMP6_MIB_RATELIMITHOST);
    dst_release(dst);
    return res;
}

// ---- building messages --------------------------------------------------------------------------

void icmpv6_flow_init(const sock *sk, flowi6 *fl6, u8 type, const in6_addr *saddr, const in6_addr *daddr, int oif)
{
    *fl6 = {};
    fl6->saddr = *saddr;
    fl6->daddr = *daddr;
    fl6->flowi6_proto = IPPROTO_ICMPV6;
    fl6->uli.icmpt.type = type;
    fl6->uli.icmpt.code = 0;
    fl6->flowi6_oif = oif;
    (void)sk;
}

int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
    // ip6_append_data calls this for each piece it fills. offset counts from the start of the
    // quoted data, so msg->offset moves it to the right place in the source packet.
    auto *msg = static_cast<icmpv6_msg *>(from);
    wsum csum = skb_copy_and_csum_bits(msg->skb, msg->offset + offset, reinterpret_cast<u8 *>(to), len);
    // odd tells whether the piece starts at an odd byte, in which case its sum has to be
    // byte-swapped before it is added.
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

int icmpv6_push_pending_frames(sock *sk, flowi6 *fl6, icmp6hdr *thdr, int len)
{
    skbuff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    icmp6hdr *icmp6h = icmp6_hdr(skb);
    // ip6_append_data only left room for the header, so it is written now, with a zero checksum
    // field because that field is part of the sum that follows.
    memcpy(icmp6h, thdr, sizeof(icmp6hdr));
    icmp6h->icmp6_cksum = 0;
    wsum tmp_csum;
    if (skb_queue_len(&sk->sk_write_queue) == 1) {
        skb->csum = csum_partial(icmp6h, int(sizeof(icmp6hdr)), skb->csum);
        tmp_csum = skb->csum;
    } else {
        // A message spread over several buffers has one ICMPv6 checksum, so the partial sums left
        // by icmpv6_getfrag are added up. The queue is circular, and the walk ends when it is back
        // at the queue head.
        tmp_csum = 0;
        for (skbuff *s = sk->sk_write_queue.next; s != reinterpret_cast<skbuff *>(&sk->sk_write_queue); s = s->next)
            tmp_csum = csum_add(tmp_csum, s->csum);
        tmp_csum = csum_partial(icmp6h, int(sizeof(icmp6hdr)), tmp_csum);
    }
    // len must count the ICMPv6 header as well as the data, because it goes into the
    // pseudo-header: 1000 quoted bytes give 1008.
    sum16 sum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, u32(len), fl6->flowi6_proto, tmp_csum);
    icmp6h->icmp6_cksum = cpu_to_be16(sum).raw;
    return ip6_push_pending_frames(sk);
}

// The interface a message about skb counts on and answers through: the receiving device, or for
// the loopback device the device of the packet's route.
static net_device *icmp6_dev(const skbuff *skb)
{
    net_device *dev = skb->dev;
    // A packet looped back internally shows the loopback device, while link-local replies and
    // counters need the interface that owns the address.
    if (dev && (dev->flags & IFF_LOOPBACK) && skb_dst(skb)) {
        const rt6_info *rt = container_of(skb_dst(skb), rt6_info, dst);
        if (rt->rt6i_idev && rt->rt6i_idev->dev)
            dev = rt->rt6i_idev->dev;
    }
    return dev;
}

static int icmp6_iif(const skbuff *skb)
{
    net_device *dev = icmp6_dev(skb);
    return dev ? dev->ifindex : 0;
}

// Whether the route sends to an anycast address of this host: an anycast route, or a prefix
// route whose prefix is the address itself (the subnet-router anycast address).
static bool ipv6_anycast_destination(const dst_entry *dst, const in6_addr *daddr)
{
    if (!dst)
        return false;
    const rt6_info *rt = container_of(const_cast<dst_entry *>(dst), rt6_info, dst);
    // The length limit keeps host routes out: a /128 prefix equals any address it matches, and on
    // a /127 link the lower address belongs to an ordinary host. A /64 route matches only when the
    // last 64 bits of daddr are zero.
    return (rt->rt6i_flags & RTF_ANYCAST) ||
           (rt->rt6i_dst.plen < 127 && !(rt->rt6i_flags & (RTF_GATEWAY | RTF_NONEXTHOP)) &&
            ipv6_addr_equal(&rt->rt6i_dst.addr, daddr));
}

// A parameter problem about an option whose type starts with the bits 10.
static bool opt_unrec(skbuff *skb, u32 offset)
{
    u8 optval;
    int off = int(skb_network_offset(skb)) + int(offset);
    const u8 *op = static_cast<const u8 *>(skb_header_pointer(skb, off, 1, &optval));
    if (!op)
        return true;
    // Such options demand a report even for a multicast packet: 0x8A & 0xC0 gives 0x80 and passes,
    // 0xC2 gives 0xC0 and does not.
    return (*op & 0xC0) == 0x80;
}

// Whether skb is an ICMPv6 error (no error is sent about one).  The chain is read from the
// network header, which may lie before the packet's data.
static bool is_ineligible_from_nh(const skbuff *skb)
{
    int ptr = int(sizeof(ipv6hdr));
    int len = int(skb->len) - ptr;
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    if (len < 0)
        return true;
    be16 frag_off{0};
    ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
    // A chain that cannot be walked does not prove the packet to be an error, so a report about it
    // is still allowed.
    if (ptr < 0)
        return false;
    if (nexthdr == IPPROTO_ICMPV6) {
        u8 type;
        const u8 *tp = static_cast<const u8 *>(skb_header_pointer(skb, ptr, 1, &type));
        // A later fragment does not show its header.
        if (!tp)
            return (be16_to_cpu(frag_off) & IP6_OFFSET) == 0;
        // Error types are below 128, so type 1 is ineligible and an echo request (128) is not.
        // Answering errors with errors could loop between two hosts.
        if (!(*tp & ICMPV6_INFOMSG_MASK))
            return true;
    }
    return false;
}

static bool is_ineligible(skbuff *skb)
{
    // Look from the network header: the data may already be past it.
    int pushed = int(skb->data - skb_network_header(skb));
    // With the data 48 bytes past the network header, pushed is 48: skb grows by 48 for the test
    // and is pulled back by 48 afterwards, so the caller finds data and length unchanged.
    if (pushed > 0)
        skb_push(skb, unsigned(pushed));
    else if (pushed < 0)
        skb_pull(skb, unsigned(-pushed));
    bool r = is_ineligible_from_nh(skb);
    if (pushed > 0)
        skb_pull(skb, unsigned(pushed));
    else if (pushed < 0)
        skb_push(skb, unsigned(-pushed));
    return r;
}

// Whether a route toward the flow's destination names a preferred source of its own.
static bool icmpv6_rt_has_prefsrc(sock *sk, flowi6 *fl6)
{
    bool ret = false;
    dst_entry *dst = ip6_route_output(sock_net(sk), sk, fl6);
    if (!dst->error) {
        const rt6_info *rt = container_of(dst, rt6_info, dst);
        rcu_read_lock();
        // The entry behind a route can be replaced meanwhile, so it is read under RCU and may be
        // null; a prefix length of zero means no preferred source is set.
        const fib6_info *from = rcu_dereference(rt->from);
        if (from && from->fib6_prefsrc.plen)
            ret = true;
        rcu_read_unlock();
    }
    dst_release(dst);
    return ret;
}

// ---- the extension structure (RFC 4884, RFC 5837) ---------------------------------------------

// The first usable global unicast address of idev, or null.
static const in6_addr *icmp6_ext_iio_addr(inet6_dev *idev)
{
    if (!idev)
        return nullptr;
    for (list_head *p = idev->addresses.next; p != &idev->addresses; p = p->next) {
        const inet6_ifaddr *ifa = container_of(p, inet6_ifaddr, dev_link);
        // Duplicate address detection has not passed for these, so they may belong to another
        // host.
        if (ifa->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))
            continue;
        if (ifa->scope == 0)
            return &ifa->address;
    }
    return nullptr;
}

// A copy of the offending packet quoted to exactly 128 bytes followed by the interface
// information of the device it arrived on, or null (nothing to add, or no memory).
static skbuff *icmp6_ext_append(net *net, skbuff *skb_in)
{
    if (!(READ_ONCE(net->ipv6.sysctl.icmpv6_errors_extension_mask) & 1))
        return nullptr;
    net_device *dev = dev_get_by_index_rcu(net, IP6CB(skb_in)->in_ifindex);
    if (!dev)
        dev = skb_in->dev;
    if (!dev)
        return nullptr;
    const in6_addr *addr = icmp6_ext_iio_addr(__in6_dev_get(dev));
    u8 obj[ICMP_EXT_IIO_MAX_LEN];
    unsigned int olen = icmp_ext_iio_fill(obj, u32(dev->ifindex), dev, ICMP_AFI_IP6, addr ? addr->s6_addr : nullptr);

    unsigned int total = ICMPV6_EXT_QUOTE_LEN + ICMP_EXT_HDR_LEN + olen;
    skbuff *nskb = alloc_skb(total, GFP_ATOMIC);
    if (!nskb)
        return nullptr;
    u8 *p = static_cast<u8 *>(skb_put(nskb, total));
    skb_reset_network_header(nskb);
    // RFC 4884 wants a short quote padded with zeros: a 60-byte packet gives 60 copied bytes and
    // 68 zeros. Clearing first also keeps stale memory contents off the wire.
    memset(p, 0, ICMPV6_EXT_QUOTE_LEN);
    // The network offset is negative once the data has moved past the header: with len 100 and
    // offset -40, avail is 140 and the quote is cut to 128.
    int avail = int(skb_in->len) - int(skb_network_offset(skb_in));
    int quote = avail < int(ICMPV6_EXT_QUOTE_LEN) ? avail : int(ICMPV6_EXT_QUOTE_LEN);
    if (quote > 0 && skb_copy_bits(skb_in, int(skb_network_offset(skb_in)), p, quote) < 0) {
        kfree_skb(nskb);
        return nullptr;
    }
    u8 *ext = p + ICMPV6_EXT_QUOTE_LEN;
    memcpy(ext + ICMP_EXT_HDR_LEN, obj, olen);
    icmp_ext_hdr_fill(ext, olen);
    nskb->dev = skb_in->dev;
    return nskb;
}

// ---- sending ------------------------------------------------------------------------------------

void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr, const inet6_skb_cb *parm)
{
    if (!parm)
        parm = IP6CB(skb);
    if (skb_network_header(skb) < skb->head || skb_network_header(skb) + sizeof(ipv6hdr) > skb_tail_pointer(skb))
        return;
    if (!skb->dev)
        return;
    net *net = dev_net(skb->dev);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    const in6_addr *saddr = nullptr;
    skbuff *ext_skb = nullptr;
    ipv6_send_params ipc6;
    icmpv6_msg msg;
    icmp6hdr tmp_hdr;
    dst_entry *dst = nullptr;
    flowi6 fl6;
    sock *sk;
    ipv6_sock_info *np;
    bool apply_ratelimit = false;
    int iif = 0;
    int addr_type;
    int len;
    u32 mark;

    // Held to the end, because the device entries and addresses used below carry no reference of
    // their own.
    rcu_read_lock();
    mark = READ_ONCE(net->ipv6.sysctl.fwmark_reflect) ? skb->mark : 0;

    addr_type = ipv6_addr_type(&hdr->daddr);
    // A packet sent to one of this host's addresses is answered from that address, so the sender
    // can match the error to its connection.
    if (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0) || ipv6_chk_acast_addr_src(net, skb->dev, &hdr->daddr))
        saddr = &hdr->daddr;

    // Multicast and other hosts' packets: only "too big" and unknown options marked 10.
    if ((addr_type & IPV6_ADDR_MULTICAST) || skb->pkttype != PACKET_HOST) {
        if (type != ICMPV6_PKT_TOOBIG && !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION &&
                                           opt_unrec(skb, info)))
            goto out;
        saddr = nullptr;
    }

    addr_type = ipv6_addr_type(&hdr->saddr);
    // A link-local source is meaningful on one link only, so the error must leave through the
    // interface the packet came in on.
    if (__ipv6_addr_needs_scope_id(addr_type))
        iif = icmp6_iif(skb);

    // Never to an unspecified or multicast source.
    if (addr_type == IPV6_ADDR_ANY || (addr_type & IPV6_ADDR_MULTICAST))
        goto out;
    if (is_ineligible(skb))
        goto out;

    // Bottom halves stay off while the control socket is held, so a packet handled in softirq on
    // this CPU cannot find it busy.
    local_bh_disable();
    // On a loopback device the global limit is not asked and apply_ratelimit stays false, which
    // lifts the per-destination limit too.
    if (!(skb->dev->flags & IFF_LOOPBACK) && !icmpv6_global_allow(net, type, &apply_ratelimit))
        goto out_bh_enable;

    sk = icmpv6_xmit_lock(net);
    if (!sk)
        goto out_bh_enable;
    np = inet6_sk(sk);

    fl6 = {};
    fl6.flowi6_proto = IPPROTO_ICMPV6;
    fl6.daddr = hdr->saddr;
    if (force_saddr)
        saddr = force_saddr;
    if (saddr) {
        fl6.saddr = *saddr;
    } else if (!icmpv6_rt_has_prefsrc(sk, &fl6)) {
        // Reached when no route names a preferred source; if one does, fl6.saddr stays unspecified
        // and the lookup below fills it in.
        net_device *in_dev = dev_get_by_index_rcu(net, parm->in_ifindex);
        // Without a usable address the route lookup chooses one.
        if (ipv6_dev_get_saddr(net, in_dev, &fl6.daddr, np->srcprefs, &fl6.saddr))
            fl6.saddr = {};
    }
    fl6.flowi6_mark = mark;
    fl6.flowi6_oif = iif;
    fl6.uli.icmpt.type = type;
    fl6.uli.icmpt.code = code;
    fl6.flowi6_uid = make_kuid(net->owner_user_ns, 0);
    fl6.mp_hash = rt6_multipath_hash(net, &fl6, skb, nullptr);

    if (!icmpv6_xrlim_allow(sk, type, &fl6, apply_ratelimit))
        goto out_unlock;

    tmp_hdr = {};
    tmp_hdr.icmp6_type = type;
    tmp_hdr.icmp6_code = code;
    icmp6_set_info(&tmp_hdr, info);

    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = READ_ONCE(np->mcast_oif);
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = READ_ONCE(np->ucast_oif);

    ipcm6_init_sk(&ipc6, sk);
    ipc6.sockc.mark = mark;
    fl6.flowlabel = ip6_make_flowinfo(unsigned(ipc6.tclass < 0 ? 0 : ipc6.tclass), fl6.flowlabel);

    if (ip6_dst_lookup(net, sk, &dst, &fl6))
        goto out_unlock;
    // Here fl6.daddr is the offending packet's source. If its route marks it as anycast, the error
    // could reach another node than the sender, so it is dropped unless the setting allows it.
    if (!READ_ONCE(net->ipv6.sysctl.icmpv6_error_anycast_as_unicast) &&
        ipv6_anycast_destination(dst, &fl6.daddr))
        goto out_dst_release;

    ipc6.hlimit = s16(ip6_sk_dst_hoplimit(np, &fl6, dst));

    msg.skb = skb;
    msg.offset = int(skb_network_offset(skb));
    msg.type = type;

    len = int(skb->len) - msg.offset;
    // A nonzero top byte of info is a quote length already set by ip6_err_gen_icmpv6_unreach,
    // whose quote must not be replaced. Packet too big is left out because its info word holds the
    // MTU.
    if ((type == ICMPV6_DEST_UNREACH || type == ICMPV6_TIME_EXCEED) && !(info >> 24)) {
        ext_skb = icmp6_ext_append(net, skb);
        if (ext_skb) {
            msg.skb = ext_skb;
            msg.offset = 0;
            len = int(ext_skb->len);
            // The length is given in 8-byte units, 128 / 8 = 16, and tells the receiver where the
            // quote ends and the extension starts.
            tmp_hdr.icmp6_dataun.un_data8[0] = u8(ICMPV6_EXT_QUOTE_LEN / 8);
        }
    }
    // RFC 4443 limits an error to the minimum IPv6 MTU, so a long packet is quoted in part.
    if (len > int(ICMPV6_ERR_MAX_QUOTE))
        len = int(ICMPV6_ERR_MAX_QUOTE);
    if (len < 0)
        goto out_dst_release;

    {
        inet6_dev *idev = __in6_dev_get(skb->dev);
        if (ip6_append_data(sk, icmpv6_getfrag, &msg, size_t(len) + sizeof(icmp6hdr), sizeof(icmp6hdr), &ipc6, &fl6,
                            container_of(dst, rt6_info, dst), MSG_DONTWAIT)) {
            icmp6_count(net, idev, ICMP6_MIB_OUTERRORS);
            // Pieces left in the queue would be sent as part of the next message on this shared
            // socket.
            ip6_flush_pending_frames(sk);
        } else {
            icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, len + int(sizeof(icmp6hdr)));
        }
    }

// Each label undoes one step more than the one below it, so a new failure path must jump to the
// label matching what it holds by then.
out_dst_release:
    if (ext_skb)
        consume_skb(ext_skb);
    dst_release(dst);
out_unlock:
    icmpv6_xmit_unlock(sk);
out_bh_enable:
    local_bh_enable();
out:
    rcu_read_unlock();
}

void icmpv6_param_prob_reason(skbuff *skb, u8 code, int pos, drop_reason reason)
{
    // pos counts bytes from the IPv6 header, as opt_unrec expects. The packet is freed below
    // whether or not an error went out, so the caller must not touch it afterwards.
    icmp6_send(skb, ICMPV6_PARAMPROB, code, u32(pos), nullptr, IP6CB(skb));
    kfree_skb_reason(skb, reason);
}

int ip6_err_gen_icmpv6_unreach(skbuff *skb, int nhs, int type, unsigned int data_len)
{
    // The inner IPv6 header plus 8 bytes must be there. A return of 1 means nothing was sent; 0
    // means icmp6_send was called, which may still have dropped the error.
    if (!pskb_may_pull(skb, unsigned(nhs) + sizeof(ipv6hdr) + 8))
        return 1;
    // data_len is the length of the padded quote in front of an extension. It counts only when it
    // is at least 128, a multiple of 8 and within the packet; 130, for example, becomes 0.
    if (data_len < 128 || (data_len & 7) || skb->len < data_len)
        data_len = 0;
    // The memmove and memset below write into the data, which a clone would share with skb; when
    // they are skipped a clone will do.
    skbuff *skb2 = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
    if (!skb2)
        return 1;
    net *net = dev_net(skb->dev);
    skb_dst_drop(skb2);
    skb_pull(skb2, unsigned(nhs));
    skb_reset_network_header(skb2);
    // The control block still holds the IPv4 layer's data, which icmp6_send would read as an
    // inet6_skb_cb.
    memset(skb2->cb, 0, sizeof(skb2->cb));

    // The route back to the inner packet's sender supplies the device, because icmp6_send takes
    // namespace and counters from skb2->dev.
    rt6_info *rt = rt6_lookup(net, &ipv6_hdr(skb2)->saddr, nullptr, 0, skb, 0);
    if (rt && rt->dst.dev)
        skb2->dev = rt->dst.dev;

    u32 info = 0;
    if (data_len) {
        // Move the inner packet's quote to the front and clear the tail the outer header took.
        skb_push(skb2, unsigned(nhs));
        skb_reset_network_header(skb2);
        memmove(skb2->data, skb2->data + nhs, data_len - unsigned(nhs));
        memset(skb2->data + data_len - unsigned(nhs), 0, unsigned(nhs));
        // With data_len 128 and nhs 20, 108 bytes move forward, the last 20 are cleared, and 128 /
        // 8 = 16 lands in the top byte of info, where icmp6_send sees that the length is set.
        info = (data_len / 8) << 24;
    }
    in6_addr temp_saddr;
    ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &temp_saddr);
    if (type == ICMP_TIME_EXCEEDED)
        icmp6_send(skb2, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, info, &temp_saddr, IP6CB(skb2));
    else
        icmp6_send(skb2, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, info, &temp_saddr, IP6CB(skb2));
    if (rt)
        dst_release(&rt->dst);
    kfree_skb(skb2);
    return 0;
}

// ---- echo ---------------------------------------------------------------------------------------

drop_reason icmpv6_echo_reply(skbuff *skb)
{
    net *net = dev_net(skb->dev);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    icmp6hdr *icmph = icmp6_hdr(skb);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    const in6_addr *saddr = nullptr;
    ipv6_send_params ipc6;
    icmpv6_msg msg;
    icmp6hdr tmp_hdr;
    dst_entry *dst = nullptr;
    flowi6 fl6;
    sock *sk;
    ipv6_sock_info *np;
    bool apply_ratelimit = false;
    bool acast;
    u8 type;
    u32 mark = READ_ONCE(net->ipv6.sysctl.fwmark_reflect) ? skb->mark : 0;

    if (ipv6_addr_is_multicast(&hdr->daddr) && READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_multicast))
        return reason;
    saddr = &hdr->daddr;
    acast = ipv6_anycast_destination(skb_dst(skb), saddr);
    if (acast && READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_anycast))
        return reason;
    {
        const dst_entry *d = skb_dst(skb);
        bool local = d && (container_of(const_cast<dst_entry *>(d), rt6_info, dst)->rt6i_flags & RTF_LOCAL);
        // The request's destination becomes the reply's source only on a local route, or for
        // anycast when the setting allows it. Otherwise, as for multicast, saddr is null and the
        // route lookup picks an address.
        if (!local && !(READ_ONCE(net->ipv6.sysctl.anycast_src_echo_reply) && acast))
            saddr = nullptr;
    }

    type = icmph->icmp6_type == ICMPV6_EXT_ECHO_REQUEST ? ICMPV6_EXT_ECHO_REPLY : ICMPV6_ECHO_REPLY;
    // Copying the whole header carries over identifier and sequence number, by which the requester
    // matches the reply; the checksum is redone in icmpv6_push_pending_frames.
    memcpy(&tmp_hdr, icmph, sizeof(tmp_hdr));
    tmp_hdr.icmp6_type = type;

    fl6 = {};
    if (READ_ONCE(net->ipv6.sysctl.flowlabel_reflect) & 0x4)
        fl6.flowlabel = ip6_flowlabel(hdr);
    fl6.flowi6_proto = IPPROTO_ICMPV6;
    fl6.daddr = hdr->saddr;
    if (saddr)
        fl6.saddr = *saddr;
    fl6.flowi6_oif = ipv6_addr_loopback(&fl6.daddr) ? skb->dev->ifindex : icmp6_iif(skb);
    fl6.uli.icmpt.type = type;
    fl6.flowi6_mark = mark;
    fl6.flowi6_uid = make_kuid(net->owner_user_ns, 0);

    local_bh_disable();
    sk = icmpv6_xmit_lock(net);
    if (!sk)
        goto out_bh_enable;
    np = inet6_sk(sk);
    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = READ_ONCE(np->mcast_oif);
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = READ_ONCE(np->ucast_oif);

    if (ip6_dst_lookup(net, sk, &dst, &fl6))
        goto out;
    // The limits see every reply as type 129.
    if (!(skb->dev->flags & IFF_LOOPBACK) && !icmpv6_global_allow(net, ICMPV6_ECHO_REPLY, &apply_ratelimit))
        goto out_dst_release;
    if (!icmpv6_xrlim_allow(sk, ICMPV6_ECHO_REPLY, &fl6, apply_ratelimit))
        goto out_dst_release;

    msg.skb = skb;
    // icmpv6_rcv has pulled the ICMPv6 header, so the data starts at the echo payload; the reply
    // is that payload behind tmp_hdr.
    msg.offset = 0;
    msg.type = type;
    ipcm6_init_sk(&ipc6, sk);
    ipc6.hlimit = s16(ip6_sk_dst_hoplimit(np, &fl6, dst));
    ipc6.tclass = s16(ipv6_get_dsfield(hdr));
    ipc6.sockc.mark = mark;

    if (type == ICMPV6_EXT_ECHO_REPLY && !icmp_build_probe(skb, reinterpret_cast<icmphdr *>(&tmp_hdr)))
        goto out_dst_release;

    {
        inet6_dev *idev = __in6_dev_get(skb->dev);
        if (ip6_append_data(sk, icmpv6_getfrag, &msg, skb->len + sizeof(icmp6hdr), sizeof(icmp6hdr), &ipc6, &fl6,
                            container_of(dst, rt6_info, dst), MSG_DONTWAIT)) {
            icmp6_count(net, idev, ICMP6_MIB_OUTERRORS);
            ip6_flush_pending_frames(sk);
        } else {
            icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, int(skb->len + sizeof(icmp6hdr)));
            reason = SKB_CONSUMED;
        }
    }
out_dst_release:
    dst_release(dst);
out:
    icmpv6_xmit_unlock(sk);
out_bh_enable:
    local_bh_enable();
    return reason;
}

// ---- errors received ----------------------------------------------------------------------------

drop_reason icmpv6_notify(skbuff *skb, u8 type, u8 code, u32 info)
{
    inet6_skb_cb *opt = IP6CB(skb);
    net *net = dev_net(skb->dev);
    drop_reason reason;
    int inner_offset;
    be16 frag_off{0};
    u8 nexthdr;

    // Two tests for one length: the first finds a quote that is really too short, the second a
    // failure to make the bytes linear, and the drop reasons keep them apart.
    if (skb->len < sizeof(ipv6hdr)) {
        reason = SKB_DROP_REASON_PKT_TOO_SMALL;
        goto out;
    }
    if (!pskb_may_pull(skb, sizeof(ipv6hdr))) {
        reason = SKB_DROP_REASON_NOMEM;
        goto out;
    }
    seg6_icmp_srh(skb, opt);

    nexthdr = reinterpret_cast<const ipv6hdr *>(skb->data)->nexthdr;
    if (ipv6_ext_hdr(nexthdr)) {
        inner_offset = ipv6_skip_exthdr(skb, int(sizeof(ipv6hdr)), &nexthdr, &frag_off);
        if (inner_offset < 0) {
            reason = SKB_DROP_REASON_IPV6_BAD_EXTHDR;
            goto out;
        }
    } else {
        inner_offset = int(sizeof(ipv6hdr));
    }
    // Eight transport bytes hold the ports or the echo identifier by which handlers find the
    // socket. With no extension headers 40 + 8 = 48 bytes are needed, with one of 8 bytes 56.
    if (skb->len < unsigned(inner_offset) + 8) {
        reason = SKB_DROP_REASON_PKT_TOO_SMALL;
        goto out;
    }
    if (!pskb_may_pull(skb, unsigned(inner_offset) + 8)) {
        reason = SKB_DROP_REASON_NOMEM;
        goto out;
    }
    // No protocol 255 exists to pass the error to.
    if (nexthdr == 255) {
        reason = SKB_DROP_REASON_NOT_SPECIFIED;
        goto out;
    }
    {
        const inet6_protocol *ipprot = rcu_dereference(inet6_protocol_table[nexthdr]);
        if (ipprot && ipprot->err_handler)
            ipprot->err_handler(skb, opt, type, code, inner_offset, info);
    }
    raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
    return SKB_CONSUMED;

out:
    // Failures are counted here, and icmpv6_rcv does not go through discard_it for them, so an
    // error is counted once.
    icmp6_count(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
    return reason;
}

int icmpv6_err(skbuff *skb, void *, u8 type, u8 code, int offset, u32 info)
{
    net *net = dev_net(skb->dev);
    if (type == ICMPV6_PKT_TOOBIG) {
        // info is the MTU in host order, converted because ip6_update_pmtu takes network order.
        // Execution then goes on, so a ping socket also hears of it; a redirect returns at once.
        ip6_update_pmtu(skb, net, cpu_to_be32(info), skb->dev->ifindex, 0, make_kuid(net->owner_user_ns, 0));
    } else if (type == NDISC_REDIRECT) {
        ip6_redirect(skb, net, skb->dev->ifindex, 0, make_kuid(net->owner_user_ns, 0));
        return 0;
    }
    if (type & ICMPV6_INFOMSG_MASK)
        return 0;
    u8 qtype;
    const u8 *qt = static_cast<const u8 *>(skb_header_pointer(skb, offset, 1, &qtype));
    if (qt && *qt == ICMPV6_ECHO_REQUEST)
        ping_err(skb, offset, info);
    return 0;
}

int icmpv6_err_convert(u8 type, u8 code, int *err)
{
    // The return value says whether the error is fatal. Port unreachable gives ECONNREFUSED and 1,
    // no route ENETUNREACH and 0; an unknown unreachable code gives EPROTO and 1, an unknown type
    // EPROTO and 0.
    int fatal = 0;
    *err = EPROTO;
    switch (type) {
    case ICMPV6_DEST_UNREACH:
        fatal = 1;
        switch (code) {
        case ICMPV6_NOROUTE:
            *err = ENETUNREACH;
            fatal = 0;
            break;
        case ICMPV6_ADM_PROHIBITED:
        case ICMPV6_POLICY_FAIL:
        case ICMPV6_REJECT_ROUTE:
            *err = EACCES;
            break;
        case ICMPV6_NOT_NEIGHBOUR:
        case ICMPV6_ADDR_UNREACH:
            *err = EHOSTUNREACH;
            fatal = 0;
            break;
        case ICMPV6_PORT_UNREACH:
            *err = ECONNREFUSED;
            break;
        default:
            break;
        }
        break;
    case ICMPV6_PKT_TOOBIG:
        *err = EMSGSIZE;
        break;
    case ICMPV6_PARAMPROB:
        *err = EPROTO;
        fatal = 1;
        break;
    case ICMPV6_TIME_EXCEED:
        *err = EHOSTUNREACH;
        break;
    default:
        break;
    }
    return fatal;
}

// ---- receiving ----------------------------------------------------------------------------------

// Whether the message's checksum over the pseudo-header holds.
static bool icmpv6_csum_ok(skbuff *skb)
{
    const ipv6hdr *h = ipv6_hdr(skb);
    if (skb->ip_summed == CHECKSUM_UNNECESSARY)
        return true;
    // A device that summed the whole message leaves the sum in skb->csum, and adding the
    // pseudo-header must fold to zero. A mismatch is not final: the sum is computed again below.
    if (skb->ip_summed == CHECKSUM_COMPLETE &&
        !csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, IPPROTO_ICMPV6, skb->csum))
        return true;
    // Passing 0 as the data sum yields the pseudo-header alone, complemented back so that
    // __skb_checksum_complete can add the message to it.
    skb->csum = wsum(u16(~csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, IPPROTO_ICMPV6, 0)));
    skb->ip_summed = CHECKSUM_NONE;
    return __skb_checksum_complete(skb) == 0;
}

int icmpv6_rcv(skbuff *skb)
{
    net_device *dev = icmp6_dev(skb);
    net *net = dev_net(skb->dev);
    inet6_dev *idev = __in6_dev_get(dev);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    const icmp6hdr *hdr;
    u8 type, code;
    u32 info;

    icmp6_count(net, idev, ICMP6_MIB_INMSGS);

    if (!icmpv6_csum_ok(skb)) {
        icmp6_count(net, idev, ICMP6_MIB_CSUMERRORS);
        reason = SKB_DROP_REASON_ICMP_CSUM;
        goto discard_it;
    }
    if (!pskb_pull(skb, sizeof(icmp6hdr)))
        goto discard_it;

    // The header is looked up after the pull, which may reallocate the data; its fields are copied
    // to locals since later pulls may do so again.
    hdr = icmp6_hdr(skb);
    type = hdr->icmp6_type;
    code = hdr->icmp6_code;
    info = icmp6_info(hdr);
    icmp6_count_msg_in(net, idev, type);

    switch (type) {
    case ICMPV6_ECHO_REQUEST:
        if (!READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_all))
            reason = icmpv6_echo_reply(skb);
        break;
    case ICMPV6_EXT_ECHO_REQUEST:
        if (!READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_all) &&
            READ_ONCE(net->ipv4.sysctl_icmp_echo_enable_probe))
            reason = icmpv6_echo_reply(skb);
        break;
    case ICMPV6_ECHO_REPLY:
    case ICMPV6_EXT_ECHO_REPLY:
        reason = ping_rcv(skb);
        if (!reason)
            reason = SKB_CONSUMED;
        break;
    case ICMPV6_PKT_TOOBIG:
        // The quoted header must be there to learn the path MTU from it.
        if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
            goto discard_it;
        reason = icmpv6_notify(skb, type, code, info);
        break;
    case ICMPV6_DEST_UNREACH:
    case ICMPV6_TIME_EXCEED:
    case ICMPV6_PARAMPROB:
        reason = icmpv6_notify(skb, type, code, info);
        break;
    case NDISC_ROUTER_SOLICITATION:
    case NDISC_ROUTER_ADVERTISEMENT:
    case NDISC_NEIGHBOUR_SOLICITATION:
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
    case NDISC_REDIRECT:
        reason = ndisc_rcv(skb);
        break;
    case ICMPV6_MGM_QUERY:
        // The multicast listener code takes over skb here and in the report case, so it must not
        // be freed below.
        igmp6_event_query(skb);
        return 0;
    case ICMPV6_MGM_REPORT:
        igmp6_event_report(skb);
        return 0;
    default:
        // Unknown errors still reach the sender; unknown informational types are dropped.
        if (!(type & ICMPV6_INFOMSG_MASK))
            reason = icmpv6_notify(skb, type, code, info);
        break;
    }
    // The other handlers leave skb alone and report its fate in reason, so it is freed here, once,
    // as consumed or dropped.
    if (reason == SKB_CONSUMED || reason == 0)
        consume_skb(skb);
    else
        kfree_skb_reason(skb, reason);
    return 0;

discard_it:
    icmp6_count(net, idev, ICMP6_MIB_INERRORS);
    kfree_skb_reason(skb, reason);
    return 0;
}

// ---- start-up -----------------------------------------------------------------------------------

static const inet6_protocol icmpv6_protocol = {
    .handler = icmpv6_rcv,
    .err_handler = icmpv6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

int icmpv6_init()
{
    sock *sk;
    int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &init_net);
    if (err < 0) {
        pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
        return err;
    }
    // Room for two 64 KiB messages with their overhead.
    sk->sk_sndbuf = ICMPV6_CTL_SNDBUF;
    icmpv6_ctl_sk = sk;
    // Registered last, because messages can arrive from this point on and replies need the control
    // socket.
    if (inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6) < 0) {
        pr_err("IPv6: Failed to register ICMP6 protocol\n");
        return -EAGAIN;
    }
    return 0;
}

void icmpv6_cleanup() { inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6); }

// ---- settings -----------------------------------------------------------------------------------


#define V(field) &init_net.ipv6.sysctl.field, sizeof(init_net.ipv6.sysctl.field)

// The data pointers refer to init_net and are moved by ipv6_icmp_sysctl_init, so each entry must
// point into init_net. ratemask differs in holding the address of a bitmap pointer and a length in
// bits.
static const ctl_table ipv6_icmp_table_template[] = {
    {"ratelimit", V(icmpv6_time), 0644, proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr},
    {"echo_ignore_all", V(icmpv6_echo_ignore_all), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
    {"echo_ignore_multicast", V(icmpv6_echo_ignore_multicast), 0644, proc_dou8vec_minmax, nullptr, nullptr,
     nullptr},
    {"echo_ignore_anycast", V(icmpv6_echo_ignore_anycast), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
    {"ratemask", &init_net.ipv6.sysctl.icmpv6_ratemask_ptr, 256, 0644, proc_do_large_bitmap, nullptr, nullptr,
     nullptr},
    {"error_anycast_as_unicast", V(icmpv6_error_anycast_as_unicast), 0644, proc_dou8vec_minmax, nullptr,
     SYSCTL_ZERO, SYSCTL_ONE},
    {"errors_extension_mask", V(icmpv6_errors_extension_mask), 0644, proc_dou8vec_minmax, nullptr, SYSCTL_ZERO,
     SYSCTL_ONE},
};

#undef V

ctl_table *ipv6_icmp_sysctl_init(net *n)
{
    auto *table = static_cast<ctl_table *>(kmemdup(ipv6_icmp_table_template, sizeof ipv6_icmp_table_template,
                                                   GFP_KERNEL));
    if (!table)
        return nullptr;
    // Each pointer keeps its distance from the start of the namespace: a field 600 bytes into
    // init_net becomes the one 600 bytes into n. For init_net itself nothing changes.
    for (size_t i = 0; i < ARRAY_SIZE(ipv6_icmp_table_template); i++)
        table[i].data =
            reinterpret_cast<char *>(n) + (static_cast<char *>(table[i].data) - reinterpret_cast<char *>(&init_net));
    return table;
}

// The table has no terminating entry, so whoever walks the copy made above needs this count.
size_t ipv6_icmp_sysctl_table_size() { return ARRAY_SIZE(ipv6_icmp_table_template); }



} // namespace vorel
