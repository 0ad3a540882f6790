// The SCSI disk's commands for block requests: READ/WRITE (6), (10), (16), (32) and WRITE
// ATOMIC (16), SYNCHRONIZE CACHE, UNMAP and WRITE SAME for discards and write-zeroes; the bytes
// a finished command completed; and the time-out policy that takes a disk offline.
#include "sd.h"

#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/printk.h>
#include <vorel/string.h>

#include "scsi_priv.h"

namespace vorel {

// Stores byte by byte, so p needs no alignment and the host's byte order doesn't matter. Bits
// above the low 16 are dropped: 0x12345 is stored as 23 45.
static inline void put_be16(u8 *p, u32 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
static inline void put_be32(u8 *p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}
static inline void put_be64(u8 *p, u64 v)
{
    put_be32(p, u32(v >> 32));
    put_be32(p + 4, u32(v));
}

static scsi_disk *scsi_disk_of_cmd(scsi_cmnd *cmd) { return scsi_disk_of(scsi_cmd_to_rq(cmd)->q->disk); }

// A zeroed page of the pool as the request's special payload of len bytes.
static void *sd_set_special_bvec(request *rq, unsigned data_len)
{
    // GFP_ATOMIC forbids sleeping, so the pool may come back empty-handed; callers turn the null
    // into BLK_STS_RESOURCE, which asks the block layer to try again later.
    page *pg = static_cast<page *>(mempool_alloc(sd_page_pool, GFP_ATOMIC));
    if (!pg)
        return nullptr;
    void *p = page_address(pg);
    // Pool pages are reused and may hold old data. UNMAP relies on the zeros for its reserved
    // bytes, and WRITE SAME sends them as the pattern.
    memset(p, 0, PAGE_SIZE);
    rq->special_vec.bv_page = pg;
    rq->special_vec.bv_offset = 0;
    rq->special_vec.bv_len = data_len;
    // Marks special_vec as the data to map in place of the bios, and tells sd_uninit_command that
    // there is a page to free.
    rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
    return p;
}

static blk_status_t sd_setup_unmap_cmnd(scsi_cmnd *cmd)
{
    scsi_device *sdp = cmd->device;
    request *rq = scsi_cmd_to_rq(cmd);
    scsi_disk *sdkp = scsi_disk_of_cmd(cmd);
    u64 lba = sectors_to_logical(sdp, blk_rq_pos(rq));
    u32 nr_blocks = u32(sectors_to_logical(sdp, blk_rq_sectors(rq)));
    const unsigned data_len = 24;
    auto *buf = static_cast<u8 *>(sd_set_special_bvec(rq, data_len));
    if (!buf)
        return BLK_STS_RESOURCE;
    cmd->cmd_len = 10;
    cmd->cmnd[0] = 0x42;
    cmd->cmnd[8] = data_len;
    // The first length counts what follows it: 24 - 2 = 22 bytes, made of 6 more header bytes and
    // one 16-byte descriptor. The second counts the descriptor alone.
    put_be16(&buf[0], 6 + 16);
    put_be16(&buf[2], 16);
    // The descriptor starts after the 8-byte header, with the address in bytes 8 to 15 and the
    // count in 16 to 19. Bytes 20 to 23 keep the zeros from the cleared page.
    put_be64(&buf[8], lba);
    put_be32(&buf[16], nr_blocks);
    cmd->allowed = sdkp->max_retries;
    cmd->transfersize = data_len;
    rq->timeout = unsigned(SD_TIMEOUT);
    // Comes after the payload is set, because the table is built from special_vec.
    return scsi_alloc_sgtables(cmd);
}

static blk_status_t sd_setup_write_same_cmnd(scsi_cmnd *cmd, bool sixteen, bool unmap)
{
    scsi_device *sdp = cmd->device;
    request *rq = scsi_cmd_to_rq(cmd);
    scsi_disk *sdkp = scsi_disk_of_cmd(cmd);
    u64 lba = sectors_to_logical(sdp, blk_rq_pos(rq));
    u32 nr_blocks = u32(sectors_to_logical(sdp, blk_rq_sectors(rq)));
    // One block of zeros is sent and the device repeats it over the range, so the transfer length
    // is independent of nr_blocks. The block has to fit in the single pool page.
    unsigned data_len = sdp->sector_size;
    if (!sd_set_special_bvec(rq, data_len))
        return BLK_STS_RESOURCE;
    if (sixteen) {
        cmd->cmd_len = 16;
        cmd->cmnd[0] = 0x93;
        // This bit allows the device to deallocate the blocks. sd_done reads it back from the CDB
        // to decide whether a rejection turns off discard or write-zeroes.
        if (unmap)
            cmd->cmnd[1] = 0x8;
        put_be64(&cmd->cmnd[2], lba);
        put_be32(&cmd->cmnd[10], nr_blocks);
    } else {
        cmd->cmd_len = 10;
        cmd->cmnd[0] = 0x41;
        if (unmap)
            cmd->cmnd[1] = 0x8;
        // Keeps the low 32 bits of the address and the low 16 of the count. The write-zeroes path
        // checks both before it chooses this form without unmap.
        put_be32(&cmd->cmnd[2], u32(lba));
        put_be16(&cmd->cmnd[7], nr_blocks);
    }
    cmd->allowed = sdkp->max_retries;
    cmd->transfersize = data_len;
    // Without unmap the device may have to write the whole range, hence 120 seconds instead of 30.
    rq->timeout = unsigned(unmap ? SD_TIMEOUT : 120 * HZ);
    return scsi_alloc_sgtables(cmd);
}

static blk_status_t sd_setup_write_zeroes_cmnd(scsi_cmnd *cmd)
{
    request *rq = scsi_cmd_to_rq(cmd);
    scsi_device *sdp = cmd->device;
    scsi_disk *sdkp = scsi_disk_of_cmd(cmd);
    u64 lba = sectors_to_logical(sdp, blk_rq_pos(rq));
    // Left at 64 bits so that the comparison with 0xffff below sees the full count.
    u64 nr_blocks = sectors_to_logical(sdp, blk_rq_sectors(rq));

    // REQ_NOUNMAP means the blocks must stay allocated, so the unmapping forms are skipped
    // whatever zeroing_mode says.
    if (!(rq->cmd_flags & REQ_NOUNMAP)) {
        switch (sdkp->zeroing_mode) {
        case SD_ZERO_WS16_UNMAP: return sd_setup_write_same_cmnd(cmd, true, true);
        case SD_ZERO_WS10_UNMAP: return sd_setup_write_same_cmnd(cmd, false, true);
        default: break;
        }
    }
    if (sdp->no_write_same) {
        // A refusal here is expected, as the block layer can write zeros itself; the flag keeps it
        // out of the error log.
        rq->rq_flags |= RQF_QUIET;
        return BLK_STS_TARGET;
    }
    // The 10-byte form holds a 32-bit address and a 16-bit count. A range of 0x10000 blocks would
    // be stored there as a count of 0, so it goes to the 16-byte form.
    if (sdkp->ws16 || lba > 0xffffffff || nr_blocks > 0xffff)
        return sd_setup_write_same_cmnd(cmd, true, false);
    return sd_setup_write_same_cmnd(cmd, false, false);
}

static blk_status_t sd_setup_flush_cmnd(scsi_cmnd *cmd)
{
    request *rq = scsi_cmd_to_rq(cmd);
    scsi_disk *sdkp = scsi_disk_of_cmd(cmd);
    // A flush moves no data; clearing the buffer descriptor leaves no table or length from earlier
    // use.
    memset(&cmd->sdb, 0, sizeof cmd->sdb);
    if (cmd->device->use_16_for_sync) {
        cmd->cmnd[0] = 0x91;
        cmd->cmd_len = 16;
    } else {
        cmd->cmnd[0] = SYNCHRONIZE_CACHE;
        cmd->cmd_len = 10;
    }
    cmd->transfersize = 0;
    cmd->allowed = sdkp->max_retries;
    // Writing back a full cache can take longer than one transfer, so a flush gets twice the
    // queue's time-out.
    rq->timeout = rq->q->rq_timeout * 2;
    return BLK_STS_OK;
}

static void sd_setup_rw32_cmnd(scsi_cmnd *cmd, bool write, u64 lba, u32 nr_blocks, u8 flags, u8 dld)
{
    cmd->cmd_len = SCSI_MAX_VARLEN_CDB_SIZE;
    cmd->cmnd[0] = VARIABLE_LENGTH_CMD;
    // The number of CDB bytes after this one: 32 - 8 = 24.
    cmd->cmnd[7] = 0x18;
    put_be16(&cmd->cmnd[8], write ? WRITE_32 : READ_32);
    cmd->cmnd[10] = flags;
    cmd->cmnd[11] = dld & 0x07;
    put_be64(&cmd->cmnd[12], lba);
    // Besides the full address, this form carries the low 32 bits as the expected first reference
    // tag, against which the device checks the protection information.
    put_be32(&cmd->cmnd[20], u32(lba));
    put_be32(&cmd->cmnd[28], nr_blocks);
}

static void sd_setup_rw16_cmnd(scsi_cmnd *cmd, bool write, u64 lba, u32 nr_blocks, u8 flags, u8 dld)
{
    cmd->cmd_len = 16;
    cmd->cmnd[0] = write ? WRITE_16 : READ_16;
    // The three bits of dld are split: the top one goes to bit 0 here, the lower two to the top of
    // byte 14. A dld of 5 (binary 101) sets 0x01 here and 0x40 there.
    cmd->cmnd[1] = u8(flags | ((dld >> 2) & 0x01));
    put_be64(&cmd->cmnd[2], lba);
    put_be32(&cmd->cmnd[10], nr_blocks);
    cmd->cmnd[14] = u8((dld & 0x03) << 6);
}

static void sd_setup_rw10_cmnd(scsi_cmnd *cmd, bool write, u64 lba, u32 nr_blocks, u8 flags)
{
    cmd->cmd_len = 10;
    cmd->cmnd[0] = write ? WRITE_10 : READ_10;
    cmd->cmnd[1] = flags;
    // Only 32 address bits fit, so a disk with blocks beyond that must have use_16_for_rw set.
    put_be32(&cmd->cmnd[2], u32(lba));
    put_be16(&cmd->cmnd[7], nr_blocks);
}

static blk_status_t sd_setup_rw6_cmnd(scsi_cmnd *cmd, bool write, u64 lba, u32 nr_blocks, u8 flags)
{
    // A zero length would mean 256 blocks.
    if (WARN_ON_ONCE(nr_blocks == 0))
        return BLK_STS_IOERR;
    // The 6-byte CDB has no place for the FUA bit. Failing the request is better than dropping the
    // promise that the data reaches the medium.
    if (unlikely(flags & 0x8)) {
        scmd_printk(KERN_ERR, cmd, "FUA write on READ/WRITE(6) drive\n");
        return BLK_STS_IOERR;
    }
    cmd->cmd_len = 6;
    cmd->cmnd[0] = write ? WRITE_6 : READ_6;
    // The address has 21 bits, 5 here and 8 in each of the next two bytes: 0x12345 becomes 01 23
    // 45.
    cmd->cmnd[1] = u8((lba >> 16) & 0x1f);
    cmd->cmnd[2] = u8(lba >> 8);
    cmd->cmnd[3] = u8(lba);
    cmd->cmnd[4] = u8(nr_blocks);
    cmd->cmnd[5] = 0;
    return BLK_STS_OK;
}

static blk_status_t sd_setup_read_write_cmnd(scsi_cmnd *cmd)
{
    request *rq = scsi_cmd_to_rq(cmd);
    scsi_device *sdp = cmd->device;
    scsi_disk *sdkp = scsi_disk_of_cmd(cmd);
    u64 lba = sectors_to_logical(sdp, blk_rq_pos(rq));
    u32 nr_blocks = u32(sectors_to_logical(sdp, blk_rq_sectors(rq)));
    // Sectors per logical block minus one, usable as a mask because the block size is a power of
    // two: 4096-byte blocks give 8 - 1 = 7.
    u64 mask = logical_to_sectors(sdp, 1) - 1;
    bool write = op_is_write(req_op(rq));
    u8 protect = 0, fua = 0, dld = 0;

    // The table is allocated before the checks, so a refusal further down must leave through fail
    // to release it.
    blk_status_t ret = scsi_alloc_sgtables(cmd);
    if (ret != BLK_STS_OK)
        return ret;

    ret = BLK_STS_IOERR;
    if (!scsi_device_online(sdp) || sdp->changed) {
        scmd_printk(KERN_ERR, cmd, "device offline or changed\n");
        goto fail;
    }
    // Both sides are in 512-byte sectors; the block-based lba must not be mixed in here.
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) > get_capacity(rq->q->disk)) {
        scmd_printk(KERN_ERR, cmd, "access beyond end of device\n");
        goto fail;
    }
    // With 4096-byte blocks, sector 12 gives 12 & 7 = 4 and is refused. Without this test the
    // division into blocks would round down and address sector 8.
    if ((blk_rq_pos(rq) & mask) || (blk_rq_sectors(rq) & mask)) {
        scmd_printk(KERN_ERR, cmd, "request not aligned to the logical block size\n");
        goto fail;
    }

