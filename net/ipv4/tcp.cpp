// The TCP core: the start of a TCP sock's life, state changes with their counters, the
// protocol-wide memory accounting and pressure flag, orphan counting and the out-of-memory
// check of the close path, readiness for poll, the ioctls and start-up with the global tables.
#define pr_fmt(fmt) "TCP: " fmt

#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/uaccess.h>
#include <vorel/datagram.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/inet.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/mmzone.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/panic.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>
#include <vorel/bottom_half.h>
#include <vorel/mm.h>
#include <vorel/preempt.h>
#include <vorel/string.h>
#include <vorel/hrtimer.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/tcp_input.h>
#include <vorel/xarray.h>
#include <vorel/af_unix.h>
#include <vorel/fcntl.h>
#include <vorel/netdev_features.h>
#include <vorel/scm.h>
#include <vorel/signal.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock_ts.h>
#include <vorel/tcp_uapi.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/nlattr.h>
#include <vorel/ip.h>
#include <vorel/ipv6_sock.h>
#include <uapi/vorel/if_ether.h>
#include <vorel/uio.h>
#include <vorel/mm_types.h>
#include <vorel/page-flags.h>
#include <vorel/sched.h>
#include <vorel/fs.h>
#include <uapi/vorel/socket.h>
#include <uapi/vorel/errqueue.h>
#include <uapi/vorel/uio.h>

namespace vorel {

// Empty until tcp_init fills it. The listen table, the established table and both bind arrays hang
// off this one object, so a lookup before tcp_init has run would meet null arrays.
constinit inet_hash_tables tcp_global_tables = {};
// Counted in pages, not bytes. sk_forced_mem_schedule adds to it directly, and tcp_out_of_memory
// compares it with the third tcp_mem limit. Socks with skc_bypass_prot_mem set are left out of
// that sum.
constinit atomic_long_t tcp_charged_pages = {};
constinit atomic_t tcp_socket_count = {};
// One word serves as flag and as start time: zero means no memory pressure, and a non-zero value
// is the jiffies count at which the pressure began.
constinit unsigned long tcp_pressure_start = 0;
constinit long tcp_orphan_counter = 0;
// The orphan count as of the last timer run. tcp_too_many_orphans judges by this copy, so its
// answer can lag behind tcp_orphan_counter by one timer period.
constinit long tcp_orphan_sample = 0;
// Stays zero unless the boot parameter sets it. tcp_init passes it on as the wanted number of
// established buckets and sets its own ceiling of 512 * 1024 entries only while it is zero.
constinit unsigned long thash_entries = 0;

static constinit timer_list tcp_orphan_timer = {};


// ---- a sock's start ---------------------------------------------------------------------------------

void tcp_init_sock(sock *sk)
{
    // Gives a new sock its defaults. Limits are copied from the namespace at this moment, so a
    // later change of those sysctls does not reach a sock that already exists. Nothing here can
    // fail and nothing is returned.
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    const net *n = sock_net(sk);

    tp->ooo_queue = rbtree_root{};
    tp->rtx_queue = rbtree_root{};
    tcp_init_xmit_timers(sk);
    INIT_LIST_HEAD(&tp->small_queue_link);
    INIT_LIST_HEAD(&tp->sent_time_list);

    icsk->icsk_rto = TCP_TIMEOUT_INIT;
    // The namespace keeps the largest timeout in milliseconds and the smallest in microseconds.
    // Both are stored in the sock as jiffies, the unit of icsk_rto.
    icsk->icsk_rto_max = u32(msecs_to_jiffies(u32(READ_ONCE(n->ipv4.sysctl_tcp_rto_max_ms))));
    icsk->icsk_rto_min = u32(usecs_to_jiffies(u32(READ_ONCE(n->ipv4.sysctl_tcp_rto_min_us))));
    icsk->icsk_delack_max = TCP_DELACK_MAX;
    // The deviation is kept four times too large, as tcp_get_info shows by shifting it right by 2.
    // The start value therefore reads as 250000 microseconds there.
    tp->rtt_dev_us = 1000000;
    // The filter starts from the largest u32, so the first real round-trip sample is below it and
    // becomes the minimum.
    minmax_reset(&tp->min_rtt_filter, u32(jiffies), ~0u);

    tp->cwnd = TCP_INIT_CWND;
    // Until data has been delivered the connection counts as limited by the application, so early
    // rate samples are not taken for the path's capacity. tcp_disconnect restores the same pair of
    // values.
    tp->app_limited_mark = ~0u;
    tp->delivery_app_limited = 1;
    tp->ssthresh = TCP_INFINITE_SSTHRESH;
    tp->cwnd_clamp = ~0u;
    tp->cur_mss = TCP_MSS_DEFAULT;
    tp->reorder_degree = u32(READ_ONCE(n->ipv4.sysctl_tcp_reordering));

    tcp_assign_congestion_control(sk);
    tp->ts_offset = 0;
    tp->rack_reo_steps = 1;

    sk->sk_write_space = sk_stream_write_space;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    icsk->icsk_sync_mss = tcp_sync_mss;

    WRITE_ONCE(sk->sk_sndbuf, READ_ONCE(n->ipv4.sysctl_tcp_wmem[1]));
    WRITE_ONCE(sk->sk_rcvbuf, READ_ONCE(n->ipv4.sysctl_tcp_rmem[1]));
    // The ratio is in 256ths: 128 means that half of the receive buffer is offered as window. With
    // a buffer of 131072 bytes the window share is 131072 * 128 >> 8 = 65536, the same sum
    // tcp_set_rcvbuf does.
    tp->rcv_scaling_ratio = 128;

    // A sock need not have a socket attached at this point, so the pointer is tested before its
    // flags are touched.
    if (sk->sk_socket)
        set_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
    atomic_inc(&tcp_socket_count);
    // With XA_FLAGS_ALLOC1 the identifiers handed out start at 1, so 0 is not a valid fragment id.
    xa_init_flags(&tp->frag_ids, XA_FLAGS_ALLOC1);
}

void tcp_set_state(sock *sk, int state)
{
    // The old state decides which counters move, so it is read before anything else.
    // TCP_MIB_CURRESTAB rises once on entry and falls once on exit: ESTABLISHED, then CLOSE-WAIT,
    // then LAST-ACK gives +1, 0 and -1.
    int oldstate = sk->sk_state;
    net *n = sock_net(sk);
    unsigned long flags;
    local_irq_save(flags);
    if (state == TCP_ESTABLISHED) {
        // Setting ESTABLISHED on a sock that is already there must not count the connection twice.
        if (oldstate != TCP_ESTABLISHED)
            TCP_INC_STATS(n, TCP_MIB_CURRESTAB);
    } else if (state == TCP_CLOSE_WAIT) {
        // Still a current connection: counted once, when it comes straight from SYN-RECEIVED.
        if (oldstate == TCP_SYN_RECV)
            TCP_INC_STATS(n, TCP_MIB_CURRESTAB);
    } else {
        if (state == TCP_CLOSE) {
            // Counts connections that go straight from ESTABLISHED or CLOSE-WAIT to CLOSE, without
            // passing through the states of an orderly end.
            if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
                TCP_INC_STATS(n, TCP_MIB_ESTABRESETS);
            // Interrupts go back to their saved state for the unhash and the port release, and are
            // switched off again for the last counter. Both calls still see the old value in
            // sk_state.
            local_irq_restore(flags);
            sk->sk_prot->unhash(sk);
            // A port the user bound explicitly keeps its bind bucket through the close, so the
            // sock can be used again on that port. A port chosen automatically is given back here.
            if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
                inet_put_port(sk);
            local_irq_save(flags);
        }
        if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
            TCP_DEC_STATS(n, TCP_MIB_CURRESTAB);
    }
    local_irq_restore(flags);
    // Stored last: a closed sock is never seen in the tables.
    inet_sk_state_store(sk, state);
}

// ---- memory ------------------------------------------------------------------------------------------

void tcp_enter_memory_pressure(sock *sk)
{
    // A plain read comes first: while pressure already lasts, callers return without an atomic
    // operation on the shared word.
    if (READ_ONCE(tcp_pressure_start))
        return;
    unsigned long val = jiffies;
    // A jiffies value of exactly 0 would read as "no pressure". It wraps to the largest unsigned
    // long instead, which puts the start one tick early.
    if (!val)
        val--;
    unsigned long expected = 0;
    // When several processors find the flag clear together, the exchange from 0 succeeds for one
    // of them, and that one counts the event. The others leave the recorded start time alone.
    if (__atomic_compare_exchange_n(&tcp_pressure_start, &expected, val, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPMEMORYPRESSURES);
}

// Ends the pressure period and adds its length in milliseconds to the statistics. Calling it while
// there is no pressure does nothing.
void tcp_leave_memory_pressure(sock *sk)
{
    if (!READ_ONCE(tcp_pressure_start))
        return;
    // Swapping in zero hands the start time to a single caller. A second caller racing past the
    // test above gets 0 and adds nothing, so a period is counted once.
    unsigned long val = xchg(&tcp_pressure_start, 0ul);
    if (val)
        NET_ADD_STATS(sock_net(sk), EXT_MIB_TCPMEMORYPRESSURESCHRONO, jiffies_to_msecs(jiffies - val));
}

// A sock outside the protocol's accounting is unaffected by protocol-wide pressure, so the flag is
// not consulted for it.
bool tcp_under_memory_pressure(const sock *sk)
{
    if (sk->__sk_common.skc_bypass_prot_mem)
        return false;
    return READ_ONCE(tcp_pressure_start) != 0;
}

// The sock's own limit wins. Zero stands for "not set" and falls back to the value of the
// namespace, which means a limit of 0 cannot be set on a single sock.
u32 tcp_notsent_lowat(const tcp_sock *tp)
{
    u32 val = READ_ONCE(tp->unsent_lowat);
    return val ? val : READ_ONCE(sock_net(&tp->inet_conn.icsk_inet.sk)->ipv4.sysctl_tcp_notsent_lowat);
}

// Tells whether the unsent bytes are below the limit. The wake argument doubles them first: with
// 100000 unsent and a limit of 131072, a writer passes with wake 0, but with wake 1 the test is
// 200000 < 131072 and fails. Poll uses 1, so a sleeper is reported writable later than a running
// writer has to stop.
bool tcp_stream_memory_free(const sock *sk, int wake)
{
    const tcp_sock *tp = tcp_sk(sk);
    // Unsigned subtraction keeps the distance right when the sequence numbers wrap past zero. The
    // shift below is done in 64 bits so that a large distance does not overflow.
    u32 notsent_bytes = READ_ONCE(tp->write_end_seq) - READ_ONCE(tp->snd_nxt);
    return u64(notsent_bytes) << wake < tcp_notsent_lowat(tp);
}

// Charges memory without asking whether a limit allows it, so it cannot fail. Callers use it where
// refusing would leave the sock unable to make progress.
void sk_forced_mem_schedule(sock *sk, int size)
{
    int delta = size - sk->sk_forward_alloc;
    if (delta <= 0)
        return;
    // Rounds up to whole pages. With 4096-byte pages, size 5000 and 1000 bytes already reserved,
    // delta is 4000, amt is 1 and the reservation becomes 5096.
    int amt = int((unsigned(delta) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    sk->sk_forward_alloc += amt << PAGE_SHIFT;
    if (!sk->__sk_common.skc_bypass_prot_mem)
        atomic_long_add(amt, &tcp_charged_pages);
}

// Returns how many of the wanted bytes may be queued now, which can be fewer than asked. A result
// of 0 tells the sender to wait for memory.
int tcp_wmem_schedule(sock *sk, int copy)
{
    if (sk_wmem_schedule(sk, copy))
        return copy;
    // A sock below its guaranteed share is charged anyway.
    int left = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[0]) - sk->sk_wmem_queued;
    // Only the part below the guaranteed share is forced. With a share of 4096, 3000 bytes queued
    // and 2000 wanted, left is 1096, and that is what gets charged. The reservation then caps the
    // answer.
    if (left > 0)
        sk_forced_mem_schedule(sk, left < copy ? left : copy);
    return copy < sk->sk_forward_alloc ? copy : sk->sk_forward_alloc;
}

// ---- orphans and out of memory ----------------------------------------------------------------------

int tcp_orphan_count_sum()
{
    // A total below zero is reported as zero, so users of the count need not deal with negative
    // values.
    long total = READ_ONCE(tcp_orphan_counter);
    return total > 0 ? int(total) : 0;
}
void tcp_orphan_count_inc() { WRITE_ONCE(tcp_orphan_counter, tcp_orphan_counter + 1); }
void tcp_orphan_count_dec() { WRITE_ONCE(tcp_orphan_counter, tcp_orphan_counter - 1); }

// Timer callback: refreshes the sample and arms itself again 100 jiffies ahead, so once tcp_init
// has started it the sampling goes on by itself.
void tcp_orphan_update(timer_list *t)
{
    WRITE_ONCE(tcp_orphan_sample, long(tcp_orphan_count_sum()));
    mod_timer(t, jiffies + 100);
}

// A larger shift makes the test stricter. With a sample of 3000 and a limit of 8192, shift 1 gives
// 6000 and passes, while shift 2 gives 12000 and reports too many.
bool tcp_too_many_orphans(int shift)
{
    return u64(READ_ONCE(tcp_orphan_sample)) << shift > u64(READ_ONCE(sysctl_tcp_max_orphans));
}

// Two conditions must hold together: the protocol as a whole is above its hard limit, and this
// sock itself has queued more than the minimum send buffer. A sock with little queued is therefore
// spared.
bool tcp_out_of_memory(const sock *sk)
{
    long charged = atomic_long_read(&tcp_charged_pages);
    if (charged < 0)
        charged = 0;
    return sk->sk_wmem_queued > SOCK_MIN_SNDBUF && charged > READ_ONCE(sysctl_tcp_mem[2]);
}

// Both tests run before either message, so when both limits are exceeded both can be logged. The
// messages are rate limited, and the result does not depend on whether they were printed.
bool tcp_check_oom(const sock *sk, int shift)
{
    bool too_many_orphans = tcp_too_many_orphans(shift);
    bool out_of_socket_memory = tcp_out_of_memory(sk);
    if (too_many_orphans)
        if (net_ratelimit())
            pr_info("too many orphaned sockets\n");
    if (out_of_socket_memory)
        if (net_ratelimit())
            pr_info("out of memory -- consider tuning tcp_mem\n");
    return too_many_orphans || out_of_socket_memory;
}

// ---- readiness and ioctls ----------------------------------------------------------------------------

int tcp_inq(sock *sk)
{
    // Counts the bytes a normal read could return now. While the handshake is still running the
    // answer is 0, whatever the sequence fields hold.
    const tcp_sock *tp = tcp_sk(sk);
    if ((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)))
        return 0;
    u32 read_seq = READ_ONCE(tp->read_seq), rcv_nxt = READ_ONCE(tp->rcv_nxt);
    u16 urg = READ_ONCE(tp->urg_state);
    u32 urg_seq = READ_ONCE(tp->urg_seq);
    // With an urgent byte ahead that is not read inline, the count stops in front of it. For
    // read_seq 1000, urg_seq 1010 and rcv_nxt 1050 the answer is 10, not 50.
    if (urg && !sock_flag(sk, SOCK_URGINLINE) && !before(urg_seq, read_seq) && before(urg_seq, rcv_nxt))
        return int(urg_seq - read_seq);
    int answ = int(rcv_nxt - read_seq);
    // SOCK_DONE means the peer's FIN has arrived. The FIN occupies one sequence number without
    // being data, so 100 unread bytes plus the FIN give a difference of 101 and an answer of 100.
    if (answ && sock_flag(sk, SOCK_DONE))
        answ--;
    return answ;
}

int tcp_peek_len(socket *sock) { return tcp_inq(sock->sk); }

// Free send space of at least half what is queued, and the stream's unsent limit not reached.
static bool tcp_poll_writable(sock *sk)
{
    // The first test amounts to a queue of at most two thirds of the buffer. For a buffer of
    // 16384, 10000 queued leaves 6384 >= 5000 and passes, while 11000 leaves 5384 < 5500 and
    // fails.
    int queued = READ_ONCE(sk->sk_wmem_queued);
    int sndbuf = READ_ONCE(sk->sk_sndbuf);
    return sndbuf - queued >= (queued >> 1) && queued < sndbuf && tcp_stream_memory_free(sk, 1);
}

// Builds the event mask from reads made without the sock lock, so the result is a snapshot. The
// waiter is registered before any state is read: an event that comes after the reads then still
// wakes the poller.
unsigned int tcp_poll(file *file, socket *sock, poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    const tcp_sock *tp = tcp_sk(sk);
    poll_wait(file, &sock->wq.wait, wait);

    int state = READ_ONCE(sk->sk_state);
    // A listener has no data of its own. It is readable when a finished connection waits in the
    // accept queue, and no other event is reported for it.
    if (state == TCP_LISTEN)
        return reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? 0 : POLLIN | POLLRDNORM;

    unsigned int mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    // A hang-up needs both directions shut down or the closed state. A half-closed connection does
    // not count, since one direction can still carry data.
    if (shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN) || state == TCP_CLOSE)
        mask |= POLLHUP;
    // After the receive side is shut down a read returns at once with end of file, so the sock is
    // reported readable even with an empty queue.
    if (shutdown & RCV_SHUTDOWN)
        mask |= POLLIN | POLLRDNORM | POLLRDHUP;

    // With a deferred fast-open connect no SYN has gone out yet: the first write sends it. The
    // sock must look writable here, or a program that waits for POLLOUT before writing would wait
    // for ever.
    if (state == TCP_SYN_SENT) {
        if (tp->fastopen_connect && inet_test_bit(inet_sk(sk), INET_FLAGS_DEFER_CONNECT))
            mask |= POLLOUT | POLLWRNORM;
    } else if (state != TCP_SYN_RECV || READ_ONCE(tp->fastopen_request_sock)) {
        int target = READ_ONCE(sk->sk_rcvlowat);
        if (target < 1)
            target = 1;
        u16 urg = READ_ONCE(tp->urg_state);
        u32 read_seq = READ_ONCE(tp->read_seq), rcv_nxt = READ_ONCE(tp->rcv_nxt);
        // The urgent byte is next and will be skipped by a normal read, so one more byte is
        // needed. With a low-water mark of 1 and only the urgent byte queued, avail is 1, target
        // is 2 and the sock is not readable.
        if (READ_ONCE(tp->urg_seq) == read_seq && !sock_flag(sk, SOCK_URGINLINE) && urg)
            target++;
        s32 avail = s32(rcv_nxt - read_seq);
        bool readable = false;
        if (avail > 0) {
            // Less than the target still counts as readable when waiting would stall the peer:
            // memory is under pressure, the receive charge is above seven eighths of the buffer
            // (over 114688 for 131072), or the window left is no more than one segment.
            u32 wnd_left = READ_ONCE(tp->rcv_wnd_base) + READ_ONCE(tp->rcv_wnd) - rcv_nxt;
            readable = avail >= target || tcp_under_memory_pressure(sk) ||
                       u64(atomic_read(&sk->sk_rmem_alloc)) * 8 > u64(READ_ONCE(sk->sk_rcvbuf)) * 7 ||
                       wnd_left <= inet_csk(sk)->icsk_ack.rcv_mss;
        }
        // The protocol may have data ready outside the receive queue. It is asked only when the
        // queue alone did not make the sock readable.
        if (!readable && sk->sk_prot->sock_is_readable)
            readable = sk->sk_prot->sock_is_readable(sk);
        if (readable)
            mask |= POLLIN | POLLRDNORM;

        if (!(shutdown & SEND_SHUTDOWN)) {
            if (tcp_poll_writable(sk)) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                // The flags ask for a wake-up once space appears. They are set before the second
                // look, with a full barrier between, because space freed between the first look
                // and the flags would otherwise wake nobody and the poller would sleep on.
                sk_wq_assign_bit(sk, SOCKWQ_ASYNC_NOSPACE, true);
                sk_set_nospace(sk);
                smp_mb();
                if (tcp_poll_writable(sk))
                    mask |= POLLOUT | POLLWRNORM;
            }
        } else {
            // With the send side shut down a write fails at once instead of blocking, and that
            // counts as writable.
            mask |= POLLOUT | POLLWRNORM;
        }
        if (urg & TCP_URG_VALID)
            mask |= POLLPRI;
    }
    // Keeps the reads of the error and the error queue after the earlier reads of state and
    // shutdown.
    smp_rmb();
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR;
    return mask;
}

// Answers the queue-size questions through karg. It is written only on success: the error paths
// return before the store.
int tcp_ioctl(sock *sk, int cmd, int *karg)
{
    const tcp_sock *tp = tcp_sk(sk);
    int answ;
    switch (cmd) {
    case SIOCINQ: {
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        // tcp_inq reads several fields that have to belong together, so the sock is locked around
        // it. The other commands get by with one difference or comparison and take no lock.
        bool slow = __lock_sock_fast(sk);
        answ = tcp_inq(sk);
        unlock_sock_fast(sk, slow);
        break;
    }
    case SIOCATMARK:
        // True when the next byte to read is the urgent mark.
        answ = READ_ONCE(tp->urg_state) && READ_ONCE(tp->urg_seq) == READ_ONCE(tp->read_seq);
        break;
    // Bytes from the first unacknowledged one to the end of what was written: data in flight and
    // data not yet sent together. Before the connection is established the answer is 0.
    case SIOCOUTQ:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        if ((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)))
            answ = 0;
        else
            answ = int(READ_ONCE(tp->write_end_seq) - tp->snd_una);
        break;
    // Unlike the command above it starts at snd_nxt, so data that is sent but not acknowledged is
    // left out.
    case SIOCOUTQNSD:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        if ((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)))
            answ = 0;
        else
            answ = int(READ_ONCE(tp->write_end_seq) - READ_ONCE(tp->snd_nxt));
        break;
    default:
        return -ENOIOCTLCMD;
    }
    *karg = answ;
    return 0;
}

// ---- start-up ------------------------------------------------------------------------------------------

