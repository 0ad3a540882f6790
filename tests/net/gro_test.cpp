// Receive offload on test devices, with a test protocol's callbacks registered for its own
// ethertype: an 8-byte header (a 4-byte flow key, then padding) that merges consecutive packets
// of one key through skb_gro_receive (or skb_gro_receive_list).  Packets are built linear, with
// their headers in a page fragment, or with a page-fragment head, and what reaches the handler is
// compared with the bytes the test sent.
#include "net/skb_env.h"
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/bottom_half.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/gro.h>
#include <vorel/gso.h>
#include <vorel/jiffies.h>
#include <vorel/netdev_queues.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>

#include <cstring>
#include <string>
#include <vector>

namespace vorel {
// The batching test overwrites this global, so the fixture saves it in SetUp and puts it back in
// TearDown.
extern int gro_normal_batch;
}

namespace {

using namespace vorel;
using namespace net_test;
using skb_test::bytes;

// Packets of this type go to tp_offload while merging and to tp_pt on delivery. The neighbouring
// value 0x88b7 is used below as a type for which nothing is registered.
constexpr u16 ETH_P_GROTEST = 0x88b6;
constexpr unsigned int TP_HLEN = 8;

// ---- the test protocol's callbacks ----

struct tp_state {
    // Selects whether a later packet is chained whole on the held packet's fragment list or has
    // its data merged into it.
    bool list_mode = false; // merge with skb_gro_receive_list
    u16 proto = 6;          // the transport protocol the callback reports
    int complete_result = 0;
    // Gets one entry for each merge attempted: 0 for success, otherwise a negative error. Several
    // tests check that it is empty, which shows that the packets were told apart before a merge
    // was tried.
    std::vector<int> merge_results;
    // Values copied out of the packet during the completion callback, because the packet has been
    // freed by the time a test looks at them.
    struct completion {
        int nhoff;
        unsigned int count;
        unsigned int gso_size;
    };
    std::vector<completion> completions;
};
// Global because the callbacks receive no context argument. SetUp resets it, and tests that loop
// over rows reset it again, so that results of one row don't leak into the next.
tp_state tp;

// Copies the key instead of casting the pointer, as a header may start at an address not aligned
// for a u32. The key stays in host byte order, just as tp_header writes it.
u32 tp_key_at(const u8 *h)
{
    u32 k;
    std::memcpy(&k, h, 4);
    return k;
}

// Returning nullptr completes no held packet: the new one has then been merged, or is held or
// delivered according to its control block. Returning a list node asks the engine to complete that
// held packet.
list_head *tp_gro_receive(list_head *head, skbuff *skb)
{
    // The offset is 0 for a packet directly of the test type, and 14 for each encapsulated link
    // header already parsed in front of it.
    unsigned int off = skb_gro_offset(skb);
    // The second argument is the total length needed from the start of the packet, not the
    // header's own length. A packet that ends earlier gives a null pointer.
    const u8 *h = static_cast<const u8 *>(skb_gro_header(skb, off + TP_HLEN, off));
    if (!h) {
        // With flush set the packet isn't held but delivered as it is, which the truncated-header
        // test sees as GRO_NORMAL.
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    u32 key = tp_key_at(h);
    // Must come before the merge, which takes the data from the parse position on. That is why
    // four merged packets come out as one test header followed by four payloads.
    skb_gro_pull(skb, TP_HLEN);
    NAPI_GRO_CB(skb)->proto = tp.proto;
    for (skbuff *p : list_entries(head, &skbuff::list)) {
        // The engine has already compared the hash, device, VLAN word, link header and so on. A
        // held packet that failed there must not become a match again because its key is equal.
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        // The held packet's key is read directly from its linear area, so that area must reach the
        // end of the header: with one encapsulated link header, 14 + 8 = 22 bytes. A shorter one
        // counts as another flow. Clearing same_flow tells the engine about the mismatch.
        if (skb_headlen(p) < off + TP_HLEN || tp_key_at(p->data + off) != key) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        int err = tp.list_mode ? skb_gro_receive_list(p, skb) : skb_gro_receive(p, skb);
        tp.merge_results.push_back(err);
        // A refused merge completes the held packet; the new one takes its place.
        return err ? &p->list : nullptr;
    }
    return nullptr;
}

// nhoff is where the test header starts in the merged packet. A nonzero complete_result makes the
// engine free the packet instead of delivering it.
int tp_gro_complete(skbuff *skb, int nhoff)
{
    tp.completions.push_back({nhoff, NAPI_GRO_CB(skb)->count, skb_shinfo(skb)->gso_size});
    return tp.complete_result;
}

// Not const, since registration links it through list and one test clears gro_complete for a
// while. Priority 20 leaves room for the entry of priority 10 that another test puts in front.
offload_type_entry tp_offload = {
    .type = cpu_to_be16(ETH_P_GROTEST),
    .priority = 20,
    .gso_segment = nullptr,
    .gro_receive = tp_gro_receive,
    .gro_complete = tp_gro_complete,
    .list = {},
};

// ---- what the stack receives ----

struct delivered {
    u16 protocol;
    // Includes page fragments and the fragment list, so a merged packet can be compared with the
    // concatenated payloads however it is laid out.
    bytes data; // from data on
    unsigned int gso_size;
    bool has_frag_list;
};
std::vector<delivered> got;

// The handler owns the packet, so it copies what the tests need before freeing it.
int rcv_record(skbuff *skb, net_device *, packet_type *, net_device *)
{
    got.push_back({be16_to_cpu(skb->protocol), skb_test::packet_bytes(skb), skb_shinfo(skb)->gso_size,
                   skb_has_frag_list(skb)});
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// ---- packets ----

enum class kind { linear, frag_header, frag_head };

// Bytes 4 to 7 stay zero; only the key in the first four bytes is compared by the callback.
bytes tp_header(u32 key)
{
    bytes h(TP_HLEN, 0);
    std::memcpy(h.data(), &key, 4);
    return h;
}

// A received packet of the test protocol: a linear Ethernet header (already pulled, as a driver
// leaves it) and after it body, laid out as k says.
skbuff *packet(net_device *dev, kind k, const bytes &body, u32 hash, u16 type = ETH_P_GROTEST)
{
    skbuff *skb;
    if (k == kind::frag_head) {
        // The buffer has to hold 64 spare bytes, the link header and the body, and then the shared
        // info that build_skb places at its end. Leaving out SKB_SHINFO_SIZE would let the body
        // and the shared info overlap.
        unsigned int size = SKB_DATA_ALIGN(64 + ETH_HLEN + unsigned(body.size())) + SKB_SHINFO_SIZE;
        void *buf = __netdev_alloc_frag_align(size, 64);
        skb = build_skb(buf, size);
    } else {
        // For frag_header the linear area has room for the link header only; the body goes into a
        // page below.
        skb = alloc_skb(64 + ETH_HLEN + (k == kind::linear ? unsigned(body.size()) : 0), GFP_KERNEL);
    }
    if (!skb)
        return nullptr;
    // Half of the 64 spare bytes become headroom. The metadata test writes in front of the link
    // header and so has at most 32 bytes to use.
    skb_reserve(skb, 32);
    u8 *eth = skb_put(skb, ETH_HLEN);
    // The destination is broadcast, and the source bytes run from 0x26 to 0x2b. They are the same
    // in every packet built here, so link headers differ only where a test changes them.
    std::memset(eth, 0xff, 6);
    for (int i = 6; i < 12; i++)
        eth[i] = u8(0x20 + i);
    eth[12] = u8(type >> 8);
    eth[13] = u8(type);
    if (k == kind::frag_header) {
        // The body has to fit into this one page behind its first 64 bytes. The packet takes over
        // the page reference with skb_add_rx_frag, and is charged 4096 bytes for it.
        page *pg = alloc_pages(GFP_KERNEL, 0);
        EXPECT_NE(pg, nullptr);
        std::memcpy(static_cast<u8 *>(page_address(pg)) + 64, body.data(), body.size());
        skb_add_rx_frag(skb, 0, pg, 64, unsigned(body.size()), 4096);
    } else {
        std::memcpy(skb_put(skb, unsigned(body.size())), body.data(), body.size());
    }
    // The link header's position must be recorded before data moves past it, as the engine finds
    // the header through it when it compares packets. After the move, a frag_header packet has no
    // linear data left, so even its test header must be read from the page.
    skb_reset_mac_header(skb);
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    skb->protocol = cpu_to_be16(type);
    skb->dev = dev;
    // The low three bits choose the bucket: 0x15 is 2 * 8 + 5, so such a packet is held in bucket
    // 5.
    skb->hash = hash;
    return skb;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Most tests drive their own hold table, tbl, through rx and flush, without the device's polling
// context. Tests that poll or receive bare fragments use the table inside the napi_struct instead,
// which flush doesn't touch.
struct gro_env : netdev_env {
    // Stays linked with the device after add_dev: the polling test puts packets into cfg.rx_ring
    // and waits for the device's poll to take them out.
    testdev::config cfg;
    net_device *dev = nullptr;
    gro_hold_table tbl;
    packet_type tp_pt = {}, teb_pt = {};
    int saved_batch = 0;
    void SetUp() override
    {
        netdev_env::SetUp();
        skb_test::ensure_skb_caches();
        cfg.ether = true;
        cfg.napi_weight = 64;
        cfg.rx_gro = true;
        dev = add_dev(&init_net, cfg, "gro%d");
        ASSERT_NE(dev, nullptr);
        testdev::start(dev);
        // tp and got are globals and still contain what the previous test left in them.
        tp = {};
        got.clear();
        // The start-up's registration of encapsulated Ethernet, once per program.
        static bool eth_registered;
        if (!eth_registered) {
            eth_registered = true;
            eth_offload_init();
        }
        dev_add_offload(&tp_offload);
        tp_pt.type = cpu_to_be16(ETH_P_GROTEST);
        tp_pt.rcv = rcv_record;
        dev_add_pack(&tp_pt);
        teb_pt.type = cpu_to_be16(ETH_P_TEB);
        teb_pt.rcv = rcv_record;
        dev_add_pack(&teb_pt);
        gro_init(&tbl);
        saved_batch = gro_normal_batch;
    }
    void TearDown() override
    {
        gro_normal_batch = saved_batch;
        // Several tests end with packets still held, and those point to dev. They are freed here,
        // before the device is removed.
        gro_cleanup(&tbl);
        dev_remove_pack(&tp_pt);
        dev_remove_pack(&teb_pt);
        dev_remove_offload(&tp_offload);
        remove_dev(dev);
        netdev_env::TearDown();
    }
    // The engine runs in the receive softirq: bottom halves off around it.
    gro_result rx(skbuff *skb)
    {
        local_bh_disable();
        gro_result r = gro_receive_skb(&tbl, skb);
        local_bh_enable();
        return r;
    }
    // Completes the held packets, or with only_old just those held since an earlier jiffy, and
    // also hands over packets waiting in the ready list for a full batch.
    void flush(bool only_old = false)
    {
        local_bh_disable();
        gro_flush_normal(&tbl, only_old);
        local_bh_enable();
    }
    // Counts by walking the list rather than reading the bucket's count field, so that a test can
    // check one against the other.
    unsigned int held(unsigned int bucket) const
    {
        unsigned int n = 0;
        for (list_head *l = tbl.hash[bucket].list.next; l != &tbl.hash[bucket].list; l = l->next)
            n++;
        return n;
    }
};

// ---- merging ----

TEST_F(gro_env, one_flow_merges_into_one_packet_of_every_layout)
{
    // A linear packet is chained on the fragment list and remains in use, hence GRO_MERGED. With
    // the two page-backed layouts the data moves into the held packet's fragments and the later
    // buffer is no longer needed, hence GRO_MERGED_FREE.
    struct row {
        kind k;
        gro_result merged; // the result of each packet after the first
        u8 free_mode;
    } rows[] = {
        {kind::linear, GRO_MERGED, 0},
        {kind::frag_header, GRO_MERGED_FREE, NAPI_GRO_FREE},
        {kind::frag_head, GRO_MERGED_FREE, NAPI_GRO_FREE_STOLEN_HEAD},
    };
    for (const row &r : rows) {
        tp = {};
        got.clear();
        std::vector<bytes> payloads;
        // Lengths 1000, 1013, 1026 and 1039 with different patterns make a lost, repeated or
        // swapped payload visible in the final comparison.
        for (unsigned i = 0; i < 4; i++)
            payloads.push_back(skb_test::pattern(1000 + 13 * i, 40 + i));
        for (unsigned i = 0; i < 4; i++) {
            skbuff *skb = packet(dev, r.k, cat({tp_header(7), payloads[i]}), 0x15);
            ASSERT_NE(skb, nullptr);
            gro_result res = rx(skb);
            EXPECT_EQ(res, i == 0 ? GRO_HELD : r.merged) << int(r.k) << " packet " << i;
        }
        EXPECT_EQ(held(5), 1u);
        EXPECT_EQ(tbl.bitmask, 1u << 5);
        EXPECT_TRUE(got.empty());
        flush();
        EXPECT_EQ(tbl.bitmask, 0u);
        ASSERT_EQ(got.size(), 1u) << int(r.k);
        EXPECT_EQ(got[0].protocol, ETH_P_GROTEST);
        EXPECT_EQ(got[0].data, cat({tp_header(7), payloads[0], payloads[1], payloads[2], payloads[3]})) << int(r.k);
        // Completed once, for four segments of the first payload's size.
        ASSERT_EQ(tp.completions.size(), 1u);
        EXPECT_EQ(tp.completions[0].nhoff, 0);
        EXPECT_EQ(tp.completions[0].count, 4u);
        // The first packet is 1008 bytes long, and 8 of them are the header that had been pulled
        // when its size was taken.
        EXPECT_EQ(tp.completions[0].gso_size, 1000u);
        EXPECT_EQ(got[0].has_frag_list, r.k == kind::linear);
        EXPECT_EQ(tp.merge_results, (std::vector<int>{0, 0, 0}));
    }
}

TEST_F(gro_env, whole_packets_chain_on_the_fragment_list)
{
    tp.list_mode = true;
    std::vector<bytes> payloads = {skb_test::pattern(300, 1), skb_test::pattern(301, 2), skb_test::pattern(5, 3)};
    // In list mode even packets with page fragments stay whole, so the result is GRO_MERGED where
    // the previous test had GRO_MERGED_FREE.
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(rx(packet(dev, kind::frag_header, cat({tp_header(9), payloads[i]}), 2)), i ? GRO_MERGED : GRO_HELD);
    flush();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].has_frag_list);
    EXPECT_EQ(got[0].data, cat({tp_header(9), payloads[0], payloads[1], payloads[2]}));
    ASSERT_EQ(tp.completions.size(), 1u);
    EXPECT_EQ(tp.completions[0].count, 3u);
}

TEST_F(gro_env, whole_packet_chains_stop_at_64_kib)
{
    tp.list_mode = true;
    EXPECT_EQ(rx(packet(dev, kind::linear, cat({tp_header(9), skb_test::pattern(40000, 1)}), 2)), GRO_HELD);
    // 40008 + 40008 bytes would pass 65535: refused, the held packet completed, the new one held.
    EXPECT_EQ(rx(packet(dev, kind::linear, cat({tp_header(9), skb_test::pattern(40000, 2)}), 2)), GRO_HELD);
    EXPECT_EQ(tp.merge_results, std::vector<int>{-E2BIG});
    // The completed packet is counted in the ready list, which shows that the refusal pushed it
    // out of the bucket but did not drop it.
    EXPECT_EQ(tbl.rx_count, 1u);
    EXPECT_EQ(held(2), 1u);
}

TEST_F(gro_env, packets_of_other_flows_keys_or_devices_are_not_merged)
{
    testdev::config cfg2;
    cfg2.ether = true;
    net_device *other = add_dev(&init_net, cfg2, "gro%d");
    ASSERT_NE(other, nullptr);
    bytes body = cat({tp_header(1), skb_test::pattern(100, 5)});
    // 0x11 and 0x19 both have 1 in their low three bits. All packets here therefore meet in bucket
    // 1, and only the comparison of flows keeps them apart.
    EXPECT_EQ(rx(packet(dev, kind::linear, body, 0x11)), GRO_HELD);
    // Same bucket, other hash; same hash, other key; same hash, other device; other VLAN word.
    EXPECT_EQ(rx(packet(dev, kind::linear, body, 0x19)), GRO_HELD);
    EXPECT_EQ(rx(packet(dev, kind::linear, cat({tp_header(2), skb_test::pattern(100, 5)}), 0x11)), GRO_HELD);
    EXPECT_EQ(rx(packet(other, kind::linear, body, 0x11)), GRO_HELD);
    skbuff *tagged = packet(dev, kind::linear, body, 0x11);
    tagged->vlan_all = 0x81000005;
    EXPECT_EQ(rx(tagged), GRO_HELD);
    // A different link-layer source.
    skbuff *src = packet(dev, kind::linear, body, 0x11);
    skb_mac_header(src)[11] ^= 1;
    EXPECT_EQ(rx(src), GRO_HELD);
    // The first packet and the five variants of it.
    EXPECT_EQ(held(1), 6u);
    EXPECT_TRUE(tp.merge_results.empty());
    // And one that matches the first merges with it.
    EXPECT_EQ(rx(packet(dev, kind::linear, body, 0x11)), GRO_MERGED);
    // One held packet belongs to the second device, so the table has to be emptied before that
    // device is removed.
    gro_cleanup(&tbl);
    remove_dev(other);
}

// Metadata (the bytes right before the link header) and, with the slow-comparison flag, the
// owning socket are part of a flow: packets equal in everything else but these are held apart.
TEST_F(gro_env, metadata_and_socket_owners_split_flows)
{
    bytes body = cat({tp_header(7), skb_test::pattern(60, 2)});
    auto with_meta = [&](std::initializer_list<u8> meta) {
        skbuff *skb = packet(dev, kind::linear, body, 0x12);
        // The length goes into the shared info, and the bytes lie directly in front of the link
        // header, ending where it begins.
        skb_shinfo(skb)->meta_len = u8(meta.size());
        std::memcpy(skb_mac_header(skb) - meta.size(), meta.begin(), meta.size());
        return skb;
    };
    EXPECT_EQ(rx(with_meta({1, 2, 3, 4})), GRO_HELD);
    // Other bytes, another length, none at all.
    EXPECT_EQ(rx(with_meta({1, 2, 3, 5})), GRO_HELD);
    // The first four bytes equal the first packet's metadata; only the length of 8 against 4 and
    // the added zeros differ.
    EXPECT_EQ(rx(with_meta({1, 2, 3, 4, 0, 0, 0, 0})), GRO_HELD);
    EXPECT_EQ(rx(packet(dev, kind::linear, body, 0x12)), GRO_HELD);
    EXPECT_EQ(held(2), 4u);
    EXPECT_TRUE(tp.merge_results.empty());
    // Equal metadata merges with the first.
    EXPECT_EQ(rx(with_meta({1, 2, 3, 4})), GRO_MERGED);
    EXPECT_EQ(held(2), 4u);
    ASSERT_EQ(tp.merge_results.size(), 1u);
    gro_cleanup(&tbl);

    // The slow-comparison flag on either side brings in the owning socket; no socket and no
    // route on both sides is still one flow.
    static sock owner_a, owner_b;
    auto owned = [&](sock *sk, bool slow) {
        skbuff *skb = packet(dev, kind::linear, body, 0x12);
        skb->sk = sk;
        skb->slow_gro = slow;
        return skb;
    };
    // The metadata part left one successful merge in the list, which would spoil the check for an
    // empty one below.
    tp.merge_results.clear();
    EXPECT_EQ(rx(owned(&owner_a, true)), GRO_HELD);
    EXPECT_EQ(rx(owned(&owner_b, true)), GRO_HELD);
    // This packet doesn't have the flag itself. The held ones do, and that is enough for their
    // sockets to be compared with its null socket.
    EXPECT_EQ(rx(owned(nullptr, false)), GRO_HELD);
    EXPECT_EQ(held(2), 3u);
    EXPECT_TRUE(tp.merge_results.empty());
    EXPECT_EQ(rx(owned(nullptr, true)), GRO_MERGED);
    EXPECT_EQ(held(2), 3u);
    gro_cleanup(&tbl);
}

TEST_F(gro_env, nine_flows_in_one_bucket_hold_eight_and_complete_the_oldest)
{
    // Adding 8 for each key gives hashes 3, 11, 19 up to 67. All of them have 3 in their low three
    // bits and so compete for the same bucket.
    for (u32 key = 0; key < 9; key++)
        EXPECT_EQ(rx(packet(dev, kind::linear, cat({tp_header(key), skb_test::pattern(64, key)}), 3 + 8 * key)),
                  GRO_HELD);
    EXPECT_EQ(tbl.hash[3].count, 8u);
    EXPECT_EQ(held(3), 8u);
    // The first packet (key 0) left for the ready list; it carries one segment.
    EXPECT_EQ(tbl.rx_count, 1u);
    // Being completed doesn't yet mean being delivered: the packet waits here until a batch is
    // full or a flush comes.
    ASSERT_FALSE(list_empty(&tbl.rx_list));
    skbuff *first = list_first_entry(&tbl.rx_list, &skbuff::list);
    EXPECT_EQ(tp_key_at(first->data), 0u);
    flush();
    EXPECT_EQ(got.size(), 9u);
    EXPECT_EQ(tbl.hash[3].count, 0u);
}

// ---- refusals ----

TEST_F(gro_env, packets_the_engine_cannot_take_are_delivered_unchanged)
{
    struct row {
        const char *what;
        void (*prep)(net_device *dev, skbuff *skb);
        gro_result first;
    } rows[] = {
        {"a device without rx-gro", [](net_device *d, skbuff *) { d->features &= ~NETIF_F_GRO; }, GRO_NORMAL},
        {"a fragment list",
         [](net_device *, skbuff *skb) {
             // Links a 16-byte member by hand, so the lengths and the memory charge of the outer
             // packet must be raised by hand too. Its length becomes 208 + 16 = 224.
             skbuff *m = alloc_skb(16, GFP_KERNEL);
             std::memset(skb_put(m, 16), 0x5a, 16);
             skb_shinfo(skb)->frag_list = m;
             skb->len += 16;
             skb->data_len += 16;
             skb->truesize += m->truesize;
         },
         GRO_NORMAL},
        {"untrusted TCP segmentation",
         [](net_device *, skbuff *skb) {
             skb_shinfo(skb)->gso_size = 100;
             skb_shinfo(skb)->gso_segs = 2;
             skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_DODGY;
         },
         GRO_NORMAL},
        {"UDP segmentation",
         [](net_device *, skbuff *skb) {
             skb_shinfo(skb)->gso_size = 100;
             skb_shinfo(skb)->gso_segs = 2;
             skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
         },
         GRO_NORMAL},
        {"trusted TCP segmentation",
         [](net_device *, skbuff *skb) {
             skb_shinfo(skb)->gso_size = 100;
             skb_shinfo(skb)->gso_segs = 2;
             skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
         },
         GRO_HELD},
    };
    for (const row &r : rows) {
        got.clear();
        // The first row clears this feature on the shared device, and the other rows need it set.
        dev->features |= NETIF_F_GRO;
        bytes body = cat({tp_header(3), skb_test::pattern(200, 8)});
        skbuff *skb = packet(dev, kind::linear, body, 4);
        r.prep(dev, skb);
        // Read now because rx gives the packet away.
        unsigned int len = skb->len;
        EXPECT_EQ(rx(skb), r.first) << r.what;
        // Needed for both outcomes: a GRO_NORMAL packet may still be waiting for its batch, and
        // the packet of the last row is held.
        flush();
        dev->features |= NETIF_F_GRO;
        ASSERT_EQ(got.size(), 1u) << r.what;
        EXPECT_EQ(got[0].data.size(), len) << r.what;
        // Compares only the 208 bytes built here. The member added in the fragment-list row is
        // covered by the length check alone.
        EXPECT_TRUE(std::equal(body.begin(), body.end(), got[0].data.begin())) << r.what;
    }
}

// An entry of the test protocol's type registered in front of it: it only counts its calls and
// hands every packet back unmerged.
unsigned int front_calls;
list_head *front_gro_receive(list_head *, skbuff *skb)
{
    front_calls++;
    NAPI_GRO_CB(skb)->flush = 1;
    return nullptr;
}

// The lookup of a packet's receive callback follows the offload list as it changes between
// packets of one type: an entry registered in front takes the next packet, its removal gives the
// packets back to the entry behind it, and with no entry left they are delivered unchanged.
TEST_F(gro_env, the_callback_lookup_follows_changes_to_the_offload_list)
{
    // Priority 10 sorts in front of tp_offload's 20. The entry lives on the stack while the global
    // list links to it, so it must be removed before the test returns.
    offload_type_entry front = {
        .type = cpu_to_be16(ETH_P_GROTEST),
        .priority = 10,
        .gso_segment = nullptr,
        .gro_receive = front_gro_receive,
        .gro_complete = tp_gro_complete,
        .list = {},
    };
    front_calls = 0;
    // Each call uses a new key, so nothing can merge and the result depends only on which entry
    // was found.
    auto one = [&](u32 key) { return rx(packet(dev, kind::linear, cat({tp_header(key), skb_test::pattern(100, 1)}), 4)); };
    EXPECT_EQ(one(1), GRO_HELD);
    dev_add_offload(&front);
    EXPECT_EQ(one(2), GRO_NORMAL);
    EXPECT_EQ(front_calls, 1u);
    dev_remove_offload(&front);
    EXPECT_EQ(one(3), GRO_HELD);
    EXPECT_EQ(front_calls, 1u);
    dev_remove_offload(&tp_offload);
    EXPECT_EQ(one(4), GRO_NORMAL);
    // It also has to be back before the flush below, which completes the held packets of keys 1, 3
    // and 5 through this entry.
    dev_add_offload(&tp_offload); // for the tear-down's removal
    EXPECT_EQ(one(5), GRO_HELD);
    flush();
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(front_calls, 1u);
}

TEST_F(gro_env, an_attached_xdp_program_bypasses_the_engine)
{
    // Attaching takes no more than a non-null pointer here. It points to a plain int, so the
    // program must not be run while it is set.
    static const int prog = 0;
    dev->xdp_prog = &prog;
    skbuff *skb = packet(dev, kind::linear, cat({tp_header(3), skb_test::pattern(64, 1)}), 4);
    local_bh_disable();
    // Calls the inner function directly, because on GRO_NORMAL it leaves the packet with the
    // caller. The same packet can then be tried again with another protocol, and is freed at the
    // end of the test.
    EXPECT_EQ(dev_gro_receive(&tbl, skb), GRO_NORMAL);
    local_bh_enable();
    dev->xdp_prog = nullptr;
    EXPECT_EQ(tbl.bitmask, 0u);
    // Nor does a protocol without offload callbacks enter it.
    skb->protocol = cpu_to_be16(0x88b7);
    local_bh_disable();
    EXPECT_EQ(dev_gro_receive(&tbl, skb), GRO_NORMAL);
    local_bh_enable();
    EXPECT_EQ(tbl.bitmask, 0u);
    kfree_skb(skb);
}

TEST_F(gro_env, merges_past_the_size_limits_are_refused)
{
    // Every row tries to add 6000 bytes to a held packet of 60008. The sum of 66008 is above 64
    // KiB but well below the larger limit of 200000, so protocol, encapsulation and device limit
    // decide the result.
    struct row {
        const char *what;
        unsigned int gro_max;
        u16 proto;
        bool encapsulated;
        int result;
    } rows[] = {
        {"TCP over 64 KiB within a larger device limit", 200000, 6, false, 0},
        {"TCP over 64 KiB on an encapsulated packet", 200000, 6, true, -E2BIG},
        {"UDP over 64 KiB", 200000, 17, false, -E2BIG},
        {"TCP at the device's 64 KiB limit", GSO_LEGACY_MAX_SIZE, 6, false, -E2BIG},
    };
    for (const row &r : rows) {
        // Resets proto as well, so the row's protocol must be set after it.
        tp = {};
        tp.proto = r.proto;
        dev->gro_ipv4_max_size = r.gro_max;
        skbuff *first = packet(dev, kind::linear, cat({tp_header(5), skb_test::pattern(60000, 1)}), 6);
        first->encapsulation = r.encapsulated;
        EXPECT_EQ(rx(first), GRO_HELD) << r.what;
        gro_result second = rx(packet(dev, kind::linear, cat({tp_header(5), skb_test::pattern(6000, 2)}), 6));
        EXPECT_EQ(tp.merge_results, std::vector<int>{r.result}) << r.what;
        // A refusal completes the held packet and holds the new one.
        EXPECT_EQ(second, r.result ? GRO_HELD : GRO_MERGED) << r.what;
        // Frees what the row left, in the buckets and in the ready list, and then makes the table
        // usable for the next row.
        gro_cleanup(&tbl);
        gro_init(&tbl);
    }
    dev->gro_ipv4_max_size = GSO_LEGACY_MAX_SIZE;
}

// ---- flushing and batching ----

TEST_F(gro_env, flushing_only_old_packets_keeps_those_of_this_jiffy)
{
    // Taken before the packet is held. If the clock has moved by the check below, the packet might
    // already count as old, so the test is skipped rather than failed.
    unsigned long j = jiffies;
    EXPECT_EQ(rx(packet(dev, kind::linear, cat({tp_header(1), skb_test::pattern(64, 1)}), 2)), GRO_HELD);
    if (jiffies != j)
        GTEST_SKIP() << "the clock ticked while the packet was held";
    flush(true);
    EXPECT_EQ(held(2), 1u);
    EXPECT_EQ(tbl.bitmask, 1u << 2);
    EXPECT_TRUE(got.empty());
    while (jiffies == j)
        msleep(1);
    flush(true);
    EXPECT_EQ(held(2), 0u);
    EXPECT_EQ(tbl.bitmask, 0u);
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(gro_env, normal_packets_are_delivered_in_batches)
{
    // Without the feature every packet takes the unmerged path, so the deliveries depend on the
    // batch size alone.
    dev->features &= ~NETIF_F_GRO;
    struct row {
        int batch;
        // With a batch of 3, the first two packets wait and the third releases all three. The same
        // happens at the sixth, and packets seven and eight stay behind until the flush, giving 0,
        // 0, 3, 3, 3, 6, 6, 6.
        std::vector<size_t> after_each; // delivered after each of 8 packets
    } rows[] = {
        {1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {8, {0, 0, 0, 0, 0, 0, 0, 8}},
        {3, {0, 0, 3, 3, 3, 6, 6, 6}},
    };
    for (const row &r : rows) {
        got.clear();
        gro_normal_batch = r.batch;
        for (size_t i = 0; i < 8; i++) {
            EXPECT_EQ(rx(packet(dev, kind::linear, cat({tp_header(1), skb_test::pattern(64, 1)}), 2)), GRO_NORMAL);
            EXPECT_EQ(got.size(), r.after_each[i]) << "batch " << r.batch << " packet " << i;
        }
        flush();
        EXPECT_EQ(got.size(), 8u);
    }
}

TEST_F(gro_env, a_failing_or_missing_complete_callback_frees_the_packet)
{
    warn_capture w;
    tp.complete_result = -EINVAL;
    for (int i = 0; i < 2; i++)
        rx(packet(dev, kind::linear, cat({tp_header(1), skb_test::pattern(64, i)}), 2));
    flush();
    EXPECT_TRUE(got.empty());
    // The callback ran once for the merged pair, and its error alone caused the packet to be
    // freed, without a warning.
    EXPECT_EQ(tp.completions.size(), 1u);
    EXPECT_EQ(w.traps, 0);
    // An entry with a receive callback but no complete one: a warning, and the packet is freed.
    tp_offload.gro_complete = nullptr;
    for (int i = 0; i < 2; i++)
        rx(packet(dev, kind::linear, cat({tp_header(1), skb_test::pattern(64, i)}), 2));
    flush();
    // The entry is global, so later tests would inherit the missing callback if it weren't
    // restored.
    tp_offload.gro_complete = tp_gro_complete;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(w.traps, 1);
}

// ---- the polling context ----

TEST_F(gro_env, a_driver_poll_merges_and_its_completion_delivers)
{
    napi_struct *napi = testdev::napi_of(dev);
    napi_enable(napi);
    std::vector<bytes> payloads;
    for (unsigned i = 0; i < 5; i++) {
        payloads.push_back(skb_test::pattern(1448, 70 + i));
        // The ring is filled before the poll is scheduled. Five packets are well below the weight
        // of 64, so one poll can take them all and then complete.
        cfg.rx_ring.push_back(packet(dev, kind::frag_header, cat({tp_header(4), payloads[i]}), 0x77));
    }
    // With bottom halves off, scheduling only marks the work as pending; it can run when they are
    // enabled again.
    local_bh_disable();
    napi_schedule(napi);
    local_bh_enable();
    for (int i = 0; i < 50 && !cfg.rx_ring.empty(); i++)
        msleep(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, cat({tp_header(4), payloads[0], payloads[1], payloads[2], payloads[3], payloads[4]}));
    // The poll uses the table inside the napi_struct, not the fixture's. It is empty although the
    // test didn't flush it, so the completion did.
    EXPECT_EQ(napi->gro.bitmask, 0u);
    napi_disable(napi);
}

// ---- fragment-only receive ----

TEST_F(gro_env, a_fragment_only_packet_shorter_than_its_link_header_is_recycled)
{
    napi_struct *napi = testdev::napi_of(dev);
    test_log::clear();
    local_bh_disable();
    skbuff *skb = napi_get_frags(napi);
    ASSERT_NE(skb, nullptr);
    page *pg = alloc_pages(GFP_KERNEL, 0);
    // One byte less than the 14 of an Ethernet header.
    std::memset(page_address(pg), 0x33, 13);
    skb_add_rx_frag(skb, 0, pg, 0, 13, 4096);
    // An extra reference keeps the page alive after the packet lets go of its own, so that the
    // count of 1 can be checked below.
    get_page(pg);
    EXPECT_EQ(napi_gro_frags(napi), GRO_CONSUMED);
    local_bh_enable();
    EXPECT_NE(test_log::plain().find(std::string("napi_frags_skb: dropping impossible skb from ") + dev->name),
              std::string::npos)
        << test_log::plain();
    // The same buffer is the spare again, emptied: its fragment's page reference went back.
    EXPECT_EQ(napi->skb, skb);
    EXPECT_EQ(skb->len, 0u);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0u);
    EXPECT_EQ(page_ref_count(pg), 1);
    put_page(pg);

    // The next packet built in the spare arrives whole, without the refused bytes.
    bytes frame(ETH_HLEN, 0xff);
    frame[12] = u8(ETH_P_GROTEST >> 8);
    frame[13] = u8(ETH_P_GROTEST);
    bytes body = cat({tp_header(6), skb_test::pattern(500, 9)});
    frame = cat({frame, body});
    local_bh_disable();
    skb = napi_get_frags(napi);
    page *pg2 = alloc_pages(GFP_KERNEL, 0);
    std::memcpy(page_address(pg2), frame.data(), frame.size());
    skb_add_rx_frag(skb, 0, pg2, 0, unsigned(frame.size()), 4096);
    EXPECT_EQ(napi_gro_frags(napi), GRO_HELD);
    // The held packet is the former spare buffer itself, so the polling context has none left
    // until the next napi_get_frags.
    EXPECT_EQ(napi->skb, nullptr);
    // The packet is held in the polling context's own table, which the fixture's flush wouldn't
    // reach.
    gro_flush_normal(&napi->gro, false);
    local_bh_enable();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].protocol, ETH_P_GROTEST);
    EXPECT_EQ(got[0].data, body);
}

TEST_F(gro_env, fragment_only_packets_of_one_flow_merge)
{
    napi_struct *napi = testdev::napi_of(dev);
    bytes eth(ETH_HLEN, 0xff);
    eth[12] = u8(ETH_P_GROTEST >> 8);
    eth[13] = u8(ETH_P_GROTEST);
    std::vector<bytes> payloads;
    for (unsigned i = 0; i < 3; i++) {
        payloads.push_back(skb_test::pattern(700, 20 + i));
        bytes frame = cat({eth, tp_header(8), payloads[i]});
        local_bh_disable();
        skbuff *skb = napi_get_frags(napi);
        page *pg = alloc_pages(GFP_KERNEL, 0);
        // Starting at 2 puts the data behind the 14-byte link header at offset 16, a multiple of
        // four.
        std::memcpy(static_cast<u8 *>(page_address(pg)) + 2, frame.data(), frame.size());
        skb_add_rx_frag(skb, 0, pg, 2, unsigned(frame.size()), 4096);
        EXPECT_EQ(napi_gro_frags(napi), i ? GRO_MERGED_FREE : GRO_HELD) << i;
        local_bh_enable();
    }
    local_bh_disable();
    gro_flush_normal(&napi->gro, false);
    local_bh_enable();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, cat({tp_header(8), payloads[0], payloads[1], payloads[2]}));
}

