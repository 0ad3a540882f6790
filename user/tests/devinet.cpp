// IPv4 addresses and device configuration from user space, as /init: the 33 settings of
// "all", "default" and "lo" under /proc/sys/net/ipv4/conf with their defaults, a "default"
// write reaching lo's never-written value, the ip_forward switch, a netconf get for "all";
// then lo brought up gets exactly 127.0.0.1/8 with its local and broadcast routes, a random
// 10.x.y.z/L added to lo brings its three routes, a second address of the subnet is secondary
// with only its local route, the refusals and their texts, promotion on delete, deprecation
// and the lifetime clamp.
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

#include "slurp.h"

namespace {

constexpr unsigned IFF_UP = 0x1;
// The values of NLM_F_CREATE and NLM_F_REPLACE as unsigned short, ready to be ORed into the 16-bit
// flags field that request takes.
constexpr unsigned short F_CREATE = 0x400, F_REPLACE = 0x100;

// The 33 settings with their "all" and "default" values.
struct setting {
    const char *name;
    // The dflt column also serves as the expectation for "lo", apart from the two exceptions made
    // in check_directory.
    int all, dflt;
};
// The order of the rows is free, because check_directory matches entries by name. A row added or
// removed changes NSETTINGS and with it the number of files each directory must hold.
constexpr setting settings[] = {{"forwarding", 0, 0},
                                {"mc_forwarding", 0, 0},
                                {"bc_forwarding", 0, 0},
                                {"accept_redirects", 1, 1},
                                {"secure_redirects", 1, 1},
                                {"shared_media", 1, 1},
                                {"rp_filter", 0, 0},
                                {"send_redirects", 1, 1},
                                {"accept_source_route", 0, 1},
                                {"accept_local", 0, 0},
                                {"src_valid_mark", 0, 0},
                                {"proxy_arp", 0, 0},
                                {"medium_id", 0, 0},
                                {"bootp_relay", 0, 0},
                                {"log_martians", 0, 0},
                                {"tag", 0, 0},
                                {"arp_filter", 0, 0},
                                {"arp_announce", 0, 0},
                                {"arp_ignore", 0, 0},
                                {"arp_accept", 0, 0},
                                {"arp_notify", 0, 0},
                                {"arp_evict_nocarrier", 1, 1},
                                {"proxy_arp_pvlan", 0, 0},
                                {"force_igmp_version", 0, 0},
                                {"igmpv2_unsolicited_report_interval", 10000, 10000},
                                {"igmpv3_unsolicited_report_interval", 1000, 1000},
                                {"ignore_routes_with_linkdown", 0, 0},
                                {"drop_gratuitous_arp", 0, 0},
                                {"disable_xfrm", 0, 0},
                                {"disable_policy", 0, 0},
                                {"promote_secondaries", 0, 0},
                                {"route_localnet", 0, 0},
                                {"drop_unicast_in_l2_multicast", 0, 0}};
constexpr int NSETTINGS = int(sizeof(settings) / sizeof(settings[0]));

// Parsing stops at the first character that is not a digit, so the newline ending a proc file is
// ignored: "-1\n" gives -1 and "10000\n" gives 10000. Text without digits gives 0.
long atol_(const char *p)
{
    long sign = 1, v = 0;
    if (*p == '-') {
        sign = -1;
        p++;
    }
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return sign * v;
}

// A setting that cannot be read yields -999999, a number no row of the table expects, so a missing
// file is counted as a wrong value and is not mistaken for 0.
long conf_value(const char *dir, const char *name)
{
    char path[128], buf[64];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s/%s", dir, name);
    if (slurp(path, buf, sizeof buf) < 0)
        return -999999;
    return atol_(buf);
}

// Hands back the result of write_text; callers take a value above zero as success.
long conf_put(const char *dir, const char *name, const char *text)
{
    char path[128];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s/%s", dir, name);
    return write_text(path, text);
}

// The entries of one configuration directory: how many, and how many are not settings.
void check_directory(const char *dir)
{
    // Works in two passes: the first lists the directory and matches names against the table, the
    // second reads each table entry by its path. A missing setting therefore shows up twice, as a
    // lower count and as a wrong value.
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s", dir);
    long fd = open(path, O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0);
    int count = 0, extra = 0;
    // The records are read in place through a dirent64 pointer, so the buffer needs the alignment
    // of its 64-bit fields.
    alignas(8) char buf[4096];
    for (;;) {
        long got = getdents64(int(fd), buf, sizeof buf);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            // The offset moves on before the name is tested; otherwise the continue for "." and
            // ".." would look at the same record forever.
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            bool known = false;
            for (const auto &s : settings)
                known = known || !strcmp(s.name, d->d_name);
            known ? count++ : extra++;
        }
    }
    close(int(fd));
    int wrong = 0;
    for (const auto &s : settings) {
        long want = !strcmp(dir, "all") ? s.all : s.dflt;
        // The loopback device differs from the "default" column in these two settings only: both
        // are 1 on lo although "default" has 0.
        if (!strcmp(dir, "lo") && (!strcmp(s.name, "disable_policy") || !strcmp(s.name, "disable_xfrm")))
            want = 1;
        long got = conf_value(dir, s.name);
        if (got != want) {
            printf("devinet: %s/%s is %ld, expected %ld\n", dir, s.name, got, want);
            wrong++;
        }
    }
    // Names outside the table are reported in this line but do not fail the test; only the count
    // and the values are checked below.
    printf("devinet: conf/%s has %d of %d settings, %d other, %d wrong\n", dir, count, NSETTINGS, extra, wrong);
    CHECK_EQ(count, NSETTINGS);
    CHECK_EQ(wrong, 0);
}

