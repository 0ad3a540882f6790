// File areas and their page-table entries for host tests of the reverse map and of writeback:
// a shared or private area of an open file linked into an address space, and an entry for a
// page of a file folio installed as a fault would install it (a reference, the file map count,
// the address space's file counter).
#pragma once

#include <tests/shared/user_mm.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pgtable.h>
#include <vorel/rmap.h>

namespace file_pages {

// An area of pages pages at start for file page index pgoff.
inline vorel::vm_area_struct *file_area(user_mm &u, struct vorel::file *file, unsigned long start, unsigned long flags,
                                        unsigned long pgoff = 0, unsigned long pages = 4)
{
    using namespace vorel;
    vm_area_struct *vma = vm_area_alloc(&u.mm);
    vma->start = start;
    vma->end = start + pages * PAGE_SIZE;
    vma->flags = flags;
    vma->pgoff = pgoff;
    vma_set_page_prot(vma);
    vma->file = get_file(file);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(vma_link(&u.mm, vma), 0);
    mmap_write_unlock(&u.mm);
    return vma;
}

// The entry of addr in the area's address space (its table is made when missing).
inline vorel::u32 *entry_of(vorel::vm_area_struct *vma, unsigned long addr)
{
    using namespace vorel;
    u32 *pmd = pgd_offset(vma->mm, addr);
    EXPECT_EQ(pte_alloc(vma->mm, pmd), 0);
    return pte_offset_kernel(pmd, addr);
}

// Maps the first page of the file folio at addr with extra bits in the entry.
inline void map_file_page(vorel::vm_area_struct *vma, unsigned long addr, vorel::folio *f, vorel::u32 extra)
{
    using namespace vorel;
    u32 *pte = entry_of(vma, addr);
    folio_get(f);
    folio_add_file_rmap_pte(f, &f->p, vma);
    add_mm_counter(vma->mm, MM_FILEPAGES, 1);
    set_pte_at(vma->mm, addr, pte, pfn_pte(page_to_pfn(&f->p), vma->page_prot) | extra);
}

} // namespace file_pages
