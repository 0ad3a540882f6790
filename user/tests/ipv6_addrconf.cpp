// IPv6 addresses and routes from user space, as /init: "lo" goes up and gets ::1/128 with its
// /proc/net/if_inet6 line and its local route; a global address 2001:db8:R::1/64 (R drawn at
// random) becomes permanent at once on "lo" with its local and prefix routes, and a second add
// is refused; an address with preferred lifetime 0 is deprecated; a route through "lo" answers
// route-get with device 1 and the selected source; an unreachable route without a device sits
// on "lo" and route-get reports -113; a gateway that is one of our addresses is refused;
// deleting the address takes its prefix route with it; malformed requests are refused with
// their texts; the label dump lists the default policy; the settings directories exist and
// "stable_secret" reads -EIO until written.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

// Drives the kernel over one routing netlink socket and prints each outcome as a line, while the
// steps later ones depend on are also checked. A message is built in a request; single answers
// come back through read_ack, listings through dump, which hands each message to a visitor. The
// steps in main run in order on state the kernel keeps: lo must be up and R drawn before the first
// global address is added, and the later routes and deletions rely on the addresses added earlier.
// Replies pass through one static buffer, so one exchange must be finished before the next begins.
constexpr unsigned IFF_UP = 0x1;
constexpr unsigned short F_CREATE = 0x400, F_EXCL = 0x200;
constexpr unsigned char AF6 = 10;

// Port 0 in the bind lets the kernel choose the socket's own port number.
long nl_socket()
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_bind, fd, long(&a), sizeof(a)), 0l);
    int one = 1;
    // Extended acknowledgements are off by default. Without this option no message text would
    // follow the error code, and ask would print empty quotes.
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, long(&one), sizeof(one)), 0l);
    return fd;
}

// Incremented before use, so the first request carries 101. Replies are not matched against it:
// each reader takes whatever arrives next, hence every answer must be drained before another
// request is sent.
unsigned seq_no = 100;

// One netlink message under construction: header, family header, then attributes. len is where the
// next attribute goes and, at send time, the message length. The caller keeps the total within the
// 512 bytes of buf.
struct request {
    unsigned len;
    alignas(4) char buf[512];

    request(unsigned short type, unsigned short flags, const void *hdr, unsigned hdr_len)
    {
        // Zeroing first means the alignment gaps left after the family header and after attributes
        // go out as zeros.
        memset(buf, 0, sizeof(buf));
        nlmsghdr h = {0, type, static_cast<unsigned short>(NLM_F_REQUEST | flags), ++seq_no, 0};
        memcpy(buf, &h, sizeof(h));
        memcpy(buf + sizeof(h), hdr, hdr_len);
        // The family header is padded to 4 bytes so that the first attribute starts aligned. An
        // 8-byte ifaddrmsg after the 16-byte nlmsghdr gives len = 24.
        len = unsigned(sizeof(h)) + ((hdr_len + 3u) & ~3u);
    }
    // The length field counts the 4-byte attribute header but not the padding, while len advances
    // by the padded size. A 16-byte address has alen = 20 and moves len from 24 to 44.
    void add(unsigned short type, const void *data, unsigned n)
    {
        unsigned short alen = static_cast<unsigned short>(4 + n);
        memcpy(buf + len, &alen, 2);
        memcpy(buf + len + 2, &type, 2);
        if (data)
            memcpy(buf + len + 4, data, n);
        len += (alen + 3u) & ~3u;
    }
    void add_u32(unsigned short type, unsigned v) { add(type, &v, 4); }
    long send(long fd)
    {
        // nlmsg_len is the first field of the header and was left 0 by the constructor; it can be
        // filled in only now that the attributes have been added.
        memcpy(buf, &len, 4);
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), long(len), 0, long(&kernel), sizeof(kernel));
    }
};

struct reply {
    long len;
    alignas(4) char buf[32768];
};
// Shared by read_ack and dump. A visitor passed to dump must not send or receive anything itself,
// as that would overwrite the datagram still being walked.
reply r;

