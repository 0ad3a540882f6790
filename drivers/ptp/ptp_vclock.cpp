// Virtual PTP clocks: software clocks "ptp%d_virt" over a physical clock's free-running
// counter, each a time counter with its own frequency and offset, registered as clocks of the
// class under their physical clock; and the look-ups network time-stamping makes of them.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/math64.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/srcu.h>
#include <vorel/string.h>

#include "ptp_private.h"

namespace vorel {

namespace {

// Derives software clocks from a physical clock by scaling and shifting its cycle readings,
// without setting the hardware. Each ptp_vclock has a timecounter whose cyclecounter reads the
// parent through ptp_vclock_read, and vclock->lock covers the rate and time state.
// ptp_vclock_register sets these up, registers the clock, starts the periodic refresh and adds it
// to a hash by clock index. ptp_convert_timestamp looks clocks up there under SRCU, which is why
// unregistration leaves the hash and waits before it frees.
constexpr unsigned PTP_VCLOCK_CC_SHIFT = 31;
// With mult = 2^31 and shift = 31 one cycle is exactly one nanosecond, the rate before any
// adjustment.
constexpr u32 PTP_VCLOCK_CC_MULT = 1u << PTP_VCLOCK_CC_SHIFT;
// Cycles are nanoseconds here, so 32 bits wrap after about 4.29 seconds. A masked difference times
// a 32-bit mult still fits in 64 bits.
constexpr u64 PTP_VCLOCK_CC_MASK = 0xFFFFFFFFull;
// Read at least this often (in ticks) so that the 32-bit counter never wraps unseen.
constexpr long PTP_VCLOCK_REFRESH_INTERVAL = 2000;
// In parts per billion. At this limit the adjustment is 2^30 and mult becomes 3221225472, which
// still fits in its 32 bits.
constexpr s32 PTP_VCLOCK_MAX_ADJ = 500000000;
constexpr unsigned VCLOCK_HASH_BITS = 8;

hlist_head vclock_hash[1u << VCLOCK_HASH_BITS];
DEFINE_SPINLOCK(vclock_hash_lock);
// Sleepable RCU, because ptp_convert_timestamp takes a mutex inside its read section.
DEFINE_STATIC_SRCU(vclock_srcu);

// Valid only for an info embedded in a ptp_vclock; a hardware driver's info would give a pointer
// to something else.
ptp_vclock *info_to_vclock(ptp_driver_info *info) { return container_of(info, ptp_vclock, info); }
ptp_vclock *cc_to_vclock(const cyclecounter *cc) { return container_of(const_cast<cyclecounter *>(cc), ptp_vclock, cc); }

int ptp_vclock_adjfine(ptp_driver_info *ptp, long scaled_ppm)
{
    ptp_vclock *vclock = info_to_vclock(ptp);
    // scaled_ppm carries 16 fraction bits, so the change is 2^31 * scaled_ppm / (65536 * 10^6),
    // which reduces to scaled_ppm * 2^9 / 15625. For 1 ppm, 65536, this gives 2147.
    s64 adj = div_s64(s64(scaled_ppm) << 9, 15625);
    if (mutex_lock_interruptible(&vclock->lock))
        return -EINTR;
    // Accounts for the time passed so far at the old rate; without it the new mult would also be
    // applied to cycles from before the change.
    timecounter_read(&vclock->tc);
    vclock->cc.mult = u32(s64(PTP_VCLOCK_CC_MULT) + adj);
    mutex_unlock(&vclock->lock);
    return 0;
}

int ptp_vclock_adjtime(ptp_driver_info *ptp, s64 delta)
{
    ptp_vclock *vclock = info_to_vclock(ptp);
    if (mutex_lock_interruptible(&vclock->lock))
        return -EINTR;
    timecounter_adjtime(&vclock->tc, delta);
    mutex_unlock(&vclock->lock);
    return 0;
}

int ptp_vclock_gettime(ptp_driver_info *ptp, timespec64 *ts)
{
    ptp_vclock *vclock = info_to_vclock(ptp);
    if (mutex_lock_interruptible(&vclock->lock))
        return -EINTR;
    u64 ns = timecounter_read(&vclock->tc);
    mutex_unlock(&vclock->lock);
    *ts = ns_to_timespec64(s64(ns));
    return 0;
}

// Takes the parent's cycles together with the system time stamps, then converts only the cycles.
// The parent is read outside vclock->lock, so the lock wait does not stretch the interval between
// the stamps.
int ptp_vclock_gettimex(ptp_driver_info *ptp, timespec64 *ts, ptp_system_timestamp *sts)
{
    ptp_vclock *vclock = info_to_vclock(ptp);
    ptp_clock_device *pptp = vclock->pclock;
    timespec64 pts;
    int err = pptp->info->getcyclesx64(pptp->info, &pts, sts);
    if (err)
        return err;
    if (mutex_lock_interruptible(&vclock->lock))
        return -EINTR;
    u64 ns = timecounter_cyc2time(&vclock->tc, u64(timespec64_to_ns(&pts)));
    mutex_unlock(&vclock->lock);
    *ts = ns_to_timespec64(s64(ns));
    return 0;
}

int ptp_vclock_settime(ptp_driver_info *ptp, const timespec64 *ts)
{
    ptp_vclock *vclock = info_to_vclock(ptp);
    u64 ns = u64(timespec64_to_ns(ts));
    if (mutex_lock_interruptible(&vclock->lock))
        return -EINTR;
    // Starts a new base at the present cycle count with the given time. cc.mult is left alone, so
    // a frequency adjustment outlives setting the time.
    timecounter_init(&vclock->tc, &vclock->cc, ns);
    mutex_unlock(&vclock->lock);
    return 0;
}

int ptp_vclock_getcrosststamp(ptp_driver_info *ptp, system_device_crosststamp *xtstamp)
{
    ptp_vclock *vclock = info_to_vclock(ptp);
    ptp_clock_device *pptp = vclock->pclock;
    int err = pptp->info->getcrosscycles(pptp->info, xtstamp);
    if (err)
        return err;
    if (mutex_lock_interruptible(&vclock->lock))
        return -EINTR;
    // The parent delivers raw cycles in the device field; they are replaced by this clock's time
    // and the other fields stay as delivered.
    u64 ns = timecounter_cyc2time(&vclock->tc, u64(xtstamp->device));
    mutex_unlock(&vclock->lock);
    xtstamp->device = ktime_t(ns);
    return 0;
}

// The time is thrown away; what counts is that timecounter_read moves its base forward before the
// counter wraps. The return value is the delay until the next run.
long ptp_vclock_refresh(ptp_driver_info *ptp)
{
    timespec64 ts;
    ptp_vclock_gettime(ptp, &ts);
    return PTP_VCLOCK_REFRESH_INTERVAL;
}

// Runs inside timecounter_read and timecounter_init, mostly with vclock->lock held, so it must not
// take that lock itself.
u64 ptp_vclock_read(const cyclecounter *cc)
{
    ptp_vclock *vclock = cc_to_vclock(cc);
    ptp_clock_device *ptp = vclock->pclock;
    timespec64 ts = {};
    ptp->info->getcycles64(ptp->info, &ts);
    return u64(timespec64_to_ns(&ts));
}

// A template copied into each virtual clock; ptp_vclock_register adds the read operations to suit
// the parent's abilities.
const ptp_driver_info ptp_vclock_info = {
    .owner = nullptr,
    .name = "ptp virtual clock",
    .max_adj = PTP_VCLOCK_MAX_ADJ,
    .adjfine = ptp_vclock_adjfine,
    .adjtime = ptp_vclock_adjtime,
    .settime64 = ptp_vclock_settime,
    .do_aux_work = ptp_vclock_refresh,
};

void ptp_vclock_hash_add(ptp_vclock *vclock)
{
    spin_lock(&vclock_hash_lock);
    // The mask must match the 2^8 buckets and the one in ptp_convert_timestamp: index 258 goes to
    // bucket 2.
    hlist_add_head_rcu(&vclock->vclock_hash_node, &vclock_hash[unsigned(vclock->clock->index) & 0xFF]);
    spin_unlock(&vclock_hash_lock);
}

void ptp_vclock_hash_del(ptp_vclock *vclock)
{
    spin_lock(&vclock_hash_lock);
    hlist_del_init_rcu(&vclock->vclock_hash_node);
    spin_unlock(&vclock_hash_lock);
    // Waits for look-ups that may still hold the clock, so the caller can free it afterwards.
    synchronize_srcu(&vclock_srcu);
}

} // namespace

ptp_vclock *ptp_vclock_of(ptp_clock_device *ptp) { return info_to_vclock(ptp->info); }

ptp_vclock *ptp_vclock_register(ptp_clock_device *pclock)
{
    auto *vclock = static_cast<ptp_vclock *>(kzalloc(sizeof(ptp_vclock), GFP_KERNEL));
    if (!vclock)
        return nullptr;
    vclock->pclock = pclock;
    vclock->info = ptp_vclock_info;
    if (pclock->info->getcyclesx64)
        vclock->info.gettimex64 = ptp_vclock_gettimex;
    else
        vclock->info.gettime64 = ptp_vclock_gettime;
    if (pclock->info->getcrosscycles)
        vclock->info.getcrosststamp = ptp_vclock_getcrosststamp;
    vclock->cc.read = ptp_vclock_read;
    vclock->cc.mask = PTP_VCLOCK_CC_MASK;
    vclock->cc.mult = PTP_VCLOCK_CC_MULT;
    vclock->cc.shift = PTP_VCLOCK_CC_SHIFT;
    mutex_init(&vclock->lock);
    // Calls cc.read at once, so pclock and the cc fields have to be set before this.
    timecounter_init(&vclock->tc, &vclock->cc, 0);

    // Being a child of the parent's device is what lets unregister_vclocks find the clock later.
    vclock->clock = ptp_clock_register(&vclock->info, &pclock->dev);
    if (IS_ERR_OR_NULL(vclock->clock)) {
        kfree(vclock);
        return nullptr;
    }
    snprintf(vclock->info.name, sizeof(vclock->info.name), "ptp%d_virt", pclock->index);
    ptp_schedule_worker(vclock->clock, PTP_VCLOCK_REFRESH_INTERVAL);
    // Comes after registration because the bucket depends on clock->index.
    ptp_vclock_hash_add(vclock);
    return vclock;
}

// Off the hash first, so no conversion can find it; then the clock, which still uses vclock->info;
// the memory last.
void ptp_vclock_unregister(ptp_vclock *vclock)
{
    ptp_vclock_hash_del(vclock);
    ptp_clock_unregister(vclock->clock);
    kfree(vclock);
}

// Returns the number of indices and hands the array to the caller, who must free it. A negative
// index, an unknown clock, an interrupted wait, no virtual clocks or a failed allocation each give
// 0 and a null array.
int ptp_get_vclocks_index(int pclock_index, int **vclock_index)
{
    *vclock_index = nullptr;
    if (pclock_index < 0)
        return 0;
    char name[16];
    snprintf(name, sizeof name, "ptp%d", pclock_index);
    device *dev = class_find_device(&ptp_class, nullptr, name, device_match_name);
    if (!dev)
        return 0;
    ptp_clock_device *ptp = to_ptp(dev);
    int num = 0;
    if (mutex_lock_interruptible(&ptp->n_vclocks_mux)) {
        put_device(dev);
        return 0;
    }
    if (ptp->n_vclocks) {
        *vclock_index = static_cast<int *>(kcalloc(ptp->n_vclocks, sizeof(int), GFP_KERNEL));
        if (*vclock_index) {
            memcpy(*vclock_index, ptp->vclock_index, sizeof(int) * ptp->n_vclocks);
            num = int(ptp->n_vclocks);
        }
    }
    mutex_unlock(&ptp->n_vclocks_mux);
    put_device(dev);
    return num;
}
EXPORT_SYMBOL(ptp_get_vclocks_index);

// Converts a raw hardware stamp to the time of the virtual clock with that index. The result is 0
// when no such clock exists or a signal interrupts the wait for its lock.
ktime_t ptp_convert_timestamp(const ktime_t *hwtstamp, int vclock_index)
{
    u64 ns = 0;
    int idx = srcu_read_lock(&vclock_srcu);
    for (ptp_vclock *vclock : hlist_entries_rcu(&vclock_hash[unsigned(vclock_index) & 0xFF], &ptp_vclock::vclock_hash_node)) {
        // Indices such as 2 and 258 share a bucket, so the full index has to be compared.
        if (vclock->clock->index != vclock_index)
            continue;
        if (mutex_lock_interruptible(&vclock->lock))
            break;
        ns = timecounter_cyc2time(&vclock->tc, u64(*hwtstamp));
        mutex_unlock(&vclock->lock);
        break;
    }
    srcu_read_unlock(&vclock_srcu, idx);
    return ktime_t(ns);
}
EXPORT_SYMBOL(ptp_convert_timestamp);

} // namespace vorel
