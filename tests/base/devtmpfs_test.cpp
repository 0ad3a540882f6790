// devtmpfs on the booted kernel, seen through mounts of the public type in the root: the nodes
// the driver core asks for (directories made and removed with them, block or character by
// class, mode and owner from the devnode), what user space made or replaced left alone, a
// removed node's other links made useless, requests handled newest first, one instance behind
// every mount, and the boot-time mount on the new root's "dev".
#include "tests/base/driver_core_env.h"
#include "tests/base/fs_context_env.h"

#include <vorel/dcache.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/init_syscalls.h>
#include <vorel/kthread.h>
#include <vorel/namei.h>
#include <vorel/stat.h>
#include <vorel/delay.h>
#include <uapi/vorel/fcntl.h>

using namespace vorel;
using namespace dcore_test;

namespace {

// The driver core started with devtmpfs working.
void run_dt(std::function<void()> body)
{
    give_fs_contexts();
    run(body);
}

// The instance mounted on the directory.
void mount_at(const char *dir)
{
    int err = init_mkdir(dir, 0755);
    ASSERT_TRUE(err == 0 || err == -EEXIST) << err;
    ASSERT_EQ(init_mount("devtmpfs", dir, "devtmpfs", 0, nullptr), 0);
}

struct attrs {
    int err;
    stat_attrs st;
};

attrs stat_of(const std::string &path)
{
    attrs a{};
    a.err = init_stat(path.c_str(), &a.st, AT_SYMLINK_NOFOLLOW);
    return a;
}

// A device of the class with the number, named as given, added.
device *add_device(const char *name, const device_class *cls, u32 devt, const device_type *type = nullptr)
{
    device *dev = new_device(name, nullptr);
    dev->class_ = cls;
    dev->devt = devt;
    dev->type = type;
    EXPECT_EQ(device_add(dev), 0) << name;
    return dev;
}

void make_file(const char *path)
{
    struct file *f = filp_open(path, O_CREAT | O_WRONLY, 0644);
    ASSERT_FALSE(IS_ERR(f)) << path;
    __fput_sync(f);
}

char *owner_devnode(const device *, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
    if (mode)
        *mode = 0620;
    if (uid)
        *uid = 1000;
    if (gid)
        *gid = 100;
    return nullptr;
}
constexpr device_type owner_type = {.name = "owned", .devnode = owner_devnode};

device_class input_class = {.name = "input"};
device_class block_node_class = {.name = "block"}; // a class named "block" makes block nodes

} // namespace

// Node type, mode and owner, and the directories of a "!" name: made with the node, removed
// with the last node below them.
TEST(devtmpfs, nodes_get_their_type_mode_owner_and_directories)
{
    run_dt([] {
        mount_at("/dt");
        ASSERT_EQ(class_register(&input_class), 0);
        ASSERT_EQ(class_register(&block_node_class), 0);
        struct {
            const char *name;
            const device_class *cls;
            const device_type *type;
            u32 devt;
            const char *path;
            u16 mode;
            kuid_t uid;
            kgid_t gid;
        } cases[] = {
            {"input!event0", &input_class, nullptr, MKDEV(13, 64), "input/event0", S_IFCHR | 0600, 0, 0},
            {"input!event1", &input_class, nullptr, MKDEV(13, 65), "input/event1", S_IFCHR | 0600, 0, 0},
            {"ramz0", &block_node_class, nullptr, MKDEV(1, 250), "ramz0", S_IFBLK | 0600, 0, 0},
            {"plainz", nullptr, nullptr, MKDEV(10, 200), "plainz", S_IFCHR | 0600, 0, 0},
            {"ownedz", nullptr, &owner_type, MKDEV(10, 201), "ownedz", S_IFCHR | 0620, 1000, 100},
        };
        std::vector<device *> devs;
        for (auto &c : cases)
            devs.push_back(add_device(c.name, c.cls, c.devt, c.type));
        for (auto &c : cases) {
            attrs a = stat_of(std::string("/dt/") + c.path);
            ASSERT_EQ(a.err, 0) << c.name;
            EXPECT_EQ(a.st.mode, c.mode) << c.name;
            EXPECT_EQ(a.st.rdev, c.devt) << c.name;
            EXPECT_EQ(a.st.uid, c.uid) << c.name;
            EXPECT_EQ(a.st.gid, c.gid) << c.name;
        }
        attrs dir = stat_of("/dt/input");
        ASSERT_EQ(dir.err, 0);
        EXPECT_EQ(dir.st.mode, S_IFDIR | 0755);

        // The directory stays while a node is below it, and goes with the last.
        device_unregister(devs[0]);
        EXPECT_EQ(stat_of("/dt/input/event0").err, -ENOENT);
        EXPECT_EQ(stat_of("/dt/input").err, 0);
        device_unregister(devs[1]);
        EXPECT_EQ(stat_of("/dt/input").err, -ENOENT);
        for (size_t i = 2; i < devs.size(); i++) {
            device_unregister(devs[i]);
            EXPECT_EQ(stat_of(std::string("/dt/") + cases[i].path).err, -ENOENT) << cases[i].name;
        }
        // A device name with ".." components resolves inside the instance.
        device *esc = add_device("..!..!escapez", nullptr, MKDEV(10, 202));
        EXPECT_EQ(stat_of("/dt/escapez").err, 0);
        EXPECT_EQ(stat_of("/escapez").err, -ENOENT);
        device_unregister(esc);
        EXPECT_EQ(stat_of("/dt/escapez").err, -ENOENT);
        class_unregister(&block_node_class);
        class_unregister(&input_class);
    });
}