    // Some devices fail reads that touch the last blocks in one command: the last 8 blocks
    // are read one by one.
    if (unlikely(sdp->last_sector_bug && lba + nr_blocks > sdkp->capacity - 8)) {
        // With a capacity of 1000, the limit is 992. A request for 8 blocks at 990 is cut to 2,
        // and from 992 on it proceeds by single blocks. sd_done then reports the shorter length,
        // and the block layer sends the remainder again.
        if (lba < sdkp->capacity - 8)
            nr_blocks = u32(sdkp->capacity - 8 - lba);
        else
            nr_blocks = 1;
    }

    fua = (rq->cmd_flags & REQ_FUA) ? 0x8 : 0;
    if (scsi_host_dif_capable(sdp->host, sdkp->protection_type))
        protect = 0x20; // protection information travels with the data
    // The order of these tests matters. Type 2 protection needs the 32-byte form for its reference
    // tag, so it comes before the choice by size; after that, the shortest form that can hold the
    // request and the device's flags is taken.
    if (protect && sdkp->protection_type == 2) {
        sd_setup_rw32_cmnd(cmd, write, lba, nr_blocks, u8(protect | fua), dld);
    } else if (rq->cmd_flags & REQ_ATOMIC) {
        cmd->cmd_len = 16;
        cmd->cmnd[0] = 0x9c;
        cmd->cmnd[1] = u8(protect | fua);
        put_be64(&cmd->cmnd[2], lba);
        // Bytes 10 and 11 hold the atomic boundary. It is set to the length of this very write,
        // while bytes 12 and 13 hold the count.
        if (sdkp->use_atomic_write_boundary)
            put_be16(&cmd->cmnd[10], nr_blocks);
        put_be16(&cmd->cmnd[12], nr_blocks);
    } else if (sdp->use_16_for_rw || nr_blocks > 0xffff) {
        sd_setup_rw16_cmnd(cmd, write, lba, nr_blocks, u8(protect | fua), dld);
    } else if (nr_blocks > 0xff || lba > 0x1fffff || sdp->use_10_for_rw || protect) {
        // Taken for instance by 300 blocks at address 0, since a 6-byte command has just 8 bits
        // for the count.
        sd_setup_rw10_cmnd(cmd, write, lba, nr_blocks, u8(protect | fua));
    } else {
        // Reached with at most 0xff blocks, an address of at most 0x1fffff and no protection,
        // which is what the 6-byte fields can hold.
        ret = sd_setup_rw6_cmnd(cmd, write, lba, nr_blocks, u8(protect | fua));
        if (ret != BLK_STS_OK)
            goto fail;
    }

