// ext4 orphans on journalled volumes made by mke2fs, on a memory disk: an open file unlinked and
// a truncation cut short by a crash (the disk taken after the commit) are finished by the next
// mount, through the classic list and through the orphan file; the orphan file's slots, its
// size limit and its spill to the classic list; removing the first and a later member of the
// classic list; a read-only mount that processes orphans and stays read-only; and damaged
// orphan chains, orphan-file blocks and a "noload" mount of a volume that needs recovery.
// e2fsck -fn and debugfs check every volume afterwards.
#include <gtest/gtest.h>

#include <map>

#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/namei.h>
#include <vorel/task_work.h>
#include <vorel/timekeeping.h>

#include "ext4_env.h"
#include "../../shared/signal_queue.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;

namespace {

// SetUp runs before each test, so the boot, the message limit and the clock are set again every
// time and no test depends on what an earlier one left.
struct ext4_orphans : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // The tests look for exact texts in the mount log, so the limiter is set to pass 64
        // messages per 30 seconds; a suppressed message would look like one that was not logged.
        ratelimit_state_init(&ext4_mount_msg_ratelimit, 30 * HZ, 64);
        // Deletion times are wall-clock seconds.
        timespec64 now = {1700000000, 0};
        // On the classic list the deletion-time field of an inode doubles as the link to the next
        // orphan, so a clock near zero would give deletion times that e2fsck could take for inode
        // numbers.
        ASSERT_EQ(do_settimeofday64(&now), 0);
    }
};

constexpr const char *MNT = "/e4orph";
// The two option strings differ only in the orphan_file feature. Tests tell them apart by
// comparing pointers, not text, so a loop over them must pass these very constants and not copies.
constexpr const char *classic_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,^orphan_file";
constexpr const char *file_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,orphan_file";
// Bit in the read-only-compatible feature word, the one ro_compat reads, that says the orphan file
// may hold entries.
constexpr u32 ORPHAN_PRESENT = 0x10000;

// The mount call's read-only flag.
constexpr unsigned long MOUNT_RDONLY = 0x1;

std::string p(const std::string &rel) { return std::string(MNT) + "/" + rel; }

inode *inode_of_file(struct file *f) { return f->f_inode; }

// These three readers take fields straight from image bytes, so they show what has reached the
// superblock's home place on the disk. A change still held in memory or only in the journal does
// not appear; tests that want the live value read s_es instead.
u32 last_orphan(const std::vector<uint8_t> &img) { return ei::le32_at(img, ei::SB + 0xE8); }
u32 ro_compat(const std::vector<uint8_t> &img) { return ei::le32_at(img, ei::SB + 0x64); }
u32 orphan_file_inum(const std::vector<uint8_t> &img) { return ei::le32_at(img, ei::SB + 0x280); }

