// Panic ownership: the processor that panics owns the panic for the rest of the run.
#pragma once

#include <vorel/atomic.h>

namespace vorel {

constexpr int PANIC_CPU_INVALID = -1;
extern atomic_t panic_cpu;

bool panic_try_start();
void panic_reset();
bool panic_in_progress();
bool panic_on_this_cpu();
bool panic_on_other_cpu();

} // namespace vorel
