// Host stacks of tasks (host/stacks.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

// A task's host stack: 128 KiB (the console's tasks have 8 KiB, but host frames, sanitizer
// frames included, are larger) over a guard page.
constexpr u32 HOSTED_TASK_STACK_SIZE = 128 * 1024;

// Maps a stack of size bytes above a guard page, in the task-stack area at the top of the
// kernel window; returns its lowest usable address.
u32 hosted_host_stack_map(u32 size);

// The program's main stack (where the initial task runs), as far as it may grow.
extern u32 hosted_main_stack_lo, hosted_main_stack_hi;
void hosted_find_main_stack();

} // namespace vorel
