// ext4 ioctl commands from user space, as /init: partition 1 of the SD card (4 KiB blocks, a
// journal, metadata checksums, files still block-mapped on a volume since upgraded to extents)
// mounted read-write.  The block-mapped file is converted with EXT4_IOC_MIGRATE; attribute flags
// are set and read back (immutable refuses a write, append-only a truncation); a fragmented
// file written with "ext4seed=N" has its blocks moved onto a fresh donor with
// EXT4_IOC_MOVE_EXT; free space is trimmed; a checkpoint with bad flags is refused.  Each step
// prints its result, and at the end the size and CRC-32 of each file.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/statfs.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned IOC_GETFLAGS = 0x40046601;
constexpr unsigned IOC_SETFLAGS = 0x80046602;
constexpr unsigned IOC_MIGRATE = 0x20006609;
constexpr unsigned IOC_MOVE_EXT = 0xC028660F;
constexpr unsigned IOC_FITRIM = 0xC0185879;
constexpr unsigned IOC_CHECKPOINT = 0x8004662B;
constexpr unsigned IOC_FIBMAP = 0x20000001;
constexpr unsigned FL_IMMUTABLE = 0x10, FL_APPEND = 0x20, FL_NODUMP = 0x40, FL_NOATIME = 0x80;
constexpr long BLOCK = 4096;
constexpr int PIECES = 16;

unsigned seed = 1;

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

unsigned char buf[64 * 1024];

// Write pattern k: never zero.
void pattern(unsigned char *b, unsigned long n, unsigned k)
{
    unsigned x = (seed + k) * 2246822519u + 7;
    for (unsigned long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = (unsigned char)((x >> 16) | 1);
    }
}

long ioctl_(long fd, unsigned cmd, void *arg) { return syscall(__NR_ioctl, fd, long(cmd), long(arg)); }

void report(const char *name)
{
    char path[96];
    snprintf(path, sizeof path, "/mnt/p1/%s", name);
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("ext4io: file %s %ld\n", name, fd);
        return;
    }
    unsigned crc = 0;
    long long size = 0;
    for (;;) {
        long n = read(int(fd), buf, sizeof buf);
        if (n <= 0)
            break;
        crc = crc32(crc, buf, (unsigned long)n);
        size += n;
    }
    close(int(fd));
    printf("ext4io: file %s %lld %08x\n", name, size, crc);
}

void migrate()
{
    long fd = open("/mnt/p1/bm", O_RDWR);
    printf("ext4io: migrate %ld\n", ioctl_(fd, IOC_MIGRATE, nullptr));
    unsigned flags = 0;
    ioctl_(fd, IOC_GETFLAGS, &flags);
    printf("ext4io: bm flags %08x\n", flags);
    close(int(fd));
}

void attribute_flags()
{
    long fd = open("/mnt/p1/flags", O_RDWR);
    unsigned flags = 0;
    printf("ext4io: getflags %ld\n", ioctl_(fd, IOC_GETFLAGS, &flags));
    unsigned base = flags;
    flags = base | FL_IMMUTABLE;
    printf("ext4io: immutable %ld\n", ioctl_(fd, IOC_SETFLAGS, &flags));
    long wfd = open("/mnt/p1/flags", O_WRONLY);
    printf("ext4io: immutable open %ld\n", wfd);
    printf("ext4io: immutable write %ld\n", write(int(fd), "x", 1));
    flags = base | FL_APPEND;
    printf("ext4io: append %ld\n", ioctl_(fd, IOC_SETFLAGS, &flags));
    printf("ext4io: append truncate %ld\n", syscall(__NR_ftruncate, fd, 0));
    flags = base | FL_NODUMP | FL_NOATIME;
    printf("ext4io: nodump %ld\n", ioctl_(fd, IOC_SETFLAGS, &flags));
    flags = 0;
    ioctl_(fd, IOC_GETFLAGS, &flags);
    printf("ext4io: flags %08x\n", flags);
    close(int(fd));
}

// A target written one block at a time between blocks of a spacer file, each block synced, so
// that its blocks are scattered; a donor written in one piece.
void move_extents()
{
    long t = open("/mnt/p1/target", O_RDWR | O_CREAT, 0644);
    long s = open("/mnt/p1/spacer", O_RDWR | O_CREAT, 0644);
    for (int i = 0; i < PIECES; i++) {
        pattern(buf, BLOCK, unsigned(i));
        pwrite64(int(t), buf, BLOCK, (long long)i * BLOCK);
        syscall(__NR_fsync, t);
        pattern(buf, BLOCK, 100u + unsigned(i));
        pwrite64(int(s), buf, BLOCK, (long long)i * BLOCK);
        syscall(__NR_fsync, s);
    }
    close(int(s));
    long d = open("/mnt/p1/donor", O_RDWR | O_CREAT, 0644);
    for (int i = 0; i < PIECES; i++) {
        pattern(buf, BLOCK, 200u + unsigned(i));
        pwrite64(int(d), buf, BLOCK, (long long)i * BLOCK);
    }
    syscall(__NR_fsync, d);
    // The donor's blocks before the move: the target's afterwards.
    for (int i = 0; i < PIECES; i++) {
        int blk = i;
        ioctl_(d, IOC_FIBMAP, &blk);
        printf("ext4io: donor block %d %d\n", i, blk);
    }
    struct {
        unsigned reserved, donor_fd;
        unsigned long long orig_start, donor_start, len, moved_len;
    } me = {0, unsigned(d), 0, 0, PIECES, 0};
    printf("ext4io: move %ld moved %llu\n", ioctl_(t, IOC_MOVE_EXT, &me), me.moved_len);
    syscall(__NR_fsync, t);
    close(int(d));
    close(int(t));
}

void trim_and_checkpoint()
{
    struct statfs st = {};
    syscall(__NR_statfs, long("/mnt/p1"), long(&st));
    printf("ext4io: free bytes %llu\n", (unsigned long long)st.f_bfree * st.f_bsize);
    long fd = open("/mnt/p1", O_RDONLY | O_DIRECTORY);
    struct {
        unsigned long long start, len, minlen;
    } range = {0, ~0ull, 0};
    long ret = ioctl_(fd, IOC_FITRIM, &range);
    printf("ext4io: fitrim %ld trimmed %llu\n", ret, range.len);
    unsigned flags = 3;
    printf("ext4io: checkpoint 3 %ld\n", ioctl_(fd, IOC_CHECKPOINT, &flags));
    flags = 4;
    printf("ext4io: checkpoint 4 %ld\n", ioctl_(fd, IOC_CHECKPOINT, &flags));
    close(int(fd));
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
    if (!wait_for("/dev/mmcblk0p1")) {
        printf("ext4io: no /dev/mmcblk0p1\n");
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    printf("ext4io: mount %ld\n", mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, nullptr));
    migrate();
    attribute_flags();
    move_extents();
    trim_and_checkpoint();
    const char *const names[] = {"bm", "flags", "target", "spacer"};
    for (const char *n : names)
        report(n);
    printf("ext4io: umount %ld\n", umount2("/mnt/p1", 0));
    printf("ext4io: done\n");
    return 0;
}
