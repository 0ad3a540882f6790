// IPv4 socket options, ancillary data and multicast from user space, as /init, with UDP
// sockets on "lo": integer options read back as set (TTL -1 gives "ip_default_ttl", a 1-byte
// read gives one byte, multicast TTL -1 stores 1), bad port ranges and policy options are
// refused, IP options are checked and read back; a receiver asking for packet information, TTL
// and TOS gets them with a datagram; a connected sender with extended errors reads the port
// unreachable of a closed port from its error queue, and path-MTU "do" refuses a datagram over
// the MTU; a socket joined to a random group appears in /proc/net/igmp, receives the group's
// datagrams, cannot join twice or more than 20 times, and a blocked source is filtered and shown
// in /proc/net/mcfilter.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/in_sockopt.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>
#include <uapi/vorel/errqueue.h>

namespace {

constexpr int IPPROTO_UDP_NUM = 17;

struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port; // network order
    unsigned sin_addr;       // network order
    unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

struct iovec_u {
    void *base;
    unsigned long len;
};

// On this big-endian machine network order is the memory order of a plain number.
constexpr unsigned addr4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr unsigned LOOPBACK = addr4(127, 0, 0, 1);

int set_lo_up()
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h = {sizeof(req), RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    req.i = {0, 0, 0, 1, 1, 1};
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
    text[len] = 0;
    close(int(fd));
    return text;
}

unsigned random_u32()
{
    constexpr long GRND_INSECURE_FLAG = 0x0004;
    unsigned v = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&v), sizeof(v), GRND_INSECURE_FLAG), long(sizeof(v)));
    return v;
}

long udp_socket()
{
    long fd = syscall(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM);
    CHECK(fd >= 0);
    return fd;
}

sockaddr_in sin(unsigned addr, unsigned short port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr = addr;
    return a;
}

long bind_any(long fd, unsigned addr = 0)
{
    sockaddr_in a = sin(addr, 0);
    CHECK_EQ(syscall(__NR_bind, fd, long(&a), sizeof(a)), 0l);
    unsigned len = sizeof(a);
    CHECK_EQ(syscall(__NR_getsockname, fd, long(&a), long(&len)), 0l);
    return a.sin_port;
}

long setopt(long fd, int opt, const void *v, unsigned len) { return syscall(__NR_setsockopt, fd, 0, opt, long(v), len); }
long setint(long fd, int opt, int v) { return setopt(fd, opt, &v, 4); }
long getint(long fd, int opt, int *v, int *len)
{
    return syscall(__NR_getsockopt, fd, 0, opt, long(v), long(len));
}

// Receives into buf with control messages, waiting up to 100 ms.
long recv_msg(long fd, void *buf, unsigned size, void *ctl, unsigned *ctllen, int flags, unsigned *msg_flags,
              sockaddr_in *from = nullptr)
{
    for (int i = 0; i < 100; i++) {
        iovec_u iov = {buf, size};
        user_msghdr m = {from, from ? int(sizeof(*from)) : 0, &iov, 1, ctl, ctllen ? *ctllen : 0, 0};
        long n = syscall(__NR_recvmsg, fd, long(&m), flags | MSG_DONTWAIT);
        if (n != -EAGAIN) {
            if (ctllen)
                *ctllen = m.msg_controllen;
            if (msg_flags)
                *msg_flags = m.msg_flags;
            return n;
        }
        old_timespec32 t = {0, 1000000};
        nanosleep(&t, nullptr);
    }
    return -EAGAIN;
}

// ---- options ----

