// fsync on ext4 volumes without a journal: files created, written and fsynced on a fresh
// mount, then the memory disk taken as it stood (a power cut: nothing unmounted, nothing else
// written).  The fsync must have written what makes the file whole on the disk: its data, its
// inode, its directory entry and the parents' (a new directory's too), and the inode and
// block bitmaps and group descriptors its creation and allocation changed, so that e2fsck -fn
// finds the cut disk clean (the free totals of the superblock aside, which are not kept on
// disk without a journal) and debugfs reads every fsynced file back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/namei.h>
#include <vorel/task_work.h>
#include <vorel/timekeeping.h>

#include "ext4_env.h"
#include "../../shared/signal_queue.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;

namespace {

struct ext4_nojournal_fsync : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        timespec64 now = {1700000000, 0};
        ASSERT_EQ(do_settimeofday64(&now), 0);
    }
};

constexpr const char *MNT = "/njmnt";

std::string p(const std::string &rel) { return std::string(MNT) + "/" + rel; }

void close_now(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

// Creates (or cuts) the file, writes the bytes and fsyncs it; the fsync's result.
int create_write_fsync(const std::string &rel, const std::vector<uint8_t> &b)
{
    struct file *f = filp_open(p(rel).c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    EXPECT_FALSE(IS_ERR(f)) << rel << " " << PTR_ERR(f);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(f, b.data(), b.size(), &pos), vorel::ssize_t(b.size())) << rel;
    int err = vfs_fsync(f, 0);
    close_now(f);
    return err;
}

struct nojournal_case {
    const char *name;
    const char *mkfs;
};

const nojournal_case cases[] = {
    {"1 KiB blocks, block maps, CRC-16 descriptors", crc16_options},
    {"4 KiB blocks, extents, metadata checksums, flexible groups", csum64_options},
    {"1 KiB blocks, extents, no descriptor checksums", "-t ext4 -b 1024 -O ^metadata_csum,^uninit_bg,^has_journal"},
};

TEST_F(ext4_nojournal_fsync, files_created_written_and_fsynced_are_whole_and_clean_after_a_power_cut)
{
    for (const nojournal_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = ei::temp_dir();
        std::string path;
        std::vector<uint8_t> img = volume(16384, c.mkfs, &path);
        ASSERT_FALSE(img.empty());
        std::vector<uint8_t> a = pattern(20000, 1), b = pattern(70000, 2), small = pattern(100, 3);
        std::vector<uint8_t> cut;
        {
            image_disk disk(img);
            register_types();
            int e = init_mkdir(MNT, 0755);
            ASSERT_TRUE(e == 0 || e == -EEXIST) << e;
            ASSERT_EQ(init_mount("/dev/e4", MNT, "ext4", 0, nullptr), 0) << test_log::plain();
            // A file in the root, then a new directory with a file in it: that fsync also writes
            // the directory's inode, its entry in the root and its own bitmaps' changes.
            EXPECT_EQ(create_write_fsync("a", a), 0);
            EXPECT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
            EXPECT_EQ(create_write_fsync("d/b", b), 0);
            EXPECT_EQ(create_write_fsync("d/small", small), 0);
            cut = disk.bytes();
            {
                as_user_task u;
                EXPECT_EQ(init_umount(MNT, 0), 0);
            }
            task_work_run();
            flush_delayed_fput();
            rcu_barrier();
            std::vector<uint8_t> after = disk.bytes();
            std::string clean = dir + "/clean.img";
            ASSERT_TRUE(ei::write_file(clean, 0, after.data(), after.size()));
            int st = -1;
            std::string report = ei::command_output("e2fsck -fn " + clean + " 2>&1", &st);
            EXPECT_EQ(st, 0) << "after the unmount:\n" << report;
        }
        std::string image = dir + "/cut.img";
        ASSERT_TRUE(ei::write_file(image, 0, cut.data(), cut.size()));
        int st = -1;
        std::string report = ei::command_output("e2fsck -fn " + image + " 2>&1", &st);
        EXPECT_EQ(st, 0) << report;
        for (const auto &[name, want] : {std::pair{"a", a}, std::pair{"d/b", b}, std::pair{"d/small", small}}) {
            std::string out = dir + "/dumped";
            unlink(out.c_str());
            ei::command_output("debugfs -R 'dump /" + std::string(name) + " " + out + "' " + image + " 2>&1");
            EXPECT_TRUE(ei::read_file(out) == want) << name;
        }
    }
}

} // namespace
