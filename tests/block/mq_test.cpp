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

#include <algorithm>
#include <type_traits>
#include <utility>

#include "block_env.h"

using namespace vorel;
using block_test::endio_record;

namespace {

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// in "aaa" gives 2. The tests pass whole log lines ending in a newline, so a message printed once
// gives exactly 1.
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Accepts a request and does nothing more with it: it neither starts nor ends it. That is enough
// for the tables that name it, since those tests build and free tag sets and issue no request
// through them.
blk_status_t ok_queue_rq(blk_mq_hw_ctx *, const blk_mq_queue_data *) { return BLK_STS_OK; }
int a_budget(request_queue *) { return 0; }
const blk_mq_ops plain_ops = {.queue_rq = ok_queue_rq};
// Deliberately one-sided: a budget can be taken but there is no hook to give it back. The
// validation test uses it to expect -EINVAL from the tag set allocation.
const blk_mq_ops half_budget_ops = {.queue_rq = ok_queue_rq, .get_budget = a_budget};

// Request tables fail through the driver's own set-up hook: after `table_limit` requests set up
// in a row the next one fails, and the count starts again, so every table deeper than the limit
// fails and one of at most the limit succeeds.  A limit of 0 fails every table.
unsigned table_limit, tables_set_up;
// While this is false the hook lets each request through, so a set whose operations name the hook
// behaves normally outside the armed stretch.
bool table_limit_armed;
// With a limit of 64 and a first depth of 256, call 65 fails and sets the count back to 0. The
// retry at half the depth, 128, therefore starts from zero and fails at its own 65th call, and the
// retry at 64 makes exactly 64 calls and succeeds.
int limited_init_request(blk_mq_tag_set *, request *, unsigned, int)
{
    if (!table_limit_armed)
        return 0;
    // The test is for equality, so the count must start at or below the limit. A count left over
    // from an earlier table, say 64, would step past a new limit of 0 and no call would fail.
    if (tables_set_up == table_limit) {
        tables_set_up = 0;
        return -ENOMEM;
    }
    tables_set_up++;
    return 0;
}
// Clears the count as well as setting the limit, because a table that succeeded leaves its depth
// in the count and the next user would start from there.
void arm_table_limit(unsigned limit)
{
    table_limit = limit;
    tables_set_up = 0;
    table_limit_armed = true;
}
void disarm_table_limit() { table_limit_armed = false; }
const blk_mq_ops limited_ops = {.queue_rq = ok_queue_rq, .init_request = limited_init_request};

// A bio of bytes at sector from pages of pg (contiguous), ending into r.
bio *make_bio(block_device *bdev, blk_opf_t opf, u64 sector, page *pg, unsigned bytes, endio_record *r,
              unsigned page_off = 0)
{
    // Rounds the byte count up to whole pages: 131072 bytes ask for 32 vectors, 2048 bytes for 1.
    // Zero bytes come out as 0, which the next line raises to 1.
    unsigned nvec = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    bio *b = bio_alloc(bdev, u16(nvec ? nvec : 1), opf, GFP_KERNEL);
    b->iter.sector = sector;
    // A bio gets page vectors when there are pages and the operation moves data. Otherwise, as for
    // a discard, the length is put straight into the iterator and nothing stands behind it.
    if (pg && !op_has_no_data(opf)) {
        for (unsigned i = 0, left = bytes; left; i++) {
            unsigned n = left < PAGE_SIZE - page_off ? left : unsigned(PAGE_SIZE) - page_off;
            __bio_add_page(b, pg + i, n, page_off);
            left -= n;
        }
    } else {
        b->iter.size = bytes;
    }
    // The completion writes into r through private_data, so the record has to stay in place until
    // the bio has ended. Callers with several bios size their vector of records beforehand for
    // this reason.
    b->end_io = block_test::record_endio;
    b->private_data = r;
    return b;
}

// Allocates requests on q without waiting until no tag is left; the requests taken.
std::vector<request *> take_every_free_tag(request_queue *q)
{
    // The first error of whatever kind ends the loop, and no-wait turns a lack of tags into an
    // error instead of a sleep. On a shared tag set the loop stops at the queue's fair share,
    // which can leave tags free: 16 are taken of 32 when two queues are active. The caller has to
    // free the requests returned.
    std::vector<request *> got;
    for (;;) {
        request *rq = blk_mq_alloc_request(q, REQ_OP_DRV_IN, BLK_MQ_REQ_NOWAIT);
        if (IS_ERR(rq))
            return got;
        got.push_back(rq);
    }
}

} // namespace

