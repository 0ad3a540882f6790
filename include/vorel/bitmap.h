// Bitmaps: arrays of 32-bit words in which bit n lives in word n / 32 at value 1 << (n % 32).
// Bits at or above nbits in the last word are tail bits.  Operations that return a value
// (equality, subset, intersection, weights, searches) ignore them; operations that write may
// leave them as the inputs give them, except the last word of __bitmap_and and
// __bitmap_andnot, which is stored masked.  Searches return the bit found, or size for none.
// The _le searches work on little-endian bitmaps: bit n in byte n / 8 at bit n % 8.
#pragma once

#include <vorel/bitops.h>
#include <vorel/string.h>
#include <vorel/types.h>

namespace vorel {

// The bits at and above start of its word, and the valid bits of the last word of nbits.
constexpr unsigned long BITMAP_FIRST_WORD_MASK(unsigned start) { return ~0UL << (start % BITS_PER_LONG); }
constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned nbits) { return ~0UL >> (-nbits % BITS_PER_LONG); }

#define DECLARE_BITMAP(name, bits) unsigned long name[::vorel::BITS_TO_LONGS(bits)]

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned nbits);
bool __bitmap_or_equal(const unsigned long *a, const unsigned long *b, const unsigned long *c, unsigned nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned nbits);
bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits);
bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits);
void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *nw,
                      const unsigned long *mask, unsigned nbits);
bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned nbits);
bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned nbits);
void __bitmap_set(unsigned long *map, unsigned start, int len);
void __bitmap_clear(unsigned long *map, unsigned start, int len);
unsigned __bitmap_weight(const unsigned long *map, unsigned nbits);
unsigned __bitmap_weight_and(const unsigned long *a, const unsigned long *b, unsigned nbits);
unsigned __bitmap_weight_andnot(const unsigned long *a, const unsigned long *b, unsigned nbits);
unsigned __bitmap_weighted_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits);
unsigned __bitmap_weighted_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned shift, unsigned nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned shift, unsigned nbits);
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned first, unsigned cut, unsigned nbits);
void bitmap_from_arr64(unsigned long *map, const u64 *arr, unsigned nbits);
void bitmap_to_arr64(u64 *arr, const unsigned long *map, unsigned nbits);
int bitmap_pos_to_ord(const unsigned long *map, unsigned pos, unsigned nbits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *nw, unsigned nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *nw, int bits);
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned nr, unsigned long align_mask, unsigned long align_offset);
inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size, unsigned long start,
                                                unsigned nr, unsigned long align_mask)
{
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}
size_t memweight(const void *ptr, size_t bytes);

// Text forms: the hexadecimal mask ("%*pb") and the range list ("%*pbl").
int bitmap_parse(const char *buf, unsigned buflen, unsigned long *map, int nbits);
int bitmap_parselist(const char *buf, unsigned long *map, int nbits);
int bitmap_parse_user(const char *ubuf, unsigned ulen, unsigned long *map, int nbits);
int bitmap_parselist_user(const char *ubuf, unsigned ulen, unsigned long *map, int nbits);
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *map, int nbits);
// The window [off, off + count) of "%*pb\n" or "%*pbl\n" of the whole bitmap, its NUL counted
// as text, copied into buf: the bytes copied (0 past the end) or -ENOMEM.
int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off, size_t count);
int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off, size_t count);

// Allocation (kmalloc of whole words); bitmap_free accepts NULL.
unsigned long *bitmap_alloc(unsigned nbits, gfp_t flags);
unsigned long *bitmap_zalloc(unsigned nbits, gfp_t flags);
unsigned long *bitmap_alloc_node(unsigned nbits, gfp_t flags, int node);
unsigned long *bitmap_zalloc_node(unsigned nbits, gfp_t flags, int node);
void bitmap_free(const unsigned long *map);
// A bitmap freed when the device's driver unbinds; NULL when it or its release cannot be had.
struct device;
unsigned long *devm_bitmap_alloc(device *dev, unsigned nbits, gfp_t flags);
unsigned long *devm_bitmap_zalloc(device *dev, unsigned nbits, gfp_t flags);

// Searches.
unsigned long _find_first_bit(const unsigned long *map, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size);
unsigned long _find_first_andnot_bit(const unsigned long *a, const unsigned long *b, unsigned long size);
unsigned long _find_first_and_and_bit(const unsigned long *a, const unsigned long *b, const unsigned long *c,
                                      unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long *map, unsigned long size);
unsigned long _find_next_bit(const unsigned long *map, unsigned long size, unsigned long offset);
unsigned long _find_next_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                 unsigned long offset);
unsigned long _find_next_andnot_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                    unsigned long offset);
unsigned long _find_next_or_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                unsigned long offset);
unsigned long _find_next_zero_bit(const unsigned long *map, unsigned long size, unsigned long offset);
unsigned long _find_last_bit(const unsigned long *map, unsigned long size);
unsigned long __find_nth_bit(const unsigned long *map, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size, unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long *a, const unsigned long *b, const unsigned long *c,
                                        unsigned long size, unsigned long n);
