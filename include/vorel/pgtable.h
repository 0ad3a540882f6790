// Page-table access of the virtual-memory layer: the two levels as the generic code sees them
// (the p4d, pud and pmd levels folded into the directory, so a "pmd" is a pointer to a
// directory entry), mapping and locking a page of entries under RCU, allocating and installing
// page-table pages, entry updates with their hash-table and TLB side effects, the normal-page
// test with its bad-map report, and the resident-set counters of an address space
// (mm/memory.cpp, mm/pgtable-generic.cpp).
//
// A directory entry is 0 (no table), 1..0xfff (not present: no table, left alone), a table's
// physical address (low 12 bits clear), or bad (an address with low bits set): reported and
// cleared wherever a walk meets it, never followed.
#pragma once

#include <asm/pgtable.h>
#include <vorel/mm_types.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct folio;
struct page;

// ---- The levels ---------------------------------------------------------------------------

inline u32 *pgd_offset(mm_struct *mm, unsigned long addr) { return &mm->pgd[addr >> PGDIR_SHIFT]; }
// The folded levels: one entry serves as all of them, and "allocating" one always succeeds.
inline u32 *p4d_offset(u32 *pgd, unsigned long) { return pgd; }
inline u32 *pud_offset(u32 *p4d, unsigned long) { return p4d; }
inline u32 *pmd_offset(u32 *pud, unsigned long) { return pud; }
inline u32 *p4d_alloc(mm_struct *, u32 *pgd, unsigned long) { return pgd; }
inline u32 *pud_alloc(mm_struct *, u32 *p4d, unsigned long) { return p4d; }
inline u32 *pmd_alloc(mm_struct *, u32 *pud, unsigned long) { return pud; }

// Reports a bad entry ("%s:%d: bad pgd %08lx."); pmd_clear_bad also clears it.
void pgd_clear_bad(u32 *pgd);
void pmd_clear_bad(u32 *pmd);

// ---- Mapping a page of entries -------------------------------------------------------------

// The entry of addr in the table of the directory entry (read once; its value stored in
// *pmdvalp when given), inside an RCU read section that pte_unmap leaves; null (outside the
// section) when there is no table, after reporting and clearing a bad entry.
u32 *__pte_offset_map(u32 *pmd, unsigned long addr, u32 *pmdvalp);
inline u32 *pte_offset_map(u32 *pmd, unsigned long addr) { return __pte_offset_map(pmd, addr, nullptr); }
// The same, giving the page-table lock (not taken) for a reader, or also the directory value
// seen for a writer, who rechecks it after taking the lock.
u32 *pte_offset_map_ro_nolock(mm_struct *mm, u32 *pmd, unsigned long addr, spinlock_t **ptlp);
u32 *pte_offset_map_rw_nolock(mm_struct *mm, u32 *pmd, unsigned long addr, u32 *pmdvalp, spinlock_t **ptlp);
// The entry mapped with the page-table lock held (*ptlp), the directory entry rechecked under
// it; null when there is no table.
u32 *pte_offset_map_lock(mm_struct *mm, u32 *pmd, unsigned long addr, spinlock_t **ptlp);
inline spinlock_t *pte_lockptr(mm_struct *mm, u32 *) { return &mm->page_table_lock; }
inline void pte_unmap(u32 *) { rcu_read_unlock(); }
inline void pte_unmap_unlock(u32 *pte, spinlock_t *ptl)
{
    spin_unlock(ptl);
    pte_unmap(pte);
}

// ---- Tables -------------------------------------------------------------------------------

// Gives an empty user directory entry of mm a zeroed page table; 0 or -ENOMEM.  An entry
// filled meanwhile keeps its table (the new one is freed).
int __pte_alloc(mm_struct *mm, u32 *pmd);
// The same for the kernel's own tables (init_mm's lock, no byte count).
int __pte_alloc_kernel(u32 *pmd);
inline int pte_alloc(mm_struct *mm, u32 *pmd) { return !*pmd && __pte_alloc(mm, pmd); }
// Puts the user page table *table in mm's empty directory entry under the page-table lock,
// counting its bytes and setting *table to null; an entry filled meanwhile is left alone and
// *table stays.
void pmd_install(mm_struct *mm, u32 *pmd, u32 **table);
// The entry of addr, mapped and locked, its table allocated when missing; null without memory.
u32 *get_locked_pte(mm_struct *mm, unsigned long addr, spinlock_t **ptlp);
// The address space's page-table bytes.
inline void mm_inc_nr_ptes(mm_struct *mm) { atomic_long_add(long(PAGE_SIZE), &mm->pgtables_bytes); }
inline void mm_dec_nr_ptes(mm_struct *mm) { atomic_long_add(-long(PAGE_SIZE), &mm->pgtables_bytes); }
inline unsigned long mm_pgtables_bytes(const mm_struct *mm) { return (unsigned long)atomic_long_read(&mm->pgtables_bytes); }

