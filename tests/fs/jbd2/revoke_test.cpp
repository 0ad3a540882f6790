// Revoke records on a loaded journal device made by mke2fs: the revoke blocks a commit writes
// (a table of record counts, plain and with checksum v3 and 64-bit numbers) read back at the
// disk and by debugfs logdump; a revoke cancelled by create access; revoking twice and without
// credits; and the recovery side's newest-transaction rule.
#include "jbd2_env.h"

#include <algorithm>
#include <set>

#include <vorel/jiffies.h>
#include <vorel/sched.h>

using namespace vorel;
using namespace jbd2_test;
using block_test::run;
using ext4_images::crc32c;

namespace {

constexpr u32 V3_64 = JBD2_FEATURE_INCOMPAT_CSUM_V3 | JBD2_FEATURE_INCOMPAT_64BIT;

// Commits the running transaction through the commit thread.
void commit(env &e)
{
    // Sleeps one tick at a time until jiffies has left 0, so no commit begins while the clock
    // still reads 0.
    while (!jiffies)
        schedule_timeout_uninterruptible(1);
    // Waits until the commit is on disk, so callers may read the log blocks at once. Handles must
    // be stopped first, since a commit waits for open handles to finish.
    ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
}

// The block numbers a revoke block lists (its count bytes), 4 or 8 bytes each.
std::vector<u64> revoked_in(const std::vector<uint8_t> &b, size_t record)
{
    std::vector<u64> out;
    u32 count = be32_at(b, 12);
    // The count includes the 16-byte header: a count of 20 with 4-byte records gives one number,
    // and so does 24 with 8-byte ones. A count of 16 or less gives none. An 8-byte record holds
    // the high half first.
    for (size_t off = 16; off + record <= count; off += record)
        out.push_back(record == 8 ? u64(be32_at(b, off)) << 32 | be32_at(b, off + 4) : be32_at(b, off));
    return out;
}

struct count_case {
    const char *name;
    u32 features;  // set on the loaded journal
    int records;   // revoked in one handle
    std::vector<u32> counts; // the count field of each revoke block, in log order
};

// Each count is 16 plus records times record size. Plain: 16 + 1020 * 4 = 4096, a full block, so
// record 1021 goes to a second block with 16 + 4 = 20. With v3 and 64-bit: 16 + 509 * 8 = 4088,
// and another 8 bytes would run into the checksum in the last 4 bytes.
const count_case count_cases[] = {
    {"1020 fill one block", 0, 1020, {4096}},
    {"1021 start a second", 0, 1021, {4096, 20}},
    {"509 with v3 and 64-bit", V3_64, 509, {4088}},
    {"510 with v3 and 64-bit", V3_64, 510, {4088, 24}},
    {"one", 0, 1, {20}},
};

} // namespace

