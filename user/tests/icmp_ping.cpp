// ICMP and ping sockets from user space, as /init: with the default "ping_group_range" a ping
// socket cannot be made; once the range admits every group, echo requests of random sizes to
// 127.0.0.1 come back as echo replies carrying the same data and the socket's identifier, the
// identifier is listed in /proc/net/icmp, and the IcmpMsg counters of /proc/net/snmp move by
// the number of pings.  A datagram of protocol 200 injected on "lo" through a packet socket
// draws a protocol-unreachable error that a raw ICMP socket reads, quoting the header sent.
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
constexpr unsigned IFF_UP = 0x1;
constexpr int IPPROTO_ICMP_NUM = 1;

// The IPv4 socket address (family, port and address in network order, padding).
struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port;
    unsigned sin_addr;
    unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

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

long write_file(const char *path, const char *text)
{
    long fd = open(path, 1);
    if (fd < 0)
        return fd;
    long w = write(int(fd), text, strlen(text));
    close(int(fd));
    return w;
}

// The whole of a small file, NUL-terminated, in a static buffer.
const char *read_file(const char *path)
{
    static char text[8192];
    text[0] = 0;
    long fd = open(path, 0);
    if (fd < 0)
        return text;
    long len = 0;
    for (;;) {
        long n = read(int(fd), text + len, sizeof(text) - 1 - unsigned(len));
        if (n <= 0)
            break;
        len += n;
    }
    close(int(fd));
    text[len] = 0;
    return text;
}

// The value of a counter on a "Prefix:" name line and the value line after it (0 when the
// name is missing, as the IcmpMsg line shows only types seen).
long proc_counter(const char *file, const char *prefix, const char *name)
{
    const char *text = read_file(file);
    unsigned plen = strlen(prefix);
    const char *names = text;
    while ((names = strstr(names, prefix)) != nullptr) {
        if (names == text || names[-1] == '\n')
            break;
        names += plen;
    }
    if (!names)
        return 0;
    const char *values = strchr(names, '\n');
    if (!values || strncmp(values + 1, prefix, plen) != 0)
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
        long v = 0;
        while (*values >= '0' && *values <= '9')
            v = v * 10 + (*values++ - '0');
        if ((unsigned long)(end - n) == want && !strncmp(n, name, want))
            return v;
        n = end;
    }
    return 0;
}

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

// One datagram, waiting at most about 100 ms: its length or the error.
long recv_wait(long fd, unsigned char *buf, unsigned size, sockaddr_in *from, unsigned *fromlen)
{
    long n = -EAGAIN;
    for (int i = 0; i < 100 && n == -EAGAIN; i++) {
        n = syscall(__NR_recvfrom, fd, long(buf), long(size), MSG_DONTWAIT, long(from), long(fromlen));
        if (n == -EAGAIN) {
            old_timespec32 t = {0, 1000000};
            nanosleep(&t, nullptr);
        }
    }
    return n;
}

unsigned random_u32()
{
    // Whatever the pool holds, without waiting for it to be seeded.
    constexpr long GRND_INSECURE_FLAG = 0x0004;
    unsigned v = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&v), sizeof(v), GRND_INSECURE_FLAG), long(sizeof(v)));
    return v;
}

struct icmp_msg_counts {
    long in0, in8, out0, out8;
};

icmp_msg_counts take_counts()
{
    return {proc_counter("/proc/net/snmp", "IcmpMsg: ", "InType0"), proc_counter("/proc/net/snmp", "IcmpMsg: ", "InType8"),
            proc_counter("/proc/net/snmp", "IcmpMsg: ", "OutType0"),
            proc_counter("/proc/net/snmp", "IcmpMsg: ", "OutType8")};
}

sockaddr_in loopback()
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    const unsigned char lo[4] = {127, 0, 0, 1};
    memcpy(&to.sin_addr, lo, 4);
    return to;
}

constexpr int PINGS = 3;

