// Control and inspection of the page cache of one open file: access-pattern advice (fadvise),
// explicit readahead, and cachestat, which counts the pages of a byte range that are cached,
// dirty, under writeback, evicted and recently evicted.  Also the page-based forms of the folio
// operations, for callers that hold a page.
//
// Page indexes are taken from 64-bit byte offsets: a range that starts at or past the largest
// page index acts on (or counts) nothing, and one that runs past it stops at the last index,
// so that no range wraps onto the start of the file.
#include <asm/ptrace.h>
#include <vorel/backing-dev.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fadvise.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/ptrace.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/syscalls.h>
#include <vorel/thread_info.h>
#include <vorel/uaccess.h>
#include <vorel/workingset.h>
#include <vorel/writeback.h>
#include <vorel/xarray.h>

namespace vorel {

namespace {

constexpr loff_t LARGEST_POS = 0x7fffffffffffffffll;
constexpr u64 MAX_INDEX = u64(pgoff_t(~0ul));

// The page index of a byte position, held to the largest index.
pgoff_t index_of(u64 pos)
{
    u64 idx = pos >> PAGE_SHIFT;
    return pgoff_t(idx > MAX_INDEX ? MAX_INDEX : idx);
}

void set_mode_bits(struct file *file, fmode_t set, fmode_t clear)
{
    spin_lock(&file_f_lock);
    file->f_mode = (file->f_mode & ~clear) | set;
    spin_unlock(&file_f_lock);
}

// DONTNEED: start write-back of the range, then drop its clean whole pages.
void fadvise_dontneed(address_space *mapping, loff_t offset, loff_t endbyte)
{
    filemap_flush_range(mapping, offset, endbyte);
    // The first whole page, rounded up; a start past the largest index names no page.
    u64 first64 = (u64(offset) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (first64 > MAX_INDEX)
        return;
    pgoff_t first = pgoff_t(first64);
    u64 last64 = u64(endbyte) >> PAGE_SHIFT;
    // A partial last page stays, unless it is the file's last.
    if ((u64(endbyte) & (PAGE_SIZE - 1)) != PAGE_SIZE - 1 && endbyte != i_size_read(mapping->host) - 1) {
        if (last64 == 0)
            return;
        last64--;
    }
    pgoff_t last = pgoff_t(last64 > MAX_INDEX ? MAX_INDEX : last64);
    if (last < first)
        return;
    unsigned long nr_failed = 0;
    lru_add_drain();
    mapping_try_invalidate(mapping, first, last, &nr_failed);
    // Folios in other processors' batches could not go: move them to their lists and retry.
    if (nr_failed) {
        lru_add_drain_all();
        invalidate_mapping_pages(mapping, first, last);
    }
}

} // namespace

int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
    inode *ino = file->f_inode;
    if ((ino->i_mode & S_IFMT) == S_IFIFO)
        return -ESPIPE;
    address_space *mapping = file->f_mapping;
    if (!mapping || offset < 0 || len < 0)
        return -EINVAL;
    backing_dev_info *bdi = inode_to_bdi(mapping->host);
    if (bdi == &noop_backing_dev_info) {
        // Files without a real device: known advice is accepted and does nothing.
        return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE ? 0 : -EINVAL;
    }
    loff_t endbyte;
    if (!len || __builtin_add_overflow(offset, len, &endbyte))
        endbyte = LARGEST_POS;
    else
        endbyte--; // inclusive
    switch (advice) {
    case POSIX_FADV_NORMAL:
        file->f_ra.ra_pages = unsigned(bdi->ra_pages);
        set_mode_bits(file, 0, FMODE_RANDOM | FMODE_NOREUSE);
        break;
    case POSIX_FADV_RANDOM:
        set_mode_bits(file, FMODE_RANDOM, 0);
        break;
    case POSIX_FADV_SEQUENTIAL:
        file->f_ra.ra_pages = unsigned(bdi->ra_pages * 2);
        set_mode_bits(file, 0, FMODE_RANDOM);
        break;
    case POSIX_FADV_WILLNEED: {
        u64 first = u64(offset) >> PAGE_SHIFT;
        if (first > MAX_INDEX)
            break;
        u64 count = u64(index_of(u64(endbyte))) - first + 1;
        readahead_control rac = {};
        rac.file = file;
        rac.mapping = mapping;
        rac.ra = &file->f_ra;
        rac.index = pgoff_t(first);
        force_page_cache_ra(&rac, count > MAX_INDEX ? ~0ul : static_cast<unsigned long>(count));
        break;
    }
    case POSIX_FADV_NOREUSE:
        set_mode_bits(file, FMODE_NOREUSE, 0);
        break;
    case POSIX_FADV_DONTNEED:
        fadvise_dontneed(mapping, offset, endbyte);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
    if (file->f_op && file->f_op->fadvise)
        return file->f_op->fadvise(file, offset, len, advice);
    return generic_fadvise(file, offset, len, advice);
}

int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
    ::vorel::fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    int ret = vfs_fadvise(fd_file(f), offset, len, advice);
    fdput(f);
    return ret;
}

ssize_t ksys_readahead(int fd, loff_t offset, size_t count)
{
    ::vorel::fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    ssize_t ret = -EBADF;
    if (file->f_mode & FMODE_READ) {
        inode *ino = file->f_inode;
        ret = -EINVAL;
        if (file->f_mapping && file->f_mapping->aops && (S_ISREG(ino->i_mode) || S_ISBLK(ino->i_mode)) &&
            !(ino->i_flags & INF_ANON_INODE))
            ret = vfs_fadvise(file, offset, loff_t(count), POSIX_FADV_WILLNEED);
    }
    fdput(f);
    return ret;
}

namespace {

// Counts the entries of [first, last] without taking references: nothing in the folios is read.
void filemap_cachestat(address_space *mapping, pgoff_t first, pgoff_t last, cachestat *cs)
{
    XA_STATE(xas, &mapping->page_array, first);
    bool tmpfs = shmem_mapping(mapping);
    rcu_read_lock();
    for (void *entry = xas_find(&xas, last); entry; entry = xas_find(&xas, last)) {
        if (xas_retry(&xas, entry))
            continue;
        int order = xas_get_order(&xas);
        u64 nr = u64(1) << order;
        u64 start = u64(xas.index) & ~(nr - 1);
        u64 end = start + nr - 1; // inclusive
        if (start < first)
            nr -= first - start;
        if (end > last)
            nr -= end - last;
        if (xa_is_value(entry)) {
            cs->nr_evicted += nr;
            // A tmpfs value entry is a swap entry; the swap cache keeps no shadows of swapped-out
            // pages in this build, so none of them tests recent.
            bool workingset = false;
            if (!tmpfs && workingset_test_recent(entry, true, &workingset, false))
                cs->nr_recently_evicted += nr;
        } else {
            cs->nr_cache += nr;
            if (xas_get_mark(&xas, PAGECACHE_TAG_DIRTY))
                cs->nr_dirty += nr;
            if (xas_get_mark(&xas, PAGECACHE_TAG_WRITEBACK))
                cs->nr_writeback += nr;
        }
        if (need_resched()) {
            xas_pause(&xas);
            rcu_read_unlock();
            cond_resched();
            rcu_read_lock();
        }
    }
    rcu_read_unlock();
}

} // namespace

long sys_cachestat(unsigned int fd, const cachestat_range *urange, cachestat *ucs, unsigned int flags)
{
    ::vorel::fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    long ret = 0;
    cachestat_range range;
    cachestat cs = {};
    inode *ino = file->f_inode;
    mnt_idmap *idmap = file->f_path.mnt ? file->f_path.mnt->mnt_idmap : &nop_mnt_idmap;
    if (copy_from_user(&range, urange, sizeof(range))) {
        ret = -EFAULT;
        goto out;
    }
    if (!(file->f_mode & FMODE_WRITE) && !inode_owner_or_capable(idmap, ino) &&
        inode_permission(idmap, ino, PERM_WRITE)) {
        ret = -EPERM;
        goto out;
    }
    if (flags) {
        ret = -EINVAL;
        goto out;
    }
    if (u64(range.off) >> PAGE_SHIFT <= MAX_INDEX && file->f_mapping) {
        pgoff_t first = pgoff_t(u64(range.off) >> PAGE_SHIFT);
        pgoff_t last = pgoff_t(~0ul);
        u64 end;
        if (range.len && !__builtin_add_overflow(u64(range.off), u64(range.len) - 1, &end))
            last = index_of(end);
        filemap_cachestat(file->f_mapping, first, last, &cs);
    }
    if (copy_to_user(ucs, &cs, sizeof(cs)))
        ret = -EFAULT;
out:
    fdput(f);
    return ret;
}

long sys_cachestat(const pt_regs *regs)
{
    return sys_cachestat(unsigned(regs->gpr[3]), reinterpret_cast<const cachestat_range *>(regs->gpr[4]),
                         reinterpret_cast<cachestat *>(regs->gpr[5]), unsigned(regs->gpr[6]));
}

// ---- Page-based forms of the folio operations -------------------------------------------------

void unlock_page(page *pg) { folio_unlock(page_folio(pg)); }
void end_page_writeback(page *pg) { folio_end_writeback(page_folio(pg)); }
void wait_on_page_writeback(page *pg) { folio_wait_writeback(page_folio(pg)); }
void mark_page_accessed(page *pg) { folio_mark_accessed(page_folio(pg)); }
void set_page_writeback(page *pg) { __folio_start_writeback(page_folio(pg), false); }
bool set_page_dirty(page *pg) { return folio_mark_dirty(page_folio(pg)); }
bool set_page_dirty_lock(page *pg) { return folio_mark_dirty_lock(page_folio(pg)); }
bool clear_page_dirty_for_io(page *pg) { return folio_clear_dirty_for_io(page_folio(pg)); }
bool redirty_page_for_writepage(writeback_control *wbc, page *pg)
{
    return folio_redirty_for_writepage(wbc, page_folio(pg));
}
int add_to_page_cache_lru(page *pg, address_space *mapping, pgoff_t index, gfp_t gfp)
{
    return filemap_add_folio(mapping, page_folio(pg), index, gfp);
}
page *pagecache_get_page(address_space *mapping, pgoff_t index, unsigned int fgp_flags, gfp_t gfp)
{
    folio *f = __filemap_get_folio_mpol(mapping, index, fgp_flags, gfp, nullptr);
    if (IS_ERR_OR_NULL(f))
        return nullptr;
    return folio_page(f, index & (folio_nr_pages(f) - 1));
}

} // namespace vorel
