// The USB bus from user space: sysfs mounted on /sys, the entries of /sys/bus/usb, of its
// devices and drivers directories listed in name order, one line each ("usbbus: DIR/NAME"), or
// "usbbus: no /sys/bus/usb" when the bus is not registered; then the core's parameter files and
// its quirk list as /sys/module/usbcore/parameters/quirks reads ("usbbus: quirks=TEXT").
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

} // namespace

int main(int, char **, char **)
{
    check_case("mount sysfs on /sys");
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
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
    check_case(nullptr);
    return check_summary("usbbus");
}
