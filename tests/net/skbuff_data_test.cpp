// Socket buffer data operations on packets built with linear bytes, page fragments at any
// in-page offset and fragment-list members: pulls and trims at their limits, byte copies with
// negative offsets, the checksum walk against an RFC 1071 sum taken over the same bytes, the
// checksum state of shared packets, expansion of clones, partial-checksum limits, checksum
// set-up of TCP/UDP over IPv4 and IPv6, failure injection on every allocation of expand,
// copy and linearize, and a random sequence of edits checked against a byte-array model.
#include "net/skb_env.h"

#include <vorel/bpf.h>
#include <vorel/errno.h>
#include <vorel/inet.h>
#include <vorel/netdevice.h>
#include <vorel/ratelimit.h>
#include <vorel/uio.h>

#include <algorithm>
#include <string>

namespace {

using namespace vorel;
using namespace skb_test;

using skbuff_data = skb_env;

// A few layouts covering the three places (odd fragment offsets and lengths included).
const layout layouts[] = {
    {32, 100, {}, {}},
    {16, 7, {{1, 333}, {4000, 500}, {0, 4096}}, {}},
    {0, 0, {{3, 9}}, {11, 64}},
    {64, 50, {{100, 1}, {7, 3000}}, {5, 200}},
};

// Each case gets a fresh 64-byte buffer with 8 bytes reserved and 40 put, so an accepted pull must
// move data and len together, and a refused one can be compared with the values saved before the
// call.
TEST_F(skbuff_data, a_pull_of_exactly_len_bytes_reaches_the_tail_and_one_more_changes_nothing)
{
    struct pull_case {
        unsigned int len;
        unsigned int pull;
        bool ok;
    };
    // The last case guards the limit check against wrap-around: in 32-bit arithmetic 40 -
    // 0xffffffff is 41, so a check made on the difference would take the pull for a valid one.
    const pull_case cases[] = {{40, 40, true}, {40, 41, false}, {40, 0, true}, {40, 0xffffffffu, false}};
    for (const pull_case &c : cases) {
        SCOPED_TRACE(c.pull);
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        skb_reserve(skb, 8);
        skb_put(skb, c.len);
        u8 *data = skb->data;
        u8 *r = skb_pull(skb, c.pull);
        if (c.ok) {
            EXPECT_EQ(r, data + c.pull);
            if (c.pull == c.len)
                EXPECT_EQ(r, skb->tail);
            EXPECT_EQ(skb->len, c.len - c.pull);
        } else {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(skb->data, data);
            EXPECT_EQ(skb->len, c.len);
        }
        // Asks for one byte more than is left, whatever the pull above did: 1 byte when all 40
        // were pulled, 41 when the pull was refused or was of 0 bytes.
        EXPECT_EQ(skb_pull_data(skb, skb->len + 1), nullptr);
        kfree_skb(skb);
    }
}

TEST_F(skbuff_data, pulls_and_trims_beyond_the_packet_leave_it_unchanged)
{
    for (const layout &l : layouts) {
        unsigned int len = layout_len(l);
        bytes data = pattern(len, len);
        skbuff *skb = build_packet(l, data);
        ASSERT_NE(skb, nullptr);
        // A pull can reach into fragments and list members, so the length must be refused before
        // anything is moved. The byte comparison at the end of the loop would show a packet that
        // was partly rearranged by a refused call.
        EXPECT_EQ(pskb_pull(skb, len + 1), nullptr);
        EXPECT_FALSE(pskb_may_pull(skb, len + 1));
        // Trimming to a length above the current one is a success that does nothing, not an error.
        // Both forms are called with len + 5, and neither may extend the packet.
        EXPECT_EQ(pskb_trim(skb, len + 5), 0) << "nothing to trim";
        skb_trim(skb, len + 5);
        EXPECT_EQ(skb->len, len);
        EXPECT_EQ(packet_bytes(skb), data);
        kfree_skb(skb);
    }
}

TEST_F(skbuff_data, copies_reach_back_into_the_headroom_and_stop_at_the_data_end)
{
    skbuff *skb = build_packet(layouts[1], pattern(layout_len(layouts[1]), 3));
    // layouts[1] reserves 16 bytes of headroom, so this text fills the space from head up to data
    // exactly. Offset -16 is then the first byte that may be read, and -17 lies before the buffer.
    memcpy(skb->head, "HEADROOM-BYTES!!", 16);
    struct copy_case {
        int offset;
        int len;
        int result;
    };
    int len = int(skb->len);
    // With 7 linear bytes, {-4, 10} takes 4 bytes of headroom and 6 linear ones in a single copy.
    // A copy of 0 bytes at the very end succeeds, while 1 byte there fails. The case of len + 1
    // asks for 4937 bytes into a 64-byte buffer, so the refusal has to come before the first byte
    // is written.
    const copy_case cases[] = {
        {-16, 16, 0},     {-17, 1, -EFAULT}, {-4, 10, 0},      {len, 0, 0},
        {len, 1, -EFAULT}, {len - 1, 1, 0},  {0, len + 1, -EFAULT}, {0, -1, -EFAULT},
    };
    for (const copy_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
        u8 buf[64] = {};
        EXPECT_EQ(skb_copy_bits(skb, c.offset, buf, c.len), c.result);
        if (c.offset == -16 && c.result == 0)
            EXPECT_EQ(memcmp(buf, "HEADROOM-BYTES!!", 16), 0);
    }
    kfree_skb(skb);
}

// Runs 50 random stores per layout and repeats each one in data, which serves as the model. Later
// stores overlap earlier ones, so the final comparison also shows a store that wrote outside its
// own range.
TEST_F(skbuff_data, stores_and_copies_cover_every_byte_of_every_layout)
{
    std::mt19937 rng(7);
    for (const layout &l : layouts) {
        unsigned int len = layout_len(l);
        bytes data = pattern(len, 11);
        skbuff *skb = build_packet(l, data);
        for (int round = 0; round < 50 && len; round++) {
            int off = int(rng() % len);
            // The + 1 lets a range run right up to the end of the packet, and n may also be 0. At
            // off = len - 1 the choice is between 0 and 1 byte.
            int n = int(rng() % (len - unsigned(off) + 1));
            bytes in = pattern(size_t(n), unsigned(round));
            ASSERT_EQ(skb_store_bits(skb, off, in.data(), n), 0);
            std::copy(in.begin(), in.end(), data.begin() + off);
            bytes out = bytes(size_t(n));
            ASSERT_EQ(skb_copy_bits(skb, off, out.data(), n), 0);
            EXPECT_EQ(out, in);
        }
        // packet_bytes reads the head, pages and members by itself. If skb_store_bits and
        // skb_copy_bits shared the same wrong offset, the comparison inside the loop would still
        // pass, but this one would not.
        EXPECT_EQ(packet_bytes(skb), data);
        EXPECT_EQ(skb_store_bits(skb, int(len), "x", 1), -EFAULT);
        kfree_skb(skb);
    }
}

TEST_F(skbuff_data, checksums_of_any_range_equal_an_rfc_1071_sum_of_the_same_bytes)
{
    // The fixed seed gives the same layouts and ranges on each run, so a failing round can be
    // repeated. Each random number drawn shifts those after it: adding a draw changes all later
    // rounds.
    std::mt19937 rng(1071);
    for (int round = 0; round < 40; round++) {
        // A random layout: linear bytes, up to 5 fragments at random offsets, up to 2 members.
        layout l{unsigned(rng() % 40), unsigned(rng() % 300), {}, {}};
        for (unsigned n = rng() % 6; n; n--)
            l.frags.push_back({unsigned(rng() % 4096), 1 + unsigned(rng() % 3000)});
        for (unsigned n = rng() % 3; n; n--)
            l.members.push_back(1 + unsigned(rng() % 500));
        unsigned int len = layout_len(l);
        // An empty layout is skipped because the ranges below are drawn with rng() % len, which
        // would divide by zero.
        if (!len)
            continue;
        bytes data = pattern(len, unsigned(round));
        skbuff *skb = build_packet(l, data);
        ASSERT_NE(skb, nullptr);
        for (int r = 0; r < 20; r++) {
            int off = int(rng() % len);
            int n = int(rng() % (len - unsigned(off) + 1));
            // Words are counted from the first byte of the range, not of the packet or the
            // fragment. A piece that starts at an odd place in the range therefore adds its bytes
            // to the other half of the word, and the walk has to allow for that at each odd-length
            // piece.
            u16 want = rfc1071_sum(data.data() + off, size_t(n));
            EXPECT_EQ(fold16(skb_checksum(skb, off, n, 0)), want) << off << "+" << n;
            // The spare byte keeps the buffer non-empty when n is 0, so copy.data() is a real
            // address for that case too.
            bytes copy = bytes(size_t(n) + 1);
            EXPECT_EQ(fold16(skb_copy_and_csum_bits(skb, off, copy.data(), n)), want);
            EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + n, data.begin() + off));
        }
        // The whole packet: a complete-state packet holding the sum verifies.
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum_complete_sw = 1;
        // For example, data summing to 0x1234 gets csum 0xedcb. The two add up to 0xffff, and the
        // function returns the complement of that, 0.
        skb->csum = u16(~rfc1071_sum(data.data(), len));
        EXPECT_EQ(__skb_checksum_complete(skb), 0) << "sum plus its complement folds to all ones";
        kfree_skb(skb);
    }
}

