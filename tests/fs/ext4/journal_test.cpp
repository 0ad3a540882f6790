// ext4 on journalled volumes made by mke2fs, on a memory disk: the read-write mount that loads the
// journal of an inode, "recover" while mounted and a clean log after the unmount as the tools
// read it; the journal glue's refusals and credit checks; the data-mode choice and its remount
// refusal; external journal devices with a foreign UUID or too small a block; and the table of
// patched images whose journal inode cannot serve.
#include <gtest/gtest.h>

#include <algorithm>

#include <vorel/pagemap.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;

namespace {

struct ext4_journals : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        ratelimit_state_init(&ext4_mount_msg_ratelimit, 30 * HZ, 64);
    }
};

constexpr u32 RECOVER = 0x4;

u32 incompat_of(const std::vector<uint8_t> &img) { return ei::le32_at(img, ei::SB + 0x60); }

uint64_t journal_sequence(const std::string &image)
{
    std::string out = ei::command_output("dumpe2fs -h " + image + " 2>/dev/null");
    return strtoull(ei::field(out, "Journal sequence").c_str(), nullptr, 16);
}

// One journalled change: the root inode's time stamps, in a handle of two credits.
int touch_root(super_block *sb)
{
    inode *root = d_inode(sb->s_root);
    ext4_handle *h = ext4_journal_start(root, EXT4_HT_INODE, 2);
    if (IS_ERR(h))
        return int(PTR_ERR(h));
    root->i_mtime_sec++;
    int err = ext4_mark_inode_dirty(h, root);
    int stop = ext4_journal_stop(h);
    return err ? err : stop;
}

// The disk, written beside the volume's image, is what e2fsck -fn finds clean.
void expect_clean_after(image_disk &disk, const std::string &path)
{
    std::vector<uint8_t> after = disk.bytes();
    std::string out = path + ".after";
    ASSERT_TRUE(ei::write_file(out, 0, after.data(), after.size()));
    EXPECT_TRUE(ei::e2fsck_clean(out)) << e2fsck_output(out);
}

} // namespace

TEST_F(ext4_journals, a_read_write_mount_loads_the_journal_and_the_unmount_leaves_it_empty)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 4096 -O 64bit,metadata_csum", &path);
    uint64_t seq_before = journal_sequence(path);
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        EXPECT_TRUE(has(m.log, " r/w with ordered data mode.")) << m.log;
        // The default data mode is not among the options shown.
        EXPECT_EQ(show_options(m.sb()).find("data="), std::string::npos) << show_options(m.sb());
        jbd2_journal *j = EXT4_SB(m.sb())->s_journal;
        ASSERT_NE(j, nullptr);
        EXPECT_TRUE(j->j_flags & JBD2_BARRIER);
        EXPECT_EQ(j->j_private, m.sb());
        EXPECT_NE(j->j_commit_callback, nullptr);
        // metadata_csum: the journal checksums with version 3.
        EXPECT_TRUE(jbd2_has_feature_csum3(j));
        EXPECT_TRUE(jbd2_has_feature_64bit(j));
        // While mounted read-write the volume needs recovery after a crash.
        EXPECT_TRUE(incompat_of(disk.bytes()) & RECOVER);
        EXPECT_EQ(touch_root(m.sb()), 0);
        unmount_volume(m);
        std::vector<uint8_t> after = disk.bytes();
        EXPECT_FALSE(incompat_of(after) & RECOVER);
        std::string out = path + ".after";
        ASSERT_TRUE(ei::write_file(out, 0, after.data(), after.size()));
        EXPECT_TRUE(ei::e2fsck_clean(out)) << e2fsck_output(out);
        EXPECT_GT(journal_sequence(out), seq_before);
        EXPECT_EQ(ei::field(ei::command_output("dumpe2fs -h " + out + " 2>/dev/null"), "Journal start"), "0");
    });
}

