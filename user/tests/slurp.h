// Reading a small file whole, and writing a text to a file, for the test programs.
#pragma once

#include <rt/string.h>
#include <rt/sys.h>

// The whole of a small file (at most size - 1 bytes), terminated; the length or an error.
inline long slurp(const char *path, char *buf, unsigned long size)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    unsigned long got = 0;
    for (;;) {
        long n = read(int(fd), buf + got, size - 1 - got);
        if (n <= 0)
            break;
        got += static_cast<unsigned long>(n);
        if (got == size - 1)
            break;
    }
    close(int(fd));
    buf[got] = 0;
    return long(got);
}

// Writes the text to the file in one call: the byte count or an error.
inline long write_text(const char *path, const char *text)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(int(fd), text, strlen(text));
    close(int(fd));
    return n;
}
