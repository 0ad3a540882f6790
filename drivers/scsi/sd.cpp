// The SCSI disk driver "sd": registration, binding a direct-access logical unit as a disk named
// "sd" + letters, revalidation (spin-up, capacity and block sizes), the block-device
// operations, persistent reservations, cache flushing and start/stop for shutdown and power,
// and the attributes of the class "scsi_disk".
#include "sd.h"

#include <vorel/blkioctl.h>
#include <vorel/capability.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/pr.h>
#include <vorel/printk.h>
#include <vorel/scsi/scsi_ioctl.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/string_helpers.h>
#include <vorel/sysfs.h>
#include <vorel/system_state.h>

#include "scsi_devinfo.h"
#include "scsi_priv.h"

namespace vorel {

// An index is taken in sd_probe and given back in scsi_disk_release, not at removal. A disk that
// is still open after sd_remove therefore keeps its index, and with it its name and device
// numbers, until the last reference goes.
static DEFINE_IDA(sd_index_ida);
// The pool exists from init_sd to exit_sd. It is made before the driver is registered and
// destroyed after it is unregistered, so no bound disk can see it null.
mempool *sd_page_pool;

// The sixteen block majors: 8, 65-71, 128-135.
static unsigned sd_major(int major_idx)
{
    // Index 1 gives 65, 7 gives 71, 8 gives 128 and 15 gives 135. Anything above 15 stops the
    // kernel, so callers must pass four bits at most, as sd_disk_devt does with its mask.
    switch (major_idx) {
    case 0: return 8;
    case 1 ... 7: return unsigned(65 + major_idx - 1);
    case 8 ... 15: return unsigned(128 + major_idx - 8);
    default: BUG();
    }
}

// Bits 4 to 7 of the index choose the major, bits 0 to 3 become the minor's bits 4 to 7, and the
// bits from 8 up stay where they are in the minor. Index 17 gives major 65, minor 16; index 256
// comes back to major 8 with minor 256. Each disk thus has sixteen minors for itself and its
// partitions.
static void sd_disk_devt(u32 index, int *major, int *first_minor)
{
    *major = int(sd_major(int((index & 0xf0) >> 4)));
    *first_minor = int(((index & 0xf) << 4) | (index & 0xfff00));
}

// "sd" and the index in bijective base 26 ("a".."z", "aa"...): 0 or -EINVAL when the name
// does not fit.
static int sd_format_disk_name(const char *prefix, u32 index, char *buf, int buflen)
{
    // The letters come out last one first, so they are written backwards from the end of the
    // buffer and moved up behind the prefix afterwards.
    const int base = 'z' - 'a' + 1;
    char *begin = buf + strlen(prefix);
    char *end = buf + buflen;
    char *p = end - 1;
    *p = '\0';
    // A signed type is needed, because the loop ends when the index drops to -1; an unsigned one
    // would wrap and never end.
    long long idx = index;
    do {
        // Reaching the place reserved for the prefix means there is no room for another letter.
        // The prefix has not been copied yet, so on failure the buffer holds no usable name.
        if (p == begin)
            return -EINVAL;
        *--p = char('a' + idx % base);
        // The -1 makes this a numbering without a zero digit. Index 25 gives "z"; 26 gives 'a',
        // then 26 / 26 - 1 = 0 gives another 'a', so "aa"; 702 leaves 26, then 0, and becomes
        // "aaa".
        idx = idx / base - 1;
    } while (idx >= 0);
    // The length counts the terminating zero. The two ranges can overlap when the name nearly
    // fills the buffer, hence memmove.
    memmove(begin, p, size_t(end - p));
    memcpy(buf, prefix, strlen(prefix));
    return 0;
}

void sd_print_result(const scsi_disk *sdkp, const char *msg, int result)
{
    // The host byte is the part that varies here; the driver byte is printed as a fixed word to
    // keep the shape of the message.
    sdev_prefix_printk(KERN_INFO, sdkp->device, sdkp->disk->disk_name,
                       "%s: Result: hostbyte=0x%02x driverbyte=%s\n", msg, host_byte(result), "DRIVER_OK");
}

void sd_print_sense_hdr(scsi_disk *sdkp, scsi_sense_hdr *sshdr)
{
    // The disk pointer may be null, in which case the sense data is printed under the device
    // alone.
    scsi_print_sense_hdr(sdkp->device, sdkp->disk ? sdkp->disk->disk_name : nullptr, sshdr);
}

// Tells whether sense data says the medium is gone and, if so, records that through
// set_media_not_present. It is therefore more than a test: a true result may have cleared the
// capacity. Callers must pass a header that the command filled in or that was zeroed.
bool media_not_present(scsi_disk *sdkp, scsi_sense_hdr *sshdr)
{
    if (!scsi_sense_valid(sshdr))
        return false;
    switch (sshdr->sense_key) {
    case UNIT_ATTENTION:
    case NOT_READY:
        // The qualifier is not looked at, so a missing medium counts whatever further detail the
        // device gives, such as the state of the tray.
        if (sshdr->asc == 0x3a) {
            set_media_not_present(sdkp);
            return true;
        }
        break;
    default: break;
    }
    return false;
}

// Marks the unit as changed only on the step from present to absent, so repeated polls of an empty
// drive do not report a new event each time. A fixed disk keeps its capacity and its present flag,
// since its medium cannot be taken out.
void set_media_not_present(scsi_disk *sdkp)
{
    if (sdkp->media_present)
        sdkp->device->changed = 1;
    if (sdkp->device->removable) {
        sdkp->media_present = 0;
        sdkp->capacity = 0;
    }
}

// ---- spin-up ----

static bool sd_status_good(int result)
{
    // A negative result is an error code rather than a device status, so its low byte means
    // nothing and must be ruled out before the status is examined.
    if (result < 0 || host_byte(result) == DID_NO_CONNECT)
        return false;
    // The lowest bit is masked off before the comparison, so it cannot turn a good status into an
    // unknown one.
    switch (status_byte(result) & 0xfe) {
    case SAM_STAT_GOOD:
    case SAM_STAT_CONDITION_MET:
    case SAM_STAT_INTERMEDIATE:
    case SAM_STAT_INTERMEDIATE_CONDITION_MET:
    case SAM_STAT_COMMAND_TERMINATED: return true;
    default: return false;
    }
}

// Sends TEST UNIT READY until the unit is ready, has no medium, fails in a way that waiting will
// not cure, or runs out of time. A unit that is not ready gets one START and up to 100 seconds;
// one reporting the attention code 0x28 is just waited for, up to 5 seconds. The function returns
// nothing: later steps look at media_present and at the results of their own commands.
static void sd_spinup_disk(scsi_disk *sdkp)
{
    static const u8 tur[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    // spintime doubles as the flag that waiting has begun and the condition that keeps the loop
    // going. The deadline is set once, when it becomes 1, and is not pushed back by later rounds.
    unsigned long spintime_expire = 0;
    int spintime = 0;
    int the_result = 0;
    scsi_sense_hdr sshdr;

    do {
        bool sense_valid = false;
        // The two entries for a missing medium allow no retry and stand before the catch-all,
        // which allows three. The table is built anew in each round, so each round begins with its
        // full number of retries.
        scsi_failure failure_defs[] = {
            {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x3a, SCMD_FAILURE_ASCQ_ANY, 0, 0},
            {SAM_STAT_CHECK_CONDITION, NOT_READY, 0x3a, SCMD_FAILURE_ASCQ_ANY, 0, 0},
            {SCMD_FAILURE_STAT_ANY, SCMD_FAILURE_SENSE_ANY, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, 3, 0},
            {},
        };
        scsi_failures failures = {0, 0, failure_defs};
        scsi_exec_args args = {};
        args.sshdr = &sshdr;
        args.failures = &failures;
        the_result = scsi_execute_cmd(sdkp->device, tur, REQ_OP_DRV_IN, nullptr, 0, SD_TIMEOUT, sdkp->max_retries,
                                      &args);
        // Sense data exists only for a positive result. With zero or a negative one sshdr may be
        // unfilled, so sense_valid stays false.
        if (the_result > 0) {
            // The flag is saved first because media_not_present may clear it; the message is then
            // printed once, when the medium goes, and not on each later revalidation.
            bool present = sdkp->media_present;
            if (media_not_present(sdkp, &sshdr)) {
                if (present)
                    sd_printk(KERN_NOTICE, sdkp, "Media removed, stopped polling\n");
                return;
            }
            sense_valid = scsi_sense_valid(&sshdr);
        }
        // Without CHECK CONDITION there is nothing to wait for: either the unit is ready or the
        // command failed outright. The print is skipped once spin-up has begun, as the closing
        // message reports the outcome.
        if (status_byte(the_result) != SAM_STAT_CHECK_CONDITION || the_result < 0) {
            if (!spintime && !sd_status_good(the_result) && the_result)
                sd_print_result(sdkp, "Test Unit Ready failed", the_result);
            break;
        }
        // Devices marked this way are left as they are: no START is sent and no time is spent
        // waiting.
        if (sdkp->device->no_start_on_add)
            break;
        if (sense_valid && sshdr.sense_key == NOT_READY) {
            if (sshdr.asc == 4 &&
                (sshdr.ascq == 3 || sshdr.ascq == 0x0b || sshdr.ascq == 0x0c || sshdr.ascq == 0x1b ||
                 sshdr.ascq == 0x24 || sshdr.ascq == 0x25))
                break; // the unit cannot be started by us
            // START is sent in the first round only; the rounds after it poll once a second.
            if (!spintime) {
                // Byte 1 set to 1 asks for an immediate answer, so the command does not block for
                // the whole spin-up and the loop can do the waiting. Byte 4 carries the start bit,
                // plus the "active" power condition (0x10) for devices that want one.
                static const u8 start[6] = {START_STOP, 1, 0, 0, 0, 0};
                u8 cmd[6];
                memcpy(cmd, start, sizeof cmd);
                cmd[4] = sdkp->device->start_stop_pwr_cond ? 0x11 : 0x01;
                sd_printk(KERN_NOTICE, sdkp, "Spinning up disk...");
                // The result is ignored on purpose: whether the start worked shows in the next
                // TEST UNIT READY.
                scsi_execute_cmd(sdkp->device, cmd, REQ_OP_DRV_IN, nullptr, 0, SD_TIMEOUT, sdkp->max_retries,
                                 nullptr);
                spintime_expire = jiffies + 100 * HZ;
                spintime = 1;
            }
            msleep(1000);
            printk(KERN_CONT ".");
        } else if (sense_valid && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x28) {
            if (!spintime) {
                spintime_expire = jiffies + 5 * HZ;
                spintime = 1;
            }
            msleep(1000);
        } else {
            if (!spintime) {
                sd_printk(KERN_NOTICE, sdkp, "Unit Not Ready\n");
                sd_print_sense_hdr(sdkp, &sshdr);
            }
            // Other sense data, or a CHECK CONDITION without valid sense, is not something that
            // waiting is known to cure, so the loop ends at once.
            break;
        }
    } while (spintime && time_before_eq(jiffies, spintime_expire));

    // This finishes the line begun by "Spinning up disk..." and its dots, and judges by the last
    // TEST UNIT READY.
    if (spintime)
        printk(KERN_CONT "%s", sd_status_good(the_result) ? "ready\n" : "not responding...\n");
}

// ---- capacity ----

static void read_capacity_error(scsi_disk *sdkp, scsi_sense_hdr *sshdr, int sense_valid)
{
    // Common ending for both capacity commands. The capacity goes to zero in every case, so a
    // stale size from an earlier scan cannot outlive a failed read.
    if (sense_valid)
        sd_print_sense_hdr(sdkp, sshdr);
    else
        sd_printk(KERN_NOTICE, sdkp, "Sense not available.\n");
    if (sdkp->device->removable && sense_valid && sshdr->sense_key == NOT_READY)
        set_media_not_present(sdkp);
    sdkp->capacity = 0;
}

// SCSI fields are big-endian and may lie at any offset, so they are put together byte by byte;
// this works on either byte order and without alignment.
static inline u32 get_be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
static inline u64 get_be64(const u8 *p) { return u64(get_be32(p)) << 32 | get_be32(p + 4); }

// Reads the long form of the capacity and stores the size, protection type, physical block size
// and provisioning bits. Returns the logical block size or a negative code, and the code matters
// to sd_read_capacity: -ENODEV means give up on the disk, while -EINVAL means the short command is
// worth trying. The buffer must hold at least 32 bytes.
static int read_capacity_16(scsi_disk *sdkp, queue_limits *lim, u8 *buffer)
{
    scsi_device *sdp = sdkp->device;
    const int RC16_LEN = 32;
    u8 cmd[16] = {};
    scsi_sense_hdr sshdr;
    int sense_valid = 0, the_result = 0, retries = 3, reset_retries = 10;

    if (sdp->no_read_capacity_16)
        return -EINVAL;
    do {
        memset(cmd, 0, sizeof cmd);
        cmd[0] = SERVICE_ACTION_IN_16;
        cmd[1] = 0x10;
        // Bytes 10 to 13 hold the allocation length; 32 fits in the lowest of them.
        cmd[13] = RC16_LEN;
        // Cleared for each try, so fields that a device with a short answer leaves out read as
        // zero and not as old data.
        memset(buffer, 0, RC16_LEN);
        scsi_exec_args args = {};
        args.sshdr = &sshdr;
        the_result = scsi_execute_cmd(sdp, cmd, REQ_OP_DRV_IN, buffer, RC16_LEN, SD_TIMEOUT, sdkp->max_retries, &args);
        if (the_result > 0) {
            if (media_not_present(sdkp, &sshdr))
                return -ENODEV;
            sense_valid = scsi_sense_valid(&sshdr);
            if (sense_valid && sshdr.sense_key == ILLEGAL_REQUEST && (sshdr.asc == 0x20 || sshdr.asc == 0x24) &&
                sshdr.ascq == 0x00)
                return -EINVAL; // READ CAPACITY(16) is not known to the device
            if (sense_valid && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x29 && sshdr.ascq == 0x00 &&
                reset_retries-- > 0) {
                // The increment cancels the decrement below. With up to ten resets forgiven and
                // three real tries, the command is sent at most 13 times.
                retries++; // a reset does not use up a try
            }
        }
        retries--;
    } while (the_result && retries);

    if (the_result) {
        sd_print_result(sdkp, "Read Capacity(16) failed", the_result);
        read_capacity_error(sdkp, &sshdr, sense_valid);
        return -EINVAL;
    }

    unsigned sector_size = get_be32(&buffer[8]);
    // The first eight bytes hold the address of the last block, not the number of blocks, hence
    // the + 1 further down: a last address of 999 means 1000 blocks.
    u64 lba = get_be64(&buffer[0]);

    if (scsi_device_protection(sdp) && (buffer[12] & 1)) {
        // Three bits hold the type minus one. A byte of 0x03 has the enable bit set and a field of
        // 1, which makes type 2.
        unsigned type = ((buffer[12] >> 1) & 7) + 1;
        if (type > 3) {
            sd_printk(KERN_ERR, sdkp, "formatted with unsupported protection type %u. Disabling disk!\n", type);
            sdkp->protection_type = 0;
            // A format the driver cannot check or generate would make every transfer wrong, so the
            // disk is left with zero capacity. The -ENODEV keeps the caller from falling back to
            // the short command, which would report a size again.
            sdkp->capacity = 0;
            return -ENODEV;
        }
        sdkp->protection_type = u8(type);
    } else {
        sdkp->protection_type = 0;
    }

    // The low four bits are the power of two of logical blocks in one physical block: 3 with
    // 512-byte blocks gives 8 * 512 = 4096. The exponent can reach 15; sd_read_capacity checks the
    // outcome before it is used as a limit.
    sdkp->physical_block_size = (1u << (buffer[13] & 0xf)) * sector_size;
    // Fourteen bits give the first logical block that starts a physical one, turned into bytes
    // here. With 512-byte blocks, a value of 7 gives 3584.
    unsigned alignment = ((unsigned(buffer[14] & 0x3f) << 8) | buffer[15]) * sector_size;
    lim->alignment_offset = alignment;
    if (alignment && sdkp->first_scan)
        sd_printk(KERN_NOTICE, sdkp, "physical block alignment offset: %u\n", alignment);
    if (buffer[14] & 0x80) {
        sdkp->lbpme = 1;
        if (buffer[14] & 0x40)
            sdkp->lbprz = 1;
    }
    sdkp->capacity = lba + 1;
    return int(sector_size);
}

// Short form with 32-bit addresses. It returns the block size or a negative code like
// read_capacity_16, but leaves the retries to the failure table. It says nothing about physical
// blocks, so the physical size is set to the logical one. The limits argument is unused and keeps
// the two signatures alike.
static int read_capacity_10(scsi_disk *sdkp, queue_limits *, u8 *buffer)
{
    scsi_device *sdp = sdkp->device;
    static const u8 cmd[10] = {READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    scsi_sense_hdr sshdr;
    // A missing medium is not retried, the 0x29 attention after a reset is retried up to ten
    // times, and everything else three times.
    scsi_failure failure_defs[] = {
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x3a, 0, 0, 0},
        {SAM_STAT_CHECK_CONDITION, NOT_READY, 0x3a, 0, 0, 0},
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x29, 0, 10, 0},
        {SCMD_FAILURE_STAT_ANY, SCMD_FAILURE_SENSE_ANY, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, 3, 0},
        {},
    };
    scsi_failures failures = {0, 0, failure_defs};
    scsi_exec_args args = {};
    args.sshdr = &sshdr;
    args.failures = &failures;
    memset(buffer, 0, 8);
    int the_result = scsi_execute_cmd(sdp, cmd, REQ_OP_DRV_IN, buffer, 8, SD_TIMEOUT, sdkp->max_retries, &args);
    if (the_result > 0 && media_not_present(sdkp, &sshdr))
        return -ENODEV;
    if (the_result) {
        sd_print_result(sdkp, "Read Capacity(10) failed", the_result);
        read_capacity_error(sdkp, &sshdr, the_result > 0 && scsi_sense_valid(&sshdr));
        return -EINVAL;
    }
    unsigned sector_size = get_be32(&buffer[4]);
    u32 lba = get_be32(&buffer[0]);
    if (sdp->no_read_capacity_16 && lba == 0xffffffff) {
        // Some readers report this for a missing medium.
        sdkp->capacity = 0;
        sdkp->physical_block_size = sector_size;
        return int(sector_size);
    }
    // Widened before the addition. The largest address, 0xffffffff, becomes 0x100000000 rather
    // than 0, and that value is what tells sd_read_capacity that the disk may be too big for this
    // command.
    sdkp->capacity = u64(lba) + 1;
    sdkp->physical_block_size = sector_size;
    return int(sector_size);
}

// Chooses which capacity command goes first. A host that cannot carry 16-byte commands and a
// device marked for the short one rule the long one out; after that a newer SCSI level, or
// protection support, which only the long answer describes, asks for it.
static bool sd_try_rc16_first(scsi_device *sdp)
{
    if (sdp->host->max_cmd_len < 16)
        return false;
    if (sdp->try_rc_10_first)
        return false;
    if (sdp->scsi_level > 5)
        return true;
    return scsi_device_protection(sdp);
}

// Runs the capacity commands, corrects the result and derives the block sizes and the width of
// read and write commands from it. On an early return the limits are not touched here, so they
// keep the values that the caller started from.
static void sd_read_capacity(scsi_disk *sdkp, queue_limits *lim, u8 *buffer)
{
    int sector_size;
    scsi_device *sdp = sdkp->device;

    if (sd_try_rc16_first(sdp)) {
        sector_size = read_capacity_16(sdkp, lim, buffer);
        // No fallback here: the medium is missing or the format is unsupported, and the short
        // command must not bring back a capacity.
        if (sector_size == -ENODEV)
            return;
        if (sector_size < 0)
            sector_size = read_capacity_10(sdkp, lim, buffer);
        if (sector_size < 0)
            return;
    } else {
        sector_size = read_capacity_10(sdkp, lim, buffer);
        if (sector_size < 0)
            return;
        // Only a last address of 0xffffffff gets here. It is the short command's way of saying
        // that the real size does not fit in 32 bits.
        if (sdkp->capacity > 0xffffffff) {
            int old_sector_size = sector_size;
            sd_printk(KERN_NOTICE, sdkp, "Very big device. Trying to use READ CAPACITY(16).\n");
            sector_size = read_capacity_16(sdkp, lim, buffer);
            if (sector_size < 0) {
                sd_printk(KERN_NOTICE, sdkp, "Using 0xffffffff as device size\n");
                // Set again because the failed long command may have cleared it. The result is
                // 2^32 blocks, which is 2 TiB with 512-byte blocks.
                sdkp->capacity = 1ull + 0xffffffff;
                sector_size = old_sector_size;
                // Jumps past the off-by-one correction, since this size is the limit of the
                // command and not a count reported by the device.
                goto got_data;
            }
            // The long command has just worked, so later revalidations may begin with it.
            sdp->try_rc_10_first = 0;
        }
    }

    // Some devices report the number of blocks where the last address belongs, which makes the
    // computed capacity one too high. fix_capacity marks the known ones; guess_capacity takes an
    // odd count as the sign, so 2001 becomes 2000 and 2000 is kept.
    if (sdp->fix_capacity || (sdp->guess_capacity && (sdkp->capacity & 0x01))) {
        sd_printk(KERN_INFO, sdkp, "Adjusting the sector count from its reported value: %llu\n",
                  (unsigned long long)sdkp->capacity);
        --sdkp->capacity;
    }

got_data:
    if (sector_size == 0) {
        sector_size = 512;
        sd_printk(KERN_NOTICE, sdkp, "Sector size 0 reported, assuming 512.\n");
    }
    if (sector_size != 512 && sector_size != 1024 && sector_size != 2048 && sector_size != 4096) {
        sd_printk(KERN_NOTICE, sdkp, "Unsupported sector size %d.\n", sector_size);
        // The disk stays registered but has no usable blocks. The size of 512 is set so that the
        // limits and the shift computations below still get a valid value.
        sdkp->capacity = 0;
        sector_size = 512;
    }
    lim->logical_block_size = unsigned(sector_size);
    // A physical block smaller than the logical one (or a bad exponent) is the logical one.
    if (sdkp->physical_block_size < unsigned(sector_size) || sdkp->physical_block_size > (1u << 20) ||
        (sdkp->physical_block_size & (sdkp->physical_block_size - 1)))
        sdkp->physical_block_size = unsigned(sector_size);
    // By now this is a power of two, at least the logical size and at most 1 MiB.
    lim->physical_block_size = sdkp->physical_block_size;
    sdkp->device->sector_size = unsigned(sector_size);
    // A capacity whose sectors do not fit 64 bits is no capacity.
    if (sdkp->capacity && (sdkp->capacity << (ilog2(unsigned(sector_size)) - 9)) >> (ilog2(unsigned(sector_size)) - 9) !=
                              sdkp->capacity)
        sdkp->capacity = 0;
    // The 10-byte commands carry a 32-bit address. The flag is only set here, so a later, smaller
    // capacity does not clear it.
    if (sdkp->capacity > 0xffffffff)
        sdp->use_16_for_rw = 1;
}

static void sd_print_capacity(scsi_disk *sdkp, u64 old_capacity)
{
    u64 sz = sdkp->capacity * sdkp->device->sector_size;
    char cap_str_2[10], cap_str_10[10];
    // Revalidation runs often, on opens and rescans, so the size is printed on the first scan and
    // afterwards only when it changes.
    if (!sdkp->first_scan && old_capacity == sdkp->capacity)
        return;
    string_get_size(sdkp->capacity, sdkp->device->sector_size, STRING_UNITS_2, cap_str_2, sizeof cap_str_2);
    string_get_size(sdkp->capacity, sdkp->device->sector_size, STRING_UNITS_10, cap_str_10, sizeof cap_str_10);
    (void)sz;
    sd_printk(KERN_NOTICE, sdkp, "%llu %d-byte logical blocks: (%s/%s)\n", (unsigned long long)sdkp->capacity,
              int(sdkp->device->sector_size), cap_str_10, cap_str_2);
    if (sdkp->physical_block_size != sdkp->device->sector_size)
        sd_printk(KERN_NOTICE, sdkp, "%u-byte physical blocks\n", sdkp->physical_block_size);
}

// ---- revalidation ----

int sd_revalidate_disk(gendisk *disk)
{
    // The one place where the state of the disk is read from the device; probe, open, rescan and
    // the cache_type attribute all come through here. The order matters: the unit must be spun up
    // before its capacity can be read, and the capacity and block size are needed by most of the
    // steps that follow. New queue limits are collected in lim and take effect together at the
    // commit.
    scsi_disk *sdkp = scsi_disk_of(disk);
    scsi_device *sdp = sdkp->device;
    request_queue *q = sdkp->disk->queue;
    u64 old_capacity = sdkp->capacity;

    // Being offline or short of memory is no error: the previous capacity and limits simply
    // remain.
    if (!scsi_device_online(sdp))
        return 0;
    // The limits are kept on the heap, as is the data buffer, to save kernel stack.
    auto *lim = static_cast<queue_limits *>(kmalloc(sizeof(queue_limits), GFP_KERNEL));
    if (!lim)
        return 0;
    auto *buffer = static_cast<u8 *>(kmalloc(SD_BUF_SIZE, GFP_KERNEL));
    if (!buffer) {
        kfree(lim);
        return 0;
    }

    sd_spinup_disk(sdkp);
    *lim = queue_limits_start_update(q);

    if (sdkp->media_present) {
        sd_read_capacity(sdkp, lim, buffer);
        // Only one block is read and its data is thrown away; a failed allocation or a failed read
        // does not stop the revalidation. The length field sits at byte 13 of the 16-byte command
        // and at byte 8 of the 10-byte one.
        if (sdp->read_before_ms) {
            // Some devices answer MODE SENSE only after a first read.
            u8 cmd[16] = {};
            if (sdp->use_16_for_rw) {
                cmd[0] = READ_16;
                cmd[13] = 1;
            } else {
                cmd[0] = READ_10;
                cmd[8] = 1;
            }
            void *blk = kmalloc(sdp->sector_size, GFP_KERNEL);
            if (blk) {
                scsi_execute_cmd(sdp, cmd, REQ_OP_DRV_IN, blk, sdp->sector_size, SD_TIMEOUT, sdkp->max_retries,
                                 nullptr);
                kfree(blk);
            }
        }
        // These are set before the VPD pages are read, so that later steps start from them as
        // defaults.
        lim->features |= BLK_FEAT_ROTATIONAL | BLK_FEAT_ADD_RANDOM;
        if (sdp->try_vpd_pages || (sdp->scsi_level >= 5 && !sdp->skip_vpd_pages))
            sd_read_vpd_params(sdkp, lim);
        sd_config_discard(sdkp, lim, sd_discard_mode(sdkp));
        sd_print_capacity(sdkp, old_capacity);
        sd_read_write_protect_flag(sdkp, buffer);
        sd_read_cache_type(sdkp, buffer);
        sd_read_io_hints(sdkp, buffer);
        sd_read_app_tag_own(sdkp, buffer);
        sd_read_write_same(sdkp, buffer);
        sd_read_security(sdkp, buffer);
        sd_config_protection(sdkp, lim);
    }

    // Done without a medium as well, so the limits committed below are complete in either case.
    sd_set_flush_flag(sdkp, lim);
    sd_set_transfer_limits(sdkp, lim);

    // Cleared only after the steps above, which use it to print some facts just once.
    sdkp->first_scan = 0;
    // The block layer counts in 512-byte sectors whatever the block size of the device: 1000
    // blocks of 4096 bytes are announced as 8000.
    set_capacity_and_notify(disk, logical_to_sectors64(sdp, sdkp->capacity));
    sd_config_write_same(sdkp, lim);
    kfree(buffer);
    // The queue is frozen for the commit, so no request is prepared half under the old limits and
    // half under the new.
    int err = queue_limits_commit_update_frozen(q, lim);
    kfree(lim);
    if (err)
        return err;
    if (sdkp->media_present && (sdp->try_vpd_pages || (sdp->scsi_level >= 5 && !sdp->skip_vpd_pages)))
        sd_read_cpr(sdkp);
    return 0;
}

// ---- block-device operations ----

static int sd_open(gendisk *disk, blk_mode_t mode)
{
    scsi_disk *sdkp = scsi_disk_of(disk);
    scsi_device *sdev = sdkp->device;
    int retval;

    // This reference keeps the device in place while the disk is open. It is dropped in
    // sd_release, or at error_out if the open fails; every return after this line must keep that
    // balance.
    if (scsi_device_get(sdev))
        return -ENXIO;
    retval = -ENXIO;
    // Waits for running error recovery to finish. A false result means that the device went
    // offline in the process.
    if (!scsi_block_when_processing_errors(sdev))
        goto error_out;
    // The revalidation comes before the checks below because it refreshes media_present and
    // write_prot, on which they depend.
    if (((sdev->removable || sdkp->write_prot) && disk_check_media_change(disk)) ||
        test_bit(DISK_STATE_NEED_PART_SCAN, &disk->state))
        sd_revalidate_disk(disk);
    retval = -ENOMEDIUM;
    // A non-blocking open is let through without a medium, so that a program can still query or
    // control an empty drive.
    if (sdev->removable && !sdkp->media_present && !(mode & BLK_OPEN_NDELAY))
        goto error_out;
    retval = -EROFS;
    if (sdkp->write_prot && (mode & BLK_OPEN_WRITE))
        goto error_out;
    retval = -ENXIO;
    // Checked again at the end, since the commands sent by the revalidation may have taken the
    // device offline.
    if (!scsi_device_online(sdev))
        goto error_out;
    // The first opener locks the medium in and the last sd_release unlocks it. The count must go
    // up even for fixed disks, because sd_release lowers it without asking.
    if (atomic_inc_return(&sdkp->openers) == 1 && sdev->removable) {
        if (scsi_block_when_processing_errors(sdev))
            scsi_set_medium_removal(sdev, 1);
    }
    return 0;

error_out:
    scsi_device_put(sdev);
    return retval;
}

static void sd_release(gendisk *disk)
{
    scsi_disk *sdkp = scsi_disk_of(disk);
    scsi_device *sdev = sdkp->device;
    if (atomic_dec_return(&sdkp->openers) == 0 && sdev->removable) {
        if (scsi_block_when_processing_errors(sdev))
            scsi_set_medium_removal(sdev, 0);
    }
    // The reference from sd_open goes last, because the unlock command still needs the device.
    scsi_device_put(sdev);
}

static int sd_getgeo(gendisk *disk, hd_geometry *geo)
{
    scsi_disk *sdkp = scsi_disk_of(disk);
    scsi_device *sdp = sdkp->device;
    scsi_host *host = sdp->host;
    u64 capacity = logical_to_sectors64(sdp, sdkp->capacity);
    int diskinfo[4];
    // The default geometry has 64 * 32 = 2048 sectors in each cylinder, which is why the sector
    // count is shifted by 11: 4194304 sectors give 2048 cylinders. The host's own function, or the
    // general SCSI one, may replace all three numbers.
    diskinfo[0] = 0x40; // 64 heads
    diskinfo[1] = 0x20; // 32 sectors
    diskinfo[2] = int(capacity >> 11);
    if (host->hostt->bios_param)
        host->hostt->bios_param(sdp, disk->part0, capacity, diskinfo);
    else
        scsicam_bios_param(disk->part0, capacity, diskinfo);
    geo->heads = u8(diskinfo[0]);
    geo->sectors = u8(diskinfo[1]);
    // The field has 16 bits, so the cylinder count of a large disk is cut off; programs have to
    // take the size from the capacity.
    geo->cylinders = u16(diskinfo[2]);
    return 0;
}

static int sd_ioctl(block_device *bdev, blk_mode_t mode, unsigned cmd, unsigned long arg)
{
    gendisk *disk = bdev->bd_disk;
    scsi_disk *sdkp = scsi_disk_of(disk);
    scsi_device *sdp = sdkp->device;
    void *p = reinterpret_cast<void *>(arg);

    // A raw command reaches the whole disk and ignores the bounds of a partition, so issuing one
    // through a partition takes the raw I/O privilege.
    if (bdev_is_partition(bdev) && !capable(CAP_SYS_RAWIO))
        return -ENOIOCTLCMD;
    // Waits for error recovery, except for non-blocking opens. A nonzero return ends the call
    // here.
    int error = scsi_ioctl_block_when_processing_errors(sdp, int(cmd), (mode & BLK_OPEN_NDELAY) != 0);
    if (error)
        return error;
    return scsi_ioctl(sdp, (mode & BLK_OPEN_WRITE) != 0, int(cmd), p);
}

static unsigned sd_check_events(gendisk *disk, unsigned)
{
    // Called by the block layer to learn of medium changes. It tests the unit, updates
    // media_present and then reports and clears the changed flag, so one change is announced once.
    scsi_disk *sdkp = scsi_disk_of(disk);
    if (!sdkp)
        return 0;
    scsi_device *sdp = sdkp->device;
    if (!scsi_device_online(sdp)) {
        set_media_not_present(sdkp);
        goto out;
    }
    if (scsi_block_when_processing_errors(sdp)) {
        scsi_sense_hdr sshdr = {};
        int retval = scsi_test_unit_ready(sdp, SD_TIMEOUT, sdkp->max_retries, &sshdr);
        // A negative result or a host error means the unit did not answer at all; there is no
        // sense data to judge and the medium is taken as gone.
        if (retval < 0 || host_byte(retval)) {
            set_media_not_present(sdkp);
            goto out;
        }
        if (media_not_present(sdkp, &sshdr))
            goto out;
    }
    // The medium was absent at the last look and is there now, so an insertion counts as a change
    // just as a removal does.
    if (!sdkp->media_present)
        sdp->changed = 1;
    sdkp->media_present = 1;
out:
    bool changed = sdp->changed;
    sdp->changed = 0;
    return changed ? DISK_EVENT_MEDIA_CHANGE : 0;
}

static void sd_unlock_native_capacity(gendisk *disk)
{
    scsi_device *sdev = scsi_disk_of(disk)->device;
    if (sdev->host->hostt->unlock_native_capacity)
        sdev->host->hostt->unlock_native_capacity(sdev);
}

static void scsi_disk_free_disk(gendisk *disk)
{
    scsi_disk *sdkp = scsi_disk_of(disk);
    // Runs when the last reference to an added disk is dropped. It gives up the reference that
    // device_initialize created in sd_probe, and this normally leads to scsi_disk_release.
    put_device(&sdkp->disk_dev);
}

static int sd_get_unique_id(gendisk *disk, u8 id[16], int type)
{
    scsi_device *sdev = scsi_disk_of(disk)->device;
    int ret = -ENXIO;
    // The VPD page can be replaced by a rescan at any moment. The read lock keeps this copy alive,
    // so the identifier has to be copied out before the unlock.
    rcu_read_lock();
    const scsi_vpd *vpd = rcu_dereference(sdev->vpd_pg83);
    if (vpd) {
        // The code tells two cases apart: -ENXIO when the device has no such page, -EINVAL when
        // the page holds no suitable identifier.
        ret = -EINVAL;
        // Descriptors follow a 4-byte page header, and each one has a 4-byte header of its own
        // with the length in its last byte. A descriptor of length 8 at offset 4 puts the next one
        // at 16. The checks stop the walk before a header or a body that runs past the page.
        for (int d = 4; d + 4 <= vpd->len; d += vpd->data[d + 3] + 4) {
            const u8 *desc = vpd->data + d;
            int len = desc[3];
            if (d + 4 + len > vpd->len)
                break;
            if (((desc[1] >> 4) & 0x3) != 0) // not the logical unit
                continue;
            if ((desc[1] & 0xf) != type)
                continue;
            // The caller's array has 16 bytes, so this test also bounds the copy below.
            if (len != 8 && len != 12 && len != 16)
                continue;
            ret = len;
            memcpy(id, desc + 4, size_t(len));
            // A 16-byte identifier is the longest accepted and ends the search. After a shorter
            // one the walk goes on, and a later match takes its place.
            if (len == 16)
                break;
        }
    }
    rcu_read_unlock();
    return ret;
}

// ---- persistent reservations ----

static int sd_scsi_to_pr_err(scsi_sense_hdr *sshdr, int result)
{
    // The host byte is looked at first: when the transport failed, the device's status says
    // nothing about the reservation.
    switch (host_byte(result)) {
    case DID_TRANSPORT_MARGINAL:
    case DID_TRANSPORT_DISRUPTED:
    case DID_BUS_BUSY: return 0xe0000; // retry on another path
    case DID_NO_CONNECT: return 0x10000; // path failed
    case DID_TRANSPORT_FAILFAST: return 0xf0000;
    default: break;
    }
    switch (status_byte(result)) {
    case SAM_STAT_RESERVATION_CONFLICT: return 0x18;
    case SAM_STAT_CHECK_CONDITION:
        if (!scsi_sense_valid(sshdr))
            return 2;
        // The device refused the command or one of its fields, which is the caller's mistake and
        // not an I/O failure, so it gets an ordinary negative code.
        if (sshdr->sense_key == ILLEGAL_REQUEST && (sshdr->asc == 0x26 || sshdr->asc == 0x24))
            return -EINVAL;
        fallthrough;
    default: return 2;
    }
}

// A PERSISTENT RESERVE command with its data, retried on UNIT ATTENTION; a failure with sense
// is printed and turned into a reservation error.
static int sd_pr_execute(scsi_disk *sdkp, const u8 *cmd, blk_opf_t opf, void *data, unsigned len)
{
    scsi_device *sdev = sdkp->device;
    scsi_failure failure_defs[] = {
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, 5, 0},
        {},
    };
    scsi_failures failures = {0, 0, failure_defs};
    scsi_sense_hdr sshdr;
    scsi_exec_args args = {};
    args.sshdr = &sshdr;
    args.failures = &failures;
    int result = scsi_execute_cmd(sdev, cmd, opf, data, len, SD_TIMEOUT, sdkp->max_retries, &args);
    if (status_byte(result) == SAM_STAT_CHECK_CONDITION && scsi_sense_valid(&sshdr)) {
        sdev_printk(KERN_INFO, sdev, "PR command failed: %d\n", result);
        scsi_print_sense_hdr(sdev, nullptr, &sshdr);
    }
    // Zero and negative codes pass through unchanged; only a positive result holds SCSI status
    // bytes to translate. Callers therefore see 0, a negative errno or a positive reservation
    // code, and must test for nonzero rather than for negative.
    if (result <= 0)
        return result;
    return sd_scsi_to_pr_err(&sshdr, result);
}

