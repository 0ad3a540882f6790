// A PS/2 keyboard over a serial line, as /init: a pseudo-terminal pair from devpts, the slave
// given the serport discipline (2) and the identity 0x22 (PS/2 over serial), and a child
// blocked in read on it, which keeps the serio port alive.  The AT keyboard driver binds to
// the port; /proc/bus/input/devices names it, and set-2 scan codes written on the master come
// out of its event device as key presses and releases (each record printed as
// "serio: eventN: TYPE CODE VALUE").  The port's attributes refuse a set the port cannot
// select, an unknown set and text that is no number.  Closing the master hangs the slave up:
// the child's read ends and the port and the keyboard are gone.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/input.h>
#include <uapi/vorel/serio.h>

namespace {

constexpr unsigned TIOCGPTN = 0x40045430, TIOCSPTLCK = 0x80045431, TIOCSETD = 0x5423, TIOCGETD = 0x5424;

char text[8192];

// The whole file (at most sizeof text - 1 bytes) into text: its length or the error.
long slurp(const char *path)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0, n;
    while ((n = read(int(fd), text + len, sizeof text - 1 - unsigned(len))) > 0)
        len += n;
    close(int(fd));
    text[len] = 0;
    return len;
}

// Prints the file's lines with a prefix.
void show(const char *path)
{
    if (slurp(path) < 0)
        return;
    char copy[sizeof text];
    memcpy(copy, text, sizeof copy);
    char *line = copy;
    while (*line) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("serio: %s: %s\n", path, line);
        if (!end)
            break;
        line = end + 1;
    }
}

void sleep_ms(long ms)
{
    old_timespec32 t = {int(ms / 1000), int((ms % 1000) * 1000000)};
    nanosleep(&t, nullptr);
}

// Waits (up to five seconds) until the devices file holds the text, or no longer holds it.
bool wait_devices(const char *what, bool present)
{
    for (int i = 0; i < 100; i++) {
        slurp("/proc/bus/input/devices");
        if ((strstr(text, what) != nullptr) == present)
            return true;
        sleep_ms(50);
    }
    return false;
}

long write_text(const char *path, const char *value)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = write(int(fd), value, strlen(value));
    close(int(fd));
    return r;
}

// Reads records until one key record has arrived and its report ended; checks it.
void expect_key(int fd, const char *name, unsigned code, int value)
{
    check_case("%s: key %u value %d", name, code, value);
    bool key_seen = false;
    for (int i = 0; i < 16; i++) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            break;
        input_event_record r;
        if (read(fd, &r, sizeof r) != long(sizeof r))
            break;
        printf("serio: %s: %u %u %d\n", name, r.type, r.code, r.value);
        if (r.type == INPUT_TYPE_KEY) {
            CHECK_EQ(unsigned(r.code), code);
            CHECK_EQ(r.value, value);
            key_seen = true;
        }
        if (r.type == INPUT_TYPE_SYNC && key_seen)
            return;
    }
    CHECK(key_seen);
}

} // namespace

