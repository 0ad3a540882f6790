// The busy wait on the console's time base.
#include <asm/delay.h>
#include <asm/reg.h>

namespace vorel {

// Spins until the low word of the time base has advanced by ticks (the unsigned difference
// tolerates one wrap of that word).
void __delay(unsigned long ticks)
{
    u32 start = mftb();
    while (mftb() - start < ticks)
        ;
}

} // namespace vorel
