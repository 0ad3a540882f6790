// The block layer's caches seen from user space, as the first program: mounts sysfs, lists the
// entries of /sys/kernel/slab that the bio and queue start-up made (the vector caches, the bio
// caches and "request_queue", and bfq's two) with the object size each reads, then powers the console off.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

bool wanted(const char *name)
{
    return !strncmp(name, "biovec-", 7) || !strncmp(name, "bio-", 4) || !strcmp(name, "request_queue") ||
           !strcmp(name, "bfq_queue") || !strcmp(name, "bfq_io_cq");
}

void print_entry(const char *name)
{
    char path[128], size[32];
    snprintf(path, sizeof path, "/sys/kernel/slab/%s/object_size", name);
    int fd = int(open(path, O_RDONLY));
    long n = fd < 0 ? fd : read(fd, size, sizeof size - 1);
    if (fd >= 0)
        close(fd);
    if (n <= 0) {
        printf("blockslab: %s: object_size unreadable (%ld)\n", name, n);
        return;
    }
    size[n] = 0;
    if (size[n - 1] == '\n')
        size[n - 1] = 0;
    printf("blockslab: %s object_size %s\n", name, size);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mkdir("/sys", 0555), 0L);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);
    int dir = int(open("/sys/kernel/slab", O_RDONLY | O_DIRECTORY));
    CHECK(dir >= 0);
    static char buf[16384];
    int found = 0;
    for (;;) {
        long n = getdents64(dir, buf, sizeof buf);
        CHECK(n >= 0);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            // A 64-bit directory record: inode, offset, record length, type, name.
            unsigned short reclen = *reinterpret_cast<unsigned short *>(buf + off + 16);
            const char *name = buf + off + 19;
            if (wanted(name)) {
                print_entry(name);
                found++;
            }
            off += reclen;
        }
    }
    close(dir);
    printf("blockslab: %d block caches\n", found);
    int status = check_summary("blockslab");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
