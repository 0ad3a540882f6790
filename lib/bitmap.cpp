// Word-wise bitmap operations, ranges, shifts, remapping and the two text forms.  Operations
// that return a value mask the last word to nbits; writers leave the tail bits as the inputs
// give them, except __bitmap_and and __bitmap_andnot, whose last word is stored masked.
#include <vorel/bitmap.h>
#include <vorel/bug.h>
#include <vorel/ctype.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/hexdump.h>
#include <vorel/kasprintf.h>
#include <vorel/slab.h>
#include <vorel/kernel.h>
#include <vorel/sprintf.h>

namespace vorel {

namespace {

// Works on bitmaps as arrays of unsigned long, with bit 0 the lowest bit of word 0. The logical
// operations, comparisons and counts share one pattern: a loop over the whole words, then the
// partial last word where its tail matters. Above them sit range setting, shifts, cutting,
// remapping by ordinal and the search for free areas. The text side parses either a hexadecimal
// mask, from its end backwards, or a list of regions, from its start forwards, and prints both
// through the %*pb formats. Nothing here takes a lock, so callers must keep concurrent writers
// away.
constexpr unsigned whole_words(unsigned nbits) { return nbits / BITS_PER_LONG; }
constexpr bool has_tail(unsigned nbits) { return nbits % BITS_PER_LONG; }

} // namespace

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    // k outlives the loop and then indexes the partial last word. For nbits 40, lim is 1 and word
    // 1 is compared under the mask 0xff; for nbits 64 there is no tail, and word 2, which may lie
    // past the array, must not be read.
    unsigned k, lim = whole_words(nbits);
    for (k = 0; k < lim; k++)
        if (a[k] != b[k])
            return false;
    return !has_tail(nbits) || !((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits));
}

bool __bitmap_or_equal(const unsigned long *a, const unsigned long *b, const unsigned long *c, unsigned nbits)
{
    unsigned k, lim = whole_words(nbits);
    for (k = 0; k < lim; k++)
        if ((a[k] | b[k]) != c[k])
            return false;
    return !has_tail(nbits) || !(((a[k] | b[k]) ^ c[k]) & BITMAP_LAST_WORD_MASK(nbits));
}

// Tail bits are inverted too, so a zero tail in src becomes ones in dst.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned nbits)
{
    for (unsigned k = 0, lim = BITS_TO_LONGS(nbits); k < lim; k++)
        dst[k] = ~src[k];
}

bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    unsigned k, lim = whole_words(nbits);
    // Collects every stored word to tell whether any bit was set. The loop cannot stop at the
    // first hit, because dst has to be written in full.
    unsigned long result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & b[k]);
    if (has_tail(nbits))
        result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    for (unsigned k = 0, lim = BITS_TO_LONGS(nbits); k < lim; k++)
        dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    for (unsigned k = 0, lim = BITS_TO_LONGS(nbits); k < lim; k++)
        dst[k] = a[k] ^ b[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    unsigned k, lim = whole_words(nbits);
    unsigned long result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & ~b[k]);
    if (has_tail(nbits))
        result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return result != 0;
}

