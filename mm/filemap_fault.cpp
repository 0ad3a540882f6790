// Faults on page-cache file mappings: the fault operation that finds or reads the folio of the
// faulting page (with the mmap readahead policies: read-around on misses while the file's miss
// count stays low, the exec window, sequential and random advice), fault-around over cached
// up-to-date neighbours without I/O, the write notification of shared writable mappings, and the
// mmap operations that install the table.
//
// The mmap lock is held for read on entry; a fault releases it only to wait for I/O, after
// pinning the area's file, and then returns VM_FAULT_RETRY_LATER so that the caller repeats the
// fault (marked retried: then it waits with the lock held).  invalidate_lock is taken shared
// whenever the fault may create or read a folio.
#include <asm/pgtable.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/pgtable.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/spinlock.h>
#include <vorel/vmstat.h>
#include <vorel/writeback.h>

namespace vorel {

namespace {

// Above this many misses a file gets no read-around; the count stops at ten times it.
constexpr unsigned MMAP_LOTSAMISS = 100;

pgoff_t size_pages(inode *host) { return pgoff_t(DIV_ROUND_UP(u64(i_size_read(host)), u64(PAGE_SIZE))); }

readahead_control fault_rac(vm_fault *vmf)
{
    struct file *file = vmf->vma->file;
    return readahead_control{file, file->f_mapping, &file->f_ra, pgoff_t(vmf->pgoff), 0, 0, false, false};
}

// On a miss: the window the area's advice and the miss count allow.
struct file *do_sync_mmap_readahead(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    file_ra_state *ra = &vma->file->f_ra;
    unsigned long vm_flags = vma->flags;
    struct file *fpin = nullptr;
    readahead_control rac = fault_rac(vmf);

    if ((vm_flags & VM_RAND_READ) && !(vm_flags & VM_EXEC))
        return fpin;
    if (!ra->ra_pages)
        return fpin;
    if (vm_flags & VM_SEQ_READ) {
        fpin = maybe_unlock_mmap_for_io(vmf, fpin);
        page_cache_sync_ra(&rac, ra->ra_pages);
        return fpin;
    }
    unsigned mmap_miss = READ_ONCE(ra->mmap_miss);
    if (mmap_miss < MMAP_LOTSAMISS * 10)
        WRITE_ONCE(ra->mmap_miss, (unsigned short)(++mmap_miss));
    if (mmap_miss > MMAP_LOTSAMISS)
        return fpin;

    pgoff_t index = pgoff_t(vmf->pgoff);
    ra->order = 0;
    if (vm_flags & VM_EXEC) {
        // Code is read where it is touched, never past the area: gaps between sections stay unread.
        pgoff_t area_first = pgoff_t(vma->pgoff);
        pgoff_t start = max(index, area_first);
        pgoff_t end = min(pgoff_t(start + ra->ra_pages), pgoff_t(area_first + vma_pages(vma)));
        ra->start = start;
        ra->size = end - start;
        ra->async_size = 0;
    } else {
        // Read-around: the window centred on the fault.
        long start = long(index) - long(ra->ra_pages / 2);
        ra->start = start > 0 ? pgoff_t(start) : 0;
        ra->size = ra->ra_pages;
        ra->async_size = ra->ra_pages / 4;
    }
    fpin = maybe_unlock_mmap_for_io(vmf, fpin);
    rac.index = ra->start;
    page_cache_ra_order(&rac, ra);
    return fpin;
}

// On a hit: a hit lowers the miss count, a marked folio starts the next window.
struct file *do_async_mmap_readahead(vm_fault *vmf, folio *f)
{
    vm_area_struct *vma = vmf->vma;
    file_ra_state *ra = &vma->file->f_ra;
    struct file *fpin = nullptr;
    if ((vma->flags & VM_RAND_READ) || !ra->ra_pages)
        return fpin;
    // A locked folio is being handled by another fault, which counted already.
    if (!folio_test_locked(f)) {
        unsigned mmap_miss = READ_ONCE(ra->mmap_miss);
        if (mmap_miss)
            WRITE_ONCE(ra->mmap_miss, (unsigned short)(mmap_miss - 1));
    }
    if (folio_test_readahead(f)) {
        readahead_control rac = fault_rac(vmf);
        fpin = maybe_unlock_mmap_for_io(vmf, fpin);
        page_cache_async_ra(&rac, f, ra->ra_pages);
    }
    return fpin;
}

// Locks the folio, releasing the mmap lock to wait when allowed: false when the fault must be
// retried (the mmap lock then released).
bool lock_folio_maybe_drop_mmap(vm_fault *vmf, folio *f, struct file **fpin)
{
    if (folio_trylock(f))
        return true;
    if (vmf->flags & FAULT_REQ_NO_WAIT)
        return false;
    *fpin = maybe_unlock_mmap_for_io(vmf, *fpin);
    if (vmf->flags & FAULT_REQ_KILLABLE) {
        if (__folio_lock_killable(f)) {
            if (!*fpin)
                mmap_read_unlock(vmf->vma->mm);
            return false;
        }
    } else {
        __folio_lock(f);
    }
    return true;
}

// An mlocked area whose entry was cleared only for a moment: another fault or a private copy
// may have filled it again, and no major fault is wanted then.
vm_fault_t filemap_fault_recheck_pte_none(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    if (!(vma->flags & VM_LOCKED) || !(vmf->flags & FAULT_REQ_ORIG_PTE_VALID))
        return 0;
    spinlock_t *ptl;
    u32 *ptep = pte_offset_map_ro_nolock(vma->mm, vmf->pmd, vmf->address, &ptl);
    if (!ptep)
        return VM_FAULT_NO_PAGE;
    vm_fault_t ret = 0;
    if (!pte_none(READ_ONCE(*ptep))) {
        ret = VM_FAULT_NO_PAGE;
    } else {
        spin_lock(ptl);
        if (!pte_none(*ptep))
            ret = VM_FAULT_NO_PAGE;
        spin_unlock(ptl);
    }
    pte_unmap(ptep);
    return ret;
}

// Fault-around's next folio up to end: referenced, locked, still in the mapping, up to date,
// unmarked and below the end of the file; null when none is left.
folio *next_uptodate_folio(xarray_cursor *xas, address_space *mapping, pgoff_t end_pgoff)
{
    for (void *entry = xas_find(xas, end_pgoff); entry; entry = xas_find(xas, end_pgoff)) {
        if (xas_retry(xas, entry) || xa_is_value(entry))
            continue;
        folio *f = static_cast<folio *>(entry);
        if (!folio_try_get(f))
            continue;
        if (folio_test_locked(f) || unlikely(f != xas_reload(xas)))
            goto skip;
        // A marked folio is left to the real fault, which starts the next window.
        if (!folio_test_uptodate(f) || folio_test_readahead(f))
            goto skip;
        if (!folio_trylock(f))
            goto skip;
        if (f->p.mapping != mapping || !folio_test_uptodate(f) || folio_index(f) >= size_pages(mapping->host))
            goto unlock;
        return f;
    unlock:
        folio_unlock(f);
    skip:
        folio_put(f);
    }
    return nullptr;
}

// Maps the pages [first, first + nr) of a folio from the table entry ptep (address addr on),
// in runs of empty entries; the caller's reference goes to the first mapped page.
vm_fault_t filemap_map_folio_range(vm_fault *vmf, folio *f, unsigned long first, unsigned long addr, u32 *ptep,
                                   unsigned long nr, unsigned long *rss, unsigned *hits)
{
    vm_fault_t ret = 0;
    unsigned long mapped = 0;
    bool counts = !folio_test_workingset(f);
    unsigned long run = 0;
    auto flush_run = [&](unsigned long end) {
        if (!run)
            return;
        unsigned long start = end - run;
        unsigned long run_addr = addr + start * PAGE_SIZE;
        vmf->pte = ptep + start;
        set_pte_range(vmf, f, folio_page(f, first + start), unsigned(run), run_addr);
        if (vmf->address >= run_addr && vmf->address < run_addr + run * PAGE_SIZE)
            ret = VM_FAULT_NO_PAGE;
        mapped += run;
        run = 0;
    };
    for (unsigned long i = 0; i < nr; i++) {
        if (counts)
            (*hits)++;
        if (pte_none(ptep[i])) {
            run++;
            continue;
        }
        flush_run(i);
    }
    flush_run(nr);
    vmf->pte = ptep;
    *rss += mapped;
    // The caller's reference serves the first page; each further page takes one more.
    if (mapped)
        folio_ref_add(f, int(mapped - 1));
    else
        folio_put(f);
    return ret;
}

} // namespace

struct file *maybe_unlock_mmap_for_io(vm_fault *vmf, struct file *fpin)
{
    if (fpin)
        return fpin;
    unsigned flags = vmf->flags;
    if ((flags & (FAULT_REQ_MAY_RETRY | FAULT_REQ_RETRIED)) == FAULT_REQ_MAY_RETRY && !(flags & FAULT_REQ_NO_WAIT)) {
        // The file must outlive the area, which may go once the lock is released.
        fpin = get_file(vmf->vma->file);
        mmap_read_unlock(vmf->vma->mm);
    }
    return fpin;
}

vm_fault_t __folio_lock_or_retry(folio *f, vm_fault *vmf)
{
    unsigned flags = vmf->flags;
    if ((flags & (FAULT_REQ_MAY_RETRY | FAULT_REQ_RETRIED)) == FAULT_REQ_MAY_RETRY) {
        if (flags & FAULT_REQ_NO_WAIT)
            return VM_FAULT_RETRY_LATER;
        mmap_read_unlock(vmf->vma->mm);
        if (folio_test_locked(f)) {
            if (flags & FAULT_REQ_KILLABLE)
                folio_wait_bit_killable(f, PG_locked);
            else
                folio_wait_bit(f, PG_locked);
        }
        return VM_FAULT_RETRY_LATER;
    }
    if (flags & FAULT_REQ_KILLABLE) {
        if (__folio_lock_killable(f)) {
            mmap_read_unlock(vmf->vma->mm);
            return VM_FAULT_RETRY_LATER;
        }
    } else {
        __folio_lock(f);
    }
    return 0;
}

vm_fault_t filemap_fault(vm_fault *vmf)
{
    struct file *file = vmf->vma->file;
    struct file *fpin = nullptr;
    address_space *mapping = file->f_mapping;
    inode *host = mapping->host;
    pgoff_t index = pgoff_t(vmf->pgoff);
    bool mapping_locked = false;
    vm_fault_t ret = 0;
    int error;
    folio *f;

    if (index >= size_pages(host))
        return VM_FAULT_BUS_ERROR;

    f = filemap_get_folio(mapping, index);
    if (!IS_ERR(f)) {
        if (!(vmf->flags & FAULT_REQ_RETRIED))
            fpin = do_async_mmap_readahead(vmf, f);
        if (!folio_test_uptodate(f)) {
            down_read(&mapping->invalidate_lock);
            mapping_locked = true;
        }
    } else {
        ret = filemap_fault_recheck_pte_none(vmf);
        if (unlikely(ret))
            return ret;
        count_vm_event(PGMAJFAULT);
        ret = VM_FAULT_MAJOR_IO;
        fpin = do_sync_mmap_readahead(vmf);
    retry_find:
        if (!mapping_locked) {
            down_read(&mapping->invalidate_lock);
            mapping_locked = true;
        }
        f = __filemap_get_folio(mapping, index, PCF_CREATE | PCF_FOR_MMAP, vmf->gfp_mask);
        if (IS_ERR(f)) {
            if (fpin)
                goto out_retry;
            up_read(&mapping->invalidate_lock);
            return VM_FAULT_OOM;
        }
    }

    if (!lock_folio_maybe_drop_mmap(vmf, f, &fpin))
        goto out_retry;
    // Truncated meanwhile.
    if (unlikely(f->p.mapping != mapping)) {
        folio_unlock(f);
        folio_put(f);
        goto retry_find;
    }
    if (unlikely(!folio_test_uptodate(f))) {
        // It was up to date a moment ago: read it again under the lock.
        if (!mapping_locked) {
            folio_unlock(f);
            folio_put(f);
            goto retry_find;
        }
        goto page_not_uptodate;
    }
    // The mmap lock is gone: the fault is repeated, finding the folio up to date.
    if (fpin) {
        folio_unlock(f);
        goto out_retry;
    }
    if (mapping_locked)
        up_read(&mapping->invalidate_lock);

    // A truncation may have run while the folio was unlocked.
    if (unlikely(index >= size_pages(host))) {
        folio_unlock(f);
        folio_put(f);
        return VM_FAULT_BUS_ERROR;
    }
    vmf->page = folio_page(f, index - folio_index(f));
    return ret | VM_FAULT_PAGE_LOCKED;

page_not_uptodate:
    fpin = maybe_unlock_mmap_for_io(vmf, fpin);
    error = filemap_read_folio(file, mapping->aops->read_folio, f);
    if (fpin)
        goto out_retry;
    folio_put(f);
    if (!error || error == FOLIO_RETRY_LOOKUP)
        goto retry_find;
    up_read(&mapping->invalidate_lock);
    return VM_FAULT_BUS_ERROR;

out_retry:
    if (!IS_ERR(f))
        folio_put(f);
    if (mapping_locked)
        up_read(&mapping->invalidate_lock);
    if (fpin)
        fput(fpin);
    return ret | VM_FAULT_RETRY_LATER;
}

vm_fault_t filemap_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff)
{
    vm_area_struct *vma = vmf->vma;
    struct file *file = vma->file;
    address_space *mapping = file->f_mapping;
    vm_fault_t ret = 0;
    unsigned long rss = 0;
    unsigned hits = 0;
    XA_STATE(xas, &mapping->page_array, pgoff_t(start_pgoff));

    rcu_read_lock();
    pgoff_t file_end = size_pages(mapping->host) - 1;
    if (end_pgoff > file_end)
        end_pgoff = file_end;
    folio *f = next_uptodate_folio(&xas, mapping, pgoff_t(end_pgoff));
    if (!f)
        goto out;
    {
        bool tmpfs = shmem_mapping(mapping);
        // A folio that holds the file's last page is mapped by the fault itself.
        if ((folio_index(f) + folio_nr_pages(f) <= file_end || tmpfs) && !*vmf->pmd && vmf->prealloc_pte)
            pmd_install(vma->mm, vmf->pmd, &vmf->prealloc_pte);

        unsigned long base_addr = vma->start + ((start_pgoff - vma->pgoff) << PAGE_SHIFT);
        u32 *base_pte = pte_offset_map_lock(vma->mm, vmf->pmd, base_addr, &vmf->ptl);
        if (!base_pte) {
            folio_unlock(f);
            folio_put(f);
            goto out;
        }
        unsigned counter = folio_test_swapbacked(f) ? unsigned(MM_SHMEMPAGES) : unsigned(MM_FILEPAGES);
        do {
            pgoff_t first = max(folio_index(f), pgoff_t(start_pgoff));
            pgoff_t last = min(pgoff_t(folio_index(f) + folio_nr_pages(f) - 1), pgoff_t(end_pgoff));
            unsigned long offset = first - start_pgoff;
            unsigned long addr = base_addr + offset * PAGE_SIZE;
            u32 *ptep = base_pte + offset;
            vmf->pte = ptep;
            if (folio_nr_pages(f) == 1) {
                if (!folio_test_workingset(f))
                    hits++;
                if (!pte_none(*ptep)) {
                    folio_put(f);
                } else {
                    if (vmf->address == addr)
                        ret |= VM_FAULT_NO_PAGE;
                    set_pte_range(vmf, f, &f->p, 1, addr);
                    rss++;
                }
            } else {
                unsigned long nr = folio_nr_pages(f);
                unsigned long fstart = vma->start + ((folio_index(f) - vma->pgoff) << PAGE_SHIFT);
                unsigned long fend = fstart + nr * PAGE_SIZE;
                bool whole = (folio_index(f) + nr <= file_end + 1ul || tmpfs) && folio_index(f) >= vma->pgoff &&
                             fstart >= vma->start && fend <= vma->end &&
                             (fstart >> PGDIR_SHIFT) == ((fend - 1) >> PGDIR_SHIFT) &&
                             (fstart >> PGDIR_SHIFT) == (base_addr >> PGDIR_SHIFT);
                if (whole) {
                    unsigned long back = first - folio_index(f);
                    ret |= filemap_map_folio_range(vmf, f, 0, addr - back * PAGE_SIZE, ptep - back, nr, &rss, &hits);
                } else {
                    ret |= filemap_map_folio_range(vmf, f, first - folio_index(f), addr, ptep, last - first + 1,
                                                   &rss, &hits);
                }
            }
            folio_unlock(f);
        } while ((f = next_uptodate_folio(&xas, mapping, pgoff_t(end_pgoff))) != nullptr);
        add_mm_counter(vma->mm, counter, long(rss));
        pte_unmap_unlock(base_pte, vmf->ptl);
        vmf->pte = nullptr;
    }
out:
    rcu_read_unlock();
    unsigned mmap_miss = READ_ONCE(file->f_ra.mmap_miss);
    WRITE_ONCE(file->f_ra.mmap_miss, (unsigned short)(hits >= mmap_miss ? 0 : mmap_miss - hits));
    return ret;
}