TEST_F(ext4_journals, handles_are_refused_on_a_shut_down_or_emergency_read_only_volume_and_extend_only_what_is_short)
{
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024");
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        inode *root = d_inode(m.sb()->s_root);
        struct {
            unsigned bit;
            int err;
        } refusals[] = {{EXT4_FLAGS_SHUTDOWN, -EIO}, {EXT4_FLAGS_EMERGENCY_RO, -EROFS}};
        for (auto &c : refusals) {
            set_bit(c.bit, &sbi->s_ext4_flags);
            ext4_handle *h = ext4_journal_start(root, EXT4_HT_INODE, 2);
            EXPECT_TRUE(IS_ERR(h));
            EXPECT_EQ(PTR_ERR(h), c.err);
            // Nothing joined the journal.
            EXPECT_EQ(sbi->s_journal->j_running_transaction, nullptr);
            clear_bit(c.bit, &sbi->s_ext4_flags);
        }
        // Enough buffer credits but too few revoke records: only the records are added.
        ext4_handle *h = __ext4_journal_start_sb(root, m.sb(), __LINE__, EXT4_HT_MISC, 10, 0, 0);
        ASSERT_FALSE(IS_ERR(h));
        EXPECT_TRUE(ext4_handle_valid(h));
        EXPECT_EQ(h->h_type, unsigned(EXT4_HT_MISC));
        int buffers = jbd2_handle_buffer_credits(h), total = h->h_total_credits;
        EXPECT_EQ(__ext4_journal_ensure_credits(h, 5, 5, 3), 0);
        EXPECT_EQ(h->h_revoke_credits, 3);
        EXPECT_EQ(jbd2_handle_buffer_credits(h), buffers);
        EXPECT_EQ(h->h_total_credits, total + jbd2_revoke_blocks(sbi->s_journal, 3));
        // Enough of both: nothing changes.
        EXPECT_EQ(__ext4_journal_ensure_credits(h, 5, 5, 3), 0);
        EXPECT_EQ(h->h_total_credits, total + jbd2_revoke_blocks(sbi->s_journal, 3));
        // A nested start in the same task is the same handle.
        ext4_handle *h2 = ext4_journal_start(root, EXT4_HT_INODE, 1);
        EXPECT_EQ(h2, h);
        EXPECT_EQ(ext4_journal_stop(h2), 0);
        EXPECT_EQ(ext4_journal_stop(h), 0);
        EXPECT_EQ(current->journal_info, nullptr);
        unmount_volume(m);
    });
}

TEST_F(ext4_journals, the_data_mode_is_chosen_at_mount_and_kept_on_remount)
{
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024");
    struct {
        const char *option;
        const char *message;
        const char *shown;
        bool journal_data;
    } cases[] = {
        {nullptr, " ordered data mode.", nullptr, false},
        {"journal", " journalled data mode.", "data=journal", true},
        {"writeback", " writeback data mode.", "data=writeback", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.option ? c.option : "default");
        fs_test::run([&] {
            image_disk disk(img);
            ext4_mount m = c.option ? mount_volume("ext4", {std::string("data=") + c.option}, 0)
                                    : mount_volume("ext4", {}, 0);
            ASSERT_EQ(m.err(), 0) << m.log;
            EXPECT_TRUE(has(m.log, c.message)) << m.log;
            std::string shown = show_options(m.sb());
            if (c.shown)
                EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
            else
                EXPECT_EQ(shown.find("data="), std::string::npos) << shown;
            inode *root = d_inode(m.sb()->s_root);
            // Directories are always journalled; regular files follow the mode.
            EXPECT_TRUE(ext4_should_journal_data(root));
            // A change of mode on remount is refused and the mount keeps its mode.
            u32 before = EXT4_SB(m.sb())->s_mount_opt;
            const char *other = c.journal_data ? "ordered" : "journal";
            test_log::clear();
            EXPECT_EQ(remount(m, 0, "data", other), -EINVAL);
            EXPECT_TRUE(has(test_log::plain(), "Cannot change data mode on remount")) << test_log::plain();
            EXPECT_EQ(EXT4_SB(m.sb())->s_mount_opt, before);
            // Read-only and back: the log is emptied and "recover" goes, then returns.
            EXPECT_EQ(touch_root(m.sb()), 0);
            EXPECT_EQ(remount(m, SBF_RDONLY), 0);
            EXPECT_FALSE(incompat_of(disk.bytes()) & RECOVER);
            EXPECT_EQ(be32_to_cpu(EXT4_SB(m.sb())->s_journal->j_superblock->s_start), 0u);
            EXPECT_EQ(remount(m, 0), 0);
            EXPECT_TRUE(incompat_of(disk.bytes()) & RECOVER);
            EXPECT_EQ(touch_root(m.sb()), 0);
            unmount_volume(m);
            EXPECT_FALSE(incompat_of(disk.bytes()) & RECOVER);
        });
    }
}

