// The IPv6 packet path on a test device: the receive checks with the counters they move, local
// delivery through the upper-protocol table (the extension-header limit, next header 59,
// unknown next headers), corked datagrams cut at fragment boundaries and their fragments
// checked against an RFC 8200 model, the unfragmentable part, the size limits and path-MTU
// notices, automatic flow labels, forwarding (hop limits, the MTU of the way out, redirects
// under the peer bucket) and the "ipv6.disable" parameter.
#include "net/ipv6_env.h"

#include <vorel/addrconf.h>
#include <vorel/errno.h>
#include <vorel/ipv6_sock.h>
#include <vorel/neighbour.h>
#include <vorel/net.h>
#include <vorel/rtnetlink.h>
#include <uapi/vorel/if_addr.h>
#include <vorel/uio.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/socket.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace ipv6_test;
using bytes = std::vector<u8>;

// This returns the raw counter value. Tests take it before and after a call and compare the
// difference, so what earlier cases counted does not matter.
u64 stat6(net *n, int field) { return n->ipv6.mib.ipv6->mibs[field]; }

// The step of 13 is odd, so the bytes (5, 18, 31, ...) repeat after 256 positions and not sooner.
// A fragment copied from a wrong offset therefore shows up as a data mismatch unless the shift is
// a multiple of 256.
bytes pattern(unsigned n)
{
    bytes b(n);
    for (unsigned i = 0; i < n; i++)
        b[i] = u8(i * 13 + 5);
    return b;
}

// A 40-byte IPv6 header (payload length given) followed by the payload.
bytes v6_packet(const char *src, const char *dst, u8 nexthdr, const bytes &payload, int plen = -1, u8 hop = 64,
                u8 version = 6)
{
    bytes b(40 + payload.size());
    b[0] = u8(version << 4);
    // A negative plen stands for the real payload size. Zero is a value of its own, which lets a
    // test claim an empty payload while 20 bytes follow the header.
    unsigned pl = plen >= 0 ? unsigned(plen) : unsigned(payload.size());
    b[4] = u8(pl >> 8);
    b[5] = u8(pl);
    b[6] = nexthdr;
    b[7] = hop;
    in6_addr s = a6(src), d = a6(dst);
    std::memcpy(&b[8], s.s6_addr, 16);
    std::memcpy(&b[24], d.s6_addr, 16);
    if (!payload.empty())
        std::memcpy(&b[40], payload.data(), payload.size());
    return b;
}

// The result looks like a frame just handed up by a driver: data starts at the IPv6 header and the
// transport header is not set. Tests that enter at ip6_input or ip6_forward, past ip6_rcv_core,
// must set the transport header and the control block fields themselves.
skbuff *rx6(const bytes &b, net_device *dev, u8 pkttype = PACKET_HOST)
{
    skbuff *skb = alloc_skb(64 + unsigned(b.size()) + 64, GFP_KERNEL);
    // Headroom can only be reserved while the buffer is empty, so this comes before skb_put. It
    // leaves space for headers pushed in front of the packet later.
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x86DD);
    skb->pkttype = pkttype;
    skb->iif = dev->ifindex;
    return skb;
}

// Packets that went through capture are kept here as flat byte copies, in sending order. The
// fixture empties it in SetUp; a test that looks at it more than once clears it in between.
std::vector<bytes> out;
// This stands in for a route's output function and so takes ownership of the packet. skb_copy_bits
// is used rather than a plain copy because the data may be spread over fragments or a fragment
// list. Returning 0 tells the sender that the packet went out.
int capture(net *, sock *, skbuff *skb)
{
    bytes b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(skb->len)), 0);
    out.push_back(b);
    consume_skb(skb);
    return 0;
}

unsigned be16at(const u8 *p) { return unsigned(p[0]) << 8 | p[1]; }

// Gives dev a permanent address (no duplicate detection).
int add_addr6(net_device *dev, const char *text, unsigned plen)
{
    in6_addr a = a6(text);
    ifa6_config cfg = {};
    cfg.pfx = &a;
    cfg.plen = plen;
    cfg.ifa_flags = IFA_F_NODAD | IFA_F_PERMANENT;
    // All bits set means an infinite lifetime, so the address cannot expire or become deprecated
    // during a test.
    cfg.preferred_lft = 0xffffffffu;
    cfg.valid_lft = 0xffffffffu;
    rtnl_lock();
    int err = inet6_addr_add(dev_net(dev), dev, &cfg, 0, 0, nullptr);
    // The lock is released before the flush below. If work on that queue takes the lock itself,
    // waiting for it with the lock held would deadlock.
    rtnl_unlock();
    // The address is usable as a source once its (skipped) detection has run.
    flush_workqueue(addrconf_wq);
    return err;
}

