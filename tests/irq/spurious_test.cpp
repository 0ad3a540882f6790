// Spurious detection, resend, the interrupt files' texts and the descriptor table.
#include "irq_env.h"

#include <tests/image/sysfs_path.h>
#include <tests/timers/timers_env.h>
#include <vorel/jiffies.h>
#include <vorel/kobject.h>
#include <vorel/timer.h>
#include <vorel/seq_file.h>

namespace irq_test {
namespace {

// Counts handler calls still to be declined, not deliveries: on a line with two handlers one
// delivery uses up two.
long unhandled_left;
std::vector<unsigned long> poll_times; // jiffies of the runs from the poll timer
// Declines until unhandled_left is used up and claims from then on. A disabled line's flow does
// not call its handlers, so a run that finds the line disabled comes from the poll timer and its
// time is recorded.
irqreturn_t mostly_unhandled(int irq, void *)
{
    if (irqd_irq_disabled(&irq_to_desc(unsigned(irq))->irq_data))
        poll_times.push_back((unsigned long)jiffies);
    if (unhandled_left > 0) {
        unhandled_left--;
        return IRQ_NONE;
    }
    return IRQ_HANDLED;
}

TEST_F(irq_env, a_line_nobody_claims_is_disabled_and_then_polled)
{
    // The line is judged once per 100000 deliveries and given up when more than 99900 of them went
    // unclaimed. The two rows sit on either side of that limit: 99900 declined and 100 claimed
    // keeps the line, 99901 and 99 disables it.
    struct {
        long unhandled;
        bool disabled;
    } cases[] = {{99900, false}, {99901, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.unhandled);
        int dev;
        unsigned int irq = new_line(&test_chip, handle_level_irq);
        ASSERT_EQ(request_irq(irq, mostly_unhandled, IRQF_SHARED, "quiet", &dev), 0);
        irq_desc *desc = irq_to_desc(irq);
        unhandled_left = c.unhandled;
        test_log::clear();
        for (int i = 0; i < 100000; i++)
            deliver(irq);
        std::string log = test_log::plain();
        const std::string cared = "irq " + std::to_string(irq) + ": nobody cared (try booting with the \"irqpoll\" option)\n";
        const std::string disabling = "Disabling IRQ #" + std::to_string(irq) + "\n";
        EXPECT_EQ(log.find(cared) != std::string::npos, c.disabled) << log.substr(0, 400);
        EXPECT_EQ(log.find(disabling) != std::string::npos, c.disabled);
        // The casts turn a masked bit into true or false, so it can be compared with the expected
        // bool.
        EXPECT_EQ(bool(desc->istate & IRQS_SPURIOUS_DISABLED), c.disabled);
        EXPECT_EQ(bool(desc->state & IRQD_IRQ_DISABLED), c.disabled);
        EXPECT_EQ(desc->irqs_unhandled, 0u) << "the sample restarts";
        // The rest is about polling, which starts only for a line that was disabled.
        if (!c.disabled)
            continue;
        EXPECT_NE(log.find("handlers:\n"), std::string::npos);
        EXPECT_NE(log.find("handlers:\n[<"), std::string::npos) << "one line per handler";
        // The poll timer, armed for 100 jiffies on, runs the handlers of the disabled line from
        // the timer wheel, and re-arms itself each time.
        EXPECT_TRUE(timer_pending(&poll_spurious_irq_timer));
        EXPECT_EQ(poll_spurious_irq_timer.expires, jiffies + 100);
        unsigned long disabled_at = jiffies;
        poll_times.clear();
        timers_env::until_jiffies(disabled_at + 99);
        EXPECT_TRUE(poll_times.empty()) << "never before 100 jiffies";
        // Three polls at 100 to 108 jiffies apart end between 300 and 324, and a fourth cannot
        // come before 400, so 330 catches exactly three.
        timers_env::until_jiffies(disabled_at + 330);
        // A 100-jiffy timer sits in the wheel's second level, whose buckets are 8 jiffies wide:
        // each poll comes 100 to 108 jiffies after the one before.
        ASSERT_EQ(poll_times.size(), 3u);
        // The timer was armed when the line was disabled, so the first gap is measured from there.
        unsigned long prev = disabled_at;
        for (unsigned long t : poll_times) {
            EXPECT_GE(t - prev, 100u);
            EXPECT_LE(t - prev, 108u);
            prev = t;
        }
        EXPECT_TRUE(timer_pending(&poll_spurious_irq_timer)) << "re-armed";
        EXPECT_TRUE(desc->istate & IRQS_SPURIOUS_DISABLED) << "polling does not enable the line";
        // A new shared request on the line enables it again.
        int dev2;
        // The new handler might be the one that claims the interrupt, so the line gets another
        // chance: the spurious mark is cleared and the line enabled.
        ASSERT_EQ(request_irq(irq, mostly_unhandled, IRQF_SHARED, "second", &dev2), 0);
        EXPECT_FALSE(desc->istate & IRQS_SPURIOUS_DISABLED);
        EXPECT_FALSE(desc->state & IRQD_IRQ_DISABLED);
    }
}

// The valid results are IRQ_NONE, IRQ_HANDLED and IRQ_WAKE_THREAD, which are 0, 1 and 2, and the
// last two may be combined to 3. So 4 is the first value that means nothing.
irqreturn_t bogus(int, void *) { return 4; }

TEST_F(irq_env, a_bogus_handler_result_is_reported_one_hundred_times_in_all)
{
    int dev;
    unsigned int irq = new_line(&test_chip, handle_simple_irq);
    ASSERT_EQ(request_irq(irq, bogus, 0, "bogus", &dev), 0);
    // The number of reports left, one budget and not one per line. Filled here so that earlier
    // reports do not count: of 150 deliveries the first 100 are logged and the last 50 pass in
    // silence.
    bad_irq_reports = 100;
    test_log::clear();
    for (int i = 0; i < 150; i++)
        deliver(irq);
    std::string log = test_log::plain();
    const std::string line = "irq event " + std::to_string(irq) + ": bogus return value 4\n";
    int n = 0;
    // Goes on one character after each match; the text cannot overlap itself, so each report is
    // counted once.
    for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1))
        n++;
    EXPECT_EQ(n, 100);
    // A bogus result is reported but not counted as unhandled, so it does not push the line
    // towards being disabled.
    EXPECT_EQ(irq_to_desc(irq)->irqs_unhandled, 0u);
}