static int sd_pr_in_command(block_device *bdev, u8 sa, u8 *data, int data_len)
{
    // The allocation length is a big-endian 16-bit field in bytes 7 and 8. A larger data_len would
    // be cut off without notice, so callers must stay below 65536.
    u8 cmd[10] = {0x5e, sa, 0, 0, 0, 0, 0, u8(data_len >> 8), u8(data_len), 0};
    return sd_pr_execute(scsi_disk_of(bdev->bd_disk), cmd, REQ_OP_DRV_IN, data, unsigned(data_len));
}

static int sd_pr_out_command(block_device *bdev, u8 sa, u64 key, u64 sa_key, u8 type, u8 flags)
{
    // The parameter list is 24 bytes long, as given in byte 8. Byte 2 holds the reservation type,
    // with the scope in its upper half left at zero for the whole logical unit.
    u8 cmd[10] = {0x5f, sa, type, 0, 0, 0, 0, 0, 24, 0};
    u8 data[24] = {};
    for (int i = 0; i < 8; i++) {
        // Both keys are sent with the highest byte first: i = 0 shifts by 56, i = 7 by 0. The key
        // that names the caller's registration comes first and the one the action works on
        // follows.
        data[i] = u8(key >> (56 - 8 * i));
        data[8 + i] = u8(sa_key >> (56 - 8 * i));
    }
    data[20] = flags;
    return sd_pr_execute(scsi_disk_of(bdev->bd_disk), cmd, REQ_OP_DRV_OUT, data, sizeof data);
}

