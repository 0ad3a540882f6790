// TCP settings, ports and replies from user space, as /init on a kernel booted with
// "thash_entries=N": the table sizes and limits that follow from N, the congestion-control and
// upper-layer lists, the port-sharing rules of bind and listen, a listener's line in
// /proc/net/tcp, listener ioctls and readiness, and the resets a raw TCP socket draws from a
// closed port of 127.0.0.1 (and the malformed segments that draw none).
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

constexpr int IPPROTO_TCP_NUM = 6;
constexpr unsigned IFF_UP = 0x1;
constexpr int SO_REUSEADDR_NUM = 2, SO_REUSEPORT_NUM = 15;
constexpr int SOL_TCP_NUM = 6, TCP_CONGESTION_NUM = 13;
constexpr unsigned long FIONREAD_NUM = 0x4004667f;

// Laid out by hand as the 16 bytes the bind, getsockname and sendto calls exchange. Host and
// network order are the same on this machine, so ports and addresses are stored as plain numbers
// with no swap.
struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port; // network order (this machine is big-endian)
    unsigned sin_addr;
    unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

constexpr unsigned LOOPBACK = 0x7f000001;

// Asks rtnetlink to raise the interface and returns the error field of the answer, 0 meaning
// success. NLM_F_ACK makes the kernel answer a successful request too; without it the recvfrom
// below would wait forever.
int set_lo_up()
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h = {sizeof(req), RTM_NEWLINK, static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK), 1, 0};
    // Index 1 is the loopback device. The flags and the change mask both hold IFF_UP, so that one
    // bit is set and the other flags stay as they are.
    req.i = {0, 0, 0, 1, IFF_UP, IFF_UP};
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(&req), sizeof(req), 0, long(&kernel), sizeof(kernel)), long(sizeof(req)));
    alignas(4) char buf[256];
    long n = syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
    CHECK(n >= long(sizeof(nlmsghdr) + 4));
    int err;
    // The error code is the first word after the netlink header, which is why the check above asks
    // for the header plus 4 bytes.
    memcpy(&err, buf + sizeof(nlmsghdr), 4);
    close(int(fd));
    return err;
}

// The whole of a file, NUL-terminated, in a static buffer.
const char *read_file(const char *path)
{
    // One buffer serves every call, so a pointer returned earlier shows the newer file after the
    // next read. Callers must parse or copy the text first. A file that cannot be opened reads as
    // "", which number() turns into 0.
    static char text[16384];
    text[0] = 0;
    long fd = open(path, 0);
    if (fd < 0)
        return text;
    long len = 0;
    // A proc file may come in pieces, so reading goes on until 0 or an error. One byte is held
    // back for the NUL; once the buffer is full the request is for 0 bytes, which ends the loop
    // and cuts a longer file.
    for (;;) {
        long n = read(int(fd), text + len, sizeof(text) - 1 - unsigned(len));
        if (n <= 0)
            break;
        len += n;
    }
    close(int(fd));
    text[len] = 0;
    return text;
}

// The write's byte count or its error.
long write_file(const char *path, const char *text, unsigned long len)
{
    long fd = open(path, 1);
    if (fd < 0)
        return fd;
    long w = write(int(fd), text, len);
    close(int(fd));
    return w;
}

// The text keeps its trailing newline and lives in read_file's buffer, so the next setting or
// snmp_counter call replaces it.
const char *setting(const char *name)
{
    static char path[128];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    return read_file(path);
}
long put_setting(const char *name, const char *text)
{
    static char path[128];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    return write_file(path, text, strlen(text));
}

// A decimal number at s (leading blanks skipped); *end after it when asked.
long parse_long(const char *s, const char **end)
{
    while (*s == ' ' || *s == '\t')
        s++;
    // No sign is accepted and overflow is not detected. Text without a digit gives 0. With
    // "12\t34" the result is 12 and *end points at the tab, so the next call can go on from there.
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    if (end)
        *end = s;
    return v;
}
long number(const char *s) { return parse_long(s, nullptr); }

// Copies at most size - 1 bytes of src, cut at a newline, NUL-terminated.
void copy_line(char *dst, const char *src, unsigned size)
{
    // The bound i + 1 < size keeps room for the NUL, which is written in every case, so size must
    // be at least 1.
    unsigned i = 0;
    for (; i + 1 < size && src[i] && src[i] != '\n'; i++)
        dst[i] = src[i];
    dst[i] = 0;
}

