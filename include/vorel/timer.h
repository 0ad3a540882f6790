// Timers: a function called from the timer softirq once jiffies reaches the timer's expiry
// (kernel/time/timer.cpp), and the tick's per-task work.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

constexpr u32 TIMER_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_PINNED = 0x00100000;
constexpr u32 TIMER_IRQSAFE = 0x00200000;

struct timer_list {
    hlist_node entry; // unhashed when not pending
    unsigned long expires;
    void (*function)(timer_list *);
    u32 flags;
};

void timer_init_key(timer_list *timer, void (*func)(timer_list *), unsigned int flags, const char *name, void *key);
inline void timer_setup(timer_list *timer, void (*func)(timer_list *), unsigned int flags)
{
    timer_init_key(timer, func, flags, nullptr, nullptr);
}
inline bool timer_pending(const timer_list *timer) { return !hlist_unhashed_lockless(&timer->entry); }
// Starts (or moves) the timer for expires; true when it was pending.
int mod_timer(timer_list *timer, unsigned long expires);
void add_timer(timer_list *timer);
void add_timer_on(timer_list *timer, int cpu);
void add_timer_global(timer_list *timer);
// Stops the timer; true when it was pending.  The sync form also waits for a running callback.
int timer_delete(timer_list *timer);
int timer_delete_sync(timer_list *timer);
void timers_init();

// The work of one tick for the running task; user tells whether the tick interrupted user mode.
void update_process_times(int user);

} // namespace vorel
