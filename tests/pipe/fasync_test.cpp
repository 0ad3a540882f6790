// File owners and asynchronous-notification lists: setting and reading owners, the
// signal-permission rule as a table, list insertion, update and removal with the async bit, and
// the signals kill_fasync sends (plain SIGIO, a chosen signal with its code, descriptor and band,
// and the walk's end at a corrupted entry).
#include "pipe_env.h"

#include <cstring>

#include <tests/shared/signal_queue.h>

using namespace pipe_test;

namespace {

struct fasync_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

TEST_F(fasync_t, owner_is_set_read_and_cleared)
{
    run([] {
        struct file *f = test_file();
        int me = task_tgid_vnr(current);
        sc(sys_setpgid, 0, 0);
        int pgrp = pid_vnr(task_pgrp(current));
        ASSERT_NE(pgrp, 0);
        EXPECT_EQ(f_getown(f), 0) << "no owner record";
        EXPECT_EQ(f_setown(f, me, 1), 0);
        EXPECT_EQ(f_getown(f), me);
        EXPECT_EQ(f_setown(f, -pgrp, 1), 0);
        EXPECT_EQ(f_getown(f), -pgrp) << "a group reads back negated";
        EXPECT_EQ(f_setown(f, INT_MIN, 1), -EINVAL);
        EXPECT_EQ(f_setown(f, 0x3ffffff, 1), -ESRCH) << "no such pid";
        EXPECT_EQ(f_getown(f), -pgrp) << "a failed set keeps the owner";
        // Without force an existing owner stays.
        EXPECT_EQ(f_setown(f, me, 0), 0);
        EXPECT_EQ(f_getown(f), -pgrp);
        EXPECT_EQ(f_setown(f, 0, 1), 0);
        EXPECT_EQ(f_getown(f), 0) << "0 clears the owner";
        EXPECT_EQ(f->f_owner->pid, nullptr);
        fput(f);
    });
}

// The owner's recorded ids against the target's real and saved ids.
TEST_F(fasync_t, sigio_permission_as_a_table)
{
    struct row {
        kuid_t uid, euid;         // recorded by the owner
        kuid_t t_uid, t_suid;     // of the target
        bool allowed;
    };
    const row rows[] = {
        {5, 0, 7, 7, true},   // a privileged setter
        {5, 7, 7, 9, true},   // effective id = target's real id
        {5, 9, 7, 9, true},   // effective id = target's saved id
        {7, 5, 7, 9, true},   // recorded real id = target's real id
        {9, 5, 7, 9, true},   // recorded real id = target's saved id
        {5, 6, 7, 9, false},  // nothing matches
        {5, 6, 0, 0, false},  // a privileged target does not help
    };
    run([&] {
        for (const row &r : rows) {
            cred *c = prepare_creds();
            c->uid = r.t_uid;
            c->suid = r.t_suid;
            c->euid = 1234;
            const cred *old_real = current->real_cred;
            rcu_assign_pointer(current->real_cred, c);
            fown_struct fown{};
            fown.uid = r.uid;
            fown.euid = r.euid;
            EXPECT_EQ(sigio_perm(current, &fown), r.allowed) << r.uid << " " << r.euid << " " << r.t_uid;
            rcu_assign_pointer(current->real_cred, old_real);
            put_cred(c);
        }
    });
}

TEST_F(fasync_t, helper_adds_updates_and_removes_one_entry_per_file)
{
    run([] {
        struct file *a = test_file(), *b = test_file();
        fasync_struct *list = nullptr;
        EXPECT_EQ(fasync_helper(3, a, 1, &list), 1);
        EXPECT_TRUE(a->f_flags & O_ASYNC_IO);
        EXPECT_EQ(fasync_helper(4, a, 1, &list), 0) << "the second on only updates";
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->fa_fd, 4);
        EXPECT_EQ(list->magic, 0x4601);
        EXPECT_EQ(list->fa_next, nullptr);
        EXPECT_EQ(fasync_helper(5, b, 1, &list), 1);
        EXPECT_EQ(list->fa_file, b) << "new entries go first";
        EXPECT_EQ(fasync_helper(-1, a, 0, &list), 1);
        EXPECT_FALSE(a->f_flags & O_ASYNC_IO);
        EXPECT_EQ(fasync_helper(-1, a, 0, &list), 0) << "nothing left to remove";
        EXPECT_EQ(list->fa_file, b);
        EXPECT_EQ(list->fa_next, nullptr);
        EXPECT_EQ(fasync_helper(-1, b, 0, &list), 1);
        EXPECT_EQ(list, nullptr);
        rcu_barrier();
        fput(a);
        fput(b);
    });
}

