// IPv6 options from user space, as /init: "lo" is brought up (with ::1); frames injected on
// lo through a packet socket carry hop-by-hop headers to ::1 for a raw socket of next header
// 253: one with seven Pad1 bytes, a skippable option and a PadN, and one with a lone PadN, are
// delivered; one with fourteen Pad1 bytes in a row is dropped as a header error.  The level-41
// options refuse a unicast hop limit of 256 and an MTU of 1279 and take 255 and 1280 (read back
// as such); IPV6_V6ONLY on a bound socket is refused; the flow-label manager refuses a short
// request and an unknown action, leases a random label for ::1 and /proc/net/ip6_flowlabel
// shows its header and that label.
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
constexpr int IPPROTO_TEST = 253;

struct sin6 {
    unsigned short family;
    unsigned short port; // network order (this machine's order)
    unsigned flowinfo;
    unsigned char addr[16];
    unsigned scope_id;
};
static_assert(sizeof(sin6) == 28);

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

// Brings index 1 up with a new-link request.
void lo_up()
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h = {sizeof(req), RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    req.i = {0, 0, 0, 1, 0x1u, 0x1u};
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(&req), sizeof(req), 0, long(&kernel), sizeof(kernel)), long(sizeof(req)));
    alignas(4) char buf[256];
    long n = syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
    CHECK(n >= long(sizeof(nlmsghdr) + 4));
    int err;
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    CHECK_EQ(err, 0);
    close(int(fd));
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

// A counter of /proc/net/snmp6 ("Name   value" lines), or -1 when absent.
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

long packet_socket_on_lo()
{
    long pk = syscall(__NR_socket, PF_PACKET_NUM, SOCK_RAW, ETH_P_ALL_BE);
    CHECK(pk >= 0);
    sockaddr_ll ll = {};
    ll.sll_family = PF_PACKET_NUM;
    ll.sll_protocol = ETH_P_ALL_BE;
    ll.sll_ifindex = 1;
    CHECK_EQ(syscall(__NR_bind, pk, long(&ll), sizeof(ll)), 0l);
    return pk;
}

// ---- the checks ------------------------------------------------------------------------------------

constexpr int SOL_IPV6_ = 41, IPV6_UNICAST_HOPS_ = 16, IPV6_MTU_ = 24, IPV6_V6ONLY_ = 26, IPV6_FLOWLABEL_MGR_ = 32;

// A frame to ::1 from ::1 with a hop-by-hop header (options `opts` of `optlen` bytes, making a
// header of 2 + optlen bytes) followed by 8 bytes for next header 253.
unsigned hbh_frame(unsigned char *f, const unsigned char *opts, unsigned optlen, unsigned char tag)
{
    unsigned hlen = 2 + optlen;
    unsigned total = 14 + 40 + hlen + 8;
    memset(f, 0, total);
    f[12] = 0x86;
    f[13] = 0xDD;
    unsigned char *h = f + 14;
    h[0] = 0x60;
    h[4] = static_cast<unsigned char>((hlen + 8) >> 8);
    h[5] = static_cast<unsigned char>(hlen + 8);
    h[6] = 0; // hop-by-hop
    h[7] = 64;
    memcpy(h + 8, LOOPBACK, 16);
    memcpy(h + 24, LOOPBACK, 16);
    unsigned char *x = h + 40;
    x[0] = IPPROTO_TEST;
    x[1] = static_cast<unsigned char>(hlen / 8 - 1);
    memcpy(x + 2, opts, optlen);
    memset(x + hlen, tag, 8);
    return total;
}

void hop_by_hop_padding()
{
    long pk = packet_socket_on_lo();
    long rs = syscall(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_TEST);
    CHECK(rs >= 0);
    sockaddr_ll ll = {};
    ll.sll_family = PF_PACKET_NUM;
    ll.sll_protocol = 0x86DD; // network order on this machine
    ll.sll_ifindex = 1;
    ll.sll_halen = 6;
    static unsigned char f[256], in[256];

    struct {
        const char *what;
        unsigned char opts[14];
        unsigned optlen;
        bool delivered;
    } cases[] = {
        // Seven Pad1, a skippable option (type 0x1E, one data byte), a PadN of two zero bytes.
        {"7 Pad1, an option, PadN", {0, 0, 0, 0, 0, 0, 0, 0x1E, 1, 0, 1, 2, 0, 0}, 14, true},
        // One PadN of four zero bytes.
        {"PadN", {1, 4, 0, 0, 0, 0}, 6, true},
        // Fourteen Pad1 in a row: more padding than any alignment needs.
        {"14 Pad1", {0}, 14, false},
    };
    unsigned char tag = static_cast<unsigned char>(0x40 + random32() % 64);
    for (auto &c : cases) {
        long hdr0 = snmp6("Ip6InHdrErrors");
        unsigned len = hbh_frame(f, c.opts, c.optlen, tag);
        long s = syscall(__NR_sendto, pk, long(f), long(len), 0, long(&ll), sizeof(ll));
        CHECK_EQ(s, long(len));
        long got = syscall(__NR_recvfrom, rs, long(in), sizeof(in), 0x40 /* MSG_DONTWAIT */, 0, 0);
        // A raw socket of next header 253 reads the bytes after the extension headers.
        bool delivered = got == 8 && in[0] == tag && in[7] == tag;
        long hdr1 = snmp6("Ip6InHdrErrors");
        printf("ipv6_opts: hop-by-hop %s: %s, header errors +%ld %s\n", c.what, delivered ? "delivered" : "dropped",
               hdr1 - hdr0, delivered == c.delivered && (hdr1 - hdr0) == (c.delivered ? 0 : 1) ? "as expected" : "DIFFERS");
        CHECK_EQ(delivered, c.delivered);
        CHECK_EQ(hdr1 - hdr0, c.delivered ? 0l : 1l);
        tag++;
    }
    close(int(rs));
    close(int(pk));
}

