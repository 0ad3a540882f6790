// proc inodes and the file wrappers of removable entries.  Every call into a non-permanent
// entry's operations holds its use count; removal adds a bias that makes the count negative,
// waits for the callers inside and releases every file still open on the entry, which from
// then on fails with fixed errors.  A file's own close and the rundown meet on the opener's
// closing flag, so the entry's release runs once.
#include <vorel/completion.h>
#include <vorel/dcache.h>
#include <vorel/delayed_call.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/libfs_dir.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/pid.h>
#include <vorel/seq_file.h>
#include <vorel/user_namespace.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/statfs.h>
#include <vorel/splice.h>

#include "internal.h"

namespace vorel {

// Entry data flows through three stages here: proc_get_inode ties an entry to a new inode and
// picks one of two file tables, the proc_reg_ wrappers lead from the inode back to the entry's own
// operations, and proc_free_inode drops the tie. proc_reg_open and proc_reg_release share the
// entry's openers list with proc_entry_rundown, under openers_lock. Permanent entries skip both
// the count and the list. proc_init_kmemcache must run first, since inodes and openers come from
// its caches.
static kmem_cache *proc_inode_cachep;
kmem_cache *pde_opener_cache;

// ---- Inodes -----------------------------------------------------------------------------------

static inode *proc_alloc_inode(super_block *sb)
{
    auto *ei = static_cast<proc_inode *>(kmem_cache_alloc_lru_noprof(proc_inode_cachep, &sb->s_inode_lru, GFP_KERNEL));
    if (!ei)
        return nullptr;
    // The slab constructor initialises only vfs_inode, so a recycled object still holds its
    // previous user's values. The other fields are therefore reset on each allocation; a stale pid
    // or pde would be put a second time by proc_free_inode.
    ei->pid = nullptr;
    ei->fd = 0;
    ei->op = nullptr;
    ei->pde = nullptr;
    ei->sysctl = nullptr;
    ei->sysctl_row = nullptr;
    INIT_HLIST_NODE(&ei->sibling_link);
    ei->ns_kind_ops = nullptr;
    return &ei->vfs_inode;
}

static void proc_free_inode(inode *inode)
{
    // Drops the references the inode held. Both may be null, for instance when proc_alloc_inode's
    // defaults were never replaced.
    proc_inode *ei = PROC_I(inode);
    if (ei->pid)
        put_pid(ei->pid);
    if (ei->pde)
        pde_put(ei->pde);
    kmem_cache_free(proc_inode_cachep, ei);
}

static void proc_evict_inode(inode *inode)
{
    // The page cache must be emptied before clear_inode, which expects an inode without pages. The
    // pid and pde references survive eviction and are dropped in proc_free_inode.
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    proc_inode *ei = PROC_I(inode);
    if (ei->pid)
        proc_pid_evict_inode(ei);
    ctl_table_header *head = ei->sysctl;
    if (head) {
        // The local copy keeps the header for the call below, while the inode itself stops
        // pointing to it first.
        WRITE_ONCE(ei->sysctl, nullptr);
        proc_sys_evict_inode(inode, head);
    }
}

static int proc_show_options(seq_file *seq, dentry *root);

constinit const super_ops proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .free_inode = proc_free_inode,
    .drop_inode = inode_just_drop,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .show_options = proc_show_options,
};

// Indexed by hidepid level. The levels are 0, 1, 2 and 4, so slot 3 is a null hole that
// hidepid2str has to test for.
static const char *const hidepid_names[] = {"off", "noaccess", "invisible", nullptr, "ptraceable"};

static const char *hidepid2str(u32 v)
{
    // The bound is tested before the array is read. Level 4 gives "ptraceable"; 3 hits the null
    // slot and 5 fails the bound, and both end in the warning and "unknown".
    if (v < 5 && hidepid_names[v])
        return hidepid_names[v];
    WARN_ONCE(1, "bad hide_pid value: %d\n", int(v));
    return "unknown";
}

static int proc_show_options(seq_file *seq, dentry *root)
{
    // Only settings that differ from the defaults are printed, each with its own leading comma. An
    // exempt gid of 1000 with level 2 and pid_only set gives
    // ",gid=1000,hidepid=invisible,subset=pid".
    proc_sb_info *fs_info = proc_sb_info_of(root->d_sb);
    if (fs_info->exempt_gid != GLOBAL_ROOT_GID)
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, fs_info->exempt_gid));
    if (fs_info->hidepid_level != HIDEPID_OFF)
        seq_printf(seq, ",hidepid=%s", hidepid2str(fs_info->hidepid_level));
    if (fs_info->pid_only)
        seq_puts(seq, ",subset=pid");
    return 0;
}

