// Open-file records: allocation from "filp" and "bfilp" under fs.file-max, the encoded
// reference count, and the final release, which runs as task work before the return to user
// space, from delayed work on "events" one tick after the drop, or at once for close(2).
#include <vorel/init.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/file_ref_inline.h>
#include <vorel/pagemap.h>
#include <vorel/fsnotify.h>
#include <vorel/irqflags.h>
#include <vorel/llist.h>
#include <vorel/mmzone.h>
#include <vorel/module.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task_work.h>
#include <vorel/vmstat.h>
#include <vorel/workqueue.h>

#include "internal.h"
#include "mount.h"

namespace vorel {

// A backing file: the record with the user-visible path after it.
struct backing_file {
    // Embedded by value, so container_of leads from the struct file pointer callers hold back to
    // the whole record. That step is valid only for files marked FMODE_BACKING.
    struct file file;
    path user_path;
};

static constinit kmem_cache *filp_cachep = nullptr;
static constinit kmem_cache *bfilp_cachep = nullptr;

// The nr_files member is a snapshot refreshed by proc_nr_files; the live count is the separate
// variable below. The limit of 8192 holds until files_maxfiles_init computes one from memory.
constinit files_stat_struct files_stat = {.nr_files = 0, .nr_free_files = 0, .max_files = 8192};
// The allocated files: one 64-bit word updated with interrupts disabled.
static constinit s64 nr_files = 0;
// The allocated count at the last "file-max limit" message.
static constinit unsigned long old_max = 0;

static void nr_files_add(s64 n)
{
    unsigned long flags;
    local_irq_save(flags);
    nr_files += n;
    local_irq_restore(flags);
}

unsigned long get_nr_files()
{
    unsigned long flags;
    local_irq_save(flags);
    s64 n = nr_files;
    local_irq_restore(flags);
    // A negative count is reported as 0. Cast directly it would become a huge unsigned number, and
    // alloc_empty_file would take the limit as reached.
    return n < 0 ? 0 : (unsigned long)n;
}

unsigned long get_max_files() { return READ_ONCE(files_stat.max_files); }

// ---- The reference count --------------------------------------------------------------------

bool file_ref_get(file_ref_t *ref) { return file_ref_get_inline(ref); }

// For callers that already hold a reference; unlike file_ref_get it cannot report failure. The old
// value tells the cases apart: nonnegative as an int is a live count, and FILE_REF_MAXREF means
// this very add overflowed.
void file_ref_inc(file_ref_t *ref)
{
    int old = atomic_fetch_add(1, &ref->refcnt);
    if (likely(old >= 0 && u32(old) != FILE_REF_MAXREF))
        return;
    if (u32(old) >= FILE_REF_RELEASED)
        WARN_ONCE(1, "file_ref_inc() on a released file reference");
    else
        atomic_set(&ref->refcnt, int(FILE_REF_SATURATED)); // overflowed, or saturated already
}

// The negative result of a decrement: the release of the last reference, a revival by a
// lookup, an imbalanced put or a saturated count.
static bool file_ref_put_slow(file_ref_t *ref, u32 cnt)
{
    // The count fell from one holder to none, but a lookup may raise it again before the exchange.
    // Then the exchange fails, this put returns false, and the reviving holder's own put does the
    // release. Only the caller that moves the word to DEAD gets true.
    if (cnt == FILE_REF_NOREF) {
        int expected = int(FILE_REF_NOREF);
        return atomic_try_cmpxchg(&ref->refcnt, &expected, int(FILE_REF_DEAD));
    }
    if (cnt >= FILE_REF_RELEASED) {
        WARN_ONCE(1, "imbalanced put on file reference count");
        // The word is put back to DEAD so that further stray puts cannot walk it down into another
        // range, and false prevents a second release.
        atomic_set(&ref->refcnt, int(FILE_REF_DEAD));
        return false;
    }
    // A saturated count no longer knows its holders, so it is pinned again and never releases: the
    // file is leaked rather than freed while in use.
    atomic_set(&ref->refcnt, int(FILE_REF_SATURATED));
    return false;
}

bool file_ref_put(file_ref_t *ref)
{
    // Preemption stays off from the decrement to the exchange in the slow path. In between, a
    // lookup may revive the file and drop it for good, and the RCU-typed cache must not give up
    // the memory while this put still has to touch the word.
    preempt_disable();
    int cnt = atomic_dec_return(&ref->refcnt);
    bool release = cnt >= 0 ? false : file_ref_put_slow(ref, u32(cnt));
    preempt_enable();
    return release;
}

// Meant for a caller that probably holds the last reference: one exchange goes straight from
// ONEREF to DEAD, skipping the NOREF stage. With a second holder the exchange fails and the
// ordinary decrement follows.
bool file_ref_put_close(file_ref_t *ref)
{
    int expected = int(FILE_REF_ONEREF);
    if (atomic_try_cmpxchg(&ref->refcnt, &expected, int(FILE_REF_DEAD)))
        return true;
    return file_ref_put(ref);
}

// A reference on the file *location names, checked against the location after the increment:
// the file, NULL when the location is empty, or -EAGAIN (the file went or was replaced).
static struct file *__get_file_rcu(struct file **location)
{
    struct file *file = READ_ONCE(*location);
    if (!file)
        return nullptr;
    if (!file_ref_get(&file->f_ref))
        return ERR_PTR<struct file>(-EAGAIN);
    // The barrier keeps the second read of the location after the increment. Records are reused
    // without waiting for RCU, so the pointer may by now be a different open file; finding it
    // still in the location shows that the reference is on the right one.
    smp_mb();
    if (file == READ_ONCE(*location))
        return file;
    // The reference was gained on a file the location no longer names, so it has to be given back,
    // which may itself be the final put.
    fput(file);
    return ERR_PTR<struct file>(-EAGAIN);
}

// Retries until the location is stable, so callers see a file or null, never an error. It takes no
// RCU read lock itself; the caller must hold one, or the record could vanish between the read and
// the increment.
struct file *get_file_rcu(struct file **location)
{
    for (;;) {
        struct file *file = __get_file_rcu(location);
        if (!IS_ERR(file))
            return file;
    }
}

// Makes one attempt under its own RCU lock. Null covers both an empty location and a file that was
// going away or being replaced.
struct file *get_file_active(struct file **location)
{
    rcu_read_lock();
    struct file *file = __get_file_rcu(location);
    rcu_read_unlock();
    return IS_ERR(file) ? nullptr : file;
}

// ---- Allocation ---------------------------------------------------------------------------

static int init_file(struct file *f, int flags, const cred *cred)
{
    // This credential reference belongs to the record and is dropped by file_free.
    f->f_cred = get_cred(cred);
    mutex_init(&f->f_pos_lock);
    f->f_path = {};
    memset(&f->f_ra, 0, sizeof f->f_ra);
    f->f_flags = unsigned(flags);
    // Adding one turns the access mode into read and write bits: O_RDONLY 0 becomes 1 (read),
    // O_WRONLY 1 becomes 2 (write), O_RDWR 2 becomes 3 (both). An access mode of 3 wraps to 0,
    // neither.
    f->f_mode = (fmode_t(flags + 1) & 3) | FMODE_NONOTIFY_PERM;
    f->f_op = nullptr;
    f->f_mapping = nullptr;
    f->private_data = nullptr;
    f->f_inode = nullptr;
    f->f_owner = nullptr;
    f->f_ep = nullptr;
    f->f_iocb_flags = 0;
    f->f_pos = 0;
    f->f_wb_err = 0;
    f->f_sb_err = 0;
    // Written last: a lookup holding a stale pointer may already count on this object.
    smp_wmb();
    file_ref_init(&f->f_ref, 1);
    return 0;
}

static void file_free(struct file *f)
{
    // Must mirror the allocation: files marked FMODE_NO_ACCOUNT were never added to the count, so
    // subtracting them would make it drift below the real number.
    if (likely(!(f->f_mode & FMODE_NO_ACCOUNT)))
        nr_files_add(-1);
    put_cred(f->f_cred);
    if (unlikely(f->f_mode & FMODE_BACKING)) {
        // A backing file lies inside a larger object from another cache, so the enclosing record
        // is what has to be freed, after its user path is put.
        auto *bf = container_of(f, backing_file, file);
        path_put(&bf->user_path);
        kmem_cache_free(bfilp_cachep, bf);
    } else {
        kmem_cache_free(filp_cachep, f);
    }
}

// A fresh record from "filp", initialised, or an error pointer.
static struct file *alloc_filp(int flags, const cred *cred)
{
    auto *f = static_cast<struct file *>(kmem_cache_alloc(filp_cachep, GFP_KERNEL));
    if (unlikely(!f))
        return ERR_PTR<struct file>(-ENOMEM);
    int error = init_file(f, flags, cred);
    if (unlikely(error)) {
        kmem_cache_free(filp_cachep, f);
        return ERR_PTR<struct file>(error);
    }
    return f;
}

struct file *alloc_empty_file(int flags, const cred *cred)
{
    // The capability is consulted only once the limit is reached. Test and later increment are
    // separate steps, so simultaneous opens can overshoot the limit slightly.
    if (get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        unsigned long n = get_nr_files();
        // Logs only when the count exceeds that of the last message: repeated failures at 8192
        // print once, and a failure at 8193 prints again.
        if (n > old_max) {
            pr_info("VFS: file-max limit %lu reached\n", get_max_files());
            old_max = n;
        }
        return ERR_PTR<struct file>(-ENFILE);
    }
    struct file *f = alloc_filp(flags, cred);
    if (!IS_ERR(f))
        nr_files_add(1);
    return f;
}

struct file *alloc_empty_file_noaccount(int flags, const cred *cred)
{
    struct file *f = alloc_filp(flags, cred);
    // The mark is what tells file_free to leave the count alone.
    if (!IS_ERR(f))
        f->f_mode |= FMODE_NO_ACCOUNT;
    return f;
}

struct file *alloc_empty_backing_file(int flags, const cred *cred)
{
    auto *bf = static_cast<backing_file *>(kmem_cache_alloc(bfilp_cachep, GFP_KERNEL));
    if (unlikely(!bf))
        return ERR_PTR<struct file>(-ENOMEM);
    int error = init_file(&bf->file, flags, cred);
    if (unlikely(error)) {
        kmem_cache_free(bfilp_cachep, bf);
        return ERR_PTR<struct file>(error);
    }
    // The slab memory is not cleared, and file_free hands this path to path_put even if no user
    // path was ever set.
    bf->user_path = {};
    bf->file.f_mode |= FMODE_BACKING | FMODE_NO_ACCOUNT;
    return &bf->file;
}

path *backing_file_user_path(struct file *f) { return &container_of(f, backing_file, file)->user_path; }

// Copies the path without taking a reference, yet file_free puts it, so the caller gives its own
// reference away here. A path set earlier is overwritten without being put.
void backing_file_set_user_path(struct file *f, const path *p)
{
    container_of(f, backing_file, file)->user_path = *p;
}

// The kiocb flags the open flags imply.
unsigned int iocb_flags_of(unsigned int open_flags)
{
    unsigned int res = 0;
    if (open_flags & O_APPEND)
        res |= IOCB_APPEND;
    if (open_flags & O_DIRECT_IO)
        res |= IOCB_DIRECT;
    if (open_flags & O_DSYNC)
        res |= IOCB_DSYNC;
    if (open_flags & O_SYNC_FULL)
        res |= IOCB_SYNC;
    return res;
}

static void file_init_path(struct file *file, const path *p, const file_ops *fop)
{
    // No reference is taken: the file takes over the caller's, or the caller adds one afterwards
    // as alloc_file_clone does.
    file->f_path = *p;
    file->f_inode = p->dentry->d_inode;
    file->f_mapping = p->dentry->d_inode->i_mapping;
    file_ra_state_init(&file->f_ra, file->f_mapping);
    // The samples mark the point against which later checks compare the write-back error state of
    // the mapping and the superblock.
    file->f_wb_err = errseq_sample(&file->f_mapping->wb_error);
    file->f_sb_err = errseq_sample(&p->dentry->d_sb->s_wb_err);
    if (fop->llseek)
        file->f_mode |= FMODE_LSEEK;
    // Needs both the open mode and a method, so a file opened for reading whose operations have
    // neither read nor read_iter lacks FMODE_CAN_READ.
    if ((file->f_mode & FMODE_READ) && (fop->read || fop->read_iter))
        file->f_mode |= FMODE_CAN_READ;
    if ((file->f_mode & FMODE_WRITE) && (fop->write || fop->write_iter))
        file->f_mode |= FMODE_CAN_WRITE;
    file->f_iocb_flags = iocb_flags_of(file->f_flags);
    // From here on __fput runs the full release, including the puts of dentry and mount; without
    // this bit it would only free the record.
    file->f_mode |= FMODE_OPENED;
    file->f_op = fop;
    // Only read-only opens are counted; a file open for both reading and writing is not.
    if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        atomic_inc(&file->f_inode->i_readcount);
}

static struct file *alloc_file(const path *p, int flags, const file_ops *fop, bool account)
{
    struct file *file = account ? alloc_empty_file(flags, current_cred()) : alloc_empty_file_noaccount(flags, current_cred());
    if (IS_ERR(file))
        return file;
    file_init_path(file, p, fop);
    return file;
}

static struct file *alloc_pseudo(inode *inode, vfsmount *mnt, const char *name, int flags, const file_ops *fops,
                                 bool account)
{
    hashed_name this_name = {};
    this_name.name = reinterpret_cast<const unsigned char *>(name);
    this_name.len = u32(strlen(name));
    path p;
    p.dentry = d_alloc_pseudo(mnt->mnt_sb, &this_name);
    if (!p.dentry)
        return ERR_PTR<struct file>(-ENOMEM);
    p.mnt = mntget(mnt);
    d_instantiate(p.dentry, inode);
    struct file *file = alloc_file(&p, flags, fops, account);
    if (IS_ERR(file)) {
        // The dentry took over the caller's inode reference in d_instantiate, and path_put will
        // drop it along with the dentry. The extra hold makes up for that, so on any failure the
        // caller still owns its inode reference; on success the file does.
        ihold(inode);
        path_put(&p);
        return file;
    }
    file->f_mode = (file->f_mode & ~FMODE_FSNOTIFY_MASK) | FMODE_NONOTIFY;
    return file;
}

struct file *alloc_file_pseudo(inode *inode, vfsmount *mnt, const char *name, int flags, const file_ops *fops)
{
    return alloc_pseudo(inode, mnt, name, flags, fops, true);
}

struct file *alloc_file_pseudo_noaccount(inode *inode, vfsmount *mnt, const char *name, int flags,
                                         const file_ops *fops)
{
    return alloc_pseudo(inode, mnt, name, flags, fops, false);
}

struct file *alloc_file_clone(struct file *base, int flags, const file_ops *fops)
{
    struct file *f = alloc_file(&base->f_path, flags, fops, true);
    if (!IS_ERR(f)) {
        // Taken only after success, so a failed clone leaves nothing to undo.
        path_get(&f->f_path);
        // Replaces the mapping derived from the inode, since the base file may be using a
        // different one.
        f->f_mapping = base->f_mapping;
    }
    return f;
}

// ---- The final release --------------------------------------------------------------------

static void __fput(struct file *file)
{
    dentry *d = file->f_path.dentry;
    vfsmount *mnt = file->f_path.mnt;
    inode *inode = file->f_inode;
    fmode_t mode = file->f_mode;

    // A file that never got through opening has no operations, so none of the hooks may run on it.
    if (unlikely(!(mode & FMODE_OPENED)))
        goto out;
    fsnotify_close(file);
    if (unlikely(file->f_ep))
        eventpoll_release_file(file);
    locks_remove_file(file);
    // A descriptor of -1 with a zero switch is the fasync convention for removing the file from
    // the signal list.
    if (unlikely(file->f_flags & O_ASYNC_IO) && file->f_op->fasync)
        file->f_op->fasync(-1, file, 0);
    if (file->f_op->release)
        file->f_op->release(inode, file);
    // The character device and then the module are let go only after the release method returns,
    // since that method's code and data may live in them.
    if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev && !(mode & FMODE_PATH)))
        cdev_put(inode->i_cdev);
    if (file->f_op)
        module_put(file->f_op->owner);
    file_f_owner_release(file);
    put_file_access(file);
    dput(d);
    // The mount must still be referenced while it is being dissolved, so this comes before mntput;
    // the dentry goes first because the mount keeps its superblock alive.
    if (unlikely(mode & FMODE_NEED_UNMOUNT))
        dissolve_on_fput(mnt);
    mntput(mnt);