int main(int, char **, char **)
{
    check_case("mounts");
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    mkdir("/dev/pts", 0755);
    CHECK_EQ(mount("devpts", "/dev/pts", "devpts", 0, nullptr), 0l);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);

    check_case("the pty pair");
    long m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    CHECK(m >= 0);
    int n = -1, zero = 0;
    CHECK_EQ(ioctl(int(m), TIOCGPTN, &n), 0l);
    CHECK_EQ(ioctl(int(m), TIOCSPTLCK, &zero), 0l);
    char slave[32];
    snprintf(slave, sizeof slave, "/dev/pts/%d", n);
    long s = open(slave, O_RDWR | O_NOCTTY);
    CHECK(s >= 0);

    check_case("the serport discipline");
    int disc = 2;
    CHECK_EQ(ioctl(int(s), TIOCSETD, &disc), 0l);
    disc = -1;
    CHECK_EQ(ioctl(int(s), TIOCGETD, &disc), 0l);
    CHECK_EQ(disc, 2);
    unsigned type = SERIO_PS2SER;
    CHECK_EQ(ioctl(int(s), SPIOCSTYPE, (unsigned long)4), -long(EFAULT));
    CHECK_EQ(ioctl(int(s), SPIOCSTYPE + 1, &type), -long(EINVAL));
    CHECK_EQ(ioctl(int(s), SPIOCSTYPE, &type), 0l);
    printf("serio: %s: discipline %d, identity 0x%x\n", slave, disc, type);

    // The child's read keeps the port; it ends when the line hangs up.
    long child = fork();
    if (child == 0) {
        close(int(m)); // the parent's close of the master must be the last
        char c;
        long r = read(int(s), &c, 1);
        printf("serio: reader: read %ld\n", r);
        exit(r == 0 ? 0 : 1);
    }
    CHECK(child > 0);

    check_case("the keyboard on the port");
    CHECK(wait_devices("N: Name=\"AT Raw Set 2 keyboard\"\n", true));
    show("/proc/bus/input/devices");
    CHECK(strstr(text, "P: Phys=pts0/serio0/input0\n") != nullptr);
    CHECK(strstr(text, "I: Bus=0011 Vendor=0001 Product=0002 Version=ab00\n") != nullptr);
    char event[32] = "/dev/input/";
    const char *kbd = strstr(text, "N: Name=\"AT Raw Set 2 keyboard\"");
    const char *h = kbd ? strstr(kbd, "H: Handlers=") : nullptr;
    const char *ev = h ? strstr(h, "event") : nullptr;
    unsigned long at = strlen(event);
    while (ev && *ev && *ev != ' ' && *ev != '\n' && at < sizeof event - 1)
        event[at++] = *ev++;
    event[at] = 0;
    printf("serio: the keyboard's event device: %s\n", event);
    CHECK(ev != nullptr);

    check_case("a second pending read");
    char c;
    CHECK_EQ(read(int(s), &c, 1), -long(EBUSY));

    long fd = open(event, O_RDONLY);
    CHECK(fd >= 0);
    const char *name = event + strlen("/dev/input/");
    // Set 2: 1c is A (30); f0 1c its release; e0 75 cursor up (103); e0 f0 75 its release.
    static const unsigned char a_down[] = {0x1c}, a_up[] = {0xf0, 0x1c}, up_down[] = {0xe0, 0x75},
                               up_up[] = {0xe0, 0xf0, 0x75};
    CHECK_EQ(write(int(m), a_down, sizeof a_down), long(sizeof a_down));
    expect_key(int(fd), name, 30, 1);
    CHECK_EQ(write(int(m), a_up, sizeof a_up), long(sizeof a_up));
    expect_key(int(fd), name, 30, 0);
    CHECK_EQ(write(int(m), up_down, sizeof up_down), long(sizeof up_down));
    expect_key(int(fd), name, 103, 1);
    CHECK_EQ(write(int(m), up_up, sizeof up_up), long(sizeof up_up));
    expect_key(int(fd), name, 103, 0);

    check_case("the port's attributes");
    CHECK(slurp("/sys/bus/serio/devices/serio0/description") > 0);
    CHECK_STR(text, "Serial port\n");
    CHECK(slurp("/sys/bus/serio/devices/serio0/id/proto") > 0);
    CHECK_STR(text, "22\n");
    CHECK(slurp("/sys/bus/serio/devices/serio0/modalias") > 0);
    CHECK_STR(text, "serio:ty02pr22id00ex00\n");
    CHECK(slurp("/sys/bus/serio/drivers/atkbd/description") > 0);
    CHECK_STR(text, "AT and PS/2 keyboard driver\n");
    long r3 = write_text("/sys/bus/serio/devices/serio0/set", "3");
    long r4 = write_text("/sys/bus/serio/devices/serio0/set", "4");
    long rx = write_text("/sys/bus/serio/devices/serio0/softraw", "x");
    long rb = write_text("/sys/bus/serio/devices/serio0/bind_mode", "sometimes");
    long rd = write_text("/sys/bus/serio/devices/serio0/drvctl", "nosuchdriver");
    printf("serio: set 3: %ld, set 4: %ld, softraw x: %ld, bind_mode sometimes: %ld, drvctl nosuchdriver: %ld\n", r3,
           r4, rx, rb, rd);
    CHECK_EQ(r3, -long(EIO));
    CHECK_EQ(r4, -long(EINVAL));
    CHECK_EQ(rx, -long(EINVAL));
    CHECK_EQ(rb, -long(EINVAL));
    CHECK_EQ(rd, -long(EINVAL));
    CHECK(slurp("/sys/bus/serio/devices/serio0/set") > 0);
    CHECK_STR(text, "2\n");

    check_case("hanging up");
    close(int(m));
    int status = -1;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    CHECK_EQ(status, 0);
    CHECK(wait_devices("AT Raw Set 2 keyboard", false));
    struct stat64 st;
    CHECK(stat64("/sys/bus/serio/devices/serio0", &st) < 0);
    input_event_record rec;
    long gone = read(int(fd), &rec, sizeof rec);
    printf("serio: %s: read after the hang-up %ld\n", name, gone);
    CHECK_EQ(gone, -long(ENODEV));
    close(int(fd));
    close(int(s));
    show("/proc/bus/input/devices");
    check_case(nullptr);
    return check_summary("serio");
}
