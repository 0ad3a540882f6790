// ICMPv6, IPv6 reassembly and IPv6 route exceptions on a test device: the rules that decide
// whether an error is sent (multicast and other-host packets, errors about errors, unspecified
// and multicast sources), the 1280-byte cap, the per-destination and loopback limits, the
// RFC 4884/5837 extension, the anycast echo rule, extended echo refused, the errno table and bad
// input; reassembly's atomic fragments, per-fragment checks and their parameter problems,
// duplicates and overlaps, per-interface link-local queues, expiry and the high threshold; the
// exception table's replacement and depth eviction, redirects from a router that is not the
// first hop, device MTU propagation and a late update after the flush.
#include "net/sock_family.h"
#include "net/ipv6_env.h"

#include <vorel/addrconf.h>
#include <vorel/errno.h>
#include <vorel/icmpv6.h>
#include <vorel/inet_frag.h>
#include <vorel/ip6_route.h>
#include <vorel/ipv6_frag.h>
#include <vorel/ipv6_sock.h>
#include <vorel/neighbour.h>
#include <vorel/rtnetlink.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/route.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace ipv6_test;
using bytes = std::vector<u8>;

// Reads a big-endian 16-bit value one byte at a time, so the pointer needs no alignment: bytes
// 0x12 0x34 give 0x1234 on any host.
unsigned be16at(const u8 *p) { return unsigned(p[0]) << 8 | p[1]; }
unsigned be32at(const u8 *p) { return be16at(p) << 16 | be16at(p + 2); }

// The ICMPv6 messages the test devices sent, from the IPv6 header on.
std::vector<bytes> wire;
// The device configuration calls this for each packet sent. It copies what it needs and leaves the
// buffer alone: ownership stays with the device. ASSERT_EQ in here ends this callback and not the
// test that caused the transmission.
void capture_xmit(net_device *, skbuff *skb)
{
    // The network header need not be at the start of the data, because a link-layer header may
    // stand in front. Copying from this offset makes index 0 of each captured message the IPv6
    // version byte.
    int off = int(skb_network_offset(skb));
    // 48 is the 40-byte IPv6 header plus the 8-byte ICMPv6 header. The tests index up to byte 47
    // without further checks, so anything shorter is not recorded.
    if (off < 0 || unsigned(off) + 48 > skb->len)
        return;
    bytes b(skb->len - unsigned(off));
    // skb_copy_bits also gathers data held outside the linear area, which a plain memcpy from
    // skb->data would miss.
    ASSERT_EQ(skb_copy_bits(skb, off, b.data(), int(b.size())), 0);
    // Only the messages the tests look at; neighbour discovery and MLD are left out.
    if (b[6] == 58 && (b[40] < 130 || b[40] == 161))
        wire.push_back(b);
}

// RFC 1071 over the pseudo-header and an ICMPv6 message: 0 when the message's checksum holds.
u16 icmp6_sum(const u8 *src, const u8 *dst, const u8 *msg, unsigned len)
{
    // Serves two uses. With the checksum field filled in, the result is 0 for a good message; with
    // the field zeroed, the result is the value to store there, which is how feed_icmp uses it.
    u32 sum = 0;
    for (int i = 0; i < 16; i += 2)
        sum += be16at(src + i) + be16at(dst + i);
    // The pseudo-header holds a 32-bit length and the next header 58. The length is added as two
    // 16-bit halves, since the sum works on 16-bit words.
    sum += (len >> 16) + (len & 0xffff) + 58;
    for (unsigned i = 0; i + 1 < len; i += 2)
        sum += be16at(msg + i);
    // A last odd byte counts as the high half of a word padded with zero: a trailing 0xab adds
    // 0xab00.
    if (len & 1)
        sum += u32(msg[len - 1]) << 8;
    // Carries are folded back until none is left: 0x1fffe becomes 0xfffe + 1 = 0xffff, whose
    // complement is 0. One pass may leave a new carry, hence the loop.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

// Builds a packet with a plain 40-byte IPv6 header. The payload length is stored in 16 bits, so
// payloads must stay below 65536 bytes. Extension headers and checksums are up to the caller, who
// puts them in the payload.
bytes v6_packet(const char *src, const char *dst, u8 nexthdr, const bytes &payload)
{
    bytes b(40 + payload.size());
    b[0] = 0x60;
    b[4] = u8(payload.size() >> 8);
    b[5] = u8(payload.size());
    b[6] = nexthdr;
    b[7] = 64;
    in6_addr s = a6(src), d = a6(dst);
    std::memcpy(&b[8], s.s6_addr, 16);
    std::memcpy(&b[24], d.s6_addr, 16);
    // With an empty payload the vector ends at byte 40, and b[40] would be out of range.
    if (!payload.empty())
        std::memcpy(&b[40], payload.data(), payload.size());
    return b;
}

// Wraps the bytes in a receive buffer that looks as if the IPv6 layer had just accepted it on dev.
// The caller owns the result, has to attach a route entry where the code under test needs one, and
// pulls the data pointer to the header that code expects.
skbuff *rx6(const bytes &b, net_device *dev, u8 pkttype = PACKET_HOST)
{
    skbuff *skb = alloc_skb(128 + unsigned(b.size()), GFP_KERNEL);
    // Headroom can be reserved only while the buffer is empty, so this comes before skb_put. Of
    // the 128 spare bytes, 64 end up in front and 64 behind.
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    skb_reset_network_header(skb);
    // Header positions are offsets from the buffer's head: with the network header at 64, the
    // transport header is at 104. That is right for a packet whose first header after IPv6 is the
    // one of interest; a test with an options header in between moves it.
    skb->transport_header = u16(skb->network_header + 40);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x86DD);
    skb->pkttype = pkttype;
    skb->iif = dev->ifindex;
    IP6CB(skb)->in_ifindex = dev->ifindex;
    // Offset 6 is the next-header byte of the IPv6 header itself, the field that names whatever
    // follows when no extension header has been passed yet.
    IP6CB(skb)->nexthdr_off = 6;
    return skb;
}

// Adds a permanent address. IFA_F_NODAD skips duplicate address detection, so the address can be
// used as a source at once instead of staying tentative. Returns 0 or a negative errno.
int add_addr6(net_device *dev, const char *text, unsigned plen)
{
    in6_addr a = a6(text);
    ifa6_config cfg = {};
    cfg.pfx = &a;
    cfg.plen = plen;
    cfg.ifa_flags = IFA_F_NODAD | IFA_F_PERMANENT;
    cfg.preferred_lft = 0xffffffffu;
    cfg.valid_lft = 0xffffffffu;
    // Address changes must be made under the rtnl lock; the helper takes it itself, so callers
    // must not already hold it.
    rtnl_lock();
    int err = inet6_addr_add(dev_net(dev), dev, &cfg, 0, 0, nullptr);
    rtnl_unlock();
    return err;
}

// Sent messages are counted in the upper half of the per-type table: type 1 is slot 257. The
// counters belong to the namespace and keep their values between tests, so callers compare
// differences.
long out_type(u8 type) { return atomic_long_read(&init_net.ipv6.mib.icmpv6msg->mibs[256 + type]); }
u64 stat6(int field) { return init_net.ipv6.mib.ipv6->mibs[field]; }
unsigned long icmp6_stat(int field) { return init_net.ipv6.mib.icmpv6->mibs[field]; }