// fput only queues the last release. Running the task work and the delayed fputs here means that,
// on return, an unlinked file whose last reference this was has had its inode evicted, so tests
// can look at the orphan list at once.
void close_now(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

// A file at MNT/rel with n pattern bytes, written and synced; it stays open.
struct file *make_file(const std::string &rel, size_t n, unsigned seed, std::vector<uint8_t> *data = nullptr)
{
    // The fsync below forces delayed allocation to pick blocks and commits them, so a later unlink
    // or shrink has real blocks to free. The caller must check for nullptr and close the file
    // itself.
    struct file *f = filp_open(p(rel).c_str(), O_CREAT | O_RDWR, 0644);
    EXPECT_FALSE(IS_ERR(f)) << rel;
    if (IS_ERR(f))
        return nullptr;
    std::vector<uint8_t> b = pattern(n, seed);
    EXPECT_EQ(write_at(f, 0, b), vorel::ssize_t(n)) << rel;
    EXPECT_EQ(vfs_fsync(f, 0), 0) << rel;
    if (data)
        *data = b;
    return f;
}

// The volume of the image mounted read-write (or with the flags) at MNT; the log of the mount.
struct mounted {
    // The disk is built before the constructor body mounts it and is destroyed after the other
    // members. Nothing here unmounts by itself: a test whose mount succeeded calls unmount(), and
    // one whose mount failed must not.
    image_disk disk;
    int err;
    std::string log;
    // A failed mount is not an assertion here: the result goes into err and the messages into log,
    // because several tests expect the failure and check both.
    explicit mounted(const std::vector<uint8_t> &img, unsigned long flags = 0, const std::string &data = "")
        : disk(img)
    {
        register_types();
        // The mount point outlives a single mount, so finding it already there is as good as
        // making it.
        int e = init_mkdir(MNT, 0755);
        EXPECT_TRUE(e == 0 || e == -EEXIST) << e;
        static char page[4096];
        // The options are handed over in a zeroed page, which also ends the string. They must be
        // shorter than 4096 bytes; an empty string is passed as a null pointer, meaning no
        // options.
        std::memset(page, 0, sizeof(page));
        std::memcpy(page, data.data(), data.size());
        test_log::clear();
        err = init_mount("/dev/e4", MNT, "ext4", flags, data.empty() ? nullptr : page);
        log = test_log::plain();
    }
    // Looks up the mount point and takes the superblock of the root found there. The path
    // reference is dropped before returning, so the pointer is good only while the volume stays
    // mounted; nullptr means the lookup failed.
    super_block *sb()
    {
        path pt;
        if (kern_path(MNT, 0, &pt))
            return nullptr;
        super_block *s = pt.dentry->d_sb;
        path_put(&pt);
        return s;
    }
    // Unmounts and gives the disk's bytes, with the log of the unmount appended to log.
    std::vector<uint8_t> unmount()
    {
        // Clearing first means that only the unmount's own messages are appended; whatever was
        // logged between the mount and this call is dropped.
        test_log::clear();
        {
            // The last part of an unmount is deferred work, so the task work runs inside the same
            // task scope, then the delayed fputs and the RCU callbacks are drained. The bytes are
            // copied only after that, so that they include the final superblock write.
            as_user_task u;
            EXPECT_EQ(init_umount(MNT, 0), 0);
            task_work_run();
        }
        flush_delayed_fput();
        rcu_barrier();
        log += test_log::plain();
        return disk.bytes();
    }
};

std::string save(const std::string &dir, const char *name, const std::vector<uint8_t> &b)
{
    std::string path = dir + "/" + name;
    EXPECT_TRUE(ei::write_file(path, 0, b.data(), b.size()));
    return path;
}

// Asks debugfs for the inode's bit in the inode bitmap. Only the "marked in use" answer counts as
// true; any other output, an error text included, gives false.
bool inode_in_use(const std::string &image, unsigned ino)
{
    std::string out = ei::command_output("debugfs -R 'testi <" + std::to_string(ino) + ">' " + image + " 2>&1");
    return out.find("is marked in use") != std::string::npos;
}

// The first handle of a shrinking size change: the orphan entry and the new size, the blocks
// not yet freed (the state a crash before the truncation leaves).
void shrink_without_truncating(inode *i, loff_t size)
{
    inode_lock(i);
    // The orphan entry and the new size share one handle and so one transaction: after a crash the
    // replay brings back both or neither. A small size without the orphan entry would leave blocks
    // past the end with nothing to tell the next mount to free them.
    ext4_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 3);
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(ext4_orphan_add(h, i), 0);
    // i_disksize is the size that goes into the on-disk inode and i_size the one seen in memory.
    // Both must be set before ext4_mark_inode_dirty, which copies the inode into its journalled
    // buffer.
    EXT4_I(i)->i_disksize = size;
    i_size_write(i, size);
    EXPECT_EQ(ext4_mark_inode_dirty(h, i), 0);
    EXPECT_EQ(ext4_journal_stop(h), 0);
    inode_unlock(i);
}

// Does the second half of the shrink: cached pages past the new size go first, then ext4_truncate
// frees their blocks and takes the still linked inode off the orphan list. i_size must already
// hold the new size.
void finish_truncation(inode *i)
{
    inode_lock(i);
    truncate_pagecache(i, i->i_size);
    EXPECT_EQ(ext4_truncate(i), 0);
    inode_unlock(i);
}

} // namespace

