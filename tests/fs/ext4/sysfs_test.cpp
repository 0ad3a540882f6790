// The sysfs attributes of a mounted ext4 volume, read and written through the kobject's
// operations: the values at mount, the write rules of each kind (good values, text, negatives,
// values past the bounds leave the setting unchanged) and the error trigger's empty writes.
#include <gtest/gtest.h>

#include <cstring>

#include <vorel/proc_fs.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;

namespace {

struct ext4_sysfs : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// Finds an attribute by name in the default groups of the kobject's type, taking the first match.
// Both lists end at a null pointer, and a type without groups or a group without attributes is
// skipped, so an unknown name gives null, which show and store turn into a test failure.
sysfs_attribute *attr_of(kobject *kobj, const char *name)
{
    for (const attribute_group *const *g = kobj->ktype->default_groups; g && *g; g++)
        for (sysfs_attribute **a = (*g)->attrs; a && *a; a++)
            if (!std::strcmp((*a)->name, name))
                return *a;
    return nullptr;
}

// Returns exactly the bytes the operation reports, or a string such as "err -22" for a negative
// result, so a failed read shows up in the comparison. An unknown name gives "", the same text an
// empty attribute has; only the EXPECT_NE tells them apart.
std::string show(super_block *sb, const char *name)
{
    kobject *kobj = &EXT4_SB(sb)->s_kobj;
    sysfs_attribute *a = attr_of(kobj, name);
    EXPECT_NE(a, nullptr) << name;
    if (!a)
        return "";
    // sysfs hands show a whole page.
    alignas(4096) static char buf[4096];
    // The buffer is static and shared by all calls, so the previous attribute's text is wiped
    // first.
    std::memset(buf, 0, sizeof buf);
    vorel::ssize_t n = kobj->ktype->sysfs_ops->show(kobj, a, buf);
    return n < 0 ? "err " + std::to_string(n) : std::string(buf, size_t(n));
}

// The count passed on leaves out the terminating null, though c_str() still places one after the
// text.
vorel::ssize_t store(super_block *sb, const char *name, const std::string &text)
{
    kobject *kobj = &EXT4_SB(sb)->s_kobj;
    sysfs_attribute *a = attr_of(kobj, name);
    EXPECT_NE(a, nullptr) << name;
    return a ? kobj->ktype->sysfs_ops->store(kobj, a, text.c_str(), text.size()) : -1;
}

TEST_F(ext4_sysfs, attributes_show_and_store_by_their_rules)
{
    image_disk disk(volume(8192, "-t ext4 -b 1024 -O ^has_journal"));
    ext4_mount m = mount_volume("ext4");
    ASSERT_EQ(m.err(), 0) << m.log;
    super_block *sb = m.sb();
    ext4_sb_info *sbi = EXT4_SB(sb);
    EXPECT_STREQ(kobject_name(&sbi->s_kobj), "e4");

    EXPECT_EQ(show(sb, "max_writeback_mb_bump"), "128\n");
    EXPECT_EQ(show(sb, "inode_readahead_blks"), "32\n");
    EXPECT_EQ(show(sb, "journal_task"), "<none>\n");
    EXPECT_EQ(show(sb, "err_report_sec"), "86400\n");
    EXPECT_EQ(show(sb, "trigger_fs_error"), "");
    EXPECT_EQ(show(sb, "first_error_func"), "\n");
    EXPECT_EQ(show(sb, "errors_count"), "0\n");
    // 2% of the 8192 clusters.
    EXPECT_EQ(show(sb, "reserved_clusters"), "163\n");

    struct row {
        const char *name, *text;
        vorel::ssize_t ret; // 0: the text's length
        const char *after;
    };
    // The rows share one mount, so order matters: a refused write must still show what the last
    // accepted one left. "3" is refused and reads back "0" from the row before it; where the first
    // row of a name is refused, as with mb_group_prealloc, its text is the value at mount.
    const row rows[] = {
        {"inode_readahead_blks", "0", 0, "0\n"},
        {"inode_readahead_blks", "3", -EINVAL, "0\n"},
        {"inode_readahead_blks", "  1024\n", 0, "1024\n"},
        {"inode_readahead_blks", "1073741824", 0, "1073741824\n"},
        {"inode_readahead_blks", "2147483648", -EINVAL, "1073741824\n"},
        {"inode_readahead_blks", "-8", -EINVAL, "1073741824\n"},
        {"inode_readahead_blks", "eight", -EINVAL, "1073741824\n"},
        {"err_report_sec", "31536001", -EINVAL, "86400\n"},
        {"err_report_sec", "31536000", 0, "31536000\n"},
        {"err_report_sec", "0", 0, "0\n"},
        {"err_report_sec", "-1", -EINVAL, "0\n"},
        {"err_report_sec", "60", 0, "60\n"},
        {"reserved_clusters", "8192", -EINVAL, "163\n"},
        {"reserved_clusters", "-1", -EINVAL, "163\n"},
        {"reserved_clusters", "8191", 0, "8191\n"},
        {"reserved_clusters", "12", 0, "12\n"},
        {"mb_group_prealloc", "8193", -EINVAL, "512\n"},
        {"mb_group_prealloc", "8192", 0, "8192\n"},
        {"mb_best_avail_max_trim_order", "65", -EINVAL, "3\n"},
        {"mb_best_avail_max_trim_order", "0", 0, "0\n"},
        {"msg_ratelimit_burst", "2147483648", -EINVAL, "10\n"},
        {"msg_ratelimit_burst", "2147483647", 0, "2147483647\n"},
        {"err_ratelimit_interval_ms", "-5", -EINVAL, "5000\n"},
        {"inode_goal", "4294967296", -ERANGE, "0\n"},
        {"inode_goal", "4294967295", 0, "4294967295\n"},
        {"inode_goal", "0x10", 0, "16\n"},
        {"mb_stats", "1 2", -EINVAL, "0\n"},
        {"last_trim_minblks", "", -EINVAL, "0\n"},
        {"sb_update_sec", "7\n", 0, "7\n"},
        // Read-only kinds take nothing.
        {"lifetime_write_kbytes", "5", 0, nullptr},
        {"journal_task", "5", 0, "<none>\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " <- \"" + r.text + "\"");
        // An accepted write returns its whole length, blanks and newline included: "  1024\n"
        // gives 7.
        vorel::ssize_t want = r.ret ? r.ret : vorel::ssize_t(std::strlen(r.text));
        // A ret of 0 stands for the length, so a row can't ask for a plain 0; these two names get
        // it here instead of the 1 that "5" would give.
        if (!std::strcmp(r.name, "lifetime_write_kbytes") || !std::strcmp(r.name, "journal_task"))
            want = 0;
        EXPECT_EQ(store(sb, r.name, r.text), want);
        // A null text skips the read-back.
        if (r.after)
            EXPECT_EQ(show(sb, r.name), r.after);
    }
    // The fields themselves must hold the last accepted values, so the check doesn't rest on show
    // alone.
    EXPECT_EQ(sbi->s_inode_readahead_blks, 1u << 30);
    EXPECT_EQ(atomic64_read(&sbi->s_resv_clusters), 12);
    EXPECT_EQ(sbi->s_msg_ratelimit_state.burst, 2147483647);
    EXPECT_EQ(sbi->s_err_report_sec, 60u);

    // The error trigger: an empty write and a newline report nothing.
    test_log::clear();
    EXPECT_EQ(store(sb, "trigger_fs_error", ""), 0);
    EXPECT_EQ(store(sb, "trigger_fs_error", "\n"), 1);
    EXPECT_EQ(test_log::plain().find("EXT4-fs error"), std::string::npos) << test_log::plain();

    unmount_volume(m);
}

} // namespace
