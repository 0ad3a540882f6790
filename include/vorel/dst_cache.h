// The route cache a tunnel keeps for its transmitted packets: per processor, the last route it
// looked up (counted) with the source address chosen for it, and the time of the last reset.  A
// slot refreshed no later than the last reset, or whose route went stale, misses.  Callers keep
// preemption or bottom halves off around a slot's use.
#pragma once

#include <vorel/checksum.h>
#include <vorel/gfp.h>
#include <vorel/types.h>

namespace vorel {

struct dst_entry;

struct dst_cache_pcpu {
    unsigned long refresh_ts; // jiffies of the last miss
    dst_entry *dst;           // counted, or none
    u32 cookie;               // handed to the route family's check
    union {
        be32 in_saddr;
        in6_addr in6_saddr;
    };
};
static_assert(sizeof(dst_cache_pcpu) == 28);

struct dst_cache {
    dst_cache_pcpu *cache; // per processor
    unsigned long reset_ts;
};

// 0 or -ENOMEM.
int dst_cache_init(dst_cache *cache, gfp_t gfp);
// Releases the cached routes and the slots.
void dst_cache_destroy(dst_cache *cache);
// Forgets every cached route at once; slots refreshed before now miss.
void dst_cache_reset_now(dst_cache *cache);
// The cached route (a reference for the caller), or none.
dst_entry *dst_cache_get(dst_cache *cache);
// The same with the source address kept beside it.
dst_entry *dst_cache_get_ip4(dst_cache *cache, be32 *saddr);
dst_entry *dst_cache_get_ip6(dst_cache *cache, in6_addr *saddr);
// Stores route (a reference of the cache's own; none clears) and its source.
void dst_cache_set_ip4(dst_cache *cache, dst_entry *dst, be32 saddr);
void dst_cache_set_ip6(dst_cache *cache, dst_entry *dst, const in6_addr *saddr);

} // namespace vorel
