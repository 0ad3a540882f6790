// The checked user copies.  A user pointer at or above the user limit is clamped to the limit
// (no user mapping exists between the limit and kernel memory, so the access faults there),
// and a destination range beyond the limit is refused whole.
#include <asm/layout.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

static bool user_range_ok(const void *addr, unsigned long n)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    return n <= user_addr_limit && a <= user_addr_limit - n;
}

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
    auto f = reinterpret_cast<unsigned long>(from);
    if (f >= user_addr_limit)
        from = reinterpret_cast<const void *>(static_cast<unsigned long>(user_addr_limit));
    unsigned long res = __copy_tofrom_user(to, from, n);
    if (res)
        memset(static_cast<u8 *>(to) + (n - res), 0, res);
    return res;
}

unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
    if (!user_range_ok(to, n))
        return n;
    return __copy_tofrom_user(to, from, n);
}

} // namespace vorel
