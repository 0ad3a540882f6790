// A kernfs hierarchy mounted and used through the VFS: super blocks per namespace tag, the
// statistics and mount text, inodes refreshed from their nodes, extended attributes with the
// user limits, link text, file handles, directory lookups and listings, and open files with
// their write limits, polling, notification, mappings and removal while open.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/kernfs/kernfs_env.h"
#include "tests/kernfs/sysfs_env.h"
#include "tests/shared/sysfs_vfs.h"
#include "tests/shared/user_mm.h"

#include <tests/shared/warn_capture.h>
#include <vorel/dcache.h>
#include <vorel/delayed_call.h>
#include <vorel/errno.h>
#include <vorel/fsnotify_backend.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/pagemap.h>
#include <vorel/namei.h>
#include <vorel/poll.h>
#include <vorel/preempt.h>
#include <vorel/workqueue.h>
#include <vorel/seq_file.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>
#include <vorel/timekeeping.h>
#include <vorel/xattr.h>
#include <uapi/vorel/xattr.h>

using namespace kernfs_test;

namespace {

struct kernfs_mount : kernfs_env {
    vfsmount *m = nullptr;

    void SetUp() override { kernfs_env::SetUp(); }
    void remake(unsigned flags)
    {
        kernfs_destroy_root(root);
        make_root(flags);
    }
    vfsmount *mnt()
    {
        if (!m)
            m = mount();
        return m;
    }
    // The path of name below the mount's root (an error number when the walk fails).
    int lookup(const char *name, path *out, unsigned flags = 0)
    {
        return vfs_path_lookup(mnt()->mnt_root, mnt(), name, flags, out);
    }
    inode *inode_of(const char *name)
    {
        path p;
        if (lookup(name, &p))
            return nullptr;
        inode *i = igrab(p.dentry->d_inode);
        path_put(&p);
        return i;
    }
    stat_attrs stat(const char *name)
    {
        path p;
        stat_attrs st{};
        EXPECT_EQ(lookup(name, &p), 0) << name;
        EXPECT_EQ(vfs_getattr(&p, &st, 0x7ffu, 0), 0);
        path_put(&p);
        return st;
    }
    // The names and positions a listing of the directory gives, read in calls of at most
    // per entries each.
    struct entry {
        std::string name;
        loff_t pos;
    };
    struct lister {
        dir_context ctx;
        std::vector<entry> *out;
        int room;
    };
    static bool actor(dir_context *ctx, const char *name, int len, loff_t pos, u64, unsigned)
    {
        auto *l = reinterpret_cast<lister *>(ctx);
        if (l->room-- <= 0)
            return false;
        l->out->push_back({std::string(name, size_t(len)), pos});
        return true;
    }
    int list(struct file *dir, std::vector<entry> *out, int per)
    {
        lister l{{actor, dir->f_pos, 0, 0}, out, per};
        int ret = iterate_dir(dir, &l.ctx);
        return ret;
    }
    static const kernfs_ops *plain_ops()
    {
        static const kernfs_ops ops = {.seq_show = [](seq_file *m, void *) {
            seq_puts(m, "x\n");
            return 0;
        }};
        return &ops;
    }
    kernfs_node *file(kernfs_node *parent, const char *name, umode_t mode = 0644, const kernfs_ops *ops = nullptr)
    {
        kernfs_node *kn = __kernfs_create_file(parent, name, mode, 0, 0, 4096, ops ? ops : plain_ops(), nullptr, nullptr);
        EXPECT_FALSE(IS_ERR(kn));
        return kn;
    }
};

} // namespace

