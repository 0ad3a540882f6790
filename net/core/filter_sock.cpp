// Packet-program helpers on socks and socket messages: socket options set and read by
// programs (socket, TCP, IPv4 and IPv6 levels, with the program-only options), binding from
// socket-address programs, the socket-operations helpers (callback flags, header options, the
// saved SYN, transmit timestamps), the cookies of those contexts, and the message helpers
// that shape a socket message's ring of scatter entries.
#include <uapi/vorel/socket.h>
#include <vorel/bpf_net.h>
#include <vorel/errno.h>
#include <vorel/inet.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_sock.h>
#include <vorel/ip_sockglue.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/request_sock.h>
#include <vorel/sched.h>
#include <vorel/sock_diag.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>

namespace vorel {

namespace {

template <typename T> T *ptr_arg(u64 v) { return reinterpret_cast<T *>(uintptr_t(v)); }
inline u64 err_ret(int err) { return u64(s64(err)); }

constexpr int IPV6_AUTOFLOWLABEL = 70;


// ---- socket level ----------------------------------------------------------------------------

bool sol_socket_allowed(int optname, bool getopt)
{
    switch (optname) {
    case SO_REUSEADDR: case SO_SNDBUF: case SO_RCVBUF: case SO_KEEPALIVE: case SO_PRIORITY: case SO_REUSEPORT:
    case SO_RCVLOWAT: case SO_MARK: case SO_MAX_PACING_RATE: case SO_BINDTOIFINDEX: case SO_TXREHASH:
    case SK_BPF_CB_FLAGS:
        return true;
    case SO_BINDTODEVICE:
        return !getopt;
    default:
        return false;
    }
}

// Binds to the device of the name (the sock is locked): an empty name unbinds.
int bind_to_device_locked(sock *sk, const char *optval, int optlen)
{
    char name[IFNAMSIZ] = {};
    memcpy(name, optval, size_t(min(optlen, int(IFNAMSIZ) - 1)));
    int index = 0;
    if (name[0]) {
        rcu_read_lock();
        net_device *dev = dev_get_by_name_rcu(sock_net(sk), name);
        if (dev)
            index = dev->ifindex;
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
    }
    return sock_bindtoindex_locked(sk, index);
}

int sol_socket_sockopt(sock *sk, int optname, char *optval, int *optlen, bool getopt)
{
    if (!sol_socket_allowed(optname, getopt))
        return -EINVAL;
    // A device name has its own length; every other option is one int.
    if (optname == SO_BINDTODEVICE)
        return *optlen < 0 ? -EINVAL : bind_to_device_locked(sk, optval, *optlen);
    if (*optlen != int(sizeof(int)))
        return -EINVAL;
    if (optname == SK_BPF_CB_FLAGS) {
        if (getopt) {
            int v = sk->sk_bpf_cb_flags;
            memcpy(optval, &v, sizeof(v));
            return 0;
        }
        int v;
        memcpy(&v, optval, sizeof(v));
        if (v & ~1)
            return -EINVAL;
        sk->sk_bpf_cb_flags = u8(v);
        return 0;
    }
    if (getopt)
        return sk_getsockopt(sk, SOL_SOCKET, optname, KERNEL_SOCKPTR(optval), KERNEL_SOCKPTR(optlen));
    // The program's caller holds the sock: the socket-level option code must not lock it again.
    current->in_bpf_sockopt = true;
    int err = sk_setsockopt(sk, SOL_SOCKET, optname, KERNEL_SOCKPTR(optval), unsigned(*optlen));
    current->in_bpf_sockopt = false;
    return err;
}

// ---- TCP level -----------------------------------------------------------------------------

constexpr int TCP_SAVED_SYN = 28;

// Options of the TCP level proper (no-delay, segment size, keep-alive timers, ...), handled by
// TCP's own option code.
bool tcp_level_option(int optname)
{
    switch (optname) {
    case 1: case 2: case 4: case 5: case 6: case 7: case 10: case 16: case 18: case 25: case 27: case 44:
        return true;
    default:
        return false;
    }
}

int sol_tcp_congestion(sock *sk, char *optval, int *optlen, bool getopt)
{
    if (*optlen < 2)
        return -EINVAL;
    if (getopt) {
        const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
        if (!ca)
            return -EINVAL;
        // Programs get a NUL-terminated name.
        size_t n = strnlen(ca->name, TCP_CA_NAME_MAX);
        size_t room = size_t(*optlen) - 1;
        if (n > room)
            n = room;
        memcpy(optval, ca->name, n);
        optval[n] = '\0';
        *optlen = int(n + 1);
        return 0;
    }
    char name[TCP_CA_NAME_MAX];
    size_t n = min(size_t(*optlen), size_t(TCP_CA_NAME_MAX - 1));
    memcpy(name, optval, n);
    name[n] = '\0';
    // This one keeps private memory in the sock's congestion area, which programs may not
    // switch under it.
    if (!strcmp(name, "cdg"))
        return -ENOTSUPP;
    tcp_sock *tp = tcp_sk(sk);
    // A change made from a callback of another change would loop.
    if (tp->bpf_chg_cc_inprogress)
        return -EBUSY;
    tp->bpf_chg_cc_inprogress = 1;
    int err = tcp_set_congestion_control(sk, name, false, true);
    tp->bpf_chg_cc_inprogress = 0;
    return err;
}

// The saved SYN from start: 0 the TCP header, 1 the network header, 2 the link-layer header.
int saved_syn_copy(const saved_syn *syn, int from, char *optval, int optlen)
{
    u32 skip = from == 0 ? syn->mac_hdrlen + syn->network_hdrlen : from == 1 ? syn->mac_hdrlen : 0;
    u32 len = syn->mac_hdrlen + syn->network_hdrlen + syn->tcp_hdrlen - skip;
    if (u32(optlen) < len)
        return -ENOSPC;
    memcpy(optval, syn->data + skip, len);
    return int(len);
}

int sol_tcp_sockopt(sock *sk, int optname, char *optval, int *optlen, bool getopt)
{
    if (!sk_is_tcp(sk))
        return -EINVAL;
    if (optname == TCP_CONGESTION)
        return sol_tcp_congestion(sk, optval, optlen, getopt);
    if (optname == TCP_SAVED_SYN) {
        if (!getopt)
            return -EINVAL;
        const saved_syn *syn = tcp_sk(sk)->stored_syn;
        if (!syn)
            return -EINVAL;
        int n = saved_syn_copy(syn, 1, optval, *optlen);
        if (n < 0)
            return -EINVAL;
        *optlen = n;
        return 0;
    }
    if (*optlen != int(sizeof(int)))
        return -EINVAL;
    if (tcp_level_option(optname)) {
        // The program's caller holds the sock: TCP's option code must not lock it again.
        current->in_bpf_sockopt = true;
        int err = getopt ? do_tcp_getsockopt(sk, SOL_TCP, optname, KERNEL_SOCKPTR(optval), KERNEL_SOCKPTR(optlen))
                         : do_tcp_setsockopt(sk, SOL_TCP, optname, KERNEL_SOCKPTR(optval), unsigned(*optlen));
        current->in_bpf_sockopt = false;
        return err;
    }
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    int val;
    memcpy(&val, optval, sizeof(val));
    if (getopt) {
        switch (optname) {
        case TCP_BPF_IW:
            val = int(tcp_snd_cwnd(tp));
            break;
        case TCP_BPF_SNDCWND_CLAMP:
            val = int(tp->cwnd_clamp);
            break;
        case TCP_BPF_DELACK_MAX:
            val = int(jiffies_to_usecs(icsk->icsk_delack_max));
            break;
        case TCP_BPF_RTO_MIN:
            val = int(jiffies_to_usecs(icsk->icsk_rto_min));
            break;
        case TCP_BPF_SOCK_OPS_CB_FLAGS:
            val = tp->bpf_sock_ops_cb_flags;
            break;
        default:
            return -EINVAL;
        }
        memcpy(optval, &val, sizeof(val));
        return 0;
    }
    switch (optname) {
    case TCP_BPF_IW:
        // Only before data beyond the SYN's own went out.
        if (val <= 0 || tp->data_segs_sent > u32(tp->syn_data_acked))
            return -EINVAL;
        tcp_snd_cwnd_set(tp, u32(val));
        return 0;
    case TCP_BPF_SNDCWND_CLAMP:
        if (val <= 0)
            return -EINVAL;
        tp->cwnd_clamp = u32(val);
        tp->ssthresh = u32(val);
        return 0;
    case TCP_BPF_DELACK_MAX:
    case TCP_BPF_RTO_MIN: {
        if (val <= 0)
            return -EINVAL;
        unsigned long t = usecs_to_jiffies(unsigned(val));
        if (t < TCP_TIMEOUT_MIN || t > (optname == TCP_BPF_DELACK_MAX ? TCP_DELACK_MAX : TCP_RTO_MIN))
            return -EINVAL;
        if (optname == TCP_BPF_DELACK_MAX)
            icsk->icsk_delack_max = u32(t);
        else
            icsk->icsk_rto_min = u32(t);
        return 0;
    }
    case TCP_BPF_SOCK_OPS_CB_FLAGS:
        if (val & ~int(BPF_SOCK_OPS_ALL_CB_FLAGS))
            return -EINVAL;
        tp->bpf_sock_ops_cb_flags = u8(val);
        return 0;
    default:
        return -EINVAL;
    }
}

// ---- IPv4 and IPv6 levels --------------------------------------------------------------------

// The IPv4 level of programs' socket options: the TOS of IPv4 socks only.
int sol_ip_sockopt(sock *sk, int optname, char *optval, int *optlen, bool getopt)
{
    if (sk->sk_family != AF_INET || optname != IP_TOS || *optlen != int(sizeof(int)))
        return -EINVAL;
    if (getopt) {
        int v = READ_ONCE(inet_sk(sk)->tos);
        memcpy(optval, &v, sizeof(v));
        return 0;
    }
    int v;
    memcpy(&v, optval, sizeof(v));
    __ip_sock_set_tos(sk, v);
    return 0;
}

int sol_ipv6_sockopt(sock *sk, int optname, char *optval, int *optlen, bool getopt)
{
    if (sk->sk_family != AF_INET6 || (optname != IPV6_TCLASS && optname != IPV6_AUTOFLOWLABEL) ||
        *optlen != int(sizeof(int)))
        return -EINVAL;
    // The program's caller holds the sock: the level-41 option code must not lock it again.
    current->in_bpf_sockopt = true;
    int err = getopt ? do_ipv6_getsockopt(sk, SOL_IPV6, optname, KERNEL_SOCKPTR(optval), KERNEL_SOCKPTR(optlen))
                     : ipv6_setsockopt(sk, SOL_IPV6, optname, KERNEL_SOCKPTR(optval), unsigned(*optlen));
    current->in_bpf_sockopt = false;
    return err;
}

int bpf_sockopt(sock *sk, int level, int optname, char *optval, int *optlen, bool getopt)
{
    if (!sk || !sk_fullsock(sk) || !optval || *optlen < 0)
        return -EINVAL;
    switch (level) {
    case SOL_SOCKET:
        return sol_socket_sockopt(sk, optname, optval, optlen, getopt);
    case SOL_TCP:
        return sol_tcp_sockopt(sk, optname, optval, optlen, getopt);
    case SOL_IP:
        return sol_ip_sockopt(sk, optname, optval, optlen, getopt);
    case SOL_IPV6:
        return sol_ipv6_sockopt(sk, optname, optval, optlen, getopt);
    default:
        return -EINVAL;
    }
}

} // namespace

int __bpf_setsockopt(sock *sk, int level, int optname, char *optval, int optlen)
{
    return bpf_sockopt(sk, level, optname, optval, &optlen, false);
}

int __bpf_getsockopt(sock *sk, int level, int optname, char *optval, int optlen)
{
    if (optlen < 0)
        return -EINVAL;
    int len = optlen;
    int err = bpf_sockopt(sk, level, optname, optval, &len, true);
    if (err < 0) {
        if (optval)
            memset(optval, 0, size_t(optlen));
        return err;
    }
    if (len < optlen)
        memset(optval + len, 0, size_t(optlen - len));
    return 0;
}

u64 bpf_sk_setsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen)
{
    return err_ret(__bpf_setsockopt(ptr_arg<sock>(sk), int(level), int(optname), ptr_arg<char>(optval), int(optlen)));
}