// A counter of a "Prefix:" name line and the value line after it in /proc/net/snmp.
long snmp_counter(const char *prefix, const char *name)
{
    const char *text = read_file("/proc/net/snmp");
    unsigned plen = strlen(prefix);
    const char *names = text;
    // A match counts only at the start of the text or right after a newline. A match inside a line
    // is stepped over and the search goes on.
    while ((names = strstr(names, prefix)) != nullptr && names != text && names[-1] != '\n')
        names += plen;
    if (!names)
        return -1;
    const char *values = strchr(names, '\n');
    if (!values)
        return -1;
    // The value line repeats the prefix, so its first number starts plen bytes after the newline.
    values += 1 + plen;
    const char *n = names + plen;
    unsigned long want = strlen(name);
    // Names and values are walked in step, one of each per turn, so the value of a skipped name
    // must be consumed too. For "Tcp: A B" over "Tcp: 5 -1", asking for B first uses up 5 with A
    // and then returns -1. A missing counter also gives -1.
    while (*n && *n != '\n') {
        while (*n == ' ')
            n++;
        while (*values == ' ')
            values++;
        const char *end = n;
        while (*end && *end != ' ' && *end != '\n')
            end++;
        // A signed value (MaxConn is -1).
        bool negative = *values == '-';
        if (negative)
            values++;
        long v = 0;
        while (*values >= '0' && *values <= '9')
            v = v * 10 + (*values++ - '0');
        if (negative)
            v = -v;
        // The lengths are compared as well, so a name does not match a longer one that merely
        // begins with it.
        if ((unsigned long)(end - n) == want && !strncmp(n, name, want))
            return v;
        n = end;
    }
    return -1;
}

unsigned random_u32()
{
    // With this flag getrandom does not wait for the random pool to be ready, which could hold up
    // a program running as init. The values only pick ports and sequence numbers.
    constexpr long GRND_INSECURE_FLAG = 0x0004;
    unsigned v = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&v), sizeof(v), GRND_INSECURE_FLAG), long(sizeof(v)));
    return v;
}

sockaddr_in addr(unsigned a, unsigned short port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = port;
    s.sin_addr = a;
    return s;
}

// The raw syscall result is passed on: a descriptor, or a negative error number such as the
// -EAGAIN and -EACCES compared further down.
long tcp_socket() { return syscall(__NR_socket, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM); }
long set_int(long fd, int level, int opt, int v)
{
    return syscall(__NR_setsockopt, fd, level, opt, long(&v), sizeof(v));
}
long do_bind(long fd, unsigned a, unsigned short port)
{
    sockaddr_in s = addr(a, port);
    return syscall(__NR_bind, fd, long(&s), sizeof(s));
}
// Reads back what the kernel chose. A socket without a port gives 0, which the unbound listen test
// relies on.
unsigned short local_port(long fd)
{
    sockaddr_in s = {};
    unsigned len = sizeof(s);
    CHECK_EQ(syscall(__NR_getsockname, fd, long(&s), long(&len)), 0l);
    return s.sin_port;
}

// ---- settings ---------------------------------------------------------------------------------

// The entry count asked for on the command line.
long thash_from_cmdline()
{
    // number() stops at the first character that is no digit, so "thash_entries=1024 quiet" gives
    // 1024. Without the option the result is -1, which no entry count equals.
    const char *c = strstr(read_file("/proc/cmdline"), "thash_entries=");
    return c ? number(c + strlen("thash_entries=")) : -1;
}

