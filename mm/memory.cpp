// Reports about the current task's mappings, and the address-space randomisation level.
#include <asm/traps.h>
#include <vorel/mm_types.h>

namespace vorel {

constinit int randomize_va_space = 1;

// The mapping that holds ip, after the prefix.  Tasks have no address spaces of their own yet,
// so no address lies in a mapping and nothing is printed.
void print_vma_addr(const char *, unsigned long) {}

} // namespace vorel
