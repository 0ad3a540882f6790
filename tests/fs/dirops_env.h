// Directory operations on the booted kernel: "dirfs", a fixture file system whose directories
// keep their names in the dentry cache alone (a miss is a negative name) and whose slots make,
// link, remove and rename objects with the link counts a disk file system keeps; a variant
// with an atomic_open slot and without tmpfile; slots that can wait at a gate, fail with
// -ESTALE or -EOPENSTALE a set number of times, and a dentry hook that runs when a name's last
// reference goes.  The tree is the root of a namespace of the test's own, the current task's
// root, working directory and mount namespace while it lives.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <tests/shared/user_memory.h>
#include <tests/shared/warn_capture.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/fs_struct.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <vorel/pagemap.h>
#include <vorel/syscalls.h>
#include <vorel/task_work.h>
#include <asm/ptrace.h>

#include "lease_env.h"
#include "mount_env.h"

namespace dirops_test {

using namespace vorel;
using namespace fs_test;
using namespace mount_test;

// What the slots do and saw.
struct dirfs_ctl {
    int create_calls, rename_calls, lookup_calls, atomic_calls, link_calls;
    int estale_left;             // create returns -ESTALE this many more times
    int openstale_left;          // atomic_open returns -EOPENSTALE this many more times
    bool atomic_leaves_marker;   // atomic_open returns 0 without settling the dentry
    completion *lookup_gate;     // lookup waits for it when set
    completion *create_gate;     // create waits for it when set
    completion *rename_gate;     // rename waits for it when set
    int lookups_inside, most_lookups_inside;
    std::function<void(const dentry *)> on_last_put; // a name's last reference went
};
inline dirfs_ctl ctl;

inline const char *dirfs_get_link(dentry *, inode *inode, delayed_call *) { return inode->i_link; }
inline constexpr file_ops dirfs_fops = {};

dentry *dirfs_lookup(inode *dir, dentry *d, unsigned int flags);
int dirfs_create(struct ::vorel::mnt_idmap *, inode *dir, dentry *d, umode_t mode, bool excl);
int dirfs_link(dentry *old, inode *dir, dentry *d);
int dirfs_unlink(inode *dir, dentry *d);
int dirfs_symlink(struct ::vorel::mnt_idmap *, inode *dir, dentry *d, const char *target);
dentry *dirfs_mkdir(struct ::vorel::mnt_idmap *, inode *dir, dentry *d, umode_t mode);
int dirfs_rmdir(inode *dir, dentry *d);
int dirfs_mknod(struct ::vorel::mnt_idmap *, inode *dir, dentry *d, umode_t mode, u32 dev);
int dirfs_rename(struct ::vorel::mnt_idmap *, inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d, unsigned int flags);
int dirfs_tmpfile(struct ::vorel::mnt_idmap *, inode *dir, struct file *file, umode_t mode);
int dirfs_atomic_open(inode *dir, dentry *d, struct file *file, unsigned open_flag, umode_t mode);

inline constexpr inode_ops dirfs_dir_ops = {
    .lookup = dirfs_lookup, .get_link = nullptr, .permission = nullptr, .get_acl = nullptr, .readlink = nullptr,
    .create = dirfs_create, .link = dirfs_link, .unlink = dirfs_unlink, .symlink = dirfs_symlink,
    .mkdir = dirfs_mkdir, .rmdir = dirfs_rmdir, .mknod = dirfs_mknod, .rename = dirfs_rename,
    .setattr = nullptr, .getattr = nullptr, .listxattr = nullptr, .fiemap = nullptr, .update_time = nullptr,
    .flush_lazytime = nullptr, .atomic_open = nullptr, .tmpfile = dirfs_tmpfile};
inline constexpr inode_ops dirfs_atomic_dir_ops = {
    .lookup = dirfs_lookup, .get_link = nullptr, .permission = nullptr, .get_acl = nullptr, .readlink = nullptr,
    .create = dirfs_create, .link = dirfs_link, .unlink = dirfs_unlink, .symlink = dirfs_symlink,
    .mkdir = dirfs_mkdir, .rmdir = dirfs_rmdir, .mknod = dirfs_mknod, .rename = dirfs_rename,
    .setattr = nullptr, .getattr = nullptr, .listxattr = nullptr, .fiemap = nullptr, .update_time = nullptr,
    .flush_lazytime = nullptr, .atomic_open = dirfs_atomic_open, .tmpfile = nullptr};
inline constexpr inode_ops dirfs_link_ops = {.lookup = nullptr, .get_link = dirfs_get_link};
inline constexpr inode_ops dirfs_file_ops = {};

inline const inode_ops *dir_ops_of(const super_block *sb)
{
    return sb->s_fs_info ? &dirfs_atomic_dir_ops : &dirfs_dir_ops;
}

inline inode *dirfs_new_inode(super_block *sb, const inode *dir, umode_t mode, u32 dev = 0)
{
    inode *i = new_inode(sb);
    if (!i)
        return nullptr;
    i->i_ino = get_next_ino();
    inode_init_owner(&nop_mnt_idmap, i, dir, mode);
    i->i_rdev = dev;
    i->i_fop = &dirfs_fops;
    simple_inode_init_ts(i);
    if (S_ISDIR(mode)) {
        i->i_op = dir_ops_of(sb);
        set_nlink(i, 2);
    } else if (S_ISLNK(mode)) {
        i->i_op = &dirfs_link_ops;
    } else {
        i->i_op = &dirfs_file_ops;
    }
    return i;
}

inline bool dirfs_empty(dentry *d)
{
    bool empty = true;
    dentry_lock(d);
    for (dentry *c : hlist_entries(&d->d_children, &dentry::d_sib)) {
        if (c->d_inode && !d_unhashed(c)) {
            empty = false;
            break;
        }
    }
    dentry_unlock(d);
    return empty;
}

inline dentry *dirfs_lookup(inode *, dentry *d, unsigned int)
{
    ctl.lookup_calls++;
    if (d->d_name.len > 255)
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    if (ctl.lookup_gate) {
        ctl.lookups_inside++;
        ctl.most_lookups_inside = std::max(ctl.most_lookups_inside, ctl.lookups_inside);
        wait_for_completion(ctl.lookup_gate);
        ctl.lookups_inside--;
    }
    d_add(d, nullptr);
    return nullptr;
}

inline int dirfs_make(inode *dir, dentry *d, umode_t mode, u32 dev = 0)
{
    inode *i = dirfs_new_inode(dir->i_sb, dir, mode, dev);
    if (!i)
        return -ENOMEM;
    d_instantiate(d, i);
    return 0;
}

inline int dirfs_create(struct ::vorel::mnt_idmap *, inode *dir, dentry *d, umode_t mode, bool)
{
    ctl.create_calls++;
    if (ctl.create_gate)
        wait_for_completion(ctl.create_gate);
    if (ctl.estale_left > 0) {
        ctl.estale_left--;
        return -ESTALE;
    }
    return dirfs_make(dir, d, mode);
}

inline int dirfs_link(dentry *old, inode *dir, dentry *d)
{
    ctl.link_calls++;
    inode *i = old->d_inode;
    inc_nlink(i);
    ihold(i);
    d_instantiate(d, i);
    return 0;
}

inline int dirfs_unlink(inode *, dentry *d)
{
    drop_nlink(d->d_inode);
    return 0;
}

inline int dirfs_symlink(struct ::vorel::mnt_idmap *, inode *dir, dentry *d, const char *target)
{
    inode *i = dirfs_new_inode(dir->i_sb, dir, S_IFLNK | 0777);
    if (!i)
        return -ENOMEM;
    i->i_link = kstrdup(target, GFP_KERNEL);
    i->i_size = loff_t(vorel::strlen(target));
    d_instantiate(d, i);
    return 0;
}

inline dentry *dirfs_mkdir(struct ::vorel::mnt_idmap *, inode *dir, dentry *d, umode_t mode)
{
    int err = dirfs_make(dir, d, umode_t(mode | S_IFDIR));
    if (err)
        return ERR_PTR<dentry>(err);
    inc_nlink(dir);
    return nullptr;
}

inline int dirfs_rmdir(inode *dir, dentry *d)
{
    if (!dirfs_empty(d))
        return -ENOTEMPTY;
    clear_nlink(d->d_inode);
    drop_nlink(dir);
    return 0;
}

inline int dirfs_mknod(struct ::vorel::mnt_idmap *, inode *dir, dentry *d, umode_t mode, u32 dev)
{
    return dirfs_make(dir, d, mode, dev);
}

inline int dirfs_rename(struct ::vorel::mnt_idmap *, inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d,
                        unsigned int flags)
{
    ctl.rename_calls++;
    if (ctl.rename_gate)
        wait_for_completion(ctl.rename_gate);
    if (flags & ~(RNF_NOREPLACE | RNF_EXCHANGE))
        return -EINVAL;
    bool old_is_dir = d_is_dir(old_d), new_is_dir = new_d->d_inode && d_is_dir(new_d);
    if (flags & RNF_EXCHANGE) {
        if (old_dir != new_dir && old_is_dir != new_is_dir) {
            if (old_is_dir) {
                drop_nlink(old_dir);
                inc_nlink(new_dir);
            } else {
                drop_nlink(new_dir);
                inc_nlink(old_dir);
            }
        }
        return 0;
    }
    if (inode *target = new_d->d_inode) {
        if (new_is_dir) {
            if (!dirfs_empty(new_d))
                return -ENOTEMPTY;
            clear_nlink(target);
            drop_nlink(new_dir);
        } else {
            drop_nlink(target);
        }
    }
    if (old_is_dir && old_dir != new_dir) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    return 0;
}

inline int dirfs_tmpfile(struct ::vorel::mnt_idmap *, inode *dir, struct file *file, umode_t mode)
{
    inode *i = dirfs_new_inode(dir->i_sb, dir, mode);
    if (!i)
        return -ENOMEM;
    d_tmpfile(file, i);
    return finish_open(file, file->f_path.dentry, nullptr);
}

inline int dirfs_atomic_open(inode *dir, dentry *d, struct file *file, unsigned open_flag, umode_t mode)
{
    ctl.atomic_calls++;
    if (ctl.atomic_leaves_marker)
        return 0;
    if (ctl.openstale_left > 0) {
        ctl.openstale_left--;
        return -EOPENSTALE;
    }
    if (d_in_lookup(d))
        d_add(d, nullptr);
    if (d->d_inode || !(open_flag & O_CREAT))
        return finish_no_open(file, nullptr);
    int err = dirfs_make(dir, d, mode);
    if (err)
        return err;
    file->f_mode |= FMODE_CREATED;
    return finish_open(file, d, nullptr);
}

inline int dirfs_delete_dentry(const dentry *d)
{
    if (ctl.on_last_put)
        ctl.on_last_put(d);
    return 0;
}
inline constexpr dentry_ops dirfs_dops = {.revalidate = nullptr, .revalidate_jumped = nullptr, .hash = nullptr,
                                          .compare = nullptr, .delete_dentry = dirfs_delete_dentry};

inline void dirfs_evict(inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_link);
    clear_inode(inode);
}
inline constexpr super_ops dirfs_sops = {.alloc_inode = nullptr, .destroy_inode = nullptr, .free_inode = nullptr,
                                         .dirty_inode = nullptr, .write_inode = nullptr, .drop_inode = nullptr,
                                         .evict_inode = dirfs_evict};