// ---- encapsulated Ethernet ----

// A packet of the encapsulated-Ethernet type carrying depth nested link headers, the innermost
// one of the test protocol.
skbuff *nested(net_device *dev, unsigned int depth, const bytes &inner, u32 hash)
{
    bytes body;
    for (unsigned int i = 0; i < depth; i++) {
        bytes eth(ETH_HLEN, u8(0x40 + i));
        // Each header names what follows it: with a depth of 2, the first says encapsulated
        // Ethernet and the second says the test type. The outermost link header, added by packet,
        // isn't counted in depth.
        u16 type = i + 1 < depth ? ETH_P_TEB : ETH_P_GROTEST;
        eth[12] = u8(type >> 8);
        eth[13] = u8(type);
        body = cat({body, eth});
    }
    return packet(dev, kind::linear, cat({body, inner}), hash, ETH_P_TEB);
}

TEST_F(gro_env, nested_ethernet_merges_until_the_fifteenth_level)
{
    struct row {
        unsigned int depth;
        gro_result second;
    } rows[] = {{1, GRO_MERGED}, {14, GRO_MERGED}, {15, GRO_NORMAL}};
    for (const row &r : rows) {
        tp = {};
        got.clear();
        bytes a = cat({tp_header(2), skb_test::pattern(100, 1)}), b = skb_test::pattern(90, 2);
        gro_result first = rx(nested(dev, r.depth, a, 9));
        // At 15 levels even the first packet isn't held, so the second has nothing to merge with.
        EXPECT_EQ(first, r.second == GRO_NORMAL ? GRO_NORMAL : GRO_HELD) << r.depth;
        EXPECT_EQ(rx(nested(dev, r.depth, cat({tp_header(2), b}), 9)), r.second) << r.depth;
        flush();
        if (r.second == GRO_MERGED) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].protocol, ETH_P_TEB);
            // The completion reached the inner protocol past every link header.
            ASSERT_EQ(tp.completions.size(), 1u);
            // 14 for one level, and 14 * 14 = 196 for fourteen.
            EXPECT_EQ(tp.completions[0].nhoff, int(ETH_HLEN * r.depth));
        } else {
            EXPECT_EQ(got.size(), 2u);
            EXPECT_TRUE(tp.completions.empty());
        }
    }
}

