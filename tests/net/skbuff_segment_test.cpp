// Splitting, merging and segmenting packets built on the real page allocator, and the in-place
// link-layer edits.  Segmentation runs through the GSO entry with a test ethertype's offload
// callback (an 8-byte test network header behind the Ethernet header); the segments are
// reassembled by the test and compared with the original payload, and their checksums with an
// RFC 1071 sum of the same bytes.
#include "net/skb_env.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gso.h>
#include <vorel/if_vlan.h>
#include <vorel/page-flags.h>

#include <random>

namespace {

using namespace vorel;
using namespace skb_test;

using skbuff_segment = skb_env;

constexpr u16 ETH_P_SEGTEST = 0x88b7;
constexpr unsigned int ETH_LEN = 14, TEST_HDR = 8, HDRS = ETH_LEN + TEST_HDR;

// The test protocol's segmentation: its header pulled, the generic segmenter run, and each
// segment's header given the segment's payload length and index.
skbuff *test_gso_segment(skbuff *skb, netdev_features_t features)
{
    if (!pskb_may_pull(skb, TEST_HDR))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    skb_pull(skb, TEST_HDR);
    skb_reset_transport_header(skb);
    skbuff *segs = skb_segment(skb, features);
    if (IS_ERR(segs))
        return segs;
    u16 i = 0;
    for (skbuff *s = segs; s; s = s->next, i++) {
        put_unaligned_be16(u16(s->len - HDRS), skb_network_header(s));
        put_unaligned_be16(i, skb_network_header(s) + 2);
    }
    return segs;
}
offload_type_entry seg_offload = {.type = cpu_to_be16(ETH_P_SEGTEST), .priority = 40, .gso_segment = test_gso_segment};

struct offload_registered {
    offload_registered() { dev_add_offload(&seg_offload); }
    ~offload_registered() { dev_remove_offload(&seg_offload); }
};

// The headers the test puts in front of the payload: addresses, the test type, the test header.
bytes test_headers()
{
    bytes h = pattern(HDRS, 7);
    h[12] = ETH_P_SEGTEST >> 8;
    h[13] = ETH_P_SEGTEST & 0xff;
    return h;
}

// A GSO packet of l's layout (l.headlen counts the headers too) carrying data, data at the link
// header as a sender hands it to the GSO entry.
skbuff *gso_packet(const layout &l, const bytes &data, unsigned int mss)
{
    skbuff *skb = build_packet(l, data);
    if (!skb)
        return nullptr;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_LEN);
    skb_set_transport_header(skb, HDRS);
    skb->protocol = cpu_to_be16(ETH_P_SEGTEST);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb_shinfo(skb)->gso_size = u16(mss);
    return skb;
}

// A packet whose head is a page fragment (large enough a request for the fragment cache).
skbuff *frag_head_skb()
{
    skbuff *skb = netdev_alloc_skb(nullptr, 1000);
    EXPECT_TRUE(skb && skb->head_frag);
    return skb;
}

unsigned int page_refs(const page *pg) { return unsigned(atomic_read(&compound_head(const_cast<page *>(pg))->_refcount)); }

struct snapshot {
    bytes data;
    unsigned int len, data_len, headroom, nr_frags;
    std::vector<unsigned int> refs;
    static snapshot of(const skbuff *skb)
    {
        snapshot s{packet_bytes(skb), skb->len, skb->data_len, skb_headroom(skb), skb_shinfo(skb)->nr_frags, {}};
        for (unsigned int i = 0; i < s.nr_frags; i++)
            s.refs.push_back(page_refs(skb_frag_page(&skb_shinfo(skb)->frags[i])));
        return s;
    }
    bool operator==(const snapshot &o) const
    {
        return data == o.data && len == o.len && data_len == o.data_len && headroom == o.headroom &&
               nr_frags == o.nr_frags && refs == o.refs;
    }
};