// Runs when the slab creates an object, not on each allocation, so the inode must be back in its
// initialised state whenever it is freed to the cache.
static void init_once(void *p) { inode_init_once(&static_cast<proc_inode *>(p)->vfs_inode); }

void proc_init_kmemcache()
{
    // SLABF_PANIC stops the boot if a cache can't be made, which is why none of the three results
    // is checked.
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
                                          SLABF_RECLAIM_ACCOUNT | SLABF_PANIC, init_once);
    pde_opener_cache = kmem_cache_create("pde_opener", sizeof(pde_opener), 0, SLABF_PANIC, nullptr);
    cache_create_args args = {};
    // Limits direct copies between user space and an entry object to the bytes of short_name;
    // hardened copy checks refuse the rest of the record.
    args.user_offset = offsetof(proc_dir_entry, short_name);
    args.user_size = sizeof(proc_dir_entry::short_name);
    proc_dir_entry_cache = __kmem_cache_create_args("proc_dir_entry", sizeof(proc_dir_entry), &args, SLABF_PANIC);
}

// ---- Use counting and rundown -----------------------------------------------------------------

constexpr int BIAS = int(0x80000000u);

bool use_pde(proc_dir_entry *pde)
{
    // A plain increment could slip in after the rundown has added its bias. The
    // compare-and-exchange counts the caller only if the value is still the non-negative one just
    // tested; on a lost race it returns the current value, which is tested again. Each true result
    // must be paired with one unuse_pde.
    int v = atomic_read(&pde->use_count);
    for (;;) {
        if (v < 0)
            return false;
        int old = atomic_cmpxchg(&pde->use_count, v, v + 1);
        if (old == v)
            return true;
        v = old;
    }
}

void unuse_pde(proc_dir_entry *pde)
{
    // The count equals BIAS only once removal has begun and the last caller has left, so exactly
    // that caller wakes the rundown. Before removal the result is zero or more and never matches.
    if (unlikely(atomic_dec_return(&pde->use_count) == BIAS))
        complete(pde->unload_done);
}

// Releases one opener: called with openers_lock held, returns with it released.
static void close_pdeo(proc_dir_entry *pde, pde_opener *pdeo)
{
    if (pdeo->closing) {
        // The file's own close and the rundown race: wait for the other to finish.
        completion c;
        init_completion(&c);
        // The waiter's completion lives on its own stack and is published under the lock, so the
        // closing side can't miss it. After the wait pdeo must not be touched, because the other
        // side frees it.
        pdeo->done = &c;
        spin_unlock(&pde->openers_lock);
        wait_for_completion(&c);
        return;
    }
    pdeo->closing = true;
    // The lock is dropped because release may sleep. The opener stays on the list with closing
    // set, so whoever finds it meanwhile waits instead of releasing the file twice.
    spin_unlock(&pde->openers_lock);
    struct file *file = pdeo->file;
    pde->ops->release(file->f_inode, file);
    spin_lock(&pde->openers_lock);
    list_del(&pdeo->lh);
    // Once the opener is off the list nobody can find it and set done, so the value read here
    // under the lock is final.
    completion *c = pdeo->done;
    spin_unlock(&pde->openers_lock);
    if (unlikely(c))
        complete(c);
    kmem_cache_free(pde_opener_cache, pdeo);
}

void proc_entry_rundown(proc_dir_entry *de)
{
    completion c;
    init_completion(&c);
    // Must be set before the bias is added, since a caller leaving right after that completes it.
    // With two callers inside, the sum is BIAS + 2, so this waits until both have left; with none
    // it is exactly BIAS and there is no wait.
    de->unload_done = &c;
    if (atomic_add_return(BIAS, &de->use_count) != BIAS)
        wait_for_completion(&c);
    spin_lock(&de->openers_lock);
    // No opener can be added now, because proc_reg_open fails in use_pde. The head is read afresh
    // each round, as close_pdeo drops the lock and the list may change; an opener already closing
    // is waited for, so the list is empty at the end.
    while (!list_empty(&de->openers)) {
        pde_opener *pdeo = list_first_entry(&de->openers, &pde_opener::lh);
        close_pdeo(de, pdeo);
        spin_lock(&de->openers_lock);
    }
    spin_unlock(&de->openers_lock);
}

