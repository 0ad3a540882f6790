// What the mass-storage host tests share: SCSI commands run through the mid layer on a device,
// their outcome, and the CDBs they use.
#pragma once

#include <string>
#include <vector>

#include <vorel/blk_types.h>
#include <vorel/jiffies.h>
#include <vorel/scsi/scsi_device.h>
#include <vorel/scsi/scsi_proto.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace storage_test {

using namespace vorel;

inline bool has(const std::string &log, const std::string &what) { return log.find(what) != std::string::npos; }

struct outcome {
    int result;
    scsi_sense_hdr sshdr;
    int resid;
    std::vector<u8> data;
};

inline outcome run_cmd(scsi_device *sdev, std::vector<u8> cdb, unsigned len, bool in = true)
{
    outcome o{};
    // The buffer is kernel memory, as the mid layer maps it.
    u8 *buf = static_cast<u8 *>(kmalloc(len ? len : 1, GFP_KERNEL));
    vorel::memset(buf, 0xee, len ? len : 1);
    u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
    scsi_exec_args args{};
    args.sense = sense;
    args.sense_len = sizeof sense;
    args.sshdr = &o.sshdr;
    args.resid = &o.resid;
    o.result = scsi_execute_cmd(sdev, cdb.data(), in ? REQ_OP_DRV_IN : REQ_OP_DRV_OUT, len ? buf : nullptr, len,
                                10 * HZ, 0, &args);
    o.data.assign(buf, buf + len);
    kfree(buf);
    return o;
}

inline std::vector<u8> read10(u32 block, u16 count = 1)
{
    return {READ_10, 0, u8(block >> 24), u8(block >> 16), u8(block >> 8), u8(block), 0, u8(count >> 8), u8(count), 0};
}
inline const std::vector<u8> tur = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
inline const std::vector<u8> inquiry36 = {INQUIRY, 0, 0, 0, 36, 0};

inline bool key_asc(const outcome &o, u8 key, u8 asc, u8 ascq)
{
    return o.sshdr.sense_key == key && o.sshdr.asc == asc && o.sshdr.ascq == ascq;
}

} // namespace storage_test
