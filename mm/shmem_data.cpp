// tmpfs, the data path: the folio behind a page index (found, brought back from swap or made,
// in five look-up modes), and on it reads, writes, seeks, faults, preallocation, hole punching
// and truncation; the unlinked files the kernel makes on the internal instance and shared
// anonymous memory.  Folios are single pages.  A page preallocated by fallocate stays not up
// to date until it is written or faulted: reads and SEEK_DATA treat it as a hole, and an undo
// of a failed fallocate recognises it by that.
#include <asm/cacheflush.h>
#include <vorel/backing-dev.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/folio_batch.h>
#include <vorel/inode_time.h>
#include <vorel/iov_iter_page.h>
#include <vorel/lru.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmu_gather.h>
#include <vorel/mmzone.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/splice.h>
#include <vorel/string.h>
#include <vorel/uio.h>
#include <vorel/vmstat.h>
#include <vorel/wait.h>
#include <vorel/write_checks.h>
#include <vorel/xarray.h>

#include "filemap_write.h"

namespace vorel {

namespace {

// The allocation flags the page-cache insertion may use for its nodes.
constexpr gfp_t SHMEM_GFP_RECLAIM_MASK = 0xbece0;
constexpr u32 MAX_USER_ADDRESS_SPACE = 0xafc00000;

void shmem_zero_folio(folio *f)
{
    memset(page_address(&f->p), 0, folio_bytes(f));
    flush_dcache_page(&f->p);
}

void shmem_zero_part(folio *f, size_t from, size_t to)
{
    if (from < to)
        memset(static_cast<char *>(page_address(&f->p)) + from, 0, to - from);
}

// The sizes of kernel files are charged to the commit limit unless the area is no-reserve.
int shmem_acct_size(unsigned long vm_flags, loff_t size)
{
    if (vm_flags & VM_NORESERVE)
        return 0;
    long pages = long((u64(size) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    return __vm_enough_memory(current->mm, pages, capable(CAP_SYS_ADMIN)) ? -ENOMEM : 0;
}

void shmem_unacct_size(unsigned long vm_flags, loff_t size)
{
    if (!(vm_flags & VM_NORESERVE))
        vm_unacct_memory(long((u64(size) + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

} // namespace

bool shmem_mapping(const address_space *mapping) { return mapping && mapping->aops == &shmem_aops; }

bool vma_is_shmem(const vm_area_struct *vma) { return vma->ops == &shmem_vm_ops || vma->ops == &shmem_anon_vm_ops; }

bool vma_is_anon_shmem(const vm_area_struct *vma) { return vma->ops == &shmem_anon_vm_ops; }

// ---- Page-cache insertion and swap-in --------------------------------------------------------

int shmem_add_to_page_cache(folio *f, address_space *mapping, pgoff_t index, void *expected, gfp_t gfp)
{
    long nr = long(folio_nr_pages(f));
    folio_ref_add(f, int(nr));
    f->p.mapping = mapping;
    f->p.index = index;
    gfp &= SHMEM_GFP_RECLAIM_MASK;
    XA_STATE(xas, &mapping->page_array, index);
    do {
        xas_lock_irq(&xas);
        void *entry = xas_load(&xas);
        if (entry != expected) {
            xas_set_err(&xas, -EEXIST);
        } else {
            xas_store(&xas, f);
            if (!xas_error(&xas)) {
                mapping->nr_cached_pages += unsigned(nr);
                __mod_node_page_state(folio_pgdat(f), NR_FILE_PAGES, nr);
                __mod_node_page_state(folio_pgdat(f), NR_SHMEM, nr);
            }
        }
        xas_unlock_irq(&xas);
    } while (xas_nomem(&xas, gfp));
    if (int err = xas_error(&xas)) {
        f->p.mapping = nullptr;
        folio_put_refs(f, int(nr));
        return err;
    }
    return 0;
}

// ---- Finding the folio of an index ---------------------------------------------------------

int shmem_get_folio_gfp(inode *inode, pgoff_t index, loff_t, folio **foliop, shmem_get_mode sgp, gfp_t gfp,
                        vm_fault *vmf, vm_fault_t *fault_type)
{
    address_space *mapping = inode->i_mapping;
    shmem_inode_info *info = SHMEM_I(inode);
    if (WARN_ON_ONCE(!shmem_mapping(mapping)))
        return -EINVAL;
    folio *f;
    bool alloced;
    int error;
repeat:
    if (sgp <= SHMEM_GET_CACHE && (loff_t(index) << PAGE_SHIFT) >= i_size_read(inode))
        return -EINVAL;
    f = static_cast<folio *>(__filemap_get_entry(mapping, index));
    if (f && xa_is_value(f)) {
        error = shmem_swapin_folio(inode, index, &f, sgp, gfp, vmf, fault_type);
        if (error == -EEXIST)
            goto repeat;
        *foliop = f;
        return error;
    }
    if (f) {
        folio_lock(f);
        if (unlikely(f->p.mapping != mapping)) {
            folio_unlock(f);
            folio_put(f);
            goto repeat;
        }
        if (sgp == SHMEM_GET_WRITE)
            folio_mark_accessed(f);
        if (folio_test_uptodate(f))
            goto out;
        // A preallocated folio.
        if (sgp == SHMEM_GET_READ) {
            folio_unlock(f);
            folio_put(f);
            *foliop = nullptr;
            return 0;
        }
        if (sgp == SHMEM_GET_WRITE)
            goto out;
        alloced = false;
        goto clear;
    }
    *foliop = nullptr;
    if (sgp == SHMEM_GET_READ)
        return 0;
    if (sgp == SHMEM_GET_NO_ALLOCATE)
        return -ENOENT;

    f = __folio_alloc_noprof(gfp, 0, 0, nullptr);
    if (!f) {
        error = -ENOMEM;
        goto failed;
    }
    __folio_set_locked(f);
    __folio_set_swapbacked(f);
    error = shmem_add_to_page_cache(f, mapping, index, nullptr, gfp);
    if (error) {
        folio_unlock(f);
        folio_put(f);
        f = nullptr;
        if (error == -EEXIST)
            goto repeat;
        goto failed;
    }
    error = shmem_inode_acct_blocks(inode, 1);
    if (error) {
        // Pages freed but still charged are returned before the second try.
        long freed;
        spin_lock(&info->info_lock);
        freed = long(1 + info->allocated_pages - info->swapped_pages - mapping->nr_cached_pages);
        if (freed > 0)
            info->allocated_pages -= freed;
        spin_unlock(&info->info_lock);
        if (freed > 0)
            shmem_inode_unacct_blocks(inode, freed);
        error = shmem_inode_acct_blocks(inode, 1);
        if (error) {
            filemap_remove_folio(f);
            folio_unlock(f);
            folio_put(f);
            f = nullptr;
            goto failed;
        }
    }
    shmem_recalc_inode(inode, 1, 0);
    folio_add_lru(f);
    if (sgp == SHMEM_GET_WRITE) {
        folio_set_referenced(f);
        goto out;
    }
    if (sgp == SHMEM_GET_FALLOCATE)
        goto out;
    alloced = true;
clear:
    if (!folio_test_uptodate(f)) {
        shmem_zero_folio(f);
        folio_set_uptodate(f);
    }
    // Truncated meanwhile: a folio made here goes again.
    if (sgp <= SHMEM_GET_CACHE && (loff_t(index) << PAGE_SHIFT) >= i_size_read(inode)) {
        if (alloced)
            filemap_remove_folio(f);
        error = -EINVAL;
        goto failed;
    }
out:
    *foliop = f;
    return 0;
failed:
    shmem_recalc_inode(inode, 0, 0);
    if (f) {
        folio_unlock(f);
        folio_put(f);
    }
    return error;
}

int shmem_get_folio(inode *inode, pgoff_t index, loff_t write_end, folio **foliop, shmem_get_mode sgp)
{
    return shmem_get_folio_gfp(inode, index, write_end, foliop, sgp, mapping_gfp_mask(inode->i_mapping), nullptr,
                               nullptr);
}

folio *shmem_read_folio_gfp(address_space *mapping, pgoff_t index, gfp_t gfp)
{
    folio *f;
    int error = shmem_get_folio_gfp(mapping->host, index, i_size_read(mapping->host), &f, SHMEM_GET_CACHE, gfp,
                                    nullptr, nullptr);
    if (error)
        return ERR_PTR<folio>(error);
    folio_unlock(f);
    return f;
}

page *shmem_read_mapping_page_gfp(address_space *mapping, pgoff_t index, gfp_t gfp)
{
    folio *f = shmem_read_folio_gfp(mapping, index, gfp);
    if (IS_ERR(f))
        return ERR_CAST<page>(f);
    return &f->p;
}

// ---- Writes and reads --------------------------------------------------------------------------

static __always_inline int shmem_write_begin(const kiocb *, address_space *mapping, loff_t pos, unsigned len,
                                             folio **foliop, void **)
{
    inode *inode = mapping->host;
    shmem_inode_info *info = SHMEM_I(inode);
    if (unlikely(info->seals & (F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))) {
        if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
            return -EPERM;
        if ((info->seals & F_SEAL_GROW) && pos + loff_t(len) > inode->i_size)
            return -EPERM;
    }
    pgoff_t index = pgoff_t(u64(pos) >> PAGE_SHIFT);
    // A folio in the cache, as most writes find: the write look-up's steps for it in line
    // (locked, still of this mapping, marked accessed, whether up to date or not).  Holes, swap
    // entries and folios truncated meanwhile take the full look-up.
    address_space *cache = inode->i_mapping;
    void *entry = __filemap_get_entry(cache, index);
    if (entry && !xa_is_value(entry)) {
        folio *f = static_cast<folio *>(entry);
        folio_lock(f);
        if (likely(f->p.mapping == cache)) {
            folio_mark_accessed_if_needed(f);
            *foliop = f;
            return 0;
        }
        folio_unlock(f);
        folio_put(f);
    }
    folio *f;
    int ret = shmem_get_folio(inode, index, pos + loff_t(len), &f, SHMEM_GET_WRITE);
    if (ret)
        return ret;
    *foliop = f;
    return 0;
}

static __always_inline int shmem_write_end(const kiocb *, address_space *mapping, loff_t pos, unsigned len,
                                           unsigned copied, folio *f, void *)
{
    inode *inode = mapping->host;
    if (pos + loff_t(copied) > inode->i_size)
        i_size_write(inode, pos + loff_t(copied));
    if (!folio_test_uptodate(f)) {
        // A new or preallocated folio: what the copy did not write reads as zeros.
        if (copied < folio_bytes(f)) {
            size_t from = size_t(u64(pos) & (folio_bytes(f) - 1));
            shmem_zero_part(f, 0, from);
            shmem_zero_part(f, from + copied, folio_bytes(f));
            flush_dcache_page(&f->p);
        }
        folio_set_uptodate(f);
    }
    (void)len;
    // A folio of the cache already dirty and not marked for reclaim: marking it again (the
    // no-op dirtying of this mapping) changes nothing.
    if (!folio_test_dirty(f) || folio_test_reclaim(f))
        folio_mark_dirty(f);
    folio_unlock_inline(f);
    folio_put(f);
    return int(copied);
}

// Whether the dirty throttle runs for a write (mapping_can_writeback): a tmpfs inode is never
// a block device's own, so its device is its super block's, and the throttle runs only when
// that one writes back (none does, each keeping the no-writeback device it was given).
static __always_inline bool shmem_write_throttles(const inode *inode)
{
    const backing_dev_info *bdi = inode->i_sb->s_bdi;
    return bdi && (bdi->capabilities & BDI_CAP_WRITEBACK);
}

// The write's steps under the inode lock, from the checks to the unlock.
static noinline ssize_t shmem_write_locked(kiocb *iocb, iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    inode *inode = file->f_mapping->host;
    ssize_t ret = write_checks_inline(iocb, from);
    if (ret <= 0)
        goto unlock;
    // The removal returns at once for an inode (its dentry's) known to have nothing set-id.
    if (!(d_inode(file->f_path.dentry)->i_flags & INF_NOSEC)) {
        ret = file_remove_privs(file);
        if (ret)
            goto unlock;
    }
    ret = file_update_time_inline(file);
    if (ret)
        goto unlock;
    // The copy loop with this mapping's steps in line.
    ret = perform_write_with(iocb, from, shmem_write_throttles(inode), shmem_write_begin, shmem_write_end);
unlock:
    up_write_inline(&inode->i_rwsem);
    return ret;
}

// The write of a task that found the inode lock held: it waits for the lock.
static noinline ssize_t shmem_write_contended(kiocb *iocb, iov_iter *from)
{
    down_write(&iocb->ki_filp->f_mapping->host->i_rwsem);
    return shmem_write_locked(iocb, from);
}

// The copy loop after a first pass at pos that copied `copied` of its `bytes` (fewer): the
// loop's own steps after that pass (a reschedule point; with nothing copied the source faulted
// in, or -EFAULT), then its further passes, and the unlock.
static noinline ssize_t shmem_write_after_short(kiocb *iocb, iov_iter *from, loff_t pos, size_t bytes, size_t copied)
{
    inode *inode = iocb->ki_filp->f_mapping->host;
    ssize_t ret;
    if (unlikely(need_resched()))
        cond_resched();
    if (!copied && fault_in_iov_iter_readable(from, bytes) == bytes) {
        ret = -EFAULT;
    } else {
        ret = perform_write_from(iocb, from, shmem_write_throttles(inode), shmem_write_begin, shmem_write_end,
                                 pos + loff_t(copied), ssize_t(copied));
    }
    up_write_inline(&inode->i_rwsem);
    return ret;
}

// The fast write's copy into its folio f, found as it says with preemption still disabled
// (enabled here): locked and referenced around the copy, as the copy loop's pass has it.
static noinline ssize_t shmem_write_in_folio(kiocb *iocb, iov_iter *from, folio *f, loff_t pos, size_t count)
{
    inode *inode = iocb->ki_filp->f_mapping->host;
    size_t offset = size_t(pos & loff_t(PAGE_SIZE - 1));
    if (unlikely(!folio_trylock(f))) {
        preempt_enable();
        return shmem_write_locked(iocb, from);
    }
    folio_get(f);
    preempt_enable();
    size_t copied = copy_folio_from_iter_atomic_inline(f, offset, count, from);
    flush_dcache_page(&f->p);
    // shmem_write_end's steps: the size; the folio up to date and dirty already.
    if (pos + loff_t(copied) > inode->i_size)
        i_size_write(inode, pos + loff_t(copied));
    folio_unlock_inline(f);
    folio_put(f);
    if (unlikely(copied != count))
        return shmem_write_after_short(iocb, from, pos, count, copied);
    // cond_resched's own first test in line, as the loop's.
    if (unlikely(need_resched()))
        cond_resched();
    iocb->ki_pos = pos + loff_t(copied);
    up_write_inline(&inode->i_rwsem);
    return ssize_t(copied);
}

// Most writes lie in one page of the file whose folio is in the cache, up to date, already
// dirty and accessed, at a position and size no limit cuts, with the time stamps already
// current and nothing set-id to remove: the write path's steps then do nothing but lock, copy
// and unlock.  Those writes take them here in line, with no call on the way (the frame of the
// full path is larger); any other finds, at the first step that would differ, the full path,
// which makes every decision again from that step.
static ssize_t shmem_file_write_iter(kiocb *iocb, iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    inode *inode = file->f_mapping->host;
    rwsem *sem = &inode->i_rwsem;
    // down_write's uncontended steps; preemption stays disabled through the tests (none
    // sleeps) to the folio's look-up.
    task_struct *t = current;
    preempt_disable();
    if (unlikely(!write_trylock_preempt_off(sem, t))) {
        preempt_enable();
        return shmem_write_contended(iocb, from);
    }
    // The checks' and the copy loop's first pass's answers for such a write: not a swap file,
    // neither appending nor non-blocking, a count of at least 1 up to the page's end, a position
    // at least 0 and no size limit reached; nothing set-id, no time stamp to change; no
    // throttle (no device that writes back), no seal, no shared writable mapping, no SIGKILL.
    size_t count = iov_iter_count(from);
    loff_t pos = iocb->ki_pos;
    size_t offset = size_t(pos & loff_t(PAGE_SIZE - 1));
    super_block *sb = inode->i_sb;
    loff_t largest = (file->f_flags & O_LARGE_FILE) ? sb->s_maxbytes : loff_t(MAX_NON_LFS);
    address_space *cache = inode->i_mapping;
    if (unlikely((inode->i_flags & INF_SWAPFILE) || !count || count > PAGE_SIZE - offset ||
                 (iocb->ki_flags & (IOCB_APPEND | IOCB_NOWAIT)) || pos < 0 ||
                 task_rlimit(t, RLIMIT_FSIZE) != RLIM_INFINITY || u64(pos) + u64(count) > u64(largest) ||
                 !(d_inode(file->f_path.dentry)->i_flags & INF_NOSEC) ||
                 shmem_write_throttles(inode) ||
                 (SHMEM_I(inode)->seals & (F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) ||
                 mapping_writably_mapped(file->f_mapping) || fatal_signal_pending(t) ||
                 !file_times_current_fast(file))) {
        preempt_enable();
        return shmem_write_locked(iocb, from);
    }
    // The folio, as __filemap_get_entry finds it with preemption disabled: in its slot with
    // the cache's reference, so that its flags, read once, say what the write's own steps
    // would find; unlocked, it is locked at once (nobody can take it meanwhile).
    radix_tree_node *node;
    void *entry = xa_load_at(&cache->page_array, pgoff_t(u64(pos) >> PAGE_SHIFT), &node);
    folio *f = static_cast<folio *>(entry);
    unsigned long flags = entry && !(xa_word(entry) & 3) ? READ_ONCE(f->p.flags) : 0;
    constexpr unsigned long need = (1ul << PG_uptodate) | (1ul << PG_dirty);
    constexpr unsigned long refuse = (1ul << PG_locked) | (1ul << PG_reclaim);
    // The usual folio first, in two tests: up to date, dirty, referenced and active (or
    // unevictable), neither locked nor marked for reclaim; any other takes the full tests.
    constexpr unsigned long referenced = 1ul << PG_referenced;
    constexpr unsigned long kept = (1ul << PG_active) | (1ul << PG_unevictable);
    bool usual = (flags & (need | refuse | referenced)) == (need | referenced) && (flags & kept);
    if (unlikely(!usual && ((flags & (need | refuse)) != need || !folio_flags_accessed_unchanged(flags))) ||
        unlikely(f->p.mapping != cache)) {
        preempt_enable();
        return shmem_write_locked(iocb, from);
    }
    // One byte: loaded into the folio with preemption still disabled, where nobody else can
    // see the folio meanwhile, so that taking and dropping its lock and a reference around the
    // load would change nothing anybody sees.  The load is atomic as the copy loop's is (a fault
    // is only fixed up); after a fault the byte goes the locked way, which finds the same.
    if (count == 1 && from->kind == ITER_UBUF && from->is_source) {
        if (likely(copy_ubuf_byte_to_page(&f->p, offset, from))) {
            flush_dcache_page(&f->p);
            if (pos + 1 > inode->i_size)
                i_size_write_preempt_off(inode, pos + 1);
            iocb->ki_pos = pos + 1;
            // The release in the same section; its reschedule point is the section's end.
            up_write_preempt_off(sem);
            preempt_enable();
            return 1;
        }
    }
    return shmem_write_in_folio(iocb, from, f, pos, count);
}

// The folio behind pos for a read, unlocked and referenced (null for a hole), with the size read
// again after the look-up, which may have raced with a truncation: 0; -EINVAL at or past the
// end of the file (nothing held); or the look-up's error.  size is the file's size as the
// caller read it just before, below which pos lies.
//
// A hole, or an up-to-date folio of this mapping that nobody holds locked, is what the locked
// look-up would return and unlock at once: those are taken in line without the lock.  Value
// entries (swapped out), locked folios and any folio that is not up to date go the locked way.
static __always_inline int shmem_read_lookup(inode *inode, loff_t pos, loff_t size, folio **fp, loff_t *isize)
{
    *fp = nullptr;
    pgoff_t index = pgoff_t(u64(pos) >> PAGE_SHIFT);
    // The page's start lies at or below pos, so below size, whenever pos is at least 0.
    if (unlikely(pos < 0) && (loff_t(index) << PAGE_SHIFT) >= size)
        return -EINVAL;
    void *entry = __filemap_get_entry(inode->i_mapping, index);
    folio *f = static_cast<folio *>(entry);
    if (!entry) {
        // A hole: nothing held.
    } else if (!xa_is_value(entry) && !folio_test_locked(f) && f->p.mapping == inode->i_mapping &&
               folio_test_uptodate(f)) {
        *fp = f;
    } else {
        if (!xa_is_value(entry))
            folio_put(f);
        int error = shmem_get_folio(inode, index, 0, fp, SHMEM_GET_READ);
        if (error)
            return error;
        if (*fp)
            folio_unlock(*fp);
    }
    *isize = i_size_read(inode);
    if (pos >= *isize) {
        if (*fp)
            folio_put(*fp);
        *fp = nullptr;
        return -EINVAL;
    }
    return 0;
}

// One pass of the read loop at *pos while it lies below the size: the bytes of one page (a
// hole's as zeros) copied and added to *copied; true when the loop goes on (the destination
// has room and the pass copied all it could), false at the end, at an error (in *error), or
// after a short copy (-EFAULT).
static __always_inline bool shmem_read_pass(inode *inode, iov_iter *to, loff_t *pos, ssize_t *copied, int *error)
{
    loff_t before = i_size_read(inode);
    if (*pos >= before)
        return false;
    size_t offset = size_t(*pos & loff_t(PAGE_SIZE - 1));
    folio *f;
    loff_t size;
    int err = shmem_read_lookup(inode, *pos, before, &f, &size);
    if (err) {
        if (err != -EINVAL)
            *error = err;
        return false;
    }
    // The destination's room, the page's rest and the file's (pos lies below size).
    size_t nr = min(size_t(iov_iter_count(to)), PAGE_SIZE - offset);
    loff_t left = size - *pos;
    if (left < loff_t(nr))
        nr = size_t(left);
    size_t ret;
    if (f) {
        if (mapping_writably_mapped(inode->i_mapping))
            flush_dcache_page(&f->p);
        if (!offset)
            folio_mark_accessed_if_needed(f);
        ret = copy_page_to_iter_inline(&f->p, offset, nr, to);
        folio_put(f);
    } else if (user_backed_iter(to)) {
        // Holes read as the shared zero page, so that no page is made for them.
        ret = copy_page_to_iter(pfn_to_page(zero_pfn), offset, nr, to);
    } else {
        ret = iov_iter_zero(nr, to);
    }
    *copied += ssize_t(ret);
    *pos += loff_t(ret);
    if (!iov_iter_count(to))
        return false;
    if (ret < nr) {
        *error = -EFAULT;
        return false;
    }
    return true;
}

// The passes after the first, each after a reschedule point; out of line, so that the read
// of one page (most reads) keeps a smaller frame.
static noinline void shmem_read_rest(inode *inode, iov_iter *to, loff_t *pos, ssize_t *copied, int *error)
{
    do
        cond_resched();
    while (shmem_read_pass(inode, to, pos, copied, error));
}

// The read from its first pass on, with the position stored and the access time after.
static noinline ssize_t shmem_read_full(kiocb *iocb, iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    inode *inode = file->f_mapping->host;
    loff_t pos = iocb->ki_pos;
    ssize_t retval = 0;
    int error = 0;
    if (shmem_read_pass(inode, to, &pos, &retval, &error))
        shmem_read_rest(inode, to, &pos, &retval, &error);
    iocb->ki_pos = pos;
    file_accessed_inline(file);
    return retval ? retval : error;
}

// The read after a first pass at pos - ret that copied ret of its nr bytes with room left in
// the destination: -EFAULT after a short copy, else the further passes; then the position
// stored and the access time.
static noinline ssize_t shmem_read_more(kiocb *iocb, iov_iter *to, loff_t pos, size_t ret, size_t nr)
{
    struct file *file = iocb->ki_filp;
    ssize_t retval = ssize_t(ret);
    int error = 0;
    if (ret < nr)
        error = -EFAULT;
    else
        shmem_read_rest(file->f_mapping->host, to, &pos, &retval, &error);
    iocb->ki_pos = pos;
    file_accessed_inline(file);
    return retval ? retval : error;
}

// Most reads ask for bytes of one page below the size, whose folio is in the cache, up to date
// and not locked: the first pass's look-up, in line in shmem_read_lookup, then finds it without
// the lock, and the size it reads before and after the look-up is the same when both reads and
// the look-up are made in one section with preemption disabled (only tasks change the size, and
// none runs meanwhile).  That pass is made here; any other read goes the full way from its start.
static ssize_t shmem_file_read_iter(kiocb *iocb, iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    inode *inode = file->f_mapping->host;
    loff_t pos = iocb->ki_pos;
    size_t count = iov_iter_count(to);
    size_t offset = size_t(pos & loff_t(PAGE_SIZE - 1));
    address_space *cache = inode->i_mapping;
    if (unlikely(pos < 0 || !count))
        return shmem_read_full(iocb, to);
    preempt_disable();
    loff_t size = inode->i_size;
    void *entry = nullptr;
    if (likely(pos < size)) {
        radix_tree_node *node;
        entry = xa_load_at(&cache->page_array, pgoff_t(u64(pos) >> PAGE_SHIFT), &node);
    }
    folio *f = static_cast<folio *>(entry);
    if (unlikely(!entry || (xa_word(entry) & 3) || folio_test_locked(f) || f->p.mapping != cache ||
                 !folio_test_uptodate(f))) {
        preempt_enable();
        return shmem_read_full(iocb, to);
    }
    // The destination's room, the page's rest and the file's (pos lies below size).
    size_t nr = min(count, PAGE_SIZE - offset);
    loff_t left = size - pos;
    if (left < loff_t(nr))
        nr = size_t(left);
    // One byte, where the pass has nothing else to do (no shared writable mapping to flush
    // for, no mark of the folio as accessed that would change anything): it is stored with
    // preemption still disabled, while the folio cannot leave the cache, so that no reference is
    // taken and dropped around the store.  A fault is not handled there but only fixed up
    // (the section is atomic): the store is then made again the usual way.
    if (nr == 1 && page_to_ubuf_fits(offset, 1, to) && !mapping_writably_mapped(cache) &&
        (offset || folio_accessed_unchanged(f))) {
        if (likely(copy_page_byte_to_ubuf(&f->p, offset, to))) {
            preempt_enable();
            if (unlikely(to->count))
                return shmem_read_more(iocb, to, pos + 1, 1, 1);
            iocb->ki_pos = pos + 1;
            file_accessed_inline(file);
            return 1;
        }
    }
    folio_get(f);
    preempt_enable();
    if (mapping_writably_mapped(cache))
        flush_dcache_page(&f->p);
    if (!offset)
        folio_mark_accessed_if_needed(f);
    size_t ret = copy_page_to_iter_inline(&f->p, offset, nr, to);
    folio_put(f);
    if (unlikely(iov_iter_count(to)))
        return shmem_read_more(iocb, to, pos + loff_t(ret), ret, nr);
    iocb->ki_pos = pos + loff_t(ret);
    file_accessed_inline(file);
    return ssize_t(ret);
}

// Buffers of the shared zero page, which splice reads of holes hand out: no reference is
// taken or dropped, and the page is never given away.
static bool zero_pipe_buf_get(pipe_info *, pipe_buffer *) { return true; }
static void zero_pipe_buf_release(pipe_info *, pipe_buffer *) {}
static bool zero_pipe_buf_try_steal(pipe_info *, pipe_buffer *) { return false; }
static constexpr pipe_buf_ops zero_pipe_buf_ops = {
    .confirm = nullptr,
    .release = zero_pipe_buf_release,
    .try_steal = zero_pipe_buf_try_steal,
    .get = zero_pipe_buf_get,
};

// One zero-page buffer for the hole at fpos, up to its page's end: the bytes added (none when
// the pipe is full, so that the hole's bytes are not skipped).
static size_t splice_zeropage_into_pipe(pipe_info *pipe, loff_t fpos, size_t size)
{
    size_t offset = size_t(fpos & loff_t(PAGE_SIZE - 1));
    size = min(size, size_t(PAGE_SIZE) - offset);
    if (pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
        return 0;
    *pipe_buf(pipe, pipe->head) = {pfn_to_page(zero_pfn), unsigned(offset), unsigned(size), &zero_pipe_buf_ops,
                                   0, 0};
    pipe->head = u16(pipe->head + 1);
    return size;
}

static ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int)
{
    inode *inode = in->f_inode;
    address_space *mapping = inode->i_mapping;
    int free_slots = int(pipe->usable_slots) - int(pipe_occupancy(pipe->head, pipe->tail));
    len = min(len, size_t(free_slots > 0 ? free_slots : 0) * PAGE_SIZE);
    ssize_t total_spliced = 0;
    int error = 0;
    while (len) {
        loff_t before = i_size_read(inode);
        if (*ppos >= before)
            break;
        folio *f;
        loff_t isize;
        error = shmem_read_lookup(inode, *ppos, before, &f, &isize);
        if (error) {
            if (error == -EINVAL)
                error = 0;
            break;
        }
        size_t part = size_t(min<loff_t>(isize - *ppos, loff_t(len)));
        size_t n;
        if (f) {
            if (mapping_writably_mapped(mapping))
                flush_dcache_page(&f->p);
            folio_mark_accessed(f);
            n = splice_folio_into_pipe(pipe, f, *ppos, part);
            folio_put(f);
        } else {
            n = splice_zeropage_into_pipe(pipe, *ppos, part);
        }
        if (!n)
            break;
        len -= n;
        total_spliced += ssize_t(n);
        *ppos += loff_t(n);
        in->f_ra.prev_pos = *ppos;
        if (pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
            break;
        cond_resched();
    }
    file_accessed(in);
    return total_spliced ? total_spliced : error;
}

static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
    inode *inode = file->f_mapping->host;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(file, offset, whence, MAX_LFS_FILESIZE, i_size_read(inode));
    if (offset < 0)
        return -ENXIO;
    inode_lock(inode);
    offset = mapping_seek_hole_data(file->f_mapping, offset, inode->i_size, whence);
    if (offset >= 0)
        offset = vfs_setpos(file, offset, MAX_LFS_FILESIZE);
    inode_unlock(inode);
    return offset;
}

static int shmem_file_open(inode *inode, struct file *file)
{
    // Direct I/O is accepted and goes through the page cache like any other.
    file->f_mode |= FMODE_CAN_ODIRECT;
    return generic_file_open(inode, file);
}

static int shmem_mmap_prepare(vm_area_desc *desc)
{
    struct file *file = desc->file;
    inode *inode = file->f_mapping->host;
    file_accessed(file);
    desc->vm_ops = inode_nlink(inode) ? &shmem_vm_ops : &shmem_anon_vm_ops;
    return 0;
}

static unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    if (len > MAX_USER_ADDRESS_SPACE)
        return (unsigned long)-ENOMEM;
    return mm_get_unmapped_area(current->mm, file, addr, len, pgoff, flags);
}

// ---- Faults -----------------------------------------------------------------------------------

// A fault inside a hole being punched waits for the punch to end and maps nothing, so that the
// punch is not refilled behind its back.
static vm_fault_t shmem_falloc_wait(vm_fault *vmf, inode *inode)
{
    vm_fault_t ret = VM_FAULT_NO_PAGE;
    spin_lock(&inode->inode_spinlock);
    auto *falloc = static_cast<fallocate_progress *>(inode->i_private);
    if (falloc && falloc->waitq && vmf->pgoff >= falloc->start && vmf->pgoff < falloc->next) {
        struct file *fpin = maybe_unlock_mmap_for_io(vmf, nullptr);
        if (fpin)
            ret = VM_FAULT_RETRY_LATER;
        wait_queue_head *waitq = falloc->waitq;
        DEFINE_WAIT(wait);
        prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&inode->inode_spinlock);
        schedule();
        // The punch wakes its waiters and removes them before it returns: the queue is not
        // touched again unless this entry is still on it.
        spin_lock(&inode->inode_spinlock);
        finish_wait(waitq, &wait);
        spin_unlock(&inode->inode_spinlock);
        if (fpin)
            fput(fpin);
        return ret;
    }
    spin_unlock(&inode->inode_spinlock);
    return 0;
}

vm_fault_t shmem_fault(vm_fault *vmf)
{
    inode *inode = vmf->vma->file->f_mapping->host;
    if (unlikely(READ_ONCE(inode->i_private))) {
        if (vm_fault_t ret = shmem_falloc_wait(vmf, inode))
            return ret;
    }
    folio *f = nullptr;
    vm_fault_t ret = 0;
    int err = shmem_get_folio_gfp(inode, pgoff_t(vmf->pgoff), 0, &f, SHMEM_GET_CACHE,
                                  mapping_gfp_mask(inode->i_mapping), vmf, &ret);
    if (err)
        return err == -ENOMEM ? VM_FAULT_OOM : err == -EHWPOISON ? VM_FAULT_POISONED : VM_FAULT_BUS_ERROR;
    if (f) {
        vmf->page = &f->p;
        ret |= VM_FAULT_PAGE_LOCKED;
    }
    return ret;
}

// ---- Removing ranges -----------------------------------------------------------------------------

// The partial folio at index: one in the cache (locked, still this mapping's), else read in.
static folio *shmem_get_partial_folio(inode *inode, pgoff_t index)
{
    folio *f = filemap_lock_folio(inode->i_mapping, index);
    if (!IS_ERR(f))
        return f;
    f = nullptr;
    shmem_get_folio(inode, index, 0, &f, SHMEM_GET_READ);
    return f;
}

void shmem_undo_range(inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
    address_space *mapping = inode->i_mapping;
    shmem_inode_info *info = SHMEM_I(inode);
    u64 start64 = (u64(lstart) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    u64 end64 = lend == -1 ? 0xffffffffull : (u64(lend) + 1) >> PAGE_SHIFT;
    if (end64 > 0xffffffffull)
        end64 = 0xffffffffull;
    pgoff_t start = pgoff_t(start64 > 0xffffffffull ? 0xffffffffull : start64);
    pgoff_t end = pgoff_t(end64);
    folio_batch fbatch;
    pgoff_t indices[FOLIO_BATCH_SIZE];
    long nr_swaps_freed = 0;

    if (info->fallocate_end > start && info->fallocate_end <= end && !unfalloc)
        info->fallocate_end = start;

    // Pass 1: the folios free to take, locked in batches.
    folio_batch_init(&fbatch);
    pgoff_t index = start;
    while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio *f = fbatch.folios[i];
            if (xa_is_value(f)) {
                if (!unfalloc)
                    nr_swaps_freed += shmem_free_swap(mapping, indices[i], end - 1, f);
                continue;
            }
            if (!unfalloc || !folio_test_uptodate(f))
                truncate_inode_folio(mapping, f);
            folio_unlock(f);
        }
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
        cond_resched();
        if (!index)
            break;
    }

    // The partial pages at the edges.
    if (!unfalloc) {
        bool same_folio = (u64(lstart) >> PAGE_SHIFT) == (u64(lend) >> PAGE_SHIFT) && lend != -1;
        folio *f = shmem_get_partial_folio(inode, pgoff_t(u64(lstart) >> PAGE_SHIFT));
        if (f) {
            same_folio = lend != -1 && lend < folio_pos(f) + loff_t(folio_bytes(f));
            folio_mark_dirty(f);
            if (!truncate_inode_partial_folio(f, lstart, lend)) {
                start = folio_index(f) + pgoff_t(folio_nr_pages(f));
                if (same_folio)
                    end = folio_index(f);
            }
            folio_unlock(f);
            folio_put(f);
            f = nullptr;
        }
        if (!same_folio && lend != -1)
            f = shmem_get_partial_folio(inode, pgoff_t(u64(lend) >> PAGE_SHIFT));
        if (f) {
            folio_mark_dirty(f);
            if (!truncate_inode_partial_folio(f, lstart, lend))
                end = folio_index(f);
            folio_unlock(f);
            folio_put(f);
        }
    }

    // Pass 2: everything left, waiting for folio locks; folios added behind the walk are
    // caught by starting again when truncating to the end.
    index = start;
    while (index < end) {
        cond_resched();
        if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
            if (index == start || end != 0xffffffffu)
                break;
            index = start;
            continue;
        }
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio *f = fbatch.folios[i];
            if (xa_is_value(f)) {
                if (unfalloc)
                    continue;
                // A value that is gone meanwhile was swapped in: look at the index again.
                long freed = shmem_free_swap(mapping, indices[i], end - 1, f);
                if (!freed && xa_to_value(f) != SHMEM_POISONED_ENTRY &&
                    filemap_get_entry(mapping, indices[i]) != static_cast<void *>(f)) {
                    index = indices[i];
                    break;
                }
                nr_swaps_freed += freed;
                continue;
            }
            folio_lock(f);
            if (!unfalloc || !folio_test_uptodate(f)) {
                if (f->p.mapping != mapping) {
                    // Replaced meanwhile: look at the index again.
                    folio_unlock(f);
                    index = indices[i];
                    break;
                }
                truncate_inode_folio(mapping, f);
            }
            folio_unlock(f);
        }
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
    }
    shmem_recalc_inode(inode, 0, -nr_swaps_freed);
}

void shmem_truncate_range(inode *inode, loff_t lstart, loff_t lend)
{
    shmem_undo_range(inode, lstart, lend, false);
    inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
    inode_maybe_inc_iversion(inode, false);
}

// ---- Fallocate --------------------------------------------------------------------------------

long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    inode *inode = file->f_mapping->host;
    shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    shmem_inode_info *info = SHMEM_I(inode);
    fallocate_progress falloc;
    long error = 0;
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;
    if (offset < 0 || len <= 0 || offset > MAX_LFS_FILESIZE - len)
        return offset < 0 || len <= 0 ? -EINVAL : -EFBIG;
    inode_lock(inode);

    if (mode & FALLOC_FL_PUNCH_HOLE) {
        address_space *mapping = file->f_mapping;
        loff_t unmap_start = loff_t((u64(offset) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1));
        loff_t unmap_end = loff_t(u64(offset + len) & ~u64(PAGE_SIZE - 1)) - 1;
        if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
            error = -EPERM;
            goto out;
        }
        {
            wait_queue_head shmem_falloc_waitq;
            init_waitqueue_head(&shmem_falloc_waitq);
            falloc = {};
            falloc.waitq = &shmem_falloc_waitq;
            falloc.start = pgoff_t(u64(unmap_start) >> PAGE_SHIFT);
            falloc.next = pgoff_t(u64(unmap_end + 1) >> PAGE_SHIFT);
            spin_lock(&inode->inode_spinlock);
            inode->i_private = &falloc;
            spin_unlock(&inode->inode_spinlock);

            if (unmap_end > unmap_start)
                unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
            shmem_truncate_range(inode, offset, offset + len - 1);

            spin_lock(&inode->inode_spinlock);
            inode->i_private = nullptr;
            wake_up_all(&shmem_falloc_waitq);
            WARN_ON_ONCE(!list_empty(&shmem_falloc_waitq.head));
            spin_unlock(&inode->inode_spinlock);
        }
        file_modified(file);
        error = 0;
        goto out;
    }

