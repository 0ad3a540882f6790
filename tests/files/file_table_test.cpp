// Open-file records: the encoded reference count as sequences of gets and puts, where the final
// release runs (inside close(2), as task work of a user task, from "events" a tick after a
// kernel thread's drop), an unopened file freed without any slot call, fs.file-max and its
// message, the boot value of the limit, and the three file sysctls.
#include "files_env.h"

#include <tests/shared/test_kthread.h>

#include <vorel/kthread.h>
#include <vorel/mmzone.h>
#include <vorel/task.h>
#include <vorel/vmstat.h>

using namespace files_test;

namespace {

struct file_table : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

struct ref_row {
    u32 start;
    const char *ops; // G conditional get, I get_file's increment, P put, C close-path put
    u32 end;
    int releases;        // puts that claimed the release
    const char *warning; // the one warning printed, or ""
};

} // namespace

// 0 is one reference; the put that reaches 0xffffffff claims FILE_REF_DEAD; puts on a dead
// count warn once and release nothing; an increment of a released count warns; an overflow
// saturates and is never released; the conditional get fails on released values.
TEST_F(file_table, reference_count_sequences)
{
    const ref_row rows[] = {
        {0, "P", FILE_REF_DEAD, 1, ""},
        {0, "C", FILE_REF_DEAD, 1, ""},
        {1, "C", 0, 0, ""},
        {0, "IPP", FILE_REF_DEAD, 1, ""},
        {0, "GGPPP", FILE_REF_DEAD, 1, ""},
        {FILE_REF_DEAD, "P", FILE_REF_DEAD, 0, "imbalanced put on file reference count"},
        {FILE_REF_DEAD, "PPP", FILE_REF_DEAD, 0, "imbalanced put on file reference count"},
        {FILE_REF_DEAD, "I", FILE_REF_DEAD + 1, 0, "file_ref_inc() on a released file reference"},
        {FILE_REF_DEAD, "G", FILE_REF_DEAD + 1, 0, ""},
        {FILE_REF_RELEASED, "G", FILE_REF_RELEASED + 1, 0, ""},
        {FILE_REF_MAXREF, "I", FILE_REF_SATURATED, 0, ""},
        {FILE_REF_SATURATED, "P", FILE_REF_SATURATED, 0, ""},
        {FILE_REF_SATURATED, "PPPP", FILE_REF_SATURATED, 0, ""},
    };
    for (const ref_row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.start << " " << r.ops);
        warn_capture w;
        file_ref_t ref;
        atomic_set(&ref.refcnt, int(r.start));
        int releases = 0;
        for (const char *op = r.ops; *op; op++) {
            switch (*op) {
            case 'G': file_ref_get(&ref); break;
            case 'I': file_ref_inc(&ref); break;
            case 'P': releases += file_ref_put(&ref); break;
            case 'C': releases += file_ref_put_close(&ref); break;
            }
        }
        EXPECT_EQ(u32(atomic_read(&ref.refcnt)), r.end);
        EXPECT_EQ(releases, r.releases);
        std::string warned = w.take();
        if (*r.warning) {
            EXPECT_EQ(w.traps, 1) << warned;
            EXPECT_NE(warned.find(r.warning), std::string::npos) << warned;
        } else {
            EXPECT_EQ(w.traps, 0) << warned;
        }
    }
    // The counts as file_ref_count reports them.
    file_ref_t ref;
    for (auto [stored, count] : std::vector<std::pair<u32, unsigned long>>{
             {0, 1}, {5, 6}, {FILE_REF_MAXREF, 0x80000000UL}, {FILE_REF_RELEASED, 0}, {FILE_REF_DEAD, 0},
             {FILE_REF_NOREF, 0}}) {
        atomic_set(&ref.refcnt, int(stored));
        EXPECT_EQ(file_ref_count(&ref), count) << std::hex << stored;
    }
    // A lookup that finds the count between the last decrement and the claim revives it: the
    // dropper's claim then fails, and the file lives on with the lookup's reference.
    atomic_set(&ref.refcnt, int(FILE_REF_NOREF));
    EXPECT_TRUE(file_ref_get(&ref));
    EXPECT_EQ(file_ref_count(&ref), 1u);
    EXPECT_TRUE(file_ref_put(&ref)); // the lookup's own put is now the last one
}

