// Shrinkers: caches of kernel objects give memory back under pressure through a pair of
// callbacks, one counting the objects they could free and one freeing a given number of them.
// A shrinker is allocated by shrinker_alloc, joins the global list with shrinker_register and
// leaves it with shrinker_free; reclaim walks that list under RCU (mm/shrinker.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/completion.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

struct shrinker;

// What reclaim asks of a shrinker.
struct shrink_control {
    gfp_t gfp_mask;
    int nid;
    unsigned long nr_to_scan; // objects to scan in this call
    unsigned long nr_scanned; // set to nr_to_scan; the callback may lower it
    void *memcg;              // memory groups are not supported: always NULL
};

// count_objects: nothing at all to free.  scan_objects: no progress possible now.
constexpr unsigned long SHRINK_EMPTY = ~0ul - 1;
constexpr unsigned long SHRINK_STOP = ~0ul;

constexpr unsigned int SHRINKER_REGISTERED = 0x1;
constexpr unsigned int SHRINKER_ALLOCATED = 0x2;
constexpr unsigned int SHRINKER_NUMA_AWARE = 0x4;
constexpr unsigned int SHRINKER_MEMCG_AWARE = 0x8;
constexpr int DEFAULT_SEEKS = 2;

struct shrinker {
    unsigned long (*count_objects)(shrinker *s, shrink_control *sc);
    unsigned long (*scan_objects)(shrinker *s, shrink_control *sc);
    long batch;   // objects per scan call; 0 means 128
    int seeks;    // the cost of re-creating an object; 0: no I/O needed
    unsigned flags;
    atomic_t refcount; // 1 while registered; each running scan holds one more
    completion done;   // signalled when refcount reaches 0
    rcu_head rcu;
    void *private_data;
    list_head list; // in shrinker_list
    atomic_long_t *nr_deferred; // per node: objects asked for and not scanned
};

// Registered shrinkers, an RCU list changed under shrinker_mutex.
extern list_head shrinker_list;
extern mutex shrinker_mutex;

// A zeroed shrinker with the default cost, or NULL.  The name is accepted and not kept.
__printf(2, 3) shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...);
// Makes it visible to reclaim.  One not made by shrinker_alloc is refused with a warning.
void shrinker_register(shrinker *s);
// Takes it off the list once the scans running on it have finished, and frees it after an RCU
// grace period.  NULL is accepted.
void shrinker_free(shrinker *s);

// Runs every registered shrinker once at the reclaim priority (12 asks least, 0 most) for
// the node; returns the objects freed.
unsigned long shrink_slab(gfp_t gfp, int nid, void *memcg, int priority);
// Shrinks every cache while a pass still frees a meaningful amount.
void drop_slab();

} // namespace vorel
