// TCP output: the segment as it leaves the host (header, options, window field, ECN marks,
// checksum seed), the transmit loop with its gates (pacing, congestion window, peer window,
// Nagle, deferral of large segments, small-queue limit), segment sizing and path-MTU probing,
// the window this side offers, the control segments (SYN, SYN-ACK, ACK, FIN, RST, probes) and
// retransmission with the buffer surgery it needs.
//
// Every routine runs with the socket owned by the caller or under its spin lock in bottom-half
// context; tcp_wfree alone runs wherever a sent buffer is freed and touches only atomics and
// the small-queue list (with interrupts off).
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>
#include <vorel/bug.h>
#include <vorel/dst.h>
#include <vorel/gso.h>
#include <vorel/hrtimer.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/interrupt.h>
#include <vorel/ip.h>
#include <vorel/jiffies.h>
#include <vorel/module.h>
#include <vorel/netns_ipv4.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/route.h>
#include <vorel/sch_generic.h>
#include <vorel/snmp.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <vorel/page-flags.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/uio.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_skb.h>
#include <vorel/timekeeping.h>
#include <vorel/workqueue.h>

namespace vorel {

// ---- small helpers -------------------------------------------------------------------------------

static inline bool tcp_in_urgent_mode(const tcp_sock *tp) { return tp->snd_up != tp->snd_una; }

static inline u32 tcp_wnd_end(const tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }

static inline bool tcp_skb_is_last(const sock *sk, const skbuff *skb)
{
    // The queue is circular and its head stands in for a buffer, so the last buffer's next points
    // back at the head. A compare with null would run past the end.
    return skb->next == reinterpret_cast<const skbuff *>(&sk->sk_write_queue);
}

// Buffer clock types (skbuff::tstamp_type).
constexpr u8 SKB_CLOCK_MONOTONIC = 1;

// The segmentation type that keeps the ACE bits on every piece (device feature 35, the
// segmentation types starting at feature 16).
constexpr u32 TCP_GSO_ACCECN = 1u << 19;

// What the socket's congestion control asks of ECN.
static inline u32 tcp_ca_flags(const sock *sk)
{
    const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
    return ca ? ca->flags : 0;
}
static inline bool tcp_ca_needs_ecn(const sock *sk) { return tcp_ca_flags(sk) & TCP_CONG_NEEDS_ECN; }
static inline bool tcp_ca_needs_accecn(const sock *sk) { return tcp_ca_flags(sk) & TCP_CONG_NEEDS_ACCECN; }
static inline bool tcp_ca_wants_ect1(const sock *sk) { return tcp_ca_flags(sk) & TCP_CONG_ECT_1_NEGOTIATION; }

static inline dst_entry *tcp_sk_dst(const sock *sk) { return sk->sk_dst_cache; }

// A buffer whose payload is only borrowed user pages.
static inline bool skb_pure_zcopy(const skbuff *skb)
{
    return skb_shinfo(skb)->zc_flags & SKBFL_PURE_ZEROCOPY;
}
// A buffer replaced by a copy keeps its place as the highest selectively acknowledged one.
static void tcp_highest_sack_replace(sock *sk, skbuff *old, skbuff *new_skb)
{
    if (tcp_sk(sk)->highest_sack == old)
        tcp_sk(sk)->highest_sack = new_skb;
}

// Moves len bytes of from's fragments to the tail of to (both one segment); false when the
// buffers cannot share their fragments.
static bool tcp_skb_shift(skbuff *to, skbuff *from, unsigned int len)
{
    // The move works on page fragments alone, so linear bytes on either side, or a zero length,
    // refuse it before anything has changed. The callers treat false as "leave both buffers as
    // they are" and go on without merging.
    if (skb_headlen(from) || skb_headlen(to) > 0 || !len)
        return false;
    return skb_shift(to, from, int(len)) == int(len);
}

// The socket's transmit-rehash setting "enabled".
constexpr u8 TCP_TXREHASH_ENABLED = 1;

// Makes a shared clone's data private, keeping its true size.
static inline int tcp_unclone_keeptruesize(skbuff *skb, gfp_t gfp)
{
    return skb_cloned(skb) ? __skb_unclone_keeptruesize(skb, gfp) : 0;
}

// A fresh buffer for queued data or a SYN, with room for every header below TCP's.
static skbuff *tcp_xmit_alloc_skb(sock *sk, gfp_t gfp)
{
    // The fclone allocation pairs the buffer with a second descriptor for the clone that
    // __tcp_transmit_skb makes. The send-order anchor is initialised here because
    // tcp_update_skb_after_send uses list_move_tail, which unlinks the anchor first, even when the
    // buffer has not been on a list yet.
    skbuff *skb = alloc_skb_fclone(MAX_TCP_HEADER, gfp);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    skb->ip_summed = CHECKSUM_PARTIAL;
    INIT_LIST_HEAD(tcp_skb_tsorted_anchor(skb));
    return skb;
}

// Drops len bytes from the front of a buffer whose data lies in page fragments (a linear part,
// when there is one, goes first); returns the bytes dropped.
static u32 tcp_pskb_trim_head(skbuff *skb, int len)
{
    // With no linear part and two fragments of 1000 bytes, len 1500 releases the first fragment,
    // moves the second to slot 0 with its offset up by 500 and 500 bytes left, and returns 1500.
    // The fragment array is edited in place, so a buffer that shares it with a clone must be made
    // private first, as tcp_trim_head does.
    int eat = min(len, int(skb_headlen(skb)));
    if (eat) {
        skb_pull(skb, unsigned(eat));
        len -= eat;
        if (!len)
            return u32(eat);
    }
    u32 dropped = u32(eat);
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    int k = 0;
    for (unsigned int i = 0; i < shinfo->nr_frags; i++) {
        skbuff_frag *f = &shinfo->frags[i];
        int size = int(skb_frag_size(f));
        if (size <= len) {
            __skb_frag_unref(f);
            len -= size;
            dropped += u32(size);
        } else {
            shinfo->frags[k] = *f;
            if (len) {
                shinfo->frags[k].offset += u32(len);
                shinfo->frags[k].len -= u32(len);
                dropped += u32(len);
                len = 0;
            }
            k++;
        }
    }
    shinfo->nr_frags = u8(k);
    // skb_pull has already taken the linear bytes off len, so just the fragment bytes are
    // subtracted here. Subtracting the full count would take the linear part off twice.
    u32 from_frags = dropped - u32(eat);
    skb->data_len -= from_frags;
    skb->len -= from_frags;
    return dropped;
}

bool tcp_dst_feature(const dst_entry *dst, u32 feature)
{
    return dst && (dst_metric_raw(dst, RTAX_FEATURES) & feature);
}

// Congestion control from the route: a route naming an algorithm (by key) replaces the
// socket's, and records whether it locked the choice.
static void tcp_ca_dst_init(sock *sk, const dst_entry *dst)
{
    inet_conn_sock *icsk = inet_csk(sk);
    u32 key = tcp_dst_metric(dst, RTAX_CC_ALGO);
    if (!key)
        return;
    tcp_congestion_ops *ca = tcp_ca_find_key(key);
    // The new algorithm's module is pinned before the old one's is released. An unknown key, or a
    // module that can't be pinned, leaves the socket's current algorithm in place.
    if (ca && try_module_get(ca->owner)) {
        module_put(icsk->icsk_ca_ops ? icsk->icsk_ca_ops->owner : nullptr);
        icsk->icsk_ca_dst_locked = tcp_dst_metric_locked(dst, RTAX_CC_ALGO);
        icsk->icsk_ca_ops = ca;
    }
}

// The route's own metric wins, then the protocol's default for this route, then TCP_MSS_DEFAULT;
// zero in the metric means "not set".
static inline u32 tcp_dst_advmss(const dst_entry *dst)
{
    u32 m = dst_metric_raw(dst, RTAX_ADVMSS);
    return m ? m : (dst->ops->default_advmss ? dst->ops->default_advmss(dst) : TCP_MSS_DEFAULT);
}

skbuff *tcp_send_head(const sock *sk) { return skb_peek(&sk->sk_write_queue); }
skbuff *tcp_rtx_queue_head(const sock *sk) { return skb_rb_first(&tcp_sk(sk)->rtx_queue); }
skbuff *tcp_rtx_queue_tail(const sock *sk) { return skb_rb_last(&tcp_sk(sk)->rtx_queue); }
bool tcp_rtx_queue_empty(const sock *sk) { return tcp_sk(sk)->rtx_queue.node == nullptr; }

static inline bool tcp_rtx_and_write_queues_empty(const sock *sk)
{
    return tcp_rtx_queue_empty(sk) && !tcp_send_head(sk);
}

// Both values come from one clock reading. Departure times and the pacing test use clock_cache_ns,
// the option logic uses mstamp_us, so paths that send call this first; a stale cache would stamp
// segments in the past.
void tcp_mstamp_refresh(tcp_sock *tp)
{
    u64 val = ktime_get_ns();
    tp->clock_cache_ns = val;
    tp->mstamp_us = val / 1000;
}

// Derives the timestamp option's value from the buffer's send time, in microseconds or
// milliseconds. Truncation to 32 bits is intended: the option's clock wraps and is compared modulo
// 2^32.
u32 tcp_skb_timestamp_ts(bool usec, const skbuff *skb)
{
    u64 ns = u64(skb->timestamp);
    return usec ? u32(ns / 1000) : u32(ns / 1000000);
}

void INET_ECN_xmit(sock *sk, bool ect1)
{
    inet_sock *inet = inet_sk(sk);
    // Only the two ECN bits are replaced, so a traffic class set in tos by the application is
    // kept.
    inet->tos = u8((inet->tos & ~INET_ECN_MASK) | (ect1 ? INET_ECN_ECT_1 : INET_ECN_ECT_0));
}

void INET_ECN_dontxmit(sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    inet->tos = u8(inet->tos & ~INET_ECN_MASK);
}

void tcp_rbtree_insert(rbtree_root *root, skbuff *skb)
{
    rbtree_node **p = &root->node, *parent = nullptr;
    while (*p) {
        parent = *p;
        // before() compares modulo 2^32, so the order holds across a sequence wrap. A buffer with
        // an equal sequence number goes to the right, after the one already there. The leftmost
        // node is thus the oldest unacknowledged data, which tcp_rtx_queue_head relies on.
        if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb_rb_entry(parent))->seq))
            p = &parent->left;
        else
            p = &parent->right;
    }
    rb_link_node(&skb->rbnode, parent, p);
    rb_insert_color(&skb->rbnode, root);
}

void tcp_rtx_queue_unlink(skbuff *skb, sock *sk)
{
    rb_erase(&skb->rbnode, &tcp_sk(sk)->rtx_queue);
}

void tcp_wmem_free_skb(sock *sk, skbuff *skb)
{
    // The send-order link lies in the route and destructor words: cleared before the free,
    // which would otherwise take it for a route and a destructor.
    tcp_skb_tsorted_anchor_cleanup(skb);
    sk->sk_wmem_queued -= int(skb->truesize);
    // For a buffer of borrowed user pages just the overhead of its linear area is uncharged,
    // because the pages don't belong to the socket's memory. sk_wmem_queued drops by the full
    // truesize in both cases.
    bool pure_zc = skb_pure_zcopy(skb);
    if (!pure_zc)
        sk_mem_uncharge(sk, int(skb->truesize));
    else
        sk_mem_uncharge(sk, int(SKB_TRUESIZE(skb_end_offset(skb))));
    __kfree_skb(skb);
}

void tcp_rtx_queue_unlink_and_free(skbuff *skb, sock *sk)
{
    // The anchor must leave the send-order list while its links are still valid; the cleanup two
    // steps later overwrites them.
    list_del(tcp_skb_tsorted_anchor(skb));
    tcp_rtx_queue_unlink(skb, sk);
    tcp_skb_tsorted_anchor_cleanup(skb);
    tcp_wmem_free_skb(sk, skb);
}

void tcp_rtx_queue_purge(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    rbtree_node *p = rb_first(&tp->rtx_queue);
    while (p) {
        skbuff *skb = skb_rb_entry(p);
        // The successor is fetched before the buffer is freed, since the node lives inside the
        // buffer.
        p = rb_next(p);
        tcp_rtx_queue_unlink_and_free(skb, sk);
    }
    // Both hints point at buffers of the tree that was just emptied, so keeping them would leave
    // dangling pointers.
    tp->highest_sack = nullptr;
    tp->retransmit_hint = nullptr;
}

void tcp_add_write_queue_tail(sock *sk, skbuff *skb)
{
    __skb_queue_tail(&sk->sk_write_queue, skb);
    // Being first in the list means that the queue was empty before, which is when the busy period
    // starts.
    if (sk->sk_write_queue.next == skb)
        tcp_chrono_start(sk, TCP_CHRONO_BUSY);
}

// Charges a new buffer to the socket's queue accounting.
static void tcp_skb_charge(sock *sk, skbuff *skb)
{
    sk->sk_wmem_queued += int(skb->truesize);
    sk_mem_charge(sk, int(skb->truesize));
}

// A fresh control segment: seq and flags from the caller, one segment, checksum downstream.
static void tcp_init_nondata_skb(skbuff *skb, u32 seq, u16 flags)
{
    skb->ip_summed = CHECKSUM_PARTIAL;
    tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    tcb->tcp_flags = flags;
    tcp_skb_pcount_set(skb, 1);
    tcb->pcount_mss = 0;
    tcb->seq = seq;
    // SYN and FIN each occupy a sequence number, so a FIN at 1000 ends at 1001, while a bare ACK
    // at 1000 also ends at 1000. __tcp_transmit_skb uses that equality to recognise segments
    // without sequence space.
    if (flags & (TCPHDR_SYN | TCPHDR_FIN))
        seq++;
    tcb->end_seq = seq;
}

// ---- options ------------------------------------------------------------------------------------

static inline bool tcp_accecn_mode(const tcp_sock *tp) { return (tp->ecn_state & (TCP_ECN_OK | TCP_ACCECN_OK)) == TCP_ACCECN_OK; }

// The pad bytes of the following option group an AccECN option may borrow.
static int tcp_accecn_spare_bytes(const tcp_option_plan *plan)
{
    // The result must match the pad positions that tcp_options_write really fills. SACK-permitted
    // has two NOPs in front unless the timestamp option absorbed it, window scale has one, and a
    // SACK block list has two.
    if (plan->use_synack_ecn_bytes) {
        if ((plan->options & OPTION_SACK_ADVERTISE) && !(plan->options & OPTION_TS))
            return 2;
        return (plan->options & OPTION_WSCALE) ? 1 : 0;
    }
    return plan->sack_count ? 2 : 0;
}

// Tries the AccECN option with the largest number of fields first and goes down to required. On
// success it records the field count in the plan and returns the bytes added to the header; with
// too little room it returns 0 and leaves the option out. required 0 permits an option with no
// counters at all.
unsigned int tcp_options_fit_accecn(tcp_option_plan *plan, int required, int remaining)
{
    int dropped = 0;
    int size;
    int f;
restart:
    {
        int spare = tcp_accecn_spare_bytes(plan);
        size = TCPOLEN_ACCECN_BASE + TCPOLEN_ACCECN_PERFIELD * TCP_ACCECN_NUMFIELDS;
        for (f = TCP_ACCECN_NUMFIELDS; f >= required; f--, size -= TCPOLEN_ACCECN_PERFIELD) {
            // Two bytes of kind and length plus three for each field give 11, 8, 5 or 2 bytes. If
            // the bytes beyond a multiple of four fit into the pads of a later option, the size
            // rounds down, else up: one field costs 4 bytes with a spare pad and 8 without.
            int taken = (size % 4) <= spare ? size & ~3 : (size + 3) & ~3;
            if (taken <= remaining) {
                size = taken;
                break;
            }
            // A required field set outranks the third and later SACK blocks. With timestamps (12
            // bytes) and three blocks (4 + 24) the 40 bytes are full; dropping one block frees 8,
            // enough for two fields. The restart is needed because both spare bytes and room are
            // recomputed from the new plan.
            if (f == required && required > 0 && plan->sack_count > 2) {
                plan->sack_count--;
                remaining += TCPOLEN_SACK_PERBLOCK;
                dropped++;
                goto restart;
            }
        }
    }
    if (f < required) {
        // No size fitted even after blocks were given up, so the SACK count goes back to what the
        // caller had planned and counted.
        plan->sack_count = u8(plan->sack_count + dropped);
        return 0;
    }
    plan->options |= OPTION_ACCECN;
    plan->accecn_fields = u8(f);
    // The bytes of dropped SACK blocks are credited here, as the caller has already counted them.
    // In the example above the result is 8 - 8 = 0. The value may be negative in unsigned form,
    // and adding it to the caller's total still comes out right.
    return unsigned(size - TCPOLEN_SACK_PERBLOCK * dropped);
}

// Writes a 24-bit counter big-endian.
static inline void put24(u8 *p, u32 v)
{
    p[0] = u8(v >> 16);
    p[1] = u8(v >> 8);
    p[2] = u8(v);
}

