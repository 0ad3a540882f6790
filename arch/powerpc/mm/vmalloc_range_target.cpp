// The console's vmalloc range: from 16 MiB above the end of the linear map, rounded down to
// 16 MiB, to the bottom of the I/O remaps (which early I/O mappings lower until the slab
// allocator runs).
#include <asm/layout.h>
#include <asm/mmu_32.h>

#include <vorel/vmalloc.h>

namespace vorel {

constexpr unsigned long VMALLOC_GAP = 0x1000000;

unsigned long vmalloc_range_start()
{
    unsigned long linear_end = PAGE_OFFSET + static_cast<unsigned long>(total_lowmem);
    return (linear_end + VMALLOC_GAP) & ~(VMALLOC_GAP - 1);
}

unsigned long vmalloc_range_end() { return ioremap_bottom; }

} // namespace vorel
