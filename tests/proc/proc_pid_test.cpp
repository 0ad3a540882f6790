// The per-process directories on the booted kernel: names of processes in the root and of
// threads under "task", listings resumed one entry per call, the hidepid rules, owners and
// modes of per-process inodes and their revalidation, and the stat, status and statm texts of
// processes and threads made for the tests (with their own credentials, names and address
// spaces).  Each test mounts a proc instance as the root of a namespace of its own.
#include "../fs/dirops_env.h"
#include "../shared/printk_capture.h"
#include "../shared/user_memory.h"
#include <uapi/vorel/fs.h>
#include "../shared/user_mm.h"

#include <vorel/anon_inodes.h>
#include <vorel/binfmts.h>
#include <vorel/buildid.h>
#include <vorel/memfd.h>
#include <vorel/cputime.h>
#include <vorel/eventfd.h>
#include <vorel/eventpoll.h>
#include <vorel/exit.h>
#include <vorel/fdtable.h>
#include <vorel/filelock.h>
#include <vorel/inotify.h>
#include <vorel/signalfd.h>
#include <vorel/timerfd.h>
#include <vorel/fs_struct.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/fcntl.h>
#include <vorel/thread_info.h>
#include <vorel/mount.h>
#include <vorel/nsproxy.h>
#include <vorel/time_namespace.h>
#include <vorel/pid_namespace.h>
#include <vorel/proc_fs.h>
#include <vorel/ramfs.h>
#include <vorel/ptrace.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/stat.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>

#include "../../fs/mount.h"
#include "../../fs/proc/internal.h"

#include <atomic>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace vorel;
using namespace dirops_test;

namespace {

struct proc_pid : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

void close_file(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

// ---- Tasks made for the tests ----------------------------------------------------------------

constexpr u64 THREAD_FLAGS = CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES;

// A task that sets itself up as asked, reports ready and sleeps until it is told to change its
// effective uid or to end.  Threads of its own are started before it reports ready.
struct kid {
    int uid = -1;                // all ids become this one
    const char *comm = nullptr;
    bool own_mm = false;         // an address space of its own (not dumpable when dumpable is 0)
    int dumpable = SUID_DUMP_USER;
    unsigned nthreads = 0;       // further threads of its process
    kid *threads[3] = {};
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::atomic<int> new_euid{-1};
    std::function<void()> job;   // run inside the task when run_job is set
    std::atomic<bool> run_job{false};
    int pid = 0;
    task_struct *task = nullptr;
    user_mm *mm = nullptr;
};

void set_ids(int uid, int euid)
{
    cred *n = prepare_creds();
    if (uid >= 0)
        n->uid = n->suid = n->fsuid = kuid_t(uid), n->gid = n->sgid = n->egid = n->fsgid = kgid_t(uid);
    n->euid = kuid_t(euid);
    if (euid != 0)
        n->cap_effective = n->cap_permitted = 0;
    commit_creds(n);
}

void wait_for(const std::function<bool()> &cond)
{
    for (int i = 0; i < 200000 && !cond(); i++)
        yield();
    ASSERT_TRUE(cond());
}

int start_kid(kid &k, u64 flags);

int kid_fn(void *arg)
{
    kid &k = *static_cast<kid *>(arg);
    if (k.comm)
        set_task_comm(current, k.comm);
    if (k.uid >= 0)
        set_ids(k.uid, k.uid);
    if (k.own_mm) {
        k.mm = new user_mm();
        k.mm->use();
        set_dumpable(&k.mm->mm, k.dumpable);
    } else {
        current->user_dumpable = k.dumpable == SUID_DUMP_USER;
    }
    for (unsigned i = 0; i < k.nthreads; i++)
        start_kid(*k.threads[i], THREAD_FLAGS);
    k.ready = 1;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!k.stop && k.new_euid < 0 && !k.run_job)
            schedule();
        __set_current_state(TASK_RUNNING);
        if (k.run_job) {
            k.job();
            k.run_job = false;
            k.ready = 3;
        }
        if (k.new_euid >= 0) {
            // An id change makes the process undumpable; it asks to be dumpable again.
            set_ids(-1, k.new_euid);
            if (k.mm)
                set_dumpable(&k.mm->mm, k.dumpable);
            k.new_euid = -1;
            k.ready = 2;
        }
        if (k.stop)
            break;
    }
    if (k.mm) {
        delete k.mm;
        k.mm = nullptr;
    }
    do_exit(0);
}

int start_kid(kid &k, u64 flags)
{
    k.pid = user_mode_thread(kid_fn, &k, static_cast<unsigned long>(flags));
    EXPECT_GT(k.pid, 0);
    rcu_read_lock();
    k.task = get_task_struct(find_task_by_pid_ns(k.pid, &init_pid_ns));
    rcu_read_unlock();
    wait_for([&] { return k.ready.load() != 0; });
    // Until it sleeps it is running.
    wait_for([&] { return READ_ONCE(k.task->state) != TASK_RUNNING; });
    return k.pid;
}

// Runs the job inside the task and waits until it is done and the task sleeps again.
void run_in(kid &k, std::function<void()> job)
{
    k.ready = 1;
    k.job = std::move(job);
    k.run_job = true;
    wake_up_process(k.task);
    wait_for([&] { return k.ready.load() == 3; });
    wait_for([&] { return READ_ONCE(k.task->state) != TASK_RUNNING; });
}

// Ends a thread (released at once).
void stop_thread(kid &k)
{
    k.stop = true;
    wake_up_process(k.task);
    wait_for([&] { return !READ_ONCE(k.task->thread_pid); });
    put_task_struct(k.task);
}

// Ends a process (its threads first) and reaps it.
void stop_process(kid &k)
{
    for (unsigned i = 0; i < k.nthreads; i++)
        stop_thread(*k.threads[i]);
    k.stop = true;
    wake_up_process(k.task);
    // Reaped by the wait, or at once when the parent ignores SIGCHLD.
    long r = kernel_wait4(k.pid, nullptr, 0, nullptr);
    EXPECT_TRUE(r == k.pid || r == -ECHILD) << r;
    wait_for([&] { return !READ_ONCE(k.task->thread_pid); });
    put_task_struct(k.task);
}

int start_process(kid &k) { return start_kid(k, SIGCHLD); }

// The reader's credentials for a while: uid and gid, no capabilities, supplementary groups.
struct as_reader {
    const cred *old;
    cred *mine;
    explicit as_reader(int uid, std::vector<int> groups = {})
    {
        cred *n = prepare_creds();
        n->uid = n->euid = n->suid = n->fsuid = kuid_t(uid);
        n->gid = n->egid = n->sgid = n->fsgid = kgid_t(uid);
        n->cap_effective = n->cap_permitted = 0;
        group_info *gi = groups_alloc(int(groups.size()));
        for (size_t i = 0; i < groups.size(); i++)
            gi->gid[i] = kgid_t(groups[i]);
        groups_sort(gi);
        set_groups(n, gi);
        put_group_info(gi);
        mine = n;
        old = override_creds(n);
    }
    ~as_reader()
    {
        revert_creds(old);
        put_cred(mine);
    }
};

// ---- Reading ---------------------------------------------------------------------------------

struct listed {
    std::string name;
    loff_t pos;
    u64 ino;
    unsigned type;
};
struct lister {
    dir_context ctx;
    std::vector<listed> seen;
    int budget;
};
bool list_actor(dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto *l = container_of(ctx, lister, ctx);
    if (l->budget == 0)
        return false;
    if (l->budget > 0)
        l->budget--;
    l->seen.push_back({std::string(name, size_t(len)), pos, ino, type & 0xf});
    return true;
}

// A listing of the directory, per_call entries per call (-1: unlimited), with a hook run
// between calls; the position after the last call in *end.
std::vector<listed> list_dir(const char *path, int per_call = -1, int *err = nullptr, loff_t *end = nullptr,
                             const std::function<void(size_t)> &between = nullptr)
{
    struct file *f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f)) {
        if (err)
            *err = int(PTR_ERR(f));
        return {};
    }
    lister l{{list_actor, 0, 1 << 20, 0}, {}, per_call};
    for (int calls = 0; calls < 100000; calls++) {
        size_t before = l.seen.size();
        l.budget = per_call;
        int r = iterate_dir(f, &l.ctx);
        if (err)
            *err = r;
        if (r < 0 || l.seen.size() == before)
            break;
        if (between)
            between(l.seen.size());
    }
    if (end)
        *end = f->f_pos;
    close_file(f);
    return l.seen;
}

bool listed_name(const std::vector<listed> &v, const std::string &name)
{
    for (auto &e : v)
        if (e.name == name)
            return true;
    return false;
}

// The whole text of a file read in pieces of size bytes, or "error N".
std::string read_text(const std::string &path, size_t size = 4096)
{
    struct file *f = filp_open(path.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    std::string s;
    std::vector<char> buf(size);
    loff_t pos = 0;
    for (;;) {
        vorel::ssize_t n = kernel_read(f, buf.data(), size, &pos);
        if (n < 0) {
            s = "error " + std::to_string(n);
            break;
        }
        if (n == 0)
            break;
        s.append(buf.data(), size_t(n));
    }
    close_file(f);
    return s;
}

stat_attrs stat_of(const std::string &p, int *err)
{
    stat_attrs st = {};
    path pt;
    *err = kern_path(p.c_str(), 0, &pt);
    if (*err)
        return st;
    *err = vfs_getattr(&pt, &st, STATX_BASIC_STATS, 0);
    path_put(&pt);
    return st;
}

std::string dir_of(int pid) { return "/" + std::to_string(pid); }

void remount_hidepid(super_block *sb, const char *level, const char *gid = nullptr)
{
    fs_context *rc = fs_context_for_reconfigure(sb->s_root, 0, 0);
    ASSERT_FALSE(IS_ERR(rc));
    ASSERT_EQ(vfs_parse_fs_string(rc, "hidepid", level), 0);
    if (gid)
        ASSERT_EQ(vfs_parse_fs_string(rc, "gid", gid), 0);
    down_write(&sb->s_umount);
    EXPECT_EQ(reconfigure_super(rc), 0);
    up_write(&sb->s_umount);
    put_fs_context(rc);
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> v;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            v.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        v.push_back(cur);
    return v;
}

// The fields of a "stat" line, numbered from 1: the name is what lies between the first "("
// and the last ")".
std::vector<std::string> stat_fields(const std::string &line)
{
    std::vector<std::string> f;
    size_t open = line.find(" (");
    size_t close = line.rfind(") ");
    if (open == std::string::npos || close == std::string::npos)
        return f;
    f.push_back("");
    f.push_back(line.substr(0, open));
    f.push_back(line.substr(open + 2, close - open - 2));
    std::string rest = line.substr(close + 2);
    if (!rest.empty() && rest.back() == '\n')
        rest.pop_back();
    for (auto &x : split(rest, ' '))
        f.push_back(x);
    return f;
}

} // namespace

// ---- Names -----------------------------------------------------------------------------------

TEST_F(proc_pid, process_numbers_of_names)
{
    struct {
        const char *name;
        unsigned value;
    } cases[] = {
        {"0", 0},           {"1", 1},          {"4294967279", 4294967279u}, {"4294967280", ~0u},
        {"4294967295", ~0u}, {"99999999999", ~0u}, {"0123", ~0u},             {"00", ~0u},
        {"1a", ~0u},        {"a1", ~0u},       {"", ~0u},                   {"-1", ~0u},
        {"12 ", ~0u},
    };
    for (auto &c : cases)
        EXPECT_EQ(name_to_int(c.name, unsigned(std::strlen(c.name))), c.value) << c.name;
}

// A process is found by its number only; a thread's id is found but not listed; a listing in
// one-entry calls gives "self", "thread-self", then every process once, and ends at 33026.
TEST_F(proc_pid, root_lookup_and_listing)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid a, b, th;
        a.nthreads = 1;
        a.threads[0] = &th;
        start_process(a);
        start_process(b);
        int err = 0;
        for (const std::string &name : {dir_of(a.pid), dir_of(b.pid), dir_of(th.pid), dir_of(current->tgid)}) {
            stat_of(name, &err);
            EXPECT_EQ(err, 0) << name;
        }
        for (const std::string &name :
             {"/0" + std::to_string(a.pid), "/" + std::to_string(a.pid) + "a", std::string("/4294967279"),
              std::string("/4294967296"), std::string("/") + std::string(40, '9'), std::string("/0"),
              std::string("/00"), std::string("/-") + std::to_string(a.pid), std::string("/32769")}) {
            stat_of(name, &err);
            EXPECT_EQ(err, -ENOENT) << name;
        }
        // The thread's directory is the thread's: its "task" is its process's (2 links and one
        // per subdirectory: "fd", "fdinfo", "ns" and "net").
        EXPECT_EQ(stat_of(dir_of(th.pid) + "/task/" + std::to_string(a.pid), &err).nlink, 6u);

        for (int per_call : {1, 2, 7, -1}) {
            SCOPED_TRACE(per_call);
            loff_t end = 0;
            auto l = list_dir("/", per_call, &err, &end);
            EXPECT_EQ(err, 0);
            EXPECT_EQ(end, 33026);
            size_t self = 0;
            while (self < l.size() && l[self].name != "self")
                self++;
            ASSERT_LT(self + 1, l.size());
            EXPECT_EQ(l[self].pos, 256);
            EXPECT_EQ(l[self + 1].name, "thread-self");
            EXPECT_EQ(l[self + 1].pos, 257);
            std::vector<int> pids;
            for (size_t i = self + 2; i < l.size(); i++) {
                pids.push_back(std::stoi(l[i].name));
                EXPECT_EQ(l[i].pos, 258 + pids.back());
                // A directory: its inode was made (an entry without one has an unknown type).
                EXPECT_EQ(l[i].type, 4u) << l[i].name;
            }
            EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
            EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end());
            EXPECT_EQ(int(pids.size()), process_count);
            for (int p : {1, a.pid, b.pid})
                EXPECT_NE(std::find(pids.begin(), pids.end(), p), pids.end()) << p;
            EXPECT_EQ(std::find(pids.begin(), pids.end(), th.pid), pids.end());
        }
        // A listing from any position: past the end nothing, from a process number on, the
        // processes from there.
        struct file *f = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_FALSE(IS_ERR(f));
        for (loff_t pos : {loff_t(33026), loff_t(40000), loff_t(258 + b.pid)}) {
            lister l{{list_actor, pos, 1 << 20, 0}, {}, -1};
            f->f_pos = pos;
            EXPECT_EQ(iterate_dir(f, &l.ctx), 0);
            if (pos >= 33026) {
                EXPECT_TRUE(l.seen.empty()) << pos;
            } else {
                ASSERT_FALSE(l.seen.empty());
                EXPECT_EQ(l.seen[0].name, std::to_string(b.pid));
            }
        }
        close_file(f);

        // A process handle from an open directory: only a process directory gives one.
        f = filp_open(dir_of(a.pid).c_str(), O_RDONLY | O_DIRECTORY, 0);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(tgid_pidfd_to_pid(f), task_pid(a.task));
        close_file(f);
        for (const std::string &other : {dir_of(a.pid) + "/stat", dir_of(a.pid) + "/task", std::string("/")}) {
            f = filp_open(other.c_str(), O_RDONLY, 0);
            ASSERT_FALSE(IS_ERR(f)) << other;
            EXPECT_EQ(tgid_pidfd_to_pid(f), ERR_PTR<vorel::pid>(-EBADF)) << other;
            close_file(f);
        }
        stop_process(a);
        stop_process(b);
    });
}

// The access rule of a thread's name file: free within the own process, the mode's elsewhere.
TEST_F(proc_pid, thread_comm_access)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.uid = 1000;
        start_process(k);
        auto inode_of = [](const std::string &p, path *pt) {
            EXPECT_EQ(kern_path(p.c_str(), 0, pt), 0) << p;
            return d_inode(pt->dentry);
        };
        path own, other;
        inode *mine = inode_of(dir_of(current->tgid) + "/task/" + std::to_string(current->pid) + "/stat", &own);
        inode *theirs = inode_of(dir_of(k.pid) + "/task/" + std::to_string(k.pid) + "/stat", &other);
        as_reader r(1000);
        EXPECT_EQ(proc_tid_comm_permission(&nop_mnt_idmap, mine, PERM_WRITE), 0);
        EXPECT_EQ(proc_tid_comm_permission(&nop_mnt_idmap, mine, PERM_READ | PERM_WRITE), 0);
        EXPECT_EQ(proc_tid_comm_permission(&nop_mnt_idmap, mine, PERM_EXEC), -EACCES);
        EXPECT_EQ(proc_tid_comm_permission(&nop_mnt_idmap, theirs, PERM_WRITE), -EACCES);
        EXPECT_EQ(proc_tid_comm_permission(&nop_mnt_idmap, theirs, PERM_READ), 0);
        stop_process(k);
        EXPECT_EQ(proc_tid_comm_permission(&nop_mnt_idmap, theirs, PERM_READ), -ESRCH);
        path_put(&own);
        path_put(&other);
    });
}

// ---- hidepid ---------------------------------------------------------------------------------

