// Division by a run-time constant through a precomputed multiplier and shifts: for a divisor d
// computed once, a / d becomes one 32x32->64 multiplication, a subtraction and two shifts.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct reciprocal_value {
    u32 m;
    u8 sh1, sh2;
};

// The multiplier of reciprocal_value_adv may need 33 bits (is_wide_m).
struct reciprocal_value_adv {
    u32 m;
    u8 sh, exp;
    bool is_wide_m;
};

reciprocal_value reciprocal_value(u32 d);
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);

inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
    u32 t = u32((u64(a) * R.m) >> 32);
    return (t + ((a - t) >> R.sh1)) >> R.sh2;
}

} // namespace vorel
