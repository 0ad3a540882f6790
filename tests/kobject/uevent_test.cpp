// Uevents: the environment's limits, the variables of an event in their order, the kset's
// filter and name, suppressed events, the sequence number, the MODALIAS clean-up of "unbind"
// and synthetic events parsed from "uevent" writes, good and bad.
#include "tests/kobject/kobject_env.h"

#include <algorithm>

#include <vorel/errno.h>
#include <vorel/string.h>

#include "lib/kobject_uevent.h"

using namespace vorel;
using namespace kobject_test;

namespace {

// Owns a zeroed environment for one scope. The zeroing matters because add_uevent_var appends at
// envp_idx and buflen, which both have to start at 0.
struct env_holder {
    uevent_env *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    ~env_holder() { kfree(env); }
    // Copies the strings out, so the result can be compared as a whole and does not depend on the
    // buffer afterwards.
    std::vector<std::string> vars() const
    {
        std::vector<std::string> v;
        for (int i = 0; i < env->envp_idx; i++)
            v.push_back(env->envp[i]);
        return v;
    }
};

u64 seqnum() { return u64(atomic64_read(&uevent_sequence)); }

} // namespace

TEST_F(kobject_env, the_environment_holds_64_variables_and_2048_bytes)
{
    {
        env_holder h;
        // The strings are kept short so that the count is the limit that is reached: "V0=0" to
        // "V63=63" take 10 * 5 + 54 * 7 = 428 bytes with their NULs, far below 2048.
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(add_uevent_var(h.env, "V%d=%d", i, i), 0);
        warn_capture w;
        EXPECT_EQ(add_uevent_var(h.env, "ONE=MORE"), -ENOMEM);
        EXPECT_EQ(w.traps, 1);
        EXPECT_EQ(w.take(), "add_uevent_var: too many keys\n");
        // The refused variable must not have moved the index past the array's 64 entries.
        EXPECT_EQ(h.env->envp_idx, 64);
    }
    // A variable that needs exactly the space left, its NUL included, fits; one byte more does not.
    for (int extra : {0, 1}) {
        env_holder h;
        ASSERT_EQ(add_uevent_var(h.env, "A=%s", std::string(1000, 'a').c_str()), 0); // 1003 bytes
        int left = UEVENT_BUFFER_SIZE - h.env->buflen;
        // With 1003 bytes used, left is 2048 - 1003 = 1045. Subtracting 1 for the NUL and 2 for
        // "B=" gives 1042 letters, so the variable takes exactly 1045 bytes; with extra at 1 it
        // needs 1046 and is refused.
        std::string v = "B=" + std::string(size_t(left - 1 - 2 + extra), 'b');
        warn_capture w;
        int err = add_uevent_var(h.env, "%s", v.c_str());
        if (extra) {
            EXPECT_EQ(err, -ENOMEM);
            EXPECT_EQ(w.take(), "add_uevent_var: buffer size too small\n");
            EXPECT_EQ(h.env->envp_idx, 1);
            // A refusal for lack of space leaves both the index and the fill level as they were,
            // so the environment stays usable.
            EXPECT_EQ(h.env->buflen, 1003);
        } else {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(h.env->buflen, UEVENT_BUFFER_SIZE);
            EXPECT_EQ(h.vars().back(), v);
        }
    }
}