TEST_F(gro_env, packets_without_a_link_header_are_never_compared_by_it)
{
    bytes body = cat({tp_header(4), skb_test::pattern(80, 1)});
    EXPECT_EQ(rx(packet(dev, kind::linear, body, 3)), GRO_HELD);
    // The second round matters too: it meets a held packet that also has no link header, and the
    // two must still not be taken for one flow.
    for (int i = 0; i < 2; i++) {
        skbuff *skb = packet(dev, kind::linear, body, 3);
        skb->mac_header = SKB_HEADER_UNSET;
        // Not the same flow as any held packet: held apart, nothing merged.
        EXPECT_EQ(rx(skb), GRO_HELD) << i;
    }
    EXPECT_TRUE(tp.merge_results.empty());
    EXPECT_EQ(held(3), 3u);
}

TEST_F(gro_env, an_inner_type_without_callbacks_is_not_merged_and_completes_with_enosys)
{
    // A full link header of type 0x88b7 with 40 bytes behind it, so the missing callbacks are the
    // only reason not to merge.
    bytes inner(ETH_HLEN + 40, 0x11);
    inner[12] = 0x88;
    inner[13] = 0xb7;
    EXPECT_EQ(rx(packet(dev, kind::linear, inner, 1, ETH_P_TEB)), GRO_NORMAL);
    skbuff *skb = packet(dev, kind::linear, inner, 1, ETH_P_TEB);
    // Called directly at offset 0, where the inner link header starts. The packet stays with the
    // test, which frees it.
    EXPECT_EQ(eth_gro_complete(skb, 0), -ENOSYS);
    kfree_skb(skb);
    flush();
    EXPECT_EQ(got.size(), 1u);
}

