// The sysctl tree and /proc/sys on the booted kernel: the table checks, shared and vanishing
// directories, duplicates, mount points, the listing order, sets of other namespaces with their
// links, the buffer rules of reads and writes, permissions and attributes, poll, unregistration
// while a reader is inside a handler, and the command-line settings.  Each test mounts a proc
// instance as the root of a namespace of its own (so "/sys/..." is /proc/sys) and registers
// its tables under names of its own.
#include "../fs/dirops_env.h"

#include <tests/shared/test_kthread.h>
#include <vorel/init.h>
#include <vorel/pid_namespace.h>
#include <vorel/workqueue.h>
#include <vorel/poll.h>
#include <vorel/proc_fs.h>
#include <vorel/read_write.h>
#include <vorel/sysctl.h>

#include "../../fs/proc/internal.h"

using namespace vorel;
using namespace dirops_test;

namespace {

struct proc_sys : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

void close_file(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

std::string log_text() { return test_log::plain(); }

bool list_actor(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned);
struct lister {
    dir_context ctx;
    std::vector<std::string> seen;
};
bool list_actor(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    container_of(ctx, lister, ctx)->seen.emplace_back(name, size_t(len));
    return true;
}
std::vector<std::string> list_dir(const char *path)
{
    struct file *f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return {"error " + std::to_string(PTR_ERR(f))};
    lister l{{list_actor, 0, 1 << 20, 0}, {}};
    iterate_dir(f, &l.ctx);
    close_file(f);
    return l.seen;
}

// The text of a file, or "error N".
std::string read_text(const char *path)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    char buf[256] = {};
    loff_t pos = 0;
    vorel::ssize_t n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
    close_file(f);
    if (n < 0)
        return "error " + std::to_string(n);
    return std::string(buf, size_t(n));
}

// The result of writing text at position 0.
long write_text(const char *path, const std::string &text)
{
    struct file *f = filp_open(path, O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    vorel::ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
    close_file(f);
    return n;
}

int value_a = 1, value_b = 2, value_c = 3;
u8 value_u8 = 0;
unsigned value_u = 0;
const unsigned big_256 = 256;

ctl_table int_entry(const char *name, int *data, u16 mode = 0644)
{
    return {.procname = name, .data = data, .maxlen = sizeof(int), .mode = mode, .proc_handler = proc_dointvec};
}

// What a recording handler saw.
struct seen_call {
    std::string text;
    size_t len = 0;
    bool terminated = false;
    int calls = 0;
};
seen_call seen;
int recording_handler(const ctl_table *, int write, void *buffer, size_t *lenp, loff_t *)
{
    seen.calls++;
    if (write) {
        seen.len = *lenp;
        seen.text.assign(static_cast<const char *>(buffer), *lenp);
        seen.terminated = static_cast<const char *>(buffer)[*lenp] == '\0';
    } else {
        *lenp = 0;
    }
    return 0;
}

} // namespace

// Every entry a table check refuses is logged with its path, name and reason, and the table
// registers nothing at all (its good entry included).
TEST_F(proc_sys, table_checks_refuse_the_whole_table)
{
    struct check_case {
        ctl_table entry;
        const char *message;
    } cases[] = {
        {{.procname = nullptr, .data = &value_a, .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec},
         " procname is null"},
        {{.procname = "nodata", .data = nullptr, .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec},
         "ptest/nodata No data"},
        {{.procname = "nomaxlen", .data = &value_a, .maxlen = 0, .mode = 0644, .proc_handler = proc_dointvec},
         "ptest/nomaxlen No maxlen"},
        {{.procname = "u8wide", .data = &value_u8, .maxlen = 4, .mode = 0644, .proc_handler = proc_dou8vec_minmax},
         "ptest/u8wide array not allowed"},
        {{.procname = "u8big", .data = &value_u8, .maxlen = 1, .mode = 0644, .proc_handler = proc_dou8vec_minmax,
          .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = const_cast<unsigned *>(&big_256)},
         "ptest/u8big range value too large for proc_dou8vec_minmax"},
        {{.procname = "uintwide", .data = &value_u, .maxlen = 8, .mode = 0644, .proc_handler = proc_douintvec},
         "ptest/uintwide array not allowed"},
        {{.procname = "nohandler", .data = &value_a, .maxlen = 4, .mode = 0644, .proc_handler = nullptr},
         "ptest/nohandler No proc_handler"},
        {{.procname = "exec", .data = &value_a, .maxlen = 4, .mode = 0755, .proc_handler = proc_dointvec},
         "ptest/exec bogus .mode 0755"},
    };
    dirops_test::run([&] {
        tree t(&proc_fs_type);
        for (auto &c : cases) {
            test_log::clear();
            ctl_table table[2] = {int_entry("good", &value_a), c.entry};
            EXPECT_EQ(register_sysctl("ptest", table), nullptr) << c.message;
            std::string log = log_text();
            EXPECT_NE(log.find("sysctl table check failed: "), std::string::npos) << log;
            EXPECT_NE(log.find(std::string(c.message) + "\n"), std::string::npos) << c.message << "\n" << log;
            EXPECT_EQ(read_text("/sys/ptest/good"), "error -2") << c.message;
            EXPECT_EQ(list_dir("/sys/ptest"), std::vector<std::string>{"error -2"});
        }
        // The checked handlers accept their own shapes.
        ctl_table fine[] = {
            {.procname = "u8", .data = &value_u8, .maxlen = 1, .mode = 0644, .proc_handler = proc_dou8vec_minmax,
             .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE_HUNDRED},
            {.procname = "u", .data = &value_u, .maxlen = 4, .mode = 0600, .proc_handler = proc_douintvec},
        };
        ctl_table_header *h = register_sysctl("ptest", fine);
        ASSERT_NE(h, nullptr);
        unregister_sysctl_table(h);
    });
}

// Two tables under a/b share the directories, which go with the last of them; a duplicate
// name is refused and leaves the first table whole; nothing registers inside a mount point;
// a listing is in name order with a prefix first.
TEST_F(proc_sys, directories_duplicates_mount_points_and_order)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        ctl_table first[] = {int_entry("x", &value_a)};
        ctl_table second[] = {int_entry("y", &value_b)};
        ctl_table_header *h1 = register_sysctl("ptest_a/b", first);
        ctl_table_header *h2 = register_sysctl("/ptest_a//b/", second);
        ASSERT_TRUE(h1 && h2);
        EXPECT_EQ(h1->parent, h2->parent);
        EXPECT_EQ(list_dir("/sys/ptest_a/b"), (std::vector<std::string>{".", "..", "x", "y"}));
        EXPECT_EQ(read_text("/sys/ptest_a/b/x"), "1\n");

