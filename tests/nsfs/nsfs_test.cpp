// Namespace files and pidfds on the hosted kernel: the "ns" directory of processes made for the
// tests (listing, readlink, following), the namespace files behind it (one dentry and inode per
// namespace, the ioctls, file handles), and pidfds of those processes (identity, poll, fdinfo,
// the information record, namespace commands, extended attributes, handles, kill-on-close).
// Each test mounts a proc instance as the root of a namespace of its own.
#include "../fs/dirops_env.h"
#include "../kthread/kthread_env.h"
#include "../shared/user_memory.h"

#include <vorel/capability.h>
#include <vorel/exit.h>
#include <vorel/exportfs.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/fs_struct.h>
#include <vorel/ioctl.h>
#include <vorel/mnt_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/pid_namespace.h>
#include <vorel/pidfs.h>
#include <vorel/poll.h>
#include <vorel/proc_fs.h>
#include <vorel/proc_ns.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/stat.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>
#include <vorel/utsname.h>
#include <vorel/xattr.h>
#include <uapi/vorel/nsfs.h>
#include <uapi/vorel/pidfd.h>

#include "../../fs/proc/internal.h"

#include <atomic>
#include <cstring>

using namespace vorel;
using namespace dirops_test;

namespace {

struct nsfs : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

void close_file(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

void wait_for(const std::function<bool()> &cond)
{
    for (int i = 0; i < 200000 && !cond(); i++)
        yield();
    ASSERT_TRUE(cond());
}

// A process that sleeps until it is told to end, then exits with its code.
struct kid {
    int uid = -1;
    int code = 0;
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> killed{false}; // it ended for a fatal signal
    int pid = 0;
    task_struct *task = nullptr;
};

int kid_fn(void *arg)
{
    kid &k = *static_cast<kid *>(arg);
    if (k.uid >= 0) {
        cred *n = prepare_creds();
        n->uid = n->euid = n->suid = n->fsuid = kuid_t(k.uid);
        n->gid = n->egid = n->sgid = n->fsgid = kgid_t(k.uid);
        n->cap_effective = n->cap_permitted = 0;
        commit_creds(n);
    }
    k.ready = 1;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!k.stop && !signal_pending(current))
            schedule();
        __set_current_state(TASK_RUNNING);
        if (k.stop || signal_pending(current))
            break;
    }
    k.killed = fatal_signal_pending(current);
    do_exit(k.code);
}

void start(kid &k)
{
    k.pid = user_mode_thread(kid_fn, &k, SIGCHLD);
    ASSERT_GT(k.pid, 0);
    rcu_read_lock();
    k.task = get_task_struct(find_task_by_pid_ns(k.pid, &init_pid_ns));
    rcu_read_unlock();
    wait_for([&] { return k.ready.load() != 0; });
    wait_for([&] { return READ_ONCE(k.task->state) != TASK_RUNNING; });
}

// Lets the process end and reaps it.
void finish(kid &k)
{
    k.stop = true;
    wake_up_process(k.task);
    long r = kernel_wait4(k.pid, nullptr, 0, nullptr);
    EXPECT_TRUE(r == k.pid || r == -ECHILD) << r;
    wait_for([&] { return !READ_ONCE(k.task->thread_pid); });
    put_task_struct(k.task);
    k.task = nullptr;
}

// The reader's credentials for a while: uid and gid, no capabilities.
struct as_reader {
    const cred *old;
    cred *mine;
    explicit as_reader(int uid)
    {
        cred *n = prepare_creds();
        n->uid = n->euid = n->suid = n->fsuid = kuid_t(uid);
        n->gid = n->egid = n->sgid = n->fsgid = kgid_t(uid);
        n->cap_effective = n->cap_permitted = 0;
        mine = n;
        old = override_creds(n);
    }
    ~as_reader()
    {
        revert_creds(old);
        put_cred(mine);
    }
};

struct listed_names {
    dir_context ctx;
    std::vector<std::string> names;
};
bool name_actor(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    container_of(ctx, listed_names, ctx)->names.push_back(std::string(name, size_t(len)));
    return true;
}

std::vector<std::string> list_names(const std::string &path)
{
    struct file *f = filp_open(path.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return {"error " + std::to_string(PTR_ERR(f))};
    listed_names l{{name_actor, 0, 1 << 20, 0}, {}};
    while (true) {
        size_t before = l.names.size();
        if (iterate_dir(f, &l.ctx) < 0 || l.names.size() == before)
            break;
    }
    close_file(f);
    return l.names;
}

// readlink through the system call: the text or "error N".
std::string read_link(const std::string &path)
{
    void *buf = test_user::place(nullptr, 128);
    long n = sc(sys_readlink, ua(path), reinterpret_cast<unsigned long>(buf), 128);
    if (n < 0)
        return "error " + std::to_string(n);
    return test_user::read(buf, size_t(n));
}

std::string ns_link(int pid, const char *name) { return "/" + std::to_string(pid) + "/ns/" + name; }

std::string dentry_name(struct file *f)
{
    char buf[128];
    char *p = d_path(&f->f_path, buf, sizeof buf);
    return IS_ERR(p) ? "error" : std::string(p);
}

struct file *file_of(long fd)
{
    ::vorel::fd f = fdget(unsigned(fd));
    struct file *file = fd_file(f);
    if (file)
        get_file(file);
    fdput(f);
    return file;
}

// Whether the descriptor closes on exec (fcntl F_GETFD).
bool cloexec(long fd) { return sc(sys_fcntl, unsigned(fd), 1) == 1; }

long close_fd(long fd) { return sc(sys_close, unsigned(fd)); }

// A namespace file for the namespace (a reference taken for it).
struct file *open_ns(namespace_common *ns)
{
    ns_ref_get(ns);
    return open_namespace_file(ns);
}

long ioctl_of(struct file *f, unsigned int cmd, unsigned long arg) { return vfs_ioctl(f, cmd, arg); }

} // namespace

