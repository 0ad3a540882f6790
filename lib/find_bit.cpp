// Bit searches over bitmaps of 32-bit words.  Each scans word by word from the word holding the
// start, the first word masked to the bits at or above the start and combined with the other
// maps as the variant says; the first non-zero word holds the answer.  Results at or beyond
// size become size.
#include <vorel/bitmap.h>
#include <vorel/byteorder.h>
#include <vorel/kernel.h>

namespace vorel {

namespace {

// FETCH(i) gives word i of the combined maps.
template <typename Fetch> __always_inline unsigned long find_first(Fetch fetch, unsigned long size)
{
    // Bits past size in the last word are not masked off, so a hit there is pulled back to size by
    // the min below. With size 40 and just bit 44 set, word 1 gives 32 + 12 = 44 and the result is
    // 40.
    for (unsigned long idx = 0; idx * BITS_PER_LONG < size; idx++) {
        unsigned long val = fetch(idx);
        if (val)
            return min<unsigned long>(idx * BITS_PER_LONG + __ffs(val), size);
    }
    return size;
}

template <typename Fetch> __always_inline unsigned long find_next(Fetch fetch, unsigned long size, unsigned long start)
{
    // Tested before the first fetch, since such a start may lie in a word past the end of the map.
    if (unlikely(start >= size))
        return size;
    unsigned long idx = start / BITS_PER_LONG;
    // Start 37 reads word 1 and drops its bits 0 to 4, so nothing below the start can be reported.
    unsigned long val = fetch(idx) & BITMAP_FIRST_WORD_MASK(unsigned(start));
    while (!val) {
        idx++;
        // The bound is tested before the fetch, so the word after the map is not read.
        if (idx * BITS_PER_LONG >= size)
            return size;
        val = fetch(idx);
    }
    return min<unsigned long>(idx * BITS_PER_LONG + __ffs(val), size);
}

// The n-th set bit: whole words are skipped by their weights until the word that holds it.
template <typename Fetch> __always_inline unsigned long find_nth(Fetch fetch, unsigned long size, unsigned long n)
{
    // n counts from 0, so a map of size bits cannot hold a set bit numbered size or higher.
    if (n >= size)
        return size;
    unsigned long idx = 0;
    // Covers the words lying wholly below size; a partial last word is left to the masked step
    // after the loop.
    for (; (idx + 1) * BITS_PER_LONG <= size; idx++) {
        unsigned long val = fetch(idx);
        unsigned w = hweight_long(val);
        if (n < w)
            return idx * BITS_PER_LONG + fns(val, unsigned(n));
        // Set bits passed over come off n, leaving an index into the words still ahead. With size
        // 40, n 5 and a first word of weight 4, n becomes 1 and the second set bit of word 1 is
        // wanted.
        n -= w;
    }
    // Stray bits past size would be counted as matches, so the tail is masked before it is
    // weighed; with size 40 its low 8 bits count.
    if (size % BITS_PER_LONG) {
        unsigned long val = fetch(idx) & BITMAP_LAST_WORD_MASK(unsigned(size));
        if (n < hweight_long(val))
            return min<unsigned long>(idx * BITS_PER_LONG + fns(val, unsigned(n)), size);
    }
    return size;
}

// A little-endian bitmap's word i as a bitmap word.
__always_inline unsigned long le_word(const void *map, unsigned long i)
{
    // The unaligned read lets the map start at any byte address.
    return get_unaligned_le32(static_cast<const u8 *>(map) + 4 * i);
}

} // namespace

// Clears the lowest set bit n times, then reports the lowest one left. For word 0b10110 and n 1,
// bit 1 goes and bit 2 is returned. BITS_PER_LONG means the word has no more than n set bits.
unsigned long fns(unsigned long word, unsigned n)
{
    while (word && n--)
        word &= word - 1;
    return word ? __ffs(word) : BITS_PER_LONG;
}

unsigned long _find_first_bit(const unsigned long *map, unsigned long size)
{
    return find_first([&](unsigned long i) { return map[i]; }, size);
}
unsigned long _find_first_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size)
{
    return find_first([&](unsigned long i) { return a[i] & b[i]; }, size);
}
unsigned long _find_first_andnot_bit(const unsigned long *a, const unsigned long *b, unsigned long size)
{
    return find_first([&](unsigned long i) { return a[i] & ~b[i]; }, size);
}
unsigned long _find_first_and_and_bit(const unsigned long *a, const unsigned long *b, const unsigned long *c,
                                      unsigned long size)
{
    return find_first([&](unsigned long i) { return a[i] & b[i] & c[i]; }, size);
}
// Searches the complement, where zero bits beyond size become ones; a full map relies on
// find_first to cap the result at size.
unsigned long _find_first_zero_bit(const unsigned long *map, unsigned long size)
{
    return find_first([&](unsigned long i) { return ~map[i]; }, size);
}