        test_log::clear();
        ctl_table dup[] = {int_entry("z", &value_c), int_entry("x", &value_c)};
        EXPECT_EQ(register_sysctl("ptest_a/b", dup), nullptr);
        EXPECT_NE(log_text().find("sysctl duplicate entry: /ptest_a/b/x\n"), std::string::npos) << log_text();
        EXPECT_EQ(list_dir("/sys/ptest_a/b"), (std::vector<std::string>{".", "..", "x", "y"}));
        EXPECT_EQ(read_text("/sys/ptest_a/b/x"), "1\n");

        unregister_sysctl_table(h1);
        EXPECT_EQ(list_dir("/sys/ptest_a/b"), (std::vector<std::string>{".", "..", "y"}));
        unregister_sysctl_table(h2);
        EXPECT_EQ(list_dir("/sys/ptest_a"), std::vector<std::string>{"error -2"});
        unregister_sysctl_table(nullptr);

        // A mount point stays empty.
        ctl_table_header *mp = register_sysctl_mount_point("ptest_mp");
        ASSERT_NE(mp, nullptr);
        test_log::clear();
        EXPECT_EQ(register_sysctl("ptest_mp", first), nullptr);
        EXPECT_EQ(register_sysctl("ptest_mp/sub", first), nullptr);
        EXPECT_NE(log_text().find("sysctl could not get directory: /ptest_mp/sub -30\n"), std::string::npos)
            << log_text();
        EXPECT_EQ(list_dir("/sys/ptest_mp"), (std::vector<std::string>{".", ".."}));
        unregister_sysctl_table(mp);
        // A mount point needs an empty directory.
        ctl_table_header *h3 = register_sysctl("ptest_mp", first);
        ASSERT_NE(h3, nullptr);
        EXPECT_EQ(register_sysctl_mount_point("ptest_mp"), nullptr);
        unregister_sysctl_table(h3);
        // A file in the way of a directory.
        ctl_table_header *h4 = register_sysctl("ptest_f", first);
        test_log::clear();
        EXPECT_EQ(register_sysctl("ptest_f/x/deeper", second), nullptr);
        EXPECT_NE(log_text().find("sysctl could not get directory: /ptest_f/x -20\n"), std::string::npos)
            << log_text();
        unregister_sysctl_table(h4);