TEST_F(proc_pid, hidepid_rules)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        super_block *sb = t.R->d_sb;
        kid stranger, own;
        stranger.uid = 2000;
        own.uid = 1000;
        start_process(stranger);
        start_process(own);
        const std::string sd = dir_of(stranger.pid), od = dir_of(own.pid);
        struct {
            const char *level;
            const char *gid;
            std::vector<int> groups;
            bool listed;
            int stat_err, enter_err;
            bool own_listed;
        } cases[] = {
            {"0", nullptr, {}, true, 0, 0, true},
            {"1", nullptr, {}, true, 0, -EPERM, true},
            {"2", nullptr, {}, false, -ENOENT, -ENOENT, true},
            {"4", nullptr, {}, false, -ENOENT, -ENOENT, true},
            {"2", "100", {100}, true, 0, 0, true},
            {"1", "100", {100}, true, 0, 0, true},
            {"2", "100", {101}, false, -ENOENT, -ENOENT, true},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(std::string("hidepid=") + c.level + (c.gid ? std::string(" gid=") + c.gid : ""));
            remount_hidepid(sb, c.level, c.gid);
            as_reader r(1000, c.groups);
            auto l = list_dir("/");
            EXPECT_EQ(listed_name(l, std::to_string(stranger.pid)), c.listed);
            EXPECT_EQ(listed_name(l, std::to_string(own.pid)), c.own_listed);
            int err = 0;
            stat_of(sd, &err);
            EXPECT_EQ(err, c.stat_err);
            stat_of(sd + "/status", &err);
            EXPECT_EQ(err, c.enter_err);
            path p;
            // Entering is a search of the directory.
            int perm = 0;
            if (kern_path(sd.c_str(), 0, &p) == 0) {
                perm = inode_permission(&nop_mnt_idmap, d_inode(p.dentry), PERM_EXEC);
                path_put(&p);
            } else {
                perm = -ENOENT;
            }
            EXPECT_EQ(perm, c.enter_err);
            long cd = sc(sys_chdir, ua(sd));
            EXPECT_EQ(cd, c.enter_err);
            if (cd == 0)
                EXPECT_EQ(sc(sys_chdir, ua("/")), 0);
            stat_of(od + "/status", &err);
            EXPECT_EQ(err, 0);
        }
        remount_hidepid(sb, "0");
        stop_process(stranger);
        stop_process(own);
    });
}

// ---- Owners and modes ------------------------------------------------------------------------

TEST_F(proc_pid, owners_modes_and_revalidation)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid setuid_prog, plain;
        setuid_prog.uid = 3000;
        setuid_prog.own_mm = true;
        setuid_prog.dumpable = SUID_DUMP_DISABLE;
        plain.uid = 3001;
        plain.own_mm = true;
        start_process(setuid_prog);
        start_process(plain);
        struct {
            std::string path;
            kuid_t uid;
            u16 mode;
        } cases[] = {
            {dir_of(setuid_prog.pid), 3000, S_IFDIR | 0555},
            {dir_of(setuid_prog.pid) + "/status", 0, S_IFREG | 0444},
            {dir_of(setuid_prog.pid) + "/task", 3000, S_IFDIR | 0555},
            {dir_of(setuid_prog.pid) + "/task/" + std::to_string(setuid_prog.pid), 3000, S_IFDIR | 0555},
            {dir_of(setuid_prog.pid) + "/task/" + std::to_string(setuid_prog.pid) + "/stat", 0, S_IFREG | 0444},
            {dir_of(plain.pid), 3001, S_IFDIR | 0555},
            {dir_of(plain.pid) + "/stat", 3001, S_IFREG | 0444},
            {dir_of(plain.pid) + "/statm", 3001, S_IFREG | 0444},
            {dir_of(plain.pid) + "/task", 3001, S_IFDIR | 0555},
            // kthreadd: a kernel thread, root's.
            {"/2", 0, S_IFDIR | 0555},
            {"/2/status", 0, S_IFREG | 0444},
        };
        for (auto &c : cases) {
            int err = 0;
            stat_attrs st = stat_of(c.path, &err);
            ASSERT_EQ(err, 0) << c.path;
            EXPECT_EQ(st.uid, c.uid) << c.path;
            EXPECT_EQ(st.gid, kgid_t(c.uid)) << c.path;
            EXPECT_EQ(st.mode, c.mode) << c.path;
            EXPECT_EQ(st.mode & (S_ISUID | S_ISGID), 0) << c.path;
        }
        int err = 0;
        // The address space owned by another user namespace: its files belong to the ids 0 maps
        // to there, or to root when 0 is not mapped.
        {
            cred *n = prepare_creds();
            ASSERT_EQ(create_user_ns(n), 0);
            user_namespace *ns = get_user_ns(n->user_ns);
            abort_creds(n);
            mm_struct &mm = setuid_prog.mm->mm;
            user_namespace *old = mm.user_ns;
            mm.user_ns = ns;
            struct {
                u32 first, uid, gid;
                kuid_t want_uid;
                kgid_t want_gid;
            } maps[] = {{0, 5000, 6000, 5000, 6000}, {1, 5001, 6001, 0, 0}};
            for (auto &m : maps) {
                ns->uid_map.extent[0] = {m.first, m.uid, 1};
                ns->gid_map.extent[0] = {m.first, m.gid, 1};
                ns->uid_map.nr_extents = ns->gid_map.nr_extents = 1;
                stat_attrs st = stat_of(dir_of(setuid_prog.pid) + "/statm", &err);
                EXPECT_EQ(err, 0);
                EXPECT_EQ(st.uid, m.want_uid) << m.first;
                EXPECT_EQ(st.gid, m.want_gid) << m.first;
                EXPECT_EQ(stat_of(dir_of(setuid_prog.pid), &err).uid, 3000u);
            }
            mm.user_ns = old;
            put_user_ns(ns);
        }
        // 2 links and one per subdirectory: "task", "fd", "map_files", "fdinfo", "ns" and "net" in
        // a process, "fd", "fdinfo", "ns" and "net" in a thread.
        EXPECT_EQ(stat_of(dir_of(plain.pid), &err).nlink, 8u);
        EXPECT_EQ(stat_of(dir_of(plain.pid) + "/task/" + std::to_string(plain.pid), &err).nlink, 6u);

        // No mode change; other changes go through.
        path p;
        ASSERT_EQ(kern_path((dir_of(plain.pid) + "/status").c_str(), 0, &p), 0);
        iattr attr = {};
        attr.ia_valid = IA_MODE;
        attr.ia_mode = S_IFREG | 0666;
        inode_lock(d_inode(p.dentry));
        EXPECT_EQ(notify_change(&nop_mnt_idmap, p.dentry, &attr, nullptr), -EPERM);
        inode_unlock(d_inode(p.dentry));
        EXPECT_EQ(d_inode(p.dentry)->i_mode, S_IFREG | 0444);
        path_put(&p);

        // A credential change shows at the next revalidation.
        plain.new_euid = 3005;
        wake_up_process(plain.task);
        wait_for([&] { return plain.ready.load() == 2; });
        EXPECT_EQ(stat_of(dir_of(plain.pid), &err).uid, 3005u);
        EXPECT_EQ(stat_of(dir_of(plain.pid) + "/status", &err).uid, 3005u);
        // The inodes' own owners, refreshed by the lookups' revalidation.
        for (const std::string &q : {dir_of(plain.pid), dir_of(plain.pid) + "/stat"}) {
            path r;
            ASSERT_EQ(kern_path(q.c_str(), 0, &r), 0);
            EXPECT_EQ(d_inode(r.dentry)->i_uid, 3005u) << q;
            path_put(&r);
        }

        // Once reaped, the cached dentries are invalid at once.
        path dir, file;
        ASSERT_EQ(kern_path(dir_of(plain.pid).c_str(), 0, &dir), 0);
        ASSERT_EQ(kern_path((dir_of(plain.pid) + "/stat").c_str(), 0, &file), 0);
        EXPECT_FALSE(d_unhashed(dir.dentry));
        int pid = plain.pid;
        vorel::pid *record = get_pid(task_pid(plain.task));
        stop_process(plain);
        EXPECT_TRUE(d_unhashed(dir.dentry));
        stat_of(dir_of(pid), &err);
        EXPECT_EQ(err, -ENOENT);
        stat_of(dir_of(pid) + "/stat", &err);
        EXPECT_EQ(err, -ENOENT);
        EXPECT_EQ(read_text(dir_of(pid) + "/stat"), "error -2");
        // A file opened before gives -ESRCH.
        struct file *f = dentry_open(&file, O_RDONLY, current_cred());
        ASSERT_FALSE(IS_ERR(f));
        char buf[64];
        loff_t pos = 0;
        EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ESRCH);
        close_file(f);
        path_put(&file);
        path_put(&dir);
        // Nothing of /proc holds the dead pid any more.
        rcu_barrier();
        EXPECT_EQ(refcount_read(&record->count), 1u);
        put_pid(record);
        stop_process(setuid_prog);
    });
}

// ---- task ------------------------------------------------------------------------------------

TEST_F(proc_pid, task_directory)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid p, t1, t2, other;
        p.nthreads = 2;
        p.threads[0] = &t1;
        p.threads[1] = &t2;
        start_process(p);
        start_process(other);
        const std::string task = dir_of(p.pid) + "/task";
        int err = 0;
        EXPECT_EQ(stat_of(task, &err).nlink, 2u + 3u);
        auto l = list_dir(task.c_str(), 1, &err);
        EXPECT_EQ(err, 0);
        std::vector<std::string> want = {".", "..", std::to_string(p.pid), std::to_string(t1.pid),
                                         std::to_string(t2.pid)};
        std::vector<std::string> got;
        for (auto &e : l)
            got.push_back(e.name);
        EXPECT_EQ(got, want);
        for (const std::string &name : {std::to_string(other.pid), std::string("0") + std::to_string(t1.pid),
                                        std::string("99999999999"), std::string("x"), std::string("1")}) {
            stat_of(task + "/" + name, &err);
            EXPECT_EQ(err, -ENOENT) << name;
        }
        stat_of(task + "/" + std::to_string(t2.pid) + "/stat", &err);
        EXPECT_EQ(err, 0);

        // A thread that exits between two calls is skipped.
        got.clear();
        l = list_dir(task.c_str(), 1, &err, nullptr, [&](size_t seen) {
            if (seen == 3)
                stop_thread(t1);
        });
        for (auto &e : l)
            got.push_back(e.name);
        EXPECT_EQ(got, (std::vector<std::string>{".", "..", std::to_string(p.pid), std::to_string(t2.pid)}));
        EXPECT_EQ(stat_of(task, &err).nlink, 2u + 2u);
        p.nthreads = 0;
        stop_thread(t2);
        stop_process(p);
        // A "task" directory open when its process dies lists nothing.
        struct file *f = filp_open((dir_of(other.pid) + "/task").c_str(), O_RDONLY | O_DIRECTORY, 0);
        ASSERT_FALSE(IS_ERR(f));
        stop_process(other);
        lister dead{{list_actor, 0, 1 << 20, 0}, {}, -1};
        EXPECT_EQ(iterate_dir(f, &dead.ctx), -ENOENT);
        EXPECT_TRUE(dead.seen.empty());
        close_file(f);
    });
}

// ---- The texts -------------------------------------------------------------------------------

TEST_F(proc_pid, task_states_and_signal_sets)
{
    auto *t = static_cast<task_struct *>(calloc(1, sizeof(task_struct)));
    struct {
        u32 state, exit_state;
        const char *text;
    } cases[] = {
        {TASK_RUNNING, 0, "R (running)"},
        {TASK_INTERRUPTIBLE, 0, "S (sleeping)"},
        {TASK_UNINTERRUPTIBLE, 0, "D (disk sleep)"},
        {TASK_KILLABLE, 0, "D (disk sleep)"},
        {__TASK_STOPPED, 0, "T (stopped)"},
        {__TASK_TRACED, 0, "t (tracing stop)"},
        {TASK_DEAD, EXIT_DEAD, "X (dead)"},
        {TASK_DEAD, EXIT_ZOMBIE, "Z (zombie)"},
        {TASK_RUNNING, EXIT_ZOMBIE, "Z (zombie)"},
        {TASK_PARKED, 0, "P (parked)"},
        {0x400 | 0x2, 0, "I (idle)"},
        {TASK_FROZEN, 0, "D (disk sleep)"},
        {TASK_FROZEN | TASK_INTERRUPTIBLE, 0, "D (disk sleep)"},
        {TASK_RTLOCK_WAIT, 0, "D (disk sleep)"},
        {TASK_NOLOAD, 0, "R (running)"},
        {TASK_WAKEKILL, 0, "R (running)"},
    };
    for (auto &c : cases) {
        t->state = c.state;
        t->exit_state = c.exit_state;
        EXPECT_STREQ(get_task_state(t), c.text) << std::hex << c.state;
    }
    free(t);

    struct {
        u64 set;
        const char *text;
    } sets[] = {
        {(u64(1) << 0) | (u64(1) << 63), "X:\t8000000000000001\n"},
        {0, "X:\t0000000000000000\n"},
        {u64(1) << 8, "X:\t0000000000000100\n"},
        {~u64(0), "X:\tffffffffffffffff\n"},
    };
    for (auto &s : sets) {
        char buf[64] = {};
        seq_file m = {};
        m.buf = buf;
        m.size = sizeof(buf);
        render_sigset_t(&m, "X:\t", s.set);
        EXPECT_EQ(std::string(buf, m.count), s.text);
    }
}

namespace {

// A process with an address space of known counters and bounds: process 1 itself, given one.
struct known_mm {
    user_mm um;
    known_mm()
    {
        um.add(0x10000000, 0x10004000, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC);
        um.add(0x10010000, 0x10013000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
        um.add(0x7ff00000, 0x7ff02000, VM_READ | VM_WRITE | VM_GROWSDOWN | VM_MAYREAD | VM_MAYWRITE);
        mm_struct &mm = um.mm;
        mm.start_code = 0x10000100;
        mm.end_code = 0x10003010;
        mm.start_data = 0x10010000;
        mm.end_data = 0x10012000;
        mm.start_brk = 0x10013000;
        mm.brk = 0x10013000;
        mm.start_stack = 0x7ff01ff0;
        mm.arg_start = 0x7ff01000;
        mm.arg_end = 0x7ff01010;
        mm.env_start = 0x7ff01010;
        mm.env_end = 0x7ff01020;
        add_mm_counter(&mm, MM_ANONPAGES, 3);
        add_mm_counter(&mm, MM_FILEPAGES, 2);
        add_mm_counter(&mm, MM_SHMEMPAGES, 1);
        um.use();
    }
    ~known_mm()
    {
        add_mm_counter(&um.mm, MM_ANONPAGES, -3);
        add_mm_counter(&um.mm, MM_FILEPAGES, -2);
        add_mm_counter(&um.mm, MM_SHMEMPAGES, -1);
    }
};

struct saved_comm {
    char comm[TASK_COMM_LEN];
    explicit saved_comm(const char *c)
    {
        std::memcpy(comm, current->comm, sizeof(comm));
        set_task_comm(current, c);
    }
    ~saved_comm() { set_task_comm(current, comm); }
};

} // namespace

// "stat" of process 1 with an address space, field by field, for a permitted reader and a
// stranger; the wait flag of sleeping processes with one and two threads.
TEST_F(proc_pid, stat_fields)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        known_mm k;
        saved_comm name("a b) (c");
        task_struct *me = current;
        const std::string path = dir_of(me->tgid) + "/stat";
        std::string text = read_text(path);
        auto f = stat_fields(text);
        ASSERT_EQ(f.size(), 53u) << text;
        u64 ut, st;
        thread_group_cputime_adjusted(me, &ut, &st);
        mm_struct &mm = k.um.mm;
        std::map<int, std::string> want = {
            {1, std::to_string(me->tgid)},
            {2, "a b) (c"},
            {4, std::to_string(me->real_parent->tgid)},
            {5, std::to_string(pid_nr(task_pgrp(me)))},
            {6, std::to_string(pid_nr(task_session(me)))},
            {7, "0"},
            {8, "-1"},
            {9, std::to_string(me->flags)},
            {14, std::to_string(ut / 10000000)},
            {15, std::to_string(st / 10000000)},
            {19, std::to_string(me->static_prio - 120)},
            {20, std::to_string(get_nr_threads(me))},
            {21, "0"},
            {22, std::to_string(me->start_boottime / 10000000)},
            {23, std::to_string((4 + 3 + 2) * 4096)},
            {24, "6"},
            {26, std::to_string(mm.start_code)},
            {27, std::to_string(mm.end_code)},
            {28, std::to_string(mm.start_stack)},
            {29, "0"},
            {30, "0"},
            {35, "0"}, // running: it reads its own file
            {36, "0"},
            {37, "0"},
            {38, std::to_string(me->exit_signal)},
            {39, "0"},
            {42, "0"},
            {45, std::to_string(mm.start_data)},
            {46, std::to_string(mm.end_data)},
            {47, std::to_string(mm.start_brk)},
            {48, std::to_string(mm.arg_start)},
            {49, std::to_string(mm.arg_end)},
            {50, std::to_string(mm.env_start)},
            {51, std::to_string(mm.env_end)},
            {52, "0"},
        };
        for (auto &[i, v] : want)
            EXPECT_EQ(f[size_t(i)], v) << "field " << i << " of " << text;
        EXPECT_EQ(f[3], "R");

        // A reader without read access, of a process of root's with an address space.
        kid rooted;
        rooted.own_mm = true;
        start_process(rooted);
        {
            as_reader r(1000);
            text = read_text(dir_of(rooted.pid) + "/stat");
        }
        f = stat_fields(text);
        ASSERT_EQ(f.size(), 53u) << text;
        EXPECT_EQ(f[26], "1");
        EXPECT_EQ(f[27], "1");
        EXPECT_EQ(f[28], "0");
        EXPECT_NE(text.find(" 0 0 0 0 0 0 0 0\n"), std::string::npos) << text;
        for (int i = 45; i <= 52; i++)
            EXPECT_EQ(f[size_t(i)], "0") << i;
        EXPECT_EQ(f[23], "0");
        stop_process(rooted);

