// Magic SysRq on the booted kernel: the key table's contents, the enable rule, slot
// registration, the key-code translation, the reset-sequence parameter, the actions' header,
// help and disabled lines, a trigger write from a bad address, and the keyboard filter on a
// real input device beside a recording handler (swallowed combinations, re-injection of a lone
// Alt+SysRq, Shift, the mask).
#include "tests/input/input_env.h"

#include <tests/shared/printk_capture.h>

#include "kernel/rcu/rcu.h"

#include <vorel/errno.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sysrq.h>
#include <vorel/workqueue.h>

#include <algorithm>
#include <cstring>

using namespace input_test;

namespace {

constexpr unsigned K = INPUT_TYPE_KEY, S = INPUT_TYPE_SYNC;
constexpr unsigned ALT = 56, RALT = 100, SYSRQ = 99, LSHIFT = 42, KEY_M = 50, KEY_S = 31, KEY_B = 48, KEY_R = 19,
                   KEY_H = 35, KEY_A = 30;

struct table_row {
    char key;
    const char *help, *action;
    int mask;
};
// The table as given for the system (digits share the first row).
const table_row expected_rows[] = {
    {'0', "loglevel(0-9)", "Changing Loglevel", 0x2},
    {'b', "reboot(b)", "Resetting", 0x80},
    {'c', "crash(c)", "Trigger a crash", 0x8},
    {'e', "terminate-all-tasks(e)", "Terminate All Tasks", 0x40},
    {'f', "memory-full-oom-kill(f)", "Manual OOM execution", 0x40},
    {'i', "kill-all-tasks(i)", "Kill All Tasks", 0x40},
    {'j', "thaw-filesystems(j)", "Emergency Thaw of all frozen filesystems", 0x40},
    {'k', "sak(k)", "SAK", 0x4},
    {'m', "show-memory-usage(m)", "Show Memory", 0x8},
    {'n', "nice-all-RT-tasks(n)", "Nice All RT Tasks", 0x100},
    {'p', "show-registers(p)", "Show Regs", 0x8},
    {'q', "show-all-timers(q)", "Show clockevent devices & pending hrtimers (no others)", 0},
    {'r', "unraw(r)", "Keyboard mode set to system default", 0x4},
    {'s', "sync(s)", "Emergency Sync", 0x10},
    {'t', "show-task-states(t)", "Show State", 0x8},
    {'u', "unmount(u)", "Emergency Remount R/O", 0x20},
    {'w', "show-blocked-tasks(w)", "Show Blocked State", 0x8},
    {'R', "replay-kernel-logs(R)", "Replay kernel logs on consoles", 0x8},
    {'o', "poweroff(o)", "Power Off", 0x80},
};

const sysrq_key_op *op_of(u8 key)
{
    rcu_read_guard g;
    return __sysrq_get_key_op(key);
}

// The log's text, without level prefixes, since the last clear.
std::string logged() { return test_log::plain(); }

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// Keeps the enable settings and the console level of a case.
struct saved_settings {
    int enabled = sysrq_enabled;
    bool always = sysrq_always_enabled;
    int level = console_level;
    ~saved_settings()
    {
        sysrq_toggle_support(enabled);
        sysrq_always_enabled = always;
        console_level = level;
    }
};

} // namespace

