// For test programs that are also the kernel's module loader (/sbin/modprobe in their
// initramfs): a start as the loader ("-q -- NAME") is reported on the console and finds nothing.
#pragma once

#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

// True when this run is the kernel's module request: "PROGRAM: modprobe asked for NAME" was
// written to the console, and main returns 1 (no such module).
inline bool started_as_module_loader(int argc, char **argv, const char *program)
{
    if (argc < 4 || strcmp(argv[0], "/sbin/modprobe") != 0)
        return false;
    long con = open("/dev/console", O_WRONLY);
    if (con >= 0) {
        char line[96];
        int len = snprintf(line, sizeof line, "%s: modprobe asked for %s\n", program, argv[argc - 1]);
        write(int(con), line, unsigned(len));
        close(int(con));
    }
    return true;
}