int set_thash_entries(char *str)
{
    // Returns 1 when the parameter was used and 0 when it is absent or not a number. Base 0 lets
    // the value be decimal, octal or hexadecimal by its prefix.
    unsigned long v;
    if (!str || kstrtoul(str, 0, &v))
        return 0;
    thash_entries = v;
    return 1;
}
__setup("thash_entries=", set_thash_entries);

// The initial namespace's buffer limits and "tcp_mem" from the free buffer pages.
void tcp_size_memory_limits(unsigned long pages)
{
    // For 1000000 free pages the limit is 62500, which gives tcp_mem 46875, 62500 and 93750 pages.
    // The floor of 128 keeps the three values usable on a very small machine.
    long limit = long(pages / 16);
    if (limit < 128)
        limit = 128;
    // Division comes before multiplication, so the product stays small and the result is a
    // multiple of 3. The third value is twice the first, one and a half times the middle one.
    sysctl_tcp_mem[0] = limit / 4 * 3;
    sysctl_tcp_mem[1] = limit;
    sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
    // The largest buffer sizes follow memory at 32 bytes per page, within fixed bounds. For
    // 1000000 pages s is 32000000: the send maximum is capped at 4194304, and the receive maximum
    // stays 32000000 because it is below 33554432.
    u64 s = u64(pages) * 32;
    netns_ipv4 *v = &init_net.ipv4;
    v->sysctl_tcp_wmem[0] = 4096;
    v->sysctl_tcp_wmem[1] = 16384;
    v->sysctl_tcp_wmem[2] = int(s > 4194304 ? 4194304 : s < 65536 ? 65536 : s);
    v->sysctl_tcp_rmem[0] = 4096;
    v->sysctl_tcp_rmem[1] = 131072;
    v->sysctl_tcp_rmem[2] = int(s > 33554432 ? 33554432 : s < 131072 ? 131072 : s);
}

void tcp_init()
{
    // Runs once at start-up. The tables and limits are in place before tcp_v4_init is called and
    // the default congestion control is registered.
    atomic_set(&tcp_socket_count, 0);
    // A deferrable timer does not wake an idle processor just to refresh the orphan sample; it
    // runs when the processor is next awake.
    timer_setup(&tcp_orphan_timer, tcp_orphan_update, TIMER_DEFERRABLE);
    mod_timer(&tcp_orphan_timer, jiffies + 100);

    inet_hashinfo2_init(&tcp_global_tables, "tcp_listen_portaddr_hash", thash_entries, 21, 0, 64 * 1024);
    tcp_global_tables.bind_bucket_cachep =
        kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    tcp_global_tables.bind2_bucket_cachep = kmem_cache_create("tcp_bind2_bucket", sizeof(tcp_bind2_bucket), 0,
                                                              SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    if (!tcp_global_tables.bind_bucket_cachep || !tcp_global_tables.bind2_bucket_cachep)
        panic("TCP: failed to create the bind bucket caches\n");

    unsigned int shift = 0, mask = 0;
    // The allocator reports the size through mask, which is the bucket count minus one, and that
    // is why the loop below runs up to and including mask. Each chain head is then set to empty
    // explicitly.
    tcp_global_tables.ehash = static_cast<inet_ehash_bucket *>(
        alloc_large_system_hash("TCP established", sizeof(inet_ehash_bucket), thash_entries, 17, 0, &shift, &mask, 0,
                                thash_entries ? 0 : 512 * 1024));
    tcp_global_tables.ehash_mask = mask;
    for (unsigned int i = 0; i <= mask; i++)
        tcp_global_tables.ehash[i].chain.first = nullptr;
    // No lock array: bucket locks reduce to bottom halves off on this build.
    tcp_global_tables.ehash_locks = nullptr;
    tcp_global_tables.ehash_locks_mask = 0;

    // Both bind arrays in one allocation: ports first, port-address pairs after.
    unsigned int bshift = 0, bmask = 0;
    // Each element asked for is twice the size of a bucket, so 1 << bshift counts pairs. With
    // 65536 pairs the block holds 131072 buckets and bhash2 starts at index 65536. The two arrays
    // therefore always have the same size.
    inet_bind_hashbucket *bind = static_cast<inet_bind_hashbucket *>(alloc_large_system_hash(
        "TCP bind", 2 * sizeof(inet_bind_hashbucket), mask + 1, 17, 0, &bshift, &bmask, 0, 64 * 1024));
    tcp_global_tables.bhash = bind;
    tcp_global_tables.bhash_size = 1u << bshift;
    tcp_global_tables.bhash2 = bind + tcp_global_tables.bhash_size;
    for (unsigned int i = 0; i < tcp_global_tables.bhash_size; i++) {
        tcp_global_tables.bhash[i].chain.first = nullptr;
        tcp_global_tables.bhash2[i].chain.first = nullptr;
    }
    tcp_global_tables.pernet = false;

    // Half the number of established buckets: with a mask of 524287 the limit is 262144 orphans.
    sysctl_tcp_max_orphans = int((mask + 1) / 2);
    tcp_size_memory_limits(nr_free_buffer_pages());

    pr_info("Hash tables configured (established %u bind %u)\n", mask + 1, tcp_global_tables.bhash_size);

    tcp_v4_init();
    // Reno must be available as a congestion control, so a failed registration stops the start-up
    // here.
    BUG_ON(tcp_register_congestion_control(&tcp_reno) != 0);
    tcp_tsq_work_init();
}


// ---- sending -----------------------------------------------------------------------------------

namespace {

inline skbuff *tcp_write_queue_tail(const sock *sk) { return skb_peek_tail(&sk->sk_write_queue); }

// Processes what arrived on the backlog while the sender owned the sock: whether there was any.
bool tcp_flush_backlog(sock *sk)
{
    // The tail is read without the backlog's lock. An empty backlog costs one load, and the caller
    // carries on without restarting its loop.
    if (!READ_ONCE(sk->sk_backlog.tail))
        return false;
    // The backlog is worked off with bottom halves disabled. Since its segments can change
    // windows, the segment size and the state of the connection, tcp_sendmsg_locked starts over
    // when the result is true.
    local_bh_disable();
    __release_sock(sk);
    local_bh_enable();
    return true;
}

// True once more than half of the largest window the peer has offered was written since the last
// push mark. With a window of 65536 and push_seq 1000, that is from write_end_seq 33769 on.
inline bool forced_push(const tcp_sock *tp)
{
    return after(tp->write_end_seq, tp->push_seq + (tp->peer_max_window >> 1));
}

inline bool tcp_route_sg(const sock *sk) { return sk->sk_route_caps & NETIF_F_SG; }

} // namespace

// The pointer is cleared with the memory, so a second call does nothing and callers can test it to
// see whether a request is still pending.
void tcp_free_fastopen_req(tcp_sock *tp)
{
    if (tp->client_fastopen) {
        kfree(tp->client_fastopen);
        tp->client_fastopen = nullptr;
    }
}

// Sets PSH on the segment and remembers how far the stream had come. forced_push measures its
// distance from this point.
void tcp_mark_push(tcp_sock *tp, skbuff *skb)
{
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
    tp->push_seq = tp->write_end_seq;
}

// Allocates an empty segment for the write queue. Null can mean two things: there was no buffer,
// which also raises memory pressure and shrinks the send buffer, or the buffer was there but the
// memory accounting refused it. In both cases the caller has to wait for space.
skbuff *tcp_stream_alloc_skb(sock *sk, gfp_t gfp, bool force_schedule)
{
    skbuff *skb = alloc_skb_fclone(MAX_TCP_HEADER, gfp);
    if (likely(skb)) {
        int size = int(skb->truesize);
        bool mem_ok = true;
        // Forced charging cannot fail. The send path asks for it when both the retransmit queue
        // and the write queue are empty, because then no acknowledgement is due that would free
        // memory and wake the writer.
        if (force_schedule)
            sk_forced_mem_schedule(sk, size);
        else
            mem_ok = sk_wmem_schedule(sk, size);
        if (likely(mem_ok)) {
            // All of the room allocated is set aside for headers. The send path puts the payload
            // into page fragments, so the linear part stays free of data.
            skb_reserve(skb, MAX_TCP_HEADER);
            skb->ip_summed = CHECKSUM_PARTIAL;
            INIT_LIST_HEAD(tcp_skb_tsorted_anchor(skb));
            return skb;
        }
        __kfree_skb(skb);
        return nullptr;
    }
    if (!sk->__sk_common.skc_bypass_prot_mem)
        tcp_enter_memory_pressure(sk);
    // A send buffer the user did not fix shrinks to half what is queued.
    sk_stream_moderate_sndbuf(sk);
    return nullptr;
}

// Appends an empty segment to the write queue and charges its memory. Start and end sequence are
// equal at this point, which is how tcp_remove_empty_skb recognises a segment that received no
// data.
void tcp_skb_entail(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    tcb->seq = tcb->end_seq = tp->write_end_seq;
    tcb->tcp_flags = TCPHDR_ACK;
    __skb_queue_tail(&sk->sk_write_queue, skb);
    // The busy clock starts when the queue goes from empty to one segment and no other clock runs.
    if (sk->sk_write_queue.next == skb && tp->limit_kind == TCP_CHRONO_UNSPEC)
        tcp_chrono_start(sk, TCP_CHRONO_BUSY);
    sk->sk_wmem_queued += int(skb->truesize);
    sk_mem_charge(sk, int(skb->truesize));
    // The push bit of the Nagle mode is good for one time: it covers what was queued before, and
    // the next new segment clears it.
    if (tp->nagle_mode & TCP_NAGLE_PUSH)
        tp->nagle_mode = u8(tp->nagle_mode & ~TCP_NAGLE_PUSH);
    // Idle restart of the congestion window.
    const inet_conn_sock *icsk = inet_csk(sk);
    // After a pause longer than the retransmission timeout the old window says little about the
    // path, so it is reduced. That applies only with nothing in flight and with a congestion
    // control that does not steer the window itself.
    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle) && !tcp_packets_in_flight(tp) &&
        !(icsk->icsk_ca_ops && icsk->icsk_ca_ops->cong_control)) {
        s32 delta = s32(tcp_now() - tp->last_send_time);
        if (delta > s32(icsk->icsk_rto))
            tcp_cwnd_restart(sk, delta);
    }
}

// Undoes tcp_skb_entail when a send failed or has to wait before a byte was placed in the new
// segment. A tail that holds data is left alone, so it can be called on any error path.
void tcp_remove_empty_skb(sock *sk)
{
    skbuff *skb = tcp_write_queue_tail(sk);
    if (skb && TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
        __skb_unlink(skb, &sk->sk_write_queue);
        // If everything written has also been sent, the empty segment was the only thing queued
        // and the busy clock stops with its removal.
        if (tcp_sk(sk)->write_end_seq == tcp_sk(sk)->snd_nxt)
            tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
        tcp_wmem_free_skb(sk, skb);
    }
}

// A pure zero-copy segment does not have its borrowed pages charged. Before copied or spliced data
// may join it, the payload must be charged like any other. On -ENOMEM the segment is unchanged and
// the caller waits for space.
int tcp_downgrade_zcopy_pure(sock *sk, skbuff *skb)
{
    if (!(skb_shinfo(skb)->zc_flags & SKBFL_PURE_ZEROCOPY))
        return 0;
    // What exceeds the cost of the bare buffer is the payload not charged so far.
    int delta = int(skb->truesize) - int(SKB_TRUESIZE(skb_end_offset(skb)));
    if (delta > 0 && !sk_wmem_schedule(sk, delta))
        return -ENOMEM;
    sk_mem_charge(sk, delta);
    skb_shinfo(skb)->zc_flags = u8(skb_shinfo(skb)->zc_flags & ~SKBFL_PURE_ZEROCOPY);
    return 0;
}

// Marks the connection as limited by the application when less than one segment is unsent, next to
// nothing of this sock sits below TCP, the congestion window has room and every loss has been
// retransmitted. A slow rate then reflects the writer, not the path.
void tcp_rate_check_app_limited(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 in_flight = tcp_packets_in_flight(tp);
    if (tp->write_end_seq - tp->snd_nxt < tp->cur_mss && refcount_read(&sk->sk_wmem_alloc) < TCP_SKB_MIN_TRUESIZE &&
        in_flight < tcp_snd_cwnd(tp) && tp->lost_segs <= tp->retrans_segs) {
        // The mark lies at the delivery count reached once all that is now in flight has arrived.
        // A sum of 0 is stored as 1, so a set mark is never zero.
        u32 mark = tp->delivered_segs + in_flight;
        tp->app_limited_mark = mark ? mark : 1;
    }
}

// Returns the current segment size and stores in size_goal how many bytes one large segment should
// collect, normally a whole multiple of it. Both can change whenever the lock is dropped, so the
// send path calls it again after waiting.
int tcp_send_mss(sock *sk, int *size_goal, int flags)
{
    tcp_sock *tp = tcp_sk(sk);
    int mss_now = int(tcp_current_mss(sk));
    // Urgent data goes out in single segments, so that the segment with the mark is not held back
    // to be filled up.
    if (flags & MSG_OOB) {
        *size_goal = mss_now;
        return mss_now;
    }
    u32 bound = sk->sk_gso_max_size;
    u32 wnd = tp->peer_max_window;
    // With a reasonably large window one burst takes at most half of it, so that a second one can
    // follow before the first is acknowledged. A very small window is used whole.
    if (wnd > TCP_MSS_DEFAULT)
        bound = bound < (wnd >> 1) ? bound : (wnd >> 1);
    else if (wnd)
        bound = bound < wnd ? bound : wnd;
    u32 floor = 68u > tp->tcp_header_len ? 68u - tp->tcp_header_len : 0u;
    if (bound < floor)
        bound = floor;
    u32 mss = u32(mss_now);
    u32 goal = u32(tp->goal_segs) * mss;
    // The segment count is cached to avoid a division per call. For a bound of 65536 and a segment
    // size of 1448 it is 45, a goal of 65160. The remaining 376 bytes are less than a segment, so
    // the cached count stays valid.
    if (goal > bound || bound - goal >= mss) {
        // The quotient is 0 when the bound is smaller than one segment. The final comparison then
        // returns one segment size as the goal.
        u32 segs = bound / mss;
        u32 maxsegs = sk->sk_gso_max_segs ? sk->sk_gso_max_segs : 1;
        tp->goal_segs = u16(segs < maxsegs ? segs : maxsegs);
        goal = u32(tp->goal_segs) * mss;
    }
    *size_goal = int(goal > mss ? goal : mss);
    return mss_now;
}

// Decides whether the queued data goes out now. It marks PSH, lets a small tail wait if earlier
// data is still on its way down, and otherwise passes the queue to the output side under the given
// Nagle mode.
void tcp_push(sock *sk, int flags, int mss_now, int nonagle, int size_goal)
{
    tcp_sock *tp = tcp_sk(sk);
    skbuff *skb = tcp_write_queue_tail(sk);
    if (!skb)
        return;
    // MSG_MORE announces further data, so PSH is held back, except when so much has been written
    // that the peer should be told anyway.
    if (!(flags & MSG_MORE) || forced_push(tp))
        tcp_mark_push(tp, skb);
    // The urgent pointer is the position just behind the last byte written.
    if (flags & MSG_OOB)
        tp->snd_up = tp->write_end_seq;
    // Auto-corking: a small tail waits while earlier data is still below TCP.
    if (int(skb->len) < size_goal && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_autocorking) && !tcp_rtx_queue_empty(sk) &&
        refcount_read(&sk->sk_wmem_alloc) > skb->truesize && tcp_skb_can_collapse_to(skb)) {
        // The flag asks the completion of the earlier data to send the waiting tail. The statistic
        // counts only the step from unset to set, not each further small write.
        if (!test_bit(0, &tp->tsq_flags)) {
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPAUTOCORKING);
            set_bit(0, &tp->tsq_flags); // TSQF_THROTTLED
        }
        // Second look after the flag, ordered by the barrier. If the earlier data completed in
        // between, nobody would act on the flag any more, so the code goes on and sends the tail
        // itself.
        smp_mb();
        if (refcount_read(&sk->sk_wmem_alloc) > skb->truesize)
            return;
    }
    // Corking replaces whatever mode the caller passed, so only full segments leave while more
    // data is announced.
    if (flags & MSG_MORE)
        nonagle = TCP_NAGLE_CORK;
    __tcp_push_pending_frames(sk, unsigned(mss_now), nonagle);
}

// Sends only when something unsent is queued, under the sock's own Nagle mode.
void tcp_push_pending_frames(sock *sk)
{
    if (tcp_send_head(sk))
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nagle_mode);
}

// Attaches the timestamp request of a send to the segment with its last byte. If the write queue
// is empty, that segment has already been sent and is the tail of the retransmit queue.
void tcp_tx_timestamp(sock *sk, const sockcm_cookie *sockc)
{
    skbuff *skb = tcp_write_queue_tail(sk);
    u32 tsflags = sockc->tsflags;
    if (!skb)
        skb = tcp_rtx_queue_tail(sk);
    if (!tsflags || !skb)
        return;
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    u8 txflags = 0;
    __sock_tx_timestamp(tsflags, &txflags);
    shinfo->txflags = u8(shinfo->txflags | txflags);
    if (tsflags & SOF_TIMESTAMPING_TX_ACK)
        tcb->txstamp_ack = 1;
    // The key names the last byte covered: for seq 5000 and a length of 100 it is 5099. The
    // timestamp can be matched to the send by it.
    if (txflags || tcb->txstamp_ack)
        shinfo->tskey = tcb->seq + skb->len - 1;
}

// Opens the connection and offers the caller's data for the SYN in one step. The request lives in
// tp->client_fastopen during the call, and copied receives how many bytes the SYN took.
int tcp_sendmsg_fastopen(sock *sk, msghdr *msg, int *copied, size_t size, zc_completion *uarg)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    sockaddr *uaddr = static_cast<sockaddr *>(msg->msg_name);
    // An address of family AF_UNSPEC asks to disconnect, which makes no sense together with data,
    // so it gets the same error as fast open being switched off for clients.
    if (!(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen) & TFO_CLIENT_ENABLE) ||
        (uaddr && msg->msg_namelen >= int(sizeof(uaddr->sa_family)) && uaddr->sa_family == AF_UNSPEC))
        return -EOPNOTSUPP;
    // One request at a time per sock: the pending one belongs to a call that has not finished.
    if (tp->client_fastopen)
        return -EALREADY;
    tp->client_fastopen = static_cast<tcp_fastopen_request *>(kzalloc(sizeof(tcp_fastopen_request), sk->sk_allocation));
    if (unlikely(!tp->client_fastopen))
        return -ENOBUFS;
    tp->client_fastopen->data = msg;
    tp->client_fastopen->size = size;
    tp->client_fastopen->uarg = reinterpret_cast<ubuf_info *>(uarg);
    int err;
    // connect() was called earlier but its SYN held back for the first data. It is sent now, and
    // on failure the sock goes back to the unconnected state, without destination port or route
    // capabilities.
    if (inet_test_bit(inet, INET_FLAGS_DEFER_CONNECT)) {
        err = tcp_connect(sk);
        if (err) {
            tcp_set_state(sk, TCP_CLOSE);
            inet_dport(sk) = 0;
            sk->sk_route_caps = 0;
        }
    }
    int flags = (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0;
    err = __inet_stream_connect(sk->sk_socket, uaddr, msg->msg_namelen, flags, 1);
    // The request can already have been freed while the connect was running, so the pointer is
    // tested again. If it is gone, copied keeps the zero set by the caller.
    if (tp->client_fastopen) {
        *copied = tp->client_fastopen->copied;
        tcp_free_fastopen_req(tp);
        inet_clear_bit(inet, INET_FLAGS_DEFER_CONNECT);
    }
    return err;
}

// Queues data with the sock lock held by the caller. Each round picks the tail or a new segment,
// fills it by copying, borrowing or splicing, then advances the sequence numbers. Full segments
// are sent at once and the rest by tcp_push at the end. If anything was accepted the byte count is
// returned, even after an error; an error code means that nothing was taken.
int tcp_sendmsg_locked(sock *sk, msghdr *msg, size_t size)
{
    tcp_sock *tp = tcp_sk(sk);
    zc_completion *uarg = nullptr;
    skbuff *skb;
    sockcm_cookie sockc = {};
    int flags = int(msg->msg_flags), err, copied = 0;
    int mss_now = 0, size_goal;
    // Counts new segments since the backlog was last worked off.
    int process_backlog = 0;
    int zc = 0; // 0 copy, 1 zero-copy, 2 splice
    int copied_syn = 0;
    long timeo;

    sockc.tsflags = READ_ONCE(sk->sk_tsflags);
    if (msg->msg_controllen) {
        err = sock_cmsg_send(sk, msg, &sockc);
        // Kept for later: a fast-open connect may still succeed.
        if (unlikely(err))
            err = -EINVAL;
    } else {
        err = 0;
    }
    int sockc_err = err;

    // Zero-copy needs a route that can send scattered pages. Without it the data is copied but the
    // notification record is kept, and clearing zerocopy in it tells the user that a copy was
    // made.
    if ((flags & MSG_ZEROCOPY) && size) {
        // A record that came with the message belongs to the caller. That is why both exits drop
        // the reference only when msg_ubuf is not set.
        if (msg->msg_ubuf) {
            uarg = msg->msg_ubuf;
            if (tcp_route_sg(sk))
                zc = 1;
        } else if (sock_flag(sk, SOCK_ZEROCOPY)) {
            // The record of the tail segment is offered for reuse, so consecutive sends can share
            // one notification.
            skb = tcp_write_queue_tail(sk);
            uarg = msg_zerocopy_realloc(sk, size, skb_zcopy(skb), false);
            if (!uarg) {
                err = -ENOBUFS;
                goto out_err;
            }
            if (tcp_route_sg(sk))
                zc = 1;
            else
                uarg_to_msgzc(uarg)->zerocopy = 0;
            if (!sockc_err && sockc.dmabuf_id) {
                err = -EOPNOTSUPP;
                goto out_err;
            }
        }
    } else if (unlikely(msg->msg_flags & MSG_SPLICE_PAGES) && size) {
        if (tcp_route_sg(sk))
            zc = 2;
    }
    // A device buffer can be named only together with zero-copy, both requested in this call and
    // enabled on the sock.
    if (!sockc_err && sockc.dmabuf_id && (!(flags & MSG_ZEROCOPY) || !sock_flag(sk, SOCK_ZEROCOPY))) {
        err = -EINVAL;
        goto out_err;
    }

    // Repair mode rebuilds a connection without talking to the peer, so it bypasses the connect
    // that a fast open would start.
    if (unlikely(flags & MSG_FASTOPEN || inet_test_bit(inet_sk(sk), INET_FLAGS_DEFER_CONNECT)) && !tp->repair_mode) {
        err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size, uarg);
        // The handshake is still running, but the SYN carries part of the data. Those bytes count
        // as sent, so the call succeeds with their number instead of reporting -EINPROGRESS.
        if (err == -EINPROGRESS && copied_syn > 0)
            goto out;
        else if (err)
            goto out_err;
    }

    timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_sndtimeo;
    tcp_rate_check_app_limited(sk);

    // Anything but ESTABLISHED and CLOSE-WAIT waits for the connection. The exception is a server
    // sock created by fast open, which may answer in SYN-RECEIVED before the handshake is
    // complete.
    if (((1 << sk->sk_state) & ~(TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT))) &&
        !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_request_sock)) {
        err = sk_stream_wait_connect(sk, &timeo);
        if (err != 0)
            goto do_error;
    }

    // In repair mode the selected queue decides: data for the receive queue is put there directly,
    // the send queue takes the normal path below, and with no queue chosen the call fails.
    if (unlikely(tp->repair_mode)) {
        if (tp->repair_target_queue == TCP_RECV_QUEUE) {
            copied = tcp_send_rcvq(sk, msg, size);
            goto out_nopush;
        }
        err = -EINVAL;
        if (tp->repair_target_queue == TCP_NO_QUEUE)
            goto out_err;
    }

    // The control message error noted above is raised here, once the connection exists, so a bad
    // message does not hide the result of the connect.
    if (unlikely(sockc_err)) {
        err = sockc_err;
        goto out_err;
    }
    sk_wq_assign_bit(sk, SOCKWQ_ASYNC_NOSPACE, false);

