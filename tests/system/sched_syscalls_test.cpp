// The scheduling system calls on the console: the test image's sched_syscalls routine calls
// them from user mode through their numbers with sc (the routine checks each result and what
// the call wrote into the user's record); this test checks what the console printed.  The
// caller is the boot task, which at the routine's time is the idle task: normal policy, no
// round-robin slice, and a yield that only lets the scheduler look again.  The personality
// routine calls personality the same way.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(sched_syscalls, user_mode_reaches_the_scheduling_calls_through_the_table)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=sched_syscalls"});
    expect_routines_passed(r, {"sched_syscalls"});
    struct {
        const char *call, *result;
    } want[] = {
        {"sched_get_priority_max(1)", "r3 99, CR0.SO clear"},
        {"sched_get_priority_min(2)", "r3 1, CR0.SO clear"},
        {"sched_get_priority_max(7)", "r3 0, CR0.SO clear"},
        {"sched_get_priority_min(4)", "r3 22, CR0.SO set"},
        {"sched_getscheduler(0)", "r3 0, CR0.SO clear"},
        {"sched_getscheduler(-1)", "r3 22, CR0.SO set"},
        {"sched_setscheduler(0, FIFO, 0)", "r3 22, CR0.SO set"},
        {"sched_setattr(0, size 4097)", "r3 7, CR0.SO set, record word 56"},
        {"sched_getattr(0, 64)", "r3 0, CR0.SO clear, record word 56"},
        {"sched_getattr(0, 0xafc00000)", "r3 14, CR0.SO set"},
        {"sched_rr_get_interval(0)", "r3 0, CR0.SO clear, record word 0"},
        {"nice(0)", "r3 0, CR0.SO clear"},
        {"sched_yield()", "r3 0, CR0.SO clear"},
        {"sched_getaffinity(0, 8)", "r3 4, CR0.SO clear, record word 1"},
        {"sched_getaffinity(0, 2)", "r3 22, CR0.SO set"},
        {"sched_getaffinity(99999, 4)", "r3 3, CR0.SO set"},
        {"sched_setaffinity(0, 4)", "r3 22, CR0.SO set"}, // the idle task's affinity is fixed
        {"sched_setaffinity(0, 4, 0xafc00000)", "r3 14, CR0.SO set"},
    };
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, std::string("image-test: sched_syscalls ") + w.call + ": " + w.result))
            << w.call << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// personality (136) from user mode: all ones reads the caller's word, any other value sets it;
// the call returns the word before it.
TEST(sched_syscalls, personality_from_user_mode_reads_and_sets_the_callers_word)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=personality"});
    expect_routines_passed(r, {"personality"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "image-test: personality personality(0xffffffff): r3 0x0, CR0.SO clear, word 0x0\r\n",
        "image-test: personality personality(0x0040000): r3 0x0, CR0.SO clear, word 0x40000\r\n",
        "image-test: personality personality(0xffffffff) again: r3 0x40000, CR0.SO clear, word 0x40000\r\n",
        "image-test: personality personality(0): r3 0x40000, CR0.SO clear, word 0x0\r\n",
    }));
}