    cmd->transfersize = sdp->sector_size;
    // The least number of bytes that counts as success, at 512 per block. For 4 blocks of 4096
    // bytes the floor is 2048, although the full length is 16384.
    cmd->underflow = nr_blocks << 9;
    cmd->allowed = sdkp->max_retries;
    // Computed again from nr_blocks, since the last-sector rule may have made it smaller than the
    // request.
    cmd->sdb.length = u32(nr_blocks) * sdp->sector_size;
    return BLK_STS_OK;

fail:
    scsi_free_sgtables(cmd);
    return ret;
}

blk_status_t sd_init_command(scsi_cmnd *cmd)
{
    request *rq = scsi_cmd_to_rq(cmd);
    switch (req_op(rq)) {
    case REQ_OP_DISCARD:
        // The mode is read when the command is built, so a discard queued before
        // sd_disable_discard ran ends in the default branch.
        switch (scsi_disk_of_cmd(cmd)->provisioning_mode) {
        case SD_LBP_UNMAP: return sd_setup_unmap_cmnd(cmd);
        case SD_LBP_WS16: return sd_setup_write_same_cmnd(cmd, true, true);
        case SD_LBP_WS10: return sd_setup_write_same_cmnd(cmd, false, true);
        case SD_LBP_ZERO: return sd_setup_write_same_cmnd(cmd, false, false);
        default: return BLK_STS_TARGET;
        }
    case REQ_OP_WRITE_ZEROES: return sd_setup_write_zeroes_cmnd(cmd);
    case REQ_OP_FLUSH: return sd_setup_flush_cmnd(cmd);
    case REQ_OP_READ:
    case REQ_OP_WRITE: return sd_setup_read_write_cmnd(cmd);
    case REQ_OP_ZONE_RESET:
    case REQ_OP_ZONE_RESET_ALL:
    case REQ_OP_ZONE_OPEN:
    case REQ_OP_ZONE_CLOSE:
    case REQ_OP_ZONE_FINISH: return BLK_STS_TARGET;
    default: WARN_ON_ONCE(1); return BLK_STS_NOTSUPP;
    }
}

