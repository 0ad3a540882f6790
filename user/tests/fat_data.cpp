// FAT file data from user space, as the first program.  The SD card's three partitions (FAT12,
// FAT16 and FAT32, made by the test with mkfs.fat and given files with mcopy) are mounted in
// turn: the file the test put there is read whole and its checksum printed ("fat_data: P<n>
// sum <name> <size> <fnv1a>"); then new files are written, truncated, extended, appended to,
// written through a shared mapping and fsync'd; the FAT ioctls and the size limit are tried.
// Mounted with showexec, so that chmod 0444 makes the file read-only.
// On the FAT32 volume file handles are taken in a subdirectory and opened again after the
// dentries and inodes were dropped: -ESTALE in the default mode, the same file with
// nfs=nostale_ro.  The test reads the image afterwards with mtools and fsck.fat.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/node.h>
#include <rt/sys.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/msdos_fs.h>
#include <uapi/vorel/stat.h>

#include "bench_count.h"

namespace {

constexpr long AT_FDCWD_ = -100;
constexpr unsigned long BIG_SIZE = 3ul << 20;
constexpr long long HOLE_AT = 1 << 20;
constexpr unsigned long MAPPED_SIZE = 8192;

unsigned fnv1a(unsigned h, const unsigned char *p, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

// The big file's bytes: a pattern of the run's seed.
unsigned char big_byte(unsigned long k, unsigned seed) { return (unsigned char)((k * 131 + seed) ^ (k >> 11)); }
unsigned char mapped_byte(unsigned long k) { return (unsigned char)(k * 7 + 3); }

long fsync(int fd) { return syscall(__NR_fsync, fd); }

alignas(8) unsigned char buf[65536];

// Reads the whole file: its size and checksum (size -1 when it cannot be read).
long sum_file(const char *path, unsigned *sum)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    unsigned h = 2166136261u;
    long total = 0;
    for (;;) {
        long n = read(int(fd), buf, sizeof(buf));
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        h = fnv1a(h, buf, (unsigned long)n);
        total += n;
    }
    close(int(fd));
    *sum = h;
    return total;
}

long write_all(int fd, const void *p, unsigned long n)
{
    const unsigned char *c = static_cast<const unsigned char *>(p);
    unsigned long done = 0;
    while (done < n) {
        long w = write(fd, c + done, n - done);
        if (w <= 0)
            return w;
        done += (unsigned long)w;
    }
    return long(done);
}

long make_file(const char *path, const char *text)
{
    long fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return fd;
    long n = write_all(int(fd), text, strlen(text));
    long s = fsync(int(fd));
    close(int(fd));
    return n < 0 ? n : s;
}

long ftruncate64_(int fd, long long len)
{
    return syscall(__NR_ppc_ftruncate64, fd, 0, long(len >> 32), long(len & 0xffffffff));
}

long fallocate_(int fd, int mode, long long off, long long len)
{
    return syscall(__NR_ppc_fallocate, fd, mode, long(off >> 32), long(off & 0xffffffff), long(len >> 32),
                   long(len & 0xffffffff));
}

long get_attr(const char *path, unsigned *attr)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = ioctl(int(fd), FAT_IOCTL_GET_ATTRIBUTES, attr);
    close(int(fd));
    return r;
}

long set_attr(const char *path, unsigned attr)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = ioctl(int(fd), FAT_IOCTL_SET_ATTRIBUTES, &attr);
    close(int(fd));
    return r;
}

unsigned read_seed(const char *m)
{
    char p[128];
    snprintf(p, sizeof(p), "%s/seed.txt", m);
    long fd = open(p, O_RDONLY);
    CHECK(fd >= 0);
    char text[32] = {};
    if (fd >= 0) {
        CHECK(read(int(fd), text, sizeof(text) - 1) > 0);
        close(int(fd));
    }
    unsigned seed = 0;
    for (char *c = text; *c >= '0' && *c <= '9'; c++)
        seed = seed * 10 + unsigned(*c - '0');
    return seed;
}