restart:
    // Entered again after the backlog was processed: segment size, size goal and error state may
    // all have changed, so each is read afresh.
    mss_now = tcp_send_mss(sk, &size_goal, flags);
    err = -EPIPE;
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto do_error;

    while (iov_iter_count(&msg->msg_iter)) {
        int copy = 0;
        skb = tcp_write_queue_tail(sk);
        // The room left in the tail up to the size goal. Without a tail copy stays 0, and the test
        // below then starts a new segment before the null pointer would be used.
        if (skb)
            copy = size_goal - int(skb->len);

        if (copy <= 0 || !tcp_skb_can_collapse_to(skb)) {
            bool first_skb;
        new_segment:
            // Two limits stop a writer: the send buffer in bytes of memory, and the amount of
            // unsent data. They are checked before a new segment, not for each piece added to the
            // tail.
            if (!(READ_ONCE(sk->sk_wmem_queued) < READ_ONCE(sk->sk_sndbuf) && tcp_stream_memory_free(sk, 0)))
                goto wait_for_space;
            // The sock stays locked through a long write, so acknowledgements pile up in the
            // backlog. Every 16 new segments they are processed, which frees memory and opens the
            // window.
            if (unlikely(process_backlog >= 16)) {
                process_backlog = 0;
                if (tcp_flush_backlog(sk))
                    goto restart;
            }
            // Set when nothing is queued or in flight. The allocation is then charged by force,
            // since no acknowledgement could wake this writer later.
            first_skb = tcp_rtx_queue_empty(sk) && skb_queue_empty(&sk->sk_write_queue);
            skb = tcp_stream_alloc_skb(sk, sk->sk_allocation, first_skb);
            if (!skb)
                goto wait_for_space;
            process_backlog++;
            // The segment is queued while still empty. If filling it fails, tcp_remove_empty_skb
            // takes it out again on the error and waiting paths.
            tcp_skb_entail(sk, skb);
            copy = size_goal;
            if (tp->repair_mode)
                TCP_SKB_CB(skb)->sacked |= TCPCB_REPAIRED;
        }

        if (copy > int(iov_iter_count(&msg->msg_iter)))
            copy = int(iov_iter_count(&msg->msg_iter));

        // Copy mode writes into a page fragment owned by the sock, so many small writes share one
        // page.
        if (zc == 0) {
            bool merge = true;
            int i = skb_shinfo(skb)->nr_frags;
            page_frag *pfrag = &sk->sk_frag;
            if (!sk_page_frag_refill(sk, pfrag))
                goto wait_for_space;
            // If the new bytes directly follow the last fragment in the same page, that fragment
            // just grows. Otherwise another slot is needed, and when all are used the segment is
            // pushed and a fresh one started.
            if (!skb_can_coalesce_netmem(skb, i, pfrag->page, pfrag->offset)) {
                if (i >= READ_ONCE(sysctl_max_skb_frags)) {
                    tcp_mark_push(tp, skb);
                    goto new_segment;
                }
                merge = false;
            }
            if (copy > int(pfrag->size - pfrag->offset))
                copy = int(pfrag->size - pfrag->offset);
            // Copied bytes are about to join a segment of borrowed pages, so it must first become
            // an ordinary, fully charged one.
            if (unlikely((skb_shinfo(skb)->zc_flags & SKBFL_PURE_ZEROCOPY) || skb_zcopy_managed(skb))) {
                if (tcp_downgrade_zcopy_pure(sk, skb))
                    goto wait_for_space;
                skb_zcopy_downgrade_managed(skb);
            }
            copy = tcp_wmem_schedule(sk, copy);
            if (!copy)
                goto wait_for_space;
            // A short copy means a bad user address. The iterator goes back by what was read and
            // none of this piece counts, but the bytes from earlier rounds are still reported
            // through do_error.
            size_t done = copy_page_from_iter(pfrag->page, pfrag->offset, size_t(copy), &msg->msg_iter);
            if (done != size_t(copy)) {
                iov_iter_revert(&msg->msg_iter, done);
                err = -EFAULT;
                goto do_error;
            }
            // Length, data length, true size, queued memory and the charge rise by the same
            // amount. Freeing the segment gives back its true size, so leaving one out would
            // unbalance the accounting for good.
            skb->len += unsigned(copy);
            skb->data_len += unsigned(copy);
            skb->truesize += unsigned(copy);
            sk->sk_wmem_queued += copy;
            sk_mem_charge(sk, copy);
            if (merge) {
                // The grown fragment already holds a reference on the page. A new fragment takes
                // its own, since the segment may outlive the sock's use of that page.
                skb_shinfo(skb)->frags[i - 1].len += unsigned(copy);
            } else {
                skb_fill_page_desc(skb, unsigned(i), pfrag->page, pfrag->offset, unsigned(copy));
                get_page(pfrag->page);
            }
            pfrag->offset += unsigned(copy);
        } else if (zc == 1) {
            // An empty segment becomes a pure zero-copy one: its borrowed pages are not charged.
            if (!skb->len)
                skb_shinfo(skb)->zc_flags |= SKBFL_PURE_ZEROCOPY;
            // In a mixed segment borrowed pages are charged like copied data, and copy may shrink
            // to what the accounting allows.
            if (!(skb_shinfo(skb)->zc_flags & SKBFL_PURE_ZEROCOPY)) {
                copy = tcp_wmem_schedule(sk, copy);
                if (!copy)
                    goto wait_for_space;
            }
            err = skb_zerocopy_iter_stream(sk, skb, msg, copy, uarg, nullptr);
            // The segment has no fragment slot left or belongs to another notification record. The
            // data goes into a new segment, and this one is marked so that it need not wait for
            // more.
            if (err == -EMSGSIZE || err == -EEXIST) {
                tcp_mark_push(tp, skb);
                goto new_segment;
            }
            if (err < 0)
                goto do_error;
            // On success the call returned the number of bytes taken, which can be fewer than
            // asked.
            copy = err;
        } else {
            if (tcp_downgrade_zcopy_pure(sk, skb))
                goto wait_for_space;
            copy = tcp_wmem_schedule(sk, copy);
            if (!copy)
                goto wait_for_space;
            // Takes over pages from the iterator without copying. As in zero-copy mode, a segment
            // without free slots is pushed and the rest starts a new one.
            long spliced = skb_splice_from_iter(skb, &msg->msg_iter, copy);
            if (spliced < 0) {
                if (spliced == -EMSGSIZE) {
                    tcp_mark_push(tp, skb);
                    goto new_segment;
                }
                err = int(spliced);
                goto do_error;
            }
            copy = int(spliced);
            // The pages still belong to somebody else too, so they are flagged as shared unless
            // the caller states that they are not.
            if (!(flags & MSG_NO_SHARED_FRAGS))
                skb_shinfo(skb)->zc_flags |= SKBFL_SHARED_FRAG;
            sk->sk_wmem_queued += copy;
            sk_mem_charge(sk, copy);
        }

        // The tail may carry PSH from an earlier send. More data now follows it, so the flag is
        // cleared with the first piece and set again by whichever push comes next.
        if (!copied)
            TCP_SKB_CB(skb)->tcp_flags &= u16(~TCPHDR_PSH);

        // The end of the stream and the end of the segment advance together. The packet count is
        // set to 0 because the length changed, so the split into packets has to be worked out
        // again before sending.
        WRITE_ONCE(tp->write_end_seq, tp->write_end_seq + u32(copy));
        TCP_SKB_CB(skb)->end_seq += u32(copy);
        tcp_skb_pcount_set(skb, 0);

        copied += copy;
        // All data is placed. With MSG_EOR the segment is closed, so that later writes are not
        // merged into it.
        if (!iov_iter_count(&msg->msg_iter)) {
            if (unlikely(flags & MSG_EOR))
                TCP_SKB_CB(skb)->eor = 1;
            goto out;
        }

        // The segment still has room, or urgent or repair data is being queued: go on filling
        // without sending.
        if (int(skb->len) < size_goal || (flags & MSG_OOB) || unlikely(tp->repair_mode))
            continue;

        // A full segment leaves without waiting for the end of the call, so transmission overlaps
        // with copying. Beyond half a window everything pending is pushed; otherwise only a
        // segment at the head of the queue is sent.
        if (forced_push(tp)) {
            tcp_mark_push(tp, skb);
            __tcp_push_pending_frames(sk, unsigned(mss_now), TCP_NAGLE_PUSH);
        } else if (skb == tcp_send_head(sk)) {
            tcp_push_one(sk, unsigned(mss_now));
        }
        continue;

    wait_for_space:
        // Order matters: ask for a wake-up, drop an unused segment, then push what is queued,
        // ignoring MSG_MORE. Without the push the writer could sleep waiting for acknowledgements
        // of data that was never sent.
        sk_set_nospace(sk);
        tcp_remove_empty_skb(sk);
        if (copied)
            tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);
        err = sk_stream_wait_memory(sk, &timeo);
        if (err != 0)
            goto do_error;
        // The lock was released during the wait, so the segment size and goal may be out of date.
        mss_now = tcp_send_mss(sk, &size_goal, flags);
    }

out:
    // The timestamp request has to be attached before the push, as the push may send the segment
    // at once.
    if (copied) {
        tcp_tx_timestamp(sk, &sockc);
        tcp_push(sk, flags, mss_now, tp->nagle_mode, size_goal);
    }
out_nopush:
    // The record of path 2b is the send's own: its reference goes now.
    if (uarg && !msg->msg_ubuf)
        net_zcopy_put(uarg);
    // Bytes carried by the SYN are added to those queued here, so the caller sees one total.
    return copied + copied_syn;

do_error:
    // After partial success the error is not returned: the caller gets the byte count instead.
    tcp_remove_empty_skb(sk);
    if (copied + copied_syn)
        goto out;
out_err:
    if (uarg && !msg->msg_ubuf)
        msg_zerocopy_put_abort(uarg, true);
    err = sk_stream_error(sk, flags, err);
    // With both queues empty no acknowledgement will arrive to announce free space. The
    // write-space callback is called by hand, so that a waiter for an edge event is not left
    // hanging after -EAGAIN.
    if (unlikely(tcp_rtx_queue_empty(sk) && skb_queue_empty(&sk->sk_write_queue) && err == -EAGAIN)) {
        sk->sk_write_space(sk);
        tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
    }
    return err;
}

int tcp_sendmsg(sock *sk, msghdr *msg, size_t size)
{
    lock_sock(sk);
    int ret = tcp_sendmsg_locked(sk, msg, size);
    release_sock(sk);
    return ret;
}

// Called when a splice ends before the announced amount. Data held back by MSG_MORE would
// otherwise wait for a continuation that does not come, so it is pushed under the normal Nagle
// mode.
void tcp_splice_eof(socket *sock_)
{
    sock *sk = sock_->sk;
    int size_goal;
    // Cheap test without the lock: with an empty write queue there is nothing to push.
    if (!tcp_write_queue_tail(sk))
        return;
    lock_sock(sk);
    int mss_now = tcp_send_mss(sk, &size_goal, 0);
    tcp_push(sk, 0, mss_now, tcp_sk(sk)->nagle_mode, size_goal);
    release_sock(sk);
}

// Corking only sets a bit. Uncorking sends what has gathered, and if Nagle is off as well the push
// bit is added, so that even a partial last segment leaves at once. The caller holds the sock
// lock.
void __tcp_sock_set_cork(sock *sk, bool on)
{
    tcp_sock *tp = tcp_sk(sk);
    if (on) {
        tp->nagle_mode = u8(tp->nagle_mode | TCP_NAGLE_CORK);
    } else {
        tp->nagle_mode = u8(tp->nagle_mode & ~TCP_NAGLE_CORK);
        if (tp->nagle_mode & TCP_NAGLE_OFF)
            tp->nagle_mode = u8(tp->nagle_mode | TCP_NAGLE_PUSH);
        tcp_push_pending_frames(sk);
    }
}

void tcp_sock_set_cork(sock *sk, bool on)
{
    lock_sock(sk);
    __tcp_sock_set_cork(sk, on);
    release_sock(sk);
}

// Switching Nagle off leaves the cork bit as it is, but the push bit lets data that is already
// queued go out now. The next new segment clears that bit again in tcp_skb_entail, and from there
// a cork applies as before.
void __tcp_sock_set_nodelay(sock *sk, bool on)
{
    tcp_sock *tp = tcp_sk(sk);
    if (on) {
        tp->nagle_mode = u8(tp->nagle_mode | TCP_NAGLE_OFF | TCP_NAGLE_PUSH);
        tcp_push_pending_frames(sk);
    } else {
        tp->nagle_mode = u8(tp->nagle_mode & ~TCP_NAGLE_OFF);
    }
}

void tcp_sock_set_nodelay(sock *sk)
{
    lock_sock(sk);
    __tcp_sock_set_nodelay(sk, true);
    release_sock(sk);
}

// ---- receiving -------------------------------------------------------------------------------------

void tcp_eat_recv_skb(sock *sk, skbuff *skb)
{
    // Removes a fully read segment. In the usual case the receive memory is given back here, and
    // destructor and owner are cleared, so the deferred free that follows has no tie to the sock
    // left.
    __skb_unlink(skb, &sk->sk_receive_queue);
    if (likely(skb->destructor == sock_rfree)) {
        sock_rfree(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
        skb_attempt_defer_free(skb);
        return;
    }
    __kfree_skb(skb);
}

// Finds the segment holding sequence number seq and stores the position inside it. Segments lying
// wholly before seq are freed on the way, so the call also cleans up the queue. It must run with
// the sock lock held.
skbuff *tcp_recv_skb(sock *sk, u32 seq, u32 *off)
{
    skbuff *skb;
    while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
        // For seq 1500 and a segment starting at 1000 the offset is 500. A SYN takes one sequence
        // number without a byte, so the offset then drops by one.
        u32 offset = seq - TCP_SKB_CB(skb)->seq;
        if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
            pr_err_once("%s: found a SYN, please report !\n", __func__);
            offset--;
        }
        // A segment with FIN is returned even when all its bytes are read, because the reader
        // still has to see the end of the stream.
        if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
            *off = offset;
            return skb;
        }
        // A fully read segment left behind by a reader that did not free it.
        tcp_eat_recv_skb(sk, skb);
    }
    return nullptr;
}

// Estimates the unread bytes without the lock. When the two reads do not fit together, because the
// difference is negative or read_seq has moved meanwhile, they are repeated under the lock.
int tcp_inq_hint(sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    u32 read_seq = READ_ONCE(tp->read_seq);
    int inq = int(READ_ONCE(tp->rcv_nxt) - read_seq);
    if (unlikely(inq < 0 || read_seq != READ_ONCE(tp->read_seq))) {
        lock_sock(sk);
        inq = int(tp->rcv_nxt - tp->read_seq);
        release_sock(sk);
    }
    // After the FIN with nothing left the hint is 1, so that a reader who relies on it makes one
    // more call and gets the end of file.
    if (inq == 0 && sock_flag(sk, SOCK_DONE))
        inq = 1;
    return inq;
}

// Decides after a read whether to send an acknowledgement now. It covers acknowledgements already
// due and window updates that the read made possible. The copied argument is the number of bytes
// just taken; with 0 only the first reason applies.
void __tcp_cleanup_rbuf(sock *sk, int copied)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    bool time_to_ack = false;
    if (icsk->icsk_ack.pending & ICSK_ACK_SCHED) {
        // An acknowledgement on schedule goes out when more than one segment has arrived since the
        // window was last advertised, or when this read emptied the buffer after pushed data. With
        // a single push the connection must also not be in its interactive phase.
        if (tp->rcv_nxt - tp->rcv_wnd_base > icsk->icsk_ack.rcv_mss ||
            (copied > 0 && !atomic_read(&sk->sk_rmem_alloc) &&
             ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
              ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) &&
               icsk->icsk_ack.pingpong < READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh)))))
            time_to_ack = true;
    }
    // The reader opened a window the peer should learn of.
    if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
        s32 win = s32(tp->rcv_wnd_base + tp->rcv_wnd - tp->rcv_nxt);
        u32 rcv_window_now = win < 0 ? 0 : u32(win);
        // A window update is worth a packet when the window at least doubles. With a clamp of
        // 65536 and 10000 bytes left, a new window of 20000 or more is announced. When over half
        // the clamp is still open, the costlier computation is skipped.
        if (2 * rcv_window_now <= tp->window_clamp) {
            u32 new_window = __tcp_select_window(sk);
            if (new_window && new_window >= 2 * rcv_window_now)
                time_to_ack = true;
        }
    }
    if (time_to_ack) {
        // The clock is refreshed first, so that the acknowledgement carries a current timestamp.
        tcp_mstamp_refresh(tp);
        tcp_send_ack(sk);
    }
}

void tcp_cleanup_rbuf(sock *sk, int copied)
{
    skbuff *skb = skb_peek(&sk->sk_receive_queue);
    tcp_sock *tp = tcp_sk(sk);
    // The head of the queue should hold unread data. If read_seq is already at or past its end, a
    // reader advanced the position without freeing the segment, and a warning is printed.
    if (skb && before(tp->read_seq, TCP_SKB_CB(skb)->end_seq) == false)
        WARN(1, "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->read_seq, TCP_SKB_CB(skb)->end_seq,
             tp->rcv_nxt);
    __tcp_cleanup_rbuf(sk, copied);
}

// Turns the collected nanosecond values into control messages. Entry 0 is the software time and
// entry 2 the hardware time. The plain timestamp options and the SO_TIMESTAMPING ones are
// independent, so one read can produce both.
void tcp_recv_timestamp(msghdr *msg, const sock *sk, scm_timestamping_internal *tss)
{
    bool new_tstamp = sock_flag(sk, SOCK_TSTAMP_NEW);
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    bool has_timestamping = false;
    if (tss->ts[0]) {
        if (sock_flag(sk, SOCK_RCVTSTAMP)) {
            s64 ns = tss->ts[0];
            if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
                // The flag selects 64-bit or 32-bit fields, and with them the number of the
                // control message. The layouts differ in size, so type and number have to change
                // together.
                if (new_tstamp) {
                    s64 v[2] = {ns / 1000000000, ns % 1000000000};
                    put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPNS_NEW, int(sizeof v), v);
                } else {
                    s32 v[2] = {s32(ns / 1000000000), s32(ns % 1000000000)};
                    put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPNS_OLD, int(sizeof v), v);
                }
            } else {
                if (new_tstamp) {
                    // Microsecond form: 1500000000 ns becomes 1 second and 500000 microseconds.
                    s64 v[2] = {ns / 1000000000, (ns % 1000000000) / 1000};
                    put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP_NEW, int(sizeof v), v);
                } else {
                    s32 v[2] = {s32(ns / 1000000000), s32((ns % 1000000000) / 1000)};
                    put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP_OLD, int(sizeof v), v);
                }
            }
        }
        // A time is passed on when reporting is on and either its generation was requested or no
        // filtering by that request was asked for. A value that fails the test is zeroed, so it
        // does not show up in the message built for the other one.
        if ((tsflags & SOF_TIMESTAMPING_SOFTWARE) &&
            ((tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) || !(tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER)))
            has_timestamping = true;
        else
            tss->ts[0] = 0;
    }
    if (tss->ts[2]) {
        if ((tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) &&
            ((tsflags & SOF_TIMESTAMPING_RX_HARDWARE) || !(tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER)))
            has_timestamping = true;
        else
            tss->ts[2] = 0;
    }
    if (!has_timestamping)
        return;
    // The middle entry is sent as zero; the message keeps its three-entry layout.
    tss->ts[1] = 0;
    if (new_tstamp) {
        s64 v[6];
        for (int i = 0; i < 3; i++) {
            // Each time becomes a pair of seconds and nanoseconds, so three times fill six
            // numbers.
            v[2 * i] = tss->ts[i] / 1000000000;
            v[2 * i + 1] = tss->ts[i] % 1000000000;
        }
        put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_NEW, int(sizeof v), v);
    } else {
        s32 v[6];
        for (int i = 0; i < 3; i++) {
            v[2 * i] = s32(tss->ts[i] / 1000000000);
            v[2 * i + 1] = s32(tss->ts[i] % 1000000000);
        }
        put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_OLD, int(sizeof v), v);
    }
}

