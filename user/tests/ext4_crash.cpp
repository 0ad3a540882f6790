// ext4 across a crash, as /init, in two boots on the same SD card.  "ext4crash=1": partition 1
// is mounted read-write, three files get the pattern of "ext4seed=N" and are synced, a fourth
// is written 1 MiB and unlinked while open, a fifth is truncated while open, the volume is
// synced, and the console powers off without unmounting.  "ext4crash=2": the mount replays the
// journal and finishes the orphans; every file is printed as its length and FNV-1a hash, and
// the volume is unmounted.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/reboot.h>
#include <uapi/vorel/stat.h>
#include <uapi/vorel/unistd.h>

namespace {

unsigned char buf[65536];

unsigned fnv1a(unsigned h, const unsigned char *p, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// The pattern of the file with the index at byte offset pos: never zero.
void fill(unsigned seed, unsigned index, unsigned long pos, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++) {
        unsigned x = (seed * 2654435761u) ^ (index * 40503u) ^ unsigned((pos + i) * 2246822519u);
        x ^= x >> 13;
        buf[i] = (unsigned char)((x * 1103515245u) >> 24 | 1);
    }
}

// Writes len pattern bytes to fd; false on a short write.
bool write_pattern(long fd, unsigned seed, unsigned index, unsigned long len)
{
    for (unsigned long pos = 0; pos < len;) {
        unsigned long n = len - pos < sizeof buf ? len - pos : sizeof buf;
        fill(seed, index, pos, n);
        if (write(int(fd), buf, n) != long(n))
            return false;
        pos += n;
    }
    return true;
}

unsigned long number_after(char **envp, const char *key)
{
    unsigned long n = strlen(key), v = 0;
    for (char **e = envp; e && *e; e++) {
        if (strncmp(*e, key, n))
            continue;
        for (const char *c = *e + n; *c >= '0' && *c <= '9'; c++)
            v = v * 10 + unsigned(*c - '0');
    }
    return v;
}

const char *const names[] = {"/mnt/p1/a", "/mnt/p1/b", "/mnt/p1/c", "/mnt/p1/gone", "/mnt/p1/cut"};
const unsigned long sizes[] = {70000, 300000, 1200000, 1 << 20, 500000};
constexpr unsigned long CUT = 12345;

void boot1(unsigned seed)
{
    for (unsigned i = 0; i < 3; i++) {
        long fd = open(names[i], O_CREAT | O_WRONLY | O_TRUNC, 0644);
        bool ok = fd >= 0 && write_pattern(fd, seed, i, sizes[i]);
        long s = fd >= 0 ? syscall(__NR_fsync, fd) : -1;
        printf("ext4c: wrote %s %d fsync %ld\n", names[i], int(ok), s);
        if (fd >= 0)
            close(int(fd));
    }
    long gone = open(names[3], O_CREAT | O_RDWR, 0644);
    bool ok = gone >= 0 && write_pattern(gone, seed, 3, sizes[3]);
    struct stat64 st = {};
    long fs = gone >= 0 ? fstat64(int(gone), &st) : -1;
    printf("ext4c: gone inode %ld %lu\n", fs, (unsigned long)st.st_ino);
    printf("ext4c: gone written %d unlink %ld\n", int(ok), unlink(names[3]));
    long cut = open(names[4], O_CREAT | O_RDWR, 0644);
    ok = cut >= 0 && write_pattern(cut, seed, 4, sizes[4]);
    long s = cut >= 0 ? syscall(__NR_fsync, cut) : -1;
    printf("ext4c: cut written %d fsync %ld ftruncate %ld\n", int(ok), s, syscall(__NR_ftruncate, cut, long(CUT)));
    // Everything reaches the log; the open files keep their orphan entries.
    syscall(__NR_sync);
    printf("ext4c: powering off\n");
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, nullptr);
}

void boot2()
{
    for (unsigned i = 0; i < 5; i++) {
        long fd = open(names[i], O_RDONLY, 0);
        if (fd < 0) {
            printf("ext4c: %s open %ld\n", names[i], fd);
            continue;
        }
        unsigned h = 2166136261u;
        unsigned long len = 0;
        for (;;) {
            long n = read(int(fd), buf, sizeof buf);
            if (n <= 0)
                break;
            h = fnv1a(h, buf, (unsigned long)n);
            len += (unsigned long)n;
        }
        close(int(fd));
        printf("ext4c: %s %lu %08x\n", names[i], len, h);
    }
}

} // namespace

int main(int, char **, char **envp)
{
    unsigned long which = number_after(envp, "ext4crash=");
    unsigned seed = unsigned(number_after(envp, "ext4seed="));
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p1")) {
        printf("ext4c: no /dev/mmcblk0p1\n");
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    long ret = mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, nullptr);
    printf("ext4c: boot %lu mount %ld\n", which, ret);
    if (ret)
        return 0;
    if (which == 1) {
        boot1(seed);
        return 0;
    }
    boot2();
    printf("ext4c: umount %ld\n", umount2("/mnt/p1", 0));
    printf("ext4c: done\n");
    return 0;
}