// Results go out as printed text, largely as 0 or 1 flags, and nothing in here is a CHECK, so a
// changed kernel behaviour shows up only as a changed line.
void check_settings()
{
    long asked = thash_from_cmdline();
    long ehash = number(setting("tcp_ehash_entries"));
    long orphans = number(setting("tcp_max_orphans"));
    long tw = number(setting("tcp_max_tw_buckets"));
    // The halves are tested by doubling: with N = 8192 both limits must read 4096. An odd N can
    // never match, as the doubled value is even.
    printf("tcp_ports: ehash as asked=%d orphans half=%d tw half=%d\n", ehash == asked, orphans * 2 == asked,
           tw * 2 == asked);

    char avail[256], allowed[256], dflt[64];
    // The three lists are copied because each setting call overwrites the text of the one before.
    // Dropping the newline lets the default's name be searched for in the available list.
    copy_line(avail, setting("tcp_available_congestion_control"), sizeof avail);
    copy_line(allowed, setting("tcp_allowed_congestion_control"), sizeof allowed);
    copy_line(dflt, setting("tcp_congestion_control"), sizeof dflt);
    // strstr finds an empty string in any text, so without the dflt[0] test an unreadable setting
    // would count as registered.
    bool dflt_registered = dflt[0] && strstr(avail, dflt) != nullptr;
    printf("tcp_ports: available has reno=%d allowed has reno=%d default registered=%d\n",
           strstr(avail, "reno") != nullptr, strstr(allowed, "reno") != nullptr, dflt_registered);
    printf("tcp_ports: default nosuch=%ld kept=%d\n", put_setting("tcp_congestion_control", "nosuch\n"),
           !strncmp(setting("tcp_congestion_control"), dflt, strlen(dflt)));
    // One known and one unknown name in a single write: comparing the list with the earlier copy
    // shows whether the known name was applied on its own.
    long unknown = put_setting("tcp_allowed_congestion_control", "reno nosuch\n");
    char after[256];
    copy_line(after, setting("tcp_allowed_congestion_control"), sizeof after);
    bool unchanged = !strcmp(after, allowed);
    static char big[2050];
    memset(big, 'a', 2049);
    big[2049] = 0;
    long too_long = write_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", big, 2049);
    printf("tcp_ports: allowed unknown=%ld unchanged=%d 2049 bytes=%ld\n", unknown, unchanged, too_long);
    // An empty list reads as a bare newline. A missing file reads as "" and so prints 0 here.
    const char *ulp = setting("tcp_available_ulp");
    printf("tcp_ports: available ulp empty line=%d\n", !strcmp(ulp, "\n"));

    static const struct {
        const char *name;
        const char *value;
    } defaults[] = {
        {"tcp_syn_retries", "6\n"},     {"tcp_synack_retries", "5\n"}, {"tcp_fin_timeout", "60\n"},
        {"tcp_keepalive_time", "7200\n"}, {"tcp_sack", "1\n"},        {"tcp_window_scaling", "1\n"},
    };
    int wrong = 0;
    for (auto &d : defaults)
        if (strcmp(setting(d.name), d.value)) {
            // The format has no newline because the setting's own text ends with one.
            printf("tcp_ports: %s = %s", d.name, setting(d.name));
            wrong++;
        }
    printf("tcp_ports: defaults differ=%d\n", wrong);

    // end walks through read_file's buffer across the three calls, so no other setting may be read
    // between them.
    const char *end = setting("tcp_mem");
    long m0 = parse_long(end, &end);
    long m1 = parse_long(end, &end);
    long m2 = parse_long(end, &end);
    // The division comes before the multiplication, and the result depends on it: for m1 = 1003,
    // m1 / 4 is 250, so m0 must be 750 and m2 1500, while 1003 * 3 / 4 would give 752.
    printf("tcp_ports: tcp_mem shape=%d floor=%d\n", m0 == m1 / 4 * 3 && m2 == m1 / 4 * 6, m1 >= 128);
}

// ---- ports -----------------------------------------------------------------------------------------

// The /proc/net/tcp line of a listener on 127.0.0.1:port: 7F000001:PPPP state 0A.
void check_listener_line(unsigned short port)
{
    const char *text = read_file("/proc/net/tcp");
    char want[32];
    // The port is shown as four hex digits: port 20000 makes the text "7F000001:4E20 00000000:0000
    // 0A".
    snprintf(want, sizeof want, "7F000001:%04X 00000000:0000 0A", unsigned(port));
    const char *line = strstr(text, want);
    const char *start = line;
    // The match lies inside its line, so start is walked back to the line's beginning to measure
    // the whole line. With no match start stays null and the loop is not entered.
    while (start && start > text && start[-1] != '\n')
        start--;
    const char *eol = line ? strchr(line, '\n') : nullptr;
    const char *first_eol = strchr(text, '\n');
    printf("tcp_ports: listener listed=%d line=%ld header=%ld\n", line != nullptr,
           eol && start ? long(eol - start) : -1, first_eol ? long(first_eol - text) : -1);
}