// Checks the segments of a packet whose headers were hdrs and payload payload: each segment
// starts with the headers (the test header's length and index filled in), carries at most mss
// payload bytes, and the payloads in order are the original payload.
void check_segments(skbuff *segs, const bytes &hdrs, const bytes &payload, unsigned int mss, bool sg, bool csum)
{
    bytes joined;
    unsigned int n = 0;
    skbuff *last = nullptr;
    for (skbuff *s = segs; s; s = s->next, n++) {
        SCOPED_TRACE(n);
        last = s;
        bytes b = packet_bytes(s);
        ASSERT_GE(b.size(), HDRS);
        EXPECT_EQ(skb_mac_header(s), s->data) << "each segment starts at its link header";
        EXPECT_EQ(s->mac_len, ETH_LEN);
        EXPECT_EQ(skb_network_header(s), s->data + ETH_LEN);
        EXPECT_EQ(skb_transport_header(s), s->data + HDRS);
        bytes want_hdr = hdrs;
        unsigned int plen = unsigned(b.size()) - HDRS;
        want_hdr[ETH_LEN] = u8(plen >> 8);
        want_hdr[ETH_LEN + 1] = u8(plen);
        want_hdr[ETH_LEN + 2] = u8(n >> 8);
        want_hdr[ETH_LEN + 3] = u8(n);
        EXPECT_EQ(bytes(b.begin(), b.begin() + HDRS), want_hdr);
        EXPECT_LE(plen, mss);
        EXPECT_GE(skb_headlen(s), HDRS) << "the headers are linear";
        if (!sg)
            EXPECT_FALSE(skb_is_nonlinear(s));
        if (!csum) {
            EXPECT_EQ(s->ip_summed, CHECKSUM_NONE);
            EXPECT_EQ(u16(~csum_fold(SKB_GSO_CB(s)->csum)), rfc1071_sum(b.data() + HDRS, plen));
            EXPECT_EQ(SKB_GSO_CB(s)->csum_start, skb_headroom(s) + HDRS);
        }
        joined.insert(joined.end(), b.begin() + HDRS, b.end());
    }
    EXPECT_EQ(n, (payload.size() + mss - 1) / mss);
    EXPECT_EQ(segs->prev, last);
    EXPECT_EQ(joined, payload);
}

TEST_F(skbuff_segment, a_4000_byte_payload_at_mss_1448_gives_1448_1448_and_1104_each_with_its_headers)
{
    offload_registered reg;
    bytes hdrs = test_headers(), payload = pattern(4000, 1);
    bytes data = hdrs;
    data.insert(data.end(), payload.begin(), payload.end());
    skbuff *skb = gso_packet({64, HDRS + 1000, {{0, 3000}}, {}}, data, 1448);
    ASSERT_NE(skb, nullptr);
    snapshot before = snapshot::of(skb);
    skbuff *segs = __skb_gso_segment(skb, 0, false);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    const unsigned int want[] = {1448, 1448, 1104};
    unsigned int i = 0;
    for (skbuff *s = segs; s; s = s->next, i++) {
        ASSERT_LT(i, 3u);
        EXPECT_EQ(s->len, HDRS + want[i]);
        EXPECT_FALSE(skb_is_nonlinear(s));
        EXPECT_NE(s->head, skb->head) << "a copy of the headers of its own";
        EXPECT_EQ(skb_shinfo(s)->gso_size, 0);
    }
    EXPECT_EQ(i, 3u);
    check_segments(segs, hdrs, payload, 1448, false, false);
    EXPECT_EQ(snapshot::of(skb), before) << "the original is as it was";
    kfree_skb_list(segs);
    kfree_skb(skb);
}

