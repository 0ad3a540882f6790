// The path walk on the booted kernel over testfs trees mounted in a namespace of the test's own:
// results and errors as tables, links and the scoping flags, the RCU-to-reference retries,
// a cached walk that touches no count; the permission checks and the ACL check; name records
// from user and kernel memory; symlink bodies from the page cache; path texts and getcwd; the
// fs context over several tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <asm/alloc_fault.h>
#include <tests/shared/user_memory.h>
#include <tests/shared/warn_capture.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/delayed_call.h>
#include <vorel/fdtable.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/posix_acl.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>

#include "mount_env.h"

using namespace vorel;
using namespace fs_test;
using namespace mount_test;

namespace {

struct namei : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        tfs = {};
        sysctl_protected_symlinks = sysctl_protected_hardlinks = 0;
        sysctl_protected_fifos = sysctl_protected_regular = 0;
    }
};

// Link bodies live in i_link; the symlink inodes get a get_link slot so that they are typed as
// links.
const char *link_get(dentry *, inode *inode, delayed_call *) { return inode->i_link; }
constexpr inode_ops link_ops = {.lookup = nullptr, .get_link = link_get};

// Two instances: a, the namespace's root mount, and b, mounted on /x/m.
struct tree {
    test_ns t;
    mount_ref a, b;
    vorel::mount *root = nullptr, *sub = nullptr;
    dentry *R = nullptr;
    std::vector<dentry *> held;
    std::vector<char *> bodies; // kernel memory, as a file system's would be

    void make()
    {
        a = fs_test::mount(&testfs_type);
        b = fs_test::mount(&testfs_type);
        make_lookupable(a.sb->s_root);
        make_lookupable(b.sb->s_root);
        R = a.sb->s_root;
        root = new_mount(a.sb);
        set_root(t, root);
    }
    dentry *dir(dentry *p, const char *n, umode_t mode = S_IFDIR | 0755) { return keep(dcache_test::child(p, n, mode)); }
    dentry *file(dentry *p, const char *n, umode_t mode = S_IFREG | 0644) { return keep(dcache_test::child(p, n, mode)); }
    dentry *link(dentry *p, const char *n, const std::string &body)
    {
        bodies.push_back(kstrdup(body.c_str(), GFP_KERNEL));
        inode *i = new_inode(p->d_sb);
        i->i_ino = 5000 + held.size();
        i->i_mode = S_IFLNK | 0777;
        i->i_op = &link_ops;
        i->i_link = bodies.back();
        dcache_test::qname q(p, n);
        dentry *d = d_alloc(p, &q);
        d_add(d, i);
        return keep(d);
    }
    dentry *keep(dentry *d)
    {
        held.push_back(d);
        return d;
    }
    void mount_sub(dentry *at)
    {
        sub = new_mount(b.sb);
        ASSERT_EQ(attach(root, at, sub), 0);
    }
    path top() const { return {&root->mnt, R}; }
    void finish()
    {
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            dput(*it);
        umount_all(root);
        drain();
        unmount(a);
        unmount(b);
        for (char *body : bodies)
            kfree(body);
    }
};

// The current task's own fs context with the given root and working directory, put back at
// the end (the copy's references go with it).
struct fs_scope {
    fs_struct *old, *mine;
    fs_scope(const path &root, const path &pwd)
    {
        old = current->fs;
        mine = copy_fs_struct(old ? old : &init_fs);
        task_lock(current);
        current->fs = mine;
        task_unlock(current);
        set_fs_root(mine, &root);
        set_fs_pwd(mine, &pwd);
    }
    ~fs_scope()
    {
        task_lock(current);
        current->fs = old;
        task_unlock(current);
        free_fs_struct(mine);
    }
};

// A walk's result: the error, or the dentry (its reference dropped again).
struct res {
    int err;
    dentry *d;
    vfsmount *mnt;
};
res walk(const char *name, unsigned flags = 0)
{
    path p{};
    int err = kern_path(name, flags, &p);
    res r = {err, p.dentry, p.mnt};
    if (!err)
        path_put(&p);
    return r;
}


} // namespace

// "/" is the root with the root type, names need directories where a '/' follows, slashes and
// dots collapse, "" needs LK_EMPTY, ".." stays at the process root and crosses up out of a
// mount, a descriptor start is refused, and a non-directory start takes no name.
TEST_F(namei, walk_results_as_a_table)
{
    run([] {
        tree s;
        s.make();
        dentry *x = s.dir(s.R, "x");
        dentry *m = s.dir(x, "m");
        dentry *a = s.dir(s.R, "a");
        dentry *b = s.dir(a, "b");
        dentry *c = s.file(b, "c");
        dentry *f = s.file(s.R, "f");
        dentry *in_b = s.file(s.b.sb->s_root, "inner");
        s.mount_sub(m);
        {
            fs_scope fs(s.top(), s.top());
            struct row {
                const char *name;
                int err;
                dentry *want;
            } rows[] = {
                {"/", 0, s.R},         {"a/", 0, a},     {"f/", -ENOTDIR, nullptr}, {"//a///b/./c", 0, c},
                {"a/b/c/", -ENOTDIR, nullptr}, {"a/nope", -ENOENT, nullptr}, {"..", 0, s.R},
                {"/../../a", 0, a},    {"x/m", 0, s.b.sb->s_root}, {"x/m/inner", 0, in_b},
                {"x/m/..", 0, x},      {"x/m/../m/inner", 0, in_b}, {"f/x", -ENOTDIR, nullptr},
            };
            for (const row &r : rows) {
                res got = walk(r.name);
                EXPECT_EQ(got.err, r.err) << r.name;
                if (!r.err)
                    EXPECT_EQ(got.d, r.want) << r.name;
            }
            // The root's last component is of the root type.
            filename *n = getname_kernel("/");
            path parent;
            hashed_name last;
            int type = -1;
            ASSERT_EQ(__filename_parentat(AT_FDCWD, n, 0, &parent, &last, &type, nullptr), 0);
            EXPECT_EQ(type, LC_ROOT);
            EXPECT_EQ(parent.dentry, s.R);
            path_put(&parent);
            putname(n);

            // An empty user name: -ENOENT, and the start with LK_EMPTY.
            auto *empty = static_cast<const char *>(test_user::place("", 1));
            path p;
            EXPECT_EQ(user_path_at(AT_FDCWD, empty, 0, &p), -ENOENT);
            ASSERT_EQ(user_path_at(AT_FDCWD, empty, LK_EMPTY, &p), 0);
            EXPECT_EQ(p.dentry, s.R);
            path_put(&p);

            // Descriptors: none is open in a kernel thread.
            n = getname_kernel("a");
            EXPECT_EQ(filename_lookup(3, n, 0, &p, nullptr), -EBADF);
            EXPECT_EQ(filename_lookup(-1, n, 0, &p, nullptr), -EBADF);
            putname(n);
            // A start that is no directory takes no name, but an empty one.
            EXPECT_EQ(vfs_path_lookup(f, &s.root->mnt, "a", 0, &p), -ENOTDIR);
            ASSERT_EQ(vfs_path_lookup(b, &s.root->mnt, "c", 0, &p), 0);
            EXPECT_EQ(p.dentry, c);
            path_put(&p);
            // vfs_path_lookup's start is the root of absolute names and of "..".
            ASSERT_EQ(vfs_path_lookup(b, &s.root->mnt, "/../c", 0, &p), 0);
            EXPECT_EQ(p.dentry, c);
            path_put(&p);
        }
        s.finish();
    });
}

// Every byte a name may hold (all but 0 and '/') in cached components, whose dentries were
// hashed by the dentry cache's own full_name_hash: each walk finds them, as directories on the
// way and as the last component, single bytes and long runs alike.
TEST_F(namei, cached_names_of_every_byte_are_found)
{
    run([] {
        tree s;
        s.make();
        std::string low, high, one = "\xff";
        for (unsigned c = 1; c < 128; c++)
            if (c != '/')
                low += char(c);
        for (unsigned c = 128; c < 256; c++)
            high += char(c);
        dentry *dl = s.dir(s.R, low.c_str());
        dentry *dh = s.dir(dl, high.c_str());
        dentry *d1 = s.dir(s.R, one.c_str());
        dentry *fh = s.file(d1, high.c_str());
        dentry *fl = s.file(dh, low.c_str());
        {
            fs_scope fs(s.top(), s.top());
            struct row {
                std::string name;
                dentry *want;
            } rows[] = {
                {"/" + low, dl},
                {"/" + low + "/" + high, dh},
                {low + "//" + high + "/" + low, fl},
                {"/" + one, d1},
                {one + "/" + high, fh},
                {"/" + low + "/" + high + "/", dh},
            };
            for (const row &r : rows) {
                res got = walk(r.name.c_str());
                EXPECT_EQ(got.err, 0) << r.name.size();
                EXPECT_EQ(got.d, r.want) << r.name.size();
            }
        }
        s.finish();
    });
}

