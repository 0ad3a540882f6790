// The virtual consoles from user space, run as /init on the console: reads back what the
// kernel printed on console 1 at boot, writes text with escape sequences to /dev/tty1 and reads
// the screen through /dev/vcs1, /dev/vcsu1 and /dev/vcsa1, resizes the console with
// TIOCSWINSZ and reads the console's places in sysfs.  Powers off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/kd.h>
#include <uapi/vorel/poll.h>

namespace {

constexpr unsigned TIOCGWINSZ_ = 0x40087468, TIOCSWINSZ_ = 0x80087467;
constexpr int SEEK_END_ = 2;
constexpr unsigned long TCGETS_ = 0x402C7413, TCSETS_ = 0x802C7414;
constexpr unsigned OPOST_ = 0x1;
constexpr int SIGIO_ = 29, POLL_PRI_ = 5, POLL_HUP_ = 6;

struct termios_ {
    unsigned c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line, c_cc[19];
    unsigned c_ispeed, c_ospeed;
};

struct winsize_ {
    unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};

int tty = -1, vcs = -1, vcsu = -1, vcsa = -1;

void put(const char *s) { write(tty, s, strlen(s)); }
// Default attributes, blank screen, cursor home.
void reset_screen() { put("\033[0m\033[2J\033[H"); }

// Cell n of row 0 as (attribute, glyph) from the attribute form (big-endian: attribute first).
void cell(unsigned n, unsigned char *attr, unsigned char *glyph)
{
    unsigned char b[2] = {0, 0};
    pread64(vcsa, b, 2, 4 + 2 * n);
    *attr = b[0];
    *glyph = b[1];
}

unsigned code_point(unsigned n)
{
    unsigned v = 0;
    pread64(vcsu, &v, 4, 4ll * n);
    return v;
}

unsigned char glyph(unsigned n)
{
    unsigned char g = 0;
    pread64(vcs, &g, 1, n);
    return g;
}

// The special tty ioctl with a subcommand byte (and the byte after it): its result.
long special(int fd, unsigned char sub, unsigned char arg = 0)
{
    unsigned char b[8] = {sub, arg};
    return ioctl(fd, TIOCVOREL, (unsigned long)b);
}

// The poll bits of fd asked for with POLLPRI, without waiting.
short poll_now(int fd)
{
    pollfd p = {fd, short(POLLIN | POLLPRI), 0};
    return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// A pending SIGIO taken without waiting: its code and band, or code 0 when none came.
void take_sigio(int *code, long *band)
{
    rt_sigset io = {};
    io.sig[(SIGIO_ - 1) / 32] = 1ul << ((SIGIO_ - 1) % 32);
    __kernel_timespec zero = {0, 0};
    rt_siginfo info = {};
    *code = rt_sigtimedwait(&io, &info, &zero) == SIGIO_ ? info.si_code : 0;
    *band = info.si_timerid;
}

bool contains(const char *hay, unsigned long n, const char *needle)
{
    unsigned long len = strlen(needle);
    for (unsigned long i = 0; i + len <= n; i++)
        if (!memcmp(hay + i, needle, len))
            return true;
    return false;
}

bool read_text(const char *path, char *buf, unsigned long size)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    long n = read(int(fd), buf, size - 1);
    close(int(fd));
    if (n < 0)
        return false;
    buf[n] = 0;
    return true;
}

} // namespace

