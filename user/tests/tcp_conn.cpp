// TCP connections from user space on 127.0.0.1, as /init: "lo" comes up; a connect to a
// listener completes and accept returns the other end, both shown in state 01 by
// /proc/net/tcp; accept with a bad address buffer is -EFAULT and leaves the connection queued,
// accept on a socket that does not listen is -EINVAL.  A raw TCP socket sends the listener a
// SYN with MSS, SACK-permitted, timestamps (a random TSval X) and window scale: the SYN-ACK
// acknowledges the SYN's sequence + 1, echoes X and offers MSS 65495 and SACK-permitted; an ACK
// acknowledging the SYN-ACK's sequence + 2 draws a reset whose sequence is that acknowledgment.
// A connect to a closed port is -ECONNREFUSED.  After the client closes, poll on the server
// reports 0x2041; the server's close completes the exchange and /proc/net/tcp and sockstat
// show the client's 4-tuple in time-wait (state 06, tw at least 1).  With backlog 0 a third
// pending client moves ListenOverflows; shutdown(SHUT_WR) in SYN-SENT closes the socket with
// no segment sent.  A SYN with a record-route option draws a SYN-ACK answering it.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

#include "slurp.h"

namespace {

constexpr unsigned IFF_UP = 0x1;
constexpr int IPPROTO_TCP_NUM = 6;
constexpr int O_NONBLOCK_FLAG = 04000;
constexpr int F_SETFL_CMD = 4;
constexpr int MSG_DONTWAIT_FLAG = 0x40;
constexpr unsigned short POLLIN_B = 0x1, POLLRDNORM_B = 0x40, POLLRDHUP_B = 0x2000;

struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port;
    unsigned sin_addr;
    unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// Network order is this machine's order.
unsigned ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
const unsigned LOOP = ip4(127, 0, 0, 1);
unsigned get32(const unsigned char *p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }
unsigned get16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }
void put32(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
void put16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

unsigned random_u32()
{
    unsigned r = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&r), sizeof r, 4), long(sizeof r));
    return r;
}

void pause_ms(long ms)
{
    __kernel_timespec t = {ms / 1000, (ms % 1000) * 1000000};
    clock_nanosleep(1, 0, &t, nullptr);
}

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

// 10.9.9.0/24 through "lo": SYNs there loop back, are not for this host and go unanswered.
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