TEST_F(kobject_env, an_event_carries_action_devpath_and_subsystem_first_then_the_extras_in_order)
{
    kobject *k = member("dev");
    // Arrays and not literals, since the extras are passed as plain char pointers; the null entry
    // ends the list.
    char x[] = "X=1", y[] = "Y=two";
    char *extra[] = {x, y, nullptr};
    u64 before = seqnum();
    EXPECT_EQ(kobject_uevent_env(k, KOBJ_CHANGE, extra), 0) << "no listener is a success";
    EXPECT_EQ(seqnum(), before + 1) << "the number is consumed all the same";
    ASSERT_EQ(events.size(), 1u);
    // There is no SEQNUM in the list because the recording happens in the kset's uevent callback,
    // which runs before the event gets its number.
    EXPECT_EQ(events[0].vars, (std::vector<std::string>{"ACTION=change", "DEVPATH=/" + name + "/dev",
                                                         "SUBSYSTEM=" + name, "X=1", "Y=two"}));

    // Every action by its string.
    static constexpr const char *actions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};
    // The index is cast straight to the enum, so the table above has to follow the enum's values
    // from 0 to 7.
    for (int a = 0; a < 8; a++)
        EXPECT_STREQ(kobject_action_string(kobject_action(a)), actions[a]);

    // A kobject with no kset above it has no subsystem.
    kobject *loose = new_kobject();
    ASSERT_EQ(kobject_add(loose, nullptr, "loose_%s", name.c_str()), 0);
    // Read again because the first event has already moved the counter.
    before = seqnum();
    EXPECT_EQ(kobject_uevent(loose, KOBJ_ADD), -EINVAL);
    EXPECT_EQ(seqnum(), before);
    kobject_put(loose);
    kobject_put(k);
}

TEST_F(kobject_env, a_kset_filter_or_nameless_subsystem_drops_the_event_and_uevent_errors_cancel_it)
{
    struct ops_case {
        const char *what;
        kset_uevent_ops ops;
        int ret;
        bool numbered;
    };
    // Callbacks that a row does not name are null, which stands for the default behaviour.
    // Dropping an event by filter or missing name counts as success and returns 0, whereas an
    // error from the uevent callback is passed on to the caller. The table is static because each
    // kset keeps using its ops by address.
    static const ops_case cases[] = {
        {"filter says no", {.filter = [](const kobject *) { return 0; }}, 0, false},
        {"no subsystem name", {.name = [](const kobject *) -> const char * { return nullptr; }}, 0, false},
        {"own subsystem name", {.name = [](const kobject *) -> const char * { return "custom"; }, .uevent = record_uevent}, 0, true},
        {"uevent fails", {.uevent = [](const kobject *, uevent_env *) { return -ENODEV; }}, -ENODEV, false},
    };
    for (auto &c : cases) {
        kset *s = kset_create_and_add((name + "_x").c_str(), &c.ops, nullptr);
        ASSERT_NE(s, nullptr) << c.what;
        kobject *k = new_kobject();
        // The kset has to be in place before the add, since it decides both the parent directory
        // and which callbacks the event goes through.
        k->kset = s;
        ASSERT_EQ(kobject_add(k, nullptr, "m"), 0);
        events.clear();
        u64 before = seqnum();
        EXPECT_EQ(kobject_uevent(k, KOBJ_ADD), c.ret) << c.what;
        // The bool counts as 0 or 1 here, so a dropped or cancelled event must leave the number
        // untouched.
        EXPECT_EQ(seqnum(), before + c.numbered) << c.what;
        EXPECT_EQ(bool(k->add_uevent_sent), c.numbered) << c.what;
        if (c.numbered) {
            ASSERT_EQ(events.size(), 1u);
            // Index 2 because ACTION and DEVPATH come first.
            EXPECT_EQ(events[0].vars[2], "SUBSYSTEM=custom");
        }
        // Taken apart from the inside out: the member leaves the kset and drops its reference
        // before the kset itself is unregistered.
        kobject_del(k);
        kobject_put(k);
        kset_unregister(s);
    }
}

