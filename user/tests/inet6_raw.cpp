// Raw IPv6 sockets from user space, as /init: "lo" is brought up (with ::1); a raw socket of
// next header 253 sends random bytes to ::1 and reads them back from ::1, while a packet socket
// on lo sees the IPv6 header this program checks field by field; with lo's MTU set to a random
// value between 1280 and 1500 a 3000-byte send leaves as fragments whose offsets, lengths,
// more-fragments bits and identification this program computes from RFC 8200; the checksum
// option refuses an odd offset; binds refuse a link-local address without a scope id, a short
// address and an IPv4-mapped one; /proc/net/raw6 lists the socket bound to ::1; frames
// injected on lo with a payload length past their data and to ff00::1 are counted and dropped;
// the output-request and delivery counters of /proc/net/snmp6 move by the datagrams sent.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/if_packet.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

constexpr int PF_PACKET_NUM = 17;
constexpr unsigned short ETH_P_ALL_BE = 0x0003; // network order on this machine
constexpr unsigned char PACKET_OUTGOING_ = 4;
constexpr int IPPROTO_TEST = 253;
constexpr int SOL_RAW_ = 255, IPV6_CHECKSUM_ = 7;

struct sin6 {
    unsigned short family;
    unsigned short port; // network order (this machine's order)
    unsigned flowinfo;
    unsigned char addr[16];
    unsigned scope_id;
};
static_assert(sizeof(sin6) == 28);

const unsigned char LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

sin6 to6(const unsigned char *addr)
{
    sin6 s;
    memset(&s, 0, sizeof(s));
    s.family = AF_INET6;
    memcpy(s.addr, addr, 16);
    return s;
}

ifreq named(const char *name)
{
    ifreq r;
    memset(&r, 0, sizeof(r));
    memcpy(r.ifr_name, name, strlen(name));
    return r;
}

unsigned random32()
{
    unsigned v = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&v), sizeof(v), 4 /* GRND_INSECURE */), long(sizeof(v)));
    return v;
}

unsigned be16at(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }
unsigned be32at(const unsigned char *p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }

long send_to(long fd, const void *buf, unsigned long len, const unsigned char *addr)
{
    sin6 s = to6(addr);
    return syscall(__NR_sendto, fd, long(buf), long(len), 0, long(&s), sizeof(s));
}

// Brings index 1 up with a new-link request.
void lo_up()
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h = {sizeof(req), RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    req.i = {0, 0, 0, 1, 0x1u, 0x1u};
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(&req), sizeof(req), 0, long(&kernel), sizeof(kernel)), long(sizeof(req)));
    alignas(4) char buf[256];
    long n = syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
    CHECK(n >= long(sizeof(nlmsghdr) + 4));
    int err;
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    CHECK_EQ(err, 0);
    close(int(fd));
}

long read_file(const char *path, char *text, unsigned long size)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long n = read(int(fd), text + total, size - 1 - unsigned(total));
        if (n <= 0)
            break;
        total += n;
    }
    close(int(fd));
    text[total] = 0;
    return total;
}

