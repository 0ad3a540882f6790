// The framebuffer console benchmark's /init: writes to /dev/tty1 either N screens of printable
// bytes, each 27 rows of 80 followed by a cursor-home sequence so that nothing scrolls
// ("chars N"), or N lines of 80 distinct printable bytes on the bottom row, each followed by a
// newline that scrolls the whole 80x28 screen ("lines N").  Boots with N and 2N give the
// guest instructions of one screen or one line as their difference over N.
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/fcntl.h>

namespace {

char buf[80 * 27 + 8];

long number(const char *c)
{
    long n = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        n = n * 10 + (*c - '0');
    return n;
}

} // namespace

int main(int argc, char **argv, char **)
{
    bool lines = argc > 1 && !strcmp(argv[1], "lines");
    long n = argc > 2 ? number(argv[2]) : 10;
    int tty = int(open("/dev/tty1", O_WRONLY));
    if (tty < 0) {
        printf("fbcon_bench: /dev/tty1: %d\n", tty);
        return 1;
    }
    // A screen full of text that differs from row to row, the cursor on the bottom row.
    write(tty, "\033[2J\033[H", 7);
    for (unsigned r = 0; r < 27; r++)
        for (unsigned c = 0; c < 80; c++)
            buf[r * 80 + c] = char('!' + (r * 7 + c) % 90);
    write(tty, buf, 80 * 27);
    for (long i = 0; i < n; i++) {
        if (lines) {
            for (unsigned c = 0; c < 80; c++)
                buf[c] = char('!' + (unsigned(i) * 13 + c) % 90);
            buf[80] = '\r';
            buf[81] = '\n';
            write(tty, buf, 82);
        } else {
            for (unsigned k = 0; k < 80 * 27; k++)
                buf[k] = char('!' + (unsigned(i) + k) % 90);
            memcpy(buf + 80 * 27, "\033[H", 3);
            write(tty, buf, 80 * 27 + 3);
        }
    }
    printf("fbcon_bench: %s %ld\n", lines ? "lines" : "chars", n);
    return 0;
}
