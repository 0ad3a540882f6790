// Panic, warnings, oopses and taint.  Every panic ends the process (it restarts the machine or
// waits forever), so each one runs in a death test; the restart ends through the hosted
// machine's final step, and the endless wait is ended by the blinker the test installs.
#include <unistd.h>

#include <hosted/harness.h>
#include <tests/shared/printk_capture.h>
#include <asm/ptrace.h>
#include <hosted/trap.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/init.h>
#include <vorel/kmsg_dump.h>
#include <vorel/moduleparam.h>
#include <vorel/notifier.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/system_state.h>
#include <vorel/console.h>

using namespace vorel;

namespace {

// Exercises the panic, warning, taint and oops paths and checks what they print, which dumps they
// raise and how the machine restarts. A panic runs either in a death-test child, where only stderr
// and the exit status come back, or under hosted_run, which returns to the test so that the log
// and the globals can be read afterwards. The panic_path fixture installs the blinker, the restart
// reporter and the panic notifier that record the way there. The settings are process-wide
// globals: a test that changes one outside a child has to put it back, or later tests run with it.
std::string logged() { return test_log::plain(); }

// The dumps a recording handler saw, in order: reason and description.
std::vector<std::pair<int, std::string>> dump_log;
void record_dump(log_dumper *, kmsg_dump_detail *detail)
{
    // A restart dump can arrive without a description, and building a std::string from a null
    // pointer is undefined, so null is recorded as the text "(none)".
    dump_log.emplace_back(int(detail->reason), detail->description ? detail->description : "(none)");
}

// A dump handler that takes every reason and counts the dumps, by reason.
int dump_counts[KMSG_DUMP_MAX + 1];
void count_dump(log_dumper *, kmsg_dump_detail *detail)
{
    // The cast turns a negative reason into a huge unsigned number, so one comparison rejects both
    // ends. KMSG_DUMP_MAX itself is a valid index because the array has one slot more.
    if (unsigned(detail->reason) <= KMSG_DUMP_MAX)
        dump_counts[detail->reason]++;
}
// Static, because the dump code keeps a pointer to it once it is registered and nothing in these
// tests takes it off again.
log_dumper counting_dumper = {.list = {}, .dump = count_dump, .reason_limit = KMSG_DUMP_MAX, .registered = false};
// The counts, with the handler registered on first use.
int *dumps_by_reason()
{
    // Registering the same handler twice gives -EBUSY, so the flag decides whether the call is
    // still needed. Later calls only hand out the array.
    if (!counting_dumper.registered)
        EXPECT_EQ(kmsg_dump_register(&counting_dumper), 0);
    return dump_counts;
}

int blinks;
// The comma counts the blink first and then yields 0 as the return value.
long count_blink(int) { return ++blinks, 0; }

// Reports, at restart time, what the panic did on the way there.
int report_restart(notifier_block *, unsigned long mode, void *)
{
    // Written to stderr because a death test matches the child's stderr; the counters themselves
    // are lost with the child.
    fprintf(stderr, "restart: mode %lu after %d blinks, dumps panic=%d emerg=%d\n", mode, blinks,
            dumps_by_reason()[KMSG_DUMP_PANIC], dumps_by_reason()[KMSG_DUMP_EMERG]);
    // Lets the chain go on, so that this reporter does not keep other restart handlers from
    // running.
    return notifier_done;
}
notifier_block restart_reporter = {report_restart, nullptr, 0};

int panic_watcher(notifier_block *, unsigned long, void *msg)
{
    // The angle brackets make the ends of the message visible: a newline left on the text would
    // put the closing bracket on the next line and the expected patterns would not match.
    fprintf(stderr, "panic notifier: <%s>\n", static_cast<const char *>(msg));
    return notifier_done;
}
notifier_block panic_watch = {panic_watcher, nullptr, 0};

// Setup takes a writable string, so a literal has to be copied first. The text must be non-null
// and fit in 64 bytes with its terminator, and the next call overwrites it. The null case is
// tested by calling panic_on_taint_setup directly.
int taint_option(const char *v)
{
    static char buf[64];
    strcpy(buf, v);
    return panic_on_taint_setup(buf);
}

class panic_path : public testing::Test {
protected:
    // Gives each test an empty log and a blink count of zero. The call to dumps_by_reason is made
    // for its side effect: the counting handler has to be registered before the panic, or its
    // dumps would go uncounted.
    void SetUp() override
    {
        test_log::clear();
        blinks = 0;
        dumps_by_reason();
        panic_blink = count_blink;
        register_restart_handler(&restart_reporter);
        atomic_notifier_chain_register(&panic_notifier_list, &panic_watch);
    }
    // Undoes the registrations in the parent process. Without this the next SetUp would link the
    // same two static blocks into their chains a second time.
    void TearDown() override
    {
        unregister_restart_handler(&restart_reporter);
        atomic_notifier_chain_unregister(&panic_notifier_list, &panic_watch);
        // Also removes a blinker that a test put in place of count_blink.
        panic_blink = nullptr;
    }
};

} // namespace