static int sd_pr_register(block_device *bdev, u64 old_key, u64 new_key, u32 flags)
{
    // Unknown flags are refused rather than ignored, so a caller is not led to believe that they
    // took effect.
    if (flags & ~PR_FL_IGNORE_KEY)
        return -EOPNOTSUPP;
    // With the ignore flag a different service action is sent, one that registers whatever key was
    // there before. The last argument asks the device to keep registrations through a loss of
    // power.
    return sd_pr_out_command(bdev, (flags & PR_FL_IGNORE_KEY) ? 0x06 : 0x00, old_key, new_key, 0, 0x01);
}

static int sd_pr_reserve(block_device *bdev, u64 key, u32 type, u32 flags)
{
    if (flags)
        return -EOPNOTSUPP;
    return sd_pr_out_command(bdev, 0x01, key, 0, block_pr_type_to_scsi(u8(type)), 0);
}

static int sd_pr_release(block_device *bdev, u64 key, u32 type)
{
    return sd_pr_out_command(bdev, 0x02, key, 0, block_pr_type_to_scsi(u8(type)), 0);
}

static int sd_pr_preempt(block_device *bdev, u64 old_key, u64 new_key, u32 type, bool abort)
{
    // The two actions differ in that the abort form also ends the commands of the initiator that
    // is pushed out.
    return sd_pr_out_command(bdev, abort ? 0x05 : 0x04, old_key, new_key, block_pr_type_to_scsi(u8(type)), 0);
}

