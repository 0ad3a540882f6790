// Interrupt delivery in the hosted layer.  The processor's two asynchronous inputs are the
// external interrupt line (a level, driven by the interrupt-controller models) and the
// decrementer.  Pending interrupts are taken only at delivery points: a write of the MSR that
// leaves EE set (enabling interrupts, restoring a saved state with EE), cpu_relax and the
// delays, idle, and hosted_irq_point itself, which tests call where the console would take an
// interrupt between two instructions.  Never from inside a device-register access.
//
// Priority: the external interrupt before the decrementer, as on the 750.  Delivery builds a
// pt_regs (nip = the delivery point, msr = the interrupted MSR, trap 0x500 or 0x900), clears EE
// as the exception entry does, runs the vector's handler (do_IRQ, timer_interrupt) and the exit
// preparation, and restores the MSR from the block.  Tests reach the handlers' work through the
// kernel's own hooks: a get_irq target and interrupt descriptors, the decrementer's clock-event
// device.
#pragma once

#include <asm/ptrace.h>
#include <hosted/cpu.h>
#include <vorel/types.h>

namespace vorel {

constexpr u32 TRAP_EXTERNAL = 0x500;
constexpr u32 TRAP_DECREMENTER = 0x900;

void hosted_irq_point();

// Switches to an interrupt stack asked for since the last reset (the hosted layer calls the
// function on the current stack).
extern unsigned long hosted_stack_switches;

// Back to no interrupt source: no get_irq target, no clock-event handler, counters zero.
void hosted_entry_reset();

// Idle: when nothing is pending, advance the clock to the next event until an interrupt is
// pending (delivering it if EE is set).  With no event left the system is quiescent, which
// hosted_quiescent reports.
void hosted_wait_for_interrupt();

// The level of the processor's external interrupt input (host side, host/irqline.cpp).
bool hosted_external_level();
void hosted_set_external_level(bool level);

// How many interrupts each vector has taken since the last reset (for tests and reports).
struct hosted_irq_stats {
    unsigned long external;
    unsigned long decrementer;
};
extern hosted_irq_stats hosted_irq_count;

[[noreturn]] void hosted_quiescent();

} // namespace vorel
