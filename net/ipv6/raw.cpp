// Raw IPv6 sockets: whole payloads of one next-header value.  A raw sock's local port is the next
// header it receives; the second raw table chains these socks by (namespace, next header).
// Local input offers every packet to the raw socks of its next header before the protocol's
// handler.  The kernel computes and checks the transport checksum at a settable offset (always at
// offset 2 for ICMPv6), ICMPv6 sockets filter by type, and a sock may send its own IPv6 header.
#include <vorel/cred.h>
#include <vorel/datagram.h>
#include <vorel/err.h>
#include <vorel/icmpv6.h>
#include <vorel/ip6_route.h>
#include <vorel/ndisc.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/addrconf.h>
#include <vorel/ip6_flowlabel.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/raw.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/sock_ts.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/udp.h>
#include <vorel/uio.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/socket.h>
#include <uapi/vorel/un.h>

namespace vorel {

// Carries packets between the IPv6 layer and raw socks in both directions, with this table as the
// shared index of socks. Inbound, raw6_local_deliver walks one bucket, clones the packet for each
// match, and rawv6_rcv prepares its checksum before rawv6_rcv_skb queues it for rawv6_recvmsg;
// raw6_icmp_error walks the same bucket with the addresses swapped. Outbound, rawv6_sendmsg builds
// a flow and finds a route, then either sends the caller's packet whole or corks the payload until
// rawv6_push_pending_frames fills in the checksum. The checksum switch and offset in raw6_sock
// steer both directions. The tables near the end plug these functions into socket creation and
// /proc.
raw_hashinfo raw_v6_hashinfo;

// Shared by delivery and error handling, so loc_addr is whichever address belongs to this host:
// the destination of a received packet, but the source of a quoted one. Buckets can mix namespaces
// and next headers, which is why both are compared again here.
bool raw_v6_match(net *net, const sock *sk, unsigned short num, const in6_addr *loc_addr, const in6_addr *rmt_addr,
                  int dif, int sdif)
{
    const sock_common *c = &sk->__sk_common;
    int bound = READ_ONCE(c->skc_bound_dev_if);
    if (sock_net(sk) != net || c->skc_num != num)
        return false;
    // An unset peer address accepts any sender; a connected sock hears only its peer.
    if (!ipv6_addr_any(&c->skc_v6_daddr) && !ipv6_addr_equal(&c->skc_v6_daddr, rmt_addr))
        return false;
    // An unbound sock (0) accepts any interface. A sock bound to 3 passes when either dif or sdif
    // is 3.
    if (bound && bound != dif && bound != sdif)
        return false;
    if (!ipv6_addr_any(&c->skc_v6_rcv_saddr)) {
        if (ipv6_addr_equal(&c->skc_v6_rcv_saddr, loc_addr))
            return true;
        // A multicast destination: without memberships of its own the sock takes every group.
        return ipv6_addr_is_multicast(loc_addr) && inet_test_bit(inet_sk(sk), INET_FLAGS_MC6_ALL);
    }
    return true;
}

// ---- delivery ------------------------------------------------------------------------------------

// Whether the sock's ICMPv6 filter blocks the message (an unreadable one is blocked).
static bool icmpv6_filter(const sock *sk, const skbuff *skb)
{
    u8 buf[4];
    const u8 *hdr = static_cast<const u8 *>(skb_header_pointer(skb, int(skb_transport_offset(skb)), 4, buf));
    if (!hdr)
        return true;
    // The type is the first byte of the ICMPv6 header. Each filter word covers 32 types and a set
    // bit means block: type 135 gives word 135 >> 5 = 4 and bit 135 & 31 = 7. A u8 type reaches at
    // most word 7.
    unsigned int type = hdr[0];
    const u32 *data = raw6_sk(sk)->filter.data;
    return (data[type >> 5] & (1u << (type & 31))) != 0;
}

// Whether the packet's transport checksum is known good (by the device or an earlier check).
static bool raw6_csum_verified(const skbuff *skb)
{
    return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid;
}

// Takes over the skb: it is either queued on the sock or freed here. Also serves as backlog_rcv in
// rawv6_prot.
static int rawv6_rcv_skb(sock *sk, skbuff *skb)
{
    raw6_sock *rp = raw6_sk(sk);
    // With neither checksum checking nor an attached filter the test can wait until rawv6_recvmsg
    // copies the data. A filter needs it now, because it would otherwise judge bytes that may be
    // corrupt.
    if ((rp->checksum || READ_ONCE(sk->sk_attached_filter)) && !raw6_csum_verified(skb)) {
        if (__skb_checksum_complete(skb)) {
            atomic_inc(&rp->drops);
            sk_skb_reason_drop(sk, skb, SKB_DROP_REASON_SKB_CSUM);
            return 0;
        }
    }
    // The reader needs no route.
    skb_dst_drop(skb);
    drop_reason reason = sock_queue_rcv_skb_reason(sk, skb);
    if (reason) {
        sk_skb_reason_drop(sk, skb, reason);
        return 1;
    }
    return 0;
}

// Readies skb->csum and ip_summed so that later checks only need to add up the payload. Owns the
// skb it is given, which raw6_local_deliver makes a private clone, so changing these fields does
// not disturb other receivers.
int rawv6_rcv(sock *sk, skbuff *skb)
{
    raw6_sock *rp = raw6_sk(sk);
    const ipv6hdr *hdr = ipv6_hdr(skb);

    // A sock that did not ask for checksums gets the payload as it came, so marking it as verified
    // turns off every later test.
    if (!rp->checksum)
        skb->ip_summed = CHECKSUM_UNNECESSARY;

    // The device's sum still covers the bytes from the network header up to the transport header.
    // They must come out first, since the transport checksum covers only the payload and the
    // pseudo header. A zero result from csum_ipv6_magic means that the packet adds up.
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        skb_postpull_rcsum(skb, skb_network_header(skb), unsigned(skb->transport_header - skb->network_header));
        if (!csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, u8(inet_num(sk)), skb->csum))
            skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    // Seeds the sum with the pseudo header, whose length, addresses and next header are known
    // here. csum_ipv6_magic returns a complemented value, so inverting it gives back the plain
    // sum, to which __skb_checksum_complete can add the payload.
    if (skb->ip_summed != CHECKSUM_UNNECESSARY)
        skb->csum = wsum(u16(~csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, u8(inet_num(sk)), 0)));

    if (inet_test_bit(inet_sk(sk), INET_FLAGS_HDRINCL)) {
        if (!raw6_csum_verified(skb) && __skb_checksum_complete(skb)) {
            atomic_inc(&rp->drops);
            sk_skb_reason_drop(sk, skb, SKB_DROP_REASON_SKB_CSUM);
            return 0;
        }
    }
    rawv6_rcv_skb(sk, skb);
    return 0;
}

