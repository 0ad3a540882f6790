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
#include <vorel/vmalloc.h>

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
    // Unmounts, writes the disk to the image file and gives e2fsck -fn's report of it.
    std::string umount_and_fsck(const std::string &image)
    {
        umount();
        std::vector<uint8_t> after = disk.bytes();
        EXPECT_TRUE(ei::write_file(image, 0, after.data(), after.size()));
        return ei::command_output("e2fsck -fn " + image + " 2>&1");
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
    std::string report = again.umount_and_fsck(r.path);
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
    std::string report = again.umount_and_fsck(r.path);
    EXPECT_TRUE(ei::e2fsck_clean(r.path)) << report;
}


// ---- The fast-commit area as the disk holds it ---------------------------------------------------

constexpr size_t BS = 4096;

struct fc_record {
    size_t off; // byte offset in the image
    uint16_t tag, len;
    unsigned commit; // 0 for the first fast commit
};

// The area's first block: the only block of the image starting with a head record (tag 9,
// length 8, features 0) of a nonzero transaction.
size_t find_area(const std::vector<uint8_t> &img, size_t bs = BS)
{
    for (size_t b = 0; b + bs <= img.size(); b += bs)
        if (ei::le16_at(img, b) == 9 && ei::le16_at(img, b + 2) == 8 && ei::le32_at(img, b + 4) == 0 &&
            ei::le32_at(img, b + 8) != 0)
            return b;
    return 0;
}

// The records of the area in order, up to the first block that does not continue it.
std::vector<fc_record> walk_area(const std::vector<uint8_t> &img, size_t area, size_t bs = BS)
{
    std::vector<fc_record> recs;
    unsigned commit = 0;
    for (size_t b = area; b + bs <= img.size(); b += bs) {
        uint16_t first = ei::le16_at(img, b);
        if (first < 1 || first > 9 || (b != area && first == 9))
            break;
        for (size_t o = 0; bs - o >= 4;) {
            uint16_t tag = ei::le16_at(img, b + o), len = ei::le16_at(img, b + o + 2);
            if (tag < 1 || tag > 9 || len > bs - o - 4)
                return recs;
            recs.push_back({b + o, tag, len, commit});
            if (tag == 8)
                commit++;
            o += 4 + len;
        }
    }
    return recs;
}

const fc_record *nth(const std::vector<fc_record> &recs, unsigned commit, uint16_t tag, unsigned n = 0)
{
    for (const fc_record &r : recs)
        if (r.commit == commit && r.tag == tag && n-- == 0)
            return &r;
    return nullptr;
}

// The CRC a commit's tail must carry: CRC-32C from 0 over the commit's whole blocks before the
// tail's block, then that block from its start through the tail's transaction id.
uint32_t tail_crc(const std::vector<uint8_t> &img, const std::vector<fc_record> &recs, unsigned commit)
{
    size_t first = 0;
    const fc_record *tail = nth(recs, commit, 8);
    for (const fc_record &r : recs)
        if (r.commit == commit) {
            first = r.off / BS * BS;
            break;
        }
    uint32_t crc = 0;
    size_t tail_block = tail->off / BS * BS;
    for (size_t b = first; b < tail_block; b += BS)
        crc = ei::crc32c(crc, img.data() + b, BS);
    return ei::crc32c(crc, img.data() + tail_block, tail->off + 8 - tail_block);
}

void reseal(std::vector<uint8_t> &img, const std::vector<fc_record> &recs, unsigned commit)
{
    ei::put_le32(img, nth(recs, commit, 8)->off + 8, tail_crc(img, recs, commit));
}

TEST_F(ext4_fast_commits, every_commit_ends_with_a_tail_whose_crc_covers_its_blocks_and_no_record_spans_a_block)
{
    crash_run r;
    first_boot(&r, false);
    ASSERT_FALSE(HasFatalFailure());
    size_t area = find_area(r.crashed);
    ASSERT_NE(area, 0u);
    std::vector<fc_record> recs = walk_area(r.crashed, area);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front().tag, 9);
    unsigned commits = recs.back().commit + 1;
    EXPECT_EQ(recs.back().tag, 8);
    EXPECT_EQ(int(commits), r.fsyncs);
    for (unsigned c = 0; c < commits; c++) {
        const fc_record *tail = nth(recs, c, 8);
        ASSERT_NE(tail, nullptr) << c;
        // The tail fills its block; its id is the head's.
        EXPECT_EQ((tail->off + 4 + tail->len) % BS, 0u) << c;
        EXPECT_EQ(ei::le32_at(r.crashed, tail->off + 4), ei::le32_at(r.crashed, area + 8)) << c;
        EXPECT_EQ(ei::le32_at(r.crashed, tail->off + 8), tail_crc(r.crashed, recs, c)) << c;
    }
    for (const fc_record &x : recs)
        EXPECT_LE(x.off % BS + 4 + x.len, BS);
    // The first commit names the new file: its inode, its blocks and its name.
    EXPECT_NE(nth(recs, 0, 6), nullptr);
    EXPECT_NE(nth(recs, 0, 1), nullptr);
    EXPECT_NE(nth(recs, 0, 3), nullptr);
    // The punch is logged as a removed range, the removal and the link by name.
    EXPECT_NE(nth(recs, 2, 2), nullptr);
    EXPECT_NE(nth(recs, 3, 5), nullptr);
    EXPECT_NE(nth(recs, 4, 4), nullptr);
}

