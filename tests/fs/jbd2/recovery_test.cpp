// Journal recovery on logs written by debugfs into ext4 volumes made by mke2fs ("jo", "jw -b",
// "jw -r", "jc"), some of them patched afterwards: the home blocks after the load are compared
// with the files given to debugfs and with the volume's old contents, and the volume's log is
// read back by debugfs logdump. The journal is the volume's journal inode, reached through a
// block-mapping callback built from debugfs's extent list of inode 8.
#include "jbd2_env.h"

#include <sstream>

#include <vorel/jiffies.h>
#include <vorel/sched.h>

using namespace vorel;
using namespace jbd2_test;
using block_test::run;
using ext4_images::command_output;
using ext4_images::crc32c;

namespace {

// The journal blocks' device blocks, for the mapping callback.
std::vector<u64> journal_map;

int map_journal_block(jbd2_journal *, u64 *block)
{
    if (*block >= journal_map.size())
        return -EIO;
    *block = journal_map[*block];
    return 0;
}

// debugfs's extent list of the journal inode, "(0-9):11-20, (10):22, ...", as one device block a
// journal block.
std::vector<u64> journal_extents(const std::string &image)
{
    std::string out = command_output("debugfs -R 'stat <8>' " + image);
    std::vector<u64> map;
    size_t at = out.find("EXTENTS:");
    if (at == std::string::npos)
        return map;
    std::string list = out.substr(at + 8);
    size_t pos = 0;
    while ((pos = list.find('(', pos)) != std::string::npos) {
        size_t close = list.find(')', pos);
        std::string logical = list.substr(pos + 1, close - pos - 1);
        pos = close + 1;
        if (logical.rfind("ETB", 0) == 0 || list[pos] != ':')
            continue;
        unsigned long l0 = 0, l1 = 0, p0 = 0, p1 = 0;
        if (sscanf(logical.c_str(), "%lu-%lu", &l0, &l1) != 2)
            l1 = l0;
        const char *phys = list.c_str() + pos + 1;
        if (sscanf(phys, "%lu-%lu", &p0, &p1) != 2)
            p1 = p0;
        EXPECT_EQ(l0, map.size());
        for (unsigned long p = p0; p <= p1; p++)
            map.push_back(p);
    }
    return map;
}

// A volume made by mke2fs whose journal holds what debugfs wrote.
struct volume {
    unsigned bs = 0;
    std::vector<uint8_t> img;
    std::vector<u64> jmap;
    std::vector<std::vector<uint8_t>> files; // the data files given to debugfs
    std::string dir;

    // The contents of data file n: block i is filled with its own byte, except that a block
    // asked to be escaped begins with the journal's magic number.
    static std::vector<uint8_t> data(unsigned bs, unsigned n, unsigned blocks, int escaped)
    {
        std::vector<uint8_t> f(size_t(bs) * blocks);
        for (unsigned i = 0; i < blocks; i++)
            for (unsigned k = 0; k < bs; k++)
                f[size_t(i) * bs + k] = u8(0x10 * (n + 1) + i + k % 7);
        if (escaped >= 0) {
            const u8 magic[4] = {0xC0, 0x3B, 0x39, 0x98};
            memcpy(&f[size_t(escaped) * bs], magic, 4);
        }
        return f;
    }

