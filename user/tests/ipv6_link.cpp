// IPv6 on a link from user space, as /init (raw sockets of next header 253 do the joins): "lo"
// is brought up and /proc/net/igmp6 lists its all-nodes groups (ff01::1 and ff02::1); a socket
// joins ff05::R (R random) on index 1 and the group appears with one user, a second join is refused with -EADDRINUSE, a non-multicast group
// with -EINVAL, and leaving removes the group; a source filter of two sources shows both in
// /proc/net/mcfilter6 and one of 65 sources is refused with -ENOBUFS.  With 2001:db8:R::1/64 on
// lo, joining anycast 2001:db8:R::77 succeeds and /proc/net/anycast6 shows it with one user,
// then two after a second socket's join; joining 2001:db8:R::1 (a unicast address) or ff02::1
// is -EINVAL and 2001:db9::1 -EADDRNOTAVAIL.  /proc/sys/net/ipv6/neigh/default holds the
// neighbour-discovery defaults.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

constexpr int SOL_IPV6_ = 41;
constexpr int IPV6_ADD_MEMBERSHIP_ = 20, IPV6_DROP_MEMBERSHIP_ = 21, IPV6_JOIN_ANYCAST_ = 27;
constexpr int MCAST_JOIN_GROUP_ = 42, MCAST_MSFILTER_ = 48;
constexpr unsigned MCAST_INCLUDE_ = 1;

// The argument of both the multicast and the anycast options: 16 address bytes and then the
// interface index, 20 bytes without padding.
struct ipv6_mreq_ {
    unsigned char addr[16];
    int ifindex;
};

// The 128-byte address record of the group options (the family at byte 0, the IPv6 address
// of a socket address at byte 8).
struct storage {
    unsigned short family;
    // The data starts at byte 2 of the record, so the IPv6 address at byte 8 is data + 6.
    unsigned char data[126];
} __attribute__((aligned(4)));
// The filter request is laid out, and its length computed, with 128 bytes per record.
static_assert(sizeof(storage) == 128);

unsigned random32()
{
    unsigned v = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&v), sizeof(v), 4 /* GRND_INSECURE */), long(sizeof(v)));
    return v;
}

// Returns the open error, or the number of bytes read. A read error ends the loop just as the end
// of the file does, so the caller then gets the text read so far.
long read_file(const char *path, char *text, unsigned long size)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        // One byte stays free for the terminator. Once the buffer is full the requested length is
        // 0, read returns 0 and the loop ends with the text cut at size - 1 bytes.
        long n = read(int(fd), text + total, size - 1 - unsigned(total));
        if (n <= 0)
            break;
        total += n;
    }
    close(int(fd));
    text[total] = 0;
    return total;
}

// An address as the proc files write it: 32 hex digits.
void hex32(const unsigned char *a, char *out)
{
    // Each snprintf writes two digits and a terminator, which the next pair overwrites. The last
    // terminator lands at out[32], so the caller's buffer needs 33 bytes.
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", a[i]);
}

// The line of /proc/net/igmp6 (or anycast6) for index 1 and address a, or null.
const char *find_line(const char *text, const unsigned char *a)
{
    char hex[33];
    hex32(a, hex);
    for (const char *p = text; *p;) {
        const char *e = strchr(p, '\n');
        if (!e)
            break;
        // Index and padded device name fill the first 21 columns, and the 32 address digits follow
        // directly. Comparing the whole prefix keeps the same group on another interface from
        // matching.
        if (!strncmp(p, "1    lo              ", 21) && !strncmp(p + 21, hex, 32))
            return p;
        p = e + 1;
    }
    return nullptr;
}