namespace {

// A receive timestamp of a segment into the read's collection.
void tcp_update_recv_tstamps(const skbuff *skb, scm_timestamping_internal *tss)
{
    // Later segments overwrite earlier ones, so a read across several segments reports the times
    // of the last stamped one.
    tss->ts[0] = skb->timestamp;
    tss->ts[2] = skb_shinfo(skb)->hwtstamp;
}

// Urgent read: the out-of-band byte, never blocking.
int tcp_recv_urg(sock *sk, msghdr *msg, int len, int flags)
{
    // The low 8 bits of urg_state hold the byte and the higher bits its status, which is why a
    // cast to char yields the data. Without an urgent byte, or once it was read or is taken
    // inline, the call is invalid.
    tcp_sock *tp = tcp_sk(sk);
    if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_state || tp->urg_state == TCP_URG_READ)
        return -EINVAL;
    if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
        return -ENOTCONN;
    if (tp->urg_state & TCP_URG_VALID) {
        int err = 0;
        char c = char(tp->urg_state);
        // Marked as read, so the byte is delivered once. A peek leaves the state alone and can be
        // repeated.
        if (!(flags & MSG_PEEK))
            WRITE_ONCE(tp->urg_state, TCP_URG_READ);
        msg->msg_flags |= MSG_OOB;
        if (len > 0) {
            if (!(flags & MSG_TRUNC))
                err = copy_to_iter(&c, 1, &msg->msg_iter) == 1 ? 0 : -EFAULT;
            len = 1;
        } else {
            // With no room for the byte the message is flagged as truncated, and the length
            // returned is 0.
            msg->msg_flags |= MSG_TRUNC;
        }
        return err ? -EFAULT : len;
    }
    // The stream has ended and no urgent byte can follow, which is reported as end of file.
    // Otherwise the byte is announced but has not arrived, and the answer is -EAGAIN even for a
    // blocking sock.
    if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
        return 0;
    return -EAGAIN;
}

// Repair mode, send queue: a peek of the queued data (sent, then unsent).
int tcp_peek_sndq(sock *sk, msghdr *msg, int len)
{
    int copied = 0, err = 0;
    // The retransmit queue holds the older sequence numbers, so walking it before the write queue
    // gives the bytes in stream order.
    for (skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb)) {
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(skb->len));
        if (err)
            return err;
        copied += int(skb->len);
    }
    for (skbuff *skb = skb_peek(&sk->sk_write_queue); skb && skb != reinterpret_cast<skbuff *>(&sk->sk_write_queue);
         skb = skb->next) {
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(skb->len));
        if (err)
            break;
        copied += int(skb->len);
    }
    (void)len;
    return err ?: copied;
}

bool tcp_should_stop_reading(sock *sk)
{
    return sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current);
}

} // namespace

// Copies stream data to the user with the sock lock held. Each round looks for the segment at
// *seq, copies from it, advances, and frees it when used up. With an empty queue the call either
// ends with what it has or sleeps. The lock is dropped while waiting, so nothing about the queue
// is carried over from one round to the next except the sequence position.
int tcp_recvmsg_locked(sock *sk, msghdr *msg, size_t len, int flags, scm_timestamping_internal *tss, int *cmsg_flags)
{
    tcp_sock *tp = tcp_sk(sk);
    int copied = 0;
    u32 peek_seq;
    u32 *seq;
    unsigned long used;
    int err;
    int target;
    long timeo;
    skbuff *skb, *last;
    u32 peek_offset = 0;
    u32 urg_hole = 0;

    err = -ENOTCONN;
    if (sk->sk_state == TCP_LISTEN)
        goto out;
    if (tp->report_inq)
    {
        *cmsg_flags = TCP_CMSG_INQ;
        msg->msg_get_inq = 1;
    }
    timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;

    if (flags & MSG_OOB)
        goto recv_urg;

    if (unlikely(tp->repair_mode)) {
        err = -EPERM;
        if (!(flags & MSG_PEEK))
            goto out;
        if (tp->repair_target_queue == TCP_SEND_QUEUE)
            goto recv_sndq;
        err = -EINVAL;
        if (tp->repair_target_queue == TCP_NO_QUEUE)
            goto out;
    }

    // seq points at the sock's own position for a normal read and at a local copy for a peek. The
    // loop below advances it the same way in both cases, and a peek therefore consumes nothing.
    seq = &tp->read_seq;
    if (flags & MSG_PEEK) {
        peek_offset = u32(sk_peek_offset(sk, flags));
        peek_seq = tp->read_seq + peek_offset;
        seq = &peek_seq;
    }

    {
        int lowat = READ_ONCE(sk->sk_rcvlowat);
        // The number of bytes worth waiting for: everything with MSG_WAITALL, else the low-water
        // mark or the request if smaller. At least 1, since 0 would let a blocking read return at
        // once with nothing.
        target = (flags & MSG_WAITALL) ? int(len) : (int(len) < lowat ? int(len) : lowat);
        if (target < 1)
            target = 1;
    }

    do {
        u32 offset;

        // Stop at the urgent mark if data was already copied, so that the reader can notice the
        // mark between two calls.
        if (unlikely(tp->urg_state) && tp->urg_seq == *seq) {
            if (copied)
                break;
            if (signal_pending(current)) {
                copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
                break;
            }
        }

        // The last segment seen is remembered for sk_wait_data, which then waits for something
        // newer than it.
        last = skb_peek_tail(&sk->sk_receive_queue);
        for (skb = skb_peek(&sk->sk_receive_queue); skb && skb != reinterpret_cast<skbuff *>(&sk->sk_receive_queue);
             skb = skb->next) {
            last = skb;
            // The data wanted starts before this segment, so there is a hole in the queue. It is
            // reported and the search ends.
            if (WARN(before(*seq, TCP_SKB_CB(skb)->seq), "TCP recvmsg seq # bug: copied %X, seq %X, rcvnxt %X, fl %X\n",
                     *seq, TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags))
                break;
            offset = *seq - TCP_SKB_CB(skb)->seq;
            if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
                pr_err_once("%s: found a SYN, please report !\n", __func__);
                offset--;
            }
            // Three cases: unread bytes here, a FIN right at the position, or a segment already
            // passed. The last is normal only for a peek, since a real read frees what it has
            // used.
            if (offset < skb->len)
                goto found_ok_skb;
            if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
                goto found_fin_ok;
            WARN(!(flags & MSG_PEEK), "TCP recvmsg seq # bug 2: copied %X, seq %X, rcvnxt %X, fl %X\n", *seq,
                 TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
        }

        // Enough was read. The call still goes on when the backlog holds segments, because these
        // may continue the stream without any waiting.
        if (copied >= target && !READ_ONCE(sk->sk_backlog.tail))
            break;

        // With data in hand every reason to stop ends the read successfully. A pending error stays
        // on the sock and is reported by the next call.
        if (copied) {
            if (!timeo || tcp_should_stop_reading(sk))
                break;
        } else {
            // Nothing copied yet, so the order of these tests decides the result: end of stream
            // gives 0 before errors are looked at, then come the pending error, shutdown, closed
            // state, no time left and signals.
            if (sock_flag(sk, SOCK_DONE))
                break;
            if (sk->sk_err) {
                copied = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            if (sk->sk_state == TCP_CLOSE) {
                copied = -ENOTCONN;
                break;
            }
            if (!timeo) {
                copied = -EAGAIN;
                break;
            }
            if (signal_pending(current)) {
                copied = sock_intr_errno(timeo);
                break;
            }
        }

        if (copied >= target) {
            // Apply what the backlog holds and look again.
            release_sock(sk);
            lock_sock(sk);
        } else {
            // Freed space is announced before sleeping. Without it the peer might face a closed
            // window while this reader waits for its data.
            tcp_cleanup_rbuf(sk, copied);
            err = sk_wait_data(sk, &timeo, last);
            if (err < 0) {
                err = copied ? copied : err;
                goto out;
            }
        }

        // While the lock was dropped another reader may have consumed data. If the peek position
        // minus all it has advanced no longer matches read_seq, peeking resumes from the new
        // position.
        if ((flags & MSG_PEEK) && peek_seq - peek_offset - copied - urg_hole != tp->read_seq) {
            peek_seq = tp->read_seq + peek_offset;
        }
        continue;

    found_ok_skb:
        used = skb->len - offset;
        if (len < used)
            used = len;

        if (unlikely(tp->urg_state)) {
            // Unsigned distance to the urgent byte: when that byte lies behind the position, the
            // subtraction wraps to a huge value, the test fails and the urgent data has no effect.
            u32 urg_offset = tp->urg_seq - *seq;
            if (urg_offset < used) {
                if (!urg_offset) {
                    if (!sock_flag(sk, SOCK_URGINLINE)) {
                        // The urgent byte is next and not wanted inline: step over it without
                        // counting it as copied. urg_hole remembers the step for the peek check
                        // above. If it was the only byte left, there is nothing to copy.
                        WRITE_ONCE(*seq, *seq + 1);
                        urg_hole++;
                        offset++;
                        used--;
                        if (!used)
                            goto skip_copy;
                    }
                } else {
                    // Copy only up to the urgent byte; the next round stops there.
                    used = urg_offset;
                }
            }
        }

        // With MSG_TRUNC the bytes are consumed and counted but not copied to the user.
        if (!(flags & MSG_TRUNC)) {
            err = skb_copy_datagram_iter(skb, int(offset), &msg->msg_iter, int(used));
            if (err) {
                // A copy fault becomes the result only if nothing was delivered before. The
                // position has not moved yet, so the bytes that failed can be read again.
                if (!copied)
                    copied = -EFAULT;
                break;
            }
        }

        WRITE_ONCE(*seq, *seq + u32(used));
        copied += int(used);
        len -= used;
        // A peek moves the sock's peek offset forward. A real read moves it back by the same
        // amount, because the offset counts from read_seq.
        if (flags & MSG_PEEK)
            sk_peek_offset_fwd(sk, int(used));
        else
            sk_peek_offset_bwd(sk, int(used));

        tcp_rcv_space_adjust(sk);

    skip_copy:
        // Once the reader is past the urgent byte its state is cleared, and it is checked whether
        // the fast receive path may be used again.
        if (unlikely(tp->urg_state) && after(tp->read_seq, tp->urg_seq)) {
            WRITE_ONCE(tp->urg_state, 0);
            tcp_fast_path_check(sk);
        }

        if (TCP_SKB_CB(skb)->has_rxtstamp) {
            tcp_update_recv_tstamps(skb, tss);
            *cmsg_flags |= TCP_CMSG_TS;
        }

        // The segment has bytes left, either because the request was satisfied or because the copy
        // stopped at the urgent mark. It must stay in the queue.
        if (used + offset < skb->len)
            continue;

        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
            goto found_fin_ok;
        if (!(flags & MSG_PEEK))
            tcp_eat_recv_skb(sk, skb);
        continue;

    found_fin_ok:
        // The FIN occupies one sequence number, so the position moves by one, while copied stays
        // as it is since no byte was delivered.
        WRITE_ONCE(*seq, *seq + 1);
        if (!(flags & MSG_PEEK))
            tcp_eat_recv_skb(sk, skb);
        break;
    } while (len > 0);

    // The reader has made room, so an acknowledgement or window update may be due.
    tcp_cleanup_rbuf(sk, copied);
    return copied;

out:
    return err;

recv_urg:
    err = tcp_recv_urg(sk, msg, int(len), flags);
    goto out;

recv_sndq:
    err = tcp_peek_sndq(sk, msg, int(len));
    goto out;
}

int tcp_recvmsg(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len)
{
    int cmsg_flags = 0, ret;
    scm_timestamping_internal tss = {};
    // The error queue is read on its own path, without the stream or the sock lock.
    if (unlikely(flags & MSG_ERRQUEUE))
        return inet_recv_error(sk, msg, int(len), addr_len);

    lock_sock(sk);
    ret = tcp_recvmsg_locked(sk, msg, len, flags, &tss, &cmsg_flags);
    release_sock(sk);

    // Control messages are written after the lock is released, and only for a successful read,
    // from values collected during it.
    if ((cmsg_flags || msg->msg_get_inq) && ret >= 0) {
        if (cmsg_flags & TCP_CMSG_TS)
            tcp_recv_timestamp(msg, sk, &tss);
        if (msg->msg_get_inq) {
            // Taken after the read, so it tells how much is still waiting. It goes into the
            // message header, and as a control message only if the sock has TCP_INQ set.
            msg->msg_inq = tcp_inq_hint(sk);
            if (cmsg_flags & TCP_CMSG_INQ)
                put_cmsg(msg, SOL_TCP, TCP_CM_INQ, int(sizeof(msg->msg_inq)), &msg->msg_inq);
        }
    }
    return ret;
}

} // namespace vorel

namespace vorel {

// ---- in-kernel readers and splicing --------------------------------------------------------------

int tcp_read_sock_noack(sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor, bool noack, u32 *copied_seq)
{
    // Offers the queued data to recv_actor in place instead of copying it. The position comes from
    // copied_seq, which may be the sock's read_seq or a private one of the caller. The actor
    // returns how many bytes it used, and zero or less ends the loop. Its error is returned only
    // if nothing was consumed before.
    tcp_sock *tp = tcp_sk(sk);
    u32 seq = *copied_seq;
    u32 offset;
    int copied = 0;
    skbuff *skb;
    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
        if (offset < skb->len) {
            int used;
            size_t len = skb->len - offset;
            // Stop before pending urgent data.
            if (unlikely(tp->urg_state)) {
                // The actor gets bytes only up to the urgent one. When that byte is next, len
                // becomes 0 and the loop ends.
                u32 urg_offset = tp->urg_seq - seq;
                if (urg_offset < len)
                    len = urg_offset;
                if (!len)
                    break;
            }
            used = recv_actor(desc, skb, offset, len);
            if (used <= 0) {
                if (!copied)
                    copied = used;
                break;
            }
            // An actor that claims more than it was given would push the position past the
            // segment, so the value is cut to len.
            if (WARN_ON_ONCE(size_t(used) > len))
                used = int(len);
            seq += u32(used);
            copied += used;
            offset += u32(used);
            // The actor may have released the lock: the segment may be gone or merged.
            skb = tcp_recv_skb(sk, seq - 1, &offset);
            // The lookup uses seq - 1, the last byte consumed, so the same segment is found even
            // when it was used up. For a start of 1000, length 500 and everything used, it yields
            // offset 499.
            if (!skb)
                break;
            // 499 + 1 equals the length 500, so the segment is finished and can be freed below.
            // Otherwise bytes remain, or data was merged onto it, and the loop looks it up again.
            if (offset + 1 != skb->len)
                continue;
        }
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
            // The FIN takes one sequence number, and nothing can follow it.
            tcp_eat_recv_skb(sk, skb);
            ++seq;
            break;
        }
        tcp_eat_recv_skb(sk, skb);
        if (!desc->count)
            break;
        // The position is published after each segment, so code that runs while the actor has
        // dropped the lock sees how far the read has come.
        WRITE_ONCE(*copied_seq, seq);
    }
    WRITE_ONCE(*copied_seq, seq);
    // The caller takes care of acknowledgements and window updates itself.
    if (noack)
        return copied;
    tcp_rcv_space_adjust(sk);
    if (copied > 0) {
        // Frees segments that are fully read, so that the window is worked out from the memory
        // really in use.
        tcp_recv_skb(sk, seq, &offset);
        tcp_cleanup_rbuf(sk, copied);
    }
    return copied;
}

int tcp_read_sock(sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor)
{
    return tcp_read_sock_noack(sk, desc, recv_actor, false, &tcp_sk(sk)->read_seq);
}

// Hands whole segments over to recv_actor, which becomes their owner. read_seq is not advanced
// here, so taking a segment off the queue does not by itself count as reading it.
int tcp_read_skb(sock *sk, skb_read_actor_t recv_actor)
{
    skbuff *skb;
    int copied = 0;
    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
        // Saved now because the segment must not be touched once the actor has it: the actor may
        // have freed it already.
        u8 tcp_flags = u8(TCP_SKB_CB(skb)->tcp_flags);
        __skb_unlink(skb, &sk->sk_receive_queue);
        // The receive charge is dropped and replaced by a plain reference on the sock, which
        // sock_efree gives back. If the sock's count is already zero, no reference can be taken
        // and the segment keeps its old owner.
        if (refcount_inc_not_zero(&sk->sk_refcnt)) {
            skb_orphan(skb);
            skb->destructor = sock_efree;
            skb->sk = sk;
        }
        int used = recv_actor(sk, skb);
        if (used < 0) {
            if (!copied)
                copied = used;
            break;
        }
        copied += used;
        if (tcp_flags & TCPHDR_FIN)
            break;
    }
    return copied;
}

// Consumes len bytes that the caller has already looked at in the queue, without copying. Finished
// segments are freed, and a partly used one stays with read_seq pointing into it. If less is
// queued than asked, it consumes what there is.
void tcp_read_done(sock *sk, size_t len)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 seq = tp->read_seq;
    skbuff *skb;
    size_t left;
    u32 offset;
    if (sk->sk_state == TCP_LISTEN)
        return;
    left = len;
    while (left && (skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
        size_t avail = skb->len - offset;
        size_t used = avail < left ? avail : left;
        seq += u32(used);
        left -= used;
        if (skb->len > offset + used)
            break;
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
            tcp_eat_recv_skb(sk, skb);
            ++seq;
            break;
        }
        tcp_eat_recv_skb(sk, skb);
    }
    WRITE_ONCE(tp->read_seq, seq);
    tcp_rcv_space_adjust(sk);
    // left differs from len only when something was consumed, so an idle call sends no window
    // update.
    if (left != len)
        tcp_cleanup_rbuf(sk, int(len - left));
}

namespace {

// Carries the target pipe and the flags through the generic reader: tcp_read_sock passes its
// descriptor to the actor, and the descriptor's data pointer leads back here.
struct tcp_splice_state {
    pipe_info *pipe;
    size_t len;
    unsigned int flags;
};

int tcp_splice_data_recv(read_descriptor_t *rd_desc, skbuff *skb, unsigned int offset, size_t len)
{
    tcp_splice_state *tss = static_cast<tcp_splice_state *>(rd_desc->data);
    size_t n = rd_desc->count < len ? rd_desc->count : len;
    return skb_splice_bits(skb, skb->sk, offset, tss->pipe, unsigned(n), tss->flags);
}

int __tcp_splice_read(sock *sk, tcp_splice_state *tss)
{
    read_descriptor_t rd_desc = {};
    rd_desc.data = tss;
    rd_desc.count = tss->len;
    return tcp_read_sock(sk, &rd_desc, tcp_splice_data_recv);
}

} // namespace

ssize_t tcp_splice_read(socket *sock_, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
    // Moves stream data into a pipe. Each round splices what is queued, then either stops or
    // waits. The result is the number of bytes moved if there are any, else the last error or 0 at
    // the end of the stream.
    sock *sk = sock_->sk;
    tcp_splice_state tss = {pipe, len, flags};
    long timeo;
    ssize_t spliced = 0;
    int ret = 0;
    // A stream has no file position, so an offset other than zero is refused.
    if (unlikely(*ppos))
        return -ESPIPE;
    lock_sock(sk);
    // Either the file or the splice call itself can ask for non-blocking behaviour.
    timeo = (sock_->file && (sock_->file->f_flags & O_NONBLOCK)) || (flags & SPLICE_F_NONBLOCK)
                ? 0
                : sk->sk_rcvtimeo;
    while (tss.len) {
        ret = __tcp_splice_read(sk, &tss);
        if (ret < 0)
            break;
        if (!ret) {
            // Nothing more is queued, and data was already moved: return it rather than wait for
            // more.
            if (spliced)
                break;
            if (sock_flag(sk, SOCK_DONE))
                break;
            if (sk->sk_err) {
                ret = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            if (sk->sk_state == TCP_CLOSE) {
                ret = -ENOTCONN;
                break;
            }
            if (!timeo) {
                ret = -EAGAIN;
                break;
            }
            // Data queued that nothing could splice (urgent data next): do not wait for it.
            if (!skb_queue_empty(&sk->sk_receive_queue))
                break;
            ret = sk_wait_data(sk, &timeo, nullptr);
            if (ret < 0)
                break;
            if (signal_pending(current)) {
                ret = sock_intr_errno(timeo);
                break;
            }
            continue;
        }
        tss.len -= size_t(ret);
        spliced += ret;
        if (!tss.len || !timeo)
            break;
        // Releasing the lock processes the backlog, so segments that arrived meanwhile reach the
        // queue before the next round. The state may have changed as well, which is why it is
        // tested right after.
        release_sock(sk);
        lock_sock(sk);
        if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current))
            break;
    }
    release_sock(sk);
    if (spliced)
        return spliced;
    return ret;
}

// ---- zero-copy receive ------------------------------------------------------------------------------