// Links: a chain of 40 resolves and one more is -ELOOP, as is a loop; an absolute body starts
// at the root; links can be forbidden by flag and by mount; scoping keeps walks under their
// start; LK_NO_XDEV refuses mount crossings; LK_CACHED refuses what is not cached.
TEST_F(namei, links_and_scoping)
{
    run([] {
        tree s;
        s.make();
        dentry *x = s.dir(s.R, "x");
        dentry *m = s.dir(x, "m");
        dentry *y = s.dir(x, "y");
        dentry *top_y = s.dir(s.R, "y");
        dentry *target = s.file(s.R, "target");
        for (int i = 1; i <= 40; i++)
            s.link(s.R, ("l" + std::to_string(i)).c_str(), i == 40 ? "target" : "l" + std::to_string(i + 1));
        s.link(s.R, "l0", "l1");
        s.link(s.R, "loop1", "loop2");
        s.link(s.R, "loop2", "/loop1");
        s.link(x, "abs", "/y");
        s.link(x, "up", "../target");
        s.mount_sub(m);
        {
            fs_scope fs(s.top(), s.top());
            struct row {
                const char *name;
                unsigned flags;
                int err;
                dentry *want;
            } rows[] = {
                {"l1", LK_FOLLOW, 0, target},
                {"l0", LK_FOLLOW, -ELOOP, nullptr},
                {"l1/", 0, -ENOTDIR, nullptr}, // a '/' after a link follows it
                {"loop1", LK_FOLLOW, -ELOOP, nullptr},
                {"x/abs", LK_FOLLOW, 0, top_y},
                {"x/abs/", 0, 0, top_y},
                {"x/up", LK_FOLLOW, 0, target},
                {"l1", LK_FOLLOW | LK_NO_SYMLINKS, -ELOOP, nullptr},
                {"x/m", LK_NO_XDEV, -EXDEV, nullptr},
                {"x/y", LK_NO_XDEV, 0, y},
                {"x/nothing", LK_CACHED, -EAGAIN, nullptr},
                {"x/y", LK_CACHED, 0, y},
            };
            for (const row &r : rows) {
                res got = walk(r.name, r.flags);
                EXPECT_EQ(got.err, r.err) << r.name << " " << std::hex << r.flags;
                if (!r.err)
                    EXPECT_EQ(got.d, r.want) << r.name;
            }
            // A link ending a walk is not followed without LK_FOLLOW.
            res got = walk("l1");
            EXPECT_EQ(got.err, 0);
            EXPECT_TRUE(d_is_symlink(got.d));

            // A mount that forbids following links.
            s.root->mnt.mnt_flags |= MNT_NOSYMFOLLOW;
            EXPECT_EQ(walk("l1", LK_FOLLOW).err, -ELOOP);
            s.root->mnt.mnt_flags &= ~MNT_NOSYMFOLLOW;
        }
        {
            // Scoped walks start at the working directory x.
            path px = {&s.root->mnt, x};
            fs_scope fs(s.top(), px);
            struct row {
                const char *name;
                unsigned flags;
                int err;
                dentry *want;
            } rows[] = {
                {"..", LK_BENEATH, -EXDEV, nullptr},
                {"y/..", LK_BENEATH, 0, x},
                {"abs", LK_FOLLOW | LK_BENEATH, -EXDEV, nullptr},
                {"up", LK_FOLLOW | LK_BENEATH, -EXDEV, nullptr},
                {"/y", LK_BENEATH, -EXDEV, nullptr},
                {"abs", LK_FOLLOW | LK_IN_ROOT, 0, y}, // "/y" from x as the root
                {"/y", LK_IN_ROOT, 0, y},
                {"..", LK_IN_ROOT, 0, x},              // ".." at the root stays
                {"../../y", LK_IN_ROOT, 0, y},
                {"abs", LK_FOLLOW, 0, top_y},
            };
            for (const row &r : rows) {
                res got = walk(r.name, r.flags);
                EXPECT_EQ(got.err, r.err) << r.name << " " << std::hex << r.flags;
                if (!r.err)
                    EXPECT_EQ(got.d, r.want) << r.name;
            }
        }
        s.finish();
    });
}

namespace {

// A rename between the start of a scoped walk and its ".." step: the revalidation of "y" moves
// the rename sequence as a rename of another task would.
int bump_rename(inode *, const hashed_name *, dentry *, unsigned int flags)
{
    write_seqlock(&rename_seqlock);
    write_sequnlock(&rename_seqlock);
    return 1;
}
constexpr dentry_ops bump_ops = {.revalidate = bump_rename};

// Revalidation that cannot decide in RCU mode, or that finds the cache stale until forced.
int calls_rcu, calls_ref, calls_reval;
int echild_in_rcu(inode *, const hashed_name *, dentry *, unsigned int flags)
{
    if (flags & LK_RCU) {
        calls_rcu++;
        return -ECHILD;
    }
    calls_ref++;
    return 1;
}
int estale_until_reval(inode *, const hashed_name *, dentry *, unsigned int flags)
{
    if (flags & LK_REVAL) {
        calls_reval++;
        return 1;
    }
    return -ESTALE;
}
unsigned seen_flags;
int record_flags(inode *, const hashed_name *, dentry *, unsigned int flags)
{
    seen_flags |= flags;
    calls_rcu++;
    return 1;
}
constexpr dentry_ops echild_ops = {.revalidate = echild_in_rcu};
constexpr dentry_ops estale_ops = {.revalidate = estale_until_reval};
constexpr dentry_ops record_ops = {.revalidate = record_flags};

void set_ops(dentry *d, const dentry_ops *ops)
{
    dentry_lock(d);
    d->d_op = ops;
    d->d_flags |= DF_OP_REVALIDATE;
    dentry_unlock(d);
}

} // namespace

// A rename that races ".." of a scoped walk makes it -EAGAIN; the same walk unscoped succeeds.
TEST_F(namei, a_rename_racing_dotdot_under_scoping_is_eagain)
{
    run([] {
        tree s;
        s.make();
        dentry *x = s.dir(s.R, "x");
        dentry *y = s.dir(x, "y");
        set_ops(y, &bump_ops);
        {
            path px = {&s.root->mnt, x};
            fs_scope fs(s.top(), px);
            EXPECT_EQ(walk("y/..", LK_BENEATH).err, -EAGAIN);
            EXPECT_EQ(walk("y/..", LK_IN_ROOT).err, -EAGAIN);
            res r = walk("y/..");
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(r.d, x);
        }
        s.finish();
    });
}

// -ECHILD from a revalidation in RCU mode makes the walk end in reference mode with the same
// result; -ESTALE is retried once with LK_REVAL; neither reaches the caller.
TEST_F(namei, echild_and_estale_are_retried_inside_filename_lookup)
{
    run([] {
        tree s;
        s.make();
        dentry *a = s.dir(s.R, "a");
        dentry *b = s.file(a, "b");
        dentry *c = s.file(a, "c");
        set_ops(b, &echild_ops);
        set_ops(c, &estale_ops);
        {
            fs_scope fs(s.top(), s.top());
            calls_rcu = calls_ref = calls_reval = 0;
            res r = walk("a/b");
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(r.d, b);
            EXPECT_EQ(calls_rcu, 1);
            EXPECT_GE(calls_ref, 1);
            r = walk("a/c");
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(r.d, c);
            EXPECT_EQ(calls_reval, 1);
        }
        s.finish();
    });
}

namespace {

// The lockref count of every dentry of a tree (and its inode's count), in tree order.
// The position of mark's count is stored in *at.
void tree_counts(dentry *d, std::vector<long> *out, dentry *mark = nullptr, size_t *at = nullptr)
{
    if (d == mark)
        *at = out->size();
    out->push_back(d_count(d));
    out->push_back(d->d_inode ? atomic_read(&d->d_inode->i_count) : -1);
    for (dentry *c : hlist_entries(&d->d_children, &dentry::d_sib))
        tree_counts(c, out, mark, at);
}

// Allocation counters: each allocator counts down from a value the walk cannot reach, so
// that any allocation of a kind shows as a step (none fails).
struct alloc_steps {
    static constexpr int START = 1 << 30;
    alloc_steps()
    {
        hosted_alloc_faults.fail_slab_after = START;
        hosted_alloc_faults.fail_kmalloc_after = START;
        hosted_alloc_faults.fail_pages_after = START;
    }
    int slab() const { return START - hosted_alloc_faults.fail_slab_after; }
    int kmalloc() const { return START - hosted_alloc_faults.fail_kmalloc_after; }
    int pages() const { return START - hosted_alloc_faults.fail_pages_after; }
    ~alloc_steps()
    {
        hosted_alloc_faults.fail_slab_after = 0;
        hosted_alloc_faults.fail_kmalloc_after = 0;
        hosted_alloc_faults.fail_pages_after = 0;
    }
};

} // namespace

