// Bitmaps against a reference model (one bool per bit) on random bitmaps whose sizes are mostly
// not multiples of 32 and whose tail bits are random: value-returning operations must ignore
// the tails, writers are checked on the valid bits (and on the masked last word of
// __bitmap_and and __bitmap_andnot).  Then the searches, the text forms and their printers.
#include <set>
#include <random>
#include <string>
#include <vector>

#include <hosted/trap.h>
#include <vorel/bitmap.h>
#include <vorel/bsearch.h>
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/sprintf.h>

using namespace vorel;

namespace {

using model = std::vector<bool>;

// A bitmap in 32-bit words together with its size in bits. The bits of the last word at nbits and
// above are the tail: they are stored and random, but are not part of the map's value.
struct bm {
    unsigned nbits;
    std::vector<unsigned long> w; // one spare word past the end, to catch overruns
    // density is the percentage chance of each bit being set, so 0 gives an empty map and 100 a
    // full one. The tail is filled too: for n = 33 all 64 bits of two words are drawn.
    bm(unsigned n, std::mt19937 &rng, int density = 50) : nbits(n), w(BITS_TO_LONGS(n) + 1)
    {
        for (auto &x : w)
            x = 0;
        for (unsigned i = 0; i < BITS_TO_LONGS(n) * 32; i++)
            if (int(rng() % 100) < density)
                w[i / 32] |= 1UL << (i % 32);
        // A known pattern in the spare word; expect_bits checks that it survives each write.
        w.back() = 0xdeadbeef;
    }
    unsigned long *p() { return w.data(); }
    bool bit(unsigned i) const { return (w[i / 32] >> (i % 32)) & 1; }
    // Including the tail bits of the last word.
    bool stored_bit(unsigned i) const { return i < BITS_TO_LONGS(nbits) * 32 && bit(i); }
    // A copy of the valid bits, so it still holds the original value after the words have been
    // changed.
    model m() const
    {
        model r(nbits);
        for (unsigned i = 0; i < nbits; i++)
            r[i] = bit(i);
        return r;
    }
    // The tail bits in their own places, not shifted down: for 40 bits, bits 8 to 31 of word 1. A
    // multiple of 32 has no tail, and the index would then name the spare word.
    unsigned long tail() const { return nbits % 32 ? w[nbits / 32] & ~BITMAP_LAST_WORD_MASK(nbits) : 0; }
};

// Sizes run from 1 to 223. A multiple of 32 is moved up by 1 to 31, for example 64 to something in
// 65 to 95, so each size returned leaves a partly used last word.
unsigned random_size(std::mt19937 &rng)
{
    unsigned n = 1 + rng() % 200;
    return n % 32 ? n : n + 1 + rng() % 31;
}

// Runs body over random cases; the trace gives the seed and step of a failure.
template <typename F> void for_random_bitmaps(unsigned seed, int steps, F body)
{
    // One generator serves all steps, so a failing step is reproduced by running the same seed
    // from the start, not by starting at that step.
    std::mt19937 rng(seed);
    for (int step = 0; step < steps; step++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
        body(rng);
    }
}

// Looks at valid bits only; tests that care about the tail check it separately. A failed ASSERT
// leaves just this function, and the calling test body goes on.
void expect_bits(const bm &got, const model &want)
{
    for (unsigned i = 0; i < got.nbits; i++)
        ASSERT_EQ(got.bit(i), bool(want[i])) << "bit " << i << " of " << got.nbits;
    ASSERT_EQ(got.w.back(), 0xdeadbeefUL) << "wrote past the last word";
}

// Returns the size when no bit matches or when from is already past the end, which is also how the
// searches under test report failure.
unsigned long model_next(const model &m, unsigned long from, bool value)
{
    for (unsigned long i = from; i < m.size(); i++)
        if (m[i] == value)
            return i;
    return m.size();
}

} // namespace