        ctl_table order[] = {int_entry("b", &value_a), int_entry("ab", &value_a), int_entry("a", &value_a),
                             int_entry("aa", &value_a), int_entry("B", &value_a)};
        ctl_table_header *h5 = register_sysctl("ptest_order", order);
        ASSERT_NE(h5, nullptr);
        EXPECT_EQ(list_dir("/sys/ptest_order"), (std::vector<std::string>{".", "..", "B", "a", "aa", "ab", "b"}));
        unregister_sysctl_table(h5);
    });
}

namespace {

// Two sets of a test root: the root's lookup picks the one named by current_set; a set is seen
// while its flag says so.
sysctl_root test_root;
sysctl_set set_one, set_two;
sysctl_set *current_set;
bool one_seen = true;
sysctl_set *test_lookup(sysctl_root *) { return current_set; }
int test_is_seen(sysctl_set *set) { return set == &set_one ? one_seen : 1; }

} // namespace

// Entries of a set show in the common tree through links; a link leads to the entry of the
// caller's set; a set that is not seen hides its entries from a cached name while the links
// stay; retiring a set that still holds entries warns.
TEST_F(proc_sys, sets_and_links)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        test_root.lookup = test_lookup;
        setup_sysctl_set(&test_root.default_set, &test_root, nullptr);
        setup_sysctl_set(&set_one, &test_root, test_is_seen);
        setup_sysctl_set(&set_two, &test_root, test_is_seen);
        ctl_table one[] = {int_entry("v", &value_a)};
        ctl_table two[] = {int_entry("v", &value_b)};
        // The common directory the sets' links go into.
        ctl_table_header *common = register_sysctl_sz("ptest_ns", one, 0);
        ASSERT_NE(common, nullptr);
        ctl_table_header *h1 = __register_sysctl_table(&set_one, "ptest_ns", one, 1);
        ctl_table_header *h2 = __register_sysctl_table(&set_two, "ptest_ns", two, 1);
        ASSERT_TRUE(h1 && h2);

        current_set = &set_one;
        EXPECT_EQ(list_dir("/sys/ptest_ns"), (std::vector<std::string>{".", "..", "v"}));
        EXPECT_EQ(read_text("/sys/ptest_ns/v"), "1\n");
        // The cached name belongs to set one; a caller of set two whose view hides set one
        // gets its own entry.
        current_set = &set_two;
        one_seen = false;
        EXPECT_EQ(read_text("/sys/ptest_ns/v"), "2\n");
        EXPECT_EQ(list_dir("/sys/ptest_ns"), (std::vector<std::string>{".", "..", "v"}));
        one_seen = true;

        // Both sets lean on the same links: they stay until the last set's table goes.
        unregister_sysctl_table(h2);
        current_set = &set_one;
        EXPECT_EQ(list_dir("/sys/ptest_ns"), (std::vector<std::string>{".", "..", "v"}));
        // A link whose set has no such entry is left out of a listing.
        current_set = &set_two;
        EXPECT_EQ(list_dir("/sys/ptest_ns"), (std::vector<std::string>{".", ".."}));

        warn_capture w;
        retire_sysctl_set(&set_one);
        EXPECT_EQ(w.traps, 1);
        unregister_sysctl_table(h1);
        EXPECT_EQ(list_dir("/sys/ptest_ns"), (std::vector<std::string>{".", ".."}));
        unregister_sysctl_table(common);
        EXPECT_EQ(list_dir("/sys/ptest_ns"), std::vector<std::string>{"error -2"});
        warn_capture w2;
        retire_sysctl_set(&set_one);
        retire_sysctl_set(&set_two);
        EXPECT_EQ(w2.traps, 0);
    });
}