// Two mounts with one tag share a super block, another tag gets its own; the statistics'
// file-system id is the XOR of the UUID's little-endian words; show_path escapes.
TEST_F(kernfs_mount, super_blocks_per_tag_statistics_and_mount_text)
{
    namespace_common ns1{}, ns2{};
    ns1.ns_id = 100;
    ns2.ns_id = 200;
    vfsmount *a = mount(&ns1), *b = mount(&ns1), *c = mount(&ns2);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->mnt_sb, b->mnt_sb);
    EXPECT_NE(a->mnt_sb, c->mnt_sb);
    EXPECT_EQ(kernfs_root_from_sb(a->mnt_sb), root);
    EXPECT_EQ(kernfs_super_ns(c->mnt_sb), &ns2);

    super_block *sb = a->mnt_sb;
    const u8 *u = sb->s_uuid;
    auto le = [&](int i) { return u32(u[4 * i]) | u32(u[4 * i + 1]) << 8 | u32(u[4 * i + 2]) << 16 | u32(u[4 * i + 3]) << 24; };
    kstatfs st{};
    path rootp = {a, a->mnt_root};
    ASSERT_EQ(vfs_statfs(&rootp, &st), 0);
    EXPECT_EQ(st.f_fsid.val[0], le(0) ^ le(2));
    EXPECT_EQ(st.f_fsid.val[1], le(1) ^ le(3));
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(sb->s_magic, kernfs_test_fs::MAGIC);
    EXPECT_TRUE(sb->s_iflags & SBI_NOEXEC);
    EXPECT_TRUE(sb->s_iflags & SBI_NODEV);

    dir(top, "a b\tc\nd\\e");
    path p;
    ASSERT_EQ(vfs_path_lookup(a->mnt_root, a, "a b\tc\nd\\e", 0, &p), 0);
    char text[128] = {};
    seq_file m{};
    m.buf = text;
    m.size = sizeof(text);
    ASSERT_EQ(sb->s_op->show_path(&m, p.dentry), 0);
    EXPECT_EQ(std::string(text, m.count), "/a\\040b\\011c\\012d\\134e");
    path_put(&p);
}

// Directory link counts follow the child directories; owner and mode set through the VFS are
// kept in the node and come back on a new inode; new records carry the real time; attribute
// files are 4096 bytes.
TEST_F(kernfs_mount, inodes_follow_their_nodes)
{
    kernfs_node *d = dir(top, "d");
    dir(d, "x");
    dir(d, "y");
    dir(d, "z");
    file(d, "f");
    EXPECT_EQ(stat("d").nlink, 5u);
    EXPECT_EQ(stat("d/f").size, 4096);

    path p;
    ASSERT_EQ(lookup("d/f", &p), 0);
    iattr ia{};
    ia.ia_valid = IA_UID | IA_GID | IA_MODE;
    ia.ia_uid = 1000;
    ia.ia_gid = 100;
    ia.ia_mode = S_IFREG | 0600;
    inode_lock(p.dentry->d_inode);
    EXPECT_EQ(notify_change(&nop_mnt_idmap, p.dentry, &ia, nullptr), 0);
    inode_unlock(p.dentry->d_inode);
    kernfs_node *f = kernfs_find_and_get(d, "f");
    ASSERT_TRUE(f && f->iattr);
    EXPECT_EQ(f->iattr->ia_uid, 1000u);
    EXPECT_EQ(f->mode, S_IFREG | 0600);
    u64 ino = p.dentry->d_inode->i_ino;
    path_put(&p);
    // Nothing holds the inode now: it is dropped, and a new one is made from the node.
    shrink_dcache_sb(mnt()->mnt_sb);
    EXPECT_EQ(ilookup(mnt()->mnt_sb, ino), nullptr) << "unused inodes are not cached";
    stat_attrs st = stat("d/f");
    EXPECT_EQ(st.uid, 1000u);
    EXPECT_EQ(st.gid, 100u);
    EXPECT_EQ(st.mode, S_IFREG | 0600);
    kernfs_put(f);

    // A record made now carries the current real time in all three times.
    timespec64 before;
    ktime_get_real_ts64(&before);
    kernfs_node *g = file(d, "g");
    iattr owner{};
    owner.ia_valid = IA_UID;
    owner.ia_uid = 5;
    ASSERT_EQ(kernfs_setattr(g, &owner), 0);
    timespec64 after;
    ktime_get_real_ts64(&after);
    for (timespec64 t : {g->iattr->ia_atime, g->iattr->ia_mtime, g->iattr->ia_ctime}) {
        EXPECT_GE(t.tv_sec * 1000000000ll + t.tv_nsec, before.tv_sec * 1000000000ll + before.tv_nsec);
        EXPECT_LE(t.tv_sec * 1000000000ll + t.tv_nsec, after.tv_sec * 1000000000ll + after.tv_nsec);
    }

    // Removal clears the link counts of cached inodes and stops refreshing a directory's.
    inode *di = inode_of("d");
    ASSERT_TRUE(di);
    kernfs_remove(d);
    EXPECT_EQ(inode_nlink(di), 0u);
    iput(di);
}

