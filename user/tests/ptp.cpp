// The PTP and PPS classes from user space, run as /init on the console: sysfs and devtmpfs
// mounted, /sys/class/ptp and /sys/class/pps empty at boot; the PTP test module loaded and its
// clock's attributes read; /dev/ptp0 opened and its descriptor used as a clock id (the time
// follows CLOCK_REALTIME, settime reads back, getres answers), the capabilities, external
// time-stamp events read with increasing times, the requests that are refused; the PPS output
// turned on and /dev/pps0 fetching assert events a second apart; two virtual clocks made and
// removed through n_vclocks; the module removed while a child is blocked in a read (which
// ends with -ENODEV), a descriptor kept open refusing every call, and the nodes gone.  Powers
// off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>

#include "dir_names.h"
#include "slurp.h"

#include <uapi/vorel/pps.h>
#include <uapi/vorel/ptp_clock.h>

namespace {

// Runs a fixed sequence of steps against one test module, each relying on the state the last one
// left. at_boot mounts the file systems, load inserts the module, and main then opens one
// read-write descriptor that the later steps share, until unload closes it. Steps that switch
// something on (time-stamp events, the PPS output, virtual clocks) switch it off again before
// returning, because the next step expects a quiet clock. Children report through their exit code,
// since a failed check counted in a forked copy would not reach the parent's totals.
constexpr long NR_setuid = 23, NR_delete_module = 129, NR_finit_module = 353, NR_clock_settime = 404;

// An attribute without its newline, printed as "ptp: PATH: TEXT".
const char *attr(const char *path)
{
    // One static buffer serves every call, so the returned pointer is good only until the next
    // attr. Compare or copy the text before reading another attribute.
    static char text[256];
    long n = slurp(path, text, sizeof text);
    // A failed read yields an empty string, which matches none of the expected texts, so the
    // caller's CHECK_STR fails without a separate error path.
    if (n < 0) {
        printf("ptp: %s: error %ld\n", path, n);
        text[0] = 0;
    }
    char *nl = strchr(text, '\n');
    if (nl)
        *nl = 0;
    printf("ptp: %s: %s\n", path, text);
    return text;
}

// The number of entries of a directory, "." and ".." left out; -1 when it cannot be read.
long count_entries(const char *dir)
{
    static dir_names l;
    // The -1 keeps an unreadable directory apart from an empty one; a check for 0 entries
    // therefore also proves that the directory exists.
    return read_dir_names(dir, &l) ? l.n : -1;
}

bool exists(const char *path)
{
    // Any stat64 error counts as absent, not just ENOENT.
    struct stat64 st;
    return stat64(path, &st) == 0;
}

void sleep_ms(long ms)
{
    // Splits the milliseconds so that the nanosecond part stays below one second: 300 gives {0,
    // 300000000} and 1500 gives {1, 500000000}.
    __kernel_timespec req = {ms / 1000, (ms % 1000) * 1000000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &req, nullptr);
}

// Builds the clock id for a descriptor: the inverted number shifted up three bits, with 3 in the
// low bits as the mark of a descriptor clock. Descriptor 3 gives 0xffffffe3, which is -29. Working
// in unsigned avoids shifting a negative value.
int fd_clock(long fd) { return int((~unsigned(fd)) << 3) | 3; }

// a - b in microseconds (32-bit arithmetic: the runtime has no 64-bit division), for
// differences of less than half an hour.
long diff_us(long long asec, long ansec, long long bsec, long bnsec)
{
    // The seconds are subtracted in 64 bits and only the difference is narrowed, so large absolute
    // times do no harm. The nanosecond part may be negative: 8.000000500 minus 7.999999500 is
    // 1000000 + (-999999000) / 1000 = 1 us.
    return long(asec - bsec) * 1000000 + (ansec - bnsec) / 1000;
}
long diff_us(const __kernel_timespec &a, const __kernel_timespec &b)
{
    return diff_us(a.tv_sec, long(a.tv_nsec), b.tv_sec, long(b.tv_nsec));
}
long diff_us(const pps_timestamp &a, const pps_timestamp &b) { return diff_us(a.sec, a.nsec, b.sec, b.nsec); }

int child_status(long pid)
{
    int status = 0;
    wait4(int(pid), &status, 0, nullptr);
    // The exit code sits in bits 8 to 15 of the wait status, so a child that ends with rt_exit(1)
    // gives 0x100 and this returns 1.
    return (status >> 8) & 0xff;
}

void at_boot()
{
    check_case("at boot");
    mkdir("/sys", 0555);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);
    mkdir("/dev", 0755);
    // This result is not checked here; without a working /dev the node checks in load would fail.
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    long nptp = count_entries("/sys/class/ptp"), npps = count_entries("/sys/class/pps");
    printf("ptp: entries at boot: ptp %ld pps %ld\n", nptp, npps);
    CHECK_EQ(nptp, 0L);
    CHECK_EQ(npps, 0L);
}

