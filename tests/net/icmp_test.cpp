// ICMP and ping sockets on the real IPv4 layer: the namespace credit's refill arithmetic
// (checked against the refill rule computed here: nothing before 20 ticks, rate x elapsed /
// 1000 with elapsed capped at 1000, never above the burst), malformed received messages and
// the counters they move, echo answered and not answered (broadcast, ignore-all), errors
// received handed to raw sockets, the never-about rules of error sending, and ping sockets'
// group check, send checks, identifier conflicts and the identifier rover.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/ipv4_env.h"
#include "net/ipv6_env.h"
#include "net/netdev_env.h"
#include "cred/cred_env.h"

#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <vorel/addrconf.h>
#include <vorel/bottom_half.h>
#include <vorel/errno.h>
#include <vorel/icmp.h>
#include <vorel/inet_sock.h>
#include <vorel/ip_fib.h>
#include <vorel/jiffies.h>
#include <vorel/ping.h>
#include <vorel/raw.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace ip_test;
using namespace sock_test;
using bytes = std::vector<u8>;

// The raw member holds the value in network byte order as a plain u16, which is what the sin_port
// field takes.
u16 nbo16(u16 v) { return cpu_to_be16(v).raw; }

// wire is already in network byte order and is stored as it is, while port is in host order and
// converted here. Tests pass another family to provoke address errors.
sockaddr_in sin_of(u32 wire, u16 port = 0, u16 family = AF_INET)
{
    sockaddr_in s = {};
    s.sin_family = family;
    s.sin_port = nbo16(port);
    s.sin_addr = wire;
    return s;
}

// Adds a /32 route of type local to the namespace's local table, which makes the host treat the
// address as its own without configuring it on the device. Returns 0 or a negative error.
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
    // Create together with replace lets the insertion succeed whether or not the address already
    // has a route, which matters because the fixture repeats it for each test.
    c.fc_nlflags = NLM_F_CREATE | NLM_F_REPLACE;
    c.fc_nlinfo.nl_net = n;
    // The routing tables are changed under the rtnl lock, and the lock covers both finding the
    // table and inserting into it.
    rtnl_lock();
    fib_table *tb = fib_new_table(n, RT_TABLE_LOCAL);
    int err = tb ? fib_table_insert(n, tb, &c, nullptr) : -ENOMEM;
    rtnl_unlock();
    return err;
}

// The counters belong to init_net and keep growing from test to test, so callers compare
// differences and not absolute values.
u64 icmp_stat(int field) { return net_mib(&init_net)->icmp_statistics->mibs[field]; }
// Received messages are counted at their type and sent ones at 256 plus their type: an echo reply
// sent is at 256 + ICMP_ECHOREPLY.
long icmp_msg(int index) { return atomic_long_read(&net_mib(&init_net)->icmpmsg_statistics->mibs[index]); }

struct icmp_env : net_test::netdev_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_inet();
        dev = net_test::add_dev(&init_net, cfg, "icmp%d");
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(add_local(&init_net, wire_addr(127, 0, 0, 2), dev->ifindex), 0);
    }
    // Puts back the settings that several tests change, even when a test stopped at a failed
    // ASSERT. The probe, extension and bogus-error settings are reset by the tests that use them.
    void TearDown() override
    {
        netns_ipv4 *v = &init_net.ipv4;
        v->sysctl_icmp_msgs_per_sec = 10000;
        v->sysctl_icmp_msgs_burst = 10000;
        v->sysctl_icmp_echo_ignore_all = 0;
        v->sysctl_icmp_echo_ignore_broadcasts = 1;
        // A lower bound of 1 and an upper bound of 0 form an empty range, which admits no group.
        v->ping_group_range.range[0] = 1;
        v->ping_group_range.range[1] = 0;
        // Needed after the ping group test, which leaves its changed effective group in place.
        cred_test::restore_init_creds();
        // dev is still null when SetUp failed before the device existed, and TearDown runs in that
        // case too.
        if (dev)
            net_test::remove_dev(dev);
        netdev_env::TearDown();
    }
    // A received ICMP message (its bytes after a 20-byte header from 127.0.0.2 to 127.0.0.2)
    // with a route to this host; data at the ICMP header, as the IPv4 layer hands it over.
    skbuff *icmp_in(const bytes &msg, u32 extra_flags = 0)
    {
        dgram d;
        d.proto = IPPROTO_ICMP;
        d.saddr = d.daddr = wire_addr(127, 0, 0, 2);
        d.payload = msg;
        skbuff *skb = rx_packet(dgram_bytes(d), dev);
        skb->iif = dev->ifindex;
        flowi4 fl4 = {};
        fl4.daddr = wire_addr(127, 0, 0, 2);
        // An output lookup for a local address gives a route to this host, which serves here as
        // the route of a received packet.
        rtable *rt = ip_route_output_key(&init_net, &fl4);
        EXPECT_FALSE(IS_ERR(rt));
        // The looked-up route may be shared with other packets, so the additional flags go on a
        // private clone and the reference to the original is dropped.
        if (extra_flags) {
            rtable *copy = rt_dst_clone(dev, rt);
            ip_rt_put(rt);
            rt = copy;
            rt->rt_flags |= extra_flags;
        }
        // The skb takes over the reference to the route, so there is no ip_rt_put after this.
        skb_dst_set(skb, &rt->dst);
        // The offset counts from the current data pointer, so it has to be set while data is still
        // at the IPv4 header. After the pull, 20 would point into the ICMP message itself.
        skb_set_transport_header(skb, 20);
        skb_pull(skb, 20);
        return skb;
    }
};

// An ICMP message with its checksum right (or spoiled).
bytes icmp_msg_bytes(u8 type, u8 code, const bytes &rest, bool bad_csum = false)
{
    // The checksum field is zero while the sum is computed, as the ICMP rule demands, and is
    // filled in at the end.
    bytes b = {type, code, 0, 0};
    b.insert(b.end(), rest.begin(), rest.end());
    // model_csum gets the even part of the length; a last odd byte is added below.
    u16 c = model_csum(b.data(), unsigned(b.size()) & ~1u);
    if (b.size() & 1) {
        // The odd byte is summed as the high half of a last word.
        u32 sum = u16(~c) + (u32(b.back()) << 8);
        // Carries above 16 bits are added back in at the bottom, as one's complement addition
        // requires.
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        c = u16(~sum);
    }
    if (bad_csum)
        c ^= 0x0101;
    b[2] = u8(c >> 8);
    b[3] = u8(c);
    return b;
}