void check_ports()
{
    // The base is 20000 to 29999 and the later groups use port + 1 and port + 2. That stays below
    // 32768, where the range tested for port 0 begins, and keeps one group's sockets out of the
    // next group's way.
    unsigned short port = static_cast<unsigned short>(20000 + random_u32() % 10000);

    // Two SO_REUSEADDR socks share a port while neither listens; a third fails once one listens.
    long a = tcp_socket(), b = tcp_socket(), c = tcp_socket();
    CHECK(a >= 0 && b >= 0 && c >= 0);
    const long three[] = {a, b, c};
    for (long fd : three)
        CHECK_EQ(set_int(fd, SOL_SOCKET, SO_REUSEADDR_NUM, 1), 0l);
    // The order is the test: a and b bind while nobody listens, a starts to listen, and only then
    // does c try the same port.
    long ra = do_bind(a, LOOPBACK, port), rb = do_bind(b, LOOPBACK, port);
    long la = syscall(__NR_listen, a, 8);
    long rc = do_bind(c, LOOPBACK, port);
    printf("tcp_ports: reuseaddr binds=%ld,%ld listen=%ld third=%ld\n", ra, rb, la, rc);

    check_listener_line(port);

    // Listener ioctls, readiness and the congestion control it reports.
    int inq = 7;
    long fionread = ioctl(int(a), unsigned(FIONREAD_NUM), &inq);
    // Nobody has connected, so this shows an idle listener. The timeout of 0 makes poll return at
    // once, and POLLOUT is requested so that a listener reported as writable would show in
    // revents.
    pollfd p = {int(a), POLLIN | POLLOUT, 0};
    long ready = poll(&p, 1, 0);
    char ca[16] = {};
    unsigned calen = sizeof(ca);
    long g = syscall(__NR_getsockopt, a, SOL_TCP_NUM, TCP_CONGESTION_NUM, long(ca), long(&calen));
    char dflt[32];
    copy_line(dflt, setting("tcp_congestion_control"), sizeof dflt);
    printf("tcp_ports: listener FIONREAD=%ld poll=%ld revents=%d congestion=%ld default=%d\n", fionread, ready,
           int(p.revents), g, !strcmp(ca, dflt));
    close(int(a));
    close(int(b));
    close(int(c));

    // Two SO_REUSEPORT listeners of one user share a port.
    unsigned short port2 = static_cast<unsigned short>(port + 1);
    long d = tcp_socket(), e = tcp_socket();
    CHECK_EQ(set_int(d, SOL_SOCKET, SO_REUSEPORT_NUM, 1), 0l);
    CHECK_EQ(set_int(e, SOL_SOCKET, SO_REUSEPORT_NUM, 1), 0l);
    // Unlike the SO_REUSEADDR group, d already listens when e binds. The option has to be on both
    // sockets before their binds.
    long bd = do_bind(d, LOOPBACK, port2);
    long ld = syscall(__NR_listen, d, 4);
    long be = do_bind(e, LOOPBACK, port2);
    long le = syscall(__NR_listen, e, 4);
    printf("tcp_ports: reuseport binds=%ld,%ld listens=%ld,%ld\n", bd, be, ld, le);
    close(int(d));
    close(int(e));

    // The any address of a port a specific address holds.
    unsigned short port3 = static_cast<unsigned short>(port + 2);
    long f = tcp_socket(), h = tcp_socket();
    long bf = do_bind(f, LOOPBACK, port3);
    long bh = do_bind(h, 0, port3);
    printf("tcp_ports: specific=%ld any=%ld\n", bf, bh);
    close(int(f));
    close(int(h));

    // Port 0: an odd port of the local range.
    long z = tcp_socket();
    long bz = do_bind(z, LOOPBACK, 0);
    unsigned short got = local_port(z);
    printf("tcp_ports: port 0 bind=%ld odd=%d in range=%d\n", bz, got & 1, got >= 32768 && got <= 60999);
    close(int(z));

    // Listening on an unbound socket binds it first.
    long u = tcp_socket();
    long lu = syscall(__NR_listen, u, 1);
    unsigned short up = local_port(u);
    printf("tcp_ports: unbound listen=%ld port set=%d\n", lu, up != 0);
    close(int(u));

    // Bad addresses.
    long s = tcp_socket();
    sockaddr_in sa = addr(LOOPBACK, 0);
    // 8 bytes cover family, port and address but leave out the sin_zero padding, so the length
    // falls short of the full 16.
    long short_addr = syscall(__NR_bind, s, long(&sa), 8);
    long foreign = do_bind(s, 0x0a010203, 0);
    printf("tcp_ports: short address=%ld foreign address=%ld\n", short_addr, foreign);
    close(int(s));
}

// ---- replies -----------------------------------------------------------------------------------------