// Returns whether at least one matching sock had room, which tells the caller that the packet
// found a raw receiver. The original skb stays with the caller, as the socks are given clones.
bool raw6_local_deliver(skbuff *skb, int nexthdr)
{
    net *net = dev_net(skb->dev);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    int dif = IP6CB(skb)->in_ifindex;
    bool delivered = false;
    hlist_head *hlist = &raw_v6_hashinfo.ht[raw_hashfunc(net, unsigned(nexthdr))];

    // Keeps the socks on the chain valid while it is walked without a lock.
    rcu_read_lock();
    for (hlist_node *n = READ_ONCE(hlist->first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node(n);
        if (!raw_v6_match(net, sk, u16(nexthdr), &hdr->daddr, &hdr->saddr, dif, 0))
            continue;
        // A full sock does not count as a receiver.
        if (atomic_read(&sk->sk_rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
            atomic_inc(&raw6_sk(sk)->drops);
            continue;
        }
        // Set before the ICMPv6 filter and the clone, so a packet that the filter blocks, or whose
        // clone cannot be allocated, still counts as received.
        delivered = true;
        if (nexthdr == IPPROTO_ICMPV6 && icmpv6_filter(sk, skb))
            continue;
        // GFP_ATOMIC because sleeping is not allowed inside the RCU read section. A failed clone
        // skips just this sock.
        skbuff *clone = skb_clone(skb, GFP_ATOMIC);
        if (clone)
            rawv6_rcv(sk, clone);
    }
    rcu_read_unlock();
    return delivered;
}

// ---- errors ------------------------------------------------------------------------------------------

// One sock's share of a received error about a packet it sent.
static void rawv6_err(sock *sk, skbuff *skb, u8 type, u8 code, int offset, u32 info)
{
    ipv6_sock_info *np = inet6_sk(sk);
    bool recverr = inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR6);
    int err;

    // Unconnected socks hear of errors only when they asked to.
    if (!recverr && sk->sk_state != TCP_ESTABLISHED)
        return;
    // Fills err with the errno for this type and code, and says whether the error is hard, meaning
    // it should reach a connected sock that never asked for error reports.
    bool harderr = icmpv6_err_convert(type, code, &err);
    // For this type info carries the reported MTU, which is passed on to the route. The error is
    // hard only if the sock demanded path MTU discovery; otherwise later packets can simply be
    // sent smaller.
    if (type == ICMPV6_PKT_TOOBIG) {
        ip6_sk_update_pmtu(skb, sk, cpu_to_be32(info));
        harderr = np && np->pmtudisc == IPV6_PMTUDISC_DO;
    }
    // A redirect only changes the route, so nothing is reported to the sock.
    if (type == NDISC_REDIRECT) {
        ip6_sk_redirect(skb, sk);
        return;
    }
    // A sock that writes its own headers gets the quoted packet from its IPv6 header on. Others
    // get it from offset, past headers they never wrote.
    if (recverr) {
        u8 *payload = skb->data;
        if (!inet_test_bit(inet_sk(sk), INET_FLAGS_HDRINCL))
            payload += offset;
        ipv6_icmp_error(sk, skb, err, be16{0}, info, payload);
    }
    if (recverr || harderr) {
        WRITE_ONCE(sk->sk_err, err);
        sk_error_report(sk);
    }
}

// Expects skb->data to stand at the quoted IPv6 header, with inner_offset leading from there to
// the quoted payload. It neither frees nor queues skb itself, and unlike raw6_local_deliver it
// passes the same buffer to every matching sock.
void raw6_icmp_error(skbuff *skb, int nexthdr, u8 type, u8 code, int inner_offset, u32 info)
{
    net *net = dev_net(skb->dev);
    const auto *ip6h = reinterpret_cast<const ipv6hdr *>(skb->data);
    int dif = IP6CB(skb)->in_ifindex;
    hlist_head *hlist = &raw_v6_hashinfo.ht[raw_hashfunc(net, unsigned(nexthdr))];

    rcu_read_lock();
    for (hlist_node *n = READ_ONCE(hlist->first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node(n);
        // The quoted packet left this host: its source is the sock's, its destination the peer.
        if (!raw_v6_match(net, sk, u16(nexthdr), &ip6h->saddr, &ip6h->daddr, dif, dif))
            continue;
        rawv6_err(sk, skb, type, code, inner_offset, info);
    }
    rcu_read_unlock();
}

// ---- sending ------------------------------------------------------------------------------------------

// What raw6_getfrag copies from: the message, with the first bytes (ICMPv6 type and code, or the
// mobility header's first four) already read out of it into the flow.
struct raw6_frag_vec {
    msghdr *msg;
    // Number of valid bytes in c. It stays 0 for protocols that are not probed and for socks that
    // supply their own header.
    int hlen;
    char c[4];
};

// Puts the message type into the flow before the route lookup uses it. Reading advances the
// message iterator, so these bytes can no longer be copied from the message and raw6_getfrag has
// to supply them from rfv->c. A message shorter than the probed bytes fails with -EFAULT.
static int rawv6_probe_proto_opt(raw6_frag_vec *rfv, flowi6 *fl6)
{
    int err = 0;
    switch (fl6->flowi6_proto) {
    case IPPROTO_ICMPV6:
        rfv->hlen = 2;
        if (copy_from_iter(rfv->c, 2, &rfv->msg->msg_iter) != 2)
            return -EFAULT;
        fl6->uli.icmpt.type = u8(rfv->c[0]);
        fl6->uli.icmpt.code = u8(rfv->c[1]);
        break;
    case IPPROTO_MH:
        rfv->hlen = 4;
        if (copy_from_iter(rfv->c, 4, &rfv->msg->msg_iter) != 4)
            return -EFAULT;
        // The mobility-header type (its third byte) travels in the type slot.
        fl6->uli.icmpt.type = u8(rfv->c[2]);
        break;
    default:
        break;
    }
    return err;
}

// Copy callback for ip6_append_data, which asks for the payload piece by piece. With hlen 2, a
// request for 100 bytes at offset 0 takes 2 from c and 98 from the message; a next request at
// offset 100 becomes message offset 98.
static int raw6_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
    auto *rfv = static_cast<raw6_frag_vec *>(from);
    // The saved bytes may be split over several calls, hence the start at c + offset and the clamp
    // to len.
    if (offset < rfv->hlen) {
        int copy = rfv->hlen - offset;
        if (copy > len)
            copy = len;
        // With CHECKSUM_PARTIAL the sum is completed later, so a plain copy is enough. Otherwise
        // it is accumulated while copying, because rawv6_push_pending_frames relies on skb->csum.
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            memcpy(to, rfv->c + offset, size_t(copy));
        else
            skb->csum = csum_block_add(skb->csum, csum_partial_copy_nocheck(rfv->c + offset, to, copy), odd);
        odd = 0;
        offset += copy;
        to += copy;
        len -= copy;
        if (!len)
            return 0;
    }
    // Offsets count from the start of the payload, but the message iterator begins after the
    // probed bytes.
    offset -= rfv->hlen;
    return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

// Writes the transport checksum of the corked datagram at the sock's offset, then sends it.
static int rawv6_push_pending_frames(sock *sk, raw6_sock *rp)
{
    ipv6_sock_info *np = inet6_sk(sk);
    flowi6 *fl6 = &np->cork.fl;
    skbuff *skb;
    int err = 0;
    int offset;
    int total_len;
    wsum tmp_csum;
    u8 csum_buf[2];
    u16 csum;

    if (!rp->checksum)
        goto send;
    // Nothing corked means nothing to send, which counts as success.
    skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        goto out;

    // cork.base.length also counts the extension headers placed after the fragment header, which
    // the transport checksum leaves out.
    offset = int(rp->offset);
    total_len = inet_sk(sk)->cork.base.length;
    if (np->cork.opt)
        total_len -= np->cork.opt->opt_flen;
    // Both checksum bytes must fit in the payload: with 8 bytes, offset 6 passes (6 < 7) while 7
    // and above are refused. The whole corked datagram is discarded, including data from earlier
    // MSG_MORE calls.
    if (offset >= total_len - 1) {
        err = -EINVAL;
        ip6_flush_pending_frames(sk);
        goto out;
    }

    if (skb_queue_len(&sk->sk_write_queue) == 1) {
        // One buffer: its own sum.
        tmp_csum = skb->csum;
    } else {
        // Adds up the sums of all buffers and, in the same pass, finds the one holding the
        // checksum field. With transport lengths 1000 and 600 and offset 1200, the first buffer
        // reduces offset to 200 and the second becomes csum_skb. The loop goes on after that,
        // since later buffers still add to the sum.
        skbuff *csum_skb = nullptr;
        tmp_csum = 0;
        for (skbuff *s = sk->sk_write_queue.next; s != reinterpret_cast<skbuff *>(&sk->sk_write_queue); s = s->next) {
            tmp_csum = csum_add(tmp_csum, s->csum);
            if (csum_skb)
                continue;
            int len = int(s->len) - int(skb_transport_offset(s));
            if (offset >= len) {
                offset -= len;
                continue;
            }
            csum_skb = s;
        }
        skb = csum_skb;
    }

    // From here on offset counts from the buffer's data rather than from the transport header.
    offset += int(skb_transport_offset(skb));
    err = skb_copy_bits(skb, offset, csum_buf, 2);
    if (err) {
        ip6_flush_pending_frames(sk);
        goto out;
    }
    csum = u16(csum_buf[0] << 8 | csum_buf[1]);
    // A value left in the field by the caller is not part of the sum.
    if (csum)
        tmp_csum = csum_sub(tmp_csum, wsum(csum));
    csum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, u32(total_len), fl6->flowi6_proto, tmp_csum);
    // In UDP a zero checksum means that none was computed. 0xffff is the same value in ones'
    // complement arithmetic, so the receiver's test still works.
    if (csum == 0 && fl6->flowi6_proto == IPPROTO_UDP)
        csum = 0xffff;
    csum_buf[0] = u8(csum >> 8);
    csum_buf[1] = u8(csum);
    // Cannot fail in normal operation, as the same two bytes were just read from this buffer.
    BUG_ON(skb_store_bits(skb, offset, csum_buf, 2));

send:
    err = ip6_push_pending_frames(sk);
out:
    return err;
}

// Sends a packet whose IPv6 header was written by the caller. It bypasses the cork, so there is no
// fragmentation, no checksum filling and no joining of several calls.
static int rawv6_send_hdrinc(sock *sk, msghdr *msg, int length, flowi6 *fl6, dst_entry **dstp, unsigned int flags,
                             const sockcm_cookie *sockc)
{
    net *net = sock_net(sk);
    rt6_info *rt = container_of(*dstp, rt6_info, dst);
    int hlen = int(ll_reserved_space(rt->dst.dev));
    int tlen = rt->dst.dev->needed_tailroom;
    skbuff *skb;
    int err;

    // Nothing here can split the packet, so one larger than the device MTU is refused and the sock
    // is told the limit.
    if (length > int(rt->dst.dev->mtu)) {
        ipv6_local_error(sk, EMSGSIZE, fl6, rt->dst.dev->mtu);
        return -EMSGSIZE;
    }
    // Too short to hold even the IPv6 header that the caller promised.
    if (length < int(sizeof(ipv6hdr)))
        return -EINVAL;
    if (flags & MSG_PROBE)
        goto out;

    // Leaves room for the link header in front and for the device's trailer behind, so that lower
    // layers need not reallocate. err is set by the allocator when it returns null.
    skb = sock_alloc_send_pskb(sk, unsigned(length + hlen + tlen + 15), 0, flags & MSG_DONTWAIT, &err, 0);
    if (!skb)
        goto error;
    skb_reserve(skb, hlen);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->priority = sockc->priority;
    skb->mark = sockc->mark;
    skb->timestamp = s64(sockc->transmit_time);
    skb->tstamp_type = 0;
    if (sockc->transmit_time) {
        switch (sk->sk_clockid) {
        case 1:
            skb->tstamp_type = 1;
            break;
        case 11:
            skb->tstamp_type = 2;
            break;
        default:
            break;
        }
    }
    skb_put(skb, unsigned(length));
    skb_reset_network_header(skb);
    skb->ip_summed = CHECKSUM_NONE;
    __sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->txflags);
    if (flags & MSG_CONFIRM)
        skb->dst_pending_confirm = 1;
    // The header is not parsed here, so the transport header is simply placed at the start of the
    // packet.
    skb->transport_header = skb->network_header;
    if (copy_from_iter(skb_network_header(skb), size_t(length), &msg->msg_iter) != size_t(length)) {
        err = -EFAULT;
        kfree_skb(skb);
        goto error;
    }
    skb_dst_set(skb, &rt->dst);
    *dstp = nullptr;

    ip6_stats_inc(net, rt->rt6i_idev, IPSTATS_MIB_OUTREQUESTS);
    err = rt->dst.output(net, sk, skb);
    // A positive result is a queueing verdict, not an errno: 2 counts as sent, and any other
    // positive value becomes -ENOBUFS.
    if (err > 0)
        err = err == 2 ? 0 : -ENOBUFS;
    if (err)
        goto error;
out:
    return 0;

error:
    ip6_stats_inc(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
    // Local congestion is hidden from socks that did not ask for error reports; rawv6_sendmsg then
    // returns the full length although the packet was dropped.
    if (err == -ENOBUFS && !inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR6))
        err = 0;
    return err;
}

