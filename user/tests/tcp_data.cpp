// TCP data from user space on 127.0.0.1, as /init: a server and a forked client move 64 KiB
// and then SIZE bytes (from the command line, with a SEED) in random write sizes; the server
// prints the byte count, the CRC-32 of what it read and the end of file.  Then: FIONREAD gives
// the unread count, a 10-byte MSG_WAITALL read after the peer wrote 4 bytes and closed returns
// 4, MSG_PEEK and a read give the same bytes, a close with unread data resets the peer (its
// read is -ECONNRESET, TCPAbortOnClose moves), a send after SHUT_WR with MSG_NOSIGNAL is
// -EPIPE, TCP_INFO and a few options read back as the rules say, and SO_TIMESTAMPING 0xa92 on
// a connected socket gives the acknowledgment stamp of a 100-byte send with key 99, and
// zero-copy receive takes only the socket's own read-only mapping; bytes spliced into a pipe
// arrive intact.
//
// With "bench N" or "bulk N" it is the benchmark instead: N round trips of one byte between two
// processes, or N transfers of 64 KiB in 4 KiB writes, each loop counted in the program
// (bench_count.h) for a warm-up and then N and 4N rounds.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/errqueue.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

#include "bench_count.h"
#include "slurp.h"

namespace {

constexpr unsigned IFF_UP = 0x1;
constexpr int IPPROTO_TCP_NUM = 6, SOL_TCP_NUM = 6, SOL_IP_NUM = 0, IP_RECVERR_NUM = 11;
constexpr int TCP_NODELAY_NUM = 1, TCP_MAXSEG_NUM = 2, TCP_LINGER2_NUM = 8, TCP_DEFER_ACCEPT_NUM = 9,
              TCP_INFO_NUM = 11, TCP_REPAIR_NUM = 19, TCP_TX_DELAY_NUM = 37;
constexpr unsigned long FIONREAD_NUM = 0x4004667f;
constexpr int SO_TIMESTAMPING_NUM = 37;

struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port; // network order (this machine is big-endian)
    unsigned sin_addr;
    unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

constexpr unsigned LOOPBACK = 0x7f000001;

int lo_up()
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

long tcp_socket() { return syscall(__NR_socket, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM); }

sockaddr_in lo_addr(unsigned short port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr = LOOPBACK;
    return a;
}

long listen_on(unsigned short port)
{
    long l = tcp_socket();
    int one = 1;
    syscall(__NR_setsockopt, l, SOL_SOCKET, SO_REUSEADDR, long(&one), sizeof one);
    sockaddr_in a = lo_addr(port);
    if (syscall(__NR_bind, l, long(&a), sizeof a) != 0 || syscall(__NR_listen, l, 8) != 0) {
        close(int(l));
        return -1;
    }
    return l;
}

long connect_to(unsigned short port)
{
    long c = tcp_socket();
    sockaddr_in a = lo_addr(port);
    long r = syscall(__NR_connect, c, long(&a), sizeof a);
    if (r != 0) {
        close(int(c));
        return r;
    }
    return c;
}

long accept_one(long l) { return syscall(__NR_accept4, l, 0, 0, 0); }

// A connected pair: the client and the accepted end.
bool pair(unsigned short port, long *c, long *a)
{
    long l = listen_on(port);
    if (l < 0)
        return false;
    *c = connect_to(port);
    *a = *c >= 0 ? accept_one(l) : -1;
    close(int(l));
    return *c >= 0 && *a >= 0;
}

long sendb(long fd, const void *p, unsigned long n, int flags = 0)
{
    return syscall(__NR_sendto, fd, long(p), long(n), flags, 0, 0);
}
long recvb(long fd, void *p, unsigned long n, int flags = 0)
{
    return syscall(__NR_recvfrom, fd, long(p), long(n), flags, 0, 0);
}

bool write_all(long fd, const unsigned char *p, unsigned long n)
{
    while (n) {
        long w = write(int(fd), p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= (unsigned long)(w);
    }
    return true;
}

bool read_full(long fd, unsigned char *p, unsigned long n)
{
    while (n) {
        long r = read(int(fd), p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (unsigned long)(r);
    }
    return true;
}

// CRC-32 (reflected, polynomial 0xEDB88320) by table, continued from crc.
unsigned crc_table[256];
void crc_init()
{
    for (unsigned n = 0; n < 256; n++) {
        unsigned c = n;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        crc_table[n] = c;
    }
}
unsigned crc32(unsigned crc, const unsigned char *p, unsigned long n)
{
    crc = ~crc;
    while (n--)
        crc = crc_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// The byte at position i of the stream of a seed.
unsigned char pattern(unsigned seed, unsigned long i)
{
    return (unsigned char)((i * 131 + seed * 7 + (i >> 8)) & 0xff);
}

unsigned xorshift(unsigned *s)
{
    unsigned x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x;
}

unsigned char io_buf[65536];

void pause_ms(long ms)
{
    __kernel_timespec t = {ms / 1000, (ms % 1000) * 1000000};
    clock_nanosleep(1, 0, &t, nullptr);
}

// One transfer of size bytes of the seed's pattern: the client writes pieces of random sizes
// (1 to 65536 bytes) and closes; the server reads in random sizes until end of file.
void transfer(unsigned short port, unsigned long size, unsigned seed)
{
    long l = listen_on(port);
    CHECK(l >= 0);
    flush_all();
    long child = fork();
    if (child == 0) {
        close(int(l));
        long c = connect_to(port);
        if (c < 0)
            exit(2);
        unsigned rng = seed * 2654435761u + 1;
        unsigned long done = 0;
        while (done < size) {
            unsigned long n = xorshift(&rng) % sizeof io_buf + 1;
            if (n > size - done)
                n = size - done;
            for (unsigned long i = 0; i < n; i++)
                io_buf[i] = pattern(seed, done + i);
            if (!write_all(c, io_buf, n))
                exit(3);
            done += n;
        }
        close(int(c));
        exit(0);
    }
    long a = accept_one(l);
    CHECK(a >= 0);
    close(int(l));
    unsigned rng = seed ^ 0x9e3779b9u;
    unsigned long total = 0;
    unsigned crc = 0;
    long r;
    while ((r = read(int(a), io_buf, xorshift(&rng) % sizeof io_buf + 1)) > 0) {
        crc = crc32(crc, io_buf, (unsigned long)(r));
        total += (unsigned long)(r);
    }
    int status = -1;
    wait4(int(child), &status, 0, nullptr);
    printf("tcp_data: received %lu bytes crc %08x end %ld child %d\n", total, crc, r, status);
    CHECK_EQ(total, size);
    CHECK_EQ(r, 0L);
    CHECK_EQ(status, 0);
    close(int(a));
}

// A counter of /proc/net/netstat ("TcpExt:").
long ext_counter(const char *name)
{
    static char text[16384];
    if (slurp("/proc/net/netstat", text, sizeof text) < 0)
        return -1;
    const char *names = strstr(text, "TcpExt:");
    if (!names)
        return -1;
    const char *values = strchr(names, '\n');
    if (!values)
        return -1;
    values += 1 + 7;
    const char *n = names + 7;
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
        if ((unsigned long)(end - n) == want && !strncmp(n, name, want))
            return v;
        n = end;
    }
    return -1;
}

void stream_checks()
{
    long c, a;
    // FIONREAD counts the unread bytes; a peek and a read return the same bytes.
    CHECK(pair(5101, &c, &a));
    const char msg[] = "0123456789abcdefghij";
    CHECK_EQ(sendb(c, msg, 20), 20L);
    pause_ms(20);
    int unread = -1;
    CHECK_EQ(ioctl(int(a), unsigned(FIONREAD_NUM), (unsigned long)&unread), 0L);
    char peek[8] = {}, got[8] = {};
    long np = recvb(a, peek, 8, MSG_PEEK);
    long nr = recvb(a, got, 8);
    printf("tcp_data: FIONREAD %d, peek %ld read %ld same %d\n", unread, np, nr, np == 8 && !memcmp(peek, got, 8));
    CHECK_EQ(unread, 20);
    CHECK(np == 8 && nr == 8 && !memcmp(peek, got, 8));
    close(int(c));
    close(int(a));

    // A wait-all read of 10 bytes ends at the FIN after 4.
    CHECK(pair(5102, &c, &a));
    CHECK_EQ(sendb(c, "wxyz", 4), 4L);
    close(int(c));
    char ten[10];
    long nw = recvb(a, ten, 10, MSG_WAITALL);
    printf("tcp_data: MSG_WAITALL 10 after 4 and a close: %ld\n", nw);
    CHECK_EQ(nw, 4L);
    close(int(a));

    // A close with unread data resets the peer.
    long aborts = ext_counter("TCPAbortOnClose");
    CHECK(pair(5103, &c, &a));
    CHECK_EQ(sendb(c, "unread", 6), 6L);
    pause_ms(20);
    close(int(a));
    pause_ms(20);
    char one;
    long rr = recvb(c, &one, 1);
    long aborts_after = ext_counter("TCPAbortOnClose");
    printf("tcp_data: read after the peer closed with unread data: %ld, TCPAbortOnClose +%ld\n", rr,
           aborts_after - aborts);
    CHECK_EQ(rr, -104L);
    CHECK_EQ(aborts_after - aborts, 1L);
    close(int(c));

    // A send after SHUT_WR.
    CHECK(pair(5104, &c, &a));
    CHECK_EQ(syscall(__NR_shutdown, c, 1), 0L);
    long se = sendb(c, "x", 1, MSG_NOSIGNAL);
    printf("tcp_data: send after SHUT_WR with MSG_NOSIGNAL: %ld\n", se);
    CHECK_EQ(se, -32L);
    close(int(c));
    close(int(a));
}

long set_tcp(long fd, int opt, int v) { return syscall(__NR_setsockopt, fd, SOL_TCP_NUM, opt, long(&v), sizeof v); }
int get_tcp(long fd, int opt)
{
    int v = 0x55555555, len = 4;
    long r = syscall(__NR_getsockopt, fd, SOL_TCP_NUM, opt, long(&v), long(&len));
    return r ? int(r) : v;
}

void option_checks()
{
    long c, a;
    CHECK(pair(5105, &c, &a));
    unsigned char info[300];
    memset(info, 0xee, sizeof info);
    int len = 300;
    long r = syscall(__NR_getsockopt, c, SOL_TCP_NUM, TCP_INFO_NUM, long(info), long(&len));
    int len100 = 100;
    unsigned char info100[120];
    memset(info100, 0xee, sizeof info100);
    long r100 = syscall(__NR_getsockopt, c, SOL_TCP_NUM, TCP_INFO_NUM, long(info100), long(&len100));
    printf("tcp_data: TCP_INFO 300 -> %ld length %d state %d; 100 -> %ld length %d untouched %d\n", r, len, info[0],
           r100, len100, info100[100] == 0xee);
    CHECK_EQ(len, 280);
    CHECK_EQ(int(info[0]), 1);
    CHECK_EQ(len100, 100);

    long m87 = set_tcp(c, TCP_MAXSEG_NUM, 87), m32767 = set_tcp(c, TCP_MAXSEG_NUM, 32767);
    printf("tcp_data: TCP_MAXSEG 87 %ld, 32767 %ld\n", m87, m32767);
    CHECK_EQ(m87, -22L);
    CHECK_EQ(m32767, 0L);
    set_tcp(c, TCP_LINGER2_NUM, 200);
    int l200 = get_tcp(c, TCP_LINGER2_NUM);
    set_tcp(c, TCP_LINGER2_NUM, -5);
    int lm5 = get_tcp(c, TCP_LINGER2_NUM);
    set_tcp(c, TCP_DEFER_ACCEPT_NUM, 3);
    int d3 = get_tcp(c, TCP_DEFER_ACCEPT_NUM);
    printf("tcp_data: TCP_LINGER2 200 reads %d, -5 reads %d; TCP_DEFER_ACCEPT 3 reads %d\n", l200, lm5, d3);
    CHECK_EQ(l200, 120);
    CHECK_EQ(lm5, -1);
    CHECK_EQ(d3, 3);
    long l = listen_on(5106);
    long rep = set_tcp(l, TCP_REPAIR_NUM, 1);
    long txd = set_tcp(c, TCP_TX_DELAY_NUM, 1 << 28);
    printf("tcp_data: TCP_REPAIR on a listener %ld; TCP_TX_DELAY 2^28 %ld\n", rep, txd);
    CHECK_EQ(rep, -1L);
    CHECK_EQ(txd, -22L);
    close(int(l));
    close(int(c));
    close(int(a));
}

void timestamp_check()
{
    long c, a;
    CHECK(pair(5107, &c, &a));
    int flags = 0xa92;
    long so = syscall(__NR_setsockopt, c, SOL_SOCKET, SO_TIMESTAMPING_NUM, long(&flags), sizeof flags);
    CHECK_EQ(so, 0L);
    unsigned char hundred[100];
    memset(hundred, 't', sizeof hundred);
    CHECK_EQ(sendb(c, hundred, 100), 100L);
    CHECK(read_full(a, hundred, 100));
    pause_ms(20);
    // The error queue: look for the acknowledgment stamp among the reports.
    int origin = -1, info = -1;
    long key = -1;
    for (int tries = 0; tries < 8; tries++) {
        alignas(8) unsigned char control[256];
        char data[8];
        struct {
            void *base;
            unsigned long len;
        } iov = {data, sizeof data};
        user_msghdr m = {nullptr, 0, &iov, 1, control, sizeof control, 0};
        long n = syscall(__NR_recvmsg, c, long(&m), MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0)
            break;
        for (unsigned off = 0; off + sizeof(cmsghdr) <= m.msg_controllen;) {
            cmsghdr *cm = reinterpret_cast<cmsghdr *>(control + off);
            if (cm->cmsg_len < sizeof(cmsghdr))
                break;
            if (cm->cmsg_level == SOL_IP_NUM && cm->cmsg_type == IP_RECVERR_NUM) {
                sock_extended_err ee;
                memcpy(&ee, CMSG_DATA(cm), sizeof ee);
                if (ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee.ee_info == SCM_TSTAMP_ACK) {
                    origin = ee.ee_origin;
                    info = int(ee.ee_info);
                    key = long(ee.ee_data);
                }
            }
            off += unsigned(CMSG_ALIGN(cm->cmsg_len));
        }
        if (info == SCM_TSTAMP_ACK)
            break;
    }
    printf("tcp_data: acknowledgment stamp origin %d info %d key %ld\n", origin, info, key);
    CHECK_EQ(origin, 4);
    CHECK_EQ(info, 2);
    CHECK_EQ(key, 99L);
    close(int(c));
    close(int(a));
}

// Stream bytes spliced from the socket into a pipe read back intact; an empty socket refuses a
// non-blocking splice.
void splice_check()
{
    long c, a;
    CHECK(pair(5109, &c, &a));
    int p[2];
    CHECK_EQ(pipe2(p, 0), 0L);
    constexpr unsigned SPLICE_NONBLOCK = 0x2;
    long empty = syscall(__NR_splice, a, 0, p[1], 0, 4096, SPLICE_NONBLOCK);
    static unsigned char block[20000];
    for (unsigned i = 0; i < sizeof block; i++)
        block[i] = pattern(3, i);
    CHECK(write_all(c, block, sizeof block));
    pause_ms(20);
    long moved = 0, calls = 0;
    while (moved < long(sizeof block) && calls++ < 16) {
        long n = syscall(__NR_splice, a, 0, p[1], 0, 65536, SPLICE_NONBLOCK);
        if (n <= 0)
            break;
        moved += n;
    }
    memset(block, 0, sizeof block);
    bool got = moved == long(sizeof block) && read_full(p[0], block, sizeof block);
    bool same = got;
    for (unsigned i = 0; same && i < sizeof block; i++)
        same = block[i] == pattern(3, i);
    printf("tcp_data: splice into a pipe moved %ld of %u bytes (%s), an empty socket with SPLICE_F_NONBLOCK %ld\n", moved,
           unsigned(sizeof block), same ? "intact" : "bad", empty);
    CHECK_EQ(moved, long(sizeof block));
    CHECK(same);
    CHECK_EQ(empty, -11L);
    close(p[0]);
    close(p[1]);
    close(int(c));
    close(int(a));
}

// The zero-copy receive record (TCP_ZEROCOPY_RECEIVE), 64 bytes.
struct zerocopy_receive {
    unsigned long long address;
    unsigned length, recv_skip_hint, inq;
    int err;
    unsigned long long copybuf_address;
    int copybuf_len;
    unsigned flags;
    unsigned long long msg_control, msg_controllen;
    unsigned msg_flags, reserved;
};
static_assert(sizeof(zerocopy_receive) == 64);
constexpr int TCP_ZEROCOPY_RECEIVE_NUM = 35;

// Zero-copy receive: the socket's own mapping (read-only) is the only place pages may go.
void zerocopy_check()
{
    long c, a;
    CHECK(pair(5108, &c, &a));
    static unsigned char block[10000];
    memset(block, 'z', sizeof block);
    CHECK(write_all(c, block, sizeof block));
    pause_ms(20);
    long writable = mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, int(a), 0);
    long area = mmap(nullptr, 16384, PROT_READ, MAP_SHARED, int(a), 0);
    long anon = mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK((unsigned long)area < 0xfffff000ul && (unsigned long)anon < 0xfffff000ul);
    zerocopy_receive z = {};
    z.address = (unsigned long)anon;
    z.length = 16384;
    int len = sizeof z;
    long on_anon = syscall(__NR_getsockopt, a, SOL_TCP_NUM, TCP_ZEROCOPY_RECEIVE_NUM, long(&z), long(&len));
    z = {};
    z.address = (unsigned long)area;
    z.length = 16384;
    len = sizeof z;
    long on_area = syscall(__NR_getsockopt, a, SOL_TCP_NUM, TCP_ZEROCOPY_RECEIVE_NUM, long(&z), long(&len));
    // Loopback data sits in shared compound pages, never whole mappable pages: the skip hint
    // sends the reader to an ordinary read for all of it.
    long nr = recvb(a, block, sizeof block, MSG_DONTWAIT);
    printf("tcp_data: zero-copy map writable %ld, anonymous area %ld, socket area %ld mapped %u skip %u inq %u, then "
           "read %ld\n",
           writable, on_anon, on_area, z.length, z.recv_skip_hint, z.inq, nr);
    CHECK_EQ(writable, -1L);
    CHECK_EQ(on_anon, -22L);
    CHECK_EQ(on_area, 0L);
    CHECK_EQ(z.length, 0u);
    munmap((void *)area, 16384);
    munmap((void *)anon, 16384);
    close(int(c));
    close(int(a));
}

// ---- the benchmark --------------------------------------------------------------------------------

long bench_run(bool bulk, long rounds, bench_count::span &s)
{
    static unsigned short port = 5200;
    port++;
    long l = listen_on(port);
    if (l < 0)
        return 1;
    flush_all();
    long child = fork();
    if (child == 0) {
        close(int(l));
        long c = connect_to(port);
        if (c < 0)
            exit(1);
        int one = 1;
        syscall(__NR_setsockopt, c, SOL_TCP_NUM, TCP_NODELAY_NUM, long(&one), sizeof one);
        char ch;
        for (long i = 0; i < rounds; i++) {
            if (bulk) {
                if (!read_full(c, io_buf, sizeof io_buf))
                    exit(1);
            } else if (read(int(c), &ch, 1) != 1 || write(int(c), &ch, 1) != 1) {
                exit(1);
            }
        }
        close(int(c));
        exit(0);
    }
    long a = accept_one(l);
    close(int(l));
    long failed = child < 0 || a < 0;
    int one = 1;
    syscall(__NR_setsockopt, a, SOL_TCP_NUM, TCP_NODELAY_NUM, long(&one), sizeof one);
    s.start();
    for (long i = 0; i < rounds && !failed; i++) {
        if (bulk) {
            for (unsigned off = 0; off < sizeof io_buf; off += 4096)
                failed += write(int(a), io_buf + off, 4096) != 4096;
        } else {
            char ch = 'p';
            failed += write(int(a), &ch, 1) != 1 || read(int(a), &ch, 1) != 1;
        }
    }
    if (bulk) {
        // The transfer ends when the reader has everything: its close is the answer.
        char ch;
        failed += read(int(a), &ch, 1) != 0;
    }
    s.stop();
    int status = -1;
    wait4(int(child), &status, 0, nullptr);
    failed += status != 0;
    close(int(a));
    return failed;
}

long number(const char *c)
{
    long v = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (*c - '0');
    return v;
}

int bench(bool bulk, const char *arg)
{
    CHECK_EQ(lo_up(), 0);
    long rounds = number(arg);
    const char *mode = bulk ? "bulk" : "pingpong";
    long failed = bench_count::run("tcp_bench", mode, rounds,
                                   [&](long k, bench_count::span &s) { return bench_run(bulk, k, s); });
    printf("tcp_bench: %s %ld rounds, %ld failed\n", mode, rounds, failed);
    rt_power_off();
    return 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 2 && strcmp(argv[1], "bench") == 0)
        return bench(false, argv[2]);
    if (argc > 2 && strcmp(argv[1], "bulk") == 0)
        return bench(true, argv[2]);
    mkdir("/proc", 0555);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    CHECK_EQ(lo_up(), 0);
    crc_init();
    unsigned seed = argc > 1 ? unsigned(number(argv[1])) : 1;
    unsigned long size = argc > 2 ? (unsigned long)(number(argv[2])) : 1000000;
    transfer(5001, 65536, seed);
    transfer(5002, size, seed);
    stream_checks();
    option_checks();
    timestamp_check();
    zerocopy_check();
    splice_check();
    umount2("/proc", 0);
    int result = check_summary("tcp_data");
    if (getpid() == 1)
        rt_power_off();
    return result;
}