void integer_options()
{
    long fd = udp_socket();
    int ttl = 2 + int(random_u32() % 253);
    CHECK_EQ(setint(fd, IP_TTL, ttl), 0l);
    int v = 0, len = 4;
    CHECK_EQ(getint(fd, IP_TTL, &v, &len), 0l);
    printf("ip_sockopt: ttl set to random reads back %d, length %d\n", v == ttl, len);
    CHECK_EQ(setint(fd, IP_TTL, -1), 0l);
    len = 4;
    CHECK_EQ(getint(fd, IP_TTL, &v, &len), 0l);
    const char *dflt = read_file("/proc/sys/net/ipv4/ip_default_ttl");
    printf("ip_sockopt: ttl -1 reads %d, ip_default_ttl %s", v, dflt);
    unsigned char one[4] = {0xee, 0xee, 0xee, 0xee};
    len = 1;
    CHECK_EQ(getint(fd, IP_TTL, reinterpret_cast<int *>(one), &len), 0l);
    printf("ip_sockopt: 1-byte read gives %d byte(s), value %d, next byte untouched %d\n", len, one[0],
           one[1] == 0xee);
    printf("ip_sockopt: ttl 256 %ld, ttl 0 %ld\n", setint(fd, IP_TTL, 256), setint(fd, IP_TTL, 0));
    CHECK_EQ(setint(fd, IP_MULTICAST_TTL, -1), 0l);
    len = 4;
    CHECK_EQ(getint(fd, IP_MULTICAST_TTL, &v, &len), 0l);
    printf("ip_sockopt: multicast ttl -1 stores %d\n", v);
    printf("ip_sockopt: port range 2000-1000 %ld\n", setint(fd, IP_LOCAL_PORT_RANGE, 1000 << 16 | 2000));
    printf("ip_sockopt: options 16 and 17 as root %ld %ld\n", setint(fd, IP_IPSEC_POLICY, 1),
           setint(fd, IP_XFRM_POLICY, 1));
    close(int(fd));
}

void ip_options()
{
    long fd = udp_socket();
    unsigned char bad[7] = {7, 11, 4, 0, 0, 0, 0};
    long e = setopt(fd, IP_OPTIONS, bad, sizeof(bad));
    unsigned char rr[7] = {7, 7, 4, 0, 0, 0, 0};
    long ok = setopt(fd, IP_OPTIONS, rr, sizeof(rr));
    unsigned char back[40] = {};
    int len = sizeof(back);
    CHECK_EQ(syscall(__NR_getsockopt, fd, 0, IP_OPTIONS, long(back), long(&len)), 0l);
    printf("ip_sockopt: options length past buffer %ld, record route %ld, read %d bytes: %d %d %d\n", e, ok, len,
           back[0], back[1], back[2]);
    close(int(fd));
}

// ---- ancillary data ----

void receive_ancillary()
{
    long rx = udp_socket(), tx = udp_socket();
    long port = bind_any(rx, LOOPBACK);
    static const int wanted[] = {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS};
    for (int opt : wanted)
        CHECK_EQ(setint(rx, opt, 1), 0l);
    int ttl = 2 + int(random_u32() % 250);
    CHECK_EQ(setint(tx, IP_TTL, ttl), 0l);
    CHECK_EQ(setint(tx, IP_TOS, 0x10), 0l);
    sockaddr_in to = sin(LOOPBACK, static_cast<unsigned short>(port));
    CHECK_EQ(syscall(__NR_sendto, tx, long("hello"), 5, 0, long(&to), sizeof(to)), 5l);
    char buf[16];
    alignas(8) unsigned char ctl[256];
    unsigned ctllen = sizeof(ctl);
    long n = recv_msg(rx, buf, sizeof(buf), ctl, &ctllen, 0, nullptr);
    CHECK_EQ(n, 5l);
    int got_ttl = -1, got_tos = -1, pk_index = -1;
    unsigned pk_spec = 0, pk_addr = 0;
    int order[3] = {}, count = 0;
    for (unsigned at = 0; at + sizeof(cmsghdr) <= ctllen;) {
        cmsghdr h;
        memcpy(&h, ctl + at, sizeof(h));
        if (h.cmsg_len < sizeof(h))
            break;
        const unsigned char *d = ctl + at + CMSG_ALIGN(sizeof(cmsghdr));
        if (h.cmsg_level == 0 && count < 3)
            order[count++] = h.cmsg_type;
        if (h.cmsg_level == 0 && h.cmsg_type == 8) {
            memcpy(&pk_index, d, 4);
            memcpy(&pk_spec, d + 4, 4);
            memcpy(&pk_addr, d + 8, 4);
        } else if (h.cmsg_level == 0 && h.cmsg_type == 2) {
            memcpy(&got_ttl, d, 4);
        } else if (h.cmsg_level == 0 && h.cmsg_type == 1) {
            got_tos = d[0];
        }
        at += CMSG_ALIGN(h.cmsg_len);
    }
    printf("ip_sockopt: ancillary types %d %d %d, index %d, address %d.%d.%d.%d, ttl as sent %d, tos 0x%x\n",
           order[0], order[1], order[2], pk_index, pk_addr >> 24, (pk_addr >> 16) & 255, (pk_addr >> 8) & 255,
           pk_addr & 255, got_ttl == ttl, unsigned(got_tos));
    close(int(rx));
    close(int(tx));
}

