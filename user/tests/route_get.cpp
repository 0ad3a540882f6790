// IPv4 route-get requests from user space, as /init: "lo" goes up with the address 10.20.0.1/32,
// routes 10.30.0.0/16 and 10.40.0.0/16 via "lo" (pseudo-random metrics); then route-get
// requests for 127.0.0.1, a pseudo-random destination in each prefix and one without a route
// print the answer's type, device, source, destination and table; then the
// /proc/sys/net/ipv4/route settings (reading and writing "flush", a refused min_pmtu) and the
// two rt_cache proc files.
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

namespace {

// Drives the kernel's IPv4 routing over a netlink socket and prints the answers, then does the
// same for its /proc settings. A request is built in its own buffer, sent, and answered into the
// shared buffer "in", which is parsed before the next receive overwrites it. Setup steps go
// through ask() and must return 0, while lookups go through route_get() and print either outcome.
// The order matters: the link comes up first, then the address and the routes, then the lookups,
// and /proc is mounted before its files are read.
constexpr unsigned IFF_UP = 0x1;
constexpr unsigned short F_CREATE = 0x400, F_EXCL = 0x200;

// The fixed start value makes each run draw the same sequence, so an added or moved call changes
// the later metrics and destinations. It must not be zero, because the shifts and xors would then
// yield zero forever.
unsigned seed = 0x9E3779B9u;
unsigned next_random()
{
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
}

unsigned seq_no = 300;

// A netlink message under construction: header, type-specific header, then attributes. len is both
// the size so far and the offset of the next attribute, so everything added must fit in the 256
// bytes of buf.
struct request {
    unsigned len;
    alignas(4) char buf[256];

    request(unsigned short type, unsigned short flags, const void *hdr, unsigned hdr_len)
    {
        memset(buf, 0, sizeof(buf));
        nlmsghdr h = {0, type, static_cast<unsigned short>(NLM_F_REQUEST | flags), ++seq_no, 0};
        memcpy(buf, &h, sizeof(h));
        memcpy(buf + sizeof(h), hdr, hdr_len);
        // Rounding up keeps the first attribute on a 4-byte boundary; a 12-byte rtmsg gives 16 +
        // 12 = 28.
        len = unsigned(sizeof(h)) + ((hdr_len + 3u) & ~3u);
    }
    void add(unsigned short type, const void *data, unsigned n)
    {
        // The stored length covers the 4-byte attribute header and the data but not the padding,
        // while len advances by the padded size. A 32-bit value stores 8 and moves len from 28 to
        // 36.
        unsigned short alen = static_cast<unsigned short>(4 + n);
        memcpy(buf + len, &alen, 2);
        memcpy(buf + len + 2, &type, 2);
        memcpy(buf + len + 4, data, n);
        len += (alen + 3u) & ~3u;
    }
    void add_u32(unsigned short type, unsigned v) { add(type, &v, 4); }
    long send(long fd)
    {
        // The header's length field stays 0 until here, since the total is known only after the
        // last attribute.
        memcpy(buf, &len, 4);
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), long(len), 0, long(&kernel), sizeof(kernel));
    }
};

alignas(4) char in[8192];

long nl_route_socket()
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    // Port id 0 lets the kernel choose a free one at bind.
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_bind, fd, long(&a), sizeof(a)), 0l);
    return fd;
}

// The acknowledgement's error (0 when the answer is a message instead).
int answer(long fd, long *len)
{
    *len = syscall(__NR_recvfrom, fd, long(in), sizeof(in), 0, 0, 0);
    CHECK(*len >= long(sizeof(nlmsghdr)));
    nlmsghdr h;
    memcpy(&h, in, sizeof(h));
    // An acknowledgement is also an NLMSG_ERROR message, carrying error 0. A return of 0 therefore
    // means either success or a data message left in "in".
    if (h.nlmsg_type != NLMSG_ERROR)
        return 0;
    int err;
    memcpy(&err, in + sizeof(h), 4);
    return err;
}

