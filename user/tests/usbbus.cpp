// The USB bus from user space: sysfs mounted on /sys, the entries of /sys/bus/usb, of its
// devices and drivers directories listed in name order, one line each ("usbbus: DIR/NAME"), or
// "usbbus: no /sys/bus/usb" when the bus is not registered; then the core's quirk list as
// /sys/module/usbcore/parameters/quirks reads ("usbbus: quirks=TEXT").
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr int MAX_NAMES = 32;

// The entries of the directory (without "." and ".."), sorted by name; -1 when it cannot be opened.
int list(const char *dir)
{
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    static char names[MAX_NAMES][64];
    int n = 0;
    alignas(8) char buf[2048];
    for (;;) {
        long got = getdents64(int(fd), buf, sizeof buf);
        CHECK(got >= 0);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            CHECK(n < MAX_NAMES && strlen(d->d_name) < sizeof names[0]);
            if (n == MAX_NAMES || strlen(d->d_name) >= sizeof names[0])
                continue;
            memcpy(names[n++], d->d_name, strlen(d->d_name) + 1);
        }
    }
    close(int(fd));
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
            char t[64];
            memcpy(t, names[j - 1], sizeof t);
            memcpy(names[j - 1], names[j], sizeof t);
            memcpy(names[j], t, sizeof t);
        }
    for (int i = 0; i < n; i++)
        printf("usbbus: %s/%s\n", dir, names[i]);
    return n;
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