        // Sleeping processes: alone, the process file shows the wait flag; with a second thread
        // only the thread files do.
        kid alone, pair, second;
        pair.nthreads = 1;
        pair.threads[0] = &second;
        start_process(alone);
        start_process(pair);
        auto wchan = [](const std::string &p) {
            auto v = stat_fields(read_text(p));
            return v.size() > 35 ? v[35] : std::string("?");
        };
        EXPECT_EQ(wchan(dir_of(alone.pid) + "/stat"), "1");
        EXPECT_EQ(wchan(dir_of(pair.pid) + "/stat"), "0");
        EXPECT_EQ(wchan(dir_of(pair.pid) + "/task/" + std::to_string(pair.pid) + "/stat"), "1");
        EXPECT_EQ(wchan(dir_of(pair.pid) + "/task/" + std::to_string(second.pid) + "/stat"), "1");
        auto fields = stat_fields(read_text(dir_of(pair.pid) + "/stat"));
        ASSERT_GT(fields.size(), 20u);
        EXPECT_EQ(fields[20], "2");
        EXPECT_EQ(fields[3], "S");
        EXPECT_EQ(fields[4], std::to_string(me->tgid));
        // Any piece size gives the same text.
        std::string whole = read_text(dir_of(alone.pid) + "/stat");
        for (size_t size : {1, 7, 64})
            EXPECT_EQ(read_text(dir_of(alone.pid) + "/stat", size), whole) << size;
        stop_process(alone);
        stop_process(pair);
    });
}

TEST_F(proc_pid, status_lines)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        known_mm k;
        saved_comm name("x\ny\\z");
        task_struct *me = current;
        std::string text = read_text(dir_of(me->tgid) + "/status");
        auto lines = split(text, '\n');
        std::map<std::string, std::string> by_label;
        std::vector<std::string> order;
        for (auto &l : lines) {
            size_t c = l.find(':');
            ASSERT_NE(c, std::string::npos) << l;
            by_label[l.substr(0, c)] = l.substr(c + 1);
            order.push_back(l.substr(0, c));
        }
        const std::vector<std::string> want_order = {
            "Name", "Umask", "State", "Tgid", "Ngid", "Pid", "PPid", "TracerPid", "Uid", "Gid", "FDSize", "Groups",
            "NStgid", "NSpid", "NSpgid", "NSsid", "Kthread", "VmPeak", "VmSize", "VmLck", "VmPin", "VmHWM", "VmRSS",
            "RssAnon", "RssFile", "RssShmem", "VmData", "VmStk", "VmExe", "VmLib", "VmPTE", "VmSwap", "CoreDumping",
            "THP_enabled", "untag_mask", "Threads", "SigQ", "SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt", "CapInh",
            "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs", "Speculation_Store_Bypass",
            "SpeculationIndirectBranch", "Cpus_allowed", "Cpus_allowed_list", "voluntary_ctxt_switches",
            "nonvoluntary_ctxt_switches"};
        EXPECT_EQ(order, want_order) << text;
        const std::string tg = std::to_string(me->tgid);
        char umask[8];
        std::snprintf(umask, sizeof(umask), "%04o", unsigned(me->fs->umask));
        std::map<std::string, std::string> want = {
            {"Name", "\tx\\ny\\\\z"},
            {"Umask", std::string("\t") + umask},
            {"State", "\tR (running)"},
            {"Tgid", "\t" + tg},
            {"Ngid", "\t0"},
            {"Pid", "\t" + std::to_string(me->pid)},
            {"PPid", "\t" + std::to_string(me->real_parent->tgid)},
            {"TracerPid", "\t0"},
            {"Uid", "\t0\t0\t0\t0"},
            {"Gid", "\t0\t0\t0\t0"},
            {"Groups", "\t "},
            {"NStgid", "\t" + tg},
            {"NSpid", "\t" + std::to_string(me->pid)},
            {"NSpgid", "\t" + std::to_string(pid_nr(task_pgrp(me)))},
            {"NSsid", "\t" + std::to_string(pid_nr(task_session(me)))},
            {"Kthread", "\t0"},
            {"VmPeak", "\t      36 kB"},
            {"VmSize", "\t      36 kB"},
            {"VmLck", "\t       0 kB"},
            {"VmHWM", "\t      24 kB"},
            {"VmRSS", "\t      24 kB"},
            {"RssAnon", "\t      12 kB"},
            {"RssFile", "\t       8 kB"},
            {"RssShmem", "\t       4 kB"},
            {"VmData", "\t      12 kB"},
            {"VmStk", "\t       8 kB"},
            {"VmExe", "\t      16 kB"},
            {"VmLib", "\t       0 kB"},
            {"VmSwap", "\t       0 kB"},
            {"CoreDumping", "\t0"},
            {"THP_enabled", "\t0"},
            {"untag_mask", "\t0xffffffff"},
            {"Threads", "\t1"},
            {"Speculation_Store_Bypass", "\tunknown"},
            {"SpeculationIndirectBranch", "\tunsupported"},
            {"Cpus_allowed", "\t1"},
            {"Cpus_allowed_list", "\t0"},
            {"NoNewPrivs", "\t0"},
            {"voluntary_ctxt_switches", "\t" + std::to_string(me->voluntary_switches)},
        };
        for (auto &[label, v] : want)
            EXPECT_EQ(by_label[label], v) << label;
        EXPECT_EQ(by_label["SigBlk"].size(), 17u);
        EXPECT_EQ(by_label["CapEff"].size(), 17u);
        // The name is raw in "stat".
        EXPECT_NE(read_text(dir_of(me->tgid) + "/stat").find("(x\ny\\z)"), std::string::npos);
        // The umask of 0022 with its leading zero.
        int saved = me->fs->umask;
        me->fs->umask = 022;
        EXPECT_NE(read_text(dir_of(me->tgid) + "/status").find("\nUmask:\t0022\n"), std::string::npos);
        me->fs->umask = saved;
        // Ids as the reader's namespace sees them, groups with their trailing space.
        kid other;
        other.uid = 4000;
        start_process(other);
        text = read_text(dir_of(other.pid) + "/status");
        EXPECT_NE(text.find("\nUid:\t4000\t4000\t4000\t4000\nGid:\t4000\t4000\t4000\t4000\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nState:\tS (sleeping)\n"), std::string::npos);
        EXPECT_NE(text.find("\nPPid:\t" + tg + "\n"), std::string::npos);
        stop_process(other);
    });
}

TEST_F(proc_pid, statm_numbers)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        EXPECT_EQ(read_text("/2/statm"), "0 0 0 0 0 0 0\n");
        EXPECT_EQ(read_text("/2/stat").find("2 (kthreadd) "), 0u);
        EXPECT_NE(read_text("/2/status").find("\nKthread:\t1\n"), std::string::npos);
        known_mm k;
        // size 9 pages; shared file 2 + shmem 1; text 0x10000000..0x10004000: 4 pages; data 3 +
        // stack 2; resident shared + anonymous 3.
        EXPECT_EQ(read_text(dir_of(current->tgid) + "/statm"), "9 6 3 4 0 5 0\n");
        unsigned long shared, text, data, resident;
        EXPECT_EQ(task_statm(&k.um.mm, &shared, &text, &data, &resident), 9u);
        EXPECT_EQ(task_vsize(&k.um.mm), 9u * 4096);
        for (size_t size : {1, 3})
            EXPECT_EQ(read_text(dir_of(current->tgid) + "/statm", size), "9 6 3 4 0 5 0\n");
    });
}

// ---- Entry contents and tunables --------------------------------------------------------------

namespace {

// The files of this part read and write through user buffers, as the system calls do.

// Writes text at position pos from user memory: the result of the write.
long write_text(const std::string &path, const std::string &text, loff_t pos = 0, int flags = O_WRONLY)
{
    struct file *f = filp_open(path.c_str(), flags, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    void *ubuf = test_user::place(text.data(), text.size());
    long r = long(vfs_write(f, static_cast<const char *>(ubuf), text.size(), &pos));
    close_file(f);
    return r;
}

// A user buffer of at least count bytes for reads: the last one placed for the task while its
// user space stands, since placements are never given back and the area for them is small.
void *read_buffer(size_t count)
{
    static task_struct *owner;
    static unsigned long space;
    static void *buf;
    static size_t size;
    if (owner != current || space != current->thread.pgdir || size < count || !buf) {
        buf = test_user::place(nullptr, count < PAGE_SIZE ? PAGE_SIZE : count);
        owner = current, space = current->thread.pgdir, size = count < PAGE_SIZE ? PAGE_SIZE : count;
    }
    return buf;
}

// Reads of count bytes from pos into user memory until one gives nothing (or once): the
// bytes, or "error N" for a failing read.
std::string uread(const std::string &path, size_t count = 4096, loff_t pos = 0, bool once = false)
{
    struct file *f = filp_open(path.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    void *ubuf = read_buffer(count);
    std::string s;
    for (;;) {
        long n = long(vfs_read(f, static_cast<char *>(ubuf), count, &pos));
        if (n < 0) {
            s = "error " + std::to_string(n);
            break;
        }
        if (n == 0)
            break;
        s += test_user::read(ubuf, size_t(n));
        if (once)
            break;
    }
    close_file(f);
    return s;
}

std::string read_once(const std::string &path, size_t count, loff_t pos = 0) { return uread(path, count, pos, true); }

std::string link_text(const std::string &path, int *err)
{
    char *ubuf = static_cast<char *>(test_user::place(nullptr, 256));
    long n = do_readlinkat(AT_FDCWD, u(path), ubuf, 256);
    *err = n < 0 ? int(n) : 0;
    return n < 0 ? "" : test_user::read(ubuf, size_t(n));
}

constexpr unsigned long AREA = 0x10000000;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

// Bytes written into the kid's memory the way a loader leaves them, through the remote copy.
void poke(kid &k, unsigned long addr, const std::string &bytes)
{
    ASSERT_EQ(access_remote_vm(&k.mm->mm, addr, const_cast<char *>(bytes.data()), int(bytes.size()), GUP_WRITE),
              int(bytes.size()));
}

void set_bounds(kid &k, unsigned long as, unsigned long ae, unsigned long es, unsigned long ee)
{
    mm_struct &mm = k.mm->mm;
    mm.arg_start = as, mm.arg_end = ae, mm.env_start = es, mm.env_end = ee;
}

} // namespace

// The argument area with the environment after it, a title written over both, an address
// space not yet set up, and the environment and auxiliary vector as the loader wrote them.
TEST_F(proc_pid, cmdline_environ_and_auxv)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        ASSERT_NE(k.mm->add(AREA, AREA + 3 * PAGE_SIZE, RW), nullptr);
        const std::string args("prog\0one\0two\0", 13), env("A=1\0B=22\0", 9);
        poke(k, AREA, args + env);
        const std::string d = dir_of(k.pid);

        // Not yet set up: the environment end is 0.
        set_bounds(k, AREA, AREA + 13, AREA + 13, 0);
        EXPECT_EQ(uread(d + "/cmdline"), "");
        EXPECT_EQ(uread(d + "/environ"), "");

        set_bounds(k, AREA, AREA + 13, AREA + 13, AREA + 22);
        EXPECT_EQ(uread(d + "/cmdline"), args);
        EXPECT_EQ(uread(d + "/cmdline", 5), args); // in pieces
        EXPECT_EQ(read_once(d + "/cmdline", 100, 5), args.substr(5));
        EXPECT_EQ(read_once(d + "/cmdline", 100, 13), ""); // the environment is readable length only
        EXPECT_EQ(uread(d + "/environ"), env);
        EXPECT_EQ(read_once(d + "/environ", 3, 4), "B=2");

        // A title written over the area: up to its first NUL, which counts.
        poke(k, AREA, std::string("renamed title\0", 14) + "xxxxxxxxx");
        EXPECT_EQ(uread(d + "/cmdline"), std::string("renamed title\0", 14));
        EXPECT_EQ(read_once(d + "/cmdline", 100, 4096), "");
        // A title without a NUL in its first page is cut at the page.
        poke(k, AREA, std::string(PAGE_SIZE + 10, 'z'));
        set_bounds(k, AREA, AREA + PAGE_SIZE + 5, AREA + PAGE_SIZE + 5, AREA + PAGE_SIZE + 10);
        EXPECT_EQ(uread(d + "/cmdline"), std::string(PAGE_SIZE, 'z'));

        // An empty argument area reads as empty.
        set_bounds(k, AREA, AREA, AREA, AREA + 9);
        EXPECT_EQ(uread(d + "/cmdline"), "");

        // The auxiliary vector up to and including its terminating pair.
        unsigned long *aux = k.mm->mm.saved_auxv;
        aux[0] = 6, aux[1] = 4096, aux[2] = 25, aux[3] = 0x7fff0000, aux[4] = 0, aux[5] = 0, aux[6] = 99;
        std::string want(reinterpret_cast<const char *>(aux), 6 * sizeof(long));
        EXPECT_EQ(uread(d + "/auxv"), want);
        EXPECT_EQ(read_once(d + "/auxv", 4, 8), want.substr(8, 4));

        // Opens that need read access to the task are refused to a stranger.
        {
            as_reader r(4321);
            EXPECT_EQ(uread(d + "/environ"), "error -13");
            EXPECT_EQ(uread(d + "/auxv"), "error -13");
        }
        stop_process(k);
    });
}

// A read of two pages of environment whose second page is gone gives the first page, not 0.
TEST_F(proc_pid, environ_read_keeps_the_bytes_before_a_failed_piece)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        ASSERT_NE(k.mm->add(AREA, AREA + PAGE_SIZE, RW), nullptr);
        std::string page(PAGE_SIZE, 'e');
        poke(k, AREA, page);
        set_bounds(k, AREA, AREA + 1, AREA + 1, AREA + 2 * PAGE_SIZE);
        const std::string d = dir_of(k.pid);
        struct file *f = filp_open((d + "/environ").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        char *ubuf = static_cast<char *>(test_user::place(nullptr, 8192));
        loff_t pos = 0;
        EXPECT_EQ(vfs_read(f, ubuf, 8192, &pos), vorel::ssize_t(PAGE_SIZE - 1));
        EXPECT_EQ(pos, loff_t(PAGE_SIZE - 1));
        EXPECT_EQ(test_user::read(ubuf, PAGE_SIZE - 1), page.substr(1));
        // Nothing more can be read: the failure itself now.
        EXPECT_EQ(vfs_read(f, ubuf, 8192, &pos), 0);
        close_file(f);
        stop_process(k);
    });
}

// The memory file: attach access to open; writes to a read-only mapping by the force mode;
// seeking to an address with the top bit set; unmapped addresses; memory let go.
TEST_F(proc_pid, mem_access_force_modes_and_positions)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        ASSERT_NE(k.mm->add(AREA, AREA + PAGE_SIZE, RW), nullptr);
        ASSERT_NE(k.mm->add(AREA + 2 * PAGE_SIZE, AREA + 3 * PAGE_SIZE, VM_READ | VM_MAYREAD | VM_MAYWRITE), nullptr);
        poke(k, AREA, "hello memory");
        const std::string mem = dir_of(k.pid) + "/mem";
        EXPECT_EQ(read_once(mem, 12, loff_t(AREA)), "hello memory");
        EXPECT_EQ(read_once(mem, 4, loff_t(AREA + PAGE_SIZE)), "error -5"); // unmapped
        EXPECT_EQ(write_text(mem, "HELLO", loff_t(AREA), O_RDWR), 5);
        EXPECT_EQ(read_once(mem, 12, loff_t(AREA)), "HELLO memory");

        // The writer is not the process's tracer.
        const int saved = proc_mem_force_override;
        struct {
            int mode;
            long want;
        } modes[] = {{1, -EIO}, {0, 3}, {2, -EIO}};
        for (auto &m : modes) {
            proc_mem_force_override = m.mode;
            EXPECT_EQ(write_text(mem, "abc", loff_t(AREA + 2 * PAGE_SIZE), O_RDWR), m.want) << m.mode;
        }
        proc_mem_force_override = saved;
        EXPECT_EQ(read_once(mem, 3, loff_t(AREA + 2 * PAGE_SIZE)), "abc");

        // Positions are addresses.
        struct file *f = filp_open(mem.c_str(), O_RDWR, 0);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(vfs_llseek(f, 0x80000000, SEEK_SET), 0x80000000);
        EXPECT_EQ(vfs_llseek(f, 0x10, SEEK_CUR), 0x80000010);
        EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), -EINVAL);
        clear_thread_flag(tif_noerror);
        {
            // Attach access is needed to open.
            as_reader r(4321);
            EXPECT_EQ(uread(mem), "error -13");
        }
        stop_process(k);
        // The process has let go of its memory: reads give nothing.  (The fixture's address
        // space goes without the exit's last mmput, whose user count drop is done here.)
        atomic_set(&static_cast<mm_struct *>(f->private_data)->mm_users, 0);
        char *ubuf = static_cast<char *>(test_user::place(nullptr, 1));
        loff_t pos = loff_t(AREA);
        EXPECT_EQ(vfs_read(f, ubuf, 1, &pos), 0);
        close_file(f);
    });
}

// The links give d_path's text; a stranger is refused.
TEST_F(proc_pid, cwd_root_and_exe_links)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        start_process(k);
        const std::string d = dir_of(k.pid);
        int err = 0;
        EXPECT_EQ(link_text(d + "/cwd", &err), "/");
        EXPECT_EQ(err, 0);
        EXPECT_EQ(link_text(d + "/root", &err), "/");
        EXPECT_EQ(err, 0);
        // No executable.
        link_text(d + "/exe", &err);
        EXPECT_EQ(err, -ENOENT);
        {
            as_reader r(4321);
            link_text(d + "/cwd", &err);
            EXPECT_EQ(err, -EACCES);
        }
        stop_process(k);
    });
}

