// ICMPv6, ping over IPv6, IPv6 reassembly and route exceptions from user space, as /init: "lo"
// is brought up and ping sockets admitted.  /proc/net/icmp6 shows its header; pings of random
// sizes to ::1 come back as echo replies (type 129) with the data sent and the socket's
// identifier, and Icmp6InEchos and Icmp6OutEchoReplies of /proc/net/snmp6 rise by the pings;
// with "lo" at a random MTU of 1400-1500 a 3000-byte ping comes back whole and Ip6ReasmOKs rises
// by 2 (the request and the reply); a datagram of next header 200 sent to ::1 draws a parameter
// problem (type 4, code 1, pointing at the next-header byte) that an ICMPv6 raw socket reads; a
// "packet too big" injected on "lo" for 2001:db8:R::5 (a route via "lo") with a random MTU of
// 1280-1399 makes route-get of that address report the MTU with an expiry of about 600 s, while
// one with 1279 for 2001:db8:R::6 changes nothing.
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
constexpr int IPPROTO_ICMPV6_NUM = 58, IPPROTO_RAW_NUM = 255;
constexpr unsigned short RTM_NEWROUTE_NUM = 24, RTM_GETROUTE_NUM = 26;
constexpr unsigned short RTA_DST_NUM = 1, RTA_OIF_NUM = 4, RTA_METRICS_NUM = 8, RTA_CACHEINFO_NUM = 12;
constexpr unsigned RTAX_MTU_NUM = 2;

struct sin6 {
    unsigned short family;
    unsigned short port;
    unsigned flowinfo;
    unsigned char addr[16];
    unsigned scope_id;
};
static_assert(sizeof(sin6) == 28);

// The route message header and an attribute header of the routing netlink family.
struct rt_msg {
    unsigned char rtm_family, rtm_dst_len, rtm_src_len, rtm_tos, rtm_table, rtm_protocol, rtm_scope, rtm_type;
    unsigned rtm_flags;
};
static_assert(sizeof(rt_msg) == 12);
struct nl_attr {
    unsigned short nla_len, nla_type;
};

const unsigned char LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

sin6 to6(const unsigned char *addr)
{
    sin6 s;
    memset(&s, 0, sizeof(s));
    s.family = AF_INET6;
    memcpy(s.addr, addr, 16);
    return s;
}

unsigned random32()
{
    unsigned v = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&v), sizeof(v), 4 /* GRND_INSECURE */), long(sizeof(v)));
    return v;
}

unsigned be16at(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }
unsigned be32at(const unsigned char *p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }
void put16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// The ones'-complement sum of RFC 1071 over the IPv6 pseudo-header and an ICMPv6 message.
unsigned short icmp6_checksum(const unsigned char *src, const unsigned char *dst, const unsigned char *msg,
                              unsigned len)
{
    unsigned sum = 0;
    for (int i = 0; i < 16; i += 2)
        sum += be16at(src + i) + be16at(dst + i);
    sum += len >> 16;
    sum += len & 0xffff;
    sum += IPPROTO_ICMPV6_NUM;
    for (unsigned i = 0; i + 1 < len; i += 2)
        sum += be16at(msg + i);
    if (len & 1)
        sum += unsigned(msg[len - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<unsigned short>(~sum);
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

// A counter of /proc/net/snmp6, or -1 when absent.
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

// One datagram, waiting at most about a second: its length or the error.
long recv_wait(long fd, unsigned char *buf, unsigned size, void *from, long *fromlen)
{
    long n = -EAGAIN;
    for (int i = 0; i < 1000 && n == -EAGAIN; i++) {
        n = syscall(__NR_recvfrom, fd, long(buf), long(size), MSG_DONTWAIT, long(from), long(fromlen));
        if (n == -EAGAIN) {
            old_timespec32 t = {0, 1000000};
            nanosleep(&t, nullptr);
        }
    }
    return n;
}

// Sends one route request and returns the first reply message (error or route) in buf.
long rtnl_request(void *req, unsigned len, unsigned char *buf, unsigned size)
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(req), long(len), 0, long(&kernel), sizeof(kernel)), long(len));
    long n = syscall(__NR_recvfrom, fd, long(buf), long(size), 0, 0, 0);
    close(int(fd));
    return n;
}

