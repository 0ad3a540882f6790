// Interrupt delivery in the hosted layer.  The processor's two asynchronous inputs are the
// external interrupt line (a level, driven by the interrupt-controller models) and the
// decrementer.  Pending interrupts are taken only at delivery points: a write of the MSR that
// leaves EE set (enabling interrupts, restoring a saved state with EE), cpu_relax and the
// delays, idle, and hosted_irq_point itself, which tests call where the console would take an
// interrupt between two instructions.  Never from inside a device-register access.
//
// Priority: the external interrupt before the decrementer, as on the 750.  Delivery builds a
// pt_regs (nip = the delivery point, msr = the interrupted MSR, trap 0x500 or 0x900), clears EE
// as the exception entry does, runs the vector's handler and restores the MSR from the block.
#pragma once

#include <asm/ptrace.h>
#include <vorel/types.h>

namespace vorel {

constexpr u32 TRAP_EXTERNAL = 0x500;
constexpr u32 TRAP_DECREMENTER = 0x900;

// The bodies run for each vector.  Until the interrupt entry code exists they are set by the
// test or harness; a vector with no body leaves its interrupt pending.
using hosted_vector_handler_t = void (*)(pt_regs *regs);
extern hosted_vector_handler_t hosted_external_handler;
extern hosted_vector_handler_t hosted_timer_handler;

void hosted_irq_point();
// When set, runs at every delivery point reached with interrupts enabled, before anything is
// taken: a test that raises a line there interrupts the kernel at each such point.
extern void (*hosted_irq_point_hook)();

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
