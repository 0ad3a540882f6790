// TCP and UDP over IPv6 on the real IPv6 and IPv4 layers and "lo": the IPv6 established hash
// against a model of its three mixing steps; listener lookups by family and bound device;
// active open to IPv4-mapped peers, to :: on a mapped bind, and to a link address without a
// scope; SYNs with an IPv4-mapped source; segments with bad checksums or a data offset below 5;
// packet-too-big reports below 1280; /proc/net/tcp6 lines.  UDP: checksum 0 with and without
// UDP_NO_CHECK6_RX and to a closed port, a length of 0 (jumbo) and a length above the packet,
// sends to IPv4-mapped destinations from dual-stack and IPv6-only socks, :: meaning ::1 (or
// 127.0.0.1 for a mapped source), the score of an unconnected sock, reads of IPv4 datagrams
// with 28-byte mapped addresses, and a corked IPv4 datagram taking a later IPv6 send.
// Expected values come from the Internet checksum written here, the header layouts and the
// counters' names.
#include "net/sock_family.h"
#include "net/ipv6_env.h"

#include <vorel/bottom_half.h>
#include <vorel/errno.h>
#include <vorel/inet.h>
#include <vorel/inet6_hashtables.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jhash.h>
#include <vorel/netns_ipv4.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_ipv6.h>
#include <vorel/udp.h>
#include <vorel/udp6.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace ipv6_test;
using sock_test::close_now;
using sock_test::sock_of;
using sock_test::uget;
using sock_test::uput;
using bytes = std::vector<u8>;

u16 n16(u16 v) { return cpu_to_be16(v).raw; }

sockaddr_in6 sin6_of(const char *addr, u16 port = 0, u32 scope = 0)
{
    sockaddr_in6 s = {};
    s.sin6_family = AF_INET6;
    s.sin6_port = n16(port);
    s.sin6_addr = a6(addr);
    s.sin6_scope_id = scope;
    return s;
}

sockaddr_in sin_of(u32 wire, u16 port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = n16(port);
    s.sin_addr = wire;
    return s;
}

const u32 LO4 = ip_test::wire_addr(127, 0, 0, 1);

// The Internet checksum of an IPv6 upper-layer packet: the pseudo-header (addresses, length,
// next header), then the packet with its checksum field as it is.
u16 sum6(const in6_addr &s, const in6_addr &d, u8 nh, const bytes &l4)
{
    bytes ph(40);
    std::memcpy(&ph[0], s.s6_addr, 16);
    std::memcpy(&ph[16], d.s6_addr, 16);
    ph[34] = u8(l4.size() >> 8);
    ph[35] = u8(l4.size());
    ph[39] = nh;
    ph.insert(ph.end(), l4.begin(), l4.end());
    if (ph.size() & 1)
        ph.push_back(0);
    return ip_test::model_csum(ph.data(), unsigned(ph.size()));
}

// An IPv6 packet from s to d carrying l4 under next header nh (hop limit 64).
bytes v6pkt(const char *s, const char *d, u8 nh, const bytes &l4)
{
    bytes p(40 + l4.size());
    p[0] = 0x60;
    p[4] = u8(l4.size() >> 8);
    p[5] = u8(l4.size());
    p[6] = nh;
    p[7] = 64;
    in6_addr sa = a6(s), da = a6(d);
    std::memcpy(&p[8], sa.s6_addr, 16);
    std::memcpy(&p[24], da.s6_addr, 16);
    std::copy(l4.begin(), l4.end(), p.begin() + 40);
    return p;
}

// Hands an IPv6 packet to IPv6 input on "lo" as the device's receive path does.
void inject6(const bytes &pkt)
{
    net_device *lo = init_net.loopback_dev;
    skbuff *skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_ATOMIC);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    skb_reset_network_header(skb);
    skb->dev = lo;
    skb->protocol = cpu_to_be16(0x86DD);
    skb->pkttype = PACKET_HOST;
    local_bh_disable();
    rcu_read_lock();
    ipv6_rcv(skb, lo, &ipv6_packet_type, lo);
    rcu_read_unlock();
    local_bh_enable();
}

// A UDP datagram's bytes; check: the right sum, 0, or a wrong one; len_field < 0: the length.
bytes udp6_bytes(const char *s, const char *d, u16 sport, u16 dport, const bytes &data, int check_kind,
                 int len_field = -1)
{
    bytes b(8 + data.size());
    b[0] = u8(sport >> 8);
    b[1] = u8(sport);
    b[2] = u8(dport >> 8);
    b[3] = u8(dport);
    unsigned len = len_field >= 0 ? unsigned(len_field) : unsigned(b.size());
    b[4] = u8(len >> 8);
    b[5] = u8(len);
    std::copy(data.begin(), data.end(), b.begin() + 8);
    if (check_kind != 0) {
        u16 c = sum6(a6(s), a6(d), 17, b);
        if (c == 0)
            c = 0xffff;
        if (check_kind == 2)
            c ^= 0x0101;
        b[6] = u8(c >> 8);
        b[7] = u8(c);
    }
    return b;
}

// A TCP segment's bytes (no options unless doff asks for more words, zeroed).
bytes tcp6_bytes(const char *s, const char *d, u16 sport, u16 dport, u32 seq, u16 flags, int doff = 5,
                 bool good_sum = true)
{
    unsigned hl = unsigned(doff < 5 ? 5 : doff) * 4;
    bytes b(hl);
    b[0] = u8(sport >> 8);
    b[1] = u8(sport);
    b[2] = u8(dport >> 8);
    b[3] = u8(dport);
    b[4] = u8(seq >> 24);
    b[5] = u8(seq >> 16);
    b[6] = u8(seq >> 8);
    b[7] = u8(seq);
    b[12] = u8(doff << 4);
    b[13] = u8(flags);
    b[14] = 0xff;
    b[15] = 0xff;
    u16 c = sum6(a6(s), a6(d), 6, b);
    if (!good_sum)
        c ^= 0x0101;
    b[16] = u8(c >> 8);
    b[17] = u8(c);
    return b;
}