// Pings of random sizes: each reply is type 0 with the data sent and the socket's identifier.
void pings(long fd)
{
    sockaddr_in to = loopback();
    static unsigned char req[1500], rep[1600];
    unsigned short ident = 0;
    for (int i = 0; i < PINGS; i++) {
        unsigned datalen = random_u32() % 1000 + 1;
        memset(req, 0, 8);
        req[0] = 8;
        req[4] = 0xab; // an identifier the kernel replaces
        req[5] = 0xcd;
        req[6] = 0;
        req[7] = static_cast<unsigned char>(i + 1);
        for (unsigned j = 0; j < datalen; j++)
            req[8 + j] = static_cast<unsigned char>(random_u32());
        long s = syscall(__NR_sendto, fd, long(req), long(8 + datalen), 0, long(&to), sizeof(to));

        CHECK_EQ(s, long(8 + datalen));
        sockaddr_in from = {};
        unsigned fromlen = sizeof(from);
        long n = recv_wait(fd, rep, sizeof(rep), &from, &fromlen);
        if (n < 0)
            printf("icmp_ping: no reply (%ld): %s\n", n, strstr(read_file("/proc/net/snmp"), "Icmp:"));
        bool same = n == long(8 + datalen) && !memcmp(rep + 8, req + 8, datalen);
        bool sum_ok = n >= 8 && csum16(rep, unsigned(n)) == 0;
        unsigned short id = static_cast<unsigned short>(rep[4] << 8 | rep[5]);
        if (i == 0)
            ident = id;
        printf("icmp_ping: ping %d read=%s type=%d code=%d same_data=%d checksum_ok=%d seq=%d from=%d.%d.%d.%d "
               "same_ident=%d\n",
               i + 1, n == long(8 + datalen) ? "whole" : "short", n > 0 ? rep[0] : -1, n > 1 ? rep[1] : -1, same,
               sum_ok, n > 7 ? rep[7] : -1, reinterpret_cast<unsigned char *>(&from.sin_addr)[0],
               reinterpret_cast<unsigned char *>(&from.sin_addr)[1], reinterpret_cast<unsigned char *>(&from.sin_addr)[2],
               reinterpret_cast<unsigned char *>(&from.sin_addr)[3], id == ident);
        CHECK(same);
        CHECK(rep[0] == 0);
    }
    // The identifier is the socket's port as getsockname reports it, and /proc/net/icmp lists it.
    sockaddr_in me = {};
    unsigned melen = sizeof(me);
    CHECK_EQ(syscall(__NR_getsockname, fd, long(&me), long(&melen)), 0l);
    unsigned short port = static_cast<unsigned short>(reinterpret_cast<unsigned char *>(&me.sin_port)[0] << 8 |
                                                      reinterpret_cast<unsigned char *>(&me.sin_port)[1]);
    char want[32];
    snprintf(want, sizeof(want), "00000000:%04X", unsigned(port));
    const char *icmp = read_file("/proc/net/icmp");
    const char *nl = strchr(icmp, '\n');
    printf("icmp_ping: identifier is the port %d, header line %d chars, listed %d\n", port == ident,
           nl ? int(nl - icmp) : -1, nl && strstr(nl, want) != nullptr);
}

// After lo's MTU becomes a random M, a ping of 3000-3500 bytes leaves in fragments and comes
// back whole: both directions are fragmented and reassembled.
void fragmented_ping(long fd)
{
    unsigned mtu = 576 + random_u32() % (1500 - 576 + 1);
    ifreq r = {};
    memcpy(r.ifr_name, "lo", 3);
    r.ifr_mtu = int(mtu);
    CHECK_EQ(ioctl(int(fd), SIOCSIFMTU, &r), 0l);
    unsigned datalen = 3000 + random_u32() % 501 - 8;
    // Fragments of one datagram: its IP payload over the largest multiple of 8 below M - 20.
    unsigned per = (mtu - 20) & ~7u;
    unsigned frags = (8 + datalen + per - 1) / per;
    long ok0 = proc_counter("/proc/net/snmp", "Ip: ", "ReasmOKs");
    long fc0 = proc_counter("/proc/net/snmp", "Ip: ", "FragCreates");
    static unsigned char req[3600], rep[3700];
    memset(req, 0, 8);
    req[0] = 8;
    req[7] = 9;
    for (unsigned j = 0; j < datalen; j++)
        req[8 + j] = static_cast<unsigned char>(random_u32());
    sockaddr_in to = loopback();
    CHECK_EQ(syscall(__NR_sendto, fd, long(req), long(8 + datalen), 0, long(&to), sizeof(to)), long(8 + datalen));
    long n = recv_wait(fd, rep, sizeof(rep), nullptr, nullptr);
    bool same = n == long(8 + datalen) && rep[0] == 0 && !memcmp(rep + 8, req + 8, datalen);
    long ok = proc_counter("/proc/net/snmp", "Ip: ", "ReasmOKs") - ok0;
    long fc = proc_counter("/proc/net/snmp", "Ip: ", "FragCreates") - fc0;
    printf("icmp_ping: fragmented ping back whole=%d ReasmOKs+%ld FragCreates as computed=%d\n", same, ok,
           fc == long(2 * frags));
    if (fc != long(2 * frags))
        printf("icmp_ping: MTU %u, %u data bytes: FragCreates+%ld, computed %u\n", mtu, datalen, fc, 2 * frags);
    r.ifr_mtu = 65536;
    CHECK_EQ(ioctl(int(fd), SIOCSIFMTU, &r), 0l);
}

