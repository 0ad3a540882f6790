// TCP loss recovery, CUBIC, the metrics family and Fast Open from user space, as /init: the
// congestion-control settings list "reno cubic" with "cubic" the default; the nine CUBIC
// parameters are shown with their values and modes; with "lo" at MTU 1500 (segmentation
// offload off, so that segments arrive one by one) a random transfer of
// 1-3 MiB (xorshift32 bytes from a printed seed) crosses a receiver whose socket filter drops
// a random 2-6 % of arriving segments, arriving whole with its CRC-32 printed and the
// retransmission and recovery counters moved; "tcp_fastopen_key" takes two keys and reads them
// back; the controller knows "tcp_metrics"; with "tcp_fastopen" 3 and TCP_FASTOPEN on the
// listener a first sendto(MSG_FASTOPEN) gets a cookie (read back through "tcp_metrics") and a
// second carries its data in the SYN, both payloads read by the server with their CRCs.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/genetlink.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

#include "slurp.h"

namespace {

constexpr unsigned IFF_UP = 0x1;
constexpr int IPPROTO_TCP_NUM = 6;
constexpr int TCP_FASTOPEN_OPT = 23;
constexpr int SO_ATTACH_FILTER_OPT = 26;
constexpr unsigned MSG_FASTOPEN_FLAG = 0x20000000;
constexpr unsigned SIOCSIFMTU_CMD = 0x8922;

struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port;
    unsigned sin_addr;
    unsigned char sin_zero[8];
};

// Network order is this machine's order.
const unsigned LOOP = 127u << 24 | 1;

sockaddr_in sin_of(unsigned short port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = port;
    s.sin_addr = LOOP;
    return s;
}

// Flags of 0 make getrandom wait until the random pool is ready.
unsigned random_u32()
{
    unsigned r = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&r), sizeof r, 0), long(sizeof r));
    return r;
}

// CRC-32 (IEEE, reflected), bit by bit.
unsigned crc32_update(unsigned crc, const unsigned char *p, unsigned long n)
{
    // The inversion here and at the end cancel out between calls, so a CRC can be continued over
    // chunks of any size by passing in the last result, starting from 0.
    crc = ~crc;
    for (unsigned long i = 0; i < n; i++) {
        crc ^= p[i];
        // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, which applies the
        // polynomial without a branch.
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The transfer's bytes: one xorshift32 step per byte, its low byte.
struct xorshift {
    // Must not start at 0, since the steps would then give 0 forever. The seeds below are made odd
    // or are nonzero constants.
    unsigned x;
    unsigned char next()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return (unsigned char)x;
    }
};

// Returns the error word of the acknowledgement, 0 on success. The request names interface index 1
// and changes only the IFF_UP bit.
int lo_up()
{
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h = {sizeof(req), RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    req.i = {0, 0, 0, 1, IFF_UP, IFF_UP};
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(&req), long(sizeof req), 0, long(&kernel), sizeof(kernel)),
             long(sizeof req));
    alignas(4) char buf[512];
    long n = syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
    CHECK(n >= long(sizeof(nlmsghdr) + 4));
    int err;
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    close(int(fd));
    return err;
}

