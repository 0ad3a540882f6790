// Clocksource registration and selection: the cycles-to-nanoseconds conversion and its limits,
// the list ordered by rating, the switch of the timekeeper to the best clocksource (or to the
// one the user named) once boot has finished, the suspend clocksource and its timing, the
// boot options and the bodies of the sysfs attributes.
#define pr_fmt(fmt) "clocksource: " fmt

#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/clocksource.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/math64.h>
#include <vorel/mutex.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

#include "timekeeping_internal.h"

namespace vorel {

namespace {

// Keeps the registered clocksources in one list sorted by descending rating and hands the best
// selectable one to the timekeeper. Registration computes a record's mult, shift and limits, links
// it and reruns the selection; the end of boot, the unbinding of the current clocksource and a
// name written through sysfs rerun it too. Those paths hold clocksource_mutex around the list,
// curr_clocksource and override_name, while suspend and resume run without it. Until
// finished_booting is set the selection does nothing, so earlier registrations and the boot
// options only leave state for it.
constexpr size_t CS_NAME_LEN = 32;

LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);
constinit clocksource *curr_clocksource = nullptr;
constinit char override_name[CS_NAME_LEN] = {};
constinit clocksource *suspend_clocksource = nullptr;
constinit u64 suspend_start = 0;
constinit int finished_booting = 0;

inline list_entry_range<clocksource, list_walk::forward> clocksources()
{
    return {&clocksource_list, clocksource_list.next, &clocksource::list};
}

// The clocksource's conversion of a delta; at or beyond max_cycles with a full product.
u64 cycles_to_nsec_safe(clocksource *cs, u64 delta)
{
    // Below max_cycles the product delta * mult fits in 64 bits, so the plain multiply and shift
    // is enough; from there on it could wrap, and the slower helper keeps the wider product.
    if (delta < cs->max_cycles)
        return u64(clocksource_cyc2ns(delta, cs->mult, cs->shift));
    return mul_u64_u32_shr(delta, cs->mult, cs->shift);
}

} // namespace

// Finds the largest shift, for the best precision, whose mult still lets maxsec seconds of cycles
// be multiplied within 64 bits. from must not be zero, as it is the divisor.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    // How many bits of head room the conversion of maxsec seconds leaves.
    u64 tmp = (u64(maxsec) * from) >> 32;
    // sftacc is the number of bits mult may use. For 600 s at 1 GHz, 6e11 >> 32 is 139, which
    // takes 8 bits, so mult is held to 24.
    u32 sftacc = 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        // Adding from / 2 rounds the quotient to nearest. From 1 MHz to nanoseconds with sftacc
        // 32, the loop stops at shift 22 with mult 4194304000, since 1000 << 23 no longer fits in
        // 32 bits.
        tmp = (u64(to) << sft) + from / 2;
        tmp = div_u64(tmp, from);
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = u32(tmp);
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles)
{
    // The largest mult an adjustment can reach bounds the cycles, so the product cannot overflow
    // at any permitted adjustment; the mask bounds them too, as the counter wraps there.
    u64 max_cyc = div64_u64(~0ull, u64(mult) + maxadj);
    max_cyc = min(max_cyc, mask);
    // The smallest adjusted mult gives the shortest time for those cycles, hence a limit that
    // holds for a slowed clock as well.
    u64 max_nsecs = u64(clocksource_cyc2ns(max_cyc, mult - maxadj, shift));
    if (max_cycles)
        *max_cycles = max_cyc;
    // Only the time is halved, as a margin; *max_cycles keeps the full limit.
    return max_nsecs >> 1;
}

namespace {

u32 clocksource_max_adjustment(clocksource *cs) { return u32(u64(cs->mult) * 11 / 100); }

} // namespace

