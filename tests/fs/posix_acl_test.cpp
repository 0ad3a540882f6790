// POSIX ACLs: validation as a table, access ACLs that reduce to mode bits, default ACLs and
// what new inodes inherit, chmod's rewrite, the attribute format and its sizes, ids through an
// ID-mapped mount, and the cache's sentinel protocol against concurrent sets and forgets with
// records freed only after readers leave.
#include "xattr_env.h"

using namespace xattr_test;

namespace {

struct acl_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

const std::string access_name = "system.posix_acl_access";
const std::string default_name = "system.posix_acl_default";

// The three base entries of a mode.
std::vector<acl_entry> base(u16 u, u16 g, u16 o) { return {{ACL_USER_OBJ, u, NOID}, {ACL_GROUP_OBJ, g, NOID}, {ACL_OTHER, o, NOID}}; }

// A user namespace below the initial one with one extent for users and groups.
struct userns {
    user_namespace ns{};
    userns(u32 first, u32 lower, u32 count)
    {
        ns.parent = &init_user_ns;
        ns.level = 1;
        for (uid_gid_map *m : {&ns.uid_map, &ns.gid_map}) {
            m->nr_extents = 1;
            m->extent[0] = {first, lower, count};
        }
    }
};

} // namespace

TEST_F(acl_t, validation_table)
{
    files_test::run([] {
        struct row {
            const char *what;
            std::vector<acl_entry> entries;
            int want;
        } rows[] = {
            {"the three base entries", base(7, 5, 0), 0},
            {"user and group entries with a mask",
             {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 4, 10}, {ACL_USER, 2, 11}, {ACL_GROUP_OBJ, 5, NOID},
              {ACL_GROUP, 1, 20}, {ACL_MASK, 7, NOID}, {ACL_OTHER, 0, NOID}},
             0},
            {"a mask without named entries", {{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_MASK, 7, NOID}, {ACL_OTHER, 0, NOID}}, 0},
            {"a user entry without a mask",
             {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 4, 10}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_OTHER, 0, NOID}}, -EINVAL},
            {"a group entry without a mask",
             {{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_GROUP, 4, 10}, {ACL_OTHER, 0, NOID}}, -EINVAL},
            {"group object before user object", {{ACL_GROUP_OBJ, 5, NOID}, {ACL_USER_OBJ, 7, NOID}, {ACL_OTHER, 0, NOID}}, -EINVAL},
            {"user entry after the group object",
             {{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_USER, 4, 10}, {ACL_MASK, 7, NOID}, {ACL_OTHER, 0, NOID}},
             -EINVAL},
            {"mask after other", {{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_OTHER, 0, NOID}, {ACL_MASK, 7, NOID}}, -EINVAL},
            {"two user objects", {{ACL_USER_OBJ, 7, NOID}, {ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_OTHER, 0, NOID}}, -EINVAL},
            {"no other entry", {{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}}, -EINVAL},
            {"empty", {}, -EINVAL},
            {"a permission of 8", base(8, 5, 0), -EINVAL},
            {"an unknown tag", {{ACL_USER_OBJ, 7, NOID}, {0x40, 0, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_OTHER, 0, NOID}}, -EINVAL},
            {"an unmapped user id",
             {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 4, 5000}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_MASK, 7, NOID}, {ACL_OTHER, 0, NOID}},
             -EINVAL},
            {"an unmapped group id",
             {{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_GROUP, 4, 5000}, {ACL_MASK, 7, NOID}, {ACL_OTHER, 0, NOID}},
             -EINVAL},
        };
        // Ids 0-999 of a child namespace are 100000-100999 globally; 5000 has no mapping there.
        userns child(0, 100000, 1000);
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            std::vector<acl_entry> entries = r.entries;
            for (acl_entry &e : entries)
                if ((e.tag == ACL_USER || e.tag == ACL_GROUP) && e.id < 1000)
                    e.id += 100000;
            posix_acl *acl = make_acl(entries);
            EXPECT_EQ(posix_acl_valid(&child.ns, acl), r.want);
            posix_acl_release(acl);
        }
        posix_acl *plain = make_acl({{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 4, 5000}, {ACL_GROUP_OBJ, 5, NOID},
                                     {ACL_MASK, 7, NOID}, {ACL_OTHER, 0, NOID}});
        EXPECT_EQ(posix_acl_valid(&init_user_ns, plain), 0) << "5000 maps in the initial namespace";
        posix_acl_release(plain);
        rcu_barrier();
    });
}

