// Busy-wait delays on the time base.
#include <asm/delay.h>
#include <asm/reg.h>

namespace vorel {

// The console's time base runs at 60.75 MHz; 61 ticks a microsecond rounds up, so a delay is
// never short.  The 64-bit time base keeps long delays from wrapping.
constexpr u64 TB_TICKS_PER_USEC_CEIL = 61;

void udelay(unsigned long usecs)
{
    u64 start = get_tb();
    u64 ticks = u64(usecs) * TB_TICKS_PER_USEC_CEIL;
    while (get_tb() - start < ticks)
        ;
}

} // namespace vorel

#include <asm/time.h>
#include <vorel/irq_work.h>

namespace vorel {

// Raised interrupt work runs in the decrementer interrupt, which a decrementer of 0 takes at
// once (as soon as interrupts are enabled).
void arch_irq_work_raise()
{
    irq_work_raised_pending = true;
    set_dec(0);
}

} // namespace vorel
