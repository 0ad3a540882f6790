// The SCSI request path and command completion: the multi-queue operations of every SCSI
// queue, per-request set-up, admission through the device, target and host, the budget,
// scatter tables, starved-queue restarts, synchronous internal commands (MODE SENSE, MODE
// SELECT, TEST UNIT READY), completion, retries and the status-to-block-status map.
#include <vorel/blk-map.h>
#include <vorel/blk-mq-dma.h>
#include <vorel/byteorder.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/percpu-refcount.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "scsi_priv.h"

namespace vorel {

// The size of the first scatter chunk, which lies in the request's own memory behind the command.
// The same value has to go to sg_alloc_table_chained() and sg_free_table_chained(), because the
// free uses it to tell the inline chunk from the chained ones that must go back to their pool.
constexpr unsigned SCSI_INLINE_SG_CNT = 2;
constexpr unsigned SCSI_QUEUE_DELAY = 3; // ms before a starved queue runs again

kmem_cache *scsi_sense_cache;
static DEFINE_MUTEX(scsi_sense_cache_mutex);

// May be called repeatedly: the mutex and the null test let the first caller create the cache, and
// later callers get 0 at once. After a failure the pointer stays null, so the next call tries
// again.
int scsi_init_sense_cache()
{
    int ret = 0;
    mutex_lock(&scsi_sense_cache_mutex);
    if (!scsi_sense_cache) {
        // All of each buffer may be copied to user space (SG_IO's sense).
        cache_create_args args = {};
        args.user_offset = 0;
        args.user_size = SCSI_SENSE_BUFFERSIZE;
        scsi_sense_cache = __kmem_cache_create_args("scsi_sense_cache", SCSI_SENSE_BUFFERSIZE, &args, 0);
        if (!scsi_sense_cache)
            ret = -ENOMEM;
    }
    mutex_unlock(&scsi_sense_cache_mutex);
    return ret;
}

// Every sense buffer must have been returned through scsi_mq_exit_request() before this runs, as a
// cache cannot be destroyed with objects in use. Clearing the pointer lets a later
// scsi_init_sense_cache() create the cache anew.
void scsi_exit_queue()
{
    kmem_cache_destroy(scsi_sense_cache);
    scsi_sense_cache = nullptr;
}

// Reserved tags are the lowest numbers of a tag set: with nr_reserved_tags at 2, tags 0 and 1 are
// reserved and 2 is an ordinary command. A request with no hardware queue or a negative tag counts
// as ordinary.
static bool scsi_is_reserved_rq(const request *rq)
{
    return rq->mq_hctx && rq->tag >= 0 && unsigned(rq->tag) < rq->mq_hctx->tags->nr_reserved_tags;
}

// The request's private area holds the scsi_cmnd, then cmd_size bytes for the host driver, then
// the inline scatter entries. scsi_mq_setup_tags() adds up the same three parts, so a change of
// layout must be made in both places.
static inline scatterlist *scsi_inline_sg(scsi_cmnd *cmd, scsi_host *shost)
{
    return reinterpret_cast<scatterlist *>(reinterpret_cast<u8 *>(cmd + 1) + shost->hostt->cmd_size);
}

// ---- blocked counts, retries ----

static void scsi_set_blocked(scsi_cmnd *cmd, int reason)
{
    // Sets the blocked count of the level that refused the command. The admission functions count
    // it down while that level is idle, and scsi_finish_command() clears it. With
    // max_device_blocked at 3 and no other command holding a budget token, scsi_mq_get_budget()
    // refuses twice (3 to 2, 2 to 1) and admits the third attempt. A reason not listed changes
    // nothing.
    scsi_host *host = cmd->device->host;
    scsi_device *device = cmd->device;
    scsi_target *starget = scsi_target_of(device);
    switch (reason) {
    case SCSI_MLQUEUE_HOST_BUSY: atomic_set(&host->host_blocked, int(host->max_host_blocked)); break;
    case SCSI_MLQUEUE_DEVICE_BUSY:
    case SCSI_MLQUEUE_EH_RETRY: atomic_set(&device->device_blocked, int(device->max_device_blocked)); break;
    case SCSI_MLQUEUE_TARGET_BUSY: atomic_set(&starget->target_blocked, int(starget->max_target_blocked)); break;
    }
}

// Puts a command back on the requeue list without undoing its preparation: RQF_DONTPREP stays set,
// so scsi_queue_rq() skips scsi_prepare_cmd() next time. Pass unbusy as false when
// scsi_finish_command() has already released the counts, since a second release would lower
// target_busy twice.
void __scsi_queue_insert(scsi_cmnd *cmd, int reason, bool unbusy)
{
    request *rq = scsi_cmd_to_rq(cmd);
    scsi_set_blocked(cmd, reason);
    if (unbusy)
        scsi_device_unbusy(cmd->device, cmd);
    // The command goes back still prepared; its result is that of the next try.
    cmd->result = 0;
    // During host recovery the request is parked without a kick, as scsi_queue_rq() would turn it
    // away. A later scsi_run_queue() kicks the requeue list and picks it up.
    blk_mq_requeue_request(rq, !scsi_host_in_recovery(cmd->device->host));
}

void scsi_queue_insert(scsi_cmnd *cmd, int reason) { __scsi_queue_insert(cmd, reason, true); }

// Lets a caller use one failure table for a second, different command with its full allowance. The
// table has no length field: an entry whose result is 0 ends it, so a table without that entry
// would be overrun.
void scsi_failures_reset_retries(scsi_failures *failures)
{
    failures->total_retries = 0;
    for (scsi_failure *failure = failures->failure_definitions; failure->result; failure++)
        failure->retries = 0;
}

// Whether a failed internal command is tried again under its failure table.
static bool scsi_check_passthrough(scsi_cmnd *scmd, scsi_failures *failures)
{
    // The first entry that matches decides alone: once its allowance is spent the answer is false,
    // even if a later entry would match too. Specific entries therefore have to stand before
    // general ones in a table.
    if (!failures)
        return false;
    scsi_sense_hdr sshdr;
    // The sense data is decoded at most once, when the first entry that needs it is reached, and
    // then reused for the remaining entries.
    bool have_sense = false;
    for (scsi_failure *failure = failures->failure_definitions; failure->result; failure++) {
        if (failure->result == SCMD_FAILURE_RESULT_ANY)
            goto maybe_retry;
        // A host byte of zero means the transport had nothing to report, so it must not match an
        // entry whose host byte is zero as well. Such results are compared by status below.
        if (host_byte(scmd->result) && host_byte(scmd->result) == host_byte(failure->result))
            goto maybe_retry;
        {
            u8 status = status_byte(scmd->result);
            if (!status)
                continue;
            if (failure->result == SCMD_FAILURE_STAT_ANY && !scsi_status_is_good(scmd->result))
                goto maybe_retry;
            if (status != status_byte(failure->result))
                continue;
            // Only CHECK CONDITION comes with sense worth comparing. For another status, or an
            // entry that accepts any sense, the equal status byte is already the match.
            if (status_byte(failure->result) != SAM_STAT_CHECK_CONDITION || failure->sense == SCMD_FAILURE_SENSE_ANY)
                goto maybe_retry;
            if (!have_sense) {
                if (!scsi_command_normalize_sense(scmd, &sshdr))
                    return false; // no sense: nothing to match
                have_sense = true;
            }
            if (failure->sense != sshdr.sense_key)
                continue;
            if (failure->asc == SCMD_FAILURE_ASC_ANY)
                goto maybe_retry;
            if (failure->asc != sshdr.asc)
                continue;
            if (failure->ascq == SCMD_FAILURE_ASCQ_ANY || failure->ascq == sshdr.ascq)
                goto maybe_retry;
            continue;
        }
    maybe_retry:
        // An entry with its own limit counts in its own counter, the others share total_retries.
        // The increment comes before the comparison, so allowed = 3 gives three retries (1, 2, 3)
        // and the fourth failure (4) is final.
        if (failure->allowed) {
            if (failure->allowed == SCMD_FAILURE_NO_LIMIT || ++failure->retries <= failure->allowed)
                return true;
        } else {
            if (failures->total_allowed == SCMD_FAILURE_NO_LIMIT || ++failures->total_retries <= failures->total_allowed)
                return true;
        }
        return false;
    }
    return false;
}

// ---- synchronous commands ----

int scsi_execute_cmd(scsi_device *sdev, const u8 *cmd, blk_opf_t opf, void *buffer, unsigned bufflen, int timeout,
                     int ml_retries, const scsi_exec_args *args)
{
    // Runs one command and sleeps until it ends. A negative return is an errno, from a request
    // that could not be set up; otherwise it is the SCSI result word, 0 for success. Callers must
    // test for below zero before they take status or host bytes from it.
    static const scsi_exec_args default_args = {};
    if (!args)
        args = &default_args;
    else if (WARN_ON_ONCE(args->sense && args->sense_len != SCSI_SENSE_BUFFERSIZE))
        return -EINVAL;

retry:
    // Each retry takes a fresh request, with a new start time and a cleared CDB. The retry counts
    // survive because they live in the caller's failure table and not in the request.
    request *req = scsi_alloc_request(sdev->request_queue, opf, args->req_flags);
    if (IS_ERR(req))
        return int(PTR_ERR(req));
    if (bufflen) {
        // GFP_NOIO keeps the allocation from starting block I/O to reclaim memory, which could end
        // up waiting for the very device this command is meant to serve.
        int ret = blk_rq_map_kern(req, buffer, bufflen, GFP_NOIO);
        if (ret) {
            blk_mq_free_request(req);
            return ret;
        }
    }
    scsi_cmnd *scmd = blk_mq_rq_to_scsi_cmd(req);
    scmd->cmd_len = u16(scsi_command_size(cmd));
    memcpy(scmd->cmnd, cmd, scmd->cmd_len);
    // Two retry limits work side by side: this one bounds the retries of the mid layer within a
    // single request, while args->failures governs the loop in this function that issues whole new
    // requests.
    scmd->allowed = ml_retries;
    scmd->flags |= args->scmd_flags;
    req->timeout = unsigned(timeout);
    // Callers judge the result themselves, so the failure report in scsi_io_completion_action() is
    // suppressed.
    req->rq_flags |= RQF_QUIET;

    blk_execute_rq(req, true);

    if (scmd->result && scsi_check_passthrough(scmd, args->failures)) {
        blk_mq_free_request(req);
        goto retry;
    }
    // Some devices report a residual without moving the data: the tail reads as zeros.
    if (unlikely(scmd->resid_len > 0 && scmd->resid_len <= bufflen))
        memset(static_cast<u8 *>(buffer) + bufflen - scmd->resid_len, 0, scmd->resid_len);
    // Residual, sense and result all live in the request's memory, so they have to be copied out
    // before blk_mq_free_request() lets another command reuse it.
    if (args->resid)
        *args->resid = int(scmd->resid_len);
    if (args->sense)
        memcpy(args->sense, scmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
    if (args->sshdr)
        scsi_normalize_sense(scmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, args->sshdr);
    int ret = scmd->result;
    blk_mq_free_request(req);
    return ret;
}

int scsi_mode_sense(scsi_device *sdev, int dbd, int modepage, int subpage, u8 *buffer, int len, int timeout,
                    int retries, scsi_mode_data *data, scsi_sense_hdr *sshdr)
{
    u8 cmd[12] = {};
    scsi_sense_hdr my_sshdr;
    // One retry rule: a unit attention of any kind is tried again up to `retries` times. The empty
    // second entry ends the table.
    scsi_failure failure_defs[] = {
        {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, s8(retries), 0},
        {},
    };
    scsi_failures failures = {0, 0, failure_defs};
    scsi_exec_args exec_args = {};
    // The fallback test below reads the decoded sense, so a header is needed even when the caller
    // passes none.
    exec_args.sshdr = sshdr ? sshdr : &my_sshdr;
    exec_args.failures = &failures;
    sshdr = exec_args.sshdr;

    memset(data, 0, sizeof *data);
    if (sdev->set_dbd_for_ms)
        dbd = 0x08;
    cmd[1] = u8(dbd & 0x18);
    cmd[2] = u8(modepage);
    cmd[3] = u8(subpage);

    int header_length;
retry:
    // Evaluated anew after the fallback jump, when use_10_for_ms has just been cleared. The 6-byte
    // form has one byte for the length, so a len of 256 or more needs the 10-byte form whatever
    // the device prefers.
    bool use_10_for_ms = sdev->use_10_for_ms || len > 255;
    if (use_10_for_ms) {
        if (len < 8 || len > 65535)
            return -EINVAL;
        cmd[0] = MODE_SENSE_10;
        put_unaligned_be16(u16(len), &cmd[7]);
        header_length = 8;
    } else {
        if (len < 4)
            return -EINVAL;
        cmd[0] = MODE_SENSE;
        // After a fallback cmd[7] and cmd[8] still hold the length of the 10-byte form. That does
        // no harm, because scsi_execute_cmd() copies only as many bytes as the opcode calls for,
        // here six.
        cmd[4] = u8(len);
        header_length = 4;
    }
    // The device may return less than was asked for. The header fields read below, and the rest of
    // the buffer, are then zeros and not the data of an earlier attempt.
    memset(buffer, 0, size_t(len));

    int result = scsi_execute_cmd(sdev, cmd, REQ_OP_DRV_IN, buffer, unsigned(len), timeout, retries, &exec_args);
    if (result < 0)
        return result;

    if (!scsi_status_is_good(result)) {
        if (scsi_sense_valid(sshdr) && sshdr->sense_key == ILLEGAL_REQUEST && sshdr->asc == 0x20 &&
            sshdr->ascq == 0) {
            // Invalid command operation code: fall back to the 6-byte form for good.
            if (use_10_for_ms && len <= 255) {
                sdev->use_10_for_ms = 0;
                // The rejected 10-byte command may have used up unit attention retries; the 6-byte
                // command starts with its full allowance.
                scsi_failures_reset_retries(&failures);
                goto retry;
            }
        }
        // The caller gets one errno for any bad status, but can still look into sshdr for the
        // cause if it passed one.
        return -EIO;
    }
    if (unlikely(buffer[0] == 0x86 && buffer[1] == 0x0b && (modepage == 6 || modepage == 8))) {
        // A header that is really the page itself.
        header_length = 0;
        data->length = 13;
        data->medium_type = 0;
        data->device_specific = 0;
        data->longlba = 0;
        data->block_descriptor_length = 0;
    } else if (use_10_for_ms) {
        // The length field does not count itself: in the 10-byte header it is two bytes wide, so a
        // field of 38 means 40 bytes in all. The 6-byte header has a one-byte field, hence the + 1
        // in the other branch.
        data->length = get_unaligned_be16(&buffer[0]) + 2u;
        data->medium_type = buffer[2];
        data->device_specific = buffer[3];
        data->longlba = buffer[4] & 0x01;
        data->block_descriptor_length = get_unaligned_be16(&buffer[6]);
    } else {
        data->length = buffer[0] + 1u;
        data->medium_type = buffer[1];
        data->device_specific = buffer[2];
        // This header has no long LBA flag; data->longlba keeps the zero from the memset above.
        data->block_descriptor_length = buffer[3];
    }
    data->header_length = u8(header_length);
    return 0;
}

int scsi_mode_select(scsi_device *sdev, int pf, int sp, u8 *buffer, int len, int timeout, int retries,
                     scsi_mode_data *data, scsi_sense_hdr *sshdr)
{
    u8 cmd[10] = {};
    cmd[1] = u8((pf ? 0x10 : 0) | (sp ? 0x01 : 0));
    u8 *real_buffer;
    int real_len;
    // The short form is used when header plus data fit its one-byte length, so len may be at most
    // 251, and the block descriptor length must fit a byte as well. Otherwise the 10-byte form is
    // used even for a device that prefers the short one.
    if (!sdev->use_10_for_ms && len + 4 <= 255 && data->block_descriptor_length <= 255) {
        // The 4-byte header has no place for the long LBA flag, and dropping it would make the
        // device misread the block descriptors, so the call is refused.
        if (data->longlba)
            return -EINVAL;
        real_len = len + 4;
        // Header and data must go out as one transfer, so both are copied into a new buffer. With
        // len = 24 it holds 28 bytes, and 28 is also the length in cmd[4].
        real_buffer = static_cast<u8 *>(kmalloc(size_t(real_len), GFP_KERNEL));
        if (!real_buffer)
            return -ENOMEM;
        // The mode data length is reserved in MODE SELECT and is sent as zero, unlike in the
        // header that MODE SENSE returns. The memset in the long form does the same.
        real_buffer[0] = 0;
        real_buffer[1] = data->medium_type;
        real_buffer[2] = data->device_specific;
        real_buffer[3] = u8(data->block_descriptor_length);
        memcpy(real_buffer + 4, buffer, size_t(len));
        cmd[0] = MODE_SELECT;
        cmd[4] = u8(real_len);
    } else {
        // Header and data together must fit the 16-bit length field of the CDB: 65527 data bytes
        // plus 8 make 65535.
        if (len > 65535 - 8)
            return -EINVAL;
        real_len = len + 8;
        real_buffer = static_cast<u8 *>(kmalloc(size_t(real_len), GFP_KERNEL));
        if (!real_buffer)
            return -ENOMEM;
        memset(real_buffer, 0, 8);
        real_buffer[2] = data->medium_type;
        real_buffer[3] = data->device_specific;
        real_buffer[4] = data->longlba ? 0x01 : 0;
        put_unaligned_be16(data->block_descriptor_length, &real_buffer[6]);
        memcpy(real_buffer + 8, buffer, size_t(len));
        cmd[0] = MODE_SELECT_10;
        put_unaligned_be16(u16(real_len), &cmd[7]);
    }
    scsi_exec_args exec_args = {};
    exec_args.sshdr = sshdr;
    int ret = scsi_execute_cmd(sdev, cmd, REQ_OP_DRV_OUT, real_buffer, unsigned(real_len), timeout, retries,
                               &exec_args);
    kfree(real_buffer);
    return ret;
}

int scsi_test_unit_ready(scsi_device *sdev, int timeout, int retries, scsi_sense_hdr *sshdr)
{
    // Returns the result of the last command sent. While each answer is a unit attention,
    // `retries` is the number of commands issued: with 3, the third attention is returned to the
    // caller. Any other result, good or bad, ends the loop at once.
    static const u8 cmd[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    scsi_exec_args exec_args = {};
    exec_args.sshdr = sshdr;
    int result;
    // Unit attentions are reported once each; a removable device has changed with each one.
    do {
        result = scsi_execute_cmd(sdev, cmd, REQ_OP_DRV_IN, nullptr, 0, timeout, 1, &exec_args);
        if (sdev->removable && result > 0 && scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION)
            sdev->changed = 1;
    } while (result > 0 && scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION && --retries);
    return result;
}

// ---- requests ----

static void scsi_initialize_rq(request *rq)
{
    // Runs once in the life of a request: from scsi_alloc_request() for passthrough, or from the
    // first scsi_init_command() for block I/O. jiffies_at_alloc starts the clock that
    // scsi_cmd_runtime_exceeced() checks, so running this again on a retry would give the command
    // unlimited time.
    scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    cmd->cmd_len = 16;
    cmd->sense_len = 0;
    cmd->jiffies_at_alloc = jiffies;
    cmd->retries = 0;
}

request *scsi_alloc_request(request_queue *q, blk_opf_t opf, unsigned flags)
{
    request *rq = blk_mq_alloc_request(q, opf, flags);
    if (!IS_ERR(rq))
        scsi_initialize_rq(rq);
    return rq;
}

// Hands out a command for the caller to fill in, to be returned with scsi_put_internal_cmd(). Any
// direction but DIR_TO_DEVICE is allocated as a read, and failure is reported as null and not as
// an error pointer.
scsi_cmnd *scsi_get_internal_cmd(scsi_device *sdev, dma_direction data_direction, unsigned flags)
{
    blk_opf_t opf = data_direction == DIR_TO_DEVICE ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN;
    request *rq = scsi_alloc_request(sdev->request_queue, opf, flags);
    if (IS_ERR(rq))
        return nullptr;
    scsi_cmnd *scmd = blk_mq_rq_to_scsi_cmd(rq);
    scmd->device = sdev;
    return scmd;
}

void scsi_put_internal_cmd(scsi_cmnd *scmd) { blk_mq_free_request(scsi_cmd_to_rq(scmd)); }

// ---- busy accounting ----

void scsi_dec_host_busy(scsi_host *shost, scsi_cmnd *cmd)
{
    rcu_read_lock();
    // The flag must drop before the host's busy count is taken below; otherwise the error handler
    // could be woken with a count that still takes this command for a running one.
    __clear_bit(SCMD_STATE_INFLIGHT, &cmd->state);
    if (unlikely(scsi_host_in_recovery(shost))) {
        unsigned busy = unsigned(scsi_host_busy(shost));
        unsigned long flags;
        spin_lock_irqsave(shost->host_lock, flags);
        // Recovery waits for running commands to end or fail, so each command that leaves during
        // recovery gives the error handler a chance to start. The lock keeps host_failed and
        // host_eh_scheduled steady while they are tested.
        if (shost->host_failed || shost->host_eh_scheduled)
            scsi_eh_wakeup(shost, busy);
        spin_unlock_irqrestore(shost->host_lock, flags);
    }
    rcu_read_unlock();
}

// Gives back all that admission took: the host's in-flight mark, the target's count and the
// device's budget token. It must run once per admission. Setting the token to -1 guards the budget
// bit against a second release, but target_busy has no such guard.
void scsi_device_unbusy(scsi_device *sdev, scsi_cmnd *cmd)
{
    scsi_host *shost = sdev->host;
    scsi_target *starget = scsi_target_of(sdev);
    scsi_dec_host_busy(shost, cmd);
    if (starget->can_queue > 0)
        atomic_dec(&starget->target_busy);
    if (sdev->budget_map.map && cmd->budget_token >= 0)
        sbitmap_clear_bit(&sdev->budget_map, unsigned(cmd->budget_token));
    cmd->budget_token = -1;
}

// ---- restarting queues ----

void scsi_kick_sdev_queue(scsi_device *sdev, void *data)
{
    // Callback for a walk over a target's devices; `data` is the device to leave out, because its
    // queue has just been run by the caller.
    if (sdev != data)
        blk_mq_run_hw_queues(sdev->request_queue, true);
}

// Runs the queue of one device of a single-LUN target, then the other devices of the target
// when none took it meanwhile.
static void scsi_single_lun_run(scsi_device *current_sdev)
{
    scsi_host *shost = current_sdev->host;
    scsi_target *starget = scsi_target_of(current_sdev);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    // With the user cleared, whichever device first passes scsi_target_queue_ready() claims the
    // target. Running the current device's queue before the others gives it the first chance to go
    // on.
    starget->starget_sdev_user = nullptr;
    spin_unlock_irqrestore(shost->host_lock, flags);

    blk_mq_run_hw_queues(current_sdev->request_queue, shost->queuecommand_may_block);

    spin_lock_irqsave(shost->host_lock, flags);
    bool taken = starget->starget_sdev_user != nullptr;
    spin_unlock_irqrestore(shost->host_lock, flags);
    if (!taken)
        __starget_for_each_device(starget, current_sdev, scsi_kick_sdev_queue);
}

static bool scsi_target_is_busy(scsi_target *starget)
{
    // A can_queue of 0 means the target has no limit. Its blocked count is then ignored too, as in
    // scsi_target_queue_ready(), which returns before it looks at the count.
    if (starget->can_queue > 0) {
        if (atomic_read(&starget->target_busy) >= int(starget->can_queue))
            return true;
        if (atomic_read(&starget->target_blocked) > 0)
            return true;
    }
    return false;
}

static bool scsi_host_is_busy(scsi_host *shost)
{
    return atomic_read(&shost->host_blocked) > 0 || shost->host_self_blocked;
}

static void scsi_starved_list_run(scsi_host *shost)
{
    LIST_HEAD(starved_list);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    // The devices are moved to a private list first. One that starves again while its queue runs
    // is added to the host's list, not to this one, so the loop ends after one pass.
    list_splice_init(&shost->starved_list, &starved_list);
    while (!list_empty(&starved_list)) {
        if (scsi_host_is_busy(shost))
            break;
        scsi_device *sdev = list_entry(starved_list.next, &scsi_device::starved_entry);
        list_del_init(&sdev->starved_entry);
        // The device goes back to the host's list to wait for its own target, while devices on
        // other targets still get their turn.
        if (scsi_target_is_busy(scsi_target_of(sdev))) {
            list_move_tail(&sdev->starved_entry, &shost->starved_list);
            continue;
        }
        // The queue may be going away: hold it while it runs.
        request_queue *slq = sdev->request_queue;
        if (!blk_get_queue(slq))
            continue;
        // Running the queue may call scsi_queue_rq() on this very thread, and its admission checks
        // take host_lock themselves, so the lock cannot be held across the call.
        spin_unlock_irqrestore(shost->host_lock, flags);
        blk_mq_run_hw_queues(slq, false);
        blk_put_queue(slq);
        spin_lock_irqsave(shost->host_lock, flags);
    }
    // When the host became busy halfway, the devices not yet served return to the front of the
    // list, ahead of those that starved during this pass, and so keep their turn.
    list_splice(&starved_list, &shost->starved_list);
    spin_unlock_irqrestore(shost->host_lock, flags);
}

static void scsi_run_queue(request_queue *q)
{
    // One completion can free room at three levels, so three kinds of waiter are served: other
    // devices of a single-LUN target, devices starved by target or host, and this queue's own
    // requeued commands, including those that recovery left without a kick.
    scsi_device *sdev = static_cast<scsi_device *>(q->queuedata);
    if (scsi_target_of(sdev)->single_lun)
        scsi_single_lun_run(sdev);
    if (!list_empty(&sdev->host->starved_list))
        scsi_starved_list_run(sdev->host);
    blk_mq_kick_requeue_list(q);
}

void scsi_requeue_run_queue(work_item *work)
{
    scsi_device *sdev = container_of(work, scsi_device, requeue_work);
    scsi_run_queue(sdev->request_queue);
}

void scsi_run_host_queues(scsi_host *shost)
{
    scsi_device *sdev;
    shost_for_each_device(sdev, shost) scsi_run_queue(sdev->request_queue);
}

void scsi_run_queue_async(scsi_device *sdev)
{
    // scsi_queue_rq() turns ordinary commands away during recovery, so running the queue now would
    // gain nothing.
    if (scsi_host_in_recovery(sdev->host))
        return;
    if (scsi_target_of(sdev)->single_lun || !list_empty(&sdev->host->starved_list)) {
        // Serving other devices means taking host_lock and running their queues, which is too much
        // for a completion path, so it is left to scsi_requeue_run_queue() on a worker.
        kblockd_schedule_work(&sdev->requeue_work);
    } else {
        // A submitter that failed to get a budget left restarts behind: run the queue for it.
        int old = atomic_read(&sdev->restarts);
        // The exchange works only if the count has not moved. With old = 2, a submitter that
        // raises it to 3 meanwhile leaves it non-zero for a later completion, and another
        // completion that already took it to 0 runs the queue itself.
        if (old && atomic_cmpxchg(&sdev->restarts, old, 0) == old)
            blk_mq_run_hw_queues(sdev->request_queue, true);
    }
}

// ---- completion ----

bool scsi_status_is_good(int status)
{
    // Negative values are errnos from scsi_execute_cmd(), for commands that gave no status at all.
    if (status < 0)
        return false;
    if (host_byte(status) == DID_NO_CONNECT)
        return false;
    // The mask also removes the host byte, so DID_ERROR << 16 with a zero status passes as good
    // here. Only DID_NO_CONNECT is tested above; callers that care about other transport errors
    // must look at the host byte themselves, as scsi_result_to_blk_status() does.
    status &= 0xfe;
    return status == SAM_STAT_GOOD || status == SAM_STAT_CONDITION_MET || status == SAM_STAT_INTERMEDIATE ||
           status == SAM_STAT_INTERMEDIATE_CONDITION_MET || status == SAM_STAT_COMMAND_TERMINATED;
}

blk_status_t scsi_result_to_blk_status(int result)
{
    // A verdict in the mid layer's own byte is more exact than host byte or status, so it wins.
    // Only when that byte has no match do the host byte and then the status count.
    switch (scsi_ml_byte(result)) {
    case SCSIML_STAT_OK: break;
    case SCSIML_STAT_RESV_CONFLICT: return BLK_STS_RESV_CONFLICT;
    case SCSIML_STAT_NOSPC: return BLK_STS_NOSPC;
    case SCSIML_STAT_MED_ERROR: return BLK_STS_MEDIUM;
    case SCSIML_STAT_TGT_FAILURE: return BLK_STS_TARGET;
    case SCSIML_STAT_DL_TIMEOUT: return BLK_STS_DURATION_LIMIT;
    }
    switch (host_byte(result)) {
    case DID_OK:
        if (scsi_status_is_good(result))
            return BLK_STS_OK;
        return BLK_STS_IOERR;
    case DID_TRANSPORT_FAILFAST:
    case DID_TRANSPORT_MARGINAL: return BLK_STS_TRANSPORT;
    default: return BLK_STS_IOERR;
    }
}

bool scsi_noretry_cmd(scsi_cmnd *scmd)
{
    // True means the command is to be failed now. The host byte is judged first, each kind of
    // error against its own fail-fast flag; for results that get past the switch, only CHECK
    // CONDITION can still forbid a retry.
    request *req = scsi_cmd_to_rq(scmd);
    switch (host_byte(scmd->result)) {
    case DID_OK: break;
    case DID_TIME_OUT: goto check_type;
    case DID_BUS_BUSY: return req->cmd_flags & REQ_FAILFAST_TRANSPORT;
    case DID_PARITY: return req->cmd_flags & REQ_FAILFAST_DEV;
    case DID_ERROR:
        if (get_status_byte(scmd) == SAM_STAT_RESERVATION_CONFLICT)
            return false;
        fallthrough;
    case DID_SOFT_ERROR: return req->cmd_flags & REQ_FAILFAST_DRIVER;
    default: break;
    }
    // The time allowed to the command has run out by definition, so another try could not meet its
    // limit.
    if (scsi_ml_byte(scmd->result) == SCSIML_STAT_DL_TIMEOUT)
        return true;
    if (!(scmd->result >= 0 && (scmd->result & 0xfe) == SAM_STAT_CHECK_CONDITION))
        return false;
check_type:
    // Unless the request asked to fail fast, failed commands are retried.
    return (req->cmd_flags & REQ_FAILFAST_DEV) || blk_rq_is_passthrough(req);
}

bool scsi_eh_should_retry_cmd(scsi_cmnd *cmd)
{
    scsi_host *shost = cmd->device->host;
    return shost->hostt->eh_should_retry_cmd ? shost->hostt->eh_should_retry_cmd(cmd) : true;
}

bool scsi_cmd_runtime_exceeced(scsi_cmnd *cmd)
{
    request *req = scsi_cmd_to_rq(cmd);
    // An allowance of -1 means there is no time limit.
    if (cmd->allowed == -1)
        return false;
    // The limit covers the first try and every retry together, counted from jiffies_at_alloc, so
    // waiting in queues counts too. With allowed = 5 and a timeout of 30 seconds the command may
    // take (5 + 1) * 30 = 180 seconds in all.
    unsigned long wait_for = (unsigned long)(cmd->allowed + 1) * req->timeout;
    if (time_before(cmd->jiffies_at_alloc + wait_for, jiffies)) {
        scmd_printk(KERN_ERR, cmd, "timing out command, waited %lus\n", wait_for / HZ);
        return true;
    }
    return false;
}

void scsi_free_sgtables(scsi_cmnd *cmd)
{
    // built_nents is non-zero only after a table was allocated. The memset below resets it, so a
    // second call frees nothing twice. It also clears the list pointer, which scsi_prepare_cmd()
    // must set again before the command is reused.
    if (cmd->sdb.table.built_nents)
        sg_free_table_chained(&cmd->sdb.table, SCSI_INLINE_SG_CNT);
    memset(&cmd->sdb.table, 0, sizeof cmd->sdb.table);
}

void scsi_mq_uninit_cmd(scsi_cmnd *cmd)
{
    scsi_free_sgtables(cmd);
    if (!blk_rq_is_passthrough(scsi_cmd_to_rq(cmd))) {
        scsi_driver *drv = scsi_cmd_to_driver(cmd);
        if (drv && drv->uninit_command)
            drv->uninit_command(cmd);
    }
}

bool scsi_end_request(request *req, blk_status_t error, unsigned bytes)
{
    // Returns true when part of the request is still open after `bytes`. Nothing has been released
    // then, and the caller must requeue or fail the rest: 4096 good bytes of an 8192-byte request
    // leave 4096 to deal with. After false the request is gone and must not be touched.
    scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(req);
    scsi_device *sdev = cmd->device;
    request_queue *q = sdev->request_queue;

    if (blk_update_request(req, error, bytes))
        return true;
    if (q->limits.features & BLK_FEAT_ADD_RANDOM && q->disk)
        add_disk_randomness(q->disk);
    WARN_ON_ONCE(!blk_rq_is_passthrough(req) && !(cmd->flags & SCMD_INITIALIZED));
    // The command's memory serves the next request with the same tag. SCMD_INITIALIZED has to go,
    // or scsi_init_command() would leave that request with the old start time and retry count.
    cmd->flags = 0;
    scsi_mq_uninit_cmd(cmd);

    // The queue stays while the request ends and its successors are started.
    percpu_ref_get(&q->q_usage_counter);
    // From here on the request may already belong to someone else, which is why queue and device
    // were read from the command at the top.
    __blk_mq_end_request(req, error);
    scsi_run_queue_async(sdev);
    percpu_ref_put(&q->q_usage_counter);
    return false;
}

void scsi_mq_requeue_cmd(scsi_cmnd *cmd, unsigned long msecs)
{
    request *rq = scsi_cmd_to_rq(cmd);
    if (WARN_ON_ONCE(!(rq->rq_flags & RQF_DONTPREP)))
        return;
    // Without this flag scsi_queue_rq() prepares the command from the start. That is needed when
    // the CDB must change, because part of the data is done or the device wants another command
    // form.
    rq->rq_flags &= ~RQF_DONTPREP;
    scsi_mq_uninit_cmd(cmd);
    blk_mq_requeue_request(rq, false);
    // The request was requeued without a kick, so the delay takes effect here: 0 runs the list
    // soon, 1000 leaves the device a second. During recovery it waits for a later
    // scsi_run_queue().
    if (!scsi_host_in_recovery(cmd->device->host))
        blk_mq_delay_kick_requeue_list(rq->q, msecs);
}

// The bytes of a failed request that carry its fail-fast bits.
static unsigned scsi_rq_err_bytes(const request *rq)
{
    blk_opf_t ff = rq->cmd_flags & REQ_FAILFAST_MASK;
    // Without mixed merging all bios share the same fail-fast bits and the whole request fails as
    // one.
    if (!(rq->rq_flags & RQF_MIXED_MERGE))
        return blk_rq_bytes(rq);
    unsigned bytes = 0;
    for (struct bio *b = rq->bio; b; b = b->next) {
        // Counting stops at the first bio that did not ask for all the fail-fast bits of the
        // request. For two 4096-byte bios of which only the first did, 4096 bytes fail and the
        // second is requeued for a try of its own.
        if ((b->opf & ff) != ff)
            break;
        bytes += b->iter.size;
    }
    return bytes;
}

bool scsi_command_normalize_sense(scsi_cmnd *cmd, scsi_sense_hdr *sshdr)
{
    return scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, sshdr);
}

static void scsi_io_completion_action(scsi_cmnd *cmd, int result)
{
    request *req = scsi_cmd_to_rq(cmd);
    enum { ACTION_FAIL, ACTION_REPREP, ACTION_DELAYED_REPREP, ACTION_RETRY, ACTION_DELAYED_RETRY } action;
    scsi_sense_hdr sshdr;
    // Deferred sense reports an error of some earlier command, so it must not decide what happens
    // to this one; such a command goes to the plain failure branch.
    bool sense_current = true;
    bool sense_valid = scsi_command_normalize_sense(cmd, &sshdr);
    if (sense_valid)
        sense_current = !scsi_sense_is_deferred(&sshdr);
    blk_status_t blk_stat = scsi_result_to_blk_status(result);

    // The command was lost to a reset and not refused by the device, so it is sent again as it
    // stands.
    if (host_byte(result) == DID_RESET) {
        action = ACTION_RETRY;
    } else if (sense_valid && sense_current) {
        switch (sshdr.sense_key) {
        case UNIT_ATTENTION:
            // On a removable device the medium may have been exchanged, and repeating the command
            // could read or write the wrong one. On a fixed device the attention is just a notice,
            // and the command can be repeated.
            if (cmd->device->removable) {
                cmd->device->changed = 1;
                action = ACTION_FAIL;
            } else {
                action = ACTION_RETRY;
            }
            break;
        case ILLEGAL_REQUEST:
            if (cmd->device->use_10_for_rw && sshdr.asc == 0x20 && sshdr.ascq == 0x00 &&
                (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10)) {
                // The device takes only 6-byte reads and writes.
                cmd->device->use_10_for_rw = 0;
                // The prepared CDB is a 10-byte one, so a plain retry would send the same rejected
                // opcode. Preparing again lets the upper driver build the command with
                // use_10_for_rw now off.
                action = ACTION_REPREP;
            } else if (sshdr.asc == 0x10) {
                action = ACTION_FAIL;
                blk_stat = BLK_STS_PROTECTION;
            } else if (sshdr.asc == 0x20 || sshdr.asc == 0x24) {
                action = ACTION_FAIL;
                blk_stat = BLK_STS_TARGET;
            } else {
                action = ACTION_FAIL;
            }
            break;
        case ABORTED_COMMAND:
            action = ACTION_FAIL;
            if (sshdr.asc == 0x10)
                blk_stat = BLK_STS_PROTECTION;
            break;
        case NOT_READY:
            // Additional code 0x04 says the unit is not ready, and the qualifier decides whether
            // waiting may help. The listed states are expected to pass, so the command is retried
            // later; 0x0a waits a second and is prepared again; the rest fail at once.
            if (sshdr.asc == 0x04) {
                switch (sshdr.ascq) {
                case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x11: case 0x14:
                case 0x1a: case 0x1b: case 0x1d: action = ACTION_DELAYED_RETRY; break;
                case 0x0a: action = ACTION_DELAYED_REPREP; break;
                default: action = ACTION_FAIL; break;
                }
            } else {
                action = ACTION_FAIL;
            }
            break;
        case DATA_PROTECT:
            action = ACTION_FAIL;
            if ((sshdr.asc == 0x0c && sshdr.ascq == 0x12) || (sshdr.asc == 0x55 && (sshdr.ascq == 0x0e || sshdr.ascq == 0x0f)))
                blk_stat = BLK_STS_ZONE_OPEN_RESOURCE;
            break;
        default: action = ACTION_FAIL; break;
        }
    } else {
        action = ACTION_FAIL;
    }

    // The sense may ask for endless repetition, for instance from a unit that never becomes ready.
    // The total time limit turns every kind of retry into a failure.
    if (action != ACTION_FAIL && scsi_cmd_runtime_exceeced(cmd))
        action = ACTION_FAIL;

    switch (action) {
    case ACTION_FAIL:
        if (!(req->rq_flags & RQF_QUIET)) {
            // At most ten reports in five seconds, shared by all devices, so that a dead disk does
            // not flood the log.
            static DEFINE_RATELIMIT_STATE(_rs, 5 * HZ, 10);
            if (__ratelimit(&_rs)) {
                scsi_print_result(cmd, nullptr, FAILED);
                if (sense_valid && sense_current)
                    scsi_print_sense(cmd);
                scsi_print_command(cmd);
            }
        }
        // Only the bytes that carry the fail-fast bits are failed. If some are left, control falls
        // through, and the remainder is prepared as a new, shorter command.
        if (!scsi_end_request(req, blk_stat, scsi_rq_err_bytes(req)))
            return;
        fallthrough;
    case ACTION_REPREP: scsi_mq_requeue_cmd(cmd, 0); break;
    case ACTION_DELAYED_REPREP: scsi_mq_requeue_cmd(cmd, 1000); break;
    // The counts were released in scsi_finish_command(), hence false in both calls. Either reason
    // sets the device's blocked count, and that holds the repeated command back while the count
    // runs down.
    case ACTION_RETRY: __scsi_queue_insert(cmd, SCSI_MLQUEUE_EH_RETRY, false); break;
    case ACTION_DELAYED_RETRY: __scsi_queue_insert(cmd, SCSI_MLQUEUE_DEVICE_BUSY, false); break;
    }
}

static int scsi_io_completion_nz_result(scsi_cmnd *cmd, int result, blk_status_t *blk_statp)
{
    // Sorts out a non-zero result before any bytes are ended. It returns 0 when the result turns
    // out to be a success after all, and sets the block status for passthrough and for requests
    // without data. Errors of ordinary reads and writes keep BLK_STS_OK here, because their good
    // bytes must be ended as successful first.
    request *req = scsi_cmd_to_rq(cmd);
    scsi_sense_hdr sshdr;
    bool sense_current = true;
    bool sense_valid = scsi_command_normalize_sense(cmd, &sshdr);
    if (sense_valid)
        sense_current = !scsi_sense_is_deferred(&sshdr);
    if (blk_rq_is_passthrough(req)) {
        if (sense_valid) {
            // Byte 7 of the sense data counts the bytes that follow the first eight: a value of 10
            // gives 18 bytes in all. The length comes from the device, so it is capped at the size
            // of the buffer.
            unsigned len = 8u + cmd->sense_buffer[7];
            cmd->sense_len = len < SCSI_SENSE_BUFFERSIZE ? len : SCSI_SENSE_BUFFERSIZE;
        }
        // With deferred sense the error belongs to an earlier command, and this one is reported as
        // done.
        if (sense_current)
            *blk_statp = scsi_result_to_blk_status(result);
    } else if (blk_rq_bytes(req) == 0 && sense_current) {
        // A flush has no bytes to fail: its status is the result's.
        *blk_statp = scsi_result_to_blk_status(result);
    }
    // The device succeeded after its own recovery, so the data is good. Clearing both the result
    // and the block status keeps the command from being retried or failed.
    if (sense_valid && sshdr.sense_key == RECOVERED_ERROR) {
        bool do_print = !(sshdr.asc == 0x0 && sshdr.ascq == 0x1d) && !(req->rq_flags & RQF_QUIET);
        if (do_print)
            scsi_print_sense(cmd);
        result = 0;
        *blk_statp = BLK_STS_OK;
    }
    // Some good statuses, such as CONDITION MET, are not zero and would otherwise be taken for
    // errors.
    if (status_byte(result) && scsi_status_is_good(result)) {
        result = 0;
        *blk_statp = BLK_STS_OK;
    }
    return result;
}

void scsi_io_completion(scsi_cmnd *cmd, unsigned good_bytes)
{
    // First the good bytes are ended, which finishes nearly every command. What is left goes one
    // of three ways: failed whole if it may not be retried, prepared again if there was no error,
    // or judged by its sense data.
    int result = cmd->result;
    request *req = scsi_cmd_to_rq(cmd);
    blk_status_t blk_stat = BLK_STS_OK;

    if (unlikely(result))
        result = scsi_io_completion_nz_result(cmd, result, &blk_stat);
    // A request without data and with an error skips this step: ending zero bytes would complete
    // it at once and take away its chance of a retry.
    if (likely(blk_rq_bytes(req) > 0 || blk_stat == BLK_STS_OK)) {
        if (likely(!scsi_end_request(req, blk_stat, good_bytes)))
            return; // no bytes remaining
    }
    if (unlikely(blk_stat && scsi_noretry_cmd(cmd))) {
        if (scsi_end_request(req, blk_stat, blk_rq_bytes(req)))
            WARN_ONCE(true, "Bytes remaining after failed, no-retry command");
        return;
    }
    if (likely(result == 0))
        scsi_mq_requeue_cmd(cmd, 0); // a partial transfer: the rest is prepared again
    else
        scsi_io_completion_action(cmd, result);
}

void scsi_finish_command(scsi_cmnd *cmd)
{
    scsi_device *sdev = cmd->device;
    scsi_target *starget = scsi_target_of(sdev);
    scsi_host *shost = sdev->host;

    // Counts and budget go back before the request is ended, so that the queue run started by
    // scsi_end_request() finds room. It is also why later requeues from the completion path must
    // not release them again.
    scsi_device_unbusy(sdev, cmd);
    // A command finished: the levels that refused it are usable again.
    if (atomic_read(&shost->host_blocked))
        atomic_set(&shost->host_blocked, 0);
    if (atomic_read(&starget->target_blocked))
        atomic_set(&starget->target_blocked, 0);
    if (atomic_read(&sdev->device_blocked))
        atomic_set(&sdev->device_blocked, 0);

    // Passthrough counts its whole buffer as transferred, and the submitter reads the residual
    // itself. For block I/O the upper driver may lower the number; only if it left it alone is the
    // residual taken off: 4096 with a residual of 512 gives 3584 good bytes.
    unsigned good_bytes = scsi_bufflen(cmd);
    if (!blk_rq_is_passthrough(scsi_cmd_to_rq(cmd))) {
        unsigned old_good_bytes = good_bytes;
        scsi_driver *drv = scsi_cmd_to_driver(cmd);
        if (drv && drv->done)
            good_bytes = unsigned(drv->done(cmd));
        // Some transports report only a residual; one larger than the transfer counts as all.
        if (good_bytes == old_good_bytes)
            good_bytes = scsi_get_resid(cmd) < good_bytes ? good_bytes - scsi_get_resid(cmd) : 0;
    }
    scsi_io_completion(cmd, good_bytes);
}

void scsi_complete(request *rq)
{
    scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
    if (scsi_is_reserved_rq(rq)) {
        // Reserved commands are the mid layer's own: no disposition, no retry.
        WARN_ON_ONCE(!blk_rq_is_passthrough(rq));
        scsi_mq_uninit_cmd(cmd);
        __blk_mq_end_request(rq, scsi_result_to_blk_status(cmd->result));
        return;
    }
    INIT_LIST_HEAD(&cmd->eh_entry);
    atomic_inc(&cmd->device->iodone_cnt);
    if (cmd->result)
        atomic_inc(&cmd->device->ioerr_cnt);

    // The disposition chooses between finishing, two kinds of requeue and the error handler. Past
    // the total time limit the command is finished with the result it has, and
    // scsi_io_completion() then decides on the failure.
    int disposition = scsi_decide_disposition(cmd);
    if (disposition != SUCCESS && scsi_cmd_runtime_exceeced(cmd))
        disposition = SUCCESS;
    switch (disposition) {
    case SUCCESS: scsi_finish_command(cmd); break;
    case NEEDS_RETRY: scsi_queue_insert(cmd, SCSI_MLQUEUE_EH_RETRY); break;
    case ADD_TO_MLQUEUE: scsi_queue_insert(cmd, SCSI_MLQUEUE_DEVICE_BUSY); break;
    // Anything else goes to the error handler. The command is not unbusied on this path.
    default: scsi_eh_scmd_add(cmd); break;
    }
}

static void scsi_done_internal(scsi_cmnd *cmd, bool complete_directly)
{
    request *req = scsi_cmd_to_rq(cmd);
    // Commands sent by the error handler wake the handler and skip normal completion, and for
    // those of the reset ioctl nothing more is to be done here.
    switch (cmd->submitter) {
    case SUBMITTED_BY_BLOCK_LAYER: break;
    case SUBMITTED_BY_SCSI_ERROR_HANDLER: scsi_eh_done(cmd); return;
    case SUBMITTED_BY_SCSI_RESET_IOCTL: return;
    }
    // The time-out path or an earlier completion owns a command that is complete already.
    if (unlikely(!scsi_claim_completion(cmd)))
        return;
    if (complete_directly) {
        // blk_mq_complete_request() would have set this state and perhaps moved the work to
        // another CPU. The direct form stays in the caller's context and has to set the state
        // itself.
        WRITE_ONCE(req->state, u32(MQ_RQ_COMPLETE));
        scsi_complete(req);
    } else {
        blk_mq_complete_request(req);
    }
}

void scsi_done(scsi_cmnd *cmd) { scsi_done_internal(cmd, false); }
void scsi_done_direct(scsi_cmnd *cmd) { scsi_done_internal(cmd, true); }

// ---- submission ----

blk_status_t scsi_alloc_sgtables(scsi_cmnd *cmd)
{
    scsi_device *sdev = cmd->device;
    request *rq = scsi_cmd_to_rq(cmd);
    // A special payload is a single vector that replaces the bios, so it needs one entry whatever
    // the segment count says.
    unsigned nr_segs = rq->rq_flags & RQF_SPECIAL_PAYLOAD ? 1u : rq->nr_phys_segments;
    if (WARN_ON_ONCE(!nr_segs))
        return BLK_STS_IOERR;

    // Some devices send more data than a passthrough read asked for. The surplus goes into the
    // device's drain buffer, which needs one more entry, counted before the table is allocated.
    bool need_drain = false;
    if (blk_rq_is_passthrough(rq) && !op_is_write(req_op(rq)) && sdev->dma_drain_len &&
        sdev->host->hostt->dma_need_drain && sdev->host->hostt->dma_need_drain(rq)) {
        need_drain = true;
        nr_segs++;
    }
    if (unlikely(sg_alloc_table_chained(&cmd->sdb.table, int(nr_segs), cmd->sdb.table.sgl, SCSI_INLINE_SG_CNT)))
        return BLK_STS_RESOURCE;

    scatterlist *last_sg = nullptr;
    int count = __blk_rq_map_sg(rq, cmd->sdb.table.sgl, &last_sg);
    if (blk_rq_bytes(rq) & rq->q->limits.dma_pad_mask) {
        // Rounds the transfer up to the pad boundary by lengthening the last entry. With a mask of
        // 3 and 510 bytes: (3 & ~510) + 1 = 2, giving 512.
        unsigned pad_len = (rq->q->limits.dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
        last_sg->length += pad_len;
        cmd->extra_len += pad_len;
    }
    if (need_drain) {
        // The mapping ended the list at the last data entry. The end mark has to come off before
        // sg_next() can reach the spare entry, and is then set again behind the drain buffer.
        sg_unmark_end(last_sg);
        last_sg = sg_next(last_sg);
        sg_set_buf(last_sg, sdev->dma_drain_buf, unsigned(sdev->dma_drain_len));
        sg_mark_end(last_sg);
        cmd->extra_len += unsigned(sdev->dma_drain_len);
        count++;
    }
    BUG_ON(unsigned(count) > cmd->sdb.table.nents);
    // Mapping may merge neighbouring segments, so the list can be shorter than what was allocated.
    // Host drivers must see the entries really filled.
    cmd->sdb.table.nents = unsigned(count);
    // The length is that of the data alone; padding and drain are kept apart in extra_len.
    cmd->sdb.length = rq->rq_flags & RQF_SPECIAL_PAYLOAD ? rq->special_vec.bv_len : blk_rq_bytes(rq);
    return BLK_STS_OK;
}

static blk_status_t scsi_setup_scsi_cmnd(scsi_device *sdev, request *req)
{
    scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(req);
    if (req->bio) {
        blk_status_t ret = scsi_alloc_sgtables(cmd);
        if (unlikely(ret != BLK_STS_OK))
            return ret;
    } else {
        BUG_ON(blk_rq_bytes(req));
        memset(&cmd->sdb, 0, sizeof cmd->sdb);
    }
    cmd->transfersize = blk_rq_bytes(req);
    return BLK_STS_OK;
}

static void scsi_init_command(scsi_device *dev, scsi_cmnd *cmd)
{
    request *rq = scsi_cmd_to_rq(cmd);
    // Passthrough requests were initialised when they were allocated, and their submitter has
    // filled in the CDB since, so doing it again would wipe the command. For block I/O the flag
    // keeps start time and retry count intact when the command is prepared a second time.
    if (!blk_rq_is_passthrough(rq) && !(cmd->flags & SCMD_INITIALIZED)) {
        cmd->flags |= SCMD_INITIALIZED;
        scsi_initialize_rq(rq);
    }
    cmd->device = dev;
    INIT_LIST_HEAD(&cmd->eh_entry);
    INIT_DELAYED_WORK(&cmd->abort_work, scmd_eh_abort_handler);
}

static blk_status_t scsi_prepare_cmd(request *req)
{
    scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(req);
    scsi_device *sdev = static_cast<scsi_device *>(req->q->queuedata);
    scsi_host *shost = sdev->host;
    // scsi_host_queue_ready() marks the command in flight before it is prepared. The mark is saved
    // because cmd->state is zeroed below; without it the host's count would miss a running
    // command.
    bool in_flight = test_bit(SCMD_STATE_INFLIGHT, &cmd->state);

    scsi_init_command(sdev, cmd);
    cmd->eh_eflags = 0;
    cmd->prot_type = 0;
    cmd->prot_flags = 0;
    cmd->prot_op = 0;
    cmd->submitter = 0;
    memset(&cmd->sdb, 0, sizeof cmd->sdb);
    cmd->underflow = 0;
    cmd->transfersize = 0;
    cmd->host_scribble = nullptr;
    cmd->result = 0;
    cmd->extra_len = 0;
    cmd->state = 0;
    if (in_flight)
        __set_bit(SCMD_STATE_INFLIGHT, &cmd->state);
    if (!blk_rq_bytes(req))
        cmd->sc_data_direction = DIR_NONE;
    else
        cmd->sc_data_direction = op_is_write(req_op(req)) ? DIR_TO_DEVICE : DIR_FROM_DEVICE;
    // Points at the inline entries, which sg_alloc_table_chained() takes as its first chunk, so
    // that a transfer of one or two segments needs no further allocation.
    cmd->sdb.table.sgl = scsi_inline_sg(cmd, shost);
    cmd->prot_sdb = nullptr;

    // Leaves before the CDB is cleared: for passthrough it is the submitter's command. Block I/O
    // goes on and has its CDB built by the upper driver.
    if (blk_rq_is_passthrough(req))
        return scsi_setup_scsi_cmnd(sdev, req);

    // No device handler attaches in this system.
    cmd->allowed = 0;
    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    scsi_driver *drv = scsi_cmd_to_driver(cmd);
    if (!drv || !drv->init_command)
        return BLK_STS_IOERR; // block I/O needs an upper driver to build its CDB
    return drv->init_command(cmd);
}

static blk_status_t scsi_device_state_check(scsi_device *sdev, request *req)
{
    // Called for devices that are not in the running state. BLK_STS_RESOURCE means the command may
    // come back later, so it serves the states that pass; the error codes end it.
    switch (sdev->sdev_state) {
    case SDEV_CREATED: return BLK_STS_OK;
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE:
        // Said once until the state changes.
        if (!sdev->offline_already) {
            sdev->offline_already = true;
            sdev_printk(KERN_ERR, sdev, "rejecting I/O to offline device\n");
        }
        return BLK_STS_IOERR;
    case SDEV_DEL:
        sdev_printk(KERN_ERR, sdev, "rejecting I/O to dead device\n");
        return BLK_STS_IOERR;
    case SDEV_BLOCK:
    case SDEV_CREATED_BLOCK: return BLK_STS_RESOURCE;
    // A quiesced device takes nothing but power management requests, which are needed to wake it
    // or put it to sleep.
    case SDEV_QUIESCE:
        if (req->rq_flags & RQF_PM)
            return BLK_STS_OK;
        WARN_ON_ONCE(true);
        return BLK_STS_RESOURCE;
    default:
        if (req->rq_flags & RQF_PM)
            return BLK_STS_OK;
        return BLK_STS_OFFLINE;
    }
}

static bool scsi_target_queue_ready(scsi_host *shost, scsi_device *sdev)
{
    // On true the target's count has been raised, if it has a limit, and the caller must lower it
    // again on any later refusal. On false nothing is held.
    scsi_target *starget = scsi_target_of(sdev);
    unsigned long flags;
    if (starget->single_lun) {
        spin_lock_irqsave(shost->host_lock, flags);
        if (starget->starget_sdev_user && starget->starget_sdev_user != sdev) {
            spin_unlock_irqrestore(shost->host_lock, flags);
            return false;
        }
        // The claim stays until scsi_single_lun_run() clears it after a completion, so commands of
        // the target's other devices are refused until then.
        starget->starget_sdev_user = sdev;
        spin_unlock_irqrestore(shost->host_lock, flags);
    }
    if (starget->can_queue <= 0)
        return true;

    // Counting first and testing afterwards closes the gap between two submitters. With can_queue
    // = 2, three at once see 0, 1 and 2; the third is refused and takes its count back.
    int busy = atomic_inc_return(&starget->target_busy) - 1;
    if (atomic_read(&starget->target_blocked) > 0) {
        if (busy)
            goto starved;
        // Counted down only while the target is idle.
        if (atomic_dec_return(&starget->target_blocked) > 0)
            goto out_dec;
    }
    if (busy >= int(starget->can_queue))
        goto starved;
    return true;

starved:
    // Being on the starved list is what gets this device's queue run again when some other
    // device's command finishes.
    spin_lock_irqsave(shost->host_lock, flags);
    list_move_tail(&sdev->starved_entry, &shost->starved_list);
    spin_unlock_irqrestore(shost->host_lock, flags);
out_dec:
    atomic_dec(&starget->target_busy);
    return false;
}

static bool scsi_host_queue_ready(request_queue *q, scsi_host *shost, scsi_device *sdev, scsi_cmnd *cmd)
{
    unsigned long flags;
    // The host has no counter to raise here: the command counts as busy through its in-flight
    // mark, set once all tests have passed. A blocked host is counted down only while it is idle.
    if (atomic_read(&shost->host_blocked) > 0) {
        if (scsi_host_busy(shost) > 0)
            goto starved;
        if (atomic_dec_return(&shost->host_blocked) > 0)
            goto out_dec;
    }
    if (shost->host_self_blocked)
        goto starved;
    // Looked at without the lock first, as most devices are not starved. It is tested again under
    // the lock because scsi_starved_list_run() may have taken the device off meanwhile.
    if (!list_empty(&sdev->starved_entry)) {
        spin_lock_irqsave(shost->host_lock, flags);
        if (!list_empty(&sdev->starved_entry))
            list_del_init(&sdev->starved_entry);
        spin_unlock_irqrestore(shost->host_lock, flags);
    }
    __set_bit(SCMD_STATE_INFLIGHT, &cmd->state);
    return true;

starved:
    spin_lock_irqsave(shost->host_lock, flags);
    // A device already waiting keeps its place in the list.
    if (list_empty(&sdev->starved_entry))
        list_add_tail(&sdev->starved_entry, &shost->starved_list);
    spin_unlock_irqrestore(shost->host_lock, flags);
out_dec:
    // This function cleans up for the host level itself, so the caller goes on with the target's
    // count. During recovery the call also gives the error handler its wake-up.
    scsi_dec_host_busy(shost, cmd);
    return false;
}

static int scsi_dispatch_cmd(scsi_cmnd *cmd)
{
    scsi_host *host = cmd->device->host;
    // Returns 0 when the host driver has taken the command or it was completed here with an error,
    // otherwise the level that was busy. The count is taken back on a refusal, so one command
    // tried several times counts once.
    atomic_inc(&cmd->device->iorequest_cnt);

    if (unlikely(cmd->device->sdev_state == SDEV_DEL)) {
        cmd->result = DID_NO_CONNECT << 16;
        goto done;
    }
    if (unlikely(scsi_device_blocked(cmd->device))) {
        atomic_dec(&cmd->device->iorequest_cnt);
        return SCSI_MLQUEUE_DEVICE_BUSY;
    }
    // Puts the LUN in the top three bits of byte 1 and keeps the low five: LUN 2 gives 2 << 5 =
    // 0x40.
    if (cmd->device->lun_in_cdb)
        cmd->cmnd[1] = u8((cmd->cmnd[1] & 0x1f) | ((cmd->device->lun << 5) & 0xe0));
    if (cmd->cmd_len > cmd->device->host->max_cmd_len) {
        cmd->result = DID_ABORT << 16;
        goto done;
    }
    if (unlikely(host->shost_state == SHOST_DEL)) {
        cmd->result = DID_NO_CONNECT << 16;
        goto done;
    }
    {
        // Once the host driver accepts the command, it may complete on another CPU before this
        // call returns. On success neither this function nor scsi_queue_rq() touches it again.
        int rtn = host->hostt->queuecommand(host, cmd);
        if (rtn) {
            atomic_dec(&cmd->device->iorequest_cnt);
            // Any other refusal counts as the host's.
            if (rtn != SCSI_MLQUEUE_DEVICE_BUSY && rtn != SCSI_MLQUEUE_TARGET_BUSY)
                rtn = SCSI_MLQUEUE_HOST_BUSY;
        }
        return rtn;
    }
// Ends the command through the normal completion path with the result set above. Returning 0 keeps
// the caller from releasing the counts, which completion does.
done:
    scsi_done(cmd);
    return 0;
}

static blk_status_t scsi_queue_rq(blk_mq_hw_ctx *hctx, const blk_mq_queue_data *bd)
{
    request *req = bd->rq;
    request_queue *q = req->q;
    scsi_device *sdev = static_cast<scsi_device *>(q->queuedata);
    scsi_host *shost = sdev->host;
    scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(req);
    blk_status_t ret;

    WARN_ON_ONCE(cmd->budget_token < 0);

    // An ordinary command already holds its budget token and now passes device state, target and
    // host in that order. Reserved commands skip these checks, so they can be sent while the host
    // is blocked or in recovery.
    if (!scsi_is_reserved_rq(req)) {
        if (unlikely(sdev->sdev_state != SDEV_RUNNING)) {
            ret = scsi_device_state_check(sdev, req);
            if (ret != BLK_STS_OK)
                goto out_put_budget;
        }
        ret = BLK_STS_RESOURCE;
        if (!scsi_target_queue_ready(shost, sdev))
            goto out_put_budget;
        if (unlikely(scsi_host_in_recovery(shost))) {
            // The default is BLK_STS_RESOURCE, a later try. A submitter that cannot wait for
            // recovery to end sets this flag and gets an error at once.
            if (cmd->flags & SCMD_FAIL_IF_RECOVERING)
                ret = BLK_STS_OFFLINE;
            goto out_dec_target_busy;
        }
        if (!scsi_host_queue_ready(q, shost, sdev, cmd))
            goto out_dec_target_busy;
    }

    // The driver's area is wiped for each try, unless the driver has an init_cmd_priv hook: what
    // that stored when the request was created must last.
    if (shost->hostt->cmd_size && !shost->hostt->init_cmd_priv)
        memset(scsi_cmd_priv(cmd), 0, shost->hostt->cmd_size);

    if (!(req->rq_flags & RQF_DONTPREP)) {
        ret = scsi_prepare_cmd(req);
        if (ret != BLK_STS_OK)
            goto out_dec_host_busy;
        req->rq_flags |= RQF_DONTPREP;
    } else {
        // A requeued command still carries the mark from its last completion. Left set, it would
        // make scsi_claim_completion() fail, and the next scsi_done() would be ignored. Fresh
        // preparation clears it by zeroing the state.
        clear_bit(SCMD_STATE_COMPLETE, &cmd->state);
    }

    cmd->flags &= SCMD_PRESERVED_FLAGS;
    if (sdev->simple_tags)
        cmd->flags |= SCMD_TAGGED;
    if (bd->last)
        cmd->flags |= SCMD_LAST;
    scsi_set_resid(cmd, 0);
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    cmd->submitter = SUBMITTED_BY_BLOCK_LAYER;
    // Must come before the command is handed over, because the host driver may complete it at once
    // and the timeout has to be running by then.
    blk_mq_start_request(req);

    if (scsi_is_reserved_rq(req)) {
        if (shost->hostt->queue_reserved_command(shost, cmd)) {
            ret = BLK_STS_RESOURCE;
            // A refused reserved command was never counted at target or host, so the clean-up
            // starts further down, at the budget.
            goto out_put_budget;
        }
        return BLK_STS_OK;
    }
    {
        int reason = scsi_dispatch_cmd(cmd);
        if (reason) {
            scsi_set_blocked(cmd, reason);
            ret = BLK_STS_RESOURCE;
            goto out_dec_host_busy;
        }
    }
    return BLK_STS_OK;

// For an ordinary command the labels undo admission in reverse order and fall through, so each
// failure enters at the last level that was taken.
out_dec_host_busy:
    scsi_dec_host_busy(shost, cmd);
out_dec_target_busy:
    if (scsi_target_of(sdev)->can_queue > 0)
        atomic_dec(&scsi_target_of(sdev)->target_busy);
out_put_budget:
    if (sdev->budget_map.map && cmd->budget_token >= 0)
        sbitmap_clear_bit(&sdev->budget_map, unsigned(cmd->budget_token));
    // The budget is returned here on every failure, and -1 records that the command no longer
    // holds a token.
    cmd->budget_token = -1;
    switch (ret) {
    case BLK_STS_OK: break;
    case BLK_STS_RESOURCE:
        if (scsi_device_blocked(sdev))
            ret = BLK_STS_DEV_RESOURCE;
        break;
    case BLK_STS_AGAIN:
        cmd->result = DID_BUS_BUSY << 16;
        if (req->rq_flags & RQF_DONTPREP) {
            req->rq_flags &= ~RQF_DONTPREP;
            scsi_mq_uninit_cmd(cmd);
        }
        break;
    // The block layer will end this request with the error, and it will not pass through
    // scsi_end_request(). So its resources are freed here, and the queue is run for submitters who
    // were waiting for its budget.
    default:
        cmd->result = (scsi_device_online(sdev) ? DID_ERROR : DID_NO_CONNECT) << 16;
        if (req->rq_flags & RQF_DONTPREP) {
            req->rq_flags &= ~RQF_DONTPREP;
            scsi_mq_uninit_cmd(cmd);
        }
        scsi_run_queue_async(sdev);
        break;
    }
    return ret;
}

// ---- budget ----

static int scsi_mq_get_budget(request_queue *q)
{
    scsi_device *sdev = static_cast<scsi_device *>(q->queuedata);
    if (!sdev->budget_map.map)
        return 0x7fffffff; // the pseudo device has no budget limit
    // A token is one bit in a map, and it is taken before a request is sent. The command carries
    // it until completion or a failed submission clears the bit.
    int token = sbitmap_get(&sdev->budget_map);
    if (token >= 0) {
        if (atomic_read(&sdev->device_blocked) == 0)
            return token;
        // A blocked device admits one command once the count reached zero while idle.
        if (sbitmap_weight(&sdev->budget_map) == 1 && atomic_dec_return(&sdev->device_blocked) == 0)
            return token;
        sbitmap_clear_bit(&sdev->budget_map, unsigned(token));
    }
    // The count tells scsi_run_queue_async() that someone went without. The barrier orders it
    // before the look at the map. If the last running command finished in between, no completion
    // is left to restart the queue, so it is run again after a short delay.
    atomic_inc(&sdev->restarts);
    smp_mb();
    if (unlikely(!sbitmap_any_bit_set(&sdev->budget_map) && !scsi_device_blocked(sdev)))
        blk_mq_delay_run_hw_queues(sdev->request_queue, SCSI_QUEUE_DELAY);
    return -1;
}

static void scsi_mq_put_budget(request_queue *q, int budget_token)
{
    scsi_device *sdev = static_cast<scsi_device *>(q->queuedata);
    if (sdev->budget_map.map && budget_token >= 0)
        sbitmap_clear_bit(&sdev->budget_map, unsigned(budget_token));
}

static void scsi_mq_set_rq_budget_token(request *req, int token) { blk_mq_rq_to_scsi_cmd(req)->budget_token = token; }
static int scsi_mq_get_rq_budget_token(request *req) { return blk_mq_rq_to_scsi_cmd(req)->budget_token; }

// ---- the remaining queue operations ----

static int scsi_mq_init_request(blk_mq_tag_set *set, request *rq, unsigned hctx_idx, int numa_node)
{
    scsi_host *shost = static_cast<scsi_host *>(set->driver_data);
    scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
    // The sense buffer belongs to the request for its whole life and is reused by every command
    // with that tag; scsi_queue_rq() clears it before each try.
    cmd->sense_buffer = static_cast<u8 *>(kmem_cache_alloc(scsi_sense_cache, GFP_KERNEL));
    if (!cmd->sense_buffer)
        return -ENOMEM;
    cmd->budget_token = -1;
    if (shost->hostt->init_cmd_priv) {
        int ret = shost->hostt->init_cmd_priv(shost, cmd);
        if (ret < 0) {
            kmem_cache_free(scsi_sense_cache, cmd->sense_buffer);
            return ret;
        }
    }
    return 0;
}

static void scsi_mq_exit_request(blk_mq_tag_set *set, request *rq, unsigned hctx_idx)
{
    scsi_host *shost = static_cast<scsi_host *>(set->driver_data);
    scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
    if (shost->hostt->exit_cmd_priv)
        shost->hostt->exit_cmd_priv(shost, cmd);
    kmem_cache_free(scsi_sense_cache, cmd->sense_buffer);
}

static int scsi_mq_poll(blk_mq_hw_ctx *hctx, io_comp_batch *)
{
    scsi_host *shost = static_cast<scsi_host *>(hctx->driver_data);
    return shost->hostt->mq_poll ? shost->hostt->mq_poll(shost, hctx->queue_num) : 0;
}

static int scsi_init_hctx(blk_mq_hw_ctx *hctx, void *data, unsigned)
{
    // The data is the tag set's driver_data, the host. Polling and commit read it back from here.
    hctx->driver_data = data;
    return 0;
}

static void scsi_map_queues(blk_mq_tag_set *set)
{
    // The tag set is embedded in the host, so the host is found from its address. A template
    // without its own mapping gets the default one for the default queue type.
    scsi_host *shost = container_of(set, scsi_host, tag_set);
    if (shost->hostt->map_queues)
        return shost->hostt->map_queues(shost);
    blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
}

static void scsi_commit_rqs(blk_mq_hw_ctx *hctx)
{
    scsi_host *shost = static_cast<scsi_host *>(hctx->driver_data);
    // No test for a missing hook is needed: scsi_mq_setup_tags() selects the table with this
    // operation only for templates that have commit_rqs.
    shost->hostt->commit_rqs(shost, u16(hctx->queue_num));
}

static bool scsi_mq_lld_busy(request_queue *q)
{
    scsi_device *sdev = static_cast<scsi_device *>(q->queuedata);
    // A dying queue is reported as not busy, so that a caller who waits for room submits its
    // request and gets the error back.
    if (blk_queue_dying(q))
        return false;
    if (scsi_host_in_recovery(sdev->host))
        return true;
    if (sdev->budget_map.map && sbitmap_weight(&sdev->budget_map) >= sdev->queue_depth)
        return true;
    return atomic_read(&sdev->device_blocked) > 0;
}

static void scsi_cleanup_rq(request *rq)
{
    scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
    // For a prepared request that is given back without having completed. It frees the tables and
    // the upper driver's data, and the request is prepared from the start if it is used again.
    cmd->flags = 0;
    if (rq->rq_flags & RQF_DONTPREP) {
        scsi_mq_uninit_cmd(cmd);
        rq->rq_flags &= ~RQF_DONTPREP;
    }
}

// The two operation tables differ only in the commit slot (for templates without commit_rqs).
static constexpr blk_mq_ops scsi_ops(bool with_commit)
{
    blk_mq_ops ops = {};
    ops.queue_rq = scsi_queue_rq;
    if (with_commit)
        ops.commit_rqs = scsi_commit_rqs;
    ops.get_budget = scsi_mq_get_budget;
    ops.put_budget = scsi_mq_put_budget;
    ops.set_rq_budget_token = scsi_mq_set_rq_budget_token;
    ops.get_rq_budget_token = scsi_mq_get_rq_budget_token;
    ops.timeout = scsi_timeout;
    ops.poll = scsi_mq_poll;
    ops.complete = scsi_complete;
    ops.init_hctx = scsi_init_hctx;
    ops.init_request = scsi_mq_init_request;
    ops.exit_request = scsi_mq_exit_request;
    ops.cleanup_rq = scsi_cleanup_rq;
    ops.busy = scsi_mq_lld_busy;
    ops.map_queues = scsi_map_queues;
    return ops;
}

constinit const blk_mq_ops scsi_mq_ops = scsi_ops(true);
constinit const blk_mq_ops scsi_mq_ops_no_commit = scsi_ops(false);

// The addresses of the two tables identify a SCSI queue, so a further table would have to be added
// here too.
bool scsi_is_scsi_queue(const request_queue *q) { return q->mq_ops == &scsi_mq_ops || q->mq_ops == &scsi_mq_ops_no_commit; }

// On success the caller holds a reference to the device and must drop it. Null means the queue is
// not a SCSI one, or its device is missing or going away.
scsi_device *scsi_device_from_queue(request_queue *q)
{
    if (!scsi_is_scsi_queue(q))
        return nullptr;
    scsi_device *sdev = static_cast<scsi_device *>(q->queuedata);
    if (!sdev || !get_device(&sdev->sdev_gendev))
        return nullptr;
    return sdev;
}

int scsi_mq_setup_tags(scsi_host *shost)
{
    const scsi_host_template *tpnt = shost->hostt;
    blk_mq_tag_set *tag_set = &shost->tag_set;
    unsigned inline_sg = shost->sg_tablesize < SCSI_INLINE_SG_CNT ? shost->sg_tablesize : SCSI_INLINE_SG_CNT;
    if (inline_sg < 1)
        inline_sg = 1;
    // Reserves the layout that scsi_inline_sg() relies on. The inline share is between one and two
    // entries, fewer than two only when the host's table is that small.
    unsigned cmd_size = sizeof(scsi_cmnd) + tpnt->cmd_size + inline_sg * unsigned(sizeof(scatterlist));

    memset(tag_set, 0, sizeof *tag_set);
    tag_set->ops = tpnt->commit_rqs ? &scsi_mq_ops : &scsi_mq_ops_no_commit;
    tag_set->nr_hw_queues = shost->nr_hw_queues ? shost->nr_hw_queues : 1;
    tag_set->nr_maps = shost->nr_maps ? shost->nr_maps : 1;
    // Reserved commands come on top of can_queue: a host with can_queue 32 and 2 reserved commands
    // has 34 tags, of which the first two are kept back for scsi_is_reserved_rq() commands.
    tag_set->queue_depth = unsigned(shost->can_queue + shost->nr_reserved_cmds);
    tag_set->reserved_tags = unsigned(shost->nr_reserved_cmds);
    tag_set->cmd_size = cmd_size;
    tag_set->numa_node = NUMA_NO_NODE;
    if (tpnt->tag_alloc_policy_rr)
        tag_set->flags |= BLK_MQ_F_TAG_RR;
    if (shost->queuecommand_may_block)
        tag_set->flags |= BLK_MQ_F_BLOCKING;
    if (shost->host_tagset)
        tag_set->flags |= BLK_MQ_F_TAG_HCTX_SHARED;
    tag_set->driver_data = shost;
    return blk_mq_alloc_tag_set(tag_set);
}

void scsi_mq_free_tags(scsi_host *shost)
{
    blk_mq_free_tag_set(&shost->tag_set);
    // Signals whoever waits for the tag set to be gone. It comes last, since the host may be
    // released as soon as the waiter goes on.
    complete(&shost->tagset_freed);
}

void scsi_init_limits(scsi_host *shost, queue_limits *lim)
{
    device *dev = shost->dma_dev;
    memset(lim, 0, sizeof *lim);
    lim->max_segments = shost->sg_tablesize < 2048 ? shost->sg_tablesize : 2048;
    lim->max_hw_sectors = shost->max_sectors;
    lim->seg_boundary_mask = u32(shost->dma_boundary);
    lim->max_segment_size = shost->max_segment_size;
    lim->virt_boundary_mask = u32(shost->virt_boundary_mask);
    // An alignment mask: 31 asks for at least 32-byte alignment, and a host that needs more keeps
    // its larger mask.
    lim->dma_alignment = shost->dma_alignment > 31 ? shost->dma_alignment : 31;
    (void)dev; // no DMA parameters are kept on devices in this system
}

// ---- data for host drivers ----

int scsi_dma_map(scsi_cmnd *cmd)
{
    // Returns 0 for a command without data, -ENOMEM if mapping failed, otherwise the number of
    // entries to program. That may be smaller than the entry count, as mapping can join
    // neighbours; scsi_dma_unmap() must still use the original count.
    int nseg = 0;
    if (scsi_sg_count(cmd)) {
        device *dev = cmd->device->host->dma_dev;
        nseg = int(dma_map_sg_attrs(dev, scsi_sglist(cmd), int(scsi_sg_count(cmd)), cmd->sc_data_direction, 0));
        if (unlikely(!nseg))
            return -ENOMEM;
    }
    return nseg;
}

void scsi_dma_unmap(scsi_cmnd *cmd)
{
    if (scsi_sg_count(cmd)) {
        device *dev = cmd->device->host->dma_dev;
        dma_unmap_sg_attrs(dev, scsi_sglist(cmd), int(scsi_sg_count(cmd)), cmd->sc_data_direction, 0);
    }
}

void *scsi_kmap_atomic_sg(scatterlist *sgl, int sg_count, size_t *offset, size_t *len)
{
    // Finds the page that holds byte *offset of the list, then turns *offset into an offset in
    // that page and cuts *len at the page's end. With two 4096-byte entries, 4096-byte pages and a
    // pg_offset of 512 in the second, offset 5000 becomes 5000 - 4096 + 512 = 1416 and *len is at
    // most 2680.
    size_t sg_len = 0, len_complete = 0;
    scatterlist *sg = nullptr;
    WARN_ON(!irqs_disabled());
    int i = 0;
    for (scatterlist *s = sgl; s && i < sg_count; s = sg_next(s), i++) {
        sg = s;
        len_complete = sg_len;
        sg_len += s->length;
        if (sg_len > *offset)
            break;
    }
    if (unlikely(i == sg_count || !sg)) {
        // The host driver asked for a byte past its own list: it gets nothing to copy into,
        // and fails the command (once said; the system goes on).
        static bool said;
        if (!said) {
            said = true;
            printk(KERN_ERR "%s: Bytes in sg: %zu, requested offset %zu, elements %d\n", "scsi_kmap_atomic_sg",
                   sg_len, *offset, sg_count);
            WARN_ON(1);
        }
        return nullptr;
    }
    // The offset within the entry, then within its page.
    *offset = *offset - len_complete + sg->pg_offset;
    // An entry may span several pages, so whole pages in the offset move the page pointer on
    // before the remainder is kept as the offset.
    page *pg = sg_page(sg) + (*offset >> PAGE_SHIFT);
    *offset &= ~PAGE_MASK;
    sg_len = PAGE_SIZE - *offset;
    if (*len > sg_len)
        *len = sg_len;
    return page_address(pg);
}

void scsi_kunmap_atomic_sg(void *virt) { (void)virt; /* memory is always mapped */ }

// Makes a command look as if the device had failed it with this sense. The whole result word is
// replaced, so a host byte set earlier is lost; set one after this call if it is needed.
void scsi_build_sense(scsi_cmnd *scmd, int desc, u8 key, u8 asc, u8 ascq)
{
    scsi_build_sense_buffer(desc, scmd->sense_buffer, key, asc, ascq);
    scmd->result = SAM_STAT_CHECK_CONDITION;
}

} // namespace vorel