int lo_mtu(int mtu)
{
    // Stands in for the kernel's ifreq, of which only the name and the MTU matter here; pad gives
    // the kernel the rest of the bytes it copies. The socket is just a handle for the ioctl.
    struct {
        char name[16];
        int mtu;
        char pad[12];
    } ifr = {};
    memcpy(ifr.name, "lo", 3);
    ifr.mtu = mtu;
    long fd = syscall(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    long r = ioctl(int(fd), SIOCSIFMTU_CMD, &ifr);
    close(int(fd));
    return int(r);
}

// Turns TCP segmentation offload off on "lo" (SIOCETHTOOL, ETHTOOL_STSO 0): TCP's buffers are
// then cut to MTU-sized segments before the device, so the receiver's filter sees each segment.
int lo_tso_off()
{
    struct {
        unsigned cmd, data;
    } value = {0x1f, 0};
    struct {
        char name[16];
        void *data;
        char pad[12];
    } ifr = {};
    memcpy(ifr.name, "lo", 3);
    ifr.data = &value;
    long fd = syscall(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    long r = ioctl(int(fd), 0x8946, &ifr);
    close(int(fd));
    return int(r);
}

// A counter of /proc/net/snmp ("Tcp:") or /proc/net/netstat ("TcpExt:").
long counter(const char *path, const char *prefix, const char *name)
{
    static char text[16384];
    // The buffer belongs to this function and is refilled on every call, so each value is current.
    // Taking the difference of two calls gives the change over a test.
    if (slurp(path, text, sizeof text) < 0)
        return -1;
    unsigned plen = unsigned(strlen(prefix));
    const char *names = text;
    while ((names = strstr(names, prefix)) != nullptr && names != text && names[-1] != '\n')
        names += plen;
    if (!names)
        return -1;
    const char *values = strchr(names, '\n');
    if (!values)
        return -1;
    // The value line starts with the same prefix. From here names and numbers advance together,
    // one pair per turn, so the number reached always belongs to the name being compared.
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
        v *= sign;
        if ((unsigned long)(end - n) == want && !memcmp(n, name, want))
            return v;
        n = end;
    }
    return -1;
}
long tcp_counter(const char *name) { return counter("/proc/net/snmp", "Tcp:", name); }
long ext_counter(const char *name) { return counter("/proc/net/netstat", "TcpExt:", name); }

void show_setting(const char *name)
{
    char path[128], text[256];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    long n = slurp(path, text, sizeof text);
    CHECK(n > 0);
    // The newline is cut so that the closing quote stays on the same line.
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = 0;
    printf("tcp_recovery: %s = \"%s\"\n", name, text);
}

void cubic_parameters()
{
    static const char *const names[] = {"fast_convergence", "beta",       "initial_ssthresh",
                                        "bic_scale",        "tcp_friendliness", "hystart",
                                        "hystart_detect",   "hystart_low_window", "hystart_ack_delta_us"};
    for (const char *name : names) {
        char path[128], text[64];
        snprintf(path, sizeof path, "/sys/module/tcp_cubic/parameters/%s", name);
        long n = slurp(path, text, sizeof text);
        CHECK(n > 0);
        if (n > 0 && text[n - 1] == '\n')
            text[n - 1] = 0;
        struct stat64 st = {};
        CHECK_EQ(stat64(path, &st), 0l);
        // The mask leaves only the permission bits, printed in octal: a file of type and mode
        // 0100644 shows as 644.
        printf("tcp_recovery: tcp_cubic.%s = %s mode %o\n", name, n > 0 ? text : "?", unsigned(st.st_mode & 0777));
    }
}

// ---- the lossy transfer ------------------------------------------------------------------------------

struct sock_filter_insn {
    // A classic BPF instruction. jt and jf count the instructions to skip after this one when the
    // test holds or fails.
    unsigned short code;
    unsigned char jt, jf;
    unsigned k;
};
struct sock_fprog_user {
    unsigned short len;
    const sock_filter_insn *filter;
};

// Drops a packet when the pseudo-random ancillary word is below threshold.
int attach_dropper(int fd, unsigned threshold)
{
    static sock_filter_insn prog[4];
    // Offsets this high do not address packet bytes but the filter's ancillary data, here a fresh
    // 32-bit random number for each segment.
    prog[0] = {0x20, 0, 0, 0xfffff000u + 56}; // ld rand
    // At or above the threshold the next instruction runs and keeps the segment. Below it one
    // instruction is skipped and the segment is dropped, so the loss rate is threshold / 2^32.
    // Adding an instruction in between would shift these targets.
    prog[1] = {0x35, 0, 1, threshold};        // jge threshold: keep, else drop
    prog[2] = {0x06, 0, 0, 0xffffffffu};      // ret all
    prog[3] = {0x06, 0, 0, 0};                // ret 0
    sock_fprog_user fprog = {4, prog};
    return int(syscall(__NR_setsockopt, fd, SOL_SOCKET, SO_ATTACH_FILTER_OPT, long(&fprog), sizeof fprog));
}

void lossy_transfer()
{
    // Both device settings come before the connection is made, because the segment size is agreed
    // in the handshake from the MTU in force then.
    CHECK_EQ(lo_mtu(1500), 0);
    CHECK_EQ(lo_tso_off(), 0);
    // Setting the low bit keeps the seed from being 0, which xorshift could not leave.
    unsigned seed = random_u32() | 1;
    // The length runs from 1048576 to 3145727 bytes, and the drop rate below from 2 to 6 percent.
    unsigned long length = (1ul << 20) + random_u32() % (2ul << 20);
    unsigned percent = 2 + random_u32() % 5;
    printf("tcp_recovery: transfer seed %u length %lu drop %u%%\n", seed, length, percent);
    long retrans0 = tcp_counter("RetransSegs"), sack0 = ext_counter("TCPSackRecovery"),
         fast0 = ext_counter("TCPFastRetrans"), tlp0 = ext_counter("TCPLossProbeRecovery"),
         to0 = ext_counter("TCPTimeouts");

    long l = syscall(__NR_socket, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM);
    CHECK(l >= 0);
    sockaddr_in at = sin_of(27100);
    CHECK_EQ(syscall(__NR_bind, l, long(&at), sizeof at), 0l);
    CHECK_EQ(syscall(__NR_listen, l, 4), 0l);
    // The sender starts only once the receiver's filter is in place.
    int go[2];
    // Made before the fork so that both processes hold it. The child connects at once but sits in
    // its read until the parent writes the token, so no data passes unfiltered.
    CHECK_EQ(pipe2(go, 0), 0l);
    // The child inherits seed and length and makes the bytes itself. Its exit code tells what
    // failed: 2 for connect, 3 for write, 4 for the token.
    long pid = fork();
    if (pid == 0) {
        long c = syscall(__NR_socket, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM);
        if (syscall(__NR_connect, c, long(&at), sizeof at) != 0)
            exit(2);
        char token;
        if (read(go[0], &token, 1) != 1)
            exit(4);
        static unsigned char chunk[16384];
        // The generator lives across chunks, so the byte stream depends on the seed alone and not
        // on how the writes are split.
        xorshift gen = {seed};
        unsigned long sent = 0;
        while (sent < length) {
            unsigned long n = length - sent < sizeof chunk ? length - sent : sizeof chunk;
            for (unsigned long i = 0; i < n; i++)
                chunk[i] = gen.next();
            unsigned long off = 0;
            // A write may take only part of the chunk; the rest is sent from where it stopped.
            while (off < n) {
                long w = write(int(c), chunk + off, n - off);
                if (w <= 0)
                    exit(3);
                off += (unsigned long)(w);
            }
            sent += n;
        }
        // Closing ends the stream after the queued data, which is what lets the parent's read loop
        // finish.
        close(int(c));
        exit(0);
    }
    long a = syscall(__NR_accept4, l, 0, 0, 0);
    CHECK(a >= 0);
    // 42949673 is 2^32 / 100 rounded up. The largest case, 6 percent, gives 257698038 and fits in
    // 32 bits.
    unsigned threshold = percent * 42949673u; // percent / 100 of 2^32
    CHECK_EQ(attach_dropper(int(a), threshold), 0);
    CHECK_EQ(write(go[1], "g", 1), 1l);
    close(go[0]);
    close(go[1]);
    static unsigned char buf[16384];
    unsigned long got = 0;
    unsigned crc = 0;
    // Dropped segments are sent again by TCP, so the reader sees no gaps. 0 means the end of the
    // stream; an error also ends the loop and shows as a short count.
    for (;;) {
        long n = read(int(a), buf, sizeof buf);
        if (n <= 0)
            break;
        crc = crc32_update(crc, buf, (unsigned long)(n));
        got += (unsigned long)(n);
    }
    int status = -1;
    // Waiting comes after the reading: a child blocked on full socket buffers could not exit until
    // this side had drained them.
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
    close(int(a));
    close(int(l));
    printf("tcp_recovery: transfer received %lu bytes crc %08x\n", got, crc);
    long retrans = tcp_counter("RetransSegs") - retrans0, sack = ext_counter("TCPSackRecovery") - sack0,
         fast = ext_counter("TCPFastRetrans") - fast0, tlp = ext_counter("TCPLossProbeRecovery") - tlp0,
         to = ext_counter("TCPTimeouts") - to0;
    printf("tcp_recovery: RetransSegs +%ld TCPSackRecovery +%ld TCPFastRetrans +%ld TCPLossProbeRecovery +%ld "
           "TCPTimeouts +%ld\n",
           retrans, sack, fast, tlp, to);
    // Even the shortest transfer makes over 700 segments at this MTU, and 2 percent of those is
    // about 14, so a run without any retransmission is not credible.
    CHECK(retrans > 0);
    // Recovery by timeout alone does not satisfy this check; the timeout count is only printed.
    CHECK(sack + fast + tlp > 0);
}

// ---- generic netlink -----------------------------------------------------------------------------------

struct attr {
    // The netlink attribute header. len covers these 4 bytes and the data but not the padding
    // after it.
    unsigned short len, type;
};

// Builds a generic netlink message in place: the constructor writes 20 bytes of headers and put
// appends attributes, which must fit in the rest of buf. The running length stays in len until ask
// copies it into the header.
struct request {
    alignas(4) char buf[256];
    unsigned len;
    request(unsigned short type, unsigned short flags, unsigned char cmd)
    {
        memset(buf, 0, sizeof(buf));
        auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = flags;
        nlh->nlmsg_seq = 1;
        auto *g = reinterpret_cast<genlmsghdr *>(buf + NLMSG_HDRLEN);
        g->cmd = cmd;
        g->version = 1;
        len = NLMSG_HDRLEN + GENL_HDRLEN;
    }
    void put(unsigned short type, const void *data, unsigned n)
    {
        auto *a = reinterpret_cast<attr *>(buf + len);
        a->len = (unsigned short)(4 + n);
        a->type = type;
        memcpy(buf + len + 4, data, n);
        // The next attribute must start on a multiple of 4. The 12 bytes of "tcp_metrics" with its
        // NUL move len from 20 to 36; 2 bytes of data would take up 8.
        len += (4 + n + 3) & ~3u;
    }
};

const attr *find(const char *p, long n, unsigned short type)
{
    // A header that runs past n ends the search, as does a length under 4, which could otherwise
    // keep the loop in place. A negative n, from an answer shorter than its headers, finds
    // nothing.
    for (long at = 0; at + 4 <= n;) {
        auto *a = reinterpret_cast<const attr *>(p + at);
        if (a->len < 4 || at + a->len > n)
            return nullptr;
        // The top two bits of the type are flags and are masked off before comparing.
        if ((a->type & 0x3fff) == type)
            return a;
        at += (a->len + 3) & ~3;
    }
    return nullptr;
}

// Holds only the latest answer: pointers into it, such as those find returns, are good until the
// next ask.
alignas(4) char rx[4096];

// Sends a request and returns the answer's length (the answer in rx).
long ask(const request &r)
{
    // Each request gets its own socket, so a fixed sequence number is enough and no earlier answer
    // can be read by mistake.
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    CHECK(fd >= 0);
    reinterpret_cast<nlmsghdr *>(const_cast<char *>(r.buf))->nlmsg_len = r.len;
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(r.buf), r.len, 0, long(&to), sizeof(to)), long(r.len));
    // This blocks until something arrives, so a request must be one that draws an answer: a get
    // does, and the delete in fast_open asks for an acknowledgement.
    long n = syscall(__NR_recvfrom, fd, long(rx), sizeof(rx), 0, 0, 0);
    close(int(fd));
    return n;
}

