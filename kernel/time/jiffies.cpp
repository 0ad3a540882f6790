// The tick counter: jiffies_64, its lock and sequence count, its consistent read, and the
// "jiffies" clocksource that the timekeeper runs on until boot has finished.
#include <asm/jiffies.h>
#include <vorel/clocksource.h>
#include <vorel/export.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>

namespace vorel {

// jiffies names the low word of this one, where the processor's byte order puts it.
extern "C" {
constinit volatile u64 jiffies_64 __aligned(8) = 0;
}
asm(".globl jiffies\n"
    ".set jiffies, jiffies_64 + " JIFFIES_LOW_WORD_OFFSET "\n");
constinit raw_spinlock_t jiffies_lock = {};
constinit seqcount_t jiffies_seq = SEQCNT_ZERO(jiffies_seq);

u64 get_jiffies_64()
{
    unsigned seq;
    u64 ret;
    do {
        seq = read_seqcount_begin(&jiffies_seq);
        ret = jiffies_64;
    } while (read_seqcount_retry(&jiffies_seq, seq));
    return ret;
}
EXPORT_SYMBOL(get_jiffies_64);

u64 jiffies_read(clocksource *) { return u64(u32(jiffies_64)); }

namespace {

// One tick is 1,000,000 ns: mult and shift convert ticks without rounding loss.
constexpr u32 JIFFIES_SHIFT = 8;
constexpr u32 NSEC_PER_JIFFY = u32(NSEC_PER_SEC / HZ);

constinit clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .max_cycles = 10,
    .name = "jiffies",
    .rating = 1,
};

} // namespace

clocksource *clocksource_default_clock() { return &clocksource_jiffies; }

int init_jiffies_clocksource() { return __clocksource_register_scale(&clocksource_jiffies, 1, 0); }
core_initcall(init_jiffies_clocksource);

} // namespace vorel
