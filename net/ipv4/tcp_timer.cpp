// TCP timers: the retransmission timer with its pending kinds (retransmission, zero-window
// probe, tail-loss probe, reordering timeout), the delayed-ACK, keepalive, pacing and
// compressed-SACK timers, the give-up rules (retry counts modelled as elapsed time, orphan
// limits, user timeout), black-hole detection, and the deferral of timer work to the owner's
// release of the socket lock (tcp_release_cb).
//
// Timer functions run in softirq context under the socket spin lock; when a user owns the
// socket their work is deferred through the sock's small-queue flags word, each deferred bit
// holding one socket reference.
#include <uapi/vorel/snmp.h>
#include <vorel/bug.h>
#include <vorel/dst.h>
#include <vorel/hrtimer.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/jiffies.h>
#include <vorel/bitops.h>
#include <vorel/netns_ipv4.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_skb.h>

namespace vorel {

// ---- arming -----------------------------------------------------------------------------------------

// The pacing delay in jiffies (0 when the next departure is not in the future).
static unsigned long tcp_pacing_delay(const sock *sk)
{
    // Both clocks are in nanoseconds, and the unsigned difference is read as signed, so a
    // departure already in the past comes out negative and adds no delay.
    const tcp_sock *tp = tcp_sk(sk);
    s64 delay = s64(tp->departure_ns - tp->clock_cache_ns);
    return delay > 0 ? nsecs_to_jiffies(u64(delay)) : 0;
}

// Arms one of two timers. The four transmit kinds share sk_timer and a single icsk_pending slot,
// so arming one replaces whichever was pending. The delayed ACK has its own timer and pending bit
// and can run alongside them.
void tcp_reset_xmit_timer(sock *sk, u8 what, unsigned long when, bool pace_delay)
{
    inet_conn_sock *icsk = inet_csk(sk);
    if (pace_delay)
        when += tcp_pacing_delay(sk);
    // The cap comes after the pacing delay has been added, so the sum of the two can never exceed
    // the maximum RTO.
    if (when > tcp_rto_max(sk))
        when = tcp_rto_max(sk);
    if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 || what == ICSK_TIME_LOSS_PROBE ||
        what == ICSK_TIME_REO_TIMEOUT) {
        icsk->icsk_pending = what;
        // The deadline is stored as well as handed to the timer, because tcp_write_timer_handler
        // compares it with jiffies to recognise an expiry that came too early.
        icsk->icsk_timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->icsk_inet.sk.sk_timer, icsk->icsk_timeout);
    } else if (what == ICSK_TIME_DACK) {
        icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
        icsk->icsk_ack.timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
    } else {
        pr_debug("reset_xmit_timer: sk=%p %d when=0x%lx\n", static_cast<void *>(sk), what, when);
    }
}

void tcp_reset_keepalive_timer(sock *sk, unsigned long len) { inet_csk_reset_keepalive_timer(sk, len); }

// An armed high-resolution timer holds a socket reference that its callback would drop. A cancel
// result of 1 means the callback will not run, so the reference is dropped here instead. With any
// other result there is nothing to drop: the timer was idle, or its running callback does the put.
void tcp_clear_xmit_timers(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (hrtimer_try_to_cancel(&tp->pacing_timer) == 1)
        __sock_put(sk);
    if (hrtimer_try_to_cancel(&tp->sack_compress_timer) == 1)
        __sock_put(sk);
    inet_csk_clear_xmit_timers(sk);
}

// ---- give-up rules ----------------------------------------------------------------------------------

void tcp_write_err(sock *sk)
{
    // A soft error recorded earlier explains the failure better than a plain timeout, so it is
    // reported in preference to ETIMEDOUT.
    tcp_done_with_error(sk, READ_ONCE(sk->sk_err_soft) ? READ_ONCE(sk->sk_err_soft) : ETIMEDOUT);
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONTIMEOUT);
}

// Retry limit for a socket no process owns. A soft error on a peer that no longer counts as alive
// cuts the limit to 0. A configured 0 becomes TCP_ORPHAN_RETRIES_DEFAULT, but only while the peer
// counts as alive.
int tcp_orphan_retries(sock *sk, bool alive)
{
    int retries = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_orphan_retries);
    if (READ_ONCE(sk->sk_err_soft) && !alive)
        retries = 0;
    if (retries == 0 && alive)
        retries = TCP_ORPHAN_RETRIES_DEFAULT;
    return retries;
}

