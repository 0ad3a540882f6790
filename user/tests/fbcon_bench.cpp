// The framebuffer console benchmark's /init: writes to /dev/tty1 either screens of printable
// bytes, each 27 rows of 80 followed by a cursor-home sequence so that nothing scrolls
// ("chars K"), or lines of 80 printable bytes on the bottom row, each followed by a newline
// that scrolls the whole 80x28 screen ("lines K").  Each is counted in the program (see
// bench_count.h) over K and 4K writes after a warm-up: a round is one screen or one line.  The
// texts are made before the counted loops, in two versions that differ at every cell, written
// in turn, so the loops count only the writes: the terminal's write path, the parser, the
// drawing, and the interrupts that fall in them (the retrace's conversion of what was drawn
// and the timer ticks).
#include "bench_count.h"

#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/fcntl.h>

namespace {

constexpr unsigned COLS = 80, ROWS = 27;
constexpr unsigned SCREEN = COLS * ROWS + 3; // the text and "\033[H"
constexpr unsigned LINE = COLS + 2;          // the text and "\r\n"

char screens[2][SCREEN];
char lines[2][LINE];
int tty = -1;

long number(const char *c)
{
    long n = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        n = n * 10 + (*c - '0');
    return n;
}

char printable(unsigned k) { return char('!' + k % 90); }

// Writes rounds of the two versions of text in turn between the span's reads; a short or
// failed write counts as a failure.  The turn goes on from one call to the next (the warm-up,
// the K and the 4K rounds), so that every round changes every cell whatever the counts.
template <unsigned N> long write_rounds(long rounds, bench_count::span &s, const char (&text)[2][N])
{
    static unsigned version;
    long failed = 0;
    s.start();
    for (long i = 0; i < rounds; i++, version ^= 1)
        if (write(tty, text[version], N) != long(N))
            failed++;
    s.stop();
    return failed;
}

long screen_rounds(long rounds, bench_count::span &s) { return write_rounds(rounds, s, screens); }
long line_rounds(long rounds, bench_count::span &s) { return write_rounds(rounds, s, lines); }

} // namespace

int main(int argc, char **argv, char **)
{
    bool by_lines = argc > 1 && !strcmp(argv[1], "lines");
    long k = argc > 2 ? number(argv[2]) : 8;
    tty = int(open("/dev/tty1", O_WRONLY));
    if (tty < 0) {
        printf("fbcon_bench: /dev/tty1: %d\n", tty);
        return 1;
    }
    for (unsigned v = 0; v < 2; v++) {
        for (unsigned c = 0; c < COLS * ROWS; c++)
            screens[v][c] = printable(c + v);
        memcpy(screens[v] + COLS * ROWS, "\033[H", 3);
        for (unsigned c = 0; c < COLS; c++)
            lines[v][c] = printable(c + 13 * v);
        memcpy(lines[v] + COLS, "\r\n", 2);
    }
    // A screen full of text that differs from row to row, the cursor on the bottom row.
    write(tty, "\033[2J\033[H", 7);
    write(tty, screens[1], COLS * ROWS);
    long failed = by_lines ? bench_count::run("fbcon_bench", "lines", k, line_rounds)
                           : bench_count::run("fbcon_bench", "chars", k, screen_rounds);
    return failed ? 1 : 0;
}