void lo_up()
{
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h = {sizeof(req), RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    req.i = {0, 0, 0, 1, 0x1u, 0x1u};
    alignas(4) unsigned char buf[256];
    CHECK(rtnl_request(&req, sizeof(req), buf, sizeof(buf)) >= long(sizeof(nlmsghdr) + 4));
    int err;
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    CHECK_EQ(err, 0);
}

void set_lo_mtu(unsigned mtu)
{
    long fd = syscall(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK(fd >= 0);
    ifreq r;
    memset(&r, 0, sizeof(r));
    memcpy(r.ifr_name, "lo", 2);
    r.ifr_mtu = int(mtu);
    CHECK_EQ(ioctl(int(fd), 0x8922, &r), 0); // SIOCSIFMTU
    close(int(fd));
}

// ---- ping ------------------------------------------------------------------------------------------

// One echo to ::1 of n data bytes: whether the reply is type 129 with the data and identifier.
bool ping_once(long fd, unsigned n, unsigned seq, unsigned ident)
{
    static unsigned char out[3100], in[3200];
    out[0] = 128;
    out[1] = 0;
    out[2] = out[3] = 0;
    put16(out + 4, 0x1234); // replaced by the socket's identifier
    put16(out + 6, seq);
    for (unsigned i = 0; i < n; i++)
        out[8 + i] = static_cast<unsigned char>(random32());
    sin6 to = to6(LOOPBACK);
    long sent = syscall(__NR_sendto, fd, long(out), long(8 + n), 0, long(&to), sizeof(to));
    CHECK_EQ(sent, long(8 + n));
    sin6 from;
    memset(&from, 0, sizeof(from));
    long alen = sizeof(from);
    long got = recv_wait(fd, in, sizeof(in), &from, &alen);
    bool whole = got == long(8 + n);
    bool same = whole && memcmp(in + 8, out + 8, n) == 0;
    bool from_lo = from.family == AF_INET6 && memcmp(from.addr, LOOPBACK, 16) == 0;
    printf("icmp6: ping of %s bytes read=%s type=%d code=%d same_data=%d seq_kept=%d same_ident=%d from=%s\n",
           n == 3000 ? "3000" : "random", whole ? "whole" : "SHORT", got > 0 ? in[0] : -1, got > 1 ? in[1] : -1,
           int(same), got >= 8 && be16at(in + 6) == seq, got >= 8 && be16at(in + 4) == ident,
           from_lo ? "::1" : "ELSEWHERE");
    return whole && same && in[0] == 129 && in[1] == 0 && be16at(in + 4) == ident && from_lo;
}

void pings()
{
    long denied = syscall(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6_NUM);
    long w = write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647\n");
    long fd = syscall(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6_NUM);
    printf("icmp6: ping socket before the group range = %ld, after = %s\n", denied, fd >= 0 ? "made" : "REFUSED");
    CHECK(w > 0);
    CHECK(fd >= 0);

    static char text[4096];
    CHECK(read_file("/proc/net/icmp6", text, sizeof(text)) > 0);
    bool header = strncmp(text, "  sl  local_address                         remote_address                        "
                                "st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n",
                          151) == 0;
    printf("icmp6: /proc/net/icmp6 header %s\n", header ? "as expected" : "DIFFERS");
    CHECK(header);

    // The first send binds the socket to an identifier: its port.
    unsigned k = 2 + random32() % 4;
    long echos0 = snmp6("Icmp6InEchos"), replies0 = snmp6("Icmp6OutEchoReplies");
    unsigned good = 0;
    unsigned ident = 0;
    for (unsigned i = 0; i < k; i++) {
        if (i == 1) {
            sin6 me;
            memset(&me, 0, sizeof(me));
            long mlen = sizeof(me);
            CHECK_EQ(syscall(__NR_getsockname, fd, long(&me), long(&mlen)), 0l);
            ident = be16at(reinterpret_cast<unsigned char *>(&me.port));
        }
        if (i == 0) {
            // The identifier is not known before the first send: learn it from the reply.
            static unsigned char out[16], in[64];
            memset(out, 0, sizeof(out));
            out[0] = 128;
            sin6 to = to6(LOOPBACK);
            CHECK_EQ(syscall(__NR_sendto, fd, long(out), 16, 0, long(&to), sizeof(to)), 16l);
            long got = recv_wait(fd, in, sizeof(in), nullptr, nullptr);
            good += got == 16 && in[0] == 129;
            continue;
        }
        good += ping_once(fd, 1 + random32() % 1000, i, ident);
    }
    long echos1 = snmp6("Icmp6InEchos"), replies1 = snmp6("Icmp6OutEchoReplies");
    printf("icmp6: %s pings answered, Icmp6InEchos +%s, Icmp6OutEchoReplies +%s\n", good == k ? "all" : "NOT ALL",
           echos1 - echos0 == long(k) ? "pings" : "WRONG", replies1 - replies0 == long(k) ? "pings" : "WRONG");
    CHECK_EQ(good, k);
    CHECK_EQ(echos1 - echos0, long(k));
    CHECK_EQ(replies1 - replies0, long(k));

    // A 3000-byte ping through "lo" at a small MTU: both directions are fragmented and put back.
    unsigned mtu = 1400 + random32() % 101;
    set_lo_mtu(mtu);
    long reasm0 = snmp6("Ip6ReasmOKs");
    bool big = ping_once(fd, 3000, 100, ident);
    long reasm1 = snmp6("Ip6ReasmOKs");
    printf("icmp6: lo at a random MTU 1400-1500: 3000-byte ping back %s, Ip6ReasmOKs +%ld\n",
           big ? "whole" : "BROKEN", reasm1 - reasm0);
    CHECK(big);
    CHECK_EQ(reasm1 - reasm0, 2l);
    set_lo_mtu(65536);
    close(int(fd));
}

// ---- an unknown next header -----------------------------------------------------------------------

void unknown_next_header()
{
    long icmp = syscall(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6_NUM);
    CHECK(icmp >= 0);
    long raw = syscall(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_RAW_NUM);
    CHECK(raw >= 0);
    // The whole datagram: IPv6 header of next header 200 to ::1 and 16 bytes.
    static unsigned char pkt[56];
    memset(pkt, 0, sizeof(pkt));
    pkt[0] = 0x60;
    put16(pkt + 4, 16);
    pkt[6] = 200;
    pkt[7] = 64;
    memcpy(pkt + 8, LOOPBACK, 16);
    memcpy(pkt + 24, LOOPBACK, 16);
    for (unsigned i = 40; i < sizeof(pkt); i++)
        pkt[i] = static_cast<unsigned char>(random32());
    sin6 to = to6(LOOPBACK);
    long sent = syscall(__NR_sendto, raw, long(pkt), sizeof(pkt), 0, long(&to), sizeof(to));
    CHECK_EQ(sent, long(sizeof(pkt)));

    static unsigned char buf[1500];
    long n = 0;
    // Echo traffic of other checks may still be queued: the first parameter problem counts.
    for (int i = 0; i < 8; i++) {
        n = recv_wait(icmp, buf, sizeof(buf), nullptr, nullptr);
        if (n < 0 || buf[0] == 4)
            break;
    }
    bool quotes = n >= 8 + long(sizeof(pkt)) && memcmp(buf + 8, pkt, sizeof(pkt)) == 0;
    printf("icmp6: next header 200 drew type=%d code=%d pointer=%u quoting_datagram=%d\n", n > 0 ? buf[0] : -1,
           n > 1 ? buf[1] : -1, n >= 8 ? be32at(buf + 4) : 0u, int(quotes));
    CHECK(n > 8);
    CHECK_EQ(unsigned(buf[0]), 4u);
    CHECK_EQ(unsigned(buf[1]), 1u);
    CHECK_EQ(be32at(buf + 4), 6u);
    CHECK(quotes);
    close(int(raw));
    close(int(icmp));
}

// ---- packet too big --------------------------------------------------------------------------------

void route_via_lo(const unsigned char *prefix)
{
    struct {
        nlmsghdr h;
        rt_msg r;
        nl_attr dst_a;
        unsigned char dst[16];
        nl_attr oif_a;
        unsigned oif;
    } req = {};
    req.h = {sizeof(req), RTM_NEWROUTE_NUM,
             static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL), 2, 0};
    req.r.rtm_family = AF_INET6;
    req.r.rtm_dst_len = 64;
    req.r.rtm_table = 254;
    req.r.rtm_protocol = 3;
    req.r.rtm_scope = 0;
    req.r.rtm_type = 1;
    req.dst_a = {20, RTA_DST_NUM};
    memcpy(req.dst, prefix, 16);
    req.oif_a = {8, RTA_OIF_NUM};
    req.oif = 1;
    alignas(4) unsigned char buf[512];
    CHECK(rtnl_request(&req, sizeof(req), buf, sizeof(buf)) >= long(sizeof(nlmsghdr) + 4));
    int err;
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    printf("icmp6: route to 2001:db8:R::/64 via lo = %d\n", err);
    CHECK_EQ(err, 0);
}

// The MTU metric and expiry (clock ticks) route-get reports for addr; -1 when absent.
void route_get(const unsigned char *addr, long *mtu, long *expires)
{
    struct {
        nlmsghdr h;
        rt_msg r;
        nl_attr dst_a;
        unsigned char dst[16];
    } req = {};
    req.h = {sizeof(req), RTM_GETROUTE_NUM, static_cast<unsigned short>(NLM_F_REQUEST), 3, 0};
    req.r.rtm_family = AF_INET6;
    req.r.rtm_dst_len = 128;
    req.dst_a = {20, RTA_DST_NUM};
    memcpy(req.dst, addr, 16);
    alignas(4) static unsigned char buf[4096];
    long n = rtnl_request(&req, sizeof(req), buf, sizeof(buf));
    *mtu = -1;
    *expires = -1;
    CHECK(n >= long(sizeof(nlmsghdr) + sizeof(rt_msg)));
    nlmsghdr h;
    memcpy(&h, buf, sizeof(h));
    CHECK_EQ(unsigned(h.nlmsg_type), unsigned(RTM_NEWROUTE_NUM));
    unsigned off = sizeof(nlmsghdr) + sizeof(rt_msg);
    while (off + 4 <= h.nlmsg_len && off + 4 <= unsigned(n)) {
        nl_attr a;
        memcpy(&a, buf + off, sizeof(a));
        if (a.nla_len < 4)
            break;
        if (a.nla_type == RTA_METRICS_NUM) {
            for (unsigned m = off + 4; m + 8 <= off + a.nla_len;) {
                nl_attr ma;
                memcpy(&ma, buf + m, sizeof(ma));
                if (ma.nla_len < 4)
                    break;
                if (ma.nla_type == RTAX_MTU_NUM) {
                    unsigned v;
                    memcpy(&v, buf + m + 4, 4);
                    *mtu = long(v);
                }
                m += (ma.nla_len + 3u) & ~3u;
            }
        } else if (a.nla_type == RTA_CACHEINFO_NUM && a.nla_len >= 4 + 12) {
            int e;
            memcpy(&e, buf + off + 4 + 8, 4);
            if (e)
                *expires = e;
        }
        off += (a.nla_len + 3u) & ~3u;
    }
}

// A "packet too big" from ::1 to ::1 quoting an echo request ::1 -> dst, injected on lo.
void inject_too_big(long pk, const unsigned char *dst, unsigned mtu)
{
    static unsigned char f[14 + 40 + 8 + 48];
    memset(f, 0, sizeof(f));
    f[12] = 0x86;
    f[13] = 0xDD;
    unsigned char *h = f + 14;
    h[0] = 0x60;
    put16(h + 4, 8 + 48);
    h[6] = IPPROTO_ICMPV6_NUM;
    h[7] = 255;
    memcpy(h + 8, LOOPBACK, 16);
    memcpy(h + 24, LOOPBACK, 16);
    unsigned char *m = h + 40;
    m[0] = 2;
    m[1] = 0;
    m[4] = static_cast<unsigned char>(mtu >> 24);
    m[5] = static_cast<unsigned char>(mtu >> 16);
    m[6] = static_cast<unsigned char>(mtu >> 8);
    m[7] = static_cast<unsigned char>(mtu);
    unsigned char *q = m + 8;
    q[0] = 0x60;
    put16(q + 4, 8);
    q[6] = IPPROTO_ICMPV6_NUM;
    q[7] = 64;
    memcpy(q + 8, LOOPBACK, 16);
    memcpy(q + 24, dst, 16);
    q[40] = 128;
    put16(m + 2, icmp6_checksum(LOOPBACK, LOOPBACK, m, 8 + 48));
    sockaddr_ll ll = {};
    ll.sll_family = PF_PACKET_NUM;
    ll.sll_protocol = 0x86DD; // network order on this machine
    ll.sll_ifindex = 1;
    ll.sll_halen = 6;
    CHECK_EQ(syscall(__NR_sendto, pk, long(f), sizeof(f), 0, long(&ll), sizeof(ll)), long(sizeof(f)));
}

void packet_too_big()
{
    unsigned char prefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned r = 1 + random32() % 0xfffe;
    prefix[4] = static_cast<unsigned char>(r >> 8);
    prefix[5] = static_cast<unsigned char>(r);
    route_via_lo(prefix);
    unsigned char a5[16], a6[16];
    memcpy(a5, prefix, 16);
    a5[15] = 5;
    memcpy(a6, prefix, 16);
    a6[15] = 6;

    long pk = syscall(__NR_socket, PF_PACKET_NUM, SOCK_RAW, ETH_P_ALL_BE);
    CHECK(pk >= 0);
    unsigned mtu = 1280 + random32() % (1399 - 1280 + 1);
    long before_mtu, before_exp;
    route_get(a5, &before_mtu, &before_exp);
    inject_too_big(pk, a5, mtu);
    inject_too_big(pk, a6, 1279);
    long mtu5, exp5, mtu6, exp6;
    // The injected frames are received in the device's softirq: give them a moment.
    for (int i = 0; i < 100; i++) {
        route_get(a5, &mtu5, &exp5);
        if (mtu5 == long(mtu))
            break;
        old_timespec32 t = {0, 1000000};
        nanosleep(&t, nullptr);
    }
    route_get(a6, &mtu6, &exp6);
    // Expiries are in clock ticks of 1/100 s: 600 s, less the moments since.
    bool exp_ok = exp5 > 59000 && exp5 <= 60000;
    printf("icmp6: before: mtu %s expires %s\n", before_mtu < 0 ? "none" : "SET", before_exp < 0 ? "none" : "SET");
    printf("icmp6: too big with a random MTU 1280-1399: route-get mtu %s, expires %s\n",
           mtu5 == long(mtu) ? "that MTU" : "WRONG", exp_ok ? "about 600 s" : "WRONG");
    printf("icmp6: too big with 1279: route-get mtu %s, expires %s\n", mtu6 < 0 ? "none" : "SET",
           exp6 < 0 ? "none" : "SET");
    CHECK(before_mtu < 0 && before_exp < 0);
    CHECK_EQ(mtu5, long(mtu));
    CHECK(exp_ok);
    CHECK(mtu6 < 0 && exp6 < 0);
    close(int(pk));
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    lo_up();
    pings();
    unknown_next_header();
    packet_too_big();
    check_summary("icmp6");
    rt_power_off();
    return 1;
}
