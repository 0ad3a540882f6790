// The multi-queue request layer on memdisk's multi-queue face: tag sets, tags, submission with
// the plug, dispatch and completion, splitting and merging, and the time-out timer.
#include <vorel/blk-mq.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kthread.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/timer.h>

#include "block_env.h"

using namespace vorel;
using block_test::endio_record;

namespace {

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

blk_status_t ok_queue_rq(blk_mq_hw_ctx *, const blk_mq_queue_data *) { return BLK_STS_OK; }
int a_budget(request_queue *) { return 0; }
const blk_mq_ops plain_ops = {.queue_rq = ok_queue_rq};
const blk_mq_ops half_budget_ops = {.queue_rq = ok_queue_rq, .get_budget = a_budget};

// A bio of bytes at sector from pages of pg (contiguous), ending into r.
bio *make_bio(block_device *bdev, blk_opf_t opf, u64 sector, page *pg, unsigned bytes, endio_record *r,
              unsigned page_off = 0)
{
    unsigned nvec = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    bio *b = bio_alloc(bdev, u16(nvec ? nvec : 1), opf, GFP_KERNEL);
    b->iter.sector = sector;
    if (pg && !op_has_no_data(opf)) {
        for (unsigned i = 0, left = bytes; left; i++) {
            unsigned n = left < PAGE_SIZE - page_off ? left : unsigned(PAGE_SIZE) - page_off;
            __bio_add_page(b, pg + i, n, page_off);
            left -= n;
        }
    } else {
        b->iter.size = bytes;
    }
    b->end_io = block_test::record_endio;
    b->private_data = r;
    return b;
}

} // namespace

TEST(mq_tag_set, validation_the_depth_cut_halving_and_the_maps)
{
    block_test::run([] {
        struct set_case {
            const char *what;
            unsigned nr_hw_queues, nr_maps, depth, reserved;
            const blk_mq_ops *ops;
            unsigned fail_from;
            int ret;
            unsigned want_depth, want_queues;
            const char *message;
        };
        set_case cases[] = {
            {"depth 1 with 1 reserved", 1, 1, 1, 1, &plain_ops, 0, -EINVAL, 1, 1, nullptr},
            {"no hardware queues", 0, 1, 8, 0, &plain_ops, 0, -EINVAL, 8, 0, nullptr},
            {"depth 0", 1, 1, 0, 0, &plain_ops, 0, -EINVAL, 0, 1, nullptr},
            {"get_budget without put_budget", 1, 1, 8, 0, &half_budget_ops, 0, -EINVAL, 8, 1, nullptr},
            {"four maps", 1, 4, 8, 0, &plain_ops, 0, -EINVAL, 8, 1, nullptr},
            {"20000 tags", 1, 1, 20000, 0, &plain_ops, 0, 0, 10240, 1, "blk-mq: reduced tag depth to 10240\n"},
            {"tables failing at 256", 1, 1, 256, 0, &plain_ops, 65, 0, 64, 1, "blk-mq: reduced tag depth (256 -> 64)\n"},
            {"tables failing at every depth", 1, 1, 4, 0, &plain_ops, 1, -ENOMEM, 4, 1,
             "blk-mq: failed to allocate request map\n"},
            {"one map and four queues", 4, 1, 8, 0, &plain_ops, 0, 0, 8, 1, nullptr},
            {"no map count means one", 2, 0, 8, 0, &plain_ops, 0, 0, 8, 1, nullptr},
        };
        for (auto &c : cases) {
            test_log::clear();
            blk_mq_tag_set set = {};
            set.ops = c.ops;
            set.nr_hw_queues = c.nr_hw_queues;
            set.nr_maps = c.nr_maps;
            set.queue_depth = c.depth;
            set.reserved_tags = c.reserved;
            set.numa_node = -1;
            blk_mq_fail_tables_from_depth = c.fail_from;
            int ret = blk_mq_alloc_tag_set(&set);
            blk_mq_fail_tables_from_depth = 0;
            EXPECT_EQ(ret, c.ret) << c.what;
            EXPECT_EQ(set.queue_depth, c.want_depth) << c.what;
            if (c.message)
                EXPECT_EQ(count(test_log::plain(), c.message), 1u) << c.what << "\n" << test_log::plain();
            if (!ret) {
                EXPECT_EQ(set.nr_hw_queues, c.want_queues) << c.what;
                EXPECT_EQ(set.nr_maps, 1u) << c.what;
                EXPECT_EQ(set.map[0].mq_map[0], 0u) << c.what;
                EXPECT_EQ(set.tags[0]->nr_tags, c.want_depth) << c.what;
                blk_mq_free_tag_set(&set);
            }
        }
    });
}