// Extended attributes: "trusted." set, get and remove; "user." only with the root flag,
// limited to 128 values and 131072 bytes, a removal giving room back.
TEST_F(kernfs_mount, extended_attributes_and_the_user_limits)
{
    remake(KERNFS_ROOT_SUPPORT_USER_XATTR);
    file(top, "f");
    path p;
    ASSERT_EQ(lookup("f", &p), 0);
    dentry *d = p.dentry;
    char buf[64];
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "trusted.k", buf, sizeof(buf)), -ENODATA);
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "trusted.k", "v1", 2, 0), 0);
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "trusted.k", buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), "v1");
    EXPECT_EQ(vfs_removexattr(&nop_mnt_idmap, d, "trusted.k"), 0);
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "trusted.k", buf, sizeof(buf)), -ENODATA);

    char name[32];
    for (int i = 0; i < 128; i++) {
        ::snprintf(name, sizeof(name), "user.n%d", i);
        ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, d, name, "v", 1, 0), 0) << i;
    }
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.n128", "v", 1, 0), -ENOSPC);
    EXPECT_EQ(vfs_removexattr(&nop_mnt_idmap, d, "user.n0"), 0);
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.n128", "v", 1, 0), 0) << "the removal gave room back";
    for (int i = 1; i <= 128; i++) {
        ::snprintf(name, sizeof(name), "user.n%d", i);
        ASSERT_EQ(vfs_removexattr(&nop_mnt_idmap, d, name), 0);
    }
    // The size limit: 131072 bytes of values in all.
    std::string big(65536, 'b');
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.b1", big.data(), big.size(), 0), 0);
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.b2", big.data(), big.size(), 0), 0);
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.b3", "x", 1, 0), -ENOSPC);
    EXPECT_EQ(vfs_removexattr(&nop_mnt_idmap, d, "user.b1"), 0);
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.b3", "x", 1, 0), 0);
    path_put(&p);
}

// Link text is built from the tree: "../" up to the common ancestor, then the names; a link
// to the root node is refused, a text of 4096 bytes or more is too long, and RCU walks retry.
TEST_F(kernfs_mount, link_text)
{
    kernfs_node *a = dir(top, "a");
    kernfs_node *b = dir(a, "b");
    kernfs_node *c = dir(a, "c");
    kernfs_node *dd = dir(c, "d");
    ASSERT_FALSE(IS_ERR(kernfs_create_link(b, "link", dd)));
    ASSERT_FALSE(IS_ERR(kernfs_create_link(b, "to_root", top)));
    // Deep enough that the names reach 4096 bytes.
    kernfs_node *deep = top;
    std::string long_name(250, 'n');
    for (int i = 0; i < 17; i++)
        deep = dir(deep, (long_name + std::to_string(i)).c_str());
    ASSERT_FALSE(IS_ERR(kernfs_create_link(b, "far", deep)));

    struct {
        const char *link;
        const char *text;
        int err;
    } cases[] = {
        {"a/b/link", "../c/d", 0},
        {"a/b/to_root", nullptr, -EINVAL},
        {"a/b/far", nullptr, -ENAMETOOLONG},
    };
    for (auto &k : cases) {
        path p;
        ASSERT_EQ(lookup(k.link, &p), 0) << k.link;
        DEFINE_DELAYED_CALL(done);
        const char *t = vfs_get_link(p.dentry, &done);
        if (k.err)
            EXPECT_EQ(t, ERR_PTR<const char>(k.err)) << k.link;
        else
            EXPECT_STREQ(IS_ERR(t) ? "(error)" : t, k.text);
        do_delayed_call(&done);
        // Without a dentry (an RCU walk) the text is not built.
        DEFINE_DELAYED_CALL(rcu_done);
        EXPECT_EQ(p.dentry->d_inode->i_op->get_link(nullptr, p.dentry->d_inode, &rcu_done),
                  ERR_PTR<const char>(-ECHILD));
        path_put(&p);
    }
    (void)b;
}