// A counter of /proc/net/snmp6 ("Name   value" lines), or -1 when absent.
long snmp6(const char *name)
{
    static char text[16384];
    if (read_file("/proc/net/snmp6", text, sizeof(text)) <= 0)
        return -1;
    unsigned len = unsigned(strlen(name));
    for (const char *p = text; *p;) {
        if (strncmp(p, name, len) == 0 && (p[len] == ' ' || p[len] == '\t')) {
            const char *v = p + len;
            while (*v == ' ' || *v == '\t')
                v++;
            long val = 0;
            while (*v >= '0' && *v <= '9')
                val = val * 10 + (*v++ - '0');
            return val;
        }
        const char *nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    return -1;
}

long packet_socket_on_lo()
{
    long pk = syscall(__NR_socket, PF_PACKET_NUM, SOCK_RAW, ETH_P_ALL_BE);
    CHECK(pk >= 0);
    sockaddr_ll ll = {};
    ll.sll_family = PF_PACKET_NUM;
    ll.sll_protocol = ETH_P_ALL_BE;
    ll.sll_ifindex = 1;
    CHECK_EQ(syscall(__NR_bind, pk, long(&ll), sizeof(ll)), 0l);
    return pk;
}

// ---- the checks ------------------------------------------------------------------------------------

void echo_through_loopback()
{
    long pk = packet_socket_on_lo();
    long fd = syscall(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_TEST);
    CHECK(fd >= 0);
    unsigned n = 1 + random32() % 1000;
    static unsigned char out[1024], in[2048], frame[2048];
    for (unsigned i = 0; i < n; i++)
        out[i] = static_cast<unsigned char>(random32());
    long sent = send_to(fd, out, n, LOOPBACK);
    printf("raw6: send %u bytes to ::1 = %s\n", n, sent == long(n) ? "all" : "WRONG");
    CHECK_EQ(sent, long(n));
    sin6 from;
    memset(&from, 0, sizeof(from));
    long alen = sizeof(from);
    long got = syscall(__NR_recvfrom, fd, long(in), sizeof(in), 0, long(&from), long(&alen));
    bool same = got == long(n) && memcmp(in, out, n) == 0;
    bool from_lo = from.family == AF_INET6 && memcmp(from.addr, LOOPBACK, 16) == 0 && alen == long(sizeof(sin6));
    printf("raw6: read back %s, from %s\n", same ? "the same bytes" : "DIFFERENT bytes", from_lo ? "::1" : "ELSEWHERE");
    CHECK(same);
    CHECK(from_lo);

    // The frame on lo, both ways: out and back in.
    unsigned good = 0, frames = 0;
    for (int tries = 0; tries < 16 && frames < 2; tries++) {
        sockaddr_ll fromll = {};
        long flen = sizeof(fromll);
        long m = syscall(__NR_recvfrom, pk, long(frame), sizeof(frame), 0x40 /* MSG_DONTWAIT */, long(&fromll),
                         long(&flen));
        if (m < 0)
            break;
        if (m < 14 + 40 || be16at(frame + 12) != 0x86DD)
            continue;
        const unsigned char *h = frame + 14;
        if (h[6] != IPPROTO_TEST)
            continue;
        frames++;
        bool ok = (h[0] >> 4) == 6 && be16at(h + 4) == n && h[6] == IPPROTO_TEST && h[7] == 64 &&
                  memcmp(h + 8, LOOPBACK, 16) == 0 && memcmp(h + 24, LOOPBACK, 16) == 0 &&
                  memcmp(h + 40, out, n) == 0;
        printf("raw6: frame %s: version %u payload length %u next header %u hop limit %u %s\n",
               fromll.sll_pkttype == PACKET_OUTGOING_ ? "out" : "in", unsigned(h[0] >> 4), be16at(h + 4),
               unsigned(h[6]), unsigned(h[7]), ok ? "as expected" : "DIFFERS");
        good += ok;
    }
    printf("raw6: %u frames seen on lo, %u as expected\n", frames, good);
    CHECK_EQ(frames, 2u);
    CHECK_EQ(good, 2u);
    close(int(fd));
    close(int(pk));
}

void fragments_on_the_wire()
{
    unsigned mtu = 1280 + random32() % (1500 - 1280 + 1);
    long ctl = syscall(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_TEST);
    CHECK(ctl >= 0);
    ifreq r = named("lo");
    r.ifr_mtu = int(mtu);
    CHECK_EQ(ioctl(int(ctl), 0x8922, &r), 0); // SIOCSIFMTU
    long pk = packet_socket_on_lo();

    static unsigned char payload[3000];
    for (unsigned i = 0; i < sizeof(payload); i++)
        payload[i] = static_cast<unsigned char>(i * 7 + 1);
    long sent = send_to(ctl, payload, sizeof(payload), LOOPBACK);
    printf("raw6: mtu %u, send 3000 bytes = %ld\n", mtu, sent);
    CHECK_EQ(sent, 3000l);

    // RFC 8200: every fragment but the last carries the largest multiple of 8 bytes that fits
    // behind the 40-byte header and the 8-byte fragment header.
    unsigned per = (mtu - 48) & ~7u;
    unsigned expected = (3000 + per - 1) / per;
    unsigned seen = 0, good = 0;
    unsigned ident = 0;
    static unsigned char frame[2048];
    for (int tries = 0; tries < 64 && seen < expected; tries++) {
        sockaddr_ll from = {};
        long flen = sizeof(from);
        long n = syscall(__NR_recvfrom, pk, long(frame), sizeof(frame), 0x40 /* MSG_DONTWAIT */, long(&from), long(&flen));
        if (n < 0)
            break;
        if (from.sll_pkttype != PACKET_OUTGOING_ || n < 14 + 48 || be16at(frame + 12) != 0x86DD)
            continue;
        const unsigned char *h = frame + 14;
        if (h[6] != 44)
            continue;
        const unsigned char *fh = h + 40;
        unsigned off = seen * per;
        unsigned len = 3000 - off < per ? 3000 - off : per;
        bool last = seen + 1 == expected;
        unsigned word = be16at(fh + 2);
        if (seen == 0)
            ident = be32at(fh + 4);
        bool ok = fh[0] == IPPROTO_TEST && be16at(h + 4) == len + 8 && (word & 0xfff8) == off &&
                  bool(word & 1) == !last && be32at(fh + 4) == ident && memcmp(fh + 8, payload + off, len) == 0;
        printf("raw6: fragment %u: payload length %u offset %u M %u %s\n", seen, be16at(h + 4), word & 0xfff8,
               word & 1, ok ? "as computed" : "DIFFERS");
        good += ok;
        seen++;
    }
    printf("raw6: %u fragments seen, %u expected, %u as computed, one identification\n", seen, expected, good);
    CHECK_EQ(seen, expected);
    CHECK_EQ(good, expected);
    r = named("lo");
    r.ifr_mtu = 65536;
    CHECK_EQ(ioctl(int(ctl), 0x8922, &r), 0);
    close(int(pk));
    close(int(ctl));
}

void options_and_binds()
{
    long fd = syscall(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_TEST);
    CHECK(fd >= 0);
    int v = 3;
    long odd = syscall(__NR_setsockopt, fd, SOL_RAW_, IPV6_CHECKSUM_, long(&v), sizeof(v));
    v = -1;
    long off = syscall(__NR_setsockopt, fd, SOL_RAW_, IPV6_CHECKSUM_, long(&v), sizeof(v));
    int got = 0;
    long glen = sizeof(got);
    long g = syscall(__NR_getsockopt, fd, SOL_RAW_, IPV6_CHECKSUM_, long(&got), long(&glen));
    printf("raw6: IPV6_CHECKSUM 3 = %ld, -1 = %ld, read back %ld %d\n", odd, off, g, got);
    CHECK_EQ(odd, long(-EINVAL));
    CHECK_EQ(off, 0l);
    CHECK_EQ(got, -1);

    unsigned char ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    sin6 s = to6(ll);
    long b1 = syscall(__NR_bind, fd, long(&s), sizeof(s));
    s = to6(LOOPBACK);
    long b2 = syscall(__NR_bind, fd, long(&s), 23);
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    s = to6(mapped);
    long b3 = syscall(__NR_bind, fd, long(&s), sizeof(s));
    long s256 = syscall(__NR_socket, AF_INET6, SOCK_RAW, 256);
    printf("raw6: bind fe80::1 without scope = %ld, 23 bytes = %ld, ::ffff:10.0.0.1 = %ld; socket(10, 3, 256) = %ld\n",
           b1, b2, b3, s256);
    CHECK_EQ(b1, long(-EINVAL));
    CHECK_EQ(b2, long(-EINVAL));
    CHECK_EQ(b3, long(-EADDRNOTAVAIL));
    CHECK_EQ(s256, long(-EINVAL));

    // Bound to ::1: listed with its next header as local port.
    s = to6(LOOPBACK);
    CHECK_EQ(syscall(__NR_bind, fd, long(&s), sizeof(s)), 0l);
    static char text[8192];
    CHECK(read_file("/proc/net/raw6", text, sizeof(text)) > 0);
    bool header = strncmp(text, "  sl  local_address                         remote_address                        st tx_queue "
                                "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n",
                          150) == 0;
    bool listed = strstr(text, "00000000000000000000000000000001:00FD 00000000000000000000000000000000:0000 07") != nullptr;
    printf("raw6: /proc/net/raw6 header %s, bound socket %s\n", header ? "as expected" : "DIFFERS",
           listed ? "listed" : "MISSING");
    CHECK(header);
    CHECK(listed);
    close(int(fd));
}

// A frame for lo: zero link-layer addresses, type 0x86DD, then the IPv6 header.
unsigned build_frame(unsigned char *f, const unsigned char *dst, unsigned payload_len, unsigned data_len)
{
    memset(f, 0, 14 + 40 + data_len);
    f[12] = 0x86;
    f[13] = 0xDD;
    unsigned char *h = f + 14;
    h[0] = 0x60;
    h[4] = static_cast<unsigned char>(payload_len >> 8);
    h[5] = static_cast<unsigned char>(payload_len);
    h[6] = IPPROTO_TEST;
    h[7] = 64;
    memcpy(h + 8, LOOPBACK, 16);
    memcpy(h + 24, dst, 16);
    return 14 + 40 + data_len;
}

void injected_frames()
{
    long pk = packet_socket_on_lo();
    sockaddr_ll ll = {};
    ll.sll_family = PF_PACKET_NUM;
    ll.sll_protocol = 0x86DD; // network order on this machine
    ll.sll_ifindex = 1;
    ll.sll_halen = 6;
    static unsigned char f[256];

    long trunc0 = snmp6("Ip6InTruncatedPkts"), hdr0 = snmp6("Ip6InHdrErrors");
    unsigned len = build_frame(f, LOOPBACK, 100, 20);
    long s1 = syscall(__NR_sendto, pk, long(f), long(len), 0, long(&ll), sizeof(ll));
    long trunc1 = snmp6("Ip6InTruncatedPkts"), hdr1 = snmp6("Ip6InHdrErrors");
    unsigned char ff00[16] = {0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    len = build_frame(f, ff00, 8, 8);
    long s2 = syscall(__NR_sendto, pk, long(f), long(len), 0, long(&ll), sizeof(ll));
    long hdr2 = snmp6("Ip6InHdrErrors"), trunc2 = snmp6("Ip6InTruncatedPkts");
    printf("raw6: injected payload length past the data (%ld): truncated +%ld, header errors +%ld\n", s1,
           trunc1 - trunc0, hdr1 - hdr0);
    printf("raw6: injected to ff00::1 (%ld): header errors +%ld, truncated +%ld\n", s2, hdr2 - hdr1, trunc2 - trunc1);
    CHECK_EQ(trunc1 - trunc0, 1l);
    CHECK_EQ(hdr1 - hdr0, 0l);
    CHECK_EQ(hdr2 - hdr1, 1l);
    CHECK_EQ(trunc2 - trunc1, 0l);
    close(int(pk));
}

void counters_move()
{
    long fd = syscall(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_TEST);
    CHECK(fd >= 0);
    unsigned k = 2 + random32() % 5;
    long out0 = snmp6("Ip6OutRequests"), del0 = snmp6("Ip6InDelivers");
    static unsigned char buf[64];
    unsigned read = 0;
    for (unsigned i = 0; i < k; i++) {
        CHECK_EQ(send_to(fd, buf, 32, LOOPBACK), 32l);
        if (syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0) == 32)
            read++;
    }
    long out1 = snmp6("Ip6OutRequests"), del1 = snmp6("Ip6InDelivers");
    printf("raw6: %u datagrams to ::1: Ip6OutRequests +%ld, Ip6InDelivers +%ld, %u read\n", k, out1 - out0,
           del1 - del0, read);
    CHECK_EQ(out1 - out0, long(k));
    CHECK_EQ(del1 - del0, long(k));
    CHECK_EQ(read, k);
    close(int(fd));
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    lo_up();
    options_and_binds();
    echo_through_loopback();
    counters_move();
    injected_frames();
    fragments_on_the_wire();
    check_summary("inet6_raw");
    rt_power_off();
    return 1;
}
