// Deferred frees on the real RCU and workqueues: pointer blocks and their monitor, the vmalloc
// channel, RCU sheaves, chained heads, the waiting one-argument form, the barrier, the
// shrinker, the refill-delay parameter and a batch whose grace period has not ended.
#include "rcu_env.h"

#include <asm/alloc_fault.h>
#include <tests/shared/warn_capture.h>
#include <vorel/vmalloc.h>

#include "../../mm/kvfree_rcu.h"
#include "../../mm/slab.h"

using namespace vorel;
using namespace rcu_test;

namespace {

// The one state object behind kvfree_rcu(). Tests read its queues and counters directly and
// sometimes change them, so most begin with kvfree_rcu_barrier() to start from empty queues.
kvfree_rcu_state &krc() { return kvfree_rcu_cpu; }
// Counts the objects in use in the slab that holds obj, not in the whole cache. That slab must
// still exist, so another of its objects has to stay allocated when obj itself may be freed.
unsigned inuse_of(const void *obj) { return slab_inuse(virt_to_slab(obj)->counts); }
// Jiffies until the monitor runs. The subtraction is unsigned, so an expiry already in the past
// gives a huge number; use it while the work is pending.
unsigned long monitor_delay() { return krc().monitor_work.timer.expires - jiffies; }

// A cache without sheaves, so that its objects go into pointer blocks.
kmem_cache *blocked_cache(const char *name) { return kmem_cache_create(name, 64, 0, SLABF_NOTRACK, nullptr); }

// Puts the head at offset 48, away from the start of the object. With 8-byte pointers the head
// takes 16 bytes and the whole is exactly 64, the object size of the caches made here.
struct obj64 {
    char data[48];
    rcu_head rcu;
};

struct kvfree_rcu_fixture : rcu_env {};

} // namespace

// Queues one pointer more than a block can hold, and checks the block list and the monitor's timer
// just below, at and just above a full block.
TEST_F(kvfree_rcu_fixture, a_full_block_starts_a_second_and_pulls_the_monitor_forward)
{
    run([] {
        warn_capture w;
        kvfree_rcu_barrier();
        kmem_cache *s = blocked_cache("kvf_blocks");
        ASSERT_NE(s, nullptr);
        // With sheaves the cache would take the objects itself and no pointer block would be
        // filled.
        ASSERT_EQ(s->sheaf_capacity, 0u);
        // One record more than a block holds, so that the last one needs a second block. The array
        // is static to keep it off the thread's stack.
        static void *objs[KVFREE_BLOCK_RECORDS + 1];
        for (void *&o : objs)
            ASSERT_NE(o = kmem_cache_alloc(s, GFP_KERNEL), nullptr);
        // Taken once all objects are allocated, so that from here a change could come from a free
        // alone.
        unsigned inuse = inuse_of(objs[0]);
        // The one-argument form may allocate its block pages.
        for (unsigned i = 0; i + 1 < KVFREE_BLOCK_RECORDS; i++)
            kvfree_rcu_mightsleep(objs[i]);
        EXPECT_TRUE(delayed_work_pending(&krc().monitor_work));
        EXPECT_GT(monitor_delay(), 4000ul) << "below a block's worth the monitor waits 5 s";
        EXPECT_LE(monitor_delay(), KVFREE_MONITOR_DELAY);
        // The loop queued one record less than a full block; this one fills it exactly, and a full
        // block does not yet bring a second.
        kvfree_rcu_mightsleep(objs[KVFREE_BLOCK_RECORDS - 1]);
        EXPECT_EQ(atomic_read(&krc().block_count[0]), int(KVFREE_BLOCK_RECORDS));
        EXPECT_EQ(list_count_nodes(&krc().blocks[0]), 1u);

        kvfree_rcu_mightsleep(objs[KVFREE_BLOCK_RECORDS]);
        EXPECT_EQ(list_count_nodes(&krc().blocks[0]), 2u);
        // New blocks go to the head of the list, so the first entry is the second block with its
        // single record.
        EXPECT_EQ(list_first_entry(&krc().blocks[0], &kvfree_rcu_block::list)->nr_records, 1ul);
        EXPECT_LE(monitor_delay(), 1ul) << "a block's worth pulls the monitor to the next jiffy";
        EXPECT_EQ(inuse_of(objs[0]), inuse) << "nothing is freed in the queueing call";

        // Waits for the grace period and the frees, and leaves no monitor work behind.
        kvfree_rcu_barrier();
        EXPECT_EQ(kvfree_rcu_pending(&krc()), 0ul);
        EXPECT_FALSE(delayed_work_pending(&krc().monitor_work));
        kmem_cache_destroy(s); // warns if any object was left
        EXPECT_EQ(w.traps, 0);
        EXPECT_EQ(test_log::text().find("still has objects"), std::string::npos) << test_log::text();
    });
}

