// Route-cache slots: a route stored after a miss in the jiffy of a reset is discarded at its next
// lookup while one stored after a miss in a later jiffy is returned with its source address,
// stale routes go through their family's check, and the slot's reference is released by the
// reset, by replacement and by the teardown.
#include "net/skb_env.h"

#include <vorel/delay.h>
#include <vorel/dst.h>
#include <vorel/dst_cache.h>
#include <vorel/jiffies.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;

std::vector<u32> checked_cookies;
bool check_accepts;

dst_entry *test_check(dst_entry *dst, u32 cookie)
{
    checked_cookies.push_back(cookie);
    return check_accepts ? dst : nullptr;
}

struct dst_cache_env : skb_test::skb_env {
    dst_ops ops = {};
    dst_cache cache = {};
    void SetUp() override
    {
        skb_env::SetUp();
        static kmem_cache *kc = kmem_cache_create("test_cached_route", sizeof(dst_entry), 0, 0, nullptr);
        ops.family = 2;
        ops.gc_thresh = ~0u;
        ops.check = test_check;
        ops.kmem_cachep = kc;
        checked_cookies.clear();
        check_accepts = true;
        ASSERT_EQ(dst_cache_init(&cache, GFP_KERNEL), 0);
    }
    void TearDown() override
    {
        dst_cache_destroy(&cache);
        rcu_barrier();
        skb_env::TearDown();
    }
    dst_entry *route(short obsolete = DST_OBSOLETE_NONE) { return dst_alloc(&ops, nullptr, obsolete, DST_NOCOUNT); }
};

// Waits for the start of a fresh jiffy, so that a short sequence runs within one.
void next_jiffy()
{
    unsigned long j = jiffies;
    while (jiffies == j)
        msleep(1);
}

be32 addr4(u32 v) { return cpu_to_be32(v); }

TEST_F(dst_cache_env, a_reset_discards_routes_stored_in_its_own_jiffy)
{
    dst_entry *dst = route();
    ASSERT_NE(dst, nullptr);
    for (int attempt = 0; attempt < 5; attempt++) {
        next_jiffy();
        unsigned long t = jiffies;
        dst_cache_reset_now(&cache);
        be32 src = addr4(0);
        EXPECT_EQ(dst_cache_get_ip4(&cache, &src), nullptr); // a miss in the reset's jiffy
        dst_cache_set_ip4(&cache, dst, addr4(0x0a000001));
        EXPECT_EQ(dst_refcount(dst), 2u);
        dst_entry *got = dst_cache_get_ip4(&cache, &src);
        if (jiffies != t) {
            dst_release(got);
            continue; // the clock ticked inside the sequence: try again
        }
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(src, addr4(0));
        // The slot dropped its reference with the route.
        EXPECT_EQ(dst_refcount(dst), 1u);
        break;
    }
    // A miss in a later jiffy, then the route stored: returned, with its source.
    next_jiffy();
    be32 src = addr4(0);
    EXPECT_EQ(dst_cache_get_ip4(&cache, &src), nullptr);
    dst_cache_set_ip4(&cache, dst, addr4(0x0a000002));
    dst_entry *got = dst_cache_get_ip4(&cache, &src);
    EXPECT_EQ(got, dst);
    EXPECT_EQ(src, addr4(0x0a000002));
    EXPECT_EQ(dst_refcount(dst), 3u); // ours, the slot's, the lookup's
    dst_release(got);
    EXPECT_EQ(dst_cache_get(&cache), dst);
    dst_release(dst);
    // A reset releases the slot's reference at once.
    dst_cache_reset_now(&cache);
    EXPECT_EQ(dst_refcount(dst), 1u);
    EXPECT_EQ(dst_cache_get(&cache), nullptr);
    dst_release(dst);
}

TEST_F(dst_cache_env, stale_routes_are_asked_to_their_family_with_the_slot_cookie)
{
    dst_entry *dst = route(DST_OBSOLETE_FORCE_CHK);
    in6_addr src6 = {}, want = {};
    for (int i = 0; i < 16; i++)
        want.s6_addr[i] = u8(0xfe - i);
    next_jiffy();
    EXPECT_EQ(dst_cache_get_ip6(&cache, &src6), nullptr);
    dst_cache_set_ip6(&cache, dst, &want);
    dst_entry *got = dst_cache_get_ip6(&cache, &src6);
    EXPECT_EQ(got, dst);
    EXPECT_EQ(std::memcmp(&src6, &want, 16), 0);
    EXPECT_EQ(checked_cookies, std::vector<u32>{0});
    dst_release(got);
    // Rejected by the check: a miss, and the slot lets go.
    check_accepts = false;
    EXPECT_EQ(dst_cache_get(&cache), nullptr);
    EXPECT_EQ(dst_refcount(dst), 1u);
    EXPECT_EQ(dst_cache_get(&cache), nullptr); // empty now: the check is not asked again
    EXPECT_EQ(checked_cookies.size(), 2u);
    dst_release(dst);
}

TEST_F(dst_cache_env, storing_replaces_and_teardown_releases)
{
    dst_entry *a = route(), *b = route();
    dst_cache_set_ip4(&cache, a, addr4(1));
    dst_cache_set_ip4(&cache, b, addr4(2));
    EXPECT_EQ(dst_refcount(a), 1u);
    EXPECT_EQ(dst_refcount(b), 2u);
    dst_cache_set_ip4(&cache, nullptr, addr4(3));
    EXPECT_EQ(dst_refcount(b), 1u);
    dst_cache_set_ip4(&cache, b, addr4(2));
    dst_cache_destroy(&cache);
    EXPECT_EQ(cache.cache, nullptr);
    EXPECT_EQ(dst_refcount(b), 1u);
    // Without slots everything misses and nothing is stored.
    be32 src = addr4(9);
    EXPECT_EQ(dst_cache_get_ip4(&cache, &src), nullptr);
    dst_cache_set_ip4(&cache, a, addr4(1));
    EXPECT_EQ(dst_refcount(a), 1u);
    dst_cache_reset_now(&cache);
    dst_release(a);
    dst_release(b);
}

} // namespace
