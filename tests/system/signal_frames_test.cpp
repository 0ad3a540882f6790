// Signals on the console: the test image's signal_frames routine runs a user program that
// installs handlers with rt_sigaction, raises SIGUSR1 (nesting SIGUSR2 on the alternate stack),
// takes the SIGSEGV of a bad store and a child's SIGCHLD, and returns to the interrupted code
// with its registers and both halves of every FPR; the routine checks each step (and getpid,
// getppid and uname from user mode) and prints where the handlers ran; then a wait4 and a
// nanosleep interrupted from user mode and restarted.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(signal_frames, user_handlers_run_nest_on_the_alternate_stack_and_return)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=signal_frames"});
    expect_routines_passed(r, {"signal_frames"});
    // The alternate stack is 0x7ffe0000-0x7ffe3000: the first frame at its top, the nested one
    // below the first handler's stack pointer.
    EXPECT_TRUE(has(r.out, "image-test: signal_frames: SIGUSR1 on the alternate stack at r1 7ffe29b0, SIGUSR2 "
                           "nested at 7ffe2360, SIGSEGV at 00000ab0\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: signal_frames: SIGCHLD code 1 status 7; uname Vorel 0.1.0 ppc\r\n")) << r.out;
    // A wait4 under a handler: EINTR without SA_RESTART, its sc again with it (the child reaped
    // with exit code 3); a nanosleep stopped for 5 ms resumed as restart_syscall to its expiry.
    EXPECT_TRUE(has(r.out, "image-test: signal_frames: wait4 interrupted by a handler: -4; with SA_RESTART: the "
                           "child's status 300\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: signal_frames: nanosleep of 20 ms stopped and continued: 0 after 20"))
        << r.out;
    EXPECT_TRUE(has(r.out, " us, resumed by an sc with r0 0\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "bad frame")) << r.out;
}
