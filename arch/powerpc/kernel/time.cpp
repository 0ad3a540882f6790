// The time base as the kernel's clock and the decrementer as its clock-event device.
//
// Time-base ticks become nanoseconds by a fixed multiplier and shift (set by time_init), so that
// the scheduler clock costs one high multiply and one shift and never divides.  next_tb is the
// time-base value of the programmed event (all ones: none); a decrementer interrupt before it
// re-arms the decrementer for the rest, as far as the decrementer reaches, so that events
// further away than the decrementer's range still fire on time.  Raised interrupt work keeps
// the decrementer at 0 until its interrupt has run the work.
#include <asm/clocksource.h>
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <vorel/cpumask.h>
#include <vorel/errno.h>
#include <vorel/hardirq.h>
#include <vorel/irq_work.h>
#include <vorel/math64.h>
#include <vorel/printk.h>
#include <vorel/rtc.h>
#include <vorel/sched_clock.h>

namespace vorel {

constinit unsigned long tb_frequency = 0;
constinit unsigned long cpu_clock_hz = 0;
constinit unsigned long tb_ticks_per_sec = 0;
constinit unsigned long tb_ticks_per_tick = 0;
constinit unsigned long tb_ticks_per_usec = 100; // until the rate is known
constinit tb_clock_params tb_clock = {};

u64 tb_to_ns(u64 ticks) { return __tb_to_ns(ticks); }

u64 sched_clock() { return __sched_clock(); }

u64 timebase_read(clocksource *) { return get_tb(); }

static_assert(ARCH_CLOCKSOURCE_INLINE_MASK == CLOCKSOURCE_MASK(64));

constinit clocksource clocksource_timebase = {
    .read = timebase_read,
    .mask = ARCH_CLOCKSOURCE_INLINE_MASK,
    .name = "timebase",
    .rating = 400,
    .vdso_clock_mode = VDSO_CLOCKMODE_ARCHTIMER,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

// ---- busy waiting ----------------------------------------------------------------------------

void udelay(unsigned long usecs)
{
    // Once the rate is known the delay is rounded up from the exact rate (the truncated
    // ticks-per-microsecond would wait short); before, the start-up value of 100 a microsecond.
    u64 ticks = tb_ticks_per_sec ? div_u64(u64(usecs) * tb_ticks_per_sec + 999999, 1000000)
                                 : u64(usecs) * tb_ticks_per_usec;
    // __delay measures in the low word of the time base: long waits go in pieces.
    constexpr unsigned long PIECE = 0x40000000;
    for (; ticks > PIECE; ticks -= PIECE)
        __delay(PIECE);
    __delay(static_cast<unsigned long>(ticks));
}

void calibrate_delay() { loops_per_tick = tb_ticks_per_tick; }

// ---- the decrementer ---------------------------------------------------------------------------

constinit u64 next_tb = ~0ull;
constinit u8 irq_work_pending = 0;

// The decrementer interrupts when it passes zero: a count of n ticks is written as n - 1.
// Raised interrupt work keeps it at 0, so that its interrupt still comes at once.
static void set_dec_or_work(u64 val)
{
    set_dec(val ? u32(val - 1) : 0);
    if (irq_work_pending)
        set_dec(0);
}

void arch_irq_work_raise()
{
    irq_work_pending = 1;
    set_dec(0);
}

int decrementer_set_next_event(unsigned long evt, clock_event_device *)
{
    next_tb = get_tb() + evt;
    // An event beyond the decrementer's reach is re-armed by the early interrupt.
    set_dec_or_work(evt < decrementer_max ? evt : decrementer_max);
    return 0;
}

int decrementer_shutdown(clock_event_device *)
{
    next_tb = ~0ull;
    set_dec_or_work(decrementer_max);
    return 0;
}

constinit clock_event_device decrementer_clockevent = {
    .set_next_event = decrementer_set_next_event,
    .features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP,
    .set_state_oneshot_stopped = decrementer_shutdown,
    .set_state_shutdown = decrementer_shutdown,
    .name = "decrementer",
    .rating = 200,
    .irq = 0,
};

constinit clock_event_device decrementers = {};

void timer_interrupt(pt_regs *regs)
{
    irq_enter();
    pt_regs *old_regs = set_irq_regs(regs);
    if (irq_work_pending) {
        irq_work_pending = 0;
        irq_work_run();
    }
    u64 now = get_tb();
    if (now >= next_tb) {
        next_tb = ~0ull;
        clock_event_device *evt = &decrementers;
        if (evt->event_handler)
            evt->event_handler(evt);
        irq_stat.timer_irqs_event++;
    } else {
        u64 left = next_tb - now;
        set_dec_or_work(left < decrementer_max ? left : decrementer_max);
        irq_stat.timer_irqs_others++;
    }
    set_irq_regs(old_regs);
    irq_exit();
}

void register_decrementer_clockevent(int cpu)
{
    clock_event_device *dec = &decrementers;
    if (dec->name)
        return; // registered already: the device is on the clock-event list
    *dec = decrementer_clockevent;
    dec->cpumask = cpumask_of(unsigned(cpu));
    clockevents_config_and_register(dec, u32(tb_frequency), 2, static_cast<unsigned long>(decrementer_max));
    static bool printed;
    if (!printed) {
        printed = true;
        printk(KERN_DEBUG "clockevent: %s mult[%x] shift[%d] cpu[%d]\n", dec->name, dec->mult, dec->shift, cpu);
    }
    decrementer_clockevent.mult = dec->mult;
    decrementer_clockevent.shift = dec->shift;
}

// Another processor's decrementer: never called on this one-processor kernel.
void secondary_cpu_time_init() { register_decrementer_clockevent(0); }

// ---- the persistent clock ----------------------------------------------------------------------

void read_persistent_clock64(timespec64 *ts)
{
    static bool first = true;
    ts->tv_nsec = 0;
    ts->tv_sec = 0;
    bool done = false;
    if (first) {
        first = false;
        if (ppc_md.time_init)
            timezone_offset = ppc_md.time_init();
        if (ppc_md.get_boot_time) {
            ts->tv_sec = ppc_md.get_boot_time() - timezone_offset;
            done = true;
        }
    }
    if (!done && ppc_md.get_rtc_time) {
        rtc_time tm = {};
        ppc_md.get_rtc_time(&tm);
        ts->tv_sec = rtc_tm_to_time64(&tm);
    }
    if (ts->tv_sec < 0)
        ts->tv_sec = 0;
}

int update_persistent_clock64(timespec64 now)
{
    if (!ppc_md.set_rtc_time)
        return -ENODEV;
    rtc_time tm;
    rtc_time64_to_tm(now.tv_sec + 1 + timezone_offset, &tm);
    return ppc_md.set_rtc_time(&tm);
}

} // namespace vorel