// Common fixture: one open device with the address 2001:db8:1::2 and an on-link /64 route through
// it. Errors about packets from 2001:db8:1::x are therefore routed out of this device, where
// capture_xmit records them.
struct icmp6_env : ipv6_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    fib6_info *back = nullptr;
    netns_sysctl_ipv6 saved;
    int saved_burst = 0, saved_rate = 0;
    void SetUp() override
    {
        ipv6_env::SetUp();
        // The whole settings block is copied, so a test may change any IPv6 setting and leave it
        // to TearDown to put it back. Settings kept elsewhere, such as those under ipv4, are not
        // covered by this copy.
        saved = init_net.ipv6.sysctl;
        // The namespace's shared ICMP credit stays out of the way unless a test wants it.
        saved_burst = init_net.ipv4.sysctl_icmp_msgs_burst;
        saved_rate = init_net.ipv4.sysctl_icmp_msgs_per_sec;
        init_net.ipv4.sysctl_icmp_msgs_burst = 100000;
        init_net.ipv4.sysctl_icmp_msgs_per_sec = 100000;
        // The credit is a running balance separate from the two limits above, so it is filled as
        // well; otherwise a test could start with what earlier ones had left.
        atomic_set(&init_net.ipv4.icmp_global_credit, 100000);
        // A device without ARP needs no neighbour resolution, so a packet reaches the transmit
        // hook within the send call. The tests rely on this when they look at wire right after
        // sending.
        cfg.flags = IFF_NOARP;
        cfg.xmit = true;
        cfg.on_xmit = capture_xmit;
        dev = open_dev(cfg, "ic6%d");
        ASSERT_NE(dev, nullptr);
        // The /128 covers this one address; the route to the other hosts of the /64 is the
        // explicit one added next.
        ASSERT_EQ(add_addr6(dev, "2001:db8:1::2", 128), 0);
        back = mkroute(&init_net, "2001:db8:1::", 64, 1, dev);
        ASSERT_EQ(add(&init_net, back), 0);
        // Drops whatever was captured while the device came up, so each test starts counting from
        // an empty list.
        wire.clear();
    }
    void TearDown() override
    {
        // SetUp may have stopped at a failed assertion, so each object is checked before it is
        // undone. del takes the route out of the table and the release then drops the fixture's
        // own reference; both come before the device they point to is removed.
        if (back) {
            del(&init_net, back);
            fib6_info_release(back);
        }
        init_net.ipv6.sysctl = saved;
        init_net.ipv4.sysctl_icmp_msgs_burst = saved_burst;
        init_net.ipv4.sysctl_icmp_msgs_per_sec = saved_rate;
        if (dev)
            net_test::remove_dev(dev);
        wire.clear();
        ipv6_env::TearDown();
    }
    // Adds a device from a name pattern and brings it up. A failed open is reported but the device
    // is still returned, so the caller can remove it.
    static net_device *open_dev(testdev::config &c, const char *name)
    {
        net_device *d = net_test::add_dev(&init_net, c, name);
        if (!d)
            return nullptr;
        rtnl_lock();
        int err = dev_open(d, nullptr);
        rtnl_unlock();
        EXPECT_EQ(err, 0);
        return d;
    }
    // Sends an error about a packet src -> dst of nexthdr with payload; the messages sent.
    unsigned send_about(const char *src, const char *dst, u8 nexthdr, const bytes &payload, u8 type, u8 code,
                        u32 info = 0, u8 pkttype = PACKET_HOST, net_device *in = nullptr)
    {
        // Counting by the growth of wire lets a test call this repeatedly without clearing the
        // list; the newest message is then wire.back().
        size_t before = wire.size();
        skbuff *skb = rx6(v6_packet(src, dst, nexthdr, payload), in ? in : dev, pkttype);
        // info ends up in bytes 4 to 7 of the message: the MTU for type 2, the pointer for type 4.
        // The call does not take over the packet, which is why it is freed here.
        icmp6_send(skb, type, code, info);
        kfree_skb(skb);
        return unsigned(wire.size() - before);
    }
};

// ---- when an error is sent ----------------------------------------------------------------------------

TEST_F(icmp6_env, errors_follow_the_multicast_source_and_error_rules)
{
    // A hop-by-hop header with one option of the given type at offset 42 of the packet.
    auto hbh = [](u8 opt_type) { return bytes{59, 0, opt_type, 4, 0, 0, 0, 0}; };
    // The two messages differ in the top bit of the type. Type 1 has it clear and is an error,
    // which must not draw another error; type 128 has it set and is informational, so an error
    // about it is allowed.
    bytes icmp_err = {1, 4, 0, 0, 0, 0, 0, 0};
    bytes icmp_echo = {128, 0, 0, 0, 0, 0, 0, 0};
    struct row {
        const char *what;
        // The unicast sources differ from row to row because the rate limit is kept per error
        // destination. With a shared source, later rows could run out of tokens and report 0 for
        // the wrong reason.
        const char *src, *dst;
        u8 nexthdr;
        // For the hop-by-hop rows, code 2 with pointer 42 names the option type byte: 40 bytes of
        // IPv6 header plus 2. Its top two bits decide the answer to a group: 10 (0x80) sends the
        // problem even there, 11 (0xC0) does not, and 00 asks for no error.
        bytes payload;
        u8 type, code;
        u32 info;
        u8 pkttype;
        unsigned sent;
    } rows[] = {
        {"unicast port unreachable", "2001:db8:1::10", "2001:db8:1::2", 17, bytes(8), 1, 4, 0, PACKET_HOST, 1},
        {"to a group: unreachable", "2001:db8:1::11", "ff02::1", 17, bytes(8), 1, 4, 0, PACKET_HOST, 0},
        {"to a group: too big", "2001:db8:1::12", "ff02::1", 17, bytes(8), 2, 0, 1280, PACKET_HOST, 1},
        {"to a group: option 0x80", "2001:db8:1::13", "ff02::1", 0, hbh(0x80), 4, 2, 42, PACKET_HOST, 1},
        {"to a group: option 0xC0", "2001:db8:1::14", "ff02::1", 0, hbh(0xC0), 4, 2, 42, PACKET_HOST, 0},
        {"to a group: option 0x00", "2001:db8:1::15", "ff02::1", 0, hbh(0x00), 4, 2, 42, PACKET_HOST, 0},
        {"to a group: header field", "2001:db8:1::16", "ff02::1", 0, hbh(0x80), 4, 0, 42, PACKET_HOST, 0},
        {"another host's frame", "2001:db8:1::17", "2001:db8:1::2", 17, bytes(8), 1, 4, 0, PACKET_OTHERHOST, 0},
        {"from ::", "::", "2001:db8:1::2", 17, bytes(8), 1, 4, 0, PACKET_HOST, 0},
        {"from a group", "ff02::5", "2001:db8:1::2", 17, bytes(8), 1, 4, 0, PACKET_HOST, 0},
        {"about an ICMPv6 error", "2001:db8:1::18", "2001:db8:1::2", 58, icmp_err, 3, 0, 0, PACKET_HOST, 0},
        {"about an echo request", "2001:db8:1::19", "2001:db8:1::2", 58, icmp_echo, 3, 0, 0, PACKET_HOST, 1},
    };
    for (auto &r : rows) {
        long p0 = out_type(r.type);
        EXPECT_EQ(send_about(r.src, r.dst, r.nexthdr, r.payload, r.type, r.code, r.info, r.pkttype), r.sent)
            << r.what;
        // The counter must agree with the wire, so a message that was counted but never left, or
        // left uncounted, also fails the row.
        EXPECT_EQ(out_type(r.type) - p0, long(r.sent)) << r.what;
        // The second condition keeps wire.back() defined when an expected message was not sent.
        if (r.sent && !wire.empty()) {
            const bytes &m = wire.back();
            in6_addr d = a6(r.src);
            EXPECT_EQ(std::memcmp(&m[24], d.s6_addr, 16), 0) << r.what << ": to the packet's source";
            EXPECT_EQ(m[40], r.type) << r.what;
            EXPECT_EQ(be32at(&m[44]), r.info) << r.what;
            EXPECT_EQ(icmp6_sum(&m[8], &m[24], &m[40], unsigned(m.size() - 40)), 0) << r.what;
            // The packet's own destination is the source when it is this host's.
            if (std::strcmp(r.dst, "2001:db8:1::2") == 0) {
                // For rows sent to ff02::1 the source is not checked here: a group address cannot
                // be a source, so another one has to be selected.
                in6_addr me = a6("2001:db8:1::2");
                EXPECT_EQ(std::memcmp(&m[8], me.s6_addr, 16), 0) << r.what;
            }
        }
    }
}

