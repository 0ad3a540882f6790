// ext4 fast commits on a memory disk: volumes made by mke2fs with the fast_commit feature,
// changed through the VFS and fsynced, the disk taken as it stood (a power cut, nothing
// unmounted) and mounted again: the fast-commit log replays what was fsynced, e2fsck -fn
// finds the volume clean afterwards, and the statistics count the commits as they went.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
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

struct ext4_fast_commits : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        timespec64 now = {1700000000, 0};
        ASSERT_EQ(do_settimeofday64(&now), 0);
    }
};

constexpr const char *MNT = "/fcmnt";
const char *fc_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,fast_commit";

std::string p(const std::string &rel) { return std::string(MNT) + "/" + rel; }

void close_now(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

// The volume on the memory disk, mounted read-write at MNT with the options.
struct mounted {
    image_disk disk;
    int err;
    mounted(const std::vector<uint8_t> &img, const char *options) : disk(img)
    {
        register_types();
        int e = init_mkdir(MNT, 0755);
        EXPECT_TRUE(e == 0 || e == -EEXIST) << e;
        test_log::clear();
        // The mount may write into its option text: a copy of its own.
        static char data[256];
        std::string copy = options ? options : "";
        std::copy_n(copy.c_str(), std::min(copy.size() + 1, sizeof data), data);
        err = init_mount("/dev/e4", MNT, "ext4", 0, options ? data : nullptr);
    }
    super_block *sb()
    {
        path pt;
        if (kern_path(MNT, 0, &pt))
            return nullptr;
        super_block *s = pt.dentry->d_sb;
        path_put(&pt);
        return s;
    }
    void umount()
    {
        as_user_task u;
        EXPECT_EQ(init_umount(MNT, 0), 0);
        task_work_run();
        flush_delayed_fput();
        rcu_barrier();
    }
};

struct file_ref {
    struct file *f;
    explicit file_ref(const std::string &rel, int flags = O_RDWR)
    {
        f = filp_open(p(rel).c_str(), flags, 0644);
        EXPECT_FALSE(IS_ERR(f)) << rel << " " << PTR_ERR(f);
        if (IS_ERR(f))
            f = nullptr;
    }
    ~file_ref()
    {
        if (f)
            close_now(f);
    }
    void write(loff_t pos, const std::vector<uint8_t> &b)
    {
        ASSERT_EQ(kernel_write(f, b.data(), b.size(), &pos), vorel::ssize_t(b.size()));
    }
    int fsync() { return vfs_fsync(f, 0); }
};

std::vector<uint8_t> read_path(const std::string &rel, int *err = nullptr)
{
    std::vector<uint8_t> out;
    struct file *f = filp_open(p(rel).c_str(), O_RDONLY, 0);
    if (IS_ERR(f)) {
        if (err)
            *err = int(PTR_ERR(f));
        return out;
    }
    loff_t pos = 0;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        vorel::ssize_t n = kernel_read(f, buf.data(), buf.size(), &pos);
        if (n <= 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    close_now(f);
    if (err)
        *err = 0;
    return out;
}

std::string fc_info(super_block *sb)
{
    char buf[2048] = {};
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf - 1;
    m.private_ = sb;
    ext4_fc_info_show(&m, SEQ_START_TOKEN);
    return std::string(buf, m.count);
}

unsigned long stat_line(const std::string &info, const std::string &what)
{
    size_t at = info.find(" " + what + "\n");
    if (at == std::string::npos)
        return ~0ul;
    size_t start = info.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return strtoul(info.c_str() + start, nullptr, 10);
}

unsigned reason_count(const std::string &info, const std::string &reason)
{
    size_t at = info.find("\"" + reason + "\":\t");
    if (at == std::string::npos)
        return ~0u;
    return unsigned(strtoul(info.c_str() + at + reason.size() + 4, nullptr, 10));
}

// A full commit of what the mount did, so that the journal has committed a transaction and
// later fsyncs can be fast ones.
void settle(super_block *sb)
{
    {
        file_ref w("warm", O_CREAT | O_WRONLY);
    }
    ASSERT_EQ(ext4_force_commit(sb), 0);
}

using model = std::map<std::string, std::vector<uint8_t>>;

void expect_model(const model &want)
{
    for (const auto &[name, bytes] : want) {
        int err = 0;
        std::vector<uint8_t> got = read_path(name, &err);
        if (bytes.empty() && name.back() == '!') {
            continue;
        }
        EXPECT_EQ(err, 0) << name;
        EXPECT_EQ(got.size(), bytes.size()) << name;
        EXPECT_TRUE(got == bytes) << name;
    }
}

bool exists(const std::string &rel)
{
    stat_attrs st = {};
    return init_stat(p(rel).c_str(), &st, 0) == 0;
}

// The run of changes each followed by an fsync: create and write, append, punch, unlink, link.
// The model gets what each fsync made durable; the number of fsyncs is returned.
int fsynced_changes(model *m, bool rename_dir)
{
    int fsyncs = 0;
    std::vector<uint8_t> a = pattern(3 * 4096 + 100, 1);
    {
        file_ref f("a", O_CREAT | O_RDWR);
        f.write(0, a);
        EXPECT_EQ(f.fsync(), 0);
        fsyncs++;
    }
    (*m)["a"] = a;
    std::vector<uint8_t> big = read_path("big.txt");
    EXPECT_EQ(big.size(), 20000u);
    std::vector<uint8_t> more = pattern(5000, 2);
    {
        file_ref f("big.txt", O_RDWR);
        f.write(loff_t(big.size()), more);
        EXPECT_EQ(f.fsync(), 0);
        fsyncs++;
    }
    big.insert(big.end(), more.begin(), more.end());
    (*m)["big.txt"] = big;
    {
        file_ref f("a", O_RDWR);
        EXPECT_EQ(vfs_fallocate(f.f, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 4096, 4096), 0);
        EXPECT_EQ(f.fsync(), 0);
        fsyncs++;
    }
    std::fill(a.begin() + 4096, a.begin() + 8192, 0);
    (*m)["a"] = a;
    EXPECT_EQ(init_unlink(p("hello.txt").c_str()), 0);
    {
        file_ref f("a", O_RDWR);
        EXPECT_EQ(f.fsync(), 0);
        fsyncs++;
    }
    EXPECT_EQ(init_link(p("a").c_str(), p("sub/a2").c_str()), 0);
    if (rename_dir) {
        EXPECT_EQ(filename_renameat2(AT_FDCWD, getname_kernel(p("sub").c_str()), AT_FDCWD,
                                     getname_kernel(p("sub2").c_str()), 0),
                  0);
    }
    {
        file_ref f("a", O_RDWR);
        EXPECT_EQ(f.fsync(), 0);
        fsyncs++;
    }
    (*m)[rename_dir ? "sub2/a2" : "sub/a2"] = a;
    (*m)[rename_dir ? "sub2/inner.txt" : "sub/inner.txt"] = {'i', 'n', 'n', 'e', 'r', '\n'};
    return fsyncs;
}

struct crash_run {
    std::string path;
    std::vector<uint8_t> crashed;
    std::string info;
    model m;
    int fsyncs = 0;
};

// Boot 1: the changes, the statistics, and the disk as it stood after the last fsync.
void first_boot(crash_run *r, bool rename_dir)
{
    std::vector<uint8_t> img = volume(16384, fc_options, &r->path);
    mounted mnt(img, "commit=60");
    ASSERT_EQ(mnt.err, 0) << test_log::plain();
    super_block *sb = mnt.sb();
    ASSERT_TRUE(test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT));
    settle(sb);
    r->fsyncs = fsynced_changes(&r->m, rename_dir);
    r->info = fc_info(sb);
    r->crashed = mnt.disk.bytes();
    mnt.umount();
}

TEST_F(ext4_fast_commits, fsynced_changes_replay_after_a_power_cut_and_e2fsck_finds_the_volume_clean)
{
    crash_run r;
    first_boot(&r, false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(stat_line(r.info, "commits"), unsigned(r.fsyncs)) << r.info;
    EXPECT_EQ(stat_line(r.info, "ineligible"), 0u) << r.info;
    EXPECT_GT(stat_line(r.info, "numblks"), 0u) << r.info;
    ASSERT_TRUE(ei::write_file(r.path, 0, r.crashed.data(), r.crashed.size()));
    std::string before = ei::command_output("e2fsck -fn " + r.path + " 2>&1");
    EXPECT_NE(before.find("recovery"), std::string::npos) << before;

    mounted again(r.crashed, nullptr);
    ASSERT_EQ(again.err, 0) << test_log::plain();
    expect_model(r.m);
    EXPECT_FALSE(exists("hello.txt"));
    stat_attrs st = {};
    ASSERT_EQ(init_stat(p("a").c_str(), &st, 0), 0);
    EXPECT_EQ(st.nlink, 2u);
    again.umount();
    std::vector<uint8_t> after = again.disk.bytes();
    ASSERT_TRUE(ei::write_file(r.path, 0, after.data(), after.size()));
    std::string report = ei::command_output("e2fsck -fn " + r.path + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(r.path)) << report;
}

TEST_F(ext4_fast_commits, a_renamed_directory_makes_its_commit_a_full_one_and_the_state_still_holds)
{
    crash_run r;
    first_boot(&r, true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(stat_line(r.info, "commits"), unsigned(r.fsyncs - 1)) << r.info;
    EXPECT_EQ(stat_line(r.info, "ineligible"), 1u) << r.info;
    EXPECT_EQ(reason_count(r.info, "Dir renamed"), 1u) << r.info;

    mounted again(r.crashed, nullptr);
    ASSERT_EQ(again.err, 0) << test_log::plain();
    expect_model(r.m);
    EXPECT_FALSE(exists("sub"));
    EXPECT_FALSE(exists("hello.txt"));
    again.umount();
    std::vector<uint8_t> after = again.disk.bytes();
    ASSERT_TRUE(ei::write_file(r.path, 0, after.data(), after.size()));
    std::string report = ei::command_output("e2fsck -fn " + r.path + " 2>&1");
    EXPECT_TRUE(ei::e2fsck_clean(r.path)) << report;
}

} // namespace
