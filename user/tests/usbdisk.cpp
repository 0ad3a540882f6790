// A USB disk from user space, as the first program: it mounts devtmpfs on /dev, proc on /proc
// and sysfs on /sys, and then runs the steps given as its arguments, each printing what it saw:
//   wait:DEV:MS              waits up to MS ms of virtual time for /dev/DEV to open
//   cat:PATH                 each line of the file PATH
//   exists:PATH              whether PATH (a file or a directory) opens
//   read:DEV:OFF:LEN         LEN bytes (at most 64) at byte OFF, in hex
//   sums:DEV                 reads all of /dev/DEV in 64 KiB reads: the FNV-1a hash of each MiB
//   write:DEV:OFF:LEN:SEED   LEN bytes of the pattern SEED at byte OFF, then fsync
//   wopen:DEV                the result of opening /dev/DEV for writing
//   writeloop:DEV:N          4 KiB blocks of pattern 1..N at offsets 0, 4096 ..., each followed by
//                            an fsync, until a call fails and three more after it: the blocks
//                            synced before the first failure, and each failure's results
//   twosums:DEV              two processes read all of /dev/DEV at once, one from the first MiB
//                            up, the other (a child) from the last MiB down, each printing the
//                            FNV-1a hash of each MiB with its reader's number
//   bench:DEV:K              64 KiB reads from the start: K/8, then K and 4K counted (disk_steps.h)
//   sleep:MS                 sleeps MS ms
//   hold:DEV                 opens /dev/DEV for reading and writing, reads its first 4 KiB and
//                            keeps the descriptor open
//   held                     a 4 KiB read, a 4 KiB write and an fsync on the held descriptor,
//                            then its close: each call's result
//   node:PATH                opens a usbfs device node and keeps it open
//   control                  a GET_DESCRIPTOR (device, 18 bytes) control request on that node
//   typed:TTY                one line read from /dev/TTY, in hex
//   mount:DEV:DIR            mounts /dev/DEV on DIR (made first) as vfat
//   umount:DIR               unmounts DIR
//   fwrite:PATH:LEN:SEED     creates PATH with LEN bytes of the pattern SEED, fsyncs it and
//                            keeps it open
//   fheld                    a write at the end, an fsync and a 4 KiB read at 0 on the file
//                            kept open, then its close: each call's result
//   fsum:PATH                the length and FNV-1a hash of the file PATH
// Then the console powers off.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>

#include <uapi/vorel/usbdevice_fs.h>

#include "disk_steps.h"

namespace {

using namespace disk_steps;

// The byte at position i of pattern seed (the host's checks compute the same).
unsigned char pattern(unsigned seed, unsigned i) { return (unsigned char)((seed * 37 + i * 7 + (i >> 9)) & 0xff); }

alignas(4096) unsigned char buf[65536];

void step_wait(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    long ms = long(number(field(step, 2)));
    long fd = -1;
    for (long t = 0; t <= ms; t += 20) {
        fd = open(path, O_RDONLY);
        if (fd >= 0)
            break;
        sleep_ms(20);
    }
    printf("usbdisk: %s %s\n", path + 5, fd >= 0 ? "present" : "absent");
    if (fd >= 0)
        close(int(fd));
}

void step_cat(const char *step)
{
    const char *path = field(step, 1);
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("usbdisk: %s: %ld\n", path, fd);
        return;
    }
    static char text[4096];
    long n = read(int(fd), text, sizeof text - 1);
    close(int(fd));
    text[n > 0 ? n : 0] = 0;
    char *line = text;
    while (*line) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("usbdisk: %s: %s\n", path, line);
        if (!end)
            break;
        line = end + 1;
    }
}

void step_exists(const char *step)
{
    const char *path = field(step, 1);
    long fd = open(path, O_RDONLY);
    printf("usbdisk: %s %s\n", path, fd >= 0 ? "exists" : "is absent");
    if (fd >= 0)
        close(int(fd));
}

void step_read(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    unsigned long long off = number(field(step, 2));
    unsigned len = unsigned(number(field(step, 3)));
    if (len > 64)
        len = 64;
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    long n = pread64(int(fd), buf, len, (long long)off);
    close(int(fd));
    char line[160];
    unsigned at = 0;
    for (long i = 0; i < n; i++)
        at += unsigned(snprintf(line + at, sizeof line - at, "%02x", buf[i]));
    line[at] = 0;
    printf("usbdisk: read %s %llu: %ld %s\n", path + 5, off, n, line);
}

void step_sums(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    unsigned long long total = 0;
    unsigned hash = 2166136261u;
    long n;
    while ((n = read(int(fd), buf, sizeof buf)) > 0) {
        for (long i = 0; i < n; i++)
            hash = (hash ^ buf[i]) * 16777619u;
        total += (unsigned long long)n;
        if (total % (1 << 20) == 0) {
            printf("usbdisk: mib %llu %08x\n", total / (1 << 20) - 1, hash);
            hash = 2166136261u;
        }
    }
    close(int(fd));
    printf("usbdisk: read %s %llu bytes, last %ld\n", path + 5, total, n);
}