    {
        error = inode_newsize_ok(inode, offset + len);
        if (error)
            goto out;
        if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
            error = -EPERM;
            goto out;
        }
        pgoff_t start = pgoff_t(u64(offset) >> PAGE_SHIFT);
        pgoff_t end = pgoff_t((u64(offset + len) + PAGE_SIZE - 1) >> PAGE_SHIFT);
        // The limit, not the space left, is compared: a range that can never fit fails at once.
        if (sbinfo->block_limit && end - start > sbinfo->block_limit) {
            error = -ENOSPC;
            goto out;
        }
        falloc = {};
        falloc.start = start;
        falloc.next = start;
        spin_lock(&inode->inode_spinlock);
        inode->i_private = &falloc;
        spin_unlock(&inode->inode_spinlock);

        pgoff_t undo_fallocend = info->fallocate_end;
        if (info->fallocate_end < end)
            info->fallocate_end = end;

        for (pgoff_t index = start; index < end;) {
            folio *f = nullptr;
            if (fatal_signal_pending(current))
                error = -EINTR;
            else if (falloc.not_swapped > falloc.newly_allocated)
                error = -ENOMEM;
            else
                error = shmem_get_folio(inode, index, offset + len, &f, SHMEM_GET_FALLOCATE);
            if (error) {
                info->fallocate_end = undo_fallocend;
                // What this call added goes again.
                if (index > start)
                    shmem_undo_range(inode, loff_t(start) << PAGE_SHIFT, (loff_t(index) << PAGE_SHIFT) - 1, true);
                goto undone;
            }
            index = folio_index(f) + pgoff_t(folio_nr_pages(f));
            if (!index)
                index = 0xffffffffu;
            if (!folio_test_uptodate(f))
                falloc.newly_allocated += index - falloc.next;
            falloc.next = index;
            // Left not up to date: reads see a hole and an undo recognises the folio.
            folio_mark_dirty(f);
            folio_unlock(f);
            folio_put(f);
            cond_resched();
        }
        if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
            i_size_write(inode, offset + len);
    undone:
        spin_lock(&inode->inode_spinlock);
        inode->i_private = nullptr;
        spin_unlock(&inode->inode_spinlock);
        if (!error)
            file_modified(file);
    }
out:
    inode_unlock(inode);
    return error;
}

