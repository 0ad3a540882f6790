// ext4's sysfs and proc files from user space, as /init.  Lists /sys/fs/ext4/features, mounts
// partition 1 (journalled) and 2 (no journal) of the SD card read-write, reads and writes the
// volumes' attributes (good values, text, negatives and values past the bounds), finds the
// journal thread's pid, raises an error through "trigger_fs_error" (a poller of errors_count
// wakes), prints /proc/fs/ext4/mmcblk0p1/options and the volume's proc directory, and after
// unmounting checks that both directories are gone.  Every step prints one line.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>

namespace {

char buf[8192];

long slurp(const char *path, char *out, unsigned long size)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    unsigned long got = 0;
    for (;;) {
        long n = read(int(fd), out + got, size - 1 - got);
        if (n <= 0)
            break;
        got += (unsigned long)n;
    }
    close(int(fd));
    out[got] = 0;
    return long(got);
}

// The attribute's text without its newline (or the error as "err N").
const char *value(const char *part, const char *name)
{
    static char v[256];
    char path[128];
    snprintf(path, sizeof path, "/sys/fs/ext4/mmcblk0%s/%s", part, name);
    long n = slurp(path, v, sizeof v);
    if (n < 0) {
        snprintf(v, sizeof v, "err %ld", n);
        return v;
    }
    if (n > 0 && v[n - 1] == '\n')
        v[n - 1] = 0;
    return v;
}

void show(const char *part, const char *name) { printf("ext4s: %s %s=%s\n", part, name, value(part, name)); }

// Writes text (length len) to the attribute; prints the result and the value afterwards.
void store(const char *part, const char *name, const char *text, unsigned long len, const char *label)
{
    char path[128];
    snprintf(path, sizeof path, "/sys/fs/ext4/mmcblk0%s/%s", part, name);
    long fd = open(path, O_WRONLY);
    long r = fd;
    if (fd >= 0) {
        r = write(int(fd), text, len);
        close(int(fd));
    }
    printf("ext4s: %s store %s %s %ld now=%s\n", part, name, label, r, value(part, name));
}

void store(const char *part, const char *name, const char *text) { store(part, name, text, strlen(text), text); }

// The names in a directory, sorted by the order the kernel gives, on one line.
void list(const char *tag, const char *dir)
{
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        printf("ext4s: %s %ld\n", tag, fd);
        return;
    }
    printf("ext4s: %s", tag);
    static char dbuf[4096];
    for (;;) {
        long n = getdents64(int(fd), dbuf, sizeof dbuf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(dbuf + off);
            off += d->d_reclen;
            if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
                printf(" %s", d->d_name);
        }
    }
    printf("\n");
    close(int(fd));
}

// The pid of the task whose name is comm, or 0.
long pid_of(const char *comm)
{
    long fd = open("/proc", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    static char dbuf[4096];
    long found = 0;
    for (;;) {
        long n = getdents64(int(fd), dbuf, sizeof dbuf);
        if (n <= 0 || found)
            break;
        for (long off = 0; off < n && !found;) {
            auto *d = reinterpret_cast<dirent64 *>(dbuf + off);
            off += d->d_reclen;
            if (d->d_name[0] < '1' || d->d_name[0] > '9')
                continue;
            char path[64], name[64];
            snprintf(path, sizeof path, "/proc/%s/comm", d->d_name);
            long len = slurp(path, name, sizeof name);
            if (len > 0 && name[len - 1] == '\n')
                name[len - 1] = 0;
            if (len > 0 && !strcmp(name, comm)) {
                found = 0;
                for (const char *c = d->d_name; *c; c++)
                    found = found * 10 + (*c - '0');
            }
        }
    }
    close(int(fd));
    return found;
}

void pause_ms(long ms)
{
    old_timespec32 t = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&t, nullptr);
}

} // namespace

