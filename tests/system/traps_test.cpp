// Traps on the console, as the test image's routines run them in wiisim: user instructions
// emulated (the processor version, GQR moves, popcntb, isel, dcba), misaligned FP loads redone
// (a single filling both paired-single halves), a kernel block zero of cache-inhibited
// memory, the kernel stack push finished by the exception exit, the signals of what is not
// emulated, and machine checks on a read that nothing answers.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

TEST(traps, user_emulation_alignment_and_the_kernel_stack_push)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=traps_emulation"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: traps: user PVR 00087102, popcntb 04010203, isel 00087102\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: traps: GQR3 04000400 saved, 04000400 live; GQR6 00070006\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: traps: misaligned lfd 400921fb54442d18, lfs ps1 3ff8000000000000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: traps: kernel dcbz of cache-inhibited memory done\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "WARNING: arch/powerpc/kernel/align.cpp:")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("image-test: traps: kernel stwu r1,-32\\(r1\\): r1 [0-9a-f]{8} holds [0-9a-f]{8}\r\n")))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

TEST(traps, what_is_not_emulated_signals)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=traps_signals"});
    ASSERT_EQ(r.status, 0) << r.err;
    const char *lines[] = {
        "privileged: signal 4 code 5", "illegal: signal 4 code 1", "emulated under single step: signal 5 code 2", "single step: signal 5 code 2",
        "misaligned lwarx: signal 7 code 1", "unaligned control signal: signal 7 code 1", "divide by zero: signal 8 code 3",
    };
    for (const char *l : lines)
        EXPECT_TRUE(has(r.out, std::string("image-test: traps: ") + l + " at ")) << l << "\n" << r.out;
    // The unhandled signals are logged.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("kthread40\\[40\\]: illegal instruction \\(4\\) at [0-9a-f]+ nip "))) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

TEST(traps, a_machine_check_on_a_protected_read_resumes_at_its_fixup)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "loglevel=8 image_test=bad_port"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("IN from bad port [0-9a-f]+ at "))) << r.out;
    EXPECT_TRUE(has(r.out, "Machine check in kernel mode.\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: traps: bad port read resumed at its fix-up\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

TEST(traps, an_unprotected_machine_check_is_an_oops)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=machine_check"});
    EXPECT_TRUE(has(r.out, "Machine check in kernel mode.\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Caused by (from SRR1=")) << r.out;
    EXPECT_TRUE(has(r.out, "): Transfer error ack signal\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Oops: Machine check, sig: 7 [#1]\r\n")) << r.out;
    // The oops shows the machine-check taint and the machine check's trap.
    std::string oops = r.out.substr(r.out.find("Oops: Machine check"));
    EXPECT_TRUE(has(oops, "Tainted: [M]=MACHINE_CHECK")) << oops;
    EXPECT_TRUE(has(oops, "TRAP: 0200")) << oops;
}

// The benchmark routine of make bench runs (its figures are not checked).
TEST(traps, the_trap_benchmark_runs)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=bench_traps"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "bench: emulated mfspr of the PVR from user mode: ")) << r.out;
    EXPECT_TRUE(has(r.out, "bench: misaligned user lfd, redone by the alignment handler: ")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: bench_traps: ok\r\n")) << r.out;
}
