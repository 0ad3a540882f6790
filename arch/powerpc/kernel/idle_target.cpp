// The console's idle hook.  The machine has no power-saving routine installed, so idling is
// the idle loop's own polling of the reschedule flag.
#include <vorel/cpu.h>

namespace vorel {

void arch_cpu_idle() {}

} // namespace vorel