// close(2) runs the release inside the call; a user task's last fput runs it as task work on
// the way back to user space; a kernel thread's from "events" a tick later; an allocated file
// that never opened is freed at once, without a slot call.
TEST_F(file_table, final_release_runs_where_the_drop_happened)
{
    files_test::run([] {
        tree s;
        dentry *f = s.add(s.R, "f");
        path p = s.at(f);

        long fd = ksys_open(upath("f"), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(rec.open, 1);
        EXPECT_EQ(ksys_close(unsigned(fd)), 0);
        EXPECT_EQ(rec.release, 1);
        EXPECT_EQ(rec.release_task, current);

        // A user task (no kernel-thread flag): queued as its task work.
        struct user_side {
            path p;
            int before = -1, after = -1;
            bool done = false;
        } u{p};
        int pid = user_mode_thread(
            [](void *arg) -> int {
                auto *u = static_cast<user_side *>(arg);
                struct file *file = dentry_open(&u->p, O_RDONLY, current_cred());
                if (!IS_ERR(file)) {
                    fput(file);
                    u->before = rec.release;
                    task_work_run(); // what the return to user space runs
                    u->after = rec.release;
                }
                WRITE_ONCE(u->done, true);
                do_exit(0); // a user task never returns into the kernel's caller
            },
            &u, CLONE_SHARE_FS | CLONE_SHARE_FILES);
        ASSERT_GT(pid, 0);
        while (!READ_ONCE(u.done))
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(u.before, 1);
        EXPECT_EQ(u.after, 2);
        EXPECT_FALSE(rec.release_kthread);

        // A kernel thread's drop: the delayed list, drained by "events" one tick on.
        struct kthread_side {
            path p;
            unsigned long t0 = 0;
            int after_put = -1;
            bool opened = false, done = false;
        } k{p};
        task_struct *kt = test_kthread(
            [](void *arg) -> int {
                auto *k = static_cast<kthread_side *>(arg);
                struct file *file = dentry_open(&k->p, O_RDONLY, current_cred());
                if (!IS_ERR(file)) {
                    k->opened = true;
                    k->t0 = jiffies;
                    fput(file);
                    k->after_put = rec.release;
                }
                WRITE_ONCE(k->done, true);
                do_exit(0); // a kernel thread ends by its exit
            },
            &k, true, "test-kthread");
        ASSERT_NE(kt, nullptr);
        while (!READ_ONCE(k.done))
            schedule_timeout_uninterruptible(1);
        put_task_struct(kt);
        ASSERT_TRUE(k.opened);
        EXPECT_EQ(k.after_put, 2);
        unsigned long t0 = k.t0;
        for (int i = 0; i < 50 && rec.release == 2; i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(rec.release, 3);
        EXPECT_GE(rec.release_tick, t0 + 1);
        ASSERT_NE(rec.release_task, nullptr);
        EXPECT_EQ(std::string(rec.release_task->comm).rfind("kworker", 0), 0u) << rec.release_task->comm;

        // Never opened: freed at once and uncounted again, no slot ran.
        unsigned long nr = get_nr_files();
        rec = {};
        struct file *raw = alloc_empty_file(O_RDWR, current_cred());
        ASSERT_FALSE(IS_ERR(raw));
        EXPECT_EQ(get_nr_files(), nr + 1);
        EXPECT_EQ(raw->f_mode, FMODE_READ | FMODE_WRITE | FMODE_NONOTIFY_PERM);
        fput(raw);
        EXPECT_EQ(get_nr_files(), nr);
        EXPECT_EQ(rec.open + rec.flush + rec.release, 0);
    });
}

// At the limit an unprivileged open gets -ENFILE with one message until the count has risen
// past the remembered value; a caller with CAP_SYS_ADMIN still opens.
TEST_F(file_table, file_max_limit)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        std::vector<long> held = {ksys_open(upath("f"), O_RDONLY, 0)};
        ASSERT_GE(held[0], 0);
        unsigned long saved = files_stat.max_files;
        files_stat.max_files = get_nr_files();
        std::string msg = "VFS: file-max limit " + std::to_string(files_stat.max_files) + " reached";
        auto messages = [&] {
            std::string t = test_log::text();
            size_t n = 0;
            for (size_t at = t.find(msg); at != std::string::npos; at = t.find(msg, at + 1))
                n++;
            return n;
        };
        test_log::clear();
        {
            unprivileged u;
            EXPECT_EQ(ksys_open(upath("f"), O_RDONLY, 0), -ENFILE);
            EXPECT_EQ(ksys_open(upath("f"), O_RDONLY, 0), -ENFILE);
        }
        EXPECT_EQ(messages(), 1u);
        EXPECT_TRUE(capable(CAP_SYS_ADMIN));
        long fd = ksys_open(upath("f"), O_RDONLY, 0);
        EXPECT_GE(fd, 0);
        held.push_back(fd);
        {
            unprivileged u;
            EXPECT_EQ(ksys_open(upath("f"), O_RDONLY, 0), -ENFILE);
            EXPECT_EQ(ksys_open(upath("f"), O_RDONLY, 0), -ENFILE);
        }
        EXPECT_EQ(messages(), 2u); // once more: the count rose past the remembered one
        for (long h : held)
            EXPECT_EQ(ksys_close(unsigned(h)), 0);
        files_stat.max_files = saved;
    });
}

