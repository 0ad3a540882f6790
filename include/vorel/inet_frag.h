// Reassembly queues as the rest of IPv4 sees them: a namespace's fragment directory, the count
// of its queues and the memory they hold.
#pragma once

#include <vorel/atomic.h>
#include <vorel/types.h>

namespace vorel {

struct fqdir {
    atomic_long_t mem; // bytes held by the queues
    atomic_t nqueues;
};

// Null (no directory) reads as nothing queued.
long frag_mem_limit(const fqdir *fqdir);
unsigned int fqdir_nqueues(const fqdir *fqdir);

} // namespace vorel
