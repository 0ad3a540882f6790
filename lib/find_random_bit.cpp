// A uniformly chosen set bit of a bitmap.  Apart from the other searches so that only its
// users pull in the random generator.
#include <vorel/bitmap.h>
#include <vorel/random.h>

namespace vorel {

unsigned long find_random_bit(const unsigned long *map, unsigned long size)
{
    unsigned long w = __bitmap_weight(map, unsigned(size));
    if (!w)
        return size;
    if (w == 1)
        return _find_first_bit(map, size);
    return __find_nth_bit(map, size, __get_random_u32_below(u32(w)));
}

} // namespace vorel