TEST_F(irq_env, a_level_line_is_never_resent_and_an_edge_only_through_the_chip)
{
    int dev;
    unsigned int level = new_line(&test_chip, handle_level_irq);
    ASSERT_EQ(request_irq(level, mostly_unhandled, IRQ_TYPE_LEVEL_HIGH, "l", &dev), 0);
    irq_desc *ld = irq_to_desc(level);
    // Set by hand, as a missed delivery would leave it. A level line interrupts again by itself
    // while the device asserts it, so the call drops the mark and asks the chip for nothing, even
    // though true forces the injection.
    ld->istate |= IRQS_PENDING;
    chip_log.clear();
    EXPECT_EQ(check_irq_resend(ld, true), -EINVAL);
    EXPECT_EQ(chip_log, "");
    EXPECT_FALSE(ld->istate & IRQS_PENDING);

    unsigned int edge = new_line(&test_chip, handle_edge_irq);
    ASSERT_EQ(request_irq(edge, mostly_unhandled, IRQ_TYPE_EDGE_RISING, "e", &dev), 0);
    irq_desc *ed = irq_to_desc(edge);
    EXPECT_EQ(check_irq_resend(ed, false), 0) << "nothing owed";
    ed->istate |= IRQS_PENDING;
    // Zero from the chip's retrigger means that nothing was sent. The chip is asked, and with no
    // other way to resend the call fails.
    retrigger_result = 0;
    chip_log.clear();
    EXPECT_EQ(check_irq_resend(ed, false), -EINVAL) << "the chip cannot retrigger";
    EXPECT_EQ(chip_log, "retrigger");
    // Needed again because the failed attempt used up the mark; without it the next call would
    // return 0 as nothing owed and not reach the chip.
    ed->istate |= IRQS_PENDING;
    retrigger_result = 1;
    EXPECT_EQ(check_irq_resend(ed, false), 0);
    EXPECT_TRUE(ed->istate & IRQS_REPLAY);
    EXPECT_EQ(check_irq_resend(ed, true), -EBUSY) << "a replay is in flight";
    // Enabling a disabled edge line that owes a delivery asks the chip to replay it.
    ed->istate &= ~IRQS_REPLAY;
    // Disabling does not touch the chip yet. The delivery then finds the line disabled, masks it
    // and marks it pending. That masking is cleared from the log, so what remains is the enable's
    // work: unmask first, then the retrigger, as a masked line could not take the replay.
    disable_irq_nosync(edge);
    deliver(edge);
    chip_log.clear();
    enable_irq(edge);
    EXPECT_EQ(chip_log, "unmask,retrigger");
}

