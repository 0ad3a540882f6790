// Packet-program helpers on socks and socket messages, called from program instructions on the
// real interpreter: socket options at each level on real TCP and UDP sockets, binding from
// address programs, the socket-operations helpers on a TCP sock with packets built here, the
// message helpers on rings of real pages (checked against a byte-string model of the
// message), and the context rewrites of the socket-address, socket-operations, message,
// reuseport and socket-lookup types (first instruction checked against the kernel records'
// offsetof, the rewritten program run on records filled here).
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/ipv6_env.h"
#include "net/netdev_env.h"

#include <uapi/vorel/in.h>
#include <vorel/bpf_net.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/inet.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_sock.h>
#include <vorel/ipv6_sock.h>
#include <vorel/mm.h>
#include <vorel/sched.h>
#include <vorel/skbuff.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;

// Runs kernel helpers and rewritten context accesses as small packet programs, then checks return
// codes, sock fields and packet or message bytes. Helper tests go through call, with P turning
// pointers into register values and E turning results back into error codes. Rewrite tests go
// through run_load, which asks a program type's table for the real instructions, builds a program
// with make_prog and runs it on a record; check_rows and check_pointer compare the outcome. Tests
// of the locked option helpers bracket them with lock_sock and release_sock, and the order of
// calls matters because later checks build on state left by earlier ones.
constexpr bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return BPF_RAW_INSN(code, dst, src, off, imm); }
constexpr bpf_insn EXIT = insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
// A CALL instruction carries the helper as a signed distance from __bpf_call_base, which the
// interpreter adds back. The distance is cut to 32 bits, so the helper must lie within that range
// of the base.
s32 helper_imm(bpf_helper_t fn) { return s32(uintptr_t(fn) - uintptr_t(&__bpf_call_base)); }

// A helper call as a program makes it: R1-R5 loaded, CALL, EXIT, on the interpreter.
u64 call(bpf_helper_t fn, u64 r1 = 0, u64 r2 = 0, u64 r3 = 0, u64 r4 = 0, u64 r5 = 0)
{
    // 512 bytes shared by every use of call. The frame pointer is set one past the end because
    // program stacks are addressed downwards from it.
    static u64 stack[64];
    bpf_insn prog[] = {insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(fn)), EXIT};
    // The index is the register number: slot 0 is R0, slots 1 to 5 are the arguments, and the
    // initializer zeroes the rest.
    u64 regs[MAX_BPF_EXT_REG] = {0, r1, r2, r3, r4, r5};
    regs[BPF_REG_FP] = u64(uintptr_t(&stack[64]));
    return ___bpf_prog_run(regs, prog);
}
// Registers are 64 bits wide, so a pointer passes through uintptr_t first, which also widens it
// cleanly on a 32-bit processor.
template <typename T> u64 P(T *p) { return u64(uintptr_t(p)); }
// A helper's negative error arrives as a 64-bit two's-complement value; cutting it to int makes it
// comparable with constants such as -EINVAL. For example 0xffffffffffffffff becomes -1.
int E(u64 v) { return int(s64(v)); }

// Copies the instructions into a newly allocated program and makes it runnable. The caller owns
// the result and releases it with bpf_prog_free.
bpf_prog *make_prog(const std::vector<bpf_insn> &insns)
{
    // bpf_prog_size turns the instruction count into bytes including the program header, so the
    // copy loop below has room for each instruction.
    bpf_prog *fp = bpf_prog_alloc(unsigned(bpf_prog_size(u32(insns.size()))), 0);
    fp->len = u32(insns.size());
    for (size_t i = 0; i < insns.size(); i++)
        fp->insnsi[i] = insns[i];
    int err = 0;
    // The returned pointer replaces fp, since runtime selection is allowed to hand back a
    // different program from the one passed in.
    fp = bpf_prog_select_runtime(fp, &err);
    // An ASSERT would not compile here: it returns without a value, and this function returns a
    // pointer. The same holds for the other helpers that return a value.
    EXPECT_EQ(err, 0);
    return fp;
}

// The IPv4 family has to be registered before a test opens an AF_INET socket, so it is ensured
// after the base environment is up.
struct bpf_sock_env : net_test::netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
    }
};