// Each row fills a fresh set, allocates it and compares the return value and the depth left in the
// set. The depth is checked for refused sets as well, so a failure that changed the caller's value
// would show.
TEST(mq_tag_set, validation_the_depth_cut_halving_and_the_maps)
{
    block_test::run([] {
        struct set_case {
            const char *what;
            unsigned nr_hw_queues, nr_maps, depth, reserved;
            const blk_mq_ops *ops;
            // One more than the table limit, so that 0 can mean the hook stays unarmed: 65 arms a
            // limit of 64, and 1 arms a limit of 0, under which no table can be built.
            unsigned fail_from;
            int ret;
            unsigned want_depth, want_queues;
            // Null when the row makes no claim about the log; otherwise the line must appear
            // exactly once.
            const char *message;
        };
        // The depth rows work out as follows: 20000 is cut to 10240 before the tables are built;
        // 256 fails, is halved to 128, fails again and succeeds at 64; the row of depth 4 fails
        // however small the table gets, and the set still reads 4 afterwards. The last two rows
        // ask for 4 and 2 queues with a single map, and both end with one queue and a map count of
        // 1.
        set_case cases[] = {
            {"depth 1 with 1 reserved", 1, 1, 1, 1, &plain_ops, 0, -EINVAL, 1, 1, nullptr},
            {"no hardware queues", 0, 1, 8, 0, &plain_ops, 0, -EINVAL, 8, 0, nullptr},
            {"depth 0", 1, 1, 0, 0, &plain_ops, 0, -EINVAL, 0, 1, nullptr},
            {"get_budget without put_budget", 1, 1, 8, 0, &half_budget_ops, 0, -EINVAL, 8, 1, nullptr},
            {"four maps", 1, 4, 8, 0, &plain_ops, 0, -EINVAL, 8, 1, nullptr},
            {"20000 tags", 1, 1, 20000, 0, &plain_ops, 0, 0, 10240, 1, "blk-mq: reduced tag depth to 10240\n"},
            {"tables failing at 256", 1, 1, 256, 0, &limited_ops, 65, 0, 64, 1, "blk-mq: reduced tag depth (256 -> 64)\n"},
            {"tables failing at every depth", 1, 1, 4, 0, &limited_ops, 1, -ENOMEM, 4, 1,
             "blk-mq: failed to allocate request map\n"},
            {"one map and four queues", 4, 1, 8, 0, &plain_ops, 0, 0, 8, 1, nullptr},
            {"no map count means one", 2, 0, 8, 0, &plain_ops, 0, 0, 8, 1, nullptr},
        };
        for (auto &c : cases) {
            // The log is shared by the rows, so it is emptied before each one; otherwise a message
            // from an earlier row would be counted here.
            test_log::clear();
            blk_mq_tag_set set = {};
            set.ops = c.ops;
            set.nr_hw_queues = c.nr_hw_queues;
            set.nr_maps = c.nr_maps;
            set.queue_depth = c.depth;
            set.reserved_tags = c.reserved;
            set.numa_node = -1;
            if (c.fail_from)
                arm_table_limit(c.fail_from - 1);
            int ret = blk_mq_alloc_tag_set(&set);
            // Disarmed straight after the allocation, before the checks, so the limit cannot reach
            // the next row.
            disarm_table_limit();
            EXPECT_EQ(ret, c.ret) << c.what;
            EXPECT_EQ(set.queue_depth, c.want_depth) << c.what;
            if (c.message)
                EXPECT_EQ(count(test_log::plain(), c.message), 1u) << c.what << "\n" << test_log::plain();
            // A set that was refused is not freed here, so the allocation has to leave nothing
            // behind on failure. The maps and tables are looked at on success alone.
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

// The shared mark sits in the set and in the hardware contexts of its queues. Adding a queue
// therefore has to update the context of the queue that already existed, and removing one has to
// clear the mark on the queue that remains.
TEST(mq_tag_set, a_second_queue_marks_both_shared_and_destroying_one_clears_the_other)
{
    block_test::run([] {
        memdisk::memdisk *a = memdisk::create_mq(64);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->q->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
        // This queue borrows the set embedded in the disk, so it must be destroyed before the disk
        // is, at the end of the test.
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
        // Destroying takes the queue out of the set, which is what clears the mark on the other
        // queue; the put then gives back the reference from the allocation. After it b is not
        // touched again, and the checks look at a alone.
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

// First the split of the tag space: of 64 tags, 0 and 1 are reserved and 2 to 63 are the 62 normal
// ones. Then the memory layout of a table, on a second set built without a disk.
TEST(mq_tags, reserved_tags_sharing_limits_and_the_record_layout)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.reserved_tags = 2;
        memdisk::memdisk *md = memdisk::create_mq(64, cfg);
        ASSERT_NE(md, nullptr);
        request_queue *q = md->q;
        std::vector<request *> reserved, normal;
        // Three attempts for two reserved tags. The third has to fail although 62 normal tags are
        // free: a reserved allocation does not spill over into the normal ones.
        for (int i = 0; i < 3; i++) {
            request *rq = blk_mq_alloc_request(q, REQ_OP_DRV_IN, BLK_MQ_REQ_RESERVED | BLK_MQ_REQ_NOWAIT);
            if (!IS_ERR(rq))
                reserved.push_back(rq);
            else
                EXPECT_EQ(PTR_ERR(rq), -EWOULDBLOCK) << "the third reserved allocation";
        }
        ASSERT_EQ(reserved.size(), 2u);
        std::vector<int> rtags = {reserved[0]->tag, reserved[1]->tag};
        // The order in which tags are handed out is not part of the rule, so both lists are sorted
        // before their values or ends are compared.
        std::sort(rtags.begin(), rtags.end());
        EXPECT_EQ(rtags, (std::vector<int>{0, 1}));
        EXPECT_TRUE(reserved[0]->rq_flags & RQF_RESV);
        // The reserved requests are still held here, so this also shows that they take nothing
        // from the normal tags: 64 - 2 = 62.
        normal = take_every_free_tag(q);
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
        // Derived from the size of the request structure, so that request and payload together
        // make 368 bytes even if the structure changes size.
        set.cmd_size = 368 - unsigned(sizeof(request));
        ASSERT_EQ(blk_mq_alloc_tag_set(&set), 0);
        blk_mq_tags *t = set.tags[0];
        unsigned blocks = 0;
        // Walks the blocks that back the table. The private field of each block's first page holds
        // the allocation order; order 3 is 8 pages, or 32768 bytes.
        for (page *pg : list_entries(&t->page_list, &page::lru)) {
            blocks++;
            EXPECT_EQ(pg->private_, 3ul);
        }
        EXPECT_EQ(blocks, 1u);
        EXPECT_EQ(reinterpret_cast<char *>(t->static_rqs[1]) - reinterpret_cast<char *>(t->static_rqs[0]), 384);
        // Why one block is enough: 85 records of 384 bytes fit into 32768 bytes and the table
        // needs 64, which take 24576.
        EXPECT_EQ(32768u / 384u, 85u);
        blk_mq_free_tag_set(&set);
        memdisk::destroy(md);
    });
}

// Checks the share rule directly, without allocating requests. The counters it needs are written
// by hand.
TEST(mq_tags, fair_sharing_among_active_queues)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(64);
        ASSERT_NE(md, nullptr);
        blk_mq_hw_ctx *hctx = md->q->queue_hw_ctx[0];
        blk_mq_tags *tags = hctx->tags;
        struct share_case {
            // The number of active queues, the requests this context already holds, and whether it
            // may take one more. Since the count is the one before the new request, a share of 32
            // allows it at 31 and refuses it at 32.
            unsigned users, active, may;
        };
        // 64 tags: two users get ceil(64/2) = 32 each, forty users max(ceil(64/40), 4) = 4.
        share_case cases[] = {{2, 31, true}, {2, 32, false}, {40, 3, true}, {40, 4, false}, {0, 63, true}};
        hctx->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        // The disk has a single queue, so the shared mark and the active bit are set by hand to
        // put the context in the state of an active sharer. No request is in flight that could
        // change the counters meanwhile.
        set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state);
        for (auto &c : cases) {
            tags->active_queues = c.users;
            atomic_set(&hctx->nr_active, int(c.active));
            EXPECT_EQ(hctx_may_queue(hctx, &tags->bitmap_tags), bool(c.may)) << c.users << " " << c.active;
        }
        // The counters, the bit and the mark go back to those of an idle, unshared queue before
        // the disk is torn down, since no real request stands behind the values written above.
        tags->active_queues = 0;
        atomic_set(&hctx->nr_active, 0);
        clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state);
        hctx->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        memdisk::destroy(md);
    });
}

namespace {
// What a test and its allocating thread share. The thread keeps a pointer to it, so it has to stay
// in place until done is seen; the request then belongs to the test, which must free it.
struct sleeper {
    request_queue *q;
    request *rq = nullptr;
    bool done = false;
};
int sleeper_fn(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    // Without the no-wait flag this call sleeps until a tag can be had. The result is stored
    // before done is set, so whoever sees done finds the request, or an error pointer, already
    // there.
    s->rq = blk_mq_alloc_request(s->q, REQ_OP_DRV_IN, 0);
    s->done = true;
    return 0;
}
task_struct *start_thread(int (*fn)(void *), void *arg, const char *name)
{
    // A thread made this way does not run until it is woken, hence the wake-up below. An error
    // pointer is returned as it is, for the caller to check. The name goes through "%s" so that a
    // percent sign in it is not read as a format.
    task_struct *t = kthread_create(fn, arg, "%s", name);
    if (!IS_ERR(t))
        wake_up_process(t);
    return t;
}
bool count_busy(request *, void *priv)
{
    // Counts the requests an iteration visits; priv points at the int counter. Returning true lets
    // the iteration go on to the next tag.
    ++*static_cast<int *>(priv);
    return true;
}
} // namespace

// Two things on a table of four tags: an allocation that has to sleep until a tag comes back, and
// an iteration over busy tags that must not trust a slot naming the wrong request.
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
        // Gives the thread up to 20 jiffies to run. An allocation that wrongly succeeded would end
        // the loop early and fail the check below.
        for (int i = 0; i < 20 && !s.done; i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_FALSE(s.done) << "no tag is free: the allocation sleeps";
        // The wake batch of a 4-deep bitmap is 1: one freed tag wakes the sleeper.
        EXPECT_EQ(md->q->queue_hw_ctx[0]->tags->bitmap_tags.wake_batch, 1u);
        blk_mq_free_request(held.back());
        // The freed request leaves the list, because the loop at the end frees whatever is still
        // on it. The sleeper's request takes its place, which makes four again.
        held.pop_back();
        for (int i = 0; i < 200 && !s.done; i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_TRUE(s.done);
        ASSERT_FALSE(IS_ERR(s.rq));
        held.push_back(s.rq);

        // Busy iteration sees started requests only through a current rqs entry.
        blk_mq_tags *tags = md->q->queue_hw_ctx[0]->tags;
        // These requests were allocated but not issued, so the test fills the table from tag to
        // request itself; the iteration looks requests up there.
        for (request *rq : held)
            tags->rqs[rq->tag] = rq;
        int n = 0;
        blk_mq_queue_tag_busy_iter(md->q, count_busy, &n);
        EXPECT_EQ(n, 4);
        tags->rqs[held[0]->tag] = held[1]; // a stale entry: the slot names another request
        n = 0;
        blk_mq_queue_tag_busy_iter(md->q, count_busy, &n);
        // The request named by the stale slot is still counted once, through its own slot. The
        // slot of the first request drops out, so 4 - 1 = 3.
        EXPECT_EQ(n, 3);
        for (request *rq : held)
            blk_mq_free_request(rq);
        memdisk::destroy(md);
    });
}

// A wake-up without a free tag must not lose the sleepers: they find nothing, wait again, and are
// still woken by the tags freed later.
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
        // Lets both threads reach their wait. The count of active waiters below confirms it,
        // without which the wake-up would prove nothing.
        for (int i = 0; i < 20; i++)
            schedule_timeout_uninterruptible(1);
        blk_mq_hw_ctx *hctx = md->q->queue_hw_ctx[0];
        sbitmap_queue *bt = &hctx->tags->bitmap_tags;
        EXPECT_EQ(atomic_read(&bt->ws_active), 2);
        // Mark the context an active sharer and idle it: every waiter is woken (and, with no
        // tag free, goes back to sleep).
        hctx->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        // Registers the context as a user of the table, so that the idle call has something to
        // undo: the user count goes 0, 1, 0.
        blk_mq_tag_busy(hctx);
        EXPECT_EQ(hctx->tags->active_queues, 1u);
        blk_mq_tag_idle(hctx);
        EXPECT_EQ(hctx->tags->active_queues, 0u);
        hctx->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        // The two tags go back now, one for each sleeper. A sleeper that had not gone back to
        // waiting properly would still not be done after the 200 jiffies below.
        blk_mq_free_request(a);
        blk_mq_free_request(b);
        for (int i = 0; i < 200 && !(s1.done && s2.done); i++)
            schedule_timeout_uninterruptible(1);
        // Both threads write into objects on this stack, so the test waits for them before it goes
        // on.
        ASSERT_TRUE(s1.done && s2.done);
        blk_mq_free_request(s1.rq);
        blk_mq_free_request(s2.rq);
        memdisk::destroy(md);
    });
}

