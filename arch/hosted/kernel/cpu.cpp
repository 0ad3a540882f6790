// The processor model of the hosted layer: the register file and the special-purpose registers
// that behave rather than store.  The time base and the decrementer come from the virtual
// clock; the processor version register reads the 750CL's value; the registers the 750CL
// does not have (or that this kernel keeps switched off) stop the test with a diagnostic, as
// the console would raise an illegal-instruction trap for them.
#include <asm/reg.h>
#include <hosted/clock.h>
#include <vorel/compiler.h>
#include <hosted/cpu.h>
#include <hosted/irq.h>
#include <hosted/print.h>

namespace vorel {

constinit hosted_cpu_state hosted_cpu{};

namespace {

bool spr_in(u32 spr, u32 lo, u32 hi) { return spr >= lo && spr <= hi; }

// The registers of the 750CL that the model gives: the user-level ones, the supervisor ones
// platform code uses, the BATs, the GQRs and the implementation registers.
bool spr_implemented(u32 spr)
{
    switch (spr) {
    case SPRN_XER: case SPRN_LR: case SPRN_CTR: case SPRN_DSISR: case SPRN_DAR: case SPRN_DEC:
    case SPRN_SDR1: case SPRN_SRR0: case SPRN_SRR1: case SPRN_TBRL: case SPRN_TBRU:
    case SPRN_TBWL: case SPRN_TBWU: case SPRN_PVR: case 282 /* EAR */:
    case SPRN_HID0: case SPRN_IABR: case SPRN_HID4: case SPRN_DABR: case SPRN_L2CR:
    case SPRN_ICTC: case SPRN_THRM1: case SPRN_THRM2: case SPRN_THRM3:
        return true;
    }
    return spr_in(spr, SPRN_SPRG0, SPRN_SPRG3) || spr_in(spr, SPRN_IBAT0U, SPRN_DBAT0U + 7) ||
           spr_in(spr, SPRN_IBAT4U, SPRN_DBAT4U + 7) || spr_in(spr, SPRN_GQR0, SPRN_DMAL) ||
           spr_in(spr, SPRN_UMMCR0, 943) || spr_in(spr, SPRN_MMCR0, SPRN_PMC4);
}

bool spr_read_only(u32 spr) { return spr == SPRN_PVR || spr == SPRN_TBRL || spr == SPRN_TBRU; }
bool spr_write_only(u32 spr) { return spr == SPRN_TBWL || spr == SPRN_TBWU; }

[[noreturn]] void bad_spr(const char *op, u32 spr)
{
    hosted_puts("hosted: ");
    hosted_puts(op);
    hosted_puts(" of SPR ");
    hosted_putdec(spr);
    hosted_fatal_tail(", which the 750CL does not provide for this access: illegal instruction");
}

} // namespace

u32 hosted_mfspr(u32 spr)
{
    if (!spr_implemented(spr) || spr_write_only(spr))
        bad_spr("mfspr", spr);
    switch (spr) {
    case SPRN_TBRL:
        return u32(hosted_tb_read());
    case SPRN_TBRU:
        return u32(hosted_tb_read() >> 32);
    case SPRN_DEC:
        return hosted_dec_read();
    case SPRN_PVR:
        return HOSTED_PVR;
    }
    return READ_ONCE(hosted_cpu.spr[spr]);
}

void hosted_mtspr(u32 spr, u32 v)
{
    if (!spr_implemented(spr) || spr_read_only(spr))
        bad_spr("mtspr", spr);
    switch (spr) {
    case SPRN_TBWL:
        hosted_tb_write_lower(v);
        return;
    case SPRN_TBWU:
        hosted_tb_write_upper(v);
        return;
    case SPRN_DEC:
        hosted_dec_write(v);
        return;
    }
    WRITE_ONCE(hosted_cpu.spr[spr], v);
}

void (*hosted_tb_read_hook)() = nullptr;
void (*hosted_cache_hook)(hosted_cache_op, unsigned long) = nullptr;

u64 hosted_get_tb()
{
    if (hosted_tb_read_hook)
        hosted_tb_read_hook();
    return hosted_tb_read();
}

void hosted_mtmsr(u32 v)
{
    WRITE_ONCE(hosted_cpu.msr, v);
    // MSR[POW] with interrupts on and a power-saving mode chosen in HID0 halts until an
    // interrupt; the bit itself does not stay set.
    if ((v & (MSR_POW | MSR_EE)) == (MSR_POW | MSR_EE) &&
        (hosted_cpu.spr[SPRN_HID0] & (HID0_DOZE | HID0_NAP | HID0_SLEEP))) {
        WRITE_ONCE(hosted_cpu.msr, v & ~MSR_POW);
        hosted_wait_for_interrupt();
    }
    if (v & MSR_EE)
        hosted_irq_point();
}

void hosted_cpu_reset()
{
    hosted_cpu = hosted_cpu_state{};
    hosted_cpu.msr = MSR_KERNEL;
}

} // namespace vorel
