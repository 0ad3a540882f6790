// Packet sockets from user space, as /init: "lo" is brought up with a new-link request; a raw
// socket for every protocol bound to index 1 sends a 60-byte Ethernet frame (ethertype 0x88b5,
// a payload of this program's choosing); a second such socket reads it twice, as outgoing and
// as incoming, while the sender reads only the incoming copy; a cooked socket bound to 0x88b5
// reads the payload alone; a socket made with protocol 0 reads nothing until bound;
// /proc/net/packet lists the sockets; the statistics option counts ten frames and then
// restarts; a version 2 receive ring mapped with mmap holds the looped frame; bad ring
// requests, a second ring, a socket after setuid(1000) and a bind to a device that is down are
// refused as they should be.  "bench N" instead counts a 64-byte frame sent and read back.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/if_packet.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

#include "bench_count.h"

namespace {

constexpr int PF_PACKET_NUM = 17;
constexpr unsigned short ETH_P_ALL_BE = 0x0003, PROTO_BE = 0x88b5; // network order on this machine
constexpr unsigned IFF_UP = 0x1;
constexpr int FRAME_LEN = 60;

// Brings index 1 up or down with a new-link request; the acknowledgement's error.
int set_lo(bool up)
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h = {sizeof(req), RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    req.i = {0, 0, 0, 1, up ? IFF_UP : 0u, IFF_UP};
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(&req), sizeof(req), 0, long(&kernel), sizeof(kernel)), long(sizeof(req)));
    alignas(4) char buf[256];
    long n = syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
    CHECK(n >= long(sizeof(nlmsghdr) + 4));
    int err;
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    close(int(fd));
    return err;
}

long pk_socket(int type, unsigned short proto) { return syscall(__NR_socket, PF_PACKET_NUM, type, proto); }

long pk_bind(long fd, unsigned short proto, int ifindex)
{
    sockaddr_ll a = {};
    a.sll_family = PF_PACKET_NUM;
    a.sll_protocol = proto;
    a.sll_ifindex = ifindex;
    return syscall(__NR_bind, fd, long(&a), sizeof(a));
}

void make_frame(unsigned char *f, unsigned len, unsigned seed)
{
    memset(f, 0, 12); // destination and source: "lo"'s address, all zero
    f[12] = 0x88;
    f[13] = 0xb5;
    for (unsigned i = 14; i < len; i++)
        f[i] = static_cast<unsigned char>(seed * 7 + i * 13);
}

long pk_send(long fd, const unsigned char *f, unsigned len)
{
    return syscall(__NR_sendto, fd, long(f), long(len), 0, 0, 0);
}

// One frame without waiting: its length (or the error) and the sender's address.
long pk_recv(long fd, unsigned char *buf, unsigned size, sockaddr_ll *from)
{
    int alen = sizeof(*from);
    memset(from, 0xee, sizeof(*from));
    return syscall(__NR_recvfrom, fd, long(buf), long(size), MSG_DONTWAIT, long(from), long(&alen));
}

int ring_request_ret(long fd, unsigned bs, unsigned bn, unsigned fs, unsigned fn)
{
    ring_request r = {bs, bn, fs, fn};
    return int(syscall(__NR_setsockopt, fd, SOL_PACKET, PACKET_RX_RING, long(&r), sizeof(r)));
}