// ---- malformed packets ----

TEST_F(gro_env, truncated_headers_are_delivered_unmerged_without_reading_past_the_packet)
{
    struct row {
        const char *what;
        u16 type;
        kind k;
        unsigned int len;
    } rows[] = {
        {"test header cut short, linear", ETH_P_GROTEST, kind::linear, 5},
        {"test header cut short, in a fragment", ETH_P_GROTEST, kind::frag_header, 5},
        {"no test header at all", ETH_P_GROTEST, kind::frag_header, 1},
        {"inner link header cut short", ETH_P_TEB, kind::linear, 10},
        {"inner link header cut short, in a fragment", ETH_P_TEB, kind::frag_header, 13},
        {"inner test header cut short", ETH_P_TEB, kind::frag_header, ETH_HLEN + 3},
    };
    for (const row &r : rows) {
        got.clear();
        bytes body = skb_test::pattern(r.len, 3);
        // The type can only be written if the body has a whole link header. The shorter rows end
        // before or inside it.
        if (r.type == ETH_P_TEB && r.len >= ETH_HLEN) {
            body[12] = u8(ETH_P_GROTEST >> 8);
            body[13] = u8(ETH_P_GROTEST);
        }
        // Twice, so that the second meets the first if it were held.
        EXPECT_EQ(rx(packet(dev, r.k, body, 1, r.type)), GRO_NORMAL) << r.what;
        EXPECT_EQ(rx(packet(dev, r.k, body, 1, r.type)), GRO_NORMAL) << r.what;
        flush();
        ASSERT_EQ(got.size(), 2u) << r.what;
        EXPECT_EQ(got[0].data, body) << r.what;
        EXPECT_EQ(got[1].data, body) << r.what;
    }
}