// Gathers destination, options and flow from the address, the control data and the sock's
// defaults, usually in that order of preference, then looks up the route and sends. From the first
// probe on, failures leave through out, where the route, flow label and options are released.
static int rawv6_sendmsg(sock *sk, msghdr *msg, size_t len)
{
    ipv6_tx_options *opt_to_free = nullptr;
    ipv6_tx_options opt_space;
    ipv6_flow_label *flowlabel = nullptr;
    auto *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name);
    in6_addr *daddr, *final_p, final;
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    raw6_sock *rp = raw6_sk(sk);
    ipv6_tx_options *opt = nullptr;
    dst_entry *dst = nullptr;
    raw6_frag_vec rfv;
    flowi6 fl6;
    ipv6_send_params ipc6;
    int addr_len = msg->msg_namelen;
    bool hdrincl;
    u16 proto;
    int err;

    // The length is handled as an int further down and is also the return value, so it must not
    // turn negative.
    if (len > 0x7fffffff)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    // Read once, because the option can change during the call, and the probing, the route flags
    // and the send path must agree on one value.
    hdrincl = inet_test_bit(inet, INET_FLAGS_HDRINCL);
    ipcm6_init_sk(&ipc6, sk);
    fl6 = {};
    fl6.flowi6_mark = ipc6.sockc.mark;
    fl6.flowi6_uid = sk->sk_uid;

    if (sin6) {
        // Accepts the short address form that ends before sin6_scope_id. That field is read only
        // after addr_len has been checked against the full size.
        if (addr_len < int(offsetof(sockaddr_in6, sin6_scope_id)))
            return -EINVAL;
        if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
            return -EAFNOSUPPORT;
        // The port carries the next header: 0 means the sock's own.
        proto = be16_to_cpu(be16{sin6->sin6_port});
        // A sock opened for 58 may pass 0 or 58 but not 17. One opened for IPPROTO_RAW may name
        // any value up to 255, the largest that fits the next header byte.
        if (!proto)
            proto = inet_num(sk);
        else if (proto != inet_num(sk) && inet_num(sk) != IPPROTO_RAW)
            return -EINVAL;
        if (proto > 255)
            return -EINVAL;
        daddr = &sin6->sin6_addr;
        if (inet_test_bit(inet, INET_FLAGS_SNDFLOW)) {
            fl6.flowlabel = sin6->sin6_flowinfo & IPV6_FLOWINFO_MASK_NET();
            // A label must be one the sock leased while labels are leased exclusively.
            if (fl6.flowlabel & IPV6_FLOWLABEL_MASK_NET()) {
                flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
                if (IS_ERR(flowlabel))
                    return -EINVAL;
            }
        }
        // The connected peer's own address keeps the connected flow label.
        if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, &sk_v6_daddr(sk)))
            daddr = &sk_v6_daddr(sk);
        if (addr_len >= int(sizeof(sockaddr_in6)) && sin6->sin6_scope_id &&
            __ipv6_addr_needs_scope_id(__ipv6_addr_type(daddr)))
            fl6.flowi6_oif = int(sin6->sin6_scope_id);
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        proto = inet_num(sk);
        daddr = &sk_v6_daddr(sk);
        fl6.flowlabel = np->flow_label;
    }

    // The output interface is the first one set: the address's scope id, then the bound device,
    // then any choice from the control data, and last the sock's multicast or unicast default
    // further down.
    if (fl6.flowi6_oif == 0)
        fl6.flowi6_oif = sk->sk_bound_dev_if;

    // Options from control data are built in opt_space on the stack. It is cleared first because
    // the parser fills in only what the caller supplied.
    if (msg->msg_controllen) {
        opt = &opt_space;
        memset(opt, 0, sizeof(ipv6_tx_options));
        opt->tot_len = int(sizeof(ipv6_tx_options));
        ipc6.opt = opt;
        err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &ipc6);
        if (err < 0) {
            fl6_sock_release(flowlabel);
            return err;
        }
        // A label that arrived through control data needs the same lookup, and the same reference,
        // as one from the address.
        if ((fl6.flowlabel & IPV6_FLOWLABEL_MASK_NET()) && !flowlabel) {
            flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
            if (IS_ERR(flowlabel))
                return -EINVAL;
        }
        // Control data without extension headers, such as just a hop limit, leaves the sock's own
        // options in force.
        if (!(opt->opt_nflen | opt->opt_flen))
            opt = nullptr;
    }
    if (!opt) {
        rcu_read_lock();
        opt = rcu_dereference(np->opt);
        // Another thread may be replacing the options. If the count has already reached zero they
        // are being freed, so the packet goes without them. opt_to_free remembers the reference,
        // as opt may point to a merged copy later.
        if (opt && !refcount_inc_not_zero(&opt->refcnt))
            opt = nullptr;
        rcu_read_unlock();
        opt_to_free = opt;
    }
    if (flowlabel)
        opt = fl6_merge_options(&opt_space, flowlabel, opt);
    opt = ipv6_fixup_options(&opt_space, opt);

    fl6.flowi6_proto = u8(proto);
    // Set a second time because control data may have changed the mark.
    fl6.flowi6_mark = ipc6.sockc.mark;

    rfv.msg = msg;
    rfv.hlen = 0;
    if (!hdrincl) {
        // Must come before the route lookup, which uses the flow, and before the payload is
        // copied, since it uses up the first bytes of the message.
        err = rawv6_probe_proto_opt(&rfv, &fl6);
        if (err)
            goto out;
    }

    if (!ipv6_addr_any(daddr))
        fl6.daddr = *daddr;
    else
        fl6.daddr.s6_addr[15] = 0x1; // :: means this host
    // A source given in control data takes precedence over the bound one.
    if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
        fl6.saddr = np->saddr;

    // A routing header makes its first segment the first hop.
    final_p = fl6_update_dst(&fl6, opt, &final);

    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = READ_ONCE(np->mcast_oif);
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = READ_ONCE(np->ucast_oif);

    if (hdrincl)
        fl6.flowi6_flags |= FLOWI_FLAG_KNOWN_NH;
    // Negative values mean that control data did not set the field. The traffic class is needed
    // now, as it is merged into the flow label before the lookup, while the hop limit has to wait
    // for the route.
    if (ipc6.tclass < 0)
        ipc6.tclass = np->tclass;
    fl6.flowlabel = ip6_make_flowinfo(unsigned(ipc6.tclass), fl6.flowlabel);

    dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        err = int(PTR_ERR(dst));
        dst = nullptr;
        goto out;
    }
    if (ipc6.hlimit < 0)
        ipc6.hlimit = s16(ip6_sk_dst_hoplimit(np, &fl6, dst));
    if (ipc6.dontfrag < 0)
        ipc6.dontfrag = s8(inet_test_bit(inet, INET_FLAGS_DONTFRAG));

    // MSG_CONFIRM together with MSG_PROBE confirms the neighbour right away, and with an empty
    // message that is all the call does. Without MSG_PROBE the confirmation travels with the
    // packet.
    if (msg->msg_flags & MSG_CONFIRM) {
        if ((msg->msg_flags & MSG_PROBE) && dst->ops->confirm_neigh)
            dst->ops->confirm_neigh(dst, &fl6.daddr);
        if ((msg->msg_flags & MSG_PROBE) && !len) {
            err = 0;
            goto out;
        }
    }

    if (hdrincl) {
        // Passes the address of dst because the callee may hand the reference to its packet. It
        // then clears dst, so the release below does not drop it a second time.
        err = rawv6_send_hdrinc(sk, msg, int(len), &fl6, &dst, msg->msg_flags, &ipc6.sockc);
    } else {
        ipc6.opt = opt;
        // The write queue and cork are shared by all senders on this sock. The lock is held
        // through the push so that no other thread can add data to a datagram being finished.
        lock_sock(sk);
        err = ip6_append_data(sk, raw6_getfrag, &rfv, len, 0, &ipc6, &fl6, container_of(dst, rt6_info, dst),
                              msg->msg_flags);
        // A failed append throws away everything corked so far. With MSG_MORE a successful one
        // stays queued, and a later call without the flag adds the checksum and sends it all as
        // one datagram.
        if (err)
            ip6_flush_pending_frames(sk);
        else if (!(msg->msg_flags & MSG_MORE))
            err = rawv6_push_pending_frames(sk, rp);
        release_sock(sk);
    }