// ---- Operation tables ---------------------------------------------------------------------------

static int shmem_error_remove_folio(address_space *, folio *) { return 0; }

// The generic migration, through the slot's typed form.
static int shmem_migrate_folio(address_space *mapping, folio *dst, folio *src, migrate_mode mode)
{
    return migrate_folio(mapping, dst, src, int(mode));
}

const address_space_ops shmem_aops = {
    .dirty_folio = noop_dirty_folio,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .migrate_folio = shmem_migrate_folio,
    .error_remove_folio = shmem_error_remove_folio,
};

const file_ops shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = shmem_file_write_iter,
    .open = shmem_file_open,
    .fsync = noop_fsync,
    .get_unmapped_area = shmem_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = shmem_file_splice_read,
    .setlease = generic_setlease,
    .fallocate = shmem_fallocate,
    .mmap_prepare = shmem_mmap_prepare,
};

constinit const vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

constinit const vm_operations_struct shmem_anon_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

// ---- Kernel files and shared anonymous memory ----------------------------------------------

static struct file *__shmem_file_setup(vfsmount *mnt, const char *name, loff_t size, unsigned long flags,
                                       unsigned int i_flags)
{
    if (IS_ERR(mnt))
        return ERR_CAST<struct file>(mnt);
    if (size < 0 || size > MAX_LFS_FILESIZE)
        return ERR_PTR<struct file>(-EINVAL);
    if (mnt->mnt_idmap != &nop_mnt_idmap)
        return ERR_PTR<struct file>(-EINVAL);
    if (shmem_acct_size(flags, size))
        return ERR_PTR<struct file>(-ENOMEM);
    inode *inode = __shmem_get_inode(&nop_mnt_idmap, mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, flags);
    if (IS_ERR(inode)) {
        shmem_unacct_size(flags, size);
        return ERR_CAST<struct file>(inode);
    }
    inode->i_flags |= i_flags;
    inode->i_size = size;
    clear_nlink(inode); // unlinked from the start
    struct file *res = alloc_file_pseudo(inode, mnt, name, O_RDWR, &shmem_file_operations);
    if (IS_ERR(res))
        iput(inode);
    return res;
}