// Fills in the conversion and limits of a record. With freq zero, the mult and shift already in
// the record are kept and only the values derived from them are computed.
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq)
{
    if (freq) {
        // Seconds until the counter wraps, at least 1. Counters wider than 32 bits are capped at
        // 600, because a longer range would cost mult bits and so precision.
        u64 sec = div_u64(div_u64(cs->mask, freq), scale);
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > 0xffffffffull)
            sec = 600;
        // scale moves from the frequency to the other two arguments, leaving the ratio intact:
        // 24000 with scale 1000 is 24 MHz, converted as 1000000 / 24000 over sec * 1000 units.
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, u32(sec * scale));
        cs->freq_khz = u32(u64(freq) * scale / 1000);
    }
    cs->maxadj = clocksource_max_adjustment(cs);
    if (freq) {
        // Halving mult and dropping shift by one keeps the ratio while making room for the
        // adjustment. At 1 MHz, 4194304000 plus its 11% (461373440) wraps 32 bits, so mult becomes
        // 2097152000 with shift 21.
        while (u32(cs->mult + cs->maxadj) < cs->mult || cs->maxadj > cs->mult) {
            cs->mult >>= 1;
            cs->shift--;
            cs->maxadj = clocksource_max_adjustment(cs);
        }
    } else if (u32(cs->mult + cs->maxadj) < cs->mult) {
        pr_warn_once("timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
    }
    cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
    // About 7/8 of the mask, 0xdffffffd for a 32-bit counter; clocksource_stop_suspend_timing
    // counts a larger delta as no time.
    cs->max_raw_delta = (cs->mask >> 1) + (cs->mask >> 2) + (cs->mask >> 3);
    pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name, cs->mask, cs->max_cycles,
            (long long)cs->max_idle_ns);
}

