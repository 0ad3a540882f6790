// Pool-backed scatterlist tables: blocks of 8 to 128 entries from five slab caches, each behind
// a mempool of two elements, so that chained tables for I/O can be built with GFP_ATOMIC and
// still make progress when the slab cannot give memory.
#include <vorel/scatterlist.h>

#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/mempool.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

constexpr int SG_MEMPOOL_NR = 5;
constexpr int SG_MEMPOOL_SIZE = 2;

struct sg_pool {
    unsigned int size;
    const char *name;
    kmem_cache *slab;
    mempool *pool;
};

constinit sg_pool sg_pools[SG_MEMPOOL_NR] = {
    {8, "sgpool-8", nullptr, nullptr},   {16, "sgpool-16", nullptr, nullptr}, {32, "sgpool-32", nullptr, nullptr},
    {64, "sgpool-64", nullptr, nullptr}, {128, "sgpool-128", nullptr, nullptr},
};
static_assert(SG_CHUNK_SIZE == 128);

// 0 for up to 8 entries, else ceil(log2 n) - 3.
unsigned int sg_pool_index(unsigned int nents)
{
    BUG_ON(nents > SG_CHUNK_SIZE);
    if (nents <= 8)
        return 0;
    return unsigned(fls(nents - 1)) - 3;
}

void sg_pool_destroy_all()
{
    for (auto &sgp : sg_pools) {
        mempool_destroy(sgp.pool);
        sgp.pool = nullptr;
        kmem_cache_destroy(sgp.slab);
        sgp.slab = nullptr;
    }
}

} // namespace

scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp)
{
    return static_cast<scatterlist *>(mempool_alloc(sg_pools[sg_pool_index(nents)].pool, gfp));
}

void sg_pool_free(scatterlist *sgl, unsigned int nents) { mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool); }

void sg_free_table_chained(sg_table *table, unsigned nents_first_chunk)
{
    if (table->built_nents <= nents_first_chunk)
        return;
    // A first chunk of one entry could not hold a link: it was not used.
    if (nents_first_chunk == 1)
        nents_first_chunk = 0;
    __sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free, table->built_nents);
}

int sg_alloc_table_chained(sg_table *table, int nents, scatterlist *first_chunk, unsigned nents_first_chunk)
{
    BUG_ON(!nents);
    if (first_chunk && nents_first_chunk) {
        if (unsigned(nents) <= nents_first_chunk) {
            table->nents = table->built_nents = unsigned(nents);
            table->sgl = first_chunk;
            sg_init_table(table->sgl, unsigned(nents));
            return 0;
        }
    }
    if (nents_first_chunk <= 1) {
        first_chunk = nullptr;
        nents_first_chunk = 0;
    }
    int ret = __sg_alloc_table(table, unsigned(nents), SG_CHUNK_SIZE, first_chunk, nents_first_chunk, GFP_ATOMIC,
                               sg_pool_alloc);
    if (unlikely(ret))
        sg_free_table_chained(table, nents_first_chunk);
    return ret;
}

int sg_pool_init()
{
    for (auto &sgp : sg_pools) {
        sgp.slab = kmem_cache_create(sgp.name, sgp.size * sizeof(scatterlist), 0, SLABF_HWCACHE_ALIGN, nullptr);
        if (!sgp.slab) {
            printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", sgp.name);
            sg_pool_destroy_all();
            return -ENOMEM;
        }
        sgp.pool = mempool_create_slab_pool(SG_MEMPOOL_SIZE, sgp.slab);
        if (!sgp.pool) {
            printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", sgp.name);
            sg_pool_destroy_all();
            return -ENOMEM;
        }
    }
    return 0;
}
subsys_initcall(sg_pool_init);

} // namespace vorel