// Opens the one route netlink socket that the whole test shares. Binding with port 0 lets the
// kernel choose the port id, and NETLINK_EXT_ACK makes acknowledgements carry the attributes from
// which read_ack takes the error text.
long nl_socket()
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_bind, fd, long(&a), sizeof(a)), 0l);
    int one = 1;
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, long(&one), sizeof(one)), 0l);
    return fd;
}

// Builds one netlink message: the constructor lays down the header and the fixed part, add appends
// attributes, and send fills in the total length. The len member is the offset at which the next
// attribute goes and stays a multiple of 4.
struct request {
    unsigned len;
    alignas(4) char buf[512];
    request(unsigned short type, unsigned short flags, const void *fixed, unsigned fixed_len)
    {
        memset(buf, 0, sizeof(buf));
        // The length is left 0 until send knows it. The sequence number is the same for each
        // request and no reader compares it, so a reply must be consumed before the next request
        // goes out.
        nlmsghdr h = {0, type, static_cast<unsigned short>(NLM_F_REQUEST | flags), 7, 0};
        memcpy(buf, &h, sizeof(h));
        memcpy(buf + sizeof(h), fixed, fixed_len);
        // The fixed part is padded to 4 bytes because attributes start aligned. A one-byte
        // rtgenmsg gives 16 + 4 = 20, an 8-byte ifaddrmsg gives 16 + 8 = 24.
        len = unsigned(sizeof(h)) + ((fixed_len + 3u) & ~3u);
    }
    void add(unsigned short type, const void *data, unsigned n)
    {
        // The length stored in the attribute covers its 4-byte header and the data but not the
        // padding, while len advances by the rounded size. The padding bytes are already zero from
        // the constructor's memset.
        unsigned short alen = static_cast<unsigned short>(4 + n);
        memcpy(buf + len, &alen, 2);
        memcpy(buf + len + 2, &type, 2);
        memcpy(buf + len + 4, data, n);
        len += (alen + 3u) & ~3u;
    }
    void add_u32(unsigned short type, unsigned v) { add(type, &v, 4); }
    long send(long fd)
    {
        // The message length is the first field of nlmsghdr, so it is patched in at offset 0.
        // Anything added after this would not be counted.
        memcpy(buf, &len, 4);
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), long(len), 0, long(&kernel), sizeof(kernel));
    }
};