// Layouts, segment sizes and device features: the payload comes back whole.
TEST_F(skbuff_segment, segments_reassemble_to_the_payload_over_layouts_sizes_and_features)
{
    offload_registered reg;
    std::mt19937 rng(294);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        layout l;
        l.headroom = 32 + rng() % 64;
        unsigned int payload_len = 1 + rng() % 9000;
        unsigned int linear = rng() % 3 == 0 ? 0 : rng() % (payload_len + 1);
        l.headlen = HDRS + linear;
        unsigned int rest = payload_len - linear;
        while (rest && l.frags.size() < 6) {
            unsigned int n = l.frags.size() == 5 ? rest : 1 + rng() % rest;
            l.frags.push_back({unsigned(rng() % 2000), n});
            rest -= n;
        }
        unsigned int mss = 1 + rng() % 2000;
        bool sg = rng() & 1, csum = rng() & 1;
        netdev_features_t f = (sg ? NETIF_F_SG : 0) | (csum ? NETIF_F_HW_CSUM : 0);
        bytes hdrs = test_headers(), payload = pattern(payload_len, unsigned(round));
        bytes data = hdrs;
        data.insert(data.end(), payload.begin(), payload.end());
        skbuff *skb = gso_packet(l, data, mss);
        ASSERT_NE(skb, nullptr);
        snapshot before = snapshot::of(skb);
        skbuff *segs = __skb_gso_segment(skb, f, false);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs)) << PTR_ERR(segs);
        check_segments(segs, hdrs, payload, mss, sg, csum);
        // Every segment's page references are its own: freeing them restores the counts.
        kfree_skb_list(segs);
        EXPECT_EQ(snapshot::of(skb), before);
        kfree_skb(skb);
    }
}

// Fragment-list members: referenced as fragments when their heads are page fragments, and a
// member of exactly one segment's length is cloned rather than copied.
TEST_F(skbuff_segment, fragment_list_members_are_segmented_with_the_head)
{
    offload_registered reg;
    for (bool sg : {false, true}) {
        SCOPED_TRACE(sg);
        bytes hdrs = test_headers(), payload = pattern(3 * 500, 5);
        skbuff *skb = alloc_skb(128 + HDRS + 500, GFP_KERNEL);
        skb_reserve(skb, 128);
        skb_put_data(skb, hdrs.data(), HDRS);
        skb_put_data(skb, payload.data(), 500);
        skbuff **link = &skb_shinfo(skb)->frag_list;
        for (int m = 1; m < 3; m++) {
            skbuff *member = frag_head_skb();
            ASSERT_NE(member, nullptr);
            ASSERT_TRUE(member->head_frag);
            skb_put_data(member, payload.data() + 500 * m, 500);
            skb->len += 500;
            skb->data_len += 500;
            skb->truesize += member->truesize;
            *link = member;
            link = &member->next;
        }
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, ETH_LEN);
        skb_set_transport_header(skb, HDRS);
        skb->protocol = cpu_to_be16(ETH_P_SEGTEST);
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        skb_shinfo(skb)->gso_size = 500;
        skbuff *segs = __skb_gso_segment(skb, sg ? NETIF_F_SG | NETIF_F_HW_CSUM : NETIF_F_HW_CSUM, false);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        check_segments(segs, hdrs, payload, 500, sg, true);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

// More than 17 fragments needed by one segment, and a zero segment size: -EINVAL, and the
// packet is as it was (its page references too).
TEST_F(skbuff_segment, bad_segmentation_requests_fail_with_einval_leaving_the_packet_untouched)
{
    offload_registered reg;
    struct bad_case {
        const char *what;
        unsigned int mss;
        unsigned int member_len; // a page-fragment member after 17 one-byte fragments
    };
    const bad_case cases[] = {{"18 fragments in the first segment", 20, 3}, {"segment size 0", 0, 3}};
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        layout l{32, HDRS, {}, {}};
        for (int i = 0; i < 17; i++)
            l.frags.push_back({unsigned(i * 3), 1});
        bytes hdrs = test_headers(), payload = pattern(17 + c.member_len, 9);
        bytes data = hdrs;
        data.insert(data.end(), payload.begin(), payload.begin() + 17);
        skbuff *skb = gso_packet(l, data, c.mss);
        ASSERT_NE(skb, nullptr);
        skbuff *member = frag_head_skb();
        ASSERT_TRUE(member->head_frag);
        skb_put_data(member, payload.data() + 17, c.member_len);
        skb_shinfo(skb)->frag_list = member;
        skb->len += c.member_len;
        skb->data_len += c.member_len;
        snapshot before = snapshot::of(skb);
        skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, false);
        EXPECT_EQ(segs, ERR_PTR(-EINVAL));
        EXPECT_EQ(snapshot::of(skb), before);
        EXPECT_EQ(skb->data, skb_mac_header(skb));
        kfree_skb(skb);
    }
}

