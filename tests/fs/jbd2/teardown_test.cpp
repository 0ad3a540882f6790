// Flushing, erasing, wiping and destroying journals on journal devices made by mke2fs: the log
// emptied and written home, the erase flags and their errors, discards and zero-outs per run of
// device blocks counted at the memdisk, the wipe of an empty log, and destroy after a
// write-back error on the file-system device.
#include "jbd2_env.h"

#include <vorel/errseq.h>
#include <vorel/jiffies.h>

using namespace vorel;
using namespace jbd2_test;
using block_test::run;

namespace {

void commit(env &e)
{
    // Sleeps until jiffies is non-zero, so the commit does not start at clock value 0.
    while (!jiffies)
        schedule_timeout_uninterruptible(1);
    ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
}

// The journal device discards up to 65536 sectors per request.
void enable_discard(dev *d)
{
    // Starting the update takes the lock on the queue limits and committing it releases the lock,
    // so the two calls must stay paired. The limit of 65536 sectors is 32 MiB, far above the 1023
    // log blocks of 4096 bytes, so one run fits in one request.
    queue_limits lim = queue_limits_start_update(d->md->gd->queue);
    lim.max_hw_discard_sectors = 65536;
    lim.discard_granularity = 4096;
    EXPECT_EQ(queue_limits_commit_update(d->md->gd->queue, &lim), 0);
}

// Log blocks [2, 600) lie at device blocks [427, 1025), the rest [600, 1025) at [2, 427).
int two_extents(jbd2_journal *, u64 *block)
{
    *block = *block < 600 ? *block + 425 : *block - 598;
    // Zero means that the block was mapped in place. Log block 599 goes to 1024 and 600 to 2, so
    // the run of device blocks breaks exactly there.
    return 0;
}

// Totals for the requests a disk has seen. The ranges keep their order of arrival, so tests can
// compare the order of the extents too.
struct op_count {
    size_t discards = 0, zeroes = 0, flushes = 0, writes = 0;
    std::vector<std::pair<u64, u32>> ranges; // discard or zero-out: sector, bytes
    bool flush_last = false;
};

op_count count_ops(const dev *d)
{
    op_count c;
    for (const memdisk::seen_bio &s : d->md->seen) {
        blk_opf_t op = s.opf & REQ_OP_MASK;
        // Reset for each request, so it ends up true only if the very last request was a flush.
        c.flush_last = false;
        if (op == REQ_OP_DISCARD) {
            c.discards++;
            c.ranges.push_back({s.sector, s.size});
        } else if (op == REQ_OP_WRITE_ZEROES) {
            c.zeroes++;
            c.ranges.push_back({s.sector, s.size});
        } else if (op == REQ_OP_FLUSH || (op == REQ_OP_WRITE && s.size == 0 && (s.opf & REQ_PREFLUSH))) {
            // An empty write with a preflush counts as a flush, while a write that carries data
            // counts as a write even if it asks for a preflush.
            c.flushes++;
            c.flush_last = true;
        } else if (op == REQ_OP_WRITE) {
            c.writes++;
        }
    }
    return c;
}

} // namespace

// Flush has to commit the running transaction, write both transactions home and only then mark the
// log empty. In any other order a crash could lose blocks whose sole good copy is in the log.
TEST(jbd2_flush, flush_commits_writes_home_and_marks_the_log_empty)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({80, 81}, 0x21), 0);
        commit(e);
        ASSERT_EQ(e.journal_blocks({82}, 0x22), 0);
        // One transaction committed and one running.
        ASSERT_EQ(jbd2_journal_flush(e.j, 0), 0);
        EXPECT_EQ(e.j->j_running_transaction, nullptr);
        EXPECT_EQ(e.j->j_checkpoint_transactions, nullptr);
        // Head and tail meet when no log block is in use.
        EXPECT_EQ(e.j->j_head, e.j->j_tail);
        EXPECT_EQ(e.j->j_tail_sequence, e.j->j_transaction_sequence);
        EXPECT_TRUE(e.j->j_flags & JBD2_FLUSHED);
        std::vector<uint8_t> sb = e.jd->block(1);
        // The start field at 0x1C is 0 for an empty log. The sequence at 0x18 is the next
        // transaction: 2 and 3 are used up, so it is 4.
        EXPECT_EQ(be32_at(sb, 0x1C), 0u);
        EXPECT_EQ(be32_at(sb, 0x18), 4u);
        EXPECT_EQ(e.fs->block(80), std::vector<uint8_t>(4096, 0x21));
        EXPECT_EQ(e.fs->block(82), std::vector<uint8_t>(4096, 0x22));
        std::string dump = logdump(e.jd->bytes());
        EXPECT_NE(dump.find("Journal starts at block 0, transaction 4"), std::string::npos) << dump;
        // The flushed journal goes on: the next commit marks the log in use again.
        ASSERT_EQ(e.journal_blocks({83}, 0x23), 0);
        commit(e);
        // The vector is a copy of the block, so the superblock has to be read again after the
        // commit.
        sb = e.jd->block(1);
        EXPECT_NE(be32_at(sb, 0x1C), 0u);
        // The log now starts with transaction 4 itself, so the number does not move.
        EXPECT_EQ(be32_at(sb, 0x18), 4u);
        EXPECT_EQ(jbd2_journal_destroy(e.j), 0);
        // Destroy has freed the journal, so the env must not keep the old pointer.
        e.j = nullptr;
        EXPECT_EQ(e.fs->block(83), std::vector<uint8_t>(4096, 0x23));
        // Destroy wrote block 83 home first and could then mark the log empty.
        EXPECT_EQ(be32_at(e.jd->block(1), 0x1C), 0u);
    });
}

