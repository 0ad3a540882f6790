// Traps on the console, as the test image's routines run them in wiisim: user instructions
// emulated (the processor version, GQR moves, popcntb, isel, dcba), misaligned FP loads redone
// (a single filling both paired-single halves), a kernel block zero of cache-inhibited
// memory, the kernel stack push finished by the exception exit, the signals of what is not
// emulated, and machine checks on a read that nothing answers.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "tests/system/run.h"
#include "tests/system/symbols.h"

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
    EXPECT_TRUE(std::regex_search(r.out, std::regex("test-thread\\[[0-9]+\\]: illegal instruction \\(4\\) at [0-9a-f]+ nip "))) << r.out;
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

// The performance-monitor exception: PMC1 counting instructions past its top bit reaches the
// handler that reserved the hardware; with the hardware free the one exception taken clears
// the interrupt enable, so no more follow.
TEST(traps, the_performance_monitor_exception_reaches_its_owner_and_stops_when_free)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=pmc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: pmc: reserved handler called 1 time(s), trap f00, 1 exception(s)\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: pmc: free interrupt stopped: MMCR0 00008080, PMC1 negative, 1 exception(s)\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

namespace {

// The eight words the static_call routine printed for a step, parsed from its line.
std::vector<uint32_t> trampoline_words(const std::string &out, const std::string &when)
{
    std::smatch m;
    std::regex line("image-test: static_call: " + when + ": __SCT__ppc_get_irq((?: [0-9a-f]{8}){8})\r\n");
    std::vector<uint32_t> w;
    if (!std::regex_search(out, m, line))
        return w;
    std::istringstream in(m[1].str());
    std::string tok;
    while (in >> tok)
        w.push_back(uint32_t(std::stoul(tok, nullptr, 16)));
    return w;
}

// llvm-objdump-14's disassembly of one function of an image (its mangled name).
std::string disassembly_of(const std::string &elf, const std::string &symbol)
{
    return command_output("llvm-objdump-14 -d --no-show-raw-insn --disassemble-symbols=" + symbol + " " + elf);
}

// Decodes an unconditional relative branch at addr (AA and LK clear); 0 for anything else.
uint32_t branch_target_of(uint32_t insn, uint32_t addr)
{
    if ((insn & 0xfc000003) != 0x48000000)
        return 0;
    int32_t disp = int32_t(insn << 6) >> 6; // the 24-bit field times 4, sign-extended
    return addr + uint32_t(disp & ~3);
}

} // namespace

// The interrupt dispatch's static call: its call site is a direct call of the trampoline, and
// each update rewrites the trampoline's first word in memory into a branch to the new target
// (decoded here against llvm-nm's addresses), or to its own li r3,0; blr for the return-0 target.
TEST(patching, a_static_call_update_rewrites_the_trampoline)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=static_call"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    std::map<std::string, uint32_t> syms = all_symbols(VOREL_TEST_ELF);
    uint32_t tramp = syms["__SCT__ppc_get_irq"];
    uint32_t pic = syms["vorel::flipper_pic_get_irq()"];
    uint32_t test_fn = syms["vorel::(anonymous namespace)::image_get_irq_for_test()"];
    ASSERT_NE(tramp, 0u);
    ASSERT_NE(pic, 0u);
    ASSERT_NE(test_fn, 0u);
    std::vector<uint32_t> before = trampoline_words(r.out, "before"), after = trampoline_words(r.out, "after update"),
                          ret0 = trampoline_words(r.out, "return 0"), restored = trampoline_words(r.out, "restored");
    ASSERT_EQ(before.size(), 8u) << r.out;
    ASSERT_EQ(after.size(), 8u) << r.out;
    ASSERT_EQ(ret0.size(), 8u) << r.out;
    EXPECT_EQ(branch_target_of(before[0], tramp), pic);
    EXPECT_EQ(branch_target_of(after[0], tramp), test_fn);
    EXPECT_EQ(ret0[0], 0x48000014u); // b +20: word 5
    EXPECT_EQ(restored, before);
    // Words 1-6: lis r12 / lwz r12 from word 7 / mtctr r12 / bctr / li r3,0 / blr, unchanged.
    uint32_t word7 = tramp + 28;
    uint32_t ha = (word7 + 0x8000) >> 16, lo = word7 & 0xffff;
    for (auto *w : {&before, &after, &ret0}) {
        EXPECT_EQ((*w)[1], 0x3d800000u | ha);
        EXPECT_EQ((*w)[2], 0x818c0000u | lo);
        EXPECT_EQ((*w)[3], 0x7d8903a6u);
        EXPECT_EQ((*w)[4], 0x4e800420u);
        EXPECT_EQ((*w)[5], 0x38600000u);
        EXPECT_EQ((*w)[6], 0x4e800020u);
    }
    // The image's one call site, in the interrupt dispatch, calls the trampoline directly.
    std::string dis = disassembly_of(VOREL_TEST_ELF, "_ZN5vorel8__do_irqEPNS_7pt_regsE");
    EXPECT_TRUE(std::regex_search(dis, std::regex("\\bbl\\s+0x[0-9a-f]+ <__SCT__ppc_get_irq>"))) << dis;
}

// A patch aimed at a read-only page: the store faults, its exception-table entry resumes the
// routine, and the result is -1.
TEST(patching, raw_patch_instruction_returns_minus_one_on_a_read_only_page)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=patch_fault"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: patch_fault: raw_patch_instruction on a read-only page returned -1\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

// The read-only-after-init area holds the site tables; sealing drops the site pointer of a key
// that lives there and keeps every other key's.
TEST(patching, sealing_the_read_only_after_init_area_drops_its_keys_site_pointers)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=ro_after_init"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, uint32_t> syms = all_symbols(VOREL_TEST_ELF);
    char want[128];
    snprintf(want, sizeof want, "image-test: ro_after_init: area %08x-%08x, sealed key type 3, other key kept\r\n",
             syms["__start_ro_after_init"], syms["__end_ro_after_init"]);
    EXPECT_TRUE(has(r.out, want)) << want << r.out;
    EXPECT_LE(syms["__start_ro_after_init"], syms["__start___jump_table"]);
    EXPECT_LE(syms["__stop_static_call_sites"], syms["__end_ro_after_init"]);
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
}