int tcp_fd() { return __sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
int udp_fd() { return __sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

// The int-valued option calls of a program on a locked sock.
int set_int(sock *sk, int level, int name, int v, int len = 4)
{
    // The helper gets the address of this function's own copy of v. len is passed separately from
    // the value so that a row can claim a wrong size, such as 2, and see it refused.
    return E(call(bpf_sk_setsockopt, P(sk), u64(level), u64(name), P(&v), u64(len)));
}
// The output starts at -1 so that a 0 read back afterwards shows that the helper wrote or cleared
// the buffer, even when it returned an error.
int get_int(sock *sk, int level, int name, int *out)
{
    *out = -1;
    return E(call(bpf_sk_getsockopt, P(sk), u64(level), u64(name), P(out), 4));
}

// ---- socket options ----------------------------------------------------------------------

TEST_F(bpf_sock_env, socket_options_by_level_on_a_tcp_sock)
{
    int fd = tcp_fd();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    // bpf_sk_setsockopt and bpf_sk_getsockopt work on a sock their caller already holds, so the
    // lock stays held until the unlocked form is tried at the end.
    lock_sock(sk);
    // The rows run in order on one sock, so a refused row must also leave the value of an earlier
    // accepted one. The clamp is set to 20, then 0 is refused, and the field checks below still
    // expect 20.
    struct row {
        int level, name, value, len, rc;
    } sets[] = {
        {SOL_SOCKET, SO_MARK, 5, 4, 0},
        {SOL_SOCKET, SO_PRIORITY, 3, 4, 0},
        {SOL_SOCKET, SO_KEEPALIVE, 1, 4, 0},
        {SOL_SOCKET, SO_SNDBUF, 8192, 2, -EINVAL},  // not one int
        {SOL_SOCKET, SO_TYPE, 1, 4, -EINVAL},       // not an option programs may set
        {SOL_SOCKET, SK_BPF_CB_FLAGS, 1, 4, 0},
        {SOL_SOCKET, SK_BPF_CB_FLAGS, 2, 4, -EINVAL},
        {SOL_TCP, TCP_BPF_SNDCWND_CLAMP, 20, 4, 0},
        {SOL_TCP, TCP_BPF_SNDCWND_CLAMP, 0, 4, -EINVAL},
        {SOL_TCP, TCP_BPF_IW, 10, 4, 0},
        {SOL_TCP, TCP_BPF_IW, -1, 4, -EINVAL},
        {SOL_TCP, TCP_BPF_RTO_MIN, 50000, 4, 0},
        {SOL_TCP, TCP_BPF_RTO_MIN, 1000, 4, -EINVAL},   // one tick: below the two-tick floor
        {SOL_TCP, TCP_BPF_RTO_MIN, 300000, 4, -EINVAL}, // above 200 ticks
        {SOL_TCP, TCP_BPF_DELACK_MAX, 100000, 4, 0},
        {SOL_TCP, TCP_BPF_SOCK_OPS_CB_FLAGS, 0x7f, 4, 0},
        {SOL_TCP, TCP_BPF_SOCK_OPS_CB_FLAGS, 0x80, 4, -EINVAL},
        {SOL_TCP, TCP_BPF_RTO_MIN, 50000, 8, -EINVAL},
        {SOL_TCP, 1, 1, 4, 0},             // TCP_NODELAY, through TCP's own option code
        {SOL_TCP, 2, 87, 4, -EINVAL},      // TCP_MAXSEG below 88
        {SOL_TCP, 4, 30, 4, 0},            // TCP_KEEPIDLE
        {SOL_TCP, 18, 5000, 4, 0},         // TCP_USER_TIMEOUT
        {SOL_TCP, 3, 1, 4, -EINVAL},       // TCP_CORK: not an option programs may set
        {SOL_IP, IP_TOS, 0x10, 4, 0},
        {SOL_IPV6, 67, 0, 4, -EINVAL}, // an IPv4 sock
        {99, 1, 0, 4, -EINVAL},
    };
    // The level, name and value are printed on a mismatch, because rows share names and the return
    // code alone would not tell them apart.
    for (const row &r : sets)
        EXPECT_EQ(set_int(sk, r.level, r.name, r.value, r.len), r.rc) << r.level << "/" << r.name << "=" << r.value;
    EXPECT_EQ(sk->sk_mark, 5u);
    EXPECT_EQ(sk->sk_priority, 6u) << "the TOS set afterwards chose the priority (TOS 0x10: 6)";
    EXPECT_TRUE(sock_flag(sk, SOCK_KEEPOPEN));
    // The later row with value 2 was refused as a whole, so the 1 stored before it is still there.
    EXPECT_EQ(sk->sk_bpf_cb_flags, 1);
    tcp_sock *tp = tcp_sk(sk);
    EXPECT_EQ(tp->cwnd_clamp, 20u);
    // No row names this field: the send-window clamp option sets the slow-start threshold along
    // with the clamp, hence the same 20.
    EXPECT_EQ(tp->ssthresh, 20u);
    EXPECT_EQ(tp->cwnd, 10u);
    // The option counts microseconds and the field counts ticks of 1000 microseconds here: 50000 /
    // 1000 = 50. The refused 1000 and 300000 would have been 1 and 300 ticks.
    EXPECT_EQ(inet_csk(sk)->icsk_rto_min, 50u);
    EXPECT_EQ(inet_csk(sk)->icsk_delack_max, 100u);
    // 0x7f is the seven low bits; the following row with 0x80 was refused and did not replace it.
    EXPECT_EQ(tp->bpf_sock_ops_cb_flags, 0x7f);
    EXPECT_EQ(inet_sk(sk)->tos, 0x10);
    EXPECT_EQ(tp->nagle_mode & 1, 1) << "no-delay set through the TCP level";
    EXPECT_EQ(inet_csk(sk)->icsk_user_timeout, 5000u);

    // The last column is what the buffer must hold after the call, on failure too. A refused read
    // therefore expects 0, not the -1 that get_int put there first.
    struct get_row {
        int level, name, rc, value;
    } gets[] = {
        {SOL_SOCKET, SO_MARK, 0, 5},
        {SOL_SOCKET, SK_BPF_CB_FLAGS, 0, 1},
        {SOL_TCP, TCP_BPF_RTO_MIN, 0, 50000}, // ticks x 1000
        {SOL_TCP, TCP_BPF_DELACK_MAX, 0, 100000},
        {SOL_TCP, TCP_BPF_SNDCWND_CLAMP, 0, 20},
        {SOL_TCP, TCP_BPF_SOCK_OPS_CB_FLAGS, 0, 0x7f},
        {SOL_IP, IP_TOS, 0, 0x10},
        {SOL_SOCKET, SO_BINDTODEVICE, -EINVAL, 0}, // set only: the buffer is zeroed
        {SOL_TCP, 28, -EINVAL, 0},                  // no saved SYN
        {SOL_TCP, 1, 0, 1},                         // TCP_NODELAY
        {SOL_TCP, 4, 0, 30},                        // TCP_KEEPIDLE in seconds
        {SOL_TCP, 18, 0, 5000},                     // TCP_USER_TIMEOUT
    };
    for (const get_row &g : gets) {
        int v;
        EXPECT_EQ(get_int(sk, g.level, g.name, &v), g.rc) << g.level << "/" << g.name;
        // Compared whatever the return code was, so the clearing of the buffer on refused reads is
        // checked by the same line as the successful values.
        EXPECT_EQ(v, g.value) << g.level << "/" << g.name;
    }

    // Congestion control by name: read back NUL-terminated, "cdg" refused, a nested change
    // refused.
    char name[16];
    // Filling with 'x' makes the later check of the last byte meaningful: a zero there can only
    // have been written by the helper.
    std::memset(name, 'x', sizeof(name));
    EXPECT_EQ(E(call(bpf_sk_getsockopt, P(sk), SOL_TCP, TCP_CONGESTION, P(name), sizeof(name))), 0);
    EXPECT_STREQ(name, inet_csk(sk)->icsk_ca_ops->name);
    EXPECT_EQ(name[sizeof(name) - 1], 0) << "beyond the name the buffer is zeroed";
    // The length passed with this name is 3, which leaves out the terminating NUL; the helper has
    // to cope with a name that is not terminated within its length.
    char cdg[] = "cdg";
    EXPECT_EQ(E(call(bpf_sk_setsockopt, P(sk), SOL_TCP, TCP_CONGESTION, P(cdg), 3)), -ENOTSUPP);
    char reno[] = "reno";
    EXPECT_EQ(E(call(bpf_sk_setsockopt, P(sk), SOL_TCP, TCP_CONGESTION, P(reno), 1)), -EINVAL) << "below 2 bytes";
    // Set by hand to imitate a congestion-control change that is still running, as when a program
    // triggers another change from inside one. It has to be cleared again before the same call can
    // succeed below.
    tp->bpf_chg_cc_inprogress = 1;
    EXPECT_EQ(E(call(bpf_sk_setsockopt, P(sk), SOL_TCP, TCP_CONGESTION, P(reno), 4)), -EBUSY);
    tp->bpf_chg_cc_inprogress = 0;
    EXPECT_EQ(E(call(bpf_sk_setsockopt, P(sk), SOL_TCP, TCP_CONGESTION, P(reno), 4)), 0);
    EXPECT_STREQ(inet_csk(sk)->icsk_ca_ops->name, "reno");
    // The buffer merely supplies four bytes. The code differs from the -EINVAL given for bad
    // values, which shows that this variant refuses the no-delay option itself.
    EXPECT_EQ(E(call(bpf_sk_setsockopt_nodelay, P(sk), SOL_TCP, 1, P(reno), 4)), -EOPNOTSUPP);
    // Released before the next call, because the unlocked form takes the lock itself and would
    // wait on this thread's own hold.
    release_sock(sk);

    // The unlocked forms take the lock themselves.
    int v = 9;
    EXPECT_EQ(E(call(bpf_unlocked_sk_setsockopt, P(sk), SOL_SOCKET, SO_MARK, P(&v), 4)), 0);
    EXPECT_EQ(sk->sk_mark, 9u);
    // The unlocked form must also have dropped the lock it took, otherwise the sock would still
    // count as owned here.
    EXPECT_FALSE(sock_owned_by_user(sk));
    close_now(fd);
}

// The two IPv6-level options of programs reach the level-41 option code on an IPv6 sock the
// program's caller holds.
TEST_F(bpf_sock_env, ipv6_traffic_class_and_automatic_flow_labels_on_an_ipv6_sock)
{
    // The IPv6 family must be registered before the AF_INET6 socket call, since the fixture's
    // SetUp ensures the IPv4 one.
    ipv6_test::ensure_inet6();
    int fd = __sys_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    lock_sock(sk);
    EXPECT_EQ(set_int(sk, SOL_IPV6, 67, 0x20), 0);
    // The largest value that fits one byte is 255. The read below still expects 0x20, so the
    // refusal must not store a truncated 0.
    EXPECT_EQ(set_int(sk, SOL_IPV6, 67, 256), -EINVAL) << "a traffic class is one byte";
    // Set to 0 here and to 1 further down, with a read after each, so the result does not depend
    // on the default the sock started with.
    EXPECT_EQ(set_int(sk, SOL_IPV6, 70, 0), 0);
    EXPECT_EQ(set_int(sk, SOL_IPV6, 66, 1), -EINVAL) << "not an option programs may set";
    int v;
    EXPECT_EQ(get_int(sk, SOL_IPV6, 67, &v), 0);
    EXPECT_EQ(v, 0x20);
    EXPECT_EQ(get_int(sk, SOL_IPV6, 70, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(set_int(sk, SOL_IPV6, 70, 1), 0);
    EXPECT_EQ(get_int(sk, SOL_IPV6, 70, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(sock_owned_by_user(sk)) << "the caller's lock is untouched";
    release_sock(sk);
    // A marker on the current task for code running inside a program's option call. It must be off
    // again once the helpers have returned, or later ordinary option calls from this task would be
    // taken for a program's.
    EXPECT_FALSE(current->in_bpf_sockopt);
    close_now(fd);
}

TEST_F(bpf_sock_env, tcp_options_need_a_tcp_sock_and_a_full_sock)
{
    int fd = udp_fd();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    lock_sock(sk);
    // The same value is accepted on the TCP sock in the first test, so it is the kind of sock that
    // is refused. The next line shows that socket-level options still work on this one.
    EXPECT_EQ(set_int(sk, SOL_TCP, TCP_BPF_IW, 10), -EINVAL);
    EXPECT_EQ(set_int(sk, SOL_SOCKET, SO_MARK, 7), 0);
    bpf_sock_ops_kern ops = {};
    // Both pointers and is_fullsock describe a complete sock, which leaves its not being TCP as
    // the reason for the refusal two lines below.
    ops.sk = ops.full_sk = sk;
    ops.is_fullsock = 1;
    EXPECT_EQ(E(call(bpf_sock_ops_cb_flags_set, P(&ops), 0x3)), -EINVAL);
    // The bypass bit of sock-creation programs: UDP accounts its memory.
    int one = 1, two = 2, got = -1;
    // Only the value differs from the accepted call on the next line: 2 is refused and 1 is
    // stored.
    EXPECT_EQ(E(call(bpf_sock_create_setsockopt, P(sk), SOL_SOCKET, SK_BPF_BYPASS_PROT_MEM, P(&two), 4)), -EPERM);
    EXPECT_EQ(E(call(bpf_sock_create_setsockopt, P(sk), SOL_SOCKET, SK_BPF_BYPASS_PROT_MEM, P(&one), 4)), 0);
    EXPECT_EQ(E(call(bpf_sock_create_getsockopt, P(sk), SOL_SOCKET, SK_BPF_BYPASS_PROT_MEM, P(&got), 4)), 0);
    EXPECT_EQ(got, 1);
    // A time-wait state is not a full sock.
    u8 state = sk->sk_state;
    // The state is forced rather than reached through a connection, so the sock is otherwise
    // intact and the refusal can be put down to the state.
    sk->sk_state = TCP_TIME_WAIT;
    got = 77;
    EXPECT_EQ(get_int(sk, SOL_SOCKET, SO_MARK, &got), -EINVAL);
    // The buffer is cleared even when the sock itself is refused, so a program that ignores the
    // error reads 0 and not leftover bytes.
    EXPECT_EQ(got, 0);
    // Put back before release_sock and close, which act on the sock's state and must see the real
    // one.
    sk->sk_state = state;
    release_sock(sk);
    close_now(fd);
}

TEST_F(bpf_sock_env, address_programs_bind_with_and_without_a_port)
{
    int fd = tcp_fd();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    bpf_sock_addr_kern ctx = {};
    // The binding helper finds the sock through the context record, so the other members can stay
    // zero for these calls.
    ctx.sk = sk;
    // Zeroed, so both the address and the port start as 0, meaning any address and no particular
    // port.
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    lock_sock(sk);
    EXPECT_EQ(E(call(bpf_bind, P(&ctx), P(&sin), 1)), -EINVAL);
    // Eight bytes cover the family and the address but not a whole sockaddr_in of 16 bytes, so the
    // length is refused although the family is valid.
    EXPECT_EQ(E(call(bpf_bind, P(&ctx), P(&sin), 8)), -EINVAL);
    sockaddr_in other = sin;
    // The length is right here, so the refusal comes from the family and carries its own error
    // code.
    other.sin_family = 1;
    EXPECT_EQ(E(call(bpf_bind, P(&ctx), P(&other), sizeof(other))), -EAFNOSUPPORT);
    sockaddr_in6 six = {};
    six.sin6_family = AF_INET6;
    EXPECT_EQ(E(call(bpf_bind, P(&ctx), P(&six), 20)), -EINVAL) << "shorter than 24";
    // A zero port binds the address only: no port is taken yet.
    EXPECT_EQ(E(call(bpf_bind, P(&ctx), P(&sin), sizeof(sin))), 0);
    // With a zero port the address was accepted without choosing a port, so the sock's number is
    // still 0.
    EXPECT_EQ(inet_num(sk), 0);
    release_sock(sk);
    close_now(fd);

    // A second socket is opened so that the bind with a port starts from a sock that has not been
    // bound at all.
    fd = tcp_fd();
    sk = sock_of(fd);
    ctx.sk = sk;
    // The address carries the port in network byte order, while inet_num below gives it in host
    // order; both stand for 4242.
    sin.sin_port = cpu_to_be16(4242).raw;
    lock_sock(sk);
    EXPECT_EQ(E(call(bpf_bind, P(&ctx), P(&sin), sizeof(sin))), 0);
    EXPECT_EQ(inet_num(sk), 4242);
    int v = 3;
    EXPECT_EQ(E(call(bpf_sock_addr_setsockopt, P(&ctx), SOL_SOCKET, SO_MARK, P(&v), 4)), 0);
    EXPECT_EQ(sk->sk_mark, 3u);
    release_sock(sk);
    EXPECT_NE(call(bpf_get_socket_cookie_sock_addr, P(&ctx)), 0u);
    // A cookie is assigned to the sock once and stays the same, so asking through the context and
    // asking on the sock directly must agree.
    EXPECT_EQ(call(bpf_get_socket_cookie_sock_addr, P(&ctx)), call(bpf_get_socket_cookie_sock, P(sk)));
    EXPECT_EQ(call(bpf_get_netns_cookie_sock_addr, P(&ctx)), init_net.cookie);
    close_now(fd);
}

// ---- socket operations -------------------------------------------------------------------

// A TCP segment: a 20-byte IPv4 header, a TCP header with opt (padded to a word) and payload
// bytes; the network and transport headers set.
skbuff *tcp_segment(const std::vector<u8> &opt, unsigned payload = 0, unsigned room = 40)
{
    // Rounds up to whole 4-byte words, because the TCP header length is counted in words: 4 stays
    // 4, 5 becomes 8, 0 stays 0.
    unsigned optlen = unsigned((opt.size() + 3) & ~size_t(3));
    unsigned hl = 20 + optlen;
    // 64 bytes are kept free in front, and room bytes stay unused behind the payload. The
    // option-writing test relies on that tail space, since it stores options after a header that
    // was built without any.
    skbuff *skb = alloc_skb(64 + 20 + hl + room + payload, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_reset_mac_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, 20 + hl + payload));
    // skb_put hands out uninitialized bytes. Clearing them gives header fields that are not set
    // below a known value of 0.
    std::memset(p, 0, 20 + hl + payload);
    // Version 4 with a header of five words, which is 20 bytes and matches the transport offset
    // set below.
    p[0] = 0x45;
    p[9] = IPPROTO_TCP;
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    tcphdr *th = tcp_hdr(skb);
    // The word count sits in the top four bits. With four option bytes hl is 24, so 24 / 4 = 6
    // gives 0x6002; without options hl is 20 and the result is 0x5002.
    th->doff_flags = cpu_to_be16(u16((hl / 4) << 12 | 0x002)); // SYN
    if (!opt.empty())
        std::memcpy(reinterpret_cast<u8 *>(th) + 20, opt.data(), opt.size());
    for (size_t i = opt.size(); i < optlen; i++)
        reinterpret_cast<u8 *>(th)[20 + i] = 1; // NOP
    // Ownership passes to the caller, which frees the segment with kfree_skb once no record points
    // to it.
    return skb;
}

TEST_F(bpf_sock_env, socket_operation_helpers)
{
    int fd = tcp_fd();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    bpf_sock_ops_kern ops = {};
    // sk and full_sk are separate members that here name the same sock; is_fullsock states that
    // its complete fields may be used.
    ops.sk = ops.full_sk = sk;
    ops.is_fullsock = 1;
    lock_sock(sk);
    int v = 11;
    // Options only in callbacks below 16.
    ops.op = 16;
    EXPECT_EQ(E(call(bpf_sock_ops_setsockopt, P(&ops), SOL_SOCKET, SO_MARK, P(&v), 4)), -EOPNOTSUPP);
    ops.op = 4;
    EXPECT_EQ(E(call(bpf_sock_ops_setsockopt, P(&ops), SOL_SOCKET, SO_MARK, P(&v), 4)), 0);
    EXPECT_EQ(sk->sk_mark, 11u);
    // Callback flags: the low seven bits stored, the rest returned.
    EXPECT_EQ(call(bpf_sock_ops_cb_flags_set, P(&ops), 0x1ff), 0x180u);
    // 0x1ff splits into 0x7f, which is stored, and 0x180, which was returned above. The option
    // form of the same setting in the first test refuses unknown bits outright.
    EXPECT_EQ(tcp_sk(sk)->bpf_sock_ops_cb_flags, 0x7f);

    // The SYN's headers from the callback's SYN packet.
    skbuff *syn = tcp_segment({2, 4, 0x05, 0xb4}); // MSS 1460
    ops.syn_skb = syn;
    u8 buf[64];
    // The fill differs from 0, so the zero checked at buf[44] shows that the rest of the buffer
    // was cleared.
    std::memset(buf, 0xee, sizeof(buf));
    // The result is the number of header bytes: 20 for IPv4 plus 24 for TCP with its four option
    // bytes, 44 in total.
    EXPECT_EQ(E(call(bpf_sock_ops_getsockopt, P(&ops), SOL_TCP, TCP_BPF_SYN_IP, P(buf), sizeof(buf))), 44);
    EXPECT_EQ(std::memcmp(buf, skb_network_header(syn), 44), 0);
    EXPECT_EQ(buf[44], 0) << "beyond the headers the buffer is zeroed";
    // Without the IP header the copy starts at the TCP header, so the same packet gives 24 bytes.
    EXPECT_EQ(E(call(bpf_sock_ops_getsockopt, P(&ops), SOL_TCP, TCP_BPF_SYN, P(buf), sizeof(buf))), 24);
    // 30 bytes cannot hold the 44 bytes of headers. A partial copy would leave 0x45, the first
    // IPv4 byte, at the start of the buffer; the next line expects 0.
    EXPECT_EQ(E(call(bpf_sock_ops_getsockopt, P(&ops), SOL_TCP, TCP_BPF_SYN_IP, P(buf), 30)), -ENOSPC);
    EXPECT_EQ(buf[0], 0);

    // Header options: search the SYN for the MSS option, refuse NOP searches, miss others.
    u8 search[8] = {2, 0};
    // On input the first byte names the option kind to find. On success the whole option is copied
    // over the buffer and its length returned: 2, 4, 0x05, 0xb4, where 0x05b4 is 1460.
    EXPECT_EQ(E(call(bpf_sock_ops_load_hdr_opt, P(&ops), P(search), sizeof(search), BPF_LOAD_HDR_OPT_TCP_SYN)), 4);
    EXPECT_EQ(search[2], 0x05);
    EXPECT_EQ(search[3], 0xb4);
    // Kind 1 is a single padding byte with no length or data, so there is nothing a search could
    // return.
    u8 nop[4] = {1, 0};
    EXPECT_EQ(E(call(bpf_sock_ops_load_hdr_opt, P(&ops), P(nop), sizeof(nop), BPF_LOAD_HDR_OPT_TCP_SYN)), -EINVAL);
    u8 missing[4] = {30, 0};
    EXPECT_EQ(E(call(bpf_sock_ops_load_hdr_opt, P(&ops), P(missing), sizeof(missing), BPF_LOAD_HDR_OPT_TCP_SYN)),
              -ENOMSG);
    EXPECT_EQ(E(call(bpf_sock_ops_load_hdr_opt, P(&ops), P(search), sizeof(search), 2)), -EINVAL);
    // The kind is present in the SYN, but its four bytes do not fit in two. This gives a different
    // error from an option that is missing.
    u8 small[2] = {2, 0};
    EXPECT_EQ(E(call(bpf_sock_ops_load_hdr_opt, P(&ops), P(small), 2, BPF_LOAD_HDR_OPT_TCP_SYN)), -ENOSPC);

    // Reserving during op 14, writing during op 15.
    ops.remaining_opt_len = 8;
    ops.op = BPF_SOCK_OPS_WRITE_HDR_OPT_CB;
    // The space of 8 bytes would be enough, so the refusal comes from the callback: reserving
    // belongs to the length callback, not the writing one.
    EXPECT_EQ(E(call(bpf_sock_ops_reserve_hdr_opt, P(&ops), 4, 0)), -EPERM);
    ops.op = BPF_SOCK_OPS_HDR_OPT_LEN_CB;
    EXPECT_EQ(E(call(bpf_sock_ops_reserve_hdr_opt, P(&ops), 4, 1)), -EINVAL);
    EXPECT_EQ(E(call(bpf_sock_ops_reserve_hdr_opt, P(&ops), 4, 0)), 0);
    // 8 - 4 leaves 4, which is why the following request for 6 finds no space.
    EXPECT_EQ(ops.remaining_opt_len, 4);
    EXPECT_EQ(E(call(bpf_sock_ops_reserve_hdr_opt, P(&ops), 6, 0)), -ENOSPC);
    // Built without options, so its TCP header is exactly 20 bytes and the first option written
    // lands right behind it.
    skbuff *out = tcp_segment({});
    ops.skb = out;
    ops.op = BPF_SOCK_OPS_WRITE_HDR_OPT_CB;
    ops.remaining_opt_len = 8;
    // Marks the end of the options present so far. It starts at the end of the plain header, so
    // the packet counts as having none yet.
    ops.skb_data_end = reinterpret_cast<u8 *>(tcp_hdr(out)) + 20;
    u8 opt[4] = {30, 4, 0xab, 0xcd};
    EXPECT_EQ(E(call(bpf_sock_ops_store_hdr_opt, P(&ops), P(opt), 4, 0)), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<u8 *>(tcp_hdr(out)) + 20, opt, 4), 0);
    EXPECT_EQ(ops.remaining_opt_len, 4);
    // Four bytes still remain, so space is not the reason: kind 30 is already in the packet and
    // may not be written twice.
    EXPECT_EQ(E(call(bpf_sock_ops_store_hdr_opt, P(&ops), P(opt), 4, 0)), -EEXIST);
    u8 bad_len[4] = {31, 3, 0, 0};
    EXPECT_EQ(E(call(bpf_sock_ops_store_hdr_opt, P(&ops), P(bad_len), 4, 0)), -EINVAL) << "length byte differs";
    // The length byte is correct and the kind is new, but 6 bytes exceed the 4 that remain after
    // the first option.
    u8 big[6] = {31, 6, 0, 0, 0, 0};
    EXPECT_EQ(E(call(bpf_sock_ops_store_hdr_opt, P(&ops), P(big), 6, 0)), -ENOSPC);
    // Flags of 0 search the packet being written instead of the SYN, so kind 30, missing from the
    // SYN above, is now found.
    u8 find[4] = {30, 0};
    EXPECT_EQ(E(call(bpf_sock_ops_load_hdr_opt, P(&ops), P(find), 4, 0)), 4) << "the options written so far";

    // Transmit timestamps: op 20 only, flags 0; the packet's last byte is the key.
    EXPECT_EQ(E(call(bpf_sock_ops_enable_tx_tstamp, P(&ops), 0)), -EOPNOTSUPP);
    ops.op = BPF_SOCK_OPS_TSTAMP_SENDMSG_CB;
    EXPECT_EQ(E(call(bpf_sock_ops_enable_tx_tstamp, P(&ops), 1)), -EINVAL);
    // The key is the sequence number of the packet's last byte, counted over its whole length. The
    // 40 bytes put by tcp_segment would give 1000 + 40 - 1 = 1039.
    TCP_SKB_CB(out)->seq = 1000;
    EXPECT_EQ(E(call(bpf_sock_ops_enable_tx_tstamp, P(&ops), 0)), 0);
    EXPECT_TRUE(skb_shinfo(out)->txflags & SKBTX_BPF);
    EXPECT_EQ(skb_shinfo(out)->tskey, 1000 + out->len - 1);
    release_sock(sk);
    EXPECT_EQ(call(bpf_get_socket_cookie_sock_ops, P(&ops)), call(bpf_get_socket_cookie_sock, P(sk)));
    EXPECT_EQ(call(bpf_get_netns_cookie_sock_ops, P(&ops)), init_net.cookie);
    // The record only points to the two packets, so the test frees both itself.
    kfree_skb(syn);
    kfree_skb(out);
    close_now(fd);
}

// ---- socket messages -----------------------------------------------------------------------

// A message of the pieces, each on a page of its own (filled with its text at offset 16).
struct msg_fixture {
    sk_msg msg = {};
    // The bytes the message should hold. append extends it together with the ring; a test that
    // changes the message through a helper has to apply the same change here.
    std::string model;
    explicit msg_fixture(const std::vector<std::string> &pieces)
    {
        for (const std::string &s : pieces)
            append(s);
        // Runs after the pieces are in place, since the pointers describe the first entry. A later
        // append, as for the shared page below, needs another call.
        sk_msg_compute_data_pointers(&msg);
    }
    // shared marks the entry as one that must not be written in place. The text starts at offset
    // 16, so it has to fit in the rest of the page.
    void append(const std::string &s, bool shared = false)
    {
        page *pg = alloc_page(GFP_KERNEL);
        std::memcpy(static_cast<u8 *>(page_address(pg)) + 16, s.data(), s.size());
        EXPECT_EQ(sk_msg_append_page(&msg, pg, 16, u32(s.size()), shared), 0);
        // Drops the reference from alloc_page. The ring keeps its own, so the page lives until the
        // entry is freed.
        put_page(pg);
        model += s;
    }
    // Frees the pages still in the ring, whichever entries the helpers have split, merged or
    // replaced by then.
    ~msg_fixture() { sk_msg_free_entries(&msg); }
    std::string bytes()
    {
        std::string out;
        // The entries form a ring, so the index is advanced by sk_msg_iter_next, which wraps, and
        // the loop compares with != and not <. end is one past the last entry; start equal to end
        // means an empty message.
        for (u32 i = msg.sg.start; i != msg.sg.end; i = sk_msg_iter_next(i))
            out.append(static_cast<const char *>(sg_virt(&msg.sg.data[i])), msg.sg.data[i].length);
        return out;
    }
    u32 used() const { return sk_msg_elem_used(&msg); }
    // What a program can reach directly: the bytes from data up to data_end, which may be far
    // fewer than the whole message from bytes.
    std::string view() const
    {
        return std::string(static_cast<const char *>(msg.data), size_t(static_cast<const char *>(msg.data_end) -
                                                                      static_cast<const char *>(msg.data)));
    }
};

TEST_F(bpf_sock_env, message_pulls_make_ranges_contiguous)
{
    msg_fixture f({"hello ", "brave ", "new world"});
    // 6 + 6 + 9 bytes in three entries.
    ASSERT_EQ(f.msg.sg.size, 21u);
    EXPECT_EQ(f.view(), "hello ");
    EXPECT_EQ(call(bpf_msg_apply_bytes, P(&f.msg), 100), 0u);
    EXPECT_EQ(call(bpf_msg_cork_bytes, P(&f.msg), 7), 0u);
    EXPECT_EQ(f.msg.apply_bytes, 100u);
    EXPECT_EQ(f.msg.cork_bytes, 7u);
    // In order: a nonzero flag, an empty range, a reversed range, and two ranges that end at 22,
    // one past the 21 bytes of the message.
    struct bad {
        u64 start, end, flags;
    } bads[] = {{0, 4, 1}, {4, 4, 0}, {5, 4, 0}, {0, 22, 0}, {21, 22, 0}};
    for (const bad &b : bads)
        EXPECT_EQ(E(call(bpf_msg_pull_data, P(&f.msg), b.start, b.end, b.flags)), -EINVAL) << b.start << "-" << b.end;
    // Inside one entry: the pointers only.
    const void *first_page = sg_virt(&f.msg.sg.data[f.msg.sg.start]);
    EXPECT_EQ(call(bpf_msg_pull_data, P(&f.msg), 1, 4), 0u);
    // Bytes 1 up to but not including 4 of "hello ". The page compared on the next line is the
    // same one, so nothing was copied.
    EXPECT_EQ(f.view(), "ell");
    EXPECT_EQ(sg_virt(&f.msg.sg.data[f.msg.sg.start]), first_page);
    EXPECT_EQ(f.used(), 3u);
    // Across the second and third entries: one new entry holds both.
    EXPECT_EQ(call(bpf_msg_pull_data, P(&f.msg), 8, 15), 0u);
    EXPECT_EQ(f.view(), "ave new");
    // The second entry covers bytes 6 to 11 and the third 12 to 20, so the range 8 to 14 touches
    // both. They become one entry, and 3 entries shrink to 2 while the text stays the same.
    EXPECT_EQ(f.used(), 2u);
    EXPECT_EQ(f.bytes(), f.model);
    EXPECT_EQ(f.msg.sg.size, 21u);
    // A shared entry is copied even for a range inside it.
    msg_fixture s(std::vector<std::string>{});
    s.append("shared bytes", true);
    sk_msg_compute_data_pointers(&s.msg);
    EXPECT_EQ(s.msg.data, nullptr) << "no pointers into a shared page";
    EXPECT_EQ(call(bpf_msg_pull_data, P(&s.msg), 0, 6), 0u);
    EXPECT_EQ(s.view(), "shared");
    // After the copy the entry is private, so its bit in the shared mask has to be clear;
    // otherwise the pointers would be withheld again at the next computation.
    EXPECT_FALSE(s.msg.sg.copy & (1ul << s.msg.sg.start));
}

TEST_F(bpf_sock_env, message_pushes_and_pops_follow_a_byte_model)
{
    msg_fixture f({"abcdef", "ghij", "klmnop"});
    // The rows act on one message in order, starting from 16 bytes. The accepted ones take the
    // size to 18, 19, 22, 19 and 10, so the refused starts 100, 12 and 40 all lie beyond the end;
    // the last two rows go to 11 and back to 10.
    struct op {
        bool push;
        u32 start, len;
        int rc;
    } ops[] = {
        {true, 3, 2, 0},    // splits the first entry
        {true, 0, 1, 0},    // in front
        {true, 19, 3, 0},   // at the end
        {false, 2, 3, 0},   // inside one entry
        {false, 5, 9, 0},   // across entries
        {true, 100, 1, -EINVAL},
        {true, 0, 1u << 30, -ENOMEM}, // more than any page block
        {false, 12, 5, -EINVAL},
        {false, 40, 1, -EINVAL},
        {true, 1, 1, 0},
        {false, 0, 1, 0},
    };
    for (const op &o : ops) {
        int rc = E(call(o.push ? bpf_msg_push_data : bpf_msg_pop_data, P(&f.msg), o.start, o.len, 0));
        EXPECT_EQ(rc, o.rc) << (o.push ? "push " : "pop ") << o.start << "+" << o.len;
        // The model changes only when the call succeeded and was meant to. After a wrong return
        // code it keeps the expected text, so the mismatch shows up in the comparison below.
        if (rc == 0 && o.rc == 0) {
            if (o.push)
                f.model.insert(o.start, std::string(o.len, '\0'));
            else
                f.model.erase(o.start, o.len);
        }
        // Also runs after refused calls, which must leave the bytes alone. Pushed bytes are
        // expected to be zero, as inserted in the model.
        EXPECT_EQ(f.bytes(), f.model) << (o.push ? "push " : "pop ") << o.start << "+" << o.len;
        EXPECT_EQ(f.msg.sg.size, f.model.size());
    }
    // A start of 0 and a length of 1 are valid, which leaves the nonzero flags as the reason for
    // both refusals.
    EXPECT_EQ(E(call(bpf_msg_push_data, P(&f.msg), 0, 1, 1)), -EINVAL);
    EXPECT_EQ(E(call(bpf_msg_pop_data, P(&f.msg), 0, 1, 1)), -EINVAL);
    // The current entry is the last one with all its bytes.
    u32 last = (f.msg.sg.end + NR_MSG_FRAG_IDS - 1) % NR_MSG_FRAG_IDS;
    // end is one past the last entry on the ring. Adding the ring size before subtracting 1 keeps
    // the unsigned value from going below zero: an end of 0 gives the last slot.
    EXPECT_EQ(f.msg.sg.curr, last);
    EXPECT_EQ(f.msg.sg.copybreak, f.msg.sg.data[last].length);
}

TEST_F(bpf_sock_env, message_rings_refuse_pushes_when_full_and_pop_inside_a_full_ring)
{
    std::vector<std::string> pieces;
    // Each piece has five bytes, such as "paxyz" and "pbxyz", so bytes 5 to 9 of the message are
    // the second entry.
    for (u32 i = 0; i < MAX_MSG_FRAGS; i++)
        pieces.push_back(std::string("p") + char('a' + i) + "xyz");
    msg_fixture f(pieces);
    ASSERT_EQ(f.used(), MAX_MSG_FRAGS);
    // Both the position and the length are fine; the push fails because there is no free slot for
    // the entry it would add.
    EXPECT_EQ(E(call(bpf_msg_push_data, P(&f.msg), 0, 4, 0)), -EINVAL);
    // Removing the middle of an entry needs no new entry when the ring is full.
    EXPECT_EQ(call(bpf_msg_pop_data, P(&f.msg), 6, 2), 0u);
    // Bytes 6 and 7 are the "bx" of "pbxyz", leaving "pyz". They lie inside the entry, which would
    // normally be split in two; the count checked below stays at the maximum.
    f.model.erase(6, 2);
    EXPECT_EQ(f.bytes(), f.model);
    EXPECT_EQ(f.used(), MAX_MSG_FRAGS);
    // Pulling everything: one entry.
    EXPECT_EQ(call(bpf_msg_pull_data, P(&f.msg), 0, f.msg.sg.size), 0u);
    // Pulling the full range is the extreme case of merging: all entries collapse into one, and
    // the direct view then equals the whole message.
    EXPECT_EQ(f.used(), 1u);
    EXPECT_EQ(f.view(), f.model);
}

// ---- prototype lookups -----------------------------------------------------------------------

TEST_F(bpf_sock_env, prototype_lookups_offer_the_sock_and_message_helpers)
{
    // The same id can lead to different functions by program type: 49 gives the address,
    // socket-operations and sock-creation versions in turn. A null expectation means the type must
    // not offer the helper at all.
    struct row {
        const bpf_verifier_ops *ops;
        int id;
        bpf_helper_t expect;
    } rows[] = {
        {&sock_addr_verifier_ops, 64, bpf_bind},
        {&sock_addr_verifier_ops, 49, bpf_sock_addr_setsockopt},
        {&sock_addr_verifier_ops, 57, bpf_sock_addr_getsockopt},
        {&sock_addr_verifier_ops, 84, bpf_sock_addr_sk_lookup_tcp},
        {&sock_addr_verifier_ops, 46, bpf_get_socket_cookie_sock_addr},
        {&sock_ops_verifier_ops, 49, bpf_sock_ops_setsockopt},
        {&sock_ops_verifier_ops, 59, bpf_sock_ops_cb_flags_set},
        {&sock_ops_verifier_ops, 142, bpf_sock_ops_load_hdr_opt},
        {&sock_ops_verifier_ops, 143, bpf_sock_ops_store_hdr_opt},
        {&sock_ops_verifier_ops, 144, bpf_sock_ops_reserve_hdr_opt},
        {&sock_ops_verifier_ops, 64, nullptr},
        {&sock_filter_verifier_ops, 49, bpf_sock_create_setsockopt},
        {&sk_msg_verifier_ops, 61, bpf_msg_apply_bytes},
        {&sk_msg_verifier_ops, 62, bpf_msg_cork_bytes},
        {&sk_msg_verifier_ops, 63, bpf_msg_pull_data},
        {&sk_msg_verifier_ops, 90, bpf_msg_push_data},
        {&sk_msg_verifier_ops, 91, bpf_msg_pop_data},
        {&sk_msg_verifier_ops, 122, bpf_get_netns_cookie_sk_msg},
        {&sk_msg_verifier_ops, 49, nullptr},
        {&tc_cls_act_verifier_ops, 49, nullptr},
    };
    for (const row &r : rows) {
        const bpf_func_proto *p = r.ops->get_func_proto(r.id, nullptr);
        if (!r.expect) {
            EXPECT_EQ(p, nullptr) << r.id;
        } else {
            // Stops the test here, because the next line reads through the pointer.
            ASSERT_NE(p, nullptr) << r.id;
            EXPECT_EQ(p->func, r.expect) << r.id;
        }
    }
}

// ---- context rewrites ----------------------------------------------------------------------

// Rewrites a context load of off (size 4, or 8 for pointer fields) and runs it on ctx: the
// value, and the rewritten instructions through *code.
u64 run_load(const bpf_verifier_ops &ops, int off, u8 size, void *ctx, std::vector<bpf_insn> *code)
{
    // The load a program would write: from the context in R1 into R0. Since R0 is also the return
    // register, appending EXIT is enough to get the value out.
    bpf_insn src = insn(u8(BPF_LDX | BPF_MEM | size), 0, 1, s16(off), 0);
    bpf_insn buf[16];
    u32 target = 0;
    // Returns how many real instructions replace the load. Zero means the access could not be
    // rewritten, and there is nothing to run.
    u32 n = ops.convert_ctx_access(BPF_READ, &src, buf, nullptr, &target);
    EXPECT_GT(n, 0u) << off;
    if (!n)
        return ~0ull;
    // Copied before the program is built, so the caller inspects the instructions exactly as the
    // rewrite produced them.
    code->assign(buf, buf + n);
    std::vector<bpf_insn> prog(buf, buf + n);
    prog.push_back(EXIT);
    bpf_prog *fp = make_prog(prog);
    u64 v = bpf_prog_run(fp, ctx);
    bpf_prog_free(fp);
    return v;
}

// A context row: where the rewrite reads first (the record field, or the pointer it goes
// through), where it reads last (SIZE_MAX: same instruction), and the value.
struct ctx_row {
    int off;
    size_t first;
    size_t last;
    u64 value;
};

// Checks a load in two ways: by running it, and by the offsets in the first and last instructions.
// Equal values in two fields could hide a wrong read, but the offsets would not.
void check_rows(const bpf_verifier_ops &ops, void *ctx, const std::vector<ctx_row> &rows, const char *what)
{
    for (const ctx_row &r : rows) {
        std::vector<bpf_insn> code;
        u64 v = run_load(ops, r.off, BPF_W, ctx, &code);
        // Only the low 32 bits count for a 4-byte context field, so both sides are cut to u32.
        EXPECT_EQ(u32(v), u32(r.value)) << what << " offset " << r.off;
        ASSERT_FALSE(code.empty());
        EXPECT_EQ(size_t(code.front().off), r.first) << what << " offset " << r.off;
        // A field held directly in the record needs one offset, marked by SIZE_MAX. One reached
        // through a pointer has a second, such as the sock pointer first and then the member in
        // the sock.
        if (r.last != SIZE_MAX)
            EXPECT_EQ(size_t(code.back().off), r.last) << what << " offset " << r.off;
    }
}

// Loads of 8-byte context fields (pointers): the processor's pointer read from the record.
void check_pointer(const bpf_verifier_ops &ops, void *ctx, int off, size_t first, const void *want, const char *what)
{
    std::vector<bpf_insn> code;
    u64 v = run_load(ops, off, BPF_DW, ctx, &code);
    // Compared at pointer width, so the check also fits processors whose pointers are smaller than
    // the 8-byte context field.
    EXPECT_EQ(uintptr_t(v), uintptr_t(want)) << what << " offset " << off;
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(size_t(code.front().off), first) << what << " offset " << off;
}

// Offset of the shared part at its place in the sock. Members of sock_common need it added to
// their own offset to match what an instruction loads.
constexpr size_t SKC = offsetof(sock, __sk_common);

TEST_F(bpf_sock_env, address_context_rewrites_read_and_write_the_callers_address)
{
    int fd = tcp_fd();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = cpu_to_be16(80).raw;
    for (int i = 0; i < 16; i++)
        sa.sin6_addr.s6_addr[i] = u8(0x20 + i);
    in6_addr src6 = {};
    src6.s6_addr[15] = 9;
    bpf_sock_addr_kern k = {};
    k.sk = sk;
    k.uaddr = reinterpret_cast<::sockaddr *>(&sa);
    k.t_ctx = &src6;
    u32 w1, w3;
    // The words are copied as they lie in memory, so the expected values hold in either byte
    // order. w1 covers address bytes 4 to 7 and w3 source bytes 12 to 15.
    std::memcpy(&w1, sa.sin6_addr.s6_addr + 4, 4);
    std::memcpy(&w3, src6.s6_addr + 12, 4);
    const size_t U = offsetof(bpf_sock_addr_kern, uaddr), T = offsetof(bpf_sock_addr_kern, t_ctx),
                 S = offsetof(bpf_sock_addr_kern, sk);
    // The address is IPv6 while the sock is IPv4, so offsets 0 and 28 must give different
    // families; mixing up the caller's address with the sock would show.
    check_rows(sock_addr_verifier_ops, &k,
               {
                   {0, U, offsetof(sockaddr_in6, sin6_family), AF_INET6},
                   {12, U, offsetof(sockaddr_in6, sin6_addr) + 4, w1},
                   {24, U, offsetof(sockaddr_in6, sin6_port), sa.sin6_port},
                   {28, S, SKC + offsetof(sock_common, skc_family), AF_INET},
                   {32, S, offsetof(sock, sk_type), SOCK_STREAM},
                   {36, S, offsetof(sock, sk_protocol), IPPROTO_TCP},
                   {56, T, 12, w3},
               },
               "sock_addr");
    check_pointer(sock_addr_verifier_ops, &k, 64, S, sk, "sock_addr");

    // Stores to the caller's IPv4 address and port: through the address pointer, with the
    // borrowed register given back.
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    k.uaddr = reinterpret_cast<::sockaddr *>(&sin);
    // The immediate is already in network order, as a program would store it. The context field is
    // four bytes wide, but the port behind it has two.
    bpf_insn st_port = insn(BPF_ST | BPF_MEM | BPF_W, 1, 0, 24, cpu_to_be16(8080).raw);
    bpf_insn stx_ip = insn(BPF_STX | BPF_MEM | BPF_W, 1, 2, 4, 0);
    bpf_insn buf[16];
    u32 target;
    std::vector<bpf_insn> prog;
    // R9 holds a marker because a store through the address pointer needs a spare register. R9 is
    // returned at the end to show that the rewritten code gave it back intact.
    prog.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, 9, 0, 0, 0x1234));
    prog.push_back(insn(BPF_ALU | BPF_MOV | BPF_K, 2, 0, 0, s32(ip_test::wire_addr(10, 0, 0, 7))));
    u32 n = sock_addr_verifier_ops.convert_ctx_access(BPF_WRITE, &st_port, buf, nullptr, &target);
    ASSERT_GT(n, 0u);
    // Copied out at once, because the next rewrite uses the same buffer.
    prog.insert(prog.end(), buf, buf + n);
    n = sock_addr_verifier_ops.convert_ctx_access(BPF_WRITE, &stx_ip, buf, nullptr, &target);
    ASSERT_GT(n, 0u);
    prog.insert(prog.end(), buf, buf + n);
    // Without this move the program would return whatever R0 held, not the marker.
    prog.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, 0, 9, 0, 0));
    prog.push_back(EXIT);
    bpf_prog *fp = make_prog(prog);
    EXPECT_EQ(bpf_prog_run(fp, &k), 0x1234u) << "the borrowed register is restored";
    bpf_prog_free(fp);
    EXPECT_EQ(sin.sin_port, cpu_to_be16(8080).raw);
    EXPECT_EQ(sin.sin_addr, ip_test::wire_addr(10, 0, 0, 7));
    close_now(fd);
}

