// fcntl through its system calls: the owner commands, F_SETFL's rules, the async bit and the
// driver's fasync slot, the signal commands, path-only descriptors, duplication at the limit,
// the same-file query, write hints and unknown commands; SIGIO from a pipe.
#include "pipe_env.h"

#include <cstring>

#include <tests/shared/signal_queue.h>
#include <vorel/fdtable.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/read_write.h>
#include <vorel/syscalls.h>
#include <vorel/thread_info.h>

using namespace pipe_test;

namespace {

// Each test boots the kernel in SetUp and runs its whole body inside run(), where it has a
// descriptor table to fill through install() or real opens. Commands go in through fcntl_call(),
// and results are checked by reading back with a second command or by looking at the open file
// itself. The steps of one body build on each other, so owner, flags and signal left by one step
// are the starting state of the next. Bodies end by closing their descriptors and settling the
// deferred releases.
struct fcntl_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// The arguments land in gpr[3] to gpr[5], as at a real system-call entry. The flag is cleared on
// every call, so a test that wants to see it must call sys_fcntl directly.
long fcntl_call(int fd, unsigned cmd, unsigned long arg)
{
    long r = sc(sys_fcntl, unsigned(fd), cmd, arg);
    // F_GETOWN marks its result as a value; the system-call exit would clear the mark.
    clear_thread_flag(tif_noerror);
    return r;
}

// The descriptor takes over the caller's reference: the tests never fput a file after installing
// it, and closing the descriptor releases it.
int install(struct file *f)
{
    int fd = get_unused_fd_flags(0);
    fd_install(unsigned(fd), f);
    return fd;
}

// A table whose fasync slot records its calls and uses the helper when asked to.
struct fasync_rec {
    int calls = 0;
    // -1 is neither on nor off, so it tells a slot that never ran from one called with 0.
    int last_on = -1;
    bool use_helper = true;
    int result = 0;
    fasync_struct *list = nullptr;
};
// The slot receives only a descriptor, a file and the on value, so its record has to be global. A
// test that uses it must reset it first, or counts from an earlier run remain.
fasync_rec frec;
int rec_fasync(int fd, struct file *filp, int on)
{
    // The call is counted before the refusal is considered, so a call that returns frec.result
    // still shows up in calls and last_on, while the list stays untouched.
    frec.calls++;
    frec.last_on = on;
    if (frec.result)
        return frec.result;
    return frec.use_helper ? fasync_helper(fd, filp, on, &frec.list) : 0;
}
constexpr file_ops fasync_fops = {.fasync = rec_fasync};

TEST_F(fcntl_t, owner_commands_as_a_table)
{
    run([] {
        int fd = install(test_file());
        // Makes the task the leader of its own process group. A group number of 0 would make -pgrp
        // equal to 0, which clears the owner instead of naming a group.
        sc(sys_setpgid, 0, 0);
        int pgrp = pid_vnr(task_pgrp(current));
        ASSERT_NE(pgrp, 0);
        int me = task_tgid_vnr(current);
        struct row {
            unsigned cmd;
            long arg;
            long result;
            int getown; // what F_GETOWN reads afterwards
        };
        // The rows run in order on one descriptor. The second argument is INT_MIN, whose negation
        // does not fit an int; it and the unknown pid both fail, so getown still shows the -pgrp
        // set by the first row.
        const row rows[] = {
            {F_SETOWN, -pgrp, 0, -pgrp},
            {F_SETOWN, long(-0x7fffffff - 1), -EINVAL, -pgrp},
            {F_SETOWN, 0x3ffffff, -ESRCH, -pgrp},
            {F_SETOWN, me, 0, me},
            {F_SETOWN, 0, 0, 0},
        };
        for (const row &r : rows) {
            EXPECT_EQ(fcntl_call(fd, r.cmd, static_cast<unsigned long>(r.arg)), r.result) << r.arg;
            EXPECT_EQ(fcntl_call(fd, F_GETOWN, 0), r.getown) << r.arg;
        }
        // A negative owner comes back as a value through the system-call exit.
        ASSERT_EQ(fcntl_call(fd, F_SETOWN, static_cast<unsigned long>(-pgrp)), 0);
        // Enters sys_fcntl without fcntl_call, which would clear the flag before it could be
        // checked. The flag matters because a group owner such as -1 is otherwise
        // indistinguishable from an error number.
        pt_regs r{};
        r.gpr[3] = unsigned(fd);
        r.gpr[4] = F_GETOWN;
        EXPECT_EQ(sys_fcntl(&r), -pgrp);
        EXPECT_TRUE(test_thread_flag(tif_noerror));
        clear_thread_flag(tif_noerror);

        // The extended record: kind and pid.
        int *u = static_cast<int *>(test_user::place(nullptr, 8));
        int rec[2] = {0, task_pid_vnr(current)};
        test_user::write(u, rec, 8);
        EXPECT_EQ(fcntl_call(fd, F_SETOWN_EXT, uaddr(u)), 0);
        int out[2] = {-1, -1};
        EXPECT_EQ(fcntl_call(fd, F_GETOWN_EXT, uaddr(u)), 0);
        std::memcpy(out, test_user::read(u, 8).data(), 8);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], task_pid_vnr(current));
        // Kind 3 is out of range and fails as a bad argument. Kind 1 below is valid, so that call
        // gets as far as the pid lookup and fails with -ESRCH instead.
        rec[0] = 3;
        test_user::write(u, rec, 8);
        EXPECT_EQ(fcntl_call(fd, F_SETOWN_EXT, uaddr(u)), -EINVAL);
        rec[0] = 1;
        rec[1] = 0x3ffffff;
        test_user::write(u, rec, 8);
        EXPECT_EQ(fcntl_call(fd, F_SETOWN_EXT, uaddr(u)), -ESRCH);
        EXPECT_EQ(fcntl_call(fd, F_SETOWN_EXT, uaddr(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(fcntl_call(fd, F_GETOWN_EXT, uaddr(test_user::unmapped())), -EFAULT);

        // The signal commands.
        EXPECT_EQ(fcntl_call(fd, F_SET_SIGNAL, 65), -EINVAL);
        EXPECT_EQ(fcntl_call(fd, F_SET_SIGNAL, SIGRTMIN), 0);
        EXPECT_EQ(fcntl_call(fd, F_GET_SIGNAL, 0), SIGRTMIN);
        EXPECT_EQ(fcntl_call(fd, F_SET_SIGNAL, 0), 0);
        EXPECT_EQ(fcntl_call(fd, F_GET_SIGNAL, 0), 0);
        int fd2 = install(test_file());
        EXPECT_EQ(fcntl_call(fd2, F_GET_SIGNAL, 0), 0) << "no owner record";
        // User memory still holds {1, 0x3ffffff} from the last record written, so the two zeros
        // read back must have been stored by this call.
        EXPECT_EQ(fcntl_call(fd2, F_GETOWN_EXT, uaddr(u)), 0);
        std::memcpy(out, test_user::read(u, 8).data(), 8);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 0);
        ksys_close(unsigned(fd));
        ksys_close(unsigned(fd2));
        files_test::settle_fput();
    });
}

TEST_F(fcntl_t, setfl_rules)
{
    run([] {
        files_test::tree t;
        dentry *d = t.add(t.R, "reg", S_IFREG | 0644);
        long reg = ksys_open(files_test::upath("/reg"), O_RDWR, 0);
        ASSERT_GE(reg, 0);
        int fd = int(reg);
        // The changeable flags only.
        EXPECT_EQ(fcntl_call(fd, F_SETFL, O_APPEND | O_NONBLOCK | O_TRUNC | O_CREAT), 0);
        // All four flags were requested, but only the two changeable ones stick; O_TRUNC and
        // O_CREAT are dropped without an error.
        EXPECT_EQ(fcntl_call(fd, F_GETFL, 0) & (O_APPEND | O_NONBLOCK | O_TRUNC | O_CREAT), O_APPEND | O_NONBLOCK);
        // f_iocb_flags is derived from the file flags and must be refreshed whenever F_SETFL
        // changes them, both when O_APPEND is set and when it is cleared.
        EXPECT_TRUE(file_of_fd(fd)->f_iocb_flags & IOCB_APPEND);
        EXPECT_EQ(fcntl_call(fd, F_SETFL, 0), 0);
        EXPECT_FALSE(file_of_fd(fd)->f_iocb_flags & IOCB_APPEND);
        // Direct I/O on a file that cannot do it.
        EXPECT_EQ(fcntl_call(fd, F_SETFL, O_DIRECT_IO), -EINVAL);
        // An append-only inode keeps O_APPEND.
        d->d_inode->i_flags |= INF_APPEND;
        // The file's O_APPEND was cleared by the F_SETFL of 0 above, so asking for it is a change,
        // and on an append-only inode even turning the bit on is refused.
        EXPECT_EQ(fcntl_call(fd, F_SETFL, O_APPEND), -EPERM);
        d->d_inode->i_flags &= ~INF_APPEND;
        // No access-time flag on another owner's file.
        d->d_inode->i_uid = 4321;
        {
            // The guard's scope ends before the next call, which repeats the same request on the
            // same inode; the caller's privilege is the only difference between -EPERM and
            // success.
            files_test::unprivileged u;
            EXPECT_EQ(fcntl_call(fd, F_SETFL, O_NO_ATIME), -EPERM);
        }
        EXPECT_EQ(fcntl_call(fd, F_SETFL, O_NO_ATIME), 0) << "with the capability";
        d->d_inode->i_uid = 0;

        // Packet mode on a pipe.
        int *u = static_cast<int *>(test_user::place(nullptr, 8));
        ASSERT_EQ(sc(sys_pipe2, uaddr(u), 0), 0);
        int fds[2];
        std::memcpy(fds, test_user::read(u, 8).data(), 8);
        // The flag that the regular file refused with -EINVAL is accepted here, because on a pipe
        // it selects packet mode and needs no direct I/O support.
        EXPECT_EQ(fcntl_call(fds[1], F_SETFL, O_DIRECT_IO), 0);
        EXPECT_TRUE(fcntl_call(fds[1], F_GETFL, 0) & O_DIRECT_IO);

        // The path-only descriptor: its flags read, not changed.
        long po = ksys_open(files_test::upath("/reg"), O_PATH_ONLY, 0);
        ASSERT_GE(po, 0);
        EXPECT_EQ(fcntl_call(int(po), F_GETFL, 0) & O_PATH_ONLY, O_PATH_ONLY);
        EXPECT_EQ(fcntl_call(int(po), F_SETFL, O_NONBLOCK), -EBADF);
        EXPECT_EQ(fcntl_call(int(po), F_SETOWN, 0), -EBADF);
        EXPECT_GE(fcntl_call(int(po), F_DUPFD, 0), 0);
        // Closes the whole table, including the F_DUPFD result, whose number was not kept.
        ksys_close_range(0, ~0U, 0);
        files_test::settle_fput();
    });
}

TEST_F(fcntl_t, async_bit_goes_through_the_fasync_slot)
{
    run([] {
        frec = {};
        int fd = install(test_file(&fasync_fops));
        EXPECT_EQ(fcntl_call(fd, F_SETFL, O_ASYNC_IO), 0);
        EXPECT_EQ(frec.calls, 1);
        EXPECT_EQ(frec.last_on, 1);
        // The bit was set by fasync_helper, called from rec_fasync. F_SETFL does not set it
        // itself, as the step with use_helper off shows.
        EXPECT_TRUE(fcntl_call(fd, F_GETFL, 0) & 0x2000);
        EXPECT_EQ(fcntl_call(fd, F_SETFL, O_ASYNC_IO), 0);
        EXPECT_EQ(frec.calls, 1) << "no change, no call";
        EXPECT_EQ(fcntl_call(fd, F_SETFL, 0), 0);
        EXPECT_EQ(frec.last_on, 0);
        EXPECT_FALSE(fcntl_call(fd, F_GETFL, 0) & 0x2000);
        // A slot that accepts without the helper: the bit stays clear.
        frec.use_helper = false;
        EXPECT_EQ(fcntl_call(fd, F_SETFL, O_ASYNC_IO), 0);
        EXPECT_FALSE(fcntl_call(fd, F_GETFL, 0) & 0x2000);
        // A refusal is returned and the other flags stay.
        frec.result = -ENOMEM;
        // The bit is still clear after the previous step, so this request counts as a change and
        // calls the slot again. The slot runs before the other flags are stored, which is why
        // O_NONBLOCK is lost with the refusal.
        EXPECT_EQ(fcntl_call(fd, F_SETFL, O_ASYNC_IO | O_NONBLOCK), -ENOMEM);
        EXPECT_FALSE(fcntl_call(fd, F_GETFL, 0) & O_NONBLOCK);
        frec.result = 0;
        // A file without the slot takes the other flags only.
        int plain = install(test_file());
        EXPECT_EQ(fcntl_call(plain, F_SETFL, O_ASYNC_IO), 0);
        EXPECT_FALSE(fcntl_call(plain, F_GETFL, 0) & 0x2000);
        frec.use_helper = true;
        ksys_close_range(0, ~0U, 0);
        files_test::settle_fput();
        // Removed list entries are freed only after an RCU grace period, so the test waits for
        // those callbacks before it ends.
        rcu_barrier();
    });
}

TEST_F(fcntl_t, descriptor_commands)
{
    run([] {
        int fd = install(test_file());
        unsigned long nofile = task_rlimit(current, RLIMIT_NOFILE);
        // Descriptors run from 0 to nofile - 1, so a minimum equal to the limit can never be met
        // and is a bad argument.
        EXPECT_EQ(fcntl_call(fd, F_DUPFD, nofile), -EINVAL);
        long d = fcntl_call(fd, F_DUPFD, 10);
        EXPECT_EQ(d, 10);
        EXPECT_EQ(fcntl_call(int(d), F_GETFD, 0), 0);
        // The minimum is 10 again, but 10 is taken by the first duplicate, so the lowest free
        // number is 11.
        long dc = fcntl_call(fd, F_DUPFD_CLOEXEC, 10);
        EXPECT_EQ(dc, 11);
        EXPECT_EQ(fcntl_call(int(dc), F_GETFD, 0), FD_CLOEXEC);
        EXPECT_EQ(fcntl_call(int(dc), F_SETFD, 0), 0);
        EXPECT_EQ(fcntl_call(int(dc), F_GETFD, 0), 0);
        // Only the FD_CLOEXEC bit of the argument counts: 3 is accepted, and its other bit is not
        // there when read back.
        EXPECT_EQ(fcntl_call(int(dc), F_SETFD, 3), 0);
        EXPECT_EQ(fcntl_call(int(dc), F_GETFD, 0), FD_CLOEXEC);
        // The same open file, or another.
        int other = install(test_file());
        // The query compares open files, not what they look like: d shares fd's file, while other
        // was made the same way but is a separate one.
        EXPECT_EQ(fcntl_call(fd, F_SAME_FILE_QUERY, unsigned(d)), 1);
        EXPECT_EQ(fcntl_call(fd, F_SAME_FILE_QUERY, unsigned(other)), 0);
        EXPECT_EQ(fcntl_call(fd, F_SAME_FILE_QUERY, 200), -EBADF);
        EXPECT_EQ(fcntl_call(fd, F_WAS_CREATED, 0), 0);
        // Write hints.
        u64 *h = static_cast<u64 *>(test_user::place(nullptr, 8));
        // Values 0 to 5 are accepted and 6 is refused. The user buffer then holds 6, so reading 5
        // back shows both that the failed set kept the old hint and that the get wrote the buffer.
        for (u64 v = 0; v <= 6; v++) {
            test_user::write(h, &v, 8);
            EXPECT_EQ(fcntl_call(fd, F_SET_WRITE_HINT, uaddr(h)), v <= 5 ? 0 : -EINVAL) << v;
        }
        u64 back = 99;
        EXPECT_EQ(fcntl_call(fd, F_GET_WRITE_HINT, uaddr(h)), 0);
        std::memcpy(&back, test_user::read(h, 8).data(), 8);
        EXPECT_EQ(back, 5u);
        EXPECT_EQ(fcntl_call(fd, F_SET_WRITE_HINT, uaddr(test_user::unmapped())), -EFAULT);
        // Unknown commands, and the 64-bit lock commands, which only fcntl64 has.
        for (unsigned cmd : {12u, 13u, 14u, 36u, 37u, 38u, 1029u, 1037u, 1038u, 99u})
            EXPECT_EQ(fcntl_call(fd, cmd, 0), -EINVAL) << cmd;
        EXPECT_EQ(sc(sys_fcntl64, unsigned(fd), 1029, 0), -EINVAL);
        // The lock and delegation commands read their records first.
        for (unsigned cmd : {5u, 6u, 7u, 1039u, 1040u})
            EXPECT_EQ(fcntl_call(fd, cmd, 0), -EFAULT) << cmd;
        // The same six numbers gave -EINVAL through fcntl. Here -EFAULT for the null record shows
        // that the command was recognised and its record was being read.
        for (unsigned cmd : {12u, 13u, 14u, 36u, 37u, 38u})
            EXPECT_EQ(sc(sys_fcntl64, unsigned(fd), cmd, 0), -EFAULT) << cmd;
        EXPECT_EQ(sc(sys_fcntl64, unsigned(fd), F_GETFD, 0), 0);
        EXPECT_EQ(fcntl_call(300, F_GETFD, 0), -EBADF);
        ksys_close_range(0, ~0U, 0);
        files_test::settle_fput();
    });
}

TEST_F(fcntl_t, sigio_from_a_pipe_write)
{
    run([] {
        as_user_task user;
        // Both guards must be in place before the writes: the body runs as process 1, where a
        // signal with its default action would be dropped and never become pending.
        caught c1(SIGPOLL), c2(SIGSEGV);
        int *u = static_cast<int *>(test_user::place(nullptr, 8));
        ASSERT_EQ(sc(sys_pipe2, uaddr(u), 0), 0);
        int fds[2];
        std::memcpy(fds, test_user::read(u, 8).data(), 8);
        ASSERT_EQ(fcntl_call(fds[0], F_SETOWN, unsigned(task_tgid_vnr(current))), 0);
        ASSERT_EQ(fcntl_call(fds[0], F_SETFL, O_ASYNC_IO), 0);
        EXPECT_TRUE(fcntl_call(fds[0], F_GETFL, 0) & 0x2000);
        const char *data = static_cast<const char *>(test_user::place("hi", 2));
        ASSERT_EQ(ksys_write(unsigned(fds[1]), data, 2), 2);
        // F_SETOWN named the whole process, so the signal is on the shared queue. The record with
        // kind 0 below names the thread, which is why queued_signal(current) finds the second one
        // on the task's own queue.
        EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGPOLL));
        flush_signals(current);
        // A chosen signal carries the reason and the descriptor; SIGSEGV's code says I/O.
        ASSERT_EQ(fcntl_call(fds[0], F_SETOWN_EXT, 0), -EFAULT);
        int rec[2] = {0, task_pid_vnr(current)};
        test_user::write(u, rec, 8);
        ASSERT_EQ(fcntl_call(fds[0], F_SETOWN_EXT, uaddr(u)), 0);
        ASSERT_EQ(fcntl_call(fds[0], F_SET_SIGNAL, SIGSEGV), 0);
        // The first two bytes were never read, so the pipe is not empty here; a write signals the
        // owner even when data was already waiting.
        ASSERT_EQ(ksys_write(unsigned(fds[1]), data, 2), 2);
        kernel_siginfo si = queued_signal(current);
        EXPECT_EQ(si.si_signo, SIGSEGV);
        EXPECT_EQ(si.si_code, -5);
        EXPECT_EQ(si.poll.fd, fds[0]);
        EXPECT_EQ(si.poll.band, 0x41);
        flush_signals(current);
        // The final release takes the entry off the list.
        pipe_info *pi = get_pipe_info(file_of_fd(fds[0]), false);
        // pi was looked up while the descriptor still named the file. The write end stays open
        // until after the check, which keeps the pipe alive once its read end is gone.
        ksys_close(unsigned(fds[0]));
        files_test::settle_fput();
        EXPECT_EQ(pi->async_readers, nullptr);
        ksys_close(unsigned(fds[1]));
        files_test::settle_fput();
        rcu_barrier();
    });
}

} // namespace
