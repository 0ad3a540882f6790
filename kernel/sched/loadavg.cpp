// The load average: every LOAD_FREQ ticks the run queue folds its change in (runnable +
// uninterruptible) tasks into calc_load_tasks, and ten ticks later the three averages decay
// toward that count with the factors 1884, 2014 and 2037 of 2048 (1, 5 and 15 minutes).
#include "sched.h"

namespace vorel {

// Loads are fixed point with 11 fraction bits: 2048 stands for 1.0, so 3072 reads as 1.5.
constexpr int FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
constexpr unsigned long EXP_1 = 1884;
constexpr unsigned long EXP_5 = 2014;
constexpr unsigned long EXP_15 = 2037;

constinit unsigned long avenrun[3] = {};
constinit atomic_long_t calc_load_tasks = ATOMIC_LONG_INIT(0);
constinit unsigned long calc_load_update = 0;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
    // A shift of 32 or more yields 0, as shifting a 32-bit value that far is undefined.
    for (int i = 0; i < 3; i++)
        loads[i] = shift >= 32 ? 0 : (avenrun[i] + offset) << shift;
}

long calc_load_fold_active(rq *rq, long adjust)
{
    // The cast to int lets a count that went below zero subtract: 0xffffffff adds -1.
    long nr_active = long(rq->nr_running) - adjust + long(int(rq->nr_uninterruptible));
    long delta = 0;
    if (nr_active != rq->calc_load_active) {
        delta = nr_active - rq->calc_load_active;
        // Remembering the folded count means the next call returns only what changed since.
        rq->calc_load_active = nr_active;
    }
    return delta;
}

// Rounds up while the average rises.
static unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    // Without this, truncation would stall a rising average: load 2047 with active 2048 and exp
    // 1884 gives 4192420 / 2048 = 2047, but 2048 with the round-up.
    if (active >= load)
        newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

// Raises x to the power n by repeated squaring, so n = 5 multiplies x and x^4; n = 0 gives 1.0.
// Adding half before each shift rounds to nearest.
static unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
    unsigned long result = 1ul << frac_bits;
    if (n) {
        for (;;) {
            if (n & 1) {
                result *= x;
                result += 1ul << (frac_bits - 1);
                result >>= frac_bits;
            }
            n >>= 1;
            if (!n)
                break;
            x *= x;
            x += 1ul << (frac_bits - 1);
            x >>= frac_bits;
        }
    }
    return result;
}

// Decays over n periods in one step by using exp^n, which assumes active stayed constant
// throughout.
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
    return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

void calc_global_load_tick(rq *rq)
{
    if (time_before(jiffies, rq->calc_load_update))
        return;
    long delta = calc_load_fold_active(rq, 0);
    if (delta)
        atomic_long_add(delta, &calc_load_tasks);
    // Stepping from the old deadline, not from jiffies, keeps the interval from drifting after a
    // late tick.
    rq->calc_load_update += LOAD_FREQ;
}

void calc_global_load()
{
    unsigned long sample_window = READ_ONCE(calc_load_update);
    if (time_before(jiffies, sample_window + 10))
        return;
    long active = atomic_long_read(&calc_load_tasks);
    // A negative total counts as 0, since the unsigned conversion would make it huge.
    unsigned long a = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
    avenrun[0] = calc_load(avenrun[0], EXP_1, a);
    avenrun[1] = calc_load(avenrun[1], EXP_5, a);
    avenrun[2] = calc_load(avenrun[2], EXP_15, a);
    WRITE_ONCE(calc_load_update, sample_window + LOAD_FREQ);
}

} // namespace vorel
