// epoll and eventfd from user space, as /init: an eventfd watched edge-triggered is written by a
// forked child; the wait returns it with its data word, a second wait without timeout finds
// nothing new, and the read takes the child's 3.  Then two refusals, the per-user watch limit as
// /proc/sys shows it with the memory size it derives from, and the console powers off.
// With an argument N it is the benchmark instead: N rounds of an eventfd write, an epoll_wait
// that returns it and the read, for a warm-up and then N and 4N rounds, each loop counted in the
// program (bench_count.h).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/sys.h>
#include <uapi/vorel/eventfd.h>
#include <rt/stdlib.h>

#include "bench_count.h"

static int bench(const char *arg)
{
    long rounds = 0;
    for (const char *c = arg; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    long efd = eventfd2(0, 0), ep = epoll_create1(0);
    epoll_event_record ev = {POLLIN, 0, 1}, out[1];
    long failed = epoll_ctl(int(ep), EP_CTL_ADD, int(efd), &ev) != 0;
    if (!failed)
        failed = bench_count::run("epoll_bench", "epoll", rounds, [&](long k, bench_count::span &s) {
            long bad = 0;
            s.start();
            for (long i = 0; i < k; i++) {
                unsigned long long one = 1, value = 0;
                bad += write(int(efd), &one, 8) != 8;
                bad += epoll_wait(int(ep), out, 1, -1) != 1;
                bad += read(int(efd), &value, 8) != 8 || value != 1;
            }
            s.stop();
            return bad;
        });
    printf("epoll_bench: %ld rounds, %ld failed\n", rounds, failed);
    rt_power_off();
    return 1;
}

int main(int argc, char **argv, char **)
{
    if (argc > 1)
        return bench(argv[1]);
    long efd = eventfd2(0, 0);
    long ep = epoll_create1(0);
    CHECK(efd >= 0);
    CHECK(ep >= 0);
    epoll_event_record ev = {POLLIN | EP_EDGE_TRIGGERED, 0, 0x1122334455667788ull};
    CHECK_EQ(epoll_ctl(int(ep), EP_CTL_ADD, int(efd), &ev), 0l);

    long pid = fork();
    if (pid == 0) {
        unsigned long long three = 3;
        exit(write(int(efd), &three, 8) == 8 ? 0 : 1);
    }
    CHECK(pid > 0);

    // The record's padding is never written: its marker must survive.
    epoll_event_record out[4];
    for (auto &o : out)
        o = {0, 0xa5a5a5a5u, 0};
    long n = epoll_wait(int(ep), out, 4, -1);
    printf("epoll: wait=%ld events=0x%x data=0x%llx pad=0x%x\n", n, out[0].events,
           (unsigned long long)out[0].data, out[0].pad);
    n = epoll_wait(int(ep), out, 4, 0);
    printf("epoll: second wait=%ld\n", n);
    unsigned long long value = 0;
    n = read(int(efd), &value, 8);
    printf("epoll: read=%ld value=%llu\n", n, value);
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);

    printf("epoll: ctl fd 99=%ld\n", epoll_ctl(int(ep), EP_CTL_ADD, 99, &ev));
    printf("epoll: eventfd2 flag 0x2=%ld\n", eventfd2(0, 0x2));

    // fs.epoll.max_user_watches, and the RAM size (sysinfo: totalram at byte 16, its unit at 52).
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    char text[32] = {};
    long fd = open("/proc/sys/fs/epoll/max_user_watches", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(int(fd), text, sizeof text - 1) > 0);
    close(int(fd));
    unsigned info[16] = {};
    CHECK_EQ(syscall(__NR_sysinfo, long(info)), 0l);
    printf("epoll: totalram=%u unit=%u max_user_watches=%s", info[4], info[13], text);
    check_summary("epoll");
    rt_power_off();
    return 1;
}