struct reply {
    long len;
    alignas(4) char buf[32768];
};
// Shared by read_ack, dump and the netconf query, each receive overwriting the last. A pointer
// into it is good only until the next receive, so a callback given to dump must not send a request
// of its own through ask.
reply r;

// Reads until the acknowledgement: its error and text.
int read_ack(long fd, char *msg, unsigned msg_size)
{
    // The text stays empty when the acknowledgement brings no message, as a plain success usually
    // does.
    msg[0] = 0;
    for (;;) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
        CHECK(r.len >= long(sizeof(nlmsghdr)));
        // A failed or short receive ends here, before the header is copied, with a number outside
        // the range of kernel error codes.
        if (r.len < long(sizeof(nlmsghdr)))
            return -9999;
        nlmsghdr h;
        memcpy(&h, r.buf, sizeof(h));
        // Other message types are dropped and the wait goes on. A request that succeeds without
        // NLM_F_ACK gets no such message, and this loop would then block.
        if (h.nlmsg_type != NLMSG_ERROR)
            continue;
        int err;
        // Zero is a plain acknowledgement; a failure is a negative error number.
        memcpy(&err, r.buf + sizeof(h), 4);
        nlmsghdr req;
        memcpy(&req, r.buf + sizeof(h) + 4, sizeof(req));
        // The attributes follow the echoed request. When it is capped only its header is echoed,
        // so they begin at 16 + 4 + 16 = 36; otherwise the whole padded request is there, and one
        // of 32 bytes puts them at 16 + 4 + 32 = 52.
        unsigned at = unsigned(sizeof(h)) + 4 +
                      ((h.nlmsg_flags & NLM_F_CAPPED) ? unsigned(sizeof(req)) : ((req.nlmsg_len + 3u) & ~3u));
        while (at + 4 <= h.nlmsg_len) {
            unsigned short alen, type;
            memcpy(&alen, r.buf + at, 2);
            memcpy(&type, r.buf + at + 2, 2);
            if (alen < 4 || at + alen > h.nlmsg_len)
                break;
            // The strict comparison leaves room for the terminator. A text that does not fit is
            // left out whole, not cut short.
            if (type == NLMSGERR_ATTR_MSG && alen - 4u < msg_size) {
                memcpy(msg, r.buf + at + 4, alen - 4u);
                msg[alen - 4] = 0;
            }
            at += (alen + 3u) & ~3u;
        }
        return err;
    }
}

// Prints the outcome as well as returning it, so a caller that only wants the refusal text in the
// output can ignore the result.
int ask(long fd, request &q, const char *what)
{
    CHECK(q.send(fd) > 0);
    char msg[128];
    int err = read_ack(fd, msg, sizeof(msg));
    printf("devinet: %s = %d \"%s\"\n", what, err, msg);
    return err;
}

