// Extended attributes through the system calls of a hosted task: the name spaces' rules and
// the name checks as a table, value sizes and the create and replace flags, the *at forms'
// argument record, at-flags and descriptor targets, the store's limits and its listing during
// resizes, delegation breaks, change events, and bad input that leaves every attribute and
// counter as it was.
#include <algorithm>

#include "lease_env.h"
#include "xattr_env.h"

using namespace xattr_test;

namespace {

struct xattr_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

std::string name_of_length(size_t len) { return "user." + std::string(len - 5, 'n'); }

} // namespace

// Which name spaces each caller and file type reach, and which names are refused.
TEST_F(xattr_t, names_and_permissions_table)
{
    files_test::run([] {
        xtree s;
        s.file(s.R, "f");
        s.file(s.R, "fifo", S_IFIFO | 0666);
        dentry *sticky = s.file(s.R, "sticky", S_IFDIR | 01777);
        dentry *bad = s.file(s.R, "bad");
        ASSERT_EQ(set("sticky", "user.mine", "v"), 0);
        ASSERT_EQ(set("f", "trusted.t", "secret"), 0);
        (void)sticky;

        struct row {
            const char *what;
            bool privileged;
            const char *op; // "set" or "get"
            const char *path;
            std::string name;
            long want;
        } rows[] = {
            {"bare user prefix", true, "set", "f", "user.", -EINVAL},
            {"bare trusted prefix", true, "set", "f", "trusted.", -EINVAL},
            {"user name on a FIFO: write", true, "set", "fifo", "user.a", -EPERM},
            {"user name on a FIFO: read", true, "get", "fifo", "user.a", -ENODATA},
            {"sticky directory, other user: write", false, "set", "sticky", "user.mine", -EPERM},
            {"sticky directory, other user: read", false, "get", "sticky", "user.mine", 1},
            {"trusted read unprivileged", false, "get", "f", "trusted.t", -ENODATA},
            {"trusted write unprivileged", false, "set", "f", "trusted.t", -EPERM},
            {"trusted read privileged", true, "get", "f", "trusted.t", 6},
            {"security write unprivileged", false, "set", "f", "security.x", -EPERM},
            {"unknown prefix", true, "set", "f", "other.x", -EOPNOTSUPP},
            {"unknown prefix read", true, "get", "f", "other.x", -EOPNOTSUPP},
            {"system name without a handler", true, "set", "f", "system.x", -EOPNOTSUPP},
            {"255-byte name", true, "set", "f", name_of_length(255), 0},
            {"256-byte name", true, "set", "f", name_of_length(256), -ERANGE},
            {"256-byte name read", true, "get", "f", name_of_length(256), -ERANGE},
            {"empty name", true, "set", "f", "", -ERANGE},
            {"empty name read", true, "get", "f", "", -ERANGE},
            {"bad inode write", true, "set", "bad", "trusted.x", -EIO},
            {"bad inode read", true, "get", "bad", "user.x", -EIO},
        };
        make_bad_inode(bad->d_inode);
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            long got;
            {
                as_user u(r.privileged ? 0 : 1000, r.privileged ? 0 : 1000, r.privileged ? ~kernel_cap_t(0) : 0);
                got = r.op == std::string("set") ? set(r.path, r.name, "v") : get(r.path, r.name).ret;
            }
            EXPECT_EQ(got, r.want);
        }
        EXPECT_EQ(get("f", name_of_length(255)).value, "v");

        // Listing hides trusted names from an unprivileged caller only.
        {
            as_user u(1000, 1000, 0);
            listed l = list("f");
            EXPECT_EQ(std::count(l.names.begin(), l.names.end(), "trusted.t"), 0);
            EXPECT_EQ(std::count(l.names.begin(), l.names.end(), name_of_length(255)), 1);
        }
        listed l = list("f");
        EXPECT_EQ(std::count(l.names.begin(), l.names.end(), "trusted.t"), 1);
        EXPECT_EQ(xattr_supports_user_prefix(s.R->d_inode), 0);
        EXPECT_EQ(xattr_supports_user_prefix(bad->d_inode), -EIO);
    });
}

