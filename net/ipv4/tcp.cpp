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
#include <vorel/tcp_fastopen.h>
#include <vorel/tcp_input.h>
#include <vorel/xarray.h>

namespace vorel {

constinit inet_hash_tables tcp_global_tables = {};
constinit atomic_long_t tcp_charged_pages = {};
constinit atomic_t tcp_socket_count = {};
constinit unsigned long tcp_pressure_start = 0;
constinit long tcp_orphan_counter = 0;
constinit long tcp_orphan_sample = 0;
constinit unsigned long thash_entries = 0;

static constinit timer_list tcp_orphan_timer = {};

// ---- a sock's start ---------------------------------------------------------------------------------

void tcp_init_sock(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    const net *n = sock_net(sk);

    tp->ooo_queue = rbtree_root{};
    tp->rtx_queue = rbtree_root{};
    tcp_init_xmit_timers(sk);
    INIT_LIST_HEAD(&tp->small_queue_link);
    INIT_LIST_HEAD(&tp->sent_time_list);

    icsk->icsk_rto = TCP_TIMEOUT_INIT;
    icsk->icsk_rto_max = u32(msecs_to_jiffies(u32(READ_ONCE(n->ipv4.sysctl_tcp_rto_max_ms))));
    icsk->icsk_rto_min = u32(usecs_to_jiffies(u32(READ_ONCE(n->ipv4.sysctl_tcp_rto_min_us))));
    icsk->icsk_delack_max = TCP_DELACK_MAX;
    tp->rtt_dev_us = 1000000;
    minmax_reset(&tp->min_rtt_filter, u32(jiffies), ~0u);

    tp->cwnd = TCP_INIT_CWND;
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
    tp->rcv_scaling_ratio = 128;

    if (sk->sk_socket)
        set_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
    atomic_inc(&tcp_socket_count);
    xa_init_flags(&tp->frag_ids, XA_FLAGS_ALLOC1);
}

void tcp_set_state(sock *sk, int state)
{
    int oldstate = sk->sk_state;
    net *n = sock_net(sk);
    unsigned long flags;
    local_irq_save(flags);
    if (state == TCP_ESTABLISHED) {
        if (oldstate != TCP_ESTABLISHED)
            TCP_INC_STATS(n, TCP_MIB_CURRESTAB);
    } else if (state == TCP_CLOSE_WAIT && oldstate == TCP_SYN_RECV) {
        TCP_INC_STATS(n, TCP_MIB_CURRESTAB);
    } else {
        if (state == TCP_CLOSE) {
            if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
                TCP_INC_STATS(n, TCP_MIB_ESTABRESETS);
            local_irq_restore(flags);
            sk->sk_prot->unhash(sk);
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
    if (READ_ONCE(tcp_pressure_start))
        return;
    unsigned long val = jiffies;
    if (!val)
        val--;
    unsigned long expected = 0;
    if (__atomic_compare_exchange_n(&tcp_pressure_start, &expected, val, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPMEMORYPRESSURES);
}

void tcp_leave_memory_pressure(sock *sk)
{
    if (!READ_ONCE(tcp_pressure_start))
        return;
    unsigned long val = xchg(&tcp_pressure_start, 0ul);
    if (val)
        NET_ADD_STATS(sock_net(sk), EXT_MIB_TCPMEMORYPRESSURESCHRONO, jiffies_to_msecs(jiffies - val));
}

bool tcp_under_memory_pressure(const sock *sk)
{
    if (sk->__sk_common.skc_bypass_prot_mem)
        return false;
    return READ_ONCE(tcp_pressure_start) != 0;
}

u32 tcp_notsent_lowat(const tcp_sock *tp)
{
    u32 val = READ_ONCE(tp->unsent_lowat);
    return val ? val : READ_ONCE(sock_net(&tp->inet_conn.icsk_inet.sk)->ipv4.sysctl_tcp_notsent_lowat);
}

bool tcp_stream_memory_free(const sock *sk, int wake)
{
    const tcp_sock *tp = tcp_sk(sk);
    u32 notsent_bytes = READ_ONCE(tp->write_end_seq) - READ_ONCE(tp->snd_nxt);
    return u64(notsent_bytes) << wake < tcp_notsent_lowat(tp);
}

void sk_forced_mem_schedule(sock *sk, int size)
{
    int delta = size - sk->sk_forward_alloc;
    if (delta <= 0)
        return;
    int amt = int((unsigned(delta) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    sk->sk_forward_alloc += amt << PAGE_SHIFT;
    if (!sk->__sk_common.skc_bypass_prot_mem)
        atomic_long_add(amt, &tcp_charged_pages);
}

int tcp_wmem_schedule(sock *sk, int copy)
{
    if (copy <= sk->sk_forward_alloc || __sk_mem_schedule(sk, copy, SK_MEM_SEND))
        return copy;
    // A sock below its guaranteed share is charged anyway.
    int left = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[0]) - sk->sk_wmem_queued;
    if (left > 0)
        sk_forced_mem_schedule(sk, left < copy ? left : copy);
    return copy < sk->sk_forward_alloc ? copy : sk->sk_forward_alloc;
}

// ---- orphans and out of memory ----------------------------------------------------------------------

int tcp_orphan_count_sum()
{
    long total = READ_ONCE(tcp_orphan_counter);
    return total > 0 ? int(total) : 0;
}
void tcp_orphan_count_inc() { WRITE_ONCE(tcp_orphan_counter, tcp_orphan_counter + 1); }
void tcp_orphan_count_dec() { WRITE_ONCE(tcp_orphan_counter, tcp_orphan_counter - 1); }

void tcp_orphan_update(timer_list *t)
{
    WRITE_ONCE(tcp_orphan_sample, long(tcp_orphan_count_sum()));
    mod_timer(t, jiffies + 100);
}

bool tcp_too_many_orphans(int shift)
{
    return u64(READ_ONCE(tcp_orphan_sample)) << shift > u64(READ_ONCE(sysctl_tcp_max_orphans));
}

bool tcp_out_of_memory(const sock *sk)
{
    long charged = atomic_long_read(&tcp_charged_pages);
    if (charged < 0)
        charged = 0;
    return sk->sk_wmem_queued > SOCK_MIN_SNDBUF && charged > READ_ONCE(sysctl_tcp_mem[2]);
}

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
    const tcp_sock *tp = tcp_sk(sk);
    if ((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)))
        return 0;
    u32 read_seq = READ_ONCE(tp->read_seq), rcv_nxt = READ_ONCE(tp->rcv_nxt);
    u16 urg = READ_ONCE(tp->urg_state);
    u32 urg_seq = READ_ONCE(tp->urg_seq);
    if (urg && !sock_flag(sk, SOCK_URGINLINE) && !before(urg_seq, read_seq) && before(urg_seq, rcv_nxt))
        return int(urg_seq - read_seq);
    int answ = int(rcv_nxt - read_seq);
    if (answ && sock_flag(sk, SOCK_DONE))
        answ--;
    return answ;
}

int tcp_peek_len(socket *sock) { return tcp_inq(sock->sk); }

// Free send space of at least half what is queued, and the stream's unsent limit not reached.
static bool tcp_poll_writable(sock *sk)
{
    int queued = READ_ONCE(sk->sk_wmem_queued);
    int sndbuf = READ_ONCE(sk->sk_sndbuf);
    return sndbuf - queued >= (queued >> 1) && queued < sndbuf && tcp_stream_memory_free(sk, 1);
}

unsigned int tcp_poll(file *file, socket *sock, poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    const tcp_sock *tp = tcp_sk(sk);
    poll_wait(file, &sock->wq.wait, wait);

    int state = READ_ONCE(sk->sk_state);
    if (state == TCP_LISTEN)
        return reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? 0 : POLLIN | POLLRDNORM;

    unsigned int mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    if (shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN) || state == TCP_CLOSE)
        mask |= POLLHUP;
    if (shutdown & RCV_SHUTDOWN)
        mask |= POLLIN | POLLRDNORM | POLLRDHUP;

    if (state == TCP_SYN_SENT) {
        if (tp->fastopen_connect && inet_test_bit(inet_sk(sk), INET_FLAGS_DEFER_CONNECT))
            mask |= POLLOUT | POLLWRNORM;
    } else if (state != TCP_SYN_RECV || READ_ONCE(tp->fastopen_request_sock)) {
        int target = READ_ONCE(sk->sk_rcvlowat);
        if (target < 1)
            target = 1;
        u16 urg = READ_ONCE(tp->urg_state);
        u32 read_seq = READ_ONCE(tp->read_seq), rcv_nxt = READ_ONCE(tp->rcv_nxt);
        if (READ_ONCE(tp->urg_seq) == read_seq && !sock_flag(sk, SOCK_URGINLINE) && urg)
            target++;
        s32 avail = s32(rcv_nxt - read_seq);
        bool readable = false;
        if (avail > 0) {
            u32 wnd_left = READ_ONCE(tp->rcv_wnd_base) + READ_ONCE(tp->rcv_wnd) - rcv_nxt;
            readable = avail >= target || tcp_under_memory_pressure(sk) ||
                       u64(atomic_read(&sk->sk_rmem_alloc)) * 8 > u64(READ_ONCE(sk->sk_rcvbuf)) * 7 ||
                       wnd_left <= inet_csk(sk)->icsk_ack.rcv_mss;
        }
        if (!readable && sk->sk_prot->sock_is_readable)
            readable = sk->sk_prot->sock_is_readable(sk);
        if (readable)
            mask |= POLLIN | POLLRDNORM;

        if (!(shutdown & SEND_SHUTDOWN)) {
            if (tcp_poll_writable(sk)) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                sk_wq_assign_bit(sk, SOCKWQ_ASYNC_NOSPACE, true);
                sk_set_nospace(sk);
                smp_mb();
                if (tcp_poll_writable(sk))
                    mask |= POLLOUT | POLLWRNORM;
            }
        } else {
            mask |= POLLOUT | POLLWRNORM;
        }
        if (urg & TCP_URG_VALID)
            mask |= POLLPRI;
    }
    smp_rmb();
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR;
    return mask;
}

int tcp_ioctl(sock *sk, int cmd, int *karg)
{
    const tcp_sock *tp = tcp_sk(sk);
    int answ;
    switch (cmd) {
    case SIOCINQ: {
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        bool slow = __lock_sock_fast(sk);
        answ = tcp_inq(sk);
        unlock_sock_fast(sk, slow);
        break;
    }
    case SIOCATMARK:
        answ = READ_ONCE(tp->urg_state) && READ_ONCE(tp->urg_seq) == READ_ONCE(tp->read_seq);
        break;
    case SIOCOUTQ:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        if ((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)))
            answ = 0;
        else
            answ = int(READ_ONCE(tp->write_end_seq) - tp->snd_una);
        break;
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
    long limit = long(pages / 16);
    if (limit < 128)
        limit = 128;
    sysctl_tcp_mem[0] = limit / 4 * 3;
    sysctl_tcp_mem[1] = limit;
    sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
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
    atomic_set(&tcp_socket_count, 0);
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

    sysctl_tcp_max_orphans = int((mask + 1) / 2);
    tcp_size_memory_limits(nr_free_buffer_pages());

    pr_info("Hash tables configured (established %u bind %u)\n", mask + 1, tcp_global_tables.bhash_size);

    tcp_v4_init();
    BUG_ON(tcp_register_congestion_control(&tcp_reno) != 0);
    tcp_tsq_work_init();
}

} // namespace vorel