// s_fs_info marks the atomic-open variant.
inline int dirfs_fill(super_block *sb, bool atomic)
{
    sb->s_op = &dirfs_sops;
    sb->s_fs_info = atomic ? sb : nullptr;
    set_default_d_op(sb, &dirfs_dops);
    inode *root = dirfs_new_inode(sb, nullptr, S_IFDIR | 0755);
    if (!root)
        return -ENOMEM;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}
inline int dirfs_fill_plain(super_block *sb, fs_context *) { return dirfs_fill(sb, false); }
inline int dirfs_fill_atomic(super_block *sb, fs_context *) { return dirfs_fill(sb, true); }
inline int dirfs_get_tree_plain(fs_context *fc) { return get_tree_nodev(fc, dirfs_fill_plain); }
inline int dirfs_get_tree_atomic(fs_context *fc) { return get_tree_nodev(fc, dirfs_fill_atomic); }
inline constexpr fs_context_ops dirfs_plain_ctx = {nullptr, nullptr, nullptr, nullptr, dirfs_get_tree_plain, nullptr};
inline constexpr fs_context_ops dirfs_atomic_ctx = {nullptr, nullptr, nullptr, nullptr, dirfs_get_tree_atomic, nullptr};
inline int dirfs_init_plain(fs_context *fc)
{
    fc->ops = &dirfs_plain_ctx;
    return 0;
}
inline int dirfs_init_atomic(fs_context *fc)
{
    fc->ops = &dirfs_atomic_ctx;
    return 0;
}
inline fs_type dirfs_type = {"dirfs", 0, dirfs_init_plain, nullptr, kill_anon_super, nullptr, nullptr, {}};
inline fs_type dirfs_atomic_type = {"dirfs_atomic", 0, dirfs_init_atomic, nullptr, kill_anon_super, nullptr, nullptr, {}};


