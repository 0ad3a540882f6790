// The hosted kernel booted for a test through its real start-up (start_kernel, see
// hosted/harness.h), and views of the page allocator for tests of its users.
#pragma once

#include <string>

namespace test_kernel {

// Boots once per process with the command line (the early and normal option passes see it);
// returns what start-up printed.  A later call returns the same log and ignores its command
// line.  With late set, also allows every allocation flag, as process 1 does before the
// initcalls (which the hosted start-up does not run, as the console test image does not).
// Every kmalloc cache serves once afterwards, so that the per-CPU sheaves the caches take for
// themselves (from kmalloc too) are in place before a test counts kmalloc blocks.
std::string boot(const char *cmdline = "", bool late = false);
bool booted();

// Pages the page allocator has handed out (after the per-CPU lists are drained).
long pages_in_use();

} // namespace test_kernel
