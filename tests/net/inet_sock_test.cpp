// Inet sockets through the socket system calls: creation through the protocol switch (the
// protocol range, empty and unmatched types, registration order and wildcard records, the raw
// record's per-protocol setup), binding (address family, length, local and foreign addresses
// against the local route table, the unprivileged-port rule, broadcast and multicast binds,
// the nonlocal-bind setting and free-bind), stream connect states, getname and shutdown on a
// transport of the tests' own registered through the switch, raw sockets' bind and options,
// and raw delivery with the ICMP type filter and full receivers.  Expected values come from
// the socket interface's own rules (error numbers, the 16-byte address, network byte order).
// The helpers that call the C library unqualified come before the kernel headers.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"
#include "cred/cred_env.h"

#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/un.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/icmp.h>
#include <vorel/inet_sock.h>
#include <vorel/ip_fib.h>
#include <vorel/raw.h>
#include <vorel/rtnetlink.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace ip_test;
using namespace sock_test;

u16 nbo16(u16 v) { return cpu_to_be16(v).raw; }

// A kernel record read back from user memory.
template <typename T> T uread(const void *u)
{
    T v;
    std::memcpy(&v, test_user::read(u, sizeof(T)).data(), sizeof(T));
    return v;
}

sockaddr_in sin_of(u32 wire, u16 port = 0, u16 family = AF_INET)
{
    sockaddr_in s = {};
    s.sin_family = family;
    s.sin_port = nbo16(port);
    s.sin_addr = wire;
    return s;
}

int do_bind(int fd, const sockaddr_in &a, int len = int(sizeof(sockaddr_in)))
{
    return __sys_bind(fd, uput(a), len);
}

int do_connect(int fd, const sockaddr_in &a, int len = int(sizeof(sockaddr_in)))
{
    return __sys_connect(fd, uput(a), len);
}

socket *socket_of(int fd)
{
    struct file *f = fget(unsigned(fd));
    socket *s = sock_from_file(f);
    fput(f);
    return s;
}

// A local address in the local table, as an address on a device would make it.
int add_local(net *n, u32 wire, int oif)
{
    fib_config c = {};
    c.fc_dst = wire;
    c.fc_dst_len = 32;
    c.fc_type = RTN_LOCAL;
    c.fc_scope = RT_SCOPE_HOST;
    c.fc_oif = oif;
    c.fc_protocol = RTPROT_KERNEL;
    c.fc_table = RT_TABLE_LOCAL;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_REPLACE;
    c.fc_nlinfo.nl_net = n;
    rtnl_lock();
    fib_table *tb = fib_new_table(n, RT_TABLE_LOCAL);
    int err = tb ? fib_table_insert(n, tb, &c, nullptr) : -ENOMEM;
    rtnl_unlock();
    return err;
}

// ---- a transport of the tests' own, reached through the switch ----------------------------------

struct test_transport_state {
    int get_port_calls = 0;
    int next_port = 40000;
    int connect_result = 0;      // what connect answers
    u8 connect_state = TCP_SYN_SENT; // the state connect leaves
    int connect_err = 0;         // the sock error connect leaves
    int shutdown_calls = 0;
    int disconnect_calls = 0;
};
test_transport_state tt;

int tt_get_port(sock *sk, unsigned short snum)
{
    tt.get_port_calls++;
    if (snum == 7)
        return -EADDRINUSE;
    inet_num(sk) = snum ? snum : u16(tt.next_port++);
    return 0;
}

void tt_close(sock *sk, long) { sk_common_release(sk); }

int tt_connect(sock *sk, sockaddr *uaddr, int)
{
    auto *usin = reinterpret_cast<sockaddr_in *>(uaddr);
    inet_daddr(sk) = usin->sin_addr;
    inet_dport(sk) = usin->sin_port;
    sk->sk_state = tt.connect_state;
    sk->sk_err = tt.connect_err;
    return tt.connect_result;
}

int tt_disconnect(sock *sk, int)
{
    tt.disconnect_calls++;
    sk->sk_state = TCP_CLOSE;
    inet_dport(sk) = 0;
    return 0;
}

void tt_shutdown(sock *, int) { tt.shutdown_calls++; }

proto &tt_proto()
{
    static proto p = [] {
        proto q = {};
        std::strcpy(q.name, "INETTEST");
        q.obj_size = sizeof(inet_sock);
        q.close = tt_close;
        q.connect = tt_connect;
        q.disconnect = tt_disconnect;
        q.shutdown = tt_shutdown;
        q.get_port = tt_get_port;
        q.setsockopt = ip_setsockopt;
        q.getsockopt = ip_getsockopt;
        q.inuse_idx = PROTO_INUSE_NR;
        return q;
    }();
    static bool registered;
    if (!registered) {
        registered = true;
        EXPECT_EQ(proto_register(&p, 1), 0);
    }
    return p;
}

// The stream operations the inet family gives a connection transport.
const proto_ops &tt_stream_ops()
{
    static const proto_ops ops = [] {
        proto_ops o = inet_dgram_ops;
        o.connect = inet_stream_connect;
        o.accept = inet_accept;
        return o;
    }();
    return ops;
}

