// The directory side of the in-memory library on ramfs trees and fixture directories: cursor
// listings with one entry per getdents while names are created between the calls, and their
// seeks; offset listings resumed after removals and insertions, offset seeks, renames and
// exchanges; permanently empty directories and nullfs; removal of whole subtrees and creation
// under a locked parent; pseudo file systems that refuse user mounts; stashed dentries.
#include "dirops_env.h"

#include <set>

#include <vorel/anon_inodes.h>
#include <vorel/fsnotify_backend.h>
#include <vorel/libfs_dir.h>
#include <vorel/ramfs.h>
#include <vorel/read_write.h>
#include <vorel/xattr.h>
#include <uapi/vorel/dirent.h>

using namespace vorel;
using namespace dirops_test;

namespace {

struct pseudo_dirs : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

long mknod_(const std::string &n, unsigned mode, unsigned dev = 0) { return sc(sys_mknod, ua(n), mode, dev); }
long open_(const std::string &n, int flags, umode_t mode = 0644) { return ksys_open(u(n), flags, mode); }
void close_(long fd) { ksys_close(unsigned(fd)); }
long lseek_(long fd, long off, int whence) { return sc(sys_lseek, fdarg(int(fd)), static_cast<unsigned long>(off), unsigned(whence)); }

// One getdents64 call with a buffer of size bytes: the names it returned, or the error.
struct dents {
    long ret;
    std::vector<std::string> names;
};
dents getdents_(long fd, size_t size)
{
    void *buf = test_user::place(std::string(size, char(0)));
    dents d{sc(sys_getdents64, fdarg(int(fd)), reinterpret_cast<unsigned long>(buf), size), {}};
    if (d.ret <= 0)
        return d;
    std::string raw = test_user::read(buf, size_t(d.ret));
    for (size_t at = 0; at < raw.size();) {
        u16 reclen;
        std::memcpy(&reclen, raw.data() + at + 16, 2);
        d.names.emplace_back(raw.data() + at + 19);
        at += reclen;
    }
    return d;
}

// Every name of the directory in one listing pass with a large buffer.
std::vector<std::string> full_listing(const std::string &dir)
{
    long fd = open_(dir, O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    std::vector<std::string> all;
    for (;;) {
        dents d = getdents_(fd, 4096);
        EXPECT_GE(d.ret, 0);
        if (d.ret <= 0)
            break;
        all.insert(all.end(), d.names.begin(), d.names.end());
    }
    close_(fd);
    return all;
}

} // namespace

// A cursor directory read with room for one entry per call returns every entry that existed
// throughout exactly once while names are created between the calls; seeks to 2, to 0 and
// past the first entries start from that entry; whence 2 and negative results are refused.
TEST_F(pseudo_dirs, cursor_listing_one_entry_per_call_and_its_seeks)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        std::vector<std::string> first;
        for (int i = 0; i < 6; i++) {
            std::string n = "f" + std::to_string(i);
            ASSERT_EQ(mknod_(n, S_IFREG | 0644), 0);
            first.push_back(n);
        }
        long fd = open_(".", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        std::map<std::string, int> seen;
        int created = 0;
        for (int calls = 0; calls < 40; calls++) {
            // A record of a name of up to four bytes takes 24 bytes.
            dents d = getdents_(fd, 24);
            ASSERT_GE(d.ret, 0) << "call " << calls << " after " << seen.size();
            if (!d.ret)
                break;
            ASSERT_EQ(d.names.size(), 1u);
            seen[d.names[0]]++;
            if (created < 6)
                ASSERT_EQ(mknod_("g" + std::to_string(created++), S_IFREG | 0644), 0);
        }
        EXPECT_EQ(seen["."], 1);
        EXPECT_EQ(seen[".."], 1);
        for (auto &n : first)
            EXPECT_EQ(seen[n], 1) << n;
        for (auto &[n, c] : seen)
            EXPECT_EQ(c, 1) << n;

        std::vector<std::string> now = full_listing(".");
        ASSERT_EQ(now.size(), 14u);
        struct seek_case {
            long off;
            int whence;
            long ret;
            const char *first; // the next entry read, or null
        };
        const seek_case cases[] = {
            {2, 0, 2, now[2].c_str()},  {0, 0, 0, "."},       {5, 0, 5, now[5].c_str()},
            {1, 1, 6, now[6].c_str()},  {0, 2, -EINVAL, nullptr}, {-100, 1, -EINVAL, nullptr},
            {-1, 0, -EINVAL, nullptr},  {3, 7, -EINVAL, nullptr}, {100, 0, 100, nullptr},
        };
        for (const seek_case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.off << " whence " << c.whence);
            long pos = lseek_(fd, c.off, c.whence);
            EXPECT_EQ(pos, c.ret);
            if (c.ret < 0)
                continue;
            dents d = getdents_(fd, 24);
            if (c.first) {
                ASSERT_EQ(d.names.size(), 1u);
                EXPECT_EQ(d.names[0], c.first);
                lseek_(fd, c.ret, 0);
            } else {
                EXPECT_EQ(d.ret, 0);
            }
        }
        close_(fd);
    });
}

