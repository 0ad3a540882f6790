// Bios and bio sets on the booted kernel's page allocator, slab, mempools and workqueues:
// allocation sizes and the per-CPU cache, the rescuer under recursive submission, chains,
// splitting, advancing and the end-of-device guard.
#include <asm/alloc_fault.h>
#include <vorel/err.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "block_env.h"

using namespace vorel;
using block_test::endio_record;

namespace {

void put_endio(bio *b) { bio_put(b); }

} // namespace

TEST(bio, allocation_gives_the_size_class_capacity_and_a_table_only_when_asked)
{
    block_test::run([] {
        struct { unsigned short nr; unsigned short max_vecs; bool inline_table; } cases[] = {
            {0, 0, false}, {1, 1, true}, {4, 4, true}, {5, 16, false}, {16, 16, false},
            {17, 64, false}, {65, 128, false}, {129, 256, false}, {200, 256, false}, {256, 256, false},
        };
        for (auto c : cases) {
            bio *b = bio_alloc_bioset(nullptr, c.nr, REQ_OP_READ, GFP_KERNEL, &default_bioset);
            ASSERT_NE(b, nullptr) << c.nr;
            EXPECT_EQ(b->max_vecs, c.max_vecs) << c.nr;
            EXPECT_EQ(b->pool, &default_bioset);
            EXPECT_EQ(b->vcnt, 0);
            EXPECT_EQ(atomic_read(&b->remaining), 1);
            EXPECT_EQ(b->cookie, 0xffffffffu);
            if (c.nr == 0)
                EXPECT_EQ(b->io_vec, nullptr);
            else
                EXPECT_EQ(b->io_vec == bio_inline_vecs(b), c.inline_table) << c.nr;
            // Small bios of a set with a cache take part in it.
            EXPECT_EQ(bool(b->opf & REQ_ALLOC_CACHE), c.nr <= 4) << c.nr;
            bio_put(b);
        }
        EXPECT_EQ(bio_kmalloc(1025, GFP_KERNEL), nullptr);
        bio *k = bio_kmalloc(1024, GFP_KERNEL);
        ASSERT_NE(k, nullptr);
        bio_init(k, nullptr, bio_inline_vecs(k), 1024, REQ_OP_WRITE);
        EXPECT_EQ(k->max_vecs, 1024);
        EXPECT_EQ(k->pool, nullptr);
        kfree(k);
        // A set without vector tables refuses vectors.
        bioset bare = {};
        ASSERT_EQ(bioset_init(&bare, 2, 0, 0), 0);
        {
            warn_capture w;
            EXPECT_EQ(bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_KERNEL, &bare), nullptr);
            EXPECT_EQ(w.traps, 1);
        }
        bio *z = bio_alloc_bioset(nullptr, 0, REQ_OP_READ, GFP_NOWAIT, &bare);
        ASSERT_NE(z, nullptr) << "an uncached set serves a non-sleeping caller from its slab";
        EXPECT_FALSE(z->opf & REQ_ALLOC_CACHE);
        bio_put(z);
        bioset_exit(&bare);
    });
}

TEST(bio, an_empty_cache_refuses_non_sleeping_callers_and_a_full_one_frees_the_258th)
{
    block_test::run([] {
        bio_alloc_cache *cache = default_bioset.cache;
        ASSERT_NE(cache, nullptr);
        // Empty this CPU's cache.
        std::vector<bio *> held;
        while (cache->nr || cache->nr_irq)
            held.push_back(bio_alloc(nullptr, 1, REQ_OP_READ, GFP_KERNEL));
        EXPECT_EQ(bio_alloc(nullptr, 1, REQ_OP_READ, GFP_NOWAIT), nullptr) << "the slab is not tried";
        EXPECT_EQ(bio_alloc(nullptr, 4, REQ_OP_READ, GFP_ATOMIC), nullptr);
        // A sleeping caller gets one, and it joins the cache when put.
        while (held.size() < 300)
            held.push_back(bio_alloc(nullptr, 1, REQ_OP_READ, GFP_KERNEL));
        hosted_alloc_faults.count_caches[0] = default_bioset.bio_slab;
        hosted_alloc_faults.cache_live[0] = 0;
        for (unsigned i = 0; i < 257; i++)
            bio_put(held[i]);
        EXPECT_EQ(cache->nr, 257u);
        EXPECT_EQ(hosted_alloc_faults.cache_live[0], 0) << "cached bios stay allocated";
        bio_put(held[257]);
        EXPECT_EQ(cache->nr, 257u) << "the 258th is not cached";
        long live = hosted_alloc_faults.cache_live[0];
        for (unsigned i = 258; i < 300; i++)
            bio_put(held[i]);
        EXPECT_EQ(cache->nr, 257u);
        hosted_alloc_faults = {};
        // The cache now serves a non-sleeping caller.
        bio *b = bio_alloc(nullptr, 1, REQ_OP_READ, GFP_NOWAIT);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(cache->nr, 256u);
        EXPECT_EQ(b->bdev, nullptr);
        bio_put(b);
        // Either the bio went to the slab or the mempool's reserve took it back.
        EXPECT_LE(live, 0);
    });
}

