// The joystick, mouse and GPIO-button devices from user space, as /init with a controller on
// SI port 1 whose input an events file scripts and the console's power button pressed and
// released by wiisim's --gpio-input.  /dev/input/js0 gives a new reader the initial burst (the
// controller's 12 buttons, then its 8 axes) and the corrected stick; an axis map naming axis 64
// is refused and changes nothing; the 12-byte state read; the controller's event device rumbles
// and the poll made while it rumbles still decodes; /dev/input/mice and /dev/psaux answer the
// PS/2 commands and the wheel dialects' identity with no mouse attached; the gpio-keys event
// device reads the power key's press and release, each printed with the time since power-on
// it was stamped at (from the time base's count at a clock reading).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/input.h>
#include <uapi/vorel/joystick.h>
#include <uapi/vorel/time.h>

namespace {

char text[8192];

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

// Prints each line of the text read, with a prefix.
void print_lines(const char *prefix)
{
    char *line = text;
    while (*line) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("joymouse: %s: %s\n", prefix, line);
        if (!end)
            break;
        *end = '\n';
        line = end + 1;
    }
}

// The event device ("eventN") of the device named name in /proc/bus/input/devices.
bool event_of(const char *name, char *out)
{
    char *at = strstr(text, name);
    if (!at)
        return false;
    char *h = strstr(at, "H: Handlers=");
    if (!h)
        return false;
    char *ev = strstr(h, "event");
    if (!ev)
        return false;
    unsigned i = 0;
    while (ev[i] && ev[i] != ' ' && ev[i] != '\n' && i < 15) {
        out[i] = ev[i];
        i++;
    }
    out[i] = 0;
    return true;
}

bool has_bit(const unsigned char *bits, unsigned code)
{
    unsigned word;
    memcpy(&word, bits + (code / 32) * 4, 4);
    return word & (1u << (code % 32));
}

bool next_js(int fd, joystick_event_record *e)
{
    if (read(fd, e, sizeof *e) != long(sizeof *e))
        return false;
    printf("joymouse: js0: %02x %u %d\n", e->type, e->number, e->value);
    return true;
}

// Writes bytes to a mouse device and reads back its reply; returns the reply's length.
long mouse_command(int fd, const unsigned char *bytes, unsigned n, unsigned char *reply)
{
    if (write(fd, bytes, n) != long(n))
        return -1;
    return read(fd, reply, 8);
}

void print_reply(const char *name, const char *what, const unsigned char *reply, long n)
{
    printf("joymouse: %s: %s:", name, what);
    for (long i = 0; i < n; i++)
        printf(" %02x", reply[i]);
    printf("\n");
}

// The time base's low word (the 750's own mftb encoding, into r3).
unsigned read_tbl()
{
    unsigned v;
    asm volatile(".long 0x7c6c42e6\n\tmr %0,3" : "=r"(v) : : "r3");
    return v;
}

} // namespace