// Text of the single-show files.
TEST_F(proc_pid, limits_personality_wchan_stack_and_oom_score)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        start_process(k);
        const std::string d = dir_of(k.pid);
        rlimit saved[RLIM_NLIMITS];
        std::memcpy(saved, k.task->signal->rlim, sizeof(saved));
        for (int i = 0; i < RLIM_NLIMITS; i++)
            k.task->signal->rlim[i] = {unsigned(i * 10), unsigned(i * 10 + 1)};
        k.task->signal->rlim[RLIMIT_STACK] = {RLIM_INFINITY, RLIM_INFINITY};
        std::string limits = uread(d + "/limits");
        std::memcpy(k.task->signal->rlim, saved, sizeof(saved));
        auto lines = split(limits, '\n');
        ASSERT_EQ(lines.size(), 17u) << limits;
        EXPECT_EQ(lines[0], "Limit                     Soft Limit           Hard Limit           Units     ");
        EXPECT_EQ(lines[1], "Max cpu time              0                    1                    seconds   ");
        EXPECT_EQ(lines[4], "Max stack size            unlimited            unlimited            bytes     ");
        EXPECT_EQ(lines[14], "Max nice priority         130                  131                  ");
        EXPECT_EQ(lines[16], "Max realtime timeout      150                  151                  us        ");

        EXPECT_EQ(uread(d + "/personality"), "00000000\n");
        std::string wchan = uread(d + "/wchan");
        EXPECT_FALSE(wchan.empty());
        EXPECT_EQ(wchan.find('\n'), std::string::npos);
        // The reader is running: nothing to show.
        EXPECT_EQ(uread(dir_of(current->tgid) + "/wchan"), "0");
        // One "[<0>] symbol+offset" line per frame (the hosted build may find none).
        for (auto &line : split(uread(d + "/stack"), '\n'))
            EXPECT_EQ(line.rfind("[<0>] ", 0), 0u) << line;
        {
            as_reader r(4321);
            EXPECT_EQ(uread(d + "/stack"), "error -13");
            EXPECT_EQ(uread(d + "/personality"), "error -13"); // a file of its owner only
        }
        // Kernel threads are never chosen; a process without memory scores (1000 + 0) * 2 / 3.
        ASSERT_NE(kthreadd_task, nullptr);
        EXPECT_EQ(uread("/" + std::to_string(kthreadd_task->tgid) + "/oom_score"), "0\n");
        // No memory: not a candidate either.
        EXPECT_EQ(uread(d + "/oom_score"), "0\n");
        stop_process(k);
        // An address space of no pages scores (1000 + 0) * 2 / 3.
        kid m;
        m.own_mm = true;
        start_process(m);
        EXPECT_EQ(uread(dir_of(m.pid) + "/oom_score"), "666\n");
        m.task->signal->oom_score_adj = -1000;
        EXPECT_EQ(uread(dir_of(m.pid) + "/oom_score"), "0\n");
        m.task->signal->oom_score_adj = 0;
        stop_process(m);
    });
}

// The out-of-memory adjustments through both files.
TEST_F(proc_pid, oom_adjustments)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        start_process(k);
        const std::string d = dir_of(k.pid);
        struct {
            const char *file;
            const char *text;
            long result;
            const char *score_adj; // afterwards
            const char *adj;
        } cases[] = {
            {"oom_adj", "-17", 3, "-1000\n", "-17\n"}, {"oom_adj", "15", 2, "1000\n", "15\n"},
            {"oom_score_adj", "500", 3, "500\n", "8\n"}, {"oom_adj", "1", 1, "58\n", "0\n"},
            {"oom_score_adj", "1001", -EINVAL, "58\n", "0\n"}, {"oom_score_adj", "12abc", -EINVAL, "58\n", "0\n"},
            {"oom_adj", "16", -EINVAL, "58\n", "0\n"}, {"oom_adj", "-18", -EINVAL, "58\n", "0\n"},
            {"oom_score_adj", " -3\n", 4, "-3\n", "0\n"}, {"oom_score_adj", "0x10", 4, "16\n", "0\n"},
        };
        test_log::clear();
        for (auto &c : cases) {
            EXPECT_EQ(write_text(d + "/" + c.file, c.text), c.result) << c.file << " " << c.text;
            EXPECT_EQ(uread(d + "/oom_score_adj"), c.score_adj) << c.text;
            EXPECT_EQ(uread(d + "/oom_adj"), c.adj) << c.text;
        }
        // The first legacy write warned, once.
        const std::string warn = std::string(current->comm) + " (" + std::to_string(task_pid_nr(current)) + "): /proc/" +
                                 std::to_string(k.pid) + "/oom_adj is deprecated, please use /proc/" +
                                 std::to_string(k.pid) + "/oom_score_adj instead.\n";
        std::string log = test_log::plain();
        EXPECT_NE(log.find(warn), std::string::npos) << log;
        EXPECT_EQ(log.find("is deprecated"), log.rfind("is deprecated")) << log;
        // The privileged writes above set the floor; an unprivileged one may not go below it.
        EXPECT_EQ(k.task->signal->adj_floor, 16);
        {
            as_reader r(0);
            EXPECT_EQ(write_text(d + "/oom_score_adj", "100"), 3);
            EXPECT_EQ(write_text(d + "/oom_score_adj", "15"), -EACCES);
            EXPECT_EQ(write_text(d + "/oom_score_adj", "16"), 2);
            EXPECT_EQ(write_text(d + "/oom_adj", "-1"), -EACCES);
        }
        EXPECT_EQ(uread(d + "/oom_score_adj"), "16\n");
        EXPECT_EQ(write_text(d + "/oom_score_adj", "0"), 1);
        stop_process(k);
    });
}

// comm, coredump_filter, timerslack_ns, sched and timens_offsets.
TEST_F(proc_pid, comm_coredump_filter_timerslack_sched_and_timens)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k, th;
        k.own_mm = true;
        k.nthreads = 1;
        k.threads[0] = &th;
        start_process(k);
        const std::string d = dir_of(k.pid), self = dir_of(current->tgid);

        // Names: only the writer's own process takes one; 15 characters are kept.
        char old[TASK_COMM_LEN];
        std::memcpy(old, current->comm, sizeof(old));
        EXPECT_EQ(write_text(self + "/comm", "abcdefghijklmnopqrst"), 20);
        EXPECT_EQ(uread(self + "/comm"), "abcdefghijklmno\n");
        __set_task_comm(current, old, false);
        EXPECT_EQ(write_text(d + "/comm", "other"), -EINVAL);

        // The core-dump filter: nine bits from flag bit 2.
        mm_struct &mm = k.mm->mm;
        mm.flags |= 0x3ff << 2 | 1;
        EXPECT_EQ(write_text(d + "/coredump_filter", "0x3"), 3);
        EXPECT_EQ((mm.flags >> 2) & 0x1ff, 0x3u);
        EXPECT_EQ(mm.flags & 1, 1u);
        EXPECT_EQ(uread(d + "/coredump_filter"), "00000003\n");
        EXPECT_EQ(write_text(d + "/coredump_filter", "x"), -EINVAL);
        EXPECT_EQ(uread(d + "/coredump_filter"), "00000003\n");

        // Timer slack: 0 restores the default; a real-time thread stays at 0; another
        // thread's needs CAP_SYS_NICE.
        k.task->default_timer_slack_ns = 50000;
        EXPECT_EQ(write_text(d + "/timerslack_ns", "1234"), 4);
        EXPECT_EQ(uread(d + "/timerslack_ns"), "1234\n");
        EXPECT_EQ(write_text(d + "/timerslack_ns", "0"), 1);
        EXPECT_EQ(uread(d + "/timerslack_ns"), "50000\n");
        u32 policy = k.task->policy;
        k.task->policy = SCHED_FIFO;
        EXPECT_EQ(write_text(d + "/timerslack_ns", "777"), 3);
        EXPECT_EQ(k.task->timer_slack_ns, 0u);
        k.task->policy = policy;
        {
            as_reader r(0);
            EXPECT_EQ(write_text(d + "/timerslack_ns", "5"), -EPERM);
            EXPECT_EQ(uread(d + "/timerslack_ns"), "error -1");
        }

        // sched: the number in the mount's namespace and the thread count; writes are counted.
        std::string sched = uread(d + "/sched");
        EXPECT_EQ(sched.substr(0, sched.find('\n')), std::string(k.task->comm) + " (" + std::to_string(k.pid) + ", #threads: 2)");
        EXPECT_EQ(write_text(d + "/sched", "0"), 1);

        // Time-namespace offsets: the text is checked before the namespace (the initial one,
        // whose offsets are in use).
        EXPECT_EQ(uread(d + "/timens_offsets"), "monotonic           0         0\nboottime            0         0\n");
        struct {
            std::string text;
            loff_t pos;
            long want;
        } offs[] = {
            {"monotonic 10 0", 0, -EACCES}, {"7 5 1\n", 0, -EACCES}, {"monotonic 1 0\nboottime 2 0\nextra", 0, -EACCES},
            {"monotonic 1 1000000000", 0, -EINVAL}, {"realtime 1 0", 0, -EINVAL}, {"monotonic 1", 0, -EINVAL},
            {"monotonic 1 0", 1, -EINVAL}, {std::string(4096, ' '), 0, -EINVAL},
        };
        for (auto &o : offs)
            EXPECT_EQ(write_text(d + "/timens_offsets", o.text, o.pos), o.want) << o.text;
        stop_process(k);
    });
}

// The identity maps open on the namespace of the thread's credentials; setgroups for writing
// needs CAP_SYS_ADMIN there.
TEST_F(proc_pid, id_maps_and_setgroups)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        start_process(k);
        const std::string d = dir_of(k.pid);
        EXPECT_EQ(uread(d + "/uid_map"), "         0          0 4294967295\n");
        EXPECT_EQ(uread(d + "/setgroups"), "allow\n");
        {
            as_reader r(0);
            struct file *f = filp_open((d + "/setgroups").c_str(), O_WRONLY, 0);
            EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -EACCES);
            if (!IS_ERR(f))
                close_file(f);
        }
        stop_process(k);
    });
}

// map_files: one link per file mapping named by its bounds, modes by the open mode, exact
// names only, a resumed listing, and following a link only with capability 21 or 40.
TEST_F(proc_pid, map_files_names_listing_and_links)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        k.uid = 4321;
        start_process(k);
        const std::string d = dir_of(k.pid);
        struct file *ro = filp_open((d + "/status").c_str(), O_RDONLY, 0);
        struct file *rw = filp_open((d + "/comm").c_str(), O_RDWR, 0);
        ASSERT_FALSE(IS_ERR(ro));
        ASSERT_FALSE(IS_ERR(rw));
        vm_area_struct *a = k.mm->add(AREA, AREA + PAGE_SIZE, RW);
        ASSERT_NE(k.mm->add(AREA + 2 * PAGE_SIZE, AREA + 3 * PAGE_SIZE, RW), nullptr); // anonymous
        vm_area_struct *b = k.mm->add(AREA + 4 * PAGE_SIZE, AREA + 6 * PAGE_SIZE, RW);
        ASSERT_TRUE(a && b);
        a->file = get_file(ro);
        b->file = get_file(rw);
        close_file(ro);
        close_file(rw);

        std::vector<std::string> names;
        for (auto &e : list_dir((d + "/map_files").c_str(), 1))
            names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{".", "..", "10000000-10001000", "10004000-10006000"}));

        int err = 0;
        EXPECT_EQ(stat_of(d + "/map_files/10000000-10001000", &err).mode, unsigned(S_IFLNK | 0400));
        EXPECT_EQ(err, 0);
        EXPECT_EQ(stat_of(d + "/map_files/10004000-10006000", &err).mode, unsigned(S_IFLNK | 0600));
        EXPECT_EQ(err, 0);
        for (const char *bad : {"010000000-10001000", "10000000-010001000", "1000000010001000", "10000000-10001000x",
                                "10000000-10001000 ", "100000000-10001000", "10002000-10003000", "10000000-",
                                "-10001000", "10000000-10002000"}) {
            stat_of(d + "/map_files/" + bad, &err);
            EXPECT_EQ(err, -ENOENT) << bad;
        }
        EXPECT_EQ(link_text(d + "/map_files/10000000-10001000", &err), d + "/status");
        EXPECT_EQ(err, 0);
        // Following it opens the mapped file: not for a reader without the capabilities.
        path p;
        EXPECT_EQ(kern_path((d + "/map_files/10004000-10006000").c_str(), LK_FOLLOW, &p), 0);
        path_put(&p);
        {
            // The owner may trace it but holds neither capability.
            as_reader r(4321);
            EXPECT_EQ(kern_path((d + "/map_files/10004000-10006000").c_str(), LK_FOLLOW, &p), -EPERM);
            EXPECT_EQ(link_text(d + "/map_files/10000000-10001000", &err), d + "/status");
        }
        {
            as_reader r(5555);
            stat_of(d + "/map_files/10000000-10001000", &err);
            EXPECT_EQ(err, -EACCES);
        }
        stop_process(k);
    });
}

// "io" of a process adds the exited threads' counters to its live threads'; a thread's shows its
// own.  "syscall" of the running reader says so; "stack" needs the administrator capability
// of the opener; a kernel thread's "cmdline" is empty.
TEST_F(proc_pid, io_syscall_stack_and_kernel_threads)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k, th;
        k.nthreads = 1;
        k.threads[0] = &th;
        start_process(k);
        const std::string d = dir_of(k.pid);
        task_io_accounting saved = k.task->signal->ioac;
        k.task->signal->ioac = {100, 200, 300, 400, 500, 600, 700};
        k.task->ioac = {1, 2, 3, 4, 5, 6, 7};
        th.task->ioac = {10, 20, 30, 40, 50, 60, 70};
        EXPECT_EQ(uread(d + "/io"), "rchar: 111\nwchar: 222\nsyscr: 333\nsyscw: 444\nread_bytes: 555\n"
                                    "write_bytes: 666\ncancelled_write_bytes: 777\n");
        EXPECT_EQ(uread(d + "/task/" + std::to_string(th.pid) + "/io"),
                  "rchar: 10\nwchar: 20\nsyscr: 30\nsyscw: 40\nread_bytes: 50\nwrite_bytes: 60\n"
                  "cancelled_write_bytes: 70\n");
        k.task->signal->ioac = saved;
        k.task->ioac = th.task->ioac = {};

        // The reader samples itself: outside a system call, the number -1, the stack and
        // instruction pointers.
        EXPECT_TRUE(std::regex_match(uread(dir_of(current->tgid) + "/syscall"), std::regex("-1 0x[0-9a-f]+ 0x[0-9a-f]+\n")));
        {
            // Root's uid opens the file, but without CAP_SYS_ADMIN the stack is refused.
            as_reader r(0);
            EXPECT_EQ(uread(d + "/stack"), "error -13");
        }
        ASSERT_NE(kthreadd_task, nullptr);
        const std::string kd = "/" + std::to_string(kthreadd_task->tgid);
        EXPECT_EQ(uread(kd + "/cmdline"), "");
        EXPECT_EQ(uread(kd + "/environ"), "error -3"); // no address space to keep
        stop_process(k);
    });
}

// A value written for one process reaches the other processes that share its address space,
// but not process 1 (the test's own, which shares it here too) or kernel threads.
TEST_F(proc_pid, oom_adjustment_reaches_the_sharers_of_the_address_space)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        ASSERT_TRUE(is_global_init(current));
        user_mm u;
        u.use();
        const s16 own = current->signal->oom_score_adj;
        kid b, c, other;
        start_kid(b, SIGCHLD | CLONE_SHARE_VM);
        start_kid(c, SIGCHLD | CLONE_SHARE_VM);
        other.own_mm = true;
        start_process(other);
        EXPECT_TRUE(test_bit(MMF_MULTIPROCESS_BIT, &u.mm.flags));
        EXPECT_EQ(write_text(dir_of(b.pid) + "/oom_score_adj", "300"), 3);
        EXPECT_EQ(uread(dir_of(c.pid) + "/oom_score_adj"), "300\n");
        EXPECT_EQ(uread(dir_of(other.pid) + "/oom_score_adj"), "0\n");
        EXPECT_EQ(current->signal->oom_score_adj, own);
        EXPECT_EQ(kthreadd_task->signal->oom_score_adj, 0);
        EXPECT_EQ(write_text(dir_of(c.pid) + "/oom_adj", "-17"), 3);
        EXPECT_EQ(uread(dir_of(b.pid) + "/oom_score_adj"), "-1000\n");
        EXPECT_EQ(write_text(dir_of(b.pid) + "/oom_score_adj", "0"), 1);
        stop_process(b);
        stop_process(c);
        stop_process(other);
    });
}

// The active tracer may write through a read-only mapping in the default mode, and in mode 2
// not even the tracer may.
TEST_F(proc_pid, mem_writes_of_the_tracer)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        ASSERT_NE(k.mm->add(AREA, AREA + PAGE_SIZE, VM_READ | VM_MAYREAD | VM_MAYWRITE), nullptr);
        const std::string mem = dir_of(k.pid) + "/mem";
        write_lock_irq(&tasklist_lock);
        __ptrace_link(k.task, current, current_cred());
        k.task->ptrace = PT_PTRACED;
        write_unlock_irq(&tasklist_lock);
        const int saved = proc_mem_force_override;
        struct {
            int mode;
            long want;
        } modes[] = {{1, 4}, {2, -EIO}, {0, 4}};
        for (auto &m : modes) {
            proc_mem_force_override = m.mode;
            EXPECT_EQ(write_text(mem, "trcr", loff_t(AREA), O_RDWR), m.want) << m.mode;
        }
        proc_mem_force_override = saved;
        EXPECT_EQ(read_once(mem, 4, loff_t(AREA)), "trcr");
        write_lock_irq(&tasklist_lock);
        __ptrace_unlink(k.task);
        write_unlock_irq(&tasklist_lock);
        stop_process(k);
    });
}