TEST_F(kvfree_rcu_fixture, each_kind_of_address_goes_its_way_and_is_freed_after_the_barrier)
{
    run([] {
        warn_capture w;
        // Two block pages in the cache for callers that give a head (and may not allocate).
        kvfree_rcu_mightsleep(kmalloc(20000, GFP_KERNEL));
        // One pointer per channel, kmalloc and vmalloc, makes each allocate its own block page.
        // After the barrier both pages are in the cache, and the calls below that give a head can
        // use them.
        kvfree_rcu_mightsleep(vmalloc(4096));
        kvfree_rcu_barrier();
        ASSERT_GE(krc().nr_cached_blocks, 2);

        // A vmalloc address: channel 1, never a sheaf.
        void *v = vmalloc(3 * 4096);
        ASSERT_NE(v, nullptr);
        // The head is 100 bytes into the area, while the second argument names the start that is
        // to be freed.
        kvfree_call_rcu(reinterpret_cast<rcu_head *>(static_cast<char *>(v) + 100), v);
        EXPECT_EQ(atomic_read(&krc().block_count[1]), 1);
        EXPECT_TRUE(find_vm_area(v)) << "not before the grace period";

        // A large kmalloc block: channel 0.
        auto *big = static_cast<char *>(kmalloc(20000, GFP_KERNEL));
        ASSERT_NE(big, nullptr);
        // 20000 bytes is beyond the slab caches, so no sheaf can take it. It joins the block
        // channel for slab and large kmalloc memory, not the vmalloc one counted above.
        kvfree_call_rcu(reinterpret_cast<rcu_head *>(big + 12000), big);
        EXPECT_EQ(atomic_read(&krc().block_count[0]), 1);

        // A kmalloc object: its cache has sheaves, so it waits in the RCU sheaf.
        kmem_cache *k64 = kmalloc_slab(64, GFP_KERNEL);
        // At capacity 1 the single object would fill the sheaf and send it off at once, leaving
        // nothing in rcu_pending to look at.
        ASSERT_GT(k64->sheaf_capacity, 1u);
        auto *o = static_cast<obj64 *>(kmalloc(sizeof(obj64), GFP_KERNEL));
        kfree_rcu(o, &obj64::rcu);
        // Still 1, the large block: the small object did not enter a pointer block.
        EXPECT_EQ(atomic_read(&krc().block_count[0]), 1);
        ASSERT_NE(k64->sheaf_set->rcu_pending, nullptr);
        slab_sheaf *sh = k64->sheaf_set->rcu_pending;
        // A sheaf is filled upwards, so the object queued last is at size - 1.
        EXPECT_EQ(sh->objects[sh->size - 1], o);

        kvfree_rcu_barrier();
        EXPECT_FALSE(find_vm_area(v));
        // The barrier also flushes a sheaf that is only partly full.
        EXPECT_EQ(k64->sheaf_set->rcu_pending, nullptr);
        EXPECT_EQ(kvfree_rcu_pending(&krc()), 0ul);
        EXPECT_EQ(w.traps, 0);
    });
}

