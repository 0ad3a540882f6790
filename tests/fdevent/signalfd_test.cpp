// signalfd on the booted kernel: the accepted set and its errors, reads (sizes, several records
// in one call, waiting, signals outside the set, records that cannot be written), the record of
// each layout class field by field, poll as the polling thread sees it, and the unhooking of
// epoll items when the signal-handler table they wait on is freed.
#include <gtest/gtest.h>

#include "fdevent_env.h"
#include "../time/time_env.h"

#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/pid.h>

#include "../../fs/eventpoll.h"

using namespace vorel;
using namespace fdevent_test;

namespace {

struct signalfd_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr vorel::sigset ALL = ~vorel::sigset(0);

// Sends sig to t with a record made here (the kernel's senders fill the same fields).
void send_info(int sig, kernel_siginfo info, task_struct *t, int type = PIDKIND_TGID)
{
    info.si_signo = sig;
    ASSERT_EQ(do_send_sig_info(sig, &info, t, type), 0);
}

} // namespace

// The accepted set: SIGKILL and SIGSTOP are never in it; its errors.
TEST_F(signalfd_t, masks_flags_and_descriptors)
{
    run_ep([] {
        long fd = sfd(-1, ALL);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fdinfo(fd), "sigmask:\tfffffffffffbfeff\n");
        EXPECT_EQ(epoll_test::anon_name(fd), "anon_inode:[signalfd]");
        long nb = sfd(-1, sigmask(SIGUSR1), SIGFD_NONBLOCK | SIGFD_CLOEXEC);
        ASSERT_GE(nb, 0);
        EXPECT_TRUE(file_of_fd(int(nb))->f_flags & O_NONBLOCK);
        EXPECT_EQ(fdinfo(nb), "sigmask:\t0000000000000200\n");
        long efd = epoll_test::efd(0);
        long closed = 60;
        void *unmapped = test_user::unmapped();
        struct row {
            const char *what;
            long fd;
            int flags;
            unsigned long size;
            bool bad_pointer;
            long expect;
        } rows[] = {
            {"mask size 4", -1, 0, 4, false, -EINVAL},
            {"mask size 16", -1, 0, 16, false, -EINVAL},
            {"mask size 0", -1, 0, 0, false, -EINVAL},
            {"flag 0x1", -1, 0x1, 8, false, -EINVAL},
            {"flag 0x80000000", -1, int(0x80000000u), 8, false, -EINVAL},
            {"flags on an existing one", fd, 0x4, 8, false, -EINVAL},
            {"not a signalfd", efd, 0, 8, false, -EINVAL},
            {"closed descriptor", closed, 0, 8, false, -EBADF},
            {"negative descriptor other than -1", -2, 0, 8, false, -EBADF},
            {"unreadable mask", -1, 0, 8, true, -EFAULT},
        };
        for (const row &r : rows) {
            long got;
            if (r.bad_pointer)
                got = sc(sys_signalfd4, unsigned(r.fd), uaddr(unmapped), r.size, unsigned(r.flags));
            else
                got = sfd(r.fd, sigmask(SIGUSR1), r.flags, r.size);
            EXPECT_EQ(got, r.expect) << r.what;
        }
        // signalfd (305) is signalfd4 without flags.
        u32 w[2] = {sigmask(SIGUSR2), 0};
        void *u = test_user::place(w, 8);
        long plain = sc(sys_signalfd, unsigned(-1), uaddr(u), 8);
        ASSERT_GE(plain, 0);
        EXPECT_EQ(fdinfo(plain), "sigmask:\t0000000000000800\n");
        EXPECT_EQ(sc(sys_signalfd, unsigned(-1), uaddr(u), 7), -EINVAL);
        // A new set for an existing descriptor: the same descriptor, the new set shown.
        EXPECT_EQ(sfd(plain, sigmask(SIGTERM) | sigmask(SIGRTMIN + 32)), plain);
        EXPECT_EQ(fdinfo(plain), "sigmask:\t8000000000004000\n");
    });
}

// A new set wakes the readers: a thread waiting on a set without the pending signal reads it
// once the set includes it.
TEST_F(signalfd_t, a_new_set_wakes_the_readers)
{
    run_ep([] {
        pipe_test::caught c1(SIGUSR1);
        block(sigmask(SIGUSR1) | sigmask(SIGUSR2));
        long fd = sfd(-1, sigmask(SIGUSR2));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(do_send_sig_info(SIGUSR1, SEND_SIG_PRIV, current, PIDKIND_TGID), 0);
        struct reader {
            long fd;
            got g;
            s64 at;
        } r = {fd, {}, 0};
        joined j;
        j.fn = [](void *a) {
            auto *r = static_cast<reader *>(a);
            r->g = read_buf(r->fd, 128);
            r->at = ktime_get();
        };
        j.arg = &r;
        task_struct *t = start(&j, "sfd-reader");
        sleep_ms(20);
        EXPECT_EQ(READ_ONCE(j.done), 0) << "the reader waits: SIGUSR1 is not in its set";
        s64 changed = ktime_get();
        EXPECT_EQ(sfd(fd, sigmask(SIGUSR1)), fd);
        join(&j, t);
        ASSERT_EQ(r.g.n, 128);
        EXPECT_EQ(record_at(r.g, 0).ssi_signo, u32(SIGUSR1));
        EXPECT_LT(r.at - changed, 5 * NSEC_PER_MSEC);
        unblock_all();
    });
}

