// The options of level SOL_SOCKET served for every family: setting and reading them, the
// receive and send time-outs in both value layouts, receive timestamps and the timestamping
// configuration, the peer's credentials, and the socket-level control messages of one send.
#include <vorel/tcp.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/filter.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/pid.h>
#include <vorel/pidfs.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/sock.h>
#include <vorel/sock_reuseport.h>
#include <vorel/sock_diag.h>
#include <vorel/string.h>
#include <vorel/time.h>
#include <vorel/user_namespace.h>

namespace vorel {

namespace {

// Seconds from which a linger time or a time-out means "wait for ever" (the jiffies, at 1000 a
// second, would reach the maximal time-out).
constexpr long LINGER_MAX_SECONDS = MAX_SCHEDULE_TIMEOUT_SOCK / 1000;
// One second less than the linger bound: a time-out's microseconds can round up to a full extra
// second, which must still fit below MAX_SCHEDULE_TIMEOUT_SOCK.
constexpr long TIMEOUT_MAX_SECONDS = MAX_SCHEDULE_TIMEOUT_SOCK / 1000 - 1;

// A value record advanced by off bytes.
sockptr_t sockptr_at(sockptr_t p, size_t off) { return {static_cast<u8 *>(p.ptr) + off, p.is_kernel}; }

// The capability is looked up in the user namespace that owns the sock's network namespace, not in
// that of the caller.
bool net_capable_in(const sock *sk, int cap) { return sockopt_ns_capable(sock_net(sk)->owner_user_ns, cap); }

void sk_scm_flag_set(sock *sk, u8 bit, bool on)
{
    // Several options share this one byte and the update is a load followed by a store, so it
    // relies on the owner lock that sk_setsockopt_locked runs under.
    if (on)
        sk->sk_scm_flags |= bit;
    else
        sk->sk_scm_flags &= u8(~bit);
}

// The send-buffer rule: doubled for the packets' overhead, at least the smallest buffer; the
// writers waiting for space hear of it.
void sock_set_sndbuf(sock *sk, unsigned int val)
{
    // Keeps the doubling inside an int: 0x3FFFFFFF becomes 0x7FFFFFFE, while one more would turn
    // negative.
    if (val > 0x3FFFFFFFu)
        val = 0x3FFFFFFF;
    // Marks the size as the user's choice, after which sk_stream_moderate_sndbuf leaves it alone
    // even under memory pressure.
    sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    int v = int(val * 2);
    WRITE_ONCE(sk->sk_sndbuf, v < SOCK_MIN_SNDBUF ? SOCK_MIN_SNDBUF : v);
    sk->sk_write_space(sk);
}

// Reports through ret, which is written only on failure, so the caller must have set it to 0.
// Switching lingering off clears the flag and keeps the stored time.
void sock_set_linger(sock *sk, sockptr_t optval, unsigned int optlen, int *ret)
{
    struct linger ling;
    if (optlen < sizeof(ling)) {
        *ret = -EINVAL;
        return;
    }
    if (copy_from_sockptr(&ling, optval, sizeof(ling))) {
        *ret = -EFAULT;
        return;
    }
    if (!ling.l_onoff) {
        sock_reset_flag(sk, SOCK_LINGER);
        return;
    }
    // The time is stored in jiffies, 1000 a second: 5 seconds become 5000.
    if (unsigned(ling.l_linger) < unsigned(LINGER_MAX_SECONDS))
        WRITE_ONCE(sk->sk_lingertime, long(ling.l_linger) * 1000);
    else
        WRITE_ONCE(sk->sk_lingertime, MAX_SCHEDULE_TIMEOUT_SOCK);
    sock_set_flag(sk, SOCK_LINGER);
}

int sock_set_txtime(sock *sk, sockptr_t optval, unsigned int optlen)
{
    sock_txtime t;
    // The length must match exactly, and each test comes before the first store, so a refused
    // request leaves the former clock and flags in place.
    if (optlen != sizeof(t))
        return -EINVAL;
    if (copy_from_sockptr(&t, optval, sizeof(t)))
        return -EFAULT;
    if (t.flags & ~u32(SOF_TXTIME_DEADLINE_MODE | SOF_TXTIME_REPORT_ERRORS))
        return -EINVAL;
    // Tested before the clock is known to be supported: without CAP_NET_ADMIN an unknown clock
    // gives -EPERM, with it -EINVAL.
    if (t.clockid != CLOCK_MONOTONIC && !net_capable_in(sk, CAP_NET_ADMIN))
        return -EPERM;
    if (t.clockid != CLOCK_REALTIME && t.clockid != CLOCK_MONOTONIC && t.clockid != CLOCK_TAI)
        return -EINVAL;
    sock_valbool_flag(sk, SOCK_TXTIME, 1);
    sk->sk_clockid = u8(t.clockid);
    sk->sk_txtime_bits = u8(t.flags);
    return 0;
}

int sock_set_max_pacing_rate(sock *sk, int val)
{
    // 32 bits of rate: all ones means unlimited.
    unsigned long rate = unsigned(val) == ~0u ? ~0ul : unsigned(val);
    // Moves the status only from none to needed; a sock whose pacing is already arranged in
    // another way keeps its status. Unlimited asks for no pacing at all.
    if (rate != ~0ul)
        cmpxchg(&sk->sk_pacing_status, u32(SK_PACING_NONE), u32(SK_PACING_NEEDED));
    WRITE_ONCE(sk->sk_max_pacing_rate, rate);
    // A current rate above the new maximum is lowered at once; one below it is left, so raising
    // the maximum does not speed up the sock here.
    if (READ_ONCE(sk->sk_pacing_rate) > rate)
        WRITE_ONCE(sk->sk_pacing_rate, rate);
    return 0;
}

int sock_set_busy_budget(sock *sk, int val)
{
    // Keeping or lowering the budget needs no privilege. The order decides the error: 70000 gives
    // -EPERM without the capability and -EINVAL with it, and a negative value passes this test and
    // fails the next.
    if (val > READ_ONCE(sk->sk_busy_poll_budget) && !sockopt_capable(CAP_NET_ADMIN))
        return -EPERM;
    if (unsigned(val) > 65535u)
        return -EINVAL;
    WRITE_ONCE(sk->sk_busy_poll_budget, u16(val));
    return 0;
}

int sock_set_txrehash(sock *sk, int val)
{
    if (!sk_is_tcp(sk))
        return -EOPNOTSUPP;
    if (val < -1 || val > 1)
        return -EINVAL;
    // The namespace default is copied now, so a later change of it does not reach this sock.
    if (val == -1)
        val = READ_ONCE(sock_net(sk)->txrehash);
    WRITE_ONCE(sk->sk_txrehash, u8(val));
    return 0;
}

int sock_reserve_memory(sock *sk, int bytes)
{
    if (bytes < 0)
        return -EINVAL;
    if (bytes == sk->sk_reserved_mem)
        return 0;
    // Raising the reservation would charge a memory controller, which this system lacks.
    if (bytes > sk->sk_reserved_mem)
        return -EOPNOTSUPP;
    // The reservation shrinks by whole pages: going from 10000 to 5000 with 4096-byte pages
    // releases 4096 and leaves 5904, a little more than was asked for.
    int release = (sk->sk_reserved_mem - bytes) & ~int(PAGE_SIZE - 1);
    WRITE_ONCE(sk->sk_reserved_mem, sk->sk_reserved_mem - release);
    // A smaller reservation holds back less of sk_forward_alloc, so pages may now be free to
    // return to the protocol.
    sk_mem_reclaim(sk);
    return 0;
}

// A timestamping request as the option's value carries it: the full record, or flags alone.
int sock_read_timestamping(so_timestamping *ts, sockptr_t optval, unsigned int optlen, int val)
{
    // A value of another length is taken as flags alone, from the int that sk_setsockopt has
    // already read; that caller has made sure there are at least that many bytes.
    if (optlen == sizeof(*ts)) {
        if (copy_from_sockptr(ts, optval, sizeof(*ts)))
            return -EFAULT;
    } else {
        ts->flags = val;
        ts->bind_phc = 0;
    }
    return 0;
}

int sock_timestamping_bind_phc(sock *sk, int)
{
    // No device of this system has a hardware clock with virtual clocks: when the sock is bound
    // to a device there is nothing bind_phc may name.
    if (!sk->sk_bound_dev_if) {
        pr_err("sock: %s: sock not bind to device\n", "sock_timestamping_bind_phc");
        return -EOPNOTSUPP;
    }
    return -EINVAL;
}

} // namespace

// ---- Time-outs and timestamps -----------------------------------------------------------------

int sock_copy_user_timeval(__kernel_sock_timeval *tv, sockptr_t optval, unsigned int optlen, bool old_timeval)
{
    // The old layout is widened into the new one, so the callers handle a single form. A longer
    // value is accepted and its excess ignored.
    if (old_timeval) {
        sock_timeval_old o;
        if (optlen < sizeof(o))
            return -EINVAL;
        if (copy_from_sockptr(&o, optval, sizeof(o)))
            return -EFAULT;
        tv->tv_sec = o.tv_sec;
        tv->tv_usec = o.tv_usec;
    } else {
        if (optlen < sizeof(*tv))
            return -EINVAL;
        if (copy_from_sockptr(tv, optval, sizeof(*tv)))
            return -EFAULT;
    }
    return 0;
}

// Turns a time into jiffies and stores it in one write, which lets the option run without the
// owner lock. On an error *timeo_p keeps its former value.
int sock_set_timeout(long *timeo_p, sockptr_t optval, unsigned int optlen, bool old_timeval)
{
    __kernel_sock_timeval tv;
    int err = sock_copy_user_timeval(&tv, optval, optlen, old_timeval);
    if (err)
        return err;
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
        return -EDOM;
    if (tv.tv_sec < 0) {
        // Shared by all callers and changed without a lock, so the limit of ten messages is
        // approximate.
        static int warned;
        // A negative time is not an error: it is stored as 0, which means not waiting at all.
        WRITE_ONCE(*timeo_p, 0L);
        if (warned < 10 && printk_ratelimit()) {
            warned++;
            pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout", current->comm,
                    task_pid_nr(current));
        }
        return 0;
    }
    // A time of exactly zero means waiting for ever, as does one too large for the conversion.
    // Microseconds round up, so a short time does not become no wait: 1 s and 500001 us give 1000
    // + 501 = 1501.
    long val = MAX_SCHEDULE_TIMEOUT_SOCK;
    if ((tv.tv_sec || tv.tv_usec) && tv.tv_sec < TIMEOUT_MAX_SECONDS)
        val = long(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
    WRITE_ONCE(*timeo_p, val);
    return 0;
}

// The reverse of sock_set_timeout: 1501 reads back as 1 s and 501000 us, and no limit as two
// zeros. optval must be kernel memory, since it is filled with memcpy; the result is the number of
// bytes written.
int sock_get_timeout(long timeo, void *optval, bool old_timeval)
{
    s64 sec = 0, usec = 0;
    if (timeo != MAX_SCHEDULE_TIMEOUT_SOCK) {
        sec = timeo / 1000;
        usec = (timeo % 1000) * 1000;
    }
    if (old_timeval) {
        sock_timeval_old o = {s32(sec), s32(usec)};
        memcpy(optval, &o, sizeof(o));
        return int(sizeof(o));
    }
    __kernel_sock_timeval tv = {sec, usec};
    memcpy(optval, &tv, sizeof(tv));
    return int(sizeof(tv));
}

void sock_enable_timestamp(sock *sk, sock_flags flag)
{
    if (sock_flag(sk, flag))
        return;
    // netstamp_needed counts socks, not flags: the first timestamp flag of a sock adds one and a
    // second adds nothing.
    unsigned long previous = sk->sk_flags & SK_FLAGS_TIMESTAMP;
    sock_set_flag(sk, flag);
    if (!previous && (sk->sk_flags & SK_FLAGS_TIMESTAMP) && sock_needs_netstamp(sk))
        atomic_inc(&netstamp_needed);
}

void sock_disable_timestamp(sock *sk, unsigned long flags)
{
    // Here flags is a mask, whereas sock_enable_timestamp takes a bit number. Leaving when none of
    // the bits is set keeps a repeated call from lowering netstamp_needed a second time.
    if (!(sk->sk_flags & flags))
        return;
    sk->sk_flags &= ~flags;
    if (!(sk->sk_flags & SK_FLAGS_TIMESTAMP) && sock_needs_netstamp(sk))
        atomic_dec(&netstamp_needed);
}

void sock_set_timestamp(sock *sk, int optname, bool valbool)
{
    bool new_layout = optname == SO_TIMESTAMP_NEW || optname == SO_TIMESTAMPNS_NEW;
    bool ns = optname == SO_TIMESTAMPNS_OLD || optname == SO_TIMESTAMPNS_NEW;
    // Nanoseconds are a refinement of the first flag: a nanosecond option sets both, a plain one
    // clears the second, and switching off through one of the four names clears both.
    sock_valbool_flag(sk, SOCK_RCVTSTAMP, valbool);
    sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, valbool && ns);
    if (valbool) {
        sock_valbool_flag(sk, SOCK_TSTAMP_NEW, new_layout);
        sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    }
}