int metrics_family_id()
{
    request r(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY);
    // The count of 12 includes the NUL that ends the name. The family's number is handed out at
    // run time, so it has to be looked up by name.
    r.put(CTRL_ATTR_FAMILY_NAME, "tcp_metrics", 12);
    long n = ask(r);
    auto *nlh = reinterpret_cast<nlmsghdr *>(rx);
    if (n < long(NLMSG_HDRLEN) || nlh->nlmsg_type == NLMSG_ERROR)
        return -1;
    const attr *id = find(rx + NLMSG_HDRLEN + GENL_HDRLEN, long(nlh->nlmsg_len) - NLMSG_HDRLEN - GENL_HDRLEN,
                          CTRL_ATTR_FAMILY_ID);
    if (!id)
        return -1;
    unsigned short v;
    memcpy(&v, reinterpret_cast<const char *>(id) + 4, 2);
    return v;
}

// The Fast Open cookie the metrics record of 127.0.0.1 holds, as hex ("" when none).
void cached_cookie(int family, char *hex, unsigned long size)
{
    hex[0] = 0;
    request r((unsigned short)family, NLM_F_REQUEST, 1);
    unsigned d = LOOP;
    r.put(1, &d, 4);
    long n = ask(r);
    auto *nlh = reinterpret_cast<nlmsghdr *>(rx);
    if (n < long(NLMSG_HDRLEN) || nlh->nlmsg_type == NLMSG_ERROR) {
        // The error goes into the same buffer as the cookie, so the caller prints whichever it
        // got.
        snprintf(hex, size, "error %d", n >= long(NLMSG_HDRLEN + 4) ? reinterpret_cast<nlmsgerr *>(NLMSG_DATA(nlh))->error : 0);
        return;
    }
    const attr *c = find(rx + NLMSG_HDRLEN + GENL_HDRLEN, long(nlh->nlmsg_len) - NLMSG_HDRLEN - GENL_HDRLEN, 10);
    if (!c)
        return;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(c) + 4;
    unsigned long at = 0;
    // Each byte needs two digits and room for the NUL. With the caller's 40 bytes at most 19 are
    // shown, enough for a 16-byte cookie.
    for (int i = 0; i < int(c->len) - 4 && at + 3 < size; i++)
        at += (unsigned long)(snprintf(hex + at, size - at, "%02x", p[i]));
}

