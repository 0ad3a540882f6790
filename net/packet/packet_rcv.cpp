// Packet socket receive and transmit: the receive hooks that queue a frame or copy it into a
// receive ring, recvmsg with its address, virtio and auxiliary headers, poll, and the send
// paths for one frame, for a transmit ring and for the legacy type.  Receive-side trouble
// never reaches a sender: the frame is dropped and counted in the socket's drop count.
#include "internal.h"

#include <asm/cacheflush.h>

#include <vorel/datagram.h>
#include <vorel/etherdevice.h>
#include <vorel/gso.h>
#include <vorel/capability.h>
#include <vorel/filter.h>
#include <vorel/flow_dissector.h>
#include <vorel/if_vlan.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/scm.h>
#include <vorel/sock_ts.h>
#include <vorel/skbuff_zc.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/uio.h>
#include <vorel/vmalloc.h>
#include <vorel/sch_generic.h>
#include <vorel/completion.h>
#include <vorel/time64.h>
#include <uapi/vorel/if_arp.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

namespace {

constexpr drop_reason SKB_DROP_REASON_PACKET_SOCK_ERROR = 105;
constexpr int VLAN_HLEN = 4;
// Room is normal while a quarter of the buffer or ring is still free.
constexpr int ROOM_POW_OFF = 2;

// The virtio network header (native byte order).
struct virtio_net_hdr {
    u8 flags;
    u8 gso_type;
    u16 hdr_len;
    u16 gso_size;
    u16 csum_start;
    u16 csum_offset;
};
// The header crosses to and from user memory as raw bytes, and the sizes accepted for vnet_hdr_sz,
// 10 and 12, are built on it, so it must stay free of padding.
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr u8 VIRTIO_NET_HDR_F_NEEDS_CSUM = 1, VIRTIO_NET_HDR_F_DATA_VALID = 2;
constexpr u8 VIRTIO_NET_HDR_GSO_NONE = 0, VIRTIO_NET_HDR_GSO_TCPV4 = 1, VIRTIO_NET_HDR_GSO_UDP = 3,
             VIRTIO_NET_HDR_GSO_TCPV6 = 4, VIRTIO_NET_HDR_GSO_UDP_L4 = 5, VIRTIO_NET_HDR_GSO_ECN = 0x80;

unsigned int run_filter(skbuff *skb, const sock *sk, unsigned int res)
{
    rcu_read_lock();
    // The program's result is the number of bytes to keep, with 0 meaning reject. Without a filter
    // the caller's res comes back, which the receive hooks set to the full length. The read
    // section keeps the filter alive during the run.
    sk_filter *filter = rcu_dereference(sk->sk_attached_filter);
    if (filter)
        res = bpf_prog_run(filter->prog, skb);
    rcu_read_unlock();
    return res;
}

// The ethertype after any in-band VLAN headers of a frame whose data is at the network header.
be16 vlan_get_protocol_dgram(const skbuff *skb)
{
    be16 proto = skb->protocol;
    if (!eth_type_vlan(proto))
        return proto;
    // The data starts after the outer tag's 4 bytes; the inner type is the last 2 of them.
    int off = 0;
    // With protocol 0x8100 and data bytes 00 05 08 00, the tag's last two bytes give 0x0800 and
    // the loop ends. A second tag would send it 4 bytes further. If the frame ends inside a tag,
    // the VLAN type found so far is returned.
    while (eth_type_vlan(proto)) {
        u8 b[4];
        if (skb_copy_bits(skb, off, b, 4))
            return proto;
        proto = cpu_to_be16(u16(b[2] << 8 | b[3]));
        off += 4;
    }
    return proto;
}

// The VLAN tag carried in-band in the bytes before a cooked socket's data.
bool packet_inband_vlan(const skbuff *skb, u16 *tci)
{
    if (!skb_mac_header_was_set(skb) || skb->data - skb_mac_header(skb) < 18)
        return false;
    const u8 *p = skb_mac_header(skb) + 14;
    *tci = u16(p[0] << 8 | p[1]);
    return true;
}

u32 tpacket_get_timestamp(skbuff *skb, timespec64 *ts, unsigned int flags)
{
    s64 hw = skb_shinfo(skb)->hwtstamp;
    // A hardware stamp wins, but just when the flags ask for it. A result of 0 leaves ts unset:
    // tpacket_rcv then takes the current time, and tpacket_destruct_skb leaves the slot's time
    // fields alone.
    if ((flags & SOF_TIMESTAMPING_RAW_HARDWARE) && hw) {
        *ts = ns_to_timespec64(hw);
        return TP_STATUS_TS_RAW_HARDWARE;
    }
    if (skb->timestamp) {
        *ts = ns_to_timespec64(skb->timestamp);
        return TP_STATUS_TS_SOFTWARE;
    }
    return 0;
}

// The virtio header describing a received frame: 0, or -EINVAL when it cannot describe it.
int virtio_net_hdr_from_skb(const skbuff *skb, virtio_net_hdr *hdr)
{
    // Starting from zeros makes an ordinary frame read as no segmentation and no checksum flags.
    memset(hdr, 0, sizeof(*hdr));
    if (skb_is_gso(skb)) {
        const skbuff_shared_info *sinfo = skb_shinfo(skb);
        hdr->hdr_len = u16(skb_headlen(skb));
        hdr->gso_size = sinfo->gso_size;
        if (sinfo->gso_type & SKB_GSO_TCPV4)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        else if (sinfo->gso_type & SKB_GSO_TCPV6)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
        else if (sinfo->gso_type & SKB_GSO_UDP_L4)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
        else
            return -EINVAL;
        if (sinfo->gso_type & SKB_GSO_TCP_ECN)
            hdr->gso_type |= VIRTIO_NET_HDR_GSO_ECN;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        // The offset counts from the frame's data pointer, so callers must already have moved that
        // pointer to the first byte the reader will get.
        hdr->csum_start = u16(skb_checksum_start_offset(skb));
        hdr->csum_offset = skb->csum_offset;
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        hdr->flags = VIRTIO_NET_HDR_F_DATA_VALID;
    }
    return 0;
}

// The virtio header of a frame being sent, applied to it: 0 or -EINVAL.
int virtio_net_hdr_to_skb(skbuff *skb, const virtio_net_hdr *hdr)
{
    u32 gso_type = 0;
    // thlen is the least transport header the type needs: 20 bytes for TCP, 8 for UDP. It stays 0
    // without segmentation and feeds the bounds checks below.
    unsigned int thlen = 0;
    switch (hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
    case VIRTIO_NET_HDR_GSO_NONE:
        break;
    case VIRTIO_NET_HDR_GSO_TCPV4:
        gso_type = SKB_GSO_TCPV4;
        thlen = 20;
        break;
    case VIRTIO_NET_HDR_GSO_TCPV6:
        gso_type = SKB_GSO_TCPV6;
        thlen = 20;
        break;
    case VIRTIO_NET_HDR_GSO_UDP:
        // Whole-datagram UDP segmentation is the UDP segmentation this system has.
        gso_type = SKB_GSO_UDP_L4;
        thlen = 8;
        break;
    case VIRTIO_NET_HDR_GSO_UDP_L4:
        gso_type = SKB_GSO_UDP_L4;
        thlen = 8;
        break;
    default:
        return -EINVAL;
    }
    if (hdr->gso_type & VIRTIO_NET_HDR_GSO_ECN) {
        if (hdr->gso_size == 0)
            return -EINVAL;
        gso_type |= SKB_GSO_TCP_ECN;
    }
    if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE && hdr->gso_size == 0)
        return -EINVAL;
    if (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
        u32 start = hdr->csum_start, off = hdr->csum_offset;
        // The frame must reach past both the checksum field and the transport header. For TCP at
        // 34 with checksum offset 16, the header's 20 bytes exceed 16 + 2, so 54 bytes are needed.
        u32 needed = start + (off + 2 > thlen ? off + 2 : thlen);
        if (needed > skb->len)
            return -EINVAL;
        if (!skb_partial_csum_set(skb, u16(start), u16(off)))
            return -EINVAL;
        // skb_partial_csum_set has just fixed the transport offset; the transport header must also
        // lie wholly in the linear part, beyond the frame merely being long enough.
        if (skb_transport_offset(skb) + int(thlen) > int(skb_headlen(skb)))
            return -EINVAL;
    } else if (gso_type) {
        // A segmentation frame without checksum help still needs its transport header.
        if (skb_network_offset(skb) + int(thlen) > int(skb->len))
            return -EINVAL;
    }
    if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
        u16 gso_size = hdr->gso_size;
        if ((gso_type & SKB_GSO_UDP_L4) && !(hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM))
            return -EINVAL;
        // 6 and 16 are where the UDP and TCP headers keep their checksum, so an offset that
        // contradicts the segmentation type is refused.
        if ((gso_type & SKB_GSO_UDP_L4) && hdr->csum_offset != 6)
            return -EINVAL;
        if ((gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) && (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
            hdr->csum_offset != 16)
            return -EINVAL;
        if (gso_size == 0xffff)
            return -EINVAL;
        skbuff_shared_info *shinfo = skb_shinfo(skb);
        unsigned int nh_off = unsigned(skb_transport_offset(skb)) + thlen;
        // A payload that fits one segment leaves the frame an ordinary one: with gso_size 1448, a
        // payload of 1448 bytes sets nothing and one of 1449 sets the segmentation fields.
        if (skb->len - nh_off > gso_size) {
            // The segment count is rounded up and limited to 128 for UDP: with gso_size 100, a
            // payload of 12800 bytes makes 128 segments and passes, while 12801 makes 129 and
            // fails.
            if ((gso_type & SKB_GSO_UDP_L4) && (skb->len - nh_off + gso_size - 1) / gso_size > 128)
                return -EINVAL;
            shinfo->gso_size = gso_size;
            // The dodgy mark records that these numbers come from the sender, and the segment
            // count is left at 0 instead of being taken from them.
            shinfo->gso_type = gso_type | SKB_GSO_DODGY;
            shinfo->gso_segs = 0;
        }
    }
    return 0;
}

