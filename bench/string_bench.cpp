// The kernel's copy, fill and length routines (their portable forms, as the hosted build runs
// them) beside the host C library's, at several sizes, aligned and unaligned.  Both are called
// through function pointers so that the compiler inlines neither.
#include "bench.h"

#include <cstring>
#include <string>

#include <vorel/string.h>

namespace {

using copy_fn = void *(*)(void *, const void *, size_t);
using fill_fn = void *(*)(void *, int, size_t);
using len_fn = size_t (*)(const char *);

copy_fn volatile ours_memcpy = vorel::memcpy;
copy_fn volatile libc_memcpy = ::memcpy;
fill_fn volatile ours_memset = vorel::memset;
fill_fn volatile libc_memset = ::memset;
len_fn volatile ours_strlen = vorel::strlen;
len_fn volatile libc_strlen = ::strlen;

constexpr size_t sizes[] = {8, 64, 256, 4096, 65536};
alignas(64) unsigned char src[65536 + 64];
alignas(64) unsigned char dst[65536 + 64];

std::string label(const char *what, size_t n, bool unaligned)
{
    return std::string(what) + " " + std::to_string(n) + (unaligned ? " unaligned" : " aligned");
}

bench::body copy_body(copy_fn f, size_t n, bool unaligned)
{
    unsigned char *d = dst + (unaligned ? 3 : 0);
    const unsigned char *s = src + (unaligned ? 1 : 0);
    return [=](uint64_t iters) {
        for (uint64_t i = 0; i < iters; i++) {
            f(d, s, n);
            bench::clobber();
        }
    };
}

bench::body fill_body(fill_fn f, size_t n, bool unaligned)
{
    unsigned char *d = dst + (unaligned ? 3 : 0);
    return [=](uint64_t iters) {
        for (uint64_t i = 0; i < iters; i++) {
            f(d, int(i & 1), n);
            bench::clobber();
        }
    };
}

bench::body len_body(len_fn f, size_t n, bool unaligned)
{
    const char *s = reinterpret_cast<const char *>(src + (unaligned ? 1 : 0));
    return [=](uint64_t iters) {
        size_t sum = 0;
        for (uint64_t i = 0; i < iters; i++) {
            sum += f(s);
            bench::clobber();
        }
        bench::keep(sum);
    };
}

} // namespace

BENCH(string_memcpy)
{
    for (size_t n : sizes)
        for (bool u : {false, true})
            bench::compare(label("memcpy", n, u), copy_body(ours_memcpy, n, u), "host libc",
                           copy_body(libc_memcpy, n, u), double(n));
}

BENCH(string_memset)
{
    for (size_t n : sizes)
        for (bool u : {false, true})
            bench::compare(label("memset", n, u), fill_body(ours_memset, n, u), "host libc",
                           fill_body(libc_memset, n, u), double(n));
}

BENCH(string_strlen)
{
    for (size_t n : sizes)
        for (bool u : {false, true}) {
            // A string of n bytes from the chosen start.
            std::memset(src, 'x', sizeof(src));
            src[(u ? 1 : 0) + n] = 0;
            bench::compare(label("strlen", n, u), len_body(ours_strlen, n, u), "host libc",
                           len_body(libc_strlen, n, u), double(n));
        }
}
