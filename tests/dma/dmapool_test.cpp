// DMA block pools on devices of the driver core: block geometry from size, alignment and
// boundary (a table, then a property over random parameters against a window count); the
// arguments creation refuses; reuse and zeroing; destroying a pool with blocks in use; the
// "pools" attribute's text and lifetime; the device-managed forms.
#include <cstring>
#include <random>
#include <set>

#include <tests/base/driver_core_env.h>
#include <tests/shared/kernel_boot.h>
#include <vorel/bitops.h>
#include <vorel/dma-mapping.h>
#include <vorel/dmapool.h>
#include <vorel/vmalloc.h>

using namespace vorel;
using dcore_test::in_sysfs;
using dcore_test::read_file;

namespace {

// A device on the test bus, added (so it has a sysfs directory), set up for 32-bit DMA.
struct pool_device {
    device *dev;
    explicit pool_device(const char *name)
    {
        dev = dcore_test::new_device(name);
        dev->coherent_mask = 0xffffffff;
        // The streaming mask points at the coherent one, so changing either changes both. Both are
        // in place before the device is added.
        dev->stream_mask = &dev->coherent_mask;
        // ASSERT cannot be used in a constructor, so a failed add is recorded here and the test
        // goes on.
        EXPECT_EQ(device_add(dev), 0);
    }
    ~pool_device()
    {
        // The device leaves the driver core, and with it sysfs, before the reference from its
        // creation is dropped.
        device_del(dev);
        put_device(dev);
    }
};

} // namespace

TEST(dma_pool, blocks_are_aligned_and_packed_within_boundaries)
{
    struct geometry {
        size_t size, align, boundary;
        u32 block;
        u32 per_page;
    };
    // Blocks are at least 8 bytes and 32-aligned; a boundary of 0 is the whole allocation.
    const geometry cases[] = {
        {1, 0, 0, 32, 128},     {100, 32, 256, 128, 32}, {100, 0, 0, 128, 32}, {8, 64, 0, 64, 64},
        {96, 32, 128, 96, 32},  {3000, 0, 0, 3008, 1},   {33, 0, 64, 64, 64}, {200, 0, 1024, 224, 16},
        {4096, 4096, 0, 4096, 1},
    };
    dcore_test::run([&] {
        pool_device pd("dmap0");
        for (const geometry &g : cases) {
            SCOPED_TRACE(testing::Message() << g.size << "/" << g.align << "/" << g.boundary);
            dma_pool *pool = dma_pool_create("geo", pd.dev, g.size, g.align, g.boundary);
            ASSERT_TRUE(pool);
            EXPECT_EQ(pool->size, g.block);
            EXPECT_EQ(pool->allocation, 4096u);
            dma_addr_t bus;
            // Pages are added on demand, so the counts below mean something only after a first
            // allocation.
            void *b = dma_pool_alloc(pool, GFP_KERNEL, &bus);
            ASSERT_TRUE(b);
            EXPECT_EQ(pool->nr_blocks, g.per_page);
            EXPECT_EQ(pool->nr_active, 1u);
            EXPECT_EQ(pool->nr_pages, 1u);
            dma_pool_free(pool, b, bus);
            dma_pool_destroy(pool);
        }
        // A block larger than a page takes an allocation of its own size.
        dma_pool *big = dma_pool_create("big", pd.dev, 5000, 0, 0);
        ASSERT_TRUE(big);
        // 5000 rounds up to the next multiple of 32, which is 157 x 32 = 5024.
        EXPECT_EQ(big->size, 5024u);
        EXPECT_EQ(big->allocation, 5024u);
        dma_addr_t bus;
        void *b = dma_pool_alloc(big, GFP_KERNEL, &bus);
        ASSERT_TRUE(b);
        EXPECT_EQ(big->nr_blocks, 1u);
        dma_pool_free(big, b, bus);
        dma_pool_destroy(big);
    });
}

