// The page fragment cache on the real page allocator: order-3 blocks and the one-page
// fallback, reuse of a block whose pieces all came back, reserve blocks that are never reused,
// and draining.
#include <gtest/gtest.h>

#include <asm/alloc_fault.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/page_frag_cache.h>

#include "slab_support.h"

using namespace vorel;

namespace {
struct page_frag_fixture : slabtest::fixture {
    void TearDown() override
    {
        hosted_alloc_faults.pages_max_order = 0;
        slabtest::fixture::TearDown();
    }
};
page *head_of(const void *p) { return compound_head(virt_to_page(p)); }
unsigned order_of(const page_frag_cache &nc) { return nc.block_word & PAGE_FRAG_CACHE_ORDER_MASK; }
} // namespace

TEST_F(page_frag_fixture, a_piece_larger_than_a_page_needs_an_order_3_block)
{
    struct frag_case {
        const char *what;
        unsigned max_order; // 0: no limit
        bool fits;
        unsigned order;
    };
    const frag_case cases[] = {{"order 3 to be had", 0, true, 3}, {"only pages to be had", 1 /* order 0 only below */, false, 0}};
    for (const frag_case &c : cases) {
        SCOPED_TRACE(c.what);
        page_frag_cache nc = {};
        // pages_max_order limits blocks above it; a limit of 1 leaves order 3 out but a page in.
        hosted_alloc_faults.pages_max_order = c.max_order;
        void *p = page_frag_alloc(&nc, 5000, GFP_KERNEL);
        hosted_alloc_faults.pages_max_order = 0;
        EXPECT_EQ(p != nullptr, c.fits);
        ASSERT_NE(nc.block_word, 0u) << "the cache keeps its block";
        EXPECT_EQ(order_of(nc), c.order);
        if (p) {
            EXPECT_EQ(nc.offset, 5000);
            EXPECT_EQ(nc.refs_left, 32768);
            EXPECT_EQ(page_ref_count(head_of(p)), 32769);
            page_frag_free(p);
        }
        page_frag_cache_drain(&nc);
        EXPECT_EQ(nc.block_word, 0u);
    }
}

TEST_F(page_frag_fixture, a_block_whose_pieces_all_came_back_is_reused_from_its_start)
{
    page_frag_cache nc = {};
    void *a = page_frag_alloc(&nc, 10000, GFP_KERNEL);
    void *b = page_frag_alloc_align(&nc, 10000, GFP_KERNEL, 64);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(static_cast<char *>(b) - static_cast<char *>(a), 10048) << "aligned up to 64";
    void *c = page_frag_alloc(&nc, 10000, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    for (void *p : {a, b, c})
        page_frag_free(p);
    void *d = page_frag_alloc(&nc, 4000, GFP_KERNEL); // 30048 + 4000 does not fit
    EXPECT_EQ(d, a);
    EXPECT_EQ(nc.offset, 4000);
    EXPECT_EQ(nc.refs_left, 32768);
    EXPECT_EQ(page_ref_count(head_of(d)), 32769);
    page_frag_free(d);
    page_frag_cache_drain(&nc);
    EXPECT_EQ(page_ref_count(head_of(a)), 0);
}

TEST_F(page_frag_fixture, a_reserve_block_is_not_reused_and_goes_back_at_its_last_free)
{
    page_frag_cache nc = {};
    void *a = page_frag_alloc(&nc, 30000, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    page *x = head_of(a);
    nc.block_word |= PAGE_FRAG_CACHE_PFMEMALLOC_BIT; // as if it came from the reserves
    EXPECT_TRUE(page_frag_cache_is_pfmemalloc(&nc));
    void *b = page_frag_alloc(&nc, 4000, GFP_KERNEL); // does not fit: the cache moves on
    ASSERT_NE(b, nullptr);
    EXPECT_NE(head_of(b), x);
    EXPECT_EQ(page_ref_count(x), 1) << "the piece still out holds the block";
    page_frag_free(a);
    EXPECT_EQ(page_ref_count(x), 0);
    EXPECT_TRUE(PageBuddy(x)) << "back with the page allocator";

    // Every piece of a reserve block back: the misfit frees it instead of reusing it.
    void *c = page_frag_alloc(&nc, 28000, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    page *y = head_of(b);
    page_frag_free(b);
    page_frag_free(c);
    nc.block_word |= PAGE_FRAG_CACHE_PFMEMALLOC_BIT;
    void *d = page_frag_alloc(&nc, 4000, GFP_KERNEL);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nc.offset, 4000);
    EXPECT_EQ(page_ref_count(head_of(d)), 32769);
    // Reuse would have kept the block word and its mark; a fresh block has its own.
    EXPECT_FALSE(page_frag_cache_is_pfmemalloc(&nc)) << (head_of(d) == y ? "the same pages, taken again" : "");
    page_frag_free(d);
    page_frag_cache_drain(&nc);
}

TEST_F(page_frag_fixture, draining_an_empty_cache_does_nothing)
{
    page_frag_cache nc = {};
    page_frag_cache_drain(&nc);
    EXPECT_EQ(nc.block_word, 0u);
    EXPECT_EQ(nc.offset, 0);
    EXPECT_EQ(nc.refs_left, 0);
}
