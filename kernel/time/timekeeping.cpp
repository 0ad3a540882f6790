// The monotonic clock.  Until the clock-source layer registers the time base with the rate the
// device tree gives, the clock reads the time base directly at the console's rate of
// 60.75 MHz (the bus clock divided by four); it starts at 0 with the time base.
#include <asm/reg.h>
#include <vorel/ktime.h>
#include <vorel/math64.h>

namespace vorel {

namespace {
constexpr u64 TB_TICKS_PER_SEC = 60750000;
} // namespace

ktime_t ktime_get() { return ktime_t(mul_u64_u64_div_u64(get_tb(), u64(NSEC_PER_SEC), TB_TICKS_PER_SEC)); }

} // namespace vorel
