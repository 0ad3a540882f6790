// DMA mapping on a processor whose data cache does not snoop device accesses (kernel/dma/).
// There is no I/O memory management unit: a bus address is the physical address plus the
// device's bus_offset.  Streaming mappings keep devices coherent by cache-line maintenance when
// a buffer changes hands; coherent buffers get an uncached kernel mapping, come from the
// device's own coherent area, or, for callers that cannot sleep, from the atomic pools.
#pragma once

#include <vorel/gfp.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct device;
struct page;
struct scatterlist;
struct sg_table;
struct reserved_mem;
struct vm_area_struct;

// The address a failed mapping returns (a mapping that would produce it fails too).
constexpr dma_addr_t DMA_ADDR_INVALID = 0xffffffff;

// Who owns a streaming buffer next.
enum dma_direction : int {
    DIR_BIDIRECTIONAL = 0,
    DIR_TO_DEVICE = 1,
    DIR_FROM_DEVICE = 2,
    DIR_NONE = 3,
};

// Attribute bits; others have no effect.
constexpr unsigned long DMAF_NO_CPU_MAPPING = 0x10; // a coherent allocation returns its page descriptor
constexpr unsigned long DMAF_SKIP_SYNC = 0x20;      // no cache maintenance on map and unmap
constexpr unsigned long DMAF_SINGLE_PAGES = 0x80;   // the one bit dma_alloc_noncontiguous takes
constexpr unsigned long DMAF_NO_WARN = 0x100;       // a coherent allocation fails silently
constexpr unsigned long DMAF_MMIO = 0x400;          // device memory: no offset, no RAM bound, no maintenance
constexpr unsigned long DMAF_COHERENT_ONLY = 0x1000; // refused for a non-coherent device
constexpr unsigned long DMAF_ALWAYS_FAILS = 0x2000;  // streaming and table mappings with it fail

constexpr u64 DMA_BIT_MASK(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// A translated window of the bus; an array ends with a record shorter than a page.
struct dma_bus_range {
    u32 cpu_base;
    u32 bus_base;
    u64 length;
};
static_assert(sizeof(dma_bus_range) == 16);

// A device's own coherent memory: a physical region carved page by page with a bitmap.
struct dma_coherent_area {
    void *virt_start;
    u32 bus_start;
    u32 first_frame;
    s32 page_count;
    unsigned long *used_map;
    spinlock_t lock;
    bool bus_from_phys; // bus addresses follow from the physical ones plus bus_offset
};

// The smallest order of pages that holds size bytes.
inline unsigned dma_size_order(size_t size)
{
    size_t pages = (size + 4095) >> 12;
    return pages > 1 ? unsigned(64 - __builtin_clzll(u64(pages - 1))) : 0;
}
// The highest bus address the device reaches: min-not-zero(mask, bus_limit).
inline u64 dma_min_not_zero(u64 a, u64 b) { return !a ? b : !b ? a : a < b ? a : b; }

// ---- Streaming mappings ----------------------------------------------------------------------

dma_addr_t dma_map_phys(device *dev, phys_addr_t phys, size_t size, dma_direction dir, unsigned long attrs);
void dma_unmap_phys(device *dev, dma_addr_t bus, size_t size, dma_direction dir, unsigned long attrs);
dma_addr_t dma_map_page_attrs(device *dev, page *pg, size_t offset, size_t size, dma_direction dir,
                              unsigned long attrs);
void dma_unmap_page_attrs(device *dev, dma_addr_t bus, size_t size, dma_direction dir, unsigned long attrs);
dma_addr_t dma_map_resource(device *dev, phys_addr_t phys, size_t size, dma_direction dir, unsigned long attrs);
void dma_unmap_resource(device *dev, dma_addr_t bus, size_t size, dma_direction dir, unsigned long attrs);
void __dma_sync_single_for_cpu(device *dev, dma_addr_t bus, size_t size, dma_direction dir);
void __dma_sync_single_for_device(device *dev, dma_addr_t bus, size_t size, dma_direction dir);
inline bool dma_mapping_error(device *, dma_addr_t bus) { return bus == DMA_ADDR_INVALID; }

// ---- Scatterlists ----------------------------------------------------------------------------

// Entries mapped (nents) or a negative error; dma_map_sg_attrs gives 0 for an error.
int __dma_map_sg_attrs(device *dev, scatterlist *sgl, int nents, dma_direction dir, unsigned long attrs);
unsigned int dma_map_sg_attrs(device *dev, scatterlist *sgl, int nents, dma_direction dir, unsigned long attrs);
int dma_map_sgtable(device *dev, sg_table *sgt, dma_direction dir, unsigned long attrs);
void dma_unmap_sg_attrs(device *dev, scatterlist *sgl, int nents, dma_direction dir, unsigned long attrs);
void __dma_sync_sg_for_cpu(device *dev, scatterlist *sgl, int nents, dma_direction dir);
void __dma_sync_sg_for_device(device *dev, scatterlist *sgl, int nents, dma_direction dir);

// ---- Allocation ------------------------------------------------------------------------------

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(device *dev, size_t size, void *cpu, dma_addr_t bus, unsigned long attrs);
inline void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *bus, gfp_t gfp)
{
    return dma_alloc_attrs(dev, size, bus, gfp, 0);
}
inline void dma_free_coherent(device *dev, size_t size, void *cpu, dma_addr_t bus)
{
    dma_free_attrs(dev, size, cpu, bus, 0);
}
// Device-managed coherent buffers: freed when the device's resources are released.
struct dmam_record {
    size_t size;
    void *cpu;
    dma_addr_t bus;
    unsigned long attrs;
};
static_assert(sizeof(dmam_record) == 16);
void *dmam_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_t gfp, unsigned long attrs);
void dmam_free_coherent(device *dev, size_t size, void *cpu, dma_addr_t bus);
void dmam_release(device *dev, void *res);
int dmam_match(device *dev, void *res, void *match_data);