// Writes reach the handler as NUL-terminated kernel text; the request-size and copy rules;
// permissions hold for root too; attributes other than times are refused.
TEST_F(proc_sys, reading_writing_and_permissions)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        ctl_table table[] = {
            {.procname = "rec", .data = nullptr, .maxlen = 0, .mode = 0644, .proc_handler = recording_handler},
            int_entry("wo", &value_a, 0200),
            int_entry("ro", &value_b, 0444),
        };
        ctl_table_header *h = register_sysctl("ptest_rw", table);
        ASSERT_NE(h, nullptr);

        seen = {};
        EXPECT_EQ(write_text("/sys/ptest_rw/rec", "5"), 1);
        EXPECT_EQ(seen.text, "5");
        EXPECT_EQ(seen.len, 1u);
        EXPECT_TRUE(seen.terminated);

        seen = {};
        std::string big(4194304, '1');
        EXPECT_EQ(write_text("/sys/ptest_rw/rec", big), -ENOMEM);
        big.resize(4194303);
        EXPECT_EQ(write_text("/sys/ptest_rw/rec", big), 4194303);
        EXPECT_EQ(seen.calls, 1);

        // A user buffer that ends after one byte: nothing reaches the handler.
        seen = {};
        long fd = sc(sys_open, ua("/sys/ptest_rw/rec"), O_WRONLY, 0);
        ASSERT_GE(fd, 0);
        void *one = test_user::place("5", 1, true);
        EXPECT_EQ(sc(sys_write, fdarg(int(fd)), reinterpret_cast<unsigned long>(one), 2), -EFAULT);
        EXPECT_EQ(seen.calls, 0);
        EXPECT_EQ(sc(sys_write, fdarg(int(fd)), reinterpret_cast<unsigned long>(one), 1), 1);
        EXPECT_EQ(sc(sys_close, fdarg(int(fd))), 0);

        // Root's bits are the owner bits: a write-only entry cannot be read by anyone.
        ASSERT_EQ(current_euid(), GLOBAL_ROOT_UID);
        EXPECT_EQ(read_text("/sys/ptest_rw/wo"), "error -13");
        EXPECT_EQ(write_text("/sys/ptest_rw/wo", "7"), 1);
        EXPECT_EQ(value_a, 7);
        EXPECT_EQ(write_text("/sys/ptest_rw/ro", "9"), -EACCES);
        EXPECT_EQ(value_b, 2);

        path p;
        ASSERT_EQ(kern_path("/sys/ptest_rw/ro", 0, &p), 0);
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, p.dentry->d_inode, PERM_EXEC), -EACCES);
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, p.dentry->d_inode, PERM_READ), 0);
        stat_attrs st = {};
        EXPECT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
        EXPECT_EQ(st.mode, S_IFREG | 0444);
        EXPECT_EQ(st.uid, GLOBAL_ROOT_UID);
        path_put(&p);
        EXPECT_EQ(sc(sys_chmod, ua("/sys/ptest_rw/ro"), 0666), -EPERM);
        EXPECT_EQ(sc(sys_chown, ua("/sys/ptest_rw/ro"), 1, 1), -EPERM);
        EXPECT_EQ(sc(sys_chmod, ua("/sys/ptest_rw"), 0777), -EPERM);

        // The top directory is readable and searchable, never writable.
        ASSERT_EQ(kern_path("/sys", 0, &p), 0);
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, p.dentry->d_inode, PERM_WRITE), -EACCES);
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, p.dentry->d_inode, PERM_READ | PERM_EXEC), 0);
        path_put(&p);
        unregister_sysctl_table(h);
    });
}

namespace {

DEFINE_CTL_TABLE_POLL(test_poll);
int polled_value;

// A handler that waits at a gate while a test looks at the tree.
completion handler_entered, handler_gate;
int gated_handler(const ctl_table *, int, void *, size_t *lenp, loff_t *)
{
    complete(&handler_entered);
    wait_for_completion(&handler_gate);
    *lenp = 0;
    return 0;
}
ctl_table gated_table[] = {
    {.procname = "gate", .data = nullptr, .maxlen = 0, .mode = 0644, .proc_handler = gated_handler},
};
int gate_reader(void *)
{
    read_text("/sys/ptest_gate/gate");
    do_exit(0);
}
ctl_table_header *gate_header;
std::atomic<bool> unregistered;
int gate_unregisterer(void *)
{
    unregister_sysctl_table(gate_header);
    unregistered = true;
    do_exit(0);
}

} // namespace

