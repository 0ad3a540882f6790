// The hosted vmalloc range: from 16 MiB above the end of the hosted RAM map (see
// hosted/memory.h), rounded down to 16 MiB, to the task-stack area at the top of the window
// (which the host gives its tasks' stacks; on the console the range ends at the I/O remaps).
#include <asm/layout.h>
#include <hosted/memory.h>

#include <vorel/vmalloc.h>

namespace vorel {

unsigned long vmalloc_range_start() { return hosted_vmalloc_start(); }
unsigned long vmalloc_range_end() { return hosted_vmalloc_end(); }

} // namespace vorel