// Socket types no IPv4 transport uses, so the records here never meet the real ones.
constexpr int TYPE_A = SOCK_SEQPACKET; // 5
constexpr int TYPE_S = SOCK_RDM;       // 4

struct inet_env : net_test::netdev_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    std::vector<inet_protosw *> registered;
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_inet();
        tt = {};
        dev = net_test::add_dev(&init_net, cfg, "inet%d");
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(add_local(&init_net, wire_addr(127, 0, 0, 2), dev->ifindex), 0);
    }
    void TearDown() override
    {
        for (inet_protosw *p : registered) {
            inet_unregister_protosw(p);
            delete p;
        }
        init_net.ipv4.sysctl_ip_nonlocal_bind = 0;
        init_net.ipv4.sysctl_ip_prot_sock = 1024;
        init_net.ipv4.sysctl_ip_no_pmtu_disc = 0;
        cred_test::restore_init_creds();
        if (dev)
            net_test::remove_dev(dev);
        netdev_env::TearDown();
    }
    inet_protosw *add_record(int type, int protocol, const proto_ops *ops = &inet_dgram_ops, u8 flags = 0)
    {
        auto *p = new inet_protosw{};
        p->type = u16(type);
        p->protocol = u16(protocol);
        p->prot = &tt_proto();
        p->ops = ops;
        p->flags = flags;
        inet_register_protosw(p);
        registered.push_back(p);
        return p;
    }
    void drop_record(inet_protosw *p)
    {
        inet_unregister_protosw(p);
        registered.erase(std::find(registered.begin(), registered.end(), p));
        delete p;
    }
};

bool raw_chain_has(sock *sk, unsigned protocol)
{
    hlist_head *h = &raw_v4_hashinfo.ht[raw_hashfunc(&init_net, protocol)];
    for (hlist_node *n = h->first; n; n = n->next)
        if (n == &sk->sk_node)
            return true;
    return false;
}

// ---- creation -------------------------------------------------------------------------------------

TEST_F(inet_env, creation_checks_the_protocol_range_and_the_switch_lists)
{
    struct row {
        int type, protocol, result;
    } rows[] = {
        {SOCK_RAW, 263, -EINVAL},  {SOCK_RAW, 256, -EINVAL},          {SOCK_RAW, -1, -EINVAL},
        {TYPE_A, 0, -ESOCKTNOSUPPORT}, {6, 0, -ESOCKTNOSUPPORT},
        // The socket layer refuses a type past its last one before the family sees it.
        {11, 0, -EINVAL},
    };
    for (const row &r : rows) {
        int fd = __sys_socket(AF_INET, r.type, r.protocol);
        EXPECT_EQ(fd, r.result) << r.type << "/" << r.protocol;
        if (fd >= 0)
            sock_test::close_now(fd);
    }
}

TEST_F(inet_env, raw_sockets_take_their_protocol_as_port_and_are_hashed)
{
    int fd = __sys_socket(AF_INET, SOCK_RAW, 253);
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    inet_sock *inet = inet_sk(sk);
    EXPECT_EQ(sk->sk_prot, &raw_prot);
    EXPECT_EQ(sk->sk_protocol, 253);
    EXPECT_EQ(inet_num(sk), 253);
    EXPECT_EQ(inet->inet_sport, nbo16(253));
    EXPECT_TRUE(raw_chain_has(sk, 253));
    EXPECT_FALSE(inet_test_bit(inet, INET_FLAGS_HDRINCL));
    EXPECT_EQ(sk->sk_reuse, SK_CAN_REUSE);
    // The per-socket defaults.
    EXPECT_EQ(inet->uc_ttl, -1);
    EXPECT_EQ(inet->mc_ttl, 1);
    EXPECT_EQ(inet->pmtudisc, IP_PMTUDISC_WANT);
    EXPECT_TRUE(inet_test_bit(inet, INET_FLAGS_MC_LOOP));
    EXPECT_TRUE(inet_test_bit(inet, INET_FLAGS_MC_ALL));
    EXPECT_TRUE(sk_mc_loop(sk));
    inet_clear_bit(inet, INET_FLAGS_MC_LOOP);
    EXPECT_FALSE(sk_mc_loop(sk)) << "the loop answer reads the sock's flag";
    sock_test::close_now(fd);

    // Protocol 255 includes its own header; protocol 0 matches the wildcard record unhashed.
    fd = __sys_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(fd, 0);
    sk = sock_of(fd);
    EXPECT_TRUE(inet_test_bit(inet_sk(sk), INET_FLAGS_HDRINCL));
    EXPECT_TRUE(raw_chain_has(sk, 255));
    sock_test::close_now(fd);
    fd = __sys_socket(AF_INET, SOCK_RAW, 0);
    ASSERT_GE(fd, 0);
    sk = sock_of(fd);
    EXPECT_EQ(sk->sk_prot, &raw_prot);
    EXPECT_EQ(inet_num(sk), 0);
    EXPECT_TRUE(hlist_unhashed(&sk->sk_node));
    sock_test::close_now(fd);

    // The namespace's no-discovery setting and the raw capability.
    init_net.ipv4.sysctl_ip_no_pmtu_disc = 1;
    fd = __sys_socket(AF_INET, SOCK_RAW, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(inet_sk(sock_of(fd))->pmtudisc, IP_PMTUDISC_DONT);
    sock_test::close_now(fd);
    cred_test::commit_changed([](cred *c) { cred_test::make_unprivileged(c); });
    EXPECT_EQ(__sys_socket(AF_INET, SOCK_RAW, 1), -EPERM);
}

TEST_F(inet_env, the_switch_prefers_newer_records_and_wildcards_match_any_protocol)
{
    // A type whose list has records but no match gives a different answer from an empty one.
    inet_protosw *a = add_record(TYPE_A, 201);
    int fd = __sys_socket(AF_INET, TYPE_A, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_of(fd)->sk_protocol, 201) << "protocol 0 takes the first record's";
    sock_test::close_now(fd);
    EXPECT_EQ(__sys_socket(AF_INET, TYPE_A, 202), -EPROTONOSUPPORT);

    add_record(TYPE_A, 202);
    fd = __sys_socket(AF_INET, TYPE_A, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_of(fd)->sk_protocol, 202) << "the newer record comes first";
    sock_test::close_now(fd);
    fd = __sys_socket(AF_INET, TYPE_A, 201);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_of(fd)->sk_protocol, 201);
    sock_test::close_now(fd);

    // A wildcard record takes any protocol and keeps the one asked for.
    add_record(TYPE_A, 0);
    fd = __sys_socket(AF_INET, TYPE_A, 77);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_of(fd)->sk_protocol, 77);
    sock_test::close_now(fd);

    // Unregistered records are no longer found; a type past the last is refused.
    drop_record(a);
    fd = __sys_socket(AF_INET, TYPE_A, 201);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_of(fd)->sk_protocol, 201) << "the wildcard record still matches";
    sock_test::close_now(fd);
    inet_protosw bad = {};
    bad.type = 11;
    bad.prot = &tt_proto();
    bad.ops = &inet_dgram_ops;
    inet_register_protosw(&bad);
    EXPECT_EQ(bad.list.next, nullptr) << "never linked";
}

