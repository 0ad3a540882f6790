// ext4 on journalled volumes from user space, as /init.  Partition 1 of the SD card (the default
// journal in an inode) is mounted with the default data mode, partition 2 (1 KiB blocks, a small
// journal) with data=journal, partition 3 with data=writeback and its journal on partition 4.
// Each volume gets two directories and 500 files with contents of the seeded lengths of
// "ext4seed=N"; some files are appended to, truncated, deleted or renamed; one large file is
// written and fsynced.  p1's journal statistics are printed, p1 is remounted read-only and back,
// a change of its data mode on remount is refused, and p1 is frozen while a second task writes,
// which must wait for the thaw.  The test checks the volumes after the power-off.
//
// With "ext4mode=remove": p1 mounted with errors=remount-ro, files written and fsynced until
// the card is taken out (the test's event) makes one fail; then a write and a creation are
// tried and the volume is unmounted.
//
// With "ext4bench=N" (the benchmarks): on the whole card N files of 100 bytes are created in
// one directory; with "ext4benchw=M": M MiB written to one file and fsynced.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/time.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned long MS_RDONLY = 1, MS_REMOUNT = 32;
constexpr unsigned FIFREEZE = 0xC0045877u, FITHAW = 0xC0045878u;
constexpr unsigned NFILES = 500;

unsigned seed = 1;
const char *mnt;
const char *part;
char path[256], path2[256];
unsigned char buf[1 << 20];

// The seeded length of file i and the bytes of its content (the test computes the same).
unsigned file_len(unsigned i) { return 1 + ((seed * 2654435761u) ^ (i * 40503u)) % 9000; }
void fill(unsigned char *b, unsigned long n, unsigned k)
{
    unsigned x = (seed + k) * 2246822519u + 7;
    for (unsigned long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = (unsigned char)((x >> 16) | 1);
    }
}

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

void say(const char *what, long ret) { printf("ext4j: %s %s %ld\n", part, what, ret); }

long write_file(const char *rel, unsigned long len, unsigned k, int flags)
{
    long fd = open(at(rel), flags, 0644);
    if (fd < 0)
        return fd;
    fill(buf, len, k);
    long n = write(int(fd), buf, len);
    close(int(fd));
    return n == long(len) ? 0 : (n < 0 ? n : -EIO);
}

// The whole run on one volume; the first failure of each kind is printed.
void work()
{
    say("mkdir d1", mkdir(at("d1"), 0755));
    say("mkdir d2", mkdir(at("d1/d2"), 0755));
    char rel[64], rel2[64];
    long bad = 0;
    for (unsigned i = 0; i < NFILES && !bad; i++) {
        snprintf(rel, sizeof rel, "d1/f%03u", i);
        bad = write_file(rel, file_len(i), i, O_CREAT | O_WRONLY | O_EXCL);
    }
    say("created", bad);
    bad = 0;
    // Every fifth file grows by 3000 bytes.
    for (unsigned i = 0; i < NFILES && !bad; i += 5) {
        snprintf(rel, sizeof rel, "d1/f%03u", i);
        bad = write_file(rel, 3000, 1000 + i, O_WRONLY | O_APPEND);
    }
    say("appended", bad);
    bad = 0;
    // Every seventh is cut to half its length.
    for (unsigned i = 0; i < NFILES && !bad; i += 7) {
        snprintf(rel, sizeof rel, "d1/f%03u", i);
        struct statx stx = {};
        bad = statx(AT_FDCWD, at(rel), 0, 0x200, &stx);
        if (!bad)
            bad = syscall(__NR_truncate, long(at(rel)), long(stx.stx_size / 2));
    }
    say("truncated", bad);
    bad = 0;
    // Every third goes, every eleventh left moves into d2.
    for (unsigned i = 0; i < NFILES && !bad; i++) {
        snprintf(rel, sizeof rel, "d1/f%03u", i);
        if (i % 3 == 0) {
            bad = unlink(at(rel));
        } else if (i % 11 == 0) {
            snprintf(rel2, sizeof rel2, "d1/d2/r%03u", i);
            bad = rename(at(rel), at2(rel2));
        }
    }
    say("moved", bad);
    // A large file written and fsynced.
    long fd = open(at("big"), O_CREAT | O_WRONLY, 0644);
    long ret = fd;
    if (fd >= 0) {
        fill(buf, sizeof buf, 7777);
        for (int i = 0; i < 2 && ret >= 0; i++)
            ret = write(int(fd), buf, sizeof buf);
        if (ret >= 0)
            ret = syscall(__NR_fsync, fd);
        close(int(fd));
    }
    say("big fsync", ret);
    fd = open(at("d1"), O_RDONLY | O_DIRECTORY);
    say("dir fsync", fd < 0 ? fd : syscall(__NR_fsync, fd));
    if (fd >= 0)
        close(int(fd));
}

