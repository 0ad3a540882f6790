// Compiler attributes and small helpers used throughout the kernel.
#pragma once

// The host C library defines the same attribute under the same name for host-side programs.
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __maybe_unused __attribute__((unused))
#define __weak __attribute__((weak))
#define __cold __attribute__((cold))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __must_check __attribute__((warn_unused_result))
#define __nocheck_address __attribute__((no_sanitize("address")))
#define fallthrough __attribute__((fallthrough))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// Compiler-only ordering; the processor's barriers live in asm/barrier.h.
#define barrier() __asm__ __volatile__("" ::: "memory")

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)

namespace vorel {

// Reads and writes the compiler may not merge, tear or move across other volatile accesses.
template <typename T> __always_inline T READ_ONCE(const T &x)
{
    return *const_cast<const volatile T *>(&x);
}
template <typename T, typename V> __always_inline void WRITE_ONCE(T &x, V v)
{
    *const_cast<volatile T *>(&x) = static_cast<T>(v);
}

} // namespace vorel
