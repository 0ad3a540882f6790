// Raw IPv4 sockets and the inet interface requests from user space, as /init: "lo" is brought
// up; a raw socket of protocol 253 sends random bytes to 127.0.0.1 and reads them back behind
// a 20-byte header this program checks field by field (its own checksum sum included); a
// caller-built header of identification 0 with DF keeps it; with
// lo's MTU set to a random value between 576 and 1500 a 4000-byte send leaves, as a packet
// socket on lo sees it, as fragments whose offsets, lengths and more-fragments bits this
// program computes from RFC 791; protocol 255 includes its own header and a header of IHL 4 is
// refused; binds to a local, a foreign and (with "ip_nonlocal_bind") a foreign address;
// protocol 263 is refused; /proc/net/raw lists the bound socket; the address requests read
// lo's address, give an alias "lo:7" its classful mask (no broadcast: lo is not
// broadcast-capable) and a label seen in the address dump, and refuse a non-contiguous mask.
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
constexpr unsigned SIOCGIFADDR_ = 0x8915, SIOCSIFADDR_ = 0x8916, SIOCGIFBRDADDR_ = 0x8919,
                   SIOCGIFNETMASK_ = 0x891B, SIOCSIFNETMASK_ = 0x891C;
constexpr unsigned char PACKET_OUTGOING_ = 4;
constexpr int IPPROTO_TEST = 253;

// The address message head of routing netlink and its label attribute.
struct addr_msg {
    unsigned char family, prefixlen, flags, scope;
    unsigned index;
};
constexpr unsigned short ADDR_ATTR_LABEL = 3;

struct sin4 {
    unsigned short family;
    unsigned short port; // network order (this machine's order)
    unsigned addr;       // network order (this machine's order)
    unsigned char zero[8];
};

constexpr unsigned ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

sin4 to(unsigned addr)
{
    sin4 s;
    memset(&s, 0, sizeof(s));
    s.family = AF_INET;
    s.addr = addr;
    return s;
}

ifreq named(const char *name)
{
    ifreq r;
    memset(&r, 0, sizeof(r));
    memcpy(r.ifr_name, name, strlen(name));
    return r;
}

unsigned ifr_addr(const ifreq &r)
{
    sin4 s;
    memcpy(&s, &r.ifr_addr, sizeof(s));
    return s.addr;
}

void set_ifr_addr(ifreq &r, unsigned addr)
{
    sin4 s = to(addr);
    memcpy(&r.ifr_addr, &s, sizeof(s));
}

unsigned random32()
{
    unsigned v = 0;
    // The generator may not be seeded this early in a boot: an unseeded value is random enough.
    CHECK_EQ(syscall(__NR_getrandom, long(&v), sizeof(v), 4 /* GRND_INSECURE */), long(sizeof(v)));
    return v;
}

// The RFC 791 header checksum: the one's-complement sum of the 16-bit words is all ones.
unsigned short sum16(const unsigned char *p, unsigned len)
{
    unsigned s = 0;
    for (unsigned i = 0; i + 1 < len; i += 2)
        s += unsigned(p[i]) << 8 | p[i + 1];
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<unsigned short>(s);
}

unsigned be16at(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }
unsigned be32at(const unsigned char *p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }

long sys_ioctl(long fd, unsigned cmd, void *arg) { return ioctl(int(fd), cmd, arg); }

long send_to(long fd, const void *buf, unsigned long len, unsigned addr)
{
    sin4 s = to(addr);
    return syscall(__NR_sendto, fd, long(buf), long(len), 0, long(&s), sizeof(s));
}

long bind_to(long fd, unsigned addr, long len = sizeof(sin4))
{
    sin4 s = to(addr);
    return syscall(__NR_bind, fd, long(&s), len);
}

int write_file(const char *path, const char *text)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return int(fd);
    long n = write(int(fd), text, strlen(text));
    close(int(fd));
    return n == long(strlen(text)) ? 0 : -1;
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

