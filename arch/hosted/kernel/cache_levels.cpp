// The hosted processor layer's cache-level hooks (see hosted/cache_levels.h).
#include <hosted/cache_levels.h>

#include <vorel/cpu_cacheinfo.h>
#include <vorel/errno.h>

namespace vorel {

const hosted_cache_level_ops *hosted_cache_levels;

// The installed levels' hook in slot, or -ENOENT when none is installed there.
static int call_level(int (*hosted_cache_level_ops::*slot)(unsigned), unsigned cpu)
{
    return hosted_cache_levels && hosted_cache_levels->*slot ? (hosted_cache_levels->*slot)(cpu) : -ENOENT;
}

int init_cache_level(unsigned cpu) { return call_level(&hosted_cache_level_ops::init_cache_level, cpu); }

int early_cache_level(unsigned cpu) { return call_level(&hosted_cache_level_ops::early_cache_level, cpu); }

int populate_cache_leaves(unsigned cpu) { return call_level(&hosted_cache_level_ops::populate_cache_leaves, cpu); }

} // namespace vorel
