// Panic ownership.  The owner goes from "none" to the panicking processor once and never back,
// except through panic_reset (a crash handler's).  There is one processor, number 0.
#include <vorel/panic.h>

namespace vorel {

constinit atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);

static constexpr int this_cpu = 0;

bool panic_try_start() { return atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu) == PANIC_CPU_INVALID; }
void panic_reset() { atomic_cmpxchg(&panic_cpu, this_cpu, PANIC_CPU_INVALID); }
bool panic_in_progress() { return atomic_read(&panic_cpu) != PANIC_CPU_INVALID; }
bool panic_on_this_cpu() { return atomic_read(&panic_cpu) == this_cpu; }
bool panic_on_other_cpu() { return panic_in_progress() && !panic_on_this_cpu(); }

} // namespace vorel
