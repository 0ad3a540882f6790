// User-memory access in the hosted build.  User memory is never mapped on the host: these
// primitives walk the current task's page tables in software, one page at a time, with the
// hash-table fast path's permission rules (a load needs present and read, a store also write;
// the walk sets accessed, and dirty for a store).  A miss enters the page-fault path with the
// faulting access's registers; when the fault cannot be resolved the exception-table fix-up
// ends the copy, which returns what it did not do.
//
// Any address below the user limit is a user address.  Kernel-side buffers are kernel
// addresses: RAM, kernel stacks (the layer's task stacks sit in the kernel window) or the
// program's main stack.
#pragma once

#include <vorel/types.h>

namespace vorel {

// The raw copy for both directions (no range check); returns the bytes not copied.
unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n);
// Zeroes user memory; returns the bytes not cleared.
unsigned long __arch_clear_user(void *addr, unsigned long n);
// One naturally aligned user load or store of 1, 2 or 4 bytes; 0 or -EFAULT.
int __get_user_word(u32 *val, const void *uaddr, unsigned size);
int __put_user_word(u32 val, void *uaddr, unsigned size);

} // namespace vorel