TEST_F(bpf_sock_env, socket_operation_context_rewrites_read_the_tcp_sock)
{
    int fd = tcp_fd();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    tcp_sock *tp = tcp_sk(sk);
    // The fields get different values, so a rewrite that reads a neighbouring member returns a
    // recognizably wrong number.
    tp->cwnd = 17;
    tp->srtt_us = 800;
    tp->ssthresh = 33;
    tp->snd_una = 0x1000;
    tp->data_segs_sent = 4;
    // Wider than 32 bits on purpose: a 4-byte load of the field must return its low half, 5, and
    // not the 1 above it.
    tp->received_bytes = 0x100000005ull;
    tp->bpf_sock_ops_cb_flags = 3;
    sk->sk_txhash = 0xabcd;
    skbuff *skb = tcp_segment({}, 10);
    TCP_SKB_CB(skb)->tcp_flags = 0x12;
    bpf_sock_ops_kern k = {};
    k.sk = k.full_sk = sk;
    k.is_fullsock = 1;
    k.op = 4;
    k.args[1] = 77;
    k.skb = skb;
    k.skb_data_end = skb->data + skb_headlen(skb);
    const size_t F = offsetof(bpf_sock_ops_kern, full_sk), S = offsetof(bpf_sock_ops_kern, sk),
                 B = offsetof(bpf_sock_ops_kern, skb);
    // Where the low half of a 64-bit field lies: in the second four bytes on a big-endian
    // processor, in the first four otherwise.
    const size_t low = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
    // Most rows go through full_sk, while family and state go through sk. This is what lets the
    // latter still be read below when no full sock is present.
    std::vector<ctx_row> rows = {
        {0, offsetof(bpf_sock_ops_kern, op), SIZE_MAX, 4},
        {8, offsetof(bpf_sock_ops_kern, args) + 4, SIZE_MAX, 77},
        {20, S, SKC + offsetof(sock_common, skc_family), AF_INET},
        {72, offsetof(bpf_sock_ops_kern, is_fullsock), SIZE_MAX, 1},
        {76, F, offsetof(tcp_sock, cwnd), 17},
        {80, F, offsetof(tcp_sock, srtt_us), 800},
        {84, F, offsetof(tcp_sock, bpf_sock_ops_cb_flags), 3},
        {88, S, SKC + offsetof(sock_common, skc_state), TCP_CLOSE},
        {96, F, offsetof(tcp_sock, ssthresh), 33},
        {108, F, offsetof(tcp_sock, snd_una), 0x1000},
        {152, F, offsetof(tcp_sock, data_segs_sent), 4},
        {164, F, offsetof(sock, sk_txhash), 0xabcd},
        {168, F, offsetof(tcp_sock, received_bytes) + low, 5},
        {176, B, offsetof(skbuff, len), skb->len},
        {180, B, offsetof(skbuff, cb) + offsetof(tcp_skb_cb, tcp_flags), 0x12},
    };
    check_rows(sock_ops_verifier_ops, &k, rows, "sock_ops");
    check_pointer(sock_ops_verifier_ops, &k, 192, B, skb->data, "sock_ops");
    check_pointer(sock_ops_verifier_ops, &k, 200, offsetof(bpf_sock_ops_kern, skb_data_end), k.skb_data_end, "sock_ops");
    check_pointer(sock_ops_verifier_ops, &k, 208, S, sk, "sock_ops");
    // The field-less words before the pointers are refused; the pointers load whole.
    bpf_insn_access_aux info = {};
    EXPECT_TRUE(sock_ops_verifier_ops.is_valid_access(180, 4, BPF_READ, nullptr, &info));
    EXPECT_FALSE(sock_ops_verifier_ops.is_valid_access(184, 4, BPF_READ, nullptr, &info));
    EXPECT_FALSE(sock_ops_verifier_ops.is_valid_access(188, 4, BPF_READ, nullptr, &info));
    EXPECT_TRUE(sock_ops_verifier_ops.is_valid_access(208, 8, BPF_READ, nullptr, &info));
    // A request or time-wait sock has no TCP fields: they read 0.
    k.full_sk = nullptr;
    k.is_fullsock = 0;
    std::vector<bpf_insn> code;
    // The rewritten load has to test for the missing full sock before following the pointer, and
    // yield 0 in that case.
    EXPECT_EQ(run_load(sock_ops_verifier_ops, 76, BPF_W, &k, &code), 0u);
    // The family lies in the part every kind of sock has and is read through sk, so it stays
    // available.
    EXPECT_EQ(u32(run_load(sock_ops_verifier_ops, 20, BPF_W, &k, &code)), u32(AF_INET));
    // The reply word is written in the record, the transmit hash in the sock.
    bpf_insn buf[16];
    u32 target;
    // Restored before the stores, since the transmit hash is reached through this pointer.
    k.full_sk = sk;
    std::vector<bpf_insn> prog;
    prog.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0x5151));
    // Covers both forms of store: the first writes the constant 42 to the reply word, the second
    // writes R3, loaded above, to the transmit hash.
    for (const bpf_insn &st : {insn(BPF_ST | BPF_MEM | BPF_W, 1, 0, 4, 42), insn(BPF_STX | BPF_MEM | BPF_W, 1, 3, 164, 0)}) {
        u32 n = sock_ops_verifier_ops.convert_ctx_access(BPF_WRITE, &st, buf, nullptr, &target);
        ASSERT_GT(n, 0u);
        prog.insert(prog.end(), buf, buf + n);
    }
    // The program must leave a value in R0 before EXIT; it is not examined here.
    prog.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0));
    prog.push_back(EXIT);
    bpf_prog *fp = make_prog(prog);
    bpf_prog_run(fp, &k);
    bpf_prog_free(fp);
    EXPECT_EQ(k.reply, 42u);
    EXPECT_EQ(sk->sk_txhash, 0x5151u);
    kfree_skb(skb);
    close_now(fd);
}