static int sd_pr_clear(block_device *bdev, u64 key) { return sd_pr_out_command(bdev, 0x03, key, 0, 0, 0); }

static int sd_pr_read_keys(block_device *bdev, pr_keys *keys_info)
{
    // Eight bytes of header and eight for each key. The widening to 64 bits prevents overflow, and
    // the limit comes from the 16-bit length field: 8190 keys need 65528 bytes and pass, 8191 need
    // 65536 and are refused.
    u64 data_len = u64(keys_info->num_keys) * 8 + 8;
    if (data_len >= 65536)
        return -EINVAL;
    auto *data = static_cast<u8 *>(kzalloc(size_t(data_len), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    int result = sd_pr_in_command(bdev, 0x00, data, int(data_len));
    if (!result) {
        keys_info->generation = get_be32(&data[0]);
        // The header gives the length of the key list in bytes for all registered keys, even if
        // fewer fitted in the buffer.
        u32 num_keys = get_be32(&data[4]) / 8;
        // The caller gets the full number, which may exceed the room it offered, and can tell from
        // it that a larger array is needed. The copy is held to the smaller of the two.
        keys_info->num_keys = num_keys;
        u32 n = num_keys < u32((data_len - 8) / 8) ? num_keys : u32((data_len - 8) / 8);
        for (u32 i = 0; i < n; i++)
            keys_info->keys[i] = get_be64(&data[8 + i * 8]);
    }
    kfree(data);
    return result;
}

static int sd_pr_read_reservation(block_device *bdev, pr_held_reservation *rsv)
{
    scsi_device *sdev = scsi_disk_of(bdev->bd_disk)->device;
    u8 data[24] = {};
    int result = sd_pr_in_command(bdev, 0x01, data, sizeof data);
    if (result)
        return result;
    u32 len = get_be32(&data[4]);
    // A length of zero means that no reservation is held. This is a success, and rsv is left as
    // the caller set it, so the caller should clear it beforehand.
    if (!len)
        return 0;
    // The type is in byte 21, and the length does not count the 8-byte header: 8 + 14 = 22 bytes
    // are needed for that byte to be present.
    if (len < 14) {
        sdev_printk(KERN_INFO, sdev, "READ RESERVATION failed due to short return buffer of %d bytes\n", int(len));
        return -EINVAL;
    }
    rsv->generation = get_be32(&data[0]);
    rsv->key = get_be64(&data[8]);
    rsv->type = scsi_pr_type_to_block(data[21] & 0x0f);
    return 0;
}

static const pr_ops sd_pr_ops = {
    .pr_register = sd_pr_register,
    .pr_reserve = sd_pr_reserve,
    .pr_release = sd_pr_release,
    .pr_preempt = sd_pr_preempt,
    .pr_clear = sd_pr_clear,
    .pr_read_keys = sd_pr_read_keys,
    .pr_read_reservation = sd_pr_read_reservation,
};

static const block_device_operations sd_fops = {
    .open = sd_open,
    .release = sd_release,
    .ioctl = sd_ioctl,
    .check_events = sd_check_events,
    .unlock_native_capacity = sd_unlock_native_capacity,
    .getgeo = sd_getgeo,
    .free_disk = scsi_disk_free_disk,
    .get_unique_id = sd_get_unique_id,
    .pr_ops = &sd_pr_ops,
};

// ---- cache flush and start/stop ----

int sd_sync_cache(scsi_disk *sdkp)
{
    scsi_device *sdp = sdkp->device;
    // Writing out a full cache can take much longer than an ordinary command, so it is given twice
    // the queue's timeout.
    const unsigned timeout = sdp->request_queue->rq_timeout * 2;
    scsi_failure failure_defs[] = {
        {SCMD_FAILURE_RESULT_ANY, SCMD_FAILURE_SENSE_ANY, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, 3, 0},
        {},
    };
    scsi_failures failures = {0, 0, failure_defs};
    scsi_sense_hdr sshdr;
    scsi_exec_args args = {};
    // The power-management flag lets the command through while the queue is closed to normal
    // requests during suspend.
    args.req_flags = BLK_MQ_REQ_PM;
    args.sshdr = &sshdr;
    args.failures = &failures;

    if (!scsi_device_online(sdp))
        return -ENODEV;
    // The address and the block count stay zero, which asks for the whole cache to be flushed.
    u8 cmd[16] = {};
    cmd[0] = sdp->use_16_for_sync ? 0x91 : SYNCHRONIZE_CACHE;
    int res = scsi_execute_cmd(sdp, cmd, REQ_OP_DRV_IN, nullptr, 0, int(timeout), sdkp->max_retries, &args);
    if (!res)
        return 0;
    sd_print_result(sdkp, "Synchronize Cache(10) failed", res);
    if (res < 0)
        return res;
    if (status_byte(res) == SAM_STAT_CHECK_CONDITION && scsi_sense_valid(&sshdr)) {
        sd_print_sense_hdr(sdkp, &sshdr);
        // These answers are counted as success because retrying or reporting them would gain
        // nothing and would only hold up a shutdown or suspend.
        if (sshdr.asc == 0x3a || sshdr.asc == 0x20 || (sshdr.asc == 0x74 && sshdr.ascq == 0x71) ||
            (sshdr.asc == 0x04 && sshdr.ascq == 0x04) || sshdr.sense_key == ILLEGAL_REQUEST)
            return 0; // nothing to flush, or no cache to flush
    }
    switch (host_byte(res)) {
    // With the device gone there is no cache left that could be flushed, so this must not block a
    // removal.
    case DID_BAD_TARGET:
    case DID_NO_CONNECT: return 0;
    case DID_BUS_BUSY:
    case DID_IMM_RETRY:
    case DID_REQUEUE:
    // These host codes pass with time, so the caller is told that a new attempt may work; the rest
    // become a lasting I/O error.
    case DID_SOFT_ERROR: return -EBUSY;
    default: return -EIO;
    }
}

int sd_start_stop_device(scsi_disk *sdkp, int start)
{
    u8 cmd[6] = {START_STOP, 0, 0, 0, u8(start ? 1 : 0), 0};
    scsi_device *sdp = sdkp->device;
    scsi_failure failure_defs[] = {
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x29, 0x00, 3, 0},
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x29, 0x01, 3, 0},
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x29, 0x02, 3, 0},
        {},
    };
    // The total of 3 bounds the retries over all entries together, while each entry also has its
    // own limit of three.
    scsi_failures failures = {3, 0, failure_defs};
    scsi_sense_hdr sshdr;
    scsi_exec_args args = {};
    args.sshdr = &sshdr;
    args.req_flags = BLK_MQ_REQ_PM;
    args.failures = &failures;
    if (sdp->start_stop_pwr_cond)
        cmd[4] |= start ? 1 << 4 : 3 << 4;
    if (!scsi_device_online(sdp))
        return -ENODEV;
    int res = scsi_execute_cmd(sdp, cmd, REQ_OP_DRV_IN, nullptr, 0, SD_TIMEOUT, sdkp->max_retries, &args);
    if (res) {
        sd_print_result(sdkp, "Start/Stop Unit failed", res);
        if (res > 0 && scsi_sense_valid(&sshdr)) {
            sd_print_sense_hdr(sdkp, &sshdr);
            if (sshdr.asc == 0x3a) // no medium: nothing to start or stop
                res = 0;
        }
    }
    return res ? -EIO : 0;
}

