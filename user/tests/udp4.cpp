// UDP over IPv4 from user space, as /init on "lo": a datagram of random size and contents from
// an unbound socket reaches a socket bound to a random port whole (same CRC-32), from
// 127.0.0.1 and a source port inside "ip_local_port_range"; socket(2, 2, 0) is UDP; a connected
// socket sending to a closed port reads -ECONNREFUSED on its next call while NoPorts and
// OutDestUnreachs rise by one; a broadcast to a port without sockets raises IgnoredMulti and
// draws no error; reuse-port socks share a port that a plain one cannot bind; the send-size and
// segmentation limits; truncated reads and FIONREAD; a datagram with a wrong checksum injected on
// "lo" raises InCsumErrors; /proc/net/udp lists a bound socket.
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

// SOCK_RAW sockets of this family take whole frames, which lets bad_checksum() put a header on
// "lo" that the UDP stack itself would not build.
constexpr int PF_PACKET_NUM = 17;
constexpr unsigned short ETH_P_ALL_BE = 0x0003; // network order on this machine
constexpr unsigned IFF_UP = 0x1;
constexpr int SOL_UDP_NUM = 17, UDP_SEGMENT_OPT = 103;
constexpr unsigned long FIONREAD_CMD = 0x4004667F;

// The IPv4 socket address (family, port and address in network order, padding).
struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port;
    unsigned sin_addr;
    unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// Sends one RTM_NEWLINK request over netlink and returns the kernel's verdict, 0 or a negative
// error. Interface index 1 is "lo". IFF_UP goes in twice: once as the new flags and once as the
// mask of flags to change, so the others keep their state.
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
    // NLM_F_ACK makes the kernel answer on success too. The answer is an error message whose first
    // int after the header is the code, 0 for an acknowledgement, so anything shorter than header
    // plus 4 bytes cannot be read.
    CHECK(n >= long(sizeof(nlmsghdr) + 4));
    int err;
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    close(int(fd));
    return err;
}

// Returns the number of bytes written, or the negative error of the open or the write, so a caller
// compares the result with the text's length: "1\n" must give 2.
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
    // One buffer serves all calls, and proc_counter() reads through it too. A pointer from an
    // earlier call shows the new file's text after the next one, so callers finish with one text
    // before asking for another. A file that cannot be opened gives an empty string.
    static char text[8192];
    text[0] = 0;
    long fd = open(path, 0);
    if (fd < 0)
        return text;
    long len = 0;
    for (;;) {
        // One byte is held back for the terminating NUL. When the buffer is full the size asked
        // for is 0, read returns 0 and the loop ends, so longer files are cut at 8191 bytes.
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
    // Walks the name line and the value line in step, column by column. With "Udp: A B" above
    // "Udp: 3 5" and the name B, the first round pairs A with 3, the second pairs B with 5 and
    // returns 5. A result of -1 means that the line after the names does not carry the same
    // prefix.
    const char *text = read_file(file);
    unsigned plen = strlen(prefix);
    const char *names = text;
    while ((names = strstr(names, prefix)) != nullptr) {
        // The prefix counts only at the start of a line; a match in the middle of one is skipped
        // and the search goes on behind it.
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
        // The lengths must agree as well as the characters, otherwise a name that merely begins a
        // longer column name would match it.
        if ((unsigned long)(end - n) == want && !strncmp(n, name, want))
            return v;
        n = end;
    }
    return 0;
}

// The Internet checksum: the one's complement sum of 16-bit words, high byte first, inverted. An
// odd last byte counts as the high half of a word. Carries above 16 bits are folded back in:
// 0x2A345 becomes 0xA345 + 2 = 0xA347, and the result is 0x5CB8. The checksum field itself must be
// zero while the sum is taken.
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
    // Only -EAGAIN leads to another try, one millisecond later. A length, including 0 for an empty
    // datagram, or another error ends the loop at once. Callers that do not need the sender pass
    // null for both from and fromlen.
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


