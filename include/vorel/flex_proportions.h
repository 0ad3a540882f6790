// Flexible proportions: each source's share of recent events, where "recent" decays by half
// with every period the owner starts.  A global record counts all events; a per-source record
// counts the source's own and catches up lazily with the periods it missed.  Fractions are
// fixed point with a base of 1024.
#pragma once

#include <vorel/gfp.h>
#include <vorel/seqlock.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned FPROP_FRAC_SHIFT = 10;
constexpr unsigned FPROP_FRAC_BASE = 1u << FPROP_FRAC_SHIFT;

struct fprop_global {
    s64 events;         // all events, decayed at each new period
    unsigned period;    // the current period's number
    seqcount_t sequence; // odd while a period change runs
};

struct fprop_local {
    s64 events;      // this source's events, decayed up to `period`
    unsigned period; // the last period this source caught up with
    raw_spinlock_t lock;
};

// 0: period 0, one event (so that the first fraction has a denominator).
int fprop_global_init(fprop_global *p, gfp_t gfp);
void fprop_global_destroy(fprop_global *p);
// Starts `periods` new periods (decaying the global count by 2^periods); false when there were
// no events to decay (the global count is at most 1) and nothing changed.
bool fprop_new_period(fprop_global *p, int periods);

int fprop_local_init_percpu(fprop_local *pl, gfp_t gfp);
void fprop_local_destroy_percpu(fprop_local *pl);
// Counts nr events of the source.
void __fprop_add_percpu(fprop_global *p, fprop_local *pl, long nr);
// The source's share as numerator / denominator, never above 1, the denominator never 0.
void fprop_fraction_percpu(fprop_global *p, fprop_local *pl, unsigned long *numerator, unsigned long *denominator);
// Counts at most as many of nr events as keep the source's share at max_frac / 1024 (rounded
// up to a whole event); nothing when the share is already above it.
void __fprop_add_percpu_max(fprop_global *p, fprop_local *pl, long nr, int max_frac);

inline void fprop_inc_percpu(fprop_global *p, fprop_local *pl) { __fprop_add_percpu(p, pl, 1); }

} // namespace vorel
