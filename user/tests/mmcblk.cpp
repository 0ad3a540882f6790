// The SD card as a disk from user space, as the first program: it mounts devtmpfs on /dev and
// proc on /proc, waits for /dev/mmcblk0, prints /proc/partitions, and then runs the steps
// given as its arguments, each printing what it saw:
//   size:DEV                 BLKGETSIZE64 of /dev/DEV ("mmcblk: size DEV N")
//   read:DEV:OFF:LEN         LEN bytes (at most 64) at byte OFF, in hex
//   write:DEV:OFF:LEN:BYTE   LEN bytes of BYTE at OFF, then fsync
//   discard:DEV:OFF:LEN      BLKDISCARD of the byte range, then whether it reads back as zeros
//   geo:DEV                  HDIO_GETGEO: heads, sectors, cylinders and the first sector
//   cmd13                    MMC_IOC_CMD with CMD13: the R1 response and its state
//   cmd17:N                  MMC_IOC_CMD with CMD17 of block N: its first 32 bytes in hex
//   ioctls                   the raw-command ioctl's refusals (too much data, too many commands,
//                            bad pointers, a partition)
//   wopen:DEV                the result of opening /dev/DEV for writing
//   forcero:TEXT             TEXT written to /sys/block/mmcblk0/force_ro: the result, and what
//                            the file reads afterwards
//   readloop:DEV             reads the disk over and over until a read fails, then waits for the
//                            node to go
//   bench:DEV:K[:direct]     sequential 64 KiB reads from the start (direct: bypassing the page
//                            cache): K/8, then K and 4K counted (disk_steps.h)
//   sum:DEV:OFF:LEN          a sequential read of LEN bytes from byte OFF in 64 KiB reads through
//                            the page cache: the bytes read and their FNV-1a hash
//   wait:DEV                 waits up to 3 s for /dev/DEV, then prints /proc/partitions again
// Then the console powers off.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>

#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/mmc_ioctl.h>

#include "disk_steps.h"

namespace {

using namespace disk_steps;

constexpr unsigned BLKGETSIZE64 = 0x40041272;
const unsigned BLKDISCARD = _IO(0x12, 119);

bool exists(const char *path)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    close(int(fd));
    return true;
}

void print_hex(const char *label, const unsigned char *b, unsigned n)
{
    char line[200];
    unsigned at = 0;
    for (unsigned i = 0; i < n && at + 3 < sizeof line; i++)
        at += unsigned(snprintf(line + at, sizeof line - at, "%02x", b[i]));
    line[at] = 0;
    printf("mmcblk: %s %s\n", label, line);
}

void print_partitions()
{
    long fd = open("/proc/partitions", O_RDONLY);
    CHECK(fd >= 0);
    static char buf[4096];
    long n = read(int(fd), buf, sizeof buf - 1);
    close(int(fd));
    CHECK(n > 0);
    buf[n > 0 ? n : 0] = 0;
    // Each line as its own console line, prefixed.
    char *line = buf;
    while (*line) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("mmcblk: partitions: %s\n", line);
        if (!end)
            break;
        line = end + 1;
    }
}

void step_size(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    unsigned long long size = 0;
    CHECK_EQ(ioctl(int(fd), BLKGETSIZE64, &size), 0L);
    close(int(fd));
    printf("mmcblk: size %s %llu\n", path + 5, size);
}

void step_read(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    unsigned long long off = number(field(step, 2));
    unsigned len = unsigned(number(field(step, 3)));
    if (len > 64)
        len = 64;
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    unsigned char buf[64];
    long n = pread64(int(fd), buf, len, (long long)off);
    CHECK_EQ(n, long(len));
    close(int(fd));
    char label[96];
    snprintf(label, sizeof label, "read %s %llu", path + 5, off);
    print_hex(label, buf, n > 0 ? unsigned(n) : 0);
}