// An access ACL of the base entries alone is mode bits: the mode takes them, no ACL is kept.
// One with more entries is kept and shows in the listing; a 4-byte value removes it.
TEST_F(acl_t, access_acls_and_mode_bits)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f", S_IFREG | 0777);
        inode *i = f->d_inode;
        EXPECT_EQ(set("f", access_name, acl_value(base(6, 4, 1))), 0);
        EXPECT_EQ(i->i_mode, S_IFREG | 0641);
        EXPECT_EQ(i->i_acl, nullptr);
        EXPECT_EQ(get("f", access_name).ret, -ENODATA);
        EXPECT_EQ(list("f").names, std::vector<std::string>{});

        std::vector<acl_entry> full = {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 6, 1000}, {ACL_GROUP_OBJ, 4, NOID},
                                       {ACL_MASK, 6, NOID}, {ACL_OTHER, 0, NOID}};
        i->i_ctime_sec = 1;
        EXPECT_EQ(set("f", access_name, acl_value(full)), 0);
        EXPECT_EQ(i->i_mode, S_IFREG | 0760) << "the group bits show the mask";
        EXPECT_NE(i->i_ctime_sec, 1) << "the change time moves";
        EXPECT_EQ(entries_of(i->i_acl), full);
        EXPECT_EQ(list("f").names, std::vector<std::string>{access_name});

        // The format: version 2, then 8 bytes per entry, little-endian.
        got g = get("f", access_name);
        EXPECT_EQ(g.ret, 4 + 8 * 5);
        EXPECT_EQ(g.value.substr(0, 4), std::string("\x02\x00\x00\x00", 4));
        EXPECT_EQ(acl_entries(g.value), full);
        EXPECT_EQ(g.value.substr(12, 8), std::string("\x02\x00\x06\x00\xe8\x03\x00\x00", 8));
        EXPECT_EQ(get_len("f", access_name), 44);
        EXPECT_EQ(get("f", access_name, 43).ret, -ERANGE);

        // The ACL decides access: user 1000 may write (6 within the mask), user 1001 may not.
        {
            as_user u(1000, 1000, 0);
            EXPECT_EQ(inode_permission(&nop_mnt_idmap, i, PERM_WRITE), 0);
        }
        {
            as_user u(1001, 1001, 0);
            EXPECT_EQ(inode_permission(&nop_mnt_idmap, i, PERM_READ), -EACCES);
        }

        // Version 3, ragged sizes and a non-owner: refused, the ACL stays.
        EXPECT_EQ(set("f", access_name, acl_value(full, 3)), -EOPNOTSUPP);
        EXPECT_EQ(set("f", access_name, acl_value(full) + "x"), -EINVAL);
        EXPECT_EQ(set("f", access_name, std::string("\x02\x00\x00", 3)), -EINVAL);
        {
            as_user u(1000, 1000, 0);
            EXPECT_EQ(set("f", access_name, acl_value(base(7, 7, 7))), -EPERM);
            EXPECT_EQ(remove("f", access_name), -EPERM);
        }
        EXPECT_EQ(entries_of(i->i_acl), full);

        // The version word alone: no ACL.
        EXPECT_EQ(set("f", access_name, acl_value({})), 0);
        EXPECT_EQ(i->i_acl, nullptr);
        EXPECT_EQ(get("f", access_name).ret, -ENODATA);
        EXPECT_EQ(set("f", access_name, acl_value(full)), 0);
        EXPECT_EQ(remove("f", access_name), 0);
        EXPECT_EQ(i->i_acl, nullptr);
        EXPECT_EQ(remove("f", access_name), 0) << "removing none";

        // Without ACLs on the super block, the names are not served.
        s.a.sb->s_flags &= ~SBF_POSIXACL;
        EXPECT_EQ(set("f", access_name, acl_value(full)), -EOPNOTSUPP);
        EXPECT_EQ(get("f", access_name).ret, -EOPNOTSUPP);
        s.a.sb->s_flags |= SBF_POSIXACL;
    });
}

