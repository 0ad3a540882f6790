// The wake-up step of the idle routine.
#include <asm/cputable.h>
#include <asm/idle.h>
#include <asm/ptrace.h>

using namespace vorel;

TEST(power_save_ppc32_restore, returns_to_the_idle_callers_caller)
{
    identify_cpu(0, 0x00087102);
    pt_regs regs{};
    regs.nip = 0xc0001234;
    regs.link = 0xc0005678;
    // The exception entry tail-calls it and hands its result to the handler as the block.
    EXPECT_EQ(power_save_ppc32_restore(&regs), &regs);
    EXPECT_EQ(regs.nip, 0xc0005678u);
}