// ---- The file wrappers ------------------------------------------------------------------------

// Readable and writable, normal data.
constexpr unsigned int PROC_DEFAULT_POLLMASK = 0x145;

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
    proc_dir_entry *pde = PDE(file->f_inode);
    // Permanent entries are never counted, which saves two atomic operations per call. The other
    // wrappers take the same shortcut.
    if (pde_is_permanent(pde))
        return pde->ops->lseek(file, offset, whence);
    loff_t rv = -EINVAL;
    if (use_pde(pde)) {
        rv = pde->ops->lseek(file, offset, whence);
        unuse_pde(pde);
    }
    return rv;
}

static ssize_t proc_reg_read_iter(kiocb *iocb, iov_iter *iter)
{
    proc_dir_entry *pde = PDE(iocb->ki_filp->f_inode);
    if (pde_is_permanent(pde))
        return pde->ops->read_iter(iocb, iter);
    if (!use_pde(pde))
        return -EIO;
    // The slot is called without a null test: proc_get_inode installs this wrapper only for
    // entries flagged PDE_HAS_READ_ITER.
    ssize_t ret = pde->ops->read_iter(iocb, iter);
    unuse_pde(pde);
    return ret;
}

static ssize_t pde_read(proc_dir_entry *pde, struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto read = pde->ops->read;
    // A missing handler gives the same -EIO as a removed entry, so the reader can't tell the two
    // apart.
    return read ? read(file, buf, count, ppos) : -EIO;
}

static ssize_t proc_reg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    proc_dir_entry *pde = PDE(file->f_inode);
    if (pde_is_permanent(pde))
        return pde_read(pde, file, buf, count, ppos);
    if (!use_pde(pde))
        return -EIO;
    ssize_t rv = pde_read(pde, file, buf, count, ppos);
    unuse_pde(pde);
    return rv;
}

static ssize_t pde_write(proc_dir_entry *pde, struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    auto write = pde->ops->write;
    return write ? write(file, buf, count, ppos) : -EIO;
}

static ssize_t proc_reg_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    proc_dir_entry *pde = PDE(file->f_inode);
    if (pde_is_permanent(pde))
        return pde_write(pde, file, buf, count, ppos);
    if (!use_pde(pde))
        return -EIO;
    ssize_t rv = pde_write(pde, file, buf, count, ppos);
    unuse_pde(pde);
    return rv;
}

static unsigned int pde_poll(proc_dir_entry *pde, struct file *file, poll_table_struct *pts)
{
    auto poll = pde->ops->poll;
    // Without a handler the file counts as always ready. A removed entry answers the same, so a
    // poller goes on to read and gets -EIO there instead of sleeping forever.
    return poll ? poll(file, pts) : PROC_DEFAULT_POLLMASK;
}

static unsigned int proc_reg_poll(struct file *file, poll_table_struct *pts)
{
    proc_dir_entry *pde = PDE(file->f_inode);
    if (pde_is_permanent(pde))
        return pde_poll(pde, file, pts);
    if (!use_pde(pde))
        return PROC_DEFAULT_POLLMASK;
    unsigned int rv = pde_poll(pde, file, pts);
    unuse_pde(pde);
    return rv;
}

static long pde_ioctl(proc_dir_entry *pde, struct file *file, unsigned int cmd, unsigned long arg)
{
    auto ioctl = pde->ops->ioctl;
    return ioctl ? ioctl(file, cmd, arg) : -ENOTTY;
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    proc_dir_entry *pde = PDE(file->f_inode);
    if (pde_is_permanent(pde))
        return pde_ioctl(pde, file, cmd, arg);
    if (!use_pde(pde))
        return -ENOTTY;
    long rv = pde_ioctl(pde, file, cmd, arg);
    unuse_pde(pde);
    return rv;
}

static int pde_mmap(proc_dir_entry *pde, struct file *file, vm_area_struct *vma)
{
    auto mmap = pde->ops->mmap;
    return mmap ? mmap(file, vma) : -EIO;
}

static int proc_reg_mmap(struct file *file, vm_area_struct *vma)
{
    proc_dir_entry *pde = PDE(file->f_inode);
    if (pde_is_permanent(pde))
        return pde_mmap(pde, file, vma);
    if (!use_pde(pde))
        return -EIO;
    // The use count covers the mmap call only, not the life of the mapping, so a mapping doesn't
    // hold up removal.
    int rv = pde_mmap(pde, file, vma);
    unuse_pde(pde);
    return rv;
}