void sd_uninit_command(scsi_cmnd *cmd)
{
    request *rq = scsi_cmd_to_rq(cmd);
    // Commands without a special payload pass through untouched. Clearing the flag afterwards
    // keeps a second call from freeing the page twice.
    if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
        mempool_free(rq->special_vec.bv_page, sd_page_pool);
        rq->rq_flags &= ~RQF_SPECIAL_PAYLOAD;
    }
}

// ---- completion ----

static bool sd_is_medium_access(const u8 *cdb)
{
    switch (cdb[0]) {
    case READ_6:
    case READ_10:
    case READ_16:
    case 0x2f: // VERIFY(10)
    case 0x8f: // VERIFY(16)
    case SYNCHRONIZE_CACHE:
    case WRITE_6:
    case WRITE_10:
    case WRITE_16:
    case 0x41:
    case 0x42:
    case 0x93:
    case 0xa8:
    case 0xaa:
    case 0xaf: return true;
    case VARIABLE_LENGTH_CMD:
        // The low byte of the 16-bit service action, which sd_setup_rw32_cmnd stores at bytes 8
        // and 9.
        switch (cdb[9]) {
        case 0x09:
        case 0x0a:
        case 0x0b:
        case 0x0d: return true;
        default: return false;
        }
    default: return false;
    }
}

