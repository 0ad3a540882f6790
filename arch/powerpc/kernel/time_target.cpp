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

#include <vorel/irq_work.h>

namespace vorel {

// Raised interrupt work waits for the decrementer interrupt, whose handler runs the raised list
// when this flag is set.  The decrementer is left alone: the console image takes no decrementer
// interrupt yet, and one made pending at once would stop it at the vector.
constinit bool irq_work_raised_pending = false;

void arch_irq_work_raise() { irq_work_raised_pending = true; }

} // namespace vorel
