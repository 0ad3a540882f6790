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
#include <uapi/vorel/fcntl.h>

namespace {

constexpr unsigned TIOCGWINSZ_ = 0x40087468, TIOCSWINSZ_ = 0x80087467;
constexpr int SEEK_END_ = 2;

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

    check_case("sysfs");
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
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
