// The fs context of a process: root, working directory and umask, copied at fork or shared
// with CLONE_SHARE_FS, replaced by chroot, chdir and pivot_root, freed by its last user.
#include <vorel/dcache.h>
#include <vorel/fs_struct.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/task.h>

namespace vorel {

// Keeps a task's root, working directory and umask in a counted fs_struct guarded by its seqlock.
// Each stored path owns a reference on its mount and dentry: setters take the new reference before
// the swap and drop the old one after unlocking, and getters return a path the caller must put.
// The user count changes under the same lock, and whoever brings it to zero frees the structure
// after unlocking.
constinit fs_struct init_fs = {
    .users = 1,
    .seq = __SEQLOCK_UNLOCKED(init_fs.seq),
    .umask = 0022,
    .in_exec = 0,
    .root = {nullptr, nullptr},
    .pwd = {nullptr, nullptr},
};

constinit kmem_cache *fs_cachep = nullptr;

void path_get(const path *p)
{
    mntget(p->mnt);
    dget(p->dentry);
}

void path_put(const path *p)
{
    dput(p->dentry);
    mntput(p->mnt);
}

// The reference is taken before unlocking; otherwise set_fs_root could drop the last one between
// the copy and path_get.
void get_fs_root(fs_struct *fs, path *root)
{
    read_seqlock_excl(&fs->seq);
    *root = fs->root;
    path_get(root);
    read_sequnlock_excl(&fs->seq);
}

void get_fs_pwd(fs_struct *fs, path *pwd)
{
    read_seqlock_excl(&fs->seq);
    *pwd = fs->pwd;
    path_get(pwd);
    read_sequnlock_excl(&fs->seq);
}

void set_fs_root(fs_struct *fs, const path *p)
{
    path_get(p);
    write_seqlock(&fs->seq);
    path old = fs->root;
    fs->root = *p;
    write_sequnlock(&fs->seq);
    path_put(&old);
}

void set_fs_pwd(fs_struct *fs, const path *p)
{
    path_get(p);
    write_seqlock(&fs->seq);
    path old = fs->pwd;
    fs->pwd = *p;
    write_sequnlock(&fs->seq);
    path_put(&old);
}

static bool replace_path(path *p, const path *old, const path *fresh)
{
    if (!path_equal(p, old))
        return false;
    *p = *fresh;
    return true;
}

// Each hit takes a reference on new_root, and as many on old_root are dropped once tasklist_lock
// is released. A shared fs_struct stops matching after its first visit: two threads sharing one
// with both paths at old_root give a count of 2, not 4.
void chroot_fs_refs(const path *old_root, const path *new_root)
{
    int count = 0;
    read_lock(&tasklist_lock);
    task_struct *head = idle_task(0);
    auto visit = [&](task_struct *p) {
        task_lock(p);
        fs_struct *fs = p->fs;
        if (fs) {
            int hits = 0;
            write_seqlock(&fs->seq);
            hits += replace_path(&fs->root, old_root, new_root);
            hits += replace_path(&fs->pwd, old_root, new_root);
            write_sequnlock(&fs->seq);
            for (int i = 0; i < hits; i++)
                path_get(new_root);
            count += hits;
        }
        task_unlock(p);
    };
    // The idle task is the list head, which the loop does not reach.
    visit(head);
    for (task_struct *g : list_entries(&head->tasks, &task_struct::tasks))
        for_each_thread(g, t)
            visit(t);
    read_unlock(&tasklist_lock);
    while (count--)
        path_put(old_root);
}

void free_fs_struct(fs_struct *fs)
{
    path_put(&fs->root);
    path_put(&fs->pwd);
    kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task_struct *tsk)
{
    fs_struct *fs = tsk->fs;
    if (!fs)
        return;
    task_lock(tsk);
    spin_lock(&fs->seq.lock);
    tsk->fs = nullptr;
    bool kill = !--fs->users;
    spin_unlock(&fs->seq.lock);
    task_unlock(tsk);
    if (kill)
        free_fs_struct(fs);
}

fs_struct *copy_fs_struct(fs_struct *old)
{
    auto *fs = static_cast<fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
    if (!fs)
        return nullptr;
    fs->users = 1;
    fs->in_exec = 0;
    seqlock_init(&fs->seq);
    fs->umask = old->umask;
    spin_lock(&old->seq.lock);
    fs->root = old->root;
    path_get(&fs->root);
    fs->pwd = old->pwd;
    path_get(&fs->pwd);
    spin_unlock(&old->seq.lock);
    return fs;
}

// The copy comes before the locks, as a GFP_KERNEL allocation may sleep. With two users the old
// structure stays with one; a sole user frees it.
int unshare_fs_struct()
{
    fs_struct *fs = current->fs;
    fs_struct *new_fs = copy_fs_struct(fs);
    if (!new_fs)
        return -ENOMEM;
    task_lock(current);
    spin_lock(&fs->seq.lock);
    bool kill = !--fs->users;
    current->fs = new_fs;
    spin_unlock(&fs->seq.lock);
    task_unlock(current);
    if (kill)
        free_fs_struct(fs);
    return 0;
}

// Without an fs_struct, as after exit_fs, no mode bits are masked.
int current_umask() { return current->fs ? current->fs->umask : 0; }

} // namespace vorel
