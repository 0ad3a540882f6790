// DMA mapping, the atomic pool and DMA block pools run by the console test image in wiisim.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

// 88 MiB of RAM makes a 128 KiB atomic pool (the floor); a 256-byte block leaves less than
// that free, so the refill adds 128 KiB.  A one-byte block pool has 32-byte blocks, 128 a page.
TEST(test_image, dma_mapping_atomic_pool_and_block_pools)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=dma"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"dma"});
    EXPECT_TRUE(has(r.out, "DMA: preallocated 128 KiB GFP_KERNEL pool for atomic allocations\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: dma: atomic pool of 128 KiB, 128 KiB free, target 128 KiB\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: dma: streaming map, sync and unmap at bus = physical, both directions\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: dma: 64-entry table mapped, synced and unmapped\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: dma: atomic coherent block uncached and zeroed; refill grew the pool from 128 "
                           "to 256 KiB\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: dma: sleeping coherent buffer remapped 0x5ad and unmapped\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: dma: pools \"img-descs           3  128   32  1\"\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: dma: pool destroyed, its attribute gone\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
}

// A range ending past 0xffffffff is refused: its end is computed in 64 bits.  The warning is
// printed for the first refusal only.
TEST(test_image, dma_ranges_wrapping_past_the_top_of_the_bus_are_refused)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=dma_wrap"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: dma_wrap: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: dma_wrap: ranges wrapping past the top of the bus refused\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dmabus dma1: DMA addr 0xfffff000+8192 overflow (mask ffffffff, bus limit 0).\r\n"))
        << r.out;
    size_t first = r.out.find("WARNING: kernel/dma/mapping.cpp");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING", first + 1), std::string::npos) << "one warning only\n" << r.out;
}

// The product image makes the atomic pool at its postcore initcall.
TEST(product_image, makes_the_atomic_pool_at_start_up)
{
    result r = boot({"--cmdline", "panic=-1", "--max-instructions", "1500000000"});
    EXPECT_TRUE(has(r.out, "DMA: preallocated 128 KiB GFP_KERNEL pool for atomic allocations\r\n")) << r.out;
}