// ---- Fast Open -----------------------------------------------------------------------------------------

void fast_open()
{
    // Client and server on; the listener turns Fast Open on with TCP_FASTOPEN.
    CHECK_EQ(write_text("/proc/sys/net/ipv4/tcp_fastopen", "3\n"), 2l);
    // Two keys of four 32-bit hex words each, split by a comma. The first makes new cookies, and
    // the second is a backup under which older cookies are still accepted.
    const char *keys = "00112233-44556677-8899aabb-ccddeeff,01020304-05060708-090a0b0c-0d0e0f10";
    CHECK_EQ(write_text("/proc/sys/net/ipv4/tcp_fastopen_key", keys), long(strlen(keys)));
    char text[128];
    CHECK(slurp("/proc/sys/net/ipv4/tcp_fastopen_key", text, sizeof text) > 0);
    if (char *nl = strchr(text, '\n'))
        *nl = 0;
    printf("tcp_recovery: tcp_fastopen_key = \"%s\"\n", text);
    // Two different mistakes: three words instead of four, and four words of which the first is
    // not hex.
    printf("tcp_recovery: three words = %ld, not hex = %ld\n",
           write_text("/proc/sys/net/ipv4/tcp_fastopen_key", "1-2-3"),
           write_text("/proc/sys/net/ipv4/tcp_fastopen_key", "zz-1-2-3"));

    int family = metrics_family_id();
    printf("tcp_recovery: nlctrl knows tcp_metrics: %s\n", family > 0 ? "yes" : "no");
    {
        // A get without a destination.
        request r((unsigned short)family, NLM_F_REQUEST, 1);
        ask(r);
        auto *nlh = reinterpret_cast<nlmsghdr *>(rx);
        printf("tcp_recovery: tcp_metrics get without a destination = %d\n",
               nlh->nlmsg_type == NLMSG_ERROR ? reinterpret_cast<nlmsgerr *>(NLMSG_DATA(nlh))->error : 0);
    }
    // Clear what the lossy transfer left.
    {
        // With no address given the delete applies to all records, so the first round below starts
        // without a cookie. NLM_F_ACK is needed because ask waits for an answer.
        request r((unsigned short)family, NLM_F_REQUEST | NLM_F_ACK, 2);
        ask(r);
    }

    long active0 = ext_counter("TCPFastOpenActive"), passive0 = ext_counter("TCPFastOpenPassive");
    long l = syscall(__NR_socket, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM);
    sockaddr_in at = sin_of(27200);
    CHECK_EQ(syscall(__NR_bind, l, long(&at), sizeof at), 0l);
    int qlen = 8;
    // qlen limits how many Fast Open connections may be pending on the listener.
    long opt = syscall(__NR_setsockopt, l, IPPROTO_TCP_NUM, TCP_FASTOPEN_OPT, long(&qlen), sizeof qlen);
    printf("tcp_recovery: TCP_FASTOPEN on the listener = %ld\n", opt);
    CHECK_EQ(syscall(__NR_listen, l, 8), 0l);

    // The first round has no cookie, so it asks for one and its data follows the handshake. The
    // second finds the cookie in the metrics record and can put its data in the SYN. Each round
    // has its own seed, so their CRCs differ.
    for (int round = 1; round <= 2; round++) {
        unsigned char payload[600];
        xorshift gen = {0x1234567u * unsigned(round)};
        for (unsigned char &b : payload)
            b = gen.next();
        unsigned len = round == 1 ? 300 : 600;
        long c = syscall(__NR_socket, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM);
        // MSG_FASTOPEN makes sendto connect as well. The kernel completes the handshake on the
        // listener's queue before accept is called, so one process can play both sides.
        long s = syscall(__NR_sendto, c, long(payload), len, MSG_FASTOPEN_FLAG, long(&at), sizeof at);
        long a = syscall(__NR_accept4, l, 0, 0, 0);
        CHECK(a >= 0);
        unsigned char got[600];
        unsigned long have = 0;
        // TCP keeps no message borders, so reading goes on until len bytes are in. An early end or
        // error shows in the printed count.
        while (have < len) {
            long n = read(int(a), got + have, len - have);
            if (n <= 0)
                break;
            have += (unsigned long)(n);
        }
        printf("tcp_recovery: fast open %d: sendto = %ld, server read %lu bytes crc %08x\n", round, s, have,
               crc32_update(0, got, have));
        // Read after the first round because the server's SYN-ACK has delivered the cookie by
        // then, and the second round is about to use it.
        if (round == 1) {
            char hex[40];
            cached_cookie(family, hex, sizeof hex);
            printf("tcp_recovery: cookie %s\n", hex);
        }
        close(int(a));
        close(int(c));
    }
    // Only the second round can carry data in its SYN, so it accounts for any rise in these two.
    printf("tcp_recovery: TCPFastOpenActive +%ld TCPFastOpenPassive +%ld\n", ext_counter("TCPFastOpenActive") - active0,
           ext_counter("TCPFastOpenPassive") - passive0);
    close(int(l));
}

} // namespace

int main(int, char **, char **)
{
    // /proc and /sys come first, as settings, counters and the CUBIC parameters are read through
    // them.
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    CHECK_EQ(lo_up(), 0);
    show_setting("tcp_available_congestion_control");
    show_setting("tcp_allowed_congestion_control");
    show_setting("tcp_congestion_control");
    cubic_parameters();
    // Runs before fast_open, which clears the metrics this transfer leaves behind for 127.0.0.1.
    lossy_transfer();
    fast_open();
    check_summary("tcp_recovery");
    rt_power_off();
    return 1;
}
