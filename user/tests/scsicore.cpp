// The SCSI core seen from user space before any host exists, as the first program: mounts
// proc and sysfs, looks for the bus, the classes and the sense cache the core's start-up made,
// finds the disk driver "sd" with its class "scsi_disk" and its sixteen block majors,
// reads /proc/scsi/scsi, asks it to remove a device no host has, and adds a row to
// /proc/scsi/device_info (a row without flags is refused), reads the logging-level sysctl,
// finds the generic driver (its class "scsi_generic", character major 21 "sg", the files of
// /proc/scsi/sg, and no device behind (21, 0) yet), then powers the console off.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

void exists(const char *path)
{
    int fd = int(open(path, O_RDONLY | O_DIRECTORY));
    printf("scsicore: %s %s\n", path, fd >= 0 ? "exists" : "missing");
    if (fd >= 0)
        close(fd);
}

// The whole file, or "" when it cannot be read.
const char *slurp(const char *path)
{
    static char buf[65536];
    int fd = int(open(path, O_RDONLY));
    if (fd < 0)
        return "";
    long total = 0;
    for (;;) {
        long n = read(fd, buf + total, sizeof buf - 1 - total);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    buf[total] = 0;
    return buf;
}

long put(const char *path, const char *text)
{
    int fd = int(open(path, O_WRONLY));
    if (fd < 0)
        return fd;
    long n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mkdir("/proc", 0555), 0L);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    CHECK_EQ(mkdir("/sys", 0555), 0L);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);
    exists("/sys/bus/scsi");
    exists("/sys/bus/scsi/devices");
    exists("/sys/class/scsi_host");
    exists("/sys/class/scsi_device");
    exists("/sys/kernel/slab/scsi_sense_cache");
    exists("/sys/bus/scsi/drivers/sd");
    exists("/sys/class/scsi_disk");
    // The disk driver's block majors, as /proc/devices lists them.
    {
        const char *devs = strstr(slurp("/proc/devices"), "Block devices:");
        int sd_majors = 0;
        for (const char *p = devs; p && (p = strstr(p, " sd\n")); p += 4)
            sd_majors++;
        printf("scsicore: /proc/devices has %d block majors named sd\n", sd_majors);
        printf("scsicore: /proc/devices lists [%s]\n", devs && strstr(devs, "  8 sd\n 65 sd\n") ? "  8 sd, 65 sd" : "");
        printf("scsicore: /proc/devices lists [%s]\n", devs && strstr(devs, " 71 sd\n128 sd\n") ? " 71 sd, 128 sd" : "");
        printf("scsicore: /proc/devices lists [%s]\n", devs && strstr(devs, "135 sd\n") ? "135 sd" : "");
    }
    printf("scsicore: /proc/scsi/scsi reads [%s]\n", slurp("/proc/scsi/scsi"));
    printf("scsicore: remove-single-device 0 0 0 0: %ld\n",
           put("/proc/scsi/scsi", "scsi remove-single-device 0 0 0 0"));
    printf("scsicore: an unknown verb: %ld\n", put("/proc/scsi/scsi", "scsi frobnicate 0 0 0 0"));
    printf("scsicore: row Foo:Bar:0x20: %ld\n", put("/proc/scsi/device_info", "Foo:Bar:0x20"));
    printf("scsicore: row Foo:Bar: %ld\n", put("/proc/scsi/device_info", "Foo:Bar"));
    const char *info = slurp("/proc/scsi/device_info");
    const char *row = strstr(info, "'Foo     ' 'Bar             ' 0x20\n");
    printf("scsicore: device_info lists the row %s\n", row ? (row == info ? "first" : "later") : "nowhere");
    printf("scsicore: device_info lists Generic USB SD Reader: %s\n",
           strstr(info, "'Generic' 'USB SD Reader' 0x402\n") ? "yes" : "no");
    printf("scsicore: logging_level reads [%s]\n", slurp("/proc/sys/dev/scsi/logging_level"));
    // The generic driver.
    exists("/sys/class/scsi_generic");
    {
        const char *chr = strstr(slurp("/proc/devices"), "Character devices:");
        const char *blk = chr ? strstr(chr, "Block devices:") : nullptr;
        const char *sg = chr ? strstr(chr, " 21 sg\n") : nullptr;
        printf("scsicore: /proc/devices lists [%s] as a character major\n", sg && (!blk || sg < blk) ? " 21 sg" : "");
    }
    printf("scsicore: sg/version reads [%s]\n", slurp("/proc/scsi/sg/version"));
    printf("scsicore: sg/def_reserved_size reads [%s]\n", slurp("/proc/scsi/sg/def_reserved_size"));
    printf("scsicore: sg/allow_dio reads [%s]\n", slurp("/proc/scsi/sg/allow_dio"));
    printf("scsicore: sg/device_hdr reads [%s]\n", slurp("/proc/scsi/sg/device_hdr"));
    printf("scsicore: sg/devices reads [%s]\n", slurp("/proc/scsi/sg/devices"));
    printf("scsicore: sg/def_reserved_size 2000000: %ld\n", put("/proc/scsi/sg/def_reserved_size", "2000000"));
    CHECK_EQ(mknod("/dev/sg0", S_IFCHR | 0600, 21u << 8 /* (21, 0) */), 0L);
    printf("scsicore: open /dev/sg0: %ld\n", open("/dev/sg0", O_RDWR | O_NONBLOCK));
    int status = check_summary("scsicore");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