TEST_F(icmp6_env, an_error_about_1500_bytes_is_1280_bytes_on_the_wire)
{
    // 1460 bytes plus the IPv6 header make 1500. The pattern steps by 7 modulo 256, so
    // neighbouring bytes differ and a quote shifted by a byte would not compare equal.
    bytes payload(1460);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = u8(i * 7);
    ASSERT_EQ(send_about("2001:db8:1::20", "2001:db8:1::2", 17, payload, 1, 4), 1u);
    const bytes &m = wire.back();
    // 1280 is the IPv6 minimum MTU. It leaves 1280 - 40 - 8 = 1232 bytes for the quote: the
    // original IPv6 header and the first 1192 bytes of its payload.
    EXPECT_EQ(m.size(), 1280u);
    EXPECT_EQ(be16at(&m[4]), 1240u) << "payload length 8 + 1232";
    bytes sent = v6_packet("2001:db8:1::20", "2001:db8:1::2", 17, payload);
    EXPECT_EQ(std::memcmp(&m[48], sent.data(), 1232), 0) << "the quote is the packet's start";
}

TEST_F(icmp6_env, one_destination_is_limited_by_its_peer_but_too_big_and_loopback_are_not)
{
    // A long interval: a new peer's bucket holds six tokens, and none comes back during the test.
    init_net.ipv6.sysctl.icmpv6_time = 10 * HZ;
    // Both kinds go to the same destination in turn. If "too big" drew on the same bucket, the six
    // tokens would be shared and the unreachable count would come out lower.
    unsigned unreach = 0, toobig = 0;
    for (int i = 0; i < 10; i++) {
        unreach += send_about("2001:db8:1::30", "2001:db8:1::2", 17, bytes(8), 1, 4);
        toobig += send_about("2001:db8:1::30", "2001:db8:1::2", 17, bytes(8), 2, 0, 1280);
    }
    EXPECT_EQ(unreach, 6u) << "a burst of six";
    EXPECT_EQ(toobig, 10u) << "type 2 is outside the default ratemask";
    // Read after the loop, which has already added its own refusals; the next send must add
    // exactly one more.
    unsigned long limited = icmp6_stat(ICMP6_MIB_RATELIMITHOST);
    EXPECT_EQ(send_about("2001:db8:1::30", "2001:db8:1::2", 17, bytes(8), 1, 4), 0u);
    EXPECT_EQ(icmp6_stat(ICMP6_MIB_RATELIMITHOST), limited + 1);

    // A packet that arrived on the loopback device: neither limit applies.
    unsigned from_lo = 0;
    // Ten sends are more than a bucket of six could allow, so getting all ten shows that the limit
    // was not applied and not merely that it had room.
    for (int i = 0; i < 10; i++)
        from_lo += send_about("2001:db8:1::31", "2001:db8:1::2", 17, bytes(8), 1, 4, 0, PACKET_HOST,
                              init_net.loopback_dev);
    EXPECT_EQ(from_lo, 10u);

    // An error leaving through the loopback device is never limited.
    fib6_info *via_lo = mkroute(&init_net, "2001:db8:2::", 64, 1, init_net.loopback_dev);
    // This prefix is reached through the loopback device, so the errors do not pass the capturing
    // device. That is why they are counted with out_type and not through wire.
    ASSERT_EQ(add(&init_net, via_lo), 0);
    long p0 = out_type(1);
    for (int i = 0; i < 10; i++)
        send_about("2001:db8:2::5", "2001:db8:1::2", 17, bytes(8), 1, 4);
    EXPECT_EQ(out_type(1) - p0, 10);
    // The route must be out of the table before the test drops its own reference.
    EXPECT_EQ(del(&init_net, via_lo), 0);
    fib6_info_release(via_lo);

    // "ratelimit" 0 turns the per-destination limit off.
    init_net.ipv6.sysctl.icmpv6_time = 0;
    // The address is new to the limiter, but with the limit on it would still stop after six.
    unsigned free_run = 0;
    for (int i = 0; i < 10; i++)
        free_run += send_about("2001:db8:1::32", "2001:db8:1::2", 17, bytes(8), 1, 4);
    EXPECT_EQ(free_run, 10u);
}

TEST_F(icmp6_env, the_extension_quotes_128_bytes_then_the_interface_information)
{
    init_net.ipv6.sysctl.icmpv6_errors_extension_mask = 1;
    // The quoted packet is 40 + 20 = 60 bytes, well below the 128 that the extension format needs,
    // so the padding gets tested too.
    bytes payload(20, 0xab);
    ASSERT_EQ(send_about("2001:db8:1::40", "2001:db8:1::2", 17, payload, 1, 3), 1u);
    const bytes &m = wire.back();
    const u8 *icmp = &m[40];
    // Ensures that the padded quote and the start of the extension are there before they are read.
    ASSERT_GE(m.size(), 40u + 8 + 128 + 8);
    // 16 units of 8 bytes are 128. The receiver finds the extension by this length, so the padding
    // is counted with it.
    EXPECT_EQ(icmp[4], 16) << "the quote's length in 8-byte units";
    bytes sent = v6_packet("2001:db8:1::40", "2001:db8:1::2", 17, payload);
    EXPECT_EQ(std::memcmp(icmp + 8, sent.data(), sent.size()), 0);
    for (size_t i = sent.size(); i < 128; i++)
        EXPECT_EQ(icmp[8 + i], 0) << "zero padding at " << i;
    const u8 *ext = icmp + 8 + 128;
    // What remains is the 4-byte extension header plus one object. The object is 4 bytes of
    // header, 4 of index, 20 of address, 20 of name and 4 of MTU, 52 in all, which makes 56 here.
    unsigned ext_len = unsigned(m.size() - 40 - 8 - 128);
    EXPECT_EQ(ext[0], 0x20) << "version 2";
    // The extension's own checksum covers the whole structure.
    u32 sum = 0;
    // The stored checksum is part of the sum, so an intact structure folds to 0xffff. No
    // complement is taken here, unlike icmp6_sum, where the same outcome reads as 0.
    for (unsigned i = 0; i + 1 < ext_len; i += 2)
        sum += be16at(ext + i);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
    const u8 *obj = ext + 4;
    EXPECT_EQ(be16at(obj), ext_len - 4) << "one object";
    EXPECT_EQ(obj[2], 2) << "interface information";
    // Each of the four low bits announces one item. Their order in the object is fixed, which is
    // what makes the constant offsets below valid.
    EXPECT_EQ(obj[3], 0x0f) << "index, address, name and MTU";
    EXPECT_EQ(be32at(obj + 4), unsigned(dev->ifindex));
    EXPECT_EQ(be16at(obj + 8), 2u) << "address family IPv6";
    in6_addr me = a6("2001:db8:1::2");
    EXPECT_EQ(std::memcmp(obj + 12, me.s6_addr, 16), 0);
    // The 20 includes the length byte itself, so the name occupies the 19 bytes from offset 29 to
    // 47 and the MTU starts at 48.
    EXPECT_EQ(obj[28], 20) << "name sub-object length";
    EXPECT_EQ(std::strncmp(reinterpret_cast<const char *>(obj + 29), dev->name, 19), 0);
    EXPECT_EQ(be32at(obj + 48), dev->mtu);
    // The message's own checksum covers the extension as well, so it has to be computed after the
    // extension was appended.
    EXPECT_EQ(icmp6_sum(&m[8], &m[24], icmp, unsigned(m.size() - 40)), 0);

    // A time exceeded whose length byte is already set gets no extension.
    ASSERT_EQ(send_about("2001:db8:1::41", "2001:db8:1::2", 17, payload, 3, 0, 0x05000000), 1u);
    EXPECT_EQ(wire.back().size(), 40u + 8 + 40 + payload.size());
    // Without the setting, no extension either.
    init_net.ipv6.sysctl.icmpv6_errors_extension_mask = 0;
    ASSERT_EQ(send_about("2001:db8:1::42", "2001:db8:1::2", 17, payload, 1, 3), 1u);
    EXPECT_EQ(wire.back().size(), 40u + 8 + 40 + payload.size());
    // A zero length byte tells the receiver that no extension follows the quote.
    EXPECT_EQ(wire.back()[44], 0);
}

// ---- echo and input ------------------------------------------------------------------------------------

