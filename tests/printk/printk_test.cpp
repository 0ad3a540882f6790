// Message storage: level and continuation prefixes, open lines and continuations by caller,
// truncation and the record limit, the nesting cap, caller ids, device and forced records,
// suppression, delays, warnings, reader wake-up through interrupt work and the small helpers.
#include "printk_fixture.h"

#include <hosted/clock.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/preempt.h>
#include <vorel/ratelimit.h>

#include <algorithm>

using namespace printk_test;

namespace {

struct prefix_case {
    const char *fmt;
    const char *text;
    int level;
    int flags;
};

// Stored text, level and flags of single terminated messages.
constexpr prefix_case prefix_cases[] = {
    {"\0013abc\n", "abc", 3, LOG_NEWLINE},
    {"abc\n", "abc", 4, LOG_NEWLINE},
    {"\0013\0015x\n", "x", 3, LOG_NEWLINE},                     // the first level wins
    {"\0016\001cx\n", "x", 6, LOG_NEWLINE | LOG_CONT},           // no open line: a record of its own
    {"\0019x\n", "\0019x", 4, LOG_NEWLINE},                     // '9' is no level: text
    {"\001\n", "\001", 4, LOG_NEWLINE},                         // a lone prefix byte is text
    {"\0012\001zq\n", "\001zq", 2, LOG_NEWLINE},                // any other character ends the prefix
    {"\0017\n", "", 7, LOG_NEWLINE},                            // only a prefix
    {"two\nlines\n", "two\nlines", 4, LOG_NEWLINE},             // only the last newline goes
    {"\0014\0014\0014\0014\0014\0011long prefix\n", "long prefix", 4, LOG_NEWLINE},
    // Only the first seven characters are looked at for the level and the mark; the whole
    // prefix is removed.
    {"\0015\0014\0014\001cx\n", "x", 5, LOG_NEWLINE},
};

} // namespace

class printk_store : public printk_fixture {};

TEST_F(printk_store, levels_and_prefixes_follow_the_message_prefix)
{
    for (const auto &c : prefix_cases) {
        SetUp();
        emit(0, LOGLEVEL_DEFAULT, nullptr, "%s", c.fmt);
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u) << c.fmt;
        EXPECT_EQ(recs[0].text, c.text) << c.fmt;
        EXPECT_EQ(recs[0].level, c.level) << c.fmt;
        EXPECT_EQ(recs[0].flags, c.flags) << c.fmt;
        EXPECT_EQ(recs[0].facility, 0);
    }
}

TEST_F(printk_store, printk_returns_the_stored_length_and_uses_the_default_level)
{
    EXPECT_EQ(printk(KERN_ERR "value %d\n", 42), 8);
    console_printk[1] = 5;
    printk("plain\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "value 42");
    EXPECT_EQ(recs[0].level, 3);
    EXPECT_EQ(recs[1].level, 5);
}

TEST_F(printk_store, facility_other_than_kernel_keeps_the_prefix_as_text)
{
    emit(1, LOGLEVEL_DEFAULT, nullptr, "\0013abc\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "\0013abc");
    EXPECT_EQ(recs[0].level, 4);
    EXPECT_EQ(recs[0].facility, 1);
}

TEST_F(printk_store, explicit_level_beats_the_prefix)
{
    emit(0, 2, nullptr, "\0016text\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, 2);
    EXPECT_EQ(recs[0].text, "text");
}

TEST_F(printk_store, open_line_is_invisible_until_the_next_message)
{
    printk("hello");
    EXPECT_TRUE(records().empty());
    printk("world\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "hello");
    EXPECT_EQ(recs[0].flags, 0);
    EXPECT_EQ(recs[1].text, "world");
}

TEST_F(printk_store, continuation_from_the_same_caller_extends_and_ends_the_line)
{
    printk(KERN_INFO "abc");
    EXPECT_EQ(pr_cont("def\n"), 3);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "abcdef");
    EXPECT_EQ(recs[0].level, 6);
    EXPECT_EQ(recs[0].flags, LOG_NEWLINE);
    // The line is closed: another continuation is a record of its own.
    pr_cont("x\n");
    recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].flags, LOG_CONT | LOG_NEWLINE);
}

TEST_F(printk_store, continuation_from_another_caller_gets_its_own_record)
{
    printk("abc");
    current->pid = 2;
    pr_cont("def\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "abc");
    EXPECT_EQ(recs[0].caller_id, 1u);
    EXPECT_EQ(recs[1].text, "def");
    EXPECT_EQ(recs[1].flags, LOG_CONT | LOG_NEWLINE);
    EXPECT_EQ(recs[1].caller_id, 2u);
}

TEST_F(printk_store, continuations_stop_at_the_record_limit)
{
    std::string a(1000, 'a');
    printk("%s", a.c_str());
    pr_cont("%s", std::string(30, 'b').c_str()); // 1,000 + 31 > 1,024: a new record
    printk("\n");
    auto recs = records();
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, a);
    EXPECT_EQ(recs[1].text, std::string(30, 'b'));
    EXPECT_EQ(recs[1].flags & LOG_CONT, LOG_CONT);
}

TEST_F(printk_store, caller_id_is_the_pid_in_tasks_and_the_cpu_in_interrupts)
{
    current->pid = 77;
    printk("task\n");
    preempt_count_add(HARDIRQ_OFFSET);
    printk("hardirq\n");
    preempt_count_sub(HARDIRQ_OFFSET);
    preempt_count_add(SOFTIRQ_OFFSET);
    printk("softirq\n");
    preempt_count_sub(SOFTIRQ_OFFSET);
    preempt_count_add(SOFTIRQ_DISABLE_OFFSET); // bottom halves merely disabled: still the task
    printk("bh off\n");
    preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
    auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].caller_id, 77u);
    EXPECT_EQ(recs[1].caller_id, 0x80000000u);
    EXPECT_EQ(recs[2].caller_id, 0x80000000u);
    EXPECT_EQ(recs[3].caller_id, 77u);
}