// Counts a command that timed out although recovery succeeded: the device answers, but its medium
// doesn't. In other cases the given disposition is returned unchanged.
int sd_eh_action(scsi_cmnd *scmd, int eh_disp)
{
    scsi_disk *sdkp = scsi_disk_of_cmd(scmd);
    scsi_device *sdev = scmd->device;
    if (!scsi_device_online(sdev) || !sd_is_medium_access(scmd->cmnd) || host_byte(scmd->result) != DID_TIME_OUT ||
        eh_disp != SUCCESS)
        return eh_disp;
    // Count one per recovery pass: several commands time out together when the medium hangs.
    if (!sdkp->ignore_medium_access_errors) {
        sdkp->medium_access_timeouts++;
        sdkp->ignore_medium_access_errors = 1;
    }
    // With a limit of 2, the first pass counts 1 and goes on. If sd_eh_reset then clears the latch
    // and another medium access times out before sd_done has zeroed the count, it reaches 2 and
    // the disk goes offline.
    if (sdkp->medium_access_timeouts >= sdkp->max_medium_access_timeouts) {
        scmd_printk(KERN_ERR, scmd, "Medium access timeout failure. Offlining disk!\n");
        // The state change is made under state_mutex, which may sleep, so this function needs a
        // context that allows sleeping.
        mutex_lock(&sdev->state_mutex);
        scsi_device_set_state(sdev, SDEV_OFFLINE);
        mutex_unlock(&sdev->state_mutex);
        return SUCCESS;
    }
    return eh_disp;
}