// Reader `who` hashes MiB after MiB of fd (upwards or downwards), into its own buffer.
void hash_mibs(long fd, unsigned who, bool down, unsigned char *b)
{
    unsigned long long size = (unsigned long long)lseek(int(fd), 0, 2);
    unsigned mibs = unsigned(size >> 20);
    for (unsigned k = 0; k < mibs; k++) {
        unsigned m = down ? mibs - 1 - k : k;
        unsigned hash = 2166136261u;
        for (unsigned at = 0; at < (1u << 20); at += 65536) {
            long n = pread64(int(fd), b, 65536, (long long)m << 20 | at);
            if (n != 65536) {
                printf("usbdisk: reader %u mib %u: %ld\n", who, m, n);
                return;
            }
            for (long i = 0; i < n; i++)
                hash = (hash ^ b[i]) * 16777619u;
        }
        printf("usbdisk: reader %u mib %u %08x\n", who, m, hash);
    }
}

void step_twosums(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    flush_all();
    long child = fork();
    if (child == 0) {
        long fd = open(path, O_RDONLY);
        static unsigned char own[65536];
        if (fd >= 0)
            hash_mibs(fd, 2, true, own);
        flush_all();
        exit_group(fd >= 0 ? 0 : 1);
    }
    CHECK(child > 0);
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    hash_mibs(fd, 1, false, buf);
    close(int(fd));
    int status = -1;
    long w = wait4(int(child), &status, 0, nullptr);
    printf("usbdisk: two readers done: %ld status %d\n", w == child ? 0L : w, status);
}

void step_write(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    unsigned long long off = number(field(step, 2));
    unsigned len = unsigned(number(field(step, 3)));
    unsigned seed = unsigned(number(field(step, 4)));
    auto *data = static_cast<unsigned char *>(malloc(len));
    for (unsigned i = 0; i < len; i++)
        data[i] = pattern(seed, i);
    long fd = open(path, O_RDWR);
    long n = fd, s = fd;
    if (fd >= 0) {
        n = pwrite64(int(fd), data, len, (long long)off);
        s = syscall(__NR_fsync, fd);
        close(int(fd));
    }
    free(data);
    printf("usbdisk: write %s %llu %u: %ld fsync %ld\n", path + 5, off, len, n, s);
}

void step_wopen(const char *step) { write_open("usbdisk", step); }

void step_writeloop(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    unsigned blocks = unsigned(number(field(step, 2)));
    long fd = open(path, O_RDWR);
    CHECK(fd >= 0);
    unsigned synced = 0, failures = 0;
    long first_write = 0, first_fsync = 0;
    for (unsigned b = 0; b < blocks && failures < 4; b++) {
        for (unsigned i = 0; i < 4096; i++)
            buf[i] = pattern(b + 1, i);
        long n = pwrite64(int(fd), buf, 4096, (long long)b * 4096);
        long s = n == 4096 ? syscall(__NR_fsync, fd) : n;
        if (n == 4096 && s == 0 && !failures) {
            synced++;
        } else {
            printf("usbdisk: writeloop failure %u: write %ld fsync %ld\n", failures, n, s);
            if (!failures++) {
                first_write = n;
                first_fsync = s;
            }
        }
    }
    close(int(fd));
    printf("usbdisk: writeloop synced %u blocks, %u failed, the first with write %ld fsync %ld\n", synced, failures,
           first_write, first_fsync);
}

void step_bench(const char *step) { counted_read("usbdisk", step, 0); }

// The descriptors the steps keep open across others: a disk, a usbfs node and a file.
long held_fd = -1, node_fd = -1, file_fd = -1;

void step_hold(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    held_fd = open(path, O_RDWR);
    long n = held_fd >= 0 ? pread64(int(held_fd), buf, 4096, 0) : held_fd;
    printf("usbdisk: hold %s: read %ld\n", path + 5, n);
}

void step_held()
{
    CHECK(held_fd >= 0);
    long r = pread64(int(held_fd), buf, 4096, 0);
    for (unsigned i = 0; i < 4096; i++)
        buf[i] = pattern(9, i);
    long w = pwrite64(int(held_fd), buf, 4096, 0);
    long s = syscall(__NR_fsync, held_fd);
    long c = close(int(held_fd));
    held_fd = -1;
    printf("usbdisk: held: read %ld write %ld fsync %ld close %ld\n", r, w, s, c);
}

void step_node(const char *step)
{
    const char *path = field(step, 1);
    node_fd = open(path, O_RDWR);
    printf("usbdisk: node %s: %s\n", path, node_fd >= 0 ? "open" : "absent");
}

void step_control()
{
    CHECK(node_fd >= 0);
    static unsigned char desc[18];
    usbdevfs_ctrltransfer ct = {0x80, 6, 0x0100, 0, sizeof desc, 1000, desc};
    long n = ioctl(int(node_fd), USBDEVFS_CONTROL, &ct);
    printf("usbdisk: control: %ld", n);
    if (n >= 4)
        printf(" id %02x%02x:%02x%02x", desc[9], desc[8], desc[11], desc[10]);
    printf("\n");
}