// What user space made is never removed: its directory above a node, a name taken before the
// device came (the request's -EEXIST), and nodes it put in place of the kernel's.
TEST(devtmpfs, entries_user_space_made_or_replaced_are_left_alone)
{
    run_dt([] {
        mount_at("/dt");
        // A directory made by user space, holding a node of the kernel's.
        ASSERT_EQ(init_mkdir("/dt/userdir", 0700), 0);
        device *in_user_dir = add_device("userdir!n1", nullptr, MKDEV(10, 210));
        EXPECT_EQ(stat_of("/dt/userdir/n1").err, 0);
        device_unregister(in_user_dir);
        EXPECT_EQ(stat_of("/dt/userdir/n1").err, -ENOENT);
        EXPECT_EQ(stat_of("/dt/userdir").err, 0);

        // A name taken: the entry stays as it was and a request for it gives -EEXIST.
        make_file("/dt/taken");
        device *taken = add_device("taken", nullptr, MKDEV(10, 211));
        EXPECT_EQ(devtmpfs_create_node(taken), -EEXIST);
        EXPECT_TRUE(S_ISREG(stat_of("/dt/taken").st.mode));
        device_unregister(taken);
        EXPECT_TRUE(S_ISREG(stat_of("/dt/taken").st.mode));

        // The kernel's nodes replaced by a regular file, by a node of another number, and by a
        // node of the same number made by user space.
        struct {
            const char *name;
            u32 devt;
            const char *path;
            u16 repl_mode;
            u32 repl_dev;
        } cases[] = {
            {"repl_file", MKDEV(10, 212), "/dt/repl_file", S_IFREG | 0644, 0},
            {"repl_other", MKDEV(10, 213), "/dt/repl_other", S_IFCHR | 0600, MKDEV(10, 99)},
            {"repl_same", MKDEV(10, 214), "/dt/repl_same", S_IFCHR | 0600, MKDEV(10, 214)},
            {"repl_blk", MKDEV(10, 215), "/dt/repl_blk", S_IFBLK | 0600, MKDEV(10, 215)},
        };
        for (auto &c : cases) {
            device *dev = add_device(c.name, nullptr, c.devt);
            ASSERT_EQ(stat_of(c.path).err, 0) << c.name;
            ASSERT_EQ(init_unlink(c.path), 0) << c.name;
            ASSERT_EQ(init_mknod(c.path, c.repl_mode, new_encode_dev(c.repl_dev)), 0) << c.name;
            device_unregister(dev);
            attrs a = stat_of(c.path);
            EXPECT_EQ(a.err, 0) << c.name;
            EXPECT_EQ(a.st.mode & S_IFMT, c.repl_mode & S_IFMT) << c.name;
            EXPECT_EQ(init_unlink(c.path), 0) << c.name;
        }
    });
}

// Before its name goes, a node loses owner and permissions, so another link to it gives no
// access.
TEST(devtmpfs, a_removed_node_leaves_its_other_links_without_access)
{
    run_dt([] {
        mount_at("/dt");
        device *dev = add_device("linked", nullptr, MKDEV(10, 220), &owner_type);
        ASSERT_EQ(init_link("/dt/linked", "/dt/kept"), 0);
        device_unregister(dev);
        EXPECT_EQ(stat_of("/dt/linked").err, -ENOENT);
        attrs a = stat_of("/dt/kept");
        ASSERT_EQ(a.err, 0);
        EXPECT_EQ(a.st.mode, S_IFCHR);
        EXPECT_EQ(a.st.uid, 0u);
        EXPECT_EQ(a.st.gid, 0u);
        EXPECT_EQ(a.st.rdev, MKDEV(10, 220));
    });
}

namespace {

struct requester {
    device *dev;
    int err = 1;
    bool done = false;
};

int request_node(void *arg)
{
    auto *r = static_cast<requester *>(arg);
    r->err = devtmpfs_create_node(r->dev);
    r->done = true;
    return 0;
}

} // namespace