// Checks which flags go together, fixes the starting point of the stamp numbers and then stores
// the flags. The receive flag is passed through the enable and disable helpers so that
// netstamp_needed stays in step.
int sock_set_timestamping(sock *sk, int optname, so_timestamping ts)
{
    u32 val = u32(ts.flags);
    if (val & ~u32(SOF_TIMESTAMPING_MASK))
        return -EINVAL;
    if ((val & SOF_TIMESTAMPING_OPT_ID_TCP) && !(val & SOF_TIMESTAMPING_OPT_ID))
        return -EINVAL;
    // The key is set just when numbering is switched on; repeating the option with OPT_ID already
    // active does not restart the numbers.
    if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)) {
        // TCP socks number their stamps from their byte sequence, which only a connected sock
        // has: the write sequence with OPT_ID_TCP, else the first unacknowledged byte.  Other
        // socks count from 0.
        if (sk_is_tcp(sk)) {
            if ((1u << sk->sk_state) & ((1u << TCP_CLOSE) | (1u << TCP_LISTEN)))
                return -EINVAL;
            const tcp_sock *tp = tcp_sk(sk);
            WRITE_ONCE(sk->sk_tskey, (val & SOF_TIMESTAMPING_OPT_ID_TCP) ? READ_ONCE(tp->write_end_seq)
                                                                          : READ_ONCE(tp->snd_una));
        } else {
            WRITE_ONCE(sk->sk_tskey, 0u);
        }
    }
    if ((val & SOF_TIMESTAMPING_OPT_STATS) && !(val & SOF_TIMESTAMPING_OPT_TSONLY))
        return -EINVAL;
    if (val & SOF_TIMESTAMPING_BIND_PHC) {
        // The helper returns an error on both of its paths, so a request with this bit ends here
        // and sk_tsflags keeps its former value.
        int ret = sock_timestamping_bind_phc(sk, ts.bind_phc);
        if (ret)
            return ret;
    }
    WRITE_ONCE(sk->sk_tsflags, val);
    sock_valbool_flag(sk, SOCK_TSTAMP_NEW, optname == SO_TIMESTAMPING_NEW);
    sock_valbool_flag(sk, SOCK_TIMESTAMPING_ANY, val & (SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RAW_HARDWARE));
    if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
        sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    else
        sock_disable_timestamp(sk, 1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
    return 0;
}