// The tests run in the initial namespace, which outlives them, on a device added for each test.
// Whatever they change in that namespace's settings has to be put back by TearDown.
struct v6path_env : ipv6_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    void SetUp() override
    {
        ipv6_env::SetUp();
        // Without neighbour resolution, a packet sent through the device does not wait for an
        // answer that nobody on this link would give.
        cfg.flags = IFF_NOARP;
        cfg.xmit = true; // messages of the host (errors, redirects) leave and count as sent
        dev = net_test::add_dev(&init_net, cfg, "v6p%d");
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(__in6_dev_get(dev), nullptr) << "every registered device has IPv6 state";
        out.clear();
    }
    void TearDown() override
    {
        // The resets are unconditional and stand here rather than in the tests, because a failed
        // ASSERT leaves a test body early and would skip any reset at its end.
        init_net.ipv6.sysctl.auto_flowlabels = 1;
        init_net.ipv6.sysctl.flowlabel_state_ranges = 0;
        init_net.ipv6.devconf_all->forwarding = 0;
        ipv6_disable_param = 0;
        // The device is null when SetUp stopped before or at adding it.
        if (dev)
            net_test::remove_dev(dev);
        ipv6_env::TearDown();
    }
    // A route entry on the device with the given MTU, its output captured.
    rt6_info *route(unsigned mtu)
    {
        // The caller gets one reference to the entry. It either releases it at the end of the test
        // or hands it to a packet with skb_dst_set, in which case the packet's end drops it. A
        // test that sends several packets takes a dst_hold for each.
        rt6_info *rt = ip6_dst_alloc(&init_net, dev, 0);
        EXPECT_NE(rt, nullptr);
        // The reference to the device's IPv6 state stays with the entry; the tests release nothing
        // but the entry itself.
        rt->rt6i_idev = in6_dev_get(dev);
        dst_metric_set(&rt->dst, vorel::RTAX_MTU, mtu);
        rt->dst.output = capture;
        rt->dst.input = ip6_input;
        return rt;
    }
};

// ---- receive checks ---------------------------------------------------------------------------------

TEST_F(v6path_env, the_header_checks_count_and_drop_as_each_rule_says)
{
    struct rcase {
        const char *what;
        bytes pkt;
        u8 pkttype;
        // The value -2 marks the packet for another host: not even InReceives moves, and the
        // device's rx_otherhost_dropped goes up instead.
        int counter; // moved by one; -1: none of the IPv6 counters but InReceives
        bool survives;
    } cases[] = {
        {"for another host", v6_packet("2001:db8::1", "2001:db8::2", 59, {}), PACKET_OTHERHOST, -2, false},
        {"version 4 in an IPv6 frame", v6_packet("2001:db8::1", "2001:db8::2", 59, {}, -1, 64, 4), PACKET_HOST,
         IPSTATS_MIB_INHDRERRORS, false},
        {"payload length past the data", v6_packet("2001:db8::1", "2001:db8::2", 59, bytes(8), 100), PACKET_HOST,
         IPSTATS_MIB_INTRUNCATEDPKTS, false},
        {"::1 from a non-loopback device", v6_packet("::1", "2001:db8::2", 59, {}), PACKET_HOST,
         IPSTATS_MIB_INHDRERRORS, false},
        {"interface-local multicast from outside", v6_packet("2001:db8::1", "ff01::1", 59, {}), PACKET_HOST,
         IPSTATS_MIB_INHDRERRORS, false},
        {"reserved multicast scope 0", v6_packet("2001:db8::1", "ff00::1", 59, {}), PACKET_HOST,
         IPSTATS_MIB_INHDRERRORS, false},
        {"multicast source", v6_packet("ff02::1", "2001:db8::2", 59, {}), PACKET_HOST, IPSTATS_MIB_INHDRERRORS, false},
        {"a good header", v6_packet("2001:db8::1", "2001:db8::2", 59, bytes(16)), PACKET_HOST, -1, true},
    };
    for (auto &c : cases) {
        // The whole table is saved because several counters are compared for each case, including
        // those that must stay where they were.
        u64 before[__IPSTATS_MIB_MAX];
        std::memcpy(before, init_net.ipv6.mib.ipv6->mibs, sizeof(before));
        // The device's core statistics may not exist yet, which counts as zero here. After the
        // drop they must exist, as the ASSERT below demands.
        u64 otherhost0 = dev->core_stats ? dev->core_stats->rx_otherhost_dropped : 0;
        // A null result means the packet was dropped and already freed. A packet that comes back
        // still belongs to the test, hence the kfree_skb for survivors alone.
        skbuff *skb = ip6_rcv_core(rx6(c.pkt, dev, c.pkttype), dev, &init_net);
        EXPECT_EQ(skb != nullptr, c.survives) << c.what;
        if (skb)
            kfree_skb(skb);
        const u64 *now = init_net.ipv6.mib.ipv6->mibs;
        if (c.counter == -2) {
            EXPECT_EQ(now[IPSTATS_MIB_INPKTS], before[IPSTATS_MIB_INPKTS]) << c.what << ": no IPv6 counter";
            ASSERT_NE(dev->core_stats, nullptr);
            EXPECT_EQ(dev->core_stats->rx_otherhost_dropped, otherhost0 + 1);
            continue;
        }
        EXPECT_EQ(now[IPSTATS_MIB_INPKTS], before[IPSTATS_MIB_INPKTS] + 1) << c.what;
        // All three error counters are checked in each case, so a drop counted in the wrong place,
        // or twice, fails. For the truncated packet InTruncatedPkts must rise by 1 while the other
        // two stay; for the good header (-1) none of the three matches and all must stay.
        for (int f : {int(IPSTATS_MIB_INHDRERRORS), int(IPSTATS_MIB_INTRUNCATEDPKTS), int(IPSTATS_MIB_INDISCARDS)})
            EXPECT_EQ(now[f], before[f] + (f == c.counter ? 1 : 0)) << c.what << " counter " << f;
    }
}

