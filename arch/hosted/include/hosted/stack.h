// Host stacks of tasks (host/stacks.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

// A task's host stack: 128 KiB (the console's tasks have 8 KiB, but host frames, sanitizer
// frames included, are larger) over a guard page.
constexpr u32 HOSTED_TASK_STACK_SIZE = 128 * 1024;

// Maps a stack of size bytes above a guard page; returns its lowest usable address.
u32 hosted_host_stack_map(u32 size);

} // namespace vorel
