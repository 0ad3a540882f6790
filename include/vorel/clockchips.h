// Clock-event devices: timers that raise an interrupt at a programmed time and call the
// device's event handler from it.  The clock-event core (kernel/time/clockevents.cpp) keeps
// the registered devices, converts nanosecond deltas into device ticks and switches device
// states; the tick layer (kernel/time/tick-common.cpp) chooses the tick device and installs
// its handler.
#pragma once

#include <vorel/cpumask.h>
#include <vorel/ktime.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct module;

enum clock_event_state : u32 {
    CLOCK_EVT_STATE_DETACHED = 0,
    CLOCK_EVT_STATE_SHUTDOWN = 1,
    CLOCK_EVT_STATE_PERIODIC = 2,
    CLOCK_EVT_STATE_ONESHOT = 3,
    CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

constexpr u32 CLOCK_EVT_FEAT_PERIODIC = 0x1;
constexpr u32 CLOCK_EVT_FEAT_ONESHOT = 0x2;
constexpr u32 CLOCK_EVT_FEAT_C3STOP = 0x8; // stops in deep idle
constexpr u32 CLOCK_EVT_FEAT_DUMMY = 0x10;
constexpr u32 CLOCK_EVT_FEAT_KTIME = 0x80; // programmed by absolute time


struct clock_event_device {
    void (*event_handler)(clock_event_device *dev);
    int (*set_next_event)(unsigned long delta, clock_event_device *dev);
    int (*set_next_ktime)(ktime_t expires, clock_event_device *dev);
    ktime_t next_event;   // the expiry last programmed; KTIME_MAX after shutdown
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;             // nanoseconds to ticks: (ns * mult) >> shift
    u32 shift;
    clock_event_state state;
    u32 features;
    unsigned long unused_word;
    u32 next_event_forced; // last programmed with the minimum delta because the time was too close
    unsigned long retries;
    int (*set_state_periodic)(clock_event_device *dev);
    int (*set_state_oneshot)(clock_event_device *dev);
    int (*set_state_oneshot_stopped)(clock_event_device *dev);
    int (*set_state_shutdown)(clock_event_device *dev);
    int (*tick_resume)(clock_event_device *dev);
    void (*broadcast)(const cpumask_t *mask);
    void (*suspend)(clock_event_device *dev);
    void (*resume)(clock_event_device *dev);
    unsigned long min_delta_ticks;
    unsigned long max_delta_ticks;
    const char *name;
    int rating;
    int irq;
    int bound_on;
    const cpumask_t *cpumask; // null: CPU 0's mask
    list_head list;
    module *owner;
};

inline bool clockevent_state_oneshot(const clock_event_device *dev)
{
    return dev->state == CLOCK_EVT_STATE_ONESHOT;
}
inline bool clockevent_state_shutdown(const clock_event_device *dev)
{
    return dev->state == CLOCK_EVT_STATE_SHUTDOWN;
}

// Stores the tick range, configures the device for freq Hz and registers it.
void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
void clockevents_register_device(clock_event_device *dev);
void clockevents_config(clock_event_device *dev, u32 freq);
u64 clockevent_delta2ns(unsigned long latch, clock_event_device *dev);
void clockevents_switch_state(clock_event_device *dev, clock_event_state state);
void clockevents_shutdown(clock_event_device *dev);
// Programs the device for the absolute time expires: 0, or -ETIME when that time has passed
// (and force is not set).
int clockevents_program_event(clock_event_device *dev, ktime_t expires, bool force);
void clockevents_exchange_device(clock_event_device *old, clock_event_device *dev);
// The handler of a device that is no longer the tick device.
void clockevents_handle_noop(clock_event_device *dev);
int clockevents_tick_resume(clock_event_device *dev);
// Re-configures for freq Hz and re-programs the device's event (interrupts off).
int clockevents_update_freq(clock_event_device *dev, u32 freq);
// The suspend (from the list's tail) and resume (from its head) callbacks of every attached device.
void clockevents_suspend();
void clockevents_resume();
// Removes a detached device, or replaces the tick device by the best other detached one:
// 0, -ENODEV (not registered) or -EBUSY (in use, or no replacement).
int clockevents_unbind_device(clock_event_device *ced, int cpu);
// The bodies of "current_device" (the tick device's name) and "unbind_device" (a device
// name: the byte count, or the unbinding's error) in /sys/devices/system/clockevents/clockevent0.
ssize_t current_device_show(char *buf);
ssize_t unbind_device_store(const char *buf, size_t count);
// Registers the subsystem and its device 0, a device initcall.
int init_clockevents_sysfs();

// The tick (kernel/time/tick-common.cpp): one tick device for the only CPU.
enum tick_device_mode { TICKDEV_MODE_PERIODIC = 0 };
struct tick_device {
    clock_event_device *evtdev;
    tick_device_mode mode;
};
extern int tick_do_timer_cpu;       // -2 until the first tick device claims jiffies for CPU 0
extern ktime_t tick_next_period;
tick_device *tick_get_device();
void tick_check_new_device(clock_event_device *dev);
bool tick_check_replacement(clock_event_device *curdev, clock_event_device *newdev);
void tick_setup_periodic(clock_event_device *dev, bool broadcast);
void tick_handle_periodic(clock_event_device *dev);
void tick_install_replacement(clock_event_device *dev);
// A tick device exists, is one-shot capable and keeps running in deep idle.
bool tick_is_oneshot_available();
// -EBUSY when the tick device stops in deep idle (no broadcast device can stand in), else 0.
int tick_broadcast_oneshot_control();
void tick_suspend_local();
void tick_resume_local();
void tick_suspend();
void tick_resume();
void tick_init();

} // namespace vorel
