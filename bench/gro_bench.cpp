// Receive offload per burst: 64 consecutive 1448-byte segments of one flow, each built as a driver
// builds it (a small head with the link header, the segment in a page fragment), merged by
// napi_gro_receive with a test protocol's callbacks and delivered at the flush as two packets
// (a merged packet stays below 64 KiB),
// against the same 64 segments each delivered by netif_receive_skb (goal: at most 0.5).
// Kernel headers before the host's: theirs define the error numbers as macros.
#include <vorel/bottom_half.h>
#include <vorel/etherdevice.h>
#include <vorel/gro.h>
#include <vorel/gso.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/page-flags.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>
#undef current

#include "bench.h"
#include "net_bench_dev.h"

#include <cstdio>
#include <cstdlib>


namespace {

using namespace vorel;

constexpr u16 ETH_P_GROBENCH = 0x88b8;
constexpr unsigned int SEGMENTS = 64, SEG = 1448, HDR = 8;

uint64_t received, received_bytes;

list_head *bench_gro_receive(list_head *head, skbuff *skb)
{
    unsigned int off = skb_gro_offset(skb);
    const u8 *h = static_cast<const u8 *>(skb_gro_header(skb, off + HDR, off));
    if (!h) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    u32 key;
    __builtin_memcpy(&key, h, 4);
    skb_gro_pull(skb, HDR);
    NAPI_GRO_CB(skb)->proto = 6;
    for (skbuff *p : list_entries(head, &skbuff::list)) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        u32 pk;
        __builtin_memcpy(&pk, p->data + off, 4);
        if (pk != key) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        return skb_gro_receive(p, skb) ? &p->list : nullptr;
    }
    return nullptr;
}

int bench_gro_complete(skbuff *, int) { return 0; }

offload_type_entry bench_offload = {
    .type = cpu_to_be16(ETH_P_GROBENCH),
    .priority = 30,
    .gso_segment = nullptr,
    .gro_receive = bench_gro_receive,
    .gro_complete = bench_gro_complete,
    .list = {},
};

int bench_rcv(skbuff *skb, net_device *, packet_type *, net_device *)
{
    received++;
    received_bytes += skb->len;
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type bench_pt = {};
net_device *gro_dev;
napi_struct bench_napi;
page *seg_page; // the segments' bytes: every fragment refers to this page

const net_device_ops bench_ops = {};

void bench_setup(net_device *dev)
{
    ether_setup(dev);
    dev->ops = &bench_ops;
}

int bench_poll(napi_struct *, int) { return 0; }

void fail(const char *what)
{
    std::fprintf(stderr, "bench: gro: %s\n", what);
    std::exit(1);
}

void setup()
{
    gro_dev = bench_netdev_up("gro", "grob%d", bench_setup, false);
    if (!(gro_dev->features & NETIF_F_GRO))
        fail("the device does not do receive offload");
    netif_napi_add_weight(gro_dev, &bench_napi, bench_poll, 64);
    dev_add_offload(&bench_offload);
    bench_pt.type = cpu_to_be16(ETH_P_GROBENCH);
    bench_pt.rcv = bench_rcv;
    dev_add_pack(&bench_pt);
    seg_page = alloc_pages(GFP_KERNEL, 0);
    if (!seg_page)
        fail("no page");
    memset(page_address(seg_page), 0x5a, 4096);
}

// Segment i of the burst as a driver hands it over: the link header pulled, the protocol header
// and the segment in a page fragment.
skbuff *segment(unsigned int i)
{
    skbuff *skb = napi_alloc_skb(&bench_napi, 64);
    if (!skb)
        fail("no buffer");
    u8 *eth = skb_put(skb, ETH_HLEN);
    memset(eth, 0xff, 12);
    eth[12] = u8(ETH_P_GROBENCH >> 8);
    eth[13] = u8(ETH_P_GROBENCH);
    get_page(seg_page);
    skb_add_rx_frag(skb, 0, seg_page, 0, HDR + SEG, 2048);
    u8 *h = static_cast<u8 *>(page_address(seg_page));
    h[4] = u8(i); // a sequence byte, as a transport header would carry
    skb_reset_mac_header(skb);
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    skb->protocol = cpu_to_be16(ETH_P_GROBENCH);
    skb->dev = gro_dev;
    skb->hash = 0x1234;
    return skb;
}

} // namespace

void gro_burst(uint64_t n)
{
    for (uint64_t b = 0; b < n; b++) {
        uint64_t before = received, before_bytes = received_bytes;
        local_bh_disable();
        for (unsigned int i = 0; i < SEGMENTS; i++)
            napi_gro_receive(&bench_napi, segment(i));
        gro_flush_normal(&bench_napi.gro, false);
        local_bh_enable();
        // Merged packets stay below 64 KiB: the burst arrives as two.
        uint64_t packets = received - before;
        if (packets != 2 || received_bytes - before_bytes != SEGMENTS * SEG + packets * HDR)
            fail("the burst was not merged into two packets of all its bytes");
    }
}

void plain_burst(uint64_t n)
{
    for (uint64_t b = 0; b < n; b++) {
        uint64_t before = received;
        local_bh_disable();
        for (unsigned int i = 0; i < SEGMENTS; i++)
            netif_receive_skb(segment(i));
        local_bh_enable();
        if (received - before != SEGMENTS)
            fail("a segment did not reach the handler");
    }
}

// What both share: the driver's building of the segments and their freeing.
void build_burst(uint64_t n)
{
    for (uint64_t b = 0; b < n; b++) {
        local_bh_disable();
        for (unsigned int i = 0; i < SEGMENTS; i++)
            consume_skb(segment(i));
        local_bh_enable();
    }
}

BENCH(gro_64_segments_of_one_flow)
{
    setup();
    bench::compare("GRO: 64 x 1448 one flow (per burst)", gro_burst, "no GRO: 64 x 1448 delivered (per burst)",
                   plain_burst);
    // The receive work alone: each side less building and freeing the segments.
    double gro = bench::measure(gro_burst), plain = bench::measure(plain_burst), build = bench::measure(build_burst);
    bench::report("building and freeing 64 segments", build);
    std::printf("%-44s %12.2f ns\n", "  GRO work per segment", (gro - build) / SEGMENTS);
    std::printf("%-44s %12.2f ns\n", "  delivery work per segment", (plain - build) / SEGMENTS);
    std::printf("%-44s %12.2f\n", "  ratio of the receive work", (gro - build) / (plain - build));
    std::printf("%-44s %12s\n", "  goal: ratio at most", "0.5");
}
