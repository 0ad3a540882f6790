// Magic SysRq in wiisim: the product image runs user/tests/sysrq.cpp as /init.  Writes to
// /proc/sysrq-trigger print each action's header line and its report (memory, tasks, timers,
// the help line, the log level, the RCU tree only with "rcutree.sysrq_rcu"), run whatever the
// "sysrq" sysctl says, and "o" powers the console off.  A PS/2 keyboard on a serial line types
// Alt+SysRq combinations: the action runs and the keyboard's event device sees only Alt, a lone
// Alt+SysRq is re-injected, Shift picks the capital, and the mask refuses what it lacks.  A reset
// sequence given to wiisim restarts the console when its last key goes down, unless another key
// came between.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

// A run here ends in one of two ways: 3 goes with "reboot: Power down", 4 with a restart, whether
// that comes from "b", the crash under panic=-1 or the reset sequence.
constexpr int power_off_status = 3, restart_status = 4;

// The mode and cmdline_more are joined with nothing between them, so cmdline_more has to begin
// with a space, as in " rcutree.sysrq_rcu=1"; without it the text would run into the sysrqtest=
// value. The extra list holds wiisim's own arguments, an option and its value as separate
// elements.
result run_sysrq(const std::string &mode, std::vector<std::string> extra = {}, const std::string &cmdline_more = "")
{
    std::vector<std::string> args = {"--initrd", std::string(VOREL_WII_USER_DIR) + "/sysrq.cpio", "--cmdline",
                                     "panic=-1 printk.devkmsg=on sysrqtest=" + mode + cmdline_more, "--max-instructions",
                                     "6000000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return boot(args);
}

// The text between the announcement of a step and the next announcement.
std::string step(const std::string &out, const std::string &announce)
{
    // The first match wins, so a step announced twice, like "f" in the "more" mode, can't be
    // reached a second time this way. The caller passes enough of the line to be unambiguous, such
    // as the closing quote in write "m". An announcement that never came gives an empty string.
    size_t at = out.find("sysrqtest: " + announce);
    if (at == std::string::npos)
        return "";
    // Starting at + 1 skips the prefix of the announcement itself. Whatever the program prints
    // next with "sysrqtest: " ends the step, result lines included, so those are looked for in the
    // whole output instead. The last step runs to the end of the output.
    size_t end = out.find("sysrqtest: ", at + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    // Going on from at + 1 rather than past the match also counts overlapping ones: "aa" is found
    // twice in "aaa".
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST(sysrq, trigger_file_actions_the_sysctl_and_power_off)
{
    result r = run_sysrq("trigger");
    const std::string &out = r.out;
    std::string m = step(out, "write \"m\"");
    EXPECT_TRUE(lines_in_order(m, {"sysrq: Show Memory\r\n", "Mem-Info:\r\n"})) << m;
    std::string t = step(out, "write \"t\"");
    EXPECT_TRUE(lines_in_order(t, {"sysrq: Show State\r\n", "init"})) << t;
    EXPECT_TRUE(has(t, "Showing busy workqueues and worker pools:")) << t;
    std::string w = step(out, "write \"w\"");
    EXPECT_TRUE(has(w, "sysrq: Show Blocked State\r\n")) << w;
    std::string q = step(out, "write \"q\"");
    EXPECT_TRUE(lines_in_order(q, {"sysrq: Show clockevent devices & pending hrtimers (no others)\r\n", "Timer List"}))
        << q;
    std::string h = step(out, "write \"h\"");
    EXPECT_TRUE(has(h, "sysrq: HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) ")) << h;
    // The ten digit keys share one help entry, so it must not come once per digit.
    EXPECT_EQ(count(h, "loglevel(0-9)"), 1u) << h;
    EXPECT_TRUE(has(h, "show-blocked-tasks(w) replay-kernel-logs(R) \r\n")) << h;
    EXPECT_TRUE(has(h, " poweroff(o) ")) << h;
    // The help line is cut out of the step because the check for two spaces is meant for it alone.
    // Each entry ends in one space, so an entry with an empty text would leave two in a row. If
    // "HELP : " is not found the line is empty, and the checks above have failed already.
    size_t help_at = h.find("HELP : ");
    std::string help_line = help_at == std::string::npos ? "" : h.substr(help_at, h.find("\r\n", help_at) - help_at);
    EXPECT_FALSE(has(help_line, "  ")) << "no empty slot is listed: " << help_line;
    EXPECT_FALSE(has(h, "show-rcu(y)")) << "no 'y' without rcutree.sysrq_rcu: " << h;
    std::string seven = step(out, "write \"7\"");
    EXPECT_TRUE(lines_in_order(seven, {"sysrq: Changing Loglevel\r\n", "sysrq: Loglevel set to 7\r\n"})) << seven;
    // A key without an action is answered with the help line, so the header to expect here is the
    // one of "h".
    std::string y = step(out, "write \"y\"");
    EXPECT_TRUE(has(y, "sysrq: HELP : ")) << "'y' has no slot: " << y;
    // One write carries two keys behind the underscore, and both actions must run, in the order of
    // the letters.
    std::string both = step(out, "write \"_mt\"");
    EXPECT_TRUE(lines_in_order(both, {"sysrq: Show Memory\r\n", "Mem-Info:", "sysrq: Show State\r\n"})) << both;
    EXPECT_TRUE(has(out, "sysrqtest: sysctl reads 0\r\n")) << out;
    std::string s = step(out, "write \"s\"");
    EXPECT_TRUE(lines_in_order(s, {"sysrq: Emergency Sync\r\n", "Emergency Sync complete\r\n"})) << s;
    std::string bad = step(out, "write from a bad address");
    // The colon matters: the announcement begins with "sysrqtest:", which does not contain
    // "sysrq:", so a match would mean that an action's header was printed.
    EXPECT_FALSE(has(bad, "sysrq:")) << bad;
    // The summary has to come before "o": the power-off ends the run, and nothing could be
    // reported after it.
    EXPECT_TRUE(lines_in_order(out, {"sysrqtest: ", " passed, 0 failed\r\n", "sysrqtest: write \"o\"",
                                     "sysrq: Power Off\r\n", "reboot: Power down\r\n"}))
        << out;
    EXPECT_FALSE(has(out, "still running after o")) << out;
    EXPECT_FALSE(has(out, "BUG")) << out;
    EXPECT_EQ(r.status, power_off_status) << r.err;
}

TEST(sysrq, rcu_dump_key_with_its_parameter)
{
    // This is the same program mode as in the test above with one parameter more, so "y" and the
    // help entry show what the parameter changes.
    result r = run_sysrq("trigger", {}, " rcutree.sysrq_rcu=1");
    std::string y = step(r.out, "write \"y\"");
    EXPECT_TRUE(lines_in_order(y, {"sysrq: Show RCU tree\r\n", "RCU callbacks invoked since boot: "})) << y;
    std::string h = step(r.out, "write \"h\"");
    EXPECT_TRUE(has(h, " show-rcu(y) ")) << h;
    EXPECT_EQ(r.status, power_off_status) << r.err;
}

TEST(sysrq, signals_oom_thaw_remount_renice_regs_sak_and_the_crash)
{
    result r = run_sysrq("more");
    const std::string &out = r.out;
    // The step holds little more than the header, as the line about the child's end starts with
    // "sysrqtest: " and so closes it. That is why the signals are checked in the list over the
    // whole output.
    EXPECT_TRUE(lines_in_order(step(out, "write \"e\""), {"sysrq: Terminate All Tasks\r\n"})) << out;
    // One ordered list is used because "f" and "child ended by signal 9" occur twice and only
    // their order tells them apart. "e" ends the child with 15, "i" and the first "f" with 9, and
    // the second "f" finds no task to kill. "c" stands last, after the summary, since the panic
    // ends the run.
    EXPECT_TRUE(lines_in_order(out, {"sysrqtest: write \"e\"", "sysrqtest: child ended by signal 15\r\n",
                                     "sysrqtest: write \"i\"", "sysrq: Kill All Tasks\r\n",
                                     "sysrqtest: child ended by signal 9\r\n", "sysrqtest: write \"f\"",
                                     "sysrq: Manual OOM execution\r\n", "Out of memory: Killed process ",
                                     "sysrqtest: child ended by signal 9\r\n", "sysrqtest: write \"f\"",
                                     "sysrq: Manual OOM execution\r\n", "sysrq: OOM request ignored. No task eligible\r\n",
                                     "sysrqtest: write \"j\"", "sysrq: Emergency Thaw of all frozen filesystems\r\n",
                                     "Emergency Thaw complete\r\n", "sysrqtest: write \"u\"",
                                     "sysrq: Emergency Remount R/O\r\n", "Emergency Remount complete\r\n",
                                     "sysrqtest: write \"n\"", "sysrq: Nice All RT Tasks\r\n",
                                     "sysrqtest: write \"p\"", "sysrq: Show Regs\r\n", "sysrqtest: write \"k\"",
                                     "sysrq: SAK\r\n", "sysrqtest: init still runs\r\n", " passed, 0 failed\r\n",
                                     "sysrqtest: write \"c\"", "sysrq: Trigger a crash\r\n",
                                     "Kernel panic - not syncing: sysrq triggered crash"}))
        << out;
    // From a process there are no interrupt registers to show.
    std::string p = step(out, "write \"p\"");
    EXPECT_FALSE(has(p, "NIP")) << p;
    EXPECT_FALSE(has(out, "still running after c")) << out;
    EXPECT_EQ(r.status, restart_status) << r.err; // panic=-1 restarts at once

    // The crash has already ended the first boot, so "b" needs a boot of its own.
    result b = run_sysrq("reboot");
    EXPECT_TRUE(lines_in_order(b.out, {"sysrqtest: write \"b\"", "sysrq: Resetting\r\n"})) << b.out;
    EXPECT_FALSE(has(b.out, "still running after b")) << b.out;
    // "b" resets directly, so the line an orderly restart prints, which the reset sequence below
    // does expect, must be missing; the exit status shows that the restart took place.
    EXPECT_FALSE(has(b.out, "reboot: Restarting system")) << "no orderly steps: " << b.out;
    EXPECT_EQ(b.status, restart_status) << b.err;
}

TEST(sysrq, always_enabled_reads_back_one)
{
    result r = run_sysrq("always", {}, " sysrq_always_enabled");
    // Both 0 and 16 are written and each time 1 is read back, so neither clearing the value nor
    // setting a partial mask shows through the parameter.
    EXPECT_TRUE(lines_in_order(r.out, {"sysrq: sysrq always enabled.\r\n", "sysrqtest: sysctl sysrq = 0\r\n",
                                       "sysrqtest: sysctl reads 1\r\n", "sysrqtest: sysctl sysrq = 16\r\n",
                                       "sysrqtest: sysctl reads 1\r\n", "reboot: Power down"}))
        << r.out;
    EXPECT_EQ(r.status, power_off_status) << r.err;
}

TEST(sysrq, keyboard_combinations_reinjection_shift_and_the_mask)
{
    result r = run_sysrq("keys");
    const std::string &out = r.out;
    EXPECT_TRUE(has(out, "sysrqtest: keyboard H: Handlers=sysrq ")) << out;
    std::string m = step(out, "type Alt+SysRq+M\r\n");
    EXPECT_TRUE(lines_in_order(m, {"sysrq: Show Memory\r\n", "Mem-Info:\r\n"})) << m;
    // The line end belongs to the search text: without it the first match would be the
    // announcement of Alt+SysRq+M.
    std::string lone = step(out, "type Alt+SysRq\r\n");
    EXPECT_FALSE(has(lone, "sysrq:")) << lone;
    // Each pair is a Linux key code and its value, 1 for down and 0 for up; 56 is the left Alt key
    // and 99 SysRq. After a combination that ran an action the reader gets Alt alone.
    EXPECT_TRUE(has(out, "sysrqtest: the reader got 56:1 56:0 \r\n")) << out;
    // The first two events are the Alt key as typed, the other four the combination put back once
    // it turned out that no action key followed.
    EXPECT_TRUE(has(out, "sysrqtest: the reader got 56:1 56:0 56:1 99:1 99:0 56:0 \r\n")) << out;
    std::string shift_r = step(out, "type Alt+SysRq+Shift+R\r\n");
    EXPECT_TRUE(has(shift_r, "sysrq: Replay kernel logs on consoles\r\n")) << shift_r;
    std::string plain_r = step(out, "type Alt+SysRq+R\r\n");
    EXPECT_TRUE(has(plain_r, "sysrq: Keyboard mode set to system default\r\n")) << plain_r;
    // In the sysrq mask 0x10 is the bit for sync, while a reboot needs 0x80. So S still runs and B
    // gets the refusal, and the console lives on to reach "keys done".
    EXPECT_TRUE(has(out, "sysrqtest: sysctl sysrq = 0x10\r\n")) << out;
    std::string s = step(out, "type Alt+SysRq+S\r\n");
    EXPECT_TRUE(has(s, "sysrq: Emergency Sync\r\n")) << s;
    std::string b = step(out, "type Alt+SysRq+B\r\n");
    EXPECT_TRUE(has(b, "sysrq: This sysrq operation is disabled.\r\n")) << b;
    EXPECT_FALSE(has(b, "Resetting")) << b;
    EXPECT_TRUE(lines_in_order(out, {"sysrqtest: keys done", "sysrqtest: ", " passed, 0 failed\r\n", "reboot: Power down"}))
        << out;
    EXPECT_EQ(r.status, power_off_status) << r.err;
}

TEST(sysrq, reset_sequence_restarts_unless_another_key_came_between)
{
    // 30, 48 and 46 are the key codes of A, B and C.
    result reset = run_sysrq("reset", {"--sysrq-reset-seq", "30,48,46:0"});
    // The line printed with two keys held proves that part of the sequence is not enough; the
    // restart must follow C.
    EXPECT_TRUE(lines_in_order(reset.out, {"sysrqtest: type A, B held", "sysrqtest: still running with two keys held",
                                           "sysrqtest: type C held", "reboot: Restarting system"}))
        << reset.out;
    EXPECT_EQ(reset.status, restart_status) << reset.err;
    EXPECT_FALSE(has(reset.out, "still running after the keys")) << reset.out;
    EXPECT_TRUE(has(reset.err, "wiisim: restarted after ")) << reset.err;

    // X is not in the sequence and goes down while A is held, so the completed set of A, B and C
    // must not restart the console, and the run ends by power-off.
    result cancel = run_sysrq("reset_cancel", {"--sysrq-reset-seq", "30,48,46:0"});
    EXPECT_TRUE(lines_in_order(cancel.out, {"sysrqtest: type A, X, B, C held", "still running after the keys",
                                            "reboot: Power down"}))
        << cancel.out;
    EXPECT_EQ(cancel.status, power_off_status) << cancel.err;

    // A 0 or a code above 767 ends the tree's sequence: C alone is left, and X (outside it)
    // cancels nothing, so C going down restarts.  Were A part of it, X would have cancelled.
    for (const char *seq : {"46,0,30:0", "46,768,30:0", "46,4294967295,30:0"}) {
        // The three lists try zero, the first code past the limit (767 + 1 = 768) and the largest
        // 32-bit value.
        result cut = run_sysrq("reset_cancel", {"--sysrq-reset-seq", seq});
        EXPECT_FALSE(has(cut.out, "still running after the keys")) << seq << "\n" << cut.out;
        EXPECT_EQ(cut.status, restart_status) << seq << "\n" << cut.err;
    }

    // The same sequence from the command line's parameters, held past a down time.
    result param = run_sysrq("reset", {}, " sysrq.reset_seq=30,48,46 sysrq.sysrq_downtime_ms=1000");
    EXPECT_TRUE(lines_in_order(param.out, {"sysrqtest: still running with two keys held", "sysrqtest: type C held",
                                           "reboot: Restarting system"}))
        << param.out;
    EXPECT_FALSE(has(param.out, "still running after the keys")) << param.out;
    EXPECT_EQ(param.status, restart_status) << param.err;

    // Without the option the tree has no sequence: the same keys do nothing.
    result none = run_sysrq("reset");
    // This run is the control for the ones above: with the same key presses and no sequence set,
    // the program reaches its end, so the restarts there came from the sequence.
    EXPECT_TRUE(has(none.out, "still running after the keys")) << none.out;
    EXPECT_EQ(none.status, power_off_status) << none.err;
}