TEST_F(ext4_journals, a_journal_inode_that_cannot_serve_fails_the_mount_and_nothing_is_written)
{
    // 1 KiB blocks without checksums and with block maps: the inode is patched in place.
    std::string path;
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit", &path);
    ei::volume_facts f = ei::dumpe2fs(path);
    ASSERT_TRUE(f.ok);
    uint64_t slot = ei::inode_slot(f, 8);
    struct patch {
        const char *name;
        size_t off; // in the inode
        uint32_t value;
        bool word;
        int err;
        const char *message;
        int written; // 1: the file-system error is recorded in the superblock; 2: the journal
                     // was loaded before the refusal and closed again (its superblock rewritten)
    } cases[] = {
        // Reading a special inode without links is itself the error: the inode is unallocated.
        {"deleted", 0x1A, 0, false, -EUCLEAN, "no journal found", 1},
        {"a directory", 0x00, 0x41ED, false, -EUCLEAN, "invalid journal inode", 0},
        {"a hole at its superblock", 0x28, 0, true, -EINVAL, "Could not load journal inode", 0},
        // A block map that leaves the volume is a corrupt inode, never a failed allocation.
        {"its superblock past the volume", 0x28, 0x100000, true, -EUCLEAN, "no journal found", 1},
        {"an indirect block past the volume", 0x28 + 12 * 4, 0x100000, true, -EUCLEAN,
         "failed to initialize system zone (-117)", 2},
    };
    for (const patch &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = img;
        if (c.word)
            ei::put_le32(bad, slot + c.off, c.value);
        else
            ei::put_le16(bad, slot + c.off, uint16_t(c.value));
        fs_test::run([&] {
            image_disk disk(bad);
            ext4_mount m = mount_volume("ext4", {}, 0);
            EXPECT_EQ(m.err(), c.err) << m.log;
            EXPECT_TRUE(has(m.log, c.message)) << m.log;
            std::vector<uint8_t> after = disk.bytes();
            if (c.written == 1) {
                // Only the superblock's error record changed.
                EXPECT_TRUE(std::equal(after.begin() + 2048, after.end(), bad.begin() + 2048));
                EXPECT_NE(ei::le32_at(after, ei::SB + 0x194), 0u);
            } else if (c.written == 0) {
                EXPECT_EQ(after, bad);
            }
        });
    }
    // Both a journal inode and a journal device.
    std::vector<uint8_t> both = img;
    ei::put_le32(both, ei::SB + 0xE4, 0x0801);
    fs_test::run([&] {
        image_disk disk(both);
        ext4_mount m = mount_volume("ext4", {}, 0);
        EXPECT_EQ(m.err(), -EINVAL) << m.log;
        EXPECT_TRUE(has(m.log, "filesystem has both journal inode and journal device!")) << m.log;
        EXPECT_EQ(disk.bytes(), both);
    });
}