int main(int, char **, char **)
{
    check_case("mounts");
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);

    check_case("/proc/bus/input/handlers");
    CHECK(slurp("/proc/bus/input/handlers") > 0);
    print_lines("handlers");
    CHECK(strstr(text, "Name=joydev Minor=0\n") != nullptr);
    CHECK(strstr(text, "Name=mousedev Minor=32\n") != nullptr);
    check_case("/proc/bus/input/devices");
    CHECK(slurp("/proc/bus/input/devices") > 0);
    print_lines("devices");
    char pad_event[16] = {}, keys_event[16] = {};
    CHECK(event_of("N: Name=\"GameCube controller\"", pad_event));
    CHECK(event_of("N: Name=\"gpio-keys\"", keys_event));
    CHECK(strstr(text, "P: Phys=gpio-keys/input0\n") != nullptr);

    // The buttons' device, opened now so that it queues the presses to come; stamped with the
    // monotonic clock.
    check_case("gpio-keys");
    char path[64];
    snprintf(path, sizeof path, "/dev/input/%s", keys_event);
    long keys = open(path, O_RDONLY);
    CHECK(keys >= 0);
    int clk = 1;
    CHECK_EQ(ioctl(int(keys), EVDEV_SET_CLOCK, (unsigned long)&clk), 0l);
    CHECK(slurp("/sys/bus/platform/devices/gpio-keys/keys") > 0);
    printf("joymouse: gpio-keys: keys %s", text);
    CHECK_STR(text, "116,161\n");
    CHECK(slurp("/sys/bus/platform/devices/gpio-keys/disabled_keys") > 0);
    CHECK_STR(text, "\n");
    printf("joymouse: gpio-keys: disabled_keys %s", text[0] == '\n' ? "empty\n" : text);
    // Neither button may be disabled: the write is refused and nothing changes.
    long dk = open("/sys/bus/platform/devices/gpio-keys/disabled_keys", O_WRONLY);
    CHECK(dk >= 0);
    CHECK_EQ(write(int(dk), "116", 3), -long(EINVAL));
    close(int(dk));

    // The controller's event device: polling starts, so the sticks' values are current when the
    // joystick device is first opened.
    check_case("controller");
    snprintf(path, sizeof path, "/dev/input/%s", pad_event);
    long pad = open(path, O_RDWR);
    CHECK(pad >= 0);
    old_timespec32 wait = {0, 100000000};
    nanosleep(&wait, nullptr);

    check_case("js0: identity");
    long js = open("/dev/input/js0", O_RDONLY);
    CHECK(js >= 0);
    if (pad < 0 || js < 0 || keys < 0)
        return check_summary("joymouse");
    unsigned version = 0;
    unsigned char axes = 0, buttons = 0;
    char name[64] = {};
    CHECK_EQ(ioctl(int(js), JOYSTICK_GET_VERSION, (unsigned long)&version), 0l);
    CHECK_EQ(version, 0x00020100u);
    CHECK_EQ(ioctl(int(js), JOYSTICK_GET_AXES, (unsigned long)&axes), 0l);
    CHECK_EQ(ioctl(int(js), JOYSTICK_GET_BUTTONS, (unsigned long)&buttons), 0l);
    CHECK_EQ(ioctl(int(js), JOYSTICK_GET_NAME(sizeof name), (unsigned long)name), 20l);
    printf("joymouse: js0: \"%s\" %u axes %u buttons\n", name, axes, buttons);
    CHECK_EQ(axes, 8);
    CHECK_EQ(buttons, 12);

    check_case("js0: initial burst");
    joystick_event_record burst[20];
    CHECK_EQ(read(int(js), burst, sizeof burst), long(sizeof burst));
    for (unsigned i = 0; i < 20; i++) {
        printf("joymouse: js0: %02x %u %d\n", burst[i].type, burst[i].number, burst[i].value);
        bool button = i < 12;
        CHECK_EQ(burst[i].type, button ? 0x81 : 0x82);
        CHECK_EQ(burst[i].number, button ? i : i - 12);
        // Nothing held, every axis at rest: the centred stick reads 0.
        CHECK_EQ(burst[i].value, 0);
    }

    check_case("js0: axis map");
    unsigned char map[64] = {}, before[64] = {}, after[64] = {};
    CHECK_EQ(ioctl(int(js), JOYSTICK_GET_AXMAP(sizeof before), (unsigned long)before), 64l);
    static const unsigned char want_map[] = {0, 1, 3, 4, 9, 10, 16, 17};
    CHECK(memcmp(before, want_map, 8) == 0);
    memcpy(map, before, sizeof map);
    map[2] = 64;
    CHECK_EQ(ioctl(int(js), JOYSTICK_SET_AXMAP(sizeof map), (unsigned long)map), -long(EINVAL));
    CHECK_EQ(ioctl(int(js), JOYSTICK_GET_AXMAP(sizeof after), (unsigned long)after), 64l);
    CHECK(memcmp(before, after, sizeof after) == 0);
    printf("joymouse: js0: axis map with 64: %ld, map unchanged\n", -long(EINVAL));
    joystick_correction corr[8];
    CHECK_EQ(ioctl(int(js), JOYSTICK_GET_CORR, (unsigned long)corr), 0l);
    joystick_correction bad[8];
    memcpy(bad, corr, sizeof bad);
    bad[0].type = 2;
    CHECK_EQ(ioctl(int(js), JOYSTICK_SET_CORR, (unsigned long)bad), -long(EINVAL));
    joystick_correction again[8];
    CHECK_EQ(ioctl(int(js), JOYSTICK_GET_CORR, (unsigned long)again), 0l);
    CHECK(memcmp(corr, again, sizeof corr) == 0);

    // The script's stick pushed fully right and up at 1 s: axes 0 and 1 at full scale.
    check_case("js0: stick");
    joystick_event_record e;
    bool x = false, y = false;
    while (!(x && y) && next_js(int(js), &e)) {
        x |= e.type == 2 && e.number == 0 && e.value == 32767;
        y |= e.type == 2 && e.number == 1 && e.value == 32767;
    }
    CHECK(x && y);
    check_case("js0: 12-byte state");
    joystick_legacy_state st = {};
    CHECK_EQ(read(int(js), &st, sizeof st), 12l);
    printf("joymouse: js0: state %d %d %d\n", st.buttons, st.x, st.y);
    CHECK_EQ(st.buttons, 0);
    CHECK_EQ(st.x, 255);
    CHECK_EQ(st.y, 255);

    // Rumble through the event device; the script presses B at 1.5 s while it rumbles.
    check_case("rumble");
    unsigned char ffbits[16] = {};
    CHECK(ioctl(int(pad), EVDEV_GET_BITS(INPUT_TYPE_FF, sizeof ffbits), (unsigned long)ffbits) > 0);
    CHECK(has_bit(ffbits, INPUT_FF_RUMBLE));
    printf("joymouse: %s: effect 0x50 %s\n", pad_event, has_bit(ffbits, INPUT_FF_RUMBLE) ? "present" : "missing");
    ff_effect effect = {};
    effect.type = INPUT_FF_RUMBLE;
    effect.id = -1;
    effect.u.rumble.strong_magnitude = 0xc000;
    CHECK_EQ(ioctl(int(pad), EVDEV_FF_UPLOAD, (unsigned long)&effect), 0l);
    input_event_record play = {0, 0, INPUT_TYPE_FF, __u16(effect.id), 1};
    CHECK_EQ(write(int(pad), &play, sizeof play), long(sizeof play));
    printf("joymouse: %s: rumble started\n", pad_event);
    check_case("js0: a poll while rumbling");
    // A new burst first (the 12-byte read emptied the ring): then only B, the sticks unchanged.
    bool b = false, moved = false;
    unsigned burst_left = 20;
    while (!b && next_js(int(js), &e)) {
        b |= (e.type & 0x7f) == 1 && e.number == 1 && e.value == 1;
        if (e.type & 0x80) {
            burst_left--;
            continue;
        }
        moved |= e.type == 2;
    }
    CHECK(b);
    CHECK(!moved);
    CHECK(burst_left == 0 || b);
    play.value = 0;
    CHECK_EQ(write(int(pad), &play, sizeof play), long(sizeof play));
    printf("joymouse: %s: rumble stopped\n", pad_event);
    CHECK_EQ(ioctl(int(pad), EVDEV_FF_ERASE, 0), 0l);

    // The mixed mouse device with no mouse: the PS/2 replies.
    check_case("mice");
    long mice = open("/dev/input/mice", O_RDWR | O_NONBLOCK);
    CHECK(mice >= 0);
    unsigned char reply[8];
    CHECK_EQ(read(int(mice), reply, sizeof reply), -long(EAGAIN));
    static const unsigned char imps[] = {0xf3, 0xc8, 0xf3, 0x64, 0xf3, 0x50, 0xf2};
    static const unsigned char exps[] = {0xf3, 0xc8, 0xf3, 0xc8, 0xf3, 0x50, 0xf2};
    static const unsigned char reset[] = {0xff};
    static const unsigned char ident[] = {0xf2};
    static const unsigned char unknown[] = {0x42};
    long n = mouse_command(int(mice), imps, sizeof imps, reply);
    print_reply("mice", "f3 c8 f3 64 f3 50 f2", reply, n);
    CHECK_EQ(n, 2l);
    CHECK(reply[0] == 0xfa && reply[1] == 0x03);
    n = mouse_command(int(mice), exps, sizeof exps, reply);
    print_reply("mice", "f3 c8 f3 c8 f3 50 f2", reply, n);
    CHECK_EQ(n, 2l);
    CHECK(reply[0] == 0xfa && reply[1] == 0x04);
    n = mouse_command(int(mice), unknown, sizeof unknown, reply);
    print_reply("mice", "42", reply, n);
    CHECK_EQ(n, 1l);
    CHECK_EQ(reply[0], 0xfa);
    n = mouse_command(int(mice), ident, sizeof ident, reply);
    CHECK(n == 2 && reply[1] == 0x04);
    n = mouse_command(int(mice), reset, sizeof reset, reply);
    print_reply("mice", "ff", reply, n);
    CHECK_EQ(n, 3l);
    CHECK(reply[0] == 0xfa && reply[1] == 0xaa && reply[2] == 0x00);
    n = mouse_command(int(mice), ident, sizeof ident, reply);
    CHECK(n == 2 && reply[1] == 0x00);
    close(int(mice));
    check_case("psaux");
    long psaux = open("/dev/psaux", O_RDWR | O_NONBLOCK);
    CHECK(psaux >= 0);
    n = mouse_command(int(psaux), reset, sizeof reset, reply);
    print_reply("psaux", "ff", reply, n);
    CHECK_EQ(n, 3l);
    close(int(psaux));

    // The power button: pressed at 2 s, released at 2.2 s.
    check_case("gpio-keys: the power button");
    input_event_record r;
    unsigned seen = 0;
    static const unsigned want[][3] = {{1, 116, 1}, {0, 0, 0}, {1, 116, 0}, {0, 0, 0}};
    while (seen < 4 && read(int(keys), &r, sizeof r) == long(sizeof r)) {
        printf("joymouse: %s: %u %u %d at %u.%06u\n", keys_event, r.type, r.code, r.value, r.sec, r.usec);
        CHECK(r.type == want[seen][0] && r.code == want[seen][1] && unsigned(r.value) == want[seen][2]);
        seen++;
    }
    CHECK_EQ(seen, 4u);
    // The time base's count at a reading of the monotonic clock relates the records' stamps to
    // the time since power-on.
    __kernel_timespec now = {};
    unsigned tb = read_tbl();
    CHECK_EQ(clock_gettime(1, &now), 0l);
    printf("joymouse: clock: tb %u mono %u.%09u\n", tb, unsigned(now.tv_sec), unsigned(now.tv_nsec));
    CHECK(slurp("/sys/bus/platform/devices/gpio-keys/disabled_keys") > 0);
    CHECK_STR(text, "\n");
    close(int(keys));
    close(int(js));
    close(int(pad));
    check_case(nullptr);
    return check_summary("joymouse");
}
