// Loop devices from user space, as the first program, in the manner of a losetup tool.
// Arguments: SIZE SEED OFFSET SIZELIMIT SECTOR... (decimal).  The program writes /lo.img on the
// root tmpfs with SIZE bytes of a pattern drawn from SEED, takes a free index from
// /dev/loop-control (0x4C82), binds the file with 0x4C0A at OFFSET with SIZELIMIT, prints the
// device size, reads each SECTOR of /dev/loopN and compares it with the file's bytes there,
// writes through the device and reads the bytes back from the file, switches the device's I/O
// scheduler to kyber and back (its targets, data through it), prints the 0x4C05 record
// and the "loop" sysfs attributes, checks that removing the bound device is refused, then
// unbinds (0x4C01) and removes (0x4C81) it.  Then /mbr.img (a partition table from the
// initramfs) is bound with partition scan and /proc/partitions is printed.  Each result is a
// line "loopdev: ..."; the console powers off at the end.
#include <uapi/vorel/loop.h>

#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr unsigned BLKGETSIZE64 = 0x40041272;
constexpr unsigned long long SECTOR = 512;

unsigned long long parse(const char *s)
{
    unsigned long long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + unsigned(*s++ - '0');
    return v;
}

unsigned char pattern(unsigned long long seed, unsigned long long i)
{
    unsigned long long x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return (unsigned char)x;
}

void sleep_ms(long ms)
{
    struct old_timespec32 ts = {0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

// Opens a device node, waiting for devtmpfs to make it.
long open_node(const char *path, int flags)
{
    long fd = -ENOENT;
    for (int t = 0; t < 100 && fd == -ENOENT; t++) {
        fd = open(path, flags);
        if (fd == -ENOENT)
            sleep_ms(10);
    }
    return fd;
}

// A small text file's contents without the trailing newline.
void read_text(const char *path, char *buf, unsigned long size)
{
    buf[0] = 0;
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        snprintf(buf, size, "<error %ld>", fd);
        return;
    }
    long n = read(int(fd), buf, size - 1);
    close(int(fd));
    if (n < 0) {
        snprintf(buf, size, "<error %ld>", n);
        return;
    }
    buf[n] = 0;
    if (n && buf[n - 1] == '\n')
        buf[n - 1] = 0;
}

unsigned char block[4096], expect[4096];
alignas(4096) unsigned char direct[4096];

// Writes text to a sysfs file in one call: the result of the write (or of the open).
long write_text(const char *path, const char *text)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(int(fd), text, strlen(text));
    close(int(fd));
    return n;
}