void print_file(const char *p)
{
    long fd = open(p, O_RDONLY);
    if (fd < 0) {
        printf("ext4j: %s %ld\n", p, fd);
        return;
    }
    static char text[2048];
    long n = read(int(fd), text, sizeof text - 1);
    close(int(fd));
    if (n < 0)
        n = 0;
    text[n] = 0;
    // Only the first line: the counts and the transaction limit.
    char *nl = strchr(text, '\n');
    if (nl)
        *nl = 0;
    printf("ext4j: info %s\n", text);
}

// Remount read-only and back; a data-mode change is refused.
void remount()
{
    say("remount ro", mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", MS_REMOUNT | MS_RDONLY, nullptr));
    long fd = open(at("after-ro"), O_CREAT | O_WRONLY, 0644);
    say("create while ro", fd < 0 ? fd : 0);
    if (fd >= 0)
        close(int(fd));
    say("remount rw", mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", MS_REMOUNT, nullptr));
    say("create after rw", write_file("after-rw", 4321, 4321, O_CREAT | O_WRONLY));
    say("remount data=journal", mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", MS_REMOUNT, "data=journal"));
}

// Freeze p1; a second task writes a file meanwhile and must finish only after the thaw.
void freeze()
{
    // The file exists before the freeze: the writer's wait is the write's.
    say("create frozen-writer", write_file("frozen-writer", 0, 0, O_CREAT | O_WRONLY));
    long dfd = open("/mnt/p1", O_RDONLY | O_DIRECTORY);
    say("freeze", ioctl(int(dfd), FIFREEZE, 0ul));
    long pid = fork();
    if (pid == 0) {
        long r = write_file("frozen-writer", 5000, 5000, O_WRONLY);
        printf("ext4j: p1 writer done %ld\n", r);
        exit(0);
    }
    old_timespec32 ts = {0, 200 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    int status = 0;
    say("writer waiting", wait4(int(pid), &status, 1 /* WNOHANG */, nullptr) == 0 ? 1 : 0);
    printf("ext4j: p1 thawing\n");
    say("thaw", ioctl(int(dfd), FITHAW, 0ul));
    say("writer exit", wait4(int(pid), &status, 0, nullptr) == pid ? status : -1);
    close(int(dfd));
}

long number_of(const char *e, const char *key)
{
    unsigned long n = strlen(key);
    if (strncmp(e, key, n))
        return -1;
    long v = 0;
    for (const char *c = e + n; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (*c - '0');
    return v;
}

// The benchmarks on the whole card.
int bench(long files, long mib)
{
    if (!wait_for("/dev/mmcblk0")) {
        printf("ext4j: no /dev/mmcblk0\n");
        return 0;
    }
    mkdir("/mnt/b", 0755);
    mnt = "/mnt/b";
    part = "bench";
    long ret = mount("/dev/mmcblk0", "/mnt/b", "ext4", 0, nullptr);
    if (ret) {
        say("mount", ret);
        return 0;
    }
    mkdir(at("dir"), 0755);
    char rel[64];
    for (long i = 0; i < files && !ret; i++) {
        snprintf(rel, sizeof rel, "dir/bench-%ld", i);
        ret = write_file(rel, 100, unsigned(i), O_CREAT | O_WRONLY | O_EXCL);
    }
    if (mib > 0) {
        long fd = open(at("seq"), O_CREAT | O_WRONLY, 0644);
        ret = fd;
        fill(buf, sizeof buf, 1);
        for (long i = 0; i < mib && ret >= 0; i++)
            ret = write(int(fd), buf, sizeof buf);
        if (ret >= 0)
            ret = syscall(__NR_fsync, fd);
        close(int(fd));
    }
    printf("ext4j: bench %ld %ld %ld\n", files, mib, ret < 0 ? ret : 0);
    umount2("/mnt/b", 0);
    return 0;
}

// Writes and fsyncs files on p1 until one fails (the card is gone).
int card_removal()
{
    if (!wait_for("/dev/mmcblk0p1")) {
        printf("ext4j: no /dev/mmcblk0p1\n");
        return 0;
    }
    mnt = "/mnt/p1";
    part = "p1";
    mkdir(mnt, 0755);
    long ret = mount("/dev/mmcblk0p1", mnt, "ext4", 0, "errors=remount-ro");
    say("mount", ret);
    if (ret)
        return 0;
    char rel[64];
    unsigned i = 0;
    for (; i < 100000 && !ret; i++) {
        snprintf(rel, sizeof rel, "w%u", i);
        long fd = open(at(rel), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) {
            ret = fd;
            break;
        }
        fill(buf, 4096, i);
        ret = write(int(fd), buf, 4096);
        ret = ret < 0 ? ret : syscall(__NR_fsync, fd);
        close(int(fd));
    }
    printf("ext4j: p1 failed after %u files %ld\n", i, ret);
    long fd = open(at("w0"), O_WRONLY);
    say("write after", fd < 0 ? fd : write(int(fd), buf, 100));
    if (fd >= 0)
        close(int(fd));
    fd = open(at("late"), O_CREAT | O_WRONLY, 0644);
    say("create after", fd < 0 ? fd : 0);
    if (fd >= 0)
        close(int(fd));
    say("umount", umount2(mnt, 0));
    printf("ext4j: done\n");
    return 0;
}

} // namespace

int main(int, char **, char **envp)
{
    long bench_files = -1, bench_mib = -1;
    bool removal = false;
    for (char **e = envp; e && *e; e++) {
        long v;
        if ((v = number_of(*e, "ext4seed=")) >= 0)
            seed = unsigned(v);
        if ((v = number_of(*e, "ext4bench=")) >= 0)
            bench_files = v;
        if ((v = number_of(*e, "ext4benchw=")) >= 0)
            bench_mib = v;
        if (!strcmp(*e, "ext4mode=remove"))
            removal = true;
    }
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    if (bench_files >= 0 || bench_mib >= 0)
        return bench(bench_files, bench_mib);
    if (removal)
        return card_removal();
    if (!wait_for("/dev/mmcblk0p4")) {
        printf("ext4j: no /dev/mmcblk0p4\n");
        return 0;
    }
    const char *const mnts[] = {"/mnt/p1", "/mnt/p2", "/mnt/p3"};
    const char *const devs[] = {"/dev/mmcblk0p1", "/dev/mmcblk0p2", "/dev/mmcblk0p3"};
    const char *const opts[] = {nullptr, "data=journal", "data=writeback,journal_path=/dev/mmcblk0p4"};
    const char *const parts[] = {"p1", "p2", "p3"};
    long mounted[3];
    for (int i = 0; i < 3; i++) {
        mkdir(mnts[i], 0755);
        mounted[i] = mount(devs[i], mnts[i], "ext4", 0, opts[i]);
        printf("ext4j: p%d mount %ld\n", i + 1, mounted[i]);
    }
    for (int i = 0; i < 3; i++) {
        if (mounted[i])
            continue;
        mnt = mnts[i];
        part = parts[i];
        work();
    }
    print_file("/proc/fs/jbd2/mmcblk0p1-8/info");
    mnt = mnts[0];
    part = parts[0];
    if (!mounted[0]) {
        remount();
        freeze();
    }
    for (int i = 0; i < 3; i++)
        printf("ext4j: p%d umount %ld\n", i + 1, umount2(mnts[i], 0));
    printf("ext4j: done\n");
    return 0;
}
