// The decrementer as the processor's clock-event device and its interrupt.  next_tb is the
// time-base value of the programmed event (all ones: none); an interrupt before it re-arms the
// decrementer for the rest, as far as the decrementer reaches.
#include <asm/hardirq.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <vorel/hardirq.h>
#include <vorel/irq_work.h>

namespace vorel {

constinit u64 decrementers_next_tb = ~0ull;

// The decrementer interrupts when it passes zero: a delta of d ticks is written as d - 1.
static void set_dec_delta(u64 delta)
{
    if (delta > DECREMENTER_MAX)
        set_dec(DECREMENTER_MAX);
    else
        set_dec(delta ? u32(delta - 1) : 0);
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
    irq_work_run();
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
