// The PTP test module: a clock "test clock" that follows the system time (its time is the
// real time plus an offset that settime and adjtime move), with one external time-stamp
// channel whose events a timer raises every 100 ms while the channel is on, a PPS output
// whose pulses a second timer raises once a second while it is on, and auxiliary work that
// reports its first run.
#include "module_record.h"

#include <vorel/ptp_clock_kernel.h>
#include <vorel/timer.h>

using vorel::ptp_clock_device;
using vorel::ptp_clock_event_record;
using vorel::ptp_clock_request;
using vorel::ptp_driver_info;
using vorel::timespec64;

// The class's exports and the time call this module makes, by these names (with "::" at the
// call, since the arguments' namespace holds the kernel's own declarations).
extern "C" ptp_clock_device *ptp_clock_register(ptp_driver_info *info, vorel::device *parent);
extern "C" int ptp_clock_unregister(ptp_clock_device *ptp);
extern "C" void ptp_clock_event(ptp_clock_device *ptp, ptp_clock_event_record *event);
extern "C" int ptp_schedule_worker(ptp_clock_device *ptp, unsigned long delay);
extern "C" void ktime_get_real_ts64(timespec64 *ts);

namespace {

constexpr long NSEC = 1000000000;
constexpr unsigned long EXTTS_TICKS = 100; // 100 ms at 1,000 ticks a second
constexpr unsigned long PPS_TICKS = 1000;
constexpr unsigned long PPS_STEP = 50;

ptp_clock_device *clock;
// The clock's time minus the system time, normalised: 0 <= offset_nsec < 10^9.
long long offset_sec;
long offset_nsec;
long dialed;
bool aux_reported;
vorel::timer_list extts_timer, pps_timer;
unsigned long extts_due, pps_due, pps_due_step;
bool extts_on, pps_on;

// Brings nsec (within one second either way) into 0 .. 10^9 - 1.
void normalise(long long *sec, long long *nsec)
{
    if (*nsec >= NSEC) {
        *nsec -= NSEC;
        ++*sec;
    } else if (*nsec < 0) {
        *nsec += NSEC;
        --*sec;
    }
}

// n / 10^9 and its remainder by shifts and subtractions (the image exports no 64-bit division).
unsigned long long split_seconds(unsigned long long n, unsigned long long *rem)
{
    unsigned long long q = 0, r = 0;
    for (int bit = 63; bit >= 0; bit--) {
        r = (r << 1) | ((n >> bit) & 1);
        if (r >= static_cast<unsigned long long>(NSEC)) {
            r -= NSEC;
            q |= 1ull << bit;
        }
    }
    *rem = r;
    return q;
}

void now(timespec64 *ts)
{
    timespec64 sys;
    ::ktime_get_real_ts64(&sys);
    long long sec = sys.tv_sec + offset_sec, nsec = sys.tv_nsec + offset_nsec;
    normalise(&sec, &nsec);
    ts->tv_sec = sec;
    ts->tv_nsec = long(nsec);
}

int tc_gettime(ptp_driver_info *, timespec64 *ts)
{
    now(ts);
    return 0;
}

int tc_settime(ptp_driver_info *, const timespec64 *ts)
{
    timespec64 sys;
    ::ktime_get_real_ts64(&sys);
    long long sec = ts->tv_sec - sys.tv_sec, nsec = ts->tv_nsec - sys.tv_nsec;
    normalise(&sec, &nsec);
    offset_sec = sec;
    offset_nsec = long(nsec);
    return 0;
}

int tc_adjtime(ptp_driver_info *, vorel::s64 delta)
{
    bool neg = delta < 0;
    unsigned long long rem, whole = split_seconds(neg ? 0ull - static_cast<unsigned long long>(delta)
                                                      : static_cast<unsigned long long>(delta), &rem);
    long long sec = offset_sec + (neg ? -static_cast<long long>(whole) : static_cast<long long>(whole));
    long long nsec = offset_nsec + (neg ? -static_cast<long long>(rem) : static_cast<long long>(rem));
    normalise(&sec, &nsec);
    offset_sec = sec;
    offset_nsec = long(nsec);
    return 0;
}

// The frequency is kept, not applied: the clock runs at the system time's rate.
int tc_adjfine(ptp_driver_info *, long scaled_ppm)
{
    dialed = scaled_ppm;
    return 0;
}

void extts_fire(vorel::timer_list *)
{
    timespec64 ts;
    now(&ts);
    ptp_clock_event_record ev = {};
    ev.type = vorel::PTP_CLOCK_EXTTS;
    ev.index = 0;
    ev.timestamp = vorel::u64(ts.tv_sec) * vorel::u64(NSEC) + vorel::u64(ts.tv_nsec);
    ::ptp_clock_event(clock, &ev);
    extts_due += EXTTS_TICKS;
    if (extts_on)
        ::mod_timer(&extts_timer, extts_due);
}

// The pulse timer runs at most PPS_STEP ticks ahead, where the timer wheel fires on the tick,
// so that pulses come PPS_TICKS apart.
void pps_fire(vorel::timer_list *)
{
    unsigned long now_ticks = static_cast<unsigned long>(get_jiffies_64());
    if (long(now_ticks - pps_due) >= 0) {
        ptp_clock_event_record ev = {};
        ev.type = vorel::PTP_CLOCK_PPS;
        ::ptp_clock_event(clock, &ev);
        pps_due += PPS_TICKS;
    }
    unsigned long next = pps_due;
    if (long(next - now_ticks) > long(PPS_STEP))
        next = now_ticks + PPS_STEP;
    if (pps_on)
        ::mod_timer(&pps_timer, next);
}

// Starts or stops a timer of the given period; the first run is one period from now.
void switch_timer(vorel::timer_list *timer, bool *running, unsigned long *due, unsigned long period, bool on)
{
    if (on == *running)
        return;
    *running = on;
    if (on) {
        *due = static_cast<unsigned long>(get_jiffies_64()) + period;
        ::mod_timer(timer, *due);
    } else {
        ::timer_delete_sync(timer);
    }
}

int tc_enable(ptp_driver_info *, ptp_clock_request *rq, int on)
{
    switch (rq->type) {
    case ptp_clock_request::PTP_CLK_REQ_EXTTS:
        if (rq->extts.index != 0)
            return -22;
        switch_timer(&extts_timer, &extts_on, &extts_due, EXTTS_TICKS, on != 0);
        return 0;
    case ptp_clock_request::PTP_CLK_REQ_PPS:
        if (on && !pps_on)
            pps_due = static_cast<unsigned long>(get_jiffies_64()) + PPS_TICKS;
        switch_timer(&pps_timer, &pps_on, &pps_due_step, PPS_STEP, on != 0);
        return 0;
    default:
        return -95;
    }
}

long tc_aux_work(ptp_driver_info *)
{
    if (!aux_reported) {
        aux_reported = true;
        printk("kmod_ptp: auxiliary work ran\n");
    }
    return -1;
}

ptp_driver_info test_info = {
    .owner = nullptr,
    .name = "test clock",
    .max_adj = 100000000,
    .n_alarm = 0,
    .n_ext_ts = 1,
    .n_per_out = 0,
    .n_pins = 0,
    .pps = 1,
    .supported_perout_flags = 0,
    .supported_extts_flags = PTP_RISING_EDGE | PTP_FALLING_EDGE | PTP_STRICT_FLAGS,
    .pin_config = nullptr,
    .adjfine = tc_adjfine,
    .adjtime = tc_adjtime,
    .gettime64 = tc_gettime,
    .settime64 = tc_settime,
    .enable = tc_enable,
    .do_aux_work = tc_aux_work,
};

bool is_error(const void *p) { return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-4095); }

} // namespace

__attribute__((section(".init.text"))) static int kmod_ptp_init()
{
    ::timer_init_key(&extts_timer, extts_fire, 0, nullptr, nullptr);
    ::timer_init_key(&pps_timer, pps_fire, 0, nullptr, nullptr);
    clock = ::ptp_clock_register(&test_info, nullptr);
    if (is_error(clock))
        return int(reinterpret_cast<long>(clock));
    ::ptp_schedule_worker(clock, 0);
    printk("kmod_ptp: test clock registered\n");
    return 0;
}

static void kmod_ptp_exit()
{
    ::ptp_clock_unregister(clock);
    // Unregistering turned the channel and the PPS output off; the timers are stopped anyway.
    ::timer_delete_sync(&extts_timer);
    ::timer_delete_sync(&pps_timer);
    printk("kmod_ptp: test clock unregistered\n");
}

KMOD_MODULE(kmod_ptp, kmod_ptp_init, kmod_ptp_exit);