// What the replay gives: nothing, the first commit, the first two; or all of them with the
// append's inode record lost (the appended blocks are mapped, the size is the old one).
enum class replayed { none, first, first_two, all_old_size };

struct damage_case {
    const char *what;
    void (*patch)(std::vector<uint8_t> &img, const std::vector<fc_record> &recs);
    int mount_err;
    replayed state;
};

const damage_case damage_cases[] = {
    {"an area not starting with a head", [](std::vector<uint8_t> &img, const std::vector<fc_record> &recs) {
         ei::put_le16(img, recs.front().off, 7);
     }, 0, replayed::none},
    {"a second commit whose tail does not match", [](std::vector<uint8_t> &img, const std::vector<fc_record> &recs) {
         img[nth(recs, 1, 8)->off + 8] ^= 1;
     }, 0, replayed::first},
    {"a first commit whose tail does not match", [](std::vector<uint8_t> &img, const std::vector<fc_record> &recs) {
         img[nth(recs, 0, 8)->off + 8] ^= 1;
     }, -EBADMSG, replayed::none},
    {"an unknown tag after two confirmed commits", [](std::vector<uint8_t> &img, const std::vector<fc_record> &recs) {
         for (const fc_record &x : recs)
             if (x.commit == 2) {
                 ei::put_le16(img, x.off, 0x55);
                 break;
             }
     }, 0, replayed::first_two},
    {"a length past the block after two confirmed commits",
     [](std::vector<uint8_t> &img, const std::vector<fc_record> &recs) {
         for (const fc_record &x : recs)
             if (x.commit == 2) {
                 ei::put_le16(img, x.off + 2, uint16_t(BS));
                 break;
             }
     }, 0, replayed::first_two},
    {"an unknown tag before any confirmed commit", [](std::vector<uint8_t> &img, const std::vector<fc_record> &recs) {
         ei::put_le16(img, recs[1].off, 0x55);
     }, -ECANCELED, replayed::none},
    {"a length past the block before any confirmed commit",
     [](std::vector<uint8_t> &img, const std::vector<fc_record> &recs) {
         ei::put_le16(img, recs[1].off + 2, uint16_t(BS - 4));
     }, -ECANCELED, replayed::none},
    {"a head with unknown features", [](std::vector<uint8_t> &img, const std::vector<fc_record> &recs) {
         ei::put_le32(img, recs.front().off + 4, 1);
     }, -EOPNOTSUPP, replayed::none},
    {"an inode record of an inode that cannot be read",
     [](std::vector<uint8_t> &img, const std::vector<fc_record> &recs) {
         // The appended file's inode record: the one naming the inode of the append's range.
         uint32_t ino = ei::le32_at(img, nth(recs, 1, 1)->off + 4);
         for (const fc_record &x : recs)
             if (x.commit == 1 && x.tag == 6 && ei::le32_at(img, x.off + 4) == ino)
                 ei::put_le32(img, x.off + 4, 0x7FFFFFF0);
         reseal(img, recs, 1);
     }, 0, replayed::all_old_size},
};

