// Binary search: halve the range around the pivot at num / 2 until it matches or is empty.
#include <vorel/bsearch.h>

namespace vorel {

void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
    const char *p = static_cast<const char *>(base);
    while (num > 0) {
        const char *pivot = p + (num >> 1) * size;
        int result = cmp(key, pivot);
        if (result == 0)
            return const_cast<char *>(pivot);
        if (result > 0) {
            p = pivot + size;
            num--;
        }
        num >>= 1;
    }
    return nullptr;
}

} // namespace vorel