// ---- "ns" directory and namespace files ------------------------------------------------------

// The listing gives the ten kinds in order; the links read "kind:[N]" with the namespace's inode
// number, which is also that of the shared inode of every open of the namespace; the dentry's
// name reads the same; a reader without read access is refused.
TEST_F(nsfs, ns_links_name_the_one_namespace_file)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.uid = 1000;
        start(k);
        std::vector<std::string> want = {".",   "..",     "net",  "uts",    "ipc",  "pid", "pid_for_children",
                                         "user", "mnt",   "cgroup", "time", "time_for_children"};
        EXPECT_EQ(list_names("/" + std::to_string(k.pid) + "/ns"), want);

        uts_namespace *uts = k.task->nsproxy->uts_ns;
        EXPECT_EQ(read_link(ns_link(k.pid, "uts")), "uts:[" + std::to_string(uts->ns.inum) + "]");
        EXPECT_EQ(read_link(ns_link(k.pid, "pid_for_children")),
                  "pid:[" + std::to_string(k.task->nsproxy->pid_ns_for_children->ns.inum) + "]");
        EXPECT_EQ(read_link(ns_link(k.pid, "time_for_children")), "time:[" + std::to_string(TIME_NS_INIT_INO) + "]");
        EXPECT_EQ(read_link(ns_link(k.pid, "nothing")), "error " + std::to_string(-ENOENT));

        struct file *a = filp_open(ns_link(k.pid, "uts").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(a)) << PTR_ERR(a);
        struct file *b = open_ns(&uts->ns);
        ASSERT_FALSE(IS_ERR(b));
        EXPECT_EQ(a->f_path.dentry, b->f_path.dentry);
        EXPECT_EQ(a->f_inode->i_ino, uts->ns.inum);
        EXPECT_EQ(proc_ns_file(a), &uts->ns);
        EXPECT_EQ(dentry_name(a), "uts:[" + std::to_string(uts->ns.inum) + "]");
        close_file(a);
        close_file(b);
        {
            as_reader r(2000);
            EXPECT_EQ(read_link(ns_link(k.pid, "uts")), "error " + std::to_string(-EACCES));
        }
        // A reaped process's links are gone with its directory.
        std::string gone = ns_link(k.pid, "uts");
        finish(k);
        EXPECT_EQ(read_link(gone), "error " + std::to_string(-ENOENT));
    });
}

// The ioctls of namespace files as a table.
TEST_F(nsfs, namespace_file_ioctls)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        struct file *uts = open_ns(&init_uts_ns.ns);
        struct file *mnt = open_ns(&init_mnt_ns.ns);
        struct file *user = open_ns(&init_user_ns.ns);
        struct file *pid = open_ns(&init_pid_ns.ns);
        ASSERT_FALSE(IS_ERR(uts) || IS_ERR(mnt) || IS_ERR(user) || IS_ERR(pid));
        void *out = test_user::place(nullptr, 64);
        auto arg = reinterpret_cast<unsigned long>(out);
        struct {
            const char *what;
            struct file *f;
            unsigned int cmd;
            unsigned long arg;
            long ret;
        } cases[] = {
            {"type of uts", uts, NS_GET_NSTYPE, 0, 0x04000000},
            {"type of mnt", mnt, NS_GET_NSTYPE, 0, 0x00020000},
            {"type of pid", pid, NS_GET_NSTYPE, 0, 0x20000000},
            {"owner uid of mnt", mnt, NS_GET_OWNER_UID, arg, -EINVAL},
            {"owner uid of user", user, NS_GET_OWNER_UID, arg, 0},
            {"parent of uts", uts, NS_GET_PARENT, 0, -EINVAL},
            {"mnt id of uts", uts, NS_GET_MNTNS_ID, arg, -EINVAL},
            {"pid of an unused number", pid, NS_GET_PID_FROM_PIDNS, 30000, -ESRCH},
            {"pid command on uts", uts, NS_GET_PID_IN_PIDNS, 1, -EINVAL},
            {"mnt info on uts", uts, NS_MNT_GET_INFO, arg, -EINVAL},
            {"mnt info without record", mnt, NS_MNT_GET_INFO, 0, -EINVAL},
            {"mnt info of size 8", mnt, _IOC(_IOC_READ, 0xb7, 10, 8), arg, -ENOTTY},
            {"unknown 0xb7 command", uts, _IO(0xb7, 0x40), 0, -ENOTTY},
            {"id to an unmapped address", uts, NS_GET_ID, reinterpret_cast<unsigned long>(test_user::unmapped()),
             -EFAULT},
        };
        for (auto &c : cases)
            EXPECT_EQ(ioctl_of(c.f, c.cmd, c.arg), c.ret) << c.what;

        // The owner of the initial user namespace has uid 0 there.
        EXPECT_EQ(ioctl_of(user, NS_GET_OWNER_UID, arg), 0);
        EXPECT_EQ(test_user::read(out, 4), std::string(4, '\0'));
        EXPECT_EQ(ioctl_of(uts, NS_GET_ID, arg), 0);
        u64 id;
        std::memcpy(&id, test_user::read(out, 8).data(), 8);
        EXPECT_EQ(id, UTS_NS_INIT_ID);
        // The test's own pid is seen as itself from the initial namespace.
        EXPECT_EQ(ioctl_of(pid, NS_GET_PID_FROM_PIDNS, unsigned(current->pid)), current->pid);

        // A 24-byte mount-namespace record gets 16 bytes and size 16.
        test_user::write(out, std::string(24, '\x5a').data(), 24);
        EXPECT_EQ(ioctl_of(mnt, _IOC(_IOC_READ, 0xb7, 10, 24), arg), 0);
        std::string rec = test_user::read(out, 24);
        u32 size;
        std::memcpy(&size, rec.data(), 4);
        EXPECT_EQ(size, 16u);
        std::memcpy(&id, rec.data() + 8, 8);
        EXPECT_EQ(id, MNT_NS_INIT_ID);
        EXPECT_EQ(rec.substr(16), std::string(8, '\x5a'));
        {
            as_reader r(1000);
            EXPECT_EQ(ioctl_of(mnt, NS_MNT_GET_NEXT, arg), -EPERM);
            EXPECT_EQ(ioctl_of(mnt, NS_MNT_GET_PREV, arg), -EPERM);
        }
        // The owning user namespace of the UTS namespace is a new close-on-exec descriptor.
        long fd = ioctl_of(uts, NS_GET_USERNS, 0);
        ASSERT_GE(fd, 0);
        struct file *owner = file_of(fd);
        ASSERT_TRUE(owner);
        EXPECT_EQ(proc_ns_file(owner), &init_user_ns.ns);
        EXPECT_TRUE(cloexec(fd));
        close_file(owner);
        EXPECT_EQ(close_fd(fd), 0);
        for (struct file *f : {uts, mnt, user, pid})
            close_file(f);
    });
}