// ---- the software checksum ----

TEST_F(gro_env, the_software_checksum_covers_the_data_past_the_parse_position)
{
    // Odd and even lengths, since a last single byte must be summed as half of a 16-bit word.
    for (unsigned int n : {1u, 2u, 99u, 1000u}) {
        bytes body = cat({tp_header(1), skb_test::pattern(n, n)});
        skbuff *skb = packet(dev, kind::frag_header, body, 1);
        // The packet doesn't go through the engine here, so the parse position is set up by hand:
        // first to 0, then past the 8-byte header, which the sum must leave out.
        skb_gro_reset_offset(skb, 0);
        skb_gro_pull(skb, TP_HLEN);
        NAPI_GRO_CB(skb)->csum = 0x1234;
        u16 data_sum = skb_test::rfc1071_sum(body.data() + TP_HLEN, n);
        // The expected result is the complement of the folded sum of data and pseudo header. A
        // data sum of 0x0102 would give 0x0102 + 0x1234 = 0x1336, and its complement is 0xecc9.
        u16 want = u16(~skb_test::fold16(wsum(data_sum) + 0x1234));
        EXPECT_EQ(__skb_gro_checksum_complete(skb), want) << n;
        EXPECT_TRUE(NAPI_GRO_CB(skb)->csum_valid);
        // The call replaces the pseudo-header sum in csum with the sum of the data alone, so the
        // next check has to store a new starting value.
        EXPECT_EQ(skb_test::fold16(NAPI_GRO_CB(skb)->csum), data_sum) << n;
        // A pseudo-header sum that completes the data's to all ones is a correct checksum.
        NAPI_GRO_CB(skb)->csum = u16(~data_sum);
        EXPECT_EQ(__skb_gro_checksum_complete(skb), 0) << n;
        kfree_skb(skb);
    }
}

} // namespace

