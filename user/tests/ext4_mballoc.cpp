// The ext4 allocator's view of volumes from user space, as /init: partitions 1 and 2 of the SD
// card mounted read-only, and for each the lines of /proc/fs/ext4/<device>/mb_groups and
// mb_stats, each after a tag naming the partition and the file.
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned long MS_RDONLY = 1;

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

// Prints every line of a file after the tag.
void print_file(const char *path, const char *tag)
{
    static char buf[65536];
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("ext4mb: %s open %ld\n", tag, fd);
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
        printf("ext4mb: %s %s\n", tag, line);
        if (!saved)
            break;
        line = end + 1;
    }
}

void show_volume(const char *part)
{
    char dev[32], dir[32], path[96], tag[32];
    snprintf(dev, sizeof dev, "/dev/mmcblk0%s", part);
    snprintf(dir, sizeof dir, "/mnt/%s", part);
    mkdir(dir, 0755);
    long r = mount(dev, dir, "ext4", MS_RDONLY, nullptr);
    printf("ext4mb: %s mount %ld\n", part, r);
    if (r)
        return;
    snprintf(path, sizeof path, "/proc/fs/ext4/mmcblk0%s/mb_groups", part);
    snprintf(tag, sizeof tag, "%s groups", part);
    print_file(path, tag);
    snprintf(path, sizeof path, "/proc/fs/ext4/mmcblk0%s/mb_stats", part);
    snprintf(tag, sizeof tag, "%s stats", part);
    print_file(path, tag);
    printf("ext4mb: %s umount %ld\n", part, umount2(dir, 0));
}

} // namespace

int main(int, char **, char **)
{
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mkdir("/proc", 0555);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("proc", "/proc", "proc", 0, nullptr);
    for (int i = 0; i < 100 && !exists("/dev/mmcblk0p1"); i++)
        sleep_ms(50);
    if (!exists("/dev/mmcblk0p1")) {
        printf("ext4mb: no /dev/mmcblk0p1\n");
        return 0;
    }
    show_volume("p1");
    show_volume("p2");
    printf("ext4mb: done\n");
    return 0;
}
