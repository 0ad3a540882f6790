// Receive timestamps and the receive control messages a packet gives its reader (the time in
// the layout the sock asked for, the timestamping record, drops, mark, priority, Wi-Fi
// status), SIOCGSTAMP's back end and the translation of a sock's
// timestamping flags into a packet's transmit flags, and the reading of a sock's error queue,
// whose packets carry transmit stamps under their own rules.
#include <uapi/vorel/socket.h>
#include <vorel/sock.h>
#include <vorel/datagram.h>
#include <vorel/errno.h>
#include <vorel/preempt.h>
#include <vorel/ptp_clock_kernel.h>
#include <vorel/scm.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock_ts.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

constexpr s64 NSEC_PER_SEC_TS = 1000000000;


// The remainder is made non-negative first, then two independent choices pick the message:
// SOCK_TSTAMP_NEW selects 64-bit or 32-bit fields, and nsec selects nanoseconds or microseconds.
void put_time_cmsg(msghdr *msg, sock *sk, s64 ns, bool nsec)
{
    s64 sec = ns / NSEC_PER_SEC_TS, rem = ns % NSEC_PER_SEC_TS;
    // Division rounds toward zero, so a time before the epoch leaves a negative remainder: ns = -1
    // gives sec 0 and rem -1, which becomes sec -1 and rem 999999999.
    if (rem < 0) {
        rem += NSEC_PER_SEC_TS;
        sec--;
    }
    bool new_layout = sock_flag(sk, SOCK_TSTAMP_NEW);
    if (new_layout) {
        s64 v[2] = {sec, nsec ? rem : rem / 1000};
        put_cmsg(msg, SOL_SOCKET, nsec ? SO_TIMESTAMPNS_NEW : SO_TIMESTAMP_NEW, int(sizeof v), v);
    } else {
        s32 v[2] = {s32(sec), s32(nsec ? rem : rem / 1000)};
        put_cmsg(msg, SOL_SOCKET, nsec ? SO_TIMESTAMPNS_OLD : SO_TIMESTAMP_OLD, int(sizeof v), v);
    }
}

} // namespace

// The sequence count lets sock_gettstamp read the 64-bit stamp without a lock and retry if a write
// overlapped.
void sock_write_timestamp(sock *sk, s64 kt)
{
    // A writer preempted inside the section would leave the count odd, and readers would spin
    // until it ran again.
    preempt_disable();
    write_seqcount_begin(&sk->sk_stamp_seq);
    sk->sk_stamp = kt;
    write_seqcount_end(&sk->sk_stamp_seq);
    preempt_enable();
}

// Fills a record of three times: slot 0 is the software stamp, slot 2 the hardware stamp, and slot
// 1 stays zero.
void __sock_recv_timestamp(msghdr *msg, sock *sk, skbuff *skb)
{
    bool need_software = sock_flag(sk, SOCK_RCVTSTAMP);
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    bool errq = skb_is_err_queue(skb);
    // Remembers that the stamp was made up here, so the hardware test below does not take it for a
    // software transmit stamp.
    bool substitute = false;
    // Stamping was turned on while this packet was on its way: stamp it now.
    if (need_software && !skb->timestamp) {
        skb->timestamp = ktime_get_real();
        substitute = true;
    }
    if (need_software)
        put_time_cmsg(msg, sk, skb->timestamp, sock_flag(sk, SOCK_RCVTSTAMPNS));

    s64 ts[3] = {0, 0, 0};
    bool any = false;
    // The reporting flag is enough by itself unless OPT_RX_FILTER is set. With the filter, a
    // received packet also needs the RX flag, while an error queue packet passes without it.
    if ((tsflags & SOF_TIMESTAMPING_SOFTWARE) &&
        ((tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) || errq || !(tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER)) &&
        skb->timestamp) {
        ts[0] = skb->timestamp;
        any = true;
    }
    // A transmit stamp taken in software is not reported as a hardware one as well.
    if ((tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) &&
        ((tsflags & SOF_TIMESTAMPING_RX_HARDWARE) || errq || !(tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER)) &&
        !(errq && skb->timestamp && !substitute)) {
        // The stamp as the device stored it; a sock bound to a hardware clock reads it in
        // that clock's time base.
        s64 hw = skb_shinfo(skb)->hwtstamp;
        // Conversion comes before the zero test, so a result of 0 counts as no hardware stamp.
        if (hw && (tsflags & SOF_TIMESTAMPING_BIND_PHC))
            hw = ptp_convert_timestamp(&hw, READ_ONCE(sk->sk_bind_phc));
        if (hw) {
            ts[2] = hw;
            any = true;
            if ((tsflags & SOF_TIMESTAMPING_OPT_PKTINFO) && !errq && skb_mac_header_was_set(skb)) {
                // The length is counted from the MAC header: with len 100 and data 42 bytes past
                // that header, 142 is reported. An interface index that is not positive becomes 0.
                u32 info[4] = {u32(skb->iif > 0 ? skb->iif : 0), skb->len + u32(skb->data - skb_mac_header(skb)), 0,
                               0};
                put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_PKTINFO, int(sizeof info), info);
            }
        }
    }
    // Without a stamp there is no record, and the transmit statistics at the end are left out too.
    if (!any)
        return;
    if (sock_flag(sk, SOCK_TSTAMP_NEW)) {
        s64 v[6];
        for (int i = 0; i < 3; i++) {
            // Seconds and nanoseconds alternate, so slot 2 lands in v[4] and v[5]: 1500000000
            // becomes 1 and 500000000.
            v[2 * i] = ts[i] / NSEC_PER_SEC_TS;
            v[2 * i + 1] = ts[i] % NSEC_PER_SEC_TS;
        }
        put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_NEW, int(sizeof v), v);
    } else {
        s32 v[6];
        for (int i = 0; i < 3; i++) {
            v[2 * i] = s32(ts[i] / NSEC_PER_SEC_TS);
            v[2 * i + 1] = s32(ts[i] % NSEC_PER_SEC_TS);
        }
        put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_OLD, int(sizeof v), v);
    }
    // The statistics are the packet's own payload, passed as one buffer, so the data must be
    // linear.
    if (errq && skb->len && SKB_EXT_ERR(skb)->opt_stats && !skb_is_nonlinear(skb))
        put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_OPT_STATS, int(skb->len), skb->data);
}