// A device that segments partially gets segments that are GSO packets of whole multiples of
// the segment size (at most 65534 bytes); the last is plain when it holds at most one segment's
// worth, else counts its own segments.
TEST_F(skbuff_segment, partial_segmentation_makes_segments_of_whole_multiples)
{
    offload_registered reg;
    struct partial_case {
        unsigned int payload, mss;
        std::vector<unsigned int> lens;
        std::vector<std::pair<u16, u16>> gso; // (size, segs) per segment
    };
    const partial_case cases[] = {
        {1050, 100, {1000, 50}, {{100, 10}, {0, 10}}},
        {2350, 100, {2300, 50}, {{100, 23}, {0, 23}}},
        {1000, 100, {1000}, {{100, 10}}},
        {70000, 1000, {65000, 5000}, {{1000, 65}, {1000, 5}}},
    };
    for (const partial_case &c : cases) {
        SCOPED_TRACE(c.payload);
        layout l{32, HDRS + 10000 < HDRS + c.payload ? HDRS + 10000 : HDRS + c.payload / 2, {}, {}};
        unsigned int rest = c.payload - (l.headlen - HDRS);
        while (rest) {
            unsigned int n = rest < 4000 ? rest : 4000;
            l.frags.push_back({0, n});
            rest -= n;
        }
        bytes hdrs = test_headers(), payload = pattern(c.payload, 12);
        bytes data = hdrs;
        data.insert(data.end(), payload.begin(), payload.end());
        skbuff *skb = gso_packet(l, data, c.mss);
        ASSERT_NE(skb, nullptr);
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4 | SKB_GSO_DODGY;
        netdev_features_t f = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO_PARTIAL | NETIF_F_GSO_UDP_L4;
        skbuff *segs = __skb_gso_segment(skb, f, false);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs)) << PTR_ERR(segs);
        bytes joined;
        size_t i = 0;
        for (skbuff *s = segs; s; s = s->next, i++) {
            SCOPED_TRACE(i);
            ASSERT_LT(i, c.lens.size());
            EXPECT_EQ(s->len - HDRS, c.lens[i]);
            EXPECT_EQ(skb_shinfo(s)->gso_size, c.gso[i].first);
            EXPECT_EQ(skb_shinfo(s)->gso_segs, c.gso[i].second);
            EXPECT_EQ(skb_shinfo(s)->gso_type, SKB_GSO_UDP_L4 | SKB_GSO_PARTIAL);
            EXPECT_EQ(SKB_GSO_CB(s)->mac_offset, int(skb_headroom(s) + HDRS));
            bytes b = packet_bytes(s);
            joined.insert(joined.end(), b.begin() + HDRS, b.end());
        }
        EXPECT_EQ(i, c.lens.size());
        EXPECT_EQ(joined, payload);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

