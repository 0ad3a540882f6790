// The transmit path on test devices and the real queueing layer: measuring GSO packets, queue
// selection, taps, nesting through queue-less devices, the direct road's refusals, the
// transmit softirq's frees, queue counts, transmit validation and software segmentation
// through the offload registry, and the default qdiscs with their run loop and watchdog.
// The socket buffer helpers come first: they must not see the kernel's string functions
// beside the C library's.
#include "net/skb_env.h"
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/bottom_half.h>
#include <vorel/bpf_net.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gso.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_queues.h>
#include <vorel/netdevice.h>
#include <vorel/pkt_sched.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using cred_test::as_process1;

// Only the first type gets a segmenter, through test_offload. No test here registers the second,
// so segmenting a packet of that type has to end in -EPROTONOSUPPORT.
constexpr u16 ETH_P_TEST = 0x88b5, ETH_P_NONE_REGISTERED = 0x88b6;

// Frees counted by mark: every packet a test makes carries the counting destructor.
std::vector<int> freed;
void count_free(skbuff *skb)
{
    // The mark is the index into freed, so a test using marks of 16 or more has to enlarge the
    // vector first. A mark past its end is ignored and would show up as a missing free, not as a
    // write outside the vector.
    if (skb->mark < freed.size())
        freed[skb->mark]++;
}

// A packet of len bytes from the link header on, of type proto, for dev.
skbuff *make_packet(net_device *dev, unsigned int len, u16 proto = 0x0800, u32 prio = 0, u32 mark = 0)
{
    // The 64 extra bytes become headroom, so a header can be pushed in front of the packet later
    // without a new buffer. The validation test needs 4 of them for a VLAN tag.
    skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *p = skb_put_zero(skb, len);
    // Bytes 12 and 13 follow the two 6-byte addresses and hold the type, high byte first. The same
    // value goes into skb->protocol below in network order, so the frame and its metadata agree.
    p[12] = u8(proto >> 8);
    p[13] = u8(proto);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(proto);
    skb->priority = prio;
    skb->mark = mark;
    skb_reset_mac_header(skb);
    // Offsets here count from skb->data, which is still at the link header: the network header
    // begins after 14 bytes. The transport header is left alone, and tests that depend on it set
    // it themselves.
    skb_set_network_header(skb, 14);
    skb->mac_len = 14;
    return skb;
}

skbuff *counted_packet(net_device *dev, unsigned int len, u32 prio, u32 mark)
{
    // The mark doubles as the packet's identity: count_free counts by it, and the ordering tests
    // read it back from cfg.sent. Two live packets with one mark cannot be told apart in freed.
    skbuff *skb = make_packet(dev, len, 0x0800, prio, mark);
    skb->destructor = count_free;
    return skb;
}

// A device with no core_stats block yet counts as 0 drops, so a test can take a value before the
// first drop and compare afterwards.
u32 tx_dropped(const net_device *dev) { return dev->core_stats ? dev->core_stats->tx_dropped : 0; }

// A test protocol's segmenter: three copies of the packet, each a plain packet from its link
// header, marked mark, mark + 1, mark + 2; the features it was called with are kept.
netdev_features_t seen_features;
skbuff *test_segment(skbuff *skb, netdev_features_t features)
{
    // Kept for the partial segmentation test, which checks which feature bits reach a segmenter
    // after the entry function has filtered them.
    seen_features = features;
    skbuff *head = nullptr, *tail = nullptr;
    for (u32 i = 0; i < 3; i++) {
        // A full copy gives each segment data of its own. The copies do not count in freed: in the
        // seg0 test the first segment shares mark 3 with the original, and freed[3] still ends at
        // 1.
        skbuff *seg = skb_copy(skb, GFP_ATOMIC);
        // A failed copy gives up the whole result: the segments already linked are freed and the
        // caller gets an error pointer, never a shortened list. The original packet is not freed
        // here in either case.
        if (!seg) {
            kfree_skb_list(head);
            return static_cast<skbuff *>(ERR_PTR(-ENOMEM));
        }
        // The data pointer may stand past the link header when a segmenter runs. Pushing by that
        // distance makes each segment begin at its link header again, as a packet ready for the
        // driver must.
        skb_push(seg, unsigned(seg->data - skb_mac_header(seg)));
        // With the segmentation fields cleared a segment is a plain packet. Left in place, they
        // would mark it as a GSO packet that still needs splitting.
        skb_shinfo(seg)->gso_size = skb_shinfo(seg)->gso_segs = 0;
        skb_shinfo(seg)->gso_type = 0;
        // Consecutive marks show the order: a packet marked 8 gives 8, 9 and 10. The first segment
        // keeps the original's mark, so a packet sent whole and a first segment look alike by
        // mark, and tests also check how many were sent.
        seg->mark = skb->mark + i;
        seg->next = nullptr;
        if (tail)
            tail->next = seg;
        else
            head = seg;
        tail = seg;
    }
    return head;
}
// The registry holds a pointer to this one static entry, linked through its own list member. A
// test that adds it has to remove it before it ends, or the next dev_add_offload would link the
// same entry twice.
offload_type_entry test_offload = {.type = cpu_to_be16(ETH_P_TEST), .priority = 30, .gso_segment = test_segment};

struct xmit_env : netdev_env {
    void SetUp() override
    {
        // The device environment is set up first, then the buffer caches that make_packet
        // allocates from. The counters start again at 16 zeros for each test, so frees from one
        // test do not leak into the next.
        netdev_env::SetUp();
        skb_test::ensure_skb_caches();
        freed.assign(16, 0);
    }
};

// A registered device of cfg in n, up.
net_device *add_up(net *n, testdev::config &cfg, const char *name)
{
    // The device reports back through cfg (sent, xmit_calls), so the caller's object has to
    // outlive the device. The tests declare it before the device and call remove_up before it goes
    // out of scope.
    cfg.xmit = true;
    net_device *dev = add_dev(n, cfg, name);
    if (dev)
        EXPECT_EQ(testdev::up(dev), 0);
    return dev;
}

void remove_up(net_device *dev)
{
    // The device goes down before it is unregistered. Packets still held by its qdisc are released
    // by the end of this, which is why some tests check freed only after calling it.
    testdev::down(dev);
    remove_dev(dev);
}

// Softirqs raised while bottom halves were on run now.
void run_softirqs()
{
    // The pair looks empty, but the outermost enable runs pending softirqs before it returns, so a
    // test can check their effects on the next line. Called with bottom halves already off, it
    // would run nothing.
    local_bh_disable();
    local_bh_enable();
}

// ---- measuring GSO packets ------------------------------------------------------------------------

// A TCP or UDP GSO packet over IPv4: link, IPv4 and transport headers, then payload bytes.
skbuff *gso_packet(net_device *dev, u32 gso_type, unsigned int doff, unsigned int payload, u16 gso_size, u16 segs)
{
    bool udp = gso_type & SKB_GSO_UDP_L4;
    unsigned int th = udp ? 8 : 20;
    // The TCP header always takes 20 bytes here, whatever doff claims; a larger doff reaches into
    // the payload. So a TCP packet with 300 payload bytes is 14 + 20 + 20 + 300 = 354 long, a UDP
    // one with 250 is 14 + 20 + 8 + 250 = 292.
    skbuff *skb = make_packet(dev, 14 + 20 + th + payload);
    // Version 4 and a header length of 5 words, which is the 20 bytes that put the transport
    // header at offset 34.
    skb->data[14] = 0x45;
    skb->data[20] = 0x40; // don't fragment
    if (!udp)
        skb->data[34 + 12] = u8(doff << 4);
    skb_set_transport_header(skb, 34);
    skb->ip_summed = CHECKSUM_PARTIAL;
    // csum_start counts from the start of the buffer, not from the data, so the headroom is added:
    // 64 + 34 = 98 for a fresh packet. csum_offset is then the place of the checksum field inside
    // the TCP or UDP header.
    skb->csum_start = u16(skb_headroom(skb) + 34);
    skb->csum_offset = udp ? 6 : 16;
    skb_shinfo(skb)->gso_size = gso_size;
    skb_shinfo(skb)->gso_segs = segs;
    skb_shinfo(skb)->gso_type = gso_type;
    return skb;
}

