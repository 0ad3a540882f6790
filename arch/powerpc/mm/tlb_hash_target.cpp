// Kernel TLB flushes on the console's hashed MMU.  The hash table caches the kernel page
// tables: a PTE with the hash-table bit may have an entry there, and a TLB entry.  Flushing a
// range walks the directory one page table (4 MiB) at a time and, for each PTE with the bit,
// clears the bit, removes the entry from its primary or secondary group and invalidates the
// TLB entry.  Interrupts are off meanwhile, so the hash-miss path cannot reload an entry
// half-way; the table and the page tables lie in block-translated low memory.
#include <asm/irqflags.h>
#include <asm/mmu_cache.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/tlbflush.h>
#include <asm/ptrace.h>
#include <vorel/maple_tree.h>
#include <vorel/mm_types.h>
#include <vorel/mmu_gather.h>
#include <vorel/sched.h>

// The physical address of the primary (secondary = 0) or secondary PTE group of (VSID, ea)
// (arch/powerpc/mm/hash_low.S).
extern "C" unsigned long flush_hash_group(unsigned long vsid, unsigned long ea, int secondary);

namespace vorel {

namespace {

constexpr u32 HPTE_V = 0x80000000;
constexpr u32 HPTE_H = 0x40;

} // namespace

// The VSID of va's segment in context ctx.
static u32 context_vsid(unsigned long ctx, unsigned long va)
{
    return u32(ctx * CONTEXT_VSID_STEP + (va >> 28) * SEGMENT_VSID_STEP) & 0xffffff;
}

void flush_hash_pages(unsigned long ctx, unsigned long va, u32 pmd, unsigned count)
{
    unsigned long flags = arch_local_irq_save();
    u32 *ptep = static_cast<u32 *>(__va(pmd & PAGE_MASK)) + ((va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
    for (; count; count--, va += PAGE_SIZE, ptep++) {
        u32 pte = *ptep;
        if (!(pte & _PAGE_HASHPTE))
            continue;
        WRITE_ONCE(*ptep, pte & ~_PAGE_HASHPTE);
        u32 vsid = context_vsid(ctx, va);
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

// The 750's TLBs have 64 congruence classes (EA bits 12-17): one tlbie per class.
void _tlbia()
{
    ppc_sync();
    for (unsigned cls = 0; cls < 64; cls++)
        tlbie(u32(PAGE_OFFSET + cls * PAGE_SIZE));
    ppc_sync();
}

void hash__flush_range(mm_struct *mm, unsigned long start, unsigned long end)
{
    start &= PAGE_MASK;
    if (start >= end)
        return;
    unsigned long ctx = static_cast<unsigned long>(mm->context.id);
    u32 *dir = mm->pgd;
    while (start < end) {
        unsigned long next = (start + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 >= end - 1)
            next = end;
        u32 pmd = dir[start >> PGDIR_SHIFT];
        if (pmd)
            flush_hash_pages(ctx, start, pmd, unsigned((next - start + PAGE_SIZE - 1) >> PAGE_SHIFT));
        if (next <= start)
            break;
        start = next;
    }
}

void hash__flush_tlb_page(mm_struct *mm, unsigned long addr)
{
    if (addr >= user_addr_limit)
        mm = &init_mm;
    u32 pmd = mm->pgd[addr >> PGDIR_SHIFT];
    if (pmd)
        flush_hash_pages(static_cast<unsigned long>(mm->context.id), addr & PAGE_MASK, pmd, 1);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end) { hash__flush_range(&init_mm, start, end); }

void hash__flush_tlb_mm(mm_struct *mm)
{
    unsigned long index = 0;
    for (void *e = mt_find(&mm->mm_mt, &index, ~0ul); e; e = mt_find_after(&mm->mm_mt, &index, ~0ul)) {
        auto *vma = static_cast<vm_area_struct *>(e);
        hash__flush_range(mm, vma->start, vma->end);
    }
}

void hash__flush_gather(mmu_gather *tlb)
{
    if (tlb->fullmm() || tlb->need_flush_all())
        hash__flush_tlb_mm(tlb->mm);
    else
        hash__flush_range(tlb->mm, tlb->start, tlb->end);
}

// A fault has just set the PTE of a user page: load its hash-table entry now, so the access
// the fault handler returns to finds it instead of missing once more.
void __update_mmu_cache(vm_area_struct *vma, unsigned long address, u32 *ptep)
{
    update_mmu_cache_inline(vma, address, ptep);
}

} // namespace vorel