TEST(bitmap, word_operations_follow_the_model_and_the_tail_rule)
{
    for_random_bitmaps(1, 300, [](std::mt19937 &rng) {
        unsigned n = random_size(rng);
        // dst is reused by all the writers below, so each must overwrite whatever the one before
        // it left there.
        bm a(n, rng), b(n, rng), c(n, rng), mask(n, rng), dst(n, rng, 0);
        model ma = a.m(), mb = b.m(), mc = c.m(), mm = mask.m(), want(n);
        // Equal except in the tail: still equal.
        bm a2 = a;
        // Flips each tail bit, so a2 differs from a in the whole tail and in no valid bit.
        if (n % 32)
            a2.w[n / 32] ^= ~BITMAP_LAST_WORD_MASK(n);
        EXPECT_TRUE(__bitmap_equal(a.p(), a2.p(), n));
        EXPECT_EQ(__bitmap_equal(a.p(), b.p(), n), ma == mb);

        bool any = false;
        // The assignment inside the expression fills the expected map and also notes whether any
        // bit of it is set, which is what the call must return.
        for (unsigned i = 0; i < n; i++)
            any |= (want[i] = ma[i] && mb[i]);
        EXPECT_EQ(__bitmap_and(dst.p(), a.p(), b.p(), n), any);
        expect_bits(dst, want);
        // The tails of a and b are random, so a zero tail here shows that the last word was masked
        // before it was stored.
        EXPECT_EQ(dst.tail(), 0u);

        any = false;
        for (unsigned i = 0; i < n; i++)
            any |= (want[i] = ma[i] && !mb[i]);
        EXPECT_EQ(__bitmap_andnot(dst.p(), a.p(), b.p(), n), any);
        expect_bits(dst, want);
        EXPECT_EQ(dst.tail(), 0u);

        for (unsigned i = 0; i < n; i++)
            want[i] = ma[i] || mb[i];
        __bitmap_or(dst.p(), a.p(), b.p(), n);
        expect_bits(dst, want);
        // dst holds the union from the call above, so this must be true; the random map c on the
        // next line is compared with the model instead.
        EXPECT_EQ(__bitmap_or_equal(a.p(), b.p(), dst.p(), n), true);
        EXPECT_EQ(__bitmap_or_equal(a.p(), b.p(), c.p(), n), want == mc);
        unsigned w = 0;
        for (unsigned i = 0; i < n; i++)
            w += want[i];
        // The weight counts valid bits only, although the tails of both sources usually have bits
        // set.
        EXPECT_EQ(__bitmap_weighted_or(dst.p(), a.p(), b.p(), n), w);
        expect_bits(dst, want);

        w = 0;
        for (unsigned i = 0; i < n; i++)
            w += (want[i] = ma[i] != mb[i]);
        __bitmap_xor(dst.p(), a.p(), b.p(), n);
        expect_bits(dst, want);
        EXPECT_EQ(__bitmap_weighted_xor(dst.p(), a.p(), b.p(), n), w);

        for (unsigned i = 0; i < n; i++)
            want[i] = !ma[i];
        __bitmap_complement(dst.p(), a.p(), n);
        expect_bits(dst, want);

        // A set mask bit takes the bit from b, a clear one keeps the bit from a.
        for (unsigned i = 0; i < n; i++)
            want[i] = mm[i] ? mb[i] : ma[i];
        __bitmap_replace(dst.p(), a.p(), b.p(), mask.p(), n);
        expect_bits(dst, want);

        // subset starts true and is lost at the first bit that a has and b lacks; inter works the
        // other way round.
        bool inter = false, subset = true;
        unsigned wa = 0, wand = 0, wandnot = 0;
        for (unsigned i = 0; i < n; i++) {
            inter |= ma[i] && mb[i];
            subset &= !ma[i] || mb[i];
            wa += ma[i];
            wand += ma[i] && mb[i];
            wandnot += ma[i] && !mb[i];
        }
        EXPECT_EQ(__bitmap_intersects(a.p(), b.p(), n), inter);
        EXPECT_EQ(__bitmap_subset(a.p(), b.p(), n), subset);
        EXPECT_EQ(__bitmap_weight(a.p(), n), wa);
        EXPECT_EQ(__bitmap_weight_and(a.p(), b.p(), n), wand);
        EXPECT_EQ(__bitmap_weight_andnot(a.p(), b.p(), n), wandnot);
        // A subset whose tail has bits the superset lacks is still a subset.
        bm sub(n, rng, 0);
        // Only tail bits are set, so for each value-returning operation sub must count as an empty
        // map: a subset even of the empty one, meeting nothing, with weight 0.
        if (n % 32)
            sub.w[n / 32] = ~BITMAP_LAST_WORD_MASK(n);
        EXPECT_TRUE(__bitmap_subset(sub.p(), dst.p(), n) || __bitmap_weight(dst.p(), n) < n);
        bm empty(n, rng, 0);
        EXPECT_TRUE(__bitmap_subset(sub.p(), empty.p(), n));
        EXPECT_FALSE(__bitmap_intersects(sub.p(), a.p(), n));
        EXPECT_EQ(__bitmap_weight(sub.p(), n), 0u);
    });
}

