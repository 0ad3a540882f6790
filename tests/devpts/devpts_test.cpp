// devpts on the booted kernel, through the calls the pseudo-terminal driver makes: mount
// options and their text, the ptmx node and the slave nodes with their numbers and devices,
// removal with its notification, the global limit with the reserve of the initial mount
// namespace, the "kernel/pty" sysctls, and finding the instance beside a ptmx outside devpts.
#include "../fs/dirops_env.h"

#include <vorel/blkdev.h>
#include <vorel/devpts_fs.h>
#include <vorel/fsnotify_backend.h>
#include <vorel/mount.h>
#include <vorel/seq_file.h>

#include "../../fs/proc/internal.h"

using namespace vorel;
using namespace dirops_test;

namespace {

struct devpts : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // The start-up's initcall, which the hosted start-up does not run (once per program).
        static int registered = init_devpts_fs();
        ASSERT_EQ(registered, 0);
    }
};

fs_type *devpts_type() { return get_fs_type("devpts"); }

// A mounted instance made with options, in the caller's mount namespace.
struct instance {
    fs_context *fc = nullptr;
    vfsmount *mnt = nullptr;
    int err = 0;
    explicit instance(std::vector<std::pair<const char *, const char *>> options = {})
    {
        fs_type *t = devpts_type();
        fc = fs_context_for_mount(t, 0);
        put_filesystem(t);
        for (auto &[k, v] : options)
            if ((err = vfs_parse_fs_string(fc, k, v)))
                return;
        if ((err = vfs_get_tree(fc)))
            return;
        up_write(&fc->root->d_sb->s_umount);
        mnt = vfs_create_mount(fc);
    }
    ~instance()
    {
        if (mnt)
            mntput(mnt);
        put_fs_context(fc);
    }
    super_block *sb() const { return mnt->mnt_sb; }
    devpts_instance *fsi() const { return static_cast<devpts_instance *>(sb()->s_fs_info); }
    dentry *child(const char *name) const
    {
        hashed_name n = {u32(std::strlen(name)), 0, reinterpret_cast<const unsigned char *>(name)};
        return d_hash_and_lookup(sb()->s_root, &n);
    }
};

std::string options_text(super_block *sb)
{
    char buf[256] = {};
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    sb->s_op->show_options(&m, sb->s_root);
    return std::string(buf, m.count);
}

// The kernel/pty files through a proc instance of the test's own.
struct pty_files {
    vfsmount *proc = kern_mount(&proc_fs_type);
    ~pty_files() { kern_unmount(proc); }
    std::string read(const char *name)
    {
        path root = {proc, proc->mnt_root};
        std::string p = std::string("sys/kernel/pty/") + name;
        struct file *f = file_open_root(&root, p.c_str(), O_RDONLY, 0);
        if (IS_ERR(f))
            return "error " + std::to_string(PTR_ERR(f));
        char buf[32] = {};
        loff_t pos = 0;
        vorel::ssize_t n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
        fput(f);
        task_work_run();
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    long write(const char *name, const char *text)
    {
        path root = {proc, proc->mnt_root};
        std::string p = std::string("sys/kernel/pty/") + name;
        struct file *f = file_open_root(&root, p.c_str(), O_WRONLY, 0);
        if (IS_ERR(f))
            return PTR_ERR(f);
        loff_t pos = 0;
        vorel::ssize_t n = kernel_write(f, text, std::strlen(text), &pos);
        fput(f);
        task_work_run();
        return n;
    }
};

// Records create and delete events that reach a mark on the root.
struct name_recorder {
    static inline std::vector<std::pair<u32, std::string>> events;
    static int on_event(fsnotify_mark *, u32 mask, inode *, inode *, const hashed_name *name, u32)
    {
        if (mask & (FSN_CREATE | FSN_DELETE))
            events.push_back({mask & (FSN_CREATE | FSN_DELETE | FSN_ISDIR),
                              name ? std::string(reinterpret_cast<const char *>(name->name), name->len) : ""});
        return 0;
    }
    static void free_mark(fsnotify_mark *mark) { delete mark; }
    static void free_event(fsnotify_group *, fsnotify_event *event) { delete event; }
    static inline constexpr fsnotify_ops ops = {nullptr, on_event, nullptr, nullptr, free_event, free_mark};
};

} // namespace

