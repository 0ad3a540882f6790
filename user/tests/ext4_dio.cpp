// ext4 direct I/O and block maps from user space, as /init: partition 1 of the SD card mounted
// read-write with "nodelalloc" (so a file's data-journalling flag holds), and the pattern seed of
// "ext4seed=N".  It preallocates a hole of "frag" and prints its extent map (IOC_EXTENT_MAP) and
// its extent status cache (EXT4_IOC_GET_ES_CACHE) and the disk blocks of chosen blocks
// (IOC_BLOCK_MAP); where SEEK_DATA and SEEK_HOLE land at every
// boundary of "sparse"; O_DIRECT writes of 4 KiB-aligned buffers into "dw" (over data, into a
// hole, past the end, and one at an unaligned position) and into the data-journalled "jd", each
// file's CRC-32 read back through the cache afterwards.
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/fiemap.h>
#include <uapi/vorel/fs.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr int SEEK_DATA_ = 3, SEEK_HOLE_ = 4;
constexpr unsigned long B = 4096;
// Read and write, type 'f', number 42, a 32-byte request.
constexpr unsigned long EXT4_IOC_GET_ES_CACHE_ = 0xC020662A;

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

long fallocate_(int fd, int mode, long long off, long long len)
{
    return syscall(__NR_ppc_fallocate, fd, mode, long(off >> 32), long(off & 0xffffffff), long(len >> 32),
                   long(len & 0xffffffff));
}

alignas(4096) unsigned char dbuf[4 * 4096];
unsigned char rbuf[64 * 4096];
alignas(8) unsigned char emap_buf[sizeof(extent_map_request) + 16 * sizeof(extent_map_entry)];

void show_frag(const char *path)
{
    long fd = open(path, O_RDWR);
    if (fd < 0) {
        printf("ext4dio: frag open %ld\n", fd);
        return;
    }
    // Blocks 3 and 4 were a hole: now unwritten.
    printf("ext4dio: frag fallocate %ld\n", fallocate_(int(fd), 0, 3 * B, 2 * B));
    memset(emap_buf, 0, sizeof emap_buf);
    auto *req = reinterpret_cast<extent_map_request *>(emap_buf);
    req->fm_start = 0;
    req->fm_length = ~0ull;
    req->fm_flags = EXTENT_MAP_FLAG_SYNC;
    req->fm_extent_count = 16;
    long r = ioctl(int(fd), IOC_EXTENT_MAP, req);
    printf("ext4dio: frag extents %ld %u\n", r, req->fm_mapped_extents);
    for (unsigned i = 0; r == 0 && i < req->fm_mapped_extents && i < 16; i++)
        printf("ext4dio: frag extent %llu %llu %llu %x\n", req->fm_extents[i].fe_logical,
               req->fm_extents[i].fe_physical, req->fm_extents[i].fe_length, req->fm_extents[i].fe_flags);
    // The extent status cache after precaching, in the same form.
    memset(emap_buf, 0, sizeof emap_buf);
    req->fm_start = 0;
    req->fm_length = ~0ull;
    req->fm_flags = 0x4;
    req->fm_extent_count = 16;
    r = ioctl(int(fd), EXT4_IOC_GET_ES_CACHE_, req);
    printf("ext4dio: frag es %ld %u\n", r, req->fm_mapped_extents);
    for (unsigned i = 0; r == 0 && i < req->fm_mapped_extents && i < 16; i++)
        printf("ext4dio: frag es %llu %llu %llu %x\n", req->fm_extents[i].fe_logical, req->fm_extents[i].fe_physical,
               req->fm_extents[i].fe_length, req->fm_extents[i].fe_flags);
    const int blocks[] = {0, 2, 3, 5, 7, 9, 12};
    for (int blk : blocks) {
        int v = blk;
        long rb = ioctl(int(fd), IOC_BLOCK_MAP, &v);
        printf("ext4dio: frag bmap %d %ld %d\n", blk, rb, v);
    }
    close(int(fd));
}