void sd_shutdown(scsi_device *sdev)
{
    scsi_disk *sdkp = static_cast<scsi_disk *>(dev_get_drvdata(&sdev->sdev_gendev));
    // Null means that probe did not finish or remove has already run, so there is no disk to
    // quiet.
    if (!sdkp)
        return;
    // The flush comes before the stop, because a drive that has stopped could no longer write out
    // its cache. Its result is ignored: a shutdown goes on regardless.
    if (sdkp->WCE && sdkp->media_present) {
        sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
        sd_sync_cache(sdkp);
    }
    // Each flag covers its own occasion. A restart stops the disk only with manage_restart, a
    // power-off with manage_shutdown or manage_system_start_stop, and an unbind on a running
    // system with manage_runtime_start_stop.
    if ((system_state == SYSTEM_RESTART && sdev->manage_restart) ||
        (system_state != SYSTEM_RESTART && system_state != SYSTEM_RUNNING && sdev->manage_system_start_stop) ||
        (system_state == SYSTEM_POWER_OFF && sdev->manage_shutdown) ||
        (system_state == SYSTEM_RUNNING && sdev->manage_runtime_start_stop)) {
        sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
        sd_start_stop_device(sdkp, 0);
    }
}

static int sd_resume(device *dev)
{
    scsi_disk *sdkp = static_cast<scsi_disk *>(dev_get_drvdata(dev));
    if (sdkp)
        sd_printk(KERN_NOTICE, sdkp, "Starting disk\n");
    return 0;
}