// Each case gets a fresh env, so its transaction is number 2 and its log starts at block 2. The
// expected block positions below depend on that.
TEST(jbd2_revoke, the_commit_writes_revoke_blocks_of_the_journals_record_count)
{
    for (const count_case &c : count_cases) {
        SCOPED_TRACE(c.name);
        run([&c] {
            env e;
            ASSERT_TRUE(e.load());
            // The features must be set before the handle starts, because they change the record
            // size and so how many records fit in a block.
            if (c.features)
                ASSERT_EQ(jbd2_journal_set_features(e.j, 0, 0, c.features), 1);
            bool wide = c.features & JBD2_FEATURE_INCOMPAT_64BIT;
            // The header leaves 4080 bytes, or 1020 records of 4 bytes. With the checksum 4076
            // bytes are left, which hold 509 records of 8 bytes with 4 bytes unused.
            EXPECT_EQ(e.j->j_revoke_records_per_block, wide ? 509 : 1020);
            // Asks for one block credit, no reserved blocks and as many revoke credits as the case
            // has records.
            handle_t *h = jbd2__journal_start(e.j, 1, 0, c.records, GFP_NOFS, 0, 0);
            ASSERT_FALSE(IS_ERR(h));
            std::set<u64> want;
            for (int i = 0; i < c.records; i++) {
                // With 64-bit numbers every other block lies above 2^32.
                u64 b = 5000 + u64(i) * 3 + (wide && (i & 1) ? (u64(1) << 32) : 0);
                want.insert(b);
                ASSERT_EQ(jbd2_journal_revoke(h, b, nullptr), 0) << i;
            }
            // Each successful revoke takes one credit, so exactly none is left.
            EXPECT_EQ(h->h_revoke_credits, 0);
            ASSERT_EQ(jbd2_journal_stop(h), 0);
            commit(e);
            // The revoke feature is on, and the blocks follow the superblock: revoke blocks
            // then the commit block, all of transaction 2.
            EXPECT_TRUE(jbd2_has_feature_revoke(e.j));
            // The feature must also be in the superblock on disk, as recovery and debugfs read it
            // from there.
            EXPECT_TRUE(be32_at(e.jd->block(1), 0x28) & JBD2_FEATURE_INCOMPAT_REVOKE);
            std::set<u64> got;
            u64 lb = 2;
            for (u32 count : c.counts) {
                std::vector<uint8_t> b = e.jd->block(lb);
                EXPECT_EQ(be32_at(b, 0), JBD2_MAGIC_NUMBER) << lb;
                EXPECT_EQ(be32_at(b, 4), JBD2_REVOKE_BLOCK) << lb;
                EXPECT_EQ(be32_at(b, 8), 2u) << lb;
                EXPECT_EQ(be32_at(b, 12), count) << lb;
                // With v3 the last 4 bytes hold the checksum and are left out of the zero check.
                // For a count of 24, bytes 24 to 4091 must be zero.
                size_t end = c.features ? 4092 : 4096;
                for (size_t i = count; i < end; i++)
                    ASSERT_EQ(b[i], 0) << "block " << lb << " byte " << i;
                if (c.features) {
                    // The checksum covers the whole block with its own field taken as zero, so it
                    // is recomputed on a copy with that field cleared.
                    std::vector<uint8_t> z = b;
                    put_be32(z, 4092, 0);
                    EXPECT_EQ(be32_at(b, 4092), crc32c(e.j->j_csum_seed, z.data(), 4096)) << lb;
                }
                // A failed insert means that a record was written twice, in one block or across
                // two. Sets are compared because the records need not come in the order of the
                // revokes.
                for (u64 r : revoked_in(b, wide ? 8 : 4))
                    EXPECT_TRUE(got.insert(r).second) << r;
                lb++;
            }
            EXPECT_EQ(got, want);
            // The loop left lb just past the last revoke block: 3 for one revoke block, 4 for two.
            std::vector<uint8_t> cb = e.jd->block(lb);
            EXPECT_EQ(be32_at(cb, 4), JBD2_COMMIT_BLOCK);
            EXPECT_EQ(be32_at(cb, 8), 2u);
            std::string dump = logdump(e.jd->bytes());
            for (size_t i = 0; i < c.counts.size(); i++)
                EXPECT_NE(dump.find("Found expected sequence 2, type 5 (revoke table) at block " + std::to_string(2 + i)),
                          std::string::npos) << dump.substr(0, 2000);
            EXPECT_NE(dump.find("Found expected sequence 2, type 2 (commit block) at block " + std::to_string(lb)),
                      std::string::npos) << dump.substr(0, 2000);
            // debugfs reads every record back.
            for (u64 r : want)
                ASSERT_NE(dump.find("Revoke FS block " + std::to_string(r) + "\n"), std::string::npos)
                    << r << "\n" << dump.substr(0, 2000);
            // The table is empty again, and the next commit writes no revoke block.
            ASSERT_EQ(e.journal_blocks({90}, 1), 0);
            commit(e);
            // Transaction 3 starts right after the commit block. A leftover record would put a
            // revoke block here instead of the descriptor.
            EXPECT_EQ(be32_at(e.jd->block(lb + 1), 4), JBD2_DESCRIPTOR_BLOCK);
        });
    }
}