void show_seeks(const char *path)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("ext4dio: sparse open %ld\n", fd);
        return;
    }
    // Data in blocks 0-3 and 203-204 of 300: each boundary and the bytes either side of it.
    const unsigned long long at[] = {0, 4 * B - 1, 4 * B, 203 * B - 1, 203 * B, 205 * B - 1, 205 * B,
                                     300 * B - 1, 300 * B};
    for (unsigned long long a : at) {
        long long d = 0, h = 0;
        long rd = _llseek(int(fd), (unsigned long)(a >> 32), (unsigned long)a, &d, SEEK_DATA_);
        long rh = _llseek(int(fd), (unsigned long)(a >> 32), (unsigned long)a, &h, SEEK_HOLE_);
        printf("ext4dio: seek %llu data %lld hole %lld\n", a, rd < 0 ? (long long)rd : d, rh < 0 ? (long long)rh : h);
    }
    close(int(fd));
}

// The file read through the cache: its length and CRC-32.
void show_crc(const char *name, const char *path)
{
    long fd = open(path, O_RDONLY);
    long n = fd < 0 ? fd : read(int(fd), rbuf, sizeof rbuf);
    printf("ext4dio: %s read %ld %08x\n", name, n, n > 0 ? crc32(0, rbuf, (unsigned long)n) : 0u);
    if (fd >= 0)
        close(int(fd));
}

// Direct writes: write number k of the run at block `at`, `blocks` long.
long dwrite(long fd, unsigned k, unsigned long at, unsigned long blocks)
{
    pattern(dbuf, blocks * B, k);
    return pwrite64(int(fd), dbuf, blocks * B, (long long)(at * B));
}

void show_direct(const char *dir)
{
    char path[64];
    snprintf(path, sizeof path, "%s/dw", dir);
    long fd = open(path, O_RDWR | O_DIRECT_IO);
    if (fd < 0) {
        printf("ext4dio: dw open %ld\n", fd);
        return;
    }
    // Data in blocks 0-3 and 6-7 of 8: over block 1, into the hole 4-5, past the end at 9-10.
    printf("ext4dio: dw over %ld\n", dwrite(fd, 1, 1, 1));
    printf("ext4dio: dw hole %ld\n", dwrite(fd, 2, 4, 2));
    printf("ext4dio: dw extend %ld\n", dwrite(fd, 3, 9, 2));
    printf("ext4dio: dw unaligned %ld\n", pwrite64(int(fd), dbuf, B, 100));
    // A direct read of the new blocks gives what was written.
    long n = pread64(int(fd), dbuf, 2 * B, 9 * B);
    printf("ext4dio: dw direct read %ld %08x\n", n, n > 0 ? crc32(0, dbuf, (unsigned long)n) : 0u);
    close(int(fd));
    show_crc("dw", path);
    // Journalled data: the direct write goes through the cache.
    snprintf(path, sizeof path, "%s/jd", dir);
    fd = open(path, O_RDWR | O_DIRECT_IO);
    if (fd < 0) {
        printf("ext4dio: jd open %ld\n", fd);
        return;
    }
    printf("ext4dio: jd write %ld\n", dwrite(fd, 4, 1, 2));
    close(int(fd));
    show_crc("jd", path);
}

} // namespace

int main(int, char **, char **envp)
{
    for (char **e = envp; e && *e; e++)
        if (!strncmp(*e, "ext4seed=", 9)) {
            seed = 0;
            for (const char *c = *e + 9; *c >= '0' && *c <= '9'; c++)
                seed = seed * 10 + unsigned(*c - '0');
        }
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    for (int i = 0; i < 100 && !exists("/dev/mmcblk0p1"); i++)
        sleep_ms(50);
    if (!exists("/dev/mmcblk0p1")) {
        printf("ext4dio: no /dev/mmcblk0p1\n");
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    long r = mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, "nodelalloc");
    printf("ext4dio: mount %ld\n", r);
    if (r == 0) {
        show_frag("/mnt/p1/frag");
        show_seeks("/mnt/p1/sparse");
        show_direct("/mnt/p1");
        printf("ext4dio: umount %ld\n", umount2("/mnt/p1", 0));
    }
    printf("ext4dio: done\n");
    return 0;
}
