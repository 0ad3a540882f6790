// The decrementer's handler.  No clock-event device is registered yet, so no tick is ever due:
// a decrementer interrupt runs the raised interrupt work and re-arms the decrementer as far
// out as it goes, counted as a timer interrupt for others.
#include <asm/hardirq.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <vorel/hardirq.h>
#include <vorel/irq_work.h>

namespace vorel {

constexpr u32 DECREMENTER_MAX = 0x7fffffff;

void timer_interrupt(pt_regs *regs)
{
    set_dec(DECREMENTER_MAX);
    irq_enter();
    pt_regs *old = set_irq_regs(regs);
    irq_work_run();
    irq_stat.timer_irqs_others++;
    set_irq_regs(old);
    irq_exit();
}

} // namespace vorel
