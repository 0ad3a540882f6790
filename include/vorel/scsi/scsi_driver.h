// Upper-level SCSI drivers (disk, generic): the driver record with the hooks the mid layer
// calls while it prepares and completes their commands.
#pragma once

#include <vorel/blk_types.h>
#include <vorel/device.h>

namespace vorel {

struct scsi_cmnd;
struct scsi_device;

struct scsi_driver {
    device_driver gendrv;
    // Binding to a logical unit, unbinding, and the shutdown pass (taking the SCSI device).
    int (*probe)(scsi_device *sdev);
    void (*remove)(scsi_device *sdev);
    void (*shutdown)(scsi_device *sdev);
    int (*resume)(device *dev);
    void (*rescan)(device *dev);
    blk_status_t (*init_command)(scsi_cmnd *cmd);
    void (*uninit_command)(scsi_cmnd *cmd);
    // Good bytes of a finished command.
    int (*done)(scsi_cmnd *cmd);
    // What recovery may do with a command: the disposition to keep.
    int (*eh_action)(scsi_cmnd *cmd, int disposition);
    void (*eh_reset)(scsi_cmnd *cmd);
};

// Puts an upper driver on the bus "scsi" and registers it with the device model.
int __scsi_register_driver(device_driver *drv, module *owner);
inline int scsi_register_driver(device_driver *drv) { return __scsi_register_driver(drv, nullptr); }
// Attaches a class interface to the class "scsi_device": its add and remove callbacks run for
// the class device of every SCSI device, present and future.  0 or the device model's error.
int scsi_register_interface(class_interface *intf);

inline scsi_driver *to_scsi_driver(device_driver *drv) { return container_of(drv, scsi_driver, gendrv); }

} // namespace vorel
