// Services the page allocator's reports need from subsystems of this build that do not keep
// the state: the swap cache has nothing to report.
#include "internal.h"

namespace vorel {

void show_swap_cache_info() {}

} // namespace vorel
