// Exceptions on the console, as the test image's routines run them in wiisim: entries that
// return with every register as it was (also under the MMU stress modes, on a task stack
// mapped page by page), the hash-table fast path, exception-table fix-ups, a warning in real
// mode, and the reports of the faults that end the boot task: a kernel stack overflow, a
// kernel NULL read and a user segmentation fault.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

namespace {

std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

const char *const entry_names[] = {
    "hash miss from user",    "hash miss from the kernel", "page fault from user", "page fault from the kernel",
    "0x500 from user",        "0x500 from the kernel",     "0x900 from user",      "0x900 from the kernel",
    "kernel warning",         "user trap",
};

void expect_entries_ok(const result &r, bool controls)
{
    for (const char *n : entry_names)
        EXPECT_TRUE(has(r.out, std::string("image-test: entry: ") + n + ": ok\r\n")) << n << "\n" << r.out;
    EXPECT_EQ(has(r.out, "image-test: entry: no exception, user: ok\r\n"), controls) << r.out;
    EXPECT_EQ(has(r.out, "image-test: entry: no exception, kernel: ok\r\n"), controls) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

// The text of the last oops, from its first line.
std::string last_oops(const std::string &out)
{
    size_t at = out.rfind("Oops: ");
    return at == std::string::npos ? std::string() : out.substr(at);
}

} // namespace

TEST(exceptions, entries_return_every_register_from_user_mode_and_the_kernel)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=entries,entries_mapped_stack"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_entries_ok(r, true);
    EXPECT_TRUE(has(r.out, "image-test: task stack mapped page by page at ")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 2 passed, 0 failed\r\n")) << r.out;
    // The kernel warning of the table is reported with its site and the trap's registers.
    EXPECT_TRUE(has(r.out, "WARNING: tests/image/user_code.S:")) << r.out;
    EXPECT_TRUE(has(r.out, "TRAP: 0700")) << r.out;
}

// Every page-table search misses once first: the stores of an entry's frame to a page-mapped
// task stack take hash misses with translation on and RI off, and so do the reloads of the
// return; the handlers still see the interrupted state.
TEST(exceptions, entries_survive_a_miss_on_every_stack_access_under_the_stress_modes)
{
    // Every search misses first, and RAM above the block translations is page-mapped: a larger
    // instruction budget.
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=entries_stress", "--stress-tlb", "--stress-htab-miss", "1",
                                          "--max-instructions", "300000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "stress modes --stress-tlb --stress-htab-miss 1")) << r.err;
    expect_entries_ok(r, false);
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
}

TEST(exceptions, hash_page_loads_entries_by_the_pte_and_replaces_in_turn)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=hash_page"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: hash_page: ok\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    // The refused kernel fetch and the user loads of kernel addresses end in the fault
    // handler, which the routine claims: no oops, no signal.
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "segfault")) << r.out;
}

TEST(exceptions, fix_ups_resume_a_real_mode_warning_is_found_and_registers_are_saved)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=fixups,save_regs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: fixups: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: save_regs: ok\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    // The warning's registers show the trap as taken: a physical nip, translation off.
    size_t warn = r.out.find("WARNING: tests/image/user_code.S:");
    ASSERT_NE(warn, std::string::npos) << r.out;
    size_t nip = r.out.find("NIP:  ", warn);
    ASSERT_NE(nip, std::string::npos) << r.out;
    EXPECT_LT(std::stoul(r.out.substr(nip + 6, 8), nullptr, 16), 0x01800000ul) << "a physical address in MEM1";
    EXPECT_TRUE(has(r.out.substr(warn), "MSR:  00021002 <ME,RI>")) << r.out;
}

TEST(exceptions, a_frame_below_the_kernel_stack_reports_from_the_emergency_stack)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=stack_overflow"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("image-test: emergency stack ([0-9a-f]{8})-([0-9a-f]{8})\r\n")))
        << r.out;
    uint32_t base = uint32_t(std::stoul(m[1].str(), nullptr, 16));
    std::string oops = last_oops(r.out);
    EXPECT_TRUE(has(oops, "Oops: Kernel stack overflow, sig: 11 [#1]\r\n")) << r.out;
    EXPECT_TRUE(has(oops, "BE PAGE_SIZE=4K MMU=Hash  wii\r\n")) << oops; // the machine record's name
    // Trap 0, the register block at the emergency stack's top frame.
    EXPECT_TRUE(has(oops, "REGS: " + hex8(base + 8192 - 192 + 16) + " TRAP: 0000")) << oops;
    // Still on the emergency stack while the oops waits before ending the task.
    ASSERT_FALSE(r.dump["r1"].empty()) << r.err;
    uint32_t r1 = r.dump["r1"][0];
    EXPECT_TRUE(r1 >= base && r1 < base + 8192) << std::hex << r1;
}