namespace {
// Filled during the restart and read after hosted_run returns, which works because both happen in
// the same process.
std::string restart_report;
int report_restart_quietly(notifier_block *, unsigned long mode, void *cmd)
{
    char buf[160];
    // A null command is replaced by "none", since %s must not be given a null pointer. snprintf
    // cuts the report to the buffer if it is too long.
    snprintf(buf, sizeof(buf), "mode %lu cmd %s after %d blinks, dumps panic=%d emerg=%d", mode,
             cmd ? static_cast<char *>(cmd) : "none", blinks, dumps_by_reason()[KMSG_DUMP_PANIC],
             dumps_by_reason()[KMSG_DUMP_EMERG]);
    restart_report = buf;
    return notifier_done;
}
} // namespace

TEST_F(panic_path, default_setting_waits_ten_seconds_then_restarts)
{
    // Holds only while every test that changes the timeout sets it back to 10.
    EXPECT_EQ(panic_timeout, 10);
    // The block is on the stack, so it has to leave the chain before the function returns.
    // Priority 1 puts it ahead of restart_reporter, which has 0.
    notifier_block nb = {report_restart_quietly, nullptr, 1};
    register_restart_handler(&nb);
    // The panic does not return to the lambda's caller; hosted_run reports how the run ended, here
    // with a restart.
    hosted_status s = hosted_run([](void *) { panic("x\n"); }, nullptr);
    unregister_restart_handler(&nb);
    EXPECT_EQ(s, hosted_status::restart);
    // 10 s in 100 ms steps with a blink every 200 ms: 50 blinks, then the restart.
    EXPECT_EQ(restart_report, "mode 0 cmd none after 50 blinks, dumps panic=1 emerg=1");
    std::string log = logged();
    size_t line = log.find("Kernel panic - not syncing: x\n");
    size_t reboot = log.find("\nRebooting in 10 seconds..\n");
    // Both positions must be real before they are compared, because npos is the largest size_t and
    // would make the order check below meaningless.
    ASSERT_NE(line, std::string::npos) << log;
    ASSERT_NE(reboot, std::string::npos) << log;
    EXPECT_LT(line, reboot);
    // The end marker belongs to the endless wait; a panic that goes on to restart must not print
    // it.
    EXPECT_EQ(log.find("end Kernel panic"), std::string::npos);
}

TEST_F(panic_path, the_notifiers_see_the_message_without_its_newline)
{
    // Set before the death test so that the child sees it. The parent keeps the changed value too,
    // which is why both settings are put back at the end.
    panic_timeout = -1;
    // With the replay on, the panic line must appear twice in the expected text: once when it is
    // logged and once more after the notifier's line.
    panic_console_replay = true;
    // The console replays the log after the notifiers, before the restart.
    EXPECT_DEATH(panic("at once %d\n", 7), "Kernel panic - not syncing: at once 7\n"
                                           "(.|\n)*panic notifier: <at once 7>\n"
                                           "Kernel panic - not syncing: at once 7\n"
                                           "(.|\n)*restart: mode 0 after 0 blinks, dumps panic=1 emerg=1\n");
    panic_console_replay = false;
    panic_timeout = 10;
}

