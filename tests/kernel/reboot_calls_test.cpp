// The reboot call and the sequences behind it: refusals that do nothing (no capability 22,
// wrong magic words, unknown commands, an unreadable restart text, no image to start), the
// Ctrl-Alt-Del flag and its request (SIGINT to the Ctrl-Alt-Del process, or a restart from the
// work item), a restart text cut to 255 bytes, halt and power-off with their lines and chain
// events (a power-off with no way to power off halts), managed handlers that go with their
// driver, the "reboot=" and "hw_protection=" options, the /sys/kernel/reboot files, hardware
// protection's one request, and the two sysctl entries through their handlers.
#include "kernel/reboot_internal.h"
#include "tests/cred/cred_env.h"
#include "tests/shared/user_memory.h"
#include "tests/shared/wq_env.h"

#include <hosted/harness.h>
#include <uapi/vorel/reboot.h>
#include <vorel/cred.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kthread.h>
#include <vorel/pid.h>
#include <vorel/platform_device.h>
#include <vorel/reboot.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/system_state.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vorel;

namespace {

// The reboot notifier chain's events and texts.
struct notes {
    // Must stay the first member: call casts the notifier_block pointer it is given straight to
    // notes, which works only while nb sits at offset zero.
    notifier_block nb{};
    std::vector<unsigned long> events;
    std::vector<std::string> cmds;
    // A null text is stored as "(null)", so events and cmds grow together and the same index in
    // both belongs to one call.
    static int call(notifier_block *nb, unsigned long event, void *cmd)
    {
        auto *n = reinterpret_cast<notes *>(nb);
        n->events.push_back(event);
        n->cmds.push_back(cmd ? static_cast<const char *>(cmd) : "(null)");
        return notifier_done;
    }
    // The chain keeps the address of nb, so the object must stay where it was built until its
    // destructor unregisters it; a copy would unregister a block that was never registered.
    notes()
    {
        nb.callback = call;
        register_reboot_notifier(&nb);
    }
    ~notes() { unregister_reboot_notifier(&nb); }
};

long reboot(u32 m1, u32 m2, u32 cmd, void *arg = nullptr) { return sys_reboot(int(m1), int(m2), cmd, arg); }

// Searches all of the captured log, so a test clears the log first wherever an earlier line could
// satisfy the search.
bool has(const std::string &what) { return test_log::text().find(what) != std::string::npos; }

struct reboot_call : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

TEST_F(reboot_call, refusals_return_their_error_and_do_nothing)
{
    wq_test::run([] {
        // Each row expects one error. The first row has neither the capability nor the right magic
        // words and expects -EPERM, which fixes the order of the checks: capability before magic.
        // The later rows use the alternative second magic words, so their errors must come from
        // the command or its argument.
        struct refusal {
            const char *name;
            bool privileged;
            u32 m1, m2, cmd;
            bool bad_pointer;
            long expect;
        } cases[] = {
            {"no capability, wrong magic", false, 0, 0, REBOOT_CMD_RESTART, false, -EPERM},
            {"no capability, right magics", false, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, false, -EPERM},
            {"wrong first magic", true, REBOOT_MAGIC1 ^ 1, REBOOT_MAGIC2, REBOOT_CMD_RESTART, false, -EINVAL},
            {"wrong second magic", true, REBOOT_MAGIC1, REBOOT_MAGIC2 ^ 1, REBOOT_CMD_HALT, false, -EINVAL},
            {"unknown command", true, REBOOT_MAGIC1, REBOOT_MAGIC2B, 0x12345678, false, -EINVAL},
            {"restart text unreadable", true, REBOOT_MAGIC1, REBOOT_MAGIC2C, REBOOT_CMD_RESTART2, true, -EFAULT},
            {"no image to start", true, REBOOT_MAGIC1, REBOOT_MAGIC2A, REBOOT_CMD_KEXEC, false, -EINVAL},
        };
        for (const refusal &c : cases) {
            // Built anew for each row, so the check for no events covers this row's call alone.
            notes n;
            int state = system_state;
            // Starts at 1 so that the REBOOT_CMD_CAD_OFF row would show up as a 0 below if the
            // refused call still took effect.
            C_A_D = 1;
            if (!c.privileged)
                cred_test::commit_changed(cred_test::make_unprivileged);
            long r = reboot(c.m1, c.m2, c.cmd, c.bad_pointer ? test_user::unmapped() : nullptr);
            // Runs before the checks and for the privileged rows too, so no row can hand reduced
            // credentials to the next.
            cred_test::restore_init_creds();
            EXPECT_EQ(r, c.expect) << c.name;
            EXPECT_TRUE(n.events.empty()) << c.name;
            EXPECT_EQ(system_state, state) << c.name;
            EXPECT_EQ(C_A_D, 1) << c.name;
        }
        // Every second magic word is accepted.
        for (u32 m2 : {REBOOT_MAGIC2, REBOOT_MAGIC2A, REBOOT_MAGIC2B, REBOOT_MAGIC2C})
            EXPECT_EQ(reboot(REBOOT_MAGIC1, m2, REBOOT_CMD_CAD_ON), 0) << m2;
    });
}

// Clears before setting, so each call has to change the value whatever it was before, and the flag
// is left at 1.
TEST_F(reboot_call, the_ctrl_alt_del_flag_is_set_and_cleared_by_the_call)
{
    wq_test::run([] {
        EXPECT_EQ(reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF), 0);
        EXPECT_EQ(C_A_D, 0);
        EXPECT_EQ(reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_ON), 0);
        EXPECT_EQ(C_A_D, 1);
    });
}