u64 bpf_sk_getsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen)
{
    return err_ret(__bpf_getsockopt(ptr_arg<sock>(sk), int(level), int(optname), ptr_arg<char>(optval), int(optlen)));
}

// The no-delay option of the TCP level is refused to callers that may be on the transmit path.
u64 bpf_sk_setsockopt_nodelay(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen)
{
    if (int(level) == SOL_TCP && int(optname) == 1)
        return err_ret(-EOPNOTSUPP);
    return bpf_sk_setsockopt(sk, level, optname, optval, optlen);
}

u64 bpf_unlocked_sk_setsockopt(u64 sk_arg, u64 level, u64 optname, u64 optval, u64 optlen)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    if (!sk)
        return err_ret(-EINVAL);
    lock_sock(sk);
    u64 r = bpf_sk_setsockopt(sk_arg, level, optname, optval, optlen);
    release_sock(sk);
    return r;
}

u64 bpf_unlocked_sk_getsockopt(u64 sk_arg, u64 level, u64 optname, u64 optval, u64 optlen)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    if (!sk) {
        if (optval && s64(optlen) > 0)
            memset(ptr_arg<char>(optval), 0, size_t(optlen));
        return err_ret(-EINVAL);
    }
    lock_sock(sk);
    u64 r = bpf_sk_getsockopt(sk_arg, level, optname, optval, optlen);
    release_sock(sk);
    return r;
}

