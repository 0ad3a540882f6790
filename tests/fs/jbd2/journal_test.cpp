// The journal object on journal devices made by mke2fs: the superblock checks at creation (a
// table of patched superblocks), loading and the empty log, features and the fast-commit area,
// the limits, the commit's log format read back at the disk and by debugfs logdump, barriers
// counted at the memdisk, failing log writes, aborts and the recorded error.
#include "jbd2_env.h"

#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>

#include <set>

using namespace vorel;
using namespace jbd2_test;
using block_test::run;
using ext4_images::crc32c;

namespace {

struct sb_case {
    const char *name;
    void (*patch)(std::vector<uint8_t> &img);
    int err;
    const char *message;
};

// Sets the checksum of a patched version 2 superblock (CRC32C over the 1024 bytes, field 0).
void set_sb_csum(std::vector<uint8_t> &img)
{
    put_be32(img, JSB + 0xFC, 0);
    put_be32(img, JSB + 0xFC, crc32c(0xFFFFFFFFu, img.data() + JSB, 1024));
}

const sb_case sb_cases[] = {
    {"magic", [](std::vector<uint8_t> &i) { put_be32(i, JSB, 0xC03B3999u); }, -EINVAL,
     "JBD2: no valid journal superblock found\n"},
    {"block size", [](std::vector<uint8_t> &i) { put_be32(i, JSB + 0xC, 1024); }, -EINVAL,
     "JBD2: no valid journal superblock found\n"},
    {"block type", [](std::vector<uint8_t> &i) { put_be32(i, JSB + 4, 5); }, -EINVAL,
     "JBD2: unrecognised superblock format ID\n"},
    {"maxlen beyond the device", [](std::vector<uint8_t> &i) { put_be32(i, JSB + 0x10, 1026); }, -EINVAL,
     "JBD2: journal file too short\n"},
    {"maxlen 1023", [](std::vector<uint8_t> &i) { put_be32(i, JSB + 0x10, 1023); }, -EINVAL,
     "JBD2: journal file too short 1023,0\n"},
    {"first 0", [](std::vector<uint8_t> &i) { put_be32(i, JSB + 0x14, 0); }, -EINVAL,
     "JBD2: Invalid start block of journal: 0\n"},
    {"first at the end", [](std::vector<uint8_t> &i) { put_be32(i, JSB + 0x14, 1025); }, -EINVAL,
     "JBD2: Invalid start block of journal: 1025\n"},
    {"incompatible 0x40", [](std::vector<uint8_t> &i) { put_be32(i, JSB + 0x28, 0x40); }, -EINVAL,
     "JBD2: Unrecognised features on journal\n"},
    {"read-only compatible", [](std::vector<uint8_t> &i) { put_be32(i, JSB + 0x2C, 1); }, -EINVAL,
     "JBD2: Unrecognised features on journal\n"},
    {"fast commit area too big",
     [](std::vector<uint8_t> &i) {
         put_be32(i, JSB + 0x28, 0x20);
         put_be32(i, JSB + 0x54, 2);
     },
     -EINVAL, "JBD2: journal file too short 1025,2\n"},
    {"checksum v2 and v3",
     [](std::vector<uint8_t> &i) {
         put_be32(i, JSB + 0x28, 0x18);
         i[JSB + 0x50] = 4;
     },
     -EINVAL, "JBD2: Can't enable checksumming v2 and v3 at the same time!\n"},
    {"checksum v1 and v3",
     [](std::vector<uint8_t> &i) {
         put_be32(i, JSB + 0x24, 1);
         put_be32(i, JSB + 0x28, 0x10);
         i[JSB + 0x50] = 4;
     },
     -EINVAL, "JBD2: Can't enable checksumming v1 and v2/3 at the same time!\n"},
    {"unknown checksum type",
     [](std::vector<uint8_t> &i) {
         put_be32(i, JSB + 0x28, 0x10);
         i[JSB + 0x50] = 1;
         set_sb_csum(i);
     },
     -EINVAL, "JBD2: Unknown checksum type\n"},
    {"bad checksum",
     [](std::vector<uint8_t> &i) {
         put_be32(i, JSB + 0x28, 0x10);
         i[JSB + 0x50] = 4;
         set_sb_csum(i);
         i[JSB + 0x200] ^= 1;
     },
     -EBADMSG, "JBD2: journal checksum error\n"},
};

} // namespace

TEST(jbd2_superblock, malformed_superblocks_are_refused_at_creation_and_nothing_is_written)
{
    run([] {
        for (const sb_case &c : sb_cases) {
            SCOPED_TRACE(c.name);
            std::vector<uint8_t> img = journal_dev_image();
            c.patch(img);
            env e(img);
            jbd2_journal *j = e.create();
            ASSERT_TRUE(IS_ERR(j));
            e.j = nullptr;
            EXPECT_EQ(PTR_ERR(j), c.err);
            EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << test_log::plain();
            EXPECT_EQ(e.jd->writes(), 0u);
            EXPECT_EQ(e.fs->writes(), 0u);
        }
    });
}