TEST_F(v6path_env, payload_length_0_with_tcp_is_trimmed_to_the_header)
{
    // The frame is 60 bytes long: 40 of header and 20 that the zero length field does not cover.
    // The check accepts it and cuts it down to 40 instead of treating the length as an error.
    bytes pkt = v6_packet("2001:db8::1", "2001:db8::2", 6, bytes(20, 0xaa), 0);
    skbuff *skb = ip6_rcv_core(rx6(pkt, dev), dev, &init_net);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 40u) << "no jumbo option: the length field rules";
    // Byte 6 of the fixed header is its next header field. Delivery starts from this offset, and
    // extension headers move it forward as they are processed.
    EXPECT_EQ(IP6CB(skb)->nexthdr_off, 6);
    EXPECT_EQ(IP6CB(skb)->in_ifindex, dev->ifindex);
    kfree_skb(skb);
    // A longer frame is trimmed to its payload length.
    pkt = v6_packet("2001:db8::1", "2001:db8::2", 59, bytes(30), 10);
    // 70 bytes arrive, the length field says 10, and 40 + 10 = 50 remain.
    skb = ip6_rcv_core(rx6(pkt, dev), dev, &init_net);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 50u);
    kfree_skb(skb);
}

TEST_F(v6path_env, interface_local_multicast_looped_back_locally_is_accepted)
{
    // This is the same destination that the table above sees dropped as PACKET_HOST. The packet
    // type alone makes the difference.
    bytes pkt = v6_packet("2001:db8::1", "ff01::1", 59, {});
    skbuff *skb = ip6_rcv_core(rx6(pkt, dev, PACKET_LOOPBACK), dev, &init_net);
    EXPECT_NE(skb, nullptr);
    if (skb)
        kfree_skb(skb);
}

// ---- local delivery -------------------------------------------------------------------------------------

// An extension header of the tests' own: 8 bytes, next header in its first byte.
int test_ext_rcv(skbuff *skb)
{
    // An extension handler has two duties before delivery can go on: point nexthdr_off at its own
    // next header byte, and move the transport header past itself. For a first header at offset 40
    // that gives nexthdr_off 40 and a transport header at 48.
    u8 *h = skb_transport_header(skb);
    IP6CB(skb)->nexthdr_off = u16(h - skb_network_header(skb));
    skb->transport_header = u16(skb->transport_header + 8);
    // A positive result asks the delivery loop for another round with the next header found at
    // nexthdr_off. The chain test depends on this to pass through the handler 12 times for one
    // packet.
    return 1;
}
const inet6_protocol test_ext = {test_ext_rcv, nullptr, INET6_PROTO_NOPOLICY};
// The slot for this number must be free, as the first inet6_add_protocol in the test requires.
constexpr u8 TEST_EXT = 252;

TEST_F(v6path_env, the_extension_header_chain_is_delivered_up_to_12_and_dropped_at_13)
{
    ASSERT_EQ(inet6_add_protocol(&test_ext, TEST_EXT), 0);
    EXPECT_EQ(inet6_add_protocol(&nonxt_protocol, TEST_EXT), -1) << "a taken slot stays taken";
    EXPECT_EQ(inet6_protocol_table[TEST_EXT], &test_ext);
    rt6_info *rt = route(1500);
    for (int n : {12, 13}) {
        bytes payload;
        // Each header names the test extension again except the last, which names "no next
        // header". With n = 12 the payload is 96 bytes: the handler runs 12 times, then 59 ends
        // the chain and counts the delivery. One more header exceeds the limit and the packet
        // counts as discarded.
        for (int i = 0; i < n; i++) {
            bytes h(8, 0);
            h[0] = i + 1 < n ? TEST_EXT : NEXTHDR_NONE;
            payload.insert(payload.end(), h.begin(), h.end());
        }
        skbuff *skb = rx6(v6_packet("2001:db8::1", "2001:db8::2", TEST_EXT, payload), dev);
        // These two fields are normally prepared by the receive checks, which this test bypasses:
        // the transport header sits right behind the fixed header, and the first next header is at
        // byte 6.
        skb->transport_header = u16(skb->network_header + 40);
        IP6CB(skb)->nexthdr_off = 6;
        // The packet gives up its route reference when it is consumed. The extra hold keeps the
        // entry alive for the second round and for the release after the loop.
        dst_hold(&rt->dst);
        skb_dst_set(skb, &rt->dst);
        u64 delivers = stat6(&init_net, IPSTATS_MIB_INDELIVERS), discards = stat6(&init_net, IPSTATS_MIB_INDISCARDS);
        ip6_input(skb);
        EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_INDELIVERS), delivers + (n == 12 ? 1 : 0)) << n;
        EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_INDISCARDS), discards + (n == 13 ? 1 : 0)) << n;
    }
    dst_release(&rt->dst);
    // Removal compares the record as well as the number, so a protocol cannot be unregistered by
    // somebody who does not own the slot. The next line frees the slot for other tests.
    EXPECT_EQ(inet6_del_protocol(&nonxt_protocol, TEST_EXT), -1) << "only the slot's own record is removed";
    EXPECT_EQ(inet6_del_protocol(&test_ext, TEST_EXT), 0);
}

