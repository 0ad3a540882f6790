// Fault-tolerant reads: aligned words while they fit, bytes for the rest; the first fault ends
// the copy with -EFAULT.
#include <asm/layout.h>
#include <vorel/errno.h>
#include <vorel/uaccess_nofault.h>

namespace vorel {

static long copy_nofault(void *dst, const void *src, size_t size)
{
    auto *d = static_cast<u8 *>(dst);
    auto *s = static_cast<const u8 *>(src);
    while (size >= 4 && !(reinterpret_cast<unsigned long>(s) & 3)) {
        u32 w;
        if (__get_nofault_u32(&w, s))
            return -EFAULT;
        __builtin_memcpy(d, &w, 4);
        d += 4, s += 4, size -= 4;
    }
    for (; size; d++, s++, size--)
        if (__get_nofault_u8(d, s))
            return -EFAULT;
    return 0;
}

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    if (!copy_from_kernel_nofault_allowed(src, size))
        return -ERANGE;
    return copy_nofault(dst, src, size);
}

long copy_from_user_nofault(void *dst, const void *src, size_t size)
{
    auto a = reinterpret_cast<unsigned long>(src);
    if (a >= user_addr_limit || size > user_addr_limit - a)
        return -EFAULT;
    return copy_nofault(dst, src, size);
}

} // namespace vorel