TEST(jbd2_superblock, a_checksummed_superblock_is_accepted_and_seeds_the_journal_checksum)
{
    run([] {
        std::vector<uint8_t> img = journal_dev_image();
        put_be32(img, JSB + 0x28, 0x10);
        img[JSB + 0x50] = 4;
        set_sb_csum(img);
        env e(img);
        ASSERT_TRUE(e.load());
        EXPECT_EQ(e.j->j_csum_seed, crc32c(0xFFFFFFFFu, img.data() + JSB + 0x30, 16));
    });
}

TEST(jbd2_superblock, version_1_superblock_has_no_features_and_a_short_log_is_refused_at_load)
{
    run([] {
        std::vector<uint8_t> img = journal_dev_image();
        put_be32(img, JSB + 4, 3);
        env e(img);
        ASSERT_TRUE(e.load());
        EXPECT_EQ(jbd2_journal_check_used_features(e.j, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE), 0);
        EXPECT_EQ(jbd2_journal_set_features(e.j, 0, 0, JBD2_FEATURE_INCOMPAT_64BIT), 0);
        EXPECT_EQ(e.j->j_revoke_records_per_block, (4096 - 16) / 4);
    });
    run([] {
        // 1024 blocks pass creation but not the load's minimum: 2 + 1024 > 1024 + 1.
        std::vector<uint8_t> img = journal_dev_image();
        put_be32(img, JSB + 0x10, 1024);
        env e(img);
        ASSERT_FALSE(IS_ERR(e.create()));
        EXPECT_EQ(jbd2_journal_load(e.j), -EINVAL);
        EXPECT_NE(test_log::plain().find("JBD2: Journal too short (blocks 2-1024).\n"), std::string::npos);
        EXPECT_NE(test_log::plain().find("JBD2: journal reset failed\n"), std::string::npos);
        EXPECT_TRUE(e.j->j_flags & JBD2_ABORT);
    });
}

TEST(jbd2_superblock, an_empty_log_loads_without_writing_and_a_log_in_use_is_recovered)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        EXPECT_EQ(e.jd->writes(), 0u);
        EXPECT_TRUE(e.j->j_flags & JBD2_FLUSHED);
        EXPECT_TRUE(e.j->j_flags & JBD2_LOADED);
        EXPECT_FALSE(e.j->j_flags & JBD2_ABORT);
        // mke2fs writes sequence 1: the first transaction is 2.
        EXPECT_EQ(e.j->j_transaction_sequence, 2u);
        EXPECT_EQ(e.j->j_head, 2u);
        EXPECT_EQ(e.j->j_free, 1025u - 2u);
        // The limits: 1025 / 3 buffers; 506 tags of 8 bytes per descriptor.
        EXPECT_EQ(e.j->j_max_transaction_buffers, 341);
        EXPECT_EQ(e.j->j_transaction_overhead_buffers, 2);
        ASSERT_NE(e.j->j_task, nullptr);
        EXPECT_STREQ(e.j->j_task->comm, "jbd2/jd0");
    });
    run([] {
        std::vector<uint8_t> img = journal_dev_image();
        put_be32(img, JSB + 0x1C, 2);
        env e(img);
        ASSERT_FALSE(IS_ERR(e.create()));
        // The log in use holds no transaction: recovery ends at once, and the load restarts the
        // log at the next sequence, writing the superblock.
        EXPECT_EQ(jbd2_journal_load(e.j), 0);
        EXPECT_EQ(e.j->j_transaction_sequence, 2u);
        EXPECT_FALSE(e.j->j_flags & JBD2_FLUSHED);
        std::vector<uint8_t> sb = e.jd->block(1);
        EXPECT_EQ(be32_at(sb, 0x18), 2u);
    });
}

TEST(jbd2_superblock, the_cycle_record_flag_continues_at_the_saved_head_inside_the_log)
{
    for (u32 head : {500u, 1025u}) {
        run([head] {
            std::vector<uint8_t> img = journal_dev_image();
            put_be32(img, JSB + 0x58, head);
            env e(img);
            ASSERT_FALSE(IS_ERR(e.create()));
            e.j->j_flags |= JBD2_CYCLE_RECORD;
            ASSERT_EQ(jbd2_journal_load(e.j), 0);
            if (head == 500) {
                EXPECT_EQ(e.j->j_head, 500u);
            } else {
                EXPECT_EQ(e.j->j_head, 2u);
                EXPECT_NE(test_log::plain().find("JBD2: Incorrect Journal head block 1025, disable journal_cycle_record\n"),
                          std::string::npos);
            }
            EXPECT_EQ(e.j->j_tail, e.j->j_head);
        });
    }
}