// The acknowledgement's error and its extended-ack text; answers before it are kept in ans.
alignas(4) char ans[4096];
// Reset on each read_ack call; 0 afterwards means that an acknowledgement arrived, or an answer
// too large for ans.
unsigned ans_len;

// Takes one datagram per call. An acknowledgement yields its error code, 0 for success; any other
// message is copied to ans and also yields 0, leaving its acknowledgement still queued for another
// call.
int read_ack(long fd, char *msg, unsigned msg_size)
{
    msg[0] = 0;
    ans_len = 0;
    for (;;) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
        CHECK(r.len >= long(sizeof(nlmsghdr)));
        nlmsghdr h;
        memcpy(&h, r.buf, sizeof(h));
        if (h.nlmsg_type != NLMSG_ERROR) {
            if (h.nlmsg_len <= sizeof(ans)) {
                memcpy(ans, r.buf, h.nlmsg_len);
                ans_len = h.nlmsg_len;
            }
            return 0;
        }
        int err;
        memcpy(&err, r.buf + sizeof(h), 4);
        nlmsghdr req;
        memcpy(&req, r.buf + sizeof(h) + 4, sizeof(req));
        // The text attributes follow the echoed request, whose size depends on the flags. For a
        // 44-byte request they start at 16 + 4 + 44 = 64 when it is echoed whole, and at 16 + 4 +
        // 16 = 36 when it is capped to its header.
        unsigned at = unsigned(sizeof(h)) + 4 +
                      ((h.nlmsg_flags & NLM_F_CAPPED) ? unsigned(sizeof(req)) : ((req.nlmsg_len + 3u) & ~3u));
        while (at + 4 <= h.nlmsg_len) {
            unsigned short alen, type;
            memcpy(&alen, r.buf + at, 2);
            memcpy(&type, r.buf + at + 2, 2);
            // A length below 4 cannot cover the attribute's own header, and 0 would keep the loop
            // in place for ever.
            if (alen < 4 || at + alen > h.nlmsg_len)
                break;
            // The strict comparison leaves a byte for the terminator; a text that does not fit is
            // skipped, not cut.
            if (type == NLMSGERR_ATTR_MSG && alen - 4u < msg_size) {
                memcpy(msg, r.buf + at + 4, alen - 4u);
                msg[alen - 4] = 0;
            }
            at += (alen + 3u) & ~3u;
        }
        return err;
    }
}

// Only the sending is checked here. The kernel's verdict is printed and returned, so callers that
// expect success wrap the call in CHECK_EQ and those that expect a refusal let the printed line
// speak.
int ask(long fd, request &q, const char *what)
{
    CHECK(q.send(fd) > 0);
    char msg[160];
    int err = read_ack(fd, msg, sizeof(msg));
    printf("ipv6_addrconf: %s = %d \"%s\"\n", what, err, msg);
    return err;
}

// Set once at the start of main; addr_of reads it, so no address may be built before that.
unsigned char R[2];

// 2001:db8:R:<sub>::<host>
void addr_of(unsigned char *a, unsigned sub, unsigned host)
{
    memset(a, 0, 16);
    a[0] = 0x20;
    a[1] = 0x01;
    a[2] = 0x0d;
    a[3] = 0xb8;
    a[4] = R[0];
    a[5] = R[1];
    a[6] = static_cast<unsigned char>(sub >> 8);
    a[7] = static_cast<unsigned char>(sub);
    a[14] = static_cast<unsigned char>(host >> 8);
    a[15] = static_cast<unsigned char>(host);
}

// A null address or null lifetimes leave the attribute out altogether, which is how the request
// without an address is made. pref_valid holds the preferred lifetime first, then the valid one,
// in seconds.
int addr_request(long fd, unsigned short type, unsigned short flags, int index, unsigned plen, const unsigned char *a,
                 const unsigned *pref_valid, const char *what)
{
    ifaddrmsg m = {AF6, static_cast<unsigned char>(plen), 0, 0, static_cast<unsigned>(index)};
    request q(type, static_cast<unsigned short>(NLM_F_ACK | flags), &m, sizeof(m));
    if (a)
        q.add(IFA_LOCAL, a, 16);
    if (pref_valid) {
        ifa_cacheinfo ci = {pref_valid[0], pref_valid[1], 0, 0};
        q.add(IFA_CACHEINFO, &ci, sizeof(ci));
    }
    return ask(fd, q, what);
}

