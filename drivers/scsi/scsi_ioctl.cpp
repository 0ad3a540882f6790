// The SCSI ioctls of disks and the generic device: the recovery gate, the command filter,
// SG_IO, the legacy send command, the CD-ROM packet command, the fixed commands (TEST UNIT
// READY, start, stop, eject, door lock), identifiers and host probing; and the BIOS geometry a
// disk reports, from its partition table when that gives one.
#include <vorel/scsi/scsi_ioctl.h>

#include <vorel/blk-map.h>
#include <vorel/blkdev.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/scsi/scsi_host.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>

#include "scsi_priv.h"

namespace vorel {

constexpr int IOCTL_NORMAL_TIMEOUT = int(10 * HZ);
constexpr int NORMAL_RETRIES = 5;
constexpr int START_STOP_TIMEOUT = int(60 * HZ);
constexpr unsigned SG_VERSION = 30527;
constexpr unsigned OMAX_SB_LEN = 16; // sense bytes the legacy send command returns
constexpr unsigned SG_DEFAULT_TIMEOUT = unsigned(60 * HZ);
constexpr unsigned SG_MIN_TIMEOUT = unsigned(7 * HZ);

// One value from or to user memory: 0 or -EFAULT.
static int user_in(void *val, const void *uaddr, unsigned long n) { return copy_from_user(val, uaddr, n) ? -EFAULT : 0; }
static int put_int(int val, void *uaddr) { return copy_to_user(uaddr, &val, sizeof val) ? -EFAULT : 0; }

int scsi_ioctl_block_when_processing_errors(scsi_device *sdev, int cmd, bool ndelay)
{
    if (cmd == SG_SCSI_RESET && ndelay) {
        if (scsi_host_in_recovery(sdev->host))
            return -EAGAIN;
    } else {
        if (!scsi_block_when_processing_errors(sdev))
            return -ENODEV;
    }
    return 0;
}

// ---- the command filter ----

static bool opcode_in(const u8 *set, size_t n, u8 op)
{
    for (size_t i = 0; i < n; i++)
        if (set[i] == op)
            return true;
    return false;
}

bool scsi_cmd_allowed(const u8 *cmd, bool open_for_write)
{
    // Commands every opener may send: reads, inquiries and status.
    static const u8 read_ok[] = {0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b,
                                 0x2f, 0x37, 0x3c, 0x3e, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
                                 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c, 0x88, 0x8f, 0x95,
                                 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe};
    // Commands that change the medium, for writable opens.
    static const u8 write_ok[] = {0x04, 0x0a, 0x0d, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x41,
                                  0x4c, 0x53, 0x54, 0x55, 0x58, 0x5b, 0x5d, 0x8a, 0x93, 0x94, 0xa1,
                                  0xa2, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea};
    static_assert(sizeof read_ok == 44 && sizeof write_ok == 31);
    if (capable(CAP_SYS_RAWIO))
        return true;
    if (opcode_in(read_ok, sizeof read_ok, cmd[0]))
        return true;
    if (open_for_write && opcode_in(write_ok, sizeof write_ok, cmd[0]))
        return true;
    return false;
}

// ---- SG_IO ----

int get_sg_io_hdr(sg_io_hdr *hdr, const void *argp)
{
    return copy_from_user(hdr, argp, sizeof *hdr) ? -EFAULT : 0;
}

int put_sg_io_hdr(const sg_io_hdr *hdr, void *argp)
{
    return copy_to_user(argp, hdr, sizeof *hdr) ? -EFAULT : 0;
}

static unsigned sg_max_hw_bytes(scsi_device *sdev) { return sdev->request_queue->limits.max_hw_sectors << 9; }

static int scsi_complete_sghdr_rq(request *rq, sg_io_hdr *hdr, bio *b)
{
    scsi_cmnd *scmd = blk_mq_rq_to_scsi_cmd(rq);
    int r, ret = 0;
    hdr->status = u8(scmd->result & 0xff);
    hdr->masked_status = u8((hdr->status >> 1) & 0x7f);
    hdr->msg_status = 0;
    hdr->host_status = host_byte(scmd->result);
    hdr->driver_status = 0;
    if ((hdr->status & 0xfe) == SAM_STAT_CHECK_CONDITION)
        hdr->driver_status = 0x08; // sense data follows
    hdr->info = 0;
    if (hdr->masked_status || hdr->host_status || hdr->driver_status)
        hdr->info |= SG_INFO_CHECK;
    hdr->resid = int(scmd->resid_len);
    hdr->sb_len_wr = 0;
    if (scmd->sense_len && hdr->sbp) {
        unsigned len = scmd->sense_len < hdr->mx_sb_len ? scmd->sense_len : hdr->mx_sb_len;
        if (!copy_to_user(hdr->sbp, scmd->sense_buffer, len))
            hdr->sb_len_wr = u8(len);
        else
            ret = -EFAULT;
    }
    r = blk_rq_unmap_user(b);
    if (!ret)
        ret = r;
    return ret;
}

int sg_io(scsi_device *sdev, sg_io_hdr *hdr, bool open_for_write)
{
    unsigned long start_time;
    int writing = 0, ret;
    request *rq;
    scsi_cmnd *scmd;
    bio *b;

    if (hdr->interface_id != 'S')
        return -EINVAL;
    if (hdr->dxfer_len > sg_max_hw_bytes(sdev))
        return -EIO;
    if (hdr->dxfer_len) {
        switch (hdr->dxfer_direction) {
        default: return -EINVAL;
        case SG_DXFER_TO_DEV: writing = 1; break;
        case SG_DXFER_TO_FROM_DEV:
        case SG_DXFER_FROM_DEV: break;
        }
    }
    if (hdr->cmd_len > SCSI_MAX_VARLEN_CDB_SIZE)
        return -EINVAL;
    if (hdr->cmd_len < 6)
        return -EMSGSIZE;

    rq = scsi_alloc_request(sdev->request_queue, writing ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN, 0);
    if (IS_ERR(rq))
        return int(PTR_ERR(rq));
    scmd = blk_mq_rq_to_scsi_cmd(rq);

    ret = -EFAULT;
    if (copy_from_user(scmd->cmnd, hdr->cmdp, hdr->cmd_len))
        goto out_put_request;
    ret = -EPERM;
    if (!scsi_cmd_allowed(scmd->cmnd, open_for_write))
        goto out_put_request;
    scmd->cmd_len = hdr->cmd_len;

    {
        unsigned long timeout = msecs_to_jiffies(hdr->timeout);
        if (!timeout)
            timeout = sdev->sg_timeout;
        if (!timeout)
            timeout = SG_DEFAULT_TIMEOUT;
        if (timeout < SG_MIN_TIMEOUT)
            timeout = SG_MIN_TIMEOUT;
        rq->timeout = unsigned(timeout);
    }

    ret = blk_rq_map_user_io(rq, nullptr, hdr->dxferp, hdr->dxfer_len, GFP_KERNEL, hdr->iovec_count && hdr->dxfer_len,
                             hdr->iovec_count, false, int(writing ? WRITE : READ));
    if (ret)
        goto out_put_request;
    b = rq->bio;
    scmd->allowed = 0;

    start_time = jiffies;
    blk_execute_rq(rq, (hdr->flags & SG_FLAG_Q_AT_HEAD) != 0);
    hdr->duration = jiffies_to_msecs(jiffies - start_time);
    ret = scsi_complete_sghdr_rq(rq, hdr, b);

out_put_request:
    blk_mq_free_request(rq);
    return ret;
}

// ---- the legacy send command ----

static int sg_scsi_ioctl(request_queue *q, bool open_for_write, void *sic)
{
    request *rq;
    int err;
    unsigned in_len, out_len, bytes, opcode, cmdlen;
    scsi_cmnd *scmd;
    char *buffer = nullptr;
    auto *base = static_cast<u8 *>(sic);

    if (!sic)
        return -EINVAL;
    if (user_in(&in_len, reinterpret_cast<unsigned *>(base), sizeof in_len))
        return -EFAULT;
    if (user_in(&out_len, reinterpret_cast<unsigned *>(base + 4), sizeof out_len))
        return -EFAULT;
    if (in_len > PAGE_SIZE || out_len > PAGE_SIZE)
        return -EINVAL;
    {
        u8 op;
        if (user_in(&op, base + 8, sizeof op))
            return -EFAULT;
        opcode = op;
    }

    bytes = in_len > out_len ? in_len : out_len;
    if (bytes) {
        buffer = static_cast<char *>(kzalloc(bytes, GFP_NOIO));
        if (!buffer)
            return -ENOMEM;
    }

    rq = scsi_alloc_request(q, in_len ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN, 0);
    if (IS_ERR(rq)) {
        err = int(PTR_ERR(rq));
        goto error_free_buffer;
    }
    scmd = blk_mq_rq_to_scsi_cmd(rq);

    // The command's length follows from the bytes the caller wrote: the opcode's group, or
    // for a variable-length command its byte 7, read first.  A length the command block
    // cannot hold is refused.
    err = -EFAULT;
    scmd->cmnd[0] = u8(opcode);
    if (opcode == VARIABLE_LENGTH_CMD && copy_from_user(scmd->cmnd + 1, base + 9, 7))
        goto error;
    cmdlen = scsi_command_size(scmd->cmnd);
    err = -EINVAL;
    if (cmdlen > sizeof scmd->cmnd)
        goto error;
    err = -EFAULT;
    scmd->cmd_len = u16(cmdlen);
    if (copy_from_user(scmd->cmnd, base + 8, cmdlen))
        goto error;
    if (in_len && copy_from_user(buffer, base + 8 + cmdlen, in_len))
        goto error;
    err = -EPERM;
    if (!scsi_cmd_allowed(scmd->cmnd, open_for_write))
        goto error;

    switch (opcode) {
    case 0x04: // FORMAT UNIT
    case 0x1d: // SEND DIAGNOSTIC
        rq->timeout = unsigned(7200 * HZ);
        scmd->allowed = 1;
        break;
    case 0x37: // READ DEFECT DATA
        rq->timeout = unsigned(60 * HZ);
        scmd->allowed = 1;
        break;
    case 0xa5: // MOVE MEDIUM
    case 0xb8: // READ ELEMENT STATUS
        rq->timeout = unsigned(300 * HZ);
        scmd->allowed = NORMAL_RETRIES;
        break;
    default:
        rq->timeout = unsigned(60 * HZ);
        scmd->allowed = NORMAL_RETRIES;
        break;
    }

    if (bytes) {
        err = blk_rq_map_kern(rq, buffer, bytes, GFP_NOIO);
        if (err)
            goto error;
    }

    blk_execute_rq(rq, false);

    err = scmd->result & 0xff; // the SAM status
    if (err) {
        if (scmd->sense_len && scmd->sense_buffer) {
            unsigned n = scmd->sense_len < OMAX_SB_LEN ? scmd->sense_len : OMAX_SB_LEN;
            if (copy_to_user(base + 8, scmd->sense_buffer, n))
                err = -EFAULT;
        }
    } else {
        if (copy_to_user(base + 8, buffer, out_len))
            err = -EFAULT;
    }

error:
    blk_mq_free_request(rq);
error_free_buffer:
    kfree(buffer);
    return err;
}

// ---- the CD-ROM packet command ----

static int scsi_cdrom_send_packet(scsi_device *sdev, bool open_for_write, void *arg)
{
    cdrom_generic_command cgc;
    sg_io_hdr hdr = {};
    if (copy_from_user(&cgc, arg, sizeof cgc))
        return -EFAULT;
    hdr.interface_id = 'S';
    hdr.cmd_len = sizeof cgc.cmd;
    hdr.dxfer_len = cgc.buflen;
    switch (cgc.data_direction) {
    case CGC_DATA_UNKNOWN: hdr.dxfer_direction = SG_DXFER_UNKNOWN; break;
    case CGC_DATA_WRITE: hdr.dxfer_direction = SG_DXFER_TO_DEV; break;
    case CGC_DATA_READ: hdr.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case CGC_DATA_NONE: hdr.dxfer_direction = SG_DXFER_NONE; break;
    default: return -EINVAL;
    }
    hdr.dxferp = cgc.buffer;
    hdr.sbp = cgc.sense;
    if (hdr.sbp)
        hdr.mx_sb_len = 64;
    hdr.timeout = unsigned(cgc.timeout);
    hdr.cmdp = static_cast<cdrom_generic_command *>(arg)->cmd;

    int err = sg_io(sdev, &hdr, open_for_write);
    if (err == -EFAULT)
        return -EFAULT;
    if (hdr.status)
        err = -EIO;
    cgc.stat = err;
    cgc.buflen = unsigned(hdr.resid);
    if (copy_to_user(arg, &cgc, sizeof cgc))
        err = -EFAULT;
    return err;
}

// ---- the fixed commands ----

static int ioctl_internal_command(scsi_device *sdev, u8 *cmd, int timeout, int retries)
{
    scsi_sense_hdr sshdr;
    scsi_exec_args args = {};
    args.sshdr = &sshdr;
    int result = scsi_execute_cmd(sdev, cmd, REQ_OP_DRV_IN, nullptr, 0, timeout, retries, &args);
    if (result < 0)
        return result;
    if (scsi_sense_valid(&sshdr)) {
        switch (sshdr.sense_key) {
        case ILLEGAL_REQUEST:
            if (cmd[0] == ALLOW_MEDIUM_REMOVAL)
                sdev->lockable = 0;
            else
                sdev_printk(KERN_INFO, sdev, "ioctl_internal_command: ILLEGAL REQUEST asc=0x%x ascq=0x%x\n",
                            sshdr.asc, sshdr.ascq);
            break;
        case NOT_READY:
            if (sdev->removable)
                break; // no medium in a removable unit
            fallthrough;
        case UNIT_ATTENTION:
            if (sdev->removable && sshdr.sense_key == UNIT_ATTENTION) {
                sdev->changed = 1;
                result = 0; // the medium changed; the command itself is fine
                break;
            }
            fallthrough;
        default:
            sdev_printk(KERN_INFO, sdev, "ioctl_internal_command return code = %x\n", unsigned(result));
            scsi_print_sense_hdr(sdev, nullptr, &sshdr);
            break;
        }
    }
    return result;
}

int scsi_set_medium_removal(scsi_device *sdev, char state)
{
    if (!sdev->removable || !sdev->lockable)
        return 0;
    u8 cmd[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, u8(state), 0};
    int ret = ioctl_internal_command(sdev, cmd, IOCTL_NORMAL_TIMEOUT, NORMAL_RETRIES);
    if (ret == 0)
        sdev->locked = (state == 1);
    return ret;
}

static int scsi_send_start_stop(scsi_device *sdev, int data)
{
    u8 cmd[6] = {START_STOP, 0, 0, 0, u8(data), 0};
    return ioctl_internal_command(sdev, cmd, START_STOP_TIMEOUT, NORMAL_RETRIES);
}

static int scsi_get_idlun(scsi_device *sdev, void *argp)
{
    u32 v[2];
    v[0] = (sdev->id & 0xff) + ((sdev->lun & 0xff) << 8) + ((sdev->channel & 0xff) << 16) +
           ((sdev->host->host_no & 0xff) << 24);
    v[1] = sdev->host->unique_id;
    return copy_to_user(argp, v, sizeof v) ? -EFAULT : 0;
}

static int ioctl_probe(scsi_host *host, void *buffer)
{
    unsigned len, slen;
    const char *string;
    if (buffer) {
        if (user_in(&len, static_cast<unsigned *>(buffer), sizeof len))
            return -EFAULT;
        if (host->hostt->info)
            string = host->hostt->info(host);
        else
            string = host->hostt->name;
        if (string) {
            slen = unsigned(strlen(string));
            if (len > slen)
                len = slen + 1;
            if (copy_to_user(buffer, string, len))
                return -EFAULT;
        }
    }
    return 1;
}

static int sg_io_ioctl(scsi_device *sdev, bool open_for_write, void *argp)
{
    sg_io_hdr hdr;
    int error = get_sg_io_hdr(&hdr, argp);
    if (error)
        return error;
    error = sg_io(sdev, &hdr, open_for_write);
    if (error == -EFAULT)
        return error;
    if (put_sg_io_hdr(&hdr, argp))
        return -EFAULT;
    return error;
}

static unsigned sg_max_transfer(scsi_device *sdev)
{
    unsigned s = sdev->request_queue->limits.max_sectors;
    return (s < 0x3fffff ? s : 0x3fffff) << 9;
}

int scsi_ioctl(scsi_device *sdev, bool open_for_write, int cmd, void *argp)
{
    request_queue *q = sdev->request_queue;
    u8 scsi_cmd[6];

    switch (cmd) {
    case SCSI_IOCTL_SEND_COMMAND:
    case SCSI_IOCTL_TEST_UNIT_READY:
    case SCSI_IOCTL_BENCHMARK_COMMAND:
    case SCSI_IOCTL_SYNC:
    case SCSI_IOCTL_START_UNIT:
    case SCSI_IOCTL_STOP_UNIT:
        printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
               current->comm);
        break;
    default: break;
    }