// ---- the namespace credit ---------------------------------------------------------------------------

// The refill rule: what the credit becomes from 0 after elapsed ticks, or -1 for a refusal.
long model_refill(u32 elapsed, long rate, long burst)
{
    if (elapsed < 20)
        return -1;
    // A long pause earns no more than 1000 ticks do: after 5000 ticks at rate 10 the result is 10,
    // not 50.
    if (elapsed > 1000)
        elapsed = 1000;
    long incr = long(u64(rate) * elapsed / 1000);
    // The division rounds down, so a slow rate can earn nothing even after 20 ticks: 10 x 30 /
    // 1000 is 0, and that is a refusal.
    if (!incr)
        return -1;
    // The burst is the ceiling: 20 ticks at rate 10000 earn 200, but a burst of 50 leaves 50.
    return incr < burst ? incr : burst;
}

TEST_F(icmp_env, the_credit_refills_no_sooner_than_20_ticks_by_rate_times_elapsed_up_to_the_burst)
{
    // The rows sit on both sides of each limit: 19 and 20 ticks, a burst below the refill, a time
    // above the cap, an increment that rounds to 0 and a rate of 0.
    struct row {
        u32 elapsed;
        int rate, burst;
    } rows[] = {
        {19, 10000, 10000}, {20, 10000, 10000}, {20, 10000, 50}, {500, 10, 10000},
        {5000, 10, 10000},  {30, 10, 10000},    {21, 0, 10000},  {1000, 10000, 10000},
    };
    netns_ipv4 *v = &init_net.ipv4;
    for (const row &r : rows) {
        v->sysctl_icmp_msgs_per_sec = r.rate;
        v->sysctl_icmp_msgs_burst = r.burst;
        // With credit left the call would be allowed without any refill, so each row starts from
        // 0.
        atomic_set(&v->icmp_global_credit, 0);
        // The stamp is moved back by elapsed in unsigned 32-bit arithmetic, so the difference to
        // jiffies stays right when the tick counter wraps.
        atomic_set(&v->icmp_global_stamp, int(u32(jiffies) - r.elapsed));
        long want = model_refill(r.elapsed, r.rate, r.burst);
        bool allowed = icmp_global_allow(&init_net);
        EXPECT_EQ(allowed, want >= 0) << r.elapsed << " ticks at " << r.rate;
        // After an allowed call the whole refill is still there, so icmp_global_allow itself does
        // not spend; icmp_global_consume does. A refusal leaves the credit at 0.
        EXPECT_EQ(atomic_read(&v->icmp_global_credit), want >= 0 ? want : 0) << r.elapsed << " ticks at " << r.rate;
        if (allowed) {
            // The refill moved the stamp: a second try at once finds the credit (or nothing).
            EXPECT_EQ(u32(atomic_read(&v->icmp_global_stamp)), u32(jiffies));
        }
    }
    // Positive credit allows without a refill; each spend takes 0, 1 or 2.
    atomic_set(&v->icmp_global_credit, 100);
    // A stamp of this moment rules out a refill, so the 100 credits alone must be what allows the
    // call.
    atomic_set(&v->icmp_global_stamp, int(u32(jiffies)));
    EXPECT_TRUE(icmp_global_allow(&init_net));
    int before = atomic_read(&v->icmp_global_credit);
    // Fifty spends of at most 2 take no more than 100, the amount set above, so the credit need
    // not go below 0.
    for (int i = 0; i < 50; i++) {
        int c0 = atomic_read(&v->icmp_global_credit);
        icmp_global_consume(&init_net);
        int spent = c0 - atomic_read(&v->icmp_global_credit);
        EXPECT_TRUE(spent >= 0 && spent <= 2) << spent;
    }
    // One spend may well take 0, so the decrease is checked over the whole series.
    EXPECT_LT(atomic_read(&v->icmp_global_credit), before) << "fifty spends of 0..2 take something";
}

// ---- receiving ---------------------------------------------------------------------------------------

TEST_F(icmp_env, malformed_messages_count_in_errors_and_are_dropped)
{
    // Apart from the first row the checksums are right, so those messages get past the checksum
    // test and fail at a later one. That is why csum_errors is 1 in the first row and 0 in the
    // others.
    struct row {
        const char *what;
        bytes msg;
        u64 in_errors, csum_errors;
    } rows[] = {
        {"bad checksum", icmp_msg_bytes(ICMP_ECHO, 0, {0, 1, 0, 1, 'x', 'y'}, true), 1, 1},
        {"shorter than 8 bytes", icmp_msg_bytes(ICMP_ECHO, 0, {0, 1}), 1, 0},
        {"timestamp request of 3 bytes", icmp_msg_bytes(ICMP_TIMESTAMP, 0, {0, 1, 0, 1, 1, 2, 3}), 1, 0},
        {"type 30", icmp_msg_bytes(30, 0, {0, 0, 0, 0}), 1, 0},
        {"unreachable without a quoted header", icmp_msg_bytes(ICMP_DEST_UNREACH, 3, {0, 0, 0, 0, 0x45, 0}), 1, 0},
        {"redirect without a quoted header", icmp_msg_bytes(ICMP_REDIRECT, 1, {127, 0, 0, 9, 0x45}), 1, 0},
    };
    // Lengths decide several rows: the short echo has 4 + 2 = 6 bytes, the timestamp request 3
    // bytes after its 8-byte header, and the unreachable and redirect messages 2 and 1 bytes where
    // a whole quoted IPv4 header belongs.
    for (const row &r : rows) {
        u64 e0 = icmp_stat(ICMP_MIB_INERRORS), c0 = icmp_stat(ICMP_MIB_CSUMERRORS), m0 = icmp_stat(ICMP_MIB_INMSGS);
        u64 o0 = icmp_stat(ICMP_MIB_OUTMSGS);
        // A result of 1 marks a dropped message; messages that are processed, or quietly ignored,
        // return 0.
        EXPECT_EQ(icmp_rcv(icmp_in(r.msg)), 1) << r.what;
        // A malformed message still counts as received, so InMsgs and InErrors both move.
        EXPECT_EQ(icmp_stat(ICMP_MIB_INMSGS) - m0, 1u) << r.what;
        EXPECT_EQ(icmp_stat(ICMP_MIB_INERRORS) - e0, r.in_errors) << r.what;
        EXPECT_EQ(icmp_stat(ICMP_MIB_CSUMERRORS) - c0, r.csum_errors) << r.what;
        EXPECT_EQ(icmp_stat(ICMP_MIB_OUTMSGS) - o0, 0u) << r.what << ": nothing answered";
    }
}