namespace {

// A fixture directory of offset entries: a ramfs root whose inode operations reach one map.
dir_offset_map test_map;
dir_offset_map *test_offset_ctx(inode *) { return &test_map; }
constexpr inode_ops offset_root_iops = {.lookup = simple_lookup, .get_offset_ctx = test_offset_ctx};

struct collector {
    dir_context ctx;
    size_t limit; // entries accepted in this call
    std::vector<std::string> names;
};
bool collect_actor(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    auto *c = container_of(ctx, collector, ctx);
    if (c->names.size() >= c->limit)
        return false;
    c->names.emplace_back(name, size_t(len));
    return true;
}

// One offset_readdir call from pos accepting at most limit entries: the names; pos advances.
std::vector<std::string> offset_list(struct file *f, loff_t *pos, size_t limit)
{
    collector c{{collect_actor, *pos, 0, 0}, limit, {}};
    EXPECT_EQ(offset_readdir(f, &c.ctx), 0);
    *pos = c.ctx.pos;
    return c.names;
}

dentry *add_entry(dentry *dir, const char *name, umode_t mode)
{
    dentry *d = d_alloc_name(dir, name);
    inode *i = ramfs_get_inode(dir->d_sb, dir->d_inode, mode, 0);
    EXPECT_TRUE(d && i);
    d_make_persistent(d, i);
    dput(d);
    inc_nlink(dir->d_inode);
    return d;
}

void remove_entry(dentry *dir, dentry *d)
{
    dget(d);
    inode_lock(dir->d_inode);
    simple_offset_remove(&test_map, d);
    EXPECT_EQ(simple_unlink(dir->d_inode, d), 0);
    inode_unlock(dir->d_inode);
    dput(d);
}

} // namespace

