// The retrace's conversion on the console, as /init with the boot log still on the screen:
// while a program holds /dev/fb0 mapped the retrace converts the whole shadow buffer at every
// field, whatever was drawn.  The program spins on the time base for the time of K fields, once
// without the mapping (nothing is drawn, the cursor is hidden: no conversion) and once with it,
// counting its own loop's rounds; the rounds the conversions took away, at the loop's own cost
// per round, are the conversions' instructions, and /proc/interrupts says how many fields
// there were (two display interrupts each).  "convert" measures the boot log's screen, "black"
// the same screen cleared.  Each is counted over K and 4K fields after a warm-up and printed as
//   "vifb_bench: counted MODE N rounds, F failed, I guest instructions"
// with I scaled to exactly N conversions (F counts spans that saw no conversion or a
// conversion without the mapping).
#include "bench_count.h"

#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/mman.h>

namespace {

// Time-base ticks of one NTSC interlaced field: 262.5 lines of 3861 ticks.
constexpr unsigned long FIELD_TICKS = 3861ul * 525 / 2;
constexpr unsigned long SCREEN_BYTES = 640 * 448 * 2;

char text[8192];

long number(const char *c)
{
    long n = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        n = n * 10 + (*c - '0');
    return n;
}

// The count of the interrupt line named name in /proc/interrupts (-1 when absent).
long interrupts_of(const char *name)
{
    long fd = open("/proc/interrupts", O_RDONLY);
    if (fd < 0)
        return -1;
    long len = 0, n;
    while ((n = read(int(fd), text + len, sizeof text - 1 - unsigned(len))) > 0)
        len += n;
    close(int(fd));
    text[len] = 0;
    char *at = strstr(text, name);
    if (!at)
        return -1;
    char *line = at;
    while (line > text && line[-1] != '\n')
        line--;
    char *colon = strchr(line, ':');
    if (!colon || colon > at)
        return -1;
    char *p = colon + 1;
    while (*p == ' ')
        p++;
    return number(p);
}

// n / d by shift and subtract: the runtime has no 64-bit division.
unsigned long long div64(unsigned long long n, unsigned long d)
{
    unsigned long long q = 0, r = 0;
    for (int i = 63; i >= 0; i--) {
        r = r << 1 | ((n >> i) & 1);
        if (r >= d) {
            r -= d;
            q |= 1ull << i;
        }
    }
    return q;
}

struct span_result {
    unsigned long rounds, fields;
};

// Spins for the ticks of the given fields, counting the loop's rounds.
span_result spin(unsigned long fields)
{
    long before = interrupts_of("gcn-vifb");
    unsigned long target = fields * FIELD_TICKS, rounds = 0;
    unsigned start = bench_count::read_tbl();
    while (bench_count::read_tbl() - start < target)
        rounds++;
    long after = interrupts_of("gcn-vifb");
    return {rounds, before >= 0 && after >= before ? unsigned(after - before) / 2 : 0};
}

// One counted span of k fields: without the mapping, then with it.
void count(const char *mode, unsigned long k, int fb, long *failed)
{
    span_result idle = spin(k);
    long map = mmap(nullptr, SCREEN_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
    if (map < 0 && map > -4096) {
        printf("vifb_bench: mmap: %ld\n", map);
        (*failed)++;
        return;
    }
    span_result busy = spin(k);
    munmap(reinterpret_cast<void *>(map), SCREEN_BYTES);
    unsigned long total = k * FIELD_TICKS * bench_count::instructions_per_tick;
    // The loop's own cost per round, from the span without conversions.
    unsigned long long lost = idle.rounds > busy.rounds ? idle.rounds - busy.rounds : 0;
    unsigned long long instr = idle.rounds ? div64(lost * total, idle.rounds) : 0;
    long f = !busy.fields || !idle.rounds || !lost;
    unsigned long long scaled = busy.fields ? div64(instr * k, busy.fields) : 0;
    *failed += f;
    printf("vifb_bench: counted %s %lu rounds, %ld failed, %llu guest instructions\n", mode, k, f, scaled);
}

} // namespace

int main(int argc, char **argv, char **)
{
    unsigned long k = argc > 1 ? unsigned(number(argv[1])) : 30;
    if (!k)
        k = 30;
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, nullptr);
    int tty = int(open("/dev/tty1", O_WRONLY));
    int fb = int(open("/dev/fb0", O_RDWR));
    if (tty < 0 || fb < 0) {
        printf("vifb_bench: /dev/tty1 %d, /dev/fb0 %d\n", tty, fb);
        return 1;
    }
    // The cursor hidden: nothing on the screen changes by itself.
    write(tty, "\033[?25l", 6);
    long failed = 0;
    const char *modes[2] = {"convert", "black"};
    for (int m = 0; m < 2; m++) {
        if (m == 1) {
            long map = mmap(nullptr, SCREEN_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
            if (map < 0 && map > -4096)
                return 1;
            memset(reinterpret_cast<void *>(map), 0, SCREEN_BYTES);
            munmap(reinterpret_cast<void *>(map), SCREEN_BYTES);
        }
        spin(2); // the last drawing converted
        long discard = 0;
        count(modes[m], k / 8 ? k / 8 : 1, fb, &discard);
        count(modes[m], k, fb, &failed);
        count(modes[m], 4 * k, fb, &failed);
    }
    flush_all();
    return failed ? 1 : 0;
}