// The request needs NLM_F_ACK, otherwise a successful change sends nothing back and the receive
// blocks.
int ask(long fd, request &q, const char *what)
{
    CHECK(q.send(fd) > 0);
    long len;
    int err = answer(fd, &len);
    printf("route_get: %s = %d\n", what, err);
    return err;
}

// Swapping is its own inverse, so this serves both for addresses sent and for those received.
unsigned net_order(unsigned host)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(host);
#else
    return host;
#endif
}

void route_get(long fd, unsigned dst)
{
    rtmsg m = {};
    m.rtm_family = 2;
    m.rtm_dst_len = 32;
    // Asks for the table in which the lookup found the route.
    m.rtm_flags = RTM_F_LOOKUP_TABLE;
    // No acknowledgement is requested, so success brings just the route message and failure just
    // an error.
    request q(RTM_GETROUTE, 0, &m, sizeof(m));
    q.add_u32(RTA_DST, net_order(dst));
    CHECK(q.send(fd) > 0);
    long len;
    int err = answer(fd, &len);
    if (err) {
        printf("route_get: get %08x = %d\n", dst, err);
        return;
    }
    nlmsghdr h;
    memcpy(&h, in, sizeof(h));
    rtmsg r;
    memcpy(&r, in + sizeof(h), sizeof(r));
    unsigned table = 0, oif = 0, src = 0, got_dst = 0;
    // Attributes run to the length in the message header; those not present are printed as 0.
    for (unsigned at = unsigned(sizeof(h) + sizeof(r)); at + 4 <= h.nlmsg_len;) {
        unsigned short alen, type;
        memcpy(&alen, in + at, 2);
        memcpy(&type, in + at + 2, 2);
        // A length below the attribute header's own size would stop the walk from advancing, as
        // with 0, so it ends here.
        if (alen < 4)
            break;
        unsigned v = 0;
        if (alen >= 8)
            memcpy(&v, in + at + 4, 4);
        if (type == RTA_TABLE)
            table = v;
        else if (type == RTA_OIF)
            oif = v;
        else if (type == RTA_PREFSRC)
            src = net_order(v);
        else if (type == RTA_DST)
            got_dst = net_order(v);
        at += (alen + 3u) & ~3u;
    }
    // The table appears twice because the attribute holds 32 bits and the header field only 8.
    printf("route_get: get %08x = 0 type %u dev %u src %08x dst %08x table %u header table %u\n", dst, r.rtm_type, oif,
           src, got_dst, table, r.rtm_table);
}

// Returns the byte count, or the negative result of open or read. The text is terminated only on
// success, and a failed open leaves buf as it was.
long read_file(const char *path, char *buf, unsigned size)
{
    long f = open(path, 0);
    if (f < 0)
        return f;
    long total = 0;
    for (;;) {
        // One byte is kept for the terminator. When the buffer is full the requested size is 0, so
        // read returns 0 and the loop ends.
        long n = read(int(f), buf + total, size - 1 - unsigned(total));
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
    }
    close(int(f));
    if (total >= 0)
        buf[total] = 0;
    return total;
}

long write_file(const char *path, const char *text)
{
    long f = open(path, 1);
    if (f < 0)
        return f;
    long n = write(int(f), text, strlen(text));
    close(int(f));
    return n;
}

} // namespace

