// Inet6 sockets: binds (scope ids, IPv4-mapped addresses on dual-stack and IPv6-only socks, the
// IPv6-only bit a specific bind sets and a failed port reservation restores, bind without a
// port, multicast only on datagram socks), names with their scope ids, datagram connect (:: is
// this host, a link address needs a device, a failed lookup keeps the old peer), the control
// messages of a send, raw IPv6 sockets (creation, binds, the checksum and filter options, the
// checksum written on send, bad checksums on read, next headers of the address's port) and
// /proc/net/raw6.
#include "net/sock_family.h"
#include "net/ipv6_env.h"

#include <vorel/addrconf.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/inet.h>
#include <vorel/ip_fib.h>
#include <vorel/ipv6_sock.h>
#include <vorel/rtnetlink.h>
#include <vorel/scm.h>
#include <vorel/uio.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace ipv6_test;
using sock_test::sock_of;
using sock_test::uget;
using sock_test::uput;
using bytes = std::vector<u8>;

// Returns what inet6_addr_add returns, 0 or a negative errno. The rtnl lock is held just around
// the call, so callers must not hold it already.
int add_addr6(net_device *dev, const char *text, unsigned plen)
{
    in6_addr a = a6(text);
    ifa6_config cfg = {};
    cfg.pfx = &a;
    cfg.plen = plen;
    // IFA_F_NODAD skips duplicate address detection. Without it the address would start out
    // tentative, and a test that binds to it right after SetUp could be refused.
    cfg.ifa_flags = IFA_F_NODAD | IFA_F_PERMANENT;
    // All ones means an infinite lifetime, so the address neither becomes deprecated nor expires
    // during a test.
    cfg.preferred_lft = 0xffffffffu;
    cfg.valid_lft = 0xffffffffu;
    rtnl_lock();
    int err = inet6_addr_add(dev_net(dev), dev, &cfg, 0, 0, nullptr);
    rtnl_unlock();
    return err;
}

// The port is given in host order and stored in network order; the scope id stays in host order,
// as an interface index does.
sockaddr_in6 sin6_of(const char *addr, u16 port = 0, u32 scope = 0)
{
    sockaddr_in6 s = {};
    s.sin6_family = AF_INET6;
    s.sin6_port = cpu_to_be16(port).raw;
    s.sin6_addr = a6(addr);
    s.sin6_scope_id = scope;
    return s;
}

// The address of a text, in storage that lasts for the expression.
const in6_addr *addr_ptr(const char *text)
{
    // The eight slots are reused in turn, so a pointer is overwritten by the eighth call after the
    // one that returned it. Use it inside one expression and don't keep it.
    static in6_addr slots[8];
    static unsigned next;
    in6_addr *a = &slots[next++ % 8];
    *a = a6(text);
    return a;
}

// A local IPv4 address in the local table, as an address on a device would make it.
int add_local4(net *n, u32 wire, int oif)
{
    fib_config c = {};
    c.fc_dst = wire;
    c.fc_dst_len = 32;
    c.fc_type = RTN_LOCAL;
    c.fc_scope = RT_SCOPE_HOST;
    c.fc_oif = oif;
    c.fc_protocol = RTPROT_KERNEL;
    c.fc_table = RT_TABLE_LOCAL;
    // With create and replace together, adding an address that is already in the table succeeds
    // instead of failing as a duplicate.
    c.fc_nlflags = NLM_F_CREATE | NLM_F_REPLACE;
    c.fc_nlinfo.nl_net = n;
    rtnl_lock();
    fib_table *tb = fib_new_table(n, RT_TABLE_LOCAL);
    int err = tb ? fib_table_insert(n, tb, &c, nullptr) : -ENOMEM;
    rtnl_unlock();
    return err;
}

// Reads the whole structure back from the tests' user memory. The bytes are copied into a real
// sockaddr_in6 rather than cast, so their alignment doesn't matter.
sockaddr_in6 get_sin6(const void *u)
{
    sockaddr_in6 s;
    std::memcpy(&s, test_user::read(u, sizeof(s)).data(), sizeof(s));
    return s;
}

// len is separate from the structure so that a test can claim a short address. 23 is one byte less
// than the 24 that family, port, flow info and address take (2 + 2 + 4 + 16); the scope id brings
// the full size to 28.
int do_bind(int fd, const sockaddr_in6 &a, int len = int(sizeof(sockaddr_in6)))
{
    return __sys_bind(fd, uput(a), len);
}

int do_connect(int fd, const sockaddr_in6 &a, int len = int(sizeof(sockaddr_in6)))
{
    return __sys_connect(fd, uput(a), len);
}

// ---- a datagram transport of the tests' own over inet6 -------------------------------------------

struct t6_sock {
    // inet must stay the first member, because a sock pointer is converted to an inet_sock pointer
    // by address. inet6 is found through the offset that t6_proto() sets.
    inet_sock inet;
    ipv6_sock_info inet6;
};

// Counts port requests over all test sockets. SetUp sets it to 0, so a test can show that a bind
// never asked for a port.
int t6_get_port_calls;
// Stands in for a transport's port table: port 7 always fails, 0 picks 41000, and any other port
// is granted as asked. Nothing is recorded, so two sockets may be given the same port.
int t6_get_port(sock *sk, unsigned short snum)
{
    t6_get_port_calls++;
    if (snum == 7)
        return -EADDRINUSE;
    inet_num(sk) = snum ? snum : 41000;
    return 0;
}
void t6_close(sock *sk, long) { sk_common_release(sk); }
// Clears the state and the peer's port only; the addresses stay as they were.
int t6_disconnect(sock *sk, int)
{
    sk->sk_state = TCP_CLOSE;
    inet_dport(sk) = 0;
    return 0;
}

