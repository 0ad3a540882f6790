// The command record that follows every request of a SCSI queue, and what host drivers call
// on it: completion, data mapping, sense building and the copy helpers (drivers/scsi/).
#pragma once

#include <vorel/blk-mq.h>
#include <vorel/dma-mapping.h>
#include <vorel/scatterlist.h>
#include <vorel/scsi/scsi_common.h>
#include <vorel/workqueue.h>

namespace vorel {

struct scsi_device;
struct scsi_driver;

// A data buffer: its scatter table and byte length.
struct scsi_data_buffer {
    sg_table table;
    unsigned length;
};

// flags.
constexpr u32 SCMD_TAGGED = 0x01;
constexpr u32 SCMD_INITIALIZED = 0x02;
constexpr u32 SCMD_LAST = 0x04;
constexpr u32 SCMD_FORCE_EH_SUCCESS = 0x08;
constexpr u32 SCMD_FAIL_IF_RECOVERING = 0x10;
constexpr u32 SCMD_PRESERVED_FLAGS = SCMD_INITIALIZED | SCMD_FAIL_IF_RECOVERING;

// state bits.
constexpr unsigned SCMD_STATE_COMPLETE = 0;
constexpr unsigned SCMD_STATE_INFLIGHT = 1;

// Who sent the command.
enum scsi_cmnd_submitter : u8 { SUBMITTED_BY_BLOCK_LAYER = 0, SUBMITTED_BY_SCSI_ERROR_HANDLER = 1, SUBMITTED_BY_SCSI_RESET_IOCTL = 2 };

// eh_eflags.
constexpr u32 SCSI_EH_CANCEL_CMD = 0x01;
constexpr u32 SCSI_EH_ABORT_SCHEDULED = 0x02;

struct scsi_cmnd {
    scsi_device *device;
    list_head eh_entry;
    delayed_work abort_work;
    u32 eh_eflags;
    int budget_token;
    unsigned long jiffies_at_alloc;
    int retries;
    int allowed;
    u8 prot_op;
    u8 prot_type;
    u8 prot_flags;
    u8 submitter;
    u16 cmd_len;
    dma_direction sc_data_direction;
    u8 cmnd[32];
    scsi_data_buffer sdb;
    scsi_data_buffer *prot_sdb;
    unsigned underflow;
    unsigned transfersize;
    unsigned resid_len;
    unsigned sense_len;
    u8 *sense_buffer;
    u32 flags;
    unsigned long state;
    unsigned extra_len;
    u8 *host_scribble;
    int result;
    // Counts the command as failed for recovery after a grace period, from process context
    // (completion may run in interrupt context).
    work_item eh_count_work;
};

inline request *scsi_cmd_to_rq(scsi_cmnd *cmd) { return blk_mq_rq_from_pdu(cmd); }
inline scsi_cmnd *blk_mq_rq_to_scsi_cmd(request *rq) { return static_cast<scsi_cmnd *>(blk_mq_rq_to_pdu(rq)); }
// The host driver's private area after the command.
inline void *scsi_cmd_priv(scsi_cmnd *cmd) { return cmd + 1; }

inline unsigned scsi_sg_count(scsi_cmnd *cmd) { return cmd->sdb.table.nents; }
inline scatterlist *scsi_sglist(scsi_cmnd *cmd) { return cmd->sdb.table.sgl; }
inline unsigned scsi_bufflen(scsi_cmnd *cmd) { return cmd->sdb.length; }
inline void scsi_set_resid(scsi_cmnd *cmd, unsigned resid) { cmd->resid_len = resid; }
inline unsigned scsi_get_resid(scsi_cmnd *cmd) { return cmd->resid_len; }

inline void set_status_byte(scsi_cmnd *cmd, u8 status) { cmd->result = (cmd->result & 0xffffff00) | status; }
inline u8 get_status_byte(scsi_cmnd *cmd) { return status_byte(cmd->result); }
inline void set_host_byte(scsi_cmnd *cmd, u8 status) { cmd->result = (cmd->result & 0xff00ffff) | (int(status) << 16); }
inline u8 get_host_byte(scsi_cmnd *cmd) { return host_byte(cmd->result); }
inline void set_scsi_ml_byte(scsi_cmnd *cmd, u8 status) { cmd->result = (cmd->result & 0xffff00ff) | (int(status) << 8); }

// The scatter table of a block request's data (upper drivers, while they build the command):
// success, or the resource status to retry later; and its release.
blk_status_t scsi_alloc_sgtables(scsi_cmnd *cmd);
void scsi_free_sgtables(scsi_cmnd *cmd);

// Completion (host drivers).
void scsi_done(scsi_cmnd *cmd);
void scsi_done_direct(scsi_cmnd *cmd);

// Data for DMA: mapped entries, 0 for no data, -ENOMEM.
int scsi_dma_map(scsi_cmnd *cmd);
void scsi_dma_unmap(scsi_cmnd *cmd);

// Copying by processor: the mapping of the byte `*offset` of the list (offset becomes the
// offset within the returned page's mapping, len is cut to the page's end); NULL when the
// offset lies beyond the list.  Interrupts off.
void *scsi_kmap_atomic_sg(scatterlist *sgl, int sg_count, size_t *offset, size_t *len);
void scsi_kunmap_atomic_sg(void *virt);

// Builds sense data in the command's buffer and sets CHECK CONDITION.
void scsi_build_sense(scsi_cmnd *cmd, int desc, u8 key, u8 asc, u8 ascq);

struct scsi_host;

// What a recovery command borrows of the failed command, put back afterwards.
struct scsi_eh_save {
    int result;
    unsigned resid_len;
    u32 eh_eflags;
    dma_direction data_direction;
    unsigned underflow;
    u8 cmd_len;
    u8 prot_op;
    u8 cmnd[32];
    scsi_data_buffer sdb;
    scatterlist sense_sgl;
};
// A failed command turned into a recovery command (REQUEST SENSE when sense_bytes is set,
// else the CDB given) and back.
void scsi_eh_prep_cmnd(scsi_cmnd *scmd, scsi_eh_save *ses, const u8 *cmnd, int cmnd_size, unsigned sense_bytes);
void scsi_eh_restore_cmnd(scsi_cmnd *scmd, scsi_eh_save *ses);
// Steps of the recovery thread: sense of the failed commands (true when none is left), the
// escalation that makes devices ready, moving a command to the done list and handing the
// done list back.
int scsi_eh_get_sense(list_head *work_q, list_head *done_q);
void scsi_eh_ready_devs(scsi_host *shost, list_head *work_q, list_head *done_q);
void scsi_eh_finish_cmd(scsi_cmnd *scmd, list_head *done_q);
void scsi_eh_flush_done_q(list_head *done_q);

} // namespace vorel