// nsfs handles: four words of id, type and inode number; malformed ones are refused.
TEST_F(nsfs, namespace_file_handles)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        struct file *uts = open_ns(&init_uts_ns.ns);
        ASSERT_FALSE(IS_ERR(uts));
        super_block *sb = uts->f_inode->i_sb;
        const export_ops *eops = sb->s_export_op;
        ASSERT_TRUE(eops && eops->encode_fh && eops->fh_to_dentry);
        u32 fh[6] = {};
        int len = 3;
        EXPECT_EQ(eops->encode_fh(uts->f_inode, fh, &len, nullptr), 0xff);
        EXPECT_EQ(len, 4);
        len = 6;
        EXPECT_EQ(eops->encode_fh(uts->f_inode, fh, &len, nullptr), 0xf1);
        EXPECT_EQ(len, 4);
        nsfs_file_handle h;
        std::memcpy(&h, fh, sizeof h);
        EXPECT_EQ(h.ns_id, UTS_NS_INIT_ID);
        EXPECT_EQ(h.ns_type, NS_TYPE_UTS);
        EXPECT_EQ(h.ns_inum, UTS_NS_INIT_INO);

        unsigned int count = refcount_read(&init_uts_ns.ns.count);
        dentry *d = eops->fh_to_dentry(sb, reinterpret_cast<fid *>(fh), 4, 0xf1);
        ASSERT_FALSE(IS_ERR_OR_NULL(d));
        EXPECT_EQ(d, uts->f_path.dentry);
        EXPECT_EQ(refcount_read(&init_uts_ns.ns.count), count);
        dput(d);

        struct bad {
            const char *what;
            nsfs_file_handle h;
            u32 fifth;
            int len, type;
        } cases[] = {
            {"fifth word set", h, 1, 5, 0xf1},
            {"three words", h, 0, 3, 0xf1},
            {"type without inode number", {UTS_NS_INIT_ID, NS_TYPE_UTS, 0}, 0, 4, 0xf1},
            {"id 0", {0, NS_TYPE_UTS, UTS_NS_INIT_INO}, 0, 4, 0xf1},
            {"wrong handle type", h, 0, 4, 0xfe},
            {"unknown id", {0x7fffffff, 0, 0}, 0, 4, 0xf1},
            {"inode number of another", {UTS_NS_INIT_ID, NS_TYPE_UTS, IPC_NS_INIT_INO}, 0, 4, 0xf1},
        };
        for (auto &c : cases) {
            u32 w[5] = {};
            std::memcpy(w, &c.h, sizeof c.h);
            w[4] = c.fifth;
            EXPECT_EQ(eops->fh_to_dentry(sb, reinterpret_cast<fid *>(w), c.len, c.type), nullptr) << c.what;
        }
        // Opening by handle on the namespace file system's root (-10003).
        struct {
            u32 bytes;
            s32 type;
            u32 words[4];
        } rec = {16, 0xf1, {fh[0], fh[1], fh[2], fh[3]}};
        void *urec = test_user::place(&rec, sizeof rec);
        long byh = sc(sys_open_by_handle_at, unsigned(-10003), reinterpret_cast<unsigned long>(urec), O_RDONLY);
        ASSERT_GE(byh, 0);
        struct file *hf = file_of(byh);
        EXPECT_EQ(proc_ns_file(hf), &init_uts_ns.ns);
        close_file(hf);
        EXPECT_EQ(close_fd(byh), 0);
        // A fifth word of 0 is accepted; the bare id finds the namespace of any kind.
        u32 w[5] = {};
        nsfs_file_handle bare = {UTS_NS_INIT_ID, 0, 0};
        std::memcpy(w, &bare, sizeof bare);
        d = eops->fh_to_dentry(sb, reinterpret_cast<fid *>(w), 5, 0xf1);
        EXPECT_EQ(d, uts->f_path.dentry);
        if (!IS_ERR_OR_NULL(d))
            dput(d);
        close_file(uts);
    });
}