out:
    dst_release(dst);
    fl6_sock_release(flowlabel);
    txopt_put(opt_to_free);
    return err < 0 ? err : int(len);
}

// ---- receiving ------------------------------------------------------------------------------------------

static int rawv6_recvmsg(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len)
{
    ipv6_sock_info *np = inet6_sk(sk);
    auto *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name);
    skbuff *skb;
    size_t copied;
    int err;

    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return ipv6_recv_error(sk, msg, int(len), addr_len);
    if ((np->rxopt & RXOPT_RXPMTU) && READ_ONCE(np->rxpmtu))
        return ipv6_recv_rxpmtu(sk, msg, int(len), addr_len);

    skb = skb_recv_datagram(sk, unsigned(flags), &err);
    if (!skb)
        return err;

    // The part that does not fit is lost, since the whole datagram is freed at the end; MSG_TRUNC
    // tells the reader.
    copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }

    // A verified datagram is copied directly. A truncated one has to be checked in full first,
    // because a sum taken while copying would cover only the copied part. Otherwise checking and
    // copying share a single pass, where -EINVAL signals a bad checksum.
    if (raw6_csum_verified(skb)) {
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    } else if (msg->msg_flags & MSG_TRUNC) {
        if (__skb_checksum_complete(skb))
            goto csum_copy_err;
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    } else {
        err = skb_copy_and_csum_datagram_msg(skb, 0, msg);
        if (err == -EINVAL)
            goto csum_copy_err;
    }
    if (err)
        goto out_free;

    if (sin6) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = 0;
        sin6->sin6_addr = ipv6_hdr(skb)->saddr;
        sin6->sin6_flowinfo = 0;
        sin6->sin6_scope_id = ipv6_iface_scope_id(&sin6->sin6_addr, IP6CB(skb)->in_ifindex);
        *addr_len = int(sizeof(*sin6));
    }
    sock_recv_cmsgs(msg, sk, skb);
    if (np->rxopt)
        ip6_datagram_recv_ctl(sk, msg, skb);
    // With MSG_TRUNC in the request the real length is returned: a 1500-byte datagram read into
    // 100 bytes gives 1500, and 100 without the flag.
    err = int(copied);
    if (flags & MSG_TRUNC)
        err = int(skb->len);