// Sizes of values and lists, and the create-only and replace-only flags.
TEST_F(xattr_t, values_sizes_and_flags)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");

        // An empty value is an attribute, not a removal.
        ASSERT_EQ(set("f", "user.empty", ""), 0);
        EXPECT_EQ(get_len("f", "user.empty"), 0);
        EXPECT_EQ(get("f", "user.empty").ret, 0);
        EXPECT_EQ(list("f").names, std::vector<std::string>{"user.empty"});

        ASSERT_EQ(set("f", "user.v", "hello"), 0);
        EXPECT_EQ(get_len("f", "user.v"), 5);
        EXPECT_EQ(get("f", "user.v", 4).ret, -ERANGE);
        EXPECT_EQ(get("f", "user.v", 5).value, "hello");
        EXPECT_EQ(get("f", "user.none").ret, -ENODATA);

        // A list buffer too short, and its size query.
        long needed = ksys_listxattrat(AT_FDCWD, ustr("f"), 0, nullptr, 0);
        EXPECT_EQ(needed, long(sizeof("user.empty") + sizeof("user.v")));
        EXPECT_EQ(list("f", size_t(needed - 1)).ret, -ERANGE);
        EXPECT_EQ(list("f", size_t(needed)).ret, needed);

        // The largest value fits; one byte more does not.
        std::string big(65536, 'b');
        EXPECT_EQ(set("f", "user.big", big), 0);
        EXPECT_EQ(get("f", "user.big").value, big);
        EXPECT_EQ(set("f", "user.bigger", big + "b"), -E2BIG);

        EXPECT_EQ(set("f", "user.v", "x", XATTR_CREATE_ONLY), -EEXIST);
        EXPECT_EQ(set("f", "user.missing", "x", XATTR_REPLACE_ONLY), -ENODATA);
        EXPECT_EQ(set("f", "user.v", "x", 4), -EINVAL);
        EXPECT_EQ(set("f", "user.v", "x", XATTR_CREATE_ONLY | XATTR_REPLACE_ONLY), -EEXIST);
        EXPECT_EQ(set("f", "user.v", "world", XATTR_REPLACE_ONLY), 0);
        EXPECT_EQ(set("f", "user.new", "n", XATTR_CREATE_ONLY), 0);
        EXPECT_EQ(get("f", "user.v").value, "world");

        EXPECT_EQ(remove("f", "user.v"), 0);
        EXPECT_EQ(remove("f", "user.v"), -ENODATA);
        EXPECT_EQ(get("f", "user.v").ret, -ENODATA);
        EXPECT_EQ(contents(f->d_inode).count("user.new"), 1u);
    });
}

// A name list longer than the largest buffer: -E2BIG for a request of that size.
TEST_F(xattr_t, a_list_longer_than_65536_bytes_is_too_big)
{
    files_test::run([] {
        xtree s;
        s.file(s.R, "f");
        unlimited = true;
        size_t total = 0;
        for (int k = 0; total <= 65536; k++) {
            std::string name = name_of_length(250) + std::to_string(k);
            ASSERT_EQ(set("f", name, ""), 0);
            total += name.size() + 1;
        }
        EXPECT_EQ(ksys_listxattrat(AT_FDCWD, ustr("f"), 0, nullptr, 0), long(total));
        EXPECT_EQ(list("f", 65536).ret, -E2BIG);
        EXPECT_EQ(list("f", 100000).ret, -E2BIG);
        EXPECT_EQ(list("f", 1000).ret, -ERANGE);
    });
}