// A dirfs instance as the root of a namespace of the test's own, and the task's root, working
// directory and mount namespace.
struct tree {
    test_ns t;
    mount_ref a;
    vorel::mount *root = nullptr;
    dentry *R = nullptr;
    fs_struct *old_fs = nullptr, *mine = nullptr;
    mnt_namespace *old_ns = nullptr;

    explicit tree(fs_type *type = &dirfs_type)
    {
        ctl = {};
        static bool registered = false;
        if (!registered) {
            EXPECT_EQ(register_filesystem(&dirfs_type), 0);
            EXPECT_EQ(register_filesystem(&dirfs_atomic_type), 0);
            registered = true;
        }
        a = fs_test::mount(type);
        R = a.sb->s_root;
        root = new_mount(a.sb);
        set_root(t, root);
        path top = {&root->mnt, R};
        old_fs = current->fs;
        mine = copy_fs_struct(old_fs ? old_fs : &init_fs);
        mine->umask = 022;
        task_lock(current);
        current->fs = mine;
        task_unlock(current);
        set_fs_root(mine, &top);
        set_fs_pwd(mine, &top);
        old_ns = current->nsproxy->mnt_ns;
        current->nsproxy->mnt_ns = &t.ns;
    }
    ~tree()
    {
        current->nsproxy->mnt_ns = old_ns;
        task_lock(current);
        current->fs = old_fs;
        task_unlock(current);
        free_fs_struct(mine);
        task_work_run();
        flush_delayed_fput();
        umount_all(root);
        drain();
        unmount(a);
        ctl = {};
    }
    vfsmount *mnt() { return &root->mnt; }
    // The dentry of a path that exists (its reference dropped again), or null.
    dentry *at(const char *name)
    {
        path p;
        if (kern_path(name, 0, &p))
            return nullptr;
        dentry *d = p.dentry;
        path_put(&p);
        return d;
    }
    inode *ino(const char *name)
    {
        dentry *d = at(name);
        return d ? d->d_inode : nullptr;
    }
};