u64 bpf_sock_addr_setsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen)
{
    return bpf_sk_setsockopt(u64(uintptr_t(ptr_arg<bpf_sock_addr_kern>(ctx)->sk)), level, optname, optval, optlen);
}

u64 bpf_sock_addr_getsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen)
{
    return bpf_sk_getsockopt(u64(uintptr_t(ptr_arg<bpf_sock_addr_kern>(ctx)->sk)), level, optname, optval, optlen);
}

u64 bpf_sock_create_setsockopt(u64 sk_arg, u64 level, u64 optname, u64 optval, u64 optlen)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    if (sk && int(level) == SOL_SOCKET && int(optname) == SK_BPF_BYPASS_PROT_MEM) {
        if (int(optlen) != int(sizeof(int)))
            return err_ret(-EINVAL);
        if (!sk_has_account(sk))
            return err_ret(-EOPNOTSUPP);
        int v;
        memcpy(&v, ptr_arg<char>(optval), sizeof(v));
        if (v != 0 && v != 1)
            return err_ret(-EPERM);
        sk->sk_bypass_prot_mem = v;
        return 0;
    }
    return bpf_sk_setsockopt(sk_arg, level, optname, optval, optlen);
}

u64 bpf_sock_create_getsockopt(u64 sk_arg, u64 level, u64 optname, u64 optval, u64 optlen)
{
    sock *sk = ptr_arg<sock>(sk_arg);
    if (sk && int(level) == SOL_SOCKET && int(optname) == SK_BPF_BYPASS_PROT_MEM) {
        char *buf = ptr_arg<char>(optval);
        int len = int(optlen);
        int err = len != int(sizeof(int)) ? -EINVAL : !sk_has_account(sk) ? -EOPNOTSUPP : 0;
        if (err) {
            if (len > 0)
                memset(buf, 0, size_t(len));
            return err_ret(err);
        }
        int v = sk->sk_bypass_prot_mem;
        memcpy(buf, &v, sizeof(v));
        return 0;
    }
    return bpf_sk_getsockopt(sk_arg, level, optname, optval, optlen);
}