void load()
{
    check_case("load");
    long fd = open("/lib/modules/kmod_ptp.ko", O_RDONLY);
    CHECK(fd >= 0);
    // The raw call takes the module's descriptor, an empty parameter string and no flags. The
    // result is kept in r so that the descriptor can be closed before anything is checked.
    long r = syscall(NR_finit_module, fd, long(""), 0);
    close(int(fd));
    printf("ptp: load kmod_ptp: %ld\n", r);
    CHECK_EQ(r, 0L);
    CHECK_STR(attr("/sys/class/ptp/ptp0/clock_name"), "test clock");
    CHECK_STR(attr("/sys/class/ptp/ptp0/n_external_timestamps"), "1");
    CHECK_STR(attr("/sys/class/ptp/ptp0/pps_available"), "1");
    CHECK_STR(attr("/sys/class/ptp/ptp0/max_adjustment"), "100000000");
    CHECK_STR(attr("/sys/class/ptp/ptp0/n_vclocks"), "0");
    CHECK_STR(attr("/sys/class/ptp/ptp0/max_vclocks"), "20");
    CHECK_STR(attr("/sys/class/pps/pps0/name"), "ptp0");
    CHECK_STR(attr("/sys/class/pps/pps0/mode"), "1111");
    CHECK(exists("/dev/ptp0"));
    CHECK(exists("/dev/pps0"));
}

void clock_calls(long fd)
{
    check_case("clock calls");
    int id = fd_clock(fd);
    __kernel_timespec rt, pt;
    // The system clock is read first and the PTP clock second, so a clock that follows
    // CLOCK_REALTIME can only be equal or slightly ahead. That is why the difference must lie from
    // 0 up to 1 ms and not merely be small.
    clock_gettime(CLOCK_REALTIME, &rt);
    CHECK_EQ(clock_gettime(id, &pt), 0L);
    long d = diff_us(pt, rt);
    printf("ptp: ptp0 - realtime: %ld us\n", d);
    CHECK(d >= 0 && d < 1000);

    // A time far from the boot time, with a half second in it, so that a reading close to it can
    // only come from the settime and covers both fields.
    __kernel_timespec set = {1000000000, 500000000};
    long r = syscall(NR_clock_settime, id, long(&set));
    printf("ptp: settime: %ld\n", r);
    CHECK_EQ(r, 0L);
    CHECK_EQ(clock_gettime(id, &pt), 0L);
    d = diff_us(pt, set);
    printf("ptp: read back %lld.%09ld, %ld us after the set time\n", (long long)pt.tv_sec, long(pt.tv_nsec), d);
    // The margin is 100 ms, wider than above, because a console print happens between setting the
    // clock and reading it.
    CHECK(d >= 0 && d < 100000);

    __kernel_timespec res = {};
    CHECK_EQ(clock_getres(id, &res), 0L);
    printf("ptp: getres: %lld.%09ld\n", (long long)res.tv_sec, long(res.tv_nsec));
    CHECK_EQ(long(res.tv_sec), 0L);
    CHECK_EQ(long(res.tv_nsec), 1L);

    // The ioctl must agree with what load read through sysfs: one external channel, PPS present
    // and a maximum adjustment of 100000000.
    ptp_clock_caps caps = {};
    CHECK_EQ(ioctl(int(fd), PTP_CLOCK_GETCAPS, long(&caps)), 0L);
    printf("ptp: caps: max_adj %d n_ext_ts %d n_per_out %d pps %d n_pins %d\n", caps.max_adj, caps.n_ext_ts,
           caps.n_per_out, caps.pps, caps.n_pins);
    CHECK_EQ(caps.n_ext_ts, 1);
    CHECK_EQ(caps.pps, 1);
    CHECK_EQ(caps.max_adj, 100000000);
}