// Offsets from 3, the busy error, a listing interrupted after two of five entries resumed
// after the third was removed and a sixth added, the end mark, the seek limit, the rename that
// keeps the target's position and the exchanges.
TEST_F(pseudo_dirs, offset_directories_keep_positions_across_changes)
{
    fs_test::run([] {
        vfsmount *mnt = kern_mount(&ramfs_fs_type);
        ASSERT_FALSE(IS_ERR(mnt));
        dentry *R = mnt->mnt_root;
        inode *dir = R->d_inode;
        dir->i_op = &offset_root_iops;
        simple_offset_init(&test_map);
        dentry *e[7] = {};
        for (int i = 1; i <= 5; i++) {
            char n[4] = {'e', char('0' + i), 0};
            e[i] = add_entry(R, n, S_IFREG | 0644);
            ASSERT_EQ(simple_offset_add(&test_map, e[i]), 0);
        }
        EXPECT_EQ(dentry2offset(e[1]), 3u);
        EXPECT_EQ(dentry2offset(e[5]), 7u);
        EXPECT_EQ(simple_offset_add(&test_map, e[1]), -EBUSY);
        EXPECT_EQ(dentry2offset(e[1]), 3u);

        struct file f = {};
        f.f_path.dentry = R;
        f.f_path.mnt = mnt;
        loff_t pos = 0;
        // Newest names come first in the children list: the dots, e5 and e4, then e3 refused.
        EXPECT_EQ(offset_list(&f, &pos, 4), (std::vector<std::string>{".", "..", "e5", "e4"}));
        EXPECT_EQ(pos, loff_t(dentry2offset(e[3])));
        remove_entry(R, e[3]);
        e[6] = add_entry(R, "e6", S_IFREG | 0644);
        ASSERT_EQ(simple_offset_add(&test_map, e[6]), 0);
        EXPECT_EQ(dentry2offset(e[6]), 8u);
        EXPECT_EQ(offset_list(&f, &pos, 100), (std::vector<std::string>{"e2", "e1"}));
        EXPECT_EQ(pos, 0x7fffffff);
        EXPECT_TRUE(offset_list(&f, &pos, 100).empty());
        EXPECT_EQ(pos, 0x7fffffff);
        // From the first-entry position the whole list again, the new name first.
        pos = 2;
        EXPECT_EQ(offset_list(&f, &pos, 100), (std::vector<std::string>{"e6", "e5", "e4", "e2", "e1"}));

        struct seek_case {
            loff_t start, off;
            int whence;
            loff_t ret;
        };
        const seek_case seeks[] = {
            {0, 0x80000000LL, 0, -EINVAL}, {0, 0x7fffffff, 0, 0x7fffffff}, {5, 2, 1, 7},
            {5, -6, 1, -EINVAL},          {0, -1, 0, -EINVAL},            {0, 0, 2, -EINVAL},
        };
        for (const seek_case &c : seeks) {
            f.f_pos = c.start;
            EXPECT_EQ(offset_dir_llseek(&f, c.off, c.whence), c.ret) << c.off << " whence " << c.whence;
        }

        // A rename over e2: e6 takes e2's position, e2 none, e6's old offset is free.
        unsigned long e2_off = dentry2offset(e[2]), e6_off = dentry2offset(e[6]);
        simple_offset_rename(dir, e[6], dir, e[2]);
        EXPECT_EQ(dentry2offset(e[6]), e2_off);
        EXPECT_EQ(dentry2offset(e[2]), 0u);
        EXPECT_EQ(mtree_load(&test_map.mt, e2_off), e[6]);
        EXPECT_EQ(mtree_load(&test_map.mt, e6_off), nullptr);

        {
            warn_capture w;
            EXPECT_EQ(simple_offset_rename_exchange(dir, e[1], dir, e[2]), -EINVAL);
            EXPECT_EQ(w.traps, 1);
        }
        EXPECT_EQ(dentry2offset(e[1]), 3u);
        EXPECT_EQ(dentry2offset(e[2]), 0u);
        EXPECT_EQ(mtree_load(&test_map.mt, 3), e[1]);
        EXPECT_EQ(simple_offset_rename_exchange(dir, e[1], dir, e[6]), 0);
        EXPECT_EQ(dentry2offset(e[1]), e2_off);
        EXPECT_EQ(dentry2offset(e[6]), 3u);
        EXPECT_EQ(mtree_load(&test_map.mt, 3), e[6]);
        EXPECT_EQ(mtree_load(&test_map.mt, e2_off), e[1]);

        simple_offset_destroy(&test_map);
        kern_unmount(mnt);
    });
}

// A permanently empty directory (the nullfs root): the dots only, refused lookups, attribute
// changes and attribute lists, seeks bounded at 2; one super block for every nullfs mount; a
// user mount of the type refused.
TEST_F(pseudo_dirs, empty_directories_and_nullfs)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        vfsmount *a = kern_mount(&nullfs_fs_type);
        vfsmount *b = kern_mount(&nullfs_fs_type);
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR(b));
        EXPECT_EQ(a->mnt_sb, b->mnt_sb);
        EXPECT_EQ(a->mnt_sb->s_magic, 0x4e554c4cu);
        EXPECT_EQ(a->mnt_sb->s_maxbytes, (s64(1) << 44) - 4096);
        EXPECT_TRUE(a->mnt_sb->s_flags & SBF_NOUSER);
        dentry *R = a->mnt_root;
        inode *ri = R->d_inode;
        EXPECT_TRUE(is_empty_dir_inode(ri));
        EXPECT_EQ(ri->i_ino, 1u);
        EXPECT_EQ(ri->i_mode, S_IFDIR | 0555);
        EXPECT_EQ(inode_nlink(ri), 2u);
        EXPECT_TRUE(ri->i_flags & INF_IMMUTABLE);
        EXPECT_FALSE(ri->i_opflags & IOPF_XATTR);

        dentry *probe = d_alloc_name(R, "x");
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(ri->i_op->lookup(ri, probe, 0), ERR_PTR<dentry>(-ENOENT));
        iattr ia = {};
        ia.ia_valid = IA_MODE;
        EXPECT_EQ(ri->i_op->setattr(&nop_mnt_idmap, R, &ia), -EPERM);
        EXPECT_EQ(ri->i_op->listxattr(R, nullptr, 0), -EOPNOTSUPP);
        EXPECT_EQ(ri->i_op->create, nullptr);
        EXPECT_EQ(ri->i_op->mkdir, nullptr);
        dput(probe);

        path p = {a, R};
        struct file *f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
        ASSERT_FALSE(IS_ERR(f));
        collector c{{collect_actor, 0, 0, 0}, 100, {}};
        EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
        EXPECT_EQ(c.names, (std::vector<std::string>{".", ".."}));
        EXPECT_EQ(vfs_llseek(f, 0, 2), 2);
        EXPECT_EQ(vfs_llseek(f, 3, 0), -EINVAL);
        EXPECT_EQ(vfs_llseek(f, 1, 0), 1);
        fput(f);

        // Found by name, nullfs still cannot be mounted by a user.
        ASSERT_EQ(register_filesystem(&nullfs_fs_type), 0);
        ASSERT_EQ(sc(sys_mkdir, ua("m"), 0755), 0);
        EXPECT_EQ(sc(sys_mount, ua("none"), ua("m"), ua("nullfs"), 0, 0), -EINVAL);
        EXPECT_EQ(unregister_filesystem(&nullfs_fs_type), 0);
        kern_unmount(b);
        kern_unmount(a);
    });
}