// An IPv4 address in network order from its host-order value.
unsigned net_of(unsigned host)
{
    // The bytes are stored most significant first by shifting, which gives network order whatever
    // the byte order of the machine: 0x7f000001 becomes 7f 00 00 01.
    unsigned char b[4] = {static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
                          static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
    unsigned v;
    memcpy(&v, b, 4);
    return v;
}
unsigned host_of(unsigned net)
{
    unsigned char b[4];
    memcpy(b, &net, 4);
    return unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | b[3];
}

// Sends only IFA_LOCAL, with IFA_CACHEINFO when lifetimes are given. The prefix length is not
// tested here, so that an invalid one such as 33 reaches the kernel and is refused there.
int add_addr(long fd, unsigned host, int plen, const char *what, unsigned short flags = F_CREATE, int scope = 0,
             const ifa_cacheinfo *ci = nullptr)
{
    // Family 2 is IPv4 and the last field is interface index 1, the same index lo_addresses
    // filters on.
    ifaddrmsg m = {2, static_cast<unsigned char>(plen), 0, static_cast<unsigned char>(scope), 1};
    request q(RTM_NEWADDR, static_cast<unsigned short>(NLM_F_ACK | flags), &m, sizeof(m));
    q.add_u32(IFA_LOCAL, net_of(host));
    if (ci)
        q.add(IFA_CACHEINFO, ci, sizeof(*ci));
    return ask(fd, q, what);
}

int del_addr(long fd, unsigned host, int plen, const char *what)
{
    ifaddrmsg m = {2, static_cast<unsigned char>(plen), 0, 0, 1};
    request q(RTM_DELADDR, NLM_F_ACK, &m, sizeof(m));
    q.add_u32(IFA_LOCAL, net_of(host));
    return ask(fd, q, what);
}

// Walks the messages of a dump to its end, handing each to fn.
template <typename F> void dump(long fd, unsigned short type, const void *fixed, unsigned fixed_len, F fn)
{
    // The dump is read up to its end message so that nothing of it remains queued on the socket
    // for the next read_ack or dump to trip over.
    request q(type, NLM_F_DUMP, fixed, fixed_len);
    CHECK(q.send(fd) > 0);
    for (;;) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
        CHECK(r.len > 0);
        if (r.len <= 0)
            return;
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            // A length smaller than the header, or one running past the received bytes, ends the
            // walk, since the next message could not be located.
            if (h.nlmsg_len < sizeof(nlmsghdr) || at + long(h.nlmsg_len) > r.len)
                return;
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR)
                return;
            // The callback gets an aligned copy of the header and a pointer to the raw message
            // inside r, whose attributes it walks itself.
            fn(h, r.buf + at);
            at += (h.nlmsg_len + 3u) & ~3u;
        }
    }
}

// The address is held in host order, so it compares directly with the constants and computed
// addresses in main.
struct addr_info {
    unsigned local, flags, preferred, valid;
    int plen, scope;
    char label[16];
};

// The IPv4 addresses of index 1 in dump order.
int lo_addresses(long fd, addr_info *out, int max)
{
    int n = 0;
    rtgenmsg g = {2};
    dump(fd, RTM_GETADDR, &g, sizeof(g), [&](const nlmsghdr &h, const char *m) {
        ifaddrmsg ifm;
        memcpy(&ifm, m + sizeof(h), sizeof(ifm));
        // Surplus entries and other interfaces are skipped by returning from the callback only;
        // dump still drains the rest of the reply.
        if (ifm.ifa_index != 1 || n >= max)
            return;
        // Zeroing gives absent attributes the value 0 and keeps the label terminated, because at
        // most 15 of its 16 bytes are filled below.
        addr_info a = {};
        a.plen = ifm.ifa_prefixlen;
        a.scope = ifm.ifa_scope;
        for (unsigned at = unsigned(sizeof(h) + sizeof(ifm)); at + 4 <= h.nlmsg_len;) {
            unsigned short alen, type;
            memcpy(&alen, m + at, 2);
            memcpy(&type, m + at + 2, 2);
            if (alen < 4)
                break;
            if (type == IFA_LOCAL)
                memcpy(&a.local, m + at + 4, 4);
            else if (type == IFA_FLAGS)
                memcpy(&a.flags, m + at + 4, 4);
            else if (type == IFA_LABEL)
                memcpy(a.label, m + at + 4, alen - 4u < 15 ? alen - 4u : 15);
            else if (type == IFA_CACHEINFO) {
                ifa_cacheinfo ci;
                memcpy(&ci, m + at + 4, sizeof(ci));
                a.preferred = ci.ifa_prefered;
                a.valid = ci.ifa_valid;
            }
            at += (alen + 3u) & ~3u;
        }
        a.local = host_of(a.local);
        out[n++] = a;
    });
    return n;
}

struct route_info {
    unsigned dst;
    int len, type, table;
};