// The *at calls: the argument record's sizes and tail, the get flags, the at-flags, and the
// descriptor targets.
TEST_F(xattr_t, at_forms_record_flags_and_descriptors)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        auto record = [](const void *value, u32 size, u32 flags, size_t total, size_t nonzero_at = 0) {
            std::string rec(total, '\0');
            xattr_call_args a = {u64(uintptr_t(value)), size, flags};
            std::memcpy(rec.data(), &a, std::min(total, sizeof a));
            if (nonzero_at)
                rec[nonzero_at] = 1;
            return static_cast<xattr_call_args *>(keep.take(rec.data(), rec.size()));
        };
        const void *val = ubytes("abc");
        const char *uf = ustr("f");
        EXPECT_EQ(ksys_setxattrat(AT_FDCWD, uf, 0, ustr("user.a"), record(val, 3, 0, 24), 24), 0);
        EXPECT_EQ(get("f", "user.a").value, "abc");
        EXPECT_EQ(ksys_setxattrat(AT_FDCWD, uf, 0, ustr("user.b"), record(val, 3, 0, 24, 23), 24), -E2BIG);
        EXPECT_EQ(ksys_setxattrat(AT_FDCWD, uf, 0, ustr("user.b"), record(val, 3, 0, 24), 15), -EINVAL);
        EXPECT_EQ(ksys_setxattrat(AT_FDCWD, uf, 0, ustr("user.b"), record(val, 3, 0, 4097), 4097), -E2BIG);
        EXPECT_EQ(ksys_setxattrat(AT_FDCWD, uf, 0, ustr("user.b"), record(val, 3, 0, 4096), 4096), 0);
        EXPECT_EQ(ksys_setxattrat(AT_FDCWD, uf, 0, ustr("user.a"), record(val, 1, XATTR_CREATE_ONLY, 16), 16),
                  -EEXIST);
        EXPECT_EQ(ksys_setxattrat(AT_FDCWD, uf, 0, ustr("user.a"), static_cast<xattr_call_args *>(test_user::unmapped()),
                                  16),
                  -EFAULT);

        void *out = ubuf(16);
        EXPECT_EQ(ksys_getxattrat(AT_FDCWD, uf, 0, ustr("user.a"), record(out, 16, 0, 16), 16), 3);
        EXPECT_EQ(test_user::read(out, 3), "abc");
        EXPECT_EQ(ksys_getxattrat(AT_FDCWD, uf, 0, ustr("user.a"), record(out, 16, 1, 16), 16), -EINVAL);
        EXPECT_EQ(ksys_getxattrat(AT_FDCWD, uf, 0, ustr("user.a"), record(out, 2, 0, 16), 16), -ERANGE);
        EXPECT_EQ(ksys_getxattrat(AT_FDCWD, uf, 0, ustr("user.a"), record(out, 16, 0, 32, 20), 32), -E2BIG);

        for (unsigned bad : {0x200u, 0x400u, 0x800u, 0x1u, 0x80000000u}) {
            SCOPED_TRACE(bad);
            EXPECT_EQ(ksys_setxattrat(AT_FDCWD, uf, bad, ustr("user.a"), record(val, 3, 0, 16), 16), -EINVAL);
            EXPECT_EQ(ksys_getxattrat(AT_FDCWD, uf, bad, ustr("user.a"), record(out, 16, 0, 16), 16), -EINVAL);
            EXPECT_EQ(ksys_listxattrat(AT_FDCWD, uf, bad, nullptr, 0), -EINVAL);
            EXPECT_EQ(ksys_removexattrat(AT_FDCWD, uf, bad, ustr("user.a")), -EINVAL);
        }

        // The descriptor forms act on the open file, a path-only one included.
        long fd = ksys_open(uf, O_RDONLY, 0);
        long pfd = ksys_open(uf, O_PATH_ONLY, 0);
        ASSERT_GE(fd, 0);
        ASSERT_GE(pfd, 0);
        for (long d : {fd, pfd}) {
            SCOPED_TRACE(d);
            EXPECT_EQ(ksys_setxattr(int(d), nullptr, AT_EMPTY_PATH_OK, ustr("user.fd"), ubytes("1"), 1, 0), 0);
            void *b = ubuf(8);
            EXPECT_EQ(ksys_getxattr(int(d), nullptr, AT_EMPTY_PATH_OK, ustr("user.fd"), b, 8), 1);
            EXPECT_GT(ksys_listxattrat(int(d), nullptr, AT_EMPTY_PATH_OK, nullptr, 0), 0);
            EXPECT_EQ(ksys_removexattrat(int(d), nullptr, AT_EMPTY_PATH_OK, ustr("user.fd")), 0);
            // An empty name with the flag: the descriptor's file too.
            EXPECT_EQ(ksys_setxattrat(int(d), ustr(""), AT_EMPTY_PATH_OK, ustr("user.e"), record(val, 1, 0, 16), 16), 0);
            EXPECT_EQ(ksys_removexattrat(int(d), ustr(""), AT_EMPTY_PATH_OK, ustr("user.e")), 0);
        }
        EXPECT_TRUE(contents(f->d_inode).count("user.a"));
        EXPECT_FALSE(contents(f->d_inode).count("user.fd"));

        // A directory descriptor with a name walks from it.
        long dfd = ksys_open(ustr("."), O_PATH_ONLY | O_DIRECTORY, 0);
        ASSERT_GE(dfd, 0);
        EXPECT_EQ(ksys_getxattr(int(dfd), ustr("f"), 0, ustr("user.a"), nullptr, 0), 3);

        // Without a name: list and remove take the descriptor, so the working directory's
        // stand-in is refused; set and get walk from it to the directory itself.
        EXPECT_EQ(ksys_listxattrat(AT_FDCWD, ustr(""), AT_EMPTY_PATH_OK, nullptr, 0), -EBADF);
        EXPECT_EQ(ksys_removexattrat(AT_FDCWD, ustr(""), AT_EMPTY_PATH_OK, ustr("user.a")), -EBADF);
        EXPECT_EQ(ksys_setxattr(AT_FDCWD, ustr(""), AT_EMPTY_PATH_OK, ustr("user.cwd"), ubytes("c"), 1, 0), 0);
        EXPECT_TRUE(contents(s.R->d_inode).count("user.cwd"));
        EXPECT_EQ(ksys_getxattr(AT_FDCWD, ustr(""), 0, ustr("user.cwd"), nullptr, 0), -ENOENT);
        EXPECT_EQ(ksys_getxattr(77, nullptr, AT_EMPTY_PATH_OK, ustr("user.a"), nullptr, 0), -EBADF);
        EXPECT_EQ(ksys_listxattrat(-1, nullptr, AT_EMPTY_PATH_OK, nullptr, 0), -EBADF);
        ksys_close(unsigned(fd));
        ksys_close(unsigned(pfd));
        ksys_close(unsigned(dfd));
        settle_fput();
    });
}