// The user count of the igmp6 or anycast6 line (the field after the address), or -1.
int users_of(const char *path, const unsigned char *a)
{
    // Shared by all calls and overwritten by each; only the parsed number leaves the function.
    static char text[8192];
    // An unreadable or empty file gives -1 as well, the same result as an address that is not
    // listed.
    if (read_file(path, text, sizeof(text)) <= 0)
        return -1;
    const char *line = find_line(text, a);
    if (!line)
        return -1;
    // Column 54, past the prefix (21), the address (32) and one separator; the loop below skips
    // the padding of a right-aligned count.
    const char *p = line + 21 + 32 + 1;
    while (*p == ' ')
        p++;
    int v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// Sends one request to the kernel and returns the error field of its answer: 0 for success,
// otherwise a negative errno. The request must carry NLM_F_ACK, since a successful one without it
// gets no answer and the receive would block.
long nl_ack(long fd, const void *req, unsigned long len)
{
    // Port id 0 addresses the kernel.
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(req), long(len), 0, long(&kernel), sizeof(kernel)), long(len));
    alignas(4) char buf[512];
    long n = syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
    CHECK(n >= long(sizeof(nlmsghdr) + 4));
    int err;
    // The error code is the first word after the message header. Neither the type nor the sequence
    // number of the answer is compared, so requests on this socket must go one at a time.
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    return err;
}

void lo_up(long fd)
{
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h = {sizeof(req), RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    // Index 1, with the up flag both in the new flags and in the change mask, so that only this
    // one flag is altered.
    req.i = {0, 0, 0, 1, 0x1u, 0x1u};
    CHECK_EQ(nl_ack(fd, &req, sizeof(req)), 0l);
}

void add_address(long fd, const unsigned char *a, unsigned plen)
{
    struct {
        nlmsghdr h;
        ifaddrmsg m;
        unsigned short la_len, la_type;
        unsigned char addr[16];
    } req = {};
    // NLM_F_EXCL turns an address that already exists into an error instead of a silent success.
    req.h = {sizeof(req), RTM_NEWADDR,
             static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL), 2, 0};
    req.m = {AF_INET6, static_cast<unsigned char>(plen), 0, 0, 1};
    // An attribute's length includes its own 4-byte header: 4 + 16 = 20.
    req.la_len = 20;
    req.la_type = IFA_LOCAL;
    memcpy(req.addr, a, 16);
    CHECK_EQ(nl_ack(fd, &req, sizeof(req)), 0l);
}

// RTM_NEWADDR (or RTM_DELADDR) of a /128 on lo with the address flags attribute.
long address_flags(long fd, unsigned short type, const unsigned char *a, unsigned flags)
{
    struct {
        nlmsghdr h;
        ifaddrmsg m;
        unsigned short la_len, la_type;
        unsigned char addr[16];
        unsigned short fa_len, fa_type;
        unsigned fl;
    } req = {};
    unsigned short f = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK);
    // Create and exclusive modify only a new-address request; a delete goes out with just the
    // request and acknowledge flags.
    if (type == RTM_NEWADDR)
        f = static_cast<unsigned short>(f | NLM_F_CREATE | NLM_F_EXCL);
    req.h = {sizeof(req), type, f, 3, 0};
    req.m = {AF_INET6, 128, 0, 0, 1};
    req.la_len = 20;
    req.la_type = IFA_LOCAL;
    memcpy(req.addr, a, 16);
    req.fa_len = 8;
    req.fa_type = IFA_FLAGS;
    // The flags travel in a 32-bit attribute because the flags field of ifaddrmsg is only 8 bits
    // wide, too narrow for IFA_F_MCAUTOJOIN.
    req.fl = flags;
    // The result is returned, not checked here, because auto_join expects one of its calls to
    // fail.
    return nl_ack(fd, &req, sizeof(req));
}

