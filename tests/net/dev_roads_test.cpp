// Both packet roads at once: packets sent through pfifo_fast to a test device that loops them
// to netif_rx reach a protocol handler once each and in the qdisc's order, and
// dev_loopback_xmit hands a sent packet to the receive path as a looped-back one.
#include "net/skb_env.h"
#include "net/netdev_env.h"

#include <vorel/bottom_half.h>
#include <vorel/delay.h>
#include <vorel/netdev_queues.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <vorel/skbuff.h>

#include <vector>

namespace {

using namespace vorel;
using namespace net_test;

constexpr u16 ETH_P_ROADS = 0x88b5;

// What the handler saw of each packet.
struct arrival {
    u32 mark;
    u8 pkttype, ip_summed;
    int data_from_mac;   // data - mac header
    int network_offset;  // network header - data
    net_device *dev;
};
std::vector<arrival> arrivals;

int roads_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *)
{
    arrivals.push_back({skb->mark, u8(skb->pkttype), u8(skb->ip_summed), int(skb->data - skb_mac_header(skb)),
                        skb_network_offset(skb), dev});
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

// A frame of len bytes from its Ethernet header on, of the test type, for dev.
skbuff *roads_packet(net_device *dev, unsigned int len, u32 prio, u32 mark)
{
    skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *p = skb_put_zero(skb, len);
    p[12] = u8(ETH_P_ROADS >> 8);
    p[13] = u8(ETH_P_ROADS);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_ROADS);
    skb->priority = prio;
    skb->mark = mark;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    return skb;
}

// Raised softirqs run; the backlog is drained until n packets arrived (at most a second).
void wait_arrivals(size_t n)
{
    local_bh_disable();
    local_bh_enable();
    for (int i = 0; i < 1000 && arrivals.size() < n; i++)
        msleep(1);
}

struct dev_roads : netdev_env {
    packet_type pt = {};
    void SetUp() override
    {
        netdev_env::SetUp();
        skb_test::ensure_skb_caches();
        arrivals.clear();
        pt.type = cpu_to_be16(ETH_P_ROADS);
        pt.rcv = roads_rcv;
        dev_add_pack(&pt);
    }
    void TearDown() override
    {
        dev_remove_pack(&pt);
        netdev_env::TearDown();
    }
};

TEST_F(dev_roads, looped_packets_through_pfifo_fast_arrive_once_each_in_order)
{
    testdev::config cfg;
    cfg.xmit = true;
    cfg.loop = true;
    cfg.tx_queue_len = 1000;
    net_device *dev = add_dev(&init_net, cfg, "roads%d");
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(testdev::up(dev), 0);
    EXPECT_STREQ(netdev_get_tx_queue(dev, 0)->qdisc_sleeping->ops->id, "pfifo_fast");

    constexpr u32 N = 100;
    for (u32 i = 0; i < N; i++)
        EXPECT_EQ(dev_queue_xmit(roads_packet(dev, 64, 0, i)), NET_XMIT_SUCCESS) << i;
    wait_arrivals(N);
    ASSERT_EQ(arrivals.size(), size_t(N));
    for (u32 i = 0; i < N; i++) {
        EXPECT_EQ(arrivals[i].mark, i) << "arrival " << i;
        EXPECT_EQ(arrivals[i].dev, dev);
        EXPECT_EQ(arrivals[i].pkttype, PACKET_HOST);
        EXPECT_EQ(arrivals[i].data_from_mac, 14) << "the link header is pulled";
    }
    EXPECT_EQ(cfg.sent.size(), size_t(N));

    // Held on a stopped queue, priorities 6 and 7 (band 0) leave before priority 0 (band 1),
    // priority 0 before priority 1 (band 2); each band keeps its order.  The first packet finds
    // the qdisc empty and bypasses it to the stopped queue: it is held as the one to retry, and
    // leaves first.
    arrivals.clear();
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    const u32 prios[] = {1, 0, 6, 0, 7, 1, 6, 0};
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(dev_queue_xmit(roads_packet(dev, 64, prios[i], i)), NET_XMIT_SUCCESS) << i;
    wait_arrivals(1);
    EXPECT_TRUE(arrivals.empty()) << "nothing passes a stopped queue";
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
    wait_arrivals(8);
    std::vector<u32> order;
    for (auto &a : arrivals)
        order.push_back(a.mark);
    EXPECT_EQ(order, (std::vector<u32>{0, 2, 4, 6, 1, 3, 7, 5}));
    EXPECT_EQ(cfg.sent.size(), size_t(N + 8));

    testdev::down(dev);
    remove_dev(dev);
}

TEST_F(dev_roads, loopback_transmission_delivers_a_looped_back_packet)
{
    testdev::config cfg;
    net_device *dev = add_dev(&init_net, cfg, "lb%d");
    ASSERT_NE(dev, nullptr);
    testdev::start(dev);
    struct {
        const char *name;
        u8 ip_summed, expect;
    } cases[] = {
        {"no checksum becomes checked", CHECKSUM_NONE, CHECKSUM_UNNECESSARY},
        {"a partial checksum stays", CHECKSUM_PARTIAL, CHECKSUM_PARTIAL},
        {"a checked one stays", CHECKSUM_UNNECESSARY, CHECKSUM_UNNECESSARY},
    };
    u32 mark = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        arrivals.clear();
        skbuff *skb = roads_packet(dev, 60, 0, mark);
        skb->ip_summed = c.ip_summed;
        if (c.ip_summed == CHECKSUM_PARTIAL) {
            skb->csum_start = u16(skb_headroom(skb) + 14);
            skb->csum_offset = 6;
        }
        EXPECT_EQ(dev_loopback_xmit(&init_net, nullptr, skb), 0);
        wait_arrivals(1);
        ASSERT_EQ(arrivals.size(), 1u);
        EXPECT_EQ(arrivals[0].mark, mark);
        EXPECT_EQ(arrivals[0].pkttype, PACKET_LOOPBACK);
        EXPECT_EQ(arrivals[0].pkttype, 5);
        EXPECT_EQ(arrivals[0].ip_summed, c.expect);
        EXPECT_EQ(arrivals[0].data_from_mac, 14) << "the link header stays before data";
        EXPECT_EQ(arrivals[0].network_offset, 0) << "data at the network header";
        EXPECT_EQ(arrivals[0].dev, dev);
        mark++;
    }
    remove_dev(dev);
}

} // namespace