// Writes from and reads into an unmapped user buffer fail with -EFAULT and change nothing.
TEST_F(proc_pid, faulting_buffers)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        ASSERT_NE(k.mm->add(AREA, AREA + PAGE_SIZE, RW), nullptr);
        poke(k, AREA, std::string("a\0b\0", 4) + "E=1" + std::string(1, '\0'));
        set_bounds(k, AREA, AREA + 4, AREA + 4, AREA + 8);
        const std::string d = dir_of(k.pid);
        std::string before_comm = uread(d + "/comm"), before_adj = uread(d + "/oom_score_adj");
        char *bad = static_cast<char *>(test_user::unmapped());
        for (const char *name : {"comm", "oom_adj", "oom_score_adj", "coredump_filter", "timerslack_ns", "timens_offsets"}) {
            struct file *f = filp_open((d + "/" + name).c_str(), O_WRONLY, 0);
            ASSERT_FALSE(IS_ERR(f)) << name;
            loff_t pos = 0;
            EXPECT_EQ(vfs_write(f, bad, 5, &pos), -EFAULT) << name;
            close_file(f);
        }
        EXPECT_EQ(uread(d + "/comm"), before_comm);
        EXPECT_EQ(uread(d + "/oom_score_adj"), before_adj);
        for (const char *name : {"cmdline", "environ", "mem"}) {
            struct file *f = filp_open((d + "/" + name).c_str(), O_RDONLY, 0);
            ASSERT_FALSE(IS_ERR(f)) << name;
            loff_t pos = std::string(name) == "mem" ? loff_t(AREA) : 0;
            EXPECT_EQ(vfs_read(f, bad, 4, &pos), -EFAULT) << name;
            close_file(f);
        }
        stop_process(k);
    });
}

// A thread renames its siblings through their entries under "task", even where the entry's
// owner and mode would refuse it (an undumpable process's entries are root's, mode 0644); the
// process entry's "comm" keeps the plain permission, and a task of another process is refused.
TEST_F(proc_pid, threads_rename_their_siblings_under_task)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k, th, th2;
        k.own_mm = true;
        k.uid = 4321;
        k.dumpable = 0;
        k.nthreads = 2;
        k.threads[0] = &th;
        k.threads[1] = &th2;
        th.dumpable = th2.dumpable = 0;
        start_process(k);
        const std::string d = dir_of(k.pid), task = d + "/task/";
        int err = 0;
        EXPECT_EQ(stat_of(task + std::to_string(k.pid) + "/comm", &err).uid, 0u);
        EXPECT_EQ(err, 0);
        struct {
            long leader, sibling, own, process_entry;
            std::string sibling_read;
        } got;
        run_in(th, [&] {
            got.leader = write_text(task + std::to_string(k.pid) + "/comm", "lead-renamed");
            got.sibling = write_text(task + std::to_string(th2.pid) + "/comm", "sib-renamed\n");
            got.own = write_text(task + std::to_string(th.pid) + "/comm", "me");
            got.sibling_read = uread(task + std::to_string(th2.pid) + "/comm");
            got.process_entry = write_text(d + "/comm", "by-process-entry");
        });
        EXPECT_EQ(got.leader, 12);
        EXPECT_EQ(got.sibling, 12);
        EXPECT_EQ(got.own, 2);
        EXPECT_STREQ(k.task->comm, "lead-renamed");
        // The newline written is part of the name.
        EXPECT_STREQ(th2.task->comm, "sib-renamed\n");
        EXPECT_STREQ(th.task->comm, "me");
        EXPECT_EQ(got.sibling_read, "sib-renamed\n\n");
        EXPECT_EQ(got.process_entry, -EACCES);

        // Another process's thread: the owner's permission lets the test open it, the group
        // rule refuses the name.
        EXPECT_EQ(write_text(task + std::to_string(th2.pid) + "/comm", "outsider"), -EINVAL);
        EXPECT_STREQ(th2.task->comm, "sib-renamed\n");
        {
            // A stranger may not even open it for writing.
            as_reader r(5555);
            EXPECT_EQ(write_text(task + std::to_string(th2.pid) + "/comm", "stranger"), -EACCES);
        }
        stop_process(k);
    });
}

// "timens_offsets" of a process that has made a time namespace for its children no task has
// entered yet: written offsets show; of three lines the first two are taken and only their
// bytes are reported; a bad line among the first two changes nothing; the opener needs
// CAP_SYS_TIME; once a task has entered, the offsets are frozen.
TEST_F(proc_pid, timens_offsets_of_a_namespace_not_yet_entered)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        start_process(k);
        long unshared = 1;
        run_in(k, [&] {
            // The kid's new proxy would hold the fixture's mount namespace, a record built by
            // the test that no proxy may own and drop: it takes the initial one instead (the
            // kid does no lookups; its file-system context keeps the fixture's root).
            nsproxy *shared = current->nsproxy;
            mnt_namespace *fixture = shared->mnt_ns;
            shared->mnt_ns = &init_mnt_ns;
            unshared = ksys_unshare(CLONE_NEW_TIME_NS);
            shared->mnt_ns = fixture;
        });
        ASSERT_EQ(unshared, 0);
        ASSERT_NE(k.task->nsproxy->time_ns_for_children, &init_time_ns);
        const std::string f = dir_of(k.pid) + "/timens_offsets";
        struct {
            std::string text;
            long want;
            const char *shown;
        } cases[] = {
            {"monotonic 10 0", 14, "monotonic          10         0\nboottime            0         0\n"},
            {"7 5 1\n", 6, "monotonic          10         0\nboottime            5         1\n"},
            {"1 3 999999999\nboottime 2 0\n", 27, "monotonic           3 999999999\nboottime            2         0\n"},
            // A third line is not read: only the first two lines' 27 bytes count.
            {"monotonic 1 0\nboottime 2 0\nextra", 27, "monotonic           1         0\nboottime            2         0\n"},
            {"monotonic 4 0\nboottime 6 0\nnot a clock line at all\n", 27, "monotonic           4         0\nboottime            6         0\n"},
            // An empty line ends the text.
            {"boottime 9 0\n\nmonotonic 8 0\n", 28, "monotonic           4         0\nboottime            9         0\n"},
            // A bad second line: nothing is stored.
            {"monotonic 20 0\nrealtime 1 0\n", -EINVAL, "monotonic           4         0\nboottime            9         0\n"},
            {"monotonic 20 0\nboottime 1 1000000000\n", -EINVAL, "monotonic           4         0\nboottime            9         0\n"},
        };
        for (auto &c : cases) {
            EXPECT_EQ(write_text(f, c.text), c.want) << c.text;
            EXPECT_EQ(uread(f), c.shown) << c.text;
        }
        {
            as_reader r(0); // no CAP_SYS_TIME
            EXPECT_EQ(write_text(f, "monotonic 1 0"), -EPERM);
        }
        // The kid enters the namespace (as its exec would): the offsets are frozen.
        long entered = 1;
        run_in(k, [&] { entered = exec_task_namespaces(); });
        ASSERT_EQ(entered, 0);
        EXPECT_EQ(write_text(f, "monotonic 1 0"), -EACCES);
        EXPECT_EQ(uread(f), "monotonic           4         0\nboottime            9         0\n");
        stop_process(k);
    });
}

// A zombie (its parent has not waited yet): "cmdline" reads empty without error, and the links
// find no file-system context or executable (-ENOENT).
TEST_F(proc_pid, a_zombie_reads_an_empty_cmdline_and_has_no_links)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        // The test's task ignores SIGCHLD, which reaps its children at once: waited for here.
        signal_action *sa = &current->sighand->action[SIGCHLD - 1];
        spin_lock_irq(&current->sighand->siglock);
        const signal_action saved = *sa;
        sa->handler = SIG_DFL;
        sa->flags = 0;
        spin_unlock_irq(&current->sighand->siglock);

        kid k;
        k.own_mm = true;
        start_process(k);
        ASSERT_NE(k.mm->add(AREA, AREA + PAGE_SIZE, RW), nullptr);
        const std::string args("zomb\0arg\0", 9);
        poke(k, AREA, args);
        set_bounds(k, AREA, AREA + 9, AREA + 9, AREA + 9);
        const std::string d = dir_of(k.pid);
        EXPECT_EQ(uread(d + "/cmdline"), args);
        int err = 0;
        EXPECT_EQ(link_text(d + "/cwd", &err), "/");
        EXPECT_EQ(err, 0);

        k.stop = true;
        wake_up_process(k.task);
        wait_for([&] { return READ_ONCE(k.task->exit_state) == EXIT_ZOMBIE; });
        auto f = stat_fields(uread(d + "/stat"));
        ASSERT_GT(f.size(), 3u);
        EXPECT_EQ(f[3], "Z");
        EXPECT_EQ(uread(d + "/cmdline"), "");
        EXPECT_EQ(read_once(d + "/cmdline", 100), "");
        for (const char *l : {"cwd", "root", "exe"}) {
            link_text(d + "/" + l, &err);
            EXPECT_EQ(err, -ENOENT) << l;
            path p;
            EXPECT_EQ(kern_path((d + "/" + l).c_str(), LK_FOLLOW, &p), -ENOENT) << l;
        }

        EXPECT_EQ(kernel_wait4(k.pid, nullptr, 0, nullptr), k.pid);
        wait_for([&] { return !READ_ONCE(k.task->thread_pid); });
        put_task_struct(k.task);
        spin_lock_irq(&current->sighand->siglock);
        *sa = saved;
        spin_unlock_irq(&current->sighand->siglock);
    });
}

// "syscall" of a task that is runnable but not the one on the processor reads "running": its
// registers are not sampled while it may run.  Once it sleeps, its record is shown.
TEST_F(proc_pid, syscall_of_a_runnable_task_reads_running)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        start_process(k);
        const std::string f = dir_of(k.pid) + "/syscall";
        EXPECT_TRUE(std::regex_match(uread(f), std::regex("-?[0-9]+( 0x[0-9a-f]+){2}(( 0x[0-9a-f]+){6})?\n"))) << uread(f);

        // The kid yields in a loop: whenever the reader runs, the kid is runnable.
        std::atomic<bool> spin{true}, spinning{false};
        k.ready = 1;
        k.job = [&] {
            spinning = true;
            while (spin)
                yield();
        };
        k.run_job = true;
        wake_up_process(k.task);
        wait_for([&] { return spinning.load(); });
        EXPECT_EQ(READ_ONCE(k.task->state), TASK_RUNNING);
        EXPECT_EQ(uread(f), "running\n");
        spin = false;
        wait_for([&] { return k.ready.load() == 3; });
        wait_for([&] { return READ_ONCE(k.task->state) != TASK_RUNNING; });
        std::string after = uread(f);
        EXPECT_NE(after, "running\n");
        EXPECT_TRUE(std::regex_match(after, std::regex("-?[0-9]+( 0x[0-9a-f]+){2}(( 0x[0-9a-f]+){6})?\n"))) << after;
        stop_process(k);
    });
}

// ---- Descriptor directories ------------------------------------------------------------------

namespace {

// An empty descriptor table of the test's own for a while.
struct own_files {
    files_struct *old;
    own_files()
    {
        old = current->files;
        files_struct *mine = dup_fd(old, nullptr);
        EXPECT_FALSE(IS_ERR(mine));
        task_lock(current);
        current->files = mine;
        task_unlock(current);
        ksys_close_range(0, ~0u, 0);
        task_work_run();
        flush_delayed_fput();
    }
    ~own_files()
    {
        task_lock(current);
        files_struct *mine = current->files;
        current->files = old;
        task_unlock(current);
        put_files_struct(mine);
        task_work_run();
        flush_delayed_fput();
    }
};

// The file opened at exactly descriptor fd.
void open_at(unsigned fd, const std::string &path, int flags)
{
    struct file *f = filp_open(path.c_str(), flags, 0);
    ASSERT_FALSE(IS_ERR(f)) << path;
    if (fd == 0 || current->files->next_fd == fd) {
        int got = get_unused_fd_flags(unsigned(flags));
        ASSERT_EQ(got, int(fd));
        fd_install(unsigned(fd), f);
        return;
    }
    int got = get_unused_fd_flags(unsigned(flags));
    ASSERT_GE(got, 0);
    fd_install(unsigned(got), f);
    if (unsigned(got) != fd) {
        ASSERT_EQ(ksys_dup3(unsigned(got), fd, flags & O_CLOEXEC), long(fd));
        ksys_close(unsigned(got));
    }
}

std::vector<std::string> names_of(const std::vector<listed> &v)
{
    std::vector<std::string> n;
    for (auto &e : v)
        n.push_back(e.name);
    return n;
}

// The anonymous-inode mount and the epoll caches, once per program.
void anon_files_init()
{
    static bool done = false;
    if (done)
        return;
    ASSERT_EQ(anon_inode_init(), 0);
    ASSERT_EQ(eventpoll_init(), 0);
    if (!filelock_cache)
        ASSERT_EQ(filelock_init(), 0);
    done = true;
}

} // namespace

// Links named by the descriptors with the rights of the open mode, listings resumed one entry
// per call, revalidation after a close, the owner's own access, the count as the size, and a
// reader without read-trace access refused.
TEST_F(proc_pid, fd_directory_links_and_listing)
{
    dirops_test::run([] {
        anon_files_init();
        tree t(&proc_fs_type);
        own_files of;
        const std::string self = dir_of(task_tgid_nr(current));
        open_at(0, self + "/status", O_RDONLY);
        open_at(1, self + "/comm", O_WRONLY);
        open_at(2, self + "/comm", O_RDWR);
        open_at(10, self + "/status", O_RDONLY);
        for (int per_call : {1, 2, -1})
            EXPECT_EQ(names_of(list_dir((self + "/fd").c_str(), per_call)),
                      (std::vector<std::string>{".", "..", "0", "1", "2", "10"}))
                << per_call;
        struct {
            const char *name;
            unsigned mode;
        } rights[] = {{"0", S_IFLNK | 0500}, {"1", S_IFLNK | 0300}, {"2", S_IFLNK | 0700}, {"10", S_IFLNK | 0500}};
        int err = 0;
        for (auto &r : rights) {
            stat_attrs st = stat_of(self + "/fd/" + r.name, &err);
            EXPECT_EQ(err, 0) << r.name;
            EXPECT_EQ(st.mode, r.mode) << r.name;
            EXPECT_EQ(st.size, 64u) << r.name;
        }
        EXPECT_EQ(link_text(self + "/fd/0", &err), self + "/status");
        EXPECT_EQ(err, 0);
        EXPECT_EQ(stat_of(self + "/fd", &err).size, 4u);
        for (const char *bad : {"3", "01", "-1", "x", "4294967296", "10 "}) {
            stat_of(self + "/fd/" + bad, &err);
            EXPECT_EQ(err, -ENOENT) << bad;
        }

        // A cached link of a descriptor closed since fails revalidation.
        open_at(3, self + "/status", O_RDONLY);
        stat_of(self + "/fd/3", &err);
        EXPECT_EQ(err, 0);
        ksys_close(3);
        task_work_run();
        stat_of(self + "/fd/3", &err);
        EXPECT_EQ(err, -ENOENT);
        EXPECT_FALSE(listed_name(list_dir((self + "/fd").c_str()), "3"));

        int ep = do_epoll_create(0);
        ASSERT_GE(ep, 0);
        EXPECT_EQ(link_text(self + "/fd/" + std::to_string(ep), &err), "anon_inode:[eventpoll]");
        EXPECT_EQ(stat_of(self + "/fd", &err).size, 5u);

        {
            // Its own process may list "fd" although the mode (0500, owner root) refuses.
            as_reader r(5555);
            EXPECT_EQ(names_of(list_dir((self + "/fd").c_str())).size(), 7u);
        }

        // Another owner's process: its links are not readable without read-trace access.
        kid k;
        k.uid = 4321;
        start_process(k);
        const std::string d = dir_of(k.pid);
        EXPECT_EQ(link_text(d + "/fd/0", &err), d.substr(0, 0) + self + "/status");
        {
            as_reader r(5555);
            link_text(d + "/fd/0", &err);
            EXPECT_EQ(err, -EACCES);
            EXPECT_EQ(uread(d + "/fdinfo/0"), "error " + std::to_string(-EACCES));
        }
        stop_process(k);
        ksys_close(unsigned(ep));
    });
}