TEST_F(icmp_env, echo_is_answered_unless_ignored_or_sent_to_a_broadcast)
{
    bytes echo = icmp_msg_bytes(ICMP_ECHO, 0, {0x12, 0x34, 0, 7, 'p', 'i', 'n', 'g'});
    // Ignoring is not the same as dropping. With ignore_all set the echo is accepted without an
    // answer and returns 0, while an ignored broadcast or multicast returns 1 and counts as an
    // input error.
    struct row {
        const char *what;
        u32 route_flags;
        u8 ignore_all, ignore_bcast;
        bool answered;
        int rcv; // icmp_rcv's result
    } rows[] = {
        {"unicast", 0, 0, 1, true, 0},
        {"ignore all", 0, 1, 1, false, 0},
        {"broadcast, default settings", RTCF_BROADCAST, 0, 1, false, 1},
        {"multicast, default settings", RTCF_MULTICAST, 0, 1, false, 1},
        {"broadcast, broadcasts not ignored", RTCF_BROADCAST, 0, 0, true, 0},
    };
    for (const row &r : rows) {
        init_net.ipv4.sysctl_icmp_echo_ignore_all = r.ignore_all;
        init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = r.ignore_bcast;
        long in8 = icmp_msg(ICMP_ECHO), out0 = icmp_msg(256 + ICMP_ECHOREPLY);
        u64 e0 = icmp_stat(ICMP_MIB_INERRORS);
        EXPECT_EQ(icmp_rcv(icmp_in(echo, r.route_flags)), r.rcv) << r.what;
        // The per-type count moves in each row, answered or not, because it records what arrived.
        EXPECT_EQ(icmp_msg(ICMP_ECHO) - in8, 1) << r.what;
        EXPECT_EQ(icmp_msg(256 + ICMP_ECHOREPLY) - out0, r.answered ? 1 : 0) << r.what;
        EXPECT_EQ(icmp_stat(ICMP_MIB_INERRORS) - e0, r.rcv ? 1u : 0u) << r.what;
    }
}

TEST_F(icmp_env, errors_received_reach_raw_sockets_of_the_quoted_protocol)
{
    int fd = __sys_socket(AF_INET, SOCK_RAW, 253);
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    // The state is set by hand so that the sock takes errors as a connected one does, without
    // giving it a peer address. It goes back to TCP_CLOSE before the socket is closed.
    sk->sk_state = TCP_ESTABLISHED;
    // The quoted datagram: from 127.0.0.2 (this host) to 127.0.0.1, protocol 253, and 8 bytes.
    bytes quoted = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 253, 0, 0, 127, 0, 0, 2, 127, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8};
    struct row {
        const char *what;
        u8 type, code;
        int err;
    } rows[] = {
        {"port unreachable", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ECONNREFUSED},
        {"code above 15 is not delivered", ICMP_DEST_UNREACH, 16, 0},
        {"reassembly time exceeded is not delivered", ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0},
        {"parameter problem", ICMP_PARAMETERPROB, 0, EPROTO},
    };
    for (const row &r : rows) {
        // Cleared before each row, or an expected 0 would meet the ECONNREFUSED of the row before.
        sk->sk_err = 0;
        bytes rest = {0, 0, 0, 0};
        // The four zero bytes complete the 8-byte ICMP header, so the quoted datagram begins where
        // the receiver looks for it.
        rest.insert(rest.end(), quoted.begin(), quoted.end());
        // The result is 0 even when nothing is delivered; the difference shows in sk_err alone.
        EXPECT_EQ(icmp_rcv(icmp_in(icmp_msg_bytes(r.type, r.code, rest))), 0) << r.what;
        EXPECT_EQ(sk->sk_err, r.err) << r.what;
    }
    sk->sk_state = TCP_CLOSE;
    close_now(fd);
}

// ---- sending errors ---------------------------------------------------------------------------------------

TEST_F(icmp_env, no_error_is_sent_about_an_error_a_high_type_or_a_later_fragment)
{
    // An error may be sent about an echo request, although it is ICMP, but not about another error
    // or an unknown high type. A frag of 1 is a nonzero offset, so that packet is not the first
    // fragment.
    struct row {
        const char *what;
        u8 proto;
        u16 frag;
        bytes payload;
        bool sent;
    } rows[] = {
        {"a datagram of protocol 253", 253, 0, bytes(8, 0), true},
        {"an echo request", IPPROTO_ICMP, 0, {ICMP_ECHO, 0, 0, 0, 0, 1, 0, 1}, true},
        {"a destination unreachable", IPPROTO_ICMP, 0, {ICMP_DEST_UNREACH, 3, 0, 0, 0, 0, 0, 0}, false},
        {"a redirect", IPPROTO_ICMP, 0, {ICMP_REDIRECT, 1, 0, 0, 0, 0, 0, 0}, false},
        {"an ICMP message of type 30", IPPROTO_ICMP, 0, {30, 0, 0, 0, 0, 0, 0, 0}, false},
        {"a later fragment", 253, 1, bytes(8, 0), false},
    };
    for (const row &r : rows) {
        dgram d;
        d.proto = r.proto;
        d.frag = r.frag;
        d.saddr = d.daddr = wire_addr(127, 0, 0, 2);
        d.payload = r.payload;
        skbuff *skb = rx_packet(dgram_bytes(d), dev);
        skb->iif = dev->ifindex;
        flowi4 fl4 = {};
        fl4.daddr = wire_addr(127, 0, 0, 2);
        rtable *rt = ip_route_output_key(&init_net, &fl4);
        ASSERT_FALSE(IS_ERR(rt));
        skb_dst_set(skb, &rt->dst);
        // The options passed to __icmp_send live in the control block, so it is cleared to make
        // them empty instead of whatever the buffer held.
        std::memset(IPCB(skb), 0, sizeof(ip_skb_cb));
        long out3 = icmp_msg(256 + ICMP_DEST_UNREACH);
        // Plenty of credit: the limits are not what decides here.
        atomic_set(&init_net.ipv4.icmp_global_credit, 1000);
        __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0, &IPCB(skb)->opt);
        EXPECT_EQ(icmp_msg(256 + ICMP_DEST_UNREACH) - out3, r.sent ? 1 : 0) << r.what;
        // __icmp_send builds a message of its own and leaves the packet it is about to the caller,
        // who frees it here along with its route reference.
        kfree_skb(skb);
    }
}