int main(int, char **, char **)
{
    mkdir("/dev", 0755);
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mkdir("/mnt", 0755);
    mkdir("/mnt/p1", 0755);
    mkdir("/mnt/p2", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p2")) {
        printf("ext4s: no /dev/mmcblk0p2\n");
        rt_power_off();
        return 1;
    }
    list("features", "/sys/fs/ext4/features");
    static const char *const features[] = {"lazy_itable_init", "batched_discard", "meta_bg_resize",
                                           "metadata_csum_seed", "fast_commit"};
    for (const char *f : features) {
        char path[96];
        snprintf(path, sizeof path, "/sys/fs/ext4/features/%s", f);
        long n = slurp(path, buf, sizeof buf);
        printf("ext4s: feature %s %ld %s", f, n, n > 0 ? buf : "\n");
    }
    printf("ext4s: p1 mount %ld\n", mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, nullptr));
    printf("ext4s: p2 mount %ld\n", mount("/dev/mmcblk0p2", "/mnt/p2", "ext4", 0, nullptr));
    list("ext4 dirs", "/sys/fs/ext4");
    list("p1 attrs", "/sys/fs/ext4/mmcblk0p1");
    list("p1 proc", "/proc/fs/ext4/mmcblk0p1");

    static const char *const shown[] = {"max_writeback_mb_bump", "inode_readahead_blks", "err_report_sec",
                                        "errors_count", "mb_group_prealloc", "mb_best_avail_max_trim_order",
                                        "err_ratelimit_burst", "reserved_clusters", "first_error_func",
                                        "first_error_time", "delayed_allocation_blocks", "msg_count"};
    for (const char *a : shown)
        show("p1", a);
    show("p1", "trigger_fs_error");

    // inode_readahead_blks: 0 or a power of two up to 2^30.
    store("p1", "inode_readahead_blks", "0");
    store("p1", "inode_readahead_blks", "3");
    store("p1", "inode_readahead_blks", "64");
    store("p1", "inode_readahead_blks", "2147483648");
    store("p1", "inode_readahead_blks", "-4");
    store("p1", "inode_readahead_blks", "lots");
    // err_report_sec: at most one year.
    store("p1", "err_report_sec", "31536001");
    store("p1", "err_report_sec", "86400");
    store("p1", "err_report_sec", "600");
    store("p1", "err_report_sec", "0");
    store("p1", "err_report_sec", "86400");
    // Bounded tunables and plain numbers.
    store("p1", "mb_best_avail_max_trim_order", "65");
    store("p1", "mb_best_avail_max_trim_order", "64");
    store("p1", "mb_group_prealloc", "4294967295");
    store("p1", "mb_group_prealloc", "256");
    store("p1", "err_ratelimit_burst", "2147483648");
    store("p1", "err_ratelimit_burst", "-1");
    store("p1", "err_ratelimit_burst", "20");
    store("p1", "mb_stats", "text");
    store("p1", "mb_stats", "-1");
    store("p1", "reserved_clusters", "99999999999");
    store("p1", "reserved_clusters", "-5");
    store("p1", "reserved_clusters", "100");
    store("p1", "last_trim_minblks", "abc");

    // The journal thread.
    show("p1", "journal_task");
    printf("ext4s: jbd2 pid %ld\n", pid_of("jbd2/mmcblk0p1-8"));
    show("p2", "journal_task");

    // An error through sysfs: a newline alone reports nothing, a text reports it.
    // A reader of errors_count waits for its change with poll.
    long efd = open("/sys/fs/ext4/mmcblk0p1/errors_count", O_RDONLY);
    read(int(efd), buf, sizeof buf);
    pollfd pf = {int(efd), POLLPRI | POLLERR, 0};
    long pr = poll(&pf, 1, 0);
    printf("ext4s: errors_count poll before %ld 0x%x\n", pr, unsigned(pf.revents));
    store("p1", "trigger_fs_error", "\n", 1, "newline");
    store("p1", "trigger_fs_error", "", 0, "empty");
    show("p1", "errors_count");
    const char msg[] = "raised from sysfs\n";
    store("p1", "trigger_fs_error", msg, sizeof msg - 1, "text");
    pause_ms(500);
    pf.revents = 0;
    pr = poll(&pf, 1, 0);
    printf("ext4s: errors_count poll after %ld 0x%x\n", pr, unsigned(pf.revents));
    close(int(efd));
    show("p1", "errors_count");
    show("p1", "first_error_func");
    show("p1", "last_error_func");

    long n = slurp("/proc/fs/ext4/mmcblk0p1/options", buf, sizeof buf);
    printf("ext4s: options %ld\n", n);
    if (n > 0) {
        for (char *p = buf; *p;) {
            char *e = strchr(p, '\n');
            if (e)
                *e = 0;
            printf("ext4s: option|%s\n", p);
            if (!e)
                break;
            p = e + 1;
        }
    }
    n = slurp("/proc/fs/ext4/mmcblk0p1/es_shrinker_info", buf, sizeof buf);
    if (n > 0 && strchr(buf, '\n'))
        *strchr(buf, '\n') = 0;
    printf("ext4s: es_shrinker_info %ld %s\n", n, n > 0 ? buf : "");

    printf("ext4s: p1 umount %ld\n", umount2("/mnt/p1", 0));
    printf("ext4s: p2 umount %ld\n", umount2("/mnt/p2", 0));
    printf("ext4s: after p1 sys %ld\n", open("/sys/fs/ext4/mmcblk0p1", O_RDONLY | O_DIRECTORY));
    printf("ext4s: after p1 proc %ld\n", open("/proc/fs/ext4/mmcblk0p1", O_RDONLY | O_DIRECTORY));
    list("ext4 dirs after", "/sys/fs/ext4");
    printf("ext4s: done\n");
    rt_power_off();
    return 0;
}
