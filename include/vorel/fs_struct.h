// The fs context of a process: root, working directory and umask, shared by the tasks made with
// CLONE_SHARE_FS and copied otherwise (fs/fs_struct.cpp).
#pragma once

#include <vorel/path.h>
#include <vorel/seqlock.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct kmem_cache;

struct fs_struct {
    int users; // tasks sharing it, changed under seq's lock
    seqlock_t seq; // odd while root or pwd is replaced
    int umask;
    int in_exec;
    path root, pwd; // both referenced
};

// The initial task's context, and the "fs_cache" cache of all others.
extern fs_struct init_fs;
extern kmem_cache *fs_cachep;

// A copy with one user, referenced copies of root and pwd; NULL for lack of memory.
fs_struct *copy_fs_struct(fs_struct *old);
void free_fs_struct(fs_struct *fs);
// Detaches the task's context and frees it with its last user.
void exit_fs(task_struct *tsk);
// Gives the current task a private copy: 0 or -ENOMEM.
int unshare_fs_struct();
void set_fs_root(fs_struct *fs, const path *path);
void set_fs_pwd(fs_struct *fs, const path *path);
// Every task whose root or pwd is old_root gets new_root instead.
void chroot_fs_refs(const path *old_root, const path *new_root);
// Referenced copies read under the context's lock.
void get_fs_root(fs_struct *fs, path *root);
void get_fs_pwd(fs_struct *fs, path *pwd);
int current_umask();

} // namespace vorel