// Takes each bit from nw where mask is 1 and from old where it is 0: old 1100, nw 1010 and mask
// 0110 give 1010.
void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *nw,
                      const unsigned long *mask, unsigned nbits)
{
    for (unsigned k = 0, lim = BITS_TO_LONGS(nbits); k < lim; k++)
        dst[k] = (old[k] & ~mask[k]) | (nw[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    unsigned k, lim = whole_words(nbits);
    for (k = 0; k < lim; k++)
        if (a[k] & b[k])
            return true;
    return has_tail(nbits) && (a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
}

bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    unsigned k, lim = whole_words(nbits);
    for (k = 0; k < lim; k++)
        if (a[k] & ~b[k])
            return false;
    return !has_tail(nbits) || !(a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
}

namespace {

// Calls word(k) exactly once per word, tail included. The weighted forms rely on this, since their
// lambda also stores the word to dst.
template <typename Word> __always_inline unsigned weight_of(Word word, unsigned nbits)
{
    unsigned k, w = 0, lim = whole_words(nbits);
    for (k = 0; k < lim; k++)
        w += hweight_long(word(k));
    if (has_tail(nbits))
        w += hweight_long(word(k) & BITMAP_LAST_WORD_MASK(nbits));
    return w;
}

} // namespace

unsigned __bitmap_weight(const unsigned long *map, unsigned nbits)
{
    return weight_of([&](unsigned k) { return map[k]; }, nbits);
}
unsigned __bitmap_weight_and(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    return weight_of([&](unsigned k) { return a[k] & b[k]; }, nbits);
}
unsigned __bitmap_weight_andnot(const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    return weight_of([&](unsigned k) { return a[k] & ~b[k]; }, nbits);
}
// The lambda stores the unmasked word and weight_of masks only what it counts, so dst may hold
// tail bits that are not in the result.
unsigned __bitmap_weighted_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    return weight_of([&](unsigned k) { return dst[k] = a[k] | b[k]; }, nbits);
}
unsigned __bitmap_weighted_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned nbits)
{
    return weight_of([&](unsigned k) { return dst[k] = a[k] ^ b[k]; }, nbits);
}

// Sets len bits from start, one word at a time. For start 28 and len 10, the first pass ORs
// 0xf0000000 into word 0 and leaves len 6; the rest ORs 0x3f into word 1.
void __bitmap_set(unsigned long *map, unsigned start, int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned size = start + unsigned(len);
    int bits_to_set = int(BITS_PER_LONG - start % BITS_PER_LONG);
    unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);
    while (len - bits_to_set >= 0) {
        *p++ |= mask_to_set;
        len -= bits_to_set;
        bits_to_set = BITS_PER_LONG;
        mask_to_set = ~0UL;
    }
    // A run that ends on a word boundary leaves len 0, and p may then point past the map, so it
    // must not be touched.
    if (len) {
        // If the run never left its first word, the first-word mask is still in force and both
        // ends are cut: start 4 and len 3 give 0xfffffff0 & 0x7f = 0x70.
        mask_to_set &= BITMAP_LAST_WORD_MASK(size);
        *p |= mask_to_set;
    }
}

// Mirrors __bitmap_set with the same masks, inverted when applied; a change to the boundary logic
// of one belongs in both.
void __bitmap_clear(unsigned long *map, unsigned start, int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned size = start + unsigned(len);
    int bits_to_clear = int(BITS_PER_LONG - start % BITS_PER_LONG);
    unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);
    while (len - bits_to_clear >= 0) {
        *p++ &= ~mask_to_clear;
        len -= bits_to_clear;
        bits_to_clear = BITS_PER_LONG;
        mask_to_clear = ~0UL;
    }
    if (len) {
        mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
        *p &= ~mask_to_clear;
    }
}

// Moves bit n + shift to bit n and fills the top with zeros. Words are written in ascending order
// and each is read before it is overwritten, so dst may be src.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned shift, unsigned nbits)
{
    unsigned k, lim = BITS_TO_LONGS(nbits);
    unsigned off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
    for (k = 0; off + k < lim; k++) {
        // With rem 0 the shift below would be by the full word width, which is undefined in C++;
        // that case takes no upper part.
        unsigned long upper, lower;
        // The source's tail bits must not enter the result.
        if (!rem || off + k + 1 >= lim)
            upper = 0;
        else {
            upper = src[off + k + 1];
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= (BITS_PER_LONG - rem);
        }
        lower = src[off + k];
        if (off + k == lim - 1)
            lower &= mask;
        lower >>= rem;
        dst[k] = lower | upper;
    }
    // A shift beyond the whole map makes off exceed lim; the loop then does not run and min()
    // limits the clearing to the map's words.
    if (off)
        memset(&dst[lim - min(off, lim)], 0, min(off, lim) * sizeof(long));
}

// Runs from the top word down so that dst may be src. Bits pushed past nbits inside the last word
// are not masked off.
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned shift, unsigned nbits)
{
    unsigned lim = BITS_TO_LONGS(nbits);
    unsigned off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    // k is signed so that an off of lim or more starts it below zero and skips the loop.
    for (int k = int(lim) - int(off) - 1; k >= 0; k--) {
        unsigned long upper, lower;
        if (rem && k > 0)
            lower = src[k - 1] >> (BITS_PER_LONG - rem);
        else
            lower = 0;
        upper = src[k] << rem;
        dst[k + off] = lower | upper;
    }
    if (off)
        memset(dst, 0, min(off, lim) * sizeof(long));
}