// A packet with a second holder may have its checksum fields read through the other reference, so
// the result is returned without being stored in it. The unshared run of the same loop shows what
// is stored otherwise.
TEST_F(skbuff_data, a_shared_packet_keeps_its_checksum_state)
{
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        bytes data = pattern(100, 5);
        skbuff *skb = build_packet(layouts[0], data);
        if (shared)
            skb_get(skb);
        skb->ip_summed = CHECKSUM_NONE;
        skb->csum = 0x1234;
        sum16 r = __skb_checksum_complete(skb);
        // The expected result is the complement of the seed plus the data's sum. The outer u16
        // cast is needed because ~ works on an int and would leave the upper 16 bits set, which
        // would not equal a 16-bit result.
        EXPECT_EQ(r, u16(~fold16(0x1234 + u32(rfc1071_sum(data.data(), 100)))));
        if (shared) {
            EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
            EXPECT_EQ(skb->csum, 0x1234u);
            // Drops the reference taken by skb_get above; the kfree_skb at the end of the loop
            // drops the first one.
            kfree_skb(skb);
        } else {
            EXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
            // What is stored is the sum of the 100 data bytes alone: the 0x1234 seed counts in the
            // verdict but is not kept in csum.
            EXPECT_EQ(fold16(skb->csum), rfc1071_sum(data.data(), 100));
            EXPECT_TRUE(skb->csum_complete_sw);
            EXPECT_EQ(bool(skb->csum_valid), r == 0);
        }
        kfree_skb(skb);
    }
}

