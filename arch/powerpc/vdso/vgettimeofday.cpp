// The vDSO's clock reads: the high-resolution clocks from the time base and the page's read
// bases, the coarse clocks from the page's base times, under the records' sequence counts.  A
// helper returns 0 when it served the request and 1 when the kernel must (the entry point then
// makes the system call).  The code is position independent and uses no data of its own.
#include <asm/reg.h>
#include <vorel/vdso_datapage.h>

namespace vorel::vdso {

namespace {

constexpr u64 NSEC_PER_SEC = 1000000000;
constexpr u32 LOW_RES_NSEC = 1000000;
constexpr unsigned long TIME_PAGE_OFF = 0x4000;
constexpr unsigned MAX_CLOCKS = 16;
constexpr u32 CLOCK_MODE_NONE = 0; // no counter user space can read

constexpr u32 HRES_CLOCKS = (1u << 0) | (1u << 1) | (1u << 4) | (1u << 7) | (1u << 11);
constexpr u32 COARSE_CLOCKS = (1u << 5) | (1u << 6);
constexpr unsigned CLOCK_MONOTONIC_RAW = 4;

struct old_timespec32 {
    s32 tv_sec;
    s32 tv_nsec;
};
struct timespec64 {
    s64 tv_sec;
    s64 tv_nsec;
};
struct old_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};
struct timezone {
    s32 tz_minuteswest;
    s32 tz_dsttime;
};

template <typename T> T read_once(const T &v) { return *static_cast<const volatile T *>(&v); }
inline void read_barrier() { __asm__ __volatile__("" ::: "memory"); }

const vdso_time_data *time_data(const u8 *image)
{
    return reinterpret_cast<const vdso_time_data *>(image - TIME_PAGE_OFF);
}
// The real time page behind a namespace page.
const vdso_time_data *real_page(const vdso_time_data *vd)
{
    return reinterpret_cast<const vdso_time_data *>(reinterpret_cast<const u8 *>(vd) + VDSO_DATA_PAGE_SIZE);
}

// The processor's time-base read (the 750's own mftb form), shared with the kernel's header.
u64 read_tb() { return get_tb(); }

void normalise(u64 &sec, u64 &ns)
{
    while (ns >= NSEC_PER_SEC) {
        ns -= NSEC_PER_SEC;
        sec++;
    }
}

bool do_time(const vdso_time_data *vd, unsigned clk, u64 &sec, u64 &ns);

// A namespace page: the clock from the real page, plus the namespace's offset for it.
bool do_timens(const vdso_time_data *ns_page, unsigned clk, u64 &sec, u64 &ns)
{
    const vdso_time_data *vd = real_page(ns_page);
    if (read_once(vd->clock_data[0].clock_mode) == VDSO_CLOCKMODE_TIMENS)
        return false;
    if (!do_time(vd, clk, sec, ns))
        return false;
    const vdso_clock *vc = &ns_page->clock_data[clk == CLOCK_MONOTONIC_RAW ? CS_RAW : CS_HRES_COARSE];
    sec += vc->basetime[clk].sec;
    ns += vc->basetime[clk].nsec;
    normalise(sec, ns);
    return true;
}

bool do_time(const vdso_time_data *vd, unsigned clk, u64 &sec, u64 &ns)
{
    const bool hres = HRES_CLOCKS & (1u << clk);
    const vdso_clock *vc = &vd->clock_data[clk == CLOCK_MONOTONIC_RAW ? CS_RAW : CS_HRES_COARSE];
    u32 seq;
    do {
        while ((seq = read_once(vc->seq)) & 1) {
            if (read_once(vc->clock_mode) == VDSO_CLOCKMODE_TIMENS)
                return do_timens(vd, clk, sec, ns);
        }
        read_barrier();
        if (hres) {
            if (vc->clock_mode == CLOCK_MODE_NONE)
                return false;
            u64 delta = read_tb() - vc->cycle_last;
            ns = (delta * vc->mult + vc->basetime[clk].nsec) >> vc->shift;
        } else {
            ns = vc->basetime[clk].nsec;
        }
        sec = vc->basetime[clk].sec;
        read_barrier();
    } while (read_once(vc->seq) != seq);
    normalise(sec, ns);
    return true;
}

bool served(unsigned long clk) { return clk < MAX_CLOCKS && ((HRES_CLOCKS | COARSE_CLOCKS) & (1u << clk)); }

// The page holding the real values: the namespace page's real page, or the page itself.
const vdso_time_data *values_page(const vdso_time_data *vd)
{
    return read_once(vd->clock_data[0].clock_mode) == VDSO_CLOCKMODE_TIMENS ? real_page(vd) : vd;
}

// The resolution of a clock; false for a clock the page does not serve.
bool resolution(const vdso_time_data *vd, unsigned long clk, u32 &res)
{
    if (clk < MAX_CLOCKS && (HRES_CLOCKS & (1u << clk)))
        res = read_once(values_page(vd)->hrtimer_res);
    else if (clk < MAX_CLOCKS && (COARSE_CLOCKS & (1u << clk)))
        res = LOW_RES_NSEC;
    else if (clk >= 16 && clk <= 23)
        res = 1;
    else
        return false;
    return true;
}

} // namespace