namespace {

struct rescue_state {
    memdisk::memdisk *lower;
    bioset *bs;
    bool upper_returned = false;
    bool lower_saw_before_return = false;
    bio *second = nullptr;
    task_struct *lower_task = nullptr;
};
rescue_state *rescue;

void lower_seen(memdisk::memdisk *, bio *)
{
    rescue->lower_task = current;
    if (!rescue->upper_returned)
        rescue->lower_saw_before_return = true;
}

// The stacked driver: one bio of the set for the lower disk, then a second allocation from the
// same set while its reserve is gone and its slab fails.
void upper_submit(memdisk::memdisk *, bio *)
{
    hosted_alloc_faults.fail_slab_gfp = __GFP_NOMEMALLOC;
    bio *a = bio_alloc_bioset(rescue->lower->whole, 0, REQ_OP_READ, GFP_KERNEL, rescue->bs);
    a->end_io = put_endio;
    submit_bio_noacct(a);
    EXPECT_NE(current->bio_list, nullptr);
    rescue->second = bio_alloc_bioset(rescue->lower->whole, 0, REQ_OP_READ, GFP_KERNEL, rescue->bs);
    hosted_alloc_faults.fail_slab_gfp = 0;
}

} // namespace

TEST(bio, the_rescuer_submits_a_waiting_tasks_pending_bios_so_its_allocation_completes)
{
    block_test::run([] {
        bioset bs = {};
        ASSERT_EQ(bioset_init(&bs, 1, 0, BIOSET_NEED_RESCUER), 0);
        ASSERT_NE(bs.rescue_workqueue, nullptr);
        memdisk::memdisk *lower = memdisk::create(64, nullptr, "lower0");
        memdisk::memdisk *upper = memdisk::create(64, nullptr, "upper0");
        rescue_state st;
        st.lower = lower;
        st.bs = &bs;
        rescue = &st;
        lower->on_submit = lower_seen;
        upper->on_submit = upper_submit;

        endio_record r;
        bio top;
        bio_init(&top, upper->whole, nullptr, 0, REQ_OP_READ);
        top.end_io = block_test::record_endio;
        top.private_data = &r;
        submit_bio(&top);
        st.upper_returned = true;
        EXPECT_EQ(r.calls, 1);
        ASSERT_NE(st.second, nullptr) << "the allocation got the bio the rescuer's completion freed";
        EXPECT_TRUE(st.lower_saw_before_return) << "submitted by the rescuer while the driver waited";
        EXPECT_NE(st.lower_task, current);
        ASSERT_EQ(lower->seen.size(), 1u);
        bio_put(st.second);
        memdisk::destroy(upper);
        memdisk::destroy(lower);
        bioset_exit(&bs);
    });
}

TEST(bio, ten_thousand_chained_bios_end_through_one_endio_and_the_parent_keeps_its_own_status)
{
    block_test::run([] {
        struct { blk_status_t parent, first, middle, expect; } cases[] = {
            {BLK_STS_OK, BLK_STS_OK, BLK_STS_OK, BLK_STS_OK},
            {BLK_STS_OK, BLK_STS_IOERR, BLK_STS_OK, BLK_STS_IOERR},
            {BLK_STS_OK, BLK_STS_IOERR, BLK_STS_NOSPC, BLK_STS_NOSPC},
            {BLK_STS_MEDIUM, BLK_STS_IOERR, BLK_STS_NOSPC, BLK_STS_MEDIUM},
        };
        for (auto c : cases) {
            constexpr int N = 10000;
            endio_record r;
            bio parent;
            bio_init(&parent, nullptr, nullptr, 0, REQ_OP_WRITE);
            parent.end_io = block_test::record_endio;
            parent.private_data = &r;
            parent.status = c.parent;
            std::vector<bio *> chain(N);
            for (int i = 0; i < N; i++)
                chain[i] = bio_alloc(nullptr, 0, REQ_OP_WRITE, GFP_KERNEL);
            for (int i = 0; i < N; i++)
                bio_chain(chain[i], i + 1 < N ? chain[i + 1] : &parent);
            chain[0]->status = c.first;
            chain[N / 2]->status = c.middle;
            // Every link but the first has ended itself; the parent too.
            for (int i = N - 1; i > 0; i--)
                bio_endio(chain[i]);
            bio_endio(&parent);
            EXPECT_EQ(r.calls, 0);
            bio_endio(chain[0]);
            EXPECT_EQ(r.calls, 1);
            EXPECT_EQ(r.status, c.expect) << int(c.parent) << " " << int(c.first) << " " << int(c.middle);
            EXPECT_FALSE(bio_flagged(&parent, BIO_CHAINED));
        }
    });
}

