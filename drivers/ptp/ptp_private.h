// The PTP class's own records: a clock's device (with its POSIX clock, event queues, pins,
// auxiliary worker and virtual-clock table), the per-file event queues, and virtual clocks.
#pragma once

#include <vorel/device.h>
#include <vorel/kthread.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/posix-clock.h>
#include <vorel/ptp_clock_kernel.h>
#include <vorel/spinlock.h>
#include <vorel/time.h>
#include <vorel/wait.h>

namespace vorel {

struct pps_source_device;

constexpr unsigned PTP_MAX_TIMESTAMPS = 128;
constexpr unsigned PTP_BUF_TIMESTAMPS = 30;
constexpr unsigned PTP_DEFAULT_MAX_VCLOCKS = 20;
constexpr unsigned PTP_MAX_VCLOCKS_LIMIT = 0x100000;
constexpr unsigned PTP_MAX_ALARMS = 4;
constexpr unsigned PTP_MASK_WORDS = PTP_MAX_CHANNELS / (8 * sizeof(unsigned long));

// A ring of events (at most 127 held) with the channels it takes.
struct timestamp_event_queue {
    ptp_extts_record buf[PTP_MAX_TIMESTAMPS];
    int head;
    int tail;
    spinlock_t lock;
    list_head qlist;
    unsigned long mask[PTP_MASK_WORDS];
};

struct ptp_clock_device {
    posix_clock clock;
    device dev;
    ptp_driver_info *info;
    u32 devid;
    int index;
    pps_source_device *pps_source;
    long dialed_frequency;
    list_head tsevqs;
    spinlock_t tsevqs_lock;
    mutex pincfg_mux;
    wait_queue_head tsev_wq;
    int defunct;
    device_attribute *pin_dev_attr;
    sysfs_attribute **pin_attr;
    attribute_group pin_attr_group;
    const attribute_group *pin_attr_groups[2];
    kthread_worker *kworker;
    kthread_delayed_work aux_work;
    unsigned int max_vclocks;
    unsigned int n_vclocks;
    int *vclock_index;
    mutex n_vclocks_mux;
    bool is_virtual_clock;
    bool has_cycles;
    // The driver's own operations where the class stands in for missing ones.
    int (*getcycles64)(ptp_driver_info *ptp, timespec64 *ts);
    int (*getcyclesx64)(ptp_driver_info *ptp, timespec64 *ts, ptp_system_timestamp *sts);
    int (*getcrosscycles)(ptp_driver_info *ptp, system_device_crosststamp *cts);
    int (*enable)(ptp_driver_info *ptp, ptp_clock_request *request, int on);
};

inline ptp_clock_device *to_ptp(device *dev) { return container_of(dev, ptp_clock_device, dev); }

struct ptp_vclock {
    ptp_clock_device *pclock;
    ptp_driver_info info;
    ptp_clock_device *clock;
    hlist_node vclock_hash_node;
    cyclecounter cc;
    timecounter tc;
    mutex lock;
};

inline int queue_cnt(const timestamp_event_queue *q)
{
    int cnt = READ_ONCE(q->tail) - READ_ONCE(q->head);
    return cnt < 0 ? int(PTP_MAX_TIMESTAMPS) + cnt : cnt;
}

// Whether the physical clock may not be set or adjusted: it has no cycle counter of its own
// and virtual clocks run over its time.
inline bool ptp_clock_freerun(ptp_clock_device *ptp)
{
    if (ptp->has_cycles)
        return false;
    return READ_ONCE(ptp->n_vclocks) != 0;
}

extern const device_class ptp_class;
extern const attribute_group *ptp_groups[];

// Character device (ptp_chardev.cpp).
int ptp_set_pinfunc(ptp_clock_device *ptp, unsigned int pin, unsigned int func, unsigned int chan);
long ptp_ioctl(posix_clock_context *pccontext, unsigned int cmd, unsigned long arg);
int ptp_open(posix_clock_context *pccontext, fmode_t fmode);
int ptp_release(posix_clock_context *pccontext);
ssize_t ptp_read(posix_clock_context *pccontext, unsigned int flags, char *buf, size_t cnt);
unsigned int ptp_poll(posix_clock_context *pccontext, struct file *fp, poll_table_struct *wait);
void ptp_disable_all_events(ptp_clock_device *ptp);

// Sysfs (ptp_sysfs.cpp).
int ptp_populate_pin_groups(ptp_clock_device *ptp);
void ptp_cleanup_pin_groups(ptp_clock_device *ptp);
int ptp_unregister_all_vclocks(ptp_clock_device *ptp);

// Virtual clocks (ptp_vclock.cpp).
ptp_vclock *ptp_vclock_register(ptp_clock_device *pclock);
void ptp_vclock_unregister(ptp_vclock *vclock);
ptp_vclock *ptp_vclock_of(ptp_clock_device *ptp);

// The class's event queue record, shared by the file queues and the sysfs FIFO.
timestamp_event_queue *ptp_alloc_event_queue();
bool ptp_queue_pop(timestamp_event_queue *queue, ptp_extts_record *event);

} // namespace vorel
