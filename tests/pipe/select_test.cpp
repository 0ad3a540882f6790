// select and poll: the waiter's inline entries and pages, timeouts in virtual time with their
// slack, descriptor checks, large arrays, the restart record of poll, the remaining time of
// select with and without sticky timeouts, signal masks, and files without a poll slot.
#include "pipe_env.h"

#include <cstring>

#include <tests/shared/signal_queue.h>

#include <tests/shared/test_kthread.h>
#include <vorel/fdtable.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/poll.h>
#include <vorel/read_write.h>
#include <vorel/restart_block.h>
#include <vorel/syscalls.h>
#include <vorel/timekeeping.h>
#include <vorel/vmstat.h>

#include <vector>

using namespace pipe_test;

namespace {

struct select_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

struct two_fds {
    int rd, wr;
};
two_fds new_pipe()
{
    int *u = static_cast<int *>(test_user::place(nullptr, 8));
    EXPECT_EQ(sc(sys_pipe2, uaddr(u), 0), 0);
    two_fds p;
    std::memcpy(&p, test_user::read(u, 8).data(), 8);
    return p;
}
void close_everything()
{
    ksys_close_range(0, ~0U, 0);
    files_test::settle_fput();
}

s64 now_ns() { return ktime_get(); }

// select through the system call with a read set of words and an optional timeval; the result
// and the sets and timeval as they came back.
struct select_result {
    long ret;
    std::vector<u32> in;
    old_timeval32 tv;
};
select_result do_select_call(int n, std::vector<u32> in, const old_timeval32 *tv, std::vector<u32> *out = nullptr)
{
    size_t words = in.size();
    void *uin = words ? test_user::place(in.data(), words * 4) : nullptr;
    void *uout = out ? test_user::place(out->data(), out->size() * 4) : nullptr;
    void *utv = tv ? test_user::place(tv, sizeof *tv) : nullptr;
    select_result r;
    r.ret = sc(sys_select, unsigned(n), uaddr(uin), uaddr(uout), 0, uaddr(utv));
    r.in.resize(words);
    if (words)
        std::memcpy(r.in.data(), test_user::read(uin, words * 4).data(), words * 4);
    if (out)
        std::memcpy(out->data(), test_user::read(uout, out->size() * 4).data(), out->size() * 4);
    if (tv)
        std::memcpy(&r.tv, test_user::read(utv, sizeof *tv).data(), sizeof *tv);
    return r;
}

TEST_F(select_t, slack_as_a_table)
{
    run([] {
        struct row {
            int nice;
            u64 task_slack;
            s64 remaining_ns;
            u64 expected;
        };
        const row rows[] = {
            {0, 50000, 1000000000, 1000000},     // 0.1% of a second: 1 ms
            {5, 50000, 1000000000, 5000000},     // a positive nice value: 0.5%
            {0, 50000, 10000000, 50000},         // 10 us is below the task's slack
            {0, 50000, 200000000000LL, 100000000}, // capped at 100 ms
            {0, 50000, 5000000000000LL, 100000000}, // seconds alone above the cap
            {0, 0, 1000000000, 0},               // a real-time task: none
            {0, 50000, -5, 50000},               // past: the task's slack
        };
        u64 saved = current->timer_slack_ns;
        int saved_prio = current->static_prio;
        for (const row &r : rows) {
            current->timer_slack_ns = r.task_slack;
            current->static_prio = NICE_TO_PRIO(r.nice);
            // The clock does not move while the estimate is taken.
            timespec64 end;
            ktime_get_ts64(&end);
            end = timespec64_add(end, ns_to_timespec64(r.remaining_ns));
            EXPECT_EQ(select_estimate_accuracy(&end), r.expected) << r.nice << " " << r.remaining_ns;
        }
        current->timer_slack_ns = saved;
        current->static_prio = saved_prio;
    });
}

TEST_F(select_t, select_sleeps_its_timeout)
{
    run([] {
        old_timeval32 tv = {1, 0};
        s64 t0 = now_ns();
        select_result r = do_select_call(0, {}, &tv);
        s64 slept = now_ns() - t0;
        EXPECT_EQ(r.ret, 0);
        u64 slack = current->timer_slack_ns > 1000000 ? current->timer_slack_ns : 1000000;
        EXPECT_GE(slept, 1000000000);
        EXPECT_LE(slept, 1000000000 + s64(slack) + 2000000) << "slack " << slack;
        EXPECT_EQ(r.tv.tv_sec, 0);
        EXPECT_EQ(r.tv.tv_usec, 0) << "no time left";
        // Bad timeouts.
        old_timeval32 bad = {-1, 0};
        EXPECT_EQ(do_select_call(0, {}, &bad).ret, -EINVAL);
        bad = {0, -1};
        EXPECT_EQ(do_select_call(0, {}, &bad).ret, -EINVAL);
        EXPECT_EQ(sc(sys_select, 0, 0, 0, 0, uaddr(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(sc(sys_select, unsigned(-1), 0, 0, 0, 0), -EINVAL);
        // Microseconds of a million or more carry into the seconds.
        tv = {0, 1500000};
        t0 = now_ns();
        EXPECT_EQ(do_select_call(0, {}, &tv).ret, 0);
        EXPECT_GE(now_ns() - t0, 1500000000);
    });
}

TEST_F(select_t, select_descriptor_rules)
{
    run([] {
        two_fds p = new_pipe();
        // A closed descriptor's bit: -EBADF at once (no timeout: it would wait forever).
        std::vector<u32> in = {1u << 20};
        EXPECT_EQ(do_select_call(21, in, nullptr).ret, -EBADF);
        // Bits at or above the count are ignored.
        old_timeval32 zero = {0, 0};
        EXPECT_EQ(do_select_call(20, in, &zero).ret, 0);
        // A count far above the table works on the table.
        std::vector<u32> out(1, 0);
        std::vector<u32> none(1, 0);
        out[0] = 1u << p.wr;
        select_result r = do_select_call(0x7fffffff, std::vector<u32>(1, 1u << p.rd), nullptr, &out);
        EXPECT_EQ(r.ret, 1);
        EXPECT_EQ(r.in[0], 0u) << "nothing to read";
        EXPECT_EQ(out[0], 1u << p.wr);
        // Readable after a write; both kinds counted.
        const char *d = static_cast<const char *>(test_user::place("a", 1));
        ASSERT_EQ(ksys_write(unsigned(p.wr), d, 1), 1);
        out[0] = 1u << p.wr;
        r = do_select_call(32, std::vector<u32>(1, 1u << p.rd), &zero, &out);
        EXPECT_EQ(r.ret, 2);
        EXPECT_EQ(r.in[0], 1u << p.rd);
        // Zero timeout, nothing ready: the sets come back cleared.
        ASSERT_EQ(ksys_read(unsigned(p.rd), static_cast<char *>(test_user::place(nullptr, 1)), 1), 1);
        r = do_select_call(32, std::vector<u32>(1, 1u << p.rd), &zero);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.in[0], 0u);
        // An unreadable set.
        EXPECT_EQ(sc(sys_select, 32, uaddr(test_user::unmapped()), 0, 0, 0), -EFAULT);
        // The old form's argument block.
        u32 block[5] = {32, u32(uaddr(test_user::place(std::vector<u32>(1, 1u << p.wr).data(), 4))), 0, 0,
                        u32(uaddr(test_user::place(&zero, sizeof zero)))};
        EXPECT_EQ(sc(sys_old_select, uaddr(test_user::place(block, sizeof block))), 0) << "nothing to read on wr";
        // The first call cleared the set it was given.
        block[2] = u32(uaddr(test_user::place(std::vector<u32>(1, 1u << p.wr).data(), 4)));
        block[1] = 0;
        EXPECT_EQ(sc(sys_old_select, uaddr(test_user::place(block, sizeof block))), 1);
        EXPECT_EQ(sc(sys_old_select, uaddr(test_user::unmapped())), -EFAULT);
        close_everything();
    });
}

std::vector<pollfd> poll_call(std::vector<pollfd> v, int timeout, long *ret)
{
    void *u = test_user::place(v.data(), v.size() * sizeof(pollfd));
    *ret = sc(sys_poll, uaddr(u), v.size(), unsigned(timeout));
    std::memcpy(v.data(), test_user::read(u, v.size() * sizeof(pollfd)).data(), v.size() * sizeof(pollfd));
    return v;
}

TEST_F(select_t, poll_entries_and_counts)
{
    run([] {
        two_fds p = new_pipe();
        long ret;
        auto v = poll_call({{-1, POLLIN, 7}, {40, POLLIN, 0}, {p.wr, POLLOUT, 0}, {p.rd, POLLIN, 0}}, 0, &ret);
        EXPECT_EQ(ret, 2) << "the closed descriptor and the writable end";
        EXPECT_EQ(v[0].revents, 0);
        EXPECT_EQ(v[1].revents, POLLNVAL);
        EXPECT_EQ(v[2].revents, POLLOUT);
        EXPECT_EQ(v[3].revents, 0);
        // Requested bits filter the mask; error and hang-up always come.
        ksys_close(unsigned(p.rd));
        files_test::settle_fput();
        v = poll_call({{p.wr, POLLIN, 0}}, 0, &ret);
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(v[0].revents, POLLERR);
        // A file without a poll slot is always ready.
        int plain = get_unused_fd_flags(0);
        fd_install(unsigned(plain), test_file());
        v = poll_call({{plain, -1, 0}}, 0, &ret);
        EXPECT_EQ(u16(v[0].revents), 0x145);
        // Counts: up to the open-files limit.
        unsigned long nofile = task_rlimit(current, RLIMIT_NOFILE);
        EXPECT_EQ(sc(sys_poll, uaddr(test_user::place(nullptr, 8)), nofile + 1, 0), -EINVAL);
        EXPECT_EQ(sc(sys_poll, uaddr(test_user::unmapped()), 1, 0), -EFAULT);
        EXPECT_EQ(sc(sys_poll, 0, 0, 0), 0);
        // 1000 entries: the stack chunk, a full page chunk and a part of one.
        ASSERT_GE(nofile, 1000u);
        std::vector<pollfd> many(1000, pollfd{plain, POLLIN, 0});
        many[500].fd = -1;
        many[999].fd = 900;
        v = poll_call(many, 0, &ret);
        EXPECT_EQ(ret, 999);
        EXPECT_EQ(v[30].revents, POLLIN);
        EXPECT_EQ(v[31].revents, POLLIN);
        EXPECT_EQ(v[500].revents, 0);
        EXPECT_EQ(v[542].revents, POLLIN);
        EXPECT_EQ(v[999].revents, POLLNVAL);
        close_everything();
    });
}

// A file whose poll slot queues on one wait queue and reports nothing.
wait_queue_head quiet_wq;
unsigned int quiet_poll(struct file *f, poll_table *pt)
{
    poll_wait(f, &quiet_wq, pt);
    return 0;
}
constexpr file_ops quiet_fops = {.poll = quiet_poll};

unsigned int queued_on(wait_queue_head *wq)
{
    unsigned int n = 0;
    for (list_head *pos = wq->head.next; pos != &wq->head; pos = pos->next)
        n++;
    return n;
}

TEST_F(select_t, waiter_uses_inline_entries_then_pages)
{
    run([] {
        init_waitqueue_head(&quiet_wq);
        struct file *f = test_file(&quiet_fops);
        unsigned long refs = file_ref_count(&f->f_ref);
        poll_wqueues w;
        poll_initwait(&w);
        for (int i = 0; i < 200; i++)
            vfs_poll(f, &w.pt);
        EXPECT_EQ(w.inline_index, 18);
        int pages = 0;
        for (poll_table_page *p = w.table; p; p = p->next)
            pages++;
        EXPECT_EQ(pages, 2);
        EXPECT_EQ(queued_on(&quiet_wq), 200u);
        EXPECT_EQ(file_ref_count(&f->f_ref), refs + 200);
        poll_freewait(&w);
        EXPECT_EQ(queued_on(&quiet_wq), 0u);
        EXPECT_EQ(file_ref_count(&f->f_ref), refs);
        // Through poll with 200 descriptors: nothing is left queued or referenced.
        int fd = get_unused_fd_flags(0);
        fd_install(unsigned(fd), get_file(f));
        long ret;
        std::vector<pollfd> v(200, pollfd{fd, POLLIN, 0});
        unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
        poll_call(v, 20, &ret);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(queued_on(&quiet_wq), 0u);
        EXPECT_EQ(file_ref_count(&f->f_ref), refs + 1);
        EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free_before) << "the pages were given back";
        // A wake-up whose key shares no bit with the entry's is ignored.
        poll_initwait(&w);
        w.pt._key = POLLIN;
        vfs_poll(f, &w.pt);
        __wake_up(&quiet_wq, TASK_NORMAL, 0, poll_to_key(POLLOUT));
        EXPECT_EQ(w.triggered, 0);
        __wake_up(&quiet_wq, TASK_NORMAL, 0, poll_to_key(POLLIN | POLLOUT));
        EXPECT_EQ(w.triggered, 1);
        poll_freewait(&w);
        fput(f);
        close_everything();
    });
}

TEST_F(select_t, poll_restarts_with_the_first_deadline)
{
    run([] {
        as_user_task user;
        caught c(SIGUSR1);
        two_fds p = new_pipe();
        pollfd e = {p.rd, POLLIN, 0};
        void *u = test_user::place(&e, sizeof e);
        send_sig(SIGUSR1, current, 0);
        s64 t0 = now_ns();
        EXPECT_EQ(sc(sys_poll, uaddr(u), 1, 300), -ERESTART_RESTARTBLOCK);
        restart_block *rb = &current->restart_block;
        ASSERT_EQ(rb->poll.ufds, u);
        EXPECT_EQ(rb->poll.nfds, 1);
        EXPECT_EQ(rb->poll.has_timeout, 1);
        s64 deadline = rb->poll.tv_sec * NSEC_PER_SEC + rb->poll.tv_nsec;
        EXPECT_GE(deadline, t0 + 300 * NSEC_PER_MSEC);
        flush_signals(current);
        // Time passes before the restart; the restart still ends at the first deadline.
        schedule_timeout_uninterruptible(msecs_to_jiffies(100));
        EXPECT_EQ(rb->fn(rb), 0);
        s64 end = now_ns();
        EXPECT_GE(end, deadline);
        EXPECT_LT(end, deadline + 50 * NSEC_PER_MSEC) << "not a fresh 300 ms";
        // Without a timeout the record says so.
        send_sig(SIGUSR1, current, 0);
        EXPECT_EQ(sc(sys_poll, uaddr(u), 1, unsigned(-1)), -ERESTART_RESTARTBLOCK);
        EXPECT_EQ(rb->poll.has_timeout, 0);
        flush_signals(current);
        close_everything();
    });
}

TEST_F(select_t, interrupted_select_writes_the_remaining_time)
{
    run([] {
        as_user_task user;
        caught c(SIGUSR1);
        two_fds p = new_pipe();
        // Microseconds past a million: the written-back form is normalised (the virtual clock
        // does not move while nothing sleeps).
        old_timeval32 tv = {0, 2500000};
        send_sig(SIGUSR1, current, 0);
        select_result r = do_select_call(32, std::vector<u32>(1, 1u << p.rd), &tv);
        // The handler's delivery turns this into -EINTR.
        EXPECT_EQ(r.ret, -ERESTARTNOHAND);
        EXPECT_EQ(r.in[0], 1u << p.rd) << "nothing copied back";
        EXPECT_EQ(r.tv.tv_sec, 2);
        EXPECT_EQ(r.tv.tv_usec, 500000);
        // Sticky timeouts: the timeval stays and the call is not restarted.
        current->personality |= STICKY_TIMEOUTS;
        r = do_select_call(32, std::vector<u32>(1, 1u << p.rd), &tv);
        EXPECT_EQ(r.ret, -EINTR);
        EXPECT_EQ(r.tv.tv_sec, 0);
        EXPECT_EQ(r.tv.tv_usec, 2500000);
        current->personality &= ~STICKY_TIMEOUTS;
        flush_signals(current);
        close_everything();
    });
}

TEST_F(select_t, pselect_and_ppoll_masks_and_timeouts)
{
    run([] {
        two_fds p = new_pipe();
        vorel::sigset mask = sigmask(SIGUSR2);
        void *umask = test_user::place(&mask, 8);
        __kernel_timespec ts = {0, 0};
        void *uts = test_user::place(&ts, sizeof ts);
        sigset_argpack pack = {u32(uaddr(umask)), 8};
        void *upack = test_user::place(&pack, sizeof pack);
        u32 wr_set = 1u << p.wr;
        void *uout = test_user::place(&wr_set, 4);
        vorel::sigset before = current->blocked;
        EXPECT_EQ(sc(sys_pselect6, 32, 0, uaddr(uout), 0, uaddr(uts), uaddr(upack)), 1);
        EXPECT_EQ(current->blocked, before) << "the mask is restored";
        pack.size = 4;
        test_user::write(upack, &pack, sizeof pack);
        EXPECT_EQ(sc(sys_pselect6, 32, 0, uaddr(uout), 0, uaddr(uts), uaddr(upack)), -EINVAL);
        EXPECT_EQ(sc(sys_pselect6, 32, 0, uaddr(uout), 0, uaddr(uts), uaddr(test_user::unmapped())), -EFAULT);
        __kernel_timespec bad = {0, 1000000000};
        void *ubad = test_user::place(&bad, sizeof bad);
        EXPECT_EQ(sc(sys_pselect6, 32, 0, uaddr(uout), 0, uaddr(ubad), 0), -EINVAL);
        // ppoll: a 10 ms wait on nothing, and the time32 form.
        pollfd e = {p.rd, POLLIN, 0};
        void *ue = test_user::place(&e, sizeof e);
        __kernel_timespec ten = {0, 10000000};
        void *uten = test_user::place(&ten, sizeof ten);
        s64 t0 = now_ns();
        EXPECT_EQ(sc(sys_ppoll, uaddr(ue), 1, uaddr(uten), uaddr(umask), 8), 0);
        EXPECT_GE(now_ns() - t0, 10000000);
        __kernel_timespec left;
        std::memcpy(&left, test_user::read(uten, sizeof left).data(), sizeof left);
        EXPECT_EQ(left.tv_sec, 0);
        EXPECT_EQ(left.tv_nsec, 0);
        EXPECT_EQ(sc(sys_ppoll, uaddr(ue), 1, uaddr(uten), uaddr(umask), 16), -EINVAL);
        old_timespec32 t32 = {0, 5000000};
        void *ut32 = test_user::place(&t32, sizeof t32);
        EXPECT_EQ(sc(sys_ppoll_time32, uaddr(ue), 1, uaddr(ut32), 0, 0), 0);
        EXPECT_EQ(sc(sys_pselect6_time32, 32, 0, uaddr(uout), 0, uaddr(ut32), 0), 1);
        EXPECT_EQ(current->blocked, before);
        close_everything();
    });
}

// A reader asleep in poll is woken by a write from another task.
TEST_F(select_t, poll_is_woken_by_a_write)
{
    run([] {
        two_fds p = new_pipe();
        pollfd e = {p.rd, POLLIN, 0};
        void *ue = test_user::place(&e, sizeof e);
        struct file *wr = get_file(file_of_fd(p.wr));
        struct writer_arg {
            struct file *wr;
            int done;
            task_struct *waiter;
        } wa = {wr, 0, current};
        task_struct *t = test_kthread(
            [](void *a) -> int {
                auto *w = static_cast<writer_arg *>(a);
                schedule_timeout_uninterruptible(msecs_to_jiffies(50));
                char c = 'w';
                kernel_write(w->wr, &c, 1, nullptr);
                kthread_finish(&w->done, nullptr, w->waiter);
            },
            &wa, true, "poll-writer");
        s64 t0 = now_ns();
        EXPECT_EQ(sc(sys_poll, uaddr(ue), 1, unsigned(-1)), 1);
        EXPECT_GE(now_ns() - t0, 40 * NSEC_PER_MSEC);
        while (!READ_ONCE(wa.done))
            schedule_timeout_uninterruptible(1);
        put_task_struct(t);
        fput(wr);
        close_everything();
    });
}

} // namespace