// Checks a send's virtio header against the frame length and raises hdr_len to cover the
// checksum: 0 or -EINVAL.
int packet_snd_vnet_parse(virtio_net_hdr *vnet_hdr, size_t len)
{
    // For a checksum at start 34 plus offset 16, the field ends at 52, so an hdr_len of 40 is
    // raised to 52. packet_snd and tpacket_snd size the linear part by hdr_len, which puts the
    // field there.
    if ((vnet_hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
        unsigned(vnet_hdr->csum_start) + vnet_hdr->csum_offset + 2 > vnet_hdr->hdr_len)
        vnet_hdr->hdr_len = u16(vnet_hdr->csum_start + vnet_hdr->csum_offset + 2);
    if (vnet_hdr->hdr_len > len)
        return -EINVAL;
    return 0;
}

void packet_parse_headers(skbuff *skb, socket *sock)
{
    const header_ops *ops = skb->dev->header_ops;
    int depth;
    // A raw sender that named no protocol, or the catch-all one, gets it from the link header. The
    // MAC header is set to the start of the data before the device's parser is asked.
    if ((!skb->protocol || skb->protocol == cpu_to_be16(ETH_P_ALL_NUM)) && sock->type == SOCK_RAW) {
        skb_reset_mac_header(skb);
        if (ops && ops->parse_protocol)
            skb->protocol = ops->parse_protocol(skb);
    }
    // An Ethernet frame with VLAN headers: the network header follows them.
    if (skb->dev->type == ARPHRD_ETHER && skb->len >= ETH_HLEN) {
        const u8 *d = skb->data;
        be16 type = cpu_to_be16(u16(d[12] << 8 | d[13]));
        depth = ETH_HLEN;
        // Each round steps over one 4-byte tag: type 0x8100 at bytes 12 and 13 leads to the next
        // type at 16 and 17, with depth 18. The length test stops the walk in a frame that ends
        // within a tag.
        while (eth_type_vlan(type) && skb->len >= unsigned(depth) + 4) {
            type = cpu_to_be16(u16(d[depth + 2] << 8 | d[depth + 3]));
            depth += 4;
        }
        if (depth > ETH_HLEN && sock->type == SOCK_RAW)
            skb_set_network_header(skb, depth);
    }
    // This sets the transport header to the network header, so a virtio header with its own
    // checksum start must be applied after this function, as both send paths do.
    skb_set_transport_header(skb, skb_network_offset(skb));
}

} // namespace

// ---- receive ---------------------------------------------------------------------------------

int __packet_rcv_has_room(const packet_sock *po, const skbuff *skb)
{
    const sock *sk = &po->sk;
    int ret = ROOM_NONE;
    if (po->prot_hook.rcv != tpacket_rcv) {
        int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
        // With a buffer of 8000 bytes, more than 2000 left after this frame is normal, 1 to 2000
        // is low, and 0 or less is none. A null skb asks about the present state alone.
        int avail = rcvbuf - atomic_read(&sk->sk_rmem_alloc) - (skb ? int(skb->truesize) : 0);
        if (avail > (rcvbuf >> ROOM_POW_OFF))
            return ROOM_NORMAL;
        else if (avail > 0)
            return ROOM_LOW;
        return ROOM_NONE;
    }
    if (po->tp_version == TPACKET_V3) {
        const packet_ring *rb = &po->rx_ring;
        const block_queue_core *pkc = &rb->prb_bdqc;
        // Probing a quarter of the ring ahead stands in for counting free blocks: with 8 blocks
        // and block 6 active, block 0 is looked at. If that one is taken, the active block itself
        // tells low from none.
        unsigned int idx = pkc->kactive_blk_num + (pkc->knum_blocks >> ROOM_POW_OFF);
        idx %= pkc->knum_blocks;
        if (!prb_curr_blk_in_use(prb_block_at(pkc, idx)))
            ret = ROOM_NORMAL;
        else if (!prb_curr_blk_in_use(prb_block_at(pkc, pkc->kactive_blk_num)))
            ret = ROOM_LOW;
    } else {
        const packet_ring *rb = &po->rx_ring;
        unsigned int len = rb->frame_max + 1;
        // The same probe in frames: a ring of 100 with its head at 90 looks at frame 15. A slot
        // still in kernel status is one the reader has given back.
        unsigned int idx = (rb->head + (len >> ROOM_POW_OFF)) % len;
        if (packet_lookup_frame(po, rb, idx, TP_STATUS_KERNEL))
            ret = ROOM_NORMAL;
        else if (packet_lookup_frame(po, rb, rb->head, TP_STATUS_KERNEL))
            ret = ROOM_LOW;
    }
    return ret;
}

int packet_rcv_has_room(packet_sock *po, skbuff *skb)
{
    int ret = __packet_rcv_has_room(po, skb);
    bool pressure = ret != ROOM_NORMAL;
    // The flag is written just when it changes, which avoids dirtying a shared cache line for each
    // frame. Rollover reads it to skip members that are short of room.
    if (packet_sock_flag(po, PACKET_SOCK_PRESSURE) != pressure)
        packet_sock_flag_set(po, PACKET_SOCK_PRESSURE, pressure);
    return ret;
}

void packet_rcv_try_clear_pressure(packet_sock *po)
{
    // The reading side calls this after it has freed room. It can clear the flag but not set it,
    // and it does the room calculation just while the flag is set.
    if (packet_sock_flag(po, PACKET_SOCK_PRESSURE) && __packet_rcv_has_room(po, nullptr) == ROOM_NORMAL)
        packet_sock_flag_set(po, PACKET_SOCK_PRESSURE, false);
}