TEST_F(ext4_journals, an_external_journal_must_carry_the_volume_uuid_and_a_large_enough_block)
{
    // The volume names a journal device but no UUID of it: every device is foreign to it.
    std::string dir = ei::temp_dir();
    std::string vol = ei::make_volume(dir + "/vol.img", 16384, "-t ext4 -b 1024 -O ^metadata_csum,^has_journal");
    std::string jdev = ei::make_volume(dir + "/j.img", 8192, "-O journal_dev -b 1024");
    ASSERT_NE(vol, "");
    ASSERT_NE(jdev, "");
    std::vector<uint8_t> v = ei::read_file(vol), j = ei::read_file(jdev);
    ei::put_le32(v, ei::SB + 0x5C, ei::le32_at(v, ei::SB + 0x5C) | 0x4);
    struct {
        const char *name;
        unsigned logical_block;
        const char *message;
    } cases[] = {
        {"foreign uuid", 512, "journal UUID does not match"},
        {"4 KiB sectors", 4096, "blocksize too small for journal device"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs_test::run([&] {
            image_disk disk(v);
            memdisk::disk_config cfg;
            cfg.name = "e5";
            cfg.major = 8;
            cfg.first_minor = 32;
            cfg.minors = 1;
            cfg.nr_sectors = (j.size() + 511) / 512;
            cfg.logical_block_size = c.logical_block;
            memdisk::memdisk *jd = memdisk::create_disk(cfg);
            memdisk::write_bytes(jd, 0, j.data(), j.size());
            ext4_mount m = mount_volume("ext4", {"journal_dev=" + std::to_string((8 << 8) | 32)}, 0);
            EXPECT_EQ(m.err(), c.logical_block == 512 ? -EUCLEAN : -EINVAL) << m.log;
            EXPECT_TRUE(has(m.log, c.message)) << m.log;
            std::vector<uint8_t> jb(j.size());
            memdisk::read_bytes(jd, 0, jb.data(), jb.size());
            EXPECT_EQ(jb, j);
            EXPECT_EQ(disk.bytes(), v);
            memdisk::destroy_disk(jd);
        });
    }
}

// A freed tree block is revoked in every mode; a freed data block only where file data is
// logged (data=journal): its old contents must never be replayed over a file that reuses it.
TEST_F(ext4_journals, freed_metadata_blocks_are_revoked_and_data_blocks_only_when_data_is_journalled)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024", &path);
    unsigned ino = ei::inode_of(path, "/big.txt");
    ASSERT_NE(ino, 0u);
    for (bool journalled : {false, true}) {
        SCOPED_TRACE(journalled ? "data=journal" : "ordered");
        fs_test::run([&] {
            image_disk disk(img);
            ext4_mount m = mount_volume("ext4", journalled ? std::vector<std::string>{"data=journal"} :
                                                             std::vector<std::string>{}, 0);
            ASSERT_EQ(m.err(), 0) << m.log;
            inode *file = ext4_iget(m.sb(), ino, EXT4_IGET_NORMAL);
            ASSERT_FALSE(IS_ERR(file));
            EXPECT_EQ(ext4_should_journal_data(file), journalled);
            EXPECT_EQ(ext4_should_order_data(file), !journalled);
            if (journalled)
                EXPECT_GT(ext4_free_data_revoke_credits(file, 1), 0);
            // Two free blocks far from the files: their buffers stand for a freed data and a
            // freed tree block.
            u64 data_block = ext4_blocks_count(EXT4_SB(m.sb())->s_es, false) - 2, meta_block = data_block + 1;
            ext4_handle *h = __ext4_journal_start_sb(file, m.sb(), __LINE__, EXT4_HT_TRUNCATE, 4, 0, 2);
            ASSERT_FALSE(IS_ERR(h));
            unsigned bs = unsigned(m.sb()->s_blocksize);
            buffer_head *dbh = bdev_getblk(m.sb()->s_bdev, data_block, bs, GFP_NOFS);
            buffer_head *mbh = bdev_getblk(m.sb()->s_bdev, meta_block, bs, GFP_NOFS);
            ASSERT_NE(dbh, nullptr);
            ASSERT_NE(mbh, nullptr);
            get_bh(dbh);
            get_bh(mbh);
            EXPECT_EQ(__ext4_forget(__func__, __LINE__, h, 0, file, dbh, data_block), 0);
            EXPECT_EQ(__ext4_forget(__func__, __LINE__, h, 1, file, mbh, meta_block), 0);
            EXPECT_EQ(buffer_revoked(dbh), journalled);
            EXPECT_TRUE(buffer_revoked(mbh));
            EXPECT_EQ(ext4_journal_stop(h), 0);
            brelse(dbh);
            brelse(mbh);
            iput(file);
            unmount_volume(m);
            expect_clean_after(disk, path);
        });
    }
}

TEST_F(ext4_journals, a_read_only_mount_of_a_volume_marked_for_recovery_clears_the_mark_on_a_writable_device)
{
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024 -O ^metadata_csum");
    // An empty log, but the volume says it needs recovery (a crash after the last commit).
    ei::put_le32(img, ei::SB + 0x60, incompat_of(img) | RECOVER);
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        EXPECT_TRUE(has(m.log, "INFO: recovery required on readonly filesystem")) << m.log;
        EXPECT_TRUE(has(m.log, "write access will be enabled during recovery")) << m.log;
        EXPECT_TRUE(has(m.log, "recovery complete")) << m.log;
        EXPECT_FALSE(incompat_of(disk.bytes()) & RECOVER);
        unmount_volume(m);
    });
}