TEST_F(inet_env, permanent_records_are_neither_overridden_nor_unregistered)
{
    // Registered once for the program: a permanent record stays.
    static inet_protosw perm = {};
    if (!perm.list.next) {
        perm.type = TYPE_S;
        perm.protocol = 210;
        perm.prot = &tt_proto();
        perm.ops = &inet_dgram_ops;
        perm.flags = INET_PROTOSW_PERMANENT;
        inet_register_protosw(&perm);
    }
    inet_protosw other = {};
    other.type = TYPE_S;
    other.protocol = 210;
    other.prot = &raw_prot;
    other.ops = &inet_dgram_ops;
    inet_register_protosw(&other);
    EXPECT_EQ(other.list.next, nullptr) << "refused: never linked";
    inet_unregister_protosw(&perm);
    int fd = __sys_socket(AF_INET, TYPE_S, 210);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_of(fd)->sk_prot, &tt_proto()) << "the permanent record still answers";
    sock_test::close_now(fd);
    // A non-permanent record of another protocol goes after it and is still found.
    add_record(TYPE_S, 211);
    fd = __sys_socket(AF_INET, TYPE_S, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_of(fd)->sk_protocol, 210) << "the permanent record stays first";
    sock_test::close_now(fd);
    fd = __sys_socket(AF_INET, TYPE_S, 211);
    ASSERT_GE(fd, 0);
    sock_test::close_now(fd);
}

// ---- binding --------------------------------------------------------------------------------------