void tcp_options_write(tcphdr *th, tcp_sock *tp, const tcp_option_plan *plan)
{
    u8 *ptr = reinterpret_cast<u8 *>(th + 1);
    u16 options = plan->options;
    // Bytes of an AccECN option carried into the pad positions of a later group.
    u8 leftover[2];
    // The options written below must add up to the size that was planned, as the header length is
    // fixed before this runs. An AccECN option whose length is not a multiple of four leaves its
    // last bytes here, and the next group writes them in place of its NOPs.
    int leftover_n = 0;

    if (plan->mss) {
        *ptr++ = TCPOPT_MSS;
        *ptr++ = TCPOLEN_MSS;
        *ptr++ = u8(plan->mss >> 8);
        *ptr++ = u8(plan->mss);
    }
    if (options & OPTION_TS) {
        // The ten-byte timestamp option needs two bytes in front for alignment. SACK-permitted is
        // exactly two bytes long and takes their place, so its flag is cleared to keep it from
        // being written a second time below.
        if (options & OPTION_SACK_ADVERTISE) {
            *ptr++ = TCPOPT_SACK_PERM;
            *ptr++ = TCPOLEN_SACK_PERM;
            options = u16(options & ~OPTION_SACK_ADVERTISE);
        } else {
            *ptr++ = TCPOPT_NOP;
            *ptr++ = TCPOPT_NOP;
        }
        *ptr++ = TCPOPT_TIMESTAMP;
        *ptr++ = TCPOLEN_TIMESTAMP;
        put_unaligned_be32(plan->tsval, ptr);
        put_unaligned_be32(plan->tsecr, ptr + 4);
        ptr += 8;
    }
    if ((options & OPTION_ACCECN) && plan->accecn_fields <= TCP_ACCECN_NUMFIELDS) {
        u32 e1b, ceb, e0b;
        // In the handshake, or without a full socket as in tcp_make_synack, there are no byte
        // counters to report yet, so the agreed initial values go out. Later the counters are cut
        // to 24 bits and wrap.
        if (plan->use_synack_ecn_bytes || !tp) {
            e1b = TCP_ACCECN_E1B_INIT;
            ceb = TCP_ACCECN_CEB_INIT;
            e0b = TCP_ACCECN_E0B_INIT;
        } else {
            e1b = (tp->received_ect1_bytes + TCP_ACCECN_E1B_INIT) & 0xffffff;
            ceb = tp->received_ce_bytes & 0xffffff;
            e0b = (tp->received_ect0_bytes + TCP_ACCECN_E0B_INIT) & 0xffffff;
        }
        unsigned int fields = plan->accecn_fields;
        u8 len = u8(TCPOLEN_ACCECN_BASE + TCPOLEN_ACCECN_PERFIELD * fields);
        // Without counters the option is just kind and length. Both bytes wait for the pads of a
        // later group, or for the flush word at the end.
        if (fields == 0) {
            leftover[0] = TCPOPT_ACCECN1;
            leftover[1] = len;
            leftover_n = 2;
        } else {
            *ptr++ = TCPOPT_ACCECN1;
            *ptr++ = len;
            *ptr++ = u8(e1b >> 16);
            *ptr++ = u8(e1b >> 8);
            // Kind, length and the upper two counter bytes fill one word, so the fifth byte is
            // carried over to a later pad.
            if (fields == 1) {
                leftover[0] = u8(e1b);
                leftover_n = 1;
            } else {
                *ptr++ = u8(e1b);
                put24(ptr, ceb);
                ptr += 3;
                if (fields == 3) {
                    put24(ptr, e0b);
                    ptr += 3;
                    *ptr++ = TCPOPT_NOP;
                }
            }
        }
        // Writing the option restarts the beacon interval that tcp_established_options and
        // tcp_write_xmit measure, lifts the minimum field count and uses up one outstanding
        // demand.
        if (tp) {
            tp->accecn_opt_time_us = tp->mstamp_us;
            tp->accecn_opt_with_dsack = tp->rx_opts.dsack;
            tp->accecn_minlen = 0;
            if (tp->accecn_opt_demand)
                tp->accecn_opt_demand--;
        }
    } else if (tp) {
        tp->accecn_opt_with_dsack = 0;
    }
    if (options & OPTION_SACK_ADVERTISE) {
        // Both pad positions: the leftover bytes first, a NOP for a missing second.
        *ptr++ = leftover_n > 0 ? leftover[0] : TCPOPT_NOP;
        *ptr++ = leftover_n > 1 ? leftover[1] : TCPOPT_NOP;
        leftover_n = 0;
        *ptr++ = TCPOPT_SACK_PERM;
        *ptr++ = TCPOLEN_SACK_PERM;
    }
    if (options & OPTION_WSCALE) {
        // One pad position: it takes a single leftover byte; two stay pending.
        if (leftover_n == 1) {
            *ptr++ = leftover[0];
            leftover_n = 0;
        } else {
            *ptr++ = TCPOPT_NOP;
        }
        *ptr++ = TCPOPT_WINDOW;
        *ptr++ = TCPOLEN_WINDOW;
        *ptr++ = plan->ws;
    }
    if (plan->sack_count) {
        *ptr++ = leftover_n > 0 ? leftover[0] : TCPOPT_NOP;
        *ptr++ = leftover_n > 1 ? leftover[1] : TCPOPT_NOP;
        leftover_n = 0;
        *ptr++ = TCPOPT_SACK;
        *ptr++ = u8(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK * plan->sack_count);
        // A pending D-SACK pair goes first, then the socket's own blocks.
        unsigned int own = 0;
        for (unsigned int i = 0; i < plan->sack_count && tp; i++) {
            const tcp_sack_block *sp;
            if (i == 0 && tp->rx_opts.dsack)
                sp = &tp->dsack_block;
            else if (own < TCP_NUM_SACKS)
                sp = &tp->sack_blocks[own++];
            else
                break;
            put_unaligned_be32(sp->start_seq, ptr);
            put_unaligned_be32(sp->end_seq, ptr + 4);
            ptr += 8;
        }
        // A duplicate report is sent once; the flag is cleared after its block went out as the
        // first of the list.
        if (tp)
            tp->rx_opts.dsack = 0;
    } else if (leftover_n) {
        // The flush word: no later group took the pending bytes.
        *ptr++ = leftover[0];
        *ptr++ = leftover_n > 1 ? leftover[1] : TCPOPT_NOP;
        *ptr++ = TCPOPT_NOP;
        *ptr++ = TCPOPT_NOP;
        leftover_n = 0;
    }
    if ((options & OPTION_FAST_OPEN_COOKIE) && plan->fastopen_cookie) {
        const tcp_fastopen_cookie *foc = plan->fastopen_cookie;
        u8 len;
        if (foc->exp) {
            len = u8(TCPOLEN_EXP_FASTOPEN_BASE + foc->len);
            *ptr++ = TCPOPT_EXP;
            *ptr++ = len;
            *ptr++ = u8(TCPOPT_FASTOPEN_MAGIC >> 8);
            *ptr++ = u8(TCPOPT_FASTOPEN_MAGIC);
        } else {
            len = u8(TCPOLEN_FASTOPEN_BASE + foc->len);
            *ptr++ = TCPOPT_FASTOPEN;
            *ptr++ = len;
        }
        memcpy(ptr, foc->val, size_t(foc->len));
        ptr += foc->len;
        // A cookie option whose length leaves two bytes over is padded to a full word. An 8-byte
        // cookie in the standard form makes 10 bytes, and two NOPs bring it to 12, the rounded
        // size reserved by the planning code.
        if ((len & 3) == 2) {
            *ptr++ = TCPOPT_NOP;
            *ptr++ = TCPOPT_NOP;
        }
    }
}

// The MSS announced in a SYN: adv_mss, lowered to the route's advertised MSS.
static u16 tcp_advertise_mss(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    const dst_entry *dst = tcp_sk_dst(sk);
    u16 mss = tp->adv_mss;
    if (dst) {
        u32 metric = tcp_dst_advmss(dst);
        if (metric < mss) {
            // The lowered value is also stored, so later users of adv_mss see the size that was
            // really announced.
            mss = u16(metric);
            tp->adv_mss = mss;
        }
    }
    return mss;
}

// Plans the options of a SYN against a budget of 40 bytes and returns the bytes used. MSS (4),
// timestamps (12) and window scale (4) leave 20; SACK-permitted then costs nothing, and an 8-byte
// Fast Open cookie takes 12 more, which leaves 8.
unsigned int tcp_syn_options(sock *sk, skbuff *skb, tcp_option_plan *plan)
{
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    int remaining = MAX_TCP_OPTION_SPACE;

    plan->mss = tcp_advertise_mss(sk);
    remaining -= TCPOLEN_MSS_ALIGNED;

    if (READ_ONCE(n->ipv4.sysctl_tcp_timestamps)) {
        plan->options |= OPTION_TS;
        plan->tsval = tcp_skb_timestamp_ts(tp->usec_timestamps, skb) + tp->ts_offset;
        plan->tsecr = tp->rx_opts.ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (READ_ONCE(n->ipv4.sysctl_tcp_window_scaling)) {
        plan->ws = tp->rx_opts.rcv_wscale;
        plan->options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (READ_ONCE(n->ipv4.sysctl_tcp_sack)) {
        plan->options |= OPTION_SACK_ADVERTISE;
        // With timestamps present SACK-permitted sits in their padding; alone it needs a word of
        // its own.
        if (!(plan->options & OPTION_TS))
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    tcp_fastopen_request *fo = tp->client_fastopen;
    if (fo && fo->cookie.len >= 0) {
        int need = fo->cookie.len + (fo->cookie.exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE);
        // Rounded up to whole words because the header length counts in words. If the cookie
        // doesn't fit it is left out, and syn_fastopen stays untouched.
        need = (need + 3) & ~3;
        if (remaining >= need) {
            plan->options |= OPTION_FAST_OPEN_COOKIE;
            plan->fastopen_cookie = &fo->cookie;
            remaining -= need;
            tp->syn_fastopen = 1;
            tp->syn_fastopen_exp = fo->cookie.exp ? 1 : 0;
        }
    }
    // An ACK flag on this buffer means a SYN-ACK sent by a socket that had itself sent a SYN.
    // After two retransmissions the option is dropped, in case something on the path discards
    // segments that carry it.
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK) && tcp_accecn_mode(tp) &&
        inet_csk(sk)->icsk_retransmits < 2 && READ_ONCE(n->ipv4.sysctl_tcp_ecn_option) && remaining >= 2) {
        plan->use_synack_ecn_bytes = 1;
        remaining -= int(tcp_options_fit_accecn(plan, 0, remaining));
    }
    return unsigned(MAX_TCP_OPTION_SPACE - remaining);
}

// Plans the options of a segment after the handshake and returns their size. tcp_current_mss calls
// it without a buffer just to learn that size, so this function must not change socket state; the
// write does that.
unsigned int tcp_established_options(sock *sk, skbuff *skb, tcp_option_plan *plan)
{
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    unsigned int size = 0;

    plan->options = 0;
    if (tp->rx_opts.timestamps_ok) {
        plan->options |= OPTION_TS;
        plan->tsval = skb ? tcp_skb_timestamp_ts(tp->usec_timestamps, skb) + tp->ts_offset : 0;
        plan->tsecr = tp->rx_opts.ts_recent;
        size += TCPOLEN_TSTAMP_ALIGNED;
    }
    unsigned int wanted = tp->rx_opts.num_sacks + (tp->rx_opts.dsack ? 1 : 0);
    plan->sack_count = 0;
    if (wanted > 0 && MAX_TCP_OPTION_SPACE - size >= TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK) {
        // SACK blocks share the room that is left: with timestamps (40 - 12 - 4) / 8 gives 3
        // blocks, without them 36 / 8 gives 4. Blocks that don't fit are left out of this segment.
        unsigned int room = (MAX_TCP_OPTION_SPACE - size - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;
        plan->sack_count = u8(min(wanted, room));
        size += TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK * plan->sack_count;
    }
    if (tcp_accecn_mode(tp)) {
        u8 v = READ_ONCE(n->ipv4.sysctl_tcp_ecn_option);
        bool send = false;
        // Nothing is sent until the peer has shown an AccECN option itself. From there a setting
        // of 3 or more sends it on each segment, 2 does so unless sending is known to fail, and 1
        // waits for a demand or for the beacon interval.
        if (v > 0 && tp->saw_accecn_option) {
            if (v >= 3) {
                send = true;
            } else if (!(tp->accecn_fail_mode & TCP_ACCECN_OPT_FAIL_SEND)) {
                if (v == 2) {
                    send = true;
                } else {
                    u8 b = READ_ONCE(n->ipv4.sysctl_tcp_ecn_option_beacon);
                    s64 since = s64(tp->mstamp_us - tp->accecn_opt_time_us);
                    if (since < 0)
                        since = 0;
                    // srtt_us holds eight times the round-trip time in microseconds, so the option
                    // goes out about b times in each round trip. With a 10 ms round trip and b = 3
                    // it is due once 3334 microseconds have passed.
                    send = tp->accecn_opt_demand || (b > 0 && u64(b) * u64(since) >= tp->srtt_us / 8);
                }
            }
        }
        if (send) {
            plan->use_synack_ecn_bytes = 0;
            size += tcp_options_fit_accecn(plan, tp->accecn_minlen, int(MAX_TCP_OPTION_SPACE - size));
        }
    }
    return size;
}

// ---- the window field ---------------------------------------------------------------------------

u16 tcp_select_window(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    u32 old_win = tp->rcv_wnd;
    u32 new_win;

    // Memory ran out on receive, so a zero window is announced whatever was offered before. The
    // right edge may lie behind rcv_nxt then, and rcv_wnd_max_edge is moved up to stay at or
    // beyond it.
    if (unlikely(inet_csk(sk)->icsk_ack.pending & ICSK_ACK_NOMEM)) {
        tp->predict_word = 0;
        tp->rcv_wnd = 0;
        tp->rcv_wnd_base = tp->rcv_nxt;
        if (after(tp->rcv_nxt, tp->rcv_wnd_max_edge))
            tp->rcv_wnd_max_edge = tp->rcv_nxt;
        return 0;
    }
    // What is left of the last offer: its base plus its size, less what has arrived since. A
    // negative value means that the peer has sent past the edge, and counts as zero.
    s32 cur = s32(tp->rcv_wnd_base + tp->rcv_wnd - tp->rcv_nxt);
    u32 cur_win = cur < 0 ? 0 : u32(cur);
    new_win = __tcp_select_window(sk);
    if (new_win < cur_win) {
        if (!READ_ONCE(n->ipv4.sysctl_tcp_shrink_window) || !tp->rx_opts.rcv_wscale) {
            if (new_win == 0)
                NET_INC_STATS(n, EXT_MIB_TCPWANTZEROWINDOWADV);
            u32 unit = 1u << tp->rx_opts.rcv_wscale;
            // Taking back window already offered would turn data in flight into data outside the
            // window, so the old edge is kept. It rounds up to the scale's unit because the shift
            // below would otherwise cut it: 1000 bytes left with scale 7 becomes 1024.
            new_win = (cur_win + unit - 1) & ~(unit - 1);
        }
    }
    tp->rcv_wnd = new_win;
    tp->rcv_wnd_base = tp->rcv_nxt;
    // Remembers the furthest right edge that was offered. It moves forward alone, so it still
    // covers data sent under an earlier, larger window.
    if (after(tp->rcv_nxt + new_win, tp->rcv_wnd_max_edge))
        tp->rcv_wnd_max_edge = tp->rcv_nxt + new_win;

    u32 limit;
    if (!tp->rx_opts.rcv_wscale && READ_ONCE(n->ipv4.sysctl_tcp_workaround_signed_windows))
        limit = TCP_MAX_SAFE_WINDOW;
    else
        limit = TCP_MAX_WINDOW << tp->rx_opts.rcv_wscale;
    // The header field has 16 bits, so the offer is capped before the shift; without scaling the
    // cap may be lower, for peers that treat the field as signed.
    new_win = min(new_win, limit);
    new_win >>= tp->rx_opts.rcv_wscale;

    if (new_win == 0) {
        tp->predict_word = 0;
        if (old_win)
            NET_INC_STATS(n, EXT_MIB_TCPTOZEROWINDOWADV);
    } else if (old_win == 0) {
        NET_INC_STATS(n, EXT_MIB_TCPFROMZEROWINDOWADV);
    }
    return u16(new_win);
}

// Stores the pseudo-header sum uncomplemented, for the device or a later step to add header and
// data to. It uses skb->len, so it has to run after the TCP header was pushed and before a lower
// layer pushes its own; after that the length would be wrong.
static void tcp_seed_checksum(sock *sk, skbuff *skb)
{
    tcphdr *th = tcp_hdr(skb);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = u16(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 16;
    u16 seed;
    // The address family is told from its network header size, where 40 bytes is the IPv6 header.
    if (inet_csk(sk)->icsk_af_ops && inet_csk(sk)->icsk_af_ops->net_header_len == 40)
        seed = u16(~csum_ipv6_magic(&sk->__sk_common.skc_v6_rcv_saddr, &sk->__sk_common.skc_v6_daddr, skb->len,
                                    IPPROTO_TCP, 0));
    else
        seed = u16(~csum_tcpudp_magic(inet_sk(sk)->inet_saddr, inet_daddr(sk), skb->len, IPPROTO_TCP, 0));
    th->check = cpu_to_be16(seed);
}

// ---- transmission -------------------------------------------------------------------------------

// Leaves quick-ACK mode by one step and clears the scheduled ACK: this segment carries it.
static void tcp_event_ack_sent(sock *sk, u32 rcv_nxt)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    if (unlikely(tp->compressed_acks)) {
        NET_ADD_STATS(sock_net(sk), EXT_MIB_TCPACKCOMPRESSED, tp->compressed_acks);
        tp->compressed_acks = 0;
        // A return of 1 means that the timer was still queued and its handler won't run, so the
        // socket reference held for it is dropped here. In the other cases the reference isn't
        // ours to drop.
        if (hrtimer_try_to_cancel(&tp->sack_compress_timer) == 1)
            __sock_put(sk);
    }
    // An ACK for an older rcv_nxt doesn't cover the newest data, so the scheduled ACK has to stay
    // pending.
    if (unlikely(rcv_nxt != tp->rcv_nxt))
        return;
    if (icsk->icsk_ack.quick && (icsk->icsk_ack.pending & ICSK_ACK_SCHED)) {
        if (icsk->icsk_ack.quick == 1) {
            icsk->icsk_ack.quick = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        } else {
            icsk->icsk_ack.quick--;
        }
    }
    icsk->icsk_ack.pending = 0;
    icsk->icsk_ack.retry = 0;
}

// Bookkeeping of a segment that carries payload.
static void tcp_event_data_sent(tcp_sock *tp, sock *sk, const skbuff *skb, unsigned int payload)
{
    inet_conn_sock *icsk = inet_csk(sk);
    u32 now = tcp_now();
    // This test relies on unacked_segs not yet counting the segment, which tcp_event_new_data_sent
    // adds after the transmission.
    if (tcp_packets_in_flight(tp) == 0)
        tcp_ca_event(sk, CA_EVENT_TX_START);
    tp->last_send_time = now;
    // Data sent within one ACK timeout of the last received data looks like an answer, so the
    // ping-pong score rises. tcp_send_delayed_ack compares it with a threshold to decide how long
    // an ACK may wait. The cap keeps the counter from wrapping.
    if (s32(now - icsk->icsk_ack.lrcvtime) < s32(icsk->icsk_ack.ato) && icsk->icsk_ack.pingpong < 255)
        icsk->icsk_ack.pingpong++;
    tp->data_segs_sent += tcp_skb_pcount(skb);
    tp->sent_bytes += payload;
}

static void tcp_ecn_send(sock *sk, skbuff *skb, tcphdr *th, unsigned int tcp_header_size)
{
    tcp_sock *tp = tcp_sk(sk);
    u8 state = tp->ecn_state;
    if (!(state & (TCP_ECN_OK | TCP_ACCECN_OK)))
        return;
    u16 word = be16_to_cpu(th->doff_flags);
    if (tcp_accecn_mode(tp)) {
        if (tp->accecn_fail_mode & (TCP_ACCECN_ACE_FAIL_SEND | TCP_ACCECN_ACE_FAIL_RECV))
            INET_ECN_dontxmit(sk);
        else
            INET_ECN_xmit(sk, false);
        // Handshake segments carry the reflected ECN codepoint in these bits already, put there by
        // tcp_send_synack or the caller's flags; writing the counter over it would destroy the
        // answer.
        if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACE)) {
            // The low three bits of the congestion-mark counter go into the AE, CWR and ECE bits.
            // A sum of 13 gives 5, and 5 shifted by 6 is 0x140, which sets AE and ECE.
            u32 ace = (tp->received_ce_segs + TCP_ACCECN_CEP_INIT_OFFSET) & 7;
            word = u16(word | (ace << 6)); // AE 0x100, CWR 0x80, ECE 0x40
            tp->ce_pending = 0;
        }
        skb_shinfo(skb)->gso_type |= TCP_GSO_ACCECN;
    } else {
        // Classic ECN marks new data as ECN-capable, while bare ACKs and retransmissions go out
        // unmarked. The compare with snd_nxt tells the two apart, so snd_nxt must not move until
        // the segment has been sent.
        if (skb->len != tcp_header_size && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
            INET_ECN_xmit(sk, false);
            if (tp->ecn_state & TCP_ECN_QUEUE_CWR) {
                // The answer to a congestion echo is given once, on the first new data segment
                // after the reduction. The type bit tells segmentation to keep CWR on the first
                // piece.
                tp->ecn_state = u8(tp->ecn_state & ~TCP_ECN_QUEUE_CWR);
                word |= TCPHDR_CWR;
                skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
            }
        } else if (!tcp_ca_needs_ecn(sk)) {
            INET_ECN_dontxmit(sk);
        }
        // The echo repeats on outgoing segments for as long as the state bit is set.
        if (tp->ecn_state & TCP_ECN_DEMAND_CWR)
            word |= TCPHDR_ECE;
    }
    th->doff_flags = cpu_to_be16(word);
}

