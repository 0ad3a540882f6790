// ext4 writes from user space, as /init.  With "ext4mode=write" (the default): partitions 1
// and 2 of the SD card mounted read-write (p2 with "nodelalloc"), and on each, with the pattern
// of "ext4seed=N": ranges overwritten inside files, 3 MiB appended to one, the holes of the
// sparse file written, a write past the end leaving a hole, a write through a shared mapping
// and msync, one file fsynced; a file of six separate blocks (p1); the write checks; p1
// remounted read-only and back; then p1 filled through one file until the write fails.  With
// "ext4mode=wp" (a write-protected card): p1 mounted read-only and the remount read-write.
// Every step prints its result; the test checks the volumes afterwards.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned long MS_RDONLY = 1, MS_REMOUNT = 32;
constexpr unsigned long MiB = 1024 * 1024;

unsigned seed = 1;

// The pattern of write number k: never zero (the test computes the same bytes).
void pattern(unsigned char *buf, unsigned long n, unsigned k)
{
    unsigned x = (seed + k) * 2246822519u + 7;
    for (unsigned long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        buf[i] = (unsigned char)((x >> 16) | 1);
    }
}

unsigned char buf[3 * MiB];

long long file_size(const char *path)
{
    struct statx stx = {};
    long r = statx(AT_FDCWD, path, 0, 0x200, &stx);
    return r ? r : (long long)stx.stx_size;
}

// One write of the list: the file, the position, the length, the pattern number.
void write_step(const char *part, const char *dir, const char *name, long long pos, unsigned long len, unsigned k)
{
    char path[96];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    long fd = open(path, O_RDWR);
    if (fd < 0) {
        printf("ext4w: %s open %s %ld\n", part, name, fd);
        return;
    }
    pattern(buf, len, k);
    long n = pwrite64(int(fd), buf, len, pos);
    printf("ext4w: %s write %s %lld %lu %ld\n", part, name, pos, len, n);
    close(int(fd));
}

void write_volume(const char *part, const char *dir, unsigned block)
{
    unsigned k = 0;
    write_step(part, dir, "f4096", 100, 1000, k++);
    write_step(part, dir, "f4097", 4000, 97, k++);
    write_step(part, dir, "f3145728", 12345, 70000, k++);
    write_step(part, dir, "f3145728", 3 * MiB, 3 * MiB, k++);
    write_step(part, dir, "sparse", 10LL * block, 5 * block, k++);
    write_step(part, dir, "sparse", 150LL * block + 7, 3, k++);
    write_step(part, dir, "sparse", 299LL * block, block, k++);
    write_step(part, dir, "f1", 40000, 10, k++);
    write_step(part, dir, "pieces", 1, 2 * block, k++);
    // A shared mapping of the first page of f4095, written and synced.
    char path[96];
    snprintf(path, sizeof path, "%s/f4095", dir);
    long fd = open(path, O_RDWR);
    long addr = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0);
    if (addr < 0 && addr > -4096) {
        printf("ext4w: %s mmap %ld\n", part, addr);
    } else {
        pattern(buf, 2000, k++);
        memcpy(reinterpret_cast<unsigned char *>(addr) + 1000, buf, 2000);
        printf("ext4w: %s msync %ld\n", part, msync(reinterpret_cast<void *>(addr), 4096, MS_SYNC));
        munmap(reinterpret_cast<void *>(addr), 4096);
    }
    close(int(fd));
    // fsync of one file.
    snprintf(path, sizeof path, "%s/f4097", dir);
    fd = open(path, O_RDWR);
    printf("ext4w: %s fsync %ld\n", part, syscall(__NR_fsync, fd));
    close(int(fd));
}

// Six blocks at every other block of f0 (p1): six extents, more than the root holds.
void six_extents(const char *dir)
{
    char path[96];
    snprintf(path, sizeof path, "%s/f0", dir);
    long fd = open(path, O_RDWR);
    char other[96];
    snprintf(other, sizeof other, "%s/f1", dir);
    for (unsigned i = 0; i < 6; i++) {
        pattern(buf, 4096, 100 + i);
        long n = pwrite64(int(fd), buf, 4096, (long long)i * 8192);
        syscall(__NR_fsync, fd);
        printf("ext4w: p1 piece %u %ld\n", i, n);
    }
    close(int(fd));
}