// ---- ping sockets -------------------------------------------------------------------------------------

TEST_F(icmp_env, ping_sockets_need_a_group_inside_the_range)
{
    EXPECT_EQ(__sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), -EACCES) << "the default range admits nobody";
    // From 0 up to the largest signed 32-bit value, so the caller's group is inside whatever it is
    // in these tests.
    init_net.ipv4.ping_group_range.range[0] = 0;
    init_net.ipv4.ping_group_range.range[1] = 2147483647;
    int fd = __sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close_now(fd);
    // A range holding only group 5 admits a caller whose effective group is 5.
    init_net.ipv4.ping_group_range.range[0] = 5;
    init_net.ipv4.ping_group_range.range[1] = 5;
    // The refusal before the change of credentials shows that the caller was not in group 5
    // already, so the later success is due to the new effective group.
    EXPECT_EQ(__sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), -EACCES);
    cred_test::commit_changed([](cred *n) { n->egid = 5; });
    fd = __sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close_now(fd);
}

TEST_F(icmp_env, ping_sends_refuse_bad_headers_lengths_and_addresses)
{
    init_net.ipv4.ping_group_range.range[0] = 0;
    init_net.ipv4.ping_group_range.range[1] = 2147483647;
    int fd = __sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    ASSERT_GE(fd, 0);
    const sockaddr_in to = sin_of(wire_addr(127, 0, 0, 2));
    // Each row departs from a valid send in one respect. The valid form is an echo request with
    // code 0 and at least 8 bytes, sent to an address of 16 bytes and family AF_INET.
    struct row {
        const char *what;
        u8 type, code;
        size_t len;
        int namelen;
        u16 family;
        int err;
    } rows[] = {
        {"7 bytes", ICMP_ECHO, 0, 7, 16, AF_INET, -EINVAL},
        {"timestamp request", ICMP_TIMESTAMP, 0, 8, 16, AF_INET, -EINVAL},
        {"code 1", ICMP_ECHO, 1, 8, 16, AF_INET, -EINVAL},
        {"echo reply", ICMP_ECHOREPLY, 0, 8, 16, AF_INET, -EINVAL},
        {"above 65535 bytes", ICMP_ECHO, 0, 65536, 16, AF_INET, -EMSGSIZE},
        {"address of 15 bytes", ICMP_ECHO, 0, 8, 15, AF_INET, -EINVAL},
        {"address of family 10", ICMP_ECHO, 0, 8, 16, AF_INET6, -EAFNOSUPPORT},
        {"no address, unconnected", ICMP_ECHO, 0, 8, 0, AF_INET, -EDESTADDRREQ},
    };
    for (const row &r : rows) {
        bytes msg(r.len, 0);
        msg[0] = r.type;
        if (r.len > 1)
            msg[1] = r.code;
        // The system call takes user pointers, so the message is copied into user memory first.
        void *data = test_user::place(msg.data(), msg.size());
        sockaddr_in a = to;
        a.sin_family = r.family;
        // A namelen of 0 also passes a null address. The socket was not connected, so there is no
        // destination to fall back on and the result is -EDESTADDRREQ.
        EXPECT_EQ(__sys_sendto(fd, data, r.len, 0, r.namelen ? uput(a) : nullptr, r.namelen), r.err) << r.what;
    }
    close_now(fd);
}

TEST_F(icmp_env, identifier_7_conflicts_unless_both_sockets_reuse_addresses)
{
    init_net.ipv4.ping_group_range.range[0] = 0;
    init_net.ipv4.ping_group_range.range[1] = 2147483647;
    // For a ping socket the port of the address is the ICMP identifier, and address 0 stands for
    // any local address.
    const sockaddr_in any7 = sin_of(0, 7);
    for (bool reuse : {false, true}) {
        int a = __sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
        int b = __sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        // The switch record's reuse flag turns SO_REUSEADDR on at creation; one socket
        // without it is enough for a conflict.
        EXPECT_EQ(getopt<int>(a, SO_REUSEADDR).v, 1);
        // Switched off on the second socket alone, since both start with it on. In the other round
        // both keep it and may share the identifier.
        if (!reuse)
            EXPECT_EQ(setopt(b, SO_REUSEADDR, 0), 0);
        EXPECT_EQ(__sys_bind(a, uput(any7), 16), 0);
        EXPECT_EQ(__sys_bind(b, uput(any7), 16), reuse ? 0 : -EADDRINUSE) << "reuse " << reuse;
        EXPECT_EQ(inet_num(sock_of(a)), 7);
        // A bound socket cannot bind again.
        EXPECT_EQ(__sys_bind(a, uput(sin_of(0, 8)), 16), -EINVAL);
        // Closing both gives identifier 7 back for the next round and for the address checks after
        // the loop.
        close_now(a);
        close_now(b);
    }
    // Address checks of bind.
    int c = __sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    ASSERT_GE(c, 0);
    // One byte less than a sockaddr_in. None of the three failed binds leaves the socket bound, so
    // the fourth, with a local address, can still take identifier 7.
    EXPECT_EQ(__sys_bind(c, uput(any7), 15), -EINVAL);
    EXPECT_EQ(__sys_bind(c, uput(sin_of(0, 7, AF_INET6)), 16), -EAFNOSUPPORT);
    EXPECT_EQ(__sys_bind(c, uput(sin_of(wire_addr(10, 9, 9, 9), 7)), 16), -EADDRNOTAVAIL);
    EXPECT_EQ(__sys_bind(c, uput(sin_of(wire_addr(127, 0, 0, 2), 7)), 16), 0);
    close_now(c);
}