// Builds the headers and hands one buffer to the IP layer. With clone_it the caller keeps the
// buffer in its queue and a clone travels; without it the buffer itself is given away, as for
// ACKs, resets and probes. The segment count must be set beforehand. A result of 0 means accepted,
// below 0 not sent, above 0 refused by a local queue.
int __tcp_transmit_skb(sock *sk, skbuff *skb, int clone_it, gfp_t gfp, u32 rcv_nxt)
{
    inet_conn_sock *icsk = inet_csk(sk);
    inet_sock *inet = inet_sk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    BUG_ON(!skb || !tcp_skb_pcount(skb));

    // Saved before the departure time catches up with the clock: the difference between the two is
    // the idle credit that tcp_update_skb_after_send subtracts from the next pacing gap.
    u64 prior_departure_ns = tp->departure_ns;
    if (tp->departure_ns < tp->clock_cache_ns)
        tp->departure_ns = tp->clock_cache_ns;
    skb->timestamp = s64(tp->departure_ns);
    skb->tstamp_type = SKB_CLOCK_MONOTONIC;

    skbuff *oskb = nullptr;
    if (clone_it) {
        oskb = skb;
        // The anchor shares its words with the route and destructor fields. It is emptied while
        // the buffer is cloned, so the clone doesn't inherit list links as pointers to release,
        // and is put back before the failure check, so the queue stays linked on both paths.
        list_head saved = *tcp_skb_tsorted_anchor(oskb);
        tcp_skb_tsorted_anchor_cleanup(oskb);
        // An earlier clone may still sit in a device queue and shares the header area. The new
        // headers would overwrite its own, so the header part is copied in that case.
        if (unlikely(skb_cloned(oskb)))
            skb = __pskb_copy_fclone(oskb, MAX_TCP_HEADER, gfp, true);
        else
            skb = skb_clone(oskb, gfp);
        *tcp_skb_tsorted_anchor(oskb) = saved;
        if (unlikely(!skb))
            return -ENOBUFS;
        skb->dev = nullptr;
    }

    tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    tcp_option_plan plan = {};
    unsigned int tcp_options_size;
    if (unlikely(tcb->tcp_flags & TCPHDR_SYN)) {
        tcp_options_size = tcp_syn_options(sk, skb, &plan);
    } else {
        tcp_options_size = tcp_established_options(sk, skb, &plan);
        if (tcp_skb_pcount(skb) > 1)
            tcb->tcp_flags |= TCPHDR_PSH;
    }
    unsigned int tcp_header_size = tcp_options_size + sizeof(tcphdr);

    // Allows the packet to move to another transmit queue when almost nothing of this socket is
    // still queued below or nothing is unacknowledged; a switch at another moment could let it
    // overtake earlier segments.
    skb->ooo_okay = sk_wmem_alloc_get(sk) < int(TCP_SKB_MIN_TRUESIZE) || tcp_rtx_queue_empty(sk);

    skb_push(skb, tcp_header_size);
    skb_reset_transport_header(skb);
    skb_orphan(skb);
    skb->sk = sk;
    // Bare ACKs are told by the truesize that __tcp_send_ack plants. They use the plain release,
    // since freeing one makes no room worth waking the small-queue work for; other buffers go
    // through tcp_wfree.
    skb->destructor = skb->truesize == TCP_PURE_ACK_TRUESIZE ? __sock_wfree : tcp_wfree;
    refcount_add(int(skb->truesize), &sk->sk_wmem_alloc);
    skb->dst_pending_confirm = sk->sk_dst_pending_confirm ? 1 : 0;

    tcphdr *th = tcp_hdr(skb);
    th->source = be16{inet->inet_sport};
    th->dest = be16{inet_dport(sk)};
    th->seq = cpu_to_be32(tcb->seq);
    th->ack_seq = cpu_to_be32(rcv_nxt);
    th->doff_flags = cpu_to_be16(u16(((tcp_header_size >> 2) << 12) | (tcb->tcp_flags & TCP_FLAGS_MASK)));
    th->check = cpu_to_be16(0);
    th->urg_ptr = cpu_to_be16(0);

    if (unlikely(tcp_in_urgent_mode(tp) && before(tcb->seq, tp->snd_up))) {
        // The urgent pointer is an offset from this segment's sequence number: seq 1000 with
        // snd_up 1500 gives 500. If the urgent end lies beyond 16 bits, the largest offset is sent
        // while the segment is near enough to snd_nxt, which announces urgent data ahead.
        if (before(tp->snd_up, tcb->seq + 0x10000)) {
            th->urg_ptr = cpu_to_be16(u16(tp->snd_up - tcb->seq));
            th->doff_flags = cpu_to_be16(u16(be16_to_cpu(th->doff_flags) | TCPHDR_URG));
        } else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
            th->urg_ptr = cpu_to_be16(0xFFFF);
            th->doff_flags = cpu_to_be16(u16(be16_to_cpu(th->doff_flags) | TCPHDR_URG));
        }
    }

    skb_shinfo(skb)->gso_type = u32(sk->sk_gso_type);
    // A SYN's window field is not scaled, because scaling isn't agreed until the handshake ends,
    // so it is capped at 65535 there. Later segments get the scaled value and the ECN bits, which
    // are or-ed into the flags word written above.
    if (likely(!(tcb->tcp_flags & TCPHDR_SYN))) {
        th->window = cpu_to_be16(tcp_select_window(sk));
        tcp_ecn_send(sk, skb, th, tcp_header_size);
    } else {
        th->window = cpu_to_be16(u16(min(tp->rcv_wnd, 65535u)));
    }

    tcp_options_write(th, tp, &plan);
    tcp_seed_checksum(sk, skb);

    if (likely(tcb->tcp_flags & TCPHDR_ACK))
        tcp_event_ack_sent(sk, rcv_nxt);
    if (skb->len != tcp_header_size)
        tcp_event_data_sent(tp, sk, skb, skb->len - tcp_header_size);

    // Counts new data and segments without sequence space; a resend ends at or before snd_nxt and
    // is counted by the retransmission code. This too needs snd_nxt to be unchanged until after
    // the send.
    if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
        TCP_ADD_STATS(n, TCP_MIB_OUTSEGS, tcp_skb_pcount(skb));
    tp->segs_sent += tcp_skb_pcount(skb);
    if (sk->sk_txhash) {
        skb->hash = sk->sk_txhash;
        skb->l4_hash = 1;
        skb->sw_hash = 0;
    }
    skb_shinfo(skb)->gso_segs = u16(tcp_skb_pcount(skb));
    skb_shinfo(skb)->gso_size = u16(tcp_skb_mss(skb));
    // The IP layer uses the start of the control block for its own data and expects it zeroed. tcb
    // points into the same memory, so values needed from it must be read before this line.
    memset(skb->cb, 0, TCP_SKB_CB_IP_AREA);
    if (tp->tx_delay_us)
        skb->timestamp += s64(tp->tx_delay_us) * 1000;

    int err = icsk->icsk_af_ops->queue_xmit(sk, skb, &inet->cork.fl);
    // A positive code is a local drop or congestion mark, and the window shrinks as for a
    // congestion signal. NET_XMIT_CN means that this segment was still queued, so it counts as
    // sent.
    if (unlikely(err > 0)) {
        tcp_enter_cwr(sk);
        if (err == NET_XMIT_CN)
            err = 0;
    }
    if (!err && oskb) {
        tcp_update_skb_after_send(sk, oskb, prior_departure_ns);
        tcp_skb_cb *ocb = TCP_SKB_CB(oskb);
        // With nothing in flight the delivery-rate sample starts anew at this send time, otherwise
        // idle time would count as slow delivery. The stamps go on the kept original, as the
        // acknowledgement is matched with that one.
        if (!tp->unacked_segs) {
            tp->first_tx_time_us = u64(oskb->timestamp) / 1000;
            tp->delivered_time_us = tp->first_tx_time_us;
        }
        ocb->tx_first_time_us = tp->first_tx_time_us;
        ocb->tx_delivered_time_us = tp->delivered_time_us;
        ocb->tx_delivered = tp->delivered_segs;
        ocb->tx_delivered_ce = tp->delivered_ce_segs & 0xfffff;
        ocb->tx_app_limited = tp->app_limited_mark ? 1 : 0;
    }
    return err;
}

int tcp_transmit_skb(sock *sk, skbuff *skb, int clone_it, gfp_t gfp)
{
    return __tcp_transmit_skb(sk, skb, clone_it, gfp, tcp_sk(sk)->rcv_nxt);
}

// Runs after a successful send: it moves the earliest next departure on by the time this buffer
// takes at the pacing rate, then puts the buffer at the end of the send-order list.
void tcp_update_skb_after_send(sock *sk, skbuff *skb, u64 prior_departure_ns)
{
    tcp_sock *tp = tcp_sk(sk);
    if (sk->sk_pacing_status != SK_PACING_NONE) {
        unsigned long rate = READ_ONCE(sk->sk_pacing_rate);
        // An all-ones rate means unlimited, zero would divide by zero, and the first ten data
        // segments are let out without spacing.
        if (rate != ~0ul && rate && tp->data_segs_sent >= 10) {
            u64 len_ns = u64(skb->len) * 1000000000ull / rate;
            // A late sender gets time back, at most half the gap. 10000 bytes at 10,000,000 bytes
            // a second take 1 ms: a credit of 0.3 ms adds 0.7 ms, a credit of 5 ms still adds 0.5
            // ms.
            u64 credit = tp->departure_ns - prior_departure_ns;
            tp->departure_ns += len_ns - min(len_ns / 2, credit);
        }
    }
    list_move_tail(tcp_skb_tsorted_anchor(skb), &tp->sent_time_list);
}

// Moves a sent buffer from the send queue to the retransmit tree and counts its segments as in
// flight. Call it once, after the send and while the buffer is still in the send queue; the count
// must match what tcp_adjust_pcount and the acknowledgement code later subtract.
void tcp_event_new_data_sent(sock *sk, skbuff *skb)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    unsigned int prior_packets = tp->unacked_segs;

    tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    __skb_unlink(skb, &sk->sk_write_queue);
    tcp_rbtree_insert(&tp->rtx_queue, skb);
    if (!tp->highest_sack)
        tp->highest_sack = skb;
    tp->unacked_segs += tcp_skb_pcount(skb);
    // The retransmission timer is started when the first segment goes out, or when it has to
    // replace a pending loss probe; otherwise the running timer already covers older data.
    if (!prior_packets || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
        tcp_rearm_rto(sk);
    NET_ADD_STATS(sock_net(sk), EXT_MIB_TCPORIGDATASENT, tcp_skb_pcount(skb));
    if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
        __tcp_check_space(sk);
}

// ---- write memory and the small-queue work ------------------------------------------------------

unsigned long tcp_tsq_cmpxchg(tcp_sock *tp, unsigned long old, unsigned long val)
{
    static_assert(sizeof(tp->tsq_flags) == sizeof(u32));
    return arch_cmpxchg_u32(reinterpret_cast<volatile u32 *>(&tp->tsq_flags), u32(old), u32(val));
}

// The sockets waiting for their queued bytes to fall below the small-queue limit.
struct tsq_state {
    list_head head;
    work_item work;
};
static constinit tsq_state tsq_global = {};

// Runs when the lower layers release a sent buffer. If the socket was held back by
// tcp_small_queue_check, this queues it for tcp_tsq_workfn, and the unit of sk_wmem_alloc kept
// back travels along as the reference. On the other paths sk_free gives up that unit.
void tcp_wfree(skbuff *skb)
{
    sock *sk = skb->sk;
    tcp_sock *tp = tcp_sk(sk);
    // Keep one unit: it holds the socket until the small-queue work has run.
    int left = atomic_sub_return(int(skb->truesize) - 1, &sk->sk_wmem_alloc.refs);
    WARN_ON_ONCE(left == 0);
    // When ksoftirqd is doing the freeing and more buffers are still outstanding, waking the
    // socket now would add load for little room; a later free will do it.
    if (left >= int(TCP_SKB_MIN_TRUESIZE) && current == ksoftirqd)
        goto out;
    {
        unsigned long oval = READ_ONCE(tp->tsq_flags);
        for (;;) {
            // Just the move from throttled to queued puts the socket on the list, and the
            // compare-and-swap lets one of several freeing contexts win, so the socket isn't
            // linked twice.
            if (!(oval & TSQF_THROTTLED) || (oval & TSQF_QUEUED))
                goto out;
            unsigned long nval = (oval & ~TSQF_THROTTLED) | TSQF_QUEUED;
            unsigned long prev = tcp_tsq_cmpxchg(tp, oval, nval);
            if (prev == oval)
                break;
            oval = prev;
        }
        unsigned long flags;
        local_irq_save(flags);
        // The work item is started for the first entry; later ones join a list that the pending
        // work will take in one go. Interrupts are off because buffers can be freed from interrupt
        // context.
        bool empty = list_empty(&tsq_global.head);
        list_add(&tp->small_queue_link, &tsq_global.head);
        if (empty)
            queue_work(system_bh_wq, &tsq_global.work);
        local_irq_restore(flags);
        return;
    }
out:
    sk_free(sk);
}

void tcp_tsq_write(sock *sk)
{
    if ((1u << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_FIN_WAIT1) | TCPF(TCP_CLOSING) |
                                TCPF(TCP_CLOSE_WAIT) | TCPF(TCP_LAST_ACK))) {
        tcp_sock *tp = tcp_sk(sk);
        // Lost data goes first, so repairs take the freed room before new data does.
        if (tp->lost_segs > tp->retrans_segs && tp->cwnd > tcp_packets_in_flight(tp)) {
            tcp_mstamp_refresh(tp);
            tcp_xmit_retransmit_queue(sk);
        }
        tcp_write_xmit(sk, tcp_current_mss(sk), tp->nagle_mode, 0, GFP_ATOMIC);
    }
}

// Under the spin lock alone the queues can be worked on if no process owns the socket. If one
// does, the work is left as a deferred bit for the release of the socket, with one extra reference
// taken when the bit goes from clear to set.
void tcp_tsq_handler(sock *sk)
{
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk))
        tcp_tsq_write(sk);
    else if (!test_and_set_bit(TCP_TSQ_DEFERRED, &tcp_sk(sk)->tsq_flags))
        sock_hold(sk);
    bh_unlock_sock(sk);
}

void tcp_tsq_workfn(work_item *)
{
    list_head list;
    INIT_LIST_HEAD(&list);
    unsigned long flags;
    local_irq_save(flags);
    // The whole list is taken under one short interrupt-off section, so the sockets can be handled
    // with interrupts on.
    list_splice_init(&tsq_global.head, &list);
    local_irq_restore(flags);
    while (!list_empty(&list)) {
        tcp_sock *tp = container_of(list.next, tcp_sock, small_queue_link);
        list_del(&tp->small_queue_link);
        sock *sk = reinterpret_cast<sock *>(tp);
        // Cleared after unlinking and before the handler runs: the handler may throttle the socket
        // again, and a buffer freed meanwhile must be able to queue it once more.
        clear_bit(1, &tp->tsq_flags); // queued
        tcp_tsq_handler(sk);
        // Gives up the unit that tcp_wfree kept back, after the last use of the socket.
        sk_free(sk);
    }
}