unsigned csum_add(unsigned sum, const unsigned char *p, unsigned len)
{
    // Adds big-endian 16-bit words, an odd last byte counting as the high half of a word: 12 34 56
    // gives 0x1234 + 0x5600 = 0x6834. Carries gather in the upper half until fold.
    for (unsigned i = 0; i + 1 < len; i += 2)
        sum += unsigned(p[i]) << 8 | p[i + 1];
    if (len & 1)
        sum += unsigned(p[len - 1]) << 8;
    return sum;
}
unsigned short fold(unsigned sum)
{
    // One pass may itself carry, hence the loop: 0x2fffe becomes 0x10000, then 1, and the
    // complement is 0xfffe.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<unsigned short>(~sum);
}
// The TCP checksum over 127.0.0.1 to 127.0.0.1.
unsigned short tcp_sum(const unsigned char *seg, unsigned len)
{
    // The pseudo-header: both addresses as 16-bit halves, protocol 6 and the length. Over a
    // segment whose checksum field is zero this yields the value to store; over an intact one with
    // its sum in place it yields 0, which is how check_replies tests the reset.
    unsigned sum = 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + 6 + len;
    return fold(csum_add(sum, seg, len));
}

// Bits above the low 16 are dropped, and put32 relies on that for its second half.
void put16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char *p, unsigned v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}
unsigned get16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }
unsigned get32(const unsigned char *p) { return get16(p) << 16 | get16(p + 2); }

// A SYN from sport to dport with sequence seq; doff words of header; a bad sum when asked.
void build_syn(unsigned char *seg, unsigned sport, unsigned dport, unsigned seq, unsigned doff, bool bad_sum)
{
    // The segment is 20 bytes long whatever doff claims. The zeroed checksum field is needed for
    // the sum taken below.
    memset(seg, 0, 20);
    put16(seg, sport);
    put16(seg + 2, dport);
    put32(seg + 4, seq);
    seg[12] = static_cast<unsigned char>(doff << 4);
    seg[13] = 0x02;
    put16(seg + 14, 65535);
    unsigned short c = tcp_sum(seg, 20);
    // Flipping a fixed set of bits alters any sum, so the result never passes for a correct one.
    if (bad_sum)
        c = static_cast<unsigned short>(c ^ 0x5a5a);
    put16(seg + 16, c);
}

// The reset from dport to sport among what the raw socket reads within about 100 ms, or none.
long read_reset(long raw, unsigned sport, unsigned dport, unsigned char *out)
{
    static unsigned char buf[256];
    // Up to 100 tries with a 1 ms sleep whenever nothing is waiting. A packet that is read and
    // rejected uses up a try as well.
    for (int i = 0; i < 100; i++) {
        long n = syscall(__NR_recvfrom, raw, long(buf), sizeof(buf), MSG_DONTWAIT, 0, 0);
        if (n == -EAGAIN) {
            old_timespec32 t = {0, 1000000};
            nanosleep(&t, nullptr);
            continue;
        }
        if (n < 20)
            continue;
        // A raw IPv4 socket delivers the IP header too. Its low nibble counts 32-bit words, so
        // 0x45 means 20 bytes to skip.
        unsigned ihl = (buf[0] & 15) * 4;
        const unsigned char *t = buf + ihl;
        // The raw socket also sees the test's own SYN arrive over lo, so a match needs the swapped
        // ports and the RST bit.
        if (n >= long(ihl + 20) && get16(t) == dport && get16(t + 2) == sport && (t[13] & 0x04)) {
            memcpy(out, t, 20);
            return n - long(ihl);
        }
    }
    return -EAGAIN;
}