// File handles: type 0xfe of two words, generation first; types 1 and 2 decode as inode
// number and generation; removed nodes and the root's parent are stale; generation 0 takes
// whichever node holds the number; too little room asks for 2 words.
TEST_F(kernfs_mount, file_handles)
{
    remake(KERNFS_ROOT_SUPPORT_EXPORTOP);
    kernfs_node *d = dir(top, "d");
    kernfs_node *f = file(d, "f");
    super_block *sb = mnt()->mnt_sb;
    const export_ops *eops = sb->s_export_op;
    ASSERT_TRUE(eops);

    inode *fi = inode_of("d/f");
    ASSERT_TRUE(fi);
    u32 fh[4] = {};
    int len = 1;
    EXPECT_EQ(eops->encode_fh(fi, fh, &len, nullptr), 0xff);
    EXPECT_EQ(len, 2);
    len = 4;
    EXPECT_EQ(eops->encode_fh(fi, fh, &len, nullptr), 0xfe);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(fh[0], kernfs_gen(f));
    EXPECT_EQ(fh[1], kernfs_ino(f));
    iput(fi);

    fid id{};
    struct {
        int type;
        u32 w0, w1;
        int fh_len;
        kernfs_node *want; // none: no dentry; top with bad = -ESTALE
        int err;
    } cases[] = {
        {0xfe, kernfs_gen(f), kernfs_ino(f), 2, f, 0},
        {1, kernfs_ino(f), kernfs_gen(f), 2, f, 0},
        {2, kernfs_ino(f), kernfs_gen(f), 2, f, 0},
        {1, kernfs_ino(f), 0, 2, f, 0},
        {0xfe, kernfs_gen(f) + 1, kernfs_ino(f), 2, nullptr, -ESTALE},
        {0xfe, kernfs_gen(f), kernfs_ino(f), 1, nullptr, 0},
        {3, kernfs_ino(f), kernfs_gen(f), 2, nullptr, 0},
    };
    for (auto &c : cases) {
        id.raw[0] = c.w0;
        id.raw[1] = c.w1;
        dentry *got = eops->fh_to_dentry(sb, &id, c.fh_len, c.type);
        if (c.want) {
            ASSERT_FALSE(IS_ERR_OR_NULL(got)) << c.type;
            EXPECT_EQ(kernfs_node_from_dentry(got), c.want);
            dput(got);
        } else if (c.err) {
            EXPECT_EQ(got, ERR_PTR<dentry>(c.err)) << c.type;
        } else {
            EXPECT_EQ(got, nullptr) << c.type << " " << c.fh_len;
        }
    }
    // The parent of f is d; the root node has none.
    id.raw[0] = kernfs_gen(f);
    id.raw[1] = kernfs_ino(f);
    dentry *parent = eops->fh_to_parent(sb, &id, 2, 0xfe);
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    EXPECT_EQ(kernfs_node_from_dentry(parent), d);
    dput(parent);
    id.raw[0] = kernfs_gen(top);
    id.raw[1] = kernfs_ino(top);
    EXPECT_EQ(eops->fh_to_parent(sb, &id, 2, 0xfe), ERR_PTR<dentry>(-ESTALE));
    // A removed node is stale.
    id.raw[0] = kernfs_gen(f);
    id.raw[1] = kernfs_ino(f);
    kernfs_remove(f);
    EXPECT_EQ(eops->fh_to_dentry(sb, &id, 2, 0xfe), ERR_PTR<dentry>(-ESTALE));
    // Without the invariant-parent flag no node dentry is built below the root.
    warn_capture w;
    EXPECT_EQ(kernfs_node_dentry(d, sb), ERR_PTR<dentry>(-EINVAL));
    dentry *rd = kernfs_node_dentry(top, sb);
    EXPECT_EQ(rd, sb->s_root);
    dput(rd);
}

TEST_F(kernfs_mount, node_dentries_with_invariant_parents)
{
    remake(KERNFS_ROOT_INVARIANT_PARENT);
    kernfs_node *d = dir(top, "d");
    kernfs_node *e = dir(d, "e");
    dentry *de = kernfs_node_dentry(e, mnt()->mnt_sb);
    ASSERT_FALSE(IS_ERR(de));
    EXPECT_EQ(kernfs_node_from_dentry(de), e);
    EXPECT_EQ(kernfs_node_from_dentry(de->d_parent), d);
    dput(de);
}

