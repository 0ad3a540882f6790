// TCP's segmentation and receive-offload callbacks: splitting a large segment into segments of
// the negotiated size (sequence numbers, flags and checksums per segment, socket memory moved
// to the last one) and merging consecutive segments of one connection, with the IPv4 entry
// points.  The version-independent parts serve IPv6 too.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_offload.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock.h>
#include <vorel/sock_ts.h>
#include <vorel/tcp_skb.h>
#include <uapi/vorel/in.h>

namespace vorel {

namespace {

// The header word at offset 12 (data offset, flags, window), host order, and its flag bits.
constexpr u32 TCP_FLAG_FIN = u32(TCPHDR_FIN) << 16, TCP_FLAG_SYN = u32(TCPHDR_SYN) << 16,
              TCP_FLAG_RST = u32(TCPHDR_RST) << 16, TCP_FLAG_PSH = u32(TCPHDR_PSH) << 16,
              TCP_FLAG_URG = u32(TCPHDR_URG) << 16;

inline u32 rd32(const void *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
// One 32-bit read covers the data offset and flags in the upper half and the window in the lower
// half, so comparing two of these words, as tcp_gro_receive does, also catches a changed header
// length or window.
inline u32 tcp_flag_word(const tcphdr *th) { return be32_to_cpu(be32{rd32(&th->doff_flags)}); }
inline void tcp_flag_word_or(tcphdr *th, u32 bits)
{
    th->doff_flags |= cpu_to_be16(u16(bits >> 16));
}

// Moves the transmit-timestamp request to the segment holding the requested byte.
void tcp_gso_tstamp(skbuff *skb, skbuff *gso_skb, u32 seq, unsigned int mss)
{
    u8 flags = skb_shinfo(gso_skb)->txflags & SKBTX_ANY_TSTAMP;
    u32 ts_seq = skb_shinfo(gso_skb)->tskey;
    while (skb) {
        // seq + mss is the first sequence number after this segment, so the request lands on the
        // first segment that ends past ts_seq. With seq 1000, mss 1000 and ts_seq 2500, 2500 is
        // not before 2000 but is before 3000, so the second segment gets it.
        if (before(ts_seq, seq + mss)) {
            skb_shinfo(skb)->txflags |= flags;
            skb_shinfo(skb)->tskey = ts_seq;
            return;
        }
        skb = skb->next;
        seq += mss;
    }
}

// Adds the change of one 32-bit word (from, to: as stored) to a checksum field.
void csum_field_replace4(be16 *field, u32 from, u32 to)
{
    u32 fh = be32_to_cpu(be32{from}), th = be32_to_cpu(be32{to});
    // One's-complement update that needs no other packet byte: complement of the field,
    // complements of the old halves, then the new halves. With field 0x1234, from 0x00010002 and
    // to 0x00010003 the sum is 0x2edca, folds to 0xedcc and is stored as 0x1233.
    u32 sum = u32(u16(~be16_to_cpu(*field))) + u16(~(fh >> 16)) + u16(~fh) + (th >> 16) + (th & 0xffff);
    sum = (sum & 0xffff) + (sum >> 16);
    // The first fold can carry again (0x3ffff becomes 0x10002), so a second one is needed before
    // the value fits 16 bits.
    sum = (sum & 0xffff) + (sum >> 16);
    *field = cpu_to_be16(u16(~sum));
}

// Rewrites one 32-bit word of a segment, patching the transport checksum and, when given, the
// IPv4 header checksum.
void csum_patch_word(u8 *word, const u8 *to, be16 *check, be16 *ip_check)
{
    u32 from = rd32(word);
    u32 nw = rd32(to);
    if (from == nw)
        return;
    if (check)
        csum_field_replace4(check, from, nw);
    if (ip_check)
        csum_field_replace4(ip_check, from, nw);
    __builtin_memcpy(word, &nw, 4);
}

} // namespace

// Gives every later segment of a fragment-list split the first one's addresses and ports when
// the merged packets were rewritten as one (their first two segments differ).
void inet_gso_segment_list_fixup(skbuff *segs, bool is_ipv6, bool is_udp)
{
    if (!segs || !segs->next)
        return;
    u8 *th = skb_transport_header(segs), *th2 = skb_transport_header(segs->next);
    // The first header word holds both ports, in TCP as in UDP, so one compare covers them.
    bool differ = rd32(th) != rd32(th2);
    if (is_ipv6) {
        // The destination address directly follows the source address, so 32 bytes cover both.
        differ |= __builtin_memcmp(&ipv6_hdr(segs)->saddr, &ipv6_hdr(segs->next)->saddr, 32) != 0;
    } else {
        differ |= ip_hdr(segs)->saddr != ip_hdr(segs->next)->saddr || ip_hdr(segs)->daddr != ip_hdr(segs->next)->daddr;
    }
    if (!differ)
        return;
    for (skbuff *seg = segs->next; seg; seg = seg->next) {
        u8 *t = skb_transport_header(seg);
        be16 *check = reinterpret_cast<be16 *>(t + (is_udp ? 6 : 16));
        // In UDP a zero checksum means that none was computed. It has to stay zero, so the patches
        // below then leave the transport sum alone.
        bool udp_zero = is_udp && !*check;
        // The port word: in the transport checksum only.
        csum_patch_word(t, th, udp_zero ? nullptr : check, nullptr);
        if (is_ipv6) {
            auto *a = reinterpret_cast<u8 *>(&ipv6_hdr(seg)->saddr), *b = reinterpret_cast<u8 *>(&ipv6_hdr(segs)->saddr);
            for (int i = 0; i < 32; i += 4)
                csum_patch_word(a + i, b + i, udp_zero ? nullptr : check, nullptr);
        } else {
            iphdr *iph = ip_hdr(seg);
            iphdr *first = ip_hdr(segs);
            // IPv4 addresses count both in the transport pseudo-header and in the IPv4 header
            // checksum, so both are patched. The IPv6 branch passes no second checksum because
            // that header has none.
            csum_patch_word(reinterpret_cast<u8 *>(&iph->saddr), reinterpret_cast<u8 *>(&first->saddr),
                            udp_zero ? nullptr : check, &iph->check);
            csum_patch_word(reinterpret_cast<u8 *>(&iph->daddr), reinterpret_cast<u8 *>(&first->daddr),
                            udp_zero ? nullptr : check, &iph->check);
        }
        // A patched sum that comes out as zero would read as "no checksum", so it is sent in its
        // other one's-complement form, all ones.
        if (is_udp && !udp_zero && !*check)
            *check = cpu_to_be16(0xffff);
    }
}

// ---- segmentation ----

skbuff *tcp_gso_segment(skbuff *skb, netdev_features_t features)
{
    // The buffer's data must start at the TCP header, and its checksum field must hold the
    // pseudo-header sum for the whole length, which tcp4_gso_segment prepares. The result is an
    // error pointer for unusable geometry, null when the device will do the split, else the list
    // of segments.
    skbuff *segs = static_cast<skbuff *>(ERR_PTR(-EINVAL));
    skbuff *gso_skb = skb;
    tcphdr *th = tcp_hdr(skb);
    unsigned int thlen = tcp_hdr_doff(th) * 4;
    if (thlen < sizeof(tcphdr))
        return segs;
    if (skb->csum_start != skb->transport_header)
        return segs;
    if (!pskb_may_pull(skb, thlen))
        return segs;
    // Taken before the pull, so it is the complement of header plus payload, the length that went
    // into the pseudo-header sum. Adding it together with a new length swaps one length for the
    // other.
    u32 oldlen = ~skb->len;
    skb_pull(skb, thlen);
    unsigned int mss = skb_shinfo(skb)->gso_size;
    if (skb->len <= mss)
        return segs;

    if (inet_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
        // The device segments it: only the count is recomputed (the source may be untrusted).
        skb_shinfo(skb)->gso_segs = u16((skb->len + mss - 1) / mss);
        return nullptr;
    }

    bool copy_destructor = gso_skb->destructor == tcp_wfree;
    bool ooo_okay = gso_skb->ooo_okay;
    skb->ooo_okay = 0;
    segs = skb_segment(skb, features);
    if (IS_ERR(segs))
        return segs;
    segs->ooo_okay = ooo_okay;
    // The pieces may themselves still be large segments for the device. One piece then spans
    // several sizes, and the sequence step must match: mss 1000 with gso_segs 4 steps by 4000.
    if (skb_is_gso(segs))
        mss *= skb_shinfo(segs)->gso_segs;
    bool keep_cwr = skb_shinfo(gso_skb)->gso_type & SKB_GSO_TCP_ACCECN;

    // With a 20-byte header, 3000 bytes of payload and mss 1000, this is ~3020 + 1020, which
    // equals ~2000: the stored sum drops by 2000, from length 3020 to 1020. One value serves each
    // segment but the last, as they share that length.
    wsum delta = oldlen + thlen + mss;
    skb = segs;
    th = tcp_hdr(skb);
    u32 seq = be32_to_cpu(th->seq);
    if (skb_shinfo(gso_skb)->txflags & SKBTX_SW_TSTAMP)
        tcp_gso_tstamp(segs, gso_skb, seq, mss);
    u16 newcheck = u16(~csum_fold(csum_add(be16_to_cpu(th->check), delta)));
    unsigned int sum_truesize = 0;
    while (skb->next) {
        // FIN and PSH apply to the end of the data, so they are cleared here and survive on the
        // last segment, which this loop doesn't touch.
        th->doff_flags = th->doff_flags & ~cpu_to_be16(TCPHDR_FIN | TCPHDR_PSH);
        th->check = cpu_to_be16(newcheck);
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            gso_reset_checksum(skb, u16(~newcheck));
        else
            th->check = cpu_to_be16(gso_make_checksum(skb, u16(~newcheck)));
        seq += mss;
        if (copy_destructor) {
            skb->destructor = gso_skb->destructor;
            skb->sk = gso_skb->sk;
            sum_truesize += skb->truesize;
        }
        skb = skb->next;
        th = tcp_hdr(skb);
        th->seq = cpu_to_be32(seq);
        // CWR is a one-time signal in classic ECN and stays on the first segment alone. Under
        // AccECN the bit is part of a counter field, so the segments keep it.
        if (!keep_cwr)
            th->doff_flags = th->doff_flags & ~cpu_to_be16(TCPHDR_CWR);
    }

    // The last segment takes the socket's ownership, so its small-queue callback runs when the
    // last piece is freed; the write allocation follows the memory the segments hold.
    if (copy_destructor) {
        sock *sk = gso_skb->sk;
        gso_skb->sk = skb->sk;
        skb->sk = sk;
        auto d = gso_skb->destructor;
        gso_skb->destructor = skb->destructor;
        skb->destructor = d;
        sum_truesize += skb->truesize;
        // sk_wmem_alloc already counts the original buffer's truesize, so just the difference is
        // booked: segments totalling 9000 against an original of 8000 add 1000.
        int diff = int(sum_truesize) - int(gso_skb->truesize);
        if (diff >= 0)
            refcount_add(diff, &skb->sk->sk_wmem_alloc);
        else
            WARN_ON_ONCE(refcount_sub_and_test(-diff, &skb->sk->sk_wmem_alloc));
    }

    // The last segment may be shorter than the rest, so its length is measured from the buffer:
    // linear bytes from the TCP header to the tail plus the bytes in fragments.
    delta = oldlen + u32(skb->tail - skb_transport_header(skb)) + skb->data_len;
    u16 last = u16(~csum_fold(csum_add(be16_to_cpu(th->check), delta)));
    th->check = cpu_to_be16(last);
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        gso_reset_checksum(skb, u16(~last));
    else
        th->check = cpu_to_be16(gso_make_checksum(skb, u16(~last)));
    return segs;
}

skbuff *tcp4_gso_segment(skbuff *skb, netdev_features_t features)
{
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    if (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST) {
        tcphdr *th = tcp_hdr(skb);
        // Splitting along the fragment list works while the head still holds exactly one segment's
        // payload. Otherwise the ordinary path runs, and CHECKSUM_NONE makes the code below seed
        // the checksum afresh.
        if (skb_pagelen(skb) - tcp_hdr_doff(th) * 4 == skb_shinfo(skb)->gso_size &&
            !(skb_shinfo(skb)->gso_type & SKB_GSO_DODGY)) {
            skbuff *segs = skb_segment_list(skb, features, skb->mac_len);
            if (!IS_ERR(segs))
                inet_gso_segment_list_fixup(segs, false, false);
            return segs;
        }
        skb->ip_summed = CHECKSUM_NONE;
    }
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        const iphdr *iph = ip_hdr(skb);
        tcphdr *th = tcp_hdr(skb);
        th->check = cpu_to_be16(u16(~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, 0)));
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = skb->transport_header;
        skb->csum_offset = offsetof(tcphdr, check);
    }
    return tcp_gso_segment(skb, features);
}

