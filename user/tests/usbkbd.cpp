// The USB keyboard and mouse as input devices, as /init with wiisim's USB keyboard and mouse
// (and an SI keyboard) whose input an events file scripts: waits until /proc/bus/input/devices
// lists both USB devices, prints the file ("usbkbd: devices: LINE") and checks their handlers,
// checks the keyboard's key bitmap for the boot keyboard's keys, reads what is typed on the
// keyboard from /dev/tty1 ("usbkbd: typed HEX"), waits for Caps Lock typed on it to lock the
// console's capitals ("usbkbd: console leds HEX"), sets the keyboard's Caps Lock LED through its
// event device and waits for it there ("usbkbd: leds HEX"), reads the LED byte back from the keyboard through
// /dev/hidraw0 ("usbkbd: keyboard output report N: HEX"), then reads the mouse's packets from /dev/input/mice
// ("usbkbd: mice: B0 DX DY") and its relative motion from its event device ("usbkbd: rel x N").
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/hidraw.h>
#include <uapi/vorel/input.h>
#include <uapi/vorel/kd.h>

namespace {

char text[8192];

void sleep_ms(long ms)
{
    struct old_timespec32 ts = {int(ms / 1000), int(ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

long read_file(const char *path)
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

// The event device number on the handlers line of the device named name, or -1.
int event_of(const char *name)
{
    const char *at = strstr(text, name);
    if (!at)
        return -1;
    const char *h = strstr(at, "H: Handlers=");
    if (!h)
        return -1;
    const char *e = strstr(h, "event");
    const char *end = strchr(h, '\n');
    if (!e || (end && e > end))
        return -1;
    int n = 0;
    for (e += 5; *e >= '0' && *e <= '9'; e++)
        n = n * 10 + (*e - '0');
    return n;
}

// The handlers line of the device named name contains what.
bool handler_of(const char *name, const char *what)
{
    const char *at = strstr(text, name);
    const char *h = at ? strstr(at, "H: Handlers=") : nullptr;
    const char *end = h ? strchr(h, '\n') : nullptr;
    const char *w = h ? strstr(h, what) : nullptr;
    return w && (!end || w < end);
}

long open_event(int n, int flags)
{
    char path[32];
    snprintf(path, sizeof path, "/dev/input/event%d", n);
    return open(path, flags);
}

bool has_bit(const unsigned char *bits, unsigned code)
{
    unsigned word;
    memcpy(&word, bits + (code / 32) * 4, 4);
    return word & (1u << (code % 32));
}

long read_n(int fd, unsigned char *buf, long n)
{
    long got = 0;
    while (got < n) {
        long r = read(fd, buf + got, unsigned(n - got));
        if (r <= 0)
            return r < 0 ? r : got;
        got += r;
    }
    return got;
}

} // namespace

int main(int, char **, char **)
{
    check_case("mounts");
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);

    check_case("/proc/bus/input/devices");
    bool both = false;
    for (int i = 0; i < 250 && !both; i++) {
        if (read_file("/proc/bus/input/devices") > 0 && strstr(text, "wiisim USB keyboard") &&
            strstr(text, "wiisim USB mouse"))
            both = true;
        else
            sleep_ms(20);
    }
    CHECK(both);
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("usbkbd: devices: %s\n", line);
        if (!end)
            break;
        *end = '\n';
        line = end + 1;
    }
    CHECK(strstr(text, "I: Bus=0003 Vendor=5749 Product=0002 Version=0111\nN: Name=\"wiisim USB keyboard\"\n"));
    CHECK(strstr(text, "I: Bus=0003 Vendor=5749 Product=0003 Version=0111\nN: Name=\"wiisim USB mouse\"\n"));
    CHECK(handler_of("wiisim USB keyboard", "kbd"));
    CHECK(handler_of("wiisim USB mouse", "mouse0"));
    int kbd_event = event_of("wiisim USB keyboard"), mouse_event = event_of("wiisim USB mouse");
    printf("usbkbd: keyboard event%d mouse event%d\n", kbd_event, mouse_event);
    CHECK(kbd_event >= 0 && mouse_event >= 0);

    check_case("keyboard keys");
    long kev = open_event(kbd_event, O_RDWR);
    CHECK(kev >= 0);
    unsigned char keys[96] = {};
    CHECK(ioctl(int(kev), EVDEV_GET_BITS(INPUT_TYPE_KEY, sizeof keys), (unsigned long)keys) > 0);
    unsigned n = 0, missing = 0;
    for (unsigned code = 1; code < 128; code++)
        n += has_bit(keys, code);
    // The boot keyboard's usages 0x04-0x65 and its modifiers.
    static const unsigned want[] = {30, 48, 46, 32, 18, 2, 11, 28, 1, 14, 15, 57, 43, 58, 59, 88,
                                    99, 119, 110, 102, 104, 111, 107, 109, 106, 105, 108, 103, 69, 98, 55,
                                    74, 78, 96, 79, 83, 86, 127, 29, 42, 56, 125, 97, 54, 100, 126};
    for (unsigned code : want)
        if (!has_bit(keys, code)) {
            printf("usbkbd: key %u missing\n", code);
            missing++;
        }
    printf("usbkbd: keyboard has %u of the keys 1-127\n", n);
    CHECK_EQ(missing, 0u);
    CHECK(has_bit(keys, 30) && has_bit(keys, 58) && has_bit(keys, 28));

    check_case("mouse");
    long mice = open("/dev/input/mice", O_RDONLY);
    CHECK(mice >= 0);
    long mev = open_event(mouse_event, O_RDONLY);
    CHECK(mev >= 0);

    check_case("typing on tty1");
    long tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
    CHECK(tty >= 0);
    printf("usbkbd: ready\n");
    unsigned char typed[8] = {};
    long got = read(int(tty), typed, sizeof typed);
    printf("usbkbd: typed");
    for (long i = 0; i < got; i++)
        printf(" %02x", typed[i]);
    printf("\n");
    CHECK_EQ(got, 3l);
    CHECK(typed[0] == 'h' && typed[1] == 'i' && typed[2] == '\n');

    check_case("caps lock");
    // Caps Lock typed on the keyboard locks capitals on the console.
    unsigned char console_leds = 0;
    for (int i = 0; i < 150; i++) {
        CHECK_EQ(ioctl(int(tty), KDIOC_GET_LEDS, (unsigned long)&console_leds), 0l);
        if (console_leds & 0x04)
            break;
        sleep_ms(20);
    }
    printf("usbkbd: console leds %02x\n", console_leds);
    CHECK_EQ(console_leds & 0x04, 0x04);
    // The keyboard's Caps Lock LED, set through its event device, goes out as its output report.
    check_case("caps lock led");
    input_event_record set[2] = {{0, 0, INPUT_TYPE_LED, 1, 1}, {0, 0, INPUT_TYPE_SYNC, 0, 0}};
    CHECK_EQ(write(int(kev), set, sizeof set), long(sizeof set));
    unsigned char leds[4] = {};
    for (int i = 0; i < 150; i++) {
        CHECK(ioctl(int(kev), EVDEV_GET_LED_STATE(sizeof leds), (unsigned long)leds) > 0);
        if (has_bit(leds, 1))
            break;
        sleep_ms(20);
    }
    unsigned led_word;
    memcpy(&led_word, leds, 4);
    printf("usbkbd: leds %02x\n", led_word);
    CHECK(has_bit(leds, 1));
    // The keyboard itself holds the LED byte it was sent: its output report, read back.
    long raw = open("/dev/hidraw0", O_RDWR);
    CHECK(raw >= 0);
    unsigned char out[2] = {0, 0xff};
    long r = ioctl(int(raw), HIDIOCGOUTPUT(2), (unsigned long)out);
    printf("usbkbd: keyboard output report %ld: %02x\n", r, out[1]);
    CHECK_EQ(out[1], 0x02);

    check_case("mouse packets");
    unsigned char packets[9];
    CHECK_EQ(read_n(int(mice), packets, 9), 9l);
    for (int i = 0; i < 9; i += 3)
        printf("usbkbd: mice: %02x %d %d\n", packets[i], int(packets[i + 1]), int(static_cast<signed char>(packets[i + 2])));
    long rel_x = 0;
    input_event_record rec;
    while (rel_x < 300) {
        if (read_n(int(mev), reinterpret_cast<unsigned char *>(&rec), sizeof rec) != long(sizeof rec))
            break;
        if (rec.type == INPUT_TYPE_REL && rec.code == 0)
            rel_x += rec.value;
    }
    printf("usbkbd: rel x %ld\n", rel_x);
    CHECK_EQ(rel_x, 300l);
    return check_summary("usbkbd");
}