// Removes cut bits starting at bit first and closes the gap, with zeros entering at the top. For
// first 2 and cut 3, 10111001 becomes 10101: bits 5 to 7 move down to 2 to 4 and the low 01 stays.
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned first, unsigned cut, unsigned nbits)
{
    unsigned len = BITS_TO_LONGS(nbits);
    // The bits below first share a word with the cut, and the loop shifts them away. They are
    // saved before the memmove, which may overwrite src when the two overlap.
    unsigned long keep = 0, carry;
    if (first % BITS_PER_LONG)
        keep = src[first / BITS_PER_LONG] & (~0UL >> (BITS_PER_LONG - first % BITS_PER_LONG));
    memmove(dst, src, len * sizeof(*dst));
    // Each pass shifts by a single bit, so the cost grows with cut times the number of words.
    while (cut--) {
        for (unsigned i = first / BITS_PER_LONG; i < len; i++) {
            carry = i < len - 1 ? dst[i + 1] & 1UL : 0;
            dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
        }
    }
    if (first / BITS_PER_LONG < len) {
        dst[first / BITS_PER_LONG] &= ~0UL << (first % BITS_PER_LONG);
        dst[first / BITS_PER_LONG] |= keep;
    }
}

void bitmap_from_arr64(unsigned long *map, const u64 *arr, unsigned nbits)
{
    unsigned n = DIV_ROUND_UP(nbits, 64u);
    for (unsigned i = 0; i < n; i++) {
        u64 v = arr[i];
        unsigned w = 2 * i;
        map[w] = static_cast<unsigned long>(v);
        // The last u64 may have only its low half in the map: nbits 70 takes 3 words, so the high
        // half of arr[1] is dropped.
        if (w + 1 < BITS_TO_LONGS(nbits))
            map[w + 1] = static_cast<unsigned long>(v >> 32);
    }
    if (has_tail(nbits))
        map[BITS_TO_LONGS(nbits) - 1] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr64(u64 *arr, const unsigned long *map, unsigned nbits)
{
    unsigned n = DIV_ROUND_UP(nbits, 64u), words = BITS_TO_LONGS(nbits);
    for (unsigned i = 0; i < n; i++) {
        u64 v = map[2 * i];
        if (2 * i + 1 < words)
            v |= u64(map[2 * i + 1]) << 32;
        arr[i] = v;
    }
    // Clears what the last map word held beyond nbits; for nbits 70 the mask is 0x3f.
    if (nbits % 64)
        arr[n - 1] &= GENMASK_ULL((nbits - 1) % 64, 0);
}

// The ordinal is the number of set bits below pos: in 10110, bit 4 has ordinal 2. A position that
// is clear or out of range has none and gives -1.
int bitmap_pos_to_ord(const unsigned long *map, unsigned pos, unsigned nbits)
{
    if (pos >= nbits || !test_bit(pos, map))
        return -1;
    return int(__bitmap_weight(map, pos));
}

// Maps the n-th set bit of old to the n-th set bit of nw, wrapping when nw has fewer. With old
// {4,5,6} and nw {12,13}, bit 6 has ordinal 2 and goes to 2 % 2 = 0, bit 12. Bits not in old, or
// all of them when nw is empty, keep their place.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *nw, unsigned nbits)
{
    // dst is cleared before src is read, so a remap in place would lose its input; the call leaves
    // the map as it is.
    if (dst == src)
        return;
    bitmap_zero(dst, nbits);
    unsigned w = __bitmap_weight(nw, nbits);
    unsigned long oldbit;
    for_each_set_bit(oldbit, src, nbits) {
        int n = bitmap_pos_to_ord(old, unsigned(oldbit), nbits);
        if (n < 0 || w == 0)
            __set_bit(unsigned(oldbit), dst);
        else
            __set_bit(unsigned(__find_nth_bit(nw, nbits, unsigned(n) % w)), dst);
    }
}

// Applies the rule of bitmap_remap to one bit, without building a map.
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *nw, int bits)
{
    unsigned w = __bitmap_weight(nw, unsigned(bits));
    int n = bitmap_pos_to_ord(old, unsigned(oldbit), unsigned(bits));
    if (n < 0 || w == 0)
        return oldbit;
    return int(__find_nth_bit(nw, unsigned(bits), unsigned(n) % w));
}

// Finds nr clear bits in a row at an index where index + align_offset is a multiple of align_mask
// + 1, which must be a power of two. A result above size means there is no such area.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned nr, unsigned long align_mask, unsigned long align_offset)
{
    for (;;) {
        unsigned long index = _find_next_zero_bit(map, size, start);
        // Rounds up with the offset included: index 2, mask 3 and offset 1 give (2 + 1 + 3) & ~3 =
        // 4, less 1 is 3. The rounding can land on a set bit, so the whole area is checked below.
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        unsigned long end = index + nr;
        if (end > size)
            return end;
        unsigned long i = _find_next_bit(map, end, index);
        if (i < end) {
            // Any area starting at or before bit i and reaching this far would contain it, so the
            // search resumes just behind it.
            start = i + 1;
            continue;
        }
        return index;
    }
}