void events(long fd)
{
    check_case("external time-stamps");
    ptp_extts_request req = {0, PTP_ENABLE_FEATURE | PTP_RISING_EDGE, {0, 0}};
    CHECK_EQ(ioctl(int(fd), PTP_EXTTS_REQUEST, long(&req)), 0L);
    ptp_extts_record ev[4];
    int got = 0;
    // Starting at -1 lets the first event pass the order test whatever its time.
    long long last_sec = -1;
    unsigned last_nsec = 0;
    bool increasing = true, valid = true;
    while (got < 3) {
        long n = read(int(fd), ev, sizeof ev);
        // A read returns whole 32-byte records, so 64 means two events. An error, an end of file
        // or a partial record ends the loop, which could otherwise spin without progress.
        if (n <= 0 || n % 32) {
            printf("ptp: read: %ld\n", n);
            CHECK(false);
            break;
        }
        // One read may bring up to four records; the second condition stops at three events in
        // total and ignores the rest of the batch.
        for (long i = 0; i < n / 32 && got < 3; i++, got++) {
            // Nanoseconds are compared only within the same second, so 8.000000000 after
            // 7.900000000 is in order. Two equal times count as a failure.
            if (ev[i].t.sec < last_sec || (ev[i].t.sec == last_sec && ev[i].t.nsec <= last_nsec))
                increasing = false;
            if (ev[i].index != 0 || ev[i].flags != PTP_EXTTS_EVENT_VALID)
                valid = false;
            printf("ptp: event %d: channel %u flags %u time %lld.%09u\n", got, ev[i].index, ev[i].flags,
                   (long long)ev[i].t.sec, ev[i].t.nsec);
            last_sec = ev[i].t.sec;
            last_nsec = ev[i].t.nsec;
        }
    }
    printf("ptp: events increasing: %d\n", int(increasing));
    CHECK(increasing);
    CHECK(valid);
    // The same request without the enable flag turns the channel off. Events still arriving could
    // satisfy the read that unload needs to stay blocked.
    req.flags = 0;
    CHECK_EQ(ioctl(int(fd), PTP_EXTTS_REQUEST, long(&req)), 0L);
}

void refusals(long fd)
{
    check_case("refusals");
    char buf[64];
    // 40 is not a multiple of the 32-byte record size. The buffer is larger than that, so the
    // refusal is about the length asked for.
    long r = read(int(fd), buf, 40);
    printf("ptp: read of 40 bytes: %ld\n", r);
    CHECK_EQ(r, -long(EINVAL));
    // The two values straddle the limit: 2048 is the first channel number refused and 2047 the
    // last one accepted.
    unsigned channel = 2048;
    CHECK_EQ(ioctl(int(fd), PTP_MASK_EN_SINGLE, long(&channel)), -long(EFAULT));
    channel = 2047;
    CHECK_EQ(ioctl(int(fd), PTP_MASK_EN_SINGLE, long(&channel)), 0L);
    CHECK_EQ(ioctl(int(fd), 0x20003DFFu, 0), -long(ENOTTY));
    ptp_extts_request req = {1, PTP_ENABLE_FEATURE, {0, 0}};
    CHECK_EQ(ioctl(int(fd), PTP_EXTTS_REQUEST, long(&req)), -long(EINVAL));
    // Index 0 exists, unlike index 1 just before, so this refusal comes from the flags: they
    // enable the channel without naming an edge, which the stricter second form of the request
    // does not accept.
    req.index = 0;
    CHECK_EQ(ioctl(int(fd), PTP_EXTTS_REQUEST2, long(&req)), -long(EINVAL));
    long ro = open("/dev/ptp0", O_RDONLY);
    CHECK(ro >= 0);
    r = ioctl(int(ro), PTP_EXTTS_REQUEST, long(&req));
    printf("ptp: request on a read-only descriptor: %ld\n", r);
    CHECK_EQ(r, -long(EACCES));
    CHECK_EQ(ioctl(int(ro), PTP_ENABLE_PPS, 1), -long(EACCES));
    __kernel_timespec set = {5, 0};
    // The clock id carries the access mode of its descriptor, so a clock reached through a
    // read-only open cannot be set even by root.
    CHECK_EQ(syscall(NR_clock_settime, fd_clock(ro), long(&set)), -long(EACCES));
    close(int(ro));
}