// A walk of cached components in RCU mode changes no count (the lockref of every dentry of
// both trees, their inodes', the mounts') and allocates nothing (no slab object of any cache,
// no kmalloc block, no page); only the result's references are taken and dropped again.
TEST_F(namei, a_cached_rcu_walk_touches_no_count_and_allocates_nothing)
{
    run([] {
        tree s;
        s.make();
        dentry *a = s.dir(s.R, "a");
        dentry *b = s.dir(a, "b");
        dentry *c = s.dir(b, "c");
        dentry *d = s.file(c, "d");
        s.dir(s.R, "x");
        s.file(a, "other");
        set_ops(d, &record_ops);
        {
            fs_scope fs(s.top(), s.top());
            filename *n = getname_kernel("/a/b/c/d");
            std::vector<long> before, during, after;
            size_t d_index = 0;
            tree_counts(s.R, &before, d, &d_index);
            tree_counts(s.b.sb->s_root, &before);
            int mnt_before = mnt_get_count(s.root);
            long live = hosted_alloc_faults.live_kmalloc;
            seen_flags = 0;
            calls_rcu = 0;
            path p;
            int err;
            int slab_steps, kmalloc_steps, page_steps;
            {
                alloc_steps steps;
                err = filename_lookup(AT_FDCWD, n, 0, &p, nullptr);
                slab_steps = steps.slab();
                kmalloc_steps = steps.kmalloc();
                page_steps = steps.pages();
            }
            {
                // The counters see what allocates: a name record is a slab object.
                alloc_steps control;
                putname(getname_kernel("x"));
                EXPECT_EQ(control.slab(), 1);
            }
            ASSERT_EQ(err, 0);
            EXPECT_EQ(p.dentry, d);
            EXPECT_EQ(slab_steps, 0);
            EXPECT_EQ(kmalloc_steps, 0);
            EXPECT_EQ(page_steps, 0);
            EXPECT_EQ(calls_rcu, 1) << "one pass";
            EXPECT_TRUE(seen_flags & LK_RCU);
            // Only the result holds references: d's count one up, nothing else moved.
            tree_counts(s.R, &during);
            tree_counts(s.b.sb->s_root, &during);
            std::vector<long> want = before;
            ASSERT_NE(d_index, 0u);
            want[d_index]++;
            EXPECT_EQ(during, want);
            EXPECT_EQ(mnt_get_count(s.root), mnt_before + 1);
            path_put(&p);
            tree_counts(s.R, &after);
            tree_counts(s.b.sb->s_root, &after);
            EXPECT_EQ(after, before);
            EXPECT_EQ(mnt_get_count(s.root), mnt_before);
            EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live);
            putname(n);
        }
        s.finish();
    });
}

namespace {

inode *perm_inode(super_block *sb, umode_t mode, kuid_t uid, kgid_t gid)
{
    inode *i = new_inode(sb);
    i->i_mode = mode;
    i->i_uid = uid;
    i->i_gid = gid;
    if (S_ISDIR(mode))
        i->i_op = &dcache_test::dir_iops;
    return i;
}

int own_perm_calls;
int own_permission(struct mnt_idmap *, inode *, int mask)
{
    own_perm_calls++;
    return (mask & PERM_WRITE) ? -EACCES : 0;
}
constexpr inode_ops own_perm_ops = {.lookup = nullptr, .get_link = nullptr, .permission = own_permission};

} // namespace

// The mode-bit checks, the capability overrides, read-only and immutable refusals, unmapped
// owners, a file system's own method and the cache of its absence.
TEST_F(namei, permissions_as_a_table)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        super_block *sb = m.sb;
        struct mnt_idmap *id = &nop_mnt_idmap;
        constexpr kernel_cap_t all = ~kernel_cap_t(0) >> (63 - CAP_LAST_CAP);
        struct row {
            umode_t mode;
            kuid_t owner;
            kgid_t group;
            kuid_t caller;
            kernel_cap_t caps;
            int mask;
            int want;
            const char *what;
        } rows[] = {
            {S_IFREG | 0777, 1, 1, 2, 0, PERM_READ | PERM_WRITE | PERM_EXEC, 0, "0777 grants all"},
            {S_IFREG | 0077, 2, 2, 2, 0, PERM_READ, -EACCES, "owner class denies"},
            {S_IFREG | 0077, 2, 2, 2, cap(CAP_DAC_READ_SEARCH), PERM_READ, 0, "cap 2 reads"},
            {S_IFREG | 0077, 2, 2, 2, cap(CAP_DAC_READ_SEARCH), PERM_WRITE, -EACCES, "cap 2 does not write"},
            {S_IFREG | 0644, 1, 1, 2, all, PERM_EXEC, -EACCES, "no x bit: no override"},
            {S_IFREG | 0744, 1, 1, 2, cap(CAP_DAC_OVERRIDE), PERM_EXEC, 0, "cap 1 executes with an x bit"},
            {S_IFDIR | 0644, 1, 1, 2, cap(CAP_DAC_OVERRIDE), PERM_EXEC, 0, "cap 1 searches a directory"},
            {S_IFDIR | 0600, 1, 1, 2, cap(CAP_DAC_READ_SEARCH), PERM_EXEC | PERM_READ, 0, "cap 2 on a directory"},
            {S_IFDIR | 0600, 1, 1, 2, cap(CAP_DAC_READ_SEARCH), PERM_WRITE, -EACCES, "cap 2 never writes"},
            {S_IFREG | 0640, 1, 7, 2, 0, PERM_READ, -EACCES, "not in the group: other bits"},
            {S_IFREG | 0604, 1, 0, 2, 0, PERM_READ, 0, "other bits"},
            {S_IFREG | 0600, 2, 2, 2, 0, PERM_READ | PERM_WRITE, 0, "owner"},
        };
        for (const row &r : rows) {
            inode *i = perm_inode(sb, r.mode, r.owner, r.group);
            {
                as_user u(r.caller, 3, r.caps);
                EXPECT_EQ(inode_permission(id, i, r.mask), r.want) << r.what;
            }
            iput(i);
        }
        // Group membership selects the group class when it differs from other.
        {
            inode *i = perm_inode(sb, S_IFREG | 0640, 1, 3);
            as_user u(2, 3);
            EXPECT_EQ(inode_permission(id, i, PERM_READ), 0);
            EXPECT_EQ(inode_permission(id, i, PERM_WRITE), -EACCES);
            iput(i);
        }
        // Read-only super block: writes of files, directories and links are -EROFS, a device
        // node passes this check; immutable is -EPERM; an unmapped owner -EACCES.
        {
            as_user u(0, 0, all);
            inode *dir = perm_inode(sb, S_IFDIR | 0777, 0, 0);
            inode *dev = perm_inode(sb, S_IFCHR | 0666, 0, 0);
            sb->s_flags |= SBF_RDONLY;
            EXPECT_EQ(inode_permission(id, dir, PERM_WRITE), -EROFS);
            EXPECT_EQ(inode_permission(id, dev, PERM_WRITE), 0);
            EXPECT_EQ(inode_permission(id, dir, PERM_READ), 0);
            sb->s_flags &= ~SBF_RDONLY;
            dir->i_flags |= INF_IMMUTABLE;
            EXPECT_EQ(inode_permission(id, dir, PERM_WRITE), -EPERM);
            dir->i_flags &= ~INF_IMMUTABLE;
            EXPECT_EQ(inode_permission(&invalid_mnt_idmap, dir, PERM_WRITE), -EACCES);
            EXPECT_TRUE(HAS_UNMAPPED_ID(&invalid_mnt_idmap, dir));
            EXPECT_FALSE(HAS_UNMAPPED_ID(id, dir));
            iput(dir);
            iput(dev);
        }
        // A file system's permission slot decides; without one the absence is cached.
        {
            as_user u(5, 5);
            inode *own = perm_inode(sb, S_IFREG | 0000, 1, 1);
            own->i_op = &own_perm_ops;
            own_perm_calls = 0;
            EXPECT_EQ(inode_permission(id, own, PERM_READ), 0);
            EXPECT_EQ(inode_permission(id, own, PERM_WRITE), -EACCES);
            EXPECT_EQ(own_perm_calls, 2);
            EXPECT_FALSE(own->i_opflags & IOPF_FASTPERM);
            inode *plain = perm_inode(sb, S_IFREG | 0644, 1, 1);
            EXPECT_FALSE(plain->i_opflags & IOPF_FASTPERM);
            EXPECT_EQ(inode_permission(id, plain, PERM_READ), 0);
            EXPECT_TRUE(plain->i_opflags & IOPF_FASTPERM);
            iput(own);
            iput(plain);
        }
        unmount(m);
    });
}

// The search of a directory that denies it stops the walk; with all execute bits and the
// cached absence of a permission method the check is skipped (a permission slot set afterwards
// is not asked).
TEST_F(namei, the_search_check_and_its_skip_rule)
{
    run([] {
        tree s;
        s.make();
        dentry *closed = s.dir(s.R, "closed", S_IFDIR | 0700);
        s.file(closed, "f");
        dentry *open = s.dir(s.R, "open", S_IFDIR | 0755);
        dentry *g = s.file(open, "g");
        {
            fs_scope fs(s.top(), s.top());
            as_user u(9, 9);
            EXPECT_EQ(walk("closed/f").err, -EACCES);
            EXPECT_EQ(walk("open/g").d, g);
            EXPECT_TRUE(open->d_inode->i_opflags & IOPF_FASTPERM);
            // Skipped now: even a method that would deny is not asked.
            const inode_ops *saved = open->d_inode->i_op;
            static constexpr inode_ops deny = {.lookup = dcache_test::dir_lookup, .get_link = nullptr,
                                               .permission = [](struct mnt_idmap *, inode *, int) { return -EACCES; }};
            open->d_inode->i_op = &deny;
            EXPECT_EQ(walk("open/g").d, g);
            open->d_inode->i_opflags &= u16(~IOPF_FASTPERM);
            EXPECT_EQ(walk("open/g").err, -EACCES);
            open->d_inode->i_op = saved;
        }
        s.finish();
    });
}