int packet_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev)
{
    // The reason stays at consumed for frames that were simply not meant for this socket; the
    // paths below replace it for a filter's refusal and for lack of room.
    drop_reason reason = SKB_CONSUMED;
    if (skb->pkttype == PACKET_LOOPBACK)
        goto drop;
    {
        sock *sk = static_cast<sock *>(pt->owner_data);
        packet_sock *po = pkt_sk(sk);
        if (dev_net(dev) != sock_net(sk))
            goto drop;
        skb->dev = dev;
        // The frame may be shared with other receivers, so the data pointer and length are
        // remembered before the link header is pushed or pulled and are put back on the way out.
        u8 *skb_head = skb->data;
        unsigned int skb_len = skb->len;
        // Raw sockets get the frame from its link header on. Cooked ones start at the network
        // header, which an outgoing frame reaches only after its link header is pulled off.
        if (dev_has_header(dev)) {
            if (sk->sk_type != SOCK_DGRAM)
                skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
            else if (skb->pkttype == PACKET_OUTGOING)
                skb_pull(skb, unsigned(skb_network_offset(skb)));
        }
        unsigned int snaplen = skb->len;
        unsigned int res = run_filter(skb, sk, snaplen);
        if (!res)
            goto drop_n_restore_common;
        if (snaplen > res)
            snaplen = res;
        // The test looks at what is already charged, so a frame that starts below the limit may
        // take the total past it.
        if (atomic_read(&sk->sk_rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf))
            goto drop_n_acct;
        if (skb_shared(skb)) {
            // Trimming and writing the control block need a private frame. The clone is made while
            // the data pointer is moved and so keeps the adjusted view; the shared original is
            // then restored and let go.
            skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
            if (!nskb)
                goto drop_n_acct;
            if (skb_head != skb->data) {
                skb->data = skb_head;
                skb->len = skb_len;
            }
            consume_skb(skb);
            skb = nskb;
        }
        {
            sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
            sll->sll_hatype = dev->type;
            sll->sll_pkttype = skb->pkttype;
            sll->sll_ifindex = packet_sock_flag(po, PACKET_SOCK_ORIGDEV) ? orig_dev->ifindex : dev->ifindex;
            memset(sll->sll_addr, 0, sizeof(sll->sll_addr));
            sll->sll_halen = u8(dev_parse_header(skb, sll->sll_addr));
            // Until recvmsg, the first 4 bytes hold the length before trimming.
            PACKET_SKB_CB(skb)->sa.origlen = skb->len;
        }
        // Trimming comes after the original length was saved, so a reader can still learn the true
        // size of a frame that the filter shortened.
        if (pskb_trim(skb, snaplen))
            goto drop_n_acct;
        skb_set_owner_r(skb, sk);
        // The frame may wait in the queue for a long time, so it gives up its device pointer and
        // route; the address already holds the interface index.
        skb->dev = nullptr;
        skb_dst_drop(skb);
        spin_lock(&sk->sk_receive_queue.lock);
        po->stats.tp_packets++;
        sock_skb_set_dropcount(sk, skb);
        skb->tstamp_type = 0;
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        spin_unlock(&sk->sk_receive_queue.lock);
        sk->sk_data_ready(sk);
        return 0;

    drop_n_acct:
        atomic_inc(&po->tp_drops);
        sk_drops_inc(sk);
        reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
    drop_n_restore_common:
        // Only a frame that others still hold needs its pointer put back; a sole owner is about to
        // free it.
        if (skb_head != skb->data && skb_shared(skb)) {
            skb->data = skb_head;
            skb->len = skb_len;
        }
        if (!res && reason == SKB_CONSUMED)
            reason = SKB_DROP_REASON_SOCKET_FILTER;
    }
drop:
    kfree_skb_reason(skb, reason);
    return 0;
}

