// The file-change notification hooks' cost, for the host benchmark and the console's benchmark
// routine: a file on an instance of a fixture file system, opened through a mount of its root,
// whose access hook runs with no watcher on the instance and then with one inode elsewhere on
// it watched by a group that wants nothing of this file; beside an empty function call.
#pragma once

#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/fsnotify.h>
#include <vorel/rwsem.h>
#include <vorel/slab.h>

#include "../../fs/mount.h"
#include "fs_root.h"

namespace vorel::fsnotify_bench {

inline fs_type bench_fs = {"fsnbench", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

struct state {
    super_block *sb;
    mount *mnt;
    dentry *file_dentry;
    inode *other;
    fsnotify_group *group;
    fsnotify_mark *mark;
    struct file file;
};
inline state st;

inline void bench_free_mark(fsnotify_mark *mark) { kfree(mark); }
inline constexpr fsnotify_ops bench_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, bench_free_mark};

inline inode *bench_inode(u64 ino, umode_t mode)
{
    inode *i = new_inode(st.sb);
    if (i) {
        i->i_ino = ino;
        i->i_mode = mode;
    }
    return i;
}

// Mounts the instance and makes the file; false on failure.
inline bool setup()
{
    if (st.sb)
        return true;
    register_filesystem(&bench_fs);
    fs_context *fc = fs_context_for_mount(&bench_fs, 0);
    if (IS_ERR(fc) || vfs_get_tree(fc))
        return false;
    st.sb = fc->root->d_sb;
    up_write(&st.sb->s_umount);
    st.mnt = alloc_vfsmnt("fsnbench");
    if (!st.mnt)
        return false;
    setup_mnt(st.mnt, st.sb->s_root);
    static const unsigned char name[] = "file";
    hashed_name q = {4, full_name_hash(st.sb->s_root, reinterpret_cast<const char *>(name), 4), name};
    st.file_dentry = d_alloc(st.sb->s_root, &q);
    inode *f = bench_inode(2, S_IFREG | 0644);
    st.other = bench_inode(3, S_IFREG | 0644);
    if (!st.file_dentry || !f || !st.other)
        return false;
    d_add(st.file_dentry, f);
    st.file.f_path = {&st.mnt->mnt, st.file_dentry};
    st.file.f_mode = FMODE_READ | FMODE_NONOTIFY_PERM;
    return true;
}

// One inode elsewhere on the instance gets a mark that wants open events only.
inline bool watch_other()
{
    st.group = fsnotify_alloc_group(&bench_ops, 0);
    if (IS_ERR(st.group))
        return false;
    st.mark = static_cast<fsnotify_mark *>(kzalloc(sizeof(fsnotify_mark), GFP_KERNEL));
    if (!st.mark)
        return false;
    fsnotify_init_mark(st.mark, st.group);
    st.mark->mask = FSN_OPEN;
    return fsnotify_add_mark(st.mark, st.other, FSN_OBJ_INODE, 0) == 0 && fsnotify_sb_has_watchers(st.sb);
}

inline void unwatch_other()
{
    fsnotify_destroy_mark(st.mark, st.group);
    fsnotify_put_mark(st.mark);
    fsnotify_destroy_group(st.group);
}

inline noinline void empty_call(struct file *file) { asm volatile("" : : "r"(file) : "memory"); }

inline void access_loop(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        fsnotify_access(&st.file);
        asm volatile("" ::: "memory");
    }
}

inline void empty_loop(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++)
        empty_call(&st.file);
}

} // namespace vorel::fsnotify_bench