TEST_F(ext4_fast_commits, a_damaged_area_replays_up_to_the_last_good_commit_or_fails_the_recovery)
{
    crash_run r;
    first_boot(&r, false);
    ASSERT_FALSE(HasFatalFailure());
    size_t area = find_area(r.crashed);
    ASSERT_NE(area, 0u);
    std::vector<fc_record> recs = walk_area(r.crashed, area);
    ASSERT_GE(recs.back().commit, 3u);
    std::vector<uint8_t> a = pattern(3 * 4096 + 100, 1);
    for (const damage_case &c : damage_cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img = r.crashed;
        c.patch(img, recs);
        mounted again(img, nullptr);
        EXPECT_EQ(again.err, c.mount_err) << test_log::plain();
        if (again.err)
            continue;
        int err = 0;
        std::vector<uint8_t> got = read_path("a", &err);
        if (c.state == replayed::none) {
            EXPECT_EQ(err, -ENOENT);
        } else {
            EXPECT_EQ(err, 0);
            std::vector<uint8_t> want = a;
            if (c.state == replayed::all_old_size)
                std::fill(want.begin() + 4096, want.begin() + 8192, 0);
            EXPECT_TRUE(got == want) << got.size();
        }
        EXPECT_EQ(read_path("big.txt").size(), c.state == replayed::first_two ? 25000u : 20000u);
        stat_attrs st = {};
        ASSERT_EQ(init_stat(p("big.txt").c_str(), &st, 0), 0);
        std::string report = again.umount_and_fsck(r.path);
        if (c.state != replayed::all_old_size) {
            EXPECT_TRUE(ei::e2fsck_clean(r.path)) << report;
            continue;
        }
        // Whatever e2fsck finds is about the inode whose record was lost.
        std::string named = "Inode " + std::to_string(st.ino);
        for (size_t at = report.find("Inode "); at != std::string::npos; at = report.find("Inode ", at + 1))
            EXPECT_EQ(report.compare(at, named.size() + 1, named + " ") == 0 ||
                          report.compare(at, named.size() + 1, named + ",") == 0,
                      true)
                << report;
    }
}

TEST_F(ext4_fast_commits, an_add_range_past_the_volume_or_into_its_metadata_is_refused)
{
    crash_run r;
    first_boot(&r, false);
    ASSERT_FALSE(HasFatalFailure());
    size_t area = find_area(r.crashed);
    std::vector<fc_record> recs = walk_area(r.crashed, area);
    const fc_record *range = nth(recs, 0, 1);
    ASSERT_NE(range, nullptr);
    uint64_t blocks = ei::le32_at(r.crashed, ei::SB + 4);
    // Past the end, then over the primary superblock's group descriptors.
    for (uint64_t pblk : {blocks + 10, uint64_t(1)}) {
        SCOPED_TRACE(pblk);
        std::vector<uint8_t> img = r.crashed;
        ei::put_le16(img, range->off + 4 + 4 + 6, uint16_t(pblk >> 32));
        ei::put_le32(img, range->off + 4 + 4 + 8, uint32_t(pblk));
        reseal(img, recs, 0);
        mounted again(img, nullptr);
        ASSERT_EQ(again.err, 0) << test_log::plain();
        EXPECT_NE(test_log::plain().find("refused"), std::string::npos) << test_log::plain();
        std::string report = again.umount_and_fsck(r.path);
        EXPECT_TRUE(ei::e2fsck_clean(r.path)) << report;
    }
}

// Ranges whose logical blocks run past the last one a file may have, or that hold no block:
// the writer never logs them; replay neither maps past the end nor removes what the range does
// not name.
TEST_F(ext4_fast_commits, logged_ranges_past_the_last_logical_block_or_of_no_blocks_change_nothing_beyond_them)
{
    crash_run r;
    first_boot(&r, false);
    ASSERT_FALSE(HasFatalFailure());
    size_t area = find_area(r.crashed);
    std::vector<fc_record> recs = walk_area(r.crashed, area);
    // The new file's first range (commit 0) and the punch of its second block (commit 2).
    const fc_record *add = nth(recs, 0, 1), *punch = nth(recs, 2, 2);
    ASSERT_NE(add, nullptr);
    ASSERT_NE(punch, nullptr);
    ASSERT_EQ(ei::le32_at(r.crashed, punch->off + 8), 1u);
    ASSERT_EQ(ei::le32_at(r.crashed, punch->off + 12), 1u);
    const struct {
        const char *what;
        const fc_record *rec;
        uint32_t lblk, len; // new first logical block and (del_range) length
        bool refused;
    } cases[] = {
        {"an add_range crossing the last logical block", add, 0xFFFFFFFEu, 0, true},
        {"a del_range of no blocks from block 0", punch, 0, 0, false},
        {"a del_range running past the last logical block", punch, 0xFFFFFFF0u, 0x100, false},
    };
    // Without the punch the file holds what was written.
    std::vector<uint8_t> unpunched = pattern(3 * 4096 + 100, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img = r.crashed;
        ei::put_le32(img, c.rec->off + 8, c.lblk);
        if (c.rec->tag == 2)
            ei::put_le32(img, c.rec->off + 12, c.len);
        reseal(img, recs, c.rec->commit);
        mounted again(img, nullptr);
        ASSERT_EQ(again.err, 0) << test_log::plain();
        std::string log = test_log::plain();
        EXPECT_EQ(log.find("refused") != std::string::npos, c.refused) << log;
        std::vector<uint8_t> a = read_path("a");
        EXPECT_EQ(a.size(), unpunched.size());
        if (!c.refused)
            EXPECT_TRUE(a == unpunched);
        std::string report = again.umount_and_fsck(r.path);
        EXPECT_TRUE(ei::e2fsck_clean(r.path)) << report;
        // No block of the file lies past its size.
        std::string ex = ei::command_output("debugfs -R 'ex /a' " + r.path + " 2>&1");
        EXPECT_EQ(ex.find("4294967294"), std::string::npos) << ex;
    }
}