int routes(long fd, route_info *out, int max)
{
    int n = 0;
    rtmsg m = {};
    m.rtm_family = 2;
    dump(fd, RTM_GETROUTE, &m, sizeof(m), [&](const nlmsghdr &h, const char *p) {
        rtmsg rm;
        memcpy(&rm, p + sizeof(h), sizeof(rm));
        if (n >= max)
            return;
        // The 8-bit table number of the header is only a starting value, replaced by the 32-bit
        // RTA_TABLE when that is present. A route without RTA_DST, such as a default route, keeps
        // destination 0.
        route_info ri = {0, rm.rtm_dst_len, rm.rtm_type, rm.rtm_table};
        for (unsigned at = unsigned(sizeof(h) + sizeof(rm)); at + 4 <= h.nlmsg_len;) {
            unsigned short alen, type;
            memcpy(&alen, p + at, 2);
            memcpy(&type, p + at + 2, 2);
            if (alen < 4)
                break;
            if (type == RTA_DST)
                memcpy(&ri.dst, p + at + 4, 4);
            else if (type == RTA_TABLE)
                memcpy(&ri.table, p + at + 4, 4);
            at += (alen + 3u) & ~3u;
        }
        ri.dst = host_of(ri.dst);
        out[n++] = ri;
    });
    return n;
}

// The latest route dump, which has_route searches. It does not follow changes by itself: main must
// call routes again after altering an address and before asking about a route.
route_info rt[256];
int nrt;

// The table is not compared, so a match in whichever routing table counts.
bool has_route(unsigned dst, int len, int type)
{
    for (int i = 0; i < nrt; i++)
        if (rt[i].dst == dst && rt[i].len == len && rt[i].type == type)
            return true;
    return false;
}

const char *yn(bool b) { return b ? "yes" : "no"; }

unsigned random_u32()
{
    unsigned v = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&v), sizeof v, 4), long(sizeof v));
    return v;
}

// The three directories are compared first because the table describes untouched defaults; the
// writes that follow would upset it. Each switch is put back to 0 before the function ends.
void check_settings(long fd)
{
    check_directory("all");
    check_directory("default");
    check_directory("lo");
    printf("devinet: accept_source_route all=%ld default=%ld lo=%ld\n", conf_value("all", "accept_source_route"),
           conf_value("default", "accept_source_route"), conf_value("lo", "accept_source_route"));
    printf("devinet: lo disable_policy=%ld\n", conf_value("lo", "disable_policy"));

    // A "default" write reaches lo, which never wrote its own value.
    CHECK(conf_put("default", "rp_filter", "1") > 0);
    printf("devinet: after default/rp_filter=1 lo/rp_filter=%ld\n", conf_value("lo", "rp_filter"));
    // Restores the table's value so that lo, which still follows "default", is back at 0 as well.
    CHECK(conf_put("default", "rp_filter", "0") > 0);

    // The forwarding switch.
    CHECK(write_text("/proc/sys/net/ipv4/ip_forward", "1") > 0);
    printf("devinet: after ip_forward=1 all/forwarding=%ld lo/forwarding=%ld all/accept_redirects=%ld\n",
           conf_value("all", "forwarding"), conf_value("lo", "forwarding"), conf_value("all", "accept_redirects"));
    CHECK(write_text("/proc/sys/net/ipv4/ip_forward", "0") > 0);
    printf("devinet: after ip_forward=0 all/forwarding=%ld all/accept_redirects=%ld\n",
           conf_value("all", "forwarding"), conf_value("all", "accept_redirects"));

    // A netconf get for "all": the attribute order.
    netconfmsg ncm = {2};
    // No acknowledgement is requested, so the reply is taken with a single receive below instead
    // of through read_ack, which would discard it and keep waiting.
    request q(RTM_GETNETCONF, 0, &ncm, sizeof(ncm));
    // Index -1 stands for the "all" configuration and not for a device.
    q.add_u32(NETCONFA_IFINDEX, unsigned(-1));
    CHECK(q.send(fd) > 0);
    r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
    char order[64] = "";
    nlmsghdr h;
    memcpy(&h, r.buf, sizeof(h));
    if (r.len > long(sizeof(h)) && h.nlmsg_type == RTM_NEWNETCONF) {
        // The one-byte netconfmsg is padded to 4, so the first attribute lies at 16 + 4 = 20.
        // Types are collected in the order they arrive, for example 1 then 2 as "1,2".
        for (unsigned at = unsigned(sizeof(h)) + 4; at + 4 <= h.nlmsg_len;) {
            unsigned short alen, type;
            memcpy(&alen, r.buf + at, 2);
            memcpy(&type, r.buf + at + 2, 2);
            if (alen < 4)
                break;
            char one[8];
            snprintf(one, sizeof one, "%s%u", order[0] ? "," : "", unsigned(type));
            strcat(order, one);
            at += (alen + 3u) & ~3u;
        }
    }
    printf("devinet: netconf get -1 type %u attributes %s\n", unsigned(h.nlmsg_type), order);
}

} // namespace