int shmem_lock(struct file *file, bool lock, ucounts *uc)
{
    inode *inode = file->f_inode;
    shmem_inode_info *info = SHMEM_I(inode);
    address_space *mapping = file->f_mapping;
    int retval = -ENOMEM;
    spin_lock(&info->info_lock);
    if (lock && !(info->flags & SHMEM_F_LOCKED)) {
        if (!user_shm_lock(size_t(inode->i_size), uc))
            goto out_nomem;
        info->flags |= SHMEM_F_LOCKED;
        set_bit(AS_UNEVICTABLE, &mapping->as_flags);
    }
    if (!lock && (info->flags & SHMEM_F_LOCKED) && uc) {
        user_shm_unlock(size_t(inode->i_size), uc);
        info->flags &= ~SHMEM_F_LOCKED;
        clear_bit(AS_UNEVICTABLE, &mapping->as_flags);
    }
    retval = 0;
out_nomem:
    spin_unlock(&info->info_lock);
    return retval;
}

void shmem_unlock_mapping(address_space *mapping)
{
    folio_batch fbatch;
    pgoff_t index = 0;
    folio_batch_init(&fbatch);
    while (!mapping_unevictable(mapping) && filemap_get_folios(mapping, &index, ~pgoff_t(0), &fbatch)) {
        check_move_unevictable_folios(&fbatch);
        folio_batch_release(&fbatch);
        cond_resched();
    }
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(shm_mnt, name, size, flags, INF_PRIVATE);
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(shm_mnt, name, size, flags, 0);
}

struct file *shmem_file_setup_with_mnt(vfsmount *mnt, const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(mnt, name, size, flags, 0);
}

int shmem_zero_setup(vm_area_struct *vma)
{
    loff_t size = loff_t(vma->end - vma->start);
    struct file *file = shmem_kernel_file_setup("dev/zero", size, vma->flags);
    if (IS_ERR(file))
        return int(PTR_ERR(file));
    if (vma->file)
        fput(vma->file);
    vma->file = file;
    vma->ops = &shmem_anon_vm_ops;
    return 0;
}

int shmem_zero_setup_desc(vm_area_desc *desc)
{
    loff_t size = loff_t(desc->end - desc->start);
    struct file *file = shmem_kernel_file_setup("dev/zero", size, desc->vm_flags);
    if (IS_ERR(file))
        return int(PTR_ERR(file));
    // The new file's reference goes to the area made from the description.
    desc->vm_file = file;
    desc->vm_ops = &shmem_anon_vm_ops;
    return 0;
}

} // namespace vorel
