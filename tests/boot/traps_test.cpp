// The generic machine-check report: the cause named from SRR1's reason bits (saved in the
// register block's msr), and the result that the check was not recovered.
#include <tests/shared/printk_capture.h>
#include <asm/cputable.h>
#include <asm/ptrace.h>

using namespace vorel;

TEST(machine_check, names_the_cause_from_srr1)
{
    struct {
        unsigned long srr1;
        const char *cause;
    } cases[] = {
        {0x00100000, "L2 data cache parity error"},  {0x00080000, "Machine check signal"},
        {0x00040000, "Transfer error ack signal"},   {0x00140000, "Transfer error ack signal"},
        {0x00020000, "Data parity error signal"},    {0x00010000, "Address parity error signal"},
        {0x20000000, "L1 Data Cache error"},         {0x40000000, "L1 Instruction Cache error"},
        {0x00030000, "Unknown values in msr"},       {0x80009032, "Unknown values in msr"},
        {0x9f109032, "L2 data cache parity error"}, // bits outside the mask do not count
    };
    for (auto &c : cases) {
        pt_regs regs = {};
        regs.msr = c.srr1;
        test_log::clear();
        EXPECT_EQ(machine_check_generic(&regs), 0);
        char want[200];
        snprintf(want, sizeof want, "Machine check in kernel mode.\nCaused by (from SRR1=%lx): %s\n", c.srr1, c.cause);
        EXPECT_EQ(test_log::plain(), want);
    }
}