// Doubled for the packets' overhead (the value read back is the doubled one), at least the
// smallest buffer; then the family hears of the new size.
void __sock_set_rcvbuf(sock *sk, int val)
{
    // A negative value is huge when read as unsigned, so it is clamped to the largest size as
    // well; the doubled result still fits an int.
    if (unsigned(val) > 0x3FFFFFFFu)
        val = 0x3FFFFFFF;
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    int v = 2 * val;
    WRITE_ONCE(sk->sk_rcvbuf, v < SOCK_MIN_RCVBUF ? SOCK_MIN_RCVBUF : v);
    socket *sock = sk->sk_socket;
    // The hook receives the stored value, after doubling and the minimum, not the number the user
    // gave. A sock without a socket has no hook to call.
    if (sock && sock->ops && sock->ops->set_rcvbuf)
        sock->ops->set_rcvbuf(sk, READ_ONCE(sk->sk_rcvbuf));
}

// ---- Setting ----------------------------------------------------------------------------------

namespace {

// The options that need no owner lock: single loads and stores of their fields.
bool sockopt_lockless(int optname)
{
    // This list and the cases of sk_setsockopt_lockless must agree: the default there treats
    // whatever remains as a send time-out, so a name added only here would overwrite sk_sndtimeo.
    switch (optname) {
    case SO_PRIORITY: case SO_TYPE: case SO_ERROR: case SO_PROTOCOL: case SO_DOMAIN: case SO_BUSY_POLL:
    case SO_PREFER_BUSY_POLL: case SO_BUSY_POLL_BUDGET: case SO_MAX_PACING_RATE: case SO_TXREHASH:
    case SO_PEEK_OFF: case SO_RCVTIMEO_OLD: case SO_RCVTIMEO_NEW: case SO_SNDTIMEO_OLD: case SO_SNDTIMEO_NEW:
        return true;
    default:
        return false;
    }
}

int sk_setsockopt_lockless(sock *sk, int optname, sockptr_t optval, unsigned int optlen, int val)
{
    switch (optname) {
    case SO_PRIORITY:
        if (!sk_set_prio_allowed(sk, val))
            return -EPERM;
        sock_set_priority(sk, u32(val));
        return 0;
    // These can be read but not set.
    case SO_TYPE:
    case SO_ERROR:
    case SO_PROTOCOL:
    case SO_DOMAIN:
        return -ENOPROTOOPT;
    case SO_BUSY_POLL:
        if (val < 0)
            return -EINVAL;
        WRITE_ONCE(sk->sk_ll_usec, unsigned(val));
        return 0;
    case SO_PREFER_BUSY_POLL:
        // Only switching it on is privileged; switching it off is open to everyone.
        if (val && !sockopt_capable(CAP_NET_ADMIN))
            return -EPERM;
        WRITE_ONCE(sk->sk_prefer_busy_poll, u8(val != 0));
        return 0;
    case SO_BUSY_POLL_BUDGET:
        return sock_set_busy_budget(sk, val);
    case SO_MAX_PACING_RATE:
        return sock_set_max_pacing_rate(sk, val);
    case SO_TXREHASH:
        return sock_set_txrehash(sk, val);
    case SO_PEEK_OFF: {
        socket *sock = sk->sk_socket;
        if (!sock || !sock->ops || !sock->ops->set_peek_off)
            return -EOPNOTSUPP;
        return sock->ops->set_peek_off(sk, val);
    }
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
        // The time is read again from optval in its full layout; val holds just its first bytes
        // and is not used.
        return sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen, optname == SO_RCVTIMEO_OLD);
    default: // the send time-outs
        return sock_set_timeout(&sk->sk_sndtimeo, optval, optlen, optname == SO_SNDTIMEO_OLD);
    }
}

