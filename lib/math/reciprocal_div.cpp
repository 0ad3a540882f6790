// Reciprocal multipliers for division by run-time constants.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/math64.h>
#include <vorel/reciprocal_div.h>

namespace vorel {

struct reciprocal_value reciprocal_value(u32 d)
{
    struct reciprocal_value R;
    // This is log2(d) rounded up, 3 for both 7 and 8. d must not be 0, as it divides below.
    int l = fls(d - 1);
    // The full multiplier has 33 bits and its top bit is left implicit: d = 7 gives 2^32 / 7 + 1 =
    // 613566757.
    u64 m = div_u64((1ULL << 32) * ((1ULL << l) - d), d);

    ++m;
    R.m = u32(m);
    R.sh1 = u8(min(l, 1));
    R.sh2 = u8(max(l - 1, 0));
    return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
    struct reciprocal_value_adv R = {};
    u32 l = u32(fls(d - 1));

    // 2^(32 + l) needs l < 32: a divisor above 2^31 cannot be served.
    if (WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d,
             "reciprocal_value_adv")) {
        R.exp = 32;
        return R;
    }

    u32 post_shift = l;
    u64 mlow = div_u64(1ULL << (32 + l), d);
    u64 mhigh = div_u64((1ULL << (32 + l)) + (1ULL << (32 + l - prec)), d);
    // Halve both bounds while they still differ, to get the smallest multiplier. For d = 3 and
    // prec = 32 one halving succeeds, leaving m = 0xaaaaaaab and sh = 1.
    for (; post_shift > 0; post_shift--) {
        u64 lo = mlow >> 1, hi = mhigh >> 1;
        if (lo >= hi)
            break;
        mlow = lo;
        mhigh = hi;
    }
    R.m = u32(mhigh);
    R.sh = u8(post_shift);
    R.exp = u8(l);
    R.is_wide_m = mhigh > 0xffffffffULL;
    return R;
}

} // namespace vorel