// A multicast address is refused without the auto-join flag; with it the group is joined
// (listed in /proc/net/igmp6) and deleting the address leaves it.
void auto_join(long nl, unsigned r)
{
    // Byte 13 keeps this group apart from the one group_joins builds from the same r: for r =
    // 0x1234 this is ff05::a:1235, the other ff05::1235.
    unsigned char g[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0};
    g[14] = static_cast<unsigned char>(r >> 8);
    g[15] = static_cast<unsigned char>(r | 1);
    // The refused attempt comes first, so the count read after it shows that the failure left no
    // membership behind.
    long plain = address_flags(nl, RTM_NEWADDR, g, 0);
    int before = users_of("/proc/net/igmp6", g);
    long joined = address_flags(nl, RTM_NEWADDR, g, IFA_F_MCAUTOJOIN);
    int users = users_of("/proc/net/igmp6", g);
    long del = address_flags(nl, RTM_DELADDR, g, 0);
    int after = users_of("/proc/net/igmp6", g);
    printf("ipv6_link: multicast address without auto-join = %ld listed %s; with it = %ld users %d; deleted = %ld "
           "listed after %s\n",
           plain, before < 0 ? "no" : "YES", joined, users, del, after < 0 ? "no" : "YES");
    CHECK_EQ(plain, long(-EADDRNOTAVAIL));
    CHECK(before < 0);
    CHECK_EQ(joined, 0l);
    CHECK_EQ(users, 1);
    CHECK_EQ(del, 0l);
    CHECK(after < 0);
}

// Hands back the raw system call result; callers compare it directly with negative errno values.
long set6(long fd, int opt, const void *val, unsigned long len)
{
    return syscall(__NR_setsockopt, fd, SOL_IPV6_, opt, long(val), long(len));
}

// Also used to leave a group, since the drop option takes the same argument. The interface is
// always index 1.
long join(long fd, int opt, const unsigned char *a)
{
    ipv6_mreq_ m;
    memcpy(m.addr, a, 16);
    m.ifindex = 1;
    return set6(fd, opt, &m, sizeof(m));
}

void put_sin6(storage *s, const unsigned char *a)
{
    // Clears port, flow information and scope id along with the unused tail of the record.
    memset(s, 0, sizeof(*s));
    s->family = AF_INET6;
    memcpy(s->data + 6, a, 16);
}

