// FAT volumes from user space, as the first program: with devtmpfs on /dev and proc on /proc,
// prints the "vfat" line of /proc/filesystems; then, when the SD card has partitions, mounts
// each of /dev/mmcblk0p1..p3 as "vfat" and prints its statfs totals, its /proc/mounts line and
// the volume-dirty bit read from the device while mounted, remounts p1 read-only and prints the
// bit again, unmounts all three, and tries the refused mounts (codepage=850 on p1, p4 whose
// boot sector has no reserved sectors).  The test reads the image afterwards.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/node.h>
#include <rt/sys.h>
#include <uapi/vorel/statfs.h>

namespace {

constexpr unsigned long MS_RDONLY = 1, MS_REMOUNT = 32;

char text[8192];

// The file's text (up to the buffer's size), or empty.
const char *read_text(const char *path)
{
    text[0] = 0;
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return text;
    long n = 0, got;
    while (n < long(sizeof(text)) - 1 && (got = read(int(fd), text + n, sizeof(text) - 1 - n)) > 0)
        n += got;
    text[n] = 0;
    close(int(fd));
    return text;
}

// Prints each line of the text that contains what, with the prefix.
void print_lines_with(const char *prefix, const char *all, const char *what)
{
    const char *line = all;
    while (*line) {
        const char *end = strchr(line, '\n');
        unsigned long len = end ? static_cast<unsigned long>(end - line) : strlen(line);
        char buf[256];
        if (len >= sizeof(buf))
            len = sizeof(buf) - 1;
        memcpy(buf, line, len);
        buf[len] = 0;
        if (strstr(buf, what))
            printf("fat_mount: %s %s\n", prefix, buf);
        if (!end)
            break;
        line = end + 1;
    }
}

// The state byte of the boot sector as the device shows it.
int state_byte(const char *node, unsigned offset)
{
    unsigned char sector[512];
    long fd = open(node, O_RDONLY);
    if (fd < 0)
        return int(fd);
    long n = pread64(int(fd), sector, sizeof(sector), 0);
    close(int(fd));
    if (n != long(sizeof(sector)))
        return -1;
    return sector[offset];
}

// FAT32 keeps the byte at 65, the others at 37; a FAT32 boot sector has no 16-bit FAT length.
unsigned state_offset(const char *node)
{
    unsigned char sector[512];
    long fd = open(node, O_RDONLY);
    if (fd < 0)
        return 37;
    pread64(int(fd), sector, sizeof(sector), 0);
    close(int(fd));
    return (sector[22] | sector[23]) ? 37 : 65;
}

} // namespace

int main(int, char **, char **)
{
    check_case("mount devtmpfs and proc");
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);

    check_case("/proc/filesystems");
    print_lines_with("filesystems:", read_text("/proc/filesystems"), "fat");

    if (!wait_for("/dev/mmcblk0p1")) {
        printf("fat_mount: no partitions\n");
        check_case(nullptr);
        return check_summary("fat_mount");
    }

    check_case("codepage=850 is refused");
    CHECK_EQ(mount("/dev/mmcblk0p1", "/mnt/1", "vfat", 0, "codepage=850"), -long(EINVAL));
    check_case("no reserved sectors is refused");
    CHECK_EQ(mount("/dev/mmcblk0p4", "/mnt/4", "vfat", 0, nullptr), -long(EINVAL));

    static const char *const nodes[] = {"/dev/mmcblk0p1", "/dev/mmcblk0p2", "/dev/mmcblk0p3"};
    static const char *const dirs[] = {"/mnt/1", "/mnt/2", "/mnt/3"};
    for (int i = 0; i < 3; i++) {
        check_case("mount %s", nodes[i]);
        unsigned offset = state_offset(nodes[i]);
        CHECK_EQ(state_byte(nodes[i], offset) & 1, 0);
        long err = mount(nodes[i], dirs[i], "vfat", 0, nullptr);
        CHECK_EQ(err, 0l);
        if (err)
            continue;
        statfs64 st;
        memset(&st, 0, sizeof(st));
        CHECK_EQ(syscall(__NR_statfs64, long(dirs[i]), 88, long(&st)), 0l);
        printf("fat_mount: p%d type=0x%x bsize=%u blocks=%llu bfree=%llu bavail=%llu\n", i + 1, st.f_type,
               st.f_bsize, (unsigned long long)st.f_blocks, (unsigned long long)st.f_bfree,
               (unsigned long long)st.f_bavail);
        printf("fat_mount: p%d dirty=%d\n", i + 1, state_byte(nodes[i], offset) & 1);
    }
    print_lines_with("mounts:", read_text("/proc/mounts"), "vfat");

    check_case("remount p1 read-only");
    CHECK_EQ(mount("/dev/mmcblk0p1", "/mnt/1", "vfat", MS_REMOUNT | MS_RDONLY, nullptr), 0l);
    printf("fat_mount: p1 read-only dirty=%d\n", state_byte(nodes[0], state_offset(nodes[0])) & 1);
    print_lines_with("remounted:", read_text("/proc/mounts"), "/mnt/1");

    for (int i = 0; i < 3; i++) {
        check_case("umount %s", dirs[i]);
        CHECK_EQ(umount2(dirs[i], 0), 0l);
    }
    for (int i = 0; i < 3; i++)
        printf("fat_mount: p%d after umount dirty=%d\n", i + 1, state_byte(nodes[i], state_offset(nodes[i])) & 1);
    check_case(nullptr);
    return check_summary("fat_mount");
}