void tcp_tsq_work_init()
{
    INIT_LIST_HEAD(&tsq_global.head);
    INIT_WORK(&tsq_global.work, tcp_tsq_workfn);
}

// Fires at the departure time set in tcp_pacing_check and resumes sending. The put pairs with the
// sock_hold made there when the timer was started.
hrtimer_restart tcp_pace_kick(hrtimer *timer)
{
    tcp_sock *tp = container_of(timer, tcp_sock, pacing_timer);
    sock *sk = reinterpret_cast<sock *>(tp);
    tcp_tsq_handler(sk);
    sock_put(sk);
    return HRTIMER_NORESTART;
}

// ---- sizing ---------------------------------------------------------------------------------------

int tcp_mtu_to_mss(sock *sk, int pmtu)
{
    const tcp_sock *tp = tcp_sk(sk);
    const inet_conn_sock *icsk = inet_csk(sk);
    // For a path MTU of 1500 over IPv4 this gives 1460, and with timestamps in tcp_header_len (32)
    // the function returns 1448. The floor is applied before the fixed options are taken off, so
    // the result can lie below it by their length.
    int mss_now = pmtu - icsk->icsk_af_ops->net_header_len - int(sizeof(tcphdr));
    if (mss_now > tp->rx_opts.mss_limit)
        mss_now = tp->rx_opts.mss_limit;
    mss_now -= icsk->icsk_ext_hdr_len;
    int floor = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_snd_mss);
    if (mss_now < floor)
        mss_now = floor;
    return mss_now - (tp->tcp_header_len - int(sizeof(tcphdr)));
}

// The reverse of tcp_mtu_to_mss without its limits: 1448 + 32 + 20 makes 1500.
int tcp_mss_to_mtu(sock *sk, int mss)
{
    const tcp_sock *tp = tcp_sk(sk);
    const inet_conn_sock *icsk = inet_csk(sk);
    return mss + tp->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;
}

// Sets the bounds for path-MTU probing: the upper one from the largest segment the peer accepts,
// the lower one from the configured base size. Probing from the start needs a setting above 1.
// tcp_header_len must be valid already, since the conversion reads it.
void tcp_mtup_init(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    net *n = sock_net(sk);
    icsk->icsk_mtup.enabled = READ_ONCE(n->ipv4.sysctl_tcp_mtu_probing) > 1;
    icsk->icsk_mtup.search_high = tp->rx_opts.mss_limit + int(sizeof(tcphdr)) + icsk->icsk_af_ops->net_header_len;
    icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, READ_ONCE(n->ipv4.sysctl_tcp_base_mss));
    icsk->icsk_mtup.probe_size = 0;
    if (icsk->icsk_mtup.enabled)
        icsk->icsk_mtup.probe_timestamp = tcp_now();
}

// An MSS bounded to half the largest window the peer offered (never below 68 - headers).
static int tcp_bound_to_half_wnd(tcp_sock *tp, int pktsize)
{
    int cutoff;
    // Half the window lets two segments be outstanding, which keeps the peer's ACKs coming. A
    // window of 1000 bounds the size to 500, while a tiny window of 400 is used whole.
    if (tp->peer_max_window > TCP_MSS_DEFAULT)
        cutoff = int(tp->peer_max_window >> 1);
    else
        cutoff = int(tp->peer_max_window);
    if (cutoff && pktsize > cutoff)
        return max(cutoff, 68 - tp->tcp_header_len);
    return pktsize;
}

unsigned int tcp_sync_mss(sock *sk, u32 pmtu)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    // A smaller path MTU lowers the upper probing bound; a larger one doesn't raise it here.
    if (icsk->icsk_mtup.search_high > int(pmtu))
        icsk->icsk_mtup.search_high = int(pmtu);
    int mss_now = tcp_mtu_to_mss(sk, int(pmtu));
    mss_now = tcp_bound_to_half_wnd(tp, mss_now);
    icsk->icsk_pmtu_cookie = pmtu;
    // While probing is on, data goes out at the size already proven, the lower bound, and not at
    // the size the route claims.
    if (icsk->icsk_mtup.enabled)
        mss_now = min(mss_now, tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low));
    tp->cur_mss = u32(mss_now);
    return u32(mss_now);
}

unsigned int tcp_current_mss(sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    const dst_entry *dst = tcp_sk_dst(sk);
    u32 mss_now = tp->cur_mss;
    if (dst) {
        u32 mtu = dst_mtu(dst);
        // The cookie is the MTU that cur_mss was computed for, so a route change or an updated
        // path MTU is noticed here, on the next use.
        if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
            mss_now = tcp_sync_mss(sk, mtu);
    }
    tcp_option_plan plan = {};
    unsigned int header_len = tcp_established_options(sk, nullptr, &plan) + sizeof(tcphdr);
    if (header_len != tp->tcp_header_len) {
        // cur_mss assumes the fixed header of tcp_header_len; options of the moment take their
        // room from the payload. One SACK block makes a 44-byte header in place of 32, and 1448
        // becomes 1436. That result is returned without being stored.
        int delta = int(header_len) - tp->tcp_header_len;
        mss_now = u32(int(mss_now) - delta);
    }
    return mss_now;
}

// Records how many segments the buffer makes and at what size: 3000 bytes at 1448 are 3 segments.
// A single segment stores size 0, so nothing below treats it as a large one. Buffers already
// counted in flight need tcp_adjust_pcount for the difference.
void tcp_set_skb_tso_segs(skbuff *skb, unsigned int mss_now)
{
    if (skb->len <= mss_now) {
        tcp_skb_pcount_set(skb, 1);
        TCP_SKB_CB(skb)->pcount_mss = 0;
    } else {
        tcp_skb_pcount_set(skb, int(DIV_ROUND_UP(skb->len, mss_now)));
        TCP_SKB_CB(skb)->pcount_mss = u16(mss_now);
    }
}

int tcp_init_tso_segs(skbuff *skb, unsigned int mss_now)
{
    int segs = int(tcp_skb_pcount(skb));
    // An existing count is kept unless the buffer was cut for a different size; a single segment
    // needs no recount.
    if (!segs || (segs > 1 && tcp_skb_mss(skb) != mss_now)) {
        tcp_set_skb_tso_segs(skb, mss_now);
        segs = int(tcp_skb_pcount(skb));
    }
    return segs;
}

u32 tcp_tso_segs(sock *sk, unsigned int mss_now)
{
    const tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
    u32 min_tso = ca_ops && ca_ops->min_tso_segs ? ca_ops->min_tso_segs(sk)
                                                 : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_tso_segs);
    // A large send should cover about the time that the pacing shift stands for. At 125,000,000
    // bytes a second and shift 10 that is 122070 bytes, capped to a sk_gso_max_size of 65536,
    // which makes 45 segments of 1448.
    unsigned long bytes = READ_ONCE(sk->sk_pacing_rate) >> READ_ONCE(sk->sk_pacing_shift);
    u32 r = minmax_get(&tcp_sk(sk)->min_rtt_filter) >> READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tso_rtt_log);
    // Short round trips get larger bursts: the allowance halves for each further step of the
    // minimum round-trip time. The test also keeps the shift below the width of the type.
    if (r < 32)
        bytes += sk->sk_gso_max_size >> r;
    bytes = min(bytes, static_cast<unsigned long>(sk->sk_gso_max_size));
    u32 segs = max(u32(bytes / mss_now), min_tso);
    return min(segs, u32(sk->sk_gso_max_segs));
}

// ---- window selection ---------------------------------------------------------------------------

u32 __tcp_select_window(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    int mss = icsk->icsk_ack.rcv_mss;
    int free_space = tcp_space(sk);
    int allowed_space = tcp_full_space(sk);
    int full_space = min(int(tp->window_clamp), allowed_space);
    int window;
    u8 wscale = tp->rx_opts.rcv_wscale;

    // A segment size beyond the whole buffer would make the window zero for good, so it is cut to
    // the buffer; a buffer without room has nothing to offer.
    if (unlikely(mss > full_space)) {
        mss = full_space;
        if (mss <= 0)
            return 0;
    }
    // With shrinking allowed the window follows the free space directly, rounded down to the
    // scale's unit. Anything below one unit is returned as zero, because the shifted field could
    // not express it.
    if (READ_ONCE(n->ipv4.sysctl_tcp_shrink_window) && wscale) {
        free_space = (free_space >> wscale) << wscale;
        if (free_space < (full_space >> 1)) {
            icsk->icsk_ack.quick = 0;
            if (tcp_under_memory_pressure(sk))
                tcp_adjust_rcv_ssthresh(sk);
            if (free_space < (allowed_space >> 4) || free_space < mss || free_space < (1 << wscale))
                return 0;
        }
        if (free_space > int(tp->rcv_window_target))
            return ALIGN(tp->rcv_window_target, 1u << wscale);
        return u32(free_space);
    }
    // Below half the buffer quick ACKs stop, and a window under a sixteenth of the space or under
    // one segment is announced as zero. This avoids inviting a stream of tiny segments.
    if (free_space < (full_space >> 1)) {
        icsk->icsk_ack.quick = 0;
        if (tcp_under_memory_pressure(sk))
            tcp_adjust_rcv_ssthresh(sk);
        free_space = (free_space >> wscale) << wscale;
        if (free_space < (allowed_space >> 4) || free_space < mss)
            return 0;
    }
    if (free_space > int(tp->rcv_window_target))
        free_space = int(tp->rcv_window_target);
    // Rounded up, so that the shift in tcp_select_window doesn't turn a small window into zero.
    if (wscale)
        return ALIGN(u32(free_space), 1u << wscale);
    window = int(tp->rcv_wnd);
    // Without scaling the old window is kept unless it is off by a segment or more. With 5000 free
    // and mss 1460, a window of 4000 stays, while 3000 is replaced by 3 * 1460 = 4380. Small
    // changes thus don't produce window updates.
    if (window <= free_space - mss || window > free_space)
        window = (free_space / mss) * mss;
    else if (mss == full_space && free_space > window + (full_space >> 1))
        window = free_space;
    return u32(window);
}

void tcp_select_initial_window(const sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
                               u8 *rcv_wscale, u32 init_rcv_wnd)
{
    net *n = sock_net(sk);
    if (space < 0)
        space = 0;
    u32 clamp = *window_clamp ? *window_clamp : (65535u << TCP_MAX_WSCALE);
    u32 sp = min(u32(space), clamp);
    // A whole number of segments, so the sender can fill the window without a short one at the
    // end.
    if (sp > mss)
        sp = (sp / mss) * mss;
    if (READ_ONCE(n->ipv4.sysctl_tcp_workaround_signed_windows))
        *rcv_wnd = min(sp, TCP_MAX_SAFE_WINDOW);
    else
        *rcv_wnd = sp;
    if (init_rcv_wnd)
        *rcv_wnd = min(*rcv_wnd, init_rcv_wnd * mss);
    *rcv_wscale = 0;
    if (wscale_ok) {
        // The scale can't change after the handshake, so it is chosen for the largest size the
        // buffer may grow to. A limit of 6291456 bytes has ilog2 22, which gives a shift of 7 and
        // windows up to 8388480.
        u64 s = max<u64>(sp, u64(READ_ONCE(n->ipv4.sysctl_tcp_rmem[2])));
        s = max<u64>(s, u64(READ_ONCE(sysctl_rmem_max)));
        s = min<u64>(s, clamp);
        int shift = s ? int(ilog2(s)) - 15 : 0;
        if (shift < 0)
            shift = 0;
        if (shift > int(TCP_MAX_WSCALE))
            shift = TCP_MAX_WSCALE;
        *rcv_wscale = u8(shift);
    }
    *window_clamp = min(65535u << *rcv_wscale, clamp);
}

// ---- congestion-window helpers ------------------------------------------------------------------

u32 tcp_current_ssthresh(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    u8 ca = inet_csk(sk)->icsk_ca_state;
    // While a reduction is in progress ssthresh already holds the result. Otherwise three quarters
    // of the window count as proven: cwnd 100 gives 50 + 25 = 75.
    if ((1u << ca) & ((1u << TCP_CA_CWR) | (1u << TCP_CA_Recovery)))
        return tp->ssthresh;
    return max(tp->ssthresh, (tp->cwnd >> 1) + (tp->cwnd >> 2));
}

// Decays the window after an idle time of delta, halving it for each timeout passed but not below
// the restart window. With cwnd 80, a restart window of 10 and 2.5 timeouts idle it goes to 40 and
// then 20.
void tcp_cwnd_restart(sock *sk, s32 delta)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 restart_cwnd = tcp_init_cwnd(tp, tcp_sk_dst(sk));
    u32 cwnd = tp->cwnd;
    tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
    // Taken before the window is lowered, so slow start can climb back quickly to what the path
    // carried before.
    tp->ssthresh = tcp_current_ssthresh(sk);
    restart_cwnd = min(restart_cwnd, cwnd);
    while ((delta -= s32(inet_csk(sk)->icsk_rto)) > 0 && cwnd > restart_cwnd)
        cwnd >>= 1;
    tcp_snd_cwnd_set(tp, max(cwnd, restart_cwnd));
    tp->cwnd_stamp = tcp_now();
    tp->cwnd_used = 0;
}

static void tcp_chrono_set(tcp_sock *tp, u8 kind)
{
    u32 now = tcp_now();
    // Closes the running interval into its own total. The totals start at index 0 for kind 1,
    // hence the minus one; the unspecified kind has no total.
    if (tp->limit_kind > TCP_CHRONO_UNSPEC)
        tp->limit_time[tp->limit_kind - 1] += now - tp->limit_clock_start;
    tp->limit_clock_start = now;
    tp->limit_kind = kind;
}

void tcp_chrono_start(sock *sk, u8 kind)
{
    tcp_sock *tp = tcp_sk(sk);
    // Kinds are ordered by rank and one is timed at a moment, so a lower kind doesn't interrupt a
    // higher one.
    if (kind > tp->limit_kind)
        tcp_chrono_set(tp, kind);
}

void tcp_chrono_stop(sock *sk, u8 kind)
{
    tcp_sock *tp = tcp_sk(sk);
    // With both queues empty the connection is idle whatever the kind. Otherwise ending the
    // current limit falls back to busy, and ending one that isn't being timed changes nothing.
    if (tcp_rtx_and_write_queues_empty(sk))
        tcp_chrono_set(tp, TCP_CHRONO_UNSPEC);
    else if (kind == tp->limit_kind)
        tcp_chrono_set(tp, TCP_CHRONO_BUSY);
}

static void tcp_cwnd_validate(sock *sk, bool is_cwnd_limited)
{
    const tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);

    // The usage sample is replaced when its flight has been acknowledged, when the window was the
    // limit, or when a larger flight is seen in an unlimited round. A limited round therefore
    // keeps its mark until that data is acknowledged.
    if (!before(tp->snd_una, tp->cwnd_usage_seq) || is_cwnd_limited ||
        (!tp->cwnd_limited && tp->unacked_segs > tp->max_unacked_segs)) {
        tp->cwnd_limited = is_cwnd_limited;
        tp->max_unacked_segs = tp->unacked_segs;
        tp->cwnd_usage_seq = tp->snd_nxt;
    }
    if (tcp_is_cwnd_limited(sk)) {
        tp->cwnd_used = 0;
        tp->cwnd_stamp = tcp_now();
    } else {
        // The application did not fill the window. If that lasts a full timeout the window moves
        // halfway to what was used: cwnd 100 with 20 used, and an initial window no larger than
        // that, becomes 60.
        if (tp->unacked_segs > tp->cwnd_used)
            tp->cwnd_used = tp->unacked_segs;
        if (READ_ONCE(n->ipv4.sysctl_tcp_slow_start_after_idle) &&
            s32(tcp_now() - tp->cwnd_stamp) >= s32(inet_csk(sk)->icsk_rto) && !(ca_ops && ca_ops->cong_control)) {
            if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open &&
                !(sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))) {
                u32 init_win = tcp_init_cwnd(tp, tcp_sk_dst(sk));
                u32 win_used = max(tp->cwnd_used, init_win);
                if (win_used < tp->cwnd) {
                    tp->ssthresh = tcp_current_ssthresh(sk);
                    tcp_snd_cwnd_set(tp, (tp->cwnd + win_used) >> 1);
                }
                tp->cwnd_used = 0;
            }
            tp->cwnd_stamp = tcp_now();
        }
        // Nothing left to send although a writer is waiting for space means that the send buffer
        // is the limit.
        if (!tcp_send_head(sk) && sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags) &&
            ((1u << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT))))
            tcp_chrono_start(sk, TCP_CHRONO_SNDBUF_LIMITED);
    }
}

// ---- the gates of the transmit loop -------------------------------------------------------------

// Congestion quota: at least two super-packets per window.
static unsigned int tcp_cwnd_test(const tcp_sock *tp, int push_one)
{
    u32 in_flight = tcp_packets_in_flight(tp);
    u32 cwnd = tp->cwnd;
    // push_one 2 asks for one segment even when the window is full.
    if (in_flight >= cwnd)
        return push_one == 2 ? 1 : 0;
    // With cwnd 10 and 3 in flight this allows min(5, 7) = 5, so one large segment doesn't use up
    // the whole window and ACKs keep arriving to clock out the next.
    u32 halfcwnd = max(cwnd >> 1, 1u);
    return min(halfcwnd, cwnd - in_flight);
}

static bool tcp_minshall_check(const tcp_sock *tp)
{
    // True while the last short segment is sent but not acknowledged. The upper test rejects a
    // mark that has become stale through sequence wrap.
    return after(tp->last_small_end, tp->snd_una) && !after(tp->last_small_end, tp->snd_nxt);
}

