// The hosted vmalloc range: from 16 MiB above the end of the hosted RAM map (see
// hosted/memory.h) to the bottom of the I/O remaps.
#include <asm/layout.h>
#include <hosted/memory.h>

#include <vorel/vmalloc.h>

namespace vorel {

unsigned long vmalloc_range_start() { return hosted_vmalloc_start(); }
unsigned long vmalloc_range_end() { return IOREMAP_TOP; }

} // namespace vorel
