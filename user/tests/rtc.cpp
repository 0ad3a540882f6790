// The real-time clock from user space, as the first program: the system time set from the clock
// at boot, /dev/rtc0's single open, its read of the event word, the time read and set through
// the ioctls (malformed and out-of-range times refused, the clock unchanged), the capability to
// set it, the low-voltage state, an unknown command, and the time as /sys/class/rtc/rtc0 and
// /proc/driver/rtc show it, and a periodic interrupt read.  argv[1] is the time to set, in seconds since 1970.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/unistd.h>

#include "slurp.h"

namespace {

constexpr unsigned RTC_RD_TIME = 0x40247009, RTC_SET_TIME = 0x8024700A, RTC_VL_READ = 0x40047013;
constexpr unsigned RTC_UIE_ON = 0x20007003, RTC_PIE_ON = 0x20007005, RTC_PIE_OFF = 0x20007006,
                   RTC_IRQP_SET = 0x8004700C;

struct rtc_tm {
    int sec, min, hour, mday, mon, year, wday, yday, isdst;
};

void print_tm(const char *what, const rtc_tm &t)
{
    printf("rtc: %s %d-%d-%d %d:%d:%d wday %d yday %d\n", what, t.year, t.mon, t.mday, t.hour, t.min, t.sec, t.wday,
           t.yday);
}

void print_lines(const char *tag, char *text)
{
    for (char *line = text; *line;) {
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = 0;
        printf("rtc: %s %s\n", tag, line);
        if (!nl)
            break;
        line = nl + 1;
    }
}

} // namespace

