// Consoles: registration of boot, real and preferred consoles, the boot console hand-off,
// printing of pending records under the console lock, level filtering, dropped notes, deferred
// output, the command-line console table and the flush decision.
#include <vorel/crash_services.h>
#include <vorel/system_state.h>
#include "printk_fixture.h"

#include <vorel/errno.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>

using namespace printk_test;

namespace {

// CON_PRINTBUFFER asks for the log from its oldest record, CON_BOOT gives the console boot-console
// treatment at hand-off, and CON_ENABLED is already set, so registration does not depend on a
// command-line match.
constexpr short UDBG_FLAGS = CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME;

// Expected output is compared as whole strings, so time stamps are switched off here. A test that
// wants them sets printk_time itself.
class console_reg : public printk_fixture {
protected:
    void SetUp() override
    {
        printk_fixture::SetUp();
        printk_time = false;
    }
};

// Names in list order, each with its index appended, such as "tty0". Order matters to the callers,
// because the preferred console stands at the head.
std::vector<std::string> list_names()
{
    std::vector<std::string> v;
    for (console *c = console_list; c; c = c->next)
        v.push_back(std::string(c->name) + std::to_string(c->index));
    return v;
}

} // namespace

TEST_F(console_reg, boot_console_receives_everything_from_boot)
{
    // Logged while no console exists, so it can reach udbg only through the replay that
    // CON_PRINTBUFFER asks for.
    printk(KERN_INFO "before any console\n");
    capture_console udbg("udbg", UDBG_FLAGS, 0);
    register_console(&udbg.con);
    // The registration line is itself a record, logged after the older one, so the replay prints
    // it second.
    EXPECT_EQ(udbg.out, "before any console\nprintk: legacy bootconsole [udbg0] enabled\n");
    EXPECT_TRUE(boot_console_present);
    EXPECT_TRUE(legacy_console_present);
    EXPECT_EQ(udbg.con.flags & CON_CONSDEV, CON_CONSDEV); // alone in the list: preferred
    printk("next\n");
    EXPECT_EQ(udbg.out.substr(udbg.out.size() - 5), "next\n");
}

// The hand-off must neither lose nor repeat a line. The real console takes over the boot console's
// position in the log, and the boot console is removed only after that.
TEST_F(console_reg, preferred_real_console_replaces_the_boot_console_without_reprinting)
{
    capture_console udbg("udbg", UDBG_FLAGS, 0);
    register_console(&udbg.con);
    printk("boot message\n");
    // Index -1 leaves the number to registration, which picks 0 here; CON_ENABLED is absent and is
    // set by registration too.
    capture_console tty("tty", CON_PRINTBUFFER, -1, true);
    register_console(&tty.con);

    // The boot console still prints the line that announces its own removal, so its output ends
    // with a pointer to what happened. "boot message" is missing from the tty because udbg has
    // already shown it.
    EXPECT_EQ(udbg.out, "printk: legacy bootconsole [udbg0] enabled\nboot message\n"
                        "printk: legacy console [tty0] enabled\n"
                        "printk: legacy bootconsole [udbg0] disabled\n");
    // The real console starts where the boot console stopped.
    EXPECT_EQ(tty.out, "printk: legacy console [tty0] enabled\nprintk: legacy bootconsole [udbg0] disabled\n");
    EXPECT_EQ(list_names(), std::vector<std::string>{"tty0"});
    EXPECT_FALSE(boot_console_present);
    // CON_PRINTBUFFER is in the mask but not in the expected value: registration clears it, which
    // is what stops the old records from being printed twice.
    EXPECT_EQ(tty.con.flags & (CON_CONSDEV | CON_ENABLED | CON_PRINTBUFFER), CON_CONSDEV | CON_ENABLED);
    EXPECT_EQ(udbg.con.flags & CON_ENABLED, 0);

    udbg.out.clear();
    printk("later\n");
    EXPECT_EQ(udbg.out, "");
    EXPECT_EQ(tty.out.substr(tty.out.size() - 6), "later\n");
}

