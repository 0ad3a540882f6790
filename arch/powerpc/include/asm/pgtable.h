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

} // namespace vorel