int main(int argc, char **argv, char **)
{
    check_case("mounts");
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    printf("rtc: time %ld\n", time(nullptr));

    check_case("open");
    long fd = open("/dev/rtc0", O_RDONLY);
    CHECK(fd >= 0);
    printf("rtc: second open %ld\n", open("/dev/rtc0", O_RDONLY));

    check_case("read time");
    rtc_tm t = {};
    CHECK_EQ(ioctl(int(fd), RTC_RD_TIME, (unsigned long)&t), 0l);
    print_tm("rd_time", t);
    char small[2];
    printf("rtc: read of 2 bytes %ld\n", read(int(fd), small, 2));
    printf("rtc: rd_time to a bad pointer %ld\n", ioctl(int(fd), RTC_RD_TIME, 16ul));
    unsigned vl = 0xffffffff;
    CHECK_EQ(ioctl(int(fd), RTC_VL_READ, (unsigned long)&vl), 0l);
    printf("rtc: vl_read %u\n", vl);
    printf("rtc: unknown ioctl %ld\n", ioctl(int(fd), 0x20007099, 0));

    check_case("interrupts");
    // The console's clock has no alarm, so no update interrupt; the periodic one is a timer.
    printf("rtc: uie_on %ld\n", ioctl(int(fd), RTC_UIE_ON, 0));
    CHECK_EQ(ioctl(int(fd), RTC_IRQP_SET, 64), 0l);
    CHECK_EQ(ioctl(int(fd), RTC_PIE_ON, 0), 0l);
    unsigned word = 0;
    long got_word = read(int(fd), &word, sizeof word);
    CHECK_EQ(ioctl(int(fd), RTC_PIE_OFF, 0), 0l);
    printf("rtc: periodic read %ld bits 0x%x counted %s\n", got_word, word & 0xff, word >> 8 ? "yes" : "no");

    check_case("malformed times");
    const rtc_tm bad[] = {
        {0, 0, 0, 1, 12, 120, 0, 0, 0},  // month 12
        {0, 0, 0, 0, 1, 120, 0, 0, 0},   // day 0
        {60, 0, 0, 1, 1, 120, 0, 0, 0},  // second 60
        {0, 0, 0, 29, 1, 123, 0, 0, 0},  // 2023-02-29
        {-1, 0, 0, 1, 1, 120, 0, 0, 0},  // negative second
    };
    for (const rtc_tm &b : bad)
        printf("rtc: set bad %d-%d-%d %d:%d:%d %ld\n", b.year, b.mon, b.mday, b.hour, b.min, b.sec,
               ioctl(int(fd), RTC_SET_TIME, (unsigned long)&b));
    rtc_tm after = {};
    CHECK_EQ(ioctl(int(fd), RTC_RD_TIME, (unsigned long)&after), 0l);
    print_tm("after bad", after);
    // 2106-02-07 06:28:16, one second past what the 32-bit counter holds from a bias of 0.
    const rtc_tm past = {16, 28, 6, 7, 1, 206, 0, 0, 0};
    printf("rtc: set past the range %ld\n", ioctl(int(fd), RTC_SET_TIME, (unsigned long)&past));
    printf("rtc: set_time from a bad pointer %ld\n", ioctl(int(fd), RTC_SET_TIME, 16ul));

    check_case("set without the capability");
    long pid = fork();
    if (pid == 0) {
        syscall(__NR_setuid, 1000);
        rtc_tm some = {0, 0, 0, 1, 0, 130, 0, 0, 0};
        printf("rtc: set as user 1000 %ld\n", ioctl(int(fd), RTC_SET_TIME, (unsigned long)&some));
        printf("rtc: irqp_set 128 as user 1000 %ld\n", ioctl(int(fd), RTC_IRQP_SET, 128));
        printf("rtc: irqp_set 64 as user 1000 %ld\n", ioctl(int(fd), RTC_IRQP_SET, 64));
        exit(0);
    }
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);

    check_case("set time");
    if (argc > 1) {
        rtc_tm want = {};
        const char *p = argv[1];
        int *fields[] = {&want.year, &want.mon, &want.mday, &want.hour, &want.min, &want.sec};
        for (int *f : fields) {
            *f = 0;
            while (*p >= '0' && *p <= '9')
                *f = *f * 10 + (*p++ - '0');
            if (*p == ',')
                p++;
        }
        printf("rtc: set_time %ld\n", ioctl(int(fd), RTC_SET_TIME, (unsigned long)&want));
        rtc_tm got = {};
        CHECK_EQ(ioctl(int(fd), RTC_RD_TIME, (unsigned long)&got), 0l);
        print_tm("read back", got);
    }
    char buf[1024];
    if (slurp("/sys/class/rtc/rtc0/since_epoch", buf, sizeof buf) > 0)
        print_lines("since_epoch", buf);
    if (slurp("/sys/class/rtc/rtc0/hctosys", buf, sizeof buf) > 0)
        print_lines("hctosys", buf);
    if (slurp("/sys/class/rtc/rtc0/name", buf, sizeof buf) > 0)
        print_lines("name", buf);
    if (slurp("/sys/class/rtc/rtc0/range", buf, sizeof buf) > 0)
        print_lines("range", buf);
    if (slurp("/sys/class/rtc/rtc0/max_user_freq", buf, sizeof buf) > 0)
        print_lines("max_user_freq", buf);
    if (slurp("/proc/driver/rtc", buf, sizeof buf) > 0)
        print_lines("proc", buf);
    // The clock chip's SPI device: every register access is one message of two 4-byte
    // transfers.
    const char *stats[] = {"messages", "transfers", "transfer_bytes_histo_4-7", "errors", "timedout"};
    for (const char *name : stats) {
        char path[96];
        snprintf(path, sizeof path, "/sys/bus/spi/devices/spi0.1/statistics/%s", name);
        if (slurp(path, buf, sizeof buf) > 0) {
            char tag[48];
            snprintf(tag, sizeof tag, "spi %s", name);
            print_lines(tag, buf);
        }
    }
    close(int(fd));
    long again = open("/dev/rtc0", O_RDONLY);
    printf("rtc: open after close %s\n", again >= 0 ? "ok" : "failed");
    check_case(nullptr);
    return check_summary("rtc");
}
