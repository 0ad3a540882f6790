// Upper-level SCSI drivers (disk, generic): the driver record with the hooks the mid layer
// calls while it prepares and completes their commands.
#pragma once

#include <vorel/blk_types.h>
#include <vorel/device.h>

namespace vorel {

struct scsi_cmnd;

struct scsi_driver {
    device_driver gendrv;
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

inline scsi_driver *to_scsi_driver(device_driver *drv) { return container_of(drv, scsi_driver, gendrv); }

} // namespace vorel
