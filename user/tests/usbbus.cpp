// The USB bus from user space: sysfs mounted on /sys, the entries of /sys/bus/usb, of its
// devices and drivers directories listed in name order, one line each ("usbbus: DIR/NAME"), or
// "usbbus: no /sys/bus/usb" when the bus is not registered; then the core's parameter files and
// its quirk list as /sys/module/usbcore/parameters/quirks reads ("usbbus: quirks=TEXT").
// Arguments: "wait=NAME" first waits up to 5 s for the device NAME to appear on the bus;
// "hold=MS" then sleeps MS milliseconds and lists the devices again, each "hold" once more.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include "dir_names.h"

namespace {

// The entries of the directory in name order, one line each; -1 when it cannot be opened.
int list(const char *dir)
{
    static dir_names l;
    if (!read_dir_names(dir, &l))
        return -1;
    for (int i = 0; i < l.n; i++)
        printf("usbbus: %s/%s\n", dir, l.name[i]);
    return l.n;
}

void sleep_ms(long ms)
{
    struct old_timespec32 ts = {int(ms / 1000), int(ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// Waits for /sys/bus/usb/devices/NAME, 20 ms at a time, up to 5 s.
void wait_for(const char *name)
{
    char path[96];
    snprintf(path, sizeof path, "/sys/bus/usb/devices/%s", name);
    for (int i = 0; i < 250; i++) {
        long fd = open(path, O_RDONLY);
        if (fd >= 0) {
            close(int(fd));
            printf("usbbus: %s appeared\n", name);
            return;
        }
        sleep_ms(20);
    }
    printf("usbbus: %s did not appear\n", name);
}

long parse_ms(const char *s)
{
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return v;
}

} // namespace

int main(int argc, char **argv, char **)
{
    check_case("mount sysfs on /sys");
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "wait=", 5) == 0)
            wait_for(argv[i] + 5);
    check_case("the bus");
    if (list("/sys/bus/usb") < 0) {
        printf("usbbus: no /sys/bus/usb\n");
    } else {
        check_case("its devices");
        CHECK(list("/sys/bus/usb/devices") >= 0);
        check_case("its drivers");
        CHECK(list("/sys/bus/usb/drivers") >= 0);
        check_case("the core's parameters");
        CHECK(list("/sys/module/usbcore/parameters") > 0);
        check_case("the quirk list");
        long fd = open("/sys/module/usbcore/parameters/quirks", O_RDONLY);
        CHECK(fd >= 0);
        if (fd >= 0) {
            char text[160];
            long got = read(int(fd), text, sizeof text - 1);
            CHECK(got >= 0);
            text[got > 0 ? got : 0] = 0;
            if (got > 0 && text[got - 1] == '\n')
                text[got - 1] = 0;
            printf("usbbus: quirks=%s\n", text);
            close(int(fd));
        }
    }
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "hold=", 5) != 0)
            continue;
        sleep_ms(parse_ms(argv[i] + 5));
        check_case("the devices again");
        CHECK(list("/sys/bus/usb/devices") >= 0);
    }
    check_case(nullptr);
    return check_summary("usbbus");
}