static void sd_rescan(device *dev)
{
    scsi_disk *sdkp = static_cast<scsi_disk *>(dev_get_drvdata(dev));
    // The driver data may be null while the device is not bound, so a rescan at that time does
    // nothing.
    if (sdkp)
        sd_revalidate_disk(sdkp->disk);
}

// ---- attributes of the class "scsi_disk" ----

static const char *const sd_cache_types[] = {"write through", "none", "write back", "write back, no read (daft)"};
// The strings are indexed by the stored provisioning_mode and matched against user input, so their
// order has to follow the values of that field.
static const char *const lbp_mode[] = {"full", "unmap", "writesame_16", "writesame_10", "writesame_zero", "disabled"};
static const char *const zeroing_mode[] = {"write", "writesame", "writesame_16_unmap", "writesame_10_unmap"};

static ssize_t cache_type_show(device *dev, device_attribute *, char *buf)
{
    scsi_disk *sdkp = to_scsi_disk(dev);
    return sysfs_emit(buf, "%s\n", sd_cache_types[sdkp->WCE * 2 + sdkp->RCD]);
}

static ssize_t cache_type_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_disk *sdkp = to_scsi_disk(dev);
    scsi_device *sdp = sdkp->device;
    if (sdp->type != TYPE_DISK && sdp->type != TYPE_ZBC)
        return -EINVAL;
    static const char temp[] = "temporary ";
    // The length leaves out the terminating zero, so only the prefix is compared. With it the
    // setting is kept in the driver alone and the device is not told.
    if (strncmp(buf, temp, sizeof temp - 1) == 0) {
        buf += sizeof temp - 1;
        sdkp->cache_override = 1;
    } else {
        sdkp->cache_override = 0;
    }
    int ct = __sysfs_match_string(sd_cache_types, ARRAY_SIZE(sd_cache_types), buf);
    if (ct < 0)
        return -EINVAL;
    // "write back" is index 2, binary 10, and gives wce 1 and rcd 0; "none" is index 1 and gives
    // wce 0 and rcd 1.
    int rcd = ct & 0x01 ? 1 : 0;
    int wce = (ct & 0x02) && !sdkp->write_prot ? 1 : 0;

    // The temporary setting changes the flags and the queue's flush behaviour and returns before
    // any command is sent to the device.
    if (sdkp->cache_override) {
        sdkp->WCE = unsigned(wce);
        sdkp->RCD = unsigned(rcd);
        queue_limits lim = queue_limits_start_update(sdkp->disk->queue);
        sd_set_flush_flag(sdkp, &lim);
        int ret = queue_limits_commit_update_frozen(sdkp->disk->queue, &lim);
        return ret ? ret : ssize_t(count);
    }

    u8 buffer[64];
    scsi_mode_data data;
    scsi_sense_hdr sshdr;
    if (scsi_mode_sense(sdp, 0x08, 8, 0, buffer, sizeof buffer, SD_TIMEOUT, sdkp->max_retries, &data, nullptr))
        return -EINVAL;
    // The mode page follows the header and the block descriptors. Its length is capped at the
    // buffer, and the check below makes sure that byte 2 exists and that the page lies wholly
    // inside the buffer.
    int len = int(data.length) - data.header_length - data.block_descriptor_length;
    if (len > int(sizeof buffer))
        len = sizeof buffer;
    int off = data.header_length + data.block_descriptor_length;
    if (len < 3 || off + len > int(sizeof buffer))
        return -EINVAL;
    u8 *page = buffer + off;
    // The mask clears bits 2 and 0, the write cache and read disable bits, and leaves the other
    // settings in the byte as the device reported them.
    page[2] &= u8(~0x05);
    page[2] |= u8(wce << 2 | rcd);
    // The top bit says that the page can be saved. It decides whether the device is asked to save
    // the change, and it must be cleared in the page sent back, where it is reserved.
    int sp = page[0] & 0x80;
    page[0] &= u8(~0x80);
    // In the answer this byte describes the device, for example its write protection; it must not
    // be sent back as if it were a setting.
    data.device_specific = 0;
    int ret = scsi_mode_select(sdp, 1, sp ? 1 : 0, page, len, SD_TIMEOUT, sdkp->max_retries, &data, &sshdr);
    if (ret) {
        if (ret > 0 && scsi_sense_valid(&sshdr))
            sd_print_sense_hdr(sdkp, &sshdr);
        return -EINVAL;
    }
    // The values are read back from the device, so the attribute shows what it actually accepted.
    sd_revalidate_disk(sdkp->disk);
    return ssize_t(count);
}
static DEVICE_ATTR_RW(cache_type);