// A null dst or gw, or an oif of 0, means that the attribute is not sent. dst_len goes into the
// header even without dst, so a bad length can be tested alone.
struct route_spec {
    const unsigned char *dst;
    unsigned dst_len;
    unsigned char type;
    int oif;
    const unsigned char *gw;
};

int route_request(long fd, unsigned short type, const route_spec &s, const char *what)
{
    rtmsg m = {};
    m.rtm_family = AF6;
    m.rtm_dst_len = static_cast<unsigned char>(s.dst_len);
    m.rtm_table = RT_TABLE_MAIN;
    m.rtm_protocol = 4;
    m.rtm_type = s.type;
    // Creation is exclusive: a route that already exists is to be refused, not silently accepted.
    request q(type, static_cast<unsigned short>(NLM_F_ACK | (type == RTM_NEWROUTE ? F_CREATE | F_EXCL : 0)), &m,
              sizeof(m));
    if (s.dst)
        q.add(RTA_DST, s.dst, 16);
    if (s.oif)
        q.add_u32(RTA_OIF, unsigned(s.oif));
    if (s.gw)
        q.add(RTA_GATEWAY, s.gw, 16);
    return ask(fd, q, what);
}

// A route-get: the error, or 0 with the answer's device and preferred source.
struct got_route {
    int err;
    unsigned oif;
    unsigned char prefsrc[16];
    bool has_prefsrc;
};

// Success brings two messages, the route and then the acknowledgement, so read_ack runs twice. On
// an error the acknowledgement comes alone and a second receive would block.
got_route route_get(long fd, const unsigned char *dst)
{
    rtmsg m = {};
    m.rtm_family = AF6;
    m.rtm_dst_len = 128;
    request q(RTM_GETROUTE, NLM_F_ACK, &m, sizeof(m));
    q.add(RTA_DST, dst, 16);
    CHECK(q.send(fd) > 0);
    got_route g = {};
    char msg[128];
    g.err = read_ack(fd, msg, sizeof(msg));
    if (g.err || !ans_len)
        return g;
    // The reply comes first, the acknowledgement after it.
    char keep[4096];
    // The second read_ack clears ans_len and may reuse ans, so the route is copied aside first.
    // Skipping that second call would leave the acknowledgement queued, to be mistaken for the
    // reply to the next request.
    memcpy(keep, ans, ans_len);
    unsigned len = ans_len;
    read_ack(fd, msg, sizeof(msg));
    for (unsigned a = unsigned(sizeof(nlmsghdr) + sizeof(rtmsg)); a + 4 <= len;) {
        unsigned short alen, type;
        memcpy(&alen, keep + a, 2);
        memcpy(&type, keep + a + 2, 2);
        if (alen < 4)
            break;
        if (type == RTA_OIF)
            memcpy(&g.oif, keep + a + 4, 4);
        // 20 is the 4-byte attribute header plus a full IPv6 address; anything shorter is not
        // taken as a source.
        if (type == RTA_PREFSRC && alen >= 20) {
            memcpy(g.prefsrc, keep + a + 4, 16);
            g.has_prefsrc = true;
        }
        a += (alen + 3u) & ~3u;
    }
    return g;
}

// Every message of a dump of (type, family header); visit(header, payload, length).
template <typename F> int dump(long fd, unsigned short type, const void *hdr, unsigned hdr_len, F visit)
{
    request q(type, NLM_F_DUMP, hdr, hdr_len);
    CHECK(q.send(fd) > 0);
    int count = 0;
    for (;;) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
        CHECK(r.len > 0);
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR)
                return count;
            visit(h, r.buf + at + sizeof(h), h.nlmsg_len - unsigned(sizeof(h)));
            count++;
            at += (h.nlmsg_len + 3u) & ~3u;
        }
    }
}

