// The checksumming copies from and to user memory.  The user range is checked against the user
// limit first; the copy goes through the raw user copy, whose exception-table fix-ups end it at
// a fault, and the sum is taken over the kernel side of the copy, placed as the copy places it.
// The result is what the checksumming copy gives for the same bytes and destination, or 0 when
// the range is refused or the copy faulted.
#include <vorel/checksum.h>
#include <vorel/uaccess.h>

namespace vorel {

wsum csum_and_copy_from_user(const void *src, void *dst, int len)
{
    unsigned long n = len > 0 ? unsigned(len) : 0;
    if (!access_ok(src, n) || __copy_tofrom_user(dst, src, n))
        return 0;
    return csum_partial_copy_sum(dst, dst, len);
}

wsum csum_and_copy_to_user(const void *src, void *dst, int len)
{
    unsigned long n = len > 0 ? unsigned(len) : 0;
    if (!access_ok(dst, n))
        return 0;
    wsum sum = csum_partial_copy_sum(src, dst, len);
    if (__copy_tofrom_user(dst, src, n))
        return 0;
    return sum;
}

} // namespace vorel
