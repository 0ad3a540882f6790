// The panic code's entries of /proc/sys/kernel from user space, run as /init: the program reads
// "panic" and "tainted" as the command line set them, writes good and bad values to both and to
// "panic_on_warn", and prints each step as "panic_sysctl: NAME: was X, write "V" gives R, now Y".
// Powers off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>

namespace {

// The entry's text without its newline ("?" when it cannot be read).
void get(const char *name, char *out, unsigned long size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/sys/kernel/%s", name);
    strcpy(out, "?");
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    long n = read(int(fd), out, size - 1);
    close(int(fd));
    if (n < 0)
        n = 0;
    out[n] = 0;
    if (n && out[n - 1] == '\n')
        out[n - 1] = 0;
}

long put(const char *name, const char *value)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/sys/kernel/%s", name);
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = write(int(fd), value, strlen(value));
    close(int(fd));
    return r;
}

void step(const char *name, const char *value)
{
    char was[32], now[32];
    get(name, was, sizeof was);
    long r = put(name, value);
    get(name, now, sizeof now);
    printf("panic_sysctl: %s: was %s, write \"%s\" gives %ld, now %s\n", name, was, value, r, now);
}

} // namespace

int main(int, char **, char **)
{
    mkdir("/proc", 0755);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    step("panic", "-1");
    step("panic", "abc");
    step("tainted", "1");
    step("tainted", "0");
    step("tainted", "abc");
    step("tainted", "4096");
    step("panic_on_warn", "2");
    step("warn_limit", "3");
    check_summary("panic_sysctl");
    if (getpid() == 1)
        rt_power_off();
    return 0;
}