TEST_F(xmit_env, gso_packets_are_measured_or_dropped_for_bad_headers)
{
    // A header repeated on the wire costs 54 bytes for TCP and 42 for UDP. A data offset of 4
    // means 16 bytes, less than the smallest TCP header. For a dodgy packet the segment count is
    // worked out again from the payload: 250 bytes at 100 each give 3 although 1 was claimed, and
    // 1 byte gives 1 although 7 was claimed.
    struct row {
        const char *what;
        u32 gso_type;
        unsigned int doff, payload;
        u16 gso_size, segs;
        int rc;
        unsigned int wire_len, wire_segs; // (payload + headers) + (segs - 1) x headers
    } rows[] = {
        {"tcp, 3 segments", SKB_GSO_TCPV4, 5, 300, 100, 3, 0, 354 + 2 * 54, 3},
        {"tcp data offset 4", SKB_GSO_TCPV4, 4, 300, 100, 3, -EINVAL, 0, 0},
        {"tcp data offset 0", SKB_GSO_TCPV4, 0, 300, 100, 3, -EINVAL, 0, 0},
        {"dodgy, empty payload", SKB_GSO_TCPV4 | SKB_GSO_DODGY, 5, 0, 100, 3, -EINVAL, 0, 0},
        {"dodgy, 1 byte", SKB_GSO_TCPV4 | SKB_GSO_DODGY, 5, 1, 100, 7, 0, 55, 1},
        {"dodgy, 250 bytes", SKB_GSO_TCPV4 | SKB_GSO_DODGY, 5, 250, 100, 1, 0, 304 + 2 * 54, 3},
        {"udp, 3 segments", SKB_GSO_UDP_L4, 0, 250, 100, 3, 0, 292 + 2 * 42, 3},
        {"segmentation size 0: a plain packet", SKB_GSO_TCPV4, 5, 300, 0, 3, 0, 354, 1},
    };
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.tx_queue_len = 100;
        net_device *dev = add_up(n, cfg, "gso0");
        ASSERT_NE(dev, nullptr);
        // The device claims all the segmentation these rows need, including NETIF_F_GSO_ROBUST for
        // the dodgy ones. Otherwise a packet would be split before the driver, and sent would hold
        // several plain packets in place of one measured GSO packet.
        dev->features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_GSO_ROBUST | NETIF_F_GSO_UDP_L4;
        for (const row &r : rows) {
            cfg.sent.clear();
            u32 before = tx_dropped(dev);
            int rc = dev_queue_xmit(gso_packet(dev, r.gso_type, r.doff, r.payload, r.gso_size, r.segs));
            EXPECT_EQ(rc, r.rc) << r.what;
            // A bad header has to fail completely: the error reaches the caller, exactly one drop
            // is counted and the driver sees nothing. The continue matters, since sent[0] does not
            // exist for these rows.
            if (r.rc) {
                EXPECT_EQ(tx_dropped(dev), before + 1) << r.what;
                EXPECT_TRUE(cfg.sent.empty()) << r.what;
                continue;
            }
            EXPECT_EQ(tx_dropped(dev), before) << r.what;
            ASSERT_EQ(cfg.sent.size(), 1u) << r.what;
            EXPECT_EQ(cfg.sent[0].wire_len, r.wire_len) << r.what;
            EXPECT_EQ(cfg.sent[0].wire_segs, r.wire_segs) << r.what;
        }
        remove_up(dev);
    });
}

// ---- queue selection --------------------------------------------------------------------------------

TEST_F(xmit_env, the_default_pick_follows_the_recorded_receive_queue)
{
    // The recorded index is stored plus one, so 8 means receive queue 7. The pick takes the queue
    // count off until the result is in range: 7 with 4 queues gives 3, 4 with 4 queues gives 0,
    // and 2 with 2 queues gives 0.
    struct row {
        u16 queue_index; // receive queue + 1
        unsigned int real;
        u16 want;
    } rows[] = {{8, 4, 3}, {1, 4, 0}, {4, 4, 3}, {5, 4, 0}, {3, 2, 0}, {8, 8, 7}};
    as_process1([&] {
        testdev::config cfg;
        cfg.txqs = 8;
        net_device *dev = testdev::alloc(cfg, "pick0");
        ASSERT_NE(dev, nullptr);
        for (const row &r : rows) {
            // The count is written straight into the device, which is allocated but never
            // registered here. That is also why the test ends with free_netdev and not with
            // remove_dev.
            dev->real_num_tx_queues = r.real;
            skbuff *skb = make_packet(dev, 60);
            skb->queue_index = r.queue_index;
            EXPECT_EQ(netdev_pick_tx(dev, skb, nullptr), r.want) << r.queue_index << " of " << r.real;
            kfree_skb(skb);
        }
        // A traffic class without queues: the warning, then all queues in use.
        dev->real_num_tx_queues = 4;
        // One traffic class is declared but its queue range stays empty, so there is no range to
        // pick from. The fallback uses all 4 queues from offset 0: receive queue 7 becomes 3, the
        // same as without classes.
        dev->num_tc = 1;
        test_log::clear();
        skbuff *skb = make_packet(dev, 60);
        skb->queue_index = 8;
        EXPECT_EQ(netdev_pick_tx(dev, skb, nullptr), 3);
        EXPECT_NE(test_log::plain().find("pick0: invalid qcount, qoffset 0 for tc 0"), std::string::npos);
        kfree_skb(skb);
        free_netdev(dev);
    });
}

TEST_F(xmit_env, a_selected_queue_at_the_count_warns_and_becomes_queue_0)
{
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.txqs = 4;
        cfg.tx_queue_len = 16;
        // The callback holds choice by reference, so changing the variable later changes the
        // answer. With 4 queues the valid answers are 0 to 3, which makes 4 the first one out of
        // range.
        u16 choice = 4;
        cfg.select_queue = [&](net_device *, skbuff *) { return choice; };
        net_device *dev = add_up(n, cfg, "sel0");
        ASSERT_NE(dev, nullptr);
        test_log::clear();
        EXPECT_EQ(dev_queue_xmit(make_packet(dev, 60)), 0);
        EXPECT_NE(test_log::plain().find("sel0 selects TX queue 4, but real number of TX queues is 4"),
                  std::string::npos);
        choice = 2;
        EXPECT_EQ(dev_queue_xmit(make_packet(dev, 60)), 0);
        ASSERT_EQ(cfg.sent.size(), 2u);
        EXPECT_EQ(cfg.sent[0].queue, 0u);
        EXPECT_EQ(cfg.sent[1].queue, 2u);
        remove_up(dev);
    });
}

// ---- taps --------------------------------------------------------------------------------------------

struct tap_seen {
    // The values are copied while the tap still holds its reference. The pointer is kept only to
    // compare the two deliveries; after the handlers have run the clone may be gone, so it must
    // not be followed.
    skbuff *skb;
    int users;
    u8 pkttype;
    u16 network_header, transport_header, mac_header;
};
std::vector<std::pair<int, tap_seen>> tap_log;

int tap_rcv(skbuff *skb, net_device *, packet_type *pt, net_device *)
{
    // The tag is the low byte of owner_data, which the test sets to small numbers cast to
    // pointers. The user count is read before kfree_skb gives this tap's reference back, so it
    // includes that reference.
    tap_log.push_back({int(reinterpret_cast<uintptr_t>(pt->owner_data) & 0xff),
                       {skb, int(refcount_read(&skb->users)), skb->pkttype, skb->network_header, skb->transport_header,
                        skb->mac_header}});
    kfree_skb(skb);
    return 0;
}

