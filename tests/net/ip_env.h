// The IPv4 packet-path tests' helpers: the inet family started once per program (whichever
// test file comes first), and IPv4 datagrams built byte by byte with their checksum, so that
// every expected value comes from the header text rather than from the code under test.
#pragma once

#include "net/net_env.h"
#include "net/nl_env.h"
#include "net/sock_env.h"

#include <vorel/ip.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>

#include <cstring>
#include <vector>

namespace ip_test {

using namespace vorel;

// The inet family's start-up, once: it allocates the namespaces' statistics blocks, which is
// how a second caller knows it already ran.
inline void inet_start()
{
    if (!init_net.ipv4.ipv4_hdr)
        ASSERT_EQ(sysctl_ipv4_init(), 0);
    ASSERT_EQ(inet_init(), 0);
}

inline void ensure_inet()
{
    sock_test::ensure_socket_layer();
    nl_test::ensure_netlink_family();
    // The blackhole device, which routes move to when their device goes, is made at start-up
    // (once, whoever asks first).
    ASSERT_EQ(blackhole_netdev_init(), 0);
    if (!init_net.ipv4.mib.ip_statistics) {
        net_test::start_up(inet_start);
        EXPECT_NE(init_net.ipv4.mib.ip_statistics, nullptr);
    }
}

inline u32 addr(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }
inline u32 wire_addr(u8 a, u8 b, u8 c, u8 d)
{
    u8 raw[4] = {a, b, c, d};
    u32 v;
    std::memcpy(&v, raw, 4);
    return v;
}

// The RFC 791 checksum of a header, by 16-bit big-endian words (an independent sum).
inline u16 model_csum(const u8 *h, unsigned len)
{
    u32 sum = 0;
    for (unsigned i = 0; i + 1 < len; i += 2)
        sum += u32(h[i]) << 8 | h[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

struct dgram {
    u8 version = 4;
    u8 ihl = 0; // 0: from the options
    u8 tos = 0;
    int tot_len = -1; // -1: the real length
    u16 id = 0x1234;
    u16 frag = 0;
    u8 ttl = 64;
    u8 proto = 253;
    u32 saddr = wire_addr(127, 0, 0, 1);
    u32 daddr = wire_addr(127, 0, 0, 1);
    std::vector<u8> opts;
    std::vector<u8> payload;
    bool bad_csum = false;
};

inline std::vector<u8> dgram_bytes(const dgram &d)
{
    unsigned hl = 20 + unsigned(d.opts.size());
    std::vector<u8> b(hl + d.payload.size());
    unsigned ihl = d.ihl ? d.ihl : hl / 4;
    unsigned tot = d.tot_len >= 0 ? unsigned(d.tot_len) : unsigned(b.size());
    b[0] = u8(d.version << 4 | (ihl & 0xf));
    b[1] = d.tos;
    b[2] = u8(tot >> 8);
    b[3] = u8(tot);
    b[4] = u8(d.id >> 8);
    b[5] = u8(d.id);
    b[6] = u8(d.frag >> 8);
    b[7] = u8(d.frag);
    b[8] = d.ttl;
    b[9] = d.proto;
    std::memcpy(&b[12], &d.saddr, 4);
    std::memcpy(&b[16], &d.daddr, 4);
    if (!d.opts.empty())
        std::memcpy(&b[20], d.opts.data(), d.opts.size());
    unsigned csum_len = ihl * 4 <= hl ? ihl * 4 : hl;
    u16 c = model_csum(b.data(), csum_len);
    if (d.bad_csum)
        c ^= 0x0101;
    b[10] = u8(c >> 8);
    b[11] = u8(c);
    if (!d.payload.empty())
        std::memcpy(&b[hl], d.payload.data(), d.payload.size());
    return b;
}

// A received packet holding bytes, data and network header at its start, on dev.
inline skbuff *rx_packet(const std::vector<u8> &bytes, net_device *dev, unsigned headroom = 64)
{
    skbuff *skb = alloc_skb(headroom + unsigned(bytes.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, int(headroom));
    std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x0800);
    skb->pkttype = PACKET_HOST;
    return skb;
}

inline u64 ip_stat(net *n, int field) { return net_mib(n)->ip_statistics->mibs[field]; }

} // namespace ip_test