TEST_F(console_reg, keep_bootcon_keeps_the_boot_console)
{
    // The option logs a line of its own before any console exists. That line is therefore the
    // first thing udbg replays.
    keep_bootcon_setup(nullptr);
    capture_console udbg("udbg", UDBG_FLAGS, 0);
    register_console(&udbg.con);
    capture_console tty("tty", CON_PRINTBUFFER, -1, true);
    register_console(&tty.con);
    // The preferred console is put at the head, ahead of the boot console that was registered
    // first.
    EXPECT_EQ(list_names(), (std::vector<std::string>{"tty0", "udbg0"}));
    EXPECT_TRUE(boot_console_present);
    printk("both\n");
    EXPECT_EQ(udbg.out.substr(udbg.out.size() - 5), "both\n");
    EXPECT_EQ(tty.out.substr(tty.out.size() - 5), "both\n");
    // The real console starts with the newest record; the boot console printed the rest.
    EXPECT_EQ(tty.out.find("printk: legacy console [tty0] enabled\n"), 0u);
    EXPECT_EQ(udbg.out.find("printk: debug: skip boot console de-registration.\n"), 0u);
}

TEST_F(console_reg, non_preferred_real_console_leaves_the_boot_console)
{
    capture_console udbg("udbg", UDBG_FLAGS, 0);
    register_console(&udbg.con);
    // Unlike the tty in the tests above, gecko does not pass true as the last argument, and it
    // arrives enabled. It is registered without becoming preferred, so no hand-off starts.
    capture_console gecko("usbgecko", CON_PRINTBUFFER | CON_ENABLED, 0);
    register_console(&gecko.con);
    // A console that is not preferred goes in behind the head, so udbg0 keeps the first place.
    EXPECT_EQ(list_names(), (std::vector<std::string>{"udbg0", "usbgecko0"}));
    EXPECT_TRUE(boot_console_present);
    // It keeps its print-buffer flag: it prints the log from the start.
    EXPECT_EQ(gecko.out, "printk: legacy bootconsole [udbg0] enabled\nprintk: legacy console [usbgecko0] enabled\n");
}

// Once a real console is registered, a boot console is turned away: it never joins the list or
// prints, and the refusal shows up on the real console.
TEST_F(console_reg, boot_console_after_a_real_console_is_too_late)
{
    capture_console tty("tty", CON_PRINTBUFFER, -1, true);
    register_console(&tty.con);
    capture_console late("early", CON_BOOT | CON_ENABLED, 0);
    register_console(&late.con);
    EXPECT_EQ(list_names(), std::vector<std::string>{"tty0"});
    EXPECT_NE(tty.out.find("printk: Too late to register bootconsole early0\n"), std::string::npos);
    EXPECT_EQ(late.out, "");
}

TEST_F(console_reg, registering_twice_warns_and_changes_nothing)
{
    capture_console tty("tty", CON_PRINTBUFFER, -1, true);
    register_console(&tty.con);
    // The second call must leave the links alone. The list is linked through the console itself,
    // so inserting it again would damage the list.
    register_console(&tty.con);
    EXPECT_EQ(list_names(), std::vector<std::string>{"tty0"});
    EXPECT_NE(tty.out.find("console 'tty0' already registered"), std::string::npos);
}

TEST_F(console_reg, console_level_filters_what_consoles_print)
{
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    tty.out.clear();
    // A record is printed when its level number is below the console level. With 4, err (3) passes
    // while warn (4) and info (6) do not.
    console_printk[0] = 4;
    pr_info("info\n");
    pr_warn("warn\n");
    pr_err("err\n");
    // Between enter and exit the level check is bypassed, so a debug record (7) prints although
    // the console level is still 4.
    printk_force_console_enter();
    pr_debug("nothing\n");
    printk(KERN_DEBUG "forced debug\n");
    printk_force_console_exit();
    EXPECT_EQ(tty.out, "err\nforced debug\n");
    // This lifts the filter for later records only; the info and warn lines skipped earlier do not
    // come back.
    ignore_loglevel = true;
    printk(KERN_DEBUG "debug\n");
    EXPECT_EQ(tty.out, "err\nforced debug\ndebug\n");
    // Suppressed records are still in the log.
    EXPECT_EQ(records().size(), 6u);
}

TEST_F(console_reg, console_lines_carry_time_and_syslog_prefixes)
{
    printk_time = true;
    // 1500000000 ns is 1.5 s, printed as seconds and microseconds: "[    1.500000] ".
    set_clock_ns(1500000000);
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    tty.out.clear();
    // The format applies to lines printed from now on. One record with two lines gets the prefix
    // on both, and <6> is the info level.
    console_msg_format_setup(const_cast<char *>("syslog"));
    pr_info("a\nb\n");
    console_msg_format_setup(const_cast<char *>("default"));
    pr_info("c\n");
    EXPECT_EQ(tty.out, "<6>[    1.500000] a\n<6>[    1.500000] b\n[    1.500000] c\n");
}