TEST(sysrq_table, slots_texts_and_masks_and_the_empty_slots)
{
    run([] {
        pm_sysrq_init(); // 'o' comes from the power-management start-up
        for (const table_row &r : expected_rows) {
            const sysrq_key_op *op = op_of(u8(r.key));
            ASSERT_NE(op, nullptr) << r.key;
            EXPECT_STREQ(op->help_msg, r.help) << r.key;
            EXPECT_STREQ(op->action_msg, r.action) << r.key;
            EXPECT_EQ(op->enable_mask, r.mask) << r.key;
        }
        for (char d = '1'; d <= '9'; d++)
            EXPECT_EQ(op_of(u8(d)), op_of('0')) << "digit slots share one record: " << d;
        std::string empty = "adghlvxyz";
        for (char c = 'A'; c <= 'Z'; c++)
            if (c != 'R')
                empty += c;
        if (!sysrq_rcu)
            for (char c : empty)
                EXPECT_EQ(op_of(u8(c)), nullptr) << c;
        // Keys outside the digits and letters have no slot.
        for (int c : {0, 0x20, 0x23, 0x5f, 0x2f, 0x40, 0x5b, 0x60, 0x7b, 0x7f, 0x81, 0xff}) {
            EXPECT_EQ(sysrq_key_table_key2index(u8(c)), -1) << c;
            EXPECT_EQ(op_of(u8(c)), nullptr) << c;
        }
        EXPECT_EQ(sysrq_key_table_key2index('0'), 0);
        EXPECT_EQ(sysrq_key_table_key2index('z'), 35);
        EXPECT_EQ(sysrq_key_table_key2index('A'), 36);
        EXPECT_EQ(sysrq_key_table_key2index('Z'), 61);
    });
}

// 'y' has a slot only when "rcutree.sysrq_rcu" is set.
TEST(sysrq_table, rcu_registers_its_dump_only_with_its_parameter)
{
    run([] {
        bool saved = sysrq_rcu;
        sysrq_rcu = false;
        rcu_sysrq_init();
        EXPECT_EQ(op_of('y'), nullptr);
        sysrq_rcu = true;
        rcu_sysrq_init();
        const sysrq_key_op *op = op_of('y');
        ASSERT_NE(op, nullptr);
        EXPECT_STREQ(op->help_msg, "show-rcu(y)");
        EXPECT_STREQ(op->action_msg, "Show RCU tree");
        EXPECT_EQ(op->enable_mask, 0x8);
        EXPECT_EQ(unregister_sysrq_key('y', op), 0);
        EXPECT_EQ(op_of('y'), nullptr);
        sysrq_rcu = saved;
    });
}

TEST(sysrq_table, the_enable_rule)
{
    struct {
        bool always;
        int enabled, mask;
        bool allowed;
    } cases[] = {
        {false, 1, 0x80, true},  {false, 1, 0, true},      {false, 0, 0x80, false}, {false, 0, 0, false},
        {false, 0x10, 0x10, true}, {false, 0x10, 0x80, false}, {false, 0x11, 0x80, false}, {false, 0x11, 0x10, true},
        {false, 0x1fe, 0, false}, {false, 0x1fe, 0x100, true}, {false, -1, 0x2, true},   {true, 0, 0x80, true},
        {true, 0x10, 0x80, true}, {true, 0, 0, true},
    };
    run([&] {
        saved_settings keep;
        for (auto &c : cases) {
            sysrq_always_enabled = c.always;
            sysrq_enabled = c.enabled;
            EXPECT_EQ(sysrq_on_mask(c.mask), c.allowed) << c.always << " " << c.enabled << " " << c.mask;
            EXPECT_EQ(sysrq_on(), c.always || c.enabled != 0);
            EXPECT_EQ(sysrq_mask(), c.always ? 1 : c.enabled);
        }
        sysrq_enabled = keep.enabled;
        sysrq_always_enabled = keep.always;
    });
}

TEST(sysrq_table, registration_fills_empty_slots_and_empties_only_what_it_holds)
{
    static const sysrq_key_op mine = {[](u8) {}, "mine(a)", "Mine", 0x8}, other = {[](u8) {}, "other", "Other", 0};
    run([] {
        ASSERT_EQ(op_of('a'), nullptr);
        EXPECT_EQ(register_sysrq_key('a', &mine), 0);
        EXPECT_EQ(op_of('a'), &mine);
        EXPECT_EQ(register_sysrq_key('a', &other), -1) << "a taken slot";
        EXPECT_EQ(register_sysrq_key('m', &other), -1) << "a slot of the initial table";
        EXPECT_EQ(unregister_sysrq_key('a', &other), -1) << "the slot holds another operation";
        EXPECT_EQ(op_of('a'), &mine);
        EXPECT_EQ(unregister_sysrq_key('a', &mine), 0);
        EXPECT_EQ(op_of('a'), nullptr);
        EXPECT_EQ(unregister_sysrq_key('a', &mine), -1) << "an empty slot";
        EXPECT_EQ(register_sysrq_key('#', &mine), -1) << "no slot";
        EXPECT_EQ(unregister_sysrq_key('#', nullptr), -1) << "no slot";
    });
}

