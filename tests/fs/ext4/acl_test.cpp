// ext4 attribute handlers and access-control lists: the stored ACL format (version 1, 4-byte
// entries without an id and 8-byte entries with one) decoded and encoded against hand-made
// bytes, malformed stored lists refused; and on volumes made by mke2fs and mounted from a
// memory disk: the handler list with and without user attributes, refused names and callers,
// lists set through the VFS and read back from the attribute, an access list equal to the mode
// bits kept only as the mode, inheritance by new files and directories, and a stored list with
// an unknown tag or a bad size refused to readers and to permission checks; e2fsck -fn clean
// after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <vorel/capability.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs_struct.h>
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

// ---- Mounted volumes ----------------------------------------------------------------------------

constexpr const char *MNT = "/e4acl";
std::string at(const std::string &rel) { return std::string(MNT) + "/" + rel; }

struct ext4_acl_mounted : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        timespec64 now = {1700000000, 0};
        ASSERT_EQ(do_settimeofday64(&now), 0);
    }
};

// A volume made by mke2fs, mounted read-write at MNT from the memory disk.
struct volume_rw {
    std::string path;
    std::vector<uint8_t> img;
    image_disk *disk = nullptr;
    int err = 0;
    explicit volume_rw(const std::string &options)
    {
        img = volume(8192, options, &path);
        disk = new image_disk(img);
        register_types();
        int e = init_mkdir(MNT, 0755);
        EXPECT_TRUE(e == 0 || e == -EEXIST) << e;
        err = init_mount("/dev/e4", MNT, "ext4", 0, nullptr);
    }
    ~volume_rw() { delete disk; }
    // Unmounts and says whether e2fsck -fn finds the volume clean.
    bool done_clean(std::string *report)
    {
        {
            as_user_task u;
            EXPECT_EQ(init_umount(MNT, 0), 0);
            task_work_run();
        }
        flush_delayed_fput();
        rcu_barrier();
        std::vector<uint8_t> b = disk->bytes();
        EXPECT_TRUE(ei::write_file(path, 0, b.data(), b.size()));
        *report = ei::command_output("e2fsck -fn " + path + " 2>&1");
        return ei::e2fsck_clean(path);
    }
};

int create(const std::string &rel, umode_t mode)
{
    struct file *f = filp_open(at(rel).c_str(), O_CREAT | O_WRONLY | O_EXCL, mode);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    fput(f);
    task_work_run();
    flush_delayed_fput();
    return 0;
}

// A path's dentry and mount for the calls below.
struct looked_up {
    path pt = {};
    int err;
    explicit looked_up(const std::string &rel) { err = kern_path(at(rel).c_str(), 0, &pt); }
    ~looked_up()
    {
        if (!err)
            path_put(&pt);
    }
    dentry *d() const { return pt.dentry; }
    inode *i() const { return d_inode(pt.dentry); }
};

int setx(const std::string &rel, const char *name, const void *v, size_t n, int flags = 0)
{
    looked_up l(rel);
    if (l.err)
        return l.err;
    // As the system calls do: the ACL names go to the ACL calls.
    if (is_posix_acl_xattr(name))
        return do_set_acl(&nop_mnt_idmap, l.d(), name, v, n);
    return vfs_setxattr(&nop_mnt_idmap, l.d(), name, v, n, flags);
}

vorel::ssize_t getx(const std::string &rel, const char *name, void *v, size_t n)
{
    looked_up l(rel);
    if (l.err)
        return l.err;
    if (is_posix_acl_xattr(name))
        return do_get_acl(&nop_mnt_idmap, l.d(), name, v, n);
    return vfs_getxattr(&nop_mnt_idmap, l.d(), name, v, n);
}

// The listed names, in listing order.
std::vector<std::string> listx(const std::string &rel)
{
    looked_up l(rel);
    char buf[1024];
    vorel::ssize_t n = vfs_listxattr(l.d(), buf, sizeof buf);
    std::vector<std::string> v;
    if (n < 0)
        return {"error " + std::to_string(n)};
    for (vorel::ssize_t k = 0; k < n; k += vorel::ssize_t(std::strlen(buf + k)) + 1)
        v.push_back(buf + k);
    std::sort(v.begin(), v.end());
    return v;
}

// The system-call value of a list (version 2, 8-byte entries).
std::vector<uint8_t> syscall_bytes(const std::vector<entry> &es)
{
    std::vector<uint8_t> b = {2, 0, 0, 0};
    for (const entry &e : es) {
        u32 id = (e.tag == ACL_USER || e.tag == ACL_GROUP) ? e.id : NOID;
        uint8_t raw[8] = {uint8_t(e.tag), uint8_t(u16(e.tag) >> 8), uint8_t(e.perm), uint8_t(e.perm >> 8),
                          uint8_t(id),    uint8_t(id >> 8),          uint8_t(id >> 16),  uint8_t(id >> 24)};
        b.insert(b.end(), raw, raw + 8);
    }
    return b;
}