TEST_F(printk_store, time_stamp_comes_from_the_clock)
{
    set_clock_ns(1500000000);
    printk("t\n");
    printk_info info;
    ASSERT_TRUE(prb_read_valid_info(prb, 0, &info, nullptr));
    EXPECT_EQ(info.ts_nsec, 1500000000u);
}

TEST_F(printk_store, long_messages_are_cut_to_1023_bytes)
{
    std::string big(2000, 'x');
    EXPECT_EQ(printk("%s\n", big.c_str()), 1023);
    // A huge field width is cut the same way and writes nothing past the record.
    printk("%*d|\n", 100000, 7);
    printk("%-5000s|\n", "left");
    printk("end\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].text, big.substr(0, 1023));
    EXPECT_EQ(recs[0].flags, 0); // the newline was cut off with the rest
    EXPECT_EQ(recs[1].text, std::string(1023, ' '));
    EXPECT_EQ(recs[2].text, "left" + std::string(1019, ' '));
}

TEST_F(printk_store, unsupported_directives_end_the_text_with_a_warning)
{
    printk("100%\n");
    printk("%\n");
    printk("end %");
    printk("x\n");
    std::vector<std::string> texts;
    for (auto &r : records())
        texts.push_back(r.text);
    // The formatter stops at the bad directive and warns once (nested in the store path).
    auto has = [&](const std::string &t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
    EXPECT_TRUE(has("100"));
    EXPECT_TRUE(has("end "));
    EXPECT_TRUE(has("x"));
}

TEST_F(printk_store, message_that_does_not_fit_is_truncated_with_a_marker)
{
    use_ring(10, 5); // 1,024 data bytes: a record may take at most 512
    std::string big(600, 'y');
    EXPECT_EQ(printk("%s\n", big.c_str()), 255);
    printk("\n"); // the cut lost the newline: the next record closes the line
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    // A quarter of the buffer, less the marker's 11 bytes (and the terminator), then the marker.
    EXPECT_EQ(recs[0].text, std::string(244, 'y') + "<truncated>");
    EXPECT_EQ(atomic_long_read(&rb.fail), 0);
}

TEST_F(printk_store, message_is_dropped_when_no_descriptor_is_free)
{
    use_ring(12, 2);
    prb_reserved_entry held;
    prb_record hr;
    prb_rec_init_wr(&hr, 4);
    ASSERT_TRUE(prb_reserve(&held, prb, &hr)); // the oldest record stays open
    for (int i = 0; i < 3; i++)
        printk("m%d\n", i);
    EXPECT_EQ(printk("dropped\n"), 0);
    EXPECT_GE(atomic_long_read(&rb.fail), 2); // the full try and the truncated one
    prb_final_commit(&held);
}

namespace {
int nest_depth, nest_max;
// Logs from inside every read of the time base, which the store path makes for its time stamp.
void nesting_clock()
{
    if (nest_depth < nest_max) {
        nest_depth++;
        printk("nested %d\n", nest_depth);
    }
}
} // namespace

TEST_F(printk_store, at_most_four_printk_calls_nest)
{
    // The clock is read inside the store path: a clock that logs nests printk.
    nest_depth = 0;
    nest_max = 10;
    hosted_tb_read_hook = nesting_clock;
    printk("outer\n");
    hosted_tb_read_hook = nullptr;
    auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].text, "nested 3");
    EXPECT_EQ(recs[3].text, "outer");
    // The counter is back at zero: nesting works again afterwards.
    printk("after\n");
    EXPECT_EQ(records().size(), 5u);
}