// The four lines of a file, the close-on-exec flag, lock lines, a file type's own lines, and a
// closed descriptor.
TEST_F(proc_pid, fdinfo_lines)
{
    dirops_test::run([] {
        anon_files_init();
        tree t(&proc_fs_type);
        own_files of;
        const std::string self = dir_of(task_tgid_nr(current));
        open_at(0, self + "/status", O_RDONLY);
        open_at(4, self + "/comm", O_RDWR | O_CLOEXEC);
        struct file *f0 = fget(0);
        ASSERT_NE(f0, nullptr);
        char buf[160];
        std::snprintf(buf, sizeof(buf), "pos:\t0\nflags:\t0%o\nmnt_id:\t%d\nino:\t%llu\n", unsigned(f0->f_flags),
                 real_mount(f0->f_path.mnt)->mnt_id, static_cast<unsigned long long>(f0->f_inode->i_ino));
        fput(f0);
        EXPECT_EQ(uread(self + "/fdinfo/0"), buf);
        std::string info4 = uread(self + "/fdinfo/4");
        std::smatch mt;
        ASSERT_TRUE(std::regex_search(info4, mt, std::regex("flags:\t0([0-7]+)\n"))) << info4;
        EXPECT_EQ(std::stoul(mt[1].str(), nullptr, 8) & 02000000, 02000000u);
        EXPECT_EQ(std::stoul(mt[1].str(), nullptr, 8) & 3, 2u); // read-write

        EXPECT_EQ(__do_sys_flock(4, 2), 0);
        EXPECT_TRUE(std::regex_search(uread(self + "/fdinfo/4"), std::regex("\nlock:\t1: FLOCK +ADVISORY +WRITE ")))
            << uread(self + "/fdinfo/4");

        int efd = do_eventfd(5, 0);
        ASSERT_GE(efd, 0);
        std::string einfo = uread(self + "/fdinfo/" + std::to_string(efd));
        EXPECT_TRUE(std::regex_search(einfo, std::regex("^pos:\t0\nflags:\t02\nmnt_id:\t[0-9]+\nino:\t[0-9]+\n"
                                                        "eventfd-count:                5\neventfd-id: [0-9]+\n"
                                                        "eventfd-semaphore: 0\n$")))
            << einfo;
        int ep = do_epoll_create(0);
        ASSERT_GE(ep, 0);
        EXPECT_TRUE(std::regex_search(uread(self + "/fdinfo/" + std::to_string(ep)), std::regex("^pos:\t0\n")));

        ksys_close(0);
        task_work_run();
        int err = 0;
        stat_of(self + "/fdinfo/0", &err);
        EXPECT_EQ(err, -ENOENT);
        EXPECT_EQ(uread(self + "/fdinfo/9"), "error " + std::to_string(-ENOENT));
        ksys_close(unsigned(efd));
        ksys_close(unsigned(ep));
    });
}

// The lines a timer, a signal descriptor and a watch descriptor add after the four lines.
TEST_F(proc_pid, fdinfo_of_a_timer_signals_and_watches)
{
    dirops_test::run([] {
        anon_files_init();
        static bool watches = false;
        if (!watches) {
            ASSERT_EQ(inotify_user_setup(), 0);
            watches = true;
        }
        tree t(&proc_fs_type);
        own_files of;
        const std::string self = dir_of(task_tgid_nr(current));
        const std::string four = "^pos:\t0\nflags:\t02\nmnt_id:\t[0-9]+\nino:\t[0-9]+\n";

        long tfd = sc(sys_timerfd_create, 1 /* monotonic */, 0);
        ASSERT_GE(tfd, 0);
        std::string ti = uread(self + "/fdinfo/" + std::to_string(tfd));
        EXPECT_TRUE(std::regex_search(ti, std::regex(four + "clockid: 1\nticks: 0\nsettime flags: 00\n"
                                                            "it_value: \\(0, 0\\)\nit_interval: \\(0, 0\\)\n$")))
            << ti;
        itimerspec64 its = {};
        its.it_value.tv_sec = 100;
        its.it_interval.tv_sec = 2;
        its.it_interval.tv_nsec = 500000000;
        itimerspec64 old;
        ASSERT_EQ(do_timerfd_settime(int(tfd), 0, &its, &old), 0);
        ti = uread(self + "/fdinfo/" + std::to_string(tfd));
        std::smatch mt;
        ASSERT_TRUE(std::regex_search(ti, mt, std::regex(four + "clockid: 1\nticks: 0\nsettime flags: 00\n"
                                                                "it_value: \\(([0-9]+), ([0-9]+)\\)\n"
                                                                "it_interval: \\(2, 500000000\\)\n$")))
            << ti;
        EXPECT_LE(std::stoul(mt[1].str()), 100u);
        EXPECT_GE(std::stoul(mt[1].str()), 99u);
        EXPECT_LT(std::stoul(mt[2].str()), 1000000000u);

        // Signals 10 and 15 accepted: bits 9 and 14 of the set.
        vorel::sigset mask = (u64(1) << 9) | (u64(1) << 14);
        int sfd = do_signalfd4(-1, &mask, 0);
        ASSERT_GE(sfd, 0);
        EXPECT_TRUE(std::regex_search(uread(self + "/fdinfo/" + std::to_string(sfd)),
                                      std::regex(four + "sigmask:\t0000000000004200\n$")))
            << uread(self + "/fdinfo/" + std::to_string(sfd));

        long ifd = sc(sys_inotify_init1, 0);
        ASSERT_GE(ifd, 0);
        // Opened for reading only.
        const std::string four_ro = "^pos:\t0\nflags:\t00\nmnt_id:\t[0-9]+\nino:\t[0-9]+\n";
        EXPECT_TRUE(std::regex_search(uread(self + "/fdinfo/" + std::to_string(ifd)), std::regex(four_ro + "$")));
        const std::string watched = self + "/status";
        int wd = do_inotify_add_watch(int(ifd), u(watched), 0x2 /* modify */);
        ASSERT_GE(wd, 1);
        path pt;
        ASSERT_EQ(kern_path(watched.c_str(), LK_FOLLOW, &pt), 0);
        char line[128];
        std::snprintf(line, sizeof(line), "inotify wd:%x ino:%llx sdev:%x mask:2 ignored_mask:0 \n", unsigned(wd),
                      static_cast<unsigned long long>(pt.dentry->d_inode->i_ino), pt.dentry->d_inode->i_sb->s_dev);
        path_put(&pt);
        std::string ii = uread(self + "/fdinfo/" + std::to_string(ifd));
        EXPECT_TRUE(std::regex_search(ii, std::regex(four_ro))) << ii;
        EXPECT_EQ(ii.substr(ii.find("inotify")), line) << ii;
        ksys_close(unsigned(tfd));
        ksys_close(unsigned(sfd));
        ksys_close(unsigned(ifd));
        task_work_run();
    });
}

// ---- Address-space files ---------------------------------------------------------------------

namespace {

// The start of a "maps" line of an area without a file.
std::string anon_prefix(unsigned long start, unsigned long end, const char *perms)
{
    char b[64];
    std::snprintf(b, sizeof(b), "%08lx-%08lx %s 00000000 00:00 0 ", start, end, perms);
    return b;
}
// A named line: padded to 48 columns, one more space, the name.
std::string named(const std::string &prefix, const std::string &name)
{
    return prefix + std::string(prefix.size() < 48 ? 48 - prefix.size() : 0, ' ') + " " + name + "\n";
}

std::string smaps_line(const std::string &label, unsigned long kb)
{
    char b[64];
    std::snprintf(b, sizeof(b), "%-16s%8lu kB\n", label.c_str(), kb);
    return b;
}

// The value of a statistics line of the text ("Rss:" ...), or -1.
long stat_kb(const std::string &text, const std::string &label)
{
    std::smatch mt;
    if (!std::regex_search(text, mt, std::regex("\n" + label + " +([0-9]+) kB\n")))
        return -1;
    return std::stol(mt[1].str());
}

// Entries of pagemap read at pos, count bytes: the entries, or the error as the only element
// with the top bit clear (a negative value).
std::vector<u64> pagemap_entries(const std::string &path, loff_t pos, size_t count, long *res, size_t room = 0)
{
    struct file *f = filp_open(path.c_str(), O_RDONLY, 0);
    if (IS_ERR(f)) {
        *res = PTR_ERR(f);
        return {};
    }
    void *ubuf = test_user::place(nullptr, room ? room : count ? count : 8);
    *res = long(vfs_read(f, static_cast<char *>(ubuf), count, &pos));
    std::vector<u64> v;
    if (*res > 0) {
        std::string bytes = test_user::read(ubuf, size_t(*res));
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            u64 e;
            std::memcpy(&e, bytes.data() + i, 8);
            v.push_back(e);
        }
    }
    close_file(f);
    return v;
}

} // namespace

// Lines of anonymous, named and file areas; a kernel thread's empty files.
TEST_F(proc_pid, maps_lines)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        const std::string d = dir_of(k.pid);
        mm_struct &mm = k.mm->mm;
        ASSERT_NE(k.mm->add(AREA, AREA + PAGE_SIZE, RW), nullptr);
        ASSERT_NE(k.mm->add(AREA + 2 * PAGE_SIZE, AREA + 4 * PAGE_SIZE, RW), nullptr);
        ASSERT_NE(k.mm->add(AREA + 8 * PAGE_SIZE, AREA + 9 * PAGE_SIZE, VM_READ | VM_MAYREAD | VM_MAYSHARE), nullptr);
        vm_area_struct *fa = k.mm->add(AREA + 16 * PAGE_SIZE, AREA + 18 * PAGE_SIZE, VM_READ | VM_EXEC | VM_MAYREAD);
        ASSERT_NE(fa, nullptr);
        struct file *f = filp_open((d + "/status").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        fa->file = f;
        fa->pgoff = 3;
        mm.start_brk = AREA + 2 * PAGE_SIZE;
        mm.brk = AREA + 3 * PAGE_SIZE;
        mm.start_stack = AREA + 8 * PAGE_SIZE + 100;
        char fp[80];
        std::snprintf(fp, sizeof(fp), "%08lx-%08lx r-xp 00003000 %02x:%02x %llu ", AREA + 16 * PAGE_SIZE,
                      AREA + 18 * PAGE_SIZE, MAJOR(f->f_inode->i_sb->s_dev), MINOR(f->f_inode->i_sb->s_dev),
                      static_cast<unsigned long long>(f->f_inode->i_ino));
        const std::string want = anon_prefix(AREA, AREA + PAGE_SIZE, "rw-p") + "\n" +
                                 named(anon_prefix(AREA + 2 * PAGE_SIZE, AREA + 4 * PAGE_SIZE, "rw-p"), "[heap]") +
                                 named(anon_prefix(AREA + 8 * PAGE_SIZE, AREA + 9 * PAGE_SIZE, "r--s"), "[stack]") +
                                 named(fp, d + "/status");
        for (size_t size : {4096, 50, 8})
            EXPECT_EQ(uread(d + "/maps", size), want) << size;

        // A kernel thread has no address space: empty maps and smaps, no rollup.
        const std::string kd = "/" + std::to_string(kthreadd_task->tgid);
        EXPECT_EQ(uread(kd + "/maps"), "");
        EXPECT_EQ(uread(kd + "/smaps"), "");
        EXPECT_EQ(uread(kd + "/smaps_rollup"), "error " + std::to_string(-ESRCH));
        EXPECT_EQ(uread(kd + "/pagemap", 8), "error " + std::to_string(-ESRCH));
        stop_process(k);
    });
}

// The statistics of one private page written once, the line formats and flag names, and the
// rollup of an address space without areas.
TEST_F(proc_pid, smaps_and_rollup)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        const std::string d = dir_of(k.pid);
        std::string empty = uread(d + "/smaps_rollup");
        std::string zeros;
        for (const char *l : {"Rss:", "Pss:", "Pss_Dirty:", "Pss_Anon:", "Pss_File:", "Pss_Shmem:", "Shared_Clean:",
                              "Shared_Dirty:", "Private_Clean:", "Private_Dirty:", "Referenced:", "Anonymous:", "KSM:",
                              "LazyFree:", "AnonHugePages:", "ShmemPmdMapped:", "FilePmdMapped:", "Shared_Hugetlb:"})
            zeros += smaps_line(l, 0);
        zeros += "Private_Hugetlb:       0 kB\n";
        zeros += smaps_line("Swap:", 0) + smaps_line("SwapPss:", 0) + smaps_line("Locked:", 0);
        EXPECT_EQ(empty, named("00000000-00000000 ---p 00000000 00:00 0 ", "[rollup]") + zeros);

        ASSERT_NE(k.mm->add(AREA, AREA + 2 * PAGE_SIZE, RW), nullptr);
        poke(k, AREA + 10, "x");
        std::string s = uread(d + "/smaps");
        const std::string head = anon_prefix(AREA, AREA + 2 * PAGE_SIZE, "rw-p") + "\n" + smaps_line("Size:", 8) +
                                 smaps_line("KernelPageSize:", 4) + smaps_line("MMUPageSize:", 4) +
                                 smaps_line("Rss:", 4) + smaps_line("Pss:", 4) + smaps_line("Pss_Dirty:", 4) +
                                 smaps_line("Shared_Clean:", 0) + smaps_line("Shared_Dirty:", 0) +
                                 smaps_line("Private_Clean:", 0) + smaps_line("Private_Dirty:", 4);
        EXPECT_EQ(s.substr(0, head.size()), head) << s;
        EXPECT_EQ(stat_kb(s, "Anonymous:"), 4);
        EXPECT_NE(s.find("\nPrivate_Hugetlb:       0 kB\n"), std::string::npos);
        EXPECT_NE(s.find("\nTHPeligible:           0\nVmFlags: rd wr mr mw \n"), std::string::npos) << s;
        std::string r = uread(d + "/smaps_rollup");
        EXPECT_EQ(r.substr(0, 49), named("10000000-10002000 ---p 00000000 00:00 0 ", "").substr(0, 49));
        EXPECT_EQ(stat_kb(r, "Pss_Anon:"), 4);
        EXPECT_EQ(stat_kb(r, "Rss:"), 4);
        stop_process(k);
    });
}

// Alignment, the entries of a present page with and without the frame, an untouched page, a
// read whose 32-bit end would wrap, and clear_refs.
TEST_F(proc_pid, pagemap_entries_and_clear_refs)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        k.uid = 4321;
        start_process(k);
        const std::string d = dir_of(k.pid);
        mm_struct &mm = k.mm->mm;
        mm.task_size = user_addr_limit;
        ASSERT_NE(k.mm->add(AREA, AREA + 2 * PAGE_SIZE, RW), nullptr);
        poke(k, AREA, "y");
        const loff_t at = loff_t(AREA / PAGE_SIZE * 8);
        long res = 0;
        pagemap_entries(d + "/pagemap", 12, 8, &res);
        EXPECT_EQ(res, -EINVAL);
        pagemap_entries(d + "/pagemap", at, 12, &res);
        EXPECT_EQ(res, -EINVAL);
        EXPECT_EQ(pagemap_entries(d + "/pagemap", 0, 16, &res), (std::vector<u64>{0, 0}));
        EXPECT_EQ(res, 16);
        u64 pfn = k.mm->pte(AREA) >> PAGE_SHIFT;
        ASSERT_NE(pfn, 0u);
        std::vector<u64> e = pagemap_entries(d + "/pagemap", at, 24, &res);
        EXPECT_EQ(e, (std::vector<u64>{(u64(1) << 63) | (u64(1) << 56) | pfn, 0, 0}));
        {
            as_reader r(4321);
            e = pagemap_entries(d + "/pagemap", at, 16, &res);
            EXPECT_EQ(e, (std::vector<u64>{(u64(1) << 63) | (u64(1) << 56), 0}));
        }
        // A count whose end lies past 2^32 (a 32-bit sum would wrap below the start): the read
        // covers the rest of the user space, its last two pages.
        ASSERT_NE(k.mm->add(user_addr_limit - 2 * PAGE_SIZE, user_addr_limit, RW), nullptr);
        poke(k, user_addr_limit - PAGE_SIZE, "t");
        const u64 last_start = user_addr_limit - 2 * PAGE_SIZE;
        const size_t wrapping = size_t(((u64(1) << 32) - last_start) / PAGE_SIZE + 16) * 8;
        e = pagemap_entries(d + "/pagemap", loff_t(last_start / PAGE_SIZE * 8), wrapping, &res, 16);
        EXPECT_EQ(res, 16);
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(e[0], 0u);
        EXPECT_EQ(e[1], (u64(1) << 63) | (u64(1) << 56) | (k.mm->pte(user_addr_limit - PAGE_SIZE) >> PAGE_SHIFT));
        pagemap_entries(d + "/pagemap", loff_t(0x100000) * 8, 8, &res);
        EXPECT_EQ(res, 0);

        // clear_refs.
        EXPECT_EQ(write_text(d + "/clear_refs", "6"), -EINVAL);
        EXPECT_EQ(write_text(d + "/clear_refs", "0"), -EINVAL);
        EXPECT_EQ(write_text(d + "/clear_refs", "x"), -EINVAL);
        mm.hiwater_rss = 100;
        EXPECT_EQ(write_text(d + "/clear_refs", "5\n"), 2);
        std::string st = uread(d + "/status");
        std::smatch hwm, rss;
        ASSERT_TRUE(std::regex_search(st, hwm, std::regex("VmHWM:\t *([0-9]+) kB")));
        ASSERT_TRUE(std::regex_search(st, rss, std::regex("VmRSS:\t *([0-9]+) kB")));
        EXPECT_EQ(hwm[1].str(), rss[1].str());
        EXPECT_EQ(rss[1].str(), "8"); // the two written pages
        EXPECT_EQ(stat_kb(uread(d + "/smaps"), "Referenced:"), 4);
        u32 before = k.mm->pte(AREA);
        EXPECT_EQ(write_text(d + "/clear_refs", "4"), 1);
        EXPECT_EQ(k.mm->pte(AREA), before);
        EXPECT_EQ(write_text(d + "/clear_refs", "1"), 1);
        EXPECT_FALSE(pte_young(k.mm->pte(AREA)));
        EXPECT_EQ(stat_kb(uread(d + "/smaps"), "Referenced:"), 0);
        poke(k, AREA + 1, "z");
        EXPECT_EQ(stat_kb(uread(d + "/smaps"), "Referenced:"), 4);
        stop_process(k);
    });
}