// Lookups: a negative dentry stays until the parent's revision changes; an inactive node
// gives no dentry.  Readdir: positions are hashes, the end is 0x7fffffff, and a listing whose
// kept node was removed resumes by the saved hash.  User mkdir and rename.
TEST_F(kernfs_mount, directory_operations)
{
    kernfs_node *d = dir(top, "d");
    path p;
    EXPECT_EQ(lookup("d/late", &p), -ENOENT);
    file(d, "late");
    EXPECT_EQ(lookup("d/late", &p), 0) << "the revision moved: the new node is found";
    path_put(&p);

    remake(KERNFS_ROOT_CREATE_DEACTIVATED);
    m = nullptr;
    unmount_all();
    kernfs_node *hidden = dir(top, "hidden");
    ASSERT_TRUE(hidden);
    EXPECT_EQ(lookup("hidden", &p), -ENOENT) << "an inactive node is not there";
    kernfs_activate(top);
    EXPECT_EQ(lookup("hidden", &p), 0) << "no negative entry was left for it";
    path_put(&p);

    std::vector<std::string> names = {"c0", "c1", "c2", "c3", "c4", "c5"};
    kernfs_node *l = dir(top, "l");
    for (auto &n : names)
        file(l, n.c_str());
    kernfs_activate(top);
    struct file *df = open("l", O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(df));
    std::vector<entry> got;
    EXPECT_EQ(list(df, &got, 4), 0);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].name, ".");
    EXPECT_EQ(got[1].name, "..");
    // Children come in hash order, each at its own hash.
    for (size_t i = 2; i < got.size(); i++) {
        kernfs_node *kn = kernfs_find_and_get(l, got[i].name.c_str());
        ASSERT_TRUE(kn);
        EXPECT_EQ(got[i].pos, loff_t(kn->hash));
        EXPECT_GE(got[i].pos, 2);
        kernfs_put(kn);
    }
    // The kept node is the third child (where the listing stopped): remove it.
    kernfs_node *kept = static_cast<kernfs_node *>(df->private_data);
    ASSERT_TRUE(kept);
    std::string kept_name = kept->name;
    kernfs_remove_by_name(l, kept_name.c_str());
    std::vector<entry> rest;
    EXPECT_EQ(list(df, &rest, 100), 0);
    std::vector<std::string> all;
    for (auto &e : got)
        all.push_back(e.name);
    for (auto &e : rest)
        all.push_back(e.name);
    EXPECT_EQ(std::count(all.begin(), all.end(), kept_name), 0);
    EXPECT_EQ(all.size(), 2 + names.size() - 1) << "every remaining child once";
    EXPECT_EQ(df->f_pos, 0x7fffffff);
    sysfs_close(df);

    // Without the root's operations users may not make or rename directories.
    path lp;
    ASSERT_EQ(lookup("l", &lp), 0);
    inode *li = lp.dentry->d_inode;
    dentry *nd = d_alloc_name(lp.dentry, "new");
    EXPECT_EQ(li->i_op->mkdir(&nop_mnt_idmap, li, nd, 0755), ERR_PTR<dentry>(-EPERM));
    dput(nd);
    path_put(&lp);
}

namespace {

int mk_calls;
kernfs_node *mk_parent;
const kernfs_syscall_ops mk_ops = {
    .mkdir = [](kernfs_node *parent, const char *, umode_t) {
        mk_calls++;
        mk_parent = parent;
        return -ENOSPC;
    },
    .rename = [](kernfs_node *, kernfs_node *, const char *) { return 0; },
};

} // namespace

TEST_F(kernfs_mount, user_directory_operations_go_to_the_owner)
{
    kernfs_destroy_root(root);
    root = kernfs_create_root(&mk_ops, 0, nullptr);
    top = kernfs_root_to_node(root);
    kernfs_node *d = dir(top, "d");
    file(d, "f");
    path p;
    ASSERT_EQ(lookup("d", &p), 0);
    inode *di = p.dentry->d_inode;
    mk_calls = 0;
    dentry *nd = d_alloc_name(p.dentry, "new");
    EXPECT_EQ(di->i_op->mkdir(&nop_mnt_idmap, di, nd, 0755), ERR_PTR<dentry>(-ENOSPC));
    EXPECT_EQ(mk_calls, 1);
    EXPECT_EQ(mk_parent, d);
    dput(nd);
    path fp;
    ASSERT_EQ(lookup("d/f", &fp), 0);
    dentry *target = d_alloc_name(p.dentry, "g");
    EXPECT_EQ(di->i_op->rename(&nop_mnt_idmap, di, fp.dentry, di, target, 1), -EINVAL);
    EXPECT_EQ(di->i_op->rmdir(di, fp.dentry), -EPERM) << "no rmdir slot";
    dput(target);
    path_put(&fp);
    path_put(&p);
}