// A directory's owner searches it by the owner's execute bit alone: granted with it, refused
// without it though group and others may search; another user is judged by the other classes;
// a directory with a permission method of its own still has it asked.
TEST_F(namei, the_owners_search_of_a_directory)
{
    run([] {
        tree s;
        s.make();
        struct row {
            const char *name;
            umode_t mode;
            u32 owner;
            int want; // for a walk by uid 9
        };
        static constexpr row rows[] = {
            {"own700", S_IFDIR | 0700, 9, 0},          {"own100", S_IFDIR | 0100, 9, 0},
            {"own611", S_IFDIR | 0611, 9, -EACCES},    {"other700", S_IFDIR | 0700, 5, -EACCES},
            {"other711", S_IFDIR | 0711, 5, 0},        {"other770", S_IFDIR | 0770, 5, -EACCES},
        };
        std::vector<dentry *> files;
        for (const row &r : rows) {
            dentry *d = s.dir(s.R, r.name, r.mode);
            d->d_inode->i_uid = r.owner;
            d->d_inode->i_gid = r.owner;
            files.push_back(s.file(d, "f"));
        }
        {
            fs_scope fs(s.top(), s.top());
            as_user u(9, 9);
            for (size_t k = 0; k < std::size(rows); k++) {
                const row &r = rows[k];
                std::string path = std::string(r.name) + "/f";
                res w = walk(path.c_str());
                EXPECT_EQ(w.err, r.want) << r.name;
                if (!r.want)
                    EXPECT_EQ(w.d, files[k]) << r.name;
            }
            // The owner's bit does not replace a permission method: once the absence of one is
            // no longer known, the method decides.
            dentry *own = files[0]->d_parent;
            const inode_ops *saved = own->d_inode->i_op;
            static constexpr inode_ops deny = {.lookup = dcache_test::dir_lookup, .get_link = nullptr,
                                               .permission = [](struct mnt_idmap *, inode *, int) { return -EACCES; }};
            own->d_inode->i_op = &deny;
            own->d_inode->i_opflags &= u16(~IOPF_FASTPERM);
            EXPECT_EQ(walk("own700/f").err, -EACCES);
            own->d_inode->i_op = saved;
        }
        s.finish();
    });
}

// fs.protected_symlinks, _hardlinks, _fifos and _regular over their settings.
TEST_F(namei, link_and_sticky_protections)
{
    run([] {
        tree s;
        s.make();
        dentry *tmp = s.dir(s.R, "tmp", S_IFDIR | 01777);
        dentry *target = s.file(s.R, "target");
        dentry *l = s.link(tmp, "l", "/target");
        l->d_inode->i_uid = 7; // someone else's link in a sticky world-writable directory
        {
            fs_scope fs(s.top(), s.top());
            as_user u(5, 5);
            struct row {
                int setting;
                int err;
            } rows[] = {{0, 0}, {1, -EACCES}};
            for (const row &r : rows) {
                sysctl_protected_symlinks = r.setting;
                res got = walk("tmp/l", LK_FOLLOW);
                EXPECT_EQ(got.err, r.err) << r.setting;
                if (!r.err)
                    EXPECT_EQ(got.d, target);
                // Not the last component: not restricted ("/target" is a file).
                EXPECT_EQ(walk("tmp/l/x", 0).err, -ENOTDIR);
            }
            // The link's owner, or the directory's owner owning the link, may follow it.
            l->d_inode->i_uid = 5;
            EXPECT_EQ(walk("tmp/l", LK_FOLLOW).d, target);
            l->d_inode->i_uid = 7;
            tmp->d_inode->i_uid = 7;
            EXPECT_EQ(walk("tmp/l", LK_FOLLOW).d, target);
            tmp->d_inode->i_uid = 0;
            sysctl_protected_symlinks = 0;
        }
        {
            // Hard links to a file one does not own.
            struct mnt_idmap *id = &nop_mnt_idmap;
            as_user u(5, 5);
            struct row {
                int setting;
                umode_t mode;
                kuid_t owner;
                int err;
            } rows[] = {
                {0, S_IFREG | 0600, 7, 0},      {1, S_IFREG | 0600, 7, -EPERM},  {1, S_IFREG | 0666, 7, 0},
                {1, S_IFREG | 04666, 7, -EPERM}, {1, S_IFREG | 02676, 7, -EPERM}, {1, S_IFREG | 0600, 5, 0},
                {1, S_IFIFO | 0666, 7, -EPERM},
            };
            for (const row &r : rows) {
                sysctl_protected_hardlinks = r.setting;
                inode *i = perm_inode(s.a.sb, r.mode, r.owner, 7);
                dentry *d = d_alloc_anon(s.a.sb);
                d_instantiate(d, i);
                path p = {&s.root->mnt, d};
                EXPECT_EQ(may_linkat(id, &p), r.err) << std::oct << r.mode << " " << r.setting;
                dput(d);
            }
            inode *i = perm_inode(s.a.sb, S_IFREG | 0666, 7, 7);
            dentry *d = d_alloc_anon(s.a.sb);
            d_instantiate(d, i);
            path p = {&s.root->mnt, d};
            EXPECT_EQ(may_linkat(&invalid_mnt_idmap, &p), -EOVERFLOW);
            dput(d);
            sysctl_protected_hardlinks = 0;
        }
        {
            // Opening with O_CREAT an existing object of another user in a sticky directory.
            struct mnt_idmap *id = &nop_mnt_idmap;
            as_user u(5, 5);
            struct row {
                int fifos, regular;
                umode_t dir_mode;
                umode_t mode;
                int err;
            } rows[] = {
                {0, 0, 01777, S_IFREG | 0666, 0},      {0, 1, 01777, S_IFREG | 0666, -EACCES},
                {0, 1, 01770, S_IFREG | 0666, 0},      {0, 2, 01770, S_IFREG | 0666, -EACCES},
                {0, 2, 00777, S_IFREG | 0666, 0},      {0, 0, 01777, S_IFIFO | 0666, 0},
                {1, 0, 01777, S_IFIFO | 0666, -EACCES}, {1, 0, 01770, S_IFIFO | 0666, 0},
                {2, 0, 01770, S_IFIFO | 0666, -EACCES}, {2, 0, 01770, S_IFREG | 0666, 0},
            };
            for (const row &r : rows) {
                sysctl_protected_fifos = r.fifos;
                sysctl_protected_regular = r.regular;
                inode *i = perm_inode(s.a.sb, r.mode, 7, 7);
                EXPECT_EQ(sticky_create_check(id, r.dir_mode, vfsuid_t{0}, i), r.err)
                    << r.fifos << r.regular << " " << std::oct << r.dir_mode << " " << r.mode;
                // The directory's owner owning it, or the caller owning it: allowed.
                EXPECT_EQ(sticky_create_check(id, r.dir_mode, vfsuid_t{7}, i), 0);
                iput(i);
            }
            sysctl_protected_fifos = sysctl_protected_regular = 0;
        }
        s.finish();
    });
}

namespace {

posix_acl *make_acl(const std::vector<posix_acl_entry> &entries)
{
    auto *acl = static_cast<posix_acl *>(kmalloc(sizeof(posix_acl) + entries.size() * sizeof(posix_acl_entry), GFP_KERNEL));
    refcount_set(&acl->a_refcount, 1);
    acl->a_count = unsigned(entries.size());
    unsigned n = 0;
    for (const posix_acl_entry &e : entries)
        acl->a_entries[n++] = e;
    return acl;
}

posix_acl *served_acl;
int get_acl_calls;
posix_acl *serve_acl(inode *, int, bool rcu)
{
    if (rcu)
        return ERR_PTR<posix_acl>(-ECHILD);
    get_acl_calls++;
    return posix_acl_dup(served_acl);
}
constexpr inode_ops acl_ops = {.lookup = nullptr, .get_link = nullptr, .permission = nullptr, .get_acl = serve_acl};

} // namespace

