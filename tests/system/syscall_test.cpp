// System calls on the console: the test image's syscall routine enters the kernel with sc from
// user mode in wiisim, with the last number of the table, two numbers above it, an unassigned
// number and a call skipped by the emulation work bit (whose exit restores every
// register), and checks every register it gets back (the routine's own checks); this test
// checks what the console printed of each call.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(syscall, user_system_calls_return_enosys_with_the_registers_the_abi_keeps)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=syscall"});
    expect_routines_passed(r, {"syscall"});
    for (const char *c : {"471, the last entry", "472, above the table", "0xffffffff", "17, an unassigned number"})
        EXPECT_TRUE(has(r.out, std::string("image-test: syscall ") + c +
                                   ": r3 0x26, CR0.SO set, block at stack base + 8000\r\n"))
            << c << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "image-test: syscall 20, emulated: r3 0x7cdde6e4, CR0.SO clear, block at stack base + 8000\r\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

// The random stack offset on the console: with the key on, the calls still return as they
// must; a value the option does not take is reported and the calls run as before.
TEST(syscall, the_random_stack_offset_option_on_and_malformed)
{
    result on = run_image(VOREL_TEST_ELF, {"--cmdline", "randomize_kstack_offset=on image_test=syscall"});
    expect_routines_passed(on, {"syscall"});
    EXPECT_FALSE(has(on.out, "Malformed early option")) << on.out;
    result bad = run_image(VOREL_TEST_ELF, {"--cmdline", "randomize_kstack_offset=bogus image_test=syscall"});
    expect_routines_passed(bad, {"syscall"});
    EXPECT_TRUE(has(bad.out, "Malformed early option 'randomize_kstack_offset'\r\n")) << bad.out;
}