// ---- the files ----

struct seq_buffer {
    char buf[8192];
    // Points into buf of the same object once the constructor has run, so a seq_buffer must not be
    // copied: the copy's m would still write to the original.
    seq_file m = {};
    seq_buffer()
    {
        m.buf = buf;
        m.size = sizeof buf;
    }
    // The length comes from count; the text in buf need not be terminated.
    std::string text() const { return std::string(buf, m.count); }
};

std::string interrupts_text(unsigned int upto)
{
    seq_buffer s;
    // Steps through the positions as a reader of the file would, one descriptor each, with the
    // header coming out at position 0. The position upto itself is not visited.
    for (loff_t pos = 0; pos < loff_t(upto); pos++)
        show_interrupts(&s.m, &pos);
    return s.text();
}

TEST_F(irq_env, proc_interrupts_lists_requested_lines_byte_for_byte)
{
    int a, b;
    unsigned int lvl = new_line(&test_chip, handle_level_irq, "level");
    unsigned int quiet = new_line(&test_chip, handle_edge_irq);
    ASSERT_EQ(request_irq(lvl, mostly_unhandled, IRQF_SHARED | IRQ_TYPE_LEVEL_HIGH, "disk", &a), 0);
    ASSERT_EQ(request_irq(lvl, mostly_unhandled, IRQF_SHARED | IRQ_TYPE_LEVEL_HIGH, "net", &b), 0);
    // Makes mostly_unhandled claim each delivery at once.
    unhandled_left = 0;
    for (int i = 0; i < 3; i++)
        deliver(lvl);
    deliver(quiet); // counted, but without a handler it is not listed
    std::string text = interrupts_text(nr_irqs);
    // The header: 3 + 8 blanks, "CPU0" left-aligned in 11 columns.
    EXPECT_EQ(text.substr(0, 23), std::string(11, ' ') + "CPU0       \n");
    char want[128];
    // "Level" is the trigger and "-level" the flow name given to new_line. The handlers are listed
    // in the order they were requested.
    snprintf(want, sizeof want, "%3u:          3     test     Level   -level     disk, net\n", lvl);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(quiet) + ":"), std::string::npos) << text;
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    // The preallocated descriptors have no action, so they add no line either.
    EXPECT_EQ(lines, 2u) << "the header and the one requested line:\n" << text;
}


TEST_F(irq_env, the_per_line_files_read_byte_for_byte)
{
    int a, b;
    unsigned int irq = new_line(&test_chip, handle_edge_irq, "edge");
    ASSERT_EQ(request_irq(irq, mostly_unhandled, IRQF_SHARED, "alpha", &a), 0);
    ASSERT_EQ(request_irq(irq, mostly_unhandled, IRQF_SHARED, "beta", &b), 0);
    // The first delivery uses up both and counts as one unhandled, the second is claimed: two
    // deliveries, one unhandled, as checked at the end.
    unhandled_left = 2; // both handlers decline the first delivery
    deliver(irq);
    deliver(irq);
    irq_desc *desc = irq_to_desc(irq);
    char buf[64];
    // The hwirq row is empty because the line belongs to no domain, and the type reads "edge" for
    // a line that is not level, though no trigger was requested.
    struct file_case {
        irq_sysfs_file f;
        const char *text;
    } cases[] = {
        {IRQ_SYSFS_PER_CPU_COUNT, "2\n"}, {IRQ_SYSFS_CHIP_NAME, "test\n"}, {IRQ_SYSFS_HWIRQ, ""},
        {IRQ_SYSFS_TYPE, "edge\n"},       {IRQ_SYSFS_WAKEUP, "disabled\n"}, {IRQ_SYSFS_NAME, "edge\n"},
        {IRQ_SYSFS_ACTIONS, "alpha,beta\n"},
    };
    for (auto &c : cases) {
        vorel::ssize_t n = irq_sysfs_show(desc, c.f, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, size_t(n)), c.text) << int(c.f);
    }
    // A short buffer is never overrun.
    char small[6];
    ::memset(small, 'x', sizeof small);
    // The text needs 11 characters but may use only 4 bytes: at most three characters and the
    // terminator in small[3]. small[4] lies past the given size and must keep its 'x'.
    vorel::ssize_t n = irq_sysfs_show(desc, IRQ_SYSFS_ACTIONS, small, 4);
    EXPECT_LE(n, 3);
    EXPECT_EQ(small[4], 'x');
    EXPECT_EQ(small[3], '\0');

    seq_buffer s;
    // The show function finds its descriptor through this field.
    s.m.private_ = desc;
    irq_spurious_proc_show(&s.m, nullptr);
    char want[96];
    // Built from the live fields because last_unhandled depends on the clock; the two counts are
    // then checked against fixed numbers, so that wrong ones cannot agree with themselves.
    snprintf(want, sizeof want, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count,
             desc->irqs_unhandled, jiffies_to_msecs(desc->last_unhandled));
    EXPECT_EQ(s.text(), want);
    EXPECT_EQ(desc->irqs_unhandled, 1u);
    EXPECT_EQ(desc->irq_count, 2u);
}

