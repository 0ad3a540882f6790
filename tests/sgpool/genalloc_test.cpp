// Special-memory pools against a reference bitmap: each placement function on random
// allocation and free sequences, the bit count and unit rounding, the fixed offset, best fit,
// aligned placement, the queries, the DMA forms, and the fatal reports for frees of ranges the
// pool does not hold and destroys with allocations outstanding.
#include <random>
#include <vector>

#include <libds/support.h>
#include <tests/shared/warn_capture.h>

#include <vorel/genalloc.h>
#include <vorel/slab.h>

using namespace vorel;

namespace {

// The chunk's addresses are never touched by these pools (only the zeroing forms write).
constexpr unsigned long CHUNK = 0x20000000;

// Model of one chunk: one bool per allocation unit, true while the unit is taken. Its searches are
// plain linear scans that work in bit indices, so callers convert byte sizes to units first and
// turn results back into addresses themselves.
struct ref_map {
    std::vector<bool> bits;
    // The free run of n bits from bit s on, if there is one there.
    bool free_at(size_t s, size_t n) const
    {
        // Checked before any bit is read, so a run that would pass the end counts as not free.
        // With 200 bits, s = 195 and n = 10 is refused here.
        if (s + n > bits.size())
            return false;
        for (size_t i = s; i < s + n; i++)
            if (bits[i])
                return false;
        return true;
    }
    // Tries only the positions first, first + step, and so on, returning the lowest one that fits
    // or -1. A step of 1 is plain first fit; larger steps model the aligned placements.
    long first_fit(size_t n, size_t step, size_t first = 0) const
    {
        for (size_t s = first; s + n <= bits.size(); s += step)
            if (free_at(s, n))
                return long(s);
        return -1;
    }
    // Measures each maximal free run once and returns the start of the shortest one that holds n
    // bits, or -1 if none does.
    long best_fit(size_t n) const
    {
        long best = -1;
        size_t best_len = ~size_t(0);
        // There is no increment in the header: a taken bit moves s by one, and a free run moves it
        // to the run's end, so no run is measured again from its middle.
        for (size_t s = 0; s < bits.size();) {
            if (bits[s]) {
                s++;
                continue;
            }
            size_t e = s;
            while (e < bits.size() && !bits[e])
                e++;
            // The strict comparison keeps the lowest run when two have the same length.
            if (e - s >= n && e - s < best_len) {
                best_len = e - s;
                best = long(s);
            }
            s = e;
        }
        return best;
    }
};

// A failing placement check prints the enumerator's number, from 0 for first to 4 for best.
enum class algo { first, align, order_align, fixed, best };

struct pools : dstest::booted {};

} // namespace

