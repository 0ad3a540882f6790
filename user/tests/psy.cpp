// The power-supply class seen from user space, run as /init on the console: sysfs mounted on
// /sys, /sys/class/power_supply present and empty at boot; the test module loaded, its
// battery's and mains supply's attributes and the battery's uevent read, the writable charge
// type written and read back, read-only and malformed writes refused, the battery's status
// read at once ("Discharging") and 3 s after loading ("Charging", once the module's timer
// and the class's change work ran); the module removed and both directories gone.  Powers off
// at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>

namespace {

constexpr long NR_delete_module = 129, NR_finit_module = 353;
constexpr const char *CLS = "/sys/class/power_supply";

// The contents of a file (at most 1023 bytes), or "" with *err set.
const char *read_all(const char *path, long *err)
{
    static char buf[1024];
    buf[0] = 0;
    *err = 0;
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        *err = fd;
        return buf;
    }
    long n = read(int(fd), buf, sizeof(buf) - 1);
    close(int(fd));
    if (n < 0) {
        *err = n;
        n = 0;
    }
    buf[n] = 0;
    return buf;
}

// An attribute of a supply without its newline, printed as "psy: NAME/ATTR: TEXT".
const char *attr(const char *supply, const char *name)
{
    char path[128];
    snprintf(path, sizeof path, "%s/%s/%s", CLS, supply, name);
    long err;
    const char *text = read_all(path, &err);
    if (err)
        printf("psy: %s/%s: error %ld\n", supply, name, err);
    char *nl = strchr(const_cast<char *>(text), '\n');
    if (nl)
        *nl = 0;
    printf("psy: %s/%s: %s\n", supply, name, text);
    return text;
}

long write_attr(const char *supply, const char *name, const char *text)
{
    char path[128];
    snprintf(path, sizeof path, "%s/%s/%s", CLS, supply, name);
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(int(fd), text, strlen(text));
    close(int(fd));
    return n;
}

// The number of entries of a directory, "." and ".." left out; negative on error.
long count_entries(const char *dir)
{
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    char buf[1024];
    long count = 0;
    for (;;) {
        long n = getdents64(int(fd), buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
                count++;
            off += d->d_reclen;
        }
    }
    close(int(fd));
    return count;
}

bool exists(const char *path)
{
    struct stat64 st;
    return stat64(path, &st) == 0;
}

// Milliseconds of the monotonic clock (32-bit arithmetic: the runtime has no 64-bit division).
long now_ms()
{
    __kernel_timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + long(ts.tv_nsec) / 1000000;
}

void sleep_until(long ms)
{
    for (long left; (left = ms - now_ms()) > 0;) {
        __kernel_timespec req = {left / 1000, (left % 1000) * 1000000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &req, nullptr);
    }
}

void supplies()
{
    check_case("power supplies");
    mkdir("/sys", 0555);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);
    long n = count_entries(CLS);
    printf("psy: entries at boot: %ld\n", n);
    CHECK_EQ(n, 0L);

    long loaded = now_ms();
    long fd = open("/lib/modules/kmod_psy.ko", O_RDONLY);
    CHECK(fd >= 0);
    long r = syscall(NR_finit_module, fd, long(""), 0);
    close(int(fd));
    printf("psy: load kmod_psy: %ld\n", r);
    CHECK_EQ(r, 0L);
    CHECK_EQ(count_entries(CLS), 2L);

    CHECK_STR(attr("test-battery", "status"), "Discharging");
    CHECK_STR(attr("test-battery", "type"), "Battery");
    CHECK_STR(attr("test-battery", "capacity"), "80");
    CHECK_STR(attr("test-battery", "technology"), "Li-ion");
    CHECK_STR(attr("test-battery", "voltage_now"), "3900000");
    CHECK_STR(attr("test-battery", "charge_type"), "Fast");
    CHECK_STR(attr("test-ac", "type"), "Mains");
    CHECK_STR(attr("test-ac", "online"), "1");

    long err;
    char path[128];
    snprintf(path, sizeof path, "%s/test-battery/uevent", CLS);
    const char *ev = read_all(path, &err);
    CHECK_EQ(err, 0L);
    printf("psy: test-battery/uevent:\n%s", ev);
    CHECK_STR(ev, "POWER_SUPPLY_NAME=test-battery\n"
                  "POWER_SUPPLY_TYPE=Battery\n"
                  "POWER_SUPPLY_STATUS=Discharging\n"
                  "POWER_SUPPLY_CHARGE_TYPE=Fast\n"
                  "POWER_SUPPLY_TECHNOLOGY=Li-ion\n"
                  "POWER_SUPPLY_VOLTAGE_NOW=3900000\n"
                  "POWER_SUPPLY_CAPACITY=80\n"
                  "POWER_SUPPLY_TYPE=Battery\n");

    // The writable property takes a text of its table; read-only ones refuse writes.
    r = write_attr("test-battery", "charge_type", "Long Life");
    printf("psy: write charge_type: %ld\n", r);
    CHECK_EQ(r, 9L);
    CHECK_STR(attr("test-battery", "charge_type"), "Long Life");
    CHECK_EQ(write_attr("test-battery", "charge_type", "Long_Life\n"), 10L);
    CHECK_EQ(write_attr("test-battery", "charge_type", "Sometimes"), -long(EINVAL));
    CHECK_STR(attr("test-battery", "charge_type"), "Long Life");
    r = write_attr("test-battery", "status", "Full");
    printf("psy: write status: %ld\n", r);
    CHECK_EQ(r, -long(EACCES));
    CHECK_EQ(write_attr("test-ac", "online", "0"), -long(EACCES));
    CHECK_STR(attr("test-battery", "status"), "Discharging");

    // The module's timer switches the battery 2 s after loading.
    sleep_until(loaded + 3000);
    CHECK_STR(attr("test-battery", "status"), "Charging");
    ev = read_all(path, &err);
    CHECK(strstr(ev, "POWER_SUPPLY_STATUS=Charging\n") != nullptr);

    r = syscall(NR_delete_module, long("kmod_psy"), 0);
    printf("psy: remove kmod_psy: %ld\n", r);
    CHECK_EQ(r, 0L);
    CHECK(!exists("/sys/class/power_supply/test-battery"));
    CHECK(!exists("/sys/class/power_supply/test-ac"));
    n = count_entries(CLS);
    printf("psy: entries after removal: %ld\n", n);
    CHECK_EQ(n, 0L);
    check_case(nullptr);
}

} // namespace

int main(int, char **, char **)
{
    supplies();
    int status = check_summary("psy");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
