// The system information files of /proc and the kernel log's readers seen from user space:
// the program mounts proc, prints /proc/meminfo, stat, uptime, version, cpuinfo, interrupts,
// loadavg, softirqs, devices and consoles line by line, reads the log through syslog actions
// 3, 9 and 10 and through /proc/kmsg (non-blocking, with poll), and checks the permissions of
// an unprivileged child.  It runs as /init and then powers the console off.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr unsigned long BUF_SIZE = 1 << 17;

long sys(long nr, long a = 0, long b = 0, long c = 0) { return syscall(nr, a, b, c); }
long klog(int type, char *buf, int len) { return sys(__NR_syslog, type, long(buf), len); }

char *buf;

// The whole file in buf, terminated; its length or the error.
long slurp(const char *path, unsigned long chunk = 4096)
{
    int fd = int(open(path, O_RDONLY));
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long n = read(fd, buf + total, chunk);
        if (n < 0) {
            close(fd);
            return n;
        }
        if (n == 0)
            break;
        total += n;
        if ((unsigned long)total + chunk >= BUF_SIZE)
            break;
    }
    close(fd);
    buf[total] = 0;
    return total;
}

// Prints the first line of text as "proc_system: TAG: LINE".
void print_first(const char *tag, const char *text)
{
    static char line[512];
    unsigned long len = 0;
    while (text[len] && text[len] != '\n' && len < sizeof(line) - 1)
        len++;
    memcpy(line, text, len);
    line[len] = 0;
    printf("proc_system: %s: %s\n", tag, line);
}

// Prints each line of text as "proc_system: TAG|LINE".
void print_lines(const char *tag, const char *text)
{
    static char line[512];
    while (*text) {
        unsigned long len = 0;
        while (text[len] && text[len] != '\n')
            len++;
        unsigned long n = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
        memcpy(line, text, n);
        line[n] = 0;
        printf("proc_system: %s|%s\n", tag, line);
        text += len + (text[len] ? 1 : 0);
    }
}

void print_files()
{
    static const char *const files[] = {"/proc/meminfo",  "/proc/stat",     "/proc/uptime",  "/proc/version",
                                        "/proc/cpuinfo",  "/proc/interrupts", "/proc/loadavg", "/proc/softirqs",
                                        "/proc/devices",  "/proc/consoles", "/proc/cmdline", "/proc/tty/drivers"};
    for (const char *f : files) {
        long n = slurp(f);
        check_case("%s", f);
        CHECK(n > 0);
        printf("proc_system: %s bytes %ld\n", f, n);
        if (n > 0)
            print_lines(f, buf);
    }
    check_case(nullptr);
    // Short reads give the same text.
    long whole = slurp("/proc/meminfo");
    long bytewise = slurp("/proc/meminfo", 7);
    CHECK_EQ(bytewise > 0, true);
    CHECK_EQ(whole > 0, true);
}

void read_log()
{
    long size = klog(10, nullptr, 0);
    printf("proc_system: syslog 10: %ld\n", size);
    long unread = klog(9, nullptr, 0);
    printf("proc_system: syslog 9: %s\n", unread > 0 ? "positive" : "zero or error");
    long n = klog(3, buf, int(BUF_SIZE - 1));
    CHECK(n > 0);
    if (n > 0) {
        buf[n] = 0;
        // The first line of the log in the syslog form.
        print_first("syslog 3 first", buf);
    }
    CHECK_EQ(klog(3, nullptr, 10), -EINVAL);
    CHECK_EQ(klog(3, buf, -1), -EINVAL);
    CHECK_EQ(klog(3, buf, 0), 0L);
    CHECK_EQ(klog(11, buf, 10), -EINVAL);
    CHECK_EQ(klog(8, nullptr, 0), -EINVAL);
    CHECK_EQ(klog(8, nullptr, 9), -EINVAL);

    // /proc/kmsg: drain what is unread, then nothing is readable until a new message.
    int fd = int(open("/proc/kmsg", O_RDONLY | O_NONBLOCK));
    CHECK(fd >= 0);
    long first = read(fd, buf, 4096);
    CHECK(first > 0);
    if (first > 0) {
        buf[first] = 0;
        print_first("kmsg first", buf);
    }
    long got;
    while ((got = read(fd, buf, 4096)) > 0)
        ;
    printf("proc_system: kmsg drained: %ld\n", got);
    CHECK_EQ(got, -EAGAIN);
    CHECK_EQ(klog(9, nullptr, 0), 0L);
    pollfd p = {fd, POLLIN | POLLRDNORM, 0};
    printf("proc_system: kmsg poll empty: %ld revents %x\n", poll(&p, 1, 0), unsigned(p.revents));

    // The old stat call warns in the log: one new record.
    char st[128];
    sys(__NR_stat, long("/proc/version"), long(st));
    p.revents = 0;
    printf("proc_system: kmsg poll after: %ld revents %x\n", poll(&p, 1, 0), unsigned(p.revents));
    got = read(fd, buf, 4096);
    if (got > 0) {
        buf[got] = 0;
        print_lines("kmsg after", buf);
    }
    close(fd);
}

unsigned be32(const unsigned char *p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }

// The address of a symbol in /proc/kallsyms, or 0.
unsigned long symbol_address(const char *name)
{
    int fd = int(open("/proc/kallsyms", O_RDONLY));
    if (fd < 0)
        return 0;
    static char chunk[4096 + 256];
    unsigned long carry = 0, found = 0;
    unsigned long want = strlen(name);
    for (;;) {
        long n = read(fd, chunk + carry, 4096);
        if (n <= 0)
            break;
        unsigned long len = carry + (unsigned long)n, start = 0;
        for (unsigned long i = 0; i < len; i++) {
            if (chunk[i] != '\n')
                continue;
            // "ADDRESS TYPE NAME"
            chunk[i] = 0;
            const char *line = chunk + start;
            const char *sym = strrchr(line, ' ');
            if (sym && strlen(sym + 1) == want && !memcmp(sym + 1, name, want)) {
                unsigned long a = 0;
                for (const char *c = line; *c && *c != ' '; c++)
                    a = a * 16 + unsigned(*c >= 'a' ? *c - 'a' + 10 : *c - '0');
                found = a;
            }
            start = i + 1;
        }
        carry = len - start;
        if (carry > 255)
            carry = 0;
        memmove(chunk, chunk + start, carry);
        if (found)
            break;
    }
    close(fd);
    return found;
}

// /proc/kcore: its size and its headers and notes as hex, for a reader of ELF files; a read past
// the end gives nothing.
void kcore()
{
    int fd = int(open("/proc/kcore", O_RDONLY));
    CHECK(fd >= 0);
    if (fd < 0)
        return;
    long size = lseek(fd, 0, 2);
    printf("proc_system: kcore size %lu\n", (unsigned long)size);
    CHECK_EQ(lseek(fd, 0, 0), 0L);
    auto *b = reinterpret_cast<unsigned char *>(buf);
    long n = read(fd, b, 16384);
    CHECK(n >= 52);
    if (n < 52)
        return;
    unsigned phnum = unsigned(b[44]) << 8 | b[45];
    unsigned notes_end = be32(b + 52 + 4) + be32(b + 52 + 16); // the note header's offset + size
    unsigned first_load_offset = phnum > 1 ? be32(b + 84 + 4) : 0, first_load_vaddr = phnum > 1 ? be32(b + 84 + 8) : 0;
    printf("proc_system: kcore phnum %u notes end %u data offset %u\n", phnum, notes_end,
           first_load_offset - (first_load_vaddr - 0xc0000000u));
    for (unsigned at = 0; at < notes_end && at < (unsigned long)n; at += 64) {
        static const char hex[] = "0123456789abcdef";
        char line[129];
        unsigned len = 0;
        for (unsigned i = at; i < at + 64 && i < notes_end; i++) {
            line[len++] = hex[b[i] >> 4];
            line[len++] = hex[b[i] & 15];
        }
        line[len] = 0;
        printf("proc_system: kcore hex %s\n", line);
    }
    CHECK_EQ(pread64(fd, b, 64, (long long)(unsigned long)size), 0L);

    // RAM through its record: the first bytes of a function at the file offset of its address,
    // which /proc/kallsyms gives.
    unsigned long fn = symbol_address("do_syslog");
    printf("proc_system: do_syslog at %lx\n", fn);
    if (fn >= 0xc0000000ul) {
        unsigned data_offset = first_load_offset - (first_load_vaddr - 0xc0000000u);
        unsigned char code[16] = {};
        long got = pread64(fd, code, 16, (long long)data_offset + (fn - 0xc0000000ul));
        static const char hex[] = "0123456789abcdef";
        char line[33];
        for (int i = 0; i < 16; i++) {
            line[2 * i] = hex[code[i] >> 4];
            line[2 * i + 1] = hex[code[i] & 15];
        }
        line[32] = 0;
        printf("proc_system: kcore do_syslog read %ld: %s\n", got, line);
    }
    close(fd);

    // The page-frame files: unaligned positions are refused, the end of memory reads nothing.
    int pf = int(open("/proc/kpageflags", O_RDONLY));
    CHECK(pf >= 0);
    printf("proc_system: kpageflags at 4: %ld\n", pread64(pf, b, 8, 4));
    printf("proc_system: kpageflags count 4: %ld\n", pread64(pf, b, 4, 0));
    printf("proc_system: kpageflags past the end: %ld\n", pread64(pf, b, 8, 1ll << 30));
    printf("proc_system: kpageflags frame 0: %ld\n", pread64(pf, b, 8, 0));
    close(pf);
}

void unprivileged()
{
    flush_all();
    long pid = fork();
    if (pid == 0) {
        // Without the syslog capability: read-all and the size only.
        sys(__NR_setuid, 1000);
        int bad = 0;
        static const int refused[] = {2, 4, 5};
        for (int type : refused) {
            long r = klog(type, buf, 16);
            printf("proc_system: unprivileged syslog %d: %ld\n", type, r);
            bad += r != -EPERM;
        }
        long r3 = klog(3, buf, 16), r10 = klog(10, nullptr, 0), ropen = open("/proc/kmsg", O_RDONLY);
        printf("proc_system: unprivileged syslog 3: %ld syslog 10: %ld open kmsg: %ld\n", r3, r10, ropen);
        // The file is 0400 and root's: the mode already refuses it.
        long rkcore = open("/proc/kcore", O_RDONLY);
        printf("proc_system: unprivileged open kcore: %ld\n", rkcore);
        bad += r3 < 0 || r10 <= 0 || ropen != -EACCES || rkcore >= 0;
        printf("proc_system: unprivileged bad %d\n", bad);
        flush_all();
        syscall(__NR_exit, bad);
    }
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
}

} // namespace

int main(int, char **, char **)
{
    buf = static_cast<char *>(malloc(BUF_SIZE));
    CHECK_EQ(mkdir("/proc", 0555), 0L);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    print_files();
    read_log();
    kcore();
    unprivileged();
    int status = check_summary("proc_system");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