// Makes the current task the Ctrl-Alt-Del process, then looks for SIGINT in its pending sets and
// checks that neither the work item nor a restart was started.
TEST_F(reboot_call, with_the_flag_clear_ctrl_alt_del_sends_sigint_to_its_process)
{
    wq_test::run([] {
        // The target blocks SIGINT, so that the signal stays pending where the test sees it.
        sigaddset(&current->blocked, SIGINT);
        pid *saved = cad_pid;
        // get_pid takes a reference of its own for cad_pid; the put_pid below gives it back before
        // the saved pointer returns.
        cad_pid = get_pid(task_pid(current));
        C_A_D = 0;
        // A restart made by mistake is then counted instead of carried out, and the zero count
        // below can catch it.
        hosted_record_restarts(true);
        ctrl_alt_del();
        // Leaves time for a wrongly queued work item to run; without the wait, a restart still on
        // its way would be missed.
        msleep(20);
        // A signal can be queued for the whole process or for one thread, and either place counts
        // as delivered here.
        EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGINT) ||
                    sigismember(&current->pending.signal, SIGINT));
        EXPECT_FALSE(work_pending(&cad_work));
        EXPECT_EQ(hosted_restarts_recorded(), 0u);
        put_pid(cad_pid);
        cad_pid = saved;
        C_A_D = 1;
        // The pending SIGINT has to go before it is unblocked, or the test's own task would then
        // receive it.
        flush_signals(current);
        sigdelset(&current->blocked, SIGINT);
    });
}

TEST_F(reboot_call, with_the_flag_set_ctrl_alt_del_restarts_from_its_work_item)
{
    hosted_record_restarts(true);
    wq_test::run([] {
        // A non-null devices_kset is taken as the sign that the driver core is already set up, so
        // driver_init is not run twice.
        if (!devices_kset)
            driver_init();
        notes n;
        C_A_D = 1;
        test_log::clear();
        ctrl_alt_del();
        // The restart happens in the worker, not inside ctrl_alt_del, so the test must sleep to
        // let it run before counting.
        msleep(20);
        EXPECT_EQ(hosted_restarts_recorded(), 1u);
        EXPECT_TRUE(has("reboot: Restarting system\n")) << test_log::text();
        ASSERT_EQ(n.events.size(), 1u);
        EXPECT_EQ(n.events[0], SYS_RESTART);
        EXPECT_EQ(system_state, SYSTEM_RESTART);
    });
}

TEST_F(reboot_call, a_restart_text_is_cut_to_255_bytes)
{
    hosted_record_restarts(true);
    wq_test::run([] {
        if (!devices_kset)
            driver_init();
        static notes *n;
        notes mine;
        n = &mine;
        test_log::clear();
        // From a thread of its own (with the text in its user memory): the restart parks the
        // task that makes it.
        task_struct *t = kthread_create(
            [](void *) {
                // The string is 300 letters plus an explicit terminator, so the copy meets the
                // length limit before the end of the text: 255 letters reach the notifier and the
                // log, and 45 are dropped.
                void *text = test_user::place(std::string(300, 'r') + '\0');
                reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART2, text);
                return 0;
            },
            nullptr, "rebooter");
        // kthread_create reports failure as an error pointer, not null, and returns a thread that
        // does not run until wake_up_process.
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        msleep(20);
        EXPECT_EQ(hosted_restarts_recorded(), 1u);
        ASSERT_EQ(n->cmds.size(), 1u);
        EXPECT_EQ(n->cmds[0], std::string(255, 'r'));
        EXPECT_TRUE(has("reboot: Restarting system with command '" + std::string(255, 'r') + "'\n"));
    });
}