int main(int, char **, char **)
{
    // This has to come first: check_settings reads and writes its values through /proc/sys.
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    long fd = nl_socket();
    check_settings(fd);

    // lo up: exactly 127.0.0.1/8, host scope, labelled "lo".
    ifinfomsg up = {0, 0, 0, 1, IFF_UP, IFF_UP};
    // IFF_UP stands in both the flags and the change mask, so the request alters that bit and
    // leaves the other flags of the interface alone.
    request q(RTM_NEWLINK, NLM_F_ACK, &up, sizeof(up));
    CHECK_EQ(ask(fd, q, "lo up"), 0);
    addr_info a[16];
    int n = lo_addresses(fd, a, 16);
    printf("devinet: lo has %d address(es)\n", n);
    if (n >= 1)
        printf("devinet: lo address %u.%u.%u.%u/%d scope %d label \"%s\" flags 0x%x\n", a[0].local >> 24,
               (a[0].local >> 16) & 255, (a[0].local >> 8) & 255, a[0].local & 255, a[0].plen, a[0].scope, a[0].label,
               a[0].flags);
    nrt = routes(fd, rt, 256);
    printf("devinet: route local 127.0.0.1/32 %s, local 127.0.0.0/8 %s, broadcast 127.255.255.255/32 %s\n",
           yn(has_route(0x7f000001u, 32, RTN_LOCAL)), yn(has_route(0x7f000000u, 8, RTN_LOCAL)),
           yn(has_route(0x7fffffffu, 32, RTN_BROADCAST)));

    // A random 10.x.y.z/L: its local route, its prefix route, its broadcast route.
    unsigned rnd = random_u32();
    // The length lies between 8 and 29. A remainder of 21 gives /29, whose six usable host
    // addresses still leave room for the three distinct ones chosen below.
    int plen = 8 + int(rnd % 22);
    // The shift runs from 3 to 24 and so stays below the width of the type; /24 gives 0xffffff00.
    unsigned mask = ~0u << (32 - plen);
    unsigned addr = (0x0a000000u | (random_u32() & 0x00ffffffu));
    // Neither the subnet's first nor its last address.
    if ((addr & ~mask) == 0 || (addr & ~mask) == ~mask)
        addr ^= 2;
    // The next host of the same subnet, with the carry masked off so that it cannot leave the
    // subnet. In a /29 with host part 6 the next is 7, the last address, so the line below falls
    // back to 5.
    unsigned second = (addr & mask) | ((addr + 1) & ~mask);
    if (second == addr || (second & ~mask) == ~mask || (second & ~mask) == 0)
        second = (addr & mask) | ((addr - 1) & ~mask);
    printf("devinet: chose %u.%u.%u.%u/%d and %u.%u.%u.%u\n", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255,
           addr & 255, plen, second >> 24, (second >> 16) & 255, (second >> 8) & 255, second & 255);
    CHECK_EQ(add_addr(fd, addr, plen, "add random"), 0);
    nrt = routes(fd, rt, 256);
    // The prefix route is looked up as RTN_LOCAL because the addresses of a prefix on the loopback
    // device are all local.
    printf("devinet: random local route %s, prefix route %s, broadcast route %s\n", yn(has_route(addr, 32, RTN_LOCAL)),
           yn(has_route(addr & mask, plen, RTN_LOCAL)), yn(has_route(addr | ~mask, 32, RTN_BROADCAST)));

    // A second address of the subnet: secondary, with only its local route.
    int before = nrt;
    CHECK_EQ(add_addr(fd, second, plen, "add second"), 0);
    nrt = routes(fd, rt, 256);
    n = lo_addresses(fd, a, 16);
    // Stays 0xffff in the output if the second address does not appear in the dump at all.
    unsigned second_flags = 0xffff;
    for (int i = 0; i < n; i++)
        if (a[i].local == second)
            second_flags = a[i].flags;
    printf("devinet: second flags 0x%x, its local route %s, routes added %d\n", second_flags,
           yn(has_route(second, 32, RTN_LOCAL)), nrt - before);

    // Refusals.
    add_addr(fd, second, plen, "add second again");
    // Steps by 3 to miss both earlier addresses, stepping back when that lands on a reserved or
    // used one. In a /29 with host part 4, second is 5 and 7 is the last address, so third becomes
    // 1.
    unsigned third = (addr & mask) | ((addr + 3) & ~mask);
    if (third == addr || third == second || (third & ~mask) == ~mask || (third & ~mask) == 0)
        third = (addr & mask) | ((addr - 3) & ~mask);
    // The results of these refusals are not checked, only printed by ask with the kernel's text.
    // The scope differs from the 0 that the subnet's other addresses have.
    add_addr(fd, third, plen, "add third with scope link", F_CREATE, 253);
    add_addr(fd, second, 33, "add with prefix 33");
    del_addr(fd, 0x0b000001u, 8, "delete absent");

    // Promotion: with promote_secondaries 1 the secondary takes over.
    CHECK(conf_put("lo", "promote_secondaries", "1") > 0);
    // The setting must already be 1 at this point; with 0, deleting a primary address takes the
    // secondaries of its subnet with it.
    CHECK_EQ(del_addr(fd, addr, plen, "delete primary"), 0);
    n = lo_addresses(fd, a, 16);
    // The two flags start from opposite ends: promotion needs the second address to be seen
    // without IFA_F_SECONDARY, while one sighting of the old primary is enough to disprove its
    // removal.
    bool promoted = false, primary_gone = true;
    for (int i = 0; i < n; i++) {
        if (a[i].local == second && !(a[i].flags & IFA_F_SECONDARY))
            promoted = true;
        if (a[i].local == addr)
            primary_gone = false;
    }
    printf("devinet: after delete primary gone %s, second promoted %s\n", yn(primary_gone), yn(promoted));

    // Lifetimes: preferred 0 gives a deprecated address; long ones are clamped.
    ifa_cacheinfo dep = {0, 600, 0, 0};
    CHECK_EQ(add_addr(fd, 0xac100001u, 16, "add preferred 0", F_CREATE, 0, &dep), 0);
    // Both lifetimes are finite, as only 0xffffffff means forever, yet far above the limit of
    // 2147483 seconds that is tested at the end.
    ifa_cacheinfo longl = {3000000000u, 4000000000u, 0, 0};
    CHECK_EQ(add_addr(fd, 0xac110001u, 16, "add long lifetimes", F_CREATE, 0, &longl), 0);
    // The address exists by now, and without F_REPLACE the request would be refused as a
    // duplicate.
    CHECK_EQ(add_addr(fd, 0xac100001u, 16, "replace lifetimes", F_CREATE | F_REPLACE, 0, &dep), 0);
    n = lo_addresses(fd, a, 16);
    for (int i = 0; i < n; i++) {
        if (a[i].local == 0xac100001u)
            printf("devinet: preferred-0 address deprecated %s\n", yn(a[i].flags & IFA_F_DEPRECATED));
        // The remaining lifetime counts down between the add and the dump, so the valid time may
        // be up to 10 seconds below the limit: 2147480 still passes, 2147000 does not.
        if (a[i].local == 0xac110001u)
            printf("devinet: long lifetimes within 2147483: preferred %s valid %s\n", yn(a[i].preferred <= 2147483u),
                   yn(a[i].valid <= 2147483u && a[i].valid + 10 >= 2147483u));
    }

    check_summary("devinet");
    // As /init there is no parent to receive a status, so the summary's result is not used and the
    // return is reached only if powering off comes back.
    rt_power_off();
    return 1;
}