// The ACL check: a user entry limited by the mask, two matching groups of which one grants,
// only non-granting groups (-EACCES even where "other" grants), an unknown tag; an uncached ACL
// under RCU is -ECHILD and is read and cached by the blocking check.
TEST_F(namei, the_acl_check)
{
    run([] {
        mount_ref m = fs_test::mount(&testfs_type);
        super_block *sb = m.sb;
        struct mnt_idmap *id = &nop_mnt_idmap;
        as_user u(5, 5);
        group_info *gi = groups_alloc(2);
        gi->gid[0] = 20;
        gi->gid[1] = 21;
        {
            cred *c = const_cast<cred *>(current_cred());
            set_groups(c, gi);
        }
        inode *i = perm_inode(sb, S_IFREG | 0660, 1, 1);
        struct row {
            std::vector<posix_acl_entry> acl;
            int want;
            int err;
            const char *what;
        } rows[] = {
            {{{ACL_USER_OBJ, 7, 0}, {ACL_USER, 6, 5}, {ACL_GROUP_OBJ, 0, 0}, {ACL_MASK, 4, 0}, {ACL_OTHER, 0, 0}},
             PERM_READ, 0, "user entry within the mask"},
            {{{ACL_USER_OBJ, 7, 0}, {ACL_USER, 6, 5}, {ACL_GROUP_OBJ, 0, 0}, {ACL_MASK, 4, 0}, {ACL_OTHER, 0, 0}},
             PERM_WRITE, -EACCES, "user entry cut by the mask"},
            {{{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 0, 0}, {ACL_GROUP, 0, 20}, {ACL_GROUP, 4, 21}, {ACL_MASK, 7, 0},
              {ACL_OTHER, 0, 0}},
             PERM_READ, 0, "the second group grants"},
            {{{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 0, 0}, {ACL_GROUP, 0, 20}, {ACL_GROUP, 2, 21}, {ACL_MASK, 7, 0},
              {ACL_OTHER, 7, 0}},
             PERM_READ, -EACCES, "matching groups deny though other grants"},
            {{{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 0, 0}, {ACL_MASK, 7, 0}, {ACL_OTHER, 4, 0}}, PERM_READ, 0,
             "no match: other"},
            {{{ACL_USER_OBJ, 7, 0}, {0x40, 7, 0}, {ACL_OTHER, 7, 0}}, PERM_READ, -EIO, "unknown tag"},
            {{{ACL_USER_OBJ, 7, 0}}, PERM_READ, -EIO, "no other entry"},
        };
        for (const row &r : rows) {
            posix_acl *acl = make_acl(r.acl);
            EXPECT_EQ(posix_acl_permission(id, i, acl, r.want), r.err) << r.what;
            posix_acl_release(acl);
        }
        // Through generic_permission: the ACL of an inode on a super block with ACLs.
        sb->s_flags |= SBF_POSIXACL;
        served_acl = make_acl({{ACL_USER_OBJ, 7, 0}, {ACL_USER, 6, 5}, {ACL_GROUP_OBJ, 0, 0}, {ACL_MASK, 4, 0},
                               {ACL_OTHER, 0, 0}});
        i->i_op = &acl_ops;
        i->i_acl = ACL_UNCACHED;
        get_acl_calls = 0;
        EXPECT_EQ(generic_permission(id, i, PERM_READ | PERM_NOT_BLOCK), -ECHILD);
        EXPECT_EQ(get_acl_calls, 0);
        EXPECT_EQ(generic_permission(id, i, PERM_READ), 0);
        EXPECT_EQ(get_acl_calls, 1);
        EXPECT_EQ(i->i_acl, served_acl) << "cached";
        EXPECT_EQ(generic_permission(id, i, PERM_READ | PERM_NOT_BLOCK), 0);
        EXPECT_EQ(generic_permission(id, i, PERM_WRITE | PERM_NOT_BLOCK), -EACCES);
        EXPECT_EQ(get_acl_calls, 1);
        // Mode 0777 with a cached ACL still asks the ACL.
        i->i_mode = S_IFREG | 0777;
        EXPECT_EQ(generic_permission(id, i, PERM_WRITE), -EACCES);
        // No ACL (NULL): the mode bits alone.
        set_cached_acl(i, ACL_TYPE_ACCESS, nullptr);
        EXPECT_EQ(generic_permission(id, i, PERM_WRITE), 0);
        EXPECT_EQ(get_cached_acl(i, ACL_TYPE_ACCESS), nullptr);
        posix_acl_release(served_acl);
        sb->s_flags &= ~SBF_POSIXACL;
        iput(i);
        unmount(m);
    });
}

// User names: inline up to 179 bytes, a buffer beyond, 4095 bytes the most; empty names;
// faults; kernel names; the count; the delayed slots.
TEST_F(namei, names_from_user_and_kernel_memory)
{
    run([] {
        for (size_t len : {size_t(1), size_t(179), size_t(180), size_t(4095)}) {
            std::string text(len, 'n');
            auto *u = static_cast<const char *>(test_user::place(text.c_str(), len + 1));
            filename *f = getname(u);
            ASSERT_FALSE(IS_ERR(f)) << len;
            EXPECT_EQ(std::string(f->name), text);
            EXPECT_EQ(f->name == f->iname, len < 180) << len;
            EXPECT_EQ(f->refcnt, 1);
            putname(f);
        }
        std::string long_text(4096, 'n');
        auto *u = static_cast<const char *>(test_user::place(long_text.c_str(), 4096 + 1));
        EXPECT_EQ(PTR_ERR(getname(u)), -ENAMETOOLONG);
        auto *empty = static_cast<const char *>(test_user::place("", 1));
        EXPECT_EQ(PTR_ERR(getname(empty)), -ENOENT);
        filename *e = getname_uflags(empty, ATF_EMPTY_PATH);
        ASSERT_FALSE(IS_ERR(e));
        EXPECT_STREQ(e->name, "");
        putname(e);
        EXPECT_EQ(__getname_maybe_null(empty), nullptr);
        EXPECT_EQ(PTR_ERR(getname(static_cast<const char *>(test_user::unmapped()))), -EFAULT);
        EXPECT_EQ(PTR_ERR(__getname_maybe_null(static_cast<const char *>(test_user::unmapped()))), -EFAULT);
        // A name running into an unmapped page past the inline part.
        std::string part(300, 'p');
        auto *cut = static_cast<const char *>(test_user::place(part.c_str(), part.size(), true));
        EXPECT_EQ(PTR_ERR(getname(cut)), -EFAULT);

        std::string k4095(4095, 'k'), k4096(4096, 'k');
        filename *k = getname_kernel(k4095.c_str());
        ASSERT_FALSE(IS_ERR(k));
        EXPECT_EQ(std::string(k->name).size(), 4095u);
        putname(k);
        EXPECT_EQ(PTR_ERR(getname_kernel(k4096.c_str())), -ENAMETOOLONG);
        EXPECT_EQ(filename_lookup(AT_FDCWD, getname_kernel(k4096.c_str()), 0, nullptr, nullptr), -ENAMETOOLONG);

        // Counting: a shared name is dropped one reference at a time; a count of 0 warns once.
        k = getname_kernel("short");
        refname(k);
        putname(k);
        EXPECT_EQ(k->refcnt, 1);
        {
            warn_capture w;
            k->refcnt = 0;
            putname(k);
            putname(k);
            EXPECT_EQ(warn_capture::traps, 1);
            k->refcnt = 1;
        }
        putname(k);
        putname(nullptr);
        putname(ERR_PTR<filename>(-ENOENT));

        // The delayed slots: a sole owner hands the record over, a shared one gets a copy.
        auto *un = static_cast<const char *>(test_user::place(std::string("slot")));
        delayed_filename slot = {};
        EXPECT_EQ(delayed_getname(&slot, un), 0);
        filename *got = complete_getname(&slot);
        EXPECT_EQ(slot.__incomplete_filename, nullptr);
        EXPECT_STREQ(got->name, "slot");
        refname(got);
        EXPECT_EQ(putname_to_delayed(&slot, got), 0);
        EXPECT_NE(slot.__incomplete_filename, got);
        EXPECT_STREQ(slot.__incomplete_filename->name, "slot");
        EXPECT_EQ(got->refcnt, 1);
        dismiss_delayed_filename(&slot);
        EXPECT_EQ(putname_to_delayed(&slot, got), 0);
        EXPECT_EQ(slot.__incomplete_filename, got);
        dismiss_delayed_filename(&slot);
        EXPECT_EQ(delayed_getname_uflags(&slot, empty, 0), -ENOENT);
        EXPECT_EQ(PTR_ERR(slot.__incomplete_filename), -ENOENT);
        dismiss_delayed_filename(&slot);
    });
}

namespace {

// A symlink whose body is the first page of its page cache, read by read_folio.
int reads;
int read_body(struct file *, folio *f)
{
    reads++;
    vorel::memcpy(page_address(&f->p), "target-in-page", 15);
    folio_end_read(f, true);
    return 0;
}
constexpr address_space_ops body_aops = {.read_folio = read_body};
constexpr inode_ops page_link_ops = {.lookup = nullptr, .get_link = page_get_link};

} // namespace