    // mke2fs with the options, then debugfs: jo (with its options), each jw line (FILEn names
    // data file n, "reopen" closes and opens the journal), jc.
    volume(unsigned blocksize, const std::string &mkfs, const std::string &jo, const std::vector<std::string> &jw,
           int escaped = -1)
        : bs(blocksize)
    {
        dir = ext4_images::temp_dir();
        std::string image = dir + "/vol.img";
        EXPECT_FALSE(ext4_images::make_volume(image, 32768, "-t ext4 -b " + std::to_string(bs) + " " + mkfs).empty());
        std::string cmds = "jo " + jo + "\n";
        for (unsigned n = 0; n < 2; n++) {
            files.push_back(data(bs, n, 4, n == 0 ? escaped : -1));
            EXPECT_TRUE(ext4_images::write_file(dir + "/FILE" + std::to_string(n), 0, files[n].data(), files[n].size()));
        }
        for (std::string line : jw) {
            // debugfs writes the commit block of a transaction that both logs and revokes only
            // when the journal is closed: "reopen" closes and opens it again.
            if (line == "reopen") {
                cmds += "jc\njo " + jo + "\n";
                continue;
            }
            for (size_t p; (p = line.find("FILE")) != std::string::npos;)
                line.replace(p, 4, dir + "/_ILE");
            for (size_t p; (p = line.find("_ILE")) != std::string::npos;)
                line.replace(p, 4, "FILE");
            cmds += "jw " + line + "\n";
        }
        cmds += "jc\n";
        EXPECT_TRUE(ext4_images::write_file(dir + "/cmds", 0, cmds.data(), cmds.size()));
        EXPECT_EQ(system(("debugfs -w -f " + dir + "/cmds " + image + " >/dev/null 2>&1").c_str()), 0);
        jmap = journal_extents(image);
        img = ext4_images::read_file(image);
    }

    std::vector<uint8_t> file_block(unsigned n, unsigned i) const
    {
        return std::vector<uint8_t>(files[n].begin() + long(i) * bs, files[n].begin() + long(i + 1) * bs);
    }
    std::vector<uint8_t> block(u64 nr) const
    {
        return std::vector<uint8_t>(img.begin() + long(nr * bs), img.begin() + long((nr + 1) * bs));
    }
    // Offset in the image of journal block b.
    size_t jpos(u64 b) const { return size_t(jmap[b] * bs); }
    u32 jbe32(u64 b, size_t off) const { return be32_at(img, jpos(b) + off); }
    void put_jbe32(u64 b, size_t off, u32 v) { put_be32(img, jpos(b) + off, v); }
    // The journal superblock's checksum after a patch of it (checksum version 3).
    void reseal_jsb()
    {
        size_t sb = jpos(0);
        put_be32(img, sb + 0xFC, 0);
        put_be32(img, sb + 0xFC, crc32c(0xFFFFFFFFu, img.data() + sb, 1024));
    }
    // The descriptor tail or commit checksum of journal block b with the seed (version 3).
    void reseal_descriptor(u64 b, u32 seed)
    {
        size_t at = jpos(b);
        put_be32(img, at + bs - 4, 0);
        put_be32(img, at + bs - 4, crc32c(seed, img.data() + at, bs));
    }
    void reseal_commit(u64 b, u32 seed)
    {
        size_t at = jpos(b);
        put_be32(img, at + 16, 0);
        put_be32(img, at + 16, crc32c(seed, img.data() + at, bs));
    }