// One proto serves all test sockets. The lambda fills it on the first call, and it is registered
// once per process and stays registered, since later tests use it again.
proto &t6_proto()
{
    static proto p = [] {
        proto q = {};
        std::strcpy(q.name, "INET6TEST");
        q.obj_size = sizeof(t6_sock);
        // Must name the member of the same struct that obj_size measures; otherwise inet6_sk()
        // would point at the wrong part of the sock.
        q.ipv6_pinfo_offset = offsetof(t6_sock, inet6);
        q.close = t6_close;
        q.connect = ip6_datagram_connect;
        q.disconnect = t6_disconnect;
        q.get_port = t6_get_port;
        q.setsockopt = ipv6_setsockopt;
        q.getsockopt = ipv6_getsockopt;
        q.inuse_idx = PROTO_INUSE_NR;
        return q;
    }();
    static bool registered;
    if (!registered) {
        // Set before the call, so registration is tried only once: a failure shows up as one
        // failed expectation, not one for each socket.
        registered = true;
        EXPECT_EQ(proto_register(&p, 1), 0);
    }
    return p;
}

// Socket types no IPv6 transport uses.
constexpr int TYPE_D = SOCK_SEQPACKET;
// Used both in the registered record and in the socket call; the two must agree for the lookup to
// find t6_proto().
constexpr int TEST_PROTO = 201;

// Gives each test an open device holding 2001:db8:1::1/64 and a record of the frames it sends.
// Sockets made by t6_socket() must be closed by the test itself, before TearDown removes the
// records they were created from.
struct inet6_sock_env : ipv6_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    std::vector<inet_protosw *> records;
    void SetUp() override
    {
        ipv6_env::SetUp();
        // Without neighbour resolution a packet goes straight to the device, so a test can look at
        // the frame as soon as the send returns.
        cfg.flags = IFF_NOARP;
        cfg.xmit = true;
        // The frame is copied out, because the skb need not outlive the callback, and
        // skb_copy_bits also handles data that isn't in one linear piece.
        cfg.on_xmit = [](net_device *, skbuff *skb) {
            bytes b(skb->len);
            EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(skb->len)), 0);
            sent().push_back(b);
        };
        dev = net_test::add_dev(&init_net, cfg, "v6s%d");
        ASSERT_NE(dev, nullptr);
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        ASSERT_EQ(add_addr6(dev, "2001:db8:1::1", 64), 0);
        // Opening the device and adding the address may send packets of their own; clearing here
        // leaves only what the test causes.
        sent().clear();
        t6_get_port_calls = 0;
    }
    void TearDown() override
    {
        // Each record is unregistered before it is deleted, since the protocol switch refers to it
        // while it is registered.
        for (inet_protosw *p : records) {
            inet6_unregister_protosw(p);
            delete p;
        }
        // These settings live in init_net, which outlasts a test. Without the reset, a test that
        // allows non-local binds would change the results of the next one.
        init_net.ipv6.sysctl.ip_nonlocal_bind = 0;
        init_net.ipv6.sysctl.bindv6only = 0;
        if (dev)
            net_test::remove_dev(dev);
        ipv6_env::TearDown();
    }
    // Static because the transmit callback captures nothing. The list therefore carries over
    // between tests, which is why SetUp clears it.
    static std::vector<bytes> &sent()
    {
        static std::vector<bytes> v;
        return v;
    }
    // Registers a new record on each call, even for a type already registered, and leaves it to
    // TearDown to free. Returns the descriptor or a negative errno, so callers check it.
    int t6_socket(int type = TYPE_D)
    {
        auto *p = new inet_protosw{};
        p->type = u16(type);
        p->protocol = TEST_PROTO;
        p->prot = &t6_proto();
        p->ops = &inet6_dgram_ops;
        EXPECT_EQ(inet6_register_protosw(p), 0);
        records.push_back(p);
        return __sys_socket(AF_INET6, type, TEST_PROTO);
    }
    // The IPv6 frames the device took (link header of 14 bytes when it builds one).
    std::vector<bytes> v6_frames()
    {
        std::vector<bytes> v;
        // A frame is kept if it has room for a 40-byte IPv6 header after the link header and its
        // version nibble is 6. Other frames, such as short ones, are skipped, and the link header
        // is cut off, so offsets in the result count from the IPv6 header.
        unsigned hl = dev->header_ops ? 14 : 0;
        for (bytes &b : sent())
            if (b.size() >= hl + 40 && (b[hl] >> 4) == 6)
                v.push_back(bytes(b.begin() + hl, b.end()));
        return v;
    }
};

// ---- creation and binds -----------------------------------------------------------------------------