static ssize_t FUA_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(to_scsi_disk(dev)->DPOFUA));
}
static DEVICE_ATTR_RO(FUA);

static bool sd_disk_or_zbc(scsi_disk *sdkp) { return sdkp->device->type == TYPE_DISK || sdkp->device->type == TYPE_ZBC; }

static ssize_t allow_restart_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(to_scsi_disk(dev)->device->allow_restart));
}
static ssize_t allow_restart_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_disk *sdkp = to_scsi_disk(dev);
    bool v;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!sd_disk_or_zbc(sdkp))
        return -EINVAL;
    if (kstrtobool(buf, &v))
        return -EINVAL;
    sdkp->device->allow_restart = v;
    return ssize_t(count);
}
static DEVICE_ATTR_RW(allow_restart);

static ssize_t manage_start_stop_show(device *dev, device_attribute *, char *buf)
{
    scsi_device *sdp = to_scsi_disk(dev)->device;
    // A combined view of three flags that can be set one by one: it reads 1 only if all three are
    // on. manage_restart is not part of it.
    return sysfs_emit(buf, "%u\n", sdp->manage_system_start_stop && sdp->manage_runtime_start_stop &&
                                       sdp->manage_shutdown ? 1u : 0u);
}
static DEVICE_ATTR_RO(manage_start_stop);

// The argument is pasted into the function names and also used as the name of the scsi_device
// member, so an attribute made this way must be named exactly like its field.
#define SD_MANAGE_FLAG(name)                                                                       \
    static ssize_t name##_show(device *dev, device_attribute *, char *buf)                         \
    {                                                                                              \
        return sysfs_emit(buf, "%u\n", unsigned(to_scsi_disk(dev)->device->name));                 \
    }                                                                                              \
    static ssize_t name##_store(device *dev, device_attribute *, const char *buf, size_t count)    \
    {                                                                                              \
        bool v;                                                                                    \
        if (!capable(CAP_SYS_ADMIN))                                                               \
            return -EACCES;                                                                        \
        if (kstrtobool(buf, &v))                                                                   \
            return -EINVAL;                                                                        \
        to_scsi_disk(dev)->device->name = v;                                                       \
        return ssize_t(count);                                                                     \
    }                                                                                              \
    static DEVICE_ATTR_RW(name)

SD_MANAGE_FLAG(manage_system_start_stop);
SD_MANAGE_FLAG(manage_runtime_start_stop);
SD_MANAGE_FLAG(manage_shutdown);
SD_MANAGE_FLAG(manage_restart);

static ssize_t protection_type_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(to_scsi_disk(dev)->protection_type));
}
static ssize_t protection_type_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_disk *sdkp = to_scsi_disk(dev);
    unsigned val;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    int err = kstrtouint(buf, 10, &val);
    if (err)
        return err;
    // A type this driver does not know is refused rather than dropped.
    if (val > 3)
        return -EINVAL;
    sdkp->protection_type = u8(val);
    return ssize_t(count);
}
static DEVICE_ATTR_RW(protection_type);

static ssize_t protection_mode_show(device *dev, device_attribute *, char *buf)
{
    scsi_disk *sdkp = to_scsi_disk(dev);
    // Depends on the host as well as on the disk: a formatted disk behind a host without the
    // capability shows "none".
    int dif = scsi_host_dif_capable(sdkp->device->host, sdkp->protection_type);
    if (!dif)
        return sysfs_emit(buf, "none\n");
    return sysfs_emit(buf, "%s%u\n", "dif", unsigned(dif));
}
static DEVICE_ATTR_RO(protection_mode);

static ssize_t app_tag_own_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(to_scsi_disk(dev)->ATO));
}
static DEVICE_ATTR_RO(app_tag_own);

static ssize_t thin_provisioning_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(to_scsi_disk(dev)->lbpme));
}
static DEVICE_ATTR_RO(thin_provisioning);

static ssize_t provisioning_mode_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", lbp_mode[to_scsi_disk(dev)->provisioning_mode]);
}
static ssize_t provisioning_mode_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_disk *sdkp = to_scsi_disk(dev);
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (sdkp->device->type != TYPE_DISK)
        return -EINVAL;
    int mode = __sysfs_match_string(lbp_mode, ARRAY_SIZE(lbp_mode), buf);
    if (mode < 0)
        return -EINVAL;
    // An update that is started must be committed, so all checks that can refuse the input stand
    // before this line.
    queue_limits lim = queue_limits_start_update(sdkp->disk->queue);
    sd_config_discard(sdkp, &lim, unsigned(mode));
    int err = queue_limits_commit_update_frozen(sdkp->disk->queue, &lim);
    return err ? err : ssize_t(count);
}
static DEVICE_ATTR_RW(provisioning_mode);

static ssize_t zeroing_mode_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", zeroing_mode[to_scsi_disk(dev)->zeroing_mode]);
}
static ssize_t zeroing_mode_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    int mode = __sysfs_match_string(zeroing_mode, ARRAY_SIZE(zeroing_mode), buf);
    if (mode < 0)
        return -EINVAL;
    to_scsi_disk(dev)->zeroing_mode = u8(mode);
    return ssize_t(count);
}
static DEVICE_ATTR_RW(zeroing_mode);

static ssize_t max_medium_access_timeouts_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", to_scsi_disk(dev)->max_medium_access_timeouts);
}
static ssize_t max_medium_access_timeouts_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    unsigned v;
    int err = kstrtouint(buf, 10, &v);
    if (err)
        return err;
    to_scsi_disk(dev)->max_medium_access_timeouts = v;
    return ssize_t(count);
}
static DEVICE_ATTR_RW(max_medium_access_timeouts);

static ssize_t max_write_same_blocks_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", to_scsi_disk(dev)->max_ws_blocks);
}
static ssize_t max_write_same_blocks_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_disk *sdkp = to_scsi_disk(dev);
    scsi_device *sdp = sdkp->device;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (sdp->type != TYPE_DISK && sdp->type != TYPE_ZBC)
        return -EINVAL;
    unsigned long max;
    int err = kstrtoul(buf, 10, &max);
    if (err)
        return err;
    // Zero turns WRITE SAME off; a valid count turns it back on and sets the new maximum. The
    // queue limits are then computed again, so the change takes effect without a revalidation.
    if (max == 0) {
        sdp->no_write_same = 1;
    } else if (max <= SD_MAX_WS16_BLOCKS) {
        sdp->no_write_same = 0;
        sdkp->max_ws_blocks = u32(max);
    }
    queue_limits lim = queue_limits_start_update(sdkp->disk->queue);
    sd_config_write_same(sdkp, &lim);
    err = queue_limits_commit_update_frozen(sdkp->disk->queue, &lim);
    return err ? err : ssize_t(count);
}
static DEVICE_ATTR_RW(max_write_same_blocks);

static ssize_t zoned_cap_show(device *dev, device_attribute *, char *buf)
{
    scsi_disk *sdkp = to_scsi_disk(dev);
    if (sdkp->device->type == TYPE_ZBC)
        return sysfs_emit(buf, "host-managed\n");
    if (sdkp->zoned == 1)
        return sysfs_emit(buf, "host-aware\n");
    if (sdkp->zoned == 2)
        return sysfs_emit(buf, "drive-managed\n");
    return sysfs_emit(buf, "none\n");
}
static DEVICE_ATTR_RO(zoned_cap);

static ssize_t max_retries_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", to_scsi_disk(dev)->max_retries);
}
static ssize_t max_retries_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    scsi_disk *sdkp = to_scsi_disk(dev);
    int retries;
    int err = kstrtoint(buf, 10, &retries);
    if (err)
        return err;
    // The value goes to each command that the driver issues itself, so a change counts from the
    // next command on.
    if (retries >= -1 && retries <= SD_MAX_RETRIES) {
        sdkp->max_retries = retries;
        return ssize_t(count);
    }
    sdev_printk(KERN_ERR, sdkp->device, "max_retries must be between -1 and %d\n", SD_MAX_RETRIES);
    return -EINVAL;
}
static DEVICE_ATTR_RW(max_retries);

static sysfs_attribute *sd_disk_attrs[] = {
    &dev_attr_cache_type.attr,
    &dev_attr_FUA.attr,
    &dev_attr_allow_restart.attr,
    &dev_attr_manage_start_stop.attr,
    &dev_attr_manage_system_start_stop.attr,
    &dev_attr_manage_runtime_start_stop.attr,
    &dev_attr_manage_shutdown.attr,
    &dev_attr_manage_restart.attr,
    &dev_attr_protection_type.attr,
    &dev_attr_protection_mode.attr,
    &dev_attr_app_tag_own.attr,
    &dev_attr_thin_provisioning.attr,
    &dev_attr_provisioning_mode.attr,
    &dev_attr_zeroing_mode.attr,
    &dev_attr_max_write_same_blocks.attr,
    &dev_attr_max_medium_access_timeouts.attr,
    &dev_attr_zoned_cap.attr,
    &dev_attr_max_retries.attr,
    nullptr,
};
static const attribute_group sd_disk_group = {.attrs = sd_disk_attrs};
static const attribute_group *sd_disk_groups[] = {&sd_disk_group, nullptr};