TEST_F(v6path_env, next_header_59_counts_a_delivery_and_an_unknown_one_a_single_parameter_problem)
{
    rt6_info *rt = route(1500);
    // The route back for the parameter problem, sent from the address the packet was for.
    ASSERT_EQ(add_addr6(dev, "2001:db8:5::2", 128), 0);
    // The test keeps its own reference from mkroute in addition to the tree's, so cleanup takes
    // two steps: del removes the route from the tree, and fib6_info_release drops the test's
    // reference.
    fib6_info *back = mkroute(&init_net, "2001:db8:5::", 64, 1, dev);
    ASSERT_EQ(add(&init_net, back), 0);
    struct {
        u8 nexthdr;
        int delivers, unknown, problems;
    } cases[] = {{NEXTHDR_NONE, 1, 0, 0}, {251, 0, 1, 1}};
    for (auto &c : cases) {
        out.clear();
        skbuff *skb = rx6(v6_packet("2001:db8:5::1", "2001:db8:5::2", c.nexthdr, bytes(8)), dev);
        skb->transport_header = u16(skb->network_header + 40);
        IP6CB(skb)->nexthdr_off = 6;
        dst_hold(&rt->dst);
        skb_dst_set(skb, &rt->dst);
        u64 d0 = stat6(&init_net, IPSTATS_MIB_INDELIVERS), u0 = stat6(&init_net, IPSTATS_MIB_INUNKNOWNPROTOS);
        // Sent ICMPv6 messages are counted by type from index 256 on; type 4 is the parameter
        // problem. The answer finds its own way out through the device instead of the captured
        // entry, so this counter shows it and the out vector does not.
        long p0 = atomic_long_read(&init_net.ipv6.mib.icmpv6msg->mibs[256 + 4]);
        // Plenty of the namespace's ICMP credit: the limits are not what decides here.
        atomic_set(&init_net.ipv4.icmp_global_credit, 1000);
        ip6_input(skb);
        // Next header 59 is a successful delivery with nothing to hand over. For 251 no handler
        // exists: the delivery count stays, and the unknown count and the error message each go up
        // by one.
        EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_INDELIVERS), d0 + unsigned(c.delivers)) << int(c.nexthdr);
        EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_INUNKNOWNPROTOS), u0 + unsigned(c.unknown)) << int(c.nexthdr);
        EXPECT_EQ(atomic_long_read(&init_net.ipv6.mib.icmpv6msg->mibs[256 + 4]), p0 + c.problems) << int(c.nexthdr);
    }
    EXPECT_EQ(del(&init_net, back), 0);
    fib6_info_release(back);
    dst_release(&rt->dst);
}

// ---- corked datagrams and fragments ------------------------------------------------------------------------

// A raw IPv6 socket of next header 253 with a flow to 2001:db8::2.
struct corked6 {
    // The socket, its flow and its send parameters live as long as this object. If the socket
    // cannot be created, sk stays null, so users check it before the first append.
    socket *so = nullptr;
    sock *sk = nullptr;
    flowi6 fl6 = {};
    ipv6_send_params ipc6 = {};
    explicit corked6(int protocol = 253, u8 pmtudisc = IPV6_PMTUDISC_WANT)
    {
        EXPECT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_RAW, protocol, &so), 0);
        if (!so)
            return;
        sk = so->sk;
        inet6_sk(sk)->pmtudisc = pmtudisc;
        fl6.daddr = a6("2001:db8::2");
        fl6.saddr = a6("2001:db8::1");
        fl6.flowi6_proto = u8(protocol);
        ipcm6_init_sk(&ipc6, sk);
        // The three fields are set after ipcm6_init_sk, which fills the whole structure from the
        // socket and would overwrite them.
        ipc6.hlimit = 64;
        ipc6.tclass = 0;
        ipc6.dontfrag = 0;
    }
    ~corked6()
    {
        if (so) {
            // Data still corked is dropped while the socket exists, since the write queue is part
            // of it. On a queue already emptied by __ip6_make_skb this finds no frames to drop.
            ip6_flush_pending_frames(sk);
            sock_release(so);
        }
    }
    // Appends the data behind transhdrlen bytes of room for a transport header.
    int append(rt6_info *rt, const bytes &data, int transhdrlen, unsigned flags = 0)
    {
        kvec v = {const_cast<u8 *>(data.data()), data.size()};
        msghdr msg = {};
        iov_iter_kvec(&msg.msg_iter, WRITE, &v, 1, data.size());
        // The length passed counts the transport header too: 3000 bytes of data with 8 of room
        // make 3008. The room is left unwritten, and the test fills it in afterwards.
        return ip6_append_data(sk, ip_generic_getfrag, &msg, data.size() + size_t(transhdrlen), transhdrlen, &ipc6,
                               &fl6, rt, flags);
    }
    std::vector<unsigned> pending()
    {
        std::vector<unsigned> v;
        // The queue is a ring whose head is linked like a buffer, so the walk ends on coming back
        // to the head. Each buffer's length includes 40 bytes for the IPv6 header; a buffer of
        // 1488 is reported as 1448.
        for (skbuff *b = skb_peek(&sk->sk_write_queue); b && b != reinterpret_cast<skbuff *>(&sk->sk_write_queue);
             b = b->next)
            v.push_back(b->len - 40);
        return v;
    }
};

struct frag_piece {
    // wire_len is the whole packet including all headers, while offset counts bytes within the
    // fragmentable part.
    unsigned wire_len, offset;
    bool mf;
};

