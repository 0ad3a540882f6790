// The flow dissector on packets built here byte by byte: TCP over IPv4 in both directions
// (keys and equal flow hashes), IPv4 fragments, chains of IPv6 extension headers at the
// header limit, three VLAN tags, the payload offset of TCP segments, GRE keys, truncated
// headers at every length, the dissector set-up's fatal checks and the refused program slot.
#include "net/skb_env.h"

#include <vorel/errno.h>
#include <vorel/net_namespace.h>

#include <initializer_list>

namespace {

using namespace vorel;
using namespace skb_test;

using flow_dissect = skb_env;

// Header builders, each appending to a byte string.
struct frame {
    // Holds the packet in wire order. The builders return the frame itself, so a chain of calls
    // reads like the header stack. Nothing ties one header to the next: the caller has to pass a
    // protocol number and lengths that match what it appends afterwards.
    bytes b;
    frame &raw(std::initializer_list<u8> v)
    {
        b.insert(b.end(), v);
        return *this;
    }
    // Splits by shifting, so the result is big-endian on any host: 0x1234 appends 0x12, 0x34. Bits
    // above the low 16 are dropped by the casts.
    frame &u16be(unsigned v) { return raw({u8(v >> 8), u8(v)}); }
    // Appends a 20-byte header without options and with a zero checksum. payload goes only into
    // the total length field and adds no bytes; its default of 20 fits a bare TCP header. frag is
    // the whole flags-and-offset word: 0x4000 is don't fragment, 0x2000 more fragments, and the
    // low 13 bits count units of 8 bytes.
    frame &ipv4(u8 proto, std::initializer_list<u8> src, std::initializer_list<u8> dst, unsigned frag = 0,
                unsigned payload = 20)
    {
        u16be(0x4500).u16be(20 + payload).u16be(0x1234).u16be(frag).raw({64, proto, 0, 0});
        raw(src);
        return raw(dst);
    }
    // Appends the fixed 40-byte header. The two addresses differ only in their last byte, and
    // payload must include the extension headers. The 20-bit label is spread over three bytes, the
    // first sharing its upper half with the traffic class: 0xabcde gives 0x0a, 0xbc, 0xde.
    frame &ipv6(u8 next, unsigned payload, u8 src_last, u8 dst_last, u32 label = 0)
    {
        raw({0x60, u8(label >> 16 & 0x0f), u8(label >> 8), u8(label)}).u16be(payload).raw({next, 64});
        for (int i = 0; i < 15; i++)
            raw({0x20});
        raw({src_last});
        for (int i = 0; i < 15; i++)
            raw({0x20});
        return raw({dst_last});
    }
    // Writes the 20 fixed bytes whatever doff_words says, then fills up to doff_words * 4 with
    // no-operation options (value 1). With 8 words that is 12 option bytes; with 5 or fewer the
    // loop adds none.
    frame &tcp(unsigned sport, unsigned dport, u8 doff_words = 5)
    {
        u16be(sport).u16be(dport).raw({0, 0, 0, 1, 0, 0, 0, 0, u8(doff_words << 4), 0x12, 0xff, 0xff, 0, 0, 0, 0});
        for (unsigned i = 20; i < doff_words * 4u; i++)
            raw({1});
        return *this;
    }
    // Appends the tag control word and the type of what follows. The tag's own type is not written
    // here: it is the inner value of the preceding tag, or the packet's protocol for the first
    // one.
    frame &vlan(unsigned tci, unsigned inner) { return u16be(tci).u16be(inner); }
    frame &pad(size_t n)
    {
        b.resize(b.size() + n);
        return *this;
    }
};

// A packet holding f with protocol proto (and the link header already consumed).
skbuff *packet_of(const bytes &f, unsigned proto, size_t len = SIZE_MAX)
{
    // Clamping lets the default SIZE_MAX mean the whole frame, while a smaller len cuts the packet
    // short. The caller owns the result and must free it with kfree_skb.
    len = std::min(len, f.size());
    skbuff *skb = alloc_skb(unsigned(64 + len), GFP_KERNEL);
    skb_reserve(skb, 64);
    memcpy(skb_put(skb, unsigned(len)), f.data(), len);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(u16(proto));
    return skb;
}

// For packets that must dissect successfully, since a false result fails the test. The keys are
// cleared first, so a field that is still zero afterwards, such as ports, shows that the walk did
// not fill it.
flow_keys dissect(const skbuff *skb, unsigned int flags = 0)
{
    flow_keys keys;
    memset(&keys, 0, sizeof(keys));
    EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &keys, nullptr, be16{}, 0, 0, flags));
    return keys;
}

