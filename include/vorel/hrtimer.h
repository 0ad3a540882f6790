// High-resolution timers (kernel/time/hrtimer.cpp): timers that expire at a nanosecond time of
// the monotonic, real, boot or TAI clock, kept in time-ordered queues, two per clock (the hard
// bases run from the tick, the soft ones from the HRTIMER softirq).  Without a high-resolution
// mode the queues are run once per tick, so the resolution is the tick period.  Also the sleeps
// on an hrtimer (kernel/time/sleep_timeout.cpp).
#pragma once

#include <vorel/hrtimer_types.h>
#include <vorel/ktime.h>
#include <vorel/seqlock.h>
#include <vorel/timerqueue.h>

namespace vorel {

struct task_struct;
struct restart_block;

// The effective resolution: the tick period.
constexpr u32 HRTIMER_RESOLUTION_NS = 1000000;

struct hrtimer_sleeper {
    hrtimer timer;
    task_struct *task; // cleared by the wake-up
};

enum hrtimer_base_type : unsigned {
    HRTIMER_BASE_MONOTONIC,
    HRTIMER_BASE_REALTIME,
    HRTIMER_BASE_BOOTTIME,
    HRTIMER_BASE_TAI,
    HRTIMER_BASE_MONOTONIC_SOFT,
    HRTIMER_BASE_REALTIME_SOFT,
    HRTIMER_BASE_BOOTTIME_SOFT,
    HRTIMER_BASE_TAI_SOFT,
    HRTIMER_MAX_CLOCK_BASES,
};
constexpr u32 HRTIMER_ACTIVE_HARD = 0x0f;
constexpr u32 HRTIMER_ACTIVE_SOFT = 0xf0;

struct hrtimer_cpu_base;

struct hrtimer_clock_base {
    hrtimer_cpu_base *cpu_base;
    u32 index;
    int clockid;
    seqcount_t seq; // odd while a callback is being started or finished
    ktime_t expires_next;
    hrtimer *running;
    timerqueue_linked_head active;
    ktime_t offset; // this clock minus the monotonic clock
};

struct hrtimer_cpu_base {
    unsigned int cpu;
    u32 active_bases;
    u32 clock_was_set_seq;
    u8 hres_active;
    u8 in_hrtirq;
    u8 deferred_rearm;
    u8 hang_detected;
    u8 softirq_activated;
    u8 online;
    ktime_t expires_next;
    hrtimer *next_timer;
    ktime_t softirq_expires_next;
    hrtimer *softirq_next_timer;
    hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};
extern hrtimer_cpu_base hrtimer_bases;

// a + b, saturated at KTIME_MAX.
ktime_t ktime_add_safe(ktime_t a, ktime_t b);
// Signed 64-bit division by a 64-bit divisor.
s64 __ktime_divns(ktime_t kt, s64 div);

void hrtimer_setup(hrtimer *timer, hrtimer_restart (*function)(hrtimer *), int clock_id, hrtimer_mode mode);
void hrtimer_setup_on_stack(hrtimer *timer, hrtimer_restart (*function)(hrtimer *), int clock_id, hrtimer_mode mode);
void hrtimer_setup_sleeper_on_stack(hrtimer_sleeper *sl, int clock_id, hrtimer_mode mode);
inline void destroy_hrtimer_on_stack(hrtimer *) {}

void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode);
inline void hrtimer_start(hrtimer *timer, ktime_t tim, hrtimer_mode mode) { hrtimer_start_range_ns(timer, tim, 0, mode); }
void hrtimer_sleeper_start_expires(hrtimer_sleeper *sl, hrtimer_mode mode);
int hrtimer_try_to_cancel(hrtimer *timer);
int hrtimer_cancel(hrtimer *timer);
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval);
bool hrtimer_active(const hrtimer *timer);
inline bool hrtimer_is_queued(const hrtimer *timer) { return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED; }
ktime_t __hrtimer_get_remaining(const hrtimer *timer);
ktime_t hrtimer_cb_get_time(const hrtimer *timer);
hrtimer_restart hrtimer_wakeup(hrtimer *timer);

inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime_t time, u64 delta)
{
    timer->softexpires = time;
    timer->node.expires = ktime_add_safe(time, ktime_t(delta));
}
inline ktime_t hrtimer_get_expires(const hrtimer *timer) { return timer->node.expires; }
inline ktime_t hrtimer_get_softexpires(const hrtimer *timer) { return timer->softexpires; }

void hrtimer_run_queues();
void hrtimer_run_softirq();
void hrtimers_resume_local();
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_cpu_starting(unsigned int cpu);
void hrtimers_init();

// Sleeps until *expires (or for that long, relative) on the monotonic clock; the caller sets
// the task state first.  0 when the time was reached, -EINTR when woken earlier; a null
// expires sleeps until woken and gives -EINTR.
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, hrtimer_mode mode, int clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode);
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);

// The nanosleep core.
int do_nanosleep(hrtimer_sleeper *t, hrtimer_mode mode);
long hrtimer_nanosleep(ktime_t rqtp, hrtimer_mode mode, int clockid);
long hrtimer_nanosleep_restart(restart_block *restart);
int nanosleep_copyout(restart_block *restart, timespec64 *ts);

} // namespace vorel