// ---- socket operations -----------------------------------------------------------------------

namespace {

// Callbacks below this one run with the sock locked and may change its options.
constexpr u8 BPF_SOCK_OPS_LOCKED_LIMIT = BPF_SOCK_OPS_WRITE_HDR_OPT_CB + 1;
bool sock_ops_locked(const bpf_sock_ops_kern *ops) { return ops->op < BPF_SOCK_OPS_LOCKED_LIMIT && ops->is_fullsock; }

// The SYN headers of the connection from start (0 TCP, 1 network, 2 link layer): from the
// SYN packet of the callback, else the saved copy; their length, or an error.
int sock_ops_get_syn(bpf_sock_ops_kern *ops, int from, char *optval, int optlen)
{
    if (skbuff *syn = ops->syn_skb) {
        const u8 *start = from == 0   ? skb_transport_header(syn)
                          : from == 1 ? skb_network_header(syn)
                                      : skb_mac_header(syn);
        if (from == 2 && !skb_mac_header_was_set(syn))
            return -ENOENT;
        const u8 *end = skb_transport_header(syn) + tcp_hdr_doff(tcp_hdr(syn)) * 4;
        int len = int(end - start);
        if (optlen < len)
            return -ENOSPC;
        memcpy(optval, start, size_t(len));
        return len;
    }
    const saved_syn *saved = ops->sk ? tcp_sk(ops->sk)->stored_syn : nullptr;
    if (!saved)
        return -ENOENT;
    if (from == 2 && !saved->mac_hdrlen)
        return -ENOENT;
    return saved_syn_copy(saved, from, optval, optlen);
}

} // namespace

u64 bpf_sock_ops_setsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen)
{
    bpf_sock_ops_kern *ops = ptr_arg<bpf_sock_ops_kern>(ctx);
    if (!sock_ops_locked(ops))
        return err_ret(-EOPNOTSUPP);
    return bpf_sk_setsockopt(u64(uintptr_t(ops->sk)), level, optname, optval, optlen);
}

u64 bpf_sock_ops_getsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen)
{
    bpf_sock_ops_kern *ops = ptr_arg<bpf_sock_ops_kern>(ctx);
    char *buf = ptr_arg<char>(optval);
    int len = int(optlen);
    if (!sock_ops_locked(ops)) {
        if (len > 0)
            memset(buf, 0, size_t(len));
        return err_ret(-EOPNOTSUPP);
    }
    int name = int(optname);
    if (int(level) == SOL_TCP && name >= TCP_BPF_SYN && name <= TCP_BPF_SYN_MAC) {
        if (len <= 0)
            return err_ret(-EINVAL);
        int from = name == TCP_BPF_SYN ? 0 : name == TCP_BPF_SYN_IP ? 1 : 2;
        int n = sk_is_tcp(ops->sk) ? sock_ops_get_syn(ops, from, buf, len) : -EINVAL;
        if (n < 0) {
            memset(buf, 0, size_t(len));
            return err_ret(n);
        }
        if (n < len)
            memset(buf + n, 0, size_t(len - n));
        return u64(n);
    }
    return bpf_sk_getsockopt(u64(uintptr_t(ops->sk)), level, optname, optval, optlen);
}

u64 bpf_sock_ops_cb_flags_set(u64 ctx, u64 flags, u64, u64, u64)
{
    bpf_sock_ops_kern *ops = ptr_arg<bpf_sock_ops_kern>(ctx);
    sock *sk = ops->sk;
    // The flags live in the TCP sock: other socks have none.
    if (!sk || !sk_fullsock(sk) || !sk_is_tcp(sk))
        return err_ret(-EINVAL);
    tcp_sk(sk)->bpf_sock_ops_cb_flags = u8(flags & BPF_SOCK_OPS_ALL_CB_FLAGS);
    return u64(u32(flags) & ~BPF_SOCK_OPS_ALL_CB_FLAGS);
}

namespace {

constexpr u8 TCPOPT_EXP_RFC = 253;

// The first option of kind in [op, opend); an experimental kind (253, 254) also matches its
// 2- or 4-byte magic.  -ENOMSG when absent, -EFAULT on a malformed option list.
const u8 *bpf_search_tcp_opt(const u8 *op, const u8 *opend, u8 kind, const u8 *magic, u8 magic_len)
{
    while (op < opend) {
        u8 k = op[0];
        if (k == TCPOPT_EOL)
            return nullptr;
        if (k == TCPOPT_NOP) {
            op++;
            continue;
        }
        if (opend - op < 2 || op[1] < 2 || opend - op < op[1])
            return reinterpret_cast<const u8 *>(-1);
        if (k == kind && (!magic_len || (op[1] >= 2 + magic_len && !memcmp(op + 2, magic, magic_len))))
            return op;
        op += op[1];
    }
    return nullptr;
}

} // namespace