// Each sequence ends the run its own way; the reboot notifiers hear the event first.
struct sequence_case {
    const char *name;
    void (*sequence)();
    // The status that hosted_run must return once the sequence has ended the run.
    hosted_status end;
    unsigned long event;
    const char *line;
    int state;
};

// Written by note_prepare, which is a plain function registered with null data, so a global is its
// way to report back. Each case clears it first.
std::string prepared;

// Nothing is returned because hosted_machine_end ends the run here, with the status that
// hosted_run then hands to the test.
int power_off_now(sys_off_data *) { hosted_machine_end(hosted_status::power_off); }
int note_prepare(sys_off_data *) { prepared += "prepare "; return notifier_done; }

// Each case gets a run of its own through hosted_run, and the checks follow outside it, since the
// sequence does not come back to its caller.
TEST_F(reboot_call, halt_and_power_off_end_the_run_with_their_line)
{
    wq_test::online();
    if (!devices_kset)
        driver_init();
    const sequence_case cases[] = {
        {"halt", kernel_halt, hosted_status::halt, SYS_HALT, "reboot: System halted\n", SYSTEM_HALT},
        {"power off", kernel_power_off, hosted_status::power_off, SYS_POWER_OFF, "reboot: Power down\n",
         SYSTEM_POWER_OFF},
    };
    for (const sequence_case &c : cases) {
        notes n;
        prepared.clear();
        // Both handlers are registered for the halt case as well, which proves that a halt leaves
        // them alone: prepared stays empty and the run ends with the halt status.
        sys_off_handler *off = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, power_off_now, nullptr);
        sys_off_handler *prep = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF_PREPARE, SYS_OFF_PRIO_DEFAULT, note_prepare, nullptr);
        test_log::clear();
        // The lambda given to hosted_run has to convert to a plain function pointer, so it cannot
        // capture; a static local can be used in it without capturing.
        static void (*seq)();
        seq = c.sequence;
        EXPECT_EQ(hosted_run([](void *) { seq(); }, nullptr), c.end) << c.name;
        EXPECT_TRUE(has(c.line)) << c.name << test_log::text();
        ASSERT_EQ(n.events.size(), 1u) << c.name;
        EXPECT_EQ(n.events[0], c.event) << c.name;
        EXPECT_EQ(system_state, c.state) << c.name;
        EXPECT_EQ(prepared, c.event == SYS_POWER_OFF ? "prepare " : "") << c.name;
        // Removed after every case, so that handlers do not pile up and later tests can find no
        // way to power off.
        unregister_sys_off_handler(prep);
        unregister_sys_off_handler(off);
    }
}

TEST_F(reboot_call, a_power_off_request_without_a_way_to_power_off_halts)
{
    wq_test::online();
    if (!devices_kset)
        driver_init();
    // Precondition of the test: with a power-off handler still registered, the call would have a
    // way to power off and the fallback would not be reached.
    ASSERT_FALSE(kernel_can_power_off());
    notes n;
    test_log::clear();
    // The call from process 1's thread, as user space makes it.
    hosted_status end = hosted_run(
        [](void *) {
            reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
        },
        nullptr);
    EXPECT_EQ(end, hosted_status::halt);
    EXPECT_TRUE(poweroff_fallback_to_halt);
    EXPECT_TRUE(has("reboot: Power off not available: System halted instead\n")) << test_log::text();
    ASSERT_EQ(n.events.size(), 1u);
    // The notifiers hear SYS_HALT although the caller asked for a power-off, so the switch to
    // halting is made before the chain is called.
    EXPECT_EQ(n.events[0], SYS_HALT);
}

// ---- managed registrations -------------------------------------------------------------------

