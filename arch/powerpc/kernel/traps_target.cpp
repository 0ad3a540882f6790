// Bug sites on the console: only kernel addresses can hold one.
#include <asm/layout.h>
#include <vorel/bug.h>

namespace vorel {

bool is_valid_bugaddr(unsigned long addr) { return addr >= user_addr_limit; }

} // namespace vorel