// Codes 0-100 as listed for the system, and nothing above.
TEST(sysrq_table, key_code_translation)
{
    std::string want(101, '\0');
    auto put = [&](unsigned from, const char *chars) {
        for (unsigned i = 0; chars[i]; i++)
            want[from + i] = chars[i];
    };
    want[1] = 0x1b;
    put(2, "1234567890");
    put(12, "-=");
    want[14] = 0x7f;
    want[15] = '\t';
    put(16, "qwertyuiop[]");
    want[28] = '\r';
    put(30, "asdfghjkl;'`");
    want[43] = '\\';
    put(44, "zxcvbnm,./");
    want[55] = '*';
    want[57] = ' ';
    for (unsigned i = 59; i <= 68; i++)
        want[i] = char(0x81 + (i - 59));
    put(71, "789-456+1230");
    want[83] = 0x7f;
    want[86] = char(0x8b);
    want[87] = char(0x8c);
    want[98] = '\r';
    want[100] = '/';
    for (unsigned code = 0; code <= 100; code++)
        EXPECT_EQ(unsigned(sysrq_xlate[code]), unsigned(u8(want[code]))) << "code " << code;
    for (unsigned code = 101; code < SYSRQ_XLATE_SIZE; code++)
        ASSERT_EQ(sysrq_xlate[code], 0) << "code " << code;
}