TEST_F(inet6_sock_env, raw_creation_and_binds_refuse_bad_protocols_lengths_scopes_and_mapped_addresses)
{
    // A next header is one byte, so 256 is the first protocol out of range.
    EXPECT_EQ(__sys_socket(AF_INET6, SOCK_RAW, 256), -EINVAL);
    int fd = __sys_socket(AF_INET6, SOCK_RAW, 253);
    ASSERT_GE(fd, 0);
    // A raw socket has no port; the field holds its next header instead.
    EXPECT_EQ(inet_num(sock_of(fd)), 253);
    // All rows bind the same socket, in this order. The row after the unknown device shows that
    // the failed bind left no device behind, and the only success comes last. The checks below use
    // cases[6], so a new row before it shifts that index. ::ffff:a00:1 is 10.0.0.1.
    struct {
        const char *what;
        sockaddr_in6 a;
        int len, result;
    } cases[] = {
        {"23 bytes", sin6_of("2001:db8:1::1"), 23, -EINVAL},
        {"link-local without scope id", sin6_of("fe80::1"), 28, -EINVAL},
        {"link-local on an unknown device", sin6_of("fe80::1", 0, 999), 28, -ENODEV},
        {"after it, still unbound to a device: a foreign address", sin6_of("2001:db8:1::98"), 28, -EADDRNOTAVAIL},
        {"IPv4-mapped", sin6_of("::ffff:a00:1"), 28, -EADDRNOTAVAIL},
        {"not this host's", sin6_of("2001:db8:1::99"), 28, -EADDRNOTAVAIL},
        {"this host's", sin6_of("2001:db8:1::1"), 28, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(do_bind(fd, c.a, c.len), c.result) << c.what;
    sock *sk = sock_of(fd);
    EXPECT_TRUE(ipv6_addr_equal(&sk_v6_rcv_saddr(sk), &cases[6].a.sin6_addr));
    EXPECT_EQ(sk->sk_bound_dev_if, 0);
    EXPECT_EQ(inet_rcv_saddr(sk), cpu_to_be32(0x7f000006u).raw) << "the IPv4 view of an IPv6 address";
    sock_test::close_now(fd);

    // A protocol-255 socket includes its own header.
    fd = __sys_socket(AF_INET6, SOCK_RAW, 255);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(inet_test_bit(inet_sk(sock_of(fd)), INET_FLAGS_HDRINCL));
    sock_test::close_now(fd);
}

TEST_F(inet6_sock_env, a_specific_bind_makes_the_sock_ipv6_only_and_a_failed_port_restores_the_bit)
{
    // 2001:db8:1::5 is not on the device; without this setting the bind would fail on the address
    // and never reach the port.
    init_net.ipv6.sysctl.ip_nonlocal_bind = 1;
    int fd = t6_socket();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    EXPECT_FALSE(ipv6_only_sock(sk));
    // Port 7 is refused by the transport: the bit and the addresses go back.
    EXPECT_EQ(do_bind(fd, sin6_of("2001:db8:1::5", 7)), -EADDRINUSE);
    // The bind sets the bit and the addresses before it asks for the port, so the refusal must
    // undo them. If the bit stayed set, the sock would have lost IPv4 traffic through a bind that
    // failed.
    EXPECT_FALSE(ipv6_only_sock(sk));
    EXPECT_TRUE(ipv6_addr_any(&sk_v6_rcv_saddr(sk)));
    EXPECT_TRUE(ipv6_addr_any(&inet6_sk(sk)->saddr));
    EXPECT_EQ(do_bind(fd, sin6_of("2001:db8:1::5", 9)), 0);
    EXPECT_TRUE(ipv6_only_sock(sk));
    // Address and port were both named by the caller, so both are locked.
    EXPECT_TRUE(sk->sk_userlocks & SOCK_BINDADDR_LOCK);
    EXPECT_TRUE(sk->sk_userlocks & SOCK_BINDPORT_LOCK);
    EXPECT_EQ(do_bind(fd, sin6_of("2001:db8:1::5", 10)), -EINVAL) << "bound once";
    sock_test::close_now(fd);

    // Family 2 on an IPv6 sock.
    fd = t6_socket();
    // Only the family is wrong here: the address is :: and the length is full, so nothing else can
    // cause the refusal.
    sockaddr_in6 v4 = sin6_of("::");
    v4.sin6_family = AF_INET;
    EXPECT_EQ(do_bind(fd, v4), -EAFNOSUPPORT);
    sock_test::close_now(fd);
}

TEST_F(inet6_sock_env, mapped_binds_work_on_dual_stack_socks_only)
{
    // 192.0.2.2 is made local; ::ffff:192.0.2.2 binds as 192.0.2.2 would over IPv4.
    ASSERT_EQ(add_local4(&init_net, cpu_to_be32(0xc0000202u).raw, dev->ifindex), 0);
    int fd = t6_socket();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    EXPECT_EQ(do_bind(fd, sin6_of("::ffff:c000:209", 5000)), -EADDRNOTAVAIL) << "not local over IPv4";
    EXPECT_EQ(do_bind(fd, sin6_of("::ffff:c000:202", 5000)), 0);
    // The last 32 bits of the mapped address become the IPv4 address: c000:202 gives 0xc0000202.
    EXPECT_EQ(inet_rcv_saddr(sk), cpu_to_be32(0xc0000202u).raw);
    EXPECT_FALSE(ipv6_only_sock(sk)) << "a mapped address keeps IPv4 traffic";
    EXPECT_EQ(inet_num(sk), 5000);
    sock_test::close_now(fd);

    // Must be set before the socket is made, because a sock takes its IPv6-only bit at creation.
    // The address is still local over IPv4, so the -EINVAL below comes from that bit and not from
    // the address.
    init_net.ipv6.sysctl.bindv6only = 1;
    fd = t6_socket();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ipv6_only_sock(sock_of(fd)));
    EXPECT_EQ(do_bind(fd, sin6_of("::ffff:c000:202", 5000)), -EINVAL);
    sock_test::close_now(fd);
}

TEST_F(inet6_sock_env, binding_any_without_a_port_takes_no_port_and_locks_no_address)
{
    int fd = t6_socket();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    // With this flag a bind to port 0 leaves the choice of a port for later. Without it
    // t6_get_port would be called and would give 41000.
    inet_set_bit(inet_sk(sk), INET_FLAGS_BIND_ADDRESS_NO_PORT);
    EXPECT_EQ(do_bind(fd, sin6_of("::")), 0);
    EXPECT_EQ(t6_get_port_calls, 0);
    EXPECT_EQ(inet_num(sk), 0);
    // :: names no particular address, so there is nothing for a later step to keep fixed.
    EXPECT_FALSE(sk->sk_userlocks & SOCK_BINDADDR_LOCK);
    sock_test::close_now(fd);
}

TEST_F(inet6_sock_env, multicast_binds_on_datagram_socks_only_and_leave_the_source_alone)
{
    int fd = t6_socket();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    // ff02::1 exists on every link, so the bind needs a scope id to say which one is meant.
    EXPECT_EQ(do_bind(fd, sin6_of("ff02::1", 0, u32(dev->ifindex))), 0);
    EXPECT_TRUE(ipv6_addr_equal(&sk_v6_rcv_saddr(sk), addr_ptr("ff02::1")));
    EXPECT_TRUE(ipv6_addr_any(&inet6_sk(sk)->saddr)) << "a group is not a source";
    EXPECT_EQ(sk->sk_bound_dev_if, dev->ifindex) << "the scope id names the link";
    sock_test::close_now(fd);
    // The transport is the same and only the socket type differs. ff0e::1 has global scope and
    // needs no scope id, so the refusal is about multicast on a stream socket.
    fd = t6_socket(SOCK_STREAM);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(do_bind(fd, sin6_of("ff0e::1")), -EINVAL);
    sock_test::close_now(fd);
}

TEST_F(inet6_sock_env, names_carry_the_scope_of_link_addresses_only)
{
    // fe80::1 was never added to the device; this lets the bind accept it.
    init_net.ipv6.sysctl.ip_nonlocal_bind = 1;
    struct {
        const char *addr;
        u32 scope;
        u32 want_scope;
    } cases[] = {{"fe80::1", u32(dev->ifindex), u32(dev->ifindex)}, {"2001:db8:1::1", 0, 0}};
    for (auto &c : cases) {
        int fd = t6_socket();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(do_bind(fd, sin6_of(c.addr, 600, c.scope)), 0) << c.addr;
        sockaddr_in6 got = {};
        void *ug = uput(got);
        // The length goes in as the room available and comes back as the size of the name, 28
        // bytes here.
        int len = sizeof(got);
        void *ul = uput(len);
        // The last argument picks the name: 0 for the socket's own, 1 for the peer's.
        EXPECT_EQ(__sys_getsockname(fd, ug, static_cast<int *>(ul), 0), 0);
        got = get_sin6(ug);
        EXPECT_EQ(uget<int>(ul), 28);
        EXPECT_EQ(got.sin6_family, AF_INET6);
        EXPECT_EQ(be16_to_cpu(be16{got.sin6_port}), 600);
        EXPECT_TRUE(ipv6_addr_equal(&got.sin6_addr, addr_ptr(c.addr)));
        EXPECT_EQ(got.sin6_scope_id, c.want_scope) << c.addr;
        // No peer yet.
        EXPECT_EQ(__sys_getsockname(fd, ug, static_cast<int *>(ul), 1), -ENOTCONN);
        sock_test::close_now(fd);
    }
}

// ---- connect --------------------------------------------------------------------------------------------------

TEST_F(inet6_sock_env, datagram_connect_to_any_link_addresses_and_failed_lookups)
{
    // ::1 reaches the test device here, from its address.
    fib6_info *rt1 = mkroute(&init_net, "::1", 128, 1, dev);
    ASSERT_EQ(add(&init_net, rt1), 0);
    int fd = t6_socket();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    // Binding first fixes the source address, so the connects below differ only in their
    // destination.
    ASSERT_EQ(do_bind(fd, sin6_of("2001:db8:1::1", 700)), 0);
    EXPECT_EQ(do_connect(fd, sin6_of("::", 53)), 0);
    EXPECT_TRUE(ipv6_addr_loopback(&sk_v6_daddr(sk))) << ":: is this host";
    EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
    // A lookup that fails leaves the old peer.
    EXPECT_EQ(do_connect(fd, sin6_of("2001:db8:77::1", 54)), -ENETUNREACH);
    EXPECT_TRUE(ipv6_addr_loopback(&sk_v6_daddr(sk)));
    // The port must survive along with the address: 53 is from the connect that worked, 54 from
    // the one that failed.
    EXPECT_EQ(be16_to_cpu(be16{inet_dport(sk)}), 53);
    // A link address names no link without a device.
    EXPECT_EQ(do_connect(fd, sin6_of("fe80::2", 55)), -EINVAL);
    EXPECT_EQ(do_connect(fd, sin6_of("2001:db8:1::2", 55), 23), -EINVAL);
    sock_test::close_now(fd);
    // The route is in init_net and would still catch ::1 in later tests, so it is removed before
    // the test gives up its reference.
    EXPECT_EQ(del(&init_net, rt1), 0);
    fib6_info_release(rt1);
}

// ---- control messages of a send ------------------------------------------------------------------------

struct ctl_area {
    // Holds control messages laid out back to back as a program would pass them. The messages of
    // one area must fit in 256 bytes together, headers and padding included.
    alignas(8) u8 buf[256] = {};
    size_t len = 0;
    void add(int level, int type, const void *data, unsigned dlen, int cmsg_len = -1)
    {
        cmsghdr h = {};
        // cmsg_len replaces the length in the header only; the data and the step to the next
        // message still follow dlen. That is how a test writes a header that lies about its size,
        // such as 11 for a 12-byte header.
        h.cmsg_len = cmsg_len >= 0 ? u32(cmsg_len) : u32(CMSG_LEN(dlen));
        h.cmsg_level = level;
        h.cmsg_type = type;
        std::memcpy(buf + len, &h, sizeof(h));
        std::memcpy(buf + len + CMSG_LEN(0), data, dlen);
        len += CMSG_SPACE(dlen);
    }
};

// len is what the kernel is told, apart from c.len, so an area can be cut or padded. Results come
// back in fl6, in ipc6 and in the options that ipc6->opt points to.
int send_ctl(sock *sk, ctl_area &c, size_t len, flowi6 *fl6, ipv6_send_params *ipc6)
{
    msghdr msg = {};
    msg.msg_control = c.buf;
    msg.msg_controllen = len;
    return ip6_datagram_send_ctl(&init_net, sk, &msg, fl6, ipc6);
}

TEST_F(inet6_sock_env, control_messages_are_checked_by_length_level_and_value)
{
    int fd = __sys_socket(AF_INET6, SOCK_RAW, 253);
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    ipv6_tx_options opt = {};
    flowi6 fl6 = {};
    ipv6_send_params ipc6;
    // Each call writes into these three, so they are reset before each case; otherwise a hop limit
    // or option length from one case could pass for the result of the next. ipc6.opt is set after
    // ipcm6_init so that the initialisation can't undo it.
    auto fresh = [&] {
        opt = {};
        fl6 = {};
        ipcm6_init(&ipc6);
        ipc6.opt = &opt;
    };

    // An 11-byte message in a 12-byte area; a 12-byte area of level 0 is skipped.
    fresh();
    ctl_area a;
    a.add(SOL_IPV6, IPV6_HOPLIMIT, "", 0, 11);
    EXPECT_EQ(send_ctl(sk, a, 12, &fl6, &ipc6), -EINVAL);
    fresh();
    ctl_area z;
    z.add(0, 1, "", 0);
    EXPECT_EQ(send_ctl(sk, z, 12, &fl6, &ipc6), 0);

    struct {
        const char *what;
        int type;
        int value;
        int result;
        int hlimit;
    } ints[] = {
        {"hop limit 256", IPV6_HOPLIMIT, 256, -EINVAL, -1}, {"hop limit -2", IPV6_HOPLIMIT, -2, -EINVAL, -1},
        {"hop limit -1", IPV6_HOPLIMIT, -1, 0, -1},         {"hop limit 7", IPV6_2292HOPLIMIT, 7, 0, 7},
        {"class 256", IPV6_TCLASS, 256, -EINVAL, -1},       {"don't-fragment 2", IPV6_DONTFRAG, 2, -EINVAL, -1},
    };
    // Each row tests the edge of a range. The hop limit takes -1 to 255, where -1 means the
    // default, the traffic class stops at 255, and don't-fragment is 0 or 1.
    for (auto &c : ints) {
        fresh();
        ctl_area m;
        m.add(SOL_IPV6, c.type, &c.value, sizeof(int));
        EXPECT_EQ(send_ctl(sk, m, m.len, &fl6, &ipc6), c.result) << c.what;
        if (!c.result && c.type != IPV6_TCLASS)
            EXPECT_EQ(ipc6.hlimit, c.hlimit) << c.what;
    }
    // Routing headers are refused, whatever they hold.
    for (int type : {IPV6_RTHDR, IPV6_2292RTHDR}) {
        fresh();
        u8 rh[8] = {59, 0, 0, 0};
        ctl_area m;
        m.add(SOL_IPV6, type, rh, sizeof(rh));
        EXPECT_EQ(send_ctl(sk, m, m.len, &fl6, &ipc6), -EINVAL) << type;
    }
    // Packet information: an unknown interface, a foreign source, a local one.
    struct {
        const char *what;
        const char *src;
        int ifindex;
        int result;
    } infos[] = {
        {"unknown interface", "::", 999, -ENODEV},
        {"foreign source", "2001:db8:1::99", 0, -EINVAL},
        {"link-local source without interface", "fe80::1", 0, -EINVAL},
        {"local source", "2001:db8:1::1", 0, 0},
    };
    // These rows run while non-local binds are off, so a source must belong to this host. fe80::1
    // fails for want of an interface to give it a link.
    for (auto &c : infos) {
        fresh();
        in6_pktinfo pi = {};
        pi.ipi6_addr = a6(c.src);
        pi.ipi6_ifindex = c.ifindex;
        ctl_area m;
        m.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
        EXPECT_EQ(send_ctl(sk, m, m.len, &fl6, &ipc6), c.result) << c.what;
        if (!c.result)
            EXPECT_TRUE(ipv6_addr_equal(&fl6.saddr, &pi.ipi6_addr));
    }
    // The same foreign source that failed in the table now passes, so the setting alone makes the
    // difference.
    init_net.ipv6.sysctl.ip_nonlocal_bind = 1;
    fresh();
    in6_pktinfo pi = {};
    pi.ipi6_addr = a6("2001:db8:1::99");
    ctl_area m;
    m.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
    EXPECT_EQ(send_ctl(sk, m, m.len, &fl6, &ipc6), 0) << "non-local sources allowed by the setting";
    // A destination-options block: its length counts towards the fragmentable part.
    fresh();
    // The second byte counts 8-byte units beyond the first: 0 means (0 + 1) * 8 = 8 bytes. Padding
    // fills the block exactly: 2 bytes of header, 2 of option type and length, 4 of data.
    u8 dopt[8] = {59, 0, 1, 4, 0, 0, 0, 0};
    ctl_area d;
    d.add(SOL_IPV6, IPV6_DSTOPTS, dopt, sizeof(dopt));
    EXPECT_EQ(send_ctl(sk, d, d.len, &fl6, &ipc6), 0);
    EXPECT_EQ(opt.opt_flen, 8);
    EXPECT_EQ(opt.opt_nflen, 0);
    // Claiming more than it holds.
    fresh();
    // Now the block claims (3 + 1) * 8 = 32 bytes while the message still carries 8. The check
    // must compare the two, or the send would read past the message.
    dopt[1] = 3;
    ctl_area d2;
    d2.add(SOL_IPV6, IPV6_HOPOPTS, dopt, sizeof(dopt));
    EXPECT_EQ(send_ctl(sk, d2, d2.len, &fl6, &ipc6), -EINVAL);
    sock_test::close_now(fd);
}

// ---- raw IPv6 sockets ------------------------------------------------------------------------------------------

int setint(int fd, int level, int name, int v, int len = 4) { return __sys_setsockopt(fd, level, name, uput(v), len); }

// The old value of *v is placed in user memory first and read back whatever the result, so after a
// call that writes nothing *v is unchanged.
int getint(int fd, int level, int name, int *v)
{
    void *uv = uput(*v);
    int len = 4;
    void *ul = uput(len);
    int err = __sys_getsockopt(fd, level, name, uv, static_cast<int *>(ul));
    *v = uget<int>(uv);
    return err;
}

TEST_F(inet6_sock_env, the_checksum_option_icmpv6_at_2_and_the_filter)
{
    int icmp = __sys_socket(AF_INET6, SOCK_RAW, 58);
    int other = __sys_socket(AF_INET6, SOCK_RAW, 253);
    ASSERT_GE(icmp, 0);
    ASSERT_GE(other, 0);
    int v = 0;
    EXPECT_EQ(getint(icmp, SOL_RAW, IPV6_CHECKSUM, &v), 0);
    EXPECT_EQ(v, 2) << "ICMPv6 always at offset 2";
    EXPECT_EQ(getint(other, SOL_RAW, IPV6_CHECKSUM, &v), 0);
    EXPECT_EQ(v, -1) << "off for other next headers";
    // For ICMPv6 the offset can be set only at the raw level; the same value at SOL_IPV6 is
    // refused, though reading works at both.
    EXPECT_EQ(setint(icmp, SOL_IPV6, IPV6_CHECKSUM, 4), -EINVAL);
    EXPECT_EQ(setint(icmp, SOL_RAW, IPV6_CHECKSUM, 4), 0);
    EXPECT_EQ(getint(icmp, SOL_IPV6, IPV6_CHECKSUM, &v), 0);
    EXPECT_EQ(v, 4);
    // The checksum is a 16-bit field, so its offset must be even; a negative value turns it off.
    EXPECT_EQ(setint(other, SOL_IPV6, IPV6_CHECKSUM, 3), -EINVAL);
    EXPECT_EQ(setint(other, SOL_IPV6, IPV6_CHECKSUM, 6), 0);
    EXPECT_EQ(setint(other, SOL_IPV6, IPV6_CHECKSUM, -1), 0);
    EXPECT_EQ(getint(other, SOL_IPV6, IPV6_CHECKSUM, &v), 0);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(setint(other, SOL_IPV6, IPV6_CHECKSUM, 2, 2), -EINVAL) << "a 4-byte value";
    EXPECT_EQ(setint(other, SOL_RAW, 99, 1), -ENOPROTOOPT);
    EXPECT_EQ(setint(other, SOL_IPV6, 99, 1), -ENOPROTOOPT);
    EXPECT_EQ(setint(other, SOL_IPV6, IPV6_HDRINCL, 1), 0);
    EXPECT_EQ(getint(other, SOL_IPV6, IPV6_HDRINCL, &v), 0);
    EXPECT_EQ(v, 1);
    // The filter belongs to ICMPv6 sockets.
    u32 filter[8] = {0x00000001};
    EXPECT_EQ(__sys_setsockopt(other, SOL_ICMPV6, ICMPV6_FILTER, uput(filter), 32), -EOPNOTSUPP);
    EXPECT_EQ(__sys_setsockopt(icmp, SOL_ICMPV6, 2, uput(filter), 32), -ENOPROTOOPT);
    EXPECT_EQ(__sys_setsockopt(icmp, SOL_ICMPV6, ICMPV6_FILTER, uput(filter), 32), 0);
    EXPECT_EQ(raw6_sk(sock_of(icmp))->filter.data[0], 1u);
    sock_test::close_now(icmp);
    sock_test::close_now(other);
}

// The RFC 2460 checksum of an upper-layer packet: the pseudo-header and the data sum to all ones.
u16 model_sum6(const bytes &pkt)
{
    // pkt starts at the IPv6 header and must hold at least its 40 bytes, with no extension
    // headers, since byte 6 is taken as the upper-layer protocol. A correct packet gives 0xffff;
    // with the checksum field zero, the complement of the result is the value to write.
    u32 sum = 0;
    unsigned len = unsigned(pkt.size()) - 40;
    for (unsigned i = 8; i < 40; i += 2)
        sum += u32(pkt[i]) << 8 | pkt[i + 1];
    sum += len >> 16;
    sum += len & 0xffff;
    sum += pkt[6];
    // The data is added as big-endian 16-bit words; an odd last byte counts as the high half of a
    // word padded with zero.
    for (unsigned i = 40; i + 1 < pkt.size(); i += 2)
        sum += u32(pkt[i]) << 8 | pkt[i + 1];
    if (pkt.size() & 1)
        sum += u32(pkt.back()) << 8;
    // Folds the carries back into 16 bits, for instance 0x1fffe to 0xfffe + 1 = 0xffff. It loops
    // because one fold can carry again.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

TEST_F(inet6_sock_env, raw_sends_write_the_checksum_and_refuse_an_offset_in_the_last_byte)
{
    fib6_info *rt = mkroute(&init_net, "2001:db8:2::", 64, 1, dev);
    ASSERT_EQ(add(&init_net, rt), 0);
    int fd = __sys_socket(AF_INET6, SOCK_RAW, 253);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setint(fd, SOL_IPV6, IPV6_CHECKSUM, 2), 0);
    sockaddr_in6 to = sin6_of("2001:db8:2::7");
    u8 data[6] = {1, 2, 0, 0, 5, 6};
    // The checksum at offset 2 takes bytes 2 and 3, but 3 bytes of data end at byte 2. The send
    // must fail before anything reaches the device.
    EXPECT_EQ(__sys_sendto(fd, uput(data), 3, 0, uput(to), sizeof(to)), -EINVAL);
    EXPECT_TRUE(v6_frames().empty()) << "nothing sent";
    EXPECT_EQ(__sys_sendto(fd, uput(data), 6, 0, uput(to), sizeof(to)), 6);
    std::vector<bytes> f = v6_frames();
    ASSERT_EQ(f.size(), 1u);
    // 40 bytes of IPv6 header and 6 of data.
    EXPECT_EQ(f[0].size(), 46u);
    EXPECT_EQ(f[0][6], 253);
    EXPECT_EQ(model_sum6(f[0]), 0xffff) << "the checksum field completes the sum";
    EXPECT_TRUE(ipv6_addr_equal(reinterpret_cast<const in6_addr *>(&f[0][8]), addr_ptr("2001:db8:1::1")))
        << "the device's address as source";
    sock_test::close_now(fd);

    // The address's port names the next header: only protocol-255 sockets may change it.
    int icmp = __sys_socket(AF_INET6, SOCK_RAW, 58);
    ASSERT_GE(icmp, 0);
    sockaddr_in6 p17 = sin6_of("2001:db8:2::7", 17);
    u8 echo[8] = {128, 0, 0, 0, 0, 1, 0, 1};
    EXPECT_EQ(__sys_sendto(icmp, uput(echo), 8, 0, uput(p17), sizeof(p17)), -EINVAL);
    sockaddr_in6 p300 = sin6_of("2001:db8:2::7", 300);
    int rawfd = __sys_socket(AF_INET6, SOCK_RAW, 255);
    ASSERT_GE(rawfd, 0);
    // A protocol-255 socket starts out with its header included. Turned off, the kernel builds the
    // IPv6 header, and the address's port supplies its next header; 300 doesn't fit in that byte.
    ASSERT_EQ(setint(rawfd, SOL_IPV6, IPV6_HDRINCL, 0), 0);
    EXPECT_EQ(__sys_sendto(rawfd, uput(echo), 8, 0, uput(p300), sizeof(p300)), -EINVAL);
    // v6_frames() returns everything since the last clear, so the earlier frame has to go before
    // one frame can be expected.
    sent().clear();
    EXPECT_EQ(__sys_sendto(rawfd, uput(echo), 8, 0, uput(p17), sizeof(p17)), 8);
    f = v6_frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0][6], 17);
    // An ICMPv6 send gets its checksum at 2.
    sent().clear();
    sockaddr_in6 p0 = sin6_of("2001:db8:2::7");
    // Port 0 keeps the socket's own next header, 58. The checksum bytes in echo are zero and no
    // option was set, so the sum found below was written by the default at offset 2.
    EXPECT_EQ(__sys_sendto(icmp, uput(echo), 8, 0, uput(p0), sizeof(p0)), 8);
    f = v6_frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0][6], 58);
    EXPECT_EQ(model_sum6(f[0]), 0xffff);
    sock_test::close_now(rawfd);
    sock_test::close_now(icmp);
    EXPECT_EQ(del(&init_net, rt), 0);
    fib6_info_release(rt);
}

