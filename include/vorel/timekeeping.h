// The system's clocks as the timekeeper (kernel/time/timekeeping.cpp) keeps them: wall time
// (real), monotonic, boot time (monotonic plus the time spent suspended), TAI and raw
// monotonic time, read consistently from the current clocksource; and the writers that set,
// step and advance them.
#pragma once

#include <vorel/ktime.h>
#include <vorel/time64.h>
#include <vorel/types.h>

struct __kernel_timex;

namespace vorel {

struct clocksource;
struct notifier_block;

// Clock ids of the POSIX clock calls.
constexpr int CLOCK_REALTIME = 0;
constexpr int CLOCK_MONOTONIC = 1;
constexpr int CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr int CLOCK_THREAD_CPUTIME_ID = 3;
constexpr int CLOCK_MONOTONIC_RAW = 4;
constexpr int CLOCK_REALTIME_COARSE = 5;
constexpr int CLOCK_MONOTONIC_COARSE = 6;
constexpr int CLOCK_BOOTTIME = 7;
constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;
constexpr int CLOCK_TAI = 11;
constexpr int MAX_CLOCKS = 16;
constexpr int CLOCK_AUX = MAX_CLOCKS; // 16 to 23: auxiliary clocks, none in this build
constexpr int MAX_AUX_CLOCKS = 8;

// The offsets from monotonic time that ktime_get_with_offset adds.
enum tk_offsets { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2, TK_OFFS_MAX };

// Monotonic nanoseconds; the others are monotonic plus their offset.
ktime_t ktime_get();
ktime_t ktime_get_with_offset(tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs);
ktime_t ktime_get_raw();
inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
inline ktime_t ktime_get_coarse_real() { return ktime_get_coarse_with_offset(TK_OFFS_REAL); }
inline ktime_t ktime_get_coarse_boottime() { return ktime_get_coarse_with_offset(TK_OFFS_BOOT); }
inline u64 ktime_get_ns() { return u64(ktime_get()); }
inline u64 ktime_get_real_ns() { return u64(ktime_get_real()); }
inline u64 ktime_get_boottime_ns() { return u64(ktime_get_boottime()); }
inline u64 ktime_get_raw_ns() { return u64(ktime_get_raw()); }

void ktime_get_real_ts64(timespec64 *ts);
void ktime_get_ts64(timespec64 *ts);
void ktime_get_raw_ts64(timespec64 *ts);
void ktime_get_coarse_real_ts64(timespec64 *ts);
void ktime_get_coarse_ts64(timespec64 *ts);
inline void ktime_get_boottime_ts64(timespec64 *ts) { *ts = ktime_to_timespec64(ktime_get_boottime()); }
time64_t ktime_get_seconds();
time64_t ktime_get_real_seconds();
time64_t __ktime_get_real_seconds();
unsigned ktime_get_resolution_ns();
void getboottime64(timespec64 *ts);
// CLOCK_REALTIME, CLOCK_MONOTONIC or CLOCK_MONOTONIC_RAW; {-1, 0} for any other id.
void ktime_get_clock_ts64(int clock_id, timespec64 *ts);

// Readers for any context, even inside a write of the timekeeper: they never wait.
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
u64 ktime_get_real_fast_ns();
u64 ktime_get_boot_fast_ns();
u64 ktime_get_tai_fast_ns();

// Every clock from one counter read.
struct system_time_snapshot {
    u64 cycles;
    ktime_t real;
    ktime_t boot;
    ktime_t raw;
    u32 cs_id;
    u32 clock_was_set_seq;
    u8 cs_was_changed_seq;
};
void ktime_get_snapshot(system_time_snapshot *systime_snapshot);

// A system counter value that a device reported: the clocksource it belongs to, its cycles,
// and whether the count is in nanoseconds.
struct system_counterval_t {
    u64 cycles;
    u32 cs_id;
    bool use_nsecs;
};
// The device's time and the system's real and raw time at one instant.
struct system_device_crosststamp {
    ktime_t device;
    ktime_t sys_realtime;
    ktime_t sys_monoraw;
};
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time, system_counterval_t *system_counterval,
                                                     void *ctx),
                                  void *ctx, system_time_snapshot *history, system_device_crosststamp *xtstamp);

// Monotonic now; the real, boot and TAI offsets are copied out when *cwsseq is not the
// timekeeper's clock-was-set sequence (which is then stored in *cwsseq).
ktime_t ktime_get_update_offsets_now(unsigned *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);

// Wall time for file timestamps, never before the latest fine-grained one handed out.
void ktime_get_real_ts64_mg(timespec64 *ts);
void ktime_get_coarse_real_ts64_mg(timespec64 *ts);

u64 random_get_entropy_fallback();
u64 timekeeping_max_deferment();
int timekeeping_valid_for_hres();

// Writers.  0 or -EINVAL (not a time that may be set, or one before boot).
int do_settimeofday64(const timespec64 *ts);
void timekeeping_warp_clock();
// Switches the timekeeper to cs: 0 when cs is current afterwards, else -1.
int timekeeping_notify(clocksource *cs);
int do_adjtimex(::__kernel_timex *txc);

// The tick: jiffies_64 (the caller holds the jiffies lock and its sequence count open) and the
// wall time.
void do_timer(unsigned long ticks);
void update_wall_time();

// Callbacks called with (clock was set, the timekeeper) after every publication.
int pvclock_gtod_register_notifier(notifier_block *nb);
int pvclock_gtod_unregister_notifier(notifier_block *nb);

void timekeeping_init();
int timekeeping_suspend();
void timekeeping_resume();
// The system-core record of the two, registered by the device-level initcall
// timekeeping_init_ops (kernel/time/timekeeping_syscore.cpp).
struct syscore;
extern syscore timekeeping_syscore;
int timekeeping_init_ops();
extern int timekeeping_suspended;

// The platform's persistent (battery-backed) clock: the wall time, {0, 0} when there is none.
void read_persistent_clock64(timespec64 *ts);

} // namespace vorel