TEST_F(icmp_env, the_rover_never_gives_0_and_65535_identifiers_exhaust_it)
{
    // Socks of the namespace that only the table reads: namespace, link and port number.
    const size_t n = 65535;
    size_t size = sizeof(inet_sock);
    // Zeroed memory gives socks with no number and no place in a table, at far less cost than
    // opening 65536 sockets.
    char *pool = static_cast<char *>(std::calloc(n + 1, size));
    ASSERT_NE(pool, nullptr);
    // Steps through the pool in units of inet_sock but hands out sock pointers, which relies on
    // the sock being at the start of an inet_sock.
    auto at = [&](size_t i) { return reinterpret_cast<sock *>(pool + i * size); };
    for (size_t i = 0; i <= n; i++) {
        sock *sk = at(i);
        sk->sk_net = &init_net;
        sk->sk_prot = &ping_prot;
        sk->sk_family = AF_INET;
        // This one reference belongs to the test. The count therefore stays above zero when the
        // table lets go of a sock, and pool memory is not released as if it were a real sock.
        refcount_set(&sk->sk_refcnt, 1);
    }
    // The next candidate after 65535 wraps to 0 in 16 bits; 0 means "choose one" in a request, so
    // it has to be passed over and 1 is given.
    init_net.ipv4.ping_port_rover = 65535;
    ASSERT_EQ(ping_get_port(at(0), 0), 0);
    EXPECT_EQ(inet_num(at(0)), 1) << "after 65535 comes 1, never 0";
    // The outcome is gathered in two flags, so that a failure gives one message and not one for
    // each of the 65534 remaining socks.
    bool all_ok = true, zero_seen = false;
    for (size_t i = 1; i < n; i++) {
        if (ping_get_port(at(i), 0) != 0)
            all_ok = false;
        if (inet_num(at(i)) == 0)
            zero_seen = true;
    }
    EXPECT_TRUE(all_ok) << "65535 identifiers are there to take";
    EXPECT_FALSE(zero_seen);
    EXPECT_EQ(ping_get_port(at(n), 0), -EADDRINUSE) << "every identifier but 0 is taken";
    // The table must forget the socks before the pool is freed, or it would keep pointers into
    // released memory. The last sock failed to get an identifier and is not unhashed.
    for (size_t i = 0; i < n; i++)
        ping_unhash(at(i));
    std::free(pool);
}

} // namespace