// A merged packet split back along its fragment list: each former member gets the head's link
// header in front of its own network header and payload.
TEST_F(skbuff_segment, a_fragment_list_split_gives_each_member_the_link_header_of_the_head)
{
    bytes hdrs = test_headers();
    bytes head_payload = pattern(300, 11);
    skbuff *head = alloc_skb(64 + HDRS + 300, GFP_KERNEL);
    skb_reserve(head, 64);
    skb_put_data(head, hdrs.data(), HDRS);
    skb_put_data(head, head_payload.data(), 300);
    skb_reset_mac_header(head);
    skb_set_network_header(head, ETH_LEN);
    skb_set_transport_header(head, HDRS);
    skb_pull(head, ETH_LEN); // data at the network header, as after receive
    head->protocol = cpu_to_be16(ETH_P_SEGTEST);
    SKB_GSO_CB(head)->mac_offset = head->mac_header;
    skb_shinfo(head)->gso_size = 300;
    skb_shinfo(head)->gso_segs = 3;
    skb_shinfo(head)->gso_type = SKB_GSO_FRAGLIST;
    std::vector<bytes> member_bytes;
    skbuff **link = &skb_shinfo(head)->frag_list;
    for (int m = 0; m < 2; m++) {
        // A received packet of its own: another link header, its network header and payload,
        // its data at the payload.
        bytes own = pattern(HDRS, 20 + m), payload = pattern(200 + 50 * m, 30 + m);
        skbuff *member = alloc_skb(64 + HDRS + unsigned(payload.size()), GFP_KERNEL);
        skb_reserve(member, 64);
        skb_put_data(member, own.data(), HDRS);
        skb_put_data(member, payload.data(), unsigned(payload.size()));
        skb_reset_mac_header(member);
        skb_set_network_header(member, ETH_LEN);
        skb_set_transport_header(member, HDRS);
        skb_pull(member, HDRS);
        bytes want = hdrs;
        want.resize(ETH_LEN);
        want.insert(want.end(), own.begin() + ETH_LEN, own.end());
        want.insert(want.end(), payload.begin(), payload.end());
        member_bytes.push_back(want);
        head->len += member->len;
        head->data_len += member->len;
        head->truesize += member->truesize;
        *link = member;
        link = &member->next;
    }
    unsigned int head_truesize = head->truesize;
    skbuff *segs = skb_segment_list(head, 0, ETH_LEN);
    ASSERT_EQ(segs, head);
    EXPECT_EQ(refcount_read(&head->users), 2u);
    EXPECT_EQ(skb_shinfo(head)->frag_list, nullptr);
    EXPECT_EQ(skb_shinfo(head)->gso_size, 0);
    EXPECT_EQ(skb_shinfo(head)->gso_type, 0u);
    bytes want_head = hdrs;
    want_head.insert(want_head.end(), head_payload.begin(), head_payload.end());
    EXPECT_EQ(packet_bytes(head), want_head);
    EXPECT_EQ(head->len, HDRS + 300);
    unsigned int i = 0, charged = 0;
    for (skbuff *s = head->next; s; s = s->next, i++) {
        SCOPED_TRACE(i);
        ASSERT_LT(i, 2u);
        EXPECT_EQ(packet_bytes(s), member_bytes[i]);
        EXPECT_EQ(skb_mac_header(s), s->data);
        EXPECT_EQ(skb_network_header(s), s->data + ETH_LEN);
        EXPECT_EQ(skb_transport_header(s), s->data + HDRS);
        EXPECT_EQ(s->protocol, head->protocol);
        charged += s->truesize;
        if (!s->next)
            EXPECT_EQ(head->prev, s);
    }
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(head->truesize, head_truesize - charged) << "the members are no longer charged to the head";
    kfree_skb_list(head->next);
    head->next = nullptr;
    kfree_skb(head);
    kfree_skb(head);
}

// ---- split, shift and coalesce ---------------------------------------------------------------

TEST_F(skbuff_segment, a_split_keeps_len_bytes_and_moves_the_rest)
{
    const layout l{16, 100, {{10, 300}, {0, 200}}, {}};
    struct split_case {
        unsigned int len;
        unsigned int frags_left, frags_moved;
        unsigned int headlen_moved;
    };
    const split_case cases[] = {
        {40, 0, 2, 60},   // in the linear part: its tail and every fragment move
        {100, 0, 2, 0},   // exactly at the linear length: all fragments, nothing of the head
        {250, 1, 2, 0},   // inside the first fragment: it is shared
        {400, 1, 1, 0},   // at the fragment boundary
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.len);
        bytes data = pattern(layout_len(l), c.len);
        skbuff *skb = build_packet(l, data);
        skbuff *skb1 = alloc_skb(256, GFP_KERNEL);
        page *first = skb_frag_page(&skb_shinfo(skb)->frags[0]);
        unsigned int refs = page_refs(first);
        skb_split(skb, skb1, c.len);
        EXPECT_EQ(packet_bytes(skb), bytes(data.begin(), data.begin() + c.len));
        EXPECT_EQ(packet_bytes(skb1), bytes(data.begin() + c.len, data.end()));
        EXPECT_EQ(skb->len, c.len);
        EXPECT_EQ(skb1->len, data.size() - c.len);
        EXPECT_EQ(skb_shinfo(skb)->nr_frags, c.frags_left);
        EXPECT_EQ(skb_shinfo(skb1)->nr_frags, c.frags_moved);
        EXPECT_EQ(skb_headlen(skb1), c.headlen_moved);
        EXPECT_EQ(page_refs(first), refs + (c.len > 100 && c.len < 400 ? 1 : 0));
        kfree_skb(skb);
        kfree_skb(skb1);
    }
}