// The same texts as files of the descriptor's directory in sysfs, made with /sys/kernel/irq for
// the descriptors that exist then and at allocation for later ones, and removed at the free.
TEST_F(irq_env, each_descriptor_has_its_directory_in_sys_kernel_irq)
{
    // Made before irq_sysfs_init and the other line after it, which covers both ways a directory
    // comes into being.
    unsigned int early = new_line(&test_chip, handle_level_irq, "level");
    // The parent directory may exist already; it is made only if it does not.
    ASSERT_TRUE(kernel_kobj || ksysfs_init() == 0);
    ASSERT_EQ(irq_sysfs_init(), 0);
    int a;
    ASSERT_EQ(request_irq(early, mostly_unhandled, IRQ_TYPE_LEVEL_HIGH, "disk", &a), 0);
    unsigned int later = new_line(&test_chip, handle_edge_irq);
    char buf[128], path[64];
    // An error comes back as text, so that a missing file cannot be mistaken for an empty one.
    // path is shared with the test and keeps the name of the last file read.
    auto file = [&](unsigned int irq, const char *f) {
        snprintf(path, sizeof path, "kernel/irq/%u/%s", irq, f);
        vorel::ssize_t n = read_path(path, buf, sizeof buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    };
    struct file_case {
        unsigned int irq;
        const char *f, *text;
    } cases[] = {
        {early, "chip_name", "test\n"}, {early, "type", "level\n"}, {early, "actions", "disk\n"},
        {early, "name", "level\n"},     {later, "type", "edge\n"},  {later, "actions", ""},
        {later, "per_cpu_count", "0\n"}, {0, "wakeup", "disabled\n"}, {15, "hwirq", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(file(c.irq, c.f), c.text) << c.irq << "/" << c.f;
    irq_desc *desc = irq_to_desc(later);
    EXPECT_TRUE(desc->istate & IRQS_SYSFS);
    EXPECT_EQ(write_path(path, "1"), -EACCES) << "the files are read-only";
    free_irq(early, &a);
    irq_free_desc(later);
    // later was added last and is freed already; left in the list, TearDown would free it a second
    // time.
    lines.pop_back();
    EXPECT_EQ(file(later, "type"), "error " + std::to_string(-ENOENT)) << "removed at the free";
    rcu_barrier(); // the record itself goes with its last reference after a grace period
    EXPECT_EQ(irq_to_desc(later), nullptr);
}

// ---- the table ----

TEST_F(irq_env, the_table_hands_out_numbers_and_grows)
{
    EXPECT_EQ(irq_alloc_descs(-1, 100, 0, -1), -EINVAL);
    EXPECT_EQ(irq_alloc_descs(5, 100, 1, -1), -EINVAL) << "a fixed number below from";
    EXPECT_EQ(irq_alloc_descs(3, 0, 1, -1), -EEXIST) << "preallocated";
    // Three numbers from there would run past the end of the table's range.
    EXPECT_EQ(irq_alloc_descs(-1, 0x7ffffffe, 3, -1), -ENOSPC);
    // Takes 200 to 202, so the single one asked for next gets 203. These numbers are not in lines,
    // so the test frees them itself.
    int first = irq_alloc_descs(-1, 200, 3, -1);
    ASSERT_EQ(first, 200);
    EXPECT_EQ(irq_alloc_descs(-1, 200, 1, -1), 203) << "the lowest free range from 200";
    EXPECT_EQ(irq_alloc_descs(201, 0, 1, -1), -EEXIST);
    EXPECT_EQ(irq_get_next_irq(201), 201u);
    unsigned int before = nr_irqs;
    // A fixed number past the end makes the table grow just far enough: two descriptors from
    // before + 10 end at before + 11, so nr_irqs becomes before + 12.
    EXPECT_EQ(irq_alloc_descs(int(before) + 10, 0, 2, -1), int(before) + 10);
    EXPECT_EQ(nr_irqs, before + 12);
    // The range is checked as a whole: before + 11 exists, but five from there go too far, so that
    // one stays as well.
    irq_free_descs(before + 11, 5); // reaches past nr_irqs: nothing
    EXPECT_NE(irq_to_desc(before + 11), nullptr);
    irq_free_descs(before + 10, 2);
    irq_free_descs(200, 4);
    // Freed descriptors go only after a grace period, so the lookup is made after waiting for it.
    rcu_barrier();
    EXPECT_EQ(irq_to_desc(201), nullptr);
    // Asking from 200 and from 204 gives the same answer, so none of the four numbers between is
    // still in use.
    EXPECT_EQ(irq_get_next_irq(200), irq_get_next_irq(204));
    // A fresh descriptor: disabled, masked, requests refused, the bad handler.
    int n = irq_alloc_descs(-1, 300, 1, -1);
    irq_desc *desc = irq_to_desc(unsigned(n));
    EXPECT_EQ(desc->depth, 1u);
    EXPECT_EQ(desc->state & (IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED), IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
    EXPECT_TRUE(desc->status & IRQ_NOREQUEST);
    EXPECT_EQ(desc->handle_irq, handle_bad_irq);
    EXPECT_EQ(desc->irq_data.chip, &no_irq_chip);
    irq_free_desc(unsigned(n));
}

TEST(irq_boot, start_up_preallocates_sixteen_descriptors)
{
    // A plain TEST without the fixture, because the message is printed during the boot and the
    // test needs that boot's log.
    std::string log = test_kernel::boot();
    EXPECT_NE(log.find("NR_IRQS: 512, nr_irqs: 512, preallocated irqs: 16\n"), std::string::npos);
    for (unsigned int i = 0; i < 16; i++)
        EXPECT_NE(irq_to_desc(i), nullptr) << i;
}

} // namespace
} // namespace irq_test

namespace irq_test {
namespace {

// Each CTest test is a process of its own, so each boots with its own command line.
TEST(irq_boot_options, bad_values_are_reported_and_change_nothing)
{
    // The two settings that parse stand beside two that do not. noirqdebug comes before its bad
    // form, so a "maybe" taken as false would show in the last check. The -22 in the message is
    // -EINVAL.
    std::string log = test_kernel::boot("irqhandler.duration_warn_us=abc irqfixup noirqdebug spurious.noirqdebug=maybe");
    EXPECT_NE(log.find("Unable to parse irqhandler.duration_warn_us setting: ret=-22\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Misrouted IRQ fixup support enabled.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("This may impact system performance.\n"), std::string::npos);
    EXPECT_NE(log.find("IRQ lockup detection disabled\n"), std::string::npos);
    EXPECT_EQ(irqfixup, 1);
    EXPECT_TRUE(noirqdebug) << "a value that does not parse leaves the setting";
}

TEST(irq_boot_options, zero_duration_and_irqpoll)
{
    // Zero does parse, so it gets a different message from "abc" above: refused for its range.
    // irqpoll sets irqfixup to 2, where plain irqfixup gives 1, and the "x" after it must not
    // change that.
    std::string log = test_kernel::boot("irqhandler.duration_warn_us=0 irqpoll spurious.irqfixup=x");
    EXPECT_NE(log.find("Invalid irqhandler.duration_warn_us setting, must be > 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Misrouted IRQ fixup and polling support enabled\n"), std::string::npos) << log;
    EXPECT_NE(log.find("This may significantly impact system performance\n"), std::string::npos);
    EXPECT_EQ(irqfixup, 2) << "a value that does not parse leaves the setting";
}

} // namespace
} // namespace irq_test
