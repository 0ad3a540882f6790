// The cache-list mutex with two tasks: a cache creation waits while another task holds it.
#include <tests/locking/lock_env.h>

#include "slab_support.h"

using namespace vorel;

namespace {
struct cache_list_lock : lock_test::lock_env {};
} // namespace

TEST_F(cache_list_lock, a_cache_creation_sleeps_until_the_holder_releases_the_list)
{
    lock_test::worker &a = spawn(), &b = spawn();
    kmem_cache *made = nullptr;
    run(a, [&] { mutex_lock(&cache_list_mutex); });
    // Kept out of merging, the cache keeps the name "contended" that is checked below. The lambda
    // assigns made only when kmem_cache_create returns, so a null made shows that b has not got
    // past the mutex.
    run(b, [&] { made = kmem_cache_create("contended", 40, 0, SLABF_NO_MERGE, nullptr); });
    EXPECT_TRUE(b.busy) << "asleep on the mutex";
    EXPECT_EQ(b.task->state, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(b.task->blocked_on, &cache_list_mutex);
    EXPECT_EQ(made, nullptr);
    // b needs no run of its own: by the time this returns it has created its cache and released
    // the mutex.
    run(a, [&] { mutex_unlock(&cache_list_mutex); });
    EXPECT_FALSE(b.busy);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->name, "contended");
    EXPECT_FALSE(mutex_is_locked(&cache_list_mutex));
    kmem_cache_destroy(made);
}
