// Deferred freeing through the object's own rcu_head: the block that holds the head is freed
// once a grace period has passed, found from the head's address alone (a kmalloc block, a large
// kmalloc block, an object of a cache of its own); without a head the call waits and frees.
#include <gtest/gtest.h>

#include <asm/alloc_fault.h>
#include <vorel/rcupdate.h>

#include "slab_support.h"

using namespace vorel;

namespace {
struct kvfree_rcu_fixture : slabtest::fixture {};

unsigned slab_inuse_of(const void *obj) { return slab_inuse(virt_to_slab(obj)->counts); }
} // namespace

TEST_F(kvfree_rcu_fixture, the_block_holding_the_head_goes_after_a_grace_period)
{
    struct block_case {
        const char *what;
        size_t size;
        size_t head_offset;
    };
    const block_case cases[] = {{"kmalloc-64", 64, 24}, {"kmalloc-192 at its start", 150, 0}, {"a large block", 20000, 12000}};
    for (auto &c : cases) {
        rcu_barrier();
        long live = hosted_alloc_faults.live_kmalloc;
        auto *p = static_cast<char *>(kmalloc(c.size, GFP_KERNEL));
        ASSERT_NE(p, nullptr) << c.what;
        kvfree_call_rcu(reinterpret_cast<rcu_head *>(p + c.head_offset), p);
        EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live + 1) << c.what << ": freed before the grace period";
        rcu_barrier();
        EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live) << c.what;
    }

    // An object of a cache of its own, found from a head in its middle.
    kmem_cache *s = kmem_cache_create("kvfree_rcu_test", 96, 32, 0, nullptr);
    ASSERT_NE(s, nullptr);
    auto *keep = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL)); // keeps the slab
    auto *obj = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
    kmem_cache_shrink(s);
    unsigned inuse = slab_inuse_of(obj);
    kvfree_call_rcu(reinterpret_cast<rcu_head *>(obj + 40), obj);
    kmem_cache_shrink(s);
    EXPECT_EQ(slab_inuse_of(obj), inuse);
    rcu_barrier();
    kmem_cache_shrink(s);
    EXPECT_EQ(slab_inuse_of(keep), inuse - 1);
    kmem_cache_free(s, keep);
    kmem_cache_destroy(s);
    EXPECT_EQ(slabtest::traps, 0);
}

TEST_F(kvfree_rcu_fixture, without_a_head_the_call_waits_and_frees)
{
    long live = hosted_alloc_faults.live_kmalloc;
    void *p = kmalloc(40, GFP_KERNEL);
    kvfree_call_rcu(nullptr, p);
    EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live);
}
