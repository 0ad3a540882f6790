// The IPv6 settings and statistics files as user space sees them on a booted console: the
// "net/ipv6" entries with their defaults, writes out of range refused with the value kept, the
// 64-bit IOAM id, the "net/ipv6/route" entries with the write-only "flush", /proc/net/rt6_stats,
// /proc/net/ipv6_route holding the null route, "snmp6", "sockstat6" and the empty "dev_snmp6",
// and a child's new namespace with its own copies at the defaults.  The program mounts a proc
// instance of its own; it runs as /init (and then powers the console off) or from another
// program.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/wait.h>

namespace {

constexpr const char *PROC = "/tmp/ipv6-proc";
constexpr long NEWNET = 0x40000000;

// The whole text of a file, or the error.
long read_all(const char *name, char *buf, unsigned long size)
{
    char path[128];
    snprintf(path, sizeof path, "%s/%s", PROC, name);
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    unsigned long have = 0;
    for (;;) {
        long n = read(int(fd), buf + have, size - 1 - have);
        if (n < 0) {
            close(int(fd));
            return n;
        }
        if (n == 0 || have + unsigned(n) >= size - 1) {
            have += unsigned(n);
            break;
        }
        have += unsigned(n);
    }
    close(int(fd));
    buf[have] = '\0';
    return long(have);
}

// The first line of a file without its newline, or the error.
long read_line(const char *name, char *buf, unsigned long size)
{
    long n = read_all(name, buf, size);
    if (n < 0)
        return n;
    char *nl = strchr(buf, '\n');
    if (nl)
        *nl = '\0';
    return n;
}

long write_text(const char *name, const char *text)
{
    char path[128];
    snprintf(path, sizeof path, "%s/%s", PROC, name);
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(int(fd), text, strlen(text));
    close(int(fd));
    return n;
}

struct setting {
    const char *name, *value;
};

// The per-namespace "net/ipv6" entries and their defaults.
const setting ipv6_defaults[] = {
    {"bindv6only", "0"},
    {"anycast_src_echo_reply", "0"},
    {"flowlabel_consistency", "1"},
    {"auto_flowlabels", "1"},
    {"fwmark_reflect", "0"},
    {"idgen_retries", "3"},
    {"idgen_delay", "1"},
    {"flowlabel_state_ranges", "0"},
    {"ip_nonlocal_bind", "0"},
    {"flowlabel_reflect", "0"},
    {"max_dst_opts_number", "8"},
    {"max_hbh_opts_number", "8"},
    {"max_dst_opts_length", "2147483647"},
    {"max_hbh_length", "2147483647"},
    {"fib_multipath_hash_policy", "0"},
    {"fib_multipath_hash_fields", "7"},
    {"seg6_flowlabel", "0"},
    {"fib_notify_on_flag_change", "0"},
    {"ioam6_id", "16777215"},
    {"ioam6_id_wide", "72057594037927935"},
};

// "net/ipv6/route" (times shown in seconds, one in milliseconds).
const setting route_defaults[] = {
    {"max_size", "2147483647"}, {"gc_thresh", "1024"},   {"gc_min_interval", "0"},
    {"gc_timeout", "60"},       {"gc_interval", "30"},   {"gc_elasticity", "9"},
    {"mtu_expires", "600"},     {"min_adv_mss", "1220"}, {"gc_min_interval_ms", "500"},
    {"skip_notify_on_dev_down", "0"},
};

// Compares every entry of a table with its default; prints one line per entry when who is set.
void check_defaults(const char *who, const char *dir, const setting *s, unsigned long n)
{
    char name[96], text[64];
    for (unsigned long i = 0; i < n; i++) {
        check_case("%s %s", dir, s[i].name);
        snprintf(name, sizeof name, "sys/net/%s/%s", dir, s[i].name);
        CHECK(read_line(name, text, sizeof text) > 0);
        if (who)
            printf("%s: %s/%s = %s\n", who, dir, s[i].name, text);
        CHECK_STR(text, s[i].value);
    }
    check_case(nullptr);
}

// The value of a "name value" line of a statistics file, or -1 when the name is missing.
long stat_value(const char *text, const char *name)
{
    unsigned long len = strlen(name);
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

unsigned count_lines(const char *text)
{
    unsigned n = 0;
    for (const char *p = text; *p; p++)
        n += *p == '\n';
    return n;
}

int child_main()
{
    long r = syscall(__NR_unshare, NEWNET);
    printf("ipv6: child unshare(CLONE_NEWNET) = %ld\n", r);
    CHECK_EQ(r, 0l);
    // Its own copies, at the defaults (the parent changed auto_flowlabels).
    check_defaults(nullptr, "ipv6", ipv6_defaults, sizeof ipv6_defaults / sizeof ipv6_defaults[0]);
    check_defaults(nullptr, "ipv6/route", route_defaults, sizeof route_defaults / sizeof route_defaults[0]);
    char text[64];
    CHECK(read_line("sys/net/ipv6/auto_flowlabels", text, sizeof text) > 0);
    printf("ipv6: child auto_flowlabels %s\n", text);
    CHECK_EQ(write_text("sys/net/ipv6/bindv6only", "1\n"), 2l);
    static char buf[256];
    CHECK(read_line("net/rt6_stats", buf, sizeof buf) > 0);
    printf("ipv6: child rt6_stats %s\n", buf);
    return check_summary("ipv6 child");
}

} // namespace

int main(int, char **, char **)
{
    mkdir(PROC, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);
    char text[64];
    static char buf[8192];

    check_defaults("ipv6", "ipv6", ipv6_defaults, sizeof ipv6_defaults / sizeof ipv6_defaults[0]);
    check_defaults("ipv6", "ipv6/route", route_defaults, sizeof route_defaults / sizeof route_defaults[0]);
    const setting globals[] = {{"mld_max_msf", "64"}, {"mld_qrv", "2"}};
    check_defaults("ipv6", "ipv6", globals, 2);

    // Out of range: refused, the value kept.
    const struct {
        const char *name, *value, *kept;
    } refused[] = {
        {"auto_flowlabels", "4", "1"},
        {"flowlabel_reflect", "8", "0"},
        {"fib_multipath_hash_fields", "0", "7"},
        {"fib_multipath_hash_fields", "4096", "7"},
        {"fib_multipath_hash_policy", "4", "0"},
        {"ioam6_id", "16777216", "16777215"},
        {"ioam6_id_wide", "72057594037927936", "72057594037927935"},
        {"mld_qrv", "0", "2"},
    };
    for (auto &c : refused) {
        char name[64], value[32];
        check_case("%s %s", c.name, c.value);
        snprintf(name, sizeof name, "sys/net/ipv6/%s", c.name);
        snprintf(value, sizeof value, "%s\n", c.value);
        long w = write_text(name, value);
        CHECK(read_line(name, text, sizeof text) > 0);
        printf("ipv6: write %s to %s = %ld, value %s\n", c.value, c.name, w, text);
        CHECK_EQ(w, long(-EINVAL));
        CHECK_STR(text, c.kept);
    }
    check_case(nullptr);

    // The wide IOAM id is one 64-bit number.
    CHECK_EQ(write_text("sys/net/ipv6/ioam6_id_wide", "4294967296\n"), 11l);
    CHECK(read_line("sys/net/ipv6/ioam6_id_wide", text, sizeof text) > 0);
    printf("ipv6: ioam6_id_wide after writing 2^32: %s\n", text);
    CHECK_STR(text, "4294967296");
    long w = write_text("sys/net/ipv6/ioam6_id_wide", "72057594037927935\n");
    CHECK(read_line("sys/net/ipv6/ioam6_id_wide", text, sizeof text) > 0);
    printf("ipv6: ioam6_id_wide write 2^56-1 = %ld, value %s\n", w, text);
    CHECK_EQ(w, 18l);
    CHECK_STR(text, "72057594037927935");
    CHECK_EQ(write_text("sys/net/ipv6/fib_multipath_hash_fields", "4095\n"), 5l);
    CHECK(read_line("sys/net/ipv6/fib_multipath_hash_fields", text, sizeof text) > 0);
    printf("ipv6: fib_multipath_hash_fields after writing 4095: %s\n", text);
    CHECK_STR(text, "4095");
    CHECK_EQ(write_text("sys/net/ipv6/fib_multipath_hash_fields", "7\n"), 2l);

    // "flush" is write-only: a write runs a collection, reading is refused.
    char path[128];
    snprintf(path, sizeof path, "%s/sys/net/ipv6/route/flush", PROC);
    struct stat64 st = {};
    CHECK_EQ(stat64(path, &st), 0l);
    printf("ipv6: route/flush mode %o\n", unsigned(st.st_mode & 0777));
    CHECK_EQ(unsigned(st.st_mode & 0777), 0200u);
    long flush_w = write_text("sys/net/ipv6/route/flush", "1\n");
    long flush_r = read_line("sys/net/ipv6/route/flush", text, sizeof text);
    printf("ipv6: route/flush write = %ld, read = %ld\n", flush_w, flush_r);
    CHECK_EQ(flush_w, 2l);
    CHECK(flush_r < 0);

    // The routing statistics: seven 4-digit hexadecimal words.
    CHECK(read_all("net/rt6_stats", buf, sizeof buf) > 0);
    printf("ipv6: rt6_stats %s", buf);
    CHECK_EQ(strlen(buf), 35ul);
    for (int i = 0; i < 35; i++) {
        char c = buf[i];
        bool ok = i == 34 ? c == '\n' : i % 5 == 4 ? c == ' ' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        CHECK(ok);
    }
    // Only the table's own root with the null route: no nodes made, no routes, no entries.
    CHECK(strncmp(buf, "0000 0000 0000 0000 0000 ", 25) == 0);

    // The tree holds only the null route.
    CHECK(read_all("net/ipv6_route", buf, sizeof buf) > 0);
    printf("ipv6: ipv6_route %s", buf);
    CHECK_STR(buf, "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                   "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n");

    // snmp6: the named lines, the echo lines at zero, no numbered lines.
    long n = read_all("net/snmp6", buf, sizeof buf);
    CHECK(n > 0);
    long in_echos = stat_value(buf, "Icmp6InEchos"), out_echos = stat_value(buf, "Icmp6OutEchos");
    printf("ipv6: snmp6 %u lines, Icmp6InEchos %ld, Icmp6OutEchos %ld\n", count_lines(buf), in_echos, out_echos);
    CHECK_EQ(in_echos, 0l);
    CHECK_EQ(out_echos, 0l);
    CHECK_EQ(count_lines(buf), 78u);
    CHECK(strncmp(buf, "Ip6InReceives                   \t0\n", 35) == 0);
    const char *names[] = {"Ip6OutTransmits", "Icmp6OutRateLimitHost", "Icmp6InMLDv2Reports", "Icmp6OutMLDv2Reports",
                           "Udp6InDatagrams", "Udp6MemErrors"};
    for (const char *name : names) {
        check_case("snmp6 %s", name);
        CHECK_EQ(stat_value(buf, name), 0l);
    }
    check_case(nullptr);
    CHECK(strstr(buf, "Type") == nullptr);

    CHECK(read_all("net/sockstat6", buf, sizeof buf) > 0);
    printf("ipv6: sockstat6\n%s", buf);
    CHECK_STR(buf, "TCP6: inuse 0\nUDP6: inuse 0\nRAW6: inuse 0\nFRAG6: inuse 0 memory 0\n");

    snprintf(path, sizeof path, "%s/net/dev_snmp6", PROC);
    CHECK_EQ(stat64(path, &st), 0l);
    printf("ipv6: dev_snmp6 is %s\n", (st.st_mode & 0170000) == 0040000 ? "a directory" : "missing");

    // A new namespace has its own copies at the defaults.
    CHECK_EQ(write_text("sys/net/ipv6/auto_flowlabels", "2\n"), 2l);
    long child = fork();
    if (child == 0)
        exit(child_main());
    CHECK(child > 0);
    int status = 0;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    printf("ipv6: child exit status %d\n", (status >> 8) & 0xff);
    CHECK_EQ(status, 0);
    CHECK(read_line("sys/net/ipv6/auto_flowlabels", text, sizeof text) > 0);
    CHECK(read_line("sys/net/ipv6/bindv6only", buf, sizeof buf) > 0);
    printf("ipv6: parent auto_flowlabels %s, bindv6only %s\n", text, buf);
    CHECK_STR(text, "2");
    CHECK_STR(buf, "0");
    CHECK_EQ(write_text("sys/net/ipv6/auto_flowlabels", "1\n"), 2l);

    CHECK_EQ(umount2(PROC, 0), 0l);
    int result = check_summary("ipv6");
    if (getpid() == 1)
        rt_power_off();
    return result;
}
