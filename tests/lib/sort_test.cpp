// The heapsort: keys compared against a reference sort (it is not stable), every element size
// and swap choice, unaligned arrays, a caller's swap and the private-argument form.
#include <algorithm>
#include <random>

#include <vorel/sort.h>

using namespace vorel;

namespace {

// Elements of size bytes whose key is their first 4 bytes (little-endian); the rest of each
// element is a tag derived from the key, so that a swap which tears elements shows.
struct array {
    size_t size;
    std::vector<u8> bytes;
    u8 *base;
    // base starts misalign bytes into the vector, so every element address shifts by that amount.
    // The 8 spare bytes keep the storage non-empty even when n is 0.
    array(size_t n, size_t size_, size_t misalign, std::mt19937 &rng, u32 key_range)
        : size(size_), bytes(n * size_ + misalign + 8)
    {
        base = bytes.data() + misalign;
        for (size_t i = 0; i < n; i++)
            set(i, rng() % key_range);
    }
    void set(size_t i, u32 key)
    {
        u8 *e = base + i * size;
        // Each group of four bytes repeats the key with 0x55 more added per group. For key 0x0a,
        // byte 0 is 0x0a, byte 4 is 0x5f and byte 8 is 0xb4.
        for (size_t b = 0; b < size; b++)
            e[b] = u8((key >> (8 * (b % 4))) + (b / 4) * 0x55);
    }
    // Elements shorter than four bytes keep only the low part of the drawn key: 999999 (0xf423f)
    // in a two-byte element reads back as 0x423f.
    u32 key(size_t i) const
    {
        u32 k = 0;
        const u8 *e = base + i * size;
        for (size_t b = 0; b < size && b < 4; b++)
            k |= u32(e[b]) << (8 * b);
        return k;
    }
    // Rebuilds the tag from the key now in the element and compares it with the bytes that
    // travelled along. Elements of four bytes or fewer have no tag and pass at once.
    bool intact(size_t i) const
    {
        const u8 *e = base + i * size;
        u32 k = key(i);
        for (size_t b = 4; b < size; b++)
            if (e[b] != u8((k >> (8 * (b % 4))) + (b / 4) * 0x55))
                return false;
        return true;
    }
};

// The comparator has no size parameter, so this must be set before each sort that uses cmp_key.
size_t key_size;
int cmp_key(const void *a, const void *b)
{
    // Starting from zero widens short keys correctly, and memcpy allows the unaligned addresses
    // that the misaligned arrays produce.
    u32 ka = 0, kb = 0;
    memcpy(&ka, a, key_size < 4 ? key_size : 4);
    memcpy(&kb, b, key_size < 4 ? key_size : 4);
    // Comparing avoids a subtraction, whose unsigned 32-bit result could have the wrong sign as an
    // int.
    return ka < kb ? -1 : ka > kb;
}

TEST(sort, orders_keys_like_a_reference_sort_for_every_element_size)
{
    std::mt19937 rng(21);
    for (size_t size : {1u, 2u, 3u, 4u, 8u, 12u, 16u, 20u, 24u}) {
        for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 16u, 17u, 100u, 1001u}) {
            for (size_t misalign : {0u, 1u, 3u}) {
                u32 range = size == 1 ? 256 : (n % 2 ? 10 : 1000000); // with and without duplicates
                array a(n, size, misalign, rng, range);
                std::vector<u32> want;
                // The expected keys are read back from the array, not taken from the generator, so
                // truncation in short elements affects both sides alike.
                for (size_t i = 0; i < n; i++)
                    want.push_back(a.key(i));
                std::sort(want.begin(), want.end());
                key_size = size;
                sort(a.base, n, size, cmp_key, nullptr);
                for (size_t i = 0; i < n; i++) {
                    ASSERT_EQ(a.key(i), want[i]) << "size " << size << " n " << n << " at " << i;
                    ASSERT_TRUE(a.intact(i)) << "size " << size << " n " << n << " at " << i;
                }
            }
        }
    }
}

TEST(sort, reverse_order_and_trivial_inputs)
{
    int three[] = {3, 2, 1};
    // cmp_key reads the ints as unsigned, which orders them properly only because these tests use
    // no negative values.
    key_size = 4;
    sort(three, 3, sizeof(int), cmp_key, nullptr);
    EXPECT_EQ(std::vector<int>(three, three + 3), (std::vector<int>{1, 2, 3}));
    int one[] = {9};
    sort(one, 1, sizeof(int), cmp_key, nullptr);
    sort(one, 0, sizeof(int), cmp_key, nullptr);
    sort(one, 5, 0, cmp_key, nullptr); // size 0: nothing to do, nothing touched
    EXPECT_EQ(one[0], 9);
}

int swaps;
void count_swap(void *a, void *b, int size)
{
    swaps++;
    EXPECT_EQ(size, 4);
    int t;
    memcpy(&t, a, 4);
    memcpy(a, b, 4);
    memcpy(b, &t, 4);
}

TEST(sort, calls_the_callers_swap)
{
    std::vector<int> v = {5, 1, 4, 2, 3, 0};
    swaps = 0;
    key_size = 4;
    sort(v.data(), v.size(), sizeof(int), cmp_key, count_swap);
    EXPECT_EQ(v, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The input is out of order, so a sort that ignored the supplied function would leave the
    // counter at 0.
    EXPECT_GT(swaps, 0);
}

int cmp_priv(const void *a, const void *b, const void *priv)
{
    // The direction is 1 or -1 and flips the result: with -1, comparing 9 to 5 gives -1, so 9 goes
    // first. Equal values still give 0.
    int dir = *static_cast<const int *>(priv);
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return dir * (x < y ? -1 : x > y);
}

void swap_priv(void *a, void *b, int size, const void *priv)
{
    EXPECT_NE(priv, nullptr);
    std::swap(*static_cast<int *>(a), *static_cast<int *>(b));
}

TEST(sort_r, passes_the_private_argument)
{
    std::vector<int> v = {1, 9, 3, 7, 5};
    int descending = -1;
    sort_r(v.data(), v.size(), sizeof(int), cmp_priv, nullptr, &descending);
    EXPECT_EQ(v, (std::vector<int>{9, 7, 5, 3, 1}));
    int ascending = 1;
    // Starts from the descending result of the first call, so this pass has to reverse the array,
    // and swap_priv checks that it also receives the pointer.
    sort_r_nonatomic(v.data(), v.size(), sizeof(int), cmp_priv, swap_priv, &ascending);
    EXPECT_EQ(v, (std::vector<int>{1, 3, 5, 7, 9}));
}

} // namespace
