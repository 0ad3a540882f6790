// Memory pools on the booted kernel: the reserve filled at creation, frees that refill it
// before the allocator gets anything back, resizing, the allocation's fallback to the reserve,
// its sleep until a free when it may reclaim, and the bulk and preallocated forms.
#include <vector>

#include <asm/alloc_fault.h>
#include <sched/sched_env.h>

#include <vorel/mempool.h>
#include <vorel/slab.h>

using namespace vorel;

namespace {

// An allocator of 64-byte kmalloc blocks that can be made to fail, counting its calls, the
// flags of the last call and its frees.
struct counting_alloc {
    int allocs = 0, frees = 0;
    bool fail = false;
    gfp_t last_gfp = 0;
};

void *ca_alloc(gfp_t gfp, void *data)
{
    auto *c = static_cast<counting_alloc *>(data);
    c->allocs++;
    c->last_gfp = gfp;
    return c->fail ? nullptr : kmalloc(64, GFP_KERNEL);
}

void ca_free(void *element, void *data)
{
    static_cast<counting_alloc *>(data)->frees++;
    kfree(element);
}

struct mempools : sched_test::sched_env {
    counting_alloc ca;
    mempool *make(int min_nr)
    {
        mempool *p = mempool_create_node_noprof(min_nr, ca_alloc, ca_free, &ca, GFP_KERNEL, -1);
        EXPECT_NE(p, nullptr);
        return p;
    }
};

} // namespace

TEST_F(mempools, creation_fills_the_reserve_and_a_pool_of_none_still_takes_one)
{
    struct { int min_nr, slots, allocs; } cases[] = {{0, 1, 1}, {1, 1, 1}, {5, 5, 5}};
    for (auto c : cases) {
        ca = {};
        mempool *p = make(c.min_nr);
        EXPECT_EQ(p->curr_nr, c.slots) << c.min_nr;
        EXPECT_EQ(ca.allocs, c.allocs) << c.min_nr;
        EXPECT_EQ(ca.last_gfp, GFP_KERNEL);
        mempool_destroy(p);
        EXPECT_EQ(ca.frees, c.slots) << "destroy frees the reserve";
    }
    mempool_destroy(nullptr);
}

TEST_F(mempools, a_failing_initial_element_releases_what_was_taken)
{
    // The third element fails: the two taken go back, and no pool is made.
    struct failing_third {
        static void *alloc(gfp_t, void *data)
        {
            auto *c = static_cast<counting_alloc *>(data);
            return ++c->allocs == 3 ? nullptr : kmalloc(64, GFP_KERNEL);
        }
    };
    long live0 = hosted_alloc_faults.live_kmalloc;
    EXPECT_EQ(mempool_create_node_noprof(4, failing_third::alloc, ca_free, &ca, GFP_KERNEL, -1), nullptr);
    EXPECT_EQ(ca.frees, 2);
    EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live0);
    mempool pool;
    EXPECT_EQ(mempool_init_node(&pool, 0x40000000, ca_alloc, ca_free, &ca, GFP_KERNEL, -1), -ENOMEM)
        << "more than 0x3fffffff slots";
}

TEST_F(mempools, frees_refill_the_reserve_first_and_a_full_reserve_frees_to_the_allocator)
{
    mempool *p = make(2);
    void *a = mempool_alloc(p, GFP_KERNEL);
    void *b = mempool_alloc(p, GFP_KERNEL);
    EXPECT_EQ(p->curr_nr, 2) << "the allocator served both";
    mempool_free(a, p);
    EXPECT_EQ(ca.frees, 1) << "a full reserve hands the element to the free callback";
    ca.fail = true;
    void *r1 = mempool_alloc(p, GFP_NOWAIT);
    void *r2 = mempool_alloc(p, GFP_NOWAIT);
    EXPECT_TRUE(r1 && r2);
    EXPECT_EQ(p->curr_nr, 0);
    EXPECT_EQ(mempool_alloc(p, GFP_NOWAIT), nullptr) << "no reclaim: NULL once both fail";
    EXPECT_EQ(ca.last_gfp, GFP_NOWAIT | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN);
    mempool_free(r1, p);
    EXPECT_EQ(p->curr_nr, 1);
    EXPECT_EQ(ca.frees, 1) << "kept in the reserve";
    mempool_free(nullptr, p);
    mempool_free(r2, p);
    mempool_free(b, p);
    EXPECT_EQ(p->curr_nr, 2);
    EXPECT_EQ(ca.frees, 2);
    mempool_destroy(p);
}

TEST_F(mempools, the_first_try_drops_reclaim_and_io_and_the_second_adds_them_back)
{
    mempool *p = make(1);
    ca.fail = true;
    std::vector<gfp_t> seen;
    struct rec {
        static void *alloc(gfp_t gfp, void *data)
        {
            static_cast<std::vector<gfp_t> *>(data)->push_back(gfp);
            return nullptr;
        }
    };
    p->alloc = rec::alloc;
    p->pool_data = &seen;
    void *e = mempool_alloc(p, GFP_KERNEL);
    EXPECT_NE(e, nullptr) << "from the reserve";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], 0x92880u);
    p->alloc = ca_alloc;
    p->pool_data = &ca;
    ca.fail = false;
    mempool_free(e, p);
    mempool_destroy(p);
}