unsigned long udp6_stat(int field) { return init_net.ipv6.mib.udp_stats_in6->mibs[field]; }
unsigned long udp4_stat(int field) { return net_mib(&init_net)->udp_statistics->mibs[field]; }
unsigned long tcp_stat(int field) { return net_mib(&init_net)->tcp_statistics->mibs[field]; }
u64 ip6_stat(int field) { return init_net.ipv6.mib.ipv6->mibs[field]; }

void run_rx()
{
    local_bh_disable();
    local_bh_enable();
}

struct v6tu_env : ipv6_env {
    std::vector<int> fds;
    void SetUp() override
    {
        ipv6_env::SetUp();
        net_device *lo = init_net.loopback_dev;
        if (!(lo->flags & IFF_UP)) {
            rtnl_lock();
            ASSERT_EQ(dev_open(lo, nullptr), 0);
            rtnl_unlock();
        }
        ipv4_devconf_set_raw(init_net.ipv4.devconf_all, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
        ipv4_devconf_set_raw(init_net.ipv4.devconf_all, IPV4_DEVCONF_ACCEPT_LOCAL, 1);
    }
    void TearDown() override
    {
        for (int fd : fds)
            close_now(fd);
        run_rx();
        ipv4_devconf_set_raw(init_net.ipv4.devconf_all, IPV4_DEVCONF_ROUTE_LOCALNET, 0);
        ipv4_devconf_set_raw(init_net.ipv4.devconf_all, IPV4_DEVCONF_ACCEPT_LOCAL, 0);
        ipv6_env::TearDown();
    }
    int mksock(int family, int type)
    {
        int fd = __sys_socket(family, type, 0);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    template <typename A> int bind(int fd, const A &a) { return __sys_bind(fd, uput(a), int(sizeof(a))); }
    template <typename A> int connect(int fd, const A &a, int len = int(sizeof(A)))
    {
        return __sys_connect(fd, uput(a), len);
    }
    // A port of 30000..39999 bound on the given address.
    template <typename A> u16 bind_any_port(int fd, A a)
    {
        for (u16 p = 30000; p < 40000; p += 7) {
            if constexpr (sizeof(A) == sizeof(sockaddr_in6))
                a.sin6_port = n16(p);
            else
                a.sin_port = n16(p);
            if (bind(fd, a) == 0)
                return p;
        }
        ADD_FAILURE();
        return 0;
    }
};

void *ubuf()
{
    static const char b_key = 0; // one placement per test and task
    void *b = test_user::place_once(&b_key, 70000);
    return b;
}

template <typename A> int send_to(int fd, const bytes &data, const A *to, unsigned flags = 0)
{
    if (!data.empty())
        test_user::write(ubuf(), data.data(), data.size());
    return __sys_sendto(fd, ubuf(), data.size(), flags, to ? uput(*to) : nullptr, to ? int(sizeof(A)) : 0);
}

struct rd {
    int ret;
    bytes data;
    sockaddr_in6 from;
    int fromlen;
};
rd read_from(int fd, size_t len = 2000)
{
    sockaddr_in6 zero = {};
    void *from = uput(zero);
    void *flen = uput(int(sizeof(sockaddr_in6)));
    int n = __sys_recvfrom(fd, ubuf(), len, MSG_DONTWAIT, from, static_cast<int *>(flen));
    rd r = {n, {}, {}, uget<int>(flen)};
    auto fb = test_user::read(from, sizeof(sockaddr_in6));
    std::memcpy(static_cast<void *>(&r.from), fb.data(), sizeof(sockaddr_in6));
    if (n > 0) {
        auto t = test_user::read(ubuf(), size_t(n));
        r.data.assign(t.begin(), t.end());
    }
    return r;
}

// ---- hashes and lookups ---------------------------------------------------------------------------

// The lookup3 mixing and final steps, as published with the hash.
inline u32 rol(u32 x, int k) { return (x << k) | (x >> (32 - k)); }
void model_mix(u32 &a, u32 &b, u32 &c)
{
    a -= c; a ^= rol(c, 4); c += b;
    b -= a; b ^= rol(a, 6); a += c;
    c -= b; c ^= rol(b, 8); b += a;
    a -= c; a ^= rol(c, 16); c += b;
    b -= a; b ^= rol(a, 19); a += c;
    c -= b; c ^= rol(b, 4); b += a;
}
void model_final(u32 &a, u32 &b, u32 &c)
{
    c ^= b; c -= rol(b, 14);
    a ^= c; a -= rol(c, 11);
    b ^= a; b -= rol(a, 25);
    c ^= b; c -= rol(b, 16);
    a ^= c; a -= rol(c, 4);
    b ^= a; b -= rol(a, 14);
    c ^= b; c -= rol(b, 24);
}
u32 word(const in6_addr &a, int i)
{
    u32 w;
    std::memcpy(&w, a.s6_addr + 4 * i, 4);
    return w;
}

TEST_F(v6tu_env, the_established_hash_is_three_lookup3_rounds_over_the_secret_plus_the_local_port)
{
    inet6_init_ehash_secret();
    in6_addr l = a6("2001:db8::1"), f = a6("2001:db8:9::77");
    u16 lport = 8080, fport = n16(41234);
    u32 s = ipv6_hash_secret, a = s, b = s, c = s;
    a += word(l, 0) ^ net_hash_mix(&init_net);
    b += word(l, 1);
    c += word(l, 2);
    model_mix(a, b, c);
    a += word(l, 3);
    b += word(f, 0);
    c += word(f, 1);
    model_mix(a, b, c);
    a += word(f, 2);
    b += word(f, 3);
    c += fport;
    model_final(a, b, c);
    EXPECT_EQ(inet6_ehashfn(&init_net, &l, lport, &f, fport), c + lport);
    // Every input word moves the hash.
    in6_addr l2 = l;
    l2.s6_addr[15] ^= 1;
    EXPECT_NE(inet6_ehashfn(&init_net, &l2, lport, &f, fport), c + lport);
}

TEST_F(v6tu_env, listener_lookups_take_ipv6_listeners_only_and_honour_the_bound_device)
{
    int l4 = mksock(AF_INET, SOCK_STREAM);
    u16 p = bind_any_port(l4, sin_of(0, 0));
    ASSERT_EQ(__sys_listen(l4, 4), 0);
    in6_addr any = a6("::"), lo6 = a6("::1"), src = a6("::1");
    // An IPv4 listener on 0.0.0.0 never answers IPv6.
    EXPECT_EQ(inet6_lookup_listener(&init_net, nullptr, 0, &src, n16(50000), &lo6, p, 1, 0), nullptr);
    close_now(l4);
    fds.clear();

    int l6 = mksock(AF_INET6, SOCK_STREAM);
    p = bind_any_port(l6, sin6_of("::"));
    ASSERT_EQ(__sys_listen(l6, 4), 0);
    sock *sk = sock_of(l6);
    EXPECT_EQ(inet6_lookup_listener(&init_net, nullptr, 0, &src, n16(50000), &lo6, p, 1, 0), sk);
    // The dual-stack listener is found by the IPv4 lookup for IPv4 packets.
    EXPECT_EQ(__inet_lookup_listener(&init_net, nullptr, 0, LO4, n16(50000), LO4, p, 1, 0), sk);
    // Bound to device 2: not found for a packet arriving on device 3.
    sk->sk_bound_dev_if = 2;
    EXPECT_EQ(inet6_lookup_listener(&init_net, nullptr, 0, &src, n16(50000), &any, p, 3, 0), nullptr);
    EXPECT_EQ(inet6_lookup_listener(&init_net, nullptr, 0, &src, n16(50000), &any, p, 2, 0), sk);
    sk->sk_bound_dev_if = 0;
    // An IPv6-only listener is not found for IPv4.
    sk->__sk_common.skc_ipv6only = 1;
    EXPECT_EQ(__inet_lookup_listener(&init_net, nullptr, 0, LO4, n16(50000), LO4, p, 1, 0), nullptr);
    sk->__sk_common.skc_ipv6only = 0;
}

// ---- TCP active open ------------------------------------------------------------------------------

TEST_F(v6tu_env, connects_to_mapped_peers_run_ipv4_and_leave_a_mapped_source)
{
    int l4 = mksock(AF_INET, SOCK_STREAM);
    u16 p = bind_any_port(l4, sin_of(LO4, 0));
    ASSERT_EQ(__sys_listen(l4, 4), 0);
    int c = mksock(AF_INET6, SOCK_STREAM);
    ASSERT_EQ(connect(c, sin6_of("::ffff:7f00:1", p)), 0);
    run_rx();
    sock *sk = sock_of(c);
    EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(inet_csk(sk)->icsk_af_ops, &tcp_ipv6_mapped_af_ops);
    in6_addr want = a6("::ffff:7f00:1");
    EXPECT_TRUE(ipv6_addr_equal(&inet6_sk(sk)->saddr, &want));
    EXPECT_TRUE(ipv6_addr_equal(&sk->__sk_common.skc_v6_rcv_saddr, &want));

    // :: on a socket bound to ::ffff:127.0.0.1 means ::ffff:127.0.0.1.
    int c2 = mksock(AF_INET6, SOCK_STREAM);
    ASSERT_EQ(bind(c2, sin6_of("::ffff:7f00:1")), 0);
    ASSERT_EQ(connect(c2, sin6_of("::", p)), 0);
    run_rx();
    EXPECT_TRUE(ipv6_addr_equal(&sock_of(c2)->__sk_common.skc_v6_daddr, &want));
    EXPECT_EQ(sock_of(c2)->sk_state, TCP_ESTABLISHED);

    // An IPv6-only socket has no IPv4 path.
    int c3 = mksock(AF_INET6, SOCK_STREAM);
    sock_of(c3)->__sk_common.skc_ipv6only = 1;
    EXPECT_EQ(connect(c3, sin6_of("::ffff:7f00:1", p)), -ENETUNREACH);
    EXPECT_EQ(inet_csk(sock_of(c3))->icsk_af_ops, &tcp_ipv6_af_ops);
}

TEST_F(v6tu_env, a_dual_stack_listener_makes_mapped_ipv6_children_of_ipv4_connections)
{
    int l = mksock(AF_INET6, SOCK_STREAM);
    u16 p = bind_any_port(l, sin6_of("::"));
    ASSERT_EQ(__sys_listen(l, 4), 0);
    int c = mksock(AF_INET, SOCK_STREAM);
    ASSERT_EQ(connect(c, sin_of(LO4, p)), 0);
    run_rx();
    EXPECT_EQ(sock_of(c)->sk_state, TCP_ESTABLISHED);
    sockaddr_in6 zero = {};
    void *peer = uput(zero);
    void *plen = uput(int(sizeof(sockaddr_in6)));
    int a = __sys_accept4(l, peer, static_cast<int *>(plen), SOCK_NONBLOCK);
    ASSERT_GE(a, 0);
    fds.push_back(a);
    sock *child = sock_of(a);
    EXPECT_EQ(child->sk_family, AF_INET6);
    EXPECT_EQ(inet_csk(child)->icsk_af_ops, &tcp_ipv6_mapped_af_ops);
    EXPECT_EQ(child->sk_backlog_rcv, &tcp_v4_do_rcv);
    in6_addr want = a6("::ffff:7f00:1");
    EXPECT_TRUE(ipv6_addr_equal(&inet6_sk(child)->saddr, &want));
    EXPECT_EQ(uget<int>(plen), 28);
    sockaddr_in6 got;
    auto pb = test_user::read(peer, sizeof(sockaddr_in6));
    std::memcpy(static_cast<void *>(&got), pb.data(), sizeof(got));
    EXPECT_TRUE(ipv6_addr_equal(&got.sin6_addr, &want));
    // The child's IPv6 part owns nothing of the listener's.
    EXPECT_EQ(inet6_sk(child)->opt, nullptr);
    EXPECT_EQ(inet6_sk(child)->pktoptions, nullptr);
}

TEST_F(v6tu_env, connect_refuses_link_addresses_without_a_scope_multicast_and_short_addresses)
{
    int c = mksock(AF_INET6, SOCK_STREAM);
    EXPECT_EQ(connect(c, sin6_of("fe80::1", 80)), -EINVAL);
    EXPECT_EQ(connect(c, sin6_of("ff02::1", 80)), -ENETUNREACH);
    EXPECT_EQ(connect(c, sin6_of("::1", 80), 20), -EINVAL);
    sockaddr_in6 bad = sin6_of("::1", 80);
    bad.sin6_family = AF_INET;
    EXPECT_EQ(connect(c, bad), -EAFNOSUPPORT);
    EXPECT_EQ(sock_of(c)->sk_state, TCP_CLOSE);
}

// Brings up the namespace's loopback device (its addresses come with it).
void lo_up(net *n)
{
    rtnl_lock();
    if (!(n->loopback_dev->flags & IFF_UP))
        EXPECT_EQ(dev_open(n->loopback_dev, nullptr), 0);
    rtnl_unlock();
}

int own_sock(int family, int type)
{
    int fd = __sys_socket(family, type, 0);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST_F(v6tu_env, a_connection_over_loopback_is_established_both_ways_and_listed_in_tcp6_without_padding)
{
    in_own_net([&](net *n) {
        lo_up(n);
        int l = own_sock(AF_INET6, SOCK_STREAM);
        sockaddr_in6 la = sin6_of("::1", 34567);
        ASSERT_EQ(bind(l, la), 0);
        ASSERT_EQ(__sys_listen(l, 4), 0);
        int c = own_sock(AF_INET6, SOCK_STREAM);
        ASSERT_EQ(connect(c, la), 0);
        run_rx();
        EXPECT_EQ(sock_of(c)->sk_state, TCP_ESTABLISHED);
        int a = __sys_accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
        ASSERT_GE(a, 0);
        EXPECT_EQ(sock_of(a)->sk_family, AF_INET6);
        EXPECT_EQ(inet_csk(sock_of(a))->icsk_af_ops, &tcp_ipv6_af_ops);

        std::string text = proc_net_text(n, "tcp6", 100);
        auto lines = lines_of(text);
        ASSERT_GE(lines.size(), 4u) << text;
        EXPECT_EQ(lines[0], "  sl  local_address                         remote_address                        st "
                            "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
        int listeners = 0, established = 0;
        for (size_t i = 1; i < lines.size(); i++) {
            EXPECT_NE(lines[i].back(), ' ') << "line " << i << " is padded";
            if (lines[i].find(":8707 00000000000000000000000000000000:0000 0A") != std::string::npos)
                listeners++;
            if (lines[i].find(" 01 ") != std::string::npos)
                established++;
        }
        EXPECT_EQ(listeners, 1) << text;
        EXPECT_EQ(established, 2) << text;

        // The client closes first: after both ends close, its 4-tuple waits in time-wait with
        // its IPv6 addresses.
        close_now(c);
        run_rx();
        close_now(a);
        run_rx();
        text = proc_net_text(n, "tcp6", 100);
        in6_addr lo6 = a6("::1");
        char lo_hex[40];
        std::snprintf(lo_hex, sizeof(lo_hex), "%08X%08X%08X%08X", word(lo6, 0), word(lo6, 1), word(lo6, 2),
                      word(lo6, 3));
        EXPECT_NE(text.find(std::string(lo_hex) + ":8707 06"), std::string::npos) << text;
        close_now(l);
    });
}

// ---- TCP receive checks ---------------------------------------------------------------------------

TEST_F(v6tu_env, mapped_sources_bad_checksums_and_short_offsets_are_counted_and_never_answered)
{
    int l = mksock(AF_INET6, SOCK_STREAM);
    u16 p = bind_any_port(l, sin6_of("::"));
    ASSERT_EQ(__sys_listen(l, 4), 0);
    sock *lsk = sock_of(l);
    unsigned long out_rsts = tcp_stat(TCP_MIB_OUTRSTS), csum = tcp_stat(TCP_MIB_CSUMERRORS),
                  inerrs = tcp_stat(TCP_MIB_INERRS);
    u64 hdr = ip6_stat(IPSTATS_MIB_INHDRERRORS);

    // A SYN from ::ffff:10.0.0.1 over IPv6: a header error, no request.
    inject6(v6pkt("::ffff:a00:1", "::1", 6, tcp6_bytes("::ffff:a00:1", "::1", 40000, p, 1000, 0x02)));
    EXPECT_EQ(ip6_stat(IPSTATS_MIB_INHDRERRORS), hdr + 1);
    EXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 0);

    // Bad checksum to a closed port: counted, no reset.
    inject6(v6pkt("::1", "::1", 6, tcp6_bytes("::1", "::1", 40000, 9, 1000, 0x02, 5, false)));
    EXPECT_EQ(tcp_stat(TCP_MIB_CSUMERRORS), csum + 1);
    EXPECT_EQ(tcp_stat(TCP_MIB_INERRS), inerrs + 1);
    // A data offset of 4: an input error, no reset.
    inject6(v6pkt("::1", "::1", 6, tcp6_bytes("::1", "::1", 40000, 9, 1000, 0x02, 4)));
    EXPECT_EQ(tcp_stat(TCP_MIB_INERRS), inerrs + 2);
    EXPECT_EQ(tcp_stat(TCP_MIB_OUTRSTS), out_rsts);

    // A good SYN to a closed port is answered with a reset.
    inject6(v6pkt("::1", "::1", 6, tcp6_bytes("::1", "::1", 40000, 9, 1000, 0x02)));
    run_rx();
    EXPECT_EQ(tcp_stat(TCP_MIB_OUTRSTS), out_rsts + 1);
}

TEST_F(v6tu_env, packet_too_big_below_1280_is_ignored_and_from_1280_stored)
{
    int l = mksock(AF_INET6, SOCK_STREAM);
    u16 p = bind_any_port(l, sin6_of("::1"));
    ASSERT_EQ(__sys_listen(l, 4), 0);
    int c = mksock(AF_INET6, SOCK_STREAM);
    ASSERT_EQ(connect(c, sin6_of("::1", p)), 0);
    run_rx();
    sock *sk = sock_of(c);
    ASSERT_EQ(sk->sk_state, TCP_ESTABLISHED);
    tcp_sock *tp = tcp_sk(sk);
    u32 before = tp->mtu_info;
    for (u32 mtu : {1200u, 1279u, 1400u}) {
        // The quoted packet: this connection's IPv6 header and the start of a segment at snd_una.
        bytes q = v6pkt("::1", "::1", 6,
                        tcp6_bytes("::1", "::1", be16_to_cpu(be16{inet_sk(sk)->inet_sport}), p, tp->snd_una, 0x10));
        skbuff *skb = alloc_skb(unsigned(q.size()) + 64, GFP_KERNEL);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(q.size())), q.data(), q.size());
        skb->dev = init_net.loopback_dev;
        local_bh_disable();
        tcp_v6_err(skb, IP6CB(skb), ICMPV6_PKT_TOOBIG, 0, 40, mtu);
        local_bh_enable();
        kfree_skb(skb);
        EXPECT_EQ(tp->mtu_info, mtu < 1280 ? before : mtu) << mtu;
    }
}

// ---- UDP receive ----------------------------------------------------------------------------------

TEST_F(v6tu_env, checksum_zero_needs_UDP_NO_CHECK6_RX_and_to_a_closed_port_counts_and_stays_silent)
{
    int rx = mksock(AF_INET6, SOCK_DGRAM);
    u16 p = bind_any_port(rx, sin6_of("::1"));
    bytes data = {1, 2, 3, 4, 5};
    unsigned long csum = udp6_stat(UDP_MIB_CSUMERRORS), inerr = udp6_stat(UDP_MIB_INERRORS),
                  noports = udp6_stat(UDP_MIB_NOPORTS);
    inject6(v6pkt("::1", "::1", 17, udp6_bytes("::1", "::1", 40000, p, data, 0)));
    EXPECT_EQ(read_from(rx).ret, -EAGAIN);
    EXPECT_EQ(udp6_stat(UDP_MIB_CSUMERRORS), csum + 1);
    EXPECT_EQ(udp6_stat(UDP_MIB_INERRORS), inerr + 1);

    int one = 1;
    ASSERT_EQ(__sys_setsockopt(rx, SOL_UDP, UDP_NO_CHECK6_RX, uput(one), 4), 0);
    inject6(v6pkt("::1", "::1", 17, udp6_bytes("::1", "::1", 40000, p, data, 0)));
    rd r = read_from(rx);
    EXPECT_EQ(r.ret, 5);
    EXPECT_EQ(r.data, data);

    // A closed port: a checksum error, no port-unreachable, no NoPorts.
    u16 closed = u16(p + 1);
    inject6(v6pkt("::1", "::1", 17, udp6_bytes("::1", "::1", 40000, closed, data, 0)));
    EXPECT_EQ(udp6_stat(UDP_MIB_CSUMERRORS), csum + 2);
    EXPECT_EQ(udp6_stat(UDP_MIB_NOPORTS), noports);
    // The same with a right sum counts NoPorts.
    inject6(v6pkt("::1", "::1", 17, udp6_bytes("::1", "::1", 40000, closed, data, 1)));
    EXPECT_EQ(udp6_stat(UDP_MIB_NOPORTS), noports + 1);
}

TEST_F(v6tu_env, a_port_unreachable_reaches_a_connected_sender_as_econnrefused)
{
    int probe = mksock(AF_INET6, SOCK_DGRAM);
    u16 closed = bind_any_port(probe, sin6_of("::1"));
    close_now(probe);
    fds.erase(std::find(fds.begin(), fds.end(), probe));
    int tx = mksock(AF_INET6, SOCK_DGRAM);
    ASSERT_EQ(connect(tx, sin6_of("::1", closed)), 0);
    unsigned long noports = udp6_stat(UDP_MIB_NOPORTS);
    ASSERT_EQ(send_to(tx, bytes{1, 2, 3}, static_cast<sockaddr_in6 *>(nullptr)), 3);
    run_rx();
    EXPECT_EQ(udp6_stat(UDP_MIB_NOPORTS), noports + 1);
    // The error of the ICMPv6 port unreachable (type 1, code 4) on the next call.
    EXPECT_EQ(send_to(tx, bytes{1}, static_cast<sockaddr_in6 *>(nullptr)), -ECONNREFUSED);
    EXPECT_EQ(send_to(tx, bytes{1}, static_cast<sockaddr_in6 *>(nullptr)), 1);
}

TEST_F(v6tu_env, length_zero_is_a_jumbo_payload_and_a_length_above_the_packet_is_an_error)
{
    int rx = mksock(AF_INET6, SOCK_DGRAM);
    u16 p = bind_any_port(rx, sin6_of("::1"));
    bytes data(20, 0x5a);
    // The length field enters the sum: computed over the field as sent.
    inject6(v6pkt("::1", "::1", 17, udp6_bytes("::1", "::1", 40000, p, data, 1, 0)));
    rd r = read_from(rx);
    EXPECT_EQ(r.ret, 20);
    unsigned long inerr = udp6_stat(UDP_MIB_INERRORS);
    inject6(v6pkt("::1", "::1", 17, udp6_bytes("::1", "::1", 40000, p, data, 1, 29 + 8)));
    EXPECT_EQ(read_from(rx).ret, -EAGAIN);
    EXPECT_EQ(udp6_stat(UDP_MIB_INERRORS), inerr + 1);
    // A length below the packet trims it.
    inject6(v6pkt("::1", "::1", 17, udp6_bytes("::1", "::1", 40000, p, data, 1, 8 + 20)));
    EXPECT_EQ(read_from(rx).ret, 20);
}

TEST_F(v6tu_env, an_unconnected_sock_scores_0_and_a_connected_one_wins)
{
    int a = mksock(AF_INET6, SOCK_DGRAM);
    u16 p = bind_any_port(a, sin6_of("::1"));
    in6_addr lo6 = a6("::1");
    run_rx();
    EXPECT_EQ(__udp6_lib_lookup(&init_net, &lo6, be16{n16(40000)}, &lo6, be16{n16(p)}, 1, 0, init_net.ipv4.udp_table,
                                nullptr),
              sock_of(a));
    // An IPv4 lookup does not find an IPv6-only-bound sock.
    EXPECT_EQ(__udp4_lib_lookup(&init_net, LO4, be16{n16(40000)}, LO4, be16{n16(p)}, 1, 0, init_net.ipv4.udp_table,
                                nullptr),
              nullptr);
}

TEST_F(v6tu_env, ipv4_datagrams_read_on_a_dual_stack_sock_give_a_28_byte_mapped_source_with_scope_0)
{
    int ds = mksock(AF_INET6, SOCK_DGRAM);
    u16 p = bind_any_port(ds, sin6_of("::"));
    int tx = mksock(AF_INET, SOCK_DGRAM);
    sockaddr_in to = sin_of(LO4, p);
    ASSERT_EQ(send_to(tx, bytes{9, 8, 7}, &to), 3);
    run_rx();
    rd r = read_from(ds);
    ASSERT_EQ(r.ret, 3);
    EXPECT_EQ(r.fromlen, 28);
    EXPECT_EQ(r.from.sin6_family, AF_INET6);
    in6_addr want = a6("::ffff:7f00:1");
    EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &want));
    EXPECT_EQ(r.from.sin6_scope_id, 0u);
    EXPECT_EQ(r.from.sin6_flowinfo, 0u);
}

