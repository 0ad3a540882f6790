// The TCP active open from user space, as /init: "lo" comes up and 10.9.9.0/24 is routed
// through it (what comes back in is not for this host and is dropped, so no SYN is answered).
// With "tcp_syn_retries" set to a random R of 1 or 2, a blocking connect to a random 10.9.9.N
// fails with -ETIMEDOUT after the SYN schedule (a SYN at 0, linear retransmissions at 1..5 s,
// then doubling: 7 s for R = 1, 11 s for R = 2), while a packet socket on "lo" sees R + 5
// equal SYNs, each with a 40-byte header: MSS 65495, SACK-permitted with timestamps (echo 0)
// and the window scale that "tcp_rmem" and "rmem_max" give, from an even source port inside
// "ip_local_port_range".  /proc/net/snmp counts the connects in ActiveOpens and R + 4
// retransmissions.  A non-blocking connect answers -EINPROGRESS and then -EALREADY; bad
// connects (short address, another family, multicast and broadcast peers, a listener), a
// connect with every local port taken and out-of-range settings are refused.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/if_packet.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

#include "slurp.h"

namespace {

constexpr int PF_PACKET_NUM = 17;
constexpr unsigned short ETH_P_ALL_BE = 0x0003; // network order on this machine
constexpr unsigned IFF_UP = 0x1;
constexpr int IPPROTO_TCP_NUM = 6;
constexpr unsigned char PACKET_OUTGOING_TYPE = 4;
constexpr int O_NONBLOCK_FLAG = 04000;
constexpr int F_SETFL_CMD = 4;

struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port;
    unsigned sin_addr;
    unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// Network order is this machine's order.
unsigned short be16(unsigned short v) { return v; }
unsigned ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
unsigned get32(const unsigned char *p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }

unsigned random_below(unsigned n)
{
    unsigned r = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&r), sizeof r, 4), long(sizeof r));
    return r % n;
}

long now_ms()
{
    __kernel_timespec t = {};
    clock_gettime(1, &t);
    return long(t.tv_sec) * 1000 + long(t.tv_nsec) / 1000000;
}

// One netlink request answered by an acknowledgment: its error.
int nl_ask(const void *req, unsigned len)
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(req), long(len), 0, long(&kernel), sizeof(kernel)), long(len));
    alignas(4) char buf[512];
    long n = syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
    CHECK(n >= long(sizeof(nlmsghdr) + 4));
    int err;
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    close(int(fd));
    return err;
}

int lo_up()
{
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h = {sizeof(req), RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    req.i = {0, 0, 0, 1, IFF_UP, IFF_UP};
    return nl_ask(&req, sizeof(req));
}

// 10.9.9.0/24 on "lo" (index 1), a link-scope unicast route of the main table.
int route_via_lo()
{
    struct {
        nlmsghdr h;
        rtmsg r;
        unsigned short dst_len, dst_type;
        unsigned dst;
        unsigned short oif_len, oif_type;
        int oif;
    } req = {};
    req.h = {sizeof(req), RTM_NEWROUTE, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | 0x400), 2, 0};
    req.r.rtm_family = AF_INET;
    req.r.rtm_dst_len = 24;
    req.r.rtm_table = RT_TABLE_MAIN;
    req.r.rtm_protocol = RTPROT_BOOT;
    req.r.rtm_scope = RT_SCOPE_LINK;
    req.r.rtm_type = RTN_UNICAST;
    req.dst_len = 8;
    req.dst_type = RTA_DST;
    req.dst = ip4(10, 9, 9, 0);
    req.oif_len = 8;
    req.oif_type = RTA_OIF;
    req.oif = 1;
    return nl_ask(&req, sizeof(req));
}

// The value of a counter on a "Prefix:" name line and the value line after it.
long snmp_counter(const char *prefix, const char *name)
{
    static char text[8192];
    if (slurp("/proc/net/snmp", text, sizeof text) < 0)
        return -1;
    unsigned plen = strlen(prefix);
    const char *names = text;
    while ((names = strstr(names, prefix)) != nullptr && names != text && names[-1] != '\n')
        names += plen;
    if (!names)
        return -1;
    const char *values = strchr(names, '\n');
    if (!values)
        return -1;
    values += 1 + plen;
    const char *n = names + plen;
    unsigned long want = strlen(name);
    while (*n && *n != '\n') {
        while (*n == ' ')
            n++;
        while (*values == ' ')
            values++;
        const char *end = n;
        while (*end && *end != ' ' && *end != '\n')
            end++;
        long v = 0, sign = 1;
        if (*values == '-') {
            sign = -1; // MaxConn is -1
            values++;
        }
        while (*values >= '0' && *values <= '9')
            v = v * 10 + (*values++ - '0');
        if ((unsigned long)(end - n) == want && !strncmp(n, name, want))
            return sign * v;
        n = end;
    }
    return -1;
}