namespace {

std::vector<std::string> removed_order;
void record_removal(dentry *d) { removed_order.emplace_back(reinterpret_cast<const char *>(d->d_name.name)); }

// Counts delete events on a group with a mark on the super block.
int delete_events, delete_dir_events;
int count_delete(fsnotify_group *, u32 mask, const void *, int, inode *, const hashed_name *, u32,
                 fsnotify_iter_info *)
{
    if (mask & FSN_DELETE) {
        delete_events++;
        if (mask & FSN_ISDIR)
            delete_dir_events++;
    }
    return 0;
}
void free_test_mark(fsnotify_mark *mark) { delete mark; }
constexpr fsnotify_ops count_ops = {.handle_event = count_delete, .free_mark = free_test_mark};

} // namespace

// A three-level tree removed as a whole: the callback once per positive dentry, deepest
// first; every inode left with no links; one delete event per victim when the super block is
// watched; the parent one link less with equal change and modification times.  Creation
// under a locked parent refuses existing and malformed names.
TEST_F(pseudo_dirs, subtree_removal_and_locked_creation)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        for (const char *d : {"a", "a/b", "a/b/c", "a/e"})
            ASSERT_EQ(sc(sys_mkdir, ua(d), 0755), 0);
        for (const char *f : {"a/f", "a/b/g", "a/b/c/h", "a/b/c/i"})
            ASSERT_EQ(mknod_(f, S_IFREG | 0644), 0);
        std::vector<inode *> inodes;
        for (const char *n : {"a", "a/b", "a/b/c", "a/e", "a/f", "a/b/g", "a/b/c/h", "a/b/c/i"}) {
            inode *i = t.ino(n);
            ASSERT_NE(i, nullptr) << n;
            ihold(i);
            inodes.push_back(i);
        }
        fsnotify_group *g = fsnotify_alloc_group(&count_ops, 0);
        ASSERT_FALSE(IS_ERR(g));
        auto *m = new fsnotify_mark;
        fsnotify_init_mark(m, g);
        m->mask = FSN_DELETE;
        ASSERT_EQ(fsnotify_add_mark(m, t.R->d_sb, FSN_OBJ_SB, 0), 0);
        delete_events = delete_dir_events = 0;

        unsigned root_links = inode_nlink(t.R->d_inode);
        dentry *a = t.at("a");
        removed_order.clear();
        simple_recursive_removal(a, record_removal);
        EXPECT_EQ(removed_order.size(), 8u);
        auto at = [&](const char *n) {
            return std::find(removed_order.begin(), removed_order.end(), n) - removed_order.begin();
        };
        for (auto [child, parent] : std::initializer_list<std::pair<const char *, const char *>>{
                 {"h", "c"}, {"i", "c"}, {"c", "b"}, {"g", "b"}, {"b", "a"}, {"e", "a"}, {"f", "a"}})
            EXPECT_LT(at(child), at(parent)) << child << " before " << parent;
        EXPECT_EQ(removed_order.back(), "a");
        for (inode *i : inodes) {
            EXPECT_EQ(inode_nlink(i), 0u) << i->i_ino;
            iput(i);
        }
        EXPECT_EQ(delete_events, 8);
        EXPECT_EQ(delete_dir_events, 4);
        EXPECT_EQ(inode_nlink(t.R->d_inode), root_links - 1);
        EXPECT_EQ(t.R->d_inode->i_ctime_sec, t.R->d_inode->i_mtime_sec);
        EXPECT_EQ(t.R->d_inode->i_ctime_nsec & 0x7fffffff, t.R->d_inode->i_mtime_nsec);
        EXPECT_EQ(t.at("a"), nullptr);
        fsnotify_destroy_mark(m, g);
        fsnotify_put_mark(m);
        fsnotify_destroy_group(g);
        fsnotify_wait_marks_destroyed();

        ASSERT_EQ(mknod_("x", S_IFREG | 0644), 0);
        for (auto [name, err] : std::initializer_list<std::pair<const char *, long>>{
                 {"x", -EEXIST}, {"a/b", -EACCES}, {".", -EACCES}, {"..", -EACCES}, {"", -EACCES}})
            EXPECT_EQ(simple_start_creating(t.R, name), ERR_PTR<dentry>(err)) << name;
        dentry *n = simple_start_creating(t.R, "new");
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_TRUE(d_really_is_negative(n));
        EXPECT_FALSE(down_write_trylock(&t.R->d_inode->i_rwsem));
        simple_done_creating(n);
        EXPECT_TRUE(down_write_trylock(&t.R->d_inode->i_rwsem));
        up_write(&t.R->d_inode->i_rwsem);
        // By name: a missing name is an error; a present one goes.
        removed_order.clear();
        EXPECT_EQ(simple_remove_by_name(t.R, "nope", record_removal), -ENOENT);
        EXPECT_EQ(simple_remove_by_name(t.R, "x", record_removal), 0);
        EXPECT_EQ(removed_order, (std::vector<std::string>{"x"}));
        EXPECT_EQ(t.at("x"), nullptr);
    });
}