// The block is freed and used again within one transaction. A record left behind would carry the
// same transaction number as the new copy, and replay would skip that copy.
TEST(jbd2_revoke, create_access_after_a_revoke_leaves_no_record)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        handle_t *h = jbd2__journal_start(e.j, 1, 0, 1, GFP_NOFS, 0, 0);
        ASSERT_FALSE(IS_ERR(h));
        // The buffer is held before the revoke, so the revoke finds it cached and can mark it
        // although it is passed no buffer.
        buffer_head *bh = e.fs_block(300, 0);
        ASSERT_EQ(jbd2_journal_revoke(h, 300, nullptr), 0);
        EXPECT_TRUE(buffer_revoked(bh));
        EXPECT_TRUE(buffer_revokevalid(bh));
        // Create access needs the buffer locked. The lock is held until the new contents are
        // filled in, so no one sees a half-written block.
        lock_buffer(bh);
        ASSERT_EQ(jbd2_journal_get_create_access(h, bh), 0);
        memset(bh->b_data, 0x33, 4096);
        unlock_buffer(bh);
        // Create access saw the revoked flag, removed the record from the table and cleared the
        // flag.
        EXPECT_FALSE(buffer_revoked(bh));
        ASSERT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
        brelse(bh);
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        commit(e);
        // Descriptor, the copy, the commit block: no revoke block.
        EXPECT_EQ(be32_at(e.jd->block(2), 4), JBD2_DESCRIPTOR_BLOCK);
        EXPECT_EQ(e.jd->block(3), std::vector<uint8_t>(4096, 0x33));
        EXPECT_EQ(be32_at(e.jd->block(4), 4), JBD2_COMMIT_BLOCK);
        std::string dump = logdump(e.jd->bytes());
        EXPECT_EQ(dump.find("revoke table"), std::string::npos) << dump;
        EXPECT_NE(dump.find("FS block 300 logged at journal block 3"), std::string::npos) << dump;
    });
}

// Here the revoke and the new write lie in different transactions. The record of transaction 2
// stays in the log and does no harm, since it does not cover the copy made by transaction 3.
TEST(jbd2_revoke, write_access_of_a_block_revoked_by_an_older_transaction_keeps_that_record)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        // This reference is kept over both transactions, so the flag is checked on the same buffer
        // that the revoke marked.
        buffer_head *bh = e.fs_block(310, 0);
        handle_t *h = jbd2__journal_start(e.j, 1, 0, 1, GFP_NOFS, 0, 0);
        ASSERT_FALSE(IS_ERR(h));
        ASSERT_EQ(jbd2_journal_revoke(h, 310, nullptr), 0);
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        commit(e);
        // The commit cleared the flag; the next transaction's access has nothing to cancel.
        EXPECT_FALSE(buffer_revoked(bh));
        EXPECT_EQ(be32_at(e.jd->block(2), 4), JBD2_REVOKE_BLOCK);
        h = jbd2_journal_start(e.j, 1);
        ASSERT_FALSE(IS_ERR(h));
        ASSERT_EQ(jbd2_journal_get_write_access(h, bh), 0);
        ASSERT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        brelse(bh);
        commit(e);
        // Transaction 2 took block 2 for its revoke block and block 3 for its commit block, so
        // transaction 3 begins at block 4.
        EXPECT_EQ(be32_at(e.jd->block(4), 4), JBD2_DESCRIPTOR_BLOCK);
        EXPECT_EQ(be32_at(e.jd->block(4), 8), 3u);
    });
}

// Three credits are spent on blocks 400, 401 and 402. The two failing calls, a repeat of 400 and a
// revoke of 403 with no credit left, must add no record.
TEST(jbd2_revoke, revoking_twice_or_without_credits_is_eio_and_records_once)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        // The repeat is noticed through the flag on the cached buffer, so the buffer is held from
        // here until the handle is stopped.
        buffer_head *bh = e.fs_block(400, 0);
        handle_t *h = jbd2__journal_start(e.j, 1, 0, 3, GFP_NOFS, 0, 0);
        ASSERT_FALSE(IS_ERR(h));
        ASSERT_EQ(jbd2_journal_revoke(h, 400, nullptr), 0);
        test_log::clear();
        EXPECT_EQ(jbd2_journal_revoke(h, 400, nullptr), -EIO);
        EXPECT_EQ(test_log::plain(), "JBD2 unexpected failure: jbd2_journal_revoke: !buffer_revoked(bh);\n"
                                     "inconsistent data on disk\n");
        // The first revoke took one credit of three and the refused one took none.
        EXPECT_EQ(h->h_revoke_credits, 2);
        // A block that is not cached only gets its record.
        ASSERT_EQ(jbd2_journal_revoke(h, 401, nullptr), 0);
        ASSERT_EQ(jbd2_journal_revoke(h, 402, nullptr), 0);
        {
            warn_capture w;
            EXPECT_EQ(jbd2_journal_revoke(h, 403, nullptr), -EIO);
            EXPECT_EQ(w.traps, 1);
        }
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        brelse(bh);
        commit(e);
        std::vector<uint8_t> b = e.jd->block(2);
        EXPECT_EQ(be32_at(b, 4), JBD2_REVOKE_BLOCK);
        // Three records of 4 bytes after the header give a count of 28.
        EXPECT_EQ(be32_at(b, 12), 16u + 3 * 4);
        std::vector<u64> got = revoked_in(b, 4);
        // The records come out in hash table order, so they are sorted before the comparison.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<u64>{400, 401, 402}));
    });
}