bool family_passes_credentials(const sock *sk)
{
    return sk->sk_family == AF_UNIX || sk->sk_family == AF_NETLINK || sk->sk_family == AF_BLUETOOTH;
}

int sock_set_zerocopy(sock *sk, int val)
{
    bool ok;
    if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6)
        ok = sk_is_tcp(sk) || (sk->sk_type == SOCK_DGRAM && sk->sk_protocol == IPPROTO_UDP);
    else
        ok = sk->sk_family == AF_RDS;
    // The kind of sock is judged before the value, so an unsupported sock gives -EOPNOTSUPP even
    // for a value out of range.
    if (!ok)
        return -EOPNOTSUPP;
    if (val < 0 || val > 1)
        return -EINVAL;
    sock_valbool_flag(sk, SOCK_ZEROCOPY, val);
    return 0;
}

void sock_cnx_advice(sock *sk, int val)
{
    // Other values are ignored without an error.
    if (val != 1)
        return;
    if (sk->sk_txhash && READ_ONCE(sk->sk_txrehash) == 1) {
        u32 h;
        // Drawn again until nonzero, because a zero sk_txhash stands for no hash: skb_set_owner_w
        // would then stop stamping packets with it.
        do {
            h = get_random_u32();
        } while (!h);
        WRITE_ONCE(sk->sk_txhash, h);
    }
    dst_entry *dst = sk->sk_dst_cache;
    if (dst && dst->ops && dst->ops->negative_advice)
        dst->ops->negative_advice(sk, dst);
}

// The options handled under the owner lock.
int sk_setsockopt_locked(sock *sk, int optname, sockptr_t optval, unsigned int optlen, int val)
{
    bool valbool = val != 0;
    socket *sock = sk->sk_socket;
    int ret = 0;
    // The direct returns below do not leak the lock: sk_setsockopt takes it before the call and
    // releases it after.
    switch (optname) {
    case SO_DEBUG:
        if (val && !sockopt_capable(CAP_NET_ADMIN))
            return -EACCES;
        sock_valbool_flag(sk, SOCK_DBG, valbool);
        break;
    case SO_BINDTOIFINDEX:
        ret = sock_bindtoindex_locked(sk, val);
        break;
    case SO_REUSEADDR:
        sk->sk_reuse = valbool ? SK_CAN_REUSE : SK_NO_REUSE;
        break;
    case SO_REUSEPORT:
        // The family matters only when switching on; switching off succeeds everywhere.
        if (valbool && sk->sk_family != AF_INET && sk->sk_family != AF_INET6)
            return -EOPNOTSUPP;
        sk->sk_reuseport = valbool;
        break;
    case SO_DONTROUTE:
        sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
        // The cached route was chosen under the old setting, so it is dropped and the next send
        // looks one up again.
        sk_dst_reset(sk);
        break;
    case SO_BROADCAST:
        sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
        break;
    case SO_SNDBUF: {
        // Read as unsigned, -1 becomes the largest number and is cut to the system maximum. With a
        // maximum of 200000, a request for 300000 is cut to 200000 and stored as 400000.
        unsigned int v = unsigned(val);
        unsigned int cap = unsigned(READ_ONCE(sysctl_wmem_max));
        sock_set_sndbuf(sk, v < cap ? v : cap);
        break;
    }
    case SO_SNDBUFFORCE:
        if (!sockopt_capable(CAP_NET_ADMIN))
            return -EPERM;
        // The system maximum does not apply here. Unlike in SO_SNDBUF, a negative value counts as
        // 0 and ends at the smallest buffer.
        sock_set_sndbuf(sk, val < 0 ? 0u : unsigned(val));
        break;
    case SO_RCVBUF: {
        unsigned int v = unsigned(val);
        unsigned int cap = unsigned(READ_ONCE(sysctl_rmem_max));
        __sock_set_rcvbuf(sk, int(v < cap ? v : cap));
        break;
    }
    case SO_RCVBUFFORCE:
        if (!sockopt_capable(CAP_NET_ADMIN))
            return -EPERM;
        __sock_set_rcvbuf(sk, val < 0 ? 0 : val);
        break;
    case SO_KEEPALIVE:
        // The protocol is told before the flag changes, so its hook can still see the former state
        // in SOCK_KEEPOPEN.
        if (sk->sk_prot->keepalive)
            sk->sk_prot->keepalive(sk, valbool);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        break;
    case SO_OOBINLINE:
        sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
        break;
    case SO_NO_CHECK:
        sk->sk_no_check_tx = valbool;
        break;
    case SO_LINGER:
        sock_set_linger(sk, optval, optlen, &ret);
        break;
    // Accepted without effect, so programs that set it do not fail.
    case SO_BSDCOMPAT:
        break;
    case SO_RCVLOWAT: {
        // A negative mark means the largest one. Without a family hook 0 is stored as 1; with a
        // hook, 0 is passed on unchanged.
        int v = val < 0 ? 0x7fffffff : val;
        if (sock && sock->ops && sock->ops->set_rcvlowat)
            ret = sock->ops->set_rcvlowat(sk, v);
        else
            WRITE_ONCE(sk->sk_rcvlowat, v ? v : 1);
        break;
    }
    case SO_SNDLOWAT:
        return -ENOPROTOOPT;
    case SO_PASSSEC:
        return -EOPNOTSUPP;
    case SO_PASSCRED:
        if (!family_passes_credentials(sk))
            return -EOPNOTSUPP;
        sk_scm_flag_set(sk, SK_SCM_CREDENTIALS, valbool);
        break;
    case SO_PASSPIDFD:
        if (sk->sk_family != AF_UNIX)
            return -EOPNOTSUPP;
        sk_scm_flag_set(sk, SK_SCM_PIDFD, valbool);
        break;
    case SO_PASSRIGHTS:
        if (sk->sk_family != AF_UNIX)
            return -EOPNOTSUPP;
        sk_scm_flag_set(sk, SK_SCM_RIGHTS, valbool);
        break;
    case SO_TIMESTAMP_OLD:
    case SO_TIMESTAMP_NEW:
    case SO_TIMESTAMPNS_OLD:
    case SO_TIMESTAMPNS_NEW:
        sock_set_timestamp(sk, optname, valbool);
        break;
    case SO_TIMESTAMPING_OLD:
    case SO_TIMESTAMPING_NEW: {
        so_timestamping ts;
        ret = sock_read_timestamping(&ts, optval, optlen, val);
        if (!ret)
            ret = sock_set_timestamping(sk, optname, ts);
        break;
    }
    case SO_ATTACH_FILTER: {
        // On TCP, attaching a classic filter takes the capability; other socks may attach one
        // without it.
        if (sk_is_tcp(sk) && !net_capable_in(sk, CAP_NET_ADMIN))
            return -EPERM;
        classic_program fprog;
        ret = copy_bpf_fprog_from_user(&fprog, optval, int(optlen));
        if (!ret)
            ret = sk_attach_filter(&fprog, sk);
        break;
    }
    case SO_ATTACH_BPF:
        // val was read from the first bytes already, so what remains is to refuse a value longer
        // than one int.
        if (optlen != sizeof(int))
            return -EINVAL;
        ret = sk_attach_bpf(u32(val), sk);
        break;
    case SO_ATTACH_REUSEPORT_CBPF: {
        classic_program fprog;
        ret = copy_bpf_fprog_from_user(&fprog, optval, int(optlen));
        if (!ret)
            ret = sk_reuseport_attach_filter(&fprog, sk);
        break;
    }
    case SO_DETACH_REUSEPORT_BPF:
        ret = reuseport_detach_prog(sk);
        break;
    case SO_ATTACH_REUSEPORT_EBPF:
        if (optlen != sizeof(int))
            return -EINVAL;
        ret = sk_reuseport_attach_bpf(u32(val), sk);
        break;
    case SO_DETACH_FILTER:
        ret = sk_detach_filter(sk);
        break;
    case SO_LOCK_FILTER:
        // The lock goes one way: once set it cannot be cleared, though setting it again is
        // allowed.
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            return -EPERM;
        sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
        break;
    case SO_MARK:
        if (!net_capable_in(sk, CAP_NET_RAW) && !net_capable_in(sk, CAP_NET_ADMIN))
            return -EPERM;
        // An unchanged mark keeps the cached route; a new one may lead to another route, so the
        // cached one is dropped.
        if (u32(val) != sk->sk_mark) {
            WRITE_ONCE(sk->sk_mark, u32(val));
            sk_dst_reset(sk);
        }
        break;
    case SO_RCVMARK:
        sock_valbool_flag(sk, SOCK_RCVMARK, valbool);
        break;
    case SO_RCVPRIORITY:
        sock_valbool_flag(sk, SOCK_RCVPRIORITY, valbool);
        break;
    case SO_RXQ_OVFL:
        sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
        break;
    case SO_WIFI_STATUS:
        sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool);
        break;
    case SO_NOFCS:
        sock_valbool_flag(sk, SOCK_NOFCS, valbool);
        break;
    case SO_SELECT_ERR_QUEUE:
        sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool);
        break;
    case SO_INCOMING_CPU:
        reuseport_update_incoming_cpu(sk, val);
        break;
    case SO_CNX_ADVICE:
        sock_cnx_advice(sk, val);
        break;
    case SO_ZEROCOPY:
        ret = sock_set_zerocopy(sk, val);
        break;
    case SO_TXTIME:
        ret = sock_set_txtime(sk, optval, optlen);
        break;
    case SO_BUF_LOCK:
        if (val & ~(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK))
            return -EINVAL;
        // Replaces both bits and keeps the rest of sk_userlocks. Clearing the send bit lets
        // sk_stream_moderate_sndbuf shrink the buffer again.
        sk->sk_userlocks = u8((sk->sk_userlocks & ~(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK)) |
                              (val & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK)));
        break;
    case SO_RESERVE_MEM:
        ret = sock_reserve_memory(sk, val);
        break;
    default:
        ret = -ENOPROTOOPT;
        break;
    }
    return ret;
}