// The path forms follow a final symbolic link; the link forms act on the link itself.
TEST_F(xattr_t, link_forms_do_not_follow)
{
    files_test::run([] {
        xtree s;
        s.file(s.R, "f");
        dentry *l = s.add(s.R, "l", S_IFLNK | 0777, nullptr);
        static const inode_ops link_ops = {.lookup = nullptr, .get_link = [](dentry *, inode *, delayed_call *) {
            return "f";
        }};
        l->d_inode->i_op = &link_ops;
        EXPECT_EQ(set("l", "user.through", "1"), 0);
        EXPECT_EQ(get_len("f", "user.through"), 1);
        // User names are for files and directories: refused on the link itself.
        EXPECT_EQ(ksys_setxattr(AT_FDCWD, ustr("l"), AT_SYMLINK_NOFOLLOW, ustr("user.x"), ubytes("1"), 1, 0),
                  -EPERM);
        EXPECT_EQ(ksys_getxattr(AT_FDCWD, ustr("l"), AT_SYMLINK_NOFOLLOW, ustr("user.x"), nullptr, 0), -ENODATA);
        EXPECT_EQ(ksys_listxattrat(AT_FDCWD, ustr("l"), AT_SYMLINK_NOFOLLOW, nullptr, 0), 0);
    });
}

// The limited store: 128 attributes and 131072 value bytes; replacing counts once; a refused
// set leaves the counters as they were.
TEST_F(xattr_t, store_limits_table)
{
    files_test::run([] {
        xtree s;
        s.file(s.R, "f");
        s.file(s.R, "g");
        auto counts = [] { return std::pair(atomic_read(&limits.nr_xattrs), atomic_read(&limits.xattr_size)); };

        for (int k = 0; k < 127; k++)
            ASSERT_EQ(set("f", "user.n" + std::to_string(k), "ab"), 0) << k;
        EXPECT_EQ(counts(), std::pair(127, 254));
        // A replacement: the count stays, the bytes move by the difference.
        EXPECT_EQ(set("f", "user.n0", "abcde"), 0);
        EXPECT_EQ(counts(), std::pair(127, 257));
        EXPECT_EQ(set("f", "user.n0", "a"), 0);
        EXPECT_EQ(counts(), std::pair(127, 253));
        // Refused sets change nothing.
        EXPECT_EQ(set("f", "user.n1", "x", XATTR_CREATE_ONLY), -EEXIST);
        EXPECT_EQ(set("f", "user.zz", "x", XATTR_REPLACE_ONLY), -ENODATA);
        EXPECT_EQ(counts(), std::pair(127, 253));
        // The 128th fits, the 129th (on another inode of the same instance too) does not.
        EXPECT_EQ(set("f", "user.last", "x"), 0);
        EXPECT_EQ(counts(), std::pair(128, 254));
        EXPECT_EQ(set("f", "user.over", "x"), -ENOSPC);
        EXPECT_EQ(set("g", "user.over", "x"), -ENOSPC);
        EXPECT_EQ(counts(), std::pair(128, 254));
        // A removal gives the space back.
        EXPECT_EQ(remove("f", "user.last"), 0);
        EXPECT_EQ(counts(), std::pair(127, 253));
        EXPECT_EQ(get_len("f", "user.last"), -ENODATA);
    });
    files_test::run([] {
        xtree s;
        s.file(s.R, "f");
        std::string half(65536, 'h');
        EXPECT_EQ(set("f", "user.a", half), 0);
        EXPECT_EQ(set("f", "user.b", half), 0);
        EXPECT_EQ(atomic_read(&limits.xattr_size), 131072);
        EXPECT_EQ(set("f", "user.c", "1"), -ENOSPC);
        EXPECT_EQ(set("f", "user.c", ""), 0) << "an empty value takes no bytes";
        EXPECT_EQ(atomic_read(&limits.nr_xattrs), 3);
        EXPECT_EQ(atomic_read(&limits.xattr_size), 131072);
        EXPECT_EQ(get_len("f", "user.c"), 0);
    });
}

