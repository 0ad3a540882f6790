// The pulse-per-second core (drivers/pps): sources registered by their drivers, each a device
// "pps%d" of the class "pps" with its character device, fed with assert and clear events.
#pragma once

#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/spinlock.h>
#include <vorel/time64.h>
#include <vorel/types.h>
#include <vorel/wait.h>

#include <uapi/vorel/pps.h>

namespace vorel {

struct fasync_struct;
struct module;
struct pps_source_device;

constexpr unsigned PPS_MAX_SOURCES = 16;

// What a source's driver gives: copied into the device at registration.
struct pps_source_desc {
    char name[PPS_MAX_NAME_LEN];
    char path[PPS_MAX_NAME_LEN];
    int mode;
    void (*echo)(pps_source_device *pps, int event, void *data);
    module *owner;
    device *dev;
};

// An event's time as the source took it.
struct pps_event_time {
    timespec64 ts_real;
};

struct pps_source_device {
    pps_source_desc info;
    pps_params_record params;
    u32 assert_sequence;
    u32 clear_sequence;
    pps_timestamp assert_tu;
    pps_timestamp clear_tu;
    int current_mode;
    unsigned int last_ev;
    unsigned int last_fetched_ev;
    wait_queue_head queue;
    unsigned int id;
    const void *lookup_cookie;
    ::vorel::cdev cdev;
    device dev; // class "pps", named "pps%d"; its release frees the record
    fasync_struct *async_queue;
    spinlock_t lock;
    bool dead; // unregistered: the files still open get -ENODEV
};

// Events: bits of the event argument of pps_event.
constexpr int PPS_EVENT_ASSERT = PPS_CAPTUREASSERT;
constexpr int PPS_EVENT_CLEAR = PPS_CAPTURECLEAR;

pps_source_device *pps_register_source(const pps_source_desc *info, int default_params);
void pps_unregister_source(pps_source_device *pps);
void pps_event(pps_source_device *pps, const pps_event_time *ts, int event, void *data);
pps_source_device *pps_lookup_dev(const void *cookie);

// The class, its character devices and their attributes (drivers/pps/pps.cpp, sysfs.cpp).
extern const device_class pps_class;
extern const attribute_group *pps_groups[];
int pps_init();
int pps_register_cdev(pps_source_device *pps);
void pps_unregister_cdev(pps_source_device *pps);
inline pps_source_device *to_pps_source(device *dev) { return container_of(dev, pps_source_device, dev); }

} // namespace vorel
