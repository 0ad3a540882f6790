// Timers with 10,000 others pending: a mod_timer / timer_delete pair on the timer wheel, and an
// hrtimer_start / hrtimer_cancel pair on the monotonic base's time-ordered queue (the report's
// operations per second are pairs per second).
#include "bench.h"

#include <random>
#include <vector>

#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/timer.h>

namespace {

using namespace vorel;

constexpr int PENDING = 10000;

void timer_nop(timer_list *) {}
hrtimer_restart hrtimer_nop(hrtimer *) { return HRTIMER_NORESTART; }

void boot()
{
    static bool booted;
    if (booted)
        return;
    booted = true;
    timers_init();
    hrtimers_init();
}

} // namespace

BENCH(timer_wheel_mod_delete_10000_pending)
{
    boot();
    std::mt19937 rng(1);
    static std::vector<timer_list> others(PENDING);
    for (auto &t : others) {
        timer_setup(&t, timer_nop, 0);
        mod_timer(&t, jiffies + 1 + rng() % 100000);
    }
    timer_list t;
    timer_setup(&t, timer_nop, 0);
    unsigned long delta = 0;
    double ns = bench::measure([&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            mod_timer(&t, jiffies + 1 + (delta = (delta * 1103515245 + 12345) & 0xffff));
            timer_delete(&t);
        }
    });
    bench::report("mod_timer+timer_delete (10000 pending)", ns);
    for (auto &o : others)
        timer_delete(&o);
}

BENCH(hrtimer_start_cancel_10000_pending)
{
    boot();
    std::mt19937 rng(2);
    static std::vector<hrtimer> others(PENDING);
    for (auto &h : others) {
        hrtimer_setup(&h, hrtimer_nop, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        hrtimer_start(&h, ktime_t(1'000'000'000) + ktime_t(rng() % 100'000'000'000ull), HRTIMER_MODE_ABS);
    }
    hrtimer h;
    hrtimer_setup(&h, hrtimer_nop, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    u64 x = 7;
    double ns = bench::measure([&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            hrtimer_start(&h, ktime_t(1'000'000'000) + ktime_t((x >> 20) % 100'000'000'000ull), HRTIMER_MODE_ABS);
            hrtimer_cancel(&h);
        }
    });
    bench::report("hrtimer_start+hrtimer_cancel (10000 pending)", ns);
    for (auto &o : others)
        hrtimer_cancel(&o);
}