// ---- receive merging ----

tcphdr *tcp_gro_pull_header(skbuff *skb)
{
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + sizeof(tcphdr);
    auto *th = static_cast<tcphdr *>(skb_gro_header(skb, hlen, off));
    if (!th)
        return nullptr;
    unsigned int thlen = tcp_hdr_doff(th) * 4;
    if (thlen < sizeof(tcphdr))
        return nullptr;
    hlen = off + thlen;
    if (!skb_gro_may_pull(skb, hlen)) {
        // The slow path can move the header into the linear area, so th has to be fetched again;
        // the earlier pointer may no longer be the right one.
        th = static_cast<tcphdr *>(skb_gro_header_slow(skb, hlen, off));
        if (!th)
            return nullptr;
    }
    skb_gro_pull(skb, thlen);
    return th;
}

skbuff *tcp_gro_lookup(list_head *head, tcphdr *th)
{
    for (skbuff *p : list_entries(head, &skbuff::list)) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        const tcphdr *th2 = tcp_hdr(p);
        if (rd32(&th->source) ^ rd32(&th2->source)) {
            // Clearing the mark takes this held packet out of consideration for the rest of the
            // merge attempt.
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        return p;
    }
    return nullptr;
}

list_head *tcp_gro_receive(list_head *head, skbuff *skb, tcphdr *th)
{
    unsigned int thlen = tcp_hdr_doff(th) * 4;
    unsigned int len = skb_gro_len(skb);
    u32 flags = tcp_flag_word(th);
    unsigned int mss = 1;
    int flush = 1;
    list_head *pp = nullptr;
    skbuff *p = tcp_gro_lookup(head, th);
    if (p) {
        tcphdr *th2 = tcp_hdr(p);
        flush = (flags ^ tcp_flag_word(th2)) & ~(TCP_FLAG_FIN | TCP_FLAG_PSH) ? 1 : 0;
        flush |= th->ack_seq != th2->ack_seq;
        for (unsigned int i = sizeof(tcphdr); i < thlen; i += 4)
            flush |= rd32(reinterpret_cast<u8 *>(th) + i) != rd32(reinterpret_cast<u8 *>(th2) + i);
        flush |= gro_network_flush(th, th2, p, skb) != 0;
        mss = skb_shinfo(p)->gso_size;
        if (skb_is_gso(skb))
            flush |= mss != skb_shinfo(skb)->gso_size;
        else
            flush |= (len - 1) >= mss;
        // The new segment must begin exactly where the held data ends, so a gap, an overlap or a
        // reordered segment is not merged.
        flush |= (be32_to_cpu(th2->seq) + skb_gro_len(p)) != be32_to_cpu(th->seq);

        if (NAPI_GRO_CB(p)->is_flist) {
            flush |= flags != tcp_flag_word(th2);
            flush |= skb->ip_summed != p->ip_summed;
            flush |= skb->csum_level != p->csum_level;
            flush |= NAPI_GRO_CB(p)->count >= 64;
            skb_set_network_header(skb, int(skb_gro_receive_network_offset(skb)));
            // Setting mss to 1 after a refused merge makes the length test below catch just an
            // empty segment, so the unmerged packet can itself be held as the start of a new
            // train.
            if (flush || skb_gro_receive_list(p, skb))
                mss = 1;
        } else if (flush || skb_gro_receive(p, skb)) {
            mss = 1;
        } else {
            tcp_flag_word_or(th2, flags & (TCP_FLAG_FIN | TCP_FLAG_PSH));
        }
    }
    // A short segment, or one with flags that end a train, flushes (recomputed, not accumulated).
    if (skb_is_gso(skb))
        flush = len != unsigned(NAPI_GRO_CB(skb)->count) * skb_shinfo(skb)->gso_size;
    else
        flush = len < mss;
    flush |= (flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN)) != 0;
    // The held packet is returned to the caller when the new one is not marked as part of its
    // flow, or when this segment ends the train.
    if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
        pp = &p->list;
    NAPI_GRO_CB(skb)->flush |= u16(flush != 0);
    return pp;
}

