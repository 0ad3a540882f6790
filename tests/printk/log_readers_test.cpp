// The kernel log's readers on the booted kernel: the syslog actions with their argument checks
// and permissions, the destructive read's partial records, read-all and the clear mark, the
// unread size, /proc/kmsg, the kmsg device's file operations (on a test character device of a
// ramfs node), the write policy's sysctl and the dump handlers with their iterator.
#include "../fs/dirops_env.h"

#include <tests/shared/printk_capture.h>

#include <kernel/printk/internal.h>
#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/cred.h>
#include <vorel/kmsg_dump.h>
#include <vorel/printk.h>
#include <vorel/ramfs.h>
#include <vorel/reboot.h>
#include <vorel/syslog.h>
#include <vorel/sysctl.h>

#include "../../fs/proc/internal.h"

namespace vorel {
int proc_kmsg_init();
extern unsigned devkmsg_log;
extern char devkmsg_log_str[];
int devkmsg_sysctl_set_loglvl(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
} // namespace vorel

using namespace vorel;
using namespace dirops_test;

namespace {

struct log_readers : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        static bool made = false;
        if (!made) {
            made = true;
            EXPECT_EQ(proc_kmsg_init(), 0);
        }
    }
};

// Log state every test starts from: no time stamps, the syslog reader and the clear mark at the
// end of the log.
struct quiet_log {
    bool saved_time = printk_time;
    int saved_levels[4];
    quiet_log()
    {
        ::memcpy(saved_levels, console_printk, sizeof(saved_levels));
        printk_time = false;
        syslog_seq = prb_next_seq(prb);
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
    }
    ~quiet_log()
    {
        printk_time = saved_time;
        ::memcpy(console_printk, saved_levels, sizeof(saved_levels));
        dmesg_restrict = 0;
    }
};

char *ubuf(size_t n) { return static_cast<char *>(test_user::place(nullptr, n)); }

// A syslog action into a fresh user buffer of len bytes: the result, and the bytes returned.
std::string klog(int type, int len, int *result, int source = SYSLOG_FROM_READER)
{
    char *b = ubuf(size_t(len > 0 ? len : 1));
    *result = do_syslog(type, b, len, source);
    return *result > 0 ? test_user::read(b, size_t(*result)) : "";
}

// Runs body without any capability (uid 1000), then with the initial credentials again.
template <typename F> void unprivileged(F body)
{
    cred *n = prepare_creds();
    n->uid = n->euid = n->suid = n->fsuid = 1000;
    n->cap_effective = n->cap_permitted = n->cap_inheritable = n->cap_ambient = 0;
    const cred *old = get_cred(current->cred);
    commit_creds(n);
    body();
    commit_creds(const_cast<cred *>(old));
}

} // namespace

TEST_F(log_readers, syslog_argument_checks_and_the_console_level_actions)
{
    dirops_test::run([] {
        quiet_log q;
        struct call_case {
            int type;
            bool null_buf;
            int len;
            int want;
        };
        static constexpr call_case cases[] = {
            {SYSLOG_ACTION_CLOSE, true, 0, 0},      {SYSLOG_ACTION_OPEN, true, 0, 0},
            {SYSLOG_ACTION_READ, true, 10, -EINVAL}, {SYSLOG_ACTION_READ, false, -1, -EINVAL},
            {SYSLOG_ACTION_READ, false, 0, 0},       {SYSLOG_ACTION_READ_ALL, true, 10, -EINVAL},
            {SYSLOG_ACTION_READ_ALL, false, -5, -EINVAL}, {SYSLOG_ACTION_READ_ALL, false, 0, 0},
            {SYSLOG_ACTION_READ_CLEAR, true, 10, -EINVAL}, {SYSLOG_ACTION_CONSOLE_LEVEL, true, 0, -EINVAL},
            {SYSLOG_ACTION_CONSOLE_LEVEL, true, 9, -EINVAL}, {11, true, 0, -EINVAL},
            {-1, true, 0, -EINVAL},                  {1000, false, 16, -EINVAL},
        };
        for (auto &c : cases) {
            char *b = c.null_buf ? nullptr : ubuf(16);
            EXPECT_EQ(do_syslog(c.type, b, c.len, SYSLOG_FROM_READER), c.want) << c.type << " " << c.len;
        }
        // A buffer outside user space.
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, reinterpret_cast<char *>(0xc0001000), 64, SYSLOG_FROM_READER),
                  -EFAULT);
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), int(log_buf_len_get()));

        // Console off twice, then on: the level from before the first "off".
        minimum_console_level = 1;
        console_level = 6;
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
        EXPECT_EQ(console_level, 1);
        console_level = 3;
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
        EXPECT_EQ(console_level, 6);
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
        EXPECT_EQ(console_level, 6) << "nothing remembered any more";
        // Level 1 with a minimum of 1; a level under the minimum is raised to it.
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, SYSLOG_FROM_READER), 0);
        EXPECT_EQ(console_level, 1);
        minimum_console_level = 4;
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 2, SYSLOG_FROM_READER), 0);
        EXPECT_EQ(console_level, 4);
    });
}