// The limit from the memory sizes: with P total and F free pages, reserve = min(P - 1,
// (P - F) * 3 / 2), limit = max(8192, (P - reserve) * 4 / 10).
TEST_F(file_table, file_max_from_memory)
{
    unsigned long boot_value = get_max_files();
    EXPECT_GE(boot_value, 8192u);
    unsigned long P = totalram_pages(), F = global_zone_page_state(NR_FREE_PAGES);
    unsigned long used = P - F, reserve = std::min(P - 1, used * 3 / 2);
    unsigned long want = std::max(8192UL, (P - reserve) * 4 / 10);
    files_maxfiles_init();
    EXPECT_EQ(get_max_files(), want);
    files_stat.max_files = boot_value;
}

namespace {

struct sysio {
    int err;
    std::string text;
};
sysio sysctl_read(const ctl_table &t)
{
    std::vector<char> buf(257, 0);
    size_t len = 256;
    loff_t pos = 0;
    int err = t.proc_handler(&t, 0, buf.data(), &len, &pos);
    return {err, err ? "" : std::string(buf.data(), len)};
}
int sysctl_write(const ctl_table &t, std::string text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    size_t len = text.size();
    loff_t pos = 0;
    return t.proc_handler(&t, 1, buf.data(), &len, &pos);
}
const ctl_table &entry(const char *name)
{
    for (unsigned i = 0; i < fs_stat_sysctls_size; i++)
        if (std::string(fs_stat_sysctls[i].procname) == name)
            return fs_stat_sysctls[i];
    ADD_FAILURE() << name;
    return fs_stat_sysctls[0];
}

} // namespace

// file-nr prints allocated, 0 and the maximum; file-max takes values up to 2147483647; nr_open
// stays within 32 .. 1073741792.
TEST_F(file_table, file_sysctls)
{
    const ctl_table &nr = entry("file-nr"), &max = entry("file-max"), &open = entry("nr_open");
    EXPECT_EQ(nr.mode, 0444);
    EXPECT_EQ(max.mode, 0644);
    EXPECT_EQ(open.mode, 0644);
    sysio r = sysctl_read(nr);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.text, std::to_string(get_nr_files()) + "\t0\t" + std::to_string(get_max_files()) + "\n");
    unsigned long saved = files_stat.max_files;
    EXPECT_EQ(sysctl_write(max, "2147483647"), 0);
    EXPECT_EQ(files_stat.max_files, 2147483647UL);
    EXPECT_EQ(sysctl_write(max, "2147483648"), -EINVAL);
    files_stat.max_files = saved;
    EXPECT_EQ(sysctl_read(open).text, "1048576\n");
    EXPECT_EQ(sysctl_write(open, "31"), -EINVAL);
    EXPECT_EQ(sysctl_write(open, "1073741793"), -EINVAL);
    EXPECT_EQ(sysctl_write(open, "32"), 0);
    EXPECT_EQ(sysctl_nr_open, 32u);
    EXPECT_EQ(sysctl_write(open, "1073741792"), 0);
    sysctl_nr_open = 1048576;
}