// A received ICMPv6 packet for sk's queue: the IPv6 header, then the data at the transport offset.
skbuff *icmp6_rx(net_device *dev, const bytes &icmp, bool good_sum)
{
    // The packet is built as it would look on the wire. icmp must have at least 4 bytes, with
    // zeros in its checksum bytes 2 and 3, because the sum is taken before the field is written.
    bytes pkt(40 + icmp.size());
    pkt[0] = 0x60;
    pkt[4] = u8(icmp.size() >> 8);
    pkt[5] = u8(icmp.size());
    pkt[6] = 58;
    pkt[7] = 64;
    in6_addr s = a6("2001:db8:1::2"), d = a6("2001:db8:1::1");
    std::memcpy(&pkt[8], s.s6_addr, 16);
    std::memcpy(&pkt[24], d.s6_addr, 16);
    std::memcpy(&pkt[40], icmp.data(), icmp.size());
    u16 sum = model_sum6(pkt);
    u16 field = u16(~sum);
    // Flipping a single bit of the field is enough to make the sum wrong while the rest of the
    // packet stays the same.
    if (!good_sum)
        field ^= 0x0100;
    pkt[42] = u8(field >> 8);
    pkt[43] = u8(field);
    skbuff *skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    // The header offsets are recorded while data still points at the IPv6 header. Then 40 bytes
    // are pulled, so the skb starts at the ICMPv6 message and the IPv6 header can still be reached
    // for the addresses.
    skb_reset_network_header(skb);
    skb->transport_header = u16(skb->network_header + 40);
    skb_pull(skb, 40);
    // The packet doesn't pass through the device's receive path, so the fields that path would
    // fill in are set by hand.
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x86DD);
    IP6CB(skb)->in_ifindex = dev->ifindex;
    return skb;
}