TEST_F(xmit_env, taps_share_one_clone_and_skip_the_senders_own)
{
    in_net([&](net *n) {
        testdev::config cfg; // no queue: the direct road
        net_device *dev = add_up(n, cfg, "tap0");
        ASSERT_NE(dev, nullptr);
        auto *sender = static_cast<sock *>(calloc(1, sizeof(sock)));
        // Tags 1 and 2 are plain taps, 3 ignores outgoing packets, the sender's own tap has the
        // sending sock as its data.
        packet_type taps[4] = {};
        // The fourth entry is the sender itself. Delivery is skipped when a tap's owner_data is
        // the packet's sock, and this is what keeps a capturing socket from seeing its own
        // packets.
        void *data[4] = {reinterpret_cast<void *>(1), reinterpret_cast<void *>(2), reinterpret_cast<void *>(3), sender};
        for (int i = 0; i < 4; i++) {
            taps[i].type = cpu_to_be16(ETH_P_ALL);
            taps[i].owner_net = n;
            taps[i].owner_data = data[i];
            taps[i].rcv = tap_rcv;
            taps[i].skip_outgoing = i == 2;
            dev_add_pack(&taps[i]);
        }
        tap_log.clear();
        skbuff *skb = make_packet(dev, 60);
        skb->sk = sender;
        EXPECT_EQ(dev_queue_xmit(skb), 0);
        // The newest registration comes first: tap 2 gets the clone with an extra reference, tap 1
        // the clone itself.
        ASSERT_EQ(tap_log.size(), 2u);
        // Four taps match the type but two are left out: tag 3 because of skip_outgoing, the
        // sender's own because of its sock. While tag 2 looks at the clone, another reference is
        // held for tag 1, hence 2 users and then 1.
        EXPECT_EQ(tap_log[0].first, 2);
        EXPECT_EQ(tap_log[1].first, 1);
        EXPECT_EQ(tap_log[0].second.skb, tap_log[1].second.skb);
        EXPECT_EQ(tap_log[0].second.users, 2);
        EXPECT_EQ(tap_log[1].second.users, 1);
        EXPECT_EQ(tap_log[1].second.pkttype, 4);
        EXPECT_EQ(tap_log[1].second.transport_header, tap_log[1].second.network_header);
        // The taps worked on a clone and freed only that; the original still reached the driver,
        // once.
        EXPECT_EQ(cfg.sent.size(), 1u);

        // A network header past the data is reset to the link header, with the message.
        tap_log.clear();
        test_log::clear();
        skb = make_packet(dev, 60);
        skb->sk = sender;
        // The packet is 60 bytes long, so an offset of 100 from the link header lies beyond its
        // end. The send still succeeds: only the clone shown to the taps is corrected, and the log
        // names the protocol and device.
        skb->network_header = u16(skb->mac_header + 100);
        EXPECT_EQ(dev_queue_xmit(skb), 0);
        ASSERT_EQ(tap_log.size(), 2u);
        EXPECT_EQ(tap_log[1].second.network_header, tap_log[1].second.mac_header);
        EXPECT_NE(test_log::plain().find("protocol 0800 is buggy, dev tap0"), std::string::npos);
        for (auto &t : taps)
            dev_remove_pack(&t);
        free(sender);
        remove_up(dev);
    });
}

// ---- the direct road ----------------------------------------------------------------------------------

TEST_F(xmit_env, nesting_through_queueless_devices_stops_at_the_tenth_level)
{
    struct row {
        bool lltx;
        size_t sent;
        int deepest;
    } rows[] = {
        {true, 9, 9},  // levels 1-9 go through, the 10th is a dead loop
        {false, 1, 1}, // the device's own transmit lock is held: the 2nd level is the loop
    };
    for (const row &r : rows) {
        in_net([&](net *n) {
            testdev::config cfg;
            cfg.lltx = r.lltx;
            std::vector<int> nested_rc;
            int deepest = 0;
            // Each transmission sends a clone to the same device from inside the driver, so the
            // calls nest until the core refuses one. The result is stored after the nested call
            // returns, which puts the innermost result first in nested_rc.
            cfg.on_xmit = [&](net_device *d, skbuff *skb) {
                deepest = std::max(deepest, int(net_queues.xmit_depth));
                nested_rc.push_back(dev_queue_xmit(skb_clone(skb, GFP_ATOMIC)));
                (void)d;
            };
            net_device *dev = add_up(n, cfg, "nest0");
            ASSERT_NE(dev, nullptr);
            test_log::clear();
            EXPECT_EQ(dev_queue_xmit(make_packet(dev, 60)), 0);
            // With lltx the driver runs at depths 1 to 9 and the ninth run's nested send is
            // refused: 9 packets sent, 9 results, the first -ENETDOWN and eight zeros. Without it
            // the first run's nested send is already refused, leaving one packet and one result.
            EXPECT_EQ(cfg.sent.size(), r.sent) << r.lltx;
            EXPECT_EQ(deepest, r.deepest) << r.lltx;
            ASSERT_FALSE(nested_rc.empty());
            // The innermost call returned first.
            EXPECT_EQ(nested_rc.front(), -ENETDOWN);
            for (size_t i = 1; i < nested_rc.size(); i++)
                EXPECT_EQ(nested_rc[i], 0);
            EXPECT_NE(test_log::plain().find("Dead loop on virtual device nest0 (net "), std::string::npos);
            EXPECT_EQ(tx_dropped(dev), 1u);
            // The depth is a counter that outlives the call. Every way out, including the refusal,
            // has to bring it back to 0, or later sends on this processor would start nearer to
            // the limit.
            EXPECT_EQ(net_queues.xmit_depth, 0);
            remove_up(dev);
        });
    }
}

// A redirect through devices with queues: each driver sends a copy of what it takes on the other
// device, so the copy comes back to the first device while its driver is still sending the
// original.  Its queue would take it and hand it to the same driver again, and again: the
// device's own transmit lock held by this processor makes it a dead loop, dropped at once.  A
// driver that locks for itself takes no queue lock, but its queue still knows which processor
// is running it: the same loop is caught there.
int xmit_resend(net_device *dev, skbuff *skb)
{
    // A clone still names the device it came from, and dev_queue_xmit sends on skb->dev. Without
    // this line the copy would go back to the sending device. The signature matches __bpf_tx_skb,
    // so both fit the send column below.
    skb->dev = dev;
    return dev_queue_xmit(skb);
}