TEST_F(ext4_fast_commits, a_created_directory_is_replayed_with_its_entries_and_links)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, fc_options, &path);
    std::vector<uint8_t> crashed;
    std::vector<uint8_t> data = pattern(5000, 9);
    {
        mounted mnt(img, "commit=60");
        ASSERT_EQ(mnt.err, 0) << test_log::plain();
        settle(mnt.sb());
        ASSERT_EQ(init_mkdir(p("nd").c_str(), 0755), 0);
        {
            file_ref f("nd/f", O_CREAT | O_RDWR);
            f.write(0, data);
            EXPECT_EQ(f.fsync(), 0);
        }
        // A new directory's first block exists only in the journal, so the fsync is a full
        // commit, counted under its own reason.
        std::string info = fc_info(mnt.sb());
        EXPECT_EQ(stat_line(info, "commits"), 0u) << info;
        EXPECT_EQ(stat_line(info, "ineligible"), 1u) << info;
        EXPECT_NE(info.find("\"Directory created\":\t1"), std::string::npos) << info;
        crashed = mnt.disk.bytes();
        mnt.umount();
    }
    mounted again(crashed, nullptr);
    ASSERT_EQ(again.err, 0) << test_log::plain();
    EXPECT_TRUE(read_path("nd/f") == data);
    stat_attrs st = {};
    ASSERT_EQ(init_stat(p("nd").c_str(), &st, 0), 0);
    EXPECT_TRUE(S_ISDIR(st.mode));
    EXPECT_EQ(st.nlink, 2u);
    std::string report = again.umount_and_fsck(path);
    EXPECT_TRUE(ei::e2fsck_clean(path)) << report;
}

TEST_F(ext4_fast_commits, tracked_ranges_widen_to_their_hull_and_a_committed_transaction_is_skipped)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, fc_options, &path);
    mounted mnt(img, "commit=60");
    ASSERT_EQ(mnt.err, 0) << test_log::plain();
    super_block *sb = mnt.sb();
    settle(sb);
    tid_t tid;
    {
        file_ref f("t", O_CREAT | O_RDWR);
        inode *i = f.f->f_inode;
        ext4_handle *h = ext4_journal_start(i, EXT4_HT_MISC, 1);
        ASSERT_FALSE(IS_ERR(h));
        ext4_fc_track_range(h, i, 10, 12);
        ext4_fc_track_range(h, i, 20, 25);
        EXPECT_EQ(EXT4_I(i)->i_fc_lblk_start, 10u);
        EXPECT_EQ(EXT4_I(i)->i_fc_lblk_len, 16u);
        ext4_fc_track_range(h, i, 3, 4);
        EXPECT_EQ(EXT4_I(i)->i_fc_lblk_start, 3u);
        EXPECT_EQ(EXT4_I(i)->i_fc_lblk_len, 23u);
        tid = h->h_transaction->t_tid;
        ext4_journal_stop(h);
    }
    // Another task's full commit covers the transaction first: the fast commit has nothing to do.
    ASSERT_EQ(ext4_force_commit(sb), 0);
    unsigned long skipped = EXT4_SB(sb)->s_fc_stats.fc_skipped_commits;
    EXPECT_EQ(ext4_fc_commit(EXT4_SB(sb)->s_journal, tid), 0);
    EXPECT_EQ(EXT4_SB(sb)->s_fc_stats.fc_skipped_commits, skipped + 1);
    mnt.umount();
}


