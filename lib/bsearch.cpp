// Binary search over a sorted array: halve the range around its middle element.
#include <vorel/bitmap.h>

namespace vorel {

void *bsearch(const void *key, const void *base, size_t num, size_t size, int (*cmp)(const void *key, const void *elt))
{
    auto *p = static_cast<const char *>(base);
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
