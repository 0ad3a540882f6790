// The node cache and the trees built on it, on the console after start-up: "radix_tree_node"
// exists with its 300-byte objects; an xarray, a radix tree, an idr and an ida fill, answer
// and empty; after a grace period a node of the destroyed array is back in the cache, cleared.
#include "image_test.h"

#include <vorel/idr.h>
#include <vorel/radix-tree.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/xarray.h>

#include "../../lib/radix-tree.h"
#include "../../mm/slab.h"

namespace vorel {

static void *item(unsigned long n) { return reinterpret_cast<void *>(0x10000000ul + (n << 2)); }

IMAGE_TEST(xarray)
{
    IMAGE_CHECK(radix_tree_node_cachep);
    IMAGE_CHECK(strcmp(radix_tree_node_cachep->name, "radix_tree_node") == 0);
    IMAGE_CHECK(kmem_cache_size(radix_tree_node_cachep) == 300);
    printk(KERN_INFO "image-test: xarray: cache %s, %u-byte objects\n", radix_tree_node_cachep->name,
           kmem_cache_size(radix_tree_node_cachep));

    // An xarray over three levels, with marks and a range.
    DEFINE_XARRAY(xa);
    for (unsigned long i = 0; i < 5000; i += 3)
        IMAGE_CHECK(xa_store(&xa, i, item(i), GFP_KERNEL) == nullptr);
    IMAGE_CHECK(xa_is_node(xa.head) && xa_to_node(xa.head)->shift == 12);
    for (unsigned long i = 0; i < 5000; i++)
        IMAGE_CHECK(xa_load(&xa, i) == (i % 3 ? nullptr : item(i)));
    xa_set_mark(&xa, 4002, XA_MARK_1);
    unsigned long index = 0;
    IMAGE_CHECK(xa_find(&xa, &index, ~0ul, XA_MARK_1) == item(4002) && index == 4002);
    IMAGE_CHECK(xa_store_range(&xa, 0xfffff000, 0xffffffff, item(1), GFP_KERNEL) == nullptr);
    IMAGE_CHECK(xa_load(&xa, 0xffffffff) == item(1) && xa_load(&xa, 0) == item(0));
    radix_tree_node *top = xa_to_node(xa.head);
    unsigned top_shift = top->shift;
    xa_destroy(&xa);
    IMAGE_CHECK(xa_empty(&xa));
    IMAGE_CHECK(top->array == XA_RCU_FREE); // queued for freeing, still readable

    // A radix tree with tags, an idr and an ida.
    RADIX_TREE(tree, GFP_KERNEL);
    for (unsigned long i = 0; i < 200; i++)
        IMAGE_CHECK(radix_tree_insert(&tree, i * 7, item(i)) == 0);
    radix_tree_tag_set(&tree, 700, 0);
    void *found[4];
    IMAGE_CHECK(radix_tree_gang_lookup_tag(&tree, found, 0, 4, 0) == 1 && found[0] == item(100));
    for (unsigned long i = 0; i < 200; i++)
        IMAGE_CHECK(radix_tree_delete(&tree, i * 7) == item(i));
    IMAGE_CHECK(radix_tree_empty(&tree));

    DEFINE_IDR(ids);
    idr_preload(GFP_KERNEL);
    for (int i = 0; i < 100; i++)
        IMAGE_CHECK(idr_alloc(&ids, item(i), 0, 0, GFP_NOWAIT) == i);
    idr_preload_end();
    IMAGE_CHECK(idr_find(&ids, 42) == item(42));
    idr_destroy(&ids);

    DEFINE_IDA(numbers);
    for (int i = 0; i < 2000; i++)
        IMAGE_CHECK(ida_alloc(&numbers, GFP_KERNEL) == i);
    ida_free(&numbers, 1500);
    IMAGE_CHECK(ida_alloc_range(&numbers, 1000, 5000, GFP_KERNEL) == 1500);
    ida_destroy(&numbers);
    IMAGE_CHECK(ida_is_empty(&numbers));

    rcu_barrier();
    for (void *slot : top->slots)
        IMAGE_CHECK(slot == nullptr); // cleared on its way back to the cache
    printk(KERN_INFO "image-test: xarray: a %u-level tree built and freed\n", top_shift / 6 + 1);
    return 0;
}

} // namespace vorel
