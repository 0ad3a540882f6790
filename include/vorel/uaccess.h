// Copies between kernel and user memory with the user range checked (lib/usercopy.cpp); the
// processor layer's raw copy (__copy_tofrom_user) does the access.
#pragma once

#include <vorel/compiler.h>
#include <vorel/sched.h>
#include <vorel/types.h>

namespace vorel {

// The raw copy for both directions, no range check; returns the bytes not copied.
unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n);

// n bytes from user memory; what could not be copied is zeroed at the end of to.  Returns the
// bytes not copied.
unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
// n bytes to user memory; a range beyond the user limit copies nothing.  Returns the bytes not
// copied.
unsigned long _copy_to_user(void *to, const void *from, unsigned long n);
inline unsigned long copy_from_user(void *to, const void *from, unsigned long n) { return _copy_from_user(to, from, n); }
inline unsigned long copy_to_user(void *to, const void *from, unsigned long n) { return _copy_to_user(to, from, n); }

// ---- Page-fault disabling ------------------------------------------------------------------

__always_inline void pagefault_disable()
{
    current->pagefault_disabled++;
    barrier();
}
__always_inline void pagefault_enable()
{
    barrier();
    current->pagefault_disabled--;
}
__always_inline bool pagefault_disabled() { return current->pagefault_disabled != 0; }

} // namespace vorel
