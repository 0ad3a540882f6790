// Helpers shared by the System V IPC test programs: whole-file reads and writes, short sleeps,
// waiting for a process to sleep (through the program's own proc instance), reaping a child,
// and dropping one capability.
#pragma once

#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include <uapi/vorel/capability.h>

namespace sysv_util {

// The whole text of a file (or "error N").
inline const char *read_file(const char *path)
{
    static char buf[4096];
    long fd = open(path, 0);
    if (fd < 0) {
        snprintf(buf, sizeof buf, "error %ld", fd);
        return buf;
    }
    long n = 0, r;
    while ((r = read(int(fd), buf + n, sizeof buf - 1 - unsigned(n))) > 0)
        n += r;
    close(int(fd));
    buf[n] = 0;
    return buf;
}

inline long write_file(const char *path, const char *text)
{
    long fd = open(path, 1);
    if (fd < 0)
        return fd;
    long r = write(int(fd), text, strlen(text));
    close(int(fd));
    return r;
}

inline void sleep_ms(int ms)
{
    old_timespec32 t = {0, ms * 1000000};
    nanosleep(&t, nullptr);
}

// Waits until the process sleeps (its state in /proc/<pid>/stat is 'S').
inline bool wait_asleep(const char *proc, long pid)
{
    char path[64];
    snprintf(path, sizeof path, "%s/%ld/stat", proc, pid);
    for (int i = 0; i < 2000; i++) {
        const char *s = read_file(path);
        const char *p = strrchr(s, ')');
        if (p && p[1] == ' ' && p[2] == 'S')
            return true;
        sleep_ms(1);
    }
    return false;
}

inline int wait_child(long pid)
{
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    return status;
}

// The capability sets of the caller without one capability.
inline long drop_capability(int cap)
{
    cap_user_header h = {CAP_VERSION_3, 0};
    cap_user_data d[2] = {};
    if (long r = syscall(__NR_capget, long(&h), long(d)))
        return r;
    d[cap / 32].effective &= ~(1u << (cap % 32));
    d[cap / 32].permitted &= ~(1u << (cap % 32));
    return syscall(__NR_capset, long(&h), long(d));
}

} // namespace sysv_util