// Default ACLs: refused on files (removal is no error), inherited by new files and
// directories with the mask limiting the group bits and no umask applied.
TEST_F(acl_t, default_acls_and_inheritance)
{
    files_test::run([] {
        xtree s;
        s.file(s.R, "f");
        dentry *d = s.file(s.R, "d", S_IFDIR | 0755);
        dentry *plain = s.file(s.R, "plain", S_IFDIR | 0755);
        EXPECT_EQ(set("f", default_name, acl_value(base(7, 5, 5))), -EACCES);
        EXPECT_EQ(remove("f", default_name), 0);

        std::vector<acl_entry> def = {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 7, NOID},
                                      {ACL_MASK, 5, NOID}, {ACL_OTHER, 4, NOID}};
        EXPECT_EQ(set("d", default_name, acl_value(def)), 0);
        EXPECT_EQ(d->d_inode->i_mode, S_IFDIR | 0755) << "a default ACL leaves the mode";
        EXPECT_EQ(entries_of(d->d_inode->i_default_acl), def);
        EXPECT_EQ(list("d").names, std::vector<std::string>{default_name});

        current->fs->umask = 077;
        // A new file asks for 0666: owner 6, group 6 within mask 5 gives 4, other 6 within 4.
        dentry *nf = s.file(d, "new", S_IFREG | 0666);
        nf->d_inode->i_acl = nf->d_inode->i_default_acl = ACL_UNCACHED;
        ASSERT_EQ(simple_acl_create(d->d_inode, nf->d_inode), 0);
        EXPECT_EQ(nf->d_inode->i_mode, S_IFREG | 0644);
        EXPECT_EQ(entries_of(nf->d_inode->i_acl),
                  (std::vector<acl_entry>{{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 7, NOID},
                                          {ACL_MASK, 4, NOID}, {ACL_OTHER, 4, NOID}}));
        EXPECT_EQ(nf->d_inode->i_default_acl, nullptr) << "files inherit no default ACL";

        // A new directory keeps the default ACL as its own default.
        dentry *nd = s.file(d, "sub", S_IFDIR | 0777);
        ASSERT_EQ(simple_acl_create(d->d_inode, nd->d_inode), 0);
        EXPECT_EQ(nd->d_inode->i_mode, S_IFDIR | 0754);
        EXPECT_EQ(entries_of(nd->d_inode->i_default_acl), def);
        EXPECT_EQ(nd->d_inode->i_default_acl, d->d_inode->i_default_acl) << "shared, referenced";

        // A default of the base entries alone gives the mode and no access ACL.
        EXPECT_EQ(set("plain", default_name, acl_value(base(7, 0, 0))), 0);
        dentry *pf = s.file(plain, "pf", S_IFREG | 0666);
        ASSERT_EQ(simple_acl_create(plain->d_inode, pf->d_inode), 0);
        EXPECT_EQ(pf->d_inode->i_mode, S_IFREG | 0600);
        EXPECT_EQ(pf->d_inode->i_acl, nullptr);

        // No default ACL: the umask applies.
        EXPECT_EQ(remove("plain", default_name), 0);
        dentry *uf = s.file(plain, "uf", S_IFREG | 0666);
        ASSERT_EQ(simple_acl_create(plain->d_inode, uf->d_inode), 0);
        EXPECT_EQ(uf->d_inode->i_mode, S_IFREG | 0600);
        // Symbolic links inherit nothing and keep their mode.
        umode_t lm = S_IFLNK | 0777;
        posix_acl *da, *aa;
        EXPECT_EQ(posix_acl_create(d->d_inode, &lm, &da, &aa), 0);
        EXPECT_EQ(lm, S_IFLNK | 0777);
        EXPECT_EQ(da, nullptr);
        EXPECT_EQ(aa, nullptr);
        current->fs->umask = 022;
    });
}