TEST(jbd2_superblock, fast_commits_need_1024_log_blocks_after_the_area)
{
    for (u32 count : {2u, 1u}) {
        run([count] {
            env e;
            ASSERT_TRUE(e.load());
            e.j->j_superblock->s_num_fc_blks = cpu_to_be32(count);
            int ok = jbd2_journal_set_features(e.j, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
            if (count == 2) {
                EXPECT_EQ(ok, 0);
                EXPECT_NE(test_log::plain().find("JBD2: Cannot enable fast commits.\n"), std::string::npos);
                EXPECT_EQ(e.j->j_last, 1025u);
            } else {
                EXPECT_EQ(ok, 1);
                EXPECT_EQ(e.j->j_last, 1024u);
                EXPECT_EQ(e.j->j_fc_first, 1025u);
                EXPECT_EQ(e.j->j_fc_last, 1025u);
                EXPECT_EQ(e.j->j_max_transaction_buffers, (1025 - 1) / 3);
            }
        });
    }
}

// On a fast-commit journal a full commit also writes each logged block in place, from a copy it
// frees once the write is done.  The commit thread runs at a real-time priority here, so the
// completion (delivered by this normal task) is preempted by it the moment it unlocks the copy;
// a second real-time task then takes a buffer of another block.  Whatever the completion does
// with the copy after unlocking it must not reach that buffer: its references stay the taker's
// and the lookup cache's.
TEST(jbd2_fast_commit, a_full_commit_frees_its_in_place_copy_only_when_the_write_is_done_with_it)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load_fast_commit(1));
        ASSERT_EQ(e.journal_blocks({100}, 0x5A), 0);
        ASSERT_NE(e.j->j_task, nullptr);
        sched_set_fifo(e.j->j_task);
        e.fs->md->seen.clear();
        e.fs->md->mode = memdisk::completion::deferred;
        buffer_head *other = nullptr;
        worker w([&] {
            sched_set_fifo(current);
            EXPECT_EQ(jbd2_journal_force_commit(e.j), 0);
            other = e.fs_block(500, 0x11);
        });
        ASSERT_EQ(e.fs->md->waiting.size(), 1u) << "the in-place write of block 100";
        memdisk::complete_waiting(e.fs->md);
        e.fs->md->mode = memdisk::completion::in_order;
        w.join();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->b_blocknr, 500u);
        EXPECT_EQ(atomic_read(&other->b_count), 2) << "the taker's reference and the lookup cache's";
        brelse(other);
        EXPECT_EQ(test_log::plain().find("Trying to free free buffer"), std::string::npos);
        EXPECT_EQ(e.fs->block(100), std::vector<uint8_t>(4096, 0x5A)) << "the block written in place";
    });
}

TEST(jbd2_superblock, setting_checksum_v2_sets_v3_and_the_limits_follow)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        EXPECT_EQ(jbd2_journal_check_available_features(e.j, 0, 0, 0x40), 0);
        EXPECT_EQ(jbd2_journal_set_features(e.j, 0, 0, 0x40), 0);
        EXPECT_EQ(jbd2_journal_set_features(e.j, 0, 0, JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_64BIT), 1);
        EXPECT_TRUE(jbd2_has_feature_csum3(e.j));
        EXPECT_FALSE(jbd2_has_feature_csum2(e.j));
        EXPECT_EQ(e.j->j_superblock->s_checksum_type, 4);
        EXPECT_EQ(journal_tag_bytes(e.j), 16);
        EXPECT_EQ(e.j->j_revoke_records_per_block, (4096 - 16 - 4) / 8);
        EXPECT_EQ(e.j->j_csum_seed, crc32c(0xFFFFFFFFu, e.j->j_superblock->s_uuid, 16));
        jbd2_journal_clear_features(e.j, 0, 0, JBD2_FEATURE_INCOMPAT_CSUM_V3 | JBD2_FEATURE_INCOMPAT_64BIT);
        EXPECT_EQ(journal_tag_bytes(e.j), 8);
    });
}

// ---- The commit's log format --------------------------------------------------------------------

TEST(jbd2_commit, one_buffer_is_three_log_blocks_that_debugfs_reads)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({100}, 0x5A), 0);
        // A request is noted by its time in jiffies, 0 meaning none: past the first tick.
        while (!jiffies)
            schedule_timeout_uninterruptible(1);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        EXPECT_EQ(e.j->j_commit_sequence, 2u);
        std::vector<uint8_t> d = e.jd->block(2);
        EXPECT_EQ(be32_at(d, 0), JBD2_MAGIC_NUMBER);
        EXPECT_EQ(be32_at(d, 4), 1u);
        EXPECT_EQ(be32_at(d, 8), 2u);
        EXPECT_EQ(be32_at(d, 12), 100u);
        EXPECT_EQ(be16_at(d, 18), JBD2_FLAG_LAST_TAG);
        for (size_t i = 20; i < 4096; i++)
            ASSERT_EQ(d[i], 0) << i;
        std::vector<uint8_t> copy = e.jd->block(3);
        EXPECT_EQ(copy, std::vector<uint8_t>(4096, 0x5A));
        std::vector<uint8_t> c = e.jd->block(4);
        EXPECT_EQ(be32_at(c, 0), JBD2_MAGIC_NUMBER);
        EXPECT_EQ(be32_at(c, 4), 2u);
        EXPECT_EQ(be32_at(c, 8), 2u);
        EXPECT_EQ(c[12], 0);
        EXPECT_EQ(c[13], 0);
        EXPECT_EQ(e.j->j_stats.run.rs_blocks_logged, 3u);
        // The superblock marks the log in use from block 2, transaction 2.
        std::vector<uint8_t> sb = e.jd->block(1);
        EXPECT_EQ(be32_at(sb, 0x18), 2u);
        EXPECT_EQ(be32_at(sb, 0x1C), 2u);
        std::string dump = logdump(e.jd->bytes());
        EXPECT_NE(dump.find("Journal starts at block 2, transaction 2"), std::string::npos) << dump;
        EXPECT_NE(dump.find("Found expected sequence 2, type 1 (descriptor block) at block 2"), std::string::npos) << dump;
        EXPECT_NE(dump.find("FS block 100 logged at journal block 3 (flags 0x8)"), std::string::npos) << dump;
        EXPECT_NE(dump.find("Found expected sequence 2, type 2 (commit block) at block 4"), std::string::npos) << dump;
        EXPECT_NE(dump.find("No magic number at block 5: end of journal."), std::string::npos) << dump;
        // The statistics file.
        static char buf[4096];
        seq_file m = {};
        m.buf = buf;
        m.size = sizeof buf - 1;
        m.private_ = e.j;
        jbd2_seq_info_show(&m, nullptr);
        std::string info(buf, m.count);
        EXPECT_EQ(info.substr(0, info.find('\n') + 1), "1 transactions (1 requested), each up to 341 blocks\n") << info;
        EXPECT_NE(info.find("  3 logged blocks per transaction\n"), std::string::npos) << info;
    });
}