    // The log blocks holding a header: (sequence, type, journal block), read by debugfs logdump.
    struct logged {
        u32 seq, type;
        u64 block;
    };
    std::vector<logged> log() const
    {
        std::string f = dir + "/dump.img";
        EXPECT_TRUE(ext4_images::write_file(f, 0, img.data(), img.size()));
        std::istringstream in(command_output("debugfs -R logdump " + f));
        std::vector<logged> out;
        for (std::string line; std::getline(in, line);) {
            unsigned seq, type;
            unsigned long blk;
            if (sscanf(line.c_str(), "Found expected sequence %u, type %u %*[^)]) at block %lu", &seq, &type, &blk) == 3)
                out.push_back({seq, type, blk});
        }
        return out;
    }
    u64 find(u32 seq, u32 type) const
    {
        for (const logged &l : log())
            if (l.seq == seq && l.type == type)
                return l.block;
        ADD_FAILURE() << "no block of type " << type << " in transaction " << seq;
        return 0;
    }
    std::string logdump_of(const std::vector<uint8_t> &bytes) const
    {
        std::string f = dir + "/after.img";
        EXPECT_TRUE(ext4_images::write_file(f, 0, bytes.data(), bytes.size()));
        return command_output("debugfs -R logdump " + f);
    }
};

// The volume on a memory disk and the journal of its inode 8 created on it.
struct recovery_env {
    const volume &v;
    dev *d = nullptr;
    jbd2_journal *j = nullptr;
    explicit recovery_env(const volume &vol) : v(vol)
    {
        block_test::online();
        if (!max_buffer_heads)
            buffer_init();
        EXPECT_EQ(journal_init(), 0);
        d = new dev("jrv0", v.img, v.img.size(), int(v.bs));
        test_log::clear();
        journal_map = v.jmap;
        j = jbd2_journal_init_dev(d->bdev, d->bdev, v.jmap[0], int(v.jmap.size()), int(v.bs));
        EXPECT_FALSE(IS_ERR_OR_NULL(j));
        if (IS_ERR(j))
            j = nullptr;
        else
            j->j_bmap = map_journal_block;
        d->md->seen.clear();
    }
    ~recovery_env()
    {
        if (j)
            jbd2_journal_destroy(j);
        delete d;
    }
    int load() { return jbd2_journal_load(j); }
    std::vector<uint8_t> block(u64 nr)
    {
        std::vector<uint8_t> b(v.bs);
        memdisk::read_bytes(d->md, nr * v.bs, b.data(), b.size());
        return b;
    }
    // Destroys the journal (marking the log empty) and returns the volume's bytes.
    std::vector<uint8_t> finish()
    {
        if (j)
            jbd2_journal_destroy(j);
        j = nullptr;
        std::vector<uint8_t> b(v.img.size());
        memdisk::read_bytes(d->md, 0, b.data(), b.size());
        return b;
    }
    bool logged(const char *text) { return test_log::plain().find(text) != std::string::npos; }
};

// Home blocks used by the logs below: free blocks of the volumes' data area.
constexpr u64 B1 = 6001, B2 = 6002, B3 = 6003, B4 = 6004;

struct format_case {
    const char *name;
    unsigned bs;
    const char *mkfs;
    const char *jo;
    u32 incompat; // the journal features debugfs is expected to set
    u32 compat;
};

const format_case formats[] = {
    {"4 KiB, metadata_csum, checksum v3", 4096, "", "-c", JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_64BIT |
                                                                JBD2_FEATURE_INCOMPAT_CSUM_V3, 0},
    {"1 KiB, no checksums", 1024, "-O ^metadata_csum", "", JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_64BIT, 0},
    {"1 KiB, 32-bit tags", 1024, "-O ^metadata_csum,^64bit", "", JBD2_FEATURE_INCOMPAT_REVOKE, 0},
    {"4 KiB, 32-bit tags, checksum v3", 4096, "-O ^64bit", "-c",
     JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_CSUM_V3, 0},
};

// The log of the console test: B1 and B2 in transaction 1, B2 revoked in 2, B3 in 3 (FILE0's
// blocks 0, 1 and 0; block 1 escaped).
const std::vector<std::string> three_transactions = {"-b 6001,6002 FILE0", "-r 6002", "-b 6003 FILE0"};

} // namespace

TEST(jbd2_recovery, logs_by_debugfs_replay_committed_blocks_but_not_revoked_ones_in_every_format)
{
    for (const format_case &c : formats) {
        SCOPED_TRACE(c.name);
        volume v(c.bs, c.mkfs, c.jo, three_transactions, 1);
        ASSERT_FALSE(v.jmap.empty());
        ASSERT_EQ(v.jbe32(0, 0x28), c.incompat);
        ASSERT_EQ(v.jbe32(0, 0x24), c.compat);
        // Descriptor and commit, revoke block and commit, descriptor and commit.
        std::vector<volume::logged> log = v.log();
        ASSERT_EQ(log.size(), 6u);
        std::vector<uint8_t> old2 = v.block(B2);
        run([&] {
            recovery_env e(v);
            ASSERT_NE(e.j, nullptr);
            ASSERT_EQ(e.load(), 0) << test_log::plain();
            EXPECT_EQ(e.block(B1), v.file_block(0, 0));
            EXPECT_EQ(e.block(B2), old2);
            EXPECT_EQ(e.block(B3), v.file_block(0, 0));
            // The log restarts after the last replayed transaction.
            EXPECT_EQ(e.j->j_transaction_sequence, 4u + 1);
            // After the unmount debugfs finds the log empty, its next sequence past the last
            // replayed transaction.
            std::vector<uint8_t> after = e.finish();
            std::string dump = v.logdump_of(after);
            unsigned next = 0;
            size_t at = dump.find("Journal starts at block 0, transaction ");
            ASSERT_NE(at, std::string::npos) << dump;
            EXPECT_EQ(sscanf(dump.c_str() + at, "Journal starts at block 0, transaction %u", &next), 1);
            EXPECT_GT(next, 3u) << dump;
        });
    }
}