// A mode change rewrites the owner, mask (or group) and other entries; named entries stay.
TEST_F(acl_t, chmod_rewrites_the_acl)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        dentry *g = s.file(s.R, "g");
        EXPECT_EQ(set("f", access_name,
                      acl_value({{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 7, 44}, {ACL_GROUP_OBJ, 5, NOID},
                                 {ACL_MASK, 7, NOID}, {ACL_OTHER, 5, NOID}})),
                  0);
        auto chmod = [](dentry *d, umode_t mode) {
            iattr ia = {};
            ia.ia_valid = IA_MODE | IA_CTIME;
            ia.ia_mode = mode;
            inode_lock(d->d_inode);
            int err = notify_change(&nop_mnt_idmap, d, &ia, nullptr);
            inode_unlock(d->d_inode);
            return err;
        };
        EXPECT_EQ(chmod(f, S_IFREG | 0640), 0);
        EXPECT_EQ(f->d_inode->i_mode, S_IFREG | 0640);
        EXPECT_EQ(entries_of(f->d_inode->i_acl),
                  (std::vector<acl_entry>{{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 7, 44}, {ACL_GROUP_OBJ, 5, NOID},
                                          {ACL_MASK, 4, NOID}, {ACL_OTHER, 0, NOID}}));
        // Without an ACL there is nothing to rewrite; a chmod of a file without ACL support
        // in its table is refused only when it has an ACL to rewrite.
        EXPECT_EQ(chmod(g, S_IFREG | 0600), 0);
        EXPECT_EQ(g->d_inode->i_acl, nullptr);
        posix_acl *acl = make_acl(base(7, 5, 5));
        EXPECT_EQ(__posix_acl_chmod(&acl, GFP_KERNEL, S_IFREG | 0421), 0);
        EXPECT_EQ(entries_of(acl), base(4, 2, 1));
        posix_acl_release(acl);
        posix_acl *broken = make_acl({{ACL_USER_OBJ, 7, NOID}, {ACL_OTHER, 5, NOID}});
        EXPECT_EQ(__posix_acl_chmod(&broken, GFP_KERNEL, 0644), -EIO);
        EXPECT_EQ(broken, nullptr);
    });
}

// Mode mapping of records built in memory.
TEST_F(acl_t, mode_mapping)
{
    files_test::run([] {
        posix_acl *m = posix_acl_from_mode(S_IFREG | 0751, GFP_KERNEL);
        EXPECT_EQ(entries_of(m), base(7, 5, 1));
        umode_t mode = S_IFREG | S_ISUID | 0777;
        EXPECT_EQ(posix_acl_equiv_mode(m, &mode), 0);
        EXPECT_EQ(mode, S_IFREG | S_ISUID | 0751);
        posix_acl_release(m);
        posix_acl *masked = make_acl({{ACL_USER_OBJ, 6, NOID}, {ACL_GROUP_OBJ, 7, NOID}, {ACL_MASK, 1, NOID},
                                      {ACL_OTHER, 4, NOID}});
        mode = 0;
        EXPECT_EQ(posix_acl_equiv_mode(masked, &mode), 1);
        EXPECT_EQ(mode, 0614);
        posix_acl_release(masked);
        posix_acl *bad = make_acl({{ACL_USER_OBJ, 6, NOID}, {0x80, 7, NOID}});
        EXPECT_EQ(posix_acl_equiv_mode(bad, nullptr), -EINVAL);
        umode_t cm = 0777;
        EXPECT_EQ(posix_acl_create_masq(bad, &cm), -EIO);
        posix_acl_release(bad);
        EXPECT_EQ(posix_acl_equiv_mode(nullptr, nullptr), 0);
        EXPECT_EQ(posix_acl_clone(nullptr, GFP_KERNEL), nullptr);
        EXPECT_EQ(posix_acl_alloc(0x20000000u, GFP_KERNEL), nullptr) << "an overflowing size";
        EXPECT_EQ(posix_acl_type(access_name.c_str()), ACL_TYPE_ACCESS);
        EXPECT_EQ(posix_acl_type(default_name.c_str()), ACL_TYPE_DEFAULT);
        EXPECT_EQ(posix_acl_type("system.posix_acl"), -1);
        rcu_barrier();
    });
}