// Requests queued while the thread is busy are taken together and handled newest first: the
// creation order (the inode numbers) is the first, then the rest in reverse.
TEST(devtmpfs, queued_requests_are_handled_newest_first)
{
    run_dt([] {
        mount_at("/dt");
        path root;
        ASSERT_EQ(kern_path("/dt", LK_FOLLOW, &root), 0);
        inode *dir = d_inode(root.dentry);
        const char *names[] = {"q0", "q1", "q2", "q3"};
        requester reqs[4];
        // The devices are only named and numbered: the requests are made here, not by an add.
        for (int i = 0; i < 4; i++) {
            reqs[i].dev = new_device(names[i], nullptr);
            reqs[i].dev->devt = MKDEV(10, 230 + unsigned(i));
        }
        inode_lock(dir); // the thread's first creation waits here
        for (auto &r : reqs) {
            task_struct *t = kthread_create(request_node, &r, "devtmpfs-req");
            ASSERT_FALSE(IS_ERR(t));
            wake_up_process(t);
            msleep(5);
        }
        for (auto &r : reqs)
            EXPECT_FALSE(r.done);
        inode_unlock(dir);
        for (int i = 0; i < 1000 && !(reqs[0].done && reqs[1].done && reqs[2].done && reqs[3].done); i++)
            msleep(5);
        u64 ino[4];
        for (int i = 0; i < 4; i++) {
            ASSERT_TRUE(reqs[i].done);
            EXPECT_EQ(reqs[i].err, 0);
            attrs a = stat_of(std::string("/dt/") + names[i]);
            ASSERT_EQ(a.err, 0);
            ino[i] = a.st.ino;
        }
        EXPECT_LT(ino[0], ino[3]);
        EXPECT_LT(ino[3], ino[2]);
        EXPECT_LT(ino[2], ino[1]);
        path_put(&root);
        for (auto &r : reqs) {
            EXPECT_EQ(devtmpfs_delete_node(r.dev), 0);
            put_device(r.dev);
        }
    });
}

// Every mount of the type shows the one instance; a mount on "dev" of the current directory at
// boot prints what it did, and a root without "dev" gives -ENOENT.
TEST(devtmpfs, every_mount_shows_the_instance_and_the_boot_mount_reports)
{
    run_dt([] {
        mount_at("/dt");
        mount_at("/dt2");
        make_file("/dt/through-one");
        EXPECT_EQ(stat_of("/dt2/through-one").err, 0);
        device *dev = add_device("seenz", nullptr, MKDEV(10, 240));
        EXPECT_EQ(stat_of("/dt2/seenz").err, 0);

        ASSERT_EQ(init_mkdir("/newroot", 0755), 0);
        ASSERT_EQ(init_mkdir("/newroot/dev", 0755), 0);
        ASSERT_EQ(init_mkdir("/emptyroot", 0755), 0);
        ASSERT_EQ(init_chdir("/newroot"), 0);
        test_log::clear();
        EXPECT_EQ(devtmpfs_mount(), 0);
        EXPECT_EQ(test_log::plain(), "devtmpfs: mounted\n");
        EXPECT_EQ(stat_of("/newroot/dev/seenz").err, 0);
        ASSERT_EQ(init_chdir("/emptyroot"), 0);
        test_log::clear();
        EXPECT_EQ(devtmpfs_mount(), -ENOENT);
        EXPECT_EQ(test_log::plain(), "devtmpfs: error mounting -2\n");
        ASSERT_EQ(init_chdir("/"), 0);
        device_unregister(dev);
        EXPECT_EQ(stat_of("/newroot/dev/seenz").err, -ENOENT);
        EXPECT_EQ(init_unlink("/dt/through-one"), 0);
    });
}

namespace {

// Booted with the option, then the boot-time mount on a new root with "dev": whether it
// mounted, and whether the option reached the first program's environment.
void boot_mount_with(const char *cmdline, bool mounts, bool in_env)
{
    test_kernel::boot(cmdline);
    run_dt([&] {
        ASSERT_EQ(init_mkdir("/newroot", 0755), 0);
        ASSERT_EQ(init_mkdir("/newroot/dev", 0755), 0);
        ASSERT_EQ(init_chdir("/newroot"), 0);
        test_log::clear();
        EXPECT_EQ(devtmpfs_mount(), 0);
        EXPECT_EQ(test_log::plain(), mounts ? "devtmpfs: mounted\n" : "");
        ASSERT_EQ(init_chdir("/"), 0);
        path p;
        ASSERT_EQ(kern_path("/newroot/dev", LK_FOLLOW, &p), 0);
        EXPECT_EQ(!vorel::strcmp(p.dentry->d_sb->s_type->name, "devtmpfs"), mounts);
        path_put(&p);
        bool found = false;
        for (int i = 0; init_envp[i]; i++)
            found |= !vorel::strcmp(init_envp[i], cmdline);
        EXPECT_EQ(found, in_env);
    });
}

} // namespace

// "devtmpfs.mount=0" leaves the boot-time mount out.
TEST(devtmpfs, mount_option_zero_leaves_the_boot_mount_out) { boot_mount_with("devtmpfs.mount=0", false, false); }

// A value that does not parse leaves the flag (the mount happens) and is not taken; as the name
// of a component's parameter it does not reach the first program's environment either.
TEST(devtmpfs, a_mount_option_that_does_not_parse_leaves_the_flag)
{
    boot_mount_with("devtmpfs.mount=zz", true, false);
}