// The clone starts out sharing its head with skb. Expanding it by 0 bytes on either side still has
// to allocate a new head, and each packet is then the single holder of its data, which is why both
// dataref counts must be 1.
TEST_F(skbuff_data, expanding_a_clone_gives_it_a_private_copy_and_leaves_the_other_intact)
{
    for (const layout &l : layouts) {
        bytes data = pattern(layout_len(l), 9);
        skbuff *skb = build_packet(l, data);
        skbuff *c = skb_clone(skb, GFP_KERNEL);
        ASSERT_NE(c, nullptr);
        u8 *old_head = skb->head;
        ASSERT_EQ(pskb_expand_head(c, 0, 0, GFP_KERNEL), 0);
        EXPECT_NE(c->head, old_head);
        EXPECT_EQ(atomic_read(&skb_shinfo(c)->dataref), 1);
        EXPECT_FALSE(c->cloned);
        EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
        // One layout has no linear bytes, so there is no data[0] to change. For the others, the
        // flipped byte must be invisible through skb, and it is flipped back in cb before the
        // comparison.
        if (skb_headlen(c))
            c->data[0] ^= 0xff;
        EXPECT_EQ(packet_bytes(skb), data);
        bytes cb = packet_bytes(c);
        if (skb_headlen(c))
            cb[0] ^= 0xff;
        EXPECT_EQ(cb, data);
        // Drops skb's hold on the fragments and members while c still uses them. Reading c
        // afterwards works because the expansion left c with references of its own.
        kfree_skb(skb);
        bytes after = packet_bytes(c);
        if (!after.empty() && skb_headlen(c))
            after[0] ^= 0xff;
        EXPECT_EQ(after, data) << "the fragments outlive the other holder";
        kfree_skb(c);
    }
}

TEST_F(skbuff_data, expand_head_with_no_growth_warns_once_and_returns_the_same_packet)
{
    skbuff *skb = alloc_skb(100, GFP_KERNEL);
    skb_reserve(skb, 40);
    skb_put(skb, 10);
    // The packet already has 40 bytes of headroom, so asking for 40 is a growth of 0 and asking
    // for 10 is a growth of -30. Neither is an increase, and the packet comes back as it was.
    EXPECT_EQ(skb_expand_head(skb, 40), skb);
    EXPECT_EQ(skb_expand_head(skb, 10), skb);
    std::string log = test_log::text();
    size_t first = log.find("skb_expand_head is expecting an increase in the headroom");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(test_log::warnings().size(), 1u) << log;
    // A real increase replaces the packet by an expanded clone.
    memcpy(skb->data, "0123456789", 10);
    // From here the packet belongs to the call: the test frees the returned n and does not touch
    // skb again. Freeing both would be a double free.
    skbuff *n = skb_expand_head(skb, 100);
    ASSERT_NE(n, nullptr);
    EXPECT_GE(skb_headroom(n), 100u);
    EXPECT_EQ(memcmp(n->data, "0123456789", 10), 0);
    kfree_skb(n);
}

TEST_F(skbuff_data, a_partial_checksum_may_start_at_65534_but_not_at_65535)
{
    struct csum_case {
        unsigned int headroom;
        u16 start;
        u16 off;
        bool ok;
    };
    // csum_start counts from the head, so headroom and start add up: 65000 + 534 = 65534 is
    // accepted and 65535 is not. The last cases test the packet's end instead: the two-byte field
    // at 10 + 588 ends at 600, exactly the length, while 589 would end at 601.
    const csum_case cases[] = {
        {65000, 534, 6, true}, {65000, 535, 6, false}, {0, 10, 16, true}, {0, 10, 589, false}, {0, 10, 588, true}};
    for (const csum_case &c : cases) {
        SCOPED_TRACE(c.start + c.headroom);
        skbuff *skb = alloc_skb(c.headroom + 600, GFP_KERNEL);
        skb_reserve(skb, int(c.headroom));
        skb_put(skb, 600);
        test_log::clear();
        EXPECT_EQ(skb_partial_csum_set(skb, c.start, c.off), c.ok);
        if (c.ok) {
            EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
            EXPECT_EQ(skb->csum_start, c.headroom + c.start);
            EXPECT_EQ(skb->csum_offset, c.off);
            // The call also places the transport header where the sum starts, so both offsets are
            // counted from the head and must be equal.
            EXPECT_EQ(skb->transport_header, skb->csum_start);
        } else {
            EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
        }
        kfree_skb(skb);
    }
}

// Builds an IPv4 or IPv6 TCP or UDP packet (payload of n bytes) with the protocol set.
skbuff *ip_packet(bool v6, u8 proto, unsigned int n, const std::vector<u8> &ext = {})
{
    // 20 bytes is a TCP header without options, and 8 a UDP header. ICMP, used for the refusal
    // case, takes the 8-byte form as well.
    unsigned int l4 = proto == 6 ? 20 : 8;
    // ext is meant for IPv6. An IPv4 header built here always announces five words, so extension
    // bytes placed after it would be read as the start of the transport header.
    unsigned int iplen = (v6 ? 40 : 20) + unsigned(ext.size());
    skbuff *skb = alloc_skb(64 + iplen + l4 + n, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, iplen + l4 + n);
    // Fields that are not set below, the transport checksum among them, stay zero.
    memset(p, 0, iplen + l4 + n);
    bytes pay = pattern(n, 42);
    memcpy(p + iplen + l4, pay.data(), n);
    if (v6) {
        p[0] = 0x60;
        // The IPv6 payload length leaves out the fixed 40-byte header but counts extension
        // headers. TCP with 33 bytes of payload behind a fragment header gives 8 + 20 + 33 = 61.
        unsigned int plen = unsigned(ext.size()) + l4 + n;
        p[4] = u8(plen >> 8);
        p[5] = u8(plen);
        // 44 is the protocol number of a fragment header, so any ext is announced as one. Its
        // first byte must then name the transport protocol, as proto no longer appears in the
        // fixed header.
        p[6] = ext.empty() ? proto : 44;
        p[7] = 64;
        for (int i = 0; i < 16; i++) {
            p[8 + i] = u8(0x20 + i);
            p[24 + i] = u8(0x40 + i);
        }
        if (!ext.empty())
            memcpy(p + 40, ext.data(), ext.size());
    } else {
        // 0x45 stands for version 4 and a header of five 32-bit words, 20 bytes. Unlike the IPv6
        // length, the total length stored next includes the IP header itself.
        p[0] = 0x45;
        p[2] = u8((iplen + l4 + n) >> 8);
        p[3] = u8(iplen + l4 + n);
        p[8] = 64;
        p[9] = proto;
        const u8 addrs[8] = {10, 0, 0, 1, 192, 168, 1, 2};
        memcpy(p + 12, addrs, 8);
    }
    u8 *th = p + iplen;
    th[0] = 0x30;
    th[1] = 0x39;
    th[2] = 0x00;
    th[3] = 0x50;
    // TCP keeps its header length in the upper half of byte 12: 5 words, 20 bytes. UDP has a
    // length field instead, covering its header and payload, 8 + 33 = 41 for the cases below.
    if (proto == 6)
        th[12] = 0x50;
    else {
        th[4] = u8((l4 + n) >> 8);
        th[5] = u8(l4 + n);
    }
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(v6 ? 0x86dd : 0x0800);
    return skb;
}