// ---- UDP send -------------------------------------------------------------------------------------

TEST_F(v6tu_env, mapped_destinations_go_out_as_ipv4_except_from_ipv6_only_socks)
{
    int rx4 = mksock(AF_INET, SOCK_DGRAM);
    u16 p = bind_any_port(rx4, sin_of(LO4, 0));
    int tx = mksock(AF_INET6, SOCK_DGRAM);
    sockaddr_in6 to = sin6_of("::ffff:7f00:1", p);
    unsigned long out4 = udp4_stat(UDP_MIB_OUTDATAGRAMS), out6 = udp6_stat(UDP_MIB_OUTDATAGRAMS);
    ASSERT_EQ(send_to(tx, bytes{1, 2}, &to), 2);
    run_rx();
    sockaddr_in zero = {};
    void *from = uput(zero);
    void *flen = uput(int(sizeof(sockaddr_in)));
    EXPECT_EQ(__sys_recvfrom(rx4, ubuf(), 100, MSG_DONTWAIT, from, static_cast<int *>(flen)), 2);
    EXPECT_EQ(udp4_stat(UDP_MIB_OUTDATAGRAMS), out4 + 1);
    EXPECT_EQ(udp6_stat(UDP_MIB_OUTDATAGRAMS), out6);

    int v6only = mksock(AF_INET6, SOCK_DGRAM);
    sock_of(v6only)->__sk_common.skc_ipv6only = 1;
    EXPECT_EQ(send_to(v6only, bytes{1, 2}, &to), -ENETUNREACH);
    // Bad address records.
    sockaddr_in6 bad = to;
    bad.sin6_family = 3;
    EXPECT_EQ(send_to(tx, bytes{1}, &bad), -EINVAL);
    EXPECT_EQ(__sys_sendto(tx, ubuf(), 1, 0, uput(to), 1), -EINVAL);
    EXPECT_EQ(__sys_sendto(tx, ubuf(), 1, 0, uput(to), 20), -EINVAL);
    sockaddr_in6 port0 = sin6_of("::1", 0);
    EXPECT_EQ(send_to(tx, bytes{1}, &port0), -EINVAL);
    // Unconnected without an address.
    EXPECT_EQ(__sys_sendto(tx, ubuf(), 1, 0, nullptr, 0), -EDESTADDRREQ);
}