// A private anonymous page written once, then shared by a copy of the address space (as fork
// makes it): each process counts the whole page as shared and dirty, and half of it as its
// proportional share.
TEST_F(proc_pid, smaps_of_a_page_shared_after_fork)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid parent, child;
        parent.own_mm = child.own_mm = true;
        start_process(parent);
        start_process(child);
        ASSERT_NE(parent.mm->add(AREA, AREA + 2 * PAGE_SIZE, RW), nullptr);
        poke(parent, AREA + 10, "x");
        std::string before = uread(dir_of(parent.pid) + "/smaps");
        EXPECT_EQ(stat_kb(before, "Pss:"), 4);
        EXPECT_EQ(stat_kb(before, "Private_Dirty:"), 4);
        ASSERT_EQ(dup_mmap(&child.mm->mm, &parent.mm->mm), 0);
        struct {
            const char *label;
            long kb;
        } want[] = {{"Rss:", 4},          {"Pss:", 2},          {"Pss_Dirty:", 2},    {"Shared_Clean:", 0},
                    {"Shared_Dirty:", 4}, {"Private_Clean:", 0}, {"Private_Dirty:", 0}, {"Anonymous:", 4}};
        for (kid *k : {&parent, &child}) {
            const std::string d = dir_of(k->pid);
            std::string s = uread(d + "/smaps");
            ASSERT_EQ(s.substr(0, s.find('\n') + 1), anon_prefix(AREA, AREA + 2 * PAGE_SIZE, "rw-p") + "\n") << s;
            for (auto &w : want)
                EXPECT_EQ(stat_kb(s, w.label), w.kb) << d << " " << w.label << "\n" << s;
            std::string r = uread(d + "/smaps_rollup");
            EXPECT_EQ(stat_kb(r, "Pss:"), 2) << r;
            EXPECT_EQ(stat_kb(r, "Pss_Anon:"), 2) << r;
            EXPECT_EQ(stat_kb(r, "Shared_Dirty:"), 4) << r;
        }
        // The child's copy gone, the page is the parent's alone again.
        stop_process(child);
        std::string after = uread(dir_of(parent.pid) + "/smaps");
        EXPECT_EQ(stat_kb(after, "Pss:"), 4) << after;
        EXPECT_EQ(stat_kb(after, "Shared_Dirty:"), 0) << after;
        stop_process(parent);
    });
}

// A file name holding a newline shows it as "\012", an unlinked file ends " (deleted)", and a
// read resumed after the areas changed goes on with the first area past the last one shown.
TEST_F(proc_pid, maps_names_and_a_read_resumed_after_a_change)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        const std::string d = dir_of(k.pid);
        mm_struct &mm = k.mm->mm;

        long fd = sc(sys_memfd_create, ua("two\nlines"), 0);
        ASSERT_GE(fd, 0);
        struct file *mf = fget(unsigned(fd));
        ASSERT_NE(mf, nullptr);
        vm_area_struct *a = k.mm->add(AREA, AREA + PAGE_SIZE, VM_READ | VM_MAYREAD);
        ASSERT_NE(a, nullptr);
        a->file = get_file(mf);
        a->pgoff = 0;
        char fp[80];
        std::snprintf(fp, sizeof(fp), "%08lx-%08lx r--p 00000000 %02x:%02x %llu ", AREA, AREA + PAGE_SIZE,
                      MAJOR(mf->f_inode->i_sb->s_dev), MINOR(mf->f_inode->i_sb->s_dev),
                      static_cast<unsigned long long>(mf->f_inode->i_ino));
        EXPECT_EQ(uread(d + "/maps"), named(fp, "/memfd:two\\012lines (deleted)"));
        int err = 0;
        EXPECT_EQ(link_text(dir_of(task_tgid_nr(current)) + "/fd/" + std::to_string(fd), &err),
                  "/memfd:two\nlines (deleted)");

        // Three more areas; the first read has room for two lines only.
        ASSERT_NE(k.mm->add(AREA + 4 * PAGE_SIZE, AREA + 5 * PAGE_SIZE, RW), nullptr);
        ASSERT_NE(k.mm->add(AREA + 8 * PAGE_SIZE, AREA + 9 * PAGE_SIZE, RW), nullptr);
        ASSERT_NE(k.mm->add(AREA + 12 * PAGE_SIZE, AREA + 13 * PAGE_SIZE, RW), nullptr);
        const std::string line0 = named(fp, "/memfd:two\\012lines (deleted)");
        const std::string line1 = anon_prefix(AREA + 4 * PAGE_SIZE, AREA + 5 * PAGE_SIZE, "rw-p") + "\n";
        struct file *f = filp_open((d + "/maps").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        const size_t room = line0.size() + line1.size();
        char *ubuf = static_cast<char *>(test_user::place(nullptr, room));
        loff_t pos = 0;
        long n = long(vfs_read(f, ubuf, room, &pos));
        ASSERT_GT(n, 0);
        EXPECT_EQ(test_user::read(ubuf, size_t(n)), line0 + line1);

        // The areas shown are unmapped, the one that did not fit grows downwards, and a new one
        // appears after the last shown: the read goes on with the areas past that one.
        mmap_write_lock(&mm);
        EXPECT_EQ(do_munmap(&mm, AREA, 5 * PAGE_SIZE, nullptr), 0);
        mmap_write_unlock(&mm);
        fput(mf);
        ASSERT_NE(k.mm->add(AREA + 6 * PAGE_SIZE, AREA + 7 * PAGE_SIZE, RW), nullptr);
        std::string rest;
        for (;;) {
            n = long(vfs_read(f, ubuf, room, &pos));
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            rest += test_user::read(ubuf, size_t(n));
        }
        EXPECT_EQ(rest, anon_prefix(AREA + 6 * PAGE_SIZE, AREA + 7 * PAGE_SIZE, "rw-p") + "\n" +
                            anon_prefix(AREA + 8 * PAGE_SIZE, AREA + 9 * PAGE_SIZE, "rw-p") + "\n" +
                            anon_prefix(AREA + 12 * PAGE_SIZE, AREA + 13 * PAGE_SIZE, "rw-p") + "\n");
        close_file(f);
        ksys_close(unsigned(fd));
        task_work_run();
        stop_process(k);
    });
}

// A page of a file mapped shared, once: present, a file page, mapped once.
TEST_F(proc_pid, pagemap_of_a_file_page)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        const std::string d = dir_of(k.pid);
        long fd = sc(sys_memfd_create, ua("data"), 0);
        ASSERT_GE(fd, 0);
        struct file *mf = fget(unsigned(fd));
        ASSERT_NE(mf, nullptr);
        const std::string page(PAGE_SIZE * 2, 'q');
        loff_t wpos = 0;
        ASSERT_EQ(kernel_write(mf, page.data(), page.size(), &wpos), vorel::ssize_t(page.size()));
        vm_area_struct *a = k.mm->add(AREA, AREA + 2 * PAGE_SIZE, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE);
        ASSERT_NE(a, nullptr);
        a->file = get_file(mf);
        a->pgoff = 0;
        ASSERT_EQ(compat_vma_mmap(mf, a), 0); // tmpfs maps through its preparation slot
        char c = 0;
        ASSERT_EQ(access_remote_vm(&k.mm->mm, AREA + 5, &c, 1, 0), 1);
        EXPECT_EQ(c, 'q');
        // The fault maps the second page too (it is in the page cache already).
        long res = 0;
        std::vector<u64> want;
        for (unsigned long at : {AREA, AREA + PAGE_SIZE}) {
            u64 pfn = k.mm->pte(at) >> PAGE_SHIFT;
            ASSERT_NE(pfn, 0u);
            want.push_back((u64(1) << 63) | (u64(1) << 61) | (u64(1) << 56) | pfn);
        }
        want.push_back(0);
        k.mm->mm.task_size = user_addr_limit;
        std::vector<u64> e = pagemap_entries(d + "/pagemap", loff_t(AREA / PAGE_SIZE * 8), 24, &res);
        EXPECT_EQ(res, 24);
        EXPECT_EQ(e, want);
        std::string s = uread(d + "/smaps");
        EXPECT_EQ(stat_kb(s, "Rss:"), 8) << s;
        EXPECT_EQ(stat_kb(s, "Anonymous:"), 0) << s;
        EXPECT_EQ(stat_kb(uread(d + "/smaps_rollup"), "Pss_Shmem:"), 8);
        stop_process(k);
        fput(mf);
        ksys_close(unsigned(fd));
        task_work_run();
    });
}

namespace {

struct churn {
    kid *k;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> rounds{0};
};

// Maps and unmaps areas of the kid's address space until told to stop, yielding between.
int churn_fn(void *arg)
{
    auto *c = static_cast<churn *>(arg);
    mm_struct &mm = c->k->mm->mm;
    while (!c->stop) {
        unsigned i = c->rounds++ % 8;
        unsigned long at = AREA + (1 + 2 * i) * PAGE_SIZE;
        if (c->k->mm->add(at, at + PAGE_SIZE, RW)) {
            access_remote_vm(&mm, at, const_cast<char *>("w"), 1, GUP_WRITE);
            yield();
        }
        mmap_write_lock(&mm);
        do_munmap(&mm, AREA + (1 + 2 * ((i + 3) % 8)) * PAGE_SIZE, PAGE_SIZE, nullptr);
        mmap_write_unlock(&mm);
        yield();
    }
    return 0;
}

} // namespace

// Reads in small pieces of every address-space file while another task maps and unmaps areas
// between them: every text stays well formed and in address order, with no freed area read.
TEST_F(proc_pid, address_space_files_read_while_areas_change)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        const std::string d = dir_of(k.pid);
        mm_struct &mm = k.mm->mm;
        mm.task_size = user_addr_limit;
        // Fixed areas at the even pages, changing ones at the odd pages between them.
        for (unsigned i = 0; i <= 16; i += 2)
            ASSERT_NE(k.mm->add(AREA + i * PAGE_SIZE, AREA + (i + 1) * PAGE_SIZE, VM_READ | VM_MAYREAD), nullptr);
        churn c;
        c.k = &k;
        task_struct *ch = kthread_create(churn_fn, &c, "churn");
        ASSERT_FALSE(IS_ERR(ch));
        get_task_struct(ch);
        wake_up_process(ch);
        wait_for([&] { return c.rounds.load() != 0; });
        // One user buffer for every read (placements are not given back).
        char *ubuf = static_cast<char *>(test_user::place(nullptr, 17 * 8));
        auto read_all = [&](const std::string &path, size_t chunk) {
            struct file *f = filp_open(path.c_str(), O_RDONLY, 0);
            EXPECT_FALSE(IS_ERR(f)) << path;
            if (IS_ERR(f))
                return std::string();
            std::string text;
            loff_t pos = 0;
            for (long n; (n = long(vfs_read(f, ubuf, chunk, &pos))) != 0;) {
                EXPECT_GT(n, 0) << path;
                if (n < 0)
                    break;
                text += test_user::read(ubuf, size_t(n));
                yield(); // the other task changes the areas between the pieces
            }
            close_file(f);
            return text;
        };
        const std::regex line("[0-9a-f]{8}-[0-9a-f]{8} [-r][-w][-x][ps] [0-9a-f]{8} [0-9a-f]{2}:[0-9a-f]{2} [0-9]+ ");
        std::set<std::string> layouts;
        for (int round = 0; round < 30; round++) {
            std::string maps = read_all(d + "/maps", 13);
            layouts.insert(maps);
            unsigned long last_end = 0;
            unsigned fixed = 0;
            for (auto &l : split(maps, '\n')) {
                ASSERT_TRUE(std::regex_match(l, line)) << l;
                unsigned long s = std::stoul(l.substr(0, 8), nullptr, 16), e = std::stoul(l.substr(9, 8), nullptr, 16);
                EXPECT_LT(s, e) << l;
                EXPECT_GE(s, last_end) << maps;
                last_end = e;
                fixed += l.substr(18, 4) == "r--p";
            }
            EXPECT_EQ(fixed, 9u) << maps;
            std::string sm = read_all(d + "/smaps", 40);
            unsigned heads = 0, flags = 0;
            for (auto &l : split(sm, '\n')) {
                if (std::regex_match(l, line))
                    EXPECT_EQ(heads++, flags) << sm; // each area ends with its flags before the next
                else if (l.rfind("VmFlags:", 0) == 0)
                    EXPECT_EQ(++flags, heads) << sm;
            }
            EXPECT_EQ(heads, flags) << sm;
            EXPECT_GE(heads, 9u) << sm;
            yield();
            EXPECT_NE(read_all(d + "/smaps_rollup", 7).find("[rollup]"), std::string::npos);
            struct file *pm = filp_open((d + "/pagemap").c_str(), O_RDONLY, 0);
            ASSERT_FALSE(IS_ERR(pm));
            loff_t pos = loff_t(AREA / PAGE_SIZE * 8);
            EXPECT_EQ(long(vfs_read(pm, ubuf, 17 * 8, &pos)), 17 * 8);
            close_file(pm);
            std::string bytes = test_user::read(ubuf, 17 * 8);
            for (unsigned i = 0; i < 17; i += 2)
                EXPECT_EQ(bytes.substr(i * 8, 8), std::string(8, '\0')) << i; // the fixed areas are never touched
        }
        c.stop = true;
        kthread_stop_put(ch);
        EXPECT_GT(c.rounds.load(), 30u);
        EXPECT_GT(layouts.size(), 1u);
        (void)mm;
        stop_process(k);
    });
}

namespace {

// The area-query record as the user lays it out.
using query_rec = procmap_query;
static_assert(sizeof(query_rec) == 104);

// The query through the ioctl of an open "maps" with the record (size bytes of it, and the
// extra bytes after it): the result; the record as written back in *out.
long area_query(struct file *f, const query_rec &in, size_t bytes, query_rec *out, const std::string &extra = "")
{
    std::string raw(reinterpret_cast<const char *>(&in), bytes < sizeof(in) ? bytes : sizeof(in));
    raw += extra;
    void *u = test_user::place(raw.data(), raw.size());
    long r = f->f_op->ioctl(f, PROCMAP_QUERY, reinterpret_cast<unsigned long>(u));
    std::string back = test_user::read(u, bytes < sizeof(in) ? bytes : sizeof(in));
    *out = {};
    std::memcpy(out, back.data(), back.size());
    return r;
}

} // namespace

// The size rules, the covering-or-next and file-only flags, names and their buffer, and no area.
TEST_F(proc_pid, area_query_ioctl)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        const std::string d = dir_of(k.pid);
        ASSERT_NE(k.mm->add(AREA, AREA + PAGE_SIZE, RW), nullptr);
        vm_area_struct *fa = k.mm->add(AREA + 4 * PAGE_SIZE, AREA + 6 * PAGE_SIZE, VM_READ | VM_MAYREAD);
        ASSERT_NE(fa, nullptr);
        struct file *sf = filp_open((d + "/status").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(sf));
        fa->file = sf;
        fa->pgoff = 2;
        k.mm->mm.start_brk = AREA;
        k.mm->mm.brk = AREA + PAGE_SIZE;
        struct file *f = filp_open((d + "/maps").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        query_rec q = {}, out;
        q.size = 24;
        q.query_addr = AREA + 10;
        EXPECT_EQ(area_query(f, q, 24, &out), 0);
        EXPECT_EQ(out.size, 24u);
        EXPECT_EQ(out.query_addr, AREA + 10);
        q.size = 23;
        EXPECT_EQ(area_query(f, q, 24, &out), -EINVAL);
        q.size = 4097;
        EXPECT_EQ(area_query(f, q, 104, &out), -E2BIG);
        q.size = 112;
        EXPECT_EQ(area_query(f, q, 104, &out, std::string("\0\0\0\1\0\0\0\0", 8)), -E2BIG);
        EXPECT_EQ(area_query(f, q, 104, &out, std::string(8, '\0')), 0);
        q.size = 104;
        EXPECT_EQ(area_query(f, q, 104, &out), 0);
        EXPECT_EQ(out.vma_start, AREA);
        EXPECT_EQ(out.vma_end, AREA + PAGE_SIZE);
        EXPECT_EQ(out.vma_flags, 3u);
        EXPECT_EQ(out.vma_page_size, PAGE_SIZE);
        EXPECT_EQ(out.inode, 0u);
        q.query_flags = 0x40;
        EXPECT_EQ(area_query(f, q, 104, &out), -EINVAL);

        // In the gap: only with "covering or next"; "file backed" skips the anonymous area.
        struct {
            u64 addr, flags;
            long res;
            u64 start;
        } rows[] = {
            {AREA + 2 * PAGE_SIZE, 0, -ENOENT, 0},
            {AREA + 2 * PAGE_SIZE, 0x10, 0, AREA + 4 * PAGE_SIZE},
            {AREA, 0x20, -ENOENT, 0},
            {AREA, 0x30, 0, AREA + 4 * PAGE_SIZE},
            {AREA, 0x12, 0, AREA},
            {AREA + 4 * PAGE_SIZE, 0x02, -ENOENT, 0},
            {AREA + 6 * PAGE_SIZE, 0x10, -ENOENT, 0},
        };
        for (auto &r : rows) {
            q.query_addr = r.addr;
            q.query_flags = r.flags;
            EXPECT_EQ(area_query(f, q, 104, &out), r.res) << std::hex << r.addr << " " << r.flags;
            if (r.res == 0)
                EXPECT_EQ(out.vma_start, r.start) << std::hex << r.addr << " " << r.flags;
        }

        // Names: the file's path, "[heap]", and a buffer one byte short.
        const std::string path = d + "/status";
        char *ubuf = static_cast<char *>(test_user::place(nullptr, 256));
        q.query_flags = 0;
        q.query_addr = AREA + 4 * PAGE_SIZE;
        q.vma_name_addr = reinterpret_cast<unsigned long>(ubuf);
        q.vma_name_size = 256;
        EXPECT_EQ(area_query(f, q, 104, &out), 0);
        EXPECT_EQ(out.vma_name_size, path.size() + 1);
        EXPECT_EQ(test_user::read(ubuf, path.size() + 1), path + std::string(1, '\0'));
        EXPECT_EQ(out.vma_offset, 2 * PAGE_SIZE);
        EXPECT_EQ(out.inode, sf->f_inode->i_ino);
        q.vma_name_size = u32(path.size());
        EXPECT_EQ(area_query(f, q, 104, &out), -ENAMETOOLONG);
        q.vma_name_size = 0;
        EXPECT_EQ(area_query(f, q, 104, &out), -EINVAL); // an address without a size
        q.query_addr = AREA;
        q.vma_name_size = 7;
        EXPECT_EQ(area_query(f, q, 104, &out), 0);
        EXPECT_EQ(out.vma_name_size, 7u);
        EXPECT_EQ(test_user::read(ubuf, 7), std::string("[heap]\0", 7));
        q.vma_name_size = 6;
        EXPECT_EQ(area_query(f, q, 104, &out), -ENAMETOOLONG);

        // A file that is no ELF file has no build id.
        q.vma_name_size = 0;
        q.vma_name_addr = 0;
        q.query_addr = AREA + 4 * PAGE_SIZE;
        q.build_id_size = 20;
        q.build_id_addr = reinterpret_cast<unsigned long>(ubuf);
        EXPECT_EQ(area_query(f, q, 104, &out), 0);
        EXPECT_EQ(out.build_id_size, 0u);
        close_file(f);
        stop_process(k);
    });
}