// A counter of /proc/net/snmp ("Tcp:") or /proc/net/netstat ("TcpExt:").
long counter(const char *path, const char *prefix, const char *name)
{
    static char text[16384];
    if (slurp(path, text, sizeof text) < 0)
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
            sign = -1;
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

// The state (hex) of the /proc/net/tcp line with this local and remote port; -1 when none.
int proc_tcp_state(unsigned lport, unsigned rport)
{
    static char text[16384];
    if (slurp("/proc/net/tcp", text, sizeof text) < 0)
        return -2;
    char want_l[16], want_r[16];
    snprintf(want_l, sizeof want_l, ":%04X ", lport);
    snprintf(want_r, sizeof want_r, ":%04X ", rport);
    for (const char *line = strchr(text, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        const char *l = strstr(line, want_l);
        const char *eol = strchr(line + 1, '\n');
        if (!l || (eol && l > eol))
            continue;
        const char *r = l + strlen(want_l);
        while (*r == ' ')
            r++;
        const char *rp = strchr(r, ':');
        if (!rp || strncmp(rp, want_r, strlen(want_r)))
            continue;
        const char *st = rp + strlen(want_r);
        while (*st == ' ')
            st++;
        int v = 0;
        for (int i = 0; i < 2; i++) {
            char c = st[i];
            v = v * 16 + (c >= 'A' ? c - 'A' + 10 : c - '0');
        }
        return v;
    }
    return -1;
}

long sockstat_tw()
{
    char text[1024];
    if (slurp("/proc/net/sockstat", text, sizeof text) < 0)
        return -1;
    const char *t = strstr(text, "TCP:");
    if (!t)
        return -1;
    t = strstr(t, " tw ");
    if (!t)
        return -1;
    long v = 0;
    for (t += 4; *t >= '0' && *t <= '9'; t++)
        v = v * 10 + (*t - '0');
    return v;
}

long tcp_socket(bool nonblock = false)
{
    long fd = syscall(__NR_socket, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM);
    if (fd >= 0 && nonblock)
        CHECK_EQ(syscall(__NR_fcntl, fd, F_SETFL_CMD, O_NONBLOCK_FLAG), 0l);
    return fd;
}

long do_connect(long fd, unsigned addr, unsigned short port)
{
    sockaddr_in a = {AF_INET, port, addr, {}};
    return syscall(__NR_connect, fd, long(&a), sizeof(a));
}

long do_bind(long fd, unsigned addr, unsigned short port)
{
    sockaddr_in a = {AF_INET, port, addr, {}};
    return syscall(__NR_bind, fd, long(&a), sizeof(a));
}

long listener(unsigned short port, int backlog)
{
    long l = tcp_socket();
    CHECK(l >= 0);
    CHECK_EQ(do_bind(l, LOOP, port), 0l);
    CHECK_EQ(syscall(__NR_listen, l, backlog), 0l);
    return l;
}

unsigned short local_port(long fd)
{
    sockaddr_in a = {};
    int len = sizeof(a);
    CHECK_EQ(syscall(__NR_getsockname, fd, long(&a), long(&len)), 0l);
    return a.sin_port;
}

// The TCP checksum over the loopback pseudo-header.
unsigned short tcp_csum(const unsigned char *seg, unsigned len)
{
    unsigned long sum = (LOOP >> 16) + (LOOP & 0xffff) + (LOOP >> 16) + (LOOP & 0xffff) + IPPROTO_TCP_NUM + len;
    for (unsigned i = 0; i + 1 < len; i += 2)
        sum += get16(seg + i);
    if (len & 1)
        sum += unsigned(seg[len - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (unsigned short)~sum;
}

// Sends a TCP segment from sport to dport on 127.0.0.1 through a raw socket.
void raw_send(long raw, unsigned short sport, unsigned short dport, unsigned seq, unsigned ack, unsigned flags,
              const unsigned char *opts, unsigned optlen)
{
    unsigned char seg[60] = {};
    put16(seg, sport);
    put16(seg + 2, dport);
    put32(seg + 4, seq);
    put32(seg + 8, ack);
    unsigned hl = 20 + optlen;
    seg[12] = (unsigned char)((hl / 4) << 4);
    seg[13] = (unsigned char)flags;
    put16(seg + 14, 65535);
    memcpy(seg + 20, opts, optlen);
    put16(seg + 16, tcp_csum(seg, hl));
    sockaddr_in to = {AF_INET, 0, LOOP, {}};
    CHECK_EQ(syscall(__NR_sendto, raw, long(seg), long(hl), 0, long(&to), sizeof(to)), long(hl));
}

// The next segment from sport to dport seen by the raw socket (TCP header copied out), or -1.
long raw_wait(long raw, unsigned short sport, unsigned short dport, unsigned char *th, unsigned cap)
{
    for (int tries = 0; tries < 200; tries++) {
        unsigned char pkt[256];
        long n = syscall(__NR_recvfrom, raw, long(pkt), sizeof(pkt), MSG_DONTWAIT_FLAG, 0, 0);
        if (n < 0) {
            pause_ms(5);
            continue;
        }
        unsigned ihl = (pkt[0] & 15) * 4;
        if (n < long(ihl + 20))
            continue;
        const unsigned char *t = pkt + ihl;
        if (get16(t) != sport || get16(t + 2) != dport)
            continue;
        unsigned len = unsigned(n) - ihl;
        memcpy(th, t, len < cap ? len : cap);
        return long(len);
    }
    return -1;
}

// The value of option kind in a TCP header (its first byte), or null.
const unsigned char *find_opt(const unsigned char *th, unsigned kind)
{
    unsigned hl = (th[12] >> 4) * 4;
    for (unsigned i = 20; i < hl;) {
        unsigned k = th[i];
        if (k == 0)
            break;
        if (k == 1) {
            i++;
            continue;
        }
        if (i + 1 >= hl || th[i + 1] < 2)
            break;
        if (k == kind)
            return th + i;
        i += th[i + 1];
    }
    return nullptr;
}

void connect_accept_and_proc()
{
    long l = listener(5001, 4);
    long c = tcp_socket();
    long cr = do_connect(c, LOOP, 5001);
    CHECK_EQ(cr, 0l);
    printf("tcp_conn: connect = %ld\n", cr);
    unsigned cport = local_port(c);
    // The listener has the connection ready within a second.
    struct pollfd lp = {int(l), short(POLLIN_B), 0};
    CHECK_EQ(poll(&lp, 1, 1000), 1l);
    printf("tcp_conn: listener poll = 0x%x, client state %02X, server state %02X\n", unsigned(lp.revents) & 0xffff,
           proc_tcp_state(cport, 5001), proc_tcp_state(5001, cport));
    sockaddr_in peer = {};
    int len = sizeof(peer);
    long a = syscall(__NR_accept4, l, long(&peer), long(&len), 0);
    CHECK(a >= 0);
    CHECK_EQ(unsigned(peer.sin_port), cport);
    CHECK_EQ(proc_tcp_state(cport, 5001), 1);
    CHECK_EQ(proc_tcp_state(5001, cport), 1);
    printf("tcp_conn: connect and accept complete, both ends in state 01\n");
    // Accept on a socket that does not listen.
    CHECK_EQ(syscall(__NR_accept4, c, 0, 0, 0), long(-EINVAL));

    // The client closes: the server is readable and hung up for reading.
    close(int(c));
    pause_ms(20);
    struct pollfd p = {int(a), short(POLLIN_B | POLLRDNORM_B | POLLRDHUP_B), 0};
    CHECK_EQ(poll(&p, 1, 100), 1l);
    CHECK_EQ(unsigned(p.revents) & 0xffff, 0x2041u);
    CHECK_EQ(proc_tcp_state(5001, cport), 8);
    CHECK_EQ(proc_tcp_state(cport, 5001), 5);
    printf("tcp_conn: after the client's close poll = 0x%x\n", unsigned(p.revents) & 0xffff);
    close(int(a));
    pause_ms(20);
    CHECK_EQ(proc_tcp_state(cport, 5001), 6);
    long tw = sockstat_tw();
    CHECK(tw >= 1);
    printf("tcp_conn: client 4-tuple in state %02X, sockstat tw %ld\n", proc_tcp_state(cport, 5001), tw);
    // The server's end is gone once the time-wait entry's ACK of its FIN arrived (-1: no line).
    CHECK_EQ(proc_tcp_state(5001, cport), -1);
    printf("tcp_conn: server end after its close: %d\n", proc_tcp_state(5001, cport));
    close(int(l));
}

void raw_handshake()
{
    long l = listener(5002, 4);
    long raw = syscall(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_TCP_NUM);
    CHECK(raw >= 0);
    unsigned short sport = (unsigned short)(40000 + random_u32() % 20000);
    unsigned seq = random_u32();
    unsigned tsval = random_u32() | 1;
    unsigned char opts[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 7};
    put32(opts + 8, tsval);
    raw_send(raw, sport, 5002, seq, 0, 0x02, opts, sizeof opts);
    unsigned char th[64] = {};
    long n = raw_wait(raw, 5002, sport, th, sizeof th);
    CHECK(n >= 20);
    CHECK_EQ(unsigned(th[13]) & 0x3f, 0x12u); // SYN and ACK
    CHECK_EQ(get32(th + 8), seq + 1);
    const unsigned char *ts = find_opt(th, 8);
    const unsigned char *mss = find_opt(th, 2);
    CHECK(ts != nullptr && mss != nullptr && find_opt(th, 4) != nullptr);
    if (ts)
        CHECK_EQ(get32(ts + 6), tsval);
    if (mss)
        CHECK_EQ(get16(mss + 2), 65495u);
    unsigned synack_seq = get32(th + 4);
    printf("tcp_conn: SYN-ACK acknowledges seq + 1, echoes TSval, MSS %u, SACK-permitted %s\n",
           mss ? get16(mss + 2) : 0, find_opt(th, 4) ? "yes" : "no");
    // An ACK of one more than was sent: a reset whose sequence is that acknowledgment.
    raw_send(raw, sport, 5002, seq + 1, synack_seq + 2, 0x10, nullptr, 0);
    unsigned char rst[64] = {};
    bool seen = false;
    for (int i = 0; i < 4 && !seen; i++) {
        n = raw_wait(raw, 5002, sport, rst, sizeof rst);
        if (n >= 20 && (rst[13] & 0x04) && get32(rst + 4) == synack_seq + 2)
            seen = true;
    }
    CHECK(seen);
    printf("tcp_conn: ACK of the SYN-ACK's seq + 2 draws a reset with that sequence: %s\n", seen ? "yes" : "no");
    close(int(raw));
    close(int(l));
}

// A client whose SYN carries a record-route option with three slots: the SYN-ACK, seen by a
// raw TCP socket, answers with every slot filled (the client's source, the listener's address
// on receipt, its source as it answers) and the pointer past the last.
void syn_options_answered()
{
    constexpr int IPPROTO_IP_NUM = 0, IP_OPTIONS_OPT = 4;
    long l = listener(5006, 4);
    long raw = syscall(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_TCP_NUM);
    CHECK(raw >= 0);
    long c = tcp_socket();
    unsigned char rr[16] = {7, 15, 4};
    CHECK_EQ(syscall(__NR_setsockopt, c, IPPROTO_IP_NUM, IP_OPTIONS_OPT, long(rr), sizeof rr), 0l);
    CHECK_EQ(do_connect(c, LOOP, 5006), 0l);
    unsigned short cport = local_port(c);
    bool answered = false;
    for (int tries = 0; tries < 50 && !answered; tries++) {
        unsigned char pkt[256];
        long n = syscall(__NR_recvfrom, raw, long(pkt), sizeof(pkt), MSG_DONTWAIT_FLAG, 0, 0);
        if (n < 0) {
            pause_ms(5);
            continue;
        }
        unsigned ihl = (pkt[0] & 15) * 4;
        if (n < long(ihl + 20))
            continue;
        const unsigned char *t = pkt + ihl;
        if (get16(t) != 5006 || get16(t + 2) != cport || (t[13] & 0x12) != 0x12)
            continue;
        const unsigned char want[16] = {7, 15, 16, 127, 0, 0, 1, 127, 0, 0, 1, 127, 0, 0, 1, 0};
        answered = ihl == 36 && memcmp(pkt + 20, want, sizeof want) == 0;
        break;
    }
    printf("tcp_conn: SYN-ACK answers a record-route option with every slot filled: %s\n", answered ? "yes" : "no");
    CHECK(answered);
    close(int(c));
    close(int(raw));
    close(int(l));
}

void refused_overflow_and_shutdown()
{
    long c = tcp_socket();
    CHECK_EQ(do_connect(c, LOOP, 5003), long(-ECONNREFUSED));
    close(int(c));
    printf("tcp_conn: connect to a closed port = %ld\n", long(-ECONNREFUSED));

    long ovf0 = counter("/proc/net/netstat", "TcpExt:", "ListenOverflows");
    long l = listener(5004, 0);
    long cs[3];
    for (int i = 0; i < 3; i++) {
        cs[i] = tcp_socket(true);
        long r = do_connect(cs[i], LOOP, 5004);
        CHECK(r == 0 || r == long(-EINPROGRESS));
        pause_ms(20);
    }
    long ovf1 = counter("/proc/net/netstat", "TcpExt:", "ListenOverflows");
    CHECK(ovf1 > ovf0);
    printf("tcp_conn: backlog 0, third client: ListenOverflows +%ld\n", ovf1 - ovf0);
    for (long fd : cs)
        close(int(fd));
    close(int(l));

    CHECK_EQ(route_via_lo(), 0);
    long s = tcp_socket(true);
    CHECK_EQ(do_connect(s, ip4(10, 9, 9, 9), 80), long(-EINPROGRESS));
    unsigned sport = local_port(s);
    CHECK_EQ(proc_tcp_state(sport, 80), 2);
    long out0 = counter("/proc/net/snmp", "Tcp:", "OutSegs");
    CHECK_EQ(syscall(__NR_shutdown, s, 1), 0l);
    long out1 = counter("/proc/net/snmp", "Tcp:", "OutSegs");
    CHECK_EQ(out1, out0);
    CHECK_EQ(proc_tcp_state(sport, 80), -1);
    printf("tcp_conn: shutdown(SHUT_WR) in SYN-SENT: closed, %ld segments sent\n", out1 - out0);
    close(int(s));

    // accept with a bad address buffer is -EFAULT.
    long l2 = listener(5005, 4);
    long c2 = tcp_socket();
    CHECK_EQ(do_connect(c2, LOOP, 5005), 0l);
    CHECK_EQ(syscall(__NR_fcntl, l2, F_SETFL_CMD, O_NONBLOCK_FLAG), 0l);
    int blen = 16;
    CHECK_EQ(syscall(__NR_accept4, l2, 16, long(&blen), 0), long(-EFAULT));
    long again = syscall(__NR_accept4, l2, 0, 0, 0);
    printf("tcp_conn: accept with a bad address buffer = %ld, then accept = %s\n", long(-EFAULT),
           again >= 0 ? "the connection" : "nothing queued");
    CHECK(again >= 0);
    if (again >= 0)
        close(int(again));
    close(int(c2));
    close(int(l2));
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(lo_up(), 0);
    connect_accept_and_proc();
    raw_handshake();
    syn_options_answered();
    refused_overflow_and_shutdown();
    check_summary("tcp_conn");
    rt_power_off();
    return 1;
}