namespace {

struct recorder {
    static inline std::vector<std::string> writes;
    static inline int releases;
    static vorel::ssize_t write(kernfs_open_file *, char *buf, size_t n, loff_t)
    {
        writes.push_back(std::string(buf, n + 1));
        return vorel::ssize_t(n);
    }
    static void release(kernfs_open_file *) { releases++; }
};

const kernfs_ops plain_write_ops = {.release = recorder::release, .write = recorder::write};
const kernfs_ops atomic_write_ops = {.atomic_write_len = 8, .write = recorder::write};
const kernfs_ops bad_prealloc_ops = {
    .seq_show = [](seq_file *, void *) { return 0; }, .prealloc = true};

unsigned int poll_of(struct file *f) { return f->f_op->poll(f, nullptr); }

} // namespace

// Writes are cut at a page or refused above the atomic length, and arrive NUL-terminated;
// prealloc with seq_show is refused; poll follows the event counter.
TEST_F(kernfs_mount, open_files_write_limits_and_poll)
{
    recorder::writes.clear();
    recorder::releases = 0;
    file(top, "w", 0644, &plain_write_ops);
    file(top, "a8", 0644, &atomic_write_ops);
    file(top, "bad", 0644, &bad_prealloc_ops);
    kernfs_node *r = file(top, "r", 0444);

    struct file *w = open("w", O_WRONLY);
    ASSERT_FALSE(IS_ERR(w));
    std::string big(5000, 'q');
    EXPECT_EQ(sysfs_write(w, big.data(), big.size()), 4096);
    ASSERT_EQ(recorder::writes.size(), 1u);
    EXPECT_EQ(recorder::writes[0], std::string(4096, 'q') + '\0');
    sysfs_close(w);
    EXPECT_EQ(recorder::releases, 1);

    struct file *a = open("a8", O_WRONLY);
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(sysfs_write(a, "123456789", 9), -E2BIG);
    EXPECT_EQ(sysfs_write(a, "12345678", 8), 8);
    EXPECT_EQ(recorder::writes.back(), std::string("12345678") + '\0');
    sysfs_close(a);

    EXPECT_EQ(open("bad", O_RDONLY), ERR_PTR<struct file>(-EINVAL));

    struct file *rf = open("r", O_RDONLY);
    ASSERT_FALSE(IS_ERR(rf));
    EXPECT_EQ(poll_of(rf), 0x14fu) << "nothing read yet";
    char buf[8];
    EXPECT_EQ(sysfs_read(rf, buf, sizeof(buf)), 2);
    EXPECT_EQ(poll_of(rf), 0x145u);
    kernfs_notify(r);
    EXPECT_EQ(poll_of(rf), 0x14fu);
    EXPECT_EQ(sysfs_read(rf, buf, sizeof(buf)), 0) << "at the end";
    sysfs_close(rf);
}

// sysfs: the extra open check refuses reading a write-only attribute even to a privileged
// caller; "user." attributes are not supported; two notifications queue the node once.
TEST_F(sysfs_env, mounted_sysfs_refusals_and_notification)
{
    test_attribute wo{{"wo", 0200}, nullptr, [](kobject *, const char *, size_t n) { return vorel::ssize_t(n); }};
    test_attribute ro{{"ro", 0444}, [](kobject *, char *buf) { return vorel::ssize_t(sysfs_emit(buf, "r\n")); }};
    ASSERT_EQ(sysfs_create_file(&obj, &wo.attr), 0);
    ASSERT_EQ(sysfs_create_file(&obj, &ro.attr), 0);
    EXPECT_EQ(sysfs_open((name + "/wo").c_str(), O_RDONLY), ERR_PTR<struct file>(-EACCES));
    struct file *w = sysfs_open((name + "/wo").c_str(), O_WRONLY);
    ASSERT_FALSE(IS_ERR(w));
    sysfs_close(w);

    const std::string before = sys_tree();
    struct file *f = sysfs_open((name + "/ro").c_str(), O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, f->f_path.dentry, "user.x", "v", 1, 0), -EOPNOTSUPP);
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, f->f_path.dentry, "trusted.x", "v", 1, 0), 0);
    EXPECT_EQ(f->f_path.dentry->d_sb->s_magic, 0x62656572u);
    EXPECT_EQ(f->f_path.dentry->d_inode->i_size, 4096);
    char buf[8];
    EXPECT_EQ(sysfs_read(f, buf, sizeof(buf)), 2);
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);

    kernfs_node *kn = kernfs_find_and_get(obj.dir, "ro");
    ASSERT_TRUE(kn);
    wq_test::settle();
    int refs = atomic_read(&kn->count);
    sysfs_notify(&obj, nullptr, "ro");
    sysfs_notify(&obj, nullptr, "ro");
    EXPECT_EQ(atomic_read(&kn->count) - refs, 1) << "queued once";
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x14fu);
    wq_test::settle(); // the work runs over the mounted super block's cached inode
    EXPECT_EQ(atomic_read(&kn->count), refs) << "the work gave the node back";
    kernfs_put(kn);
    sysfs_close(f);
    EXPECT_EQ(sys_tree(), before) << "refused operations changed nothing";
}