// Whether an address dump of family 2 has an address with the label.
bool dump_has_label(const char *label)
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    struct {
        nlmsghdr h;
        addr_msg a;
    } req = {};
    req.h = {sizeof(req), RTM_GETADDR, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_DUMP), 2, 0};
    req.a.family = AF_INET;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(&req), sizeof(req), 0, long(&kernel), sizeof(kernel)), long(sizeof(req)));
    bool found = false, done = false;
    alignas(4) static char buf[16384];
    while (!done) {
        long n = syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
        if (n <= 0)
            break;
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= n;) {
            nlmsghdr h;
            memcpy(&h, buf + at, sizeof(h));
            if (h.nlmsg_len < sizeof(nlmsghdr) || at + long(h.nlmsg_len) > n)
                break;
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h.nlmsg_type == RTM_NEWADDR) {
                for (unsigned a = sizeof(nlmsghdr) + sizeof(addr_msg); a + 4 <= h.nlmsg_len;) {
                    unsigned short alen, type;
                    memcpy(&alen, buf + at + a, 2);
                    memcpy(&type, buf + at + a + 2, 2);
                    if (alen < 4 || a + alen > h.nlmsg_len)
                        break;
                    if (type == ADDR_ATTR_LABEL && alen - 4 >= strlen(label) &&
                        memcmp(buf + at + a + 4, label, strlen(label) + 1) == 0)
                        found = true;
                    a += (alen + 3u) & ~3u;
                }
            }
            at += long((h.nlmsg_len + 3u) & ~3u);
        }
    }
    close(int(fd));
    return found;
}

// Reads a whole file into text; its length.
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

// ---- the checks ------------------------------------------------------------------------------------

void echo_through_loopback()
{
    long fd = syscall(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_TEST);
    CHECK(fd >= 0);
    unsigned n = 1 + random32() % 1000;
    static unsigned char out[1024], in[2048];
    for (unsigned i = 0; i < n; i++)
        out[i] = static_cast<unsigned char>(random32());
    long sent = send_to(fd, out, n, ip4(127, 0, 0, 1));
    printf("raw: send %u bytes to 127.0.0.1 = %ld\n", n, sent);
    CHECK_EQ(sent, long(n));
    sin4 from;
    memset(&from, 0, sizeof(from));
    long alen = sizeof(from);
    long got = syscall(__NR_recvfrom, fd, long(in), sizeof(in), 0, long(&from), long(&alen));
    printf("raw: received %ld bytes\n", got);
    CHECK_EQ(got, long(n + 20));
    const unsigned char *h = in;
    bool ok = h[0] == 0x45 && be16at(h + 2) == n + 20 && h[8] == 64 && h[9] == IPPROTO_TEST &&
              be32at(h + 12) == ip4(127, 0, 0, 1) && be32at(h + 16) == ip4(127, 0, 0, 1) &&
              be16at(h + 6) == 0x4000 && sum16(h, 20) == 0xffff &&
              memcmp(h + 20, out, n) == 0;
    printf("raw: header version %u ihl %u len %u ttl %u proto %u frag 0x%04x id %u sum %s, payload %s\n",
           unsigned(h[0] >> 4), unsigned(h[0] & 15), be16at(h + 2), unsigned(h[8]), unsigned(h[9]), be16at(h + 6),
           be16at(h + 4), sum16(h, 20) == 0xffff ? "valid" : "BAD", memcmp(h + 20, out, n) == 0 ? "same" : "DIFFERS");
    CHECK(ok);
    CHECK_EQ(from.family, (unsigned short)AF_INET);
    CHECK_EQ(from.addr, ip4(127, 0, 0, 1));
    CHECK_EQ(alen, long(sizeof(sin4)));
    if (ok)
        printf("raw: loopback echo checks passed\n");

    // Family 0 is taken as family 2 (with a warning, once).
    sin4 unspec = to(ip4(127, 0, 0, 1));
    unspec.family = 0;
    long s0 = syscall(__NR_sendto, fd, long(out), 8, 0, long(&unspec), sizeof(unspec));
    long s1 = syscall(__NR_sendto, fd, long(out), 8, 0, long(&unspec), sizeof(unspec));
    long r0 = syscall(__NR_recvfrom, fd, long(in), sizeof(in), 0, 0, 0);
    long r1 = syscall(__NR_recvfrom, fd, long(in), sizeof(in), 0, 0, 0);
    printf("raw: family 0 sends = %ld, %ld, read back %ld, %ld\n", s0, s1, r0, r1);
    CHECK_EQ(s0, 8l);
    CHECK_EQ(r1, 28l);

    // Connected: sends need no address and the peer has a name; family 0 disconnects.
    sin4 peer = to(ip4(127, 0, 0, 1));
    long c = syscall(__NR_connect, fd, long(&peer), sizeof(peer));
    long s2 = syscall(__NR_sendto, fd, long(out), 16, 0, 0, 0);
    long r2 = syscall(__NR_recvfrom, fd, long(in), sizeof(in), 0, 0, 0);
    sin4 name;
    memset(&name, 0, sizeof(name));
    long nlen = sizeof(name);
    long g = syscall(__NR_getpeername, fd, long(&name), long(&nlen));
    // A peer name needs a destination port, which a raw socket never has.
    printf("raw: connect 127.0.0.1 = %ld, send without address = %ld, read %ld, peer name = %ld\n", c, s2, r2, g);
    CHECK_EQ(c, 0l);
    CHECK_EQ(s2, 16l);
    CHECK_EQ(r2, 36l);
    CHECK_EQ(g, long(-ENOTCONN));
    sin4 none;
    memset(&none, 0, sizeof(none));
    long d = syscall(__NR_connect, fd, long(&none), sizeof(none));
    long s3 = syscall(__NR_sendto, fd, long(out), 16, 0, 0, 0);
    long g2 = syscall(__NR_getpeername, fd, long(&name), long(&nlen));
    // Still receiving after the disconnect: the socket keeps its place in the table.
    long s4 = send_to(fd, out, 4, ip4(127, 0, 0, 1));
    long r4 = syscall(__NR_recvfrom, fd, long(in), sizeof(in), 0, 0, 0);
    printf("raw: disconnect = %ld, send without address = %ld, peer name = %ld, send and read after = %ld, %ld\n", d,
           s3, g2, s4, r4);
    CHECK_EQ(d, 0l);
    CHECK_EQ(s3, long(-EDESTADDRREQ));
    CHECK_EQ(g2, long(-ENOTCONN));
    CHECK_EQ(r4, 24l);
    close(int(fd));
}

