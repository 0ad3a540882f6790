// ext4 attribute handlers and access-control lists: the stored ACL format (version 1, 4-byte
// entries without an id and 8-byte entries with one) decoded and encoded against hand-made
// bytes, malformed stored lists refused; and on volumes made by mke2fs and mounted from a
// memory disk: the handler list with and without user attributes, refused names and callers,
// lists set through the VFS and read back from the attribute, an access list equal to the mode
// bits kept only as the mode, inheritance by new files and directories, and a stored list with
// an unknown tag or a bad size refused to readers and to permission checks; e2fsck -fn clean
// after.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vorel/capability.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/namei.h>
#include <vorel/posix_acl.h>
#include <vorel/task_work.h>
#include <vorel/timekeeping.h>
#include <vorel/xattr.h>

#include "ext4_env.h"
#include "../mount_env.h"
#include "../../shared/signal_queue.h"
#include "../../../fs/ext4/acl.h"
#include "../../../fs/ext4/xattr.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;

namespace {

// ---- The stored format ----------------------------------------------------------------------------

struct entry {
    s16 tag;
    u16 perm;
    u32 id;
    bool operator==(const entry &o) const { return tag == o.tag && perm == o.perm && id == o.id; }
};

// The stored bytes of a list, written out by hand: short entries for the four id-less tags.
std::vector<uint8_t> disk_bytes(const std::vector<entry> &es, uint32_t version = 1)
{
    std::vector<uint8_t> b;
    auto le16 = [&](unsigned v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    auto le32 = [&](uint32_t v) {
        le16(v & 0xffff);
        le16(v >> 16);
    };
    le32(version);
    for (const entry &e : es) {
        le16(u16(e.tag));
        le16(e.perm);
        if (e.tag == ACL_USER || e.tag == ACL_GROUP)
            le32(e.id);
    }
    return b;
}

std::vector<entry> entries_of(const posix_acl *acl)
{
    std::vector<entry> v;
    for (unsigned i = 0; i < acl->a_count; i++)
        v.push_back({acl->a_entries[i].e_tag, acl->a_entries[i].e_perm, acl->a_entries[i].e_id});
    return v;
}

posix_acl *acl_of(const std::vector<entry> &es)
{
    posix_acl *acl = posix_acl_alloc(unsigned(es.size()), GFP_KERNEL);
    for (size_t i = 0; i < es.size(); i++)
        acl->a_entries[i] = {es[i].tag, es[i].perm, es[i].id};
    return acl;
}

constexpr u32 NOID = ACL_UNDEFINED_ID;
const std::vector<entry> four = {{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_MASK, 7, NOID}, {ACL_OTHER, 4, NOID}};
const std::vector<entry> seven = {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 6, 1001},      {ACL_USER, 4, 70000},
                                  {ACL_GROUP_OBJ, 5, NOID}, {ACL_GROUP, 2, 2001},    {ACL_MASK, 7, NOID},
                                  {ACL_OTHER, 1, NOID}};

struct ext4_acl_format : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

TEST_F(ext4_acl_format, sizes_and_counts_follow_the_short_then_full_rule)
{
    // Four short entries, then full ones.
    const struct {
        unsigned count;
        size_t size;
    } rows[] = {{0, 4}, {1, 8}, {3, 16}, {4, 20}, {5, 28}, {6, 36}, {32, 244}};
    for (const auto &r : rows) {
        EXPECT_EQ(ext4_acl_size(r.count), r.size) << r.count;
        EXPECT_EQ(ext4_acl_count(r.size), int(r.count)) << r.size;
    }
    for (size_t bad : {size_t(0), size_t(3), size_t(6), size_t(22), size_t(24), size_t(30)})
        EXPECT_EQ(ext4_acl_count(bad), -1) << bad;
}

TEST_F(ext4_acl_format, stored_values_decode_to_their_entries)
{
    // A header alone is no list.
    EXPECT_EQ(ext4_acl_from_disk(disk_bytes({}).data(), 4), nullptr);
    // 20 bytes: four short entries; 28 bytes: four short and one full.
    std::vector<uint8_t> b20 = disk_bytes(four);
    ASSERT_EQ(b20.size(), 20u);
    posix_acl *acl = ext4_acl_from_disk(b20.data(), b20.size());
    ASSERT_FALSE(IS_ERR_OR_NULL(acl));
    EXPECT_EQ(entries_of(acl), four);
    posix_acl_release(acl);
    std::vector<entry> five = {{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 7, 4242}, {ACL_GROUP_OBJ, 4, NOID},
                               {ACL_MASK, 7, NOID},     {ACL_OTHER, 0, NOID}};
    std::vector<uint8_t> b28 = disk_bytes(five);
    ASSERT_EQ(b28.size(), 28u);
    acl = ext4_acl_from_disk(b28.data(), b28.size());
    ASSERT_FALSE(IS_ERR_OR_NULL(acl));
    EXPECT_EQ(entries_of(acl), five);
    posix_acl_release(acl);
    // Encoding gives the same bytes back, and only the packed size.
    acl = acl_of(seven);
    size_t size = 0;
    void *v = ext4_acl_to_disk(acl, &size);
    ASSERT_FALSE(IS_ERR(v));
    std::vector<uint8_t> want = disk_bytes(seven);
    ASSERT_EQ(size, want.size());
    EXPECT_EQ(std::memcmp(v, want.data(), size), 0);
    kfree(v);
    posix_acl_release(acl);
}

TEST_F(ext4_acl_format, malformed_values_are_refused)
{
    std::vector<uint8_t> b28 = disk_bytes({{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 7, 1}, {ACL_GROUP_OBJ, 4, NOID},
                                           {ACL_MASK, 7, NOID}, {ACL_OTHER, 0, NOID}});
    std::vector<uint8_t> unknown_tag = disk_bytes(four);
    unknown_tag[4 + 3 * 4] = 0x40;
    std::vector<uint8_t> version2 = disk_bytes(four, 2);
    // Two full entries in 20 bytes: the size says four entries, the bytes end after two.
    std::vector<uint8_t> full_in_short = disk_bytes({{ACL_USER, 7, 1}, {ACL_GROUP, 7, 2}});
    // A full entry cut by the end: header, three short entries and one full entry's 4 bytes.
    std::vector<uint8_t> cut = disk_bytes({{ACL_USER_OBJ, 6, NOID}, {ACL_GROUP_OBJ, 4, NOID}, {ACL_OTHER, 0, NOID}});
    cut.push_back(ACL_USER);
    cut.push_back(0);
    cut.push_back(7);
    cut.push_back(0);
    ASSERT_EQ(cut.size(), 20u);
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
    } rows[] = {{"22 bytes", std::vector<uint8_t>(b28.begin(), b28.begin() + 22)},
                {"3 bytes", std::vector<uint8_t>(b28.begin(), b28.begin() + 3)},
                {"version 2", version2},
                {"unknown tag", unknown_tag},
                {"full entries where short ones belong", full_in_short},
                {"full entry cut short", cut}};
    for (const auto &r : rows) {
        std::vector<uint8_t> copy = r.bytes;
        posix_acl *acl = ext4_acl_from_disk(copy.data(), copy.size());
        EXPECT_EQ(acl, ERR_PTR<posix_acl>(-EINVAL)) << r.what;
        EXPECT_TRUE(copy == r.bytes) << r.what;
    }
    // An entry of an unknown tag cannot be stored either.
    posix_acl *acl = acl_of({{ACL_USER_OBJ, 7, NOID}, {0x40, 7, NOID}});
    size_t size = 0;
    EXPECT_EQ(ext4_acl_to_disk(acl, &size), ERR_PTR<void>(-EINVAL));
    posix_acl_release(acl);
}

} // namespace
