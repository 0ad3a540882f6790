// Texts of proc and sysfs files for the test programs: a file read whole, the number after a
// name at the start of a line, and every line printed under a tag.
#pragma once

#include <rt/stdio.h>
#include <rt/string.h>

#include "slurp.h"

// The file's text (empty when it cannot be read), in a buffer the next call reuses.
inline const char *read_text(const char *path)
{
    static char text[65536];
    if (slurp(path, text, sizeof(text)) < 0)
        text[0] = 0;
    return text;
}

// The number after "name" at the start of a line (blanks before the name skipped, then blanks
// and colons after it), or -1.
inline long text_field(const char *all, const char *name)
{
    unsigned long len = strlen(name);
    for (const char *line = all; *line;) {
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (!strncmp(p, name, len) && (p[len] == ' ' || p[len] == ':')) {
            p += len;
            while (*p == ' ' || *p == ':')
                p++;
            long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v;
        }
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
    return -1;
}

// Each line of the text as "program: tag line" (lines cut at 255 characters).
inline void print_lines(const char *program, const char *tag, const char *all)
{
    const char *line = all;
    while (*line) {
        const char *end = strchr(line, '\n');
        unsigned long len = end ? static_cast<unsigned long>(end - line) : strlen(line);
        char buf[256];
        if (len >= sizeof(buf))
            len = sizeof(buf) - 1;
        memcpy(buf, line, len);
        buf[len] = 0;
        printf("%s: %s %s\n", program, tag, buf);
        if (!end)
            break;
        line = end + 1;
    }
}