void fragments_on_the_wire()
{
    unsigned mtu = 576 + random32() % (1500 - 576 + 1);
    long ctl = syscall(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_TEST);
    CHECK(ctl >= 0);
    ifreq r = named("lo");
    r.ifr_mtu = int(mtu);
    CHECK_EQ(sys_ioctl(ctl, 0x8922, &r), 0l); // SIOCSIFMTU

    long pk = syscall(__NR_socket, PF_PACKET_NUM, SOCK_RAW, ETH_P_ALL_BE);
    CHECK(pk >= 0);
    sockaddr_ll ll = {};
    ll.sll_family = PF_PACKET_NUM;
    ll.sll_protocol = ETH_P_ALL_BE;
    ll.sll_ifindex = 1;
    CHECK_EQ(syscall(__NR_bind, pk, long(&ll), sizeof(ll)), 0l);

    static unsigned char payload[4000];
    for (unsigned i = 0; i < sizeof(payload); i++)
        payload[i] = static_cast<unsigned char>(i * 7);
    long sent = send_to(ctl, payload, sizeof(payload), ip4(127, 0, 0, 1));
    printf("raw: mtu %u, send 4000 bytes = %ld\n", mtu, sent);
    CHECK_EQ(sent, 4000l);

    // RFC 791: each fragment but the last carries the largest multiple of 8 bytes that fits.
    unsigned per = (mtu - 20) & ~7u;
    unsigned expected = (4000 + per - 1) / per;
    unsigned seen = 0, good = 0;
    static unsigned char frame[2048];
    while (seen < expected) {
        sockaddr_ll from = {};
        long flen = sizeof(from);
        long n = syscall(__NR_recvfrom, pk, long(frame), sizeof(frame), 0x40 /* MSG_DONTWAIT */, long(&from), long(&flen));
        if (n < 0)
            break;
        if (from.sll_pkttype != PACKET_OUTGOING_ || n < 14 + 20 || be16at(frame + 12) != 0x0800)
            continue;
        const unsigned char *h = frame + 14;
        if (h[9] != IPPROTO_TEST)
            continue;
        unsigned off = seen * per;
        unsigned len = 4000 - off < per ? 4000 - off : per;
        bool last = seen + 1 == expected;
        unsigned frag = be16at(h + 6);
        bool ok = be16at(h + 2) == len + 20 && (frag & 0x1fff) * 8 == off && bool(frag & 0x2000) == !last &&
                  !(frag & 0x4000) && sum16(h, 20) == 0xffff;
        printf("raw: fragment %u: length %u offset %u MF %u %s\n", seen, be16at(h + 2), (frag & 0x1fff) * 8,
               (frag >> 13) & 1, ok ? "as computed" : "DIFFERS");
        good += ok;
        seen++;
    }
    printf("raw: %u fragments seen, %u expected, %u as computed\n", seen, expected, good);
    CHECK_EQ(seen, expected);
    CHECK_EQ(good, expected);

    // A caller-built datagram longer than the device allows is refused whole.
    long inc = syscall(__NR_socket, AF_INET, SOCK_RAW, 255);
    CHECK(inc >= 0);
    static unsigned char big[1600];
    memset(big, 0, sizeof(big));
    big[0] = 0x45;
    big[8] = 64;
    big[9] = IPPROTO_TEST;
    unsigned dst = ip4(127, 0, 0, 1);
    memcpy(big + 16, &dst, 4);
    long over = send_to(inc, big, mtu + 1, dst);
    long fits = send_to(inc, big, mtu, dst);
    printf("raw: included header datagram of mtu + 1 bytes = %s, of mtu bytes = %s\n",
           over == -EMSGSIZE ? "-EMSGSIZE" : "WRONG", fits == long(mtu) ? "sent" : "WRONG");
    CHECK_EQ(over, long(-EMSGSIZE));
    CHECK_EQ(fits, long(mtu));
    close(int(inc));
    r = named("lo");
    r.ifr_mtu = 65536;
    CHECK_EQ(sys_ioctl(ctl, 0x8922, &r), 0l);
    close(int(pk));
    close(int(ctl));
}