TEST_F(inet_env, bind_checks_family_length_address_and_port)
{
    add_record(TYPE_A, 201);
    struct row {
        const char *what;
        sockaddr_in a;
        int len;
        int result;
        u32 rcv, src; // expected addresses after a bind that succeeds
    } rows[] = {
        {"15 bytes", sin_of(wire_addr(127, 0, 0, 2)), 15, -EINVAL, 0, 0},
        {"family 10", sin_of(wire_addr(127, 0, 0, 2), 0, AF_INET6), 16, -EAFNOSUPPORT, 0, 0},
        {"family 0, any", sin_of(0, 0, AF_UNSPEC), 16, 0, 0, 0},
        {"family 0, an address", sin_of(wire_addr(127, 0, 0, 2), 0, AF_UNSPEC), 16, -EAFNOSUPPORT, 0, 0},
        {"local", sin_of(wire_addr(127, 0, 0, 2), 5000), 16, 0, wire_addr(127, 0, 0, 2), wire_addr(127, 0, 0, 2)},
        {"foreign", sin_of(wire_addr(10, 99, 99, 99)), 16, -EADDRNOTAVAIL, 0, 0},
        {"multicast", sin_of(wire_addr(224, 0, 0, 5)), 16, 0, wire_addr(224, 0, 0, 5), 0},
        {"broadcast", sin_of(wire_addr(255, 255, 255, 255)), 16, 0, wire_addr(255, 255, 255, 255), 0},
        {"port in use", sin_of(wire_addr(127, 0, 0, 2), 7), 16, -EADDRINUSE, 0, 0},
    };
    for (const row &r : rows) {
        int fd = __sys_socket(AF_INET, TYPE_A, 201);
        ASSERT_GE(fd, 0);
        sock *sk = sock_of(fd);
        EXPECT_EQ(do_bind(fd, r.a, r.len), r.result) << r.what;
        EXPECT_EQ(inet_rcv_saddr(sk), r.rcv) << r.what;
        EXPECT_EQ(inet_sk(sk)->inet_saddr, r.src) << r.what;
        if (r.result == 0) {
            EXPECT_NE(inet_num(sk), 0) << r.what << ": a port is taken";
            EXPECT_EQ(inet_sk(sk)->inet_sport, nbo16(inet_num(sk))) << r.what;
            EXPECT_EQ(do_bind(fd, r.a, r.len), -EINVAL) << r.what << ": a bound sock binds once";
        }
        sock_test::close_now(fd);
    }

    // The address and port locks follow what the caller fixed; getsockname shows them.
    int fd = __sys_socket(AF_INET, TYPE_A, 201);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(do_bind(fd, sin_of(wire_addr(127, 0, 0, 2), 5001)), 0);
    EXPECT_EQ(sock_of(fd)->sk_userlocks & (SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK),
              SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK);
    sockaddr_in got = {};
    void *ua = uput(got);
    int len = int(sizeof(got));
    void *ul = uput(len);
    ASSERT_EQ(__sys_getsockname(fd, ua, static_cast<int *>(ul), 0), 0);
    got = uread<sockaddr_in>(ua);
    EXPECT_EQ(uget<int>(ul), 16);
    EXPECT_EQ(got.sin_family, AF_INET);
    EXPECT_EQ(got.sin_port, nbo16(5001));
    EXPECT_EQ(got.sin_addr, wire_addr(127, 0, 0, 2));
    sock_test::close_now(fd);
}

TEST_F(inet_env, foreign_addresses_need_nonlocal_bind_or_free_bind)
{
    add_record(TYPE_A, 201);
    const sockaddr_in foreign = sin_of(wire_addr(10, 99, 99, 99), 6000);
    int fd = __sys_socket(AF_INET, TYPE_A, 201);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(do_bind(fd, foreign), -EADDRNOTAVAIL);
    inet_set_bit(inet_sk(sock_of(fd)), INET_FLAGS_FREEBIND);
    EXPECT_EQ(do_bind(fd, foreign), 0);
    sock_test::close_now(fd);

    init_net.ipv4.sysctl_ip_nonlocal_bind = 1;
    fd = __sys_socket(AF_INET, TYPE_A, 201);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(do_bind(fd, foreign), 0);
    EXPECT_EQ(inet_sk(sock_of(fd))->inet_saddr, wire_addr(10, 99, 99, 99));
    sock_test::close_now(fd);
}

TEST_F(inet_env, ports_below_the_unprivileged_start_need_the_bind_capability)
{
    add_record(TYPE_A, 201);
    int fds[5];
    for (int &fd : fds) {
        fd = __sys_socket(AF_INET, TYPE_A, 201);
        ASSERT_GE(fd, 0);
    }
    // Privileged: any port.
    EXPECT_EQ(do_bind(fds[0], sin_of(0, 1023)), 0);
    cred_test::commit_changed([](cred *c) { cred_test::make_unprivileged(c); });
    EXPECT_EQ(do_bind(fds[1], sin_of(0, 1023)), -EACCES);
    EXPECT_EQ(inet_num(sock_of(fds[1])), 0) << "a refused bind takes no port";
    EXPECT_EQ(do_bind(fds[2], sin_of(0, 1024)), 0);
    EXPECT_EQ(do_bind(fds[3], sin_of(0, 0)), 0) << "port 0 asks for any port";
    init_net.ipv4.sysctl_ip_prot_sock = 0;
    EXPECT_EQ(do_bind(fds[4], sin_of(0, 80)), 0);
    cred_test::restore_init_creds();
    for (int fd : fds)
        sock_test::close_now(fd);
}

TEST_F(inet_env, raw_bind_checks_length_state_and_locality)
{
    int fd = __sys_socket(AF_INET, SOCK_RAW, 253);
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    EXPECT_EQ(do_bind(fd, sin_of(wire_addr(127, 0, 0, 2)), 15), -EINVAL);
    EXPECT_EQ(do_bind(fd, sin_of(wire_addr(10, 99, 99, 99))), -EADDRNOTAVAIL);
    EXPECT_EQ(inet_rcv_saddr(sk), 0u);
    EXPECT_EQ(do_bind(fd, sin_of(wire_addr(127, 0, 0, 2))), 0);
    EXPECT_EQ(inet_rcv_saddr(sk), wire_addr(127, 0, 0, 2));
    EXPECT_EQ(inet_num(sk), 253) << "the port stays the protocol";
    EXPECT_EQ(do_bind(fd, sin_of(wire_addr(224, 0, 0, 9))), 0);
    EXPECT_EQ(inet_sk(sk)->inet_saddr, 0u) << "multicast: the device's address is used";
    init_net.ipv4.sysctl_ip_nonlocal_bind = 1;
    EXPECT_EQ(do_bind(fd, sin_of(wire_addr(10, 99, 99, 99))), 0);
    // A connected sock is not rebound.
    sk->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(do_bind(fd, sin_of(wire_addr(127, 0, 0, 2))), -EINVAL);
    sk->sk_state = TCP_CLOSE;
    sock_test::close_now(fd);
}