// The device's I/O scheduler chosen through its queue's "scheduler" file: kyber with its two
// latency targets, a target set and a refused one, data written and read back through kyber
// (a write-back and a direct read both pass the scheduler), the same through bfq with one of
// its tunables, then back to the first scheduler.
void scheduler(long idx, int dev, int file, unsigned long long offset)
{
    check_case("scheduler");
    char path[96], text[128], before[128];
    snprintf(path, sizeof path, "/sys/block/loop%ld/queue/scheduler", idx);
    read_text(path, before, sizeof before);
    printf("loopdev: scheduler: %s\n", before);
    CHECK_EQ(write_text(path, "kyber"), 5L);
    read_text(path, text, sizeof text);
    printf("loopdev: scheduler after kyber: %s\n", text);
    static const char *const targets[] = {"read_lat_nsec", "write_lat_nsec"};
    for (const char *t : targets) {
        char p[128];
        snprintf(p, sizeof p, "/sys/block/loop%ld/queue/iosched/%s", idx, t);
        read_text(p, text, sizeof text);
        printf("loopdev: kyber %s: %s\n", t, text);
    }
    char lat[128];
    snprintf(lat, sizeof lat, "/sys/block/loop%ld/queue/iosched/read_lat_nsec", idx);
    CHECK_EQ(write_text(lat, "4000000"), 7L);
    read_text(lat, text, sizeof text);
    printf("loopdev: kyber read_lat_nsec set: %s\n", text);
    long bad = write_text(lat, "soon");
    read_text(lat, text, sizeof text);
    printf("loopdev: kyber read_lat_nsec \"soon\": %ld, still %s\n", bad, text);

    for (unsigned i = 0; i < sizeof direct; i++)
        block[i] = (unsigned char)(i * 31 + 7);
    CHECK_EQ(pwrite64(dev, block, sizeof direct, 0), long(sizeof direct));
    CHECK_EQ(syscall(__NR_fsync, dev), 0L);
    memset(expect, 0, sizeof expect);
    CHECK_EQ(pread64(file, expect, sizeof direct, (long long)offset), long(sizeof direct));
    char node[64];
    snprintf(node, sizeof node, "/dev/loop%ld", idx);
    long d = open(node, O_RDONLY | O_DIRECT_IO);
    CHECK(d >= 0);
    long n = d >= 0 ? pread64(int(d), direct, sizeof direct, 0) : d;
    if (d >= 0)
        close(int(d));
    bool same = n == long(sizeof direct) && !memcmp(direct, block, sizeof direct) && !memcmp(expect, block, sizeof direct);
    printf("loopdev: through kyber: wrote %u bytes, the file and a direct read %s\n", unsigned(sizeof direct),
           same ? "have them" : "differ");
    CHECK(same);

    // bfq in kyber's place: its tunables and data through its per-process queues.
    CHECK_EQ(write_text(path, "bfq"), 3L);
    read_text(path, text, sizeof text);
    printf("loopdev: scheduler after bfq: %s\n", text);
    char tun[128];
    snprintf(tun, sizeof tun, "/sys/block/loop%ld/queue/iosched/slice_idle", idx);
    CHECK_EQ(write_text(tun, "3"), 1L);
    snprintf(tun, sizeof tun, "/sys/block/loop%ld/queue/iosched/slice_idle_us", idx);
    read_text(tun, text, sizeof text);
    printf("loopdev: bfq slice_idle 3 gives slice_idle_us %s\n", text);
    for (unsigned i = 0; i < sizeof direct; i++)
        block[i] = (unsigned char)(i * 17 + 3);
    CHECK_EQ(pwrite64(dev, block, sizeof direct, 0), long(sizeof direct));
    CHECK_EQ(syscall(__NR_fsync, dev), 0L);
    CHECK_EQ(pread64(file, expect, sizeof direct, (long long)offset), long(sizeof direct));
    d = open(node, O_RDONLY | O_DIRECT_IO);
    CHECK(d >= 0);
    n = d >= 0 ? pread64(int(d), direct, sizeof direct, 0) : d;
    if (d >= 0)
        close(int(d));
    same = n == long(sizeof direct) && !memcmp(direct, block, sizeof direct) && !memcmp(expect, block, sizeof direct);
    printf("loopdev: through bfq: wrote %u bytes, the file and a direct read %s\n", unsigned(sizeof direct),
           same ? "have them" : "differ");
    CHECK(same);

    char first[32] = "none";
    const char *open_br = strchr(before, '['), *close_br = open_br ? strchr(open_br, ']') : nullptr;
    if (open_br && close_br && close_br - open_br - 1 < long(sizeof first)) {
        memcpy(first, open_br + 1, (unsigned long)(close_br - open_br - 1));
        first[close_br - open_br - 1] = 0;
    }
    CHECK_EQ(write_text(path, first), long(strlen(first)));
    read_text(path, text, sizeof text);
    printf("loopdev: scheduler restored: %s\n", text);
    CHECK(!strcmp(text, before));
}

int bind(int dev, int file, unsigned long long offset, unsigned long long sizelimit, unsigned flags, const char *name)
{
    struct loop_config_record cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.fd = unsigned(file);
    cfg.info.lo_offset = offset;
    cfg.info.lo_sizelimit = sizelimit;
    cfg.info.lo_flags = flags;
    memcpy(cfg.info.lo_file_name, name, strlen(name) < LO_NAME_SIZE ? strlen(name) : LO_NAME_SIZE - 1);
    return int(ioctl(dev, LOOP_CONFIGURE, &cfg));
}