// Fills one RCU sheaf to its capacity and follows it from the cache's pending slot through its
// grace period into the barn.
TEST_F(kvfree_rcu_fixture, a_full_rcu_sheaf_goes_to_rcu_and_back_to_the_barn)
{
    run([] {
        kvfree_rcu_barrier();
        cache_create_args args = {};
        args.sheaf_capacity = 8;
        kmem_cache *s = __kmem_cache_create_args("kvf_sheaf", 64, &args, 0);
        ASSERT_NE(s, nullptr);
        // The capacity is read back because the cache may choose more than the 8 asked for.
        unsigned cap = s->sheaf_capacity;
        ASSERT_GE(cap, 8u);
        ASSERT_NE(s->barn, nullptr);
        std::vector<void *> objs(cap);
        for (void *&o : objs)
            ASSERT_NE(o = kmem_cache_alloc(s, GFP_KERNEL), nullptr);
        // Sampled after the allocations, which may themselves move sheaves between the cache and
        // the barn.
        unsigned full_before = s->barn->full_count;
        // Frees all but the last object. With a capacity of 8 these are objects 0 to 6, and the
        // pending sheaf holds 7.
        for (unsigned i = 0; i + 1 < cap; i++)
            kvfree_rcu(static_cast<obj64 *>(objs[i]), &obj64::rcu);
        ASSERT_NE(s->sheaf_set->rcu_pending, nullptr);
        EXPECT_EQ(s->sheaf_set->rcu_pending->size, cap - 1);
        kvfree_rcu(static_cast<obj64 *>(objs[cap - 1]), &obj64::rcu);
        EXPECT_EQ(s->sheaf_set->rcu_pending, nullptr) << "the full sheaf went to call_rcu";
        EXPECT_EQ(s->barn->full_count, full_before) << "not before its grace period";
        // rcu_barrier() is enough here: the full sheaf waits as an ordinary call_rcu() callback,
        // and nothing is queued in the pointer blocks.
        rcu_barrier();
        EXPECT_EQ(s->barn->full_count, full_before + 1);
        EXPECT_EQ(kvfree_rcu_pending(&krc()), 0ul);
        kmem_cache_destroy(s);
    });
}

// Takes away the cached block pages, then the page allocator as well, to reach the two fallbacks:
// chaining through the object's own head, and waiting inside the call.
TEST_F(kvfree_rcu_fixture, without_a_block_heads_are_chained_and_the_one_argument_form_waits)
{
    run([] {
        warn_capture w;
        kvfree_rcu_barrier();
        // Saved because a zero minimum, set below, is what keeps the refill work from being
        // scheduled.
        int saved_min = rcu_min_cached_objs;
        shrink_control sc = {};
        kfree_rcu_shrink_scan(kfree_rcu_shrinker, &sc); // empties the block-page cache
        EXPECT_EQ(krc().nr_cached_blocks, 0);

        // No cached block and an atomic caller: chained through its head, no refill.
        rcu_min_cached_objs = 0;
        kmem_cache *s = blocked_cache("kvf_chain");
        auto *o = static_cast<obj64 *>(kmem_cache_alloc(s, GFP_ATOMIC));
        ASSERT_NE(o, nullptr);
        kfree_rcu(o, &obj64::rcu);
        EXPECT_EQ(krc().rcu_heads, &o->rcu);
        // The func field holds the start of the object and not a callback, because the head at
        // offset 48 does not tell where the object begins.
        EXPECT_EQ(reinterpret_cast<void *>(o->rcu.func), o);
        EXPECT_EQ(atomic_read(&krc().rcu_heads_count), 1);
        EXPECT_EQ(atomic_read(&krc().cache_fill_pending), 0);
        EXPECT_FALSE(delayed_work_pending(&krc().cache_fill_work));
        kvfree_rcu_barrier();
        EXPECT_EQ(krc().rcu_heads, nullptr);
        kmem_cache_destroy(s);
        rcu_min_cached_objs = saved_min;

        // No page at all: the one-argument form waits for a grace period and frees.
        long live = hosted_alloc_faults.live_kmalloc;
        void *p = kmalloc(20000, GFP_KERNEL); // a large block: no sheaf takes it
        kfree_rcu_shrink_scan(kfree_rcu_shrinker, &sc); // no cached block page either
        // A block with free records would take the pointer without needing a page, and the waiting
        // path would not be reached.
        ASSERT_TRUE(list_empty(&krc().blocks[0]));
        hosted_alloc_faults.fail_pages = true;
        // This cookie completes after a full grace period from here. Nothing else in the test
        // waits between this line and the poll, so the wait must have been in the call.
        unsigned long gp = get_state_synchronize_rcu();
        kvfree_rcu_mightsleep(p);
        hosted_alloc_faults.fail_pages = false;
        EXPECT_TRUE(poll_state_synchronize_rcu(gp)) << "a grace period passed inside the call";
        // live was read before p was allocated, so an equal count means that p was freed.
        EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live);
        EXPECT_EQ(w.traps, 0);
        // Cleared for later tests, since the flag asks the refill to hold back.
        krc().cache_fill_backoff = false;
    });
}