// ---- connect, getname and shutdown ---------------------------------------------------------------------

TEST_F(inet_env, stream_connect_moves_through_its_states)
{
    add_record(TYPE_S, 205, &tt_stream_ops());
    int fd = __sys_socket(AF_INET, TYPE_S | O_NONBLOCK, 205);
    ASSERT_GE(fd, 0);
    socket *so = socket_of(fd);
    sock *sk = so->sk;
    const sockaddr_in peer = sin_of(wire_addr(127, 0, 0, 2), 9000);

    EXPECT_EQ(do_connect(fd, peer, 1), -EINVAL) << "shorter than a family";
    EXPECT_EQ(do_connect(fd, peer), -EINPROGRESS);
    EXPECT_EQ(so->state, SS_CONNECTING);
    EXPECT_EQ(do_connect(fd, peer), -EALREADY);

    // The peer is not yet reachable by name while the connect is in progress.
    sockaddr_in got = {};
    EXPECT_EQ(inet_getname(so, reinterpret_cast<sockaddr *>(&got), 1), -ENOTCONN);
    EXPECT_EQ(inet_getname(so, reinterpret_cast<sockaddr *>(&got), 2), 16) << "peer flag 2 asks regardless";
    EXPECT_EQ(got.sin_port, nbo16(9000));

    // The transport completes: the next connect finds it and the socket is connected.
    sk->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(do_connect(fd, peer), 0);
    EXPECT_EQ(so->state, SS_CONNECTED);
    EXPECT_EQ(do_connect(fd, peer), -EISCONN);
    EXPECT_EQ(inet_getname(so, reinterpret_cast<sockaddr *>(&got), 1), 16);
    EXPECT_EQ(got.sin_addr, wire_addr(127, 0, 0, 2));

    // Family 0 disconnects.
    EXPECT_EQ(do_connect(fd, sin_of(0, 0, AF_UNSPEC), 2), 0);
    EXPECT_EQ(so->state, SS_UNCONNECTED);
    EXPECT_EQ(tt.disconnect_calls, 1);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);

    // A connect that ends closed reports the sock's error and leaves the socket unconnected.
    tt.connect_state = TCP_CLOSE;
    tt.connect_err = ECONNREFUSED;
    EXPECT_EQ(do_connect(fd, peer), -ECONNREFUSED);
    EXPECT_EQ(so->state, SS_UNCONNECTED);
    EXPECT_EQ(sk->sk_err, 0) << "the error is consumed";
    tt.connect_err = 0;
    EXPECT_EQ(do_connect(fd, peer), -ECONNABORTED) << "closed without an error";
    sock_test::close_now(fd);
}

TEST_F(inet_env, shutdown_by_state)
{
    add_record(TYPE_S, 205, &tt_stream_ops());
    int fd = __sys_socket(AF_INET, TYPE_S, 205);
    ASSERT_GE(fd, 0);
    socket *so = socket_of(fd);
    sock *sk = so->sk;

    EXPECT_EQ(__sys_shutdown(fd, 3), -EINVAL);
    EXPECT_EQ(__sys_shutdown(fd, -1), -EINVAL);
    // Closed: not connected, yet the shutdown is recorded.
    EXPECT_EQ(__sys_shutdown(fd, 1), -ENOTCONN);
    EXPECT_EQ(sk->sk_shutdown, SEND_SHUTDOWN);
    sk->sk_shutdown = 0;

    // Listening: only a receive shutdown does anything, and it disconnects.
    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(__sys_shutdown(fd, 1), 0);
    EXPECT_EQ(sk->sk_state, TCP_LISTEN);
    EXPECT_EQ(sk->sk_shutdown, 0);
    EXPECT_EQ(tt.disconnect_calls, 0);
    EXPECT_EQ(__sys_shutdown(fd, 0), 0);
    EXPECT_EQ(tt.disconnect_calls, 1);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(so->state, SS_UNCONNECTED);

    // Established: both directions are recorded and the transport is told.
    sk->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(__sys_shutdown(fd, 2), 0);
    EXPECT_EQ(sk->sk_shutdown, RCV_SHUTDOWN | SEND_SHUTDOWN);
    EXPECT_EQ(tt.shutdown_calls, 2);
    sk->sk_state = TCP_CLOSE;

    // A socket still connecting while the sock is in SYN-SENT ends disconnecting.
    so->state = SS_CONNECTING;
    sk->sk_state = TCP_SYN_SENT;
    EXPECT_EQ(__sys_shutdown(fd, 2), 0);
    EXPECT_EQ(so->state, SS_UNCONNECTED) << "SYN-SENT disconnects";
    sock_test::close_now(fd);
}