void __sock_recv_wifi_status(msghdr *msg, sock *, skbuff *skb)
{
    int ack = skb->wifi_acked ? 1 : 0;
    put_cmsg(msg, SOL_SOCKET, SO_WIFI_STATUS, int(sizeof ack), &ack);
}

void sock_recv_timestamp_and_status(msghdr *msg, sock *sk, skbuff *skb)
{
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    if (sock_flag(sk, SOCK_RCVTSTAMP) || (tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
        (skb->timestamp && (tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
        (skb_shinfo(skb)->hwtstamp && (tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
        __sock_recv_timestamp(msg, sk, skb);
    else
        sock_write_timestamp(sk, skb->timestamp);
    if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->wifi_acked_valid)
        __sock_recv_wifi_status(msg, sk, skb);
}

void __sock_recv_cmsgs(msghdr *msg, sock *sk, skbuff *skb)
{
    sock_recv_timestamp_and_status(msg, sk, skb);
    // A zero count sends no message, whereas mark and priority below are reported even when zero.
    if (sock_flag(sk, SOCK_RXQ_OVFL) && SOCK_SKB_CB(skb)->dropcount) {
        u32 drops = SOCK_SKB_CB(skb)->dropcount;
        put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, int(sizeof drops), &drops);
    }
    if (sock_flag(sk, SOCK_RCVMARK)) {
        u32 mark = skb->mark;
        put_cmsg(msg, SOL_SOCKET, SO_MARK, int(sizeof mark), &mark);
    }
    if (sock_flag(sk, SOCK_RCVPRIORITY)) {
        u32 prio = skb->priority;
        put_cmsg(msg, SOL_SOCKET, SO_PRIORITY, int(sizeof prio), &prio);
    }
}

// Returns the bytes copied, or -EAGAIN on an empty queue. A 100-byte packet read with len 60 sets
// MSG_TRUNC and returns 60.
int sock_recv_errqueue(sock *sk, msghdr *msg, int len, int level, int type)
{
    skbuff *skb = sock_dequeue_err_skb(sk);
    if (!skb)
        return -EAGAIN;
    int copied = int(skb->len);
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (!err) {
        sock_recv_timestamp_and_status(msg, sk, skb);
        put_cmsg(msg, level, type, int(sizeof(sock_extended_err)), &SKB_EXT_ERR(skb)->ee);
        msg->msg_flags |= MSG_ERRQUEUE;
        err = copied;
    }
    // The packet has already left the queue, so it is released even when the copy failed.
    kfree_skb(skb);
    return err;
}

// Bits are only added; those already in *tx_flags survive.
void __sock_tx_timestamp(u32 tsflags, u8 *tx_flags)
{
    u8 flags = *tx_flags;
    if (tsflags & SOF_TIMESTAMPING_TX_HARDWARE)
        flags |= SKBTX_HW_TSTAMP;
    if (tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
        flags |= SKBTX_SW_TSTAMP;
    if (tsflags & SOF_TIMESTAMPING_TX_SCHED)
        flags |= SKBTX_SCHED_TSTAMP;
    if (tsflags & SOF_TIMESTAMPING_TX_COMPLETION)
        flags |= SKBTX_COMPLETION_TSTAMP;
    *tx_flags = flags;
}

int sock_gettstamp(socket *sock, void *userstamp, bool timeval, bool time32)
{
    struct sock *sk = sock->sk;
    sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    s64 kt;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&sk->sk_stamp_seq);
        kt = sk->sk_stamp;
    } while (read_seqcount_retry(&sk->sk_stamp_seq, seq));
    // The constant is in seconds and sk_stamp in nanoseconds, hence the scaling.
    if (kt == s64(SK_DEFAULT_STAMP_SEC) * NSEC_PER_SEC_TS)
        return -ENOENT;
    // Zero means the last packet carried no stamp. The current time is written back, so a repeated
    // call with no packet between returns the same time.
    if (kt == 0) {
        kt = ktime_get_real();
        sock_write_timestamp(sk, kt);
    }
    s64 sec = kt / NSEC_PER_SEC_TS, nsec = kt % NSEC_PER_SEC_TS;
    if (timeval)
        nsec /= 1000;
    if (time32) {
        s32 v[2] = {s32(sec), s32(nsec)};
        return copy_to_user(userstamp, v, sizeof v) ? -EFAULT : 0;
    }
    s64 v[2] = {sec, nsec};
    return copy_to_user(userstamp, v, sizeof v) ? -EFAULT : 0;
}

} // namespace vorel