extern "C" {

__attribute__((visibility("hidden"))) int vdso_clock_gettime32(const u8 *image, unsigned long clk,
                                                                old_timespec32 *ts)
{
    u64 sec, ns;
    if (!served(clk) || !do_time(time_data(image), unsigned(clk), sec, ns))
        return 1;
    ts->tv_sec = s32(sec);
    ts->tv_nsec = s32(ns);
    return 0;
}

__attribute__((visibility("hidden"))) int vdso_clock_gettime64(const u8 *image, unsigned long clk, timespec64 *ts)
{
    u64 sec, ns;
    if (!served(clk) || !do_time(time_data(image), unsigned(clk), sec, ns))
        return 1;
    ts->tv_sec = s64(sec);
    ts->tv_nsec = s64(ns);
    return 0;
}

__attribute__((visibility("hidden"))) int vdso_clock_getres32(const u8 *image, unsigned long clk,
                                                               old_timespec32 *res)
{
    u32 r;
    if (!resolution(time_data(image), clk, r))
        return 1;
    if (res) {
        res->tv_sec = 0;
        res->tv_nsec = s32(r);
    }
    return 0;
}

__attribute__((visibility("hidden"))) int vdso_clock_getres64(const u8 *image, unsigned long clk, timespec64 *res)
{
    u32 r;
    if (!resolution(time_data(image), clk, r))
        return 1;
    if (res) {
        res->tv_sec = 0;
        res->tv_nsec = r;
    }
    return 0;
}

__attribute__((visibility("hidden"))) int vdso_gettimeofday(const u8 *image, old_timeval32 *tv, timezone *tz)
{
    const vdso_time_data *vd = time_data(image);
    if (tv) {
        u64 sec, ns;
        if (!do_time(vd, 0, sec, ns))
            return 1;
        tv->tv_sec = s32(sec);
        tv->tv_usec = s32(u32(ns) / 1000);
    }
    if (tz) {
        const vdso_time_data *v = values_page(vd);
        tz->tz_minuteswest = read_once(v->tz_minuteswest);
        tz->tz_dsttime = read_once(v->tz_dsttime);
    }
    return 0;
}

__attribute__((visibility("hidden"))) u32 vdso_time(const u8 *image, u32 *t)
{
    const vdso_time_data *vd = values_page(time_data(image));
    u32 sec = u32(read_once(vd->clock_data[CS_HRES_COARSE].basetime[0].sec));
    if (t)
        *t = sec;
    return sec;
}

} // extern "C"

} // namespace vorel::vdso