static unsigned long pde_get_unmapped_area(proc_dir_entry *pde, struct file *file, unsigned long orig_addr,
                                           unsigned long len, unsigned long pgoff, unsigned long flags)
{
    if (pde->ops->get_unmapped_area)
        return pde->ops->get_unmapped_area(file, orig_addr, len, pgoff, flags);
    // Entries without their own placement rule get the normal address search of the calling
    // process.
    return mm_get_unmapped_area(current->mm, file, orig_addr, len, pgoff, flags);
}

static unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
                                                unsigned long pgoff, unsigned long flags)
{
    proc_dir_entry *pde = PDE(file->f_inode);
    if (pde_is_permanent(pde))
        return pde_get_unmapped_area(pde, file, orig_addr, len, pgoff, flags);
    // The error travels in the address itself, as a value at the very top of the unsigned range.
    unsigned long rv = static_cast<unsigned long>(-EIO);
    if (use_pde(pde)) {
        rv = pde_get_unmapped_area(pde, file, orig_addr, len, pgoff, flags);
        unuse_pde(pde);
    }
    return rv;
}

static int proc_reg_open(inode *inode, struct file *file)
{
    proc_dir_entry *pde = PDE(inode);
    // Seeking is switched off per file before the entry's open runs, for permanent and removable
    // entries alike.
    if (!(pde->flags & PDE_HAS_LSEEK))
        file->f_mode &= ~FMODE_LSEEK;
    if (pde_is_permanent(pde)) {
        auto open = pde->ops->open;
        return open ? open(inode, file) : 0;
    }
    if (!use_pde(pde))
        return -ENOENT;
    auto release = pde->ops->release;
    pde_opener *pdeo = nullptr;
    if (release) {
        // Allocated before the entry's open is called, so running out of memory never leaves a
        // successful open that would have to be undone.
        pdeo = static_cast<pde_opener *>(kmem_cache_alloc(pde_opener_cache, GFP_KERNEL));
        if (!pdeo) {
            unuse_pde(pde);
            return -ENOMEM;
        }
    }
    auto open = pde->ops->open;
    int rv = open ? open(inode, file) : 0;
    if (release) {
        // Only a successful open is recorded and so gets a release later; after a failed one the
        // unused record is freed.
        if (rv == 0) {
            pdeo->file = file;
            pdeo->closing = false;
            pdeo->done = nullptr;
            spin_lock(&pde->openers_lock);
            list_add(&pdeo->lh, &pde->openers);
            spin_unlock(&pde->openers_lock);
        } else {
            kmem_cache_free(pde_opener_cache, pdeo);
        }
    }
    // Dropped only after the opener is on the list. The rundown waits for this count before it
    // walks the list, so it can't miss a file whose open was still in progress.
    unuse_pde(pde);
    return rv;
}

static int proc_reg_release(inode *inode, struct file *file)
{
    proc_dir_entry *pde = PDE(inode);
    if (pde_is_permanent(pde)) {
        auto release = pde->ops->release;
        return release ? release(inode, file) : 0;
    }
    // Takes no use count, since a close must also work while the entry is being removed. The list
    // decides: a file found there is closed through close_pdeo, and one absent was already
    // released by the rundown or had no release slot.
    spin_lock(&pde->openers_lock);
    for (pde_opener *pdeo : list_entries(&pde->openers, &pde_opener::lh)) {
        if (pdeo->file == file) {
            // close_pdeo has dropped the lock and the opener is freed, so the walk must end here
            // without another unlock. The result of the entry's release is not passed on.
            close_pdeo(pde, pdeo);
            return 0;
        }
    }
    spin_unlock(&pde->openers_lock);
    return 0;
}

// For entries with PDE_HAS_READ_ITER. It leaves out read and adds splice_read, which
// copy_splice_read serves through read_iter.
static constinit const file_ops pde_read_iter_file_ops = {
    .llseek = proc_reg_llseek,
    .write = proc_reg_write,
    .read_iter = proc_reg_read_iter,
    .poll = proc_reg_poll,
    .ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
    .splice_read = copy_splice_read,
};

static constinit const file_ops pde_read_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

// ---- Links of link entries --------------------------------------------------------------------

static void proc_put_link(void *p) { unuse_pde(static_cast<proc_dir_entry *>(p)); }