// Poll reports a change once per notification; an entry without a poll record is always ready;
// a file of a table that went reports error and hang-up.
TEST_F(proc_sys, poll_and_unregistration_while_a_reader_is_inside)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        ctl_table table[] = {
            {.procname = "polled", .data = &polled_value, .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec,
             .poll = &test_poll},
            int_entry("plain", &value_c),
        };
        ctl_table_header *h = register_sysctl("ptest_poll", table);
        ASSERT_NE(h, nullptr);
        struct file *plain = filp_open("/sys/ptest_poll/plain", O_RDONLY, 0);
        struct file *polled = filp_open("/sys/ptest_poll/polled", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(plain) || IS_ERR(polled));
        EXPECT_EQ(vfs_poll(plain, nullptr), 0x145u);
        EXPECT_EQ(vfs_poll(polled, nullptr), 0x145u);
        proc_sys_poll_notify(&test_poll);
        proc_sys_poll_notify(nullptr);
        EXPECT_EQ(vfs_poll(polled, nullptr), 0x4bu);
        EXPECT_EQ(vfs_poll(polled, nullptr), 0x145u);
        unregister_sysctl_table(h);
        EXPECT_EQ(vfs_poll(polled, nullptr), 0x18u);
        loff_t pos = 0;
        char buf[8];
        EXPECT_EQ(kernel_read(polled, buf, sizeof(buf), &pos), -ENOENT);
        close_file(plain);
        close_file(polled);

        // A reader inside the handler holds the unregistration; meanwhile the name is gone.
        gate_header = register_sysctl("ptest_gate", gated_table);
        ASSERT_NE(gate_header, nullptr);
        init_completion(&handler_entered);
        init_completion(&handler_gate);
        unregistered = false;
        struct file *f = filp_open("/sys/ptest_gate/gate", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        task_struct *reader = test_kthread(gate_reader, nullptr, true, "gate-reader");
        ASSERT_NE(reader, nullptr);
        wait_for_completion(&handler_entered);
        task_struct *remover = test_kthread(gate_unregisterer, nullptr, true, "gate-remover");
        ASSERT_NE(remover, nullptr);
        for (int i = 0; i < 2000; i++)
            yield();
        EXPECT_FALSE(unregistered);
        EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ENOENT);
        path p;
        EXPECT_EQ(kern_path("/sys/ptest_gate/gate", 0, &p), -ENOENT);
        complete(&handler_gate);
        for (int i = 0; i < 100000 && !(unregistered && test_kthread_ended(reader)); i++)
            yield();
        EXPECT_TRUE(unregistered);
        put_task_struct(reader);
        put_task_struct(remover);
        close_file(f);
        EXPECT_EQ(list_dir("/sys/ptest_gate"), std::vector<std::string>{"error -2"});
    });
}

