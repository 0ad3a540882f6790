// The barrier's cross call to the CPU whose callback list it entrains on.
#include "barrier_xcall.h"

#include <vorel/smp.h>

namespace vorel {

int rcu_barrier_cross_call(int cpu) { return smp_call_function_single(cpu, rcu_barrier_handler, nullptr, 1); }

} // namespace vorel
