// Services the page allocator's reports and dirty accounting need from subsystems of this
// build that do not keep the state yet: every node is within its dirty limit, and the swap
// cache has nothing to report.
#include "internal.h"

namespace vorel {

bool node_dirty_ok(pglist_data *) { return true; }
void show_swap_cache_info() {}

} // namespace vorel