// Binds to the device of the name in optval (at most 15 bytes of it); an empty name unbinds.
int sock_setbindtodevice(sock *sk, sockptr_t optval, int optlen)
{
    if (optlen < 0)
        return -EINVAL;
    char devname[IFNAMSIZ] = {};
    // At most 15 bytes are copied into a zeroed array of IFNAMSIZ, so the name is terminated even
    // when the user's is not; a longer one is cut.
    size_t len = min(size_t(optlen), size_t(IFNAMSIZ - 1));
    if (copy_from_sockptr(devname, optval, len))
        return -EFAULT;
    int index = 0;
    if (devname[0]) {
        // The device may go away once the RCU section ends, so its index is taken inside and dev
        // is afterwards only compared with null.
        rcu_read_lock();
        net_device *dev = dev_get_by_name_rcu(sock_net(sk), devname);
        if (dev)
            index = dev->ifindex;
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
    }
    // Taken after the copy and the lookup, so the owner lock is not held while user memory is
    // read.
    sockopt_lock_sock(sk);
    int ret = sock_bindtoindex_locked(sk, index);
    sockopt_release_sock(sk);
    return ret;
}

int sock_getbindtodevice(sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
    // An unbound sock answers with length 0 and no name, whatever room was offered; this comes
    // before the size test.
    int index = READ_ONCE(sk->sk_bound_dev_if);
    char devname[IFNAMSIZ];
    if (!index) {
        len = 0;
    } else {
        // Room for the longest name is demanded even when the actual one is short. The length
        // returned counts the terminating zero: "eth0" gives 5.
        if (len < int(IFNAMSIZ))
            return -EINVAL;
        int ret = netdev_get_name(sock_net(sk), devname, index);
        if (ret)
            return ret;
        len = int(strlen(devname)) + 1;
        if (copy_to_sockptr(optval, devname, size_t(len)))
            return -EFAULT;
    }
    if (copy_to_sockptr(optlen, &len, sizeof(len)))
        return -EFAULT;
    return 0;
}

} // namespace

int sock_bindtoindex_locked(sock *sk, int ifindex)
{
    // Moving a bound sock to another device needs CAP_NET_RAW.
    if (sk->sk_bound_dev_if && !ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_RAW))
        return -EPERM;
    // Zero is allowed and unbinds; for a sock already bound that too has to pass the capability
    // test above.
    if (ifindex < 0)
        return -EINVAL;
    WRITE_ONCE(sk->sk_bound_dev_if, ifindex);
    // The new device is stored first, so a protocol that files its socks by device files this one
    // under the new value. The cached route may leave through the old device and is dropped
    // afterwards.
    if (sk->sk_prot && sk->sk_prot->rehash)
        sk->sk_prot->rehash(sk);
    sk_dst_reset(sk);
    return 0;
}

