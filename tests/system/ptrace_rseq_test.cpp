// ptrace and restartable sequences run by the test image in wiisim: a tracer single-steps a
// user program, pokes and peeks its memory, sees its getpid stops and a data-breakpoint hit,
// and the program's restartable sequence, preempted by the tick, resumes at its abort address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, a_tracer_steps_peeks_and_watches_a_program_whose_section_is_aborted)
{
    std::vector<std::string> args = {"--cmdline", "image_test=ptrace_rseq", "--max-instructions", "200000000"};
    result r = run_image(VOREL_TEST_ELF, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: ptrace_rseq: stepped 5 instructions from 0x1")) << r.out;
    EXPECT_TRUE(has(r.out, ", each SIGTRAP code 2 at NIP + 4\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: ptrace_rseq: poked and peeked 0x12345678 at 0x30000080\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: ptrace_rseq: getpid stops: entry 0x857f (call 20), exit 0x857f (value ")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: ptrace_rseq: data breakpoint: SIGTRAP code 4 at 0x30000040\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: ptrace_rseq: preempted rseq section resumed at its abort address: status 0x2a00\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: ptrace_rseq: ok\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