// Closes a socket that holds too much memory or whose namespace is going away.
static bool tcp_out_of_resources(sock *sk, bool do_reset)
{
    tcp_sock *tp = tcp_sk(sk);
    int shift = 0;
    // The shift handed to tcp_check_oom runs from 0 to 2: one for a socket long silent or not
    // worth a reset, and one more for a recorded soft error.
    if (s32(tcp_now() - tp->last_send_time) > s32(2 * tcp_rto_max(sk)) || !do_reset)
        shift++;
    if (READ_ONCE(sk->sk_err_soft))
        shift++;
    if (tcp_check_oom(sk, shift)) {
        // The peer gets a reset even if the caller did not ask for one when the last send was
        // recent, or when the window is closed with nothing in flight.
        if (s32(tcp_now() - tp->last_send_time) <= 60000 || (!tp->snd_wnd && !tp->unacked_segs))
            do_reset = true;
        if (do_reset)
            tcp_send_active_reset(sk, GFP_ATOMIC, 0);
        tcp_done(sk);
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONMEMORY);
        return true;
    }
    // Without a live namespace the socket is finished silently: no reset is sent and no memory
    // abort is counted.
    if (!check_net(sock_net(sk))) {
        tcp_done(sk);
        return true;
    }
    return false;
}

// The elapsed time of retransmission that `boundary` retries would take with exponential
// backoff from the minimum RTO (capped at the maximum), or the explicit timeout.
bool retransmits_timed_out(sock *sk, unsigned int boundary, unsigned int timeout)
{
    // Depends on a fresh clock: tcp_write_timer_handler refreshes the socket's time before it
    // dispatches to the code that asks this question.
    const inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    if (!icsk->icsk_retransmits)
        return false;
    u32 start_ts = tp->first_retrans_time;
    if (!timeout) {
        unsigned int rto_base = TCP_RTO_MIN;
        if ((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)))
            rto_base = TCP_TIMEOUT_INIT;
        unsigned int rto_max = tcp_rto_max(sk);
        unsigned int linear_backoff_thresh = ilog2(rto_max / rto_base);
        // Sums the doubling intervals up to the cap, then adds one maximum RTO for each further
        // retry. With a base of 200 and a maximum of 120000 the threshold is ilog2(600) = 9. A
        // boundary of 3 gives 15 * 200 = 3000, and a boundary of 15 gives 1023 * 200 + 6 * 120000
        // = 924600.
        if (boundary <= linear_backoff_thresh)
            timeout = ((2u << boundary) - 1) * rto_base;
        else
            timeout = ((2u << linear_backoff_thresh) - 1) * rto_base + (boundary - linear_backoff_thresh) * rto_max;
    }
    u32 elapsed = tcp_time_stamp_ts(tp) - start_ts;
    // A start stamp ahead of the current one would otherwise wrap into a huge elapsed time and end
    // the connection at once.
    if (s32(elapsed) < 0)
        return false;
    // With microsecond stamps the limit is scaled by 1000 after adding one unit of slack, so a
    // timeout of 200 needs 201000 elapsed.
    if (tp->usec_timestamps)
        return elapsed >= u32((u64(timeout) + 1) * 1000);
    return elapsed >= timeout;
}

