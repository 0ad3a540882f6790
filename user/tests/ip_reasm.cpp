// IPv4 reassembly from user space, as /init: "lo" is brought up, its loopback addresses are
// made routable as received destinations and sources, and fragments are injected on it through
// a packet socket.  The four reassembly settings read their defaults; a fragment sent twice is
// dropped once and the datagram still reaches a raw socket as the bytes the pieces join to;
// two overlapping fragments move ReasmOverlaps and deliver nothing; a first fragment alone,
// with "ipfrag_time" 1, times out (ReasmTimeout) and draws one ICMP time exceeded (type 11,
// code 1) on a raw ICMP socket; with "lo"'s MTU lowered, a 4000-byte raw datagram is cut on
// output and comes back whole (ReasmOKs).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/if_packet.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

constexpr int PF_PACKET_NUM = 17;
constexpr unsigned short ETH_P_ALL_BE = 0x0003; // network order on this machine
constexpr unsigned IFF_UP = 0x1;
constexpr int PROTO = 253;

// A new-link request for "lo": up, and the MTU when mtu is non-zero; the answer's error.
int set_lo(unsigned mtu)
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    struct {
        nlmsghdr h;
        ifinfomsg i;
        unsigned short alen, atype;
        unsigned mtu;
    } req = {};
    unsigned len = mtu ? sizeof(req) : sizeof(nlmsghdr) + sizeof(ifinfomsg);
    req.h = {len, RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    req.i = {0, 0, 0, 1, IFF_UP, IFF_UP};
    req.alen = 8;
    req.atype = IFLA_MTU;
    req.mtu = mtu;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(&req), len, 0, long(&kernel), sizeof(kernel)), long(len));
    alignas(4) char buf[256];
    long n = syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
    CHECK(n >= long(sizeof(nlmsghdr) + 4));
    int err;
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    close(int(fd));
    return err;
}

// ---- files ------------------------------------------------------------------------------------------

long read_file(const char *path, char *buf, unsigned size)
{
    long fd = open(path, 0);
    if (fd < 0)
        return fd;
    long len = read(int(fd), buf, size - 1);
    close(int(fd));
    buf[len > 0 ? len : 0] = 0;
    return len;
}

long write_file(const char *path, const char *text)
{
    long fd = open(path, 1);
    if (fd < 0)
        return fd;
    long w = write(int(fd), text, strlen(text));
    close(int(fd));
    return w;
}

// The counter name on the line pair starting with prefix ("Ip: ", "IpExt: ") of path, or -1.
long counter(const char *path, const char *prefix, const char *name)
{
    static char text[8192];
    if (read_file(path, text, sizeof(text)) <= 0)
        return -1;
    unsigned plen = strlen(prefix);
    char *names = strstr(text, prefix);
    if (!names)
        return -1;
    char *values = strchr(names, '\n');
    if (!values || strncmp(values + 1, prefix, plen) != 0)
        return -1;
    values += 1 + plen;
    char *n = names + plen;
    unsigned long want = strlen(name);
    while (*n && *n != '\n') {
        char *end = n;
        while (*end && *end != ' ' && *end != '\n')
            end++;
        long v = 0;
        bool neg = *values == '-';
        if (neg)
            values++;
        while (*values >= '0' && *values <= '9')
            v = v * 10 + (*values++ - '0');
        if ((unsigned long)(end - n) == want && !strncmp(n, name, want))
            return neg ? -v : v;
        if (*values == ' ')
            values++;
        n = *end == ' ' ? end + 1 : end;
    }
    return -1;
}

long ip(const char *name) { return counter("/proc/net/snmp", "Ip: ", name); }
long ipext(const char *name) { return counter("/proc/net/netstat", "IpExt: ", name); }

// ---- frames -----------------------------------------------------------------------------------------

