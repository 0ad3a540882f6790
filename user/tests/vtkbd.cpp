// Typing on the consoles and switching between them, as /init with an SI keyboard whose keys an
// events file scripts: a child leads a session on /dev/tty1, reads the typed keys in
// non-canonical mode ("hi", Enter, Shift+h), checks the keyboard and console ioctls (modes,
// keyboard type, key entries, LED flags, the font, the free console, activation and waiting,
// refused arguments), selects a word on the screen and pastes it, reads keys in medium-raw and raw mode, switches consoles under process
// control (the release signal, VTIOC_RELEASE_DISPLAY, the acquire signal) and waits for the
// switch to console 2 that Alt+F2 on the keyboard makes.  Powers off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/kd.h>

namespace {

constexpr unsigned long TIOCSCTTY_ = 0x540E, TCGETS_ = 0x402C7413, TCSETS_ = 0x802C7414;
constexpr unsigned ICRNL_ = 0x100, IXON_ = 0x200, ECHO_ = 0x8, ISIG_ = 0x80, ICANON_ = 0x100, IEXTEN_ = 0x400;
constexpr unsigned VMIN_ = 5, VTIME_ = 7;
constexpr int SIGUSR1_ = 10, SIGUSR2_ = 12;

struct termios_rec {
    unsigned iflag, oflag, cflag, lflag;
    unsigned char cc[19];
    unsigned char line;
    unsigned ispeed, ospeed;
};

volatile int released = 0, acquired = 0;
void on_release(int) { released = released + 1; }
void on_acquire(int) { acquired = acquired + 1; }

// Reads n bytes from fd (blocking reads of at least one byte).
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

void show_bytes(const char *what, const unsigned char *b, long n)
{
    printf("vtkbd: %s:", what);
    for (long i = 0; i < n; i++)
        printf(" %02x", b[i]);
    printf("\n");
}

long active_console(int fd)
{
    vt_state s = {};
    long r = ioctl(fd, VTIOC_GET_STATE, (unsigned long)&s);
    return r < 0 ? r : long(s.active);
}

int child()
{
    if (syscall(__NR_setsid) < 0)
        return 1;
    long fd1 = open("/dev/tty1", O_RDWR);
    CHECK(fd1 >= 0);
    int t1 = int(fd1);
    CHECK_EQ(ioctl(t1, TIOCSCTTY_, 0), 0l);
    termios_rec tio;
    CHECK_EQ(ioctl(t1, TCGETS_, (unsigned long)&tio), 0l);
    tio.lflag &= ~(ECHO_ | ISIG_ | ICANON_ | IEXTEN_);
    tio.iflag &= ~IXON_;
    tio.iflag |= ICRNL_;
    tio.cc[VMIN_] = 1;
    tio.cc[VTIME_] = 0;
    CHECK_EQ(ioctl(t1, TCSETS_, (unsigned long)&tio), 0l);
    // Console 2 gets some text of its own, and stays open.
    long fd2 = open("/dev/tty2", O_RDWR | O_NOCTTY);
    CHECK(fd2 >= 0);
    int t2 = int(fd2);
    const char *text2 = "\033[2J\033[Hconsole 2 text\r\n";
    CHECK_EQ(write(t2, text2, strlen(text2)), long(strlen(text2)));
    const char *text1 = "console 1 text\r\n";
    CHECK_EQ(write(t1, text1, strlen(text1)), long(strlen(text1)));
    printf("vtkbd: ready\n");

    check_case("typed keys");
    unsigned char buf[16];
    CHECK_EQ(read_n(t1, buf, 4), 4l);
    show_bytes("typed", buf, 4);
    CHECK(buf[0] == 'h' && buf[1] == 'i' && buf[2] == '\n' && buf[3] == 'H');

    check_case("keyboard and console read-outs");
    unsigned mode = 99;
    CHECK_EQ(ioctl(t1, KDIOC_GET_MODE, (unsigned long)&mode), 0l);
    CHECK_EQ(mode, 0u);
    unsigned char type = 0;
    CHECK_EQ(ioctl(t1, KDIOC_KBD_TYPE, (unsigned long)&type), 0l);
    CHECK_EQ(type, 2);
    unsigned kbmode = 99;
    CHECK_EQ(ioctl(t1, KDIOC_GET_KBD_MODE, (unsigned long)&kbmode), 0l);
    CHECK_EQ(kbmode, unsigned(KD_KBD_UNICODE));
    int first_free = 0;
    CHECK_EQ(ioctl(t1, VTIOC_OPEN_QUERY, (unsigned long)&first_free), 0l);
    printf("vtkbd: first free console %d\n", first_free);
    CHECK_EQ(first_free, 3);
    kd_key_entry e = {0, 30, 0};
    CHECK_EQ(ioctl(t1, KDIOC_GET_KEY_ENTRY, (unsigned long)&e), 0l);
    printf("vtkbd: key entry 0 30 %04x\n", e.value);
    CHECK_EQ(e.value, 0x0B61);
    e.value = 0x0B62;
    CHECK_EQ(ioctl(t1, KDIOC_SET_KEY_ENTRY, (unsigned long)&e), 0l);
    e.value = 0;
    CHECK_EQ(ioctl(t1, KDIOC_GET_KEY_ENTRY, (unsigned long)&e), 0l);
    CHECK_EQ(e.value, 0x0B62);
    e.value = 0x0B61;
    CHECK_EQ(ioctl(t1, KDIOC_SET_KEY_ENTRY, (unsigned long)&e), 0l);
    kd_key_entry bad = {0, 30, 0x0214};
    CHECK_EQ(ioctl(t1, KDIOC_SET_KEY_ENTRY, (unsigned long)&bad), long(-EINVAL));
    kd_key_entry missing = {3, 0, 0};
    CHECK_EQ(ioctl(t1, KDIOC_GET_KEY_ENTRY, (unsigned long)&missing), 0l);
    CHECK_EQ(missing.value, 0x027F);
    // LED flags: caps lock on shows on the keyboard's LED state, then off again.
    CHECK_EQ(ioctl(t1, KDIOC_SET_LED_FLAGS, 0x08), long(-EINVAL));
    CHECK_EQ(ioctl(t1, KDIOC_SET_LED_FLAGS, 0x04), 0l);
    unsigned char leds = 0;
    CHECK_EQ(ioctl(t1, KDIOC_GET_LED_FLAGS, (unsigned long)&leds), 0l);
    CHECK_EQ(leds, 0x04);
    old_timespec32 pause = {0, 50000000};
    nanosleep(&pause, nullptr);
    CHECK_EQ(ioctl(t1, KDIOC_GET_LEDS, (unsigned long)&leds), 0l);
    printf("vtkbd: leds %02x\n", leds);
    CHECK_EQ(leds & 7, 4);
    CHECK_EQ(ioctl(t1, KDIOC_SET_LED_FLAGS, 0), 0l);
    // The font: 8 x 16, 256 glyphs, 'A' in a 32-row slot.
    static unsigned char font[512 * 32 * 8];
    kd_font_op op = {KD_FONT_OP_GET, 0, 64, 128, 512, font};
    CHECK_EQ(ioctl(t1, KDIOC_FONT_OP, (unsigned long)&op), 0l);
    printf("vtkbd: font %ux%u, %u glyphs\n", op.width, op.height, op.charcount);
    CHECK(op.width == 8 && op.height == 16 && op.charcount == 256);
    show_bytes("glyph 41", font + 0x41 * 32, 16);
    const unsigned char want_a[16] = {0, 0, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0};
    CHECK_EQ(memcmp(font + 0x41 * 32, want_a, 16), 0);
    kd_font_op wide = {KD_FONT_OP_SET, 0, 65, 16, 256, font};
    CHECK_EQ(ioctl(t1, KDIOC_FONT_OP, (unsigned long)&wide), long(-EINVAL));

    check_case("refused VT arguments");
    CHECK_EQ(ioctl(t1, VTIOC_ACTIVATE, 0), long(-ENXIO));
    CHECK_EQ(ioctl(t1, VTIOC_ACTIVATE, 64), long(-ENXIO));
    CHECK_EQ(ioctl(t1, VTIOC_DEALLOCATE, 1), long(-EBUSY));
    vt_event ev = {0x10, 0, 0, {0, 0, 0, 0}};
    CHECK_EQ(ioctl(t1, VTIOC_WAIT_EVENT, (unsigned long)&ev), long(-EINVAL));
    vt_switch_mode badmode = {2, 0, SIGUSR1_, SIGUSR2_, 0};
    CHECK_EQ(ioctl(t1, VTIOC_SET_MODE, (unsigned long)&badmode), long(-EINVAL));
    CHECK_EQ(ioctl(t1, VTIOC_RELEASE_DISPLAY, 2), long(-EINVAL));

    check_case("graphics mode");
    CHECK_EQ(ioctl(t1, KDIOC_SET_MODE, KD_GRAPHICS), 0l);
    CHECK_EQ(ioctl(t1, KDIOC_GET_MODE, (unsigned long)&mode), 0l);
    CHECK_EQ(mode, 1u);
    // Held for a screenshot; console text written meanwhile is not drawn.
    printf("vtkbd: graphics mode\n");
    CHECK_EQ(write(t1, text1, strlen(text1)), long(strlen(text1)));
    old_timespec32 hold = {0, 600000000};
    nanosleep(&hold, nullptr);
    CHECK_EQ(ioctl(t1, KDIOC_SET_MODE, KD_TEXT), 0l);
    CHECK_EQ(ioctl(t1, KDIOC_GET_MODE, (unsigned long)&mode), 0l);
    CHECK_EQ(mode, 0u);

    check_case("medium raw and raw keys");
    CHECK_EQ(ioctl(t1, KDIOC_SET_KBD_MODE, KD_KBD_MEDIUMRAW), 0l);
    CHECK_EQ(ioctl(t1, KDIOC_GET_KBD_MODE, (unsigned long)&kbmode), 0l);
    CHECK_EQ(kbmode, unsigned(KD_KBD_MEDIUMRAW));
    printf("vtkbd: medium raw\n");
    CHECK_EQ(read_n(t1, buf, 2), 2l);
    show_bytes("medium raw", buf, 2);
    CHECK(buf[0] == 0x1e && buf[1] == 0x9e);
    CHECK_EQ(ioctl(t1, KDIOC_SET_KBD_MODE, KD_KBD_RAW), 0l);
    CHECK_EQ(ioctl(t1, KDIOC_GET_KBD_MODE, (unsigned long)&kbmode), 0l);
    CHECK_EQ(kbmode, unsigned(KD_KBD_RAW));
    printf("vtkbd: raw\n");
    CHECK_EQ(read_n(t1, buf, 2), 2l);
    show_bytes("raw", buf, 2);
    CHECK(buf[0] == 0x1e && buf[1] == 0x9e);
    CHECK_EQ(ioctl(t1, KDIOC_SET_KBD_MODE, 7), long(-EINVAL));
    CHECK_EQ(ioctl(t1, KDIOC_SET_KBD_MODE, KD_KBD_UNICODE), 0l);

    check_case("cursor-key and line-feed modes");
    // The console asked for application cursor keys and line-feed mode: Up gives ESC O A and
    // Enter a carriage return and a line feed (both newlines after the input mapping).
    const char *modes = "\033[?1h\033[20h";
    CHECK_EQ(write(t1, modes, strlen(modes)), long(strlen(modes)));
    printf("vtkbd: cursor keys\n");
    CHECK_EQ(read_n(t1, buf, 5), 5l);
    show_bytes("cursor keys", buf, 5);
    CHECK_EQ(memcmp(buf, "\033OA\n\n", 5), 0);
    const char *normal = "\033[?1l\033[20l";
    CHECK_EQ(write(t1, normal, strlen(normal)), long(strlen(normal)));

    check_case("activation");
    CHECK_EQ(ioctl(t1, VTIOC_ACTIVATE, 3), 0l);
    CHECK_EQ(ioctl(t1, VTIOC_WAIT_ACTIVE, 3), 0l);
    CHECK_EQ(active_console(t1), 3l);
    CHECK_EQ(ioctl(t1, VTIOC_ACTIVATE, 1), 0l);
    CHECK_EQ(ioctl(t1, VTIOC_WAIT_ACTIVE, 1), 0l);
    CHECK_EQ(active_console(t1), 1l);

    check_case("selection and paste");
    // A word of the console's text selected by a click in its middle, then pasted into the tty
    // between the bracketed-paste markers the console asked for.
    const char *word = "\033[?2004h\033[20;1H\033[Kfoo-bar.baz";
    CHECK_EQ(write(t1, word, strlen(word)), long(strlen(word)));
    unsigned char sel[12] = {2};
    tiocvorel_selection click = {6, 20, 6, 20, SEL_WORD};
    memcpy(sel + 1, &click, sizeof click);
    CHECK_EQ(ioctl(t1, TIOCVOREL, (unsigned long)sel), 0l);
    unsigned char paste = 3;
    CHECK_EQ(ioctl(t1, TIOCVOREL, (unsigned long)&paste), 0l);
    unsigned char pasted[23];
    CHECK_EQ(read_n(t1, pasted, sizeof pasted), long(sizeof pasted));
    show_bytes("paste", pasted, sizeof pasted);
    CHECK_EQ(memcmp(pasted, "\033[200~foo-bar.baz\033[201~", sizeof pasted), 0);
    const char *plain = "\033[?2004l";
    CHECK_EQ(write(t1, plain, strlen(plain)), long(strlen(plain)));

    check_case("process-controlled switching");
    rt_sigaction_rec act = {};
    act.handler = reinterpret_cast<void *>(on_release);
    CHECK_EQ(rt_sigaction(SIGUSR1_, &act, nullptr), 0l);
    act.handler = reinterpret_cast<void *>(on_acquire);
    CHECK_EQ(rt_sigaction(SIGUSR2_, &act, nullptr), 0l);
    vt_switch_mode pm = {VT_PROCESS, 0, SIGUSR1_, SIGUSR2_, 0};
    CHECK_EQ(ioctl(t1, VTIOC_SET_MODE, (unsigned long)&pm), 0l);
    CHECK_EQ(ioctl(t2, VTIOC_SET_MODE, (unsigned long)&pm), 0l);
    vt_switch_mode got = {};
    CHECK_EQ(ioctl(t1, VTIOC_GET_MODE, (unsigned long)&got), 0l);
    CHECK(got.mode == VT_PROCESS && got.relsig == SIGUSR1_ && got.acqsig == SIGUSR2_);
    CHECK_EQ(ioctl(t1, VTIOC_RELEASE_DISPLAY, 2), 0l);
    CHECK_EQ(ioctl(t1, VTIOC_RELEASE_DISPLAY, 1), long(-EINVAL));
    CHECK_EQ(ioctl(t1, VTIOC_ACTIVATE, 2), 0l);
    for (int i = 0; i < 100 && !released; i++)
        nanosleep(&pause, nullptr);
    printf("vtkbd: release signal %d\n", int(released));
    CHECK_EQ(int(released), 1);
    CHECK_EQ(active_console(t1), 1l); // the switch waits for the release
    CHECK_EQ(ioctl(t1, VTIOC_RELEASE_DISPLAY, 1), 0l);
    CHECK_EQ(active_console(t1), 2l);
    for (int i = 0; i < 100 && !acquired; i++)
        nanosleep(&pause, nullptr);
    printf("vtkbd: acquire signal %d\n", int(acquired));
    CHECK_EQ(int(acquired), 1);
    CHECK_EQ(ioctl(t2, VTIOC_RELEASE_DISPLAY, VT_ACK_ACQUIRE), 0l);
    // Back to automatic switching and console 1.
    vt_switch_mode am = {VT_AUTO, 0, 0, 0, 0};
    CHECK_EQ(ioctl(t1, VTIOC_SET_MODE, (unsigned long)&am), 0l);
    CHECK_EQ(ioctl(t2, VTIOC_SET_MODE, (unsigned long)&am), 0l);
    CHECK_EQ(ioctl(t1, VTIOC_ACTIVATE, 1), 0l);
    CHECK_EQ(ioctl(t1, VTIOC_WAIT_ACTIVE, 1), 0l);
    CHECK_EQ(active_console(t1), 1l);
    CHECK_EQ(int(released), 1);

    check_case("Alt+F2");
    printf("vtkbd: waiting for Alt+F2\n");
    CHECK_EQ(ioctl(t1, VTIOC_WAIT_ACTIVE, 2), 0l);
    CHECK_EQ(active_console(t1), 2l);
    char active[16] = {};
    long fa = open("/sys/class/tty/tty0/active", O_RDONLY);
    CHECK(fa >= 0);
    long n = read(int(fa), active, sizeof active - 1);
    close(int(fa));
    CHECK(n > 0);
    printf("vtkbd: active %s", active);
    CHECK_STR(active, "tty2\n");
    // Console 2 stays on the screen for a screenshot.
    nanosleep(&hold, nullptr);
    check_case(nullptr);
    return check_summary("vtkbd");
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    long pid = fork();
    if (pid == 0)
        exit(child());
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    printf("vtkbd: child status %d\n", status);
    // With the child's consoles closed, console 2 in front and the selection moved there (a
    // pointer move on the foreground console), console 1 is not busy: freeing it answers 0,
    // and the first console is never freed.
    long f2 = open("/dev/tty2", O_RDWR | O_NOCTTY);
    CHECK(f2 >= 0);
    unsigned char point[12] = {2};
    tiocvorel_selection at = {1, 1, 1, 1, SEL_POINTER};
    memcpy(point + 1, &at, sizeof at);
    CHECK_EQ(ioctl(int(f2), TIOCVOREL, (unsigned long)point), 0l);
    long freed = ioctl(int(f2), VTIOC_DEALLOCATE, 1);
    printf("vtkbd: deallocate 1: %ld\n", freed);
    CHECK_EQ(freed, 0l);
    long f1 = open("/dev/tty1", O_RDWR | O_NOCTTY);
    CHECK(f1 >= 0);
    CHECK_EQ(write(int(f1), "tty1\r\n", 6), 6l);
    close(int(f1));
    close(int(f2));
    if (getpid() == 1)
        rt_power_off();
    return status;
}
