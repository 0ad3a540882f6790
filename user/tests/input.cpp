// The input devices from user space, as /init with a controller on SI port 1 and a keyboard on
// port 2 whose input an events file scripts: /proc/bus/input/devices and handlers are printed
// and checked, the event devices' nodes are opened from devtmpfs and asked for their names,
// capability bitmaps and the main stick's axis; then the scripted reports are read as 16-byte
// records (each printed as "input: eventN: TYPE CODE VALUE"), and the controller's reader gets
// -ENODEV once the controller is pulled out; the controller's rumble effect is uploaded,
// played and stopped, and the poll made while it rumbles still reads every axis; polling the devices file reports readable once
// after each change of the lists.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/input.h>

namespace {

char text[8192];

// The whole file, printed line by line with a prefix; its length or the error.
long show(const char *path)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0, n;
    while ((n = read(int(fd), text + len, sizeof text - 1 - unsigned(len))) > 0)
        len += n;
    close(int(fd));
    text[len] = 0;
    char *line = text;
    while (*line) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("input: %s: %s\n", path, line);
        if (!end)
            break;
        line = end + 1;
    }
    // Lines again, for the checks.
    for (long i = 0; i < len; i++)
        if (!text[i])
            text[i] = '\n';
    return len;
}

bool has_bit(const unsigned char *bits, unsigned code)
{
    // The bitmap is a row of native (big-endian) 32-bit words, bit n of word n / 32.
    unsigned word;
    memcpy(&word, bits + (code / 32) * 4, 4);
    return word & (1u << (code % 32));
}

void describe(int fd, const char *name, const char *want_name, const unsigned *keys, unsigned nkeys,
              const unsigned *axes, unsigned naxes)
{
    check_case("%s: name", name);
    char buf[64] = {};
    CHECK_EQ(ioctl(fd, EVDEV_GET_NAME(sizeof buf), (unsigned long)buf), long(strlen(want_name) + 1));
    CHECK_STR(buf, want_name);
    printf("input: %s: name \"%s\"\n", name, buf);
    int version = 0;
    CHECK_EQ(ioctl(fd, EVDEV_GET_VERSION, (unsigned long)&version), 0l);
    CHECK_EQ(version, 0x00010001);

    check_case("%s: key bits", name);
    unsigned char bits[96] = {};
    CHECK_EQ(ioctl(fd, EVDEV_GET_BITS(INPUT_TYPE_KEY, sizeof bits), (unsigned long)bits), 96l);
    unsigned count = 0;
    for (unsigned c = 0; c < 768; c++)
        count += has_bit(bits, c);
    CHECK_EQ(count, nkeys);
    for (unsigned i = 0; i < nkeys; i++)
        CHECK(has_bit(bits, keys[i]));
    printf("input: %s: %u keys\n", name, count);

    check_case("%s: axis bits", name);
    unsigned char abits[8] = {};
    long got = ioctl(fd, EVDEV_GET_BITS(INPUT_TYPE_ABS, sizeof abits), (unsigned long)abits);
    CHECK_EQ(got, 8l);
    count = 0;
    for (unsigned c = 0; c < 64; c++)
        count += has_bit(abits, c);
    CHECK_EQ(count, naxes);
    for (unsigned i = 0; i < naxes; i++)
        CHECK(has_bit(abits, axes[i]));
    printf("input: %s: %u axes\n", name, count);

    check_case("%s: bad requests", name);
    CHECK_EQ(ioctl(fd, EVDEV_GET_BITS(0x07, sizeof bits), (unsigned long)bits), -long(EINVAL));
    CHECK_EQ(ioctl(fd, EVDEV_GET_BITS(INPUT_TYPE_KEY, 200), (unsigned long)text), 96l);
    unsigned codes[2] = {0, 0x300};
    CHECK_EQ(ioctl(fd, EVDEV_SET_KEYCODE, (unsigned long)codes), -long(EINVAL));
    codes[0] = 0x1000;
    codes[1] = 30;
    CHECK_EQ(ioctl(fd, EVDEV_SET_KEYCODE, (unsigned long)codes), -long(EINVAL));
    char partial[8] = {};
    CHECK_EQ(write(fd, partial, sizeof partial), -long(EINVAL));
}

// Reads one record, printing it; false at an error (stored in err).
bool next_record(int fd, const char *name, input_event_record *r, long *err)
{
    long n = read(fd, r, sizeof *r);
    if (n != long(sizeof *r)) {
        *err = n;
        return false;
    }
    printf("input: %s: %u %u %d\n", name, r->type, r->code, r->value);
    return true;
}