void step_typed(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    long tty = open(path, O_RDWR | O_NOCTTY);
    CHECK(tty >= 0);
    printf("usbdisk: typing on %s\n", path + 5);
    unsigned char typed[16] = {};
    long got = read(int(tty), typed, sizeof typed);
    close(int(tty));
    printf("usbdisk: typed");
    for (long i = 0; i < got; i++)
        printf(" %02x", typed[i]);
    printf("\n");
}

void step_mount(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    const char *dir = field(step, 2);
    mkdir(dir, 0755);
    printf("usbdisk: mount %s on %s: %ld\n", path + 5, dir, mount(path, dir, "vfat", 0, nullptr));
}

void step_umount(const char *step)
{
    const char *dir = field(step, 1);
    printf("usbdisk: umount %s: %ld\n", dir, umount2(dir, 0));
}

void step_fwrite(const char *step)
{
    const char *path = field(step, 1);
    char name[64];
    unsigned at = 0;
    while (path[at] && path[at] != ':' && at + 1 < sizeof name) {
        name[at] = path[at];
        at++;
    }
    name[at] = 0;
    unsigned len = unsigned(number(field(step, 2)));
    unsigned seed = unsigned(number(field(step, 3)));
    CHECK(len <= sizeof buf);
    for (unsigned i = 0; i < len; i++)
        buf[i] = pattern(seed, i);
    file_fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    long n = file_fd >= 0 ? write(int(file_fd), buf, len) : file_fd;
    long s = file_fd >= 0 ? syscall(__NR_fsync, file_fd) : file_fd;
    printf("usbdisk: fwrite %s %u: %ld fsync %ld\n", name, len, n, s);
}

void step_fheld()
{
    CHECK(file_fd >= 0);
    for (unsigned i = 0; i < 4096; i++)
        buf[i] = pattern(10, i);
    long end = lseek(int(file_fd), 0, 2);
    long w = write(int(file_fd), buf, 4096);
    long s = syscall(__NR_fsync, file_fd);
    long r = pread64(int(file_fd), buf, 4096, 0);
    long c = close(int(file_fd));
    file_fd = -1;
    printf("usbdisk: fheld: end %ld write %ld fsync %ld read %ld close %ld\n", end, w, s, r, c);
}

void step_fsum(const char *step)
{
    const char *path = field(step, 1);
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("usbdisk: fsum %s: %ld\n", path, fd);
        return;
    }
    unsigned hash = 2166136261u;
    unsigned long total = 0;
    long n;
    while ((n = read(int(fd), buf, sizeof buf)) > 0) {
        for (long i = 0; i < n; i++)
            hash = (hash ^ buf[i]) * 16777619u;
        total += (unsigned long)n;
    }
    close(int(fd));
    printf("usbdisk: fsum %s: %lu bytes %08x, last %ld\n", path, total, hash, n);
}

} // namespace

int main(int argc, char **argv, char **)
{
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    mkdir("/proc", 0755);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    for (int i = 1; i < argc; i++) {
        const char *s = argv[i];
        if (!strncmp(s, "wait:", 5))
            step_wait(s);
        else if (!strncmp(s, "cat:", 4))
            step_cat(s);
        else if (!strncmp(s, "exists:", 7))
            step_exists(s);
        else if (!strncmp(s, "read:", 5))
            step_read(s);
        else if (!strncmp(s, "sums:", 5))
            step_sums(s);
        else if (!strncmp(s, "write:", 6))
            step_write(s);
        else if (!strncmp(s, "wopen:", 6))
            step_wopen(s);
        else if (!strncmp(s, "writeloop:", 10))
            step_writeloop(s);
        else if (!strncmp(s, "twosums:", 8))
            step_twosums(s);
        else if (!strncmp(s, "bench:", 6))
            step_bench(s);
        else if (!strncmp(s, "sleep:", 6))
            sleep_ms(long(number(field(s, 1))));
        else if (!strncmp(s, "hold:", 5))
            step_hold(s);
        else if (!strcmp(s, "held"))
            step_held();
        else if (!strncmp(s, "node:", 5))
            step_node(s);
        else if (!strcmp(s, "control"))
            step_control();
        else if (!strncmp(s, "typed:", 6))
            step_typed(s);
        else if (!strncmp(s, "mount:", 6))
            step_mount(s);
        else if (!strncmp(s, "umount:", 7))
            step_umount(s);
        else if (!strncmp(s, "fwrite:", 7))
            step_fwrite(s);
        else if (!strcmp(s, "fheld"))
            step_fheld();
        else if (!strncmp(s, "fsum:", 5))
            step_fsum(s);
        else
            printf("usbdisk: unknown step %s\n", s);
    }
    int status = check_summary("usbdisk");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
