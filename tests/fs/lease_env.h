// A delegation held on an inode by a test, through the lock code's own calls.
#pragma once

#include <gtest/gtest.h>

#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/sched.h>

namespace lease_test {

using namespace vorel;

// The start-up steps of the lock code (the hosted start-up runs no initcalls), once.
inline void locks_boot_steps()
{
    if (!fasync_cache)
        ASSERT_EQ(fasync_init(), 0);
    if (!filelock_cache)
        ASSERT_EQ(filelock_init(), 0);
}

// A read delegation on the inode, held through a file of its own (never opened: only the lock
// code looks at it), that its holder keeps until take_back; a break that waits forces it off
// once fs.lease-break-time has passed.
struct lease {
    inode *i;
    struct file *filp = nullptr;
    explicit lease(inode *in) : i(in)
    {
        locks_boot_steps();
        filp = alloc_empty_file(O_RDONLY, current_cred());
        EXPECT_FALSE(IS_ERR(filp));
        filp->f_inode = i;
        filp->f_mode |= FMODE_READ;
        file_lease *fl = locks_alloc_lease();
        fl->c.flc_file = filp;
        fl->c.flc_owner = filp;
        fl->c.flc_pid = task_tgid_nr(current);
        fl->c.flc_flags = FLK_DELEG;
        fl->c.flc_type = F_RDLCK;
        fl->fl_lmops = &lease_manager_ops_builtin;
        fasync_struct *fa = fasync_alloc();
        fa->fa_fd = 0;
        void *priv = fa;
        EXPECT_EQ(generic_setlease(filp, F_RDLCK, &fl, &priv), 0);
        if (fl)
            locks_free_lease(fl);
        if (priv)
            fasync_free(static_cast<fasync_struct *>(priv));
    }
    // The delegation is still on the inode (held, or being broken).
    bool held() const
    {
        file_lock_ctx *ctx = locks_inode_context(i);
        if (!ctx)
            return false;
        bool found = false;
        spin_lock(&ctx->flc_lock);
        for (file_lock_common *c : list_entries(&ctx->flc_lease, &file_lock_common::flc_list))
            found = found || c->flc_file == filp;
        spin_unlock(&ctx->flc_lock);
        return found;
    }
    void take_back()
    {
        if (!held())
            return;
        void *owner = filp;
        generic_setlease(filp, F_UNLCK, nullptr, &owner);
    }
    ~lease()
    {
        take_back();
        file_f_owner_release(filp);
        fput(filp);
    }
};

} // namespace lease_test