// ---- pidfds ----------------------------------------------------------------------------------

// Identity: inode numbers grow and are never reused, the generation ioctl gives the high word,
// fstat shows 0700 without type bits, setattr is refused, "trusted." attributes only.
TEST_F(nsfs, pidfd_identity_and_attributes)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid a, b;
        start(a);
        start(b);
        long fa = sc(sys_pidfd_open, unsigned(a.pid), 0);
        long fb = sc(sys_pidfd_open, unsigned(b.pid), 0);
        ASSERT_GE(fa, 0);
        ASSERT_GE(fb, 0);
        struct file *f = file_of(fa), *g = file_of(fb);
        EXPECT_EQ(pidfd_pid(f), task_pid(a.task));
        EXPECT_EQ(f->f_inode->i_ino, u32(task_pid(a.task)->ino));
        EXPECT_GT(task_pid(b.task)->ino, task_pid(a.task)->ino);
        EXPECT_NE(u32(task_pid(a.task)->ino), 0u);
        EXPECT_TRUE(cloexec(fa));
        EXPECT_EQ(f->f_flags & O_ACCMODE, unsigned(O_RDWR));
        // A second pidfd of the pid shares the inode.
        long fa2 = sc(sys_pidfd_open, unsigned(a.pid), 0);
        struct file *f2 = file_of(fa2);
        EXPECT_EQ(f2->f_inode, f->f_inode);

        void *out = test_user::place(nullptr, 8);
        EXPECT_EQ(ioctl_of(f, FS_IOC_GETVERSION, reinterpret_cast<unsigned long>(out)), 0);
        u32 gen;
        std::memcpy(&gen, test_user::read(out, 4).data(), 4);
        EXPECT_EQ(gen, u32(task_pid(a.task)->ino >> 32));
        EXPECT_EQ(ioctl_of(f, FS_IOC_GETVERSION, 0), -EINVAL);

        stat_attrs st = {};
        EXPECT_EQ(vfs_getattr(&f->f_path, &st, STATX_BASIC_STATS, 0), 0);
        EXPECT_EQ(st.mode, 0700);
        iattr ia = {};
        ia.ia_valid = IA_MODE;
        ia.ia_mode = 0600;
        EXPECT_EQ(f->f_inode->i_op->setattr(&nop_mnt_idmap, f->f_path.dentry, &ia), -EOPNOTSUPP);

        dentry *d = f->f_path.dentry;
        char buf[64] = {};
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "trusted.a", buf, sizeof buf), -ENODATA);
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "trusted.a", "one", 3, 0), 0);
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "trusted.b", "two", 3, 0), 0);
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "trusted.a", buf, sizeof buf), 3);
        EXPECT_EQ(std::string(buf, 3), "one");
        vorel::ssize_t n = vfs_listxattr(d, buf, sizeof buf);
        // The names come in the order of their hash table: compared as a set.
        EXPECT_EQ(n, 20);
        std::string listed(buf, size_t(n > 0 ? n : 0));
        EXPECT_TRUE(listed == std::string("trusted.a\0trusted.b\0", 20) ||
                    listed == std::string("trusted.b\0trusted.a\0", 20))
            << listed;
        EXPECT_LT(vfs_setxattr(&nop_mnt_idmap, d, "user.a", "x", 1, 0), 0);
        EXPECT_LT(vfs_setxattr(&nop_mnt_idmap, d, "security.a", "x", 1, 0), 0);
        // The other pid has none.
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, g->f_path.dentry, "trusted.a", buf, sizeof buf), -ENODATA);

        close_file(f);
        close_file(f2);
        close_file(g);
        EXPECT_EQ(close_fd(fa), 0);
        EXPECT_EQ(close_fd(fa2), 0);
        EXPECT_EQ(close_fd(fb), 0);
        finish(a);
        finish(b);
    });
}

