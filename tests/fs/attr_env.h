// Time stamps and attribute changes on the booted kernel: a testfs instance with a mount of its
// root, whose super block takes the granularity, range and flags a test gives; files of any
// mode and owner under its root, with operations that count setattr and update_time calls
// (and fail setattr when asked); credentials for a block; a snapshot of every inode field an
// attribute change may touch; and a notification group that records the masks reported.
#pragma once

#include <vector>

#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/fsnotify.h>
#include <vorel/mnt_idmapping.h>

#include "mount_env.h"

namespace attr_test {

using namespace vorel;
using namespace fs_test;
using namespace mount_test;

struct op_counts {
    int setattr = 0;
    int update_time = 0;
    int setattr_error = 0; // returned by setattr instead of applying the change
};
inline op_counts ops;

inline int counting_setattr(struct mnt_idmap *idmap, dentry *d, iattr *attr)
{
    ops.setattr++;
    if (ops.setattr_error)
        return ops.setattr_error;
    return simple_setattr(idmap, d, attr);
}

inline int counting_update_time(inode *inode, int kind, int flags)
{
    ops.update_time++;
    return generic_update_time(inode, kind, flags);
}

inline constexpr inode_ops counting_iops = {.lookup = nullptr, .get_link = nullptr, .permission = nullptr,
                                            .get_acl = nullptr, .readlink = nullptr, .create = nullptr,
                                            .link = nullptr, .unlink = nullptr, .symlink = nullptr,
                                            .mkdir = nullptr, .rmdir = nullptr, .mknod = nullptr,
                                            .rename = nullptr, .setattr = counting_setattr,
                                            .getattr = nullptr, .listxattr = nullptr, .fiemap = nullptr,
                                            .update_time = counting_update_time};

// A mounted instance and the files made in it.
struct instance {
    mount_ref m;
    vorel::mount *mnt = nullptr;
    super_block *sb = nullptr;
    std::vector<dentry *> held;

    explicit instance(unsigned long sb_flags = 0)
    {
        m = fs_test::mount(&testfs_type);
        EXPECT_EQ(m.err, 0);
        sb = m.sb;
        sb->s_flags |= sb_flags;
        mnt = new_mount(sb);
        ops = {};
    }
    ~instance()
    {
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            dput(*it);
        mntput(&mnt->mnt);
        drain();
        unmount(m);
    }
    vfsmount *vfs() { return &mnt->mnt; }
    // A file of the mode, owner and group, with the counting operations.
    dentry *file(umode_t mode = S_IFREG | 0644, kuid_t uid = 0, kgid_t gid = 0)
    {
        static int n;
        dentry *d = dcache_test::child(sb->s_root, "f" + std::to_string(n++), mode);
        inode *i = d->d_inode;
        i->i_uid = uid;
        i->i_gid = gid;
        i->i_op = &counting_iops;
        held.push_back(d);
        return d;
    }
    path at(dentry *d) { return {vfs(), d}; }
};

// An open file on a dentry of the instance.
struct open_file {
    struct file f = {};
    open_file(instance &in, dentry *d, fmode_t mode = FMODE_READ | FMODE_WRITE)
    {
        f.f_path = in.at(d);
        f.f_mode = mode | FMODE_NONOTIFY_PERM;
    }
};

// Every field an attribute change may touch.
struct fields {
    umode_t mode;
    kuid_t uid;
    kgid_t gid;
    s64 size;
    s64 asec, msec, csec;
    u32 ansec, mnsec, cnsec;
    u32 flags;
    u32 state;
    bool operator==(const fields &) const = default;
};
inline fields snap(const inode *i)
{
    return {i->i_mode, i->i_uid, i->i_gid, i->i_size, i->i_atime_sec, i->i_mtime_sec, i->i_ctime_sec,
            i->i_atime_nsec, i->i_mtime_nsec, i->i_ctime_nsec, i->i_flags, i->i_state};
}
inline void set_times(inode *i, timespec64 a, timespec64 m, timespec64 c)
{
    inode_set_atime_to_ts(i, a);
    inode_set_mtime_to_ts(i, m);
    inode_set_ctime_to_ts(i, c);
}

// Records the masks that reach a mark on one inode.
struct mask_recorder {
    static inline std::vector<u32> got;
    static int on_event(fsnotify_mark *, u32 mask, inode *, inode *, const hashed_name *, u32)
    {
        got.push_back(mask);
        return 0;
    }
    static void free_mark(fsnotify_mark *mark) { delete mark; }
    static void free_event(fsnotify_group *, fsnotify_event *event) { delete event; }
    static inline constexpr fsnotify_ops rec_ops = {nullptr, on_event, nullptr, nullptr, free_event, free_mark};

    fsnotify_group *group;
    fsnotify_mark *mark;
    explicit mask_recorder(inode *i)
    {
        got.clear();
        group = fsnotify_alloc_group(&rec_ops, 0);
        mark = new fsnotify_mark;
        fsnotify_init_mark(mark, group);
        mark->mask = FSN_ACCESS | FSN_MODIFY | FSN_ATTRIB;
        EXPECT_EQ(fsnotify_add_mark(mark, i, FSN_OBJ_INODE, 0), 0);
    }
    ~mask_recorder()
    {
        fsnotify_destroy_mark(mark, group);
        fsnotify_put_mark(mark);
        fsnotify_destroy_group(group);
        fsnotify_wait_marks_destroyed();
    }
};

} // namespace attr_test