// Kernel strings as user memory: written round a buffer placed once per run (each placement
// takes fresh pages), which holds the few names one call reads.
struct user_names {
    static constexpr size_t size = 16384;
    static inline char *buf = nullptr;
    static inline size_t next = 0;
};
inline const char *u(const std::string &s)
{
    if (!user_names::buf) {
        user_names::buf = static_cast<char *>(test_user::place(nullptr, user_names::size));
        user_names::next = 0;
    }
    if (user_names::next + s.size() + 1 > user_names::size)
        user_names::next = 0;
    char *at = user_names::buf + user_names::next;
    test_user::write(at, s.c_str(), s.size() + 1);
    user_names::next += s.size() + 1;
    return at;
}

// Runs body as the test's process (fs_test::run) with a fresh name buffer.
inline void run(std::function<void()> body)
{
    fs_test::run([&] {
        user_names::buf = nullptr;
        body();
        user_names::buf = nullptr;
    });
}

// A system call entered with its arguments in r3-r7.
inline long sc(long (*fn)(const pt_regs *), unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
               unsigned long a3 = 0, unsigned long a4 = 0)
{
    pt_regs r{};
    r.gpr[3] = a0;
    r.gpr[4] = a1;
    r.gpr[5] = a2;
    r.gpr[6] = a3;
    r.gpr[7] = a4;
    return fn(&r);
}
inline unsigned long ua(const std::string &s) { return reinterpret_cast<unsigned long>(u(s)); }
inline unsigned long fdarg(int fd) { return static_cast<unsigned long>(long(fd)); }