// pidfd_open's refusals, poll before and after exit, fdinfo of a process that is gone, the
// information record of a live and of a reaped process.
TEST_F(nsfs, pidfd_poll_fdinfo_and_information)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        EXPECT_EQ(sc(sys_pidfd_open, 99999u, 0), -ESRCH);
        EXPECT_EQ(sc(sys_pidfd_open, 0u, 0), -EINVAL);
        EXPECT_EQ(sc(sys_pidfd_open, unsigned(current->pid), 0x1000), -EINVAL);
        EXPECT_EQ(sc(sys_pidfd_getfd, 0u, 0, 1), -EINVAL);
        kid k;
        k.uid = 1000;
        k.code = 7 << 8;
        start(k);
        long fd = sc(sys_pidfd_open, unsigned(k.pid), PIDFD_NONBLOCK | PIDFD_THREAD);
        ASSERT_GE(fd, 0);
        struct file *f = file_of(fd);
        EXPECT_EQ(vfs_poll(f, nullptr), 0u);

        // The information record: sizes, a mask of 0, the errors.
        void *rec = test_user::place(nullptr, 128);
        auto arg = reinterpret_cast<unsigned long>(rec);
        auto info_cmd = [](unsigned size) { return _IOC(_IOC_READ | _IOC_WRITE, 0xff, 11, size); };
        test_user::write(rec, std::string(128, '\x5a').data(), 128);
        u64 mask = 0;
        test_user::write(rec, &mask, 8);
        EXPECT_EQ(ioctl_of(f, info_cmd(100), arg), 0);
        std::string r100 = test_user::read(rec, 110);
        pidfd_info info;
        std::memcpy(&info, r100.data(), sizeof info);
        EXPECT_EQ(info.mask, u64(PIDFD_INFO_PID | PIDFD_INFO_CREDS | PIDFD_INFO_CGROUPID));
        EXPECT_EQ(info.pid, u32(k.pid));
        EXPECT_EQ(info.tgid, u32(k.pid));
        EXPECT_EQ(info.ruid, 1000u);
        EXPECT_EQ(info.fsgid, 1000u);
        EXPECT_EQ(r100.substr(88, 12), std::string(12, '\0'));
        EXPECT_EQ(r100.substr(100), std::string(10, '\x5a'));
        test_user::write(rec, std::string(128, '\x5a').data(), 128);
        mask = PIDFD_INFO_SUPPORTED_MASK;
        test_user::write(rec, &mask, 8);
        EXPECT_EQ(ioctl_of(f, info_cmd(64), arg), 0);
        std::string r64 = test_user::read(rec, 72);
        EXPECT_EQ(r64.substr(64), std::string(8, '\x5a'));
        EXPECT_EQ(ioctl_of(f, info_cmd(63), arg), -ENOTTY);
        EXPECT_EQ(ioctl_of(f, info_cmd(64), 0), -EINVAL);
        EXPECT_EQ(ioctl_of(f, PIDFD_GET_INFO, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);

        // Namespace commands.
        EXPECT_EQ(ioctl_of(f, PIDFD_GET_UTS_NAMESPACE, 1), -EINVAL);
        long nsfd = ioctl_of(f, PIDFD_GET_UTS_NAMESPACE, 0);
        ASSERT_GE(nsfd, 0);
        struct file *ns = file_of(nsfd);
        EXPECT_EQ(proc_ns_file(ns), &k.task->nsproxy->uts_ns->ns);
        EXPECT_TRUE(cloexec(nsfd));
        close_file(ns);
        EXPECT_EQ(close_fd(nsfd), 0);
        {
            as_reader r(2000);
            EXPECT_EQ(ioctl_of(f, PIDFD_GET_UTS_NAMESPACE, 0), -EACCES);
        }

        finish(k);
        EXPECT_EQ(vfs_poll(f, nullptr), 0x51u);
        mask = PIDFD_INFO_EXIT | PIDFD_INFO_SUPPORTED_MASK;
        test_user::write(rec, &mask, 8);
        EXPECT_EQ(ioctl_of(f, PIDFD_GET_INFO, arg), 0);
        std::memcpy(&info, test_user::read(rec, sizeof info).data(), sizeof info);
        EXPECT_EQ(info.mask, u64(0x0c | 0x20));
        EXPECT_EQ(info.exit_code, 7 << 8);
        EXPECT_EQ(info.supported_mask, 0xffu);
        mask = PIDFD_INFO_PID;
        test_user::write(rec, &mask, 8);
        EXPECT_EQ(ioctl_of(f, PIDFD_GET_INFO, arg), -ESRCH);
        EXPECT_EQ(ioctl_of(f, PIDFD_GET_UTS_NAMESPACE, 0), -ESRCH);

        // fdinfo of a pidfd whose process is gone.
        seq_file m = {};
        char text[64] = {};
        m.buf = text;
        m.size = sizeof text;
        f->f_op->show_fdinfo(&m, f);
        EXPECT_EQ(std::string(text, m.count), "Pid:\t-1\nNSpid:\t-1\n");

        // A handle of an exited process no longer decodes.
        const export_ops *eops = f->f_inode->i_sb->s_export_op;
        u32 fh[2];
        int len = 2;
        EXPECT_EQ(eops->encode_fh(f->f_inode, fh, &len, nullptr), 0xfe);
        EXPECT_EQ(eops->fh_to_dentry(f->f_inode->i_sb, reinterpret_cast<fid *>(fh), 2, 0xfe), nullptr);
        close_file(f);
        EXPECT_EQ(close_fd(fd), 0);
    });
}