std::string managed_calls;
// Each handler appends its word to one string, so a single comparison shows which ran, how often
// and in what order. Returning notifier_done lets the rest of the chain run.
int managed_restart(sys_off_data *) { managed_calls += "restart "; return notifier_done; }
// The word depends on d->dev, which shows whether the handler was given the device it was
// registered for.
int managed_power_off(sys_off_data *d) { managed_calls += d->dev ? "off(dev) " : "off "; return notifier_done; }
int managed_notify(notifier_block *, unsigned long, void *) { managed_calls += "notify "; return notifier_done; }
// One block serves the whole file and carries its own chain link, so no more than one bound device
// may have it registered at a time.
notifier_block managed_nb = {managed_notify, nullptr, 0};

// Stops at the first failure and returns it. What was registered before that needs no undoing
// here: the driver core releases managed resources when a probe fails.
int managed_probe(platform_device *pdev)
{
    int err = devm_register_restart_handler(&pdev->dev, managed_restart, nullptr);
    if (!err)
        err = devm_register_power_off_handler(&pdev->dev, managed_power_off, nullptr);
    if (!err)
        err = devm_register_reboot_notifier(&pdev->dev, &managed_nb);
    return err;
}

// The name must equal the one given to platform_device_register_simple below, because the platform
// bus pairs this driver with its device by name.
platform_driver managed_driver = {.probe = managed_probe, .driver = {.name = "reboot-managed"}};