TEST(mq_tag_set, a_second_queue_marks_both_shared_and_destroying_one_clears_the_other)
{
    block_test::run([] {
        memdisk::memdisk *a = memdisk::create_mq(64);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->q->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
        request_queue *b = blk_mq_alloc_queue(&a->set, nullptr, a);
        ASSERT_FALSE(IS_ERR(b));
        EXPECT_TRUE(a->set.flags & BLK_MQ_F_TAG_QUEUE_SHARED);
        EXPECT_TRUE(a->q->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
        EXPECT_TRUE(b->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
        EXPECT_EQ(b->queue_hw_ctx[0]->tags, a->q->queue_hw_ctx[0]->tags) << "one table for the set";
        EXPECT_EQ(b->rq_timeout, 30000u);
        EXPECT_EQ(b->nr_requests, 64u);
        EXPECT_TRUE(b->limits.features & BLK_FEAT_IO_STAT);
        EXPECT_TRUE(b->limits.features & BLK_FEAT_NOWAIT);
        EXPECT_FALSE(b->limits.features & BLK_FEAT_POLL);
        blk_mq_destroy_queue(b);
        blk_put_queue(b);
        EXPECT_FALSE(a->set.flags & BLK_MQ_F_TAG_QUEUE_SHARED);
        EXPECT_FALSE(a->q->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
        // The same count again changes nothing; a queue stays usable.
        blk_mq_hw_ctx *before = a->q->queue_hw_ctx[0];
        blk_mq_update_nr_hw_queues(&a->set, 1);
        EXPECT_EQ(a->q->queue_hw_ctx[0], before);
        EXPECT_EQ(a->q->nr_hw_queues, 1u);
        memdisk::destroy(a);
    });
}

TEST(mq_tags, reserved_tags_sharing_limits_and_the_record_layout)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.reserved_tags = 2;
        memdisk::memdisk *md = memdisk::create_mq(64, cfg);
        ASSERT_NE(md, nullptr);
        request_queue *q = md->q;
        std::vector<request *> reserved, normal;
        for (int i = 0; i < 3; i++) {
            request *rq = blk_mq_alloc_request(q, REQ_OP_DRV_IN, BLK_MQ_REQ_RESERVED | BLK_MQ_REQ_NOWAIT);
            if (!IS_ERR(rq))
                reserved.push_back(rq);
            else
                EXPECT_EQ(PTR_ERR(rq), -EWOULDBLOCK) << "the third reserved allocation";
        }
        ASSERT_EQ(reserved.size(), 2u);
        std::vector<int> rtags = {reserved[0]->tag, reserved[1]->tag};
        std::sort(rtags.begin(), rtags.end());
        EXPECT_EQ(rtags, (std::vector<int>{0, 1}));
        EXPECT_TRUE(reserved[0]->rq_flags & RQF_RESV);
        for (;;) {
            request *rq = blk_mq_alloc_request(q, REQ_OP_DRV_IN, BLK_MQ_REQ_NOWAIT);
            if (IS_ERR(rq))
                break;
            normal.push_back(rq);
        }
        ASSERT_EQ(normal.size(), 62u);
        std::vector<int> ntags;
        for (request *rq : normal) {
            ntags.push_back(rq->tag);
            EXPECT_EQ(rq->sector, ~0ull);
            EXPECT_EQ(rq->data_len, 0u);
            EXPECT_EQ(rq->bio, nullptr);
        }
        std::sort(ntags.begin(), ntags.end());
        EXPECT_EQ(ntags.front(), 2);
        EXPECT_EQ(ntags.back(), 63);
        for (request *rq : reserved)
            blk_mq_free_request(rq);
        for (request *rq : normal)
            blk_mq_free_request(rq);

        // Requests of 368 bytes with their payload take 384; 64 of them get one order-3 block.
        EXPECT_EQ(blk_mq_rq_record_size(368 - unsigned(sizeof(request))), 384u);
        blk_mq_tag_set set = {};
        set.ops = &plain_ops;
        set.nr_hw_queues = 1;
        set.queue_depth = 64;
        set.numa_node = -1;
        set.cmd_size = 368 - unsigned(sizeof(request));
        ASSERT_EQ(blk_mq_alloc_tag_set(&set), 0);
        blk_mq_tags *t = set.tags[0];
        unsigned blocks = 0;
        for (page *pg : list_entries(&t->page_list, &page::lru)) {
            blocks++;
            EXPECT_EQ(pg->private_, 3ul);
        }
        EXPECT_EQ(blocks, 1u);
        EXPECT_EQ(reinterpret_cast<char *>(t->static_rqs[1]) - reinterpret_cast<char *>(t->static_rqs[0]), 384);
        EXPECT_EQ(32768u / 384u, 85u);
        blk_mq_free_tag_set(&set);
        memdisk::destroy(md);
    });
}

