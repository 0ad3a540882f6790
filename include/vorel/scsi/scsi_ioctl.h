// The SCSI ioctls that disks and the generic device hand down (drivers/scsi/scsi_ioctl.cpp):
// SG_IO and its header, the legacy send command, the small fixed commands, identifiers, the
// reset ioctl (drivers/scsi/scsi_error.cpp), and the BIOS geometry of a disk.
#pragma once

#include <uapi/vorel/sg.h>
#include <vorel/types.h>

namespace vorel {

struct block_device;
struct scsi_device;

// Ioctl numbers.
constexpr int SCSI_IOCTL_SEND_COMMAND = 1;
constexpr int SCSI_IOCTL_TEST_UNIT_READY = 2;
constexpr int SCSI_IOCTL_BENCHMARK_COMMAND = 3;
constexpr int SCSI_IOCTL_SYNC = 4;
constexpr int SCSI_IOCTL_START_UNIT = 5;
constexpr int SCSI_IOCTL_STOP_UNIT = 6;
constexpr int CDROMEJECT = 0x5309;
constexpr int CDROMCLOSETRAY = 0x5319;
constexpr int SCSI_IOCTL_DOORLOCK = 0x5380;
constexpr int SCSI_IOCTL_DOORUNLOCK = 0x5381;
constexpr int SCSI_IOCTL_GET_IDLUN = 0x5382;
constexpr int SCSI_IOCTL_PROBE_HOST = 0x5385;
constexpr int SCSI_IOCTL_GET_BUS_NUMBER = 0x5386;
constexpr int SCSI_IOCTL_GET_PCI = 0x5387;
constexpr int CDROM_SEND_PACKET = 0x5393;

// The SG_IO header and the SG_ numbers are the generic devices' (uapi/vorel/sg.h).
using ::sg_io_hdr;
static_assert(sizeof(void *) != 4 || sizeof(sg_io_hdr) == 64);

// The CD-ROM packet record.
struct cdrom_generic_command {
    u8 cmd[12];
    u8 *buffer;
    unsigned buflen;
    int stat;
    void *sense;
    u8 data_direction;
    u8 pad[3];
    int quiet;
    int timeout;
    void *reserved;
};
constexpr u8 CGC_DATA_UNKNOWN = 0, CGC_DATA_WRITE = 1, CGC_DATA_READ = 2, CGC_DATA_NONE = 3;

int scsi_ioctl_block_when_processing_errors(scsi_device *sdev, int cmd, bool ndelay);
int scsi_ioctl(scsi_device *sdev, bool open_for_write, int cmd, void *arg);
bool scsi_cmd_allowed(const u8 *cmd, bool open_for_write);
int get_sg_io_hdr(sg_io_hdr *hdr, const void *argp);
int put_sg_io_hdr(const sg_io_hdr *hdr, void *argp);
int sg_io(scsi_device *sdev, sg_io_hdr *hdr, bool open_for_write);
int scsi_set_medium_removal(scsi_device *sdev, char state);
int scsi_ioctl_reset(scsi_device *dev, int *arg);

// Geometry: heads, sectors and cylinders into ip[0..2] (the caller's values stay for disks of
// 2^32 sectors and more); whether the partition table gives one; a copy of the table (66
// bytes from 0x1be, freed by the caller) or null.
int scsicam_bios_param(block_device *bdev, u64 capacity, int *ip);
bool scsi_partsize(block_device *bdev, u64 capacity, int geom[3]);
u8 *scsi_bios_ptable(block_device *bdev);

} // namespace vorel