int tpacket_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev)
{
    drop_reason reason = SKB_CONSUMED;
    // Reception runs in stages: filter and compute the offsets, claim a slot under the queue lock,
    // copy the data without the lock, then publish the slot. Frames take the drop path at the end
    // even on success, since the ring has its own copy.
    if (skb->pkttype == PACKET_LOOPBACK) {
        consume_skb(skb);
        return 0;
    }
    sock *sk = static_cast<sock *>(pt->owner_data);
    packet_sock *po = pkt_sk(sk);
    if (dev_net(dev) != sock_net(sk)) {
        consume_skb(skb);
        return 0;
    }
    u8 *skb_head = skb->data;
    unsigned int skb_len = skb->len;
    skbuff *copy_skb = nullptr;
    unsigned int snaplen, res, status = TP_STATUS_USER;
    unsigned short macoff, netoff, hdrlen;
    bool do_vnet = false;
    void *h = nullptr;
    timespec64 ts;
    u32 ts_status;
    unsigned int slot_id = 0;

    if (dev_has_header(dev)) {
        if (sk->sk_type != SOCK_DGRAM)
            skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
        else if (skb->pkttype == PACKET_OUTGOING)
            skb_pull(skb, unsigned(skb_network_offset(skb)));
    }
    snaplen = skb->len;
    res = run_filter(skb, sk, snaplen);
    if (!res) {
        reason = SKB_DROP_REASON_SOCKET_FILTER;
        goto drop_n_restore;
    }
    // No room at all: counted, not copied.
    if (__packet_rcv_has_room(po, skb) == ROOM_NONE) {
        atomic_inc(&po->tp_drops);
        reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
        goto drop_n_restore;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        status |= TP_STATUS_CSUMNOTREADY;
    else if (skb->pkttype != PACKET_OUTGOING && skb->ip_summed == CHECKSUM_UNNECESSARY)
        status |= TP_STATUS_CSUM_VALID;
    if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
        status |= TP_STATUS_GSO_TCP;
    if (snaplen > res)
        snaplen = res;

    if (sk->sk_type == SOCK_DGRAM) {
        // Offsets are kept in 16 bits in the slot header, so a large reserve that would push them
        // past 65535 drops the frame before the sum is narrowed.
        unsigned long n = TPACKET_ALIGN(po->tp_hdrlen) + 16ul + po->tp_reserve;
        if (n > 0xffff) {
            atomic_inc(&po->tp_drops);
            reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
            goto drop_n_restore;
        }
        macoff = netoff = u16(n);
    } else {
        unsigned int maclen = unsigned(skb_network_offset(skb));
        // At least 16 bytes are set aside for the link header. It sits directly before the network
        // header: with netoff 80 and a 14-byte Ethernet header, the frame starts at 66, and a
        // virtio header goes in front of that.
        unsigned long n = TPACKET_ALIGN(po->tp_hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve;
        if (po->vnet_hdr_sz) {
            n += po->vnet_hdr_sz;
            do_vnet = true;
        }
        if (n > 0xffff) {
            atomic_inc(&po->tp_drops);
            reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
            goto drop_n_restore;
        }
        netoff = u16(n);
        macoff = u16(netoff - maclen);
    }
    if (po->tp_version <= TPACKET_V2) {
        if (macoff + snaplen > po->rx_ring.frame_size) {
            // The frame does not fit its slot. With a copy threshold set and buffer space left, a
            // reference or clone also goes to the socket's queue, so that the reader can fetch the
            // full frame with recvmsg.
            if (po->copy_thresh && atomic_read(&sk->sk_rmem_alloc) < READ_ONCE(sk->sk_rcvbuf)) {
                if (skb_shared(skb)) {
                    copy_skb = skb_clone(skb, GFP_ATOMIC);
                } else {
                    copy_skb = skb_get(skb);
                    // The queued reference is this same buffer, so its adjusted data pointer must
                    // survive; recording it as the starting point disables the restoring step
                    // below.
                    skb_head = skb->data;
                }
                if (copy_skb) {
                    memset(&PACKET_SKB_CB(copy_skb)->sa.ll, 0, sizeof(PACKET_SKB_CB(copy_skb)->sa.ll));
                    skb_set_owner_r(copy_skb, sk);
                }
            }
            // Slots of 2048 bytes with macoff 66 leave 1982 for data. If the offset alone exceeds
            // the slot, neither data nor a virtio header is written.
            int s = int(po->rx_ring.frame_size) - int(macoff);
            if (s < 0) {
                snaplen = 0;
                do_vnet = false;
            } else {
                snaplen = unsigned(s);
            }
        }
    } else if (unlikely(macoff + snaplen > po->rx_ring.prb_bdqc.max_frame_len)) {
        // Version 3 frames vary in size and are limited by the block: with a limit of 4000 and
        // macoff 80, the data is cut to 3920. A negative rest becomes 0, and macoff is pulled back
        // to the limit.
        unsigned int nval = po->rx_ring.prb_bdqc.max_frame_len - macoff;
        pr_err_once("af_packet: tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen, nval,
                    unsigned(macoff));
        snaplen = nval;
        if (int(snaplen) < 0) {
            snaplen = 0;
            macoff = u16(po->rx_ring.prb_bdqc.max_frame_len);
            do_vnet = false;
        }
    }

    spin_lock(&sk->sk_receive_queue.lock);
    // The slot is claimed under the queue lock, which orders receivers on different processors. No
    // slot means the reader has not kept up.
    h = packet_current_rx_frame(po, skb, TP_STATUS_KERNEL, macoff + snaplen);
    if (!h)
        goto drop_n_account;
    if (po->tp_version <= TPACKET_V2) {
        slot_id = po->rx_ring.head;
        // The status word still says kernel while another processor fills a slot, so this map
        // marks slots being written. If the ring wraps round to one, the new frame is dropped
        // instead of overwriting it.
        if (test_bit(slot_id, po->rx_ring.rx_owner_map))
            goto drop_n_account;
        __set_bit(slot_id, po->rx_ring.rx_owner_map);
    }
    if (do_vnet) {
        virtio_net_hdr vh;
        if (virtio_net_hdr_from_skb(skb, &vh)) {
            if (po->tp_version == TPACKET_V3)
                prb_clear_blk_fill_status(&po->rx_ring);
            goto drop_n_account;
        }
        // The header ends where the frame begins. Clearing vnet_hdr_sz bytes first leaves the last
        // two of a 12-byte header at 0, since the structure fills 10.
        char *dst = static_cast<char *>(h) + macoff - po->vnet_hdr_sz;
        memset(dst, 0, po->vnet_hdr_sz);
        memcpy(dst, &vh, sizeof(vh));
    }
    if (po->tp_version <= TPACKET_V2) {
        // Moving the head before the data is copied lets the next receiver take the next slot, so
        // the long copy can run outside the lock.
        packet_increment_head(&po->rx_ring);
        // The reader sees this mark while drops are on record; reading PACKET_STATISTICS resets
        // the count and so ends it.
        if (atomic_read(&po->tp_drops))
            status |= TP_STATUS_LOSING;
    }
    po->stats.tp_packets++;
    if (copy_skb) {
        status |= TP_STATUS_COPY;
        __skb_queue_tail(&sk->sk_receive_queue, copy_skb);
    }
    spin_unlock(&sk->sk_receive_queue.lock);

    skb_copy_bits(skb, 0, static_cast<char *>(h) + macoff, int(snaplen));

    ts_status = tpacket_get_timestamp(skb, &ts, READ_ONCE(po->tp_tstamp));
    if (!ts_status)
        ktime_get_real_ts64(&ts);
    status |= ts_status;

    switch (po->tp_version) {
    case TPACKET_V1: {
        auto *h1 = static_cast<frame_header_v1 *>(h);
        h1->len = skb->len;
        h1->snaplen = snaplen;
        h1->mac = macoff;
        h1->net = netoff;
        h1->sec = u32(ts.tv_sec);
        h1->usec = u32(ts.tv_nsec / 1000);
        hdrlen = sizeof(*h1);
        break;
    }
    case TPACKET_V2: {
        auto *h2 = static_cast<frame_header_v2 *>(h);
        h2->len = skb->len;
        h2->snaplen = snaplen;
        h2->mac = macoff;
        h2->net = netoff;
        h2->sec = u32(ts.tv_sec);
        h2->nsec = u32(ts.tv_nsec);
        u16 tci;
        // A tag the device stripped is taken from the frame's metadata, otherwise one still in the
        // data is looked for. The valid bits tell the reader whether the fields mean anything, as
        // 0 is a possible tag value.
        if (skb_vlan_tag_present(skb)) {
            h2->vlan_tci = skb->vlan_tci;
            h2->vlan_tpid = be16_to_cpu(skb->vlan_proto);
            status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        } else if (sk->sk_type == SOCK_DGRAM && eth_type_vlan(skb->protocol) && packet_inband_vlan(skb, &tci)) {
            h2->vlan_tci = tci;
            h2->vlan_tpid = be16_to_cpu(skb->protocol);
            status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        } else {
            h2->vlan_tci = 0;
            h2->vlan_tpid = 0;
        }
        memset(h2->reserved, 0, sizeof(h2->reserved));
        hdrlen = sizeof(*h2);
        break;
    }
    default: {
        auto *h3 = static_cast<frame_header_v3 *>(h);
        // The VLAN fields and their status bits were set when the frame was placed.
        h3->status |= status;
        h3->len = skb->len;
        h3->snaplen = snaplen;
        h3->mac = macoff;
        h3->net = netoff;
        h3->sec = u32(ts.tv_sec);
        h3->nsec = u32(ts.tv_nsec);
        memset(h3->reserved2, 0, sizeof(h3->reserved2));
        hdrlen = sizeof(*h3);
        break;
    }
    }

    {
        // The address follows the slot header at the next aligned offset, which is why hdrlen was
        // set for each version above.
        auto *sll = reinterpret_cast<sockaddr_ll *>(static_cast<u8 *>(h) + TPACKET_ALIGN(hdrlen));
        memset(sll->sll_addr, 0, sizeof(sll->sll_addr));
        sll->sll_halen = u8(dev_parse_header(skb, sll->sll_addr));
        sll->sll_family = AF_PACKET;
        sll->sll_hatype = dev->type;
        sll->sll_protocol = (sk->sk_type == SOCK_DGRAM ? vlan_get_protocol_dgram(skb) : skb->protocol).raw;
        sll->sll_pkttype = skb->pkttype;
        sll->sll_ifindex = packet_sock_flag(po, PACKET_SOCK_ORIGDEV) ? orig_dev->ifindex : dev->ifindex;
    }
    // Header, address and data must be visible before the status that hands them over, as the
    // reader watches shared memory and takes no lock.
    smp_mb();

    if (po->tp_version <= TPACKET_V2) {
        packet_flush_dcache_range(h, macoff + snaplen);
        spin_lock(&sk->sk_receive_queue.lock);
        // Writing the status gives the slot to the reader, so nothing in it may be touched
        // afterwards. The owner mark is cleared under the same lock, and then the reader is woken.
        __packet_set_status(po, h, int(status));
        __clear_bit(slot_id, po->rx_ring.rx_owner_map);
        spin_unlock(&sk->sk_receive_queue.lock);
        sk->sk_data_ready(sk);
    } else {
        // A version 3 frame is handed over with its block, so the writer just reports that its
        // copy is finished; the reader is not woken on this path.
        prb_clear_blk_fill_status(&po->rx_ring);
    }

drop_n_restore:
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
    kfree_skb_reason(skb, reason);
    return 0;

drop_n_account:
    spin_unlock(&sk->sk_receive_queue.lock);
    atomic_inc(&po->tp_drops);
    reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
    // The reader is woken on a drop as well, since a full ring means there are frames waiting for
    // it.
    sk->sk_data_ready(sk);
    if (copy_skb)
        kfree_skb_reason(copy_skb, reason);
    goto drop_n_restore;
}

int packet_rcv_spkt(skbuff *skb, net_device *dev, packet_type *pt, net_device *)
{
    sock *sk = static_cast<sock *>(pt->owner_data);
    if (skb->pkttype == PACKET_LOOPBACK || dev_net(dev) != sock_net(sk)) {
        consume_skb(skb);
        return 0;
    }
    if (skb_shared(skb)) {
        // This type rewrites the data pointer and the control block, so a shared frame is cloned
        // first. If the clone fails, the frame is lost to this socket without being counted here.
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        consume_skb(skb);
        skb = nskb;
        if (!skb)
            return 0;
    }
    skb_dst_drop(skb);
    // The legacy type always delivers the link header, so the data is moved back to the MAC header
    // without asking the device.
    skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
    sockaddr_pkt *spkt = &PACKET_SKB_CB(skb)->sa.pkt;
    spkt->spkt_family = dev->type;
    memset(spkt->spkt_device, 0, sizeof(spkt->spkt_device));
    strncpy(reinterpret_cast<char *>(spkt->spkt_device), dev->name, sizeof(spkt->spkt_device));
    spkt->spkt_protocol = skb->protocol.raw;
    if (sock_queue_rcv_skb_reason(sk, skb) == 0)
        return 0;
    kfree_skb(skb);
    return 0;
}

int packet_recvmsg(socket *sock, msghdr *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    int err = -EINVAL;
    int copied;
    size_t vnet_hdr_len = READ_ONCE(po->vnet_hdr_sz);
    unsigned int origlen = 0;
    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE))
        return -EINVAL;
    // The error queue carries transmit timestamps and has its own reader, so none of the receive
    // handling below applies.
    if (flags & MSG_ERRQUEUE)
        return sock_recv_errqueue(sk, msg, int(len), SOL_PACKET, PACKET_TX_TIMESTAMP);

    skbuff *skb = skb_recv_datagram(sk, unsigned(flags), &err);
    if (!skb)
        return err;
    // Taking a frame off the queue may have made room, so this is a moment to make the socket
    // eligible for rollover again.
    packet_rcv_try_clear_pressure(po);

    if (vnet_hdr_len) {
        if (len < vnet_hdr_len) {
            err = -EINVAL;
            goto out_free;
        }
        // The virtio header uses up the start of the caller's buffer, so the frame gets what is
        // left: of 110 bytes with a 10-byte header, 100.
        len -= vnet_hdr_len;
        virtio_net_hdr vh;
        if (virtio_net_hdr_from_skb(skb, &vh)) {
            err = -EINVAL;
            goto out_free;
        }
        // The buffer is zeroed, so a 12-byte header ends in two zero bytes after the 10 that are
        // filled in.
        u8 buf[12] = {};
        memcpy(buf, &vh, sizeof(vh));
        if (copy_to_iter(buf, vnet_hdr_len, &msg->msg_iter) != vnet_hdr_len) {
            err = -EFAULT;
            goto out_free;
        }
    }

    copied = int(skb->len);
    if (size_t(copied) > len) {
        copied = int(len);
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err)
        goto out_free;

    if (sock->type != SOCK_PACKET) {
        sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
        // The length shares its bytes with the family and protocol, so it must be read before
        // those are written.
        origlen = PACKET_SKB_CB(skb)->sa.origlen;
        sll->sll_family = AF_PACKET;
        sll->sll_protocol = (sock->type == SOCK_DGRAM ? vlan_get_protocol_dgram(skb) : skb->protocol).raw;
    }
    sock_recv_cmsgs(msg, sk, skb);

    if (msg->msg_name) {
        const size_t max_len = min(sizeof(skb->cb), sizeof(sockaddr_storage));
        int copy_len;
        if (sock->type == SOCK_PACKET) {
            copy_len = int(sizeof(sockaddr_pkt));
        } else {
            sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
            // An Ethernet address makes 12 + 6 = 18 bytes, less than the 20 of sockaddr_ll, so the
            // tail is zeroed and the length reported as 20. Longer hardware addresses extend past
            // the structure and are reported at their full size.
            copy_len = int(offsetof(sockaddr_ll, sll_addr)) + sll->sll_halen;
            if (copy_len < int(sizeof(sockaddr_ll))) {
                memset(static_cast<u8 *>(msg->msg_name) + offsetof(sockaddr_ll, sll_addr), 0,
                       sizeof(sll->sll_addr));
                msg->msg_namelen = int(sizeof(sockaddr_ll));
            } else {
                msg->msg_namelen = copy_len;
            }
        }
        if (size_t(copy_len) > max_len)
            copy_len = int(max_len);
        if (sock->type == SOCK_PACKET)
            msg->msg_namelen = copy_len;
        memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa, size_t(copy_len));
    }

    if (packet_sock_flag(po, PACKET_SOCK_AUXDATA)) {
        aux_data aux = {};
        aux.tp_status = TP_STATUS_USER;
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            aux.tp_status |= TP_STATUS_CSUMNOTREADY;
        else if (skb->pkttype != PACKET_OUTGOING && skb->ip_summed == CHECKSUM_UNNECESSARY)
            aux.tp_status |= TP_STATUS_CSUM_VALID;
        if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
            aux.tp_status |= TP_STATUS_GSO_TCP;
        // tp_len is the length before the filter trimmed the frame and tp_snaplen the length after
        // it, so a reader can spot truncation. For the legacy type tp_len is 0, since it saves no
        // original length.
        aux.tp_len = origlen;
        aux.tp_snaplen = skb->len;
        aux.tp_mac = 0;
        aux.tp_net = u16(skb_network_offset(skb));
        u16 tci;
        if (skb_vlan_tag_present(skb)) {
            aux.tp_vlan_tci = skb->vlan_tci;
            aux.tp_vlan_tpid = be16_to_cpu(skb->vlan_proto);
            aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        } else if (sock->type == SOCK_DGRAM && eth_type_vlan(skb->protocol) && packet_inband_vlan(skb, &tci)) {
            aux.tp_vlan_tci = tci;
            aux.tp_vlan_tpid = be16_to_cpu(skb->protocol);
            aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        }
        put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
    }

    // With a 1500-byte frame, a 10-byte header and a 110-byte buffer, the result is 110, or 1510
    // if the caller passed MSG_TRUNC to learn the real size.
    err = int(vnet_hdr_len) + ((flags & MSG_TRUNC) ? int(skb->len) : copied);
