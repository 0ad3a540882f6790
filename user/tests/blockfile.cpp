// Block-device nodes without a disk, from user space as the first program: nodes made with
// mknod for numbers no disk has (the extended major 259 and a few minors, and an unregistered
// major) open with ENXIO for reading and for writing; the same node on a tmpfs mounted
// "nodev" opens with EACCES before any device is looked up; stat sees each node as a block
// node.  Then the console powers off.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr unsigned long MOUNT_NODEV = 0x4;

unsigned encode_dev(unsigned major, unsigned minor) { return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12); }

// Opens the path for each access mode and prints what came back.
void try_opens(const char *label, const char *path, long want)
{
    static const struct {
        const char *name;
        unsigned flags;
    } modes[] = {{"read", O_RDONLY}, {"write", O_WRONLY}, {"read-write", O_RDWR}};
    for (const auto &m : modes) {
        long fd = open(path, m.flags);
        printf("blockfile: %s %s: %ld\n", label, m.name, fd);
        CHECK_EQ(fd, want);
        if (fd >= 0)
            close(int(fd));
    }
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mkdir("/t", 0755), 0L);
    CHECK_EQ(mount("tmpfs", "/t", "tmpfs", 0, nullptr), 0L);
    static const struct {
        unsigned major, minor;
    } numbers[] = {{259, 0}, {259, 3}, {259, 300}, {259, 70000}, {250, 1}};
    for (const auto &n : numbers) {
        char path[64], label[32];
        snprintf(path, sizeof path, "/t/b%u-%u", n.major, n.minor);
        snprintf(label, sizeof label, "%u:%u", n.major, n.minor);
        CHECK_EQ(mknod(path, S_IFBLK | 0600, encode_dev(n.major, n.minor)), 0L);
        struct stat64 st;
        CHECK_EQ(stat64(path, &st), 0L);
        CHECK_EQ(st.st_mode & S_IFMT, unsigned(S_IFBLK));
        try_opens(label, path, -long(ENXIO));
    }
    CHECK_EQ(mkdir("/nd", 0755), 0L);
    CHECK_EQ(mount("tmpfs", "/nd", "tmpfs", MOUNT_NODEV, nullptr), 0L);
    CHECK_EQ(mknod("/nd/b259-0", S_IFBLK | 0600, encode_dev(259, 0)), 0L);
    try_opens("nodev", "/nd/b259-0", -long(EACCES));

    int status = check_summary("blockfile");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
