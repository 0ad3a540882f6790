// Virtually contiguous allocations.  No allocator maps pages in the vmalloc range yet, so a
// request fails and callers take their fallback (kvmalloc keeps to the slab and the page
// allocator); nothing is ever handed out from the range, so only a null pointer may be freed.
// The translation of a vmalloc or module address reads the kernel page tables.
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>

#include <vorel/vmalloc.h>

namespace vorel {

bool is_vmalloc_addr(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    return a >= vmalloc_range_start() && a < vmalloc_range_end();
}

bool is_vmalloc_or_module_addr(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    return is_vmalloc_addr(addr) || (a >= MODULES_VADDR && a < MODULES_END);
}

// The kernel page tables' entry for the address.
page *vmalloc_to_page(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    u32 pmd = swapper_pg_dir[a >> PGDIR_SHIFT] & PTE_RPN_MASK;
    if (!pmd)
        return nullptr;
    u32 pte = static_cast<const u32 *>(__va(pmd))[(a >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
    if (!(pte & _PAGE_PRESENT) || !pfn_valid(pte >> PAGE_SHIFT))
        return nullptr;
    return pfn_to_page(pte >> PAGE_SHIFT);
}

void *__vmalloc_node_range_noprof(unsigned long, unsigned long, unsigned long, unsigned long, gfp_t, u32,
                                  unsigned long, int, const void *)
{
    return nullptr;
}

void *vrealloc_node_align_noprof(const void *p, size_t, unsigned long, gfp_t, int)
{
    WARN_ON_ONCE(p != nullptr);
    return nullptr;
}

void *vmalloc_huge(unsigned long, gfp_t) { return nullptr; }

void vfree(const void *addr) { WARN_ON_ONCE(addr != nullptr); }

void vfree_atomic(const void *addr) { WARN_ON_ONCE(addr != nullptr); }

} // namespace vorel
