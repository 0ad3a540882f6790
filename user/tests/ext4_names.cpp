// ext4 names from user space, as /init: partitions 1 (4 KiB blocks, hashed directories,
// checksums) and 2 (1 KiB blocks, linear directories, block maps) of the SD card mounted
// read-write.  With the names and lengths of "ext4seed=N", each volume gets a three-level tree
// of directories, a directory of many files with names of 1 to 255 bytes (3000 on p1: it becomes
// indexed; 200 on p2), a FIFO, a character device, fast and slow symbolic links, hard links and a
// temporary file linked in; a third of the files are unlinked, an emptied directory removed,
// names renamed within and across directories, over a file and over an empty directory,
// exchanged and renamed with a whiteout.  The refused requests print their errors.  Partition 3
// (1 KiB blocks, hashed) gets long names in one directory until no inode is left; partition 4 holds a directory whose block is corrupt.  The
// listings at the end are what the test checks against its model and the volumes.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

unsigned seed = 1;

// The seeded number k of the run (the test computes the same).
unsigned r(unsigned k) { return ((seed * 2654435761u) >> (k % 16)) ^ (k * 40503u); }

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

// File name i of a many-file directory: i in base 36, then "-" and padding up to the seeded
// length when that is longer (the test builds the same).
void many_name(char *out, unsigned i)
{
    char digits[8];
    int n = 0;
    unsigned v = i;
    do {
        unsigned d = v % 36;
        digits[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
        v /= 36;
    } while (v);
    int len = 0;
    while (n)
        out[len++] = digits[--n];
    int want = int(1 + r(i * 7 + 3) % 255);
    if (want > len) {
        out[len++] = '-';
        while (len < want) {
            out[len] = char('a' + (i + unsigned(len) * 7) % 26);
            len++;
        }
    }
    out[len] = 0;
}

// Link target k of n bytes: letters and slashes.
void target(char *out, unsigned n, unsigned k)
{
    for (unsigned i = 0; i < n; i++)
        out[i] = (i % 13 == 12) ? '/' : char('a' + (k + i * 3) % 26);
    out[n] = 0;
}

char path[512], path2[512];
char big_target[4200];
char dbuf[2048];

const char *mnt;
const char *part;

const char *at(const char *rel)
{
    snprintf(path, sizeof path, "%s/%s", mnt, rel);
    return path;
}
const char *at2(const char *rel)
{
    snprintf(path2, sizeof path2, "%s/%s", mnt, rel);
    return path2;
}

long create(const char *rel)
{
    long fd = open(at(rel), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd >= 0)
        close(int(fd));
    return fd < 0 ? fd : 0;
}

long renameat2_(const char *a, const char *b, unsigned flags)
{
    return syscall(__NR_renameat2, AT_FDCWD, long(a), AT_FDCWD, long(b), long(flags));
}

void say(const char *what, long ret) { printf("ext4n: %s %s %ld\n", part, what, ret); }

// Every entry of a directory (the many-file one as a count and an order-free sum of CRCs).
void list(const char *rel, bool summary)
{
    long fd = open(at(rel), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        printf("ext4n: %s ls %s %ld\n", part, rel, fd);
        return;
    }
    unsigned count = 0, sum = 0;
    for (;;) {
        long n = getdents64(int(fd), dbuf, sizeof dbuf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(dbuf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            if (summary) {
                count++;
                sum += crc32(reinterpret_cast<const unsigned char *>(d->d_name), strlen(d->d_name));
            } else {
                printf("ext4n: %s ls %s %s %u\n", part, rel, d->d_name, unsigned(d->d_type));
            }
        }
    }
    close(int(fd));
    if (summary)
        printf("ext4n: %s sum %s %u %08x\n", part, rel, count, sum);
}

void show_link(const char *rel)
{
    long n = readlink(at(rel), big_target, sizeof big_target - 1);
    unsigned c = n > 0 ? crc32(reinterpret_cast<const unsigned char *>(big_target), (unsigned long)n) : 0;
    printf("ext4n: %s readlink %s %ld %08x\n", part, rel, n, c);
}

// The whole set of operations on one volume: files in the many-file directory, the longest
// slow link.
void names(unsigned nfiles, unsigned slow_max)
{
    say("mkdir t1", mkdir(at("t1"), 0755));
    say("mkdir t2", mkdir(at("t1/t2"), 0755));
    say("mkdir t3", mkdir(at("t1/t2/t3"), 0750));
    say("create leaf", create("t1/t2/t3/leaf"));
    say("mkdir many", mkdir(at("many"), 0755));
    char name[300], rel[320];
    long bad = 0;
    for (unsigned i = 0; i < nfiles; i++) {
        many_name(name, i);
        snprintf(rel, sizeof rel, "many/%s", name);
        long ret = create(rel);
        if (ret && !bad) {
            bad = ret;
            printf("ext4n: %s create %s %ld\n", part, rel, ret);
        }
    }
    say("created", bad);
    say("mknod fifo", mknod(at("fifo"), 0010644, 0));
    say("mknod chr", mknod(at("chr"), 0020600, (1 << 8) | 3));
    unsigned fast_len = 1 + r(11) % 59, slow_len = 60 + r(12) % (slow_max - 59);
    target(big_target, fast_len, 1);
    say("symlink fast", symlink(big_target, at("fast")));
    target(big_target, slow_len, 2);
    say("symlink slow", symlink(big_target, at("slow")));
    say("create hfile", create("hfile"));
    say("link hlink", link(at("hfile"), at2("t1/hlink")));
    say("link hlink2", link(at("hfile"), at2("hlink2")));
    long fd = open(mnt, O_TEMP_FILE | O_DIRECTORY | O_RDWR, 0600);
    say("tmpfile", fd < 0 ? fd : 0);
    if (fd >= 0) {
        say("tmpfile write", write(int(fd), "tmpdata\n", 8));
        say("linkat", syscall(__NR_linkat, fd, long(""), AT_FDCWD, long(at("tmplinked")), AT_EMPTY_PATH_OK));
        close(int(fd));
    }
    bad = 0;
    for (unsigned i = 0; i < nfiles; i += 3) {
        many_name(name, i);
        snprintf(rel, sizeof rel, "many/%s", name);
        long ret = unlink(at(rel));
        if (ret && !bad) {
            bad = ret;
            printf("ext4n: %s unlink %s %ld\n", part, rel, ret);
        }
    }
    say("unlinked", bad);
    say("mkdir gone", mkdir(at("gone"), 0755));
    say("create gone/x", create("gone/x"));
    say("unlink gone/x", unlink(at("gone/x")));
    say("rmdir gone", rmdir(at("gone")));
    say("create r1", create("r1"));
    say("rename r1", rename(at("r1"), at2("r1b")));
    say("create r2", create("r2"));
    say("rename r2", rename(at("r2"), at2("t1/r2")));
    say("create r3", create("r3"));
    say("create r4", create("r4"));
    say("rename r3", rename(at("r3"), at2("r4")));
    say("mkdir d1", mkdir(at("d1"), 0755));
    say("mkdir d2", mkdir(at("t1/t2/d2"), 0755));
    say("rename d1", rename(at("d1"), at2("t1/t2/d2")));
    say("mkdir d3", mkdir(at("d3"), 0755));
    say("rename d3", rename(at("d3"), at2("t1/d3")));
    say("mkdir d4", mkdir(at("t1/d4"), 0755));
    say("rename d4", rename(at("t1/d4"), at2("t1/d4b")));
    say("create xf", create("xf"));
    say("mkdir xd", mkdir(at("t1/xd"), 0755));
    say("exchange", renameat2_(at("xf"), at2("t1/xd"), RNF_EXCHANGE));
    say("create w1", create("w1"));
    say("whiteout", renameat2_(at("w1"), at2("w2"), RNF_WHITEOUT));

    // Refused requests.
    memset(name, 'n', 256);
    name[256] = 0;
    say("mknod 256", syscall(__NR_mknodat, AT_FDCWD, long(at(name)), 0100644, 0));
    say("mknod slash", syscall(__NR_mknodat, AT_FDCWD, long(at("nosuch/x")), 0100644, 0));
    say("rmdir full", rmdir(at("t1")));
    say("rmdir dot", rmdir(at("t1/.")));
    say("rename into", rename(at("t1"), at2("t1/t2/inside")));
    say("link dir", link(at("t1"), at2("t1link")));
    say("flags", renameat2_(at("hfile"), at2("hfile2"), 8));
    target(big_target, 4095, 3);
    say("symlink 4095", symlink(big_target, at("toolong")));
    target(big_target, 4096, 3);
    say("symlink 4096", symlink(big_target, at("toolong2")));

    list("", false);
    list("t1", false);
    list("t1/t2", false);
    list("t1/t2/t3", false);
    list("t1/t2/d2", false);
    list("t1/d3", false);
    list("xf", false);
    list("many", true);
    show_link("fast");
    show_link("slow");
    fd = open(at("tmplinked"), O_RDONLY);
    long n = fd < 0 ? fd : read(int(fd), dbuf, sizeof dbuf);
    printf("ext4n: %s tmplinked %ld\n", part, n);
    if (fd >= 0)
        close(int(fd));
}

} // namespace

// The creation benchmark: on the whole card (one volume, no partition table), a directory of
// 2000 files, then n more created empty and closed; the difference of two runs' instruction
// counts over the difference of n is the cost of one creation.
int bench(unsigned n)
{
    if (!wait_for("/dev/mmcblk0")) {
        printf("ext4n: no /dev/mmcblk0\n");
        return 0;
    }
    mkdir("/mnt/b", 0755);
    long ret = mount("/dev/mmcblk0", "/mnt/b", "ext4", 0, nullptr);
    mnt = "/mnt/b";
    part = "bench";
    if (ret) {
        say("mount", ret);
        return 0;
    }
    mkdir(at("dir"), 0755);
    char rel[64];
    for (unsigned i = 0; i < 2000; i++) {
        snprintf(rel, sizeof rel, "dir/setup-%u", i);
        create(rel);
    }
    for (unsigned i = 0; i < n; i++) {
        snprintf(rel, sizeof rel, "dir/bench-%u", i);
        ret = create(rel);
        if (ret)
            break;
    }
    printf("ext4n: bench %u %ld\n", n, ret);
    umount2("/mnt/b", 0);
    return 0;
}

int main(int, char **, char **envp)
{
    long bench_files = -1;
    for (char **e = envp; e && *e; e++) {
        if (!strncmp(*e, "ext4seed=", 9)) {
            seed = 0;
            for (const char *c = *e + 9; *c >= '0' && *c <= '9'; c++)
                seed = seed * 10 + unsigned(*c - '0');
        }
        if (!strncmp(*e, "ext4bench=", 10)) {
            bench_files = 0;
            for (const char *c = *e + 10; *c >= '0' && *c <= '9'; c++)
                bench_files = bench_files * 10 + (*c - '0');
        }
    }
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (bench_files >= 0)
        return bench(unsigned(bench_files));
    if (!wait_for("/dev/mmcblk0p4")) {
        printf("ext4n: no /dev/mmcblk0p4\n");
        return 0;
    }
    const char *const mnts[] = {"/mnt/p1", "/mnt/p2", "/mnt/p3", "/mnt/p4"};
    const char *const devs[] = {"/dev/mmcblk0p1", "/dev/mmcblk0p2", "/dev/mmcblk0p3", "/dev/mmcblk0p4"};
    for (int i = 0; i < 4; i++) {
        mkdir(mnts[i], 0755);
        printf("ext4n: p%d mount %ld\n", i + 1, mount(devs[i], mnts[i], "ext4", 0, nullptr));
    }
    mnt = "/mnt/p1";
    part = "p1";
    names(3000, 4095);
    say("link xdev", link("/mnt/p1/hfile", "/mnt/p2/xdev"));
    mnt = "/mnt/p2";
    part = "p2";
    names(200, 1023);

    // No inode left: creation stops with -ENOSPC.
    mnt = "/mnt/p3";
    part = "p3";
    char rel[300];
    long ret = 0;
    unsigned made = 0;
    say("mkdir deep", mkdir(at("deep"), 0755));
    for (; made < 10000; made++) {
        // Long names: a few to a 1 KiB block, so that the index grows a level.
        int n = snprintf(rel, sizeof rel, "deep/%u-", made);
        while (n < 245)
            rel[n++] = char('a' + (made + unsigned(n)) % 26);
        rel[n] = 0;
        ret = create(rel);
        if (ret)
            break;
    }
    printf("ext4n: p3 full %u %ld\n", made, ret);
    say("mkdir full", mkdir(at("dfull"), 0755));
    say("symlink full", symlink("x", at("lfull")));

    // A corrupt directory block refuses a new name.
    mnt = "/mnt/p4";
    part = "p4";
    say("create bad", create("bad/new"));

    for (int i = 0; i < 4; i++)
        printf("ext4n: p%d umount %ld\n", i + 1, umount2(mnts[i], 0));
    printf("ext4n: done\n");
    return 0;
}