// Single-name lookups refuse dots and slashes; readlink fills a short buffer exactly; a page
// symlink is read by the reference walk after RCU mode finds its page missing.
TEST_F(namei, lookups_readlink_and_page_links)
{
    run([] {
        tree s;
        s.make();
        dentry *a = s.dir(s.R, "a");
        dentry *target = s.file(s.R, "target-in-page");
        s.link(s.R, "sl", "abcdefgh");
        {
            fs_scope fs(s.top(), s.top());
            for (const char *bad : {".", "..", "a/b", ""}) {
                dcache_test::qname q(s.R, bad);
                EXPECT_EQ(PTR_ERR(lookup_one_unlocked(&nop_mnt_idmap, &q, s.R)), -EACCES) << bad;
            }
            dcache_test::qname qa(s.R, "a");
            dentry *d = lookup_one_unlocked(&nop_mnt_idmap, &qa, s.R);
            EXPECT_EQ(d, a);
            dput(d);
            dcache_test::qname qm(s.R, "missing");
            EXPECT_EQ(try_lookup_noperm(&qm, s.R), nullptr);
            EXPECT_EQ(PTR_ERR(lookup_noperm_positive_unlocked(&qm, s.R)), -ENOENT);

            // readlink: the first bytes, no terminator, the count.
            path p;
            ASSERT_EQ(kern_path("sl", 0, &p), 0);
            auto *ub = static_cast<char *>(test_user::place(std::string(16, '#')));
            EXPECT_EQ(vfs_readlink(p.dentry, ub, 3), 3);
            EXPECT_EQ(test_user::read(ub, 5), "abc##");
            EXPECT_EQ(vfs_readlink(p.dentry, ub, 16), 8);
            EXPECT_EQ(test_user::read(ub, 9), "abcdefgh#");
            path_put(&p);
            EXPECT_EQ(vfs_readlink(a, ub, 16), -EINVAL);

            // A page link: RCU mode cannot read the page, the reference walk does.
            inode *i = new_inode(s.a.sb);
            i->i_mode = S_IFLNK | 0777;
            i->i_op = &page_link_ops;
            i->i_data.aops = &body_aops;
            inode_nohighmem(i); // as file systems do for link pages
            i_size_write(i, 14);
            dcache_test::qname q(s.R, "pl");
            dentry *pl = d_alloc(s.R, &q);
            d_add(pl, i);
            s.keep(pl);
            DEFINE_DELAYED_CALL(done);
            EXPECT_EQ(PTR_ERR(page_get_link(nullptr, i, &done)), -ECHILD);
            reads = 0;
            res r = walk("pl", LK_FOLLOW);
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(r.d, target);
            EXPECT_EQ(reads, 1);
            // Cached now: RCU mode takes it.
            const char *body = page_get_link(nullptr, i, &done);
            ASSERT_FALSE(IS_ERR(body));
            EXPECT_STREQ(body, "target-in-page");
            do_delayed_call(&done);
            EXPECT_EQ(page_readlink(pl, ub, 6), 6);
            EXPECT_EQ(test_user::read(ub, 6), "target");
            truncate_inode_pages_final(&i->i_data);
        }
        s.finish();
    });
}

// Path texts: " (deleted)" and "//deleted" for unlinked dentries; the formatted name's limit;
// overflows are errors, never cut texts; unreachable and detached paths; getcwd.
TEST_F(namei, path_texts_and_getcwd)
{
    run([] {
        tree s;
        s.make();
        dentry *x = s.dir(s.R, "x");
        dentry *m = s.dir(x, "m");
        dentry *f = s.file(x, "file");
        dentry *gone = s.dir(s.R, "gone");
        dentry *in_b = s.dir(s.b.sb->s_root, "inner");
        s.mount_sub(m);
        char buf[64];
        {
            fs_scope fs(s.top(), s.top());
            path pf = {&s.root->mnt, f};
            EXPECT_STREQ(d_path(&pf, buf, sizeof(buf)), "/x/file");
            path pin = {&s.sub->mnt, in_b};
            EXPECT_STREQ(d_path(&pin, buf, sizeof(buf)), "/x/m/inner");
            EXPECT_STREQ(dentry_path_raw(in_b, buf, sizeof(buf)), "/inner");
            EXPECT_STREQ(dentry_path(f, buf, sizeof(buf)), "/x/file");
            // "/x/file" needs 8 bytes.
            EXPECT_EQ(PTR_ERR(d_path(&pf, buf, 7)), -ENAMETOOLONG);
            EXPECT_STREQ(d_path(&pf, buf, 8), "/x/file");
            EXPECT_EQ(PTR_ERR(dentry_path_raw(f, buf, 7)), -ENAMETOOLONG);

            // Relative to another root; unreachable below it.
            path px = {&s.root->mnt, x};
            EXPECT_STREQ(__d_path(&pin, &px, buf, sizeof(buf)), "/m/inner");
            path pg = {&s.root->mnt, gone};
            EXPECT_EQ(__d_path(&pg, &px, buf, sizeof(buf)), nullptr);
            EXPECT_STREQ(d_absolute_path(&pin, buf, sizeof(buf)), "/x/m/inner");
            // A detached mount is no namespace's.
            vorel::mount *lone = new_mount(s.b.sb);
            path pl = {&lone->mnt, in_b};
            EXPECT_EQ(PTR_ERR(d_absolute_path(&pl, buf, sizeof(buf))), -EINVAL);
            mntput(&lone->mnt);

            // dynamic_dname: 254 characters fit, 255 do not.
            char big[300];
            std::string t254(254, 'd'), t255(255, 'd');
            EXPECT_EQ(std::string(dynamic_dname(big, sizeof(big), "%s", t254.c_str())), t254);
            EXPECT_EQ(PTR_ERR(dynamic_dname(big, sizeof(big), "%s", t255.c_str())), -ENAMETOOLONG);
            EXPECT_STREQ(dynamic_dname(big, sizeof(big), "pipe:[%llu]", 42ull), "pipe:[42]");
            EXPECT_EQ(PTR_ERR(dynamic_dname(big, 5, "pipe:[%llu]", 42ull)), -ENAMETOOLONG);

            // getcwd in "/": "/" and its terminator; a buffer of 1 is -ERANGE.
            auto *ub = static_cast<char *>(test_user::place(nullptr, 64));
            EXPECT_EQ(sys_getcwd(ub, 64), 2);
            EXPECT_EQ(test_user::read(ub, 2), std::string("/\0", 2));
            EXPECT_EQ(sys_getcwd(ub, 1), -ERANGE);
            set_fs_pwd(current->fs, &pin);
            EXPECT_EQ(sys_getcwd(ub, 64), 11);
            EXPECT_EQ(test_user::read(ub, 11), std::string("/x/m/inner\0", 11));
            // Outside the root: "(unreachable)" first.
            set_fs_root(current->fs, &px);
            path pg2 = {&s.root->mnt, gone};
            set_fs_pwd(current->fs, &pg2);
            EXPECT_EQ(sys_getcwd(ub, 64), 19);
            EXPECT_EQ(test_user::read(ub, 19), std::string("(unreachable)/gone\0", 19));
            // A removed working directory.
            d_drop(gone);
            EXPECT_EQ(sys_getcwd(ub, 64), -ENOENT);
            EXPECT_STREQ(d_path(&pg2, big, sizeof(big)), "/gone (deleted)");
            EXPECT_STREQ(dentry_path(gone, big, sizeof(big)), "/gone//deleted");
        }
        s.finish();
    });
}

// The fs context over three tasks: shared with one, copied for another, unshared, changed by
// chroot_fs_refs and dropped at exit; every root and working-directory reference comes back.
TEST_F(namei, fs_contexts_keep_their_references_balanced)
{
    run([] {
        tree s;
        s.make();
        dentry *x = s.dir(s.R, "x");
        {
            path top = s.top(), px = {&s.root->mnt, x};
            int root_before = d_count(s.R), x_before = d_count(x), mnt_before = mnt_get_count(s.root);
            {
                fs_scope fs(top, top);
                EXPECT_EQ(d_count(s.R), root_before + 2);
                workers ws;
                worker &shared = ws.spawn();
                worker &copied = ws.spawn();
                worker &third = ws.spawn();
                fs_struct *mine = current->fs;
                // shared uses this task's context, copied and third get copies.
                fs_struct *sh_old = nullptr, *cp_old = nullptr, *th_old = nullptr;
                workers::run(shared, [&] {
                    sh_old = current->fs;
                    spin_lock(&mine->seq.lock);
                    mine->users++;
                    spin_unlock(&mine->seq.lock);
                    task_lock(current);
                    current->fs = mine;
                    task_unlock(current);
                });
                workers::run(copied, [&] {
                    cp_old = current->fs;
                    fs_struct *c = copy_fs_struct(mine);
                    task_lock(current);
                    current->fs = c;
                    task_unlock(current);
                });
                workers::run(third, [&] {
                    th_old = current->fs;
                    fs_struct *c = copy_fs_struct(mine);
                    task_lock(current);
                    current->fs = c;
                    task_unlock(current);
                    EXPECT_EQ(unshare_fs_struct(), 0);
                    EXPECT_NE(current->fs, c);
                });
                EXPECT_EQ(mine->users, 2);
                EXPECT_EQ(d_count(s.R), root_before + 6) << "three contexts, the shared one counted once";
                // pivot_root's move of every root and working directory at "/" to x.
                chroot_fs_refs(&top, &px);
                EXPECT_TRUE(path_equal(&mine->root, &px));
                EXPECT_EQ(d_count(s.R), root_before);
                EXPECT_EQ(d_count(x), x_before + 6);
                // The workers' exits drop their contexts; shared only loses a user.
                for (worker *w : {&shared, &copied, &third}) {
                    fs_struct **back = w == &shared ? &sh_old : w == &copied ? &cp_old : &th_old;
                    workers::run(*w, [&] {
                        exit_fs(current);
                        task_lock(current);
                        current->fs = *back;
                        task_unlock(current);
                    });
                }
                EXPECT_EQ(mine->users, 1);
                EXPECT_EQ(d_count(x), x_before + 2);
            }
            EXPECT_EQ(d_count(s.R), root_before);
            EXPECT_EQ(d_count(x), x_before);
            EXPECT_EQ(mnt_get_count(s.root), mnt_before);
        }
        s.finish();
    });
}