void step_write(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    unsigned long long off = number(field(step, 2));
    unsigned len = unsigned(number(field(step, 3)));
    unsigned byte = unsigned(number(field(step, 4)));
    auto *buf = static_cast<unsigned char *>(malloc(len));
    memset(buf, int(byte), len);
    long fd = open(path, O_RDWR);
    CHECK(fd >= 0);
    long n = pwrite64(int(fd), buf, len, (long long)off);
    CHECK_EQ(n, long(len));
    CHECK_EQ(syscall(__NR_fsync, fd), 0L);
    close(int(fd));
    free(buf);
    printf("mmcblk: wrote %s %llu %u 0x%02x: %ld\n", path + 5, off, len, byte, n);
}

// trywrite:DEV:OFF:LEN:BYTE: a write that may be refused, its result (and fsync's) printed.
void step_trywrite(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    unsigned long long off = number(field(step, 2));
    unsigned len = unsigned(number(field(step, 3)));
    unsigned byte = unsigned(number(field(step, 4)));
    auto *buf = static_cast<unsigned char *>(malloc(len));
    memset(buf, int(byte), len);
    long fd = open(path, O_RDWR);
    long n = fd, s = 0;
    if (fd >= 0) {
        n = pwrite64(int(fd), buf, len, (long long)off);
        s = syscall(__NR_fsync, fd);
        close(int(fd));
    }
    free(buf);
    printf("mmcblk: trywrite %s %llu %u: %ld fsync %ld\n", path + 5, off, len, n, s);
}

void step_discard(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    unsigned long long range[2] = {number(field(step, 2)), number(field(step, 3))};
    long fd = open(path, O_RDWR);
    CHECK(fd >= 0);
    long r = ioctl(int(fd), BLKDISCARD, range);
    printf("mmcblk: discard %s %llu %llu: %ld\n", path + 5, range[0], range[1], r);
    if (r == 0) {
        auto *buf = static_cast<unsigned char *>(malloc(unsigned(range[1])));
        long n = pread64(int(fd), buf, unsigned(range[1]), (long long)range[0]);
        CHECK_EQ(n, long(range[1]));
        bool zero = true;
        for (unsigned i = 0; i < unsigned(range[1]); i++)
            zero &= buf[i] == 0;
        printf("mmcblk: discarded range reads %s\n", zero ? "zeros" : "data");
        free(buf);
    }
    close(int(fd));
}

void step_geo(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    struct {
        unsigned char heads, sectors;
        unsigned short cylinders;
        unsigned start;
    } geo = {};
    long r = ioctl(int(fd), 0x0301, &geo);
    printf("mmcblk: geo %s: %ld %u %u %u %u\n", path + 5, r, geo.heads, geo.sectors, geo.cylinders, geo.start);
    close(int(fd));
}

long raw_cmd(int fd, unsigned opcode, unsigned arg, unsigned flags, void *data, unsigned blocks, mmc_ioc_cmd *out)
{
    mmc_ioc_cmd c = {};
    c.opcode = opcode;
    c.arg = arg;
    c.flags = flags;
    c.blksz = data ? 512 : 0;
    c.blocks = blocks;
    c.data_ptr = (unsigned long)data;
    long r = ioctl(int(fd), MMC_IOC_CMD, &c);
    if (out)
        *out = c;
    return r;
}

// Response shapes (R1 for an addressed command, R1 with data).
constexpr unsigned R1_AC = 0x1 | 0x4 | 0x10 | 0x00 | 0x80;
constexpr unsigned R1_ADTC = 0x1 | 0x4 | 0x10 | 0x20 | 0x80;

void step_cmd13()
{
    long fd = open("/dev/mmcblk0", O_RDONLY);
    CHECK(fd >= 0);
    mmc_ioc_cmd c;
    // The card's address is 1 (the model publishes rca 1).
    long r = raw_cmd(int(fd), 13, 1u << 16, R1_AC, nullptr, 0, &c);
    close(int(fd));
    printf("mmcblk: cmd13 %ld response 0x%08x state %u\n", r, c.response[0], (c.response[0] >> 9) & 0xf);
}