out:
    file_free(file);
}

static constinit llist_head delayed_fput_list = {};

static void delayed_fput(work_item *)
{
    // Takes the whole list in one atomic step; files added meanwhile form a new list, whose first
    // entry schedules the work again.
    llist_node *node = llist_del_all(&delayed_fput_list);
    while (node) {
        // Read before __fput, which frees the record that contains the node.
        llist_node *next = llist_next(node);
        __fput(container_of(node, struct file, f_llist));
        node = next;
    }
}

static constinit delayed_work delayed_fput_work = {};

static void ____fput(callback_head *work) { __fput(container_of(work, struct file, f_task_work)); }

// Drains the list in the calling context, then waits for the work item, which may already have
// detached a batch that the first step could not see.
void flush_delayed_fput()
{
    delayed_fput(nullptr);
    flush_delayed_work(&delayed_fput_work);
}

static void __fput_deferred(struct file *file)
{
    // A plain file that was never opened needs no hooks and is freed at once. An unopened backing
    // file still goes the deferred way, as freeing it also puts its user path.
    if (unlikely(!(file->f_mode & (FMODE_BACKING | FMODE_OPENED)))) {
        file_free(file);
        return;
    }
    task_struct *task = current;
    // Task work runs on the way back to user space, which a kernel thread never takes and which an
    // interrupt handler cannot rely on for the task it interrupted. A task too far into its exit
    // refuses the work, and then the list below takes the file.
    if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
        init_task_work(&file->f_task_work, ____fput);
        if (!task_work_add(task, &file->f_task_work, TWA_RESUME))
            return;
    }
    // llist_add reports whether the list was empty, so only the first file schedules the work:
    // three files dropped within the tick are released in one run.
    if (llist_add(&file->f_llist, &delayed_fput_list))
        schedule_delayed_work(&delayed_fput_work, 1);
}

