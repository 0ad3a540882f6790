// The atomic pool's size at start-up: computed from RAM (128 KiB a GiB, at least 128 KiB, at
// most 4 MiB) or set by "coherent_pool", made of one chunk of at most order 10.  Each test
// boots with its own command line (a test is a process of its own).
#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/dma-mapping.h>
#include <vorel/genalloc.h>
#include <vorel/mmzone.h>
#include <vorel/printk.h>

using namespace vorel;

namespace {

int chunks(gen_pool *pool)
{
    int n = 0;
    gen_pool_for_each_chunk(pool, [](gen_pool *, gen_pool_chunk *, void *data) { ++*static_cast<int *>(data); }, &n);
    return n;
}

void boot_and_make_pool(const char *cmdline)
{
    test_kernel::boot(cmdline);
    test_log::clear();
    ASSERT_EQ(dma_atomic_pool_kernel(), nullptr);
    ASSERT_EQ(dma_atomic_pool_init(), 0);
    ASSERT_TRUE(dma_atomic_pool_kernel());
}

} // namespace

TEST(atomic_pool_size, without_coherent_pool_88_mib_of_ram_gives_128_kib)
{
    boot_and_make_pool("");
    // 88 MiB / 1 GiB x 128 KiB is 8 KiB (two pages), below the 128 KiB floor.
    EXPECT_LT(totalram_pages(), 88u * 256);
    EXPECT_EQ(atomic_pool_size, 128u * 1024);
    EXPECT_EQ(gen_pool_size(dma_atomic_pool_kernel()), 128u * 1024);
    EXPECT_EQ(gen_pool_avail(dma_atomic_pool_kernel()), 128u * 1024);
    EXPECT_EQ(chunks(dma_atomic_pool_kernel()), 1);
    EXPECT_EQ(test_log::text(), KERN_INFO "DMA: preallocated 128 KiB GFP_KERNEL pool for atomic allocations\n");
}

TEST(atomic_pool_size, coherent_pool_1m_makes_one_order_8_chunk)
{
    boot_and_make_pool("coherent_pool=1M");
    EXPECT_EQ(atomic_pool_size, 1u << 20);
    EXPECT_EQ(gen_pool_size(dma_atomic_pool_kernel()), 1u << 20);
    EXPECT_EQ(chunks(dma_atomic_pool_kernel()), 1);
    EXPECT_EQ(test_log::text(), KERN_INFO "DMA: preallocated 1024 KiB GFP_KERNEL pool for atomic allocations\n");
}

TEST(atomic_pool_size, a_size_beyond_order_10_is_made_of_one_order_10_chunk)
{
    boot_and_make_pool("coherent_pool=6M");
    EXPECT_EQ(atomic_pool_size, 6u << 20);
    EXPECT_EQ(gen_pool_size(dma_atomic_pool_kernel()), 4u << 20);
    EXPECT_EQ(test_log::text(), KERN_INFO "DMA: preallocated 4096 KiB GFP_KERNEL pool for atomic allocations\n");
}

TEST(atomic_pool_size, sizes_take_suffixes)
{
    boot_and_make_pool("coherent_pool=256K");
    EXPECT_EQ(atomic_pool_size, 256u << 10);
    EXPECT_EQ(gen_pool_size(dma_atomic_pool_kernel()), 256u << 10);
}
