// The hosted processor layer's cache-level hooks (see hosted/cache_levels.h).
#include <hosted/cache_levels.h>

#include <vorel/cpu_cacheinfo.h>
#include <vorel/errno.h>

namespace vorel {

const hosted_cache_level_ops *hosted_cache_levels;

int init_cache_level(unsigned cpu)
{
    return hosted_cache_levels && hosted_cache_levels->init_cache_level ? hosted_cache_levels->init_cache_level(cpu)
                                                                         : -ENOENT;
}

int early_cache_level(unsigned cpu)
{
    return hosted_cache_levels && hosted_cache_levels->early_cache_level ? hosted_cache_levels->early_cache_level(cpu)
                                                                          : -ENOENT;
}

int populate_cache_leaves(unsigned cpu)
{
    return hosted_cache_levels && hosted_cache_levels->populate_cache_leaves
               ? hosted_cache_levels->populate_cache_leaves(cpu)
               : -ENOENT;
}

} // namespace vorel
