// /sbin/init of a root file system on the SD card.  It reports what an earlier boot left
// (the names under /var/spool and the old /var/boot.log), mounts /proc and /sys, writes
// /var/boot.log (its pid, /proc/mounts and the root volume's lifetime_write_kbytes), creates
// 100 files under /var/spool from "rootseed=N" (contents from the seed; every tenth renamed,
// every tenth deleted), fsyncs them and the directory, calls sync and powers off with the root
// still mounted.  The root comes mounted read-only and is remounted read-write first.  Every step prints a line; the log's lines are echoed as "rootinit: log|".
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

unsigned seed = 1;
char buf[8192];
char logbuf[8192];
unsigned long loglen;

// The bytes of file i: never zero (the test computes the same).
unsigned long file_bytes(unsigned i, unsigned char *out)
{
    unsigned long n = 1 + (i * 397u + seed) % 3000;
    unsigned x = (seed * 40503u) ^ (i * 2654435761u);
    for (unsigned long k = 0; k < n; k++) {
        x = x * 1103515245u + 12345;
        out[k] = (unsigned char)((x >> 16) | 1);
    }
    return n;
}

// The whole of a small file, NUL-terminated; its length or an error.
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

void log_add(const char *text)
{
    unsigned long n = strlen(text);
    if (loglen + n < sizeof logbuf) {
        memcpy(logbuf + loglen, text, n);
        loglen += n;
    }
}

// Prints text line by line after prefix.
void echo_lines(const char *prefix, const char *text)
{
    const char *p = text;
    while (*p) {
        const char *e = strchr(p, '\n');
        unsigned long n = e ? (unsigned long)(e - p) : strlen(p);
        static char one[512];
        unsigned long k = n < sizeof one - 1 ? n : sizeof one - 1;
        memcpy(one, p, k);
        one[k] = 0;
        printf("%s%s\n", prefix, one);
        p += n + (e ? 1 : 0);
    }
}

void list_spool(const char *tag)
{
    long fd = open("/var/spool", O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        printf("rootinit: %s none %ld\n", tag, fd);
        return;
    }
    unsigned count = 0;
    for (;;) {
        long n = getdents64(int(fd), buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            count++;
        }
    }
    close(int(fd));
    printf("rootinit: %s %u files\n", tag, count);
}

unsigned char data[3000];

} // namespace

int main(int argc, char **argv, char **envp)
{
    for (char **e = envp; e && *e; e++)
        if (!strncmp(*e, "rootseed=", 9)) {
            seed = 0;
            for (const char *c = *e + 9; *c >= '0' && *c <= '9'; c++)
                seed = seed * 10 + unsigned(*c - '0');
        }
    long pid = getpid();
    printf("rootinit: pid %ld argv0 %s args %d seed %u\n", pid, argc > 0 ? argv[0] : "?", argc, seed);

    // What the earlier boot left.
    list_spool("before");
    if (slurp("/var/boot.log", buf, sizeof buf) >= 0)
        echo_lines("rootinit: old|", buf);
    else
        printf("rootinit: no old log\n");

    // The kernel mounts the root read-only; init makes it writable.
    printf("rootinit: remount rw %ld\n", mount(nullptr, "/", nullptr, 32 /* MS_REMOUNT */, nullptr));
    printf("rootinit: mount proc %ld\n", mount("proc", "/proc", "proc", 0, nullptr));
    printf("rootinit: mount sysfs %ld\n", mount("sysfs", "/sys", "sysfs", 0, nullptr));

    // The log: the pid, the mount table, the root volume's lifetime write count.
    char line[96];
    snprintf(line, sizeof line, "pid %ld\n", pid);
    log_add(line);
    long n = slurp("/proc/mounts", buf, sizeof buf);
    printf("rootinit: mounts %ld\n", n < 0 ? n : 0);
    if (n >= 0)
        log_add(buf);
    n = slurp("/sys/fs/ext4/mmcblk0p1/lifetime_write_kbytes", buf, sizeof buf);
    printf("rootinit: lifetime %ld\n", n < 0 ? n : 0);
    if (n >= 0) {
        log_add("lifetime_write_kbytes ");
        log_add(buf);
    }
    long fd = open("/var/boot.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        long w = write(int(fd), logbuf, loglen);
        long s = syscall(__NR_fsync, fd);
        printf("rootinit: log write %ld fsync %ld\n", w, s);
        close(int(fd));
        logbuf[loglen] = 0;
        echo_lines("rootinit: log|", logbuf);
    } else {
        printf("rootinit: log open %ld\n", fd);
    }

    // The spool: 100 files, every tenth renamed, every tenth deleted.
    long m = mkdir("/var/spool", 0755);
    printf("rootinit: mkdir spool %ld\n", m == -EEXIST ? 0 : m);
    unsigned made = 0, fsynced = 0;
    for (unsigned i = 0; i < 100; i++) {
        char path[64];
        snprintf(path, sizeof path, "/var/spool/f%u-%u", seed, i);
        long f = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (f < 0) {
            printf("rootinit: create %s %ld\n", path, f);
            continue;
        }
        unsigned long len = file_bytes(i, data);
        if (write(int(f), data, len) == long(len))
            made++;
        if (i % 4 == 0 && !syscall(__NR_fsync, f))
            fsynced++;
        close(int(f));
    }
    printf("rootinit: created %u fsynced %u\n", made, fsynced);
    unsigned renamed = 0, removed = 0;
    for (unsigned i = 0; i < 100; i++) {
        char from[64], to[64];
        snprintf(from, sizeof from, "/var/spool/f%u-%u", seed, i);
        if (i % 10 == 3) {
            snprintf(to, sizeof to, "/var/spool/r%u-%u", seed, i);
            if (!rename(from, to))
                renamed++;
        } else if (i % 10 == 7) {
            if (!unlink(from))
                removed++;
        }
    }
    printf("rootinit: renamed %u removed %u\n", renamed, removed);
    long d = open("/var/spool", O_RDONLY | O_DIRECTORY);
    printf("rootinit: fsync spool %ld\n", d < 0 ? d : syscall(__NR_fsync, d));
    if (d >= 0)
        close(int(d));
    list_spool("after");
    printf("rootinit: sync %ld\n", syscall(__NR_sync));
    printf("rootinit: powering off\n");
    long r = rt_power_off();
    printf("rootinit: reboot %ld\n", r);
    return 1;
}
