// Windowed running extremes.  A new best resets all three samples; otherwise a sample replaces
// the second or third best, and samples that age out of their quarter, half or whole window
// are shifted out so that the estimate follows the window.
#include <vorel/compiler.h>
#include <vorel/win_minmax.h>

namespace vorel {

static u32 minmax_subwin_update(minmax *m, u32 win, const minmax_sample *val)
{
    u32 dt = val->t - m->s[0].t;

    if (unlikely(dt > win)) {
        // The best expired: the second and third move up, and again if the new best did too.
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = *val;
        if (unlikely(val->t - m->s[0].t > win)) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = *val;
        }
    } else if (unlikely(m->s[1].t == m->s[0].t) && dt > win / 4) {
        // A quarter of the window passed without a second best: take one from here.
        m->s[2] = m->s[1] = *val;
    } else if (unlikely(m->s[2].t == m->s[1].t) && dt > win / 2) {
        m->s[2] = *val;
    }
    return m->s[0].v;
}

u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas)
{
    minmax_sample val = {t, meas};

    if (unlikely(val.v >= m->s[0].v) || unlikely(val.t - m->s[2].t > win))
        return minmax_reset(m, t, meas);
    if (unlikely(val.v >= m->s[1].v))
        m->s[2] = m->s[1] = val;
    else if (unlikely(val.v >= m->s[2].v))
        m->s[2] = val;
    return minmax_subwin_update(m, win, &val);
}

u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas)
{
    minmax_sample val = {t, meas};

    if (unlikely(val.v <= m->s[0].v) || unlikely(val.t - m->s[2].t > win))
        return minmax_reset(m, t, meas);
    if (unlikely(val.v <= m->s[1].v))
        m->s[2] = m->s[1] = val;
    else if (unlikely(val.v <= m->s[2].v))
        m->s[2] = val;
    return minmax_subwin_update(m, win, &val);
}

} // namespace vorel