// Ids written through an ID-mapped mount are stored as the file system's, and read back as
// the mount shows them; an id the mount cannot show is refused.
TEST_F(acl_t, ids_through_an_id_mapped_mount)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        userns u(0, 100000, 65536);
        struct mnt_idmap *idmap = alloc_mnt_idmap(&u.ns);
        ASSERT_FALSE(IS_ERR(idmap));
        s.root->mnt.mnt_idmap = idmap;

        std::vector<acl_entry> seen = {{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 6, 101000}, {ACL_GROUP_OBJ, 4, NOID},
                                       {ACL_GROUP, 4, 102000}, {ACL_MASK, 6, NOID}, {ACL_OTHER, 0, NOID}};
        EXPECT_EQ(set("f", access_name, acl_value(seen)), 0);
        std::vector<acl_entry> stored = entries_of(f->d_inode->i_acl);
        ASSERT_EQ(stored.size(), 6u);
        EXPECT_EQ(stored[1].id, 1000u);
        EXPECT_EQ(stored[3].id, 2000u);
        EXPECT_EQ(acl_entries(get("f", access_name).value), seen);
        // 5 is no id of the mount's view: it has no file-system id.
        std::vector<acl_entry> outside = seen;
        outside[1].id = 5;
        EXPECT_EQ(set("f", access_name, acl_value(outside)), -EINVAL);
        EXPECT_EQ(entries_of(f->d_inode->i_acl), stored);

        s.root->mnt.mnt_idmap = &nop_mnt_idmap;
        EXPECT_EQ(acl_entries(get("f", access_name).value)[1].id, 1000u);
        mnt_idmap_put(idmap);
    });
}

namespace {

// A file system whose ACL read waits at a gate, standing for a slow read from storage.
struct slow_read {
    static inline completion *gate;
    static inline posix_acl *served;
    static inline int calls;
    static posix_acl *get_acl(inode *, int, bool rcu)
    {
        if (rcu)
            return ERR_PTR<posix_acl>(-ECHILD);
        calls++;
        wait_for_completion(gate);
        return posix_acl_dup(served);
    }
    static inline constexpr inode_ops ops = {.lookup = nullptr, .get_link = nullptr, .permission = nullptr,
                                             .get_acl = get_acl};
};

} // namespace