TEST_F(printk_store, early_messages_use_the_early_counter)
{
    __printk_percpu_data_ready = false;
    nest_depth = 0;
    nest_max = 10;
    hosted_tb_read_hook = nesting_clock;
    printk("outer\n");
    hosted_tb_read_hook = nullptr;
    EXPECT_EQ(records().size(), 4u);
}

TEST_F(printk_store, device_messages_end_their_line_and_carry_the_device)
{
    dev_printk_info dev{};
    strcpy(dev.subsystem, "usb");
    strcpy(dev.device, "+usb:1-1");
    emit(0, LOGLEVEL_DEFAULT, &dev, KERN_INFO "usb 1-1: new device");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].flags, LOG_NEWLINE);
    EXPECT_EQ(memcmp(&recs[0].dev_info, &dev, sizeof(dev)), 0);
}

TEST_F(printk_store, force_console_section_marks_records)
{
    printk_force_console_enter();
    EXPECT_TRUE(is_printk_force_console());
    printk("forced\n");
    printk_force_console_exit();
    printk("plain\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].flags, LOG_FORCE_CON | LOG_NEWLINE);
    EXPECT_EQ(recs[1].flags, LOG_NEWLINE);
}

TEST_F(printk_store, suppressed_log_drops_everything)
{
    printk_suppressed = true;
    EXPECT_EQ(printk("gone\n"), 0);
    printk_suppressed = false;
    EXPECT_TRUE(records().empty());
}

TEST_F(printk_store, delay_busy_waits_per_message)
{
    printk_delay_ms = 10;
    u64 before = hosted_clock_now();
    printk("slow\n");
    EXPECT_EQ(hosted_clock_now() - before, 10000000ull) << "10 ms at the fixture's 1 GHz";
}

TEST_F(printk_store, warning_text_follows_the_cut_here_line)
{
    __warn_printk(KERN_ERR "bad value %d\n", 5);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "------------[ cut here ]------------");
    EXPECT_EQ(recs[0].level, 4);
    EXPECT_EQ(recs[1].text, "bad value 5");
    EXPECT_EQ(recs[1].level, 3);
}

namespace {
int wakeups;
// A log reader's entry; its callback only counts (no task sleeps in this test).
int count_wakeup(wait_queue_entry *, unsigned mode, int, void *)
{
    EXPECT_EQ(mode, TASK_INTERRUPTIBLE) << "only interruptible readers are woken";
    wakeups++;
    return 1;
}
} // namespace

TEST_F(printk_store, sleeping_readers_are_woken_through_interrupt_work)
{
    wakeups = 0;
    printk("nobody waits\n");
    EXPECT_EQ(irq_work_raised_list.first, nullptr);

    wait_queue_entry reader;
    init_waitqueue_func_entry(&reader, count_wakeup);
    add_wait_queue(&log_wait, &reader);
    printk("someone waits\n");
    EXPECT_NE(irq_work_raised_list.first, nullptr);
    hosted_clock_advance(1);
    EXPECT_TRUE(hosted_dec_pending()); // the decrementer was made to fire
    EXPECT_EQ(wakeups, 0);
    run_irq_work();
    EXPECT_EQ(wakeups, 1);

    // Before per-CPU data is ready nothing is queued.
    __printk_percpu_data_ready = false;
    printk("early\n");
    EXPECT_EQ(irq_work_raised_list.first, nullptr);
    remove_wait_queue(&log_wait, &reader);
}

TEST_F(printk_store, console_verbose_raises_the_console_level)
{
    struct {
        int level;
        bool no_auto;
        int expect;
    } cases[] = {{7, false, 15}, {0, false, 0}, {4, true, 4}};
    for (auto &c : cases) {
        console_printk[0] = c.level;
        console_no_auto_verbose = c.no_auto;
        console_verbose();
        EXPECT_EQ(console_level, c.expect);
    }
}