// Each option string gets two mounts. The first makes one orphan of each kind and copies the disk
// in mid-flight, the second mounts that copy. The inode numbers, file contents and crash image
// pass between the two through captured variables.
TEST_F(ext4_orphans, an_unlinked_open_file_and_a_cut_short_truncation_are_finished_by_the_next_mount)
{
    for (const char *options : {classic_options, file_options}) {
        SCOPED_TRACE(options);
        std::string path;
        std::vector<uint8_t> img = volume(32768, options, &path);
        std::string dir = path.substr(0, path.rfind('/'));
        std::vector<uint8_t> crash, kept_data, short_data;
        unsigned gone = 0, shrunk = 0, kept = 0;
        fs_test::run([&] {
            mounted m(img);
            ASSERT_EQ(m.err, 0) << m.log;
            struct file *g = make_file("gone", 1 << 20, 1);
            struct file *s = make_file("short", 65536, 2, &short_data);
            struct file *k = make_file("kept", 131072, 3, &kept_data);
            ASSERT_TRUE(g && s && k);
            gone = unsigned(inode_of_file(g)->i_ino);
            shrunk = unsigned(inode_of_file(s)->i_ino);
            kept = unsigned(inode_of_file(k)->i_ino);
            close_now(k);
            // The file is still open, so its name goes but its inode and blocks stay, with a link
            // count of 0. It is orphaned before the shrink below, which makes it the older entry
            // of the classic list.
            ASSERT_EQ(init_unlink(p("gone").c_str()), 0);
            shrink_without_truncating(inode_of_file(s), 4096);
            // Without this commit both orphans could still be only in the running transaction in
            // memory, and the copy of the disk taken next would hold neither.
            ASSERT_EQ(ext4_force_commit(m.sb()), 0);
            // The power goes here: the log holds both orphans.
            crash = m.disk.bytes();
            ext4_super_block *es = EXT4_SB(m.sb())->s_es;
            if (options == file_options) {
                // With room in the orphan file the classic list stays empty; the inode's state
                // flag records that its entry is in the file.
                EXPECT_EQ(le32_to_cpu(es->s_last_orphan), 0u);
                EXPECT_TRUE(ro_compat(crash) & ORPHAN_PRESENT);
                EXPECT_TRUE(EXT4_I(inode_of_file(g))->i_state_flags & (1UL << EXT4_STATE_ORPHAN_FILE));
                EXPECT_TRUE(EXT4_I(inode_of_file(s))->i_state_flags & (1UL << EXT4_STATE_ORPHAN_FILE));
            } else {
                // The newest orphan heads the list and names the older one.
                EXPECT_EQ(le32_to_cpu(es->s_last_orphan), shrunk);
                EXPECT_EQ(EXT4_I(inode_of_file(s))->i_dtime, gone);
            }
            // The live volume ends cleanly.
            finish_truncation(inode_of_file(s));
            close_now(s);
            close_now(g);
            std::vector<uint8_t> after = m.unmount();
            std::string out = save(dir, "live.img", after);
            EXPECT_TRUE(ei::e2fsck_clean(out)) << e2fsck_output(out);
        });
        std::string crashed = save(dir, "crash.img", crash);
        std::string fsck = e2fsck_output(crashed);
        // Shows that the copy really has a journal waiting to be replayed; with a volume that was
        // already consistent the second mount would prove nothing.
        EXPECT_TRUE(has(fsck, "recovery")) << fsck;

        fs_test::run([&] {
            mounted m(crash);
            ASSERT_EQ(m.err, 0) << m.log;
            // The link count decides the treatment: "gone" has 0 links and is deleted, while
            // "short" still has its name and only has the blocks past its size freed. Hence one of
            // each in the log.
            EXPECT_TRUE(has(m.log, "1 orphan inode deleted")) << m.log;
            EXPECT_TRUE(has(m.log, "1 truncate cleaned up")) << m.log;
            EXPECT_TRUE(has(m.log, "recovery complete")) << m.log;
            EXPECT_TRUE(list_empty(&EXT4_SB(m.sb())->s_orphan));
            EXPECT_TRUE(ext4_orphan_file_empty(m.sb()));
            std::vector<uint8_t> after = m.unmount();
            EXPECT_EQ(last_orphan(after), 0u);
            EXPECT_FALSE(ro_compat(after) & ORPHAN_PRESENT);
            std::string out = save(dir, "after.img", after);
            EXPECT_TRUE(ei::e2fsck_clean(out)) << e2fsck_output(out);
            EXPECT_FALSE(inode_in_use(out, gone));
            ei::inode_facts st = ei::debugfs_stat(out, shrunk);
            EXPECT_EQ(st.size, 4096u);
            // Blocks are counted in units of 512 bytes: the 65536-byte file had 128, and the one 4
            // KiB block kept for 4096 bytes makes 8.
            EXPECT_EQ(st.blockcount, 8u);
            struct {
                std::string dir;
                std::map<std::string, std::vector<uint8_t>> files;
                std::map<std::string, unsigned> ino;
            } v{dir, {{"kept", kept_data}, {"short", {short_data.begin(), short_data.begin() + 4096}}},
                {{"kept", kept}, {"short", shrunk}}};
            expect_files(out, v);
            if (options == file_options) {
                // Every slot of the orphan file is free again.
                std::string slots = dir + "/slots";
                // Any earlier dump is removed, so that if debugfs fails the size check below fails
                // too instead of reading old bytes.
                unlink(slots.c_str());
                ei::command_output("debugfs -R 'dump <" + std::to_string(orphan_file_inum(after)) + "> " + slots + "' " + out);
                std::vector<uint8_t> b = ei::read_file(slots);
                ASSERT_GE(b.size(), 4096u);
                // Each block has 4088 bytes of slots, 1022 of 4 bytes, and then an 8-byte tail.
                // The tail holds the magic and the checksum, which are not zero, so the inner loop
                // stops short of it.
                for (size_t off = 0; off + 4096 <= b.size(); off += 4096)
                    for (size_t i = 0; i < 4088; i++)
                        ASSERT_EQ(b[off + i], 0) << off + i;
            }
        });
    }
}

