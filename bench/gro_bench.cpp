// Receive offload per burst of 64 consecutive 1448-byte segments of one flow, each built as a
// driver builds it (a small head with the link header, the rest in a page fragment), twice
// (goal of each: at most 0.5):
// - with a test protocol's callbacks: merged by napi_gro_receive and delivered at the flush as
//   two packets (a merged packet stays below 64 KiB), against the same 64 segments each delivered
//   by netif_receive_skb to a handler that counts and frees them;
// - on the real stack: TCP over IPv4 to an established socket, merged through the IPv4 and TCP
//   callbacks, against the segments each taken by netif_receive_skb through ip_rcv and
//   tcp_v4_rcv (below).
// Kernel headers before the host's: theirs define the error numbers as macros.
#include <vorel/bottom_half.h>
#include <uapi/vorel/socket.h>
#include <vorel/byteorder.h>
#include <vorel/etherdevice.h>
#include <vorel/fcntl.h>
#include <vorel/gro.h>
#include <vorel/gso.h>
#include <vorel/inet.h>
#include <vorel/ip.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/page-flags.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/uio.h>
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
    vorel::memset(page_address(seg_page), 0x5a, 4096);
}

// Segment i of the burst as a driver hands it over: the link header pulled, the protocol header
// and the segment in a page fragment.
skbuff *segment(unsigned int i)
{
    skbuff *skb = napi_alloc_skb(&bench_napi, 64);
    if (!skb)
        fail("no buffer");
    // The link header copied from the receive buffer, as a driver copies it into the head.
    static constexpr u8 frame_eth[ETH_HLEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                               u8(ETH_P_GROBENCH >> 8), u8(ETH_P_GROBENCH)};
    __builtin_memcpy(skb_put(skb, ETH_HLEN), frame_eth, ETH_HLEN);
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

// A burst as a driver's poll hands it over: each segment made by Make and given to take, with
// bottom halves off; a burst through receive offload (gro) is flushed before they are enabled again.
template <skbuff *(*Make)(unsigned int), typename Take> void poll_burst(Take take, gro_hold_table *gro = nullptr)
{
    local_bh_disable();
    for (unsigned int i = 0; i < SEGMENTS; i++)
        take(Make(i));
    if (gro)
        gro_flush_normal(gro, false);
    local_bh_enable();
}

} // namespace

void gro_burst(uint64_t n)
{
    for (uint64_t b = 0; b < n; b++) {
        uint64_t before = received, before_bytes = received_bytes;
        poll_burst<segment>([](skbuff *skb) { napi_gro_receive(&bench_napi, skb); }, &bench_napi.gro);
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
        poll_burst<segment>([](skbuff *skb) { netif_receive_skb(skb); });
        if (received - before != SEGMENTS)
            fail("a segment did not reach the handler");
    }
}

