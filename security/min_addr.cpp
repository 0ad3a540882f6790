// The lowest address a user mapping may have without the raw-I/O capability: one page, so
// that a null pointer's neighbourhood stays unmapped.
#include <asm/page.h>
#include <vorel/mm.h>

namespace vorel {

constinit unsigned long mmap_min_addr = PAGE_SIZE;

} // namespace vorel