namespace {

int map_calls;
const vm_operations_struct closing_ops = {.close = [](vm_area_struct *) {}};
const vm_operations_struct other_ops = {};

// The owner maps the file's own pages; the second call of the "flip" file gives other
// operations; the "closing" file's operations have a close slot.
int map_own(struct file *f, kobject *, const sysfs_bin_attribute *, vm_area_struct *vma)
{
    map_calls++;
    return generic_file_mmap(f, vma);
}
int map_flip(struct file *f, kobject *, const sysfs_bin_attribute *, vm_area_struct *vma)
{
    if (map_calls++ == 0)
        return generic_file_mmap(f, vma);
    vma->ops = &other_ops;
    return 0;
}
int map_closing(struct file *, kobject *, const sysfs_bin_attribute *, vm_area_struct *vma)
{
    vma->ops = &closing_ops;
    return 0;
}

} // namespace

// A mapped binary attribute: its pages come through the wrapped operations, removal unmaps
// them and later calls fail with -ENODEV; refused mappings are -EINVAL.
TEST_F(sysfs_env, mapped_binary_attributes_are_unmapped_by_removal)
{
    static sysfs_bin_attribute own = {{"own", 0644}, 4096, nullptr, nullptr, nullptr, nullptr, nullptr, map_own};
    static sysfs_bin_attribute flip = {{"flip", 0644}, 8192, nullptr, nullptr, nullptr, nullptr, nullptr, map_flip};
    static sysfs_bin_attribute closing = {{"closing", 0644}, 4096, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          map_closing};
    ASSERT_EQ(sysfs_create_bin_file(&obj, &own), 0);
    ASSERT_EQ(sysfs_create_bin_file(&obj, &flip), 0);
    ASSERT_EQ(sysfs_create_bin_file(&obj, &closing), 0);
    map_calls = 0;
    user_mm u;
    u.use();

    struct file *f = sysfs_open((name + "/own").c_str(), O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    unsigned long at = vm_mmap(f, 0, 4096, 0x1 | 0x2, 0x01, 0);
    ASSERT_LT(at, 0xfffff000ul) << long(at);
    EXPECT_EQ(map_calls, 1);
    mmap_read_lock(&u.mm);
    vm_area_struct *vma = vma_lookup(&u.mm, at);
    ASSERT_TRUE(vma);
    EXPECT_NE(vma->ops, &filemap_vm_ops) << "the kernfs wrappers stand in front";
    EXPECT_EQ(handle_mm_fault(vma, at, FAULT_REQ_USER, nullptr) & (VM_FAULT_BUS_ERROR | VM_FAULT_OOM | VM_FAULT_SEGV), 0u);
    mmap_read_unlock(&u.mm);
    EXPECT_NE(u.pte(at), 0u) << "the page is mapped";

    sysfs_remove_bin_file(&obj, &own);
    EXPECT_EQ(u.pte(at), 0u) << "the drain unmapped the file";
    mmap_read_lock(&u.mm);
    vma = vma_lookup(&u.mm, at);
    ASSERT_TRUE(vma);
    EXPECT_EQ(handle_mm_fault(vma, at, FAULT_REQ_USER, nullptr), VM_FAULT_BUS_ERROR);
    mmap_read_unlock(&u.mm);
    char c;
    EXPECT_EQ(sysfs_read(f, &c, 1), -ENODEV);
    EXPECT_EQ(sysfs_write(f, "x", 1), -ENODEV);
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), -ENODEV);
    EXPECT_EQ(vm_mmap(f, 0, 4096, 0x1, 0x01, 0), (unsigned long)(-ENODEV));
    EXPECT_EQ(vm_munmap(at, 4096), 0);
    sysfs_close(f);

    // A second mapping of one open file with other operations, and operations with close.
    map_calls = 0;
    f = sysfs_open((name + "/flip").c_str(), O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    unsigned long first = vm_mmap(f, 0, 4096, 0x1, 0x01, 0);
    ASSERT_LT(first, 0xfffff000ul);
    EXPECT_EQ(vm_mmap(f, 0, 4096, 0x1, 0x01, 0), (unsigned long)(-EINVAL));
    EXPECT_EQ(vm_munmap(first, 4096), 0);
    sysfs_close(f);
    f = sysfs_open((name + "/closing").c_str(), O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(vm_mmap(f, 0, 4096, 0x1, 0x01, 0), (unsigned long)(-EINVAL));
    sysfs_close(f);
    sysfs_remove_bin_file(&obj, &flip);
    sysfs_remove_bin_file(&obj, &closing);
}

namespace {

struct release_counter {
    static inline int releases;
    static void release(kernfs_open_file *) { releases++; }
};
const kernfs_ops released_ops = {
    .release = release_counter::release, .seq_show = [](seq_file *m, void *) {
        seq_puts(m, "r\n");
        return 0;
    }};

// Records the modify events that reach marks on a file's inodes.
struct modify_recorder {
    static inline int events;
    static int on_event(fsnotify_mark *, u32 mask, inode *, inode *, const hashed_name *, u32)
    {
        if (mask & FSN_MODIFY)
            events++;
        return 0;
    }
    static void free_mark(fsnotify_mark *mark) { delete mark; }
    static void free_event(fsnotify_group *, fsnotify_event *event) { delete event; }
    static inline constexpr fsnotify_ops ops = {nullptr, on_event, nullptr, nullptr, free_event, free_mark};
};

} // namespace

// Removal releases an open file at the drain; its close does not release it again.
TEST_F(kernfs_mount, removal_releases_open_files_once)
{
    release_counter::releases = 0;
    kernfs_node *f = file(top, "f", 0444, &released_ops);
    struct file *a = open("f", O_RDONLY);
    ASSERT_FALSE(IS_ERR(a));
    kernfs_remove(f);
    EXPECT_EQ(release_counter::releases, 1) << "released by the drain";
    char c;
    EXPECT_EQ(sysfs_read(a, &c, 1), -ENODEV);
    sysfs_close(a);
    EXPECT_EQ(release_counter::releases, 1) << "not again at close";
}

// Two notifications before the work runs send one modify event per super block that has the
// file's inode cached.
TEST_F(kernfs_mount, notification_sends_one_modify_event_per_super_block)
{
    // The work is flushed from a sleepable kernel thread.
    wq_test::run([&] {
        namespace_common ns1{}, ns2{};
        ns1.ns_id = 11;
        ns2.ns_id = 12;
        kernfs_node *f = file(top, "f");
        std::vector<path> held;
        std::vector<std::pair<fsnotify_group *, fsnotify_mark *>> marks;
        for (const namespace_common *ns : {&ns1, &ns2}) {
            vfsmount *mm = mount(ns);
            ASSERT_TRUE(mm);
            path p;
            ASSERT_EQ(vfs_path_lookup(mm->mnt_root, mm, "f", 0, &p), 0);
            held.push_back(p);
            fsnotify_group *g = fsnotify_alloc_group(&modify_recorder::ops, 0);
            auto *mark = new fsnotify_mark;
            fsnotify_init_mark(mark, g);
            mark->mask = FSN_MODIFY;
            ASSERT_EQ(fsnotify_add_mark(mark, p.dentry->d_inode, FSN_OBJ_INODE, 0), 0);
            marks.push_back({g, mark});
        }
        mount(); // a third super block that never looked the file up
        ASSERT_NE(held[0].dentry->d_sb, held[1].dentry->d_sb);
        modify_recorder::events = 0;
        flush_workqueue(system_wq);
        kernfs_notify(f);
        kernfs_notify(f);
        flush_workqueue(system_wq);
        EXPECT_EQ(modify_recorder::events, 2) << "one per super block with the inode cached";
        for (auto &[g, mark] : marks) {
            fsnotify_destroy_mark(mark, g);
            fsnotify_put_mark(mark);
            fsnotify_destroy_group(g);
        }
        fsnotify_wait_marks_destroyed();
        for (path &p : held)
            path_put(&p);
    });
}