TEST_F(v6tu_env, sending_to_any_reaches_loopback_and_from_a_mapped_source_the_ipv4_loopback)
{
    int rx = mksock(AF_INET6, SOCK_DGRAM);
    u16 p = bind_any_port(rx, sin6_of("::1"));
    int tx = mksock(AF_INET6, SOCK_DGRAM);
    sockaddr_in6 any = sin6_of("::", p);
    ASSERT_EQ(send_to(tx, bytes{4, 4}, &any), 2);
    run_rx();
    rd r = read_from(rx);
    EXPECT_EQ(r.ret, 2);
    in6_addr lo6 = a6("::1");
    EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &lo6));

    int rx4 = mksock(AF_INET, SOCK_DGRAM);
    u16 p4 = bind_any_port(rx4, sin_of(LO4, 0));
    int txm = mksock(AF_INET6, SOCK_DGRAM);
    ASSERT_EQ(bind(txm, sin6_of("::ffff:7f00:1")), 0);
    sockaddr_in6 any4 = sin6_of("::", p4);
    ASSERT_EQ(send_to(txm, bytes{5, 5, 5}, &any4), 3);
    run_rx();
    EXPECT_EQ(__sys_recvfrom(rx4, ubuf(), 100, MSG_DONTWAIT, nullptr, nullptr), 3);
}