TEST(bitmap, ranges_shifts_and_cut_follow_the_model)
{
    for_random_bitmaps(2, 300, [](std::mt19937 &rng) {
        unsigned n = random_size(rng);
        bm a(n, rng);
        model ma = a.m();
        // The range may be empty and may reach the last valid bit but not pass it: for n = 40 and
        // start = 30, len is 0 to 10.
        unsigned start = rng() % n, len = rng() % (n - start + 1);
        bm s = a;
        __bitmap_set(s.p(), start, int(len));
        model want = ma;
        for (unsigned i = start; i < start + len; i++)
            want[i] = true;
        expect_bits(s, want);
        // Even a range that ends at the last valid bit must leave the bits above it alone.
        EXPECT_EQ(s.tail(), a.tail()) << "set touched the tail";
        bm cl = a;
        __bitmap_clear(cl.p(), start, int(len));
        for (unsigned i = start; i < start + len; i++)
            want[i] = false;
        // want still describes the result of the set above, so the positions outside the range are
        // put back to the original bits; inside it they are now false.
        for (unsigned i = 0; i < n; i++)
            if (i < start || i >= start + len)
                want[i] = ma[i];
        expect_bits(cl, want);

        // Goes up to n + 39, so shifts of the whole map and more are covered; these must give an
        // empty map.
        unsigned shift = rng() % (n + 40);
        bm dst(n, rng);
        __bitmap_shift_right(dst.p(), a.p(), shift, n);
        // Bit i comes from bit i + shift, and zeros enter at the top. For n = 40 and shift = 5,
        // bit 34 takes bit 39 and bits 35 to 39 are clear, so the source's tail must not slide in.
        for (unsigned i = 0; i < n; i++)
            want[i] = i + shift < n && ma[i + shift];
        expect_bits(dst, want);
        __bitmap_shift_left(dst.p(), a.p(), shift, n);
        // The opposite direction: the lowest shift bits become clear.
        for (unsigned i = 0; i < n; i++)
            want[i] = i >= shift && ma[i - shift];
        expect_bits(dst, want);

        // Cut: the stored tail bits move down into the map as the words shift.
        unsigned first = rng() % n, cut = rng() % (n - first + 1);
        bm cd(n, rng);
        bitmap_cut(cd.p(), a.p(), first, cut, n);
        // Bits below first stay, and the rest come from cut places higher. For n = 40, first = 10
        // and cut = 8, bit 31 takes bit 39 while bit 32 takes the stored tail bit 40. Places past
        // the last stored word read as 0.
        for (unsigned i = 0; i < n; i++)
            want[i] = i < first ? ma[i] : a.stored_bit(i + cut);
        expect_bits(cd, want);
        // In place.
        bm ip = a;
        // Source and destination overlap completely here, so a word must be read before it is
        // overwritten.
        bitmap_cut(ip.p(), ip.p(), first, cut, n);
        expect_bits(ip, want);
    });
}