TEST_F(skbuff_data, checksum_set_up_finds_the_transport_field_and_refuses_fragments)
{
    struct setup_case {
        const char *what;
        bool v6;
        u8 proto;
        std::vector<u8> ext;
        int result;
        unsigned int field; // offset of the checksum field from data
    };
    // A fragment header: next header TCP, offset 0, more-fragments set / clear.
    const std::vector<u8> frag_more = {6, 0, 0x00, 0x01, 0, 0, 0, 1};
    // With offset 0 and no more fragments, the whole datagram is in this packet, so its checksum
    // can be completed. The transport header then starts at 40 + 8 = 48, which puts the TCP field
    // at 64.
    const std::vector<u8> frag_last = {6, 0, 0x00, 0x00, 0, 0, 0, 1};
    const setup_case cases[] = {
        {"IPv4 TCP", false, 6, {}, 0, 20 + 16},
        {"IPv4 UDP", false, 17, {}, 0, 20 + 6},
        {"IPv4 ICMP", false, 1, {}, -EPROTO, 0},
        {"IPv6 TCP", true, 6, {}, 0, 40 + 16},
        {"IPv6 UDP", true, 17, {}, 0, 40 + 6},
        {"IPv6 fragment header with more fragments", true, 6, frag_more, -EPROTO, 0},
        {"IPv6 fragment header of a whole packet", true, 6, frag_last, 0, 48 + 16},
    };
    for (const setup_case &c : cases) {
        SCOPED_TRACE(c.what);
        skbuff *skb = ip_packet(c.v6, c.proto, 33, c.ext);
        EXPECT_EQ(skb_checksum_setup(skb, true), c.result);
        if (c.result == 0) {
            EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
            EXPECT_EQ(skb_checksum_start_offset(skb) + skb->csum_offset, c.field);
            // The field holds the pseudo-header sum: finishing the sum over the transport
            // bytes gives a packet whose transport checksum verifies.
            ASSERT_EQ(skb_checksum_help(skb), 0);
            unsigned int thoff = skb_checksum_start_offset(skb);
            const u8 *ip = skb->data;
            bytes pseudo;
            unsigned int tlen = skb->len - thoff;
            if (c.v6)
                pseudo.assign(ip + 8, ip + 40);
            else
                pseudo.assign(ip + 12, ip + 20);
            // These six bytes serve both address families. The sum does not depend on the order of
            // the 16-bit words, and zero words add nothing, so the length word and the protocol
            // word give the same sum as the real pseudo-header of either version. The prefix has
            // an even size, 14 or 38 bytes, so the transport header still starts on a word
            // boundary.
            pseudo.insert(pseudo.end(), {0, 0, u8(tlen >> 8), u8(tlen), 0, c.proto});
            pseudo.insert(pseudo.end(), skb->data + thoff, skb->data + skb->len);
            EXPECT_EQ(rfc1071_sum(pseudo.data(), pseudo.size()), 0xffff);
        }
        kfree_skb(skb);
    }
    skbuff *skb = ip_packet(false, 6, 10);
    // The bytes are still a valid IPv4 TCP packet; the refusal comes from the protocol field
    // alone, now set to ARP.
    skb->protocol = cpu_to_be16(0x0806);
    EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);
    kfree_skb(skb);
}

TEST_F(skbuff_data, a_trim_keeps_a_complete_sum_and_refuses_to_cut_a_partial_field)
{
    for (const layout &l : layouts) {
        unsigned int len = layout_len(l);
        if (len < 20)
            continue;
        bytes data = pattern(len, 21);
        skbuff *skb = build_packet(l, data);
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = csum_partial(data.data(), int(len), 0);
        // The cut lands in a different kind of place per layout: 34 of 100 is in the linear part,
        // 1646 of 4936 in the third fragment, and 29 of 84 in the second list member. An odd cut
        // such as 29 also means that the removed bytes start in the middle of a checksum word.
        unsigned int to = len / 3 + 1;
        ASSERT_EQ(pskb_trim_rcsum(skb, to), 0);
        EXPECT_EQ(skb->len, to);
        EXPECT_EQ(skb->len, skb_headlen(skb) + skb->data_len);
        EXPECT_EQ(fold16(skb->csum), rfc1071_sum(data.data(), to));
        EXPECT_EQ(packet_bytes(skb), bytes(data.begin(), data.begin() + to));
        kfree_skb(skb);
    }
    skbuff *skb = alloc_skb(100, GFP_KERNEL);
    skb_put(skb, 100);
    ASSERT_TRUE(skb_partial_csum_set(skb, 20, 16));
    EXPECT_EQ(pskb_trim_rcsum(skb, 37), -EINVAL) << "the field ends at 38";
    EXPECT_EQ(skb->len, 100u);
    EXPECT_EQ(pskb_trim_rcsum(skb, 38), 0);
    kfree_skb(skb);
}

