// The generic machine-check report: the cause as SRR1's reason bits give it.
#include <asm/ptrace.h>
#include <asm/cputable.h>
#include <vorel/printk.h>

namespace vorel {

int machine_check_generic(pt_regs *regs)
{
    unsigned long reason = regs->msr;
    printk(KERN_ERR "Machine check in kernel mode.\n");
    printk(KERN_ERR "Caused by (from SRR1=%lx): ", reason);
    switch (reason & 0x601f0000) {
    case 0x00100000:
        pr_cont("L2 data cache parity error\n");
        break;
    case 0x00080000:
        pr_cont("Machine check signal\n");
        break;
    case 0x00040000:
    case 0x00140000:
        pr_cont("Transfer error ack signal\n");
        break;
    case 0x00020000:
        pr_cont("Data parity error signal\n");
        break;
    case 0x00010000:
        pr_cont("Address parity error signal\n");
        break;
    case 0x20000000:
        pr_cont("L1 Data Cache error\n");
        break;
    case 0x40000000:
        pr_cont("L1 Instruction Cache error\n");
        break;
    default:
        pr_cont("Unknown values in msr\n");
    }
    return 0;
}

} // namespace vorel