namespace {

// A 32-bit big-endian ELF executable: a load header, then a note header whose segment holds a
// "GNU" build-id note of n bytes (0xb0, 0xb1, ...).
std::string elf_with_build_id(unsigned n)
{
    std::string b(52 + 64, '\0');
    auto be16 = [&](size_t at, u16 v) { b[at] = char(v >> 8), b[at + 1] = char(v); };
    auto be32 = [&](size_t at, u32 v) {
        for (int i = 0; i < 4; i++)
            b[at + size_t(i)] = char(v >> (24 - 8 * i));
    };
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 2, b[6] = 1;
    be16(16, 2);
    be32(28, 52);
    be16(42, 32);
    be16(44, 2);
    be32(52, 1);
    be32(52 + 32, 4);
    be32(52 + 32 + 4, 116);
    be32(52 + 32 + 16, 12 + 4 + n);
    b.resize(116 + 16);
    be32(116, 4);
    be32(120, n);
    be32(124, 3);
    std::memcpy(&b[128], "GNU", 4);
    for (unsigned i = 0; i < n; i++)
        b.push_back(char(0xb0 + i));
    return b;
}

} // namespace

// The build id of an ELF file read through the file, and through the area query of a mapping
// of it, with a buffer too small for it.
TEST_F(proc_pid, build_id_of_a_mapped_file)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        vfsmount *rm = kern_mount(&ramfs_fs_type);
        ASSERT_FALSE(IS_ERR(rm));
        path rroot = {rm, rm->mnt_root};
        // The same executable in a memfd (shared memory) and in a ramfs file.
        for (bool on_ramfs : {false, true}) {
        SCOPED_TRACE(on_ramfs ? "ramfs" : "memfd");
        long fd = -1;
        struct file *ef = nullptr;
        if (on_ramfs) {
            ef = file_open_root(&rroot, "prog", O_CREAT | O_EXCL | O_RDWR, 0755);
            ASSERT_FALSE(IS_ERR(ef));
        } else {
            fd = sc(sys_memfd_create, ua("elf"), 0);
            ASSERT_GE(fd, 0);
            ef = fget(unsigned(fd));
            ASSERT_NE(ef, nullptr);
        }
        const std::string img = elf_with_build_id(20);
        loff_t pos = 0;
        ASSERT_EQ(kernel_write(ef, img.data(), img.size(), &pos), vorel::ssize_t(img.size()));
        unsigned char id[BUILD_ID_SIZE_MAX] = {};
        u32 size = 0;
        EXPECT_EQ(build_id_parse_file(ef, id, &size), 0);
        EXPECT_EQ(size, 20u);
        EXPECT_EQ(id[0], 0xb0);
        EXPECT_EQ(id[19], 0xc3);

        kid k;
        k.own_mm = true;
        start_process(k);
        const std::string d = dir_of(k.pid);
        vm_area_struct *a = k.mm->add(AREA, AREA + PAGE_SIZE, VM_READ | VM_EXEC | VM_MAYREAD);
        ASSERT_NE(a, nullptr);
        a->file = get_file(ef);
        struct file *f = filp_open((d + "/maps").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        char *ubuf = static_cast<char *>(test_user::place(nullptr, 32));
        query_rec q = {}, out;
        q.size = 104;
        q.query_addr = AREA;
        q.build_id_addr = reinterpret_cast<unsigned long>(ubuf);
        q.build_id_size = 32;
        EXPECT_EQ(area_query(f, q, 104, &out), 0);
        EXPECT_EQ(out.build_id_size, 20u);
        EXPECT_EQ(u8(test_user::read(ubuf, 20)[19]), 0xc3);
        q.build_id_size = 19;
        EXPECT_EQ(area_query(f, q, 104, &out), -ENAMETOOLONG);
        close_file(f);
        stop_process(k);
        fput(ef);
        if (fd >= 0)
            ksys_close(unsigned(fd));
        task_work_run();
        }
        kern_unmount(rm);
    });
}

// The page-scan ioctl of "pagemap": the record checks, the refusal of write-protect tracking,
// counting without a vector, merged regions and max_pages.
TEST_F(proc_pid, page_scan_ioctl)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        kid k;
        k.own_mm = true;
        start_process(k);
        k.mm->mm.task_size = user_addr_limit;
        const std::string d = dir_of(k.pid);
        ASSERT_NE(k.mm->add(AREA, AREA + 4 * PAGE_SIZE, RW), nullptr);
        poke(k, AREA, "a");
        poke(k, AREA + PAGE_SIZE, "b");
        struct file *f = filp_open((d + "/pagemap").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        using scan_arg = pm_scan_arg;
        static_assert(sizeof(scan_arg) == 96);
        using region = page_region;
        auto *vec = static_cast<region *>(test_user::place(nullptr, 8 * sizeof(region)));
        auto scan = [&](scan_arg a, scan_arg *back, std::vector<region> *regions) {
            void *u = test_user::place(&a, sizeof(a));
            long r = f->f_op->ioctl(f, PAGEMAP_SCAN, reinterpret_cast<unsigned long>(u));
            std::string b = test_user::read(u, sizeof(a));
            std::memcpy(back, b.data(), sizeof(*back));
            regions->clear();
            if (r > 0) {
                std::string v = test_user::read(vec, size_t(r) * sizeof(region));
                regions->resize(size_t(r));
                std::memcpy(regions->data(), v.data(), v.size());
            }
            return r;
        };
        const u64 uvec = reinterpret_cast<unsigned long>(vec);
        const scan_arg base = {96, 0, AREA, AREA + 4 * PAGE_SIZE, 0, uvec, 8, 0, 0, 0, 0, 0xA};
        struct {
            const char *what;
            scan_arg a;
            long res;
        } bad[] = {
            {"size 95", {95, 0, AREA, AREA + 4 * PAGE_SIZE, 0, uvec, 8, 0, 0, 0, 0, 0xA}, -EINVAL},
            {"flag bit 2", {96, 4, AREA, AREA + 4 * PAGE_SIZE, 0, uvec, 8, 0, 0, 0, 0, 0xA}, -EINVAL},
            {"mask bit 9", {96, 0, AREA, AREA + 4 * PAGE_SIZE, 0, uvec, 8, 0, 0, 0x200, 0, 0xA}, -EINVAL},
            {"return bit 9", {96, 0, AREA, AREA + 4 * PAGE_SIZE, 0, uvec, 8, 0, 0, 0, 0, 0x200}, -EINVAL},
            {"unaligned", {96, 0, AREA + 1, AREA + 4 * PAGE_SIZE, 0, uvec, 8, 0, 0, 0, 0, 0xA}, -EINVAL},
            {"outside", {96, 0, AREA, 0xfffff000, 0, uvec, 8, 0, 0, 0, 0, 0xA}, -EFAULT},
            {"no vector", {96, 0, AREA, AREA + 4 * PAGE_SIZE, 0, 0, 8, 0, 0, 0, 0, 0xA}, -EINVAL},
            {"vector 2^32", {96, 0, AREA, AREA + 4 * PAGE_SIZE, 0, uvec, u64(1) << 32, 0, 0, 0, 0, 0xA}, -EINVAL},
            {"async check", {96, 2, AREA, AREA + 4 * PAGE_SIZE, 0, uvec, 8, 0, 0, 0, 0, 0xA}, -EPERM},
        };
        scan_arg back;
        std::vector<region> got;
        for (auto &b : bad)
            EXPECT_EQ(scan(b.a, &back, &got), b.res) << b.what;

        // Counting only.
        scan_arg a = base;
        a.vec = 0;
        a.vec_len = 0;
        EXPECT_EQ(scan(a, &back, &got), 0);
        EXPECT_EQ(back.walk_end, AREA + 4 * PAGE_SIZE);
        // Two written present pages and two empty ones: two merged regions.
        EXPECT_EQ(scan(base, &back, &got), 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].start, AREA);
        EXPECT_EQ(got[0].end, AREA + 2 * PAGE_SIZE);
        EXPECT_EQ(got[0].categories, 0xAu);
        EXPECT_EQ(got[1].start, AREA + 2 * PAGE_SIZE);
        EXPECT_EQ(got[1].end, AREA + 4 * PAGE_SIZE);
        EXPECT_EQ(got[1].categories, 0u);
        EXPECT_EQ(back.walk_end, AREA + 4 * PAGE_SIZE);
        // Present pages only, and a cut at three pages.
        a = base;
        a.category_mask = 0x8;
        EXPECT_EQ(scan(a, &back, &got), 1);
        EXPECT_EQ(got[0].end, AREA + 2 * PAGE_SIZE);
        a = base;
        a.max_pages = 3;
        EXPECT_EQ(scan(a, &back, &got), 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].end, AREA + 3 * PAGE_SIZE);
        EXPECT_EQ(back.walk_end, AREA + 3 * PAGE_SIZE);
        // One region of room: the walk stops where the second would start.
        a = base;
        a.vec_len = 1;
        EXPECT_EQ(scan(a, &back, &got), 1);
        EXPECT_EQ(back.walk_end, AREA + 2 * PAGE_SIZE);
        EXPECT_EQ(f->f_op->ioctl(f, 0x1234, 0), -EINVAL);
        close_file(f);
        stop_process(k);
    });
}

// ---- Mount listings ----------------------------------------------------------------------------

namespace {

// The whole text of an open file; the file is closed.
std::string read_open(struct file *f)
{
    std::string s;
    std::vector<char> buf(4096);
    loff_t pos = 0;
    for (;;) {
        vorel::ssize_t n = kernel_read(f, buf.data(), buf.size(), &pos);
        if (n <= 0)
            break;
        s.append(buf.data(), size_t(n));
    }
    close_file(f);
    return s;
}

std::vector<std::string> lines_of(const std::string &text) { return split(text, '\n'); }

} // namespace

// mounts, mountinfo and mountstats of a namespace with testfs mounts on proc's directories: the
// escaped device name, the " 0 0" ends, the propagation fields by the rules for shared mounts,
// slaves and unbindable ones, a chrooted reader that misses what its root does not reach and sees
// "propagate_from", and polling that reports one change.
TEST_F(proc_pid, mount_listings)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        mount_ref a = fs_test::mount(&testfs_type), b = fs_test::mount(&testfs_type), c = fs_test::mount(&testfs_type),
                  d = fs_test::mount(&testfs_type);
        vorel::mount *ma = mount_test::new_mount(a.sb, "dev a"), *mb = mount_test::new_mount(b.sb, "b"),
                     *mc = mount_test::new_mount(c.sb, "c"), *md = mount_test::new_mount(d.sb, "d");
        dentry *in = dcache_test::child(a.sb->s_root, "in", S_IFDIR | 0755);
        ASSERT_EQ(mount_test::attach(t.root, t.at("/fs"), ma), 0);
        ASSERT_EQ(mount_test::attach(t.root, t.at("/driver"), mb), 0);
        ASSERT_EQ(mount_test::attach(ma, in, mc), 0);
        ASSERT_EQ(mount_test::attach(t.root, t.at("/bus"), md), 0);
        namespace_lock();
        lock_mount_hash();
        ASSERT_EQ(mnt_alloc_group_id(ma), 0);
        set_mnt_shared(ma);
        ASSERT_EQ(mnt_alloc_group_id(mb), 0);
        set_mnt_shared(mb);
        mb->mnt_master = ma;
        list_add(&mb->mnt_slave, &ma->mnt_slave_list);
        mc->mnt_master = mb;
        list_add(&mc->mnt_slave, &mb->mnt_slave_list);
        md->mnt_t_flags |= T_UNBINDABLE;
        unlock_mount_hash();
        namespace_unlock();
        const int g1 = ma->mnt_group_id, g2 = mb->mnt_group_id;
        const std::string dir = dir_of(current->tgid);

        std::vector<std::string> mounts = lines_of(read_text(dir + "/mounts"));
        ASSERT_EQ(mounts.size(), 5u) << read_text(dir + "/mounts");
        for (auto &l : mounts)
            EXPECT_EQ(l.substr(l.size() - 4), " 0 0") << l;
        EXPECT_EQ(mounts[1], "dev\\040a /fs testfs rw 0 0");
        EXPECT_EQ(mounts[2], "b /driver testfs rw 0 0");
        EXPECT_EQ(mounts[3], "c /fs/in testfs rw 0 0");

        auto info_line = [](vorel::mount *m, const std::string &where, const std::string &prop, const char *src) {
            super_block *sb = m->mnt.mnt_sb;
            return std::to_string(m->mnt_id) + " " + std::to_string(m->mnt_parent->mnt_id) + " 0:" +
                   std::to_string(sb->s_dev & 0xfffff) + " / " + where + " rw" + prop + " - testfs " + src + " rw";
        };
        std::vector<std::string> info = lines_of(read_text(dir + "/mountinfo"));
        ASSERT_EQ(info.size(), 5u);
        EXPECT_EQ(info[1], info_line(ma, "/fs", " shared:" + std::to_string(g1), "dev\\040a"));
        EXPECT_EQ(info[2], info_line(mb, "/driver", " shared:" + std::to_string(g2) + " master:" + std::to_string(g1), "b"));
        EXPECT_EQ(info[3], info_line(mc, "/fs/in", " master:" + std::to_string(g2), "c"));
        EXPECT_EQ(info[4], info_line(md, "/bus", " unbindable", "d"));

        std::vector<std::string> stats = lines_of(read_text(dir + "/mountstats"));
        ASSERT_EQ(stats.size(), 5u);
        EXPECT_EQ(stats[1], "device dev\\040a mounted on /fs with fstype testfs");

        // Polling: readable; once more after a change; then readable again.
        struct file *pf = filp_open((dir + "/mounts").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(pf));
        EXPECT_EQ(pf->f_op->poll(pf, nullptr), 0x41u);
        path sys_dir;
        ASSERT_EQ(kern_path("/sys", 0, &sys_dir), 0);
        ASSERT_EQ(path_mount(nullptr, &sys_dir, "testfs", 0, nullptr), 0);
        path_put(&sys_dir);
        EXPECT_EQ(pf->f_op->poll(pf, nullptr), 0x4bu) << "after a mount";
        EXPECT_EQ(pf->f_op->poll(pf, nullptr), 0x41u);
        path on_sys;
        ASSERT_EQ(kern_path("/sys", 0, &on_sys), 0);
        EXPECT_EQ(path_umount(&on_sys, 0), 0);
        EXPECT_EQ(pf->f_op->poll(pf, nullptr), 0x4bu) << "after an unmount";
        EXPECT_EQ(pf->f_op->poll(pf, nullptr), 0x41u);
        close_file(pf);
        mount_test::drain();

        // A reader whose root is the mount on /fs.
        path proc_info;
        ASSERT_EQ(vfs_path_lookup(t.R, t.mnt(), (dir.substr(1) + "/mountinfo").c_str(), 0, &proc_info), 0);
        path ma_root = {&ma->mnt, ma->mnt.mnt_root};
        set_fs_root(current->fs, &ma_root);
        struct file *f = dentry_open(&proc_info, O_RDONLY, current_cred());
        path top = {t.mnt(), t.R};
        set_fs_root(current->fs, &top);
        path_put(&proc_info);
        ASSERT_FALSE(IS_ERR(f));
        info = lines_of(read_open(f));
        ASSERT_EQ(info.size(), 2u);
        EXPECT_EQ(info[0], info_line(ma, "/", " shared:" + std::to_string(g1), "dev\\040a"));
        EXPECT_EQ(info[1], info_line(mc, "/in", " master:" + std::to_string(g2) + " propagate_from:" + std::to_string(g1), "c"));

        namespace_lock();
        lock_mount_hash();
        for (vorel::mount *m : {mc, mb, ma, md})
            change_mnt_propagation(m, MS_PRIVATE);
        unlock_mount_hash();
        namespace_unlock();
        dput(in);
        for (mount_ref *r : {&a, &b, &c, &d})
            fs_test::unmount(*r);
    });
}