void checks()
{
    unsigned char frame[FRAME_LEN], buf[2048];
    sockaddr_ll from;

    long tx = pk_socket(SOCK_RAW, ETH_P_ALL_BE);
    long rx = pk_socket(SOCK_RAW, ETH_P_ALL_BE);
    long dg = pk_socket(SOCK_DGRAM, PROTO_BE);
    long zero = pk_socket(SOCK_RAW, 0);
    CHECK(tx >= 0 && rx >= 0 && dg >= 0 && zero >= 0);
    CHECK_EQ(pk_bind(tx, ETH_P_ALL_BE, 1), 0l);
    CHECK_EQ(pk_bind(rx, ETH_P_ALL_BE, 1), 0l);
    CHECK_EQ(pk_bind(dg, PROTO_BE, 1), 0l);

    make_frame(frame, FRAME_LEN, 1);
    printf("packet: send 60 = %ld\n", pk_send(tx, frame, FRAME_LEN));

    long n = pk_recv(rx, buf, sizeof(buf), &from);
    printf("packet: second socket first copy len=%ld pkttype=%u ifindex=%d equal=%d\n", n, from.sll_pkttype,
           from.sll_ifindex, n == FRAME_LEN && !memcmp(buf, frame, FRAME_LEN));
    n = pk_recv(rx, buf, sizeof(buf), &from);
    printf("packet: second socket second copy len=%ld pkttype=%u protocol=0x%04x equal=%d\n", n, from.sll_pkttype,
           from.sll_protocol, n == FRAME_LEN && !memcmp(buf, frame, FRAME_LEN));
    printf("packet: second socket then %ld\n", pk_recv(rx, buf, sizeof(buf), &from));

    n = pk_recv(tx, buf, sizeof(buf), &from);
    printf("packet: sender copy len=%ld pkttype=%u\n", n, from.sll_pkttype);
    printf("packet: sender then %ld\n", pk_recv(tx, buf, sizeof(buf), &from));

    n = pk_recv(dg, buf, sizeof(buf), &from);
    printf("packet: cooked len=%ld protocol=0x%04x payload_equal=%d\n", n, from.sll_protocol,
           n == FRAME_LEN - 14 && !memcmp(buf, frame + 14, FRAME_LEN - 14));
    printf("packet: protocol 0 socket unbound reads %ld\n", pk_recv(zero, buf, sizeof(buf), &from));
    CHECK_EQ(pk_bind(zero, ETH_P_ALL_BE, 1), 0l);
    make_frame(frame, FRAME_LEN, 2);
    CHECK_EQ(pk_send(tx, frame, FRAME_LEN), long(FRAME_LEN));
    n = pk_recv(zero, buf, sizeof(buf), &from);
    printf("packet: protocol 0 socket bound reads %ld pkttype=%u\n", n, from.sll_pkttype);

    // The legacy type through the IPv4 family number.
    long legacy = syscall(__NR_socket, AF_INET, SOCK_PACKET, ETH_P_ALL_BE);
    printf("packet: inet SOCK_PACKET socket %s\n", legacy >= 0 ? "made" : "refused");

    // /proc/net/packet: the header and one line per socket.
    {
        CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
        long fd = open("/proc/net/packet", 0);
        char text[2048];
        long len = fd >= 0 ? read(int(fd), text, sizeof(text) - 1) : -1;
        if (fd >= 0)
            close(int(fd));
        int lines = 0;
        if (len > 0) {
            text[len] = 0;
            for (long i = 0; i < len; i++)
                lines += text[i] == '\n';
            char *nl = strchr(text, '\n');
            if (nl)
                *nl = 0;
        } else {
            text[0] = 0;
        }
        printf("packet: /proc/net/packet header \"%s\" lines=%d\n", text, lines);
        umount2("/proc", 0);
    }

    // Statistics: ten frames reach a cooked socket, then the counters restart.
    long st = pk_socket(SOCK_DGRAM, PROTO_BE);
    CHECK_EQ(pk_bind(st, PROTO_BE, 1), 0l);
    for (unsigned i = 0; i < 10; i++) {
        make_frame(frame, FRAME_LEN, 10 + i);
        CHECK_EQ(pk_send(tx, frame, FRAME_LEN), long(FRAME_LEN));
    }
    for (int round = 0; round < 2; round++) {
        packet_stats s = {99, 99};
        int len = sizeof(s);
        long r = syscall(__NR_getsockopt, st, SOL_PACKET, PACKET_STATISTICS, long(&s), long(&len));
        printf("packet: statistics read %d = %ld packets=%u drops=%u len=%d\n", round + 1, r, s.tp_packets,
               s.tp_drops, len);
    }

    // A version 2 receive ring.
    long rg = pk_socket(SOCK_RAW, ETH_P_ALL_BE);
    CHECK_EQ(pk_bind(rg, ETH_P_ALL_BE, 1), 0l);
    int v2 = TPACKET_V2;
    CHECK_EQ(syscall(__NR_setsockopt, rg, SOL_PACKET, PACKET_VERSION, long(&v2), sizeof(v2)), 0l);
    printf("packet: ring frame_nr 9 = %d\n", ring_request_ret(rg, 4096, 4, 2048, 9));
    printf("packet: ring frame_size 2040 = %d\n", ring_request_ret(rg, 4096, 4, 2040, 8));
    printf("packet: ring = %d\n", ring_request_ret(rg, 4096, 4, 2048, 8));
    printf("packet: second ring = %d\n", ring_request_ret(rg, 4096, 4, 2048, 8));
    printf("packet: mmap one page short = %ld\n",
           mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, int(rg), 0));
    printf("packet: mmap at offset 4096 = %ld\n",
           mmap(nullptr, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, int(rg), 4096));
    long map = mmap(nullptr, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, int(rg), 0);
    CHECK(map > 0 || map < -4095);
    make_frame(frame, FRAME_LEN, 40);
    CHECK_EQ(pk_send(tx, frame, FRAME_LEN), long(FRAME_LEN));
    auto *h = reinterpret_cast<frame_header_v2 *>(map);
    auto *sll = reinterpret_cast<sockaddr_ll *>(map + TPACKET_ALIGN(sizeof(frame_header_v2)));
    printf("packet: ring frame 0 status=0x%x len=%u snaplen=%u mac=%u pkttype=%u equal=%d\n",
           h->status & ~0x20000000u, h->len, h->snaplen, h->mac, sll->sll_pkttype,
           !memcmp(reinterpret_cast<char *>(map) + h->mac, frame, FRAME_LEN));
    auto *h1 = reinterpret_cast<frame_header_v2 *>(map + 2048);
    printf("packet: ring frame 1 status=0x%x pkttype=%u\n", h1->status & ~0x20000000u,
           reinterpret_cast<sockaddr_ll *>(map + 2048 + TPACKET_ALIGN(sizeof(frame_header_v2)))->sll_pkttype);
    printf("packet: ring removal while mapped = %d\n", ring_request_ret(rg, 0, 0, 0, 0));

    // Without the raw-network capability.
    long child = fork();
    if (child == 0) {
        CHECK_EQ(syscall(__NR_setuid, 1000), 0l);
        printf("packet: as uid 1000 socket = %ld\n", pk_socket(SOCK_RAW, ETH_P_ALL_BE));
        exit(check_summary("packet child") ? 1 : 0);
    }
    int status = -1;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    CHECK_EQ(status, 0);

    // A device that is down: the bind succeeds, the read reports it.
    CHECK_EQ(set_lo(false), 0);
    long down = pk_socket(SOCK_RAW, ETH_P_ALL_BE);
    printf("packet: bind while down = %ld\n", pk_bind(down, ETH_P_ALL_BE, 1));
    printf("packet: read after bind while down = %ld\n", pk_recv(down, buf, sizeof(buf), &from));
    printf("packet: send while down = %ld\n", pk_send(tx, frame, FRAME_LEN));
}