// An echo request from 2001:db8:1::1 to dst arriving on dev with route entry rt; the reply's
// source, or "" when none was sent.
std::string echo_reply_source(net_device *dev, rt6_info *rt, const char *dst, u8 type = 128)
{
    bytes echo = {type, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    skbuff *skb = rx6(v6_packet("2001:db8:1::1", dst, 58, echo), dev);
    // skb_dst_set hands a reference to the packet, and freeing the packet drops it. The extra hold
    // keeps the caller's entry alive over several calls.
    dst_hold(&rt->dst);
    skb_dst_set(skb, &rt->dst);
    // Data must start behind the 40 + 8 bytes of headers, at the echoed text. The transport header
    // set by rx6 still points to the ICMPv6 header, where the identifier is found.
    skb_pull(skb, 48);
    size_t before = wire.size();
    drop_reason r = icmpv6_echo_reply(skb);
    kfree_skb(skb);
    if (wire.size() == before)
        return "";
    const bytes &m = wire.back();
    EXPECT_EQ(r, SKB_CONSUMED);
    // An echo request (128) is answered by 129, an extended one by 161, which capture_xmit also
    // records.
    EXPECT_EQ(m[40], type == 128 ? 129 : 161);
    EXPECT_EQ(be16at(&m[44]), 0x1234u) << "identifier kept";
    EXPECT_EQ(std::memcmp(&m[48], "ping", 4), 0);
    char buf[64];
    int n = 0;
    // Prints all eight groups without shortening zeros, so expected strings have to be written out
    // as 2001:db8:1:0:0:0:0:2. The longest result is 39 characters and fits the buffer.
    for (int i = 0; i < 16; i += 2)
        n += std::snprintf(buf + n, sizeof(buf) - size_t(n), "%s%x", i ? ":" : "", be16at(&m[8 + i]));
    return buf;
}

TEST_F(icmp6_env, an_anycast_echo_is_answered_from_the_anycast_address_only_when_set)
{
    // A hand-made entry lets the test choose the flags. The address ::77 is never configured as
    // anycast; it counts as such because of RTF_ANYCAST on this entry.
    rt6_info *rt = ip6_dst_alloc(&init_net, dev, 0);
    ASSERT_NE(rt, nullptr);
    rt->rt6i_idev = in6_dev_get(dev);
    rt->rt6i_flags = RTF_ANYCAST;
    init_net.ipv6.sysctl.anycast_src_echo_reply = 0;
    EXPECT_EQ(echo_reply_source(dev, rt, "2001:db8:1::77"), "2001:db8:1:0:0:0:0:2") << "the route's choice";
    init_net.ipv6.sysctl.anycast_src_echo_reply = 1;
    EXPECT_EQ(echo_reply_source(dev, rt, "2001:db8:1::77"), "2001:db8:1:0:0:0:0:77");
    // anycast_src_echo_reply is still 1 here, so the test also shows that ignoring takes
    // precedence over the choice of source.
    init_net.ipv6.sysctl.icmpv6_echo_ignore_anycast = 1;
    EXPECT_EQ(echo_reply_source(dev, rt, "2001:db8:1::77"), "") << "ignored";
    dst_release(&rt->dst);
}

// A message into icmpv6_rcv as the protocol loop hands it over (data at the ICMPv6 header).
drop_reason feed_icmp(net_device *dev, rt6_info *rt, bytes msg, bool fix_sum = true)
{
    bytes pkt = v6_packet("2001:db8:1::1", "2001:db8:1::2", 58, msg);
    // The checksum sits in bytes 2 and 3 of the message, so a shorter message has no place for it.
    // Passing false keeps the bytes as given, for tests that want a wrong sum.
    if (fix_sum && msg.size() >= 4) {
        // The field has to be zero while the sum is computed, or its old contents would be counted
        // in.
        pkt[42] = pkt[43] = 0;
        u16 s = icmp6_sum(&pkt[8], &pkt[24], &pkt[40], unsigned(msg.size()));
        pkt[42] = u8(s >> 8);
        pkt[43] = u8(s);
    }
    skbuff *skb = rx6(pkt, dev);
    dst_hold(&rt->dst);
    skb_dst_set(skb, &rt->dst);
    // Moves the data to the ICMPv6 header. The handler takes over the packet, answered or dropped,
    // so nothing is freed here, unlike in echo_reply_source.
    skb_pull(skb, 40);
    return drop_reason(icmpv6_rcv(skb));
}

TEST_F(icmp6_env, input_checks_the_sum_and_refuses_extended_echo_unless_probing_is_on)
{
    rt6_info *rt = ip6_dst_alloc(&init_net, dev, 0);
    rt->rt6i_idev = in6_dev_get(dev);
    rt->rt6i_flags = RTF_LOCAL;
    // Starting values are kept because the counters carry over from other tests in the same
    // namespace.
    unsigned long in0 = icmp6_stat(ICMP6_MIB_INMSGS), err0 = icmp6_stat(ICMP6_MIB_INERRORS),
                  csum0 = icmp6_stat(ICMP6_MIB_CSUMERRORS);
    // Shorter than the header; a wrong sum.
    feed_icmp(dev, rt, bytes{128, 0, 0}, false);
    bytes bad = {128, 0, 0x12, 0x34, 0, 1, 0, 1};
    feed_icmp(dev, rt, bad, false);
    // Bad messages count as received as well as in error, so the three differences match.
    EXPECT_EQ(icmp6_stat(ICMP6_MIB_INMSGS) - in0, 2u);
    EXPECT_EQ(icmp6_stat(ICMP6_MIB_INERRORS) - err0, 2u);
    EXPECT_EQ(icmp6_stat(ICMP6_MIB_CSUMERRORS) - csum0, 2u) << "a 3-byte message cannot sum up either";
    EXPECT_TRUE(wire.empty());

    // A right echo request is answered; an extended one only with probing on.
    feed_icmp(dev, rt, bytes{128, 0, 0, 0, 0, 7, 0, 1, 1, 2, 3, 4});
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire.back()[40], 129);
    init_net.ipv4.sysctl_icmp_echo_enable_probe = 0;
    // The request is complete and has a right checksum, so the missing reply is due to the setting
    // and not to the input checks.
    feed_icmp(dev, rt, bytes{160, 0, 0, 0, 0, 7, 0, 1});
    EXPECT_EQ(wire.size(), 1u) << "extended echo is off";
    // This setting belongs to the saved IPv6 block, and TearDown restores it.
    init_net.ipv6.sysctl.icmpv6_echo_ignore_all = 1;
    feed_icmp(dev, rt, bytes{128, 0, 0, 0, 0, 7, 0, 1});
    EXPECT_EQ(wire.size(), 1u) << "echo_ignore_all";
    dst_release(&rt->dst);
}

TEST(icmpv6_errno, the_table_converts_types_and_codes)
{
    // fatal is the converter's return value and err what it stores. The rows include values beyond
    // the defined ones: code 7 of type 1 gives EPROTO and is fatal, while the types without a rule
    // of their own, 5 and 128, give EPROTO and are not.
    struct {
        u8 type, code;
        int err, fatal;
    } rows[] = {
        {1, 0, ENETUNREACH, 0}, {1, 1, EACCES, 1}, {1, 2, EHOSTUNREACH, 0}, {1, 3, EHOSTUNREACH, 0},
        {1, 4, ECONNREFUSED, 1}, {1, 5, EACCES, 1}, {1, 6, EACCES, 1},      {1, 7, EPROTO, 1},
        {2, 0, EMSGSIZE, 0},     {3, 0, EHOSTUNREACH, 0}, {3, 1, EHOSTUNREACH, 0}, {4, 0, EPROTO, 1},
        {4, 2, EPROTO, 1},       {5, 0, EPROTO, 0},  {128, 0, EPROTO, 0},
    };
    for (auto &r : rows) {
        // Starts at 0, which no row expects, so a conversion that stores nothing is noticed.
        int err = 0;
        EXPECT_EQ(icmpv6_err_convert(r.type, r.code, &err), r.fatal) << int(r.type) << "/" << int(r.code);
        EXPECT_EQ(err, r.err) << int(r.type) << "/" << int(r.code);
    }
}

// ---- ping over IPv6 ---------------------------------------------------------------------------------