out_free:
    skb_free_datagram(sk, skb);
    return err;
}

unsigned int packet_poll(struct file *file, socket *sock, poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    unsigned int mask = datagram_poll(file, sock, wait);
    spin_lock_bh(&sk->sk_receive_queue.lock);
    if (po->rx_ring.pg_vec) {
        // The slot or block just before the head is the latest one filled. If it is no longer in
        // kernel hands, the reader has something to fetch.
        bool ready = po->tp_version == TPACKET_V3 ? prb_previous_blk_in_use(&po->rx_ring) != 0
                                                  : !packet_previous_frame(po, &po->rx_ring, TP_STATUS_KERNEL);
        if (ready)
            mask |= POLLIN | POLLRDNORM;
    }
    packet_rcv_try_clear_pressure(po);
    spin_unlock_bh(&sk->sk_receive_queue.lock);
    spin_lock_bh(&sk->sk_write_queue.lock);
    if (po->tx_ring.pg_vec) {
        // The transmit ring is writable when the slot at its head is available, judged under the
        // write queue's lock and not the receive lock.
        if (packet_current_frame(po, &po->tx_ring, TP_STATUS_AVAILABLE))
            mask |= POLLOUT | POLLWRNORM;
    }
    spin_unlock_bh(&sk->sk_write_queue.lock);
    return mask;
}

// ---- transmit --------------------------------------------------------------------------------

namespace {

bool packet_extra_vlan_len_allowed(const net_device *dev, skbuff *skb)
{
    // The frame may be one VLAN header longer than the MTU allows.
    if (dev->type != ARPHRD_ETHER || skb->len < ETH_HLEN)
        return false;
    // The MAC header is not set yet at this point in the send paths, and the type is read through
    // it at bytes 12 and 13.
    skb_reset_mac_header(skb);
    const u8 *d = skb_mac_header(skb);
    return u16(d[12] << 8 | d[13]) == ETH_P_8021Q;
}

u16 packet_pick_tx_queue(skbuff *skb)
{
    net_device *dev = skb->dev;
    skb->queue_index = 0; // the current processor, the only one
    int queue_index;
    if (dev->ops && dev->ops->ndo_select_queue) {
        queue_index = dev->ops->ndo_select_queue(dev, skb, nullptr);
        // A driver's choice is checked against the queues in use, as the number goes on to the
        // direct transmit; the unsigned comparison catches negative answers as well.
        if (unsigned(queue_index) >= dev->real_num_tx_queues) {
            pr_warn("af_packet: %s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
                    queue_index, int(dev->real_num_tx_queues));
            queue_index = 0;
        }
    } else {
        queue_index = netdev_pick_tx(dev, skb, nullptr);
    }
    return u16(queue_index);
}

} // namespace

int packet_xmit(const packet_sock *po, skbuff *skb)
{
    // The normal way goes through the queueing layer. Bypassing sockets hand the frame straight to
    // the device queue, so a busy device costs the frame.
    if (!packet_sock_flag(po, PACKET_SOCK_QDISC_BYPASS))
        return dev_queue_xmit(skb);
    u16 queue = packet_pick_tx_queue(skb);
    int ret = __dev_direct_xmit(skb, queue);
    if (ret == NETDEV_TX_BUSY) {
        // Not taken by the device: the frame is freed here.
        kfree_skb(skb);
        ret = NET_XMIT_DROP;
    }
    return ret;
}