// RFC 8200: pieces of the fragmentable part, each but the last a multiple of 8 bytes, as many as
// fit behind the unfragmentable part (hlen) and the 8-byte fragment header.
std::vector<frag_piece> model_frags(unsigned fragmentable, unsigned mtu, unsigned hlen)
{
    std::vector<frag_piece> v;
    // For an MTU of 1500 and 40 bytes of header, 1452 bytes are left, rounded down to 1448. 3008
    // fragmentable bytes then split at 0, 1448 and 2896 into 1448, 1448 and 112. The MTU must
    // exceed hlen by at least 16, or room becomes 0 and the loop does not advance.
    unsigned room = (mtu - hlen - 8) & ~7u;
    for (unsigned off = 0; off < fragmentable; off += room) {
        unsigned n = fragmentable - off < room ? fragmentable - off : room;
        v.push_back({hlen + 8 + n, off, off + n < fragmentable});
    }
    return v;
}

// The packets are compared with the model one by one, and their payloads are joined again and
// compared with the original data. A failed ASSERT in here leaves this helper but not the test
// that called it, so a test that indexes the packets afterwards checks their number again.
void check_frags(const std::vector<bytes> &pkts, const std::vector<frag_piece> &model, const bytes &data,
                 unsigned hlen, u8 inner)
{
    ASSERT_EQ(pkts.size(), model.size());
    bytes joined;
    u32 ident = 0;
    for (size_t i = 0; i < pkts.size(); i++) {
        const bytes &p = pkts[i];
        ASSERT_EQ(p.size(), model[i].wire_len) << i;
        EXPECT_EQ(be16at(&p[4]), p.size() - 40) << i;
        const u8 *fh = &p[hlen];
        // With hlen 40 nothing stands between the fixed header and the fragment header, so the
        // fixed header itself must name it. With extension headers the last of them would carry
        // that value.
        if (hlen == 40)
            EXPECT_EQ(p[6], NEXTHDR_FRAGMENT) << i;
        EXPECT_EQ(fh[0], inner) << i;
        // The offset is stored in units of 8 bytes in the upper 13 bits, so masking the low three
        // bits gives the offset in bytes without a shift. The second of three fragments carries
        // 1448 with the "more" bit set: 0x5a8 | 1 = 0x5a9.
        unsigned word = be16at(fh + 2);
        EXPECT_EQ(word & 0xfff8, model[i].offset) << i;
        EXPECT_EQ(bool(word & 1), model[i].mf) << i;
        u32 id;
        // The identification is copied as raw bytes. It is compared for equality and against zero,
        // so its byte order does not matter, and the copy needs no alignment.
        std::memcpy(&id, fh + 4, 4);
        if (i == 0)
            ident = id;
        EXPECT_EQ(id, ident) << "one identification";
        joined.insert(joined.end(), p.begin() + hlen + 8, p.end());
    }
    EXPECT_NE(ident, 0u);
    EXPECT_EQ(joined, data);
}

TEST_F(v6path_env, a_3000_byte_datagram_over_1500_is_queued_1448_1448_112_and_leaves_as_1496_1496_160)
{
    corked6 c;
    ASSERT_NE(c.sk, nullptr);
    rt6_info *rt = route(1500);
    bytes data = pattern(3000);
    ASSERT_EQ(c.append(rt, data, 8), 0);
    // maxfraglen 1488: 1448 fragmentable bytes a buffer, the 8-byte transport header in the first.
    EXPECT_EQ(c.pending(), (std::vector<unsigned>{1448, 1448, 112}));
    // append left these 8 bytes open in the first buffer. Known contents go in so that the joined
    // fragments can be compared including the header.
    std::memcpy(skb_transport_header(skb_peek(&c.sk->sk_write_queue)), "UDPHDR!!", 8);
    bytes whole = data;
    whole.insert(whole.begin(), {'U', 'D', 'P', 'H', 'D', 'R', '!', '!'});
    // The queued buffers become one packet: the first stays the head and the others hang on its
    // fragment list. ip6_fragment therefore gets a packet already cut at the right boundaries.
    skbuff *skb = __ip6_make_skb(c.sk, &c.sk->sk_write_queue, &inet_sk(c.sk)->cork.base, &inet6_sk(c.sk)->cork);
    ASSERT_NE(skb, nullptr);
    EXPECT_TRUE(skb_has_frag_list(skb));
    // A result of 1 means the packet was prepared but not sent, leaving the sending to the caller.
    // The packet is still the test's and can be passed to ip6_fragment.
    ASSERT_EQ(__ip6_local_out(&init_net, c.sk, skb), 1);
    EXPECT_EQ(ipv6_hdr(skb)->hop_limit, 64);
    out.clear();
    ASSERT_EQ(ip6_fragment(&init_net, c.sk, skb, capture), 0);
    check_frags(out, model_frags(3008, 1500, 40), whole, 40, 253);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].size(), 1496u);
    EXPECT_EQ(out[1].size(), 1496u);
    EXPECT_EQ(out[2].size(), 160u);
    dst_release(&rt->dst);
}

TEST_F(v6path_env, a_largest_fragment_size_of_1000_fragments_to_1280_not_1000)
{
    rt6_info *rt = route(1500);
    bytes data = pattern(1400);
    skbuff *skb = rx6(v6_packet("2001:db8::1", "2001:db8::2", 253, data), dev);
    // The packet takes over the test's single route reference, so there is no release at the end.
    skb_dst_set(skb, &rt->dst);
    IP6CB(skb)->max_frag_size = 1000;
    out.clear();
    ASSERT_EQ(ip6_fragment(&init_net, nullptr, skb, capture), 0);
    // The limit of 1000 is raised to the IPv6 minimum MTU of 1280. The room is then 1232 bytes,
    // and 1400 bytes leave as packets of 1280 and 216 bytes (1232 and 168 of data).
    check_frags(out, model_frags(1400, 1280, 40), data, 40, 253);
}