TEST_F(skbuff_segment, a_shift_moves_paged_bytes_to_the_end_of_the_target)
{
    bytes a = pattern(500, 1), b = pattern(1100, 2);
    skbuff *tgt = build_packet({0, 0, {{0, 500}}, {}}, a);
    skbuff *skb = build_packet({0, 0, {{0, 300}, {100, 800}}, {}}, b);
    // All of the first fragment and part of the second.
    EXPECT_EQ(skb_shift(tgt, skb, 700), 700);
    bytes want = a;
    want.insert(want.end(), b.begin(), b.begin() + 700);
    EXPECT_EQ(packet_bytes(tgt), want);
    EXPECT_EQ(packet_bytes(skb), bytes(b.begin() + 700, b.end()));
    EXPECT_EQ(skb_shinfo(tgt)->nr_frags, 3);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
    EXPECT_EQ(tgt->ip_summed, CHECKSUM_PARTIAL);
    // A packet with linear data is not shifted.
    skbuff *lin = build_packet({0, 10, {{0, 10}}, {}}, pattern(20, 3));
    EXPECT_EQ(skb_shift(tgt, lin, 5), 0);
    kfree_skb(lin);
    kfree_skb(tgt);
    kfree_skb(skb);
}

TEST_F(skbuff_segment, coalescing_copies_into_tailroom_or_moves_fragments_within_17)
{
    // 100 linear bytes into 200 bytes of tailroom: copied, nothing moved.
    {
        skbuff *to = alloc_skb(300, GFP_KERNEL);
        skb_put_data(to, pattern(50, 1).data(), 50);
        ASSERT_GE(skb_tailroom(to), 200);
        skbuff *from = build_packet({0, 100, {}, {}}, pattern(100, 2));
        bool stolen = true;
        int delta = -1;
        EXPECT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
        EXPECT_FALSE(stolen);
        EXPECT_EQ(delta, 0);
        EXPECT_EQ(to->len, 150u);
        kfree_skb(to);
        kfree_skb(from);
    }
    // Fragment counts summing to 17: a packet without linear data fits, one whose head must
    // become an 18th fragment does not.
    struct frag_case {
        bool from_linear;
        bool ok;
    };
    for (const frag_case c : {frag_case{false, true}, frag_case{true, false}}) {
        SCOPED_TRACE(c.from_linear);
        layout lt{0, 0, {}, {}}, lf{0, 0, {}, {}};
        for (int i = 0; i < 10; i++)
            lt.frags.push_back({0, 64});
        for (int i = 0; i < 7; i++)
            lf.frags.push_back({0, 32});
        bytes dt = pattern(layout_len(lt), 4);
        skbuff *to = build_packet(lt, dt);
        skbuff *from;
        bytes df;
        if (c.from_linear) {
            from = frag_head_skb();
            ASSERT_TRUE(from->head_frag);
            df = pattern(40, 5);
            skb_put_data(from, df.data(), 40);
            for (int i = 0; i < 7; i++) {
                page *pg = alloc_page(GFP_KERNEL);
                skb_add_rx_frag(from, unsigned(i), pg, 0, 32, 4096);
            }
        } else {
            df = pattern(layout_len(lf), 5);
            from = build_packet(lf, df);
        }
        bytes whole_from = packet_bytes(from);
        unsigned int to_truesize = to->truesize, from_truesize = from->truesize;
        bool stolen = false;
        int delta = 0;
        EXPECT_EQ(skb_try_coalesce(to, from, &stolen, &delta), c.ok);
        if (c.ok) {
            bytes want = dt;
            want.insert(want.end(), whole_from.begin(), whole_from.end());
            EXPECT_EQ(packet_bytes(to), want);
            EXPECT_EQ(skb_shinfo(to)->nr_frags, 17);
            EXPECT_FALSE(stolen);
            EXPECT_EQ(unsigned(delta), from_truesize - SKB_TRUESIZE(skb_end_offset(from)));
            EXPECT_EQ(to->truesize, to_truesize + unsigned(delta));
            kfree_skb_partial(from, stolen);
        } else {
            EXPECT_EQ(packet_bytes(to), dt);
            kfree_skb(from);
        }
        kfree_skb(to);
    }
}

