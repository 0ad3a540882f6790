// ext4 truncation, hole punching and fallocate from user space, as /init: partitions 1 (4 KiB
// blocks, extents) and 2 (1 KiB blocks, block maps) of the SD card mounted read-write; with the
// positions of "ext4seed=N", files are truncated (to 0, to sizes inside blocks and on block
// boundaries), grown by truncate, opened with O_TRUNC, punched (inside one block and across
// extents), preallocated with and without FALLOC_FL_KEEP_SIZE and written in part, zero-ranged,
// collapsed and inserted into; one file gets a new mode, owner and times.  Every step prints its
// result, and at the end the size and CRC-32 of each file; the test checks the volumes after.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

// Runs a fixed script of size and allocation changes on two mounted ext4 volumes and logs what
// each call returned. The environment sets the seed first, since the offsets, the sizes and the
// written bytes derive from it. The step helpers build a path from partition and file name, act on
// the file and print one line; those that open a file close it again, so that it does not keep the
// volume busy at unmount. Reading back starts after the last change on both volumes, and shares
// one static buffer with the write step.
constexpr long long KiB = 1024, MiB = 1024 * 1024;

unsigned seed = 1;

// The seeded number k of the run (the test computes the same).
unsigned r(unsigned k) { return ((seed * 2654435761u) >> (k % 16)) ^ (k * 40503u); }

unsigned crc32(unsigned crc, const unsigned char *p, unsigned long n)
{
    static unsigned table[256];
    // Entry 0 of a CRC table is zero even when filled, so entry 1 tells whether the table has been
    // built.
    if (!table[1])
        for (unsigned i = 0; i < 256; i++) {
            unsigned c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            table[i] = c;
        }
    // Inverting on entry and again on return lets calls be chained: passing the previous result
    // continues the same checksum, and a file's CRC does not depend on how the reads split it.
    crc = ~crc;
    while (n--)
        crc = (crc >> 8) ^ table[(crc ^ *p++) & 0xff];
    return ~crc;
}

unsigned char buf[256 * 1024];

// Write pattern k: never zero.
void pattern(unsigned char *b, unsigned long n, unsigned k)
{
    unsigned x = (seed + k) * 2246822519u + 7;
    for (unsigned long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        // Bit 0 is forced on, so written data can be told from the zeros of a hole or an unwritten
        // block.
        b[i] = (unsigned char)((x >> 16) | 1);
    }
}

long truncate64_(const char *path, long long len)
{
    // 32-bit PowerPC passes a 64-bit argument in an aligned register pair, high word first. The
    // path takes the first register, so the 0 fills the second and the length starts at the third.
    return syscall(__NR_ppc_truncate64, long(path), 0, long(len >> 32), long(len & 0xffffffff));
}

long fallocate_(int fd, int mode, long long off, long long len)
{
    // No filler here: descriptor and mode already take two registers, so both 64-bit values start
    // on an aligned pair.
    return syscall(__NR_ppc_fallocate, fd, mode, long(off >> 32), long(off & 0xffffffff), long(len >> 32),
                   long(len & 0xffffffff));
}

struct time64 {
    long long sec;
    long long nsec;
};

const char *dir_of(const char *part) { return part[1] == '1' ? "/mnt/p1" : "/mnt/p2"; }

void path_of(char *out, unsigned long n, const char *part, const char *name)
{
    snprintf(out, n, "%s/%s", dir_of(part), name);
}

void do_truncate(const char *part, const char *name, long long len)
{
    char path[96];
    path_of(path, sizeof path, part, name);
    printf("ext4t: %s truncate %s %lld %ld\n", part, name, len, truncate64_(path, len));
}

void do_fallocate(const char *part, const char *name, int mode, long long off, long long len)
{
    char path[96];
    path_of(path, sizeof path, part, name);
    long fd = open(path, O_RDWR | O_LARGE_FILE);
    // A failed open puts its error in the result column, so the step still prints its line.
    long ret = fd < 0 ? fd : fallocate_(int(fd), mode, off, len);
    printf("ext4t: %s fallocate %s %d %lld %lld %ld\n", part, name, mode, off, len, ret);
    if (fd >= 0)
        close(int(fd));
}

void do_write(const char *part, const char *name, long long pos, unsigned long len, unsigned k)
{
    char path[96];
    path_of(path, sizeof path, part, name);
    long fd = open(path, O_RDWR | O_LARGE_FILE);
    // The length must not exceed the 256 KiB of buf.
    pattern(buf, len, k);
    long n = fd < 0 ? fd : pwrite64(int(fd), buf, len, pos);
    printf("ext4t: %s write %s %lld %lu %ld\n", part, name, pos, len, n);
    if (fd >= 0)
        close(int(fd));
}

void report(const char *part, const char *name)
{
    char path[96];
    path_of(path, sizeof path, part, name);
    long fd = open(path, O_RDONLY | O_LARGE_FILE);
    if (fd < 0) {
        printf("ext4t: %s file %s %ld\n", part, name, fd);
        return;
    }
    unsigned crc = 0;
    long long size = 0;
    // Holes and preallocated blocks below the file size read as zeros and count in both size and
    // CRC.
    for (;;) {
        long n = read(int(fd), buf, sizeof buf);
        if (n <= 0)
            break;
        crc = crc32(crc, buf, (unsigned long)n);
        size += n;
    }
    close(int(fd));
    printf("ext4t: %s file %s %lld %08x\n", part, name, size, crc);
}

