// The facts of the product image that README's list of what the system does not do states, as
// the first program: with proc on /proc and devtmpfs on /dev it mounts the SD card's whole disk
// (a volume of the type given after "--", ext4 by default, holding a swap file made on the
// host) on /mnt and enables /mnt/swapfile, then
// prints /proc/devices, /proc/swaps, the names in /proc/net (with the names in its
// directories), /proc/net/protocols and the other files and directories below, each line as
// "facts: FILE: LINE" or "facts: DIR/: NAME", and the results of some system calls as "facts:
// syscall CALL: RESULT" (tests/scripts/readme_facts_test.sh compares them with README), and
// powers the console off.
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/dirent.h>

namespace {

char text[16384];

// Prints every line of a file as "facts: PATH: LINE".
void print_file(const char *path)
{
    long fd = open(path, O_RDONLY);
    long n = 0, got;
    if (fd >= 0) {
        while (n < long(sizeof(text)) - 1 && (got = read(int(fd), text + n, sizeof(text) - 1 - n)) > 0)
            n += got;
        close(int(fd));
    }
    text[n] = 0;
    if (fd < 0)
        printf("facts: %s: cannot open: %ld\n", path, fd);
    for (const char *line = text; *line;) {
        const char *end = strchr(line, '\n');
        long len = end ? end - line : long(strlen(line));
        static char one[512];
        long keep = len < long(sizeof one) - 1 ? len : long(sizeof one) - 1;
        memcpy(one, line, (unsigned long)keep);
        one[keep] = 0;
        printf("facts: %s: %s\n", path, one);
        line += len + (end ? 1 : 0);
    }
}

// Prints the names in a directory as "facts: DIR/: NAME" (with "/" after a directory's name),
// and those of its directories one level down.
void print_names(const char *dir, int depth)
{
    static char buf[2][4096];
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        printf("facts: %s/: cannot open: %ld\n", dir, fd);
        return;
    }
    for (long got; (got = getdents64(int(fd), buf[depth], sizeof buf[depth])) > 0;) {
        for (long off = 0; off < got;) {
            auto *d = reinterpret_cast<dirent64 *>(buf[depth] + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            printf("facts: %s/: %s%s\n", dir, d->d_name, d->d_type == DT_DIR ? "/" : "");
            if (d->d_type == DT_DIR && depth == 0) {
                char sub[256];
                snprintf(sub, sizeof sub, "%s/%s", dir, d->d_name);
                print_names(sub, 1);
            }
        }
    }
    close(int(fd));
}

} // namespace

int main(int argc, char **argv, char **)
{
    const char *type = argc > 1 ? argv[1] : "ext4";
    mkdir("/proc", 0555);
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    printf("facts: mount proc: %ld\n", mount("proc", "/proc", "proc", 0, nullptr));
    printf("facts: mount devtmpfs: %ld\n", mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr));
    printf("facts: mount %s: %ld\n", type, mount("/dev/mmcblk0", "/mnt", type, 0, nullptr));
    printf("facts: swapon: %ld\n", syscall(__NR_swapon, long("/mnt/swapfile"), 0));
    print_file("/proc/devices");
    print_file("/proc/swaps");
    print_names("/proc/net", 0);
    print_file("/proc/net/protocols");
    // The registered file-system types, the nodes devtmpfs has at boot, the platform drivers and
    // the devices bound to each, the classes with their members, /proc's own names, the input
    // handlers, the settings of /proc/sys/kernel, /sys/kernel/reboot, /proc/scsi,
    // /proc/interrupts, /proc/cgroups, /proc/tty/drivers, the results of system calls README calls unbuilt, the
    // slab caches and the DMA pools of the USB host controllers.
    print_file("/proc/filesystems");
    print_names("/dev", 0);
    mkdir("/sys", 0555);
    printf("facts: mount sysfs: %ld\n", mount("sysfs", "/sys", "sysfs", 0, nullptr));
    print_names("/sys/bus/platform/drivers", 0);
    print_names("/sys/class", 0);
    print_names("/proc", 1);
    print_file("/proc/bus/input/handlers");
    print_names("/proc/sys/kernel", 1);
    print_names("/sys/kernel/reboot", 1);
    print_names("/proc/scsi", 1);
    print_file("/proc/interrupts");
    print_file("/proc/cgroups");
    print_file("/proc/tty/drivers");
    // System calls whose service is not built, and the alarm clocks without an alarm.
    __kernel_timespec ts = {};
    long timer = 0;
    printf("facts: syscall bpf: %ld\n", syscall(__NR_bpf, 0, 0, 0));
    printf("facts: syscall kexec_file_load: %ld\n", syscall(__NR_kexec_file_load, -1, -1, 0, 0, 0));
    printf("facts: syscall keyctl 22: %ld\n", syscall(__NR_keyctl, 22, 0, 0));
    printf("facts: syscall keyctl 23: %ld\n", syscall(__NR_keyctl, 23, 0, 0));
    printf("facts: syscall clock_gettime 8: %ld\n", syscall(__NR_clock_gettime, 8, long(&ts)));
    printf("facts: syscall clock_gettime 9: %ld\n", syscall(__NR_clock_gettime, 9, long(&ts)));
    printf("facts: syscall timer_create 8: %ld\n", syscall(__NR_timer_create, 8, 0, long(&timer)));
    print_names("/sys/kernel/slab", 0);
    print_file("/sys/bus/platform/devices/d040000.usb/pools");
    print_file("/sys/bus/platform/devices/d050000.usb/pools");
    flush_all();
    rt_power_off();
    return 1;
}