// Path-MTU black-hole detection: start probing, or lower the search floor.
static void tcp_mtu_probing(inet_conn_sock *icsk, sock *sk)
{
    net *n = sock_net(sk);
    if (!READ_ONCE(n->ipv4.sysctl_tcp_mtu_probing))
        return;
    // The first call only switches probing on. Later calls halve the MSS that belongs to
    // search_low, cap it at the base MSS and then apply the two floors, which win over the cap. An
    // MSS of 1400 drops to 700, while 4000 becomes 2000 and is cut to a base of 1024.
    if (!icsk->icsk_mtup.enabled) {
        icsk->icsk_mtup.enabled = 1;
        icsk->icsk_mtup.probe_timestamp = tcp_now();
    } else {
        int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;
        mss = min(READ_ONCE(n->ipv4.sysctl_tcp_base_mss), mss);
        mss = max(mss, READ_ONCE(n->ipv4.sysctl_tcp_mtu_probe_floor));
        mss = max(mss, READ_ONCE(n->ipv4.sysctl_tcp_min_snd_mss));
        icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
    }
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

static void tcp_route_negative_advice(sock *sk)
{
    dst_entry *dst = sk->sk_dst_cache;
    if (dst && dst->ops->negative_advice)
        dst->ops->negative_advice(sk, dst);
}

// The write-timeout test of a retransmission timeout: true when it ended the socket.
static bool tcp_write_timeout(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    bool expired = false;
    int retry_until;

    if ((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
        // The first timeout of a handshake says little about the route, so advice against it is
        // given only once something has been retransmitted.
        if (icsk->icsk_retransmits)
            tcp_route_negative_advice(sk);
        retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : READ_ONCE(n->ipv4.sysctl_tcp_syn_retries);
        int max_retransmits = retry_until;
        if (sk->sk_state == TCP_SYN_SENT)
            max_retransmits += READ_ONCE(n->ipv4.sysctl_tcp_syn_linear_timeouts);
        expired = icsk->icsk_retransmits >= max_retransmits;
        // The elapsed-time model counts every allowed retransmission, the linear ones too:
        // modelled on the retry count alone it would end a SYN-SENT socket before its
        // linear retransmissions are spent (3 s for one retry instead of 7 s).
        if (!expired)
            expired = retransmits_timed_out(sk, unsigned(max_retransmits), READ_ONCE(icsk->icsk_user_timeout));
    } else {
        // Passing tcp_retries1 never ends the socket. It only casts doubt on the path, by way of
        // MTU probing and route advice. Ending it is left to the tests below.
        if (retransmits_timed_out(sk, READ_ONCE(n->ipv4.sysctl_tcp_retries1), 0)) {
            tcp_mtu_probing(icsk, sk);
            tcp_route_negative_advice(sk);
        }
        retry_until = READ_ONCE(n->ipv4.sysctl_tcp_retries2);
        if (sock_flag(sk, SOCK_DEAD)) {
            // An orphan counts as alive while its RTO is still below the cap. Once backoff has
            // reached the cap, the shorter orphan limit may apply, and a reset is requested only
            // if that limit has not yet run out.
            bool alive = icsk->icsk_rto < tcp_rto_max(sk);
            retry_until = tcp_orphan_retries(sk, alive);
            bool do_reset = alive || !retransmits_timed_out(sk, unsigned(retry_until), 0);
            // tcp_out_of_resources has already finished the socket when it returns true, so the
            // caller must not touch the timers or report a second error.
            if (tcp_out_of_resources(sk, do_reset))
                return true;
        }
        // A nonzero user timeout replaces the modelled time altogether, so the retry count matters
        // here only when no user timeout is set.
        expired = retransmits_timed_out(sk, unsigned(retry_until), READ_ONCE(icsk->icsk_user_timeout));
    }
    // A Fast Open SYN timing out again and again may be eaten by a middlebox.
    tcp_fastopen_active_detect_blackhole(sk, expired);
    if (expired) {
        tcp_write_err(sk);
        return true;
    }
    // A new transmit hash can move the flow to another path. Zero stands for having no hash, as
    // this test shows, so the loop draws again until the value is nonzero.
    if (sk->sk_txhash && READ_ONCE(n->txrehash) == 1) {
        u32 h;
        do {
            h = get_random_u32();
        } while (!h);
        WRITE_ONCE(sk->sk_txhash, h);
        tp->timeout_rehash_count++;
        NET_INC_STATS(n, EXT_MIB_TCPTIMEOUTREHASH);
    }
    return false;
}

// ---- the retransmission timer ---------------------------------------------------------------------

// The SYN-ACK of a passive Fast Open child still holding its request.
static void tcp_fastopen_synack_timer(sock *sk, request_sock *req)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
    NET_INC_STATS(n, EXT_MIB_TCPTIMEOUTS);
    // The extra retry is added only to the namespace default; a count set on the socket is used as
    // it is. A default of 5 therefore allows 6.
    int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries
                                             : READ_ONCE(n->ipv4.sysctl_tcp_synack_retries) + 1;
    if (req->num_timeout >= max_retries) {
        tcp_write_err(sk);
        return;
    }
    // The counter is raised further down, so a child that started at 0 enters loss on its second
    // expiry, not its first.
    if (icsk->icsk_retransmits == 1)
        tcp_enter_loss(sk);
    tcp_rtx_synack(sk, req);
    if (req->num_retrans > 1 && tcp_rsk(req)->accecn_ok)
        tcp_rsk(req)->req_accecn_fail_mode |= TCP_ACCECN_ACE_FAIL_SEND;
    req->num_timeout++;
    icsk->icsk_retransmits++;
    if (!tp->first_retrans_time)
        tp->first_retrans_time = tcp_time_stamp_ts(tp);
    // num_timeout has already been raised, so the first re-arm waits twice the request's base
    // timeout, the next four times, up to the maximum RTO.
    tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, min<unsigned long>(req->timeout << req->num_timeout, tcp_rto_max(sk)),
                         false);
}

static void tcp_update_rto_stats(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    // A zero count marks the first timeout of an episode, so the episode fields must be set before
    // the increment. tcp_retransmit_timer makes the same test for its failure counters and
    // therefore has to run it before calling here.
    if (!icsk->icsk_retransmits) {
        tp->rto_recoveries++;
        tp->rto_episode_start_ms = u32(tp->mstamp_us / 1000);
    }
    icsk->icsk_retransmits++;
    tp->rto_count++;
}

// Whether linear timeouts apply: a thin stream (few segments in flight, past slow start).
static bool tcp_stream_is_thin(const tcp_sock *tp)
{
    return tp->unacked_segs <= TCP_THIN_MAX_INFLIGHT && tp->ssthresh < TCP_INFINITE_SSTHRESH;
}

// The timeout bounded by what is left of the user timeout.
static unsigned long tcp_clamp_rto_to_user_timeout(const sock *sk)
{
    // With a user timeout of 10000 ms, 9000 ms elapsed and an RTO of 1600 ms, the result is the
    // remaining 1000 ms, so the timer does not sleep past the user's limit.
    const inet_conn_sock *icsk = inet_csk(sk);
    const tcp_sock *tp = tcp_sk(sk);
    u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
    if (!user_timeout)
        return icsk->icsk_rto;
    u32 elapsed = tcp_time_stamp_ts(tp) - tp->first_retrans_time;
    // The user timeout is in milliseconds, so microsecond stamps are scaled down before the
    // subtraction.
    if (tp->usec_timestamps)
        elapsed /= 1000;
    s32 remaining = s32(user_timeout - elapsed);
    // Returning 1 rather than 0 or a negative value makes the timer fire almost at once, so the
    // give-up tests can act on the spent timeout.
    if (remaining <= 0)
        return 1;
    return min<unsigned long>(icsk->icsk_rto, msecs_to_jiffies(u32(remaining)));
}

