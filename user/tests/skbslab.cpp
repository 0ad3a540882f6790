// The socket buffer caches seen from user space, as the first program: mounts sysfs, prints
// the object size /sys/kernel/slab shows for each of the three caches the socket layer's
// start-up made, then powers the console off.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

int main(int, char **, char **)
{
    CHECK_EQ(mkdir("/sys", 0555), 0L);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);
    static const char *const names[] = {"skbuff_head_cache", "skbuff_fclone_cache", "skbuff_small_head"};
    for (const char *name : names) {
        char path[128], size[32];
        snprintf(path, sizeof path, "/sys/kernel/slab/%s/object_size", name);
        int fd = int(open(path, O_RDONLY));
        long n = fd < 0 ? fd : read(fd, size, sizeof size - 1);
        if (fd >= 0)
            close(fd);
        CHECK(n > 0);
        if (n <= 0)
            continue;
        size[n] = 0;
        if (size[n - 1] == '\n')
            size[n - 1] = 0;
        printf("skbslab: %s object_size %s\n", name, size);
    }
    int status = check_summary("skbslab");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