// Over random sizes, alignments and boundaries: no block crosses a boundary, every block is
// aligned and distinct, and a page holds (4096 / boundary) x (boundary / size) blocks.
TEST(dma_pool, no_block_crosses_a_boundary)
{
    dcore_test::run([&] {
        pool_device pd("dmap1");
        // The seed is fixed, so every run tries the same parameters and a failure can be repeated.
        std::mt19937 rng(59);
        for (int round = 0; round < 60; round++) {
            size_t size = 1 + rng() % 1500;
            size_t align = size_t(1) << (rng() % 9); // 1 .. 256
            size_t a = align < 32 ? 32 : align;
            // Works out the expected block size independently of the pool: at least 8 bytes,
            // rounded up to the alignment. A size of 100 with alignment 32 gives (100 + 31) & ~31
            // = 128.
            size_t block = (std::max<size_t>(size, 8) + a - 1) & ~(a - 1);
            size_t boundary = 0;
            // About one round in four keeps a boundary of 0.
            if (rng() % 4) {
                boundary = size_t(1) << (6 + rng() % 7); // 64 .. 4096
                // Creation refuses a boundary smaller than the block, so such a draw is raised to
                // 4096. The largest possible block is 1536 bytes, so that value always suffices.
                if (boundary < block)
                    boundary = 4096;
            }
            SCOPED_TRACE(testing::Message() << size << "/" << align << "/" << boundary);
            size_t window = boundary ? boundary : 4096;
            // Space left at the end of a window is lost. With blocks of 96 and a window of 256,
            // two fit in each of the 16 windows, giving 32 per page and not 42.
            size_t per_page = (4096 / window) * (window / block);
            dma_pool *pool = dma_pool_create("prop", pd.dev, size, align, boundary);
            ASSERT_TRUE(pool);
            std::vector<std::pair<void *, dma_addr_t>> got;
            std::set<dma_addr_t> seen;
            // Two full pages and one block more, so the pool has to take a third page and blocks
            // from several pages are compared.
            for (size_t i = 0; i < 2 * per_page + 1; i++) {
                dma_addr_t bus;
                void *p = dma_pool_alloc(pool, GFP_KERNEL, &bus);
                ASSERT_TRUE(p);
                EXPECT_EQ(bus % a, 0u);
                // A block must end within the window it starts in. With 96-byte blocks in a
                // 256-byte window, offset 96 ends at 192 and passes, while offset 192 would end at
                // 288.
                EXPECT_LE(bus % window + block, window) << "crosses at " << std::hex << bus;
                // insert reports false for an address already in the set, which would mean that
                // one block was handed out twice.
                EXPECT_TRUE(seen.insert(bus).second);
                got.push_back({p, bus});
            }
            EXPECT_EQ(pool->nr_pages, 3u);
            EXPECT_EQ(pool->nr_blocks, 3 * per_page);
            for (auto [p, bus] : got)
                dma_pool_free(pool, p, bus);
            EXPECT_EQ(pool->nr_active, 0u);
            dma_pool_destroy(pool);
        }
    });
}

TEST(dma_pool, creation_refuses_bad_arguments_and_leaves_nothing)
{
    struct bad {
        const char *why;
        size_t size, align, boundary;
    };
    // In the first row the boundary of 64 is compared with the rounded block: 100 bytes become
    // 128.
    const bad cases[] = {
        {"boundary below the block size", 100, 0, 64},
        {"alignment not a power of two", 64, 48, 0},
        {"boundary not a power of two", 64, 0, 384},
        {"size zero", 0, 0, 0},
        {"size negative as a signed number", size_t(-4096), 0, 0},
    };
    dcore_test::run([&] {
        pool_device pd("dmap2");
        // The baseline is taken once the device exists, so only pages kept by failed creations
        // could change it.
        long before = test_kernel::pages_in_use();
        for (const bad &c : cases) {
            EXPECT_EQ(dma_pool_create("bad", pd.dev, c.size, c.align, c.boundary), nullptr) << c.why;
            // The attribute appears with a device's first pool, so a refused creation must not
            // leave it behind.
            EXPECT_FALSE(in_sysfs("devices/dmap2/pools")) << c.why;
        }
        EXPECT_EQ(dma_pool_create("nodev", nullptr, 64, 0, 0), nullptr);
        EXPECT_EQ(test_kernel::pages_in_use(), before);
        // Destroying a null pool is allowed and does nothing.
        dma_pool_destroy(nullptr);
    });
}