// Runs with icsk_pending already cleared by tcp_write_timer_handler. The early returns therefore
// leave no retransmission pending unless a callee armed one; the other paths re-arm it explicitly.
void tcp_retransmit_timer(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);

    request_sock *req = tp->fastopen_request_sock;
    if (req) {
        tcp_fastopen_synack_timer(sk, req);
        return;
    }
    if (!tp->unacked_segs)
        return;
    skbuff *skb = tcp_rtx_queue_head(sk);
    if (WARN_ON_ONCE(!skb))
        return;

    // A peer that closed its window may keep it closed for long, so this branch bypasses
    // tcp_write_timeout and its retry counts, and it leaves icsk_retransmits alone. Orphans and
    // handshakes take the ordinary path.
    if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) &&
        !((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)))) {
        // A zero window: the retransmission serves as a probe.
        u32 rtx_delta = tcp_time_stamp_ts(tp) -
                        (tp->first_retrans_time ? tp->first_retrans_time : tcp_skb_timestamp_ts(tp->usec_timestamps, skb));
        if (tp->usec_timestamps)
            rtx_delta /= 1000;
        u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
        if (user_timeout && rtx_delta > user_timeout) {
            tcp_write_err(sk);
            return;
        }
        u32 timeout = user_timeout ? user_timeout : 2 * tcp_rto_max(sk);
        // Without a user timeout two conditions must both hold: no ACK for longer than twice the
        // maximum RTO before this expiry, and the retransmission running that long as well. The
        // signed comparison matters because an ACK can arrive after the deadline, which makes the
        // difference negative.
        if (!user_timeout && s32(u32(icsk->icsk_timeout) - tp->last_ack_time) > s32(timeout) &&
            rtx_delta > timeout) {
            tcp_write_err(sk);
            return;
        }
        tcp_enter_loss(sk);
        tcp_retransmit_skb(sk, skb, 1);
        // Dropping the cached route forces a fresh lookup for later sends, in case the silence
        // comes from a stale path.
        sk_dst_reset(sk);
        goto out_reset_timer;
    }

    NET_INC_STATS(n, EXT_MIB_TCPTIMEOUTS);
    if (tcp_write_timeout(sk))
        return;

    // Counted once per episode, and before tcp_enter_loss, because the state being reported is the
    // one the timeout interrupted.
    if (icsk->icsk_retransmits == 0) {
        int mib_idx = 0;
        if (icsk->icsk_ca_state == TCP_CA_Recovery) {
            mib_idx = tcp_is_sack(tp) ? EXT_MIB_TCPSACKRECOVERYFAIL : EXT_MIB_TCPRENORECOVERYFAIL;
        } else if (icsk->icsk_ca_state == TCP_CA_Loss) {
            mib_idx = EXT_MIB_TCPLOSSFAILURES;
        } else if (icsk->icsk_ca_state == TCP_CA_Disorder || tp->sacked_segs) {
            mib_idx = tcp_is_sack(tp) ? EXT_MIB_TCPSACKFAILURES : EXT_MIB_TCPRENOFAILURES;
        }
        if (mib_idx)
            NET_INC_STATS(n, mib_idx);
    }

    tcp_enter_loss(sk);
    tcp_update_rto_stats(sk);
    if (tcp_retransmit_skb(sk, tcp_rtx_queue_head(sk), 1) > 0) {
        // Local congestion: try again soon without backing off.
        tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_RESOURCE_PROBE_INTERVAL, false);
        return;
    }

out_reset_timer:
    // A thin stream gives few duplicate ACKs to trigger fast recovery, so its first few timeouts
    // recompute the RTO from the measurements instead of doubling it. srtt_us holds eight times
    // the smoothed RTT: 800000 with a variance term of 100000 gives 200 ms.
    if (sk->sk_state == TCP_ESTABLISHED &&
        (tp->thin_linear_timeouts || READ_ONCE(n->ipv4.sysctl_tcp_thin_linear_timeouts)) &&
        tcp_stream_is_thin(tp) && icsk->icsk_retransmits <= TCP_THIN_LINEAR_RETRIES) {
        icsk->icsk_backoff = 0;
        u32 rto = usecs_to_jiffies((tp->srtt_us >> 3) + tp->rtt_var_us);
        icsk->icsk_rto = clamp(rto, tcp_rto_min(sk), tcp_rto_max(sk));
    } else if (sk->sk_state != TCP_SYN_SENT || tp->rto_count > READ_ONCE(n->ipv4.sysctl_tcp_syn_linear_timeouts)) {
        icsk->icsk_backoff++;
        icsk->icsk_rto = min(icsk->icsk_rto << 1, tcp_rto_max(sk));
    }
    // Only the armed delay is clamped to the user timeout. icsk_rto keeps its full value, so the
    // backoff sequence is not disturbed.
    tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, tcp_clamp_rto_to_user_timeout(sk), false);
    if (retransmits_timed_out(sk, READ_ONCE(n->ipv4.sysctl_tcp_retries1) + 1, 0))
        sk_dst_reset(sk);
}