namespace {

// Empty on purpose as far as behaviour goes: its address marks the mapping. tcp_mmap stores it,
// and find_tcp_vma accepts only areas that carry it.
const vm_operations_struct tcp_vm_ops = {};

// Pages are collected and inserted in groups of this size. It also fixes the size of the page
// array on the stack.
constexpr int TCP_ZEROCOPY_PAGE_BATCH_SIZE = 32;

// A fragment can be mapped only if it is exactly one page starting at offset 0. The page must not
// be part of a compound page, nor belong to a file mapping.
bool can_map_frag(const skbuff_frag *frag)
{
    page *pg = skb_frag_page(frag);
    return skb_frag_size(frag) == PAGE_SIZE && !skb_frag_off(frag) && pg && !PageCompound(pg) && !pg->mapping;
}

// The bytes from offset_frag to the next mappable fragment.
int find_next_mappable_frag(const skbuff_frag *frag, int remaining_in_skb)
{
    // For fragments of 1000 and 1000 bytes before a mappable one the result is 2000. The length
    // test comes first in the loop, so no fragment behind the end of the segment is looked at.
    int offset = 0;
    if (likely(can_map_frag(frag)))
        return 0;
    while (offset < remaining_in_skb && !can_map_frag(frag)) {
        offset += int(skb_frag_size(frag));
        ++frag;
    }
    return offset;
}

// The fragment holding offset_skb (after the linear part), with the offset inside it.
skbuff_frag *skb_advance_to_frag(skbuff *skb, u32 offset_skb, u32 *offset_frag)
{
    // Bytes in the linear part or in a fragment list cannot be mapped, so there is no fragment to
    // return. Null is also the answer when the offset lies behind the last fragment.
    if (skb_headlen(skb) > offset_skb || skb_shinfo(skb)->frag_list)
        return nullptr;
    offset_skb -= skb_headlen(skb);
    skbuff_frag *frag = skb_shinfo(skb)->frags;
    int n = skb_shinfo(skb)->nr_frags;
    while (n && offset_skb >= skb_frag_size(frag)) {
        offset_skb -= skb_frag_size(frag);
        ++frag;
        --n;
    }
    if (!n)
        return nullptr;
    *offset_frag = offset_skb;
    return frag;
}

// Tells the user how many bytes to read the ordinary way before mapping can work again. It starts
// from the whole rest of the segment and narrows that down when a mappable fragment follows.
void tcp_zerocopy_set_hint_for_skb(sock *sk, tcp_zerocopy_receive *zc, skbuff *skb, u32 offset)
{
    u32 frag_offset = 0, partial_frag_remainder = 0;
    int mappable_offset;
    skbuff_frag *frag;
    zc->recv_skip_hint = skb->len - offset;
    frag = skb_advance_to_frag(skb, offset, &frag_offset);
    if (!frag)
        return;
    // The position is inside a fragment, so the rest of it has to be copied in any case. If it is
    // the last fragment, the hint stays at the rest of the segment.
    if (frag_offset) {
        const skbuff_shared_info *info = skb_shinfo(skb);
        if (frag == &info->frags[info->nr_frags - 1])
            return;
        partial_frag_remainder = skb_frag_size(frag) - frag_offset;
        zc->recv_skip_hint -= partial_frag_remainder;
        ++frag;
    }
    mappable_offset = find_next_mappable_frag(frag, int(zc->recv_skip_hint));
    zc->recv_skip_hint = u32(mappable_offset) + partial_frag_remainder;
}

// Used when all that is queued fits into the user's copy buffer: one copy is then cheaper than
// changing page tables. The mapped length is reported as 0, and the skip hint describes what
// follows the copied data.
int receive_fallback_to_copy(sock *sk, tcp_zerocopy_receive *zc, int inq, scm_timestamping_internal *tss)
{
    unsigned long copy_address = (unsigned long)(zc->copybuf_address);
    int err;
    zc->length = 0;
    zc->recv_skip_hint = 0;
    // The user passes a 64-bit address. If the cast to a pointer-sized integer changes it, it
    // cannot be an address of this process.
    if (copy_address != zc->copybuf_address)
        return -EINVAL;
    msghdr msg = {};
    iovec iov = {reinterpret_cast<void *>(copy_address), size_t(inq)};
    iov_iter_init(&msg.msg_iter, ITER_DEST, &iov, 1, size_t(inq));
    int cmsg_flags = 0;
    err = tcp_recvmsg_locked(sk, &msg, size_t(inq), MSG_DONTWAIT, tss, &cmsg_flags);
    if (err < 0)
        return err;
    zc->copybuf_len = err;
    if (likely(zc->copybuf_len)) {
        u32 offset;
        skbuff *skb = tcp_recv_skb(sk, tcp_sk(sk)->read_seq, &offset);
        if (skb)
            tcp_zerocopy_set_hint_for_skb(sk, zc, skb, offset);
    }
    return 0;
}

// Copies a short remainder into the user's copy buffer. Offset, sequence and skip hint move by the
// same amount, so that the three keep describing one position.
int tcp_copy_straggler_data(tcp_zerocopy_receive *zc, skbuff *skb, u32 copylen, u32 *offset, u32 *seq)
{
    unsigned long copy_address = (unsigned long)(zc->copybuf_address);
    if (copy_address != zc->copybuf_address)
        return -EINVAL;
    msghdr msg = {};
    iovec iov = {reinterpret_cast<void *>(copy_address), copylen};
    iov_iter_init(&msg.msg_iter, ITER_DEST, &iov, 1, copylen);
    int err = skb_copy_datagram_iter(skb, int(*offset), &msg.msg_iter, int(copylen));
    if (err)
        return err;
    zc->recv_skip_hint -= copylen;
    *offset += copylen;
    *seq += copylen;
    return int(copylen);
}

int tcp_zc_handle_leftover(tcp_zerocopy_receive *zc, sock *sk, skbuff *skb, u32 *seq, s32 copybuf_len,
                           scm_timestamping_internal *tss)
{
    // The remainder is copied as far as the buffer goes: with a hint of 3000 and a buffer of 2048,
    // 2048 bytes are copied and a hint of 952 is left.
    u32 offset, copylen = zc->recv_skip_hint < u32(copybuf_len) ? zc->recv_skip_hint : u32(copybuf_len);
    if (!copylen)
        return 0;
    if (!skb || TCP_SKB_CB(skb)->seq > *seq)
        skb = tcp_recv_skb(sk, *seq, &offset);
    else
        offset = *seq - TCP_SKB_CB(skb)->seq;
    if (!skb)
        return 0;
    int ret = tcp_copy_straggler_data(zc, skb, copylen, &offset, seq);
    if (ret >= 0 && TCP_SKB_CB(skb)->has_rxtstamp) {
        tcp_update_recv_tstamps(skb, tss);
        zc->msg_flags |= TCP_CMSG_TS;
    }
    return ret;
}

// Second half of a batch insert that stopped early. It may retry once, and then takes the pages
// that stayed unmapped out of the caller's length.
int tcp_zerocopy_vm_insert_batch_error(vm_area_struct *vma, page **pending_pages, unsigned long pages_remaining,
                                       unsigned long *address, u32 *length, u32 *seq, tcp_zerocopy_receive *zc,
                                       u32 total_bytes_to_map, int err)
{
    // With the clean hint the old mapping was not removed beforehand. -EBUSY shows that pages are
    // still there after all, so the range is cleared now and the insert tried again.
    if (err == -EBUSY && (zc->flags & TCP_RECEIVE_ZEROCOPY_FLAG_TLB_CLEAN_HINT)) {
        // length already counts the pages of this batch, so those still pending are added back.
        // For 10 pages in total, 8 counted and 3 pending, that is 2 + 3 = 5 pages from the current
        // address to the end.
        u32 maybe_zap_len = total_bytes_to_map - *length + u32(pages_remaining * PAGE_SIZE);
        zap_vma_range(vma, *address, maybe_zap_len);
        err = 0;
    }
    if (!err) {
        unsigned long leftover_pages = pages_remaining;
        err = vm_insert_pages(vma, *address, pending_pages, &leftover_pages);
        unsigned long bytes_mapped = PAGE_SIZE * (pages_remaining - leftover_pages);
        *seq += u32(bytes_mapped);
        *address += bytes_mapped;
        pages_remaining = leftover_pages;
    }
    // Pages that were not mapped leave the length and join the skip hint, so the user reads those
    // bytes in the ordinary way.
    if (err) {
        u32 bytes_not_mapped = u32(PAGE_SIZE * pages_remaining);
        *length -= bytes_not_mapped;
        zc->recv_skip_hint += bytes_not_mapped;
    }
    return err;
}

int tcp_zerocopy_vm_insert_batch(vm_area_struct *vma, page **pages, unsigned int pages_to_map,
                                 unsigned long *address, u32 *length, u32 *seq, tcp_zerocopy_receive *zc,
                                 u32 total_bytes_to_map)
{
    unsigned long pages_remaining = pages_to_map;
    // The call stores in pages_remaining how many pages it did not insert, also when it fails
    // partway.
    int err = vm_insert_pages(vma, *address, pages, &pages_remaining);
    unsigned int pages_mapped = pages_to_map - unsigned(pages_remaining);
    unsigned int bytes_mapped = pages_mapped * unsigned(PAGE_SIZE);
    // Even on partial failure the position moves by what was mapped.
    *seq += bytes_mapped;
    *address += bytes_mapped;
    if (likely(!err))
        return 0;
    return tcp_zerocopy_vm_insert_batch_error(vma, pages + pages_mapped, pages_remaining, address, length, seq, zc,
                                              total_bytes_to_map, err);
}

// find_vma returns the first area ending above the address, which may begin after it, hence the
// test of the start. Comparing the operations ensures that the area was created by tcp_mmap.
vm_area_struct *find_tcp_vma(mm_struct *mm, unsigned long address)
{
    vm_area_struct *vma = find_vma(mm, address);
    if (!vma || vma->start > address || vma->ops != &tcp_vm_ops)
        return nullptr;
    return vma;
}

// Maps whole pages of received data into the user's area and copies a short remainder. Pages are
// collected in the loop, inserted in batches, and only at the end is read_seq advanced by what
// really reached the user. On return length says how much was mapped, copybuf_len how much was
// copied, and recv_skip_hint how much to read normally first.
int tcp_zerocopy_receive_locked(sock *sk, tcp_zerocopy_receive *zc, scm_timestamping_internal *tss)
{
    u32 length = 0, offset, vma_len, avail_len, copylen = 0;
    unsigned long address = (unsigned long)(zc->address);
    page *pages[TCP_ZEROCOPY_PAGE_BATCH_SIZE];
    s32 copybuf_len = zc->copybuf_len;
    tcp_sock *tp = tcp_sk(sk);
    const skbuff_frag *frags = nullptr;
    unsigned int pages_to_map = 0;
    vm_area_struct *vma;
    skbuff *skb = nullptr;
    u32 seq = tp->read_seq;
    u32 total_bytes_to_map;
    int inq;
    int ret;

    // The input fields were saved above. They are cleared early, so that an error return does not
    // hand back old values as results.
    zc->copybuf_len = 0;
    zc->msg_flags = 0;
    // Mapping works on whole pages, so the target must be page aligned, and the 64-bit value must
    // fit a native address.
    if (address & (PAGE_SIZE - 1) || address != zc->address)
        return -EINVAL;
    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;

    inq = tcp_inq(sk);
    if (inq && inq <= copybuf_len)
        return receive_fallback_to_copy(sk, zc, inq, tss);
    // Less than one page can never be mapped. The user is told to read these bytes normally, and
    // after the FIN with nothing left -EIO stands for the end of the stream.
    if (inq < int(PAGE_SIZE)) {
        zc->length = 0;
        zc->recv_skip_hint = u32(inq);
        if (!inq && sock_flag(sk, SOCK_DONE))
            return -EIO;
        return 0;
    }

    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    // The address space stays locked for reading from the lookup of the area to the last insert,
    // so the area cannot vanish in between.
    mmap_read_lock(mm);
    vma = find_tcp_vma(mm, address);
    if (!vma) {
        mmap_read_unlock(mm);
        return -EINVAL;
    }
    // The amount is the smallest of the area's rest, the queued bytes and the requested length,
    // and then rounded down to whole pages: 10000 bytes become 8192 with 4096-byte pages.
    vma_len = u32(vma->end - address < 0xffffffffu ? vma->end - address : 0xffffffffu);
    avail_len = vma_len < u32(inq) ? vma_len : u32(inq);
    avail_len = avail_len < zc->length ? avail_len : zc->length;
    total_bytes_to_map = avail_len & ~u32(PAGE_SIZE - 1);
    if (total_bytes_to_map) {
        // Pages from an earlier call are removed first, since an insert over an existing page
        // fails. With the clean hint this costly step is left out and done only if the insert
        // reports -EBUSY.
        if (!(zc->flags & TCP_RECEIVE_ZEROCOPY_FLAG_TLB_CLEAN_HINT))
            zap_vma_range(vma, address, total_bytes_to_map);
        zc->length = total_bytes_to_map;
        zc->recv_skip_hint = 0;
    } else {
        zc->length = avail_len;
        zc->recv_skip_hint = avail_len;
    }
    ret = 0;
    // length runs ahead of the real mapping: it counts pages as they are collected and is
    // corrected if an insert fails.
    while (length + PAGE_SIZE <= zc->length) {
        bool mappable_offset;
        const skbuff_frag *frag;
        if (zc->recv_skip_hint < PAGE_SIZE) {
            u32 offset_frag;
            if (skb) {
                // The segment ends with less than a page. These bytes cannot be mapped, so mapping
                // stops here and the hint tells their number.
                if (zc->recv_skip_hint > 0)
                    break;
                skb = skb->next;
                // Relies on seq being up to date. It advances only when a batch is inserted, which
                // is why a batch is always flushed before a segment is left.
                offset = seq - TCP_SKB_CB(skb)->seq;
            } else {
                skb = tcp_recv_skb(sk, seq, &offset);
            }
            if (!skb)
                break;
            if (TCP_SKB_CB(skb)->has_rxtstamp) {
                tcp_update_recv_tstamps(skb, tss);
                zc->msg_flags |= TCP_CMSG_TS;
            }
            zc->recv_skip_hint = skb->len - offset;
            frags = skb_advance_to_frag(skb, offset, &offset_frag);
            // No fragment at this position, or a position inside one: a page cannot be mapped from
            // its middle.
            if (!frags || offset_frag)
                break;
        }
        frag = frags;
        mappable_offset = find_next_mappable_frag(frag, int(zc->recv_skip_hint)) != 0;
        if (mappable_offset) {
            // The next fragment is not a whole page. The hint becomes the distance to the next
            // mappable one, and the user copies up to there.
            zc->recv_skip_hint = u32(find_next_mappable_frag(frag, int(zc->recv_skip_hint)));
            break;
        }
        pages[pages_to_map++] = skb_frag_page(frag);
        length += PAGE_SIZE;
        zc->recv_skip_hint -= PAGE_SIZE;
        frags++;
        if (pages_to_map == TCP_ZEROCOPY_PAGE_BATCH_SIZE || zc->recv_skip_hint < PAGE_SIZE) {
            // Insert the batch before leaving the segment or when it is full.
            ret = tcp_zerocopy_vm_insert_batch(vma, pages, pages_to_map, &address, &length, &seq, zc,
                                               total_bytes_to_map);
            if (ret)
                goto out;
            pages_to_map = 0;
        }
    }
    if (pages_to_map)
        ret = tcp_zerocopy_vm_insert_batch(vma, pages, pages_to_map, &address, &length, &seq, zc, total_bytes_to_map);
out:
    mmap_read_unlock(mm);
    // Bytes that cannot be mapped go through the copy buffer.
    if (!ret && copybuf_len > 0) {
        int cr = tcp_zc_handle_leftover(zc, sk, skb, &seq, copybuf_len, tss);
        if (cr < 0)
            ret = cr;
        else
            copylen = u32(cr);
    }
    // Any progress counts as success: the position is committed, and an error after it is dropped
    // and would show up again on the next call.
    if (length + copylen) {
        WRITE_ONCE(tp->read_seq, seq);
        tcp_rcv_space_adjust(sk);
        // Frees the segments that were consumed.
        tcp_recv_skb(sk, seq, &offset);
        tcp_cleanup_rbuf(sk, int(length + copylen));
        ret = 0;
        // Everything that was asked for is mapped, so there is nothing to skip before the next
        // call.
        if (length == zc->length)
            zc->recv_skip_hint = 0;
    } else {
        if (!zc->recv_skip_hint && sock_flag(sk, SOCK_DONE))
            ret = -EIO;
    }
    zc->length = length;
    zc->copybuf_len = s32(copylen);
    return ret;
}

constexpr int TCP_ZC_MAX_LEN = int(sizeof(tcp_zerocopy_receive));

// The record has grown over time, and the caller's length says which fields it knows. A shorter
// length is read and written back only that far, with the rest zero. A longer one is accepted if
// the unknown bytes are zero, and the length is reduced to the size known here.
int tcp_zerocopy_getsockopt(sock *sk, sockptr_t optval, sockptr_t optlen)
{
    scm_timestamping_internal tss = {};
    tcp_zerocopy_receive zc = {};
    int len, err;
    if (copy_from_sockptr(&len, optlen, sizeof(int)))
        return -EFAULT;
    if (len < int(__builtin_offsetof(tcp_zerocopy_receive, recv_skip_hint)))
        return -EINVAL;
    if (unlikely(len > TCP_ZC_MAX_LEN)) {
        // Newer callers' extra bytes must be zero.
        size_t extra = size_t(len - TCP_ZC_MAX_LEN);
        for (size_t i = 0; i < extra; i++) {
            u8 b;
            sockptr_t p = optval;
            p.ptr = static_cast<char *>(p.ptr) + TCP_ZC_MAX_LEN + i;
            if (copy_from_sockptr(&b, p, 1))
                return -EFAULT;
            if (b)
                return -EINVAL;
        }
        len = TCP_ZC_MAX_LEN;
        if (copy_to_sockptr(optlen, &len, sizeof(int)))
            return -EFAULT;
    }
    if (copy_from_sockptr(&zc, optval, size_t(len)))
        return -EFAULT;
    // Reserved fields and unknown flags must be clear on input, so that a later meaning cannot
    // clash with garbage passed today.
    if (zc.reserved)
        return -EINVAL;
    if (zc.msg_flags & ~u32(TCP_CMSG_TS))
        return -EINVAL;
    sockopt_lock_sock(sk);
    err = tcp_zerocopy_receive_locked(sk, &zc, &tss);
    sockopt_release_sock(sk);
    // What is written back depends on the record length the caller knows: the timestamp
    // fields (60 and 64), the pending error (24 to 56 at field ends), the queue length (20).
    bool want_ts = len >= 60, want_err = want_ts, want_inq = false;
    switch (len) {
    case 24:
    case 32:
    case 36:
    case 40:
    case 48:
    case 56:
        want_err = true;
        break;
    case 20:
        want_inq = true;
        break;
    default:
        break;
    }
    want_inq |= want_err;
    if (want_ts) {
        if (zc.msg_flags & TCP_CMSG_TS) {
            // The timestamps go to the caller's control buffer.
            unsigned long cmsg_address = (unsigned long)(zc.msg_control);
            // The control buffer is used only if address and length survive the conversion to
            // native types. Otherwise the timestamps are silently left out and the call still
            // succeeds.
            if (cmsg_address == zc.msg_control && zc.msg_controllen == u32(zc.msg_controllen)) {
                msghdr cmsg = {};
                cmsg.msg_control = reinterpret_cast<void *>(cmsg_address);
                cmsg.msg_control_is_user = true;
                cmsg.msg_controllen = size_t(zc.msg_controllen);
                tcp_recv_timestamp(&cmsg, sk, &tss);
                // The control pointer and length were advanced while writing, so the user can see
                // how much of the buffer was used.
                zc.msg_control = u64(reinterpret_cast<unsigned long>(cmsg.msg_control));
                zc.msg_controllen = cmsg.msg_controllen;
                zc.msg_flags = cmsg.msg_flags;
            }
        } else {
            zc.msg_flags = 0;
        }
    }
    // Reading the pending error also clears it on the sock, so it is fetched only when the
    // caller's record has room for it.
    if (want_err && !err)
        zc.err = sock_error(sk);
    if (want_inq)
        zc.inq = u32(tcp_inq_hint(sk));
    if (!err && copy_to_sockptr(optval, &zc, size_t(len)))
        err = -EFAULT;
    return err;
}

} // namespace

int tcp_mmap(file *f, socket *sock_, vm_area_struct *vma)
{
    // The mapping shows received pages to the user and must stay read-only. Dropping the MAY bits
    // prevents a later mprotect from adding write or execute rights.
    if (vma->flags & (VM_WRITE | VM_EXEC))
        return -EPERM;
    vma->flags &= ~(VM_MAYWRITE | VM_MAYEXEC);
    // Pages are inserted one by one by the zero-copy receive, which needs a mixed mapping. No page
    // is present right after mmap.
    vma->flags |= VM_MIXEDMAP;
    vma->ops = &tcp_vm_ops;
    return 0;
}

// ---- socket options ------------------------------------------------------------------------------------
// Level 6 here; other levels go to the family's operations, read afresh on each call (an IPv6
// sock can switch to the IPv4-mapped ones).