int main(int, char **, char **)
{
    check_case("boot text of console 1");
    vcs = int(open("/dev/vcs1", O_RDWR));
    CHECK(vcs >= 0);
    {
        static char screen[80 * 25 + 1];
        CHECK_EQ(pread64(vcs, screen, 80 * 25, 0), 80l * 25);
        // The last two rows that hold text, trailing blanks cut.
        int shown = 0;
        for (int r = 24; r >= 0 && shown < 2; r--) {
            char row[81];
            memcpy(row, screen + r * 80, 80);
            int len = 80;
            while (len > 0 && (row[len - 1] == ' ' || row[len - 1] == 0))
                len--;
            if (!len)
                continue;
            row[len] = 0;
            printf("vt: boot row %d: <%s>\n", shown, row);
            shown++;
        }
        CHECK_EQ(shown, 2);
    }

    tty = int(open("/dev/tty1", O_RDWR | O_NOCTTY));
    CHECK(tty >= 0);
    vcsu = int(open("/dev/vcsu1", O_RDWR));
    vcsa = int(open("/dev/vcsa1", O_RDWR));
    CHECK(vcsu >= 0);
    CHECK(vcsa >= 0);

    check_case("colours");
    reset_screen();
    put("\033[31mR\033[1;32mG\033[0;44mB");
    {
        unsigned char hdr[4] = {};
        CHECK_EQ(pread64(vcsa, hdr, 4, 0), 4l);
        CHECK_EQ(hdr[0], 25);
        CHECK_EQ(hdr[1], 80);
        CHECK_EQ(hdr[2], 3);
        CHECK_EQ(hdr[3], 0);
        unsigned char a, g;
        cell(0, &a, &g);
        CHECK_EQ(a, 0x04);
        CHECK_EQ(g, 'R');
        cell(1, &a, &g);
        CHECK_EQ(a, 0x0a);
        CHECK_EQ(g, 'G');
        cell(2, &a, &g);
        CHECK_EQ(a, 0x17);
        CHECK_EQ(g, 'B');
    }

    check_case("UTF-8");
    reset_screen();
    put("\xc3\xa9");
    CHECK_EQ(code_point(0), 0xe9u);
    CHECK_EQ(glyph(0), 0x82);
    reset_screen();
    put("\xc3\x28");
    CHECK_EQ(code_point(0), 0xfffdu);
    CHECK_EQ(code_point(1), unsigned('('));
    reset_screen();
    put("\xe0\x80\x80\xed\xa0\x80x");
    CHECK_EQ(code_point(0), 0xfffdu);
    CHECK_EQ(code_point(1), 0xfffdu);
    CHECK_EQ(code_point(2), unsigned('x'));

    check_case("extended colours");
    reset_screen();
    put("\033[38;2;255;0;0mZ\033[0m\033[38;5;244mx");
    {
        unsigned char a, g;
        cell(0, &a, &g);
        CHECK_EQ(a, 0x0c);
        CHECK_EQ(g, 'Z');
        cell(1, &a, &g);
        CHECK_EQ(a, 0x07);
        CHECK_EQ(g, 'x');
    }

    check_case("autowrap off");
    reset_screen();
    put("\033[?7l");
    {
        char line[86];
        memset(line, 'a', 84);
        line[84] = 'Z';
        line[85] = 0;
        put(line);
        CHECK_EQ(glyph(78), 'a');
        CHECK_EQ(glyph(79), 'Z');
        CHECK_EQ(glyph(80), ' ');
        unsigned char hdr[4] = {};
        pread64(vcsa, hdr, 4, 0);
        CHECK_EQ(hdr[2], 79);
        CHECK_EQ(hdr[3], 0);
    }
    put("\033[?7h");

    check_case("screen alignment");
    reset_screen();
    put("\033#8");
    {
        static char screen[80 * 25];
        CHECK_EQ(pread64(vcs, screen, sizeof(screen), 0), long(sizeof(screen)));
        int not_e = 0;
        for (char c : screen)
            not_e += c != 'E';
        CHECK_EQ(not_e, 0);
    }

    check_case("screen device errors");
    {
        unsigned v;
        CHECK_EQ(pread64(vcsu, &v, 4, 2), -long(EINVAL));
        CHECK_EQ(pwrite64(vcsu, &v, 4, 0), -long(EOPNOTSUPP));
        CHECK_EQ(open("/dev/vcs192", O_RDONLY), -long(EOPNOTSUPP));
    }

    check_case("partial cells and the end of the screen");
    reset_screen();
    put("ab");
    {
        // Three bytes at 4: the first cell whole, then the attribute of the second.
        CHECK_EQ(pwrite64(vcsa, "\x1f" "A" "\x2e", 3, 4), 3l);
        unsigned char a, g;
        cell(0, &a, &g);
        CHECK_EQ(a, 0x1f);
        CHECK_EQ(g, 'A');
        cell(1, &a, &g);
        CHECK_EQ(a, 0x2e);
        CHECK_EQ(g, 'b');
        // A single byte at an odd position replaces the glyph only.
        CHECK_EQ(pwrite64(vcsa, "C", 1, 7), 1l);
        cell(1, &a, &g);
        CHECK_EQ(a, 0x2e);
        CHECK_EQ(g, 'C');
        char buf[8];
        CHECK_EQ(pread64(vcs, buf, sizeof(buf), 80 * 25), 0l);
        CHECK_EQ(pread64(vcs, buf, sizeof(buf), 80 * 25 - 3), 3l);
        CHECK_EQ(pwrite64(vcs, "x", 1, 80 * 25 + 1), -long(EINVAL));
        CHECK_EQ(pread64(vcsa, buf, 3, 4 + 2 * 80 * 25 - 1), 1l);
    }

    check_case("resize to 300 columns");
    reset_screen();
    {
        winsize_ ws = {25, 300, 0, 0};
        CHECK_EQ(ioctl(tty, TIOCSWINSZ_, (unsigned long)&ws), 0l);
        put("\033[1;251H\tT");
        CHECK_EQ(glyph(299), 'T');
        unsigned char hdr[4] = {};
        CHECK_EQ(pread64(vcsa, hdr, 4, 0), 4l);
        CHECK_EQ(hdr[0], 25);
        CHECK_EQ(hdr[1], 255);
        CHECK_EQ(lseek(vcsa, 0, SEEK_END_), 4l + 2 * 25 * 300);
        CHECK_EQ(lseek(vcs, 0, SEEK_END_), 25l * 300);
        // A read from an odd position (a cell's glyph byte) across the device's 4096-byte
        // passes, ending on a cell boundary: every byte asked for, with the glyph 'T' of cell 299
        // where it belongs.
        static unsigned char big[9001];
        CHECK_EQ(pread64(vcsa, big, sizeof big, 5), long(sizeof big));
        CHECK_EQ(big[4 + 2 * 299 + 1 - 5], 'T');

        winsize_ bad = {25, 0x8000, 0, 0};
        CHECK_EQ(ioctl(tty, TIOCSWINSZ_, (unsigned long)&bad), -long(EINVAL));
        winsize_ huge = {0x7fff, 0x7fff, 0, 0};
        CHECK_EQ(ioctl(tty, TIOCSWINSZ_, (unsigned long)&huge), -long(EINVAL));
        winsize_ now = {};
        CHECK_EQ(ioctl(tty, TIOCGWINSZ_, (unsigned long)&now), 0l);
        CHECK_EQ(now.ws_col, 300);
        CHECK_EQ(now.ws_row, 25);
        winsize_ back = {25, 80, 0, 0};
        CHECK_EQ(ioctl(tty, TIOCSWINSZ_, (unsigned long)&back), 0l);
        CHECK_EQ(lseek(vcs, 0, SEEK_END_), 80l * 25);
    }


    check_case("Unicode tables");
    reset_screen();
    // A Devanagari nukta after 'a' takes no cell; Greek alpha with an acute accent is
    // recomposed into U+0386; U+1AFF0 takes two cells; L with stroke, not in the font, shows
    // as its fallback 'L'.
    put("a\xe0\xa4\xbc" "b" "\xce\x91\xcc\x81" "\xf0\x9a\xbf\xb0" "c" "\xc5\x81");
    CHECK_EQ(code_point(0), unsigned('a'));
    CHECK_EQ(code_point(1), unsigned('b'));
    CHECK_EQ(code_point(2), 0x386u);
    CHECK_EQ(code_point(3), 0x1aff0u);
    CHECK_EQ(code_point(4), 0x200bu);
    CHECK_EQ(code_point(5), unsigned('c'));
    CHECK_EQ(code_point(6), 0x141u);
    CHECK_EQ(glyph(6), 'L');
    printf("vt: nukta, alpha with tonos, wide U+1AFF0, L with stroke: %x %x %x %x %x %x %x, glyph '%c'\n",
           code_point(0), code_point(1), code_point(2), code_point(3), code_point(4), code_point(5),
           code_point(6), glyph(6));

    check_case("screen device poll and SIGIO");
    {
        int pa = int(open("/dev/vcsa1", O_RDONLY));
        CHECK(pa >= 0);
        // The first poll reports an update; a read takes it; a write to the console brings it
        // back.
        short first = poll_now(pa);
        CHECK_EQ(first, short(POLLIN | POLLPRI));
        unsigned char hdr[4];
        CHECK_EQ(read(pa, hdr, 4), 4l);
        CHECK_EQ(poll_now(pa), short(POLLIN));
        put("u");
        CHECK_EQ(poll_now(pa), short(POLLIN | POLLPRI));
        // SIGIO with the priority band for an update of the console.
        rt_sigset io = {}, old = {};
        io.sig[(SIGIO_ - 1) / 32] = 1ul << ((SIGIO_ - 1) % 32);
        CHECK_EQ(rt_sigprocmask(SIG_BLOCK, &io, &old), 0l);
        CHECK_EQ(fcntl(pa, F_SETOWN, (unsigned long)getpid()), 0l);
        CHECK_EQ(fcntl(pa, F_SET_SIGNAL, SIGIO_), 0l); // named, so the reason and band come with it
        CHECK_EQ(fcntl(pa, F_SETFL, O_ASYNC_IO), 0l);
        int code = 0;
        long band = 0;
        take_sigio(&code, &band);
        CHECK_EQ(code, 0);
        put("v");
        take_sigio(&code, &band);
        CHECK_EQ(code, POLL_PRI_);
        CHECK_EQ(band, long(POLLPRI | POLLRDBAND));
        printf("vt: vcsa1 poll %x, after a read %x; SIGIO code %d band %lx after a write\n", unsigned(first),
               unsigned(POLLIN), code, band);
        // Console 2's devices: an update of console 1 does not reach them; deallocating console
        // 2 gives the hang-up band and error.
        long t2 = open("/dev/tty2", O_RDWR | O_NOCTTY);
        CHECK(t2 >= 0);
        close(int(t2));
        int pa2 = int(open("/dev/vcsa2", O_RDONLY));
        CHECK(pa2 >= 0);
        CHECK_EQ(fcntl(pa2, F_SETOWN, (unsigned long)getpid()), 0l);
        CHECK_EQ(fcntl(pa2, F_SET_SIGNAL, SIGIO_), 0l);
        CHECK_EQ(fcntl(pa2, F_SETFL, O_ASYNC_IO), 0l);
        CHECK_EQ(read(pa2, hdr, 4), 4l);
        put("w");
        CHECK_EQ(poll_now(pa2), short(POLLIN));
        take_sigio(&code, &band);
        CHECK_EQ(code, POLL_PRI_); // console 1's file
        take_sigio(&code, &band);
        CHECK_EQ(code, 0);
        // The closed tty2 lets go of console 2 from the system workqueue: until that has run the
        // console is still in use and deallocating it is refused.
        const old_timespec32 ms = {0, 1000000};
        long freed = -long(EBUSY);
        for (int i = 0; i < 1000 && freed == -long(EBUSY); ++i) {
            freed = ioctl(tty, VTIOC_DEALLOCATE, 2);
            if (freed == -long(EBUSY))
                nanosleep(&ms, nullptr);
        }
        CHECK_EQ(freed, 0l);
        short gone = poll_now(pa2);
        CHECK_EQ(gone, short(POLLIN | POLLERR | POLLHUP));
        take_sigio(&code, &band);
        CHECK_EQ(code, POLL_HUP_);
        CHECK_EQ(band, long(POLLERR | POLLHUP));
        CHECK_EQ(read(pa2, hdr, 4), -long(ENXIO));
        printf("vt: vcsa2 after console 2 was freed: poll %x, SIGIO code %d band %lx\n", unsigned(gone), code,
               band);
        close(pa2);
        close(pa);
        CHECK_EQ(rt_sigprocmask(SIG_SETMASK, &old, nullptr), 0l);
    }

    check_case("kernel messages on another console");
    {
        long t3 = open("/dev/tty3", O_RDWR | O_NOCTTY);
        CHECK(t3 >= 0);
        CHECK_EQ(special(tty, 11, 3), 0l);
        unsigned char target[8] = {17};
        CHECK_EQ(ioctl(tty, TIOCVOREL, (unsigned long)target), 0l);
        CHECK_EQ(target[0], 3);
        long kmsg = open("/dev/kmsg", O_WRONLY);
        CHECK(kmsg >= 0);
        const char msg[] = "<4>vt-test: to console 3\n";
        CHECK_EQ(write(int(kmsg), msg, sizeof(msg) - 1), long(sizeof(msg) - 1));
        CHECK_EQ(special(tty, 11, 0), 0l);
        const char msg1[] = "<4>vt-test: to the foreground\n";
        CHECK_EQ(write(int(kmsg), msg1, sizeof(msg1) - 1), long(sizeof(msg1) - 1));
        close(int(kmsg));
        static char screen3[80 * 25 + 1], screen1[80 * 25 + 1];
        long v3 = open("/dev/vcs3", O_RDONLY);
        CHECK(v3 >= 0);
        CHECK_EQ(pread64(int(v3), screen3, 80 * 25, 0), 80l * 25);
        close(int(v3));
        CHECK_EQ(pread64(vcs, screen1, 80 * 25, 0), 80l * 25);
        bool on3 = contains(screen3, 80 * 25, "vt-test: to console 3");
        bool fg_on3 = contains(screen3, 80 * 25, "vt-test: to the foreground");
        bool on1 = contains(screen1, 80 * 25, "vt-test: to the foreground");
        bool three_on1 = contains(screen1, 80 * 25, "vt-test: to console 3");
        CHECK(on3);
        CHECK(!fg_on3);
        CHECK(on1);
        CHECK(!three_on1);
        printf("vt: kernel message target 3: on console 3 %s, on console 1 %s; target 0: on console 1 %s\n",
               on3 ? "yes" : "no", three_on1 ? "yes" : "no", on1 ? "yes" : "no");
        close(int(t3));
    }

    check_case("console settings from escape sequences");
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    {
        // The console's own work (switching, unblanking, the LEDs) runs soon after the write.
        const old_timespec32 settle = {0, 20000000};
        long t2 = open("/dev/tty2", O_RDWR | O_NOCTTY);
        CHECK(t2 >= 0);
        char buf[64];
        // Switch to console 2, then back to the previous console.
        put("\033[12;2]");
        CHECK_EQ(ioctl(tty, VTIOC_WAIT_ACTIVE, 2), 0l);
        CHECK(read_text("/sys/class/tty/tty0/active", buf, sizeof(buf)));
        CHECK_STR(buf, "tty2\n");
        CHECK_EQ(special(tty, 12), 1l);
        put("\033[15]");
        CHECK_EQ(ioctl(tty, VTIOC_WAIT_ACTIVE, 1), 0l);
        CHECK(read_text("/sys/class/tty/tty0/active", buf, sizeof(buf)));
        CHECK_STR(buf, "tty1\n");
        // Blank now: the escape sequence's poke is then ignored, and only an explicit unblank
        // brings the screen back.
        CHECK_EQ(special(tty, 14), 0l);
        long blanked = special(tty, 15);
        CHECK_EQ(blanked, 1l);
        put("\033[13]");
        nanosleep(&settle, nullptr);
        long poked = special(tty, 15);
        CHECK_EQ(poked, 1l);
        CHECK_EQ(special(tty, 4), 0l);
        long unblanked = special(tty, 15);
        CHECK_EQ(unblanked, 0l);
        printf("vt: switched to tty2 and back; blanked %ld, after ESC [13] %ld, unblanked %ld\n", blanked, poked,
               unblanked);
        // The blanking interval in minutes, read back in seconds.
        put("\033[9;3]");
        CHECK(read_text("/sys/module/kernel/parameters/consoleblank", buf, sizeof(buf)));
        CHECK_STR(buf, "180\n");
        put("\033[9;0]");
        CHECK(read_text("/sys/module/kernel/parameters/consoleblank", buf, sizeof(buf)));
        CHECK_STR(buf, "0\n");
        // LEDs shown instead of the lock states: scroll lock (1), caps lock (3 shows 4), none.
        const struct {
            const char *seq;
            unsigned char leds;
        } led_cases[] = {{"\033[1q", 1}, {"\033[3q", 4}, {"\033[4q", 4}, {"\033[0q", 0}};
        for (const auto &c : led_cases) {
            unsigned char leds = 0xff;
            put(c.seq);
            nanosleep(&settle, nullptr);
            CHECK_EQ(ioctl(tty, KDIOC_GET_LEDS, (unsigned long)&leds), 0l);
            CHECK_EQ(leds, c.leds);
        }
        // Line-feed mode: a bare line feed also returns the carriage (output processing off, so
        // the line discipline adds no carriage return of its own).
        termios_ tio = {}, raw;
        CHECK_EQ(ioctl(tty, TCGETS_, (unsigned long)&tio), 0l);
        raw = tio;
        raw.c_oflag &= ~OPOST_;
        CHECK_EQ(ioctl(tty, TCSETS_, (unsigned long)&raw), 0l);
        reset_screen();
        put("ab\ncd\033[20h\nef\033[20l");
        CHECK_EQ(glyph(80 + 2), 'c');
        CHECK_EQ(glyph(160), 'e');
        CHECK_EQ(ioctl(tty, TCSETS_, (unsigned long)&tio), 0l);
        close(int(t2));
    }

    check_case("sysfs");
    {
        char buf[64];
        CHECK(read_text("/sys/class/vtconsole/vtcon0/name", buf, sizeof(buf)));
        CHECK_STR(buf, "(S) dummy device\n");
        CHECK(read_text("/sys/class/vtconsole/vtcon0/bind", buf, sizeof(buf)));
        CHECK_STR(buf, "1\n");
        // The boot back end cannot be unbound: the write is taken and nothing changes.
        long fd = open("/sys/class/vtconsole/vtcon0/bind", O_WRONLY);
        CHECK(fd >= 0);
        CHECK_EQ(write(int(fd), "0\n", 2), 2l);
        close(int(fd));
        CHECK(read_text("/sys/class/vtconsole/vtcon0/bind", buf, sizeof(buf)));
        CHECK_STR(buf, "1\n");
        CHECK(read_text("/sys/class/tty/tty0/active", buf, sizeof(buf)));
        CHECK_STR(buf, "tty1\n");
    }

    check_case(nullptr);
    int result = check_summary("vt");
    if (getpid() == 1)
        rt_power_off();
    return result;
}