namespace {

// Congestion notification counts as success, since the frame was accepted; other positive transmit
// codes become -ENOBUFS.
int net_xmit_errno(int e) { return e != NET_XMIT_CN ? -ENOBUFS : 0; }

void packet_set_tx_common(skbuff *skb, sock *sk, const sockcm_cookie *sockc, net_device *dev, be16 proto)
{
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sockc->priority;
    skb->mark = sockc->mark;
    skb->timestamp = s64(sockc->transmit_time);
    // The option-id bit is an internal marker of the control message cookie, so it is masked out
    // before the timestamp flags are translated.
    __sock_tx_timestamp(sockc->tsflags & ~SOCKCM_FLAG_TS_OPT_ID, &skb_shinfo(skb)->txflags);
    (void)sk;
}

void sockcm_init_packet(sockcm_cookie *sockc, const sock *sk)
{
    *sockc = {};
    // The socket's settings are the defaults; both send paths then let control messages override
    // them for one call.
    sockc->tsflags = READ_ONCE(sk->sk_tsflags);
    sockc->mark = READ_ONCE(sk->sk_mark);
    sockc->priority = READ_ONCE(sk->sk_priority);
}

// The destination of a send: the device (held) and protocol, from the address or the binding.
int packet_snd_dest(packet_sock *po, msghdr *msg, net_device **pdev, be16 *pproto, const u8 **paddr)
{
    sock *sk = &po->sk;
    auto *saddr = static_cast<sockaddr_ll *>(msg->msg_name);
    net_device *dev = nullptr;
    *paddr = nullptr;
    if (likely(!saddr)) {
        rcu_read_lock();
        // The cached device may be dropped by an unbind, so the reference is taken inside the read
        // section. On success the caller owns that reference and must put it; the error returns
        // leave none behind.
        dev = READ_ONCE(po->cached_dev);
        if (dev)
            dev_hold(dev);
        rcu_read_unlock();
        *pproto = po->num;
    } else {
        if (msg->msg_namelen < int(sizeof(sockaddr_ll)))
            return -EINVAL;
        // sll_halen comes from the sender and may claim more than the structure holds: 20 address
        // bytes need 12 + 20 = 32 bytes of name.
        if (msg->msg_namelen < int(saddr->sll_halen + offsetof(sockaddr_ll, sll_addr)))
            return -EINVAL;
        *pproto = be16{saddr->sll_protocol};
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
        if (sk->sk_type == SOCK_DGRAM) {
            // A cooked send builds the link header from this address, so the name must cover the
            // device's full address length, whatever sll_halen says.
            if (dev && msg->msg_namelen < int(dev->addr_len + offsetof(sockaddr_ll, sll_addr))) {
                netdev_put(dev);
                return -EINVAL;
            }
            *paddr = saddr->sll_addr;
        }
    }
    if (unlikely(!dev))
        return -ENXIO;
    if (unlikely(!(dev->flags & IFF_UP))) {
        netdev_put(dev);
        return -ENETDOWN;
    }
    *pdev = dev;
    return 0;
}

int packet_snd(socket *sock, msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    net_device *dev;
    be16 proto;
    const u8 *addr;
    int err = packet_snd_dest(po, msg, &dev, &proto, &addr);
    if (err)
        return err;
    sockcm_cookie sockc;
    virtio_net_hdr vnet_hdr = {};
    int vnet_hdr_sz = READ_ONCE(po->vnet_hdr_sz);
    bool has_vnet_hdr = false;
    int hlen, tlen, linear;
    int extra_len = 0;
    int reserve = 0;
    skbuff *skb = nullptr;
    int offset = 0;

    sockcm_init_packet(&sockc, sk);
    if (msg->msg_controllen) {
        err = sock_cmsg_send(sk, msg, &sockc);
        if (unlikely(err))
            goto out_unlock;
    }
    // Raw senders supply the link header themselves, so its length is allowed on top of the MTU.
    if (sock->type == SOCK_RAW)
        reserve = dev->hard_header_len;
    if (vnet_hdr_sz) {
        if (len < size_t(vnet_hdr_sz)) {
            err = -EINVAL;
            goto out_unlock;
        }
        if (copy_from_iter(&vnet_hdr, sizeof(vnet_hdr), &msg->msg_iter) != sizeof(vnet_hdr)) {
            err = -EFAULT;
            goto out_unlock;
        }
        // From here len counts the frame alone; the header is added back before returning, so that
        // the caller sees all its bytes as sent.
        len -= size_t(vnet_hdr_sz);
        err = packet_snd_vnet_parse(&vnet_hdr, len);
        if (err)
            goto out_unlock;
        // Just 10 bytes were read, so a 12-byte header needs its last two skipped or they would
        // become frame data.
        if (vnet_hdr_sz > int(sizeof(vnet_hdr)))
            iov_iter_advance(&msg->msg_iter, size_t(vnet_hdr_sz) - sizeof(vnet_hdr));
        has_vnet_hdr = true;
    }
    if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
        // No device here can send without a frame check sequence.
        err = -EPROTONOSUPPORT;
        goto out_unlock;
    }
    err = -EMSGSIZE;
    // First limit, before anything is allocated: with MTU 1500 and a 14-byte header, up to 1518
    // bytes pass. Segmentation frames are exempt, as they are cut up later.
    if (!vnet_hdr.gso_type && len > size_t(dev->mtu) + size_t(reserve) + VLAN_HLEN + size_t(extra_len))
        goto out_unlock;

    err = -ENOBUFS;
    hlen = int(ll_reserved_space(dev));
    tlen = dev->needed_tailroom;
    {
        int ll = int(dev->hard_header_len);
        // The linear part covers the larger of the virtio hdr_len and the link header, the latter
        // cut to the frame's length. With hdr_len 54, a 14-byte link header and 9000 bytes, 54 are
        // linear and 8946 go to fragments.
        linear = int(vnet_hdr.hdr_len) > (int(len) < ll ? int(len) : ll) ? int(vnet_hdr.hdr_len)
                                                                           : (int(len) < ll ? int(len) : ll);
        // A frame that fits a page together with its headroom is kept wholly linear, as is one
        // with nothing that must be linear.
        if (hlen + int(len) < int(PAGE_SIZE) || !linear)
            linear = int(len);
        // Fragments hold at most 32768 bytes each, matching the order 3 requested below with
        // 4096-byte pages. Whatever MAX_SKB_FRAGS of them cannot carry is moved to the linear
        // part.
        int minimum = int(len) - int(MAX_SKB_FRAGS) * 32768;
        if (linear < minimum)
            linear = minimum;
    }
    skb = sock_alloc_send_pskb(sk, unsigned(hlen + tlen + linear), len - unsigned(linear),
                               msg->msg_flags & MSG_DONTWAIT, &err, 3);
    if (skb == nullptr)
        goto out_unlock;
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    // The fragments are already counted in len; the linear part comes on top.
    skb->tail += linear;
    skb->len += unsigned(linear);
    err = -EINVAL;
    if (sock->type == SOCK_DGRAM) {
        // The return value is the length of the header just built, and the payload is then copied
        // in behind it.
        offset = dev_hard_header(skb, dev, be16_to_cpu(proto), addr, nullptr, unsigned(len));
        if (unlikely(offset < 0))
            goto out_free;
    } else if (reserve) {
        // Data moves back by the link header's length while the network header stays, so the
        // sender's own header lands in front of it.
        skb_reserve(skb, -reserve);
        // A device whose header length varies may get a short frame with a shorter header. The
        // network header is then put at the start of the data, so it cannot point beyond the
        // frame.
        if (len < size_t(reserve) + sizeof(u32) * 10 && dev->min_header_len != dev->hard_header_len)
            skb_reset_network_header(skb);
    }
    err = skb_copy_datagram_from_iter(skb, offset, &msg->msg_iter, int(len));
    if (err)
        goto out_free;
    if (sock->type == SOCK_RAW &&
        (!dev_validate_header(dev, reinterpret_cast<char *>(skb->data), int(len)) || !skb->len)) {
        err = -EINVAL;
        goto out_free;
    }
    // Second limit, now that the contents are known: with MTU 1500 and a 14-byte header, 1515 to
    // 1518 bytes pass only with a VLAN tag in the frame.
    if (!vnet_hdr.gso_type && len > size_t(dev->mtu) + size_t(reserve) + size_t(extra_len) &&
        !packet_extra_vlan_len_allowed(dev, skb)) {
        err = -EMSGSIZE;
        goto out_free;
    }
    packet_set_tx_common(skb, sk, &sockc, dev, proto);
    packet_parse_headers(skb, sock);
    if (has_vnet_hdr) {
        // Applied after packet_parse_headers, which would otherwise overwrite the transport header
        // that the checksum start sets.
        err = virtio_net_hdr_to_skb(skb, &vnet_hdr);
        if (err)
            goto out_free;
        len += size_t(vnet_hdr_sz);
    }
    skb_set_owner_w(skb, sk);
    // The frame belongs to the transmit path from here on, so a failure goes to the exit that puts
    // the device but does not free the frame.
    err = packet_xmit(po, skb);
    if (unlikely(err != 0)) {
        if (err > 0)
            err = net_xmit_errno(err);
        if (err)
            goto out_unlock;
    }
    netdev_put(dev);
    return int(len);

out_free:
    kfree_skb(skb);
out_unlock:
    netdev_put(dev);
    return err;
}

// ---- ring transmit -----------------------------------------------------------------------------

void *packet_tx_frame_data(packet_sock *po, void *frame, int tp_len, int *err)
{
    // Without sender offsets, data starts where the receive side keeps its address: right after
    // the aligned slot header. tp_hdrlen counts that address too, so it is taken off.
    unsigned int off_min = po->tp_hdrlen - sizeof(sockaddr_ll);
    unsigned int off_max = po->tx_ring.frame_size - unsigned(tp_len);
    unsigned int off;
    if (!packet_sock_flag(po, PACKET_SOCK_TX_HAS_OFF))
        return static_cast<u8 *>(frame) + off_min;
    switch (po->tp_version) {
    case TPACKET_V1:
        off = po->sk.sk_type == SOCK_DGRAM ? static_cast<frame_header_v1 *>(frame)->net
                                           : static_cast<frame_header_v1 *>(frame)->mac;
        break;
    case TPACKET_V2:
        off = po->sk.sk_type == SOCK_DGRAM ? static_cast<frame_header_v2 *>(frame)->net
                                           : static_cast<frame_header_v2 *>(frame)->mac;
        break;
    default:
        off = po->sk.sk_type == SOCK_DGRAM ? static_cast<frame_header_v3 *>(frame)->net
                                           : static_cast<frame_header_v3 *>(frame)->mac;
        break;
    }
    // A sender's offset may neither reach back into the slot header nor let tp_len bytes run past
    // the slot: in a 2048-byte slot, 1500 bytes must start at 548 or earlier.
    if (unlikely(off < off_min || off > off_max)) {
        *err = -EINVAL;
        return nullptr;
    }
    return static_cast<u8 *>(frame) + off;
}

