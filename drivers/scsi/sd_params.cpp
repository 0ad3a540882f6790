// The SCSI disk's device parameters: write protection and the caching page from MODE SENSE,
// the control page's application tag, I/O advice hints, the VPD pages of provisioning, block
// limits and block device characteristics, supported operation codes, and the queue limits
// the revalidation commits (flush and FUA, transfer sizes, discard and write-zeroes, atomic
// writes, concurrent positioning ranges).
#include "sd.h"

#include <vorel/blk-ia-ranges.h>
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "scsi_devinfo.h"

namespace vorel {

// SCSI parameter data is big-endian and its fields need not be aligned, so these helpers assemble
// values byte by byte; the bytes 12 34 (hex) give 0x1234 on any host.
static inline u16 be16_at(const u8 *p) { return u16(p[0] << 8 | p[1]); }
static inline u32 be32_at(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
static inline u64 be64_at(const u8 *p) { return u64(be32_at(p)) << 32 | be32_at(p + 4); }

// Largest power of two not above v, found from the highest set bit: 100 gives 64. Zero has to be
// handled apart because __builtin_clz(0) is undefined; it yields 0.
static u32 rounddown_pow2(u32 v) { return v ? 1u << (31 - __builtin_clz(v)) : 0; }

// Issues MODE SENSE with the disk's timeout and retry count and returns the result of
// scsi_mode_sense. Since len may be raised to 8, the buffer must hold at least 8 bytes even when a
// caller asks for 4.
int sd_do_mode_sense(scsi_disk *sdkp, int dbd, int modepage, u8 *buffer, int len, scsi_mode_data *data,
                     scsi_sense_hdr *sshdr)
{
    // MODE SENSE(10) needs at least the 8-byte header.
    if (sdkp->device->use_10_for_ms && len < 8)
        len = 8;
    return scsi_mode_sense(sdkp->device, dbd, modepage, 0, buffer, len, SD_TIMEOUT, sdkp->max_retries, data, sshdr);
}

// ---- write protection ----

void sd_read_write_protect_flag(scsi_disk *sdkp, u8 *buffer)
{
    scsi_device *sdp = sdkp->device;
    scsi_mode_data data;
    int old_wp = sdkp->write_prot;
    int res;

    // The disk is made writable first, so both early returns below (page skipped, or every query
    // failed) leave it writable. Only a successful answer can turn it read-only.
    set_disk_ro(sdkp->disk, false);
    if (sdp->skip_ms_page_3f) {
        sd_first_printk(KERN_NOTICE, sdkp, "Assuming Write Enabled\n");
        return;
    }
    if (sdp->use_192_bytes_for_3f) {
        res = sd_do_mode_sense(sdkp, 0, 0x3f, buffer, 192, &data, nullptr);
    } else {
        // All pages with 4 bytes, then page 0, then all pages with 255 bytes.
        res = sd_do_mode_sense(sdkp, 0, 0x3f, buffer, 4, &data, nullptr);
        // Each further attempt runs only if the one before it failed, so res ends up as the result
        // of the last command sent and data belongs to that command.
        if (res)
            res = sd_do_mode_sense(sdkp, 0, 0, buffer, 4, &data, nullptr);
        if (res)
            res = sd_do_mode_sense(sdkp, 0, 0x3f, buffer, 255, &data, nullptr);
    }
    if (res) {
        sd_first_printk(KERN_WARNING, sdkp, "Test WP failed, assume Write Enabled\n");
        return;
    }
    // Bit 7 of the device-specific byte in the mode parameter header is the write-protect bit for
    // disks. The header alone carries it, which is why a 4-byte read is enough.
    sdkp->write_prot = (data.device_specific & 0x80) != 0;
    set_disk_ro(sdkp->disk, sdkp->write_prot);
    // Logs on the first scan and after a change only, so repeated revalidation of an unchanged
    // disk stays quiet.
    if (sdkp->first_scan || old_wp != sdkp->write_prot) {
        sd_printk(KERN_NOTICE, sdkp, "Write Protect is %s\n", sdkp->write_prot ? "on" : "off");
        sd_printk(KERN_DEBUG, sdkp, "Mode Sense: %02x %02x %02x %02x\n", buffer[0], buffer[1], buffer[2], buffer[3]);
    }
}

// ---- cache mode ----

void sd_read_cache_type(scsi_disk *sdkp, u8 *buffer)
{
    scsi_device *sdp = sdkp->device;
    int len = 0, res;
    int dbd, modepage, first_len;
    scsi_mode_data data;
    scsi_sense_hdr sshdr;
    // The previous settings are kept so that the message at the end appears only when one of them
    // changed.
    int old_wce = sdkp->WCE, old_rcd = sdkp->RCD, old_dpofua = sdkp->DPOFUA;
    int offset;

    // With an override in force, WCE, RCD and DPOFUA keep their current values and the device is
    // not asked.
    if (sdkp->cache_override)
        return;

    first_len = 4;
    // Without page 8, the caching page may still turn up in a request for all pages (0x3f). If
    // that request is barred too, or the device is RBC, only the defaults remain.
    if (sdp->skip_ms_page_8) {
        if (sdp->type == TYPE_RBC || sdp->skip_ms_page_3f)
            goto defaults;
        modepage = 0x3f;
        if (sdp->use_192_bytes_for_3f)
            first_len = 192;
        dbd = 0;
    } else if (sdp->type == TYPE_RBC) {
        // RBC devices keep their cache setting in page 6 rather than page 8. The 8 is the DBD bit
        // in place in the CDB, asking for no block descriptors.
        modepage = 6;
        dbd = 8;
    } else {
        modepage = 8;
        dbd = 0;
    }

    // The first read fetches just enough to learn the total length. The second, further down,
    // fetches that many bytes, so a device is not asked for more than it announced.
    res = sd_do_mode_sense(sdkp, dbd, modepage, buffer, first_len, &data, &sshdr);
    if (res)
        goto bad_sense;
    // Without a header, the search falls back to page 6, and first_len = 0 makes the second read
    // certain, because a len that passes the next check is at least 3 and so above 0.
    if (!data.header_length) {
        modepage = 6;
        first_len = 0;
        sd_first_printk(KERN_ERR, sdkp, "Missing header in MODE_SENSE response\n");
    }
    len = int(data.length);
    if (len < 3)
        goto bad_sense;
    // Everything after this point indexes buffer by len, so len must not exceed the buffer size.
    if (len > int(SD_BUF_SIZE)) {
        sd_first_printk(KERN_NOTICE, sdkp, "Truncating mode parameter data from %d to %d bytes\n", len,
                        int(SD_BUF_SIZE));
        len = SD_BUF_SIZE;
    }
    // Devices that need exactly 192 bytes for page 0x3f got them in the first read; with len and
    // first_len both 192, no second read is sent.
    if (modepage == 0x3f && sdp->use_192_bytes_for_3f)
        len = 192;
    if (len > first_len) {
        res = sd_do_mode_sense(sdkp, dbd, modepage, buffer, len, &data, &sshdr);
        if (res)
            goto bad_sense;
    }

    // The pages start after the header and any block descriptors. If the second read ran, these
    // lengths come from it, as it refilled data.
    offset = data.header_length + data.block_descriptor_length;
    // Walks the returned pages until a caching page turns up, since a reply to 0x3f holds many
    // pages and a device may also return others than the one requested.
    while (offset < len) {
        // The low six bits are the page code; bit 6 tells whether the page has the subpage format,
        // which decides how its length is stored.
        u8 page_code = buffer[offset] & 0x3f;
        u8 spf = buffer[offset] & 0x40;
        if (page_code == 8 || page_code == 6) {
            // The cache bits sit in byte 2 of the page, so at least three bytes must remain.
            if (len - offset <= 2) {
                sd_first_printk(KERN_ERR, sdkp, "Incomplete mode parameter data\n");
                goto defaults;
            }
            modepage = page_code;
            goto page_found;
        }
        // A subpage-format page has a 4-byte header with a 16-bit length; a plain one has a 2-byte
        // header with a one-byte length. A plain page of length 10 therefore moves offset on by
        // 12. Both branches first check that the length bytes lie within len, and either way
        // offset grows by at least 2, so the loop ends.
        if (spf && len - offset > 3)
            offset += 4 + (buffer[offset + 2] << 8) + buffer[offset + 3];
        else if (!spf && len - offset > 1)
            offset += 2 + buffer[offset + 1];
        else {
            sd_first_printk(KERN_ERR, sdkp, "Incomplete mode parameter data\n");
            goto defaults;
        }
    }
    sd_first_printk(KERN_WARNING, sdkp, "No Caching mode page found\n");
    goto defaults;

page_found:
    // Page 8 holds write cache enable in bit 2 and read cache disable in bit 0. Page 6 has the
    // opposite sense, a write cache disable in bit 0, and no read bit is taken from it. A byte of
    // 0x05 in page 8 thus means write cache on, read cache off.
    if (modepage == 8) {
        sdkp->WCE = (buffer[offset + 2] & 0x04) != 0;
        sdkp->RCD = (buffer[offset + 2] & 0x01) != 0;
    } else {
        sdkp->WCE = (buffer[offset + 2] & 0x01) == 0;
        sdkp->RCD = 0;
    }
    // Bit 4 of the device-specific byte says that the device accepts DPO and FUA in its read and
    // write commands.
    sdkp->DPOFUA = (data.device_specific & 0x10) != 0;
    if (sdp->broken_fua) {
        sd_first_printk(KERN_NOTICE, sdkp, "Disabling FUA\n");
        sdkp->DPOFUA = 0;
    } else if (sdkp->DPOFUA && !sdp->use_10_for_rw && !sdp->use_16_for_rw) {
        sd_first_printk(KERN_NOTICE, sdkp, "Uses READ/WRITE(6), disabling FUA\n");
        sdkp->DPOFUA = 0;
    }
    // A write-protected medium takes no writes to cache.
    if (sdkp->write_prot)
        sdkp->WCE = 0;
    if (sdkp->first_scan || old_wce != int(sdkp->WCE) || old_rcd != int(sdkp->RCD) ||
        old_dpofua != int(sdkp->DPOFUA))
        sd_printk(KERN_NOTICE, sdkp, "Write cache: %s, read cache: %s, %s\n", sdkp->WCE ? "enabled" : "disabled",
                  sdkp->RCD ? "disabled" : "enabled",
                  sdkp->DPOFUA ? "supports DPO and FUA" : "doesn't support DPO or FUA");
    return;

bad_sense:
    // A valid sense of ILLEGAL REQUEST with 0x24/0x00 (invalid field in CDB) means the device
    // simply lacks the page, hence the milder message. A too short reply also lands here with res
    // equal to 0, and then sshdr is not examined. Both cases fall through to the defaults.
    if (res == -EIO && scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST && sshdr.asc == 0x24 &&
        sshdr.ascq == 0x0)
        sd_first_printk(KERN_NOTICE, sdkp, "Cache data unavailable\n");
    else
        sd_first_printk(KERN_ERR, sdkp, "Asking for cache data failed\n");

defaults:
    // Without usable data, the write cache is taken as on only for devices marked so. DPOFUA is
    // cleared on this path as well, so FUA is not used on a guess.
    if (sdp->wce_default_on) {
        sd_first_printk(KERN_NOTICE, sdkp, "Assuming drive cache: write back\n");
        sdkp->WCE = 1;
    } else {
        sd_first_printk(KERN_WARNING, sdkp, "Assuming drive cache: write through\n");
        sdkp->WCE = 0;
    }
    sdkp->RCD = 0;
    sdkp->DPOFUA = 0;
}

// ---- I/O advice hints ----

static bool sd_is_perm_stream(scsi_disk *sdkp, unsigned stream_id)
{
    // GET STREAM STATUS, a service action of SERVICE ACTION IN(16), asks about one stream. The
    // stream id goes big-endian into bytes 4 and 5, and the allocation length into its lowest
    // byte, 13. Any failure counts as not permanent.
    u8 cdb[16] = {SERVICE_ACTION_IN_16, 0x16};
    u8 buf[16] = {};
    scsi_sense_hdr sshdr;
    scsi_exec_args args = {};
    args.sshdr = &sshdr;
    cdb[4] = u8(stream_id >> 8);
    cdb[5] = u8(stream_id);
    cdb[13] = sizeof buf;
    int res = scsi_execute_cmd(sdkp->device, cdb, REQ_OP_DRV_IN, buf, sizeof buf, SD_TIMEOUT, sdkp->max_retries,
                               &args);
    // A negative result means the command was not carried out, so there is no SCSI status to
    // decode; a positive one carries the status byte tested next.
    if (res < 0)
        return false;
    if (status_byte(res) == SAM_STAT_CHECK_CONDITION && scsi_sense_valid(&sshdr))
        sd_print_sense_hdr(sdkp, &sshdr);
    if (res)
        return false;
    // The reply starts with an 8-byte header whose first four bytes give the length of what
    // follows. Below 8 there is no complete stream descriptor, and byte 8, whose top bit marks a
    // permanent stream, would mean nothing.
    if (be32_at(buf) < 8)
        return false;
    return (buf[8] & 0x80) != 0;
}

void sd_read_io_hints(scsi_disk *sdkp, u8 *buffer)
{
    scsi_device *sdp = sdkp->device;
    scsi_mode_data data;
    scsi_sense_hdr sshdr;
    if (sdp->sdev_bflags & BLIST_SKIP_IO_HINTS)
        return;
    // Asks for subpage 5 of the control page, the I/O advice hints, with block descriptors
    // disabled. On failure the earlier permanent_stream_count stays.
    int res = scsi_mode_sense(sdp, 8, 0x0a, 0x05, buffer, SD_BUF_SIZE, SD_TIMEOUT, sdkp->max_retries, &data, &sshdr);
    if (res < 0 || res)
        return;
    // The descriptors follow the 16-byte page header, and each is 16 bytes long.
    int start = data.header_length + 16;
    int end = data.header_length + int(data.length);
    if (end > int(SD_BUF_SIZE))
        end = SD_BUF_SIZE;
    // Cuts the range down to whole descriptors: with 40 bytes left, 32 are used. A reply that ends
    // before start gives an empty range and a count of 0.
    end = start + (end > start ? (end - start) / 16 * 16 : 0);
    unsigned count = 0;
    // Counts the leading run of usable streams and stops at the first one that is disabled or not
    // permanent, so later streams are ignored even if they would qualify.
    for (int d = start; d + 16 <= end; d += 16) {
        if (!(buffer[d] & 0x04)) // stream disabled
            break;
        if (!sd_is_perm_stream(sdkp, count + 1))
            break;
        count++;
    }
    // rscs comes from sd_read_vpd_params, so this check reflects that function's latest run. The
    // old count is overwritten only after the comparison.
    if (sdkp->rscs && count < 2)
        sd_printk(KERN_INFO, sdkp, "Unexpected: RSCS has been set and the permanent stream count is %u\n", count);
    else if (count != sdkp->permanent_stream_count)
        sd_printk(KERN_INFO, sdkp, "permanent stream count = %d\n", int(count));
    sdkp->permanent_stream_count = u16(count);
}

// ---- application tag ----

void sd_read_app_tag_own(scsi_disk *sdkp, u8 *buffer)
{
    scsi_device *sdp = sdkp->device;
    scsi_mode_data data;
    scsi_sense_hdr sshdr;
    if (sdp->type != TYPE_DISK && sdp->type != TYPE_ZBC)
        return;
    // The application tag exists only in protection information, so an unprotected disk needs no
    // query.
    if (sdkp->protection_type == 0)
        return;
    int res = scsi_mode_sense(sdp, 1, 0x0a, 0, buffer, 36, SD_TIMEOUT, sdkp->max_retries, &data, &sshdr);
    if (res < 0 || !data.header_length || data.length < 6) {
        sd_first_printk(KERN_WARNING, sdkp, "getting Control mode page failed, assume no ATO\n");
        if (res == -EIO && scsi_sense_valid(&sshdr))
            sd_print_sense_hdr(sdkp, &sshdr);
        return;
    }
    int offset = data.header_length + data.block_descriptor_length;
    // The device may return another page than the control page, and byte 5 would then have a
    // different meaning.
    if ((buffer[offset] & 0x3f) != 0x0a) {
        sd_first_printk(KERN_ERR, sdkp, "ATO Got wrong page\n");
        return;
    }
    // Bit 7 of byte 5 is ATO, which leaves the application tag to the host. This function only
    // ever sets sdkp->ATO; every other path leaves it as it was.
    if ((buffer[offset + 5] & 0x80) == 0)
        return;
    sdkp->ATO = 1;
}

// ---- supported commands ----

void sd_read_write_same(scsi_disk *sdkp, u8 *buffer)
{
    scsi_device *sdev = sdkp->device;
    if (sdev->host->no_write_same) {
        sdev->no_write_same = 1;
        return;
    }
    // Every SCSI device supports INQUIRY, so an error when asking about it means the report
    // command itself does not work. sd_config_write_same relies on no_report_opcodes to tell
    // "cannot say" from "not supported".
    if (scsi_report_opcode(sdev, buffer, SD_BUF_SIZE, INQUIRY, 0) < 0) {
        sdev->no_report_opcodes = 1;
        // Translating bridges of ATA disks do WRITE SAME badly when they cannot report it.
        if (sdev->is_ata)
            sdev->no_write_same = 1;
    }
    // 0x93 is WRITE SAME(16) and 0x41 below is WRITE SAME(10). Only an answer of exactly 1 counts
    // as support; errors and other answers leave the flags alone.
    if (scsi_report_opcode(sdev, buffer, SD_BUF_SIZE, 0x93, 0) == 1)
        sdkp->ws16 = 1;
    if (scsi_report_opcode(sdev, buffer, SD_BUF_SIZE, 0x41, 0) == 1)
        sdkp->ws10 = 1;
}

void sd_read_security(scsi_disk *sdkp, u8 *buffer)
{
    scsi_device *sdev = sdkp->device;
    if (!sdev->security_supported)
        return;
    // SECURITY PROTOCOL IN (0xa2) and OUT (0xb5) are useful only as a pair, so both must be
    // reported.
    if (scsi_report_opcode(sdev, buffer, SD_BUF_SIZE, 0xa2, 0) == 1 &&
        scsi_report_opcode(sdev, buffer, SD_BUF_SIZE, 0xb5, 0) == 1)
        sdkp->security = 1;
}

// ---- VPD pages ----

static void sd_config_atomic(scsi_disk *sdkp, queue_limits *lim)
{
    // Turns the atomic limits, which the device gives in logical blocks, into byte limits for the
    // queue. It relies on physical_block_size, protection_type and the block limits values being
    // set already. On an early return the atomic fields of lim are not touched.
    unsigned logical_block_size = sdkp->device->sector_size;
    unsigned physical_block_size_sectors = sdkp->physical_block_size / logical_block_size;
    unsigned max_atomic, unit_min, unit_max;

    if ((!sdkp->max_atomic && !sdkp->max_atomic_with_boundary) || sdkp->protection_type == 2)
        return;
    // The smallest unit is the device's granularity, or one physical block if none is given, cut
    // to a power of two.
    if (sdkp->atomic_granularity)
        unit_min = rounddown_pow2(sdkp->atomic_granularity);
    else
        unit_min = rounddown_pow2(physical_block_size_sectors);
    // The boundary form is used only when the device gives no plain maximum. The flag records
    // which of the two applies.
    if (sdkp->max_atomic) {
        max_atomic = sdkp->max_atomic;
        unit_max = rounddown_pow2(sdkp->max_atomic);
        sdkp->use_atomic_write_boundary = 0;
    } else {
        max_atomic = sdkp->max_atomic_with_boundary;
        unit_max = rounddown_pow2(sdkp->max_atomic_boundary);
        sdkp->use_atomic_write_boundary = 1;
    }
    // Rounding down can break the device's granularity. With 8 and a maximum of 100, the units are
    // 8 and 64 and both fit; with 12, unit_min becomes 8, 8 % 12 is not 0, and atomic writes are
    // not offered. The alignment test below works the same way.
    if (sdkp->atomic_granularity > 1) {
        if (unit_min > 1 && unit_min % sdkp->atomic_granularity)
            return;
        if (unit_max > 1 && unit_max % sdkp->atomic_granularity)
            return;
    }
    if (sdkp->atomic_alignment > 1) {
        if (unit_min > 1 && unit_min % sdkp->atomic_alignment)
            return;
        if (unit_max > 1 && unit_max % sdkp->atomic_alignment)
            return;
    }
    lim->atomic_write_hw_max = max_atomic * logical_block_size;
    lim->atomic_write_hw_boundary = 0;
    lim->atomic_write_hw_unit_min = unit_min * logical_block_size;
    lim->atomic_write_hw_unit_max = unit_max * logical_block_size;
    lim->features |= BLK_FEAT_ATOMIC_WRITES;
}

void sd_read_vpd_params(scsi_disk *sdkp, queue_limits *lim)
{
    scsi_device *sdp = sdkp->device;
    // The cached VPD pages are RCU-protected and may be replaced at any time, so each value is
    // copied into sdkp inside the read section and no vpd pointer is used after it. A null pointer
    // means the page is not available, and each length check covers the highest byte read.
    rcu_read_lock();
    const scsi_vpd *vpd;

    if (sdkp->lbpme) {
        vpd = rcu_dereference(sdp->vpd_pgb2);
        if (vpd && vpd->len > 7) {
            sdkp->lbpvpd = 1;
            sdkp->lbpu = (vpd->data[5] >> 7) & 1;
            sdkp->lbpws = (vpd->data[5] >> 6) & 1;
            sdkp->lbpws10 = (vpd->data[5] >> 5) & 1;
        }
    }

    vpd = rcu_dereference(sdp->vpd_pgb0);
    if (vpd && vpd->len >= 16) {
        const u8 *d = vpd->data;
        sdkp->min_xfer_blocks = be16_at(&d[6]);
        sdkp->max_xfer_blocks = be32_at(&d[8]);
        sdkp->opt_xfer_blocks = be32_at(&d[12]);
        // A short page ends after the transfer lengths; the write-same, unmap and atomic fields
        // need the full 64 bytes.
        if (vpd->len >= 64) {
            sdkp->max_ws_blocks = u32(be64_at(&d[36]));
            if (sdkp->lbpme) {
                u32 lba_count = be32_at(&d[20]);
                u32 desc_count = be32_at(&d[24]);
                // An unmap limit counts only if both the block count and the descriptor count are
                // non-zero. Otherwise max_unmap_blocks keeps its value.
                if (lba_count && desc_count)
                    sdkp->max_unmap_blocks = lba_count;
                sdkp->unmap_granularity = be32_at(&d[28]);
                // The top bit says whether the alignment is valid and is not part of the number,
                // so it is masked off.
                if (d[32] & 0x80)
                    sdkp->unmap_alignment = be32_at(&d[32]) & ~(1u << 31);
            }
            sdkp->max_atomic = be32_at(&d[44]);
            sdkp->atomic_alignment = be32_at(&d[48]);
            sdkp->atomic_granularity = be32_at(&d[52]);
            sdkp->max_atomic_with_boundary = be32_at(&d[56]);
            sdkp->max_atomic_boundary = be32_at(&d[60]);
        }
    }

    vpd = rcu_dereference(sdp->vpd_pgb7);
    if (vpd && vpd->len > 5)
        sdkp->rscs = vpd->data[5] & 1;

    vpd = rcu_dereference(sdp->vpd_pgb1);
    if (vpd && vpd->len > 8) {
        u16 rot = be16_at(&vpd->data[4]);
        sdkp->zoned = (vpd->data[8] >> 4) & 3;
        // A rotation rate of 1 is the code for a non-rotating medium. Such a disk is also dropped
        // as a source of entropy, since its timing varies little.
        if (rot == 1)
            lim->features &= ~(BLK_FEAT_ROTATIONAL | BLK_FEAT_ADD_RANDOM);
    }
    rcu_read_unlock();

    // Runs after the block limits have been stored, since it reads them from sdkp, and needs no
    // RCU protection.
    sd_config_atomic(sdkp, lim);
    if (sdkp->first_scan) {
        if (sdp->type == TYPE_ZBC)
            sd_printk(KERN_NOTICE, sdkp, "Host-managed zoned block device\n");
        else if (sdkp->zoned == 1)
            sd_printk(KERN_NOTICE, sdkp, "Host-aware SMR disk used as regular disk\n");
        else if (sdkp->zoned == 2)
            sd_printk(KERN_NOTICE, sdkp, "Drive-managed SMR disk\n");
    }
}

// ---- discard and write-zeroes ----

unsigned sd_discard_mode(scsi_disk *sdkp)
{
    // Picks the discard method from what sd_read_vpd_params stored, in order of preference: UNMAP,
    // WRITE SAME(16), WRITE SAME(10). UNMAP needs a non-zero block limit even when the device
    // claims it.
    if (!sdkp->lbpme)
        return SD_LBP_FULL;
    if (!sdkp->lbpvpd) {
        // Without the provisioning page: what the block limits say.
        if (sdkp->max_unmap_blocks)
            return SD_LBP_UNMAP;
        return SD_LBP_WS16;
    }
    if (sdkp->lbpu && sdkp->max_unmap_blocks)
        return SD_LBP_UNMAP;
    if (sdkp->lbpws)
        return SD_LBP_WS16;
    if (sdkp->lbpws10)
        return SD_LBP_WS10;
    return SD_LBP_DISABLE;
}

// Treats 0 as "no limit reported" and returns the cap: with a cap of 100, 0 and 500 give 100, and
// 40 stays 40.
static u32 cap_blocks(u32 v, u32 cap) { return v == 0 || v > cap ? cap : v; }

void sd_config_discard(scsi_disk *sdkp, queue_limits *lim, unsigned mode)
{
    unsigned logical_block_size = sdkp->device->sector_size;
    u32 max_blocks = 0;
    lim->discard_alignment = sdkp->unmap_alignment * logical_block_size;
    u32 gran = sdkp->unmap_granularity * logical_block_size;
    // The granularity is never finer than a physical block, even if the device reports a smaller
    // or zero unmap granularity.
    lim->discard_granularity = sdkp->physical_block_size > gran ? sdkp->physical_block_size : gran;
    sdkp->provisioning_mode = u8(mode);
    switch (mode) {
    // max_blocks stays 0 in these modes, so the limit set below is 0 and the queue takes no
    // discards.
    case SD_LBP_FULL:
    case SD_LBP_DISABLE: break;
    case SD_LBP_UNMAP: max_blocks = cap_blocks(sdkp->max_unmap_blocks, SD_MAX_WS16_BLOCKS); break;
    case SD_LBP_WS16:
        // Some devices apply their unmap limit to WRITE SAME with the unmap bit as well;
        // unmap_limit_for_ws selects it in place of the write-same limit.
        max_blocks = cap_blocks(sdkp->device->unmap_limit_for_ws ? sdkp->max_unmap_blocks : sdkp->max_ws_blocks,
                                SD_MAX_WS16_BLOCKS);
        break;
    case SD_LBP_WS10:
        max_blocks = cap_blocks(sdkp->device->unmap_limit_for_ws ? sdkp->max_unmap_blocks : sdkp->max_ws_blocks,
                                SD_MAX_WS10_BLOCKS);
        break;
    case SD_LBP_ZERO: max_blocks = cap_blocks(sdkp->max_ws_blocks, SD_MAX_WS10_BLOCKS); break;
    default: break;
    }
    // The block layer counts in 512-byte sectors: with 4096-byte blocks, each block is 8 sectors.
    lim->max_hw_discard_sectors = max_blocks * (logical_block_size >> 9);
}

void sd_config_write_same(scsi_disk *sdkp, queue_limits *lim)
{
    scsi_device *sdev = sdkp->device;
    unsigned logical_block_size = sdev->sector_size;

    // The limit becomes 0 and zeroing_mode is left alone, so no write-zeroes commands are offered
    // to the block layer.
    if (sdev->no_write_same) {
        sdkp->max_ws_blocks = 0;
        goto config_write_zeroes;
    }
    // Devices that report a length above WRITE SAME(10)'s take WRITE SAME(16); others get
    // the 10-byte limit when they know either command or cannot tell.
    if (sdkp->max_ws_blocks > SD_MAX_WS10_BLOCKS) {
        if (sdkp->max_ws_blocks > SD_MAX_WS16_BLOCKS)
            sdkp->max_ws_blocks = SD_MAX_WS16_BLOCKS;
    } else if (sdkp->ws16 || sdkp->ws10 || sdev->no_report_opcodes) {
        sdkp->max_ws_blocks = cap_blocks(sdkp->max_ws_blocks, SD_MAX_WS10_BLOCKS);
    } else {
        sdev->no_write_same = 1;
        sdkp->max_ws_blocks = 0;
    }

    // Unmapping is a valid way to zero only if unmapped blocks read back as zeroes (lbprz), so
    // that flag is required along with the matching command. Otherwise plain WRITE SAME is used,
    // and ordinary writes if there is no limit left.
    if (sdkp->lbprz && sdkp->lbpws)
        sdkp->zeroing_mode = SD_ZERO_WS16_UNMAP;
    else if (sdkp->lbprz && sdkp->lbpws10)
        sdkp->zeroing_mode = SD_ZERO_WS10_UNMAP;
    else if (sdkp->max_ws_blocks)
        sdkp->zeroing_mode = SD_ZERO_WS;
    else
        sdkp->zeroing_mode = SD_ZERO_WRITE;

    if (sdkp->max_ws_blocks && sdkp->physical_block_size > logical_block_size) {
        // A write-same length that ends inside a physical block makes the device read back.
        u32 per = sdkp->physical_block_size / logical_block_size;
        // With 512-byte logical and 4096-byte physical blocks, per is 8, and a limit of 65535
        // becomes 65528.
        sdkp->max_ws_blocks = sdkp->max_ws_blocks / per * per;
    }

config_write_zeroes:
    lim->max_write_zeroes_sectors = sdkp->max_ws_blocks * (logical_block_size >> 9);
    if (sdkp->zeroing_mode == SD_ZERO_WS16_UNMAP || sdkp->zeroing_mode == SD_ZERO_WS10_UNMAP)
        lim->max_hw_wzeroes_unmap_sectors = lim->max_write_zeroes_sectors;
}

void sd_set_flush_flag(scsi_disk *sdkp, queue_limits *lim)
{
    // FUA is offered only together with a write cache: without a volatile cache a completed write
    // is already on the medium. Both bits are cleared explicitly because lim may carry them from
    // an earlier pass. WCE and DPOFUA must be up to date here.
    if (sdkp->WCE) {
        lim->features |= BLK_FEAT_WRITE_CACHE;
        if (sdkp->DPOFUA)
            lim->features |= BLK_FEAT_FUA;
        else
            lim->features &= ~BLK_FEAT_FUA;
    } else {
        lim->features &= ~(BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA);
    }
}

void sd_config_protection(scsi_disk *sdkp, queue_limits *)
{
    scsi_device *sdp = sdkp->device;
    if (!sdkp->protection_type)
        return;
    // If the host cannot handle this protection type, it is reset to 0, which the rest of the
    // driver reads as unprotected. The message comes first because it prints the old value.
    if (!scsi_host_dif_capable(sdp->host, sdkp->protection_type)) {
        sd_first_printk(KERN_NOTICE, sdkp, "Disabling DIF Type %u protection\n", unsigned(sdkp->protection_type));
        sdkp->protection_type = 0;
        return;
    }
    sd_first_printk(KERN_NOTICE, sdkp, "Enabling DIF Type %u protection\n", unsigned(sdkp->protection_type));
}

// ---- transfer sizes ----

static bool sd_validate_min_xfer_size(scsi_disk *sdkp)
{
    unsigned min_xfer_bytes = sdkp->min_xfer_blocks * sdkp->device->sector_size;
    if (!sdkp->min_xfer_blocks)
        return false;
    // The mask test for a multiple works because physical block sizes are powers of two. With
    // 4096, a size of 6144 leaves 2048 and is rejected.
    if (min_xfer_bytes & (sdkp->physical_block_size - 1)) {
        sd_first_printk(KERN_WARNING, sdkp,
                        "Preferred minimum I/O size %u bytes not a multiple of physical block size (%u bytes)\n",
                        min_xfer_bytes, sdkp->physical_block_size);
        // Clearing the value also keeps sd_validate_opt_xfer_size from testing against a rejected
        // minimum.
        sdkp->min_xfer_blocks = 0;
        return false;
    }
    sd_first_printk(KERN_INFO, sdkp, "Preferred minimum I/O size %u bytes\n", min_xfer_bytes);
    return true;
}

static bool sd_validate_opt_xfer_size(scsi_disk *sdkp, unsigned dev_max)
{
    scsi_device *sdp = sdkp->device;
    unsigned opt_xfer_bytes = sdkp->opt_xfer_blocks * sdp->sector_size;
    unsigned min_xfer_bytes = sdkp->min_xfer_blocks * sdp->sector_size;
    if (sdkp->opt_xfer_blocks == 0)
        return false;
    // The limits in blocks are checked before the byte count is used, and dev_max is the value
    // already reduced by the device's own maximum.
    if (sdkp->opt_xfer_blocks > dev_max) {
        sd_first_printk(KERN_WARNING, sdkp, "Optimal transfer size %u logical blocks > dev_max (%u logical blocks)\n",
                        sdkp->opt_xfer_blocks, dev_max);
        return false;
    }
    if (sdkp->opt_xfer_blocks > SD_DEF_XFER_BLOCKS) {
        sd_first_printk(KERN_WARNING, sdkp,
                        "Optimal transfer size %u logical blocks > sd driver limit (%u logical blocks)\n",
                        sdkp->opt_xfer_blocks, SD_DEF_XFER_BLOCKS);
        return false;
    }
    // The product is taken in 64 bits so that a wrapped value cannot distort the comparison.
    if (u64(sdkp->opt_xfer_blocks) * sdp->sector_size < PAGE_SIZE) {
        sd_first_printk(KERN_WARNING, sdkp, "Optimal transfer size %u bytes < PAGE_SIZE (%u bytes)\n",
                        opt_xfer_bytes, unsigned(PAGE_SIZE));
        return false;
    }
    // A minimum of 0, whether not reported or rejected earlier, skips this test and so avoids a
    // division by zero.
    if (min_xfer_bytes && opt_xfer_bytes % min_xfer_bytes) {
        sd_first_printk(KERN_WARNING, sdkp,
                        "Optimal transfer size %u bytes not a multiple of preferred minimum block size (%u bytes)\n",
                        opt_xfer_bytes, min_xfer_bytes);
        return false;
    }
    if (opt_xfer_bytes & (sdkp->physical_block_size - 1)) {
        sd_first_printk(KERN_WARNING, sdkp,
                        "Optimal transfer size %u bytes not a multiple of physical block size (%u bytes)\n",
                        opt_xfer_bytes, sdkp->physical_block_size);
        return false;
    }
    sd_first_printk(KERN_INFO, sdkp, "Optimal transfer size %u bytes\n", opt_xfer_bytes);
    return true;
}

void sd_set_transfer_limits(scsi_disk *sdkp, queue_limits *lim)
{
    scsi_device *sdp = sdkp->device;
    // The ceiling depends on the command size in use, since the 16-byte commands can carry larger
    // block counts. The device's own maximum only lowers it; 0 means none was reported.
    u32 dev_max = sdp->use_16_for_rw ? SD_MAX_XFER_BLOCKS : SD_DEF_XFER_BLOCKS;
    if (sdkp->max_xfer_blocks && sdkp->max_xfer_blocks < dev_max)
        dev_max = sdkp->max_xfer_blocks;
    u64 dev_sectors = logical_to_sectors64(sdp, dev_max);
    // Clamps instead of truncating, because the 64-bit sector count might not fit the 32-bit
    // field.
    lim->max_dev_sectors = dev_sectors > 0xffffffffu ? 0xffffffffu : u32(dev_sectors);

    // Must run before the optimal size is validated, as it may clear min_xfer_blocks, which that
    // check reads.
    if (sd_validate_min_xfer_size(sdkp))
        lim->io_min = u32(logical_to_bytes(sdp, sdkp->min_xfer_blocks));
    else
        lim->io_min = 0;

    u32 opt = sdp->host->opt_sectors << 9;
    if (sd_validate_opt_xfer_size(sdkp, dev_max)) {
        u32 dev_opt = u32(logical_to_bytes(sdp, sdkp->opt_xfer_blocks));
        // Takes the smaller of the host's and the device's size, where a host value of 0 means no
        // preference. A host with 1 MiB and a disk with 512 KiB give 512 KiB; without a valid
        // device size the host's value stands.
        opt = opt && opt < dev_opt ? opt : dev_opt;
    }
    lim->io_opt = opt;
}

// ---- concurrent positioning ranges ----

void sd_read_cpr(scsi_disk *sdkp)
{
    // Room for the 64-byte page header and 256 descriptors of 32 bytes, 8256 bytes in all, as the
    // range number is a single byte.
    const int buf_len = 64 + 256 * 32;
    blk_independent_access_ranges *iars = nullptr;
    unsigned nr_cpr = 0;
    u8 *buffer = nullptr;

    // The paths to out before the allocation leave iars null, so any ranges set earlier are
    // replaced by none.
    if (sdkp->capacity == 0)
        goto out;
    buffer = static_cast<u8 *>(kmalloc(size_t(buf_len), GFP_KERNEL));
    if (!buffer || scsi_get_vpd_page(sdkp->device, 0xb9, buffer, buf_len))
        goto out;
    {
        // The page length field does not count its own four leading bytes, hence the + 4. The
        // inner block is needed because C++ forbids a goto that jumps past initialised variables
        // in the same scope.
        int vpd_len = be16_at(&buffer[2]) + 4;
        if (vpd_len > buf_len || vpd_len < 64 + 32 || (vpd_len & 31)) {
            sd_printk(KERN_ERR, sdkp, "Invalid Concurrent Positioning Ranges VPD page\n");
            goto out;
        }
        // A page length of 124 gives vpd_len 128 and thus (128 - 64) / 32 = 2 ranges. A single
        // range would cover the whole disk and tell the block layer nothing, so it is treated as
        // none.
        nr_cpr = unsigned((vpd_len - 64) / 32);
        if (nr_cpr == 1) {
            nr_cpr = 0;
            goto out;
        }
        iars = disk_alloc_independent_access_ranges(sdkp->disk, int(nr_cpr));
        if (!iars) {
            nr_cpr = 0;
            goto out;
        }
        const u8 *desc = &buffer[64];
        for (unsigned i = 0; i < nr_cpr; i++, desc += 32) {
            // Descriptors must be numbered 0, 1, 2 and so on, because the index also selects the
            // ia_range slot.
            if (desc[0] != i) {
                sd_printk(KERN_ERR, sdkp, "Invalid Concurrent Positioning Range number\n");
                nr_cpr = 0;
                break;
            }
            // Start and length arrive in logical blocks, while the block layer wants 512-byte
            // sectors.
            iars->ia_range[i].sector = logical_to_sectors64(sdkp->device, be64_at(desc + 8));
            iars->ia_range[i].nr_sectors = logical_to_sectors64(sdkp->device, be64_at(desc + 16));
        }
    }
out:
    disk_set_independent_access_ranges(sdkp->disk, iars);
    // nr_actuators changes, and the message appears, only for a valid count that differs from the
    // stored one.
    if (nr_cpr && sdkp->nr_actuators != nr_cpr) {
        sd_printk(KERN_NOTICE, sdkp, "%u concurrent positioning ranges\n", nr_cpr);
        sdkp->nr_actuators = u8(nr_cpr);
    }
    // kfree accepts null, so the paths that never allocated may also come through here.
    kfree(buffer);
}

} // namespace vorel