// Nagle's fail condition with Minshall's variant (partial: the segment is not full size).
static bool tcp_nagle_check(bool partial, const tcp_sock *tp, int nonagle)
{
    // True means hold the data back. Corking holds each partial segment; the default mode holds it
    // just while an earlier short one is unacknowledged; with Nagle off it goes out.
    return partial && ((nonagle & TCP_NAGLE_CORK) || (!nonagle && tp->unacked_segs && tcp_minshall_check(tp)));
}

static bool tcp_nagle_test(const tcp_sock *tp, const skbuff *skb, unsigned int cur_mss, int nonagle)
{
    if (nonagle & TCP_NAGLE_PUSH)
        return true;
    if (tcp_in_urgent_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
        return true;
    return !tcp_nagle_check(skb->len < cur_mss, tp, nonagle);
}

static bool tcp_snd_wnd_test(const tcp_sock *tp, const skbuff *skb, unsigned int cur_mss)
{
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    // For a large buffer it is enough that its first segment fits, since tcp_mss_split_point cuts
    // the rest to the window afterwards.
    if (skb->len > cur_mss)
        end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
    return !after(end_seq, tcp_wnd_end(tp));
}

static unsigned int tcp_mss_split_point(const sock *sk, const skbuff *skb, unsigned int mss_now,
                                        unsigned int max_segs, int nonagle)
{
    const tcp_sock *tp = tcp_sk(sk);
    // tcp_snd_wnd_test has passed before this runs, so the buffer starts inside the window and the
    // subtraction can't wrap.
    u32 window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    u32 max_len = mss_now * max_segs;
    if (likely(max_len <= window && skb != skb_peek_tail(&sk->sk_write_queue)))
        return max_len;
    u32 needed = min(skb->len, window);
    if (max_len <= needed)
        return max_len;
    // With 3500 bytes sendable and segments of 1000, the answer is 3000 if Nagle would hold the
    // 500-byte tail, else 3500.
    u32 partial = needed % mss_now;
    if (tcp_nagle_check(partial != 0, tp, nonagle))
        return needed - partial;
    return needed;
}

// True while the next departure lies in the future, which ends the sending loop. The timer then
// resumes it, and holds a socket reference from here until tcp_pace_kick. A timer already queued
// is left alone, so there is one reference per start.
bool tcp_pacing_check(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (READ_ONCE(sk->sk_pacing_status) != SK_PACING_NEEDED)
        return false;
    if (tp->departure_ns <= tp->clock_cache_ns)
        return false;
    if (!hrtimer_is_queued(&tp->pacing_timer)) {
        hrtimer_start(&tp->pacing_timer, ktime_t(tp->departure_ns), hrtimer_mode(HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT));
        sock_hold(sk);
    }
    return true;
}

bool tcp_small_queue_check(sock *sk, const skbuff *skb, unsigned int factor)
{
    tcp_sock *tp = tcp_sk(sk);
    // Allows roughly the bytes that the pacing rate sends in the time of the shift, but at least
    // two buffers of this size, then caps that by the configured limit. factor 1, used for
    // retransmissions, doubles the result.
    unsigned long limit = max<unsigned long>(2ul * skb->truesize, READ_ONCE(sk->sk_pacing_rate) >> READ_ONCE(sk->sk_pacing_shift));
    limit = min<unsigned long>(limit, unsigned(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_limit_output_bytes)));
    limit <<= factor;
    if (tcp_tx_delay_enabled && tp->tx_delay_us)
        limit += (u64(READ_ONCE(sk->sk_pacing_rate)) * tp->tx_delay_us) >> 19;
    if (unsigned(refcount_read(&sk->sk_wmem_alloc)) > limit) {
        // A lone buffer on the retransmit tree is sent anyway: nothing else would restart us.
        skbuff *head = tcp_rtx_queue_head(sk);
        if (!head || !skb_rb_next(head))
            return false;
        // The flag must be visible before the second read. If the buffers are freed between the
        // first read and the flag, tcp_wfree doesn't see it and wakes nobody; the second read then
        // finds the room, and sending goes on.
        set_bit(0, &tp->tsq_flags); // throttled
        smp_mb();
        if (unsigned(refcount_read(&sk->sk_wmem_alloc)) > limit)
            return true;
    }
    return false;
}

// TSO deferral: true means wait for more room.
static bool tcp_tso_should_defer(sock *sk, skbuff *skb, bool *is_cwnd_limited, bool *is_rwnd_limited,
                                 u32 max_segs)
{
    const inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    if (icsk->icsk_ca_state >= TCP_CA_Recovery)
        return false;
    // The last departure was over a millisecond ago, so waiting longer would just add delay.
    if (s64(tp->clock_cache_ns - tp->departure_ns - 1000000) > 0)
        return false;
    u32 in_flight = tcp_packets_in_flight(tp);
    BUG_ON(tcp_skb_pcount(skb) <= 1);
    BUG_ON(tp->cwnd <= in_flight);
    u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    u32 cong_win = (tp->cwnd - in_flight) * tp->cur_mss;
    u32 limit = min(send_win, cong_win);
    // A full-sized burst can go now, so waiting would gain nothing.
    if (limit >= max_segs * tp->cur_mss)
        return false;
    // A buffer with others behind it won't receive more data, and if it fits whole there is
    // nothing to wait for.
    if (skb != skb_peek_tail(&sk->sk_write_queue) && limit >= skb->len)
        return false;
    u8 win_divisor = READ_ONCE(n->ipv4.sysctl_tcp_tso_win_divisor);
    if (win_divisor) {
        // Waiting ends once the sendable part reaches a fixed share of the window: with a window
        // of 90000 bytes and a divisor of 3, 30000 are enough.
        u32 chunk = min(tp->snd_wnd, tp->cwnd * tp->cur_mss);
        chunk /= win_divisor;
        if (limit >= chunk)
            return false;
    } else {
        if (limit > 3 * tp->cur_mss)
            return false;
    }
    skbuff *head = tcp_rtx_queue_head(sk);
    if (!head)
        return false;
    // Estimates when the next ACK arrives: send time of the oldest outstanding buffer plus one
    // round trip. srtt_us is eight times the value in microseconds, so a factor of 125 gives
    // nanoseconds. Waiting pays when that is near, within half a round trip and at most a
    // millisecond.
    s64 delta = s64(u64(head->timestamp) + u64(tp->srtt_us) * 125 - tp->clock_cache_ns);
    s64 threshold = min<s64>(s64(tp->srtt_us) * 125 / 2, 1000000);
    if (delta > threshold)
        return false;
    if (cong_win < send_win) {
        if (cong_win <= skb->len)
            *is_cwnd_limited = true;
    } else {
        if (send_win <= skb->len)
            *is_rwnd_limited = true;
    }
    if (TCP_SKB_CB(skb)->eor || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
        return false;
    return true;
}

// Cuts a send-queue buffer (all its data in page fragments) at len.
static int tso_fragment(sock *sk, skbuff *skb, unsigned int len, unsigned int mss_now, gfp_t gfp)
{
    if (skb->len <= len)
        return 0;
    return tcp_fragment(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, len, mss_now, gfp);
}

// Moves up to n bytes of the next buffer's fragments into skb (merging the queue).
static void tcp_grow_skb(sock *sk, skbuff *skb, int amount)
{
    skbuff *next_skb = skb->next;
    if (tcp_skb_is_last(sk, skb) || !tcp_skb_can_collapse(skb, next_skb))
        return;
    // Takes what is missing or what the next buffer has, whichever is smaller. Both sequence
    // ranges then shift by that amount, so the queue stays without gap or overlap.
    unsigned int nlen = min(unsigned(amount), next_skb->len);
    if (!tcp_skb_shift(skb, next_skb, nlen))
        return;
    TCP_SKB_CB(skb)->end_seq += nlen;
    TCP_SKB_CB(next_skb)->seq += nlen;
    if (!next_skb->len) {
        // An emptied neighbour may carry a FIN, whose sequence number isn't among the bytes moved.
        // Taking over its end_seq and flags keeps that number, and its end-of-record mark must
        // move as well.
        TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next_skb)->end_seq;
        TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next_skb)->tcp_flags;
        TCP_SKB_CB(skb)->eor = TCP_SKB_CB(next_skb)->eor;
        TCP_SKB_CB(skb)->txstamp_ack |= TCP_SKB_CB(next_skb)->txstamp_ack;
        __skb_unlink(next_skb, &sk->sk_write_queue);
        tcp_wmem_free_skb(sk, next_skb);
    }
}

// Path-MTU probing: -1 no probe, 0 wait, 1 sent.
static int tcp_mtu_probe(sock *sk);

// Sends from the head of the send queue until a gate closes. push_one nonzero stops after one
// buffer, and 2 also passes a full congestion window. It returns true when data waits with nothing
// in flight: no ACK will restart the sender then, so the caller has to start the probe timer.
bool tcp_write_xmit(sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
    tcp_sock *tp = tcp_sk(sk);
    unsigned int sent_pkts = 0;
    bool is_cwnd_limited = false, is_rwnd_limited = false;

    tcp_mstamp_refresh(tp);
    if (tcp_accecn_mode(tp)) {
        u8 b = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_ecn_option_beacon);
        s64 since = s64(tp->mstamp_us - tp->accecn_opt_time_us);
        if (since < 0)
            since = 0;
        // A due AccECN option makes the header larger, so the segment size is computed again
        // before buffers are cut to it.
        if (b > 0 && u64(b) * u64(since) >= tp->srtt_us / 8)
            mss_now = tcp_current_mss(sk);
    }
    if (!push_one) {
        int result = tcp_mtu_probe(sk);
        // Zero means that a probe would be possible once more data or window is free, so sending
        // stops now to let that build up.
        if (!result)
            return false;
        if (result > 0)
            sent_pkts = 1;
    }
    u32 max_segs = tcp_tso_segs(sk, mss_now);
    skbuff *skb;
    while ((skb = tcp_send_head(sk))) {
        if (unlikely(tp->repair_mode) && tp->repair_target_queue == 2) {
            // In repair mode the buffer is booked as sent without going on the wire. It still
            // needs a send time and a segment count, because the timers and the in-flight count
            // read them.
            tp->departure_ns = tp->clock_cache_ns;
            skb->timestamp = s64(tp->departure_ns);
            list_move_tail(tcp_skb_tsorted_anchor(skb), &tp->sent_time_list);
            tcp_init_tso_segs(skb, mss_now);
            goto repair;
        }
        if (tcp_pacing_check(sk))
            break;
        {
            unsigned int cwnd_quota = tcp_cwnd_test(tp, push_one);
            if (!cwnd_quota) {
                if (push_one == 2)
                    cwnd_quota = 1;
                else
                    break;
            }
            cwnd_quota = min(cwnd_quota, max_segs);
            // Fills the buffer from its successor up to the quota, which makes fewer and larger
            // sends. The count is set afterwards, since the length may have changed.
            int missing = int(cwnd_quota * mss_now) - int(skb->len);
            if (missing > 0)
                tcp_grow_skb(sk, skb, missing);
            tcp_set_skb_tso_segs(skb, mss_now);
            if (unlikely(!tcp_snd_wnd_test(tp, skb, mss_now))) {
                is_rwnd_limited = true;
                break;
            }
            if (tcp_skb_pcount(skb) == 1) {
                // Nagle's rule concerns the end of the queue; a short buffer with more behind it
                // is pushed out.
                if (unlikely(!tcp_nagle_test(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH)))
                    break;
            } else if (!push_one &&
                       tcp_tso_should_defer(sk, skb, &is_cwnd_limited, &is_rwnd_limited, max_segs)) {
                break;
            }
            unsigned int limit = mss_now;
            if (tcp_skb_pcount(skb) > 1 && !tcp_in_urgent_mode(tp))
                limit = tcp_mss_split_point(sk, skb, mss_now, cwnd_quota, nonagle);
            // The cut happens before the send, so what follows stays queued as its own buffer. If
            // memory for it is missing the loop ends with the queue unchanged.
            if (skb->len > limit && unlikely(tso_fragment(sk, skb, limit, mss_now, gfp)))
                break;
            if (tcp_small_queue_check(sk, skb, 0))
                break;
            // An empty buffer can be at the head while a writer waits for memory. Sending it would
            // make a bare ACK and put a buffer without sequence space on the retransmit tree.
            if (TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq)
                break;
            if (unlikely(tcp_transmit_skb(sk, skb, 1, gfp)))
                break;
        }
    repair:
        tcp_event_new_data_sent(sk, skb);
        // A buffer shorter than its segments' full size ends in a short one, which the Minshall
        // test must know about.
        if (skb->len < tcp_skb_pcount(skb) * mss_now)
            tp->last_small_end = TCP_SKB_CB(skb)->end_seq;
        sent_pkts += tcp_skb_pcount(skb);
        if (push_one)
            break;
    }
    if (is_rwnd_limited)
        tcp_chrono_start(sk, TCP_CHRONO_RWND_LIMITED);
    else
        tcp_chrono_stop(sk, TCP_CHRONO_RWND_LIMITED);

    is_cwnd_limited |= tcp_packets_in_flight(tp) >= tp->cwnd;
    if (likely(sent_pkts || is_cwnd_limited))
        tcp_cwnd_validate(sk, is_cwnd_limited);
    if (likely(sent_pkts)) {
        // During a reduction the segments sent are counted, so that the recovery code can balance
        // them against what was delivered.
        if (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR || inet_csk(sk)->icsk_ca_state == TCP_CA_Recovery)
            tp->prr_out += sent_pkts;
        if (push_one != 2)
            tcp_schedule_loss_probe(sk, false);
        return false;
    }
    return !tp->unacked_segs && tp->write_end_seq != tp->snd_nxt;
}

// Whether the head buffers can be merged into a probe of len bytes.
static bool tcp_can_coalesce_send_queue_head(sock *sk, int len)
{
    skbuff *skb = tcp_send_head(sk);
    while (skb) {
        // The last buffer needed may be used in part and isn't merged with one behind it, so it
        // passes without the merge tests. Earlier ones must not carry a timestamp request, which
        // would be lost in the merge.
        if (len <= int(skb->len))
            break;
        if (skb_shinfo(skb)->txflags || skb_shinfo(skb)->tskey || tcp_skb_is_last(sk, skb) ||
            !tcp_skb_can_collapse(skb, skb->next))
            return false;
        len -= int(skb->len);
        skb = skb->next;
    }
    return true;
}

static int tcp_mtu_probe(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);

    // One probe runs at a time, in an undisturbed connection with a window large enough to take a
    // loss. Pending SACK blocks would enlarge the header and distort the size under test.
    if (likely(!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size || icsk->icsk_ca_state != TCP_CA_Open ||
               tp->cwnd < 11 || tp->rx_opts.num_sacks || tp->rx_opts.dsack))
        return -1;
    unsigned int mss_now = tcp_current_mss(sk);
    int probe_size = tcp_mtu_to_mss(sk, (icsk->icsk_mtup.search_high + icsk->icsk_mtup.search_low) >> 1);
    // The probe is followed by enough ordinary segments for its loss to be noticed by duplicate
    // ACKs. With a probe of 2000 bytes, a reordering degree of 3 and segments of 1000 this needs
    // 6000 bytes.
    int size_needed = probe_size + int(tp->reorder_degree + 1) * int(tp->cur_mss);
    int interval = icsk->icsk_mtup.search_high - icsk->icsk_mtup.search_low;
    // The search has closed in on its answer. After the configured time it is opened again from
    // the present size upwards, since the path may have changed.
    if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high) ||
        interval < READ_ONCE(n->ipv4.sysctl_tcp_probe_threshold)) {
        u32 delta = tcp_now() - icsk->icsk_mtup.probe_timestamp;
        if (delta >= READ_ONCE(n->ipv4.sysctl_tcp_probe_interval) * 1000u) {
            icsk->icsk_mtup.probe_size = 0;
            icsk->icsk_mtup.search_high =
                tp->rx_opts.mss_limit + int(sizeof(tcphdr)) + icsk->icsk_af_ops->net_header_len;
            icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, int(tcp_current_mss(sk)));
            icsk->icsk_mtup.probe_timestamp = tcp_now();
        }
        return -1;
    }
    if (s32(tp->write_end_seq - tp->snd_nxt) < size_needed)
        return -1;
    if (tp->snd_wnd < u32(size_needed))
        return -1;
    if (after(tp->snd_nxt + u32(size_needed), tcp_wnd_end(tp)))
        return 0;
    // The probe counts as two segments of window. With nothing in flight no ACK would end a wait,
    // so ordinary sending goes on instead.
    if (tcp_packets_in_flight(tp) + 2 > tp->cwnd) {
        if (!tcp_packets_in_flight(tp))
            return -1;
        return 0;
    }
    if (!tcp_can_coalesce_send_queue_head(sk, probe_size))
        return -1;

    skbuff *nskb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
    if (!nskb)
        return -1;
    skb_reserve(nskb, MAX_TCP_HEADER);
    if (!sk_wmem_schedule(sk, int(nskb->truesize) + probe_size)) {
        __kfree_skb(nskb);
        return -1;
    }
    // Collect the page fragments of the head buffers, merging adjacent ranges of a page.
    {
        int len = 0, copied = 0;
        for (skbuff *skb = tcp_send_head(sk); skb && copied < probe_size; skb = skb->next) {
            if (skb_headlen(skb)) {
                __kfree_skb(nskb);
                return -1;
            }
            int want = min(int(skb->len), probe_size - copied);
            int taken = 0;
            for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags && taken < want; i++) {
                const skbuff_frag *f = &skb_shinfo(skb)->frags[i];
                int part = min(int(f->len), want - taken);
                skbuff_shared_info *ns = skb_shinfo(nskb);
                skbuff_frag *last = ns->nr_frags ? &ns->frags[ns->nr_frags - 1] : nullptr;
                // A range that continues the previous one in the same page extends it without a
                // new page reference; the one held for that slot covers both. Otherwise a slot is
                // filled and takes its own reference, and running out of slots abandons the probe.
                if (last && last->page_word == f->page_word && last->offset + last->len == f->offset) {
                    last->len += u32(part);
                } else {
                    if (ns->nr_frags >= MAX_SKB_FRAGS) {
                        __kfree_skb(nskb);
                        return -1;
                    }
                    skb_frag_fill_page_desc(&ns->frags[ns->nr_frags], skb_frag_page(f), f->offset, u32(part));
                    __skb_frag_ref(&ns->frags[ns->nr_frags]);
                    ns->nr_frags++;
                }
                taken += part;
            }
            copied += taken;
            len += taken;
        }
        // Set after the collection, so the failure exits above leave before the send queue has
        // been touched.
        nskb->len += u32(len);
        nskb->data_len += u32(len);
        nskb->truesize += u32(len);
    }
    skbuff *head = tcp_send_head(sk);
    tcp_skb_charge(sk, nskb);
    TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(head)->seq;
    TCP_SKB_CB(nskb)->end_seq = TCP_SKB_CB(head)->seq + u32(probe_size);
    TCP_SKB_CB(nskb)->tcp_flags = TCPHDR_ACK;
    TCP_SKB_CB(nskb)->sacked = 0;
    nskb->ip_summed = CHECKSUM_PARTIAL;
    INIT_LIST_HEAD(tcp_skb_tsorted_anchor(nskb));
    // The probe goes in front of the buffers it copies, and the loop below removes the same bytes
    // from them. Nothing is sent between the two steps, while the queue holds those bytes twice.
    __skb_insert(nskb, head->prev, head, &sk->sk_write_queue);
    if (tp->highest_sack == head)
        tp->highest_sack = nskb;
    int len = 0;
    skbuff *skb = nskb->next;
    while (skb != reinterpret_cast<skbuff *>(&sk->sk_write_queue) && len < probe_size) {
        skbuff *next = skb->next;
        int copy = min(int(skb->len), probe_size - len);
        // A buffer used up passes on its flags and end-of-record mark and is freed. One used in
        // part keeps its FIN and PSH, since they belong to its end, and starts copy bytes later.
        if (int(skb->len) <= copy) {
            TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
            TCP_SKB_CB(nskb)->eor = TCP_SKB_CB(skb)->eor;
            TCP_SKB_CB(nskb)->txstamp_ack |= TCP_SKB_CB(skb)->txstamp_ack;
            __skb_unlink(skb, &sk->sk_write_queue);
            tcp_wmem_free_skb(sk, skb);
        } else {
            TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags & ~(TCPHDR_FIN | TCPHDR_PSH);
            tcp_pskb_trim_head(skb, copy);
            TCP_SKB_CB(skb)->seq += u32(copy);
            tcp_set_skb_tso_segs(skb, mss_now);
        }
        len += copy;
        skb = next;
    }
    // Passing its own length as the segment size makes the probe exactly one segment, which is the
    // point of the test.
    tcp_init_tso_segs(nskb, nskb->len);
    if (!tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC)) {
        // One oversized segment stands for two ordinary ones, so the window is lowered by one. If
        // the send fails, the probe stays at the head and is sent as ordinary data, cut to the
        // usual size.
        tcp_snd_cwnd_set(tp, tp->cwnd - 1);
        tcp_event_new_data_sent(sk, nskb);
        icsk->icsk_mtup.probe_size = u32(tcp_mss_to_mtu(sk, int(nskb->len)));
        tp->mtu_probe_start = TCP_SKB_CB(nskb)->seq;
        tp->mtu_probe_end = TCP_SKB_CB(nskb)->end_seq;
        return 1;
    }
    return -1;
}