long set_int(long fd, int name, int v) { return syscall(__NR_setsockopt, fd, SOL_IPV6_, name, long(&v), sizeof(v)); }

int get_int(long fd, int name)
{
    int v = -12345;
    long len = sizeof(v);
    CHECK_EQ(syscall(__NR_getsockopt, fd, SOL_IPV6_, name, long(&v), long(&len)), 0l);
    return v;
}

void level_41_options()
{
    long fd = syscall(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_TEST);
    CHECK(fd >= 0);
    long h256 = set_int(fd, IPV6_UNICAST_HOPS_, 256);
    long h255 = set_int(fd, IPV6_UNICAST_HOPS_, 255);
    int hops = get_int(fd, IPV6_UNICAST_HOPS_);
    printf("ipv6_opts: IPV6_UNICAST_HOPS 256 = %ld, 255 = %ld, read back %d\n", h256, h255, hops);
    CHECK_EQ(h256, long(-EINVAL));
    CHECK_EQ(h255, 0l);
    CHECK_EQ(hops, 255);

    long m1279 = set_int(fd, IPV6_MTU_, 1279);
    long m1280 = set_int(fd, IPV6_MTU_, 1280);
    printf("ipv6_opts: IPV6_MTU 1279 = %ld, 1280 = %ld\n", m1279, m1280);
    CHECK_EQ(m1279, long(-EINVAL));
    CHECK_EQ(m1280, 0l);

    sin6 s = to6(LOOPBACK);
    CHECK_EQ(syscall(__NR_bind, fd, long(&s), sizeof(s)), 0l);
    long v6only = set_int(fd, IPV6_V6ONLY_, 1);
    printf("ipv6_opts: IPV6_V6ONLY on a bound socket = %ld\n", v6only);
    CHECK_EQ(v6only, long(-EINVAL));
    close(int(fd));
}

// The flow-label request.
struct flowlabel_req {
    unsigned char dst[16];
    unsigned label; // network order (this machine's order)
    unsigned char action;
    unsigned char share;
    unsigned short flags;
    unsigned short expires;
    unsigned short linger;
    unsigned pad;
};
static_assert(sizeof(flowlabel_req) == 32);

void flow_labels()
{
    long fd = syscall(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_TEST);
    CHECK(fd >= 0);
    flowlabel_req req;
    memset(&req, 0, sizeof(req));
    memcpy(req.dst, LOOPBACK, 16);
    req.share = 255;                  // anyone may share it
    req.flags = 1;                    // create
    req.linger = 6;
    req.expires = 60;
    long shortreq = syscall(__NR_setsockopt, fd, SOL_IPV6_, IPV6_FLOWLABEL_MGR_, long(&req), 31);
    req.action = 7;
    long unknown = syscall(__NR_setsockopt, fd, SOL_IPV6_, IPV6_FLOWLABEL_MGR_, long(&req), sizeof(req));
    req.action = 0;                   // get
    long lease = syscall(__NR_setsockopt, fd, SOL_IPV6_, IPV6_FLOWLABEL_MGR_, long(&req), sizeof(req));
    unsigned label = req.label & 0xfffff;
    printf("ipv6_opts: IPV6_FLOWLABEL_MGR short = %ld, action 7 = %ld, lease label 0 = %ld, got %s label\n", shortreq,
           unknown, lease, label ? "a non-zero" : "NO");
    CHECK_EQ(shortreq, long(-EINVAL));
    CHECK_EQ(unknown, long(-EINVAL));
    CHECK_EQ(lease, 0l);
    CHECK(label != 0);

    static char text[4096];
    CHECK(read_file("/proc/net/ip6_flowlabel", text, sizeof(text)) > 0);
    bool header = strncmp(text, "Label S Owner  Users  Linger Expires  Dst                              Opt\n", 71) == 0;
    // The lease's line: the label in five hex digits, share 255, owner 0, one user, linger 6,
    // then (after the expiry) ::1 as 32 hex digits and no options.
    char want[64];
    snprintf(want, sizeof(want), "\n%05X 255 0      1      6      ", label);
    bool listed = strstr(text, want) != nullptr && strstr(text, " 00000000000000000000000000000001 0   \n") != nullptr;
    printf("ipv6_opts: /proc/net/ip6_flowlabel header %s, lease %s\n", header ? "as expected" : "DIFFERS",
           listed ? "listed" : "MISSING");
    if (!header || !listed)
        printf("%s", text);
    CHECK(header);
    CHECK(listed);
    close(int(fd));
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    lo_up();
    hop_by_hop_padding();
    level_41_options();
    flow_labels();
    check_summary("ipv6_opts");
    rt_power_off();
    return 1;
}