// Calls fn on every entry of [addr, addr + size) of mm's tables (kernel tables of init_mm in
// place, user tables mapped and locked), with its address: the creating form allocates missing
// tables and visits every entry, the other skips missing tables and empty entries.  0, the
// first non-zero result of fn, -EINVAL (an empty or wrapping range) or -ENOMEM.
using pte_fn_t = int (*)(u32 *pte, unsigned long addr, void *data);
int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
int apply_to_existing_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);

// ---- Changing entries ---------------------------------------------------------------------

// Clears the entry but for its hash-table bit; the old value.
inline u32 ptep_get_and_clear(mm_struct *, unsigned long, u32 *ptep) { return pte_update(ptep, ~_PAGE_HASHPTE, 0); }
// Clears nr consecutive entries; the first old entry with the dirty and accessed bits of all
// the others.
u32 get_and_clear_full_ptes(u32 *ptep, unsigned nr);
// Clears the entry and flushes the page's translation; the old entry.
u32 ptep_clear_flush(vm_area_struct *vma, unsigned long addr, u32 *ptep);
// Makes the entry old, flushing its hash entry (when it may have one) and its TLB entry when
// it was young; 1 when it was young.
int ptep_clear_flush_young(vm_area_struct *vma, unsigned long addr, u32 *ptep);
// Removes the hash-table entry of the page the entry maps at addr.
void flush_hash_entry(mm_struct *mm, u32 *ptep, unsigned long addr);

// The run of entries from ptep (the first is pte, mapping a page of f) that map consecutive
// pages of f and differ only in their dirty, accessed and hash-table bits, at most max_nr.
unsigned folio_pte_batch(folio *f, u32 *ptep, u32 pte, unsigned max_nr);
// The run of swap entries from ptep (the first is pte) naming consecutive slots of one area,
// at most max_nr.
unsigned swap_pte_batch(u32 *ptep, unsigned max_nr, u32 pte);

// ---- Page lookups -------------------------------------------------------------------------

// The page descriptor behind a present entry, or null for special entries of raw-frame areas,
// the zero page, and (with a bad-map report) any other special entry or a frame without a
// descriptor.
page *vm_normal_page(vm_area_struct *vma, unsigned long addr, u32 pte);
folio *vm_normal_folio(vm_area_struct *vma, unsigned long addr, u32 pte);
// The rate-limited report of an entry that maps what it must not ("pte" for the level).
void print_bad_page_map(vm_area_struct *vma, unsigned long addr, u64 entry, page *pg, const char *level);
// Page-table walks of an area: nothing to bracket on this machine.
inline void vma_pgtable_walk_begin(vm_area_struct *) {}
inline void vma_pgtable_walk_end(vm_area_struct *) {}

// ---- Resident-set counters ----------------------------------------------------------------

// The counter of a folio: anonymous, else shared memory (swap-backed), else file.
unsigned mm_counter(folio *f);
unsigned mm_counter_file(folio *f);
void add_mm_counter(mm_struct *mm, unsigned member, long value);
inline void inc_mm_counter(mm_struct *mm, unsigned member) { add_mm_counter(mm, member, 1); }
inline void dec_mm_counter(mm_struct *mm, unsigned member) { add_mm_counter(mm, member, -1); }
s64 get_mm_counter(const mm_struct *mm, unsigned member);
// Adds the four deltas (MM_FILEPAGES ...), skipping zeros.
void add_mm_rss_vec(mm_struct *mm, const int *rss);
// Resident pages: file, anonymous and shared memory.
unsigned long get_mm_rss(const mm_struct *mm);
// Raises the address space's resident-size peak to its current size.
void update_hiwater_rss(mm_struct *mm);

} // namespace vorel