void __tcp_push_pending_frames(sock *sk, unsigned int cur_mss, int nonagle)
{
    if (unlikely(sk->sk_state == TCP_CLOSE))
        return;
    if (tcp_write_xmit(sk, cur_mss, nonagle, 0, GFP_ATOMIC)) {
        tcp_sock *tp = tcp_sk(sk);
        inet_conn_sock *icsk = inet_csk(sk);
        // No data is in flight and no timer runs, so a lost window update would stall the
        // connection; the probe timer prevents that.
        if (!icsk->icsk_pending && !tp->unacked_segs)
            tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0, max(icsk->icsk_rto, TCP_RTO_MIN), true);
    }
}

// The caller must have a head buffer of at least one full segment. Nagle doesn't apply, and one
// buffer is sent.
void tcp_push_one(sock *sk, unsigned int mss_now)
{
    skbuff *skb = tcp_send_head(sk);
    BUG_ON(!skb || skb->len < mss_now);
    tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

// ---- control segments ---------------------------------------------------------------------------

u32 tcp_rto_min(const sock *sk)
{
    const dst_entry *dst = tcp_sk_dst(sk);
    u32 rto_min = inet_csk(sk)->icsk_rto_min;
    if (dst && tcp_dst_metric_locked(dst, RTAX_RTO_MIN))
        rto_min = tcp_dst_metric(dst, RTAX_RTO_MIN);
    return rto_min;
}

u32 tcp_delack_max(const sock *sk)
{
    // A delayed ACK must leave before the shortest retransmission timeout, so it is bounded one
    // tick below it: 200 gives 199. The inner maximum keeps the result at 1 or more.
    u32 delack_from_rto_min = max(tcp_rto_min(sk), 2u) - 1;
    return min(inet_csk(sk)->icsk_delack_max, delack_from_rto_min);
}

// The acceptable sequence number of a segment without data.
static u32 tcp_acceptable_seq(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    // Normally snd_nxt. If the peer took window back, that number could lie outside its window and
    // be ignored, so the right edge is used; a shortfall below one scaling unit is mere rounding
    // and doesn't count.
    if (!before(tcp_wnd_end(tp), tp->snd_nxt) ||
        (tp->rx_opts.wscale_ok && ((tp->snd_nxt - tcp_wnd_end(tp)) < (1u << tp->rx_opts.rcv_wscale))))
        return tp->snd_nxt;
    return tcp_wnd_end(tp);
}

// A fresh buffer for a control segment with room for the headers below it.
static skbuff *tcp_ctl_alloc(gfp_t gfp)
{
    skbuff *skb = alloc_skb(MAX_TCP_HEADER, gfp);
    if (skb)
        skb_reserve(skb, MAX_TCP_HEADER);
    return skb;
}

void __tcp_send_ack(sock *sk, u32 rcv_nxt, u16 flags)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    skbuff *buff = tcp_ctl_alloc(GFP_ATOMIC | __GFP_NOWARN);
    if (unlikely(!buff)) {
        inet_conn_sock *icsk = inet_csk(sk);
        // Without memory the ACK is retried from the delayed-ACK timer, and the wait doubles with
        // each failure until it would reach the longest timeout. The delay is computed before the
        // retry count goes up.
        unsigned long delay = TCP_DELACK_MAX << icsk->icsk_ack.retry;
        if (delay < tcp_rto_max(sk))
            icsk->icsk_ack.retry++;
        icsk->icsk_ack.pending |= ICSK_ACK_SCHED;
        icsk->icsk_ack.ato = TCP_ATO_MIN;
        tcp_reset_xmit_timer(sk, ICSK_TIME_DACK, delay, false);
        return;
    }
    tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), u16(TCPHDR_ACK | flags));
    // This exact value marks the buffer as a bare ACK for __tcp_transmit_skb, so it has to be set
    // before the call.
    buff->truesize = TCP_PURE_ACK_TRUESIZE;
    __tcp_transmit_skb(sk, buff, 0, GFP_ATOMIC, rcv_nxt);
}

void tcp_send_ack(sock *sk) { __tcp_send_ack(sk, tcp_sk(sk)->rcv_nxt, 0); }

void tcp_send_delayed_ack(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    u32 ato = icsk->icsk_ack.ato;
    if (ato > TCP_DELACK_MIN) {
        u32 max_ato = TCP_DELACK_MAX * 5 / 2; // 500 ms
        // The bound on the wait is shorter for interactive traffic or after pushed data, and a
        // known round-trip time below the bound lowers it further, though not under
        // TCP_DELACK_MIN.
        if (icsk->icsk_ack.pingpong >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh) ||
            (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
            max_ato = TCP_DELACK_MAX;
        if (tp->srtt_us) {
            u32 rtt = max(u32(usecs_to_jiffies(tp->srtt_us >> 3)), TCP_DELACK_MIN);
            if (rtt < max_ato)
                max_ato = rtt;
        }
        ato = min(ato, max_ato);
    }
    ato = min(ato, tcp_delack_max(sk));
    unsigned long timeout = jiffies + ato;
    if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
        // A timer is already running. If it is due within a quarter of the new wait, the ACK goes
        // out now: with ato 40 that is within 10 ticks. Otherwise the earlier of the two deadlines
        // is kept, so new data can't push an ACK back.
        if (time_before_eq(icsk->icsk_ack.timeout, jiffies + (ato >> 2))) {
            tcp_send_ack(sk);
            return;
        }
        if (!time_before(timeout, icsk->icsk_ack.timeout))
            timeout = icsk->icsk_ack.timeout;
    }
    icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->icsk_ack.timeout = timeout;
    sk_reset_timer(sk, &icsk->icsk_delack_timer, timeout);
}

void tcp_send_fin(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    skbuff *tskb = skb_peek_tail(&sk->sk_write_queue);
    // Under memory pressure, with nothing unsent, the FIN is attached to the last sent buffer to
    // avoid an allocation.
    if (!tskb && tcp_under_memory_pressure(sk))
        tskb = skb_rb_last(&tp->rtx_queue);
    if (tskb) {
        // The FIN takes one sequence number, so the buffer's end and the end of the written data
        // both move by one.
        TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
        TCP_SKB_CB(tskb)->end_seq++;
        tp->write_end_seq++;
        if (!tcp_send_head(sk)) {
            // The FIN rides on the last sent buffer and leaves with its retransmission.
            tp->snd_nxt++;
            return;
        }
    } else {
        skbuff *skb = alloc_skb_fclone(MAX_TCP_HEADER, GFP_ATOMIC | __GFP_NOWARN);
        if (unlikely(!skb))
            return;
        skb_reserve(skb, MAX_TCP_HEADER);
        INIT_LIST_HEAD(tcp_skb_tsorted_anchor(skb));
        // Memory for the FIN is reserved even beyond the socket's limits, because closing must not
        // depend on free quota.
        sk_forced_mem_schedule(sk, int(skb->truesize));
        tcp_init_nondata_skb(skb, tp->write_end_seq, TCPHDR_ACK | TCPHDR_FIN);
        tcp_skb_charge(sk, skb);
        tp->write_end_seq = TCP_SKB_CB(skb)->end_seq;
        tcp_add_write_queue_tail(sk, skb);
    }
    __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
}

void tcp_send_active_reset(sock *sk, gfp_t priority, int)
{
    net *n = sock_net(sk);
    TCP_INC_STATS(n, TCP_MIB_OUTRSTS);
    skbuff *skb = tcp_ctl_alloc(priority);
    if (!skb) {
        NET_INC_STATS(n, EXT_MIB_TCPABORTFAILED);
        return;
    }
    tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
    // The departure time is taken from the cached clock, so it is refreshed right before the send.
    tcp_mstamp_refresh(tcp_sk(sk));
    if (tcp_transmit_skb(sk, skb, 0, priority))
        NET_INC_STATS(n, EXT_MIB_TCPABORTFAILED);
}

// Answers a SYN that crossed our own: the queued SYN becomes a SYN-ACK. The head of the retransmit
// tree must therefore be that SYN; anything else is reported as a broken queue state.
int tcp_send_synack(sock *sk)
{
    skbuff *skb = tcp_rtx_queue_head(sk);
    if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
        pr_err("TCP: %s: wrong queue state\n", __func__);
        return -EFAULT;
    }
    tcp_sock *tp = tcp_sk(sk);
    if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
        // A clone of the SYN may still be in a device queue, so the change is made on a private
        // copy. The copy takes the original's place in the tree, the hint and the memory
        // accounting, and its anchor starts on no list.
        if (skb_cloned(skb)) {
            skbuff *nskb = skb_copy(skb, GFP_ATOMIC);
            if (!nskb)
                return -ENOMEM;
            INIT_LIST_HEAD(tcp_skb_tsorted_anchor(nskb));
            tcp_highest_sack_replace(sk, skb, nskb);
            tcp_rtx_queue_unlink_and_free(skb, sk);
            tcp_rbtree_insert(&tp->rtx_queue, nskb);
            tcp_skb_charge(sk, nskb);
            skb = nskb;
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
        TCP_SKB_CB(skb)->tcp_flags &= u16(~TCPHDR_CWR);
        if (!tp->ecn_state) {
            TCP_SKB_CB(skb)->tcp_flags &= u16(~TCPHDR_ECE);
        } else if (tcp_ca_needs_ecn(sk)) {
            INET_ECN_xmit(sk, tcp_ca_wants_ect1(sk));
        }
        if (tcp_accecn_mode(tp) || (tp->ecn_state & TCP_ACCECN_OK)) {
            TCP_SKB_CB(skb)->tcp_flags &= u16(~TCPHDR_ACE);
            // The answer reflects the ECN codepoint that arrived on the peer's SYN, so the three
            // bits are cleared first; left-over request bits would change the meaning.
            TCP_SKB_CB(skb)->tcp_flags |= u16(tcp_accecn_reflector_flags(tp->syn_ect_received));
            tp->syn_ect_sent = inet_sk(sk)->tos & INET_ECN_MASK;
        }
    }
    return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