uint32_t be32_at(const std::vector<uint8_t> &b, size_t off)
{
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}
void put_be32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[off + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

TEST_F(ext4_fast_commits, the_fast_commit_area_needs_1024_log_blocks_left_in_the_journal)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, std::string(fc_options) + " -J size=5", &path);
    // The journal superblock: magic, then the version-2 superblock type.
    size_t jsb = 0;
    for (size_t b = 0; b + BS <= img.size(); b += BS)
        if (be32_at(img, b) == 0xC03B3998u && be32_at(img, b + 4) == 4) {
            jsb = b;
            break;
        }
    ASSERT_NE(jsb, 0u);
    uint32_t maxlen = be32_at(img, jsb + 0x10);
    for (uint32_t left : {1023u, 1024u}) {
        SCOPED_TRACE(left);
        std::vector<uint8_t> v = img;
        put_be32(v, jsb + 0x54, maxlen - left);
        if (be32_at(v, jsb + 0x28) & 0x10) {
            // Checksum version 3: CRC-32C from all ones over the superblock, its field zero.
            put_be32(v, jsb + 0xFC, 0);
            put_be32(v, jsb + 0xFC, ei::crc32c(~0u, v.data() + jsb, 1024));
        }
        mounted m(v, nullptr);
        std::string log = test_log::plain();
        if (left == 1023) {
            EXPECT_EQ(m.err, -EINVAL) << log;
            EXPECT_NE(log.find("JBD2: Cannot enable fast commits."), std::string::npos) << log;
            EXPECT_NE(log.find("Failed to set fast commit journal feature"), std::string::npos) << log;
        } else {
            ASSERT_EQ(m.err, 0) << log;
            EXPECT_EQ(log.find("Cannot enable fast commits"), std::string::npos) << log;
            EXPECT_EQ(EXT4_SB(m.sb())->s_journal->j_fc_wbufsize, int(maxlen - left));
            m.umount();
        }
    }
}

// ---- Record placement and size limits -------------------------------------------------------------

// Creates the files and commits the journal in full, so that what follows starts a transaction of
// its own and its fsyncs can be fast ones.
void settle_with(super_block *sb, const std::vector<std::string> &names)
{
    for (const std::string &n : names) {
        file_ref w(n, O_CREAT | O_WRONLY);
    }
    ASSERT_EQ(ext4_force_commit(sb), 0);
}

// The disk as it stands after the fsyncs, all of them fast commits; the volume is then let go.
std::vector<uint8_t> power_cut(mounted &mnt, unsigned long commits)
{
    std::string info = fc_info(mnt.sb());
    EXPECT_EQ(stat_line(info, "commits"), commits) << info;
    EXPECT_EQ(stat_line(info, "ineligible"), 0u) << info;
    std::vector<uint8_t> crashed = mnt.disk.bytes();
    mnt.umount();
    return crashed;
}

TEST_F(ext4_fast_commits, a_block_with_4092_bytes_used_takes_no_record_and_the_next_starts_after_an_empty_pad)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, fc_options, &path);
    // The inode record of a 256-byte slot: tag and length, the inode number, then the first 128
    // bytes and the slot's extra space, which mke2fs sets to the volume's wanted extra size.
    unsigned extra = ei::le16_at(img, ei::SB + 0x15E);
    ASSERT_GT(extra, 0u);
    unsigned inode_rec = 4 + 4 + 128 + extra;
    // head (4 + 8), 15 link records (4 + 8 + name) and one inode record fill 4092 bytes exactly.
    unsigned names_total = 4092 - 12 - inode_rec - 15 * 12;
    std::vector<std::string> names;
    for (unsigned k = 0; k < 15; k++) {
        unsigned len = names_total / 15 + (k < names_total % 15 ? 1 : 0);
        ASSERT_LE(len, 255u);
        std::string n = "l" + std::to_string(k) + "-";
        n.resize(len, char('a' + k));
        names.push_back(n);
    }
    std::vector<uint8_t> crashed;
    {
        mounted mnt(img, "commit=60");
        ASSERT_EQ(mnt.err, 0) << test_log::plain();
        settle_with(mnt.sb(), {"w1", "w2"});
        // The links of both files are logged first, then each file's inode record.
        for (unsigned k = 0; k < 15; k++)
            ASSERT_EQ(init_link(p(k % 2 ? "w2" : "w1").c_str(), p(names[k]).c_str()), 0) << k;
        {
            file_ref f("w1", O_RDWR);
            EXPECT_EQ(f.fsync(), 0);
        }
        crashed = power_cut(mnt, 1);
    }
    size_t area = find_area(crashed);
    ASSERT_NE(area, 0u);
    std::vector<fc_record> recs = walk_area(crashed, area);
    ASSERT_GE(recs.size(), 19u);
    // The first block: head, the 15 links, one inode record ending at 4092, and a pad of length 0.
    EXPECT_EQ(recs[0].tag, 9);
    for (unsigned k = 0; k < 15; k++) {
        EXPECT_EQ(recs[1 + k].tag, 4) << k;
        EXPECT_EQ(recs[1 + k].len, 8 + names[k].size()) << k;
    }
    EXPECT_EQ(recs[16].tag, 6);
    EXPECT_EQ(recs[16].len, inode_rec - 4);
    EXPECT_EQ(recs[16].off + 4 + recs[16].len, area + 4092);
    EXPECT_EQ(recs[17].off, area + 4092);
    EXPECT_EQ(recs[17].tag, 7);
    EXPECT_EQ(recs[17].len, 0);
    // The second file's inode record opens the next block; the tail follows it.
    EXPECT_EQ(recs[18].off, area + BS);
    EXPECT_EQ(recs[18].tag, 6);
    EXPECT_EQ(recs.back().tag, 8);
    EXPECT_EQ(recs.back().commit, 0u);
    EXPECT_EQ(ei::le32_at(crashed, recs.back().off + 8), tail_crc(crashed, recs, 0));

    mounted again(crashed, nullptr);
    ASSERT_EQ(again.err, 0) << test_log::plain();
    for (unsigned k = 0; k < 15; k++)
        EXPECT_TRUE(exists(names[k])) << k;
    stat_attrs st = {};
    ASSERT_EQ(init_stat(p("w1").c_str(), &st, 0), 0);
    EXPECT_EQ(st.nlink, 9u);
    ASSERT_EQ(init_stat(p("w2").c_str(), &st, 0), 0);
    EXPECT_EQ(st.nlink, 8u);
    std::string report = again.umount_and_fsck(path);
    EXPECT_TRUE(ei::e2fsck_clean(path)) << report;
}