sockaddr_in6 sin6_to(const char *addr, u32 scope = 0)
{
    // Port and flow information stay 0; a scope of 0 means that no interface is named.
    sockaddr_in6 s = {};
    s.sin6_family = AF_INET6;
    s.sin6_addr = a6(addr);
    s.sin6_scope_id = scope;
    return s;
}

TEST_F(icmp6_env, ping6_refuses_mapped_unscoped_and_conflicting_destinations_and_sends_its_own_identifier)
{
    // The group range is an IPv4 setting that ICMPv6 ping sockets share. It is not in the
    // fixture's saved block, so the test keeps the old limits and restores them at its end.
    auto range = init_net.ipv4.ping_group_range.range[0], range1 = init_net.ipv4.ping_group_range.range[1];
    init_net.ipv4.ping_group_range.range[0] = kgid_t(0);
    init_net.ipv4.ping_group_range.range[1] = kgid_t(2147483647);
    int fd = sock_test::__sys_socket(AF_INET6, SOCK_DGRAM, 58);
    ASSERT_GE(fd, 0);
    // The identifier 0x1234 is there to be replaced and the sequence number 9 to be kept; both are
    // checked on the sent message further down.
    bytes echo = {128, 0, 0, 0, 0x12, 0x34, 0, 9, 'x', 'y'};
    void *data = test_user::place(echo.data(), echo.size());
    struct row {
        const char *what;
        sockaddr_in6 to;
        // The length handed to the call, where 28 is the full sockaddr_in6 and 27 is one byte
        // short. A 0 makes the loop pass a null address, as a plain send on an unconnected socket
        // would.
        int len;
        int err;
    } rows[] = {
        {"IPv4-mapped", sin6_to("::ffff:c000:201"), 28, -EINVAL},
        {"link-local without scope", sin6_to("fe80::1"), 28, -EINVAL},
        {"27-byte address", sin6_to("2001:db8:1::1"), 27, -EINVAL},
        {"no address, unconnected", sin6_to("2001:db8:1::1"), 0, -EDESTADDRREQ},
    };
    for (auto &r : rows)
        EXPECT_EQ(sock_test::__sys_sendto(fd, data, echo.size(), 0, r.len ? sock_test::uput(r.to) : nullptr, r.len),
                  r.err)
            << r.what;
    // The length is still the full 28 bytes, so the refusal comes from the family and not from the
    // size check.
    sockaddr_in6 v4 = sin6_to("2001:db8:1::1");
    v4.sin6_family = AF_INET;
    EXPECT_EQ(sock_test::__sys_sendto(fd, data, echo.size(), 0, sock_test::uput(v4), 28), -EAFNOSUPPORT);
    bytes reply = {129, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(sock_test::__sys_sendto(fd, test_user::place(reply.data(), reply.size()), reply.size(), 0,
                                      sock_test::uput(sin6_to("2001:db8:1::1")), 28),
              -EINVAL)
        << "only echo requests";

    // The identifier is the socket's whatever the caller wrote; the sequence is the caller's.
    wire.clear();
    ASSERT_EQ(sock_test::__sys_sendto(fd, data, echo.size(), 0, sock_test::uput(sin6_to("2001:db8:1::1")), 28),
              int(echo.size()));
    sock *sk = sock_test::sock_of(fd);
    ASSERT_EQ(wire.size(), 1u);
    const bytes &m = wire[0];
    EXPECT_EQ(m[40], 128);
    // inet_sport holds the socket's identifier in network order, so it is converted before the
    // comparison with the value read from the wire.
    EXPECT_EQ(be16at(&m[44]), be16_to_cpu(be16{inet_sk(sk)->inet_sport}));
    EXPECT_NE(be16at(&m[44]), 0x1234u);
    EXPECT_EQ(be16at(&m[46]), 9u);
    // The checksum must be computed over the replaced identifier; one based on the caller's bytes
    // would not come out at 0.
    EXPECT_EQ(icmp6_sum(&m[8], &m[24], &m[40], unsigned(m.size() - 40)), 0);

    // Bound to one device, a scope naming another is refused.
    sk->sk_bound_dev_if = dev->ifindex;
    // The scope matters because fe80::1 is link-local. Adding 7 to the bound index gives a number
    // that cannot equal it.
    EXPECT_EQ(sock_test::__sys_sendto(fd, data, echo.size(), 0, sock_test::uput(sin6_to("fe80::1", u32(dev->ifindex + 7))),
                                      28),
              -EINVAL);
    // The binding is removed again, so the next send tests the buffer limit alone.
    sk->sk_bound_dev_if = 0;

    // A full send buffer fails at once.
    sk->sk_sndbuf = 0;
    EXPECT_EQ(sock_test::__sys_sendto(fd, data, echo.size(), 0, sock_test::uput(sin6_to("2001:db8:1::1")), 28),
              -EAGAIN);
    sock_test::close_now(fd);
    init_net.ipv4.ping_group_range.range[0] = range;
    init_net.ipv4.ping_group_range.range[1] = range1;
}

// ---- reassembly -----------------------------------------------------------------------------------

struct frag6_env : icmp6_env {
    // One local route entry shared by all fragments a test feeds; each packet takes its own
    // reference to it.
    rt6_info *rt = nullptr;
    void SetUp() override
    {
        icmp6_env::SetUp();
        rt = ip6_dst_alloc(&init_net, dev, 0);
        ASSERT_NE(rt, nullptr);
        rt->rt6i_idev = in6_dev_get(dev);
        rt->rt6i_flags = RTF_LOCAL;
    }
    void TearDown() override
    {
        // The entry refers to the device, so it is released before the base fixture removes that
        // device.
        if (rt)
            dst_release(&rt->dst);
        icmp6_env::TearDown();
    }
    // A fragment of id at offset (more fragments when more) carrying data, next header nh.
    static bytes frag(u32 id, unsigned offset, bool more, const bytes &data, u8 nh = 17, const char *src = "2001:db8:1::1",
                      const char *dst = "2001:db8:1::2")
    {
        // The payload starts with the 8-byte fragment header. The caller gives nh as the header
        // that the fragments carry, and 44 goes into the IPv6 header.
        bytes p(8 + data.size());
        p[0] = nh;
        p[2] = u8(offset >> 8);
        // The offset field counts 8-byte units but sits above three low bits, so the byte offset
        // can be stored as it is. Offset 1000 is 0x03e8: bytes 0x03 and 0xe8, or 0xe9 when more
        // fragments follow. Offsets must be multiples of 8, since the mask drops the rest.
        p[3] = u8((offset & 0xf8) | (more ? 1 : 0));
        p[4] = u8(id >> 24);
        p[5] = u8(id >> 16);
        p[6] = u8(id >> 8);
        p[7] = u8(id);
        std::memcpy(&p[8], data.data(), data.size());
        return v6_packet(src, dst, 44, p);
    }
    // The packet into the fragment handler as the protocol loop hands it over.
    int feed(const bytes &pkt, net_device *in = nullptr, skbuff **whole = nullptr, u16 cb_flags = 0)
    {
        // Returns the handler's result. On 1 the packet just fed in is the finished one and the
        // caller has it back, whichever fragment came last; any other result means that the
        // handler has kept or freed it.
        skbuff *skb = rx6(pkt, in ? in : dev);
        IP6CB(skb)->cb_flags = cb_flags;
        dst_hold(&rt->dst);
        skb_dst_set(skb, &rt->dst);
        skb_pull(skb, 40);
        int r = ipv6_frag_rcv(skb);
        if (r == 1) {
            // A caller that passes whole becomes the owner and has to free the packet; otherwise
            // it is freed here.
            if (whole)
                *whole = skb;
            else
                kfree_skb(skb);
        }
        return r;
    }
    static bytes data(unsigned n, u8 seed)
    {
        // The step of 3 makes a shifted copy visible, and different seeds tell the fragments
        // apart.
        bytes b(n);
        for (unsigned i = 0; i < n; i++)
            b[i] = u8(seed + i * 3);
        return b;
    }
};

TEST_F(frag6_env, an_atomic_fragment_goes_on_at_once)
{
    u64 oks = stat6(IPSTATS_MIB_REASMOKS);
    skbuff *skb = nullptr;
    ASSERT_EQ(feed(frag(1, 0, false, data(16, 1)), nullptr, &skb), 1);
    // An atomic fragment needs no queue: its header stays in the packet and is stepped over. The
    // next-header byte in use is therefore the first byte of the fragment header at offset 40, and
    // the transport header starts at 48.
    EXPECT_EQ(IP6CB(skb)->nexthdr_off, 40u) << "the fragment header's next-header byte";
    EXPECT_EQ(skb->transport_header - skb->network_header, 48);
    EXPECT_TRUE(IP6CB(skb)->cb_flags & IP6SKB_FRAGMENTED);
    EXPECT_EQ(stat6(IPSTATS_MIB_REASMOKS), oks + 1);
    kfree_skb(skb);
    // A reassembled packet carrying another fragment header is a header error at that header.
    u64 hdr = stat6(IPSTATS_MIB_INHDRERRORS);
    // The flag set on input stands for an earlier reassembly. The same bytes without it were
    // accepted above, so the refusal is due to the flag alone.
    EXPECT_EQ(feed(frag(2, 0, false, data(16, 1)), nullptr, nullptr, IP6SKB_FRAGMENTED), -1);
    EXPECT_EQ(stat6(IPSTATS_MIB_INHDRERRORS), hdr + 1);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0][40], 4);
    EXPECT_EQ(wire[0][41], 0);
    EXPECT_EQ(be32at(&wire[0][44]), 40u);
}