skbuff *tcp_make_synack(const sock *sk, dst_entry *dst, request_sock *req, tcp_fastopen_cookie *foc,
                        tcp_synack_type synack_type)
{
    const tcp_sock *tp = tcp_sk(sk);
    tcp_request_sock *treq = tcp_rsk(req);
    net *n = sock_net(sk);
    skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
    if (unlikely(!skb)) {
        // The route reference belongs to this function from the call on, so the failure path has
        // to release it too.
        dst_release(dst);
        return nullptr;
    }
    skb_reserve(skb, MAX_TCP_HEADER);
    switch (synack_type) {
    case TCP_SYNACK_NORMAL:
    case TCP_SYNACK_RETRANS:
        // The buffer holds a request reference, dropped by its destructor. If the count has
        // already reached zero, the request is going away and the buffer travels without an owner.
        if (refcount_inc_not_zero(&req->__req_common.skc_refcnt)) {
            skb->sk = req_to_sk(req);
            skb->destructor = sock_edemux;
        }
        break;
    case TCP_SYNACK_FASTOPEN:
        skb_set_owner_w(skb, const_cast<sock *>(sk));
        break;
    case TCP_SYNACK_COOKIE:
        break;
    }
    skb_dst_set(skb, dst);

    u32 mss = tcp_dst_advmss(dst);
    if (tp->rx_opts.user_mss && tp->rx_opts.user_mss < mss)
        mss = tp->rx_opts.user_mss;
    u64 now_ns = ktime_get_ns();
    skb->timestamp = s64(now_ns);
    skb->tstamp_type = SKB_CLOCK_MONOTONIC;
    // Kept from the first answer, so the handshake's round-trip measurement starts there;
    // retransmissions leave it alone.
    if (!treq->snt_synack_us)
        treq->snt_synack_us = now_ns / 1000;

    tcp_option_plan plan = {};
    int remaining = MAX_TCP_OPTION_SPACE - TCPOLEN_MSS_ALIGNED;
    plan.mss = u16(mss);
    if (req->req_wscale_ok) {
        plan.ws = req->req_rcv_wscale;
        plan.options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (req->req_tstamp_ok) {
        plan.options |= OPTION_TS;
        u32 ts = (treq->req_usec_timestamps ? u32(now_ns / 1000) : u32(now_ns / 1000000)) + treq->req_ts_offset;
        if (!treq->snt_tsval_first)
            treq->snt_tsval_first = ts ? ts : ~0u;
        treq->snt_tsval_last = ts;
        plan.tsval = ts;
        plan.tsecr = req->ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (req->req_sack_ok) {
        plan.options |= OPTION_SACK_ADVERTISE;
        if (!req->req_tstamp_ok)
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    if (foc && foc->len >= 0) {
        int need = foc->len + (foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE);
        need = (need + 3) & ~3;
        if (remaining >= need) {
            plan.options |= OPTION_FAST_OPEN_COOKIE;
            plan.fastopen_cookie = foc;
            remaining -= need;
        }
    }
    if (treq->accecn_ok && READ_ONCE(n->ipv4.sysctl_tcp_ecn_option) && synack_type != TCP_SYNACK_RETRANS &&
        remaining >= 2) {
        plan.use_synack_ecn_bytes = 1;
        remaining -= int(tcp_options_fit_accecn(&plan, 0, remaining));
    }
    unsigned int tcp_header_size = sizeof(tcphdr) + unsigned(MAX_TCP_OPTION_SPACE - remaining);
    skb_push(skb, tcp_header_size);
    skb_reset_transport_header(skb);
    tcphdr *th = tcp_hdr(skb);
    memset(th, 0, sizeof(tcphdr));
    u16 flags = TCPHDR_SYN | TCPHDR_ACK;
    // From the second retransmission on the ECN bits are left out, in case they are what keeps the
    // answer from arriving.
    if (!(synack_type == TCP_SYNACK_RETRANS && req->num_retrans >= 1)) {
        if (treq->accecn_ok)
            flags |= u16(tcp_accecn_reflector_flags(treq->req_syn_ect_rcv));
        else if (req->req_ecn_ok)
            flags |= TCPHDR_ECE;
    }
    th->source = cpu_to_be16(ir_num(req));
    th->dest = be16{ir_rmt_port(req)};
    skb->mark = req->ir_mark;
    skb->hash = treq->req_txhash;
    skb->l4_hash = 1;
    skb->ip_summed = CHECKSUM_PARTIAL;
    th->seq = cpu_to_be32(treq->snt_isn);
    th->ack_seq = cpu_to_be32(treq->req_rcv_nxt);
    th->window = cpu_to_be16(u16(min(req->req_rcv_wnd, 65535u)));
    th->doff_flags = cpu_to_be16(u16(((tcp_header_size >> 2) << 12) | flags));
    // There is no full socket for this connection yet. The null argument makes the writer use
    // initial counters and skip the listener's state, which must not change.
    tcp_options_write(th, nullptr, &plan);
    TCP_INC_STATS(n, TCP_MIB_OUTSEGS);
    skb->timestamp = s64(now_ns);
    if (tp->tx_delay_us)
        skb->timestamp += s64(tp->tx_delay_us) * 1000;
    return skb;
}

int tcp_rtx_synack(const sock *sk, request_sock *req)
{
    const tcp_request_sock_ops *af_ops = tcp_rsk(req)->af_ops;
    net *n = sock_net(sk);
    if (READ_ONCE(sk->sk_txrehash) == TCP_TXREHASH_ENABLED) {
        u32 h;
        // Zero stands for "no hash" where transmission tests sk_txhash, so it is drawn again. A
        // new hash can steer the retransmission onto another path.
        do {
            h = get_random_u32();
        } while (!h);
        tcp_rsk(req)->req_txhash = h;
    }
    flowi4 fl;
    int res = af_ops->send_synack(sk, nullptr, &fl, req, nullptr, TCP_SYNACK_RETRANS, nullptr);
    if (!res) {
        TCP_INC_STATS(n, TCP_MIB_RETRANSSEGS);
        NET_INC_STATS(n, EXT_MIB_TCPSYNRETRANS);
        if (unlikely(tcp_rsk(req)->tfo_listener) && req->sk && req->sk->sk_state == TCP_SYN_RECV)
            tcp_sk(req->sk)->total_retrans_segs++;
        // Counted after a successful send, so the first retransmission is still built with
        // num_retrans at its old value and keeps its ECN bits.
        req->num_retrans++;
    }
    return res;
}

int tcp_xmit_probe_skb(sock *sk, int urgent, int counter)
{
    tcp_sock *tp = tcp_sk(sk);
    skbuff *skb = tcp_ctl_alloc(GFP_ATOMIC | __GFP_NOWARN);
    if (!skb)
        return -1;
    // A probe normally uses snd_una - 1, a byte the peer has already acknowledged, which makes it
    // answer with an ACK and its current window. With snd_una 1000 it carries 999. The urgent form
    // uses snd_una itself.
    tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
    NET_INC_STATS(sock_net(sk), counter);
    return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}

void tcp_send_window_probe(sock *sk)
{
    if (sk->sk_state == TCP_ESTABLISHED) {
        tcp_sock *tp = tcp_sk(sk);
        // Moving snd_wl1 back by one lets the answer pass as a window update, even when its
        // sequence number isn't newer than the last one seen.
        tp->snd_wl1 = tp->rcv_nxt - 1;
        tcp_mstamp_refresh(tp);
        tcp_xmit_probe_skb(sk, 0, EXT_MIB_TCPWINPROBE);
    }
}

// Sends real data if the window has room for some, else a probe without data. Returns below 0 when
// nothing could be sent, 0 on success, and above 0 when a local queue refused the segment, which
// tcp_send_probe0 treats differently.
int tcp_write_wakeup(sock *sk, int counter)
{
    tcp_sock *tp = tcp_sk(sk);
    if (sk->sk_state == TCP_CLOSE)
        return -1;
    skbuff *skb = tcp_send_head(sk);
    if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
        unsigned int mss = tcp_current_mss(sk);
        unsigned int seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
        if (before(tp->push_seq, TCP_SKB_CB(skb)->end_seq))
            tp->push_seq = TCP_SKB_CB(skb)->end_seq;
        // Cuts the head buffer to what the window takes, and to at most one segment. With 300
        // bytes of window and a 1000-byte buffer, 300 go out and 700 stay queued.
        if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
            seg_size = min(seg_size, mss);
            TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
            if (tcp_fragment(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, seg_size, mss, GFP_ATOMIC))
                return -1;
        } else if (!tcp_skb_pcount(skb)) {
            tcp_set_skb_tso_segs(skb, mss);
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
        int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
        if (!err)
            tcp_event_new_data_sent(sk, skb);
        return err;
    }
    // Unacknowledged urgent data within reach of the 16-bit pointer gets a probe of its own, so
    // the peer learns of it although its window is closed.
    if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
        tcp_xmit_probe_skb(sk, 1, counter);
    return tcp_xmit_probe_skb(sk, 0, counter);
}

unsigned long tcp_clamp_probe0_to_user_timeout(const sock *sk, unsigned long when)
{
    const inet_conn_sock *icsk = inet_csk(sk);
    u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
    if (!user_timeout || !icsk->icsk_probes_tstamp)
        return when;
    s32 elapsed = s32(tcp_now() - icsk->icsk_probes_tstamp);
    if (unlikely(elapsed < 0))
        elapsed = 0;
    // With a user timeout of 10000 ms and 9500 ms elapsed, 500 ms remain and bound the next wait.
    // The lower limit keeps the timer from being set to zero or less once the time is used up.
    s32 remaining = s32(msecs_to_jiffies(user_timeout)) - elapsed;
    remaining = max(remaining, s32(TCP_TIMEOUT_MIN));
    return min(static_cast<unsigned long>(remaining), when);
}

void tcp_send_probe0(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    int err = tcp_write_wakeup(sk, EXT_MIB_TCPWINPROBE);
    // Either data is in flight and the retransmission timer is in charge, or nothing is left to
    // send; probing ends and its counters start afresh next time.
    if (tp->unacked_segs || !tcp_send_head(sk)) {
        icsk->icsk_probes_out = 0;
        icsk->icsk_backoff = 0;
        icsk->icsk_probes_tstamp = 0;
        return;
    }
    icsk->icsk_probes_out++;
    unsigned long timeout;
    if (err <= 0) {
        if (icsk->icsk_backoff < READ_ONCE(n->ipv4.sysctl_tcp_retries2))
            icsk->icsk_backoff++;
        unsigned long base = max(icsk->icsk_rto, TCP_RTO_MIN);
        // The wait doubles with the backoff: a base of 200 ticks with backoff 3 gives 1600. The
        // shift is capped at 10, so it can't overflow when more retries are configured.
        timeout = min<unsigned long>(base << min<unsigned>(icsk->icsk_backoff, 10), tcp_rto_max(sk));
    } else {
        // The probe failed in a local queue and says nothing about the peer, so it is retried soon
        // and without backing off.
        timeout = TCP_RESOURCE_PROBE_INTERVAL;
    }
    timeout = tcp_clamp_probe0_to_user_timeout(sk, timeout);
    tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0, timeout, true);
}

// ---- active open ----------------------------------------------------------------------------------

static void tcp_connect_init(sock *sk)
{
    const dst_entry *dst = tcp_sk_dst(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);

    // Set first, because tcp_mtup_init and tcp_sync_mss below compute their sizes from it.
    tp->tcp_header_len = sizeof(tcphdr);
    if (READ_ONCE(n->ipv4.sysctl_tcp_timestamps))
        tp->tcp_header_len += TCPOLEN_TSTAMP_ALIGNED;
    if (tp->rx_opts.user_mss)
        tp->rx_opts.mss_limit = tp->rx_opts.user_mss;
    tp->peer_max_window = 0;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, dst_mtu(dst));
    tcp_ca_dst_init(sk, dst);
    if (!tp->window_clamp)
        tp->window_clamp = tcp_dst_metric(dst, RTAX_WINDOW);
    tp->adv_mss = u16(tcp_dst_advmss(dst));
    if (tp->rx_opts.user_mss && tp->rx_opts.user_mss < tp->adv_mss)
        tp->adv_mss = tp->rx_opts.user_mss;
    tcp_initialize_rcv_mss(sk);

    int full_space = tcp_full_space(sk);
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (tp->window_clamp > u32(full_space) || tp->window_clamp == 0))
        tp->window_clamp = u32(full_space);
    u8 rcv_wscale;
    // Room for timestamps is taken off if the peer is already known to use them, so the window is
    // a multiple of the real payload size.
    u32 mss = tp->adv_mss - (tp->rx_opts.ts_recent_stamp ? tp->tcp_header_len - sizeof(tcphdr) : 0);
    tcp_select_initial_window(sk, full_space, mss, &tp->rcv_wnd, &tp->window_clamp,
                              READ_ONCE(n->ipv4.sysctl_tcp_window_scaling), &rcv_wscale,
                              tcp_dst_metric(dst, RTAX_INITRWND));
    tp->rx_opts.rcv_wscale = rcv_wscale;
    tp->rcv_window_target = tp->rcv_wnd;

    WRITE_ONCE(sk->sk_err, 0);
    sock_reset_flag(sk, SOCK_DONE);
    tp->snd_wnd = 0;
    tp->snd_wl1 = 0;
    tcp_write_queue_purge(sk);
    // The connection starts with nothing outstanding: the send marks all stand at the sequence
    // number that the SYN will take.
    tp->snd_una = tp->write_end_seq;
    tp->last_small_end = tp->write_end_seq;
    tp->snd_up = tp->write_end_seq;
    tp->snd_nxt = tp->write_end_seq;
    // A new connection doesn't know the peer's numbers yet. In repair mode rcv_nxt was set from
    // outside and must be kept; the lines below then derive the window edges from it.
    if (likely(!tp->repair_mode))
        tp->rcv_nxt = 0;
    else
        tp->last_ack_time = tcp_now();
    tp->rcv_wnd_base = tp->rcv_nxt;
    tp->read_seq = tp->rcv_nxt;
    tp->rcv_wnd_max_edge = tp->rcv_nxt + tp->rcv_wnd;
    inet_csk(sk)->icsk_rto = min(TCP_TIMEOUT_INIT, tcp_rto_max(sk));
    inet_csk(sk)->icsk_retransmits = 0;
    tcp_clear_retrans(tp);
}

// ECN asked for on our SYN.
static void tcp_ecn_send_syn(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    u8 v = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_ecn);
    bool accecn = v == 3, classic = v == 1 || v == 4;
    // The setting decides first. Without a request there, the congestion control may ask for
    // AccECN, or it or the route for classic ECN.
    if (!accecn && !classic) {
        if (tcp_ca_needs_accecn(sk))
            accecn = true;
        else if (tcp_ca_needs_ecn(sk) || (tcp_sk_dst(sk) && tcp_dst_feature(tcp_sk_dst(sk), RTAX_FEATURE_ECN)))
            classic = true;
    }
    tp->ecn_state = 0;
    if (!accecn && !classic)
        return;
    if (tcp_ca_needs_ecn(sk))
        INET_ECN_xmit(sk, tcp_ca_wants_ect1(sk));
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
    if (accecn) {
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_AE;
        // Both bits are set because the peer's answer decides which kind applies; until then
        // tcp_accecn_mode is false.
        tp->ecn_state = TCP_ECN_OK | TCP_ACCECN_OK;
        tp->syn_ect_sent = inet_sk(sk)->tos & INET_ECN_MASK;
    } else {
        tp->ecn_state = TCP_ECN_OK;
    }
}

// The SYN of a Fast Open client.  With a usable cookie (or none needed) the first write's data
// goes out with the SYN in a buffer of its own, which then stays queued as ordinary data;
// otherwise the SYN carries a cookie request and the data follows the handshake.
static int tcp_send_syn_data(sock *sk, skbuff *syn)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_fastopen_request *fo = tp->client_fastopen;
    int err = 0;
    skbuff *syn_data;
    int space;

    tp->rx_opts.mss_limit = tp->adv_mss;
    if (!tcp_fastopen_cookie_check(sk, &tp->rx_opts.mss_limit, &fo->cookie))
        goto fallback;
    if (tp->rx_opts.user_mss && tp->rx_opts.user_mss < tp->rx_opts.mss_limit)
        tp->rx_opts.mss_limit = tp->rx_opts.user_mss;
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
    // Room for the largest option block is kept free, since the SYN's options, cookie included,
    // aren't planned yet. The result can be zero or less; then no data is copied.
    space = tcp_mtu_to_mss(sk, int(icsk->icsk_pmtu_cookie)) - int(MAX_TCP_OPTION_SPACE);
    if (!fo->data)
        space = 0;
    else if (size_t(space > 0 ? space : 0) > fo->size)
        space = int(fo->size);
    if (space > 0 && !sk_page_frag_refill(sk, &sk->sk_frag))
        goto fallback;
    syn_data = tcp_stream_alloc_skb(sk, sk->sk_allocation, false);
    if (!syn_data)
        goto fallback;
    // The copy makes the data buffer a SYN with the same sequence number and flags, so that the
    // transmit code builds SYN options for it.
    memcpy(syn_data->cb, syn->cb, sizeof(syn->cb));
    if (space > 0) {
        page_frag *pfrag = &sk->sk_frag;
        // The payload is one fragment, so it is bounded by a page, by the rest of the socket's
        // page and by the memory the socket may still use. A short copy is accepted below.
        if (space > int(PAGE_SIZE))
            space = int(PAGE_SIZE);
        if (space > int(pfrag->size - pfrag->offset))
            space = int(pfrag->size - pfrag->offset);
        space = tcp_wmem_schedule(sk, space);
    }
    if (space > 0) {
        page_frag *pfrag = &sk->sk_frag;
        size_t done = copy_page_from_iter(pfrag->page, pfrag->offset, size_t(space), &fo->data->msg_iter);
        if (!done) {
            tcp_skb_tsorted_anchor_cleanup(syn_data);
            kfree_skb(syn_data);
            goto fallback;
        }
        space = int(done);
        skb_fill_page_desc(syn_data, 0, pfrag->page, pfrag->offset, unsigned(space));
        // The fragment keeps its own reference to the page, as the socket goes on filling the same
        // page behind the new offset.
        get_page(pfrag->page);
        pfrag->offset += unsigned(space);
        syn_data->len += unsigned(space);
        syn_data->data_len += unsigned(space);
        syn_data->truesize += unsigned(space);
    } else {
        space = 0;
    }
    // No more data waits for the connect.
    if (size_t(space) == fo->size)
        fo->data = nullptr;
    fo->copied = space;
    // Queue accounting as for the SYN itself.
    tcp_skb_charge(sk, syn_data);
    // The copied end already counts the SYN. With the SYN at 1000 and 500 bytes of data the range
    // is 1000 to 1501, and it becomes 1001 to 1501 once the SYN is taken off below.
    TCP_SKB_CB(syn_data)->end_seq += syn_data->len;
    tp->write_end_seq = TCP_SKB_CB(syn_data)->end_seq;
    tp->unacked_segs += tcp_skb_pcount(syn_data);
    if (syn_data->len)
        tcp_chrono_start(sk, TCP_CHRONO_BUSY);
    err = tcp_transmit_skb(sk, syn_data, 1, sk->sk_allocation);
    syn->timestamp = syn_data->timestamp;
    // The data buffer stops being a SYN: it is the connection's first data.
    TCP_SKB_CB(syn_data)->seq++;
    TCP_SKB_CB(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
    if (!err) {
        tp->syn_data = fo->copied > 0;
        tcp_rbtree_insert(&tp->rtx_queue, syn_data);
        list_add_tail(tcp_skb_tsorted_anchor(syn_data), &tp->sent_time_list);
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPORIGDATASENT);
        goto done;
    }
    // Not sent: the data waits in the send queue.
    __skb_queue_tail(&sk->sk_write_queue, syn_data);
    // The buffer is unsent again, so it must not count as in flight; the plain SYN keeps its own
    // count.
    tp->unacked_segs -= tcp_skb_pcount(syn_data);

fallback:
    // A plain SYN asking for a cookie.
    if (fo->cookie.len > 0)
        fo->cookie.len = 0;
    err = tcp_transmit_skb(sk, syn, 1, sk->sk_allocation);
    if (err)
        tp->syn_fastopen = 0;
done:
    // SYN retransmissions carry no Fast Open option.
    fo->cookie.len = -1;
    return err;
}

int tcp_connect(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    if (icsk->icsk_af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;
    tcp_connect_init(sk);
    if (unlikely(tp->repair_mode)) {
        // Repair mode restores a connection that exists already, so no SYN is sent and the
        // handshake counts as done.
        tcp_finish_connect(sk, nullptr);
        return 0;
    }
    skbuff *buff = tcp_xmit_alloc_skb(sk, sk->sk_allocation);
    if (unlikely(!buff))
        return -ENOBUFS;
    tcp_init_nondata_skb(buff, tp->write_end_seq, TCPHDR_SYN);
    tcp_mstamp_refresh(tp);
    tp->first_retrans_time = tcp_time_stamp_ts(tp);
    // Queue accounting: the SYN occupies one sequence number and one segment in flight.
    tcp_skb_charge(sk, buff);
    // The SYN goes into the tree before it is sent, so a failed send is repaired by the
    // retransmission timer like a lost one.
    tp->write_end_seq = TCP_SKB_CB(buff)->end_seq;
    tp->unacked_segs += tcp_skb_pcount(buff);
    tcp_ecn_send_syn(sk, buff);
    tcp_rbtree_insert(&tp->rtx_queue, buff);
    int err = tp->client_fastopen ? tcp_send_syn_data(sk, buff) : tcp_transmit_skb(sk, buff, 1, sk->sk_allocation);
    // Other errors are not returned, because the timer started below sends the SYN again.
    if (err == -ECONNREFUSED)
        return err;
    // Moved after the send, since __tcp_transmit_skb counts a segment as new when it ends past
    // snd_nxt. Data left in the send queue by a failed Fast Open attempt hasn't been sent, so
    // snd_nxt goes back to its start.
    tp->snd_nxt = tp->write_end_seq;
    tp->push_seq = tp->write_end_seq;
    if (skbuff *head = tcp_send_head(sk)) {
        tp->snd_nxt = TCP_SKB_CB(head)->seq;
        tp->push_seq = TCP_SKB_CB(head)->seq;
    }
    TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);
    tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, false);
    return 0;
}

// ---- retransmission --------------------------------------------------------------------------------