TEST_F(ext4_fast_commits, an_inode_record_larger_than_a_block_makes_the_commit_a_full_one)
{
    // 1 KiB blocks and 1 KiB inode slots whose whole extra space is in use: the inode record
    // (8 + 128 + 896 bytes) cannot fit in a block with 4 bytes to spare.
    std::string path;
    std::vector<uint8_t> img = volume(16384, "-t ext4 -b 1024 -I 1024 -O 64bit,metadata_csum,fast_commit", &path);
    std::vector<uint8_t> data = pattern(3000, 5);
    std::vector<uint8_t> crashed;
    {
        mounted mnt(img, "commit=60,debug_want_extra_isize=896");
        ASSERT_EQ(mnt.err, 0) << test_log::plain();
        super_block *sb = mnt.sb();
        settle(sb);
        ext4_sb_info::ext4_fc_stats before = EXT4_SB(sb)->s_fc_stats;
        {
            file_ref f("wide", O_CREAT | O_RDWR);
            EXPECT_EQ(EXT4_I(f.f->f_inode)->i_extra_isize, 896);
            f.write(0, data);
            EXPECT_EQ(f.fsync(), 0);
        }
        const ext4_sb_info::ext4_fc_stats &after = EXT4_SB(sb)->s_fc_stats;
        EXPECT_EQ(after.fc_num_commits, before.fc_num_commits);
        EXPECT_EQ(after.fc_failed_commits, before.fc_failed_commits + 1);
        EXPECT_EQ(after.fc_ineligible_commits, before.fc_ineligible_commits + 1);
        std::string info = fc_info(sb);
        EXPECT_EQ(stat_line(info, "ineligible"), after.fc_ineligible_commits) << info;
        // The fallback committed the transaction: nothing of it waits in the journal.
        EXPECT_EQ(EXT4_SB(sb)->s_fc_bytes, 0u);
        crashed = mnt.disk.bytes();
        mnt.umount();
    }
    mounted again(crashed, nullptr);
    ASSERT_EQ(again.err, 0) << test_log::plain();
    EXPECT_TRUE(read_path("wide") == data);
    std::string report = again.umount_and_fsck(path);
    EXPECT_TRUE(ei::e2fsck_clean(path)) << report;
}

