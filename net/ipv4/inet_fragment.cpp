// Fragment reassembly directories: the queue count and the memory of a namespace's
// directory.  A namespace without a directory has nothing queued.
#include <vorel/inet_frag.h>

namespace vorel {

long frag_mem_limit(const fqdir *fqdir) { return fqdir ? atomic_long_read(&fqdir->mem) : 0; }

unsigned int fqdir_nqueues(const fqdir *fqdir) { return fqdir ? unsigned(atomic_read(&fqdir->nqueues)) : 0; }

} // namespace vorel
