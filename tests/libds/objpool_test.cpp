// Object pools: argument limits, the ring's size and the objects' layout, pops and pushes, a
// failing object constructor or allocation leaving nothing behind, and the pool freed exactly
// once when its owner and the last object holder are done.
#include <set>

#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/objpool.h>

#include "support.h"

using namespace vorel;

namespace {

struct pools : dstest::booted {
    objpool pool;
    static inline int inits, releases;
    static inline int fail_at;
    void SetUp() override
    {
        dstest::booted::SetUp();
        inits = releases = 0;
        fail_at = -1;
    }
    static int count_init(void *obj, void *context)
    {
        EXPECT_EQ(context, reinterpret_cast<void *>(0x1234));
        if (inits == fail_at)
            return -EIO;
        *static_cast<int *>(obj) = 1000 + inits++;
        return 0;
    }
    static int count_release(objpool *, void *context)
    {
        EXPECT_EQ(context, reinterpret_cast<void *>(0x1234));
        releases++;
        return 0;
    }
    int init(int nr, int size, gfp_t gfp = GFP_KERNEL)
    {
        return objpool_init(&pool, nr, size, gfp, reinterpret_cast<void *>(0x1234), count_init, count_release);
    }
};

} // namespace

TEST_F(pools, counts_and_sizes_outside_the_limits_are_refused)
{
    struct {
        int nr, size;
    } bad[] = {{0, 8}, {-1, 8}, {(1 << 24) + 1, 4}, {3, 0}, {3, -4}, {3, 65537}};
    for (auto &b : bad)
        EXPECT_EQ(init(b.nr, b.size), -EINVAL) << b.nr << " x " << b.size;
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(inits, 0);
}

TEST_F(pools, three_objects_take_a_ring_of_four_and_come_out_once_each)
{
    ASSERT_EQ(init(3, 5), 0);
    EXPECT_EQ(pool.ring_size, 4);
    EXPECT_EQ(pool.object_size, 8) << "rounded up to 4";
    EXPECT_EQ(pool.object_count, 3);
    EXPECT_EQ(pool.cpu_count, 1);
    EXPECT_EQ(refcount_read(&pool.refs), 4);
    objpool_slot *slot = pool.slots[0];
    EXPECT_EQ(slot->index_mask, 3u);
    EXPECT_EQ(slot->push_index, 3u);
    EXPECT_EQ(slot->published, 3u);
    // The objects follow the ring, in order of construction.
    char *first = reinterpret_cast<char *>(&slot->entries[4]);
    std::set<void *> out;
    for (int i = 0; i < 3; i++) {
        void *o = objpool_pop(&pool);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o, first + 8 * i);
        EXPECT_EQ(*static_cast<int *>(o), 1000 + i);
        out.insert(o);
    }
    EXPECT_EQ(objpool_pop(&pool), nullptr);
    // Pushed back and popped again, around the ring many times.
    for (int round = 0; round < 10; round++) {
        for (void *o : out)
            EXPECT_EQ(objpool_push(o, &pool), 0);
        std::set<void *> again;
        while (void *o = objpool_pop(&pool))
            again.insert(o);
        EXPECT_EQ(again, out);
    }
    EXPECT_EQ(slot->pop_index, 33u);
    for (void *o : out)
        objpool_push(o, &pool);
    objpool_fini(&pool);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(live(), 0);
}

TEST_F(pools, a_push_into_a_full_pool_warns_and_keeps_the_ring)
{
    warn_capture w;
    ASSERT_EQ(init(2, 4), 0);
    int stray;
    EXPECT_EQ(objpool_push(&stray, &pool), -ENOSPC);
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(pool.slots[0]->push_index, 2u);
    objpool_fini(&pool);
    EXPECT_EQ(releases, 1);
}

TEST_F(pools, a_failing_constructor_frees_everything_and_returns_its_error)
{
    fail_at = 2;
    EXPECT_EQ(init(5, 16), -EIO);
    EXPECT_EQ(inits, 2);
    EXPECT_EQ(pool.slots, nullptr);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(live(), 0);
    objpool_free(&pool); // nothing left to free: no release either
    EXPECT_EQ(releases, 0);
}

TEST_F(pools, allocation_failures_leave_nothing_behind)
{
    for (int n : {1, 2}) {
        hosted_alloc_faults = {};
        hosted_alloc_faults.fail_kmalloc_after = n; // the slot array, then the slot
        EXPECT_EQ(init(4, 8, GFP_ATOMIC), -ENOMEM) << n;
        EXPECT_EQ(live(), 0);
    }
    EXPECT_EQ(releases, 0);
}

TEST_F(pools, drops_and_the_owners_fini_free_the_pool_once)
{
    ASSERT_EQ(init(3, 4), 0);
    void *a = objpool_pop(&pool), *b = objpool_pop(&pool);
    EXPECT_EQ(objpool_drop(nullptr, &pool), -EINVAL);
    EXPECT_EQ(objpool_drop(a, nullptr), -EINVAL);
    // The owner is done: the one object left in the pool and the pool's own reference go.
    objpool_fini(&pool);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(refcount_read(&pool.refs), 2);
    EXPECT_EQ(objpool_drop(a, &pool), -EAGAIN);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(objpool_drop(b, &pool), 0);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(pool.slots, nullptr);
    EXPECT_EQ(live(), 0);

    // Objects dropped first, then the owner.
    ASSERT_EQ(init(2, 4), 0);
    a = objpool_pop(&pool);
    b = objpool_pop(&pool);
    EXPECT_EQ(objpool_drop(a, &pool), -EAGAIN);
    EXPECT_EQ(objpool_drop(b, &pool), -EAGAIN);
    objpool_fini(&pool);
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(live(), 0);
}