// pidfs handles of a live process decode to its dentry; opening by handle takes only a few
// flags; the last close of a kill-on-close pidfd kills the process; pidfd_getfd copies a
// descriptor of a process that may be traced.
TEST_F(nsfs, pidfd_handles_kill_on_close_and_getfd)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        // The process's descriptor table is a copy of the test's: it holds this pidfd of the test.
        long own = sc(sys_pidfd_open, unsigned(current->pid), 0);
        ASSERT_GE(own, 0);
        kid k;
        start(k);
        long fd = sc(sys_pidfd_open, unsigned(k.pid), 0);
        ASSERT_GE(fd, 0);
        struct file *f = file_of(fd);
        super_block *sb = f->f_inode->i_sb;
        const export_ops *eops = sb->s_export_op;
        u32 fh[2];
        int len = 1;
        EXPECT_EQ(eops->encode_fh(f->f_inode, fh, &len, nullptr), 0xff);
        EXPECT_EQ(len, 2);
        EXPECT_EQ(eops->encode_fh(f->f_inode, fh, &len, nullptr), 0xfe);
        u64 ino;
        std::memcpy(&ino, fh, 8);
        EXPECT_EQ(ino, task_pid(k.task)->ino);
        dentry *d = eops->fh_to_dentry(sb, reinterpret_cast<fid *>(fh), 2, 0xfe);
        EXPECT_EQ(d, f->f_path.dentry);
        if (!IS_ERR_OR_NULL(d))
            dput(d);
        EXPECT_EQ(eops->fh_to_dentry(sb, reinterpret_cast<fid *>(fh), 1, 0xfe), nullptr);
        EXPECT_EQ(eops->permission(nullptr, O_RDWR | O_NONBLOCK | O_CLOEXEC | PIDFD_THREAD | O_LARGE_FILE), 0);
        EXPECT_EQ(eops->permission(nullptr, O_RDWR | O_TRUNC), -EINVAL);
        EXPECT_EQ(eops->permission(nullptr, O_CREAT), -EINVAL);
        // Opening by handle on the pid file system's root (-10002).
        struct {
            u32 bytes;
            s32 type;
            u32 words[2];
        } rec = {8, 0xfe, {fh[0], fh[1]}};
        void *urec = test_user::place(&rec, sizeof rec);
        long byh = sc(sys_open_by_handle_at, unsigned(-10002), reinterpret_cast<unsigned long>(urec), O_RDONLY);
        ASSERT_GE(byh, 0);
        struct file *hf = file_of(byh);
        EXPECT_EQ(pidfd_pid(hf), task_pid(k.task));
        EXPECT_EQ(hf->f_flags & O_ACCMODE, unsigned(O_RDWR));
        close_file(hf);
        EXPECT_EQ(close_fd(byh), 0);
        EXPECT_EQ(sc(sys_open_by_handle_at, unsigned(-10002), reinterpret_cast<unsigned long>(urec), O_RDWR | O_TRUNC),
                  -EINVAL);

        // pidfd_getfd: the process's copy of the test's pidfd, and a number it does not have.
        struct file *of = file_of(own);
        long dup = sc(sys_pidfd_getfd, unsigned(fd), unsigned(own), 0);
        EXPECT_GE(dup, 0);
        if (dup >= 0) {
            struct file *df = file_of(dup);
            EXPECT_EQ(df, of);
            close_file(df);
            EXPECT_TRUE(cloexec(dup));
            EXPECT_EQ(close_fd(dup), 0);
        }
        EXPECT_EQ(sc(sys_pidfd_getfd, unsigned(fd), unsigned(fd), 0), -EBADF);
        EXPECT_EQ(sc(sys_pidfd_getfd, unsigned(own), 999, 0), -EBADF);
        close_file(of);
        close_file(f);
        EXPECT_EQ(close_fd(fd), 0);
        EXPECT_EQ(close_fd(own), 0);

        // Kill on close.
        struct file *killer = pidfs_alloc_file(task_pid(k.task), PIDFD_AUTOKILL);
        ASSERT_FALSE(IS_ERR(killer));
        EXPECT_TRUE(killer->f_flags & PIDFD_AUTOKILL);
        close_file(killer);
        long r = kernel_wait4(k.pid, nullptr, 0, nullptr);
        EXPECT_TRUE(r == k.pid || r == -ECHILD) << r;
        wait_for([&] { return !READ_ONCE(k.task->thread_pid); });
        EXPECT_TRUE(k.killed);
        put_task_struct(k.task);
    });
}

// ---- a nested pid namespace ------------------------------------------------------------------

namespace {

// The first process of a new pid namespace: asks for the information record of the test's
// own pidfd (outside its namespace), then sleeps until told to end.
struct inner {
    struct file *outer_pidfd = nullptr;
    std::atomic<long> info_ret{1};
    std::atomic<bool> stop{false};
};

[[noreturn]] int inner_fn(void *arg)
{
    auto *in = static_cast<inner *>(arg);
    void *rec = test_user::place(nullptr, 96);
    in->info_ret = vfs_ioctl(in->outer_pidfd, PIDFD_GET_INFO, reinterpret_cast<unsigned long>(rec));
    while (!in->stop)
        schedule_timeout_interruptible(1);
    do_exit(0);
}

} // namespace