void header_inclusion()
{
    long fd = syscall(__NR_socket, AF_INET, SOCK_RAW, 255);
    CHECK(fd >= 0);
    int val = 0;
    long len = sizeof(val);
    CHECK_EQ(syscall(__NR_getsockopt, fd, 0, 3 /* IP_HDRINCL */, long(&val), long(&len)), 0l);
    printf("raw: protocol 255 header inclusion %d\n", val);
    CHECK_EQ(val, 1);
    unsigned char hdr[40];
    memset(hdr, 0, sizeof(hdr));
    hdr[0] = 0x44; // IHL 4
    hdr[8] = 64;
    hdr[9] = IPPROTO_TEST;
    unsigned dst = ip4(127, 0, 0, 1);
    memcpy(hdr + 16, &dst, 4);
    long r = send_to(fd, hdr, 16, dst);
    printf("raw: header with IHL 4 = %ld\n", r);
    CHECK_EQ(r, long(-EINVAL));
    hdr[0] = 0x4f; // IHL 15 (60 bytes) in 40
    r = send_to(fd, hdr, 40, dst);
    printf("raw: header with IHL 15 in 40 bytes = %ld\n", r);
    CHECK_EQ(r, long(-EINVAL));

    // A whole header of identification 0 with DF: the kernel fills the source, the length and
    // the checksum and keeps the identification; a protocol-253 socket reads it back.
    long rx = syscall(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_TEST);
    CHECK(rx >= 0);
    memset(hdr, 0, sizeof(hdr));
    hdr[0] = 0x45;
    hdr[6] = 0x40; // DF
    hdr[8] = 33;
    hdr[9] = IPPROTO_TEST;
    memcpy(hdr + 16, &dst, 4);
    for (unsigned i = 20; i < 40; i++)
        hdr[i] = static_cast<unsigned char>(i);
    r = send_to(fd, hdr, 40, dst);
    static unsigned char in[256];
    long got = syscall(__NR_recvfrom, rx, long(in), sizeof(in), 0, 0, 0);
    bool ok = got == 40 && be16at(in + 2) == 40 && be16at(in + 4) == 0 && be16at(in + 6) == 0x4000 && in[8] == 33 &&
              be32at(in + 12) == ip4(127, 0, 0, 1) && sum16(in, 20) == 0xffff && memcmp(in + 20, hdr + 20, 20) == 0;
    printf("raw: included header sent = %ld, read %ld: length %u id %u frag 0x%04x ttl %u source %s sum %s\n", r,
           got, be16at(in + 2), be16at(in + 4), be16at(in + 6), unsigned(in[8]),
           be32at(in + 12) == ip4(127, 0, 0, 1) ? "filled" : "WRONG", sum16(in, 20) == 0xffff ? "valid" : "BAD");
    CHECK_EQ(r, 40l);
    CHECK(ok);
    close(int(rx));
    close(int(fd));
}

