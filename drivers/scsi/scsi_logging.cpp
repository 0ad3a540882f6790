// SCSI messages: every line is composed in a small buffer taken without sleeping, prefixed
// with the disk name and the command's tag, and logged through the SCSI device's generic
// device.  Operation codes, sense keys and additional sense codes are printed as numbers.
#include <vorel/byteorder.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include "scsi_priv.h"

namespace vorel {

namespace {

// Composes SCSI log lines on the heap and hands each finished line to the device log. Every
// printing path follows the same steps: reserve a buffer, write the name and tag header at offset
// 0, append text at a running offset, emit, release. When the reservation fails the message is
// dropped and the caller is not told. Sense data is first normalized; what can be decoded is
// printed as fields, the rest as a hex dump. The offsets stay below the buffer size because
// scnprintf returns the characters stored, at most one less than the room given.
constexpr size_t SCSI_LOG_BUFSIZE = 128;

// Sets *len only when a buffer was obtained, so callers test the pointer before they read the
// length. GFP_ATOMIC lets messages come from contexts that cannot sleep, at the price of failing
// more readily.
char *scsi_log_reserve_buffer(size_t *len)
{
    char *buf = static_cast<char *>(kmalloc(SCSI_LOG_BUFSIZE, GFP_ATOMIC));
    if (buf)
        *len = SCSI_LOG_BUFSIZE;
    return buf;
}

void scsi_log_release_buffer(char *buf) { kfree(buf); }

// Yields null when the request has no queue or the queue has no disk; sdev_format_header then
// leaves the name out.
const char *scmd_name(scsi_cmnd *cmd)
{
    request *rq = scsi_cmd_to_rq(cmd);
    return rq->q && rq->q->disk ? rq->q->disk->disk_name : nullptr;
}

// Returns the characters stored, the offset where the body starts. A null name or a negative tag
// drops its part: "sda" with tag 5 gives "[sda] tag#5 ", 12 characters, while no name and tag -1
// give 0 and leave the buffer unwritten.
size_t sdev_format_header(char *logbuf, size_t logbuf_len, const char *name, int tag)
{
    size_t off = 0;
    if (name)
        off += scnprintf(logbuf + off, logbuf_len - off, "[%s] ", name);
    if (tag >= 0)
        off += scnprintf(logbuf + off, logbuf_len - off, "tag#%d ", tag);
    return off;
}

void sdev_emit(const char *level, const scsi_device *sdev, const char *buf)
{
    // The composed text goes in as an argument, not as the format, so a percent sign in it is
    // printed as it stands.
    dev_printk(level, &sdev->sdev_gendev, "%s", buf);
}

// Service actions in byte 1 bits 0-4.
bool opcode_has_sa(u8 op)
{
    switch (op) {
    case 0x5e: case 0x5f: case 0x83: case 0x84: case 0x9d: case 0x9e: case 0x9f: case 0xa3: case 0xa4: case 0xa9:
    case 0xab: return true;
    default: return false;
    }
}

// Tests the variable length opcode first, because its service action lies in bytes 8 and 9 and not
// in byte 1. The result has no trailing space or newline; callers add their own separator.
size_t scsi_format_opcode_name(char *buffer, size_t buf_len, const u8 *cdbp)
{
    u8 cdb0 = cdbp[0];
    if (cdb0 == VARIABLE_LENGTH_CMD) {
        int len = scsi_command_size(cdbp);
        // Ten bytes are the least that contain the two-byte service action at offset 8, so a
        // shorter command gets its length printed instead.
        if (len < 10)
            return scnprintf(buffer, buf_len, "short variable length command, len=%d", len);
        return scnprintf(buffer, buf_len, "opcode=0x%x, sa=0x%x", cdb0, get_unaligned_be16(&cdbp[8]));
    }
    // These opcodes cover several operations, so the opcode alone would not tell which was sent:
    // 0x9e with 0x10 in byte 1 prints "opcode=0x9e, sa=0x10".
    if (opcode_has_sa(cdb0))
        return scnprintf(buffer, buf_len, "opcode=0x%x, sa=0x%x", cdb0, cdbp[1] & 0x1f);
    if (cdb0 >= 0xc0)
        return scnprintf(buffer, buf_len, "opcode=0x%x (vendor)", cdb0);
    if (cdb0 >= 0x60 && cdb0 < 0x7e)
        return scnprintf(buffer, buf_len, "opcode=0x%x (reserved)", cdb0);
    return scnprintf(buffer, buf_len, "opcode=0x%x", cdb0);
}

// Emits two lines from one buffer: first the sense key, whether the sense is current or deferred,
// and its format; then the additional codes.
void scsi_log_print_sense_hdr(const scsi_device *sdev, const char *name, int tag, const scsi_sense_hdr *sshdr)
{
    size_t len, off;
    char *logbuf = scsi_log_reserve_buffer(&len);
    if (!logbuf)
        return;
    off = sdev_format_header(logbuf, len, name, tag);
    off += scnprintf(logbuf + off, len - off, "Sense Key : ");
    off += scnprintf(logbuf + off, len - off, "0x%x ", sshdr->sense_key);
    off += scnprintf(logbuf + off, len - off, "%s", scsi_sense_is_deferred(sshdr) ? "[deferred] " : "[current] ");
    // Response codes 0x70 and 0x71 mean fixed format sense, 0x72 and 0x73 descriptor format.
    if (sshdr->response_code >= 0x72)
        off += scnprintf(logbuf + off, len - off, "[descriptor] ");
    sdev_emit(KERN_INFO, sdev, logbuf);

    // The first line has been emitted, so the buffer is written again from offset 0 with a header
    // of its own.
    off = sdev_format_header(logbuf, len, name, tag);
    // Each code is marked by itself from 0x80 up: ASC 0x29 with ASCQ 0x80 prints "ASC=0x29
    // <<vendor>>ASCQ=0x80 ".
    if (sshdr->asc >= 0x80)
        off += scnprintf(logbuf + off, len - off, "<<vendor>>");
    off += scnprintf(logbuf + off, len - off, "ASC=0x%x ", sshdr->asc);
    if (sshdr->ascq >= 0x80)
        off += scnprintf(logbuf + off, len - off, "<<vendor>>");
    off += scnprintf(logbuf + off, len - off, "ASCQ=0x%x ", sshdr->ascq);
    sdev_emit(KERN_INFO, sdev, logbuf);
    scsi_log_release_buffer(logbuf);
}

void scsi_log_dump_sense(const scsi_device *sdev, const char *name, int tag, const u8 *sense_buffer, int sense_len)
{
    size_t len;
    char *logbuf = scsi_log_reserve_buffer(&len);
    if (!logbuf)
        return;
    // Each row repeats the header and holds up to sixteen bytes of three characters each. A length
    // of 18 gives rows of 16 and 2 bytes; a length of 0 prints nothing.
    for (int i = 0; i < sense_len; i += 16) {
        size_t off = sdev_format_header(logbuf, len, name, tag);
        for (int k = i; k < sense_len && k < i + 16; k++)
            off += scnprintf(logbuf + off, len - off, "%02x ", sense_buffer[k]);
        sdev_emit(KERN_INFO, sdev, logbuf);
    }
    scsi_log_release_buffer(logbuf);
}

void scsi_log_print_sense(const scsi_device *sdev, const char *name, int tag, const u8 *sense_buffer, int sense_len)
{
    scsi_sense_hdr sshdr;
    // The decoded header is used only when normalizing succeeds; otherwise the raw bytes are
    // dumped so that nothing the device sent is lost.
    if (scsi_normalize_sense(sense_buffer, sense_len, &sshdr))
        scsi_log_print_sense_hdr(sdev, name, tag, &sshdr);
    else
        scsi_log_dump_sense(sdev, name, tag, sense_buffer, sense_len);
}

} // namespace

// Formats into the caller's buffer and returns the characters stored. cdb_len limits the hex bytes
// alone: the opcode text is made from the CDB itself, which must therefore hold the bytes that
// scsi_format_opcode_name reads.
size_t __scsi_format_command(char *logbuf, size_t logbuf_len, const u8 *cdb, size_t cdb_len)
{
    if (!logbuf || !logbuf_len)
        return 0;
    size_t len = scsi_command_size(cdb);
    if (cdb_len < len)
        len = cdb_len;
    size_t off = scsi_format_opcode_name(logbuf, logbuf_len, cdb);
    // Goes on only while a space, two digits and the closing zero fit, so no byte is printed by
    // half. In a 128-byte buffer the last byte can start at offset 124 and end at 127.
    for (size_t k = 0; k < len && off + 3 < logbuf_len; k++)
        off += scnprintf(logbuf + off, logbuf_len - off, " %02x", cdb[k]);
    return off;
}

void sdev_prefix_printk(const char *level, const scsi_device *sdev, const char *name, const char *fmt, ...)
{
    if (!sdev)
        return;
    size_t len;
    char *logbuf = scsi_log_reserve_buffer(&len);
    if (!logbuf)
        return;
    size_t off = name ? scnprintf(logbuf, len, "[%s] ", name) : 0;
    va_list args;
    va_start(args, fmt);
    // The count is not needed, because the text is zero-terminated and emitted as a string.
    vscnprintf(logbuf + off, len - off, fmt, args);
    va_end(args);
    sdev_emit(level, sdev, logbuf);
    scsi_log_release_buffer(logbuf);
}

// Takes the name and the tag from the command's request. A command without a device is dropped,
// since there is nothing to log through.
void scmd_printk(const char *level, scsi_cmnd *cmd, const char *fmt, ...)
{
    if (!cmd->device)
        return;
    size_t len;
    char *logbuf = scsi_log_reserve_buffer(&len);
    if (!logbuf)
        return;
    size_t off = sdev_format_header(logbuf, len, scmd_name(cmd), scsi_cmd_to_rq(cmd)->tag);
    // The offset is unsigned, so this test keeps len - off from wrapping or reaching zero.
    if (off < len) {
        va_list args;
        va_start(args, fmt);
        vscnprintf(logbuf + off, len - off, fmt, args);
        va_end(args);
    }
    sdev_emit(level, cmd->device, logbuf);
    scsi_log_release_buffer(logbuf);
}

void scsi_print_command(scsi_cmnd *cmd)
{
    // Opcode 0 alone does not mean an empty command, as TEST UNIT READY has that opcode; the
    // length must be zero as well.
    if (!cmd->cmnd[0] && !cmd->cmd_len)
        return;
    size_t logbuf_len;
    char *logbuf = scsi_log_reserve_buffer(&logbuf_len);
    if (!logbuf)
        return;
    const char *name = scmd_name(cmd);
    int tag = scsi_cmd_to_rq(cmd)->tag;
    size_t off = sdev_format_header(logbuf, logbuf_len, name, tag);
    if (off >= logbuf_len)
        goto out_printk;
    off += scnprintf(logbuf + off, logbuf_len - off, "CDB: ");
    if (WARN_ON(off >= logbuf_len))
        goto out_printk;
    off += scsi_format_opcode_name(logbuf + off, logbuf_len - off, cmd->cmnd);
    if (off >= logbuf_len)
        goto out_printk;
    // Up to sixteen bytes share the line with the opcode. A 32-byte CDB gives the opcode line and
    // then rows marked CDB[00] and CDB[10], the offsets being in hex.
    if (cmd->cmd_len > 16) {
        // Long CDBs: the opcode line, then sixteen bytes a line.
        off += scnprintf(logbuf + off, logbuf_len - off, "\n");
        sdev_emit(KERN_INFO, cmd->device, logbuf);
        for (unsigned k = 0; k < cmd->cmd_len; k += 16) {
            size_t linelen = cmd->cmd_len - k < 16 ? cmd->cmd_len - k : 16;
            off = sdev_format_header(logbuf, logbuf_len, name, tag);
            // A full row needs 9 characters for "CDB[00]: ", 47 for sixteen bytes with spaces
            // between them, and the closing zero. With less than 58 bytes left the row goes out
            // with its header alone.
            if (!WARN_ON(off > logbuf_len - 58)) {
                off += scnprintf(logbuf + off, logbuf_len - off, "CDB[%02x]: ", k);
                for (size_t i = 0; i < linelen; i++)
                    off += scnprintf(logbuf + off, logbuf_len - off, "%s%02x", i ? " " : "", cmd->cmnd[k + i]);
            }
            sdev_emit(KERN_INFO, cmd->device, logbuf);
        }
        // The rows are already emitted, so the shared emit at out_printk is passed over and only
        // the release remains.
        goto out;
    }
    // One space, 47 characters for sixteen bytes and the closing zero make 49.
    if (!WARN_ON(off > logbuf_len - 49)) {
        off += scnprintf(logbuf + off, logbuf_len - off, " ");
        for (unsigned i = 0; i < cmd->cmd_len; i++)
            off += scnprintf(logbuf + off, logbuf_len - off, "%s%02x", i ? " " : "", cmd->cmnd[i]);
    }
// Reached by short commands and by the early exits, so whatever was composed up to then is still
// logged.
out_printk:
    sdev_emit(KERN_INFO, cmd->device, logbuf);
out:
    scsi_log_release_buffer(logbuf);
}

void scsi_print_sense_hdr(const scsi_device *sdev, const char *name, const scsi_sense_hdr *sshdr)
{
    // There is no command here, and -1 keeps the tag out of the header.
    scsi_log_print_sense_hdr(sdev, name, -1, sshdr);
}

void __scsi_print_sense(const scsi_device *sdev, const char *name, const u8 *sense_buffer, int sense_len)
{
    scsi_log_print_sense(sdev, name, -1, sense_buffer, sense_len);
}

void scsi_print_sense(scsi_cmnd *cmd)
{
    scsi_log_print_sense(cmd->device, scmd_name(cmd), scsi_cmd_to_rq(cmd)->tag, cmd->sense_buffer,
                         SCSI_SENSE_BUFFERSIZE);
}

// Logs the disposition as a number and, of the result, the host byte. A null msg is left out
// together with its colon.
void scsi_print_result(scsi_cmnd *cmd, const char *msg, int disposition)
{
    size_t len;
    char *logbuf = scsi_log_reserve_buffer(&len);
    if (!logbuf)
        return;
    size_t off = sdev_format_header(logbuf, len, scmd_name(cmd), scsi_cmd_to_rq(cmd)->tag);
    if (off < len && msg)
        off += scnprintf(logbuf + off, len - off, "%s: ", msg);
    if (off < len)
        off += scnprintf(logbuf + off, len - off, "UNKNOWN(0x%02x) ", disposition);
    if (off < len)
        off += scnprintf(logbuf + off, len - off, "Result: ");
    if (off < len)
        off += scnprintf(logbuf + off, len - off, "hostbyte=0x%02x ", host_byte(cmd->result));
    if (off < len)
        off += scnprintf(logbuf + off, len - off, "driverbyte=DRIVER_OK ");
    // Whole seconds since the command was allocated. The unsigned subtraction stays right when
    // jiffies wraps, and the division drops the fraction: 1100 ticks at HZ 250 print 4s.
    if (off < len)
        scnprintf(logbuf + off, len - off, "cmd_age=%lus", (jiffies - cmd->jiffies_at_alloc) / HZ);
    sdev_emit(KERN_INFO, cmd->device, logbuf);
    scsi_log_release_buffer(logbuf);
}

} // namespace vorel
