// User-memory access in the hosted build.  User memory is never mapped on the host: these
// primitives walk the current task's page tables in software, one page at a time, with the
// hash-table fast path's permission rules (a load needs present and read, a store also write;
// the walk sets accessed, and dirty for a store).  A miss enters the page-fault path with the
// faulting access's registers; when the fault cannot be resolved the exception-table fix-up
// ends the copy, which returns what it did not do.
//
// Any address below the user limit is a user address; from the limit up to the kernel window
// (where a clamped user pointer points, and the module area) the kernel's translation is
// walked, so that those accesses fault unless something maps them.  Kernel-side buffers are
// kernel-window addresses: RAM, kernel stacks (the layer's task stacks sit in the kernel
// window) or the program's main stack.  The nofault accesses reach only mapped RAM there.
#pragma once

// The raw routines are declared with the checked ones.
#include <vorel/uaccess.h>
