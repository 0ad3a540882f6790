// Swap areas from user space, as the first program: with devtmpfs on /dev, proc on /proc and
// tmpfs on /tmp, enables the SD card's partition 2 (a swap area made on the host) with
// priority 5 and prints /proc/swaps and the swap lines of /proc/meminfo; checks that the poll
// of /proc/swaps reports the change once, that a second swapon is busy and the active area
// refuses writes; takes it out again and prints the listing; then tries the refused swapons
// (a tmpfs file, partition 3 without a signature, the mounted partition 1, an absent path,
// unknown flags) and the refused swapoffs.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/node.h>
#include <rt/sys.h>

namespace {

constexpr long SWAP_FLAG_PREFER = 0x8000;

char text[8192];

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

// Prints every line of the text, or the lines that start with what, with the prefix.
void print_lines(const char *prefix, const char *all, const char *what)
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
        if (!what || !strncmp(buf, what, strlen(what)))
            printf("swapon: %s %s\n", prefix, buf);
        if (!end)
            break;
        line = end + 1;
    }
}

long swapon(const char *path, long flags) { return syscall(__NR_swapon, long(path), flags); }
long swapoff(const char *path) { return syscall(__NR_swapoff, long(path)); }

// The poll events of the open /proc/swaps.
int swaps_events(int fd)
{
    pollfd p = {fd, short(POLLIN | POLLPRI | POLLRDNORM), 0};
    long n = poll(&p, 1, 0);
    return n < 0 ? int(n) : p.revents;
}

} // namespace

int main(int, char **, char **)
{
    check_case("mounts");
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, nullptr), 0l);
    print_lines("empty", read_text("/proc/swaps"), nullptr);

    if (!wait_for("/dev/mmcblk0p2")) {
        printf("swapon: no partitions\n");
        check_case(nullptr);
        return check_summary("swapon");
    }

    check_case("swapon p2");
    long watch = open("/proc/swaps", O_RDONLY);
    CHECK_EQ(watch >= 0, true);
    CHECK_EQ(swaps_events(int(watch)), POLLIN | POLLRDNORM);
    CHECK_EQ(swapon("/dev/mmcblk0p2", SWAP_FLAG_PREFER | 5), 0l);
    printf("swapon: poll after swapon 0x%x\n", swaps_events(int(watch)));
    printf("swapon: poll again 0x%x\n", swaps_events(int(watch)));
    print_lines("on", read_text("/proc/swaps"), nullptr);
    print_lines("meminfo", read_text("/proc/meminfo"), "Swap");

    check_case("the active area");
    CHECK_EQ(swapon("/dev/mmcblk0p2", 0), -long(EBUSY));
    long fd = open("/dev/mmcblk0p2", O_WRONLY);
    CHECK_EQ(fd >= 0, true);
    if (fd >= 0) {
        char b[512] = {};
        CHECK_EQ(pwrite64(int(fd), b, sizeof(b), 8192), -long(ETXTBSY));
        close(int(fd));
    }

    check_case("swapoff p2");
    CHECK_EQ(swapoff("/dev/mmcblk0p2"), 0l);
    printf("swapon: poll after swapoff 0x%x\n", swaps_events(int(watch)));
    close(int(watch));
    print_lines("off", read_text("/proc/swaps"), nullptr);
    print_lines("meminfo", read_text("/proc/meminfo"), "Swap");
    CHECK_EQ(swapoff("/dev/mmcblk0p2"), -long(EINVAL));

    check_case("a tmpfs file");
    fd = open("/tmp/swapfile", O_RDWR | O_CREAT, 0600);
    CHECK_EQ(fd >= 0, true);
    if (fd >= 0) {
        // A header mkswap would write, in the console's byte order, over 16 pages.
        static unsigned char page[4096];
        memset(page, 0, sizeof(page));
        page[1027] = 1;
        page[1031] = 15;
        memcpy(page + 4086, "SWAPSPACE2", 10);
        CHECK_EQ(pwrite64(int(fd), page, sizeof(page), 0), long(sizeof(page)));
        CHECK_EQ(syscall(__NR_ftruncate, fd, 16 * 4096), 0l);
        close(int(fd));
    }
    printf("swapon: tmpfs file %ld\n", swapon("/tmp/swapfile", 0));

    check_case("refused");
    printf("swapon: no signature %ld\n", swapon("/dev/mmcblk0p3", 0));
    CHECK_EQ(mount("/dev/mmcblk0p1", "/mnt", "vfat", 0, nullptr), 0l);
    printf("swapon: mounted %ld\n", swapon("/dev/mmcblk0p1", 0));
    CHECK_EQ(umount2("/mnt", 0), 0l);
    printf("swapon: absent %ld\n", swapon("/dev/absent", 0));
    printf("swapon: flags %ld\n", swapon("/dev/mmcblk0p2", 0x80000));
    printf("swapon: swapoff p3 %ld\n", swapoff("/dev/mmcblk0p3"));
    print_lines("end", read_text("/proc/swaps"), nullptr);
    check_case(nullptr);
    return check_summary("swapon");
}