// Listing a store while its table grows and shrinks: every name once, whatever the table's
// state (a successor attached and not yet filled, a rehash run, a shrink).
TEST_F(xattr_t, listing_a_store_being_resized_lists_each_name_once)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        unlimited = true;
        std::set<std::string> want;
        auto check = [&](const char *when) {
            listed l = list("f");
            std::set<std::string> seen(l.names.begin(), l.names.end());
            EXPECT_EQ(seen.size(), l.names.size()) << when << ": a name listed twice";
            EXPECT_EQ(seen, want) << when;
        };
        for (int k = 0; k < 600; k++) {
            std::string name = "user.r" + std::to_string(k);
            ASSERT_EQ(set("f", name, "v"), 0);
            want.insert(name);
            if (k % 7 == 0)
                check("growing"); // before the rehash worker has run
            if (k % 97 == 0) {
                fs_test::settle();
                check("after a rehash");
            }
        }
        fs_test::settle();
        check("grown");
        for (int k = 0; k < 590; k++) {
            std::string name = "user.r" + std::to_string(k);
            ASSERT_EQ(remove("f", name), 0);
            want.erase(name);
            if (k % 13 == 0)
                check("shrinking");
            if (k % 101 == 0)
                fs_test::settle();
        }
        fs_test::settle();
        check("shrunk");
        EXPECT_EQ(contents(f->d_inode).size(), 10u);
    });
}

// The store's own calls: allocation of a record, lazy store creation, prepared records, and
// the space freed with the store.
TEST_F(xattr_t, store_calls)
{
    files_test::run([] {
        EXPECT_EQ(simple_xattr_alloc(nullptr, 5), nullptr);
        EXPECT_EQ(PTR_ERR(simple_xattr_alloc("x", size_t(-8))), -ENOMEM) << "an overflowing size";

        simple_xattrs *store = nullptr;
        EXPECT_EQ(simple_xattrs_lazy_alloc(&store, nullptr, 0), nullptr);
        EXPECT_EQ(PTR_ERR(simple_xattrs_lazy_alloc(&store, nullptr, XATTR_REPLACE_ONLY)), -ENODATA);
        simple_xattrs *x = simple_xattrs_lazy_alloc(&store, "", 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(x));
        EXPECT_EQ(store, x);
        EXPECT_EQ(simple_xattrs_lazy_alloc(&store, nullptr, XATTR_REPLACE_ONLY), x);

        simple_xattr *rec = simple_xattr_alloc("init", 4);
        ASSERT_FALSE(IS_ERR_OR_NULL(rec));
        rec->name = kstrdup("security.initial", GFP_KERNEL);
        EXPECT_EQ(simple_xattr_add(x, rec), 0);
        simple_xattr *dup = simple_xattr_alloc("again", 5);
        dup->name = kstrdup("security.initial", GFP_KERNEL);
        EXPECT_EQ(simple_xattr_add(x, dup), -EEXIST);
        simple_xattr_free(dup);
        char buf[8];
        EXPECT_EQ(simple_xattr_get(x, "security.initial", buf, sizeof buf), 4);
        EXPECT_EQ(std::string(buf, 4), "init");
        EXPECT_EQ(simple_xattr_get(x, "security.initial", buf, 3), -ERANGE);
        EXPECT_EQ(simple_xattr_get(x, "security.initial", nullptr, 0), 4);

        // set: removal of a missing name is nothing; of a present one hands the record back.
        EXPECT_EQ(simple_xattr_set(x, "user.none", nullptr, 0, 0), nullptr);
        EXPECT_EQ(simple_xattr_set(x, "user.k", "vv", 2, 0), nullptr);
        simple_xattr *old = simple_xattr_set(x, "user.k", nullptr, 0, XATTR_REPLACE_ONLY);
        ASSERT_FALSE(IS_ERR_OR_NULL(old));
        EXPECT_STREQ(old->name, "user.k");
        simple_xattr_free_rcu(old);
        EXPECT_EQ(simple_xattr_get(x, "user.k", nullptr, 0), -ENODATA);

        EXPECT_EQ(simple_xattr_space("user.k", 2), 40u + 6u + 2u);
        size_t freed = 99;
        simple_xattrs_free(x, &freed);
        EXPECT_EQ(freed, 40u + 16u + 4u); // "security.initial" is 16 bytes
        kfree(x);
    });
}