TEST(mq_tags, fair_sharing_among_active_queues)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(64);
        ASSERT_NE(md, nullptr);
        blk_mq_hw_ctx *hctx = md->q->queue_hw_ctx[0];
        blk_mq_tags *tags = hctx->tags;
        struct share_case {
            unsigned users, active, may;
        };
        // 64 tags: two users get ceil(64/2) = 32 each, forty users max(ceil(64/40), 4) = 4.
        share_case cases[] = {{2, 31, true}, {2, 32, false}, {40, 3, true}, {40, 4, false}, {0, 63, true}};
        hctx->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state);
        for (auto &c : cases) {
            tags->active_queues = c.users;
            atomic_set(&hctx->nr_active, int(c.active));
            EXPECT_EQ(hctx_may_queue(hctx, &tags->bitmap_tags), bool(c.may)) << c.users << " " << c.active;
        }
        tags->active_queues = 0;
        atomic_set(&hctx->nr_active, 0);
        clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state);
        hctx->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        memdisk::destroy(md);
    });
}

namespace {
struct sleeper {
    request_queue *q;
    request *rq = nullptr;
    bool done = false;
};
int sleeper_fn(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    s->rq = blk_mq_alloc_request(s->q, REQ_OP_DRV_IN, 0);
    s->done = true;
    return 0;
}
task_struct *start_thread(int (*fn)(void *), void *arg, const char *name)
{
    task_struct *t = kthread_create(fn, arg, "%s", name);
    if (!IS_ERR(t))
        wake_up_process(t);
    return t;
}
bool count_busy(request *, void *priv)
{
    ++*static_cast<int *>(priv);
    return true;
}
} // namespace

TEST(mq_tags, a_freed_tag_wakes_a_sleeper_and_a_stale_entry_is_skipped)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.queue_depth = 4;
        memdisk::memdisk *md = memdisk::create_mq(64, cfg);
        ASSERT_NE(md, nullptr);
        std::vector<request *> held;
        for (int i = 0; i < 4; i++)
            held.push_back(blk_mq_alloc_request(md->q, REQ_OP_DRV_IN, BLK_MQ_REQ_NOWAIT));
        for (request *rq : held)
            ASSERT_FALSE(IS_ERR(rq));
        sleeper s{md->q};
        task_struct *t = start_thread(sleeper_fn, &s, "tag-sleeper");
        ASSERT_FALSE(IS_ERR(t));
        for (int i = 0; i < 20 && !s.done; i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_FALSE(s.done) << "no tag is free: the allocation sleeps";
        // The wake batch of a 4-deep bitmap is 1: one freed tag wakes the sleeper.
        EXPECT_EQ(md->q->queue_hw_ctx[0]->tags->bitmap_tags.wake_batch, 1u);
        blk_mq_free_request(held.back());
        held.pop_back();
        for (int i = 0; i < 200 && !s.done; i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_TRUE(s.done);
        ASSERT_FALSE(IS_ERR(s.rq));
        held.push_back(s.rq);

        // Busy iteration sees started requests only through a current rqs entry.
        blk_mq_tags *tags = md->q->queue_hw_ctx[0]->tags;
        for (request *rq : held)
            tags->rqs[rq->tag] = rq;
        int n = 0;
        blk_mq_queue_tag_busy_iter(md->q, count_busy, &n);
        EXPECT_EQ(n, 4);
        tags->rqs[held[0]->tag] = held[1]; // a stale entry: the slot names another request
        n = 0;
        blk_mq_queue_tag_busy_iter(md->q, count_busy, &n);
        EXPECT_EQ(n, 3);
        for (request *rq : held)
            blk_mq_free_request(rq);
        memdisk::destroy(md);
    });
}

TEST(mq_tags, blk_mq_tag_idle_wakes_every_sleeper)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.queue_depth = 2;
        memdisk::memdisk *md = memdisk::create_mq(64, cfg);
        ASSERT_NE(md, nullptr);
        request *a = blk_mq_alloc_request(md->q, REQ_OP_DRV_IN, BLK_MQ_REQ_NOWAIT);
        request *b = blk_mq_alloc_request(md->q, REQ_OP_DRV_IN, BLK_MQ_REQ_NOWAIT);
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR(b));
        sleeper s1{md->q}, s2{md->q};
        start_thread(sleeper_fn, &s1, "tag-sleeper1");
        start_thread(sleeper_fn, &s2, "tag-sleeper2");
        for (int i = 0; i < 20; i++)
            schedule_timeout_uninterruptible(1);
        blk_mq_hw_ctx *hctx = md->q->queue_hw_ctx[0];
        sbitmap_queue *bt = &hctx->tags->bitmap_tags;
        EXPECT_EQ(atomic_read(&bt->ws_active), 2);
        // Mark the context an active sharer and idle it: every waiter is woken (and, with no
        // tag free, goes back to sleep).
        hctx->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        blk_mq_tag_busy(hctx);
        EXPECT_EQ(hctx->tags->active_queues, 1u);
        blk_mq_tag_idle(hctx);
        EXPECT_EQ(hctx->tags->active_queues, 0u);
        hctx->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        blk_mq_free_request(a);
        blk_mq_free_request(b);
        for (int i = 0; i < 200 && !(s1.done && s2.done); i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_TRUE(s1.done && s2.done);
        blk_mq_free_request(s1.rq);
        blk_mq_free_request(s2.rq);
        memdisk::destroy(md);
    });
}
