// The processor layer's answers to the generic cache information: the console's processor
// reports no levels or leaves of its own (its cache files come from the platform code), so
// the generic service finds nothing to show.
#include <vorel/cpu_cacheinfo.h>
#include <vorel/errno.h>

namespace vorel {

int init_cache_level(unsigned) { return -ENOENT; }
int early_cache_level(unsigned) { return -ENOENT; }
int populate_cache_leaves(unsigned) { return -ENOENT; }

} // namespace vorel