void step_cmd17(const char *step)
{
    unsigned block = unsigned(number(field(step, 1)));
    long fd = open("/dev/mmcblk0", O_RDONLY);
    CHECK(fd >= 0);
    static unsigned char buf[512];
    memset(buf, 0xee, sizeof buf);
    mmc_ioc_cmd c;
    long r = raw_cmd(int(fd), 17, block, R1_ADTC, buf, 1, &c);
    close(int(fd));
    printf("mmcblk: cmd17 %u: %ld\n", block, r);
    char label[32];
    snprintf(label, sizeof label, "cmd17 block %u", block);
    print_hex(label, buf, 32);
}

void step_ioctls()
{
    long fd = open("/dev/mmcblk0", O_RDONLY);
    CHECK(fd >= 0);
    static unsigned char big[512 * 1025];
    // 1025 blocks: more than one command may move.
    printf("mmcblk: ioctl 1025 blocks: %ld\n", raw_cmd(int(fd), 18, 0, R1_ADTC, big, 1025, nullptr));
    // 1024 blocks (exactly 512 KiB) with CMD23 first, folded into the CMD18.
    struct {
        unsigned long long n;
        mmc_ioc_cmd c[2];
    } multi = {};
    multi.n = 2;
    multi.c[0].opcode = 23;
    multi.c[0].arg = 1024;
    multi.c[0].flags = R1_AC;
    multi.c[1].opcode = 18;
    multi.c[1].arg = 0;
    multi.c[1].flags = R1_ADTC;
    multi.c[1].blksz = 512;
    multi.c[1].blocks = 1024;
    multi.c[1].data_ptr = (unsigned long)big;
    printf("mmcblk: ioctl 1024 blocks: %ld\n", ioctl(int(fd), MMC_IOC_MULTI_CMD, &multi));
    multi.n = 256;
    printf("mmcblk: ioctl 256 commands: %ld\n", ioctl(int(fd), MMC_IOC_MULTI_CMD, &multi));
    printf("mmcblk: ioctl bad record: %ld\n", ioctl(int(fd), MMC_IOC_CMD, (unsigned long)0x10));
    mmc_ioc_cmd c = {};
    c.opcode = 17;
    c.flags = R1_ADTC;
    c.blksz = 512;
    c.blocks = 1;
    c.data_ptr = 0x10;
    printf("mmcblk: ioctl bad buffer: %ld\n", ioctl(int(fd), MMC_IOC_CMD, &c));
    printf("mmcblk: ioctl unknown: %ld\n", ioctl(int(fd), 0xc048b3ff, &c));
    close(int(fd));
    fd = open("/dev/mmcblk0p1", O_RDONLY);
    if (fd >= 0) {
        printf("mmcblk: ioctl on a partition: %ld\n", raw_cmd(int(fd), 13, 1u << 16, R1_AC, nullptr, 0, nullptr));
        close(int(fd));
    }
}

void step_wopen(const char *step) { write_open("mmcblk", step); }

void step_forcero(const char *step)
{
    const char *text = field(step, 1);
    long fd = open("/sys/block/mmcblk0/force_ro", O_WRONLY);
    CHECK(fd >= 0);
    long r = write(int(fd), text, strlen(text));
    close(int(fd));
    char buf[16] = {};
    fd = open("/sys/block/mmcblk0/force_ro", O_RDONLY);
    CHECK(fd >= 0);
    long n = read(int(fd), buf, sizeof buf - 1);
    close(int(fd));
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = 0;
    printf("mmcblk: force_ro %s: %ld, reads %s\n", text, r, buf);
}

// attr=PATH: a sysfs file's text; set=PATH=TEXT writes it first.  ('=' separates: the paths
// hold ':'.)
void step_attr(const char *step)
{
    char path[160];
    const char *p = step + (step[0] == 's' ? 4 : 5);
    const char *eq = strchr(p, '=');
    unsigned long n = eq ? (unsigned long)(eq - p) : strlen(p);
    if (n >= sizeof path)
        n = sizeof path - 1;
    memcpy(path, p, n);
    path[n] = 0;
    if (eq && !strncmp(step, "set=", 4)) {
        long fd = open(path, O_WRONLY);
        long r = fd >= 0 ? write(int(fd), eq + 1, strlen(eq + 1)) : fd;
        if (fd >= 0)
            close(int(fd));
        printf("mmcblk: set %s %s: %ld\n", path, eq + 1, r);
    }
    char buf[128] = {};
    long fd = open(path, O_RDONLY);
    long r = fd >= 0 ? read(int(fd), buf, sizeof buf - 1) : fd;
    if (fd >= 0)
        close(int(fd));
    if (r > 0 && buf[r - 1] == '\n')
        buf[r - 1] = 0;
    printf("mmcblk: attr %s %s\n", path, r >= 0 ? buf : "(unreadable)");
}