// Set and remove break delegations first: with one held, the locked change hands the inode back
// referenced and changes nothing; the call waits for the break and then goes through.
TEST_F(xattr_t, delegation_breaks_hand_the_inode_back)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        inode *i = f->d_inode;
        ASSERT_EQ(set("f", "user.keep", "1"), 0);
        lease_test::lease l(i);
        int count = atomic_read(&i->i_count);

        inode *delegated = nullptr;
        inode_lock(i);
        EXPECT_EQ(__vfs_setxattr_locked(&nop_mnt_idmap, f, "user.new", "v", 1, 0, &delegated), -EAGAIN);
        inode_unlock(i);
        EXPECT_EQ(delegated, i);
        EXPECT_EQ(atomic_read(&i->i_count), count + 1);
        iput(delegated);
        EXPECT_EQ(atomic_read(&i->i_count), count);
        EXPECT_EQ(contents(i), (std::map<std::string, std::string>{{"user.keep", "1"}}));

        // Through the call, the change waits outside the inode lock until the kept delegation
        // is forced off (fs.lease-break-time), then goes through.
        unsigned long start = jiffies;
        EXPECT_EQ(set("f", "user.new", "v"), 0);
        EXPECT_GE(long(jiffies - start), long(lease_break_time) * long(HZ));
        EXPECT_FALSE(l.held());
        EXPECT_EQ(remove("f", "user.keep"), 0);
        EXPECT_EQ(atomic_read(&i->i_count), count);
        EXPECT_EQ(contents(i), (std::map<std::string, std::string>{{"user.new", "v"}}));
    });
}

// Successful sets and removals report an attribute change (with the directory bit for
// directories); refused ones report nothing.
TEST_F(xattr_t, changes_report_attribute_events)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        dentry *d = s.file(s.R, "d", S_IFDIR | 0755);
        {
            attr_test::mask_recorder rec(f->d_inode);
            EXPECT_EQ(set("f", "user.a", "1"), 0);
            EXPECT_EQ(set("f", "user.a", "1", XATTR_CREATE_ONLY), -EEXIST);
            EXPECT_EQ(remove("f", "user.a"), 0);
            EXPECT_EQ(remove("f", "user.a"), -ENODATA);
            EXPECT_EQ(attr_test::mask_recorder::got, (std::vector<u32>{FSN_ATTRIB, FSN_ATTRIB}));
        }
        {
            attr_test::mask_recorder rec(d->d_inode);
            EXPECT_EQ(set("d", "user.a", "1"), 0);
            EXPECT_EQ(attr_test::mask_recorder::got, (std::vector<u32>{FSN_ATTRIB | FSN_ISDIR}));
        }
    });
}