int sk_setsockopt(sock *sk, int, int optname, sockptr_t optval, unsigned int optlen)
{
    // Handled before the length test because its value is a name, which may be shorter than an int
    // or empty.
    if (optname == SO_BINDTODEVICE)
        return sock_setbindtodevice(sk, optval, int(optlen));
    int val;
    if (optlen < sizeof(int))
        return -EINVAL;
    if (copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    // Everything else runs under the owner lock, which is taken after val has been copied from the
    // user.
    if (sockopt_lockless(optname))
        return sk_setsockopt_lockless(sk, optname, optval, optlen, val);
    sockopt_lock_sock(sk);
    int ret = sk_setsockopt_locked(sk, optname, optval, optlen, val);
    sockopt_release_sock(sk);
    return ret;
}

void sockopt_lock_sock(sock *sk)
{
    // While this flag is set the lock is left to the caller. The release tests the same flag, so
    // it must not change in between, or the two calls would no longer pair.
    if (!current->in_bpf_sockopt)
        lock_sock(sk);
}

void sockopt_release_sock(sock *sk)
{
    if (!current->in_bpf_sockopt)
        release_sock(sk);
}

int sock_setsockopt(socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return sk_setsockopt(sock->sk, level, optname, optval, optlen);
}

// ---- Reading ----------------------------------------------------------------------------------

namespace {

int sk_peer_credentials(sock *sk, ucred *cr)
{
    // Both fields are read under one hold of the lock, so the pid and the ids belong to the same
    // peer. A missing pid reads as 0, missing ids as -1, and the rest is translated into the
    // caller's namespaces.
    spin_lock(&sk->sk_peer_lock);
    pid *p = sk->sk_peer_pid;
    const cred *c = sk->sk_peer_cred;
    user_namespace *ns = current_user_ns();
    cr->pid = u32(p ? pid_vnr(p) : 0);
    cr->uid = c ? from_kuid_munged(ns, c->euid) : u32(-1);
    cr->gid = c ? from_kgid_munged(ns, c->egid) : u32(-1);
    spin_unlock(&sk->sk_peer_lock);
    return 0;
}

int sk_peer_groups(sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
    spin_lock(&sk->sk_peer_lock);
    // The reference lets the spinlock go before the copies to user memory, which may sleep;
    // put_cred returns it on each path after this point.
    const cred *c = sk->sk_peer_cred ? get_cred(sk->sk_peer_cred) : nullptr;
    spin_unlock(&sk->sk_peer_lock);
    if (!c)
        return -ENODATA;
    int ret = 0;
    int n = c->group_info->ngroups;
    int need = n * int(sizeof(u32));
    if (len < need) {
        // Tells the caller how much room is needed: ten groups need 40 bytes, so with 20 offered
        // optlen becomes 40 and the result is -ERANGE.
        ret = copy_to_sockptr(optlen, &need, sizeof(need)) ? -EFAULT : -ERANGE;
    } else {
        user_namespace *ns = current_user_ns();
        for (int i = 0; i < n && !ret; i++) {
            u32 g = from_kgid_munged(ns, c->group_info->gid[i]);
            if (copy_to_sockptr(sockptr_at(optval, size_t(i) * sizeof(g)), &g, sizeof(g)))
                ret = -EFAULT;
        }
        if (!ret && copy_to_sockptr(optlen, &need, sizeof(need)))
            ret = -EFAULT;
    }
    put_cred(c);
    return ret;
}

int sk_peer_pidfd(sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
    if (len > int(sizeof(int)))
        len = int(sizeof(int));
    spin_lock(&sk->sk_peer_lock);
    pid *peer = get_pid(sk->sk_peer_pid);
    spin_unlock(&sk->sk_peer_lock);
    if (!peer)
        return -ENODATA;
    struct file *f = nullptr;
    // The pidfd is only prepared here: the number is reserved but not yet usable by the process.
    // The pid reference is given back whether or not this succeeds.
    int fd = pidfd_prepare(peer, sk->sk_family == AF_UNIX ? PIDFD_STALE : 0, &f);
    put_pid(peer);
    if (fd < 0)
        return fd;
    // Copied before fd_install, because an installed descriptor is visible to other threads and
    // cannot simply be taken back. On a fault the reserved number and the file are still released
    // here.
    if (copy_to_sockptr(optval, &fd, size_t(len)) || copy_to_sockptr(optlen, &len, sizeof(len))) {
        put_unused_fd(unsigned(fd));
        fput(f);
        return -EFAULT;
    }
    fd_install(unsigned(fd), f);
    return 0;
}

int sk_peer_name(sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
    socket *sock = sk->sk_socket;
    if (!sock || !sock->ops || !sock->ops->getname)
        return -ENOTCONN;
    u8 address[MAX_SOCK_ADDR];
    int alen = sock->ops->getname(sock, reinterpret_cast<sockaddr *>(address), 2);
    if (alen < 0)
        return -ENOTCONN;
    // Unlike most options, a buffer longer than the address is refused instead of shortened; a
    // smaller one receives the first part of the address.
    if (len > alen)
        return -EINVAL;
    if (copy_to_sockptr(optval, address, size_t(len)) || copy_to_sockptr(optlen, &len, sizeof(len)))
        return -EFAULT;
    return 0;
}

} // namespace

int sk_getsockopt(sock *sk, int, int optname, sockptr_t optval, sockptr_t optlen)
{
    int len;
    // optlen works both ways: it brings the room offered and takes back the bytes delivered.
    if (copy_from_sockptr(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // Each option fills one member and lv names its size, so a single copy at the end serves them
    // all; an int is assumed unless a case changes lv.
    union {
        int val;
        u64 val64;
        unsigned long ulval;
        struct linger ling;
        sock_timeval_old otm;
        __kernel_sock_timeval tm;
        sock_txtime txtime;
        so_timestamping timestamping;
        ucred cred;
        u8 bytes[16];
    } v;
    // Cleared as a whole, so padding does not carry old stack contents to the user and a case that
    // sets nothing reads as 0.
    memset(&v, 0, sizeof(v));
    int lv = int(sizeof(int));
    socket *sock = sk->sk_socket;
    switch (optname) {
    case SO_DEBUG:
        v.val = sock_flag(sk, SOCK_DBG);
        break;
    case SO_DONTROUTE:
        v.val = sock_flag(sk, SOCK_LOCALROUTE);
        break;
    case SO_BROADCAST:
        v.val = sock_flag(sk, SOCK_BROADCAST);
        break;
    case SO_SNDBUF:
        v.val = READ_ONCE(sk->sk_sndbuf);
        break;
    case SO_RCVBUF:
        v.val = READ_ONCE(sk->sk_rcvbuf);
        break;
    case SO_REUSEADDR:
        v.val = sk->sk_reuse;
        break;
    case SO_REUSEPORT:
        v.val = sk->sk_reuseport;
        break;
    case SO_KEEPALIVE:
        v.val = sock_flag(sk, SOCK_KEEPOPEN);
        break;
    case SO_TYPE:
        v.val = sk->sk_type;
        break;
    case SO_PROTOCOL:
        v.val = sk->sk_protocol;
        break;
    case SO_DOMAIN:
        v.val = sk->sk_family;
        break;
    case SO_ERROR:
        // Reading consumes the error. When there is no hard one, the soft error is taken and
        // cleared in a single exchange, so two readers cannot both receive it.
        v.val = -sock_error(sk);
        if (v.val == 0)
            v.val = xchg(&sk->sk_err_soft, 0);
        break;
    case SO_OOBINLINE:
        v.val = sock_flag(sk, SOCK_URGINLINE);
        break;
    case SO_NO_CHECK:
        v.val = sk->sk_no_check_tx;
        break;
    case SO_PRIORITY:
        v.val = int(READ_ONCE(sk->sk_priority));
        break;
    case SO_LINGER:
        lv = int(sizeof(v.ling));
        v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
        v.ling.l_linger = int(READ_ONCE(sk->sk_lingertime) / 1000);
        break;
    case SO_BSDCOMPAT:
        break;
    case SO_TIMESTAMP_OLD:
        // Each name answers for its own layout: after SO_TIMESTAMPNS_OLD was switched on, this
        // reads 0 and SO_TIMESTAMPNS_OLD reads 1.
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_TSTAMP_NEW) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPNS_OLD:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && !sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_TIMESTAMP_NEW:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_TIMESTAMPNS_NEW:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_TIMESTAMPING_OLD:
    case SO_TIMESTAMPING_NEW:
        lv = int(sizeof(v.timestamping));
        // The new option reads back only what was set through it.
        if (optname == SO_TIMESTAMPING_OLD || sock_flag(sk, SOCK_TSTAMP_NEW)) {
            v.timestamping.flags = int(READ_ONCE(sk->sk_tsflags));
            v.timestamping.bind_phc = READ_ONCE(sk->sk_bind_phc);
        }
        break;
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
        // Fills v in the layout asked for and returns its size, so the common copy below still
        // applies.
        lv = sock_get_timeout(READ_ONCE(sk->sk_rcvtimeo), &v, optname == SO_RCVTIMEO_OLD);
        break;
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
        lv = sock_get_timeout(READ_ONCE(sk->sk_sndtimeo), &v, optname == SO_SNDTIMEO_OLD);
        break;
    case SO_RCVLOWAT:
        v.val = READ_ONCE(sk->sk_rcvlowat);
        break;
    case SO_SNDLOWAT:
        v.val = 1;
        break;
    case SO_PASSCRED:
        if (!family_passes_credentials(sk))
            return -EOPNOTSUPP;
        v.val = (sk->sk_scm_flags & SK_SCM_CREDENTIALS) != 0;
        break;
    case SO_PASSPIDFD:
        if (sk->sk_family != AF_UNIX)
            return -EOPNOTSUPP;
        v.val = (sk->sk_scm_flags & SK_SCM_PIDFD) != 0;
        break;
    case SO_PASSRIGHTS:
        if (sk->sk_family != AF_UNIX)
            return -EOPNOTSUPP;
        v.val = (sk->sk_scm_flags & SK_SCM_RIGHTS) != 0;
        break;
    case SO_PEERCRED:
        lv = int(sizeof(v.cred));
        sk_peer_credentials(sk, &v.cred);
        break;
    case SO_PEERPIDFD:
        // This and the next two write the value and its length themselves, so they return without
        // the common copy.
        return sk_peer_pidfd(sk, optval, optlen, len);
    case SO_PEERGROUPS:
        return sk_peer_groups(sk, optval, optlen, len);
    case SO_PEERNAME:
        return sk_peer_name(sk, optval, optlen, len);
    case SO_ACCEPTCONN:
        v.val = sk->sk_state == TCP_LISTEN;
        break;
    case SO_PASSSEC:
        return -EOPNOTSUPP;
    case SO_MARK:
        v.val = int(READ_ONCE(sk->sk_mark));
        break;
    case SO_RCVMARK:
        v.val = sock_flag(sk, SOCK_RCVMARK);
        break;
    case SO_RCVPRIORITY:
        v.val = sock_flag(sk, SOCK_RCVPRIORITY);
        break;
    case SO_RXQ_OVFL:
        v.val = sock_flag(sk, SOCK_RXQ_OVFL);
        break;
    case SO_WIFI_STATUS:
        v.val = sock_flag(sk, SOCK_WIFI_STATUS);
        break;
    case SO_PEEK_OFF:
        if (!sock || !sock->ops || !sock->ops->set_peek_off)
            return -EOPNOTSUPP;
        v.val = READ_ONCE(sk->sk_peek_off);
        break;
    case SO_NOFCS:
        v.val = sock_flag(sk, SOCK_NOFCS);
        break;
    case SO_GET_FILTER: {
        int n = sk_get_filter(sk, optval, unsigned(len));
        if (n < 0)
            return n;
        return copy_to_sockptr(optlen, &n, sizeof(n)) ? -EFAULT : 0;
    }
    case SO_LOCK_FILTER:
        v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
        break;
    case SO_BPF_EXTENSIONS:
        v.val = 64;
        break;
    case SO_SELECT_ERR_QUEUE:
        v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE);
        break;
    case SO_BUSY_POLL:
        v.val = int(READ_ONCE(sk->sk_ll_usec));
        break;
    case SO_PREFER_BUSY_POLL:
        v.val = READ_ONCE(sk->sk_prefer_busy_poll);
        break;
    case SO_MAX_PACING_RATE:
        // An unlimited rate is all ones in the full width and is cut to 32 ones, the same value
        // the setter reads as unlimited.
        v.val = int(u32(READ_ONCE(sk->sk_max_pacing_rate)));
        break;
    case SO_INCOMING_CPU:
        v.val = READ_ONCE(sk->sk_incoming_cpu);
        break;
    case SO_MEMINFO: {
        u32 meminfo[SK_MEMINFO_VARS];
        sk_get_meminfo(sk, meminfo);
        if (len > int(sizeof(meminfo)))
            len = int(sizeof(meminfo));
        if (copy_to_sockptr(optval, meminfo, size_t(len)) || copy_to_sockptr(optlen, &len, sizeof(len)))
            return -EFAULT;
        return 0;
    }
    case SO_INCOMING_NAPI_ID: {
        unsigned int id = READ_ONCE(sk->sk_napi_id);
        // Ids 0 and 1 both read as 0.
        v.val = id > 1 ? int(id) : 0;
        break;
    }
    case SO_COOKIE:
        lv = int(sizeof(u64));
        // A shortened cookie would be useless for comparing, so too little room is an error here;
        // SO_NETNS_COOKIE goes further and wants exactly eight bytes.
        if (len < lv)
            return -EINVAL;
        v.val64 = sock_gen_cookie(sk);
        break;
    case SO_NETNS_COOKIE:
        lv = int(sizeof(u64));
        if (len != lv)
            return -EINVAL;
        v.val64 = sock_net(sk)->cookie;
        break;
    case SO_ZEROCOPY:
        v.val = sock_flag(sk, SOCK_ZEROCOPY);
        break;
    case SO_TXTIME:
        lv = int(sizeof(v.txtime));
        v.txtime.clockid = sk->sk_clockid;
        v.txtime.flags = sk->sk_txtime_bits;
        break;
    case SO_BINDTOIFINDEX:
        v.val = READ_ONCE(sk->sk_bound_dev_if);
        break;
    case SO_BINDTODEVICE:
        return sock_getbindtodevice(sk, optval, optlen, len);
    case SO_BUF_LOCK:
        v.val = sk->sk_userlocks & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK);
        break;
    case SO_RESERVE_MEM:
        v.val = READ_ONCE(sk->sk_reserved_mem);
        break;
    case SO_TXREHASH:
        if (!sk_is_tcp(sk))
            return -EOPNOTSUPP;
        v.val = READ_ONCE(sk->sk_txrehash);
        break;
    default:
        return -ENOPROTOOPT;
    }
    // A small buffer gets the first part of the value: with 2 bytes offered for an int, 2 are
    // copied and optlen says 2. A larger one is told how much was really written.
    if (len > lv)
        len = lv;
    if (copy_to_sockptr(optval, &v, size_t(len)) || copy_to_sockptr(optlen, &len, sizeof(len)))
        return -EFAULT;
    return 0;
}