void sd_eh_reset(scsi_cmnd *scmd) { scsi_disk_of_cmd(scmd)->ignore_medium_access_errors = 0; }

// Finds how much was good before the failing block named in the sense data. For 8 blocks of 512
// bytes from 100 with block 103 bad, that is 3 * 512 = 1536 bytes. Zero means that nothing can be
// counted as good.
static unsigned sd_completed_bytes(scsi_cmnd *scmd)
{
    request *req = scsi_cmd_to_rq(scmd);
    scsi_device *sdev = scmd->device;
    u64 bad_lba;
    // With a single block there is no good part before the bad one.
    if (scsi_bufflen(scmd) <= sdev->sector_size)
        return 0;
    if (!scsi_get_sense_info_fld(scmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &bad_lba))
        return 0;
    u64 start_lba = sectors_to_logical(sdev, blk_rq_pos(req));
    u64 end_lba = start_lba + bytes_to_logical(sdev, scsi_bufflen(scmd));
    // An address outside the transfer says nothing about it, and one below start_lba would wrap in
    // the unsigned subtraction.
    if (bad_lba < start_lba || bad_lba >= end_lba)
        return 0;
    u64 good = logical_to_bytes(sdev, bad_lba - start_lba);
    // The device may have transferred less than the sense address suggests, so the smaller value
    // counts. sd_done has already rounded the residual up, which keeps this a whole number of
    // blocks.
    u64 moved = scsi_bufflen(scmd) - scsi_get_resid(scmd);
    return unsigned(good < moved ? good : moved);
}

static void sd_disable_discard(scsi_disk *sdkp)
{
    sdkp->provisioning_mode = SD_LBP_DISABLE;
    // Zero limits stop the block layer from issuing new discards; the mode above deals with those
    // already queued.
    sdkp->disk->queue->limits.max_hw_discard_sectors = 0;
    sdkp->disk->queue->limits.max_discard_sectors = 0;
}

static void sd_disable_write_same(scsi_disk *sdkp)
{
    // Makes sd_setup_write_zeroes_cmnd refuse requests that were queued before the limits below
    // dropped to zero.
    sdkp->device->no_write_same = 1;
    sdkp->max_ws_blocks = 0;
    sdkp->disk->queue->limits.max_write_zeroes_sectors = 0;
    sdkp->disk->queue->limits.max_wzeroes_unmap_sectors = 0;
    sdkp->disk->queue->limits.max_hw_wzeroes_unmap_sectors = 0;
}