// Reads reports until one holds the key press code; checks that it holds each of want.
struct rec {
    unsigned type, code;
    int value;
};
void expect_report_with(int fd, const char *name, const rec *want, unsigned nwant, unsigned until_code)
{
    rec got[64];
    unsigned n = 0;
    long err = 0;
    bool found = false;
    input_event_record r;
    while (next_record(fd, name, &r, &err)) {
        if (n < 64)
            got[n++] = {r.type, r.code, r.value};
        if (r.type == INPUT_TYPE_KEY && r.code == until_code)
            found = true;
        if (r.type == INPUT_TYPE_SYNC && r.code == 0) {
            if (found)
                break;
            n = 0;
        }
    }
    CHECK_EQ(err, 0l);
    CHECK(found);
    for (unsigned i = 0; i < nwant; i++) {
        bool seen = false;
        for (unsigned j = 0; j < n; j++)
            seen |= got[j].type == want[i].type && got[j].code == want[i].code && got[j].value == want[i].value;
        check_case("%s: record %u %u %d", name, want[i].type, want[i].code, want[i].value);
        CHECK(seen);
    }
    check_case("%s: ends the report", name);
    CHECK(n > 0 && got[n - 1].type == 0 && got[n - 1].code == 0 && got[n - 1].value == 0);
}

} // namespace