unsigned long _find_first_zero_bit_le(const void *map, unsigned long size);
unsigned long _find_next_zero_bit_le(const void *map, unsigned long size, unsigned long offset);
unsigned long _find_next_bit_le(const void *map, unsigned long size, unsigned long offset);
// A uniformly chosen set bit, or size when there is none.
unsigned long find_random_bit(const unsigned long *map, unsigned long size);
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *map, unsigned long size,
                               unsigned long offset);

// The position of the n-th (from 0) set bit of word, or 32 when it has fewer.
unsigned long fns(unsigned long word, unsigned n);

// Software population counts.
unsigned __sw_hweight32(unsigned w);
unsigned __sw_hweight16(unsigned w);
unsigned __sw_hweight8(unsigned w);
unsigned long __sw_hweight64(u64 w);

// The short names of the word-wise operations.
inline void bitmap_zero(unsigned long *dst, unsigned nbits) { memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(long)); }
inline void bitmap_fill(unsigned long *dst, unsigned nbits) { memset(dst, 0xff, BITS_TO_LONGS(nbits) * sizeof(long)); }
inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned nbits)
{
    memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(long));
}
inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned nbits) { return __bitmap_equal(a, b, nbits); }
inline bool bitmap_and(unsigned long *d, const unsigned long *a, const unsigned long *b, unsigned nbits) { return __bitmap_and(d, a, b, nbits); }
inline void bitmap_or(unsigned long *d, const unsigned long *a, const unsigned long *b, unsigned nbits) { __bitmap_or(d, a, b, nbits); }
inline void bitmap_xor(unsigned long *d, const unsigned long *a, const unsigned long *b, unsigned nbits) { __bitmap_xor(d, a, b, nbits); }
inline bool bitmap_andnot(unsigned long *d, const unsigned long *a, const unsigned long *b, unsigned nbits) { return __bitmap_andnot(d, a, b, nbits); }
inline void bitmap_complement(unsigned long *d, const unsigned long *s, unsigned nbits) { __bitmap_complement(d, s, nbits); }
inline bool bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned nbits) { return __bitmap_intersects(a, b, nbits); }
inline bool bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned nbits) { return __bitmap_subset(a, b, nbits); }
inline unsigned bitmap_weight(const unsigned long *map, unsigned nbits) { return __bitmap_weight(map, nbits); }
inline bool bitmap_empty(const unsigned long *map, unsigned nbits) { return _find_first_bit(map, nbits) >= nbits; }
inline bool bitmap_full(const unsigned long *map, unsigned nbits) { return _find_first_zero_bit(map, nbits) >= nbits; }
inline void bitmap_set(unsigned long *map, unsigned start, unsigned len) { __bitmap_set(map, start, int(len)); }
inline void bitmap_clear(unsigned long *map, unsigned start, unsigned len) { __bitmap_clear(map, start, int(len)); }
inline void bitmap_shift_right(unsigned long *d, const unsigned long *s, unsigned n, unsigned nbits) { __bitmap_shift_right(d, s, n, nbits); }
inline void bitmap_shift_left(unsigned long *d, const unsigned long *s, unsigned n, unsigned nbits) { __bitmap_shift_left(d, s, n, nbits); }

inline unsigned long find_first_bit(const unsigned long *map, unsigned long size) { return _find_first_bit(map, size); }
inline unsigned long find_first_zero_bit(const unsigned long *map, unsigned long size) { return _find_first_zero_bit(map, size); }
inline unsigned long find_next_bit(const unsigned long *map, unsigned long size, unsigned long offset) { return _find_next_bit(map, size, offset); }
inline unsigned long find_next_zero_bit(const unsigned long *map, unsigned long size, unsigned long offset) { return _find_next_zero_bit(map, size, offset); }
inline unsigned long find_last_bit(const unsigned long *map, unsigned long size) { return _find_last_bit(map, size); }
inline unsigned long find_nth_bit(const unsigned long *map, unsigned long size, unsigned long n) { return __find_nth_bit(map, size, n); }

#define for_each_set_bit(bit, map, size)                                                           \
    for ((bit) = ::vorel::find_first_bit((map), (size)); (bit) < (size);                         \
         (bit) = ::vorel::find_next_bit((map), (size), (bit) + 1))
// Each range [start, end) of set bits.
#define for_each_set_bitrange(start, end, map, size)                                               \
    for ((start) = ::vorel::find_next_bit((map), (size), 0),                                       \
        (end) = ::vorel::find_next_zero_bit((map), (size), (start));                               \
         (start) < (size); (start) = ::vorel::find_next_bit((map), (size), (end) + 1),             \
        (end) = ::vorel::find_next_zero_bit((map), (size), (start)))

} // namespace vorel
