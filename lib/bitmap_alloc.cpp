// Bitmaps from the general allocator: whole 32-bit words.  Apart from lib/bitmap.cpp so that
// only the users of these pull kmalloc into a link.
#include <vorel/bitmap.h>
#include <vorel/err.h>
#include <vorel/slab.h>

namespace vorel {

unsigned long *bitmap_alloc(unsigned nbits, gfp_t flags)
{
    return static_cast<unsigned long *>(kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags));
}

unsigned long *bitmap_zalloc(unsigned nbits, gfp_t flags) { return bitmap_alloc(nbits, flags | __GFP_ZERO); }

// One memory node on this machine: the node forms are the plain ones.
unsigned long *bitmap_alloc_node(unsigned nbits, gfp_t flags, int) { return bitmap_alloc(nbits, flags); }
unsigned long *bitmap_zalloc_node(unsigned nbits, gfp_t flags, int) { return bitmap_zalloc(nbits, flags); }

void bitmap_free(const unsigned long *map) { kfree(map); }

int bitmap_parse_user(const char *ubuf, unsigned ulen, unsigned long *map, int nbits)
{
    char *buf = static_cast<char *>(memdup_user_nul(ubuf, ulen));
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    int ret = bitmap_parse(buf, ~0U, map, nbits);
    kfree(buf);
    return ret;
}

int bitmap_parselist_user(const char *ubuf, unsigned ulen, unsigned long *map, int nbits)
{
    char *buf = static_cast<char *>(memdup_user_nul(ubuf, ulen));
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    int ret = bitmap_parselist(buf, map, nbits);
    kfree(buf);
    return ret;
}

} // namespace vorel
