// The argument steps of the disk test programs: "name:a:b:c", a field at a time.
#pragma once

#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>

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

} // namespace disk_steps
