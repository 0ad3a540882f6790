// Bottom-up heapsort.  Sift-down walks to a leaf with one comparison per level and then back
// up to where the element belongs, which needs about half the comparisons of the textbook
// form; the sorting phase takes the two largest elements per round.
#include <vorel/compiler.h>
#include <vorel/sort.h>

namespace vorel {

namespace {

enum class swap_kind { words64, words32, bytes, user, user_r };

// Element swaps by unit size.  Unaligned elements are fine: the loads and stores go through
// memcpy, which compiles to plain word accesses.
void swap_words_32(void *a, void *b, size_t n)
{
    u8 *pa = static_cast<u8 *>(a), *pb = static_cast<u8 *>(b);
    do {
        n -= 4;
        u32 t, u;
        __builtin_memcpy(&t, pa + n, 4);
        __builtin_memcpy(&u, pb + n, 4);
        __builtin_memcpy(pa + n, &u, 4);
        __builtin_memcpy(pb + n, &t, 4);
    } while (n);
}

// Two 32-bit words at a time: the processor has no 64-bit integer loads.
void swap_words_64(void *a, void *b, size_t n)
{
    u8 *pa = static_cast<u8 *>(a), *pb = static_cast<u8 *>(b);
    do {
        n -= 8;
        u32 t[2], u[2];
        __builtin_memcpy(t, pa + n, 8);
        __builtin_memcpy(u, pb + n, 8);
        __builtin_memcpy(pa + n, u, 8);
        __builtin_memcpy(pb + n, t, 8);
    } while (n);
}

void swap_bytes(void *a, void *b, size_t n)
{
    u8 *pa = static_cast<u8 *>(a), *pb = static_cast<u8 *>(b);
    do {
        u8 t = pa[--n];
        pa[n] = pb[n];
        pb[n] = t;
    } while (n);
}

struct sorter {
    u8 *base;
    size_t size;
    cmp_func_t cmp;
    cmp_r_func_t cmp_r;
    swap_func_t swap;
    swap_r_func_t swap_r;
    const void *priv;
    swap_kind kind;

    int do_cmp(size_t a, size_t b) const
    {
        return cmp_r ? cmp_r(base + a, base + b, priv) : cmp(base + a, base + b);
    }

    void do_swap(size_t a, size_t b) const
    {
        switch (kind) {
        case swap_kind::words64: swap_words_64(base + a, base + b, size); break;
        case swap_kind::words32: swap_words_32(base + a, base + b, size); break;
        case swap_kind::bytes: swap_bytes(base + a, base + b, size); break;
        case swap_kind::user: swap(base + a, base + b, int(size)); break;
        case swap_kind::user_r: swap_r(base + a, base + b, int(size), priv); break;
        }
    }

    // The parent of the element at byte offset i: element k's parent is (k - 1) / 2, computed
    // without a division by size (lsbit is the lowest set bit of size).
    size_t parent(size_t i, size_t lsbit) const
    {
        i -= size;
        i -= size & (0 - (i & lsbit));
        return i / 2;
    }

    void run(size_t num)
    {
        size_t n = num * size;
        size_t a = (num / 2) * size;
        const size_t lsbit = size & (0 - size);
        unsigned int shift = 0;

        // Invariants: [a, n) is a heap, [n, num * size) is sorted, a <= b <= c <= d <= n.
        for (;;) {
            size_t b, c, d;

            if (a) {
                // Building the heap, or the root's turn after a child was sifted.
                a -= size << shift;
            } else if (n > 3 * size) {
                // Take the two largest: the root, then the greater of its children.
                n -= size;
                do_swap(0, n);
                shift = do_cmp(size, 2 * size) <= 0;
                a = size << shift;
                n -= size;
                do_swap(a, n);
            } else {
                break;
            }

            // Walk down to a leaf along the greater children.
            for (b = a; c = 2 * b + size, (d = c + size) < n;)
                b = do_cmp(c, d) > 0 ? c : d;
            if (d == n) // a last leaf without sibling
                b = c;
            // Back up to where the element at a belongs, then rotate it into place.
            while (b != a && do_cmp(a, b) >= 0)
                b = parent(b, lsbit);
            c = b;
            while (b != a) {
                b = parent(b, lsbit);
                do_swap(b, c);
            }
        }

        n -= size;
        do_swap(0, n);
        if (n == size * 2 && do_cmp(0, size) > 0)
            do_swap(0, size);
    }
};

void sort_any(void *base, size_t num, size_t size, cmp_func_t cmp, cmp_r_func_t cmp_r,
              swap_func_t swap, swap_r_func_t swap_r, const void *priv)
{
    if (num < 2 || !size)
        return;
    swap_kind kind;
    if (swap)
        kind = swap_kind::user;
    else if (swap_r)
        kind = swap_kind::user_r;
    else if (size % 8 == 0)
        kind = swap_kind::words64;
    else if (size % 4 == 0)
        kind = swap_kind::words32;
    else
        kind = swap_kind::bytes;
    sorter s = {static_cast<u8 *>(base), size, cmp, cmp_r, swap, swap_r, priv, kind};
    s.run(num);
}

} // namespace

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
            const void *priv)
{
    sort_any(base, num, size, nullptr, cmp_func, nullptr, swap_func, priv);
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
    sort_any(base, num, size, cmp_func, nullptr, swap_func, nullptr, nullptr);
}

void sort_r_nonatomic(void *base, size_t num, size_t size, cmp_r_func_t cmp_func,
                      swap_r_func_t swap_func, const void *priv)
{
    sort_r(base, num, size, cmp_func, swap_func, priv);
}

void sort_nonatomic(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
    sort(base, num, size, cmp_func, swap_func);
}

} // namespace vorel