TEST_F(v6path_env, the_unfragmentable_part_ends_at_destination_options_only_after_a_routing_header)
{
    struct chain {
        const char *what;
        std::vector<u8> types; // extension headers in order, each 8 bytes
        // The expected value is 40 plus 8 for each header that must be repeated in front of every
        // fragment. For {0, 60, 43, 60} that is 40 + 24 = 64: the last destination options come
        // after the routing header and belong to the fragmentable part. In {43, 60} the walk stops
        // at 48 for the same reason.
        int expect;            // offset or error
    } chains[] = {
        {"no extension", {}, 40},
        {"hop-by-hop", {0}, 48},
        {"destination options without routing", {0, 60}, 56},
        {"routing then destination options", {43, 60}, 48},
        {"hop, destination, routing, destination", {0, 60, 43, 60}, 64},
    };
    for (auto &c : chains) {
        bytes payload;
        for (size_t i = 0; i < c.types.size(); i++) {
            bytes h(8, 0);
            // Each header names the one after it and the last names 253. The length byte stays 0,
            // which means 8 bytes in all.
            h[0] = i + 1 < c.types.size() ? c.types[i + 1] : 253;
            payload.insert(payload.end(), h.begin(), h.end());
        }
        payload.resize(payload.size() + 16);
        skbuff *skb = rx6(v6_packet("2001:db8::1", "2001:db8::2", c.types.empty() ? 253 : c.types[0], payload), dev);
        u8 *nh;
        EXPECT_EQ(ip6_find_1stfragopt(skb, &nh), c.expect) << c.what;
        kfree_skb(skb);
    }
    // A header whose length runs past the packet is malformed.
    bytes payload(8, 0);
    payload[0] = 253;
    // The length field counts units of 8 bytes beyond the first 8, so 10 claims 88 bytes, while
    // the packet ends 8 bytes after the fixed header.
    payload[1] = 10;
    skbuff *skb = rx6(v6_packet("2001:db8::1", "2001:db8::2", 0, payload), dev);
    u8 *nh;
    EXPECT_EQ(ip6_find_1stfragopt(skb, &nh), -EINVAL);
    kfree_skb(skb);
}

TEST_F(v6path_env, more_than_65535_bytes_after_the_header_fail_even_when_fragmenting_is_allowed)
{
    // This setting permits fragmentation, so the route's MTU of 1500 is not what refuses the data.
    // The limit tested is the largest value the 16-bit payload length can hold.
    corked6 c(253, IPV6_PMTUDISC_DONT);
    ASSERT_NE(c.sk, nullptr);
    rt6_info *rt = route(1500);
    EXPECT_EQ(c.append(rt, pattern(65536), 0), -EMSGSIZE);
    EXPECT_TRUE(skb_queue_empty(&c.sk->sk_write_queue));
    // The flush runs even though nothing is queued, so that the next append starts with a fresh
    // cork.
    ip6_flush_pending_frames(c.sk);
    EXPECT_EQ(c.append(rt, pattern(65535), 0), 0);
    ip6_flush_pending_frames(c.sk);
    dst_release(&rt->dst);
}

TEST_F(v6path_env, dont_fragment_gives_a_path_mtu_notice_on_icmpv6_and_stops_nothing_on_other_protocols)
{
    rt6_info *rt = route(1500);
    for (int protocol : {58, 253}) {
        corked6 c(protocol);
        ASSERT_NE(c.sk, nullptr);
        ipv6_sock_info *np = inet6_sk(c.sk);
        // Both sockets ask for path MTU notices, so the missing notice for protocol 253 does not
        // come from a missing request.
        np->rxopt |= RXOPT_RXPMTU;
        c.ipc6.dontfrag = 1;
        // 1600 bytes do not fit the route's MTU of 1500. For protocol 58 the forbidden
        // fragmentation is an error and leaves a notice; for 253 the data is queued all the same.
        int err = c.append(rt, pattern(1600), 0);
        if (protocol == 58) {
            EXPECT_EQ(err, -EMSGSIZE);
            ASSERT_NE(np->rxpmtu, nullptr) << "a notice waits";
            // Read it with a 10-byte buffer: 10 bytes and the truncation flag.
            u8 buf[10];
            kvec v = {buf, sizeof(buf)};
            sockaddr_in6 name = {};
            // The buffer is read through a cmsghdr pointer below and needs that type's alignment.
            alignas(8) u8 control[128] = {};
            msghdr msg = {};
            msg.msg_name = &name;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            iov_iter_kvec(&msg.msg_iter, READ, &v, 1, sizeof(buf));
            int alen = 0;
            EXPECT_EQ(ipv6_recv_rxpmtu(c.sk, &msg, 10, &alen), 10);
            EXPECT_TRUE(msg.msg_flags & MSG_TRUNC);
            // 28 is the size of a sockaddr_in6, the address written to msg_name.
            EXPECT_EQ(alen, 28);
            EXPECT_TRUE(ipv6_addr_equal(&name.sin6_addr, &c.fl6.daddr));
            auto *cm = reinterpret_cast<cmsghdr *>(control);
            ASSERT_EQ(cm->cmsg_level, SOL_IPV6);
            ASSERT_EQ(cm->cmsg_type, IPV6_PATHMTU);
            ip6_mtuinfo info;
            std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
            EXPECT_EQ(info.ip6m_mtu, 1500u) << "MTU less the headers plus the fixed header";
            // Reading took the notice off the socket; a second read would not find it again.
            EXPECT_EQ(np->rxpmtu, nullptr);
        } else {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(np->rxpmtu, nullptr);
        }
    }
    dst_release(&rt->dst);
}