TEST(jbd2_revoke, a_revoke_with_the_callers_buffer_forgets_it)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        // Block 500 journalled and committed, then freed: revoked with its buffer.
        ASSERT_EQ(e.journal_blocks({500}, 0x44), 0);
        commit(e);
        buffer_head *bh = e.fs_block(500, 0x44);
        handle_t *h = jbd2__journal_start(e.j, 1, 0, 1, GFP_NOFS, 0, 0);
        ASSERT_FALSE(IS_ERR(h));
        ASSERT_EQ(jbd2_journal_get_write_access(h, bh), 0);
        // The revoke drops one reference of the buffer it is given. This extra one keeps the
        // buffer valid for the flag checks and the brelse below.
        get_bh(bh);
        ASSERT_EQ(jbd2_journal_revoke(h, 500, bh), 0);
        EXPECT_TRUE(buffer_revoked(bh));
        EXPECT_FALSE(buffer_jbddirty(bh));
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        brelse(bh);
        commit(e);
        // Transaction 3: only its revoke block and commit block.
        std::vector<uint8_t> b = e.jd->block(5);
        EXPECT_EQ(be32_at(b, 4), JBD2_REVOKE_BLOCK);
        EXPECT_EQ(be32_at(b, 8), 3u);
        EXPECT_EQ(revoked_in(b, 4), std::vector<u64>{500});
        EXPECT_EQ(be32_at(e.jd->block(6), 4), JBD2_COMMIT_BLOCK);
    });
}

// Fills the table directly, as a scan of the log would. A block counts as revoked for a
// transaction if its record has the same or a later number.
TEST(jbd2_revoke, recovery_keeps_the_newest_revoking_transaction)
{
    run([] {
        env e;
        ASSERT_NE(e.create(), nullptr);
        ASSERT_FALSE(IS_ERR(e.j));
        EXPECT_EQ(jbd2_journal_set_revoke(e.j, 77, 5), 0);
        EXPECT_EQ(jbd2_journal_set_revoke(e.j, 77, 9), 0);
        // An older transaction arriving late must not lower the record: it stays at 9.
        EXPECT_EQ(jbd2_journal_set_revoke(e.j, 77, 7), 0);
        // Shares its low 32 bits with block 77, so the two would be mixed up if the table cut
        // block numbers to 32 bits.
        EXPECT_EQ(jbd2_journal_set_revoke(e.j, (u64(3) << 32) | 77, 2), 0);
        EXPECT_TRUE(jbd2_journal_test_revoke(e.j, 77, 9));
        EXPECT_TRUE(jbd2_journal_test_revoke(e.j, 77, 5));
        // Transaction 10 wrote the block after the revoke in 9, so its copy must be replayed.
        EXPECT_FALSE(jbd2_journal_test_revoke(e.j, 77, 10));
        EXPECT_FALSE(jbd2_journal_test_revoke(e.j, 78, 1));
        EXPECT_TRUE(jbd2_journal_test_revoke(e.j, (u64(3) << 32) | 77, 2));
        EXPECT_FALSE(jbd2_journal_test_revoke(e.j, (u64(3) << 32) | 77, 3));
        jbd2_journal_clear_revoke(e.j);
        EXPECT_FALSE(jbd2_journal_test_revoke(e.j, 77, 1));
        EXPECT_FALSE(jbd2_journal_test_revoke(e.j, (u64(3) << 32) | 77, 1));
    });
}