TEST_F(console_reg, extended_console_gets_the_kmsg_form)
{
    capture_console ext("netcon", CON_ENABLED | CON_EXTENDED, 0);
    register_console(&ext.con);
    ext.out.clear();
    set_clock_ns(2000000);
    pr_info("tab\there\n");
    // Level 6, sequence number 1 (the registration line was 0), then 2000000 ns as 2000
    // microseconds. The tab is escaped to the four characters \x09, which keeps control characters
    // out of the stream.
    EXPECT_EQ(ext.out, "6,1,2000,-;tab\\x09here\n");
}

TEST_F(console_reg, console_that_falls_behind_gets_a_dropped_note)
{
    use_ring(12, 3); // 8 descriptors
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    tty.out.clear();
    console_lock(); // nothing prints while the lock is held
    // Sequence number 0 is the registration line, already printed, so message "m5" has sequence
    // number 5 and the console next wants record 1.
    for (int i = 1; i <= 20; i++)
        printk("m%d\n", i);
    EXPECT_EQ(tty.out, "");
    // Eight descriptors hold at most eight records, so the oldest one left is number 13 or later.
    u64 first = prb_first_valid_seq(prb);
    console_unlock();
    // Records 1 to first - 1 were overwritten before the console saw them. If first were 14, the
    // note would report 13 dropped messages and the output would go on with "m14".
    std::string expect = "** " + std::to_string(first - 1) + " printk messages dropped **\n";
    for (u64 s = first; s <= 20; s++)
        expect += "m" + std::to_string(s) + "\n";
    EXPECT_EQ(tty.out, expect);
}

TEST_F(console_reg, deferred_messages_print_from_interrupt_work)
{
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    tty.out.clear();
    // The record is stored at once, but printing is left to interrupt work, so nothing appears
    // until that work runs.
    printk_deferred("deferred\n");
    EXPECT_EQ(tty.out, "");
    run_irq_work();
    EXPECT_EQ(tty.out, "deferred\n");

    // Inside a safe section printing is deferred too.
    unsigned long flags;
    // Interrupts stay off around the safe section so that enter and exit act on the same CPU's
    // state.
    local_irq_save(flags);
    __printk_safe_enter();
    EXPECT_TRUE(is_printk_legacy_deferred());
    printk("safe\n");
    __printk_safe_exit();
    local_irq_restore(flags);
    // Leaving the section does not print by itself; the message still waits for the interrupt
    // work.
    EXPECT_EQ(tty.out, "deferred\n");
    run_irq_work();
    EXPECT_EQ(tty.out, "deferred\nsafe\n");
}