TEST(bitmap, searches_follow_the_model)
{
    for_random_bitmaps(3, 300, [](std::mt19937 &rng) {
        unsigned n = random_size(rng);
        // About one map in three is sparse, so that searches have to cross whole empty words.
        int density = int(rng() % 3) == 0 ? 3 : 50;
        bm a(n, rng, density), b(n, rng), c(n, rng);
        // One model per combined search: ab is a and b, anb is a without b, aob is a or b, abc is
        // all three, and abnc is a and b without c.
        model ma = a.m(), mb = b.m(), mc = c.m(), ab(n), anb(n), aob(n), abc(n), abnc(n);
        for (unsigned i = 0; i < n; i++) {
            ab[i] = ma[i] && mb[i];
            anb[i] = ma[i] && !mb[i];
            aob[i] = ma[i] || mb[i];
            abc[i] = ab[i] && mc[i];
            abnc[i] = ab[i] && !mc[i];
        }
        EXPECT_EQ(_find_first_bit(a.p(), n), model_next(ma, 0, true));
        EXPECT_EQ(_find_first_zero_bit(a.p(), n), model_next(ma, 0, false));
        EXPECT_EQ(_find_first_and_bit(a.p(), b.p(), n), model_next(ab, 0, true));
        EXPECT_EQ(_find_first_andnot_bit(a.p(), b.p(), n), model_next(anb, 0, true));
        EXPECT_EQ(_find_first_and_and_bit(a.p(), b.p(), c.p(), n), model_next(abc, 0, true));
        // The offset moves in random steps of 1 to 7 and may reach n or n + 1, where the size is
        // the only right answer.
        for (unsigned long off = 0; off <= n + 1; off += 1 + rng() % 7) {
            EXPECT_EQ(_find_next_bit(a.p(), n, off), model_next(ma, off, true)) << off;
            EXPECT_EQ(_find_next_zero_bit(a.p(), n, off), model_next(ma, off, false)) << off;
            EXPECT_EQ(_find_next_and_bit(a.p(), b.p(), n, off), model_next(ab, off, true)) << off;
            EXPECT_EQ(_find_next_andnot_bit(a.p(), b.p(), n, off), model_next(anb, off, true)) << off;
            EXPECT_EQ(_find_next_or_bit(a.p(), b.p(), n, off), model_next(aob, off, true)) << off;
        }
        // An empty map keeps n, the "not found" result; otherwise the upward loop leaves the
        // highest set bit.
        unsigned long last = n;
        for (unsigned i = 0; i < n; i++)
            if (ma[i])
                last = i;
        EXPECT_EQ(_find_last_bit(a.p(), n), last);
        // k counts from zero and drops only at set bits, because && skips the decrement at clear
        // ones. For bits 2 and 5 with k = 1, bit 2 takes k to 0 and bit 5 is returned.
        auto nth = [&](const model &m, unsigned long k) {
            for (unsigned long i = 0; i < m.size(); i++)
                if (m[i] && k-- == 0)
                    return i;
            return (unsigned long)m.size();
        };
        for (unsigned long k = 0; k < n + 2; k += 1 + rng() % 5) {
            EXPECT_EQ(__find_nth_bit(a.p(), n, k), nth(ma, k)) << k;
            EXPECT_EQ(__find_nth_and_bit(a.p(), b.p(), n, k), nth(ab, k)) << k;
            EXPECT_EQ(__find_nth_and_andnot_bit(a.p(), b.p(), c.p(), n, k), nth(abnc, k)) << k;
        }
        // Positions and remapping.
        unsigned pos = rng() % (n + 2);
        // -1 stands for a position that is clear or outside the map. Otherwise the answer is the
        // number of set bits below it: with bits 3, 7 and 9 set, position 9 has ordinal 2.
        int ord = -1;
        if (pos < n && ma[pos]) {
            ord = 0;
            for (unsigned i = 0; i < pos; i++)
                ord += ma[i];
        }
        EXPECT_EQ(bitmap_pos_to_ord(a.p(), pos, n), ord);
    });
}

TEST(bitmap, remap_moves_each_bit_by_its_place_in_old_to_the_same_place_in_new)
{
    for_random_bitmaps(4, 200, [](std::mt19937 &rng) {
        unsigned n = random_size(rng);
        // The new map is empty in about a quarter of the cases, which exercises the rule that bits
        // then stay where they are.
        bm src(n, rng), old(n, rng, 30), nw(n, rng, int(rng() % 4) ? 30 : 0), dst(n, rng);
        model ms = src.m(), mo = old.m(), mn = nw.m(), want(n);
        std::vector<unsigned> newbits;
        for (unsigned i = 0; i < n; i++)
            if (mn[i])
                newbits.push_back(i);
        // A bit outside old keeps its place. Otherwise its rank among old's bits selects a bit of
        // new, wrapping when new has fewer. With old = {2, 5, 9} and new = {10, 20}, 5 has rank 1
        // and goes to 20, while 9 has rank 2 and wraps to 10.
        auto map_bit = [&](unsigned b) {
            if (!mo[b] || newbits.empty())
                return b;
            unsigned k = 0;
            for (unsigned i = 0; i < b; i++)
                k += mo[i];
            return newbits[k % newbits.size()];
        };
        // Several source bits may land on one target, so bits are only ever turned on here.
        for (unsigned i = 0; i < n; i++)
            if (ms[i])
                want[map_bit(i)] = true;
        bitmap_remap(dst.p(), src.p(), old.p(), nw.p(), n);
        expect_bits(dst, want);
        unsigned b = rng() % n;
        EXPECT_EQ(bitmap_bitremap(int(b), old.p(), nw.p(), int(n)), int(map_bit(b)));
        // The same bitmap as source and destination: nothing happens.
        bm same = src;
        bitmap_remap(same.p(), same.p(), old.p(), nw.p(), n);
        // Compares the stored words whole, tail and spare word included.
        EXPECT_EQ(same.w, src.w);
    });
}

