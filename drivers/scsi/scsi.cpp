// The SCSI core: queue depth with the budget map and QUEUE FULL tracking, the VPD pages kept
// on a device and the identifiers read from them, REPORT SUPPORTED OPERATION CODES, command
// duration limits, and the core's start-up.
#include <vorel/byteorder.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "scsi_priv.h"

namespace vorel {

// ---- queue depth ----

int scsi_device_max_queue_depth(scsi_device *sdev)
{
    int depth = sdev->host->can_queue;
    return depth < 4096 ? depth : 4096;
}

// Returns the depth in force, not the one asked for: with can_queue at 32, a request for 64 gives
// 32. A depth of zero or less keeps the current value but still applies it to the queue and the
// budget map.
int scsi_change_queue_depth(scsi_device *sdev, int depth)
{
    int max = scsi_device_max_queue_depth(sdev);
    if (depth > max)
        depth = max;
    if (depth > 0) {
        sdev->queue_depth = u16(depth);
        // Orders the store of the new depth before the writes that follow.
        smp_wmb();
    }
    if (sdev->request_queue)
        blk_set_queue_depth(sdev->request_queue, sdev->queue_depth);
    if (sdev->budget_map.map)
        sbitmap_resize(&sdev->budget_map, sdev->queue_depth);
    return sdev->queue_depth;
}

// Lowers the depth only after a run of QUEUE FULL reports at the same depth. Ten counted reports
// return 0, and the eleventh calls scsi_change_queue_depth and returns its result.
int scsi_track_queue_full(scsi_device *sdev, int depth)
{
    if (!sdev->budget_map.map)
        return 0;
    // Reports within one 16-jiffy window count once.
    if ((jiffies >> 4) == (sdev->last_queue_full_time >> 4))
        return 0;
    sdev->last_queue_full_time = jiffies;
    // A report at another depth starts a new run, so a fluctuating load does not lead to a
    // reduction.
    if (sdev->last_queue_full_depth != depth) {
        sdev->last_queue_full_count = 1;
        sdev->last_queue_full_depth = u16(depth);
    } else {
        sdev->last_queue_full_count++;
    }
    if (sdev->last_queue_full_count <= 10)
        return 0;
    return scsi_change_queue_depth(sdev, depth);
}

// ---- VPD pages ----

static int scsi_vpd_inquiry(scsi_device *sdev, u8 *buffer, u8 page, unsigned len)
{
    // Bytes 1 to 3 of the answer are read below, so a shorter buffer cannot be accepted.
    if (len < 4)
        return -EINVAL;
    u8 cmd[16] = {INQUIRY, 1, page, u8(len >> 8), u8(len)};
    int result = scsi_execute_cmd(sdev, cmd, REQ_OP_DRV_IN, buffer, len, 30 * HZ, 3, nullptr);
    if (result)
        return -EIO;
    // The device must answer with the page asked for, and with some content.
    if (buffer[1] != page)
        return -EIO;
    result = get_unaligned_be16(&buffer[2]);
    if (!result)
        return -EIO;
    // The length field leaves out the 4-byte header: a field of 16 returns 20. The total may
    // exceed len, and the callers rely on that to notice a page longer than they asked for.
    return result + 4;
}

// Returns the page's full size including its header, or 0 if it is not available. Errors become 0
// too, so callers need just one test.
static int scsi_get_vpd_size(scsi_device *sdev, u8 page)
{
    u8 vpd_header[36] = {};
    int result;
    // Such a device is not asked, and 255 serves as the request length.
    if (sdev->no_vpd_size)
        return 255;
    if (page != 0) {
        // The page must be listed on page 0.
        result = scsi_vpd_inquiry(sdev, vpd_header, 0, sizeof vpd_header);
        // Covers negative error codes as well as answers too short to hold a list.
        if (result < 4)
            return 0;
        if (result > int(sizeof vpd_header)) {
            static bool warned;
            if (!warned) {
                warned = true;
                dev_warn(&sdev->sdev_gendev, "%s: long VPD page 0 length: %d bytes\n", "scsi_get_vpd_size", result);
            }
            // Only the 32 entries after the header were fetched, so the search is cut to them. A
            // page listed further on counts as unsupported.
            result = sizeof vpd_header;
        }
        if (!memchr(&vpd_header[4], page, size_t(result - 4)))
            return 0;
    }
    // The header alone is enough, because the size comes from its length field.
    result = scsi_vpd_inquiry(sdev, vpd_header, page, 4);
    if (result < 0)
        return 0;
    return result;
}

static bool scsi_device_supports_vpd(scsi_device *sdev)
{
    // Overrides both the level test and skip_vpd_pages.
    if (sdev->try_vpd_pages)
        return true;
    return sdev->scsi_level >= 5 && !sdev->skip_vpd_pages;
}

// Returns 0 on success, not a length. A page larger than buf is cut to buf_len, and the rest of
// the buffer behind a shorter page is zero.
int scsi_get_vpd_page(scsi_device *sdev, u8 page, u8 *buf, int buf_len)
{
    if (!scsi_device_supports_vpd(sdev))
        return -EINVAL;
    int vpd_len = scsi_get_vpd_size(sdev, page);
    if (vpd_len <= 0)
        return -EINVAL;
    if (vpd_len > buf_len)
        vpd_len = buf_len;
    memset(buf, 0, size_t(buf_len));
    int result = scsi_vpd_inquiry(sdev, buf, page, unsigned(vpd_len));
    if (result < 0)
        return -EINVAL;
    if (result > vpd_len) {
        static bool warned;
        if (!warned) {
            warned = true;
            dev_warn(&sdev->sdev_gendev, "%s: VPD page 0x%02x result %d > %d bytes\n", "scsi_get_vpd_page", page,
                     result, vpd_len);
        }
    }
    return 0;
}

// Returns a buffer the caller must free, or null. len holds the size the device reported on the
// successful read, which may be less than was allocated.
static scsi_vpd *scsi_get_vpd_buf(scsi_device *sdev, u8 page)
{
    int vpd_len = scsi_get_vpd_size(sdev, page);
    if (vpd_len <= 0)
        return nullptr;
    // A further pass needs a result larger than the last size, and a 16-bit length field plus
    // header cannot exceed 65539, so the loop ends.
    for (;;) {
        auto *vpd_buf = static_cast<scsi_vpd *>(kmalloc(sizeof(scsi_vpd) + size_t(vpd_len), GFP_KERNEL));
        if (!vpd_buf)
            return nullptr;
        int result = scsi_vpd_inquiry(sdev, vpd_buf->data, page, unsigned(vpd_len));
        if (result < 0) {
            kfree(vpd_buf);
            return nullptr;
        }
        if (result > vpd_len) {
            static bool warned;
            if (!warned) {
                warned = true;
                dev_warn(&sdev->sdev_gendev, "%s: VPD page 0x%02x result %d > %d bytes\n", "scsi_get_vpd_buf",
                         page, result, vpd_len);
            }
            // The page grew: read it again with room for all of it.
            vpd_len = result;
            kfree(vpd_buf);
            continue;
        }
        vpd_buf->len = result;
        return vpd_buf;
    }
}

static void scsi_update_vpd_page(scsi_device *sdev, u8 page, scsi_vpd **sdev_vpd_buf)
{
    // The page is read before the mutex is taken, so a slow device does not hold it up. If the
    // read fails, the old page stays in place.
    scsi_vpd *vpd_buf = scsi_get_vpd_buf(sdev, page);
    if (!vpd_buf)
        return;
    mutex_lock(&sdev->inquiry_mutex);
    scsi_vpd *old = *sdev_vpd_buf;
    // Readers see either the old page or the complete new one. The old one is freed after a grace
    // period because a reader may still be using it.
    rcu_assign_pointer(*sdev_vpd_buf, vpd_buf);
    mutex_unlock(&sdev->inquiry_mutex);
    if (old)
        kfree_rcu(old, &scsi_vpd::rcu);
}

void scsi_attach_vpd(scsi_device *sdev)
{
    if (!scsi_device_supports_vpd(sdev))
        return;
    // A private copy of the page list, separate from the one stored in vpd_pg0, which is why it
    // can be freed at the end.
    scsi_vpd *vpd_buf = scsi_get_vpd_buf(sdev, 0);
    if (!vpd_buf)
        return;
    // The list starts after the 4-byte header. Pages not named in the switch are not kept.
    for (int i = 4; i < vpd_buf->len; i++) {
        switch (vpd_buf->data[i]) {
        case 0x00: scsi_update_vpd_page(sdev, 0x00, &sdev->vpd_pg0); break;
        case 0x80: scsi_update_vpd_page(sdev, 0x80, &sdev->vpd_pg80); break;
        case 0x83: scsi_update_vpd_page(sdev, 0x83, &sdev->vpd_pg83); break;
        case 0x89: scsi_update_vpd_page(sdev, 0x89, &sdev->vpd_pg89); break;
        case 0xb0: scsi_update_vpd_page(sdev, 0xb0, &sdev->vpd_pgb0); break;
        case 0xb1: scsi_update_vpd_page(sdev, 0xb1, &sdev->vpd_pgb1); break;
        case 0xb2: scsi_update_vpd_page(sdev, 0xb2, &sdev->vpd_pgb2); break;
        case 0xb7: scsi_update_vpd_page(sdev, 0xb7, &sdev->vpd_pgb7); break;
        default: break;
        }
    }
    kfree(vpd_buf);
}

// Goes through the device identification page and keeps the best designator as text in id. Returns
// the length of the text, -1 if no designator fits, -ENXIO without the page or -EINVAL for a small
// buffer.
int scsi_vpd_lun_id(scsi_device *sdev, char *id, size_t id_len)
{
    // The page pointer is valid only inside this read section, so every exit has to unlock.
    rcu_read_lock();
    const scsi_vpd *vpd_pg83 = rcu_dereference(sdev->vpd_pg83);
    if (!vpd_pg83) {
        rcu_read_unlock();
        return -ENXIO;
    }
    // An 8-byte identifier needs 4 characters of prefix, 16 hex digits and the terminator, 21 in
    // all.
    if (id_len < 21) {
        rcu_read_unlock();
        return -EINVAL;
    }
    memset(id, 0, id_len);
    // The rank of the designator held so far, with a higher one winning. A 16-byte EUI-64 ranks 7,
    // so it replaces an NAA type 5 at 5 and gives way to an NAA type 6 at 8.
    u8 cur_id_prio = 0;
    int cur_id_size = 0, id_size = -1;
    const u8 *d = vpd_pg83->data + 4;
    const u8 *end = vpd_pg83->data + vpd_pg83->len;
    // Both the header and the body that d[3] announces must lie inside the page, so a truncated
    // last designator ends the walk.
    while (d + 4 <= end && d + d[3] + 4 <= end) {
        // Only designators of the logical unit itself.
        if ((d[1] & 0x30) != 0x00 || !d[3])
            goto next_desig;
        switch (d[1] & 0xf) {
        case 0x1: // T10 vendor id
            // Here length counts as well as rank: a longer identifier already held is not replaced
            // by a shorter vendor string.
            if (cur_id_prio > 1 || cur_id_size > d[3])
                break;
            cur_id_prio = 1;
            cur_id_size = d[3];
            if (cur_id_size + 4 > int(id_len))
                cur_id_size = int(id_len) - 4;
            id_size = snprintf(id, id_len, "t10.%*pE", cur_id_size, d + 4);
            break;
        case 0x2: // EUI-64
            switch (d[3]) {
            case 0x8:
                if (cur_id_prio > 3)
                    break;
                cur_id_prio = 3;
                cur_id_size = d[3];
                id_size = snprintf(id, id_len, "eui.%8phN", d + 4);
                break;
            case 0xc:
                if (cur_id_prio > 6)
                    break;
                cur_id_prio = 6;
                cur_id_size = d[3];
                id_size = snprintf(id, id_len, "eui.%12phN", d + 4);
                break;
            case 0x10:
                if (cur_id_prio > 7)
                    break;
                cur_id_prio = 7;
                cur_id_size = d[3];
                id_size = snprintf(id, id_len, "eui.%16phN", d + 4);
                break;
            default: break;
            }
            break;
        case 0x3: { // NAA
            u8 prio;
            // The upper half of the first byte is the NAA type. Types without a rank are skipped.
            switch (d[4] >> 4) {
            case 6: prio = 8; break;
            case 5: prio = 5; break;
            case 4: prio = 4; break;
            case 3: prio = 1; break;
            default: prio = 0; break;
            }
            // Equal rank does not stop the update, so the later of two equal designators is kept.
            if (!prio || cur_id_prio > prio)
                break;
            if (d[3] != 8 && d[3] != 16)
                break;
            cur_id_prio = prio;
            cur_id_size = d[3];
            if (d[3] == 16)
                id_size = snprintf(id, id_len, "naa.%16phN", d + 4);
            else
                id_size = snprintf(id, id_len, "naa.%8phN", d + 4);
            break;
        }
        case 0x8: // SCSI name string
            if (cur_id_prio > 9 || cur_id_size > d[3])
                break;
            // A name that does not fit yields to identifiers that do.
            if (d[3] > int(id_len)) {
                // A cut name gets rank 2 and so loses to complete EUI-64 and NAA identifiers
                // ranked above it, while still beating a vendor string.
                if (cur_id_prio > 2)
                    break;
                cur_id_prio = 2;
            } else {
                cur_id_prio = 9;
            }
            cur_id_size = d[3];
            // Leaves one byte for the terminator, as the name is copied by length.
            id_size = cur_id_size < int(id_len) - 1 ? cur_id_size : int(id_len) - 1;
            memcpy(id, d + 4, size_t(id_size));
            id[id_size] = 0;
            break;
        default: break;
        }
    next_desig:
        // Steps over the 4-byte header and the body. Skipped designators arrive here too,
        // otherwise the loop would not advance.
        d += d[3] + 4;
    }
    rcu_read_unlock();
    return id_size;
}

// Returns the target port group, or -EAGAIN if the page names none. If a type occurs more than
// once, the last one counts.
int scsi_vpd_tpg_id(scsi_device *sdev, int *rel_id)
{
    rcu_read_lock();
    const scsi_vpd *vpd_pg83 = rcu_dereference(sdev->vpd_pg83);
    if (!vpd_pg83) {
        rcu_read_unlock();
        return -ENXIO;
    }
    int group_id = -1, rel_port = -1;
    const u8 *d = vpd_pg83->data + 4;
    const u8 *end = vpd_pg83->data + vpd_pg83->len;
    // Eight bytes are required because the 16-bit value sits at offsets 6 and 7.
    while (d + 8 <= end && d + d[3] + 4 <= end) {
        switch (d[1] & 0xf) {
        case 0x4: rel_port = get_unaligned_be16(&d[6]); break;
        case 0x5: group_id = get_unaligned_be16(&d[6]); break;
        default: break;
        }
        d += d[3] + 4;
    }
    rcu_read_unlock();
    // *rel_id is written only when both a group and a port were found, so the caller should set it
    // beforehand.
    if (group_id >= 0 && rel_id && rel_port != -1)
        *rel_id = rel_port;
    return group_id >= 0 ? group_id : -EAGAIN;
}

// Copies the serial number without surrounding blanks and returns its length. A body of two
// blanks, AB12 and two blanks gives 4 and needs a buffer of 5. A body of blanks alone gives an
// empty string and 0.
int scsi_vpd_lun_serial(scsi_device *sdev, char *sn, size_t sn_size)
{
    rcu_read_lock();
    const scsi_vpd *vpd = rcu_dereference(sdev->vpd_pg80);
    if (!vpd) {
        rcu_read_unlock();
        return -ENXIO;
    }
    const u8 *d = vpd->data + 4;
    const u8 *end = vpd->data + vpd->len;
    while (d < end && isspace(*d))
        d++;
    while (end > d && isspace(end[-1]))
        end--;
    size_t len = size_t(end - d);
    if (sn_size < len + 1) {
        rcu_read_unlock();
        return -EINVAL;
    }
    memcpy(sn, d, len);
    sn[len] = 0;
    rcu_read_unlock();
    return int(len);
}

// ---- supported operation codes and duration limits ----

int scsi_report_opcode(scsi_device *sdev, u8 *buffer, unsigned len, u8 opcode, unsigned short sa)
{
    if (sdev->no_report_opcodes || sdev->scsi_level < 6)
        return -EINVAL;
    static constexpr u8 group_size[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    // The top three bits of the opcode select the command length: 0x88 falls in group 4 with 16
    // bytes, so 20 are requested with the header.
    unsigned request_len = 4 + group_size[opcode >> 5];
    if (request_len > len) {
        static bool warned;
        if (!warned) {
            warned = true;
            dev_warn(&sdev->sdev_gendev, "%s: len %u bytes, opcode 0x%02x needs %u\n", "scsi_report_opcode", len,
                     opcode, request_len);
        }
        return -EINVAL;
    }
    u8 cmd[16] = {MAINTENANCE_IN, MI_REPORT_SUPPORTED_OPERATION_CODES};
    // A service action is part of the query only in the form with reporting option 3; option 1
    // asks about the opcode alone.
    if (opcode == VARIABLE_LENGTH_CMD || sa) {
        cmd[2] = 3;
        put_unaligned_be16(sa, &cmd[4]);
    } else {
        cmd[2] = 1;
    }
    cmd[3] = opcode;
    put_unaligned_be32(request_len, &cmd[6]);
    memset(buffer, 0, len);
    scsi_sense_hdr sshdr;
    scsi_exec_args exec_args = {};
    exec_args.sshdr = &sshdr;
    int result = scsi_execute_cmd(sdev, cmd, REQ_OP_DRV_IN, buffer, request_len, 30 * HZ, 3, &exec_args);
    if (result < 0)
        return result;
    // The device rejected the query itself, as an unknown opcode or an invalid field, so nothing
    // was learned about the command and the answer is an error, not 0.
    if (result && scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST &&
        (sshdr.asc == 0x20 || sshdr.asc == 0x24) && sshdr.ascq == 0x00)
        return -EINVAL;
    // The buffer was zeroed beforehand, so a failure that transferred no data reads as not
    // supported.
    return (buffer[1] & 3) == 3 ? 1 : 0;
}

static bool scsi_cdl_check_cmd(scsi_device *sdev, u8 opcode, u16 sa, u8 *buf)
{
    int ret = scsi_report_opcode(sdev, buf, 64, opcode, sa);
    if (ret <= 0)
        return false;
    // Bits 3 and 4 of byte 1: a value of 0x0b says supported in its low bits and gives a cdlp of
    // 1, which passes.
    u8 cdlp = (buf[1] >> 3) & 0x3;
    return cdlp == 1 || cdlp == 2;
}

void scsi_cdl_check(scsi_device *sdev)
{
    if (sdev->scsi_level <= 7) {
        sdev->cdl_supported = 0;
        return;
    }
    u8 *buf = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    if (!buf) {
        sdev->cdl_supported = 0;
        return;
    }
    // Stops at the first command that reports duration limits, so one of the four is enough.
    bool cdl_supported = scsi_cdl_check_cmd(sdev, READ_16, 0, buf) || scsi_cdl_check_cmd(sdev, WRITE_16, 0, buf) ||
                         scsi_cdl_check_cmd(sdev, VARIABLE_LENGTH_CMD, READ_32, buf) ||
                         scsi_cdl_check_cmd(sdev, VARIABLE_LENGTH_CMD, WRITE_32, buf);
    if (cdl_supported) {
        sdev->use_16_for_rw = 1;
        sdev->use_10_for_rw = 0;
        sdev->cdl_supported = 1;
        // Applies the setting already stored in the device again. cdl_supported has to be set
        // first, because scsi_cdl_enable refuses without it.
        scsi_cdl_enable(sdev, sdev->cdl_enable);
    } else {
        sdev->cdl_supported = 0;
    }
    kfree(buf);
}

// For an ATA device the mode page is changed first and the flag follows. For others, just the flag
// is recorded.
int scsi_cdl_enable(scsi_device *sdev, bool enable)
{
    if (!sdev->cdl_supported)
        return -EOPNOTSUPP;
    if (sdev->is_ata) {
        // The ATA feature control page (0x0A, subpage 0xF2) holds the enable bits.
        u8 buf[64];
        scsi_mode_data data;
        scsi_sense_hdr sshdr;
        int ret = scsi_mode_sense(sdev, 0x08, 0x0a, 0xf2, buf, sizeof buf, 5 * HZ, 3, &data, nullptr);
        if (ret)
            return -EINVAL;
        int len = int(data.length) - data.header_length - data.block_descriptor_length;
        u8 *page = buf + data.header_length + data.block_descriptor_length;
        // Makes sure that byte 4 of the page was returned and lies inside buf before it is
        // touched.
        if (len <= 4 || size_t(data.header_length) + data.block_descriptor_length + 4 >= sizeof buf)
            return -EINVAL;
        u8 selected = enable ? 2 : 0;
        // Nothing is sent if the low two bits already match. Otherwise those two are replaced and
        // the rest of the byte is kept.
        if ((page[4] & 0x03) != selected) {
            page[4] = u8((page[4] & ~0x03) | selected);
            if (len > 64)
                len = 64;
            ret = scsi_mode_select(sdev, 1, 0, page, len, 5 * HZ, 3, &data, &sshdr);
            if (ret) {
                if (ret > 0 && scsi_sense_valid(&sshdr))
                    scsi_print_sense_hdr(sdev, dev_name(&sdev->sdev_gendev), &sshdr);
                // Leaves before cdl_enable is updated, so the flag keeps its previous value.
                return ret;
            }
        }
    }
    sdev->cdl_enable = enable;
    return 0;
}

// ---- start-up ----

// The sense cache, /proc/scsi, the device-information list, the class "scsi_host", and the
// bus "scsi" with the class "scsi_device".
int init_scsi()
{
    // The first failure skips the remaining steps, and its code is both printed and returned.
    int error = scsi_init_sense_cache();
    if (!error)
        error = scsi_init_procfs();
    if (!error)
        error = scsi_init_devinfo();
    if (!error)
        error = scsi_init_hosts();
    if (!error)
        error = scsi_sysfs_register();
    if (error)
        printk(KERN_ERR "SCSI subsystem failed to initialize, error = %d\n", -error);
    return error;
}
subsys_initcall(init_scsi);

} // namespace vorel