page *__dma_alloc_pages(device *dev, size_t size, dma_addr_t *bus, dma_direction dir, gfp_t gfp);
inline page *dma_alloc_pages(device *dev, size_t size, dma_addr_t *bus, dma_direction dir, gfp_t gfp)
{
    return __dma_alloc_pages(dev, size, bus, dir, gfp);
}
void dma_free_pages(device *dev, size_t size, page *pg, dma_addr_t bus, dma_direction dir);
sg_table *dma_alloc_noncontiguous(device *dev, size_t size, dma_direction dir, gfp_t gfp, unsigned long attrs);
void dma_free_noncontiguous(device *dev, size_t size, sg_table *sgt, dma_direction dir);
void *dma_vmap_noncontiguous(device *dev, size_t size, sg_table *sgt);
inline void dma_vunmap_noncontiguous(device *, void *) {}
int dma_get_sgtable_attrs(device *dev, sg_table *sgt, void *cpu, dma_addr_t bus, size_t size, unsigned long attrs);
inline bool dma_can_mmap(device *) { return true; }
// User mappings of DMA buffers (raw frames over the area from its page offset): 0, -ENXIO when
// the area reaches past the buffer, or remap_pfn_range's error.  dma_mmap_attrs maps a
// coherent buffer uncached for a non-coherent device.
int dma_mmap_attrs(device *dev, vm_area_struct *vma, void *cpu, dma_addr_t bus, size_t size, unsigned long attrs);
int dma_mmap_pages(device *dev, vm_area_struct *vma, size_t size, page *pg);
int dma_mmap_noncontiguous(device *dev, vm_area_struct *vma, size_t size, sg_table *sgt);

// ---- Masks and queries -----------------------------------------------------------------------

int dma_set_mask(device *dev, u64 mask);
int dma_set_coherent_mask(device *dev, u64 mask);
u64 dma_get_required_mask(device *dev);
bool dma_addressing_limited(device *dev);
inline size_t dma_max_mapping_size(device *) { return ~size_t(0); }
inline size_t dma_opt_mapping_size(device *) { return ~size_t(0); }
inline unsigned long dma_get_merge_boundary(device *) { return 0; }
inline bool dma_pci_p2pdma_supported(device *) { return true; }
bool dma_need_unmap(device *dev);
bool __dma_need_sync(device *dev, dma_addr_t bus);
int dma_direct_set_offset(device *dev, phys_addr_t cpu_start, dma_addr_t bus_start, u64 size);