// The write checks: past the largest extent-mapped file, past and across the block-map limit,
// and a write from an unmapped buffer into a new folio past the end.
void checks(const char *part, const char *dir, bool extents, long long limit)
{
    char path[96];
    snprintf(path, sizeof path, "%s/f4096", dir);
    long fd = open(path, O_RDWR | O_LARGE_FILE);
    pattern(buf, 100, 200);
    if (extents) {
        printf("ext4w: %s at 2^44 %ld\n", part, pwrite64(int(fd), buf, 100, 1LL << 44));
    } else {
        printf("ext4w: %s at limit %ld\n", part, pwrite64(int(fd), buf, 100, limit));
        snprintf(path, sizeof path, "%s/f0", dir);
        long fd0 = open(path, O_RDWR | O_LARGE_FILE);
        printf("ext4w: %s across limit %ld\n", part, pwrite64(int(fd0), buf, 100, limit - 10));
        close(int(fd0));
    }
    snprintf(path, sizeof path, "%s/f4096", dir);
    long n = pwrite64(int(fd), reinterpret_cast<void *>(16), 4096, 3 * 4096);
    printf("ext4w: %s fault %ld size %lld\n", part, n, file_size(path));
    close(int(fd));
}

void fill(const char *dir)
{
    char path[96];
    snprintf(path, sizeof path, "%s/f4095", dir);
    long fd = open(path, O_RDWR | O_APPEND);
    unsigned long long total = 0;
    long n = 0;
    pattern(buf, 65536, 300);
    for (int i = 0; i < 100000; i++) {
        n = write(int(fd), buf, 65536);
        if (n <= 0)
            break;
        total += (unsigned long)n;
    }
    long s = syscall(__NR_fsync, fd);
    close(int(fd));
    printf("ext4w: p1 fill %ld total %llu fsync %ld size %lld\n", n, total, s, file_size(path));
}

const char *const names[] = {"f0", "f1", "f4095", "f4096", "f4097", "f3145728", "sparse", "pieces", "long"};

void stats(const char *part, const char *dir)
{
    for (const char *name : names) {
        char path[96];
        snprintf(path, sizeof path, "%s/%s", dir, name);
        struct statx stx = {};
        long r = statx(AT_FDCWD, path, 0, 0x200 | 0x400, &stx);
        if (r)
            printf("ext4w: %s stat %s %ld\n", part, name, r);
        else
            printf("ext4w: %s stat %s %llu %llu\n", part, name, (unsigned long long)stx.stx_size,
                   (unsigned long long)stx.stx_blocks);
    }
}

} // namespace

int main(int, char **, char **envp)
{
    const char *mode = "write";
    for (char **e = envp; e && *e; e++) {
        if (!strncmp(*e, "ext4seed=", 9)) {
            seed = 0;
            for (const char *c = *e + 9; *c >= '0' && *c <= '9'; c++)
                seed = seed * 10 + unsigned(*c - '0');
        }
        if (!strncmp(*e, "ext4mode=", 9))
            mode = *e + 9;
    }
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p2")) {
        printf("ext4w: no /dev/mmcblk0p2\n");
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    mkdir("/mnt/p2", 0755);
    if (!strcmp(mode, "wp")) {
        printf("ext4w: p1 mount rw %ld\n", mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, nullptr));
        printf("ext4w: p1 mount ro %ld\n", mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", MS_RDONLY, nullptr));
        printf("ext4w: p1 remount rw %ld\n", mount(nullptr, "/mnt/p1", nullptr, MS_REMOUNT, nullptr));
        long fd = open("/mnt/p1/f1", O_RDWR);
        printf("ext4w: p1 open rw %ld\n", fd);
        printf("ext4w: p1 umount %ld\n", umount2("/mnt/p1", 0));
        printf("ext4w: done\n");
        return 0;
    }
    printf("ext4w: p1 mount %ld\n", mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, nullptr));
    printf("ext4w: p2 mount %ld\n", mount("/dev/mmcblk0p2", "/mnt/p2", "ext4", 0, "nodelalloc"));
    write_volume("p1", "/mnt/p1", 4096);
    write_volume("p2", "/mnt/p2", 1024);
    six_extents("/mnt/p1");
    checks("p1", "/mnt/p1", true, 0);
    // The block-map limit of 1 KiB blocks: 12 + 256 + 256^2 + 256^3 blocks.
    checks("p2", "/mnt/p2", false, (12LL + 256 + 256LL * 256 + 256LL * 256 * 256) * 1024);
    printf("ext4w: p1 remount ro %ld\n", mount(nullptr, "/mnt/p1", nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
    printf("ext4w: p1 open after ro %ld\n", open("/mnt/p1/f1", O_RDWR));
    printf("ext4w: p1 remount rw %ld\n", mount(nullptr, "/mnt/p1", nullptr, MS_REMOUNT, nullptr));
    fill("/mnt/p1");
    stats("p1", "/mnt/p1");
    stats("p2", "/mnt/p2");
    printf("ext4w: p1 umount %ld\n", umount2("/mnt/p1", 0));
    printf("ext4w: p2 umount %ld\n", umount2("/mnt/p2", 0));
    printf("ext4w: done\n");
    return 0;
}
