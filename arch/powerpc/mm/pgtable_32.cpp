// The kernel page directory and its early page tables: pages mapped before the slab caches
// exist take their page-table pages from boot memory; the two last directory entries (the
// fixmap and early I/O mappings, 0xff800000 up) point at static tables from the start.
#include <vorel/memblock.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <vorel/bug.h>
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

static u32 *pte_table(u32 pmd) { return reinterpret_cast<u32 *>((pmd & PTE_RPN_MASK) + PAGE_OFFSET); }

u32 *early_pte_alloc_kernel(u32 *pmdp, unsigned long va)
{
    if (!*pmdp) {
        void *page = early_alloc_pgtable(PAGE_SIZE);
        *pmdp = u32(reinterpret_cast<unsigned long>(page) - PAGE_OFFSET) | 1;
    }
    return pte_table(*pmdp) + ((va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

int map_kernel_page(unsigned long va, u64 pa, u32 prot)
{
    u32 *pmdp = &swapper_pg_dir[va >> PGDIR_SHIFT];
    u32 *ptep = early_pte_alloc_kernel(pmdp, va);
    BUG_ON((*ptep & (_PAGE_PRESENT | _PAGE_HASHPTE)) && prot);
    *ptep = (u32(pa) & PTE_RPN_MASK) | prot;
    return 0;
}

void early_ioremap_init()
{
    for (unsigned i = 0; i < 2; i++)
        swapper_pg_dir[PTRS_PER_PGD - 2 + i] =
            u32(reinterpret_cast<unsigned long>(early_fixmap_pagetable[i]) - PAGE_OFFSET) | 1;
    // early_ioremap_setup: the slots of the early I/O mappings are the fixmap's; nothing is
    // mapped in them until an early mapping is asked for.
}

// No kernel user-access protection is armed in this build.
void setup_kup() {}

} // namespace vorel