struct erase_case {
    const char *name;
    unsigned flags;
    bool discard; // the journal device supports discard
    int want;
};

// The first two cases run on a device that can discard, so their error comes from the flags alone.
// The last has a valid flag, and the device is the cause.
const erase_case erase_errors[] = {
    {"flags 3", 3, true, -EINVAL},
    {"flags 4", 4, true, -EINVAL},
    {"discard unsupported", JBD2_JOURNAL_FLUSH_DISCARD, false, -EOPNOTSUPP},
};

// The erase step comes after the emptying, so an error from it does not mean that the flush itself
// was undone: the data is home and the log is empty.
TEST(jbd2_flush, bad_erase_flags_fail_after_the_log_is_emptied)
{
    for (const erase_case &c : erase_errors) {
        SCOPED_TRACE(c.name);
        run([&c] {
            env e;
            if (c.discard)
                enable_discard(e.jd);
            ASSERT_TRUE(e.load());
            ASSERT_EQ(e.journal_blocks({84}, 0x31), 0);
            commit(e);
            EXPECT_NE(be32_at(e.jd->block(1), 0x1C), 0u);
            // Drops the requests of load and commit, so the counts below cover the flush alone.
            e.jd->md->seen.clear();
            EXPECT_EQ(jbd2_journal_flush(e.j, c.flags), c.want);
            EXPECT_EQ(be32_at(e.jd->block(1), 0x1C), 0u);
            EXPECT_EQ(e.fs->block(84), std::vector<uint8_t>(4096, 0x31));
            op_count n = count_ops(e.jd);
            EXPECT_EQ(n.discards + n.zeroes, 0u);
        });
    }
}

TEST(jbd2_flush, erasing_two_extents_is_two_requests_and_one_flush)
{
    for (unsigned flags : {JBD2_JOURNAL_FLUSH_DISCARD, JBD2_JOURNAL_FLUSH_ZEROOUT}) {
        SCOPED_TRACE(flags);
        run([flags] {
            env e;
            enable_discard(e.jd);
            // The block layer passes flushes on only to a device that has a write cache, and the
            // flush count below needs them to arrive.
            e.jd->write_cache();
            ASSERT_TRUE(e.load());
            ASSERT_EQ(e.journal_blocks({85}, 0x41), 0);
            commit(e);
            // The log blocks hold something the zero-out must clear.
            EXPECT_EQ(e.jd->block(3), std::vector<uint8_t>(4096, 0x41));
            // Swapped in after the commit, so the log was written with the plain mapping and the
            // new one serves the erase.
            e.j->j_bmap = two_extents;
            e.jd->md->seen.clear();
            EXPECT_EQ(jbd2_journal_flush(e.j, flags), 0);
            op_count n = count_ops(e.jd);
            // Pairs of sector and bytes, at 8 sectors a block. Log blocks 2 to 599 are 598 blocks
            // from device block 427, and 600 to 1024 are 425 blocks from device block 2. Together
            // they are the 1023 blocks after the superblock.
            std::vector<std::pair<u64, u32>> want = {{427 * 8, 598 * 4096}, {2 * 8, 425 * 4096}};
            if (flags == JBD2_JOURNAL_FLUSH_DISCARD) {
                EXPECT_EQ(n.discards, 2u);
                EXPECT_EQ(n.ranges, want);
            } else {
                // Without a write-zeroes limit the zero-out is written as zero pages.
                std::vector<uint8_t> zero(4096, 0);
                // Starts at 2 because block 1 is the superblock, which the erase must leave alone.
                for (u64 b = 2; b < 1025; b++)
                    ASSERT_EQ(e.jd->block(b), zero) << b;
            }
            // One flush after both extents is enough, and it must come last to cover them both.
            EXPECT_EQ(n.flushes, 1u);
            EXPECT_TRUE(n.flush_last);
            // The superblock survives and marks the log empty.
            std::vector<uint8_t> sb = e.jd->block(1);
            EXPECT_EQ(be32_at(sb, 0), JBD2_MAGIC_NUMBER);
            EXPECT_EQ(be32_at(sb, 0x1C), 0u);
            // Puts the plain mapping back before the env goes out of scope.
            e.j->j_bmap = nullptr;
        });
    }
}

