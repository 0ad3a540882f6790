// Residency of pages: mincore reports, one byte per page of a range, whether the page is in
// memory (bit 0).  Mapped pages are resident; empty entries of file areas are answered from
// the page cache (a cached but unmapped page counts); swap entries from the swap cache.  Areas
// whose file the caller could neither write nor owns are reported resident throughout, so that
// the call tells nothing about other users' accesses to the file.
#include <asm/layout.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/pagewalk.h>
#include <vorel/pgtable.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/softleaf.h>
#include <vorel/string.h>
#include <vorel/swap.h>
#include <vorel/syscalls.h>
#include <vorel/uaccess.h>
#include <vorel/xarray.h>

namespace vorel {

namespace {

// The result bytes one pass fills: one page of them.
constexpr unsigned long MINCORE_BATCH = PAGE_SIZE;

// Whether the page a swap entry names is in memory.  An entry that names no swap slot
// (migration and the like) stands for a page in memory, except in a shmem mapping, whose value
// entries are only ever swap entries.
unsigned char mincore_swap(softleaf_t entry, bool shmem)
{
    if (!softleaf_is_swap(entry))
        return !shmem;
    // A shmem entry is not protected by a page-table lock: the device is pinned while it is
    // looked up.
    swap_info_struct *si = nullptr;
    if (shmem) {
        si = get_swap_device(entry);
        if (!si)
            return 0;
    }
    folio *f = swap_cache_get_folio(entry);
    if (shmem)
        put_swap_device(si);
    unsigned char present = 0;
    if (f) {
        present = folio_test_uptodate(f);
        folio_put(f);
    }
    return present;
}

// A page of a file's cache: its folio's up-to-date bit, a swapped shmem page by the swap rule.
unsigned char mincore_page(address_space *mapping, pgoff_t index)
{
    void *entry = filemap_get_entry(mapping, index);
    if (!entry)
        return 0;
    if (xa_is_value(entry))
        return shmem_mapping(mapping) ? mincore_swap(softleaf_t{u32(xa_to_value(entry))}, true) : 0;
    folio *f = static_cast<folio *>(entry);
    unsigned char present = folio_test_uptodate(f);
    folio_put(f);
    return present;
}

// Pages of [addr, end) without a mapped page: anonymous ones are not resident, file ones as
// their cache says.
void __mincore_unmapped_range(unsigned long addr, unsigned long end, vm_area_struct *vma, unsigned char *vec)
{
    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    if (vma && vma->file) {
        pgoff_t pgoff = vma->pgoff + ((addr - vma->start) >> PAGE_SHIFT);
        for (unsigned long i = 0; i < nr; i++)
            vec[i] = mincore_page(vma->file->f_mapping, pgoff + i);
    } else {
        memset(vec, 0, nr);
    }
}

int mincore_unmapped_range(unsigned long addr, unsigned long end, int, mm_walk *walk)
{
    auto *vec = static_cast<unsigned char *>(walk->private_);
    __mincore_unmapped_range(addr, end, walk->vma, vec);
    walk->private_ = vec + ((end - addr) >> PAGE_SHIFT);
    return 0;
}

int mincore_pte_range(u32 *pmd, unsigned long addr, unsigned long end, mm_walk *walk)
{
    auto *vec = static_cast<unsigned char *>(walk->private_);
    vm_area_struct *vma = walk->vma;
    spinlock_t *ptl;
    u32 *start_pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
    if (!start_pte) {
        walk->action = ACTION_AGAIN;
        return 0;
    }
    u32 *ptep = start_pte;
    for (; addr != end; ptep++, addr += PAGE_SIZE, vec++) {
        u32 pte = READ_ONCE(*ptep);
        softleaf_t entry = softleaf_from_pte(pte);
        // Empty (the hash bit alone counts as empty) or a marker: as a hole.
        if (pte_none(pte) || softleaf_is_marker(entry))
            __mincore_unmapped_range(addr, addr + PAGE_SIZE, vma, vec);
        else if (pte_present(pte))
            *vec = 1;
        else
            *vec = mincore_swap(entry, false);
    }
    pte_unmap_unlock(start_pte, ptl);
    walk->private_ = vec;
    walk->action = ACTION_CONTINUE;
    return 0;
}

// No huge pages exist on this system.
int mincore_hugetlb(u32 *, unsigned long, unsigned long, unsigned long, mm_walk *) { BUG(); }

constexpr mm_walk_ops mincore_walk_ops = {.pmd_entry = mincore_pte_range, .pte_hole = mincore_unmapped_range,
                                          .hugetlb_entry = mincore_hugetlb, .walk_lock = PGWALK_RDLOCK};

// Whether the caller may learn which pages of the area are cached: anonymous memory, and files
// it owns (or is capable over) or may write.
bool can_do_mincore(vm_area_struct *vma)
{
    if (vma_is_anonymous(vma))
        return true;
    if (!vma->file)
        return false;
    struct file *file = vma->file;
    inode *ino = file->f_inode;
    mnt_idmap *idmap = file->f_path.mnt ? file->f_path.mnt->mnt_idmap : &nop_mnt_idmap;
    return inode_owner_or_capable(idmap, ino) || inode_permission(idmap, ino, PERM_WRITE) == 0;
}

// Fills vec for up to pages pages from addr, within the area holding addr: the count filled,
// or -ENOMEM (no area there) or the walk's error.
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
    vm_area_struct *vma = vma_lookup(current->mm, addr);
    if (!vma)
        return -ENOMEM;
    unsigned long end = min(vma->end, addr + (pages << PAGE_SHIFT));
    if (!can_do_mincore(vma)) {
        unsigned long n = (end - addr) >> PAGE_SHIFT;
        memset(vec, 1, n);
        return long(n);
    }
    int err = walk_page_range(vma->mm, addr, end, &mincore_walk_ops, vec);
    if (err < 0)
        return err;
    return long((end - addr) >> PAGE_SHIFT);
}

} // namespace

long sys_mincore(unsigned long start, size_t len, unsigned char *vec)
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (len > user_addr_limit || start > user_addr_limit - len)
        return -ENOMEM;
    unsigned long pages = len >> PAGE_SHIFT;
    pages += (len & ~PAGE_MASK) != 0;
    if (!access_ok(vec, pages))
        return -EFAULT;
    auto *tmp = reinterpret_cast<unsigned char *>(__get_free_page(GFP_USER));
    if (!tmp)
        return -EAGAIN;
    mm_struct *mm = current->mm;
    long retval = 0;
    while (pages) {
        mmap_read_lock(mm);
        retval = do_mincore(start, min(pages, MINCORE_BATCH), tmp);
        mmap_read_unlock(mm);
        if (retval <= 0)
            break;
        if (copy_to_user(vec, tmp, (unsigned long)retval)) {
            retval = -EFAULT;
            break;
        }
        pages -= (unsigned long)retval;
        vec += retval;
        start += (unsigned long)retval << PAGE_SHIFT;
        retval = 0;
    }
    free_page(reinterpret_cast<unsigned long>(tmp));
    return retval;
}

long sys_mincore(const pt_regs *regs)
{
    return sys_mincore(regs->gpr[3], regs->gpr[4], reinterpret_cast<unsigned char *>(regs->gpr[5]));
}

} // namespace vorel
