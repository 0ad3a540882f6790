// The group and capability calls on the console: the test image's creds routine calls
// getgroups, setgroups, capget and capset from user mode through their numbers with sc (the
// routine checks each result and what the call wrote); this test checks what the console
// printed, the one-time message of the 32-bit capability version among it.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(creds, user_mode_reaches_the_group_and_capability_calls_through_the_table)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=creds"});
    expect_routines_passed(r, {"creds"});
    struct {
        const char *call, *result;
    } want[] = {
        {"getgroups(0, NULL)", "r3 0, CR0.SO clear"},
        {"setgroups(3, {30, 10, 20})", "r3 0, CR0.SO clear"},
        {"getgroups(3, list)", "r3 3, CR0.SO clear, words a 14 1e 0 0 0"},
        {"getgroups(2, list)", "r3 22, CR0.SO set, words 7 7 0"},
        {"getgroups(3, 0xafc00000)", "r3 14, CR0.SO set"},
        {"setgroups(-1, list)", "r3 22, CR0.SO set"},
        {"setgroups(65537, list)", "r3 22, CR0.SO set"},
        {"setgroups(2, 0xafc00000)", "r3 14, CR0.SO set"},
        {"getgroups(3, list) unchanged", "r3 3, CR0.SO clear, words a 14 1e"},
        {"setgroups(0, NULL)", "r3 0, CR0.SO clear"},
        {"getgroups(0, NULL) cleared", "r3 0, CR0.SO clear"},
        {"capget(v3)", "r3 0, CR0.SO clear, words ffffffff ffffffff 0 1ff 1ff 0, version 0x20080522"},
        {"capget(v1)", "r3 0, CR0.SO clear, words ffffffff ffffffff 0 9 9 9, version 0x19980330"},
        {"capget(unknown, NULL)", "r3 0, CR0.SO clear, words 0 0 0 0 0 0, version 0x20080522"},
        {"capget(unknown, data)", "r3 22, CR0.SO set, words 0 0 0 0 0 0, version 0x20080522"},
        {"capget(0xafc00000)", "r3 14, CR0.SO set"},
        {"capget(v3, data 0xafc00000)", "r3 14, CR0.SO set"},
        {"capset(v3, drop 40)", "r3 0, CR0.SO clear"},
        {"capget(v3) after the drop", "r3 0, CR0.SO clear, words ffffffff ffffffff 0 ff ff 0"},
        {"capset(v3, grow permitted)", "r3 1, CR0.SO set"},
        {"capset(v3, effective outside permitted)", "r3 1, CR0.SO set"},
        {"capset(0xafc00000)", "r3 14, CR0.SO set"},
        {"capget(v3) unchanged", "r3 0, CR0.SO clear, words ffffffff ffffffff 0 ff ff 0"},
    };
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, std::string("image-test: creds ") + w.call + ": " + w.result)) << w.call << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "capability: warning: `swapper/0' uses 32-bit capabilities (legacy support in use)\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
