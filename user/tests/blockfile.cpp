// Block-device nodes without a disk, from user space as the first program: nodes made with
// mknod for numbers no disk has (the extended major 259 and a few minors, and an unregistered
// major) open with ENXIO for reading and for writing; the same node on a tmpfs mounted
// "nodev" opens with EACCES before any device is looked up; stat sees each node as a block
// node.  Then a loop device over a file on tmpfs is the disk: through /dev/loopN bytes written
// at any position read back, seeks land where the device size says (and fail where it ends),
// reads at the end give 0 and writes there ENOSPC, fsync puts the written bytes into the file,
// 512-byte direct reads match it (misaligned ones EINVAL), and a shared mapping of the device
// reads the file's bytes and writes through to it.  Then the console powers off.  With the
// arguments "bench N" it only makes the loop device, reads its first 4096 bytes with O_DIRECT
// for a warm-up and then N and 4N times, each loop counted in the program (bench_count.h), and
// powers off.
#include <uapi/vorel/loop.h>
#include <uapi/vorel/mman.h>

#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

#include "bench_count.h"

namespace {

constexpr unsigned long MOUNT_NODEV = 0x4;

unsigned encode_dev(unsigned major, unsigned minor) { return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12); }

// Opens the path for each access mode and prints what came back.
void try_opens(const char *label, const char *path, long want)
{
    static const struct {
        const char *name;
        unsigned flags;
    } modes[] = {{"read", O_RDONLY}, {"write", O_WRONLY}, {"read-write", O_RDWR}};
    for (const auto &m : modes) {
        long fd = open(path, m.flags);
        printf("blockfile: %s %s: %ld\n", label, m.name, fd);
        CHECK_EQ(fd, want);
        if (fd >= 0)
            close(int(fd));
    }
}


constexpr long DISK = 65536; // bytes of the loop device's backing file

unsigned char pattern(long i) { return (unsigned char)((i * 11 + i / 512 + 3) & 0xff); }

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

unsigned char buf[8192], back[8192];
// Direct I/O needs the buffer aligned to the device's 512-byte blocks.
alignas(4096) unsigned char dbuf[8192];

// Whether the backing file holds exactly the bytes expected at [pos, pos + n).
bool file_has(int file, long pos, const unsigned char *want, long n)
{
    if (pread64(file, back, (unsigned long)n, pos) != n)
        return false;
    return memcmp(back, want, (unsigned long)n) == 0;
}

// Makes the backing file on /t and binds it to a free loop device: the device's descriptor
// (its path in path), with the file's in *filep, or a negative error.
long bind_loop(char *path, unsigned long size, long *filep)
{
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0L);
    long ctl = open_node("/dev/loop-control", O_RDWR);
    CHECK(ctl >= 0);
    long file = open("/t/disk.img", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(file >= 0);
    *filep = file;
    if (ctl < 0 || file < 0)
        return -1;
    for (long at = 0; at < long(size); at += long(sizeof buf)) {
        for (unsigned long i = 0; i < sizeof buf; i++)
            buf[i] = pattern(at + long(i));
        CHECK_EQ(write(int(file), buf, sizeof buf), long(sizeof buf));
    }
    long idx = ioctl(int(ctl), LOOP_CTL_GET_FREE, 0ul);
    snprintf(path, 32, "/dev/loop%ld", idx);
    long dev = open_node(path, O_RDWR);
    CHECK(dev >= 0);
    if (dev < 0)
        return dev;
    struct loop_config_record cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.fd = unsigned(file);
    CHECK_EQ(ioctl(int(dev), LOOP_CONFIGURE, &cfg), 0L);
    return dev;
}