// Each option is parsed or refused with its text; the mount table shows mode and ptmxmode
// always, max only below the largest value.
TEST_F(devpts, options_and_their_text)
{
    {
        instance plain;
        ASSERT_EQ(plain.err, 0);
        EXPECT_EQ(options_text(plain.sb()), ",mode=600,ptmxmode=000");
        EXPECT_EQ(plain.sb()->s_magic, DEVPTS_SUPER_MAGIC);
    }
    struct option_case {
        const char *key, *value;
        int err;
        const char *text; // the options text after a successful mount
    } cases[] = {
        {"max", "1048577", -EINVAL, nullptr},
        {"max", "-1", -EINVAL, nullptr},
        {"max", "1048576", 0, ",mode=600,ptmxmode=000"},
        {"max", "5", 0, ",mode=600,ptmxmode=000,max=5"},
        {"max", "x", -EINVAL, nullptr},
        {"mode", "0620", 0, ",mode=620,ptmxmode=000"},
        {"mode", "107777", 0, ",mode=7777,ptmxmode=000"},
        {"mode", "9", -EINVAL, nullptr},
        {"ptmxmode", "666", 0, ",mode=600,ptmxmode=666"},
        {"uid", "5", 0, ",uid=5,mode=600,ptmxmode=000"},
        {"gid", "7", 0, ",gid=7,mode=600,ptmxmode=000"},
        {"gid", "-1", -EINVAL, nullptr},
        {"newinstance", nullptr, 0, ",mode=600,ptmxmode=000"},
        {"nosuch", "1", -EINVAL, nullptr},
    };
    for (auto &c : cases) {
        test_log::clear();
        instance i(std::vector<std::pair<const char *, const char *>>{{c.key, c.value}});
        EXPECT_EQ(i.err, c.err) << c.key << "=" << (c.value ? c.value : "");
        if (!c.err && i.mnt)
            EXPECT_EQ(options_text(i.sb()), c.text) << c.key;
        if (!std::strcmp(c.key, "max") && c.err == -EINVAL && std::strcmp(c.value, "x"))
            EXPECT_NE(test_log::plain().find("max out of range"), std::string::npos) << test_log::plain();
    }
}