TEST(bitmap, zero_area_search)
{
    for_random_bitmaps(5, 200, [](std::mt19937 &rng) {
        unsigned n = random_size(rng);
        bm a(n, rng, 70);
        model ma = a.m();
        unsigned start = rng() % n, nr = 1 + rng() % 6;
        // The mask is 0, 1, 3 or 7. A start s is acceptable when (s + align_offset) & align_mask
        // is 0: with mask 3 and offset 1 those are 3, 7, 11 and so on.
        unsigned long align_mask = (1UL << (rng() % 4)) - 1, align_offset = rng() % 4;
        unsigned long got = bitmap_find_next_zero_area_off(a.p(), n, start, nr, align_mask, align_offset);
        // The first start at or after start, aligned, of nr clear bits inside the map.
        unsigned long want = ~0UL;
        for (unsigned long s = start; s + nr <= n; s++) {
            if ((s + align_offset) & align_mask)
                continue;
            bool clear = true;
            for (unsigned i = 0; i < nr; i++)
                clear &= !ma[s + i];
            if (clear) {
                want = s;
                break;
            }
        }
        // On failure only a result above n is required, so callers should test for that and not
        // for a particular value.
        if (want == ~0UL)
            EXPECT_GT(got, n);
        else
            EXPECT_EQ(got, want);
    });
    std::mt19937 rng(0);
    // A density of 100 sets each bit, so not even a single clear bit can be found.
    bm full(70, rng, 100);
    EXPECT_GT(bitmap_find_next_zero_area_off(full.p(), 70, 0, 1, 0, 0), 70u);
}

TEST(bitmap, arr64_pos_and_memweight)
{
    u64 arr[2] = {0x1122334455667788ULL, 0xffffffffffffffffULL};
    // Starts as all ones, so a word or a tail that the conversion fails to write would show.
    unsigned long map[4] = {~0UL, ~0UL, ~0UL, ~0UL};
    bitmap_from_arr64(map, arr, 100);
    EXPECT_EQ(map[0], 0x55667788UL);
    EXPECT_EQ(map[1], 0x11223344UL);
    EXPECT_EQ(map[2], 0xffffffffUL);
    EXPECT_EQ(map[3], 0xfUL); // masked to 100 bits
    u64 back[2] = {0, ~0ULL};
    // Puts stray bits above bit 100 of the map. They must not reach the array, whose second
    // element keeps only 100 - 64 = 36 bits.
    map[3] = ~0UL;
    bitmap_to_arr64(back, map, 100);
    EXPECT_EQ(back[0], arr[0]);
    EXPECT_EQ(back[1], 0xfffffffffULL);
    // 40 bits leave 8 in the second word, so 0x11223344 is cut to 0x44.
    bitmap_from_arr64(map, arr, 40);
    EXPECT_EQ(map[1], 0x44UL);

    // The alignment is fixed so that the offsets 0 to 4 below give known misaligned starts.
    alignas(8) u8 bytes[40];
    std::mt19937 rng(6);
    for (auto &b : bytes)
        b = u8(rng());
    // Lengths start at 0 and go up in threes, so runs end at varying places within a word.
    for (size_t off = 0; off < 5; off++)
        for (size_t len = 0; len + off <= sizeof(bytes); len += 3) {
            size_t want = 0;
            for (size_t i = 0; i < len; i++)
                want += __builtin_popcount(bytes[off + i]);
            EXPECT_EQ(memweight(bytes + off, len), want) << off << " " << len;
        }
}