// ---- flow labels ---------------------------------------------------------------------------------------------

TEST_F(v6path_env, automatic_flow_labels_follow_the_setting)
{
    // The label is the packet's hash turned by 16 bits, its low 20 bits; 0x00010002 gives 0x20001.
    struct {
        u8 mode;
        bool autolabel, ranges;
        u32 given, expect;
    } cases[] = {
        {0, true, false, 0, 0},        {1, true, false, 0, 0x20001}, {1, false, false, 0, 0},
        {2, true, false, 0, 0x20001},  {2, false, false, 0, 0},      {3, false, false, 0, 0x20001},
        {3, true, true, 0, 0xa0001},   {3, true, false, 0x12345, 0x12345},
    };
    for (auto &c : cases) {
        init_net.ipv6.sysctl.auto_flowlabels = c.mode;
        init_net.ipv6.sysctl.flowlabel_state_ranges = c.ranges;
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        skb->hash = 0x00010002;
        flowi6 fl6 = {};
        // Labels go in and come out in network byte order, hence the conversions on both sides.
        u32 label = ip6_make_flowlabel(&init_net, skb, cpu_to_be32(c.given).raw, c.autolabel, &fl6);
        EXPECT_EQ(be32_to_cpu(be32{label}), c.expect) << int(c.mode) << " " << c.autolabel;
        kfree_skb(skb);
    }
    // Without a hash of its own the packet gets the flow's, kept for later.
    init_net.ipv6.sysctl.auto_flowlabels = 3;
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    flowi6 fl6 = {};
    // The packet has no headers to hash, so these flow fields are what the hash is computed from.
    fl6.daddr = a6("2001:db8::2");
    fl6.flowi6_proto = 17;
    fl6.uli.ports.dport = 53;
    u32 label = ip6_make_flowlabel(&init_net, skb, 0, false, &fl6);
    EXPECT_NE(skb->hash, 0u);
    // The same half-word swap as in the table applies to the computed hash. The label is thus
    // derived from the value stored in the packet and stays the same as long as that value does.
    EXPECT_EQ(be32_to_cpu(be32{label}), ((skb->hash >> 16) | (skb->hash << 16)) & 0xfffffu);
    EXPECT_TRUE(skb->l4_hash);
    kfree_skb(skb);
}

// ---- forwarding ---------------------------------------------------------------------------------------------------

struct v6fwd_env : v6path_env {
    // Forwarding needs a second device to send out of. The switch turned on here is turned off
    // again by the base class's TearDown.
    testdev::config cfg2;
    net_device *dev2 = nullptr;
    void SetUp() override
    {
        v6path_env::SetUp();
        cfg2.flags = IFF_NOARP;
        dev2 = net_test::add_dev(&init_net, cfg2, "v6q%d");
        ASSERT_NE(dev2, nullptr);
        init_net.ipv6.devconf_all->forwarding = 1;
    }
    void TearDown() override
    {
        if (dev2)
            net_test::remove_dev(dev2);
        v6path_env::TearDown();
    }
    // A packet arriving on dev for out (output captured), of length total.
    int forward(net_device *out_dev, unsigned total, u8 hop, unsigned dev_mtu, u32 locked_mtu = 0,
                const char *src = "2001:db8:7::1", u16 rthdr_off = 0)
    {
        // The route is built by hand and attached to the packet, so no lookup takes place and the
        // caller decides the way out. The reference passes to the packet, which ip6_forward
        // consumes whether it forwards or drops it.
        rt6_info *rt = ip6_dst_alloc(&init_net, out_dev, 0);
        rt->rt6i_idev = in6_dev_get(out_dev);
        rt->dst.output = capture;
        rt->rt6i_dst.addr = a6("2001:db8:9::2");
        rt->rt6i_dst.plen = 128;
        if (locked_mtu) {
            dst_metric_set(&rt->dst, vorel::RTAX_MTU, locked_mtu);
            // The lock metric is a bit mask indexed by metric number. Setting the MTU's bit makes
            // the route's own MTU binding in place of the device's.
            dst_metric_set(&rt->dst, ::RTAX_LOCK, 1u << vorel::RTAX_MTU);
        }
        __in6_dev_get(out_dev)->conf.mtu = int(dev_mtu);
        // The total includes the 40-byte header, so it must be at least 40.
        skbuff *skb = rx6(v6_packet(src, "2001:db8:9::2", 253, bytes(total - 40), -1, hop), dev);
        skb->transport_header = u16(skb->network_header + 40);
        IP6CB(skb)->in_ifindex = dev->ifindex;
        // A nonzero offset is what tells the forwarding code that a routing header was seen. The
        // packet itself does not contain one.
        IP6CB(skb)->rthdr_off = rthdr_off;
        skb_dst_set(skb, &rt->dst);
        return ip6_forward(skb);
    }
};

