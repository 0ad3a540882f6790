// The processor's idle hook and the generic idle loop around it.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Puts the processor into the machine's power-saving state until an interrupt ends it; called
// and returning with interrupts disabled.
void arch_cpu_idle();

void cpu_idle_poll_ctrl(bool enable);
void do_idle();
void default_idle_call();
[[noreturn]] void cpu_startup_entry(int state);
// What a CPU taken down runs: it never returns.
[[noreturn]] void arch_cpu_idle_dead();
// Whether pc lies in the idle text (the code that waits while the CPU is idle).
bool cpu_in_idle(unsigned long pc);
// Forced idle from a bound real-time kernel thread: the idle loop for duration_ns.
void play_idle_precise(u64 duration_ns, u64 latency_ns);

} // namespace vorel