TEST_F(log_readers, unprivileged_callers_may_read_all_and_ask_the_size_only)
{
    dirops_test::run([] {
        quiet_log q;
        printk(KERN_INFO "visible\n");
        unprivileged([] {
            int r = 0;
            for (int type : {SYSLOG_ACTION_READ, SYSLOG_ACTION_READ_CLEAR, SYSLOG_ACTION_CLEAR,
                             SYSLOG_ACTION_CONSOLE_OFF, SYSLOG_ACTION_CONSOLE_ON, SYSLOG_ACTION_CONSOLE_LEVEL,
                             SYSLOG_ACTION_SIZE_UNREAD, SYSLOG_ACTION_OPEN, SYSLOG_ACTION_CLOSE}) {
                klog(type, 64, &r);
                EXPECT_EQ(r, -EPERM) << type;
            }
            EXPECT_EQ(klog(SYSLOG_ACTION_READ_ALL, 64, &r), "<6>visible\n");
            EXPECT_GT(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), 0);
            // From /proc/kmsg only the open is checked (the file was opened with it).
            EXPECT_EQ(do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -EPERM);
            EXPECT_GE(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 0);
            // dmesg_restrict closes the rest.
            dmesg_restrict = 1;
            klog(SYSLOG_ACTION_READ_ALL, 64, &r);
            EXPECT_EQ(r, -EPERM);
            EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
            dmesg_restrict = 0;
        });
        dmesg_restrict = 1;
        int r = 0;
        EXPECT_EQ(klog(SYSLOG_ACTION_READ_ALL, 64, &r), "<6>visible\n") << "with the capability";
    });
}

TEST_F(log_readers, destructive_read_returns_a_long_line_in_parts_and_counts_what_is_unread)
{
    dirops_test::run([] {
        quiet_log q;
        printk(KERN_INFO "abcdefghijklmnopqrstuvwxyz\n");
        printk(KERN_ERR "second\n");
        const std::string first = "<6>abcdefghijklmnopqrstuvwxyz\n", second = "<3>second\n";
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), int(first.size() + second.size()));
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2) << "records for the file";
        int r = 0;
        EXPECT_EQ(klog(SYSLOG_ACTION_READ, 10, &r), first.substr(0, 10));
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER),
                  int(first.size() - 10 + second.size()));
        // The rest of the first record; the second does not fit behind it.
        EXPECT_EQ(klog(SYSLOG_ACTION_READ, int(first.size() - 10 + 3), &r), first.substr(10));
        EXPECT_EQ(klog(SYSLOG_ACTION_READ, 100, &r), second);
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);
        // A copy that faults returns -EFAULT and consumes nothing.
        printk(KERN_INFO "third\n");
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, static_cast<char *>(test_user::unmapped()), 64, SYSLOG_FROM_READER),
                  -EFAULT);
    });
}