TEST_F(ext4_fast_commits, an_add_range_over_blocks_mapped_elsewhere_frees_them_and_the_repair_marks_them_used_again)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, fc_options, &path);
    // The block big.txt's second block lies in before the change: its old place.
    std::string bmap = ei::command_output("debugfs -R 'bmap /big.txt 1' " + path + " 2>/dev/null");
    u64 old_place = strtoull(bmap.c_str(), nullptr, 10);
    ASSERT_GT(old_place, 0u) << bmap;
    std::vector<uint8_t> fresh = pattern(4096, 7), other = pattern(4096, 8);
    std::vector<uint8_t> crashed;
    unsigned long b_ino = 0;
    {
        mounted mnt(img, "commit=60");
        ASSERT_EQ(mnt.err, 0) << test_log::plain();
        settle(mnt.sb());
        {
            // The block is punched and written again: it gets a new place.
            file_ref a("big.txt", O_RDWR);
            EXPECT_EQ(vfs_fallocate(a.f, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 4096, 4096), 0);
            a.write(4096, fresh);
            EXPECT_EQ(a.fsync(), 0);
            file_ref b("b", O_CREAT | O_RDWR);
            b_ino = b.f->f_inode->i_ino;
            b.write(0, other);
            EXPECT_EQ(b.fsync(), 0);
        }
        crashed = power_cut(mnt, 2);
    }
    size_t area = find_area(crashed);
    ASSERT_NE(area, 0u);
    std::vector<fc_record> recs = walk_area(crashed, area);
    const fc_record *b_range = nullptr, *a_range = nullptr;
    for (const fc_record &r : recs) {
        if (r.tag != 1)
            continue;
        uint32_t ino = ei::le32_at(crashed, r.off + 4);
        if (ino == b_ino)
            b_range = &r;
        else if (ei::le32_at(crashed, r.off + 8) == 1)
            a_range = &r;
    }
    ASSERT_NE(a_range, nullptr);
    ASSERT_NE(b_range, nullptr);
    u64 new_place = u64(ei::le16_at(crashed, a_range->off + 14)) << 32 | ei::le32_at(crashed, a_range->off + 16);
    ASSERT_NE(new_place, old_place);
    // The log says the new file lives in the old place: replaying big.txt's range frees it, and
    // only the repair at the end finds it used again.
    ei::put_le16(crashed, b_range->off + 14, uint16_t(old_place >> 32));
    ei::put_le32(crashed, b_range->off + 16, uint32_t(old_place));
    reseal(crashed, recs, b_range->commit);

    mounted again(crashed, nullptr);
    ASSERT_EQ(again.err, 0) << test_log::plain();
    std::vector<uint8_t> big = read_path("big.txt");
    ASSERT_EQ(big.size(), 20000u);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), big.begin() + 4096));
    EXPECT_TRUE(std::all_of(big.begin(), big.begin() + 4096, [](uint8_t c) { return c == 'x'; }));
    std::vector<uint8_t> b = read_path("b");
    ASSERT_EQ(b.size(), 4096u);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 'x'; }));
    std::string report = again.umount_and_fsck(path);
    EXPECT_TRUE(ei::e2fsck_clean(path)) << report;
    std::string testb = ei::command_output("debugfs -R 'testb " + std::to_string(old_place) + "' " + path + " 2>&1");
    EXPECT_NE(testb.find("marked in use"), std::string::npos) << testb;
    std::string newb = ei::command_output("debugfs -R 'testb " + std::to_string(new_place) + "' " + path + " 2>&1");
    EXPECT_NE(newb.find("marked in use"), std::string::npos) << newb;
}

// ---- A run longer than one extent ------------------------------------------------------------------

// An extent as a tree or a log names it: logical start, physical start, length in blocks and
// whether it is unwritten.
struct run_extent {
    uint64_t lblk, pblk, len;
    bool unwritten;
    bool operator==(const run_extent &o) const
    {
        return lblk == o.lblk && pblk == o.pblk && len == o.len && unwritten == o.unwritten;
    }
};

std::ostream &operator<<(std::ostream &os, const run_extent &e)
{
    return os << e.lblk << "+" << e.len << "@" << e.pblk << (e.unwritten ? "u" : "");
}

// The leaf extents debugfs reads from a file's tree in an image, in the tree's order.
std::vector<run_extent> debugfs_extents(const std::string &image, const std::string &file)
{
    std::string out = ei::command_output("debugfs -R 'ex " + file + "' " + image + " 2>/dev/null");
    std::vector<run_extent> ex;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        unsigned lvl, max_lvl, ent, max_ent;
        unsigned long long l0, l1, p0, p1, len;
        if (sscanf(line.c_str(), " %u/ %u %u/ %u %llu - %llu %llu - %llu %llu", &lvl, &max_lvl, &ent, &max_ent, &l0,
                   &l1, &p0, &p1, &len) == 9 &&
            lvl == max_lvl)
            ex.push_back({l0, p0, len, line.find("Uninit") != std::string::npos});
    }
    return ex;
}

// The add_range records of an inode in the area: the extent record's length field carries
// 32768 + n for an unwritten extent of n blocks.
std::vector<run_extent> logged_ranges(const std::vector<uint8_t> &img, const std::vector<fc_record> &recs,
                                      unsigned long ino)
{
    std::vector<run_extent> out;
    for (const fc_record &r : recs)
        if (r.tag == 1 && r.len == 16 && ei::le32_at(img, r.off + 4) == ino) {
            uint64_t pblk = uint64_t(ei::le16_at(img, r.off + 14)) << 32 | ei::le32_at(img, r.off + 16);
            unsigned raw = ei::le16_at(img, r.off + 12);
            bool unwritten = raw > 32768;
            out.push_back({ei::le32_at(img, r.off + 8), pblk, unwritten ? raw - 32768 : raw, unwritten});
        }
    return out;
}