TEST_F(xmit_env, a_copy_sent_back_through_a_queue_whose_driver_is_still_sending_is_a_dead_loop)
{
    struct row {
        const char *what;
        int (*send)(net_device *dev, skbuff *skb);
        bool lltx;
    } rows[] = {
        {"transmit", xmit_resend, false},
        {"program redirect", __bpf_tx_skb, false},
        {"transmit, drivers locking for themselves", xmit_resend, true},
        {"program redirect, drivers locking for themselves", __bpf_tx_skb, true},
    };
    for (const row &r : rows) {
        in_net([&](net *n) {
            testdev::config a_cfg, b_cfg;
            // A queue length above 0 gives each device a real qdisc, so these packets take the
            // queued path and not the direct one. The two assertions on enqueue make sure of that;
            // without them the test could pass for the wrong reason.
            a_cfg.tx_queue_len = b_cfg.tx_queue_len = 16;
            a_cfg.lltx = b_cfg.lltx = r.lltx;
            // Both pointers are declared before the callbacks because each callback captures the
            // other device by reference. They are filled in before the first packet is sent.
            net_device *a = nullptr, *b = nullptr;
            // A bound on the copies, so that a loop the core misses still ends the test.
            int copies = 0;
            std::vector<int> rc;
            a_cfg.on_xmit = [&](net_device *, skbuff *skb) {
                if (++copies <= 200)
                    rc.push_back(r.send(b, skb_clone(skb, GFP_ATOMIC)));
            };
            b_cfg.on_xmit = [&](net_device *, skbuff *skb) {
                if (++copies <= 200)
                    rc.push_back(r.send(a, skb_clone(skb, GFP_ATOMIC)));
            };
            a = add_up(n, a_cfg, "qla0");
            b = add_up(n, b_cfg, "qlb0");
            ASSERT_TRUE(a && b);
            ASSERT_NE(netdev_get_tx_queue(a, 0)->cur_qdisc->enqueue, nullptr) << "a device with a queue";
            ASSERT_NE(netdev_get_tx_queue(b, 0)->cur_qdisc->enqueue, nullptr);
            test_log::clear();
            EXPECT_EQ(dev_queue_xmit(make_packet(a, 60)), 0) << r.what;
            // A copy wrongly left in a queue might go out only on a later queue run. Running the
            // softirqs before counting gives such a copy its chance to show up.
            run_softirqs();
            EXPECT_EQ(a_cfg.sent.size(), 1u) << r.what;
            EXPECT_EQ(b_cfg.sent.size(), 1u) << r.what;
            // The first copy goes from a's driver to b, the second from b's driver back to a,
            // where it is refused. The drop is therefore counted on a, and b's counter stays at 0.
            EXPECT_EQ(copies, 2) << r.what;
            // The copy back to a was refused (the innermost call returns first); b's went out.
            EXPECT_EQ(rc, (std::vector<int>{-ENETDOWN, 0})) << r.what;
            EXPECT_EQ(tx_dropped(a), 1u) << r.what;
            EXPECT_EQ(tx_dropped(b), 0u) << r.what;
            EXPECT_NE(test_log::plain().find("Dead loop on virtual device qla0 (net "), std::string::npos) << r.what;
            EXPECT_EQ(net_queues.xmit_depth, 0);
            remove_up(b);
            remove_up(a);
        });
    }
}

TEST_F(xmit_env, the_direct_road_on_a_down_device_says_network_down)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = add_up(n, cfg, "down0");
        ASSERT_NE(dev, nullptr);
        // Going down: the flag is off while the queue-less qdisc is still current.
        dev->flags &= ~IFF_UP;
        skbuff *skb = counted_packet(dev, 60, 0, 1);
        EXPECT_EQ(dev_queue_xmit(skb), -ENETDOWN);
        EXPECT_EQ(freed[1], 1);
        EXPECT_EQ(tx_dropped(dev), 1u);
        EXPECT_TRUE(cfg.sent.empty());
        dev->flags |= IFF_UP;
        remove_up(dev);
    });
}

TEST_F(xmit_env, a_list_refused_in_part_on_a_queueless_device_is_reported)
{
    in_net([&](net *n) {
        // The registry is shared by all devices, so the entry is added for this test and removed
        // at its end. It has to be present before the send, because the segmenter is looked up by
        // the packet's type.
        dev_add_offload(&test_offload);
        testdev::config cfg;
        // The driver takes the first segment and refuses the second. A device without a queue has
        // nowhere to keep a refused packet, so the rest of the list is lost and the caller gets an
        // error although part of the packet went out.
        cfg.xmit_script = {NETDEV_TX_OK, NETDEV_TX_BUSY};
        net_device *dev = add_up(n, cfg, "seg0");
        ASSERT_NE(dev, nullptr);
        // A GSO packet of the test protocol the device cannot segment: three segments.
        skbuff *skb = make_packet(dev, 100, ETH_P_TEST, 0, 3);
        skb->destructor = count_free;
        skb_set_transport_header(skb, 14);
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        skb_shinfo(skb)->gso_size = 20;
        skb_shinfo(skb)->gso_segs = 3;
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
        test_log::clear();
        EXPECT_EQ(dev_queue_xmit(skb), -ENETDOWN);
        EXPECT_NE(test_log::plain().find("Virtual device seg0 asks to queue packet!"), std::string::npos);
        ASSERT_EQ(cfg.sent.size(), 1u);
        EXPECT_EQ(cfg.sent[0].mark, 3u);
        // The first segment is handed over with the hint that more follow, since two were still
        // waiting behind it.
        EXPECT_EQ(cfg.sent[0].more, true);
        EXPECT_EQ(cfg.xmit_calls, 2u);
        // The segments carry marks 3, 4 and 5. The first is sent, the second is refused and the
        // third is never offered to the driver: two transmit calls but two drops, one for each
        // segment that was lost.
        EXPECT_EQ(tx_dropped(dev), 2u);
        EXPECT_EQ(freed[3], 1); // the original, once its segments replaced it
        remove_up(dev);
        dev_remove_offload(&test_offload);
    });
}

TEST_F(xmit_env, a_gso_packet_above_the_segment_limit_is_segmented_in_software)
{
    in_net([&](net *n) {
        dev_add_offload(&test_offload);
        testdev::config cfg;
        cfg.tx_queue_len = 16;
        net_device *dev = add_up(n, cfg, "lim0");
        ASSERT_NE(dev, nullptr);
        dev->features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO_UDP_L4;
        // The limit itself is still allowed: 2 segments go to the device as one packet, 3 are one
        // too many. The test segmenter then returns three packets, marked 8, 9 and 10.
        dev->gso_max_segs = 2;
        struct row {
            u16 segs;
            size_t sent; // the device segments 2 itself; 3 are split here
        } rows[] = {{2, 1}, {3, 3}};
        for (const row &r : rows) {
            cfg.sent.clear();
            skbuff *skb = make_packet(dev, 100, ETH_P_TEST, 0, 8);
            skb_set_transport_header(skb, 14);
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            skb_shinfo(skb)->gso_size = 20;
            skb_shinfo(skb)->gso_segs = r.segs;
            skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
            EXPECT_EQ(dev_queue_xmit(skb), 0) << r.segs;
            ASSERT_EQ(cfg.sent.size(), r.sent) << r.segs;
            for (size_t i = 0; i < r.sent; i++)
                EXPECT_EQ(cfg.sent[i].mark, 8 + i) << r.segs;
        }
        EXPECT_EQ(tx_dropped(dev), 0u);
        remove_up(dev);
        dev_remove_offload(&test_offload);
    });
}

TEST_F(xmit_env, direct_transmission_past_the_qdisc)
{
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.tx_queue_len = 10;
        net_device *dev = add_up(n, cfg, "dir0");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(__dev_direct_xmit(make_packet(dev, 60), 0), NETDEV_TX_OK);
        EXPECT_EQ(cfg.sent.size(), 1u);
        // A stopped queue: busy, and the packet is still the caller's.
        netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
        skbuff *skb = make_packet(dev, 60);
        // Ownership depends on the result. NETDEV_TX_BUSY leaves the packet with the caller, so it
        // is freed here; on NET_XMIT_DROP below it has already been released, and another free
        // would be one too many.
        EXPECT_EQ(__dev_direct_xmit(skb, 0), NETDEV_TX_BUSY);
        kfree_skb(skb);
        netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
        // Not running: dropped and counted.
        dev->state &= ~(1ul << __LINK_STATE_START);
        EXPECT_EQ(__dev_direct_xmit(make_packet(dev, 60), 0), NET_XMIT_DROP);
        EXPECT_EQ(tx_dropped(dev), 1u);
        dev->state |= 1ul << __LINK_STATE_START;
        remove_up(dev);
    });
}

// ---- freeing from interrupt context and queue counts -----------------------------------------------------