void pps(long fd)
{
    check_case("pps");
    // Without the capability to set the time: refused in a child that gave up root (on
    // descriptors root opened).
    long pfd = open("/dev/pps0", O_RDONLY);
    CHECK(pfd >= 0);
    long pid = fork();
    if (pid == 0) {
        syscall(NR_setuid, 1000);
        long a = ioctl(int(fd), PTP_ENABLE_PPS, 1);
        pps_params_record params = {};
        params.mode = PPS_CAPTUREASSERT;
        long b = pfd >= 0 ? ioctl(int(pfd), PPS_SETPARAMS, long(&params)) : pfd;
        printf("ptp: without capability 25: pps output %ld, set parameters %ld\n", a, b);
        // Both calls must fail with exactly EPERM for exit code 0. If /dev/pps0 did not open, b
        // holds the open error and the child reports failure.
        rt_exit(a == -long(EPERM) && b == -long(EPERM) ? 0 : 1);
    }
    CHECK_EQ(child_status(pid), 0);

    long r = ioctl(int(fd), PTP_ENABLE_PPS, 1);
    printf("ptp: pps output on: %ld\n", r);
    CHECK_EQ(r, 0L);
    int mode = 0;
    CHECK_EQ(ioctl(int(pfd), PPS_GETCAP, long(&mode)), 0L);
    CHECK_EQ(mode, 0x1111);
    pps_timestamp prev = {};
    bool spaced = true;
    for (unsigned want = 1; want <= 3; want++) {
        pps_fetch_record f = {};
        // Pulses come a second apart, so three seconds is ample; a pulse that never comes ends the
        // fetch with an error instead of hanging the test.
        f.timeout.sec = 3;
        long fr = ioctl(int(pfd), PPS_FETCH, long(&f));
        if (fr) {
            printf("ptp: fetch: %ld\n", fr);
            CHECK(false);
            break;
        }
        printf("ptp: pps assert %u at %lld.%09d\n", f.info.assert_sequence, (long long)f.info.assert_tu.sec,
               f.info.assert_tu.nsec);
        // Sequence numbers are expected to start at 1, which requires that no pulse was captured
        // before this step turned the output on.
        CHECK_EQ(f.info.assert_sequence, want);
        if (want > 1) {
            long d = diff_us(f.info.assert_tu, prev);
            printf("ptp: pps spacing: %ld us\n", d);
            // Allows one percent either way around a second. The first pulse has no predecessor
            // and is not measured.
            if (d < 990000 || d > 1010000)
                spaced = false;
        }
        prev = f.info.assert_tu;
    }
    CHECK(spaced);
    close(int(pfd));
    CHECK_EQ(ioctl(int(fd), PTP_ENABLE_PPS, 0), 0L);
}