// Counts single bytes up to a long boundary, then whole words, then the remaining bytes, so that
// words are read only at aligned addresses.
size_t memweight(const void *ptr, size_t bytes)
{
    size_t ret = 0;
    auto *bitmap = static_cast<const u8 *>(ptr);
    for (; bytes > 0 && (reinterpret_cast<uintptr_t>(bitmap) % sizeof(long)); bytes--, bitmap++)
        ret += hweight8(*bitmap);
    size_t longs = bytes / sizeof(long);
    if (longs) {
        // The length goes to __bitmap_weight as a 32-bit bit count, which must not overflow.
        BUG_ON(longs >= 0x7fffffff / BITS_PER_LONG);
        ret += __bitmap_weight(reinterpret_cast<const unsigned long *>(bitmap), unsigned(longs * BITS_PER_LONG));
        bytes -= longs * sizeof(long);
        bitmap += longs * sizeof(long);
    }
    for (; bytes > 0; bytes--, bitmap++)
        ret += hweight8(*bitmap);
    return ret;
}

// The mask form, read from its end backwards in groups of up to eight hexadecimal digits.
namespace {

bool is_separator(char c) { return isspace(c) || c == ','; }

// One group ending just before end, into *word; returns the group's start, or an error pointer.
const char *parse_x32_reverse(const char *start, const char *end, unsigned long *word)
{
    unsigned long ret = 0;
    int shift = 0;
    do {
        int h = hex_to_bin(u8(*--end));
        if (h < 0)
            return ERR_PTR<const char>(-EINVAL);
        // The digit is checked before the width, so a ninth hexadecimal digit gives -EOVERFLOW,
        // even for a leading zero, while any other character gives -EINVAL.
        if (shift >= int(BITS_PER_LONG))
            return ERR_PTR<const char>(-EOVERFLOW);
        ret |= static_cast<unsigned long>(h) << shift;
        shift += 4;
    } while (end > start && !is_separator(end[-1]));
    *word = ret;
    return end;
}

} // namespace

// The last group in the text fills word 0: "1,0000000f" gives map[0] = 0xf and map[1] = 1. On an
// error the words already parsed stay in the map.
int bitmap_parse(const char *buf, unsigned buflen, unsigned long *map, int nbits)
{
    const char *end = strnchrnul(buf, buflen, '\n');
    int chunks = int(BITS_TO_LONGS(unsigned(nbits)));
    unsigned long *word = map;
    for (;;) {
        while (end > buf && is_separator(end[-1]))
            end--;
        if (end == buf)
            break;
        // Groups are counted, not valued: one more than the map has words is refused even if it is
        // zero.
        if (!chunks--)
            return -EOVERFLOW;
        end = parse_x32_reverse(buf, end, word++);
        if (IS_ERR(end))
            return int(PTR_ERR(end));
    }
    // chunks now holds the number of words that got no group. For nbits 40 and the text "f" it is
    // 1, so unset_bit is 32 and bits 32 to 39 are cleared.
    unsigned unset_bit = unsigned(int(BITS_TO_LONGS(unsigned(nbits))) - chunks) * BITS_PER_LONG;
    if (unset_bit < unsigned(nbits)) {
        bitmap_clear(map, unset_bit, unsigned(nbits) - unset_bit);
        return 0;
    }
    // Here unset_bit is the limit and nbits the start, so this looks for set bits in the tail. For
    // nbits 40, a top group of 100 sets bit 40 and is refused.
    if (_find_next_bit(map, unset_bit, unsigned(nbits)) != unset_bit)
        return -EOVERFLOW;
    return 0;
}

