// The memory allocators on the console after start-up: blocks of every small order from the
// page allocator, kmalloc objects of every size class and a cache of its own, each written and
// read back, and every page given back in the end.
#include "image_test.h"

#include <asm/layout.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmstat.h>

namespace vorel {

static unsigned long free_pages_now()
{
    drain_all_pages(nullptr);
    return global_zone_page_state(NR_FREE_PAGES);
}

static bool filled_with(const void *p, size_t n, u8 v)
{
    const u8 *b = static_cast<const u8 *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != v)
            return false;
    return true;
}

IMAGE_TEST(alloc)
{
    unsigned long free0 = free_pages_now();

    // Pages: orders 0 to 3, written through the linear map, apart from each other.
    page *blocks[4][4];
    for (unsigned order = 0; order < 4; order++)
        for (int i = 0; i < 4; i++) {
            blocks[order][i] = alloc_pages(GFP_KERNEL, order);
            IMAGE_CHECK(blocks[order][i]);
            memset(page_address(blocks[order][i]), int(0x10 * order + i), PAGE_SIZE << order);
        }
    IMAGE_CHECK(free_pages_now() <= free0 - 4 * (1 + 2 + 4 + 8));
    for (unsigned order = 0; order < 4; order++)
        for (int i = 0; i < 4; i++) {
            IMAGE_CHECK(filled_with(page_address(blocks[order][i]), PAGE_SIZE << order, u8(0x10 * order + i)));
            __free_pages(blocks[order][i], order);
        }

    // kmalloc: every size class up to 8 KiB and a large block, zeroing included.
    static const size_t sizes[] = {8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192, 20000};
    void *objs[sizeof(sizes) / sizeof(sizes[0])];
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
        objs[i] = kzalloc(sizes[i], GFP_KERNEL);
        IMAGE_CHECK(objs[i]);
        IMAGE_CHECK(ksize(objs[i]) >= sizes[i]);
        IMAGE_CHECK(filled_with(objs[i], sizes[i], 0));
        memset(objs[i], int(i + 1), sizes[i]);
    }
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
        IMAGE_CHECK(filled_with(objs[i], sizes[i], u8(i + 1)));
        kfree(objs[i]);
    }

    // A cache of its own: enough objects for several slabs, then destroyed.
    kmem_cache *s = kmem_cache_create("image_test_objs", 200, 0, SLABF_NO_MERGE, nullptr);
    IMAGE_CHECK(s);
    void *many[100];
    for (int i = 0; i < 100; i++) {
        many[i] = kmem_cache_alloc(s, GFP_KERNEL);
        IMAGE_CHECK(many[i]);
        memset(many[i], i, 200);
    }
    for (int i = 0; i < 100; i++) {
        IMAGE_CHECK(filled_with(many[i], 200, u8(i)));
        kmem_cache_free(s, many[i]);
    }
    kmem_cache_destroy(s);

    printk(KERN_INFO "image-test: alloc: %lu pages free before, %lu after\n", free0, free_pages_now());
    return 0;
}

} // namespace vorel
