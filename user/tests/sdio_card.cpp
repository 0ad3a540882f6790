// The SDIO card in the console's slot from user space: with sysfs mounted on /sys, once the
// card is up its function 1 is /sys/bus/sdio/devices/mmc0:0001:1; the function's and the
// card's attributes are printed as "sdio_card: func|card NAME: VALUE", then whether the
// card's memory part (a combo card's) is the disk mmcblk0.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr const char *func_dir = "/sys/bus/sdio/devices/mmc0:0001:1";
constexpr const char *card_dir = "/sys/bus/mmc/devices/mmc0:0001";

bool exists(const char *path)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    close(int(fd));
    return true;
}

void sleep_ms(long ms)
{
    struct old_timespec32 ts = {0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

void show(const char *what, const char *dir, const char *name)
{
    char path[128], buf[256];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("sdio_card: %s %s: error %ld\n", what, name, fd);
        return;
    }
    long n = read(int(fd), buf, sizeof buf - 1);
    close(int(fd));
    if (n < 0) {
        printf("sdio_card: %s %s: error %ld\n", what, name, n);
        return;
    }
    buf[n] = 0;
    if (n && buf[n - 1] == '\n')
        buf[n - 1] = 0;
    printf("sdio_card: %s %s: %s\n", what, name, buf);
}

} // namespace

int main(int, char **, char **)
{
    check_case("mount sysfs");
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    check_case(nullptr);
    bool up = false;
    for (long t = 0; t <= 1000 && !up; t += 20) {
        up = exists(func_dir);
        if (!up)
            sleep_ms(20);
    }
    if (!up) {
        printf("sdio_card: no function\n");
        return 0;
    }
    printf("sdio_card: function mmc0:0001:1\n");
    static const char *const func_attrs[] = {"class", "vendor", "device", "revision",
                                             "info1", "info2",  "info3",  "modalias"};
    for (const char *a : func_attrs)
        show("func", func_dir, a);
    static const char *const card_attrs[] = {"type", "ocr", "rca", "vendor", "device", "info1", "info2"};
    for (const char *a : card_attrs)
        show("card", card_dir, a);
    // A combo card's memory part becomes a disk once the block driver has bound.
    bool disk = false;
    for (long t = 0; t <= 500 && !disk; t += 20) {
        disk = exists("/sys/block/mmcblk0");
        if (!disk)
            sleep_ms(20);
    }
    printf("sdio_card: mmcblk0 %s\n", disk ? "present" : "absent");
    return 0;
}