// ---- GRO cells ----

#include <vorel/gro_cells.h>

namespace {

// A device without a statistics block has counted no drops, so it reads as 0.
u32 rx_dropped_of(net_device *dev) { return dev->core_stats ? dev->core_stats->rx_dropped : 0; }

// Runs pending receive work until the cell's queue is empty.
void settle(gro_cells *cells)
{
    // Enabling bottom halves again runs receive work that is already pending. The loop then waits
    // for work left to another context, for a limited number of sleeps, so a stuck queue ends in a
    // failed check and not in a hang.
    local_bh_disable();
    local_bh_enable();
    for (int i = 0; i < 200 && cells->cells && skb_queue_len(&cells->cells->napi_skbs); i++)
        msleep(1);
}

TEST_F(gro_env, a_cell_merges_what_it_queued)
{
    gro_cells cells = {};
    ASSERT_EQ(gro_cells_init(&cells, dev), 0);
    std::vector<bytes> payloads;
    // While bottom halves are off, the cell's poll can't run on this processor, so all three
    // packets are still queued when the length is checked.
    local_bh_disable();
    for (unsigned i = 0; i < 3; i++) {
        payloads.push_back(skb_test::pattern(1200, 90 + i));
        EXPECT_EQ(gro_cells_receive(&cells, packet(dev, kind::frag_header, cat({tp_header(3), payloads[i]}), 5)),
                  NET_RX_SUCCESS);
    }
    EXPECT_EQ(skb_queue_len(&cells.cells->napi_skbs), 3u);
    local_bh_enable();
    settle(&cells);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, cat({tp_header(3), payloads[0], payloads[1], payloads[2]}));
    gro_cells_destroy(&cells);
    EXPECT_EQ(cells.cells, nullptr);
    gro_cells_destroy(&cells); // nothing left to do
}

