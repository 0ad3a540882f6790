// Real-time clocks: calendar time as the clocks and their drivers exchange it and its conversion
// to and from seconds since 1970-01-01 00:00:00 UTC (drivers/rtc/lib.cpp), and the class "rtc"
// (drivers/rtc/class.cpp, interface.cpp): a driver supplies an rtc_class_ops table, the class
// keeps the device, checks times against the hardware's range, shifts them by the offset that
// extends it, sets the system clock from "rtc0" at registration, and gives user space the
// character device "rtc%d" (dev.cpp), /proc/driver/rtc (proc.cpp) and sysfs attributes
// (sysfs.cpp).
#pragma once

#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/hrtimer.h>
#include <vorel/ktime.h>
#include <vorel/mutex.h>
#include <vorel/spinlock.h>
#include <vorel/time64.h>
#include <vorel/timerqueue.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

struct seq_file;

namespace vorel {

struct module;
struct fasync_struct;

struct rtc_time {
    int tm_sec;   // 0-59
    int tm_min;   // 0-59
    int tm_hour;  // 0-23
    int tm_mday;  // 1-31
    int tm_mon;   // 0-11
    int tm_year;  // years since 1900
    int tm_wday;  // 0-6, Sunday = 0
    int tm_yday;  // 1-366 when produced here
    int tm_isdst; // always 0 when produced here
};
static_assert(sizeof(rtc_time) == 36);

struct rtc_wkalrm {
    u8 enabled;
    u8 pending;
    rtc_time time;
};
static_assert(sizeof(rtc_wkalrm) == 40);

struct rtc_param {
    u64 param;
    u64 uvalue;
    u32 index;
    u32 pad;
};
static_assert(sizeof(rtc_param) == 24);

void rtc_time64_to_tm(time64_t time, rtc_time *tm);
time64_t rtc_tm_to_time64(const rtc_time *tm);
int rtc_month_days(unsigned month, unsigned year);
int rtc_year_days(unsigned day, unsigned month, unsigned year);
int rtc_valid_tm(const rtc_time *tm);
ktime_t rtc_tm_to_ktime(rtc_time tm);
rtc_time rtc_ktime_to_tm(ktime_t kt);

struct rtc_class_ops {
    int (*ioctl)(device *, unsigned int, unsigned long);
    int (*read_time)(device *, rtc_time *);
    int (*set_time)(device *, rtc_time *);
    int (*read_alarm)(device *, rtc_wkalrm *);
    int (*set_alarm)(device *, rtc_wkalrm *);
    int (*proc)(device *, seq_file *);
    int (*alarm_irq_enable)(device *, unsigned int enabled);
    int (*read_offset)(device *, long *offset);
    int (*set_offset)(device *, long offset);
    int (*param_get)(device *, rtc_param *param);
    int (*param_set)(device *, rtc_param *param);
};

// Feature bits.
constexpr unsigned RTC_FEATURE_ALARM = 0;
constexpr unsigned RTC_FEATURE_ALARM_RES_MINUTE = 1;
constexpr unsigned RTC_FEATURE_UPDATE_INTERRUPT = 4;
constexpr unsigned RTC_FEATURE_CORRECTION = 5;
// Flag bits.
constexpr unsigned RTC_DEV_BUSY = 0;
constexpr unsigned RTC_NO_CDEV = 1;

constexpr int RTC_DEFAULT_MAX_USER_FREQ = 64;

struct rtc_device;

// A timer on the clock's own time: the alarm, the update-interrupt emulation, or a timer of
// another subsystem.  The earliest enabled one is programmed into the hardware alarm.
struct rtc_timer {
    timerqueue_entry node; // expiry in nanoseconds of clock time
    ktime_t period;        // 0: one-shot
    void (*func)(rtc_device *rtc);
    rtc_device *rtc;
    int enabled;
};

struct rtc_device {
    device dev;
    module *owner;
    int id;
    const rtc_class_ops *ops;
    mutex ops_lock;
    cdev char_dev;
    unsigned long flags;
    unsigned long irq_data;
    spinlock_t irq_lock;
    wait_queue_head irq_queue;
    fasync_struct *async_queue;
    int irq_freq;
    int max_user_freq;
    timerqueue_head timerqueue;
    rtc_timer aie_timer;
    rtc_timer uie_rtctimer;
    hrtimer pie_timer;
    bool pie_enabled;
    work_item irqwork;
    unsigned long features;
    time64_t range_min;
    u64 range_max;
    time64_t start_secs;
    time64_t offset_secs;
    bool set_start_time;
    unsigned long set_offset_nsec;
};

inline rtc_device *to_rtc_device(const device *d) { return container_of(const_cast<device *>(d), rtc_device, dev); }

extern const device_class rtc_class;

// Registers the class and the character-device region (at boot).
int rtc_init();

// Devices.
rtc_device *devm_rtc_allocate_device(device *parent);
int __devm_rtc_register_device(module *owner, rtc_device *rtc);
inline int devm_rtc_register_device(rtc_device *rtc) { return __devm_rtc_register_device(nullptr, rtc); }
rtc_device *devm_rtc_device_register(device *parent, const char *name, const rtc_class_ops *ops, module *owner);
// Appends driver attribute groups before registration: 0, -EINVAL for none, -ENOMEM.
int rtc_add_groups(rtc_device *rtc, const attribute_group **grps);
int rtc_add_group(rtc_device *rtc, const attribute_group *grp);
rtc_device *rtc_class_open(const char *name);
void rtc_class_close(rtc_device *rtc);

// The clock's time, range checked and shifted by the offset.
int rtc_read_time(rtc_device *rtc, rtc_time *tm);
int rtc_set_time(rtc_device *rtc, rtc_time *tm);
int rtc_read_alarm(rtc_device *rtc, rtc_wkalrm *alarm);
int rtc_set_alarm(rtc_device *rtc, rtc_wkalrm *alarm);
int rtc_initialize_alarm(rtc_device *rtc, rtc_wkalrm *alarm);
// The alarm as the hardware holds it, with the fields it leaves out filled from now.
int __rtc_read_alarm(rtc_device *rtc, rtc_wkalrm *alarm);
int rtc_alarm_irq_enable(rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(rtc_device *rtc, unsigned int enabled);
// Called by drivers from their interrupt handler: runs the expired timers.
void rtc_update_irq(rtc_device *rtc, unsigned long num, unsigned long events);
int rtc_irq_set_state(rtc_device *rtc, int enabled);
int rtc_irq_set_freq(rtc_device *rtc, int freq);
int rtc_read_offset(rtc_device *rtc, long *offset);
int rtc_set_offset(rtc_device *rtc, long offset);
// Adds count << 8 to the interrupt data word, sets RTC_IRQF and the event bits, and wakes the readers.
void rtc_handle_legacy_irq(rtc_device *rtc, int count, int mode);

// Timers.
void rtc_timer_init(rtc_timer *timer, void (*f)(rtc_device *rtc), rtc_device *rtc);
int rtc_timer_start(rtc_device *rtc, rtc_timer *timer, ktime_t expires, ktime_t period);
void rtc_timer_cancel(rtc_device *rtc, rtc_timer *timer);
// The work item that runs the expired timers, and the periodic hrtimer's and the two timers'
// functions (set up at allocation).
void rtc_timer_do_work(work_item *work);
void rtc_aie_update_irq(rtc_device *rtc);
void rtc_uie_update_irq(rtc_device *rtc);
hrtimer_restart rtc_pie_update_irq(hrtimer *timer);

// The status of setting the system clock from "rtc0" at registration (-ENODEV until tried).
extern int rtc_hctosys_ret;

// The character device, /proc/driver/rtc and the attribute groups.
void rtc_dev_init();
void rtc_dev_prepare(rtc_device *rtc);
void rtc_proc_add_device(rtc_device *rtc);
void rtc_proc_del_device(rtc_device *rtc);
const attribute_group **rtc_get_dev_attribute_groups();

} // namespace vorel