TEST_F(kobject_env, a_suppressed_kobject_sends_nothing_but_still_marks_its_remove)
{
    kobject *k = member("quiet");
    k->suppress_uevents = 1;
    u64 before = seqnum();
    EXPECT_EQ(kobject_uevent(k, KOBJ_ADD), 0);
    EXPECT_EQ(kobject_uevent(k, KOBJ_REMOVE), 0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(seqnum(), before);
    // The two marks differ in meaning: add_uevent_sent needs an event that got through, while
    // remove_uevent_sent is set by the mere request.
    EXPECT_FALSE(k->add_uevent_sent);
    EXPECT_TRUE(k->remove_uevent_sent);
    kobject_put(k);
}

TEST_F(kobject_env, unbind_drops_every_modalias_and_keeps_the_order_of_the_rest)
{
    env_holder h;
    // The entries to drop sit in the middle and at the very end, so both moving later strings down
    // and simply cutting the tail are exercised.
    for (const char *v : {"ACTION=unbind", "MODALIAS=of:Nfoo", "DRIVER=x", "MODALIAS=platform:bar", "K=v", "MODALIAS=z"})
        ASSERT_EQ(add_uevent_var(h.env, "%s", v), 0);
    zap_modalias_env(h.env);
    EXPECT_EQ(h.vars(), (std::vector<std::string>{"ACTION=unbind", "DRIVER=x", "K=v"}));
    EXPECT_EQ(h.env->buflen, int(sizeof("ACTION=unbind") + sizeof("DRIVER=x") + sizeof("K=v")));
    // The length is given because the text holds NULs: 14 bytes for "ACTION=unbind", 9 for
    // "DRIVER=x" and 4 for "K=v" make 27.
    EXPECT_EQ(std::string(h.env->buf, size_t(h.env->buflen)), std::string("ACTION=unbind\0DRIVER=x\0K=v\0", 27));
    // The next variable lands right after the kept ones.
    ASSERT_EQ(add_uevent_var(h.env, "SEQNUM=%d", 7), 0);
    EXPECT_EQ(h.vars().back(), "SEQNUM=7");
    // Both the pointer array and the buffer must have been closed up: the new variable takes slot
    // 3 and starts at byte 27, directly behind the last kept NUL.
    EXPECT_EQ(h.env->envp[3], h.env->buf + 27);

    // On an event the kset's MODALIAS is gone by the time it is numbered.
    kobject *k = member("bound");
    EXPECT_EQ(kobject_uevent(k, KOBJ_UNBIND), 0);
    kobject_put(k);
}

TEST_F(kobject_env, uevent_file_writes_send_synthetic_events)
{
    kobject *k = member("synth");
    const std::string uuid = "12345678-9abc-def0-1234-56789abcdef0";
    struct good_case {
        std::string text;
        size_t count; // 0: the whole text
        std::vector<std::string> vars;
    };
    // A bare action gets SYNTH_UUID=0, and one trailing newline or NUL is ignored. In the last row
    // 7 + 36 + 8 covers "change ", the uuid and " KEY=val", so the "!!" behind it must not reach
    // the value.
    const good_case cases[] = {
        {"add\n", 0, {"ACTION=add", "SYNTH_UUID=0"}},
        {"remove", 0, {"ACTION=remove", "SYNTH_UUID=0"}},
        {std::string("online\0", 7), 0, {"ACTION=online", "SYNTH_UUID=0"}},
        {"change " + uuid + " A=1 B=2\n", 0, {"ACTION=change", "SYNTH_UUID=" + uuid, "SYNTH_ARG_A=1", "SYNTH_ARG_B=2"}},
        {"change " + uuid, 0, {"ACTION=change", "SYNTH_UUID=" + uuid}},
        // Only the written count is read.
        {"addition", 3, {"ACTION=add", "SYNTH_UUID=0"}},
        {"change " + uuid + " KEY=val!!", 7 + 36 + 8, {"ACTION=change", "SYNTH_UUID=" + uuid, "SYNTH_ARG_KEY=val"}},
    };
    for (auto &c : cases) {
        events.clear();
        size_t n = c.count ? c.count : c.text.size();
        EXPECT_EQ(kobject_synth_uevent(k, c.text.data(), n), 0) << c.text;
        ASSERT_EQ(events.size(), 1u) << c.text;
        std::vector<std::string> want = c.vars;
        // The event's own variables follow ACTION, ahead of everything taken from the written
        // text, so they are inserted at position 1 instead of being repeated in each row.
        want.insert(want.begin() + 1, {"DEVPATH=/" + name + "/synth", "SUBSYSTEM=" + name});
        EXPECT_EQ(events[0].vars, want) << c.text;
    }
    kobject_put(k);
}

TEST_F(kobject_env, bad_uevent_writes_are_refused_with_einval_and_the_warning)
{
    kobject *k = member("bad");
    const std::string uuid = "12345678-9abc-def0-1234-56789abcdef0";
    // 64 pairs are already refused while the text is parsed, unlike the 60 pairs used at the end
    // of this test.
    std::string many = "change " + uuid;
    for (int i = 0; i < 64; i++)
        many += " K" + std::to_string(i) + "=v";
    struct bad_case {
        std::string text;
        size_t count;
        const char *msg;
    };
    const char *unknown = "unknown uevent action string";
    const char *incorrect = "incorrect uevent action arguments";
    // The message tells how far parsing came. "ad", "Add" and "addx" show that the action must
    // match in full and in case, and "add\n\n" that only one newline is dropped. After a known
    // action, a space promises arguments, so "change " alone is wrong. Each pair needs one space
    // before it, a letter-or-digit key and a value of the same kind.
    const bad_case cases[] = {
        {"", 0, unknown},
        {"\n", 1, unknown},
        {"addx", 4, unknown},
        {"ad", 2, unknown},
        {"Add", 3, unknown},
        {"add\n\n", 5, unknown},
        {"change ", 7, incorrect},
        {"change \n", 8, incorrect},
        {"change 12345678-9abc-def0-1234-56789abcdefg", 43, incorrect},
        {"change 12345678", 15, incorrect},
        {"change " + uuid + "A=1", 7 + 36 + 3, incorrect},
        {"change " + uuid + " A=", 7 + 36 + 3, incorrect},
        {"change " + uuid + " =1", 7 + 36 + 3, incorrect},
        {"change " + uuid + " A", 7 + 36 + 2, incorrect},
        {"change " + uuid + " A-B=1", 7 + 36 + 6, incorrect},
        {"change " + uuid + " A=1-2", 7 + 36 + 6, incorrect},
        {"change " + uuid + " A=1  B=2", 7 + 36 + 9, incorrect},
        {"change " + uuid + " A=1 ", 7 + 36 + 5, incorrect},
        // The count ends the text in the middle of a pair, before what would complete it.
        {"change " + uuid + " A=1", 7 + 36 + 3, incorrect},
        {many, many.size(), incorrect},
    };
    for (auto &c : cases) {
        events.clear();
        test_log::clear();
        // The bytes past the count are never looked at: copy exactly count bytes to the heap.
        char *text = static_cast<char *>(kmalloc(c.count ? c.count : 1, GFP_KERNEL));
        std::copy_n(c.text.data(), c.count, text);
        u64 before = seqnum();
        EXPECT_EQ(kobject_synth_uevent(k, text, c.count), -EINVAL) << c.text;
        kfree(text);
        EXPECT_TRUE(events.empty()) << c.text;
        // A refused write must not use up a number, or listeners would see a gap.
        EXPECT_EQ(seqnum(), before);
        std::string want = "synth uevent: /" + name + "/bad: " + c.msg + "\n";
        EXPECT_NE(test_log::plain().find(want), std::string::npos) << c.text << "\n" << test_log::plain();
    }

    // Arguments that fit the list but overflow the event's own environment fail to send.
    std::string long_args = "change " + uuid;
    for (int i = 0; i < 60; i++)
        long_args += " K" + std::to_string(i) + "=v";
    warn_capture w;
    // ACTION, DEVPATH, SUBSYSTEM and SYNTH_UUID plus 60 arguments fill all 64 slots, so the next
    // variable added to the event fails. The error is -ENOMEM here and not -EINVAL, because the
    // text itself was accepted.
    EXPECT_EQ(kobject_synth_uevent(k, long_args.data(), long_args.size()), -ENOMEM);
    EXPECT_EQ(w.traps, 1) << "the event's 65th variable";
    EXPECT_NE(test_log::plain().find(": failed to send uevent\n"), std::string::npos) << test_log::plain();
    kobject_put(k);
}