TEST_F(mempools, resizing_frees_or_allocates_the_difference)
{
    mempool *p = make(8);
    EXPECT_EQ(mempool_resize(p, 2), 0);
    EXPECT_EQ(ca.frees, 6);
    EXPECT_EQ(p->curr_nr, 2);
    EXPECT_EQ(p->min_nr, 2);
    ca.allocs = 0;
    EXPECT_EQ(mempool_resize(p, 8), 0);
    EXPECT_EQ(ca.allocs, 6);
    EXPECT_EQ(ca.last_gfp, GFP_KERNEL);
    EXPECT_EQ(p->curr_nr, 8);
    // A refill that fails still succeeds, with the reserve short.
    ca.fail = true;
    EXPECT_EQ(mempool_resize(p, 12), 0);
    EXPECT_EQ(p->min_nr, 12);
    EXPECT_EQ(p->curr_nr, 8);
    ca.fail = false;
    // Without memory for the new array: -ENOMEM and nothing changes.
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(mempool_resize(p, 20), -ENOMEM);
    hosted_alloc_faults.fail_kmalloc = false;
    EXPECT_EQ(p->min_nr, 12);
    mempool_destroy(p);
    EXPECT_EQ(ca.frees, 6 + 8);
}

TEST_F(mempools, the_preallocated_form_only_takes_from_the_reserve)
{
    mempool *p = make(2);
    ca.allocs = 0;
    void *a = mempool_alloc_preallocated(p);
    void *b = mempool_alloc_preallocated(p);
    EXPECT_TRUE(a && b && a != b);
    EXPECT_EQ(mempool_alloc_preallocated(p), nullptr);
    EXPECT_EQ(ca.allocs, 0) << "the allocator is never called";
    mempool_free(a, p);
    mempool_free(b, p);
    mempool_destroy(p);
}

TEST_F(mempools, the_bulk_forms_fill_every_empty_slot_and_keep_what_the_reserve_lacks)
{
    mempool *p = make(3);
    void *keep = kmalloc(64, GFP_KERNEL);
    void *slots[5] = {nullptr, keep, nullptr, nullptr, nullptr};
    ca.allocs = 0;
    EXPECT_EQ(mempool_alloc_bulk_noprof(p, slots, 5, 1), 0);
    EXPECT_EQ(ca.allocs, 4) << "the allocator fills the four empty slots";
    EXPECT_EQ(slots[1], keep);
    for (void *s : slots)
        EXPECT_NE(s, nullptr);
    // With the allocator failing the reserve fills them, when it holds enough for all.
    ca.fail = true;
    void *more[3] = {};
    EXPECT_EQ(mempool_alloc_bulk_noprof(p, more, 3, 0), 0);
    EXPECT_EQ(p->curr_nr, 0);
    // Freeing in bulk keeps up to min_nr; the caller frees the rest.
    EXPECT_EQ(mempool_free_bulk(p, slots, 5), 3u);
    EXPECT_EQ(p->curr_nr, 3);
    EXPECT_EQ(mempool_free_bulk(p, slots + 3, 2), 0u);
    ca_free(slots[3], &ca);
    ca_free(slots[4], &ca);
    for (void *m : more)
        mempool_free(m, p);
    ca.fail = false;
    mempool_destroy(p);
}

namespace {

struct sleeper_state {
    mempool *pool;
    void *spare;
    void *got = nullptr;
    bool done = false;
    bool freer_saw_waiter = false;
    bool freer_saw_done = true;
};

int alloc_and_park(void *arg)
{
    auto *s = static_cast<sleeper_state *>(arg);
    s->got = mempool_alloc(s->pool, GFP_KERNEL);
    s->done = true;
    sched_test::park_for_good();
}

// Runs while the allocating task waits: it is queued on the pool, and has no element yet.
int free_and_park(void *arg)
{
    auto *s = static_cast<sleeper_state *>(arg);
    s->freer_saw_waiter = waitqueue_active(&s->pool->wait);
    s->freer_saw_done = s->done;
    mempool_free(s->spare, s->pool);
    sched_test::park_for_good();
}

} // namespace

TEST_F(mempools, an_allocation_that_may_reclaim_waits_until_another_task_frees)
{
    // A pool of none: its one element is taken, the allocator fails.
    mempool *p = make(0);
    void *held = mempool_alloc(p, GFP_KERNEL);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(p->curr_nr, 1) << "the allocator served it";
    void *spare = mempool_alloc_preallocated(p);
    ASSERT_NE(spare, nullptr);
    ca.fail = true;
    sleeper_state s{p, spare};
    sched_test::make_task(alloc_and_park, &s);
    sched_test::make_task(free_and_park, &s);
    int frees = ca.frees;
    schedule_preempt_disabled(); // the allocation waits, the other task frees, the wait ends
    EXPECT_TRUE(s.freer_saw_waiter) << "the task waited on the pool's queue";
    EXPECT_FALSE(s.freer_saw_done) << "no NULL while nothing was free";
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.got, spare) << "a free into the empty reserve of a pool of none is kept for the waiter";
    EXPECT_EQ(ca.frees, frees);
    EXPECT_FALSE(waitqueue_active(&p->wait));
    ca.fail = false;
    mempool_free(held, p);
    mempool_free(s.got, p);
    mempool_destroy(p);
}
