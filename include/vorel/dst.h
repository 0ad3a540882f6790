// Destination (route) entries: the reference count and its release.  An entry lives while
// references exist; the last release destroys it after an RCU grace period, so readers that
// found it under RCU never see freed memory.
#pragma once

#include <vorel/atomic.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

struct dst_entry;
struct kmem_cache;
struct sock;

// A route family's operations: its cache and what it frees beside the entry.
struct dst_ops {
    void (*destroy)(dst_entry *dst);
    kmem_cache *kmem_cachep;
    // The entry still valid for the cookie (itself), or null once it is stale.
    dst_entry *(*check)(dst_entry *dst, u32 cookie);
    // Told that the sock's peer gave the route a bad mark (the sock's cached entry).
    void (*negative_advice)(sock *sk, dst_entry *dst);
};

struct dst_entry {
    const dst_ops *ops;
    rcu_head rcu; // the deferred destruction
    atomic_t __rcuref; // references; 0 once the last one is released
    struct net_device *dev; // the output device
    short obsolete;         // non-zero: ask check whether the entry is still valid
    unsigned short header_len; // bytes of extra headers (a transformed route)
};

inline void dst_hold(dst_entry *dst) { atomic_inc(&dst->__rcuref); }
// Takes a reference unless the entry is already being released; false then.
bool dst_hold_safe(dst_entry *dst);
// Drops a reference (null allowed); the last one queues the destruction.
void dst_release(dst_entry *dst);
// Destroys at once: the family's destroy slot, then the entry back to its cache.
void dst_destroy(dst_entry *dst);

} // namespace vorel