// CRC-32 (reflected, polynomial 0xEDB88320), bit by bit.
unsigned crc32(const unsigned char *p, unsigned len)
{
    unsigned c = 0xffffffffu;
    for (unsigned i = 0; i < len; i++) {
        c ^= p[i];
        // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

sockaddr_in addr4(unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned short port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = port; // big-endian machine: host order is network order
    // The address is copied as bytes in the order they are written, so it is in network order
    // whatever the byte order of the machine; only the port relies on big-endian.
    const unsigned char ip[4] = {a, b, c, d};
    memcpy(&s.sin_addr, ip, 4);
    return s;
}

long udp_socket() { return syscall(__NR_socket, AF_INET, SOCK_DGRAM, 0); }

// The address may be a temporary, as bind_random() passes it, because it lives until the system
// call has returned.
long bind_to(long fd, const sockaddr_in &a) { return syscall(__NR_bind, fd, long(&a), sizeof(a)); }

// Also works for a socket that was never bound explicitly, once its first send has made the kernel
// pick a port. delivery() relies on this.
unsigned short local_port(long fd)
{
    sockaddr_in me = {};
    unsigned len = sizeof(me);
    CHECK_EQ(syscall(__NR_getsockname, fd, long(&me), long(&len)), 0l);
    return me.sin_port;
}

// A free port in 20000..29999 bound by fd on 127.0.0.1.
unsigned short bind_random(long fd)
{
    // The remainder 0 gives port 20000 and 9999 gives 29999. A failed bind, such as on a port in
    // use, just leads to another draw, and after 100 failures the check fails.
    for (int i = 0; i < 100; i++) {
        unsigned short port = static_cast<unsigned short>(20000 + random_u32() % 10000);
        if (bind_to(fd, addr4(127, 0, 0, 1, port)) == 0)
            return port;
    }
    CHECK(false);
    return 0;
}

// The receiver is bound before anything is sent, while the sender stays unbound so that the kernel
// has to choose its source port. The same pair of sockets then serves the /proc/net/udp and
// short-read steps, which need the receiver open, unconnected and with an empty queue.
void delivery()
{
    long rx = udp_socket();
    CHECK(rx >= 0);
    int proto = -1;
    unsigned plen = sizeof(proto);
    CHECK_EQ(syscall(__NR_getsockopt, rx, SOL_SOCKET, SO_PROTOCOL, long(&proto), long(&plen)), 0l);
    printf("udp4: socket(2, 2, 0) protocol = %d\n", proto);
    unsigned short port = bind_random(rx);
    long tx = udp_socket();
    CHECK(tx >= 0);

    // The input buffer is larger than the longest datagram, so surplus bytes would show up as a
    // wrong length instead of being cut off unseen.
    static unsigned char out[1400], in[1500];
    unsigned len = 1 + random_u32() % 1400;
    unsigned seed = random_u32();
    // One random seed drives a linear congruential generator. The byte comes from bits 16 to 23,
    // because the low bits of such a generator repeat after short periods.
    for (unsigned i = 0; i < len; i++) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<unsigned char>(seed >> 16);
    }
    sockaddr_in to = addr4(127, 0, 0, 1, port);
    CHECK_EQ(syscall(__NR_sendto, tx, long(out), long(len), 0, long(&to), sizeof(to)), long(len));
    sockaddr_in from = {};
    unsigned fromlen = sizeof(from);
    long n = recv_wait(rx, in, sizeof(in), &from, &fromlen);
    int low = 0, high = 0;
    // The file holds two numbers separated by white space: "32768\t60999" gives low = 32768 and
    // high = 60999. The text is used up here, before the next read_file() overwrites it.
    const char *range = read_file("/proc/sys/net/ipv4/ip_local_port_range");
    while (*range >= '0' && *range <= '9')
        low = low * 10 + (*range++ - '0');
    while (*range == '\t' || *range == ' ')
        range++;
    while (*range >= '0' && *range <= '9')
        high = high * 10 + (*range++ - '0');
    const unsigned char *fa = reinterpret_cast<const unsigned char *>(&from.sin_addr);
    // The port must lie in the range and also be the one the kernel now reports for the sending
    // socket. Both are compared as plain numbers, which works because network order is host order
    // here.
    bool in_range = from.sin_port >= low && from.sin_port <= high && from.sin_port == local_port(tx);
    printf("udp4: datagram same_length=%d same_crc=%d from=%d.%d.%d.%d source_port_in_range=%d\n", n == long(len),
           n == long(len) && crc32(in, len) == crc32(out, len), fa[0], fa[1], fa[2], fa[3], in_range);

    // /proc/net/udp lists the bound socket.
    char want[40];
    snprintf(want, sizeof(want), "7F000001:%04X 00000000:0000 07", unsigned(port));
    const char *udp = read_file("/proc/net/udp");
    // The search starts at the end of the header line. Without a newline the length is printed as
    // -1 and the lookup as 0.
    const char *nl = strchr(udp, '\n');
    printf("udp4: /proc/net/udp header %d chars, lists 7F000001:port state 07 = %d\n", nl ? int(nl - udp) : -1,
           nl && strstr(nl, want) != nullptr);

    // Reads: a short buffer truncates; MSG_TRUNC asks for the whole length; FIONREAD the next one.
    unsigned a = 100 + random_u32() % 500, b = 20 + random_u32() % 50;
    // The first length is 100 to 599 and the second 20 to 69. The ranges do not overlap, so
    // FIONREAD tells which datagram is at the head, and both exceed the 10 bytes read below.
    CHECK_EQ(syscall(__NR_sendto, tx, long(out), long(a), 0, long(&to), sizeof(to)), long(a));
    CHECK_EQ(syscall(__NR_sendto, tx, long(out), long(b), 0, long(&to), sizeof(to)), long(b));
    int pending = -1;
    CHECK_EQ(ioctl(int(rx), FIONREAD_CMD, &pending), 0l);
    // The order of these reads matters. MSG_PEEK leaves the first datagram queued, so the next
    // call meets it again; that one copies 10 bytes, returns the full length because of MSG_TRUNC
    // and drops the rest. Only then is the second datagram at the head for FIONREAD and the last
    // read, which returns 10 for want of MSG_TRUNC.
    long r10 = syscall(__NR_recvfrom, rx, long(in), 10, MSG_DONTWAIT | MSG_PEEK, 0, 0);
    long r10t = syscall(__NR_recvfrom, rx, long(in), 10, MSG_DONTWAIT | MSG_TRUNC, 0, 0);
    int next = -1;
    CHECK_EQ(ioctl(int(rx), FIONREAD_CMD, &next), 0l);
    long rb = syscall(__NR_recvfrom, rx, long(in), 10, MSG_DONTWAIT, 0, 0);
    printf("udp4: FIONREAD first=%d read10=%ld read10_trunc_is_length=%d FIONREAD next=%d short_read=%ld\n",
           pending == int(a), r10, r10t == long(a), next == int(b), rb);
    close(int(tx));
    close(int(rx));
}

void refused()
{
    long s = udp_socket();
    CHECK(s >= 0);
    // A port nobody holds: bind a socket to find one, then close it.
    long probe = udp_socket();
    unsigned short port = bind_random(probe);
    close(int(probe));
    sockaddr_in to = addr4(127, 0, 0, 1, port);
    // The connection matters: a UDP socket without a peer is not told of an ICMP port unreachable
    // by default.
    CHECK_EQ(syscall(__NR_connect, s, long(&to), sizeof(to)), 0l);
    // The counters cover the whole system, so their values are taken before the first write and
    // only the differences are printed.
    long noports0 = proc_counter("/proc/net/snmp", "Udp: ", "NoPorts");
    long unreach0 = proc_counter("/proc/net/snmp", "Icmp: ", "OutDestUnreachs");
    static unsigned char buf[64];
    // The first write succeeds, since nothing is known about the port yet. The ICMP error comes
    // back afterwards and is kept on the socket.
    CHECK_EQ(syscall(__NR_write, s, long(buf), 16), 16l);
    old_timespec32 t = {0, 20000000};
    nanosleep(&t, nullptr);
    // This call collects the stored error instead of sending, so just one datagram reaches the
    // closed port and each counter should rise by one, not two.
    long second = syscall(__NR_write, s, long(buf), 16);
    long noports = proc_counter("/proc/net/snmp", "Udp: ", "NoPorts") - noports0;
    long unreach = proc_counter("/proc/net/snmp", "Icmp: ", "OutDestUnreachs") - unreach0;
    printf("udp4: closed port next call = %ld NoPorts+%ld OutDestUnreachs+%ld\n", second, noports, unreach);
    close(int(s));
}

void broadcast()
{
    long s = udp_socket();
    CHECK(s >= 0);
    int one = 1;
    // Without SO_BROADCAST the kernel refuses a send to a broadcast address with -EACCES.
    CHECK_EQ(syscall(__NR_setsockopt, s, SOL_SOCKET, SO_BROADCAST, long(&one), sizeof(one)), 0l);
    long probe = udp_socket();
    unsigned short port = bind_random(probe);
    close(int(probe));
    long ignored0 = proc_counter("/proc/net/snmp", "Udp: ", "IgnoredMulti");
    long unreach0 = proc_counter("/proc/net/snmp", "Icmp: ", "OutDestUnreachs");
    sockaddr_in to = addr4(127, 255, 255, 255, port);
    static unsigned char buf[32];
    long sent = syscall(__NR_sendto, s, long(buf), 20, 0, long(&to), sizeof(to));
    old_timespec32 t = {0, 20000000};
    nanosleep(&t, nullptr);
    int err = -1;
    unsigned elen = sizeof(err);
    // Reading SO_ERROR returns a pending error and clears it. The variable starts at -1, so a
    // printed 0 was put there by the kernel.
    CHECK_EQ(syscall(__NR_getsockopt, s, SOL_SOCKET, SO_ERROR, long(&err), long(&elen)), 0l);
    printf("udp4: broadcast sent=%ld IgnoredMulti+%ld OutDestUnreachs+%ld so_error=%d\n", sent,
           proc_counter("/proc/net/snmp", "Udp: ", "IgnoredMulti") - ignored0,
           proc_counter("/proc/net/snmp", "Icmp: ", "OutDestUnreachs") - unreach0, err);
    close(int(s));
}

void reuseport()
{
    long a = udp_socket(), b = udp_socket(), c = udp_socket();
    CHECK(a >= 0 && b >= 0 && c >= 0);
    int one = 1;
    // Sharing needs the option on both sockets before they bind. The third socket goes without it,
    // so its bind to the same address and port should fail with -EADDRINUSE.
    CHECK_EQ(syscall(__NR_setsockopt, a, SOL_SOCKET, SO_REUSEPORT, long(&one), sizeof(one)), 0l);
    CHECK_EQ(syscall(__NR_setsockopt, b, SOL_SOCKET, SO_REUSEPORT, long(&one), sizeof(one)), 0l);
    unsigned short port = bind_random(a);
    long rb = bind_to(b, addr4(127, 0, 0, 1, port));
    long rc = bind_to(c, addr4(127, 0, 0, 1, port));
    printf("udp4: reuseport second bind=%ld plain third bind=%ld\n", rb, rc);
    close(int(a));
    close(int(b));
    close(int(c));
}

void limits()
{
    long s = udp_socket();
    CHECK(s >= 0);
    long rx = udp_socket();
    unsigned short port = bind_random(rx);
    sockaddr_in to = addr4(127, 0, 0, 1, port);
    static unsigned char big[65536];
    int seg = 400;
    // 60000 bytes in segments of 400 make 150 segments, more than the 128 that one send may carry.
    CHECK_EQ(syscall(__NR_setsockopt, s, SOL_UDP_NUM, UDP_SEGMENT_OPT, long(&seg), sizeof(seg)), 0l);
    long r1 = syscall(__NR_sendto, s, long(big), 60000, 0, long(&to), sizeof(to));
    // The option stays on the socket, so it is set back to 0 here; the next send is then judged as
    // one datagram. The 16-bit UDP length field ends at 65535 with the header included, so 65536
    // bytes cannot fit.
    seg = 0;
    CHECK_EQ(syscall(__NR_setsockopt, s, SOL_UDP_NUM, UDP_SEGMENT_OPT, long(&seg), sizeof(seg)), 0l);
    long r2 = syscall(__NR_sendto, s, long(big), 65536, 0, long(&to), sizeof(to));
    printf("udp4: UDP_SEGMENT 400 with 60000 bytes = %ld, 65536 bytes = %ld\n", r1, r2);
    close(int(s));
    close(int(rx));
}

// Builds an Ethernet, IPv4 and UDP frame by hand and injects it twice through a packet socket,
// first with a spoiled UDP checksum and then with the right one. The second send proves that the
// rest of the frame is acceptable, so the loss of the first can be put down to its checksum.
void bad_checksum()
{
    long rx = udp_socket();
    unsigned short port = bind_random(rx);
    long pk = syscall(__NR_socket, PF_PACKET_NUM, SOCK_RAW, ETH_P_ALL_BE);
    CHECK(pk >= 0);
    sockaddr_ll a = {};
    a.sll_family = PF_PACKET_NUM;
    a.sll_protocol = ETH_P_ALL_BE;
    a.sll_ifindex = 1;
    CHECK_EQ(syscall(__NR_bind, pk, long(&a), sizeof(a)), 0l);
    // 14 bytes of Ethernet header, 20 of IPv4, 8 of UDP and 12 of data. The hardware addresses
    // stay zero, as on "lo", and bytes 12 and 13 hold the type 0x0800 for IPv4.
    static unsigned char f[14 + 20 + 8 + 12];
    memset(f, 0, sizeof(f));
    f[12] = 0x08;
    unsigned char *ip = f + 14;
    // Version 4 with a header of five 32-bit words. The total length of 40 is 20 + 8 + 12, and
    // protocol 17 is UDP.
    ip[0] = 0x45;
    ip[3] = 40;
    ip[4] = static_cast<unsigned char>(random_u32());
    ip[8] = 64;
    ip[9] = 17;
    const unsigned char lo[4] = {127, 0, 0, 1};
    memcpy(ip + 12, lo, 4);
    memcpy(ip + 16, lo, 4);
    // Bytes 10 and 11 are still zero at this point, as the sum requires. Later changes to the IPv4
    // header would need a new sum.
    unsigned short c = csum16(ip, 20);
    ip[10] = static_cast<unsigned char>(c >> 8);
    ip[11] = static_cast<unsigned char>(c);
    unsigned char *uh = ip + 20;
    uh[0] = 0x9c; // source port 40000
    uh[1] = 0x40;
    uh[2] = static_cast<unsigned char>(port >> 8);
    uh[3] = static_cast<unsigned char>(port);
    uh[5] = 20;
    for (int i = 0; i < 12; i++)
        uh[8 + i] = static_cast<unsigned char>(0x30 + i);
    // The right sum over pseudo-header, header and data, then spoiled.
    unsigned char ph[12 + 20];
    // The pseudo-header takes both addresses from the IPv4 header, then a zero byte, the protocol
    // and the UDP length of 20. The UDP part is copied while its checksum field is still zero.
    memcpy(ph, ip + 12, 8);
    ph[8] = 0;
    ph[9] = 17;
    ph[10] = 0;
    ph[11] = 20;
    memcpy(ph + 12, uh, 20);
    unsigned short good = csum16(ph, sizeof(ph));
    // Flips the lowest bit of each byte, so the value differs from the right one whatever that is:
    // 0x1234 becomes 0x1335.
    unsigned short bad = static_cast<unsigned short>(good ^ 0x0101);
    uh[6] = static_cast<unsigned char>(bad >> 8);
    uh[7] = static_cast<unsigned char>(bad);
    long csum0 = proc_counter("/proc/net/snmp", "Udp: ", "InCsumErrors");
    long inrcv0 = proc_counter("/proc/net/snmp", "Ip: ", "InReceives");
    long indel0 = proc_counter("/proc/net/snmp", "Ip: ", "InDelivers");
    long uerr0 = proc_counter("/proc/net/snmp", "Udp: ", "InErrors");
    long nop0 = proc_counter("/proc/net/snmp", "Udp: ", "NoPorts");
    CHECK_EQ(syscall(__NR_sendto, pk, long(f), sizeof(f), 0, 0, 0), long(sizeof(f)));
    static unsigned char in[64];
    // Should run through all its tries and give -EAGAIN. InCsumErrors is read only after this, as
    // a stack may put off verifying the sum until a reader asks for the data.
    long n = recv_wait(rx, in, sizeof(in), nullptr, nullptr);
    // The same datagram with its right sum arrives.
    uh[6] = static_cast<unsigned char>(good >> 8);
    uh[7] = static_cast<unsigned char>(good);
    CHECK_EQ(syscall(__NR_sendto, pk, long(f), sizeof(f), 0, 0, 0), long(sizeof(f)));
    long n2 = recv_wait(rx, in, sizeof(in), nullptr, nullptr);
    // The other counters are printed only when the good frame is missing too; they show how far up
    // the stack the frames came.
    if (n2 < 0)
        printf("udp4: injected: InReceives+%ld InDelivers+%ld Udp InErrors+%ld NoPorts+%ld\n",
               proc_counter("/proc/net/snmp", "Ip: ", "InReceives") - inrcv0,
               proc_counter("/proc/net/snmp", "Ip: ", "InDelivers") - indel0,
               proc_counter("/proc/net/snmp", "Udp: ", "InErrors") - uerr0,
               proc_counter("/proc/net/snmp", "Udp: ", "NoPorts") - nop0);
    printf("udp4: wrong checksum read=%ld InCsumErrors+%ld; right checksum read=%ld\n", n,
           proc_counter("/proc/net/snmp", "Udp: ", "InCsumErrors") - csum0, n2);
    close(int(pk));
    close(int(rx));
}

// A zero-copy send: the receiver gets the bytes, the sender's error queue the completion of
// send 0; and bytes spliced from a pipe into a connected socket arrive as one datagram.
void zero_copy_and_splice()
{
    long rx = udp_socket();
    unsigned short port = bind_random(rx);
    sockaddr_in to = addr4(127, 0, 0, 1, port);
    long s = udp_socket();
    int one = 1;
    long zc_opt = syscall(__NR_setsockopt, s, SOL_SOCKET, SO_ZEROCOPY, long(&one), sizeof(one));
    static unsigned char out[2000], in[2100];
    for (unsigned i = 0; i < sizeof(out); i++)
        out[i] = static_cast<unsigned char>(random_u32());
    // With MSG_ZEROCOPY the kernel may still be reading these pages after the call returns, so the
    // buffer must not change before the completion arrives. It is static and is only read from
    // here on.
    long sent = syscall(__NR_sendto, s, long(out), 1800, MSG_ZEROCOPY, long(&to), sizeof(to));
    long n = recv_wait(rx, in, sizeof(in), nullptr, nullptr);
    bool same = n == 1800 && !memcmp(in, out, 1800);
    // The completion: origin 5, sends 0..0.
    alignas(8) unsigned char control[128];
    user_msghdr m = {};
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    long e = -EAGAIN;
    // The message has no data buffer; the completion comes as control data. MSG_ERRQUEUE reads the
    // error queue instead of incoming datagrams, polled like recv_wait().
    for (int i = 0; i < 100 && e == -EAGAIN; i++) {
        e = syscall(__NR_recvmsg, s, long(&m), MSG_ERRQUEUE | MSG_DONTWAIT);
        if (e == -EAGAIN) {
            old_timespec32 t = {0, 1000000};
            nanosleep(&t, nullptr);
        }
    }
    int origin = -1;
    unsigned lo = 99, hi = 99;
    // The record behind the control header is 16 bytes long: the origin is the byte at offset 4,
    // and the first and last send numbers are at offsets 8 and 12. The starting values -1 and 99
    // stay in the output when no record came.
    if (e >= 0 && m.msg_controllen >= sizeof(cmsghdr) + 16) {
        const unsigned char *ee = control + CMSG_ALIGN(sizeof(cmsghdr));
        origin = ee[4];
        memcpy(&lo, ee + 8, 4);
        memcpy(&hi, ee + 12, 4);
    }
    printf("udp4: zero-copy option=%ld sent=%ld same=%d completion origin=%d range=%u..%u\n", zc_opt, sent, same,
           origin, lo, hi);

    // Splice from a pipe.
    int p[2] = {-1, -1};
    CHECK_EQ(syscall(__NR_pipe2, long(p), 0), 0l);
    // splice takes no destination address, so the socket needs a peer first.
    CHECK_EQ(syscall(__NR_connect, s, long(&to), sizeof(to)), 0l);
    // 700 bytes fit into an empty pipe, so this write does not block although nobody is reading
    // yet.
    CHECK_EQ(write(p[1], out, 700), 700l);
    long spliced = syscall(__NR_splice, p[0], 0, s, 0, 700, 0);
    n = recv_wait(rx, in, sizeof(in), nullptr, nullptr);
    printf("udp4: spliced=%ld read=%ld same=%d\n", spliced, n, n == 700 && !memcmp(in, out, 700));
    close(p[0]);
    close(p[1]);
    close(int(s));
    close(int(rx));
}

} // namespace

// The order is fixed: the tests need "lo" up, and the settings and counters need /proc mounted.
// Each test closes its own sockets, so none leaves a port or a queue behind for the next. The
// return is reached only if rt_power_off() comes back.
int main(int, char **, char **)
{
    CHECK_EQ(set_lo_up(), 0);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    // Frames injected on "lo" carry loopback addresses as source and destination.
    static const char *const settings[] = {"/proc/sys/net/ipv4/conf/all/route_localnet",
                                           "/proc/sys/net/ipv4/conf/all/accept_local"};
    for (const char *path : settings)
        CHECK_EQ(write_file(path, "1\n"), 2l);
    delivery();
    refused();
    broadcast();
    reuseport();
    limits();
    bad_checksum();
    zero_copy_and_splice();
    check_summary("udp4");
    rt_power_off();
    return 1;
}
