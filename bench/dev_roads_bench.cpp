// Both packet roads per packet: a 64-byte packet made, sent through __dev_queue_xmit to
// pfifo_fast, handed by a device that loops it to netif_rx, taken from the backlog by the
// receive softirq and freed by its protocol handler, against alloc_skb + kfree_skb of the same
// packet (goal: at most 6 times).
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/bottom_half.h>
#include <vorel/irqflags.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/pkt_sched.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>
#undef current

#include "bench.h"
#include "net_bench_dev.h"

#include <cstdio>
#include <cstdlib>


namespace {

using namespace vorel;

constexpr u16 ETH_P_BENCH = 0x88b5;
constexpr unsigned int LEN = 64;

uint64_t received;

// The device's transmit: the frame becomes a received one and enters the receive path.
netdev_tx_t loop_start_xmit(skbuff *skb, net_device *dev)
{
    skb_reset_mac_header(skb);
    skb_pull(skb, dev->hard_header_len);
    netif_rx(skb);
    return NETDEV_TX_OK;
}

const net_device_ops loop_ops = {.ndo_start_xmit = loop_start_xmit};

void loop_setup(net_device *dev)
{
    dev->ops = &loop_ops;
    dev->mtu = 1500;
    dev->hard_header_len = 14;
    dev->tx_queue_len = 1000;
}

int bench_rcv(skbuff *skb, net_device *, packet_type *, net_device *)
{
    received++;
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type bench_pt = {};
net_device *loop_dev;

void fail(const char *what)
{
    std::fprintf(stderr, "bench: dev_roads: %s\n", what);
    std::exit(1);
}

// The device registered and up with pfifo_fast, and the handler of the packets' type.
void setup()
{
    loop_dev = bench_netdev_up("dev_roads", "bench%d", loop_setup, true);
    if (strcmp(netdev_get_tx_queue(loop_dev, 0)->qdisc_sleeping->ops->id, "pfifo_fast"))
        fail("the device's qdisc is not pfifo_fast");
    bench_pt.type = cpu_to_be16(ETH_P_BENCH);
    bench_pt.rcv = bench_rcv;
    dev_add_pack(&bench_pt);
}

skbuff *packet()
{
    skbuff *skb = alloc_skb(LEN, GFP_ATOMIC);
    u8 *p = skb_put_zero(skb, LEN);
    p[12] = u8(ETH_P_BENCH >> 8);
    p[13] = u8(ETH_P_BENCH);
    return skb;
}

} // namespace

BENCH(dev_roads_xmit_to_handler_64)
{
    setup();
    bench::compare(
        "dev_queue_xmit to the handler 64",
        [](uint64_t n) {
            uint64_t before = received;
            for (uint64_t i = 0; i < n; i++) {
                skbuff *skb = packet();
                skb->dev = loop_dev;
                skb->protocol = cpu_to_be16(ETH_P_BENCH);
                skb_reset_mac_header(skb);
                skb_set_network_header(skb, 14);
                __dev_queue_xmit(skb, nullptr);
            }
            // What is left in the backlog is delivered now: every packet is counted.
            local_bh_disable();
            local_bh_enable();
            if (received - before != n)
                fail("a packet did not reach the handler");
        },
        "alloc_skb/kfree_skb 64",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                skbuff *skb = packet();
                bench::keep(skb);
                kfree_skb(skb);
            }
        });
    std::printf("%-44s %12s\n", "  goal: ratio at most", "6");
}