static void scsi_disk_release(device *dev)
{
    scsi_disk *sdkp = to_scsi_disk(dev);
    // Runs when the last reference to the class device is gone. The parent device is released
    // before the record is freed, because the pointer to it is read from the record.
    ida_free(&sd_index_ida, sdkp->index);
    put_device(&sdkp->device->sdev_gendev);
    kfree(sdkp);
}

static const device_class sd_disk_class = {
    .name = "scsi_disk",
    .dev_groups = sd_disk_groups,
    .dev_release = scsi_disk_release,
};

// ---- probe and remove ----

static int sd_probe(scsi_device *sdp)
{
    device *dev = &sdp->sdev_gendev;
    int index, error;

    // Returning -ENODEV leaves the device free for another driver. It comes before any allocation,
    // so nothing has to be undone.
    if (sdp->type != TYPE_DISK && sdp->type != TYPE_MOD && sdp->type != TYPE_RBC && sdp->type != TYPE_ZBC)
        return -ENODEV;
    if (sdp->type == TYPE_ZBC) {
        sdev_printk(KERN_WARNING, sdp, "Unsupported ZBC host-managed device.\n");
        return -ENODEV;
    }

    auto *sdkp = static_cast<scsi_disk *>(kzalloc(sizeof(scsi_disk), GFP_KERNEL));
    if (!sdkp)
        return -ENOMEM;
    gendisk *gd = blk_mq_alloc_disk_for_queue(sdp->request_queue, nullptr);
    if (!gd) {
        kfree(sdkp);
        return -ENOMEM;
    }
    // The upper bound is the largest positive int, so a valid index can never be confused with a
    // negative error code.
    index = ida_alloc_range(&sd_index_ida, 0, ~0u >> 1, GFP_KERNEL);
    if (index < 0) {
        sdev_printk(KERN_WARNING, sdp, "sd_probe: memory exhausted.\n");
        put_disk(gd);
        kfree(sdkp);
        return -ENOMEM;
    }
    // Up to the device_initialize call below, each failure has to free the index, the disk and the
    // record by hand; after it the record belongs to its reference count.
    error = sd_format_disk_name("sd", u32(index), gd->disk_name, sizeof gd->disk_name);
    if (error) {
        sdev_printk(KERN_WARNING, sdp, "SCSI disk (sd) name length exceeded.\n");
        ida_free(&sd_index_ida, unsigned(index));
        put_disk(gd);
        kfree(sdkp);
        return -EINVAL;
    }

    sdkp->device = sdp;
    sdkp->disk = gd;
    sdkp->index = u32(index);
    sdkp->max_retries = SD_MAX_RETRIES;
    atomic_set(&sdkp->openers, 0);
    atomic_set(&sdp->ioerr_cnt, 0);
    // A timeout that is already set on the queue is respected; otherwise magneto-optical devices
    // get a value of their own.
    if (!sdp->request_queue->rq_timeout)
        blk_queue_rq_timeout(sdp->request_queue, unsigned(sdp->type != TYPE_MOD ? SD_TIMEOUT : SD_MOD_TIMEOUT));

    device_initialize(&sdkp->disk_dev);
    // This reference is given back in scsi_disk_release, so the SCSI device outlives the record
    // that points to it.
    sdkp->disk_dev.parent = get_device(dev);
    sdkp->disk_dev.class_ = &sd_disk_class;
    dev_set_name(&sdkp->disk_dev, "%s", dev_name(dev));
    error = device_add(&sdkp->disk_dev);
    if (error) {
        put_device(&sdkp->disk_dev); // the release frees the index and the record
        put_disk(gd);
        return error;
    }
    dev_set_drvdata(dev, sdkp);

    sd_disk_devt(sdkp->index, &gd->major, &gd->first_minor);
    gd->minors = SD_MINORS;
    gd->fops = &sd_fops;
    // Must be set before the revalidation, as are device and disk in the record:
    // sd_revalidate_disk finds its way from the disk to the record and back.
    gd->private_data = sdkp;
    sdp->sector_size = 512;
    sdkp->capacity = 0;
    // Assumed present until a command says otherwise. Starting at zero would make the first
    // revalidation skip reading the capacity.
    sdkp->media_present = 1;
    sdkp->write_prot = 0;
    sdkp->cache_override = 0;
    sdkp->WCE = 0;
    sdkp->RCD = 0;
    sdkp->ATO = 0;
    sdkp->first_scan = 1;
    sdkp->max_medium_access_timeouts = SD_MAX_MEDIUM_TIMEOUTS;

    // Done before the disk is added, so its size and limits are in place when the block layer
    // looks for partitions.
    sd_revalidate_disk(gd);

    if (sdp->removable) {
        gd->flags |= int(DISK_FLAG_REMOVABLE);
        gd->events |= DISK_EVENT_MEDIA_CHANGE;
        gd->event_flags = DISK_EVENT_FLAG_POLL | DISK_EVENT_FLAG_UEVENT;
    }

    // Once added, the disk's free operation drops the class device's first reference.
    error = device_add_disk(dev, gd, nullptr);
    if (error) {
        // Cleared first, so that a shutdown or rescan cannot find the record that the next line
        // may free.
        dev_set_drvdata(dev, nullptr);
        device_unregister(&sdkp->disk_dev);
        put_disk(gd);
        return error;
    }
    sd_printk(KERN_NOTICE, sdkp, "Attached SCSI %sdisk\n", sdp->removable ? "removable " : "");
    return 0;
}

static void sd_remove(scsi_device *sdp)
{
    device *dev = &sdp->sdev_gendev;
    scsi_disk *sdkp = static_cast<scsi_disk *>(dev_get_drvdata(dev));
    // device_del takes the attributes away but keeps the reference, so the record stays valid for
    // the steps below.
    device_del(&sdkp->disk_dev);
    // New opens and requests stop here, before the flush, so nothing can be written to the cache
    // after it.
    del_gendisk(sdkp->disk);
    // A suspended disk has already been through this and is not woken just to be flushed.
    if (!sdkp->suspended)
        sd_shutdown(sdp);
    dev_set_drvdata(dev, nullptr);
    // Last, because it may drop the final reference to the disk and, through scsi_disk_free_disk,
    // free the record. If the disk is still open, that happens at the last close.
    put_disk(sdkp->disk);
}

static scsi_driver sd_template = {
    .gendrv =
        {
            .name = "sd",
            .probe_type_ = PROBE_PREFER_ASYNCHRONOUS,
        },
    .probe = sd_probe,
    .remove = sd_remove,
    .shutdown = sd_shutdown,
    .resume = sd_resume,
    .rescan = sd_rescan,
    .init_command = sd_init_command,
    .uninit_command = sd_uninit_command,
    .done = sd_done,
    .eh_action = sd_eh_action,
    .eh_reset = sd_eh_reset,
};

// ---- registration ----

int init_sd()
{
    int majors = 0;
    for (int i = 0; i < 16; i++)
        if (__register_blkdev(sd_major(i), "sd", nullptr) == 0)
            majors++;
    // A major taken by another driver is tolerated; only the loss of all sixteen makes the driver
    // useless.
    if (!majors)
        return -ENODEV;
    int err = class_register(&sd_disk_class);
    if (err)
        goto err_out;
    sd_page_pool = mempool_create_page_pool(2, 0);
    if (!sd_page_pool) {
        printk(KERN_ERR "sd: can't init discard page pool\n");
        err = -ENOMEM;
        goto err_out_class;
    }
    // Registered last, since probes can begin at once and need both the class and the page pool.
    // The labels below undo the steps in reverse order.
    err = scsi_register_driver(&sd_template.gendrv);
    if (err)
        goto err_out_driver;
    return 0;

err_out_driver:
    mempool_destroy(sd_page_pool);
    sd_page_pool = nullptr;
err_out_class:
    class_unregister(&sd_disk_class);
err_out:
    for (int i = 0; i < 16; i++)
        unregister_blkdev(sd_major(i), "sd");
    return err;
}
device_initcall(init_sd);

void exit_sd()
{
    // Comes first: unregistering removes the bound disks, which still use the pool and the class.
    driver_unregister(&sd_template.gendrv);
    mempool_destroy(sd_page_pool);
    sd_page_pool = nullptr;
    class_unregister(&sd_disk_class);
    for (int i = 0; i < 16; i++)
        unregister_blkdev(sd_major(i), "sd");
}

// For the host tests: the name and the device numbers of a disk index.
int sd_index_name(u32 index, char *buf, int buflen, int *major, int *first_minor)
{
    sd_disk_devt(index, major, first_minor);
    // Cleared beforehand, so the buffer has known contents behind the name.
    memset(buf, 0, size_t(buflen));
    return sd_format_disk_name("sd", index, buf, buflen);
}

} // namespace vorel