// The list form: regions "all", "n", "n-m", each optionally followed by ":used/group".
namespace {

// start and end are both inclusive. With a pattern, the first off bits of every group_len bits are
// meant; without one those two fields are not to be read. nbits is set by the caller before
// parsing.
struct region {
    unsigned start, off, group_len, end, nbits;
    bool pattern; // ":used/group" given
};

bool end_of_str(char c) { return c == '\0' || c == '\n'; }
bool end_of_region(char c) { return is_separator(c) || end_of_str(c); }

// A decimal number or "N" (the last bit); an error pointer for no digits or more than 32 bits.
const char *parse_num(const char *str, unsigned *num, unsigned lastbit)
{
    if (*str == 'N') {
        *num = lastbit;
        return str + 1;
    }
    if (!isdigit(*str))
        return ERR_PTR<const char>(-EINVAL);
    u64 v = 0;
    for (; isdigit(*str); str++) {
        v = v * 10 + unsigned(*str - '0');
        // Tested after each digit, so v stays far from overflowing its 64 bits however long the
        // number is.
        if (v > 0xffffffffULL)
            return ERR_PTR<const char>(-EOVERFLOW);
    }
    *num = unsigned(v);
    return str;
}

// Checks syntax only and returns the position behind the region; order and range of the numbers
// are left to bitmap_parselist.
const char *parse_region(const char *str, region *r)
{
    unsigned lastbit = r->nbits - 1;
    if (!strncmp(str, "all", 3)) {
        r->start = 0;
        r->end = lastbit;
        str += 3;
    } else {
        str = parse_num(str, &r->start, lastbit);
        if (IS_ERR(str))
            return str;
        if (end_of_region(*str)) {
            r->end = r->start;
            goto no_pattern;
        }
        if (*str != '-')
            return ERR_PTR<const char>(-EINVAL);
        str = parse_num(str + 1, &r->end, lastbit);
        if (IS_ERR(str))
            return str;
    }
    // Reached by "all" as well as by "n-m", so "all:1/2" is valid; a single number has already
    // left and takes no pattern.
    if (end_of_region(*str))
        goto no_pattern;
    if (*str != ':')
        return ERR_PTR<const char>(-EINVAL);
    r->pattern = true;
    str = parse_num(str + 1, &r->off, lastbit);
    if (IS_ERR(str))
        return str;
    if (*str != '/')
        return ERR_PTR<const char>(-EINVAL);
    str = parse_num(str + 1, &r->group_len, lastbit);
    if (IS_ERR(str) || end_of_region(*str))
        return str;
    return ERR_PTR<const char>(-EINVAL);

no_pattern:
    r->pattern = false;
    return str;
}

} // namespace

// Clears the map, then adds one region after another, so overlapping regions merge and an error
// leaves the earlier ones set. "0-9:2/4" sets bits 0, 1, 4, 5, 8 and 9.
int bitmap_parselist(const char *buf, unsigned long *map, int nbits)
{
    region r{};
    r.nbits = unsigned(nbits);
    bitmap_zero(map, unsigned(nbits));
    for (;;) {
        // A newline is a separator as well as an end of string, so the second test is what stops
        // the skipping there.
        while (is_separator(*buf) && !end_of_str(*buf))
            buf++;
        if (end_of_str(*buf))
            return 0;
        buf = parse_region(buf, &r);
        if (IS_ERR(buf))
            return int(PTR_ERR(buf));
        // A zero group_len would keep the loop below from advancing. A zero off is accepted and
        // selects no bits.
        if (r.start > r.end || (r.pattern && (r.group_len == 0 || r.off > r.group_len)))
            return -EINVAL;
        if (r.end >= r.nbits)
            return -ERANGE;
        if (!r.pattern) {
            bitmap_set(map, r.start, r.end - r.start + 1);
            continue;
        }
        for (unsigned start = r.start; start <= r.end; start += r.group_len) {
            // The last group may be cut short by the region's end, hence the min().
            bitmap_set(map, start, min(r.end - start + 1, r.off));
            // Leaves before the increment, which could wrap around 32 bits for a large group_len
            // and start again at low bits.
            if (r.end - start < r.group_len)
                break;
        }
    }
}

// Prints at most up to the end of the 4096-byte page that holds buf, so a buffer that starts
// inside a page gets only the remainder.
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *map, int nbits)
{
    constexpr uintptr_t page_size = 4096;
    size_t len = page_size - (reinterpret_cast<uintptr_t>(buf) & (page_size - 1));
    return list ? scnprintf(buf, len, "%*pbl\n", nbits, map) : scnprintf(buf, len, "%*pb\n", nbits, map);
}

namespace {

// Formats the whole map on every call and copies out the window of count bytes at off, so a long
// text can be fetched in pieces. The pieces agree only if the map does not change between calls.
int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits, loff_t off, size_t count)
{
    const char *fmt = list ? "%*pbl\n" : "%*pb\n";
    char *data = kasprintf(GFP_KERNEL, fmt, nmaskbits, maskp);
    if (!data)
        return -ENOMEM;
    // The terminating NUL counts as part of the text and is copied too.
    ssize_t size = memory_read_from_buffer(buf, count, &off, data, strlen(data) + 1);
    kfree(data);
    return int(size);
}

} // namespace

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off, size_t count)
{
    return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off, size_t count)
{
    return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}

} // namespace vorel