TEST_F(inet_env, datagram_connect_with_family_0_disconnects_and_checks_length)
{
    add_record(TYPE_A, 201);
    int fd = __sys_socket(AF_INET, TYPE_A, 201);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(do_connect(fd, sin_of(0, 0, AF_UNSPEC), 1), -EINVAL);
    EXPECT_EQ(do_connect(fd, sin_of(0, 0, AF_UNSPEC), 2), 0);
    EXPECT_EQ(tt.disconnect_calls, 1);
    // An unbound sock is bound automatically before the transport's connect.
    EXPECT_EQ(tt.get_port_calls, 0);
    EXPECT_EQ(do_connect(fd, sin_of(wire_addr(127, 0, 0, 2), 53)), 0);
    EXPECT_EQ(tt.get_port_calls, 1);
    EXPECT_NE(inet_num(sock_of(fd)), 0);
    sock_test::close_now(fd);
}

// ---- options ------------------------------------------------------------------------------------------

TEST_F(inet_env, icmp_filter_and_header_inclusion_options)
{
    int icmp = __sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    int other = __sys_socket(AF_INET, SOCK_RAW, 253);
    ASSERT_GE(icmp, 0);
    ASSERT_GE(other, 0);
    u32 mask = 0x00000100 | 0x12340000;
    EXPECT_EQ(__sys_setsockopt(other, SOL_RAW, ICMP_FILTER, uput(mask), 4), -EOPNOTSUPP);
    EXPECT_EQ(__sys_setsockopt(icmp, SOL_RAW, 2, uput(mask), 4), -ENOPROTOOPT);
    EXPECT_EQ(__sys_setsockopt(icmp, SOL_RAW, ICMP_FILTER, uput(mask), 4), 0);
    EXPECT_EQ(raw_sk(sock_of(icmp))->filter.data, mask);
    // A shorter value changes only its bytes.
    u32 low = 0xffffffff;
    EXPECT_EQ(__sys_setsockopt(icmp, SOL_RAW, ICMP_FILTER, uput(low), 1), 0);
    u32 expect;
    std::memcpy(&expect, &mask, 4);
    std::memset(&expect, 0xff, 1);
    EXPECT_EQ(raw_sk(sock_of(icmp))->filter.data, expect);

    // Get: a short length gets that many bytes back and the length written.
    u32 zero = 0;
    void *uv = uput(zero);
    int len = 2;
    void *ul = uput(len);
    EXPECT_EQ(__sys_getsockopt(icmp, SOL_RAW, ICMP_FILTER, uv, static_cast<int *>(ul)), 0);
    EXPECT_EQ(uget<int>(ul), 2);
    u32 back = uget<u32>(uv);
    EXPECT_EQ(std::memcmp(&back, &expect, 2), 0);
    u8 tail[2];
    std::memcpy(tail, reinterpret_cast<u8 *>(&back) + 2, 2);
    EXPECT_EQ(tail[0] | tail[1], 0) << "bytes past the length are not written";
    len = -1;
    ul = uput(len);
    EXPECT_EQ(__sys_getsockopt(icmp, SOL_RAW, ICMP_FILTER, uv, static_cast<int *>(ul)), -EINVAL);
    len = 64;
    ul = uput(len);
    EXPECT_EQ(__sys_getsockopt(icmp, SOL_RAW, ICMP_FILTER, uv, static_cast<int *>(ul)), 0);
    EXPECT_EQ(uget<int>(ul), 4) << "capped at the mask's size";

    // Level 0: header inclusion.
    int one = 1;
    EXPECT_EQ(__sys_setsockopt(other, SOL_IP, IP_HDRINCL, uput(one), 4), 0);
    EXPECT_TRUE(inet_test_bit(inet_sk(sock_of(other)), INET_FLAGS_HDRINCL));
    int got = 0;
    uv = uput(got);
    len = 4;
    ul = uput(len);
    EXPECT_EQ(__sys_getsockopt(other, SOL_IP, IP_HDRINCL, uv, static_cast<int *>(ul)), 0);
    EXPECT_EQ(uget<int>(uv), 1);
    u8 byte_zero = 0;
    EXPECT_EQ(__sys_setsockopt(other, SOL_IP, IP_HDRINCL, uput(byte_zero), 1), 0);
    EXPECT_FALSE(inet_test_bit(inet_sk(sock_of(other)), INET_FLAGS_HDRINCL)) << "a single byte is a value";
    // No value at all reads as 0.
    EXPECT_EQ(__sys_setsockopt(other, SOL_IP, IP_HDRINCL, uput(one), 4), 0);
    EXPECT_EQ(__sys_setsockopt(other, SOL_IP, IP_HDRINCL, uput(one), 0), 0);
    EXPECT_FALSE(inet_test_bit(inet_sk(sock_of(other)), INET_FLAGS_HDRINCL));
    for (int name : {99}) {
        EXPECT_EQ(__sys_setsockopt(other, SOL_IP, name, uput(one), 4), -ENOPROTOOPT) << name;
        ul = uput(len);
        EXPECT_EQ(__sys_getsockopt(other, SOL_IP, name, uv, static_cast<int *>(ul)), -ENOPROTOOPT) << name;
    }
    // Header inclusion is for raw sockets only.
    add_record(TYPE_A, 201);
    int dg = __sys_socket(AF_INET, TYPE_A, 201);
    ASSERT_GE(dg, 0);
    EXPECT_EQ(__sys_setsockopt(dg, SOL_IP, IP_HDRINCL, uput(one), 4), -ENOPROTOOPT);
    sock_test::close_now(dg);
    sock_test::close_now(icmp);
    sock_test::close_now(other);
}