void tcp_gro_complete(skbuff *skb)
{
    tcphdr *th = tcp_hdr(skb);
    skb->csum_start = u16(reinterpret_cast<u8 *>(th) - skb->head);
    skb->csum_offset = offsetof(tcphdr, check);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
    if (NAPI_GRO_CB(skb)->ip_fixedid & 1)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_FIXEDID_OUTER;
    if (NAPI_GRO_CB(skb)->ip_fixedid & 2)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_FIXEDID_INNER;
    // Resegmentation keeps CWR on every segment of a train that carried it.
    if (tcp_hdr_flags(th) & TCPHDR_CWR)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ACCECN;
    if (skb->encapsulation)
        skb->inner_transport_header = skb->transport_header;
}

// The fragment-list choice: inherited from a held packet of the same ports, else on when no
// connection of this host matches (the packet is forwarded).
// The caller tested the device's fragment-list feature.
static void tcp4_check_fraglist_gro(list_head *head, skbuff *skb, tcphdr *th)
{
    if (skbuff *p = tcp_gro_lookup(head, th)) {
        NAPI_GRO_CB(skb)->is_flist = NAPI_GRO_CB(p)->is_flist;
        return;
    }
    auto *iph = static_cast<const iphdr *>(skb_gro_header_fast(skb, skb_gro_receive_network_offset(skb)));
    if (!NAPI_GRO_CB(skb)->frag0)
        iph = reinterpret_cast<const iphdr *>(skb->data + skb_gro_receive_network_offset(skb));
    sock *sk = __inet_lookup_established(dev_net(skb->dev), iph->saddr, th->source.raw, iph->daddr,
                                         be16_to_cpu(th->dest), skb->dev->ifindex, 0);
    // No established socket means the packet is on its way through this host. The lookup's
    // reference is dropped at once, since just the answer matters.
    NAPI_GRO_CB(skb)->is_flist = !sk;
    if (sk)
        sock_gen_put(sk);
}