int sd_done(scsi_cmnd *scmd)
{
    int result = scmd->result;
    unsigned good_bytes = result ? 0 : scsi_bufflen(scmd);
    unsigned sector_size = scmd->device->sector_size;
    scsi_sense_hdr sshdr;
    scsi_disk *sdkp = scsi_disk_of_cmd(scmd);
    request *req = scsi_cmd_to_rq(scmd);
    bool sense_valid = false;
    bool sense_deferred = false;

    switch (req_op(req)) {
    case REQ_OP_DISCARD:
    case REQ_OP_WRITE_ZEROES:
    case REQ_OP_ZONE_RESET:
    case REQ_OP_ZONE_RESET_ALL:
    case REQ_OP_ZONE_OPEN:
    case REQ_OP_ZONE_CLOSE:
    case REQ_OP_ZONE_FINISH:
        if (!result) {
            // The data sent was a 24-byte list or one block, but the command covered the request's
            // whole range. Reporting the buffer length would leave the rest to be issued again.
            good_bytes = blk_rq_bytes(req);
            scsi_set_resid(scmd, 0);
        } else {
            good_bytes = 0;
            scsi_set_resid(scmd, blk_rq_bytes(req));
        }
        break;
    default: {
        unsigned resid = scsi_get_resid(scmd);
        if (resid & (sector_size - 1)) {
            sd_printk(KERN_INFO, sdkp, "Unaligned partial completion (resid=%u, sector_sz=%u)\n", resid,
                      sector_size);
            scsi_print_command(scmd);
            // Rounds the residual up, so that a partly transferred block counts as not
            // transferred. With 4096-byte sectors, 5000 becomes 8192; the next line caps it at the
            // buffer length.
            unsigned up = (resid + sector_size - 1) & ~(sector_size - 1);
            scsi_set_resid(scmd, up < scsi_bufflen(scmd) ? up : scsi_bufflen(scmd));
        }
    }
    }

    if (result) {
        sense_valid = scsi_command_normalize_sense(scmd, &sshdr);
        if (sense_valid)
            sense_deferred = scsi_sense_is_deferred(&sshdr);
    }
    // A command that completes, even with an error, shows that the device responds, so the run of
    // time-outs is broken.
    sdkp->medium_access_timeouts = 0;

    // Deferred sense belongs to an earlier command, so it must not be used to judge this one.
    if (status_byte(result) != SAM_STAT_CHECK_CONDITION && (!sense_valid || sense_deferred))
        return int(good_bytes);

    switch (sshdr.sense_key) {
    case HARDWARE_ERROR:
    case MEDIUM_ERROR: good_bytes = sd_completed_bytes(scmd); break;
    // The device corrected the error itself, so the whole buffer is good.
    case RECOVERED_ERROR: good_bytes = scsi_bufflen(scmd); break;
    case NO_SENSE:
        // The command went fine; the device only had something to say.
        scmd->result = 0;
        memset(scmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
        break;
    case ABORTED_COMMAND:
        // This code reports a failed protection information check; blocks before the failing one
        // are still good.
        if (sshdr.asc == 0x10)
            good_bytes = sd_completed_bytes(scmd);
        break;
    case ILLEGAL_REQUEST:
        switch (sshdr.asc) {
        case 0x10: good_bytes = sd_completed_bytes(scmd); break;
        // Codes 0x20 and 0x24 mean an unknown opcode and an invalid CDB field. For UNMAP and WRITE
        // SAME they are taken as lack of support, and the feature is turned off so that it isn't
        // tried again.
        case 0x20:
        case 0x24:
            switch (scmd->cmnd[0]) {
            case 0x42: sd_disable_discard(sdkp); break;
            case 0x41:
            case 0x93:
                if (scmd->cmnd[1] & 8) {
                    sd_disable_discard(sdkp);
                } else {
                    sd_disable_write_same(sdkp);
                    // The block layer can fall back to writing zeros, so this failure need not be
                    // logged.
                    req->rq_flags |= RQF_QUIET;
                }
                break;
            default: break;
            }
            break;
        default: break;
        }
        break;
    default: break;
    }
    return int(good_bytes);
}

} // namespace vorel
