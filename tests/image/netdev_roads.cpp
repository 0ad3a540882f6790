// Both packet roads on the console: a device of the routine's own, whose transmit operation
// loops each packet back to netif_rx, is registered and brought up with pfifo_fast; 100 packets
// of one ethertype go through dev_queue_xmit, the softirqs run them through the qdisc, the
// driver and the backlog, and a handler of that ethertype counts them in order.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/bottom_half.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_queues.h>
#include <vorel/netdevice.h>
#include <vorel/pkt_sched.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <vorel/sched.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr u16 ETH_P_ROADS = 0x88b5;
constexpr unsigned int ROADS_PACKETS = 100;

unsigned int roads_sent, roads_received, roads_out_of_order;

// The device's transmit: the frame becomes a received one (its link header at the mac header,
// data after it) and enters the receive path.
netdev_tx_t roads_start_xmit(skbuff *skb, net_device *dev)
{
    roads_sent++;
    skb_reset_mac_header(skb);
    skb_pull(skb, dev->hard_header_len);
    netif_rx(skb);
    return NETDEV_TX_OK;
}

const net_device_ops roads_ops = {.ndo_start_xmit = roads_start_xmit};

void roads_setup(net_device *dev)
{
    dev->ops = &roads_ops;
    dev->mtu = 1500;
    dev->hard_header_len = 14;
    dev->tx_queue_len = 1000;
}

int roads_rcv(skbuff *skb, net_device *, packet_type *, net_device *)
{
    if (skb->mark != roads_received)
        roads_out_of_order++;
    roads_received++;
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type roads_pt = {};

skbuff *roads_packet(net_device *dev, u32 mark)
{
    skbuff *skb = alloc_skb(64 + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = skb_put_zero(skb, 64);
    memset(p, 0xff, 6);
    p[12] = u8(ETH_P_ROADS >> 8);
    p[13] = u8(ETH_P_ROADS);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_ROADS);
    skb->mark = mark;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    return skb;
}

int netdev_roads_body()
{
    // The start-up's parts the roads need, as their initcalls make them.
    if (!skbuff_cache)
        skb_init();
    IMAGE_CHECK(image_in_initcalls(4, net_dev_init));
    IMAGE_CHECK(net_dev_init() == 0);

    net_device *dev = alloc_netdev_mqs(0, "roads%d", 0, roads_setup, 1, 1);
    IMAGE_CHECK(dev);
    dev->net = &init_net;
    rtnl_lock();
    int err = register_netdevice(dev);
    if (!err) {
        dev->state |= 1ul << __LINK_STATE_START;
        dev->flags |= IFF_UP;
        dev_activate(dev);
    }
    rtnl_unlock();
    IMAGE_CHECK(err == 0);
    IMAGE_CHECK(!strcmp(netdev_get_tx_queue(dev, 0)->qdisc_sleeping->ops->id, "pfifo_fast"));

    roads_sent = roads_received = roads_out_of_order = 0;
    roads_pt.type = cpu_to_be16(ETH_P_ROADS);
    roads_pt.rcv = roads_rcv;
    dev_add_pack(&roads_pt);

    unsigned int queued = 0;
    for (u32 i = 0; i < ROADS_PACKETS; i++) {
        skbuff *skb = roads_packet(dev, i);
        IMAGE_CHECK(skb);
        if (dev_queue_xmit(skb) == NET_XMIT_SUCCESS)
            queued++;
    }
    // Softirqs raised on the way run when bottom halves come back on; the backlog may also be
    // left to the softirq thread: give it up to a second.
    local_bh_disable();
    local_bh_enable();
    for (unsigned long t = 0; t < HZ && roads_received < ROADS_PACKETS; t++)
        schedule_timeout_uninterruptible(1);

    dev_remove_pack(&roads_pt);
    rtnl_lock();
    dev_deactivate(dev, true);
    dev->state &= ~(1ul << __LINK_STATE_START);
    dev->flags &= ~IFF_UP;
    unregister_netdevice(dev);
    rtnl_unlock();
    free_netdev(dev);

    printk(KERN_INFO "image-test: netdev_roads: %u sent, %u received\n", roads_sent, roads_received);
    IMAGE_CHECK(queued == ROADS_PACKETS);
    IMAGE_CHECK(roads_sent == ROADS_PACKETS && roads_received == ROADS_PACKETS);
    IMAGE_CHECK(roads_out_of_order == 0);
    return 0;
}

} // namespace

IMAGE_TEST(netdev_roads) { return image_run_with_workqueues(netdev_roads_body); }

} // namespace vorel