TEST_F(ext4_journals, an_ordered_commit_writes_the_new_data_blocks_before_it_ends)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024", &path);
    unsigned ino = ei::inode_of(path, "/big.txt");
    ASSERT_NE(ino, 0u);
    fs_test::run([&] {
        image_disk disk(img);
        // Without delayed allocation the write itself allocates, in a handle: ordered data.
        ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        std::vector<uint8_t> data = pattern(8192, 77);
        {
            open_inode o(m, ino, O_RDWR);
            ASSERT_EQ(o.err, 0);
            EXPECT_EQ(write_at(o.f, 40960, data), 8192);
            EXPECT_NE(EXT4_I(o.f->f_mapping->host)->jinode, nullptr);
            // Nothing wrote the new blocks yet.
            std::vector<uint8_t> now = disk.bytes();
            EXPECT_EQ(std::search(now.begin(), now.end(), data.begin(), data.end()), now.end());
            // The commit of the allocation writes the data first.
            EXPECT_EQ(ext4_force_commit(m.sb()), 0);
            now = disk.bytes();
            EXPECT_NE(std::search(now.begin(), now.end(), data.begin(), data.end()), now.end());
        }
        unmount_volume(m);
        expect_clean_after(disk, path);
    });
}

TEST_F(ext4_journals, a_handle_the_journal_cannot_extend_is_restarted_outside_the_data_semaphore)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024", &path);
    unsigned ino = ei::inode_of(path, "/big.txt");
    ASSERT_NE(ino, 0u);
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        jbd2_journal *j = EXT4_SB(m.sb())->s_journal;
        ASSERT_NE(j, nullptr);
        {
            open_inode o(m, ino, O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            ext4_handle *h = ext4_journal_start(i, EXT4_HT_TRUNCATE, 20);
            ASSERT_FALSE(IS_ERR(h));
            // One credit used: the inode's table block joins the transaction.
            i->i_mtime_sec++;
            EXPECT_EQ(ext4_mark_inode_dirty(h, i), 0);
            ASSERT_EQ(jbd2_handle_buffer_credits(h), 19);
            tid_t before = h->h_transaction->t_tid;
            // The running transaction can grow no further, but a new one holds the handle.
            int saved = j->j_max_transaction_buffers;
            j->j_max_transaction_buffers = atomic_read(&h->h_transaction->t_outstanding_credits);
            down_write(&EXT4_I(i)->i_data_sem);
            EXPECT_EQ(ext4_datasem_ensure_credits(h, i, 20, 20, 0), -EAGAIN);
            // Restarted: the credits asked for, in a later transaction, the semaphore held again.
            EXPECT_TRUE(rwsem_is_locked(&EXT4_I(i)->i_data_sem));
            up_write(&EXT4_I(i)->i_data_sem);
            j->j_max_transaction_buffers = saved;
            ASSERT_NE(h->h_transaction, nullptr);
            EXPECT_GE(jbd2_handle_buffer_credits(h), 20);
            EXPECT_GT(h->h_transaction->t_tid, before);
            // Enough credits now: nothing more happens.
            EXPECT_EQ(ext4_datasem_ensure_credits(h, i, 20, 20, 0), 0);
            i->i_mtime_sec++;
            EXPECT_EQ(ext4_mark_inode_dirty(h, i), 0);
            EXPECT_EQ(ext4_journal_stop(h), 0);
        }
        unmount_volume(m);
        expect_clean_after(disk, path);
    });
}

