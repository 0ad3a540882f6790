// Sense data in the fixed and descriptor formats, LUN conversion, peripheral device type names
// and persistent-reservation type maps, shared by the mid layer and its drivers.
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/scsi/scsi_common.h>
#include <vorel/scsi/scsi_device.h>
#include <vorel/string.h>

namespace vorel {

static const char *const scsi_device_types[] = {
    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ", "WORM             ",
    "CD-ROM           ", "Scanner          ", "Optical Device   ", "Medium Changer   ", "Communications   ",
    "ASC IT8          ", "ASC IT8          ", "RAID             ", "Enclosure        ", "Direct-Access-RBC",
    "Optical card     ", "Bridge controller", "Object storage   ", "Automation/Drive ", "Security Manager ",
    "Direct-Access-ZBC",
};

const char *scsi_device_type(unsigned type)
{
    if (type == 0x1e)
        return "Well-known LUN   ";
    if (type == 0x1f)
        return "No Device        ";
    if (type >= sizeof scsi_device_types / sizeof scsi_device_types[0])
        return "Unknown          ";
    return scsi_device_types[type];
}

u8 scsi_pr_type_to_block(u8 type)
{
    switch (type) {
    case 1: return 1;
    case 3: return 2;
    case 5: return 3;
    case 6: return 4;
    case 7: return 5;
    case 8: return 6;
    default: return 0;
    }
}

u8 block_pr_type_to_scsi(u8 type)
{
    switch (type) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 5;
    case 4: return 6;
    case 5: return 7;
    case 6: return 8;
    default: return 0;
    }
}

void int_to_scsilun(u64 lun, scsi_lun *scsilun)
{
    memset(scsilun->scsi_lun, 0, sizeof scsilun->scsi_lun);
    for (unsigned i = 0; i < sizeof(lun); i += 2) {
        scsilun->scsi_lun[i] = u8(lun >> 8);
        scsilun->scsi_lun[i + 1] = u8(lun);
        lun >>= 16;
    }
}

u64 scsilun_to_int(const scsi_lun *scsilun)
{
    u64 lun = 0;
    for (unsigned i = 0; i < sizeof(lun); i += 2)
        lun |= u64(scsilun->scsi_lun[i] << 8 | scsilun->scsi_lun[i + 1]) << (i * 8);
    return lun;
}

bool scsi_normalize_sense(const u8 *sense_buffer, int sb_len, scsi_sense_hdr *sshdr)
{
    memset(sshdr, 0, sizeof *sshdr);
    if (!sense_buffer || sb_len <= 0)
        return false;
    sshdr->response_code = sense_buffer[0] & 0x7f;
    if ((sense_buffer[0] & 0x70) != 0x70)
        return false;
    if (sshdr->response_code >= 0x72) {
        if (sb_len > 1)
            sshdr->sense_key = sense_buffer[1] & 0xf;
        if (sb_len > 2)
            sshdr->asc = sense_buffer[2];
        if (sb_len > 3)
            sshdr->ascq = sense_buffer[3];
        if (sb_len > 7)
            sshdr->additional_length = sense_buffer[7];
    } else {
        if (sb_len > 2)
            sshdr->sense_key = sense_buffer[2] & 0xf;
        if (sb_len > 7) {
            int len = sense_buffer[7] + 8;
            if (len < sb_len)
                sb_len = len;
            if (sb_len > 12)
                sshdr->asc = sense_buffer[12];
            if (sb_len > 13)
                sshdr->ascq = sense_buffer[13];
        }
    }
    return true;
}

const u8 *scsi_sense_desc_find(const u8 *sense_buffer, int sb_len, int desc_type)
{
    if (sb_len < 8 || !sense_buffer[7] || (sense_buffer[0] != 0x72 && sense_buffer[0] != 0x73))
        return nullptr;
    int add_sen_len = sense_buffer[7] < sb_len - 8 ? sense_buffer[7] : sb_len - 8;
    const u8 *descp = &sense_buffer[8];
    for (int desc_len = 0, k = 0; k < add_sen_len; k += desc_len) {
        descp += desc_len;
        // A descriptor at the last byte has no length byte: only its type is looked at.
        desc_len = add_sen_len - k < 2 ? -1 : descp[1] + 2;
        if (descp[0] == desc_type)
            return descp;
        if (desc_len < 0)
            break;
    }
    return nullptr;
}

void scsi_build_sense_buffer(int desc, u8 *buf, u8 key, u8 asc, u8 ascq)
{
    if (desc) {
        buf[0] = 0x72;
        buf[1] = key;
        buf[2] = asc;
        buf[3] = ascq;
        buf[7] = 0;
    } else {
        buf[0] = 0x70;
        buf[2] = key;
        buf[7] = 0xa;
        buf[12] = asc;
        buf[13] = ascq;
    }
}

int scsi_set_sense_information(u8 *buf, int buf_len, u64 info)
{
    if ((buf[0] & 0x7f) == 0x72) {
        u8 *ucp = const_cast<u8 *>(scsi_sense_desc_find(buf, buf_len, 0));
        if (!ucp) {
            int len = buf[7];
            ucp = buf + 8 + len;
            if (buf_len < len + 8 + 12)
                return -EINVAL;
            buf[7] = u8(len + 0xc);
        }
        ucp[0] = 0;
        ucp[1] = 0xa;
        ucp[2] = 0x80;
        ucp[3] = 0;
        put_unaligned_be64(info, ucp + 4);
    } else if ((buf[0] & 0x7f) == 0x70) {
        if (info <= 0xffffffffull)
            buf[0] |= 0x80;
        else
            buf[0] &= 0x7f;
        put_unaligned_be32(u32(info), buf + 3);
    }
    return 0;
}

int scsi_set_sense_field_pointer(u8 *buf, int buf_len, u16 fp, u8 bp, bool cd)
{
    u8 *ucp;
    if ((buf[0] & 0x7f) == 0x72) {
        ucp = const_cast<u8 *>(scsi_sense_desc_find(buf, buf_len, 2));
        if (!ucp) {
            int len = buf[7];
            ucp = buf + 8 + len;
            if (buf_len < len + 8 + 8)
                return -EINVAL;
            buf[7] = u8(len + 8);
        }
        ucp[0] = 2;
        ucp[1] = 6;
        ucp += 4;
    } else if ((buf[0] & 0x7f) == 0x70) {
        if (buf_len < 18)
            return -EINVAL;
        if (buf[7] < 18)
            buf[7] = 18;
        ucp = buf + 15;
    } else {
        return 0;
    }
    ucp[0] = 0x80;
    if (cd)
        ucp[0] |= 0x40;
    if (bp < 0x8)
        ucp[0] |= 0x8 | bp;
    put_unaligned_be16(fp, ucp + 1);
    return 0;
}

bool scsi_device_protection(const scsi_device *sdev)
{
    if (sdev->no_dif)
        return false;
    return sdev->scsi_level > 3 && sdev->inquiry && sdev->inquiry_len > 5 && (sdev->inquiry[5] & 1);
}

} // namespace vorel