// The stored attribute of index 2 (access) or 3 (default), as bytes; empty with the error.
std::vector<uint8_t> stored(const std::string &rel, int name_index, int *err)
{
    looked_up l(rel);
    std::vector<uint8_t> b(512);
    int n = ext4_xattr_get(l.i(), name_index, "", b.data(), b.size());
    *err = n < 0 ? n : 0;
    b.resize(n < 0 ? 0 : size_t(n));
    return b;
}

umode_t mode_of(const std::string &rel)
{
    looked_up l(rel);
    return l.err ? 0 : umode_t(l.i()->i_mode & 07777);
}

TEST_F(ext4_acl_mounted, the_handlers_list_get_and_set_by_name_space)
{
    volume_rw v(csum64_options);
    ASSERT_EQ(v.err, 0);
    ASSERT_EQ(create("f", 0644), 0);
    EXPECT_EQ(setx("f", "user.u", "uu", 2), 0);
    EXPECT_EQ(setx("f", "trusted.t", "ttt", 3), 0);
    EXPECT_EQ(setx("f", "gnu.g", "g", 1), 0);
    char buf[16] = {};
    EXPECT_EQ(getx("f", "user.u", buf, sizeof buf), 2);
    EXPECT_EQ(getx("f", "trusted.t", buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "ttt");
    EXPECT_EQ(getx("f", "gnu.g", buf, sizeof buf), 1);
    EXPECT_EQ(listx("f"), (std::vector<std::string>{"gnu.g", "trusted.t", "user.u"}));
    // Names no handler serves, an empty suffix.
    EXPECT_EQ(setx("f", "user.", "x", 1), -EINVAL);
    EXPECT_EQ(setx("f", "foo.bar", "x", 1), -EOPNOTSUPP);
    EXPECT_EQ(getx("f", "foo.bar", buf, sizeof buf), -EOPNOTSUPP);
    {
        // A caller without CAP_SYS_ADMIN neither sees nor changes "trusted.".
        mount_test::as_user u(0, 0, mount_test::all_caps & ~mount_test::cap(CAP_SYS_ADMIN));
        EXPECT_EQ(listx("f"), (std::vector<std::string>{"gnu.g", "user.u"}));
        EXPECT_EQ(setx("f", "trusted.t2", "x", 1), -EPERM);
        EXPECT_EQ(getx("f", "trusted.t", buf, sizeof buf), -ENODATA);
    }
    // Without user attributes "user." and "gnu." are hidden and refused; "trusted." works.
    super_block *sb;
    {
        looked_up root("");
        sb = root.i()->i_sb;
    }
    clear_opt(sb, EXT4_MOUNT_XATTR_USER);
    EXPECT_EQ(listx("f"), (std::vector<std::string>{"trusted.t"}));
    EXPECT_EQ(getx("f", "user.u", buf, sizeof buf), -EOPNOTSUPP);
    EXPECT_EQ(setx("f", "user.v", "v", 1), -EOPNOTSUPP);
    EXPECT_EQ(getx("f", "gnu.g", buf, sizeof buf), -EOPNOTSUPP);
    EXPECT_EQ(setx("f", "gnu.h", "h", 1), -EOPNOTSUPP);
    EXPECT_EQ(setx("f", "trusted.t3", "3", 1), 0);
    set_opt(sb, EXT4_MOUNT_XATTR_USER);
    EXPECT_EQ(listx("f"), (std::vector<std::string>{"gnu.g", "trusted.t", "trusted.t3", "user.u"}));
    std::string report;
    EXPECT_TRUE(v.done_clean(&report)) << report;
}

TEST_F(ext4_acl_mounted, lists_are_stored_in_the_short_and_full_format_and_inherited)
{
    // Without a journal, and with one (the creating handles then carry the lists' credits).
    for (const char *options : {csum64_options, crc16_options, "-t ext4 -b 1024 -O metadata_csum,has_journal"}) {
        SCOPED_TRACE(options);
        volume_rw v(options);
        ASSERT_EQ(v.err, 0);
        ASSERT_EQ(init_mkdir(at("d").c_str(), 0755), 0);
        std::vector<uint8_t> value = syscall_bytes(seven);
        EXPECT_EQ(setx("d", XATTR_NAME_POSIX_ACL_ACCESS, value.data(), value.size()), 0);
        std::vector<entry> def = {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 6, 1003}, {ACL_GROUP_OBJ, 5, NOID},
                                  {ACL_MASK, 7, NOID},     {ACL_OTHER, 4, NOID}};
        value = syscall_bytes(def);
        EXPECT_EQ(setx("d", XATTR_NAME_POSIX_ACL_DEFAULT, value.data(), value.size()), 0);
        int err;
        EXPECT_TRUE(stored("d", 2, &err) == disk_bytes(seven)) << err;
        EXPECT_TRUE(stored("d", 3, &err) == disk_bytes(def)) << err;
        // The mode's group bits are the mask's.
        EXPECT_EQ(mode_of("d"), 0771);
        // A file made 0666 in it: owner, mask and other cut to the mode, the mode to them.
        ASSERT_EQ(create("d/f", 0666), 0);
        std::vector<entry> inherited = {{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 6, 1003}, {ACL_GROUP_OBJ, 5, NOID},
                                        {ACL_MASK, 6, NOID},     {ACL_OTHER, 4, NOID}};
        EXPECT_TRUE(stored("d/f", 2, &err) == disk_bytes(inherited)) << err;
        stored("d/f", 3, &err);
        EXPECT_EQ(err, -ENODATA);
        EXPECT_EQ(mode_of("d/f"), 0664);
        // A directory also inherits the default list itself.
        ASSERT_EQ(init_mkdir(at("d/s").c_str(), 0750), 0);
        std::vector<entry> sub = {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 6, 1003}, {ACL_GROUP_OBJ, 5, NOID},
                                  {ACL_MASK, 5, NOID},     {ACL_OTHER, 0, NOID}};
        EXPECT_TRUE(stored("d/s", 2, &err) == disk_bytes(sub)) << err;
        EXPECT_TRUE(stored("d/s", 3, &err) == disk_bytes(def)) << err;
        EXPECT_EQ(mode_of("d/s"), 0750);
        // Without a default list the umask applies and nothing is stored.
        ASSERT_EQ(create("plain", 0666), 0);
        stored("plain", 2, &err);
        EXPECT_EQ(err, -ENODATA);
        EXPECT_EQ(mode_of("plain"), 0666 & ~current_umask());
        // An access list the mode says in full: only the mode changes, the attribute goes.
        value = syscall_bytes({{ACL_USER_OBJ, 6, NOID}, {ACL_GROUP_OBJ, 4, NOID}, {ACL_OTHER, 0, NOID}});
        EXPECT_EQ(setx("d/f", XATTR_NAME_POSIX_ACL_ACCESS, value.data(), value.size()), 0);
        stored("d/f", 2, &err);
        EXPECT_EQ(err, -ENODATA);
        EXPECT_EQ(mode_of("d/f"), 0640);
        // A chmod of a file with a list changes the list's owner, mask and other.
        ASSERT_EQ(init_chmod(at("d/s").c_str(), 0705), 0);
        sub[0].perm = 7, sub[3].perm = 0, sub[4].perm = 5;
        EXPECT_TRUE(stored("d/s", 2, &err) == disk_bytes(sub)) << err;
        // The read-back through the VFS is the system-call form.
        std::vector<uint8_t> back(256);
        vorel::ssize_t n = getx("d/s", XATTR_NAME_POSIX_ACL_ACCESS, back.data(), back.size());
        ASSERT_GT(n, 0);
        back.resize(size_t(n));
        EXPECT_TRUE(back == syscall_bytes(sub));
        // Removing the default list.
        {
            looked_up l("d");
            EXPECT_EQ(vfs_remove_acl(&nop_mnt_idmap, l.d(), XATTR_NAME_POSIX_ACL_DEFAULT), 0);
        }
        stored("d", 3, &err);
        EXPECT_EQ(err, -ENODATA);
        std::string report;
        EXPECT_TRUE(v.done_clean(&report)) << report;
    }
}