TEST(dma_pool, freed_blocks_are_reused_first_and_zeroing_is_on_request)
{
    dcore_test::run([&] {
        pool_device pd("dmap3");
        dma_pool *pool = dma_pool_create("reuse", pd.dev, 64, 0, 0);
        ASSERT_TRUE(pool);
        dma_addr_t b1, b2, b3;
        auto *p1 = static_cast<u8 *>(dma_pool_alloc(pool, GFP_KERNEL, &b1));
        auto *p2 = static_cast<u8 *>(dma_pool_alloc(pool, GFP_KERNEL, &b2));
        ASSERT_TRUE(p1 && p2);
        EXPECT_EQ(p2, p1 + 64) << "blocks in address order";
        EXPECT_EQ(b2, b1 + 64);
        EXPECT_TRUE(is_vmalloc_addr(p1)) << "the page is an uncached coherent mapping";
        std::memset(p1, 0xee, 64);
        // The second block stays in use, and the page has untouched blocks left. Getting p1 back
        // therefore shows that the freed block is preferred over a fresh one, which would be at p1
        // + 128.
        dma_pool_free(pool, p1, b1);
        // The block still held 0xee when it was freed, so the zeroes checked below have to come
        // from this call.
        auto *p3 = static_cast<u8 *>(dma_pool_zalloc(pool, GFP_KERNEL, &b3));
        EXPECT_EQ(p3, p1);
        EXPECT_EQ(b3, b1) << "the free block kept its bus address";
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(p3[i], 0) << i;
        dma_pool_free(pool, p3, b3);
        dma_pool_free(pool, p2, b2);
        dma_pool_destroy(pool);
    });
}

TEST(dma_pool, destroying_a_busy_pool_reports_it_and_keeps_its_memory)
{
    dcore_test::run([&] {
        pool_device pd("dmap4");
        dma_pool *pool = dma_pool_create("ring", pd.dev, 256, 0, 0);
        ASSERT_TRUE(pool);
        dma_addr_t bus;
        void *blk = dma_pool_alloc(pool, GFP_KERNEL, &bus);
        ASSERT_TRUE(blk);
        test_log::clear();
        // One block is still out, so the pool reports itself busy and leaves the page alone. The
        // pool pointer must not be used after this call.
        dma_pool_destroy(pool);
        EXPECT_EQ(test_log::text(), KERN_ERR "tbus dmap4: dma_pool_destroy ring busy\n");
        // The coherent page is still mapped and still the device's; give it back by hand.
        EXPECT_NE(find_vm_area(blk), nullptr);
        // This works because blk is the first block of its page, so its CPU and bus addresses are
        // also those of the whole 4096-byte allocation. A later block could not be used this way.
        dma_free_coherent(pd.dev, 4096, blk, bus);
        EXPECT_EQ(find_vm_area(blk), nullptr);
        // The busy pool has still left the device's list, and as it was the only one, the
        // attribute went with it.
        EXPECT_FALSE(in_sysfs("devices/dmap4/pools"));
    });
}