// extcsd: the card's EXT_CSD through a raw CMD8: the bus width, timing and power class it has.
void step_extcsd()
{
    long fd = open("/dev/mmcblk0", O_RDONLY);
    CHECK(fd >= 0);
    static unsigned char x[512];
    long r = raw_cmd(int(fd), 8, 0, R1_ADTC, x, 1, nullptr);
    close(int(fd));
    printf("mmcblk: extcsd %ld rev %u bus_width %u hs_timing %u power_class %u partition_config %u\n", r, x[192],
           x[183], x[185], x[187], x[179]);
}

struct rpmb_multi {
    unsigned long long n;
    mmc_ioc_cmd c[3];
};

// rpmb: a "read write counter" request and its answer in one multi-command through the RPMB
// node, then the refused forms (no frames, frames of another size, a command that is no RPMB
// frame transfer).
void step_rpmb()
{
    long fd = open("/dev/mmcblk0rpmb", O_RDWR);
    printf("mmcblk: rpmb open %s\n", fd >= 0 ? "ok" : "failed");
    if (fd < 0)
        return;
    static unsigned char req[512], resp[512];
    memset(req, 0, sizeof req);
    memset(resp, 0xee, sizeof resp);
    req[510] = 0x00, req[511] = 0x02; // read the write counter
    for (int i = 0; i < 16; i++)
        req[484 + i] = (unsigned char)(0xa0 + i); // nonce
    rpmb_multi m = {};
    m.n = 2;
    m.c[0].write_flag = 1;
    m.c[0].opcode = 25;
    m.c[0].flags = R1_ADTC;
    m.c[0].blksz = 512;
    m.c[0].blocks = 1;
    m.c[0].data_ptr = (unsigned long)req;
    m.c[1].opcode = 18;
    m.c[1].flags = R1_ADTC;
    m.c[1].blksz = 512;
    m.c[1].blocks = 1;
    m.c[1].data_ptr = (unsigned long)resp;
    long r = ioctl(int(fd), MMC_IOC_MULTI_CMD, &m);
    bool nonce = true;
    for (int i = 0; i < 16; i++)
        nonce = nonce && resp[484 + i] == (unsigned char)(0xa0 + i);
    printf("mmcblk: rpmb counter %ld result 0x%04x type 0x%04x nonce %s\n", r, resp[508] << 8 | resp[509],
           resp[510] << 8 | resp[511], nonce ? "echoed" : "lost");
    rpmb_multi bad = m;
    bad.c[1].blocks = 0;
    printf("mmcblk: rpmb no frames %ld\n", ioctl(int(fd), MMC_IOC_MULTI_CMD, &bad));
    bad = m;
    bad.c[0].blksz = 256;
    printf("mmcblk: rpmb 256-byte frames %ld\n", ioctl(int(fd), MMC_IOC_MULTI_CMD, &bad));
    bad = m;
    bad.c[0].opcode = 6; // a switch to the user area
    bad.c[0].arg = 3u << 24 | 179u << 16;
    bad.c[0].blocks = 0;
    bad.c[0].blksz = 0;
    printf("mmcblk: rpmb switch %ld\n", ioctl(int(fd), MMC_IOC_MULTI_CMD, &bad));
    bad = m;
    bad.c[0].opcode = 24; // a single-block write
    printf("mmcblk: rpmb cmd24 %ld\n", ioctl(int(fd), MMC_IOC_MULTI_CMD, &bad));
    bad.n = 0;
    printf("mmcblk: rpmb zero commands %ld\n", ioctl(int(fd), MMC_IOC_MULTI_CMD, &bad));
    close(int(fd));
}