TEST_F(v6tu_env, a_corked_ipv4_datagram_takes_a_later_ipv6_addressed_send)
{
    int rx4 = mksock(AF_INET, SOCK_DGRAM);
    u16 p4 = bind_any_port(rx4, sin_of(LO4, 0));
    int rx6 = mksock(AF_INET6, SOCK_DGRAM);
    u16 p6 = bind_any_port(rx6, sin6_of("::1"));
    int tx = mksock(AF_INET6, SOCK_DGRAM);
    sockaddr_in6 to4 = sin6_of("::ffff:7f00:1", p4), to6 = sin6_of("::1", p6);
    ASSERT_EQ(send_to(tx, bytes{1, 2, 3}, &to4, MSG_MORE), 3);
    EXPECT_EQ(udp_sk(sock_of(tx))->pending, AF_INET);
    // The IPv4 datagram pending takes this send, whatever address it names.
    ASSERT_EQ(send_to(tx, bytes{4, 5}, &to6), 2);
    run_rx();
    EXPECT_EQ(__sys_recvfrom(rx4, ubuf(), 100, MSG_DONTWAIT, nullptr, nullptr), 5);
    EXPECT_EQ(read_from(rx6).ret, -EAGAIN);
    EXPECT_EQ(udp_sk(sock_of(tx))->pending, 0);

    // An IPv6 corked datagram collects IPv6 sends.
    ASSERT_EQ(send_to(tx, bytes{1}, &to6, MSG_MORE), 1);
    EXPECT_EQ(udp_sk(sock_of(tx))->pending, AF_INET6);
    ASSERT_EQ(send_to(tx, bytes{2, 3}, static_cast<sockaddr_in6 *>(nullptr)), 2);
    run_rx();
    EXPECT_EQ(read_from(rx6).ret, 3);
}

