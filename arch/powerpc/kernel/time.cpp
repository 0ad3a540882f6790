// The time base as the kernel's clock: the conversion of time-base ticks to nanoseconds by a
// fixed multiplier and shift (set by time_init), so that the scheduler clock costs one high
// multiply and one shift and never divides.  And the decrementer as the processor's
// clock-event device with its interrupt: next_tb is the time-base value of the programmed
// event (all ones: none); an interrupt before it re-arms the decrementer for the rest, as far
// as the decrementer reaches.
#include <asm/hardirq.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <vorel/hardirq.h>
#include <vorel/irq_work.h>
#include <vorel/math64.h>
#include <vorel/sched_clock.h>

namespace vorel {

constinit unsigned long tb_frequency = 0;
constinit unsigned long cpu_clock_hz = 0;
constinit unsigned long tb_ticks_per_sec = 0;
constinit unsigned long tb_ticks_per_tick = 0;
constinit unsigned long tb_ticks_per_usec = 100; // until the rate is known
constinit u64 tb_to_ns_scale = 0;
constinit unsigned tb_to_ns_shift = 0;
constinit u64 boot_tb = 0;

u64 tb_to_ns(u64 ticks) { return __arch_xprod_64(ticks, tb_to_ns_scale, false) << tb_to_ns_shift; }

u64 sched_clock() { return tb_to_ns(get_tb() - boot_tb); }

constinit u64 decrementers_next_tb = ~0ull;
constinit bool irq_work_raised_pending = false;

// The decrementer interrupts when it passes zero: a delta of d ticks is written as d - 1.
// Raised interrupt work keeps it at 0, so that its interrupt still comes at once.
static void set_dec_delta(u64 delta)
{
    if (delta > DECREMENTER_MAX)
        set_dec(DECREMENTER_MAX);
    else
        set_dec(delta ? u32(delta - 1) : 0);
    if (irq_work_raised_pending)
        set_dec(0);
}

int decrementer_set_next_event(unsigned long evt, clock_event_device *)
{
    decrementers_next_tb = get_tb() + evt;
    set_dec_delta(evt);
    return 0;
}

int decrementer_shutdown(clock_event_device *)
{
    decrementers_next_tb = ~0ull;
    set_dec(DECREMENTER_MAX);
    return 0;
}

constinit clock_event_device decrementer_clockevent = {
    .event_handler = nullptr,
    .set_next_event = decrementer_set_next_event,
    .name = "decrementer",
};

void timer_interrupt(pt_regs *regs)
{
    irq_enter();
    pt_regs *old = set_irq_regs(regs);
    if (irq_work_raised_pending) {
        irq_work_raised_pending = false;
        irq_work_run();
    }
    u64 now = get_tb();
    clock_event_device *evt = &decrementer_clockevent;
    if (now >= decrementers_next_tb && evt->event_handler) {
        decrementers_next_tb = ~0ull;
        evt->event_handler(evt);
        irq_stat.timer_irqs_event++;
    } else {
        set_dec_delta(decrementers_next_tb - now);
        irq_stat.timer_irqs_others++;
    }
    set_irq_regs(old);
    irq_exit();
}

} // namespace vorel