TEST(bio, split_advance_trim_and_the_end_of_device_guard)
{
    block_test::run([] {
        page *pg = alloc_pages(GFP_KERNEL, 1);
        ASSERT_NE(pg, nullptr);
        auto make = [&](blk_opf_t op, u64 sector, unsigned bytes) {
            bio *b = bio_alloc(nullptr, 1, op, GFP_KERNEL);
            b->iter.sector = sector;
            EXPECT_EQ(bio_add_page(b, pg, bytes, 0), int(bytes)) << "a vector may run over consecutive pages";
            return b;
        };
        {
            warn_capture w;
            bio *b = make(REQ_OP_READ, 100, 8192);
            struct { int sectors; long err; } bad[] = {{16, -EINVAL}, {17, -EINVAL}, {0, -EINVAL}, {-1, -EINVAL}};
            for (auto c : bad) {
                bio *s = bio_split(b, c.sectors, GFP_KERNEL, &default_bioset);
                ASSERT_TRUE(IS_ERR(s)) << c.sectors;
                EXPECT_EQ(PTR_ERR(s), c.err);
            }
            EXPECT_GE(w.traps, 1);
            bio *front = bio_split(b, 8, GFP_KERNEL, &default_bioset);
            ASSERT_FALSE(IS_ERR(front));
            EXPECT_EQ(front->iter.sector, 100u);
            EXPECT_EQ(front->iter.size, 4096u);
            EXPECT_TRUE(bio_flagged(front, BIO_CLONED));
            EXPECT_EQ(front->io_vec, b->io_vec);
            EXPECT_EQ(b->iter.sector, 108u);
            EXPECT_EQ(b->iter.size, 4096u);
            EXPECT_EQ(b->iter.idx, 0u);
            EXPECT_EQ(b->iter.bvec_done, 4096u);
            // A clone takes no pages.
            w.traps = 0;
            EXPECT_EQ(bio_add_page(front, pg, 512, 0), 0);
            EXPECT_EQ(bio_add_page(b, pg, 0, 0), 0) << "zero length";
            EXPECT_EQ(w.traps, 2);
            bio_put(front);
            b->opf |= REQ_ATOMIC;
            w.traps = 0;
            EXPECT_EQ(PTR_ERR(bio_split(b, 4, GFP_KERNEL, &default_bioset)), -EINVAL);
            EXPECT_EQ(w.traps, 0) << "an atomic write is refused without a warning";
            bio_put(b);
        }
        {
            // No-data operations move only the sector and the size.
            bio *d = bio_alloc(nullptr, 0, REQ_OP_DISCARD, GFP_KERNEL);
            d->iter.sector = 2048;
            d->iter.size = 1 << 20;
            bio_advance(d, 1 << 19);
            EXPECT_EQ(d->iter.idx, 0u);
            EXPECT_EQ(d->iter.bvec_done, 0u);
            EXPECT_EQ(d->iter.sector, 3072u);
            EXPECT_EQ(d->iter.size, 1u << 19);
            bio_put(d);
            // Past the end: one warning, size 0.
            warn_capture w;
            bio *b = make(REQ_OP_READ, 0, 1024);
            bio_advance(b, 2048);
            EXPECT_EQ(b->iter.size, 0u);
            EXPECT_NE(w.take().find("Attempted to advance past end of bvec iter"), std::string::npos);
            bio_put(b);
            // Trimming keeps the sectors asked for.
            b = make(REQ_OP_READ, 10, 8192);
            bio_trim(b, 2, 4);
            EXPECT_EQ(b->iter.sector, 12u);
            EXPECT_EQ(b->iter.size, 2048u);
            bio_trim(b, 3, 2);
            EXPECT_EQ(b->iter.sector, 12u) << "beyond the bio: refused";
            bio_put(b);
        }
        {
            memdisk::memdisk *md = memdisk::create(100);
            char *data = static_cast<char *>(page_address(pg));
            struct { u64 sector; unsigned bytes, expect_size; } cases[] = {
                {96, 4096, 2048}, {90, 4096, 4096}, {100, 4096, 4096}, {120, 4096, 4096},
            };
            for (auto c : cases) {
                vorel::memset(data, 0xaa, 8192);
                bio *b = make(REQ_OP_READ, c.sector, c.bytes);
                b->bdev = md->whole;
                guard_bio_eod(b);
                EXPECT_EQ(b->iter.size, c.expect_size) << c.sector;
                unsigned kept = c.expect_size;
                for (unsigned i = 0; i < 8192; i++)
                    if (data[i] != char(i < kept || i >= c.bytes ? 0xaa : 0)) {
                        ADD_FAILURE() << "byte " << i << " at sector " << c.sector;
                        break;
                    }
                bio_put(b);
            }
            memdisk::destroy(md);
        }
        __free_pages(pg, 1);
    });
}
