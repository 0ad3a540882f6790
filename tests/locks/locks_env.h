// File locks on the booted kernel: tmpfs files opened by process 1 of the test (a user-mode
// thread with its own descriptor table) and by child processes made with a copy of that table,
// which are owners of their own for POSIX locks; helpers for lock records, the POSIX list of an
// inode, and the text of /proc/locks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <tests/shared/printk_capture.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/signal_syscalls.h>
#include <vorel/task.h>
#include <vorel/exit.h>

#include "../files/files_env.h"
#include "../fs/lease_env.h"

namespace locks_test {

using namespace vorel;

// Runs body as process 1 with the lock code started.
inline void run(std::function<void()> body)
{
    files_test::run([&] {
        lease_test::locks_boot_steps();
        body();
        files_test::settle_fput();
    });
}

// A tmpfs file of size bytes, open read-write; and further opens of the same file.
inline struct file *tmpfs_file(loff_t size = 4096)
{
    struct file *f = shmem_file_setup("locks", size, 0);
    EXPECT_FALSE(IS_ERR(f));
    return f;
}
inline struct file *reopen(struct file *f, int flags)
{
    struct file *g = dentry_open(&f->f_path, flags, current_cred());
    EXPECT_FALSE(IS_ERR(g));
    return g;
}
// Installs a reference of f at a new descriptor of the caller's table.
inline int install(struct file *f)
{
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    return fd;
}

// One child process: a copy of the caller's descriptor table, the body, then its exit.
struct child {
    std::function<void()> body;
    bool done = false;
    task_struct *task = nullptr;
    int pid = 0;
    explicit child(std::function<void()> b) : body(std::move(b))
    {
        pid = user_mode_thread(
            [](void *arg) -> int {
                auto *c = static_cast<child *>(arg);
                WRITE_ONCE(c->task, current);
                c->body();
                WRITE_ONCE(c->done, true);
                do_exit(0);
            },
            this, CLONE_SHARE_FS);
        EXPECT_GT(pid, 0);
        while (!READ_ONCE(task))
            schedule_timeout_uninterruptible(1);
    }
    // Waits (up to the ticks) for the body to end.
    bool wait(long ticks = 100000)
    {
        while (!READ_ONCE(done) && ticks-- > 0)
            schedule_timeout_uninterruptible(1);
        return READ_ONCE(done);
    }
    ~child() { wait(); }
    child(const child &) = delete;
};

// Lets the other tasks run for a few ticks.
inline void settle(long ticks = 5) { schedule_timeout_uninterruptible(ticks); }

inline flock64_record rec64(short type, s64 start, s64 len, short whence = SEEK_SET, int pid = 0)
{
    flock64_record r = {};
    r.l_type = type;
    r.l_whence = whence;
    r.l_start = start;
    r.l_len = len;
    r.l_pid = pid;
    return r;
}
inline flock_record rec32(short type, int start, int len)
{
    return flock_record{type, SEEK_SET, start, len, 0};
}

// fcntl64 lock commands on a descriptor of the caller.
inline int setlk64(int fd, unsigned cmd, short type, s64 start, s64 len)
{
    flock64_record r = rec64(type, start, len);
    struct file *f = fget(unsigned(fd));
    int err = fcntl_setlk64(unsigned(fd), f, cmd, &r);
    fput(f);
    return err;
}

// The POSIX list of an inode as (start, end, type) triples, in list order.
struct range {
    s64 start, end;
    int type;
    bool operator==(const range &o) const { return start == o.start && end == o.end && type == o.type; }
};
inline std::vector<range> posix_list(inode *i)
{
    std::vector<range> out;
    file_lock_ctx *ctx = locks_inode_context(i);
    if (!ctx)
        return out;
    spin_lock(&ctx->flc_lock);
    for (file_lock_common *c : list_entries(&ctx->flc_posix, &file_lock_common::flc_list)) {
        auto *fl = container_of(c, file_lock, c);
        out.push_back({fl->fl_start, fl->fl_end, c->flc_type});
    }
    spin_unlock(&ctx->flc_lock);
    return out;
}
inline std::ostream &operator<<(std::ostream &os, const range &r)
{
    return os << r.start << ".." << r.end << (r.type == F_WRLCK ? "w" : r.type == F_RDLCK ? "r" : "u");
}

// The whole text of /proc/locks as its seq_file operations give it.
inline std::string proc_locks_text()
{
    static char buf[16384];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf;
    locks_iterator it = {};
    m.private_ = &it;
    loff_t pos = 0;
    void *v = locks_seq_operations.start(&m, &pos);
    while (v) {
        locks_seq_operations.show(&m, v);
        v = locks_seq_operations.next(&m, v, &pos);
    }
    locks_seq_operations.stop(&m, v);
    return std::string(buf, m.count);
}

// Text printed through a seq_file by fn.
inline std::string seq_text(std::function<void(seq_file *)> fn)
{
    static char buf[4096];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf;
    fn(&m);
    return std::string(buf, m.count);
}

} // namespace locks_test