static const char *proc_get_link(dentry *, inode *inode, delayed_call *done)
{
    proc_dir_entry *pde = PDE(inode);
    if (!use_pde(pde))
        return ERR_PTR<const char>(-EINVAL);
    // The use count outlives this function: it is dropped by proc_put_link when the path walk is
    // done with the string. Removal therefore waits for walkers still reading pde->data. On
    // failure no delayed call is set, as there is nothing to drop.
    set_delayed_call(done, proc_put_link, pde);
    return static_cast<const char *>(pde->data);
}

constinit const inode_ops proc_link_inode_ops = {
    .get_link = proc_get_link,
};

// ---- The inode of an entry --------------------------------------------------------------------

inode *proc_get_inode(super_block *sb, proc_dir_entry *de)
{
    inode *inode = new_inode(sb);
    // The caller's reference to de is consumed either way: put here on failure, otherwise kept in
    // the inode and put by proc_free_inode.
    if (!inode) {
        pde_put(de);
        return nullptr;
    }
    inode->i_private = de->data;
    inode->i_ino = de->inode_number;
    simple_inode_init_ts(inode);
    PROC_I(inode)->pde = de;
    // A directory entry without inode operations becomes a fixed empty directory. It returns early
    // so that the code below doesn't replace what make_empty_dir_inode set up.
    if (S_ISDIR(de->mode) && !de->entry_iops) {
        make_empty_dir_inode(inode);
        return inode;
    }
    if (de->mode) {
        inode->i_mode = de->mode;
        inode->i_uid = de->uid;
        inode->i_gid = de->gid;
    }
    // A zero size or link count in the entry means "not set" and leaves the new inode's own value.
    if (de->size)
        inode->i_size = de->size;
    if (de->nlink)
        set_nlink(inode, de->nlink);
    if (S_ISREG(inode->i_mode)) {
        inode->i_op = de->entry_iops;
        inode->i_fop = (de->flags & PDE_HAS_READ_ITER) ? &pde_read_iter_file_ops : &pde_read_file_ops;
    } else if (S_ISDIR(inode->i_mode)) {
        inode->i_op = de->entry_iops;
        inode->i_fop = de->dir_ops;
    } else if (S_ISLNK(inode->i_mode)) {
        inode->i_op = de->entry_iops;
        inode->i_fop = nullptr;
    } else {
        BUG();
    }
    return inode;
}

// ---- Sibling invalidation ---------------------------------------------------------------------

void proc_invalidate_siblings_dcache(hlist_head *inodes, spinlock_t *lock)
{
    super_block *old_sb = nullptr;
    // Keeps the proc_inode readable between finding it on the list and taking a real reference
    // with igrab, as eviction may run at the same time.
    rcu_read_lock();
    for (;;) {
        hlist_node *node = READ_ONCE(inodes->first);
        if (!node)
            break;
        proc_inode *ei = container_of(node, proc_inode, sibling_link);
        spin_lock(lock);
        // Unlinking comes before the checks, so the loop moves forward even when the inode is
        // skipped.
        hlist_del_init_rcu(&ei->sibling_link);
        spin_unlock(lock);
        inode *inode = &ei->vfs_inode;
        super_block *sb = inode->i_sb;
        // An active reference keeps the superblock from being shut down while its dentries are
        // dropped outside RCU. One reference serves a run of inodes: for superblocks A, A, B, A is
        // taken once and released on reaching B, and B is released after the loop. A superblock
        // already shutting down is skipped.
        if (sb != old_sb && !atomic_inc_not_zero(&sb->s_active))
            continue;
        inode = igrab(inode);
        rcu_read_unlock();
        if (sb != old_sb) {
            if (old_sb)
                deactivate_super(old_sb);
            old_sb = sb;
        }
        // The inode is already being freed. Its superblock reference stays in old_sb for later
        // release, and the RCU lock is retaken because the loop head expects it held.
        if (unlikely(!inode)) {
            rcu_read_lock();
            continue;
        }
        // A directory has at most one alias, so one lookup is enough. Other inodes may have
        // several; each d_invalidate unhashes one, so the loop below ends when none is left.
        if (S_ISDIR(inode->i_mode)) {
            dentry *d = d_find_any_alias(inode);
            if (d) {
                d_invalidate(d);
                dput(d);
            }
        } else {
            dentry *d;
            while ((d = d_find_alias(inode))) {
                d_invalidate(d);
                dput(d);
            }
        }
        // This may be the last reference and start eviction, which can sleep, so it comes before
        // RCU is entered again.
        iput(inode);
        rcu_read_lock();
    }
    rcu_read_unlock();
    if (old_sb)
        deactivate_super(old_sb);
}

} // namespace vorel