// Reached on success too, with err holding the length.
out_free:
    skb_free_datagram(sk, skb);
    return err;

csum_copy_err:
    skb_kill_datagram(sk, skb, unsigned(flags));
    // A blocking reader learns of the lost datagram instead of waiting for another.
    return (flags & MSG_DONTWAIT) ? -EAGAIN : -EHOSTUNREACH;
}

// ---- binding, options, ioctls -----------------------------------------------------------------------------

static int rawv6_bind(sock *sk, sockaddr *uaddr, int addr_len)
{
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    auto *addr = reinterpret_cast<sockaddr_in6 *>(uaddr);
    u32 v4addr = 0;
    int old_bound = 0;
    int addr_type;
    int err;

    if (addr_len < int(offsetof(sockaddr_in6, sin6_scope_id)))
        return -EINVAL;
    if (addr->sin6_family != AF_INET6)
        return -EINVAL;
    addr_type = ipv6_addr_type(&addr->sin6_addr);
    // A raw IPv6 sock cannot take IPv4 traffic.
    if (addr_type == IPV6_ADDR_MAPPED)
        return -EADDRNOTAVAIL;

    lock_sock(sk);
    // Only an unconnected sock may bind. The same -EINVAL serves a link-local address that comes
    // without a device.
    err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE)
        goto out;

    // Protects dev, which is looked up without taking a reference and used until the address check
    // is done.
    rcu_read_lock();
    old_bound = sk->sk_bound_dev_if;
    if (addr_type != IPV6_ADDR_ANY) {
        net_device *dev = nullptr;
        // A scope id in the address replaces an earlier device binding; without one, the existing
        // binding is used.
        if (__ipv6_addr_needs_scope_id(addr_type)) {
            if (addr_len >= int(sizeof(sockaddr_in6)) && addr->sin6_scope_id)
                sk->sk_bound_dev_if = int(addr->sin6_scope_id);
            // A link-local address names no link without a device.
            if (!sk->sk_bound_dev_if)
                goto out_unlock;
        }
        if (sk->sk_bound_dev_if) {
            err = -ENODEV;
            dev = dev_get_by_index_rcu(sock_net(sk), sk->sk_bound_dev_if);
            if (!dev)
                goto out_unlock;
        }
        // The IPv4 view of an IPv6 sock bound to a specific address.
        v4addr = cpu_to_be32(0x7f000006u).raw;
        // The address must belong to this host, and to dev if one is set. Multicast addresses are
        // exempt, and so are socks or namespaces allowed to bind to foreign addresses.
        if (!(addr_type & IPV6_ADDR_MULTICAST) && !READ_ONCE(sock_net(sk)->ipv6.sysctl.ip_nonlocal_bind) &&
            !inet_test_bit(inet, INET_FLAGS_FREEBIND) && !inet_test_bit(inet, INET_FLAGS_TRANSPARENT)) {
            err = -EADDRNOTAVAIL;
            if (!ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0))
                goto out_unlock;
        }
    }
    inet_rcv_saddr(sk) = v4addr;
    inet->inet_saddr = v4addr;
    sk_v6_rcv_saddr(sk) = addr->sin6_addr;
    // A multicast address can select what is received but cannot be a source, so the previous
    // source address stays.
    if (!(addr_type & IPV6_ADDR_MULTICAST))
        np->saddr = addr->sin6_addr;
    err = 0;