TEST_F(frag6_env, two_fragments_rebuild_the_packet_without_the_fragment_header)
{
    bytes a = data(1000, 5), b = data(500, 9);
    u64 oks = stat6(IPSTATS_MIB_REASMOKS);
    // -EINPROGRESS means the fragment was queued. The end of the packet is known now, but bytes 0
    // to 999 are still missing.
    EXPECT_EQ(feed(frag(10, 1000, false, b)), -EINPROGRESS) << "the last one first";
    skbuff *skb = nullptr;
    ASSERT_EQ(feed(frag(10, 0, true, a), nullptr, &skb), 1);
    EXPECT_EQ(stat6(IPSTATS_MIB_REASMOKS), oks + 1);
    const ipv6hdr *h = ipv6_hdr(skb);
    // The length is 1000 + 500; the 8-byte fragment header was taken out and is not counted.
    EXPECT_EQ(be16_to_cpu(h->payload_len), 1500u);
    EXPECT_EQ(h->nexthdr, 17) << "the fragment header's next header";
    // Back in the IPv6 header, because no other header is left in front of the data.
    EXPECT_EQ(IP6CB(skb)->nexthdr_off, 6u);
    bytes got(1500);
    ASSERT_EQ(skb_copy_bits(skb, int(skb_transport_offset(skb)), got.data(), 1500), 0);
    EXPECT_EQ(std::memcmp(got.data(), a.data(), 1000), 0);
    EXPECT_EQ(std::memcmp(got.data() + 1000, b.data(), 500), 0);
    // The size of the largest fragment as it arrived, headers included: 1048 bytes for the first
    // one against 548 for the second.
    EXPECT_EQ(IP6CB(skb)->max_frag_size, 40u + 8 + 1000);
    kfree_skb(skb);

    // In order, with a destination-options header before the fragment header: the last
    // fragment completes the packet and the options stay in front.
    bytes opts = {44, 0, 1, 4, 0, 0, 0, 0};
    // Puts 8 bytes of options between the IPv6 and the fragment header. The chain becomes 60, then
    // 44, then 17, and the payload length is recomputed because the packet has grown.
    auto with_opts = [&](unsigned offset, bool more, const bytes &d) {
        bytes f = frag(11, offset, more, d);
        bytes p(f.begin(), f.begin() + 40);
        p[6] = 60;
        p.insert(p.end(), opts.begin(), opts.end());
        p.insert(p.end(), f.begin() + 40, f.end());
        unsigned pl = unsigned(p.size() - 40);
        p[4] = u8(pl >> 8);
        p[5] = u8(pl);
        return p;
    };
    // feed assumes that the fragment header is at offset 40. Here it is at 48, and the byte that
    // names it is the first one of the options header, so both positions are set by hand.
    auto feed_after_opts = [&](const bytes &pkt, skbuff **whole) {
        skbuff *s = rx6(pkt, dev);
        s->transport_header = u16(s->network_header + 48);
        IP6CB(s)->nexthdr_off = 40;
        dst_hold(&rt->dst);
        skb_dst_set(s, &rt->dst);
        skb_pull(s, 48);
        int r = ipv6_frag_rcv(s);
        if (r == 1)
            *whole = s;
        return r;
    };
    skbuff *w = nullptr;
    EXPECT_EQ(feed_after_opts(with_opts(0, true, a), &w), -EINPROGRESS);
    ASSERT_EQ(feed_after_opts(with_opts(1000, false, b), &w), 1);
    h = ipv6_hdr(w);
    EXPECT_EQ(be16_to_cpu(h->payload_len), 8u + 1500);
    EXPECT_EQ(h->nexthdr, 60);
    // This byte held 44 on arrival. With the fragment header gone it has to be rewritten, or the
    // chain would point to a header that no longer exists.
    EXPECT_EQ(skb_network_header(w)[40], 17) << "the options now lead to UDP";
    EXPECT_EQ(IP6CB(w)->nexthdr_off, 40u);
    ASSERT_EQ(skb_copy_bits(w, int(skb_transport_offset(w)), got.data(), 1500), 0);
    // 40 bytes of IPv6 header and 8 of options remain in front of the data.
    EXPECT_EQ(skb_transport_offset(w) - skb_network_offset(w), 48);
    EXPECT_EQ(std::memcmp(got.data(), a.data(), 1000), 0);
    EXPECT_EQ(std::memcmp(got.data() + 1000, b.data(), 500), 0);
    kfree_skb(w);
}

TEST_F(frag6_env, bad_lengths_draw_parameter_problems_at_their_fields)
{
    u64 fails = stat6(IPSTATS_MIB_REASMFAILS), hdr = stat6(IPSTATS_MIB_INHDRERRORS);
    // Not a multiple of 8 before the last fragment: the payload length field.
    EXPECT_EQ(feed(frag(20, 0, true, data(1001, 1))), -1);
    // Past 65535: the fragment offset field.
    EXPECT_EQ(feed(frag(21, 65528, false, data(16, 1))), -1);
    // A first fragment ending inside the TCP header: incomplete chain, pointer 0.
    EXPECT_EQ(feed(frag(22, 0, true, data(16, 1), 6)), -1);
    // One message per case, in order. 1001 is one byte over a multiple of 8. 65528 + 16 = 65544
    // exceeds the largest payload. A TCP header needs at least 20 bytes and the third fragment
    // holds 16.
    ASSERT_EQ(wire.size(), 3u);
    struct {
        u8 code;
        // Pointers count from the start of the offending packet: 4 is the payload length in the
        // IPv6 header, and 42 is the offset field 2 bytes into the fragment header. The incomplete
        // chain is code 3.
        u32 pointer;
    } want[] = {{0, 4}, {0, 42}, {3, 0}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(wire[size_t(i)][40], 4) << i;
        EXPECT_EQ(wire[size_t(i)][41], want[i].code) << i;
        EXPECT_EQ(be32at(&wire[size_t(i)][44]), want[i].pointer) << i;
    }
    // All three count as header errors, but the third adds no reassembly failure.
    EXPECT_EQ(stat6(IPSTATS_MIB_REASMFAILS), fails + 2) << "the queues of the first two were killed";
    EXPECT_EQ(stat6(IPSTATS_MIB_INHDRERRORS), hdr + 3);
    // A UDP header within the first fragment is enough.
    EXPECT_EQ(feed(frag(23, 0, true, data(8, 1), 17)), -EINPROGRESS);
}