TEST_F(xmit_env, packets_released_with_interrupts_off_are_freed_by_the_transmit_softirq)
{
    as_process1([] {
        skbuff *a = counted_packet(nullptr, 60, 0, 1);
        skbuff *b = counted_packet(nullptr, 60, 0, 2);
        skb_get(b); // a second holder
        // Bottom halves go off first, so that the softirq raised below cannot run as soon as
        // interrupts are on again. This leaves a window up to local_bh_enable in which the waiting
        // list can be examined.
        local_bh_disable();
        local_irq_disable();
        dev_kfree_skb_any_reason(a, SKB_CONSUMED);
        dev_kfree_skb_any_reason(b, SKB_CONSUMED);
        local_irq_enable();
        EXPECT_EQ(freed[1], 0);
        // Only a is on the list. The release of b merely dropped one of its two references, so
        // there was nothing to free yet; had b been queued as well, its other holder would be left
        // with a freed packet.
        EXPECT_EQ(net_queues.tx_free_list, a);
        local_bh_enable();
        EXPECT_EQ(freed[1], 1);
        EXPECT_EQ(freed[2], 0);
        EXPECT_EQ(net_queues.tx_free_list, nullptr);
        dev_kfree_skb_any_reason(b, SKB_CONSUMED); // interrupts on: at once
        EXPECT_EQ(freed[2], 1);
    });
}

TEST_F(xmit_env, transmit_queue_counts_and_traffic_class_maps)
{
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.txqs = 4;
        net_device *dev = add_dev(n, cfg, "cnt0");
        ASSERT_NE(dev, nullptr);
        rtnl_lock();
        // The allowed range is 1 up to the 4 queues the device was allocated with. Both values
        // outside it are refused. The rtnl lock is held for all these calls because the device is
        // registered.
        EXPECT_EQ(netif_set_real_num_tx_queues(dev, 0), -EINVAL);
        EXPECT_EQ(netif_set_real_num_tx_queues(dev, 5), -EINVAL);
        dev->num_tc = 2;
        // Each entry is a count and an offset: class 0 has queues 0 and 1, class 1 has queues 2
        // and 3. With 2 queues left class 1 no longer fits, so priority 3 moves to class 0. With 1
        // queue not even class 0 fits, and the classes are switched off altogether.
        dev->tc_to_txq[0] = {2, 0};
        dev->tc_to_txq[1] = {2, 2};
        dev->prio_tc_map[3] = 1;
        test_log::clear();
        EXPECT_EQ(netif_set_real_num_tx_queues(dev, 2), 0);
        EXPECT_EQ(dev->real_num_tx_queues, 2u);
        EXPECT_EQ(dev->prio_tc_map[3], 0);
        EXPECT_NE(test_log::plain().find("Priority 3 to tc mapping 1 is no longer valid. Setting map to 0"),
                  std::string::npos);
        EXPECT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
        EXPECT_EQ(dev->num_tc, 0);
        EXPECT_NE(test_log::plain().find("invalidating tc mappings. Priority traffic classification disabled!"),
                  std::string::npos);
        EXPECT_EQ(netif_set_real_num_tx_queues(dev, 4), 0);
        EXPECT_EQ(dev->real_num_tx_queues, 4u);
        rtnl_unlock();
        remove_dev(dev);
    });
}

// ---- validation --------------------------------------------------------------------------------------

TEST_F(xmit_env, the_features_of_one_packet)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = add_dev(n, cfg, "feat0");
        ASSERT_NE(dev, nullptr);
        // gone lists the features that must be missing from the answer and kept those that must
        // remain; others are not checked. The packet with one tag may use what the device offers
        // in vlan_features, while the one with two tags also loses the IPv4-only checksum offload.
        struct row {
            const char *what;
            netdev_features_t dev_features, vlan_features;
            int build; // 0 segs above the limit, 1 ipv6 extension header, 2 one tag, 3 two tags
            netdev_features_t gone, kept;
        } rows[] = {
            {"segments above the limit", NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO, 0, 0, NETIF_F_TSO, NETIF_F_SG},
            {"ipv6 extension header", NETIF_F_SG | NETIF_F_IPV6_CSUM | NETIF_F_TSO6, 0, 1,
             NETIF_F_IPV6_CSUM | NETIF_F_TSO6, NETIF_F_SG},
            {"one vlan tag", NETIF_F_SG | NETIF_F_IP_CSUM, NETIF_F_SG | NETIF_F_IP_CSUM, 2, 0, NETIF_F_IP_CSUM},
            {"two vlan tags", NETIF_F_SG | NETIF_F_IP_CSUM, NETIF_F_SG | NETIF_F_IP_CSUM, 3, NETIF_F_IP_CSUM,
             NETIF_F_SG},
        };
        for (const row &r : rows) {
            dev->features = r.dev_features;
            dev->vlan_features = r.vlan_features;
            dev->gso_max_segs = 4;
            skbuff *skb;
            switch (r.build) {
            case 0:
                // Five segments are one more than the limit of 4 set above, so the device may not
                // segment this packet itself.
                skb = gso_packet(dev, SKB_GSO_TCPV4, 5, 500, 100, 5);
                break;
            case 1:
                skb = make_packet(dev, 200, 0x86dd);
                // The fixed IPv6 header takes 40 bytes, so a transport header 48 bytes after the
                // network header means 8 bytes of extension header. NETIF_F_IPV6_CSUM does not
                // cover such packets, and the segmentation that relies on it goes too.
                skb_set_transport_header(skb, 14 + 48);
                skb->ip_summed = CHECKSUM_PARTIAL;
                skb_shinfo(skb)->gso_size = 100;
                skb_shinfo(skb)->gso_segs = 1;
                skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
                break;
            default:
                skb = make_packet(dev, 100, 0x8100);
                // Bytes 16 and 17 hold the type behind the first tag: 0x0800 makes it the only
                // tag, 0x8100 announces a second one.
                skb->data[16] = r.build == 3 ? 0x81 : 0x08;
                skb->data[17] = 0x00;
                break;
            }
            netdev_features_t f = netif_skb_features(skb);
            EXPECT_EQ(f & r.gone, 0u) << r.what;
            EXPECT_EQ(f & r.kept, r.kept) << r.what;
            kfree_skb(skb);
        }
        remove_dev(dev);
    });
}

