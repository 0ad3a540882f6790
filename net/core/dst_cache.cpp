// The route cache a tunnel keeps: per processor, one counted route with its cookie and the source
// address chosen for it.  A lookup misses (and drops the route) when the slot was last refreshed
// no later than the cache's last reset or when the route family's check rejects a stale route;
// every miss refreshes the slot, so only a route stored after a miss in a later jiffy than the
// reset survives it.
#include <vorel/dst.h>
#include <vorel/dst_cache.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/jiffies.h>
#include <vorel/percpu.h>
#include <vorel/string.h>

namespace vorel {

// This system has one processor: the per-processor area holds one slot.
static dst_cache_pcpu *dst_cache_this_slot(dst_cache *cache) { return cache->cache; }

static void dst_cache_per_cpu_dst_set(dst_cache_pcpu *idst, dst_entry *dst, u32 cookie)
{
    dst_release(idst->dst);
    if (dst)
        dst_hold(dst);
    idst->cookie = cookie;
    idst->dst = dst;
}

static dst_entry *dst_cache_per_cpu_get(dst_cache *cache, dst_cache_pcpu *idst)
{
    dst_entry *dst = idst->dst;
    if (dst) {
        // The slot's own reference keeps the route alive while it is checked.
        dst_hold(dst);
        if (time_after(idst->refresh_ts, READ_ONCE(cache->reset_ts)) &&
            (!dst->obsolete || (dst->ops->check && dst->ops->check(dst, idst->cookie))))
            return dst;
        dst_cache_per_cpu_dst_set(idst, nullptr, 0);
        dst_release(dst);
    }
    idst->refresh_ts = jiffies;
    return nullptr;
}

dst_entry *dst_cache_get(dst_cache *cache)
{
    if (!cache->cache)
        return nullptr;
    return dst_cache_per_cpu_get(cache, dst_cache_this_slot(cache));
}
EXPORT_SYMBOL(dst_cache_get);

dst_entry *dst_cache_get_ip4(dst_cache *cache, be32 *saddr)
{
    if (!cache->cache)
        return nullptr;
    dst_cache_pcpu *idst = dst_cache_this_slot(cache);
    dst_entry *dst = dst_cache_per_cpu_get(cache, idst);
    if (dst)
        *saddr = idst->in_saddr;
    return dst;
}
EXPORT_SYMBOL(dst_cache_get_ip4);

dst_entry *dst_cache_get_ip6(dst_cache *cache, in6_addr *saddr)
{
    if (!cache->cache)
        return nullptr;
    dst_cache_pcpu *idst = dst_cache_this_slot(cache);
    dst_entry *dst = dst_cache_per_cpu_get(cache, idst);
    if (dst)
        *saddr = idst->in6_saddr;
    return dst;
}
EXPORT_SYMBOL(dst_cache_get_ip6);

void dst_cache_set_ip4(dst_cache *cache, dst_entry *dst, be32 saddr)
{
    if (!cache->cache)
        return;
    dst_cache_pcpu *idst = dst_cache_this_slot(cache);
    dst_cache_per_cpu_dst_set(idst, dst, 0);
    idst->in_saddr = saddr;
}
EXPORT_SYMBOL(dst_cache_set_ip4);

void dst_cache_set_ip6(dst_cache *cache, dst_entry *dst, const in6_addr *saddr)
{
    if (!cache->cache)
        return;
    dst_cache_pcpu *idst = dst_cache_this_slot(cache);
    // The route's cookie: IPv6 routes carry none of their own here, so the family's check is
    // asked with 0.
    dst_cache_per_cpu_dst_set(idst, dst, 0);
    idst->in6_saddr = *saddr;
}
EXPORT_SYMBOL(dst_cache_set_ip6);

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
EXPORT_SYMBOL(dst_cache_init);

void dst_cache_reset_now(dst_cache *cache)
{
    if (!cache->cache)
        return;
    WRITE_ONCE(cache->reset_ts, jiffies);
    dst_cache_pcpu *idst = dst_cache_this_slot(cache);
    dst_entry *dst = idst->dst;
    idst->cookie = 0;
    idst->dst = nullptr;
    dst_release(dst);
}
EXPORT_SYMBOL(dst_cache_reset_now);

void dst_cache_destroy(dst_cache *cache)
{
    if (!cache->cache)
        return;
    dst_release(dst_cache_this_slot(cache)->dst);
    free_percpu(cache->cache);
    cache->cache = nullptr;
}
EXPORT_SYMBOL(dst_cache_destroy);

} // namespace vorel