TEST_F(frag6_env, a_duplicate_is_dropped_and_an_overlap_kills_the_queue)
{
    EXPECT_EQ(feed(frag(30, 0, true, data(1000, 1))), -EINPROGRESS);
    EXPECT_EQ(feed(frag(30, 0, true, data(1000, 1))), -EINVAL) << "the duplicate";
    // These 8 bytes follow directly on the first 1000. Completing the packet proves that the
    // duplicate left the earlier data in place.
    EXPECT_EQ(feed(frag(30, 1000, false, data(8, 2))), 1) << "the queue survived it";

    u64 fails = stat6(IPSTATS_MIB_REASMFAILS), overlaps = stat6(IPSTATS_MIB_REASM_OVERLAPS);
    EXPECT_EQ(feed(frag(31, 0, true, data(1000, 1))), -EINPROGRESS);
    // The first fragment covers bytes 0 to 999 and this one starts at 992, so 8 bytes overlap.
    // Unlike an exact duplicate, that discards everything collected so far.
    EXPECT_EQ(feed(frag(31, 992, false, data(100, 2))), -EINVAL);
    EXPECT_EQ(stat6(IPSTATS_MIB_REASMFAILS), fails + 1);
    EXPECT_EQ(stat6(IPSTATS_MIB_REASM_OVERLAPS), overlaps + 1);
    // Had the old queue survived, this fragment would have completed it and returned 1.
    EXPECT_EQ(feed(frag(31, 1000, false, data(8, 2))), -EINPROGRESS) << "a new queue";
}

TEST_F(frag6_env, link_local_queues_are_per_interface)
{
    testdev::config c2;
    c2.flags = IFF_NOARP;
    net_device *dev2 = open_dev(c2, "ic6b%d");
    ASSERT_NE(dev2, nullptr);
    EXPECT_EQ(feed(frag(40, 0, true, data(8, 1), 17, "fe80::1", "fe80::2"), dev), -EINPROGRESS);
    // Same addresses and identification as before, and the offset fits; a shared queue would have
    // been complete here.
    EXPECT_EQ(feed(frag(40, 8, false, data(8, 2), 17, "fe80::1", "fe80::2"), dev2), -EINPROGRESS)
        << "another interface, another queue";
    EXPECT_EQ(feed(frag(41, 0, true, data(8, 1)), dev), -EINPROGRESS);
    EXPECT_EQ(feed(frag(41, 8, false, data(8, 2)), dev2), 1) << "global destinations share one queue";
    // The queue of the first device still lacked its second half, so the fragment on the other
    // device had not touched it.
    EXPECT_EQ(feed(frag(40, 8, false, data(8, 2), 17, "fe80::1", "fe80::2"), dev), 1);
    net_test::remove_dev(dev2);
}

// Expires the queue of id (from 2001:db8:1::1 to 2001:db8:1::2) as its timer would.
void expire_queue(u32 id)
{
    // Zeroed first, since the whole key is compared and not just the fields set below. With no
    // interface given it matches queues of global addresses, not link-local ones, which are kept
    // per interface.
    ipv6_frag_key k = {};
    in6_addr s = a6("2001:db8:1::1"), d = a6("2001:db8:1::2");
    std::memcpy(k.saddr, s.s6_addr, 16);
    std::memcpy(k.daddr, d.s6_addr, 16);
    k.id = cpu_to_be32(id).raw;
    inet_frag_queue *q = inet_frag_find(init_net.ipv6.fqdir, &k);
    ASSERT_NE(q, nullptr);
    // Succeeds only when the timer was pending. Stopping it first ensures that the expiry handler
    // runs once, from here, and not a second time later.
    ASSERT_TRUE(timer_delete(&q->timer));
    ip6_frag_expire(&q->timer);
}

TEST_F(frag6_env, expiry_answers_with_time_exceeded_only_when_the_first_fragment_came)
{
    u64 fails = stat6(IPSTATS_MIB_REASMFAILS), timeouts = stat6(IPSTATS_MIB_REASMTIMEOUT);
    EXPECT_EQ(feed(frag(50, 8, false, data(8, 2))), -EINPROGRESS);
    expire_queue(50);
    EXPECT_TRUE(wire.empty()) << "later fragments only: nothing to quote";
    EXPECT_EQ(feed(frag(51, 0, true, data(8, 1))), -EINPROGRESS);
    expire_queue(51);
    // The first fragment holds the original headers, so there is a packet to quote in the error.
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0][40], 3);
    EXPECT_EQ(wire[0][41], 1) << "fragment reassembly time exceeded";
    // Both expiries are counted, although only one was answered.
    EXPECT_EQ(stat6(IPSTATS_MIB_REASMFAILS), fails + 2);
    EXPECT_EQ(stat6(IPSTATS_MIB_REASMTIMEOUT), timeouts + 2);
    // Waits for callbacks already handed to RCU, so deferred frees of the expired queues do not
    // run into the teardown.
    rcu_barrier();
}

TEST_F(frag6_env, at_a_high_threshold_of_0_every_fragment_fails)
{
    // The threshold lives in the fragment directory and not in the settings the fixture saves, so
    // the test restores it itself.
    long high = init_net.ipv6.fqdir->high_thresh;
    init_net.ipv6.fqdir->high_thresh = 0;
    u64 fails = stat6(IPSTATS_MIB_REASMFAILS);
    EXPECT_EQ(feed(frag(60, 0, true, data(8, 1))), -1);
    EXPECT_EQ(stat6(IPSTATS_MIB_REASMFAILS), fails + 1);
    init_net.ipv6.fqdir->high_thresh = high;
}

// ---- route exceptions -----------------------------------------------------------------------------

struct exc_env : icmp6_env {
    // A route to 2001:db8:9::/64 through the gateway 2001:db8:1::1. Exceptions learned toward that
    // prefix hang off its next hop, where the tests count them.
    fib6_info *via = nullptr;
    void SetUp() override
    {
        icmp6_env::SetUp();
        // The gateway is reachable through the /64 route that the base fixture adds, so the base
        // SetUp has to come first.
        via = mkroute(&init_net, "2001:db8:9::", 64, 1, dev, "2001:db8:1::1");
        ASSERT_EQ(add(&init_net, via), 0);
    }
    void TearDown() override
    {
        if (via) {
            del(&init_net, via);
            fib6_info_release(via);
        }
        icmp6_env::TearDown();
    }
    // Looks up the route as a sender would. The result carries a reference that the caller must
    // drop or hand on.
    static dst_entry *out_route(const in6_addr &d)
    {
        flowi6 fl6 = {};
        fl6.daddr = d;
        return ip6_route_output(&init_net, nullptr, &fl6);
    }
    // Learns mtu toward d as an ICMPv6 "too big" would.
    static void too_big(const in6_addr &d, u32 mtu)
    {
        // Looked up anew each time: after a first update this returns the clone with the learned
        // MTU, so later updates act on what a real sender would be using.
        dst_entry *dst = out_route(d);
        ipv6hdr h = {};
        h.daddr = d;
        h.saddr = a6("2001:db8:1::2");
        // The exception is filed under the header's destination, so the header must name the same
        // d as the lookup.
        __ip6_rt_update_pmtu(dst, nullptr, &h, mtu, false);
        dst_release(dst);
    }
    static unsigned mtu_to(const in6_addr &d)
    {
        dst_entry *dst = out_route(d);
        unsigned m = dst_mtu(dst);
        dst_release(dst);
        return m;
    }
};

TEST_F(exc_env, a_smaller_mtu_replaces_the_exception_and_1279_or_larger_ones_are_ignored)
{
    in6_addr d = a6("2001:db8:9::5");
    EXPECT_EQ(mtu_to(d), 1500u);
    too_big(d, 1279);
    // 1279 is below the IPv6 minimum of 1280, so it creates no exception at all.
    EXPECT_EQ(fib6_nh_exception_count(via->fib6_nh), 0u);
    too_big(d, 1400);
    EXPECT_EQ(mtu_to(d), 1400u);
    too_big(d, 1450);
    EXPECT_EQ(mtu_to(d), 1400u) << "a path MTU never grows this way";
    too_big(d, 1300);
    EXPECT_EQ(mtu_to(d), 1300u);
    EXPECT_EQ(fib6_nh_exception_count(via->fib6_nh), 1u) << "replaced, not added";
    dst_entry *dst = out_route(d);
    rt6_info *rt = container_of(dst, rt6_info, dst);
    EXPECT_EQ(rt->rt6i_flags & (RTF_CACHE | RTF_MODIFIED | RTF_EXPIRES), RTF_CACHE | RTF_MODIFIED | RTF_EXPIRES);
    // The signed difference of the two stamps stays right even when the jiffies counter wraps.
    long left = long(rt->dst.expires - jiffies);
    // Allows for up to one second between learning the MTU and this check.
    EXPECT_GT(left, long(init_net.ipv6.sysctl.ip6_rt_mtu_expires) - HZ);
    EXPECT_LE(left, long(init_net.ipv6.sysctl.ip6_rt_mtu_expires));
    dst_release(dst);
    // Another destination is unaffected; the route itself keeps its MTU.
    EXPECT_EQ(mtu_to(a6("2001:db8:9::6")), 1500u);
}