// Failure injection: each allocation of the operation fails in turn; a failed operation
// reports -ENOMEM (or none), leaves the packet's bytes as they were and leaks nothing.
TEST_F(skbuff_data, allocation_failures_in_expand_copy_and_linearize_leave_the_packet_as_before)
{
    enum op { EXPAND, COPY, COPY_EXPAND, PSKB_COPY, LINEARIZE, PULL_TAIL };
    const op ops[] = {EXPAND, COPY, COPY_EXPAND, PSKB_COPY, LINEARIZE, PULL_TAIL};
    // One layout has fragments alone and the other has fragments and list members, so the copying
    // paths for both kinds of data meet failures.
    for (const layout &l : {layouts[1], layouts[3]}) {
        bytes data = pattern(layout_len(l), 77);
        for (op o : ops) {
            // nth counts the allocations of the chosen kind within one operation. When the
            // operation makes fewer than nth of them, nothing fails and it succeeds, which is why
            // a result of 0 is accepted below.
            for (int nth = 1; nth < 8; nth++) {
                for (bool slab : {false, true}) {
                    SCOPED_TRACE(std::to_string(int(o)) + " allocation " + std::to_string(nth) +
                                 (slab ? " of a slab cache" : " of kmalloc"));
                    skbuff *skb = build_packet(l, data);
                    skbuff *c = skb_clone(skb, GFP_KERNEL); // shared data makes expand copy
                    // Set up after the packet and its clone exist, so the live counts start at 0
                    // and show just what the operation itself added or released.
                    cache_counter count({skbuff_cache, net_hotdata_skb_small_head_cache});
                    long kmallocs = hosted_alloc_faults.live_kmalloc;
                    (slab ? hosted_alloc_faults.fail_slab_after : hosted_alloc_faults.fail_kmalloc_after) = nth;
                    int err = 0;
                    skbuff *made = nullptr;
                    switch (o) {
                    case EXPAND:
                        err = pskb_expand_head(skb, 64, 700, GFP_ATOMIC);
                        break;
                    case COPY:
                        made = skb_copy(skb, GFP_ATOMIC);
                        err = made ? 0 : -ENOMEM;
                        break;
                    case COPY_EXPAND:
                        made = skb_copy_expand(skb, 100, 100, GFP_ATOMIC);
                        err = made ? 0 : -ENOMEM;
                        break;
                    case PSKB_COPY:
                        made = pskb_copy(skb, GFP_ATOMIC);
                        err = made ? 0 : -ENOMEM;
                        break;
                    case LINEARIZE:
                        err = skb_linearize(skb);
                        break;
                    case PULL_TAIL:
                        // Asks for 5 bytes beyond the linear part, which have to be brought in
                        // from the first fragments.
                        err = pskb_may_pull(skb, skb_headlen(skb) + 5) ? 0 : -ENOMEM;
                        break;
                    }
                    // Disarms both counters before anything else allocates. A failure that was not
                    // reached would otherwise strike while the next packet is being built.
                    hosted_alloc_faults.fail_slab_after = hosted_alloc_faults.fail_kmalloc_after = 0;
                    EXPECT_TRUE(err == 0 || err == -ENOMEM) << err;
                    EXPECT_EQ(packet_bytes(skb), data);
                    EXPECT_EQ(skb->len, skb_headlen(skb) + skb->data_len);
                    if (made) {
                        EXPECT_EQ(packet_bytes(made), data);
                        kfree_skb(made);
                    }
                    // The counts are compared only after a failure, because a successful operation
                    // may rightly leave skb with a new head.
                    if (err) {
                        EXPECT_EQ(count.live(0), 0) << "no header leaked";
                        EXPECT_EQ(count.live(1), 0) << "no head leaked";
                        EXPECT_EQ(hosted_alloc_faults.live_kmalloc, kmallocs);
                    }
                    kfree_skb(c);
                    kfree_skb(skb);
                }
            }
        }
    }
}