bool tcp_skb_can_collapse(const skbuff *to, const skbuff *from)
{
    // An end-of-record mark forbids adding data behind it, while one on the second buffer is fine
    // and moves to the merged one. The memory kinds must agree, because accounting and copying
    // treat them per buffer.
    if (TCP_SKB_CB(to)->eor)
        return false;
    return skb_pure_zcopy(to) == skb_pure_zcopy(from) && to->unreadable == from->unreadable;
}

// Takes decr segments of this buffer out of the counters that its marks say it is part of. A
// negative decr adds segments, as when a cut yields one more. Call it while the marks are still
// those under which the segments were counted.
void tcp_adjust_pcount(sock *sk, const skbuff *skb, int decr)
{
    tcp_sock *tp = tcp_sk(sk);
    tp->unacked_segs = u32(int(tp->unacked_segs) - decr);
    u8 sacked = TCP_SKB_CB(skb)->sacked;
    if (sacked & TCPCB_SACKED_ACKED)
        tp->sacked_segs = u32(int(tp->sacked_segs) - decr);
    if (sacked & TCPCB_SACKED_RETRANS)
        tp->retrans_segs = u32(int(tp->retrans_segs) - decr);
    if (sacked & TCPCB_LOST)
        tp->lost_segs = u32(int(tp->lost_segs) - decr);
    // Without SACK the sacked count is an estimate from duplicate ACKs and isn't tied to a buffer,
    // so it is reduced by what it can bear.
    if (!tcp_is_sack(tp) && decr > 0)
        tp->sacked_segs -= min(tp->sacked_segs, u32(decr));
    WARN_ON_ONCE(tp->sacked_segs + tp->lost_segs > tp->unacked_segs);
}

// Moves pending transmit-timestamp requests whose key lies in the second piece.
static void tcp_fragment_tstamp(skbuff *skb, skbuff *buff)
{
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    // The request moves if its byte lies at or after the start of the second piece; otherwise it
    // stays with the first.
    if (unlikely(shinfo->txflags) && !before(shinfo->tskey, TCP_SKB_CB(buff)->seq)) {
        skbuff_shared_info *shinfo2 = skb_shinfo(buff);
        shinfo2->txflags = shinfo->txflags;
        shinfo->txflags = 0;
        shinfo2->tskey = shinfo->tskey;
        TCP_SKB_CB(buff)->txstamp_ack = TCP_SKB_CB(skb)->txstamp_ack;
        TCP_SKB_CB(skb)->txstamp_ack = 0;
    }
}

// Cuts a buffer at len and links the rest right behind it in the same queue. On failure the queue
// is unchanged. Sequence numbers, marks, rate stamps and memory charge are divided or copied, so
// the two pieces together count like the one before, apart from the segment count, which is
// corrected at the end.
int tcp_fragment(sock *sk, tcp_queue tcp_queue, skbuff *skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
    tcp_sock *tp = tcp_sk(sk);
    if (WARN_ON(len > skb->len))
        return -EINVAL;
    // Limits how far repeated cuts, such as those provoked by tiny SACK ranges, can inflate the
    // queue. The first and last buffer are exempt so that basic retransmission still works.
    if (unlikely(tcp_queue == TCP_FRAG_IN_RTX_QUEUE && (sk->sk_wmem_queued >> 1) > sk->sk_sndbuf + 131968 &&
                 skb != tcp_rtx_queue_head(sk) && skb != tcp_rtx_queue_tail(sk))) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPWQUEUETOOBIG);
        return -ENOMEM;
    }
    if (tcp_unclone_keeptruesize(skb, gfp))
        return -ENOMEM;
    skbuff *buff = tcp_xmit_alloc_skb(sk, gfp);
    if (!buff)
        return -ENOMEM;
    buff->decrypted = skb->decrypted;
    tcp_skb_charge(sk, buff);
    unsigned int nlen = skb->len - len;
    // The new buffer was charged with its bare overhead above, and the payload's share just moves
    // from one to the other, so the socket's total needs no further change.
    buff->truesize += nlen;
    skb->truesize -= nlen;

    // A buffer from 1000 to 4000 cut at 1448 becomes 1000 to 2448 and 2448 to 4000. The second
    // keeps the old end, including a FIN's number.
    TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
    TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;
    u16 flags = TCP_SKB_CB(skb)->tcp_flags;
    // FIN and PSH belong to the end of the data, so they stay with the second piece, as does the
    // end-of-record mark.
    TCP_SKB_CB(skb)->tcp_flags = u16(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
    TCP_SKB_CB(buff)->tcp_flags = flags;
    TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;
    TCP_SKB_CB(buff)->eor = TCP_SKB_CB(skb)->eor;
    TCP_SKB_CB(skb)->eor = 0;
    skb_split(skb, buff, len);
    buff->timestamp = skb->timestamp;
    buff->tstamp_type = SKB_CLOCK_MONOTONIC;
    tcp_fragment_tstamp(skb, buff);

    int old_factor = int(tcp_skb_pcount(skb));
    tcp_set_skb_tso_segs(skb, mss_now);
    tcp_set_skb_tso_segs(buff, mss_now);
    TCP_SKB_CB(buff)->tx_app_limited = TCP_SKB_CB(skb)->tx_app_limited;
    TCP_SKB_CB(buff)->tx_delivered_ce = TCP_SKB_CB(skb)->tx_delivered_ce;
    TCP_SKB_CB(buff)->tx_delivered = TCP_SKB_CB(skb)->tx_delivered;
    TCP_SKB_CB(buff)->tx_first_time_us = TCP_SKB_CB(skb)->tx_first_time_us;
    TCP_SKB_CB(buff)->tx_delivered_time_us = TCP_SKB_CB(skb)->tx_delivered_time_us;

    if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
        // Data already sent is counted in flight, so a changed count must be booked. 4000 bytes at
        // 1448 were 3 segments; cut at 500 they make 1 + 3, and the difference of -1 raises the
        // counters by one.
        int diff = old_factor - int(tcp_skb_pcount(skb)) - int(tcp_skb_pcount(buff));
        if (diff)
            tcp_adjust_pcount(sk, skb, diff);
    }
    if (tcp_queue == TCP_FRAG_IN_WRITE_QUEUE) {
        INIT_LIST_HEAD(tcp_skb_tsorted_anchor(buff));
        __skb_insert(buff, skb, skb->next, &sk->sk_write_queue);
    } else {
        // Both pieces went out at the same moment, so the second follows the first directly in
        // send order.
        list_add(tcp_skb_tsorted_anchor(buff), tcp_skb_tsorted_anchor(skb));
        tcp_rbtree_insert(&tp->rtx_queue, buff);
    }
    return 0;
}

int tcp_trim_head(sock *sk, skbuff *skb, u32 len)
{
    // A clone in flight shares the fragment list that the trim edits, so the buffer gets private
    // data first.
    if (skb_unclone(skb, GFP_ATOMIC))
        return -ENOMEM;
    u32 delta_truesize = tcp_pskb_trim_head(skb, int(len));
    TCP_SKB_CB(skb)->seq += len;
    skb->truesize -= delta_truesize;
    sk->sk_wmem_queued -= int(delta_truesize);
    if (!skb_pure_zcopy(skb))
        sk_mem_uncharge(sk, int(delta_truesize));
    // Recounted with the size it was cut for, not the current one; the caller compares and books
    // the change later.
    if (tcp_skb_pcount(skb) > 1)
        tcp_set_skb_tso_segs(skb, tcp_skb_mss(skb));
    return 0;
}

// Whether a clone of the buffer is still in the host's queues.
static bool skb_still_in_host_queue(sock *sk, const skbuff *skb)
{
    if (unlikely(tcp_skb_fclone_busy(sk, skb))) {
        // Arms the wake-up, so that the pending free restarts the sender. The second check after
        // the barrier catches a free that happened before the flag could be seen.
        set_bit(0, &tcp_sk(sk)->tsq_flags); // throttled
        smp_mb();
        if (tcp_skb_fclone_busy(sk, skb)) {
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPSPURIOUSRTXHOSTQUEUES);
            return true;
        }
    }
    return false;
}

static bool tcp_can_collapse(const skbuff *skb)
{
    // Merging covers single segments that no clone shares, whose bytes can be read and which the
    // peer has not reported as received.
    if (tcp_skb_pcount(skb) > 1 || skb_cloned(skb) || skb->unreadable)
        return false;
    return !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

// Merges following small buffers of the retransmit tree into skb while they fit in space.
static void tcp_retrans_try_collapse(sock *sk, skbuff *to, int space)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tcp_can_collapse(to))
        return;
    bool first = true;
    for (skbuff *skb = to, *tmp; skb; skb = tmp) {
        tmp = skb_rb_next(skb);
        if (!tcp_can_collapse(skb))
            break;
        if (!first && !tcp_skb_can_collapse(to, skb))
            break;
        // The first pass just subtracts the target's own length. With space 1448 and buffers of
        // 300, 500 and 700 bytes, 1148 and then 648 remain; the third would give -52 and stops the
        // merge.
        space -= int(skb->len);
        if (first) {
            first = false;
            continue;
        }
        if (space < 0)
            break;
        if (after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
            break;
        BUG_ON(tcp_skb_pcount(skb) != 1 || tcp_skb_pcount(to) != 1);
        if (!tcp_skb_shift(to, skb, skb->len))
            break;
        // Both hints may point at the buffer about to be freed, so they are moved to the merged
        // one first.
        tcp_highest_sack_replace(sk, skb, to);
        if (tp->retransmit_hint == skb)
            tp->retransmit_hint = to;
        TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(skb)->end_seq;
        TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
        // Just the "was retransmitted" history is inherited. The lost and retransmitted marks are
        // tied to counters, which the call below corrects for the buffer that goes away.
        TCP_SKB_CB(to)->sacked |= TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS;
        TCP_SKB_CB(to)->eor = TCP_SKB_CB(skb)->eor;
        TCP_SKB_CB(to)->txstamp_ack |= TCP_SKB_CB(skb)->txstamp_ack;
        tcp_adjust_pcount(sk, skb, int(tcp_skb_pcount(skb)));
        tcp_rtx_queue_unlink_and_free(skb, sk);
    }
}

// Sends up to segs segments from the start of the buffer again, cutting, trimming or merging it as
// needed. On return the buffer may be shorter or longer than before. It doesn't touch
// retrans_segs; tcp_retransmit_skb does that after success.
int __tcp_retransmit_skb(sock *sk, skbuff *skb, int segs)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);

    icsk->icsk_mtup.probe_size = 0;
    if (skb_still_in_host_queue(sk, skb))
        return -EBUSY;
    for (;;) {
        if (!before(TCP_SKB_CB(skb)->seq, tp->snd_una))
            break;
        // The SYN's number has been acknowledged but data behind it has not. The flag is dropped,
        // the start moves by one, and the loop looks again whether data must be trimmed too.
        if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
            TCP_SKB_CB(skb)->tcp_flags &= u16(~TCPHDR_SYN);
            TCP_SKB_CB(skb)->seq++;
            continue;
        }
        if (unlikely(!before(tp->snd_una, TCP_SKB_CB(skb)->end_seq))) {
            WARN_ON_ONCE(1);
            return -EINVAL;
        }
        if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
            return -ENOMEM;
        break;
    }
    if (icsk->icsk_af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;

    unsigned int cur_mss = tcp_current_mss(sk);
    int avail = int(tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq);
    if (avail <= 0) {
        // Outside the window just the oldest data may go, one segment of it, which also works as a
        // probe of the closed window.
        if (TCP_SKB_CB(skb)->seq != tp->snd_una)
            return -EAGAIN;
        avail = int(cur_mss);
    }
    unsigned int len = cur_mss * unsigned(segs);
    if (len > unsigned(avail)) {
        // Whole segments are preferred: with 2500 bytes of window and segments of 1000, 2000 are
        // sent. A window of 600 can't hold one, so those 600 go.
        len = rounddown(unsigned(avail), cur_mss);
        if (!len)
            len = unsigned(avail);
    }
    if (skb->len > len) {
        if (tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, len, cur_mss, GFP_ATOMIC))
            return -ENOMEM;
    } else {
        if (tcp_unclone_keeptruesize(skb, GFP_ATOMIC))
            return -ENOMEM;
        // The segment size may have changed since the first send, so the count is taken anew and
        // the difference goes into the counters.
        int diff = int(tcp_skb_pcount(skb));
        tcp_set_skb_tso_segs(skb, cur_mss);
        diff -= int(tcp_skb_pcount(skb));
        if (diff)
            tcp_adjust_pcount(sk, skb, diff);
        unsigned int avail_mss = min(unsigned(avail), cur_mss);
        if (skb->len < avail_mss && READ_ONCE(n->ipv4.sysctl_tcp_retrans_collapse) &&
            !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN))
            tcp_retrans_try_collapse(sk, skb, int(avail_mss));
    }

    // An ECN SYN falls back to a plain one after its first retransmission.
    if ((tp->ecn_state != (TCP_ECN_OK | TCP_ACCECN_OK) || icsk->icsk_retransmits > 1) &&
        (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN_ECN) == TCPHDR_SYN_ECN &&
        READ_ONCE(n->ipv4.sysctl_tcp_ecn_fallback))
        TCP_SKB_CB(skb)->tcp_flags &= u16(~TCPHDR_ACE);

    segs = int(tcp_skb_pcount(skb));
    TCP_ADD_STATS(n, TCP_MIB_RETRANSSEGS, unsigned(segs));
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
        NET_INC_STATS(n, EXT_MIB_TCPSYNRETRANS);
    tp->total_retrans_segs += unsigned(segs);
    tp->retrans_bytes += skb->len;

    int err;
    // Trimming can leave the header position unaligned, and csum_start has 16 bits, which a larger
    // headroom would overflow. A copy with fresh headroom avoids both.
    if (unlikely((reinterpret_cast<unsigned long>(skb->data) & 3) || skb_headroom(skb) >= 0xFFFF)) {
        tcp_mstamp_refresh(tp);
        skbuff *nskb = __pskb_copy_fclone(skb, MAX_TCP_HEADER, GFP_ATOMIC, false);
        if (nskb) {
            nskb->dev = nullptr;
            u64 prior = tp->departure_ns;
            // The copy is given away without a clone, so the transmit code doesn't know the queued
            // buffer. Its send time and place in the send order are therefore updated here.
            err = tcp_transmit_skb(sk, nskb, 0, GFP_ATOMIC);
            if (!err) {
                skb->timestamp = nskb->timestamp;
                tcp_update_skb_after_send(sk, skb, prior);
            }
        } else {
            err = -ENOBUFS;
        }
    } else {
        err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
    }
    // Set even if the send failed, because the buffer's timestamp may have changed; a later ACK
    // must not be used for a round-trip sample from it.
    TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
    if (unlikely(err) && err != -EBUSY)
        NET_ADD_STATS(n, EXT_MIB_TCPRETRANSFAIL, unsigned(segs));
    return err;
}

int tcp_retransmit_skb(sock *sk, skbuff *skb, int segs)
{
    tcp_sock *tp = tcp_sk(sk);
    int err = __tcp_retransmit_skb(sk, skb, segs);
    if (err == 0) {
        // The repair bit stays what it was: it marks data queued in repair mode, not resends.
        TCP_SKB_CB(skb)->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
        tp->retrans_segs += tcp_skb_pcount(skb);
    }
    if (!tp->first_retrans_time)
        tp->first_retrans_time = tcp_skb_timestamp_ts(tp->usec_timestamps, skb);
    // A negative value means that no undo count is running, so counting starts from zero. It lets
    // the ACK code see whether the retransmissions turn out to have been unnecessary.
    if (tp->undo_retrans < 0)
        tp->undo_retrans = 0;
    tp->undo_retrans += int(tcp_skb_pcount(skb));
    return err;
}

void tcp_xmit_retransmit_queue(sock *sk)
{
    const inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    bool rearm_timer = false;
    if (!tp->unacked_segs)
        return;
    skbuff *rtx_head = tcp_rtx_queue_head(sk);
    // Resumes where the last call stopped, to avoid walking the tree from the start each time.
    skbuff *skb = tp->retransmit_hint ? tp->retransmit_hint : rtx_head;
    skbuff *hole = nullptr;
    u32 max_segs = tcp_tso_segs(sk, tcp_current_mss(sk));
    for (; skb; skb = skb_rb_next(skb)) {
        if (tcp_pacing_check(sk))
            break;
        // The hint moves along until the first buffer that is neither lost, sacked nor resent.
        // That one may be marked lost later, so the next call must not start behind it.
        if (!hole)
            tp->retransmit_hint = skb;
        // Recomputed for each buffer, as each resend raises the number in flight.
        int segs = int(tp->cwnd) - int(tcp_packets_in_flight(tp));
        if (segs <= 0)
            break;
        segs = min(segs, int(max_segs));
        // As many segments are out again as are marked lost, so the rest of the tree can't hold
        // further work.
        if (tp->retrans_segs >= tp->lost_segs)
            break;
        u8 sacked = TCP_SKB_CB(skb)->sacked;
        if (!(sacked & TCPCB_LOST)) {
            if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
                hole = skb;
            continue;
        }
        if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
            continue;
        // The doubled limit lets repairs through while new data is already being held back.
        if (tcp_small_queue_check(sk, skb, 1))
            break;
        if (tcp_retransmit_skb(sk, skb, segs))
            break;
        NET_ADD_STATS(n, icsk->icsk_ca_state == TCP_CA_Loss ? EXT_MIB_TCPSLOWSTARTRETRANS : EXT_MIB_TCPFASTRETRANS,
                      tcp_skb_pcount(skb));
        if (icsk->icsk_ca_state == TCP_CA_CWR || icsk->icsk_ca_state == TCP_CA_Recovery)
            tp->prr_out += tcp_skb_pcount(skb);
        // Resending the oldest data restarts the timeout from now, unless the reordering timer is
        // pending, which must not be replaced.
        if (skb == rtx_head && icsk->icsk_pending != ICSK_TIME_REO_TIMEOUT)
            rearm_timer = true;
    }
    if (rearm_timer)
        tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, true);
}

} // namespace vorel
