// The route cache a tunnel keeps: one counted route per processor, reset and torn down with
// the tunnel information that owns it.
#include <vorel/dst.h>
#include <vorel/dst_cache.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/percpu.h>
#include <vorel/string.h>

namespace vorel {

int dst_cache_init(dst_cache *cache, gfp_t gfp)
{
    cache->cache = static_cast<dst_cache_pcpu *>(__alloc_percpu_gfp(sizeof(dst_cache_pcpu), alignof(dst_cache_pcpu),
                                                                    gfp | __GFP_ZERO));
    if (!cache->cache)
        return -ENOMEM;
    memset(cache->cache, 0, sizeof(*cache->cache));
    cache->reset_ts = jiffies;
    return 0;
}

void dst_cache_reset_now(dst_cache *cache)
{
    if (!cache->cache)
        return;
    cache->reset_ts = jiffies;
    dst_entry *dst = xchg(&cache->cache->dst, static_cast<dst_entry *>(nullptr));
    dst_release(dst);
}

void dst_cache_destroy(dst_cache *cache)
{
    if (!cache->cache)
        return;
    dst_release(cache->cache->dst);
    free_percpu(cache->cache);
    cache->cache = nullptr;
}

} // namespace vorel
