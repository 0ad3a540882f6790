// The kernel's page tables: two levels, one directory word per 4 MiB holding the physical
// address of a page of 1024 PTEs (or 0), and the 32-bit PTE words of asm/layout.h.  The
// writers keep an entry's hash-table bit (an HTAB entry may exist until the next flush) and
// tell the TLB layer about every kernel entry they write (asm/tlbflush.h).
#pragma once

#include <asm/irqflags.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <asm/page.h>
#include <asm/tlbflush.h>
#include <vorel/compiler.h>

namespace vorel {

struct mm_struct;
struct vm_area_struct;
struct folio;

constexpr unsigned long PGDIR_SIZE = 1ul << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);

__always_inline u32 *pmd_off_k(unsigned long va) { return &swapper_pg_dir[va >> PGDIR_SHIFT]; }
__always_inline bool pmd_none(u32 pmd) { return pmd == 0; }
// A directory word that is not a page-table address.
__always_inline bool pmd_bad(u32 pmd) { return (pmd & ~PAGE_MASK) != 0; }
__always_inline u32 *pte_offset_kernel(const u32 *pmd, unsigned long va)
{
    return static_cast<u32 *>(__va(*pmd & PTE_RPN_MASK)) + ((va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

// Empty: nothing but the hash-table bit.
__always_inline bool pte_none(u32 pte) { return (pte & ~_PAGE_HASHPTE) == 0; }
__always_inline bool pte_present(u32 pte) { return pte & _PAGE_PRESENT; }
__always_inline unsigned long pte_pfn(u32 pte) { return pte >> PAGE_SHIFT; }
__always_inline u32 pfn_pte(unsigned long pfn, u32 prot) { return u32(pfn << PAGE_SHIFT) | prot; }
// Entries equal apart from the hash-table bit (which the hash path may set at any time).
__always_inline bool pte_same(u32 a, u32 b) { return ((a ^ b) & ~_PAGE_HASHPTE) == 0; }
__always_inline bool pte_write(u32 pte) { return pte & _PAGE_RW; }
__always_inline bool pte_dirty(u32 pte) { return pte & _PAGE_DIRTY; }
__always_inline bool pte_young(u32 pte) { return pte & _PAGE_ACCESSED; }
__always_inline bool pte_special(u32 pte) { return pte & _PAGE_SPECIAL; }
// Writable (with read), dirty, young; and back.
__always_inline u32 pte_mkwrite(u32 pte) { return pte | _PAGE_RW | _PAGE_READ; }
__always_inline u32 pte_mkdirty(u32 pte) { return pte | _PAGE_DIRTY; }
__always_inline u32 pte_mkyoung(u32 pte) { return pte | _PAGE_ACCESSED; }
__always_inline u32 pte_mkspecial(u32 pte) { return pte | _PAGE_SPECIAL; }
__always_inline u32 pte_wrprotect(u32 pte) { return pte & ~_PAGE_RW; }
__always_inline u32 pte_mkclean(u32 pte) { return pte & ~_PAGE_DIRTY; }
__always_inline u32 pte_mkold(u32 pte) { return pte & ~_PAGE_ACCESSED; }

// An atomic read-modify-write of an entry (interrupts off on the one processor); the old value.
__always_inline u32 pte_update(u32 *ptep, u32 clr, u32 set)
{
    unsigned long flags = arch_local_irq_save();
    u32 old = *ptep;
    WRITE_ONCE(*ptep, (old & ~clr) | set);
    arch_local_irq_restore(flags);
    return old;
}

// Writes a kernel entry: the new value without the hash-table bit, the old entry's kept.
__always_inline void set_pte_at(mm_struct *, unsigned long addr, u32 *ptep, u32 pte)
{
    WRITE_ONCE(*ptep, (pte & ~_PAGE_HASHPTE) | (*ptep & _PAGE_HASHPTE));
    kernel_pte_written(addr, pte);
}

// Clears a kernel entry but for its hash-table bit (no flush); the old value.
__always_inline u32 ptep_get_and_clear_kernel(unsigned long, u32 *ptep) { return pte_update(ptep, ~_PAGE_HASHPTE, 0); }

// PTE tables: one zeroed page each, typed and counted as a page table (kernel set: not charged
// to a memory cgroup); null when memory is exhausted.  The free drops the table's reference
// and, at the last, frees it: a kernel table at once, a user table that was marked active
// after a grace period.
struct page;
struct rcu_head;
u32 *pte_fragment_alloc(mm_struct *mm, int kernel);
void pte_fragment_free(u32 *table, int kernel);
void pte_free_now(rcu_head *head);
void pte_frag_destroy(void *frag);
void pagetable_free(page *p);
// The slab caches of page-table pieces, "pgtable-2^shift", objects of 4 << shift bytes.
struct kmem_cache;
constexpr unsigned MAX_PGTABLE_INDEX_SIZE = 15;
extern kmem_cache *pgtable_cache[MAX_PGTABLE_INDEX_SIZE + 1];
void pgtable_cache_add(unsigned shift);

// The protection of each combination of a VMA's read, write, execute and shared flags.
extern const u32 protection_map[16];
u32 vm_get_page_prot(unsigned long vm_flags);
// The folio a PTE maps, or null (no page descriptor, or a reserved page).
folio *maybe_pte_to_folio(u32 pte);
// The value to store for a new PTE: without the hash-table bit, and for an executable-capable
// user page whose instruction cache is not known clean, after flushing it.
u32 set_pte_filter(u32 pte, unsigned long addr);
// Store nr consecutive PTEs (one, for the second) mapping consecutive pages; each keeps the
// old entry's hash-table bit.
void set_ptes(mm_struct *mm, unsigned long addr, u32 *ptep, u32 pte, unsigned nr);
void set_pte_at_unchecked(mm_struct *mm, unsigned long addr, u32 *ptep, u32 pte);
// Adds entry's access, dirty, write, execute and read bits to the PTE and flushes the page;
// 0 when the PTE already equals entry (apart from the hash-table bit), else 1.
int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, u32 *ptep, u32 entry, int dirty);
// The PTE of ea in the directory, or null when its page table is missing (no huge pages).
u32 *__find_vorel_pte(u32 *pgdir, unsigned long ea, bool *is_thp, unsigned *hpage_shift);
// The current task's exception is an instruction fetch fault.
bool is_exec_fault();
// A mapping's protection for the frame: pages that are not RAM are uncached and guarded.
u32 __phys_mem_access_prot(unsigned long pfn, unsigned long size, u32 prot);
phys_addr_t vmalloc_to_phys(void *addr);

// The actions of change_page_attr.
enum : long {
    SET_MEMORY_RO,
    SET_MEMORY_RW,
    SET_MEMORY_NX,
    SET_MEMORY_X,
    SET_MEMORY_NP,
    SET_MEMORY_P,
    SET_MEMORY_ROX,
};
// Applies the action (passed as data) to one kernel PTE and flushes its page; 0.
int change_page_attr(u32 *ptep, unsigned long addr, void *data);
// The same over numpages pages from addr (rounded down) of the kernel's page tables; 0 or
// the error of the walk.
int change_memory_attr(unsigned long addr, int numpages, long action);

} // namespace vorel
