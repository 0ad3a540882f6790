// Raw HID access from user space, as /init with a USB keyboard and mouse whose input an events
// file scripts: waits for /dev/hidraw0 and /dev/hidraw1, prints each one's report descriptor
// ("hidraw: hidrawN: descriptor SIZE: HEX") and identity ("hidraw: hidrawN: bus B vendor V
// product P"), then reads the keyboard's two reports and the mouse's first from their nodes
// ("hidraw: hidrawN: report HEX"), checks the bad-argument answers of the ioctls and writes,
// and last blocks in a read of hidraw0 until the keyboard is pulled out ("hidraw: hidraw0:
// read ERR", then the poll's events) and waits for the node to go away.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/hidraw.h>
#include <uapi/vorel/poll.h>

namespace {

void sleep_ms(long ms)
{
    struct old_timespec32 ts = {int(ms / 1000), int(ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// Opens path, retrying every 20 ms for up to 5 s.
long open_waiting(const char *path, int flags)
{
    for (int i = 0; i < 250; i++) {
        long fd = open(path, flags);
        if (fd >= 0)
            return fd;
        sleep_ms(20);
    }
    return -1;
}

void print_hex(const char *prefix, const unsigned char *b, long n)
{
    static char line[3 * 4200];
    int at = 0;
    for (long i = 0; i < n; i++)
        at += snprintf(line + at, sizeof line - unsigned(at), i ? " %02x" : "%02x", b[i]);
    line[at] = 0;
    printf("%s%s\n", prefix, line);
}

hidraw_report_descriptor desc;

void describe(int fd, const char *name)
{
    check_case("%s: descriptor", name);
    int size = -1;
    CHECK_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), 0l);
    CHECK(size > 0 && size < HID_MAX_DESCRIPTOR_SIZE);
    memset(&desc, 0, sizeof desc);
    desc.size = unsigned(size);
    CHECK_EQ(ioctl(fd, HIDIOCGRDESC, &desc), 0l);
    char prefix[64];
    snprintf(prefix, sizeof prefix, "hidraw: %s: descriptor %d: ", name, size);
    print_hex(prefix, desc.value, size);
    check_case("%s: identity", name);
    hidraw_devinfo info;
    CHECK_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), 0l);
    printf("hidraw: %s: bus %u vendor 0x%04x product 0x%04x\n", name, info.bustype, unsigned(info.vendor) & 0xffff,
           unsigned(info.product) & 0xffff);
    char text[128];
    long n = ioctl(fd, HIDIOCGRAWNAME(sizeof text), text);
    CHECK(n > 0);
    printf("hidraw: %s: name \"%s\" (%ld)\n", name, n > 0 ? text : "", n);
}

void read_report(int fd, const char *name)
{
    unsigned char b[64];
    long n = read(fd, b, sizeof b);
    check_case("%s: a report", name);
    CHECK(n > 0);
    char prefix[64];
    snprintf(prefix, sizeof prefix, "hidraw: %s: report %ld: ", name, n);
    print_hex(prefix, b, n > 0 ? n : 0);
}

} // namespace

int main(int, char **, char **)
{
    check_case("mounts");
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    long kbd = open_waiting("/dev/hidraw0", O_RDWR);
    long mouse = open_waiting("/dev/hidraw1", O_RDWR);
    check_case("the nodes");
    CHECK(kbd >= 0);
    CHECK(mouse >= 0);
    if (kbd < 0 || mouse < 0)
        return check_summary("hidraw");
    describe(int(kbd), "hidraw0");
    describe(int(mouse), "hidraw1");

    check_case("bad arguments");
    // A descriptor size past the largest, a bad pointer, a revoke with an argument, a number
    // outside the set, another ioctl type, and writes of 1 and 16385 bytes.
    desc.size = HID_MAX_DESCRIPTOR_SIZE;
    CHECK_EQ(ioctl(int(kbd), HIDIOCGRDESC, &desc), -long(EINVAL));
    CHECK_EQ(ioctl(int(kbd), HIDIOCGRDESCSIZE, 16ul), -long(EFAULT));
    CHECK_EQ(ioctl(int(kbd), HIDIOCREVOKE, 1ul), -long(EINVAL));
    CHECK_EQ(ioctl(int(kbd), _IOR('H', 0x20, int), 0ul), -long(ENOTTY));
    CHECK_EQ(ioctl(int(kbd), _IOR('h', 0x01, int), 0ul), -long(EINVAL));
    static unsigned char big[16385];
    CHECK_EQ(write(int(kbd), big, 1), -long(EINVAL));
    CHECK_EQ(write(int(kbd), big, sizeof big), -long(EINVAL));
    // Report requests shorter than the report number and one byte.
    CHECK_EQ(ioctl(int(kbd), HIDIOCGFEATURE(1), big), -long(EINVAL));
    CHECK_EQ(ioctl(int(kbd), HIDIOCSFEATURE(1), big), -long(EINVAL));
    printf("hidraw: ready\n");

    read_report(int(kbd), "hidraw0");
    read_report(int(kbd), "hidraw0");
    read_report(int(mouse), "hidraw1");

    check_case("the keyboard pulled out");
    unsigned char b[8];
    long err = read(int(kbd), b, sizeof b);
    printf("hidraw: hidraw0: read %ld\n", err);
    struct pollfd pfd = {int(kbd), POLLIN, 0};
    CHECK_EQ(poll(&pfd, 1, 0), 1l);
    printf("hidraw: hidraw0: poll 0x%x\n", unsigned(pfd.revents));
    CHECK_EQ(ioctl(int(kbd), HIDIOCGRAWINFO, b), -long(ENODEV));
    close(int(kbd));
    bool gone = false;
    for (int i = 0; i < 250 && !gone; i++) {
        long fd = open("/sys/class/hidraw/hidraw0", O_RDONLY);
        if (fd < 0)
            gone = true;
        else {
            close(int(fd));
            sleep_ms(20);
        }
    }
    CHECK(gone);
    // The keyboard's USB device goes after its HID device: wait for it too, so that its
    // removal's messages are out before this line.
    for (int i = 0; i < 250; i++) {
        long fd = open("/sys/bus/usb/devices/2-1", O_RDONLY);
        if (fd < 0)
            break;
        close(int(fd));
        sleep_ms(20);
    }
    printf("hidraw: hidraw0 %s\n", gone ? "removed" : "still there");
    close(int(mouse));
    return check_summary("hidraw");
}
