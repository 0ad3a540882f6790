// Busy waiting on the console: the time-base code provides the delays; cpu_relax is only a
// compiler barrier on the 750.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

__always_inline void cpu_relax() { barrier(); }
void __delay(unsigned long ticks);
void udelay(unsigned long usecs);

} // namespace vorel