// Changes the permission bits of d's inode as chmod does: 0 or the setattr's error.
inline int set_mode(dentry *d, umode_t mode)
{
    iattr a = {};
    a.ia_valid = IA_MODE | IA_CTIME;
    a.ia_mode = umode_t(mode | (d->d_inode->i_mode & S_IFMT));
    inode_lock(d->d_inode);
    int err = notify_change(&nop_mnt_idmap, d, &a, nullptr);
    inode_unlock(d->d_inode);
    return err;
}

// The tree below d as text: "name type nlink" per positive hashed name, depth first in name
// order; what a walk of the tree sees, to compare before and after a call.
inline void listing(dentry *d, const std::string &prefix, std::map<std::string, std::string> &out)
{
    std::vector<dentry *> kids;
    dentry_lock(d);
    for (dentry *c : hlist_entries(&d->d_children, &dentry::d_sib)) {
        if (c->d_inode && !d_unhashed(c))
            kids.push_back(c);
    }
    dentry_unlock(d);
    for (dentry *c : kids) {
        std::string name = prefix + "/" + dcache_test::name_of(c);
        inode *i = c->d_inode;
        out[name] = std::to_string(i->i_mode >> 12) + " " + std::to_string(inode_nlink(i));
        if (S_ISDIR(i->i_mode))
            listing(c, name, out);
    }
}
inline std::map<std::string, std::string> snapshot(dentry *root)
{
    std::map<std::string, std::string> m;
    listing(root, "", m);
    return m;
}

// Nothing left behind: no directory lock held below root, no name in lookup, no write access
// on the mount.
inline bool in_lookup_below(dentry *d)
{
    bool found = false;
    std::vector<dentry *> dirs;
    dentry_lock(d);
    for (dentry *c : hlist_entries(&d->d_children, &dentry::d_sib)) {
        if (d_in_lookup(c))
            found = true;
        if (c->d_inode && S_ISDIR(c->d_inode->i_mode))
            dirs.push_back(c);
    }
    dentry_unlock(d);
    for (dentry *c : dirs)
        found |= in_lookup_below(c);
    return found;
}
inline bool locks_free_below(dentry *d)
{
    if (!down_write_trylock(&d->d_inode->i_rwsem))
        return false;
    up_write(&d->d_inode->i_rwsem);
    std::vector<dentry *> dirs;
    dentry_lock(d);
    for (dentry *c : hlist_entries(&d->d_children, &dentry::d_sib)) {
        if (c->d_inode && S_ISDIR(c->d_inode->i_mode) && !d_unhashed(c))
            dirs.push_back(c);
    }
    dentry_unlock(d);
    for (dentry *c : dirs)
        if (!locks_free_below(c))
            return false;
    return true;
}

using lease_test::lease;

} // namespace dirops_test