TEST_F(ext4_orphans, a_read_only_mount_processes_the_orphans_and_stays_read_only)
{
    std::string path;
    std::vector<uint8_t> img = volume(32768, classic_options, &path);
    std::string dir = path.substr(0, path.rfind('/'));
    std::vector<uint8_t> crash;
    unsigned gone = 0;
    fs_test::run([&] {
        mounted m(img);
        ASSERT_EQ(m.err, 0) << m.log;
        struct file *g = make_file("gone", 65536, 4);
        ASSERT_TRUE(g);
        gone = unsigned(inode_of_file(g)->i_ino);
        ASSERT_EQ(init_unlink(p("gone").c_str()), 0);
        // The commit puts the orphan on the disk before the copy is taken. Closing the file
        // afterwards deletes it on the live volume only; the copy keeps the orphan.
        ASSERT_EQ(ext4_force_commit(m.sb()), 0);
        crash = m.disk.bytes();
        close_now(g);
        m.unmount();
    });
    fs_test::run([&] {
        mounted m(crash, MOUNT_RDONLY);
        ASSERT_EQ(m.err, 0) << m.log;
        EXPECT_TRUE(has(m.log, "orphan cleanup on readonly fs")) << m.log;
        EXPECT_TRUE(has(m.log, "1 orphan inode deleted")) << m.log;
        // Replay and orphan cleanup both had to write although the mount is read-only. The flag,
        // and a new handle refused with -EROFS, show that writing ended with them.
        EXPECT_TRUE(m.sb()->s_flags & SBF_RDONLY);
        EXPECT_EQ(ext4_journal_start_sb(m.sb(), EXT4_HT_MISC, 1), ERR_PTR<ext4_handle>(-EROFS));
        std::vector<uint8_t> after = m.unmount();
        EXPECT_EQ(last_orphan(after), 0u);
        std::string out = save(dir, "after.img", after);
        EXPECT_TRUE(ei::e2fsck_clean(out)) << e2fsck_output(out);
        EXPECT_FALSE(inode_in_use(out, gone));
    });
}

// Orphans are added at the head, and each inode's i_dtime names the next older one, 0 ending the
// list. With inodes 20, 21 and 22 for o0, o1 and o2, the superblock holds 22, 22 names 21 and 21
// names 20. Closing o1 makes 22 name 20, closing o2 makes the superblock hold 20, and closing o0
// leaves 0.
TEST_F(ext4_orphans, removing_the_first_or_a_later_member_of_the_classic_list_relinks_the_rest)
{
    std::string path;
    std::vector<uint8_t> img = volume(32768, classic_options, &path);
    std::string dir = path.substr(0, path.rfind('/'));
    fs_test::run([&] {
        mounted m(img);
        ASSERT_EQ(m.err, 0) << m.log;
        super_block *sb = m.sb();
        ext4_super_block *es = EXT4_SB(sb)->s_es;
        struct file *f[3];
        unsigned ino[3];
        for (int i = 0; i < 3; i++) {
            f[i] = make_file("o" + std::to_string(i), 8192, 10 + unsigned(i));
            ASSERT_TRUE(f[i]);
            ino[i] = unsigned(inode_of_file(f[i])->i_ino);
            ASSERT_EQ(init_unlink(p("o" + std::to_string(i)).c_str()), 0);
        }
        // The list: o2 -> o1 -> o0.
        EXPECT_EQ(le32_to_cpu(es->s_last_orphan), ino[2]);
        EXPECT_EQ(EXT4_I(inode_of_file(f[2]))->i_dtime, ino[1]);
        EXPECT_EQ(EXT4_I(inode_of_file(f[1]))->i_dtime, ino[0]);
        EXPECT_EQ(EXT4_I(inode_of_file(f[0]))->i_dtime, 0u);
        // A later member goes: its predecessor names its successor.
        close_now(f[1]);
        EXPECT_EQ(le32_to_cpu(es->s_last_orphan), ino[2]);
        EXPECT_EQ(EXT4_I(inode_of_file(f[2]))->i_dtime, ino[0]);
        // The first member goes: the superblock names the next.
        close_now(f[2]);
        EXPECT_EQ(le32_to_cpu(es->s_last_orphan), ino[0]);
        close_now(f[0]);
        EXPECT_EQ(le32_to_cpu(es->s_last_orphan), 0u);
        EXPECT_TRUE(list_empty(&EXT4_SB(sb)->s_orphan));
        std::vector<uint8_t> after = m.unmount();
        std::string out = save(dir, "after.img", after);
        EXPECT_TRUE(ei::e2fsck_clean(out)) << e2fsck_output(out);
        for (unsigned i : ino)
            EXPECT_FALSE(inode_in_use(out, i)) << i;
    });
}