out_unlock:
    // A refused bind leaves the sock on the device it had.
    if (err)
        sk->sk_bound_dev_if = old_bound;
    rcu_read_unlock();
out:
    release_sock(sk);
    return err;
}

// A shorter optlen replaces only the leading bytes: 4 bytes change the bits for types 0 to 31 and
// leave the rest as they were. Longer input is cut to the size of the filter.
static int rawv6_seticmpfilter(sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
    if (optname != ICMPV6_FILTER)
        return -ENOPROTOOPT;
    if (optlen > sizeof(icmp6_filter))
        optlen = sizeof(icmp6_filter);
    if (copy_from_sockptr(&raw6_sk(sk)->filter, optval, optlen))
        return -EFAULT;
    return 0;
}

// Writes the length actually used back to optlen before copying that many bytes. A negative length
// is refused here, unlike in do_rawv6_getsockopt.
static int rawv6_geticmpfilter(sock *sk, int optname, char *optval, int *optlen)
{
    int len;
    if (optname != ICMPV6_FILTER)
        return -ENOPROTOOPT;
    if (copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > int(sizeof(icmp6_filter)))
        len = int(sizeof(icmp6_filter));
    if (copy_to_user(optlen, &len, sizeof(len)))
        return -EFAULT;
    if (copy_to_user(optval, &raw6_sk(sk)->filter, size_t(len)))
        return -EFAULT;
    return 0;
}

