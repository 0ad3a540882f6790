// ext4 on damaged and awkward volumes from user space, as /init.  "faults=R1,R2,R3,R4" gives
// the role of each partition of the SD card, run in order:
//   inline       the inline-data table: each file is written with 55 bytes and synced, then a
//                punch or zero-range (with and without KEEP_SIZE, some grown afterwards) is
//                applied; every file's size and CRC-32 is printed after the change and again
//                after an unmount and a mount
//   errcont,     mounted with errors=continue, errors=remount-ro: a file is written and synced,
//   errro        a second one after it, and the results printed
//   corrupt      mounted (default errors=); when that works, the same write as above
//   fclink       a file written and synced, linked, its new name synced, linked again and the
//                old name synced, with the fast-commit statistics after each step; then
//                unaligned and aligned direct reads over written, unwritten and hole ranges
// Every line starts with "faults: pN"; "faults: done" ends the run, which then powers off.
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

const char *part = "p0";

long fsync_(long fd) { return syscall(__NR_fsync, fd); }
long ftruncate_(long fd, long len) { return syscall(__NR_ftruncate, fd, len); }
long fallocate_(long fd, int mode, long long off, long long len)
{
    return syscall(__NR_ppc_fallocate, fd, mode, long(off >> 32), long(off & 0xffffffff), long(len >> 32),
                   long(len & 0xffffffff));
}

bool exists(const char *path)
{
    struct statx stx = {};
    return statx(AT_FDCWD, path, 0, 0, &stx) == 0;
}

