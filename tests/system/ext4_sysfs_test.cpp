// ext4's sysfs and proc files on the product image: user/tests/ext4_sysfs.cpp as /init mounts a
// journalled volume (p1) and one without a journal (p2) made by mke2fs, reads the features and
// the volumes' attributes, writes good and bad values, raises an error through
// "trigger_fs_error" (waking a poller of errors_count) and reads /proc/fs/ext4/mmcblk0p1/options;
// afterwards dumpe2fs shows the recorded error.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

// Splits on whitespace into a set, so the checks below compare names whatever the order in which
// the kernel lists them. Repeats collapse, and an empty line gives an empty set.
std::set<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::set<std::string> s;
    for (std::string w; in >> w;)
        s.insert(w);
    return s;
}

TEST(ext4_sysfs, the_sysfs_and_proc_files_read_and_write_by_their_rules)
{
    std::string dir = ei::temp_dir();
    // Sizes are in KiB: p1 is 16 MiB, which is 4096 blocks of 4 KiB, and the extraction at the end
    // of the test takes the same 16384 KiB back out.
    std::string p1 = ei::make_volume(dir + "/p1.img", 16384, "-t ext4 -b 4096");
    std::string p2 = ei::make_volume(dir + "/p2.img", 8192, "-t ext4 -b 1024 -O ^has_journal");
    ASSERT_NE(p1, "");
    ASSERT_NE(p2, "");
    ei::volume_facts f1 = ei::dumpe2fs(p1);
    ASSERT_TRUE(f1.ok);
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1, p2});
    ASSERT_EQ(starts.size(), 2u);
    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_sysfs.cpio", "--cmdline",
                     "panic=-1", "--max-instructions", "1000000000", "--sd", disk});
    ASSERT_FALSE(has(r.out, "ext4s: no /dev/mmcblk0p2")) << r.out;
    ASSERT_TRUE(has(r.out, "ext4s: done\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;

    // The features directory: five files reading "supported".
    std::vector<std::string> feat = tagged_lines(r.out, "ext4s: features");
    ASSERT_EQ(feat.size(), 1u);
    EXPECT_EQ(words(feat[0]), (std::set<std::string>{"lazy_itable_init", "batched_discard", "meta_bg_resize",
                                                     "metadata_csum_seed", "fast_commit"}));
    // 10 is the read's byte count: the nine letters of "supported" and a newline.
    for (const char *name : {"lazy_itable_init", "batched_discard", "meta_bg_resize", "metadata_csum_seed", "fast_commit"})
        EXPECT_TRUE(has(r.out, "ext4s: feature " + std::string(name) + " 10 supported\r\n")) << name << r.out;

    // One directory per volume, every attribute of the table, and the proc files.
    EXPECT_EQ(words(tagged_lines(r.out, "ext4s: ext4 dirs ")[0]),
              (std::set<std::string>{"features", "mmcblk0p1", "mmcblk0p2"}));
    EXPECT_EQ(
        words(tagged_lines(r.out, "ext4s: p1 attrs ")[0]),
        (std::set<std::string>{
            "delayed_allocation_blocks", "session_write_kbytes", "lifetime_write_kbytes", "reserved_clusters",
            "sra_exceeded_retry_limit", "inode_readahead_blks", "inode_goal", "mb_stats", "mb_max_to_scan",
            "mb_min_to_scan", "mb_order2_req", "mb_stream_req", "mb_group_prealloc", "mb_max_linear_groups",
            "max_writeback_mb_bump", "extent_max_zeroout_kb", "trigger_fs_error", "err_ratelimit_interval_ms",
            "err_ratelimit_burst", "warning_ratelimit_interval_ms", "warning_ratelimit_burst",
            "msg_ratelimit_interval_ms", "msg_ratelimit_burst", "mb_best_avail_max_trim_order", "errors_count",
            "warning_count", "msg_count", "first_error_ino", "last_error_ino", "first_error_block",
            "last_error_block", "first_error_line", "last_error_line", "first_error_func", "last_error_func",
            "first_error_errcode", "last_error_errcode", "first_error_time", "last_error_time", "journal_task",
            "mb_prefetch", "mb_prefetch_limit", "last_trim_minblks", "sb_update_sec", "sb_update_kb",
            "err_report_sec"}));
    EXPECT_EQ(words(tagged_lines(r.out, "ext4s: p1 proc ")[0]),
              (std::set<std::string>{"options", "es_shrinker_info", "fc_info", "mb_groups", "mb_stats", "mb_structs_summary"}));

    // Values at mount: the constant, the defaults, the reserve of 2% of the clusters (at most 4096).
    uint64_t reserve = std::min<uint64_t>(f1.block_count / 50, 4096);
    // -13 is EACCES: trigger_fs_error can be written but not read, which is why its store lines
    // below also end in "now=err -13". The empty function name and the zero time belong to a
    // volume with no recorded error.
    for (const std::string &line :
         {std::string("p1 max_writeback_mb_bump=128"), std::string("p1 inode_readahead_blks=32"),
          std::string("p1 err_report_sec=86400"), std::string("p1 errors_count=0"),
          std::string("p1 err_ratelimit_burst=10"), "p1 reserved_clusters=" + std::to_string(reserve),
          std::string("p1 first_error_func="), std::string("p1 first_error_time=0"),
          std::string("p1 trigger_fs_error=err -13")})
        EXPECT_TRUE(has(r.out, "ext4s: " + line + "\r\n")) << line << r.out;

    // Writes: accepted values take effect, refused ones return -EINVAL and change nothing.
    for (const std::string &line : std::vector<std::string>{
             "inode_readahead_blks 0 1 now=0", "inode_readahead_blks 3 -22 now=0",
             "inode_readahead_blks 64 2 now=64", "inode_readahead_blks 2147483648 -22 now=64",
             "inode_readahead_blks -4 -22 now=64", "inode_readahead_blks lots -22 now=64",
             "err_report_sec 31536001 -22 now=86400", "err_report_sec 86400 5 now=86400",
             "err_report_sec 600 3 now=600", "err_report_sec 0 1 now=0", "err_report_sec 86400 5 now=86400",
             "mb_best_avail_max_trim_order 65 -22 now=3", "mb_best_avail_max_trim_order 64 2 now=64",
             "mb_group_prealloc 4294967295 -22 now=512", "mb_group_prealloc 256 3 now=256",
             "err_ratelimit_burst 2147483648 -22 now=10", "err_ratelimit_burst -1 -22 now=10",
             "err_ratelimit_burst 20 2 now=20", "mb_stats text -22 now=0", "mb_stats -1 -22 now=0",
             "reserved_clusters -5 -22 now=" + std::to_string(reserve), "reserved_clusters 100 3 now=100",
             "last_trim_minblks abc -22 now=0"})
        EXPECT_TRUE(has(r.out, "ext4s: p1 store " + std::string(line) + "\r\n")) << line << r.out;
    // More than the volume's clusters.
    EXPECT_TRUE(has(r.out, "ext4s: p1 store reserved_clusters 99999999999 -22 now=" + std::to_string(reserve) +
                               "\r\n"))
        << r.out;

    // The journal thread of p1; none on p2.
    std::vector<std::string> task = tagged_lines(r.out, "ext4s: p1 journal_task=");
    std::vector<std::string> jbd2 = tagged_lines(r.out, "ext4s: jbd2 pid ");
    ASSERT_EQ(task.size(), 1u);
    ASSERT_EQ(jbd2.size(), 1u);
    // The pid given by the attribute has to be that of the jbd2 thread, which the program reports
    // on a line of its own. Above 1 rules out /init, and also text that is no number, for which
    // atoi gives 0.
    EXPECT_EQ(task[0], jbd2[0]);
    EXPECT_GT(atoi(task[0].c_str()), 1);
    EXPECT_TRUE(has(r.out, "ext4s: p2 journal_task=<none>\r\n")) << r.out;

    // trigger_fs_error: a newline alone returns 1 and reports nothing; a text is reported.
    EXPECT_TRUE(lines_in_order(r.out, {"ext4s: errors_count poll before 0 0x0\r\n",
                                       "ext4s: p1 store trigger_fs_error newline 1 now=err -13\r\n",
                                       "ext4s: p1 store trigger_fs_error empty 0 now=err -13\r\n",
                                       "ext4s: p1 errors_count=0\r\n",
                                       "EXT4-fs error (device mmcblk0p1): trigger_test_error:",
                                       "comm init: raised from sysfs\r\n",
                                       "ext4s: p1 store trigger_fs_error text 18 now=err -13\r\n",
                                       "ext4s: errors_count poll after 1 0xa\r\n",
                                       "ext4s: p1 errors_count=1\r\n",
                                       "ext4s: p1 first_error_func=trigger_test_error\r\n",
                                       "ext4s: p1 last_error_func=trigger_test_error\r\n"}))
        << r.out;
    size_t errors = 0;
    // p++ moves past the hit just counted, or find would return it for ever. A count of one also
    // shows that none of the refused writes above raised an error.
    for (size_t p = 0; (p = r.out.find("EXT4-fs error", p)) != std::string::npos; p++)
        errors++;
    EXPECT_EQ(errors, 1u) << r.out;

    // /proc/fs/ext4/mmcblk0p1/options: "rw" first, then the mount's options one a line.
    std::vector<std::string> opts = tagged_lines(r.out, "ext4s: option|");
    ASSERT_FALSE(opts.empty()) << r.out;
    EXPECT_EQ(opts[0], "rw");
    // inode_readahead_blks=64 is the value stored through sysfs, not the 32 seen at mount, so the
    // options have to be read after the stores.
    for (const char *o : {"errors=continue", "data=ordered", "commit=5", "inode_readahead_blks=64", "resuid=0",
                          "resgid=0", "barrier", "delalloc"})
        EXPECT_NE(std::find(opts.begin(), opts.end(), o), opts.end()) << o << r.out;
    EXPECT_TRUE(has(r.out, "ext4s: es_shrinker_info ")) << r.out;

    // Unmounting removes both directories.
    EXPECT_TRUE(has(r.out, "ext4s: p1 umount 0\r\n")) << r.out;
    // -2 is ENOENT: the volume's directory is gone.
    EXPECT_TRUE(has(r.out, "ext4s: after p1 sys -2\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4s: after p1 proc -2\r\n")) << r.out;
    // The line ends right after "features", so p2 has to be unmounted by then as well.
    EXPECT_TRUE(has(r.out, "ext4s: ext4 dirs after features\r\n")) << r.out;

    // The error is on the volume after the run.
    ASSERT_TRUE(ei::extract_partition(disk, starts[0], 16384ull << 10, dir + "/p1.after"));
    std::string h = ei::command_output("dumpe2fs -h " + dir + "/p1.after");
    EXPECT_EQ(ei::field(h, "FS Error count"), "1") << h;
    EXPECT_EQ(ei::field(h, "First error function"), "trigger_test_error") << h;
}

} // namespace