// The zero-window probe timer.
static void tcp_probe_timer(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    // Probing makes sense only with unsent data and nothing in flight, since data in flight is
    // covered by retransmission. Clearing both fields lets a later zero-window episode start its
    // count and clock afresh.
    if (tp->unacked_segs || !tcp_send_head(sk)) {
        icsk->icsk_probes_out = 0;
        icsk->icsk_probes_tstamp = 0;
        return;
    }
    u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
    // The user timeout is measured from the first probe of the episode, so the expiry that sets
    // the stamp cannot itself time out.
    if (!icsk->icsk_probes_tstamp) {
        icsk->icsk_probes_tstamp = tcp_now();
    } else if (user_timeout && s32(tcp_now() - icsk->icsk_probes_tstamp) >= s32(msecs_to_jiffies(user_timeout))) {
        tcp_write_err(sk);
        return;
    }
    int max_probes = READ_ONCE(n->ipv4.sysctl_tcp_retries2);
    if (sock_flag(sk, SOCK_DEAD)) {
        // The backed-off interval is worked out here because icsk_rto stays unshifted while
        // probing. An RTO of 200 with a backoff of 10 gives 204800, which a cap of 120000 cuts
        // down, so the peer no longer counts as alive.
        unsigned long rto = min<unsigned long>(static_cast<unsigned long>(icsk->icsk_rto) << icsk->icsk_backoff, tcp_rto_max(sk));
        bool alive = rto < tcp_rto_max(sk);
        max_probes = tcp_orphan_retries(sk, alive);
        if (!alive && icsk->icsk_backoff >= max_probes) {
            tcp_write_err(sk);
            return;
        }
        if (tcp_out_of_resources(sk, true))
            return;
    }
    if (icsk->icsk_probes_out >= max_probes)
        tcp_write_err(sk);
    else
        tcp_send_probe0(sk);
}

void tcp_write_timer_handler(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    if (((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))) || !icsk->icsk_pending)
        return;
    // The deadline may have been moved later, or this may be deferred work running after a re-arm.
    // The timer is then set again for the stored deadline and nothing is sent.
    if (time_after(icsk->icsk_timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->icsk_inet.sk.sk_timer, icsk->icsk_timeout);
        return;
    }
    // The handlers below measure elapsed time from the cached clock, so it has to be refreshed
    // first.
    tcp_mstamp_refresh(tcp_sk(sk));
    switch (icsk->icsk_pending) {
    case ICSK_TIME_REO_TIMEOUT:
        tcp_rack_reo_timeout(sk);
        break;
    case ICSK_TIME_LOSS_PROBE:
        tcp_send_loss_probe(sk);
        break;
    case ICSK_TIME_RETRANS:
        // Cleared before the call, so that a timer armed inside the handler is not wiped out
        // afterwards. The loss probe clears the field itself, and only on some of its paths.
        icsk->icsk_pending = 0;
        tcp_retransmit_timer(sk);
        break;
    case ICSK_TIME_PROBE0:
        icsk->icsk_pending = 0;
        tcp_probe_timer(sk);
        break;
    }
}

void tcp_write_timer(timer_list *t)
{
    sock *sk = container_of(t, sock, sk_timer);
    inet_conn_sock *icsk = inet_csk(sk);
    // A cheap check without the lock; tcp_write_timer_handler repeats it under the lock before
    // acting.
    if (!READ_ONCE(icsk->icsk_pending))
        goto out;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_write_timer_handler(sk);
    } else if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags)) {
        sock_hold(sk);
    }
    bh_unlock_sock(sk);
out:
    // Drops the reference held by the armed timer itself, which is separate from the one taken for
    // deferral.
    sock_put(sk);
}

// ---- tail-loss probe ----------------------------------------------------------------------------