long bench_run(long rounds, bench_count::span &s)
{
    static long tx = -1, rx = -1;
    if (tx < 0) {
        // The sender is bound to the device alone (protocol 0): it hears nothing itself.
        tx = pk_socket(SOCK_RAW, 0);
        rx = pk_socket(SOCK_DGRAM, PROTO_BE);
        pk_bind(tx, 0, 1);
        pk_bind(rx, PROTO_BE, 1);
    }
    unsigned char frame[64], buf[128];
    make_frame(frame, 64, 3);
    long failed = 0;
    s.start();
    for (long i = 0; i < rounds; i++) {
        failed += pk_send(tx, frame, 64) != 64;
        failed += syscall(__NR_recvfrom, rx, long(buf), sizeof(buf), MSG_DONTWAIT, 0, 0) != 50;
    }
    s.stop();
    return failed;
}

} // namespace

int main(int argc, char **argv, char **)
{
    CHECK_EQ(set_lo(true), 0);
    if (argc > 2 && strcmp(argv[1], "bench") == 0) {
        long rounds = 0;
        for (const char *c = argv[2]; *c >= '0' && *c <= '9'; c++)
            rounds = rounds * 10 + (*c - '0');
        long failed = bench_count::run("packet_bench", "frame", rounds, bench_run);
        printf("packet_bench: frame %ld rounds, %ld failed\n", rounds, failed);
        rt_power_off();
        return 1;
    }
    checks();
    check_summary("packet");
    rt_power_off();
    return 1;
}
