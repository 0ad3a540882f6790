// ext4 file reads from user space, as /init: partitions 1 and 2 of the SD card mounted
// read-only, and for every file of a list its size and the CRC-32 of its bytes read three ways
// (read in 7000-byte pieces, pread in pieces at odd offsets, a private mapping), and whether the
// byte ranges the list names as holes read as zeros.
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned long MS_RDONLY = 1;

// CRC-32 (the reflected 0xEDB88320 polynomial, start and end inverted), continued from crc.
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

unsigned char piece[7000];

// Prints the file's line: size, the three CRCs, and "holes zero" for each hole range given.
void show(const char *path, const unsigned long long *holes, int nholes)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("ext4read: %s open %ld\n", path, fd);
        return;
    }
    struct stat64 st = {};
    fstat64(int(fd), &st);
    unsigned long long size = st.st_size;
    unsigned c1 = 0, c2 = 0, c3 = 0;
    long r;
    unsigned long long total = 0;
    while ((r = read(int(fd), piece, sizeof piece)) > 0) {
        c1 = crc32(c1, piece, (unsigned long)r);
        total += (unsigned long long)r;
    }
    if (r < 0 || total != size) {
        printf("ext4read: %s read %ld after %llu\n", path, r, total);
        close(int(fd));
        return;
    }
    // pread: pieces of 4999 bytes, so every other piece starts at an odd offset.
    for (unsigned long long pos = 0; pos < size; pos += 4999) {
        r = pread64(int(fd), piece, 4999, (long long)pos);
        if (r <= 0) {
            printf("ext4read: %s pread %ld at %llu\n", path, r, pos);
            close(int(fd));
            return;
        }
        c2 = crc32(c2, piece, (unsigned long)r);
    }
    bool holes_zero = true;
    if (size) {
        long a = mmap(nullptr, (unsigned long)size, PROT_READ, MAP_PRIVATE, int(fd), 0);
        if (a < 0 && a > -4096) {
            printf("ext4read: %s mmap %ld\n", path, a);
            close(int(fd));
            return;
        }
        const unsigned char *m = reinterpret_cast<const unsigned char *>(a);
        c3 = crc32(0, m, (unsigned long)size);
        for (int h = 0; h < nholes; h++)
            for (unsigned long long b = holes[2 * h]; b < holes[2 * h + 1]; b++)
                holes_zero &= m[b] == 0;
        munmap(reinterpret_cast<void *>(a), (unsigned long)size);
    }
    close(int(fd));
    printf("ext4read: %s size %llu read %08x pread %08x mmap %08x%s\n", path, size, c1, c2, c3,
           nholes ? (holes_zero ? " holes zero" : " holes NOT zero") : "");
}

const char *const names[] = {"f0", "f1", "f4095", "f4096", "f4097", "f3145728", "pieces", "long"};

void show_volume(const char *part, unsigned block)
{
    char dev[32], dir[32], path[64];
    snprintf(dev, sizeof dev, "/dev/mmcblk0%s", part);
    snprintf(dir, sizeof dir, "/mnt/%s", part);
    mkdir(dir, 0755);
    long r = mount(dev, dir, "ext4", MS_RDONLY, nullptr);
    printf("ext4read: %s mount %ld\n", part, r);
    if (r)
        return;
    for (const char *n : names) {
        snprintf(path, sizeof path, "%s/%s", dir, n);
        show(path, nullptr, 0);
    }
    // The sparse file: blocks 3..202 (after 100 bytes of block 3) and 205..299 are holes.
    unsigned long long holes[4] = {3ull * block + 100, 203ull * block, 205ull * block, 300ull * block};
    snprintf(path, sizeof path, "%s/sparse", dir);
    show(path, holes, 2);
    printf("ext4read: %s umount %ld\n", part, umount2(dir, 0));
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
        printf("ext4read: no /dev/mmcblk0p1\n");
        return 0;
    }
    show_volume("p1", 4096);
    show_volume("p2", 1024);
    printf("ext4read: done\n");
    return 0;
}