void extent_volume()
{
    const char *p = "p1";
    const long long B = 4096;
    do_truncate(p, "deep", 0);
    // With seed 1 this is 1000 + 74479 = 75479 bytes, which ends 1751 bytes into block 18.
    do_truncate(p, "a", 1000 + r(1) % (200 * KiB));
    // A whole number of blocks, 1 to 60, so no partial last block remains.
    do_truncate(p, "b", B * (1 + r(2) % 60));
    do_truncate(p, "grow", 5000 + 100000 + r(3) % 50000);
    // Without O_CREAT the file must already exist; the open itself empties it.
    long fd = open("/mnt/p1/otrunc", O_WRONLY | O_TRUNC);
    // Success prints 0, not the descriptor, whose number says nothing about the volume.
    printf("ext4t: p1 otrunc %ld\n", fd < 0 ? fd : 0);
    if (fd >= 0)
        close(int(fd));
    // Bytes 100 to 1099 of one block: no whole block is covered, so the range can only be zeroed
    // in place.
    do_fallocate(p, "punch", FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, B * (r(4) % 16) + 100, 1000);
    // Starts 123 bytes into a block and spans 40 blocks' length: 39 whole blocks, with a partial
    // one at each end.
    do_fallocate(p, "punch", FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, B * (8 + r(5) % 8) + 123, 40 * B);
    do_fallocate(p, "pre", FALLOC_KEEP_SIZE, 0, 8 * MiB);
    // Needs the preallocation above: the write lands inside the 8 MiB reserved without changing
    // the size, and splits written from unwritten blocks.
    do_write(p, "pre", MiB + r(6) % 4096, 5000, 1);
    do_fallocate(p, "pre2", 0, 0, 8 * MiB);
    do_fallocate(p, "zr", FALLOC_ZERO_RANGE, B * (r(7) % 16) + 500, 10 * B);
    // Collapse and insert take only block-aligned offsets and lengths, hence no odd bytes added
    // here or in the next step.
    do_fallocate(p, "col", FALLOC_COLLAPSE_RANGE, B * (8 + r(8) % 8), 4 * B);
    do_fallocate(p, "ins", FALLOC_INSERT_RANGE, B * (8 + r(9) % 8), 3 * B);
}

void block_map_volume()
{
    const char *p = "p2";
    const long long B = 1024;
    // 368 blocks and a seeded tail: 12 direct, 256 through the indirect block, and the rest
    // through the double-indirect one, so the cut falls inside that last tree.
    do_truncate(p, "long", (12 + 256 + 100) * B + r(10) % B);
    do_truncate(p, "a", 1 + r(11) % 50000);
    do_truncate(p, "grow", 3000 + 70000 + r(12) % 1000);
    long fd = open("/mnt/p2/otrunc", O_WRONLY | O_TRUNC);
    printf("ext4t: p2 otrunc %ld\n", fd < 0 ? fd : 0);
    if (fd >= 0)
        close(int(fd));
    do_fallocate(p, "punch", FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, B * (r(13) % 10) + 10, 500);
    // Covers blocks 5 to 155, the first and last in part, and so crosses from the 12 direct blocks
    // into the indirect ones.
    do_fallocate(p, "punch", FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, B * 5 + 7, 150 * B);
    do_fallocate(p, "pre", 0, 0, MiB);
}

void attributes(const char *part)
{
    char path[96];
    path_of(path, sizeof path, part, "attrs");
    long fd = open(path, O_RDWR);
    printf("ext4t: %s chmod %ld\n", part, syscall(__NR_fchmod, fd, 0640));
    printf("ext4t: %s chown %ld\n", part, syscall(__NR_fchown, fd, 1234, 5678));
    // The access time is later than the change: a read does not move it.
    time64 t[2] = {{1200000000, 0}, {1100000000, 0}};
    printf("ext4t: %s utimes %ld\n", part, syscall(__NR_utimensat, AT_FDCWD, long(path), long(t), 0));
    close(int(fd));
}

// A file used in a new step must be added to its volume's list, or its size and CRC are not
// printed.
const char *const p1_names[] = {"deep", "a", "b", "grow", "otrunc", "punch", "pre", "pre2", "zr", "col", "ins", "attrs"};
const char *const p2_names[] = {"long", "a", "grow", "otrunc", "punch", "pre", "attrs"};

} // namespace

int main(int, char **, char **envp)
{
    for (char **e = envp; e && *e; e++)
        if (!strncmp(*e, "ext4seed=", 9)) {
            seed = 0;
            // Parsing stops at the first non-digit: "12x" gives 12, and no digits give 0. Without
            // the variable the seed stays 1.
            for (const char *c = *e + 9; *c >= '0' && *c <= '9'; c++)
                seed = seed * 10 + unsigned(*c - '0');
        }
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p2")) {
        printf("ext4t: no /dev/mmcblk0p2\n");
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    mkdir("/mnt/p2", 0755);
    printf("ext4t: p1 mount %ld\n", mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, nullptr));
    printf("ext4t: p2 mount %ld\n", mount("/dev/mmcblk0p2", "/mnt/p2", "ext4", 0, nullptr));
    extent_volume();
    block_map_volume();
    attributes("p1");
    attributes("p2");
    for (const char *n : p1_names)
        report("p1", n);
    for (const char *n : p2_names)
        report("p2", n);
    // Unmounting comes after the reports and writes out what is still cached, so the volumes can
    // be checked afterwards.
    printf("ext4t: p1 umount %ld\n", umount2("/mnt/p1", 0));
    printf("ext4t: p2 umount %ld\n", umount2("/mnt/p2", 0));
    printf("ext4t: done\n");
    return 0;
}