TEST_F(log_readers, read_all_returns_the_newest_that_fit_and_the_clear_mark_loses_and_repeats_nothing)
{
    dirops_test::run([] {
        quiet_log q;
        printk(KERN_INFO "one\n");
        printk(KERN_INFO "two\n");
        printk(KERN_INFO "three\n");
        int r = 0;
        // 7 + 7 + 9 bytes: 16 bytes hold the newest two.
        EXPECT_EQ(klog(SYSLOG_ACTION_READ_ALL, 16, &r), "<6>two\n<6>three\n");
        EXPECT_EQ(klog(SYSLOG_ACTION_READ_ALL, 100, &r), "<6>one\n<6>two\n<6>three\n") << "not destructive";

        // The copy stops at the first record that does not fit; its number is what a clear keeps.
        u64 one = latched_seq_read_nolock(&clear_seq);
        char text[PRINTK_MESSAGE_MAX];
        int len = 0;
        char *b = ubuf(64);
        EXPECT_EQ(syslog_copy_records(one, b, 14, false, text, &len), one + 2);
        EXPECT_EQ(len, 14);
        EXPECT_EQ(test_user::read(b, 14), "<6>one\n<6>two\n");

        // Read and clear, then read all: nothing shown twice, and a new record alone.
        EXPECT_EQ(klog(SYSLOG_ACTION_READ_CLEAR, 100, &r), "<6>one\n<6>two\n<6>three\n");
        EXPECT_EQ(klog(SYSLOG_ACTION_READ_ALL, 100, &r), "");
        EXPECT_EQ(r, 0);
        printk(KERN_INFO "four\n");
        EXPECT_EQ(klog(SYSLOG_ACTION_READ_ALL, 100, &r), "<6>four\n");
        // A clear empties what read-all shows; the destructive reader is not affected.
        EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
        EXPECT_EQ(klog(SYSLOG_ACTION_READ_ALL, 100, &r), "");
        EXPECT_EQ(klog(SYSLOG_ACTION_READ, 100, &r), "<6>one\n<6>two\n<6>three\n<6>four\n");
    });
}

TEST_F(log_readers, proc_kmsg_reads_destructively_and_polls_the_unread_records)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        quiet_log q;
        struct file *f = filp_open("kmsg", O_RDONLY | O_NONBLOCK, 0);
        ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        char *b = ubuf(256);
        EXPECT_EQ(vfs_read(f, b, 256, &f->f_pos), -EAGAIN);
        EXPECT_EQ(vfs_poll(f, nullptr), 0u);
        printk(KERN_WARNING "kmsg line\n");
        EXPECT_EQ(vfs_poll(f, nullptr), 0x41u);
        EXPECT_EQ(vfs_read(f, b, 256, &f->f_pos), 13);
        EXPECT_EQ(test_user::read(b, 13), "<4>kmsg line\n");
        EXPECT_EQ(vfs_poll(f, nullptr), 0u);
        fput(f);
        task_work_run();
        flush_delayed_fput();
    });
}

namespace {

constexpr unsigned TEST_KMSG_MAJOR = 250, TEST_KMSG_MINOR = 11;

// A character device with the kmsg operations at a test number, and its node "kmsg" in a
// ramfs that is the test's root.
struct kmsg_node {
    tree t{&ramfs_fs_type};
    kmsg_node()
    {
        static bool registered = false;
        if (!registered) {
            registered = true;
            EXPECT_EQ(__register_chrdev(TEST_KMSG_MAJOR, TEST_KMSG_MINOR, 1, "testkmsg", &kmsg_fops), 0);
        }
        EXPECT_EQ(sc(sys_mknod, ua("kmsg"), S_IFCHR | 0644, (TEST_KMSG_MAJOR << 8) | TEST_KMSG_MINOR), 0);
    }
};

struct open_file {
    struct file *f;
    open_file(const char *path, int flags) : f(filp_open(path, flags, 0)) {}
    ~open_file()
    {
        if (!IS_ERR(f)) {
            fput(f);
            task_work_run();
            flush_delayed_fput();
        }
    }
    bool ok() const { return !IS_ERR(f); }
    long err() const { return PTR_ERR(f); }
    // One read of count bytes: the bytes, or "error N".
    std::string read(size_t count)
    {
        char *b = ubuf(count);
        vorel::ssize_t n = vfs_read(f, b, count, &f->f_pos);
        return n < 0 ? "error " + std::to_string(n) : test_user::read(b, size_t(n));
    }
    vorel::ssize_t write(const std::string &s)
    {
        char *b = ubuf(s.size() + 1);
        test_user::write(b, s.data(), s.size());
        return vfs_write(f, b, s.size(), &f->f_pos);
    }
};

// The extended form's header fields and text: "PRI,SEQ,USEC,FLAG;TEXT".
struct ext_record {
    unsigned pri;
    u64 seq;
    std::string text;
};
ext_record parse_ext(const std::string &s)
{
    ext_record r = {~0u, 0, ""};
    unsigned long long seq = 0, usec = 0;
    char flag = 0;
    int n = 0;
    if (sscanf(s.c_str(), "%u,%llu,%llu,%c;%n", &r.pri, &seq, &usec, &flag, &n) == 4)
        r.text = s.substr(size_t(n));
    r.seq = seq;
    return r;
}

} // namespace