// Two queues share a tag set of depth 32, both active: each may hold 16 driver tags.  Queue A
// holds its 16 and ten more allocations on it sleep although 15 tags are free: more sleepers
// than the bitmap's eight wait queues, so some share a queue.  Idling queue B frees no tag; it
// leaves A the only user and wakes every sleeper, and each then gets a tag.
TEST(mq_tags, idling_a_sharer_wakes_every_sleeper_of_the_other_queue)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.queue_depth = 32;
        memdisk::memdisk *md = memdisk::create_mq(64, cfg);
        ASSERT_NE(md, nullptr);
        request_queue *qa = md->q;
        request_queue *qb = blk_mq_alloc_queue(&md->set, nullptr, md);
        ASSERT_FALSE(IS_ERR(qb));
        blk_mq_hw_ctx *ha = qa->queue_hw_ctx[0], *hb = qb->queue_hw_ctx[0];
        ASSERT_EQ(ha->tags, hb->tags);
        blk_mq_tags *tags = ha->tags;
        // One request is enough to make the second queue an active user. It is kept until after
        // the idle call, so the user count can fall without a tag coming back.
        request *on_b = blk_mq_alloc_request(qb, REQ_OP_DRV_IN, BLK_MQ_REQ_NOWAIT);
        ASSERT_FALSE(IS_ERR(on_b));
        // Stops at the share of 16, not at an empty table. With the one request of the other queue
        // 17 of the 32 tags are in use.
        std::vector<request *> on_a = take_every_free_tag(qa);
        EXPECT_EQ(tags->active_queues, 2u);
        ASSERT_EQ(on_a.size(), 16u) << "ceil(32 / 2) tags for each of two active sharers";
        EXPECT_EQ(sbitmap_weight(&tags->bitmap_tags.sb), 17u);

        constexpr int nr_sleepers = 10;
        // Built at its final size, because the threads hold pointers to the elements and a vector
        // that grew would move them.
        std::vector<sleeper> sleepers(nr_sleepers, sleeper{qa});
        for (int i = 0; i < nr_sleepers; i++)
            ASSERT_FALSE(IS_ERR(start_thread(sleeper_fn, &sleepers[i], "tag-sleeper")));
        auto done = [&] {
            int n = 0;
            for (auto &s : sleepers)
                n += s.done;
            return n;
        };
        // Waits the full 50 jiffies, with no early exit, since the point is that nothing happens
        // in that time.
        for (int i = 0; i < 50; i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(done(), 0) << "A is at its share: every allocation on it sleeps";
        EXPECT_EQ(atomic_read(&tags->bitmap_tags.ws_active), nr_sleepers);

        // With one user left the share of the first queue rises from ceil(32 / 2) = 16 to 32. Its
        // 16 requests and the ten sleepers make 26, so each sleeper fits, and with the other
        // queue's request 27 of 32 tags are in use.
        blk_mq_tag_idle(hb);
        EXPECT_EQ(tags->active_queues, 1u);
        for (int i = 0; i < 200 && done() < nr_sleepers; i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(done(), nr_sleepers) << "idling B woke every sleeper, and no tag was freed";
        EXPECT_EQ(atomic_read(&tags->bitmap_tags.ws_active), 0);
        std::vector<int> got;
        for (auto &s : sleepers) {
            ASSERT_FALSE(IS_ERR_OR_NULL(s.rq));
            EXPECT_EQ(s.rq->q, qa);
            got.push_back(s.rq->tag);
        }
        std::sort(got.begin(), got.end());
        // The tags are sorted, so std::unique returns the end exactly when no two are equal.
        EXPECT_EQ(std::unique(got.begin(), got.end()), got.end()) << "each sleeper has a tag of its own";
        EXPECT_EQ(sbitmap_weight(&tags->bitmap_tags.sb), 17u + nr_sleepers);

        // The requests of both queues go back before the second queue is destroyed, and that queue
        // goes before the disk whose set it uses.
        for (auto &s : sleepers)
            blk_mq_free_request(s.rq);
        for (request *rq : on_a)
            blk_mq_free_request(rq);
        blk_mq_free_request(on_b);
        blk_mq_destroy_queue(qb);
        blk_put_queue(qb);
        memdisk::destroy(md);
    });
}

// Giving back a tag at or beyond the table's count (reserved tags included) is a fatal
// assertion; the table's last tag goes back quietly.  With 8 of 16 tags reserved, tag 20 would
// name bit 12 of an 8-bit bitmap.
TEST(mq_tags, freeing_a_tag_outside_the_table_is_fatal)
{
    // In this style the child process starts the test program afresh and runs up to the death
    // statement, rather than going on from a fork of a process that may have several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct outside_case {
        unsigned depth, reserved;
        // Tags at or past the depth. In the second row, taking off the 8 reserved tags gives bits
        // 8, 12 and 15, just past a bitmap whose bits are 0 to 7, while the row's last good tag,
        // 15, gives bit 7.
        std::vector<unsigned> outside;
    } cases[] = {
        {64, 2, {64, 65, 1000, ~0u}},
        {16, 8, {16, 20, 23}},
    };
    for (auto &c : cases) {
        // The whole scenario, disk included, is inside the lambda, so a death case builds and
        // loses its disk in the child process. With a good tag it runs to its end in this process.
        auto put = [&c](unsigned tag) {
            block_test::run([&c, tag] {
                memdisk::mq_config cfg;
                cfg.queue_depth = c.depth;
                cfg.reserved_tags = c.reserved;
                memdisk::memdisk *md = memdisk::create_mq(64, cfg);
                ASSERT_NE(md, nullptr);
                blk_mq_tags *tags = md->q->queue_hw_ctx[0]->tags;
                ASSERT_EQ(tags->nr_tags, c.depth);
                ASSERT_EQ(tags->nr_reserved_tags, c.reserved);
                // Every normal tag taken, the table's last one among them.
                std::vector<request *> held = take_every_free_tag(md->q);
                request *last = nullptr;
                // The request that holds the table's last tag is needed twice: its context goes
                // with the tag that is put back, and its own tag has to be cleared afterwards.
                for (request *rq : held)
                    if (unsigned(rq->tag) == c.depth - 1)
                        last = rq;
                ASSERT_NE(last, nullptr);
                sbitmap *sb = &tags->bitmap_tags.sb;
                EXPECT_EQ(sbitmap_weight(sb), c.depth - c.reserved);
                blk_mq_put_tag(tags, last->mq_ctx, tag);
                // Only the table's last tag comes this far: it is free again.
                EXPECT_EQ(sbitmap_weight(sb), c.depth - c.reserved - 1);
                // The tag has already gone back by hand. Clearing it here keeps the loop below
                // from giving the same tag back a second time when it frees this request.
                last->tag = BLK_MQ_NO_TAG;
                for (request *rq : held)
                    blk_mq_free_request(rq);
                EXPECT_EQ(sbitmap_weight(sb), 0u);
                memdisk::destroy(md);
            });
        };
        // Tag 63 in the first row and 15 in the second, one below the first tag that is fatal.
        // This shows that the deaths below come from the tag number and not from the scenario.
        put(c.depth - 1);
        for (unsigned tag : c.outside)
            EXPECT_DEATH(put(tag), "kernel BUG at block/blk-mq-tag.cpp:") << c.depth << " tags, tag " << tag;
    }
}