// Checks the shrinker's arithmetic: count and scan both add the queued pointers and the cached
// pages, and the scan lowers nr_to_scan by what it reports.
TEST_F(kvfree_rcu_fixture, the_shrinker_counts_and_frees_what_is_queued_and_cached)
{
    run([] {
        kvfree_rcu_barrier();
        shrink_control sc = {};
        kfree_rcu_shrink_scan(kfree_rcu_shrinker, &sc);
        krc().cache_fill_backoff = false;
        EXPECT_EQ(kfree_rcu_shrink_count(kfree_rcu_shrinker, &sc), SHRINK_EMPTY);
        EXPECT_TRUE(krc().cache_fill_backoff) << "counting asks the refill to hold back";
        // Every count sets the flag again, so it is cleared before the frees below may need a
        // refill.
        krc().cache_fill_backoff = false;

        kmem_cache *s = blocked_cache("kvf_shrink");
        void *objs[3];
        for (void *&o : objs) {
            o = kmem_cache_alloc(s, GFP_KERNEL);
            kvfree_rcu(static_cast<obj64 *>(o), &obj64::rcu);
        }
        EXPECT_EQ(kfree_rcu_shrink_count(kfree_rcu_shrinker, &sc), 3ul);
        // Cached pages count too; the scan frees them and reports them with the queued frees.
        unsigned long flags;
        // The page list and its counter are changed under one lock, so nobody sees them disagree.
        raw_spin_lock_irqsave(&krc().lock, flags);
        auto *page1 = reinterpret_cast<llist_node *>(__get_free_page(GFP_KERNEL));
        // The free page itself serves as the list node, which is how the cache stores its pages.
        llist_add(page1, &krc().block_cache);
        krc().nr_cached_blocks++;
        raw_spin_unlock_irqrestore(&krc().lock, flags);
        EXPECT_EQ(kfree_rcu_shrink_count(kfree_rcu_shrinker, &sc), 4ul);
        sc.nr_to_scan = 10;
        EXPECT_EQ(kfree_rcu_shrink_scan(kfree_rcu_shrinker, &sc), 4ul);
        // Three queued frees and one cached page make 4, and 10 - 4 leaves 6.
        EXPECT_EQ(sc.nr_to_scan, 6ul);
        EXPECT_EQ(krc().nr_cached_blocks, 0);
        kvfree_rcu_barrier();
        kfree_rcu_shrink_scan(kfree_rcu_shrinker, &sc); // the block's page came back to the cache
        sc.nr_to_scan = 10;
        // With nothing queued or cached the scan answers SHRINK_STOP instead of zero and leaves
        // the budget at 10.
        EXPECT_EQ(kfree_rcu_shrink_scan(kfree_rcu_shrinker, &sc), SHRINK_STOP);
        EXPECT_EQ(sc.nr_to_scan, 10ul);
        krc().cache_fill_backoff = false;
        kmem_cache_destroy(s);
    });
}