int tpacket_frame_len(packet_sock *po, void *frame, int size_max)
{
    int tp_len;
    switch (po->tp_version) {
    case TPACKET_V3:
        // Transmit slots are of fixed size, so a version 3 header that links to a next frame by
        // offset is refused.
        if (static_cast<frame_header_v3 *>(frame)->next_offset != 0) {
            pr_warn_once("af_packet: variable sized slot not supported");
            return -EINVAL;
        }
        tp_len = int(static_cast<frame_header_v3 *>(frame)->len);
        break;
    case TPACKET_V2:
        tp_len = int(static_cast<frame_header_v2 *>(frame)->len);
        break;
    default:
        tp_len = int(static_cast<frame_header_v1 *>(frame)->len);
        break;
    }
    if (unlikely(tp_len > size_max)) {
        pr_err("af_packet: packet size is too long (%d > %d)\n", tp_len, size_max);
        return -EMSGSIZE;
    }
    return tp_len;
}

} // namespace

void tpacket_destruct_skb(skbuff *skb)
{
    packet_sock *po = pkt_sk(skb->sk);
    // Runs when the last holder lets go of a transmitted frame, possibly long after the send call.
    // If the ring is gone there is no slot to return, and just the memory accounting remains.
    if (likely(po->tx_ring.pg_vec)) {
        void *ph = *reinterpret_cast<void **>(skb->cb + sizeof(skb->cb) - sizeof(void *));
        atomic_dec(&po->tx_ring.pending);
        timespec64 ts;
        u32 ts_status = tpacket_get_timestamp(skb, &ts, READ_ONCE(po->tp_tstamp));
        if (ts_status) {
            switch (po->tp_version) {
            case TPACKET_V1:
                static_cast<frame_header_v1 *>(ph)->sec = u32(ts.tv_sec);
                static_cast<frame_header_v1 *>(ph)->usec = u32(ts.tv_nsec / 1000);
                break;
            case TPACKET_V2:
                static_cast<frame_header_v2 *>(ph)->sec = u32(ts.tv_sec);
                static_cast<frame_header_v2 *>(ph)->nsec = u32(ts.tv_nsec);
                break;
            default:
                static_cast<frame_header_v3 *>(ph)->sec = u32(ts.tv_sec);
                static_cast<frame_header_v3 *>(ph)->nsec = u32(ts.tv_nsec);
                break;
            }
            packet_flush_dcache_range(ph, 32);
        }
        // The status is written after the timestamps, since it hands the slot back to the sender.
        // Then a tpacket_snd waiting for frames in flight is woken.
        __packet_set_status(po, ph, int(TP_STATUS_AVAILABLE | ts_status));
        complete(&po->tx_completion);
    }
    sock_wfree(skb);
}

namespace {

// The last pointer-sized bytes of the control block remember the ring slot from tpacket_fill_skb
// until the destructor; code in between must leave them alone.
void *&tpacket_cookie(skbuff *skb) { return *reinterpret_cast<void **>(skb->cb + sizeof(skb->cb) - sizeof(void *)); }

// Builds a frame from a ring slot: the link header is copied, the rest of the data is attached
// as fragments of the ring's pages.
int tpacket_fill_skb(packet_sock *po, skbuff *skb, void *frame, net_device *dev, void *data, int tp_len,
                     be16 proto, const u8 *addr, int hlen, int copylen, const sockcm_cookie *sockc)
{
    socket *sock = po->sk.sk_socket;
    packet_set_tx_common(skb, &po->sk, sockc, dev, proto);
    tpacket_cookie(skb) = frame;
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    int to_write = tp_len;
    u8 *d = static_cast<u8 *>(data);
    if (sock->type == SOCK_DGRAM) {
        int err = dev_hard_header(skb, dev, be16_to_cpu(proto), addr, nullptr, unsigned(tp_len));
        if (unlikely(err < 0))
            return -EINVAL;
    } else if (copylen) {
        // The first copylen bytes are copied so that headers lie in memory the sender cannot
        // change any more. If the frame is shorter than copylen, the surplus is trimmed off again.
        int hdrlen = min(copylen, tp_len);
        skb_push(skb, unsigned(dev->hard_header_len));
        skb_put(skb, unsigned(copylen - int(dev->hard_header_len)));
        memcpy(skb->data, d, size_t(hdrlen));
        if (!dev_validate_header(dev, reinterpret_cast<char *>(skb->data), hdrlen))
            return -EINVAL;
        to_write -= hdrlen;
        d += hdrlen;
        if (hdrlen < copylen)
            skb_trim(skb, unsigned(hdrlen));
    }
    // The data may start in the middle of a page: 5000 bytes at offset 4000 of 4096-byte pages
    // become fragments of 96, 4096 and 808 bytes.
    unsigned int offset = unsigned(reinterpret_cast<uintptr_t>(d) & (PAGE_SIZE - 1));
    int len_max = int(PAGE_SIZE - offset);
    int len = to_write > len_max ? len_max : to_write;
    skb->data_len = unsigned(to_write);
    skb->len += unsigned(to_write);
    // The attached pages were not part of the allocation, so they are added to the frame's size
    // and the socket's charge alike; releasing the frame gives both back together.
    skb->truesize += unsigned(to_write);
    refcount_add(to_write, &po->sk.sk_wmem_alloc);
    while (likely(to_write)) {
        int nr_frags = skb_shinfo(skb)->nr_frags;
        if (unlikely(nr_frags >= int(MAX_SKB_FRAGS))) {
            pr_err("af_packet: Packet exceed the number of skb frags(%u)\n", unsigned(MAX_SKB_FRAGS));
            return -EFAULT;
        }
        void *vaddr = d;
        // Ring blocks may come from vmalloc or from the page allocator, and each needs its own way
        // to the page. The reference taken next keeps the page until the frame is released.
        page *pg = is_vmalloc_addr(vaddr) ? vmalloc_to_page(vaddr) : virt_to_page(vaddr);
        get_page(pg);
        flush_dcache_page(pg);
        skb_fill_page_desc(skb, nr_frags, pg, offset, unsigned(len));
        to_write -= len;
        d += len;
        offset = 0;
        len_max = int(PAGE_SIZE);
        len = to_write > len_max ? len_max : to_write;
    }
    packet_parse_headers(skb, sock);
    return tp_len;
}

int tpacket_snd(packet_sock *po, msghdr *msg)
{
    sock *sk = &po->sk;
    net_device *dev;
    be16 proto;
    const u8 *addr;
    int err, reserve = 0;
    int len_sum = 0;
    int status = TP_STATUS_AVAILABLE;
    int hlen, tlen, copylen = 0;
    long timeo = 0;
    bool need_wait;

    // Held for the whole call, waits included, so that the ring stays in place and other senders
    // cannot move its head.
    mutex_lock(&po->ring_mutex);
    if (unlikely(!po->tx_ring.pg_vec)) {
        err = -EBUSY;
        goto out;
    }
    err = packet_snd_dest(po, msg, &dev, &proto, &addr);
    if (err)
        goto out;
    {
        sockcm_cookie sockc;
        sockcm_init_packet(&sockc, sk);
        if (msg->msg_controllen) {
            err = sock_cmsg_send(sk, msg, &sockc);
            if (unlikely(err))
                goto out_put;
        }
        int vnet_hdr_sz = READ_ONCE(po->vnet_hdr_sz);
        if (po->sk.sk_socket->type == SOCK_RAW)
            reserve = dev->hard_header_len;
        // The slot's room after its header is the first bound, the MTU the second: 2048-byte slots
        // with data at 32 give 2016, which MTU 1500 and a 14-byte header lower to 1518.
        int size_max = int(po->tx_ring.frame_size) - int(po->tp_hdrlen - sizeof(sockaddr_ll));
        if (!vnet_hdr_sz && size_max > int(dev->mtu) + reserve + VLAN_HLEN)
            size_max = int(dev->mtu) + reserve + VLAN_HLEN;
        // Completions left over from earlier calls are forgotten, so they cannot cut the first
        // wait short.
        reinit_completion(&po->tx_completion);
        need_wait = !(msg->msg_flags & MSG_DONTWAIT);
        timeo = need_wait ? READ_ONCE(sk->sk_sndtimeo) : 0;
        // Each round sends the slot at the head. A blocking call goes on until no slot asks to be
        // sent and no frame is in flight; a nonblocking one stops at the first slot without a
        // request. The continue statements below lead to that test.
        do {
            void *ph = packet_current_frame(po, &po->tx_ring, TP_STATUS_SEND_REQUEST);
            if (unlikely(ph == nullptr)) {
                if (need_wait && atomic_read(&po->tx_ring.pending)) {
                    // The time left over is carried into the next wait, so the send timeout bounds
                    // all waits of the call together.
                    timeo = wait_for_completion_interruptible_timeout(&po->tx_completion, timeo);
                    if (timeo <= 0) {
                        err = !timeo ? -ETIMEDOUT : -ERESTARTSYS;
                        goto out_put;
                    }
                }
                continue;
            }
            skbuff *skb = nullptr;
            int tp_len = tpacket_frame_len(po, ph, size_max);
            void *data = nullptr;
            virtio_net_hdr vnet_hdr = {};
            if (tp_len < 0)
                goto tpacket_error;
            status = TP_STATUS_SEND_REQUEST;
            hlen = int(ll_reserved_space(dev));
            tlen = dev->needed_tailroom;
            {
                int e = 0;
                data = packet_tx_frame_data(po, ph, tp_len, &e);
                if (!data) {
                    tp_len = e;
                    goto tpacket_error;
                }
            }
            if (vnet_hdr_sz) {
                // The header is copied out of the shared slot before it is checked, so the values
                // checked are the ones applied later.
                memcpy(&vnet_hdr, data, sizeof(vnet_hdr));
                data = static_cast<u8 *>(data) + vnet_hdr_sz;
                tp_len -= vnet_hdr_sz;
                if (tp_len < 0 || packet_snd_vnet_parse(&vnet_hdr, size_t(tp_len))) {
                    tp_len = -EINVAL;
                    goto tpacket_error;
                }
                copylen = vnet_hdr.hdr_len;
            }
            // At least the link header is copied, and more if the virtio header asks for it. The
            // allocation has room for that part alone, as the rest of the frame stays in the ring.
            copylen = max(copylen, int(dev->hard_header_len));
            skb = sock_alloc_send_pskb(sk, unsigned(hlen + tlen + int(sizeof(sockaddr_ll)) +
                                                    (copylen - int(dev->hard_header_len))),
                                       0, !need_wait, &err, 0);
            if (unlikely(skb == nullptr)) {
                // Slots sent earlier in this call are reported by their byte total in place of the
                // allocation error.
                if (likely(len_sum > 0))
                    err = len_sum;
                goto out_status;
            }
            tp_len = tpacket_fill_skb(po, skb, ph, dev, data, tp_len, proto, addr, hlen, copylen, &sockc);
            if (likely(tp_len >= 0) && tp_len > int(dev->mtu) + reserve && !vnet_hdr_sz &&
                !packet_extra_vlan_len_allowed(dev, skb))
                tp_len = -EMSGSIZE;
            if (unlikely(tp_len < 0)) {
            tpacket_error:
                // In loss mode a bad slot is given back, the head moves on and sending continues.
                // Otherwise the slot is marked as wrongly formatted, the head stays on it and the
                // call ends with the error.
                if (packet_sock_flag(po, PACKET_SOCK_TP_LOSS)) {
                    __packet_set_status(po, ph, TP_STATUS_AVAILABLE);
                    packet_increment_head(&po->tx_ring);
                    kfree_skb(skb);
                    continue;
                }
                status = TP_STATUS_WRONG_FORMAT;
                err = tp_len;
                goto out_status_skb;
            }
            if (vnet_hdr_sz && virtio_net_hdr_to_skb(skb, &vnet_hdr)) {
                tp_len = -EINVAL;
                goto tpacket_error;
            }
            // Set once the frame has passed its checks: the error paths above free frames without
            // involving the slot, while from here release of the frame returns the slot.
            skb->destructor = tpacket_destruct_skb;
            // Status and pending count must change before the frame is handed over, because the
            // destructor can run inside packet_xmit and undoes both.
            __packet_set_status(po, ph, TP_STATUS_SENDING);
            atomic_inc(&po->tx_ring.pending);
            status = TP_STATUS_SEND_REQUEST;
            err = packet_xmit(po, skb);
            if (unlikely(err != 0)) {
                if (err > 0)
                    err = net_xmit_errno(err);
                // An available slot shows that the frame was already released, so the failure is
                // reported and the head stays. Otherwise the slot is still to be returned by the
                // destructor, and the loss is treated like congestion.
                if (err && __packet_get_status(po, ph) == TP_STATUS_AVAILABLE) {
                    skb = nullptr;
                    goto out_status;
                }
                err = 0;
            }
            packet_increment_head(&po->tx_ring);
            len_sum += tp_len;
            continue;
        out_status_skb:
            kfree_skb(skb);
            __packet_set_status(po, ph, status);
            goto out_put;
        } while (need_wait ? (packet_current_frame(po, &po->tx_ring, TP_STATUS_SEND_REQUEST) ||
                              atomic_read(&po->tx_ring.pending))
                           : packet_current_frame(po, &po->tx_ring, TP_STATUS_SEND_REQUEST) != nullptr);
        err = len_sum;
        goto out_put;
    }
out_status:
out_put:
    netdev_put(dev);
out:
    mutex_unlock(&po->ring_mutex);
    return err;
}

} // namespace