TEST_F(gro_env, a_cell_holding_1001_packets_drops_the_next)
{
    gro_cells cells = {};
    ASSERT_EQ(gro_cells_init(&cells, dev), 0);
    u32 dropped = rx_dropped_of(dev);
    local_bh_disable();
    // The keys all differ, so nothing merges and each queued packet arrives separately, as the
    // count after settling checks. Sharing a bucket that holds eight only pushes the older ones
    // out early.
    for (int i = 0; i < 1001; i++)
        ASSERT_EQ(gro_cells_receive(&cells, packet(dev, kind::linear, cat({tp_header(u32(i)), bytes(20, 1)}), 1)), 0);
    EXPECT_EQ(skb_queue_len(&cells.cells->napi_skbs), 1001u);
    EXPECT_EQ(gro_cells_receive(&cells, packet(dev, kind::linear, cat({tp_header(1), bytes(20, 1)}), 1)), NET_RX_DROP);
    EXPECT_EQ(skb_queue_len(&cells.cells->napi_skbs), 1001u);
    EXPECT_EQ(rx_dropped_of(dev), dropped + 1);
    local_bh_enable();
    settle(&cells);
    EXPECT_EQ(got.size(), 1001u);
    gro_cells_destroy(&cells);
}

TEST_F(gro_env, a_cell_drops_for_a_device_that_is_down_and_passes_on_what_it_cannot_merge)
{
    gro_cells cells = {};
    ASSERT_EQ(gro_cells_init(&cells, dev), 0);
    bytes body = cat({tp_header(1), bytes(30, 2)});
    u32 dropped = rx_dropped_of(dev);
    // Clears just the flag, without stopping the device, so the one thing that changes is what
    // gro_cells_receive sees.
    dev->flags &= ~IFF_UP;
    EXPECT_EQ(gro_cells_receive(&cells, packet(dev, kind::linear, body, 1)), NET_RX_DROP);
    EXPECT_EQ(rx_dropped_of(dev), dropped + 1);
    dev->flags |= IFF_UP;
    // A clone sharing its data, and a device not doing receive offload: netif_rx takes them.
    skbuff *orig = packet(dev, kind::linear, body, 1);
    skbuff *clone = skb_clone(orig, GFP_KERNEL);
    local_bh_disable();
    EXPECT_EQ(gro_cells_receive(&cells, clone), NET_RX_SUCCESS);
    dev->features &= ~NETIF_F_GRO;
    EXPECT_EQ(gro_cells_receive(&cells, packet(dev, kind::linear, body, 1)), NET_RX_SUCCESS);
    dev->features |= NETIF_F_GRO;
    EXPECT_EQ(skb_queue_len(&cells.cells->napi_skbs), 0u);
    // Both packets went to the general receive queue and none to the cell. The lengths can be
    // checked because bottom halves are still off and nothing has drained the queue.
    EXPECT_EQ(skb_queue_len(&net_queues.rx_input_queue), 2u);
    local_bh_enable();
    for (int i = 0; i < 50 && got.size() < 2; i++)
        msleep(1);
    EXPECT_EQ(got.size(), 2u);
    // Only the clone was handed over; the original still belongs to the test.
    kfree_skb(orig);
    // Without cells everything goes to netif_rx.
    gro_cells none = {};
    EXPECT_EQ(gro_cells_receive(&none, packet(dev, kind::linear, body, 1)), NET_RX_SUCCESS);
    gro_cells_destroy(&cells);
}