bool tcp_schedule_loss_probe(sock *sk, bool advancing_rto)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    if (tp->fastopen_request_sock)
        return false;
    u8 early_retrans = READ_ONCE(n->ipv4.sysctl_tcp_early_retrans);
    // The probe relies on selective ACKs to reveal a tail loss, and it is skipped while recovery
    // or loss handling is already under way.
    if ((early_retrans != 3 && early_retrans != 4) || !tcp_is_sack(tp) ||
        (icsk->icsk_ca_state != TCP_CA_Open && icsk->icsk_ca_state != TCP_CA_CWR))
        return false;
    u32 timeout;
    // A quarter of srtt_us is two smoothed RTTs, because the field is scaled by eight. An RTT of
    // 40 ms is stored as 320000, giving 80000 us, plus 2000 with several segments in flight. A
    // lone segment adds the minimum RTO instead, as its ACK may be delayed by the receiver.
    if (tp->srtt_us) {
        u32 t = tp->srtt_us >> 2;
        if (tp->unacked_segs == 1)
            t += jiffies_to_usecs(tcp_rto_min(sk));
        else
            t += 2000; // TCP_TIMEOUT_MIN_US
        timeout = usecs_to_jiffies(t);
    } else {
        timeout = TCP_TIMEOUT_INIT;
    }
    s64 rto_delta_us;
    if (advancing_rto) {
        rto_delta_us = s64(jiffies_to_usecs(icsk->icsk_rto));
    } else {
        skbuff *skb = tcp_rtx_queue_head(sk);
        if (!skb) {
            WARN_ONCE(true, "tcp: empty retransmit queue with segments in flight\n");
            rto_delta_us = s64(jiffies_to_usecs(icsk->icsk_rto));
        } else {
            // Time left until the RTO of the oldest segment: its send time plus the RTO, minus
            // now. Sent 50 ms ago with an RTO of 250 ms, it leaves 200 ms, which caps the probe
            // delay. A deadline already past applies no cap.
            rto_delta_us = s64(u64(skb->timestamp) / 1000) + s64(jiffies_to_usecs(icsk->icsk_rto)) - s64(tp->mstamp_us);
        }
    }
    if (rto_delta_us > 0)
        timeout = min<u32>(timeout, usecs_to_jiffies(u32(rto_delta_us)));
    tcp_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, true);
    return true;
}

void tcp_send_loss_probe(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    unsigned int mss = tcp_current_mss(sk);
    // A nonzero tlp_end_seq means an earlier probe is still unresolved. Only one may be
    // outstanding, so the ordinary RTO takes over.
    if (tp->tlp_end_seq)
        goto rearm_timer;
    tp->tlp_was_retrans = 0;
    {
        skbuff *skb = tcp_send_head(sk);
        // New data is preferred to a repeat, provided its first MSS worth of bytes fits in the
        // peer's window.
        if (skb && !after(TCP_SKB_CB(skb)->seq + min(skb->len, mss), tp->snd_una + tp->snd_wnd)) {
            u32 pcount = tp->unacked_segs;
            tcp_write_xmit(sk, mss, TCP_NAGLE_OFF, 2, GFP_ATOMIC);
            // The growth of the in-flight count shows whether tcp_write_xmit really sent
            // something; without it no probe may be recorded.
            if (tp->unacked_segs > pcount)
                goto probe_sent;
            goto rearm_timer;
        }
        skb = skb_rb_last(&tp->rtx_queue);
        if (unlikely(!skb)) {
            static bool warned;
            if (tp->unacked_segs && !warned) {
                warned = true;
                pr_warn("invalid inflight: %scwn:%u out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u sk_state:%u "
                        "ca_state:%u advmss:%u mss_cache:%u pmtu:%u\n",
                        "", tp->cwnd, tp->unacked_segs, tp->sacked_segs, tp->lost_segs, tp->retrans_segs,
                        tp->tlp_end_seq, sk->sk_state, icsk->icsk_ca_state, tp->adv_mss, tp->cur_mss,
                        icsk->icsk_pmtu_cookie);
            }
            icsk->icsk_pending = 0;
            return;
        }
        // The earlier copy of this segment has not yet left the host, so sending it again would
        // prove nothing about loss.
        if (tcp_skb_fclone_busy(sk, skb))
            goto rearm_timer;
        unsigned int pcount = tcp_skb_pcount(skb);
        if (WARN_ON(!pcount))
            goto rearm_timer;
        // Only the last segment is repeated. With an MSS of 1000 and a length of 2500 in three
        // segments, the buffer is split at 2000, and the 500 bytes behind the split become the
        // probe.
        if (pcount > 1 && skb->len > (pcount - 1) * mss) {
            if (unlikely(tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, (pcount - 1) * mss, mss, GFP_ATOMIC)))
                goto rearm_timer;
            skb = skb_rb_next(skb);
        }
        if (WARN_ON(!skb || !tcp_skb_pcount(skb)))
            goto rearm_timer;
        if (__tcp_retransmit_skb(sk, skb, 1))
            goto rearm_timer;
        tp->tlp_was_retrans = 1;
    }
probe_sent:
    // Remembers how far the stream reached when the probe went out, and blocks another probe while
    // it is set.
    tp->tlp_end_seq = tp->snd_nxt;
    NET_INC_STATS(n, EXT_MIB_TCPLOSSPROBES);
    // Cleared only once a probe has gone out. The direct jumps to rearm_timer leave the field as
    // it was, so tcp_rearm_rto sees a different state in the two cases.
    icsk->icsk_pending = 0;
rearm_timer:
    tcp_rearm_rto(sk);
}

