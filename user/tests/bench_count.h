// Counting a benchmark's work in the program itself: the time base read before and after the
// operation's loop, which wiisim advances by one tick for every 12 guest instructions executed
// (so the boot, the set-up and the console output fall outside the figure; a loop during which
// the console dozes would count the idle time too).  A benchmark runs its loop for a warm-up,
// then for K and for 4K rounds in the same boot, and prints for each counted run
//   "PROG: counted MODE N rounds, F failed, I guest instructions"
// which scripts/bench turns into one figure per round over K and over 4K rounds.
#pragma once

#include <rt/stdio.h>
#include <rt/sys.h>

namespace bench_count {

constexpr unsigned long instructions_per_tick = 12;

// The time base's low word (the 750's own mftb encoding, into r3).
inline unsigned read_tbl()
{
    unsigned v;
    asm volatile(".long 0x7c6c42e6\n\tmr %0,3" : "=r"(v) : : "r3", "memory");
    return v;
}

// Brackets one loop: start() before it, stop() after it; ticks holds the ticks between.
struct span {
    unsigned at = 0, ticks = 0;
    void start() { at = read_tbl(); }
    void stop() { ticks = read_tbl() - at; }
};

// Runs fn(rounds, span&) -> failures for a warm-up of K/8 rounds (at least one), then for K and
// 4K rounds, printing the two counted runs' lines; fn brackets its own loop with the span.
// Returns the failures of all three runs.
template <class Fn> long run(const char *prog, const char *mode, long k, Fn fn)
{
    span s;
    long failed = fn(k / 8 > 0 ? k / 8 : 1, s);
    const long counts[2] = {k, 4 * k};
    for (long n : counts) {
        long f = fn(n, s);
        failed += f;
        printf("%s: counted %s %ld rounds, %ld failed, %lu guest instructions\n", prog, mode, n, f,
               (unsigned long)s.ticks * instructions_per_tick);
        flush_all();
    }
    return failed;
}

} // namespace bench_count