TEST(jbd2_recovery, a_checksum_v1_commit_that_does_not_match_ends_the_replay_as_e2fsck_ends_it)
{
    // debugfs sums the revoke block into transaction 2's version 1 checksum, which covers only
    // descriptor and data blocks: e2fsck, too, replays transaction 1 alone.
    volume v(1024, "-O ^metadata_csum", "-c", three_transactions, 1);
    ASSERT_EQ(v.jbe32(0, 0x24), JBD2_FEATURE_COMPAT_CHECKSUM);
    std::string fixed = v.dir + "/fixed.img";
    ASSERT_TRUE(ext4_images::write_file(fixed, 0, v.img.data(), v.img.size()));
    std::string out = command_output("e2fsck -fy " + fixed);
    EXPECT_NE(out.find("Journal transaction 2 was corrupt, replay was aborted."), std::string::npos) << out;
    std::vector<uint8_t> oracle = ext4_images::read_file(fixed);
    auto oracle_block = [&](u64 nr) {
        return std::vector<uint8_t>(oracle.begin() + long(nr * v.bs), oracle.begin() + long((nr + 1) * v.bs));
    };
    EXPECT_EQ(oracle_block(B2), v.file_block(0, 1));
    run([&] {
        recovery_env e(v);
        EXPECT_EQ(e.load(), -EUCLEAN);
        EXPECT_TRUE(e.logged("JBD2: journal transaction 2 on jrv0 is corrupt.\n")) << test_log::plain();
        for (u64 b : {B1, B2, B3})
            EXPECT_EQ(e.block(b), oracle_block(b)) << b;
    });
}

TEST(jbd2_recovery, an_escaped_block_is_restored_with_the_magic_number)
{
    volume v(4096, "", "-c", {"-b 6001,6002 FILE0"}, 1);
    std::vector<uint8_t> d = v.block(0);
    u64 desc = v.find(1, 1);
    // The second tag (16 bytes after the first and its UUID) is escaped.
    EXPECT_EQ(v.jbe32(desc, 12 + 16 + 16 + 4) & JBD2_FLAG_ESCAPE, JBD2_FLAG_ESCAPE);
    EXPECT_EQ(v.jbe32(desc + 2, 0), 0u);
    run([&] {
        recovery_env e(v);
        ASSERT_EQ(e.load(), 0) << test_log::plain();
        std::vector<uint8_t> b = e.block(B2);
        EXPECT_EQ(b[0], 0xC0);
        EXPECT_EQ(b[1], 0x3B);
        EXPECT_EQ(b[2], 0x39);
        EXPECT_EQ(b[3], 0x98);
        EXPECT_EQ(b, v.file_block(0, 1));
        EXPECT_EQ(e.block(B1), v.file_block(0, 0));
    });
}

TEST(jbd2_recovery, an_empty_log_is_not_read)
{
    volume v(4096, "", "", {});
    // "jo" then "jc" with nothing written leaves the log empty.
    ASSERT_EQ(v.jbe32(0, 0x1C), 0u);
    run([&] {
        recovery_env e(v);
        ASSERT_EQ(e.load(), 0);
        for (const memdisk::seen_bio &s : e.d->md->seen)
            EXPECT_NE(s.opf & REQ_OP_MASK, REQ_OP_READ) << s.sector;
        EXPECT_EQ(e.j->j_transaction_sequence, v.jbe32(0, 0x18) + 1);
    });
}