void sleep_ms(long ms)
{
    struct old_timespec32 ts = {0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

unsigned crc32(unsigned crc, const unsigned char *p, unsigned long n)
{
    static unsigned table[256];
    if (!table[1])
        for (unsigned i = 0; i < 256; i++) {
            unsigned c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            table[i] = c;
        }
    crc = ~crc;
    while (n--)
        crc = (crc >> 8) ^ table[(crc ^ *p++) & 0xff];
    return ~crc;
}

// The bytes of write k: never zero (the test computes the same).
void fill(unsigned char *b, unsigned long n, unsigned k)
{
    for (unsigned long i = 0; i < n; i++)
        b[i] = (unsigned char)('A' + (i * 7 + k * 3) % 26);
}

unsigned char buf[64 * 1024];

// "faults: pN file NAME SIZE CRC", or the open error.
void show_file(const char *dir, const char *name, const char *when)
{
    char path[128];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("faults: %s %s %s open %ld\n", part, when, name, fd);
        return;
    }
    unsigned crc = 0;
    unsigned long size = 0;
    long n;
    while ((n = read(int(fd), buf, sizeof buf)) > 0) {
        crc = crc32(crc, buf, (unsigned long)n);
        size += (unsigned long)n;
    }
    close(int(fd));
    printf("faults: %s %s %s %lu %08x%s\n", part, when, name, size, crc, n < 0 ? " read-error" : "");
}

// The inline-data table: operation, offset, length, and a size the file grows to afterwards
// (by a write of 7 bytes ending there, 0: none).
struct inline_case {
    const char *name;
    int mode;
    long long off, len;
    long grow;
};
constexpr int KEEP = FALLOC_KEEP_SIZE, PUNCH = FALLOC_PUNCH_HOLE, ZERO = FALLOC_ZERO_RANGE;
constexpr inline_case inline_cases[] = {
    {"punch", PUNCH | KEEP, 9, 942, 0},
    {"zero_keep", ZERO | KEEP, 9, 942, 0},
    {"zero", ZERO, 9, 942, 0},
    {"zero_inside", ZERO, 9, 20, 0},
    {"punch_grow", PUNCH | KEEP, 9, 942, 5000},
    {"zero_keep_grow", ZERO | KEEP, 9, 942, 9000},
    {"zero_past_block", ZERO, 30, 5000, 0},
    {"punch_block", PUNCH | KEEP, 0, 4096, 0},
};

void run_inline(const char *dir)
{
    char path[128];
    for (unsigned i = 0; i < sizeof inline_cases / sizeof inline_cases[0]; i++) {
        const inline_case &c = inline_cases[i];
        snprintf(path, sizeof path, "%s/%s", dir, c.name);
        long fd = open(path, O_RDWR | O_CREAT, 0644);
        fill(buf, 55, i);
        long w = fd < 0 ? fd : write(int(fd), buf, 55);
        long s = fd < 0 ? fd : fsync_(fd);
        long f = fd < 0 ? fd : fallocate_(fd, c.mode, c.off, c.len);
        long g = 0;
        if (c.grow && fd >= 0) {
            fill(buf, 7, i + 100);
            g = pwrite64(int(fd), buf, 7, c.grow - 7);
        }
        long s2 = fd < 0 ? fd : fsync_(fd);
        if (fd >= 0)
            close(int(fd));
        printf("faults: %s inline %s write %ld sync %ld fallocate %ld grow %ld sync %ld\n", part, c.name, w, s, f, g,
               s2);
        show_file(dir, c.name, "after");
    }
}

void show_inline(const char *dir, const char *when)
{
    for (const inline_case &c : inline_cases)
        show_file(dir, c.name, when);
}

// A file of 64 KiB written and synced, then a second one: the allocator reads the group.
void run_write(const char *dir)
{
    for (int k = 0; k < 2; k++) {
        char path[128];
        snprintf(path, sizeof path, "%s/w%d", dir, k);
        long fd = open(path, O_RDWR | O_CREAT, 0644);
        fill(buf, sizeof buf, unsigned(k));
        long w = fd < 0 ? fd : write(int(fd), buf, sizeof buf);
        long s = fd < 0 ? fd : fsync_(fd);
        if (fd >= 0)
            close(int(fd));
        printf("faults: %s w%d open %ld write %ld fsync %ld\n", part, k, fd < 0 ? fd : 0, w, s);
    }
}

alignas(4096) unsigned char dbuf[2 * 4096];

// "data" holds 8 KiB of data, 8 KiB preallocated after it and a hole to 32 KiB.
void run_dio(const char *dir)
{
    char path[128];
    snprintf(path, sizeof path, "%s/data", dir);
    long fd = open(path, O_RDWR | O_CREAT, 0644);
    fill(buf, 8192, 7);
    long w = fd < 0 ? fd : write(int(fd), buf, 8192);
    long f = fd < 0 ? fd : fallocate_(fd, KEEP, 8192, 8192);
    long t = fd < 0 ? fd : ftruncate_(fd, 32768);
    long s = fd < 0 ? fd : fsync_(fd);
    if (fd >= 0)
        close(int(fd));
    printf("faults: %s dio setup %ld %ld %ld %ld\n", part, w, f, t, s);
    fd = open(path, O_RDONLY | O_DIRECT_IO);
    struct range {
        const char *what;
        long long at;
    } ranges[] = {{"written", 0}, {"unwritten", 8192}, {"hole", 16384}};
    for (const range &r : ranges) {
        long un = pread64(int(fd), dbuf, 100, r.at + 7);
        long al = pread64(int(fd), dbuf, 1024, r.at + 512);
        unsigned crc = al > 0 ? crc32(0, dbuf, (unsigned long)al) : 0;
        printf("faults: %s dio %s unaligned %ld aligned %ld %08x\n", part, r.what, un, al, crc);
    }
    if (fd >= 0)
        close(int(fd));
}

void show_fc_info(const char *dev, const char *step)
{
    char path[96];
    snprintf(path, sizeof path, "/proc/fs/ext4/%s/fc_info", dev);
    long fd = open(path, O_RDONLY);
    static char text[4096];
    long n = fd < 0 ? fd : read(int(fd), text, sizeof text - 1);
    if (fd >= 0)
        close(int(fd));
    if (n < 0)
        printf("faults: %s fc %s read %ld\n", part, step, n);
    text[n > 0 ? n : 0] = 0;
    for (char *line = text; *line;) {
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = 0;
        printf("faults: %s fc %s %s\n", part, step, line);
        if (!nl)
            break;
        line = nl + 1;
    }
}

void run_fclink(const char *dir, const char *dev)
{
    char a[128], b[128], c[128];
    snprintf(a, sizeof a, "%s/a", dir);
    snprintf(b, sizeof b, "%s/b", dir);
    snprintf(c, sizeof c, "%s/c", dir);
    syscall(__NR_sync);
    long fd = open(a, O_RDWR | O_CREAT, 0644);
    fill(buf, 5000, 9);
    long w = fd < 0 ? fd : write(int(fd), buf, 5000);
    long s = fd < 0 ? fd : fsync_(fd);
    if (fd >= 0)
        close(int(fd));
    printf("faults: %s fclink create %ld %ld\n", part, w, s);
    show_fc_info(dev, "created");
    long l = link(a, b);
    fd = open(b, O_RDONLY);
    s = fd < 0 ? fd : fsync_(fd);
    if (fd >= 0)
        close(int(fd));
    printf("faults: %s fclink link %ld %ld\n", part, l, s);
    show_fc_info(dev, "linked");
    l = link(b, c);
    fd = open(a, O_RDONLY);
    s = fd < 0 ? fd : fsync_(fd);
    if (fd >= 0)
        close(int(fd));
    printf("faults: %s fclink relink %ld %ld\n", part, l, s);
    show_fc_info(dev, "relinked");
}

void run_role(const char *role, unsigned len, unsigned n)
{
    char dev[32], devpath[48], dir[32];
    snprintf(dev, sizeof dev, "mmcblk0p%u", n);
    snprintf(devpath, sizeof devpath, "/dev/%s", dev);
    snprintf(dir, sizeof dir, "/mnt/p%u", n);
    mkdir(dir, 0755);
    auto is = [&](const char *r) { return strlen(r) == len && !strncmp(role, r, len); };
    const char *opts = is("errcont") ? "errors=continue" : is("errro") ? "errors=remount-ro" : nullptr;
    long r = mount(devpath, dir, "ext4", 0, opts);
    printf("faults: %s mount %ld\n", part, r);
    if (r)
        return;
    if (is("inline")) {
        run_inline(dir);
        printf("faults: %s umount %ld\n", part, umount2(dir, 0));
        printf("faults: %s remount %ld\n", part, mount(devpath, dir, "ext4", 0, nullptr));
        show_inline(dir, "remounted");
    } else if (is("fclink")) {
        run_fclink(dir, dev);
        run_dio(dir);
    } else {
        run_write(dir);
    }
    printf("faults: %s umount %ld\n", part, umount2(dir, 0));
}

} // namespace

int main(int, char **, char **envp)
{
    const char *roles = "";
    for (char **e = envp; e && *e; e++)
        if (!strncmp(*e, "faults=", 7))
            roles = *e + 7;
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, nullptr);
    for (int i = 0; i < 100 && !exists("/dev/mmcblk0p1"); i++)
        sleep_ms(50);
    static char names[4][4];
    for (unsigned n = 1; *roles && n <= 4; n++) {
        const char *end = strchr(roles, ',');
        unsigned len = end ? unsigned(end - roles) : unsigned(strlen(roles));
        snprintf(names[n - 1], sizeof names[0], "p%u", n);
        part = names[n - 1];
        run_role(roles, len, n);
        roles = end ? end + 1 : "";
    }
    printf("faults: done\n");
    rt_power_off();
    return 0;
}