namespace {

// A pseudo file system with stashed dentries: objects are counters of data records alive.
struct stash_obj {
    dentry *stashed;
};
int data_alive, put_data_calls;
completion *init_gate;
int init_error;

struct stash_data {
    int id;
};
stash_data *new_data()
{
    data_alive++;
    return new stash_data{1};
}
void stash_put_data(void *data)
{
    put_data_calls++;
    data_alive--;
    delete static_cast<stash_data *>(data);
}
int stash_init_inode(inode *inode, void *data)
{
    if (init_gate)
        wait_for_completion(init_gate);
    if (init_error)
        return init_error;
    inode->i_private = data;
    inode->i_ino = 100;
    return 0;
}
void stash_evict(inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    if (inode->i_private) {
        data_alive--;
        delete static_cast<stash_data *>(inode->i_private);
    }
}
constexpr stash_ops test_stash_ops = {nullptr, stash_put_data, stash_init_inode};
constexpr super_ops stash_sops = {.evict_inode = stash_evict, .statfs = simple_statfs};
constexpr dentry_ops stash_dops = {.delete_dentry = always_delete_dentry, .prune = stashed_dentry_prune,
                                   .dname = simple_dname};

int stashfs_init_fs_context(fs_context *fc)
{
    pseudo_fs_info *ctx = init_pseudo(fc, 0x57a54);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &stash_sops;
    ctx->dops = &stash_dops;
    fc->s_fs_info = const_cast<stash_ops *>(&test_stash_ops);
    return 0;
}
fs_type stashfs_type = {.name = "stashfs", .init_fs_context = stashfs_init_fs_context, .kill_sb = kill_anon_super};

} // namespace