TEST(jbd2_commit, an_escaped_block_and_checksum_v3_tags)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(jbd2_journal_set_features(e.j, 0, 0, JBD2_FEATURE_INCOMPAT_CSUM_V3), 1);
        handle_t *h = jbd2_journal_start(e.j, 2);
        ASSERT_FALSE(IS_ERR(h));
        buffer_head *a = e.fs_block(7, 0);
        buffer_head *b = e.fs_block(9, 0);
        ASSERT_EQ(jbd2_journal_get_write_access(h, a), 0);
        ASSERT_EQ(jbd2_journal_get_write_access(h, b), 0);
        memset(a->b_data, 0x11, 4096);
        const u8 magic[4] = {0xC0, 0x3B, 0x39, 0x98};
        memcpy(a->b_data, magic, 4);
        memset(b->b_data, 0x22, 4096);
        ASSERT_EQ(jbd2_journal_dirty_metadata(h, a), 0);
        ASSERT_EQ(jbd2_journal_dirty_metadata(h, b), 0);
        tid_t tid = h->h_transaction->t_tid;
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        // The buffer itself keeps its bytes; its log copy starts with four zero bytes.
        EXPECT_EQ(memcmp(a->b_data, magic, 4), 0);
        std::vector<uint8_t> d = e.jd->block(2);
        u32 seed = crc32c(0xFFFFFFFFu, e.j->j_superblock->s_uuid, 16);
        EXPECT_EQ(be32_at(d, 12), 7u);
        EXPECT_EQ(be32_at(d, 16), u32(JBD2_FLAG_ESCAPE));
        EXPECT_EQ(be32_at(d, 12 + 16 + 16), 9u);
        EXPECT_EQ(be32_at(d, 12 + 16 + 16 + 4), u32(JBD2_FLAG_SAME_UUID | JBD2_FLAG_LAST_TAG));
        std::vector<uint8_t> c0 = e.jd->block(3), c1 = e.jd->block(4);
        EXPECT_EQ(be32_at(c0, 0), 0u);
        EXPECT_EQ(c0[4], 0x11);
        u8 seq[4] = {u8(tid >> 24), u8(tid >> 16), u8(tid >> 8), u8(tid)};
        EXPECT_EQ(be32_at(d, 12 + 12), crc32c(crc32c(seed, seq, 4), c0.data(), 4096));
        EXPECT_EQ(be32_at(d, 12 + 32 + 12), crc32c(crc32c(seed, seq, 4), c1.data(), 4096));
        // The descriptor's checksum in its last word, the commit block's over the block.
        std::vector<uint8_t> dz = d;
        put_be32(dz, 4092, 0);
        EXPECT_EQ(be32_at(d, 4092), crc32c(seed, dz.data(), 4096));
        std::vector<uint8_t> c = e.jd->block(5), cz = c;
        EXPECT_EQ(be32_at(c, 4), 2u);
        put_be32(cz, 16, 0);
        EXPECT_EQ(be32_at(c, 16), crc32c(seed, cz.data(), 4096));
        std::string dump = logdump(e.jd->bytes());
        EXPECT_NE(dump.find("FS block 7 logged at journal block 3 (flags 0x1)"), std::string::npos) << dump;
        EXPECT_NE(dump.find("FS block 9 logged at journal block 4 (flags 0xa)"), std::string::npos) << dump;
        brelse(a);
        brelse(b);
    });
}

TEST(jbd2_commit, a_descriptor_holds_506_tags_without_checksums_and_253_with_v3)
{
    for (bool v3 : {false, true}) {
        run([v3] {
            env e;
            ASSERT_TRUE(e.load());
            if (v3)
                ASSERT_EQ(jbd2_journal_set_features(e.j, 0, 0, JBD2_FEATURE_INCOMPAT_CSUM_V3), 1);
            unsigned per = v3 ? 253 : 506;
            // Past one descriptor, but within the write-buffer batch of 512.
            std::vector<u64> blocks;
            for (unsigned i = 0; i < (v3 ? 260u : 300u); i++)
                blocks.push_back(1000 + i);
            ASSERT_EQ(e.journal_blocks(blocks, 0x33), 0);
            ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
            std::vector<uint8_t> d = e.jd->block(2);
            unsigned t = v3 ? 16 : 8;
            unsigned n = unsigned(blocks.size() < per ? blocks.size() : per);
            EXPECT_EQ(be32_at(d, 12 + (n - 1) * t + 16), 1000 + n - 1);
            u16 flags = v3 ? u16(be32_at(d, 12 + (n - 1) * t + 16 + 4)) : be16_at(d, 12 + (n - 1) * t + 16 + 6);
            EXPECT_TRUE(flags & JBD2_FLAG_LAST_TAG) << flags;
            if (blocks.size() > per) {
                // The next descriptor follows the first one's data blocks.
                std::vector<uint8_t> d2 = e.jd->block(2 + 1 + per);
                EXPECT_EQ(be32_at(d2, 4), 1u);
                EXPECT_EQ(be32_at(d2, 12), 1000 + per);
            }
        });
    }
}