// The attribute of type t of a message payload after its family header, or null.
const char *attr_of(const char *p, unsigned len, unsigned hdr, unsigned short t, unsigned *alen_out)
{
    for (unsigned a = (hdr + 3u) & ~3u; a + 4 <= len;) {
        unsigned short alen, type;
        memcpy(&alen, p + a, 2);
        memcpy(&type, p + a + 2, 2);
        if (alen < 4)
            break;
        if (type == t) {
            if (alen_out)
                *alen_out = alen - 4u;
            return p + a + 4;
        }
        a += (alen + 3u) & ~3u;
    }
    return nullptr;
}

// The IPv6 routes of a dump for a destination prefix: table, type and device of each.
struct route_seen {
    int count;
    unsigned table, type, oif;
};

// count adds up matches across all tables the dump reports; table, type and oif are those of the
// last match.
route_seen find_route(long fd, const unsigned char *dst, unsigned dst_len)
{
    route_seen s = {0, 0, 0, 0};
    rtmsg m = {};
    m.rtm_family = AF6;
    dump(fd, RTM_GETROUTE, &m, sizeof(m), [&](const nlmsghdr &h, const char *p, unsigned len) {
        if (h.nlmsg_type != RTM_NEWROUTE)
            return;
        rtmsg rm;
        memcpy(&rm, p, sizeof(rm));
        if (rm.rtm_family != AF6 || rm.rtm_dst_len != dst_len)
            return;
        unsigned n = 0;
        const char *d = attr_of(p, len, sizeof(rtmsg), RTA_DST, &n);
        unsigned char want[16] = {};
        // Whole bytes are compared: 8 for a /64, 16 for a /128. Host bits beyond the prefix are
        // left out, but a length that is not a multiple of 8 would need dst already masked.
        memcpy(want, dst, (dst_len + 7) / 8);
        unsigned char have[16] = {};
        // A default route may carry no RTA_DST; have then stays all zeros, which is the address
        // ::.
        if (d && n == 16)
            memcpy(have, d, 16);
        if (memcmp(have, want, 16))
            return;
        s.count++;
        // The attribute holds the full 32-bit table number, whereas rtm_table is a single byte.
        const char *t = attr_of(p, len, sizeof(rtmsg), RTA_TABLE, nullptr);
        if (t)
            memcpy(&s.table, t, 4);
        const char *o = attr_of(p, len, sizeof(rtmsg), RTA_OIF, nullptr);
        if (o)
            memcpy(&s.oif, o, 4);
        s.type = rm.rtm_type;
    });
    return s;
}

// The flags of an address found by dump on a device, or -1.
long addr_flags(long fd, const unsigned char *a)
{
    long flags = -1;
    ifaddrmsg m = {AF6, 0, 0, 0, 0};
    dump(fd, RTM_GETADDR, &m, sizeof(m), [&](const nlmsghdr &h, const char *p, unsigned len) {
        if (h.nlmsg_type != RTM_NEWADDR)
            return;
        unsigned n = 0;
        const char *d = attr_of(p, len, sizeof(ifaddrmsg), IFA_ADDRESS, &n);
        if (!d || n != 16 || memcmp(d, a, 16))
            return;
        const char *f = attr_of(p, len, sizeof(ifaddrmsg), IFA_FLAGS, nullptr);
        unsigned v = 0;
        if (f)
            memcpy(&v, f, 4);
        flags = long(v);
    });
    return flags;
}

char proc_text[16384];