void file_device(int ctl, unsigned long long size, unsigned long long seed, unsigned long long offset,
                 unsigned long long sizelimit, int nsectors, char **sectors)
{
    check_case("the backing file");
    long file = open("/lo.img", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(file >= 0);
    if (file < 0)
        return;
    for (unsigned long long at = 0; at < size; at += sizeof block) {
        unsigned long long n = size - at < sizeof block ? size - at : sizeof block;
        for (unsigned long long i = 0; i < n; i++)
            block[i] = pattern(seed, at + i);
        CHECK_EQ(write(int(file), block, n), long(n));
    }

    check_case("get free");
    long idx = ioctl(ctl, LOOP_CTL_GET_FREE, 0ul);
    printf("loopdev: free index %ld\n", idx);
    CHECK(idx >= 0);
    char path[64];
    snprintf(path, sizeof path, "/dev/loop%ld", idx);
    long dev = open_node(path, O_RDWR);
    CHECK(dev >= 0);
    if (dev < 0)
        return;
    check_case("configure");
    CHECK_EQ(bind(int(dev), int(file), offset, sizelimit, 0, "lo.img"), 0);
    CHECK_EQ(bind(int(dev), int(file), offset, sizelimit, 0, "lo.img"), -EBUSY);
    unsigned long long bytes = 0;
    CHECK_EQ(ioctl(int(dev), BLKGETSIZE64, &bytes), 0L);
    printf("loopdev: size %llu\n", bytes);

    check_case("reads");
    for (int s = 0; s < nsectors; s++) {
        unsigned long long sector = parse(sectors[s]);
        long n = pread64(int(dev), block, SECTOR, (long long)(sector * SECTOR));
        bool same = n == long(SECTOR);
        for (unsigned long long i = 0; same && i < SECTOR; i++)
            same = block[i] == pattern(seed, offset + sector * SECTOR + i);
        printf("loopdev: sector %llu: %ld bytes, %s\n", sector, n, same ? "the file's bytes" : "different");
        CHECK(same);
    }

    check_case("writes");
    unsigned long long wpos = (bytes / SECTOR / 2) * SECTOR;
    for (unsigned i = 0; i < 1024; i++)
        block[i] = (unsigned char)(~pattern(seed, i) ^ 0x5A);
    CHECK_EQ(pwrite64(int(dev), block, 1024, (long long)wpos), 1024L);
    CHECK_EQ(syscall(__NR_fsync, dev), 0L);
    memset(expect, 0, sizeof expect);
    CHECK_EQ(pread64(int(file), expect, 1024, (long long)(offset + wpos)), 1024L);
    bool back = memcmp(block, expect, 1024) == 0;
    printf("loopdev: written at %llu, the file %s\n", wpos, back ? "has them" : "differs");
    CHECK(back);

    scheduler(idx, int(dev), int(file), offset);

    check_case("status");
    struct loop_status_record st;
    memset(&st, 0xEE, sizeof st);
    CHECK_EQ(ioctl(int(dev), LOOP_GET_STATUS64, &st), 0L);
    printf("loopdev: status number %u offset %llu sizelimit %llu flags %u name %s\n", st.lo_number,
           (unsigned long long)st.lo_offset, (unsigned long long)st.lo_sizelimit, st.lo_flags,
           reinterpret_cast<const char *>(st.lo_file_name));

    check_case("sysfs");
    static const char *const attrs[] = {"backing_file", "offset", "sizelimit", "autoclear", "partscan", "dio"};
    for (const char *a : attrs) {
        char p[96], text[128];
        snprintf(p, sizeof p, "/sys/block/loop%ld/loop/%s", idx, a);
        read_text(p, text, sizeof text);
        printf("loopdev: sysfs %s: %s\n", a, text);
    }

    check_case("remove while bound");
    long r = ioctl(ctl, LOOP_CTL_REMOVE, (unsigned long)idx);
    printf("loopdev: remove while bound: %ld\n", r);
    CHECK_EQ(r, -long(EBUSY));
    check_case("unbind and remove");
    CHECK_EQ(ioctl(int(dev), LOOP_CLR_FD, 0ul), 0L);
    close(int(dev));
    r = ioctl(ctl, LOOP_CTL_REMOVE, (unsigned long)idx);
    printf("loopdev: remove after unbind: %ld\n", r);
    CHECK_EQ(r, 0L);
    char sys[64];
    snprintf(sys, sizeof sys, "/sys/block/loop%ld", idx);
    long gone = open(sys, O_RDONLY | O_DIRECTORY);
    printf("loopdev: %s after removal: %ld\n", sys, gone);
    CHECK_EQ(gone, -long(ENOENT));
    close(int(file));
}

void partitioned_device(int ctl)
{
    check_case("partitions");
    long file = open("/mbr.img", O_RDWR);
    CHECK(file >= 0);
    long idx = ioctl(ctl, LOOP_CTL_GET_FREE, 0ul);
    char path[64];
    snprintf(path, sizeof path, "/dev/loop%ld", idx);
    long dev = open_node(path, O_RDWR);
    CHECK(dev >= 0);
    if (file < 0 || dev < 0)
        return;
    CHECK_EQ(bind(int(dev), int(file), 0, 0, LO_FLAGS_PARTSCAN, "mbr.img"), 0);
    static char text[4096];
    long pf = open("/proc/partitions", O_RDONLY);
    long n = pf >= 0 ? read(int(pf), text, sizeof text - 1) : pf;
    if (pf >= 0)
        close(int(pf));
    text[n > 0 ? n : 0] = 0;
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("loopdev: partitions: %s\n", line);
        if (!end)
            break;
        line = end + 1;
    }
    CHECK_EQ(ioctl(int(dev), LOOP_CLR_FD, 0ul), 0L);
    close(int(dev));
    CHECK_EQ(ioctl(ctl, LOOP_CTL_REMOVE, (unsigned long)idx), 0L);
    close(int(file));
}

} // namespace

int main(int argc, char **argv, char **)
{
    check_case("mounts");
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0L);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    long ctl = open_node("/dev/loop-control", O_RDWR);
    printf("loopdev: loop-control %s\n", ctl >= 0 ? "open" : "missing");
    CHECK(ctl >= 0);
    if (ctl >= 0 && argc >= 5) {
        file_device(int(ctl), parse(argv[1]), parse(argv[2]), parse(argv[3]), parse(argv[4]), argc - 5, argv + 5);
        partitioned_device(int(ctl));
    }
    check_case(nullptr);
    int status = check_summary("loopdev");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