TEST_F(console_reg, console_named_on_the_command_line_takes_its_index_and_is_preferred)
{
    char opt[] = "foo1";
    // "foo1" is split into the name "foo" and index 1. Once a console is named this way, a console
    // that matches no slot and is not already enabled is left out.
    console_setup(opt);
    capture_console other("bar", 0, -1, true);
    register_console(&other.con);
    EXPECT_TRUE(list_names().empty()); // not named: not enabled, not registered
    // With index -1 the console accepts whatever index its slot carries, here 1.
    capture_console foo("foo", 0, -1, true);
    register_console(&foo.con);
    EXPECT_EQ(foo.con.index, 1);
    EXPECT_EQ(list_names(), std::vector<std::string>{"foo1"});
    EXPECT_EQ(foo.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
}

namespace {
int setup_calls;
std::string setup_options;
// Stands in for a driver whose hardware cannot be set up; any error from setup keeps the console
// off the list.
int refusing_setup(console *, char *options)
{
    setup_calls++;
    // A slot without options passes a null pointer, which must not be assigned to a std::string.
    setup_options = options ? options : "(none)";
    return -EIO;
}
int accepting_setup(console *, char *options)
{
    setup_calls++;
    setup_options = options ? options : "(none)";
    return 0;
}
} // namespace

TEST_F(console_reg, setup_gets_the_slot_options_and_can_refuse)
{
    char opt[] = "ttyS0,115200";
    console_setup(opt);
    // The counters are globals shared by both setup functions, so they are reset before use.
    setup_calls = 0;
    capture_console bad("ttyS", 0, -1, true);
    bad.con.setup = refusing_setup;
    register_console(&bad.con);
    EXPECT_EQ(setup_calls, 1);
    EXPECT_EQ(setup_options, "115200");
    EXPECT_TRUE(list_names().empty());

    // The refusal did not use up the command-line slot: a second console with the same name still
    // matches it and gets index 0.
    capture_console good("ttyS", 0, -1, true);
    good.con.setup = accepting_setup;
    register_console(&good.con);
    EXPECT_EQ(list_names(), std::vector<std::string>{"ttyS0"});
}

TEST_F(console_reg, unregistering_an_unknown_console_fails_and_disables_it)
{
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    capture_console stray("stray", CON_ENABLED, 0);
    // The enabled flag is cleared and the message logged before the list is searched, so both
    // effects remain although the call returns -ENODEV.
    EXPECT_EQ(unregister_console(&stray.con), -ENODEV);
    EXPECT_EQ(stray.con.flags & CON_ENABLED, 0);
    EXPECT_NE(tty.out.find("printk: legacy console [stray0] disabled\n"), std::string::npos);
    EXPECT_EQ(unregister_console(&tty.con), 0);
    EXPECT_TRUE(list_names().empty());
    // The flag is worked out again from the consoles left, and none are.
    EXPECT_FALSE(legacy_console_present);
}

TEST_F(console_reg, unregistering_the_preferred_console_passes_the_mark_on)
{
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    capture_console gecko("usbgecko", CON_ENABLED, 0);
    register_console(&gecko.con);
    EXPECT_EQ(list_names(), (std::vector<std::string>{"tty0", "usbgecko0"}));
    // tty0 was at the head with CON_CONSDEV. Removing it hands the flag to the next entry, so a
    // non-empty list keeps a preferred console.
    EXPECT_EQ(unregister_console(&tty.con), 0);
    EXPECT_EQ(gecko.con.flags & CON_CONSDEV, CON_CONSDEV);
    // Forcing the console that is already first must leave the list as it was.
    console_force_preferred_locked(&gecko.con);
    EXPECT_EQ(list_names(), std::vector<std::string>{"usbgecko0"});
}

TEST_F(console_reg, panic_flush_replays_the_whole_log)
{
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    printk("one\n");
    std::string first = tty.out;
    // Replay moves the console back to the oldest record, so all of the output appears a second
    // time. The replay logs nothing itself, or the exact comparison below would fail.
    console_flush_on_panic(CONSOLE_REPLAY_ALL);
    EXPECT_EQ(tty.out, first + first);
    console_try_replay_all();
    EXPECT_EQ(tty.out, first + first + first);
}

TEST(console_cmdline, console_option_values_fill_slots)
{
    // A value starting with a digit gets the name "ttyS". Empty and "null" both select "ttynull".
    // A value with a colon is a device name, whose console name and index stay open (empty and
    // -1). The long name is cut to 15 characters, which also loses its trailing 7, so its index is
    // 0.
    struct {
        const char *value;
        const char *name;
        int index;
        const char *devname;
        const char *options;
    } cases[] = {
        {"ttyS0,115200", "ttyS", 0, "", "115200"},
        {"0", "ttyS", 0, "", nullptr},
        {"1,9600n8", "ttyS", 1, "", "9600n8"},
        {"tty", "tty", 0, "", nullptr},
        {"usbgecko12", "usbgecko", 12, "", nullptr},
        {"", "ttynull", 0, "", nullptr},
        {"null", "ttynull", 0, "", nullptr},
        {"mmio:0x1234,9600", "", -1, "mmio:0x1234", "9600"},
        {"a-very-long-console-name-that-does-not-fit7", "a-very-long-con", 0, "", nullptr},
    };
    for (auto &c : cases) {
        // Table and preferred slot are globals. Clearing them for each case makes the value land
        // in slot 0.
        memset(console_cmdline, 0, sizeof(console_cmdline));
        preferred_slot = -1;
        // console_setup takes a writable string, so each literal is copied first; the longest
        // value fits easily in 64 bytes.
        char buf[64];
        strcpy(buf, c.value);
        EXPECT_EQ(console_setup(buf), 1);
        EXPECT_STREQ(console_cmdline[0].name, c.name) << c.value;
        EXPECT_EQ(console_cmdline[0].index, c.index) << c.value;
        EXPECT_STREQ(console_cmdline[0].devname, c.devname) << c.value;
        if (c.options)
            EXPECT_STREQ(console_cmdline[0].options, c.options) << c.value;
        else
            EXPECT_EQ(console_cmdline[0].options, nullptr) << c.value;
        EXPECT_TRUE(console_cmdline[0].user_specified);
        EXPECT_EQ(preferred_slot, 0);
    }
    memset(console_cmdline, 0, sizeof(console_cmdline));
    preferred_slot = -1;
}

TEST(console_cmdline, slots_are_shared_and_limited_to_eight)
{
    memset(console_cmdline, 0, sizeof(console_cmdline));
    preferred_slot = -1;
    EXPECT_EQ(add_preferred_console("ttyS", 0, nullptr), 0);
    EXPECT_EQ(add_preferred_console("tty", 0, nullptr), 0);
    // The console added last becomes the preferred one, here slot 1.
    EXPECT_EQ(preferred_slot, 1);
    EXPECT_FALSE(console_cmdline[0].user_specified);
    char v[] = "ttyS0";
    console_setup(v); // the same console again: no new slot, preferred and now user-specified
    EXPECT_EQ(preferred_slot, 0);
    EXPECT_TRUE(console_cmdline[0].user_specified);
    EXPECT_EQ(console_cmdline[2].name[0], 0);
    // Slots 0 and 1 are taken, so ttyS2 to ttyS7 fill slots 2 to 7 and the table is full.
    for (int i = 2; i < 8; i++)
        EXPECT_EQ(add_preferred_console("ttyS", short(i), nullptr), 0);
    EXPECT_EQ(add_preferred_console("ttyS", 9, nullptr), -E2BIG);
    // The table is full, yet the result is -EINVAL and not -E2BIG: arguments are checked before a
    // slot is looked for.
    EXPECT_EQ(add_preferred_console("ttyS", -1, nullptr), -EINVAL);
    EXPECT_EQ(add_preferred_console(nullptr, 0, nullptr), -EINVAL);
    memset(console_cmdline, 0, sizeof(console_cmdline));
    preferred_slot = -1;
}

TEST_F(console_reg, device_name_slot_is_associated_with_its_tty)
{
    char v[] = "mmio:0xd006800,115200";
    console_setup(v);
    // The slot was stored by device name only. When a port turns up under that name, its console
    // name and index are written into the same slot, so later registration can match on "ttyS2".
    EXPECT_EQ(match_devname_and_update_preferred_console("mmio:0xd006800", "ttyS", 2), 0);
    EXPECT_STREQ(console_cmdline[0].name, "ttyS");
    EXPECT_EQ(console_cmdline[0].index, 2);
    EXPECT_EQ(match_devname_and_update_preferred_console("", "ttyS", 2), -EINVAL);
    EXPECT_EQ(match_devname_and_update_preferred_console("mmio:0xd006800", "ttyS", -1), -EINVAL);
    // Bad arguments give -EINVAL, whereas valid arguments that match no slot give -ENOENT.
    EXPECT_EQ(match_devname_and_update_preferred_console("mmio:0", "ttyS", 0), -ENOENT);
    auto recs = records();
    // One record in total, so the three failed calls logged nothing.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "printk: associate the preferred console \"mmio:0xd006800\" with \"ttyS2\"");
}

class flush_type : public printk_fixture {};

TEST_F(flush_type, decision_follows_priority_and_registered_consoles)
{
    // Legacy and boot consoles print directly, or through offload when printing is deferred. In a
    // panic, a usable nbcon console suppresses legacy printing unless allow_panic_sync is set, and
    // deferral leaves no legacy path at all, as the last row shows.
    struct {
        bool legacy, boot, nbcon, deferred, panic, emergency, allow_panic_sync;
        console_flush_type expect; // nbcon_atomic, nbcon_offload, legacy_direct, legacy_offload
    } cases[] = {
        {true, false, false, false, false, false, false, {false, false, true, false}},
        {true, false, false, true, false, false, false, {false, false, false, true}},
        {false, false, false, false, false, false, false, {false, false, false, false}},
        {false, true, false, false, false, false, false, {false, false, true, false}},
        {false, false, true, false, false, false, false, {true, false, false, false}},
        {false, true, true, false, false, false, false, {false, false, true, false}}, // boot: nbcon unusable
        {true, false, true, false, false, true, false, {true, false, true, false}},
        {true, false, false, true, false, true, false, {false, false, false, true}},
        {true, false, false, false, true, false, false, {false, false, true, false}},
        {true, false, true, false, true, false, false, {true, false, false, false}},
        {true, false, true, false, true, false, true, {true, false, true, false}},
        {true, false, false, true, true, false, false, {false, false, false, false}},
    };
    for (auto &c : cases) {
        legacy_console_present = c.legacy;
        boot_console_present = c.boot;
        nbcon_console_present = c.nbcon;
        legacy_allow_panic_sync = c.allow_panic_sync;
        unsigned long flags;
        // The deferred and emergency states are entered with interrupts off, and are left in
        // reverse order before interrupts come back.
        local_irq_save(flags);
        if (c.deferred)
            __printk_safe_enter();
        if (c.emergency)
            nbcon_cpu_emergency_enter();
        if (c.panic)
            ASSERT_TRUE(panic_try_start());
        console_flush_type ft;
        // The decision and the priority are sampled while the states are active. The checks come
        // after everything is undone, so they run in an ordinary context.
        printk_get_console_flush_type(&ft);
        nbcon_prio prio = nbcon_get_default_prio();
        if (c.panic)
            panic_reset();
        if (c.emergency)
            nbcon_cpu_emergency_exit();
        if (c.deferred)
            __printk_safe_exit();
        local_irq_restore(flags);
        // Panic outranks emergency, and emergency outranks normal.
        EXPECT_EQ(prio, c.panic ? NBCON_PRIO_PANIC : c.emergency ? NBCON_PRIO_EMERGENCY : NBCON_PRIO_NORMAL);
        EXPECT_EQ(ft.nbcon_atomic, c.expect.nbcon_atomic);
        EXPECT_EQ(ft.nbcon_offload, c.expect.nbcon_offload);
        EXPECT_EQ(ft.legacy_direct, c.expect.legacy_direct);
        EXPECT_EQ(ft.legacy_offload, c.expect.legacy_offload);
    }
    nbcon_console_present = false;
    legacy_allow_panic_sync = false;
}

TEST_F(flush_type, emergency_sections_nest_and_warn_when_unbalanced)
{
    nbcon_cpu_emergency_enter();
    nbcon_cpu_emergency_enter();
    nbcon_cpu_emergency_exit();
    // One exit for two enters: the inner exit must not end the outer section.
    EXPECT_EQ(nbcon_get_default_prio(), NBCON_PRIO_EMERGENCY);
    nbcon_cpu_emergency_exit();
    EXPECT_EQ(nbcon_get_default_prio(), NBCON_PRIO_NORMAL);
    // Each exit gives back the preemption count its enter took, so the pairs leave it at zero.
    EXPECT_EQ(preempt_count(), 0);
}

// Unblanking calls each usable console's unblank; during an oops the console lock is only
// tried, and never from an NMI.
TEST_F(console_reg, unblank_takes_the_lock_only_when_it_may)
{
    // The callback is a plain function pointer, so its lambda can capture nothing and the counter
    // has to be static. It is reset below in case the test runs more than once in a process.
    static int unblanks;
    unblanks = 0;
    capture_console tty("tty", CON_ENABLED, 0, true);
    tty.con.unblank = [] { unblanks++; };
    register_console(&tty.con);
    console_unblank();
    EXPECT_EQ(unblanks, 1);

    oops_in_progress = 1;
    // A blocking lock inside console_unblank would now wait for this same context and never
    // return.
    console_lock(); // held by the crashed context
    console_unblank();
    EXPECT_EQ(unblanks, 1) << "the held lock is only tried";
    console_unlock();
    // Adding NMI_OFFSET to the preemption count makes the code believe it runs in an NMI. The lock
    // is free at this point, so only the context can stop the unblank.
    preempt_count_add(NMI_OFFSET);
    console_unblank();
    preempt_count_sub(NMI_OFFSET);
    EXPECT_EQ(unblanks, 1) << "not from an NMI";
    console_unblank();
    EXPECT_EQ(unblanks, 2);
    oops_in_progress = 0;
    // The successful unblank must also have released the lock it took.
    EXPECT_FALSE(is_console_locked());
}

// Resuming flushes what the consoles owe, once the scheduler runs (suspend and resume happen on
// a running system).
TEST_F(console_reg, suspended_consoles_print_on_resume)
{
    // Resuming relies on a flush, which fails while the system is still in its first boot state.
    system_state = SYSTEM_RUNNING;
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    tty.out.clear();
    console_suspend_all();
    // The notice is printed before the consoles stop; after that, records are only stored.
    EXPECT_EQ(tty.out, "printk: Suspending console(s) (use no_console_suspend to debug)\n");
    printk("while suspended\n");
    EXPECT_EQ(tty.out, "printk: Suspending console(s) (use no_console_suspend to debug)\n");
    console_resume_all();
    EXPECT_EQ(tty.out, "printk: Suspending console(s) (use no_console_suspend to debug)\nwhile suspended\n");

    // The same check for a single console: it misses the record while suspended and catches up on
    // resume.
    console_suspend(&tty.con);
    printk("disabled\n");
    console_resume(&tty.con);
    EXPECT_EQ(tty.out.substr(tty.out.size() - 9), "disabled\n");
    // The index is returned through the pointer, so -1 shows that the call really wrote 0.
    int idx = -1;
    EXPECT_NE(console_device(&idx), nullptr);
    EXPECT_EQ(idx, 0);
    system_state = SYSTEM_BOOTING;
}

// Before the scheduler runs nothing may wait: a flush fails at once and prints nothing; what
// is owed goes out at the next console unlock.
TEST_F(console_reg, flush_fails_in_the_first_boot_state)
{
    // The result depends on this state, so the test stops here if an earlier one left another
    // value behind.
    ASSERT_EQ(system_state, SYSTEM_BOOTING);
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    tty.out.clear();
    // Suspending just this console while printing is how the test creates a record that is stored
    // but still owed.
    console_suspend(&tty.con);
    printk("owed\n");
    console_resume(&tty.con);
    EXPECT_EQ(tty.out, "");
    // The 1000 ms timeout plays no part, because the flush gives up before waiting.
    EXPECT_FALSE(pr_flush(1000, true));
    EXPECT_EQ(tty.out, "");
    console_lock();
    console_unlock();
    EXPECT_EQ(tty.out, "owed\n");
}

TEST_F(console_reg, ignore_loglevel_option_prints_everything)
{
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    tty.out.clear();
    // The option logs its own notice, which is why that line comes before the debug message.
    ignore_loglevel_setup(nullptr);
    printk(KERN_DEBUG "debug\n");
    EXPECT_EQ(tty.out, "printk: debug: ignoring loglevel setting.\ndebug\n");
}

namespace {
int chatty_left;
void chatty_write(console *c, const char *s, unsigned n)
{
    capture_console::write(c, s, n);
    // A message from inside a write waits for the printing loop, which holds the lock.
    if (chatty_left-- > 0)
        printk("from write\n");
}
} // namespace

TEST_F(console_reg, message_from_a_console_write_is_printed_after_the_current_line)
{
    capture_console tty("tty", CON_ENABLED, 0, true);
    // Replaced before registration, because registration already prints through it.
    tty.con.write = chatty_write;
    chatty_left = 2;
    register_console(&tty.con);
    // The write of the registration line logs the first message (2 to 1), the write of that one
    // logs the second (1 to 0), and the last write logs nothing. That makes three lines, none cut
    // into another.
    EXPECT_EQ(tty.out, "printk: legacy console [tty0] enabled\nfrom write\nfrom write\n");
    EXPECT_FALSE(is_console_locked());
}

TEST_F(console_reg, nmi_context_defers_console_output)
{
    capture_console tty("tty", CON_ENABLED, 0, true);
    register_console(&tty.con);
    tty.out.clear();
    preempt_count_add(NMI_OFFSET);
    EXPECT_TRUE(is_printk_legacy_deferred());
    printk("from nmi\n");
    preempt_count_sub(NMI_OFFSET);
    // Leaving the NMI does not print the record; only the interrupt work does.
    EXPECT_EQ(tty.out, "");
    run_irq_work();
    EXPECT_EQ(tty.out, "from nmi\n");
    EXPECT_EQ(records().back().caller_id, 0x80000000u);
}