    switch (cmd) {
    case SG_GET_VERSION_NUM: return put_int(int(SG_VERSION), static_cast<int *>(argp));
    case SG_SET_TIMEOUT: {
        int val;
        if (user_in(&val, static_cast<int *>(argp), sizeof val))
            return -EFAULT;
        u64 j = u64(unsigned(val)) * (HZ / USER_HZ);
        sdev->sg_timeout = j > 0xffffffffu ? 0xffffffffu : unsigned(j);
        return 0;
    }
    case SG_GET_TIMEOUT: return int(sdev->sg_timeout / (HZ / USER_HZ));
    case SG_GET_RESERVED_SIZE: {
        unsigned m = sg_max_transfer(sdev);
        int val = int(sdev->sg_reserved_size < m ? sdev->sg_reserved_size : m);
        return put_int(val, static_cast<int *>(argp));
    }
    case SG_SET_RESERVED_SIZE: {
        int size;
        if (user_in(&size, static_cast<int *>(argp), sizeof size))
            return -EFAULT;
        if (size < 0)
            return -EINVAL;
        unsigned m = sg_max_transfer(sdev);
        sdev->sg_reserved_size = unsigned(size) < m ? unsigned(size) : m;
        return 0;
    }
    case SG_EMULATED_HOST: return put_int(1, static_cast<int *>(argp));
    case SG_IO: return sg_io_ioctl(sdev, open_for_write, argp);
    case SCSI_IOCTL_SEND_COMMAND: return sg_scsi_ioctl(q, open_for_write, argp);
    case CDROM_SEND_PACKET: return scsi_cdrom_send_packet(sdev, open_for_write, argp);
    case CDROMCLOSETRAY: return scsi_send_start_stop(sdev, 3);
    case CDROMEJECT: return scsi_send_start_stop(sdev, 2);
    case SCSI_IOCTL_GET_IDLUN: return scsi_get_idlun(sdev, argp);
    case SCSI_IOCTL_GET_BUS_NUMBER: return put_int(int(sdev->host->host_no), static_cast<int *>(argp));
    case SCSI_IOCTL_PROBE_HOST: return ioctl_probe(sdev->host, argp);
    case SCSI_IOCTL_DOORLOCK: return scsi_set_medium_removal(sdev, 1);
    case SCSI_IOCTL_DOORUNLOCK: return scsi_set_medium_removal(sdev, 0);
    case SCSI_IOCTL_TEST_UNIT_READY: return scsi_test_unit_ready(sdev, IOCTL_NORMAL_TIMEOUT, NORMAL_RETRIES, nullptr);
    case SCSI_IOCTL_START_UNIT:
        memset(scsi_cmd, 0, sizeof scsi_cmd);
        scsi_cmd[0] = START_STOP;
        scsi_cmd[4] = 1;
        return ioctl_internal_command(sdev, scsi_cmd, START_STOP_TIMEOUT, NORMAL_RETRIES);
    case SCSI_IOCTL_STOP_UNIT:
        memset(scsi_cmd, 0, sizeof scsi_cmd);
        scsi_cmd[0] = START_STOP;
        return ioctl_internal_command(sdev, scsi_cmd, START_STOP_TIMEOUT, NORMAL_RETRIES);
    case SCSI_IOCTL_GET_PCI: {
        device *dev = sdev->host->dma_dev;
        if (!dev)
            return -ENXIO;
        const char *name = dev_name(dev);
        size_t n = strlen(name);
        if (n > 20)
            n = 20;
        return copy_to_user(argp, name, n) ? -EFAULT : 0;
    }
    case SG_SCSI_RESET: return scsi_ioctl_reset(sdev, static_cast<int *>(argp));
    default: break;
    }
    if (sdev->host->hostt->ioctl)
        return sdev->host->hostt->ioctl(sdev, unsigned(cmd), argp);
    return -EINVAL;
}