TEST_F(inet6_sock_env, received_icmpv6_is_checked_filtered_and_a_bad_sum_on_a_blocking_read_is_reported)
{
    int fd = __sys_socket(AF_INET6, SOCK_RAW, 58);
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    bytes echo = {128, 0, 0, 0, 0, 1, 0, 2, 'h', 'i'};
    // A good sum is queued; a bad one is dropped on arrival.
    rawv6_rcv(sk, icmp6_rx(dev, echo, true));
    rawv6_rcv(sk, icmp6_rx(dev, echo, false));
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
    EXPECT_EQ(atomic_read(&raw6_sk(sk)->drops), 1);
    u8 buf[64];
    sockaddr_in6 from = {};
    void *ub = test_user::place(buf, sizeof(buf));
    void *uf = uput(from);
    int flen = sizeof(from);
    void *ul = uput(flen);
    // The count is the 10 bytes of the ICMPv6 message, its own header included; the IPv6 header
    // isn't handed to the reader.
    EXPECT_EQ(__sys_recvfrom(fd, ub, sizeof(buf), 0, uf, static_cast<int *>(ul)), int(echo.size()));
    from = get_sin6(uf);
    EXPECT_TRUE(ipv6_addr_equal(&from.sin6_addr, addr_ptr("2001:db8:1::2")));
    EXPECT_EQ(from.sin6_scope_id, 0u);

    // A packet that reached the queue unchecked is checked on the read.
    for (unsigned flags : {0u, unsigned(MSG_DONTWAIT)}) {
        skbuff *skb = icmp6_rx(dev, echo, false);
        skb->ip_summed = CHECKSUM_NONE;
        const ipv6hdr *h = ipv6_hdr(skb);
        // Seeds the sum with the pseudo-header, since the read adds only the data. The packet goes
        // straight to the queue, past rawv6_rcv, so the bad sum is first noticed when it is read.
        skb->csum = wsum(u16(~csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, 58, 0)));
        ASSERT_EQ(sock_queue_rcv_skb_reason(sk, skb), 0u);
        // A blocking reader gets an error rather than waiting on, while a non-blocking one is told
        // there is nothing to read. The packet leaves the queue in both cases, or the next read
        // would meet it again.
        EXPECT_EQ(__sys_recvfrom(fd, ub, sizeof(buf), flags, nullptr, nullptr),
                  flags ? -EAGAIN : -EHOSTUNREACH);
        EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue)) << "the datagram is gone";
    }

    // The filter drops the types it names.
    u32 filter[8] = {};
    // One bit for each type, and a set bit blocks it: type 128 is bit 0 of word 4.
    filter[128 / 32] = 1u << (128 % 32);
    ASSERT_EQ(__sys_setsockopt(fd, SOL_ICMPV6, ICMPV6_FILTER, uput(filter), 32), 0);
    skbuff *skb = icmp6_rx(dev, echo, true);
    skb_push(skb, 40);
    skb_pull(skb, 40);
    EXPECT_TRUE(raw6_local_deliver(skb, 58)) << "the sock counts as a receiver";
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue)) << "but the type is filtered";
    // Delivery leaves the skb with the caller, so the test frees it.
    kfree_skb(skb);
    sock_test::close_now(fd);
}