void error_queue_and_pmtu()
{
    // A port nobody listens on: bind a socket to learn a free one, then close it.
    long tmp = udp_socket();
    long port = bind_any(tmp, LOOPBACK);
    close(int(tmp));
    long fd = udp_socket();
    CHECK_EQ(setint(fd, IP_RECVERR, 1), 0l);
    sockaddr_in to = sin(LOOPBACK, static_cast<unsigned short>(port));
    CHECK_EQ(syscall(__NR_connect, fd, long(&to), sizeof(to)), 0l);
    CHECK_EQ(syscall(__NR_sendto, fd, long("x"), 1, 0, 0, 0), 1l);
    char buf[16];
    alignas(8) unsigned char ctl[256];
    unsigned ctllen = sizeof(ctl), flags = 0;
    long n = recv_msg(fd, buf, sizeof(buf), ctl, &ctllen, MSG_ERRQUEUE, &flags);
    sock_extended_err ee = {};
    int level = -1, type = -1;
    if (n >= 0 && ctllen >= CMSG_LEN(sizeof(ee))) {
        cmsghdr h;
        memcpy(&h, ctl, sizeof(h));
        level = h.cmsg_level;
        type = h.cmsg_type;
        memcpy(&ee, ctl + CMSG_ALIGN(sizeof(cmsghdr)), sizeof(ee));
    }
    printf("ip_sockopt: error queue level %d type %d errno %u origin %u type %u code %u errqueue flag %d\n", level,
           type, ee.ee_errno, ee.ee_origin, ee.ee_type, ee.ee_code, (flags & MSG_ERRQUEUE) != 0);
    close(int(fd));

    // Path MTU: "do" with lo at 1500 refuses a 4000-byte datagram.
    long s = udp_socket();
    ifreq r = {};
    memcpy(r.ifr_name, "lo", 3);
    r.ifr_mtu = 1500;
    CHECK_EQ(ioctl(int(s), SIOCSIFMTU, &r), 0l);
    CHECK_EQ(setint(s, IP_MTU_DISCOVER, IP_PMTUDISC_DO), 0l);
    long rx = udp_socket();
    long rport = bind_any(rx, LOOPBACK);
    sockaddr_in dst = sin(LOOPBACK, static_cast<unsigned short>(rport));
    CHECK_EQ(syscall(__NR_connect, s, long(&dst), sizeof(dst)), 0l);
    static char big[4000];
    long sent = syscall(__NR_sendto, s, long(big), sizeof(big), 0, 0, 0);
    int mtu = 0, len = 4;
    long mr = getint(s, IP_MTU, &mtu, &len);
    printf("ip_sockopt: pmtu do send of 4000 %ld, IP_MTU %ld reads %d\n", sent, mr, mtu);
    r.ifr_mtu = 65536;
    CHECK_EQ(ioctl(int(s), SIOCSIFMTU, &r), 0l);
    close(int(s));
    close(int(rx));
}

// ---- multicast ----