// A write request on a directory or file of a read-only mount is -EROFS while its super block
// stays writable (the same inode passes through another mount); a device node there passes.
TEST_F(namei, a_read_only_mount_refuses_writes_but_to_device_nodes)
{
    run([] {
        tree s;
        s.make();
        dentry *dir = s.dir(s.R, "dir", S_IFDIR | 0777);
        s.file(s.R, "file", S_IFREG | 0666);
        s.file(s.R, "dev", S_IFCHR | 0666);
        s.file(s.R, "fifo", S_IFIFO | 0666);
        {
            fs_scope fs(s.top(), s.top());
            auto access = [](const char *name, int mode) {
                return do_faccessat(AT_FDCWD, static_cast<const char *>(test_user::place(name, std::strlen(name) + 1)), mode,
                                    AT_EACCESS);
            };
            struct row {
                const char *name;
                int mode;
                int rw, ro;
            } rows[] = {
                {"dir", W_OK, 0, -EROFS},       {"file", W_OK, 0, -EROFS}, {"dev", W_OK, 0, 0},
                {"fifo", W_OK, 0, 0},           {"dir", R_OK | X_OK, 0, 0}, {"file", R_OK, 0, 0},
            };
            for (const row &r : rows)
                EXPECT_EQ(access(r.name, r.mode), r.rw) << r.name << " on a writable mount";
            s.root->mnt.mnt_flags |= MNT_READONLY;
            for (const row &r : rows)
                EXPECT_EQ(access(r.name, r.mode), r.ro) << r.name << " on a read-only mount";
            EXPECT_FALSE(s.a.sb->s_flags & SBF_RDONLY);
            EXPECT_EQ(inode_permission(&nop_mnt_idmap, dir->d_inode, PERM_WRITE), 0) << "the super block is writable";
            auto *name = static_cast<const char *>(test_user::place("dir/new", 8));
            EXPECT_EQ(do_mkdirat(AT_FDCWD, name, 0755), -EROFS);
            s.root->mnt.mnt_flags &= ~MNT_READONLY;
        }
        s.finish();
    });
}

namespace {

// An O_PATH descriptor of the current task for the dentry on the tree's root mount.
int open_fd(tree &s, dentry *d)
{
    path p = {&s.root->mnt, d};
    struct file *f = dentry_open(&p, O_PATH_ONLY, current_cred());
    EXPECT_FALSE(IS_ERR(f));
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    return fd;
}

res walk_at(int dfd, const char *name, unsigned flags = 0)
{
    path p{};
    int err = user_path_at(dfd, static_cast<const char *>(test_user::place(name, std::strlen(name) + 1)), flags, &p);
    res r = {err, p.dentry, p.mnt};
    if (!err)
        path_put(&p);
    return r;
}

} // namespace

// Walks from a descriptor: names below it, ".." out of it, a file that takes no name, an
// empty name with LK_EMPTY; scoping under the descriptor; LK_LINKAT_EMPTY lets only the
// opener, or a caller with capability 2 over the opener's namespace, have the file by an empty
// name.
TEST_F(namei, walks_from_a_descriptor_and_the_empty_name_of_linkat)
{
    run([] {
        tree s;
        s.make();
        dentry *a = s.dir(s.R, "a");
        dentry *b = s.dir(a, "b");
        dentry *c = s.file(b, "c");
        dentry *f = s.file(s.R, "f");
        {
            fs_scope fs(s.top(), s.top());
            int da = open_fd(s, a), df = open_fd(s, f);
            int refs_a = d_count(a), refs_f = d_count(f);
            struct row {
                int dfd;
                const char *name;
                unsigned flags;
                int err;
                dentry *want;
            } rows[] = {
                {da, "b/c", 0, 0, c},
                {da, "..", 0, 0, s.R},
                {da, "/f", 0, 0, f},
                {da, "", 0, -ENOENT, nullptr},
                {da, "", LK_EMPTY, 0, a},
                {df, "x", 0, -ENOTDIR, nullptr},
                {df, "", LK_EMPTY, 0, f},
                {da, "../f", LK_BENEATH, -EXDEV, nullptr},
                {da, "b/../b/c", LK_BENEATH, 0, c},
                {da, "/b", LK_IN_ROOT, 0, b},
                {da, "..", LK_IN_ROOT, 0, a},
                {df, "", LK_EMPTY | LK_LINKAT_EMPTY, 0, f},
                {99, "", LK_EMPTY, -EBADF, nullptr},
            };
            for (const row &r : rows) {
                res got = walk_at(r.dfd, r.name, r.flags);
                EXPECT_EQ(got.err, r.err) << r.dfd << " \"" << r.name << "\" " << std::hex << r.flags;
                if (!r.err)
                    EXPECT_EQ(got.d, r.want) << r.name;
            }
            {
                // Another caller: the empty name of linkat finds no file it did not open.
                as_user other(5, 5);
                EXPECT_EQ(walk_at(df, "", LK_EMPTY | LK_LINKAT_EMPTY).err, -ENOENT);
                EXPECT_EQ(walk_at(df, "", LK_EMPTY).err, 0) << "other empty-name walks are not limited";
            }
            {
                as_user reader(5, 5, cap(CAP_DAC_READ_SEARCH));
                res got = walk_at(df, "", LK_EMPTY | LK_LINKAT_EMPTY);
                EXPECT_EQ(got.err, 0);
                EXPECT_EQ(got.d, f);
            }
            EXPECT_EQ(d_count(a), refs_a);
            EXPECT_EQ(d_count(f), refs_f);
            EXPECT_EQ(close_fd(unsigned(da)), 0);
            EXPECT_EQ(close_fd(unsigned(df)), 0);
        }
        s.finish();
    });
}

// ---- Bad input -------------------------------------------------------------------------------

namespace {

// The fuzz walks' world: link bodies come from get_link (so that every link followed is seen,
// in RCU mode with no dentry and in reference mode with one), and the links and some
// directories are where a rename or an unmount of another task lands in the middle of a walk.
struct fuzz_world {
    std::mt19937 race_rng;
    int rcu_links = 0, ref_links = 0;
    dentry *swap_in[2] = {};  // two directories below the scoped start, exchanged by "renames"
    dentry *swap_out[2] = {}; // two outside it
    tree *s = nullptr;
    dentry *mountpoint = nullptr;
    bool sub_attached = false;
    int renames = 0, unmounts = 0, seq_bumps = 0;

    // Another task's step, chosen at random; one that sleeps only outside RCU mode.
    void race(bool may_sleep)
    {
        switch (race_rng() % 10) {
        case 0:
            d_exchange(swap_in[0], swap_in[1]);
            renames++;
            break;
        case 1:
            d_exchange(swap_out[0], swap_out[1]);
            renames++;
            break;
        case 2:
            if (may_sleep && sub_attached) {
                umount_all(s->sub);
                sub_attached = false;
                unmounts++;
            } else {
                lock_mount_hash();
                unlock_mount_hash();
                seq_bumps++;
            }
            break;
        case 3:
            write_seqlock(&rename_seqlock);
            write_sequnlock(&rename_seqlock);
            seq_bumps++;
            break;
        default:
            break;
        }
    }
};
fuzz_world *fw;

const char *fuzz_get_link(dentry *d, inode *inode, delayed_call *)
{
    (d ? fw->ref_links : fw->rcu_links)++;
    fw->race(d != nullptr);
    return static_cast<const char *>(inode->i_private);
}
constexpr inode_ops fuzz_link_ops = {.lookup = nullptr, .get_link = fuzz_get_link};

int fuzz_revalidate(inode *, const hashed_name *, dentry *, unsigned int flags)
{
    (void)flags;
    fw->race(false);
    return 1;
}
constexpr dentry_ops fuzz_ops = {.revalidate = fuzz_revalidate};

dentry *fuzz_link(tree &s, dentry *p, const char *n, const std::string &body)
{
    s.bodies.push_back(kstrdup(body.c_str(), GFP_KERNEL));
    inode *i = new_inode(p->d_sb);
    i->i_ino = 9000 + s.held.size();
    i->i_mode = S_IFLNK | 0777;
    i->i_op = &fuzz_link_ops;
    i->i_private = s.bodies.back();
    dcache_test::qname q(p, n);
    dentry *d = d_alloc(p, &q);
    d_add(d, i);
    return s.keep(d);
}

// Every dentry of a tree with its count.
void all_counts(dentry *d, std::map<dentry *, int> *out)
{
    (*out)[d] = d_count(d);
    for (dentry *c : hlist_entries(&d->d_children, &dentry::d_sib))
        all_counts(c, out);
}

std::string printable(const std::string &n)
{
    std::string o;
    for (unsigned char ch : n.substr(0, 200)) {
        if (ch >= 0x20 && ch < 0x7f) {
            o += char(ch);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", unsigned(ch));
            o += buf;
        }
    }
    return n.size() > 200 ? o + "...(" + std::to_string(n.size()) + " bytes)" : o;
}

} // namespace