namespace {

TEST_F(icmp_env, errors_about_echo_requests_reach_ping_sockets_by_hardness)
{
    init_net.ipv4.ping_group_range.range[0] = 0;
    init_net.ipv4.ping_group_range.range[1] = 2147483647;
    int fd = __sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(__sys_bind(fd, uput(sin_of(0, 7)), 16), 0);
    ASSERT_EQ(__sys_connect(fd, uput(sin_of(wire_addr(127, 0, 0, 2))), 16), 0);
    sock *sk = sock_of(fd);
    // The quoted echo request of identifier ident, sent by this host.
    auto quoted = [](u16 ident) {
        // A 20-byte IPv4 header followed by the 8-byte echo header. The identifier is in bytes 24
        // and 25 of the datagram, high byte first; source and destination are both 127.0.0.2.
        return bytes{0x45, 0, 0, 28, 0, 1, 0, 0, 64, IPPROTO_ICMP, 0, 0, 127, 0, 0, 2, 127, 0, 0, 2,
                     ICMP_ECHO, 0, 0, 0, u8(ident >> 8), u8(ident), 0, 1};
    };
    struct row {
        const char *what;
        u8 type, code;
        u16 ident;
        int err; // the sock error of a connected sock without extended errors
    } rows[] = {
        {"source quench is soft", ICMP_SOURCE_QUENCH, 0, 7, 0},
        {"time exceeded is soft", ICMP_TIME_EXCEEDED, 0, 7, 0},
        {"port unreachable is hard", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 7, ECONNREFUSED},
        {"parameter problem is hard", ICMP_PARAMETERPROB, 0, 7, EPROTO},
        {"another identifier reaches nobody", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 8, 0},
    };
    // A soft error leaves sk_err at 0 on a sock that did not ask for extended errors, while a hard
    // one sets it.
    for (const row &r : rows) {
        sk->sk_err = 0;
        bytes rest = {0, 0, 0, 0};
        bytes q = quoted(r.ident);
        rest.insert(rest.end(), q.begin(), q.end());
        EXPECT_EQ(icmp_rcv(icmp_in(icmp_msg_bytes(r.type, r.code, rest))), 0) << r.what;
        EXPECT_EQ(sk->sk_err, r.err) << r.what;
    }
    close_now(fd);
}

// An extended-echo request (type 42) with sequence seq and one object of C-type ctype.
skbuff *probe_request(icmp_env &env, u16 seq, u8 ctype, const bytes &ident, icmphdr *hdr)
{
    // The identifier 0x1234 and the sequence complete the ICMP header. The extension header
    // follows, with version 2 in the high half of 0x20 and a checksum of 0.
    bytes rest = {0x12, 0x34, u8(seq >> 8), u8(seq), 0x20, 0, 0, 0};
    // The object's length includes its own 4-byte header: a 4-byte index gives 8.
    u16 objlen = u16(4 + ident.size());
    bytes obj = {u8(objlen >> 8), u8(objlen), 3, ctype};
    rest.insert(rest.end(), obj.begin(), obj.end());
    rest.insert(rest.end(), ident.begin(), ident.end());
    skbuff *skb = env.icmp_in(icmp_msg_bytes(ICMP_EXT_ECHO, 0, rest));
    // The header is copied before the pull, because icmp_build_probe takes it separately and turns
    // that copy into the reply's header. The skb is left starting at the extension header. The
    // caller frees the skb.
    std::memcpy(hdr, skb->data, sizeof(*hdr));
    skb_pull(skb, sizeof(icmphdr));
    return skb;
}

TEST_F(icmp_env, extended_echo_names_the_interface_and_its_state)
{
    auto be32_bytes = [](u32 v) { return bytes{u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; };
    // The name is sent without a terminating zero, so the object's length alone tells where it
    // ends.
    bytes name(dev->name, dev->name + std::strlen(dev->name));
    // Two cases give no reply at all: probing switched off, and the lowest bit of the sequence
    // clear, as in 0x0100. A malformed or unmatched query is answered, with the reason in the
    // code. The 21-byte name makes an object of 4 + 21 = 25 bytes, one above the limit.
    struct row {
        const char *what;
        u8 enable;
        u16 seq;
        u8 ctype;
        bytes ident;
        bool reply;
        u8 code, status;
    } rows[] = {
        {"probing off", 0, 0x0101, ICMP_EXT_ECHO_CTYPE_INDEX, be32_bytes(u32(dev->ifindex)), false, 0, 0},
        {"local bit clear", 1, 0x0100, ICMP_EXT_ECHO_CTYPE_INDEX, be32_bytes(u32(dev->ifindex)), false, 0, 0},
        {"missing index", 1, 0x0101, ICMP_EXT_ECHO_CTYPE_INDEX, be32_bytes(9999), true, ICMP_EXT_CODE_NO_IF, 0},
        {"index of 3 bytes", 1, 0x0101, ICMP_EXT_ECHO_CTYPE_INDEX, {0, 0, 1}, true, ICMP_EXT_CODE_MAL_QUERY, 0},
        {"unknown C-type", 1, 0x0101, 7, be32_bytes(1), true, ICMP_EXT_CODE_MAL_QUERY, 0},
        {"object above 24 bytes", 1, 0x0101, ICMP_EXT_ECHO_CTYPE_NAME, bytes(21, 'a'), true, ICMP_EXT_CODE_MAL_QUERY, 0},
        {"the test device by index (down, no IPv4 addresses)", 1, 0x0101, ICMP_EXT_ECHO_CTYPE_INDEX,
         be32_bytes(u32(dev->ifindex)), true, 0, 0},
        {"the test device by name", 1, 0x0101, ICMP_EXT_ECHO_CTYPE_NAME, name, true, 0, 0},
        {"a missing name", 1, 0x0101, ICMP_EXT_ECHO_CTYPE_NAME, {'n', 'o', 'n', 'e'}, true, ICMP_EXT_CODE_NO_IF, 0},
    };
    for (const row &r : rows) {
        init_net.ipv4.sysctl_icmp_echo_enable_probe = r.enable;
        icmphdr h;
        skbuff *skb = probe_request(*this, r.seq, r.ctype, r.ident, &h);
        bool reply = icmp_build_probe(skb, &h);
        EXPECT_EQ(reply, r.reply) << r.what;
        // The reply is written into h, so there is something to check just when the function
        // returned true.
        if (reply) {
            // The four bytes after the checksum: identifier in 0 and 1, the sequence's high byte
            // in 2, and in 3 the status that replaces its low byte.
            const u8 *w = reinterpret_cast<const u8 *>(&h.un);
            EXPECT_EQ(h.type, ICMP_EXT_ECHOREPLY) << r.what;
            EXPECT_EQ(h.code, r.code) << r.what;
            EXPECT_EQ(w[2], 0x01) << r.what << ": the high byte of the sequence stays";
            EXPECT_EQ(w[3], r.status) << r.what;
        }
        kfree_skb(skb);
    }
    // Up, the interface reports itself active.
    rtnl_lock();
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    init_net.ipv4.sysctl_icmp_echo_enable_probe = 1;
    icmphdr h;
    skbuff *skb = probe_request(*this, 0x0101, ICMP_EXT_ECHO_CTYPE_INDEX, be32_bytes(u32(dev->ifindex)), &h);
    EXPECT_TRUE(icmp_build_probe(skb, &h));
    EXPECT_EQ(h.code, 0);
    // Just the active bit is compared here; the address bits are tested on the second device
    // below.
    EXPECT_EQ(reinterpret_cast<const u8 *>(&h.un)[3] & ICMP_EXT_ECHOREPLY_ACTIVE, ICMP_EXT_ECHOREPLY_ACTIVE);
    kfree_skb(skb);
    // A running device with an IPv4 and an IPv6 address: active, IPv4 and IPv6 (0x04 | 0x02 |
    // 0x01).  IPv6 gives state to the devices registered after it starts.
    ipv6_test::ensure_inet6();
    // A second device is needed because the fixture's dev was registered before IPv6 started in
    // this test and so is no subject for the IPv6 bit.
    net_device *both = net_test::add_dev(&init_net, cfg, "icmpb%d");
    ASSERT_NE(both, nullptr);
    rtnl_lock();
    ASSERT_EQ(dev_open(both, nullptr), 0);
    rtnl_unlock();
    ASSERT_EQ(ipv4_test::add_addr(both, wire_addr(10, 77, 0, 1), 24), 0);
    in6_addr a6 = {};
    a6.s6_addr[0] = 0x20;
    a6.s6_addr[1] = 0x01;
    a6.s6_addr[2] = 0x0d;
    a6.s6_addr[3] = 0xb8;
    a6.s6_addr[15] = 7;
    ifa6_config c6 = {};
    c6.pfx = &a6;
    c6.plen = 64;
    // Without duplicate address detection the address is usable at once, and the probe need not
    // wait for it.
    c6.ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD;
    c6.valid_lft = c6.preferred_lft = INFINITY_LIFE_TIME;
    netlink_extack ext = {};
    rtnl_lock();
    ASSERT_EQ(inet6_addr_add(&init_net, both, &c6, 0, 0, &ext), 0);
    rtnl_unlock();
    skb = probe_request(*this, 0x0101, ICMP_EXT_ECHO_CTYPE_INDEX, be32_bytes(u32(both->ifindex)), &h);
    EXPECT_TRUE(icmp_build_probe(skb, &h));
    EXPECT_EQ(h.code, 0);
    EXPECT_EQ(reinterpret_cast<const u8 *>(&h.un)[3], 0x07);
    kfree_skb(skb);
    // By address (C-type 3: family, length, reserved, address): each of its two addresses names
    // it; an address no interface has names none; a length that does not fit the family is
    // malformed.
    auto by_addr = [](u16 afi, u8 len, const u8 *a, size_t n) {
        bytes b = {u8(afi >> 8), u8(afi), len, 0};
        b.insert(b.end(), a, a + n);
        return b;
    };
    const u8 v4[4] = {10, 77, 0, 1}, v4_none[4] = {10, 77, 0, 9};
    in6_addr a6_none = a6;
    // Differs from the configured address in the last byte alone, so it has the same /64 prefix;
    // the probe must match whole addresses, not prefixes.
    a6_none.s6_addr[15] = 8;
    struct addr_row {
        const char *what;
        bytes ident;
        u8 code, status;
    } addr_rows[] = {
        {"its IPv4 address", by_addr(1, 4, v4, 4), 0, 0x07},
        {"its IPv6 address", by_addr(2, 16, a6.s6_addr, 16), 0, 0x07},
        {"an IPv4 address of no interface", by_addr(1, 4, v4_none, 4), ICMP_EXT_CODE_NO_IF, 0},
        {"an IPv6 address of no interface", by_addr(2, 16, a6_none.s6_addr, 16), ICMP_EXT_CODE_NO_IF, 0},
        {"an IPv6 family with 4 bytes", by_addr(2, 4, v4, 4), ICMP_EXT_CODE_MAL_QUERY, 0},
    };
    for (const addr_row &r : addr_rows) {
        skb = probe_request(*this, 0x0101, ICMP_EXT_ECHO_CTYPE_ADDR, r.ident, &h);
        // Unknown addresses and bad lengths also get a reply, and its code tells them apart; their
        // status byte is 0.
        EXPECT_TRUE(icmp_build_probe(skb, &h)) << r.what;
        EXPECT_EQ(h.code, r.code) << r.what;
        EXPECT_EQ(reinterpret_cast<const u8 *>(&h.un)[3], r.status) << r.what;
        kfree_skb(skb);
    }
    // The fixture removes dev alone, so this device has to go before the test ends.
    net_test::remove_dev(both);
    init_net.ipv4.sysctl_icmp_echo_enable_probe = 0;
}

} // namespace

namespace {

// The error about a received datagram of protocol 253 with payload bytes (and the given IPv4
// option bytes, compiled as reception does), as a raw ICMP socket of this host reads it back
// through "lo"; empty when nothing arrived.
bytes error_as_read(icmp_env &env, unsigned payload, u8 type, u8 code, const bytes &opts = {})
{
    // The message comes back through the loopback device, which is opened on first use and left up
    // for later calls.
    net_device *lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP)) {
        rtnl_lock();
        EXPECT_EQ(dev_open(lo, nullptr), 0);
        rtnl_unlock();
    }
    // Opened before the error is sent, since a raw socket gets copies of just what arrives while
    // it exists.
    int raw = __sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    EXPECT_GE(raw, 0);
    dgram d;
    d.proto = 253;
    d.saddr = d.daddr = wire_addr(127, 0, 0, 2);
    d.payload = bytes(payload, 0x5a);
    d.opts = opts;
    skbuff *skb = rx_packet(dgram_bytes(d), env.dev);
    skb->iif = env.dev->ifindex;
    flowi4 fl4 = {};
    fl4.daddr = wire_addr(127, 0, 0, 2);
    rtable *rt = ip_route_output_key(&init_net, &fl4);
    EXPECT_FALSE(IS_ERR(rt));
    skb_dst_set(skb, &rt->dst);
    std::memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    // Set again after the clearing, because the control block keeps its own record of the
    // receiving interface.
    IPCB(skb)->iif = env.dev->ifindex;
    if (!opts.empty()) {
        // The compile step reads optlen to know how many option bytes to go through, so the length
        // comes first.
        IPCB(skb)->opt.optlen = u8(opts.size());
        u32 info = 0;
        EXPECT_EQ(__ip_options_compile(&init_net, &IPCB(skb)->opt, skb, &info), 0);
    }
    atomic_set(&init_net.ipv4.icmp_global_credit, 1000);
    __icmp_send(skb, type, code, 0, &IPCB(skb)->opt);
    kfree_skb(skb);
    // The looped frame is received when bottom halves run.
    local_bh_disable();
    // Enabling bottom halves again runs the pending ones, so the looped packet has reached the raw
    // socket before the read below.
    local_bh_enable();
    void *buf = test_user::place(nullptr, 2048);
    // MSG_DONTWAIT makes a missing message come back as an error at once, which leaves out empty.
    // A raw IPv4 socket also delivers the IPv4 header, so the ICMP message begins at byte 20 of
    // the result.
    int n = __sys_recvfrom(raw, buf, 2048, MSG_DONTWAIT, nullptr, nullptr);
    bytes out;
    if (n > 0) {
        auto text = test_user::read(buf, size_t(n));
        out.assign(text.begin(), text.end());
    }
    close_now(raw);
    return out;
}