// The one's-complement sum of data[from, to) as 16-bit big-endian words, folded and inverted.
u16 reference_checksum(const u8 *p, unsigned int from, unsigned int to)
{
    // An odd last byte counts as the high half of a word with a zero low half. Carries above 16
    // bits are added back in until none are left: 0x1fffe becomes 0xfffe + 1 = 0xffff. An inverted
    // result of 0 is returned as 0xffff, the other form of zero in one's complement.
    u32 sum = 0;
    for (unsigned int i = from; i < to; i += 2)
        sum += u32(p[i] << 8 | (i + 1 < to ? p[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    u16 r = u16(~sum);
    return r ? r : 0xffff;
}

TEST_F(xmit_env, validation_does_in_software_what_the_device_cannot)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = add_dev(n, cfg, "val0");
        ASSERT_NE(dev, nullptr);
        dev->features = NETIF_F_SG | NETIF_F_IPV6_CSUM;

        // An IPv6 packet with an extension header: its checksum is computed here.
        skbuff *skb = make_packet(dev, 200, 0x86dd);
        // Bytes that vary let the sum notice a wrong range or a swapped byte order, which an
        // all-zero packet would hide.
        for (unsigned int i = 62; i < 200; i++)
            skb->data[i] = u8(i * 7);
        skb_set_transport_header(skb, 14 + 48);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_headroom(skb) + 62);
        skb->csum_offset = 16;
        // The field at 62 + 16 = 78 lies inside the summed range, so whatever it holds goes into
        // the result. It is zeroed before the reference is taken, and the reference has to be
        // taken before validation writes the answer there.
        skb->data[62 + 16] = skb->data[62 + 17] = 0;
        u16 want = reference_checksum(skb->data, 62, 200);
        // Validation takes the packet over and returns the one to use, or null if it was dropped,
        // so the pointer is always replaced by the result.
        skb = validate_xmit_skb(skb, dev);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
        EXPECT_EQ(u16(skb->data[78] << 8 | skb->data[79]), want);
        kfree_skb(skb);

        // The same without the extension header stays with the device.
        skb = make_packet(dev, 200, 0x86dd);
        skb->ip_summed = CHECKSUM_PARTIAL;
        // Here the transport header follows the fixed IPv6 header directly: 14 + 40 = 54. The
        // checksum offload applies, so the packet must come back with its partial checksum still
        // to be filled in by the device.
        skb->csum_start = u16(skb_headroom(skb) + 54);
        skb->csum_offset = 16;
        skb = validate_xmit_skb(skb, dev);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
        kfree_skb(skb);

        // A checksum field beyond the linear data: the warning once, the packet dropped.
        {
            warn_capture w;
            skb = make_packet(dev, 60, 0x86dd);
            skb->ip_summed = CHECKSUM_PARTIAL;
            // The 2-byte field would start at 50 + 9 = 59 and end at 61, one byte past the 60
            // bytes of data. Both direct calls fail, but only the first one warns, and neither
            // frees the packet, since it is used again below.
            skb->csum_start = u16(skb_headroom(skb) + 50);
            skb->csum_offset = 9;
            EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
            EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
            EXPECT_EQ(w.traps, 1);
            EXPECT_NE(w.take().find("offset+2 (61) > skb_headlen() (60)"), std::string::npos);
            u32 before = tx_dropped(dev);
            dev->features = NETIF_F_SG; // no checksum offload: the software path for IPv6
            // Validation does release a packet it cannot finish, unlike the direct calls above.
            // That is why no kfree_skb follows here.
            EXPECT_EQ(validate_xmit_skb(skb, dev), nullptr);
            EXPECT_EQ(tx_dropped(dev), before + 1);
        }

        // An out-of-band tag the device cannot insert is written after the addresses.
        skb = make_packet(dev, 60, 0x0800);
        for (int i = 0; i < 12; i++)
            skb->data[i] = u8(0xa0 + i);
        skb->vlan_proto = cpu_to_be16(0x8100);
        skb->vlan_tci = 0x0123;
        u16 mac_before = skb->mac_header;
        skb = validate_xmit_skb(skb, dev);
        ASSERT_NE(skb, nullptr);
        // The addresses move 4 bytes forward into the headroom, the tag 81 00 01 23 fills the gap
        // and the old type 08 00 follows it. Length and link header offset change by 4
        // accordingly. The out-of-band tag has to be cleared as well, or it could be inserted a
        // second time.
        EXPECT_EQ(skb->len, 64u);
        const u8 want_hdr[18] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,
                                 0xa9, 0xaa, 0xab, 0x81, 0x00, 0x01, 0x23, 0x08, 0x00};
        EXPECT_EQ(std::memcmp(skb->data, want_hdr, sizeof(want_hdr)), 0);
        EXPECT_EQ(be16_to_cpu(skb->protocol), 0x8100);
        EXPECT_EQ(skb->vlan_all, 0u);
        EXPECT_EQ(skb->mac_header, mac_before - 4);
        kfree_skb(skb);
        remove_dev(dev);
    });
}

// ---- software segmentation ----------------------------------------------------------------------------

TEST_F(xmit_env, the_segmentation_entry_prepares_and_restores_the_packet)
{
    as_process1([] {
        struct row {
            const char *what;
            u16 proto;
            u8 ip_summed;
            bool made_private;
            long err;
        } rows[] = {
            {"partial checksum, cloned: kept shared", ETH_P_NONE_REGISTERED, CHECKSUM_PARTIAL, false, -EPROTONOSUPPORT},
            {"no checksum, cloned: made private", ETH_P_NONE_REGISTERED, CHECKSUM_NONE, true, -EPROTONOSUPPORT},
            {"no network protocol", 0, CHECKSUM_PARTIAL, false, -EINVAL},
        };
        for (const row &r : rows) {
            skbuff *skb = make_packet(nullptr, 100, r.proto);
            skb->ip_summed = r.ip_summed;
            skb_shinfo(skb)->gso_size = 20;
            skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
            skbuff *clone = skb_clone(skb, GFP_KERNEL);
            // A changed head pointer shows that the packet got a buffer of its own. The clone made
            // just above shares the old one, so a write into the headers without such a copy would
            // change the clone too.
            u8 *head = skb->head;
            unsigned int len = skb->len, headroom = skb_headroom(skb);
            skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
            EXPECT_TRUE(IS_ERR(segs)) << r.what;
            EXPECT_EQ(PTR_ERR(segs), r.err) << r.what;
            EXPECT_EQ(skb->head != head, r.made_private) << r.what;
            // All rows fail, and a failed call must leave the packet as it was found. The same
            // length and headroom show that whatever was pulled off the front for the segmenter
            // has been put back.
            EXPECT_EQ(skb->len, len) << r.what;
            EXPECT_EQ(skb_headroom(skb), headroom) << r.what;
            kfree_skb(clone);
            kfree_skb(skb);
        }

        // Partial segmentation is offered only when the packet's needs are covered.
        dev_add_offload(&test_offload);
        for (bool fraglist : {false, true}) {
            skbuff *skb = make_packet(nullptr, 100, ETH_P_TEST);
            skbuff *member = make_packet(nullptr, 40, ETH_P_TEST);
            skb_shinfo(skb)->frag_list = member;
            // A fragment list member adds to both len and data_len: 140 bytes in all, 40 of them
            // outside the linear part. The member belongs to the packet from here on and is freed
            // with it.
            skb->len += member->len;
            skb->data_len += member->len;
            skb->ip_summed = CHECKSUM_PARTIAL;
            skb_shinfo(skb)->gso_size = 20;
            skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
            netdev_features_t f = NETIF_F_GSO_PARTIAL | NETIF_F_GSO_UDP_L4 | (fraglist ? NETIF_F_FRAGLIST : 0);
            skbuff *segs = __skb_gso_segment(skb, f, true);
            ASSERT_FALSE(IS_ERR_OR_NULL(segs));
            // The packet carries a fragment list, so partial segmentation only makes sense for a
            // device that accepts such lists. Without NETIF_F_FRAGLIST the segmenter must not see
            // the partial bit, although the caller passed it.
            EXPECT_EQ(bool(seen_features & NETIF_F_GSO_PARTIAL), fraglist);
            kfree_skb_list(segs);
            kfree_skb(skb);
        }
        dev_remove_offload(&test_offload);
    });
}

TEST_F(xmit_env, segment_lengths_by_fragment_list_member)
{
    as_process1([] {
        skbuff *skb = make_packet(nullptr, 42);
        skb_set_transport_header(skb, 34);
        skb_shinfo(skb)->gso_size = GSO_BY_FRAGS;
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
        skbuff *a = make_packet(nullptr, 100), *b = make_packet(nullptr, 200);
        a->next = b;
        skb_shinfo(skb)->frag_list = a;
        // Headers: 20 of IPv4 and 8 of UDP in front of each member's data.
        struct row {
            // The longest member decides: 200 + 28 = 228 fits exactly and 227 is one byte short.
            // The shorter member would need only 128, so checking just the first one would give a
            // wrong answer for 227.
            unsigned int mtu;
            bool fits;
        } rows[] = {{228, true}, {227, false}, {1500, true}};
        for (const row &r : rows)
            EXPECT_EQ(skb_gso_validate_network_len(skb, r.mtu), r.fits) << r.mtu;
        kfree_skb(skb);

        // A data offset of 8 words is a 32-byte TCP header, so the length must come from the
        // header itself and not from the usual 20. With the link and IPv4 headers a segment is 14
        // + 20 + 32 + 500 = 566 bytes; a limit of 565 must fail.
        skb = gso_packet(nullptr, SKB_GSO_TCPV4, 8, 1000, 500, 2);
        EXPECT_EQ(skb_gso_transport_seglen(skb), 32u + 500u);
        EXPECT_TRUE(skb_gso_validate_mac_len(skb, 14 + 20 + 32 + 500));
        EXPECT_FALSE(skb_gso_validate_mac_len(skb, 14 + 20 + 32 + 499));
        kfree_skb(skb);
    });
}