// What both share: the driver's building of the segments and their freeing.
void build_burst(uint64_t n)
{
    for (uint64_t b = 0; b < n; b++)
        poll_burst<segment>([](skbuff *skb) { consume_skb(skb); });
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

// ---- the real stack: TCP over IPv4 to an established socket ----
//
// The bench is the peer of a TCP connection to a socket of this host: a test device with
// 10.0.0.1/24 (no address resolution; its transmit frees what the stack sends, noting the
// handshake's answer), a listener on port 5001, and a handshake the bench makes itself (SYN,
// the stack's SYN-ACK, ACK) from 10.0.0.2:40000 with window scaling and time stamps.  A burst is
// 64 consecutive 1448-byte segments of the connection (sequence numbers consecutive, one time
// stamp per burst, IPv4 identifications consecutive), each built as a driver builds it (the link
// header in a small head, the network and transport headers and the payload in a page fragment
// of its own, the checksums marked verified), received through napi_gro_receive and the real
// IPv4 and TCP callbacks or through netif_receive_skb; the socket is then read dry (the bytes
// checked against the stream's pattern), so that each burst finds an empty receive queue.
namespace {

constexpr u32 ip4(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }
constexpr u32 LOCAL_ADDR = ip4(10, 0, 0, 1), PEER_ADDR = ip4(10, 0, 0, 2);
constexpr u16 LOCAL_PORT = 5001, PEER_PORT = 40000;
constexpr unsigned int IP_HLEN = 20, TCP_HLEN = 32, FRAME = IP_HLEN + TCP_HLEN + SEG, BURST = SEGMENTS * SEG;
constexpr u16 PEER_WINDOW = 0xffff; // scaled by 2^7: 8 MiB, never the limit here

struct tcp_bench_state {
    net_device *dev = nullptr;
    napi_struct napi = {};
    page *pages[SEGMENTS] = {};
    socket *listener = nullptr, *conn = nullptr;
    u32 peer_isn = 1000, local_isn = 0, local_tsval = 0;
    bool synack_seen = false;
    u32 next_seq = 0;   // the sequence number of the next burst's first byte
    u32 tsval = 1;      // the peer's time stamp, one per burst
    u16 ip_id = 1;      // the next segment's identification
    uint64_t sent_by_stack = 0;
    u8 *expect = nullptr, *got = nullptr; // a burst's bytes as sent and as read
} tb;

// The link header of an IPv4 frame from the peer to the device, put in the buffer's head as a
// driver copies it there.
void put_peer_eth_header(skbuff *skb)
{
    u8 *eth = skb_put(skb, ETH_HLEN);
    __builtin_memcpy(eth, tb.dev->dev_addr, ETH_ALEN);
    __builtin_memset(eth + 6, 0x02, ETH_ALEN);
    eth[12] = 0x08, eth[13] = 0x00;
}

// An IPv4 header from the peer to this host and a TCP header after it; options of optlen bytes
// (a multiple of 4) follow the TCP header.  The TCP checksum stays 0: the device marks it verified.
void write_headers(u8 *ip, unsigned int payload, u8 flags, u32 seq, u32 ack, const u8 *opts, unsigned int optlen)
{
    unsigned int thlen = 20 + optlen;
    __builtin_memset(ip, 0, IP_HLEN + thlen);
    ip[0] = 0x45;
    put_unaligned_be16(u16(IP_HLEN + thlen + payload), ip + 2);
    put_unaligned_be16(tb.ip_id++, ip + 4);
    put_unaligned_be16(0x4000, ip + 6); // don't fragment
    ip[8] = 64;
    ip[9] = 6;
    __builtin_memcpy(ip + 12, &PEER_ADDR, 4);
    __builtin_memcpy(ip + 16, &LOCAL_ADDR, 4);
    put_unaligned_be16(ip_fast_csum(ip, 5), ip + 10); // the sum in host order, stored big-endian
    u8 *th = ip + IP_HLEN;
    put_unaligned_be16(PEER_PORT, th);
    put_unaligned_be16(LOCAL_PORT, th + 2);
    put_unaligned_be32(seq, th + 4);
    put_unaligned_be32(ack, th + 8);
    th[12] = u8((thlen / 4) << 4);
    th[13] = flags;
    put_unaligned_be16(PEER_WINDOW, th + 14);
    __builtin_memcpy(th + 20, opts, optlen);
}

// The time-stamp option as every segment after the SYN carries it.
void ts_option(u8 *o, u32 tsval, u32 tsecr)
{
    o[0] = 1, o[1] = 1, o[2] = 8, o[3] = 10;
    put_unaligned_be32(tsval, o + 4);
    put_unaligned_be32(tsecr, o + 8);
}

// A handshake segment from the peer, delivered through the device's receive path.
void peer_control(u8 flags, u32 seq, u32 ack, const u8 *opts, unsigned int optlen)
{
    skbuff *skb = netdev_alloc_skb(tb.dev, ETH_HLEN + IP_HLEN + 20 + optlen + 16);
    if (!skb)
        fail("no buffer");
    put_peer_eth_header(skb);
    write_headers(skb_put(skb, IP_HLEN + 20 + optlen), 0, flags, seq, ack, opts, optlen);
    skb->protocol = eth_type_trans(skb, tb.dev);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

// The device's transmit: what the stack sends the peer is counted and freed; the SYN-ACK's
// sequence number and time stamp are kept for the handshake's last step.
netdev_tx_t tcp_dev_xmit(skbuff *skb, net_device *)
{
    tb.sent_by_stack++;
    if (!tb.synack_seen) {
        u8 buf[ETH_HLEN + IP_HLEN + 60];
        unsigned int n = skb->len < sizeof(buf) ? skb->len : sizeof(buf);
        const u8 *f = static_cast<const u8 *>(skb_header_pointer(skb, 0, int(n), buf));
        unsigned int ihl = f && n > ETH_HLEN ? (f[ETH_HLEN] & 15u) * 4 : 0;
        const u8 *th = f ? f + ETH_HLEN + ihl : nullptr;
        if (th && n >= ETH_HLEN + ihl + 20 && f[ETH_HLEN + 9] == 6 && (th[13] & 0x12) == 0x12) {
            tb.local_isn = get_unaligned_be32(th + 4);
            unsigned int thlen = (th[12] >> 4) * 4u;
            for (unsigned int i = 20; i + 1 < thlen && ETH_HLEN + ihl + i + 1 < n;) {
                u8 kind = th[i];
                if (kind == 0)
                    break;
                if (kind == 1) {
                    i++;
                    continue;
                }
                u8 len = th[i + 1];
                if (len < 2)
                    break;
                if (kind == 8 && len == 10 && ETH_HLEN + ihl + i + 10 <= n)
                    tb.local_tsval = get_unaligned_be32(th + i + 2);
                i += len;
            }
            tb.synack_seen = true;
        }
    }
    consume_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops tcp_dev_ops = {.ndo_start_xmit = tcp_dev_xmit};

void tcp_dev_setup(net_device *dev)
{
    ether_setup(dev);
    dev->ops = &tcp_dev_ops;
    dev->flags |= IFF_NOARP;
}

u8 stream_byte(unsigned int offset) { return u8(offset * 7 + (offset >> 9)); }

void tcp_setup()
{
    bench_inet_up("gro tcp");
    // A receive buffer far above a burst's memory, so that neither side is pruned or limited by
    // the window it advertises.
    init_net.ipv4.sysctl_tcp_rmem[1] = 4 << 20;
    init_net.ipv4.sysctl_tcp_rmem[2] = 8 << 20;
    init_net.ipv4.sysctl_tcp_timestamps = 1;
    tb.dev = bench_inet_dev_up("gro tcp", "grot%d", tcp_dev_setup, LOCAL_ADDR, 24);
    if (!(tb.dev->features & NETIF_F_GRO))
        fail("the device does not do receive offload");
    netif_napi_add_weight(tb.dev, &tb.napi, bench_poll, 64);

    tb.expect = static_cast<u8 *>(std::malloc(BURST));
    tb.got = static_cast<u8 *>(std::malloc(BURST));
    for (unsigned int i = 0; i < SEGMENTS; i++) {
        tb.pages[i] = alloc_pages(GFP_KERNEL, 0);
        if (!tb.pages[i])
            fail("no page");
        u8 *payload = static_cast<u8 *>(page_address(tb.pages[i])) + IP_HLEN + TCP_HLEN;
        for (unsigned int j = 0; j < SEG; j++)
            tb.expect[i * SEG + j] = payload[j] = stream_byte(i * SEG + j);
    }

    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 6, &tb.listener))
        fail("no TCP socket");
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(LOCAL_PORT).raw;
    sin.sin_addr = LOCAL_ADDR;
    if (kernel_bind(tb.listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) || kernel_listen(tb.listener, 8))
        fail("the listener was refused");

    // SYN with MSS 1460, SACK permitted, time stamps and window scale 7.
    u8 syn_opts[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10};
    put_unaligned_be32(tb.tsval, syn_opts + 8);
    syn_opts[16] = 1, syn_opts[17] = 3, syn_opts[18] = 3, syn_opts[19] = 7;
    peer_control(0x02, tb.peer_isn, 0, syn_opts, sizeof(syn_opts));
    if (!tb.synack_seen)
        fail("no SYN-ACK from the listener");
    u8 ts[12];
    ts_option(ts, tb.tsval, tb.local_tsval);
    peer_control(0x10, tb.peer_isn + 1, tb.local_isn + 1, ts, sizeof(ts));
    if (kernel_accept(tb.listener, &tb.conn, O_NONBLOCK))
        fail("the handshake did not complete");
    tb.next_seq = tb.peer_isn + 1;
}

// The burst's frames as the device leaves them in its receive ring before the poll: each page
// gets its segment's headers ahead of the payload.
void tcp_fill_ring()
{
    u8 opts[12];
    ts_option(opts, tb.tsval, tb.local_tsval);
    for (unsigned int i = 0; i < SEGMENTS; i++)
        write_headers(static_cast<u8 *>(page_address(tb.pages[i])), SEG, 0x10, tb.next_seq + i * SEG,
                      tb.local_isn + 1, opts, sizeof(opts));
}

// Segment i of the burst as the poll hands it over: the link header copied into a small head,
// the rest of the frame attached as a page fragment.
skbuff *tcp_segment(unsigned int i)
{
    skbuff *skb = napi_alloc_skb(&tb.napi, 64);
    if (!skb)
        fail("no buffer");
    put_peer_eth_header(skb);
    get_page(tb.pages[i]);
    skb_add_rx_frag(skb, 0, tb.pages[i], 0, FRAME, 2048);
    skb->protocol = eth_type_trans(skb, tb.dev);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb->hash = 0x5eed;
    skb->l4_hash = 1;
    return skb;
}

// The burst's end for the peer: the next one continues the stream with a later time stamp.
void tcp_burst_sent()
{
    tb.next_seq += BURST;
    tb.tsval++;
}

// Reads the socket dry: the burst's bytes, in order.
void tcp_read_burst()
{
    unsigned int have = 0;
    while (have < BURST) {
        msghdr msg = {};
        kvec vec = {tb.got + have, BURST - have};
        int n = kernel_recvmsg(tb.conn, &msg, &vec, 1, BURST - have, MSG_DONTWAIT);
        if (n <= 0)
            break;
        have += unsigned(n);
    }
    if (have != BURST || __builtin_memcmp(tb.got, tb.expect, BURST))
        fail("the socket did not receive the burst's bytes in order");
}

void tcp_gro_burst(uint64_t n)
{
    for (uint64_t b = 0; b < n; b++) {
        unsigned int merged = 0;
        tcp_fill_ring();
        poll_burst<tcp_segment>(
            [&merged](skbuff *skb) { merged += napi_gro_receive(&tb.napi, skb) <= GRO_MERGED_FREE; }, &tb.napi.gro);
        // Merged packets stay below 64 KiB: the burst arrives as two.
        if (merged != SEGMENTS - 2)
            fail("the TCP burst was not merged into two packets");
        tcp_burst_sent();
        tcp_read_burst();
    }
}

void tcp_plain_burst(uint64_t n)
{
    for (uint64_t b = 0; b < n; b++) {
        tcp_fill_ring();
        poll_burst<tcp_segment>([](skbuff *skb) { netif_receive_skb(skb); });
        tcp_burst_sent();
        tcp_read_burst();
    }
}

// What both share: filling the ring, building the segments and freeing them, and the check of a
// burst's bytes.
void tcp_build_burst(uint64_t n)
{
    for (uint64_t b = 0; b < n; b++) {
        tcp_fill_ring();
        poll_burst<tcp_segment>([](skbuff *skb) { consume_skb(skb); });
        bench::keep(__builtin_memcmp(tb.got, tb.expect, BURST));
    }
}

} // namespace

BENCH(gro_64_tcp_segments_of_one_connection)
{
    tcp_setup();
    bench::compare("GRO: 64 x 1448 TCP to a socket (per burst)", tcp_gro_burst,
                   "no GRO: 64 x 1448 TCP to a socket (per burst)", tcp_plain_burst);
    // The receive work alone (the socket's read included): each side less the shared building.
    double gro = bench::measure(tcp_gro_burst), plain = bench::measure(tcp_plain_burst),
           build = bench::measure(tcp_build_burst);
    bench::report("building and freeing 64 TCP segments", build);
    // What the connection answers: acknowledgements (and window updates) per burst.
    uint64_t before = tb.sent_by_stack;
    tcp_gro_burst(1);
    uint64_t gro_sent = tb.sent_by_stack - before;
    tcp_plain_burst(1);
    std::printf("%-44s %12llu\n", "  segments the socket sent per GRO burst", (unsigned long long)gro_sent);
    std::printf("%-44s %12llu\n", "  segments the socket sent per plain burst",
                (unsigned long long)(tb.sent_by_stack - before - gro_sent));
    std::printf("%-44s %12.2f ns\n", "  GRO work per segment", (gro - build) / SEGMENTS);
    std::printf("%-44s %12.2f ns\n", "  delivery work per segment", (plain - build) / SEGMENTS);
    std::printf("%-44s %12.2f\n", "  ratio of the receive work", (gro - build) / (plain - build));
    std::printf("%-44s %12s\n", "  goal: ratio at most", "0.5");
}
