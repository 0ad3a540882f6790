// The atomic pools: memory mapped uncached at start-up from which a non-coherent device's
// coherent allocations are served when the caller cannot sleep.  Only the pool of the normal
// kernel zone exists here (there is no DMA or DMA32 zone), but the selection keeps all three
// slots.  Blocks come and go without locks (special-memory pools); a pool only grows, in the
// refill work item, when an allocation leaves less than the target free.
#define pr_fmt(fmt) "DMA: " fmt

#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/genalloc.h>
#include <vorel/gfp.h>
#include <vorel/cmdline.h>
#include <vorel/init.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/string.h>
#include <vorel/workqueue.h>

namespace vorel {

constinit size_t atomic_pool_size = 0;

namespace {

constinit gen_pool *atomic_pool_dma = nullptr;
constinit gen_pool *atomic_pool_dma32 = nullptr;
constinit gen_pool *atomic_pool_kernel = nullptr;
constinit work_item atomic_pool_work = {};

constexpr unsigned ATOMIC_POOL_MAX_ORDER = 10;
constexpr u32 PAGE_KERNEL_NC_GUARDED = 0x5ad; // read, write, dirty, accessed, uncached, guarded

int early_coherent_pool(char *p)
{
    atomic_pool_size = size_t(memparse(p, &p));
    return 0;
}
early_param("coherent_pool", early_coherent_pool);

int atomic_pool_expand(gen_pool *pool, size_t size, gfp_t gfp)
{
    unsigned order = dma_size_order(size);
    if (order > ATOMIC_POOL_MAX_ORDER)
        order = ATOMIC_POOL_MAX_ORDER;
    page *pg;
    for (;;) {
        pg = __alloc_pages_node_noprof(0, gfp | __GFP_NOWARN, order);
        if (pg)
            break;
        if (!order)
            return -ENOMEM;
        order--;
    }
    size_t chunk = PAGE_SIZE << order;
    arch_dma_prep_coherent(pg, chunk);
    void *addr = dma_common_contiguous_remap(pg, chunk, PAGE_KERNEL_NC_GUARDED);
    if (!addr) {
        __free_pages(pg, order);
        return -ENOMEM;
    }
    phys_addr_t phys = PFN_PHYS(page_to_pfn(pg));
    int ret = gen_pool_add_owner(pool, reinterpret_cast<unsigned long>(addr), phys, chunk, -1, nullptr);
    if (ret) {
        dma_common_free_remap(addr, chunk);
        __free_pages(pg, order);
        return ret;
    }
    return 0;
}

void atomic_pool_work_fn(work_item *)
{
    gen_pool *pool = atomic_pool_kernel;
    if (pool && gen_pool_avail(pool) < atomic_pool_size)
        atomic_pool_expand(pool, gen_pool_size(pool), GFP_KERNEL); // a failure leaves it as it was
}

gen_pool *first_of(gen_pool *a, gen_pool *b, gen_pool *c) { return a ? a : b ? b : c; }

// The pool to try after prev (null: the first) for allocation flags gfp.
gen_pool *dma_guess_pool(gen_pool *prev, gfp_t gfp)
{
    if (!prev) {
        if (gfp & __GFP_DMA)
            return first_of(atomic_pool_dma, atomic_pool_dma32, atomic_pool_kernel);
        if (gfp & __GFP_DMA32)
            return first_of(atomic_pool_dma32, atomic_pool_dma, atomic_pool_kernel);
        return first_of(atomic_pool_kernel, atomic_pool_dma32, atomic_pool_dma);
    }
    if (prev == atomic_pool_kernel)
        return atomic_pool_dma32 ? atomic_pool_dma32 : atomic_pool_dma;
    if (prev == atomic_pool_dma32)
        return atomic_pool_dma;
    return nullptr;
}

page *__dma_alloc_from_pool(device *dev, size_t size, gen_pool *pool, void **cpu, dma_phys_ok_fn phys_ok)
{
    unsigned long addr = gen_pool_alloc(pool, size);
    if (!addr)
        return nullptr;
    phys_addr_t phys = gen_pool_virt_to_phys(pool, addr);
    if (phys_ok && !phys_ok(dev, phys, size)) {
        gen_pool_free(pool, addr, size);
        return nullptr;
    }
    if (gen_pool_avail(pool) < atomic_pool_size)
        queue_work(system_wq, &atomic_pool_work);
    *cpu = reinterpret_cast<void *>(addr);
    dma_zero_uncached(*cpu, size);
    return pfn_to_page(phys >> PAGE_SHIFT);
}

} // namespace

gen_pool *dma_atomic_pool_kernel() { return atomic_pool_kernel; }

page *dma_alloc_from_pool(device *dev, size_t size, void **cpu, gfp_t gfp, dma_phys_ok_fn phys_ok)
{
    gen_pool *pool = nullptr;
    while ((pool = dma_guess_pool(pool, gfp))) {
        if (page *pg = __dma_alloc_from_pool(dev, size, pool, cpu, phys_ok))
            return pg;
    }
    if (!dma_guess_pool(nullptr, gfp))
        WARN(1, "Failed to get suitable pool for %s\n", dev_name(dev));
    else
        WARN(!(gfp & __GFP_NOWARN), "DMA pool exhausted for %s\n", dev_name(dev));
    return nullptr;
}

bool dma_free_from_pool(device *, void *cpu, size_t size)
{
    gen_pool *pool = nullptr;
    auto start = reinterpret_cast<unsigned long>(cpu);
    while ((pool = dma_guess_pool(pool, 0))) {
        if (!gen_pool_has_addr(pool, start, size))
            continue;
        gen_pool_free(pool, start, size);
        return true;
    }
    return false;
}

int dma_atomic_pool_init()
{
    if (!atomic_pool_size) {
        // 128 KiB per GiB of RAM, at most 4 MiB and at least 128 KiB.
        unsigned long pages = totalram_pages() / 8192;
        if (pages > 1024)
            pages = 1024;
        atomic_pool_size = pages * PAGE_SIZE;
        if (atomic_pool_size < 128 * 1024)
            atomic_pool_size = 128 * 1024;
    }
    INIT_WORK(&atomic_pool_work, atomic_pool_work_fn);
    if (!managed_zone(&contig_page_data.node_zones[ZONE_NORMAL]))
        return 0;
    gen_pool *pool = gen_pool_create(PAGE_SHIFT, -1);
    if (!pool)
        return -ENOMEM;
    gen_pool_set_algo(pool, gen_pool_first_fit_order_align, nullptr);
    gfp_t gfp = GFP_KERNEL;
    if (atomic_pool_expand(pool, atomic_pool_size, gfp)) {
        gen_pool_destroy(pool);
        pr_err("failed to allocate %zu KiB %pGg pool for atomic allocation\n", atomic_pool_size >> 10, &gfp);
        return -ENOMEM;
    }
    pr_info("preallocated %zu KiB %pGg pool for atomic allocations\n", gen_pool_size(pool) >> 10, &gfp);
    atomic_pool_kernel = pool;
    return 0;
}
postcore_initcall(dma_atomic_pool_init);

} // namespace vorel
