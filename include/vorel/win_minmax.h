// Running maximum or minimum of a measurement over a sliding time window, kept as the best,
// second best and third best samples.  Times are 32-bit and wrap;
// they are compared by unsigned difference.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct minmax_sample {
    u32 t;
    u32 v;
};

struct minmax {
    minmax_sample s[3];
};

inline u32 minmax_get(const minmax *m) { return m->s[0].v; }

inline u32 minmax_reset(minmax *m, u32 t, u32 meas)
{
    minmax_sample val = {t, meas};
    m->s[2] = m->s[1] = m->s[0] = val;
    return m->s[0].v;
}

u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas);

} // namespace vorel