namespace vorel {

// ---- socket options ------------------------------------------------------------------------------------
// The TCP level knows the congestion control and the upper-layer protocol by name; the other
// TCP options are not built.  Other levels go to the family.

int tcp_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level != SOL_TCP)
        return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
    if (optname != TCP_CONGESTION && optname != TCP_ULP)
        return -ENOPROTOOPT;
    char name[TCP_CA_NAME_MAX];
    if (int(optlen) < 1)
        return -EINVAL;
    size_t len = optlen < sizeof(name) - 1 ? optlen : sizeof(name) - 1;
    if (copy_from_sockptr(name, optval, len))
        return -EFAULT;
    name[len] = '\0';
    lock_sock(sk);
    int err = optname == TCP_CONGESTION
                  ? tcp_set_congestion_control(sk, name, true, sockopt_capable(CAP_NET_ADMIN))
                  : tcp_set_ulp(sk, name);
    release_sock(sk);
    return err;
}

int tcp_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level != SOL_TCP)
        return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
    int len;
    if (copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    const inet_conn_sock *icsk = inet_csk(sk);
    const char *name;
    if (optname == TCP_CONGESTION)
        name = icsk->icsk_ca_ops ? icsk->icsk_ca_ops->name : "";
    else if (optname == TCP_ULP)
        name = icsk->icsk_ulp_ops ? icsk->icsk_ulp_ops->name : nullptr;
    else
        return -ENOPROTOOPT;
    if (!name) {
        len = 0;
        return copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
    }
    if (len > int(TCP_CA_NAME_MAX))
        len = int(TCP_CA_NAME_MAX);
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, name, size_t(len)))
        return -EFAULT;
    return 0;
}