TEST_F(v6fwd_env, hop_limit_1_is_not_forwarded_and_hop_limit_2_leaves_with_1)
{
    u64 hdr0 = stat6(&init_net, IPSTATS_MIB_INHDRERRORS);
    // The hop limit is checked before it is lowered: a packet with 1 would leave with 0, so it is
    // dropped and counted as a header error.
    EXPECT_EQ(forward(dev2, 100, 1, 1500), -ETIMEDOUT);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_INHDRERRORS), hdr0 + 1);
    u64 fwd0 = stat6(&init_net, IPSTATS_MIB_OUTFORWDATAGRAMS);
    EXPECT_EQ(forward(dev2, 100, 2, 1500), 0);
    ASSERT_EQ(out.size(), 1u);
    // Byte 7 of the fixed header is the hop limit, lowered from 2 to 1 on the way through.
    EXPECT_EQ(out[0][7], 1);
    EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_OUTFORWDATAGRAMS), fwd0 + 1);
    // With forwarding off the packet is an address error.
    init_net.ipv6.devconf_all->forwarding = 0;
    u64 addr0 = stat6(&init_net, IPSTATS_MIB_INADDRERRORS);
    out.clear();
    EXPECT_EQ(forward(dev2, 100, 64, 1500), -EINVAL);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_INADDRERRORS), addr0 + 1);
}

TEST_F(v6fwd_env, the_mtu_of_the_way_out_is_the_device_s_a_locked_route_s_and_never_below_1280)
{
    // The last two rows show the floor: a device MTU of 1000 is treated as 1280, so 1280 bytes
    // pass and 1290 do not. In the third row the locked 1300 wins over the device's 1500.
    struct {
        unsigned len, dev_mtu, locked;
        int result;
    } cases[] = {
        {1500, 1400, 0, -EMSGSIZE}, {1400, 1400, 0, 0},       {1500, 1500, 1300, -EMSGSIZE},
        {1300, 1500, 1300, 0},      {1280, 1000, 0, 0},       {1290, 1000, 0, -EMSGSIZE},
    };
    for (auto &c : cases) {
        out.clear();
        u64 big0 = stat6(&init_net, IPSTATS_MIB_INTOOBIGERRORS), ff0 = stat6(&init_net, IPSTATS_MIB_FRAGFAILS);
        EXPECT_EQ(forward(dev2, c.len, 64, c.dev_mtu, c.locked), c.result) << c.len << " " << c.dev_mtu;
        EXPECT_EQ(out.size(), c.result ? 0u : 1u);
        // A packet that is too big moves both counters once; one that fits moves neither.
        EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_INTOOBIGERRORS), big0 + (c.result ? 1 : 0));
        EXPECT_EQ(stat6(&init_net, IPSTATS_MIB_FRAGFAILS), ff0 + (c.result ? 1 : 0));
    }
}

TEST_F(v6fwd_env, redirects_out_of_the_incoming_interface_are_limited_by_the_peer_bucket)
{
    // The route back to the sender and an address to send the redirect from (a redirect
    // leaves from a link-local address).
    rtnl_lock();
    ASSERT_EQ(dev_open(dev, nullptr), 0) << "a down device's addresses stay tentative";
    rtnl_unlock();
    ASSERT_EQ(add_addr6(dev, "2001:db8:7::fe", 128), 0);
    ASSERT_EQ(add_addr6(dev, "fe80::fe", 64), 0);
    fib6_info *back = mkroute(&init_net, "2001:db8:7::", 64, 1, dev);
    ASSERT_EQ(add(&init_net, back), 0);
    // 137 is the ICMPv6 type of a redirect, counted among the sent messages as above.
    atomic_long_t *redirects = &init_net.ipv6.mib.icmpv6msg->mibs[256 + 137];
    long r0 = atomic_long_read(redirects);
    // The destination's bucket holds six seconds' worth of tokens, one spent a redirect and one
    // coming back a second: a burst of eight gets six.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(forward(dev, 100, 64, 1500), 0);
    // The forwarded packets end in capture while the redirects leave through the device itself, so
    // this number contains no redirects.
    EXPECT_EQ(out.size(), 8u) << "all still forwarded";
    EXPECT_EQ(atomic_long_read(redirects), r0 + 6);
    // A packet with a routing header never draws a redirect.
    out.clear();
    long r1 = atomic_long_read(redirects);
    EXPECT_EQ(forward(dev, 100, 64, 1500, 0, "2001:db8:7::1", 48), 0);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(atomic_long_read(redirects), r1);
    EXPECT_EQ(del(&init_net, back), 0);
    fib6_info_release(back);
}

// ---- the boot parameter -------------------------------------------------------------------------------------------

TEST_F(v6path_env, with_ipv6_disable_route_lookups_and_fragmentation_fail)
{
    ipv6_disable_param = 1;
    flowi6 fl6 = {};
    fl6.daddr = a6("2001:db8::2");
    // The error comes back encoded in the pointer, not as null, which is why PTR_ERR reads it.
    dst_entry *dst = ip6_dst_lookup_flow(&init_net, nullptr, &fl6, nullptr);
    EXPECT_EQ(PTR_ERR(dst), -EAFNOSUPPORT);
    rt6_info *rt = route(1500);
    // 2000 bytes over a route MTU of 1500 would need fragments. The packet and its route reference
    // are handed over, so the test frees neither after the failure.
    skbuff *skb = rx6(v6_packet("2001:db8::1", "2001:db8::2", 253, bytes(2000)), dev);
    skb_dst_set(skb, &rt->dst);
    EXPECT_EQ(ip6_fragment(&init_net, nullptr, skb, capture), -EAFNOSUPPORT);
    EXPECT_TRUE(out.empty());
    ipv6_disable_param = 0;
}

} // namespace