void step_readloop(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    static unsigned char buf[65536];
    long long off = 0;
    long n = 0;
    for (int i = 0; i < 100000; i++) {
        n = pread64(int(fd), buf, sizeof buf, off);
        if (n <= 0)
            break;
        off = (off + n) % (8 << 20);
    }
    printf("mmcblk: readloop ended: %ld\n", n);
    close(int(fd));
    for (int t = 0; t < 200 && exists(path); t++)
        sleep_ms(10);
    printf("mmcblk: %s %s\n", path + 5, exists(path) ? "still there" : "gone");
}

void step_bench(const char *step)
{
    const char *mode = field(step, 3);
    counted_read("mmcblk", step, mode && !strcmp(mode, "direct") ? O_DIRECT_IO : 0);
}

void step_sum(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    unsigned long long off = number(field(step, 2));
    unsigned long long len = number(field(step, 3));
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    alignas(4096) static unsigned char buf[65536];
    unsigned hash = 2166136261u;
    unsigned long long total = 0;
    while (total < len) {
        unsigned want = len - total < sizeof buf ? unsigned(len - total) : unsigned(sizeof buf);
        long n = pread64(int(fd), buf, want, (long long)(off + total));
        if (n <= 0)
            break;
        for (long i = 0; i < n; i++)
            hash = (hash ^ buf[i]) * 16777619u;
        total += (unsigned long long)n;
    }
    close(int(fd));
    printf("mmcblk: sum %s %llu %llu %08x\n", path + 5, off, total, hash);
}

void step_wait(const char *s)
{
    char path[64];
    snprintf(path, sizeof path, "/dev/%s", s + 5);
    for (int t = 0; t < 300 && !exists(path); t++)
        sleep_ms(10);
    printf("mmcblk: %s %s\n", path + 5, exists(path) ? "present" : "absent");
    print_partitions();
}

} // namespace

int main(int argc, char **argv, char **)
{
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    mkdir("/proc", 0755);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    // The card comes up beside the boot: wait for its disk.
    for (int t = 0; t < 300 && !exists("/dev/mmcblk0"); t++)
        sleep_ms(10);
    printf("mmcblk: /dev/mmcblk0 %s\n", exists("/dev/mmcblk0") ? "present" : "absent");
    print_partitions();
    for (int i = 1; i < argc; i++) {
        const char *s = argv[i];
        if (!strncmp(s, "size:", 5))
            step_size(s);
        else if (!strncmp(s, "read:", 5))
            step_read(s);
        else if (!strncmp(s, "write:", 6))
            step_write(s);
        else if (!strncmp(s, "trywrite:", 9))
            step_trywrite(s);
        else if (!strncmp(s, "discard:", 8))
            step_discard(s);
        else if (!strncmp(s, "geo:", 4))
            step_geo(s);
        else if (!strcmp(s, "cmd13"))
            step_cmd13();
        else if (!strncmp(s, "cmd17:", 6))
            step_cmd17(s);
        else if (!strcmp(s, "ioctls"))
            step_ioctls();
        else if (!strncmp(s, "wopen:", 6))
            step_wopen(s);
        else if (!strncmp(s, "forcero:", 8))
            step_forcero(s);
        else if (!strncmp(s, "attr=", 5) || !strncmp(s, "set=", 4))
            step_attr(s);
        else if (!strcmp(s, "extcsd"))
            step_extcsd();
        else if (!strcmp(s, "rpmb"))
            step_rpmb();
        else if (!strncmp(s, "readloop:", 9))
            step_readloop(s);
        else if (!strncmp(s, "bench:", 6))
            step_bench(s);
        else if (!strncmp(s, "sum:", 4))
            step_sum(s);
        else if (!strncmp(s, "wait:", 5))
            step_wait(s);
        else
            printf("mmcblk: unknown step %s\n", s);
    }
    int status = check_summary("mmcblk");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