// The capability hooks over the attribute calls: "security." names need the administration
// capability in the file system's namespace, "security.capability" records are checked and
// presented in the caller's form, and a write's privilege removal finds and removes them.
TEST_F(xattr_t, capability_record_hooks)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        auto caprec = [](u32 magic, u32 perm_lo, size_t size, u32 rootid = 0) {
            std::string v(size, '\0');
            auto put32 = [&](size_t o, u32 x) {
                for (int b = 0; b < 4; b++)
                    v[o + size_t(b)] = char(x >> (8 * b));
            };
            put32(0, magic);
            put32(4, perm_lo);
            if (size == 24)
                put32(20, rootid);
            return v;
        };
        // Malformed records are refused before anything is stored.
        EXPECT_EQ(set("f", "security.capability", caprec(0x02000002, 1, 20)), -EINVAL) << "a flag besides bit 0";
        EXPECT_EQ(set("f", "security.capability", caprec(0x02000001, 1, 24)), -EINVAL) << "revision 2 of 24 bytes";
        EXPECT_EQ(set("f", "security.capability", caprec(0x01000000, 1, 12)), -EINVAL) << "revision 1";
        {
            as_user u(1000, 1000, 0);
            EXPECT_EQ(set("f", "security.capability", caprec(0x02000001, 1, 20)), -EPERM);
        }
        EXPECT_EQ(cap_inode_need_killpriv(f), 0);
        // A revision 2 record written without a mapping is stored as written and presented so.
        EXPECT_EQ(set("f", "security.capability", caprec(0x02000001, 0x20, 20)), 0);
        EXPECT_EQ(contents(f->d_inode)["security.capability"], caprec(0x02000001, 0x20, 20));
        EXPECT_EQ(get("f", "security.capability").value, caprec(0x02000001, 0x20, 20));
        EXPECT_EQ(get_len("f", "security.capability"), 20);
        EXPECT_EQ(get("f", "security.capability", 19).ret, -ERANGE);
        // A revision 3 record whose root is the initial root is presented as revision 2.
        EXPECT_EQ(set("f", "security.capability", caprec(0x03000000, 0x20, 24, 0)), 0);
        EXPECT_EQ(contents(f->d_inode)["security.capability"], caprec(0x03000000, 0x20, 24, 0));
        EXPECT_EQ(get("f", "security.capability").value, caprec(0x02000000, 0x20, 20));
        // A stored record of another root: presented as revision 3 with that root.
        EXPECT_EQ(set("f", "security.capability", caprec(0x03000001, 0x20, 24, 5000)), 0);
        EXPECT_EQ(get("f", "security.capability").value, caprec(0x03000001, 0x20, 24, 5000));

        // Other security names: the administration capability.
        {
            as_user u(0, 0, cap(CAP_SYS_ADMIN));
            EXPECT_EQ(set("f", "security.other", "1"), 0);
            EXPECT_EQ(remove("f", "security.other"), 0);
        }
        {
            as_user u(0, 0, ~cap(CAP_SETFCAP));
            EXPECT_EQ(remove("f", "security.capability"), -EPERM);
        }
        // A write's privilege removal sees the record and removes it.
        EXPECT_EQ(cap_inode_need_killpriv(f), 1);
        inode_lock(f->d_inode);
        EXPECT_EQ(cap_inode_killpriv(&nop_mnt_idmap, f), 0);
        inode_unlock(f->d_inode);
        EXPECT_EQ(cap_inode_need_killpriv(f), 0);
        EXPECT_EQ(get_len("f", "security.capability"), -ENODATA);
    });
}