// ptmx is inode 2, device 5:2; slave n is inode n + 3, device 136:n, named n; removal leaves
// no name and no link; watchers of the root hear both; a remount changes ptmx at once and
// resets the options it does not name.
TEST_F(devpts, nodes_removal_events_and_remount)
{
  dirops_test::run([] {
    instance i(std::vector<std::pair<const char *, const char *>>{{"gid", "5"}, {"mode", "620"}});
    ASSERT_EQ(i.err, 0);
    dentry *ptmx = i.child("ptmx");
    ASSERT_TRUE(ptmx && ptmx->d_inode);
    EXPECT_EQ(ptmx->d_inode->i_ino, 2u);
    EXPECT_EQ(ptmx->d_inode->i_mode, S_IFCHR | 0);
    EXPECT_EQ(ptmx->d_inode->i_rdev, MKDEV(5, 2));
    EXPECT_EQ(i.sb()->s_root->d_inode->i_ino, 1u);
    EXPECT_EQ(i.sb()->s_root->d_inode->i_mode, S_IFDIR | 0755);
    dput(ptmx);

    fsnotify_group *g = fsnotify_alloc_group(&name_recorder::ops, 0);
    auto *mark = new fsnotify_mark;
    fsnotify_init_mark(mark, g);
    mark->mask = FSN_CREATE | FSN_DELETE;
    ASSERT_EQ(fsnotify_add_mark(mark, i.sb()->s_root->d_inode, FSN_OBJ_INODE, 0), 0);
    name_recorder::events.clear();

    int priv = 0;
    devpts_instance *fsi = i.fsi();
    std::vector<dentry *> slaves;
    for (int n = 0; n < 3; n++) {
        int idx = devpts_new_index(fsi);
        ASSERT_EQ(idx, n);
        dentry *d = devpts_pty_new(fsi, idx, &priv);
        ASSERT_FALSE(IS_ERR(d));
        slaves.push_back(d);
        EXPECT_EQ(d->d_name.len, 1u);
        EXPECT_EQ(d->d_name.name[0], '0' + n);
        EXPECT_EQ(d->d_inode->i_ino, unsigned(n) + 3);
        EXPECT_EQ(d->d_inode->i_rdev, MKDEV(136, unsigned(n)));
        EXPECT_EQ(d->d_inode->i_mode, S_IFCHR | 0620);
        EXPECT_EQ(d->d_inode->i_gid, 5u);
        EXPECT_EQ(d->d_inode->i_uid, current_fsuid());
        EXPECT_EQ(devpts_get_priv(d), &priv);
    }
    dentry *one = i.child("1");
    EXPECT_EQ(one, slaves[1]);
    dput(one);
    inode *ino = slaves[1]->d_inode;
    ihold(ino);
    devpts_pty_kill(slaves[1]);
    devpts_kill_index(fsi, 1);
    EXPECT_EQ(ino->__i_nlink, 0u);
    iput(ino);
    dentry *gone = i.child("1");
    EXPECT_TRUE(!gone || !gone->d_inode);
    if (gone)
        dput(gone);
    // The freed index is the lowest free one again.
    EXPECT_EQ(devpts_new_index(fsi), 1);
    devpts_kill_index(fsi, 1);
    EXPECT_EQ((name_recorder::events),
              (std::vector<std::pair<u32, std::string>>{{FSN_CREATE, "0"}, {FSN_CREATE, "1"}, {FSN_CREATE, "2"},
                                                        {FSN_DELETE, "1"}}));
    fsnotify_destroy_mark(mark, g);
    fsnotify_put_mark(mark);
    fsnotify_destroy_group(g);
    fsnotify_wait_marks_destroyed();
    for (int n : {0, 2}) {
        devpts_pty_kill(slaves[size_t(n)]);
        devpts_kill_index(fsi, n);
    }
    EXPECT_EQ(devpts_get_priv(i.sb()->s_root), nullptr);

    // A remount with ptmxmode alone: ptmx changes now, gid and mode fall back.
    fs_context *fc = fs_context_for_reconfigure(i.mnt->mnt_root, 0, 0);
    ASSERT_FALSE(IS_ERR(fc));
    ASSERT_EQ(vfs_parse_fs_string(fc, "ptmxmode", "666"), 0);
    down_write(&i.sb()->s_umount);
    EXPECT_EQ(reconfigure_super(fc), 0);
    up_write(&i.sb()->s_umount);
    put_fs_context(fc);
    ptmx = i.child("ptmx");
    EXPECT_EQ(ptmx->d_inode->i_mode, S_IFCHR | 0666);
    dput(ptmx);
    EXPECT_EQ(options_text(i.sb()), ",mode=600,ptmxmode=666");
  });
}