unsigned long _find_next_bit(const unsigned long *map, unsigned long size, unsigned long offset)
{
    return find_next([&](unsigned long i) { return map[i]; }, size, offset);
}
unsigned long _find_next_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                 unsigned long offset)
{
    return find_next([&](unsigned long i) { return a[i] & b[i]; }, size, offset);
}
unsigned long _find_next_andnot_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                    unsigned long offset)
{
    return find_next([&](unsigned long i) { return a[i] & ~b[i]; }, size, offset);
}
unsigned long _find_next_or_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                unsigned long offset)
{
    return find_next([&](unsigned long i) { return a[i] | b[i]; }, size, offset);
}
unsigned long _find_next_zero_bit(const unsigned long *map, unsigned long size, unsigned long offset)
{
    return find_next([&](unsigned long i) { return ~map[i]; }, size, offset);
}

// Walks down from the last word, so the first non-zero word holds the highest set bit; size means
// there is none.
unsigned long _find_last_bit(const unsigned long *map, unsigned long size)
{
    // For 0, size - 1 below would wrap and index far outside the map.
    if (!size)
        return size;
    unsigned long mask = BITMAP_LAST_WORD_MASK(unsigned(size));
    unsigned long idx = (size - 1) / BITS_PER_LONG;
    do {
        unsigned long val = map[idx] & mask;
        if (val)
            return idx * BITS_PER_LONG + __fls(val);
        // Just the topmost word can be partial, so the lower ones are taken whole.
        mask = ~0UL;
    } while (idx--);
    return size;
}

unsigned long __find_nth_bit(const unsigned long *map, unsigned long size, unsigned long n)
{
    return find_nth([&](unsigned long i) { return map[i]; }, size, n);
}
unsigned long __find_nth_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size, unsigned long n)
{
    return find_nth([&](unsigned long i) { return a[i] & b[i]; }, size, n);
}
unsigned long __find_nth_and_andnot_bit(const unsigned long *a, const unsigned long *b, const unsigned long *c,
                                        unsigned long size, unsigned long n)
{
    return find_nth([&](unsigned long i) { return a[i] & b[i] & ~c[i]; }, size, n);
}

unsigned long _find_first_zero_bit_le(const void *map, unsigned long size)
{
    return find_first([&](unsigned long i) { return ~le_word(map, i); }, size);
}
unsigned long _find_next_zero_bit_le(const void *map, unsigned long size, unsigned long offset)
{
    return find_next([&](unsigned long i) { return ~le_word(map, i); }, size, offset);
}
unsigned long _find_next_bit_le(const void *map, unsigned long size, unsigned long offset)
{
    return find_next([&](unsigned long i) { return le_word(map, i); }, size, offset);
}

// Finds the next byte-aligned group of 8 bits with a bit set. If the search from offset 10 hits
// bit 13, the result is 8 and clump receives bits 8 to 15, including those below the offset. When
// nothing is found, clump is left untouched.
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *map, unsigned long size,
                               unsigned long offset)
{
    offset = _find_next_bit(map, size, offset);
    if (offset == size)
        return size;
    // A multiple of 8 keeps the byte within one word, so a single shift extracts it.
    offset = offset & ~7UL;
    *clump = (map[offset / BITS_PER_LONG] >> (offset % BITS_PER_LONG)) & 0xff;
    return offset;
}

} // namespace vorel
