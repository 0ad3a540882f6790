// Small arithmetic and pointer helpers: min/max/clamp, alignment, container_of, rounding.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>
#include <vorel/utility.h>

namespace vorel {

template <typename T> constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max(T a, T b) { return a > b ? a : b; }
template <typename T> constexpr T min3(T a, T b, T c) { return min(min(a, b), c); }
template <typename T> constexpr T max3(T a, T b, T c) { return max(max(a, b), c); }
// min_t/max_t: compare after converting both to T, as callers of mixed types must say.
template <typename T, typename A, typename B> constexpr T min_t(A a, B b) { return min<T>(T(a), T(b)); }
template <typename T, typename A, typename B> constexpr T max_t(A a, B b) { return max<T>(T(a), T(b)); }
template <typename T> constexpr T clamp(T v, T lo, T hi) { return min(max(v, lo), hi); }
template <typename T, typename A, typename L, typename H> constexpr T clamp_t(A v, L lo, H hi)
{
    return clamp<T>(T(v), T(lo), T(hi));
}

// Alignment of integers and pointers; a must be a power of two.
template <typename T, typename A> constexpr T ALIGN(T x, A a)
{
    return static_cast<T>((x + static_cast<T>(a) - 1) & ~(static_cast<T>(a) - 1));
}
template <typename T, typename A> constexpr T ALIGN_DOWN(T x, A a)
{
    return static_cast<T>(x & ~(static_cast<T>(a) - 1));
}
template <typename T, typename A> constexpr bool IS_ALIGNED(T x, A a)
{
    return (x & (static_cast<T>(a) - 1)) == 0;
}
template <typename T, typename A> inline T *PTR_ALIGN(T *p, A a)
{
    return reinterpret_cast<T *>(ALIGN(reinterpret_cast<uintptr_t>(p), static_cast<uintptr_t>(a)));
}
template <typename T> inline bool PTR_IS_ALIGNED(const T *p, uintptr_t a)
{
    return IS_ALIGNED(reinterpret_cast<uintptr_t>(p), a);
}

template <typename T> constexpr T DIV_ROUND_UP(T n, T d) { return (n + d - 1) / d; }
template <typename T> constexpr T round_up(T x, T y) { return ((x - 1) | (y - 1)) + 1; }
template <typename T> constexpr T round_down(T x, T y) { return x & ~(y - 1); }
template <typename T> constexpr T roundup(T x, T y) { return ((x + y - 1) / y) * y; }
template <typename T> constexpr T rounddown(T x, T y) { return x - (x % y); }

constexpr u32 upper_32_bits(u64 n) { return static_cast<u32>(n >> 32); }
constexpr u32 lower_32_bits(u64 n) { return static_cast<u32>(n); }

} // namespace vorel

// The enclosing object of a member: container_of(ptr, type, member).
#define container_of(ptr, type, member)                                                            \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

// The enclosing object of a member, through a member pointer (typed containers use this).
namespace vorel {
template <typename T, typename M> inline T *container_of_member(M *ptr, M T::*member)
{
    // A suitably aligned non-null address: nothing is read through it.
    const T *probe = reinterpret_cast<const T *>(uintptr_t(4096));
    auto off = reinterpret_cast<uintptr_t>(&(probe->*member)) - uintptr_t(4096);
    return reinterpret_cast<T *>(reinterpret_cast<char *>(ptr) - off);
}
} // namespace vorel

#define BUILD_BUG_ON(cond) static_assert(!(cond), "BUILD_BUG_ON(" #cond ")")
#define KB(x) ((x) * 1024UL)
#define MB(x) ((x) * 1024UL * 1024UL)