TEST(jbd2_recovery, revokes_keep_the_newest_transaction_and_a_later_copy_is_replayed)
{
    // Transactions 1-4 fill, 5 revokes B1 and B2, 6 logs B1 (FILE0), 7 logs B2 (FILE0), 9 logs B1
    // again and revokes B1 and B2, 10 logs B1 from FILE1.
    volume v(4096, "", "-c",
             {"-b 6010 FILE0", "-b 6011 FILE0", "-b 6012 FILE0", "-b 6013 FILE0", "-r 6001,6002",
              "-b 6001 FILE0", "-b 6002 FILE0", "-b 6014 FILE0", "-b 6001 -r 6001,6002 FILE0",
              "reopen", "-b 6001 FILE1"});
    std::vector<uint8_t> old2 = v.block(B2);
    run([&] {
        recovery_env e(v);
        ASSERT_EQ(e.load(), 0) << test_log::plain();
        // B2's copy in 7 is newer than the revoke in 5 but older than the one in 9.
        EXPECT_EQ(e.block(B2), old2);
        EXPECT_EQ(e.block(B1), v.file_block(1, 0));
        EXPECT_EQ(e.block(6014), v.file_block(0, 0));
        EXPECT_EQ(e.j->j_transaction_sequence, 12u);
    });
}

TEST(jbd2_recovery, more_than_4096_revoke_records_are_all_honoured)
{
    // Ten transactions of 500 revoke records each follow the one that logs B1 and B2.
    std::vector<std::string> jw = {"-b 6001,6002 FILE0"};
    for (unsigned b = 4000; b < 9000; b += 500) {
        std::string list;
        for (unsigned r = b; r < b + 500; r++)
            list += (list.empty() ? "" : ",") + std::to_string(r);
        jw.push_back("-r " + list);
    }
    jw.push_back("-b 9000 FILE1");
    volume v(1024, "-O ^metadata_csum", "", jw);
    std::vector<uint8_t> old1 = v.block(B1), old2 = v.block(B2);
    run([&] {
        recovery_env e(v);
        ASSERT_EQ(e.load(), 0) << test_log::plain();
        EXPECT_EQ(e.block(B1), old1);
        EXPECT_EQ(e.block(B2), old2);
        EXPECT_EQ(e.block(9000), v.file_block(1, 0));
        // The replay's own table is gone again.
        EXPECT_TRUE(e.j->j_revoke == e.j->j_revoke_table[0] || e.j->j_revoke == e.j->j_revoke_table[1]);
    });
}

TEST(jbd2_recovery, a_log_wrapping_from_the_last_block_to_the_first_is_followed)
{
    volume v(4096, "", "-c", three_transactions);
    unsigned first = v.jbe32(0, 0x14), last = v.jbe32(0, 0x10);
    unsigned n = 0;
    for (const volume::logged &l : v.log())
        n = unsigned(l.block);
    // Move the log blocks first..n so that the log starts three blocks before the end.
    std::vector<std::vector<uint8_t>> blocks;
    for (unsigned b = first; b <= n; b++) {
        blocks.emplace_back(v.img.begin() + long(v.jpos(b)), v.img.begin() + long(v.jpos(b) + v.bs));
        std::fill(v.img.begin() + long(v.jpos(b)), v.img.begin() + long(v.jpos(b) + v.bs), 0);
    }
    unsigned start = last - 3;
    for (unsigned i = 0; i < blocks.size(); i++) {
        unsigned b = first + (start - first + i) % (last - first);
        std::copy(blocks[i].begin(), blocks[i].end(), v.img.begin() + long(v.jpos(b)));
    }
    v.put_jbe32(0, 0x1C, start);
    v.reseal_jsb();
    std::vector<uint8_t> old2 = v.block(B2);
    run([&] {
        recovery_env e(v);
        ASSERT_EQ(e.load(), 0) << test_log::plain();
        EXPECT_EQ(e.block(B1), v.file_block(0, 0));
        EXPECT_EQ(e.block(B2), old2);
        EXPECT_EQ(e.block(B3), v.file_block(0, 0));
        EXPECT_EQ(e.j->j_transaction_sequence, 5u);
    });
}