TEST_F(inet6_sock_env, proc_net_raw6_lists_a_bound_socket_with_its_next_header)
{
    in_own_net([](net *n) {
        // The new namespace doesn't have this address, so the bind needs the setting here too. It
        // goes away with the namespace and needs no reset.
        n->ipv6.sysctl.ip_nonlocal_bind = 1;
        int fd = __sys_socket(AF_INET6, SOCK_RAW, 253);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(do_bind(fd, sin6_of("2001:db8:1::1")), 0);
        std::string text = proc_net_text(n, "raw6", 64);
        EXPECT_EQ(text.rfind("  sl  local_address                         remote_address                        st "
                             "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n",
                             0),
                  0u)
            << text;
        // The address as four words of memory, then the next header as port; the state CLOSE.
        u32 w[4];
        // The words are copied from memory, not converted, so the expected text follows the
        // machine's byte order: on a little-endian one 2001:0db8 prints as B80D0120. 00FD is 253,
        // and 07 is the closed state.
        in6_addr a = a6("2001:db8:1::1");
        std::memcpy(w, a.s6_addr, 16);
        char want[96];
        std::snprintf(want, sizeof(want), "%08X%08X%08X%08X:00FD 00000000000000000000000000000000:0000 07", w[0],
                      w[1], w[2], w[3]);
        EXPECT_NE(text.find(want), std::string::npos) << text;
        // The heading and one socket.
        EXPECT_EQ(lines_of(text).size(), 2u) << "only this namespace's socket";
        sock_test::close_now(fd);
    });
}

} // namespace
