// "/sbin/request-key" for the key-control checks (user/tests/keyctl.cpp): the kernel starts it to
// construct a requested key.  It prints its argument vector and environment, writes the vector
// to /request-key.argv and counts its runs in /request-key.runs, assumes the authority for the
// target key, reads the callout text through the authorisation key and acts on it:
//   "leave"  exits without touching the key (the request then fails with -ENOKEY)
//   "slow"   waits 200 ms first, then instantiates
//   anything else: instantiates the key with the callout text as payload.
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/keyctl.h>
#include <uapi/vorel/time.h>
#include <uapi/vorel/unistd.h>

namespace {

long keyctl(long cmd, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return syscall(__NR_keyctl, cmd, a, b, c, d);
}

void append(const char *path, const char *text)
{
    long fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    write(int(fd), text, strlen(text));
    close(int(fd));
}

long to_long(const char *s)
{
    long v = 0;
    bool neg = *s == '-';
    if (neg)
        s++;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return neg ? -v : v;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    // A helper starts without descriptors: the console is its output.
    long fd = open("/dev/console", O_WRONLY);
    if (fd >= 0 && fd != 1) {
        dup2(int(fd), 1);
        close(int(fd));
    }
    char line[512];
    unsigned long len = 0;
    line[0] = 0;
    for (int i = 0; i < argc && len + 2 < sizeof line; i++)
        len += (unsigned long)snprintf(line + len, sizeof line - len, "%s%s", i ? " " : "", argv[i]);
    printf("request-key: argv %s\n", line);
    for (char **e = envp; *e; e++)
        printf("request-key: env %s\n", *e);
    if (argc < 8)
        return 1;
    long target = to_long(argv[2]);
    long fdv = open("/request-key.argv", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fdv >= 0) {
        write(int(fdv), line, strlen(line));
        close(int(fdv));
    }
    append("/request-key.runs", "x");

    long auth = keyctl(KEYCTL_ASSUME_AUTHORITY, target);
    printf("request-key: assume authority %ld -> %s\n", target, auth > 0 ? "ok" : "failed");
    char callout[256];
    long n = keyctl(KEYCTL_READ, KEY_SPEC_REQKEY_AUTH_KEY, long(callout), sizeof callout - 1);
    if (n < 0 || n >= long(sizeof callout)) {
        printf("request-key: read callout -> %ld\n", n);
        return 1;
    }
    callout[n] = 0;
    printf("request-key: callout \"%s\"\n", callout);
    if (strcmp(callout, "leave") == 0)
        return 0;
    if (strcmp(callout, "slow") == 0) {
        struct old_timespec32 t = {0, 200 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    long r = keyctl(KEYCTL_INSTANTIATE, target, long(callout), n, 0);
    printf("request-key: instantiate -> %ld\n", r);
    return r == 0 ? 0 : 1;
}