u64 bpf_sock_ops_load_hdr_opt(u64 ctx, u64 search_arg, u64 len_arg, u64 flags, u64)
{
    bpf_sock_ops_kern *ops = ptr_arg<bpf_sock_ops_kern>(ctx);
    u8 *res = ptr_arg<u8>(search_arg);
    u32 len = u32(len_arg);
    if (len < 2 || (flags & ~BPF_LOAD_HDR_OPT_TCP_SYN))
        return err_ret(-EINVAL);
    u8 kind = res[0], want = res[1];
    u8 magic_len = 0;
    if (kind == TCPOPT_EXP || kind == TCPOPT_EXP_RFC) {
        // The search names its magic: 2 or 4 bytes after the kind and length.
        if (want != 4 && want != 6)
            return err_ret(-EINVAL);
        magic_len = u8(want - 2);
        if (len < want)
            return err_ret(-EINVAL);
    } else if (kind == TCPOPT_NOP || kind == TCPOPT_EOL) {
        return err_ret(-EINVAL);
    }
    u8 magic[4];
    memcpy(magic, res + 2, magic_len);
    const u8 *op, *opend;
    u8 syn_hdr[60];
    if (flags & BPF_LOAD_HDR_OPT_TCP_SYN) {
        int n = sock_ops_get_syn(ops, 0, reinterpret_cast<char *>(syn_hdr), int(sizeof(syn_hdr)));
        if (n < 0)
            return err_ret(n == -ENOSPC ? -EFAULT : n);
        op = syn_hdr + sizeof(tcphdr);
        opend = syn_hdr + n;
    } else {
        skbuff *skb = ops->skb;
        if (!skb)
            return err_ret(-EPERM);
        const tcphdr *th = tcp_hdr(skb);
        op = reinterpret_cast<const u8 *>(th) + sizeof(tcphdr);
        // While options are being written, the end is where they stop so far.
        opend = ops->op == BPF_SOCK_OPS_WRITE_HDR_OPT_CB ? static_cast<const u8 *>(ops->skb_data_end)
                                                         : reinterpret_cast<const u8 *>(th) + tcp_hdr_doff(th) * 4;
    }
    const u8 *found = bpf_search_tcp_opt(op, opend, kind, magic, magic_len);
    if (found == reinterpret_cast<const u8 *>(-1))
        return err_ret(-EFAULT);
    if (!found)
        return err_ret(-ENOMSG);
    u32 copy = found[1];
    int ret = int(copy);
    if (copy > len) {
        ret = -ENOSPC;
        copy = len;
    }
    memcpy(res, found, copy);
    return err_ret(ret);
}

u64 bpf_sock_ops_store_hdr_opt(u64 ctx, u64 from_arg, u64 len_arg, u64 flags, u64)
{
    bpf_sock_ops_kern *ops = ptr_arg<bpf_sock_ops_kern>(ctx);
    const u8 *from = ptr_arg<const u8>(from_arg);
    u32 len = u32(len_arg);
    if (ops->op != BPF_SOCK_OPS_WRITE_HDR_OPT_CB)
        return err_ret(-EPERM);
    if (len < 2 || flags || from[1] != len)
        return err_ret(-EINVAL);
    if (from[0] == TCPOPT_EOL || from[0] == TCPOPT_NOP)
        return err_ret(-EINVAL);
    if (len > ops->remaining_opt_len)
        return err_ret(-ENOSPC);
    skbuff *skb = ops->skb;
    u8 *start = reinterpret_cast<u8 *>(tcp_hdr(skb)) + sizeof(tcphdr);
    u8 *end = static_cast<u8 *>(ops->skb_data_end);
    u8 magic_len = 0;
    if ((from[0] == TCPOPT_EXP || from[0] == TCPOPT_EXP_RFC) && len >= 4)
        magic_len = len >= 6 ? 4 : 2;
    const u8 *found = bpf_search_tcp_opt(start, end, from[0], from + 2, magic_len);
    if (found == reinterpret_cast<const u8 *>(-1))
        return err_ret(-EFAULT);
    if (found)
        return err_ret(-EEXIST);
    memcpy(end, from, len);
    ops->skb_data_end = end + len;
    ops->remaining_opt_len = u8(ops->remaining_opt_len - len);
    return 0;
}

u64 bpf_sock_ops_reserve_hdr_opt(u64 ctx, u64 len_arg, u64 flags, u64, u64)
{
    bpf_sock_ops_kern *ops = ptr_arg<bpf_sock_ops_kern>(ctx);
    u32 len = u32(len_arg);
    if (ops->op != BPF_SOCK_OPS_HDR_OPT_LEN_CB)
        return err_ret(-EPERM);
    if (flags || len < 2)
        return err_ret(-EINVAL);
    if (len > ops->remaining_opt_len)
        return err_ret(-ENOSPC);
    ops->remaining_opt_len = u8(ops->remaining_opt_len - len);
    return 0;
}

