// A taint that makes lock state unreliable turns lock debugging off through the real switch,
// once, with its message; crash paths bust the console locks through the real counter.
#include <tests/shared/printk_capture.h>
#include <vorel/crash_services.h>
#include <vorel/panic.h>

using namespace vorel;

namespace vorel {
extern int debug_locks;
}

TEST(taint, an_unreliable_lock_state_disables_lock_debugging_once)
{
    ASSERT_EQ(debug_locks, 1);
    test_log::clear();
    add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    EXPECT_EQ(test_log::plain().find("Disabling lock debugging"), std::string::npos);
    EXPECT_EQ(debug_locks, 1);
    add_taint(TAINT_USER, LOCKDEP_NOW_UNRELIABLE);
    EXPECT_NE(test_log::plain().find("Disabling lock debugging due to kernel taint\n"), std::string::npos)
        << test_log::plain();
    EXPECT_EQ(debug_locks, 0);
    test_log::clear();
    add_taint(TAINT_USER, LOCKDEP_NOW_UNRELIABLE);
    EXPECT_EQ(test_log::plain().find("Disabling lock debugging"), std::string::npos) << "only once";
    EXPECT_TRUE(test_taint(TAINT_USER));
}
