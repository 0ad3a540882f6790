// Sys-off handlers: the four modes on their chains, the unique-priority rule for non-default
// priorities, registration order at the default priority, the platform power-off handler's
// one static record, the legacy power-off hook run through a temporary handler, and
// kernel_can_power_off.
#include "shared/kernel_boot.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/reboot.h>

#include <string>

using namespace vorel;

namespace {

// Shared by every handler that logs. Tests compare the whole string, so one check covers which
// handlers ran, in what order and how often, down to the trailing space after each entry.
std::string calls;

// cb_data must be a C string, since it is appended unchecked. With "a", mode 0 and cmd "again" the
// entry is "a(0,again) "; a null cmd drops the comma part and gives "a(0) ".
int note(sys_off_data *data)
{
    calls += static_cast<const char *>(data->cb_data);
    calls += "(" + std::to_string(int(data->mode)) + (data->cmd ? std::string(",") + data->cmd : std::string()) + ") ";
    // Lets the chain go on to the next handler, which the tests that expect two entries rely on.
    return notifier_done;
}

struct sys_off : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // The string outlives a test, so entries left by the previous one would break the exact
        // comparisons.
        calls.clear();
    }
};

TEST_F(sys_off, two_handlers_of_priority_100_on_the_restart_chain_refuse_each_other)
{
    sys_off_handler *a = register_sys_off_handler(SYS_OFF_MODE_RESTART, 100, note, const_cast<char *>("a"));
    ASSERT_FALSE(IS_ERR(a));
    sys_off_handler *b = register_sys_off_handler(SYS_OFF_MODE_RESTART, 100, note, const_cast<char *>("b"));
    EXPECT_EQ(PTR_ERR(b), -EBUSY);
    // A writable array, as a string literal does not convert to a plain char pointer.
    char cmd[] = "again";
    do_kernel_restart(cmd);
    EXPECT_EQ(calls, "a(0,again) "); // the restart chain is called with the reboot mode (cold)
    unregister_sys_off_handler(a);
    calls.clear();
    // With a removed, an empty log also shows that the refused b never got onto the chain.
    do_kernel_restart(nullptr);
    EXPECT_EQ(calls, "");
}

TEST_F(sys_off, handlers_of_the_default_priority_run_in_registration_order)
{
    sys_off_handler *a = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, note, const_cast<char *>("a"));
    sys_off_handler *b = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, note, const_cast<char *>("b"));
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_TRUE(kernel_can_power_off());
    do_kernel_power_off();
    EXPECT_EQ(calls, "a(0) b(0) ");
    unregister_sys_off_handler(b);
    unregister_sys_off_handler(a);
    EXPECT_FALSE(kernel_can_power_off());
}

TEST_F(sys_off, a_higher_priority_runs_first_and_a_stop_ends_the_chain)
{
    // Registered first, so that registration order alone would run it before high; only the
    // priority can reverse that.
    sys_off_handler *low = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, note, const_cast<char *>("low"));
    sys_off_handler *high = register_sys_off_handler(
        SYS_OFF_MODE_POWER_OFF, 50,
        [](sys_off_data *d) {
            // note's own result is dropped, and the stop returned instead keeps low out of the
            // log.
            note(d);
            return notifier_stop;
        },
        const_cast<char *>("high"));
    do_kernel_power_off();
    EXPECT_EQ(calls, "high(0) ");
    unregister_sys_off_handler(high);
    unregister_sys_off_handler(low);
}

TEST_F(sys_off, the_platform_handler_is_one_at_a_time)
{
    // Static because the lambdas must be captureless to convert to plain function pointers.
    static int first_runs, second_runs;
    auto first = [] { first_runs++; };
    auto second = [] { second_runs++; };
    ASSERT_EQ(register_platform_power_off(first), 0);
    EXPECT_EQ(register_platform_power_off(second), -EBUSY);
    // Refused although it names the restart chain: the platform record is shared between modes,
    // and first still holds it.
    EXPECT_EQ(PTR_ERR(register_sys_off_handler(SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_PLATFORM, note, const_cast<char *>("p"))),
              -EBUSY);
    // Unregistering with another routine leaves it in place.
    unregister_platform_power_off(second);
    do_kernel_power_off();
    EXPECT_EQ(first_runs, 1);
    unregister_platform_power_off(first);
    EXPECT_FALSE(kernel_can_power_off());
    // Succeeds only because removing first released the record.
    ASSERT_EQ(register_platform_power_off(second), 0);
    do_kernel_power_off();
    EXPECT_EQ(second_runs, 1);
    EXPECT_EQ(first_runs, 1);
    unregister_platform_power_off(second);
}

TEST_F(sys_off, every_mode_has_its_chain_and_an_unknown_mode_is_refused)
{
    sys_off_handler *h[4];
    const char *names[] = {"pp", "po", "rp", "rs"};
    // The names follow the mode numbers 0 to 3. The number logged is not this one: "po" is
    // registered with mode 1 yet logs 0.
    for (int m = 0; m < 4; m++) {
        h[m] = register_sys_off_handler(sys_off_mode(m), SYS_OFF_PRIO_DEFAULT, note, const_cast<char *>(names[m]));
        ASSERT_FALSE(IS_ERR(h[m])) << m;
    }
    // 4 is the first value past the four modes. The null cb_data is never read, because the
    // handler is not registered.
    EXPECT_EQ(PTR_ERR(register_sys_off_handler(sys_off_mode(4), 0, note, nullptr)), -EINVAL);
    do_kernel_power_off();
    do_kernel_restart(nullptr);
    // The prepare chains are called by the orderly sequences only.
    EXPECT_EQ(calls, "po(0) rs(0) ");
    for (auto *x : h)
        unregister_sys_off_handler(x);
    // Null and error pointers are accepted, so the result of a failed registration can be passed
    // straight back.
    unregister_sys_off_handler(nullptr);
    unregister_sys_off_handler(static_cast<sys_off_handler *>(ERR_PTR(-EBUSY)));
}

TEST_F(sys_off, the_legacy_hook_runs_through_a_temporary_handler)
{
    EXPECT_FALSE(kernel_can_power_off()) << "no handler and no hook";
    static int hook_runs;
    pm_power_off = [] { hook_runs++; };
    EXPECT_TRUE(kernel_can_power_off());
    sys_off_handler *a = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, note, const_cast<char *>("a"));
    do_kernel_power_off();
    EXPECT_EQ(hook_runs, 1);
    EXPECT_EQ(calls, "a(0) ") << "the hook's handler comes after those registered before";
    // The hook alone makes kernel_can_power_off true, so it is cleared before the last check; only
    // a leftover temporary handler could then make that check fail.
    pm_power_off = nullptr;
    unregister_sys_off_handler(a);
    EXPECT_FALSE(kernel_can_power_off()) << "the temporary handler is gone";
}

} // namespace
