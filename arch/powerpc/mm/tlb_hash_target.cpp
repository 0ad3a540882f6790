// Kernel TLB flushes on the console's hashed MMU.  The hash table caches the kernel page
// tables: a PTE with the hash-table bit may have an entry there, and a TLB entry.  Flushing a
// range walks the directory one page table (4 MiB) at a time and, for each PTE with the bit,
// clears the bit, removes the entry from its primary or secondary group and invalidates the
// TLB entry.  Interrupts are off meanwhile, so the hash-miss path cannot reload an entry
// half-way; the table and the page tables lie in block-translated low memory.
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/tlbflush.h>

// The physical address of the primary (secondary = 0) or secondary PTE group of (VSID, ea)
// (arch/powerpc/mm/hash_low.S).
extern "C" unsigned long flush_hash_group(unsigned long vsid, unsigned long ea, int secondary);

namespace vorel {

namespace {

constexpr u32 HPTE_V = 0x80000000;
constexpr u32 HPTE_H = 0x40;

// The kernel's context is 0: segment s has the VSID s x 0x111.
u32 kernel_vsid(unsigned long va) { return u32((va >> 28) * 0x111) & 0xffffff; }

void flush_hash_pages(unsigned long va, u32 *ptep, unsigned count)
{
    unsigned long flags = arch_local_irq_save();
    for (; count; count--, va += PAGE_SIZE, ptep++) {
        u32 pte = *ptep;
        if (!(pte & _PAGE_HASHPTE))
            continue;
        WRITE_ONCE(*ptep, pte & ~_PAGE_HASHPTE);
        u32 vsid = kernel_vsid(va);
        u32 w0 = HPTE_V | (vsid << 7) | ((va >> 22) & 0x3f);
        for (int secondary = 0; secondary < 2; secondary++) {
            auto *group = static_cast<volatile u32 *>(__va(flush_hash_group(vsid, va, secondary)));
            u32 want = w0 | (secondary ? HPTE_H : 0);
            int i = 0;
            while (i < 8 && group[2 * i] != want)
                i++;
            if (i < 8) {
                group[2 * i] = 0;
                break;
            }
        }
        ppc_sync();
        tlbie(u32(va));
        ppc_sync();
    }
    arch_local_irq_restore(flags);
}

} // namespace

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    start &= PAGE_MASK;
    while (start < end) {
        unsigned long next = (start + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 >= end - 1)
            next = end;
        u32 *pmd = pmd_off_k(start);
        if (!pmd_none(*pmd))
            flush_hash_pages(start, pte_offset_kernel(pmd, start), unsigned((next - start + PAGE_SIZE - 1) >> PAGE_SHIFT));
        if (next <= start)
            break;
        start = next;
    }
}

} // namespace vorel
