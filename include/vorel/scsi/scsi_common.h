// Helpers every SCSI initiator shares: decoded sense headers, sense building in the fixed and
// descriptor formats, LUN conversion, peripheral type names, persistent-reservation type maps
// and CDB sizes (drivers/scsi/scsi_common.cpp).
#pragma once

#include <vorel/scsi/scsi_proto.h>
#include <vorel/types.h>

namespace vorel {

// Decoded sense data.
struct scsi_sense_hdr {
    u8 response_code; // 0x70-0x73 defined by SPC
    u8 sense_key;
    u8 asc;
    u8 ascq;
    u8 byte4;
    u8 byte5;
    u8 byte6;
    u8 additional_length; // descriptor format only
};
static_assert(sizeof(scsi_sense_hdr) == 8);

inline bool scsi_sense_valid(const scsi_sense_hdr *sshdr) { return sshdr && (sshdr->response_code & 0x70) == 0x70; }
inline bool scsi_sense_is_deferred(const scsi_sense_hdr *sshdr)
{
    return scsi_sense_valid(sshdr) && (sshdr->response_code & 1);
}
inline bool scsi_sense_desc_format(const scsi_sense_hdr *sshdr) { return sshdr->response_code >= 0x72; }

// The 8-byte SCSI form of a LUN.
struct scsi_lun {
    u8 scsi_lun[8];
};

bool scsi_normalize_sense(const u8 *sense_buffer, int sb_len, scsi_sense_hdr *sshdr);
const u8 *scsi_sense_desc_find(const u8 *sense_buffer, int sb_len, int desc_type);
void scsi_build_sense_buffer(int desc, u8 *buf, u8 key, u8 asc, u8 ascq);
int scsi_set_sense_information(u8 *buf, int buf_len, u64 info);
int scsi_set_sense_field_pointer(u8 *buf, int buf_len, u16 fp, u8 bp, bool cd);
void int_to_scsilun(u64 lun, scsi_lun *scsilun);
u64 scsilun_to_int(const scsi_lun *scsilun);
const char *scsi_device_type(unsigned type);
// Persistent-reservation types: SPC's to the block layer's and back.
u8 scsi_pr_type_to_block(u8 type);
u8 block_pr_type_to_scsi(u8 type);

// The length of a CDB from its operation code (a variable-length CDB from its byte 7).
inline unsigned scsi_command_size(const u8 *cmnd)
{
    static constexpr u8 group_size[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    return cmnd[0] == VARIABLE_LENGTH_CMD ? cmnd[7] + 8u : group_size[(cmnd[0] >> 5) & 7];
}

} // namespace vorel