namespace {

// The best clocksource that keeps counting in suspend (the first registered among equals).
void __clocksource_suspend_select(clocksource *cs)
{
    if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
        return;
    if (cs->suspend || cs->resume)
        pr_warn("Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
    if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
        suspend_clocksource = cs;
}

void clocksource_suspend_select(bool fallback)
{
    for (clocksource *cs : clocksources()) {
        if (fallback && cs == suspend_clocksource)
            continue;
        __clocksource_suspend_select(cs);
    }
}

clocksource *clocksource_find_best(bool skipcur)
{
    if (!finished_booting || list_empty(&clocksource_list))
        return nullptr;
    // The list is sorted by descending rating, so the first entry that passes the filters is the
    // best one.
    for (clocksource *cs : clocksources()) {
        if (skipcur && cs == curr_clocksource)
            continue;
        if (cs->flags & CLOCK_SOURCE_NO_SELECT)
            continue;
        return cs;
    }
    return nullptr;
}

// Called with clocksource_mutex held. skipcur leaves the current clocksource out of both searches,
// which is how clocksource_unbind looks for a replacement.
void __clocksource_select(bool skipcur)
{
    clocksource *best = clocksource_find_best(skipcur);
    if (!best)
        return;
    if (override_name[0]) {
        // The first entry with the user's name decides. If none matches, or the match is marked
        // CLOCK_SOURCE_NO_SELECT, the best by rating stands.
        for (clocksource *cs : clocksources()) {
            if (skipcur && cs == curr_clocksource)
                continue;
            if (strcmp(cs->name, override_name) != 0)
                continue;
            if (!(cs->flags & CLOCK_SOURCE_NO_SELECT))
                best = cs;
            break;
        }
    }
    // curr_clocksource moves only after timekeeping_notify returns zero, so a refused switch
    // leaves the old one in place.
    if (curr_clocksource != best && !timekeeping_notify(best)) {
        pr_info("Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

void clocksource_enqueue(clocksource *cs)
{
    // entry is the node to insert after. With ratings 400, 300 and 100 listed, a new 300 goes
    // behind the existing 300; in an empty list, or above every rating, it goes right behind the
    // head.
    list_head *entry = &clocksource_list;
    for (clocksource *tmp : clocksources()) {
        if (tmp->rating < cs->rating)
            break;
        entry = &tmp->list;
    }
    list_add(&cs->list, entry);
}

bool clocksource_is_listed(clocksource *cs)
{
    for (clocksource *tmp : clocksources())
        if (tmp == cs)
            return true;
    return false;
}

int clocksource_unbind(clocksource *cs)
{
    if (cs == curr_clocksource) {
        __clocksource_select(true);
        // Still current means that no other clocksource could be selected or that the timekeeper
        // refused the switch; the record then stays listed.
        if (curr_clocksource == cs)
            return -EBUSY;
    }
    if (cs == suspend_clocksource) {
        suspend_clocksource = nullptr;
        clocksource_suspend_select(true);
    }
    list_del_init(&cs->list);
    return 0;
}

} // namespace

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq)
{
    // A second registration of a listed record would link it twice.
    mutex_lock(&clocksource_mutex);
    bool listed = clocksource_is_listed(cs);
    mutex_unlock(&clocksource_mutex);
    if (listed)
        return -EBUSY;
    if (cs->id > CSID_MAX) {
        WARN_ONCE(1, "%s: invalid clocksource id %u\n", cs->name, cs->id);
        cs->id = CSID_GENERIC;
    }
    if (!freq && (cs->flags & CLOCK_SOURCE_VERIFY_PERCPU)) {
        WARN_ONCE(1, "%s: per-CPU verification without a frequency\n", cs->name);
        cs->flags &= ~CLOCK_SOURCE_VERIFY_PERCPU;
    }
    if (cs->vdso_clock_mode > VDSO_CLOCKMODE_ARCHTIMER) {
        pr_warn("clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n", cs->name,
                int(cs->vdso_clock_mode));
        cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
    }
    // Must come before the record is linked, since the selection below may hand it to the
    // timekeeper at once.
    __clocksource_update_freq_scale(cs, scale, freq);

    mutex_lock(&clocksource_mutex);
    clocksource_enqueue(cs);
    if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
        cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
    __clocksource_select(false);
    __clocksource_suspend_select(cs);
    mutex_unlock(&clocksource_mutex);
    return 0;
}

int clocksource_unregister(clocksource *cs)
{
    int ret = 0;
    mutex_lock(&clocksource_mutex);
    if (clocksource_is_listed(cs))
        ret = clocksource_unbind(cs);
    mutex_unlock(&clocksource_mutex);
    return ret;
}

int clocksource_done_booting()
{
    mutex_lock(&clocksource_mutex);
    // Both assignments precede the selection: it returns early until finished_booting is set, and
    // it calls the timekeeper only if the best differs from this default.
    curr_clocksource = clocksource_default_clock();
    finished_booting = 1;
    __clocksource_select(false);
    mutex_unlock(&clocksource_mutex);
    return 0;
}
fs_initcall(clocksource_done_booting);

// Runs from the lowest rating to the highest, the reverse of clocksource_resume. Neither takes
// clocksource_mutex, so the list must not change meanwhile.
void clocksource_suspend()
{
    for (list_head *p : list_nodes_reverse(&clocksource_list)) {
        clocksource *cs = list_entry(p, &clocksource::list);
        if (cs->suspend)
            cs->suspend(cs);
    }
}

void clocksource_resume()
{
    for (clocksource *cs : clocksources())
        if (cs->resume)
            cs->resume(cs);
}

void clocksource_start_suspend_timing(clocksource *cs, u64 start_cycles)
{
    if (!suspend_clocksource)
        return;
    // start_cycles is a reading of cs, usable only when cs is itself the suspend clocksource;
    // otherwise that one is enabled and read here.
    if (suspend_clocksource == cs) {
        suspend_start = start_cycles;
        return;
    }
    if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
        pr_warn_once("Failed to enable the non-suspend-able clocksource.\n");
        return;
    }
    suspend_start = suspend_clocksource->read(suspend_clocksource);
}

// Pairs with clocksource_start_suspend_timing and expects the same cs, as the comparison decides
// whether to read and disable the suspend clocksource. Returns 0 when no time could be measured.
u64 clocksource_stop_suspend_timing(clocksource *cs, u64 cycle_now)
{
    if (!suspend_clocksource)
        return 0;
    clocksource *scs = suspend_clocksource;
    if (scs != cs)
        cycle_now = scs->read(scs);
    u64 nsec = 0;
    // A reading at or below the start, such as after a wrap, counts as no time.
    if (cycle_now > suspend_start) {
        u64 delta = (cycle_now - suspend_start) & scs->mask;
        nsec = delta > scs->max_raw_delta ? 0 : cycles_to_nsec_safe(scs, delta);
    }
    if (scs != cs && scs->disable)
        scs->disable(scs);
    return nsec;
}

// The sysfs bodies.

ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
    if (!cnt || cnt >= CS_NAME_LEN)
        return cnt ? -EINVAL : 0;
    // The returned length includes the newline stripped below, so that the whole write counts as
    // consumed: "tsc\n" returns 4 and stores "tsc".
    size_t ret = cnt;
    if (buf[cnt - 1] == '\n')
        cnt--;
    if (cnt > 0)
        memcpy(dst, buf, cnt);
    dst[cnt] = 0;
    return ssize_t(ret);
}

ssize_t current_clocksource_show(char *buf)
{
    mutex_lock(&clocksource_mutex);
    ssize_t count = snprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
    mutex_unlock(&clocksource_mutex);
    return count;
}

ssize_t current_clocksource_store(const char *buf, size_t count)
{
    mutex_lock(&clocksource_mutex);
    char name[CS_NAME_LEN];
    ssize_t ret = sysfs_get_uname(buf, name, count);
    if (ret >= 0) {
        // An unknown name is no error: it stays as the override and takes effect when a
        // clocksource of that name registers. A lone newline clears the override, which returns
        // the choice to the rating.
        strscpy(override_name, name);
        __clocksource_select(false);
    }
    mutex_unlock(&clocksource_mutex);
    return ret;
}

ssize_t unbind_clocksource_store(const char *buf, size_t count)
{
    char name[CS_NAME_LEN];
    ssize_t ret = sysfs_get_uname(buf, name, count);
    if (ret < 0)
        return ret;
    ret = -ENODEV;
    mutex_lock(&clocksource_mutex);
    for (clocksource *cs : clocksources()) {
        if (strcmp(cs->name, name) != 0)
            continue;
        ret = clocksource_unbind(cs);
        // The walk must end here, because a successful unbind has taken cs off the list.
        break;
    }
    mutex_unlock(&clocksource_mutex);
    return ret ? ret : ssize_t(count);
}

ssize_t available_clocksource_show(char *buf)
{
    ssize_t count = 0;
    mutex_lock(&clocksource_mutex);
    // snprintf returns the length it wanted, so count can pass PAGE_SIZE; the clamp then makes the
    // remaining size 0 and nothing more is written. The final min reports only what fits.
    for (clocksource *cs : clocksources())
        count += snprintf(buf + count, size_t(max(ssize_t(PAGE_SIZE) - count, ssize_t(0))), "%s ", cs->name);
    mutex_unlock(&clocksource_mutex);
    count += snprintf(buf + count, size_t(max(ssize_t(PAGE_SIZE) - count, ssize_t(0))), "\n");
    return min(count, ssize_t(PAGE_SIZE) - 1);
}

// Boot options.

namespace {

// Only stores the name, cut to 31 characters; clocksource_done_booting applies it. Returning 1
// marks the option as handled.
int boot_override_clocksource(char *str)
{
    mutex_lock(&clocksource_mutex);
    if (str)
        strscpy(override_name, str);
    mutex_unlock(&clocksource_mutex);
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

int boot_override_clock(char *str)
{
    if (!strcmp(str, "pmtmr")) {
        pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
        return boot_override_clocksource(const_cast<char *>("acpi_pm"));
    }
    pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

} // namespace

// Returns the live buffer, not a copy, so later writes show through the pointer.
const char *clocksource_override_name() { return override_name; }

} // namespace vorel
