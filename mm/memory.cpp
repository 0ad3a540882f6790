// Reports about the current task's mappings.
#include <asm/traps.h>

namespace vorel {

// The mapping that holds ip, after the prefix.  Tasks have no address spaces of their own yet,
// so no address lies in a mapping and nothing is printed.
void print_vma_addr(const char *, unsigned long) {}

} // namespace vorel
