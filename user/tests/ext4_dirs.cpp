// ext4 directories from user space, as /init: partitions 1 to 3 of the SD card mounted
// read-only; every directory of the tree listed with getdents64 (each entry's name length,
// CRC-32 of its name, inode number, type and d_off, and the inode number that a lookup of the
// name gives), a seek back to a saved position and to the end, and the symbolic links read and
// followed, with the errors of a loop, a name too long and a missing name.
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned long MS_RDONLY = 1;

// CRC-32 (the reflected 0xEDB88320 polynomial, start and end inverted).
unsigned crc32(const unsigned char *p, unsigned long n)
{
    static unsigned table[256];
    if (!table[1])
        for (unsigned i = 0; i < 256; i++) {
            unsigned c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            table[i] = c;
        }
    unsigned crc = ~0u;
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

long ino_of(const char *path, int flags)
{
    struct statx stx = {};
    long r = statx(AT_FDCWD, path, flags, 0x7ff, &stx);
    return r < 0 ? r : long(stx.stx_ino);
}

// Small reads, so that listings of big directories take many calls.
char dbuf[1024];
char path[4400];

void list_dir(const char *part, const char *mnt, const char *rel)
{
    snprintf(path, sizeof path, "%s/%s", mnt, rel);
    long fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        printf("ext4dirs: %s %s open %ld\n", part, rel, fd);
        return;
    }
    long n, total = 0;
    while ((n = getdents64(int(fd), dbuf, sizeof dbuf)) > 0) {
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<struct dirent64 *>(dbuf + off);
            unsigned long len = strlen(d->d_name);
            snprintf(path, sizeof path, "%s/%s/%s", mnt, rel, d->d_name);
            long ino = ino_of(path, AT_SYMLINK_NOFOLLOW);
            printf("ext4dirs: %s %s entry %lu %08x ino %llu type %u off %llx stat %ld\n", part, rel, len,
                   crc32(reinterpret_cast<const unsigned char *>(d->d_name), len), (unsigned long long)d->d_ino,
                   unsigned(d->d_type), (unsigned long long)d->d_off, ino);
            off += d->d_reclen;
            total++;
        }
    }
    printf("ext4dirs: %s %s end %ld entries %ld\n", part, rel, n, total);
    close(int(fd));
}

// Reads the directory up to its k-th entry, seeks to that entry's d_off and prints the first
// entry read there; then seeks to the end of hash-ordered listings.
void seek_dir(const char *part, const char *mnt, const char *rel, long k)
{
    snprintf(path, sizeof path, "%s/%s", mnt, rel);
    long fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    long seen = 0, n;
    long long saved = -1;
    while (saved < 0 && (n = getdents64(int(fd), dbuf, sizeof dbuf)) > 0) {
        for (long off = 0; off < n; seen++) {
            auto *d = reinterpret_cast<struct dirent64 *>(dbuf + off);
            if (seen == k) {
                saved = d->d_off;
                break;
            }
            off += d->d_reclen;
        }
    }
    long r = lseek(int(fd), long(saved), SEEK_SET);
    n = getdents64(int(fd), dbuf, sizeof dbuf);
    if (n > 0) {
        auto *d = reinterpret_cast<struct dirent64 *>(dbuf);
        unsigned long len = strlen(d->d_name);
        printf("ext4dirs: %s %s seek %llx %ld first %lu %08x\n", part, rel, (unsigned long long)saved, r, len,
               crc32(reinterpret_cast<const unsigned char *>(d->d_name), len));
    } else {
        printf("ext4dirs: %s %s seek %llx %ld read %ld\n", part, rel, (unsigned long long)saved, r, n);
    }
    r = lseek(int(fd), 0x7FFFFFFF, SEEK_SET);
    n = getdents64(int(fd), dbuf, sizeof dbuf);
    printf("ext4dirs: %s %s seek end %lx read %ld\n", part, rel, r, n);
    close(int(fd));
}

void show_link(const char *part, const char *mnt, const char *name)
{
    static char target[4200];
    snprintf(path, sizeof path, "%s/%s", mnt, name);
    long r = readlink(path, target, sizeof target - 1);
    if (r >= 0)
        target[r] = 0;
    else
        target[0] = 0;
    printf("ext4dirs: %s readlink %s %ld %s\n", part, name, r, target);
    printf("ext4dirs: %s follow %s %ld\n", part, name, ino_of(path, 0));
}

const char *const dirs[] = {".", "big", "small", "a", "a/b", "a/b/c", "a/b/c/d"};

void show_volume(const char *part)
{
    char dev[32], mnt[32];
    snprintf(dev, sizeof dev, "/dev/mmcblk0%s", part);
    snprintf(mnt, sizeof mnt, "/mnt/%s", part);
    mkdir(mnt, 0755);
    long r = mount(dev, mnt, "ext4", MS_RDONLY, nullptr);
    printf("ext4dirs: %s mount %ld\n", part, r);
    if (r)
        return;
    for (const char *d : dirs)
        list_dir(part, mnt, d);
    seek_dir(part, mnt, "big", 1000);
    seek_dir(part, mnt, "small", 7);
    show_link(part, mnt, "fast");
    show_link(part, mnt, "slow");
    show_link(part, mnt, "loop1");
    // Parents by name.
    snprintf(path, sizeof path, "%s/a/b/c/d/..", mnt);
    printf("ext4dirs: %s dotdot %ld\n", part, ino_of(path, 0));
    // A name of 256 bytes, and one that is not there (a blank is never in the tree's names).
    char longname[300];
    memset(longname, 'n', 256);
    longname[256] = 0;
    snprintf(path, sizeof path, "%s/big/%s", mnt, longname);
    printf("ext4dirs: %s toolong %ld\n", part, ino_of(path, 0));
    snprintf(path, sizeof path, "%s/big/no such name", mnt);
    printf("ext4dirs: %s missing %ld\n", part, ino_of(path, 0));
    printf("ext4dirs: %s umount %ld\n", part, umount2(mnt, 0));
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
        printf("ext4dirs: no /dev/mmcblk0p1\n");
        return 0;
    }
    show_volume("p1");
    show_volume("p2");
    show_volume("p3");
    printf("ext4dirs: done\n");
    return 0;
}
