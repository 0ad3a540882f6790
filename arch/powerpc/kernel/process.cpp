// The processor side of a task: MSR facility control and the layout of a new task's kernel
// stack.  Built for the console and for the hosted layer alike.
#include <asm/reg.h>
#include <asm/switch_to.h>

namespace vorel {

// Set by "ppc_strict_facility_enable": facilities are switched off in the kernel MSR again as
// soon as the kernel is done with them, instead of staying on.
constinit u8 strict_msr_control = 0;

unsigned long msr_check_and_set(unsigned long bits)
{
    unsigned long oldmsr = mfmsr();
    unsigned long newmsr = oldmsr | bits;
    if (oldmsr != newmsr)
        mtmsr_isync(u32(newmsr));
    return newmsr;
}

void __msr_check_and_clear(unsigned long bits)
{
    unsigned long oldmsr = mfmsr();
    if (oldmsr & bits)
        mtmsr_isync(u32(oldmsr & ~bits));
}

void msr_check_and_clear(unsigned long bits)
{
    if (strict_msr_control)
        __msr_check_and_clear(bits);
}

} // namespace vorel
