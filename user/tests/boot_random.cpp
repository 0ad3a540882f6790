// What the random-number generator gives right after boot, as the first program: 16 bytes from
// getrandom, 16 from /dev/urandom and the kernel's boot id, printed in hex, and whether the
// generator was ready when the program started.  A test boots the image twice and compares.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/sys.h>

#include "slurp.h"

namespace {

constexpr unsigned GRND_NONBLOCK = 0x1;

void print_hex(const char *what, const unsigned char *p, unsigned n)
{
    printf("boot_random: %s ", what);
    for (unsigned i = 0; i < n; i++)
        printf("%02x", p[i]);
    printf("\n");
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    unsigned char buf[16];
    // Ready without waiting: the boot seeded the generator.
    long got = syscall(__NR_getrandom, long(buf), long(sizeof buf), long(GRND_NONBLOCK));
    printf("boot_random: ready at start %s\n", got == long(sizeof buf) ? "yes" : "no");
    if (got != long(sizeof buf))
        CHECK_EQ(syscall(__NR_getrandom, long(buf), long(sizeof buf), 0l), long(sizeof buf));
    print_hex("getrandom", buf, sizeof buf);

    long fd = open("/dev/urandom", O_RDONLY);
    CHECK(fd >= 0);
    CHECK_EQ(read(int(fd), buf, sizeof buf), long(sizeof buf));
    close(int(fd));
    print_hex("urandom", buf, sizeof buf);

    static char id[64];
    CHECK(slurp("/proc/sys/kernel/random/boot_id", id, sizeof id) > 0);
    printf("boot_random: boot_id %s", id);

    check_summary("boot_random");
    rt_power_off();
    return 1;
}