TEST_F(flow_dissect, tcp_over_ipv4_gives_the_same_keys_and_hashes_in_both_directions)
{
    frame there, back;
    there.ipv4(6, {10, 0, 0, 1}, {192, 168, 7, 9}).tcp(40000, 80);
    back.ipv4(6, {192, 168, 7, 9}, {10, 0, 0, 1}).tcp(80, 40000);
    skbuff *a = packet_of(there.b, 0x0800), *b = packet_of(back.b, 0x0800);
    flow_keys ka = dissect(a);
    EXPECT_EQ(ka.control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
    EXPECT_EQ(ka.control.thoff, 20);
    EXPECT_EQ(be16_to_cpu(ka.basic.n_proto), 0x0800);
    EXPECT_EQ(ka.basic.ip_proto, 6);
    EXPECT_EQ(be32_to_cpu(ka.addrs.v4addrs.src), 0x0a000001u);
    EXPECT_EQ(be32_to_cpu(ka.addrs.v4addrs.dst), 0xc0a80709u);
    EXPECT_EQ(be16_to_cpu(ka.ports.src), 40000);
    EXPECT_EQ(be16_to_cpu(ka.ports.dst), 80);

    // Both packets are hashed from their own bytes, in which addresses and ports are swapped.
    // Equal results therefore need a hash that does not depend on which end is the source.
    __skb_get_hash(a);
    __skb_get_hash(b);
    EXPECT_EQ(a->hash, b->hash);
    EXPECT_NE(a->hash, 0u);
    EXPECT_TRUE(a->l4_hash && a->sw_hash);
    EXPECT_EQ(__skb_get_hash_symmetric_net(nullptr, a), __skb_get_hash_symmetric_net(nullptr, b));
    // The same keys under another seed give another hash; a different port another flow.
    siphash_key_t seed = {{1, 2}};
    EXPECT_EQ(skb_get_hash_perturb(a, &seed), skb_get_hash_perturb(b, &seed));
    frame other;
    other.ipv4(6, {10, 0, 0, 1}, {192, 168, 7, 9}).tcp(40001, 80);
    skbuff *c = packet_of(other.b, 0x0800);
    __skb_get_hash(c);
    EXPECT_NE(c->hash, a->hash);
    for (skbuff *s : {a, b, c})
        kfree_skb(s);
}

TEST_F(flow_dissect, ipv4_fragments_give_addresses_and_ports_only_for_a_parsed_first_fragment)
{
    // frag is the raw header word handed to frame::ipv4, flags goes to the dissector and
    // control_flags is what it must report. ports says both whether the ports key is filled and
    // whether the packet's hash counts as a layer 4 hash.
    struct frag_case {
        const char *what;
        unsigned frag;
        unsigned int flags;
        u32 control_flags;
        bool ports;
    };
    // 0x00b9 is offset 185, so that fragment starts 185 * 8 = 1480 bytes into the datagram and
    // carries no UDP header. Ports are expected only in the unfragmented row: asking to parse the
    // first fragment leaves them zero too.
    const frag_case cases[] = {
        {"whole packet", 0x4000 /* don't fragment */, 0, 0, true},
        {"non-first fragment", 0x00b9, 0, FLOW_DIS_IS_FRAGMENT, false},
        {"first fragment", 0x2000, 0, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG, false},
        {"first fragment, parsed", 0x2000, FLOW_DISSECTOR_F_PARSE_1ST_FRAG, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG,
         false},
    };
    for (const frag_case &c : cases) {
        SCOPED_TRACE(c.what);
        frame f;
        f.ipv4(17, {1, 2, 3, 4}, {5, 6, 7, 8}, c.frag).u16be(1000).u16be(2000).pad(12);
        skbuff *skb = packet_of(f.b, 0x0800);
        flow_keys k = dissect(skb, c.flags);
        EXPECT_EQ(k.control.flags, c.control_flags);
        EXPECT_EQ(k.basic.ip_proto, 17);
        EXPECT_EQ(be32_to_cpu(k.addrs.v4addrs.dst), 0x05060708u);
        EXPECT_EQ(k.ports.ports != 0, c.ports);
        __skb_get_hash(skb);
        EXPECT_EQ(bool(skb->l4_hash), c.ports);
        // A non-first fragment has no transport header to skip, so the offset stays at the end of
        // the IPv4 header, 20. The other rows add the 8-byte UDP header, giving 28, even where the
        // flow keys hold no ports.
        EXPECT_EQ(skb_get_poff(skb), c.frag == 0x00b9 ? 20u : 28u);
        kfree_skb(skb);
    }
}

TEST_F(flow_dissect, fifteen_chained_ipv6_extension_headers_are_followed_and_a_sixteenth_ends_the_walk)
{
    // One header, exactly the limit, and one past it.
    for (unsigned n : {1u, 15u, 16u}) {
        SCOPED_TRACE(n);
        frame f;
        // Next header 60 announces destination options. The length counts the whole chain plus
        // TCP: for 15 headers, 15 * 8 + 20 = 140.
        f.ipv6(60, n * 8 + 20, 1, 2);
        for (unsigned i = 0; i < n; i++)
            f.raw({u8(i + 1 < n ? 60 : 6), 0, 0, 0, 0, 0, 0, 0}); // destination options, 8 bytes
        f.tcp(1234, 443);
        skbuff *skb = packet_of(f.b, 0x86dd);
        flow_keys k = dissect(skb);
        EXPECT_EQ(k.control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
        EXPECT_EQ(k.addrs.v6addrs.dst.s6_addr[15], 2);
        // Holds for 16 headers as well: the sixteenth is still read and names TCP as its
        // successor, but the walk does not go on to the TCP header itself.
        EXPECT_EQ(k.basic.ip_proto, 6);
        if (n <= 15) {
            EXPECT_EQ(be16_to_cpu(k.ports.dst), 443) << "the transport header was reached";
            // The offset counts from the start of the IPv6 header: 15 extension headers put TCP at
            // 40 + 120 = 160.
            EXPECT_EQ(k.control.thoff, 40 + n * 8);
        } else {
            EXPECT_EQ(k.ports.ports, 0u) << "the walk ended before the transport header";
        }
        kfree_skb(skb);
    }
}

TEST_F(flow_dissect, an_ipv6_flow_label_ends_the_walk_when_asked_and_feeds_the_hash)
{
    frame f;
    f.ipv6(6, 20, 1, 2, 0xabcde).tcp(1, 2);
    skbuff *skb = packet_of(f.b, 0x86dd);
    // The label is reported, but the ports stay zero because the walk stops before TCP. The second
    // call, without the flag, reaches the ports of the same packet.
    flow_keys k = dissect(skb, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
    EXPECT_EQ(k.tags.flow_label, 0xabcdeu);
    EXPECT_EQ(k.ports.ports, 0u);
    k = dissect(skb);
    EXPECT_EQ(be16_to_cpu(k.ports.dst), 2);
    __skb_get_hash(skb);
    EXPECT_TRUE(skb->l4_hash) << "the flow label counts as a flow key";
    kfree_skb(skb);
}

TEST_F(flow_dissect, three_vlan_tags_fill_the_outer_and_inner_keys_and_are_counted)
{
    // The offsets in a dissector table are relative to one target object, so the extra tag counter
    // has to live in the same struct as the ordinary keys.
    struct keys_with_vlans {
        flow_keys k;
        flow_dissector_key_num_of_vlans n;
    };
    flow_dissector d;
    const flow_dissector_key table[] = {
        {FLOW_DISSECTOR_KEY_CONTROL, __builtin_offsetof(keys_with_vlans, k.control)},
        {FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(keys_with_vlans, k.basic)},
        {FLOW_DISSECTOR_KEY_VLAN, __builtin_offsetof(keys_with_vlans, k.vlan)},
        {FLOW_DISSECTOR_KEY_CVLAN, __builtin_offsetof(keys_with_vlans, k.cvlan)},
        {FLOW_DISSECTOR_KEY_IPV4_ADDRS, __builtin_offsetof(keys_with_vlans, k.addrs.v4addrs)},
        {FLOW_DISSECTOR_KEY_PORTS, __builtin_offsetof(keys_with_vlans, k.ports)},
        {FLOW_DISSECTOR_KEY_NUM_OF_VLANS, __builtin_offsetof(keys_with_vlans, n)},
    };
    skb_flow_dissector_init(&d, table, sizeof(table) / sizeof(table[0]));
    frame f;
    // The packet protocol 0x88a8 is the type of the first tag, and each tag then names the type of
    // the next. 0x2005 holds priority 1 (0x2005 >> 13) and ID 5. The third tag, ID 7, has no key
    // of its own and shows up only in the count.
    f.vlan(0x2005, 0x8100).vlan(0x0006, 0x8100).vlan(0x0007, 0x0800);
    f.ipv4(6, {1, 1, 1, 1}, {2, 2, 2, 2}).tcp(7, 8);
    skbuff *skb = packet_of(f.b, 0x88a8);
    keys_with_vlans out;
    memset(&out, 0, sizeof(out));
    EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &d, &out, nullptr, be16{}, 0, 0, 0));
    EXPECT_EQ(out.k.vlan.vlan_id_prio & 0x0fff, 5);
    EXPECT_EQ(out.k.vlan.vlan_id_prio >> 13, 1) << "priority";
    EXPECT_EQ(be16_to_cpu(out.k.vlan.vlan_tpid), 0x88a8);
    EXPECT_EQ(be16_to_cpu(out.k.vlan.vlan_eth_type), 0x8100);
    EXPECT_EQ(out.k.cvlan.vlan_id_prio & 0x0fff, 6);
    EXPECT_EQ(be16_to_cpu(out.k.cvlan.vlan_tpid), 0x8100);
    EXPECT_EQ(out.n.num_of_vlans, 3);
    EXPECT_EQ(be16_to_cpu(out.k.basic.n_proto), 0x0800);
    EXPECT_EQ(be16_to_cpu(out.k.ports.dst), 8) << "the third tag's payload was dissected";
    // Three tags of 4 bytes each, then the 20-byte IPv4 header.
    EXPECT_EQ(out.k.control.thoff, 12 + 20);

    // The packet's out-of-band tag counts as the first level.
    skbuff *oob = packet_of(bytes(f.b.begin() + 4, f.b.end()), 0x8100);
    // The first 4 bytes, the tag with ID 5, were left out of this packet, and a tag with ID 9 sits
    // in the packet's fields instead. The tag with ID 6 is now first in the data but must still
    // land in the inner key, and the total stays 3.
    oob->vlan_proto = cpu_to_be16(0x88a8);
    oob->vlan_tci = 0x0009;
    memset(&out, 0, sizeof(out));
    EXPECT_TRUE(__skb_flow_dissect(nullptr, oob, &d, &out, nullptr, be16{}, 0, 0, 0));
    EXPECT_EQ(out.k.vlan.vlan_id_prio & 0x0fff, 9);
    EXPECT_EQ(out.k.cvlan.vlan_id_prio & 0x0fff, 6);
    EXPECT_EQ(out.n.num_of_vlans, 3);
    kfree_skb(oob);
    kfree_skb(skb);
}

TEST_F(flow_dissect, the_payload_offset_adds_the_tcp_header_length_of_at_least_20)
{
    // doff matters only to the TCP rows. The other protocols get the same TCP-shaped bytes, which
    // are long enough for their headers.
    struct poff_case {
        const char *what;
        u8 proto;
        u8 doff;
        u32 poff;
    };
    // Each expected value is the IPv4 header plus the transport header: 8 words give 32 bytes,
    // while 4 words would give 16 and are raised to the minimum of 20. Protocol 99 has no known
    // header length, so nothing is added to the 20.
    const poff_case cases[] = {
        {"data offset 4", 6, 4, 20 + 20}, {"data offset 5", 6, 5, 20 + 20}, {"data offset 8", 6, 8, 20 + 32},
        {"UDP", 17, 5, 20 + 8},           {"ICMP", 1, 5, 20 + 8},           {"SCTP", 132, 5, 20 + 12},
        {"GRE-less other", 99, 5, 20},
    };
    for (const poff_case &c : cases) {
        SCOPED_TRACE(c.what);
        frame f;
        f.ipv4(c.proto, {1, 2, 3, 4}, {4, 3, 2, 1}).tcp(1, 2, c.doff < 5 ? 5 : c.doff);
        // The frame keeps a full 20-byte TCP header and only its offset field is lowered, so the
        // row tests the minimum rather than a truncated packet. Byte 12 of the TCP header holds
        // the offset in its upper half.
        if (c.doff < 5)
            f.b[20 + 12] = u8(c.doff << 4);
        skbuff *skb = packet_of(f.b, 0x0800);
        EXPECT_EQ(skb_get_poff(skb), c.poff);
        kfree_skb(skb);
    }
    frame junk;
    // Thirty bytes would be enough for an IPv4 header, but zeros give a header length of 0 words,
    // below the minimum of 5, so the packet is rejected for its content and not its size.
    junk.pad(30);
    skbuff *skb = packet_of(junk.b, 0x0800);
    EXPECT_EQ(skb_get_poff(skb), 0u) << "dissection failed";
    kfree_skb(skb);
}

TEST_F(flow_dissect, gre_fills_the_key_and_walks_into_the_inner_packet)
{
    frame f;
    f.ipv4(47, {9, 9, 9, 9}, {8, 8, 8, 8});
    f.u16be(0x2000).u16be(0x0800).u16be(0xdead).u16be(0xbeef); // key present
    f.ipv4(17, {1, 1, 1, 1}, {2, 2, 2, 2}).u16be(53).u16be(5353).pad(4);
    skbuff *skb = packet_of(f.b, 0x0800);
    flow_keys k = dissect(skb);
    EXPECT_EQ(be32_to_cpu(k.keyid.keyid), 0xdeadbeefu);
    EXPECT_EQ(k.control.flags & FLOW_DIS_ENCAPSULATION, FLOW_DIS_ENCAPSULATION);
    EXPECT_EQ(be32_to_cpu(k.addrs.v4addrs.src), 0x01010101u) << "the inner addresses";
    EXPECT_EQ(be16_to_cpu(k.ports.dst), 5353);
    k = dissect(skb, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
    EXPECT_EQ(k.ports.ports, 0u);
    EXPECT_EQ(be32_to_cpu(k.addrs.v4addrs.src), 0x09090909u);
    kfree_skb(skb);
}

// Every prefix of each packet kind, linear or with its bytes in a page fragment: dissection
// stops with what it found and never reads past the packet (ASan watches the buffers).
TEST_F(flow_dissect, truncated_headers_at_every_length_stop_within_the_packet)
{
    struct kind {
        const char *what;
        unsigned proto;
        bytes b;
    };
    std::vector<kind> kinds;
    {
        frame f;
        f.ipv4(6, {1, 2, 3, 4}, {5, 6, 7, 8}).tcp(1, 2);
        kinds.push_back({"TCP/IPv4", 0x0800, f.b});
        frame g;
        // The first byte of each group names the header after it: hop-by-hop options lead to
        // routing (43), then fragment (44), then UDP (17). The fragment header has offset 0, so
        // UDP ports do follow.
        g.ipv6(0, 36, 1, 2).raw({43, 0, 0, 0, 0, 0, 0, 0}).raw({44, 0, 0, 0, 0, 0, 0, 0}).raw({17, 0, 0, 0, 0, 0, 0, 1});
        g.u16be(1).u16be(2).pad(4);
        kinds.push_back({"UDP/IPv6 with options", 0x86dd, g.b});
        frame v;
        v.vlan(1, 0x8100).vlan(2, 0x8864).raw({0x11, 0, 0, 1}).u16be(22).u16be(0x21);
        v.ipv4(47, {1, 1, 1, 1}, {2, 2, 2, 2}).u16be(0xb000).u16be(0x6558).pad(8);
        v.pad(12).u16be(0x0800).ipv4(1, {3, 3, 3, 3}, {4, 4, 4, 4}).raw({8, 0, 0, 0, 0, 7, 0, 1});
        kinds.push_back({"VLAN, PPPoE, GRE, Ethernet, ICMP", 0x8100, v.b});
        frame m;
        // Two label stack entries: label 7, the entropy label indicator, then label 17 with the
        // bottom-of-stack bit set.
        m.raw({0, 0, 0x70, 0x40, 0, 0x01, 0x11, 0x40}).ipv4(17, {1, 1, 1, 1}, {2, 2, 2, 2}).pad(8);
        kinds.push_back({"MPLS with an entropy label", 0x8847, m.b});
        frame a;
        // An Ethernet/IPv4 request: the 20 padding bytes stand in for two pairs of 6-byte and
        // 4-byte addresses.
        a.u16be(1).u16be(0x0800).raw({6, 4}).u16be(1).pad(20);
        kinds.push_back({"ARP", 0x0806, a.b});
    }
    for (const kind &k : kinds) {
        // The bound is inclusive, so both the empty packet and the complete one are run.
        for (size_t len = 0; len <= k.b.size(); len++) {
            SCOPED_TRACE(std::string(k.what) + " " + std::to_string(len));
            // The bytes held exactly: a linear packet, and the raw buffer form.
            skbuff *skb = packet_of(k.b, k.proto, len);
            flow_keys keys;
            memset(&keys, 0, sizeof(keys));
            // The result is ignored because a cut packet may succeed or fail depending on where
            // the cut falls. What must hold either way is that the reported transport offset stays
            // within len.
            __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &keys, nullptr, be16{}, 0, 0, 0);
            EXPECT_LE(keys.control.thoff, len);
            __skb_get_hash(skb);
            skb_get_poff(skb);
            kfree_skb(skb);
            // Copying just the prefix leaves the bytes that were cut off out of this buffer, so a
            // read beyond len cannot quietly find them there.
            bytes exact(k.b.begin(), k.b.begin() + long(len));
            // With no skb passed below, the data pointer is the only source of bytes, so it must
            // not be null even for length 0.
            exact.reserve(1); // a buffer even when empty
            memset(&keys, 0, sizeof(keys));
            // Without an skb there is nothing to take the protocol, start offset and length from,
            // so they are passed explicitly.
            __skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &keys, exact.data(),
                               cpu_to_be16(u16(k.proto)), 0, int(len), FLOW_DISSECTOR_F_PARSE_1ST_FRAG);
            EXPECT_LE(keys.control.thoff, len);
            // Paged: no linear bytes, everything read through the copy path.
            if (len) {
                layout l{0, 0, {{4093, unsigned(len)}}, {}};
                skbuff *paged = build_packet(l, exact);
                skb_reset_network_header(paged);
                paged->protocol = cpu_to_be16(u16(k.proto));
                flow_keys pk;
                memset(&pk, 0, sizeof(pk));
                memset(&keys, 0, sizeof(keys));
                bool r1 = __skb_flow_dissect(nullptr, paged, &flow_keys_dissector, &pk, nullptr, be16{}, 0, 0, 0);
                skbuff *lin = packet_of(k.b, k.proto, len);
                bool r2 = __skb_flow_dissect(nullptr, lin, &flow_keys_dissector, &keys, nullptr, be16{}, 0, 0, 0);
                EXPECT_EQ(r1, r2);
                // The comparison starts at basic and leaves out the 8 bytes before it, so control
                // is not compared. The size is right only while basic lies 8 bytes into flow_keys.
                // Both objects were cleared beforehand, so padding and unfilled keys compare
                // equal.
                EXPECT_EQ(memcmp(&pk.basic, &keys.basic, sizeof(keys) - 8), 0) << "the same keys either way";
                kfree_skb(lin);
                kfree_skb(paged);
            }
        }
    }
}