// Calls the three chains by hand twice, once with the driver bound and once after the device is
// gone. The first pass is needed to show that the silence of the second comes from the unbinding.
TEST_F(reboot_call, managed_handlers_go_when_their_driver_unbinds)
{
    wq_test::run([] {
        if (!devices_kset)
            driver_init();
        ASSERT_EQ(platform_driver_register(&managed_driver), 0);
        // The driver is already registered, so adding the device binds it and runs managed_probe
        // at once; the id -1 leaves the name without a number.
        platform_device *pdev = platform_device_register_simple("reboot-managed", -1, nullptr, 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
        ASSERT_NE(pdev->dev.driver, nullptr);
        managed_calls.clear();
        do_kernel_restart(nullptr);
        do_kernel_power_off();
        reboot_notifier_call(SYS_RESTART, nullptr);
        // The words follow the order of the three calls above, not the order of registration in
        // managed_probe.
        EXPECT_EQ(managed_calls, "restart off(dev) notify ");
        // Removing the device unbinds its driver, and that releases the three managed
        // registrations; the driver itself stays registered until the end of the test.
        platform_device_unregister(pdev);
        managed_calls.clear();
        do_kernel_restart(nullptr);
        do_kernel_power_off();
        reboot_notifier_call(SYS_RESTART, nullptr);
        EXPECT_EQ(managed_calls, "");
        EXPECT_FALSE(kernel_can_power_off());
        platform_driver_unregister(&managed_driver);
    });
}

// ---- options and files -----------------------------------------------------------------------

TEST_F(reboot_call, the_reboot_option_sets_the_modes_by_first_letter)
{
    // Each row gives the two modes expected afterwards and whether the CPU number is refused. In
    // "panic_w,c" the prefix sends w to the panic mode while c sets the normal one to cold. A
    // digit after s or smp makes it a CPU number, so "s1" leaves the mode warm while a bare "s"
    // makes it soft. "xyz,hard" shows that an unknown word does not stop the ones after it.
    struct option_case {
        const char *value;
        // The enum keyword is required because a variable of the same name, reboot_mode, hides the
        // type.
        enum reboot_mode mode, panic_mode;
        bool cpu_error;
    } cases[] = {
        {"s1", REBOOT_WARM, REBOOT_UNDEFINED, true},
        {"smp3", REBOOT_WARM, REBOOT_UNDEFINED, true},
        {"s0", REBOOT_WARM, REBOOT_UNDEFINED, false},
        {"s", REBOOT_SOFT, REBOOT_UNDEFINED, false},
        {"panic_w,c", REBOOT_COLD, REBOOT_WARM, false},
        {"h,g", REBOOT_GPIO, REBOOT_UNDEFINED, false},
        {"bios,acpi,kbd,triple,efi,pci,force", REBOOT_WARM, REBOOT_UNDEFINED, false},
        {"xyz,hard", REBOOT_HARD, REBOOT_UNDEFINED, false},
    };
    for (const option_case &c : cases) {
        // Both modes are reset for each row, so an expected REBOOT_WARM in the rows without a mode
        // letter means the option left the mode untouched.
        reboot_mode = REBOOT_WARM;
        panic_reboot_mode = REBOOT_UNDEFINED;
        test_log::clear();
        // reboot_setup takes a writable string, so it gets a copy and not the literal.
        std::string v = c.value;
        EXPECT_EQ(reboot_setup(v.data()), 1) << c.value;
        EXPECT_EQ(reboot_mode, c.mode) << c.value;
        EXPECT_EQ(panic_reboot_mode, c.panic_mode) << c.value;
        EXPECT_EQ(has("reboot: Ignoring the CPU number in reboot= option. CPU "), c.cpu_error) << c.value;
    }
    test_log::clear();
    std::string s1 = "s1";
    reboot_setup(s1.data());
    // CPUs are numbered from 0, so with one possible CPU the number 1 is already out of range,
    // while "s0" above passes.
    EXPECT_TRUE(has("CPU 1 exceeds possible cpu number 1")) << test_log::text();
    // The modes are globals that outlast the loop, so they are set to fixed values and do not keep
    // what the last option chose.
    reboot_mode = REBOOT_COLD;
    panic_reboot_mode = REBOOT_UNDEFINED;
}

TEST_F(reboot_call, the_hw_protection_option_and_file_take_shutdown_or_reboot)
{
    wq_test::run([] {
        // One aligned page, like the buffer sysfs hands to a show method; static keeps it off the
        // stack.
        alignas(4096) static char buf[4096];
        std::string reboot_word = "reboot";
        hw_protection_setup(reboot_word.data());
        EXPECT_EQ(hw_protection_action, HWPROT_ACT_REBOOT);
        // An unknown word is tried while the action is reboot, so the check below shows that it
        // keeps the earlier choice.
        std::string other = "melt";
        hw_protection_setup(other.data());
        EXPECT_EQ(hw_protection_action, HWPROT_ACT_REBOOT);
        EXPECT_EQ(hw_protection_show(nullptr, nullptr, buf), 7);
        EXPECT_EQ(std::string(buf, 7), "reboot\n");
        // A trailing newline, as echo writes it, is accepted and counted: 8 letters and the
        // newline give 9.
        EXPECT_EQ(hw_protection_store(nullptr, nullptr, "shutdown\n", 9), 9);
        EXPECT_EQ(hw_protection_action, HWPROT_ACT_SHUTDOWN);
        // Also 9 bytes long, but the extra letter is not a newline, so the word must match as a
        // whole and not just by its beginning.
        EXPECT_EQ(hw_protection_store(nullptr, nullptr, "shutdownx", 9), -EINVAL);
        cred_test::commit_changed([](cred *n) { n->cap_effective &= ~(kernel_cap_t(1) << CAP_SYS_ADMIN); });
        // The text is a valid one, so the refusal can come only from the missing capability.
        EXPECT_EQ(hw_protection_store(nullptr, nullptr, "reboot", 6), -EPERM);
        cred_test::restore_init_creds();
        EXPECT_EQ(hw_protection_action, HWPROT_ACT_SHUTDOWN);
    });
}

TEST_F(reboot_call, the_mode_file_compares_four_letters_and_needs_capability_22)
{
    wq_test::run([] {
        alignas(4096) static char buf[4096];
        // The result is the number of bytes taken or an error, and mode is the value expected
        // afterwards. "warmish" matches by its first four letters, yet all 7 bytes are consumed;
        // "wa" is too short to match. "frozen" must leave the cold mode set by the row before it,
        // so the order of those two rows matters.
        struct mode_case {
            const char *text;
            long result;
            enum reboot_mode mode;
        } cases[] = {
            {"warmish", 7, REBOOT_WARM}, {"wa", -EINVAL, REBOOT_WARM}, {"hard\n", 5, REBOOT_HARD},
            {"gpio", 4, REBOOT_GPIO},    {"cold", 4, REBOOT_COLD},    {"frozen", -EINVAL, REBOOT_COLD},
        };
        reboot_mode = REBOOT_SOFT;
        for (const mode_case &c : cases) {
            // Sets the mode that the refused "wa" row must leave unchanged, so that row does not
            // depend on the one before it.
            if (c.mode == REBOOT_WARM && c.result < 0)
                reboot_mode = REBOOT_WARM;
            EXPECT_EQ(reboot_mode_store(nullptr, nullptr, c.text, std::strlen(c.text)), c.result) << c.text;
            EXPECT_EQ(reboot_mode, c.mode) << c.text;
        }
        EXPECT_EQ(reboot_mode_show(nullptr, nullptr, buf), 5);
        EXPECT_EQ(std::string(buf, 5), "cold\n");
        reboot_mode = REBOOT_UNDEFINED;
        // Nine letters and the newline make 10.
        EXPECT_EQ(reboot_mode_show(nullptr, nullptr, buf), 10);
        EXPECT_EQ(std::string(buf, 10), "undefined\n");
        cred_test::commit_changed([](cred *n) { n->cap_effective &= ~(kernel_cap_t(1) << CAP_SYS_BOOT); });
        // "warm" would be accepted with the capability, and the mode is undefined at this point,
        // so a write that slipped through would be visible below.
        EXPECT_EQ(reboot_mode_store(nullptr, nullptr, "warm", 4), -EPERM);
        cred_test::restore_init_creds();
        EXPECT_EQ(reboot_mode, REBOOT_UNDEFINED);
        reboot_mode = REBOOT_COLD;
    });
}

TEST_F(reboot_call, the_sysctl_entries_read_and_write_their_values)
{
    wq_test::run([] {
        ASSERT_EQ(kern_reboot_table_size, 2u);
        const ctl_table &cmd = kern_reboot_table[0];
        const ctl_table &cad = kern_reboot_table[1];
        EXPECT_STREQ(cmd.procname, "poweroff_cmd");
        EXPECT_STREQ(cad.procname, "ctrl-alt-del");
        char buf[300];
        // Goes in as the room in the buffer and comes back as the bytes produced. Both len and pos
        // are set again before each later call, because the handler may change them.
        size_t len = sizeof buf;
        loff_t pos = 0;
        ASSERT_EQ(cmd.proc_handler(&cmd, 0, buf, &len, &pos), 0);
        // The newline is added by the read; poweroff_cmd itself holds none.
        EXPECT_EQ(std::string(buf, len), "/sbin/poweroff\n");
        char in[] = "/bin/off -f";
        len = std::strlen(in);
        pos = 0;
        ASSERT_EQ(cmd.proc_handler(&cmd, 1, in, &len, &pos), 0);
        EXPECT_STREQ(poweroff_cmd, "/bin/off -f");
        char zero[] = "0";
        // Counts the digit alone, without the string's terminator, as a write from user space
        // would.
        len = 1;
        pos = 0;
        ASSERT_EQ(cad.proc_handler(&cad, 1, zero, &len, &pos), 0);
        EXPECT_EQ(C_A_D, 0);
        // This line and the next put back the two globals the writes changed, for the tests that
        // follow.
        C_A_D = 1;
        vorel::strscpy(poweroff_cmd, "/sbin/poweroff", sizeof poweroff_cmd);
    });
}

// With no helper program able to start, hardware protection's action goes ahead without one;
// only the first request acts.
TEST_F(reboot_call, only_the_first_hardware_protection_request_acts)
{
    hosted_record_restarts(true);
    wq_test::run([] {
        if (!devices_kset)
            driver_init();
        test_log::clear();
        __hw_protection_trigger("too hot", 0, HWPROT_ACT_REBOOT);
        msleep(20);
        EXPECT_TRUE(has("reboot: HARDWARE PROTECTION reboot (too hot)\n")) << test_log::text();
        EXPECT_TRUE(has("reboot: Failed to start orderly reboot: forcing the issue\n")) << test_log::text();
        EXPECT_EQ(hosted_restarts_recorded(), 1u);
        test_log::clear();
        // The default action resolves to the configured one, which is shutdown here, as the log
        // line below shows. The request is still logged, but it goes no further: no attempt at an
        // orderly shutdown follows and the restart count stays at 1.
        __hw_protection_trigger("still hot", 0, HWPROT_ACT_DEFAULT);
        msleep(20);
        EXPECT_TRUE(has("reboot: HARDWARE PROTECTION shutdown (still hot)\n")) << test_log::text();
        EXPECT_FALSE(has("Failed to start orderly")) << test_log::text();
        EXPECT_EQ(hosted_restarts_recorded(), 1u);
    });
}

} // namespace