TEST_F(exc_env, one_bucket_keeps_five_to_nine_exceptions_the_oldest_go_first)
{
    // Destinations that share a bucket under this boot's key.
    std::vector<in6_addr> same;
    in6_addr first = a6("2001:db8:9::1000");
    // The hash is keyed at random, so no fixed list of colliding addresses would work; the test
    // searches for them instead.
    u32 want = rt6_exception_hash(&first);
    same.push_back(first);
    // The limit ends the search if collisions are too rare. Only bytes 12 to 14 vary, all in the
    // host part, so the candidates stay inside the /64 of the route.
    for (unsigned i = 1; same.size() < 12 && i < 2000000; i++) {
        in6_addr a = first;
        a.s6_addr[12] = u8(i >> 16);
        a.s6_addr[13] = u8(i >> 8);
        a.s6_addr[14] = u8(i);
        if (rt6_exception_hash(&a) == want)
            same.push_back(a);
    }
    ASSERT_EQ(same.size(), 12u);
    for (size_t i = 0; i < same.size(); i++) {
        too_big(same[i], 1400);
        // Stamps must differ for "oldest" to mean anything.
        jiffies_64 = jiffies_64 + 1;
    }
    unsigned kept = fib6_nh_exception_count(via->fib6_nh);
    // The depth at which a bucket starts to evict is not a fixed number, so the test accepts a
    // range instead of one value.
    EXPECT_GE(kept, 5u);
    EXPECT_LE(kept, 9u);
    EXPECT_EQ(mtu_to(same.back()), 1400u) << "the newest stays";
    EXPECT_EQ(mtu_to(same.front()), 1500u) << "the oldest went";
    unsigned present = 0;
    for (auto &a : same)
        present += mtu_to(a) == 1400u;
    // The stored count and the lookups must agree: an evicted destination falls back to 1500, a
    // kept one still reports 1400.
    EXPECT_EQ(present, kept);
}

TEST_F(exc_env, a_device_mtu_change_raises_routes_that_followed_the_device_only)
{
    fib6_info *r1500 = mkroute(&init_net, "2001:db8:a::", 64, 1, dev);
    // Equal to the device's MTU, which is what marks the route as following the device. The other
    // route's 1400 is a limit of its own.
    fib6_metric_set(r1500, vorel::RTAX_MTU, 1500);
    fib6_info *r1400 = mkroute(&init_net, "2001:db8:b::", 64, 1, dev);
    fib6_metric_set(r1400, vorel::RTAX_MTU, 1400);
    ASSERT_EQ(add(&init_net, r1500), 0);
    ASSERT_EQ(add(&init_net, r1400), 0);
    // An exception that followed the device too, and a smaller one.
    too_big(a6("2001:db8:9::7"), 1500 - 1);
    // Called directly with the new value, as for a change of the device from 1500 to 9000.
    rt6_mtu_change(dev, 9000);
    EXPECT_EQ(fib6_metric_get(r1500, vorel::RTAX_MTU), 9000u);
    EXPECT_EQ(fib6_metric_get(r1400, vorel::RTAX_MTU), 1400u);
    EXPECT_EQ(fib6_metric_get(via, vorel::RTAX_MTU), 0u) << "no MTU of its own, none given";
    // 1499 is one below the old device MTU, so it came from the path and says nothing about the
    // device. Raising it would bring back packets that are too big for that path.
    EXPECT_EQ(mtu_to(a6("2001:db8:9::7")), 1499u) << "a learned smaller MTU stays";
    del(&init_net, r1500);
    del(&init_net, r1400);
    fib6_info_release(r1500);
    fib6_info_release(r1400);
}

TEST_F(exc_env, a_redirect_lookup_accepts_only_the_current_first_hop)
{
    flowi6 fl6 = {};
    fl6.daddr = a6("2001:db8:9::8");
    fl6.flowi6_oif = dev->ifindex;
    in6_addr router = a6("2001:db8:1::1"), other = a6("2001:db8:1::99");
    // Both lookups use the same flow and differ in the router that claims to send the redirect.
    // The route's gateway matches the first and not the second.
    dst_entry *ok = ip6_route_redirect(&init_net, &fl6, nullptr, &router);
    dst_entry *no = ip6_route_redirect(&init_net, &fl6, nullptr, &other);
    EXPECT_EQ(container_of(ok, rt6_info, dst)->from, via);
    EXPECT_TRUE(container_of(no, rt6_info, dst)->rt6i_flags & RTF_REJECT) << "the null entry";
    // Both results carry a reference, the null entry included, so both are released.
    dst_release(ok);
    dst_release(no);
}

TEST_F(exc_env, after_the_final_flush_a_late_update_is_refused)
{
    in6_addr d = a6("2001:db8:9::9");
    too_big(d, 1400);
    EXPECT_EQ(fib6_nh_exception_count(via->fib6_nh), 1u);
    // Without a route entry to limit it, the flush clears everything under the next hop and closes
    // it to later insertions, which the call below demonstrates.
    fib6_nh_flush_exceptions(via->fib6_nh, nullptr);
    EXPECT_EQ(fib6_nh_exception_count(via->fib6_nh), 0u);
    EXPECT_EQ(mtu_to(d), 1500u);
    // Put together by hand from the route, in place of the result of a table lookup.
    fib6_result res = {via->fib6_nh, via, via->fib6_flags, via->fib6_type};
    dst_entry *dst = out_route(d);
    rt6_info *clone = ip6_dst_alloc(&init_net, dev, 0);
    ASSERT_NE(clone, nullptr);
    // A host entry for d, a /128, like the clones an MTU update creates.
    clone->rt6i_dst.addr = d;
    clone->rt6i_dst.plen = 128;
    EXPECT_EQ(rt6_insert_exception(clone, &res), -EINVAL);
    // The refused clone was not taken over, so it still belongs to the test and is freed here.
    dst_release_immediate(&clone->dst);
    dst_release(dst);
}

} // namespace

namespace {

TEST_F(exc_env, a_link_failure_reports_the_address_and_removes_the_clone)
{
    in6_addr d = a6("2001:db8:9::11");
    too_big(d, 1400);
    ASSERT_EQ(fib6_nh_exception_count(via->fib6_nh), 1u);
    // The reference from this lookup goes to the packet below and is dropped when the packet is
    // freed, so there is no separate release.
    dst_entry *dst = out_route(d);
    ASSERT_TRUE(container_of(dst, rt6_info, dst)->rt6i_flags & RTF_CACHE) << "the clone";
    // A packet from a neighbour on the link toward d that could not be delivered.
    skbuff *skb = rx6(v6_packet("2001:db8:1::51", "2001:db8:9::11", 17, bytes(8)), dev);
    skb_dst_set(skb, dst);
    wire.clear();
    // Reached through the entry's operations, the way the neighbour code reports a failed
    // resolution. The packet still holds the clone, so the entry stays valid while it is being
    // removed from the exceptions.
    dst->ops->link_failure(skb);
    kfree_skb(skb);
    EXPECT_EQ(fib6_nh_exception_count(via->fib6_nh), 0u);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0][40], 1);
    EXPECT_EQ(wire[0][41], 3) << "address unreachable";
    // With the clone gone the next lookup uses the route itself, so the learned 1400 is forgotten
    // too.
    EXPECT_EQ(mtu_to(d), 1500u);
}

} // namespace