// Read sizes, several records per call, the non-blocking and the waiting paths, a signal outside
// the set, and a record that cannot be written.
TEST_F(signalfd_t, reads)
{
    run_ep([] {
        pipe_test::caught c1(SIGUSR1), c2(SIGUSR2), c3(SIGTERM), c4(SIGHUP);
        vorel::sigset set = sigmask(SIGUSR1) | sigmask(SIGUSR2) | sigmask(SIGTERM);
        block(set);
        long fd = sfd(-1, set);
        long nb = sfd(-1, set, SIGFD_NONBLOCK);
        auto send3 = [] {
            for (int s : {SIGUSR1, SIGUSR2, SIGTERM})
                ASSERT_EQ(do_send_sig_info(s, SEND_SIG_PRIV, current, PIDKIND_TGID), 0);
        };

        EXPECT_EQ(read_buf(fd, 100).n, -EINVAL);
        EXPECT_EQ(read_buf(nb, 0).n, -EINVAL);
        EXPECT_EQ(read_buf(nb, 128).n, -EAGAIN) << "none pending";

        // 300 bytes: two records; the third signal stays pending.
        send3();
        got g = read_buf(fd, 300);
        ASSERT_EQ(g.n, 256);
        EXPECT_EQ(record_at(g, 0).ssi_signo, u32(SIGUSR1));
        EXPECT_EQ(record_at(g, 1).ssi_signo, u32(SIGUSR2));
        EXPECT_EQ(g.bytes.substr(256), std::string(44, char(0xa5))) << "nothing written past the records";
        EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGTERM));
        EXPECT_EQ(read_buf(nb, 128).n, 128);

        // A blocking read with room for three and two pending returns both without waiting.
        for (int s : {SIGUSR1, SIGTERM})
            ASSERT_EQ(do_send_sig_info(s, SEND_SIG_PRIV, current, PIDKIND_TGID), 0);
        s64 t0 = ktime_get();
        g = read_buf(fd, 3 * 128);
        EXPECT_EQ(g.n, 256);
        EXPECT_EQ(ktime_get() - t0, 0) << "no wait for a third";

        // A blocking read that waits: a signal of the set sent later ends it.
        struct sender {
            task_struct *target;
            int sig;
        } s = {current, SIGUSR2};
        joined j;
        j.fn = [](void *a) {
            auto *s = static_cast<sender *>(a);
            sleep_ms(20);
            do_send_sig_info(s->sig, SEND_SIG_PRIV, s->target, PIDKIND_TGID);
        };
        j.arg = &s;
        task_struct *t = start(&j, "sfd-sender", false);
        t0 = ktime_get();
        g = read_buf(fd, 128);
        EXPECT_EQ(g.n, 128);
        EXPECT_EQ(record_at(g, 0).ssi_signo, u32(SIGUSR2));
        EXPECT_GE(ktime_get() - t0, 15 * NSEC_PER_MSEC);
        join(&j, t);

        // An unblocked signal outside the set ends the wait with the restart code.
        s.sig = SIGHUP;
        j = joined{};
        j.fn = [](void *a) {
            auto *s = static_cast<sender *>(a);
            sleep_ms(20);
            do_send_sig_info(s->sig, SEND_SIG_PRIV, s->target, PIDKIND_TGID);
        };
        j.arg = &s;
        t = start(&j, "sfd-sender", false);
        t0 = ktime_get();
        EXPECT_EQ(read_buf(fd, 128).n, -ERESTARTSYS);
        EXPECT_GE(ktime_get() - t0, 15 * NSEC_PER_MSEC);
        join(&j, t);
        flush_signals(current);

        // A record that cannot be written: -EFAULT, and the signal is gone.
        ASSERT_EQ(do_send_sig_info(SIGUSR1, SEND_SIG_PRIV, current, PIDKIND_TGID), 0);
        EXPECT_EQ(sc(sys_read, unsigned(fd), uaddr(test_user::unmapped()), 128), -EFAULT);
        EXPECT_FALSE(sigismember(&current->signal->shared_pending.signal, SIGUSR1));
        EXPECT_EQ(read_buf(nb, 128).n, -EAGAIN);
        // Room for one record before an unmapped page: the first is returned, the second is
        // dequeued and lost.
        for (int s2 : {SIGUSR1, SIGUSR2})
            ASSERT_EQ(do_send_sig_info(s2, SEND_SIG_PRIV, current, PIDKIND_TGID), 0);
        void *edge = test_user::place(nullptr, 128, true);
        EXPECT_EQ(sc(sys_read, unsigned(fd), uaddr(edge), 256), 128);
        signalfd_siginfo_record r;
        std::memcpy(&r, test_user::read(edge, 128).data(), 128);
        EXPECT_EQ(r.ssi_signo, u32(SIGUSR1));
        EXPECT_EQ(current->signal->shared_pending.signal & set, 0u);
        unblock_all();
    });
}

