// ext4 fast commits from user space, as /init, over two boots of the same SD card.
//
// "fcmode=crash" (boot 1): partition 1 (made with the fast_commit feature) is mounted with
// "commit=60", so that no timed full commit runs; after one sync, with the names and sizes of
// "fcseed=N": files are created and written, an existing one is appended to, a hole is punched,
// a name is removed and one linked, each change followed by an fsync ("fcmode=crashren" also
// renames the directory "sub" before the last fsync).  The statistics of
// /proc/fs/ext4/mmcblk0p1/fc_info are printed and the console is powered off with the volume
// still mounted.
//
// "fcmode=check" (boot 2): the volume is mounted (the journal and its fast-commit log are
// replayed), the size and CRC-32 of every file of the run are printed, and it is unmounted.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr long FALLOC_KEEP = 0x1, FALLOC_PUNCH = 0x2;
constexpr unsigned NEW_FILES = 3;

unsigned seed = 1;
char path[256], path2[256];
unsigned char buf[1 << 16];

// The seeded length of new file i and its bytes (the test computes the same).
unsigned file_len(unsigned i) { return 4096 + ((seed * 2654435761u) ^ (i * 40503u)) % 20000; }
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
    snprintf(path, sizeof path, "/mnt/p1/%s", rel);
    return path;
}
const char *at2(const char *rel)
{
    snprintf(path2, sizeof path2, "/mnt/p1/%s", rel);
    return path2;
}

void say(const char *what, long ret) { printf("fc: %s %ld\n", what, ret); }

long fsync_path(const char *rel)
{
    long fd = open(at(rel), O_RDONLY);
    if (fd < 0)
        return fd;
    long r = syscall(__NR_fsync, fd);
    close(int(fd));
    return r;
}

long write_at(const char *rel, int flags, long off, unsigned long len, unsigned k)
{
    long fd = open(at(rel), flags, 0644);
    if (fd < 0)
        return fd;
    fill(buf, len, k);
    long r = 0;
    if (off >= 0)
        r = syscall(__NR_lseek, fd, off, 0);
    if (r >= 0)
        r = write(int(fd), buf, len);
    r = r == long(len) ? syscall(__NR_fsync, fd) : (r < 0 ? r : -EIO);
    close(int(fd));
    return r;
}

unsigned crc_table[256];
unsigned crc32(unsigned crc, const unsigned char *p, unsigned long n)
{
    if (!crc_table[1]) {
        for (unsigned i = 0; i < 256; i++) {
            unsigned c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            crc_table[i] = c;
        }
    }
    crc = ~crc;
    for (unsigned long i = 0; i < n; i++)
        crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void print_file(const char *rel)
{
    long fd = open(at(rel), O_RDONLY);
    if (fd < 0) {
        printf("fc: file %s %ld\n", rel, fd);
        return;
    }
    unsigned long size = 0;
    unsigned crc = 0;
    for (;;) {
        long n = read(int(fd), buf, sizeof buf);
        if (n <= 0)
            break;
        crc = crc32(crc, buf, (unsigned long)n);
        size += (unsigned long)n;
    }
    close(int(fd));
    printf("fc: file %s %lu %08x\n", rel, size, crc);
}

void print_info()
{
    long fd = open("/proc/fs/ext4/mmcblk0p1/fc_info", O_RDONLY);
    if (fd < 0) {
        say("fc_info", fd);
        return;
    }
    static char text[4096];
    long n = read(int(fd), text, sizeof text - 1);
    close(int(fd));
    text[n > 0 ? n : 0] = 0;
    for (char *line = text; *line;) {
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = 0;
        printf("fc: info %s\n", line);
        if (!nl)
            break;
        line = nl + 1;
    }
}

void crash_run(bool rename_dir)
{
    long ret = mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, "commit=60");
    say("mount", ret);
    if (ret)
        return;
    // One full commit first: the journal has then committed a transaction of this mount.
    long fd = open(at("warm"), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0)
        close(int(fd));
    syscall(__NR_sync);
    char rel[32];
    long bad = 0;
    for (unsigned i = 0; i < NEW_FILES && !bad; i++) {
        snprintf(rel, sizeof rel, "new%u", i);
        bad = write_at(rel, O_CREAT | O_WRONLY | O_EXCL, -1, file_len(i), i);
    }
    say("created", bad);
    say("appended", write_at("old", O_WRONLY | O_APPEND, -1, 3000 + seed % 5000, 100));
    fd = open(at("new0"), O_WRONLY);
    ret = fd;
    if (fd >= 0) {
        ret = syscall(__NR_ppc_fallocate, fd, FALLOC_PUNCH | FALLOC_KEEP, 0l, 4096l, 0l, 4096l);
        if (!ret)
            ret = syscall(__NR_fsync, fd);
        close(int(fd));
    }
    say("punched", ret);
    ret = unlink(at("gone"));
    if (!ret)
        ret = fsync_path("new1");
    say("unlinked", ret);
    ret = link(at("new1"), at2("sub/linked"));
    if (!ret && rename_dir)
        ret = rename(at("sub"), at2("sub2"));
    if (!ret)
        ret = fsync_path("new1");
    say("linked", ret);
    print_info();
    printf("fc: power off\n");
    rt_power_off();
}

void check_run()
{
    long ret = mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, nullptr);
    say("mount", ret);
    if (ret)
        return;
    const char *const names[] = {"new0", "new1", "new2", "old", "gone", "sub/linked", "sub/inner",
                                 "sub2/linked", "sub2/inner"};
    for (const char *n : names)
        print_file(n);
    say("umount", umount2("/mnt/p1", 0));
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

} // namespace

int main(int, char **, char **envp)
{
    const char *mode = "check";
    for (char **e = envp; e && *e; e++) {
        long v;
        if ((v = number_of(*e, "fcseed=")) >= 0)
            seed = unsigned(v);
        if (!strncmp(*e, "fcmode=", 7))
            mode = *e + 7;
    }
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p1")) {
        printf("fc: no /dev/mmcblk0p1\n");
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    if (!strcmp(mode, "crash"))
        crash_run(false);
    else if (!strcmp(mode, "crashren"))
        crash_run(true);
    else
        check_run();
    printf("fc: done\n");
    return 0;
}
