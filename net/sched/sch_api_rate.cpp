// Rate arithmetic of the queueing layer.  The multiplier is the largest power-of-two scaling
// of nanoseconds per unit that still fits 32 bits, so that (n * mult) >> shift gives the time
// of n units with a 64-bit multiply and no division.
#include <vorel/export.h>
#include <vorel/sch_rate.h>
#include <vorel/string.h>

namespace vorel {

static void rate_mult_shift(u64 rate, u32 *mult, u8 *shift)
{
    *mult = 1;
    *shift = 0;
    if (!rate)
        return;
    u64 factor = 1000000000ull; // nanoseconds per second
    for (;;) {
        *mult = u32(factor / rate);
        if ((*mult & (1u << 31)) || (factor & (1ull << 63)))
            break;
        factor <<= 1;
        (*shift)++;
    }
}

void psched_ratecfg_precompute(rate_config *r, const tc_ratespec *conf, u64 rate64)
{
    memset(r, 0, sizeof(*r));
    r->overhead = conf->overhead;
    r->mpu = conf->mpu;
    r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
    r->linklayer = conf->linklayer & 15;
    rate_mult_shift(r->rate_bytes_ps, &r->mult, &r->shift);
}
EXPORT_SYMBOL(psched_ratecfg_precompute);

void psched_ppscfg_precompute(packet_rate_config *r, u64 pktrate64)
{
    memset(r, 0, sizeof(*r));
    r->rate_pkts_ps = pktrate64;
    rate_mult_shift(r->rate_pkts_ps, &r->mult, &r->shift);
}
EXPORT_SYMBOL(psched_ppscfg_precompute);

} // namespace vorel
