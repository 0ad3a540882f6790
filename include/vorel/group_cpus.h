// Grouping of processors for queue mapping.
#pragma once

#include <vorel/cpumask.h>

namespace vorel {

// numgrps masks spreading the processors evenly (the caller kfrees them), the count of
// non-empty ones in *nummasks; NULL for no groups or without memory.  With one processor it
// is all in the first group.
cpumask *group_cpus_evenly(unsigned int numgrps, unsigned int *nummasks);

} // namespace vorel