TEST(bitmap, software_population_counts)
{
    std::mt19937 rng(8);
    for (int i = 0; i < 1000; i++) {
        u32 w = rng();
        u64 q = u64(rng()) << 32 | rng();
        EXPECT_EQ(__sw_hweight32(w), unsigned(__builtin_popcount(w)));
        // The whole of w is passed in, so the narrow counts must ignore the bits above their own
        // width.
        EXPECT_EQ(__sw_hweight16(w), unsigned(__builtin_popcount(w & 0xffff)));
        EXPECT_EQ(__sw_hweight8(w), unsigned(__builtin_popcount(w & 0xff)));
        EXPECT_EQ(__sw_hweight64(q), unsigned(__builtin_popcountll(q)));
    }
    EXPECT_EQ(__sw_hweight32(~0u), 32u);
    // The set bits are 2, 3 and 5, and the second argument counts from zero, so 2 names bit 5.
    // There is no fourth set bit, and the result is then 32.
    EXPECT_EQ(fns(0b101100, 0), 2u);
    EXPECT_EQ(fns(0b101100, 2), 5u);
    EXPECT_EQ(fns(0b101100, 3), 32u);
}

TEST(bitmap, little_endian_searches_give_the_consoles_answers)
{
    // Bit n lives in byte n / 8 at bit n % 8, whatever the build's order.
    alignas(4) u8 le[12] = {};
    le[0] = 0xff;
    le[1] = 0x7f; // bit 15 clear
    le[2] = 0xff;
    le[3] = 0xff;
    le[5] = 0x10; // bit 44 set
    le[9] = 0x01; // bit 72 set
    // Bit 15 is byte 1, bit 7. From 16 on, bytes 2 and 3 are full, so the next clear bit is 32,
    // the start of byte 4.
    EXPECT_EQ(_find_first_zero_bit_le(le, 96), 15u);
    EXPECT_EQ(_find_next_zero_bit_le(le, 96, 16), 32u);
    EXPECT_EQ(_find_next_bit_le(le, 96, 32), 44u);
    EXPECT_EQ(_find_next_bit_le(le, 96, 45), 72u);
    // Bit 72 is set but lies outside a map of 72 bits, so this 72 is the size, meaning "not
    // found", and not the bit found above.
    EXPECT_EQ(_find_next_bit_le(le, 72, 45), 72u); // past size
    EXPECT_EQ(_find_next_bit_le(le, 96, 73), 96u);
    unsigned long clump;
    unsigned long m[2] = {0x00a50000UL, 0x80000000UL};
    // Returns the position of the first bit of a non-zero byte, not of a set bit: 0xa5 is byte 2,
    // so 16. Later bit 63 is reported as 56, the start of its byte.
    EXPECT_EQ(find_next_clump8(&clump, m, 64, 0), 16u);
    EXPECT_EQ(clump, 0xa5UL);
    EXPECT_EQ(find_next_clump8(&clump, m, 64, 24), 56u);
    EXPECT_EQ(clump, 0x80UL);
    // With nothing left the size comes back.
    EXPECT_EQ(find_next_clump8(&clump, m, 64, 64), 64u);
}

// A random set bit: always one of the set bits, each of them in time; the size when none is set.
TEST(bitmap, random_bit_picks_one_of_the_set_bits)
{
    // Within 64 bits only 8, 32 and 63 are set. The third word is full, so a read past the size
    // would soon give a bit outside that set.
    unsigned long m[3] = {0x00000100UL, 0x80000001UL, 0xffffffffUL};
    std::set<unsigned long> seen;
    // With three candidates, 300 draws leave practically no chance that a fair choice misses one.
    for (int i = 0; i < 300; i++) {
        unsigned long bit = find_random_bit(m, 64);
        ASSERT_TRUE(bit == 8 || bit == 32 || bit == 63) << bit;
        seen.insert(bit);
    }
    EXPECT_EQ(seen.size(), 3u);
    // The same number with two meanings: at size 8 no bit is set and 8 is the size; at size 9 bit
    // 8 is the only candidate.
    EXPECT_EQ(find_random_bit(m, 8), 8u) << "weight 0";
    EXPECT_EQ(find_random_bit(m, 9), 8u) << "weight 1";
    for (int i = 0; i < 100; i++) {
        unsigned long bit = find_random_bit(m, 70);
        ASSERT_TRUE(bit == 8 || bit == 32 || bit == 63 || (bit >= 64 && bit < 70)) << bit;
    }
}