// The record of each layout class: every field at its offset, the rest 0.
TEST_F(signalfd_t, records_by_layout_class)
{
    run_ep([] {
        int rt = SIGRTMIN + 1;
        pipe_test::caught c1(SIGUSR1), c2(rt), c3(SIGCHLD), c4(SIGSEGV), c5(SIGBUS), c6(SIGPOLL), c7(SIGSYS);
        vorel::sigset set = sigmask(SIGUSR1) | sigmask(rt) | sigmask(SIGCHLD) | sigmask(SIGSEGV) | sigmask(SIGBUS) |
                            sigmask(SIGPOLL) | sigmask(SIGSYS);
        block(set);
        long fd = sfd(-1, set);
        auto rec = [](u32 signo, s32 code) {
            signalfd_siginfo_record r = {};
            r.ssi_signo = signo;
            r.ssi_code = code;
            return r;
        };
        struct row {
            const char *what;
            kernel_siginfo info;
            int sig;
            signalfd_siginfo_record expect;
        };
        std::vector<row> rows;
        {
            kernel_siginfo i = {};
            i.si_code = vorel::SI_QUEUE;
            i.kill.pid = 4321;
            i.kill.uid = 1000;
            i.kill.value = int(0x80000000u);
            auto e = rec(u32(rt), vorel::SI_QUEUE);
            e.ssi_pid = 4321;
            e.ssi_uid = 1000;
            e.ssi_int = -2147483647 - 1;
            e.ssi_ptr = 0xffffffff80000000ull;
            rows.push_back({"queued real-time signal", i, rt, e});
        }
        {
            kernel_siginfo i = {};
            i.si_code = vorel::CLD_EXITED;
            i.chld.pid = 77;
            i.chld.uid = 5;
            i.chld.status = 3;
            i.chld.utime = 12;
            i.chld.stime = -1;
            auto e = rec(SIGCHLD, vorel::CLD_EXITED);
            e.ssi_pid = 77;
            e.ssi_uid = 5;
            e.ssi_status = 3;
            e.ssi_utime = 12;
            e.ssi_stime = ~0ull;
            rows.push_back({"child exit", i, SIGCHLD, e});
        }
        {
            kernel_siginfo i = {};
            i.si_code = vorel::SEGV_MAPERR;
            i.fault.addr = 0x80001000u;
            auto e = rec(SIGSEGV, vorel::SEGV_MAPERR);
            e.ssi_addr = 0xffffffff80001000ull;
            rows.push_back({"fault", i, SIGSEGV, e});
        }
        {
            kernel_siginfo i = {};
            i.si_code = vorel::BUS_MCEERR_AR;
            i.fault.addr = 0x10002000u;
            i.fault.addr_lsb = 12;
            auto e = rec(SIGBUS, vorel::BUS_MCEERR_AR);
            e.ssi_addr = 0x10002000u;
            e.ssi_addr_lsb = 12;
            rows.push_back({"fault with address granularity", i, SIGBUS, e});
        }
        {
            kernel_siginfo i = {};
            i.si_code = 1; // POLL_IN
            i.poll.band = 0x41;
            i.poll.fd = 7;
            auto e = rec(SIGPOLL, 1);
            e.ssi_band = 0x41;
            e.ssi_fd = 7;
            rows.push_back({"poll", i, SIGPOLL, e});
        }
        {
            kernel_siginfo i = {};
            i.si_code = vorel::SYS_SECCOMP;
            i.sys.call_addr = 0x90000010u;
            i.sys.syscall = 20;
            i.sys.arch = 0x14;
            auto e = rec(SIGSYS, vorel::SYS_SECCOMP);
            e.ssi_call_addr = 0xffffffff90000010ull;
            e.ssi_syscall = 20;
            e.ssi_arch = 0x14;
            rows.push_back({"system call", i, SIGSYS, e});
        }
        for (row &r : rows) {
            send_info(r.sig, r.info, current);
            got g = read_buf(fd, 128);
            ASSERT_EQ(g.n, 128) << r.what;
            EXPECT_EQ(std::memcmp(g.bytes.data(), &r.expect, 128), 0) << r.what;
        }
        // kill(2) from the process itself, as user 1000: its pid and uid.
        {
            time_env::unprivileged u;
            ASSERT_EQ(sc(sys_kill, unsigned(pipe_test::task_tgid_vnr(current)), SIGUSR1), 0);
        }
        got g = read_buf(fd, 128);
        ASSERT_EQ(g.n, 128);
        auto e = rec(SIGUSR1, vorel::SI_USER);
        e.ssi_pid = u32(pipe_test::task_tgid_vnr(current));
        e.ssi_uid = 1000;
        EXPECT_EQ(std::memcmp(g.bytes.data(), &e, 128), 0) << "kill";
        unblock_all();
    });
}

