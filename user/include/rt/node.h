// Waiting for a device node that a driver's probe makes after the first program has started:
// up to about two seconds, in tries 50 ms apart.
#pragma once

#include <rt/sys.h>

inline bool wait_for(const char *node)
{
    for (int i = 0; i < 40; i++) {
        long fd = open(node, O_RDONLY);
        if (fd >= 0) {
            close(int(fd));
            return true;
        }
        old_timespec32 t = {0, 50 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    return false;
}