void check_replies()
{
    long raw = syscall(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_TCP_NUM);
    CHECK(raw >= 0);
    sockaddr_in to = addr(LOOPBACK, 0);
    // Later probes use sport + 1 to sport + 3, so a late answer to one is not taken for the next.
    // dport stays below 10000, away from the ports check_ports used.
    unsigned sport = 40000 + random_u32() % 20000, dport = 1000 + random_u32() % 9000;
    unsigned seq = random_u32();
    unsigned char seg[20], rst[20];

    long rsts0 = snmp_counter("Tcp: ", "OutRsts");
    build_syn(seg, sport, dport, seq, 5, false);
    CHECK_EQ(syscall(__NR_sendto, raw, long(seg), 20, 0, long(&to), sizeof(to)), 20l);
    long n = read_reset(raw, sport, dport, rst);
    // rst is filled only when a reset was read, so each look at it is guarded by n == 20. The
    // printed fallback for seq is 1, because 0 is what a proper reset to a SYN carries.
    bool sum_ok = n == 20 && tcp_sum(rst, 20) == 0;
    printf("tcp_ports: reset len=%ld seq=%u ack_is_seq_plus_1=%d flags=%02x doff=%u ports_swapped=%d sum_ok=%d\n", n,
           n == 20 ? get32(rst + 4) : 1u, n == 20 && get32(rst + 8) == seq + 1, n == 20 ? rst[13] : 0,
           n == 20 ? rst[12] >> 4 : 0u, n == 20 && get16(rst) == dport && get16(rst + 2) == sport, sum_ok);
    printf("tcp_ports: OutRsts+%ld\n", snmp_counter("Tcp: ", "OutRsts") - rsts0);

    long csum0 = snmp_counter("Tcp: ", "InCsumErrors"), errs0 = snmp_counter("Tcp: ", "InErrs");
    build_syn(seg, sport + 1, dport, seq, 5, true);
    CHECK_EQ(syscall(__NR_sendto, raw, long(seg), 20, 0, long(&to), sizeof(to)), 20l);
    // Silence is the expected result, so read_reset uses its whole wait before the counters are
    // read again.
    long bad = read_reset(raw, sport + 1, dport, rst);
    printf("tcp_ports: bad sum reset=%ld InCsumErrors+%ld InErrs+%ld\n", bad,
           snmp_counter("Tcp: ", "InCsumErrors") - csum0, snmp_counter("Tcp: ", "InErrs") - errs0);

    errs0 = snmp_counter("Tcp: ", "InErrs");
    // The checksum is right here. Only the offset is wrong: 4 words claim a 16-byte header, below
    // TCP's minimum of 20.
    build_syn(seg, sport + 2, dport, seq, 4, false);
    CHECK_EQ(syscall(__NR_sendto, raw, long(seg), 20, 0, long(&to), sizeof(to)), 20l);
    long shortoff = read_reset(raw, sport + 2, dport, rst);
    printf("tcp_ports: offset 4 reset=%ld InErrs+%ld\n", shortoff, snmp_counter("Tcp: ", "InErrs") - errs0);

    // A SYN to the broadcast address of lo draws no reset.
    constexpr int SO_BROADCAST_NUM = 6;
    // Without this option the kernel refuses to send to a broadcast address.
    CHECK_EQ(set_int(raw, SOL_SOCKET, SO_BROADCAST_NUM, 1), 0l);
    sockaddr_in bcast = addr(0x7fffffff, 0);
    build_syn(seg, sport + 3, dport, seq, 5, false);
    // The sum over 127.0.0.1 to 127.255.255.255.
    seg[16] = seg[17] = 0;
    unsigned sum = 0x7f00 + 0x0001 + 0x7fff + 0xffff + 6 + 20;
    put16(seg + 16, fold(csum_add(sum, seg, 20)));
    long rsts1 = snmp_counter("Tcp: ", "OutRsts");
    long sent = syscall(__NR_sendto, raw, long(seg), 20, 0, long(&bcast), sizeof(bcast));
    long breset = read_reset(raw, sport + 3, dport, rst);
    printf("tcp_ports: broadcast sent=%ld reset=%ld OutRsts+%ld\n", sent, breset,
           snmp_counter("Tcp: ", "OutRsts") - rsts1);
    close(int(raw));
}

// Port 80 without the capability to bind below the unprivileged start.
void check_privileged_port()
{
    // The user change happens in a child so that the parent stays root. The verdict comes back as
    // the exit status, and only -EACCES counts as refused; another error gives 1.
    long pid = fork();
    if (pid == 0) {
        CHECK_EQ(syscall(__NR_setresuid, 1000, 1000, 1000), 0l);
        long s = tcp_socket();
        long r = do_bind(s, LOOPBACK, 80);
        close(int(s));
        rt_exit(r == -EACCES ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    printf("tcp_ports: port 80 unprivileged refused=%d\n", status == 0);
}

} // namespace

int main(int, char **, char **)
{
    // lo must be up before the loopback traffic, and /proc mounted before the first setting or
    // counter is read.
    CHECK_EQ(set_lo_up(), 0);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    check_settings();
    check_ports();
    check_replies();
    check_privileged_port();
    check_summary("tcp_ports");
    // As init this program has nothing to return to, so it ends by switching the machine off.
    rt_power_off();
    return 1;
}