// ---- ending connections -----------------------------------------------------------------------------

// The close-state table: the new state in the low 4 bits, 0x80 when a FIN must be sent.
static constexpr u8 TCP_ACTION_FIN = 0x80, TCP_STATE_MASK = 0x0f;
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

int tcp_close_state(sock *sk)
{
    int next = new_state[sk->sk_state & 0xf];
    tcp_set_state(sk, next & TCP_STATE_MASK);
    return next & TCP_ACTION_FIN;
}

void tcp_shutdown(sock *sk, int how)
{
    if (!(how & SEND_SHUTDOWN))
        return;
    // A FIN only when the connection has been or is being established.
    if ((1 << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_SYN_SENT) | TCPF(TCP_CLOSE_WAIT))) {
        if (tcp_close_state(sk))
            tcp_send_fin(sk);
    }
}

static inline bool tcp_need_reset(int state)
{
    return (1 << state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT) | TCPF(TCP_FIN_WAIT1) |
                           TCPF(TCP_FIN_WAIT2) | TCPF(TCP_SYN_RECV));
}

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
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}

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
        u32 end_seq = TCP_SKB_CB(skb)->end_seq;
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
            end_seq--;
        if (after(end_seq, tcp_sk(sk)->read_seq))
            data_was_unread = true;
        __kfree_skb(skb);
    }
    sk_mem_reclaim(sk);

    if (sk->sk_state == TCP_CLOSE)
        goto adjudge_to_death;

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
        tcp_send_fin(sk);
    }

    sk_stream_wait_close(sk, timeout);

