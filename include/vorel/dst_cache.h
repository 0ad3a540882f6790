// The route cache a tunnel keeps for its transmitted packets: one slot per processor holding a
// counted route and the time of the last reset.  Only its setting up, reset and teardown
// exist so far.
#pragma once

#include <vorel/gfp.h>
#include <vorel/types.h>

namespace vorel {

struct dst_entry;

struct dst_cache_pcpu {
    unsigned long refresh_ts;
    dst_entry *dst;          // counted, or none
    u32 cookie;
};

struct dst_cache {
    dst_cache_pcpu *cache;   // per processor
    unsigned long reset_ts;
};

// 0 or -ENOMEM.
int dst_cache_init(dst_cache *cache, gfp_t gfp);
// Releases the cached routes and the slots.
void dst_cache_destroy(dst_cache *cache);
// Forgets every cached route at once.
void dst_cache_reset_now(dst_cache *cache);

} // namespace vorel
