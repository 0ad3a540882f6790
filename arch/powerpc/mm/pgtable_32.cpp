// The kernel page directory and its page tables.  A directory word holds the physical address of
// a page of 1024 PTEs, or 0.  Pages mapped before the slab caches exist take their page tables
// from boot memory, later ones from the page allocator; the two last directory entries (the
// fixmap and early I/O mappings, 0xff800000 up) point at static tables from the start.
#include <vorel/memblock.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorel/bug.h>
#include <vorel/early_ioremap.h>
#include <vorel/errno.h>
#include <vorel/mm_types.h>
#include <vorel/pgtable.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

extern "C" {
constinit u32 swapper_pg_dir[1024] __attribute__((aligned(4096))) = {};
}
static constinit u32 early_fixmap_pagetable[2][1024] __attribute__((aligned(4096))) = {};

void *early_alloc_pgtable(unsigned long size)
{
    return __memblock_alloc_or_panic(size, size, "early_alloc_pgtable");
}

u32 *early_pte_alloc_kernel(u32 *pmdp, unsigned long va)
{
    if (pmd_none(*pmdp)) {
        void *page = early_alloc_pgtable(PAGE_SIZE);
        *pmdp = u32(reinterpret_cast<unsigned long>(page) - PAGE_OFFSET);
    }
    return pte_offset_kernel(pmdp, va);
}

int map_kernel_page(unsigned long va, u64 pa, u32 prot)
{
    u32 *pmdp = pmd_off_k(va);
    u32 *ptep;
    if (slab_is_available()) {
        if (pmd_none(*pmdp) && __pte_alloc_kernel(pmdp))
            return -ENOMEM;
        ptep = pte_offset_kernel(pmdp, va);
    } else {
        ptep = early_pte_alloc_kernel(pmdp, va);
    }
    BUG_ON((*ptep & (_PAGE_PRESENT | _PAGE_HASHPTE)) && prot);
    set_ptes(&init_mm, va, ptep, (u32(pa) & PTE_RPN_MASK) | prot, 1);
    return 0;
}

void unmap_kernel_page(unsigned long va)
{
    u32 *pmdp = pmd_off_k(va);
    if (pmd_none(*pmdp))
        return;
    ptep_get_and_clear_kernel(va, pte_offset_kernel(pmdp, va));
    flush_tlb_kernel_range(va & PAGE_MASK, (va & PAGE_MASK) + PAGE_SIZE);
}

void early_ioremap_init()
{
    for (unsigned i = 0; i < 2; i++)
        swapper_pg_dir[PTRS_PER_PGD - 2 + i] = u32(reinterpret_cast<unsigned long>(early_fixmap_pagetable[i]) - PAGE_OFFSET);
    early_ioremap_setup();
}

// No kernel user-access protection is armed in this build.
void setup_kup() {}
void setup_kuep(bool) {}

} // namespace vorel