void igmp6_all_nodes()
{
    static const unsigned char ff02_1[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char ff01_1[16] = {0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    int u2 = users_of("/proc/net/igmp6", ff02_1), u1 = users_of("/proc/net/igmp6", ff01_1);
    printf("ipv6_link: igmp6 lo ff02::1 users %d, ff01::1 users %d\n", u2, u1);
    // At least one, not exactly one, so further users of these groups do not fail the test.
    CHECK(u2 >= 1);
    CHECK(u1 >= 1);
}

void group_joins(unsigned r)
{
    unsigned char g[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    g[14] = static_cast<unsigned char>(r >> 8);
    // Setting the low bit keeps the last byte from being zero; r = 0x1234 gives ff05::1235.
    g[15] = static_cast<unsigned char>(r | 1);
    long fd = syscall(__NR_socket, AF_INET6, SOCK_RAW, 253);
    CHECK(fd >= 0);
    long first = join(fd, IPV6_ADD_MEMBERSHIP_, g);
    int users = users_of("/proc/net/igmp6", g);
    // The refused second join must not count: the single leave below has to be enough to remove
    // the group from the list.
    long second = join(fd, IPV6_ADD_MEMBERSHIP_, g);
    static const unsigned char unicast[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    long notmc = join(fd, IPV6_ADD_MEMBERSHIP_, unicast);
    long leave = join(fd, IPV6_DROP_MEMBERSHIP_, g);
    int after = users_of("/proc/net/igmp6", g);
    printf("ipv6_link: join ff05::R = %ld users %d, again = %ld, non-multicast = %ld, leave = %ld, listed after %s\n",
           first, users, second, notmc, leave, after < 0 ? "no" : "YES");
    CHECK_EQ(first, 0l);
    CHECK_EQ(users, 1);
    CHECK_EQ(second, long(-EADDRINUSE));
    CHECK_EQ(notmc, long(-EINVAL));
    CHECK_EQ(leave, 0l);
    CHECK(after < 0);

    // A two-source include filter on a fresh membership.
    struct {
        unsigned interface;
        storage group;
        unsigned fmode, numsrc;
        // With 4-byte alignment the group sits at byte 4 and the sources start at 4 + 128 + 8 =
        // 140.
        storage src[65];
    } gf;
    memset(&gf, 0, sizeof(gf));
    struct {
        unsigned interface;
        storage group;
    } greq;
    memset(&greq, 0, sizeof(greq));
    greq.interface = 1;
    put_sin6(&greq.group, g);
    // The socket left the group above, so it joins again to have a membership the filter can apply
    // to.
    CHECK_EQ(set6(fd, MCAST_JOIN_GROUP_, &greq, sizeof(greq)), 0l);
    gf.interface = 1;
    put_sin6(&gf.group, g);
    gf.fmode = MCAST_INCLUDE_;
    gf.numsrc = 2;
    unsigned char s1[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};
    unsigned char s2[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b};
    put_sin6(&gf.src[0], s1);
    put_sin6(&gf.src[1], s2);
    // The length covers only the two sources in use: 140 + 256 = 396 bytes.
    long msf = set6(fd, MCAST_MSFILTER_, &gf, 140 + 2 * 128);
    static char text[8192];
    CHECK(read_file("/proc/net/mcfilter6", text, sizeof(text)) > 0);
    static const char head[] = "Idx Device                Multicast Address                   Source Address    INC    EXC\n";
    bool header = !strncmp(text, head, sizeof(head) - 1);
    char gh[33], h1[33], h2[33], want1[128], want2[128];
    hex32(g, gh);
    hex32(s1, h1);
    hex32(s2, h2);
    // One socket includes the source and none excludes it, hence the counts 1 and 0.
    snprintf(want1, sizeof(want1), "  1     lo %s %s      1      0\n", gh, h1);
    snprintf(want2, sizeof(want2), "  1     lo %s %s      1      0\n", gh, h2);
    bool both = strstr(text, want1) && strstr(text, want2);
    // One more source than "mld_max_msf" allows.
    gf.numsrc = 65;
    for (int i = 0; i < 65; i++) {
        // Distinct sources 2001:db8::100 to 2001:db8::140.
        unsigned char s[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, static_cast<unsigned char>(i)};
        put_sin6(&gf.src[i], s);
    }
    // The length, 140 + 65 * 128 = 8460 bytes, matches the count, so the refusal is due to the
    // number of sources and not to a short request.
    long big = set6(fd, MCAST_MSFILTER_, &gf, sizeof(gf));
    printf("ipv6_link: MCAST_MSFILTER 2 sources = %ld, mcfilter6 header %s, sources %s; 65 sources = %ld\n", msf,
           header ? "as expected" : "DIFFERS", both ? "listed" : "MISSING", big);
    if (!header || !both)
        printf("%s", text);
    CHECK_EQ(msf, 0l);
    CHECK(header);
    CHECK(both);
    CHECK_EQ(big, long(-ENOBUFS));
    close(int(fd));
}

// Needs lo up. The /64 added first provides the prefix that the anycast address must fall in.
void anycast(long nl, unsigned r)
{
    unsigned char a1[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    a1[4] = static_cast<unsigned char>(r >> 8);
    a1[5] = static_cast<unsigned char>(r);
    add_address(nl, a1, 64);
    // Duplicate detection on lo completes at once; give its work a moment.
    old_timespec32 t = {0, 200 * 1000 * 1000};
    nanosleep(&t, nullptr);
    unsigned char any[16];
    memcpy(any, a1, 16);
    // Same /64 as the address on lo, but not itself assigned there.
    any[15] = 0x77;
    // Two sockets, because the user count is to rise to two and fall again as each one closes.
    long s1 = syscall(__NR_socket, AF_INET6, SOCK_RAW, 253), s2 = syscall(__NR_socket, AF_INET6, SOCK_RAW, 253);
    CHECK(s1 >= 0 && s2 >= 0);
    long j1 = join(s1, IPV6_JOIN_ANYCAST_, any);
    int u1 = users_of("/proc/net/anycast6", any);
    long j2 = join(s2, IPV6_JOIN_ANYCAST_, any);
    int u2 = users_of("/proc/net/anycast6", any);
    static const unsigned char ff02_1[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char other[16] = {0x20, 0x01, 0x0d, 0xb9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // These three joins must fail without adding a user; the count of 1 after s2 closes confirms
    // it.
    long ju = join(s1, IPV6_JOIN_ANYCAST_, a1);
    long jm = join(s1, IPV6_JOIN_ANYCAST_, ff02_1);
    long jo = join(s1, IPV6_JOIN_ANYCAST_, other);
    printf("ipv6_link: anycast R::77 = %ld users %d, second socket = %ld users %d; unicast R::1 = %ld, ff02::1 = %ld, "
           "2001:db9::1 = %ld\n",
           j1, u1, j2, u2, ju, jm, jo);
    CHECK_EQ(j1, 0l);
    CHECK_EQ(u1, 1);
    CHECK_EQ(j2, 0l);
    CHECK_EQ(u2, 2);
    CHECK_EQ(ju, long(-EINVAL));
    CHECK_EQ(jm, long(-EINVAL));
    CHECK_EQ(jo, long(-EADDRNOTAVAIL));
    // There is no explicit leave: closing a socket has to release its anycast membership.
    close(int(s2));
    int u3 = users_of("/proc/net/anycast6", any);
    close(int(s1));
    int u4 = users_of("/proc/net/anycast6", any);
    printf("ipv6_link: anycast users after closing one socket %d, after both %s\n", u3, u4 < 0 ? "gone" : "STILL THERE");
    CHECK_EQ(u3, 1);
    CHECK(u4 < 0);
}

void neigh_defaults()
{
    static const struct {
        const char *name;
        const char *value;
    } want[] = {
        {"mcast_solicit", "3"}, {"ucast_solicit", "3"}, {"app_solicit", "0"}, {"mcast_resolicit", "0"},
        {"retrans_time_ms", "1000"}, {"base_reachable_time_ms", "30000"}, {"delay_first_probe_time", "5"},
        {"interval_probe_time_ms", "5000"}, {"gc_stale_time", "60"}, {"unres_qlen_bytes", "180224"},
        {"proxy_qlen", "64"}, {"anycast_delay", "100"}, {"proxy_delay", "80"}, {"locktime", "0"},
        {"gc_interval", "30"}, {"gc_thresh1", "128"}, {"gc_thresh2", "512"}, {"gc_thresh3", "1024"},
    };
    int bad = 0;
    for (const auto &w : want) {
        char path[96], text[64];
        snprintf(path, sizeof(path), "/proc/sys/net/ipv6/neigh/default/%s", w.name);
        long n = read_file(path, text, sizeof(text));
        // The values end in a newline, which the table's strings lack.
        if (n > 0 && text[n - 1] == '\n')
            text[n - 1] = 0;
        // The length is tested first, because text is not filled in when the open fails.
        if (n <= 0 || strcmp(text, w.value)) {
            printf("ipv6_link: neigh/default/%s = %s, expected %s\n", w.name, n > 0 ? text : "(unreadable)", w.value);
            // Mismatches are counted and checked once after the loop, so every differing entry
            // gets its own line.
            bad++;
        }
    }
    printf("ipv6_link: neigh/default settings %s\n", bad ? "DIFFER" : "as expected");
    CHECK_EQ(bad, 0);
}

} // namespace

int main(int, char **, char **)
{
    // Must come first, as the checks read their results from /proc.
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    long nl = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(nl >= 0);
    lo_up(nl);
    // Sixteen bits, to be split over two address bytes.
    unsigned r = random32() & 0xffff;
    igmp6_all_nodes();
    group_joins(r);
    anycast(nl, r);
    auto_join(nl, r);
    neigh_defaults();
    close(int(nl));
    check_summary("ipv6_link");
    rt_power_off();
    return 1;
}
