// Timer-wheel timers (kernel/time/timer.cpp): timers that expire in jiffies, kept in a hashed
// wheel of 9 levels of 64 buckets whose granularity grows by 8 per level.  A timer never fires
// early and at most one bucket granule late.  Also the tick's per-task work.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct timer_list {
    hlist_node entry;          // prev_link NULL: not pending; next poisoned after a detach
    unsigned long expires;     // jiffies
    void (*function)(timer_list *timer); // NULL after shutdown
    u32 flags;                 // CPU, the flag bits below, the bucket index in bits 22-31
};

constexpr u32 TIMER_CPUMASK = 0x0003ffff;
constexpr u32 TIMER_MIGRATING = 0x00040000;
constexpr u32 TIMER_BASEMASK = TIMER_CPUMASK | TIMER_MIGRATING;
constexpr u32 TIMER_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_PINNED = 0x00100000;
constexpr u32 TIMER_IRQSAFE = 0x00200000;
constexpr u32 TIMER_INIT_FLAGS = TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE;
constexpr u32 TIMER_ARRAYSHIFT = 22;
constexpr u32 TIMER_ARRAYMASK = 0xffc00000;

// The value a detached timer's entry.next holds.
constexpr unsigned long TIMER_ENTRY_POISON = 0x122;

// Wheel geometry.
constexpr unsigned LVL_CLK_SHIFT = 3;
constexpr unsigned LVL_CLK_DIV = 1u << LVL_CLK_SHIFT;
constexpr unsigned LVL_CLK_MASK = LVL_CLK_DIV - 1;
constexpr unsigned LVL_BITS = 6;
constexpr unsigned LVL_SIZE = 1u << LVL_BITS;
constexpr unsigned LVL_MASK = LVL_SIZE - 1;
constexpr unsigned LVL_DEPTH = 9;
constexpr unsigned WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;
constexpr unsigned LVL_SHIFT(unsigned n) { return n * LVL_CLK_SHIFT; }
constexpr unsigned long LVL_GRAN(unsigned n) { return 1ul << LVL_SHIFT(n); }
constexpr unsigned long LVL_START(unsigned n) { return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT); }
constexpr unsigned LVL_OFFS(unsigned n) { return n * LVL_SIZE; }
constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = LVL_START(LVL_DEPTH);             // 0x3f000000
constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - LVL_GRAN(LVL_DEPTH - 1); // 0x3e000000
constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1ul << 30) - 1;

// The one wheel base.
struct timer_base {
    timer_list *running_timer;
    unsigned long clk;
    unsigned long next_expiry;
    unsigned int cpu;
    bool next_expiry_recalc;
    bool is_idle;
    bool timers_pending;
    unsigned long pending_map[WHEEL_SIZE / (8 * sizeof(unsigned long))];
    hlist_head vectors[WHEEL_SIZE];
};
extern timer_base timer_base_std;

void timer_init_key(timer_list *timer, void (*func)(timer_list *), u32 flags, const char *name, void *key);
inline void timer_setup(timer_list *timer, void (*func)(timer_list *), u32 flags)
{
    timer_init_key(timer, func, flags, nullptr, nullptr);
}
inline bool timer_pending(const timer_list *timer) { return !hlist_unhashed_lockless(&timer->entry); }

int mod_timer(timer_list *timer, unsigned long expires);
int mod_timer_pending(timer_list *timer, unsigned long expires);
int timer_reduce(timer_list *timer, unsigned long expires);
void add_timer(timer_list *timer);
void add_timer_local(timer_list *timer);
void add_timer_global(timer_list *timer);
void add_timer_on(timer_list *timer, int cpu);
int timer_delete(timer_list *timer);
int timer_shutdown(timer_list *timer);
int timer_delete_sync(timer_list *timer);
int timer_shutdown_sync(timer_list *timer);
// -1 while the callback runs, else as timer_delete.
int timer_delete_sync_try(timer_list *timer);

unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// The bucket index of expires against clk, and that bucket's expiry.
unsigned calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry);
void run_timer_softirq();
void timers_init();

// The work of one tick for the running task; user tells whether the tick interrupted user mode.
void update_process_times(int user);

// The tick's check of the CPU-time timers of the running task.
void run_posix_cpu_timers();

} // namespace vorel