// fdinfo shows one number per level; the information record of a pid outside the caller's
// namespace is -EREMOTE; the PID commands translate between the levels and refuse tasks not
// visible; a handle of another pid namespace needs the see-all right; opening and closing
// namespace files leaves the counts as they were.
TEST_F(nsfs, nested_pid_namespace)
{
    dirops_test::run([] {
        inner in;
        in.outer_pidfd = pidfs_alloc_file(task_pid(current), 0);
        ASSERT_FALSE(IS_ERR(in.outer_pidfd));
        int outer_nr = user_mode_thread(inner_fn, &in, SIGCHLD | CLONE_NEW_PID_NS);
        ASSERT_GT(outer_nr, 0);
        rcu_read_lock();
        task_struct *p = get_task_struct(find_task_by_pid_ns(outer_nr, &init_pid_ns));
        rcu_read_unlock();
        wait_for([&] { return in.info_ret.load() != 1; });
        EXPECT_EQ(in.info_ret.load(), -EREMOTE);

        pid_namespace *child_ns = task_active_pid_ns(p);
        ASSERT_NE(child_ns, &init_pid_ns);
        unsigned int count = refcount_read(&child_ns->ns.count);
        int active = atomic_read(&child_ns->ns.active);

        struct file *pf = pidfs_alloc_file(task_pid(p), 0);
        ASSERT_FALSE(IS_ERR(pf));
        seq_file m = {};
        char text[64] = {};
        m.buf = text;
        m.size = sizeof text;
        pf->f_op->show_fdinfo(&m, pf);
        EXPECT_EQ(std::string(text, m.count),
                  "Pid:\t" + std::to_string(outer_nr) + "\nNSpid:\t" + std::to_string(outer_nr) + "\t1\n");

        // The PID namespace command of the pidfd, and the translations of its file.
        long nsfd = vfs_ioctl(pf, PIDFD_GET_PID_NAMESPACE, 0);
        ASSERT_GE(nsfd, 0);
        struct file *nf = file_of(nsfd);
        EXPECT_EQ(proc_ns_file(nf), &child_ns->ns);
        EXPECT_EQ(atomic_read(&child_ns->ns.active), active + 1);
        EXPECT_EQ(vfs_ioctl(nf, NS_GET_PID_FROM_PIDNS, 1), outer_nr);
        EXPECT_EQ(vfs_ioctl(nf, NS_GET_PID_IN_PIDNS, unsigned(outer_nr)), 1);
        EXPECT_EQ(vfs_ioctl(nf, NS_GET_TGID_IN_PIDNS, unsigned(current->pid)), -ESRCH);
        EXPECT_EQ(vfs_ioctl(nf, NS_GET_PID_FROM_PIDNS, 2), -ESRCH);
        long parent = vfs_ioctl(nf, NS_GET_PARENT, 0);
        ASSERT_GE(parent, 0);
        struct file *parent_file = file_of(parent);
        EXPECT_EQ(proc_ns_file(parent_file), &init_pid_ns.ns);
        close_file(parent_file);
        EXPECT_EQ(close_fd(parent), 0);

        // Its handle: the see-all right decodes it, a reader without it gets -EPERM.
        super_block *sb = nf->f_inode->i_sb;
        u32 fh[4];
        int len = 4;
        EXPECT_EQ(sb->s_export_op->encode_fh(nf->f_inode, fh, &len, nullptr), 0xf1);
        dentry *d = sb->s_export_op->fh_to_dentry(sb, reinterpret_cast<fid *>(fh), 4, 0xf1);
        EXPECT_EQ(d, nf->f_path.dentry);
        if (!IS_ERR_OR_NULL(d))
            dput(d);
        {
            as_reader r(1000);
            d = sb->s_export_op->fh_to_dentry(sb, reinterpret_cast<fid *>(fh), 4, 0xf1);
            EXPECT_EQ(d, ERR_PTR<dentry>(-EPERM));
            EXPECT_EQ(vfs_ioctl(pf, PIDFD_GET_PID_NAMESPACE, 0), -EACCES);
        }
        close_file(nf);
        EXPECT_EQ(close_fd(nsfd), 0);
        close_file(pf);
        EXPECT_EQ(refcount_read(&child_ns->ns.count), count);
        EXPECT_EQ(atomic_read(&child_ns->ns.active), active);

        in.stop = true;
        long r = kernel_wait4(outer_nr, nullptr, 0, nullptr);
        EXPECT_TRUE(r == outer_nr || r == -ECHILD) << r;
        wait_for([&] { return !READ_ONCE(p->thread_pid); });
        put_task_struct(p);
        close_file(in.outer_pidfd);
    });
}

// Opening and closing pidfds and namespace files, through every path that makes one, leaves
// no allocation and no reference behind once the first round has filled the caches.
TEST_F(nsfs, files_leave_nothing_behind)
{
    dirops_test::run([] {
        kid k;
        start(k);
        pid *p = task_pid(k.task);
        unsigned int pid_refs = refcount_read(&p->count);
        auto round = [&] {
            long fd = sc(sys_pidfd_open, unsigned(k.pid), 0);
            ASSERT_GE(fd, 0);
            struct file *f = file_of(fd);
            long nsfd = vfs_ioctl(f, PIDFD_GET_UTS_NAMESPACE, 0);
            EXPECT_GE(nsfd, 0);
            EXPECT_EQ(close_fd(nsfd), 0);
            close_file(f);
            EXPECT_EQ(close_fd(fd), 0);
            struct file *killer = pidfs_alloc_file(p, 0);
            ASSERT_FALSE(IS_ERR(killer));
            close_file(killer);
            task_work_run();
            flush_delayed_fput();
        };
        round();
        long before = kthread_test::settled_kmalloc();
        for (int i = 0; i < 3; i++)
            round();
        EXPECT_EQ(kthread_test::settled_kmalloc(), before);
        EXPECT_EQ(refcount_read(&p->count), pid_refs);
        finish(k);
    });
}