TEST_F(fasync_t, kill_fasync_signals_the_owner)
{
    run([] {
        as_user_task user;
        caught c1(SIGPOLL), c2(SIGSEGV), c3(SIGRTMIN), c4(SIGURG);
        struct file *f = test_file();
        fasync_struct *list = nullptr;
        ASSERT_EQ(fasync_helper(7, f, 1, &list), 1);
        // No owner record: nothing is sent.
        kill_fasync(&list, SIGPOLL, vorel::POLL_IN);
        EXPECT_FALSE(sigismember(&current->pending.signal, SIGPOLL));
        ASSERT_EQ(f_setown(f, task_tgid_vnr(current), 1), 0);
        kill_fasync(&list, SIGPOLL, vorel::POLL_IN);
        EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGPOLL) ||
                    sigismember(&current->pending.signal, SIGPOLL));
        flush_signals(current);
        // SIGURG reaches only an owner with a signal of its own.
        kill_fasync(&list, SIGURG, vorel::POLL_PRI);
        EXPECT_FALSE(sigismember(&current->signal->shared_pending.signal, SIGPOLL));
        // A chosen signal that carries its own codes is marked as an I/O notification; sent to
        // the thread itself, its record is on the task's own queue.
        ASSERT_EQ(file_f_owner_allocate(f), 0);
        __f_setown(f, task_pid(current), PIDKIND_PID, 1);
        f->f_owner->signum = SIGSEGV;
        kill_fasync(&list, SIGPOLL, vorel::POLL_IN);
        kernel_siginfo si = queued_signal(current);
        EXPECT_EQ(si.si_signo, SIGSEGV);
        EXPECT_EQ(si.si_code, -5);
        EXPECT_EQ(si.poll.fd, 7);
        EXPECT_EQ(si.poll.band, 0x41);
        flush_signals(current);
        f->f_owner->signum = SIGRTMIN;
        kill_fasync(&list, SIGPOLL, vorel::POLL_OUT);
        si = queued_signal(current);
        EXPECT_EQ(si.si_signo, SIGRTMIN);
        EXPECT_EQ(si.si_code, vorel::POLL_OUT);
        EXPECT_EQ(si.poll.band, 0x304);
        flush_signals(current);
        fasync_helper(-1, f, 0, &list);
        rcu_barrier();
        fput(f);
    });
}

TEST_F(fasync_t, a_bad_magic_ends_the_walk)
{
    run([] {
        as_user_task user;
        caught c(SIGPOLL);
        struct file *a = test_file(), *b = test_file();
        fasync_struct *list = nullptr;
        ASSERT_EQ(fasync_helper(1, a, 1, &list), 1);
        ASSERT_EQ(fasync_helper(2, b, 1, &list), 1);
        ASSERT_EQ(f_setown(a, task_tgid_vnr(current), 1), 0);
        list->magic = 0x1234; // b's entry, first in the list
        test_log::clear();
        kill_fasync(&list, SIGPOLL, vorel::POLL_IN);
        EXPECT_NE(test_log::text().find("\0013kill_fasync: bad magic number in fasync_struct!\n"), std::string::npos);
        EXPECT_FALSE(sigismember(&current->signal->shared_pending.signal, SIGPOLL)) << "a's entry is not reached";
        list->magic = FASYNC_MAGIC;
        fasync_helper(-1, a, 0, &list);
        fasync_helper(-1, b, 0, &list);
        rcu_barrier();
        fput(a);
        fput(b);
    });
}

} // namespace
