// The disk machinery seen from user space, as the first program: mounts proc and sysfs, prints
// the block section of /proc/devices, the entries of /sys/block and /sys/class/block, the whole
// of /proc/partitions and /proc/diskstats, and the default media-event polling interval of
// /sys/module/block/parameters/events_dfl_poll_msecs, then powers the console off.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

char text[8192];

// The file's text (its first 8 KiB), or a negative error.
long read_file(const char *path)
{
    int fd = int(open(path, O_RDONLY));
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long n = read(fd, text + total, sizeof text - 1 - (unsigned long)total);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    text[total] = 0;
    return total;
}

// Prints each line of the text after the label.
void print_lines(const char *label, const char *from)
{
    const char *p = from;
    while (*p) {
        const char *e = strchr(p, '\n');
        unsigned long len = e ? (unsigned long)(e - p) : strlen(p);
        char line[256];
        unsigned long n = len < sizeof line - 1 ? len : sizeof line - 1;
        memcpy(line, p, n);
        line[n] = 0;
        printf("blockdisks: %s: %s\n", label, line);
        p += len + (e ? 1 : 0);
    }
}

// Prints the entries of a directory other than "." and "..", and their count.
void list_dir(const char *path)
{
    int dir = int(open(path, O_RDONLY | O_DIRECTORY));
    if (dir < 0) {
        printf("blockdisks: %s: cannot open (%d)\n", path, dir);
        return;
    }
    static char buf[4096];
    int entries = 0;
    for (;;) {
        long n = getdents64(dir, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            unsigned short reclen = *reinterpret_cast<unsigned short *>(buf + off + 16);
            const char *name = buf + off + 19;
            if (strcmp(name, ".") && strcmp(name, "..")) {
                printf("blockdisks: %s entry %s\n", path, name);
                entries++;
            }
            off += reclen;
        }
    }
    close(dir);
    printf("blockdisks: %s has %d entries\n", path, entries);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mkdir("/proc", 0555), 0L);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    CHECK_EQ(mkdir("/sys", 0555), 0L);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);

    CHECK(read_file("/proc/devices") > 0);
    const char *block = strstr(text, "\nBlock devices:\n");
    CHECK(block != nullptr);
    if (block)
        print_lines("devices", block + 1);

    list_dir("/sys/block");
    list_dir("/sys/class/block");
    long n = read_file("/proc/partitions");
    printf("blockdisks: /proc/partitions reads %ld bytes\n", n);
    print_lines("partitions", text);
    n = read_file("/proc/diskstats");
    printf("blockdisks: /proc/diskstats reads %ld bytes\n", n);
    print_lines("diskstats", text);
    n = read_file("/sys/module/block/parameters/events_dfl_poll_msecs");
    CHECK(n > 0);
    if (n > 0)
        printf("blockdisks: events_dfl_poll_msecs %s", text);

    int status = check_summary("blockdisks");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