namespace {

constexpr int MAX_TCP_KEEPIDLE = 32767, MAX_TCP_KEEPINTVL = 32767, MAX_TCP_KEEPCNT = 127, MAX_TCP_SYNCNT = 127;
constexpr int TCP_MIN_MSS = 88, TCP_MAX_USER_MSS = 32767;
constexpr int TCP_FIN_TIMEOUT_MAX = 120;
constexpr u32 TCP_MIN_SND_MSS_CLAMP_WINDOW = 1120; // the smallest window clamp: 2 x 560
// Keeps the computation in tcp_enable_tx_delay in range: a delay below 1 << 28, shifted left by 3,
// stays below 1 << 31.
constexpr u32 TCP_TX_DELAY_LIMIT = 1u << 28;

// Seconds to a count of SYN-ACK retransmissions whose timeouts (1 s doubling, capped) reach them.
u8 secs_to_retrans(int seconds, int timeout, int rto_max)
{
    // For 10 seconds with a first timeout of 1 and a cap of 120 the period grows 1, 3, 7, 15, and
    // the result is 4. Zero or negative seconds give 0, and the count stops at 255, the most a u8
    // can hold.
    u8 res = 0;
    if (seconds > 0) {
        int period = timeout;
        res = 1;
        while (seconds > period && res < 255) {
            res++;
            timeout <<= 1;
            if (timeout > rto_max)
                timeout = rto_max;
            period += timeout;
        }
    }
    return res;
}

// The reverse sum. It does not give back the original number: 10 seconds were stored as 4
// retransmissions, which read back as 1 + 2 + 4 + 8 = 15.
int retrans_to_secs(u8 retrans, int timeout, int rto_max)
{
    int period = 0;
    if (retrans > 0) {
        period = timeout;
        while (--retrans) {
            timeout <<= 1;
            if (timeout > rto_max)
                timeout = rto_max;
            period += timeout;
        }
    }
    return period;
}

// Applies a list of negotiated options to a connection under repair, entry by entry. Options
// before a faulty entry stay in force, unknown codes are skipped, and a trailing piece shorter
// than an entry is ignored.
int tcp_repair_options_est(sock *sk, sockptr_t optbuf, unsigned int len)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_repair_opt opt;
    size_t offset = 0;
    while (len >= sizeof(opt)) {
        sockptr_t p = optbuf;
        p.ptr = static_cast<char *>(p.ptr) + offset;
        if (copy_from_sockptr(&opt, p, sizeof(opt)))
            return -EFAULT;
        offset += sizeof(opt);
        len -= unsigned(sizeof(opt));
        switch (opt.opt_code) {
        case TCPOPT_REPAIR_MSS:
            tp->rx_opts.mss_limit = u16(opt.opt_val);
            tcp_mtup_init(sk);
            break;
        case TCPOPT_REPAIR_WINDOW: {
            // Both window scales travel in one value, the sender's in the low and the receiver's
            // in the high 16 bits: 0x00070008 means 8 for sending and 7 for receiving.
            u16 snd_wscale = u16(opt.opt_val & 0xFFFF);
            u16 rcv_wscale = u16(opt.opt_val >> 16);
            if (snd_wscale > TCP_MAX_WSCALE || rcv_wscale > TCP_MAX_WSCALE)
                return -EFBIG;
            tp->rx_opts.snd_wscale = snd_wscale & 0xf;
            tp->rx_opts.rcv_wscale = rcv_wscale & 0xf;
            tp->rx_opts.wscale_ok = 1;
            break;
        }
        case TCPOPT_REPAIR_SACK_PERM:
            if (opt.opt_val != 0)
                return -EINVAL;
            tp->rx_opts.sack_ok |= 1;
            break;
        case TCPOPT_REPAIR_TIMESTAMP:
            if (opt.opt_val != 0)
                return -EINVAL;
            tp->rx_opts.timestamps_ok = 1;
            break;
        }
    }
    return 0;
}

// Restores the window fields of a connection under repair. Every check comes before the first
// store, so a refused record changes nothing.
int tcp_repair_set_window(tcp_sock *tp, sockptr_t optbuf, int len)
{
    tcp_repair_window opt;
    if (!tp->repair_mode)
        return -EPERM;
    if (len != int(sizeof(opt)))
        return -EINVAL;
    if (copy_from_sockptr(&opt, optbuf, sizeof(opt)))
        return -EFAULT;
    if (opt.max_window < opt.snd_wnd)
        return -EINVAL;
    // The restored edges must fit the receive position: the last window update cannot lie beyond
    // the offered window, nor the window base beyond the next byte expected. after() compares with
    // wrap-around.
    if (after(opt.snd_wl1, tp->rcv_nxt + opt.rcv_wnd))
        return -EINVAL;
    if (after(opt.rcv_wup, tp->rcv_nxt))
        return -EINVAL;
    tp->snd_wl1 = opt.snd_wl1;
    tp->snd_wnd = opt.snd_wnd;
    tp->peer_max_window = opt.max_window;
    tp->rcv_wnd = opt.rcv_wnd;
    tp->rcv_wnd_base = opt.rcv_wup;
    // The right edge of the offered window follows from base and size, so that it agrees with the
    // two fields just set.
    tp->rcv_wnd_max_edge = opt.rcv_wup + opt.rcv_wnd;
    return 0;
}

void tcp_enable_tx_delay(sock *sk, int val)
{
    tcp_sock *tp = tcp_sk(sk);
    // srtt_us is kept eight times too large, so the change of delay is scaled the same way: going
    // from 0 to 10000 microseconds adds 80000. The old delay is still needed here, so the caller
    // stores the new one afterwards.
    s32 delta = (val - s32(tp->tx_delay_us)) << 3;
    if (val && !READ_ONCE(tcp_tx_delay_enabled)) {
        WRITE_ONCE(tcp_tx_delay_enabled, true);
        pr_info("TCP_TX_DELAY enabled\n");
    }
    if (delta && sk->sk_state == TCP_ESTABLISHED) {
        s64 srtt = s64(tp->srtt_us) + delta;
        // The result is kept between 1 and the largest u32, as a shorter delay could otherwise
        // push the estimate to zero or below.
        tp->srtt_us = u32(srtt < 1 ? 1 : srtt > 0xffffffffll ? 0xffffffffll : srtt);
        tcp_set_rto(sk);
        // The old minimum was measured under another delay and would mislead, so the filter starts
        // again from the largest value.
        minmax_reset(&tp->min_rtt_filter, tcp_now(), ~0u);
        tcp_update_pacing_rate(sk);
    }
}

// The integer read for getsockopt: at most 4 bytes, the leading (most significant) ones.
int put_int_opt(sockptr_t optval, sockptr_t optlen, int len, int val)
{
    if (len > int(sizeof(int)))
        len = int(sizeof(int));
    if (copy_to_sockptr(optlen, &len, sizeof(int)))
        return -EFAULT;
    if (copy_to_sockptr(optval, &val, size_t(len)))
        return -EFAULT;
    return 0;
}

} // namespace

int tcp_sock_set_syncnt(sock *sk, int val)
{
    if (val < 1 || val > MAX_TCP_SYNCNT)
        return -EINVAL;
    WRITE_ONCE(inet_csk(sk)->icsk_syn_retries, u8(val));
    return 0;
}

int tcp_sock_set_user_timeout(sock *sk, int val)
{
    if (val < 0)
        return -EINVAL;
    WRITE_ONCE(inet_csk(sk)->icsk_user_timeout, u32(val));
    return 0;
}

// The caller must hold the sock lock. The value is given in seconds and kept in milliseconds. If
// keepalive is active the running timer is set again, so the new time applies to the current idle
// period too.
int tcp_sock_set_keepidle_locked(sock *sk, int val)
{
    tcp_sock *tp = tcp_sk(sk);
    if (val < 1 || val > MAX_TCP_KEEPIDLE)
        return -EINVAL;
    WRITE_ONCE(tp->keepalive_time, u32(val) * 1000u);
    if (sock_flag(sk, SOCK_KEEPOPEN) && !((1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) {
        u32 now = tcp_now();
        u32 since_data = now - inet_csk(sk)->icsk_ack.lrcvtime;
        u32 since_ack = now - tp->last_ack_time;
        // Idle time counts from the latest activity, so the smaller distance is taken. With 60
        // seconds wanted, data 50 seconds ago and an acknowledgement 45 seconds ago, the timer is
        // set to 15 seconds. If the time has already passed it is 0.
        u32 elapsed = since_data < since_ack ? since_data : since_ack;
        u32 when = tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed : 0;
        inet_csk_reset_keepalive_timer(sk, when);
    }
    return 0;
}

int tcp_sock_set_keepidle(sock *sk, int val)
{
    lock_sock(sk);
    int err = tcp_sock_set_keepidle_locked(sk, val);
    release_sock(sk);
    return err;
}

int tcp_sock_set_keepintvl(sock *sk, int val)
{
    if (val < 1 || val > MAX_TCP_KEEPINTVL)
        return -EINVAL;
    WRITE_ONCE(tcp_sk(sk)->keepalive_intvl, u32(val) * 1000u);
    return 0;
}

int tcp_sock_set_keepcnt(sock *sk, int val)
{
    if (val < 1 || val > MAX_TCP_KEEPCNT)
        return -EINVAL;
    WRITE_ONCE(tcp_sk(sk)->keepalive_probes, u8(val));
    return 0;
}

int tcp_sock_set_maxseg(sock *sk, int val)
{
    // The user MSS is checked without the lock: a single store read elsewhere.
    if (val && (val < TCP_MIN_MSS || val > TCP_MAX_USER_MSS))
        return -EINVAL;
    // Zero is allowed and removes the user's limit, since readers of the field treat 0 as not set.
    WRITE_ONCE(tcp_sk(sk)->rx_opts.user_mss, u16(val));
    return 0;
}

int tcp_set_window_clamp(sock *sk, int val)
{
    tcp_sock *tp = tcp_sk(sk);
    // Removing the clamp is possible only while the sock is closed. On a live connection a zero
    // clamp would leave no upper bound for the window.
    if (!val) {
        if (sk->sk_state != TCP_CLOSE)
            return -EINVAL;
        WRITE_ONCE(tp->window_clamp, 0u);
        return 0;
    }
    u32 old_clamp = tp->window_clamp;
    u32 new_clamp = u32(val) > TCP_MIN_SND_MSS_CLAMP_WINDOW ? u32(val) : TCP_MIN_SND_MSS_CLAMP_WINDOW;
    if (new_clamp == old_clamp)
        return 0;
    WRITE_ONCE(tp->window_clamp, new_clamp);
    if (new_clamp < old_clamp) {
        // A smaller clamp lowers the window target at once, but not below what the reserved memory
        // can take: 65536 unused bytes at a ratio of 128 keep the target at 32768 or more.
        if (tp->rcv_window_target > new_clamp)
            tp->rcv_window_target = new_clamp;
        int unused = sk->sk_reserved_mem - sk->sk_wmem_queued;
        if (sk->sk_reserved_mem && unused > 0) {
            u32 reserved_wnd = u32(u64(unused) * tp->rcv_scaling_ratio >> 8);
            if (tp->rcv_window_target < reserved_wnd)
                tp->rcv_window_target = reserved_wnd;
        }
    } else {
        // A larger clamp raises the target no further than the window already offered, so growth
        // beyond that is left to the normal tuning.
        u32 w = tp->rcv_wnd < new_clamp ? tp->rcv_wnd : new_clamp;
        if (tp->rcv_window_target < w)
            tp->rcv_window_target = w;
    }
    return 0;
}

int tcp_set_rcvbuf(sock *sk, int val)
{
    // Converts buffer bytes into window bytes with the sock's ratio, because the clamp limits the
    // window and not the memory.
    tcp_set_window_clamp(sk, int(u64(u32(val)) * tcp_sk(sk)->rcv_scaling_ratio >> 8));
    return 0;
}

// Needs the network administration capability in the user namespace that owns the network
// namespace. Listeners are excluded, as they have no connection state to repair.
bool tcp_can_repair_sock(const sock *sk)
{
    return sockopt_ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN) && sk->sk_state != TCP_LISTEN;
}

bool tcp_bpf_bypass_getsockopt(int level, int optname) { return level == SOL_TCP && optname == TCP_ZEROCOPY_RECEIVE; }

// Sets the low-water mark and, unless the user fixed the buffer size, enlarges the receive buffer
// so that this much data can arrive at all.
int tcp_set_rcvlowat(sock *sk, int val)
{
    int cap;
    // The mark is limited to half the buffer the sock can reach: the fixed size if there is one,
    // else the maximum of the namespace. A mark beyond the buffer could never be met, and a reader
    // would wait for ever.
    if (sk->sk_userlocks & SOCK_RCVBUF_LOCK)
        cap = sk->sk_rcvbuf >> 1;
    else
        cap = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2]) >> 1;
    val = val < cap ? val : cap;
    WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);
    // Readers waiting for less than what is queued now are woken.
    tcp_data_ready(sk);
    if (sk->sk_userlocks & SOCK_RCVBUF_LOCK)
        return 0;
    tcp_sock *tp = tcp_sk(sk);
    // Turns payload into buffer bytes: 100000 bytes at a ratio of 128 need 200000. The buffer only
    // grows here, and a set clamp is raised along with it.
    u64 space = u64(u32(val)) * 256 / (tp->rcv_scaling_ratio ? tp->rcv_scaling_ratio : 1);
    if (space > u64(sk->sk_rcvbuf)) {
        WRITE_ONCE(sk->sk_rcvbuf, int(space > 0x7fffffff ? 0x7fffffff : space));
        if (tp->window_clamp && tp->window_clamp < u32(val))
            WRITE_ONCE(tp->window_clamp, u32(val));
    }
    return 0;
}

// Zero switches to delayed acknowledgements by raising pingpong to its threshold. Any other value
// switches to quick ones and sends an acknowledgement that is already due. The caller holds the
// sock lock.
void __tcp_sock_set_quickack(sock *sk, int val)
{
    inet_conn_sock *icsk = inet_csk(sk);
    if (!val) {
        icsk->icsk_ack.pingpong = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
        return;
    }
    icsk->icsk_ack.pingpong = 0;
    if (((1 << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT))) &&
        (icsk->icsk_ack.pending & ICSK_ACK_SCHED)) {
        // Marking the pending acknowledgement as pushed and claiming one byte read makes the
        // clean-up routine consider sending it now.
        icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
        tcp_cleanup_rbuf(sk, 1);
        // An even value such as 2 flushes once and returns to delayed mode, while an odd one stays
        // in quick mode.
        if (!(val & 1))
            icsk->icsk_ack.pingpong = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
    }
}

void tcp_sock_set_quickack(sock *sk, int val)
{
    lock_sock(sk);
    __tcp_sock_set_quickack(sk, val);
    release_sock(sk);
}

// Works in three stages: options with their own value format, integers whose setting is a single
// store and needs no lock, and at last those that touch several fields and run under the sock
// lock.
int do_tcp_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    net *n = sock_net(sk);
    int val, err = 0;

    switch (optname) {
    case TCP_CONGESTION:
    case TCP_ULP: {
        char name[TCP_CA_NAME_MAX];
        if (int(optlen) < 1)
            return -EINVAL;
        // At most one byte less than the buffer is copied and the terminator added behind it. A
        // longer name is cut and then looked up as such.
        size_t len = optlen < sizeof(name) - 1 ? optlen : sizeof(name) - 1;
        if (copy_from_sockptr(name, optval, len))
            return -EFAULT;
        name[len] = '\0';
        sockopt_lock_sock(sk);
        err = optname == TCP_CONGESTION
                  ? tcp_set_congestion_control(sk, name, true, sockopt_ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
                  : tcp_set_ulp(sk, name);
        sockopt_release_sock(sk);
        return err;
    }
    case TCP_FASTOPEN_KEY: {
        u8 key[TCP_FASTOPEN_KEY_BUF_LENGTH];
        // Either one key or two are accepted. With the double length the second half is the backup
        // key.
        if (optlen != TCP_FASTOPEN_KEY_LENGTH && optlen != TCP_FASTOPEN_KEY_BUF_LENGTH)
            return -EINVAL;
        if (copy_from_sockptr(key, optval, optlen))
            return -EFAULT;
        const u8 *backup = optlen == TCP_FASTOPEN_KEY_BUF_LENGTH ? key + TCP_FASTOPEN_KEY_LENGTH : nullptr;
        return tcp_fastopen_reset_cipher(n, sk, key, backup);
    }
    default:
        break;
    }

    if (optlen < sizeof(int))
        return -EINVAL;
    if (copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;

    // The single-store options, without the lock.
    switch (optname) {
    case TCP_MAXSEG:
        return tcp_sock_set_maxseg(sk, val);
    case TCP_SYNCNT:
        return tcp_sock_set_syncnt(sk, val);
    case TCP_USER_TIMEOUT:
        return tcp_sock_set_user_timeout(sk, val);
    case TCP_KEEPINTVL:
        return tcp_sock_set_keepintvl(sk, val);
    case TCP_KEEPCNT:
        return tcp_sock_set_keepcnt(sk, val);
    // Seconds come in and milliseconds are stored. A negative value becomes -1, at which
    // __tcp_close ends a sock in FIN-WAIT-2 at once, and values above 120 seconds are cut to
    // 120000.
    case TCP_LINGER2:
        if (val < 0)
            WRITE_ONCE(tp->fin_wait2_time, -1);
        else if (val > TCP_FIN_TIMEOUT_MAX)
            WRITE_ONCE(tp->fin_wait2_time, TCP_FIN_TIMEOUT_MAX * 1000);
        else
            WRITE_ONCE(tp->fin_wait2_time, val * 1000);
        return 0;
    // Stored as a number of retransmissions, not as a time, so reading the option back can give a
    // larger value than was set.
    case TCP_DEFER_ACCEPT:
        WRITE_ONCE(icsk->icsk_accept_queue.rskq_defer_accept,
                   secs_to_retrans(val, int(TCP_TIMEOUT_INIT / 1000), int(TCP_RTO_MAX / 1000)));
        return 0;
    case TCP_RTO_MAX_MS:
        if (val < 1000 || val > 120000)
            return -EINVAL;
        WRITE_ONCE(icsk->icsk_rto_max, u32(msecs_to_jiffies(u32(val))));
        return 0;
    case TCP_RTO_MIN_US: {
        int rto_min = int(usecs_to_jiffies(u32(val)));
        // The sign is tested on the original value, because the conversion to unsigned has turned
        // a negative one into a very long time.
        if (val < 0 || rto_min < int(TCP_TIMEOUT_MIN) || rto_min > int(TCP_RTO_MIN))
            return -EINVAL;
        WRITE_ONCE(icsk->icsk_rto_min, u32(rto_min));
        return 0;
    }
    case TCP_DELACK_MAX_US: {
        int delack_max = int(usecs_to_jiffies(u32(val)));
        if (val < 0 || delack_max < int(TCP_TIMEOUT_MIN) || delack_max > int(TCP_DELACK_MAX))
            return -EINVAL;
        WRITE_ONCE(icsk->icsk_delack_max, u32(delack_max));
        return 0;
    }
    default:
        break;
    }

    sockopt_lock_sock(sk);
    switch (optname) {
    case TCP_NODELAY:
        __tcp_sock_set_nodelay(sk, val != 0);
        break;
    case TCP_CORK:
        __tcp_sock_set_cork(sk, val != 0);
        break;
    case TCP_KEEPIDLE:
        err = tcp_sock_set_keepidle_locked(sk, val);
        break;
    case TCP_WINDOW_CLAMP:
        err = tcp_set_window_clamp(sk, val);
        break;
    case TCP_QUICKACK:
        __tcp_sock_set_quickack(sk, val);
        break;
    case TCP_THIN_LINEAR_TIMEOUTS:
        if (val < 0 || val > 1)
            err = -EINVAL;
        else
            tp->thin_linear_timeouts = val & 1;
        break;
    // The value is checked but not stored; reading the option gives 0.
    case TCP_THIN_DUPACK:
        if (val < 0 || val > 1)
            err = -EINVAL;
        break;
    case TCP_REPAIR:
        if (!tcp_can_repair_sock(sk))
            err = -EPERM;
        else if (val == TCP_REPAIR_ON) {
            // Repair starts with no queue selected, so a data call fails until TCP_REPAIR_QUEUE
            // has been set. Forced reuse lets the sock bind to an address that is still in use.
            tp->repair_mode = 1;
            sk->sk_reuse = SK_FORCE_REUSE;
            tp->repair_target_queue = TCP_NO_QUEUE;
        } else if (val == TCP_REPAIR_OFF) {
            tp->repair_mode = 0;
            sk->sk_reuse = SK_NO_REUSE;
            // Leaving repair sends a probe, so that the peer answers and both sides learn the
            // current window. The other way of leaving skips it.
            tcp_send_window_probe(sk);
        } else if (val == TCP_REPAIR_OFF_NO_WP) {
            tp->repair_mode = 0;
            sk->sk_reuse = SK_NO_REUSE;
        } else {
            err = -EINVAL;
        }
        break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair_mode)
            err = -EPERM;
        else if (unsigned(val) <= unsigned(TCP_SEND_QUEUE))
            tp->repair_target_queue = u8(val);
        else
            err = -EINVAL;
        break;
    // Sequence numbers can be moved only while the sock is closed and the chosen queue holds
    // nothing that depends on them: no unacknowledged data for sending, no unread data for
    // receiving.
    case TCP_QUEUE_SEQ:
        if (sk->sk_state != TCP_CLOSE) {
            err = -EPERM;
        } else if (tp->repair_target_queue == TCP_SEND_QUEUE) {
            if (!tcp_rtx_queue_empty(sk))
                err = -EPERM;
            else
                WRITE_ONCE(tp->write_end_seq, u32(val));
        } else if (tp->repair_target_queue == TCP_RECV_QUEUE) {
            if (tp->rcv_nxt != tp->read_seq) {
                err = -EPERM;
            } else {
                WRITE_ONCE(tp->rcv_nxt, u32(val));
                WRITE_ONCE(tp->read_seq, u32(val));
            }
        } else {
            err = -EINVAL;
        }
        break;
    case TCP_REPAIR_OPTIONS:
        // Options can be restored only on an established connection that has not sent a byte, as
        // they shape the first segments.
        if (!tp->repair_mode)
            err = -EINVAL;
        else if (sk->sk_state == TCP_ESTABLISHED && !tp->sent_bytes)
            err = tcp_repair_options_est(sk, optval, optlen);
        else
            err = -EPERM;
        break;
    case TCP_FASTOPEN:
        if (val >= 0 && ((1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) {
            // The key has to exist before the queue length allows fast-open requests, since their
            // cookies are made with it.
            tcp_fastopen_init_key_once(n);
            fastopen_queue_tune(sk, val);
        } else {
            err = -EINVAL;
        }
        break;
    case TCP_FASTOPEN_CONNECT:
        if (val > 1 || val < 0)
            err = -EINVAL;
        else if (READ_ONCE(n->ipv4.sysctl_tcp_fastopen) & TFO_CLIENT_ENABLE) {
            if (sk->sk_state == TCP_CLOSE)
                tp->fastopen_connect = val & 1;
            else
                err = -EINVAL;
        } else {
            err = -EOPNOTSUPP;
        }
        break;
    case TCP_FASTOPEN_NO_COOKIE:
        if (val > 1 || val < 0)
            err = -EINVAL;
        else if (!((1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))))
            err = -EINVAL;
        else
            tp->fastopen_no_cookie = val & 1;
        break;
    case TCP_TIMESTAMP:
        if (!tp->repair_mode) {
            err = -EPERM;
            break;
        }
        // The lowest bit selects microsecond timestamps. It is set before the offset is worked
        // out, because the current timestamp depends on that unit.
        tp->usec_timestamps = val & 1;
        tcp_mstamp_refresh(tp);
        // The offset is chosen so that clock plus offset equals the given value now, and the
        // restored connection continues the old timestamps without a jump back.
        WRITE_ONCE(tp->ts_offset, u32(val) - tcp_time_stamp_ts(tp));
        break;
    case TCP_REPAIR_WINDOW:
        err = tcp_repair_set_window(tp, optval, int(optlen));
        break;
    case TCP_NOTSENT_LOWAT:
        WRITE_ONCE(tp->unsent_lowat, u32(val));
        // A higher limit may make the sock writable right away, and a waiting writer would not
        // hear of it otherwise.
        sk->sk_write_space(sk);
        break;
    case TCP_INQ:
        if (val > 1 || val < 0)
            err = -EINVAL;
        else
            tp->report_inq = val & 1;
        break;
    case TCP_SAVE_SYN:
        if (val < 0 || val > 2)
            err = -EINVAL;
        else
            tp->syn_save_mode = val & 3;
        break;
    case TCP_TX_DELAY:
        if (val < 0 || u32(val) >= TCP_TX_DELAY_LIMIT) {
            err = -EINVAL;
            break;
        }
        // Must run before the new delay is stored, as it works from the difference to the old one.
        tcp_enable_tx_delay(sk, val);
        WRITE_ONCE(tp->tx_delay_us, u32(val));
        break;
    case TCP_AO_REPAIR:
        err = tcp_can_repair_sock(sk) ? -ENOPROTOOPT : -EPERM;
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    sockopt_release_sock(sk);
    return err;
}

int tcp_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level != SOL_TCP)
        return READ_ONCE(inet_csk(sk)->icsk_af_ops)->setsockopt(sk, level, optname, optval, optlen);
    return do_tcp_setsockopt(sk, level, optname, optval, optlen);
}