TEST(bitmap, bsearch_finds_each_element_and_nothing_else)
{
    int v[] = {1, 3, 5, 7, 9, 11, 13};
    // The key comes first and the element second; swapping them would turn the search the wrong
    // way.
    auto cmp = [](const void *k, const void *e) { return *static_cast<const int *>(k) - *static_cast<const int *>(e); };
    for (size_t n = 0; n <= 7; n++)
        for (int key = 0; key <= 14; key++) {
            void *got = vorel::bsearch(&key, v, n, sizeof(int), cmp);
            // The first n elements are the odd numbers up to 2n - 1, so for n = 3 just 1, 3 and 5
            // are found. The last term rules out n = 0, where 2 * n - 1 wraps.
            bool present = key % 2 && key <= int(2 * n - 1) && n;
            EXPECT_EQ(got != nullptr, present) << n << " " << key;
            if (got)
                EXPECT_EQ(*static_cast<int *>(got), key);
        }
}

namespace {

// One line of input for either parser. bits lists the expected set bits in rising order and is
// compared only when err is 0.
struct parse_case {
    const char *text;
    int nbits, err;
    std::vector<unsigned> bits;
};

std::vector<unsigned> set_bits(const unsigned long *m, unsigned n)
{
    std::vector<unsigned> r;
    for (unsigned i = 0; i < n; i++)
        if (test_bit(i, m))
            r.push_back(i);
    return r;
}

} // namespace

TEST(bitmap, parse_reads_the_mask_form)
{
    // Groups are 32 bits each with the lowest one last, so "ff,00000001" sets bit 0 and bits 32 to
    // 39. A newline ends the text, which is why "80000000\n,1" gives only bit 31. Nine digits in
    // one group, too many groups, or a set bit beyond the size all overflow.
    const parse_case cases[] = {
        {"ff", 40, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"ffffffff,ffffffff", 40, -EOVERFLOW, {}},
        {"ff,00000001", 40, 0, {0, 32, 33, 34, 35, 36, 37, 38, 39}},
        {"1,0", 40, 0, {32}},
        {"80000000\n,1", 40, 0, {31}},
        {" 3 , 1 ", 64, 0, {0, 32, 33}},
        {"123456789", 64, -EOVERFLOW, {}},
        {"1,2,3", 64, -EOVERFLOW, {}},
        {"fg", 64, -EINVAL, {}},
        {"", 64, 0, {}},
        {"0001", 1, 0, {0}},
        {"2", 1, -EOVERFLOW, {}},
    };
    for (auto &c : cases) {
        // Filled with ones, so a successful parse must also clear what the text does not mention,
        // even for empty text.
        unsigned long map[3] = {~0UL, ~0UL, ~0UL};
        int err = bitmap_parse(c.text, unsigned(::strlen(c.text)), map, c.nbits);
        EXPECT_EQ(err, c.err) << '"' << c.text << '"';
        if (!c.err)
            EXPECT_EQ(set_bits(map, unsigned(c.nbits)), c.bits) << '"' << c.text << '"';
    }
    // The length limit ends the text.
    unsigned long map[2];
    // A length of 1 leaves only the "1" of "1ff", hence bit 0 alone.
    EXPECT_EQ(bitmap_parse("1ff", 1, map, 64), 0);
    EXPECT_EQ(set_bits(map, 64), std::vector<unsigned>{0});
}