// A random sequence of edits on packets with fragments, against a plain byte-array model of
// the data and headroom; ASan watches every access stay in [head, end).
TEST_F(skbuff_data, random_edits_keep_the_lengths_and_bytes_of_a_byte_array_model)
{
    std::mt19937 rng(20250101);
    for (int packet = 0; packet < 12; packet++) {
        const layout &l = layouts[unsigned(packet) % 4];
        bytes model = pattern(layout_len(l), unsigned(packet));
        skbuff *skb = build_packet(l, model);
        // Each clone shares the packet's data for as long as it is kept, so the later edits have
        // to take the paths that copy before writing. Between them, cases 5 and 6 vary how many
        // holders there are.
        std::vector<skbuff *> clones;
        for (int step = 0; step < 60; step++) {
            unsigned int r = rng() % 9;
            unsigned int n = rng() % 200;
            switch (r) {
            case 0: // put
                // Bytes can be appended only to a private, linear packet with enough tailroom. If
                // one of these does not hold, the step is skipped and the model stays as it is.
                if (skb_unclone(skb, GFP_KERNEL) == 0 && !skb_is_nonlinear(skb) && int(n) <= skb_tailroom(skb)) {
                    bytes add = pattern(n, unsigned(step));
                    memcpy(skb_put(skb, n), add.data(), n);
                    model.insert(model.end(), add.begin(), add.end());
                }
                break;
            case 1: // push
                // skb_cow_head makes the headers private and provides n bytes of headroom, both of
                // which the skb_push and the write need.
                if (skb_cow_head(skb, n) == 0 && skb_headroom(skb) >= n) {
                    bytes add = pattern(n, unsigned(step) + 1000);
                    memcpy(skb_push(skb, n), add.data(), n);
                    model.insert(model.begin(), add.begin(), add.end());
                }
                break;
            case 2: // pull, into the paged part too
                // A refusal is right only when n exceeds the packet's length, so the other branch
                // checks that against the model rather than ignoring the failure.
                if (pskb_pull(skb, n))
                    model.erase(model.begin(), model.begin() + n);
                else
                    EXPECT_GT(n, model.size());
                break;
            case 3: { // trim
                unsigned int to = model.empty() ? 0 : unsigned(rng() % (model.size() + 1));
                // The model is resized only when it gets shorter, as a trim to the present length
                // must change nothing.
                if (pskb_trim(skb, to) == 0 && to < model.size())
                    model.resize(to);
                break;
            }
            case 4: // expand
                // The extra headroom is rounded down to a multiple of 4, so 199 becomes 196; the
                // extra tailroom is any size up to 299.
                ASSERT_EQ(pskb_expand_head(skb, int(n & ~3u), int(rng() % 300), GFP_KERNEL), 0);
                break;
            case 5: // clone, kept for a while
                clones.push_back(skb_clone(skb, GFP_KERNEL));
                break;
            case 6: // drop a clone
                if (!clones.empty()) {
                    kfree_skb(clones.back());
                    clones.pop_back();
                }
                break;
            case 7: // linearize
                ASSERT_EQ(skb_linearize(skb), 0);
                EXPECT_EQ(skb->data_len, 0u);
                break;
            case 8: { // make the first bytes writable and write them
                // Limits the write to the bytes the packet has. The loop below adds 1 to each,
                // with 255 wrapping to 0, and stores the same value in packet and model.
                unsigned int w = std::min<unsigned int>(n, unsigned(model.size()));
                ASSERT_EQ(skb_ensure_writable(skb, w), 0);
                for (unsigned int i = 0; i < w; i++)
                    skb->data[i] = model[i] = u8(model[i] + 1);
                break;
            }
            }
            // These checks run after each step and stop the test at the first mismatch, so the
            // step and operation in the message are the ones that caused it.
            ASSERT_EQ(skb->len, skb_headlen(skb) + skb->data_len);
            ASSERT_EQ(skb->len, model.size()) << "step " << step << " op " << r;
            ASSERT_LE(skb->tail, skb->end);
            ASSERT_GE(skb->data, skb->head);
            bytes now = bytes(model.size());
            ASSERT_EQ(skb_copy_bits(skb, 0, now.data(), int(now.size())), 0);
            ASSERT_EQ(now, model) << "step " << step << " op " << r;
        }
        for (skbuff *c : clones)
            kfree_skb(c);
        kfree_skb(skb);
    }
}

} // namespace

// skb_cow_data: every layout ends with private, writable data in the head and each member,
// tailbits of room in the last one, the count of packets, and the bytes unchanged; the other
// holder of a clone's data keeps its own bytes.
TEST_F(skbuff_data, cow_data_makes_every_member_private_with_room_in_the_last)
{
    for (const layout &l : layouts) {
        for (int tailbits : {0, 16, 600}) {
            SCOPED_TRACE(std::to_string(l.headlen) + " tailbits " + std::to_string(tailbits));
            bytes data = pattern(layout_len(l), 5);
            skbuff *skb = build_packet(l, data);
            // Shares the head's data, so skb_cow_data has to copy it before skb may be written.
            // The clone is compared with the original bytes at the end.
            skbuff *other = skb_clone(skb, GFP_KERNEL);
            // A member held elsewhere too: it and every member after it are copied.
            skbuff *held = skb_shinfo(skb)->frag_list ? skb_get(skb_shinfo(skb)->frag_list) : nullptr;
            skbuff *trailer = nullptr;
            int n = skb_cow_data(skb, tailbits, &trailer);
            ASSERT_EQ(n, 1 + int(l.members.size()));
            EXPECT_FALSE(skb_cloned(skb));
            EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
            skbuff *last = skb;
            for (skbuff *m = skb_shinfo(skb)->frag_list; m; m = m->next) {
                EXPECT_FALSE(skb_cloned(m));
                EXPECT_FALSE(skb_shared(m));
                // The reference in held keeps the old member allocated, so its address cannot be
                // reused for the copy. Without it, a different pointer would prove nothing. For
                // layouts without members held is null.
                EXPECT_NE(m, held);
                last = m;
            }
            // The trailer is the last member of the chain, or skb itself when there are none. It
            // is the one packet that must offer the tailbits.
            EXPECT_EQ(trailer, last);
            EXPECT_GE(skb_tailroom(trailer), tailbits);
            EXPECT_EQ(packet_bytes(skb), data);
            EXPECT_EQ(packet_bytes(other), data);
            EXPECT_EQ(skb->len, skb_headlen(skb) + skb->data_len);
            kfree_skb(held);
            kfree_skb(other);
            kfree_skb(skb);
        }
    }
}