// Follows one read from submission to completion and then checks what it leaves behind: the data,
// the driver's record of the request, the statistics and the tag.
TEST(mq_submit, a_read_reaches_the_driver_as_a_request_and_the_data_moves)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(1024);
        ASSERT_NE(md, nullptr);
        char pattern[4096];
        for (unsigned i = 0; i < sizeof(pattern); i++)
            pattern[i] = char(i * 7 + 3);
        // Sector 8 is byte 4096 of the disk. The page read into starts out zeroed, so finding the
        // pattern in it means the data was moved.
        memdisk::write_bytes(md, 8 * 512, pattern, sizeof(pattern));
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        endio_record r;
        bio *b = make_bio(md->whole, REQ_OP_READ, 8, pg, 4096, &r);
        submit_bio(b);
        // The request has ended by the time submit_bio returns, so the record can live on this
        // stack and be read at once.
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(int(r.status), int(BLK_STS_OK));
        EXPECT_EQ(vorel::memcmp(page_address(pg), pattern, sizeof(pattern)), 0);
        ASSERT_EQ(md->rqs.size(), 1u);
        EXPECT_EQ(md->rqs[0].sector, 8u);
        EXPECT_EQ(md->rqs[0].bytes, 4096u);
        EXPECT_TRUE(md->rqs[0].last);
        EXPECT_EQ(md->complete_calls, 1u) << "one CPU: complete is called directly";
        disk_stats st;
        part_stat_read_all(md->whole, &st);
        EXPECT_EQ(st.ios[STAT_READ], 1u);
        // 4096 bytes are 8 sectors of 512, counted under one read.
        EXPECT_EQ(st.sectors[STAT_READ], 8u);
        EXPECT_EQ(st.in_flight[0], 0);
        EXPECT_FALSE(sbitmap_any_bit_set(&md->q->queue_hw_ctx[0]->tags->bitmap_tags.sb)) << "the tag is back";
        __free_pages(pg, 0);
        memdisk::destroy(md);
    });
}

// Each row has to end its bio exactly once with the right status, reach the driver with nothing,
// and leave no tag taken.
TEST(mq_submit, failures_before_a_request_is_built)
{
    block_test::run([] {
        queue_limits lim = {};
        lim.logical_block_size = 4096;
        memdisk::mq_config cfg;
        // With a single tag, one held request is enough to leave the no-wait row without a tag.
        cfg.queue_depth = 1;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg, &lim);
        ASSERT_NE(md, nullptr);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
        struct fail_case {
            const char *what;
            blk_opf_t opf;
            u64 sector;
            unsigned bytes;
            bool hold_the_tag;
            blk_status_t status;
            bool quiet;
        };
        // Sector 1 is byte 512, which does not start a 4096-byte block. Sector 8 does start one,
        // but 2048 bytes cover only half of it. The third bio is well formed and fails for lack of
        // a tag; it is the one expected to carry the quiet flag.
        fail_case cases[] = {
            {"4 KiB at sector 1 with 4096-byte blocks", REQ_OP_READ, 1, 4096, false, BLK_STS_IOERR, false},
            {"2 KiB with 4096-byte blocks", REQ_OP_READ, 8, 2048, false, BLK_STS_IOERR, false},
            {"no-wait with no tag", REQ_OP_READ | REQ_NOWAIT, 8, 4096, true, BLK_STS_AGAIN, true},
        };
        for (auto &c : cases) {
            md->rqs.clear();
            request *held = c.hold_the_tag ? blk_mq_alloc_request(md->q, REQ_OP_DRV_IN, BLK_MQ_REQ_NOWAIT) : nullptr;
            if (c.hold_the_tag)
                ASSERT_FALSE(IS_ERR(held)) << c.what;
            endio_record r;
            bio *b = make_bio(md->whole, c.opf, c.sector, pg, c.bytes, &r);
            // An extra reference, so that the bio's flags can still be read after its completion;
            // the put below gives it back.
            bio_get(b);
            submit_bio(b);
            EXPECT_EQ(r.calls, 1) << c.what;
            EXPECT_EQ(int(r.status), int(c.status)) << c.what;
            EXPECT_EQ(bio_flagged(b, BIO_QUIET), c.quiet) << c.what;
            EXPECT_TRUE(md->rqs.empty()) << c.what;
            bio_put(b);
            if (held)
                blk_mq_free_request(held);
            EXPECT_FALSE(sbitmap_any_bit_set(&md->q->queue_hw_ctx[0]->tags->bitmap_tags.sb)) << c.what;
            // A bio that failed must not have dropped a queue reference it did not hold.
            EXPECT_FALSE(percpu_ref_is_zero(&md->q->q_usage_counter)) << c.what;
        }
        // Allocation on a context needs both no-wait and reserved.
        {
            warn_capture w;
            // Reserved without no-wait is a misuse by the caller, so it is refused with a warning
            // as well as -EINVAL. With both flags the next call gets further and fails with -EIO,
            // because this disk has no context 5.
            request *rq = blk_mq_alloc_request_hctx(md->q, REQ_OP_DRV_IN, BLK_MQ_REQ_RESERVED, 0);
            EXPECT_EQ(PTR_ERR(rq), -EINVAL);
            EXPECT_EQ(warn_capture::traps, 1);
            rq = blk_mq_alloc_request_hctx(md->q, REQ_OP_DRV_IN, BLK_MQ_REQ_RESERVED | BLK_MQ_REQ_NOWAIT, 5);
            EXPECT_EQ(PTR_ERR(rq), -EIO);
        }
        __free_pages(pg, 1);
        memdisk::destroy(md);
    });
}

// A plug may hold requests allocated ahead of time. Each row puts one such request on the plug and
// checks whether the next bio or allocation takes it or gets a new one.
TEST(mq_submit, plug_cached_requests_are_reused_by_type_and_flush_flags)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.nr_maps = 2; // a read queue beside the default one
        cfg.nr_hw_queues = 2;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
        ASSERT_NE(md, nullptr);
        request_queue *q = md->q;
        // Two rules come out of the rows. A read bio may take a request of the default type, while
        // a read allocation may not, and a write bio may not take a read request. For the flush
        // flags it counts whether both operations have one, not which: a pre-flush write takes a
        // FUA write's request, but a plain write does not.
        struct reuse_case {
            const char *what;
            blk_opf_t cached_for, bio_op;
            bool reused;
            bool by_bio; // a bio's submission, else an allocation for the operation
        };
        // This disk has no write cache, so a FUA bio loses its FUA before it arrives: the
        // flush-flag rule is shown on allocations, which take the operation word as it is.
        reuse_case cases[] = {
            {"read bio on a default-type request", REQ_OP_WRITE, REQ_OP_READ, true, true},
            {"write bio on a read-type request", REQ_OP_READ, REQ_OP_WRITE, false, true},
            {"write bio on a write's request", REQ_OP_WRITE, REQ_OP_WRITE, true, true},
            {"FUA write on a plain write's request", REQ_OP_WRITE, REQ_OP_WRITE | REQ_FUA, false, false},
            {"plain write on a FUA write's request", REQ_OP_WRITE | REQ_FUA, REQ_OP_WRITE, false, false},
            {"pre-flush write on a FUA write's request", REQ_OP_WRITE | REQ_FUA, REQ_OP_WRITE | REQ_PREFLUSH, true, false},
            {"read allocation on a default-type request", REQ_OP_WRITE, REQ_OP_READ, false, false},
        };
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        for (auto &c : cases) {
            blk_plug plug;
            blk_start_plug(&plug);
            // A cached request as a batch allocation for the plug leaves it.
            blk_mq_alloc_data data = {};
            data.q = q;
            data.cmd_flags = c.cached_for;
            data.nr_tags = 1;
            ASSERT_EQ(blk_queue_enter(q, 0), 0);
            data.ctx = blk_mq_get_ctx(q);
            request *cached = blk_mq_alloc_request(q, c.cached_for, 0);
            ASSERT_FALSE(IS_ERR(cached));
            blk_queue_exit(q);
            // Placed on the plug's list by hand, which gives a known single candidate whose
            // address can be compared later.
            rq_list_add_head(&plug.cached_rqs, cached);
            endio_record r;
            bool reused;
            if (c.by_bio) {
                bio *b = make_bio(md->whole, c.bio_op, 16, pg, 4096, &r);
                submit_bio(b);
                // Has to be read before the plug is finished, because finishing also releases
                // cached requests that nobody took, and the list would then be empty in either
                // case.
                reused = rq_list_empty(&plug.cached_rqs);
                blk_finish_plug(&plug);
                EXPECT_EQ(r.calls, 1) << c.what;
            } else {
                request *rq = blk_mq_alloc_request(q, c.bio_op, 0);
                ASSERT_FALSE(IS_ERR(rq)) << c.what;
                reused = rq == cached;
                // A reused request must carry the new operation word and not the one it was cached
                // for.
                EXPECT_EQ(rq->cmd_flags, c.bio_op) << c.what;
                // In the rows without reuse the cached request is still on the plug at this point,
                // and finishing the plug gives it back. The check after the loop that no tag is
                // left in use covers this.
                blk_mq_free_request(rq);
                blk_finish_plug(&plug);
            }
            EXPECT_EQ(reused, c.reused) << c.what;
        }
        EXPECT_EQ(md->q->queue_hw_ctx[0]->tags->bitmap_tags.sb.depth, 64u);
        EXPECT_FALSE(sbitmap_any_bit_set(&md->q->queue_hw_ctx[0]->tags->bitmap_tags.sb));
        __free_pages(pg, 0);
        memdisk::destroy(md);
    });
}

