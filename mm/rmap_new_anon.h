// The reverse map of a new anonymous folio (folio_add_new_anon_rmap), in line for the
// anonymous fault, where the folio's size and exclusivity are known; mm/rmap.cpp's exported
// function is the same steps.
#pragma once

#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/rmap.h>
#include <vorel/vmstat.h>

namespace vorel {

inline void set_anon_exclusive(page *pg) { pg->flags |= 1ul << PG_owner_2; }

inline unsigned long linear_page_index(const vm_area_struct *vma, unsigned long address)
{
    return ((address - vma->start) >> PAGE_SHIFT) + vma->pgoff;
}

// one_page: the caller knows the folio is a single page (the anonymous fault's).
__always_inline void folio_add_new_anon_rmap_inline(folio *f, vm_area_struct *vma, unsigned long address, unsigned flags,
                                                    bool one_page = false)
{
    bool exclusive = flags & RMAP_EXCLUSIVE;
    long nr = one_page ? 1 : long(folio_nr_pages(f));
    // A single page takes its swap-backed and anonymous-exclusive flags in one update of the
    // word: nothing maps the new folio yet, so the order of its stores is nobody's to see.
    if (one_page) {
        unsigned long set = exclusive ? 1ul << PG_owner_2 : 0;
        if (!(vma->flags & VM_DROPPABLE))
            set |= 1ul << PG_swapbacked;
        f->p.flags |= set;
    } else if (!(vma->flags & VM_DROPPABLE)) {
        __folio_set_swapbacked(f);
    }
    BUG_ON(!vma->anon);
    anon_vma *av = exclusive ? vma->anon : vma->anon->root;
    WRITE_ONCE(f->p.mapping, reinterpret_cast<void *>(uintptr_t(av) | PAGE_MAPPING_ANON));
    f->p.index = linear_page_index(vma, address);
    if (one_page) {
        atomic_set(&f->p._mapcount, 0);
    } else if (!folio_test_large(f)) {
        atomic_set(&f->p._mapcount, 0);
        if (exclusive)
            set_anon_exclusive(&f->p);
    } else {
        for (long i = 0; i < nr; i++) {
            atomic_set(&folio_page(f, i)->_mapcount, 0);
            if (exclusive)
                set_anon_exclusive(folio_page(f, i));
        }
        atomic_set(folio_large_mapcount_ptr(f), int(nr - 1));
        atomic_set(folio_nr_pages_mapped_ptr(f), int(nr));
    }
    // __mod_node_page_state in line (every fresh anonymous page comes here): the node's word
    // and the global one.
    pglist_data *pgdat = folio_pgdat(f);
    atomic_add(int(nr), &pgdat->vm_stat[NR_ANON_MAPPED]);
    atomic_add(int(nr), &vm_node_stat[NR_ANON_MAPPED]);
}

} // namespace vorel
