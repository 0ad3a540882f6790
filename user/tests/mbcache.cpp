// The metadata block cache's object cache seen from user space, run as /init on the console:
// sysfs mounted on /sys, /sys/kernel/slab/mb_cache_entry found (a directory of its own, or the
// link to the cache it was merged with) and its size, alignment and reclaim attributes read.
// Powers off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr int O_RDONLY_ = 0;
constexpr const char *DIR = "/sys/kernel/slab/mb_cache_entry";

// The first line of a file (at most 127 bytes, without its newline), or "" with *err set.
const char *first_line(const char *path, long *err)
{
    static char buf[128];
    buf[0] = 0;
    *err = 0;
    long fd = open(path, O_RDONLY_);
    if (fd < 0) {
        *err = fd;
        return buf;
    }
    long n = read(int(fd), buf, sizeof(buf) - 1);
    close(int(fd));
    if (n < 0) {
        *err = n;
        n = 0;
    }
    buf[n] = 0;
    if (char *nl = strchr(buf, '\n'))
        *nl = 0;
    return buf;
}

void slab_entry()
{
    check_case("slab entry");
    mkdir("/sys", 0555);
    long r = mount("sysfs", "/sys", "sysfs", 0, nullptr);
    printf("mbcache: mount sysfs: %ld\n", r);
    CHECK_EQ(r, 0L);
    char target[128];
    long n = readlink(DIR, target, sizeof(target) - 1);
    if (n >= 0) {
        target[n] = 0;
        printf("mbcache: %s -> %s\n", DIR, target);
    } else {
        printf("mbcache: %s is a directory: %s\n", DIR, n == -long(EINVAL) ? "yes" : "no");
        CHECK_EQ(n, -long(EINVAL));
    }
    const char *attrs[] = {"object_size", "slab_size", "align", "reclaim_account", "aliases"};
    for (const char *a : attrs) {
        char path[160];
        snprintf(path, sizeof(path), "%s/%s", DIR, a);
        long err;
        const char *v = first_line(path, &err);
        printf("mbcache: %s: %s (%ld)\n", a, v, err);
        CHECK_EQ(err, 0L);
    }
    check_case(nullptr);
}

} // namespace

int main(int, char **, char **)
{
    slab_entry();
    int status = check_summary("mbcache");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