// ---- connection information ------------------------------------------------------------------------

namespace {

// Time of chronograph kind (1..3) in microseconds, the running period included.
u64 tcp_chrono_time_us(const tcp_sock *tp, u8 kind)
{
    // The kinds start at 1 and the array at 0. A clock that is running has not stored its current
    // period yet, so the time since its start is added. The clock ticks in milliseconds, hence the
    // factor 1000.
    u64 t = tp->limit_time[kind - 1];
    if (tp->limit_kind == kind)
        t += u32(tcp_now() - tp->limit_clock_start);
    return t * 1000;
}

// Bytes per second from the last rate sample: 10 segments of 1448 bytes in 20000 microseconds give
// 724000. Without a sample the interval is 0 and so is the rate, which also avoids the division.
u64 tcp_delivery_rate(const tcp_sock *tp)
{
    u32 interval = tp->rate_sample_interval_us;
    if (!interval)
        return 0;
    return u64(tp->rate_sample_delivered) * tp->cur_mss * 1000000ull / interval;
}

// The largest unsigned long stands for "no limit" and is mapped to the largest u64, so it keeps
// that meaning where the two types differ in size.
u64 pacing_value(unsigned long rate) { return rate == ~0ul ? ~0ull : u64(rate); }

} // namespace

void tcp_get_info(sock *sk, tcp_info *info)
{
    const tcp_sock *tp = tcp_sk(sk);
    const inet_conn_sock *icsk = inet_csk(sk);
    // The whole record goes to the user, and not every field is set on every path, so it is
    // cleared first. A sock that is not a stream gets it back all zero.
    memset(info, 0, sizeof(*info));
    if (sk->sk_type != SOCK_STREAM)
        return;
    info->tcpi_state = u8(READ_ONCE(sk->sk_state));
    info->tcpi_pacing_rate = pacing_value(READ_ONCE(sk->sk_pacing_rate));
    info->tcpi_max_pacing_rate = pacing_value(READ_ONCE(sk->sk_max_pacing_rate));
    info->tcpi_reordering = tp->reorder_degree;
    info->tcpi_snd_cwnd = tcp_snd_cwnd(tp);
    // Two fields change their meaning for a listener: unacked is the present accept backlog and
    // sacked its maximum.
    if (info->tcpi_state == TCP_LISTEN) {
        // A listener: only the accept backlog, without the lock.
        info->tcpi_unacked = READ_ONCE(sk->sk_ack_backlog);
        info->tcpi_sacked = READ_ONCE(sk->sk_max_ack_backlog);
        return;
    }
    // The remaining fields should describe one moment, so they are read under the lock.
    bool slow = __lock_sock_fast(sk);
    u32 now = tcp_now();
    info->tcpi_ca_state = icsk->icsk_ca_state;
    info->tcpi_retransmits = icsk->icsk_retransmits;
    info->tcpi_probes = icsk->icsk_probes_out;
    info->tcpi_backoff = icsk->icsk_backoff;
    if (tp->rx_opts.timestamps_ok)
        info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
    if (tcp_is_sack(tp))
        info->tcpi_options |= TCPI_OPT_SACK;
    if (tp->rx_opts.wscale_ok) {
        info->tcpi_options |= TCPI_OPT_WSCALE;
        info->tcpi_snd_wscale = tp->rx_opts.snd_wscale;
        info->tcpi_rcv_wscale = tp->rx_opts.rcv_wscale;
    }
    if (tp->ecn_state & (TCP_ECN_OK | TCP_ACCECN_OK))
        info->tcpi_options |= TCPI_OPT_ECN;
    if (tp->ecn_state & TCP_ECN_SEEN)
        info->tcpi_options |= TCPI_OPT_ECN_SEEN;
    if (tp->syn_data_acked)
        info->tcpi_options |= TCPI_OPT_SYN_DATA;
    if (tp->usec_timestamps)
        info->tcpi_options |= TCPI_OPT_USEC_TS;
    if (tp->fastopen_child)
        info->tcpi_options |= TCPI_OPT_TFO_CHILD;
    info->tcpi_rto = jiffies_to_usecs(icsk->icsk_rto);
    u32 ato = icsk->icsk_ack.ato < icsk->icsk_delack_max ? icsk->icsk_ack.ato : icsk->icsk_delack_max;
    info->tcpi_ato = jiffies_to_usecs(ato);
    info->tcpi_snd_mss = tp->cur_mss;
    info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;
    info->tcpi_unacked = tp->unacked_segs;
    info->tcpi_sacked = tp->sacked_segs;
    info->tcpi_lost = tp->lost_segs;
    info->tcpi_retrans = tp->retrans_segs;
    info->tcpi_last_data_sent = jiffies_to_msecs(now - tp->last_send_time);
    info->tcpi_last_data_recv = jiffies_to_msecs(now - icsk->icsk_ack.lrcvtime);
    info->tcpi_last_ack_recv = jiffies_to_msecs(now - tp->last_ack_time);
    info->tcpi_pmtu = icsk->icsk_pmtu_cookie;
    info->tcpi_rcv_ssthresh = tp->rcv_window_target;
    // The stored estimates are scaled, the round-trip times by 8 and the deviation by 4. The
    // shifts bring them back to microseconds.
    info->tcpi_rtt = tp->srtt_us >> 3;
    info->tcpi_rttvar = tp->rtt_dev_us >> 2;
    info->tcpi_snd_ssthresh = tp->ssthresh;
    info->tcpi_advmss = tp->adv_mss;
    info->tcpi_rcv_rtt = tp->rcv_rtt_us >> 3;
    info->tcpi_rcv_space = tp->rcv_space;
    info->tcpi_total_retrans = tp->total_retrans_segs;
    info->tcpi_bytes_acked = tp->acked_bytes;
    info->tcpi_bytes_received = tp->received_bytes;
    // Signed difference, so that a snd_nxt ahead of the written data gives 0 and not a huge
    // number.
    s32 notsent = s32(tp->write_end_seq - tp->snd_nxt);
    info->tcpi_notsent_bytes = notsent > 0 ? u32(notsent) : 0;
    info->tcpi_segs_out = tp->segs_sent;
    info->tcpi_segs_in = tp->segs_received;
    info->tcpi_min_rtt = minmax_get(&tp->min_rtt_filter);
    info->tcpi_data_segs_in = tp->data_segs_received;
    info->tcpi_data_segs_out = tp->data_segs_sent;
    info->tcpi_delivery_rate_app_limited = tp->delivery_app_limited;
    info->tcpi_fastopen_client_fail = tp->fastopen_client_fail;
    info->tcpi_delivery_rate = tcp_delivery_rate(tp);
    // The busy time is the sum of all three clocks, because the time limited by the window or the
    // send buffer is busy time as well. The two limited times are also shown on their own.
    info->tcpi_busy_time = tcp_chrono_time_us(tp, TCP_CHRONO_BUSY) + tcp_chrono_time_us(tp, TCP_CHRONO_RWND_LIMITED) +
                           tcp_chrono_time_us(tp, TCP_CHRONO_SNDBUF_LIMITED);
    info->tcpi_rwnd_limited = tcp_chrono_time_us(tp, TCP_CHRONO_RWND_LIMITED);
    info->tcpi_sndbuf_limited = tcp_chrono_time_us(tp, TCP_CHRONO_SNDBUF_LIMITED);
    info->tcpi_delivered = tp->delivered_segs;
    info->tcpi_delivered_ce = tp->delivered_ce_segs;
    info->tcpi_bytes_sent = tp->sent_bytes;
    info->tcpi_bytes_retrans = tp->retrans_bytes;
    info->tcpi_dsack_dups = tp->dsack_count;
    info->tcpi_reord_seen = tp->reorder_events;
    info->tcpi_rcv_ooopack = tp->ooo_packets;
    info->tcpi_snd_wnd = tp->snd_wnd;
    info->tcpi_rcv_wnd = tp->rcv_wnd;
    info->tcpi_rehash = tp->plb_rehash_count + tp->timeout_rehash_count;
    info->tcpi_total_rto = tp->rto_count;
    info->tcpi_total_rto_recoveries = tp->rto_recoveries;
    info->tcpi_total_rto_time = tp->rto_time_ms;
    // A timeout episode still going on is not yet in the stored total, so its time so far is
    // added.
    if (tp->rto_episode_start_ms)
        info->tcpi_total_rto_time += u32(tcp_clock_ms()) - tp->rto_episode_start_ms;
    info->tcpi_received_ce = tp->received_ce_segs;
    info->tcpi_delivered_e1_bytes = tp->delivered_ect1_bytes;
    info->tcpi_delivered_e0_bytes = tp->delivered_ect0_bytes;
    info->tcpi_delivered_ce_bytes = tp->delivered_ce_bytes;
    info->tcpi_received_e1_bytes = tp->received_ect1_bytes;
    info->tcpi_received_e0_bytes = tp->received_ect0_bytes;
    info->tcpi_received_ce_bytes = tp->received_ce_bytes;
    info->tcpi_ecn_mode = ((tp->ecn_state & TCP_ECN_OK) ? 1 : 0) | ((tp->ecn_state & TCP_ACCECN_OK) ? 2 : 0);
    info->tcpi_accecn_opt_seen = tp->saw_accecn_option;
    info->tcpi_accecn_fail_mode = tp->accecn_fail_mode;
    unlock_sock_fast(sk, slow);
}

skbuff *tcp_get_timestamping_opt_stats(const sock *sk, const skbuff *orig_skb, const skbuff *ack_skb)
{
    // Builds the statistics attached to a transmit timestamp. The allocation must not sleep, and
    // on failure null is returned. Otherwise the new buffer belongs to the caller.
    const tcp_sock *tp = tcp_sk(sk);
    skbuff *stats = alloc_skb(256, GFP_ATOMIC);
    if (!stats)
        return nullptr;
    nla_put_u64_64bit(stats, TCP_NLA_BUSY, tcp_chrono_time_us(tp, TCP_CHRONO_BUSY) +
                                               tcp_chrono_time_us(tp, TCP_CHRONO_RWND_LIMITED) +
                                               tcp_chrono_time_us(tp, TCP_CHRONO_SNDBUF_LIMITED),
                      TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_RWND_LIMITED, tcp_chrono_time_us(tp, TCP_CHRONO_RWND_LIMITED), TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_SNDBUF_LIMITED, tcp_chrono_time_us(tp, TCP_CHRONO_SNDBUF_LIMITED), TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_DATA_SEGS_OUT, tp->data_segs_sent, TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_TOTAL_RETRANS, tp->total_retrans_segs, TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_PACING_RATE, pacing_value(READ_ONCE(sk->sk_pacing_rate)), TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_DELIVERY_RATE, tcp_delivery_rate(tp), TCP_NLA_PAD);
    nla_put_u32(stats, TCP_NLA_SND_CWND, tcp_snd_cwnd(tp));
    nla_put_u32(stats, TCP_NLA_REORDERING, tp->reorder_degree);
    nla_put_u32(stats, TCP_NLA_MIN_RTT, minmax_get(&tp->min_rtt_filter));
    nla_put_u8(stats, TCP_NLA_RECUR_RETRANS, inet_csk(sk)->icsk_retransmits);
    nla_put_u8(stats, TCP_NLA_DELIVERY_RATE_APP_LMT, tp->delivery_app_limited);
    nla_put_u32(stats, TCP_NLA_SND_SSTHRESH, tp->ssthresh);
    nla_put_u32(stats, TCP_NLA_DELIVERED, tp->delivered_segs);
    nla_put_u32(stats, TCP_NLA_DELIVERED_CE, tp->delivered_ce_segs);
    // All data not yet acknowledged, sent or not, while the later attribute for unsent bytes
    // counts from snd_nxt. Both are cut to 0 if the difference is negative.
    s32 sndq = s32(READ_ONCE(tp->write_end_seq) - READ_ONCE(tp->snd_una));
    nla_put_u32(stats, TCP_NLA_SNDQ_SIZE, sndq > 0 ? u32(sndq) : 0);
    nla_put_u8(stats, TCP_NLA_CA_STATE, inet_csk(sk)->icsk_ca_state);
    nla_put_u64_64bit(stats, TCP_NLA_BYTES_SENT, tp->sent_bytes, TCP_NLA_PAD);
    nla_put_u64_64bit(stats, TCP_NLA_BYTES_RETRANS, tp->retrans_bytes, TCP_NLA_PAD);
    nla_put_u32(stats, TCP_NLA_DSACK_DUPS, tp->dsack_count);
    nla_put_u32(stats, TCP_NLA_REORD_SEEN, tp->reorder_events);
    nla_put_u32(stats, TCP_NLA_SRTT, tp->srtt_us >> 3);
    nla_put_u16(stats, TCP_NLA_TIMEOUT_REHASH, tp->timeout_rehash_count);
    s32 notsent = s32(READ_ONCE(tp->write_end_seq) - READ_ONCE(tp->snd_nxt));
    nla_put_u32(stats, TCP_NLA_BYTES_NOTSENT, notsent > 0 ? u32(notsent) : 0);
    nla_put_u64_64bit(stats, TCP_NLA_EDT, u64(orig_skb->timestamp), TCP_NLA_PAD);
    // The hop count of the acknowledgement hints at the length of the return path. It is added
    // only when there is such a packet, and reads 0 if that is neither IPv4 nor IPv6.
    if (ack_skb) {
        u8 ttl = 0;
        if (ack_skb->protocol == cpu_to_be16(ETH_P_IP))
            ttl = ip_hdr(ack_skb)->ttl;
        else if (ack_skb->protocol == cpu_to_be16(ETH_P_IPV6))
            ttl = ipv6_hdr(ack_skb)->hop_limit;
        nla_put_u8(stats, TCP_NLA_TTL, ttl);
    }
    nla_put_u32(stats, TCP_NLA_REHASH, tp->timeout_rehash_count + tp->plb_rehash_count);
    return stats;
}

// ---- reading options ------------------------------------------------------------------------------

int do_tcp_getsockopt(sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    int val, len;

    if (copy_from_sockptr(&len, optlen, sizeof(int)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    switch (optname) {
    case TCP_MAXSEG:
        // The answer depends on the phase: the size in use on a live connection, the user's limit
        // while closed or listening if one was set, and in repair mode the peer's limit, which
        // overrides both.
        val = int(tp->cur_mss);
        if (tp->rx_opts.user_mss && ((1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))))
            val = tp->rx_opts.user_mss;
        if (tp->repair_mode)
            val = tp->rx_opts.mss_limit;
        break;
    case TCP_NODELAY:
        val = !!(tp->nagle_mode & TCP_NAGLE_OFF);
        break;
    case TCP_CORK:
        val = !!(tp->nagle_mode & TCP_NAGLE_CORK);
        break;
    case TCP_KEEPIDLE:
        val = int(keepalive_time_when(sk)) / 1000;
        break;
    case TCP_KEEPINTVL:
        val = int(keepalive_intvl_when(sk)) / 1000;
        break;
    case TCP_KEEPCNT:
        val = keepalive_probes(sk);
        break;
    case TCP_SYNCNT:
        // Zero means the sock has no value of its own, so the default of the namespace is shown.
        val = READ_ONCE(icsk->icsk_syn_retries) ? READ_ONCE(icsk->icsk_syn_retries)
                                                 : READ_ONCE(n->ipv4.sysctl_tcp_syn_retries);
        break;
    case TCP_LINGER2:
        // -1 is passed on as it is. Zero means not set and shows the default of the namespace, and
        // milliseconds become seconds.
        val = READ_ONCE(tp->fin_wait2_time);
        if (val >= 0)
            val = (val ? val : READ_ONCE(n->ipv4.sysctl_tcp_fin_timeout)) / 1000;
        break;
    case TCP_DEFER_ACCEPT:
        // The stored retransmission count is turned back into seconds, so a setting of 10 reads as
        // 15.
        val = retrans_to_secs(READ_ONCE(icsk->icsk_accept_queue.rskq_defer_accept), int(TCP_TIMEOUT_INIT / 1000),
                              int(TCP_RTO_MAX / 1000));
        break;
    case TCP_WINDOW_CLAMP:
        val = int(READ_ONCE(tp->window_clamp));
        break;
    case TCP_INFO: {
        tcp_info info;
        if (copy_from_sockptr(&len, optlen, sizeof(int)))
            return -EFAULT;
        tcp_get_info(sk, &info);
        len = len < int(sizeof(info)) ? len : int(sizeof(info));
        if (copy_to_sockptr(optlen, &len, sizeof(int)))
            return -EFAULT;
        if (copy_to_sockptr(optval, &info, size_t(len)))
            return -EFAULT;
        return 0;
    }
    case TCP_CC_INFO: {
        const tcp_congestion_ops *ca_ops = icsk->icsk_ca_ops;
        if (copy_from_sockptr(&len, optlen, sizeof(int)))
            return -EFAULT;
        union {
            u64 words[16];
        } info = {};
        size_t sz = 0;
        int attr;
        if (ca_ops && ca_ops->get_info)
            sz = ca_ops->get_info(sk, ~0u, &attr, reinterpret_cast<tcp_cc_info *>(&info));
        if (sz > sizeof(info))
            sz = sizeof(info);
        len = len < int(sz) ? len : int(sz);
        if (copy_to_sockptr(optlen, &len, sizeof(int)))
            return -EFAULT;
        if (copy_to_sockptr(optval, &info, size_t(len)))
            return -EFAULT;
        return 0;
    }
    case TCP_QUICKACK:
        // True while the connection is not in its interactive phase, the one in which
        // acknowledgements are delayed.
        val = icsk->icsk_ack.pingpong < READ_ONCE(n->ipv4.sysctl_tcp_pingpong_thresh);
        break;
    case TCP_CONGESTION:
    case TCP_ULP: {
        if (copy_from_sockptr(&len, optlen, sizeof(int)))
            return -EFAULT;
        const char *name;
        if (optname == TCP_CONGESTION)
            name = icsk->icsk_ca_ops ? icsk->icsk_ca_ops->name : "";
        else
            name = icsk->icsk_ulp_ops ? icsk->icsk_ulp_ops->name : nullptr;
        if (!name) {
            len = 0;
            return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
        }
        // The name is copied from a full-size buffer: shorter names are zero-padded.
        char buf[TCP_CA_NAME_MAX] = {};
        strscpy(buf, name, sizeof(buf));
        len = len < int(TCP_CA_NAME_MAX) ? len : int(TCP_CA_NAME_MAX);
        if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, buf, size_t(len)))
            return -EFAULT;
        return 0;
    }
    case TCP_FASTOPEN_KEY: {
        u8 key[TCP_FASTOPEN_KEY_BUF_LENGTH];
        if (copy_from_sockptr(&len, optlen, sizeof(int)))
            return -EFAULT;
        int key_len = tcp_fastopen_get_cipher(n, sk, key) * int(TCP_FASTOPEN_KEY_LENGTH);
        len = len < key_len ? len : key_len;
        if (copy_to_sockptr(optlen, &len, sizeof(int)))
            return -EFAULT;
        if (copy_to_sockptr(optval, key, size_t(len)))
            return -EFAULT;
        return 0;
    }
    case TCP_THIN_LINEAR_TIMEOUTS:
        val = tp->thin_linear_timeouts;
        break;
    case TCP_THIN_DUPACK:
        val = 0;
        break;
    case TCP_REPAIR:
        val = tp->repair_mode;
        break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair_mode)
            return -EINVAL;
        val = tp->repair_target_queue;
        break;
    case TCP_REPAIR_WINDOW: {
        tcp_repair_window opt;
        if (copy_from_sockptr(&len, optlen, sizeof(int)))
            return -EFAULT;
        if (len != int(sizeof(opt)))
            return -EINVAL;
        if (!tp->repair_mode)
            return -EPERM;
        opt.snd_wl1 = tp->snd_wl1;
        opt.snd_wnd = tp->snd_wnd;
        opt.max_window = tp->peer_max_window;
        opt.rcv_wnd = tp->rcv_wnd;
        opt.rcv_wup = tp->rcv_wnd_base;
        if (copy_to_sockptr(optval, &opt, len))
            return -EFAULT;
        return 0;
    }
    case TCP_QUEUE_SEQ:
        // Shows the end of the selected queue: the next byte to be written or the next one
        // expected. With no queue selected there is no meaningful answer.
        if (tp->repair_target_queue == TCP_SEND_QUEUE)
            val = int(tp->write_end_seq);
        else if (tp->repair_target_queue == TCP_RECV_QUEUE)
            val = int(tp->rcv_nxt);
        else
            return -EINVAL;
        break;
    case TCP_USER_TIMEOUT:
        val = int(READ_ONCE(icsk->icsk_user_timeout));
        break;
    case TCP_FASTOPEN:
        val = READ_ONCE(icsk->icsk_accept_queue.fastopenq_max_qlen);
        break;
    case TCP_FASTOPEN_CONNECT:
        val = tp->fastopen_connect;
        break;
    case TCP_FASTOPEN_NO_COOKIE:
        val = tp->fastopen_no_cookie;
        break;
    case TCP_TX_DELAY:
        val = int(READ_ONCE(tp->tx_delay_us));
        break;
    case TCP_TIMESTAMP:
        tcp_mstamp_refresh(tp);
        // The clock plus the offset set by the option of the same name. The lowest bit is replaced
        // by the timestamp unit, in the same format that setting the option expects, so the value
        // can be carried to another sock.
        val = int(tcp_time_stamp_ts(tp) + READ_ONCE(tp->ts_offset));
        if (tp->usec_timestamps)
            val |= 1;
        else
            val &= ~1;
        break;
    case TCP_NOTSENT_LOWAT:
        val = int(READ_ONCE(tp->unsent_lowat));
        break;
    case TCP_INQ:
        val = tp->report_inq;
        break;
    case TCP_SAVE_SYN:
        val = tp->syn_save_mode;
        break;
    case TCP_SAVED_SYN: {
        if (copy_from_sockptr(&len, optlen, sizeof(int)))
            return -EFAULT;
        sockopt_lock_sock(sk);
        saved_syn *syn = tp->stored_syn;
        if (syn) {
            // A buffer that is too small gets the needed length back together with -EINVAL, and
            // the saved SYN is kept for another try.
            int syn_len = int(syn->mac_hdrlen + syn->network_hdrlen + syn->tcp_hdrlen);
            if (len < syn_len) {
                len = syn_len;
                int r = copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : -EINVAL;
                sockopt_release_sock(sk);
                return r;
            }
            len = syn_len;
            if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, syn->data, size_t(len))) {
                sockopt_release_sock(sk);
                return -EFAULT;
            }
            // The packet is handed out once. It is freed only after both copies succeeded, so a
            // fault does not lose it.
            kfree(tp->stored_syn);
            tp->stored_syn = nullptr;
        } else {
            len = 0;
            if (copy_to_sockptr(optlen, &len, sizeof(int))) {
                sockopt_release_sock(sk);
                return -EFAULT;
            }
        }
        sockopt_release_sock(sk);
        return 0;
    }
    case TCP_ZEROCOPY_RECEIVE:
        return tcp_zerocopy_getsockopt(sk, optval, optlen);
    case TCP_AO_REPAIR:
        if (!tcp_can_repair_sock(sk))
            return -EPERM;
        return -ENOPROTOOPT;
    case TCP_AO_INFO:
    case TCP_AO_GET_KEYS:
        sockopt_lock_sock(sk);
        sockopt_release_sock(sk);
        return -ENOPROTOOPT;
    case TCP_IS_MPTCP:
        val = 0;
        break;
    case TCP_RTO_MAX_MS:
        val = int(jiffies_to_msecs(READ_ONCE(icsk->icsk_rto_max)));
        break;
    case TCP_RTO_MIN_US:
        val = int(jiffies_to_usecs(READ_ONCE(icsk->icsk_rto_min)));
        break;
    case TCP_DELACK_MAX_US:
        val = int(jiffies_to_usecs(READ_ONCE(icsk->icsk_delack_max)));
        break;
    default:
        return -ENOPROTOOPT;
    }
    return put_int_opt(optval, optlen, len, val);
}