// The orphan file is made with a single block so that it can be filled. The test checks where each
// entry went, then the bytes of the block on the disk, and at last that closing the files empties
// both places.
TEST_F(ext4_orphans, a_full_orphan_file_spills_to_the_classic_list_and_every_entry_leaves_its_place)
{
    std::string path;
    std::vector<uint8_t> img = volume(32768, std::string(file_options) + " -E orphan_file_size=1", &path);
    std::string dir = path.substr(0, path.rfind('/'));
    fs_test::run([&] {
        mounted m(img);
        ASSERT_EQ(m.err, 0) << m.log;
        super_block *sb = m.sb();
        ext4_orphan_info *oi = &EXT4_SB(sb)->s_orphan_info;
        // 4 KiB blocks: 1022 slots a block, the tail holding the magic and the checksum.
        ASSERT_EQ(ext4_inodes_per_orphan_block(sb), 1022);
        ASSERT_EQ(oi->of_blocks, 1);
        // Open files losing their names become orphans: 1022 fill the block, two more spill.
        std::vector<struct file *> files;
        for (int i = 0; i < 1024; i++) {
            std::string name = "t" + std::to_string(i);
            struct file *f = filp_open(p(name).c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_FALSE(IS_ERR(f)) << i;
            files.push_back(f);
            ASSERT_EQ(init_unlink(p(name).c_str()), 0) << i;
        }
        EXPECT_EQ(atomic_read(&oi->of_binfo[0].ob_free_entries), 0);
        // Slots are handed out from the first free one upwards, so file i sits in slot i; only
        // files 1022 and 1023 find the block full.
        for (int i = 0; i < 1022; i++) {
            ext4_inode_info *ei = EXT4_I(inode_of_file(files[size_t(i)]));
            EXPECT_TRUE(ei->i_state_flags & (1UL << EXT4_STATE_ORPHAN_FILE)) << i;
            EXPECT_EQ(ei->i_orphan_idx, u32(i)) << i;
        }
        // The two spilled files form an ordinary classic list: the superblock names the newer,
        // 1023, whose i_dtime names 1022.
        unsigned spilled = unsigned(inode_of_file(files[1023])->i_ino);
        EXPECT_EQ(le32_to_cpu(EXT4_SB(sb)->s_es->s_last_orphan), spilled);
        EXPECT_EQ(EXT4_I(inode_of_file(files[1023]))->i_dtime, unsigned(inode_of_file(files[1022])->i_ino));
        EXPECT_FALSE(ext4_orphan_file_empty(sb));
        // Written home, the block holds the inode numbers and the checksum of its slots: CRC32C
        // from the orphan file inode's seed (the volume's seed, its number, its generation) over
        // the block number and the slots.
        jbd2_journal *j = EXT4_SB(sb)->s_journal;
        // The flush checkpoints the journal, writing the blocks to their home places; before it
        // the slots might exist on the disk only inside the log. New handles are held off
        // meanwhile, so nothing is added to the journal during the flush.
        jbd2_journal_lock_updates(j);
        ASSERT_EQ(jbd2_journal_flush(j, 0), 0);
        jbd2_journal_unlock_updates(j);
        std::vector<uint8_t> mid = m.disk.bytes();
        u64 blk = oi->of_binfo[0].ob_bh->b_blocknr;
        // Slots are 4 bytes each, so slot 5 starts 20 bytes into the block. The tail follows the
        // last slot, with the magic at 4088 and the checksum at 4092.
        EXPECT_EQ(ei::le32_at(mid, blk * 4096 + 5 * 4), unsigned(inode_of_file(files[5])->i_ino));
        EXPECT_EQ(ei::le32_at(mid, blk * 4096 + 4088), 0x0B10CA04u);
        unsigned oino = orphan_file_inum(img);
        std::string st = ei::command_output("debugfs -R 'stat <" + std::to_string(oino) + ">' " + path);
        // The label with its space is 12 characters long, so the number is read from just after
        // it, as decimal.
        uint32_t gen = uint32_t(strtoul(st.c_str() + st.find("Generation: ") + 12, nullptr, 10));
        // The volume's seed is the CRC32C, started from all ones, of the 16-byte UUID at offset
        // 0x68 of the superblock.
        uint32_t seed = ei::crc32c(~0u, img.data() + ei::SB + 0x68, 16);
        uint8_t le[8];
        // Numbers enter the checksum as little-endian bytes whatever the host's order: inode 12
        // becomes 0c 00 00 00. The inode number and the generation take 4 bytes each, the block
        // number 8.
        for (int k = 0; k < 4; k++)
            le[k] = uint8_t(oino >> (8 * k));
        seed = ei::crc32c(seed, le, 4);
        for (int k = 0; k < 4; k++)
            le[k] = uint8_t(gen >> (8 * k));
        seed = ei::crc32c(seed, le, 4);
        for (int k = 0; k < 8; k++)
            le[k] = uint8_t(blk >> (8 * k));
        uint32_t csum = ei::crc32c(seed, le, 8);
        // Only the 4088 bytes of slots are covered, neither the magic nor the checksum field
        // itself.
        csum = ei::crc32c(csum, mid.data() + blk * 4096, 4088);
        EXPECT_EQ(ei::le32_at(mid, blk * 4096 + 4092), csum);
        // Files are closed in the order they were made, so the first 1022 free their slots, then
        // 1022 leaves from the end of the classic list and 1023 from its head.
        for (struct file *f : files)
            close_now(f);
        EXPECT_EQ(atomic_read(&oi->of_binfo[0].ob_free_entries), 1022);
        EXPECT_EQ(le32_to_cpu(EXT4_SB(sb)->s_es->s_last_orphan), 0u);
        EXPECT_TRUE(ext4_orphan_file_empty(sb));
        std::vector<uint8_t> after = m.unmount();
        std::string out = save(dir, "after.img", after);
        EXPECT_TRUE(ei::e2fsck_clean(out)) << e2fsck_output(out);
    });
}

// 512 blocks of 4 KiB are 2 MiB and give 512 * 1022 = 523264 slots, which is accepted. One block
// more is refused with -EUCLEAN, and the message gives the size in bytes: 513 * 4096 = 2101248.
TEST_F(ext4_orphans, an_orphan_file_of_512_blocks_is_read_whole_and_one_of_513_fails_the_mount)
{
    struct {
        unsigned blocks;
        int err;
    } cases[] = {{512, 0}, {513, -EUCLEAN}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blocks);
        std::string path;
        std::vector<uint8_t> img =
            volume(65536, std::string(file_options) + " -E orphan_file_size=" + std::to_string(c.blocks), &path);
        fs_test::run([&] {
            mounted m(img);
            ASSERT_EQ(m.err, c.err) << m.log;
            if (c.err) {
                EXPECT_TRUE(has(m.log, "orphan file too big: " + std::to_string(c.blocks * 4096ull))) << m.log;
                return;
            }
            ext4_orphan_info *oi = &EXT4_SB(m.sb())->s_orphan_info;
            EXPECT_EQ(oi->of_blocks, 512);
            EXPECT_EQ(unsigned(oi->of_blocks) * unsigned(ext4_inodes_per_orphan_block(m.sb())), 512u * 1022u);
            // A full count in each block shows that all of them were read at mount, not just the
            // first.
            for (int i = 0; i < oi->of_blocks; i++)
                ASSERT_EQ(atomic_read(&oi->of_binfo[i].ob_free_entries), 1022) << i;
            m.unmount();
        });
    }
}

