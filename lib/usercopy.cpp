// The checked user copies over the processor layer's raw routines.  A source at or above the
// user limit is clamped to the limit (no user mapping exists between the limit and kernel
// memory, so the copy faults there at once), and a destination range beyond the limit is
// refused whole.  What a copy from user memory could not read is zeroed in the destination.
#include <vorel/errno.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
    unsigned long res = __copy_tofrom_user(to, mask_user_address(from), n);
    if (res)
        memset(static_cast<u8 *>(to) + (n - res), 0, res);
    return res;
}

unsigned long _copy_to_user(void *to, const void *from, unsigned long n) { return copy_to_user_inline(to, from, n); }

void __copy_overflow(int size, unsigned long count)
{
    WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}

// A word whose first n bytes in memory order are all ones and the rest zero (n at most 4).
static u32 leading_bytes(unsigned n)
{
    u8 b[4] = {};
    for (unsigned i = 0; i < n; i++)
        b[i] = 0xff;
    u32 m;
    memcpy(&m, b, 4);
    return m;
}

int check_zeroed_user(const void *from, size_t size)
{
    if (!size)
        return 1;
    auto addr = reinterpret_cast<unsigned long>(from);
    unsigned head = addr & 3;
    if (size > user_addr_limit)
        return -EFAULT;
    addr -= head;
    size += head;
    if (!access_ok(reinterpret_cast<const void *>(addr), size))
        return -EFAULT;
    u32 w;
    if (__get_user_word(&w, reinterpret_cast<const void *>(addr), 4))
        return -EFAULT;
    w &= ~leading_bytes(head);
    while (size > 4) {
        if (w)
            return 0;
        addr += 4;
        size -= 4;
        if (__get_user_word(&w, reinterpret_cast<const void *>(addr), 4))
            return -EFAULT;
    }
    if (size < 4)
        w &= leading_bytes(unsigned(size));
    return w == 0;
}

} // namespace vorel