TEST_F(xmit_env, offload_entries_are_kept_by_priority)
{
    as_process1([] {
        offload_type_entry e[4] = {};
        u16 prios[4] = {20, 10, 20, 5};
        for (int i = 0; i < 4; i++) {
            e[i].type = cpu_to_be16(u16(0x9000 + i));
            e[i].priority = prios[i];
            dev_add_offload(&e[i]);
        }
        std::vector<offload_type_entry *> order;
        // The registry may hold entries of other protocols, so only those from the local array are
        // collected. Lower numbers come first, and the two entries with 20 keep the order in which
        // they were added.
        for (offload_type_entry *p : list_entries(&offload_base, &offload_type_entry::list))
            if (p >= e && p < e + 4)
                order.push_back(p);
        EXPECT_EQ(order, (std::vector<offload_type_entry *>{&e[3], &e[1], &e[0], &e[2]}));
        for (auto &x : e)
            dev_remove_offload(&x);
        test_log::clear();
        // The entry has already been removed in the loop. Removing it again must only leave a
        // message and not unlink it from the list a second time.
        dev_remove_offload(&e[0]);
        EXPECT_NE(test_log::plain().find("dev_remove_offload: "), std::string::npos);
        EXPECT_NE(test_log::plain().find(" not found"), std::string::npos);
    });
}

// ---- the default qdiscs --------------------------------------------------------------------------------

TEST_F(xmit_env, a_queue_length_of_0_falls_back_to_noqueue)
{
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.tx_queue_len = 8;
        cfg.xmit = true;
        net_device *dev = add_dev(n, cfg, "q0");
        ASSERT_NE(dev, nullptr);
        // The length is set to 0 after registration and before the device comes up, so pfifo_fast
        // is still chosen as the default but cannot be set up. The device must come up all the
        // same, and a null enqueue then sends its packets down the direct path.
        dev->tx_queue_len = 0;
        test_log::clear();
        ASSERT_EQ(testdev::up(dev), 0);
        EXPECT_NE(test_log::plain().find("q0: default qdisc (pfifo_fast) fail, fallback to noqueue"),
                  std::string::npos);
        EXPECT_STREQ(dev->root_qdisc->ops->id, "noqueue");
        EXPECT_EQ(netdev_get_tx_queue(dev, 0)->cur_qdisc->enqueue, nullptr);
        EXPECT_EQ(dev_queue_xmit(make_packet(dev, 60)), 0);
        EXPECT_EQ(cfg.sent.size(), 1u);
        remove_up(dev);
    });
}

TEST_F(xmit_env, activation_waits_for_the_carrier)
{
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.tx_queue_len = 8;
        cfg.xmit = true;
        net_device *dev = add_dev(n, cfg, "car0");
        ASSERT_NE(dev, nullptr);
        // Set before the device comes up, so the real qdisc is created but only parked in
        // qdisc_sleeping, while noop_qdisc stays current. Clearing the bit later changes nothing
        // by itself; dev_activate, called under the rtnl lock, makes the parked qdisc current.
        dev->state |= 1ul << __LINK_STATE_NOCARRIER;
        ASSERT_EQ(testdev::up(dev), 0);
        netdev_queue *txq = netdev_get_tx_queue(dev, 0);
        EXPECT_EQ(txq->cur_qdisc, &noop_qdisc);
        EXPECT_STREQ(txq->qdisc_sleeping->ops->id, "pfifo_fast");
        // noop drops and counts.
        EXPECT_EQ(dev_queue_xmit(make_packet(dev, 60)), NET_XMIT_CN);
        EXPECT_EQ(tx_dropped(dev), 1u);
        dev->state &= ~(1ul << __LINK_STATE_NOCARRIER);
        rtnl_lock();
        dev_activate(dev);
        rtnl_unlock();
        EXPECT_EQ(txq->cur_qdisc, txq->qdisc_sleeping);
        remove_up(dev);
    });
}

// Sends packets of the given priorities while the queue is stopped, then wakes it: the order
// the device took them in (by mark).
std::vector<u32> send_stopped_then_wake(net_device *dev, testdev::config &cfg, const std::vector<u32> &prios)
{
    // Each packet's mark is its position in prios, so the result lists positions, not priorities.
    // The device must not have sent anything before, as cfg.sent is expected to be empty, and
    // freed needs a slot for each position.
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    for (u32 i = 0; i < prios.size(); i++)
        EXPECT_EQ(dev_queue_xmit(counted_packet(dev, 60, prios[i], i)), 0);
    EXPECT_TRUE(cfg.sent.empty());
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
    run_softirqs();
    std::vector<u32> order;
    for (auto &s : cfg.sent)
        order.push_back(s.mark);
    return order;
}

TEST_F(xmit_env, pfifo_fast_serves_band_0_first_and_retries_a_refused_packet_first)
{
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.tx_queue_len = 16;
        net_device *dev = add_up(n, cfg, "band0");
        ASSERT_NE(dev, nullptr);
        // Packet 0 meets the stopped queue and is handed back (retried first); then bands by the
        // priority map: 6 and 7 to band 0, 0 and 4 to band 1, 1 and 2 to band 2.
        std::vector<u32> order = send_stopped_then_wake(dev, cfg, {3, 1, 0, 6, 2, 7, 4});
        // Packet 0 has priority 3, which belongs to band 2, yet it goes first because it had
        // already left the bands. Then come 3 and 5 from band 0, 2 and 6 from band 1, and 1 and 4
        // from band 2, each band in order of arrival.
        EXPECT_EQ(order, (std::vector<u32>{0, 3, 5, 2, 6, 1, 4}));
        for (int i = 0; i < 7; i++)
            EXPECT_EQ(freed[unsigned(i)], 1) << i;

        // A busy driver that stops its queue: the refused packet goes before a newer one.
        cfg.sent.clear();
        // Reset together with the script, whose single refusal is meant for the very next
        // transmission. The frees start again too, because marks 8 and 9 are new to this part.
        cfg.xmit_calls = 0;
        cfg.xmit_script = {NETDEV_TX_BUSY};
        cfg.stop_on_busy = true;
        freed.assign(16, 0);
        EXPECT_EQ(dev_queue_xmit(counted_packet(dev, 60, 0, 8)), 0);
        EXPECT_EQ(dev_queue_xmit(counted_packet(dev, 60, 6, 9)), 0);
        EXPECT_TRUE(cfg.sent.empty());
        netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
        run_softirqs();
        ASSERT_EQ(cfg.sent.size(), 2u);
        EXPECT_EQ(cfg.sent[0].mark, 8u);
        EXPECT_EQ(cfg.sent[1].mark, 9u);
        // One return to the queue comes from packet 0 meeting the stopped queue in the first part,
        // the other from the driver's refusal of packet 8. Packet 9 adds none: with the queue
        // stopped it never left its band.
        EXPECT_EQ(netdev_get_tx_queue(dev, 0)->cur_qdisc->cpu_qstats->requeues, 2u);
        remove_up(dev);
    });
}

