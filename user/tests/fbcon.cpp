// The framebuffer console from user space, as /init.  Each phase leaves the screen steady for
// a window in which the system test takes its screenshots, and prints what /dev/vcsa1 holds
// (size, cursor, then every row's cells as hex) so the test can render the screen itself:
//   1. the boot log as the kernel left it on console 1;
//   2. coloured text (ESC [31m, ESC [1;32m, ESC [44m) and 40 numbered lines written to
//      /dev/tty1, so the screen has scrolled; the cursor blinks;
//   3. the cursor hidden by ESC [?25l;
//   4. the cursor shown again by ESC [?25h and its blinking stopped through
//      /sys/class/graphics/fbcon/cursor_blink.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/time.h>

namespace {

unsigned char screen[4 + 2 * 80 * 64];

void sleep_ms(int ms)
{
    old_timespec32 t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

long now_ms()
{
    __kernel_timespec ts{};
    clock_gettime(1, &ts);
    return long(ts.tv_sec) * 1000 + long(ts.tv_nsec) / 1000000;
}

// Reads /dev/vcsa1 whole; the byte count or a negative error.
long read_vcsa()
{
    long fd = open("/dev/vcsa1", O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0, n;
    while ((n = read(int(fd), screen + len, sizeof screen - unsigned(len))) > 0)
        len += n;
    close(int(fd));
    return len;
}

void dump(const char *phase)
{
    long len = read_vcsa();
    if (len < 4) {
        printf("fbcon: %s: vcsa1 unreadable (%ld)\n", phase, len);
        return;
    }
    unsigned rows = screen[0], cols = screen[1];
    printf("fbcon: %s at %ld ms: vcsa %u %u %u %u\n", phase, now_ms(), rows, cols, screen[2], screen[3]);
    static const char hex[] = "0123456789abcdef";
    static char line[2 * 2 * 256 + 1];
    for (unsigned r = 0; r < rows && 4 + (r + 1) * cols * 2 <= unsigned(len); r++) {
        const unsigned char *p = screen + 4 + r * cols * 2;
        for (unsigned i = 0; i < cols * 2; i++) {
            line[2 * i] = hex[p[i] >> 4];
            line[2 * i + 1] = hex[p[i] & 15];
        }
        line[cols * 4] = 0;
        printf("fbcon: row %u %s\n", r, line);
    }
}

// Sleeps through a screenshot window, then says whether the screen stayed as dumped.
void window(const char *phase, int ms)
{
    static unsigned char before[sizeof screen];
    long len = read_vcsa();
    memcpy(before, screen, sizeof screen);
    sleep_ms(ms);
    long again = read_vcsa();
    bool steady = len == again && !memcmp(before, screen, unsigned(len > 0 ? len : 0));
    printf("fbcon: %s window ends at %ld ms, screen %s\n", phase, now_ms(), steady ? "steady" : "changed");
}

int tty = -1;
void put(const char *s) { write(tty, s, strlen(s)); }

long write_file(const char *path, const char *s)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(int(fd), s, strlen(s));
    close(int(fd));
    return n;
}

void read_file(const char *path, char *buf, unsigned size)
{
    buf[0] = 0;
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    long n = read(int(fd), buf, size - 1);
    close(int(fd));
    buf[n > 0 ? n : 0] = 0;
}

} // namespace

int main(int, char **, char **)
{
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    dump("boot");
    window("boot", 600);

    tty = int(open("/dev/tty1", O_WRONLY));
    if (tty < 0) {
        printf("fbcon: /dev/tty1: %d\n", tty);
        return 1;
    }
    char text[32];
    for (int i = 1; i <= 40; i++) {
        snprintf(text, sizeof text, "line %d\r\n", i);
        put(text);
    }
    put("\033[31mred\033[0m \033[1;32mbright green\033[0m \033[44mblue ground\033[0m AH\r\n");
    char blink[16];
    read_file("/sys/class/graphics/fbcon/cursor_blink", blink, sizeof blink);
    printf("fbcon: cursor_blink %s", blink);
    dump("text");
    window("text", 1000);

    put("\033[?25l");
    dump("hidden");
    window("hidden", 600);

    put("\033[?25h");
    printf("fbcon: cursor_blink write %ld\n", write_file("/sys/class/graphics/fbcon/cursor_blink", "0\n"));
    read_file("/sys/class/graphics/fbcon/cursor_blink", blink, sizeof blink);
    printf("fbcon: cursor_blink %s", blink);
    dump("steady");
    window("steady", 1000);
    printf("fbcon: done\n");
    return 0;
}