// Counts what the drivers have seen just before the plug is finished, which shows whether an
// earlier submission flushed it.
TEST(mq_submit, the_plug_flushes_at_32_requests_and_at_128_KiB_pending)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        // More than the 65 requests of the longest row, so running out of tags cannot be what
        // pushes requests to the driver.
        cfg.queue_depth = 128;
        cfg.commit_rqs = true;
        queue_limits lim = {};
        lim.max_hw_sectors = 1024; // a 128 KiB bio stays whole
        memdisk::memdisk *md = memdisk::create_mq(4096, cfg, &lim);
        memdisk::memdisk *other = memdisk::create_mq(4096, cfg, nullptr, "memdisk1");
        ASSERT_NE(md, nullptr);
        ASSERT_NE(other, nullptr);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 6);
        std::vector<endio_record> recs(200);
        struct plug_case {
            const char *what;
            bool two_queues;
            unsigned bytes;
            bool nomerges;
            unsigned submitted, seen_before_finish;
        };
        // The flush comes before the new request is added, so that request stays behind: the 33rd
        // sends 32, the 65th sends 64, and the one after a 128 KiB request sends 1. With merging
        // switched off the size of the last request does not cause a flush, and nothing is seen
        // until the end.
        plug_case cases[] = {
            {"33rd request of one queue", false, 4096, false, 33, 32},
            {"65th request of two queues", true, 4096, false, 65, 64},
            {"after a 128 KiB request", false, 131072, false, 2, 1},
            {"after a 128 KiB request with no merges", false, 131072, true, 2, 0},
        };
        for (auto &c : cases) {
            md->rqs.clear();
            other->rqs.clear();
            if (c.nomerges)
                blk_queue_flag_set(QUEUE_FLAG_NOMERGES, md->q);
            blk_plug plug;
            blk_start_plug(&plug);
            // The start sectors step by bytes / 256, twice the length of a bio: 4096-byte bios of
            // 8 sectors start 16 apart. In the row with two queues the odd ones go to the second
            // disk, 32 of the 65.
            for (unsigned i = 0; i < c.submitted; i++) {
                memdisk::memdisk *d = c.two_queues && (i & 1) ? other : md;
                // Gaps between the bios keep them from merging.
                bio *b = make_bio(d->whole, REQ_OP_WRITE, u64(i) * (c.bytes >> 8), pg, c.bytes, &recs[i]);
                submit_bio(b);
            }
            EXPECT_EQ(md->rqs.size() + other->rqs.size(), c.seen_before_finish) << c.what;
            blk_finish_plug(&plug);
            EXPECT_EQ(md->rqs.size() + other->rqs.size(), c.submitted) << c.what;
            blk_queue_flag_clear(QUEUE_FLAG_NOMERGES, md->q);
        }
        __free_pages(pg, 6);
        memdisk::destroy(other);
        memdisk::destroy(md);
    });
}

// Covers the path of a submitter without a plug on a context that has recently been refused by its
// driver.
TEST(mq_submit, a_busy_context_inserts_and_runs_async_on_one_queue)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(1024);
        ASSERT_NE(md, nullptr);
        blk_mq_hw_ctx *hctx = md->q->queue_hw_ctx[0];
        // A value above zero marks the context as recently busy. The request is then inserted and
        // left to the worker, where an idle context would have it issued by the submitter.
        hctx->dispatch_busy = 2;
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        endio_record r;
        // submit_bio plugs around each bio; the request layer's entry without a plug is
        // what a submitter without one reaches.
        ASSERT_EQ(current->plug, nullptr);
        blk_mq_submit_bio(make_bio(md->whole, REQ_OP_READ, 0, pg, 4096, &r));
        // The run is asynchronous, so the worker has to be waited for before the completion is
        // checked.
        flush_workqueue(kblockd_workqueue);
        EXPECT_EQ(r.calls, 1);
        ASSERT_EQ(md->rqs.size(), 1u);
        EXPECT_TRUE(md->rqs[0].from_worker) << "inserted and run from kblockd";
        EXPECT_EQ(hctx->dispatch_busy, 1u) << "(2 * 7) / 8 after a good issue";
        __free_pages(pg, 0);
        memdisk::destroy(md);
    });
}

// The driver refuses a single request, and the status together with the restart mark decides who
// runs the queue again: an immediate run, a delayed run, or nobody until something else restarts
// it.
TEST(mq_dispatch, resource_statuses_rerun_by_the_restart_rules)
{
    block_test::run([] {
        struct status_case {
            const char *what;
            blk_status_t answer;
            bool restart_mark;
            bool rerun_now, rerun_later;
        };
        status_case cases[] = {
            {"9 without a restart mark", BLK_STS_RESOURCE, false, true, false},
            {"9 with the restart mark", BLK_STS_RESOURCE, true, false, true},
            {"13 with the restart mark", BLK_STS_DEV_RESOURCE, true, false, false},
        };
        for (auto &c : cases) {
            memdisk::memdisk *md = memdisk::create_mq(1024);
            ASSERT_NE(md, nullptr);
            blk_mq_hw_ctx *hctx = md->q->queue_hw_ctx[0];
            request *rq = blk_mq_alloc_request(md->q, REQ_OP_DRV_IN, 0);
            ASSERT_FALSE(IS_ERR(rq));
            if (c.restart_mark)
                set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
            // Answers are used up one per request offered, so the first attempt is refused and a
            // later one is accepted.
            md->answers.push_back(c.answer);
            LIST_HEAD(list);
            list_add(&rq->queuelist, &list);
            EXPECT_FALSE(blk_mq_dispatch_rq_list(hctx, &list, true)) << c.what;
            // The busy average is (old * 7 + 16) / 8 after a refusal, so from 0 it goes to 2.
            EXPECT_EQ(hctx->dispatch_busy, 2u) << c.what << ": 16 / 8";
            EXPECT_TRUE(md->rqs.empty()) << c.what;
            if (c.rerun_later) {
                EXPECT_TRUE(delayed_work_pending(&hctx->run_work)) << c.what;
                EXPECT_EQ(hctx->run_work.timer.expires - jiffies, 3ul) << c.what;
            }
            // Completes work that is already queued, but does not wait for a delayed run whose
            // timer has yet to expire. This is what separates an immediate rerun from a later one.
            flush_workqueue(kblockd_workqueue);
            if (!c.rerun_now)
                EXPECT_TRUE(md->rqs.empty()) << c.what << ": no immediate rerun";
            // Ten jiffies are well past the delay of three, so a delayed run has been started by
            // then, and the flush below waits for it to finish.
            schedule_timeout_uninterruptible(10);
            flush_workqueue(kblockd_workqueue);
            EXPECT_EQ(md->rqs.size(), c.rerun_now || c.rerun_later ? 1u : 0u) << c.what;
            if (!md->rqs.empty())
                EXPECT_TRUE(md->rqs[0].from_worker) << c.what;
            // Never lost: a run issues what the driver refused.
            if (md->rqs.empty()) {
                // Nothing reran the queue in the third row, so the test takes the part of the
                // restart: it clears the mark and runs the queue itself, in this thread.
                clear_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
                blk_mq_run_hw_queue(hctx, false);
                EXPECT_EQ(md->rqs.size(), 1u) << c.what;
            }
            memdisk::destroy(md);
        }
    });
}

// A driver may hold back its doorbell until it is told that a request is the last one. If a series
// breaks off before that, the commit hook has to tell it.
TEST(mq_dispatch, commit_after_a_refused_series_and_errors_end_requests)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.commit_rqs = true;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
        ASSERT_NE(md, nullptr);
        blk_mq_hw_ctx *hctx = md->q->queue_hw_ctx[0];
        request *rqs[3];
        LIST_HEAD(list);
        for (auto &rq : rqs) {
            rq = blk_mq_alloc_request(md->q, REQ_OP_DRV_IN, 0);
            ASSERT_FALSE(IS_ERR(rq));
            list_add_tail(&rq->queuelist, &list);
        }
        // The second request is refused and the third is not offered. The first was sent without
        // the last mark, because more were to follow, and so a commit is due.
        md->answers = {BLK_STS_OK, BLK_STS_DEV_RESOURCE};
        EXPECT_FALSE(blk_mq_dispatch_rq_list(hctx, &list, true));
        EXPECT_EQ(md->commit_calls, 1u) << "one accepted, then refused: committed";
        ASSERT_EQ(md->rqs.size(), 1u);
        EXPECT_FALSE(md->rqs[0].last);
        // Dispatch again: the refused two go, the last one told so; no commit is needed.
        md->rqs.clear();
        // The answers are used up, so the two requests left over are accepted. The second of them
        // carries the last mark, which is why the commit count stays at 1.
        blk_mq_run_hw_queue(hctx, false);
        ASSERT_EQ(md->rqs.size(), 2u);
        EXPECT_FALSE(md->rqs[0].last);
        EXPECT_TRUE(md->rqs[1].last);
        EXPECT_EQ(md->commit_calls, 1u);
        memdisk::destroy(md);
    });
}