TEST_F(icmp_env, errors_quote_at_most_576_bytes_less_headers_and_the_extension_quotes_128)
{
    // Without the extension: the datagram quoted whole up to 576 - 20 - 8 bytes.
    struct row {
        unsigned payload;
        unsigned icmp_len;
    } rows[] = {{100, 8 + 120}, {600, 8 + 548}};
    // A payload of 100 makes a datagram of 120 bytes, which fits whole. One of 600 makes 620 and
    // is cut to 548, the limit of 576 less 20 and 8.
    for (const row &r : rows) {
        bytes got = error_as_read(*this, r.payload, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
        ASSERT_GE(got.size(), 28u) << r.payload;
        EXPECT_EQ(got.size() - 20, r.icmp_len) << r.payload;
        EXPECT_EQ(got[20], ICMP_DEST_UNREACH);
        EXPECT_EQ(got[21], ICMP_PORT_UNREACH);
        EXPECT_EQ(got[25], 0) << "no length byte without an extension";
        // Summing a message together with its own checksum gives 0 when the checksum is right.
        EXPECT_EQ(model_csum(got.data() + 20, unsigned(got.size() - 20) & ~1u), 0) << r.payload;
    }
    // With the interface object: 128 quoted bytes (zero-padded), byte 5 = 32, then the
    // extension header (version 2) and one object: index, name and MTU (no address here).
    init_net.ipv4.sysctl_icmp_errors_extension_mask = 1;
    for (unsigned payload : {60u, 300u}) {
        bytes got = error_as_read(*this, payload, ICMP_TIME_EXCEEDED, 0);
        // Object header 4, index 4, name 20 and MTU 4 make 32 bytes. The whole packet is then 20 +
        // 8 + 128 + 4 + 32 = 192 bytes for both payloads.
        const unsigned obj = 4 + 4 + 20 + 4;
        ASSERT_EQ(got.size(), 20u + 8 + 128 + 4 + obj) << payload;
        const u8 *icmp = got.data() + 20;
        // The length of the quoted part in 32-bit words: 128 / 4 = 32.
        EXPECT_EQ(icmp[5], 32);
        // A payload of 60 gives 80 real bytes and 48 of padding; one of 300 fills all 128 and the
        // padding loop has nothing to check.
        unsigned quoted_real = 20 + payload < 128 ? 20 + payload : 128;
        for (unsigned i = quoted_real; i < 128; i++)
            EXPECT_EQ(icmp[8 + i], 0) << "padding at " << i;
        const u8 *ext = icmp + 8 + 128;
        EXPECT_EQ(ext[0] >> 4, 2);
        EXPECT_EQ(model_csum(ext, 4 + obj), 0) << "the extension checksum";
        // Offsets from ext: extension header at 0, object header at 4, index at 8, name at 12 and
        // MTU at 32. The length field counts the object header too.
        EXPECT_EQ(unsigned(ext[4] << 8 | ext[5]), obj);
        EXPECT_EQ(ext[6], 2) << "interface information class";
        EXPECT_EQ(ext[7], 0x08 | 0x02 | 0x01) << "index, name and MTU";
        EXPECT_EQ(u32(ext[8] << 24 | ext[9] << 16 | ext[10] << 8 | ext[11]), u32(dev->ifindex));
        // The first byte of the name field is the field's full length, itself included; the text
        // starts one byte later and ends at the first zero.
        EXPECT_EQ(ext[12], 20);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ext + 13)), std::string(dev->name));
        EXPECT_EQ(u32(ext[32] << 24 | ext[33] << 16 | ext[34] << 8 | ext[35]), dev->mtu);
    }
    init_net.ipv4.sysctl_icmp_errors_extension_mask = 0;
}