// ---- raw delivery ---------------------------------------------------------------------------------------

// An ICMP message of type t from 127.0.0.3 to 127.0.0.2 as received on dev.
skbuff *icmp_in(net_device *dev, u8 type)
{
    // Header: version 4, 20 bytes, total 32, TTL 64, protocol 1, then the two addresses.
    std::vector<u8> b = {0x45, 0, 0, 32, 0x12, 0x34, 0, 0, 64, IPPROTO_ICMP, 0, 0, 127, 0, 0, 3, 127, 0, 0, 2,
                         type, 0, 0, 0, 0, 1, 0, 2, 'p', 'i', 'n', 'g'};
    u16 c = model_csum(b.data(), 20);
    b[10] = u8(c >> 8);
    b[11] = u8(c);
    skbuff *skb = rx_packet(b, dev);
    skb->iif = dev->ifindex;
    skb_set_transport_header(skb, 20);
    skb_pull(skb, 20);
    return skb;
}

int queued(int fd) { return int(skb_queue_len(&sock_of(fd)->sk_receive_queue)); }

TEST_F(inet_env, raw_delivery_honours_the_icmp_filter_and_full_receivers)
{
    int filtered = __sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    int open = __sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(filtered, 0);
    ASSERT_GE(open, 0);
    u32 bit8 = 1u << 8;
    ASSERT_EQ(__sys_setsockopt(filtered, SOL_RAW, ICMP_FILTER, uput(bit8), 4), 0);

    struct row {
        u8 type;
        int filtered_gets, open_gets;
    } rows[] = {{ICMP_ECHO, 0, 1}, {ICMP_ECHOREPLY, 1, 1}, {40, 1, 1}};
    for (const row &r : rows) {
        int f0 = queued(filtered), o0 = queued(open);
        skbuff *skb = icmp_in(dev, r.type);
        EXPECT_EQ(raw_local_deliver(skb, IPPROTO_ICMP), 1) << int(r.type);
        kfree_skb(skb);
        EXPECT_EQ(queued(filtered) - f0, r.filtered_gets) << int(r.type);
        EXPECT_EQ(queued(open) - o0, r.open_gets) << int(r.type);
    }

    // The reader gets the whole datagram, header first, with the sender's address.
    std::vector<u8> buf(4);
    void *ub = test_user::place(nullptr, 64);
    sockaddr_in from = {};
    void *ua = uput(from);
    int alen = int(sizeof(from));
    void *ual = uput(alen);
    int n = __sys_recvfrom(open, ub, 4, MSG_TRUNC, ua, static_cast<int *>(ual));
    EXPECT_EQ(n, 32) << "MSG_TRUNC reports the whole length";
    std::string head = test_user::read(ub, 4);
    EXPECT_EQ(u8(head[0]), 0x45);
    EXPECT_EQ(uread<sockaddr_in>(ua).sin_addr, wire_addr(127, 0, 0, 3));
    EXPECT_EQ(uread<sockaddr_in>(ua).sin_family, AF_INET);
    EXPECT_EQ(uget<int>(ual), 16);

    // A receiver whose buffer is full is not counted; with none left nothing is delivered.
    sock_test::close_now(open);
    sock *fs = sock_of(filtered);
    int old_rcvbuf = fs->sk_rcvbuf;
    fs->sk_rcvbuf = 0;
    skbuff *skb = icmp_in(dev, ICMP_ECHOREPLY);
    int drops = atomic_read(&raw_sk(fs)->drops);
    EXPECT_EQ(raw_local_deliver(skb, IPPROTO_ICMP), 0);
    EXPECT_EQ(atomic_read(&raw_sk(fs)->drops), drops + 1);
    fs->sk_rcvbuf = old_rcvbuf;
    // Another protocol, a bound device that is not the input one, or another local address
    // find no receiver.
    EXPECT_EQ(raw_local_deliver(skb, 253), 0);
    fs->sk_bound_dev_if = dev->ifindex + 100;
    EXPECT_EQ(raw_local_deliver(skb, IPPROTO_ICMP), 0);
    fs->sk_bound_dev_if = 0;
    inet_rcv_saddr(fs) = wire_addr(127, 0, 0, 9);
    EXPECT_EQ(raw_local_deliver(skb, IPPROTO_ICMP), 0);
    inet_rcv_saddr(fs) = 0;
    EXPECT_EQ(raw_local_deliver(skb, IPPROTO_ICMP), 1);
    kfree_skb(skb);
    sock_test::close_now(filtered);
}

} // namespace