// A protocol-200 datagram injected on lo draws type 3 code 2 quoting its header.
void protocol_unreachable()
{
    long raw = syscall(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP_NUM);
    CHECK(raw >= 0);
    long pk = syscall(__NR_socket, PF_PACKET_NUM, SOCK_RAW, ETH_P_ALL_BE);
    CHECK(pk >= 0);
    sockaddr_ll a = {};
    a.sll_family = PF_PACKET_NUM;
    a.sll_protocol = ETH_P_ALL_BE;
    a.sll_ifindex = 1;
    CHECK_EQ(syscall(__NR_bind, pk, long(&a), sizeof(a)), 0l);

    static unsigned char f[14 + 20 + 16];
    memset(f, 0, sizeof(f));
    f[12] = 0x08;
    unsigned char *ip = f + 14;
    ip[0] = 0x45;
    ip[3] = 36;
    ip[4] = static_cast<unsigned char>(random_u32());
    ip[5] = 0x77;
    ip[8] = 64;
    ip[9] = 200;
    const unsigned char lo[4] = {127, 0, 0, 1};
    memcpy(ip + 12, lo, 4);
    memcpy(ip + 16, lo, 4);
    unsigned short c = csum16(ip, 20);
    ip[10] = static_cast<unsigned char>(c >> 8);
    ip[11] = static_cast<unsigned char>(c);
    for (int i = 0; i < 16; i++)
        ip[20 + i] = static_cast<unsigned char>(0xa0 + i);
    CHECK_EQ(syscall(__NR_sendto, pk, long(f), sizeof(f), 0, 0, 0), long(sizeof(f)));

    static unsigned char buf[600];
    long n = recv_wait(raw, buf, sizeof(buf), nullptr, nullptr);
    int ihl = n > 0 ? (buf[0] & 15) * 4 : 0;
    bool quotes = n >= ihl + 8 + 28 && !memcmp(buf + ihl + 8, ip, 28);
    printf("icmp_ping: protocol 200 drew type=%d code=%d quoting_header=%d checksum_ok=%d\n",
           n > ihl ? buf[ihl] : -1, n > ihl + 1 ? buf[ihl + 1] : -1, quotes,
           n > ihl ? csum16(buf + ihl, unsigned(n - ihl)) == 0 : 0);
    close(int(pk));
    close(int(raw));
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(set_lo_up(), 0);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    static const char *const settings[] = {"/proc/sys/net/ipv4/conf/all/route_localnet",
                                           "/proc/sys/net/ipv4/conf/all/accept_local"};
    for (const char *path : settings)
        CHECK_EQ(write_file(path, "1\n"), 2l);

    long denied = syscall(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP_NUM);
    printf("icmp_ping: default group range socket = %ld\n", denied);
    long w = write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647\n");
    printf("icmp_ping: ping_group_range written = %d\n", w > 0);
    long fd = syscall(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP_NUM);
    CHECK(fd >= 0);

    icmp_msg_counts a = take_counts();
    pings(fd);
    icmp_msg_counts b = take_counts();
    printf("icmp_ping: IcmpMsg InType0+%ld InType8+%ld OutType0+%ld OutType8+%ld\n", b.in0 - a.in0, b.in8 - a.in8,
           b.out0 - a.out0, b.out8 - a.out8);
    fragmented_ping(fd);
    close(int(fd));

    protocol_unreachable();
    check_summary("icmp_ping");
    rt_power_off();
    return 1;
}
