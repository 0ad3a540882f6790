// The processor's idle hook and the generic idle loop around it.
#pragma once

namespace vorel {

// Puts the processor into the machine's power-saving state until an interrupt ends it; called
// and returning with interrupts disabled.
void arch_cpu_idle();

void cpu_idle_poll_ctrl(bool enable);
void do_idle();
void default_idle_call();
[[noreturn]] void cpu_startup_entry(int state);

} // namespace vorel