void binds_and_creation()
{
    long fd = syscall(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_TEST);
    CHECK(fd >= 0);
    long r1 = bind_to(fd, ip4(127, 0, 0, 2));
    long r2 = bind_to(fd, ip4(10, 99, 99, 99));
    long r3 = bind_to(fd, ip4(127, 0, 0, 2), 15);
    printf("raw: bind 127.0.0.2 = %ld, 10.99.99.99 = %ld, 15 bytes = %ld\n", r1, r2, r3);
    CHECK_EQ(r1, 0l);
    CHECK_EQ(r2, long(-EADDRNOTAVAIL));
    CHECK_EQ(r3, long(-EINVAL));
    CHECK_EQ(write_file("/proc/sys/net/ipv4/ip_nonlocal_bind", "1\n"), 0);
    long r4 = bind_to(fd, ip4(10, 99, 99, 99));
    printf("raw: with ip_nonlocal_bind 1, bind 10.99.99.99 = %ld\n", r4);
    CHECK_EQ(r4, 0l);
    CHECK_EQ(write_file("/proc/sys/net/ipv4/ip_nonlocal_bind", "0\n"), 0);
    close(int(fd));

    long bad = syscall(__NR_socket, AF_INET, SOCK_RAW, 263);
    long seq = syscall(__NR_socket, AF_INET, SOCK_SEQPACKET, 0);
    long eleven = syscall(__NR_socket, AF_INET, 11, 0);
    printf("raw: socket(2, 3, 263) = %ld, socket(2, 5, 0) = %ld, socket(2, 11, 0) = %ld\n", bad, seq, eleven);
    CHECK_EQ(bad, long(-EINVAL));
    CHECK_EQ(seq, long(-ESOCKTNOSUPPORT));
    CHECK_EQ(eleven, long(-EINVAL));
}

void proc_net_raw()
{
    long fd = syscall(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_TEST);
    CHECK(fd >= 0);
    CHECK_EQ(bind_to(fd, ip4(127, 0, 0, 1)), 0l);
    static char text[4096];
    long n = read_file("/proc/net/raw", text, sizeof(text));
    CHECK(n > 0);
    const char *expected_header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    bool header = strncmp(text, expected_header, strlen(expected_header)) == 0;
    const char *line = strstr(text, ": 7F000001:00FD 00000000:0000 07 ");
    printf("raw: /proc/net/raw header %s, bound socket %s\n", header ? "as expected" : "DIFFERS", line ? "listed" : "MISSING");
    for (char *l = text; *l;) {
        char *e = strchr(l, '\n');
        if (e)
            *e = 0;
        printf("raw: proc: %s\n", l);
        if (!e)
            break;
        l = e + 1;
    }
    CHECK(header);
    CHECK(line != nullptr);
    close(int(fd));
}

void address_requests()
{
    long fd = syscall(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_TEST);
    CHECK(fd >= 0);
    ifreq r = named("lo");
    long err = sys_ioctl(fd, SIOCGIFADDR_, &r);
    unsigned a = ifr_addr(r);
    printf("ioctl: SIOCGIFADDR lo = %ld %u.%u.%u.%u\n", err, a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    CHECK_EQ(err, 0l);
    CHECK_EQ(a, ip4(127, 0, 0, 1));

    unsigned rr = 1 + random32() % 98;
    unsigned alias = ip4(10, rr, rr, rr);
    r = named("lo:7");
    set_ifr_addr(r, alias);
    err = sys_ioctl(fd, SIOCSIFADDR_, &r);
    printf("ioctl: SIOCSIFADDR lo:7 10.%u.%u.%u = %ld\n", rr, rr, rr, err);
    CHECK_EQ(err, 0l);
    r = named("lo:7");
    long em = sys_ioctl(fd, SIOCGIFNETMASK_, &r);
    unsigned mask = ifr_addr(r);
    r = named("lo:7");
    long eb = sys_ioctl(fd, SIOCGIFBRDADDR_, &r);
    unsigned brd = ifr_addr(r);
    printf("ioctl: lo:7 mask = %ld 0x%08x, broadcast = %ld 0x%08x\n", em, mask, eb, brd);
    // Classful: a class A address gets 255.0.0.0; lo is not broadcast-capable, so no
    // broadcast address is set.
    CHECK_EQ(mask, ip4(255, 0, 0, 0));
    CHECK_EQ(brd, 0u);
    bool labelled = dump_has_label("lo:7");
    printf("ioctl: address dump label lo:7 %s\n", labelled ? "present" : "MISSING");
    CHECK(labelled);
    r = named("lo:7");
    set_ifr_addr(r, ip4(255, 0, 255, 0));
    err = sys_ioctl(fd, SIOCSIFNETMASK_, &r);
    printf("ioctl: SIOCSIFNETMASK lo:7 255.0.255.0 = %ld\n", err);
    CHECK_EQ(err, long(-EINVAL));
    close(int(fd));
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    lo_up();
    binds_and_creation();
    echo_through_loopback();
    header_inclusion();
    proc_net_raw();
    fragments_on_the_wire();
    address_requests();
    check_summary("inet_raw");
    rt_power_off();
    return 1;
}