TEST_F(gro_env, destroying_a_cell_removes_its_polling_context_and_leaves_no_buffer)
{
    // Created before the cells and packets, so that its count covers every buffer this test takes
    // from the cache.
    skb_test::cache_counter live({skbuff_cache});
    gro_cells cells = {};
    ASSERT_EQ(gro_cells_init(&cells, dev), 0);
    napi_struct *napi = &cells.cells->napi;
    auto listed = [&] {
        for (napi_struct *n : list_entries(&dev->napi_list, &napi_struct::dev_list))
            if (n == napi)
                return true;
        return false;
    };
    EXPECT_TRUE(listed());
    EXPECT_TRUE(test_bit(NAPI_STATE_NO_BUSY_POLL, &napi->state));
    local_bh_disable();
    for (int i = 0; i < 10; i++)
        gro_cells_receive(&cells, packet(dev, kind::linear, cat({tp_header(1), bytes(20, 1)}), 1));
    local_bh_enable();
    settle(&cells);
    gro_cells_destroy(&cells);
    EXPECT_EQ(cells.cells, nullptr);
    EXPECT_EQ(got.size(), 1u); // ten segments of one flow, merged
    got.clear();
    // Waits until the RCU callbacks queued so far have run, so that a buffer whose freeing was
    // deferred isn't counted as still in use.
    rcu_barrier();
    EXPECT_EQ(live.live(0), 0);
}

} // namespace