TEST_F(log_readers, kmsg_device_writes_take_the_priority_prefix_and_reads_give_one_record_each)
{
    dirops_test::run([] {
        kmsg_node node;
        quiet_log q;
        unsigned saved_policy = devkmsg_log;
        devkmsg_log = 1; // "on": no rate limit in this test
        open_file w("kmsg", O_WRONLY);
        ASSERT_TRUE(w.ok()) << w.err();
        open_file r("kmsg", O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(r.ok()) << r.err();
        EXPECT_EQ(vfs_llseek(r.f, 0, SEEK_END), 0);
        EXPECT_EQ(r.read(256), "error " + std::to_string(-EAGAIN));
        EXPECT_EQ(vfs_poll(r.f, nullptr), 0u);

        struct write_case {
            const char *in;
            unsigned pri; // facility << 3 | level
            const char *text;
        };
        const write_case cases[] = {
            {"<14>hello", (1u << 3) | 6, "hello\n"},
            {"<3>x", (1u << 3) | 3, "x\n"},
            {"<abc", (1u << 3) | unsigned(default_msg_level), "<abc\n"},
            {"<27>err", (3u << 3) | 3, "err\n"},
            {"plain", (1u << 3) | unsigned(default_msg_level), "plain\n"},
        };
        // A text without a newline stays open for a continuation until the next record
        // closes it: the writes are read back once the last is closed.
        for (auto &c : cases)
            EXPECT_EQ(w.write(c.in), vorel::ssize_t(::strlen(c.in))) << c.in;
        printk(KERN_INFO "closing\n");
        EXPECT_EQ(vfs_poll(r.f, nullptr), 0x41u);
        for (auto &c : cases) {
            ext_record e = parse_ext(r.read(1024));
            EXPECT_EQ(e.pri, c.pri) << c.in;
            EXPECT_EQ(e.text, c.text) << c.in;
        }
        EXPECT_EQ(parse_ext(r.read(1024)).text, "closing\n");
        EXPECT_EQ(w.write(std::string(1025, 'a')), -EINVAL);

        // A read smaller than the record: -EINVAL, and the record is gone for this reader.
        printk(KERN_INFO "long enough record\n");
        printk(KERN_INFO "next\n");
        EXPECT_EQ(r.read(8), "error " + std::to_string(-EINVAL));
        EXPECT_EQ(parse_ext(r.read(1024)).text, "next\n");

        // Seeks: only offset 0; the start, the clear mark and the end.
        EXPECT_EQ(vfs_llseek(r.f, 1, SEEK_SET), -ESPIPE);
        EXPECT_EQ(vfs_llseek(r.f, 0, 1), -EINVAL);
        EXPECT_EQ(vfs_llseek(r.f, 0, SEEK_DATA), 0);
        EXPECT_EQ(parse_ext(r.read(1024)).text, "hello\n") << "the first record after the clear";
        EXPECT_EQ(vfs_llseek(r.f, 0, SEEK_SET), 0);
        EXPECT_EQ(parse_ext(r.read(1024)).seq, prb_first_valid_seq(prb));
        devkmsg_log = saved_policy;
    });
}

TEST_F(log_readers, kmsg_reader_behind_the_ring_gets_epipe_once_then_the_oldest_record)
{
    dirops_test::run([] {
        kmsg_node node;
        quiet_log q;
        open_file r("kmsg", O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(vfs_llseek(r.f, 0, SEEK_END), 0);
        u64 start = prb_next_seq(prb);
        // Far more than the log holds.
        std::string filler(100, 'f');
        for (unsigned i = 0; i < 2 * log_buf_len_get() / 100; i++)
            printk(KERN_DEBUG "%u %s\n", i, filler.c_str());
        ASSERT_GT(prb_first_valid_seq(prb), start);
        EXPECT_EQ(vfs_poll(r.f, nullptr), u32(POLLIN | POLLRDNORM | POLLERR | POLLPRI));
        EXPECT_EQ(r.read(1024), "error " + std::to_string(-EPIPE));
        EXPECT_EQ(parse_ext(r.read(1024)).seq, prb_first_valid_seq(prb));
    });
}

TEST_F(log_readers, kmsg_write_policy_rate_limit_and_the_sysctl)
{
    dirops_test::run([] {
        kmsg_node node;
        quiet_log q;
        unsigned saved_policy = devkmsg_log;
        char saved_str[10];
        ::memcpy(saved_str, devkmsg_log_str, sizeof(saved_str));

        // Rate-limited: ten writes go through, the rest are accepted and dropped, and the
        // release reports them.
        devkmsg_log = 0;
        u64 before = prb_next_seq(prb);
        {
            open_file w("kmsg", O_WRONLY);
            ASSERT_TRUE(w.ok());
            for (int i = 0; i < 12; i++)
                EXPECT_EQ(w.write("<6>burst\n"), 9);
            EXPECT_EQ(prb_next_seq(prb) - before, 10u);
            test_log::clear();
        }
        EXPECT_NE(test_log::plain().find(" output lines suppressed due to ratelimiting"), std::string::npos)
            << test_log::plain();
        EXPECT_NE(test_log::plain().find("printk: "), std::string::npos);

        // "off": writes accepted and ignored by files already open, new opens refused.
        {
            open_file w("kmsg", O_WRONLY);
            ASSERT_TRUE(w.ok());
            devkmsg_log = 2;
            before = prb_next_seq(prb);
            EXPECT_EQ(w.write("<6>ignored\n"), 11);
            EXPECT_EQ(prb_next_seq(prb), before);
            open_file refused("kmsg", O_WRONLY);
            EXPECT_EQ(refused.err(), -EPERM);
        }

        // The sysctl: one keyword and its newline, else -EINVAL with the old policy kept.
        devkmsg_log = 0;
        ::strcpy(devkmsg_log_str, "ratelimit");
        ctl_table table = {.procname = "printk_devkmsg", .data = devkmsg_log_str, .maxlen = 10, .mode = 0644,
                           .proc_handler = devkmsg_sysctl_set_loglvl, .poll = nullptr, .extra1 = nullptr,
                           .extra2 = nullptr};
        struct sysctl_case {
            const char *text;
            int want;
            unsigned policy;
            const char *shown;
        };
        const sysctl_case cases[] = {
            {"on\n", 0, 1, "on"},   {"onx\n", -EINVAL, 1, "on"},     {"off\n", 0, 2, "off"},
            {"bogus\n", -EINVAL, 2, "off"}, {"ratelimit\n", 0, 0, "ratelimit"}, {"on", -EINVAL, 0, "ratelimit"},
        };
        for (auto &c : cases) {
            char buf[16];
            ::strcpy(buf, c.text);
            size_t len = ::strlen(c.text);
            loff_t pos = 0;
            EXPECT_EQ(devkmsg_sysctl_set_loglvl(&table, 1, buf, &len, &pos), c.want) << c.text;
            EXPECT_EQ(devkmsg_log, c.policy) << c.text;
            EXPECT_STREQ(devkmsg_log_str, c.shown) << c.text;
        }
        // Locked by the boot option: no change at all.
        devkmsg_log = 4;
        char buf[8] = "on\n";
        size_t len = 3;
        loff_t pos = 0;
        EXPECT_EQ(devkmsg_sysctl_set_loglvl(&table, 1, buf, &len, &pos), -EINVAL);
        EXPECT_EQ(devkmsg_log, 4u);

        devkmsg_log = saved_policy;
        ::memcpy(devkmsg_log_str, saved_str, sizeof(saved_str));
    });
}

namespace {

struct seen_dump {
    kmsg_dump_reason reason;
    std::string description;
};
std::vector<seen_dump> dumps_seen;
void record_dump(log_dumper *, kmsg_dump_detail *d)
{
    dumps_seen.push_back({d->reason, d->description ? d->description : "(none)"});
}

} // namespace

TEST_F(log_readers, dump_handlers_register_once_and_get_the_reasons_their_limit_admits)
{
    log_dumper none = {.list = {}, .dump = nullptr, .reason_limit = KMSG_DUMP_UNDEF, .registered = false};
    EXPECT_EQ(kmsg_dump_register(&none), -EINVAL);
    log_dumper d = {.list = {}, .dump = record_dump, .reason_limit = KMSG_DUMP_UNDEF, .registered = false};
    ASSERT_EQ(kmsg_dump_register(&d), 0);
    EXPECT_EQ(kmsg_dump_register(&d), -EBUSY);

    // The default limit: panics and oopses only, every reason with "printk.always_kmsg_dump".
    dumps_seen.clear();
    for (auto reason : {KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_EMERG, KMSG_DUMP_SHUTDOWN})
        kmsg_dump_desc(reason, reason == KMSG_DUMP_PANIC ? "why" : nullptr);
    ASSERT_EQ(dumps_seen.size(), 2u);
    EXPECT_EQ(dumps_seen[0].reason, KMSG_DUMP_PANIC);
    EXPECT_EQ(dumps_seen[0].description, "why");
    EXPECT_EQ(dumps_seen[1].reason, KMSG_DUMP_OOPS);
    always_kmsg_dump = true;
    dumps_seen.clear();
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    kmsg_dump(KMSG_DUMP_MAX);
    always_kmsg_dump = false;
    EXPECT_EQ(dumps_seen.size(), 2u);

    EXPECT_EQ(kmsg_dump_unregister(&d), 0);
    EXPECT_EQ(kmsg_dump_unregister(&d), -EINVAL);
    dumps_seen.clear();
    kmsg_dump(KMSG_DUMP_PANIC);
    EXPECT_TRUE(dumps_seen.empty());

    struct name_case {
        int reason;
        const char *name;
    };
    for (auto c : {name_case{1, "Panic"}, name_case{2, "Oops"}, name_case{3, "Emergency"}, name_case{4, "Shutdown"},
                   name_case{0, "Unknown"}, name_case{5, "Unknown"}, name_case{99, "Unknown"}})
        EXPECT_STREQ(kmsg_dump_reason_str(kmsg_dump_reason(c.reason)), c.name);
}

TEST_F(log_readers, dump_iterator_returns_lines_oldest_first_and_buffers_newest_block_first)
{
    dirops_test::run([] {
        quiet_log q;
        for (int i = 0; i < 5; i++)
            printk(KERN_INFO "line%d\n", i);
        log_dump_iter it;
        kmsg_dump_rewind(&it);
        char line[64];
        size_t len = 0;
        ASSERT_TRUE(kmsg_dump_get_line(&it, true, line, sizeof(line), &len));
        EXPECT_EQ(std::string(line, len), "<6>line0\n");
        ASSERT_TRUE(kmsg_dump_get_line(&it, false, nullptr, 0, &len));
        EXPECT_EQ(len, 6u) << "the size of \"line1\\n\"";

        // 20 bytes hold two 9-byte records and the terminator: the newest block first.
        kmsg_dump_rewind(&it);
        char buf[20];
        std::vector<std::string> blocks;
        while (kmsg_dump_get_buffer(&it, true, buf, sizeof(buf), &len))
            blocks.emplace_back(buf, len);
        EXPECT_EQ(blocks, (std::vector<std::string>{"<6>line3\n<6>line4\n", "<6>line1\n<6>line2\n", "<6>line0\n"}));
        EXPECT_FALSE(kmsg_dump_get_buffer(&it, true, nullptr, 20, &len));
        EXPECT_FALSE(kmsg_dump_get_buffer(&it, true, buf, 0, &len));
    });
}