// The global limit less the reserve binds instances outside the initial mount namespace; an
// instance inside it may go on to the limit; kernel.pty.nr follows and cannot be written; an
// instance's own max is never passed.
TEST_F(devpts, the_global_limit_and_the_reserve)
{
  dirops_test::run([] {
    pty_files files;
    ASSERT_EQ(files.read("max"), "4096\n");
    ASSERT_EQ(files.read("reserve"), "1024\n");
    EXPECT_EQ(files.read("nr"), "0\n");
    EXPECT_EQ(files.write("nr", "5"), -EACCES);
    EXPECT_EQ(files.write("max", "-1"), -EINVAL);

    instance inside;
    ASSERT_EQ(inside.err, 0);
    EXPECT_EQ(inside.fsi()->reserve, 1);
    std::vector<int> outside_idx, inside_idx;
    {
        tree t; // a mount namespace of its own
        instance outside;
        ASSERT_EQ(outside.err, 0);
        EXPECT_EQ(outside.fsi()->reserve, 0);
        int idx;
        while ((idx = devpts_new_index(outside.fsi())) >= 0)
            outside_idx.push_back(idx);
        EXPECT_EQ(idx, -ENOSPC);
        EXPECT_EQ(outside_idx.size(), 3071u);
        EXPECT_EQ(files.read("nr"), "3071\n");
        while ((idx = devpts_new_index(inside.fsi())) >= 0)
            inside_idx.push_back(idx);
        EXPECT_EQ(idx, -ENOSPC);
        EXPECT_EQ(outside_idx.size() + inside_idx.size(), 4095u);
        EXPECT_EQ(files.read("nr"), "4095\n");
        // No index twice.
        std::set<int> unique(inside_idx.begin(), inside_idx.end());
        EXPECT_EQ(unique.size(), inside_idx.size());
        for (int k : outside_idx)
            devpts_kill_index(outside.fsi(), k);
    }
    for (int k : inside_idx)
        devpts_kill_index(inside.fsi(), k);
    EXPECT_EQ(files.read("nr"), "0\n");

    instance small(std::vector<std::pair<const char *, const char *>>{{"max", "2"}});
    ASSERT_EQ(small.err, 0);
    EXPECT_EQ(devpts_new_index(small.fsi()), 0);
    EXPECT_EQ(devpts_new_index(small.fsi()), 1);
    EXPECT_EQ(devpts_new_index(small.fsi()), -ENOSPC);
    EXPECT_EQ(files.read("nr"), "2\n");
    devpts_kill_index(small.fsi(), 0);
    devpts_kill_index(small.fsi(), 1);
  });
}

// A ptmx outside devpts finds the instance mounted at "pts" beside it, or -ENODEV.
TEST_F(devpts, the_instance_beside_a_ptmx)
{
    dirops_test::run([] {
        tree t;
        ASSERT_EQ(sc(sys_mkdir, ua("/dev"), 0755), 0);
        ASSERT_EQ(sc(sys_mknod, ua("/dev/ptmx"), S_IFCHR | 0666, MKDEV(5, 2)), 0);
        path p;
        ASSERT_EQ(kern_path("/dev/ptmx", 0, &p), 0);
        EXPECT_EQ(devpts_ptmx_path(&p), -ENOENT);
        path_put(&p);
        ASSERT_EQ(sc(sys_mkdir, ua("/dev/pts"), 0755), 0);
        ASSERT_EQ(kern_path("/dev/ptmx", 0, &p), 0);
        EXPECT_EQ(devpts_ptmx_path(&p), -ENODEV);
        path_put(&p);

        ASSERT_EQ(sc(sys_mount, ua("devpts"), ua("/dev/pts"), ua("devpts"), 0, 0), 0);
        ASSERT_EQ(kern_path("/dev/ptmx", 0, &p), 0);
        EXPECT_EQ(devpts_ptmx_path(&p), 0);
        EXPECT_EQ(p.mnt->mnt_sb->s_magic, DEVPTS_SUPER_MAGIC);
        EXPECT_EQ(p.dentry, p.mnt->mnt_root);
        path_put(&p);

        struct file *f = filp_open("/dev/ptmx", O_PATH_ONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        devpts_instance *fsi = devpts_acquire(f);
        ASSERT_FALSE(IS_ERR(fsi));
        vfsmount *m = devpts_mntget(f, fsi);
        ASSERT_FALSE(IS_ERR(m));
        EXPECT_EQ(m->mnt_sb, fsi->sb);
        mntput(m);
        devpts_release(fsi);
        fput(f);
        task_work_run();
    });
}