TEST_F(bpf_sock_env, message_reuseport_and_lookup_context_rewrites)
{
    int fd = tcp_fd();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    // Written straight into the sock, without a bind, to give the load at offset 64 a known
    // number.
    sk->__sk_common.skc_num = 5555;

    msg_fixture f({"abc", "defg"});
    f.msg.sk = sk;
    const size_t MS = offsetof(sk_msg, sk);
    // The size row expects 3 + 4 = 7, the whole message, while the data pointers checked below
    // span only its first entry.
    check_rows(sk_msg_verifier_ops, &f.msg,
               {
                   {16, MS, SKC + offsetof(sock_common, skc_family), AF_INET},
                   {64, MS, SKC + offsetof(sock_common, skc_num), 5555},
                   {68, offsetof(sk_msg, sg) + offsetof(sk_msg_sg, size), SIZE_MAX, 7},
               },
               "sk_msg");
    check_pointer(sk_msg_verifier_ops, &f.msg, 0, offsetof(sk_msg, data), f.msg.data, "sk_msg");
    check_pointer(sk_msg_verifier_ops, &f.msg, 8, offsetof(sk_msg, data_end), f.msg.data_end, "sk_msg");
    check_pointer(sk_msg_verifier_ops, &f.msg, 72, MS, sk, "sk_msg");

    skbuff *skb = tcp_segment({}, 6);
    // Kept in network byte order in the packet, and the load passes it on unchanged, so the row
    // expects the raw big-endian value.
    skb->protocol = cpu_to_be16(0x0800);
    sk_reuseport_kern r = {};
    r.skb = skb;
    r.sk = sk;
    r.data_end = skb->data + skb_headlen(skb);
    r.hash = 0xfeed;
    // A bool in the record that the program sees as a 4-byte number, so true must read as exactly
    // 1.
    r.bind_inany = true;
    const size_t RB = offsetof(sk_reuseport_kern, skb);
    check_rows(sk_reuseport_verifier_ops, &r,
               {
                   {16, RB, offsetof(skbuff, len), skb->len},
                   {20, RB, offsetof(skbuff, protocol), cpu_to_be16(0x0800).raw},
                   {24, offsetof(sk_reuseport_kern, sk), offsetof(sock, sk_protocol), IPPROTO_TCP},
                   {28, offsetof(sk_reuseport_kern, bind_inany), SIZE_MAX, 1},
                   {32, offsetof(sk_reuseport_kern, hash), SIZE_MAX, 0xfeed},
               },
               "sk_reuseport");
    check_pointer(sk_reuseport_verifier_ops, &r, 0, RB, skb->data, "sk_reuseport");
    check_pointer(sk_reuseport_verifier_ops, &r, 8, offsetof(sk_reuseport_kern, data_end), r.data_end, "sk_reuseport");
    check_pointer(sk_reuseport_verifier_ops, &r, 40, offsetof(sk_reuseport_kern, sk), sk, "sk_reuseport");
    // The record leaves this pointer null, and the load must hand the null on unchanged.
    check_pointer(sk_reuseport_verifier_ops, &r, 48, offsetof(sk_reuseport_kern, migrating_sk), nullptr,
                  "sk_reuseport");

    bpf_sk_lookup_kern l = {};
    // IPv4 and IPv6 addresses are filled side by side whatever the family says, because each load
    // reads its own member and does not consult the family.
    l.family = AF_INET6;
    l.protocol = IPPROTO_TCP;
    // The two ports are kept differently: the source port in network order and the destination
    // port as a plain host number. The rows expect the raw value for one and 80 for the other.
    l.sport = cpu_to_be16(1234);
    l.dport = 80;
    l.saddr = ip_test::wire_addr(10, 1, 2, 3);
    l.daddr = ip_test::wire_addr(10, 3, 2, 1);
    // Word 2 of the array lies 8 bytes in, and word 3 of the destination 12 bytes in, matching the
    // offsets added in the rows below.
    l.saddr6[2] = 0x11112222;
    l.daddr6[3] = 0x33334444;
    l.ingress_ifindex = 6;
    l.selected_sk = sk;
    using K = bpf_sk_lookup_kern;
    check_rows(sk_lookup_verifier_ops, &l,
               {
                   {8, offsetof(K, family), SIZE_MAX, AF_INET6},
                   {12, offsetof(K, protocol), SIZE_MAX, IPPROTO_TCP},
                   {16, offsetof(K, saddr), SIZE_MAX, l.saddr},
                   {28, offsetof(K, saddr6) + 8, SIZE_MAX, 0x11112222},
                   {36, offsetof(K, sport), SIZE_MAX, l.sport.raw},
                   {40, offsetof(K, daddr), SIZE_MAX, l.daddr},
                   {56, offsetof(K, daddr6) + 12, SIZE_MAX, 0x33334444},
                   {60, offsetof(K, dport), SIZE_MAX, 80},
                   {64, offsetof(K, ingress_ifindex), SIZE_MAX, 6},
               },
               "sk_lookup");
    check_pointer(sk_lookup_verifier_ops, &l, 0, offsetof(K, selected_sk), sk, "sk_lookup");
    // Read-only contexts: no write rewrite is asked of them, their checks refuse writes.
    bpf_insn_access_aux info = {};
    // Offset 8 is readable by the row above, so the refusal is due to the write. The same goes for
    // offset 68 of the message context.
    EXPECT_FALSE(sk_lookup_verifier_ops.is_valid_access(8, 4, BPF_WRITE, nullptr, &info));
    EXPECT_FALSE(sk_msg_verifier_ops.is_valid_access(68, 4, BPF_WRITE, nullptr, &info));
    kfree_skb(skb);
    close_now(fd);
}

} // namespace
