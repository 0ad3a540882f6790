// Fault-tolerant copies: to or from an address that may not be mapped, without sleeping and
// without an oops.  Page faults are disabled for the duration, so the fault handler does not
// try to bring a page in and a faulting access resumes at its exception-table fix-up, which
// ends the copy with an error.  Kernel-side accesses are the processor layer's nofault loads
// and stores; user-side copies are the user-copy routines.
#include <vorel/errno.h>
#include <vorel/uaccess.h>

namespace vorel {

bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size)
{
    // A range that wraps past the top of the address space would end in user memory.
    auto a = reinterpret_cast<unsigned long>(unsafe_src);
    return a >= user_addr_limit && size <= 0ul - a;
}

namespace {

using nofault_access = int (*)(void *dst, const void *src, unsigned size);

// Pieces of 8 bytes (two words), then 4, 2 and 1, whatever the alignment.
long copy_nofault(void *dst, const void *src, size_t size, nofault_access access)
{
    auto *d = static_cast<u8 *>(dst);
    auto *s = static_cast<const u8 *>(src);
    long ret = 0;
    pagefault_disable();
    static constexpr unsigned pieces[] = {8, 4, 2, 1};
    for (unsigned piece : pieces) {
        unsigned unit = piece == 8 ? 4 : piece;
        while (size >= piece) {
            for (unsigned done = 0; done < piece; done += unit, d += unit, s += unit)
                if (access(d, s, unit)) {
                    ret = -EFAULT;
                    goto out;
                }
            size -= piece;
        }
    }
out:
    pagefault_enable();
    return ret;
}

} // namespace

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    if (!copy_from_kernel_nofault_allowed(src, size))
        return -ERANGE;
    return copy_nofault(dst, src, size, __get_kernel_nofault);
}

long copy_to_kernel_nofault(void *dst, const void *src, size_t size)
{
    return copy_nofault(dst, src, size, __put_kernel_nofault);
}

long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count)
{
    if (count <= 0)
        return 0;
    if (!copy_from_kernel_nofault_allowed(unsafe_addr, size_t(count)))
        return -ERANGE;
    auto *src = static_cast<const char *>(unsafe_addr);
    long n = 0;
    pagefault_disable();
    do {
        if (__get_kernel_nofault(dst + n, src + n, 1)) {
            dst[n] = '\0';
            pagefault_enable();
            return -EFAULT;
        }
        n++;
    } while (dst[n - 1] && n < count);
    dst[n - 1] = '\0';
    pagefault_enable();
    return n;
}

// The raw user copy between dst and src with page faults disabled, after the range check of
// the user side.
static long user_copy_nofault(void *dst, const void *src, size_t size, const void *user_side)
{
    if (!access_ok(user_side, size))
        return -EFAULT;
    pagefault_disable();
    unsigned long left = __copy_tofrom_user(dst, src, size);
    pagefault_enable();
    return left ? -EFAULT : 0;
}

long copy_from_user_nofault(void *dst, const void *src, size_t size) { return user_copy_nofault(dst, src, size, src); }

long copy_to_user_nofault(void *dst, const void *src, size_t size) { return user_copy_nofault(dst, src, size, dst); }

long strncpy_from_user_nofault(char *dst, const void *unsafe_addr, long count)
{
    if (count <= 0)
        return 0;
    pagefault_disable();
    long ret = strncpy_from_user(dst, static_cast<const char *>(unsafe_addr), count);
    pagefault_enable();
    if (ret >= count) {
        ret = count;
        dst[ret - 1] = '\0';
    } else if (ret >= 0) {
        ret++;
    }
    return ret;
}

long strnlen_user_nofault(const void *unsafe_addr, long count)
{
    pagefault_disable();
    long ret = strnlen_user(static_cast<const char *>(unsafe_addr), count);
    pagefault_enable();
    return ret;
}

} // namespace vorel
