// Cache maintenance for DMA on the 750CL, whose data cache does not snoop device accesses.
// A buffer is maintained through its direct-map address, 32 bytes a line, then one sync.
#include <asm/cacheflush.h>
#include <asm/layout.h>
#include <asm/page_lines.h>
#include <asm/reg.h>
#include <vorel/bug.h>
#include <vorel/dma-mapping.h>
#include <vorel/mmzone.h>

namespace vorel {

namespace {
constexpr unsigned long L1_LINE = 32;
}

void __dma_sync_page(phys_addr_t phys, size_t size, dma_direction dir)
{
    unsigned long start = static_cast<unsigned long>(phys) + PAGE_OFFSET, end = start + size;
    switch (dir) {
    case DIR_BIDIRECTIONAL:
        flush_dcache_range(start, end);
        break;
    case DIR_TO_DEVICE:
        clean_dcache_range(start, end);
        break;
    case DIR_FROM_DEVICE:
        // A partial line may hold other data: write it back rather than discard it.
        if (((start | end) & (L1_LINE - 1)) == 0) {
            dcbi_range(start, end);
            ppc_sync();
        } else {
            flush_dcache_range(start, end);
        }
        break;
    case DIR_NONE:
        BUG();
    default:
        break;
    }
}

void arch_dma_prep_coherent(page *pg, size_t size)
{
    unsigned long start = reinterpret_cast<unsigned long>(page_address(pg));
    flush_dcache_range(start, start + size);
}

} // namespace vorel
