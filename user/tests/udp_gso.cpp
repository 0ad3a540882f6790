// UDP segmentation offload from user space, as /init on "lo" (MTU 1500): one UDP_SEGMENT send
// of S x K random bytes (S 500-1400, K 5-40) reaches a bound socket as K datagrams of S bytes in
// order, each with the CRC-32 of its slice of the send, over IPv4 and over IPv6; the limits of segmented sends (a
// segment larger than the path, more than 128 segments, SO_NO_CHECK) are refused.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

constexpr unsigned IFF_UP = 0x1;
constexpr int SOL_UDP_NUM = 17, UDP_SEGMENT_OPT = 103, SO_NO_CHECK_OPT = 11;
constexpr int MSG_DONTWAIT_FLAG = 0x40;

struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port;
    unsigned sin_addr;
    unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// Asks over netlink for "lo", interface index 1, to be brought up, and returns the code from the
// kernel's acknowledgement: 0 or a negative error. The flag appears as value and as change mask,
// so other flags stay as they are.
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
    CHECK(n >= long(sizeof(nlmsghdr) + 4));
    int err;
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    close(int(fd));
    return err;
}

unsigned random_u32()
{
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
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

sockaddr_in loopback4(unsigned short port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = port; // big-endian machine: host order is network order
    const unsigned char ip[4] = {127, 0, 0, 1};
    memcpy(&s.sin_addr, ip, 4);
    return s;
}

// v is a parameter, so its address stays valid for the length of the system call.
long setint(long fd, int level, int opt, int v) { return syscall(__NR_setsockopt, fd, level, opt, long(&v), sizeof(v)); }

// A free port in 20000..29999 bound by fd on 127.0.0.1.
unsigned short bind_random4(long fd)
{
    // A failed bind leads to another draw, and the loop ends only with a bound socket.
    for (;;) {
        unsigned short port = static_cast<unsigned short>(20000 + random_u32() % 10000);
        sockaddr_in a = loopback4(port);
        if (syscall(__NR_bind, fd, long(&a), sizeof(a)) == 0)
            return port;
    }
}

// The datagram socket serves only as a handle for the ioctl. Three bytes are copied so that the
// name keeps its NUL.
void set_lo_mtu(unsigned mtu)
{
    long fd = syscall(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK(fd >= 0);
    ifreq r = {};
    memcpy(r.ifr_name, "lo", 3);
    r.ifr_mtu = int(mtu);
    CHECK_EQ(ioctl(int(fd), SIOCSIFMTU, &r), 0l);
    close(int(fd));
}

// Sized for the largest send, 40 segments of 1400 bytes. The receive buffer exceeds the longest
// segment, so a datagram that was not split properly shows a wrong length.
unsigned char sendbuf[40 * 1400], recvbuf[2048];

// One segmented send of S x K bytes, read back datagram by datagram.
void segmented(const char *family, long tx, long rx, const void *to, unsigned tolen)
{
    // S is 500 to 1400 and K is 5 to 40. Even the largest segment fits the path over IPv6: 1400 +
    // 8 + 40 = 1448 bytes, below the MTU of 1500.
    unsigned S = 500 + random_u32() % 901, K = 5 + random_u32() % 36;
    // Contents from a generator seeded once (a system call per byte would be slow).
    unsigned x = random_u32() | 1;
    // A xorshift generator stays at zero once it is there, which is why the seed has its low bit
    // forced on.
    for (unsigned i = 0; i < S * K; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        sendbuf[i] = static_cast<unsigned char>(x);
    }
    // The segment size stays on the socket until it is changed, so it is set back to 0 at the end
    // of this function.
    CHECK_EQ(setint(tx, SOL_UDP_NUM, UDP_SEGMENT_OPT, int(S)), 0l);
    long sent = syscall(__NR_sendto, tx, long(sendbuf), S * K, 0, long(to), tolen);
    CHECK_EQ(sent, long(S * K));
    unsigned got = 0, sizes_ok = 1, crcs_ok = 1;
    for (;;) {
        // This does not wait. The first error, -EAGAIN on an empty queue, ends the loop, so the
        // segments have to be queued by the time the send returns.
        long n = syscall(__NR_recvfrom, rx, long(recvbuf), sizeof(recvbuf), MSG_DONTWAIT_FLAG, 0, 0);
        if (n < 0)
            break;
        // Testing the count first also keeps the slice below inside the bytes that were sent. With
        // S = 600 the third datagram (got = 2) is compared with bytes 1200 to 1799, so a swapped
        // pair fails the CRC test even though the sizes are right.
        if (got >= K || n != long(S)) {
            sizes_ok = 0;
        } else if (crc32(recvbuf, S) != crc32(sendbuf + got * S, S)) {
            crcs_ok = 0;
        }
        got++;
    }
    // The random numbers have a line of their own, which leaves the verdict line the same from run
    // to run. Missing datagrams show in the count there, as sizes_ok judges only those that
    // arrived.
    printf("udp_gso: %s S=%u K=%u\n", family, S, K);
    printf("udp_gso: %s one send arrived as %s datagrams, sizes S=%d, CRCs in order=%d\n", family,
           got == K ? "K" : "another count of", sizes_ok, crcs_ok);
    CHECK_EQ(setint(tx, SOL_UDP_NUM, UDP_SEGMENT_OPT, 0), 0l);
}

void ipv4()
{
    long tx = syscall(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    long rx = syscall(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK(tx >= 0 && rx >= 0);
    int big = 1 << 20;
    // Nothing is read until a send has returned, so a whole burst of segments must fit in the
    // receive queue.
    CHECK_EQ(syscall(__NR_setsockopt, rx, SOL_SOCKET, SO_RCVBUF, long(&big), sizeof(big)), 0l);
    sockaddr_in to = loopback4(bind_random4(rx));
    segmented("IPv4", tx, rx, &to, sizeof(to));

    // Limits: a segment that cannot fit the 1500-byte path, 129 segments, no checksums.
    CHECK_EQ(setint(tx, SOL_UDP_NUM, UDP_SEGMENT_OPT, 1473), 0l);
    // 1473 bytes plus 8 of UDP and 20 of IPv4 header make 1501, one more than the MTU; 1472 would
    // just fit.
    long path = syscall(__NR_sendto, tx, long(sendbuf), 3000, 0, long(&to), sizeof(to));
    // At 100 bytes a segment, 12900 bytes are 129 segments, one too many, and 12800 are exactly
    // the 128 allowed.
    CHECK_EQ(setint(tx, SOL_UDP_NUM, UDP_SEGMENT_OPT, 100), 0l);
    long many = syscall(__NR_sendto, tx, long(sendbuf), 12900, 0, long(&to), sizeof(to));
    long most = syscall(__NR_sendto, tx, long(sendbuf), 12800, 0, long(&to), sizeof(to));
    // This comes last because the option stays on the socket and would affect the sends above. The
    // 1000 bytes would be ten segments, and segmentation needs checksums.
    CHECK_EQ(setint(tx, SOL_SOCKET, SO_NO_CHECK_OPT, 1), 0l);
    long nocheck = syscall(__NR_sendto, tx, long(sendbuf), 1000, 0, long(&to), sizeof(to));
    unsigned drained = 0;
    // Counts the 100-byte datagrams in the queue and stops at the first other result. The count
    // should be 128; segments that got out of a refused send would change it.
    while (syscall(__NR_recvfrom, rx, long(recvbuf), sizeof(recvbuf), MSG_DONTWAIT_FLAG, 0, 0) == 100)
        drained++;
    printf("udp_gso: IPv4 limits: segment past the path=%ld, 129 segments=%ld, 128 segments=%ld (read %u), "
           "SO_NO_CHECK=%ld\n", path, many, most, drained, nocheck);
    close(int(tx));
    close(int(rx));
}

struct sockaddr_in6 {
    unsigned short sin6_family;
    unsigned short sin6_port;
    unsigned sin6_flowinfo;
    unsigned char sin6_addr[16];
    unsigned sin6_scope_id;
};
// The kernel is given this size as the address length, so the layout must have no padding.
static_assert(sizeof(sockaddr_in6) == 28);

sockaddr_in6 loopback6(unsigned short port)
{
    sockaddr_in6 s = {};
    s.sin6_family = AF_INET6;
    s.sin6_port = port;
    // Only the last byte is set, which makes the address ::1. The port needs no swapping, for the
    // same reason as in loopback4().
    s.sin6_addr[15] = 1;
    return s;
}

void ipv6()
{
    long tx = syscall(__NR_socket, AF_INET6, SOCK_DGRAM, 0);
    long rx = syscall(__NR_socket, AF_INET6, SOCK_DGRAM, 0);
    CHECK(tx >= 0 && rx >= 0);
    int big = 1 << 20;
    CHECK_EQ(syscall(__NR_setsockopt, rx, SOL_SOCKET, SO_RCVBUF, long(&big), sizeof(big)), 0l);
    unsigned short port;
    // Draws ports until one can be bound on ::1, the IPv6 counterpart of bind_random4().
    for (;;) {
        port = static_cast<unsigned short>(20000 + random_u32() % 10000);
        sockaddr_in6 a = loopback6(port);
        if (syscall(__NR_bind, rx, long(&a), sizeof(a)) == 0)
            break;
    }
    sockaddr_in6 to = loopback6(port);
    segmented("IPv6", tx, rx, &to, sizeof(to));
    close(int(tx));
    close(int(rx));
}

} // namespace

// The MTU has to be set before the tests: the usual MTU of "lo" is far larger, and the 1473-byte
// segment would then fit the path. The return is reached only if rt_power_off() comes back.
int main(int, char **, char **)
{
    CHECK_EQ(set_lo_up(), 0);
    set_lo_mtu(1500);
    ipv4();
    ipv6();
    check_summary("udp_gso");
    rt_power_off();
    return 1;
}
