// A fixed picture on the framebuffer console, as /init: the cursor hidden, the screen cleared,
// 27 rows of printable text in every foreground colour (plain and bright) over every
// background colour, and on the bottom row 16 lines of pseudo-random 5-6-5 pixels written
// through /dev/fb0 (the top 8 lines any pixels, the bottom 8 pairs of two equal pixels, every
// 32nd word black).  Nothing on the screen depends on the boot's timing, so a screenshot taken
// while the program sleeps is the same from one kernel to the next whatever their speed.
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/time.h>

namespace {

constexpr unsigned COLS = 80, ROWS = 28, W = 640, FH = 16;

char row[COLS * 2 + 64];
unsigned short pixels[W * FH];

void sleep_ms(int ms)
{
    old_timespec32 t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

unsigned seed = 0x2545f491;
unsigned next_random()
{
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

} // namespace

int main(int, char **, char **)
{
    int tty = int(open("/dev/tty1", O_WRONLY));
    if (tty < 0) {
        printf("fb_picture: /dev/tty1: %d\n", tty);
        return 1;
    }
    write(tty, "\033[?25l\033[0m\033[2J\033[H", 17);
    for (unsigned r = 0; r < ROWS - 1; r++) {
        unsigned fg = r % 8, bg = (r / 2 + 3) % 8;
        bool bright = (r / 8) & 1;
        int n = snprintf(row, sizeof row, "\033[%s%u;4%um", bright ? "1;3" : "3", fg, bg);
        for (unsigned c = 0; c < COLS; c++)
            row[n++] = char('!' + (r * 11 + c * 7) % 94);
        // The next row starts at the first column without scrolling: the last row stays empty.
        if (r < ROWS - 2) {
            row[n++] = '\r';
            row[n++] = '\n';
        }
        write(tty, row, unsigned(n));
    }
    write(tty, "\033[0m", 4);

    for (unsigned y = 0; y < FH; y++)
        for (unsigned x = 0; x < W; x += 2) {
            unsigned v = next_random();
            unsigned short left = (unsigned short)v, right = (unsigned short)(v >> 8 ^ v << 5);
            if (y >= FH / 2)
                right = left;
            if ((x / 2) % 32 == 7)
                left = right = 0;
            pixels[y * W + x] = left;
            pixels[y * W + x + 1] = right;
        }
    int fb = int(open("/dev/fb0", O_RDWR));
    if (fb < 0) {
        printf("fb_picture: /dev/fb0: %d\n", fb);
        return 1;
    }
    long done = pwrite64(fb, pixels, sizeof pixels, (long long)(ROWS - 1) * FH * W * 2);
    printf("fb_picture: drawn, %ld bytes of pixels\n", done);
    sleep_ms(1000);
    printf("fb_picture: done\n");
    return 0;
}