TEST_F(panic_path, negative_setting_restarts_at_once_in_the_panic_mode)
{
    panic_timeout = -1;
    // The panic copies this mode into reboot_mode on its way to the restart, so the reporter sees
    // mode 1, REBOOT_WARM, where the default run saw mode 0.
    panic_reboot_mode = REBOOT_WARM;
    notifier_block nb = {report_restart_quietly, nullptr, 1};
    register_restart_handler(&nb);
    hosted_status s = hosted_run([](void *) { panic("warm"); }, nullptr);
    unregister_restart_handler(&nb);
    EXPECT_EQ(s, hosted_status::restart);
    EXPECT_EQ(restart_report, "mode 1 cmd none after 0 blinks, dumps panic=1 emerg=1");
    EXPECT_EQ(reboot_mode, REBOOT_WARM);
    // The countdown line is printed for a positive delay only; here there is nothing to wait for,
    // so there are no blinks either.
    EXPECT_EQ(logged().find("Rebooting"), std::string::npos);
    EXPECT_EQ(system_state, SYSTEM_RESTART);
    // The panic ran in this process, so its change to reboot_mode is still in force and would show
    // up in the mode reported by later restarts.
    reboot_mode = REBOOT_COLD;
    panic_reboot_mode = REBOOT_UNDEFINED;
    panic_timeout = 10;
}

namespace {
long waiting_blink(int state)
{
    // The wait has no end of its own, so the fifth call leaves the process. By then the loop has
    // been round several times, and the state printed is that of the wait itself, not of the
    // panic's first steps.
    if (++blinks == 5) {
        fprintf(stderr, "still waiting, interrupts %s, printing %s\n", irqs_disabled() ? "off" : "on",
                printk_suppressed ? "suppressed" : "on");
        // Ends the child at once without running exit handlers. The status 7 tells this planned
        // end from a crash or a restart.
        _exit(7);
    }
    return 0;
}
} // namespace

TEST_F(panic_path, zero_setting_waits_forever_with_interrupts_on)
{
    panic_timeout = 0;
    // Replaces the fixture's blinker, which would only count and let the wait run on for good.
    panic_blink = waiting_blink;
    // EXPECT_EXIT is used because the exact status matters; EXPECT_DEATH would accept any failing
    // exit.
    EXPECT_EXIT(panic("stuck"), testing::ExitedWithCode(7),
                "Kernel panic - not syncing: stuck\n"
                "(.|\n)*---\\[ end Kernel panic - not syncing: stuck \\]---\n"
                "still waiting, interrupts on, printing suppressed");
    panic_timeout = 10;
}

TEST_F(panic_path, long_messages_are_cut_to_the_buffer)
{
    panic_timeout = -1;
    std::string big(2000, 'a');
    // Of the 2000 characters 1023 fit beside the terminator in a 1024-byte buffer, and 977 are
    // dropped. The brackets on both sides pin the length exactly: one letter more or less would
    // not match.
    EXPECT_DEATH(panic("%s", big.c_str()), "panic notifier: <" + std::string(1023, 'a') + ">\n");
    panic_timeout = 10;
}

