// PTP frame classification: event messages over IPv4, IPv6 and Ethernet, directly and behind one
// VLAN tag, and every near miss (general-message port, fragments, general message types, other
// protocols, frames cut short), each read from its link header whether the data pointer is at
// that header (transmit) or past it (receive); then the header's position and the sync test.
#include "net/skb_env.h"

#include <vorel/ptp_classify.h>
#include <vorel/skbuff.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using skb_test::bytes;

struct ptp_env : skb_test::skb_env {
    void SetUp() override
    {
        skb_env::SetUp();
        static bool built;
        if (!built) {
            built = true;
            ptp_classifier_init();
        }
    }
};

void put16(bytes &b, size_t at, u16 v)
{
    b[at] = u8(v >> 8);
    b[at + 1] = u8(v);
}

// The 34-byte PTP header: message type (with the transport-specific nibble), version.
bytes ptp_header(u8 msgtype, u8 version, u8 v1_control = 0xff)
{
    bytes h(34, 0);
    h[0] = u8(0x10 | msgtype);
    h[1] = version;
    h[32] = v1_control;
    return h;
}

bytes eth(u16 type, bool vlan, u16 inner)
{
    bytes e(12, 0x02);
    e.resize(vlan ? 18 : 14);
    put16(e, 12, vlan ? 0x8100 : type);
    if (vlan) {
        put16(e, 14, 0x0005);
        put16(e, 16, inner);
    }
    return e;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

bytes udp(u16 dport)
{
    bytes u(8, 0);
    put16(u, 0, 1234);
    put16(u, 2, dport);
    return u;
}

bytes ipv4(u8 proto, u16 frag, unsigned int ihl = 5)
{
    bytes h(4 * ihl, 0);
    h[0] = u8(0x40 | ihl);
    put16(h, 6, frag);
    h[8] = 64;
    h[9] = proto;
    return h;
}

bytes ipv6(u8 next)
{
    bytes h(40, 0);
    h[0] = 0x60;
    h[6] = next;
    h[7] = 64;
    return h;
}

bytes v4_frame(bool vlan, u16 dport, u16 frag = 0, u8 proto = 17, unsigned int ihl = 5, u8 msg = 0, u8 ver = 2)
{
    return cat({eth(0x0800, vlan, 0x0800), ipv4(proto, frag, ihl), udp(dport), ptp_header(msg, ver)});
}
bytes v6_frame(bool vlan, u16 dport, u8 next = 17, u8 msg = 0)
{
    return cat({eth(0x86dd, vlan, 0x86dd), ipv6(next), udp(dport), ptp_header(msg, 2)});
}
bytes l2_frame(bool vlan, u8 msg, u8 ver = 2)
{
    return cat({eth(0x88f7, vlan, 0x88f7), ptp_header(msg, ver)});
}

bytes cut(bytes b, size_t n)
{
    b.resize(n);
    return b;
}

// The frame in a packet whose link header is at its MAC header; data there or past it.
skbuff *frame_packet(const bytes &f, bool rx)
{
    skbuff *skb = alloc_skb(64 + unsigned(f.size()), GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb_reset_mac_header(skb);
    if (rx)
        skb_pull(skb, 14);
    return skb;
}

struct ptp_row {
    const char *what;
    bytes frame;
    u32 cls;
    int header_at; // from the link header, -1: none
};

TEST_F(ptp_env, frames_classify_from_their_link_header)
{
    std::vector<ptp_row> rows = {
        {"IPv4 event port, version 2", v4_frame(false, 319), 0x12, 14 + 20 + 8},
        {"IPv4 event port, version 1", v4_frame(false, 319, 0, 17, 5, 0, 1), 0x11, 42},
        {"IPv4 with options", v4_frame(false, 319, 0, 17, 7), 0x12, 14 + 28 + 8},
        {"IPv4 more-fragments bit only", v4_frame(false, 319, 0x2000), 0x12, 42},
        {"IPv4 general port 320", v4_frame(false, 320), 0, -1},
        {"IPv4 later fragment", v4_frame(false, 319, 0x0001), 0, -1},
        {"IPv4 TCP", v4_frame(false, 319, 0, 6), 0, -1},
        {"IPv6 event port", v6_frame(false, 319), 0x22, 14 + 48},
        {"IPv6 general port", v6_frame(false, 320), 0, -1},
        {"IPv6 not UDP", v6_frame(false, 319, 6), 0, -1},
        {"Ethernet event message", l2_frame(false, 0x3), 0x42, 14},
        {"Ethernet general message", l2_frame(false, 0x8), 0, -1},
        {"VLAN Ethernet event message", l2_frame(true, 0x0), 0xc2, 18},
        {"VLAN Ethernet general message 0x8", l2_frame(true, 0x8), 0, -1},
        {"VLAN Ethernet general message 0xb", l2_frame(true, 0xb), 0, -1},
        {"VLAN IPv4 event port", v4_frame(true, 319), 0x92, 18 + 20 + 8},
        {"VLAN IPv4 general port", v4_frame(true, 320), 0, -1},
        {"VLAN IPv4 later fragment", v4_frame(true, 319, 0x0100), 0, -1},
        {"VLAN IPv6 event port", v6_frame(true, 319), 0xa2, 18 + 48},
        {"VLAN IPv6 general port", v6_frame(true, 320), 0, -1},
        {"VLAN of ARP", cat({eth(0x8100, true, 0x0806), bytes(28, 0)}), 0, -1},
        {"ARP", cat({eth(0x0806, false, 0), bytes(28, 0)}), 0, -1},
        {"IPv4 cut in its UDP header", cut(v4_frame(false, 319), 14 + 20 + 3), 0, -1},
        {"IPv6 cut before its PTP header", cut(v6_frame(false, 319), 62), 0, -1},
        {"link header only", eth(0x88f7, false, 0), 0, -1},
        {"six bytes", bytes(6, 0x88), 0, -1},
    };
    for (const ptp_row &r : rows) {
        for (bool rx : {false, true}) {
            if (rx && r.frame.size() < 14)
                continue;
            skbuff *skb = frame_packet(r.frame, rx);
            EXPECT_EQ(ptp_classify_raw(skb), r.cls) << r.what << (rx ? " (receive)" : " (transmit)");
            u8 *h = ptp_parse_header(skb, r.cls);
            if (r.header_at < 0)
                EXPECT_EQ(h, nullptr) << r.what;
            else
                EXPECT_EQ(h, skb_mac_header(skb) + r.header_at) << r.what;
            kfree_skb(skb);
        }
    }
}

TEST_F(ptp_env, the_header_must_lie_whole_in_the_frame_and_sync_is_message_type_0)
{
    // A class that promises more than the frame holds gives no header.
    bytes f = v4_frame(false, 319);
    f.resize(f.size() - 1);
    skbuff *skb = frame_packet(f, true);
    EXPECT_EQ(ptp_parse_header(skb, 0x12), nullptr);
    EXPECT_FALSE(ptp_msg_is_sync(skb, 0x12));
    EXPECT_EQ(ptp_parse_header(skb, 0x02), nullptr); // no transport in the class
    kfree_skb(skb);

    struct row {
        bytes frame;
        bool sync;
    } rows[] = {
        {l2_frame(false, 0x0), true},
        {l2_frame(false, 0x1), false},
        {v4_frame(false, 319, 0, 17, 5, 0x0), true},
        {v4_frame(false, 319, 0, 17, 5, 0x2), false},
        // Version 1: the control byte (offset 32) says sync (0) or not.
        {cat({eth(0x0800, false, 0), ipv4(17, 0), udp(319), ptp_header(0x5, 1, 0x0)}), true},
        {cat({eth(0x0800, false, 0), ipv4(17, 0), udp(319), ptp_header(0x0, 1, 0x1)}), false},
    };
    for (const row &r : rows) {
        skbuff *s = frame_packet(r.frame, true);
        u32 cls = ptp_classify_raw(s);
        EXPECT_NE(cls, 0u);
        EXPECT_EQ(ptp_msg_is_sync(s, cls), r.sync);
        kfree_skb(s);
    }
}

} // namespace
