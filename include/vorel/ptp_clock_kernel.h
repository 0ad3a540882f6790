// The PTP hardware clock class (drivers/ptp): what a clock's driver gives (its capabilities and
// operations), the requests its enable() receives, the events it reports, and the class's
// functions for drivers and for network time-stamping.
#pragma once

#include <vorel/ktime.h>
#include <vorel/time64.h>
#include <vorel/timekeeping.h>
#include <vorel/types.h>

#include <uapi/vorel/ptp_clock.h>

namespace vorel {

struct device;
struct device_node;
struct module;
struct ptp_clock_device;
struct system_device_crosststamp;

// System times taken just before and after a device time was read.
struct ptp_system_timestamp {
    timespec64 pre_ts;
    timespec64 post_ts;
    int clockid;
};

// The request of enable(): an external time-stamp channel, a periodic output or the PPS output.
struct ptp_clock_request {
    enum { PTP_CLK_REQ_EXTTS, PTP_CLK_REQ_PEROUT, PTP_CLK_REQ_PPS } type;
    union {
        ptp_extts_request extts;
        ptp_perout_request perout;
    };
};

struct ptp_driver_info {
    module *owner;
    char name[32];
    s32 max_adj;
    int n_alarm;
    int n_ext_ts;
    int n_per_out;
    int n_pins;
    int pps;
    unsigned int supported_perout_flags;
    unsigned int supported_extts_flags;
    ptp_pin_desc *pin_config;
    int (*adjfine)(ptp_driver_info *ptp, long scaled_ppm);
    int (*adjphase)(ptp_driver_info *ptp, s32 phase);
    s32 (*getmaxphase)(ptp_driver_info *ptp);
    int (*adjtime)(ptp_driver_info *ptp, s64 delta);
    int (*gettime64)(ptp_driver_info *ptp, timespec64 *ts);
    int (*gettimex64)(ptp_driver_info *ptp, timespec64 *ts, ptp_system_timestamp *sts);
    int (*getcrosststamp)(ptp_driver_info *ptp, system_device_crosststamp *cts);
    int (*settime64)(ptp_driver_info *p, const timespec64 *ts);
    int (*getcycles64)(ptp_driver_info *ptp, timespec64 *ts);
    int (*getcyclesx64)(ptp_driver_info *ptp, timespec64 *ts, ptp_system_timestamp *sts);
    int (*getcrosscycles)(ptp_driver_info *ptp, system_device_crosststamp *cts);
    int (*enable)(ptp_driver_info *ptp, ptp_clock_request *request, int on);
    int (*verify)(ptp_driver_info *ptp, unsigned int pin, unsigned int func, unsigned int chan);
    long (*do_aux_work)(ptp_driver_info *ptp);
};

// An event reported by a driver.
enum ptp_clock_events {
    PTP_CLOCK_ALARM,
    PTP_CLOCK_EXTTS,
    PTP_CLOCK_EXTOFF,
    PTP_CLOCK_PPS,
    PTP_CLOCK_PPSUSR,
};

struct ptp_clock_event_record {
    int type;
    int index;
    union {
        u64 timestamp;
        s64 offset;
        ktime_t pps_times_real;
    };
};

// Readings around a device's time for the offset samples: stamps taken when asked for.
inline void ptp_read_system_prets(ptp_system_timestamp *sts)
{
    if (sts)
        ktime_get_clock_ts64(sts->clockid, &sts->pre_ts);
}
inline void ptp_read_system_postts(ptp_system_timestamp *sts)
{
    if (sts)
        ktime_get_clock_ts64(sts->clockid, &sts->post_ts);
}

ptp_clock_device *ptp_clock_register(ptp_driver_info *info, device *parent);
int ptp_clock_unregister(ptp_clock_device *ptp);
void ptp_clock_event(ptp_clock_device *ptp, ptp_clock_event_record *event);
int ptp_clock_index(ptp_clock_device *ptp);
int ptp_clock_index_by_of_node(device_node *np);
int ptp_clock_index_by_dev(device *parent);
int ptp_find_pin(ptp_clock_device *ptp, unsigned int func, unsigned int chan);
int ptp_find_pin_unlocked(ptp_clock_device *ptp, unsigned int func, unsigned int chan);
int ptp_schedule_worker(ptp_clock_device *ptp, unsigned long delay);
void ptp_cancel_worker_sync(ptp_clock_device *ptp);

int ptp_get_vclocks_index(int pclock_index, int **vclock_index);
ktime_t ptp_convert_timestamp(const ktime_t *hwtstamp, int vclock_index);

int ptp_init();

} // namespace vorel