void file_data(int n, const char *m)
{
    char p[160];
    auto at = [&](const char *rel) {
        snprintf(p, sizeof(p), "%s/%s", m, rel);
        return p;
    };

    check_case("P%d: the file mcopy put there", n);
    unsigned sum = 0;
    long size = sum_file(at("orig.bin"), &sum);
    CHECK(size > 0);
    printf("fat_data: P%d sum orig.bin %ld %08x\n", n, size, sum);
    unsigned seed = read_seed(m);

    check_case("P%d: a file of a few bytes", n);
    CHECK_EQ(make_file(at("small.txt"), "few bytes\n"), 0l);

    check_case("P%d: 3 MiB of the run's pattern", n);
    long fd = open(at("big.bin"), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    CHECK(fd >= 0);
    for (unsigned long off = 0; off < BIG_SIZE; off += sizeof(buf)) {
        for (unsigned long k = 0; k < sizeof(buf); k++)
            buf[k] = big_byte(off + k, seed);
        CHECK_EQ(write_all(int(fd), buf, sizeof(buf)), long(sizeof(buf)));
    }
    CHECK_EQ(fsync(int(fd)), 0l);
    close(int(fd));
    size = sum_file(at("big.bin"), &sum);
    printf("fat_data: P%d sum big.bin %ld %08x\n", n, size, sum);

    check_case("P%d: a write at 1 MiB into an empty file", n);
    fd = open(at("hole.bin"), O_CREAT | O_TRUNC | O_RDWR, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(pwrite64(int(fd), "END", 3, HOLE_AT), 3l);
    bool zeros = true;
    for (long long off = 0; off < HOLE_AT; off += (long long)sizeof(buf)) {
        CHECK_EQ(pread64(int(fd), buf, sizeof(buf), off), long(sizeof(buf)));
        for (unsigned long k = 0; k < sizeof(buf); k++)
            zeros = zeros && buf[k] == 0;
    }
    CHECK(zeros);
    printf("fat_data: P%d hole zeros below=%d\n", n, zeros);
    CHECK_EQ(fsync(int(fd)), 0l);
    close(int(fd));

    check_case("P%d: truncation to 1 byte and to 0", n);
    static const char *const cut[] = {"t1.bin", "t0.bin"};
    for (int i = 0; i < 2; i++) {
        fd = open(at(cut[i]), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        CHECK(fd >= 0);
        memset(buf, 'a' + i, 5000);
        CHECK_EQ(write_all(int(fd), buf, 5000), 5000l);
        CHECK_EQ(syscall(__NR_ftruncate, fd, 1 - i), 0l);
        CHECK_EQ(fsync(int(fd)), 0l);
        close(int(fd));
    }

    check_case("P%d: extension by ftruncate", n);
    fd = open(at("grow.bin"), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(write_all(int(fd), "x", 1), 1l);
    CHECK_EQ(syscall(__NR_ftruncate, fd, 20000), 0l);
    CHECK_EQ(fsync(int(fd)), 0l);
    close(int(fd));

    check_case("P%d: O_APPEND", n);
    static const char *const lines[] = {"one\n", "two\n"};
    for (const char *line : lines) {
        fd = open(at("append.txt"), O_CREAT | O_APPEND | O_WRONLY, 0644);
        CHECK(fd >= 0);
        CHECK_EQ(pwrite64(int(fd), "", 0, 0), 0l);
        CHECK_EQ(write_all(int(fd), line, 4), 4l);
        close(int(fd));
    }

    check_case("P%d: a shared mapping", n);
    fd = open(at("mmap.bin"), O_CREAT | O_TRUNC | O_RDWR, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(syscall(__NR_ftruncate, fd, long(MAPPED_SIZE)), 0l);
    long addr = mmap(nullptr, MAPPED_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0);
    CHECK(addr > 0 || addr < -4096);
    if (addr > 0 || addr < -4096) {
        auto *mem = reinterpret_cast<unsigned char *>(addr);
        for (unsigned long k = 0; k < MAPPED_SIZE; k++)
            mem[k] = mapped_byte(k);
        CHECK_EQ(msync(mem, MAPPED_SIZE, MS_SYNC), 0l);
        CHECK_EQ(munmap(mem, MAPPED_SIZE), 0l);
    }
    CHECK_EQ(fsync(int(fd)), 0l);
    close(int(fd));

    check_case("P%d: the size limit", n);
    fd = open(at("limit.bin"), O_CREAT | O_TRUNC | O_RDWR, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(pwrite64(int(fd), "z", 1, 0xffffffffll), -long(EFBIG));
    CHECK_EQ(ftruncate64_(int(fd), 0x100000000ll), -long(EFBIG));
    CHECK_EQ(fallocate_(int(fd), 0, 0xffffffffll, 2), -long(EFBIG));
    struct stat64 st;
    CHECK_EQ(fstat64(int(fd), &st), 0l);
    CHECK_EQ(st.st_size, 0ll);
    CHECK_EQ(st.st_blocks, 0ull);
    close(int(fd));

    check_case("P%d: attributes", n);
    unsigned attr = 0;
    CHECK_EQ(get_attr(at("small.txt"), &attr), 0l);
    printf("fat_data: P%d attr small.txt %02x\n", n, attr);
    CHECK_EQ(set_attr(m, 0x16), -long(EINVAL));
    CHECK_EQ(set_attr(m, 0x10), 0l);
    CHECK_EQ(make_file(at("hidden.txt"), "h\n"), 0l);
    CHECK_EQ(set_attr(at("hidden.txt"), 0x22), 0l);
    CHECK_EQ(get_attr(at("hidden.txt"), &attr), 0l);
    CHECK_EQ(attr, 0x22u);
    CHECK_EQ(make_file(at("ro.txt"), "r\n"), 0l);
    CHECK_EQ(syscall(__NR_chmod, long(at("ro.txt")), 0444), 0l);
    CHECK_EQ(get_attr(at("ro.txt"), &attr), 0l);
    CHECK_EQ(attr, 0x21u);
    fd = open(m, O_RDONLY);
    unsigned id = 0;
    CHECK_EQ(ioctl(int(fd), FAT_IOCTL_GET_VOLUME_ID, &id), 0l);
    close(int(fd));
    printf("fat_data: P%d volume id %08x\n", n, id);
}

struct handle_buf {
    struct {
        unsigned handle_bytes;
        int handle_type;
    } h;
    unsigned char bytes[MAX_HANDLE_SZ];
    file_handle_record *rec() { return reinterpret_cast<file_handle_record *>(this); }
};

// 2 drops unused dentries and inodes; 3 first drops clean page-cache pages too, without which
// an inode holding pages stays in memory.
void drop_caches(const char *what)
{
    long fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    CHECK(fd >= 0);
    CHECK_EQ(write(int(fd), what, 2), 2l);
    close(int(fd));
}

// The handle of the file, then the file opened by it after the caches were dropped: the
// descriptor or the error.
long reopen_by_handle(const char *m, const char *file, const char *what)
{
    handle_buf hb;
    memset(&hb, 0, sizeof hb);
    hb.h.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = -1;
    CHECK_EQ(name_to_handle_at(int(AT_FDCWD_), file, hb.rec(), &mount_id, 0), 0l);
    drop_caches(what);
    long mfd = open(m, O_RDONLY | O_DIRECTORY);
    CHECK(mfd >= 0);
    long fd = open_by_handle_at(int(mfd), hb.rec(), O_RDONLY);
    close(int(mfd));
    return fd;
}

void handles(const char *node, const char *m)
{
    char file[160];
    snprintf(file, sizeof(file), "%s/sub/deep/handle.txt", m);

    check_case("a handle in the default mode");
    CHECK_EQ(mount(node, m, "vfat", 0, nullptr), 0l);
    char d[160];
    snprintf(d, sizeof(d), "%s/sub", m);
    CHECK_EQ(mkdir(d, 0755), 0l);
    snprintf(d, sizeof(d), "%s/sub/deep", m);
    CHECK_EQ(mkdir(d, 0755), 0l);
    CHECK_EQ(make_file(file, "by handle\n"), 0l);
    long fd = reopen_by_handle(m, file, "3\n");
    CHECK_EQ(fd, -long(ESTALE));
    printf("fat_data: handle default mode after eviction %ld\n", fd);
    if (fd >= 0)
        close(int(fd));
    CHECK_EQ(umount2(m, 0), 0l);

    check_case("a handle with nfs=nostale_ro");
    CHECK_EQ(mount(node, m, "vfat", 0, "nfs=nostale_ro"), 0l);
    struct stat64 before, after;
    CHECK_EQ(syscall(__NR_stat64, long(file), long(&before)), 0l);
    fd = reopen_by_handle(m, file, "2\n");
    CHECK(fd >= 0);
    char text[32] = {};
    if (fd >= 0) {
        CHECK_EQ(read(int(fd), text, sizeof(text) - 1), 10l);
        CHECK_EQ(fstat64(int(fd), &after), 0l);
        CHECK_EQ(after.st_ino, before.st_ino);
        close(int(fd));
    }
    printf("fat_data: handle nostale_ro reopened %d same=%d\n", fd >= 0, strcmp(text, "by handle\n") == 0);
    check_case("attributes on a read-only volume");
    CHECK_EQ(set_attr(file, 0x20), -long(EROFS));
    CHECK_EQ(umount2(m, 0), 0l);
}

long long now_ns()
{
    struct __kernel_timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The benchmark ("bench:K"): the SD card's first partition is one FAT32 volume.  A warm-up file
// of 1 MiB, then files of K and 4K 64 KiB blocks are written in 64 KiB writes and fsync'd, and
// after the page cache was dropped the three are read back in 64 KiB reads; each counted file's
// write with its fsync and each read are counted between two time-base reads (bench_count.h),
// printed as "fat_data: counted write|read N rounds, F failed, I guest instructions" (a round a
// 64 KiB block) with "fat_data: bench write|read N rounds in T ns".  The console dozes while the
// card works, so the counts include that idle time.
long bench_write(const char *path, long blocks, bench_count::span &s, long long &ns)
{
    long fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return 1;
    long bad = 0;
    long long a = now_ns();
    s.start();
    for (long i = 0; i < blocks && !bad; i++)
        bad += write_all(int(fd), buf, sizeof(buf)) != long(sizeof(buf));
    bad += fsync(int(fd)) != 0;
    s.stop();
    ns = now_ns() - a;
    close(int(fd));
    return bad;
}

long bench_read(const char *path, long blocks, bench_count::span &s, long long &ns)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return 1;
    long bad = 0;
    long long a = now_ns();
    s.start();
    for (long i = 0; i < blocks && !bad; i++)
        bad += read(int(fd), buf, sizeof(buf)) != long(sizeof(buf));
    s.stop();
    ns = now_ns() - a;
    close(int(fd));
    return bad;
}

int bench(long k)
{
    CHECK_EQ(mount("/dev/mmcblk0p1", "/mnt/1", "vfat", 0, nullptr), 0l);
    for (unsigned long i = 0; i < sizeof(buf); i++)
        buf[i] = (unsigned char)i;
    const char *paths[3] = {"/mnt/1/warm.bin", "/mnt/1/k.bin", "/mnt/1/k4.bin"};
    const long blocks[3] = {16, k, 4 * k};
    bench_count::span s;
    long long ns = 0;
    for (int phase = 0; phase < 2; phase++) {
        const char *what = phase ? "read" : "write";
        if (phase)
            drop_caches("3\n");
        for (int i = 0; i < 3; i++) {
            long bad = phase ? bench_read(paths[i], blocks[i], s, ns) : bench_write(paths[i], blocks[i], s, ns);
            CHECK_EQ(bad, 0l);
            if (i == 0)
                continue;
            printf("fat_data: counted %s %ld rounds, %ld failed, %lu guest instructions\n", what, blocks[i], bad,
                   (unsigned long)s.ticks * bench_count::instructions_per_tick);
            printf("fat_data: bench %s %ld rounds in %lld ns\n", what, blocks[i], ns);
        }
    }
    CHECK_EQ(umount2("/mnt/1", 0), 0l);
    check_case(nullptr);
    return check_summary("fat_data");
}

} // namespace

int main(int argc, char **argv, char **)
{
    check_case("mount devtmpfs and proc");
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    // "bench:K" after "--" on the command line.
    if (argc > 1 && !strncmp(argv[1], "bench:", 6)) {
        if (!wait_for("/dev/mmcblk0p1"))
            return 1;
        long k = 0;
        for (const char *c = argv[1] + 6; *c >= '0' && *c <= '9'; c++)
            k = k * 10 + (*c - '0');
        return bench(k);
    }
    if (!wait_for("/dev/mmcblk0p3")) {
        printf("fat_data: no partitions\n");
        check_case(nullptr);
        return check_summary("fat_data");
    }
    static const char *const nodes[] = {"/dev/mmcblk0p1", "/dev/mmcblk0p2", "/dev/mmcblk0p3"};
    static const char *const dirs[] = {"/mnt/1", "/mnt/2", "/mnt/3"};
    for (int i = 0; i < 3; i++) {
        check_case("mount %s", nodes[i]);
        // With showexec the new files are 0644, so that 0444 can be told to FAT.
        CHECK_EQ(mount(nodes[i], dirs[i], "vfat", 0, "showexec"), 0l);
        file_data(i + 1, dirs[i]);
        CHECK_EQ(umount2(dirs[i], 0), 0l);
    }
    handles(nodes[2], dirs[2]);
    check_case(nullptr);
    return check_summary("fat_data");
}