u64 bpf_sock_ops_enable_tx_tstamp(u64 ctx, u64 flags, u64, u64, u64)
{
    bpf_sock_ops_kern *ops = ptr_arg<bpf_sock_ops_kern>(ctx);
    if (ops->op != BPF_SOCK_OPS_TSTAMP_SENDMSG_CB)
        return err_ret(-EOPNOTSUPP);
    if (flags)
        return err_ret(-EINVAL);
    skbuff *skb = ops->skb;
    if (!skb)
        return err_ret(-EINVAL);
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    // The packet's last byte is the one stamped.
    shinfo->txflags |= SKBTX_BPF;
    shinfo->tskey = TCP_SKB_CB(skb)->seq + skb->len - 1;
    return 0;
}

u64 bpf_bind(u64 ctx, u64 addr_arg, u64 addr_len, u64, u64)
{
    bpf_sock_addr_kern *c = ptr_arg<bpf_sock_addr_kern>(ctx);
    sockaddr *addr = ptr_arg<sockaddr>(addr_arg);
    int len = int(addr_len);
    if (len <= int(sizeof(u16)))
        return err_ret(-EINVAL);
    u16 family = reinterpret_cast<const sockaddr_in *>(addr)->sin_family;
    u32 flags = BIND_FROM_BPF;
    if (family == AF_INET) {
        if (len < int(sizeof(sockaddr_in)))
            return err_ret(-EINVAL);
        // A zero port binds the address alone; the port is chosen when connecting.
        if (!reinterpret_cast<const sockaddr_in *>(addr)->sin_port)
            flags |= BIND_FORCE_ADDRESS_NO_PORT;
        return err_ret(__inet_bind(c->sk, addr, len, flags));
    }
    if (family == AF_INET6) {
        constexpr int SIN6_LEN_RFC2133 = 24;
        if (len < SIN6_LEN_RFC2133)
            return err_ret(-EINVAL);
        if (!reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port)
            flags |= BIND_FORCE_ADDRESS_NO_PORT;
        return err_ret(__inet6_bind(c->sk, addr, len, flags));
    }
    return err_ret(-EAFNOSUPPORT);
}

// ---- cookies of the sock contexts ------------------------------------------------------------

namespace {

u64 sock_cookie(sock *sk) { return sk ? __sock_gen_cookie(sk) : 0; }
u64 netns_cookie(const sock *sk)
{
    const net *n = sk && sock_net(sk) ? sock_net(sk) : &init_net;
    return n->cookie;
}

} // namespace

u64 bpf_get_socket_cookie_sock_addr(u64 ctx, u64, u64, u64, u64)
{
    return sock_cookie(ptr_arg<bpf_sock_addr_kern>(ctx)->sk);
}
u64 bpf_get_socket_cookie_sock(u64 sk, u64, u64, u64, u64) { return sock_cookie(ptr_arg<sock>(sk)); }
u64 bpf_get_socket_cookie_sock_ops(u64 ctx, u64, u64, u64, u64)
{
    return sock_cookie(ptr_arg<bpf_sock_ops_kern>(ctx)->sk);
}
u64 bpf_get_netns_cookie_sock_ops(u64 ctx, u64, u64, u64, u64)
{
    const bpf_sock_ops_kern *ops = ptr_arg<bpf_sock_ops_kern>(ctx);
    return netns_cookie(ops ? ops->sk : nullptr);
}
u64 bpf_get_netns_cookie_sock_addr(u64 ctx, u64, u64, u64, u64)
{
    const bpf_sock_addr_kern *c = ptr_arg<bpf_sock_addr_kern>(ctx);
    return netns_cookie(c ? c->sk : nullptr);
}
u64 bpf_get_netns_cookie_sk_msg(u64 msg, u64, u64, u64, u64)
{
    const sk_msg *m = ptr_arg<sk_msg>(msg);
    return netns_cookie(m ? m->sk : nullptr);
}

// ---- socket messages -------------------------------------------------------------------------