TEST(bitmap, parselist_reads_ranges_groups_all_and_N)
{
    // "a-b:used/group" takes the first used bits of each group, counted from a: "0-9:2/5" gives 0,
    // 1, 5, 6, and "2-N:3/4" over 10 bits gives 2 to 4 and 6 to 8. N is the last bit. 4294967296
    // does not fit in 32 bits and overflows; 4294967295 fits but is out of range.
    const parse_case cases[] = {
        {"0-9:2/5", 20, 0, {0, 1, 5, 6}},
        {"N", 20, 0, {19}},
        {"5-3", 20, -EINVAL, {}},
        {"0-20", 20, -ERANGE, {}},
        {"0-19", 20, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"all:1/4", 10, 0, {0, 4, 8}},
        {"1,3-4, 7\n9", 10, 0, {1, 3, 4, 7}},
        {"2-N:3/4", 10, 0, {2, 3, 4, 6, 7, 8}},
        {"0-9:0/5", 10, 0, {}},
        {"0-9:6/5", 10, -EINVAL, {}},
        {"0-9:1/0", 10, -EINVAL, {}},
        {"0-", 10, -EINVAL, {}},
        {"-1", 10, -EINVAL, {}},
        {"3x", 10, -EINVAL, {}},
        {"1:", 10, -EINVAL, {}},
        {"4294967296", 10, -EOVERFLOW, {}},
        {"4294967295", 10, -ERANGE, {}},
        {"", 10, 0, {}},
        {" , ", 10, 0, {}},
    };
    for (auto &c : cases) {
        unsigned long map[2] = {~0UL, ~0UL};
        int err = bitmap_parselist(c.text, map, c.nbits);
        EXPECT_EQ(err, c.err) << '"' << c.text << '"';
        if (!c.err)
            EXPECT_EQ(set_bits(map, unsigned(c.nbits)), c.bits) << '"' << c.text << '"';
    }
}

namespace {

// n fills the * in the format, where these specifiers take it as the number of bits and not as a
// field width.
std::string P(const char *fmt, int n, const void *p)
{
    char buf[2048];
    vorel::snprintf(buf, sizeof(buf), fmt, n, p);
    return buf;
}

} // namespace

TEST(bitmap, printed_as_mask_and_list_and_parsed_back)
{
    // Bits 63 to 69 run across a word boundary, so the list form must join them into one range.
    // The bits from 70 up are set as well, and must be cut off by the size.
    unsigned long m[3] = {0x0000f00fUL, 0x80000001UL, 0xffffffffUL};
    EXPECT_EQ(P("%*pb", 70, m), "3f,80000001,0000f00f");
    EXPECT_EQ(P("%*pb", 64, m), "80000001,0000f00f");
    // Five bits need two hex digits, so the leading zero is printed.
    EXPECT_EQ(P("%*pb", 5, m), "0f");
    EXPECT_EQ(P("%*pb", 0, m), "");
    EXPECT_EQ(P("%*pbl", 70, m), "0-3,12-15,32,63-69");
    EXPECT_EQ(P("%*pbl", 33, m), "0-3,12-15,32");
    EXPECT_EQ(P("%*pbl", 0, m), "");
    EXPECT_EQ(P("%*pb", 70, nullptr), "(null)");
    unsigned long single = 1UL << 5;
    EXPECT_EQ(P("%*pbl", 32, &single), "5");

    // Page-aligned because the room left is worked out from the buffer's address. At offset 4090
    // six bytes remain: five characters and the terminator.
    alignas(4096) static char page[4096];
    EXPECT_EQ(bitmap_print_to_pagebuf(true, page, m, 70), int(::strlen("0-3,12-15,32,63-69\n")));
    EXPECT_STREQ(page, "0-3,12-15,32,63-69\n");
    EXPECT_EQ(bitmap_print_to_pagebuf(false, page + 4090, m, 70), 5); // the rest of the page
    EXPECT_STREQ(page + 4090, "3f,80");

    // Printing and parsing are inverse on random maps.
    for_random_bitmaps(12, 100, [](std::mt19937 &rng) {
        unsigned n = random_size(rng);
        bm a(n, rng, int(rng() % 100));
        // Eight words hold 256 bits, enough for the largest random size of 223. They are not
        // initialised, so the parsers must write each valid bit.
        unsigned long back[8];
        std::string mask = P("%*pb", int(n), a.p()), list = P("%*pbl", int(n), a.p());
        ASSERT_EQ(bitmap_parse(mask.c_str(), unsigned(mask.size()), back, int(n)), 0) << mask;
        EXPECT_TRUE(bitmap_equal(back, a.p(), n)) << mask;
        ASSERT_EQ(bitmap_parselist(list.c_str(), back, int(n)), 0) << list;
        EXPECT_TRUE(bitmap_equal(back, a.p(), n)) << list;
    });
}