int main(int, char **, char **)
{
    check_case("mounts");
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);

    check_case("/proc/bus/input/devices");
    CHECK(show("/proc/bus/input/devices") > 0);
    CHECK(strstr(text, "N: Name=\"GameCube controller\"\n") != nullptr);
    CHECK(strstr(text, "N: Name=\"GameCube ASCII keyboard\"\n") != nullptr);
    CHECK(strstr(text, "H: Handlers=event0 js0 \n") != nullptr);
    // The keyboard also feeds the consoles.
    CHECK(strstr(text, "H: Handlers=sysrq kbd event1 \n") != nullptr);
    check_case("/proc/bus/input/handlers");
    CHECK(show("/proc/bus/input/handlers") > 0);
    CHECK(strstr(text, "N: Number=0 Name=kbd\n") != nullptr);
    CHECK(strstr(text, "N: Number=1 Name=evdev Minor=64\n") != nullptr);

    // The devices file is readable to poll once per change of the lists.
    check_case("polling /proc/bus/input/devices");
    long watch = open("/proc/bus/input/devices", O_RDONLY);
    CHECK(watch >= 0);
    pollfd pfd = {int(watch), POLLIN, 0};
    CHECK_EQ(poll(&pfd, 1, 0), 1l);
    CHECK_EQ(pfd.revents & POLLIN, POLLIN);
    pfd.revents = 0;
    CHECK_EQ(poll(&pfd, 1, 0), 0l);

    check_case("nodes");
    long pad = open("/dev/input/event0", O_RDWR);
    long kbd = open("/dev/input/event1", O_RDONLY);
    CHECK(pad >= 0);
    CHECK(kbd >= 0);
    if (pad < 0 || kbd < 0)
        return check_summary("input");

    static const unsigned pad_keys[] = {304, 305, 307, 308, 309, 310, 311, 315, 256, 257, 258, 259};
    static const unsigned pad_axes[] = {0, 1, 3, 4, 9, 10, 0x10, 0x11};
    describe(int(pad), "event0", "GameCube controller", pad_keys, 12, pad_axes, 8);
    check_case("event0: main stick axis");
    axis_info abs = {};
    CHECK_EQ(ioctl(int(pad), EVDEV_GET_ABS(0), (unsigned long)&abs), 0l);
    CHECK_EQ(abs.minimum, 0);
    CHECK_EQ(abs.maximum, 255);
    CHECK_EQ(abs.fuzz, 8);
    CHECK_EQ(abs.flat, 8);
    printf("input: event0: axis 0 %d-%d fuzz %d flat %d\n", abs.minimum, abs.maximum, abs.fuzz, abs.flat);
    // The keyboard: every key of its table, no axes.
    unsigned char kbits[96] = {};
    ioctl(int(kbd), EVDEV_GET_BITS(INPUT_TYPE_KEY, sizeof kbits), (unsigned long)kbits);
    unsigned nkeys = 0;
    for (unsigned c = 0; c < 768; c++)
        nkeys += has_bit(kbits, c);
    static const unsigned some_keys[] = {30, 48, 1, 28, 57};
    unsigned nsome = 0;
    for (unsigned k : some_keys)
        nsome += has_bit(kbits, k);
    check_case("event1: keys");
    CHECK_EQ(nsome, 5u);
    printf("input: event1: %u keys\n", nkeys);

    // The scripted press of A and start with the stick at 200, 10.
    static const rec pad_press[] = {{1, 304, 1}, {1, 315, 1}, {3, 0, 200}, {3, 1, 245}};
    expect_report_with(int(pad), "event0", pad_press, 4, 304);
    // The keyboard's two polls: 30 and 48 pressed, then 30 released.
    static const rec kbd_press[] = {{1, 30, 1}, {1, 48, 1}};
    expect_report_with(int(kbd), "event1", kbd_press, 2, 48);
    check_case("event1: the release of 30 only");
    input_event_record r;
    long err = 0;
    CHECK(next_record(int(kbd), "event1", &r, &err));
    CHECK(r.type == 1 && r.code == 30 && r.value == 0);
    CHECK(next_record(int(kbd), "event1", &r, &err));
    CHECK(r.type == 0 && r.code == 0 && r.value == 0);

    // Rumble: the controller declares it with room for one effect; the effect uploaded gets
    // id 0 and is played and stopped by type-21 records.
    check_case("event0: rumble");
    unsigned char ffbits[16] = {};
    CHECK(ioctl(int(pad), EVDEV_GET_BITS(INPUT_TYPE_FF, sizeof ffbits), (unsigned long)ffbits) > 0);
    CHECK(has_bit(ffbits, INPUT_FF_RUMBLE));
    int neffects = 0;
    CHECK_EQ(ioctl(int(pad), EVDEV_FF_EFFECTS, (unsigned long)&neffects), 0l);
    CHECK_EQ(neffects, 1);
    ff_effect effect = {};
    effect.type = INPUT_FF_RUMBLE;
    effect.id = -1;
    effect.u.rumble.strong_magnitude = 0x8000;
    CHECK_EQ(ioctl(int(pad), EVDEV_FF_UPLOAD, (unsigned long)&effect), 0l);
    CHECK_EQ(effect.id, 0);
    ff_effect another = effect;
    another.id = -1;
    CHECK_EQ(ioctl(int(pad), EVDEV_FF_UPLOAD, (unsigned long)&another), -long(ENOSPC));
    another.type = 0x40;
    CHECK_EQ(ioctl(int(pad), EVDEV_FF_UPLOAD, (unsigned long)&another), -long(EINVAL));
    CHECK_EQ(ioctl(int(pad), EVDEV_FF_ERASE, 5), -long(EINVAL));
    printf("input: event0: rumble effect %d of %d\n", effect.id, neffects);
    input_event_record play = {0, 0, INPUT_TYPE_FF, __u16(effect.id), 1};
    CHECK_EQ(write(int(pad), &play, sizeof play), long(sizeof play));
    printf("input: event0: rumble started\n");
    // The next scripted poll, made while the pad rumbles: B with the C-stick and triggers,
    // each on its axis.
    static const rec while_rumbling[] = {{1, 305, 1}, {3, 3, 48}, {3, 4, 208}, {3, 10, 64}, {3, 9, 160}};
    expect_report_with(int(pad), "event0", while_rumbling, 5, 305);
    play.value = 0;
    CHECK_EQ(write(int(pad), &play, sizeof play), long(sizeof play));
    printf("input: event0: rumble stopped\n");
    CHECK_EQ(ioctl(int(pad), EVDEV_FF_ERASE, 0), 0l);

    // The controller pulled out: the blocked reader wakes with -ENODEV.
    check_case("event0: the controller pulled out");
    while (next_record(int(pad), "event0", &r, &err)) {
    }
    CHECK_EQ(err, -long(ENODEV));
    printf("input: event0: read %ld\n", err);
    char buf[64];
    CHECK_EQ(ioctl(int(pad), EVDEV_GET_NAME(sizeof buf), (unsigned long)buf), -long(ENODEV));
    close(int(pad));
    close(int(kbd));
    check_case("polling /proc/bus/input/devices after the change");
    // The reader is woken before the device leaves the list: wait for the change.
    pfd.revents = 0;
    CHECK_EQ(poll(&pfd, 1, 2000), 1l);
    pfd.revents = 0;
    CHECK_EQ(poll(&pfd, 1, 0), 0l);
    close(int(watch));
    check_case("/proc/bus/input/devices after");
    show("/proc/bus/input/devices");
    CHECK(strstr(text, "GameCube controller") == nullptr);
    check_case(nullptr);
    return check_summary("input");
}
