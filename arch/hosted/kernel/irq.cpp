// Delivery of the external and decrementer interrupts at the hosted layer's delivery points
// (see hosted/irq.h): the entry glue of the 0x500 and 0x900 vectors.  One processor: a delivery
// runs on the current stack, with EE clear, calls the vector's handler (do_IRQ or
// timer_interrupt) and then the exit preparation of interrupt_return, and a handler that
// enables interrupts may take a nested one, as on the console.
#include <asm/reg.h>
#include <hosted/clock.h>
#include <hosted/cpu.h>
#include <hosted/irq.h>
#include <hosted/print.h>
#include <asm/hardirq.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <vorel/irq_work.h>

namespace vorel {

constinit hosted_irq_stats hosted_irq_count{};
void (*hosted_irq_point_hook)() = nullptr;

namespace {

// The MSR bits an exception entry clears (ME and IP are kept).
constexpr u32 MSR_ENTRY_CLEAR = MSR_EE | MSR_PR | MSR_FP | MSR_FE0 | MSR_FE1 | MSR_SE | MSR_BE |
                                MSR_IR | MSR_DR | MSR_RI | MSR_POW;

// A level line that its handler never lowers would be taken forever; so would a decrementer a
// handler re-arms with 0 while time stands still.  Either is a fault of the code under test.
constexpr unsigned STORM_LIMIT = 100000;
constinit unsigned storm_count = 0;
constinit u64 storm_time = ~0ull;

void take(u32 trap, unsigned long nip, unsigned long sp)
{
    u64 now = hosted_clock_now();
    if (now != storm_time) {
        storm_time = now;
        storm_count = 0;
    }
    if (++storm_count > STORM_LIMIT)
        hosted_fatal(trap == TRAP_EXTERNAL
                         ? "interrupt storm: the external interrupt stays asserted after its handler"
                         : "interrupt storm: the decrementer fires again without time passing");

    u32 msr = hosted_cpu.msr;
    pt_regs regs{};
    regs.gpr[1] = sp;
    regs.nip = nip;
    regs.msr = msr;
    regs.trap = trap;
    hosted_cpu.spr[SPRN_SRR0] = nip;
    hosted_cpu.spr[SPRN_SRR1] = msr;
    hosted_cpu.msr = (msr & ~MSR_ENTRY_CLEAR) | MSR_KERNEL; // the handler runs with MSR_KERNEL
    if (trap == TRAP_DECREMENTER) {
        hosted_dec_clear(); // taking the exception consumes the latched event
        hosted_irq_count.decrementer++;
        timer_interrupt(&regs);
    } else {
        hosted_irq_count.external++;
        do_IRQ(&regs);
    }
    // interrupt_return: the exit preparation (its result, the reload request or the emulated
    // stack store, has nothing to act on here: no register of the host context was saved in
    // the block), then the MSR comes back from the (possibly edited) block.
    if (regs.msr & MSR_PR)
        interrupt_exit_user_prepare(&regs);
    else
        interrupt_exit_kernel_prepare(&regs);
    hosted_cpu.msr = u32(regs.msr);
}

} // namespace

// The hosted kernel runs handlers on the current host stack: a switch to an interrupt stack is
// a plain call (counted, so tests see that the switch was asked for).
constinit unsigned long hosted_stack_switches = 0;

extern "C" void call_on_stack(void *arg, void (*fn)(void *), unsigned long)
{
    hosted_stack_switches++;
    fn(arg);
}

void hosted_entry_reset()
{
    irq_stat = {};
    hosted_stack_switches = 0;
    decrementers.event_handler = nullptr;
    next_tb = ~0ull;
    if (static_call_initialized)
        static_call_update(ppc_get_irq, ppc_no_irq);
}

void hosted_irq_point()
{
    unsigned long nip = reinterpret_cast<unsigned long>(__builtin_return_address(0));
    unsigned long sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    if ((hosted_cpu.msr & MSR_EE) && hosted_irq_point_hook)
        hosted_irq_point_hook();
    for (;;) {
        if (!(hosted_cpu.msr & MSR_EE))
            return;
        if (hosted_external_level())
            take(TRAP_EXTERNAL, nip, sp);
        else if (hosted_dec_pending())
            take(TRAP_DECREMENTER, nip, sp);
        else
            return;
    }
}

static bool interrupt_pending() { return hosted_external_level() || hosted_dec_pending(); }

void hosted_wait_for_interrupt()
{
    while (!interrupt_pending()) {
        u64 next = hosted_clock_next_due();
        if (next == ~0ull)
            hosted_quiescent();
        hosted_clock_advance(next - hosted_clock_now());
    }
    hosted_irq_point();
}

void hosted_cpu_relax()
{
    hosted_clock_advance(HOSTED_POLL_QUANTUM);
    hosted_irq_point();
}

// The delay itself advances virtual time by exactly the ticks asked (udelay is the kernel's).
void __delay(unsigned long ticks)
{
    hosted_clock_advance(ticks);
    hosted_irq_point();
}


} // namespace vorel