// The numbers of a settings file ("a b c").
int numbers(const char *path, long *out, int max)
{
    char buf[128];
    if (slurp(path, buf, sizeof buf) < 0)
        return 0;
    int k = 0;
    for (const char *p = buf; *p && k < max;) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        if (!*p)
            break;
        long v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
        out[k++] = v;
    }
    return k;
}

long tcp_socket() { return syscall(__NR_socket, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM); }

long do_connect(long fd, unsigned addr, unsigned short port, int len = 16, unsigned short family = AF_INET)
{
    sockaddr_in a = {family, be16(port), addr, {}};
    return syscall(__NR_connect, fd, long(&a), len);
}

long do_bind(long fd, unsigned addr, unsigned short port)
{
    sockaddr_in a = {AF_INET, be16(port), addr, {}};
    return syscall(__NR_bind, fd, long(&a), sizeof(a));
}

unsigned short local_port(long fd)
{
    sockaddr_in a = {};
    int len = sizeof(a);
    CHECK_EQ(syscall(__NR_getsockname, fd, long(&a), long(&len)), 0l);
    return be16(a.sin_port);
}

struct syn_seen {
    unsigned seq;
    unsigned short sport;
};

// The outgoing SYNs to addr:port the packet socket holds (at most max), checked one by one.
int read_syns(long pk, unsigned addr, unsigned short port, int shift, syn_seen *out, int max)
{
    int k = 0;
    static unsigned char frame[2048];
    for (;;) {
        sockaddr_ll from = {};
        int alen = sizeof(from);
        long n = syscall(__NR_recvfrom, pk, long(frame), sizeof(frame), MSG_DONTWAIT, long(&from), long(&alen));
        if (n < 0)
            break;
        if (from.sll_pkttype != PACKET_OUTGOING_TYPE || n < 14 + 20 + 20)
            continue;
        const unsigned char *ip = frame + 14;
        if ((frame[12] << 8 | frame[13]) != 0x0800 || ip[9] != IPPROTO_TCP_NUM || get32(ip + 16) != addr)
            continue;
        const unsigned char *th = ip + (ip[0] & 15) * 4;
        if ((th[2] << 8 | th[3]) != port || !(th[13] & 0x02))
            continue;
        check_case("SYN %d", k);
        CHECK_EQ(th[12] >> 4, 10);
        CHECK_EQ(th[13] & 0x3f, 0x02);
        const unsigned char want[20] = {2, 4, 0xff, 0xd7, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3,
                                        static_cast<unsigned char>(shift)};
        CHECK_EQ(memcmp(th + 20, want, 8), 0);
        CHECK_EQ(get32(th + 32), 0u); // TSecr
        CHECK_EQ(memcmp(th + 36, want + 16, 4), 0);
        if (k < max)
            out[k] = {get32(th + 4), static_cast<unsigned short>(th[0] << 8 | th[1])};
        k++;
    }
    check_case(nullptr);
    return k;
}

void bad_connects()
{
    long fd = tcp_socket();
    CHECK(fd >= 0);
    CHECK_EQ(do_connect(fd, ip4(10, 9, 9, 1), 80, 8), long(-EINVAL));
    CHECK_EQ(do_connect(fd, ip4(10, 9, 9, 1), 80, 16, 10), long(-EAFNOSUPPORT));
    CHECK_EQ(do_connect(fd, ip4(224, 0, 0, 1), 80), long(-ENETUNREACH));
    CHECK_EQ(do_connect(fd, ip4(255, 255, 255, 255), 80), long(-ENETUNREACH));
    close(int(fd));

    long l = tcp_socket();
    CHECK_EQ(do_bind(l, ip4(127, 0, 0, 1), 5000), 0l);
    CHECK_EQ(syscall(__NR_listen, l, 4), 0l);
    CHECK_EQ(do_connect(l, ip4(127, 0, 0, 1), 5000), long(-EISCONN));
    close(int(l));
    printf("tcp_syn: bad connects refused\n");
}

void settings_refused()
{
    CHECK_EQ(write_text("/proc/sys/net/ipv4/tcp_syn_retries", "0"), long(-EINVAL));
    CHECK_EQ(write_text("/proc/sys/net/ipv4/tcp_syn_retries", "128"), long(-EINVAL));
    CHECK_EQ(write_text("/proc/sys/net/ipv4/tcp_retries2", "-1"), long(-EINVAL));
    long v[1] = {};
    CHECK_EQ(numbers("/proc/sys/net/ipv4/tcp_syn_retries", v, 1), 1);
    CHECK_EQ(v[0], 6l);
    printf("tcp_syn: out-of-range settings refused\n");
}