namespace {

inline u32 ring_slot(const sk_msg *msg, u32 pos) { return (msg->sg.start + pos) % NR_MSG_FRAG_IDS; }
inline scatterlist *ring_elem(sk_msg *msg, u32 pos) { return &msg->sg.data[ring_slot(msg, pos)]; }
inline bool copy_bit(const sk_msg *msg, u32 pos) { return msg->sg.copy >> ring_slot(msg, pos) & 1; }
inline void set_copy_bit(sk_msg *msg, u32 pos, bool on)
{
    unsigned long bit = 1ul << ring_slot(msg, pos);
    msg->sg.copy = on ? msg->sg.copy | bit : msg->sg.copy & ~bit;
}
inline u8 *elem_virt(const scatterlist *sg) { return static_cast<u8 *>(sg_virt(sg)); }

// Opens a free entry at pos, moving the later entries one place on.
void ring_insert(sk_msg *msg, u32 pos)
{
    u32 used = sk_msg_elem_used(msg);
    msg->sg.end = sk_msg_iter_next(msg->sg.end);
    for (u32 i = used; i > pos; i--) {
        *ring_elem(msg, i) = *ring_elem(msg, i - 1);
        set_copy_bit(msg, i, copy_bit(msg, i - 1));
    }
    memset(ring_elem(msg, pos), 0, sizeof(scatterlist));
    set_copy_bit(msg, pos, false);
}

// Closes the entry at pos (its page reference already dropped).
void ring_remove(sk_msg *msg, u32 pos)
{
    u32 used = sk_msg_elem_used(msg);
    for (u32 i = pos; i + 1 < used; i++) {
        *ring_elem(msg, i) = *ring_elem(msg, i + 1);
        set_copy_bit(msg, i, copy_bit(msg, i + 1));
    }
    memset(ring_elem(msg, used - 1), 0, sizeof(scatterlist));
    set_copy_bit(msg, used - 1, false);
    msg->sg.end = (msg->sg.end + NR_MSG_FRAG_IDS - 1) % NR_MSG_FRAG_IDS;
}

// A zeroed buffer of len bytes in its own pages.
page *msg_alloc_pages(u32 len)
{
    unsigned order = 0;
    while ((size_t(PAGE_SIZE) << order) < len) {
        if (++order > MAX_PAGE_ORDER)
            return nullptr;
    }
    return alloc_pages(GFP_ATOMIC | __GFP_COMP | __GFP_ZERO | __GFP_NOWARN, order);
}

// The entry holding byte off of the message and the offset of that entry's first byte:
// false when off is beyond the message.
bool msg_find(sk_msg *msg, u32 off, u32 *pos, u32 *first)
{
    u32 used = sk_msg_elem_used(msg), at = 0;
    for (u32 i = 0; i < used; i++) {
        u32 l = ring_elem(msg, i)->length;
        if (off < at + l) {
            *pos = i;
            *first = at;
            return true;
        }
        at += l;
    }
    return false;
}

} // namespace

int sk_msg_append_page(sk_msg *msg, page *pg, u32 off, u32 len, bool shared)
{
    if (sk_msg_elem_used(msg) >= MAX_MSG_FRAGS)
        return -ENOSPC;
    u32 pos = sk_msg_elem_used(msg);
    ring_insert(msg, pos);
    get_page(pg);
    sg_set_page(ring_elem(msg, pos), pg, len, off);
    set_copy_bit(msg, pos, shared);
    msg->sg.size += len;
    return 0;
}

void sk_msg_free_entries(sk_msg *msg)
{
    u32 used = sk_msg_elem_used(msg);
    for (u32 i = 0; i < used; i++)
        put_page(sg_page(ring_elem(msg, i)));
    memset(&msg->sg, 0, sizeof(msg->sg));
    msg->data = msg->data_end = nullptr;
}

void sk_msg_compute_data_pointers(sk_msg *msg)
{
    // Programs see the message's first entry, unless its page is shared.
    if (!sk_msg_elem_used(msg) || copy_bit(msg, 0)) {
        msg->data = msg->data_end = nullptr;
        return;
    }
    scatterlist *sge = ring_elem(msg, 0);
    msg->data = sg_virt(sge);
    msg->data_end = elem_virt(sge) + sge->length;
}

void sk_msg_reset_curr(sk_msg *msg)
{
    if (!msg->sg.size) {
        msg->sg.curr = msg->sg.start;
        msg->sg.copybreak = 0;
        return;
    }
    u32 last = (msg->sg.end + NR_MSG_FRAG_IDS - 1) % NR_MSG_FRAG_IDS;
    msg->sg.curr = last;
    msg->sg.copybreak = msg->sg.data[last].length;
}

u64 bpf_msg_apply_bytes(u64 msg, u64 bytes, u64, u64, u64)
{
    ptr_arg<sk_msg>(msg)->apply_bytes = u32(bytes);
    return 0;
}

u64 bpf_msg_cork_bytes(u64 msg, u64 bytes, u64, u64, u64)
{
    ptr_arg<sk_msg>(msg)->cork_bytes = u32(bytes);
    return 0;
}

u64 bpf_msg_pull_data(u64 msg_arg, u64 start_arg, u64 end_arg, u64 flags, u64)
{
    sk_msg *msg = ptr_arg<sk_msg>(msg_arg);
    if (flags || end_arg <= start_arg || end_arg > msg->sg.size)
        return err_ret(-EINVAL);
    u32 start = u32(start_arg), end = u32(end_arg);
    u32 first_pos, first_off;
    if (!msg_find(msg, start, &first_pos, &first_off))
        return err_ret(-EINVAL);
    scatterlist *first = ring_elem(msg, first_pos);
    // Already contiguous and private: the pointers only.
    if (end - first_off <= first->length && !copy_bit(msg, first_pos)) {
        msg->data = elem_virt(first) + (start - first_off);
        msg->data_end = elem_virt(first) + (end - first_off);
        return 0;
    }
    u32 last_pos, last_off;
    if (!msg_find(msg, end - 1, &last_pos, &last_off))
        return err_ret(-EINVAL);
    // The entries first..last become one private entry.
    u32 copy = 0;
    for (u32 i = first_pos; i <= last_pos; i++)
        copy += ring_elem(msg, i)->length;
    page *pg = msg_alloc_pages(copy);
    if (!pg)
        return err_ret(-ENOMEM);
    u8 *to = static_cast<u8 *>(page_address(pg));
    for (u32 i = first_pos; i <= last_pos; i++) {
        scatterlist *sge = ring_elem(msg, i);
        memcpy(to, elem_virt(sge), sge->length);
        to += sge->length;
        put_page(sg_page(sge));
    }
    for (u32 i = last_pos; i > first_pos; i--)
        ring_remove(msg, i);
    sg_set_page(ring_elem(msg, first_pos), pg, copy, 0);
    set_copy_bit(msg, first_pos, false);
    sk_msg_reset_curr(msg);
    msg->data = static_cast<u8 *>(page_address(pg)) + (start - first_off);
    msg->data_end = static_cast<u8 *>(msg->data) + (end - start);
    return 0;
}