TEST_F(flow_dissect, a_bad_dissector_table_is_fatal)
{
    flow_dissector d;
    // Three separate reasons for refusal: a key listed twice, an offset of 65536 that does not fit
    // in 16 bits, and a table without the basic key. The good table uses 65535, the largest offset
    // that fits.
    const flow_dissector_key twice[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_BASIC, 8},
                                        {FLOW_DISSECTOR_KEY_BASIC, 12}};
    const flow_dissector_key far[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_BASIC, 65536}};
    const flow_dissector_key no_basic[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_PORTS, 8}};
    const flow_dissector_key good[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_BASIC, 65535}};
    EXPECT_DEATH(skb_flow_dissector_init(&d, twice, 3), "kernel BUG at net/core/flow_dissector.cpp");
    EXPECT_DEATH(skb_flow_dissector_init(&d, far, 2), "kernel BUG at net/core/flow_dissector.cpp");
    EXPECT_DEATH(skb_flow_dissector_init(&d, no_basic, 2), "kernel BUG at net/core/flow_dissector.cpp");
    // The death checks run their calls in child processes, so d is first filled in this process
    // here.
    skb_flow_dissector_init(&d, good, 2);
    // used_keys is a bit mask with one bit per listed key; the control and basic keys together
    // give 3.
    EXPECT_EQ(d.used_keys, 3u);
    EXPECT_EQ(d.offset[FLOW_DISSECTOR_KEY_BASIC], 65535);
}