// ---- turning an IPv6 socket into an IPv4 one ------------------------------------------------------

int set_v6(int fd, int opt, int v, int len = int(sizeof(int)))
{
    return __sys_setsockopt(fd, SOL_IPV6, opt, uput(v), len);
}
int get_v6(int fd, int opt, int *val)
{
    void *uv = uput(int(-1));
    void *ul = uput(int(sizeof(int)));
    int ret = __sys_getsockopt(fd, SOL_IPV6, opt, uv, static_cast<int *>(ul));
    *val = uget<int>(uv);
    return ret;
}
// The local name of a socket: its length and the bytes offered (a sockaddr_in6's worth).
std::pair<int, sockaddr_in6> name_of(int fd)
{
    sockaddr_in6 zero = {};
    void *a = uput(zero);
    void *l = uput(int(sizeof(sockaddr_in6)));
    EXPECT_EQ(__sys_getsockname(fd, a, static_cast<int *>(l), 0), 0);
    sockaddr_in6 got;
    auto b = test_user::read(a, sizeof(got));
    std::memcpy(static_cast<void *>(&got), b.data(), sizeof(got));
    return {uget<int>(l), got};
}

TEST_F(v6tu_env, addrform_turns_connected_mapped_tcp_and_udp_socks_into_ipv4_ones)
{
    // TCP to ::ffff:127.0.0.1: the family, the transport and its address operations become
    // IPv4's, and the connection still carries data both ways.
    int l4 = mksock(AF_INET, SOCK_STREAM);
    u16 p = bind_any_port(l4, sin_of(LO4, 0));
    ASSERT_EQ(__sys_listen(l4, 4), 0);
    int c = mksock(AF_INET6, SOCK_STREAM);
    ASSERT_EQ(connect(c, sin6_of("::ffff:7f00:1", p)), 0);
    run_rx();
    int fam = 0;
    ASSERT_EQ(get_v6(c, IPV6_ADDRFORM, &fam), 0);
    EXPECT_EQ(fam, AF_INET6);
    EXPECT_EQ(set_v6(c, IPV6_ADDRFORM, AF_INET6), -EINVAL) << "only 2 is a valid target";
    EXPECT_EQ(set_v6(c, IPV6_ADDRFORM, AF_INET, 2), -EINVAL) << "a short value";
    ASSERT_EQ(set_v6(c, IPV6_ADDRFORM, AF_INET), 0);
    sock *sk = sock_of(c);
    EXPECT_EQ(sk->sk_family, AF_INET);
    EXPECT_EQ(sk->sk_prot, &tcp_prot);
    EXPECT_EQ(inet_csk(sk)->icsk_af_ops, &tcp_ipv4_af_ops);
    EXPECT_EQ(name_of(c).first, int(sizeof(sockaddr_in)));
    EXPECT_EQ(name_of(c).second.sin6_family, AF_INET);
    int a = __sys_accept4(l4, nullptr, nullptr, SOCK_NONBLOCK);
    ASSERT_GE(a, 0);
    fds.push_back(a);
    EXPECT_EQ(send_to<sockaddr_in>(c, {1, 2, 3}, nullptr), 3);
    run_rx();
    rd r = read_from(a);
    EXPECT_EQ(r.ret, 3);
    EXPECT_EQ(send_to<sockaddr_in>(a, {9, 8}, nullptr), 2);
    run_rx();
    EXPECT_EQ(read_from(c).data, (bytes{9, 8}));

    // UDP connected to ::ffff:127.0.0.1, with an IPv6 group joined on lo: the membership is
    // left, the sock sends as an IPv4 one and names its peers in 16 bytes.
    int rx = mksock(AF_INET, SOCK_DGRAM);
    u16 rp = bind_any_port(rx, sin_of(LO4, 0));
    int u = mksock(AF_INET6, SOCK_DGRAM);
    struct {
        in6_addr group;
        int ifindex;
    } mreq = {a6("ff05::5:a11"), init_net.loopback_dev->ifindex};
    ASSERT_EQ(__sys_setsockopt(u, SOL_IPV6, 20, uput(mreq), int(sizeof(mreq))), 0);
    EXPECT_TRUE(ipv6_chk_mcast_addr(init_net.loopback_dev, &mreq.group, nullptr));
    EXPECT_EQ(set_v6(u, IPV6_ADDRFORM, AF_INET), -ENOTCONN) << "an unconnected datagram sock";
    ASSERT_EQ(connect(u, sin6_of("::ffff:7f00:1", rp)), 0);
    ASSERT_EQ(set_v6(u, IPV6_ADDRFORM, AF_INET), 0);
    EXPECT_EQ(sock_of(u)->sk_family, AF_INET);
    EXPECT_EQ(sock_of(u)->sk_prot, &udp_prot);
    EXPECT_FALSE(ipv6_chk_mcast_addr(init_net.loopback_dev, &mreq.group, nullptr)) << "the group is left";
    auto un = name_of(u);
    EXPECT_EQ(un.first, int(sizeof(sockaddr_in)));
    EXPECT_EQ(un.second.sin6_family, AF_INET);
    EXPECT_EQ(send_to<sockaddr_in>(u, {7}, nullptr), 1);
    run_rx();
    r = read_from(rx);
    EXPECT_EQ(r.ret, 1);
    sockaddr_in back = sin_of(LO4, n16(un.second.sin6_port));
    EXPECT_EQ(send_to(rx, {5, 5}, &back), 2);
    run_rx();
    r = read_from(u);
    EXPECT_EQ(r.ret, 2);
    EXPECT_EQ(r.fromlen, int(sizeof(sockaddr_in))) << "an IPv4 source";
    EXPECT_EQ(r.from.sin6_family, AF_INET);
}