TEST_F(ext4_fast_commits, a_run_of_40000_blocks_is_logged_in_pieces_no_longer_than_an_extent_may_be)
{
    // 1 KiB blocks; every group's metadata in the first group, no backup superblocks and the
    // journal inside the first group too: the other groups are one free run of 40959 blocks.
    // The file's first allocation (a power-of-two window) never picks the first group of a large
    // flex group, so it lands at the run's start, and each later one right after the last.
    constexpr size_t KB = 1024;
    constexpr uint32_t RUN = 40000;
    const struct {
        const char *what;
        bool fallocated;
        uint64_t first; // the length of the first piece: the longest extent of its kind
    } cases[] = {
        {"written by direct writes past the end", false, 32768},
        {"preallocated, unwritten", true, 32767},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path;
        std::vector<uint8_t> img = volume(49152,
                                          "-t ext4 -b 1024 -O 64bit,metadata_csum,fast_commit,sparse_super2,"
                                          "^resize_inode -E num_backup_sb=0 -G 64 -J location=3600",
                                          &path);
        std::vector<uint8_t> data = pattern(RUN * KB, 40);
        std::vector<uint8_t> crashed;
        unsigned long ino = 0;
        {
            mounted mnt(img, "commit=60");
            ASSERT_EQ(mnt.err, 0) << test_log::plain();
            settle_with(mnt.sb(), {"run"});
            {
                file_ref f("run", O_RDWR | O_DIRECT_IO);
                ASSERT_NE(f.f, nullptr);
                ino = f.f->f_inode->i_ino;
                if (c.fallocated) {
                    ASSERT_EQ(vfs_fallocate(f.f, 0, 0, loff_t(RUN * KB)), 0);
                } else {
                    constexpr size_t PIECE = 1024 * KB;
                    u8 *buf = static_cast<u8 *>(vmalloc(PIECE));
                    ASSERT_NE(buf, nullptr);
                    for (size_t off = 0; off < data.size(); off += PIECE) {
                        size_t n = std::min(PIECE, data.size() - off);
                        std::memcpy(buf, data.data() + off, n);
                        loff_t pos = loff_t(off);
                        EXPECT_EQ(kernel_write(f.f, buf, n, &pos), vorel::ssize_t(n)) << off;
                    }
                    vfree(buf);
                }
                EXPECT_EQ(f.fsync(), 0);
            }
            crashed = power_cut(mnt, 1);
        }
        // Nothing of the run reached the file's tree on disk: only the log knows it.
        ASSERT_TRUE(ei::write_file(path, 0, crashed.data(), crashed.size()));
        EXPECT_TRUE(debugfs_extents(path, "/run").empty());
        size_t area = find_area(crashed, KB);
        ASSERT_NE(area, 0u);
        std::vector<run_extent> logged = logged_ranges(crashed, walk_area(crashed, area, KB), ino);
        ASSERT_EQ(logged.size(), 2u) << testing::PrintToString(logged);
        EXPECT_EQ(logged[0], (run_extent{0, logged[0].pblk, c.first, c.fallocated}));
        // One physical run: the second piece starts where the first ends.
        EXPECT_EQ(logged[1], (run_extent{c.first, logged[0].pblk + c.first, RUN - c.first, c.fallocated}));

        // The replay builds the same map; the data is what was written.
        {
            mounted again(crashed, nullptr);
            ASSERT_EQ(again.err, 0) << test_log::plain();
            stat_attrs st = {};
            ASSERT_EQ(init_stat(p("run").c_str(), &st, 0), 0);
            EXPECT_EQ(st.size, loff_t(RUN * KB));
            std::string report = again.umount_and_fsck(path);
            EXPECT_TRUE(ei::e2fsck_clean(path)) << report;
        }
        EXPECT_EQ(debugfs_extents(path, "/run"), logged);
        std::string dumped = ei::temp_dir() + "/run.dump";
        ei::command_output("debugfs -R 'dump /run " + dumped + "' " + path + " 2>/dev/null");
        std::vector<uint8_t> back = ei::read_file(dumped);
        // Unwritten blocks read as zeros.
        if (c.fallocated)
            data.assign(data.size(), 0);
        EXPECT_TRUE(back == data);
    }
}

} // namespace