int packet_sendmsg(socket *sock, msghdr *msg, size_t len)
{
    packet_sock *po = pkt_sk(sock->sk);
    // Once a transmit ring exists, a send call just starts the transmission of its slots; the
    // message's data is not used, but its address and control messages are.
    if (READ_ONCE(po->tx_ring.pg_vec))
        return tpacket_snd(po, msg);
    return packet_snd(sock, msg, len);
}

int packet_sendmsg_spkt(socket *sock, msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    auto *saddr = static_cast<sockaddr_pkt *>(msg->msg_name);
    skbuff *skb = nullptr;
    net_device *dev;
    sockcm_cookie sockc;
    be16 proto = be16{0};
    int err;
    int extra_len = 0;

    if (saddr) {
        if (msg->msg_namelen < int(sizeof(sockaddr)))
            return -EINVAL;
        // The protocol lies behind the device name, so it is read just when the name has the full
        // length; otherwise it stays 0.
        if (msg->msg_namelen == int(sizeof(sockaddr_pkt)))
            proto = be16{saddr->spkt_protocol};
    } else {
        return -ENOTCONN;
    }
    // The name comes from the sender and may fill the field, so its last byte is forced to 0
    // before the lookup.
    saddr->spkt_device[sizeof(saddr->spkt_device) - 1] = 0;

    rcu_read_lock();
    dev = dev_get_by_name_rcu(sock_net(sk), reinterpret_cast<const char *>(saddr->spkt_device));
    err = -ENODEV;
    if (dev == nullptr)
        goto out_unlock;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_unlock;
    if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
        err = -EPROTONOSUPPORT;
        goto out_unlock;
    }
    err = -EMSGSIZE;
    if (len > size_t(dev->mtu) + dev->hard_header_len + VLAN_HLEN + size_t(extra_len))
        goto out_unlock;
    // The allocation below may sleep, which is not allowed inside the read section, so a reference
    // takes over the protection of the device.
    dev_hold(dev);
    rcu_read_unlock();
    {
        size_t reserved = ll_reserved_space(dev);
        int tlen = dev->needed_tailroom;
        skb = sock_wmalloc(sk, len + reserved + size_t(tlen), 0, GFP_KERNEL);
        err = -ENOBUFS;
        if (skb == nullptr)
            goto out_put;
        skb_reserve(skb, int(reserved));
        skb_reset_network_header(skb);
        if (dev->header_ops) {
            // The sender's data begins with the link header, so data and tail move back into the
            // headroom and the network header stays right behind it. A frame shorter than the
            // header has its network header put at the start instead.
            skb->data -= dev->hard_header_len;
            skb->tail -= dev->hard_header_len;
            if (len < dev->hard_header_len)
                skb_reset_network_header(skb);
        }
        err = -EFAULT;
        if (copy_from_iter(skb_put(skb, unsigned(len)), len, &msg->msg_iter) != len)
            goto out_free;
        err = -EINVAL;
        if (!dev_validate_header(dev, reinterpret_cast<char *>(skb->data), int(len)) || !skb->len)
            goto out_free;
        // As in packet_snd, the last 4 bytes above the MTU are granted just to a frame that
        // carries a VLAN tag.
        if (len > size_t(dev->mtu) + dev->hard_header_len + size_t(extra_len) &&
            !packet_extra_vlan_len_allowed(dev, skb)) {
            err = -EMSGSIZE;
            goto out_free;
        }
        sockcm_init_packet(&sockc, sk);
        if (msg->msg_controllen) {
            err = sock_cmsg_send(sk, msg, &sockc);
            if (unlikely(err))
                goto out_free;
        }
        packet_set_tx_common(skb, sk, &sockc, dev, proto);
        packet_parse_headers(skb, sock);
        // The result of the transmission is not passed on: once queued, the full length is
        // returned even if the frame is dropped later.
        dev_queue_xmit(skb);
        netdev_put(dev);
        return int(len);
    }
out_unlock:
    rcu_read_unlock();
    return err;
out_free:
    kfree_skb(skb);
out_put:
    netdev_put(dev);
    return err;
}

} // namespace vorel