namespace {

// Two transactions (B1 from FILE0, then B2 from FILE1) with checksum v3, the second's commit
// checksum damaged; async sets the asynchronous-commit feature.
void bad_second_commit(bool async)
{
    volume v(4096, "", "-c", {"-b 6001 FILE0", "-b 6002 FILE1"});
    u64 c2 = v.find(2, 2);
    v.put_jbe32(c2, 16, v.jbe32(c2, 16) ^ 0x00010000u);
    if (async) {
        v.put_jbe32(0, 0x28, v.jbe32(0, 0x28) | JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
        v.reseal_jsb();
    }
    std::vector<uint8_t> old2 = v.block(B2);
    run([&] {
        recovery_env e(v);
        EXPECT_EQ(e.load(), -EUCLEAN);
        std::string want = "JBD2: journal transaction 2 on " + std::string(e.j->j_devname) + " is corrupt.\n";
        EXPECT_TRUE(e.logged(want.c_str())) << test_log::plain();
        EXPECT_EQ(e.j->j_failed_commit, 2u);
        EXPECT_EQ(e.block(B1), v.file_block(0, 0));
        EXPECT_EQ(e.block(B2), old2);
    });
}

} // namespace

TEST(jbd2_recovery, a_bad_commit_checksum_replays_only_the_transactions_before_it)
{
    bad_second_commit(false);
}

TEST(jbd2_recovery, a_bad_commit_checksum_under_asynchronous_commit_is_not_replayed_either)
{
    bad_second_commit(true);
}

TEST(jbd2_recovery, a_commit_block_written_only_in_its_first_64_bytes_is_accepted_with_a_notice)
{
    volume v(4096, "", "-c", {"-b 6001 FILE0", "-b 6002 FILE1"});
    u64 c2 = v.find(2, 2);
    v.img[v.jpos(c2) + 200] = 0x5A;
    run([&] {
        recovery_env e(v);
        ASSERT_EQ(e.load(), 0) << test_log::plain();
        std::string want = "JBD2: Find incomplete commit block in transaction 2 block " + std::to_string(c2 + 1) + "\n";
        EXPECT_TRUE(e.logged(want.c_str())) << test_log::plain();
        EXPECT_EQ(e.block(B2), v.file_block(1, 0));
    });
}

TEST(jbd2_recovery, a_bad_descriptor_before_an_older_commit_is_a_stale_log_end_else_corruption)
{
    for (bool older : {true, false}) {
        SCOPED_TRACE(older ? "older commit" : "same-time commit");
        volume v(4096, "", "-c", {"-b 6001 FILE0", "-b 6002 FILE1"});
        u64 c1 = v.find(1, 2), d2 = v.find(2, 1), c2 = v.find(2, 2);
        std::vector<uint8_t> old2 = v.block(B2);
        run([&] {
            // The checksum seed: CRC32C of the journal's UUID.
            u32 seed = crc32c(0xFFFFFFFFu, v.img.data() + v.jpos(0) + 0x30, 16);
            // Transaction 1 committed at second 1000; transaction 2's descriptor is damaged
            // and its commit says 999 (older: stale blocks of an earlier log) or 1000.
            v.put_jbe32(c1, 0x30, 0);
            v.put_jbe32(c1, 0x34, 1000);
            v.reseal_commit(c1, seed);
            v.put_jbe32(c2, 0x30, 0);
            v.put_jbe32(c2, 0x34, older ? 999 : 1000);
            v.reseal_commit(c2, seed);
            v.img[v.jpos(d2) + 100] ^= 1;
            recovery_env e(v);
            if (older) {
                ASSERT_EQ(e.load(), 0) << test_log::plain();
                EXPECT_FALSE(e.logged("Invalid checksum")) << test_log::plain();
                EXPECT_EQ(e.j->j_transaction_sequence, 3u);
            } else {
                EXPECT_EQ(e.load(), -EBADMSG);
                EXPECT_TRUE(e.logged("JBD2: Invalid checksum found in transaction 2\n")) << test_log::plain();
                EXPECT_TRUE(e.logged("JBD2: journal recovery failed\n"));
            }
            EXPECT_EQ(e.block(B1), older ? v.file_block(0, 0) : v.block(B1));
            EXPECT_EQ(e.block(B2), old2);
        });
    }
}

TEST(jbd2_recovery, a_damaged_data_block_is_skipped_with_its_message)
{
    volume v(4096, "", "-c", {"-b 6001,6002 FILE0"});
    u64 d1 = v.find(1, 1);
    v.img[v.jpos(d1 + 2) + 50] ^= 0xFF;
    std::vector<uint8_t> old2 = v.block(B2);
    run([&] {
        recovery_env e(v);
        EXPECT_EQ(e.load(), -EBADMSG);
        std::string want = "JBD2: Invalid checksum recovering data block 6002 in journal block " +
                           std::to_string(d1 + 2) + "\n";
        EXPECT_TRUE(e.logged(want.c_str())) << test_log::plain();
        EXPECT_EQ(e.block(B1), v.file_block(0, 0));
        EXPECT_EQ(e.block(B2), old2);
    });
}

TEST(jbd2_recovery, skipping_recovery_moves_past_the_log_without_writing_home)
{
    volume v(4096, "", "-c", three_transactions);
    std::vector<uint8_t> old1 = v.block(B1);
    run([&] {
        recovery_env e(v);
        EXPECT_EQ(jbd2_journal_skip_recovery(e.j), 0);
        EXPECT_EQ(e.j->j_transaction_sequence, 5u);
        EXPECT_EQ(e.j->j_tail, 0u);
        EXPECT_EQ(e.j->j_head, v.find(3, 2) + 1);
        EXPECT_EQ(e.d->writes(), 0u);
        EXPECT_EQ(e.block(B1), old1);
    });
    run([&] {
        // A wipe that writes marks the log empty; nothing goes home.
        recovery_env e(v);
        EXPECT_EQ(jbd2_journal_wipe(e.j, 1), 0);
        EXPECT_TRUE(e.logged("JBD2: Clearing recovery information on journal\n")) << test_log::plain();
        EXPECT_EQ(e.block(B1), old1);
        std::vector<uint8_t> sb = e.block(v.jmap[0]);
        EXPECT_EQ(be32_at(sb, 0x1C), 0u);
        EXPECT_EQ(e.j->j_transaction_sequence, 5u);
    });
}

namespace {

struct fc_call {
    int pass;
    int off;
    tid_t tid;
};
std::vector<fc_call> fc_calls;
int fc_answer;
// A block of the journal device whose cached copy the callback damages in the scan pass.
u64 fc_damage_block = ~0ull;

int fc_replay(jbd2_journal *journal, buffer_head *, int pass, int off, tid_t tid)
{
    fc_calls.push_back({pass, off, tid});
    if (pass == 0 && fc_damage_block != ~0ull) {
        buffer_head *bh = bdev_getblk(journal->j_dev, fc_damage_block, unsigned(journal->j_blocksize), __GFP_MOVABLE);
        memset(bh->b_data, 0, 4);
        brelse(bh);
        return 0;
    }
    return fc_answer;
}

// A volume with a fast-commit area whose journal superblock has the feature set, with two
// transactions in its log.
volume fast_commit_volume()
{
    volume v(4096, "-O fast_commit", "-c", {"-b 6001 FILE0", "-b 6002 FILE1"});
    v.put_jbe32(0, 0x28, v.jbe32(0, 0x28) | JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
    v.reseal_jsb();
    return v;
}

} // namespace

TEST(jbd2_recovery, the_fast_commit_area_goes_to_the_callback_up_to_its_last_block_but_one)
{
    volume v = fast_commit_volume();
    unsigned maxlen = v.jbe32(0, 0x10), nfc = v.jbe32(0, 0x54);
    ASSERT_EQ(nfc, 16u);
    run([&] {
        fc_calls.clear();
        fc_answer = 1;
        fc_damage_block = ~0ull;
        recovery_env e(v);
        e.j->j_fc_replay_callback = fc_replay;
        ASSERT_EQ(e.load(), 0) << test_log::plain();
        EXPECT_EQ(e.j->j_fc_last, maxlen);
        // Blocks last + 1 .. maxlen − 1: 15 of them, in the scan pass and again in the replay.
        ASSERT_EQ(fc_calls.size(), 2u * (nfc - 1));
        for (unsigned i = 0; i < fc_calls.size(); i++) {
            EXPECT_EQ(fc_calls[i].pass, i < nfc - 1 ? 0 : 2);
            EXPECT_EQ(fc_calls[i].off, int(i % (nfc - 1)));
            EXPECT_EQ(fc_calls[i].tid, 3u);
        }
        EXPECT_EQ(e.block(B2), v.file_block(1, 0));
    });
    run([&] {
        // A callback that stops at once is asked once a pass.
        fc_calls.clear();
        fc_answer = 0;
        recovery_env e(v);
        e.j->j_fc_replay_callback = fc_replay;
        ASSERT_EQ(e.load(), 0);
        EXPECT_EQ(fc_calls.size(), 2u);
    });
    run([&] {
        // Without a callback the area is not read.
        recovery_env e(v);
        ASSERT_EQ(e.load(), 0);
        u64 fc0 = v.jmap[maxlen - nfc] * (v.bs / 512), fc1 = (v.jmap[maxlen - 1] + 1) * (v.bs / 512);
        for (const memdisk::seen_bio &s : e.d->md->seen)
            if ((s.opf & REQ_OP_MASK) == REQ_OP_READ)
                EXPECT_TRUE(s.sector + s.size / 512 <= fc0 || s.sector >= fc1) << s.sector;
    });
}

TEST(jbd2_recovery, damaged_logs_give_their_messages_and_write_nothing_of_the_pass)
{
    // A tag naming a block past the volume's end: that block is skipped, the other replayed.
    {
        volume v(1024, "-O ^metadata_csum", "", {"-b 6001,6002 FILE0"});
        u64 d1 = v.find(1, 1);
        v.put_jbe32(d1, 12, 0x00F00000u);
        run([&] {
            recovery_env e(v);
            EXPECT_EQ(e.load(), -EIO);
            std::string want = "JBD2: block 15728640 beyond the end of jrv0 recovering journal block " +
                               std::to_string(d1 + 1) + "\n";
            EXPECT_TRUE(e.logged(want.c_str())) << test_log::plain();
            EXPECT_TRUE(e.logged("JBD2: journal recovery failed\n"));
            EXPECT_EQ(e.block(B2), v.file_block(0, 1));
        });
    }
    // A revoke block whose byte count exceeds the block: -EINVAL, nothing replayed.
    {
        volume v(1024, "-O ^metadata_csum", "", {"-b 6001 FILE0", "-r 6001"});
        u64 r2 = v.find(2, 5);
        v.put_jbe32(r2, 12, 1024 + 4);
        std::vector<uint8_t> old1 = v.block(B1);
        run([&] {
            recovery_env e(v);
            EXPECT_EQ(e.load(), -EINVAL);
            EXPECT_EQ(e.block(B1), old1);
            EXPECT_EQ(e.d->writes(), 0u);
        });
    }
    // The passes ending at different transactions: the scan's fast-commit hand-over damages the
    // cached commit block of transaction 2, so the revoke pass ends at 2 instead of 3.
    {
        volume v = fast_commit_volume();
        u64 c2 = v.find(2, 2);
        std::vector<uint8_t> old1 = v.block(B1);
        run([&] {
            fc_calls.clear();
            fc_damage_block = v.jmap[c2];
            recovery_env e(v);
            e.j->j_fc_replay_callback = fc_replay;
            EXPECT_EQ(e.load(), -EIO);
            fc_damage_block = ~0ull;
            EXPECT_TRUE(e.logged("JBD2: recovery pass 1 ended at transaction 2, expected 3\n")) << test_log::plain();
            EXPECT_EQ(e.block(B1), old1);
        });
    }
}

TEST(jbd2_recovery, a_log_left_by_our_own_commit_is_replayed_on_the_next_load)
{
    run([] {
        std::vector<uint8_t> crashed;
        {
            env e;
            ASSERT_TRUE(e.load());
            ASSERT_EQ(e.journal_blocks({100, 101}, 0x5A), 0);
            while (!jiffies)
                schedule_timeout_uninterruptible(1);
            ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
            ASSERT_EQ(e.journal_blocks({101}, 0xA5), 0);
            ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
            // The journal device as a crash leaves it: two committed transactions, nothing
            // checkpointed.
            crashed = e.jd->bytes();
        }
        env e(crashed);
        ASSERT_TRUE(e.load()) << test_log::plain();
        EXPECT_EQ(e.fs->block(100), std::vector<uint8_t>(4096, 0x5A));
        EXPECT_EQ(e.fs->block(101), std::vector<uint8_t>(4096, 0xA5));
        EXPECT_EQ(e.j->j_transaction_sequence, 5u);
    });
}