namespace {

// ---- ICMP errors and send refusals ----------------------------------------------------------------------

// An ICMP error of type and code as ICMP input hands it on: the transport header is the ICMP
// header, the data the quoted datagram (127.0.0.2 to 127.0.0.1, protocol 253).
skbuff *icmp_error_in(net_device *dev, u8 type, u8 code)
{
    std::vector<u8> b = {0x45, 0, 0, 48, 0, 0, 0, 0, 64, IPPROTO_ICMP, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2,
                         type, code, 0, 0, 0, 0, 0, 0,
                         0x45, 0, 0, 20, 0, 1, 0, 0, 64, 253, 0, 0, 127, 0, 0, 2, 127, 0, 0, 1};
    skbuff *skb = rx_packet(b, dev);
    skb->iif = dev->ifindex;
    skb_set_transport_header(skb, 20);
    skb_pull(skb, 28);
    return skb;
}

TEST_F(inet_env, icmp_errors_reach_connected_raw_sockets_by_their_hardness)
{
    struct row {
        const char *what;
        u8 type, code;
        int err; // the sock error left on a connected sock; 0: none
    } rows[] = {
        {"port unreachable", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ECONNREFUSED},
        {"protocol unreachable", ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, ENOPROTOOPT},
        {"net unreachable (soft)", ICMP_DEST_UNREACH, ICMP_NET_UNREACH, 0},
        {"host unreachable (soft)", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0},
        {"code 6, unknown network", ICMP_DEST_UNREACH, 6, ENETUNREACH},
        {"code 13, administratively prohibited", ICMP_DEST_UNREACH, 13, EHOSTUNREACH},
        {"code above 15 (soft)", ICMP_DEST_UNREACH, 16, 0},
        {"parameter problem", ICMP_PARAMETERPROB, 0, EPROTO},
        {"time exceeded (soft)", ICMP_TIME_EXCEEDED, 0, 0},
        {"source quench", 4, 0, 0},
    };
    int fd = __sys_socket(AF_INET, SOCK_RAW, 253);
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    for (const row &r : rows) {
        // Unconnected (and without extended errors): nothing is reported.
        sk->sk_state = TCP_CLOSE;
        sk->sk_err = 0;
        skbuff *skb = icmp_error_in(dev, r.type, r.code);
        raw_icmp_error(skb, 253, 0);
        EXPECT_EQ(sk->sk_err, 0) << r.what << ": unconnected";
        // Connected: hard errors become the sock's error.
        sk->sk_state = TCP_ESTABLISHED;
        raw_icmp_error(skb, 253, 0);
        EXPECT_EQ(sk->sk_err, r.err) << r.what;
        kfree_skb(skb);
    }
    // A sock of another protocol or bound elsewhere hears nothing.
    sk->sk_err = 0;
    skbuff *skb = icmp_error_in(dev, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    raw_icmp_error(skb, 1, 0);
    EXPECT_EQ(sk->sk_err, 0);
    inet_rcv_saddr(sk) = wire_addr(127, 0, 0, 9);
    raw_icmp_error(skb, 253, 0);
    EXPECT_EQ(sk->sk_err, 0) << "the quoted source is not the sock's address";
    inet_rcv_saddr(sk) = 0;
    kfree_skb(skb);
    sk->sk_state = TCP_CLOSE;
    sock_test::close_now(fd);
}

TEST_F(inet_env, raw_sends_refuse_bad_requests_before_routing)
{
    int fd = __sys_socket(AF_INET, SOCK_RAW, 253);
    ASSERT_GE(fd, 0);
    void *data = test_user::place(nullptr, 70000);
    const sockaddr_in to = sin_of(wire_addr(127, 0, 0, 2));
    EXPECT_EQ(__sys_sendto(fd, data, 65536, 0, uput(to), 16), -EMSGSIZE);
    EXPECT_EQ(__sys_sendto(fd, data, 10, MSG_OOB, uput(to), 16), -EOPNOTSUPP);
    EXPECT_EQ(__sys_sendto(fd, data, 10, 0, uput(to), 15), -EINVAL);
    EXPECT_EQ(__sys_sendto(fd, data, 10, 0, uput(sin_of(wire_addr(127, 0, 0, 2), 0, AF_INET6)), 16), -EAFNOSUPPORT);
    EXPECT_EQ(__sys_sendto(fd, data, 10, 0, nullptr, 0), -EDESTADDRREQ) << "unconnected, no address";
    // MSG_OOB and MSG_ERRQUEUE on the read side.
    EXPECT_EQ(__sys_recvfrom(fd, data, 10, MSG_OOB | MSG_DONTWAIT, nullptr, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(__sys_recvfrom(fd, data, 10, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr, nullptr), -EAGAIN);
    EXPECT_EQ(__sys_recvfrom(fd, data, 10, MSG_DONTWAIT, nullptr, nullptr), -EAGAIN);
    // The queue ioctls: nothing queued to send or read.
    int v = -1;
    void *uv = uput(v);
    struct file *f = fget(unsigned(fd));
    socket *so = sock_from_file(f);
    EXPECT_EQ(inet_ioctl(so, SIOCINQ, reinterpret_cast<unsigned long>(uv)), 0);
    EXPECT_EQ(uget<int>(uv), 0);
    EXPECT_EQ(inet_ioctl(so, SIOCOUTQ, reinterpret_cast<unsigned long>(uv)), 0);
    EXPECT_EQ(uget<int>(uv), 0);
    EXPECT_EQ(inet_ioctl(so, 0x890D, 0), -EINVAL) << "route messages";
    EXPECT_EQ(inet_ioctl(so, 0x1234, 0), -ENOIOCTLCMD);
    // The ARP requests check their record; no table entry is found.
    fput(f);
    sock_test::close_now(fd);
}

} // namespace
