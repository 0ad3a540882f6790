// Host-side set-up of the kernel window (host/ only).
#pragma once

#include <vorel/types.h>

namespace vorel {

// Creates RAM and reserves the window [PAGE_OFFSET, window_top).
void hosted_memory_init(u32 window_top);
u32 hosted_window_top();

// The top of the window holds the host stacks of tasks, so that kernel stacks have kernel
// addresses as on the console (where they are vmalloc'd): 128 stacks with their guard pages.
constexpr u32 HOSTED_STACK_SLOTS = 128;
constexpr u32 HOSTED_STACK_SLOT_SIZE = 128 * 1024 + 4096;
constexpr u32 HOSTED_STACK_AREA_SIZE = HOSTED_STACK_SLOTS * HOSTED_STACK_SLOT_SIZE;
u32 hosted_stack_area_lo();

// A guard page below a task's host stack: an access there is a stack overflow.
void hosted_guard_register(u32 lo, u32 hi);
void hosted_guard_unregister(u32 lo);
// Installs the fault diagnostics (an alternate signal stack and SIGSEGV/SIGBUS handlers).
void hosted_fault_diagnostics_init();

} // namespace vorel
