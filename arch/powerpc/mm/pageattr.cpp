// Changing the protection of page-mapped kernel memory: each PTE of the range is updated
// atomically and its page flushed, so the next access takes the new protection.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorel/bug.h>
#include <vorel/mm_types.h>
#include <vorel/pgtable.h>

namespace vorel {

int change_page_attr(u32 *ptep, unsigned long addr, void *data)
{
    long action = reinterpret_cast<long>(data);
    switch (action) {
    case SET_MEMORY_RO:
        pte_update(ptep, _PAGE_RW, 0);
        break;
    case SET_MEMORY_RW:
        pte_update(ptep, 0, _PAGE_RW | _PAGE_DIRTY);
        break;
    case SET_MEMORY_NX:
        pte_update(ptep, _PAGE_EXEC, 0);
        break;
    case SET_MEMORY_X:
        pte_update(ptep, 0, _PAGE_EXEC);
        break;
    case SET_MEMORY_NP:
        pte_update(ptep, _PAGE_PRESENT, 0);
        break;
    case SET_MEMORY_P:
        pte_update(ptep, 0, _PAGE_PRESENT);
        break;
    case SET_MEMORY_ROX:
        pte_update(ptep, _PAGE_RW, _PAGE_EXEC);
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    flush_tlb_kernel_range(addr & PAGE_MASK, (addr & PAGE_MASK) + PAGE_SIZE);
    return 0;
}

int change_memory_attr(unsigned long addr, int numpages, long action)
{
    if (numpages <= 0)
        return 0;
    unsigned long start = addr & PAGE_MASK;
    return apply_to_existing_page_range(&init_mm, start, static_cast<unsigned long>(numpages) * PAGE_SIZE, change_page_attr,
                                        reinterpret_cast<void *>(action));
}

} // namespace vorel