TEST(dma_pool, the_pools_attribute_lists_each_pool_and_lives_with_them)
{
    dcore_test::run([&] {
        pool_device pd("dmap5");
        EXPECT_FALSE(in_sysfs("devices/dmap5/pools"));
        dma_pool *bufs = dma_pool_create("buffers", pd.dev, 64, 0, 0);
        ASSERT_TRUE(bufs);
        EXPECT_TRUE(in_sysfs("devices/dmap5/pools"));
        dma_pool *descs = dma_pool_create("descriptor-ring-for-a-long-name", pd.dev, 1, 0, 0);
        ASSERT_TRUE(descs);
        dma_addr_t b[5];
        void *p[5];
        for (int i = 0; i < 3; i++)
            p[i] = dma_pool_alloc(bufs, GFP_KERNEL, &b[i]);
        p[3] = dma_pool_alloc(descs, GFP_KERNEL, &b[3]);
        std::string s;
        ASSERT_GT(read_file("devices/dmap5/pools", &s), 0);
        // The newest pool first; names longer than 16 characters push the columns out.
        EXPECT_EQ(s, "poolinfo - 0.1\n"
                     "descriptor-ring-for-a-long-name    1  128   32  1\n"
                     "buffers             3   64   64  1\n");
        dma_pool_free(descs, p[3], b[3]);
        dma_pool_destroy(descs);
        EXPECT_TRUE(in_sysfs("devices/dmap5/pools")) << "one pool is left";
        ASSERT_GT(read_file("devices/dmap5/pools", &s), 0);
        EXPECT_EQ(s, "poolinfo - 0.1\nbuffers             3   64   64  1\n");
        for (int i = 0; i < 3; i++)
            dma_pool_free(bufs, p[i], b[i]);
        dma_pool_destroy(bufs);
        EXPECT_FALSE(in_sysfs("devices/dmap5/pools"));
    });
}

TEST(dma_pool, a_name_is_cut_to_31_characters)
{
    dcore_test::run([&] {
        pool_device pd("dmap6");
        dma_pool *pool = dma_pool_create("0123456789abcdef0123456789abcdefXYZ", pd.dev, 64, 0, 0);
        ASSERT_TRUE(pool);
        // Of the 35 characters given, the first 31 remain, so the name ends in the "e" of the
        // second run.
        EXPECT_STREQ(pool->name, "0123456789abcdef0123456789abcde");
        dma_pool_destroy(pool);
    });
}

TEST(dma_pool, managed_pools_go_with_the_device_resources)
{
    dcore_test::run([&] {
        pool_device pd("dmap7");
        auto cycle = [&] {
            dma_pool *a = dmam_pool_create("ma", pd.dev, 64, 0, 0);
            dma_pool *b = dmam_pool_create("mb", pd.dev, 128, 0, 0);
            ASSERT_TRUE(a && b);
            dma_addr_t bus;
            void *blk = dma_pool_alloc(b, GFP_KERNEL, &bus);
            // The block goes back first, so the pool is idle when the device's resources are
            // released.
            dma_pool_free(b, blk, bus);
            warn_capture w;
            dmam_pool_destroy(a);
            // No warning means that the managed record of this pool was found. The other pool is
            // untouched, which is why the attribute is still there.
            EXPECT_EQ(warn_capture::traps, 0);
            EXPECT_TRUE(in_sysfs("devices/dmap7/pools"));
            devres_release_all(pd.dev);
            EXPECT_FALSE(in_sysfs("devices/dmap7/pools"));
            // The pool pages were uncached mappings, so their areas are flushed before the caller
            // counts pages.
            vm_unmap_aliases();
        };
        // The first cycle may leave the slab caches it touched a page fuller (slabs they keep);
        // the second must give back every page it takes.
        cycle();
        long before = test_kernel::pages_in_use();
        cycle();
        EXPECT_EQ(test_kernel::pages_in_use(), before);
        EXPECT_EQ(dmam_pool_create("bad", pd.dev, 64, 48, 0), nullptr);
        EXPECT_EQ(devres_release_all(pd.dev), 0) << "the record of a failed creation is freed";
    });
}