// ---- Control messages of one send ---------------------------------------------------------------

int __sock_cmsg_send(sock *sk, cmsghdr *cmsg, sockcm_cookie *sockc)
{
    u32 len = cmsg->cmsg_len;
    const u8 *data = reinterpret_cast<const u8 *>(CMSG_DATA(cmsg));
    // Wants exactly one 32-bit value after the header; out stays untouched otherwise, and each
    // caller then returns -EINVAL.
    auto one_int = [&](u32 *out) {
        if (len != CMSG_LEN(sizeof(u32)))
            return false;
        memcpy(out, data, sizeof(u32));
        return true;
    };
    switch (cmsg->cmsg_type) {
    // Accepted without being looked at, so a message that carries them does not fail at the socket
    // level.
    case SCM_RIGHTS:
    case SCM_CREDENTIALS:
        return 0;
    case SO_PRIORITY: {
        u32 prio;
        if (!one_int(&prio))
            return -EINVAL;
        if (!sk_set_prio_allowed(sk, int(prio)))
            return -EPERM;
        sockc->priority = prio;
        return 0;
    }
    case SO_MARK: {
        if (!net_capable_in(sk, CAP_NET_RAW) && !net_capable_in(sk, CAP_NET_ADMIN))
            return -EPERM;
        u32 mark;
        if (!one_int(&mark))
            return -EINVAL;
        sockc->mark = mark;
        return 0;
    }
    case SO_TIMESTAMPING_OLD:
    case SO_TIMESTAMPING_NEW: {
        u32 tsflags;
        if (!one_int(&tsflags))
            return -EINVAL;
        if (tsflags & ~u32(SOF_TIMESTAMPING_TX_RECORD_MASK))
            return -EINVAL;
        // Only the record bits are replaced for this send; the other flags already in the cookie
        // remain.
        sockc->tsflags = (sockc->tsflags & ~u32(SOF_TIMESTAMPING_TX_RECORD_MASK)) | tsflags;
        return 0;
    }
    case SCM_TXTIME:
        // A send time is refused unless SO_TXTIME was set on the sock first, since that option
        // chooses the clock it is measured by.
        if (!sock_flag(sk, SOCK_TXTIME) || len != CMSG_LEN(sizeof(u64)))
            return -EINVAL;
        memcpy(&sockc->transmit_time, data, sizeof(u64));
        return 0;
    case SCM_DEVMEM_DMABUF: {
        u32 id;
        if (!one_int(&id))
            return -EINVAL;
        sockc->dmabuf_id = id;
        return 0;
    }
    case SCM_TS_OPT_ID: {
        // TCP takes its stamp numbers from the byte sequence, so a number of the caller's own is
        // refused there, as it is when numbering is off.
        if (sk_is_tcp(sk) || !(READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_ID))
            return -EINVAL;
        u32 id;
        if (!one_int(&id))
            return -EINVAL;
        sockc->ts_opt_id = id;
        sockc->tsflags |= SOCKCM_FLAG_TS_OPT_ID;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

// Walks the control buffer and applies the SOL_SOCKET entries to sockc, passing over other levels.
// It stops at the first error, and entries before it have then already changed sockc.
int sock_cmsg_send(sock *sk, msghdr *msg, sockcm_cookie *sockc)
{
    auto *base = static_cast<u8 *>(msg->msg_control);
    size_t total = msg->msg_controllen;
    size_t at = 0;
    while (total - at >= sizeof(cmsghdr)) {
        auto *cmsg = reinterpret_cast<cmsghdr *>(base + at);
        // The length comes from the sender: less than a header could stall the walk, and more than
        // what is left would reach past the buffer.
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - at)
            return -EINVAL;
        if (cmsg->cmsg_level == SOL_SOCKET) {
            int ret = __sock_cmsg_send(sk, cmsg, sockc);
            if (ret)
                return ret;
        }
        at += CMSG_ALIGN(cmsg->cmsg_len);
        // The last entry need not be padded: with 8-byte alignment, a length of 20 in a buffer of
        // 20 moves on to 24. Without this stop the unsigned total - at would wrap to a huge number
        // and the walk would go on.
        if (at > total)
            break;
    }
    return 0;
}

} // namespace vorel