TEST_F(pools, order_5_over_4_kib_is_128_bits_and_one_byte_takes_32)
{
    gen_pool *p = gen_pool_create(5, -1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(gen_pool_add_virt(p, CHUNK, 0x01000000, 4096, -1), 0);
    EXPECT_EQ(gen_pool_size(p), 4096u);
    EXPECT_EQ(gen_pool_avail(p), 4096u);
    // Starts out non-null so that the check below proves the failed call cleared it.
    void *owner = reinterpret_cast<void *>(1);
    EXPECT_EQ(gen_pool_alloc_owner(p, 0, &owner), 0u) << "0 bytes";
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(gen_pool_avail(p), 4096u);
    unsigned long a = gen_pool_alloc(p, 1);
    EXPECT_EQ(a, CHUNK);
    EXPECT_EQ(gen_pool_avail(p), 4096u - 32);
    // 33 bytes round up to 64, so with the 32 already taken, 96 bytes are gone.
    EXPECT_EQ(gen_pool_alloc(p, 33), CHUNK + 32) << "two units";
    EXPECT_EQ(gen_pool_avail(p), 4096u - 96);
    // 128 units in all: 125 more fit, then nothing.
    EXPECT_EQ(gen_pool_alloc(p, 125 * 32), CHUNK + 96);
    EXPECT_EQ(gen_pool_alloc(p, 1), 0u);
    // Each free passes the size that was requested, not the rounded one: 33 here gives back both
    // units.
    gen_pool_free(p, CHUNK + 96, 125 * 32);
    gen_pool_free(p, CHUNK + 32, 33);
    gen_pool_free(p, a, 1);
    EXPECT_EQ(gen_pool_avail(p), 4096u);
    gen_pool_destroy(p);
}

TEST_F(pools, placement_functions_against_a_reference_bitmap)
{
    // The fixed seed makes a failure repeatable. The generator is shared by all the algorithms, so
    // each continues the sequence where the last one stopped.
    std::mt19937 rng(2815);
    for (algo kind : {algo::first, algo::align, algo::order_align, algo::fixed, algo::best}) {
        gen_pool *p = gen_pool_create(4, -1); // 16-byte units
        ASSERT_NE(p, nullptr);
        // The chunk starts 0x30 past a 0x100 boundary, so aligned placement has an offset.
        unsigned long start = CHUNK + 0x30;
        ASSERT_EQ(gen_pool_add_owner(p, start, 0x800000, 200 * 16, -1, reinterpret_cast<void *>(0x77)), 0);
        ref_map ref{std::vector<bool>(200)};
        std::vector<std::pair<unsigned long, size_t>> held;
        for (int step = 0; step < 600; step++) {
            // Frees are tried on about a third of the steps, so the pool tends to fill up and
            // fragment, which brings the failing allocations into the comparison too.
            if (!held.empty() && rng() % 3 == 0) {
                size_t k = rng() % held.size();
                void *owner = nullptr;
                gen_pool_free_owner(p, held[k].first, held[k].second, &owner);
                EXPECT_EQ(owner, reinterpret_cast<void *>(0x77));
                // Rebuilds the bit range from the address and the requested size, rounding up as
                // the allocation step does; a different rounding would let the model drift from
                // the pool.
                size_t s = (held[k].first - start) / 16, n = (held[k].second + 15) / 16;
                for (size_t i = s; i < s + n; i++)
                    ref.bits[i] = false;
                held.erase(held.begin() + long(k));
                continue;
            }
            size_t size = 1 + rng() % 150;
            size_t n = (size + 15) / 16;
            long expect;
            unsigned long got;
            genpool_data_align al = {int(16u << (rng() % 5))};
            genpool_data_fixed fx = {(rng() % 200) * 16};
            switch (kind) {
            case algo::first:
                expect = ref.first_fit(n, 1);
                got = gen_pool_alloc_algo(p, size, gen_pool_first_fit, nullptr);
                break;
            case algo::align: {
                // Addresses aligned to al.align: bits whose address is a multiple of it.
                size_t step_bits = size_t(al.align) / 16;
                // First bit whose address is aligned. For 256: start % 256 is 48, 256 - 48 = 208,
                // and 208 / 16 = bit 13, which is address CHUNK + 0x100. The outer modulo gives 0
                // instead of a whole step when start is already aligned.
                size_t first = ((unsigned long)al.align - (start % al.align)) % al.align / 16;
                expect = ref.first_fit(n, step_bits, first);
                got = gen_pool_alloc_algo(p, size, gen_pool_first_fit_align, &al);
                break;
            }
            // The alignment here is of the bit index, not the address, so the chunk's 0x30 offset
            // plays no part: 5 units round up to 8 and may start at bit 0, 8, 16 and so on.
            case algo::order_align: {
                size_t pow = 1;
                while (pow < n)
                    pow <<= 1;
                expect = ref.first_fit(n, pow);
                got = gen_pool_alloc_algo(p, size, gen_pool_first_fit_order_align, nullptr);
                break;
            }
            case algo::fixed:
                expect = ref.free_at(fx.offset / 16, n) ? long(fx.offset / 16) : -1;
                got = gen_pool_alloc_algo(p, size, gen_pool_fixed_alloc, &fx);
                break;
            case algo::best:
                expect = ref.best_fit(n);
                got = gen_pool_alloc_algo(p, size, gen_pool_best_fit, nullptr);
                break;
            }
            // The pool reports failure as address 0, the model as -1; start is not zero, so the
            // two cannot be confused.
            ASSERT_EQ(got, expect < 0 ? 0 : start + unsigned(expect) * 16)
                << "algorithm " << int(kind) << " step " << step << " size " << size;
            if (got) {
                for (size_t i = size_t(expect); i < size_t(expect) + n; i++)
                    ref.bits[i] = true;
                held.push_back({got, size});
            }
            size_t free_bits = 0;
            for (bool b : ref.bits)
                free_bits += !b;
            ASSERT_EQ(gen_pool_avail(p), free_bits * 16);
        }
        for (auto &h : held)
            gen_pool_free(p, h.first, h.second);
        gen_pool_destroy(p);
    }
}

TEST_F(pools, fixed_offset_0x40_or_nothing_and_best_fit_takes_the_run_of_2)
{
    gen_pool *p = gen_pool_create(0, -1);
    ASSERT_EQ(gen_pool_add(p, CHUNK, 0x100, -1), 0);
    genpool_data_fixed fx = {0x40};
    EXPECT_EQ(gen_pool_alloc_algo(p, 0x10, gen_pool_fixed_alloc, &fx), CHUNK + 0x40);
    EXPECT_EQ(gen_pool_alloc_algo(p, 0x10, gen_pool_fixed_alloc, &fx), 0u) << "taken: nothing";
    gen_pool_free(p, CHUNK + 0x40, 0x10);
    gen_pool_destroy(p);

    // Bits: 5 free, 1 set, 2 free, 1 set, 3 free, the rest set.
    p = gen_pool_create(0, -1);
    ASSERT_EQ(gen_pool_add(p, CHUNK, 32, -1), 0);
    // One character per byte, as order 0 makes each unit a single byte. Fixed placement sets
    // exactly the wanted bits.
    const char *layout = "00000100100011111111111111111111";
    for (unsigned i = 0; i < 32; i++)
        if (layout[i] == '1') {
            genpool_data_fixed at = {i};
            ASSERT_EQ(gen_pool_alloc_algo(p, 1, gen_pool_fixed_alloc, &at), CHUNK + i);
        }
    gen_pool_set_algo(p, gen_pool_best_fit, nullptr);
    EXPECT_EQ(gen_pool_alloc(p, 2), CHUNK + 6);
    gen_pool_set_algo(p, nullptr, nullptr);
    EXPECT_EQ(p->algo, gen_pool_first_fit) << "NULL means first fit";
    EXPECT_EQ(gen_pool_alloc(p, 2), CHUNK + 0);
    // A fixed offset that is not a whole unit warns and gives nothing.
    gen_pool_destroy(gen_pool_create(0, -1));
    // Units are 8 bytes, so the offset 0x44 (68) falls in the middle of unit 8.
    gen_pool *q = gen_pool_create(3, -1);
    ASSERT_EQ(gen_pool_add(q, CHUNK, 0x100, -1), 0);
    warn_capture w;
    genpool_data_fixed odd = {0x44};
    EXPECT_EQ(gen_pool_alloc_algo(q, 8, gen_pool_fixed_alloc, &odd), 0u);
    EXPECT_EQ(w.traps, 1);
    gen_pool_destroy(q);
    for (unsigned i = 0; i < 32; i++)
        if (layout[i] == '1')
            gen_pool_free(p, CHUNK + i, 1);
    gen_pool_free(p, CHUNK + 6, 2);
    gen_pool_free(p, CHUNK, 2);
    gen_pool_destroy(p);
}

TEST_F(pools, queries_span_chunks_and_the_dma_forms_give_the_physical_address)
{
    gen_pool *p = gen_pool_create(5, -1);
    auto *mem = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
    unsigned long a = reinterpret_cast<unsigned long>(mem), b = a + 4096;
    ASSERT_EQ(gen_pool_add_virt(p, a, 0x100000, 4096, -1), 0);
    ASSERT_EQ(gen_pool_add_virt(p, b, 0x900000, 4096, -1), 0);
    EXPECT_EQ(gen_pool_size(p), 8192u);
    EXPECT_TRUE(gen_pool_has_addr(p, a, 4096));
    // The chunks are adjacent in virtual addresses, yet a range must lie within a single one: 4000
    // + 200 ends 104 bytes into the second.
    EXPECT_FALSE(gen_pool_has_addr(p, a + 4000, 200)) << "the range crosses into another chunk";
    EXPECT_FALSE(gen_pool_has_addr(p, a - 1, 1));
    EXPECT_EQ(gen_pool_virt_to_phys(p, b + 0x123), 0x900123u);
    EXPECT_EQ(gen_pool_virt_to_phys(p, a - 1), phys_addr_t(-1));
    int chunks = 0;
    gen_pool_for_each_chunk(p, [](gen_pool *, gen_pool_chunk *, void *d) { ++*static_cast<int *>(d); }, &chunks);
    EXPECT_EQ(chunks, 2);
    // The newest chunk comes first.
    memset(mem, 0xaa, 8192);
    dma_addr_t dma = 0;
    // 100 bytes occupy four units, 128 bytes, so byte 100 belongs to the allocation but must keep
    // its 0xaa fill.
    void *z = gen_pool_dma_zalloc(p, 100, &dma);
    EXPECT_EQ(z, reinterpret_cast<void *>(b));
    EXPECT_EQ(dma, 0x900000u);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(static_cast<u8 *>(z)[i], 0);
    EXPECT_EQ(static_cast<u8 *>(z)[100], 0xaa) << "only the size asked is zeroed";
    void *al = gen_pool_dma_alloc_align(p, 32, &dma, 1024);
    EXPECT_EQ(reinterpret_cast<unsigned long>(al) % 1024, 0u);
    EXPECT_EQ(dma, gen_pool_virt_to_phys(p, reinterpret_cast<unsigned long>(al)));
    EXPECT_EQ(gen_pool_dma_alloc(nullptr, 32, &dma), nullptr);
    gen_pool_free(p, reinterpret_cast<unsigned long>(z), 100);
    gen_pool_free(p, reinterpret_cast<unsigned long>(al), 32);
    EXPECT_EQ(gen_pool_avail(p), 8192u);
    gen_pool_destroy(p);
    kfree(mem);
}

TEST(pools_death, a_free_the_pool_does_not_hold_and_a_destroy_while_allocated_are_fatal)
{
    // Called inside each death statement, so the boot and the pool exist only in the child process
    // and every case starts with a fresh pool.
    auto setup = [] {
        test_kernel::boot("", true);
        gen_pool *p = gen_pool_create(5, -1);
        gen_pool_add(p, CHUNK, 4096, -1);
        return p;
    };
    EXPECT_DEATH(gen_pool_free(setup(), CHUNK + 4096, 32), "kernel BUG at lib/genalloc.cpp");
    EXPECT_DEATH(gen_pool_free(setup(), CHUNK + 64, 32), "kernel BUG at lib/genalloc.cpp") << "never allocated";
    // 4064 is the start of the last unit, so 64 bytes from there end 32 past the chunk.
    EXPECT_DEATH(
        {
            gen_pool *p = setup();
            gen_pool_alloc(p, 64);
            gen_pool_free(p, CHUNK + 4064, 64);
        },
        "kernel BUG at lib/genalloc.cpp")
        << "the range runs past the chunk";
    EXPECT_DEATH(
        {
            gen_pool *p = setup();
            gen_pool_alloc(p, 1);
            gen_pool_destroy(p);
        },
        "kernel BUG at lib/genalloc.cpp");
}
