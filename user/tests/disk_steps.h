// The argument steps of the disk test programs: "name:a:b:c", a field at a time.
#pragma once

#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>

#include "bench_count.h"

namespace disk_steps {

inline void sleep_ms(long ms)
{
    struct old_timespec32 ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// Field i of a step (0 is the step's name), up to the next colon; "" past the last one.
inline const char *field(const char *step, int i)
{
    for (; i > 0 && step; i--) {
        step = strchr(step, ':');
        if (step)
            step++;
    }
    return step ? step : "";
}

// A field's number: decimal, or hexadecimal after "0x".
inline unsigned long long number(const char *s)
{
    unsigned long long v = 0;
    unsigned base = 10;
    if (s[0] == '0' && s[1] == 'x') {
        base = 16;
        s += 2;
    }
    for (; *s && *s != ':'; s++) {
        unsigned d = *s >= 'a' ? unsigned(*s - 'a' + 10) : unsigned(*s - '0');
        if (d >= base)
            break;
        v = v * base + d;
    }
    return v;
}

// "/dev/" and field 1 of the step.
inline void dev_path(char *out, unsigned size, const char *step)
{
    const char *d = field(step, 1);
    unsigned at = unsigned(snprintf(out, size, "/dev/"));
    while (*d && *d != ':' && at + 1 < size)
        out[at++] = *d++;
    out[at] = 0;
}

// Opens /dev/DEV (field 1) for reading and writing and prints the result as "PREFIX: write
// open DEV: R".
inline void write_open(const char *prefix, const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    long fd = open(path, O_RDWR);
    printf("%s: write open %s: %ld\n", prefix, path + 5, fd);
    if (fd >= 0)
        close(int(fd));
}

// The streaming benchmark of a disk ("bench:DEV:K"): sequential 64 KiB reads of /dev/DEV (opened
// with the extra flags) from its start, for a warm-up of 1 MiB and K/8 reads and then K and 4K
// more, each
// run counted between two time-base reads around its loop (bench_count.h), so that the boot and
// the probe fall outside it; the console dozes while the device transfers, so a count includes
// that idle time.  Prints the counted lines ("PREFIX: counted read N rounds, F failed, I guest
// instructions", a round one 64 KiB read) and "PREFIX: bench read B bytes in T ns" of the 4K run.
inline void counted_read(const char *prefix, const char *step, int flags)
{
    char path[64];
    dev_path(path, sizeof path, step);
    long k = long(number(field(step, 2)));
    long fd = open(path, O_RDONLY | flags);
    if (fd < 0) {
        printf("%s: bench open %s: %ld\n", prefix, path + 5, fd);
        return;
    }
    alignas(4096) static unsigned char buf[65536];
    // A first MiB uncounted, so that read-ahead has reached its full window when the count starts.
    for (int i = 0; i < 16; i++)
        read(int(fd), buf, sizeof buf);
    long long ns = 0, bytes = 0;
    bench_count::run(prefix, "read", k, [&](long n, bench_count::span &s) {
        struct __kernel_timespec a, b;
        long bad = 0;
        bytes = 0;
        clock_gettime(CLOCK_MONOTONIC, &a);
        s.start();
        for (long i = 0; i < n && !bad; i++) {
            long got = read(int(fd), buf, sizeof buf);
            bad += got != long(sizeof buf);
            bytes += got > 0 ? got : 0;
        }
        s.stop();
        clock_gettime(CLOCK_MONOTONIC, &b);
        ns = (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
        return bad;
    });
    close(int(fd));
    printf("%s: bench read %lld bytes in %lld ns\n", prefix, bytes, ns);
}

} // namespace disk_steps
