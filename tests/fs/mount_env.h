// Mount records on the booted kernel: mounts of testfs instances' roots, attached at directories
// of other mounts under the namespace lock and the mount lock as the mount code does, gathered
// in a namespace record of the test's own, and the waits that let deferred cleanups run (one
// tick for the delayed list, the workqueue, a grace period).
#pragma once

#include <vector>

#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/sched.h>
#include <vorel/user_namespace.h>
#include <tests/shared/process1.h>

#include "dcache_env.h"
#include "../../fs/mount.h"
#include "../../fs/pnode.h"

namespace mount_test {

using namespace vorel;
using namespace fs_test;
using dcache_test::child;

// A namespace that holds the test's attached mounts.
struct test_ns {
    mnt_namespace ns{};
    test_ns()
    {
        init_waitqueue_head(&ns.poll);
        ns.mounts = RB_ROOT;
        ns.user_ns = &init_user_ns;
        refcount_set(&ns.ns.count, 1);
        refcount_set(&ns.passive, 1);
        ns.ns.ns_type = NS_TYPE_MNT;
    }
};

// A directory that walks can look up in (the fixture's root inode has no lookup slot of its own).
inline void make_lookupable(dentry *d)
{
    d->d_inode->i_op = &dcache_test::dir_iops;
    dentry_lock(d);
    d->d_flags = (d->d_flags & ~DF_TYPE) | (DTYPE_DIRECTORY << DF_TYPE_SHIFT);
    dentry_unlock(d);
}

// A detached mount of the instance's root (one reference, its own parent).
inline vorel::mount *new_mount(super_block *sb, const char *name = "testfs")
{
    vorel::mount *m = alloc_vfsmnt(name);
    if (m)
        setup_mnt(m, sb->s_root);
    return m;
}

// Puts a detached tree into ns, counting it.
inline void add_tree(mnt_namespace *ns, vorel::mount *root)
{
    for (vorel::mount *p = root; p; p = next_mnt(p, root)) {
        mnt_add_to_ns(ns, p);
        ns->nr_mounts++;
    }
}

// Makes m the namespace's root.
inline void set_root(test_ns &t, vorel::mount *m)
{
    namespace_lock();
    lock_mount_hash();
    add_tree(&t.ns, m);
    t.ns.root = m;
    unlock_mount_hash();
    namespace_unlock();
}

// Attaches the detached tree of child at d of parent, into parent's namespace if it has one.
inline int attach(vorel::mount *parent, dentry *d, vorel::mount *child_mnt)
{
    pinned_mountpoint pin = {};
    namespace_lock();
    int err = get_mountpoint(d, &pin);
    if (!err) {
        lock_mount_hash();
        attach_mnt(child_mnt, parent, pin.mp);
        if (parent->mnt_ns && parent->mnt_ns != MNT_NS_INTERNAL)
            add_tree(parent->mnt_ns, child_mnt);
        unpin_mountpoint(&pin);
        unlock_mount_hash();
    }
    namespace_unlock();
    return err;
}

// Takes a whole tree apart; the namespace's references go after a grace period.
inline void umount_all(vorel::mount *root)
{
    namespace_lock();
    lock_mount_hash();
    umount_tree(root, UMOUNT_SYNC);
    unlock_mount_hash();
    namespace_unlock();
}

// Lets the cleanups deferred by a tick run (a cleanup on the workqueue may defer its stuck
// children by another tick), then waits for their grace periods.  Process 1's own last puts
// wait for its return to user space, which runs first.
inline void drain()
{
    process1_user_return_work();
    for (int i = 0; i < 3; i++) {
        schedule_timeout_uninterruptible(2);
        flush_workqueue(system_wq);
    }
    rcu_barrier();
}

inline bool attached(const vorel::mount *m) { return mnt_has_parent(m); }

inline int active(super_block *sb) { return atomic_read(&sb->s_active); }

// Capability n alone, and every capability.
constexpr kernel_cap_t cap(int n) { return kernel_cap_t(1) << n; }
constexpr kernel_cap_t all_caps = ~kernel_cap_t(0);

// The caller's file-system ids, groups and effective capabilities for a block.
struct as_user {
    const cred *old;
    cred *c;
    as_user(kuid_t uid, kgid_t gid, kernel_cap_t caps = 0, std::vector<kgid_t> groups = {})
    {
        c = prepare_creds();
        c->fsuid = c->uid = c->euid = uid;
        c->fsgid = c->gid = c->egid = gid;
        c->cap_effective = caps;
        if (!groups.empty()) {
            group_info *gi = groups_alloc(int(groups.size()));
            for (size_t k = 0; k < groups.size(); k++)
                gi->gid[k] = groups[k];
            groups_sort(gi);
            set_groups(c, gi);
            put_group_info(gi);
        }
        old = override_creds(c);
    }
    ~as_user()
    {
        revert_creds(old);
        put_cred(c);
    }
};

} // namespace mount_test
