// Directory notification by signal: fcntl(fd, F_DIR_NOTIFY, arg) on an open directory asks for
// SIGIO (or the file's chosen signal) when something in the directory happens.  One group
// serves the whole system; each watched directory has one watch holding a list of entries, one
// per (descriptor table, open file).  An entry goes when its file is closed by the table that set
// it, when it fired (unless it is multi-shot), or on F_DIR_NOTIFY with no event bit; the watch
// goes with its last entry.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fsnotify_backend.h>
#include <vorel/init.h>
#include <vorel/inotify.h>
#include <vorel/panic.h>
#include <vorel/pid.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sysctl.h>

namespace vorel {

namespace {

// One entry: which events, and where the signal goes.
struct dnotify_struct {
    dnotify_struct *dn_next;
    u32 dn_mask;
    int dn_fd;
    struct file *dn_filp;
    fl_owner_t dn_owner;
};

// A directory's watch and its entries.
struct dnotify_mark {
    fsnotify_mark fsn_mark;
    dnotify_struct *dn;
};

inline dnotify_mark *DNOTIFY_M(fsnotify_mark *m) { return container_of(m, dnotify_mark, fsn_mark); }

kmem_cache *dnotify_struct_cache;
kmem_cache *dnotify_mark_cache;
fsnotify_group *dnotify_group;

} // namespace

constinit int dir_notify_enable = 1;

constinit const ctl_table dnotify_sysctls[] = {
    {.procname = "dir-notify-enable", .data = &dir_notify_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};
static_assert(sizeof(dnotify_sysctls) / sizeof(dnotify_sysctls[0]) == dnotify_sysctls_size);

// With the watch's lock: the watch wants what its entries want; the directory's interest mask
// follows a change.
static void dnotify_recalc_inode_mask(fsnotify_mark *fsn_mark)
{
    u32 new_mask = 0;
    for (dnotify_struct *dn = DNOTIFY_M(fsn_mark)->dn; dn; dn = dn->dn_next)
        new_mask |= dn->dn_mask & ~FSN_DN_MULTISHOT;
    if (fsn_mark->mask == new_mask)
        return;
    fsn_mark->mask = new_mask;
    fsnotify_recalc_mask(fsn_mark->connector);
}

// Signals each entry that wants the event; single-shot entries go after firing.
static int dnotify_handle_event(fsnotify_mark *inode_mark, u32 mask, inode *, inode *dir, const hashed_name *,
                                u32)
{
    // Only what happens in a directory, or to a directory, is reported.
    if (!dir && !(mask & FSN_ISDIR))
        return 0;
    mask &= ~FSN_EVENT_ON_CHILD;
    dnotify_mark *dn_mark = DNOTIFY_M(inode_mark);
    spin_lock(&inode_mark->lock);
    dnotify_struct **prev = &dn_mark->dn;
    while (dnotify_struct *dn = *prev) {
        if (!(dn->dn_mask & mask)) {
            prev = &dn->dn_next;
            continue;
        }
        send_sigio(dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
        if (dn->dn_mask & FSN_DN_MULTISHOT) {
            prev = &dn->dn_next;
        } else {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc_inode_mask(inode_mark);
        }
    }
    spin_unlock(&inode_mark->lock);
    return 0;
}

static void dnotify_free_mark(fsnotify_mark *fsn_mark)
{
    dnotify_mark *dn_mark = DNOTIFY_M(fsn_mark);
    WARN_ON(dn_mark->dn);
    kmem_cache_free(dnotify_mark_cache, dn_mark);
}

static constinit const fsnotify_ops dnotify_fsnotify_ops = {
    .handle_event = nullptr,
    .handle_inode_event = dnotify_handle_event,
    .free_group_priv = nullptr,
    .freeing_mark = nullptr,
    .free_event = nullptr,
    .free_mark = dnotify_free_mark,
};

void dnotify_flush(struct file *filp, fl_owner_t id)
{
    inode *inode = filp->f_inode;
    // Before start-up made the group no directory can be watched.
    if (!dnotify_group || !inode || !S_ISDIR(inode->i_mode))
        return;
    fsnotify_mark *fsn_mark = fsnotify_find_mark(inode, FSN_OBJ_INODE, dnotify_group);
    if (!fsn_mark)
        return;
    dnotify_mark *dn_mark = DNOTIFY_M(fsn_mark);
    fsnotify_group_lock(dnotify_group);
    spin_lock(&fsn_mark->lock);
    for (dnotify_struct **prev = &dn_mark->dn; dnotify_struct *dn = *prev; prev = &dn->dn_next) {
        if (dn->dn_owner == id && dn->dn_filp == filp) {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc_inode_mask(fsn_mark);
            break;
        }
    }
    spin_unlock(&fsn_mark->lock);
    // The last entry takes the watch with it.
    bool free = !dn_mark->dn;
    if (free)
        fsnotify_detach_mark(fsn_mark);
    fsnotify_group_unlock(dnotify_group);
    if (free)
        fsnotify_free_mark(fsn_mark);
    fsnotify_put_mark(fsn_mark);
}

// The internal mask of an F_DIR_NOTIFY argument.
static u32 convert_arg(unsigned int arg)
{
    u32 new_mask = FSN_EVENT_ON_CHILD;
    if (arg & DNOTIFY_MULTISHOT)
        new_mask |= FSN_DN_MULTISHOT;
    if (arg & DNOTIFY_DELETE)
        new_mask |= FSN_DELETE | FSN_MOVED_FROM;
    if (arg & DNOTIFY_MODIFY)
        new_mask |= FSN_MODIFY;
    if (arg & DNOTIFY_ACCESS)
        new_mask |= FSN_ACCESS;
    if (arg & DNOTIFY_ATTRIB)
        new_mask |= FSN_ATTRIB;
    if (arg & DNOTIFY_RENAME)
        new_mask |= FSN_RENAME;
    if (arg & DNOTIFY_CREATE)
        new_mask |= FSN_CREATE | FSN_MOVED_TO;
    return new_mask;
}

// With the watch's lock: the entry of (id, filp) takes the new descriptor and the added events
// (-EEXIST: dn was not used), else dn joins the list.
static int attach_dn(dnotify_struct *dn, dnotify_mark *dn_mark, fl_owner_t id, int fd, struct file *filp, u32 mask)
{
    for (dnotify_struct *odn = dn_mark->dn; odn; odn = odn->dn_next) {
        if (odn->dn_owner == id && odn->dn_filp == filp) {
            odn->dn_fd = fd;
            odn->dn_mask |= mask;
            return -EEXIST;
        }
    }
    dn->dn_mask = mask;
    dn->dn_fd = fd;
    dn->dn_filp = filp;
    dn->dn_owner = id;
    dn->dn_next = dn_mark->dn;
    dn_mark->dn = dn;
    return 0;
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg)
{
    if (!READ_ONCE(dir_notify_enable))
        return -EINVAL;
    fl_owner_t id = current->files;
    if ((arg & ~DNOTIFY_MULTISHOT) == 0) {
        dnotify_flush(filp, id);
        return 0;
    }
    inode *inode = filp->f_inode;
    if (!S_ISDIR(inode->i_mode))
        return -ENOTDIR;
    u32 mask = convert_arg(arg);

    dnotify_mark *new_dn_mark = nullptr;
    fsnotify_mark *new_fsn_mark = nullptr;
    fsnotify_mark *fsn_mark;
    dnotify_mark *dn_mark;
    bool destroy = false;
    int error;
    auto *dn = static_cast<dnotify_struct *>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
    if (!dn)
        return -ENOMEM;
    error = file_f_owner_allocate(filp);
    if (error)
        goto out_err;
    new_dn_mark = static_cast<dnotify_mark *>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
    if (!new_dn_mark) {
        error = -ENOMEM;
        goto out_err;
    }
    new_fsn_mark = &new_dn_mark->fsn_mark;
    fsnotify_init_mark(new_fsn_mark, dnotify_group);
    new_fsn_mark->mask = mask;
    new_dn_mark->dn = nullptr;

    fsnotify_group_lock(dnotify_group);
    fsn_mark = fsnotify_find_mark(inode, FSN_OBJ_INODE, dnotify_group);
    if (fsn_mark) {
        dn_mark = DNOTIFY_M(fsn_mark);
    } else {
        error = fsnotify_add_mark_locked(new_fsn_mark, inode, FSN_OBJ_INODE, 0);
        if (error) {
            fsnotify_group_unlock(dnotify_group);
            goto out_err;
        }
        // The creation reference becomes this call's reference on the attached watch.
        fsn_mark = new_fsn_mark;
        dn_mark = new_dn_mark;
        new_fsn_mark = nullptr;
        new_dn_mark = nullptr;
        destroy = true;
    }
    spin_lock(&fsn_mark->lock);
    // Closing is the only time entries go: a descriptor closed meanwhile gets none.
    struct file *f;
    rcu_read_lock();
    f = files_lookup_fd_raw(current->files, unsigned(fd));
    rcu_read_unlock();
    if (f != filp) {
        error = 0;
        goto out;
    }
    destroy = false;
    __f_setown(filp, *task_pid_ptr(current, PIDKIND_TGID), PIDKIND_TGID, 0);
    if (!attach_dn(dn, dn_mark, id, fd, filp, mask))
        dn = nullptr;
    error = 0;
    dnotify_recalc_inode_mask(fsn_mark);
out:
    spin_unlock(&fsn_mark->lock);
    if (destroy)
        fsnotify_detach_mark(fsn_mark);
    fsnotify_group_unlock(dnotify_group);
    if (destroy)
        fsnotify_free_mark(fsn_mark);
    fsnotify_put_mark(fsn_mark);
out_err:
    if (new_fsn_mark)
        fsnotify_put_mark(new_fsn_mark);
    if (dn)
        kmem_cache_free(dnotify_struct_cache, dn);
    return error;
}

int dnotify_init()
{
    dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(dnotify_struct), 0, SLABF_PANIC, nullptr);
    dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(dnotify_mark), 0, SLABF_PANIC, nullptr);
    dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops, 0);
    if (IS_ERR(dnotify_group))
        panic("unable to allocate fsnotify group for dnotify\n");
    register_sysctl_init("fs", dnotify_sysctls);
    return 0;
}
fs_initcall(dnotify_init);

} // namespace vorel