// ---- VLAN, MPLS and Ethernet edits --------------------------------------------------------------

// Ethernet addresses, then the given type words, then payload; data at the link header.
skbuff *eth_packet(const std::vector<u16> &types, unsigned int payload, unsigned int nh)
{
    bytes b = pattern(12, 1);
    for (u16 t : types) {
        b.push_back(u8(t >> 8));
        b.push_back(u8(t));
    }
    bytes p = pattern(payload, 2);
    b.insert(b.end(), p.begin(), p.end());
    skbuff *skb = alloc_skb(64 + unsigned(b.size()), GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_put_data(skb, b.data(), unsigned(b.size()));
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, int(nh));
    skb->protocol = cpu_to_be16(types[0]);
    skb_reset_mac_len(skb);
    // A complete checksum over the bytes from data, kept right by every edit.
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(skb->data, int(skb->len), 0);
    return skb;
}

u16 complete_sum_ok(const skbuff *skb)
{
    bytes b = packet_bytes(skb);
    return u16(~csum_fold(skb->csum)) == rfc1071_sum(b.data(), b.size());
}

TEST_F(skbuff_segment, vlan_pop_removes_the_outer_in_band_tag_and_moves_the_inner_one_out_of_band)
{
    skbuff *skb = eth_packet({0x8100, 0x0005, 0x8100, 0x0007, 0x0800}, 40, 22);
    bytes before = packet_bytes(skb);
    ASSERT_EQ(skb_vlan_pop(skb), 0);
    bytes want(before.begin(), before.begin() + 12);
    want.insert(want.end(), before.begin() + 20, before.end());
    EXPECT_EQ(packet_bytes(skb), want);
    EXPECT_TRUE(skb_vlan_tag_present(skb));
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(0x8100));
    EXPECT_EQ(skb->vlan_tci, 0x0007);
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x0800));
    EXPECT_EQ(skb_mac_header(skb), skb->data);
    EXPECT_EQ(skb->mac_len, 14);
    EXPECT_EQ(skb_network_offset(skb), 14);
    EXPECT_TRUE(complete_sum_ok(skb));
    // Pushing a new tag puts the out-of-band one back in band.
    ASSERT_EQ(skb_vlan_push(skb, cpu_to_be16(0x88A8), 0x0123), 0);
    bytes pushed(before.begin(), before.begin() + 12);
    for (u8 x : {0x81, 0x00, 0x00, 0x07})
        pushed.push_back(x);
    pushed.insert(pushed.end(), before.begin() + 20, before.end());
    EXPECT_EQ(packet_bytes(skb), pushed);
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(0x88A8));
    EXPECT_EQ(skb->vlan_tci, 0x0123);
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x8100));
    EXPECT_EQ(skb_mac_header(skb), skb->data);
    EXPECT_EQ(skb_network_offset(skb), 14) << "the link header length stays 14 with the tag in band";
    EXPECT_TRUE(complete_sum_ok(skb));
    kfree_skb(skb);

    // Two tags behind one type: the protocol behind them and their depth; eight are too many.
    skbuff *deep = eth_packet({0x8100, 1, 0x88A8, 2, 0x86DD}, 20, 22);
    deep->mac_len = 0;
    int depth = 0;
    EXPECT_EQ(__vlan_get_protocol_offset(deep, deep->protocol, 0, &depth), cpu_to_be16(0x86DD));
    EXPECT_EQ(depth, 22);
    kfree_skb(deep);
    std::vector<u16> many;
    for (int i = 0; i < 8; i++)
        many.insert(many.end(), {0x8100, u16(i)});
    many.push_back(0x0800);
    skbuff *too_deep = eth_packet(many, 20, 46);
    too_deep->mac_len = 0;
    EXPECT_EQ(__vlan_get_protocol_offset(too_deep, too_deep->protocol, 0, &depth), be16{});
    kfree_skb(too_deep);
}

