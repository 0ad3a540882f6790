// Busy waiting in the hosted build: delays advance the virtual clock by exactly the time asked
// for, and cpu_relax (the body of every polling loop) advances it by one polling quantum; both
// are delivery points for interrupts that became pending meanwhile.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

void hosted_cpu_relax();
__always_inline void cpu_relax() { hosted_cpu_relax(); }
void __delay(unsigned long ticks);
void udelay(unsigned long usecs);

} // namespace vorel