// The text has one column per flag, in bit order. P is bit 0 and W is bit 9, so eight blanks stand
// between them and ten follow, 20 columns in all; the same two bits give 1 + 512 = 0x201. With
// each flag set, the search for the last entry, [J]=FWCTL, shows that the verbose list was not cut
// short.
TEST(taint, letters_in_bit_order_and_the_verbose_list)
{
    // Runs in a child because taint bits stay set for the life of the process. A failed
    // expectation inside a child would not reach the parent, so the checks are gathered in ok and
    // passed on as the exit status.
    EXPECT_EXIT(
        {
            bool ok = strcmp(print_tainted(), "Not tainted") == 0 && get_taint() == 0;
            add_taint(TAINT_PROPRIETARY_MODULE, LOCKDEP_STILL_OK);
            add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
            ok = ok && strcmp(print_tainted(), "Tainted: P        W          ") == 0;
            ok = ok && strcmp(print_tainted_verbose(), "Tainted: [P]=PROPRIETARY_MODULE, [W]=WARN") == 0;
            ok = ok && test_taint(TAINT_WARN) && !test_taint(TAINT_DIE) && get_taint() == 0x201;
            alloc_taint_buf();
            for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
                add_taint(i, LOCKDEP_STILL_OK);
            ok = ok && strcmp(print_tainted(), "Tainted: PFSRMBUDAWCIOELKXTNJ") == 0;
            std::string all = print_tainted_verbose();
            ok = ok && all.find("[J]=FWCTL") != std::string::npos && all.find("[D]=DIE, [A]=OVERRIDDEN_ACPI_TABLE") != std::string::npos;
            fprintf(stderr, "%s|%s\n", print_tainted(), all.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Writes are or-ed into the mask: 512 and then 128 give 640, and writing 0 afterwards leaves 640
// in place.
TEST(taint, sysctl_writes_only_add_bits)
{
    EXPECT_EXIT(
        {
            bool ok = proc_taint_write(0) == 0 && get_taint() == 0;
            ok = ok && proc_taint_write(512) == 0 && get_taint() == 512;
            ok = ok && proc_taint_write(1 << 7) == 0 && get_taint() == (512 | 128);
            ok = ok && proc_taint_write(0) == 0 && get_taint() == (512 | 128);
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// One forbidden bit refuses the whole write. The value 0x30 holds 0x10, which is in the panic
// mask, so 0x20 is not set either and the taint stays 0; 0x20 written alone goes through.
TEST(taint, nousertaint_refuses_bits_that_would_panic)
{
    EXPECT_EXIT(
        {
            bool ok = taint_option("0x10,nousertaint") == 0;
            ok = ok && panic_on_taint == 0x10 && panic_on_taint_nousertaint;
            ok = ok && proc_taint_write(0x30) == -EINVAL && get_taint() == 0;
            ok = ok && proc_taint_write(0x20) == 0 && get_taint() == 0x20;
            ok = ok && logged().find("panic_on_taint: bitmask=0x10 nousertaint_mode=enabled") != std::string::npos;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(taint, boot_options_check_their_values)
{
    // There are 20 flags, bits 0 to 19, so 0x100000 is bit 20 and nothing of it is left after the
    // cut to the flag bits. An empty mask counts as an error, just as "0" does.
    for (const char *bad : {"", "0", "zz", "0x", "0x100000", "12g"})
        EXPECT_EQ(taint_option(bad), -EINVAL) << bad;
    EXPECT_EQ(panic_on_taint_setup(nullptr), -EINVAL);
    EXPECT_EQ(panic_on_taint, 0ul);
    // The mask is cut to the flag bits.
    EXPECT_EQ(taint_option("0x300200"), 0);
    // 0x300200 is made of bits 21, 20 and 9; only bit 9 is a flag, which leaves 0x200.
    EXPECT_EQ(panic_on_taint, 0x200ul);
    EXPECT_FALSE(panic_on_taint_nousertaint);
    // Bit 9 is TAINT_WARN, so leaving the mask set would turn the next warning in this process
    // into a panic.
    panic_on_taint = 0;
    EXPECT_EQ(oops_setup(nullptr), -EINVAL);
    panic_on_oops = 0;
    // Arrays instead of literals, because the option parser takes a writable string.
    char other[] = "other", panic_word[] = "panic";
    EXPECT_EQ(oops_setup(other), 0);
    // A word other than "panic" is accepted without an error and changes nothing.
    EXPECT_EQ(panic_on_oops, 0);
    EXPECT_EQ(oops_setup(panic_word), 0);
    EXPECT_EQ(panic_on_oops, 1);
}

// A warning taints the kernel with TAINT_WARN, bit 9, which is the 0x200 in the mask. The
// warning's own report therefore comes out first and the panic follows. The mask is set inside the
// child, so the parent's stays as it was.
TEST(taint, a_bit_in_panic_on_taint_panics_on_the_first_warning)
{
    panic_timeout = -1;
    EXPECT_DEATH(
        {
            taint_option("0x200");
            WARN_ON(true);
        },
        "WARNING: tests/kernel/panic_test.cpp:[0-9]+(.|\n)*Kernel panic - not syncing: panic_on_taint set ...");
    panic_timeout = 10;
}

namespace {
int warn_line;
void warn_here()
{
    // The warning must stay on the line directly after this one. Anything put between the two,
    // even a blank line, makes warn_line differ from the line in the report.
    warn_line = __LINE__ + 1;
    WARN_ON(1);
}
} // namespace

TEST(warning, prints_the_site_the_taint_and_the_dump)
{
    test_log::clear();
    // The count covers the whole process and may not start at zero, so the check further down is
    // relative to this value.
    int before = atomic_read(&warn_count);
    warn_here();
    std::string log = logged();
    // Has to be built after warn_here has run, since that call sets warn_line.
    std::string site = "WARNING: tests/kernel/panic_test.cpp:" + std::to_string(warn_line) + " at ";
    size_t cut = log.find("------------[ cut here ]------------\n");
    size_t head = log.find(site);
    size_t cpu = log.find("\nCPU: 0 UID: 0 PID: 0 Comm: swapper ");
    size_t trace = log.find("Call Trace:\n");
    size_t end = log.find("---[ end trace 0000000000000000 ]---\n");
    ASSERT_NE(cut, std::string::npos) << log;
    ASSERT_NE(head, std::string::npos) << log;
    // Searched from the site onwards, so that the processor named is the one in this warning's
    // header.
    EXPECT_NE(log.find(", CPU#0: swapper/0\n", head), std::string::npos);
    ASSERT_NE(cpu, std::string::npos);
    ASSERT_NE(trace, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(cut < head && head < cpu && cpu < trace && trace < end);
    EXPECT_TRUE(test_taint(TAINT_WARN));
    EXPECT_EQ(atomic_read(&warn_count), before + 1);

    // A tainted kernel names its taint in every later header.
    test_log::clear();
    warn_here();
    EXPECT_NE(logged().find(" Tainted: ") , std::string::npos);
    EXPECT_NE(logged().find("\nTainted: [W]=WARN\n"), std::string::npos) << logged();
}

TEST(warning, a_message_warning_prints_one_cut_line_and_its_text)
{
    test_log::clear();
    // WARN yields its condition, so it can be used inside an if; the message goes between the cut
    // line and the header.
    EXPECT_TRUE(WARN(true, "bad value %d\n", 42));
    std::string log = logged();
    size_t cut = log.find("------------[ cut here ]------------\nbad value 42\nWARNING: tests/kernel/panic_test.cpp:");
    EXPECT_NE(cut, std::string::npos) << log;
    // The words "cut here" begin 14 characters into the cut line, so a search from 20 characters
    // in skips this one and finds only a second cut line.
    EXPECT_EQ(log.find("cut here", cut + 20), std::string::npos);
}

namespace {
// One site, whatever the callers.
noinline bool fire() { return WARN_ON_ONCE(true); }
} // namespace

// The site stays silent after its first report, but the macro still yields its condition each
// time, so callers can go on relying on the result. Clearing the marks makes the same site report
// once more.
TEST(warning, once_only_sites_report_until_cleared)
{
    test_log::clear();
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(fire());
    std::string log = logged();
    size_t first = log.find("WARNING: ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("WARNING: ", first + 1), std::string::npos);

    test_log::clear();
    fire();
    EXPECT_EQ(logged(), "");
    generic_bug_clear_once();
    fire();
    EXPECT_NE(logged().find("WARNING: "), std::string::npos);
}

TEST(warning, panic_on_warn_panics_with_the_origin)
{
    panic_timeout = -1;
    // Set in the parent before the child starts, so it must go back to 0 or the warning tests that
    // follow would panic in the test process itself.
    panic_on_warn = 1;
    EXPECT_DEATH(WARN_ON(true), "Kernel panic - not syncing: kernel: panic_on_warn set ...\n");
    panic_on_warn = 0;
    panic_timeout = 10;
}

// The count starts from 0 in the child so that earlier warnings do not matter. Two warnings bring
// it to 2 and pass; the third makes it 3, equal to the limit, and panics before the last message
// can be printed.
TEST(warning, the_warn_limit_panics_on_the_limit)
{
    panic_timeout = -1;
    EXPECT_DEATH(
        {
            atomic_set(&warn_count, 0);
            warn_limit = 3;
            WARN_ON(true);
            WARN_ON(true);
            fprintf(stderr, "two warnings passed\n");
            WARN_ON(true);
            fprintf(stderr, "third warning passed\n");
        },
        "two warnings passed\n(.|\n)*Kernel panic - not syncing: kernel: system warned too often "
        "\\(kernel.warn_limit is 3\\)\n");
    panic_timeout = 10;
}

// The report comes first and only then does the hosted trap end the process, so both texts have to
// appear in this order.
TEST(warning, a_bug_site_reports_and_kills_the_context)
{
    EXPECT_DEATH(BUG(), "------------\\[ cut here \\]------------\nkernel BUG at tests/kernel/panic_test.cpp:[0-9]+!\n"
                        "hosted: bug trap at tests/kernel/panic_test.cpp");
}

// The address of a plain variable is no warning site, so the lookup finds no entry and the trap is
// left to be handled as something else.
TEST(warning, report_bug_decides_by_the_entry)
{
    // No table entry: an ordinary program check.
    EXPECT_EQ(report_bug(reinterpret_cast<unsigned long>(&warn_line), nullptr), BUG_TRAP_TYPE_NONE);
    EXPECT_EQ(find_bug(0), nullptr);
}

TEST(oops, brackets_the_report_and_dumps_the_log)
{
    test_log::clear();
    // Read beforehand because the counts are only ever added to; the oops must raise the number by
    // exactly one.
    int dumps = dumps_by_reason()[KMSG_DUMP_OOPS];
    EXPECT_TRUE(oops_may_print());
    oops_enter();
    oops_exit();
    EXPECT_EQ(logged(), "---[ end trace 0000000000000000 ]---\n");
    EXPECT_EQ(dumps_by_reason()[KMSG_DUMP_OOPS], dumps + 1);
}

TEST(oops, a_second_oops_waits_while_the_first_prints)
{
    // With a pause set, the processor that entered the oops holds the right to print until its
    // oops_exit has waited.
    pause_on_oops = 2;
    oops_enter(); // the first one marks itself printing
    EXPECT_FALSE(oops_may_print());
    oops_exit(); // the pause: waits 2 s and clears the mark
    EXPECT_TRUE(oops_may_print());
    // Back to no pause, so that later oopses do not wait.
    pause_on_oops = 0;
}

TEST(panic_owner, the_first_panicking_cpu_owns_the_panic)
{
    EXPECT_FALSE(panic_in_progress());
    EXPECT_TRUE(panic_try_start());
    EXPECT_TRUE(panic_on_this_cpu());
    EXPECT_FALSE(panic_on_other_cpu());
    // A second attempt fails even on the processor that already owns the panic, so a caller has to
    // ask panic_on_this_cpu to recognise its own nested panic.
    EXPECT_FALSE(panic_try_start());
    // Ownership is process-wide; left set, it would make a later panic find the panic already
    // taken.
    panic_reset();
    EXPECT_FALSE(panic_in_progress());
}

// Parses a command line against the table of registered parameters. The repeated panic_print shows
// two rules: the last value, 6, wins, and the deprecation note is printed once, not once per use.
// The options in the second line are not in that table and go through parse_early_options.
TEST(panic_settings, boot_parameters_and_early_options_set_them)
{
    // A child keeps all of these settings out of the other tests. Unknown names are accepted by
    // the lambda, so a null result means that no known parameter was refused.
    EXPECT_EXIT(
        {
            char line[] = "panic=-1 panic_on_warn=1 pause_on_oops=3 panic_print=5 panic_print=6 "
                          "panic_console_replay=1";
            test_log::clear();
            local_irq_disable();
            char *ret = parse_args("Booting kernel", line, __start___param, unsigned(__stop___param - __start___param),
                                   -1, -1, nullptr, [](char *, char *, const char *, void *) { return 0; });
            bool ok = ret == nullptr && panic_timeout == -1 && panic_on_warn == 1 && pause_on_oops == 3 &&
                      panic_print == 6 && panic_console_replay;
            std::string log = test_log::plain();
            const char *note = "Kernel: The 'panic_print' parameter is now deprecated.";
            ok = ok && log.find(note) != std::string::npos && log.find(note, log.find(note) + 1) == std::string::npos;

            char early[] = "panic_on_taint=0x200,nousertaint oops=panic";
            panic_on_oops = 0;
            parse_early_options(early);
            ok = ok && panic_on_taint == 0x200 && panic_on_taint_nousertaint && panic_on_oops == 1;
            fprintf(stderr, "%s\n", log.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

namespace {
unsigned long captured_site;
// Keeps the address of the trapping site and returns true, which ends the trap there instead of
// passing it on to the normal report.
bool capture_site(unsigned long addr, const bug_entry *) { return captured_site = addr, true; }
noinline void warn_site_for_regs() { WARN_ON(1); }
} // namespace

TEST(warning, a_trap_with_registers_dumps_them_instead_of_the_stack)
{
    // Installed for a single warning, only to learn an address that find_bug and report_bug can
    // look up. It is removed right after, or later warnings would be swallowed as well.
    hosted_trap_handler = capture_site;
    warn_site_for_regs();
    hosted_trap_handler = nullptr;
    ASSERT_NE(captured_site, 0ul);

    // Zeroed first, so the registers not set below, CR and XER among them, print as zeros.
    pt_regs regs{};
    regs.nip = 0xc0012340;
    regs.link = 0xc0045670;
    regs.ctr = 0x11;
    // The sum of the bits the report must name: EE 0x8000, ME 0x1000, IR 0x20, DR 0x10 and RI 0x2.
    regs.msr = 0x9032;
    regs.trap = 0x700;
    // Each register gets its own number, so a swapped or skipped one shows: the second row must
    // start with 0x1008 for register 8.
    for (int i = 0; i < 32; i++)
        regs.gpr[i] = 0x1000u + unsigned(i);
    test_log::clear();
    EXPECT_EQ(report_bug(captured_site, &regs), BUG_TRAP_TYPE_WARN);
    std::string log = logged();
    EXPECT_NE(log.find("NIP:  c0012340 LR: c0045670 CTR: 00000011\n"), std::string::npos) << log;
    EXPECT_NE(log.find("TRAP: 0700"), std::string::npos);
    EXPECT_NE(log.find("MSR:  00009032 <EE,ME,IR,DR,RI>  CR: 00000000  XER: 00000000\n"), std::string::npos);
    EXPECT_NE(log.find("\nGPR00: 00001000 00001001 00001002 00001003 00001004 00001005 00001006 00001007 \n"
                       "GPR08: 00001008"),
              std::string::npos);
    EXPECT_NE(log.find("NIP [c0012340] "), std::string::npos);
    EXPECT_NE(log.find("LR [c0045670] "), std::string::npos);
    // The register dump's own stack walk, and no second one.
    size_t trace = log.find("Call Trace:\n");
    ASSERT_NE(trace, std::string::npos);
    EXPECT_EQ(log.find("Call Trace:\n", trace + 1), std::string::npos);

    // The same decision from the entry itself.
    test_log::clear();
    EXPECT_EQ(report_bug_entry(find_bug(captured_site), nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_NE(logged().find("WARNING: tests/kernel/panic_test.cpp:"), std::string::npos);
}

// A registered handler is told why: 1 with the panic message (its newline taken off), 3 from the
// emergency restart that follows it, 4 from an orderly restart.
TEST_F(panic_path, dump_handlers_get_the_panic_message_and_each_restart_reason)
{
    // On the stack, so it must be unregistered before the test returns. The panic comes back here
    // through hosted_run, so dump_log can be read directly.
    log_dumper rec = {.list = {}, .dump = record_dump, .reason_limit = KMSG_DUMP_MAX, .registered = false};
    ASSERT_EQ(kmsg_dump_register(&rec), 0);
    EXPECT_EQ(kmsg_dump_register(&rec), -EBUSY);
    dump_log.clear();
    panic_timeout = -1;
    EXPECT_EQ(hosted_run([](void *) { panic("boom %d\n", 7); }, nullptr), hosted_status::restart);
    panic_timeout = 10;
    // More dumps may follow the first two, hence the lower bound; it is an ASSERT because the next
    // lines index both entries.
    ASSERT_GE(dump_log.size(), 2u);
    EXPECT_EQ(dump_log[0], std::make_pair(int(KMSG_DUMP_PANIC), std::string("boom 7")));
    EXPECT_EQ(dump_log[1].first, int(KMSG_DUMP_EMERG));

    // Emptied so that the last entry can only come from the orderly restart.
    dump_log.clear();
    EXPECT_EQ(hosted_run([](void *) { kernel_restart(nullptr); }, nullptr), hosted_status::restart);
    ASSERT_FALSE(dump_log.empty());
    EXPECT_EQ(dump_log.back(), std::make_pair(int(KMSG_DUMP_SHUTDOWN), std::string("(none)")));
    EXPECT_EQ(kmsg_dump_unregister(&rec), 0);
}