// The IPv4 header of this merge layer.
static const iphdr *tcp4_gro_iph(skbuff *skb)
{
    unsigned int off = skb_gro_receive_network_offset(skb);
    if (NAPI_GRO_CB(skb)->frag0 && skb_gro_may_pull(skb, off + sizeof(iphdr)))
        return static_cast<const iphdr *>(skb_gro_header_fast(skb, off));
    return reinterpret_cast<const iphdr *>(skb->data + off);
}

list_head *tcp4_gro_receive(list_head *head, skbuff *skb)
{
    if (!NAPI_GRO_CB(skb)->flush) {
        // A checksum the device verified needs no pseudo-header sum.
        if (!skb_gro_checksum_validate_needed(skb, false, 1)) {
            skb_gro_incr_csum_unnecessary(skb);
        } else {
            const iphdr *iph = tcp4_gro_iph(skb);
            wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_TCP, 0);
            if (__skb_gro_checksum_validate_complete(skb, psum)) {
                // A packet that fails the checksum is kept out of merging, so it can't spoil the
                // data of a held train.
                NAPI_GRO_CB(skb)->flush = 1;
                return nullptr;
            }
        }
    }
    tcphdr *th = tcp_gro_pull_header(skb);
    if (!th) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    if (unlikely(skb->dev && (skb->dev->features & NETIF_F_GRO_FRAGLIST)))
        tcp4_check_fraglist_gro(head, skb, th);
    return tcp_gro_receive(head, skb, th);
}

int tcp4_gro_complete(skbuff *skb, int thoff)
{
    unsigned int noff = skb->encapsulation ? NAPI_GRO_CB(skb)->inner_network_offset : NAPI_GRO_CB(skb)->network_offset;
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data + noff);
    skb_set_transport_header(skb, thoff);
    tcphdr *th = tcp_hdr(skb);
    // Fragment-list packets keep their own headers and checksums, so they need just the type, the
    // count and the verified mark, and return before a pseudo-header sum would overwrite the first
    // one's checksum.
    if (NAPI_GRO_CB(skb)->is_flist) {
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_TCPV4;
        skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
        skb_incr_checksum_unnecessary(skb);
        return 0;
    }
    th->check = cpu_to_be16(u16(~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - unsigned(thoff), IPPROTO_TCP, 0)));
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4;
    tcp_gro_complete(skb);
    return 0;
}

} // namespace vorel
