// Access to user memory and fault-tolerant access to any memory.
//
// The kernel touches user memory only through these routines.  The checked ones either refuse
// a range that does not lie below the user limit or clamp the user pointer to the limit (no
// user-accessible mapping exists between the limit and kernel memory, so an access there
// faults); the raw ones underneath are the processor layer's, and every user load and store in
// them has an exception-table entry: a fault the page-fault handler cannot resolve resumes at
// the entry's fix-up, which works out how much was left, and the routine returns that.
//
// With page faults disabled (a count in the task record) the fault handler only applies
// fix-ups, so the nofault forms never sleep and never bring a page in.
#pragma once

#include <asm/layout.h>
#include <vorel/bug.h>
#include <vorel/compiler.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/types.h>

namespace vorel {

// Whether n bytes at user address addr lie below the user limit (neither passing it nor
// wrapping).
__always_inline bool access_ok(const void *addr, unsigned long n)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    return n <= user_addr_limit && a <= user_addr_limit - n;
}
// A user pointer at or above the limit becomes the limit itself, where an access faults.
__always_inline const void *mask_user_address(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    return a >= user_addr_limit ? reinterpret_cast<const void *>(static_cast<unsigned long>(user_addr_limit)) : addr;
}

// ---- The processor layer's raw routines (no range check) ----------------------------------

// Copies n bytes in either direction; returns the bytes not copied.  After a fault on a load
// every readable byte before the faulting one has been copied.
unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n);
// Several such copies in one call, in order (count at least 1): the result is that of one copy
// of the pieces joined, 0 or the bytes not copied of the faulting piece and of every piece
// after it.  For a few mid-sized pieces whose parts lie apart on both sides.
struct user_copy_piece {
    void *to;
    const void *from;
    unsigned long n;
};
unsigned long __copy_user_pieces(const user_copy_piece *p, unsigned long count);
// Zeroes n bytes of user memory; returns 0, or at least the bytes left uncleared.  A range
// that is not below the user limit is refused whole (n returned, nothing written): system
// calls hand it user pointers directly.
unsigned long __arch_clear_user(void *addr, unsigned long n);
// One naturally aligned user load or store of 1, 2 or 4 bytes (the value in the low bits of
// the word); 0 or -EFAULT.
int __get_user_word(u32 *val, const void *uaddr, unsigned size);
int __put_user_word(u32 val, void *uaddr, unsigned size);
// One load or store of 1, 2 or 4 bytes at any alignment and any address, the other side being
// ordinary kernel memory; 0 or -EFAULT.
int __get_kernel_nofault(void *dst, const void *src, unsigned size);
int __put_kernel_nofault(void *dst, const void *src, unsigned size);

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
// Whether a fault in the current context may only be fixed up: faults disabled or atomic.
__always_inline bool faulthandler_disabled() { return pagefault_disabled() || in_atomic(); }

// ---- Checked copies, clears and strings (lib/usercopy.cpp) ---------------------------------

// n bytes from user memory; what could not be copied is zeroed at the end of to, so the
// destination never keeps stale kernel data.  Returns the bytes not copied.
unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
// n bytes to user memory; a range beyond the user limit copies nothing.  Returns the bytes not
// copied.
unsigned long _copy_to_user(void *to, const void *from, unsigned long n);
// _copy_to_user in the caller's frame, for a hot path's copy of a known size.
__always_inline unsigned long copy_to_user_inline(void *to, const void *from, unsigned long n)
{
    if (unlikely(!access_ok(to, n)))
        return n;
    return __copy_tofrom_user(to, from, n);
}

// The warning of a copy whose kernel buffer is smaller than the count.
void __copy_overflow(int size, unsigned long count);
// The size checks of the copy wrappers: a kernel buffer known to be smaller than the count is
// reported and refused; a count that is negative as an int warns once and is refused.
__always_inline bool check_copy_size(const void *addr, unsigned long bytes, bool is_source)
{
    unsigned long sz = __builtin_object_size(addr, 0);
    if (sz != static_cast<unsigned long>(-1) && sz < bytes) {
        __copy_overflow(int(sz), bytes);
        return false;
    }
    if (WARN_ON_ONCE(bytes > 0x7fffffff))
        return false;
    return true;
}
__always_inline unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    if (!check_copy_size(to, n, false))
        return n;
    return _copy_from_user(to, from, n);
}
__always_inline unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    if (!check_copy_size(from, n, true))
        return n;
    return _copy_to_user(to, from, n);
}
// Zeroes n bytes of user memory; returns the bytes not cleared.
__always_inline unsigned long clear_user(void *to, unsigned long n) { return __arch_clear_user(to, n); }

// 1 when all size bytes at from are zero (also for size 0), 0 when one is not, -EFAULT when
// the range is not below the user limit or a read faults.
int check_zeroed_user(const void *from, size_t size);
// Copies a NUL-terminated string of at most count bytes; its length (the NUL is copied too),
// count when no NUL lies within count bytes (dst is then not terminated), 0 for count <= 0,
// -EFAULT on a fault.
long strncpy_from_user(char *dst, const char *src, long count);
// The length of a user string including its NUL; above count when no NUL lies within count
// bytes; 0 for count <= 0 or on a fault.
long strnlen_user(const char *src, long count);

// ---- Fault-tolerant access (mm/maccess.cpp) ------------------------------------------------

// Whether the kernel's fault-tolerant reads may touch the address: kernel addresses only.
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);
// 0; -ERANGE for a source that is not a kernel address; -EFAULT on a fault.
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
// 0; -EFAULT on a fault.
long copy_to_kernel_nofault(void *dst, const void *src, size_t size);
// Bytes copied including the terminator (a string of count bytes or more is cut to count - 1
// characters); 0 for count <= 0; -ERANGE; -EFAULT.
long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count);
// 0; -EFAULT for a range outside user space or on a fault.
long copy_from_user_nofault(void *dst, const void *src, size_t size);
long copy_to_user_nofault(void *dst, const void *src, size_t size);
// Bytes copied including the terminator (count when the string was cut, dst then ends in a
// zero); 0 for count <= 0; a negative error.
long strncpy_from_user_nofault(char *dst, const void *unsafe_addr, long count);
// As strnlen_user, with page faults disabled.
long strnlen_user_nofault(const void *unsafe_addr, long count);

} // namespace vorel