void vclocks(long fd)
{
    check_case("virtual clocks");
    long r = write_text("/sys/class/ptp/ptp0/n_vclocks", "2");
    printf("ptp: write 2 to n_vclocks: %ld\n", r);
    // The write returns the number of bytes taken, 1 for the single digit, not the number of
    // clocks made.
    CHECK_EQ(r, 1L);
    CHECK(exists("/sys/class/ptp/ptp1"));
    CHECK(exists("/sys/class/ptp/ptp2"));
    CHECK(exists("/dev/ptp1"));
    CHECK(exists("/dev/ptp2"));
    CHECK_STR(attr("/sys/class/ptp/ptp1/clock_name"), "ptp0_virt");
    CHECK(!exists("/sys/class/ptp/ptp1/n_vclocks"));
    printf("ptp: entries with two virtual clocks: %ld\n", count_entries("/sys/class/ptp"));
    // The physical clock runs free under its virtual clocks.
    __kernel_timespec set = {7, 0};
    CHECK_EQ(syscall(NR_clock_settime, fd_clock(fd), long(&set)), -long(EBUSY));
    // One more than the max_vclocks of 20 read in load. The refused write must change nothing, so
    // the count stays at three: ptp0 and its two virtual clocks.
    CHECK_EQ(write_text("/sys/class/ptp/ptp0/n_vclocks", "21"), -long(EINVAL));
    CHECK_EQ(count_entries("/sys/class/ptp"), 3L);
    r = write_text("/sys/class/ptp/ptp0/n_vclocks", "0");
    printf("ptp: write 0 to n_vclocks: %ld\n", r);
    CHECK_EQ(r, 1L);
    CHECK(!exists("/sys/class/ptp/ptp1"));
    CHECK(!exists("/sys/class/ptp/ptp2"));
    CHECK_EQ(count_entries("/sys/class/ptp"), 1L);
}

// Takes over the descriptor and closes it, so nothing may use fd after this call; it must stay the
// last step.
void unload(long fd)
{
    check_case("unload");
    long pid = fork();
    if (pid == 0) {
        long rfd = open("/dev/ptp0", O_RDONLY);
        ptp_extts_record ev;
        long n = read(int(rfd), &ev, sizeof ev);
        printf("ptp: blocked read: %ld\n", n);
        rt_exit(n == -long(ENODEV) ? 0 : 1);
    }
    // Nothing signals that the child has reached its read, so this pause gives it time. If the
    // module went first, the child would find no node to open and would not see ENODEV.
    sleep_ms(300);
    long r = syscall(NR_delete_module, long("kmod_ptp"), 0);
    printf("ptp: remove kmod_ptp: %ld\n", r);
    CHECK_EQ(r, 0L);
    CHECK_EQ(child_status(pid), 0);

    // The descriptor kept open: every call refused, close frees it.
    __kernel_timespec ts;
    long g = clock_gettime(fd_clock(fd), &ts);
    ptp_clock_caps caps;
    long c = ioctl(int(fd), PTP_CLOCK_GETCAPS, long(&caps));
    // Exactly one record long, so the read cannot be refused for its size as in refusals; the
    // error has to come from the missing device.
    char buf[32];
    long rd = read(int(fd), buf, sizeof buf);
    printf("ptp: kept descriptor: gettime %ld ioctl %ld read %ld\n", g, c, rd);
    CHECK_EQ(g, -long(ENODEV));
    CHECK_EQ(c, -long(ENODEV));
    CHECK_EQ(rd, -long(ENODEV));
    CHECK_EQ(close(int(fd)), 0L);
    CHECK(!exists("/dev/ptp0"));
    CHECK(!exists("/dev/pps0"));
    long nptp = count_entries("/sys/class/ptp"), npps = count_entries("/sys/class/pps");
    printf("ptp: entries after removal: ptp %ld pps %ld\n", nptp, npps);
    CHECK_EQ(nptp, 0L);
    CHECK_EQ(npps, 0L);
}

} // namespace

int main(int, char **, char **)
{
    at_boot();
    load();
    long fd = open("/dev/ptp0", O_RDWR);
    printf("ptp: open /dev/ptp0: %s\n", fd >= 0 ? "ok" : "failed");
    CHECK(fd >= 0);
    // Every step below needs the descriptor, so a failed open skips them all and leaves the
    // failure to the summary.
    if (fd >= 0) {
        clock_calls(fd);
        events(fd);
        refusals(fd);
        pps(fd);
        vclocks(fd);
        unload(fd);
    }
    check_case(nullptr);
    int status = check_summary("ptp");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