// User names of any bytes and lengths, partly mapped, through link chains, loops and ".." runs,
// while renames and unmounts land in the middle of the walks: every walk ends with a result or
// one of the walk's errors, follows at most 40 links in a pass, stays under its start when
// scoped, and leaves no name record, dentry or mount reference behind.
TEST_F(namei, bad_user_names_against_racing_renames_and_unmounts)
{
    constexpr unsigned SEED = 0x9797;
    constexpr int WALKS = 4000;
    run([] {
        tree s;
        s.make();
        fuzz_world world;
        fw = &world;
        world.s = &s;
        world.race_rng.seed(SEED + 1);
        dentry *a = s.dir(s.R, "a");
        dentry *b = s.dir(a, "b");
        dentry *c = s.dir(b, "c");
        dentry *k = s.dir(a, "k");
        s.file(c, "f");
        s.file(s.R, "f");
        dentry *x = s.dir(s.R, "x");
        dentry *m = s.dir(x, "m");
        dentry *y = s.dir(x, "y");
        dentry *p = s.dir(y, "p");
        dentry *q = s.dir(y, "q");
        s.file(p, "z");
        s.dir(q, "z");
        dentry *sub_dir = s.dir(s.b.sb->s_root, "dir");
        s.file(s.b.sb->s_root, "inner");
        for (dentry *d : {y, b, sub_dir})
            set_ops(d, &fuzz_ops);
        // A chain of 45: from c1 the walk meets its 41st link, from c6 it ends at "a" after 40.
        for (int i = 1; i <= 45; i++)
            fuzz_link(s, s.R, ("c" + std::to_string(i)).c_str(), i == 45 ? "a" : "c" + std::to_string(i + 1));
        fuzz_link(s, s.R, "loop1", "loop2");
        fuzz_link(s, s.R, "loop2", "/loop1");
        fuzz_link(s, x, "up", "../../../../..");
        fuzz_link(s, x, "abs", "/a/b");
        fuzz_link(s, x, "dd", "y/../y/./p/..");
        fuzz_link(s, x, "inm", "m/inner");
        fuzz_link(s, x, "self", "self");
        fuzz_link(s, y, "back", "../../x");
        fuzz_link(s, s.b.sb->s_root, "out", "../../f");
        fuzz_link(s, s.b.sb->s_root, "deep", "dir/../../y/p");
        world.swap_in[0] = p;
        world.swap_in[1] = q;
        world.swap_out[0] = c;
        world.swap_out[1] = k;
        world.mountpoint = m;

        // What must come back: every dentry's count, the mounts' counts, the second
        // instance's active count, the name records.
        std::map<dentry *, int> before;
        all_counts(s.R, &before);
        all_counts(s.b.sb->s_root, &before);
        const int sb_active = active(s.b.sb), root_mnt = mnt_get_count(s.root);
        hosted_alloc_faults.count_caches[0] = names_cachep;
        hosted_alloc_faults.cache_live[0] = 0;

        int da = open_fd(s, y);
        // One buffer for names with their terminator, one that an unmapped page follows.
        constexpr size_t BUF = 8 * PAGE_SIZE;
        auto *name_buf = static_cast<char *>(test_user::place(nullptr, BUF + 1));
        auto *tail_buf = static_cast<char *>(test_user::place(nullptr, BUF, true));
        std::mt19937 rng(SEED);
        const std::vector<std::string> words = {
            "a",     "b",   "c",     "k",   "f",    "x",    "m",  "y",   "p",     "q",    "z",    "dir",
            "inner", "out", "deep",  "c1",  "c6",   "c30",  "loop1", "up", "abs",  "dd",   "inm",  "self",
            "back",  "..",  "..",    "..",  ".",    "",     "nope", "f\xff", std::string(255, 'n'), std::string(256, 'n'),
        };
        const std::vector<std::string> valid = {
            "/a/b/c/f", "y/p/z",   "y/q/z/", "m/inner", "m/dir/..", "../a/k", "abs",  "dd",   "inm",
            "back/y/p", "/c6",     "m/out",  "m/deep",  "../x/up",  "/f",     ".",    "y/..", "/x/m/dir",
        };
        const unsigned flag_bits[] = {LK_FOLLOW, LK_DIRECTORY, LK_NO_SYMLINKS, LK_NO_XDEV, LK_EMPTY};
        const unsigned scopes[] = {0, 0, LK_BENEATH, LK_IN_ROOT};
        const std::vector<int> allowed = {0, -ENOENT, -ENOTDIR, -ELOOP, -EXDEV, -EFAULT, -ENAMETOOLONG, -EAGAIN};
        int results[8] = {};
        std::map<int, int> errors;
        {
            path px = {&s.root->mnt, x};
            fs_scope fs(s.top(), px);
            for (int i = 0; i < WALKS; i++) {
                if (!world.sub_attached) {
                    s.sub = new_mount(s.b.sb);
                    ASSERT_EQ(attach(s.root, m, s.sub), 0);
                    world.sub_attached = true;
                }
                // The name: words joined by runs of slashes, or raw bytes, or a ".." run.
                std::string name;
                switch (rng() % 8) {
                case 0: {
                    size_t len = rng() % 5000;
                    for (size_t j = 0; j < len; j++)
                        name += char(1 + rng() % 255);
                    break;
                }
                case 1: {
                    size_t n = 1 + rng() % 2100;
                    for (size_t j = 0; j < n; j++)
                        name += "../";
                    name += words[rng() % words.size()];
                    break;
                }
                case 2:
                case 3:
                    // A name that resolves when nothing races, perhaps with more after it.
                    name = valid[rng() % valid.size()];
                    if (rng() % 3 == 0)
                        name += std::string(1 + rng() % 3, '/') + words[rng() % words.size()];
                    break;
                default: {
                    if (rng() % 3 == 0)
                        name = "/";
                    size_t n = 1 + rng() % 4;
                    for (size_t j = 0; j < n; j++) {
                        name += words[rng() % words.size()];
                        if (j + 1 < n || rng() % 4 == 0)
                            name += std::string(1 + rng() % 3, '/');
                    }
                }
                }
                unsigned flags = scopes[rng() % 4];
                for (unsigned bit : flag_bits)
                    if (rng() % 3 == 0)
                        flags |= bit;
                // Mapped with its terminator, running into an unmapped page, or not mapped.
                unsigned placing = rng() % 6;
                const char *uname;
                if (placing == 0) {
                    uname = static_cast<const char *>(test_user::unmapped());
                } else if (placing == 1) {
                    char *at = tail_buf + BUF - name.size();
                    test_user::write(at, name.data(), name.size());
                    uname = at;
                } else {
                    test_user::write(name_buf, name.c_str(), name.size() + 1);
                    uname = name_buf;
                }
                int dfd = rng() % 4 == 0 ? da : AT_FDCWD;
                const dentry *start = dfd == da ? y : x;
                world.rcu_links = world.ref_links = 0;
                path got{};
                int err = user_path_at(dfd, uname, flags, &got);
                SCOPED_TRACE("seed " + std::to_string(SEED) + " walk " + std::to_string(i) + " flags " +
                             std::to_string(flags) + " placing " + std::to_string(placing) + " dfd " +
                             std::to_string(dfd) + " name \"" + printable(name) + "\"");
                EXPECT_NE(std::find(allowed.begin(), allowed.end(), err), allowed.end()) << err;
                EXPECT_LE(world.rcu_links, 40);
                EXPECT_LE(world.ref_links, 40);
                if (placing == 0)
                    EXPECT_EQ(err, -EFAULT);
                if (err) {
                    results[1]++;
                    errors[-err]++;
                    continue;
                }
                results[0]++;
                ASSERT_NE(got.dentry, nullptr);
                EXPECT_GT(d_count(got.dentry), 0);
                if (flags & LK_DIRECTORY)
                    EXPECT_TRUE(d_can_lookup(got.dentry));
                // Under scoping the result is below the start: on the root mount inside it, or
                // on the second instance, which is only ever mounted below both starts.
                if (flags & (LK_BENEATH | LK_IN_ROOT)) {
                    results[3]++;
                    if (got.mnt == &s.root->mnt)
                        EXPECT_TRUE(is_subdir(got.dentry, const_cast<dentry *>(start)));
                    else
                        EXPECT_EQ(got.mnt->mnt_sb, s.b.sb);
                }
                path_put(&got);
            }
            EXPECT_EQ(close_fd(unsigned(da)), 0);
        }
        std::string by_error;
        for (auto [e, n] : errors)
            by_error += " " + std::to_string(n) + " of " + std::to_string(e);
        std::printf("fuzz: %d walks: %d results (%d scoped), %d errors (errno:%s); %d renames, %d unmounts, "
                    "%d sequence bumps\n",
                    WALKS, results[0], results[3], results[1], by_error.c_str(), world.renames, world.unmounts,
                    world.seq_bumps);
        EXPECT_GT(results[0], WALKS / 20);
        EXPECT_GT(world.unmounts, 0);
        EXPECT_GT(world.renames, 0);
        // Put the tree back as it was and take the second instance's mount away.
        if (p->d_parent != y || p->d_name.name[0] != 'p')
            d_exchange(p, q);
        if (c->d_parent != b)
            d_exchange(c, k);
        if (world.sub_attached)
            umount_all(s.sub);
        s.sub = nullptr;
        drain();
        std::map<dentry *, int> after;
        all_counts(s.R, &after);
        all_counts(s.b.sb->s_root, &after);
        for (auto &[d, n] : after) {
            auto it = before.find(d);
            EXPECT_EQ(n, it == before.end() ? 0 : it->second) << dcache_test::name_of(d);
        }
        EXPECT_EQ(active(s.b.sb), sb_active);
        EXPECT_EQ(mnt_get_count(s.root), root_mnt);
        EXPECT_EQ(hosted_alloc_faults.cache_live[0], 0) << "name records";
        hosted_alloc_faults.count_caches[0] = nullptr;
        fw = nullptr;
        s.finish();
    });
}