// Every port of a two-port range bound: a connect finds none and leaves the socket unbound.
void ports_exhausted()
{
    long range[2] = {};
    CHECK_EQ(numbers("/proc/sys/net/ipv4/ip_local_port_range", range, 2), 2);
    CHECK(write_text("/proc/sys/net/ipv4/ip_local_port_range", "40000 40001") > 0);
    long a = tcp_socket(), b = tcp_socket(), c = tcp_socket();
    CHECK_EQ(do_bind(a, 0, 40000), 0l);
    CHECK_EQ(do_bind(b, 0, 40001), 0l);
    CHECK_EQ(do_connect(c, ip4(10, 9, 9, 2), 80), long(-EADDRNOTAVAIL));
    CHECK_EQ(local_port(c), 0);
    close(int(a));
    close(int(b));
    close(int(c));
    char text[32];
    snprintf(text, sizeof text, "%ld %ld", range[0], range[1]);
    CHECK(write_text("/proc/sys/net/ipv4/ip_local_port_range", text) > 0);
    printf("tcp_syn: connect with every port taken = -EADDRNOTAVAIL, unbound\n");
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(lo_up(), 0);
    CHECK_EQ(route_via_lo(), 0);

    settings_refused();
    bad_connects();
    ports_exhausted();

    long rmem[3] = {}, rmem_max[1] = {}, range[2] = {};
    CHECK_EQ(numbers("/proc/sys/net/ipv4/tcp_rmem", rmem, 3), 3);
    CHECK_EQ(numbers("/proc/sys/net/core/rmem_max", rmem_max, 1), 1);
    CHECK_EQ(numbers("/proc/sys/net/ipv4/ip_local_port_range", range, 2), 2);
    long space = rmem[2] > rmem_max[0] ? rmem[2] : rmem_max[0];
    int shift = -15;
    for (long s = space; s > 1; s >>= 1)
        shift++;
    if (shift < 0)
        shift = 0;

    int retries = 1 + int(random_below(2));
    char text[8];
    snprintf(text, sizeof text, "%d", retries);
    CHECK(write_text("/proc/sys/net/ipv4/tcp_syn_retries", text) > 0);
    unsigned host = 1 + random_below(254);
    unsigned dst = ip4(10, 9, 9, host);

    long pk = syscall(__NR_socket, PF_PACKET_NUM, SOCK_RAW, ETH_P_ALL_BE);
    CHECK(pk >= 0);
    sockaddr_ll lo = {};
    lo.sll_family = PF_PACKET_NUM;
    lo.sll_protocol = ETH_P_ALL_BE;
    lo.sll_ifindex = 1;
    CHECK_EQ(syscall(__NR_bind, pk, long(&lo), sizeof(lo)), 0l);

    long opens0 = snmp_counter("Tcp:", "ActiveOpens"), retrans0 = snmp_counter("Tcp:", "RetransSegs");
    long fd = tcp_socket();
    CHECK(fd >= 0);
    long t0 = now_ms();
    long err = do_connect(fd, dst, 80);
    long took = now_ms() - t0;
    CHECK_EQ(err, long(-ETIMEDOUT));
    long want_ms = retries == 1 ? 7000 : 11000;
    CHECK(took >= want_ms - 500 && took <= want_ms + 500);
    printf("tcp_syn: R=%d connect to 10.9.9.%u = %ld after %ld ms (want %ld)\n", retries, host, err, took, want_ms);
    long opens1 = snmp_counter("Tcp:", "ActiveOpens"), retrans1 = snmp_counter("Tcp:", "RetransSegs");
    CHECK_EQ(opens1 - opens0, 1l);
    CHECK_EQ(retrans1 - retrans0, long(retries + 4));

    syn_seen syns[16];
    int n = read_syns(pk, dst, 80, shift, syns, 16);
    CHECK_EQ(n, retries + 5);
    for (int i = 1; i < n && i < 16; i++) {
        CHECK_EQ(syns[i].seq, syns[0].seq);
        CHECK_EQ(syns[i].sport, syns[0].sport);
    }
    if (n > 0) {
        CHECK_EQ(syns[0].sport % 2, 0);
        CHECK(syns[0].sport >= range[0] && syns[0].sport <= range[1]);
    }
    printf("tcp_syn: %d SYNs seen, equal sequence numbers, window scale %d, RetransSegs +%ld\n", n, shift,
           retrans1 - retrans0);
    close(int(fd));

    // Non-blocking: in progress, then already.
    long nb = tcp_socket();
    CHECK_EQ(syscall(__NR_fcntl, nb, F_SETFL_CMD, O_NONBLOCK_FLAG), 0l);
    CHECK_EQ(do_connect(nb, ip4(10, 9, 9, 200), 81), long(-EINPROGRESS));
    CHECK_EQ(do_connect(nb, ip4(10, 9, 9, 200), 81), long(-EALREADY));
    CHECK_EQ(snmp_counter("Tcp:", "ActiveOpens") - opens1, 1l);
    printf("tcp_syn: non-blocking connect = -EINPROGRESS, again = -EALREADY\n");
    close(int(nb));

    check_summary("tcp_syn");
    rt_power_off();
    return 1;
}