// pskb_extract on every layout at cut points across the three places: the extract holds
// exactly the bytes [off, off + to_copy) and the source packet is unchanged.
TEST_F(skbuff_data, extract_takes_the_bytes_after_a_cut_in_any_place)
{
    for (const layout &l : layouts) {
        unsigned int len = layout_len(l);
        bytes data = pattern(len, 9);
        skbuff *skb = build_packet(l, data);
        // The cuts fall before, inside, at the end of and just past the linear part, then at the
        // middle and the end of the packet. Some coincide when headlen is 0, which merely repeats
        // a case.
        const unsigned int cuts[] = {0, 1, l.headlen / 2, l.headlen, l.headlen + 1, len / 2, len - 1, len};
        for (unsigned int off : cuts) {
            for (unsigned int to_copy : {0u, 1u, (len - off) / 2, len - off}) {
                // In the first layout, headlen + 1 is 101 for a packet of 100 bytes, so len - off
                // wraps to 0xffffffff. Testing off > len first drops that cut before the wrapped
                // lengths are used.
                if (off > len || to_copy > len - off)
                    continue;
                SCOPED_TRACE(std::to_string(len) + " off " + std::to_string(off) + " copy " + std::to_string(to_copy));
                skbuff *x = pskb_extract(skb, int(off), int(to_copy), GFP_ATOMIC);
                // A copy of 0 bytes, even at the very end of the packet, must still return an
                // empty packet and not null.
                ASSERT_NE(x, nullptr);
                EXPECT_EQ(x->len, to_copy);
                EXPECT_EQ(x->len, skb_headlen(x) + x->data_len);
                EXPECT_EQ(packet_bytes(x), bytes(data.begin() + off, data.begin() + off + to_copy));
                kfree_skb(x);
                EXPECT_EQ(packet_bytes(skb), data);
            }
        }
        // Past the end or negative: none, nothing changed.
        EXPECT_EQ(pskb_extract(skb, int(len), 1, GFP_ATOMIC), nullptr);
        EXPECT_EQ(pskb_extract(skb, -1, 1, GFP_ATOMIC), nullptr);
        EXPECT_EQ(pskb_extract(skb, 1, -1, GFP_ATOMIC), nullptr);
        EXPECT_EQ(packet_bytes(skb), data);
        kfree_skb(skb);
    }
}

TEST_F(skbuff_data, extract_failures_free_what_they_made)
{
    const layout &l = layouts[3];
    bytes data = pattern(layout_len(l), 10);
    // One offset for each place: 10 is in the 50 linear bytes, 60 in the second fragment, and 3200
    // in the second list member, which covers bytes 3056 to 3255.
    for (unsigned int off : {10u, 60u, 3200u}) {
        for (int nth = 1; nth < 6; nth++) {
            for (bool slab : {false, true}) {
                SCOPED_TRACE(std::to_string(off) + " allocation " + std::to_string(nth) + (slab ? " slab" : " kmalloc"));
                skbuff *skb = build_packet(l, data);
                cache_counter count({skbuff_cache, net_hotdata_skb_small_head_cache});
                long kmallocs = hosted_alloc_faults.live_kmalloc;
                (slab ? hosted_alloc_faults.fail_slab_after : hosted_alloc_faults.fail_kmalloc_after) = nth;
                skbuff *x = pskb_extract(skb, int(off), 20, GFP_ATOMIC);
                hosted_alloc_faults.fail_slab_after = hosted_alloc_faults.fail_kmalloc_after = 0;
                if (x) {
                    EXPECT_EQ(packet_bytes(x), bytes(data.begin() + off, data.begin() + off + 20));
                    kfree_skb(x);
                }
                // Checked after success as well as after failure: the extract has been freed and
                // the source is not modified, so the counts must return to their starting point
                // either way.
                EXPECT_EQ(count.live(0), 0);
                EXPECT_EQ(count.live(1), 0);
                EXPECT_EQ(hosted_alloc_faults.live_kmalloc, kmallocs);
                EXPECT_EQ(packet_bytes(skb), data);
                kfree_skb(skb);
            }
        }
    }
}

// The check runs on the transport bytes only: a longer packet is checked on a trimmed clone.
TEST_F(skbuff_data, checksum_trimmed_checks_only_the_transport_length)
{
    // Static, so that the lambda can record the length without a capture.
    static unsigned int seen_len;
    auto check = [](skbuff *s) -> sum16 {
        seen_len = s->len;
        bytes b = packet_bytes(s);
        // Byte 0x11 is stored 20 bytes into the packet, so finding it first proves that the check
        // sees data moved to the transport header. A nonzero result means a bad checksum.
        return b.empty() || b[0] != 0x11 ? sum16(1) : sum16(0);
    };
    // Without extra bytes the packet itself is checked and returned. With 7 extra, the result is a
    // separate trimmed packet, which the caller has to free, and skb keeps its 35 bytes.
    for (unsigned int extra : {0u, 7u}) {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve(skb, 16);
        u8 *p = skb_put(skb, 20 + 8 + extra);
        memset(p, 0, 20 + 8 + extra);
        p[20] = 0x11;
        skb_set_transport_header(skb, 20);
        skbuff *r = skb_checksum_trimmed(skb, 8, check);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(seen_len, 8u);
        EXPECT_EQ(r == skb, extra == 0);
        EXPECT_EQ(r->len, 28u);
        EXPECT_EQ(r->data, r->head + skb_headroom(r)) << "pushed back";
        if (r != skb)
            kfree_skb(r);
        EXPECT_EQ(skb->len, 28 + extra);
        // One byte more than the 8 + extra bytes that follow the transport header.
        EXPECT_EQ(skb_checksum_trimmed(skb, 9 + extra, check), nullptr) << "shorter than asked";
        p[20] = 0x12;
        EXPECT_EQ(skb_checksum_trimmed(skb, 8, check), nullptr) << "the check fails";
        kfree_skb(skb);
    }
}