TEST_F(icmp_env, at_route_mtu_68_the_room_is_40_bytes_and_28_echoed_option_bytes_leave_too_little)
{
    // The reply travels over "lo": its MTU is the route MTU.  room = 68 - 20 - options - 8.
    net_device *lo = init_net.loopback_dev;
    unsigned old_mtu = lo->mtu;
    rtnl_lock();
    ASSERT_EQ(dev_set_mtu(lo, 68), 0);
    rtnl_unlock();
    bytes got = error_as_read(*this, 100, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    ASSERT_GE(got.size(), 28u);
    // 68 - 20 - 8 leaves 40 bytes for the quoted datagram of 120, so the message fills the MTU
    // exactly.
    EXPECT_EQ(got.size(), 20u + 8 + 40) << "the datagram quoted up to room 40";
    EXPECT_EQ(model_csum(got.data() + 20, unsigned(got.size() - 20)), 0);
    // A record-route option of 27 bytes and an end byte: 28 bytes echoed, room 12, no message.
    bytes rr = {7, 27, 4};
    rr.resize(27, 0);
    rr.push_back(0);
    u64 out_before = icmp_stat(ICMP_MIB_OUTMSGS);
    // The room is 68 - 20 - 28 - 8 = 12 bytes, less than the 20-byte header a quoted datagram
    // begins with.
    EXPECT_TRUE(error_as_read(*this, 100, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, rr).empty());
    // An unchanged counter shows that no message was built, and not merely that one failed to
    // reach the raw socket.
    EXPECT_EQ(icmp_stat(ICMP_MIB_OUTMSGS), out_before) << "nothing sent";
    rtnl_lock();
    EXPECT_EQ(dev_set_mtu(lo, int(old_mtu)), 0);
    rtnl_unlock();
}

} // namespace

namespace {

TEST_F(icmp_env, a_bogus_error_about_a_broadcast_is_dropped_when_bogus_errors_are_not_ignored)
{
    // 127.0.0.255 is a broadcast address of the receiving device.
    fib_config c = {};
    c.fc_dst = wire_addr(127, 0, 0, 255);
    c.fc_dst_len = 32;
    // This route type is what makes the destination of the quoted datagram count as a broadcast
    // address; add_local would make it an ordinary local one.
    c.fc_type = RTN_BROADCAST;
    c.fc_scope = RT_SCOPE_LINK;
    c.fc_oif = dev->ifindex;
    c.fc_protocol = RTPROT_KERNEL;
    c.fc_table = RT_TABLE_LOCAL;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_REPLACE;
    c.fc_nlinfo.nl_net = &init_net;
    rtnl_lock();
    // Results are kept and asserted after the unlock, since a failing ASSERT returns at once and
    // would leave the rtnl lock held.
    int up = dev_open(dev, nullptr);
    fib_table *tb = fib_new_table(&init_net, RT_TABLE_LOCAL);
    int err = tb ? fib_table_insert(&init_net, tb, &c, nullptr) : -ENOMEM;
    rtnl_unlock();
    ASSERT_EQ(up, 0);
    ASSERT_EQ(err, 0);

    int fd = __sys_socket(AF_INET, SOCK_RAW, 253);
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    sk->sk_state = TCP_ESTABLISHED;
    bytes rest = {0, 0, 0, 0, 0x45, 0, 0, 28, 0, 1, 0, 0, 64, 253, 0, 0, 127, 0, 0, 2, 127, 0, 0, 255,
                  1, 2, 3, 4, 5, 6, 7, 8};
    // With the setting at 1 the broadcast check is skipped and the raw socket gets ECONNREFUSED.
    // With 0 the same message is dropped before delivery, and icmp_rcv still returns 0.
    for (u8 ignore : {u8(1), u8(0)}) {
        init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses = ignore;
        sk->sk_err = 0;
        EXPECT_EQ(icmp_rcv(icmp_in(icmp_msg_bytes(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, rest))), 0);
        EXPECT_EQ(sk->sk_err, ignore ? ECONNREFUSED : 0) << "ignore " << int(ignore);
    }
    // TearDown does not cover this setting, so the test writes 1 back itself.
    init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
    sk->sk_state = TCP_CLOSE;
    close_now(fd);
}

} // namespace
