// IPv4 receive from user space, as /init: "lo" is brought up with a new-link request, its
// loopback addresses are made routable as received destinations and sources ("route_localnet",
// "accept_local"), and IPv4 frames are injected on it through a packet socket.  Each malformed datagram must move
// the counters of /proc/net/snmp that its fault names and no others: a wrong checksum
// (InCsumErrors and InHdrErrors), version 6 and header length 4 (InHdrErrors), a frame shorter
// than its total length (InTruncatedPkts), lengths below 20, a total length below the header
// and options running past the header (InHdrErrors), an unknown protocol (InUnknownProtos).
// A datagram with a record-route option reaches a raw socket of its protocol with 127.0.0.1
// in the first slot and the pointer moved from 4 to 8; an ICMP echo request reaches a raw
// ICMP socket but not one whose filter has bit 8 set.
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
constexpr int SOL_RAW_NUM = 255, ICMP_FILTER_NUM = 1;

int set_lo_up()
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h = {sizeof(req), RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    req.i = {0, 0, 0, 1, IFF_UP, IFF_UP};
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

// ---- /proc/net/snmp ---------------------------------------------------------------------------------

// The value of the "Ip:" counter named name, or -1.
long ip_counter(const char *name)
{
    long fd = open("/proc/net/snmp", 0);
    if (fd < 0)
        return -1;
    static char text[4096];
    long len = read(int(fd), text, sizeof(text) - 1);
    close(int(fd));
    if (len <= 0)
        return -1;
    text[len] = 0;
    char *names = strstr(text, "Ip: ");
    if (!names)
        return -1;
    char *values = strchr(names, '\n');
    if (!values || strncmp(values + 1, "Ip: ", 4) != 0)
        return -1;
    values += 5;
    char *n = names + 4;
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

const char *const counters[] = {"InReceives", "InHdrErrors", "InUnknownProtos", "InDelivers"};
constexpr int n_counters = sizeof(counters) / sizeof(counters[0]);
const char *const ext_counters[] = {"InCsumErrors"};
long ipext_counter(const char *name);

struct snap {
    long v[n_counters];
    long csum;
    long truncated;
};

// InTruncatedPkts and InCsumErrors are on the "IpExt:" line of /proc/net/netstat.
long ipext_counter(const char *name)
{
    long fd = open("/proc/net/netstat", 0);
    if (fd < 0)
        return -1;
    static char text[8192];
    long len = read(int(fd), text, sizeof(text) - 1);
    close(int(fd));
    if (len <= 0)
        return -1;
    text[len] = 0;
    char *names = strstr(text, "IpExt: ");
    if (!names)
        return -1;
    char *values = strchr(names, '\n');
    if (!values || strncmp(values + 1, "IpExt: ", 7) != 0)
        return -1;
    values += 8;
    char *n = names + 7;
    unsigned long want = strlen(name);
    while (*n && *n != '\n') {
        char *end = n;
        while (*end && *end != ' ' && *end != '\n')
            end++;
        long v = 0;
        while (*values >= '0' && *values <= '9')
            v = v * 10 + (*values++ - '0');
        if ((unsigned long)(end - n) == want && !strncmp(n, name, want))
            return v;
        if (*values == ' ')
            values++;
        n = *end == ' ' ? end + 1 : end;
    }
    return -1;
}

snap take()
{
    snap s;
    for (int i = 0; i < n_counters; i++)
        s.v[i] = ip_counter(counters[i]);
    s.csum = ipext_counter(ext_counters[0]);
    s.truncated = ip_counter("InTruncatedPkts");
    if (s.truncated < 0)
        s.truncated = ipext_counter("InTruncatedPkts");
    return s;
}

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

struct dgram {
    unsigned char version = 4;
    unsigned char ihl = 0; // 0: from the options
    int tot_len = -1;      // -1: the real length
    unsigned char proto = 253;
    const unsigned char *opts = nullptr;
    unsigned optlen = 0;
    const unsigned char *payload = nullptr;
    unsigned paylen = 0;
    bool bad_csum = false;
    int cut = -1; // >= 0: the frame ends after this many IP bytes
};

// An Ethernet frame to "lo" (all-zero addresses) carrying the datagram; its length.
unsigned build(unsigned char *f, const dgram &d)
{
    memset(f, 0, 14);
    f[12] = 0x08;
    f[13] = 0x00;
    unsigned char *ip = f + 14;
    unsigned hl = 20 + d.optlen;
    unsigned total = hl + d.paylen;
    unsigned ihl = d.ihl ? d.ihl : hl / 4;
    unsigned tot = d.tot_len >= 0 ? unsigned(d.tot_len) : total;
    ip[0] = static_cast<unsigned char>(d.version << 4 | (ihl & 15));
    ip[1] = 0;
    ip[2] = static_cast<unsigned char>(tot >> 8);
    ip[3] = static_cast<unsigned char>(tot);
    ip[4] = 0x12;
    ip[5] = 0x34;
    ip[6] = 0;
    ip[7] = 0;
    ip[8] = 64;
    ip[9] = d.proto;
    ip[10] = ip[11] = 0;
    const unsigned char lo[4] = {127, 0, 0, 1};
    memcpy(ip + 12, lo, 4);
    memcpy(ip + 16, lo, 4);
    if (d.optlen)
        memcpy(ip + 20, d.opts, d.optlen);
    unsigned clen = ihl * 4 <= hl ? ihl * 4 : hl;
    unsigned short c = csum16(ip, clen);
    if (d.bad_csum)
        c ^= 0x0101;
    ip[10] = static_cast<unsigned char>(c >> 8);
    ip[11] = static_cast<unsigned char>(c);
    if (d.paylen)
        memcpy(ip + hl, d.payload, d.paylen);
    return 14 + (d.cut >= 0 ? unsigned(d.cut) : total);
}

long pk = -1;

long inject(const dgram &d)
{
    static unsigned char frame[256];
    unsigned len = build(frame, d);
    return syscall(__NR_sendto, pk, long(frame), long(len), 0, 0, 0);
}

struct fault_case {
    const char *what;
    dgram d;
    // Expected moves of InHdrErrors, InCsumErrors, InTruncatedPkts, InUnknownProtos.
    long hdr, csum, trunc, unknown;
};

const unsigned char filler[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

void faults()
{
    static const fault_case cases[] = {
        {"bad checksum", {.bad_csum = true}, 1, 1, 0, 0},
        {"version 6", {.version = 6}, 1, 0, 0, 0},
        {"header length 4", {.ihl = 4}, 1, 0, 0, 0},
        {"short frame", {.tot_len = 100}, 0, 0, 1, 0},
        {"below 20 bytes", {.cut = 12}, 1, 0, 0, 0},
        {"total length below the header", {.tot_len = 16}, 1, 0, 0, 0},
        {"options past the header", {.ihl = 15}, 1, 0, 0, 0},
        {"unknown protocol", {.proto = 143}, 0, 0, 0, 1},
    };
    for (const fault_case &c0 : cases) {
        fault_case c = c0;
        c.d.payload = filler;
        c.d.paylen = 20;
        snap a = take();
        long sent = inject(c.d);
        snap b = take();
        printf("ip_receive: %s sent=%d InReceives+%ld InHdrErrors+%ld InCsumErrors+%ld InTruncatedPkts+%ld "
               "InUnknownProtos+%ld\n",
               c.what, sent > 0, b.v[0] - a.v[0], b.v[1] - a.v[1], b.csum - a.csum, b.truncated - a.truncated,
               b.v[2] - a.v[2]);
        CHECK_EQ(b.v[1] - a.v[1], c.hdr);
        CHECK_EQ(b.csum - a.csum, c.csum);
        CHECK_EQ(b.truncated - a.truncated, c.trunc);
        CHECK_EQ(b.v[2] - a.v[2], c.unknown);
    }
}

// One datagram without waiting: its length or the error.
long raw_recv(long fd, unsigned char *buf, unsigned size)
{
    return syscall(__NR_recvfrom, fd, long(buf), long(size), MSG_DONTWAIT, 0, 0);
}

void record_route()
{
    long raw = syscall(__NR_socket, AF_INET, SOCK_RAW, 253);
    CHECK(raw >= 0);
    const unsigned char rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    dgram d;
    d.opts = rr;
    d.optlen = 8;
    d.payload = filler;
    d.paylen = 20;
    CHECK(inject(d) > 0);
    unsigned char buf[256];
    long n = raw_recv(raw, buf, sizeof(buf));
    printf("ip_receive: record route read %ld ihl=%d pointer=%d slot=%d.%d.%d.%d\n", n, n > 0 ? buf[0] & 15 : -1,
           n > 22 ? buf[22] : -1, n > 26 ? buf[23] : -1, n > 26 ? buf[24] : -1, n > 26 ? buf[25] : -1,
           n > 26 ? buf[26] : -1);
    CHECK_EQ(n, 48l);
    CHECK_EQ(buf[22], 8);
    CHECK_EQ(buf[23], 127);
    CHECK_EQ(buf[26], 1);
    close(int(raw));
}

void icmp_filter()
{
    long open_sk = syscall(__NR_socket, AF_INET, SOCK_RAW, 1);
    long filtered = syscall(__NR_socket, AF_INET, SOCK_RAW, 1);
    CHECK(open_sk >= 0 && filtered >= 0);
    unsigned mask = 1u << 8;
    long r = syscall(__NR_setsockopt, filtered, SOL_RAW_NUM, ICMP_FILTER_NUM, long(&mask), sizeof(mask));
    printf("ip_receive: ICMP filter set = %ld\n", r);
    // An echo request: type 8, code 0, checksum, identifier and sequence.
    unsigned char echo[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'v', 'o', 'r', 'e', 'l', 0, 0, 0};
    unsigned short c = csum16(echo, sizeof(echo));
    echo[2] = static_cast<unsigned char>(c >> 8);
    echo[3] = static_cast<unsigned char>(c);
    dgram d;
    d.proto = 1;
    d.payload = echo;
    d.paylen = sizeof(echo);
    snap a = take();
    CHECK(inject(d) > 0);
    snap b = take();
    unsigned char buf[256];
    long n1 = raw_recv(open_sk, buf, sizeof(buf));
    int type1 = n1 > 20 ? buf[20] : -1;
    // The filtered socket sees only the reply the request drew (type 0).
    long n2 = raw_recv(filtered, buf, sizeof(buf));
    int type2 = n2 > 20 ? buf[20] : -1;
    printf("ip_receive: echo request unfiltered read %ld type=%d, filtered read %ld type=%d, InDelivers+%ld\n", n1,
           type1, n2, type2, b.v[3] - a.v[3]);
    CHECK_EQ(n1, 36l);
    CHECK_EQ(type2, 0);
    close(int(open_sk));
    close(int(filtered));
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(set_lo_up(), 0);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    // A received datagram to 127.0.0.1 is a martian unless loopback addresses may be routed,
    // and one from a local address unless local sources are accepted.
    static const char *const settings[] = {"route_localnet", "accept_local"};
    for (const char *name : settings) {
        char path[64] = "/proc/sys/net/ipv4/conf/all/";
        strcat(path, name);
        long fd = open(path, 1);
        long w = fd >= 0 ? write(int(fd), "1\n", 2) : fd;
        if (fd >= 0)
            close(int(fd));
        printf("ip_receive: %s = %ld\n", name, w);
    }
    pk = syscall(__NR_socket, PF_PACKET_NUM, SOCK_RAW, ETH_P_ALL_BE);
    CHECK(pk >= 0);
    sockaddr_ll a = {};
    a.sll_family = PF_PACKET_NUM;
    a.sll_protocol = ETH_P_ALL_BE;
    a.sll_ifindex = 1;
    CHECK_EQ(syscall(__NR_bind, pk, long(&a), sizeof(a)), 0l);
    faults();
    record_route();
    icmp_filter();
    check_summary("ip_receive");
    rt_power_off();
    return 1;
}