vm_fault_t filemap_page_mkwrite(vm_fault *vmf)
{
    address_space *mapping = vmf->vma->file->f_mapping;
    super_block *sb = mapping->host->i_sb;
    folio *f = page_folio(vmf->page);
    vm_fault_t ret = VM_FAULT_PAGE_LOCKED;

    sb_start_pagefault(sb);
    file_update_time(vmf->vma->file);
    folio_lock(f);
    if (f->p.mapping != mapping) {
        folio_unlock(f);
        ret = VM_FAULT_NO_PAGE;
        goto out;
    }
    // Dirty now, so that a freeze in progress writes it back and write-protects it again.
    folio_mark_dirty(f);
    folio_wait_stable(f);
out:
    sb_end_pagefault(sb);
    return ret;
}

constinit const vm_operations_struct filemap_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

namespace {

// Faults read the file through read_folio; a mapping made counts as an access.
int filemap_mmap_begin(struct file *file)
{
    address_space *mapping = file->f_mapping;
    if (!mapping->aops || !mapping->aops->read_folio)
        return -ENOEXEC;
    file_accessed(file);
    return 0;
}

} // namespace

int generic_file_mmap(struct file *file, vm_area_struct *vma)
{
    int err = filemap_mmap_begin(file);
    if (!err)
        vma->ops = &filemap_vm_ops;
    return err;
}

int generic_file_readonly_mmap(struct file *file, vm_area_struct *vma)
{
    if ((vma->flags & VM_SHARED) && (vma->flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(file, vma);
}

int generic_file_mmap_prepare(vm_area_desc *desc)
{
    int err = filemap_mmap_begin(desc->file);
    if (!err)
        desc->vm_ops = &filemap_vm_ops;
    return err;
}

int generic_file_readonly_mmap_prepare(vm_area_desc *desc)
{
    if ((desc->vm_flags & VM_SHARED) && (desc->vm_flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap_prepare(desc);
}

} // namespace vorel
