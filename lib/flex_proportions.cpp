// Flexible proportions (see flex_proportions.h).  Counts change with interrupts disabled, so a
// count read with them disabled is never torn; a period change runs inside the global
// sequence counter's write section, and readers of a fraction retry around it.
#include <vorel/flex_proportions.h>

#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/math64.h>

namespace vorel {

int fprop_global_init(fprop_global *p, gfp_t)
{
    p->period = 0;
    // One event, so that no fraction ever divides by zero.
    p->events = 1;
    seqcount_init(&p->sequence);
    return 0;
}

void fprop_global_destroy(fprop_global *) {}

static s64 fprop_read(const s64 *count)
{
    irq_save_guard irq;
    return READ_ONCE(*count);
}

bool fprop_new_period(fprop_global *p, int periods)
{
    s64 events = fprop_read(&p->events);
    if (events <= 1)
        return false;
    irq_save_guard irq;
    write_seqcount_begin(&p->sequence);
    if (periods < 64)
        events -= events >> periods;
    // Subtracting what was sampled keeps events added since the sample.
    p->events -= events;
    p->period += unsigned(periods);
    write_seqcount_end(&p->sequence);
    return true;
}

int fprop_local_init_percpu(fprop_local *pl, gfp_t)
{
    pl->events = 0;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_percpu(fprop_local *) {}

// Brings the source up to the global period: each missed period halves its count.
static void fprop_reflect_period_percpu(fprop_global *p, fprop_local *pl)
{
    unsigned period = READ_ONCE(p->period);
    if (READ_ONCE(pl->period) == period)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&pl->lock, flags);
    unsigned missed = period - pl->period;
    if (missed) {
        if (missed < 32) {
            s64 val = pl->events;
            // Applied as an addition, so that nothing added meanwhile is lost.
            pl->events += -val + (val >> missed);
        } else {
            pl->events = 0;
        }
        pl->period = period;
    }
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void __fprop_add_percpu(fprop_global *p, fprop_local *pl, long nr)
{
    fprop_reflect_period_percpu(p, pl);
    irq_save_guard irq;
    pl->events += nr;
    p->events += nr;
}

void fprop_fraction_percpu(fprop_global *p, fprop_local *pl, unsigned long *numerator, unsigned long *denominator)
{
    unsigned seq;
    s64 num, den;
    do {
        seq = read_seqcount_begin(&p->sequence);
        fprop_reflect_period_percpu(p, pl);
        num = max<s64>(fprop_read(&pl->events), 0);
        den = max<s64>(fprop_read(&p->events), 0);
    } while (read_seqcount_retry(&p->sequence, seq));

    // The share never exceeds 1 and the denominator is never 0.
    if (den <= num)
        den = num ? num : 1;
    // Counts beyond 32 bits are scaled down together, keeping the share.
    while (u64(den) > 0xffffffffull) {
        num >>= 1;
        den >>= 1;
    }
    *numerator = static_cast<unsigned long>(num);
    *denominator = static_cast<unsigned long>(den);
}

void __fprop_add_percpu_max(fprop_global *p, fprop_local *pl, long nr, int max_frac)
{
    if (unlikely(max_frac < int(FPROP_FRAC_BASE))) {
        unsigned long numerator, denominator;
        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        // How many events may be added before the share passes max_frac / 1024.
        s64 d = s64(denominator) * max_frac - (s64(numerator) << FPROP_FRAC_SHIFT);
        s64 step = s64(FPROP_FRAC_BASE) - max_frac;
        if (d < 0)
            return;
        if (d < s64(nr) * step)
            nr = long(div64_s64(d + step - 1, step));
    }
    __fprop_add_percpu(p, pl, nr);
}

} // namespace vorel