// clone's pidfd: the descriptor is written to the given address and installed once the child
// is linked; a thread's pidfd carries the thread flag.
TEST_F(nsfs, clone_makes_the_childs_pidfd)
{
    dirops_test::run([] {
        kid k;
        int *where = static_cast<int *>(test_user::place(nullptr, sizeof(int)));
        kargs a{};
        a.flags = CLONE_MAKE_PIDFD;
        a.exit_signal = SIGCHLD;
        a.kthread = 1;
        a.name = "nsfs-kid";
        a.thread_fn = kid_fn;
        a.thread_arg = &k;
        a.pidfd = where;
        long nr = kernel_clone(&a);
        ASSERT_GT(nr, 0);
        k.pid = int(nr);
        rcu_read_lock();
        k.task = get_task_struct(find_task_by_pid_ns(k.pid, &init_pid_ns));
        rcu_read_unlock();
        wait_for([&] { return k.ready.load() != 0; });
        int written;
        std::memcpy(&written, test_user::read(where, sizeof written).data(), sizeof written);
        long fd = written;
        ASSERT_GE(fd, 0);
        struct file *f = file_of(fd);
        ASSERT_TRUE(f);
        EXPECT_EQ(pidfd_pid(f), task_pid(k.task));
        EXPECT_FALSE(f->f_flags & PIDFD_THREAD);
        EXPECT_TRUE(cloexec(fd));
        EXPECT_EQ(vfs_poll(f, nullptr), 0u);
        close_file(f);
        EXPECT_EQ(close_fd(fd), 0);
        finish(k);
    });
}

// The owner uid of a user namespace is shown in the caller's namespace: the creator's uid from
// the initial namespace, the overflow uid from inside the new namespace (no map yet); its
// parent is the initial namespace; inactive namespaces are not found by handle.
TEST_F(nsfs, user_namespace_owner_and_parent)
{
    dirops_test::run([] {
        cred *n = prepare_creds();
        n->euid = kuid_t(1000);
        ASSERT_EQ(create_user_ns(n), 0);
        user_namespace *ns = get_user_ns(n->user_ns);
        struct file *f = open_ns(&ns->ns);
        ASSERT_FALSE(IS_ERR(f));
        void *out = test_user::place(nullptr, 8);
        auto arg = reinterpret_cast<unsigned long>(out);
        u32 uid = 0;
        EXPECT_EQ(vfs_ioctl(f, NS_GET_OWNER_UID, arg), 0);
        std::memcpy(&uid, test_user::read(out, 4).data(), 4);
        EXPECT_EQ(uid, 1000u);
        EXPECT_EQ(vfs_ioctl(f, NS_GET_NSTYPE, 0), 0x10000000);
        const cred *old = override_creds(n);
        EXPECT_EQ(vfs_ioctl(f, NS_GET_OWNER_UID, arg), 0);
        std::memcpy(&uid, test_user::read(out, 4).data(), 4);
        EXPECT_EQ(uid, 65534u);
        revert_creds(old);
        long parent = vfs_ioctl(f, NS_GET_PARENT, 0);
        ASSERT_GE(parent, 0);
        struct file *pf = file_of(parent);
        EXPECT_EQ(proc_ns_file(pf), &init_user_ns.ns);
        close_file(pf);
        EXPECT_EQ(close_fd(parent), 0);

        // Its handle decodes while the file keeps it active, and not once nothing uses it.
        super_block *sb = f->f_inode->i_sb;
        u32 fh[4];
        int len = 4;
        EXPECT_EQ(sb->s_export_op->encode_fh(f->f_inode, fh, &len, nullptr), 0xf1);
        unsigned int refs = refcount_read(&ns->ns.count);
        dentry *d = sb->s_export_op->fh_to_dentry(sb, reinterpret_cast<fid *>(fh), 4, 0xf1);
        EXPECT_EQ(d, f->f_path.dentry);
        if (!IS_ERR_OR_NULL(d))
            dput(d);
        EXPECT_EQ(refcount_read(&ns->ns.count), refs);
        close_file(f);
        put_cred(n);
        EXPECT_FALSE(ns_ref_active_read(&ns->ns));
        EXPECT_EQ(sb->s_export_op->fh_to_dentry(sb, reinterpret_cast<fid *>(fh), 4, 0xf1), nullptr);
        put_user_ns(ns);
    });
}

// pidfd_send_signal reaches the process of a pidfd; a descriptor that is no pidfd is refused.
TEST_F(nsfs, pidfd_send_signal_takes_a_pidfd)
{
    dirops_test::run([] {
        kid k;
        start(k);
        long fd = sc(sys_pidfd_open, unsigned(k.pid), 0);
        ASSERT_GE(fd, 0);
        struct file *f = file_of(fd);
        long nsfd = vfs_ioctl(f, PIDFD_GET_UTS_NAMESPACE, 0);
        close_file(f);
        ASSERT_GE(nsfd, 0);
        EXPECT_EQ(sc(sys_pidfd_send_signal, unsigned(nsfd), SIGKILL, 0, 0), -EBADF);
        EXPECT_EQ(sc(sys_pidfd_send_signal, 999u, SIGKILL, 0, 0), -EBADF);
        EXPECT_EQ(sc(sys_pidfd_send_signal, unsigned(fd), SIGKILL, 0, 0), 0);
        long r = kernel_wait4(k.pid, nullptr, 0, nullptr);
        EXPECT_TRUE(r == k.pid || r == -ECHILD) << r;
        wait_for([&] { return !READ_ONCE(k.task->thread_pid); });
        EXPECT_TRUE(k.killed);
        put_task_struct(k.task);
        EXPECT_EQ(sc(sys_pidfd_send_signal, unsigned(fd), SIGKILL, 0, 0), -ESRCH);
        EXPECT_EQ(close_fd(nsfd), 0);
        EXPECT_EQ(close_fd(fd), 0);
    });
}