adjudge_to_death:
    state = sk->sk_state;
    sock_hold(sk);
    sock_orphan(sk);

    local_bh_disable();
    bh_lock_sock(sk);
    // Segments queued meanwhile are processed before the sock is judged.
    __release_sock(sk);
    tcp_orphan_count_inc();

    if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
        goto out;

    if (sk->sk_state == TCP_FIN_WAIT2) {
        tcp_sock *tp = tcp_sk(sk);
        if (READ_ONCE(tp->fin_wait2_time) < 0) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC, int(SKB_DROP_REASON_TCP_CLOSE));
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONLINGER);
        } else {
            int tmo = tp->fin_wait2_time ? tp->fin_wait2_time : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fin_timeout);
            const u32 rto = inet_csk(sk)->icsk_rto;
            int rto35 = int((rto << 2) - (rto >> 1));
            if (tmo < rto35)
                tmo = rto35;
            if (tmo > int(TCP_TIMEWAIT_LEN)) {
                inet_csk_reset_keepalive_timer(sk, unsigned(tmo) - TCP_TIMEWAIT_LEN);
            } else {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
    }
    if (sk->sk_state != TCP_CLOSE) {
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
    if (!sk->sk_net_refcnt)
        inet_csk_clear_xmit_timers_sync(sk);
    sock_put(sk);
}

int tcp_disconnect(sock *sk, int flags)
{
    inet_sock *inet = inet_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    int old_state = sk->sk_state;
    u32 seq;

    if (old_state != TCP_CLOSE)
        tcp_set_state(sk, TCP_CLOSE);

    // ABORT function of RFC 793.
    if (old_state == TCP_LISTEN) {
        inet_csk_listen_stop(sk);
    } else if (unlikely(tp->repair_mode)) {
        WRITE_ONCE(sk->sk_err, ECONNABORTED);
    } else if (tcp_need_reset(old_state)) {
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
    if (icsk->icsk_ca_initialized && icsk->icsk_ca_ops && icsk->icsk_ca_ops->release)
        icsk->icsk_ca_ops->release(sk);
    memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
    icsk->icsk_ca_initialized = 0;
    tcp_set_ca_state(sk, TCP_CA_Open);
    tp->sack_reneged = 0;
    tcp_clear_retrans(tp);
    tp->total_retrans_segs = 0;

    memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));
    icsk->icsk_ack.rcv_mss = 88; // the smallest estimate of the peer's MSS
    memset(&tp->rx_opts, 0, sizeof(tp->rx_opts));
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

    WARN_ON(inet_num(sk) && !icsk->icsk_bind_hash);

    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
        sk->sk_frag.offset = 0;
    }
    (void)inet;
    sk_error_report(sk);
    return 0;
}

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
        refcount_inc(&tw->__tw_common.skc_refcnt);
        inet_twsk_deschedule_put(tw);
        return 0;
    }

    lock_sock(sk);
    if (sk->sk_state == TCP_CLOSE) {
        release_sock(sk);
        return -ENOENT;
    }
    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
    }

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