// ---- The direct path -------------------------------------------------------------------------

void *dma_direct_alloc(device *dev, size_t size, dma_addr_t *bus, gfp_t gfp, unsigned long attrs);
void dma_direct_free(device *dev, size_t size, void *cpu, dma_addr_t bus, unsigned long attrs);
page *dma_direct_alloc_pages(device *dev, size_t size, dma_addr_t *bus, dma_direction dir, gfp_t gfp);
void dma_direct_free_pages(device *dev, size_t size, page *pg, dma_addr_t bus, dma_direction dir);
int dma_direct_get_sgtable(device *dev, sg_table *sgt, void *cpu, dma_addr_t bus, size_t size, unsigned long attrs);
int dma_direct_mmap(device *dev, vm_area_struct *vma, void *cpu, dma_addr_t bus, size_t size, unsigned long attrs);
bool dma_direct_supported(device *dev, u64 mask);
u64 dma_direct_get_required_mask(device *dev);
bool dma_direct_all_ram_mapped(device *dev);
bool dma_coherent_ok(device *dev, phys_addr_t phys, size_t size);
// The kernel protection made uncached for a non-coherent device.
u32 dma_pgprot(device *dev, u32 prot, unsigned long attrs);

// ---- Processor hooks (arch/powerpc/mm/dma-noncoherent.cpp) -----------------------------------

// Cache maintenance of [phys, phys + size) in its direct map for a change of owner.
void __dma_sync_page(phys_addr_t phys, size_t size, dma_direction dir);
inline void arch_sync_dma_for_device(phys_addr_t phys, size_t size, dma_direction dir)
{
    __dma_sync_page(phys, size, dir);
}
inline void arch_sync_dma_for_cpu(phys_addr_t phys, size_t size, dma_direction dir) { __dma_sync_page(phys, size, dir); }
// Writes back and drops the cached alias of size bytes of the pages before an uncached remap.
void arch_dma_prep_coherent(page *pg, size_t size);

// ---- Device coherent areas (kernel/dma/coherent.cpp) -----------------------------------------

int dma_declare_coherent_memory(device *dev, phys_addr_t phys, dma_addr_t bus, size_t size);
void dma_release_coherent_memory(device *dev);
int dma_alloc_from_dev_coherent(device *dev, size_t size, dma_addr_t *bus, void **cpu);
int dma_release_from_dev_coherent(device *dev, int order, void *cpu);
// 1 when [cpu, cpu + size) lies in the device's area (*ret: the mapping's result), else 0.
int dma_mmap_from_dev_coherent(device *dev, vm_area_struct *vma, void *cpu, size_t size, int *ret);
// The "shared-dma-pool" reserved-memory type's set-up, device attach and detach.
int rmem_dma_setup(unsigned long node, reserved_mem *rmem);
int rmem_dma_device_init(reserved_mem *rmem, device *dev);
void rmem_dma_device_release(reserved_mem *rmem, device *dev);

// ---- Atomic pools (kernel/dma/pool.cpp) ------------------------------------------------------

using dma_phys_ok_fn = bool (*)(device *dev, phys_addr_t phys, size_t size);
page *dma_alloc_from_pool(device *dev, size_t size, void **cpu, gfp_t gfp, dma_phys_ok_fn phys_ok);
bool dma_free_from_pool(device *dev, void *cpu, size_t size);
// The target free size of a pool, from "coherent_pool" or computed at start-up.
extern size_t atomic_pool_size;
int dma_atomic_pool_init();
struct gen_pool;
// The pool of the normal kernel zone, or null.
gen_pool *dma_atomic_pool_kernel();

// ---- Uncached remapping (kernel/dma/remap.cpp) -----------------------------------------------

void *dma_common_contiguous_remap(page *pg, size_t size, u32 prot);
void *dma_common_pages_remap(page **pages, size_t size, u32 prot);
page **dma_common_find_pages(void *cpu);
void dma_common_free_remap(void *cpu, size_t size);
// Zeroes memory that may be mapped cache-inhibited with plain stores: the processor's
// line-zeroing instruction, which memset uses for whole lines, faults on such memory.
void dma_zero_uncached(void *cpu, size_t size);

} // namespace vorel