// ---- geometry ----

u8 *scsi_bios_ptable(block_device *dev)
{
    folio *f = read_mapping_folio(dev->bd_mapping, 0, nullptr);
    if (IS_ERR(f))
        return nullptr;
    u8 *res = static_cast<u8 *>(kmalloc(66, GFP_KERNEL));
    if (res)
        memcpy(res, static_cast<u8 *>(page_address(folio_page(f, 0))) + 0x1be, 66);
    folio_put(f);
    return res;
}

static inline u32 le32_at(const u8 *p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

bool scsi_partsize(block_device *bdev, u64 capacity, int geom[3])
{
    u8 *buf = scsi_bios_ptable(bdev);
    if (!buf)
        return false;
    bool ret = false;
    // The four entries, then the signature at 510.
    if (buf[64] == 0x55 && buf[65] == 0xaa) {
        const u8 *largest = nullptr;
        int largest_cyl = -1;
        for (int i = 0; i < 4; i++) {
            const u8 *p = buf + 16 * i;
            if (!p[4])
                continue;
            int cyl = p[3] + ((p[2] & 0xc0) << 2);
            if (cyl > largest_cyl) {
                largest_cyl = cyl;
                largest = p;
            }
        }
        if (largest) {
            unsigned end_cyl = largest[7] + ((largest[6] & 0xc0) << 2);
            unsigned end_head = largest[5];
            unsigned end_sector = largest[6] & 0x3f;
            if (end_sector) {
                u64 logical_end = u64(le32_at(largest + 8)) + le32_at(largest + 12);
                u64 physical_end = u64(end_cyl + 1) * (end_head + 1) * end_sector;
                u64 ext_cyl = 0, ext_physical_end = 0;
                if (end_cyl == 1023 && logical_end >= u64(end_head + 1) * end_sector) {
                    ext_cyl = (logical_end - u64(end_head + 1) * end_sector) / (end_head + 1) / end_sector;
                    ext_physical_end = (ext_cyl + 1) * (end_head + 1) * end_sector;
                }
                if (logical_end == physical_end || (end_cyl == 1023 && ext_physical_end == logical_end)) {
                    geom[0] = int(end_head + 1);
                    geom[1] = int(end_sector);
                    geom[2] = int(u32(capacity) / ((end_head + 1) * end_sector));
                    ret = true;
                }
            }
        }
    }
    kfree(buf);
    return ret;
}

// The standard mapping: at most 1024 cylinders and 62 sectors (0, or -1 when it fails).
static int setsize(unsigned long capacity, unsigned *cyls, unsigned *hds, unsigned *secs)
{
    unsigned rv = 0;
    unsigned long heads, sectors, cylinders, temp;
    cylinders = 1024;
    sectors = 62;
    temp = cylinders * sectors;
    heads = capacity / temp;
    if (capacity % temp) {
        heads++;
        temp = cylinders * heads;
        sectors = capacity / temp;
        if (capacity % temp) {
            sectors++;
            temp = heads * sectors;
            cylinders = capacity / temp;
        }
    }
    if (cylinders == 0)
        rv = unsigned(-1);
    *cyls = unsigned(cylinders);
    *hds = unsigned(heads);
    *secs = unsigned(sectors);
    return int(rv);
}

int scsicam_bios_param(block_device *bdev, u64 capacity, int *ip)
{
    u64 capacity64 = capacity;
    int ret = 0;
    if (scsi_partsize(bdev, capacity, ip))
        return 0;
    if (capacity64 < (1ull << 32)) {
        unsigned c, h, s;
        ret = setsize((unsigned long)capacity, &c, &h, &s);
        ip[0] = int(h);
        ip[1] = int(s);
        ip[2] = int(c);
    }
    if (ret || ip[0] > 255 || ip[1] > 63) {
        if ((capacity >> 11) > 65534) {
            ip[0] = 255;
            ip[1] = 63;
        } else {
            ip[0] = 64;
            ip[1] = 32;
        }
        if (capacity > 65535ull * 63 * 255)
            ip[2] = 65535;
        else
            ip[2] = int(u32(capacity) / u32(ip[0] * ip[1]));
    }
    return 0;
}

} // namespace vorel