TEST(jbd2_commit, barrier_commit_flushes_and_writes_the_commit_block_with_fua)
{
    for (bool async : {false, true}) {
        run([async] {
            env e;
            e.jd->write_cache();
            e.fs->write_cache();
            ASSERT_TRUE(e.load());
            e.j->j_flags |= JBD2_BARRIER;
            if (async)
                ASSERT_EQ(jbd2_journal_set_features(e.j, 0, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT), 1);
            ASSERT_EQ(e.journal_blocks({50}, 1), 0);
            e.jd->md->seen.clear();
            ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
            const memdisk::seen_bio *commit = nullptr;
            unsigned flushes = 0;
            for (const memdisk::seen_bio &s : e.jd->md->seen) {
                if ((s.opf & REQ_OP_MASK) == REQ_OP_WRITE && s.sector == 4 * 8)
                    commit = &s;
                flushes += (s.opf & REQ_OP_MASK) == REQ_OP_FLUSH || (!s.size && (s.opf & REQ_PREFLUSH));
            }
            ASSERT_NE(commit, nullptr);
            if (!async) {
                EXPECT_TRUE(commit->opf & REQ_PREFLUSH);
                EXPECT_TRUE(commit->opf & REQ_FUA);
                EXPECT_EQ(flushes, 0u);
            } else {
                EXPECT_FALSE(commit->opf & (REQ_PREFLUSH | REQ_FUA));
                // The journal device is flushed after the commit block.
                EXPECT_EQ(flushes, 1u);
                EXPECT_TRUE(e.jd->md->seen.back().size == 0);
            }
        });
    }
}

TEST(jbd2_commit, a_failing_log_write_aborts_the_journal)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({60}, 2), 0);
        tid_t tid = e.j->j_running_transaction->t_tid;
        // The data copy at log block 3.
        e.jd->md->inject.push_back({3 * 8, BLK_STS_IOERR});
        e.fs->md->seen.clear();
        ASSERT_EQ(jbd2_log_start_commit(e.j, tid), 1);
        EXPECT_EQ(jbd2_log_wait_commit(e.j, tid), -EIO);
        EXPECT_TRUE(is_journal_aborted(e.j));
        EXPECT_EQ(e.j->j_errno, -EIO);
        EXPECT_NE(test_log::plain().find("Aborting journal on device jd0.\n"), std::string::npos);
        handle_t *h = jbd2_journal_start(e.j, 1);
        EXPECT_EQ(PTR_ERR(h), -EROFS);
        // No commit block, and the error in the superblock.
        EXPECT_NE(be32_at(e.jd->block(4), 0), JBD2_MAGIC_NUMBER);
        EXPECT_EQ(s32(be32_at(e.jd->block(1), 0x20)), -EIO);
        EXPECT_EQ(e.fs->writes(), 0u);
        EXPECT_EQ(jbd2_journal_destroy(e.j), -EIO);
        e.j = nullptr;
    });
}

TEST(jbd2_commit, an_abort_before_the_commit_writes_no_commit_block_and_the_waiter_gets_eio)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({61}, 3), 0);
        tid_t tid = e.j->j_running_transaction->t_tid;
        jbd2_journal_abort(e.j, -EIO);
        EXPECT_EQ(jbd2_log_wait_commit(e.j, tid), -EIO);
        EXPECT_EQ(e.j->j_commit_sequence, tid);
        for (u64 b = 2; b < 6; b++)
            EXPECT_NE(be32_at(e.jd->block(b), 0), JBD2_MAGIC_NUMBER) << b;
        EXPECT_EQ(e.fs->writes(), 0u);
        EXPECT_EQ(jbd2_journal_destroy(e.j), -EIO);
        e.j = nullptr;
    });
}

// ---- Aborting and the recorded error ------------------------------------------------------------

TEST(jbd2_abort, the_first_error_is_kept_and_eshutdown_writes_zero)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        EXPECT_EQ(jbd2_journal_errno(e.j), 0);
        jbd2_journal_abort(e.j, -EIO);
        EXPECT_EQ(s32(be32_at(e.jd->block(1), 0x20)), -EIO);
        jbd2_journal_abort(e.j, -ENOSPC);
        EXPECT_EQ(e.j->j_errno, -EIO);
        EXPECT_EQ(jbd2_journal_errno(e.j), -EROFS);
        EXPECT_EQ(jbd2_journal_clear_err(e.j), -EROFS);
        jbd2_journal_abort(e.j, -ESHUTDOWN);
        EXPECT_EQ(e.j->j_errno, -ESHUTDOWN);
        EXPECT_EQ(be32_at(e.jd->block(1), 0x20), 0u);
        size_t n = 0, at = 0;
        std::string log = test_log::plain();
        while ((at = log.find("Aborting journal on device", at)) != std::string::npos)
            n++, at++;
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(jbd2_journal_destroy(e.j), -EIO);
        e.j = nullptr;
    });
}