void fput(struct file *file) { fput_inline(file); }

// The continuation of a put whose decrement came out negative; cnt is that result. The caller
// enters with preemption disabled and this function enables it again, before the release is
// queued.
void fput_dec_slow(struct file *file, int cnt)
{
    bool release = file_ref_put_slow(&file->f_ref, u32(cnt));
    preempt_enable();
    if (release)
        __fput_deferred(file);
}

void fput_close(struct file *file)
{
    if (file_ref_put_close(&file->f_ref))
        __fput_deferred(file);
}

// Runs the release in the caller's own context instead of deferring it, so it suits only callers
// that can bear whatever the file's release method does, sleeping included.
void __fput_sync(struct file *file)
{
    if (file_ref_put(&file->f_ref))
        __fput(file);
}

void fput_close_sync(struct file *file)
{
    if (likely(file_ref_put_close(&file->f_ref)))
        __fput(file);
}

// ---- Helpers of open slots ------------------------------------------------------------------

int nonseekable_open(inode *, struct file *filp)
{
    // Positional reads and writes go along with seeking, since they too name an offset. The result
    // is always 0, so a driver can use this directly as its open slot.
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

int stream_open(inode *, struct file *filp)
{
    // Dropping FMODE_ATOMIC_POS as well keeps reads and writes off the shared position lock, so a
    // blocked read does not hold up a write on the same file.
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
    filp->f_mode |= FMODE_STREAM;
    return 0;
}

int generic_file_open(inode *inode, struct file *filp)
{
    // Without O_LARGE_FILE the size must fit a signed 32-bit offset: 2147483647 bytes opens, one
    // byte more gives -EOVERFLOW.
    if (!(filp->f_flags & O_LARGE_FILE) && i_size_read(inode) > 0x7fffffff)
        return -EOVERFLOW;
    return 0;
}

// ---- Boot set-up and the sysctls --------------------------------------------------------

void files_init()
{
    cache_create_args args = {};
    args.align = 0;
    // A stale lookup may still read the reference count of a freed record, so the allocator's
    // free-list pointer is given a place of its own where it cannot overwrite the count.
    args.free_ptr_offset = offsetof(struct file, f_freeptr);
    args.has_free_ptr_offset = true;
    // With the RCU type guarantee a freed record may be reused at once, but only as another file,
    // which is why __get_file_rcu checks the location twice. A failed creation panics, so the
    // result is not tested.
    filp_cachep = __kmem_cache_create_args("filp", sizeof(struct file), &args,
                                           SLABF_HWCACHE_ALIGN | SLABF_PANIC | SLABF_TYPESAFE_BY_RCU);
    // The other arguments are kept. The user path is put before the record is freed, so its space
    // can hold the free-list pointer.
    args.free_ptr_offset = offsetof(backing_file, user_path);
    bfilp_cachep = __kmem_cache_create_args("bfilp", sizeof(backing_file), &args,
                                            SLABF_HWCACHE_ALIGN | SLABF_PANIC | SLABF_TYPESAFE_BY_RCU);
    INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
    unsigned long flags;
    local_irq_save(flags);
    nr_files = 0;
    local_irq_restore(flags);
}

static unsigned long files_maxfiles_for(unsigned long total, unsigned long free)
{
    unsigned long used = total > free ? total - free : 0;
    // Reserves one and a half times the pages in use, capped so that at least one page remains.
    // With 1000000 pages, 900000 of them free, 150000 are reserved and the limit is 850000 * 4 /
    // 10 = 340000. A 20000-page machine, all free, computes 8000 and gets the floor of 8192.
    unsigned long reserve = min(total - 1, used * 3 / 2);
    unsigned long n = (total - reserve) * 4 / 10;
    return max(n, 8192UL);
}

void files_maxfiles_init()
{
    files_stat.max_files =
        files_maxfiles_for(totalram_pages(), global_zone_page_state(NR_FREE_PAGES));
}

int proc_nr_files(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Refreshed on each access, because the table entry points at files_stat and not at the live
    // counter.
    files_stat.nr_files = get_nr_files();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// The tables take their bounds by address, and each must have the type its handler reads: unsigned
// long for file-max, unsigned int for nr_open.
static constinit unsigned long zero_ul = 0;
static constinit unsigned long long_max_files = 2147483647;
static constinit unsigned int sysctl_nr_open_min = 32;
static constinit unsigned int sysctl_nr_open_max = 1073741792;

constinit const ctl_table fs_stat_sysctls[] = {
    {.procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
     .proc_handler = proc_nr_files, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "file-max", .data = &files_stat.max_files, .maxlen = sizeof(files_stat.max_files), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = const_cast<unsigned long *>(&zero_ul),
     .extra2 = &long_max_files},
    {.procname = "nr_open", .data = &sysctl_nr_open, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_douintvec_minmax, .poll = nullptr, .extra1 = &sysctl_nr_open_min,
     .extra2 = &sysctl_nr_open_max},
};
// Stops the build if an entry is added or removed without adjusting the declared size.
static_assert(sizeof(fs_stat_sysctls) / sizeof(fs_stat_sysctls[0]) == fs_stat_sysctls_size);

static int init_fs_stat_sysctls()
{
    register_sysctl_init("fs", fs_stat_sysctls);
    // Registers an empty directory, so that there is a place to mount the binfmt_misc file system.
    register_sysctl_mount_point("fs/binfmt_misc");
    return 0;
}
fs_initcall(init_fs_stat_sysctls);

} // namespace vorel