TEST(exceptions, a_kernel_null_read_prints_its_bug_line_code_and_a_bounded_trace)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=null_read"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("image-test: read at ([0-9a-f]{8}) with the looping frame ([0-9a-f]{8})\r\n")))
        << r.out;
    std::string code = m[1].str(), frame = m[2].str();
    EXPECT_TRUE(has(r.out, "BUG: Kernel NULL pointer dereference on read at 0x00000010\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Faulting instruction address: 0x" + code + "\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Thread overran stack, or stack corrupted")) << r.out;
    std::string oops = last_oops(r.out);
    EXPECT_TRUE(has(oops, "Oops: Kernel access of bad area, sig: 11 [#1]\r\n")) << r.out;
    EXPECT_TRUE(has(oops, "DAR: 00000010 DSISR: 40000000")) << oops;
    // Twelve words before nip are in the unmapped page; nip's word is marked.
    std::string words;
    for (int i = 0; i < 12; i++)
        words += "XXXXXXXX ";
    EXPECT_TRUE(has(oops, "Code: " + words + "<80600010> 7fe00008 00000000 00000000 \r\n")) << oops;
    // The back chain loops: the walk stops after 64 frames.
    size_t trace = oops.find("Call Trace:\r\n"), end = oops.find("Code: ");
    ASSERT_NE(trace, std::string::npos);
    std::string t = oops.substr(trace, end - trace);
    size_t frames = 0;
    for (size_t p = t.find("[" + frame + "] "); p != std::string::npos; p = t.find("[" + frame + "] ", p + 1))
        frames++;
    EXPECT_EQ(frames, 64u) << t;
}

TEST(exceptions, an_unhandled_user_fault_is_logged_and_ends_the_task)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=user_segfault"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("image-test: user load of 0x5000 at ([0-9a-f]{8})\r\n"))) << r.out;
    std::string nip = m[1].str();
    while (nip.size() > 1 && nip[0] == '0')
        nip.erase(0, 1);
    // The boot task's name, its pid, the signal, the address, nip, lr and the code.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\] swapper(/0)?\\[0\\]: segfault \\(11\\) at 5000 nip " + nip + " lr 0 code 1\r\n")))
        << r.out;
    // The user code around nip, nip's word (lwz r4,0(r3)) marked.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\[0\\]: code: ([0-9a-f]{8} ){8}\r\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\[0\\]: code: ([0-9a-f]{8} ){4}<80830000> ([0-9a-f]{8} ){3}\r\n")))
        << r.out;
    // The signal's default action ends the task; the boot task may not end.
    EXPECT_TRUE(has(r.out, "Kernel panic - not syncing: Attempted to kill the idle task!\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

// Handlers that leave a state the return cannot restore end in the oops, never in a hang.
TEST(exceptions, a_state_without_ri_or_a_user_state_without_ee_is_never_returned_to)
{
    result k = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=unrecoverable"});
    EXPECT_TRUE(std::regex_search(k.out, std::regex("Unrecoverable exception 300 at [0-9a-f]+ \\(msr=1030\\)\r\n"))) << k.out;
    EXPECT_TRUE(has(last_oops(k.out), "Oops: Unrecoverable exception, sig: 6 [#1]\r\n")) << k.out;
    result u = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=user_return_without_ee"});
    EXPECT_TRUE(has(u.out, "kernel BUG at arch/powerpc/kernel/interrupt.cpp:")) << u.out;
    EXPECT_TRUE(has(last_oops(u.out), "Oops: Exception in kernel mode, sig: 5 [#1]\r\n")) << u.out;
}

// The benchmark routine of make bench runs (its figures are not checked).
TEST(exceptions, the_entry_benchmark_runs)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=bench_entry"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: bench_entry: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "bench: hash miss")) << r.out;
    EXPECT_TRUE(has(r.out, "bench: 0x500 round trip")) << r.out;
}