TEST_F(skbuff_data, writable_head_tail_meets_the_device_room_and_pads_short_frames)
{
    struct room_case {
        u16 need_head, need_tail;
        unsigned int len;
        bool clone;
        unsigned int min_head;
        int min_tail;
    };
    // min_tail is the device's tailroom plus what a frame shorter than 60 bytes lacks: 4 + 40 = 44
    // for 20 bytes, and 10 + 10 = 20 for 50 bytes. Frames of 100 bytes need no padding.
    const room_case cases[] = {
        {0, 0, 100, false, 16, 0},   {64, 0, 100, false, 64, 0}, {0, 4, 100, false, 16, 4},
        {0, 4, 20, false, 16, 44},   {0, 0, 100, true, 16, 0},   {100, 10, 50, true, 100, 20},
    };
    for (const room_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.need_head) + "/" + std::to_string(c.need_tail) + " len " + std::to_string(c.len));
        net_device dev = {};
        dev.needed_headroom = c.need_head;
        dev.needed_tailroom = c.need_tail;
        skbuff *skb = alloc_skb(16 + c.len, GFP_KERNEL);
        skb_reserve(skb, 16);
        bytes data = pattern(c.len, 3);
        skb_put_data(skb, data.data(), c.len);
        skbuff *other = c.clone ? skb_clone(skb, GFP_KERNEL) : nullptr;
        EXPECT_EQ(skb_ensure_writable_head_tail(skb, &dev), 0);
        EXPECT_GE(skb_headroom(skb), c.min_head);
        EXPECT_GE(skb_tailroom(skb), c.min_tail);
        EXPECT_FALSE(skb_cloned(skb));
        // The padding is provided as room and not added to the data, so length and bytes stay the
        // same.
        EXPECT_EQ(packet_bytes(skb), data);
        kfree_skb(other);
        kfree_skb(skb);
    }
}

TEST_F(skbuff_data, express_path_copy_on_write_is_not_available)
{
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    EXPECT_EQ(skb_pp_cow_data(nullptr, &skb, 0), -EOPNOTSUPP);
    bpf_prog_aux aux = {};
    bpf_prog prog = {};
    prog.aux = &aux;
    // The flag decides which error comes back: a program that accepts fragments gets the result of
    // the unavailable copy, and one that does not gets -EINVAL. Neither call takes the packet,
    // which is freed once below.
    aux.xdp_has_frags = true;
    EXPECT_EQ(skb_cow_data_for_xdp(nullptr, &skb, &prog), -EOPNOTSUPP);
    aux.xdp_has_frags = false;
    EXPECT_EQ(skb_cow_data_for_xdp(nullptr, &skb, &prog), -EINVAL);
    kfree_skb(skb);
}

TEST_F(skbuff_data, a_fraglist_segmentation_packet_is_not_copied_and_lro_forwarding_warns)
{
    const layout &l = layouts[2];
    skbuff *skb = build_packet(l, pattern(layout_len(l), 1));
    skb_shinfo(skb)->gso_size = 0xffff;
    skb_shinfo(skb)->gso_type = 1u << 18;
    int traps = warn_capture::traps;
    EXPECT_EQ(skb_copy(skb, GFP_ATOMIC), nullptr);
    // The second attempt is refused like the first, yet the trap count taken before both may rise
    // by just one.
    EXPECT_EQ(skb_copy(skb, GFP_ATOMIC), nullptr);
    EXPECT_EQ(warn_capture::traps, traps + 1) << "warned once";
    // Clearing the type is enough to make the packet copyable again, although gso_size keeps its
    // value.
    skb_shinfo(skb)->gso_type = 0;
    skbuff *c = skb_copy(skb, GFP_ATOMIC);
    EXPECT_NE(c, nullptr);
    kfree_skb(c);
    net_device dev = {};
    strcpy(dev.name, "eth7");
    skb->dev = &dev;
    // Earlier tests may have used up the network messages' allowance.
    ratelimit_state_init(&net_ratelimit_state, 5 * int(HZ), 10);
    test_log::clear();
    __skb_warn_lro_forwarding(skb);
    EXPECT_NE(test_log::plain().find("skbuff: eth7: received packets cannot be forwarded while LRO is enabled\n"),
              std::string::npos)
        << test_log::plain();
    // dev is a local variable, so the packet lets go of it before being freed.
    skb->dev = nullptr;
    kfree_skb(skb);
}

// Copying from an iterator of odd-sized pieces adds the RFC 1071 sum of exactly the bytes
// copied; a short source copies nothing it reports and leaves the iterator and sum alone.
TEST_F(skbuff_data, checksum_and_copy_from_an_iterator_is_all_or_nothing)
{
    bytes src = pattern(301, 12);
    // The first piece has 7 bytes, so the other two start at odd positions, 7 and 107. Their sums
    // must be added with the bytes of each word swapped, or the total would differ from the sum
    // over the joined bytes.
    kvec pieces[3] = {{src.data(), 7}, {src.data() + 7, 100}, {src.data() + 107, 194}};
    for (size_t bytes_wanted : {size_t(1), size_t(150), size_t(301)}) {
        SCOPED_TRACE(bytes_wanted);
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, pieces, 3, 301);
        bytes dst(bytes_wanted);
        u32 csum = 0;
        ASSERT_TRUE(csum_and_copy_from_iter_full(dst.data(), bytes_wanted, &csum, &it));
        EXPECT_EQ(dst, bytes(src.begin(), src.begin() + long(bytes_wanted)));
        EXPECT_EQ(fold16(csum), rfc1071_sum(src.data(), bytes_wanted));
        EXPECT_EQ(iov_iter_count(&it), 301 - bytes_wanted);
    }
    iov_iter it;
    // The count of 120 limits the iterator, although the three pieces hold 301 bytes. A request
    // for 200 is therefore too long and must fail as a whole.
    iov_iter_kvec(&it, ITER_SOURCE, pieces, 3, 120);
    bytes dst(200);
    u32 csum = 0x1234;
    EXPECT_FALSE(csum_and_copy_from_iter_full(dst.data(), 200, &csum, &it));
    EXPECT_EQ(csum, 0x1234u);
    EXPECT_EQ(iov_iter_count(&it), 120u);
    // The reverted iterator reads from its start again.
    ASSERT_TRUE(csum_and_copy_from_iter_full(dst.data(), 120, &csum, &it));
    EXPECT_EQ(bytes(dst.begin(), dst.begin() + 120), bytes(src.begin(), src.begin() + 120));
}