TEST(sysrq_params, reset_sequence_values_below_768_and_the_version)
{
    const kernel_param *seq = nullptr, *downtime = nullptr;
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
        if (!std::strcmp(kp->name, "sysrq.reset_seq"))
            seq = kp;
        if (!std::strcmp(kp->name, "sysrq.sysrq_downtime_ms"))
            downtime = kp;
    }
    ASSERT_NE(seq, nullptr);
    ASSERT_NE(downtime, nullptr);
    EXPECT_EQ(seq->mode, 0644);
    EXPECT_EQ(downtime->mode, 0644);
    run([&] {
        auto set = [](const kernel_param *kp, const char *text) {
            char buf[160];
            std::strncpy(buf, text, sizeof buf - 1);
            buf[sizeof buf - 1] = 0;
            kernel_param_lock(nullptr);
            int r = kp->ops->set(buf, kp);
            kernel_param_unlock(nullptr);
            return r;
        };
        int v0 = sysrq_reset_seq_version;
        EXPECT_EQ(set(seq, "30,48,767"), 0);
        EXPECT_GT(sysrq_reset_seq_version, v0);
        EXPECT_EQ(sysrq_reset_seq_len, 3u);
        EXPECT_EQ(sysrq_reset_seq[0], 30);
        EXPECT_EQ(sysrq_reset_seq[1], 48);
        EXPECT_EQ(sysrq_reset_seq[2], 767);
        struct {
            const char *text;
            int error;
        } bad[] = {{"768", -EINVAL}, {"30,768", -EINVAL}, {"65536", -EINVAL}, {"x", -EINVAL}, {"-1", -EINVAL},
                   {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21", -EINVAL}};
        for (auto &b : bad)
            EXPECT_EQ(set(seq, b.text), b.error) << b.text;
        int v1 = sysrq_reset_seq_version;
        for (const char *refused : {"768", "45,768", "", "45,,46"}) {
            EXPECT_EQ(set(seq, refused), -EINVAL) << refused;
            EXPECT_EQ(sysrq_reset_seq_version, v1) << "a refused list changes nothing: " << refused;
            EXPECT_EQ(sysrq_reset_seq_len, 3u) << refused;
            EXPECT_EQ(sysrq_reset_seq[0], 30) << refused;
        }
        EXPECT_EQ(set(downtime, "250"), 0);
        EXPECT_EQ(sysrq_reset_downtime_ms, 250);
        EXPECT_EQ(set(seq, "0"), 0); // no sequence: a 0 ends it at once
        EXPECT_EQ(set(downtime, "0"), 0);
        sysrq_reset_seq_len = 0;
    });
}

TEST(sysrq_actions, header_help_disabled_and_loglevel_lines)
{
    run([] {
        saved_settings keep;
        pm_sysrq_init();
        test_log::clear();
        __handle_sysrq('h', true);
        std::string help = logged();
        EXPECT_NE(help.find("sysrq: HELP : "), std::string::npos) << help;
        EXPECT_EQ(count(help, "loglevel(0-9) "), 1u) << help;
        for (const table_row &r : expected_rows)
            EXPECT_EQ(count(help, std::string(r.help) + " "), 1u) << r.help << "\n" << help;
        EXPECT_EQ(help.find("(null)"), std::string::npos) << help;
        EXPECT_EQ(help.find("  "), std::string::npos) << "no empty slot is listed: " << help;
        // The same line for any key without an operation.
        for (u8 key : {u8('#'), u8('a'), u8(0)}) {
            test_log::clear();
            __handle_sysrq(key, false);
            EXPECT_EQ(logged(), help) << int(key);
        }

        test_log::clear();
        console_level = 3;
        __handle_sysrq('7', true);
        EXPECT_NE(logged().find("sysrq: Changing Loglevel\nsysrq: Loglevel set to 7\n"), std::string::npos)
            << logged();
        EXPECT_EQ(console_level, 7);
        __handle_sysrq('2', false);
        EXPECT_EQ(console_level, 2);

        // With only the sync bit, the mask check refuses the reboot and lets sync run.
        sysrq_toggle_support(0x10);
        test_log::clear();
        __handle_sysrq('b', true);
        EXPECT_NE(logged().find("sysrq: This sysrq operation is disabled.\n"), std::string::npos) << logged();
        EXPECT_EQ(logged().find("Resetting"), std::string::npos);
        test_log::clear();
        handle_sysrq('m');
        EXPECT_NE(logged().find("sysrq: This sysrq operation is disabled.\n"), std::string::npos) << logged();
        test_log::clear();
        __handle_sysrq('m', false);
        EXPECT_NE(logged().find("sysrq: Show Memory\nMem-Info:\n"), std::string::npos) << logged();
        // SysRq off: handle_sysrq runs nothing at all.
        sysrq_toggle_support(0);
        test_log::clear();
        handle_sysrq('m');
        EXPECT_EQ(logged().find("sysrq:"), std::string::npos) << logged();
        // Suppressed printing is lifted for the action and set again after it.
        sysrq_toggle_support(1);
        printk_suppressed = true;
        test_log::clear();
        __handle_sysrq('q', true);
        EXPECT_TRUE(printk_suppressed);
        printk_suppressed = false;
        EXPECT_NE(logged().find("sysrq: Show clockevent devices & pending hrtimers (no others)\n"), std::string::npos)
            << logged();
    });
}

// A write from an address nothing is mapped at fails as a whole and runs nothing.
TEST(sysrq_actions, trigger_write_from_a_bad_address)
{
    run([] {
        test_log::clear();
        for (uintptr_t addr : {uintptr_t(0), uintptr_t(0x1000), uintptr_t(0xfffff000)}) {
            EXPECT_EQ(write_sysrq_trigger(nullptr, reinterpret_cast<const char *>(addr), 2, nullptr), -EFAULT)
                << addr;
        }
        EXPECT_EQ(logged().find("sysrq:"), std::string::npos) << logged();
        EXPECT_EQ(write_sysrq_trigger(nullptr, nullptr, 0, nullptr), 0) << "an empty write is a success";
    });
}

namespace {

// Key events, each in a report of its own: {code, value} in order.
void type(input_dev *dev, std::initializer_list<std::pair<unsigned, int>> steps)
{
    for (auto [code, value] : steps) {
        input_event(dev, K, code, value);
        input_sync(dev);
    }
}

// The keyboard filter attached (SysRq on), a keyboard with Alt, SysRq, Shift and letters, and
// a recording handler behind the filter.
struct filter_case {
    rec_handler rec{"rec", "sysrq-kbd"};
    input_dev *dev = nullptr;
    filter_case()
    {
        if (!sysrq_filter_registered()) {
            // SysRq is on from the start, but the start-up call has not attached the filter.
            sysrq_toggle_support(0);
            sysrq_toggle_support(1);
        }
        EXPECT_TRUE(sysrq_filter_registered());
        EXPECT_EQ(input_register_handler(&rec.handler), 0);
        dev = key_device("sysrq-kbd", {ALT, RALT, SYSRQ, LSHIFT, KEY_M, KEY_S, KEY_B, KEY_R, KEY_H, KEY_A});
        test_log::clear();
    }
    ~filter_case()
    {
        drop_device(dev);
        input_unregister_handler(&rec.handler);
    }
    batch got()
    {
        flush_workqueue(system_wq);
        return rec.first() ? flat(rec.first()->batches) : batch{};
    }
    // The key events the others got (reports always pass, so a swallowed key leaves its end of
    // report behind).
    batch keys()
    {
        batch k;
        for (const ev &e : got())
            if (e.type == K)
                k.push_back(e);
        return k;
    }
};

} // namespace

// Alt+SysRq+M runs the action; the others see Alt only, never SysRq or M.
TEST(sysrq_filter, a_command_key_is_swallowed_with_sysrq)
{
    run([] {
        saved_settings keep;
        filter_case f;
        type(f.dev, {{ALT, 1}, {SYSRQ, 1}, {KEY_M, 1}, {KEY_M, 0}, {SYSRQ, 0}, {ALT, 0}});
        EXPECT_NE(logged().find("sysrq: Show Memory\nMem-Info:\n"), std::string::npos) << logged();
        EXPECT_EQ(f.keys(), (batch{{K, ALT, 1}, {K, ALT, 0}}));
        // The next plain key goes through.
        type(f.dev, {{KEY_A, 1}, {KEY_A, 0}});
        batch all = f.got();
        ASSERT_GE(all.size(), 4u);
        EXPECT_EQ(batch(all.end() - 4, all.end()), (batch{{K, KEY_A, 1}, {S, 0, 0}, {K, KEY_A, 0}, {S, 0, 0}}));
    });
}

// Alt+SysRq alone reaches the others afterwards as Alt and SysRq presses and releases.
TEST(sysrq_filter, a_lone_alt_sysrq_is_reinjected)
{
    run([] {
        saved_settings keep;
        filter_case f;
        type(f.dev, {{ALT, 1}, {SYSRQ, 1}, {SYSRQ, 0}, {ALT, 0}});
        EXPECT_EQ(f.got(), (batch{{K, ALT, 1}, {S, 0, 0}, {S, 0, 0}, {K, ALT, 0}, {S, 0, 0}, {K, ALT, 1}, {K, SYSRQ, 1},
                                  {S, 0, 0}, {K, SYSRQ, 0}, {K, ALT, 0}, {S, 0, 0}}));
        EXPECT_EQ(logged().find("sysrq:"), std::string::npos) << logged();
        // The right Alt starts it too, and re-injects itself.
        f.rec.first()->batches.clear();
        type(f.dev, {{RALT, 1}, {SYSRQ, 1}, {SYSRQ, 0}, {RALT, 0}});
        EXPECT_EQ(f.keys(), (batch{{K, RALT, 1}, {K, RALT, 0}, {K, RALT, 1}, {K, SYSRQ, 1}, {K, SYSRQ, 0}, {K, RALT, 0}}));
        // SysRq without Alt is an ordinary key.
        f.rec.first()->batches.clear();
        type(f.dev, {{SYSRQ, 1}, {SYSRQ, 0}});
        EXPECT_EQ(f.got(), (batch{{K, SYSRQ, 1}, {S, 0, 0}, {K, SYSRQ, 0}, {S, 0, 0}}));
    });
}

// Shift held with the command key makes it a capital: Shift+R replays the log, R alone unraws;
// a key that was down before the combination keeps its release.
TEST(sysrq_filter, shift_selects_the_capital_and_held_keys_keep_their_release)
{
    run([] {
        saved_settings keep;
        filter_case f;
        type(f.dev, {{ALT, 1}, {SYSRQ, 1}, {LSHIFT, 1}, {KEY_R, 1}, {KEY_R, 0}, {LSHIFT, 0}, {KEY_R, 1}, {KEY_R, 0},
                      {SYSRQ, 0}, {ALT, 0}});
        std::string text = logged();
        size_t replay = text.find("sysrq: Replay kernel logs on consoles\n");
        size_t unraw = text.find("sysrq: Keyboard mode set to system default\n");
        EXPECT_NE(replay, std::string::npos) << text;
        EXPECT_NE(unraw, std::string::npos) << text;
        EXPECT_LT(replay, unraw);

        f.rec.first()->batches.clear();
        // A is down before the combination starts; its release goes through.
        type(f.dev, {{KEY_A, 1}, {ALT, 1}, {SYSRQ, 1}, {KEY_A, 0}, {SYSRQ, 0}, {ALT, 0}});
        batch all = f.got();
        EXPECT_EQ(std::count(all.begin(), all.end(), ev{K, KEY_A, 0}), 1) << ::testing::PrintToString(all);
    });
}

// With only the sync bit set, Alt+SysRq+S syncs and Alt+SysRq+B is refused.
TEST(sysrq_filter, the_mask_applies_to_keyboard_actions)
{
    run([] {
        saved_settings keep;
        filter_case f;
        sysrq_toggle_support(0x10);
        EXPECT_TRUE(sysrq_filter_registered());
        type(f.dev, {{ALT, 1}, {SYSRQ, 1}, {KEY_S, 1}, {KEY_S, 0}, {KEY_B, 1}, {KEY_B, 0}, {KEY_H, 1}, {KEY_H, 0},
                      {SYSRQ, 0}, {ALT, 0}});
        std::string text = logged();
        EXPECT_NE(text.find("sysrq: Emergency Sync\n"), std::string::npos) << text;
        EXPECT_NE(text.find("sysrq: This sysrq operation is disabled.\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Resetting"), std::string::npos) << text;
        EXPECT_NE(text.find("sysrq: HELP : loglevel(0-9) "), std::string::npos) << text;
        // Off: the filter is detached and Alt+SysRq+M is ordinary typing.
        sysrq_toggle_support(0);
        EXPECT_FALSE(sysrq_filter_registered());
        f.rec.first()->batches.clear();
        test_log::clear();
        type(f.dev, {{ALT, 1}, {SYSRQ, 1}, {KEY_M, 1}, {KEY_M, 0}, {SYSRQ, 0}, {ALT, 0}});
        EXPECT_EQ(logged().find("sysrq:"), std::string::npos) << logged();
        EXPECT_EQ(f.keys(), (batch{{K, ALT, 1}, {K, SYSRQ, 1}, {K, KEY_M, 1}, {K, KEY_M, 0}, {K, SYSRQ, 0}, {K, ALT, 0}}));
        sysrq_toggle_support(1);
        EXPECT_TRUE(sysrq_filter_registered());
    });
}