// Two parts: the parameter is clamped to 0..100000 with a message when it changes, and the batch
// worker is run by hand before the grace period of its heads has ended.
TEST_F(kvfree_rcu_fixture, the_refill_delay_is_clamped_and_an_unfinished_batch_frees_nothing)
{
    run([] {
        warn_capture w;
        struct clamp_case {
            int given, kept;
            bool message;
        };
        // 200000 and -5 are pulled to the nearest bound and reported; 100000 lies on the bound and
        // is kept silently.
        const clamp_case cases[] = {{200000, 100000, true}, {-5, 0, true}, {100000, 100000, false}, {5000, 5000, false}};
        int saved = rcu_delay_page_cache_fill_msec;
        for (const clamp_case &c : cases) {
            // Needed for each case: the first one logs the text with 100000 ms, and the third,
            // which expects no message, would otherwise find it.
            test_log::clear();
            rcu_delay_page_cache_fill_msec = c.given;
            kfree_rcu_adjust_params();
            EXPECT_EQ(rcu_delay_page_cache_fill_msec, c.kept) << c.given;
            std::string msg = "Adjusting rcutree.rcu_delay_page_cache_fill_msec to " + std::to_string(c.kept) + " ms.\n";
            EXPECT_EQ(test_log::plain().find(msg) != std::string::npos, c.message) << c.given << test_log::plain();
        }
        rcu_delay_page_cache_fill_msec = saved;

        // A batch whose heads' grace period has not ended: one warning, nothing freed.
        kvfree_rcu_barrier();
        long live = hosted_alloc_faults.live_kmalloc;
        auto *o = static_cast<obj64 *>(kmalloc(sizeof(obj64), GFP_KERNEL));
        // The barrier above has left the batch idle, so the test can fill it by hand.
        kvfree_rcu_batch &b = krc().batches[0];
        o->rcu.func = reinterpret_cast<void (*)(rcu_head *)>(o);
        // Ends the chain after one head. Together with func set to the object's start, this is the
        // form in which kfree_rcu() chains heads.
        o->rcu.next = nullptr;
        b.batch_rcu_heads = &o->rcu;
        start_poll_synchronize_rcu_full(&b.batch_rcu_heads_gp);
        ASSERT_FALSE(poll_state_synchronize_rcu_full(&b.batch_rcu_heads_gp));
        // Called directly on this thread, so the worker meets a cookie that is still open.
        kfree_rcu_work(&b.rwork.work);
        EXPECT_EQ(w.traps, 1);
        // live was read before the allocation, so one more means that the object was kept. The
        // batch no longer points to it, which leaves the free to the test.
        EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live + 1);
        EXPECT_EQ(b.batch_rcu_heads, nullptr);
        // Lets the grace period pass before the object is freed by hand.
        synchronize_rcu();
        kfree(o);
    });
}

// kvfree_rcu_cb() receives nothing but the head, so it has to find the start and the kind of the
// memory from an interior address. One head each in large kmalloc, slab and vmalloc memory covers
// the three kinds.
TEST_F(kvfree_rcu_fixture, the_callback_form_frees_the_block_holding_the_head)
{
    run([] {
        static rcu_head *heads[3];
        auto *big = static_cast<char *>(kmalloc(20000, GFP_KERNEL));
        // With 4096-byte pages, offset 12000 is in the third page of the block, so rounding down
        // to a page would not give its start.
        heads[0] = reinterpret_cast<rcu_head *>(big + 12000);
        kmem_cache *s = blocked_cache("kvf_cb");
        // Stays allocated so that the slab survives the free of obj and its count can still be
        // read.
        auto *keep = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
        auto *obj = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
        unsigned inuse = inuse_of(obj);
        heads[1] = reinterpret_cast<rcu_head *>(obj + 40); // an interior address
        void *v = vmalloc(2 * 4096);
        heads[2] = reinterpret_cast<rcu_head *>(static_cast<char *>(v) + 8);
        for (rcu_head *h : heads)
            call_rcu(h, kvfree_rcu_cb);
        // The page descriptor is looked up while the block is still allocated; its type is
        // compared before and after the free.
        page *big_page = virt_to_page(big);
        EXPECT_TRUE(page_type_is(big_page, PGTY_large_kmalloc));
        rcu_barrier();
        EXPECT_FALSE(page_type_is(big_page, PGTY_large_kmalloc)) << "the large block went back to the page allocator";
        EXPECT_EQ(inuse_of(keep), inuse - 1);
        // A vfree from the callback's softirq is finished by work on the system workqueue.
        EXPECT_TRUE(wait_for([v] { return !find_vm_area(v); }));
        // The last object must go back before the cache is destroyed.
        kmem_cache_free(s, keep);
        kmem_cache_destroy(s);
    });
}
