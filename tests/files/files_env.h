// Open files on the booted kernel: a testfs tree mounted in a namespace of the test's own and
// made the task's root and working directory, with regular files whose operations table
// records every slot call (which task ran the release, from task work or a worker, at which
// tick), and a private descriptor table for the body.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <tests/shared/printk_capture.h>
#include <tests/shared/user_memory.h>
#include <tests/shared/warn_capture.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs_struct.h>
#include <vorel/fsnotify.h>
#include <vorel/jiffies.h>
#include <vorel/namei.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/task_work.h>

#include "../fs/mount_env.h"

namespace files_test {

using namespace vorel;
using namespace fs_test;
using namespace mount_test;

// What the recording slots saw.
struct calls {
    int open = 0, flush = 0, release = 0;
    task_struct *release_task = nullptr;
    bool release_kthread = false;
    unsigned long release_tick = 0;
    int open_result = 0;  // what the open slot returns
    int flush_result = 0; // what the flush slot returns
};
inline calls rec;

inline int rec_open(inode *, struct file *)
{
    rec.open++;
    return rec.open_result;
}
inline int rec_flush(struct file *, fl_owner_t)
{
    rec.flush++;
    return rec.flush_result;
}
inline int rec_release(inode *, struct file *)
{
    rec.release++;
    rec.release_task = current;
    rec.release_kthread = current->flags & PF_KTHREAD;
    rec.release_tick = jiffies;
    return 0;
}
inline loff_t rec_llseek(struct file *, loff_t o, int) { return o; }
inline vorel::ssize_t rec_read(struct file *, char *, size_t, loff_t *) { return 0; }
inline constexpr file_ops rec_fops = {.llseek = rec_llseek, .read = rec_read, .write = nullptr, .read_iter = nullptr,
                                      .write_iter = nullptr, .iopoll = nullptr, .iterate = nullptr, .poll = nullptr,
                                      .ioctl = nullptr, .compat_ioctl = nullptr, .mmap = nullptr, .open = rec_open,
                                      .flush = rec_flush, .release = rec_release};

// A testfs instance mounted as the root of a namespace of the test's own, the current task's
// root and working directory while the scope lives.
struct tree {
    test_ns t;
    mount_ref a;
    vorel::mount *root = nullptr;
    dentry *R = nullptr;
    std::vector<dentry *> held;
    fs_struct *old_fs = nullptr, *mine = nullptr;

    tree()
    {
        a = fs_test::mount(&testfs_type);
        R = a.sb->s_root;
        R->d_inode->i_op = &dcache_test::dir_iops;
        dentry_lock(R);
        R->d_flags = (R->d_flags & ~DF_TYPE) | (DTYPE_DIRECTORY << DF_TYPE_SHIFT);
        dentry_unlock(R);
        root = new_mount(a.sb);
        set_root(t, root);
        path top = {&root->mnt, R};
        old_fs = current->fs;
        mine = copy_fs_struct(old_fs ? old_fs : &init_fs);
        task_lock(current);
        current->fs = mine;
        task_unlock(current);
        set_fs_root(mine, &top);
        set_fs_pwd(mine, &top);
    }
    ~tree()
    {
        task_lock(current);
        current->fs = old_fs;
        task_unlock(current);
        free_fs_struct(mine);
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            dput(*it);
        umount_all(root);
        drain();
        unmount(a);
    }
    // A name under parent with the recording table (a regular file by default).
    dentry *add(dentry *parent, const char *name, umode_t mode = S_IFREG | 0644,
                const file_ops *fops = &rec_fops)
    {
        dentry *d = dcache_test::child(parent, name, mode);
        if (fops)
            d->d_inode->i_fop = fops;
        held.push_back(d);
        return d;
    }
    path at(dentry *d) const { return {&root->mnt, d}; }
};

// Runs body as process 1 of the test (a user-mode thread running kernel code, with a
// descriptor table copied from the boot task's), with the recorder cleared.
inline void run(std::function<void()> body)
{
    rec = {};
    fs_test::run([&] { body(); });
}

// Runs the final releases the caller's drops deferred: its task work, as its return to user
// space would, and the delayed list of kernel threads' drops.
inline void settle_fput()
{
    task_work_run();
    flush_delayed_fput();
}

// The number of installed descriptors and allocated files, to check that nothing was left.
inline unsigned int open_count(files_struct *files)
{
    fdtable *fdt = files_fdtable(files);
    unsigned int n = 0;
    for (unsigned int i = 0; i < fdt->max_fds; i++)
        n += test_bit(i, fdt->open_fds);
    return n;
}

// Credentials without any capability for a block of a test.
struct unprivileged {
    const cred *old;
    cred *c;
    unprivileged()
    {
        c = prepare_creds();
        c->cap_effective = 0;
        old = override_creds(c);
    }
    ~unprivileged()
    {
        revert_creds(old);
        put_cred(c);
    }
};

// A kernel string as user memory.
inline const char *upath(const char *s) { return static_cast<const char *>(test_user::place(s, std::strlen(s) + 1)); }

} // namespace files_test