TEST_F(printk_store, timed_ratelimit_allows_once_per_interval)
{
    jiffies = 1000;
    unsigned long last = 0;
    EXPECT_TRUE(printk_timed_ratelimit(&last, 100));
    EXPECT_EQ(last, 1000u);
    jiffies = 1100;
    EXPECT_FALSE(printk_timed_ratelimit(&last, 100));
    jiffies = 1101;
    EXPECT_TRUE(printk_timed_ratelimit(&last, 100));
    jiffies = 0;
}

TEST_F(printk_store, printk_ratelimit_allows_ten_per_five_seconds)
{
    ratelimit_state_init(&printk_rate_state, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    jiffies = 50;
    int allowed = 0;
    for (int i = 0; i < 15; i++)
        allowed += printk_ratelimit();
    EXPECT_EQ(allowed, 10);
    jiffies = 50 + 5001;
    EXPECT_EQ(printk_ratelimit(), 1);
    jiffies = 0;
}

namespace {
std::string early_out;
void early_write(console *, const char *s, unsigned n) { early_out.append(s, n); }
} // namespace

TEST_F(printk_store, early_printk_writes_to_the_early_console)
{
    early_out.clear();
    early_printk("lost %d\n", 1); // no early console yet
    console ec{};
    ec.write = early_write;
    early_console = &ec;
    early_printk("early %d\n", 2);
    early_printk("%s", std::string(600, 'e').c_str());
    early_console = nullptr;
    EXPECT_EQ(early_out, "early 2\n" + std::string(511, 'e'));
    EXPECT_TRUE(records().empty());
}

TEST(printk_parse_prefix, reports_length_level_and_continuation)
{
    struct {
        const char *text;
        u16 len;
        int level;
        u8 flags;
    } cases[] = {
        {"abc", 0, -1, 0},      {"\0013x", 2, 3, 0},      {"\001c\0012", 4, 2, LOG_CONT},
        {"\0018", 0, -1, 0},    {"\001", 0, -1, 0},       {"\0015\0016\001cz", 6, 5, LOG_CONT},
    };
    for (auto &c : cases) {
        int level = LOGLEVEL_DEFAULT;
        u8 flags = 0;
        EXPECT_EQ(printk_parse_prefix(c.text, &level, &flags), c.len) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
    }
}

TEST_F(printk_store, log_buf_len_asks_for_a_larger_power_of_two)
{
    struct {
        const char *value;
        u32 want;
        bool error;
    } cases[] = {
        {"100000", 131072, false}, {"4096", 0, false},      {"64k", 0, false},
        {"1M", 1u << 20, false},   {"3G", 1u << 31, true},  {"0", 0, false},
    };
    for (auto &c : cases) {
        SetUp();
        new_log_buf_len = 0;
        char buf[16];
        strcpy(buf, c.value);
        EXPECT_EQ(log_buf_len_setup(buf), 0);
        EXPECT_EQ(new_log_buf_len, c.want) << c.value;
        printk("\n");
        auto recs = records();
        EXPECT_EQ(recs.size(), c.error ? 2u : 1u) << c.value;
        if (c.error)
            EXPECT_EQ(recs[0].text, "printk: log_buf over 2G is not supported.");
    }
    EXPECT_EQ(log_buf_len_setup(nullptr), -EINVAL);
    new_log_buf_len = 0;
}

TEST_F(printk_store, boot_options_of_the_log_are_in_the_option_table)
{
    struct {
        const char *str;
        int early;
    } want[] = {{"log_buf_len", 1}, {"ignore_loglevel", 1}, {"keep_bootcon", 1}, {"console=", 0},
                {"console_msg_format=", 0}, {"no_console_suspend", 0}};
    for (auto &w : want) {
        const boot_option_entry *found = nullptr;
        for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++)
            if (strcmp(p->str, w.str) == 0)
                found = p;
        ASSERT_NE(found, nullptr) << w.str;
        EXPECT_EQ(found->early, w.early) << w.str;
    }
    new_log_buf_len = 0;
    for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++) {
        if (strcmp(p->str, "log_buf_len") == 0) {
            char v[] = "256K";
            EXPECT_EQ(p->setup_func(v), 0);
        }
    }
    EXPECT_EQ(new_log_buf_len, 256u * 1024);
    new_log_buf_len = 0;
}