u64 bpf_msg_push_data(u64 msg_arg, u64 start_arg, u64 len_arg, u64 flags, u64)
{
    sk_msg *msg = ptr_arg<sk_msg>(msg_arg);
    if (flags || start_arg > msg->sg.size || len_arg > 0xffffffffu - msg->sg.size)
        return err_ret(-EINVAL);
    u32 start = u32(start_arg), len = u32(len_arg);
    if (!len)
        return 0;
    // The entry to insert before, splitting the one that holds start.
    u32 pos, first;
    bool split = false;
    if (start == msg->sg.size) {
        pos = sk_msg_elem_used(msg);
    } else {
        msg_find(msg, start, &pos, &first);
        if (start > first) {
            split = true;
            pos++;
        }
    }
    if (sk_msg_elem_used(msg) + (split ? 2 : 1) > MAX_MSG_FRAGS)
        return err_ret(-EINVAL);
    page *pg = msg_alloc_pages(len);
    if (!pg)
        return err_ret(-ENOMEM);
    if (split) {
        // The tail of the split entry goes after the new one, on the same page.
        scatterlist *head = ring_elem(msg, pos - 1);
        u32 keep = start - first;
        scatterlist tail = *head;
        bool shared = copy_bit(msg, pos - 1);
        tail.pg_offset += keep;
        tail.length -= keep;
        head->length = keep;
        get_page(sg_page(&tail));
        ring_insert(msg, pos);
        *ring_elem(msg, pos) = tail;
        set_copy_bit(msg, pos, shared);
    }
    ring_insert(msg, pos);
    sg_set_page(ring_elem(msg, pos), pg, len, 0);
    msg->sg.size += len;
    sk_msg_reset_curr(msg);
    sk_msg_compute_data_pointers(msg);
    return 0;
}

u64 bpf_msg_pop_data(u64 msg_arg, u64 start_arg, u64 len_arg, u64 flags, u64)
{
    sk_msg *msg = ptr_arg<sk_msg>(msg_arg);
    if (flags || start_arg >= msg->sg.size || len_arg > msg->sg.size - start_arg)
        return err_ret(-EINVAL);
    u32 start = u32(start_arg), len = u32(len_arg);
    if (!len)
        return 0;
    u32 pos, first;
    msg_find(msg, start, &pos, &first);
    scatterlist *sge = ring_elem(msg, pos);
    u32 in = start - first;
    if (in > 0 && in + len < sge->length) {
        // Inside one entry: it is split around the removed bytes, or rebuilt without them
        // when the ring has no free entry.
        u32 tail_len = sge->length - in - len;
        if (sk_msg_elem_used(msg) < MAX_MSG_FRAGS) {
            scatterlist tail = *sge;
            bool shared = copy_bit(msg, pos);
            tail.pg_offset += in + len;
            tail.length = tail_len;
            sge->length = in;
            get_page(sg_page(&tail));
            ring_insert(msg, pos + 1);
            *ring_elem(msg, pos + 1) = tail;
            set_copy_bit(msg, pos + 1, shared);
        } else {
            page *pg = msg_alloc_pages(in + tail_len);
            if (!pg)
                return err_ret(-ENOMEM);
            u8 *to = static_cast<u8 *>(page_address(pg));
            memcpy(to, elem_virt(sge), in);
            memcpy(to + in, elem_virt(sge) + in + len, tail_len);
            put_page(sg_page(sge));
            sg_set_page(sge, pg, in + tail_len, 0);
            set_copy_bit(msg, pos, false);
        }
        msg->sg.size -= len;
        sk_msg_reset_curr(msg);
        sk_msg_compute_data_pointers(msg);
        return 0;
    }
    // Across entries: shorten the first at its end, drop whole ones, shorten the last at its
    // front.
    u32 left = len;
    if (in > 0) {
        u32 cut = sge->length - in;
        sge->length = in;
        left -= cut;
        pos++;
    }
    while (left) {
        sge = ring_elem(msg, pos);
        if (left >= sge->length) {
            left -= sge->length;
            put_page(sg_page(sge));
            ring_remove(msg, pos);
            continue;
        }
        sge->pg_offset += left;
        sge->length -= left;
        left = 0;
    }
    msg->sg.size -= len;
    sk_msg_reset_curr(msg);
    sk_msg_compute_data_pointers(msg);
    return 0;
}

} // namespace vorel
