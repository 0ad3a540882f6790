// The SCSI disk driver "sd": the per-disk record and what its files (sd.cpp: registration,
// probe, revalidation, block operations, power, attributes; sd_cmd.cpp: commands for block
// requests and their completion; sd_params.cpp: mode pages, VPD pages and queue limits) call in
// one another.
#pragma once

#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/jiffies.h>
#include <vorel/mempool.h>
#include <vorel/scsi/scsi_device.h>
#include <vorel/scsi/scsi_driver.h>
#include <vorel/scsi/scsi_host.h>

namespace vorel {

// In jiffies, like SD_MOD_TIMEOUT, because both multiply by HZ; they can be assigned to a
// request's timeout without conversion.
constexpr int SD_TIMEOUT = int(30 * HZ);
constexpr int SD_MOD_TIMEOUT = int(75 * HZ);
constexpr int SD_MAX_RETRIES = 5;
constexpr unsigned SD_BUF_SIZE = 512;
constexpr unsigned SD_MINORS = 16;
// At 512-byte blocks this comes to 4294966784 bytes, one block short of 4 GiB.
constexpr u32 SD_MAX_WS16_BLOCKS = 0x7fffff;
// The largest count that fits the 16-bit field of WRITE SAME(10); sd_setup_write_zeroes_cmnd
// changes to the 16-byte form above the same value.
constexpr u32 SD_MAX_WS10_BLOCKS = 0xffff;
constexpr u32 SD_DEF_XFER_BLOCKS = 0xffff;
constexpr u32 SD_MAX_XFER_BLOCKS = 0xffffffff;
constexpr unsigned SD_MAX_MEDIUM_TIMEOUTS = 2;

// Selects the command that sd_init_command builds for a discard. SD_LBP_FULL and SD_LBP_DISABLE
// have no command there, so such a discard ends with BLK_STS_TARGET.
enum { SD_LBP_FULL = 0, SD_LBP_UNMAP, SD_LBP_WS16, SD_LBP_WS10, SD_LBP_ZERO, SD_LBP_DISABLE };
// Selects how write-zeroes may deallocate blocks. The first two values both lead to WRITE SAME
// without the unmap bit.
enum { SD_ZERO_WRITE = 0, SD_ZERO_WS, SD_ZERO_WS16_UNMAP, SD_ZERO_WS10_UNMAP };

struct scsi_disk {
    scsi_device *device;
    // Embedded rather than pointed to, which is what lets to_scsi_disk get back to the record by
    // container_of.
    struct device disk_dev; // class "scsi_disk"
    gendisk *disk;
    atomic_t openers;
    // In logical blocks, not 512-byte sectors: the read/write path compares it directly with a
    // block address.
    u64 capacity;
    int max_retries;
    u32 min_xfer_blocks;
    u32 max_xfer_blocks;
    u32 opt_xfer_blocks;
    u32 max_ws_blocks;
    u32 max_unmap_blocks;
    u32 unmap_granularity;
    u32 unmap_alignment;
    u32 max_atomic;
    u32 atomic_alignment;
    u32 atomic_granularity;
    u32 max_atomic_with_boundary;
    u32 max_atomic_boundary;
    u32 index;
    unsigned physical_block_size;
    // Once medium_access_timeouts reaches this number, sd_eh_action takes the disk offline.
    unsigned max_medium_access_timeouts;
    // Raised by sd_eh_action and set back to zero by sd_done, so it counts time-outs with no
    // completed command in between.
    unsigned medium_access_timeouts;
    u16 permanent_stream_count;
    u8 media_present;
    u8 write_prot;
    u8 protection_type;
    // One of the SD_LBP_ values. It can change while the disk is in use: sd_done sets
    // SD_LBP_DISABLE when the device rejects the command.
    u8 provisioning_mode;
    u8 zeroing_mode;
    u8 nr_actuators;
    bool suspended;
    // Adjacent bit-fields share one memory location. Setting one rewrites its neighbours, so code
    // that writes different flags here needs common serialisation.
    unsigned ATO : 1;
    unsigned cache_override : 1;
    unsigned WCE : 1;
    unsigned RCD : 1;
    unsigned DPOFUA : 1;
    unsigned first_scan : 1;
    unsigned lbpme : 1;
    unsigned lbprz : 1;
    unsigned lbpu : 1;
    unsigned lbpws : 1;
    unsigned lbpws10 : 1;
    unsigned lbpvpd : 1;
    unsigned ws10 : 1;
    // Makes zeroing use WRITE SAME(16) even where address and count would fit the 10-byte form.
    unsigned ws16 : 1;
    unsigned rc_basis : 2;
    unsigned zoned : 2;
    unsigned security : 1;
    // Set after a time-out has been counted, and cleared by sd_eh_reset; while it is set, further
    // time-outs are not added.
    unsigned ignore_medium_access_errors : 1;
    unsigned rscs : 1;
    unsigned use_atomic_write_boundary : 1;
};

inline scsi_disk *scsi_disk_of(gendisk *disk) { return static_cast<scsi_disk *>(disk->private_data); }
inline scsi_disk *to_scsi_disk(device *dev) { return container_of(dev, scsi_disk, disk_dev); }

// Messages with the device and the disk's name.
#define sd_printk(level, sdsk, fmt, ...)                                                            \
    ::vorel::sdev_prefix_printk(level, (sdsk)->device, (sdsk)->disk->disk_name, fmt, ##__VA_ARGS__)
// First-scan-only messages.
#define sd_first_printk(level, sdsk, fmt, ...)                                                      \
    do {                                                                                           \
        if ((sdsk)->first_scan)                                                                    \
            sd_printk(level, sdsk, fmt, ##__VA_ARGS__);                                            \
    } while (0)

// The block size must be a power of two of at least 512, or the shift is wrong. With 4096-byte
// blocks the shift is 12 - 9 = 3, so 5 blocks give 40 sectors. The result is cut to 32 bits;
// positions and capacities belong in logical_to_sectors64.
inline unsigned logical_to_sectors(scsi_device *sdev, u64 blocks)
{
    return unsigned(blocks << (ilog2(sdev->sector_size) - 9));
}
inline u64 logical_to_sectors64(scsi_device *sdev, u64 blocks) { return blocks << (ilog2(sdev->sector_size) - 9); }
// Rounds down: with 4096-byte blocks, 20 sectors give 2 blocks. Callers that need an exact result
// must check alignment first.
inline u64 sectors_to_logical(scsi_device *sdev, u64 sectors) { return sectors >> (ilog2(sdev->sector_size) - 9); }
inline u64 logical_to_bytes(scsi_device *sdev, u64 blocks) { return blocks * sdev->sector_size; }
inline u64 bytes_to_logical(scsi_device *sdev, u64 bytes) { return bytes >> ilog2(sdev->sector_size); }

// ---- sd.cpp ----
extern mempool *sd_page_pool;
// Registration at boot and its undoing.
int init_sd();
void exit_sd();
// The name and the device numbers of the disk with this index: 0, or -EINVAL when the name
// does not fit.
int sd_index_name(u32 index, char *buf, int buflen, int *major, int *first_minor);
int sd_revalidate_disk(gendisk *disk);
void sd_print_result(const scsi_disk *sdkp, const char *msg, int result);
void sd_print_sense_hdr(scsi_disk *sdkp, scsi_sense_hdr *sshdr);
bool media_not_present(scsi_disk *sdkp, scsi_sense_hdr *sshdr);
void set_media_not_present(scsi_disk *sdkp);
int sd_sync_cache(scsi_disk *sdkp);
int sd_start_stop_device(scsi_disk *sdkp, int start);
void sd_shutdown(scsi_device *sdev);

// ---- sd_cmd.cpp ----
blk_status_t sd_init_command(scsi_cmnd *cmd);
// Must run after sd_init_command for a command with a special payload, since it returns the
// payload page to sd_page_pool.
void sd_uninit_command(scsi_cmnd *cmd);
// Returns the number of bytes that completed well, which may be less than the request.
int sd_done(scsi_cmnd *cmd);
int sd_eh_action(scsi_cmnd *cmd, int disposition);
void sd_eh_reset(scsi_cmnd *cmd);

// ---- sd_params.cpp ----
int sd_do_mode_sense(scsi_disk *sdkp, int dbd, int modepage, u8 *buffer, int len, scsi_mode_data *data,
                     scsi_sense_hdr *sshdr);
void sd_read_write_protect_flag(scsi_disk *sdkp, u8 *buffer);
void sd_read_cache_type(scsi_disk *sdkp, u8 *buffer);
void sd_read_io_hints(scsi_disk *sdkp, u8 *buffer);
void sd_read_app_tag_own(scsi_disk *sdkp, u8 *buffer);
void sd_read_write_same(scsi_disk *sdkp, u8 *buffer);
void sd_read_security(scsi_disk *sdkp, u8 *buffer);
void sd_read_vpd_params(scsi_disk *sdkp, queue_limits *lim);
void sd_config_discard(scsi_disk *sdkp, queue_limits *lim, unsigned mode);
unsigned sd_discard_mode(scsi_disk *sdkp);
void sd_config_write_same(scsi_disk *sdkp, queue_limits *lim);
void sd_set_flush_flag(scsi_disk *sdkp, queue_limits *lim);
void sd_config_protection(scsi_disk *sdkp, queue_limits *lim);
void sd_set_transfer_limits(scsi_disk *sdkp, queue_limits *lim);
void sd_read_cpr(scsi_disk *sdkp);

} // namespace vorel
