// ext4 volumes from user space, as /init: the file-system types the kernel lists, then, when
// the SD card's partitions exist, read-only mounts of partitions 1 and 2 with their statfs
// totals, the stat of their roots and their /proc/mounts lines, and the results of mounting
// partitions 3 and 4 as "ext4" and then as "ext2" or "ext3" (the kernel says why it refuses).
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/statfs.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned long MS_RDONLY = 1;

// Prints the lines of a file that contain `part`, each after the tag.
void print_lines(const char *path, const char *part, const char *tag)
{
    static char buf[8192];
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("ext4: %s: open %ld\n", path, fd);
        return;
    }
    long n = 0, r;
    while (n < long(sizeof buf) - 1 && (r = read(int(fd), buf + n, sizeof buf - 1 - n)) > 0)
        n += r;
    close(int(fd));
    buf[n] = 0;
    char *line = buf;
    while (*line) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        char saved = *end;
        *end = 0;
        if (strstr(line, part))
            printf("ext4: %s %s\n", tag, line);
        if (!saved)
            break;
        line = end + 1;
    }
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

void show_volume(const char *name, const char *dir)
{
    statfs64 st = {};
    long r = syscall(__NR_statfs64, long(dir), long(sizeof st), long(&st));
    if (r) {
        printf("ext4: %s statfs %ld\n", name, r);
        return;
    }
    printf("ext4: %s statfs type=%x bsize=%u blocks=%llu bfree=%llu bavail=%llu files=%llu ffree=%llu namelen=%u "
           "fsid=%08x:%08x\n",
           name, st.f_type, st.f_bsize, (unsigned long long)st.f_blocks, (unsigned long long)st.f_bfree,
           (unsigned long long)st.f_bavail, (unsigned long long)st.f_files, (unsigned long long)st.f_ffree,
           st.f_namelen, st.f_fsid[0], st.f_fsid[1]);
    struct statx stx = {};
    r = statx(AT_FDCWD, dir, 0, 0xfff, &stx);
    if (r) {
        printf("ext4: %s statx %ld\n", name, r);
        return;
    }
    printf("ext4: %s root mode=%o uid=%u gid=%u nlink=%u size=%llu blocks=%llu\n", name, unsigned(stx.stx_mode),
           stx.stx_uid, stx.stx_gid, stx.stx_nlink, (unsigned long long)stx.stx_size,
           (unsigned long long)stx.stx_blocks);
    printf("ext4: %s root atime=%lld.%09u mtime=%lld.%09u ctime=%lld.%09u btime=%lld.%09u\n", name,
           (long long)stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec, (long long)stx.stx_mtime.tv_sec,
           stx.stx_mtime.tv_nsec, (long long)stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec,
           (long long)stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
}

// Mounts the partition read-only as the type: the result; a mount is listed and shown, then
// undone.
long try_mount(const char *name, const char *type, bool show)
{
    char dev[32], dir[32];
    snprintf(dev, sizeof dev, "/dev/mmcblk0%s", name);
    snprintf(dir, sizeof dir, "/mnt/%s", name);
    mkdir(dir, 0755);
    long r = mount(dev, dir, type, MS_RDONLY, nullptr);
    printf("ext4: %s mount %s %ld\n", name, type, r);
    if (r == 0) {
        if (show)
            show_volume(name, dir);
        print_lines("/proc/mounts", dev, "mounts");
        printf("ext4: %s umount %ld\n", name, umount2(dir, 0));
    }
    return r;
}

} // namespace

int main(int, char **, char **)
{
    mkdir("/dev", 0755);
    mkdir("/proc", 0755);
    mkdir("/mnt", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    print_lines("/proc/filesystems", "ext", "filesystems");
    // The card comes up beside the start of the first program.
    for (int i = 0; i < 100 && !exists("/dev/mmcblk0p1"); i++)
        sleep_ms(50);
    if (!exists("/dev/mmcblk0p1")) {
        printf("ext4: no /dev/mmcblk0p1\n");
        return 0;
    }
    try_mount("p1", "ext4", true);
    try_mount("p2", "ext4", true);
    try_mount("p3", "ext4", false);
    try_mount("p3", "ext2", false);
    try_mount("p4", "ext4", false);
    try_mount("p4", "ext3", false);
    printf("ext4: done\n");
    return 0;
}