TEST_F(ext4_orphans, a_damaged_orphan_file_block_fails_the_mount)
{
    std::string path;
    std::vector<uint8_t> img = volume(32768, std::string(file_options) + " -E orphan_file_size=2", &path);
    // Maps the orphan file's logical block 1 to its place on the volume. Damaging the second block
    // rather than the first shows that the check goes past block 0 and that the message names the
    // right one. Output that does not start with a number parses as 0, which the assertion below
    // rejects.
    std::string bmap = ei::command_output("debugfs -R 'bmap <" + std::to_string(orphan_file_inum(img)) + "> 1' " + path);
    u64 blk = strtoull(bmap.c_str(), nullptr, 10);
    ASSERT_NE(blk, 0u) << bmap;
    // The magic is outside the checksummed bytes, so damage to it is reported as a bad magic.
    // Offset 100 is the start of slot 25, which the checksum covers, so a changed slot shows up as
    // a bad checksum.
    struct {
        const char *what;
        size_t off;
        const char *message;
    } cases[] = {
        {"magic", 4088, "orphan file block 1: bad magic"},
        {"checksum", 4092, "orphan file block 1: bad checksum"},
        {"slot under the checksum", 100, "orphan file block 1: bad checksum"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = img;
        // An XOR with a nonzero value changes the byte whatever it held before.
        bad[blk * 4096 + c.off] ^= 0x5a;
        fs_test::run([&] {
            mounted m(bad);
            EXPECT_EQ(m.err, -EIO) << m.log;
            EXPECT_TRUE(has(m.log, c.message)) << m.log;
            // If the mount succeeds against expectation, the volume is still unmounted so that the
            // next case finds the mount point free.
            if (!m.err)
                m.unmount();
        });
    }
    // A superblock naming an unused inode as the orphan file.
    std::vector<uint8_t> bad = img;
    ei::put_le32(bad, ei::SB + 0x280, 100);
    // The superblock has a checksum of its own. Without resealing it the mount would fail on that
    // and never reach the orphan file's inode number.
    ei::reseal_superblock(bad);
    fs_test::run([&] {
        mounted m(bad);
        EXPECT_NE(m.err, 0) << m.log;
        EXPECT_TRUE(has(m.log, "get orphan inode failed")) << m.log;
        if (!m.err)
            m.unmount();
    });
}

// Each case points the superblock's list head at a chain that cannot be followed to its end. The
// mount must name the bad inode, drop the list and still succeed, leaving the linked files as they
// were.
TEST_F(ext4_orphans, a_bad_orphan_chain_is_cut_with_its_message)
{
    std::string path;
    std::vector<uint8_t> img = volume(32768, classic_options, &path);
    std::string dir = path.substr(0, path.rfind('/'));
    unsigned a = ei::inode_of(path, "/big.txt"), b = ei::inode_of(path, "/hello.txt");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // The first free inode number after the source tree's.
    unsigned free_ino = 0;
    for (unsigned i = 20; i < 200 && !free_ino; i++)
        if (!inode_in_use(path, i))
            free_ino = i;
    ASSERT_NE(free_ino, 0u);
    // The field bad is the inode the message must name. In the loop the superblock names a, a
    // names b and b names a again, so a is the one reported; an inode naming itself is the same
    // with one step.
    struct {
        const char *what;
        std::string edits;
        unsigned bad;
    } cases[] = {
        {"a loop through two inodes", "ssv last_orphan " + std::to_string(a) + "\nsif <" + std::to_string(a) +
                                          "> dtime " + std::to_string(b) + "\nsif <" + std::to_string(b) + "> dtime " +
                                          std::to_string(a) + "\n",
         a},
        {"an inode naming itself", "ssv last_orphan " + std::to_string(a) + "\nsif <" + std::to_string(a) + "> dtime " +
                                       std::to_string(a) + "\n",
         a},
        {"inode 1", "ssv last_orphan 1\n", 1},
        {"a free inode", "ssv last_orphan " + std::to_string(free_ino) + "\n", free_ino},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = dir + "/chain.img";
        ASSERT_TRUE(ei::write_file(image, 0, img.data(), img.size()));
        ASSERT_EQ(truncate(image.c_str(), off_t(img.size())), 0);
        std::string cmds = dir + "/chain.cmds";
        ASSERT_TRUE(ei::write_file(cmds, 0, c.edits.data(), c.edits.size()));
        // The script file is reused by every case, so it is cut to the exact length: after the
        // long loop script, a short one such as "ssv last_orphan 1" must not be followed by
        // leftover commands.
        ASSERT_EQ(truncate(cmds.c_str(), off_t(c.edits.size())), 0);
        ASSERT_EQ(system(("debugfs -w -f " + cmds + " " + image + " >/dev/null 2>&1").c_str()), 0);
        std::vector<uint8_t> bad = ei::read_file(image);
        ASSERT_NE(last_orphan(bad), 0u);
        fs_test::run([&] {
            // With errors=continue an error found in the chain neither turns the volume read-only
            // nor panics, so the mount can go on to clear the list and write that to the disk.
            mounted m(bad, 0, "errors=continue");
            ASSERT_EQ(m.err, 0) << m.log;
            EXPECT_TRUE(has(m.log, "bad orphan inode " + std::to_string(c.bad))) << m.log;
            EXPECT_TRUE(list_empty(&EXT4_SB(m.sb())->s_orphan));
            std::vector<uint8_t> after = m.unmount();
            EXPECT_EQ(last_orphan(after), 0u);
            std::string out = save(dir, "chain-after.img", after);
            // The files named by the chain keep their names and contents.
            EXPECT_EQ(ei::debugfs_stat(out, a).size, ei::debugfs_stat(path, a).size);
            EXPECT_EQ(ei::debugfs_stat(out, b).size, ei::debugfs_stat(path, b).size);
            // Nothing is left for e2fsck to mend.
            std::string fsck = e2fsck_output(out);
            // With -n e2fsck answers no to each of its questions, so this text appears once for
            // each problem it would have mended.
            EXPECT_FALSE(has(fsck, "Fix? no")) << fsck;
        });
    }
}

// Follows one feature bit on the disk through a mount, two freezes and an unmount. A freeze clears
// it only when the orphan file is empty, a thaw sets it again, and the unmount clears it once the
// last orphan is gone.
TEST_F(ext4_orphans, orphan_present_is_kept_while_the_orphan_file_has_entries_and_cleared_by_freeze_or_unmount)
{
    std::string path;
    std::vector<uint8_t> img = volume(32768, file_options, &path);
    std::string dir = path.substr(0, path.rfind('/'));
    fs_test::run([&] {
        mounted m(img);
        ASSERT_EQ(m.err, 0) << m.log;
        super_block *sb = m.sb();
        // Mounted read-write: orphans may sit in the orphan file.
        EXPECT_TRUE(ro_compat(m.disk.bytes()) & ORPHAN_PRESENT);
        ASSERT_EQ(freeze_super(sb, FREEZE_BY_USER, nullptr), 0);
        EXPECT_FALSE(ro_compat(m.disk.bytes()) & ORPHAN_PRESENT);
        ASSERT_EQ(thaw_super(sb, FREEZE_BY_USER, nullptr), 0);
        EXPECT_TRUE(ro_compat(m.disk.bytes()) & ORPHAN_PRESENT);
        struct file *f = make_file("open", 4096, 20);
        ASSERT_TRUE(f);
        ASSERT_EQ(init_unlink(p("open").c_str()), 0);
        // A frozen image with an orphan in the file still says so.
        ASSERT_EQ(freeze_super(sb, FREEZE_BY_USER, nullptr), 0);
        EXPECT_TRUE(ro_compat(m.disk.bytes()) & ORPHAN_PRESENT);
        ASSERT_EQ(thaw_super(sb, FREEZE_BY_USER, nullptr), 0);
        // The close comes after the thaw because dropping the last reference frees the inode, a
        // write that a frozen filesystem would hold back.
        close_now(f);
        std::vector<uint8_t> after = m.unmount();
        EXPECT_FALSE(ro_compat(after) & ORPHAN_PRESENT);
        std::string out = save(dir, "after.img", after);
        EXPECT_TRUE(ei::e2fsck_clean(out)) << e2fsck_output(out);
    });
}

// With no journal to replay, the orphan list is written by hand with debugfs. One mount must then
// both delete and truncate, as it does on a journalled volume.
TEST_F(ext4_orphans, an_orphan_list_left_on_a_volume_without_a_journal_is_processed_too)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024 -O ^has_journal,^metadata_csum", &path);
    std::string dir = path.substr(0, path.rfind('/'));
    unsigned gone = ei::inode_of(path, "/big.txt"), cut = ei::inode_of(path, "/hello.txt");
    ASSERT_NE(gone, 0u);
    ASSERT_NE(cut, 0u);
    // big.txt lost its name but not its inode; hello.txt was being truncated to 4 bytes.
    std::string edits = "unlink /big.txt\nsif <" + std::to_string(gone) + "> links_count 0\nsif <" +
                        std::to_string(cut) + "> size 4\nsif <" + std::to_string(cut) + "> dtime " +
                        std::to_string(gone) + "\nssv last_orphan " + std::to_string(cut) + "\n";
    std::string cmds = dir + "/nojournal.cmds";
    ASSERT_TRUE(ei::write_file(cmds, 0, edits.data(), edits.size()));
    // In debugfs, unlink removes only the name, so the script sets the link count to 0 itself. The
    // chain runs from the superblock to hello.txt and on to big.txt: the first still has its link
    // and is truncated to 4 bytes, the second has none and is deleted.
    ASSERT_EQ(system(("debugfs -w -f " + cmds + " " + path + " >/dev/null 2>&1").c_str()), 0);
    std::vector<uint8_t> listed = ei::read_file(path);
    ASSERT_EQ(last_orphan(listed), cut);
    fs_test::run([&] {
        mounted m(listed);
        ASSERT_EQ(m.err, 0) << m.log;
        EXPECT_TRUE(has(m.log, "1 orphan inode deleted")) << m.log;
        EXPECT_TRUE(has(m.log, "1 truncate cleaned up")) << m.log;
        std::vector<uint8_t> after = m.unmount();
        EXPECT_EQ(last_orphan(after), 0u);
        std::string out = save(dir, "after.img", after);
        EXPECT_TRUE(ei::e2fsck_clean(out)) << e2fsck_output(out);
        EXPECT_FALSE(inode_in_use(out, gone));
        EXPECT_EQ(ei::debugfs_stat(out, cut).size, 4u);
    });
}

// The copy is taken while the volume is mounted read-write, when its superblock says that the
// journal needs recovery. Mounting that copy read-write with noload would skip the replay, so it
// is refused.
TEST_F(ext4_orphans, noload_of_a_volume_that_needs_recovery_mounts_only_read_only)
{
    std::string path;
    std::vector<uint8_t> img = volume(32768, classic_options, &path);
    std::vector<uint8_t> crash;
    fs_test::run([&] {
        mounted m(img);
        ASSERT_EQ(m.err, 0) << m.log;
        crash = m.disk.bytes();
        m.unmount();
    });
    fs_test::run([&] {
        mounted m(crash, 0, "noload");
        EXPECT_EQ(m.err, -EINVAL) << m.log;
        EXPECT_TRUE(has(m.log, "required journal recovery suppressed and not mounted read-only")) << m.log;
        // The refusal must come before anything is written, so the disk is compared byte for byte
        // with the copy it was made from.
        EXPECT_EQ(m.disk.bytes(), crash);
    });
}