// ---- delayed ACK and compressed SACK ----------------------------------------------------------------

void tcp_delack_timer_handler(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    if ((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))
        return;
    // Comes before the ICSK_ACK_TIMER test because tcp_compressed_ack_kick defers through the same
    // bit, and in that case the delayed-ACK timer need not be pending.
    if (tp->compressed_acks) {
        tcp_mstamp_refresh(tp);
        tcp_sack_compress_send_ack(sk);
        return;
    }
    if (!(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
        return;
    if (time_after(icsk->icsk_ack.timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
        return;
    }
    icsk->icsk_ack.pending &= u8(~ICSK_ACK_TIMER);
    if (icsk->icsk_ack.pending & ICSK_ACK_SCHED) {
        // An expiry outside interactive mode means the wait was too short to catch a reply, so it
        // is doubled up to the RTO, such as 40 to 80. In interactive mode the guess that data
        // would carry the ACK failed, so the mode ends and the wait returns to its minimum.
        if (icsk->icsk_ack.pingpong < READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh)) {
            icsk->icsk_ack.ato = min(icsk->icsk_ack.ato << 1, icsk->icsk_rto);
        } else {
            icsk->icsk_ack.pingpong = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        }
        tcp_mstamp_refresh(tp);
        tcp_send_ack(sk);
        NET_INC_STATS(sock_net(sk), EXT_MIB_DELAYEDACKS);
    }
}

void tcp_delack_timer(timer_list *t)
{
    inet_conn_sock *icsk = container_of(t, inet_conn_sock, icsk_delack_timer);
    sock *sk = &icsk->icsk_inet.sk;
    if (!(READ_ONCE(icsk->icsk_ack.pending) & ICSK_ACK_TIMER) && !READ_ONCE(tcp_sk(sk)->compressed_acks))
        goto out;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_delack_timer_handler(sk);
    } else {
        NET_INC_STATS(sock_net(sk), EXT_MIB_DELAYEDACKLOCKED);
        if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
            sock_hold(sk);
    }
    bh_unlock_sock(sk);
out:
    sock_put(sk);
}

hrtimer_restart tcp_compressed_ack_kick(hrtimer *timer)
{
    tcp_sock *tp = container_of(timer, tcp_sock, sack_compress_timer);
    // The cast works only while the sock is the first member of tcp_sock.
    sock *sk = reinterpret_cast<sock *>(tp);
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        if (tp->compressed_acks) {
            // The ACK about to be sent is not a compressed one.
            tp->compressed_acks--;
            tcp_mstamp_refresh(tp);
            tcp_send_ack(sk);
        }
    } else if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &tp->tsq_flags)) {
        sock_hold(sk);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
    return HRTIMER_NORESTART;
}

// ---- keepalive --------------------------------------------------------------------------------------

u32 keepalive_time_when(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    return tp->keepalive_time ? tp->keepalive_time : u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time));
}
u32 keepalive_intvl_when(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    return tp->keepalive_intvl ? tp->keepalive_intvl : u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_intvl));
}
int keepalive_probes(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    return tp->keepalive_probes ? tp->keepalive_probes : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_probes);
}

int tcp_fin_time(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    int tmo = tp->fin_wait2_time ? tp->fin_wait2_time : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fin_timeout);
    const u32 rto = inet_csk(sk)->icsk_rto;
    // Computes 3.5 times the RTO by shifts: an RTO of 200 gives 800 - 100 = 700. The FIN-WAIT-2
    // time is never shorter than this, which leaves room for a few retransmissions by the peer.
    int rto35 = int((rto << 2) - (rto >> 1));
    return tmo < rto35 ? rto35 : tmo;
}

void tcp_set_keepalive(sock *sk, int val)
{
    if ((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))
        return;
    // The flag is read but not changed here, so it must still hold its old value on entry.
    // Enabling keepalive twice then does not restart a running idle period.
    if (val && !sock_flag(sk, SOCK_KEEPOPEN))
        tcp_reset_keepalive_timer(sk, keepalive_time_when(sk));
    else if (!val)
        inet_csk_delete_keepalive_timer(sk);
}

