// epoll on the booted kernel, through its system calls, with eventfds as the watched files:
// level, edge and one-shot reporting and the order of delivery, the record's bytes, the control
// errors and the watch limit, loop and wake-up path checks, waiting (limits, faults, timeouts in
// virtual time, signal masks, exclusive wake-ups, signals), the lifetimes of items when files
// close or wait queues are freed, instances polled by instances, poll and select, the fdinfo
// lines and the parameter ioctls, and random bad input that must leave nothing behind.
#include "../pipe/pipe_env.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <tests/shared/test_kthread.h>
#include <vorel/eventfd.h>
#include <vorel/eventpoll.h>
#include <vorel/fdtable.h>
#include <vorel/jiffies.h>
#include <vorel/poll.h>
#include <vorel/prandom.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/timekeeping.h>

#include "epoll_env.h"

using namespace pipe_test;
using namespace epoll_test;

namespace {

struct epoll_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// ---- Reporting -------------------------------------------------------------------------------

// One eventfd kept readable: without flags every wait reports it; edge-triggered only after a new
// write; one-shot once until modified.
TEST_F(epoll_t, level_edge_and_one_shot_reporting)
{
    struct row {
        const char *name;
        u32 flags;
        int waits[3];      // results of three waits after the first write
        int after_write;   // a wait after a second write
        int after_mod;     // a wait after EP_CTL_MOD with the same events (-1: not done)
    };
    const row rows[] = {
        {"level", 0, {1, 1, 1}, 1, 1},
        {"edge", EP_EDGE_TRIGGERED, {1, 0, 0}, 1, -1},
        {"one-shot", EP_ONE_SHOT, {1, 0, 0}, 0, 1},
    };
    run_ep([&] {
        for (const row &r : rows) {
            SCOPED_TRACE(r.name);
            long ep = epc(), e = efd(0);
            ASSERT_EQ(ctl(ep, EP_CTL_ADD, e, POLLIN | r.flags, 0x1234), 0);
            EXPECT_EQ(wait_(ep, 4, 0).n, 0);
            ASSERT_EQ(write_u64(e, 1), 8);
            for (int expect : r.waits) {
                waited w = wait_(ep, 4, 0);
                ASSERT_EQ(w.n, expect);
                if (expect) {
                    EXPECT_EQ(w.ev[0].events, u32(POLLIN));
                    EXPECT_EQ(w.ev[0].data, 0x1234u);
                }
            }
            ASSERT_EQ(write_u64(e, 1), 8);
            EXPECT_EQ(wait_(ep, 4, 0).n, r.after_write);
            if (r.after_mod >= 0) {
                ASSERT_EQ(ctl(ep, EP_CTL_MOD, e, POLLIN | r.flags, 0x1234), 0);
                EXPECT_EQ(wait_(ep, 4, 0).n, r.after_mod);
            }
            close_fd_(e);
            close_fd_(ep);
        }
    });
}

// Five edge-triggered items become ready in the order 3, 1, 4, 0, 2: waits of 2 return them in
// that order and then nothing.  Five level-triggered items that stay ready come round in turn,
// those not yet delivered first.
TEST_F(epoll_t, delivery_order_with_max_events_two)
{
    run_ep([] {
        long ep = epc();
        long e[5];
        for (int i = 0; i < 5; i++) {
            e[i] = efd(0);
            ASSERT_EQ(ctl(ep, EP_CTL_ADD, e[i], POLLIN | EP_EDGE_TRIGGERED, u64(i)), 0);
        }
        for (int i : {3, 1, 4, 0, 2})
            ASSERT_EQ(write_u64(e[i], 1), 8);
        std::vector<unsigned long long> got;
        for (int expect : {2, 2, 1}) {
            waited w = wait_(ep, 2, 0);
            ASSERT_EQ(w.n, expect);
            for (auto &r : w.ev)
                got.push_back(r.data);
        }
        EXPECT_EQ(got, (std::vector<unsigned long long>{3, 1, 4, 0, 2}));
        EXPECT_EQ(wait_(ep, 2, 0).n, 0);
        close_fd_(ep);

        ep = epc();
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(ctl(ep, EP_CTL_ADD, e[i], POLLIN, u64(10 + i)), 0);
        got.clear();
        for (int call = 0; call < 5; call++) {
            waited w = wait_(ep, 2, 0);
            ASSERT_EQ(w.n, 2);
            for (auto &r : w.ev)
                got.push_back(r.data);
        }
        EXPECT_EQ(got, (std::vector<unsigned long long>{10, 11, 12, 13, 14, 10, 11, 12, 13, 14}));
        close_everything();
    });
}

// The data word comes back unchanged in bytes 8-15; bytes 4-7 of every record are left as they
// were, and records past the result are not written.
TEST_F(epoll_t, record_bytes)
{
    run_ep([] {
        long ep = epc(), e = efd(1);
        ASSERT_EQ(ctl(ep, EP_CTL_ADD, e, POLLIN | POLLOUT, 0xfedcba9876543210ull), 0);
        std::vector<unsigned char> fill(32, 0xa5);
        void *u = test_user::place(fill.data(), fill.size());
        ASSERT_EQ(sc(sys_epoll_wait, unsigned(ep), uaddr(u), 2, 0), 1);
        std::string b = test_user::read(u, 32);
        u32 events;
        u64 data;
        std::memcpy(&events, b.data(), 4);
        std::memcpy(&data, b.data() + 8, 8);
        EXPECT_EQ(events, u32(POLLIN | POLLOUT));
        EXPECT_EQ(data, 0xfedcba9876543210ull);
        EXPECT_EQ(b.substr(4, 4), std::string(4, char(0xa5)));
        EXPECT_EQ(b.substr(16), std::string(16, char(0xa5)));
        close_everything();
    });
}

// ---- Control ---------------------------------------------------------------------------------

TEST_F(epoll_t, control_errors)
{
    run_ep([] {
        long ep = epc(), ep2 = epc(), e = efd(0), e2 = efd(0), ex = efd(0);
        long nopoll = install(test_file());
        const long bad = 200;
        ASSERT_EQ(ctl(ep, EP_CTL_ADD, e, POLLIN), 0);
        ASSERT_EQ(ctl(ep, EP_CTL_ADD, ex, POLLIN | EP_EXCLUSIVE_WAKE), 0);
        struct row {
            const char *name;
            long epfd;
            int op;
            long fd;
            u32 events;
            long want;
        };
        const row rows[] = {
            {"bad instance descriptor", bad, EP_CTL_ADD, e2, POLLIN, -EBADF},
            {"bad target descriptor", ep, EP_CTL_ADD, bad, POLLIN, -EBADF},
            {"bad both, delete", bad, EP_CTL_DEL, bad, 0, -EBADF},
            {"target without poll", ep, EP_CTL_ADD, nopoll, POLLIN, -EPERM},
            {"the instance itself", ep, EP_CTL_ADD, ep, POLLIN, -EINVAL},
            {"not an instance", e, EP_CTL_ADD, e2, POLLIN, -EINVAL},
            {"exclusive one-shot", ep, EP_CTL_ADD, e2, POLLIN | EP_EXCLUSIVE_WAKE | EP_ONE_SHOT, -EINVAL},
            {"exclusive with priority", ep, EP_CTL_ADD, e2, POLLIN | POLLPRI | EP_EXCLUSIVE_WAKE, -EINVAL},
            {"exclusive on an instance", ep, EP_CTL_ADD, ep2, POLLIN | EP_EXCLUSIVE_WAKE, -EINVAL},
            {"exclusive in modify", ep, EP_CTL_MOD, e, POLLIN | EP_EXCLUSIVE_WAKE, -EINVAL},
            {"modify an exclusive item", ep, EP_CTL_MOD, ex, POLLIN, -EINVAL},
            {"added twice", ep, EP_CTL_ADD, e, POLLOUT, -EEXIST},
            {"delete missing", ep, EP_CTL_DEL, e2, 0, -ENOENT},
            {"modify missing", ep, EP_CTL_MOD, e2, POLLIN, -ENOENT},
            {"operation 4", ep, 4, e, POLLIN, -EINVAL},
            {"operation 0", ep, 0, e2, POLLIN, -EINVAL},
            {"exclusive with edge and wake lock", ep, EP_CTL_ADD, e2,
             POLLIN | POLLOUT | EP_EXCLUSIVE_WAKE | EP_EDGE_TRIGGERED | EP_WAKE_LOCK, 0},
        };
        for (const row &r : rows)
            EXPECT_EQ(ctl(r.epfd, r.op, r.fd, r.events), r.want) << r.name;
        // The record is read for every operation but delete.
        void *nowhere = test_user::unmapped();
        EXPECT_EQ(sc(sys_epoll_ctl, unsigned(ep), EP_CTL_ADD, unsigned(e2), uaddr(nowhere)), -EFAULT);
        EXPECT_EQ(sc(sys_epoll_ctl, unsigned(ep), 4, unsigned(e2), uaddr(nowhere)), -EFAULT);
        EXPECT_EQ(sc(sys_epoll_ctl, unsigned(ep), EP_CTL_DEL, unsigned(e2), uaddr(nowhere)), 0);
        close_everything();
    });
}

TEST_F(epoll_t, create_flags)
{
    run_ep([] {
        struct row {
            long (*fn)(const pt_regs *);
            unsigned arg;
            bool ok;
            bool cloexec;
        };
        const row rows[] = {
            {sys_epoll_create1, 0, true, false},   {sys_epoll_create1, 0x80000, true, true},
            {sys_epoll_create1, 0x800, false, false}, {sys_epoll_create1, 1, false, false},
            {sys_epoll_create1, 0x80001, false, false}, {sys_epoll_create, 0, false, false},
            {sys_epoll_create, unsigned(-1), false, false}, {sys_epoll_create, 1, true, false},
            {sys_epoll_create, 100000, true, false},
        };
        for (const row &r : rows) {
            long fd = sc(r.fn, r.arg);
            if (!r.ok) {
                EXPECT_EQ(fd, -EINVAL) << r.arg;
                continue;
            }
            ASSERT_GE(fd, 0) << r.arg;
            EXPECT_EQ(get_close_on_exec(unsigned(fd)), r.cloexec) << r.arg;
            EXPECT_TRUE(is_file_epoll(file_of_fd(int(fd))));
            EXPECT_EQ(anon_name(fd), "anon_inode:[eventpoll]");
            close_fd_(fd);
        }
    });
}

// At the limit an add fails with -ENOSPC and counts nothing; a removal makes room again.
TEST_F(epoll_t, watch_limit)
{
    run_ep([] {
        long ep = epc(), a = efd(0), b = efd(0);
        unsigned long saved = max_user_watches;
        long base = watches();
        max_user_watches = static_cast<unsigned long>(base + 1);
        EXPECT_EQ(ctl(ep, EP_CTL_ADD, a, POLLIN), 0);
        EXPECT_EQ(watches(), base + 1);
        EXPECT_EQ(ctl(ep, EP_CTL_ADD, b, POLLIN), -ENOSPC);
        EXPECT_EQ(watches(), base + 1);
        EXPECT_EQ(fdinfo(ep).size(), fdinfo_line(a, 0x19, 0).size()) << "one item only";
        EXPECT_EQ(ctl(ep, EP_CTL_DEL, a, 0), 0);
        EXPECT_EQ(watches(), base);
        EXPECT_EQ(ctl(ep, EP_CTL_ADD, b, POLLIN), 0);
        max_user_watches = saved;
        close_everything();
        EXPECT_EQ(watches(), base);
    });
}

// The boot default: 4% of low memory over 104 bytes a watch, shown as fs.epoll.max_user_watches.
TEST_F(epoll_t, default_limit_and_sysctl_entry)
{
    run_ep([] {
        EXPECT_EQ(max_user_watches, (totalram_pages() / 25) * 4096 / 104);
        EXPECT_STREQ(epoll_table[0].procname, "max_user_watches");
        EXPECT_EQ(epoll_table[0].mode, 0644);
        EXPECT_EQ(epoll_table[0].data, &max_user_watches);
        EXPECT_EQ(*static_cast<const unsigned long *>(epoll_table[0].extra1), 0ul);
        EXPECT_EQ(*static_cast<const unsigned long *>(epoll_table[0].extra2), 2147483647ul);
    });
}

// ---- Loops and paths -------------------------------------------------------------------------

TEST_F(epoll_t, loops_and_nesting_depth)
{
    run_ep([] {
        long a = epc(), b = epc();
        EXPECT_EQ(ctl(a, EP_CTL_ADD, b, POLLIN), 0);
        EXPECT_EQ(ctl(b, EP_CTL_ADD, a, POLLIN), -ELOOP);
        // Through a third: still a loop.
        long c = epc();
        EXPECT_EQ(ctl(b, EP_CTL_ADD, c, POLLIN), 0);
        EXPECT_EQ(ctl(c, EP_CTL_ADD, a, POLLIN), -ELOOP);
        close_everything();

        long e[6];
        for (long &x : e)
            x = epc();
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(ctl(e[i], EP_CTL_ADD, e[i + 1], POLLIN), 0) << i;
        long base = watches();
        EXPECT_EQ(ctl(e[4], EP_CTL_ADD, e[5], POLLIN), -ELOOP);
        EXPECT_EQ(watches(), base);
        // The same depth reached from the other end.
        long top = epc();
        EXPECT_EQ(ctl(top, EP_CTL_ADD, e[0], POLLIN), -ELOOP);
        // A plain file at the bottom of the full chain is fine.
        long f = efd(1);
        EXPECT_EQ(ctl(e[4], EP_CTL_ADD, f, POLLIN), 0);
        EXPECT_EQ(wait_(e[0], 4, 0).n, 1) << "readiness climbs the chain";
        close_everything();
    });
}

// One eventfd in 501 instances that are each watched by one further instance: 501 wake-up paths
// of length 1 are one too many, and the failed add leaves no item, link or count behind.
TEST_F(epoll_t, wake_up_path_limit)
{
    run_ep([] {
        long e = efd(0);
        eventfd_ctx *ctx = ctx_of(e);
        std::vector<long> inner;
        for (int i = 0; i < 501; i++) {
            long in = epc(), out = epc();
            ASSERT_GE(out, 0) << i;
            ASSERT_EQ(ctl(out, EP_CTL_ADD, in, POLLIN), 0) << i;
            inner.push_back(in);
        }
        long base = watches();
        for (int i = 0; i < 500; i++)
            ASSERT_EQ(ctl(inner[size_t(i)], EP_CTL_ADD, e, POLLIN), 0) << i;
        EXPECT_EQ(ctl(inner[500], EP_CTL_ADD, e, POLLIN), -EINVAL);
        EXPECT_EQ(watches(), base + 500);
        EXPECT_EQ(queue_length(&ctx->wqh), 500u);
        EXPECT_EQ(items_of(file_of_fd(int(e))), 500u);
        EXPECT_EQ(fdinfo(inner[500]), "");
        // Below the limit again once one is gone.
        ASSERT_EQ(ctl(inner[0], EP_CTL_DEL, e, 0), 0);
        EXPECT_EQ(ctl(inner[500], EP_CTL_ADD, e, POLLIN), 0);
        close_everything();
        EXPECT_EQ(watches(), base - 501);
    });
}

// ---- Waiting ---------------------------------------------------------------------------------

TEST_F(epoll_t, wait_argument_errors_and_timeouts)
{
    run_ep([] {
        long ep = epc(), e = efd(0);
        void *u = test_user::place(nullptr, 64);
        struct row {
            const char *name;
            long epfd;
            unsigned long events;
            long max;
            long want;
        };
        const row rows[] = {
            {"max 0", ep, uaddr(u), 0, -EINVAL},
            {"max -1", ep, uaddr(u), -1, -EINVAL},
            {"max 134217728", ep, uaddr(u), 134217728, -EINVAL},
            {"kernel address", ep, 0xc0000000ul, 1, -EFAULT},
            {"array past user space", ep, 0xafbffff8ul, 1, -EFAULT},
            {"bad descriptor", 200, uaddr(u), 1, -EBADF},
            {"not an instance", e, uaddr(u), 1, -EINVAL},
            {"max 134217727, nothing ready", ep, 0x10000ul, 134217727, 0},
        };
        for (const row &r : rows)
            EXPECT_EQ(sc(sys_epoll_wait, unsigned(r.epfd), r.events, unsigned(r.max), 0), r.want) << r.name;

        s64 t0 = ktime_get();
        EXPECT_EQ(wait_(ep, 4, 0).n, 0);
        EXPECT_EQ(ktime_get(), t0) << "no wait at all";
        t0 = ktime_get();
        EXPECT_EQ(wait_(ep, 4, 10).n, 0);
        EXPECT_GE(ktime_get() - t0, 10 * NSEC_PER_MSEC);
        EXPECT_LT(ktime_get() - t0, 20 * NSEC_PER_MSEC);

        // epoll_pwait2: the time record is checked and read.
        __kernel_timespec bad = {0, 1000000000};
        void *ubad = test_user::place(&bad, sizeof bad);
        EXPECT_EQ(sc(sys_epoll_pwait2, unsigned(ep), uaddr(u), 4, uaddr(ubad), 0, 0), -EINVAL);
        __kernel_timespec neg = {-1, 0};
        void *uneg = test_user::place(&neg, sizeof neg);
        EXPECT_EQ(sc(sys_epoll_pwait2, unsigned(ep), uaddr(u), 4, uaddr(uneg), 0, 0), -EINVAL);
        EXPECT_EQ(sc(sys_epoll_pwait2, unsigned(ep), uaddr(u), 4, uaddr(test_user::unmapped()), 0, 0), -EFAULT);
        __kernel_timespec five = {0, 5000000};
        void *ufive = test_user::place(&five, sizeof five);
        t0 = ktime_get();
        EXPECT_EQ(sc(sys_epoll_pwait2, unsigned(ep), uaddr(u), 4, uaddr(ufive), 0, 0), 0);
        EXPECT_GE(ktime_get() - t0, 5 * NSEC_PER_MSEC);
        // A ready item ends the wait at once.
        ASSERT_EQ(ctl(ep, EP_CTL_ADD, e, POLLIN), 0);
        ASSERT_EQ(write_u64(e, 1), 8);
        EXPECT_EQ(sc(sys_epoll_pwait2, unsigned(ep), uaddr(u), 4, 0, 0, 0), 1);
        close_everything();
    });
}

// A temporary mask that blocks a pending signal: the wait runs to its time-out, the signal stays
// pending and the caller's mask comes back; with the signal unblocked the wait ends -EINTR.
TEST_F(epoll_t, pwait_signal_mask_and_interruption)
{
    run_ep([] {
        caught c(SIGUSR1);
        long ep = epc();
        void *u = test_user::place(nullptr, 64);
        vorel::sigset mask = sigmask(SIGUSR1);
        void *umask = test_user::place(&mask, 8);
        vorel::sigset before = current->blocked;
        send_sig(SIGUSR1, current, 0);
        s64 t0 = ktime_get();
        EXPECT_EQ(sc(sys_epoll_pwait, unsigned(ep), uaddr(u), 4, 10, uaddr(umask), 8), 0);
        EXPECT_GE(ktime_get() - t0, 10 * NSEC_PER_MSEC);
        EXPECT_EQ(current->blocked, before);
        EXPECT_TRUE(sigismember(&current->pending.signal, SIGUSR1));
        EXPECT_EQ(sc(sys_epoll_pwait, unsigned(ep), uaddr(u), 4, 10, uaddr(umask), 4), -EINVAL);
        EXPECT_EQ(sc(sys_epoll_pwait, unsigned(ep), uaddr(u), 4, 10, uaddr(test_user::unmapped()), 8), -EFAULT);
        EXPECT_EQ(sc(sys_epoll_wait, unsigned(ep), uaddr(u), 4, unsigned(-1)), -EINTR);
        EXPECT_EQ(sc(sys_epoll_pwait, unsigned(ep), uaddr(u), 4, unsigned(-1), 0, 0), -EINTR);
        flush_signals(current);

        // A signal sent while the task sleeps without a limit.
        struct sender {
            task_struct *target;
            int done;
            task_struct *waiter;
        } s = {current, 0, current};
        task_struct *t = test_kthread(
            [](void *a) -> int {
                auto *s = static_cast<sender *>(a);
                schedule_timeout_uninterruptible(msecs_to_jiffies(20));
                send_sig(SIGUSR1, s->target, 0);
                kthread_finish(&s->done, nullptr, s->waiter);
            },
            &s, true, "ep-signal");
        t0 = ktime_get();
        EXPECT_EQ(sc(sys_epoll_wait, unsigned(ep), uaddr(u), 4, unsigned(-1)), -EINTR);
        EXPECT_GE(ktime_get() - t0, 15 * NSEC_PER_MSEC);
        while (!READ_ONCE(s.done))
            schedule_timeout_uninterruptible(1);
        put_task_struct(t);
        flush_signals(current);
        close_everything();
    });
}

// A writer wakes a sleeping waiter; with the eventfd in two instances as an exclusive item, one
// write wakes the waiter of one instance only.
TEST_F(epoll_t, wake_ups_of_sleeping_waiters)
{
    run_ep([] {
        long e = efd(0);
        long ep[2] = {epc(), epc()};
        for (long x : ep)
            ASSERT_EQ(ctl(x, EP_CTL_ADD, e, POLLIN | EP_EXCLUSIVE_WAKE, u64(x)), 0);
        struct waiter {
            long ep;
            void *buf;
            long result;
            s64 woke;
            int *done;
            task_struct *main;
        };
        int done = 0;
        waiter w[2];
        for (int i = 0; i < 2; i++)
            w[i] = {ep[i], test_user::place(nullptr, 64), -1, 0, &done, current};
        task_struct *t[2];
        for (int i = 0; i < 2; i++)
            t[i] = test_user_task(
                [](void *a) -> int {
                    auto *w = static_cast<waiter *>(a);
                    w->result = sc(sys_epoll_wait, unsigned(w->ep), uaddr(w->buf), 4, 100);
                    w->woke = ktime_get();
                    kthread_finish(w->done, nullptr, w->main);
                },
                &w[i], "ep-waiter");
        schedule_timeout_uninterruptible(msecs_to_jiffies(20));
        s64 written = ktime_get();
        ASSERT_EQ(write_u64(e, 1), 8);
        while (READ_ONCE(done) < 2)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(w[0].result + w[1].result, 1) << w[0].result << " " << w[1].result;
        for (auto &x : w) {
            if (x.result == 1)
                EXPECT_LT(x.woke - written, 5 * NSEC_PER_MSEC) << "woken by the write";
            else
                EXPECT_GE(x.woke - written, 70 * NSEC_PER_MSEC) << "ran to its time-out";
        }
        for (auto *x : t)
            put_task_struct(x);
        close_everything();
    });
}

// ---- Lifetimes -------------------------------------------------------------------------------

// Closing a watched descriptor keeps the item while a duplicate holds the file; the last close
// removes the file from every instance.
TEST_F(epoll_t, items_live_as_long_as_their_file)
{
    run_ep([] {
        long base = watches();
        long a = epc(), b = epc(), e = efd(0);
        long d = sc(sys_dup, unsigned(e));
        ASSERT_GE(d, 0);
        ASSERT_EQ(ctl(a, EP_CTL_ADD, e, POLLIN, 7), 0);
        ASSERT_EQ(ctl(b, EP_CTL_ADD, e, POLLIN, 8), 0);
        EXPECT_EQ(watches(), base + 2);
        close_fd_(e);
        ASSERT_EQ(write_u64(d, 1), 8);
        waited w = wait_(a, 4, 0);
        ASSERT_EQ(w.n, 1);
        EXPECT_EQ(w.ev[0].data, 7u);
        EXPECT_EQ(fdinfo(b), fdinfo_line(e, 0x19, 8, file_of_fd(int(d))));
        close_fd_(d);
        EXPECT_EQ(wait_(a, 4, 0).n, 0);
        EXPECT_EQ(fdinfo(a), "");
        EXPECT_EQ(fdinfo(b), "");
        EXPECT_EQ(watches(), base);
        // Closing the instance first, then the file: both orders free everything.
        e = efd(1);
        ASSERT_EQ(ctl(a, EP_CTL_ADD, e, POLLIN), 0);
        close_fd_(a);
        EXPECT_EQ(file_of_fd(int(e))->f_ep, nullptr);
        EXPECT_EQ(queue_length(&ctx_of(e)->wqh), 0u);
        close_everything();
        EXPECT_EQ(watches(), base);
    });
}

// A file whose wait queue goes away: the poll-free wake-up unhooks the items' links, and nothing
// touches the freed queue afterwards (AddressSanitizer checks every later step).
TEST_F(epoll_t, poll_free_unhooks_the_items)
{
    run_ep([] {
        freeing_file::head = static_cast<wait_queue_head *>(kmalloc(sizeof(wait_queue_head), GFP_KERNEL));
        init_waitqueue_head(freeing_file::head);
        freeing_file::mask = 0;
        long f = install(test_file(&freeing_file::fops));
        long a = epc(), b = epc();
        ASSERT_EQ(ctl(a, EP_CTL_ADD, f, POLLIN, 1), 0);
        ASSERT_EQ(ctl(b, EP_CTL_ADD, f, POLLIN | EP_EDGE_TRIGGERED, 2), 0);
        EXPECT_EQ(queue_length(freeing_file::head), 2u);
        __wake_up_pollfree(freeing_file::head);
        EXPECT_EQ(queue_length(freeing_file::head), 0u);
        kfree(freeing_file::head);
        freeing_file::head = nullptr;
        // The hang-up is reported to both.
        freeing_file::mask = POLLHUP;
        for (long ep : {a, b}) {
            waited w = wait_(ep, 4, 0);
            ASSERT_EQ(w.n, 1);
            EXPECT_EQ(w.ev[0].events, u32(POLLHUP));
        }
        EXPECT_EQ(ctl(a, EP_CTL_DEL, f, 0), 0);
        close_fd_(f);
        close_everything();
    });
}

// An instance with a ready item reads as in | read-normal to its own poll slot, to another
// instance, to poll(2) and to select(2); without one, as nothing.
TEST_F(epoll_t, an_instance_polled_by_others)
{
    run_ep([] {
        long inner = epc(), outer = epc(), e = efd(0);
        ASSERT_EQ(ctl(inner, EP_CTL_ADD, e, POLLIN), 0);
        ASSERT_EQ(ctl(outer, EP_CTL_ADD, inner, POLLIN | POLLRDNORM | POLLOUT, 5), 0);
        poll_table pt;
        init_poll_funcptr(&pt, nullptr);
        struct file *fi = file_of_fd(int(inner));
        EXPECT_EQ(fi->f_op->poll(fi, &pt), 0u);
        EXPECT_EQ(wait_(outer, 4, 0).n, 0);
        pollfd p = {int(inner), POLLIN | POLLRDNORM, 0};
        void *up = test_user::place(&p, sizeof p);
        EXPECT_EQ(sc(sys_poll, uaddr(up), 1, 0), 0);

        ASSERT_EQ(write_u64(e, 1), 8);
        EXPECT_EQ(fi->f_op->poll(fi, &pt), 0x41u);
        waited w = wait_(outer, 4, 0);
        ASSERT_EQ(w.n, 1);
        EXPECT_EQ(w.ev[0].events, 0x41u);
        EXPECT_EQ(w.ev[0].data, 5u);
        ASSERT_EQ(sc(sys_poll, uaddr(up), 1, 0), 1);
        pollfd back;
        std::memcpy(&back, test_user::read(up, sizeof back).data(), sizeof back);
        EXPECT_EQ(back.revents, 0x41);
        u32 set = 1u << inner;
        void *uset = test_user::place(&set, 4);
        EXPECT_EQ(sc(sys_select, 32, uaddr(uset), 0, 0, 0), 1);

        // A sleeper on the outer instance is woken through the inner one.
        ASSERT_EQ(read_u64(e).v, 1u);
        EXPECT_EQ(wait_(outer, 4, 0).n, 0);
        struct writer {
            long e;
            int done;
            task_struct *main;
        } wr = {e, 0, current};
        task_struct *t = test_user_task(
            [](void *a) -> int {
                auto *w = static_cast<writer *>(a);
                schedule_timeout_uninterruptible(msecs_to_jiffies(20));
                write_u64(w->e, 2);
                kthread_finish(&w->done, nullptr, w->main);
            },
            &wr, "ep-writer");
        s64 t0 = ktime_get();
        w = wait_(outer, 4, -1);
        EXPECT_EQ(w.n, 1);
        EXPECT_GE(ktime_get() - t0, 15 * NSEC_PER_MSEC);
        while (!READ_ONCE(wr.done))
            schedule_timeout_uninterruptible(1);
        put_task_struct(t);
        close_everything();
    });
}

// ---- fdinfo and ioctls -----------------------------------------------------------------------

// Two items in tree order (one file under two descriptors orders by descriptor); the wake-lock
// flag is accepted and never shown.
TEST_F(epoll_t, fdinfo_lines)
{
    run_ep([] {
        long ep = epc(), e = efd(0);
        long d = sc(sys_dup, unsigned(e));
        ASSERT_GT(d, e);
        ASSERT_EQ(ctl(ep, EP_CTL_ADD, d, POLLOUT, 0xabcdef0123456789ull), 0);
        ASSERT_EQ(ctl(ep, EP_CTL_ADD, e, POLLIN | EP_WAKE_LOCK, 0x1122), 0);
        EXPECT_EQ(fdinfo(ep), fdinfo_line(e, 0x19, 0x1122) + fdinfo_line(d, 0x1c, 0xabcdef0123456789ull));
        ASSERT_EQ(ctl(ep, EP_CTL_MOD, e, POLLIN | EP_WAKE_LOCK | EP_EDGE_TRIGGERED, 3), 0);
        EXPECT_EQ(fdinfo(ep), fdinfo_line(e, 0x80000019, 3) + fdinfo_line(d, 0x1c, 0xabcdef0123456789ull));
        close_everything();
    });
}

TEST_F(epoll_t, parameter_ioctls)
{
    run_ep([] {
        long ep = epc(), e = efd(0);
        struct file *f = file_of_fd(int(ep));
        auto ioctl_ = [&](struct file *file, unsigned cmd, const void *arg) {
            return f->f_op->ioctl(file, cmd, uaddr(arg));
        };
        struct row {
            const char *name;
            epoll_params_record p;
            bool privileged;
            long want;
        };
        const row rows[] = {
            {"padding", {0, 0, 0, 1}, true, -EINVAL},
            {"time above 2^31 - 1", {0x80000000u, 0, 0, 0}, true, -EINVAL},
            {"prefer 2", {0, 0, 2, 0}, true, -EINVAL},
            {"budget 65 without capability", {0, 65, 0, 0}, false, -EPERM},
            {"budget 64 without capability", {0, 64, 1, 0}, false, 0},
            {"budget 65 with capability", {0, 65, 0, 0}, true, 0},
            {"largest time", {0x7fffffffu, 8, 1, 0}, true, 0},
            {"values", {1000, 16, 1, 0}, true, 0},
        };
        for (const row &r : rows) {
            void *u = test_user::place(&r.p, sizeof r.p);
            long got;
            if (r.privileged) {
                got = ioctl_(f, EP_IOC_SET_PARAMS, u);
            } else {
                files_test::unprivileged nocaps;
                got = ioctl_(f, EP_IOC_SET_PARAMS, u);
            }
            EXPECT_EQ(got, r.want) << r.name;
        }
        std::vector<unsigned char> ff(8, 0xff);
        void *u = test_user::place(ff.data(), 8);
        ASSERT_EQ(ioctl_(f, EP_IOC_GET_PARAMS, u), 0);
        epoll_params_record got;
        std::memcpy(&got, test_user::read(u, 8).data(), 8);
        EXPECT_EQ(got.busy_poll_usecs, 1000u);
        EXPECT_EQ(got.busy_poll_budget, 16);
        EXPECT_EQ(got.prefer_busy_poll, 1);
        EXPECT_EQ(got.pad, 0);
        EXPECT_EQ(ioctl_(f, 0x40088a03, u), -EINVAL);
        EXPECT_EQ(ioctl_(f, EP_IOC_GET_PARAMS & ~0x40000000u, u), -EINVAL);
        EXPECT_EQ(ioctl_(file_of_fd(int(e)), EP_IOC_GET_PARAMS, u), -EINVAL);
        EXPECT_EQ(ioctl_(f, EP_IOC_SET_PARAMS, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(ioctl_(f, EP_IOC_GET_PARAMS, test_user::unmapped()), -EFAULT);
        // Busy-poll parameters change nothing while no watched file has a queue to poll.
        EXPECT_EQ(wait_(ep, 4, 1).n, 0);
        close_everything();
    });
}

// ---- Kernel forms ----------------------------------------------------------------------------

// The non-blocking control tries the instance mutex; collecting without sleeping reports only
// what is there.
TEST_F(epoll_t, nonblocking_control_and_sendevents)
{
    run_ep([] {
        long ep = epc(), e = efd(1);
        struct file *f = file_of_fd(int(ep));
        void *u = test_user::place(nullptr, 64);
        auto *uev = static_cast<epoll_event_record *>(u);
        EXPECT_EQ(epoll_sendevents(f, uev, 4), 0);
        EXPECT_EQ(epoll_sendevents(file_of_fd(int(e)), uev, 4), -EINVAL);
        EXPECT_EQ(epoll_sendevents(f, uev, 0), -EINVAL);
        epoll_event_record rec = {POLLIN, 0, 9};
        {
            held_instance_mutex h(f);
            EXPECT_EQ(do_epoll_ctl(int(ep), EP_CTL_ADD, int(e), &rec, true), -EAGAIN);
        }
        EXPECT_EQ(do_epoll_ctl(int(ep), EP_CTL_ADD, int(e), &rec, true), 0);
        EXPECT_EQ(epoll_sendevents(f, uev, 4), 1);
        close_everything();
    });
}

// ---- Bad input -------------------------------------------------------------------------------

// Random operations, descriptors, masks, counts and arrays that fault part-way: every call ends
// in one of the listed results, and closing everything in random order gives every watch back.
TEST_F(epoll_t, random_bad_input_leaves_nothing_behind)
{
    run_ep([] {
        rnd_state rnd;
        const u32 seeds[4] = {0xe9011001, 0xe9011002, 0xe9011003, 0xe9011004};
        prandom_seed_words(&rnd, seeds);
        long base = watches();
        std::vector<long> fds;
        for (int i = 0; i < 6; i++)
            fds.push_back(epc());
        for (int i = 0; i < 6; i++)
            fds.push_back(efd(u32(i & 1)));
        // Records that end at a page boundary: the second of two faults.
        void *edge = test_user::place(nullptr, 16, true);
        const long allowed[] = {0, 1, 2, 3, -EBADF, -EPERM, -EINVAL, -ELOOP, -EEXIST, -ENOENT, -EFAULT, -ENOSPC};
        for (int step = 0; step < 3000; step++) {
            u32 r = prandom_u32_state(&rnd);
            long epfd = fds[r % fds.size()], fd = fds[(r >> 4) % fds.size()];
            if ((r >> 8) % 16 == 0)
                fd = long(r >> 12) % 40;
            int op = int((r >> 12) % 5);
            u32 events = prandom_u32_state(&rnd);
            long res;
            if ((r >> 16) % 3 == 0) {
                unsigned long arr = (r >> 18) % 2 ? uaddr(edge) : uaddr(edge) - 16;
                res = sc(sys_epoll_wait, unsigned(epfd), arr, (r >> 20) % 4, 0);
            } else if ((r >> 16) % 3 == 1) {
                res = ctl(epfd, op, fd, events, u64(step));
            } else {
                res = write_u64(fds[6 + (r >> 20) % 6], events & 3);
                continue;
            }
            bool ok = false;
            for (long a : allowed)
                ok |= res == a;
            ASSERT_TRUE(ok) << "step " << step << " result " << res;
        }
        // Close in a random order.
        while (!fds.empty()) {
            size_t i = prandom_u32_state(&rnd) % fds.size();
            close_fd_(fds[i]);
            fds.erase(fds.begin() + long(i));
        }
        EXPECT_EQ(watches(), base);
        close_everything();
    });
}

} // namespace