TEST_F(flow_dissect, no_program_can_attach_to_a_namespace_slot)
{
    // The refusal comes back as an error code instead of a fatal check, and the slot still reads
    // as null afterwards.
    EXPECT_EQ(flow_dissector_bpf_prog_attach(&init_net, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(flow_dissector_prog(&init_net), nullptr);
}

TEST_F(flow_dissect, the_hash_digest_and_address_words_come_from_the_keys)
{
    frame f;
    f.ipv4(6, {10, 0, 0, 1}, {10, 0, 0, 2}).tcp(5, 6);
    skbuff *skb = packet_of(f.b, 0x0800);
    flow_keys k = dissect(skb);
    flow_keys_digest dg;
    make_flow_keys_digest(&dg, &k);
    // The digest keeps network byte order: type 0x0800, protocol 6, a zero padding byte, ports 5
    // and 6, then the source and destination addresses, 2 + 1 + 1 + 4 + 4 + 4 = 16 bytes.
    const u8 want[16] = {0x08, 0x00, 6, 0, 0, 5, 0, 6, 10, 0, 0, 1, 10, 0, 0, 2};
    EXPECT_EQ(memcmp(dg.data, want, 16), 0);
    // The address words come back in network order, so they are wrapped in be32 and converted
    // before the comparison.
    EXPECT_EQ(be32_to_cpu(be32{flow_get_u32_src(&k)}), 0x0a000001u);
    EXPECT_EQ(be32_to_cpu(be32{flow_get_u32_dst(&k)}), 0x0a000002u);
    kfree_skb(skb);
}

} // namespace