void multicast()
{
    unsigned rnd = random_u32();
    // 224.R.R.R outside 224.0.0.0/24.
    unsigned group = addr4(224, 1 + rnd % 254, (rnd >> 8) & 255, (rnd >> 16) & 255);
    long rx = udp_socket();
    // Bound to the group's port on any address.
    long port = bind_any(rx, 0);
    ip_mreqn req = {group, 0, 1};
    long j1 = setopt(rx, IP_ADD_MEMBERSHIP, &req, sizeof(req));
    long j2 = setopt(rx, IP_ADD_MEMBERSHIP, &req, sizeof(req));
    printf("ip_sockopt: join %ld, again %ld\n", j1, j2);

    char want[64];
    snprintf(want, sizeof(want), "\t\t\t\t%08X     1 ", group);
    const char *igmp = read_file("/proc/net/igmp");
    const char *lo = strstr(igmp, "1\tlo        : ");
    int count = -1;
    char version[4] = {};
    if (lo) {
        const char *p = lo + strlen("1\tlo        : ");
        while (*p == ' ')
            p++;
        count = 0;
        while (*p >= '0' && *p <= '9')
            count = count * 10 + (*p++ - '0');
        const char *v = strstr(p, "V");
        if (v)
            memcpy(version, v, 2);
    }
    printf("ip_sockopt: /proc/net/igmp lists the group with 1 user %d, lo with %d groups, querier %s\n",
           strstr(igmp, want) != nullptr, count, version);

    // The sender's source is 127.0.0.1 (lo's only address has host scope, so it is bound).
    long tx = udp_socket();
    bind_any(tx, LOOPBACK);
    int ifindex = 1;
    ip_mreqn mif = {0, 0, ifindex};
    CHECK_EQ(setopt(tx, IP_MULTICAST_IF, &mif, sizeof(mif)), 0l);
    sockaddr_in to = sin(group, static_cast<unsigned short>(port));
    CHECK_EQ(syscall(__NR_sendto, tx, long("group"), 5, 0, long(&to), sizeof(to)), 5l);
    char buf[16] = {};
    sockaddr_in from = {};
    long n = recv_msg(rx, buf, sizeof(buf), nullptr, nullptr, 0, nullptr, &from);
    printf("ip_sockopt: group datagram received %ld bytes, same %d, from 127.0.0.1 %d\n", n,
           n == 5 && !memcmp(buf, "group", 5), from.sin_addr == LOOPBACK);

    // Nothing else waits.
    while (recv_msg(rx, buf, sizeof(buf), nullptr, nullptr, 0, nullptr) >= 0) {
    }
    // Blocking 127.0.0.1 filters the next datagram; the filter shows in /proc/net/mcfilter.  The
    // interface is named by its address, which resolves to index 1.
    ip_mreq_source blk = {group, LOOPBACK, LOOPBACK};
    long b = setopt(rx, IP_BLOCK_SOURCE, &blk, sizeof(blk));
    CHECK_EQ(syscall(__NR_sendto, tx, long("block"), 5, 0, long(&to), sizeof(to)), 5l);
    n = recv_msg(rx, buf, sizeof(buf), nullptr, nullptr, 0, nullptr);
    snprintf(want, sizeof(want), "  1     lo 0x%08x 0x%08x      0      1\n", group, LOOPBACK);
    const char *mcf = read_file("/proc/net/mcfilter");
    printf("ip_sockopt: block %ld, blocked datagram %ld, mcfilter lists the source excluded once %d\n", b, n,
           strstr(mcf, want) != nullptr);
    if (!strstr(mcf, want))
        printf("ip_sockopt: mcfilter:\n%s", mcf);

    // Twenty memberships per socket.
    long s = udp_socket();
    long last = 0;
    int made = 0;
    for (int i = 0; i < 21; i++) {
        ip_mreqn r = {addr4(239, 200, 0, unsigned(i + 1)), 0, 1};
        last = setopt(s, IP_ADD_MEMBERSHIP, &r, sizeof(r));
        if (last == 0)
            made++;
    }
    printf("ip_sockopt: %d joins made, the 21st %ld\n", made, last);
    close(int(s));
    close(int(tx));
    close(int(rx));
    igmp = read_file("/proc/net/igmp");
    snprintf(want, sizeof(want), "%08X", group);
    printf("ip_sockopt: closing left the group %d\n", strstr(igmp, want) == nullptr);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(set_lo_up(), 0);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    integer_options();
    ip_options();
    receive_ancillary();
    error_queue_and_pmtu();
    multicast();
    check_summary("ip_sockopt");
    rt_power_off();
    return 1;
}