TEST_F(xmit_env, shrinking_the_queue_length_drops_the_excess_of_each_band)
{
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.tx_queue_len = 16;
        net_device *dev = add_up(n, cfg, "shr0");
        ASSERT_NE(dev, nullptr);
        // Marks run from 0 to 30 here, more than the 16 slots from SetUp, and frees beyond the
        // vector's end would not be counted.
        freed.assign(64, 0);
        netdev_queue *txq = netdev_get_tx_queue(dev, 0);
        netif_tx_stop_queue(txq);
        // Packet 0 is handed back by the stopped queue; then 10 for each band.
        const u32 band_prio[3] = {6, 0, 1};
        EXPECT_EQ(dev_queue_xmit(counted_packet(dev, 60, 0, 0)), 0);
        for (u32 i = 0; i < 30; i++)
            EXPECT_EQ(dev_queue_xmit(counted_packet(dev, 60, band_prio[i % 3], 1 + i)), 0);
        qdisc *q = txq->qdisc_sleeping;
        EXPECT_EQ(qdisc_qlen_sum(q), 31u);
        rtnl_lock();
        EXPECT_EQ(netif_change_tx_queue_len(dev, 4), 0);
        rtnl_unlock();
        EXPECT_EQ(dev->tx_queue_len, 4u);
        // Each band keeps 4 of its 10 packets, so 6 x 3 = 18 are dropped and 12 stay. The packet
        // handed back is outside the bands and not subject to the new length, which makes 13.
        EXPECT_EQ(qdisc_qlen_sum(q), 13u);
        EXPECT_EQ(q->cpu_qstats->drops, 18u);
        netif_tx_wake_queue(txq);
        run_softirqs();
        ASSERT_EQ(cfg.sent.size(), 13u);
        // The first 4 of each band survive, in order.
        std::vector<u32> want = {0};
        // Packets were dealt to the bands in turn, so band 1, for example, got marks 2, 5, 8, 11
        // and so on, and keeps those four. Packet 0 heads the list as the one handed back.
        for (u32 band = 0; band < 3; band++)
            for (u32 k = 0; k < 4; k++)
                want.push_back(1 + band + 3 * k);
        std::vector<u32> got;
        for (auto &s : cfg.sent)
            got.push_back(s.mark);
        EXPECT_EQ(got, want);
        for (u32 m = 0; m <= 30; m++)
            EXPECT_EQ(freed[m], 1) << m;
        EXPECT_EQ(qdisc_qlen_sum(q), 0u);
        EXPECT_EQ(q->cpu_qstats->backlog, 0u);
        remove_up(dev);
    });
}

TEST_F(xmit_env, undefined_driver_codes_are_reported_and_the_packet_retried)
{
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.tx_queue_len = 16;
        // 0x20 is not a code the queueing layer knows, and it appears as 32 in the message. Such a
        // code counts as a refusal: three of them and then one success make four driver calls for
        // a single packet, which is freed only once.
        cfg.xmit_script = {0x20, 0x20, 0x20};
        net_device *dev = add_up(n, cfg, "bad0");
        ASSERT_NE(dev, nullptr);
        test_log::clear();
        EXPECT_EQ(dev_queue_xmit(counted_packet(dev, 60, 0, 1)), 0);
        run_softirqs();
        EXPECT_NE(test_log::plain().find("BUG bad0 code 32 qlen"), std::string::npos);
        ASSERT_EQ(cfg.sent.size(), 1u);
        EXPECT_EQ(cfg.xmit_calls, 4u);
        EXPECT_EQ(freed[1], 1);
        remove_up(dev);
    });
}

TEST_F(xmit_env, the_watchdog_reports_a_stopped_queue_after_the_full_time_out)
{
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.tx_queue_len = 16;
        cfg.tx_timeout_op = true;
        cfg.watchdog_timeo = 2000;
        cfg.stop_on_busy = true;
        // The first packet succeeds and sets the queue's trans_start, the time the watchdog counts
        // from. The second is refused and stops the queue; its send still returns 0, because the
        // qdisc keeps the packet.
        cfg.xmit_script = {NETDEV_TX_OK};
        cfg.xmit_default = NETDEV_TX_BUSY; // busy for ever after the first packet
        std::vector<unsigned long> reports;
        cfg.on_tx_timeout = [&](net_device *d, unsigned int q) {
            reports.push_back((unsigned long)jiffies);
            // A reset: the queue runs again (and meets the busy driver again).
            netif_tx_wake_queue(netdev_get_tx_queue(d, q));
        };
        net_device *dev = add_up(n, cfg, "wd0");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev_queue_xmit(counted_packet(dev, 60, 0, 1)), 0);
        unsigned long t0 = jiffies;
        EXPECT_EQ(netdev_get_tx_queue(dev, 0)->trans_start, t0);
        test_log::clear();
        EXPECT_EQ(dev_queue_xmit(counted_packet(dev, 60, 0, 2)), 0);
        EXPECT_TRUE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
        // The wait ends after the latest moment allowed for the first report, 3000, and before a
        // second one could come: that needs another 2000 after a first report later than 2000, so
        // more than 4000. Sleeping lets the timer run, and the time_ helpers stay correct when
        // jiffies wraps.
        while (time_before(jiffies, t0 + 3500))
            msleep(100);
        // Reported once: after the full time-out, within the second the timer is rounded to.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(time_after(reports[0], t0 + 2000)) << reports[0] - t0;
        EXPECT_TRUE(time_before_eq(reports[0], t0 + 3000)) << reports[0] - t0;
        EXPECT_NE(test_log::plain().find("wd0: NETDEV WATCHDOG: CPU: 0: transmit queue 0 timed out "),
                  std::string::npos);
        EXPECT_EQ(netdev_get_tx_queue(dev, 0)->trans_timeout, 1u);
        // The woken queue met the busy driver again; the next report needs another full time-out.
        EXPECT_TRUE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
        EXPECT_EQ(cfg.sent.size(), 1u);
        remove_up(dev);
        // The refused packet was still held by the queue, so it is freed only when the device is
        // taken down.
        EXPECT_EQ(freed[2], 1);
    });
}

TEST_F(xmit_env, ten_thousand_packets_keep_their_band_order_through_random_refusals)
{
    constexpr u32 total = 10000;
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.tx_queue_len = 1000;
        // Fixed seeds make a failure repeatable. Priorities and refusals have separate generators,
        // so the number of driver calls does not influence which priorities are drawn.
        std::mt19937 rng(289);
        std::vector<u32> prio(total);
        for (auto &p : prio)
            p = rng() % 16;
        std::mt19937 refuse(4711);
        // About one call in four is refused, but the queue is not stopped. A refused packet
        // therefore goes back to the queue and is tried again on a later run, possibly many times.
        cfg.xmit_decide = [&](unsigned, skbuff *) { return refuse() % 4 == 0 ? NETDEV_TX_BUSY : NETDEV_TX_OK; };
        net_device *dev = add_up(n, cfg, "order0");
        ASSERT_NE(dev, nullptr);
        freed.assign(total, 0);
        u32 taken = 0;
        for (u32 i = 0; i < total; i++)
            taken += dev_queue_xmit(counted_packet(dev, 60 + i % 100, prio[i], i)) == 0;
        // Retries may be left over after the last send, and each round gives them another run. The
        // limit of 100 rounds turns a stuck queue into failed expectations instead of a test that
        // never ends.
        for (int round = 0; round < 100 && cfg.sent.size() < taken; round++)
            run_softirqs();
        qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
        // Each packet is either sent or counted as dropped by the qdisc; none may vanish. The
        // number sent must also match the sends that returned 0, so an accepted packet may not be
        // dropped later.
        EXPECT_EQ(cfg.sent.size() + q->cpu_qstats->drops, total) << "seed 289/4711";
        EXPECT_EQ(cfg.sent.size(), taken);
        const int band_of[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
        int last[3] = {-1, -1, -1};
        for (auto &s : cfg.sent) {
            int b = band_of[s.priority & 15];
            // Marks grow in sending order, so within a band each one must be larger than the one
            // before; gaps from dropped packets are fine. Starting at -1 lets mark 0 pass. Order
            // between bands is not checked, since it depends on when the queue ran.
            EXPECT_GT(int(s.mark), last[b]) << "band " << b;
            last[b] = int(s.mark);
        }
        // The device is removed before the final count, so packets still held anywhere have been
        // released by then. A count of exactly 1 for each mark rules out both a leak and a double
        // free, for sent and dropped packets alike.
        remove_up(dev);
        u32 once = 0;
        for (u32 i = 0; i < total; i++)
            once += freed[i] == 1;
        EXPECT_EQ(once, total);
    });
}

} // namespace
