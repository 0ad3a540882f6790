// eventfd on the booted kernel: reads in normal and semaphore mode, the writers' limit, the size
// and value checks, the poll table of the counter, blocking readers and writers woken in virtual
// time, signalling at the overflow mark and from inside a wake-up, the fdinfo lines, and the
// kernel interface (lookups, puts, removing a waiter with its read).
#include <cstring>

#include <tests/shared/test_kthread.h>
#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/jiffies.h>
#include <vorel/timekeeping.h>

#include "epoll_env.h"

using namespace pipe_test;
using namespace epoll_test;

namespace {

struct eventfd_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr u64 MAX = ~u64(0) - 1; // the writers' limit

TEST_F(eventfd_t, reads_in_normal_and_semaphore_mode)
{
    run_ep([] {
        long e = efd(3, EVFD_NONBLOCK);
        got_value g = read_u64(e);
        EXPECT_EQ(g.n, 8);
        EXPECT_EQ(g.v, 3u);
        EXPECT_EQ(read_u64(e).n, -EAGAIN);
        long s = efd(3, EVFD_SEMAPHORE | EVFD_NONBLOCK);
        for (int i = 0; i < 3; i++) {
            g = read_u64(s);
            EXPECT_EQ(g.n, 8);
            EXPECT_EQ(g.v, 1u);
        }
        EXPECT_EQ(read_u64(s).n, -EAGAIN);
        // A larger buffer still takes 8 bytes.
        ASSERT_EQ(write_u64(e, 5), 8);
        EXPECT_EQ(read_u64(e, 64).n, 8);
        close_everything();
    });
}

TEST_F(eventfd_t, size_value_and_flag_checks)
{
    run_ep([] {
        long e = efd(0, EVFD_NONBLOCK);
        struct row {
            const char *name;
            long got, want;
        };
        const row rows[] = {
            {"write 2^64 - 1", write_u64(e, ~u64(0)), -EINVAL},
            {"write 4 bytes", write_u64(e, 1, 4), -EINVAL},
            {"write 9 bytes", write_u64(e, 1, 9), -EINVAL},
            {"read 4 bytes", read_u64(e, 4).n, -EINVAL},
            {"write from nowhere", sc(sys_write, unsigned(e), uaddr(test_user::unmapped()), 8), -EFAULT},
            {"eventfd2 flag 0x2", efd(0, 0x2), -EINVAL},
            {"eventfd2 flag 0x40000", efd(0, 0x40000), -EINVAL},
        };
        for (const row &r : rows)
            EXPECT_EQ(r.got, r.want) << r.name;
        // Nothing was counted by the refused writes.
        EXPECT_EQ(read_u64(e).n, -EAGAIN);
        long c = efd(7, EVFD_CLOEXEC | EVFD_NONBLOCK | EVFD_SEMAPHORE);
        ASSERT_GE(c, 0);
        EXPECT_TRUE(get_close_on_exec(unsigned(c)));
        EXPECT_TRUE(file_of_fd(int(c))->f_flags & O_NONBLOCK);
        EXPECT_TRUE(file_of_fd(int(c))->f_mode & FMODE_NOWAIT);
        EXPECT_EQ(anon_name(c), "anon_inode:[eventfd]");
        long p = sc(sys_eventfd, 4);
        ASSERT_GE(p, 0);
        EXPECT_EQ(ctx_of(p)->flags, 0u);
        EXPECT_EQ(read_u64(p).v, 4u);
        // A read that cannot be copied out still takes the count.
        long f = efd(2, EVFD_NONBLOCK);
        EXPECT_EQ(sc(sys_read, unsigned(f), uaddr(test_user::unmapped()), 8), -EFAULT);
        EXPECT_EQ(read_u64(f).n, -EAGAIN);
        close_everything();
    });
}

// The counter's poll answer, from values set by writes and by the saturating signal.
TEST_F(eventfd_t, poll_by_counter_value)
{
    run_ep([] {
        struct row {
            u64 count;
            bool overflow; // reached through eventfd_signal_mask from 2^64 - 2
            u32 want;
        };
        const row rows[] = {{0, false, 0x4}, {1, false, 0x5}, {MAX - 1, false, 0x5}, {MAX, false, 0x1},
                            {~u64(0), true, 0x9}};
        for (const row &r : rows) {
            long e = efd(0, EVFD_NONBLOCK);
            if (r.overflow) {
                ASSERT_EQ(write_u64(e, MAX), 8);
                eventfd_signal_mask(ctx_of(e), 0);
            } else if (r.count) {
                ASSERT_EQ(write_u64(e, r.count), 8);
            }
            EXPECT_EQ(ctx_of(e)->count, r.count);
            pollfd p = {int(e), short(0xffff), 0};
            void *up = test_user::place(&p, sizeof p);
            poll_table pt;
            init_poll_funcptr(&pt, nullptr);
            struct file *f = file_of_fd(int(e));
            EXPECT_EQ(f->f_op->poll(f, &pt), r.want) << r.count;
            EXPECT_EQ(sc(sys_poll, uaddr(up), 1, 0), 1);
            close_fd_(e);
        }
    });
}

// A reader blocks on a zero counter until a write; a writer blocks at the limit until a read.
TEST_F(eventfd_t, blocking_reads_and_writes)
{
    run_ep([] {
        long e = efd(0);
        struct peer {
            long e;
            int op; // 0: write 3 after 20 ms; 1: read after 20 ms
            u64 got;
            int done;
            task_struct *main;
        };
        auto body = [](void *a) -> int {
            auto *p = static_cast<peer *>(a);
            schedule_timeout_uninterruptible(msecs_to_jiffies(20));
            if (p->op == 0)
                write_u64(p->e, 3);
            else
                p->got = read_u64(p->e).v;
            kthread_finish(&p->done, nullptr, p->main);
        };
        peer w = {e, 0, 0, 0, current};
        task_struct *t = test_user_task(body, &w, "evfd-writer");
        s64 t0 = ktime_get();
        got_value g = read_u64(e);
        EXPECT_EQ(g.v, 3u);
        EXPECT_GE(ktime_get() - t0, 15 * NSEC_PER_MSEC);
        while (!READ_ONCE(w.done))
            schedule_timeout_uninterruptible(1);
        put_task_struct(t);

        // 2^64 - 2 fits a zero counter; one more waits for the read.
        ASSERT_EQ(write_u64(e, MAX), 8);
        long nb = sc(sys_dup, unsigned(e));
        file_of_fd(int(nb))->f_flags |= O_NONBLOCK;
        EXPECT_EQ(write_u64(nb, 1), -EAGAIN);
        file_of_fd(int(nb))->f_flags &= ~O_NONBLOCK;
        EXPECT_EQ(write_u64(e, 0), 8) << "a zero write always fits";
        peer r = {e, 1, 0, 0, current};
        t = test_user_task(body, &r, "evfd-reader");
        t0 = ktime_get();
        EXPECT_EQ(write_u64(e, 1), 8);
        EXPECT_GE(ktime_get() - t0, 15 * NSEC_PER_MSEC);
        while (!READ_ONCE(r.done))
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(r.got, MAX);
        EXPECT_EQ(read_u64(e).v, 1u);
        put_task_struct(t);
        close_everything();
    });
}

// A signal ends a blocked read with the restart code.
TEST_F(eventfd_t, a_signal_ends_a_blocked_read)
{
    run_ep([] {
        caught c(SIGUSR1);
        long e = efd(0);
        send_sig(SIGUSR1, current, 0);
        EXPECT_EQ(read_u64(e).n, -ERESTARTSYS);
        ASSERT_EQ(write_u64(e, MAX), 8);
        EXPECT_EQ(write_u64(e, 1), -ERESTARTSYS);
        flush_signals(current);
        close_everything();
    });
}

// A waiter entry that records the keys it is woken with, and can signal an eventfd from inside
// the wake-up.
struct key_recorder {
    wait_queue_entry wait;
    std::vector<unsigned> keys;
    eventfd_ctx *resignal = nullptr;
    static int wake(wait_queue_entry *w, unsigned, int, void *key)
    {
        auto *r = container_of(w, key_recorder, wait);
        r->keys.push_back(key_to_poll(key));
        if (r->resignal)
            eventfd_signal_mask(r->resignal, 0);
        return 0;
    }
    explicit key_recorder(eventfd_ctx *ctx)
    {
        init_waitqueue_func_entry(&wait, wake);
        add_wait_queue(&ctx->wqh, &wait);
    }
};

TEST_F(eventfd_t, signalling_at_the_overflow_mark_and_from_a_wake_up)
{
    run_ep([] {
        long e = efd(0, EVFD_NONBLOCK);
        eventfd_ctx *ctx = ctx_of(e);
        key_recorder rec(ctx);
        eventfd_signal_mask(ctx, POLLPRI);
        EXPECT_EQ(ctx->count, 1u);
        EXPECT_EQ(rec.keys, (std::vector<unsigned>{POLLIN | POLLPRI}));
        ASSERT_EQ(read_u64(e).v, 1u);
        ASSERT_EQ(write_u64(e, MAX), 8);
        rec.keys.clear();
        eventfd_signal_mask(ctx, 0);
        eventfd_signal_mask(ctx, 0);
        EXPECT_EQ(ctx->count, ~u64(0)) << "saturated, and it stays";
        EXPECT_EQ(rec.keys, (std::vector<unsigned>{POLLIN, POLLIN})) << "readers are still woken";
        // At the mark, writes of anything but 0 wait (here: refused).
        EXPECT_EQ(write_u64(e, 1), -EAGAIN);
        EXPECT_EQ(read_u64(e).v, ~u64(0));

        // From inside an eventfd wake-up: a warning, once, and nothing counted.
        long other = efd(0, EVFD_NONBLOCK);
        rec.resignal = ctx_of(other);
        rec.keys.clear();
        warn_capture wc;
        ASSERT_EQ(write_u64(e, 2), 8);
        ASSERT_EQ(write_u64(e, 2), 8);
        EXPECT_EQ(warn_capture::traps, 1);
        EXPECT_EQ(ctx_of(other)->count, 0u);
        EXPECT_EQ(rec.keys, (std::vector<unsigned>{POLLIN, POLLIN}));
        remove_wait_queue(&ctx->wqh, &rec.wait);
        // Outside a wake-up, the flag is clear again.
        eventfd_signal_mask(ctx_of(other), 0);
        EXPECT_EQ(ctx_of(other)->count, 1u);
        close_everything();
    });
}

TEST_F(eventfd_t, fdinfo_lines)
{
    run_ep([] {
        long e = efd(3, EVFD_SEMAPHORE);
        long f = efd(0);
        ASSERT_EQ(write_u64(f, MAX), 8);
        char want[128];
        std::snprintf(want, sizeof want, "eventfd-count: %16llx\neventfd-id: %d\neventfd-semaphore: 1\n", 3ull,
                 ctx_of(e)->id);
        EXPECT_EQ(fdinfo(e), want);
        EXPECT_EQ(fdinfo(e).substr(0, 31), "eventfd-count:                3");
        EXPECT_EQ(fdinfo(f).substr(0, 31), "eventfd-count: fffffffffffffffe");
        EXPECT_NE(fdinfo(f).find("eventfd-semaphore: 0\n"), std::string::npos);
        // Ids are the lowest free ones.
        int id = ctx_of(e)->id;
        EXPECT_GE(id, 0);
        EXPECT_NE(ctx_of(f)->id, id);
        close_fd_(e);
        long g = efd(0);
        EXPECT_EQ(ctx_of(g)->id, id);
        close_everything();
    });
}

TEST_F(eventfd_t, kernel_interface)
{
    run_ep([] {
        long e = efd(2), p = epc();
        struct row {
            long fd;
            long want;
        };
        const row rows[] = {{e, 0}, {p, -EINVAL}, {200, -EBADF}, {-1, -EBADF}};
        for (const row &r : rows) {
            eventfd_ctx *ctx = eventfd_ctx_fdget(int(r.fd));
            struct file *f = eventfd_fget(int(r.fd));
            if (r.want) {
                EXPECT_EQ(PTR_ERR(ctx), r.want) << r.fd;
                EXPECT_EQ(PTR_ERR(f), r.want) << r.fd;
                continue;
            }
            ASSERT_FALSE(IS_ERR(ctx));
            ASSERT_FALSE(IS_ERR(f));
            EXPECT_EQ(ctx, ctx_of(e));
            EXPECT_EQ(f, file_of_fd(int(e)));
            EXPECT_EQ(refcount_read(&ctx->refcount), 2u);
            fput(f);
            eventfd_ctx_put(ctx);
        }
        EXPECT_EQ(PTR_ERR(eventfd_ctx_fileget(file_of_fd(int(p)))), -EINVAL);

        // A kernel user keeps the counter past the last close.
        eventfd_ctx *ctx = eventfd_ctx_fdget(int(e));
        close_fd_(e);
        eventfd_signal(ctx);
        EXPECT_EQ(ctx->count, 3u);
        // Removing a waiter reads the counter as a read would.
        key_recorder rec(ctx), other(ctx);
        u64 cnt = 0;
        EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &rec.wait, &cnt), 0);
        EXPECT_EQ(cnt, 3u);
        EXPECT_EQ(other.keys, (std::vector<unsigned>{POLLOUT})) << "the others see room";
        EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &other.wait, &cnt), -EAGAIN);
        EXPECT_EQ(cnt, 0u);
        EXPECT_EQ(queue_length(&ctx->wqh), 0u);
        eventfd_ctx_put(ctx);
        close_everything();
    });
}

} // namespace
