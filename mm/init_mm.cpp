// The kernel's own address space; start-up records the image's bounds in it.
#include <vorel/mm_types.h>

namespace vorel {

constinit mm_struct init_mm = {};

} // namespace vorel
