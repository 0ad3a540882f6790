// A small benchmark harness.  A benchmark is a function that runs its body `iters` times; the
// harness grows iters until a run takes long enough to measure, repeats it, and reports the
// best time per iteration.  bench_pair runs two benchmarks alternately and gives their ratio, so
// that a comparison holds when the machine's speed drifts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace bench {

using body = std::function<void(uint64_t iters)>;

struct registration {
    registration(const char *name, void (*fn)());
};

// Nanoseconds per iteration of b (best of several timed runs).
double measure(const body &b);
// Prints one line: name, ns/iteration and, when given, bytes per second.
void report(const std::string &name, double ns_per_iter, double bytes_per_iter = 0);
// Measures a and b alternately and prints both and the ratio a/b.
void compare(const std::string &name_a, const body &a, const std::string &name_b, const body &b,
             double bytes_per_iter = 0);

// Keeps the compiler from discarding a computed value.
template <typename T> inline void keep(const T &v) { asm volatile("" : : "g"(v) : "memory"); }
inline void clobber() { asm volatile("" : : : "memory"); }

} // namespace bench

#define BENCH(name)                                                                                \
    static void bench_##name();                                                                    \
    static bench::registration bench_reg_##name(#name, bench_##name);                              \
    static void bench_##name()