// An unwritten range written in every other block splits into more extents than the root holds;
// writing the gaps merges them back into one, and the tree's leaf is folded into the root and
// freed. The freed leaf needs a revoke record the conversion's handle must have taken first: the
// journal stays up, the tree ends as one written extent in the root, and e2fsck finds the volume
// clean.
TEST_F(ext4_journals, converting_the_last_gaps_folds_the_leaf_into_the_root_without_aborting_the_journal)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024 -O 64bit,metadata_csum", &path);
    unsigned ino = ei::inode_of(path, "/big.txt");
    ASSERT_NE(ino, 0u);
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        constexpr unsigned BS = 1024, N = 10;
        constexpr loff_t BASE = 1 << 20;
        {
            open_inode o(m, ino, O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_mapping->host;
            ASSERT_EQ(vfs_fallocate(o.f, 0, BASE, N * BS), 0);
            for (unsigned b = 1; b < N; b += 2)
                ASSERT_EQ(write_at(o.f, BASE + b * BS, pattern(BS, b)), vorel::ssize_t(BS)) << b;
            ASSERT_EQ(vfs_fsync(o.f, 0), 0);
            // The data blocks before the range and the split range need more than four extents.
            EXPECT_EQ(ext_depth(i), 1);
            for (unsigned b = 0; b < N; b += 2)
                ASSERT_EQ(write_at(o.f, BASE + b * BS, pattern(BS, b)), vorel::ssize_t(BS)) << b;
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            EXPECT_FALSE(has(test_log::text(), "IO failure in __ext4_forget")) << test_log::text();
            EXPECT_FALSE(m.sb()->s_flags & SBF_RDONLY);
            EXPECT_EQ(ext_depth(i), 0);
        }
        unmount_volume(m);
        expect_clean_after(disk, path);
    });
}

// The address-space table of a regular file follows its journal mode, and a file whose data is
// journalled logs what it writes: its buffers join the transaction, and fsync leaves them to
// the checkpoint.  Switching the per-file flag on a volume without delayed allocation changes
// the table; switching it off empties the log of the file's data first.
TEST_F(ext4_journals, the_file_table_follows_the_journal_mode_and_journalled_writes_are_logged)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024", &path);
    unsigned ino = ei::inode_of(path, "/big.txt");
    ASSERT_NE(ino, 0u);
    struct {
        std::vector<std::string> options;
        const address_space_ops *table;
        bool flag_switches; // chattr +j takes effect
    } cases[] = {
        {{}, &ext4_da_aops, false},
        {{"nodelalloc"}, &ext4_aops, true},
        {{"data=journal"}, &ext4_journalled_aops, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
        fs_test::run([&] {
            image_disk disk(img);
            ext4_mount m = mount_volume("ext4", c.options, 0);
            ASSERT_EQ(m.err(), 0) << m.log;
            open_inode o(m, ino, O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *file = o.f->f_inode;
            EXPECT_EQ(file->i_mapping->aops, c.table);
            jbd2_journal *journal = EXT4_SB(m.sb())->s_journal;
            inode_lock(file);
            EXPECT_EQ(ext4_change_inode_journal_flag(file, true), 0);
            inode_unlock(file);
            EXPECT_EQ(file->i_mapping->aops, c.flag_switches ? &ext4_journalled_aops : c.table);
            std::vector<uint8_t> data = pattern(3000, 7);
            EXPECT_EQ(write_at(o.f, 100, data), vorel::ssize_t(data.size()));
            folio *f = filemap_get_folio(file->i_mapping, 0);
            ASSERT_FALSE(IS_ERR(f));
            buffer_head *bh = folio_buffers(f);
            ASSERT_NE(bh, nullptr);
            // Logged data: the written block's buffer is the journal's, never plainly dirty.
            EXPECT_EQ(buffer_jbd(bh), ext4_should_journal_data(file));
            if (ext4_should_journal_data(file))
                EXPECT_FALSE(buffer_dirty(bh));
            folio_put(f);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            // The write reached the log: the log is not empty until the flag goes off.
            if (ext4_should_journal_data(file))
                EXPECT_NE(be32_to_cpu(journal->j_superblock->s_start), 0u);
            tid_t logged = EXT4_I(file)->i_datasync_tid;
            inode_lock(file);
            EXPECT_EQ(ext4_change_inode_journal_flag(file, false), 0);
            inode_unlock(file);
            EXPECT_EQ(file->i_mapping->aops, c.table);
            // The log was emptied before the flag went: it now starts after the data's
            // transaction (only the flag's own change is logged).
            if (c.flag_switches)
                EXPECT_TRUE(tid_gt(be32_to_cpu(journal->j_superblock->s_sequence), logged))
                    << be32_to_cpu(journal->j_superblock->s_sequence) << " " << logged;
            o.close();
            unmount_volume(m);
            expect_clean_after(disk, path);
        });
    }
}

