// Device links: a consumer device depends on a supplier device.  The consumer probes only
// after the supplier's driver is bound, is unbound before the supplier, and the supplier's
// sync_state runs once every consumer has probed.  Each link is a device of the "devlink"
// class (/sys/class/devlink/<bus>:<supplier>--<bus>:<consumer>).
#pragma once

#include <vorel/device.h>
#include <vorel/refcount.h>
#include <vorel/workqueue.h>

namespace vorel {

constexpr u32 DL_FLAG_STATELESS = 0x1;
constexpr u32 DL_FLAG_AUTOREMOVE_CONSUMER = 0x2;
constexpr u32 DL_FLAG_PM_RUNTIME = 0x4;
constexpr u32 DL_FLAG_RPM_ACTIVE = 0x8;
constexpr u32 DL_FLAG_AUTOREMOVE_SUPPLIER = 0x10;
constexpr u32 DL_FLAG_AUTOPROBE_CONSUMER = 0x20;
constexpr u32 DL_FLAG_MANAGED = 0x40;
constexpr u32 DL_FLAG_SYNC_STATE_ONLY = 0x80;
constexpr u32 DL_FLAG_INFERRED = 0x100;
constexpr u32 DL_FLAG_CYCLE = 0x200;

// The link flags of the fw_devlink modes "permissive", "on" and "rpm" ("off" is 0).
constexpr u32 FW_DEVLINK_FLAGS_PERMISSIVE = DL_FLAG_INFERRED | DL_FLAG_SYNC_STATE_ONLY;
constexpr u32 FW_DEVLINK_FLAGS_ON = DL_FLAG_INFERRED | DL_FLAG_AUTOPROBE_CONSUMER;
constexpr u32 FW_DEVLINK_FLAGS_RPM = FW_DEVLINK_FLAGS_ON | DL_FLAG_PM_RUNTIME;

enum device_link_state : int {
    DL_STATE_NONE = -1,
    DL_STATE_DORMANT = 0,
    DL_STATE_AVAILABLE,
    DL_STATE_CONSUMER_PROBE,
    DL_STATE_ACTIVE,
    DL_STATE_SUPPLIER_UNBIND,
};

struct device_link {
    device *supplier;
    list_head s_node;
    device *consumer;
    list_head c_node;
    device link_dev;
    device_link_state status;
    u32 flags;
    refcount_t rpm_active;
    refcount_t refcount;
    work_item rm_work;
    bool supplier_preactivated;
};

device_link *device_link_add(device *consumer, device *supplier, u32 flags);
void device_link_del(device_link *link);
void device_link_remove(device *consumer, device *supplier);
void device_link_wait_removal();
int device_links_read_lock();
void device_links_read_unlock(int idx);
int device_links_read_lock_held();
void device_links_write_lock();
void device_links_write_unlock();
void device_links_supplier_sync_state_pause();
void device_links_supplier_sync_state_resume();

// fw_devlink: firmware-node links recorded by the providers' add_links, and the calls of the
// deferred-probe time-out.
int fwnode_link_add(fwnode_handle *con, fwnode_handle *sup, u8 flags);
void fwnode_links_purge(fwnode_handle *fwnode);
void fw_devlink_purge_absent_suppliers(fwnode_handle *fwnode);
bool fw_devlink_is_strict();
void fw_devlink_drivers_done();
void fw_devlink_probing_done();
void wait_for_init_devices_probe();
int fw_devlink_setup(char *arg);
int fw_devlink_strict_setup(char *arg);
int fw_devlink_sync_state_setup(char *arg);

// The "devlink" class and its interface (a postcore initcall) and the late resume of
// sync_state that matches the pause count of 1 held from boot (a late initcall).
extern const device_class devlink_class;
int devlink_class_init();
int sync_state_resume_initcall();

} // namespace vorel