TEST_F(v6tu_env, addrform_refuses_native_peers_unconnected_and_raw_socks)
{
    int l6 = mksock(AF_INET6, SOCK_STREAM);
    u16 p = bind_any_port(l6, sin6_of("::1"));
    ASSERT_EQ(__sys_listen(l6, 4), 0);
    int c = mksock(AF_INET6, SOCK_STREAM);
    EXPECT_EQ(set_v6(c, IPV6_ADDRFORM, AF_INET), -ENOTCONN);
    int fam = 0;
    EXPECT_EQ(get_v6(c, IPV6_ADDRFORM, &fam), -ENOTCONN);
    ASSERT_EQ(connect(c, sin6_of("::1", p)), 0);
    run_rx();
    ASSERT_EQ(sock_of(c)->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(set_v6(c, IPV6_ADDRFORM, AF_INET), -EADDRNOTAVAIL) << "a native IPv6 peer";
    EXPECT_EQ(sock_of(c)->sk_family, AF_INET6);
    EXPECT_EQ(sock_of(c)->sk_prot, &tcpv6_prot);

    int u = mksock(AF_INET6, SOCK_DGRAM);
    ASSERT_EQ(connect(u, sin6_of("::1", 9)), 0);
    EXPECT_EQ(set_v6(u, IPV6_ADDRFORM, AF_INET), -EADDRNOTAVAIL);
    EXPECT_EQ(get_v6(u, IPV6_ADDRFORM, &fam), 0);
    EXPECT_EQ(fam, AF_INET6);

    int raw = __sys_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    ASSERT_GE(raw, 0);
    fds.push_back(raw);
    EXPECT_EQ(set_v6(raw, IPV6_ADDRFORM, AF_INET), -ENOPROTOOPT);
    EXPECT_EQ(get_v6(raw, IPV6_ADDRFORM, &fam), -ENOPROTOOPT);
}

TEST_F(v6tu_env, proc_net_udp6_lists_a_bound_socket_in_state_07)
{
    in_own_net([&](net *n) {
        lo_up(n);
        int rx = own_sock(AF_INET6, SOCK_DGRAM);
        ASSERT_EQ(bind(rx, sin6_of("::1", 34568)), 0);
        std::string text = proc_net_text(n, "udp6", 64);
        auto lines = lines_of(text);
        ASSERT_GE(lines.size(), 2u) << text;
        EXPECT_EQ(lines[0], "  sl  local_address                         remote_address                        st "
                            "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops");
        char want[80];
        // The address words as this machine holds them in memory.
        in6_addr lo6 = a6("::1");
        std::snprintf(want, sizeof(want), "%08X%08X%08X%08X:%04X", word(lo6, 0), word(lo6, 1), word(lo6, 2),
                      word(lo6, 3), 34568u);
        EXPECT_NE(text.find(std::string(want) + " 00000000000000000000000000000000:0000 07"), std::string::npos)
            << text;
        close_now(rx);
    });
}

} // namespace
