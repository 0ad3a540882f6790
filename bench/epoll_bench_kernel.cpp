// The kernel side of the epoll benchmark: instances made once (kept for the program's life), one
// watching a single always-ready eventfd, the other the same eventfd among 9,999 descriptors of
// one eventfd that stays at 0.  The waits run on the boot task with a zero timeout, so they
// never sleep, into one user page mapped for it.
#include <asm/page.h>
#include <hosted/memory.h>
#include <vorel/anon_inodes.h>
#include <vorel/eventfd.h>
#include <vorel/eventpoll.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/poll.h>
#include <vorel/signal.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/string.h>

void bench_map_user_page(vorel::u32 address);

namespace {

using namespace vorel;

constexpr u32 USER_PAGE = 0x10000000;
int ep_one = -1, ep_many = -1;

int add(int ep, int fd)
{
    epoll_event_record ev = {POLLIN, 0, u64(fd)};
    return do_epoll_ctl(ep, EP_CTL_ADD, fd, &ev, false);
}

} // namespace

bool epoll_bench_setup()
{
    if (ep_one >= 0)
        return true;
    // The benchmark program runs no initcalls: the anonymous-inode mount and epoll's caches and
    // table are made here, as the start-up makes them.
    if (anon_inode_init() || eventpoll_init())
        return false;
    bench_map_user_page(USER_PAGE);
    current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 16384;
    int ready = do_eventfd(1, 0), idle = do_eventfd(0, 0);
    ep_one = do_epoll_create(0);
    ep_many = do_epoll_create(0);
    if (ready < 0 || idle < 0 || ep_one < 0 || ep_many < 0 || add(ep_one, ready) || add(ep_many, idle))
        return false;
    for (int i = 1; i < 9999; i++) {
        long d = ksys_dup(unsigned(idle));
        if (d < 0 || add(ep_many, int(d)))
            return false;
    }
    return !add(ep_many, ready);
}

// n waits that each return the one ready item; the count of items returned.
unsigned long epoll_bench_wait(unsigned long long n, bool many)
{
    timespec64 zero = {0, 0};
    auto *events = reinterpret_cast<epoll_event_record *>(uintptr_t(USER_PAGE));
    unsigned long got = 0;
    for (unsigned long long i = 0; i < n; i++) {
        timespec64 to = zero;
        int r = do_epoll_wait(many ? ep_many : ep_one, events, 8, &to);
        got += r > 0 ? unsigned(r) : 0;
    }
    return got;
}