TEST(mq_complete, ending_and_partial_completion)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        // The driver parks its requests in in_flight, which lets the test end them itself, piece
        // by piece.
        cfg.deferred = true;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
        ASSERT_NE(md, nullptr);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
        // Two bios in one request (back merge in a plug): 8 KiB at 0, 4 KiB at 16.
        endio_record r1, r2;
        blk_plug plug;
        blk_start_plug(&plug);
        // 8192 bytes are 16 sectors, so the second bio starts exactly where the first ends.
        submit_bio(make_bio(md->whole, REQ_OP_WRITE, 0, pg, 8192, &r1));
        submit_bio(make_bio(md->whole, REQ_OP_WRITE, 16, pg + 2, 4096, &r2));
        blk_finish_plug(&plug);
        ASSERT_EQ(md->rqs.size(), 1u) << "the back merge made one request";
        EXPECT_EQ(md->rqs[0].nr_bios, 2u);
        ASSERT_EQ(md->in_flight.size(), 1u);
        request *rq = md->in_flight[0];
        // Taken off the driver's list, since the test ends this request itself and it must not be
        // ended twice.
        md->in_flight.clear();
        // 10240 of the 12288 bytes: the first bio's 8192 are done and it ends, and 2048 go to the
        // second. The request then has 2048 bytes left and starts at sector 10240 / 512 = 20. True
        // means that something is left.
        EXPECT_TRUE(blk_update_request(rq, BLK_STS_OK, 10240));
        EXPECT_EQ(r1.calls, 1);
        EXPECT_EQ(r2.calls, 0);
        EXPECT_EQ(blk_rq_bytes(rq), 2048u);
        EXPECT_EQ(blk_rq_pos(rq), 20u);
        EXPECT_EQ(rq->bio->iter.size, 2048u);
        // The bios came from the per-CPU cache (REQ_ALLOC_CACHE, 0x800000) with the default
        // best-effort priority class 2.
        test_log::clear();
        // Ends the remaining 2048 bytes with an error. It reaches the second bio alone, and the
        // message names sector 20, where the remainder starts.
        blk_mq_end_request(rq, BLK_STS_IOERR);
        EXPECT_EQ(r2.calls, 1);
        EXPECT_EQ(int(r2.status), int(BLK_STS_IOERR));
        EXPECT_EQ(count(test_log::plain(), "I/O error, dev memdisk0, sector 20 op 0x1:(WRITE) flags 0x800000 phys_seg 1 prio class 2\n"),
                  1u)
            << test_log::plain();

        // An error marks every bio of the request.
        endio_record e1, e2;
        blk_start_plug(&plug);
        submit_bio(make_bio(md->whole, REQ_OP_WRITE, 100, pg, 4096, &e1));
        submit_bio(make_bio(md->whole, REQ_OP_WRITE, 108, pg + 1, 4096, &e2));
        blk_finish_plug(&plug);
        ASSERT_EQ(md->in_flight.size(), 1u);
        rq = md->in_flight[0];
        md->in_flight.clear();
        // Both bios share this request, since sector 108 follows the first one's 8 sectors at 100,
        // and nothing was completed beforehand, so the error goes to both.
        blk_mq_end_request(rq, BLK_STS_MEDIUM);
        EXPECT_EQ(int(e1.status), int(BLK_STS_MEDIUM));
        EXPECT_EQ(int(e2.status), int(BLK_STS_MEDIUM));

        // A request completed twice, or not started, is refused with a warning.
        endio_record d;
        submit_bio(make_bio(md->whole, REQ_OP_READ, 200, pg, 4096, &d));
        ASSERT_EQ(md->in_flight.size(), 1u);
        rq = md->in_flight[0];
        md->in_flight.clear();
        blk_mq_complete_request(rq);
        EXPECT_EQ(d.calls, 1);
        {
            warn_capture w;
            // This request was allocated but not started. The completion has to leave it alone
            // after the warning, which is why it can still be freed in the ordinary way.
            request *idle = blk_mq_alloc_request(md->q, REQ_OP_DRV_IN, 0);
            blk_mq_complete_request(idle);
            EXPECT_EQ(warn_capture::traps, 1);
            blk_mq_free_request(idle);
        }
        EXPECT_EQ(d.calls, 1);
        __free_pages(pg, 2);
        memdisk::destroy(md);
    });
}

// All twenty reads fail and each bio gets its error; the limit applies to the log lines alone.
TEST(mq_complete, io_errors_are_reported_at_most_ten_times_in_five_seconds)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(1024);
        ASSERT_NE(md, nullptr);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        // Other tests' errors may share the current 5-second window: wait for a fresh one.
        schedule_timeout_uninterruptible(5 * HZ + 1);
        test_log::clear();
        for (int i = 0; i < 20; i++) {
            // One refusal for each read. The read ends inside submit_bio, so the record can be
            // local to the loop.
            md->answers.push_back(BLK_STS_IOERR);
            endio_record r;
            submit_bio(make_bio(md->whole, REQ_OP_READ, 8, pg, 4096, &r));
            EXPECT_EQ(int(r.status), int(BLK_STS_IOERR));
        }
        EXPECT_EQ(count(test_log::plain(), "I/O error, dev memdisk0, sector 8 op 0x0:(READ) flags 0x800000 phys_seg 1 prio class 2\n"),
                  10u)
            << test_log::plain();
        __free_pages(pg, 0);
        memdisk::destroy(md);
    });
}

// The groups in which completion batches give driver tags back: the test program is linked
// with blk_mq_put_tags wrapped (tests/CMakeLists.txt), and the wrapper notes each group before
// it hands it to the real function.
namespace {
// Null outside the stretch being recorded. It points at a vector on the test's stack, so it has to
// be set back to null before that vector goes away.
std::vector<std::vector<int>> *put_tags_groups;
} // namespace
// The mangled name of the function being wrapped. With the linker's wrap option calls to it go to
// the __wrap_ name, and the __real_ name reaches the original. A change to the function's
// parameters changes this string too; the type comparison in the test catches a mismatch at
// compile time.
#define PUT_TAGS_SYMBOL "_ZN5vorel15blk_mq_put_tagsEPNS_11blk_mq_tagsEPii"
extern "C" void real_blk_mq_put_tags(blk_mq_tags *tags, int *tag_array, int nr_tags) asm("__real_" PUT_TAGS_SYMBOL);
extern "C" void wrapped_blk_mq_put_tags(blk_mq_tags *tags, int *tag_array, int nr_tags) asm("__wrap_" PUT_TAGS_SYMBOL);
void wrapped_blk_mq_put_tags(blk_mq_tags *tags, int *tag_array, int nr_tags)
{
    // The tags are copied before the real call, because the array belongs to the caller, which may
    // fill it again for its next group.
    if (put_tags_groups)
        put_tags_groups->push_back(std::vector<int>(tag_array, tag_array + nr_tags));
    real_blk_mq_put_tags(tags, tag_array, nr_tags);
}