TEST_F(skbuff_segment, mpls_entries_are_pushed_popped_and_their_time_to_live_decremented)
{
    skbuff *skb = eth_packet({0x0800}, 40, 14);
    bytes before = packet_bytes(skb);
    const u32 lse = 0x00012000u | 64; // label 18, bottom of stack, time to live 64
    ASSERT_EQ(skb_mpls_push(skb, cpu_to_be32(lse), cpu_to_be16(0x8847), 14, true), 0);
    bytes b = packet_bytes(skb);
    ASSERT_EQ(b.size(), before.size() + 4);
    EXPECT_EQ(bytes(b.begin(), b.begin() + 12), bytes(before.begin(), before.begin() + 12));
    EXPECT_EQ(b[12], 0x88);
    EXPECT_EQ(b[13], 0x47);
    EXPECT_EQ(get_unaligned_be32(b.data() + 14), lse);
    EXPECT_EQ(bytes(b.begin() + 18, b.end()), bytes(before.begin() + 14, before.end()));
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x8847));
    EXPECT_EQ(skb_network_offset(skb), 14);
    EXPECT_EQ(skb->inner_protocol, 0x0800);
    EXPECT_TRUE(complete_sum_ok(skb));

    struct ttl_case {
        u32 ttl;
        int result;
        u32 after;
    };
    for (const ttl_case &c : {ttl_case{64, 0, 63}, ttl_case{2, 0, 1}, ttl_case{1, -EINVAL, 1}}) {
        SCOPED_TRACE(c.ttl);
        ASSERT_EQ(skb_mpls_update_lse(skb, cpu_to_be32((lse & ~0xffu) | c.ttl)), 0);
        EXPECT_EQ(skb_mpls_dec_ttl(skb), c.result);
        EXPECT_EQ(get_unaligned_be32(skb_network_header(skb)), (lse & ~0xffu) | c.after);
        EXPECT_TRUE(complete_sum_ok(skb));
    }

    ASSERT_EQ(skb_mpls_pop(skb, cpu_to_be16(0x0800), 14, true), 0);
    EXPECT_EQ(packet_bytes(skb), before);
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x0800));
    EXPECT_TRUE(complete_sum_ok(skb));
    // Not MPLS: pop does nothing, the others refuse.
    EXPECT_EQ(skb_mpls_pop(skb, cpu_to_be16(0x86DD), 14, true), 0);
    EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL);
    EXPECT_EQ(skb_mpls_push(skb, cpu_to_be32(lse), cpu_to_be16(0x0800), 14, true), -EINVAL);
    EXPECT_EQ(packet_bytes(skb), before);
    kfree_skb(skb);
}

TEST_F(skbuff_segment, the_ethernet_header_is_popped_and_pushed_back)
{
    skbuff *skb = eth_packet({0x0800}, 30, 14);
    bytes before = packet_bytes(skb);
    ASSERT_EQ(skb_eth_pop(skb), 0);
    EXPECT_EQ(packet_bytes(skb), bytes(before.begin() + 14, before.end()));
    EXPECT_EQ(skb->mac_len, 0);
    EXPECT_TRUE(complete_sum_ok(skb));
    EXPECT_EQ(skb_eth_pop(skb), -EPROTO) << "the network header is at data";
    ASSERT_EQ(skb_eth_push(skb, before.data(), before.data() + 6), 0);
    EXPECT_EQ(packet_bytes(skb), before);
    EXPECT_EQ(skb->mac_len, 14);
    EXPECT_TRUE(complete_sum_ok(skb));
    EXPECT_EQ(skb_eth_push(skb, before.data(), before.data() + 6), -EPROTO);
    kfree_skb(skb);
    skbuff *tagged = eth_packet({0x8100, 3, 0x0800}, 30, 18);
    EXPECT_EQ(skb_eth_pop(tagged), -EPROTO);
    kfree_skb(tagged);
}

} // namespace