// Poll answers for the polling thread: its own pending signals and the process's, not those of
// the thread that made the descriptor.
TEST_F(signalfd_t, poll_concerns_the_polling_thread)
{
    run_ep([] {
        pipe_test::caught c1(SIGUSR1);
        block(sigmask(SIGUSR1));
        long fd = sfd(-1, sigmask(SIGUSR1));
        struct poller {
            long fd;
            int stage;
            u32 seen[3];
            task_struct *self;
        } p = {fd, 0, {9, 9, 9}, nullptr};
        joined j;
        j.fn = [](void *a) {
            auto *p = static_cast<poller *>(a);
            p->self = current;
            for (int i = 0; i < 3; i++) {
                while (READ_ONCE(p->stage) <= i)
                    schedule_timeout_uninterruptible(1);
                p->seen[i] = poll_of(p->fd);
            }
        };
        j.arg = &p;
        task_struct *t = start(&j, "sfd-poller");
        while (!READ_ONCE(p.self))
            schedule_timeout_uninterruptible(1);
        // Pending on the creator's own queue: the creator sees it, the other thread does not.
        ASSERT_EQ(do_send_sig_info(SIGUSR1, SEND_SIG_PRIV, current, PIDKIND_PID), 0);
        EXPECT_EQ(poll_of(fd), POLLIN);
        WRITE_ONCE(p.stage, 1);
        sleep_ms(3);
        // On the other thread's queue.
        ASSERT_EQ(do_send_sig_info(SIGUSR1, SEND_SIG_PRIV, p.self, PIDKIND_PID), 0);
        WRITE_ONCE(p.stage, 2);
        sleep_ms(3);
        // On the process's queue, with the creator's own taken away: both see it.
        flush_signals(current);
        ASSERT_EQ(do_send_sig_info(SIGUSR1, SEND_SIG_PRIV, current, PIDKIND_TGID), 0);
        EXPECT_EQ(poll_of(fd), POLLIN);
        WRITE_ONCE(p.stage, 3);
        join(&j, t);
        EXPECT_EQ(p.seen[0], 0u) << "the creator's pending signal";
        EXPECT_EQ(p.seen[1], POLLIN) << "its own pending signal";
        EXPECT_EQ(p.seen[2], POLLIN) << "the process's pending signal";
        flush_signals(current);
        unblock_all();
    });
}

// A process whose epoll instance watches its signalfd ends while another process holds both
// files: freeing its signal-handler table unhooks the item from the table's queue.
TEST_F(signalfd_t, freeing_the_handler_table_unhooks_epoll_items)
{
    run_ep([] {
        // SIGCHLD caught: the ended child stays until it is waited for.
        pipe_test::caught c(SIGCHLD);
        struct shared {
            struct file *ep, *sfd;
            epoll_wait_link *link;
            sighand_cache *sighand;
        } s = {};
        joined j;
        j.fn = [](void *a) {
            auto *s = static_cast<shared *>(a);
            long sf = sfd(-1, sigmask(SIGUSR1));
            long ep = epoll_test::epc();
            ASSERT_EQ(epoll_test::ctl(ep, EP_CTL_ADD, sf, POLLIN), 0);
            s->ep = get_file(file_of_fd(int(ep)));
            s->sfd = get_file(file_of_fd(int(sf)));
            auto *item = container_of(s->sfd->f_ep->first, epoll_item, fllink);
            s->link = item->pwqlist;
            s->sighand = current->sighand;
        };
        j.arg = &s;
        task_struct *t = start(&j, "sfd-child", false);
        int pid = pipe_test::task_tgid_vnr(t);
        join(&j, t);
        ASSERT_TRUE(s.link);
        EXPECT_EQ(s.link->whead, &s.sighand->signalfd_wqh) << "the item waits on the child's queue";
        // Reaping the child frees its table.
        EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
        EXPECT_EQ(READ_ONCE(s.link->whead), nullptr) << "the item left the freed queue";
        fput(s.sfd);
        fput(s.ep);
        files_test::settle_fput();
    });
}