// Handles the two options that belong to raw socks, both passed as a full int.
static int do_rawv6_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    raw6_sock *rp = raw6_sk(sk);
    int val;
    if (optlen < sizeof(val))
        return -EINVAL;
    if (copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    switch (optname) {
    case IPV6_HDRINCL:
        if (sk->sk_type != SOCK_RAW)
            return -EINVAL;
        inet_assign_bit(inet_sk(sk), INET_FLAGS_HDRINCL, val != 0);
        return 0;
    case IPV6_CHECKSUM:
        // ICMPv6 always carries its checksum at offset 2.
        if (inet_num(sk) == IPPROTO_ICMPV6 && level == SOL_IPV6)
            return -EINVAL;
        // Checksums add up 16-bit words, so the field must start at an even offset. Offset 0 is
        // valid, and any negative value switches checksumming off. Whether the offset fits is
        // tested per datagram in rawv6_push_pending_frames.
        if (val > 0 && (val & 1))
            return -EINVAL;
        if (val < 0) {
            rp->checksum = 0;
        } else {
            rp->checksum = 1;
            rp->offset = u32(val);
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

// Sorts options by level. The two raw options are accepted at both SOL_RAW and SOL_IPV6, the
// filter only on ICMPv6 socks, and everything else goes to the general IPv6 code.
static int rawv6_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    switch (level) {
    case SOL_RAW:
        break;
    case SOL_ICMPV6:
        if (inet_num(sk) != IPPROTO_ICMPV6)
            return -EOPNOTSUPP;
        return rawv6_seticmpfilter(sk, optname, optval, optlen);
    case SOL_IPV6:
        if (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)
            break;
        fallthrough;
    default:
        return ipv6_setsockopt(sk, level, optname, optval, optlen);
    }
    return do_rawv6_setsockopt(sk, level, optname, optval, optlen);
}

static int do_rawv6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    raw6_sock *rp = raw6_sk(sk);
    int val, len;
    if (copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    switch (optname) {
    case IPV6_HDRINCL:
        val = inet_test_bit(inet_sk(sk), INET_FLAGS_HDRINCL);
        break;
    case IPV6_CHECKSUM:
        // -1 stands for no checksum, matching the negative value that switches it off.
        val = rp->checksum ? int(rp->offset) : -1;
        break;
    default:
        return -ENOPROTOOPT;
    }
    (void)level;
    // Copies at most the size of an int: a length of 2 yields 2 bytes. A negative length turns
    // into a large unsigned value and is therefore cut to 4.
    unsigned int ulen = unsigned(len) < sizeof(int) ? unsigned(len) : sizeof(int);
    len = int(ulen);
    if (copy_to_user(optlen, &len, sizeof(len)))
        return -EFAULT;
    if (copy_to_user(optval, &val, ulen))
        return -EFAULT;
    return 0;
}

// Mirrors the sorting in rawv6_setsockopt, so an option is read at the same levels where it is
// set.
static int rawv6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    switch (level) {
    case SOL_RAW:
        break;
    case SOL_ICMPV6:
        if (inet_num(sk) != IPPROTO_ICMPV6)
            return -EOPNOTSUPP;
        return rawv6_geticmpfilter(sk, optname, optval, optlen);
    case SOL_IPV6:
        if (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)
            break;
        fallthrough;
    default:
        return ipv6_getsockopt(sk, level, optname, optval, optlen);
    }
    return do_rawv6_getsockopt(sk, level, optname, optval, optlen);
}

static int rawv6_ioctl(sock *sk, int cmd, int *karg)
{
    switch (unsigned(cmd)) {
    case SIOCOUTQ:
        *karg = sk_wmem_alloc_get(sk);
        return 0;
    // Reports the size of the next datagram, not of the whole queue, or 0 if it is empty. The
    // queue lock keeps a concurrent reader from removing and freeing the skb between the peek and
    // the read of its length.
    case SIOCINQ: {
        spin_lock_bh(&sk->sk_receive_queue.lock);
        skbuff *skb = skb_peek(&sk->sk_receive_queue);
        *karg = skb ? int(skb->len) : 0;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// The router alert call has to come before sk_common_release, which gives up the sock.
static void rawv6_close(sock *sk, long)
{
    if (inet_num(sk) == IPPROTO_RAW)
        ip6_ra_control(sk, -1);
    sk_common_release(sk);
}

// Drops data that was corked with MSG_MORE and never pushed. The flush needs the sock lock, like
// every other use of the write queue here.
static void raw6_destroy(sock *sk)
{
    lock_sock(sk);
    ip6_flush_pending_frames(sk);
    release_sock(sk);
}

// Turns checksumming on for the two protocols whose field position is known in advance. For others
// this function leaves the setting alone, and IPV6_CHECKSUM can enable it.
static int rawv6_init_sk(sock *sk)
{
    raw6_sock *rp = raw6_sk(sk);
    switch (inet_num(sk)) {
    case IPPROTO_ICMPV6:
        rp->checksum = 1;
        rp->offset = 2;
        break;
    case IPPROTO_MH:
        rp->checksum = 1;
        rp->offset = 4;
        break;
    default:
        break;
    }
    atomic_set(&rp->drops, 0);
    return 0;
}

// The operations behind each raw IPv6 sock. useroffset and usersize limit direct user copies to
// the filter, the one part of the sock that this code copies to or from user memory in place;
// other options pass through local variables.
constinit proto rawv6_prot = {
    .close = rawv6_close,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = __udp_disconnect,
    .ioctl = rawv6_ioctl,
    .init = rawv6_init_sk,
    .destroy = raw6_destroy,
    .setsockopt = rawv6_setsockopt,
    .getsockopt = rawv6_getsockopt,
    .sendmsg = rawv6_sendmsg,
    .recvmsg = rawv6_recvmsg,
    .bind = rawv6_bind,
    .backlog_rcv = rawv6_rcv_skb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .inuse_idx = PROTO_INUSE_NR,
    .obj_size = sizeof(raw6_sock),
    .ipv6_pinfo_offset = offsetof(raw6_sock, inet6),
    .useroffset = offsetof(raw6_sock, filter),
    .usersize = sizeof(icmp6_filter),
    .h = &raw_v6_hashinfo,
    .name = "RAWv6",
};

// ---- /proc/net/raw6 ------------------------------------------------------------------------------------------

static int raw6_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
        return 0;
    }
    auto *sp = static_cast<sock *>(v);
    int bucket = static_cast<raw_iter_state *>(seq->private_)->bucket;
    __ip6_dgram_sock_seq_show(seq, sp, inet_num(sp), 0, sk_rmem_alloc_get(sp), bucket);
    return 0;
}

// The iterator functions are shared between raw tables, so the table must be set before
// raw_seq_start begins walking it.
static void *raw6_seq_start(seq_file *seq, loff_t *pos)
{
    static_cast<raw_iter_state *>(seq->private_)->h = &raw_v6_hashinfo;
    return raw_seq_start(seq, pos);
}

static constexpr seq_operations raw6_seq_ops = {
    .start = raw6_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw6_seq_show,
};

// Creates the file in one namespace's own proc directory. The final n ties the file to that
// namespace, and a failure is reported as -ENOMEM.
static int raw6_init_net(net *n)
{
    if (!proc_create_seq_private("raw6", 0444, n->proc_net, &raw6_seq_ops, sizeof(raw_iter_state), n))
        return -ENOMEM;
    return 0;
}

static void raw6_exit_net(net *n) { remove_proc_entry("raw6", n->proc_net); }

// Gives each network namespace its own raw6 file, created and removed along with the namespace.
static constinit pernet_operations raw6_net_ops = {
    .list = {},
    .init = raw6_init_net,
    .pre_exit = nullptr,
    .exit = raw6_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int raw6_proc_init() { return register_pernet_subsys(&raw6_net_ops); }
void raw6_proc_exit() { unregister_pernet_subsys(&raw6_net_ops); }

// ---- the switch record ---------------------------------------------------------------------------------------

static constinit inet_protosw rawv6_protosw = {
    .list = {},
    .type = SOCK_RAW,
    .protocol = IPPROTO_IP, // any next header
    .prot = &rawv6_prot,
    .ops = &inet6_sockraw_ops,
    .flags = INET_PROTOSW_REUSE,
};

// Makes rawv6_prot available to socket creation for SOCK_RAW. rawv6_exit withdraws the same
// record.
int rawv6_init() { return inet6_register_protosw(&rawv6_protosw); }
void rawv6_exit() { inet6_unregister_protosw(&rawv6_protosw); }

} // namespace vorel