unsigned short csum16(const unsigned char *p, unsigned len)
{
    unsigned sum = 0;
    for (unsigned i = 0; i + 1 < len; i += 2)
        sum += unsigned(p[i]) << 8 | p[i + 1];
    if (len & 1)
        sum += unsigned(p[len - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<unsigned short>(~sum);
}

long pk = -1;

// An IPv4 socket address.
struct sin4 {
    unsigned short family;
    unsigned short port; // network order
    unsigned addr;       // network order
    unsigned char zero[8];
};

long number(const char *t)
{
    long v = 0;
    while (*t >= '0' && *t <= '9')
        v = v * 10 + (*t++ - '0');
    return v;
}

// Injects the piece [from, to) of the datagram id whose payload is data, as an Ethernet frame
// to "lo"; the bytes sent.
long inject(unsigned short id, const unsigned char *data, unsigned from, unsigned to, bool more)
{
    static unsigned char f[1600];
    memset(f, 0, 14);
    f[12] = 0x08;
    unsigned char *h = f + 14;
    unsigned tot = 20 + (to - from);
    unsigned frag = from / 8 | (more ? 0x2000 : 0);
    const unsigned char hdr[20] = {0x45,
                                   0,
                                   static_cast<unsigned char>(tot >> 8),
                                   static_cast<unsigned char>(tot),
                                   static_cast<unsigned char>(id >> 8),
                                   static_cast<unsigned char>(id),
                                   static_cast<unsigned char>(frag >> 8),
                                   static_cast<unsigned char>(frag),
                                   64,
                                   PROTO,
                                   0,
                                   0,
                                   127,
                                   0,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1};
    memcpy(h, hdr, 20);
    unsigned short c = csum16(h, 20);
    h[10] = static_cast<unsigned char>(c >> 8);
    h[11] = static_cast<unsigned char>(c);
    memcpy(h + 20, data + from, to - from);
    return syscall(__NR_sendto, pk, long(f), long(14 + tot), 0, 0, 0);
}

long raw_recv(long fd, unsigned char *buf, unsigned size)
{
    return syscall(__NR_recvfrom, fd, long(buf), long(size), MSG_DONTWAIT, 0, 0);
}

void fill(unsigned char *b, unsigned n, unsigned seed)
{
    for (unsigned i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(i * 13 + seed);
}

void settings()
{
    static const char *const names[] = {"ipfrag_high_thresh", "ipfrag_low_thresh", "ipfrag_time", "ipfrag_max_dist"};
    static const long want[] = {4194304, 3145728, 30, 64};
    for (int i = 0; i < 4; i++) {
        char path[64] = "/proc/sys/net/ipv4/";
        strcat(path, names[i]);
        char text[32];
        long n = read_file(path, text, sizeof(text));
        long v = n > 0 ? number(text) : -1;
        printf("ip_reasm: %s = %ld\n", names[i], v);
        CHECK_EQ(v, want[i]);
    }
    // A high threshold below the low one is refused.
    long w = write_file("/proc/sys/net/ipv4/ipfrag_high_thresh", "1000\n");
    printf("ip_reasm: ipfrag_high_thresh 1000 -> %ld\n", w);
    CHECK_EQ(w, long(-EINVAL));
}

void repeated(long raw)
{
    static unsigned char data[48], buf[256];
    fill(data, sizeof(data), 3);
    long oks = ip("ReasmOKs"), reqds = ip("ReasmReqds");
    CHECK(inject(0x7001, data, 0, 24, true) > 0);
    CHECK(inject(0x7001, data, 0, 24, true) > 0);
    CHECK(inject(0x7001, data, 24, 48, false) > 0);
    long n = raw_recv(raw, buf, sizeof(buf));
    bool same = n == 68 && !memcmp(buf + 20, data, sizeof(data));
    printf("ip_reasm: repeated fragment read %ld same=%d ReasmReqds+%ld ReasmOKs+%ld\n", n, same,
           ip("ReasmReqds") - reqds, ip("ReasmOKs") - oks);
    CHECK(same);
    CHECK_EQ(raw_recv(raw, buf, sizeof(buf)), long(-EAGAIN));
}

void overlap(long raw)
{
    static unsigned char data[48], buf[256];
    fill(data, sizeof(data), 7);
    long overlaps = ipext("ReasmOverlaps"), fails = ip("ReasmFails");
    CHECK(inject(0x7002, data, 0, 24, true) > 0);
    CHECK(inject(0x7002, data, 16, 40, true) > 0);
    CHECK(inject(0x7002, data, 40, 48, false) > 0);
    long n = raw_recv(raw, buf, sizeof(buf));
    printf("ip_reasm: overlap ReasmOverlaps+%ld ReasmFails+%ld read %ld\n", ipext("ReasmOverlaps") - overlaps,
           ip("ReasmFails") - fails, n);
    CHECK_EQ(n, long(-EAGAIN));
}

void timeout()
{
    static unsigned char data[48], buf[256];
    fill(data, sizeof(data), 11);
    long icmp = syscall(__NR_socket, AF_INET, SOCK_RAW, 1);
    CHECK(icmp >= 0);
    CHECK_EQ(write_file("/proc/sys/net/ipv4/ipfrag_time", "1\n"), 2l);
    long timeouts = ip("ReasmTimeout");
    CHECK(inject(0x7003, data, 0, 24, true) > 0);
    old_timespec32 t = {2, 0};
    nanosleep(&t, nullptr);
    int answers = 0, type = -1, code = -1;
    for (;;) {
        long n = raw_recv(icmp, buf, sizeof(buf));
        if (n < 0)
            break;
        if (n >= 28 && buf[20] == 11) {
            answers++;
            type = buf[20];
            code = buf[21];
        }
    }
    printf("ip_reasm: lone first fragment ReasmTimeout+%ld time exceeded %d type=%d code=%d\n",
           ip("ReasmTimeout") - timeouts, answers, type, code);
    CHECK_EQ(ip("ReasmTimeout") - timeouts, 1l);
    CHECK_EQ(write_file("/proc/sys/net/ipv4/ipfrag_time", "30\n"), 3l);
    close(int(icmp));
}

void lowered_mtu(long raw)
{
    static unsigned char data[4000], buf[4200];
    fill(data, sizeof(data), 1);
    int err = set_lo(1500);
    printf("ip_reasm: lo mtu 1500 = %d\n", err);
    CHECK_EQ(err, 0);
    long oks = ip("ReasmOKs"), creates = ip("FragCreates");
    sin4 to = {};
    to.family = AF_INET;
    const unsigned char lo[4] = {127, 0, 0, 1};
    memcpy(&to.addr, lo, 4);
    long s = syscall(__NR_sendto, raw, long(data), long(sizeof(data)), 0, long(&to), sizeof(to));
    long n = raw_recv(raw, buf, sizeof(buf));
    bool same = n == 4020 && !memcmp(buf + 20, data, sizeof(data));
    printf("ip_reasm: 4000 bytes at mtu 1500 sent %ld read %ld same=%d ReasmOKs+%ld FragCreates+%ld\n", s, n, same,
           ip("ReasmOKs") - oks, ip("FragCreates") - creates);
    CHECK(same);
    CHECK_EQ(ip("ReasmOKs") - oks, 1l);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(set_lo(0), 0);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    // A received datagram to 127.0.0.1 is a martian unless loopback addresses may be routed,
    // and one from a local address unless local sources are accepted.
    CHECK_EQ(write_file("/proc/sys/net/ipv4/conf/all/route_localnet", "1\n"), 2l);
    CHECK_EQ(write_file("/proc/sys/net/ipv4/conf/all/accept_local", "1\n"), 2l);
    pk = syscall(__NR_socket, PF_PACKET_NUM, SOCK_RAW, ETH_P_ALL_BE);
    CHECK(pk >= 0);
    sockaddr_ll a = {};
    a.sll_family = PF_PACKET_NUM;
    a.sll_protocol = ETH_P_ALL_BE;
    a.sll_ifindex = 1;
    CHECK_EQ(syscall(__NR_bind, pk, long(&a), sizeof(a)), 0l);
    long raw = syscall(__NR_socket, AF_INET, SOCK_RAW, PROTO);
    CHECK(raw >= 0);
    settings();
    repeated(raw);
    overlap(raw);
    timeout();
    lowered_mtu(raw);
    check_summary("ip_reasm");
    rt_power_off();
    return 1;
}
