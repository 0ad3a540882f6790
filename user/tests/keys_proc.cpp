// The key listings and limits as the product image starts them: /proc/key-users holds only the
// root user's static record, /proc/keys only the built-in trusted keyring, the five limits under /proc/sys/kernel/keys
// hold their defaults and refuse a key limit of 0.  It prints what it read, then runs as /init
// (and powers the console off) or from the suite.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>

namespace {

char text[4096];

long read_file(const char *path)
{
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    if (fd < 0)
        return fd;
    long len = 0, n;
    while ((n = read(int(fd), text + len, sizeof(text) - 1 - unsigned(len))) > 0)
        len += n;
    close(int(fd));
    text[len > 0 ? len : 0] = 0;
    return len;
}

} // namespace

int main(int, char **, char **)
{
    mkdir("/proc", 0555);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);

    read_file("/proc/key-users");
    printf("keys_proc: key-users [%s]\n", text);
    long len = read_file("/proc/keys");
    printf("keys_proc: keys %ld bytes\n", len);
    char *first_nl = strchr(text, '\n');
    CHECK(first_nl != nullptr && first_nl[1] == 0);
    CHECK(strstr(text, " keyring   .builtin_trusted_keys: empty\n") != nullptr);

    const char *names[] = {"maxkeys", "maxbytes", "root_maxkeys", "root_maxbytes", "gc_delay"};
    for (const char *name : names) {
        char path[64];
        snprintf(path, sizeof path, "/proc/sys/kernel/keys/%s", name);
        read_file(path);
        char *nl = strchr(text, '\n');
        if (nl)
            *nl = 0;
        printf("keys_proc: %s = %s\n", name, text);
    }
    long fd = open("/proc/sys/kernel/keys/maxkeys", O_WRONLY);
    CHECK(fd >= 0);
    long w = write(int(fd), "0\n", 2);
    printf("keys_proc: write 0 to maxkeys -> %ld\n", w);
    CHECK_EQ(w, long(-EINVAL));
    close(int(fd));
    read_file("/proc/sys/kernel/keys/maxkeys");
    CHECK_EQ(strcmp(text, "200\n"), 0);

    int status = check_summary("keys_proc");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