// A slow reader's sentinel overwritten by a set or a forget while it reads: its result is
// returned to it but not cached over the newer slot value; references stay balanced.
TEST_F(acl_t, a_slow_reader_does_not_overwrite_a_newer_slot)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        inode *i = f->d_inode;
        i->i_op = &slow_read::ops;
        fs_test::workers w;
        worker &reader = w.spawn();
        for (const char *change : {"set", "forget", "none"}) {
            SCOPED_TRACE(change);
            completion gate;
            init_completion(&gate);
            slow_read::gate = &gate;
            slow_read::served = make_acl(base(7, 0, 0));
            slow_read::calls = 0;
            posix_acl *newer = make_acl(base(5, 5, 5));
            forget_cached_acl(i, ACL_TYPE_ACCESS);

            posix_acl *result = nullptr;
            fs_test::workers::start(reader, [&] { result = get_inode_acl(i, ACL_TYPE_ACCESS); });
            fs_test::settle();
            ASSERT_EQ(slow_read::calls, 1);
            posix_acl *slot = READ_ONCE(i->i_acl);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(slot), reinterpret_cast<uintptr_t>(reader.task) | 1)
                << "the reader's sentinel";
            EXPECT_EQ(get_cached_acl(i, ACL_TYPE_ACCESS), slot) << "readers meanwhile see a marker";
            if (change == std::string("set"))
                set_cached_acl(i, ACL_TYPE_ACCESS, newer);
            else if (change == std::string("forget"))
                forget_cached_acl(i, ACL_TYPE_ACCESS);
            complete(&gate);
            fs_test::settle();
            EXPECT_FALSE(reader.busy);
            EXPECT_EQ(result, slow_read::served);
            if (change == std::string("set")) {
                EXPECT_EQ(i->i_acl, newer);
                EXPECT_EQ(refcount_read(&slow_read::served->a_refcount), 2) << "ours and the reader's";
            } else if (change == std::string("forget")) {
                EXPECT_EQ(i->i_acl, ACL_UNCACHED);
                EXPECT_EQ(refcount_read(&slow_read::served->a_refcount), 2);
            } else {
                EXPECT_EQ(i->i_acl, slow_read::served) << "cached when nothing intervened";
                EXPECT_EQ(refcount_read(&slow_read::served->a_refcount), 3);
            }
            posix_acl_release(result);
            posix_acl_release(newer);
            posix_acl_release(slow_read::served);
            forget_cached_acl(i, ACL_TYPE_ACCESS);
        }
        i->i_op = &xfs_iops;
        i->i_acl = nullptr;
    });
}

// An ACL freed by its last release stays readable to an RCU reader that found it before, and
// goes after the grace period (AddressSanitizer would see a read of freed memory).
TEST_F(acl_t, a_released_acl_lives_until_readers_leave)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        inode *i = f->d_inode;
        posix_acl *acl = make_acl(base(6, 4, 0));
        set_cached_acl(i, ACL_TYPE_ACCESS, acl);
        posix_acl_release(acl); // the slot holds the only reference
        u16 seen;
        {
            rcu_read_guard rcu;
            posix_acl *found = get_cached_acl_rcu(i, ACL_TYPE_ACCESS);
            ASSERT_EQ(found, acl);
            set_cached_acl(i, ACL_TYPE_ACCESS, nullptr); // the last release
            EXPECT_EQ(get_cached_acl(i, ACL_TYPE_ACCESS), nullptr);
            seen = found->a_entries[0].e_perm;
        }
        EXPECT_EQ(seen, 6);
        rcu_barrier();
        // The permission check without blocking now sees no ACL and takes the mode bits.
        i->i_mode = S_IFREG | 0640;
        EXPECT_EQ(generic_permission(&nop_mnt_idmap, i, PERM_READ | PERM_NOT_BLOCK), 0);
    });
}

// The listing of ACL names follows the slots: a marker counts as present.
TEST_F(acl_t, listing_follows_the_slots)
{
    files_test::run([] {
        xtree s;
        dentry *f = s.file(s.R, "f");
        inode *i = f->d_inode;
        EXPECT_EQ(list("f").names, std::vector<std::string>{});
        i->i_acl = ACL_UNCACHED;
        i->i_default_acl = ACL_NEVER_CACHE;
        EXPECT_EQ(list("f").names, (std::vector<std::string>{access_name, default_name}));
        char *buf = nullptr;
        vorel::ssize_t rem = 0;
        EXPECT_EQ(posix_acl_listxattr(i, &buf, &rem), 0);
        EXPECT_EQ(rem, -vorel::ssize_t(access_name.size() + default_name.size() + 2));
        char small[10];
        buf = small;
        rem = sizeof small;
        EXPECT_EQ(posix_acl_listxattr(i, &buf, &rem), -ERANGE);
        i->i_acl = i->i_default_acl = nullptr;
        // The handlers list their names only where ACLs are on.
        EXPECT_EQ(generic_listxattr(f, nullptr, 0), long(access_name.size() + default_name.size() + 2));
        s.a.sb->s_flags &= ~SBF_POSIXACL;
        EXPECT_EQ(generic_listxattr(f, nullptr, 0), 0);
        s.a.sb->s_flags |= SBF_POSIXACL;
    });
}
