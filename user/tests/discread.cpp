// The disc drive from user space, as the first program.  Arguments: SECTOR... (decimal, of
// 2048 bytes).  With devtmpfs on /dev the program prints the size of /dev/hlwddi
// (BLKGETSIZE64), a 32-bit FNV-1a sum of each SECTOR read, what a write open gives, then
// ejects the disc (CDROMEJECT), prints what a read gives after it and waits for the drive's
// cover poll to see the open cover.  Each result is a line "discread: ..."; the console powers
// off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr unsigned BLKGETSIZE64 = 0x40041272;
constexpr unsigned CDROMEJECT = 0x5309;

unsigned long long parse(const char *s)
{
    unsigned long long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + unsigned(*s++ - '0');
    return v;
}

unsigned fnv1a(const unsigned char *p, unsigned long n)
{
    unsigned h = 2166136261u;
    for (unsigned long i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

void sleep_ms(long ms)
{
    struct old_timespec32 ts = {0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

unsigned char buf[2048];

} // namespace

int main(int argc, char **argv, char **)
{
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0L);
    long fd = open("/dev/hlwddi", O_RDONLY);
    printf("discread: open: %ld\n", fd);
    CHECK(fd >= 0);
    if (fd >= 0) {
        unsigned long long size = 0;
        CHECK_EQ(ioctl(int(fd), BLKGETSIZE64, &size), 0L);
        printf("discread: size %llu\n", size);
        for (int i = 1; i < argc; i++) {
            unsigned long long sector = parse(argv[i]);
            long n = pread64(int(fd), buf, sizeof buf, (long long)(sector * 2048));
            printf("discread: sector %llu: %ld bytes, sum %08x\n", sector, n, n == 2048 ? fnv1a(buf, 2048) : 0u);
        }
        long w = open("/dev/hlwddi", O_RDWR);
        printf("discread: write open: %ld\n", w);
        CHECK_EQ(w, -long(EROFS));
        long e = ioctl(int(fd), CDROMEJECT, 0ul);
        printf("discread: eject: %ld\n", e);
        CHECK_EQ(e, 0L);
        CHECK_EQ(ioctl(int(fd), BLKGETSIZE64, &size), 0L);
        long n = pread64(int(fd), buf, sizeof buf, 2048 * 3);
        printf("discread: after eject: size %llu, read %ld\n", size, n);
        close(int(fd));
        sleep_ms(600);
        long again = open("/dev/hlwddi", O_RDONLY);
        printf("discread: open with the cover open: %ld\n", again);
        if (again >= 0) {
            n = pread64(int(again), buf, sizeof buf, 0);
            printf("discread: read with the cover open: %ld\n", n);
            close(int(again));
        }
    }
    int status = check_summary("discread");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
