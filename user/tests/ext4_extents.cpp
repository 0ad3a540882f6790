// ext4 block maps from user space, as /init: partitions 1 and 2 of the SD card mounted
// read-only, and for the "sparse" file of each: where SEEK_DATA and SEEK_HOLE land from a list
// of positions, its extent map (IOC_EXTENT_MAP), the disk block of file blocks (IOC_BLOCK_MAP),
// the CRC-32 of its first 16 KiB read with O_DIRECT into an aligned buffer, and a direct read
// at an unaligned position.
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/fiemap.h>
#include <uapi/vorel/fs.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned long MS_RDONLY = 1;
constexpr int SEEK_DATA_ = 3, SEEK_HOLE_ = 4;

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

alignas(4096) unsigned char direct_buf[16384];

// The request and room for 16 extents after it.
alignas(8) unsigned char emap_buf[sizeof(extent_map_request) + 16 * sizeof(extent_map_entry)];

void show_file(const char *part, const char *path, unsigned block)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("ext4ext: %s open %ld\n", part, fd);
        return;
    }
    // Positions in blocks: data at 0-3 and 203-204, holes elsewhere up to 300 blocks.
    const unsigned long long at[] = {0, 2, 4, 100, 203, 204, 205, 299};
    for (unsigned long long b : at) {
        long long d = 0, h = 0;
        long rd = _llseek(int(fd), 0, (unsigned long)(b * block), &d, SEEK_DATA_);
        long rh = _llseek(int(fd), 0, (unsigned long)(b * block), &h, SEEK_HOLE_);
        printf("ext4ext: %s seek %llu data %lld hole %lld\n", part, b * block, rd < 0 ? (long long)rd : d,
               rh < 0 ? (long long)rh : h);
    }
    memset(emap_buf, 0, sizeof emap_buf);
    auto *req = reinterpret_cast<extent_map_request *>(emap_buf);
    req->fm_start = 0;
    req->fm_length = ~0ull;
    req->fm_extent_count = 16;
    long r = ioctl(int(fd), IOC_EXTENT_MAP, req);
    printf("ext4ext: %s extents %ld %u\n", part, r, req->fm_mapped_extents);
    for (unsigned i = 0; r == 0 && i < req->fm_mapped_extents && i < 16; i++)
        printf("ext4ext: %s extent %llu %llu %llu %x\n", part, req->fm_extents[i].fe_logical,
               req->fm_extents[i].fe_physical, req->fm_extents[i].fe_length, req->fm_extents[i].fe_flags);
    const int blocks[] = {1, 100, 204};
    for (int blk : blocks) {
        int v = blk;
        long rb = ioctl(int(fd), IOC_BLOCK_MAP, &v);
        printf("ext4ext: %s bmap %d %ld %d\n", part, blk, rb, v);
    }
    close(int(fd));
    long dfd = open(path, O_RDONLY | O_DIRECT_IO);
    if (dfd < 0) {
        printf("ext4ext: %s direct open %ld\n", part, dfd);
        return;
    }
    long n = read(int(dfd), direct_buf, sizeof direct_buf);
    printf("ext4ext: %s direct %ld %08x\n", part, n, n > 0 ? crc32(0, direct_buf, (unsigned long)n) : 0u);
    n = pread64(int(dfd), direct_buf, 512, 100);
    printf("ext4ext: %s direct unaligned %ld\n", part, n);
    close(int(dfd));
}

void show_volume(const char *part, unsigned block)
{
    char dev[32], dir[32], path[64];
    snprintf(dev, sizeof dev, "/dev/mmcblk0%s", part);
    snprintf(dir, sizeof dir, "/mnt/%s", part);
    mkdir(dir, 0755);
    long r = mount(dev, dir, "ext4", MS_RDONLY, nullptr);
    printf("ext4ext: %s mount %ld\n", part, r);
    if (r)
        return;
    snprintf(path, sizeof path, "%s/sparse", dir);
    show_file(part, path, block);
    printf("ext4ext: %s umount %ld\n", part, umount2(dir, 0));
}

} // namespace

int main(int, char **, char **)
{
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    for (int i = 0; i < 100 && !exists("/dev/mmcblk0p1"); i++)
        sleep_ms(50);
    if (!exists("/dev/mmcblk0p1")) {
        printf("ext4ext: no /dev/mmcblk0p1\n");
        return 0;
    }
    show_volume("p1", 4096);
    show_volume("p2", 1024);
    printf("ext4ext: done\n");
    return 0;
}