TEST(jbd2_abort, an_acknowledged_error_lets_handles_start_again)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        jbd2_journal_ack_err(e.j);
        EXPECT_FALSE(e.j->j_flags & JBD2_ACK_ERR);
        e.j->j_errno = -EIO;
        handle_t *h = jbd2_journal_start(e.j, 1);
        EXPECT_EQ(PTR_ERR(h), -EROFS);
        jbd2_journal_ack_err(e.j);
        h = jbd2_journal_start(e.j, 1);
        ASSERT_FALSE(IS_ERR(h));
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        EXPECT_EQ(jbd2_journal_errno(e.j), -EIO);
        EXPECT_EQ(jbd2_journal_clear_err(e.j), 0);
        EXPECT_EQ(jbd2_journal_errno(e.j), 0);
    });
}

TEST(jbd2_abort, destroy_marks_the_log_empty_at_the_next_sequence)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({70, 71}, 9), 0);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        EXPECT_EQ(jbd2_journal_destroy(e.j), 0);
        e.j = nullptr;
        std::vector<uint8_t> sb = e.jd->block(1);
        EXPECT_EQ(be32_at(sb, 0x1C), 0u);
        EXPECT_EQ(be32_at(sb, 0x18), 4u);
        // Checkpointing wrote the blocks home.
        EXPECT_EQ(e.fs->block(70), std::vector<uint8_t>(4096, 9));
        EXPECT_EQ(e.fs->block(71), std::vector<uint8_t>(4096, 9));
        std::string dump = logdump(e.jd->bytes());
        EXPECT_NE(dump.find("Journal starts at block 0, transaction 4"), std::string::npos) << dump;
    });
}

