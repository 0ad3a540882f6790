// The page-table walker (mm/pagewalk.cpp): callbacks per level, per entry and per hole over the
// tables of an address range, of one area, of every area mapping a file range, or of the
// kernel's own tables; and the lookup of the folio mapped at one address with its page-table
// lock held.  The upper levels are folded into the directory: every level's callback gets the
// directory entry.
#pragma once

#include <vorel/spinlock_types.h>
#include <vorel/types.h>

namespace vorel {

struct mm_struct;
struct vm_area_struct;
struct address_space;
struct page;
struct folio;
struct mm_walk;

// What the caller of a walk holds, asserted when the walk starts.
enum page_walk_lock : int {
    PGWALK_RDLOCK = 0,        // the mmap lock, for reading at least
    PGWALK_WRLOCK = 1,        // the mmap lock for writing
    PGWALK_WRLOCK_VERIFY = 2, // the same
    PGWALK_NOLOCK = 3,        // nothing is enforced
};

// The callbacks; any may be null.  A non-zero result ends the walk with it.
struct mm_walk_ops {
    int (*pgd_entry)(u32 *pgd, unsigned long addr, unsigned long next, mm_walk *walk);
    int (*p4d_entry)(u32 *p4d, unsigned long addr, unsigned long next, mm_walk *walk);
    int (*pud_entry)(u32 *pud, unsigned long addr, unsigned long next, mm_walk *walk);
    int (*pmd_entry)(u32 *pmd, unsigned long addr, unsigned long next, mm_walk *walk);
    int (*pte_entry)(u32 *pte, unsigned long addr, unsigned long next, mm_walk *walk);
    // depth -1: outside any area; 0: no table under the directory entry.
    int (*pte_hole)(unsigned long addr, unsigned long next, int depth, mm_walk *walk);
    int (*hugetlb_entry)(u32 *pte, unsigned long hmask, unsigned long addr, unsigned long next, mm_walk *walk);
    // Per area: positive skips it, negative ends the walk, 0 walks it.
    int (*test_walk)(unsigned long addr, unsigned long next, mm_walk *walk);
    int (*pre_vma)(unsigned long start, unsigned long end, mm_walk *walk);
    void (*post_vma)(mm_walk *walk);
    // Called for each empty entry (a table is allocated where there is none): the value it
    // stores in *ptep is written into the table.
    int (*install_pte)(unsigned long addr, unsigned long next, u32 *ptep, mm_walk *walk);
    page_walk_lock walk_lock;
};

// What a callback asks of the walk after it returns (walk->action).
enum page_walk_action : int {
    ACTION_SUBTREE = 0,  // descend
    ACTION_CONTINUE = 1, // skip this entry's subtree
    ACTION_AGAIN = 2,    // walk this entry again
};

struct mm_walk {
    const mm_walk_ops *ops;
    mm_struct *mm;
    u32 *pgd;            // the directory walked (null: the address space's)
    vm_area_struct *vma; // the area walked, or null
    page_walk_action action;
    bool no_vma;         // a walk without areas (kernel tables, debug walks)
    void *private_;
};

// The walks: 0, the first non-zero callback result, or -EINVAL (start >= end, no address
// space, an install callback where none may be given, a range outside the area).
int walk_page_range(mm_struct *mm, unsigned long start, unsigned long end, const mm_walk_ops *ops, void *private_);
int walk_page_range_mm_unsafe(mm_struct *mm, unsigned long start, unsigned long end, const mm_walk_ops *ops,
                              void *private_);
int walk_page_range_vma(vm_area_struct *vma, unsigned long start, unsigned long end, const mm_walk_ops *ops,
                        void *private_);
int walk_page_range_vma_unsafe(vm_area_struct *vma, unsigned long start, unsigned long end, const mm_walk_ops *ops,
                               void *private_);
int walk_page_vma(vm_area_struct *vma, const mm_walk_ops *ops, void *private_);
// Every area of the file mapping pages [first_index, first_index + nr) (the caller holds its
// i_mmap_rwsem).
int walk_page_mapping(address_space *mapping, unsigned long first_index, unsigned long nr, const mm_walk_ops *ops,
                      void *private_);
// The kernel's tables (pgd null: the kernel directory); the first form requires init_mm's mmap
// lock.
int walk_kernel_page_table_range(unsigned long start, unsigned long end, const mm_walk_ops *ops, u32 *pgd,
                                 void *private_);
int walk_kernel_page_table_range_lockless(unsigned long start, unsigned long end, const mm_walk_ops *ops, u32 *pgd,
                                          void *private_);
// A walk without areas over mm's tables (or pgd), for reports; mmap lock held for writing.
int walk_page_range_debug(mm_struct *mm, unsigned long start, unsigned long end, const mm_walk_ops *ops, u32 *pgd,
                          void *private_);

// The folio mapped at an address (mmap lock held): its page (null for the zero page), the
// level (0, entries), the entry and its value, and the page-table lock, held until
// folio_walk_end.
constexpr unsigned FW_ZEROPAGE = 0x1; // the zero page's folio too
struct folio_walk {
    struct page *page;
    int level;
    u32 *ptep;
    u32 pte;
    spinlock_t *ptl;
};
folio *folio_walk_start(folio_walk *fw, vm_area_struct *vma, unsigned long addr, unsigned flags);
void folio_walk_end(folio_walk *fw, vm_area_struct *vma);

} // namespace vorel