// Requests are put into a batch in a known order, and the groups of tags seen by the wrapper are
// compared with groups worked out beside it, in size and in content.
TEST(mq_complete, a_batch_of_40_returns_tags_as_32_and_8)
{
    block_test::run([] {
        static_assert(std::is_same_v<decltype(&blk_mq_put_tags), decltype(&real_blk_mq_put_tags)>);
        // Requests for the driver's own input go to the default context, reads to the read
        // context: each group holds tags of one context, at most 32 of them.
        struct batch_case {
            const char *what;
            std::vector<std::pair<blk_opf_t, unsigned>> runs; // operation, requests of it in a row
            std::vector<unsigned> groups;
        };
        // A group ends when it has 32 tags or when the context changes, and it does not resume: 3,
        // 2 and 4 stay apart although the first and last share a context. In the last row the 20
        // are cut short by the change, and the 35 that follow give 32 and 3.
        batch_case cases[] = {
            {"40 on one context", {{REQ_OP_DRV_IN, 40}}, {32, 8}},
            {"32 on one context", {{REQ_OP_DRV_IN, 32}}, {32}},
            {"33 on one context", {{REQ_OP_DRV_IN, 33}}, {32, 1}},
            {"a change of context ends a group", {{REQ_OP_DRV_IN, 3}, {REQ_OP_READ, 2}, {REQ_OP_DRV_IN, 4}}, {3, 2, 4}},
            {"40 split by a change of context", {{REQ_OP_DRV_IN, 20}, {REQ_OP_READ, 35}}, {20, 32, 3}},
        };
        memdisk::mq_config cfg;
        cfg.deferred = true;
        cfg.nr_maps = 2;
        cfg.nr_hw_queues = 2;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
        ASSERT_NE(md, nullptr);
        for (auto &c : cases) {
            io_comp_batch iob = {};
            std::vector<std::vector<int>> expect_tags, groups;
            blk_mq_hw_ctx *last = nullptr;
            unsigned total = 0;
            for (auto &[op, n] : c.runs)
                for (unsigned i = 0; i < n; i++, total++) {
                    request *rq = blk_mq_alloc_request(md->q, op, 0);
                    ASSERT_FALSE(IS_ERR(rq)) << c.what;
                    // The model's rule for opening a group. For the first request last is null, so
                    // the left side is true and the empty list is not looked into.
                    if (rq->mq_hctx != last || expect_tags.back().size() == 32)
                        expect_tags.emplace_back();
                    last = rq->mq_hctx;
                    expect_tags.back().push_back(rq->tag);
                    // Added at the tail, so that the batch keeps the order in which the expected
                    // groups were filled.
                    rq_list_add_tail(&iob.req_list, rq);
                }
            unsigned held = 0;
            for (unsigned i = 0; i < md->q->nr_hw_queues; i++)
                held += sbitmap_weight(&md->q->queue_hw_ctx[i]->tags->bitmap_tags.sb);
            EXPECT_EQ(held, total) << c.what;
            put_tags_groups = &groups;
            blk_mq_end_request_batch(&iob);
            put_tags_groups = nullptr;
            std::vector<unsigned> sizes;
            for (auto &g : groups)
                sizes.push_back(unsigned(g.size()));
            EXPECT_EQ(sizes, c.groups) << c.what;
            EXPECT_EQ(groups, expect_tags) << c.what << ": each group holds its requests' tags in order";
            for (unsigned i = 0; i < md->q->nr_hw_queues; i++)
                EXPECT_EQ(sbitmap_weight(&md->q->queue_hw_ctx[i]->tags->bitmap_tags.sb), 0u) << c.what;
        }
        // Ending a batch also returns the queue references of its requests. Returning more than
        // were taken would bring the count to zero.
        EXPECT_FALSE(percpu_ref_is_zero(&md->q->q_usage_counter));
        memdisk::destroy(md);
    });
}

// Each row builds a disk with its own limits, submits one bio and compares the lengths in sectors
// of the requests that arrive. Where the bio may not be split, nothing may arrive.
TEST(mq_split, splits_by_the_limits)
{
    block_test::run([] {
        struct split_case {
            const char *what;
            unsigned max_sectors, virt_boundary, discard_gran, max_discard;
            blk_opf_t opf;
            // A count of sectors for the discard row and of bytes for the others. The row with two
            // hand-made vectors does not use it.
            unsigned bytes_or_sectors;
            unsigned second_vec_off;
            blk_status_t status;
            std::vector<unsigned> sectors; // of the requests the driver saw
        };
        // 1 MiB is 2048 sectors: eight parts of 255 make 2040, and 8 are left.
        std::vector<unsigned> read_parts(8, 255);
        read_parts.push_back(8);
        // In the boundary row the second vector starts 512 bytes into its page, so it cannot join
        // the first: 8 sectors, then (4096 - 512) / 512 = 7. In the discard row the limit of 65535
        // is rounded down to the granularity of 8 sectors, 65528, which leaves 34472 of 100000.
        // The no-wait and atomic rows fail whole.
        split_case cases[] = {
            {"1 MiB read with max_sectors 255", 255, 0, 0, 0, REQ_OP_READ, 1u << 20, 0, BLK_STS_OK, read_parts},
            {"second vector at 512 with a 4095 boundary", 0, 4095, 0, 0, REQ_OP_READ, 8192, 512, BLK_STS_OK, {8, 7}},
            {"no-wait bio needing a split", 255, 0, 0, 0, REQ_OP_READ | REQ_NOWAIT, 1u << 20, 0, BLK_STS_AGAIN, {}},
            {"atomic bio needing a split", 255, 0, 0, 0, REQ_OP_WRITE | REQ_ATOMIC, 1u << 20, 0, BLK_STS_INVAL, {}},
            {"100000-sector discard", 0, 0, 4096, 65535, REQ_OP_DISCARD, 100000, 0, BLK_STS_OK, {65528, 34472}},
        };
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 8);
        for (auto &c : cases) {
            queue_limits lim = {};
            if (c.max_sectors)
                lim.max_hw_sectors = c.max_sectors;
            lim.max_segment_size = 65536;
            lim.virt_boundary_mask = c.virt_boundary;
            if (c.virt_boundary)
                lim.max_segment_size = 0;
            lim.discard_granularity = c.discard_gran;
            lim.max_hw_discard_sectors = c.max_discard;
            if (c.opf & REQ_ATOMIC) {
                lim.atomic_write_hw_max = 1u << 20;
                lim.atomic_write_hw_unit_min = 512;
                lim.atomic_write_hw_unit_max = 1u << 20;
                lim.features |= BLK_FEAT_ATOMIC_WRITES;
            }
            memdisk::memdisk *md = memdisk::create_mq(8192, {}, &lim);
            ASSERT_NE(md, nullptr) << c.what;
            // 1 MiB is 256 pages, so even with one segment for each page the segment count does
            // not force a split, and the sector limit alone decides.
            md->q->limits.max_segments = 256;
            md->whole->bd_nr_sectors = 200000; // discards move no data: no pages behind them
            endio_record r;
            bio *b;
            if (c.opf == REQ_OP_DISCARD) {
                b = make_bio(md->whole, c.opf, 0, nullptr, 0, &r);
                // Set after the bio is made, because the row counts in sectors: 100000 << 9 is
                // 51200000 bytes.
                b->iter.size = c.bytes_or_sectors << 9;
            } else if (c.second_vec_off) {
                // Built by hand because make_bio applies one offset to all pages, while this bio
                // needs offset 0 in the first vector and 512 in the second.
                b = bio_alloc(md->whole, 2, c.opf, GFP_KERNEL);
                __bio_add_page(b, pg, 4096, 0);
                __bio_add_page(b, pg + 4, 4096 - c.second_vec_off, c.second_vec_off);
                b->end_io = block_test::record_endio;
                b->private_data = &r;
            } else {
                b = make_bio(md->whole, c.opf, 0, pg, c.bytes_or_sectors, &r);
            }
            bio_get(b);
            submit_bio(b);
            // However many parts the driver saw, the submitter's bio ends once, after the last of
            // them.
            EXPECT_EQ(r.calls, 1) << c.what;
            EXPECT_EQ(int(r.status), int(c.status)) << c.what;
            std::vector<unsigned> seen;
            for (auto &s : md->rqs)
                seen.push_back(s.bytes >> 9);
            EXPECT_EQ(seen, c.sectors) << c.what;
            for (size_t i = 1; i < md->rqs.size(); i++)
                EXPECT_EQ(md->rqs[i].sector, md->rqs[i - 1].sector + (md->rqs[i - 1].bytes >> 9))
                    << c.what << ": the remainder goes next";
            bio_put(b);
            memdisk::destroy(md);
        }
        __free_pages(pg, 8);
    });
}

// A driver that submits a bio of its own while it issues the first part of a split read: that
// bio waits on the submitter's list behind the remainder, and every later remainder is queued
// ahead of it again, so the driver sees the whole read before the other bio.
namespace {
// Reaches the driver hook through the disk's test_data. The flag lets the bio go out a single
// time.
struct pending_bio {
    bio *b = nullptr;
    bool submitted = false;
};
void submit_pending_at_sector_0(memdisk::memdisk *md, request *rq)
{
    auto *p = static_cast<pending_bio *>(md->test_data);
    // The first part of the split read is the request that starts at sector 0; the hook does
    // nothing for later parts or for its own bio.
    if (blk_rq_pos(rq) != 0 || p->submitted)
        return;
    // Set before the submission, so that a further call of the hook cannot submit the same bio
    // again.
    p->submitted = true;
    EXPECT_NE(current->bio_list, nullptr) << "issued from within the submission";
    submit_bio_noacct(p->b);
}
} // namespace