namespace {

// The journal device as a power cut before each of its writes would leave it, taken by the
// device's submit hook: before every write outside the log (the superblock, the fast-commit
// area) and every write with forced unit access; not before the plain log writes.
std::vector<std::vector<uint8_t>> cut_images;
unsigned long cut_log_first, cut_log_last;

void take_cut_image(memdisk::memdisk *md, bio *b)
{
    if ((b->opf & REQ_OP_MASK) != REQ_OP_WRITE || !b->iter.size)
        return;
    u64 block = b->iter.sector / 8;
    if (!(b->opf & REQ_FUA) && block >= cut_log_first && block < cut_log_last)
        return;
    std::vector<uint8_t> img(size_t(md->gd->part0->bd_nr_sectors * 512));
    memdisk::read_bytes(md, 0, img.data(), img.size());
    cut_images.push_back(std::move(img));
}

// The tid the fast-commit replay is handed, once a load.
long fc_replay_tid;

int fc_replay_first_block(jbd2_journal *, buffer_head *, int pass, int, tid_t tid)
{
    if (pass == 0)
        fc_replay_tid = long(tid);
    return 0;
}

// A fast commit of the running transaction: one area block holding a head record of its tid.
void fast_commit_head(jbd2_journal *j)
{
    tid_t tid = j->j_running_transaction->t_tid;
    ASSERT_EQ(jbd2_fc_begin_commit(j, tid), 0);
    buffer_head *bh = nullptr;
    ASSERT_EQ(jbd2_fc_get_buf(j, &bh), 0);
    lock_buffer(bh);
    memset(bh->b_data, 0, bh->b_size);
    const u8 head[12] = {9, 0, 8, 0, 0, 0, 0, 0, u8(tid), u8(tid >> 8), u8(tid >> 16), u8(tid >> 24)};
    memcpy(bh->b_data, head, sizeof head);
    set_buffer_uptodate(bh);
    get_bh(bh);
    bh->b_end_io = end_buffer_write_sync;
    submit_bh(REQ_OP_WRITE | REQ_SYNC, bh);
    ASSERT_EQ(jbd2_fc_wait_bufs(j, 1), 0);
    ASSERT_EQ(jbd2_fc_end_commit(j), 0);
}

// The head record's tid in an image's fast-commit area, or -1 without one.
long head_tid_of(const std::vector<uint8_t> &img, unsigned long fc_first)
{
    size_t at = fc_first * 4096;
    if (img[at] != 9 || img[at + 1] || img[at + 2] != 8 || img[at + 3])
        return -1;
    return long(img[at + 8] | img[at + 9] << 8 | img[at + 10] << 16 | u32(img[at + 11]) << 24);
}

struct cut_state {
    bool feature;
    u32 sequence, start;
};

cut_state state_of(const std::vector<uint8_t> &img)
{
    return {bool(be32_at(img, JSB + 0x28) & JBD2_FEATURE_INCOMPAT_FAST_COMMIT), be32_at(img, JSB + 0x18),
            be32_at(img, JSB + 0x1C)};
}

// A full commit of the blocks (filled with the byte) over a fast commit of the same
// transaction, with the journal device as a cut before each of its writes would leave it.
struct cut_run {
    std::vector<std::vector<uint8_t>> images; // the last one: after the commit
    tid_t tid = 0;
    unsigned long first = 0, fc_first = 0;
    std::vector<u64> blocks;
    u8 byte = 0;
};

cut_run cut_through_full_commit(env &e, const std::vector<u64> &blocks, u8 byte)
{
    cut_run run;
    jbd2_journal *j = e.j;
    EXPECT_EQ(e.journal_blocks(blocks, byte), 0);
    fast_commit_head(j);
    run.tid = j->j_running_transaction->t_tid;
    run.first = j->j_first;
    run.fc_first = j->j_fc_first;
    run.blocks = blocks;
    run.byte = byte;
    cut_images.clear();
    cut_log_first = j->j_first;
    cut_log_last = j->j_last;
    e.jd->md->on_submit = take_cut_image;
    EXPECT_EQ(jbd2_journal_force_commit(j), 0);
    // Checkpointing may move the log's tail afterwards, but never back to an older commit:
    // the scan from there would stop at the block skipped before this one.
    mutex_lock(&j->j_checkpoint_mutex);
    jbd2_cleanup_journal_tail(j);
    mutex_unlock(&j->j_checkpoint_mutex);
    e.jd->md->on_submit = nullptr;
    cut_images.push_back(e.jd->bytes());
    run.images = std::move(cut_images);
    cut_images.clear();
    return run;
}

// Loads the journal from each image of the run.  The repair tool refuses a journal whose area
// names another transaction than the one after the last complete full commit; the load tells
// which one that is (the tid handed to the fast-commit replay).  The states the images pass
// through are added to states.
void load_each_cut(const cut_run &run, std::set<std::string> &states)
{
    const std::vector<uint8_t> &last = run.images.back();
    cut_state done = state_of(last);
    EXPECT_TRUE(done.feature);
    EXPECT_EQ(done.sequence, run.tid);
    EXPECT_EQ(head_tid_of(last, run.fc_first), -1) << "the area is clear";
    for (size_t i = 0; i < run.images.size(); i++) {
        SCOPED_TRACE("cut " + std::to_string(i) + " of " + std::to_string(run.images.size() - 1));
        cut_state s = state_of(run.images[i]);
        long head = head_tid_of(run.images[i], run.fc_first);
        if (!s.feature)
            states.insert(head >= 0 ? "without the feature, old head" : "without the feature, area clear");
        else if (s.sequence == run.tid && s.start == run.first)
            states.insert("an empty log at the first block");
        else if (s.sequence == run.tid)
            states.insert("names the full commit");
        else
            states.insert("the older log");
        env r(run.images[i]);
        ASSERT_FALSE(IS_ERR_OR_NULL(r.create()));
        r.j->j_fc_replay_callback = fc_replay_first_block;
        fc_replay_tid = -1;
        ASSERT_EQ(jbd2_journal_load(r.j), 0) << test_log::plain();
        if (s.feature && head >= 0)
            EXPECT_EQ(head, fc_replay_tid) << "a head the repair tool would refuse";
        if (!s.feature)
            EXPECT_EQ(fc_replay_tid, -1) << "the area is ignored without the feature";
        // The full commit is replayed exactly when the superblock names it as the log's start.
        bool named = s.sequence == run.tid && s.start == done.start;
        for (u64 b : run.blocks)
            EXPECT_EQ(r.fs->block(b) == std::vector<uint8_t>(4096, run.byte), named) << "block " << b;
    }
}

} // namespace

// A full commit that covers fast commits is written one block past the log's end; the
// superblock then names it without the fast-commit feature, the area is cleared, and the
// feature is written again.  At every write of that sequence a load replays either the fast
// commit over the older log, or the full commit with the area ignored or clear.  A commit that
// does not fit before the area starts over at the log's first block but one, after the
// superblock has named the first block as an empty log.
TEST(jbd2_fast_commit, a_cut_at_any_write_of_a_full_commit_over_fast_commits_leaves_a_consistent_journal)
{
    run([] {
        cut_run plain, restart;
        unsigned long gap = 0;
        {
            env e(journal_dev_image("4200K"));
            ASSERT_TRUE(e.load_fast_commit(16));
            // The first full commit: no fast commit may precede it.
            ASSERT_EQ(e.journal_blocks({100}, 0x11), 0);
            EXPECT_EQ(jbd2_fc_begin_commit(e.j, e.j->j_running_transaction->t_tid), -EINVAL);
            ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
            // A plain full commit (no fast commit since the last one) of the same block: the first
            // commit leaves the checkpoint list, so that the second is the oldest there.
            ASSERT_EQ(e.journal_blocks({100}, 0x12), 0);
            ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
            gap = e.j->j_head;
            plain = cut_through_full_commit(e, {101, 102}, 0x22);
            while (e.j->j_head + 250 < e.j->j_last) {
                ASSERT_EQ(e.journal_blocks({200, 201, 202, 203}, u8(e.j->j_head)), 0);
                ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
            }
            std::vector<u64> many;
            for (u64 b = 300; b < 580; b++)
                many.push_back(b);
            restart = cut_through_full_commit(e, many, 0x33);
        }
        EXPECT_EQ(state_of(plain.images.back()).start, gap + 1) << "one block past the log's end";
        EXPECT_EQ(state_of(restart.images.back()).start, restart.first + 1);
        std::set<std::string> states, restarted;
        load_each_cut(plain, states);
        load_each_cut(restart, restarted);
        for (const char *want : {"the older log", "without the feature, old head", "without the feature, area clear",
                                 "names the full commit"}) {
            EXPECT_TRUE(states.count(want)) << want;
            EXPECT_TRUE(restarted.count(want)) << want;
        }
        EXPECT_TRUE(restarted.count("an empty log at the first block"));
        EXPECT_FALSE(states.count("an empty log at the first block"));
    });
}