// Returns text in proc_text, which the next call overwrites, or null with the negative error in
// *err. An empty file is an empty string, not an error.
const char *read_file(const char *path, long *err)
{
    long f = open(path, 0);
    *err = 0;
    if (f < 0) {
        *err = f;
        return nullptr;
    }
    long total = 0;
    for (;;) {
        // One byte is held back for the terminator. Once the buffer is full the requested size is
        // 0, the read returns 0 and the loop ends with the text cut short.
        long n = read(int(f), proc_text + total, sizeof(proc_text) - 1 - unsigned(total));
        if (n < 0) {
            *err = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
    }
    close(int(f));
    proc_text[total] = 0;
    return *err ? nullptr : proc_text;
}

// The /proc/net/if_inet6 line of an address (its 32 hex digits), with the address part
// replaced by "R" when random.
bool if_inet6_line(const unsigned char *a, char *out, unsigned out_size)
{
    long err;
    const char *t = read_file("/proc/net/if_inet6", &err);
    CHECK(t != nullptr);
    char hex[33];
    // Each snprintf writes two digits and a terminator that the next one overwrites; the last
    // terminator lands in hex[32].
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", a[i]);
    const char *p = strstr(t, hex);
    if (!p)
        return false;
    const char *e = strchr(p, '\n');
    unsigned n = e ? unsigned(e - p) : unsigned(strlen(p));
    if (n >= out_size)
        n = out_size - 1;
    memcpy(out, p, n);
    out[n] = 0;
    return true;
}

void wait_a_moment()
{
    old_timespec32 t = {0, 100 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

} // namespace

int main(int, char **, char **)
{
    // R from the clock: a different prefix on each boot without waiting for entropy.
    __kernel_timespec now = {};
    CHECK_EQ(clock_gettime(1, &now), 0l);
    // The product wraps at 32 bits and its two top bytes are used, since low bits of the clock
    // reading spread upwards. A reading of 1 ns would give R = 9e37.
    unsigned mix = unsigned(now.tv_nsec) * 2654435761u;
    R[0] = static_cast<unsigned char>(mix >> 24);
    R[1] = static_cast<unsigned char>(mix >> 16);
    // Must come before the first look at if_inet6 and the settings, which live under /proc.
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    long fd = nl_socket();

    // The last field is the mask of flags to change; with IFF_UP alone in it, the device's other
    // flags stay as they are.
    ifinfomsg up = {0, 0, 0, 1, IFF_UP, IFF_UP};
    request q(RTM_NEWLINK, NLM_F_ACK, &up, sizeof(up));
    CHECK_EQ(ask(fd, q, "newlink lo up"), 0);

    // The loopback address.
    unsigned char lo6[16] = {};
    lo6[15] = 1;
    char line[128];
    CHECK(if_inet6_line(lo6, line, sizeof(line)));
    printf("ipv6_addrconf: if_inet6 [%s]\n", line);
    route_seen lr = find_route(fd, lo6, 128);
    printf("ipv6_addrconf: ::1/128 routes=%d table=%u type=%u oif=%u\n", lr.count, lr.table, lr.type, lr.oif);

    // A global address on lo: permanent at once (no probes on loopback).
    unsigned char a1[16], pfx[16], a2[16];
    addr_of(a1, 0, 1);
    addr_of(pfx, 0, 0);
    addr_of(a2, 0, 2);
    CHECK_EQ(addr_request(fd, RTM_NEWADDR, F_CREATE | F_EXCL, 1, 64, a1, nullptr, "newaddr R::1/64"), 0);
    // Duplicate address detection ends on its first run (no probes on loopback): well within
    // the random initial delay of at most one second.
    long fl = addr_flags(fd, a1);
    // At most 20 waits of 100 ms, two seconds in all. The test for fl >= 0 is needed because -1,
    // the address not found, has the tentative bit set too.
    for (int i = 0; i < 20 && fl >= 0 && (fl & IFA_F_TENTATIVE); i++) {
        wait_a_moment();
        fl = addr_flags(fd, a1);
    }
    printf("ipv6_addrconf: R::1 flags=0x%lx\n", fl);
    CHECK(if_inet6_line(a1, line, sizeof(line)));
    // Skipping the 32 address digits keeps the random part out of the printed line.
    printf("ipv6_addrconf: if_inet6 R::1 [%s]\n", line + 32);
    route_seen hr = find_route(fd, a1, 128);
    printf("ipv6_addrconf: R::1/128 routes=%d table=%u type=%u oif=%u\n", hr.count, hr.table, hr.type, hr.oif);
    route_seen pr = find_route(fd, pfx, 64);
    printf("ipv6_addrconf: R::/64 routes=%d table=%u type=%u oif=%u\n", pr.count, pr.table, pr.type, pr.oif);
    addr_request(fd, RTM_NEWADDR, F_CREATE | F_EXCL, 1, 64, a1, nullptr, "newaddr R::1/64 again");

    // Preferred lifetime 0: deprecated.
    unsigned pv[2] = {0, 100};
    CHECK_EQ(addr_request(fd, RTM_NEWADDR, F_CREATE | F_EXCL, 1, 64, a2, pv, "newaddr R::2/64 preferred 0"), 0);
    printf("ipv6_addrconf: R::2 deprecated=%s\n", (addr_flags(fd, a2) & IFA_F_DEPRECATED) ? "yes" : "no");

    // Malformed address requests.
    unsigned char a3[16];
    addr_of(a3, 0, 3);
    addr_request(fd, RTM_NEWADDR, F_CREATE, 1, 129, a3, nullptr, "newaddr prefix length 129");
    addr_request(fd, RTM_NEWADDR, F_CREATE, 1, 64, nullptr, nullptr, "newaddr without address");
    // Preferred 100 exceeds valid 50, while an address cannot stay preferred after it has ceased
    // to be valid.
    unsigned bad_lft[2] = {100, 50};
    addr_request(fd, RTM_NEWADDR, F_CREATE, 1, 64, a1, bad_lft, "newaddr preferred above valid");
    addr_request(fd, RTM_NEWADDR, F_CREATE, 77, 64, a1, nullptr, "newaddr on device 77");

    // A route through lo, and the route-get of an address in it.
    unsigned char net1[16], in1[16];
    addr_of(net1, 1, 0);
    addr_of(in1, 1, 5);
    CHECK_EQ(route_request(fd, RTM_NEWROUTE, {net1, 64, RTN_UNICAST, 1, nullptr}, "newroute R:1::/64 dev lo"), 0);
    route_seen nr = find_route(fd, net1, 64);
    printf("ipv6_addrconf: R:1::/64 routes=%d table=%u\n", nr.count, nr.table);
    // R:1::5 is covered by the /64 just added and is not itself assigned. Both R::1 and R::2 are
    // on lo, but source selection avoids deprecated addresses, so R::1 is the one compared.
    got_route g = route_get(fd, in1);
    printf("ipv6_addrconf: get R:1::5 err=%d oif=%u source_is_R::1=%s\n", g.err, g.oif,
           g.has_prefsrc && !memcmp(g.prefsrc, a1, 16) ? "yes" : "no");

    // Unreachable without a device.
    unsigned char net2[16], in2[16];
    addr_of(net2, 2, 0);
    addr_of(in2, 2, 9);
    CHECK_EQ(route_request(fd, RTM_NEWROUTE, {net2, 64, RTN_UNREACHABLE, 0, nullptr}, "newroute unreachable R:2::/64"), 0);
    route_seen ur = find_route(fd, net2, 64);
    printf("ipv6_addrconf: R:2::/64 routes=%d type=%u oif=%u\n", ur.count, ur.type, ur.oif);
    printf("ipv6_addrconf: get R:2::9 err=%d\n", route_get(fd, in2).err);

    // Refused routes.
    unsigned char net3[16];
    addr_of(net3, 3, 0);
    // net3 has not been routed before, so an existing route cannot be the cause of the refusal.
    route_request(fd, RTM_NEWROUTE, {net3, 64, RTN_UNICAST, 1, a1}, "newroute via our own address");
    route_request(fd, RTM_NEWROUTE, {nullptr, 129, RTN_UNICAST, 1, nullptr}, "newroute destination length 129");
    route_request(fd, RTM_NEWROUTE, {net3, 64, RTN_UNICAST, 77, nullptr}, "newroute on device 77");

    // Deleting R::1 and R::2 takes the shared prefix route; R::1 first leaves it to R::2.
    CHECK_EQ(addr_request(fd, RTM_DELADDR, 0, 1, 64, a1, nullptr, "deladdr R::1/64"), 0);
    printf("ipv6_addrconf: after deleting R::1 prefix routes=%d\n", find_route(fd, pfx, 64).count);
    CHECK_EQ(addr_request(fd, RTM_DELADDR, 0, 1, 64, a2, nullptr, "deladdr R::2/64"), 0);
    // Each find_route runs a complete dump and returns its result by value, so the two calls may
    // be evaluated in either order despite the shared receive buffer.
    printf("ipv6_addrconf: after deleting R::2 prefix routes=%d host routes=%d\n", find_route(fd, pfx, 64).count,
           find_route(fd, a1, 128).count);
    addr_request(fd, RTM_DELADDR, 0, 1, 64, a1, nullptr, "deladdr R::1/64 again");

    // The label table.
    unsigned char lh[12] = {AF6};
    int labels = dump(fd, RTM_GETADDRLABEL, lh, sizeof(lh), [&](const nlmsghdr &h, const char *p, unsigned len) {
        if (h.nlmsg_type != RTM_NEWADDRLABEL)
            return;
        unsigned n = 0;
        const char *a = attr_of(p, len, 12, 1, &n);
        const char *l = attr_of(p, len, 12, 2, nullptr);
        unsigned label = 0;
        if (l)
            memcpy(&label, l, 4);
        // Eight groups of four digits and seven colons make 39 characters, well within text. The
        // casts matter where char is signed: a byte such as 0xfe would otherwise print as
        // fffffffe.
        char text[64] = "";
        unsigned at = 0;
        for (int i = 0; a && n == 16 && i < 16; i += 2)
            at += unsigned(snprintf(text + at, sizeof(text) - at, "%s%02x%02x", i ? ":" : "", (unsigned char)a[i],
                                    (unsigned char)a[i + 1]));
        printf("ipv6_addrconf: label %s/%u %u\n", text, (unsigned char)p[2], label);
    });
    printf("ipv6_addrconf: %d labels\n", labels);
    unsigned char bad_label[12] = {AF6, 0, 129};
    request lq(RTM_NEWADDRLABEL, NLM_F_ACK | F_CREATE, bad_label, sizeof(bad_label));
    lq.add(1, a1, 16);
    lq.add_u32(2, 100);
    ask(fd, lq, "newaddrlabel prefix length 129");
    // The prefix length is valid this time, which leaves the label value as the point under test.
    unsigned char dflt_label[12] = {AF6, 0, 64};
    request lq2(RTM_NEWADDRLABEL, NLM_F_ACK | F_CREATE, dflt_label, sizeof(dflt_label));
    lq2.add(1, a1, 16);
    lq2.add_u32(2, 0xffffffffu);
    ask(fd, lq2, "newaddrlabel label 0xffffffff");

    // Settings.
    const char *dirs[] = {"/proc/sys/net/ipv6/conf/all/forwarding", "/proc/sys/net/ipv6/conf/default/forwarding",
                          "/proc/sys/net/ipv6/conf/lo/forwarding"};
    for (const char *d : dirs) {
        long err;
        const char *t = read_file(d, &err);
        // The file's text brings its own newline, so the fallback has to carry one as well.
        printf("ipv6_addrconf: %s = %s", d, t ? t : "(none)\n");
    }
    long err;
    // The returned text is ignored; the error code is what gets printed, and it would be 0 if the
    // read succeeded.
    read_file("/proc/sys/net/ipv6/conf/lo/stable_secret", &err);
    printf("ipv6_addrconf: read lo stable_secret = %ld\n", err);
    long f = open("/proc/sys/net/ipv6/conf/lo/stable_secret", 1);
    CHECK(f >= 0);
    // The second \"::\" and the letters both make this unparsable as an IPv6 address. The 9 bytes
    // include the newline but not the terminator.
    printf("ipv6_addrconf: write not-an-address = %ld\n", write(int(f), "zz::1::2\n", 9));
    close(int(f));
    f = open("/proc/sys/net/ipv6/conf/lo/addr_gen_mode", 1);
    CHECK(f >= 0);
    printf("ipv6_addrconf: write addr_gen_mode 4 = %ld\n", write(int(f), "4\n", 2));
    close(int(f));
    wait_a_moment();

    check_summary("ipv6_addrconf");
    // The return below is reached only if the power-off call comes back.
    rt_power_off();
    return 1;
}