// The pseudo context: root inode 1, mode directory 0600, the largest size, no user mounts.
// Stashed dentries: one dentry per object for sequential and concurrent callers (the loser's
// data released), a dead stashed dentry replaced, a prune that leaves a newer dentry, an
// init_inode error returned with the inode dropped.
TEST_F(pseudo_dirs, pseudo_file_systems_and_stashed_dentries)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        ASSERT_EQ(register_filesystem(&stashfs_type), 0);
        vfsmount *mnt = kern_mount(&stashfs_type);
        ASSERT_FALSE(IS_ERR(mnt));
        super_block *sb = mnt->mnt_sb;
        inode *root = sb->s_root->d_inode;
        EXPECT_EQ(root->i_ino, 1u);
        EXPECT_EQ(root->i_mode, S_IFDIR | 0600);
        EXPECT_EQ(sb->s_maxbytes, (s64(1) << 44) - 4096);
        EXPECT_EQ(sb->s_blocksize, 4096u);
        EXPECT_EQ(sb->s_magic, 0x57a54u);
        EXPECT_TRUE(sb->s_flags & SBF_NOUSER);
        EXPECT_EQ(sb->s_d_op, &stash_dops);
        ASSERT_EQ(sc(sys_mkdir, ua("m"), 0755), 0);
        EXPECT_EQ(sc(sys_mount, ua("none"), ua("m"), ua("stashfs"), 0, 0), -EINVAL);

        stash_obj obj = {};
        data_alive = put_data_calls = 0;
        path p1, p2;
        ASSERT_EQ(path_from_stashed(&obj.stashed, mnt, new_data(), &p1), 0);
        EXPECT_EQ(put_data_calls, 0);
        ASSERT_EQ(path_from_stashed(&obj.stashed, mnt, new_data(), &p2), 0);
        EXPECT_EQ(p1.dentry, p2.dentry);
        EXPECT_EQ(put_data_calls, 1);
        EXPECT_EQ(obj.stashed, p1.dentry);
        EXPECT_EQ(p1.dentry->d_inode->i_mode, S_IFREG);
        EXPECT_TRUE(p1.dentry->d_inode->i_flags & INF_IMMUTABLE);
        path_put(&p2);
        path_put(&p1);
        // The last reference killed it, and its prune emptied the slot.
        EXPECT_EQ(obj.stashed, nullptr);
        rcu_barrier();
        EXPECT_EQ(data_alive, 0);

        // Two callers at once: the first waits in init_inode while the second stashes; the
        // first then uses the second's dentry and drops its own.
        fs_test::workers ws;
        worker &w = ws.spawn();
        completion gate;
        init_completion(&gate);
        init_gate = &gate;
        path pw = {};
        int wret = 1;
        fs_test::workers::start(w, [&] { wret = path_from_stashed(&obj.stashed, mnt, new_data(), &pw); });
        fs_test::settle();
        EXPECT_TRUE(w.busy);
        init_gate = nullptr;
        ASSERT_EQ(path_from_stashed(&obj.stashed, mnt, new_data(), &p1), 0);
        complete(&gate);
        fs_test::settle();
        EXPECT_FALSE(w.busy);
        EXPECT_EQ(wret, 0);
        EXPECT_EQ(pw.dentry, p1.dentry);
        EXPECT_EQ(obj.stashed, p1.dentry);
        path_put(&pw);

        // A dead dentry in the slot is replaced; a prune of an older dentry leaves the newer.
        dentry *fresh = d_alloc_anon(sb);
        ASSERT_NE(fresh, nullptr);
        dentry *held = p1.dentry;
        dentry_lock(held);
        int count = held->d_lockref.count;
        held->d_lockref.count = LOCKREF_DEAD;
        dentry_unlock(held);
        EXPECT_EQ(stashed_dentry_get(&obj.stashed), nullptr);
        EXPECT_EQ(stash_dentry(&obj.stashed, fresh), fresh);
        EXPECT_EQ(obj.stashed, fresh);
        dentry_lock(held);
        held->d_lockref.count = count;
        dentry_unlock(held);
        stashed_dentry_prune(held);
        EXPECT_EQ(obj.stashed, fresh);
        obj.stashed = held;
        fresh->d_fsdata = &obj.stashed;
        dput(fresh);
        path_put(&p1);
        EXPECT_EQ(obj.stashed, nullptr);

        // An error in the slot is returned; an init_inode error drops the inode.
        obj.stashed = ERR_PTR<dentry>(-ESRCH);
        stash_data *d = new_data();
        EXPECT_EQ(path_from_stashed(&obj.stashed, mnt, d, &p1), -ESRCH);
        stash_put_data(d);
        obj.stashed = nullptr;
        init_error = -EPERM;
        size_t inodes_before = list_count_nodes(&sb->s_inodes);
        d = new_data();
        EXPECT_EQ(path_from_stashed(&obj.stashed, mnt, d, &p1), -EPERM);
        EXPECT_EQ(list_count_nodes(&sb->s_inodes), inodes_before);
        stash_put_data(d);
        init_error = 0;
        EXPECT_EQ(obj.stashed, nullptr);
        rcu_barrier();
        EXPECT_EQ(data_alive, 0);
        kern_unmount(mnt);
        EXPECT_EQ(unregister_filesystem(&stashfs_type), 0);
    });
}