// Credits reserved for later handles go on to the next transaction: a full commit over fast
// commits whose own blocks fit before the area is written one block past the log's end even
// when its outstanding count, reservations included, would not fit there.
TEST(jbd2_fast_commit, reserved_credits_do_not_count_against_the_room_before_the_area)
{
    run([] {
        cut_run placed;
        unsigned long head = 0, room = 0;
        {
            env e(journal_dev_image("4200K"));
            ASSERT_TRUE(e.load_fast_commit(16));
            ASSERT_EQ(e.journal_blocks({100}, 0x11), 0);
            ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
            while (e.j->j_head + 40 < e.j->j_last) {
                ASSERT_EQ(e.journal_blocks({200, 201, 202, 203}, u8(e.j->j_head)), 0);
                ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
            }
            // A reservation of 100 credits, kept past the handle that took it (as write-back
            // keeps one for its completion).
            handle_t *h = jbd2__journal_start(e.j, 1, 100, 0, GFP_NOFS, 0, 0);
            ASSERT_FALSE(IS_ERR(h));
            handle_t *rsv = h->h_rsv_handle;
            ASSERT_NE(rsv, nullptr);
            h->h_rsv_handle = nullptr;
            ASSERT_EQ(jbd2_journal_stop(h), 0);
            head = e.j->j_head;
            room = e.j->j_last - head;
            EXPECT_GT(unsigned(atomic_read(&e.j->j_running_transaction->t_outstanding_credits)), room);
            placed = cut_through_full_commit(e, {101, 102}, 0x22);
            EXPECT_EQ(atomic_read(&e.j->j_reserved_credits), 100);
            jbd2_journal_free_reserved(rsv);
            EXPECT_EQ(atomic_read(&e.j->j_reserved_credits), 0);
        }
        EXPECT_EQ(state_of(placed.images.back()).start, head + 1) << "room before the area: " << room;
        std::set<std::string> states;
        load_each_cut(placed, states);
        EXPECT_FALSE(states.count("an empty log at the first block"));
        EXPECT_TRUE(states.count("names the full commit"));
    });
}

// A journal superblock without the fast-commit feature on a journal that has an area (as a cut
// between the full commit's superblock writes, or the repair tool, leaves it): the load replays
// the log and ignores the area; the feature is set again in memory, and the disk gets it with the
// first full commit, which clears the area, before any fast commit may be written.
TEST(jbd2_fast_commit, a_superblock_without_the_feature_is_loaded_and_gets_it_back)
{
    run([] {
        cut_run cut;
        {
            env e(journal_dev_image("4200K"));
            ASSERT_TRUE(e.load_fast_commit(16));
            ASSERT_EQ(e.journal_blocks({100}, 0x11), 0);
            ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
            cut = cut_through_full_commit(e, {101}, 0x22);
        }
        std::vector<uint8_t> img;
        for (const std::vector<uint8_t> &c : cut.images)
            if (!state_of(c).feature && head_tid_of(c, cut.fc_first) >= 0)
                img = c;
        ASSERT_FALSE(img.empty()) << "no cut between the superblock without the feature and the clearing";
        env e(img);
        ASSERT_FALSE(IS_ERR_OR_NULL(e.create()));
        e.j->j_fc_replay_callback = fc_replay_first_block;
        fc_replay_tid = -1;
        ASSERT_EQ(jbd2_journal_load(e.j), 0) << test_log::plain();
        EXPECT_EQ(fc_replay_tid, -1);
        EXPECT_EQ(e.fs->block(101), std::vector<uint8_t>(4096, 0x22));
        ASSERT_EQ(jbd2_journal_set_features(e.j, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT), 1);
        EXPECT_EQ(e.j->j_fc_first, cut.fc_first);
        EXPECT_EQ(e.j->j_last, cut.fc_first - 1);
        ASSERT_EQ(e.journal_blocks({102}, 0x33), 0);
        EXPECT_EQ(jbd2_fc_begin_commit(e.j, e.j->j_running_transaction->t_tid), -EINVAL);
        EXPECT_FALSE(state_of(e.jd->bytes()).feature);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        std::vector<uint8_t> after = e.jd->bytes();
        EXPECT_TRUE(state_of(after).feature);
        EXPECT_EQ(head_tid_of(after, cut.fc_first), -1);
        ASSERT_EQ(e.journal_blocks({103}, 0x44), 0);
        EXPECT_EQ(jbd2_fc_begin_commit(e.j, e.j->j_running_transaction->t_tid), 0);
        EXPECT_EQ(jbd2_fc_end_commit(e.j), 0);
    });
}
