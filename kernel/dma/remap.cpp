// Uncached kernel mappings of pages for coherent DMA: virtual areas flagged VM_DMA_COHERENT,
// made by the direct allocator and the atomic pools.
#include <vorel/dma-mapping.h>
#include <vorel/bug.h>
#include <vorel/mm.h>
#include <vorel/pfn.h>
#include <vorel/slab.h>
#include <vorel/vmalloc.h>

namespace vorel {

// Gives pages one contiguous kernel address range, flagged VM_DMA_COHERENT so that the lookup and
// free calls can tell it from other areas. One form records the caller's page array in the area;
// the other builds a temporary array from consecutive pages. Uncached memory is cleared by a
// routine of its own.
void *dma_common_pages_remap(page **pages, size_t size, u32 prot)
{
    // The area keeps the caller's page array.
    void *cpu = vmap(pages, unsigned(PAGE_ALIGN(size) >> PAGE_SHIFT), VM_DMA_COHERENT, prot);
    if (cpu)
        find_vm_area(cpu)->pages = pages;
    return cpu;
}

void *dma_common_contiguous_remap(page *pg, size_t size, u32 prot)
{
    unsigned count = unsigned(PAGE_ALIGN(size) >> PAGE_SHIFT);
    auto **pages = static_cast<page **>(__kvmalloc_node_noprof(count * sizeof(page *), 1, GFP_KERNEL, -1));
    if (!pages)
        return nullptr;
    for (unsigned i = 0; i < count; i++)
        pages[i] = pg + i;
    void *cpu = vmap(pages, count, VM_DMA_COHERENT, prot);
    // The array is needed only during vmap, so it is freed on success and failure alike.
    kvfree(pages);
    return cpu;
}

page **dma_common_find_pages(void *cpu)
{
    vm_area *area = find_vm_area(cpu);
    if (!area || !(area->flags & VM_DMA_COHERENT))
        return nullptr;
    WARN(area->flags != VM_DMA_COHERENT, "unexpected flags in area: %p\n", cpu);
    return area->pages;
}

void dma_common_free_remap(void *cpu, size_t)
{
    vm_area *area = find_vm_area(cpu);
    if (!area || !(area->flags & VM_DMA_COHERENT)) {
        WARN(1, "trying to free invalid coherent area: %p\n", cpu);
        return;
    }
    vunmap(cpu);
}

void dma_zero_uncached(void *cpu, size_t size)
{
    // Volatile keeps the loops from becoming a memset call. An address ending in 1 with size 8
    // takes three bytes, one word, one byte.
    auto *b = static_cast<volatile u8 *>(cpu);
    for (; size && (reinterpret_cast<uintptr_t>(b) & 3); size--)
        *b++ = 0;
    auto *w = reinterpret_cast<volatile u32 *>(const_cast<u8 *>(b));
    for (; size >= 4; size -= 4)
        *w++ = 0;
    b = reinterpret_cast<volatile u8 *>(w);
    for (; size; size--)
        *b++ = 0;
}

} // namespace vorel