int main(int, char **, char **)
{
    long fd = nl_route_socket();
    // The last field is the change mask, which limits the request to the up flag.
    ifinfomsg i = {0, 0, 0, 1, IFF_UP, IFF_UP};
    request up(RTM_NEWLINK, NLM_F_ACK, &i, sizeof(i));
    CHECK_EQ(ask(fd, up, "newlink lo up"), 0);

    // 10.20.0.1/32 on lo: family, prefix length, flags, scope, index.
    unsigned char ifa[8] = {2, 32, 0, 0, 0, 0, 0, 0};
    int index = 1;
    memcpy(ifa + 4, &index, 4);
    request addr(RTM_NEWADDR, NLM_F_ACK | F_CREATE | F_EXCL, ifa, sizeof(ifa));
    addr.add_u32(2, net_order(0x0a140001));
    addr.add_u32(1, net_order(0x0a140001));
    CHECK_EQ(ask(fd, addr, "newaddr 10.20.0.1/32 on lo"), 0);

    static const unsigned prefixes[] = {0x0a1e0000u, 0x0a280000u};
    for (unsigned prefix : prefixes) {
        rtmsg m = {};
        m.rtm_family = 2;
        m.rtm_dst_len = 16;
        m.rtm_table = RT_TABLE_MAIN;
        m.rtm_protocol = RTPROT_STATIC;
        m.rtm_scope = RT_SCOPE_LINK;
        m.rtm_type = RTN_UNICAST;
        // Create plus exclusive makes the request fail if the route already exists, instead of
        // replacing it.
        request q(RTM_NEWROUTE, NLM_F_ACK | F_CREATE | F_EXCL, &m, sizeof(m));
        q.add_u32(RTA_DST, net_order(prefix));
        q.add_u32(RTA_OIF, 1);
        // The remainder is 0 to 999, so the metric lies between 1 and 1000.
        q.add_u32(RTA_PRIORITY, 1 + next_random() % 1000);
        char what[48];
        snprintf(what, sizeof(what), "newroute %08x/16 via lo", prefix);
        CHECK_EQ(ask(fd, q, what), 0);
    }

    route_get(fd, 0x7f000001);
    // Only the low 16 bits are random, which keeps the destination inside the /16.
    route_get(fd, 0x0a1e0000 | (next_random() & 0xffff));
    route_get(fd, 0x0a280000 | (next_random() & 0xffff));
    route_get(fd, 0x0a320001);

    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    static const char *const names[] = {"gc_thresh",     "max_size",        "gc_min_interval_ms", "gc_timeout",
                                        "redirect_load", "redirect_number", "redirect_silence",   "error_cost",
                                        "error_burst",   "gc_elasticity",   "min_pmtu",           "mtu_expires",
                                        "min_adv_mss"};
    static char text[4096];
    for (const char *name : names) {
        char path[96];
        snprintf(path, sizeof(path), "/proc/sys/net/ipv4/route/%s", name);
        long n = read_file(path, text, sizeof(text));
        if (n > 0 && text[n - 1] == '\n')
            text[n - 1] = 0;
        // The count still includes the stripped newline, so a file holding "8\n" prints as 8 (2).
        printf("route_get: sysctl %s = %s (%ld)\n", name, n > 0 ? text : "", n);
    }
    printf("route_get: read flush = %ld\n", read_file("/proc/sys/net/ipv4/route/flush", text, sizeof(text)));
    printf("route_get: write flush = %ld\n", write_file("/proc/sys/net/ipv4/route/flush", "1\n"));
    printf("route_get: write min_pmtu 67 = %ld\n", write_file("/proc/sys/net/ipv4/route/min_pmtu", "67\n"));
    // Reading the value again shows whether the write changed it.
    read_file("/proc/sys/net/ipv4/route/min_pmtu", text, sizeof(text));
    printf("route_get: min_pmtu after = %s", text);

    long n = read_file("/proc/net/rt_cache", text, sizeof(text));
    int lines = 0;
    // A negative n skips the loop and leaves the line count at 0.
    for (long k = 0; k < n; k++)
        lines += text[k] == '\n';
    printf("route_get: rt_cache bytes %ld lines %d\n", n, lines);
    printf("route_get: rt_cache [%s]\n", text);
    n = read_file("/proc/net/stat/rt_cache", text, sizeof(text));
    printf("route_get: stat rt_cache bytes %ld\n", n);
    // Splits the text in place by overwriting each newline; a last piece without a newline is not
    // printed.
    for (char *p = text; *p;) {
        char *nl = strchr(p, '\n');
        if (!nl)
            break;
        *nl = 0;
        printf("route_get: stat line [%s]\n", p);
        p = nl + 1;
    }

    check_summary("route_get");
    rt_power_off();
    // Reached only if powering off returns.
    return 1;
}