TEST(mq_split, the_remainder_goes_ahead_of_bios_already_pending)
{
    block_test::run([] {
        queue_limits lim = {};
        lim.max_hw_sectors = 255;
        lim.max_segment_size = 65536;
        memdisk::memdisk *md = memdisk::create_mq(8192, {}, &lim);
        ASSERT_NE(md, nullptr);
        md->q->limits.max_segments = 256;
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 8);
        endio_record big_done, other_done;
        pending_bio other;
        // Sector 4096 lies past the big read's 2048 sectors, so the two cannot merge, and the
        // other bio can be told apart by its position.
        other.b = make_bio(md->whole, REQ_OP_READ, 4096, pg, 4096, &other_done);
        md->test_data = &other;
        md->on_queue_rq = submit_pending_at_sector_0;
        bio *big = make_bio(md->whole, REQ_OP_READ, 0, pg, 1u << 20, &big_done);
        submit_bio(big);
        EXPECT_TRUE(other.submitted);
        EXPECT_EQ(big_done.calls, 1);
        EXPECT_EQ(big_done.status, BLK_STS_OK);
        EXPECT_EQ(other_done.calls, 1);
        EXPECT_EQ(other_done.status, BLK_STS_OK);
        // 2048 sectors in parts of 255: eight of them and the last 8, then the other bio.
        std::vector<u64> expect;
        // Gives 0, 255 and so on up to 2040, nine starts in all; the part at 2040 has the last 8
        // sectors.
        for (u64 s = 0; s < 2048; s += 255)
            expect.push_back(s);
        expect.push_back(4096);
        std::vector<u64> seen;
        for (auto &r : md->rqs) {
            seen.push_back(r.sector);
            EXPECT_FALSE(r.from_worker) << "issued by the submitter, sector " << r.sector;
        }
        EXPECT_EQ(seen, expect);
        // The hook uses an object on this stack, so it is taken off before the test leaves.
        md->on_queue_rq = nullptr;
        __free_pages(pg, 8);
        memdisk::destroy(md);
    });
}

TEST(mq_merge, back_front_and_plug_merges_join_bios)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(1024);
        ASSERT_NE(md, nullptr);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
        struct merge_case {
            const char *what;
            std::vector<u64> sectors; // 4 KiB bios in submission order
            std::vector<unsigned> nr_bios;
        };
        // The bios are 8 sectors long, so 0, 8, 16 join end to start, and 16, 8, 0 join start to
        // end. In the last row the first bio ends at 8 and the next starts at 16, and the gap
        // keeps them in two requests.
        merge_case cases[] = {
            {"back merges", {0, 8, 16}, {3}},
            {"front merges", {16, 8, 0}, {3}},
            {"8 sectors past the end", {0, 16}, {1, 1}},
        };
        for (auto &c : cases) {
            md->rqs.clear();
            std::vector<endio_record> recs(c.sectors.size());
            blk_plug plug;
            blk_start_plug(&plug);
            for (size_t i = 0; i < c.sectors.size(); i++)
                submit_bio(make_bio(md->whole, REQ_OP_READ, c.sectors[i], pg + i, 4096, &recs[i]));
            blk_finish_plug(&plug);
            std::vector<unsigned> nr;
            for (auto &s : md->rqs)
                nr.push_back(s.nr_bios);
            EXPECT_EQ(nr, c.nr_bios) << c.what;
            for (auto &r : recs)
                EXPECT_EQ(r.calls, 1) << c.what;
        }
        disk_stats st;
        part_stat_read_all(md->whole, &st);
        // Two merges from each of the first two rows and none from the third.
        EXPECT_EQ(st.merges[STAT_READ], 4u);
        // The direction of a merge, by position.
        request *rq = blk_mq_alloc_request(md->q, REQ_OP_READ, 0);
        endio_record r;
        bio *b = make_bio(md->whole, REQ_OP_READ, 100, pg, 4096, &r);
        // The request now covers sectors 100 to 107. A bio at 108 fits behind it, one of 8 sectors
        // at 92 ends at 100 and fits in front, and one at 116 leaves a gap.
        blk_rq_bio_prep(rq, b, 1);
        bio *past = make_bio(md->whole, REQ_OP_READ, 116, pg, 4096, &r);
        bio *after = make_bio(md->whole, REQ_OP_READ, 108, pg, 4096, &r);
        bio *before = make_bio(md->whole, REQ_OP_READ, 92, pg, 4096, &r);
        EXPECT_EQ(blk_try_merge(rq, past), ELEVATOR_NO_MERGE);
        EXPECT_EQ(blk_try_merge(rq, after), ELEVATOR_BACK_MERGE);
        EXPECT_EQ(blk_try_merge(rq, before), ELEVATOR_FRONT_MERGE);
        // The four bios were not submitted and still belong to the test. They are unhooked from
        // the request before it is freed, and then put one by one.
        rq->bio = rq->biotail = nullptr;
        blk_mq_free_request(rq);
        for (bio *x : {b, past, after, before})
            bio_put(x);
        __free_pages(pg, 2);
        memdisk::destroy(md);
    });
}

// The request keeps its full deadline, but the queue's timer is set for an earlier check.
TEST(mq_timeout, a_30000_jiffy_timeout_on_an_idle_timer_arms_now_plus_6024)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(1024);
        ASSERT_NE(md, nullptr);
        md->hold_requests = true;
        request *rq = blk_mq_alloc_request(md->q, REQ_OP_DRV_IN, 0);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_FALSE(timer_pending(&md->q->timeout));
        unsigned long now = jiffies;
        blk_add_timer(rq);
        EXPECT_EQ(rq->timeout, 30000u);
        EXPECT_EQ(rq->deadline, now + 30000);
        ASSERT_TRUE(timer_pending(&md->q->timeout));
        // The deadline is 30000 jiffies away, yet the timer is armed for 6024: long timeouts are
        // capped. A near one, now + 100 on the next line, comes back unchanged.
        EXPECT_EQ(md->q->timeout.expires, now + 6024);
        EXPECT_EQ(blk_rq_timeout(now + 100), now + 100);
        // Aborting moves the deadline to the present and leaves the rest to the worker, which is
        // why the work is flushed before the timer is deleted and the request freed.
        blk_abort_request(rq);
        EXPECT_EQ(rq->deadline, jiffies);
        flush_workqueue(kblockd_workqueue);
        timer_delete_sync(&md->q->timeout);
        blk_mq_free_request(rq);
        memdisk::destroy(md);
    });
}

// A growth first has to build the tables of the new contexts. If that fails, the set and its
// queues must still agree on the old count and still serve requests.
TEST(mq_tag_set, growing_the_hardware_queues_and_a_failed_growth_keeping_the_old_count)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.nr_maps = 2;
        cfg.nr_hw_queues = 2;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
        ASSERT_NE(md, nullptr);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        // The new tables fail: the set and the queue keep two contexts, with the warning.
        test_log::clear();
        const blk_mq_ops *ops = md->set.ops;
        // A copy of the driver's own operations with one hook replaced, so that the rest of the
        // driver works as before. It lives on this stack, so the set must be given its own table
        // back.
        blk_mq_ops failing = *ops;
        failing.init_request = limited_init_request;
        md->set.ops = &failing;
        // A limit of 0 fails the first request of whatever table is tried, so trying smaller
        // tables does not help either.
        arm_table_limit(0);
        blk_mq_update_nr_hw_queues(&md->set, 4);
        disarm_table_limit();
        // Restored before the read below and before the second growth, which needs the driver's
        // own set-up hook to succeed.
        md->set.ops = ops;
        EXPECT_EQ(count(test_log::plain(), "Increasing nr_hw_queues to 4 fails, fallback to 2\n"), 1u) << test_log::plain();
        EXPECT_EQ(md->set.nr_hw_queues, 2u);
        EXPECT_EQ(md->q->nr_hw_queues, 2u);
        endio_record r;
        submit_bio(make_bio(md->whole, REQ_OP_READ, 0, pg, 4096, &r));
        EXPECT_EQ(r.calls, 1) << "the queue stays usable";
        // A growth that succeeds.
        blk_mq_update_nr_hw_queues(&md->set, 4);
        EXPECT_EQ(md->set.nr_hw_queues, 4u);
        EXPECT_EQ(md->q->nr_hw_queues, 4u);
        endio_record w;
        submit_bio(make_bio(md->whole, REQ_OP_WRITE, 8, pg, 4096, &w));
        EXPECT_EQ(w.calls, 1);
        EXPECT_EQ(int(w.status), int(BLK_STS_OK));
        __free_pages(pg, 0);
        memdisk::destroy(md);
    });
}