void tcp_keepalive_timer(timer_list *t)
{
    inet_conn_sock *icsk = container_of(t, inet_conn_sock, icsk_keepalive_timer);
    sock *sk = &icsk->icsk_inet.sk;
    tcp_sock *tp = tcp_sk(sk);
    bh_lock_sock(sk);
    if (sock_owned_by_user(sk)) {
        // Unlike the other timers this one sets no deferred bit. It simply tries again shortly,
        // since its work is not urgent.
        tcp_reset_keepalive_timer(sk, TCP_KEEPALIVE_OWNED_RETRY);
        goto out;
    }
    if (sk->sk_state == TCP_LISTEN) {
        pr_err("Hmm... keepalive on a LISTEN ???\n");
        goto out;
    }
    tcp_mstamp_refresh(tp);
    // The keepalive timer also limits how long an orphan stays in FIN-WAIT-2, so this case comes
    // before the SOCK_KEEPOPEN test. A negative fin_wait2_time, or a wait no longer than
    // TCP_TIMEWAIT_LEN, ends in a reset instead of a time-wait entry.
    if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        if (tp->fin_wait2_time >= 0) {
            s32 tmo = tcp_fin_time(sk);
            if (tmo > s32(TCP_TIMEWAIT_LEN)) {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo - s32(TCP_TIMEWAIT_LEN));
                goto out;
            }
        }
        tcp_send_active_reset(sk, GFP_ATOMIC, 0);
        tcp_done(sk);
        goto out;
    }
    if (!sock_flag(sk, SOCK_KEEPOPEN) || ((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_SYN_SENT))))
        goto out;
    // Data in flight or queued already tests the peer through the other timers, so no probe is
    // sent and a full idle period starts over.
    if (tp->unacked_segs || tcp_send_head(sk)) {
        tcp_reset_keepalive_timer(sk, keepalive_time_when(sk));
        goto out;
    }
    {
        u32 now = tcp_now();
        // The smaller age is the more recent sign of life, whether data or an ACK. With a limit of
        // 7200 s and 5000 s idle, the timer is set for the remaining 2200 s.
        u32 idle = min(now - icsk->icsk_ack.lrcvtime, now - tp->last_ack_time);
        u32 limit = keepalive_time_when(sk);
        u32 next;
        if (idle < limit) {
            next = limit - idle;
        } else {
            u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
            // A user timeout replaces the probe limit, but at least one probe must have gone
            // unanswered before the connection is given up.
            if ((user_timeout && idle >= msecs_to_jiffies(user_timeout) && icsk->icsk_probes_out > 0) ||
                (!user_timeout && icsk->icsk_probes_out >= keepalive_probes(sk))) {
                tcp_send_active_reset(sk, GFP_ATOMIC, 0);
                tcp_write_err(sk);
                goto out;
            }
            // A positive result means the probe did not get out locally. It is not counted against
            // the peer and is retried after the short resource interval.
            if (tcp_write_wakeup(sk, EXT_MIB_TCPKEEPALIVE) <= 0) {
                icsk->icsk_probes_out++;
                next = keepalive_intvl_when(sk);
            } else {
                next = TCP_RESOURCE_PROBE_INTERVAL;
            }
        }
        tcp_reset_keepalive_timer(sk, next);
    }
out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

void tcp_syn_ack_timeout(const request_sock *req)
{
    NET_INC_STATS(sock_net(req->rsk_listener), EXT_MIB_TCPTIMEOUTS);
}

// ---- deferred work ----------------------------------------------------------------------------------

void tcp_release_cb(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    constexpr unsigned long deferred_all = TCPF_TSQ_DEFERRED | TCPF_WRITE_TIMER_DEFERRED |
                                           TCPF_DELACK_TIMER_DEFERRED | TCPF_MTU_REDUCED_DEFERRED | TCPF_ACK_DEFERRED;
    // All deferred bits are claimed in one atomic step, while the other flags are kept. If the
    // word changed meanwhile, the loop retries with the value cmpxchg returned. Clearing before
    // the work lets a new deferral set its bit again rather than be lost.
    unsigned long flags = READ_ONCE(tp->tsq_flags);
    for (;;) {
        if (!(flags & deferred_all))
            return;
        unsigned long nflags = flags & ~deferred_all;
        unsigned long prev = cmpxchg(&tp->tsq_flags, flags, nflags);
        if (prev == flags)
            break;
        flags = prev;
    }
    if (flags & TCPF_TSQ_DEFERRED) {
        tcp_tsq_write(sk);
        // Returns the reference that came with the bit. This form of put never frees the socket,
        // so the caller releasing the lock must still hold its own reference.
        __sock_put(sk);
    }
    if (flags & TCPF_WRITE_TIMER_DEFERRED) {
        tcp_write_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & TCPF_DELACK_TIMER_DEFERRED) {
        tcp_delack_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & TCPF_MTU_REDUCED_DEFERRED) {
        inet_csk(sk)->icsk_af_ops->mtu_reduced(sk);
        __sock_put(sk);
    }
    // Unlike the four bits above, this one drops no reference. The schedule flag is checked again
    // because the work above may already have sent the ACK.
    if ((flags & TCPF_ACK_DEFERRED) && (inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED))
        tcp_send_ack(sk);
}

// ---- set-up -----------------------------------------------------------------------------------------

void tcp_init_xmit_timers(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
    // The pacing timer expires at an absolute time, the SACK-compression timer after a relative
    // delay. Both run in softirq context, which bh_lock_sock in tcp_compressed_ack_kick relies on.
    hrtimer_setup(&tp->pacing_timer, tcp_pace_kick, CLOCK_MONOTONIC,
                  hrtimer_mode(HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT));
    hrtimer_setup(&tp->sack_compress_timer, tcp_compressed_ack_kick, CLOCK_MONOTONIC,
                  hrtimer_mode(HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT));
    tp->rtx_queue = {};
}

} // namespace vorel
