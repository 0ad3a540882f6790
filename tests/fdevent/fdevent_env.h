// signalfd and timerfd on the booted kernel: the bodies run as process 1 (epoll's start-up done,
// so that instances can watch the files), with helpers for the calls, their user records and
// threads that wait in them.
#pragma once

#include "../epoll/epoll_env.h"

#include <cstring>

#include <tests/shared/test_kthread.h>
#include <vorel/signal_syscalls.h>
#include <vorel/signalfd.h>
#include <vorel/time.h>
#include <vorel/timerfd.h>

namespace fdevent_test {

using namespace vorel;
using epoll_test::close_fd_;
using epoll_test::fdinfo;
using epoll_test::run_ep;
using epoll_test::scratch;
using pipe_test::file_of_fd;
using pipe_test::sc;
using pipe_test::uaddr;

// signalfd4 with the set in the user format (two words, signals 1-32 first).
inline long sfd(long fd, vorel::sigset mask, int flags = 0, unsigned long size = 8)
{
    u32 w[2] = {u32(mask), u32(mask >> 32)};
    void *u = scratch(w, sizeof w);
    return sc(sys_signalfd4, unsigned(fd), uaddr(u), size, unsigned(flags));
}

// Blocks set for the calling thread (added to what it blocks).
inline void block(vorel::sigset set) { ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0); }
inline void unblock_all()
{
    vorel::sigset none = 0;
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A read of len bytes into a buffer filled with 0xa5 first: the result and the bytes.  The
// helpers' user records live in the caller's reused scratch page (pages placed for a test are
// never given back).
struct got {
    long n;
    std::string bytes;
};
inline got read_buf(long fd, size_t len)
{
    std::string fill(len, char(0xa5));
    void *u = scratch(fill.data(), len);
    got g;
    g.n = sc(sys_read, unsigned(fd), uaddr(u), len);
    g.bytes = test_user::read(u, len);
    return g;
}
inline signalfd_siginfo_record record_at(const got &g, size_t i)
{
    signalfd_siginfo_record r;
    std::memcpy(&r, g.bytes.data() + i * sizeof r, sizeof r);
    return r;
}

// timerfd calls with the 32-byte records.
inline long tfd(int clockid, int flags = 0) { return sc(sys_timerfd_create, unsigned(clockid), unsigned(flags)); }
inline timerfd_spec_record timer_rec(s64 value_ns, s64 interval_ns)
{
    return {interval_ns / NSEC_PER_SEC, interval_ns % NSEC_PER_SEC, value_ns / NSEC_PER_SEC, value_ns % NSEC_PER_SEC};
}
inline s64 value_ns(const timerfd_spec_record &r) { return r.value_sec * NSEC_PER_SEC + r.value_nsec; }
inline s64 interval_ns(const timerfd_spec_record &r) { return r.interval_sec * NSEC_PER_SEC + r.interval_nsec; }
struct set_result {
    long r;
    timerfd_spec_record old;
};
inline set_result settime(long fd, int flags, const timerfd_spec_record &v)
{
    // The new record at the start of the scratch page, the old one after it.
    unsigned char both[2 * sizeof(timerfd_spec_record)] = {};
    std::memcpy(both, &v, sizeof v);
    void *u = scratch(both, sizeof both);
    void *o = static_cast<char *>(u) + sizeof v;
    set_result s;
    s.r = sc(sys_timerfd_settime, unsigned(fd), unsigned(flags), uaddr(u), uaddr(o));
    std::memcpy(&s.old, test_user::read(o, sizeof s.old).data(), sizeof s.old);
    return s;
}
inline set_result gettime(long fd)
{
    void *o = scratch(nullptr, sizeof(timerfd_spec_record));
    set_result s;
    s.r = sc(sys_timerfd_gettime, unsigned(fd), uaddr(o));
    std::memcpy(&s.old, test_user::read(o, sizeof s.old).data(), sizeof s.old);
    return s;
}
// A read of the 8-byte count.
struct count {
    long n;
    u64 v;
};
inline count read_count(long fd, size_t len = 8)
{
    std::string fill(len < 8 ? 8 : len, char(0xa5));
    void *u = scratch(fill.data(), fill.size());
    count c = {sc(sys_read, unsigned(fd), uaddr(u), len), 0};
    std::memcpy(&c.v, test_user::read(u, 8).data(), 8);
    return c;
}
inline timerfd_ctx *tctx(long fd) { return static_cast<timerfd_ctx *>(file_of_fd(int(fd))->private_data); }
inline u32 poll_of(long fd)
{
    struct file *f = file_of_fd(int(fd));
    return vfs_poll(f, nullptr);
}

inline void sleep_ms(long ms) { schedule_timeout_uninterruptible(msecs_to_jiffies(unsigned(ms))); }

// Runs fn(arg) as a thread of the caller's process (or, with process set, as a child process
// sharing the address space) and waits until it has ended.
struct joined {
    int done = 0;
    task_struct *main = nullptr;
    void (*fn)(void *) = nullptr;
    void *arg = nullptr;
};
inline task_struct *start(joined *j, const char *name, bool thread = true)
{
    j->main = current;
    return test_user_task(
        [](void *a) -> int {
            auto *j = static_cast<joined *>(a);
            j->fn(j->arg);
            kthread_finish(&j->done, nullptr, j->main);
        },
        j, name, thread);
}
inline void join(joined *j, task_struct *t)
{
    while (!READ_ONCE(j->done))
        schedule_timeout_uninterruptible(1);
    put_task_struct(t);
}

} // namespace fdevent_test
