// The maple tree on the console after start-up: "maple_node" exists with its 256-byte nodes
// aligned to 256; an RCU-mode allocation tree grows over several levels, answers lookups, finds
// and allocations, takes a spanning store, is duplicated and destroyed, and its nodes go back
// to the cache after a grace period.
#include "image_test.h"

#include <vorel/maple_tree.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "../../lib/maple_tree.h"
#include "../../mm/slab.h"

namespace vorel {

static void *item(unsigned long n) { return reinterpret_cast<void *>(0x10000000ul + (n << 2)); }

IMAGE_TEST(maple_tree)
{
    IMAGE_CHECK(maple_node_cache);
    IMAGE_CHECK(strcmp(maple_node_cache->name, "maple_node") == 0);
    IMAGE_CHECK(kmem_cache_size(maple_node_cache) == 256);
    void *probe = kmem_cache_alloc(maple_node_cache, GFP_KERNEL);
    IMAGE_CHECK(probe && !(reinterpret_cast<unsigned long>(probe) & 255));
    kmem_cache_free(maple_node_cache, probe);
    printk(KERN_INFO "image-test: maple_tree: cache %s, %u-byte nodes aligned to 256\n", maple_node_cache->name,
           kmem_cache_size(maple_node_cache));

    maple_tree mt;
    mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU);
    for (unsigned long i = 0; i < 3000; i++)
        IMAGE_CHECK(mtree_store_range(&mt, 4 * i, 4 * i + 2, item(i), GFP_KERNEL) == 0);
    unsigned height = mt_height(&mt);
    IMAGE_CHECK(height >= 3);
    for (unsigned long i = 0; i < 12000; i++)
        IMAGE_CHECK(mtree_load(&mt, i) == (i % 4 == 3 ? nullptr : item(i / 4)));

    // A walk over every entry, and a find from the middle of a hole.
    unsigned long count = 0;
    {
        MA_STATE(mas, &mt, 0, 0);
        rcu_read_guard rcu;
        for (void *e = mas_find(&mas, MAPLE_INDEX_MAX); e; e = mas_find(&mas, MAPLE_INDEX_MAX))
            count++;
    }
    IMAGE_CHECK(count == 3000);
    unsigned long index = 4 * 1500 + 3;
    IMAGE_CHECK(mt_find(&mt, &index, MAPLE_INDEX_MAX) == item(1501) && index == 4 * 1501 + 3);

    // Allocations: the first free index, a run that needs the gaps above the leaves.
    unsigned long start = 0;
    IMAGE_CHECK(mtree_alloc_range(&mt, &start, item(9000), 1, 0, MAPLE_INDEX_MAX, GFP_KERNEL) == 0 && start == 3);
    IMAGE_CHECK(mtree_store_range(&mt, 4000, 4999, nullptr, GFP_KERNEL) == 0);
    IMAGE_CHECK(mtree_alloc_range(&mt, &start, item(9001), 1000, 0, MAPLE_INDEX_MAX, GFP_KERNEL) == 0);
    IMAGE_CHECK(start == 3999); // the hole is [3999, 4999]
    IMAGE_CHECK(mtree_alloc_rrange(&mt, &start, item(9002), 16, 0, MAPLE_INDEX_MAX, GFP_KERNEL) == 0);
    IMAGE_CHECK(start == MAPLE_INDEX_MAX - 15);
    IMAGE_CHECK(mtree_insert(&mt, 5, item(1), GFP_KERNEL) == -EEXIST);

    // A store over many leaves, and a copy.
    IMAGE_CHECK(mtree_store_range(&mt, 100, 9000, item(9003), GFP_KERNEL) == 0);
    IMAGE_CHECK(mtree_load(&mt, 7777) == item(9003) && mtree_load(&mt, 9001) == item(2250));
    maple_tree copy;
    mt_init_flags(&copy, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU);
    IMAGE_CHECK(mtree_dup(&mt, &copy, GFP_KERNEL) == 0);
    IMAGE_CHECK(mtree_load(&copy, 11000) == item(2750) && mtree_load(&copy, 50) == item(12));
    IMAGE_CHECK(mtree_erase(&copy, 50) == item(12) && mtree_load(&mt, 50) == item(12));

    // Destroyed in RCU mode, the nodes stay readable until the grace period.
    auto *top = mte_to_node(mte_safe_root(mt.root));
    mtree_destroy(&mt);
    mtree_destroy(&copy);
    IMAGE_CHECK(mtree_empty(&mt) && mtree_empty(&copy));
    IMAGE_CHECK(ma_dead_node(top));
    rcu_barrier();
    printk(KERN_INFO "image-test: maple_tree: a %u-level tree of %lu ranges built, copied and freed\n", height, count);
    return 0;
}

} // namespace vorel