// Bad input of every kind leaves the attributes, the counters and the references as they were.
TEST_F(xattr_t, bad_input_changes_nothing)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        s.file(s.R, "d", S_IFDIR | 0755);
        ASSERT_EQ(set("f", "user.a", "alpha"), 0);
        ASSERT_EQ(set("f", "trusted.b", "beta"), 0);
        ASSERT_EQ(set("f", "system.posix_acl_access",
                      acl_value({{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 5, 44}, {ACL_GROUP_OBJ, 4, NOID},
                                 {ACL_MASK, 5, NOID}, {ACL_OTHER, 0, NOID}})),
                  0);
        auto before = contents(f->d_inode);
        listed list_before = list("f");
        got acl_before = get("f", "system.posix_acl_access");
        int nr = atomic_read(&limits.nr_xattrs), bytes = atomic_read(&limits.xattr_size);
        int icount = atomic_read(&f->d_inode->i_count);
        umode_t mode = f->d_inode->i_mode;

        std::string long_name(300, 'x');
        std::vector<std::pair<const char *, std::function<long()>>> calls = {
            {"unmapped name", [] { return ksys_setxattr(AT_FDCWD, ustr("f"), 0, static_cast<const char *>(test_user::unmapped()), ubytes("v"), 1, 0); }},
            {"unmapped value", [] { return ksys_setxattr(AT_FDCWD, ustr("f"), 0, ustr("user.a"), test_user::unmapped(), 4, 0); }},
            {"unmapped path", [] { return ksys_setxattr(AT_FDCWD, static_cast<const char *>(test_user::unmapped()), 0, ustr("user.a"), ubytes("v"), 1, 0); }},
            {"unmapped get buffer", [] { return ksys_getxattr(AT_FDCWD, ustr("f"), 0, ustr("user.a"), test_user::unmapped(), 16); }},
            {"unmapped list buffer", [] { return ksys_listxattrat(AT_FDCWD, ustr("f"), 0, static_cast<char *>(test_user::unmapped()), 100); }},
            {"name without NUL", [&] { return set("f", long_name, "v"); }},
            {"huge size", [] { return ksys_setxattr(AT_FDCWD, ustr("f"), 0, ustr("user.a"), ubytes("v"), 0x80000000u, 0); }},
            {"flags", [] { return set("f", "user.a", "v", 0x10); }},
            {"negative flags", [] { return set("f", "user.a", "v", -1); }},
            {"acl: short", [] { return set("f", "system.posix_acl_access", "\x02\x00"); }},
            {"acl: version 3", [] { return set("f", "system.posix_acl_access", acl_value({{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 0, NOID}, {ACL_OTHER, 0, NOID}}, 3)); }},
            {"acl: ragged", [] { return set("f", "system.posix_acl_access", acl_value({{ACL_USER_OBJ, 7, NOID}}) + "xyz"); }},
            {"acl: bad tag", [] { return set("f", "system.posix_acl_access", acl_value({{ACL_USER_OBJ, 7, NOID}, {0x40, 0, NOID}, {ACL_OTHER, 0, NOID}})); }},
            {"acl: bad perm", [] { return set("f", "system.posix_acl_access", acl_value({{ACL_USER_OBJ, 0x17, NOID}, {ACL_GROUP_OBJ, 0, NOID}, {ACL_OTHER, 0, NOID}})); }},
            {"acl: unmapped id", [] { return set("f", "system.posix_acl_access", acl_value({{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 7, NOID}, {ACL_GROUP_OBJ, 0, NOID}, {ACL_MASK, 7, NOID}, {ACL_OTHER, 0, NOID}})); }},
            {"acl: out of order", [] { return set("f", "system.posix_acl_access", acl_value({{ACL_GROUP_OBJ, 0, NOID}, {ACL_USER_OBJ, 7, NOID}, {ACL_OTHER, 0, NOID}})); }},
            {"acl: default on a file", [] { return set("f", "system.posix_acl_default", acl_value({{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 0, NOID}, {ACL_OTHER, 0, NOID}})); }},
            {"acl: 65537 bytes", [] { return set("f", "system.posix_acl_access", std::string(65537, '\0')); }},
            {"bad descriptor", [] { return ksys_setxattr(1000, nullptr, AT_EMPTY_PATH_OK, ustr("user.a"), ubytes("v"), 1, 0); }},
            {"remove bad descriptor", [] { return ksys_removexattrat(-5, nullptr, AT_EMPTY_PATH_OK, ustr("user.a")); }},
            {"missing file", [] { return set("nothere", "user.a", "v"); }},
            {"file as directory", [] { return set("f/x", "user.a", "v"); }},
        };
        for (auto &[what, call] : calls) {
            SCOPED_TRACE(what);
            EXPECT_LT(call(), 0);
            EXPECT_EQ(contents(f->d_inode), before);
            EXPECT_EQ(list("f").names, list_before.names);
            EXPECT_EQ(get("f", "system.posix_acl_access").value, acl_before.value);
            EXPECT_EQ(atomic_read(&limits.nr_xattrs), nr);
            EXPECT_EQ(atomic_read(&limits.xattr_size), bytes);
            EXPECT_EQ(atomic_read(&f->d_inode->i_count), icount);
            EXPECT_EQ(f->d_inode->i_mode, mode);
        }
    });
}