// Log blocks from 700 on cannot be mapped.
int hole_at_700(jbd2_journal *, u64 *block) { return *block >= 700 ? -EIO : 0; }

// The erase collects neighbouring blocks into a run and sends a request when the run breaks or the
// log ends. Here the one run from block 2 is still growing when block 700 fails to map, so it is
// dropped unsent.
TEST(jbd2_flush, an_unmappable_log_block_stops_the_erase_after_the_log_is_emptied)
{
    run([] {
        env e;
        enable_discard(e.jd);
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({88}, 0x71), 0);
        commit(e);
        e.j->j_bmap = hole_at_700;
        e.jd->md->seen.clear();
        test_log::clear();
        EXPECT_EQ(jbd2_journal_flush(e.j, JBD2_JOURNAL_FLUSH_DISCARD), -EIO);
        EXPECT_NE(test_log::plain().find("JBD2: bad block at offset 700"), std::string::npos) << test_log::plain();
        // Nothing was discarded: the run before the hole had not ended yet.
        EXPECT_EQ(count_ops(e.jd).discards, 0u);
        EXPECT_EQ(be32_at(e.jd->block(1), 0x1C), 0u);
        // The failed erase is reported to the caller but does not abort the journal, whose log is
        // already empty.
        EXPECT_FALSE(is_journal_aborted(e.j));
        e.j->j_bmap = nullptr;
    });
}

// After an abort the log may hold the sole good copy of a block, so its start must stay on disk
// for a later recovery.
TEST(jbd2_flush, flushing_an_aborted_journal_is_eio_and_keeps_the_log)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({86}, 0x51), 0);
        commit(e);
        u32 start = be32_at(e.jd->block(1), 0x1C);
        EXPECT_NE(start, 0u);
        jbd2_journal_abort(e.j, -EIO);
        EXPECT_EQ(jbd2_journal_flush(e.j, 0), -EIO);
        EXPECT_EQ(be32_at(e.jd->block(1), 0x1C), start);
        // Destroy reports the abort but frees the journal all the same, so the pointer is cleared
        // next.
        EXPECT_EQ(jbd2_journal_destroy(e.j), -EIO);
        e.j = nullptr;
        EXPECT_EQ(be32_at(e.jd->block(1), 0x1C), start);
    });
}

// The journal is created but not loaded, and its log is empty. Both values of the second argument
// must then return 0 with no message and no write, and the journal must still load.
TEST(jbd2_wipe, wiping_an_empty_log_does_nothing)
{
    run([] {
        env e;
        ASSERT_NE(e.create(), nullptr);
        ASSERT_FALSE(IS_ERR(e.j));
        e.jd->md->seen.clear();
        test_log::clear();
        EXPECT_EQ(jbd2_journal_wipe(e.j, 1), 0);
        EXPECT_EQ(jbd2_journal_wipe(e.j, 0), 0);
        EXPECT_EQ(test_log::plain(), "");
        EXPECT_EQ(e.jd->writes(), 0u);
        EXPECT_EQ(jbd2_journal_load(e.j), 0);
    });
}

TEST(jbd2_destroy, a_write_back_error_on_the_file_system_device_aborts_and_keeps_the_start)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({87}, 0x61), 0);
        commit(e);
        u32 start = be32_at(e.jd->block(1), 0x1C);
        EXPECT_NE(start, 0u);
        u32 seq = be32_at(e.jd->block(1), 0x18);
        // A write-back error after the journal was created.
        errseq_set(&e.fs->bdev->bd_mapping->wb_error, -EIO);
        test_log::clear();
        EXPECT_EQ(jbd2_journal_destroy(e.j), -EIO);
        e.j = nullptr;
        EXPECT_NE(test_log::plain().find("Aborting journal on device jd0.\n"), std::string::npos) << test_log::plain();
        std::vector<uint8_t> sb = e.jd->block(1);
        EXPECT_EQ(be32_at(sb, 0x1C), start);
        EXPECT_EQ(be32_at(sb, 0x18), seq);
        // The error field is a big-endian 32-bit number. -EIO is -5, stored as 0xFFFFFFFB, and the
        // cast to s32 turns it back into -5.
        EXPECT_EQ(s32(be32_at(sb, 0x20)), -EIO);
    });
}

TEST(jbd2_destroy, a_failing_checkpoint_write_still_frees_the_journal_and_keeps_the_log)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({89}, 0x62), 0);
        commit(e);
        u32 start = be32_at(e.jd->block(1), 0x1C);
        EXPECT_NE(start, 0u);
        // The home write of block 89 fails.
        e.fs->md->inject.push_back({89 * 8, BLK_STS_IOERR});
        EXPECT_EQ(jbd2_journal_destroy(e.j), -EIO);
        e.j = nullptr;
        // The start is unchanged, so the log still holds the copy of block 89 that did not reach
        // its home.
        EXPECT_EQ(be32_at(e.jd->block(1), 0x1C), start);
        EXPECT_NE(e.fs->block(89), std::vector<uint8_t>(4096, 0x62));
    });
}