void loop_device()
{
    check_case("loop device");
    char path[32];
    long file;
    long dev = bind_loop(path, DISK, &file);
    if (dev < 0)
        return;

    check_case("seeks");
    static const struct {
        long offset;
        int whence;
    } seeks[] = {{0, SEEK_END}, {-512, SEEK_END}, {1000, SEEK_SET}, {24, SEEK_CUR}, {-1, SEEK_SET},
                 {DISK + 1, SEEK_SET}, {1, SEEK_END}, {0, SEEK_DATA}, {0, 7}};
    for (const auto &sk : seeks) {
        long r = lseek(int(dev), sk.offset, sk.whence);
        printf("blockfile: lseek %ld %d: %ld\n", sk.offset, sk.whence, r);
    }

    check_case("round trips");
    // Writes at unaligned positions and lengths, each read back through the device and found
    // in the file after fsync.
    static const struct {
        long pos, len;
    } trips[] = {{0, 512}, {777, 3000}, {4095, 2}, {DISK - 100, 100}, {12345, 8192}};
    for (const auto &t : trips) {
        for (long i = 0; i < t.len; i++)
            buf[i] = (unsigned char)(~pattern(t.pos + i) ^ (t.len & 0xff));
        long w = pwrite64(int(dev), buf, (unsigned long)t.len, t.pos);
        memset(back, 0, sizeof back);
        long r = pread64(int(dev), back, (unsigned long)t.len, t.pos);
        bool same = r == t.len && memcmp(buf, back, (unsigned long)t.len) == 0;
        long fs = syscall(__NR_fsync, dev);
        bool in_file = file_has(int(file), t.pos, buf, t.len);
        printf("blockfile: round trip %ld+%ld: wrote %ld, read %s, fsync %ld, file %s\n", t.pos, t.len, w,
               same ? "the same" : "different", fs, in_file ? "has them" : "differs");
        CHECK(same && in_file);
    }
    printf("blockfile: loop read at the end: %ld\n", pread64(int(dev), buf, 512, DISK));
    printf("blockfile: loop write at the end: %ld\n", pwrite64(int(dev), buf, 512, DISK));
    printf("blockfile: loop read across the end: %ld\n", pread64(int(dev), buf, 4096, DISK - 512));

    check_case("direct");
    long ddev = open(path, O_RDWR | O_DIRECT_IO);
    CHECK(ddev >= 0);
    if (ddev >= 0) {
        long r = pread64(int(ddev), dbuf, 4096, 8192);
        printf("blockfile: direct read 4096 at 8192: %ld, %s\n", r,
               r == 4096 && file_has(int(file), 8192, dbuf, 4096) ? "the file's bytes" : "different");
        printf("blockfile: direct read at 100: %ld\n", pread64(int(ddev), dbuf, 512, 100));
        printf("blockfile: direct read of 100 bytes: %ld\n", pread64(int(ddev), dbuf, 100, 0));
        for (int i = 0; i < 1024; i++)
            dbuf[i] = (unsigned char)(i * 3 + 1);
        r = pwrite64(int(ddev), dbuf, 1024, 2048);
        printf("blockfile: direct write 1024 at 2048: %ld, file %s\n", r,
               file_has(int(file), 2048, dbuf, 1024) ? "has them" : "differs");
        close(int(ddev));
    }

    check_case("mapping");
    long addr = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, int(dev), 16384);
    CHECK(addr > 0 || addr < -4095);
    if (addr > 0 || addr < -4095) {
        unsigned char *m = (unsigned char *)addr;
        CHECK(file_has(int(file), 16384, m, 8192));
        bool reads = memcmp(m, back, 8192) == 0;
        for (int i = 0; i < 100; i++)
            m[5000 + i] = (unsigned char)(0xA5 ^ i);
        long ms = msync(m, 8192, MS_SYNC);
        bool through = file_has(int(file), 16384 + 5000, m + 5000, 100);
        printf("blockfile: mapping reads %s, msync %ld, file %s\n", reads ? "the file's bytes" : "different", ms,
               through ? "has the stores" : "differs");
        CHECK(reads && through);
        CHECK_EQ(munmap(m, 8192), 0L);
    }
    CHECK_EQ(ioctl(int(dev), LOOP_CLR_FD, 0ul), 0L);
    close(int(dev));
    close(int(file));
}

// The benchmark's rounds: direct 4096-byte reads of the loop device at its start.
void bench(long n)
{
    char path[32];
    long file;
    long dev = bind_loop(path, DISK, &file);
    long ddev = dev >= 0 ? open(path, O_RDONLY | O_DIRECT_IO) : dev;
    long failed = ddev < 0;
    if (!failed)
        failed = bench_count::run("blockfile", "direct", n, [&](long rounds, bench_count::span &s) {
            long bad = 0;
            s.start();
            for (long i = 0; i < rounds; i++)
                bad += pread64(int(ddev), dbuf, 4096, 0) != 4096;
            s.stop();
            return bad;
        });
    printf("blockfile: bench %ld direct reads: %s\n", n, failed == 0 ? "ok" : "failed");
}

} // namespace

int main(int argc, char **argv, char **)
{
    CHECK_EQ(mkdir("/t", 0755), 0L);
    CHECK_EQ(mount("tmpfs", "/t", "tmpfs", 0, nullptr), 0L);
    if (argc >= 3 && strcmp(argv[1], "bench") == 0) {
        long n = 0;
        for (const char *p = argv[2]; *p >= '0' && *p <= '9'; p++)
            n = n * 10 + (*p - '0');
        bench(n);
        rt_power_off();
    }
    static const struct {
        unsigned major, minor;
    } numbers[] = {{259, 0}, {259, 3}, {259, 300}, {259, 70000}, {250, 1}};
    for (const auto &n : numbers) {
        char path[64], label[32];
        snprintf(path, sizeof path, "/t/b%u-%u", n.major, n.minor);
        snprintf(label, sizeof label, "%u:%u", n.major, n.minor);
        CHECK_EQ(mknod(path, S_IFBLK | 0600, encode_dev(n.major, n.minor)), 0L);
        struct stat64 st;
        CHECK_EQ(stat64(path, &st), 0L);
        CHECK_EQ(st.st_mode & S_IFMT, unsigned(S_IFBLK));
        try_opens(label, path, -long(ENXIO));
    }
    CHECK_EQ(mkdir("/nd", 0755), 0L);
    CHECK_EQ(mount("tmpfs", "/nd", "tmpfs", MOUNT_NODEV, nullptr), 0L);
    CHECK_EQ(mknod("/nd/b259-0", S_IFBLK | 0600, encode_dev(259, 0)), 0L);
    try_opens("nodev", "/nd/b259-0", -long(EACCES));
    loop_device();
    check_case(nullptr);

    int status = check_summary("blockfile");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