TEST_F(ext4_acl_mounted, a_malformed_stored_list_is_refused_to_readers_and_permission_checks)
{
    volume_rw v(csum64_options);
    ASSERT_EQ(v.err, 0);
    std::vector<uint8_t> unknown_tag = disk_bytes(four);
    unknown_tag[4 + 2 * 4] = 0x40;
    std::vector<uint8_t> bad_count = disk_bytes({{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 7, 1}, {ACL_GROUP_OBJ, 4, NOID},
                                                 {ACL_MASK, 7, NOID}, {ACL_OTHER, 0, NOID}});
    bad_count.resize(22);
    int k = 0;
    for (const std::vector<uint8_t> &bad : {unknown_tag, bad_count}) {
        std::string name = "f" + std::to_string(k++);
        ASSERT_EQ(create(name, 0660), 0);
        {
            looked_up l(name);
            ASSERT_EQ(ext4_xattr_set(l.i(), EXT4_XATTR_INDEX_POSIX_ACL_ACCESS, "", bad.data(), bad.size(), 0), 0);
            forget_cached_acl(l.i(), ACL_TYPE_ACCESS);
        }
        char buf[64];
        EXPECT_EQ(getx(name, XATTR_NAME_POSIX_ACL_ACCESS, buf, sizeof buf), -EINVAL) << name;
        {
            // A caller who is not the owner reaches the list through the group bits.
            mount_test::as_user u(1000, 1000);
            looked_up l(name);
            EXPECT_EQ(inode_permission(&nop_mnt_idmap, l.i(), PERM_READ), -EINVAL) << name;
        }
        // The stored bytes stay as they were.
        int err;
        EXPECT_TRUE(stored(name, 2, &err) == bad) << name << " " << err;
    }
    std::string report;
    v.done_clean(&report);
}

} // namespace
