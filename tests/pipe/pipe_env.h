// Pipes, owners and waiting on descriptors on the booted kernel: the bodies run as a kernel
// thread that may sleep, with their own descriptor table, and helpers for files, user memory
// and the system calls of these tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <tests/shared/printk_capture.h>
#include <tests/shared/user_memory.h>
#include <vorel/anon_inodes.h>
#include <vorel/cred.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/pid.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/signal_syscalls.h>
#include <vorel/sys.h>

#include "../files/files_env.h"

namespace pipe_test {

using namespace vorel;
// The start-up steps these tests need, once per program: the anonymous-inode mount, the fasync
// cache and pipefs.
inline void boot_steps()
{
    static bool done = false;
    if (done)
        return;
    ASSERT_EQ(anon_inode_init(), 0);
    ASSERT_EQ(fasync_init(), 0);
    ASSERT_EQ(init_pipe_fs(), 0);
    done = true;
}

// Runs body as process 1 with the start-up steps done.
inline void run(std::function<void()> body)
{
    files_test::run([&] {
        boot_steps();
        body();
    });
}

inline int task_tgid_vnr(task_struct *t) { return __task_pid_nr_ns(t, PIDKIND_TGID, nullptr); }

// An anonymous file with no operations of its own.
inline constexpr file_ops plain_fops = {};
inline struct file *test_file(const file_ops *fops = &plain_fops)
{
    return anon_inode_getfile("[test]", fops, nullptr, O_RDWR);
}

// The file a descriptor names (no reference kept), or null.
inline struct file *file_of_fd(int fd)
{
    struct file *f = fget_raw(unsigned(fd));
    if (f)
        fput(f);
    return f;
}

// A handler recorded for sig while the guard lives (the body runs as process 1, which drops
// signals whose action is the default), with the task's pending signals flushed at the end.
struct caught {
    int sig;
    explicit caught(int s) : sig(s)
    {
        signal_action act = {};
        act.handler = 0x10000;
        do_sigaction(sig, &act, nullptr);
    }
    ~caught()
    {
        signal_action dfl = {};
        do_sigaction(sig, &dfl, nullptr);
        flush_signals(current);
    }
    caught(const caught &) = delete;
};

// A system call entered with its arguments in r3-r8.
inline long sc(long (*fn)(const pt_regs *), unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
               unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
{
    pt_regs r{};
    r.gpr[3] = a0;
    r.gpr[4] = a1;
    r.gpr[5] = a2;
    r.gpr[6] = a3;
    r.gpr[7] = a4;
    r.gpr[8] = a5;
    return fn(&r);
}
inline unsigned long uaddr(const void *p) { return reinterpret_cast<unsigned long>(p); }

} // namespace pipe_test