int tcp_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level != SOL_TCP)
        return READ_ONCE(inet_csk(sk)->icsk_af_ops)->getsockopt(sk, level, optname, optval, optlen);
    return do_tcp_getsockopt(sk, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
}

// ---- ending connections -----------------------------------------------------------------------------

// The close-state table: the new state in the low 4 bits, 0x80 when a FIN must be sent.
static constexpr u8 TCP_ACTION_FIN = 0x80, TCP_STATE_MASK = 0x0f;
// Indexed by the numeric state, so the rows must stay in the order of the state constants. States
// in which a FIN was already sent move on without the FIN bit.
static constexpr u8 new_state[16] = {
    TCP_CLOSE,                      // no state
    TCP_FIN_WAIT1 | TCP_ACTION_FIN, // ESTABLISHED
    TCP_CLOSE,                      // SYN-SENT
    TCP_FIN_WAIT1 | TCP_ACTION_FIN, // SYN-RECEIVED
    TCP_FIN_WAIT1,                  // FIN-WAIT-1
    TCP_FIN_WAIT2,                  // FIN-WAIT-2
    TCP_CLOSE,                      // TIME-WAIT
    TCP_CLOSE,                      // CLOSED
    TCP_LAST_ACK | TCP_ACTION_FIN,  // CLOSE-WAIT
    TCP_LAST_ACK,                   // LAST-ACK
    TCP_CLOSE,                      // LISTEN
    TCP_CLOSING,                    // CLOSING
    TCP_CLOSE,                      // NEW-SYN-RECEIVED
};

// Moves the sock to the state that follows when this side closes, and returns non-zero if a FIN
// has to be sent. The state changes first and the caller sends afterwards.
int tcp_close_state(sock *sk)
{
    int next = new_state[sk->sk_state & 0xf];
    tcp_set_state(sk, next & TCP_STATE_MASK);
    return next & TCP_ACTION_FIN;
}

// Sends the FIN the close-state table asked for.  When no buffer can be had for it, no timer
// would ever send it and the connection would never end: it is reset instead, as when out of
// memory, and the sock reports -ENOBUFS.
static void tcp_send_fin_or_reset(sock *sk)
{
    // A queued FIN takes one sequence number. If write_end_seq is the same after the call, no FIN
    // was queued.
    u32 end = tcp_sk(sk)->write_end_seq;
    tcp_send_fin(sk);
    if (tcp_sk(sk)->write_end_seq != end)
        return;
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONMEMORY);
    tcp_send_active_reset(sk, GFP_ATOMIC, int(SKB_DROP_REASON_NOMEM));
    tcp_done_with_error(sk, ENOBUFS);
}

void tcp_shutdown(sock *sk, int how)
{
    // Shutting down only the receive side sends nothing to the peer.
    if (!(how & SEND_SHUTDOWN))
        return;
    // A FIN only when the connection has been or is being established.
    if ((1 << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_SYN_SENT) | TCPF(TCP_CLOSE_WAIT))) {
        // From SYN-SENT the table leads straight to CLOSE without a FIN, as the peer has no
        // connection to end.
        if (tcp_close_state(sk))
            tcp_send_fin_or_reset(sk);
    }
}

// The states in which the peer may still believe the connection to be alive, so ending it abruptly
// calls for a reset.
static inline bool tcp_need_reset(int state)
{
    return (1 << state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT) | TCPF(TCP_FIN_WAIT1) |
                           TCPF(TCP_FIN_WAIT2) | TCPF(TCP_SYN_RECV));
}

// Throws away all data waiting to be sent or acknowledged. The list head and the hints pointed at
// segments just freed, so they are reset along with the counter.
void tcp_write_queue_purge(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    skbuff *skb;
    tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
    while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
        tcp_wmem_free_skb(sk, skb);
    tcp_rtx_queue_purge(sk);
    INIT_LIST_HEAD(&tp->sent_time_list);
    tp->highest_sack = nullptr;
    tp->retransmit_hint = nullptr;
    tp->unacked_segs = 0;
    inet_csk(sk)->icsk_backoff = 0;
}

void tcp_done(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // Tested before the state is overwritten: ending in one of the two handshake states counts as
    // a failed attempt.
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
        TCP_INC_STATS(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
    tcp_set_state(sk, TCP_CLOSE);
    tcp_clear_xmit_timers(sk);
    if (tp->fastopen_request_sock) {
        // The pending Fast Open request goes with the connection.
        request_sock *req = tp->fastopen_request_sock;
        tp->fastopen_request_sock = nullptr;
        req->sk = nullptr;
    }
    WRITE_ONCE(sk->sk_shutdown, u8(RCV_SHUTDOWN | SEND_SHUTDOWN));
    // A sock that still has an owner is only reported as changed, and the owner frees it later
    // through close. A sock without one has nobody left to do so and is destroyed here.
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}

// Ends a connection for its owner, who holds the sock lock. It first picks how to part from the
// peer: silently, with a reset, or with a FIN. Then it detaches the sock, processes what arrived
// meanwhile, and decides whether the orphan may live on to finish its exchange. The reference
// taken on the way is dropped by tcp_close.
void __tcp_close(sock *sk, long timeout)
{
    bool data_was_unread = false;
    int state;
    skbuff *skb;

    WRITE_ONCE(sk->sk_shutdown, u8(RCV_SHUTDOWN | SEND_SHUTDOWN));

    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
        goto adjudge_to_death;
    }

    // Empty the receive queue, noting whether the reader missed data (RFC 2525 2.17).
    while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        // The FIN's own sequence number is not data. A segment with end_seq 1101 and a FIN holds
        // bytes up to 1100, and if read_seq is 1100 nothing was missed.
        u32 end_seq = TCP_SKB_CB(skb)->end_seq;
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
            end_seq--;
        if (after(end_seq, tcp_sk(sk)->read_seq))
            data_was_unread = true;
        __kfree_skb(skb);
    }
    sk_mem_reclaim(sk);

    // The connection had ended already, so there is nothing to tell the peer.
    if (sk->sk_state == TCP_CLOSE)
        goto adjudge_to_death;

    // In repair mode the connection goes away without a word, as it may live on elsewhere. This is
    // tested before the other cases because they would send something.
    if (unlikely(tcp_sk(sk)->repair_mode)) {
        sk->sk_prot->disconnect(sk, 0);
    } else if (data_was_unread) {
        // Unread data was thrown away: the peer must learn it (RFC 2525).
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONCLOSE);
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_active_reset(sk, sk->sk_allocation, int(SKB_DROP_REASON_TCP_CLOSE));
    } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
        // Linger with no time: abort, as after a reset.
        sk->sk_prot->disconnect(sk, 0);
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONDATA);
    } else if (tcp_close_state(sk)) {
        tcp_send_fin_or_reset(sk);
    }

    sk_stream_wait_close(sk, timeout);

adjudge_to_death:
    // The state is noted before the backlog runs, so that it can be seen below whether the
    // connection ended in between.
    state = sk->sk_state;
    // The reference keeps the memory valid for the rest of this function and in tcp_close, even if
    // processing the backlog destroys the sock.
    sock_hold(sk);
    sock_orphan(sk);

    // Bottom halves stay off and the spinlock is held, so no incoming segment can change the sock
    // while it is judged.
    local_bh_disable();
    bh_lock_sock(sk);
    // Segments queued meanwhile are processed before the sock is judged.
    __release_sock(sk);
    tcp_orphan_count_inc();

    // The backlog brought the sock to CLOSE. It was an orphan by then, so tcp_done has already
    // destroyed it, and a second destruction must not follow.
    if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
        goto out;

    if (sk->sk_state == TCP_FIN_WAIT2) {
        tcp_sock *tp = tcp_sk(sk);
        // A negative time means no waiting for the peer's FIN: the connection is reset at once.
        if (READ_ONCE(tp->fin_wait2_time) < 0) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC, int(SKB_DROP_REASON_TCP_CLOSE));
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONLINGER);
        } else {
            int tmo = tcp_fin_time(sk);
            // A long wait is split: the keepalive timer covers the part beyond the time-wait
            // length. A wait that fits is handed to a small time-wait entry, and the full sock is
            // no longer needed.
            if (tmo > int(TCP_TIMEWAIT_LEN)) {
                inet_csk_reset_keepalive_timer(sk, unsigned(tmo) - TCP_TIMEWAIT_LEN);
            } else {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
    }
    if (sk->sk_state != TCP_CLOSE) {
        // An orphan costs memory that no user can release any more, so it is reset when there are
        // too many of them or memory runs out.
        if (tcp_check_oom(sk, 0)) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC, int(SKB_DROP_REASON_TCP_CLOSE));
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONMEMORY);
        } else if (!check_net(sock_net(sk))) {
            // The namespace is going away: nothing can answer any more.
            tcp_set_state(sk, TCP_CLOSE);
        }
    }
    if (sk->sk_state == TCP_CLOSE) {
        tcp_sk(sk)->fastopen_request_sock = nullptr;
        inet_csk_destroy_sock(sk);
    }
out:
    bh_unlock_sock(sk);
    local_bh_enable();
}

void tcp_close(sock *sk, long timeout)
{
    lock_sock(sk);
    __tcp_close(sk, timeout);
    release_sock(sk);
    // A sock that holds no reference on its namespace must not have a timer running after this
    // point, so the timers are stopped with waiting for a running handler.
    if (!sk->sk_net_refcnt)
        inet_csk_clear_xmit_timers_sync(sk);
    // Drops the reference taken in __tcp_close. The sock must not be used after it.
    sock_put(sk);
}

// Breaks the connection and returns the sock to a state from which it can connect again. The peer
// is told if it may still believe in the connection, then queues, timers, estimates, counters and
// negotiated options are cleared one by one. A new per-connection field has to be reset here too,
// or its value leaks into the next connection.
int tcp_disconnect(sock *sk, int flags)
{
    inet_sock *inet = inet_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    int old_state = sk->sk_state;
    u32 seq;

    // The state changes first, so the sock is out of the tables before the rest is taken apart.
    // The decisions below use the saved old state.
    if (old_state != TCP_CLOSE)
        tcp_set_state(sk, TCP_CLOSE);

    // ABORT function of RFC 793.
    if (old_state == TCP_LISTEN) {
        inet_csk_listen_stop(sk);
    } else if (unlikely(tp->repair_mode)) {
        WRITE_ONCE(sk->sk_err, ECONNABORTED);
    } else if (tcp_need_reset(old_state)) {
        // In interrupt context the allocation for the reset must not sleep.
        tcp_send_active_reset(sk, in_softirq() || in_interrupt() ? GFP_ATOMIC : GFP_KERNEL,
                              int(SKB_DROP_REASON_TCP_CLOSE));
        WRITE_ONCE(sk->sk_err, ECONNRESET);
    } else if (tp->snd_nxt != tp->write_end_seq && (old_state == TCP_CLOSING || old_state == TCP_LAST_ACK)) {
        // The FIN was not sent yet: the peer has to be told.
        tcp_send_active_reset(sk, GFP_ATOMIC, int(SKB_DROP_REASON_TCP_CLOSE));
        WRITE_ONCE(sk->sk_err, ECONNRESET);
    } else if (old_state == TCP_SYN_SENT) {
        WRITE_ONCE(sk->sk_err, ECONNRESET);
    }

    tcp_clear_xmit_timers(sk);
    skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);
    // The unread data was just freed, so the position jumps to the end and no bytes appear to be
    // waiting.
    WRITE_ONCE(tp->read_seq, tp->rcv_nxt);
    WRITE_ONCE(tp->urg_state, 0);
    WRITE_ONCE(sk->sk_peek_off, -1);
    tcp_write_queue_purge(sk);
    tcp_fastopen_active_disable_ofo_check(sk);
    skb_rbtree_purge(&tp->ooo_queue);
    tp->ooo_last = nullptr;
    inet_dport(sk) = 0;
    inet_bhash2_reset_saddr(sk);

    WRITE_ONCE(sk->sk_shutdown, 0);
    sock_reset_flag(sk, SOCK_DONE);
    tp->srtt_us = 0;
    tp->rtt_dev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
    tp->rcv_rtt_last_ecr = 0;

    // The next connection starts beyond the old sequence space.
    seq = tp->write_end_seq + tp->peer_max_window + 2;
    // Zero is avoided as a start. Example: with write_end_seq 5000 and a largest window of 65535
    // the next connection starts at 70537, beyond anything the old peer could accept.
    if (!seq)
        seq = 1;
    WRITE_ONCE(tp->write_end_seq, seq);

    icsk->icsk_backoff = 0;
    icsk->icsk_probes_out = 0;
    icsk->icsk_probes_tstamp = 0;
    icsk->icsk_rto = TCP_TIMEOUT_INIT;
    icsk->icsk_rto_min = TCP_RTO_MIN;
    icsk->icsk_delack_max = TCP_DELACK_MAX;
    tp->ssthresh = TCP_INFINITE_SSTHRESH;
    tcp_snd_cwnd_set(tp, TCP_INIT_CWND);
    tp->cwnd_count = 0;
    tp->cwnd_limited = 0;
    tp->max_unacked_segs = 0;
    tp->window_clamp = 0;
    tp->delivered_segs = 0;
    tp->delivered_ce_segs = 0;
    tp->received_ce_segs = 0;
    tp->received_ect1_bytes = tp->received_ect0_bytes = tp->received_ce_bytes = 0;
    tp->delivered_ect1_bytes = tp->delivered_ect0_bytes = tp->delivered_ce_bytes = 0;
    tp->ce_pending = 0;
    tp->prev_ecnfield = 0;
    tp->accecn_minlen = 0;
    tp->accecn_opt_demand = 0;
    tp->est_ecnfield = 0;
    tp->saw_accecn_option = 0;
    tp->accecn_fail_mode = 0;
    tp->syn_ect_received = 0;
    tp->pkts_acked_ewma = 0;
    tp->ecn_state = 0;
    // The release hook may still need its private data, so it runs before that area is cleared.
    if (icsk->icsk_ca_initialized && icsk->icsk_ca_ops && icsk->icsk_ca_ops->release)
        icsk->icsk_ca_ops->release(sk);
    memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
    icsk->icsk_ca_initialized = 0;
    tcp_set_ca_state(sk, TCP_CA_Open);
    tp->sack_reneged = 0;
    tcp_clear_retrans(tp);
    tp->total_retrans_segs = 0;

    // Clears the whole acknowledgement state, so the estimate of the peer's segment size has to be
    // set again right after.
    memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));
    icsk->icsk_ack.rcv_mss = 88; // the smallest estimate of the peer's MSS
    // Wipes what was negotiated with the old peer, and with it a user limit set through
    // TCP_MAXSEG, which is kept in the same structure.
    memset(&tp->rx_opts, 0, sizeof(tp->rx_opts));
    // The cached route led to the old destination, so the next connection must look up its own.
    sk_dst_reset(sk);
    if (tp->stored_syn) {
        kfree(tp->stored_syn);
        tp->stored_syn = nullptr;
    }

    tp->compressed_acks = 0;
    tp->segs_received = 0;
    tp->segs_sent = 0;
    tp->sent_bytes = 0;
    tp->acked_bytes = 0;
    tp->received_bytes = 0;
    tp->retrans_bytes = 0;
    tp->data_segs_received = 0;
    tp->data_segs_sent = 0;
    tp->dsack_block.start_seq = tp->dsack_block.end_seq = 0;
    tp->dsack_count = 0;
    tp->reorder_events = 0;
    tp->retrans_segs = 0;
    tp->sacked_segs = 0;
    tp->tlp_end_seq = 0;
    tp->last_oow_ack_time = 0;
    tp->plb_rehash_count = 0;
    tp->ooo_packets = 0;
    tp->app_limited_mark = ~0u;
    tp->delivery_app_limited = 1;
    tp->rack_mstamp_us = 0;
    tp->rack_end_seq = 0;
    tp->rack_reo_steps = 1;
    tp->syn_data_acked = 0;
    tp->fastopen_child = 0;

    tp->fastopen_request_sock = nullptr;
    if (tp->client_fastopen) {
        kfree(tp->client_fastopen);
        tp->client_fastopen = nullptr;
    }
    tp->fastopen_client_fail = 0;

    // A sock that keeps its local port must still own the bind bucket for it.
    WARN_ON(inet_num(sk) && !icsk->icsk_bind_hash);

    // The sock's share of the page used by the copy path is given back. Segments that still use
    // the page hold references of their own.
    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
        sk->sk_frag.offset = 0;
    }
    (void)inet;
    // Comes last, so that whoever is woken by the error finds the sock fully reset.
    sk_error_report(sk);
    return 0;
}

// Ends a connection from outside its owner. What sk points to depends on the state: for a request
// or a time-wait entry it is a smaller object, so these are dealt with before any lock or field of
// a full sock is used.
int tcp_abort(sock *sk, int err)
{
    int state = READ_ONCE(sk->sk_state);
    if (state == TCP_NEW_SYN_RECV) {
        request_sock *req = inet_reqsk(sk);
        local_bh_disable();
        inet_csk_reqsk_queue_drop(req->rsk_listener, req);
        local_bh_enable();
        return 0;
    }
    if (state == TCP_TIME_WAIT) {
        tw_sock *tw = inet_twsk(sk);
        // The call below gives up a reference, so one is taken first and the caller's own count
        // stays as it was.
        refcount_inc(&tw->__tw_common.skc_refcnt);
        inet_twsk_deschedule_put(tw);
        return 0;
    }

    lock_sock(sk);
    // The state is read again under the lock, because the connection may have ended since the
    // first look. The caller then learns that there was nothing to abort.
    if (sk->sk_state == TCP_CLOSE) {
        release_sock(sk);
        return -ENOENT;
    }
    // After this the state is CLOSE, so the reset test below is false for a listener and no packet
    // is sent for it.
    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
    }

    // Keeps incoming segments away between the reset and the end of the sock, so the state tested
    // is the state acted on.
    local_bh_disable();
    bh_lock_sock(sk);
    if (tcp_need_reset(sk->sk_state))
        tcp_send_active_reset(sk, GFP_ATOMIC, int(SKB_DROP_REASON_TCP_CLOSE));
    tcp_done_with_error(sk, err);
    bh_unlock_sock(sk);
    local_bh_enable();
    release_sock(sk);
    return 0;
}

} // namespace vorel