namespace {

int foo_value, alias_value;
ctl_table cmdline_table[] = {
    {.procname = "foo", .data = nullptr, .maxlen = 0, .mode = 0644, .proc_handler = recording_handler},
    {.procname = "hung_task_panic", .data = &alias_value, .maxlen = 4, .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    int_entry("ro_entry", &foo_value, 0444),
};

int proc_super_blocks();
int supers_before;

// do_sysctl_args over a command line of the test's own.
std::string apply_command_line(const char *text)
{
    char *saved = saved_cmdline;
    std::string copy(text);
    saved_cmdline = copy.data();
    test_log::clear();
    do_sysctl_args();
    saved_cmdline = saved;
    // The mount's last reference goes with the task's pending work or the delayed release.
    task_work_run();
    for (int i = 0; i < 200 && proc_super_blocks() > supers_before; i++)
        schedule_timeout_uninterruptible(1);
    return log_text();
}

int proc_super_blocks()
{
    int n = 0;
    for (super_block *sb : hlist_entries(&proc_fs_type.fs_supers, &super_block::s_instances)) {
        (void)sb;
        n++;
    }
    return n;
}

} // namespace

// "sysctl." and "sysctl/" parameters and the aliases are written to their files; missing,
// refused and read-only entries are logged and the pass goes on; names stay inside the
// temporary proc mount, which is gone afterwards.
TEST_F(proc_sys, command_line_settings)
{
  dirops_test::run([] {
    ctl_table_header *h = register_sysctl("kernel", cmdline_table);
    ASSERT_NE(h, nullptr);
    int supers = supers_before = proc_super_blocks();
    struct cmdline_case {
        const char *line;
        const char *written;  // what kernel/foo received, or null for nothing
        const char *logged;   // a text the log holds, or null for an empty log
    } cases[] = {
        {"sysctl.kernel.foo=1", "1", nullptr},
        {"sysctl/kernel/foo=1", "1", nullptr},
        {"quiet sysctlkernel.foo=1 sysctl-kernel.foo=1 other=2", nullptr, nullptr},
        {"sysctl.kernel.foo=", nullptr, "Setting sysctl args: `' invalid for parameter `sysctl.kernel.foo'"},
        {"sysctl.kernel.no_such_entry=1",
         nullptr, "Failed to set sysctl parameter 'kernel.no_such_entry=1': parameter not found\n"},
        {"sysctl.kernel.ro_entry=1", nullptr,
         "Failed to set sysctl parameter 'kernel.ro_entry=1': permission denied (read-only?)\n"},
        {"hung_task_panic=abc", nullptr, "Failed to set sysctl parameter 'kernel.hung_task_panic=abc': invalid value\n"},
        // Every '.' becomes '/': no ".." survives, and the walk stays below the mount.
        {"sysctl/../kernel/foo=2", "2", nullptr},
        {"sysctl.kernel..foo=3", "3", nullptr},
        {"sysctl./sys/kernel/foo=4", nullptr, "parameter not found"},
    };
    for (auto &c : cases) {
        seen = {};
        std::string log = apply_command_line(c.line);
        if (c.written) {
            EXPECT_EQ(seen.text, c.written) << c.line;
            EXPECT_EQ(seen.calls, 1) << c.line;
        } else {
            EXPECT_EQ(seen.calls, 0) << c.line;
        }
        if (c.logged)
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.line << "\n" << log;
        else
            EXPECT_EQ(log.find("sysctl parameter"), std::string::npos) << c.line << "\n" << log;
        EXPECT_EQ(proc_super_blocks(), supers) << c.line;
    }
    alias_value = 0;
    apply_command_line("hung_task_panic=1");
    EXPECT_EQ(alias_value, 1);
    EXPECT_TRUE(sysctl_is_alias("hung_task_panic"));
    EXPECT_TRUE(sysctl_is_alias("numa_zonelist_order"));
    EXPECT_FALSE(sysctl_is_alias("sysctl.kernel.foo"));
    EXPECT_FALSE(sysctl_is_alias("hung_task"));
    unregister_sysctl_table(h);
  });
}

// Each pid namespace has its own kernel/pid_max in a set of its own: a reader sees its active
// namespace's value through the common link, bounded to 301..32768; a second namespace leans
// on the same link, which stays when it goes.
TEST_F(proc_sys, pid_max_of_each_pid_namespace)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        // The start-up registers the initial namespace's (an initcall the hosted start-up skips).
        ASSERT_EQ(register_pidns_sysctls(&init_pid_ns), 0);
        int saved = init_pid_ns.pid_max;
        EXPECT_EQ(read_text("/sys/kernel/pid_max"), std::to_string(saved) + "\n");
        EXPECT_EQ(write_text("/sys/kernel/pid_max", "300"), -EINVAL);
        EXPECT_EQ(write_text("/sys/kernel/pid_max", "32769"), -EINVAL);
        EXPECT_EQ(write_text("/sys/kernel/pid_max", "4000"), 4);
        EXPECT_EQ(init_pid_ns.pid_max, 4000);

        pid_namespace *child = create_pid_namespace(&init_user_ns, &init_pid_ns);
        ASSERT_FALSE(IS_ERR(child));
        EXPECT_EQ(child->pid_max, 32768);
        ASSERT_NE(child->sysctls, nullptr);
        auto kernel = list_dir("/sys/kernel");
        EXPECT_EQ(std::count(kernel.begin(), kernel.end(), "pid_max"), 1);
        EXPECT_EQ(read_text("/sys/kernel/pid_max"), "4000\n");
        put_pid_ns(child);
        flush_workqueue(system_wq);
        EXPECT_EQ(read_text("/sys/kernel/pid_max"), "4000\n");

        init_pid_ns.pid_max = saved;
        unregister_pidns_sysctls(&init_pid_ns);
        EXPECT_EQ(read_text("/sys/kernel/pid_max"), "error -2");
    });
}
