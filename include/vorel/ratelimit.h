// Rate limiting of messages and events: at most `burst` events in each window of `interval`
// ticks; the rest are counted as suppressed and reported when the next window opens.
#pragma once

#include <vorel/atomic.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/spinlock.h>

namespace vorel {

constexpr int DEFAULT_RATELIMIT_INTERVAL = 5 * HZ;
constexpr int DEFAULT_RATELIMIT_BURST = 10;

// Flags: report the suppressed count only on release; the state has been set up.
constexpr unsigned long RATELIMIT_MSG_ON_RELEASE = 1UL << 0;
constexpr unsigned long RATELIMIT_INITIALIZED = 1UL << 1;

struct ratelimit_state {
    raw_spinlock_t lock;
    int interval;
    int burst;
    atomic_t remaining;
    atomic_t suppressed;
    unsigned long flags;
    unsigned long window_start;
};

#define RATELIMIT_STATE_INIT(interval_init, burst_init)                                            \
    {.lock = {}, .interval = (interval_init), .burst = (burst_init), .remaining = ATOMIC_INIT(0),   \
     .suppressed = ATOMIC_INIT(0), .flags = 0, .window_start = 0}
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)                                    \
    ::vorel::ratelimit_state name = RATELIMIT_STATE_INIT(interval_init, burst_init)

inline void ratelimit_state_init(ratelimit_state *rs, int interval, int burst)
{
    *rs = RATELIMIT_STATE_INIT(interval, burst);
}
inline void ratelimit_set_flags(ratelimit_state *rs, unsigned long flags) { rs->flags = flags; }

// 1: go ahead; 0: suppressed.
int ___ratelimit(ratelimit_state *rs, const char *func);
#define __ratelimit(state) ::vorel::___ratelimit(state, __func__)

#define printk_ratelimited(fmt, ...)                                                               \
    ({                                                                                             \
        static DEFINE_RATELIMIT_STATE(_rs, ::vorel::DEFAULT_RATELIMIT_INTERVAL,                     \
                                      ::vorel::DEFAULT_RATELIMIT_BURST);                           \
        if (__ratelimit(&_rs))                                                                     \
            ::vorel::printk(fmt, ##__VA_ARGS__);                                                   \
    })
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

} // namespace vorel
