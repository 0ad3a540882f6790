// Journals on memory disks: a journal device made by mke2fs -O journal_dev (4096-byte blocks)
// copied into a registered memdisk, a file-system device beside it, both opened with 4096-byte
// blocks; the journal created on them with jbd2_journal_init_dev, the on-disk superblock and
// log blocks read back from the disk's bytes, and the debugfs logdump of the journal device.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <tests/system/ext4_images.h>
#include <vorel/byteorder.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/jbd2.h>
#include <vorel/kthread.h>
#include <vorel/sched.h>
#include <vorel/task_work.h>

#include "../../block/block_env.h"

namespace jbd2_test {

using namespace vorel;

inline int holder;

// The bytes of a journal device of the given size made by mke2fs.
inline std::vector<uint8_t> journal_dev_image(const std::string &size = "4100K", const std::string &opts = "")
{
    std::string dir = ext4_images::temp_dir();
    std::string f = dir + "/jdev.img";
    std::string cmd = "mke2fs -q -F -O journal_dev" + opts + " -b 4096 " + f + " " + size + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::vector<uint8_t> img;
    FILE *fp = fopen(f.c_str(), "rb");
    if (fp) {
        fseek(fp, 0, SEEK_END);
        img.resize(size_t(ftell(fp)));
        fseek(fp, 0, SEEK_SET);
        EXPECT_EQ(fread(img.data(), 1, img.size(), fp), img.size());
        fclose(fp);
    }
    unlink(f.c_str());
    rmdir(dir.c_str());
    return img;
}

// A registered memdisk holding the bytes, opened for reading and writing with the block size.
struct dev {
    memdisk::memdisk *md = nullptr;
    struct file *f = nullptr;
    block_device *bdev = nullptr;
    dev(const char *name, const std::vector<uint8_t> &img, u64 bytes, int blocksize = 4096)
    {
        memdisk::disk_config c;
        c.name = name;
        c.nr_sectors = bytes / 512;
        md = memdisk::create_disk(c);
        if (!img.empty())
            memdisk::write_bytes(md, 0, img.data(), img.size());
        f = bdev_file_open_by_dev(disk_devt(md->gd), BLK_OPEN_READ | BLK_OPEN_WRITE, &holder, nullptr);
        EXPECT_FALSE(IS_ERR(f));
        bdev = file_bdev(f);
        EXPECT_EQ(set_blocksize(f, blocksize), 0);
        md->seen.clear();
    }
    ~dev()
    {
        invalidate_bh_lrus();
        bdev_fput(f);
        task_work_run();
        flush_delayed_fput();
        memdisk::destroy_disk(md);
    }
    // A volatile write cache with forced unit access, so that flushes reach the driver.
    void write_cache()
    {
        queue_limits lim = queue_limits_start_update(md->gd->queue);
        lim.features |= BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA;
        EXPECT_EQ(queue_limits_commit_update(md->gd->queue, &lim), 0);
    }
    std::vector<uint8_t> block(u64 nr)
    {
        std::vector<uint8_t> b(4096);
        memdisk::read_bytes(md, nr * 4096, b.data(), b.size());
        return b;
    }
    std::vector<uint8_t> bytes()
    {
        std::vector<uint8_t> b(size_t(md->gd->part0->bd_nr_sectors * 512));
        memdisk::read_bytes(md, 0, b.data(), b.size());
        return b;
    }
    size_t writes() const
    {
        size_t n = 0;
        for (const memdisk::seen_bio &s : md->seen)
            n += (s.opf & REQ_OP_MASK) == REQ_OP_WRITE;
        return n;
    }
};

inline u32 be32_at(const std::vector<uint8_t> &b, size_t off)
{
    return u32(b[off]) << 24 | u32(b[off + 1]) << 16 | u32(b[off + 2]) << 8 | b[off + 3];
}
inline u16 be16_at(const std::vector<uint8_t> &b, size_t off) { return u16(b[off] << 8 | b[off + 1]); }
inline void put_be32(std::vector<uint8_t> &b, size_t off, u32 v)
{
    b[off] = u8(v >> 24);
    b[off + 1] = u8(v >> 16);
    b[off + 2] = u8(v >> 8);
    b[off + 3] = u8(v);
}

// The journal superblock of a journal device image (device block 1).
constexpr size_t JSB = 4096;

// The two devices and a journal created on them (not yet loaded).
struct env {
    std::vector<uint8_t> img;
    dev *jd = nullptr;
    dev *fs = nullptr;
    jbd2_journal *j = nullptr;
    explicit env(std::vector<uint8_t> image = journal_dev_image()) : img(std::move(image))
    {
        block_test::online();
        if (!max_buffer_heads)
            buffer_init();
        EXPECT_EQ(journal_init(), 0);
        jd = new dev("jd0", img, img.size());
        fs = new dev("jfs0", {}, 16u << 20);
        test_log::clear();
    }
    jbd2_journal *create()
    {
        // The journal is the whole device, as mke2fs made it.
        j = jbd2_journal_init_dev(jd->bdev, fs->bdev, 1, int(img.size() / 4096), 4096);
        return j;
    }
    // Creates and loads; false (the test fails) when either fails.
    bool load()
    {
        if (IS_ERR_OR_NULL(create()))
            return false;
        return jbd2_journal_load(j) == 0;
    }
    // Creates and loads, then turns fast commits on with an area of the blocks; false (the test
    // fails) when any of it fails.
    bool load_fast_commit(u32 area_blocks)
    {
        if (!load())
            return false;
        j->j_superblock->s_num_fc_blks = cpu_to_be32(area_blocks);
        return jbd2_journal_set_features(j, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT) == 1;
    }
    ~env()
    {
        if (j && !IS_ERR(j))
            jbd2_journal_destroy(j);
        delete fs;
        delete jd;
    }
    // A referenced, up-to-date buffer of the file-system device filled with the byte.
    buffer_head *fs_block(u64 nr, u8 byte)
    {
        buffer_head *bh = bdev_getblk(fs->bdev, nr, 4096, __GFP_MOVABLE);
        EXPECT_NE(bh, nullptr);
        lock_buffer(bh);
        memset(bh->b_data, byte, 4096);
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
        return bh;
    }
    // One handle that journals the blocks (filled with the byte) and stops; its stop's result.
    int journal_blocks(const std::vector<u64> &blocks, u8 byte, int credits = -1)
    {
        handle_t *h = jbd2_journal_start(j, credits < 0 ? int(blocks.size()) : credits);
        if (IS_ERR(h))
            return int(PTR_ERR(h));
        for (u64 b : blocks) {
            buffer_head *bh = fs_block(b, 0);
            EXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
            memset(bh->b_data, byte, 4096);
            EXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
            brelse(bh);
        }
        return jbd2_journal_stop(h);
    }
};

// Runs fn in a kernel thread of its own and lets it start; join waits for its end.
struct worker {
    std::function<void()> fn;
    volatile bool done = false;
    task_struct *t = nullptr;
    static int body(void *p)
    {
        auto *w = static_cast<worker *>(p);
        w->fn();
        w->done = true;
        return 0;
    }
    explicit worker(std::function<void()> f) : fn(std::move(f))
    {
        t = kthread_create(body, this, "jbd2-test");
        if (!IS_ERR(t))
            wake_up_process(t);
        schedule_timeout_uninterruptible(2);
    }
    void join()
    {
        while (!done)
            schedule_timeout_uninterruptible(1);
    }
};

// The debugfs logdump of the journal device's bytes (an external journal file).
inline std::string logdump(const std::vector<uint8_t> &bytes)
{
    std::string dir = ext4_images::temp_dir();
    std::string f = dir + "/journal";
    FILE *fp = fopen(f.c_str(), "wb");
    if (fp) {
        fwrite(bytes.data(), 1, bytes.size(), fp);
        fclose(fp);
    }
    std::string out = ext4_images::command_output("debugfs -R 'logdump -a -f " + f + "'");
    unlink(f.c_str());
    rmdir(dir.c_str());
    return out;
}

} // namespace jbd2_test
