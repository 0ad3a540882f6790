// The card driver "mmcblk": every SD and MMC memory card as a disk named from its host
// ("mmcblk0" with partitions "mmcblk0p1" ...), the request path that turns block requests into
// MMC requests (one read or write on the host while the previous one completes, retries,
// recovery and card resets), the synchronous erase, flush and raw-command requests, the raw
// command ioctls and the read-only controls.
#include "queue.h"

#include "core.h"

#include <uapi/vorel/mmc_ioctl.h>
#include <vorel/blkioctl.h>
#include <vorel/blk-mq-dma.h>
#include <vorel/capability.h>
#include <vorel/cdev.h>
#include <vorel/fs.h>
#include <vorel/kdev_t.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/string_helpers.h>
#include <vorel/sysfs.h>
#include <vorel/uaccess.h>

namespace vorel {

// The ioctl numbers carry the size of their argument, 0x48 = 72 bytes for one command, so a
// changed structure layout stops the build here instead of breaking programs.
static_assert(MMC_IOC_CMD == 0xc048b300u);
static_assert(MMC_IOC_MULTI_CMD == 0xc008b301u);

// Minor numbers reserved per disk. It scales first_minor and bounds the number of disks, so it may
// not change once disks exist; mmc_blk_init() replaces zero and negative values with 8.
int mmc_blk_perdev_minors = 8;
module_param_named("mmcblk.", perdev_minors, mmc_blk_perdev_minors, int, 0444);

// Set in mmc_blk_init() before the driver is registered, because both index allocators use
// max_devices - 1 as their upper limit during probe.
static unsigned max_devices;
// Disk indexes. An index is held until the last reference to its record is dropped, not just until
// the card is removed, so the minors of a disk that is still open are not handed out again.
static DEFINE_IDA(mmc_blk_ida);
// Serializes open and release of the disks. It is taken outside open_lock, and that order must be
// kept.
static DEFINE_MUTEX(block_mutex);
// Guards the usage counts and the clearing of a disk's private_data.
static DEFINE_MUTEX(open_lock);

static constexpr unsigned SD_APP_SEND_NUM_WR_BLKS = 22;

// ---- records and references ------------------------------------------------------------------

static mmc_blk_data *mmc_blk_get(gendisk *disk)
{
    // Takes a reference to the disk's record, or returns null if the record is gone. Each
    // successful call needs a matching mmc_blk_put().
    mutex_lock(&open_lock);
    mmc_blk_data *md = static_cast<mmc_blk_data *>(disk->private_data);
    // A count of zero means the last reference is already dropped, so the record must not be
    // revived.
    if (md && md->usage == 0)
        md = nullptr;
    if (md)
        md->usage++;
    mutex_unlock(&open_lock);
    return md;
}

// Drops a reference; the last one frees the index, the disk reference and the record.
static void mmc_blk_put(mmc_blk_data *md)
{
    mutex_lock(&open_lock);
    md->usage--;
    if (md->usage == 0) {
        ida_free(&mmc_blk_ida, md->name_idx);
        // Cleared while open_lock is held, so a later mmc_blk_get() on the same disk finds null
        // rather than freed memory.
        md->disk->private_data = nullptr;
        // The count is zero and the pointer is cleared, so nobody else can reach the record; the
        // disk can be released without holding the lock.
        mutex_unlock(&open_lock);
        put_disk(md->disk);
        kfree(md);
        return;
    }
    mutex_unlock(&open_lock);
}

// The record of the main user area, kept as the card's driver data. It is null before the main
// disk is set up and after removal has begun, so callers check it.
static mmc_blk_data *mmc_blk_main(mmc_card *card) { return static_cast<mmc_blk_data *>(dev_get_drvdata(&card->dev)); }

// One RPMB partition: a character device on the bus "mmc_rpmb".
struct mmc_rpmb_data {
    // The reference count of this embedded device governs the whole structure:
    // mmc_blk_rpmb_device_release() frees it, and a direct kfree() is right only before
    // device_initialize().
    device dev;
    cdev chrdev;
    int id;
    // Taken from the partition's part_cfg and OR-ed with the RPMB access value when a command
    // selects its area.
    u32 part_index;
    // The main disk's record, with a usage reference held until the device is released.
    mmc_blk_data *md;
    list_head node;
};

static const bus_type mmc_rpmb_bus_type = {.name = "mmc_rpmb"};
static u32 mmc_rpmb_devt;
// Upper limit for disks and also the number of character device minors reserved for RPMB
// partitions.
static constexpr unsigned MAX_DEVICES = 256;
static DEFINE_IDA(mmc_rpmb_ida);

// ---- hardware partitions ---------------------------------------------------------------------

int mmc_blk_part_switch(mmc_card *card, u32 part_type)
{
    // Selects the hardware partition that the next commands address. The current one is remembered
    // in the main record and shared by all disks of the card, so a repeated call for the same area
    // costs no command.
    mmc_blk_data *main_md = mmc_blk_main(card);
    if (!main_md || main_md->part_curr == part_type)
        return 0;
    // Only eMMC cards have hardware partitions; the switch is bookkeeping on the others.
    if (mmc_card_mmc(card)) {
        u8 part_config = card->ext_csd.part_config;
        bool to_rpmb = part_type == EXT_CSD_PART_CONFIG_ACC_RPMB;
        bool from_rpmb = main_md->part_curr == EXT_CSD_PART_CONFIG_ACC_RPMB;
        // The RPMB takes no queued commands and no re-tuning in the middle of its frames.
        if (to_rpmb) {
            // The command queue is turned off while the old area is still selected. If that fails,
            // nothing else has changed and there is nothing to undo.
            if (card->ext_csd.cmdq_en) {
                int ret = mmc_cmdq_disable(card);
                if (ret)
                    return ret;
            }
            // This pause lasts beyond the function: it ends when a later call leaves the RPMB, or
            // below if the switch fails.
            mmc_retune_pause(card->host);
        }
        // Replaces just the access bits and keeps the boot settings in the same byte. With the
        // access field in the low three bits, 0x48 and part_type 2 give 0x4a.
        part_config = u8((part_config & ~EXT_CSD_PART_CONFIG_ACC_MASK) | part_type);
        int ret = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_PART_CONFIG, part_config, card->ext_csd.part_time);
        if (ret) {
            // The card stayed on its old area, so the preparations for the RPMB are taken back.
            if (to_rpmb) {
                mmc_retune_unpause(card->host);
                if (card->reenable_cmdq && !card->ext_csd.cmdq_en)
                    mmc_cmdq_enable(card);
            }
            return ret;
        }
        // The cached register follows the card only after a successful switch; the next switch
        // builds its value from it.
        card->ext_csd.part_config = part_config;
        // Leaving the RPMB ends the pause begun on entry and turns the command queue back on where
        // it is wanted.
        if (from_rpmb) {
            mmc_retune_unpause(card->host);
            if (card->reenable_cmdq && !card->ext_csd.cmdq_en)
                mmc_cmdq_enable(card);
        }
    }
    main_md->part_curr = part_type;
    return 0;
}

// ---- resets ----------------------------------------------------------------------------------

int mmc_blk_reset(mmc_blk_data *md, mmc_host *host, u32 type)
{
    // Allows one reset per kind of request until a request of that kind succeeds. A second failure
    // gets -EEXIST, which stops callers from resetting a dead card for ever.
    if (md->reset_done & type)
        return -EEXIST;
    // Marked before the attempt, so a reset that fails also counts.
    md->reset_done |= type;
    int err = mmc_hw_reset(host->card);
    mmc_blk_data *main_md = mmc_blk_main(host->card);
    if (err) {
        // Nobody knows which area the card is on now. The invalid value equals no real area, so
        // the next mmc_blk_part_switch() sends its command instead of returning early.
        if (main_md)
            main_md->part_curr = MMC_BLK_PART_INVALID;
        return err;
    }
    // A reset card is back on the user area, so the record is corrected first; otherwise the
    // switch below could be skipped for a disk on another partition.
    if (main_md)
        main_md->part_curr = main_md->part_type;
    if (mmc_blk_part_switch(host->card, md->part_type))
        return -ENODEV;
    return 0;
}

// Called after a request of this kind succeeded; it makes the next failure eligible for a reset
// again.
static void mmc_blk_reset_success(mmc_blk_data *md, u32 type) { md->reset_done &= ~type; }

static u32 rw_reset_type(request *req) { return req_op(req) == REQ_OP_READ ? MMC_BLK_READ : MMC_BLK_WRITE; }

// ---- preparing reads and writes --------------------------------------------------------------

static void mmc_blk_data_prep(mmc_queue *mq, mmc_queue_req *mqrq, bool *do_rel_wr_p, bool *do_data_tag_p)
{
    // Fills in the data part of a transfer: direction, block count, timeout and scatter table. The
    // count may end up smaller than the request; the rest is then sent by a requeue after
    // mmc_blk_mq_complete_rq() has accounted for the finished part.
    mmc_blk_data *md = mq->blkdata;
    mmc_card *card = md->queue.card;
    mmc_blk_request *brq = &mqrq->brq;
    request *req = blk_mq_rq_from_pdu(mqrq);
    bool do_rel_wr = (req->cmd_flags & REQ_FUA) && req_op(req) == REQ_OP_WRITE && (md->flags & MMC_BLK_REL_WR);

    // The same per-request memory is used again on each retry, so old errors, responses and
    // pointers must go; mmc_blk_rq_error() would otherwise take them for new failures.
    brq->mrq = {};
    brq->sbc = {};
    brq->cmd = {};
    brq->stop = {};
    brq->data = {};
    brq->mrq.cmd = &brq->cmd;
    brq->mrq.data = &brq->data;

    brq->data.blksz = 512;
    // Counts the sectors still to do. After a partial completion the request has shrunk, so a
    // requeued request continues where it stopped.
    brq->data.blocks = blk_rq_sectors(req);
    brq->data.blk_addr = u32(blk_rq_pos(req));
    // Open-ended transfers are stopped with CMD12; a write's stop waits for the card's busy.
    brq->stop.opcode = MMC_STOP_TRANSMISSION;
    brq->stop.arg = 0;
    if (req_op(req) == REQ_OP_READ) {
        brq->data.flags = MMC_DATA_READ;
        brq->stop.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    } else {
        brq->data.flags = MMC_DATA_WRITE;
        brq->stop.flags = MMC_RSP_SPI_R1B | MMC_RSP_R1B | MMC_CMD_AC;
    }

    // With a host limit of 256 blocks, a 1024-sector request sends 256 blocks, completes 131072
    // bytes and is requeued for the other 768.
    if (brq->data.blocks > card->host->max_blk_count)
        brq->data.blocks = card->host->max_blk_count;
    // The reductions below make sense just for more than one block. In recovery mode a disk with
    // 4096-byte physical blocks gets 4096 >> 9 = 8 blocks per transfer.
    if (brq->data.blocks > 1) {
        // SPI hosts read the last sector on its own (the card reads ahead past its end).
        if (mmc_host_is_spi(card->host) && req_op(req) == REQ_OP_READ &&
            blk_rq_pos(req) + blk_rq_sectors(req) == get_capacity(md->disk))
            brq->data.blocks--;
        // After an error the transfer is redone a physical block at a time.
        if (mqrq->recovery_mode)
            brq->data.blocks = max(mq->queue->limits.physical_block_size, 512u) >> 9;
        // The host driver has the last word on the count, as it may be unable to do certain
        // multi-block sizes.
        if (card->host->ops->multi_io_quirk)
            brq->data.blocks = unsigned(card->host->ops->multi_io_quirk(
                card, req_op(req) == REQ_OP_READ ? MMC_DATA_READ : MMC_DATA_WRITE, int(brq->data.blocks)));
        // A transfer of zero blocks would make no progress, so a count reduced to nothing becomes
        // one.
        if (!brq->data.blocks)
            brq->data.blocks = 1;
    }

    if (do_rel_wr)
        brq->data.flags |= MMC_DATA_REL_WR;
    *do_rel_wr_p = do_rel_wr;
    *do_data_tag_p = false;

    mmc_set_data_timeout(&brq->data, card);
    brq->data.sg = mqrq->sg;
    // Maps all remaining sectors of the request, even when fewer blocks are to be sent; the table
    // is cut to size below.
    brq->data.sg_len = mmc_queue_map_sg(mq, mqrq);

    // Fewer blocks than the request's sectors: the scatter table ends after blocks x 512 bytes.
    if (brq->data.blocks != blk_rq_sectors(req)) {
        // Example: 12 blocks are 6144 bytes. With entries of 4096 bytes, the first leaves 2048,
        // the second is shortened to 2048 and marked as the end, and sg_len becomes 2.
        scatterlist *sg;
        unsigned i;
        // The entries up to the one where the data ends.
        unsigned left = brq->data.blocks << 9, n = 0;
        for_each_sg(brq->data.sg, sg, brq->data.sg_len, i) {
            n++;
            if (sg->length >= left) {
                sg->length = left;
                sg_mark_end(sg);
                break;
            }
            left -= sg->length;
        }
        // The table length must agree with the end mark, or the host would be given entries beyond
        // the data.
        brq->data.sg_len = n;
    }
}

// Chooses the commands around the transfer that mmc_blk_data_prep() has sized. It runs again for
// each retry, since the block count and start sector may have changed.
static void mmc_blk_rw_rq_prep(mmc_queue_req *mqrq, mmc_card *card, mmc_queue *mq)
{
    mmc_blk_data *md = mq->blkdata;
    mmc_blk_request *brq = &mqrq->brq;
    request *req = blk_mq_rq_from_pdu(mqrq);
    bool do_rel_wr, do_data_tag;

    mmc_blk_data_prep(mq, mqrq, &do_rel_wr, &do_data_tag);

    brq->mrq.cmd = &brq->cmd;
    // Block-addressed cards take the sector number and the others a byte offset: sector 2048
    // becomes 2048 << 9 = 1048576.
    brq->cmd.arg = u32(blk_rq_pos(req));
    if (!mmc_card_blockaddr(card))
        brq->cmd.arg <<= 9;
    brq->cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;

    // A reliable write uses the multi-block command even for one block, because the request for
    // reliability travels in the CMD23 that goes with it.
    if (brq->data.blocks > 1 || do_rel_wr) {
        // On SPI a multi-block write is ended by a token in the data stream, so no CMD12 is
        // attached to it.
        if (!mmc_host_is_spi(card->host) || req_op(req) == REQ_OP_READ)
            brq->mrq.stop = &brq->stop;
        brq->cmd.opcode = req_op(req) == REQ_OP_READ ? MMC_READ_MULTIPLE_BLOCK : 25;
    } else {
        brq->mrq.stop = nullptr;
        brq->cmd.opcode = req_op(req) == REQ_OP_READ ? MMC_READ_SINGLE_BLOCK : 24;
    }

    // With CMD23 the card knows the count: no stop command is needed.
    if ((md->flags & MMC_BLK_CMD23) && (brq->cmd.opcode == MMC_READ_MULTIPLE_BLOCK || brq->cmd.opcode == 25) &&
        (do_rel_wr || do_data_tag || !(card->quirks & MMC_QUIRK_BLK_NO_CMD23))) {
        // The low bits hold the block count and bit 31 asks for a reliable write: 8 reliable
        // blocks give 0x80000008. A non-null mrq.sbc also tells the error checks below that the
        // transfer had a fixed length.
        brq->sbc.opcode = MMC_SET_BLOCK_COUNT;
        brq->sbc.arg = brq->data.blocks | (do_rel_wr ? 0x80000000u : 0) | (do_data_tag ? 0x20000000u : 0);
        brq->sbc.flags = MMC_RSP_R1 | MMC_CMD_AC;
        brq->mrq.sbc = &brq->sbc;
    }

    // Sector numbers on these cards exceed 32 bits. Sector 0x100000010 is sent as argument 0x10
    // with extended address 1.
    if (mmc_card_ult_capacity(card)) {
        brq->cmd.has_ext_addr = true;
        brq->cmd.ext_addr = u8(blk_rq_pos(req) >> 32);
    }
}

// ---- errors, busy and recovery ---------------------------------------------------------------

static bool mmc_blk_cmd_started(const mmc_blk_request *brq)
{
    // True if the card accepted the commands and so may have taken data. Recovery needs this
    // before asking an SD card how much it wrote, as the count would otherwise belong to an
    // earlier write.
    return !brq->sbc.error && !brq->cmd.error && !(brq->cmd.resp[0] & CMD_ERRORS);
}

// Tells whether any stage of the transfer failed. Error bits in the stop response are stored as
// stop.error, so a second call on the same request gives the same answer.
static bool mmc_blk_rq_error(mmc_blk_request *brq)
{
    // A stop response with error bits is an error of the stop; out of range is expected at the
    // end of an open-ended transfer.
    u32 stop_err_bits = brq->mrq.sbc ? CMD_ERRORS : CMD_ERRORS_EXCL_OOR;
    if (brq->mrq.stop && !brq->stop.error && (brq->stop.resp[0] & stop_err_bits))
        brq->stop.error = -EIO;
    return brq->sbc.error || brq->cmd.error || brq->stop.error || brq->data.error ||
           (brq->cmd.resp[0] & CMD_ERRORS);
}

// With CMD23 the card knows where to end, so out of range is a real error. Without it the card may
// run past its last sector before the stop arrives, and that bit is ignored.
static u32 mmc_blk_stop_err_bits(const mmc_blk_request *brq)
{
    return brq->mrq.sbc ? CMD_ERRORS : CMD_ERRORS_EXCL_OOR;
}

// Judges a failed transfer by the earlier responses together with a fresh status. For a write, a
// card that is not yet ready for data also counts as an error.
static bool mmc_blk_status_error(request *req, u32 status)
{
    mmc_blk_request *brq = &req_to_mmc_queue_req(req)->brq;
    u32 stop_err_bits = mmc_blk_stop_err_bits(brq);
    return (brq->cmd.resp[0] & CMD_ERRORS) || (brq->stop.resp[0] & stop_err_bits) || (status & stop_err_bits) ||
           (req_op(req) == REQ_OP_WRITE && !mmc_ready_for_data(status));
}

// Polls CMD13 until the card is ready for data in the transfer state, OR-ing what it answered;
// the core's poller sleeps between the polls.
struct mmc_blk_busy_data {
    mmc_card *card;
    // Collects the bits of all polls, because the card clears many error bits once it has reported
    // them; the last answer alone could hide an earlier error.
    u32 status;
};

// One poll step. An unreadable status ends the polling with its error, while error bits in a
// readable one are just collected for the caller to judge.
static int mmc_blk_busy_cb(void *cb_data, bool *busy)
{
    auto *d = static_cast<mmc_blk_busy_data *>(cb_data);
    u32 status = 0;
    int err = __mmc_send_status(d->card, &status, 5);
    if (err) {
        pr_err("%s: error %d requesting status\n", mmc_hostname(d->card->host), err);
        return err;
    }
    d->status |= status;
    *busy = !mmc_ready_for_data(status);
    return 0;
}

static int card_busy_detect(mmc_card *card, unsigned timeout_ms, u32 *resp_errs)
{
    mmc_blk_busy_data d = {card, 0};
    int err = __mmc_poll_for_busy(card->host, 0, timeout_ms, mmc_blk_busy_cb, &d);
    // Handed over even when the poll failed or timed out, so the caller still sees which error
    // bits turned up.
    if (resp_errs)
        *resp_errs |= d.status;
    return err;
}

// Waits out the card's programming time after a write. Reads leave no such busy time, and SPI
// hosts are not polled here, so both return at once.
static int mmc_blk_card_busy(mmc_card *card, request *req)
{
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    u32 status = 0;
    if (mmc_host_is_spi(card->host) || req_op(req) == REQ_OP_READ)
        return 0;
    int err = card_busy_detect(card, MMC_BLK_TIMEOUT_MS, &status);
    // A stop error seen while waiting means nothing reliable was written.
    if (status & mmc_blk_stop_err_bits(&mqrq->brq)) {
        // With zero bytes done, mmc_blk_mq_complete_rq() takes the retry path for the whole
        // transfer instead of reporting progress.
        mqrq->brq.data.bytes_xfered = 0;
        // An error of the polling itself is kept; -EIO stands in when just the status bits showed
        // a failure.
        err = err ? err : -EIO;
    }
    if (mmc_card_mmc(card) && (status & R1_EXCEPTION_EVENT))
        mqrq->brq.cmd.resp[0] |= R1_EXCEPTION_EVENT;
    return err;
}

static unsigned mmc_blk_clock_khz(mmc_host *host)
{
    // The real clock is preferred. The requested clock is halved because the host may run slower
    // than asked, and a low estimate gives a longer, safer timeout: 50 MHz requested counts as
    // 25000 kHz.
    if (host->actual_clock)
        return host->actual_clock / 1000;
    if (host->ios.clock)
        return host->ios.clock / 2000;
    return 100;
}

static unsigned mmc_blk_data_timeout_ms(mmc_host *host, const mmc_data *data)
{
    // Rounded up, so a timeout does not come out too short: 100000001 ns gives 101 ms.
    unsigned ms = (data->timeout_ns + 999999) / 1000000;
    unsigned khz = mmc_blk_clock_khz(host);
    // The part given in clock cycles is converted and rounded up too: 1000 cycles at 400 kHz are
    // (1000 + 399) / 400 = 3 ms.
    if (data->timeout_clks)
        ms += (data->timeout_clks + khz - 1) / khz;
    return ms;
}

// Brings the card back to the transfer state after a failed transfer.
static int mmc_blk_fix_state(mmc_card *card, request *req)
{
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    mmc_blk_request *brq = &mqrq->brq;
    unsigned timeout = mmc_blk_data_timeout_ms(card->host, &brq->data);
    // Held across the stop and the wait, since re-tuning must not come in while the card may still
    // be in the middle of a transfer.
    mmc_retune_hold(card->host);
    mmc_command cmd = {};
    cmd.opcode = MMC_STOP_TRANSMISSION;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    cmd.busy_timeout = timeout;
    // The result is not looked at: a card that has already ended the transfer may refuse the stop.
    // The status poll that follows decides.
    mmc_wait_for_cmd(card->host, &cmd, 5);
    int err = card_busy_detect(card, timeout, nullptr);
    mmc_retune_release(card->host);
    return err;
}

// How many blocks of the last write the SD card took (ACMD22).
static int mmc_sd_num_wr_blocks(mmc_card *card, u32 *written_blocks)
{
    // Ultra-capacity cards answer with an 8-byte count and the others with 4 bytes.
    bool sduc = mmc_card_ult_capacity(card);
    unsigned len = sduc ? 8 : 4;
    // Announces an application command; the card applies it to the very next command, so nothing
    // may be sent in between.
    int err = mmc_app_cmd(card->host, card);
    if (err)
        return err;
    // Taken from the heap because the host may transfer into it by DMA. Eight bytes cover both
    // answer lengths.
    u8 *blocks = static_cast<u8 *>(kzalloc(8, GFP_KERNEL));
    if (!blocks)
        return -ENOMEM;
    mmc_block_req r;
    mmc_prep_block_req(&r, SD_APP_SEND_NUM_WR_BLKS, 0, MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC, MMC_DATA_READ,
                       blocks, len);
    mmc_set_data_timeout(&r.data, card);
    mmc_wait_for_req(card->host, &r.mrq);
    err = mmc_block_req_result(&r);
    // The count arrives with its highest byte first: 00 00 01 00 means 256 blocks. On failure
    // *written_blocks is left untouched and the caller must use its own default.
    if (!err) {
        if (sduc) {
            u64 n = (u64(blocks[0]) << 56) | (u64(blocks[1]) << 48) | (u64(blocks[2]) << 40) |
                    (u64(blocks[3]) << 32) | (u64(blocks[4]) << 24) | (u64(blocks[5]) << 16) |
                    (u64(blocks[6]) << 8) | blocks[7];
            *written_blocks = n > 0xffffffffu ? 0xffffffffu : u32(n);
        } else {
            *written_blocks = (u32(blocks[0]) << 24) | (u32(blocks[1]) << 16) | (u32(blocks[2]) << 8) | blocks[3];
        }
    }
    kfree(blocks);
    return err;
}

static void mmc_blk_mq_rw_recovery(mmc_queue *mq, request *req)
{
    // Repairs the card after a failed transfer. The outcome is left in bytes_xfered (how much is
    // done) and retries (how many attempts are used up), from which mmc_blk_mq_complete_rq()
    // decides between progress, retry and failure.
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    mmc_blk_request *brq = &mqrq->brq;
    mmc_blk_data *md = mq->blkdata;
    mmc_card *card = mq->card;
    u32 type = rw_reset_type(req);
    u32 status = 0;
    int err;

    // A write the card refused as protected is refused again on a retry; and a reset would be
    // a power cycle, which ends the boot areas' power-on protection: the request fails at once.
    if (brq->cmd.resp[0] & R1_WP_VIOLATION) {
        mqrq->retries = MMC_NO_RETRIES;
        return;
    }

    // Asked before re-tuning is released below, so no tuning commands can come between the failed
    // transfer and this status.
    err = __mmc_send_status(card, &status, 0);
    if (err || mmc_blk_status_error(req, status))
        brq->data.bytes_xfered = 0;

    mmc_retune_release(card->host);

    // The status may fail because the card went away.
    if (err)
        err = __mmc_send_status(card, &status, 0);
    // Nothing can be repaired on a card that has left, so stop and reset are skipped.
    if (err && mmc_detect_card_removed(card->host))
        return;

    // An unreadable status is treated like a card stuck in the transfer: it is sent a stop and
    // polled until ready. Success clears err, which avoids the reset below.
    if (!mmc_host_is_spi(card->host) && (err || !mmc_ready_for_data(status)))
        err = mmc_blk_fix_state(card, req);

    // An SD card counts what it wrote: that much is done, the rest is retried.
    if (!err && mmc_blk_cmd_started(brq) && mmc_card_sd(card) && req_op(req) == REQ_OP_WRITE) {
        u32 blocks;
        // Without a trustworthy count, nothing is taken as written and the whole transfer is
        // repeated.
        if (mmc_sd_num_wr_blocks(card, &blocks))
            blocks = 0;
        // If the card reports 5 of 8 blocks, 2560 bytes are done and 3 blocks remain. The minimum
        // keeps a larger number from completing more than was sent.
        brq->data.bytes_xfered = min(blocks, brq->data.blocks) << 9;
    }

    // Last resort when the card still does not answer properly. A refused reset, including one
    // already used up for this direction, ends the retries.
    if (err && !mmc_host_is_spi(card->host) && mmc_blk_reset(md, card->host, type)) {
        pr_err("%s: recovery failed!\n", md->disk->disk_name);
        mqrq->retries = MMC_NO_RETRIES;
        return;
    }

    // Some data got through, so the request moves forward without using up an attempt or causing
    // the reset below.
    if (brq->data.bytes_xfered)
        return;

    // Reset before the last retry.
    if (mqrq->retries + 1 == int(MMC_MAX_RETRIES) && mmc_blk_reset(md, card->host, type))
        return;

    // Command errors keep every retry; data errors leave two.
    if (brq->sbc.error || brq->cmd.error)
        return;
    // The counter is raised, not lowered, so a request that has already used more attempts does
    // not get any back.
    if (mqrq->retries < int(MMC_MAX_RETRIES - MMC_DATA_RETRIES))
        mqrq->retries = MMC_MAX_RETRIES - MMC_DATA_RETRIES;
}

// ---- completion ------------------------------------------------------------------------------

void mmc_blk_mq_complete_rq(mmc_queue *mq, request *req)
{
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    // Bytes moved by the latest transfer. Zero means no progress and leads to a retry or an error.
    unsigned nr_bytes = mqrq->brq.data.bytes_xfered;
    if (nr_bytes) {
        // True while sectors remain after these bytes. The shortened request is queued again, and
        // this is how transfers smaller than their request get finished.
        if (blk_update_request(req, BLK_STS_OK, nr_bytes))
            blk_mq_requeue_request(req, true);
        else
            __blk_mq_end_request(req, BLK_STS_OK);
    } else if (!blk_rq_bytes(req)) {
        // Nothing was moved and nothing is left to move, so a retry would have no work to do.
        __blk_mq_end_request(req, BLK_STS_IOERR);
    } else if (mqrq->retries++ < int(MMC_MAX_RETRIES)) {
        // The next attempt uses small transfers, which confines a bad spot to few sectors and lets
        // the others through.
        mqrq->recovery_mode = true;
        blk_mq_requeue_request(req, true);
    } else {
        // For a card that has been pulled, the I/O error messages of each pending request would be
        // noise.
        if (mmc_card_removed(mq->card))
            req->rq_flags |= RQF_QUIET;
        blk_mq_end_request(req, BLK_STS_IOERR);
    }
}

void mmc_blk_mq_complete(request *req)
{
    mmc_queue *mq = static_cast<mmc_queue *>(req->q->queuedata);
    mmc_blk_mq_complete_rq(mq, req);
}

// Counts a request out. When none of the three kinds is in flight, the card is given back.
static void mmc_blk_mq_dec_in_flight(mmc_queue *mq, enum mmc_issue_type issue_type)
{
    unsigned long flags;
    bool put_card;
    spin_lock_irqsave(&mq->lock, flags);
    mq->in_flight[issue_type] -= 1;
    put_card = mq->in_flight[MMC_ISSUE_SYNC] + mq->in_flight[MMC_ISSUE_DCMD] + mq->in_flight[MMC_ISSUE_ASYNC] == 0;
    spin_unlock_irqrestore(&mq->lock, flags);
    // Decided under the lock but carried out after it, as giving the card back must not happen
    // inside a spinlock with interrupts off.
    if (put_card)
        mmc_put_card(mq->card, &mq->ctx);
}

static void mmc_blk_mq_post_req(mmc_queue *mq, request *req, bool can_sleep)
{
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    mmc_host *host = mq->card->host;
    // Read before the request is completed, because afterwards the block layer may already use it
    // for something else.
    enum mmc_issue_type issue_type = mmc_issue_type(mq, req);
    // Undoes the host's pre_req work from mmc_blk_mq_issue_rw_rq() before the data is handed back.
    if (host->ops->post_req)
        host->ops->post_req(host, &mqrq->brq.mrq, 0);
    (void)can_sleep;
    // In recovery the request is finished right here instead of through the block layer's
    // completion call.
    if (mq->in_recovery)
        mmc_blk_mq_complete_rq(mq, req);
    else
        blk_mq_complete_request(req);
    // Comes last, since it may give up the card that the steps above still use.
    mmc_blk_mq_dec_in_flight(mq, issue_type);
}

static void mmc_blk_mq_poll_completion(mmc_queue *mq, request *req)
{
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    mmc_host *host = mq->card->host;
    // The busy wait is skipped if the transfer has already failed; recovery checks the card's
    // state by itself.
    if (mmc_blk_rq_error(&mqrq->brq) || mmc_blk_card_busy(mq->card, req)) {
        mmc_blk_mq_rw_recovery(mq, req);
    } else {
        // The success gives this direction its reset back for a later failure.
        mmc_blk_reset_success(mq->blkdata, rw_reset_type(req));
        mmc_retune_release(host);
    }
}

static void mmc_blk_mq_complete_prev_req(mmc_queue *mq, request **prev_req)
{
    // The dispatcher and the completion work may both arrive for the same request. The first one
    // clears complete_req and the other finds nothing to do.
    mutex_lock(&mq->complete_lock);
    request *req = mq->complete_req;
    if (req) {
        mmc_blk_mq_poll_completion(mq, req);
        mq->complete_req = nullptr;
        // A dispatcher passes prev_req and does the final steps itself after starting its next
        // transfer. The completion work passes null and has them done here.
        if (prev_req)
            *prev_req = req;
        else
            mmc_blk_mq_post_req(mq, req, true);
    }
    mutex_unlock(&mq->complete_lock);
}

void mmc_blk_mq_complete_work(work_item *work)
{
    mmc_queue *mq = container_of(work, mmc_queue, complete_work);
    mmc_blk_mq_complete_prev_req(mq, nullptr);
}

void mmc_blk_mq_req_done(mmc_request *mrq)
{
    // Finds the request from the MMC request embedded in it and may run in the host's interrupt,
    // so it does no slow work.
    mmc_queue_req *mqrq = container_of(mrq, mmc_queue_req, brq.mrq);
    request *req = blk_mq_rq_from_pdu(mqrq);
    mmc_queue *mq = static_cast<mmc_queue *>(req->q->queuedata);
    unsigned long flags;
    bool waiting;

    // The host only records the completion: the next dispatcher (or the completion work)
    // finishes it, so the card is never idle between requests.
    spin_lock_irqsave(&mq->lock, flags);
    mq->complete_req = req;
    mq->rw_wait = false;
    // Read under the same lock where mmc_blk_rw_wait_cond() sets it. A dispatcher therefore either
    // sees rw_wait cleared or is seen waiting here, and no wake-up is lost.
    waiting = mq->waiting;
    spin_unlock_irqrestore(&mq->lock, flags);
    if (waiting)
        wake_up(&mq->wait);
    else
        queue_work(mq->card->complete_wq, &mq->complete_work);
}

void mmc_blk_mq_recovery(mmc_queue *mq)
{
    // Finishes the one read or write that recovery was started for. With rw_wait cleared,
    // dispatchers no longer wait for its completion.
    request *req = mq->recovery_req;
    mq->recovery_req = nullptr;
    mq->rw_wait = false;
    if (!req)
        return;
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    if (mmc_blk_rq_error(&mqrq->brq)) {
        // mmc_blk_mq_rw_recovery() releases one hold on re-tuning, so one is taken here to balance
        // it.
        mmc_retune_hold(mq->card->host);
        mmc_blk_mq_rw_recovery(mq, req);
    }
    mmc_blk_mq_post_req(mq, req, true);
}

static bool mmc_blk_rw_wait_cond(mmc_queue *mq, int *err)
{
    unsigned long flags;
    bool done;
    spin_lock_irqsave(&mq->lock, flags);
    // A pending recovery ends the wait even though a transfer may still be marked as running; the
    // dispatcher gets -EBUSY and has to come back later.
    if (mq->recovery_needed) {
        *err = -EBUSY;
        done = true;
    } else {
        done = !mq->rw_wait;
    }
    // Set just when the dispatcher is about to sleep, which makes mmc_blk_mq_req_done() wake it
    // rather than queue the work.
    mq->waiting = !done;
    spin_unlock_irqrestore(&mq->lock, flags);
    return done;
}

static int mmc_blk_rw_wait(mmc_queue *mq, request **prev_req)
{
    int err = 0;
    wait_event(mq->wait, mmc_blk_rw_wait_cond(mq, &err));
    // The earlier request is dealt with whatever the wait returned, so a finished transfer is not
    // left behind.
    mmc_blk_mq_complete_prev_req(mq, prev_req);
    return err;
}

static int mmc_blk_mq_issue_rw_rq(mmc_queue *mq, request *req)
{
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    mmc_host *host = mq->card->host;
    request *prev_req = nullptr;
    int err;

    // Preparation and the host's pre_req step run while the previous transfer may still be on the
    // bus, which shortens the gap between the two.
    mmc_blk_rw_rq_prep(mqrq, mq->card, mq);
    mqrq->brq.mrq.done = mmc_blk_mq_req_done;
    if (host->ops->pre_req)
        host->ops->pre_req(host, &mqrq->brq.mrq);

    err = mmc_blk_rw_wait(mq, &prev_req);
    if (err)
        goto out_post_req;

    // Set before the start, because the completion may arrive at once and clear it; set
    // afterwards, it would make the next dispatcher wait for ever.
    mq->rw_wait = true;
    err = mmc_start_request(host, &mqrq->brq.mrq);
    // Final steps of the previous request are left until the new transfer runs, so the host does
    // not stand idle meanwhile.
    if (prev_req)
        mmc_blk_mq_post_req(mq, prev_req, true);
    if (err) {
        // A request that did not start brings no completion callback, so the waiting flag and the
        // hold on re-tuning are cleared by hand.
        mq->rw_wait = false;
        mmc_retune_release(host);
    }
out_post_req:
    // Releases what pre_req set up; the error tells the host that the transfer did not take place.
    if (err && host->ops->post_req)
        host->ops->post_req(host, &mqrq->brq.mrq, err);
    return err;
}

// ---- synchronous requests --------------------------------------------------------------------

static void mmc_blk_issue_erase_rq(mmc_queue *mq, request *req, u32 type, unsigned erase_arg)
{
    mmc_blk_data *md = mq->blkdata;
    mmc_card *card = md->queue.card;
    blk_status_t status = BLK_STS_OK;
    int err;

    // Not supported is a different answer from an I/O error and lets the block layer handle the
    // missing feature.
    if (!mmc_card_can_erase(card)) {
        blk_mq_end_request(req, BLK_STS_NOTSUPP);
        return;
    }
    u64 from = blk_rq_pos(req);
    unsigned nr = blk_rq_sectors(req);
    // Repeats after -EIO as long as mmc_blk_reset() succeeds. As that allows one reset per type
    // until a success, the loop runs at most twice.
    do {
        // Cleared on each pass, or the -EIO of the pass before would skip the erase after the
        // reset.
        err = 0;
        // Cards with this quirk are told the kind of erase through EXT_CSD byte 113 before the
        // erase itself: 1 for trim, 0 otherwise.
        if (card->quirks & MMC_QUIRK_INAND_CMD38)
            err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, 113, erase_arg == MMC_TRIM_ARG ? 1 : 0,
                               card->ext_csd.generic_cmd6_time, 0, true, false, 0);
        if (!err)
            err = mmc_erase(card, from, nr, erase_arg);
    } while (err == -EIO && !mmc_blk_reset(md, card->host, type));
    if (err)
        status = BLK_STS_IOERR;
    else
        mmc_blk_reset_success(md, type);
    blk_mq_end_request(req, status);
}

static void mmc_blk_issue_secdiscard_rq(mmc_queue *mq, request *req)
{
    mmc_blk_data *md = mq->blkdata;
    mmc_card *card = md->queue.card;
    blk_status_t status = BLK_STS_OK;
    int err = 0;

    if (!mmc_card_can_secure_erase_trim(card)) {
        blk_mq_end_request(req, BLK_STS_NOTSUPP);
        return;
    }
    u64 from = blk_rq_pos(req);
    unsigned nr = blk_rq_sectors(req);
    // Secure erase works on whole erase groups, so a range that does not line up with them uses
    // secure trim if the card has it.
    unsigned arg = (mmc_card_can_trim(card) && !mmc_erase_group_aligned(card, from, nr)) ? MMC_SECURE_TRIM1_ARG
                                                                                        : MMC_SECURE_ERASE_ARG;
    for (;;) {
        if (card->quirks & MMC_QUIRK_INAND_CMD38)
            err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, 113, arg == MMC_SECURE_TRIM1_ARG ? 0x81 : 0x80,
                               card->ext_csd.generic_cmd6_time, 0, true, false, 0);
        if (!err)
            err = mmc_erase(card, from, nr, arg);
        // Secure trim takes two passes over the same range: the first marks the blocks and the
        // second erases them. Without the second, the data would stay on the card.
        if (!err && arg == MMC_SECURE_TRIM1_ARG) {
            if (card->quirks & MMC_QUIRK_INAND_CMD38)
                err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, 113, 0x88, card->ext_csd.generic_cmd6_time, 0,
                                   true, false, 0);
            if (!err)
                err = mmc_erase(card, from, nr, MMC_SECURE_TRIM2_ARG);
        }
        // Success and errors other than -EIO leave the loop, as a reset would not help with
        // either.
        if (err != -EIO)
            break;
        if (mmc_blk_reset(md, card->host, MMC_BLK_SECDISCARD)) {
            status = BLK_STS_IOERR;
            break;
        }
    }
    if (err)
        status = BLK_STS_IOERR;
    else
        mmc_blk_reset_success(md, MMC_BLK_SECDISCARD);
    blk_mq_end_request(req, status);
}

static int mmc_blk_ioctl_run(mmc_queue *mq, request *req);

// Carries out a request from start to end in the dispatcher. Its caller has waited until the host
// is free of reads and writes, so commands can be sent directly.
static mmc_issued mmc_blk_mq_issue_sync(mmc_queue *mq, request *req)
{
    mmc_card *card = mq->card;
    switch (req_op(req)) {
    case REQ_OP_DRV_IN:
    case REQ_OP_DRV_OUT: {
        int ret = mmc_blk_ioctl_run(mq, req);
        // Stored before the request ends, because ending it wakes the submitter, who reads this
        // field next.
        req_to_mmc_queue_req(req)->drv_op_result = ret;
        blk_mq_end_request(req, ret ? BLK_STS_IOERR : BLK_STS_OK);
        break;
    }
    case REQ_OP_DISCARD:
        // Cards whose discard is broken get a plain erase instead of the card's preferred
        // argument.
        mmc_blk_issue_erase_rq(mq, req, MMC_BLK_DISCARD,
                               (card->quirks & MMC_QUIRK_BROKEN_SD_DISCARD) ? SD_ERASE_ARG : card->erase_arg);
        break;
    case REQ_OP_SECURE_ERASE:
        mmc_blk_issue_secdiscard_rq(mq, req);
        break;
    case REQ_OP_WRITE_ZEROES:
        mmc_blk_issue_erase_rq(mq, req, MMC_BLK_TRIM, MMC_TRIM_ARG);
        break;
    case REQ_OP_FLUSH: {
        int ret = 0;
        // A host without this operation has no cache to flush, and the request succeeds.
        if (card->host->bus_ops && card->host->bus_ops->flush_cache)
            ret = card->host->bus_ops->flush_cache(card->host);
        blk_mq_end_request(req, ret ? BLK_STS_IOERR : BLK_STS_OK);
        break;
    }
    default:
        WARN_ON_ONCE(1);
        return MMC_REQ_FAILED_TO_START;
    }
    return MMC_REQ_FINISHED;
}

// Entry point from the queue. Disks of several hardware partitions share one card, so the right
// area is selected before each request; this is cheap while the area stays the same.
mmc_issued mmc_blk_mq_issue_rq(mmc_queue *mq, request *req)
{
    mmc_blk_data *md = mq->blkdata;
    mmc_card *card = md->queue.card;
    mmc_host *host = card->host;

    if (mmc_blk_part_switch(card, md->part_type))
        return MMC_REQ_FAILED_TO_START;

    switch (mmc_issue_type(mq, req)) {
    case MMC_ISSUE_SYNC: {
        // Wait until no read or write is on the host.
        int err = mmc_blk_rw_wait(mq, nullptr);
        // Recovery is pending. Nothing has been sent for this request, so it can be issued again
        // afterwards.
        if (err)
            return MMC_REQ_BUSY;
        return mmc_blk_mq_issue_sync(mq, req);
    }
    case MMC_ISSUE_ASYNC: {
        if (req_op(req) == REQ_OP_WRITE)
            card->written_flag = true;
        if (req_op(req) != REQ_OP_READ && req_op(req) != REQ_OP_WRITE) {
            WARN_ON_ONCE(1);
            return MMC_REQ_FAILED_TO_START;
        }
        int ret = mmc_blk_mq_issue_rw_rq(mq, req);
        if (!ret)
            return MMC_REQ_STARTED;
        // -EBUSY comes from a pending recovery and asks for another try; other errors mean that
        // the transfer could not be started.
        return ret == -EBUSY ? MMC_REQ_BUSY : MMC_REQ_FAILED_TO_START;
    }
    default:
        (void)host;
        WARN_ON_ONCE(1);
        return MMC_REQ_FAILED_TO_START;
    }
}

// ---- raw commands ----------------------------------------------------------------------------

struct mmc_blk_ioc_data {
    // The kernel's copy of the caller's command; the response is collected here before it is
    // copied back.
    mmc_ioc_cmd ic;
    u8 *buf;
    // blksz times blocks. Zero means a command without data, and buf is then null.
    u64 buf_bytes;
    unsigned flags;
    mmc_rpmb_data *rpmb;
};
// Marks for a CMD23 and the command after it: the first is not sent on its own, and the second
// carries it as its set-block-count.
constexpr unsigned MMC_BLK_IOC_DROP = 0x1, MMC_BLK_IOC_SBC = 0x2;

// Copies one command and its data into the kernel. The result is an error pointer on failure, with
// all memory already freed.
static mmc_blk_ioc_data *mmc_blk_ioctl_copy_from_user(const mmc_ioc_cmd *user)
{
    auto *idata = static_cast<mmc_blk_ioc_data *>(kzalloc(sizeof(mmc_blk_ioc_data), GFP_KERNEL));
    if (!idata)
        return static_cast<mmc_blk_ioc_data *>(ERR_PTR(-ENOMEM));
    if (copy_from_user(&idata->ic, user, sizeof(idata->ic))) {
        kfree(idata);
        return static_cast<mmc_blk_ioc_data *>(ERR_PTR(-EFAULT));
    }
    // Multiplied in 64 bits, so the limit check sees the true size; in 32 bits, 0x10000 x 0x10000
    // would wrap to 0 and pass.
    idata->buf_bytes = u64(idata->ic.blksz) * idata->ic.blocks;
    if (idata->buf_bytes > u64(MMC_IOC_MAX_BYTES)) {
        kfree(idata);
        return static_cast<mmc_blk_ioc_data *>(ERR_PTR(-EOVERFLOW));
    }
    if (!idata->buf_bytes)
        return idata;
    idata->buf = static_cast<u8 *>(kmalloc(size_t(idata->buf_bytes), GFP_KERNEL));
    if (!idata->buf) {
        kfree(idata);
        return static_cast<mmc_blk_ioc_data *>(ERR_PTR(-ENOMEM));
    }
    // Done for reads as well. It fills the fresh buffer with the caller's own bytes, so a short
    // read does not copy old kernel memory back to the program.
    if (copy_from_user(idata->buf, reinterpret_cast<const void *>(uintptr_t(idata->ic.data_ptr)),
                       size_t(idata->buf_bytes))) {
        kfree(idata->buf);
        kfree(idata);
        return static_cast<mmc_blk_ioc_data *>(ERR_PTR(-EFAULT));
    }
    return idata;
}

// Copies back the response of each command, and the data only if the command was a read.
static int mmc_blk_ioctl_copy_to_user(mmc_ioc_cmd *ic_ptr, mmc_blk_ioc_data *idata)
{
    if (copy_to_user(&ic_ptr->response, idata->ic.response, sizeof(idata->ic.response)))
        return -EFAULT;
    if (!idata->ic.write_flag && idata->buf_bytes &&
        copy_to_user(reinterpret_cast<void *>(uintptr_t(idata->ic.data_ptr)), idata->buf, size_t(idata->buf_bytes)))
        return -EFAULT;
    return 0;
}

// Runs command i of a batch. It needs the array, not just the one entry, because a preceding CMD23
// supplies the block count and gets its response here.
static int __mmc_blk_ioctl_cmd(mmc_card *card, mmc_blk_data *md, mmc_blk_ioc_data **idatas, int i)
{
    mmc_blk_ioc_data *idata = idatas[i];
    mmc_blk_ioc_data *prev_idata = nullptr;
    mmc_command cmd = {}, sbc = {};
    mmc_data data = {};
    mmc_request mrq = {};
    scatterlist sg;
    unsigned busy_timeout_ms;
    int err;

    // This CMD23 goes out together with the command after it.
    if (idata->flags & MMC_BLK_IOC_DROP)
        return 0;
    // The mark is set from index 1 upwards, so i - 1 is a valid entry.
    if (idata->flags & MMC_BLK_IOC_SBC)
        prev_idata = idatas[i - 1];

    u32 target_part = idata->rpmb ? (idata->rpmb->part_index | EXT_CSD_PART_CONFIG_ACC_RPMB) : md->part_type;
    cmd.opcode = idata->ic.opcode;
    cmd.arg = idata->ic.arg;
    cmd.flags = idata->ic.flags;

    if (idata->buf_bytes) {
        // The buffer is one contiguous allocation, so a single scatter entry describes it.
        sg_init_one(&sg, idata->buf, unsigned(idata->buf_bytes));
        data.sg = &sg;
        data.sg_len = 1;
        data.blksz = idata->ic.blksz;
        data.blocks = idata->ic.blocks;
        if (idata->ic.write_flag)
            data.flags = MMC_DATA_WRITE;
        else
            data.flags = MMC_DATA_READ;
        mmc_set_data_timeout(&data, card);
        // A timeout given by the program replaces the computed one completely, including its
        // clock-cycle part.
        if (idata->ic.data_timeout_ns) {
            data.timeout_ns = idata->ic.data_timeout_ns;
            data.timeout_clks = 0;
        }
        mrq.data = &data;
    }
    mrq.cmd = &cmd;

    // Selected before the application prefix below, because a switch sent after it would be taken
    // for the application command.
    err = mmc_blk_part_switch(card, target_part);
    if (err)
        return err;

    if (idata->ic.is_acmd) {
        err = mmc_app_cmd(card->host, card);
        if (err)
            return err;
    }

    if (idata->rpmb || prev_idata) {
        sbc.opcode = MMC_SET_BLOCK_COUNT;
        // RPMB frames are counted; bit 31 of the write flag asks for a reliable write.
        sbc.arg = prev_idata ? prev_idata->ic.arg : (idata->ic.blocks | (idata->ic.write_flag & (1u << 31)));
        sbc.flags = MMC_RSP_R1 | MMC_CMD_AC;
        mrq.sbc = &sbc;
    }

    busy_timeout_ms = idata->ic.cmd_timeout_ms ? idata->ic.cmd_timeout_ms : MMC_BLK_TIMEOUT_MS;
    if (mmc_resp_type(cmd.flags) == MMC_RSP_R1B) {
        u32 kind = cmd.flags & MMC_CMD_MASK;
        mmc_prepare_busy_cmd(card->host, &cmd, busy_timeout_ms);
        // The preparation chooses the response shape; the command kind stays the caller's.
        cmd.flags = (cmd.flags & ~MMC_CMD_MASK) | kind;
    }

    mmc_wait_for_req(card->host, &mrq);
    // Saved before the errors are checked, so the program can read the card's answer even when the
    // command failed.
    memcpy(&idata->ic.response, cmd.resp, sizeof(cmd.resp));

    if (prev_idata) {
        // The CMD23 entry was not sent by itself; its response comes from this combined request.
        memcpy(&prev_idata->ic.response, sbc.resp, sizeof(sbc.resp));
        if (sbc.error) {
            dev_err(mmc_dev(card->host), "%s: sbc error %d\n", __func__, sbc.error);
            return sbc.error;
        }
    }
    if (cmd.error) {
        dev_err(mmc_dev(card->host), "%s: cmd error %d\n", __func__, cmd.error);
        return cmd.error;
    }
    if (data.error) {
        dev_err(mmc_dev(card->host), "%s: data error %d\n", __func__, data.error);
        return data.error;
    }

    // A raw switch of the partition or the cache changes what the driver keeps of them.
    if (idata->ic.opcode == MMC_SWITCH && ((cmd.arg >> 16) & 0xff) == EXT_CSD_PART_CONFIG) {
        u8 value = u8(cmd.arg >> 8);
        card->ext_csd.part_config = value;
        if (mmc_blk_data *main_md = mmc_blk_main(card))
            main_md->part_curr = value & EXT_CSD_PART_CONFIG_ACC_MASK;
    }
    if (idata->ic.opcode == MMC_SWITCH && ((cmd.arg >> 16) & 0xff) == EXT_CSD_CACHE_CTRL)
        card->ext_csd.cache_ctrl = u8(cmd.arg >> 8) & 1;

    // The upper limit is raised to the lower one if the program gave a smaller value, as a range
    // must not be reversed.
    if (idata->ic.postsleep_min_us)
        usleep_range_state(idata->ic.postsleep_min_us, max(idata->ic.postsleep_min_us, idata->ic.postsleep_max_us), TASK_UNINTERRUPTIBLE);

    // Writes and busy commands: wait until the card is back in the transfer state.
    if (!mmc_host_is_spi(card->host) &&
        (idata->rpmb || idata->ic.write_flag || mmc_resp_type(cmd.flags) == MMC_RSP_R1B)) {
        u32 status = 0;
        err = card_busy_detect(card, busy_timeout_ms, &status);
        // Replaces the command's own response with the bits gathered while polling, so errors that
        // appear during programming reach the program.
        idata->ic.response[0] = status;
    }
    return err;
}

static int mmc_blk_ioctl_run(mmc_queue *mq, request *req)
{
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    mmc_blk_data *md = mq->blkdata;
    mmc_card *card = mq->card;
    auto **idata = static_cast<mmc_blk_ioc_data **>(mqrq->drv_op_data);
    int ret = 0;

    switch (mqrq->drv_op) {
    case MMC_DRV_OP_IOCTL:
    case MMC_DRV_OP_IOCTL_RPMB:
        // A CMD23 before a multi-block read or write becomes that command's set-block-count.
        for (unsigned i = 1; i < mqrq->ioc_count; i++) {
            // Example: for CMD23 followed by CMD18, entry 0 is marked as dropped and entry 1 is
            // sent with entry 0's argument as its block count.
            if (idata[i - 1]->ic.opcode == MMC_SET_BLOCK_COUNT &&
                (idata[i]->ic.opcode == MMC_READ_MULTIPLE_BLOCK || idata[i]->ic.opcode == 25)) {
                idata[i - 1]->flags |= MMC_BLK_IOC_DROP;
                idata[i]->flags |= MMC_BLK_IOC_SBC;
            }
        }
        for (unsigned i = 0; i < mqrq->ioc_count; i++) {
            // The batch stops at its first failure; later commands are not sent.
            ret = __mmc_blk_ioctl_cmd(card, md, idata, int(i));
            if (ret)
                break;
        }
        // The user area again after RPMB frames.
        if (mqrq->drv_op == MMC_DRV_OP_IOCTL_RPMB)
            mmc_blk_part_switch(card, md->part_type);
        return ret;
    case MMC_DRV_OP_BOOT_WP:
        // Power-on write protection of the boot areas: the card keeps it until its power goes.
        ret = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BOOT_WP,
                         u8(card->ext_csd.boot_ro_lock | EXT_CSD_BOOT_WP_B_PWR_WP_EN), card->ext_csd.part_time);
        if (ret)
            pr_err("%s: Locking boot partition ro until next power on failed: %d\n", md->disk->disk_name, ret);
        else
            card->ext_csd.boot_ro_lock |= EXT_CSD_BOOT_WP_B_PWR_WP_EN;
        return ret;
    default:
        pr_err("%s: unknown driver specific operation\n", md->disk->disk_name);
        return -EINVAL;
    }
}

// Copies the commands in, runs them as one driver request through the disk's queue and copies the
// results out. Going through the queue keeps them in step with reads and writes on the same card.
static int mmc_blk_ioctl_cmds(mmc_blk_data *md, mmc_rpmb_data *rpmb, const mmc_ioc_cmd *user_cmds, u64 num)
{
    mmc_blk_ioc_data **idata;
    int err = 0, ioc_err = 0;
    u64 n;

    if (num == 0)
        return 0;
    // Zeroed, so the cleanup can tell filled entries from those not reached yet.
    idata = static_cast<mmc_blk_ioc_data **>(kcalloc(size_t(num), sizeof(*idata), GFP_KERNEL));
    if (!idata)
        return -ENOMEM;
    for (n = 0; n < num; n++) {
        idata[n] = mmc_blk_ioctl_copy_from_user(&user_cmds[n]);
        if (IS_ERR(idata[n])) {
            err = int(PTR_ERR(idata[n]));
            // An error pointer must not reach the kfree() calls in the cleanup.
            idata[n] = nullptr;
            goto cmd_err;
        }
        idata[n]->rpmb = rpmb;
    }
    {
        mmc_card *card = md->queue.card;
        if (!card || mmc_card_removed(card)) {
            err = -ENODEV;
            goto cmd_err;
        }
        // The direction follows the first command and concerns just the type of queue request;
        // each command uses its own write flag for its data.
        request *req = blk_mq_alloc_request(md->queue.queue, idata[0]->ic.write_flag ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN,
                                            0);
        if (IS_ERR(req)) {
            err = int(PTR_ERR(req));
            goto cmd_err;
        }
        mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
        mqrq->drv_op = rpmb ? MMC_DRV_OP_IOCTL_RPMB : MMC_DRV_OP_IOCTL;
        // Stays in place if the request ends without being run, for instance because the card has
        // gone.
        mqrq->drv_op_result = -EIO;
        mqrq->drv_op_data = idata;
        mqrq->ioc_count = unsigned(num);
        blk_execute_rq(req, false);
        ioc_err = mqrq->drv_op_result;
        // Runs even if a command failed, because that error is kept apart in ioc_err and the
        // responses are still of use to the program.
        for (u64 i = 0; i < num && !err; i++)
            err = mmc_blk_ioctl_copy_to_user(const_cast<mmc_ioc_cmd *>(&user_cmds[i]), idata[i]);
        // The result and the other driver fields live inside the request, so it is freed after
        // they have been read.
        blk_mq_free_request(req);
    }
cmd_err:
    for (u64 i = 0; i < num; i++) {
        if (idata[i]) {
            kfree(idata[i]->buf);
            kfree(idata[i]);
        }
    }
    kfree(idata);
    // A failed command is reported ahead of a failed copy.
    return ioc_err ? ioc_err : err;
}

static int mmc_blk_check_blkdev(block_device *bdev)
{
    // Raw commands need the raw-I/O capability and the whole disk.
    if (!capable(CAP_SYS_RAWIO) || bdev_is_partition(bdev))
        return -EPERM;
    return 0;
}

static int mmc_blk_ioctl(block_device *bdev, blk_mode_t mode, unsigned cmd, unsigned long arg)
{
    int ret;
    switch (cmd) {
    case MMC_IOC_CMD:
    case MMC_IOC_MULTI_CMD: {
        ret = mmc_blk_check_blkdev(bdev);
        if (ret)
            return ret;
        // Holds the record while the commands run, even if the card is removed meanwhile.
        mmc_blk_data *md = mmc_blk_get(bdev->bd_disk);
        if (!md)
            return -EINVAL;
        if (cmd == MMC_IOC_CMD) {
            ret = mmc_blk_ioctl_cmds(md, nullptr, reinterpret_cast<const mmc_ioc_cmd *>(arg), 1);
        } else {
            auto *user = reinterpret_cast<mmc_ioc_multi_cmd *>(arg);
            u64 num;
            // The count is fetched once and checked against the limit before it sizes an
            // allocation.
            if (copy_from_user(&num, &user->num_of_cmds, sizeof(num)))
                ret = -EFAULT;
            else if (num > MMC_IOC_MAX_CMDS)
                ret = -EINVAL;
            else
                ret = mmc_blk_ioctl_cmds(md, nullptr, user->cmds, num);
        }
        mmc_blk_put(md);
        return ret;
    }
    default:
        return -EINVAL;
    }
}

// ---- the RPMB character device ---------------------------------------------------------------

// What may go to the RPMB: counted frames of 512 bytes read (CMD18) or written (CMD25), their
// CMD23, and status.  Anything else (a partition switch to reach another area, an erase, a
// frame of another size, no frames at all) is refused before a command is sent.
static int mmc_rpmb_check_cmds(const mmc_ioc_cmd *user_cmds, u64 num)
{
    for (u64 i = 0; i < num; i++) {
        mmc_ioc_cmd ic;
        if (copy_from_user(&ic, &user_cmds[i], sizeof(ic)))
            return -EFAULT;
        switch (ic.opcode) {
        case MMC_READ_MULTIPLE_BLOCK:
        case 25: // WRITE_MULTIPLE_BLOCK
            if (!ic.blocks || ic.blksz != 512)
                return -EINVAL;
            break;
        case MMC_SET_BLOCK_COUNT:
        case MMC_SEND_STATUS:
            if (ic.blocks)
                return -EINVAL;
            break;
        default:
            return -EINVAL;
        }
    }
    return 0;
}

static long mmc_rpmb_ioctl(file *filp, unsigned cmd, unsigned long arg)
{
    auto *rpmb = static_cast<mmc_rpmb_data *>(filp->private_data);
    int ret;
    switch (cmd) {
    case MMC_IOC_CMD:
        ret = mmc_rpmb_check_cmds(reinterpret_cast<const mmc_ioc_cmd *>(arg), 1);
        if (!ret)
            ret = mmc_blk_ioctl_cmds(rpmb->md, rpmb, reinterpret_cast<const mmc_ioc_cmd *>(arg), 1);
        return ret;
    case MMC_IOC_MULTI_CMD: {
        auto *user = reinterpret_cast<mmc_ioc_multi_cmd *>(arg);
        u64 num;
        if (copy_from_user(&num, &user->num_of_cmds, sizeof(num)))
            return -EFAULT;
        // An empty batch is refused here, while the disk's ioctl accepts it and does nothing.
        if (num == 0 || num > MMC_IOC_MAX_CMDS)
            return -EINVAL;
        ret = mmc_rpmb_check_cmds(user->cmds, num);
        if (!ret)
            ret = mmc_blk_ioctl_cmds(rpmb->md, rpmb, user->cmds, num);
        return ret;
    }
    default:
        return -EINVAL;
    }
}

static int mmc_rpmb_chrdev_open(inode *inode, file *filp)
{
    mmc_rpmb_data *rpmb = container_of(inode->i_cdev, mmc_rpmb_data, chrdev);
    // Keeps the structure alive while the file is open; through it the main disk's record stays
    // too.
    get_device(&rpmb->dev);
    filp->private_data = rpmb;
    return nonseekable_open(inode, filp);
}

static int mmc_rpmb_chrdev_release(inode *inode, file *filp)
{
    mmc_rpmb_data *rpmb = container_of(inode->i_cdev, mmc_rpmb_data, chrdev);
    // May be the last reference if the card was removed while the file was open, so rpmb must not
    // be used after this.
    put_device(&rpmb->dev);
    return 0;
}

static const file_ops mmc_rpmb_fileops = {
    .ioctl = mmc_rpmb_ioctl,
    .open = mmc_rpmb_chrdev_open,
    .release = mmc_rpmb_chrdev_release,
};

static void mmc_blk_rpmb_device_release(device *dev)
{
    // Runs when the last reference goes, be it the driver's or an open file's. The index is
    // returned here, so a minor is not used again while an old file still refers to it.
    mmc_rpmb_data *rpmb = container_of(dev, mmc_rpmb_data, dev);
    ida_free(&mmc_rpmb_ida, unsigned(rpmb->id));
    mmc_blk_put(rpmb->md);
    kfree(rpmb);
}

static int mmc_blk_alloc_rpmb_part(mmc_card *card, mmc_blk_data *md, u32 part_index, u64 size, const char *subname)
{
    // RPMB partitions have their own index range, independent of the disks; the index serves as
    // the character device's minor.
    int devidx = ida_alloc_range(&mmc_rpmb_ida, 0, max_devices - 1, GFP_KERNEL);
    if (devidx < 0)
        return devidx;
    auto *rpmb = static_cast<mmc_rpmb_data *>(kzalloc(sizeof(mmc_rpmb_data), GFP_KERNEL));
    if (!rpmb) {
        ida_free(&mmc_rpmb_ida, unsigned(devidx));
        return -ENOMEM;
    }
    char rpmb_name[32];
    snprintf(rpmb_name, sizeof(rpmb_name), "mmcblk%u%s", unsigned(card->host->index), subname ? subname : "");
    rpmb->id = devidx;
    rpmb->part_index = part_index;
    // From here on the structure is reference counted, and errors are handled with put_device()
    // rather than kfree().
    device_initialize(&rpmb->dev);
    dev_set_name(&rpmb->dev, "%s", rpmb_name);
    rpmb->dev.bus = &mmc_rpmb_bus_type;
    rpmb->dev.devt = MKDEV(MAJOR(mmc_rpmb_devt), unsigned(rpmb->id));
    rpmb->dev.parent = &card->dev;
    rpmb->dev.release = mmc_blk_rpmb_device_release;
    rpmb->md = md;
    // The caller already owns a reference to md, so the count can be raised directly without the
    // checks of mmc_blk_get().
    mutex_lock(&open_lock);
    md->usage++;
    mutex_unlock(&open_lock);
    cdev_init(&rpmb->chrdev, &mmc_rpmb_fileops);
    int ret = cdev_device_add(&rpmb->chrdev, &rpmb->dev);
    if (ret) {
        pr_err("%s: could not add character device\n", rpmb_name);
        // Triggers the release function, which returns the index, drops the reference to md and
        // frees the structure.
        put_device(&rpmb->dev);
        return ret;
    }
    // Added after full success, so mmc_blk_remove_parts() finds just devices that were registered.
    list_add(&rpmb->node, &md->rpmbs);
    char cap_str[10];
    string_get_size(size, 512, STRING_UNITS_2, cap_str, sizeof(cap_str));
    pr_info("%s: %s %s %s, chardev (%d:%d)\n", rpmb_name, mmc_card_id(card), card->cid.prod_name, cap_str,
            int(MAJOR(mmc_rpmb_devt)), rpmb->id);
    return 0;
}

static void mmc_blk_remove_rpmb_part(mmc_rpmb_data *rpmb)
{
    // Ends new opens first. Files already open keep their references, and the structure goes with
    // the last of them.
    cdev_device_del(&rpmb->chrdev, &rpmb->dev);
    put_device(&rpmb->dev);
}

// ---- disk operations -------------------------------------------------------------------------

static int mmc_blk_open(gendisk *disk, blk_mode_t mode)
{
    mutex_lock(&block_mutex);
    int ret = -ENXIO;
    // The reference is kept for as long as the disk is open and is dropped in mmc_blk_release().
    mmc_blk_data *md = mmc_blk_get(disk);
    if (md) {
        ret = 0;
        // Checks the protection of the card itself and gives the new reference back when refusing
        // a writer.
        if ((mode & BLK_OPEN_WRITE) && md->read_only) {
            mmc_blk_put(md);
            ret = -EROFS;
        }
    }
    mutex_unlock(&block_mutex);
    return ret;
}

static void mmc_blk_release(gendisk *disk)
{
    mutex_lock(&block_mutex);
    // Still set at this point, because the reference taken by the open kept the record alive.
    mmc_blk_data *md = static_cast<mmc_blk_data *>(disk->private_data);
    if (md)
        mmc_blk_put(md);
    mutex_unlock(&block_mutex);
}

static int mmc_blk_alternative_gpt_sector(gendisk *disk, u64 *sector)
{
    mmc_blk_data *md = static_cast<mmc_blk_data *>(disk->private_data);
    if (!md)
        return -EINVAL;
    if (!md->queue.card)
        return -ENODEV;
    return mmc_card_alternative_gpt_sector(md->queue.card, sector);
}

// A made-up geometry for programs that ask: 4 heads of 16 sectors a track.
static int mmc_blk_getgeo(gendisk *disk, hd_geometry *geo)
{
    // For example, 2097152 sectors (1 GiB) divided by 64 give 32768 cylinders.
    geo->cylinders = u16(get_capacity(disk) / (4 * 16));
    geo->heads = 4;
    geo->sectors = 16;
    return 0;
}

static constexpr block_device_operations mmc_bdops = {
    .open = mmc_blk_open,
    .release = mmc_blk_release,
    .ioctl = mmc_blk_ioctl,
    .getgeo = mmc_blk_getgeo,
    .alternative_gpt_sector = mmc_blk_alternative_gpt_sector,
};

// ---- attributes ------------------------------------------------------------------------------

static ssize_t force_ro_show(device *dev, device_attribute *attr, char *buf)
{
    gendisk *disk = dev_to_disk(dev);
    mmc_blk_data *md = mmc_blk_get(disk);
    if (!md)
        return -ENODEV;
    // Shows 1 if the disk is read-only although the card is not. On a card that is itself
    // protected both values are 1 and the result is 0.
    ssize_t ret = sysfs_emit(buf, "%d\n", get_disk_ro(disk) ^ md->read_only);
    mmc_blk_put(md);
    return ret;
}

static ssize_t force_ro_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    gendisk *disk = dev_to_disk(dev);
    unsigned long set;
    if (kstrtoul(buf, 0, &set))
        return -EINVAL;
    mmc_blk_data *md = mmc_blk_get(disk);
    if (!md)
        return -ENODEV;
    // Writing 0 lifts a forced or default protection, but not that of the card.
    set_disk_ro(disk, set || md->read_only);
    mmc_blk_put(md);
    return ssize_t(count);
}

static DEVICE_ATTR_RW(force_ro);

// The boot areas' write protection as the card reports it: 2 permanent, 1 until the card's next
// power-on, 0 none.
static ssize_t ro_lock_until_next_power_on_show(device *dev, device_attribute *attr, char *buf)
{
    mmc_blk_data *md = mmc_blk_get(dev_to_disk(dev));
    if (!md)
        return -ENODEV;
    u8 lock = md->queue.card->ext_csd.boot_ro_lock;
    // Permanent protection is tested first, as it outranks the power-on kind when both bits are
    // set.
    int state = (lock & EXT_CSD_BOOT_WP_B_PERM_WP_EN) ? 2 : (lock & EXT_CSD_BOOT_WP_B_PWR_WP_EN) ? 1 : 0;
    ssize_t ret = sysfs_emit(buf, "%d\n", state);
    mmc_blk_put(md);
    return ret;
}

// Writing 1 locks the boot areas until the card's next power-on and makes the user area and
// every boot-area disk read-only; other numbers change nothing.
static ssize_t ro_lock_until_next_power_on_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    unsigned long set;
    if (kstrtoul(buf, 0, &set))
        return -EINVAL;
    if (set != 1)
        return ssize_t(count);
    mmc_blk_data *md = mmc_blk_get(dev_to_disk(dev));
    if (!md)
        return -ENODEV;
    mmc_card *card = md->queue.card;
    ssize_t ret = ssize_t(count);
    // Sent through the disk's queue so that the register write does not interrupt a running
    // transfer; mmc_blk_ioctl_run() carries it out.
    request *req = blk_mq_alloc_request(md->queue.queue, REQ_OP_DRV_OUT, 0);
    if (IS_ERR(req)) {
        ret = PTR_ERR(req);
    } else {
        mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
        mqrq->drv_op = MMC_DRV_OP_BOOT_WP;
        mqrq->drv_op_result = -EIO;
        blk_execute_rq(req, false);
        // Fetched before the request that holds it is freed.
        int err = mqrq->drv_op_result;
        blk_mq_free_request(req);
        if (err) {
            ret = err;
        } else {
            // One write locks the boot areas together, so the main record's list is used to find
            // the other boot disks and not just the one written to.
            auto *main_md = static_cast<mmc_blk_data *>(dev_get_drvdata(&card->dev));
            if (main_md) {
                pr_info("%s: Locking boot partition ro until next power on\n", main_md->disk->disk_name);
                set_disk_ro(main_md->disk, true);
                for (auto *part_md : list_entries(&main_md->part, &mmc_blk_data::part_node)) {
                    if (part_md->area_type & MMC_BLK_DATA_AREA_BOOT) {
                        pr_info("%s: Locking boot partition ro until next power on\n", part_md->disk->disk_name);
                        set_disk_ro(part_md->disk, true);
                    }
                }
            }
        }
    }
    mmc_blk_put(md);
    return ret;
}

static DEVICE_ATTR_RW(ro_lock_until_next_power_on);

static sysfs_attribute *mmc_disk_attrs[] = {&dev_attr_force_ro.attr, &dev_attr_ro_lock_until_next_power_on.attr,
                                            nullptr};

// The lock exists on the boot-area disks of cards that can lock them; it is read-only once the
// card has power-on protection disabled for good.
static umode_t mmc_disk_attrs_is_visible(kobject *kobj, sysfs_attribute *a, int n)
{
    umode_t mode = a->mode;
    // Other attributes keep their own mode; the rules below apply to the lock alone.
    if (a != &dev_attr_ro_lock_until_next_power_on.attr)
        return mode;
    mmc_blk_data *md = mmc_blk_get(dev_to_disk(kobj_to_dev(kobj)));
    if (!md)
        return 0;
    mmc_card *card = md->queue.card;
    if (!(md->area_type & MMC_BLK_DATA_AREA_BOOT) || !card || !card->ext_csd.boot_ro_lockable)
        mode = 0;
    else if (card->ext_csd.boot_ro_lock & EXT_CSD_BOOT_WP_B_PERM_WP_DIS)
        mode = 0444;
    mmc_blk_put(md);
    return mode;
}

static const attribute_group mmc_disk_attr_group = {.is_visible = mmc_disk_attrs_is_visible, .attrs = mmc_disk_attrs};
static const attribute_group *mmc_disk_attr_groups[] = {&mmc_disk_attr_group, nullptr};

// ---- disks -----------------------------------------------------------------------------------

static mmc_blk_data *mmc_blk_alloc_req(mmc_card *card, device *parent, u64 size, bool default_ro,
                                       const char *subname, u32 area_type, u32 part_type)
{
    // Creates the queue, record and disk of one area. The result is the record or an error
    // pointer, and a failure undoes all earlier steps.
    int devidx = ida_alloc_range(&mmc_blk_ida, 0, max_devices - 1, GFP_KERNEL);
    if (devidx < 0) {
        if (devidx == -ENOSPC)
            dev_err(mmc_dev(card->host), "no more device IDs available\n");
        return static_cast<mmc_blk_data *>(ERR_PTR(devidx));
    }
    auto *md = static_cast<mmc_blk_data *>(kzalloc(sizeof(mmc_blk_data), GFP_KERNEL));
    if (!md) {
        ida_free(&mmc_blk_ida, unsigned(devidx));
        return static_cast<mmc_blk_data *>(ERR_PTR(-ENOMEM));
    }
    md->name_idx = unsigned(devidx);
    md->area_type = area_type;
    // Write-protected cards, and cards without the block-write class, are read-only.
    md->read_only = (card->state & MMC_STATE_READONLY) || !(card->csd.cmdclass & 0x10);
    md->parent = parent;

    queue_limits lim = {};
    // CMD23 is used when both host and card know it; mmc_blk_rw_rq_prep() reads this flag for each
    // transfer.
    if (mmc_host_can_cmd23(card->host) && mmc_card_can_cmd23(card))
        md->flags |= MMC_BLK_CMD23;
    // Announces a write cache to the block layer, which makes it send flush requests; without the
    // feature it would take completed writes as durable.
    if (card->host->bus_ops && card->host->bus_ops->cache_enabled && card->host->bus_ops->cache_enabled(card->host))
        lim.features |= BLK_FEAT_WRITE_CACHE;

    // Set before the queue is created, since the request path reaches the record through this
    // pointer.
    md->queue.blkdata = md;
    md->disk = mmc_init_queue(&md->queue, card, &lim);
    if (IS_ERR(md->disk)) {
        int ret = int(PTR_ERR(md->disk));
        kfree(md);
        ida_free(&mmc_blk_ida, unsigned(devidx));
        return static_cast<mmc_blk_data *>(ERR_PTR(ret));
    }
    INIT_LIST_HEAD(&md->part);
    INIT_LIST_HEAD(&md->rpmbs);
    INIT_LIST_HEAD(&md->part_node);
    // The driver's own reference, given up in mmc_blk_remove_req().
    md->usage = 1;
    md->part_type = part_type;
    md->part_curr = part_type;

    gendisk *disk = md->disk;
    disk->major = MMC_BLOCK_MAJOR;
    disk->minors = mmc_blk_perdev_minors;
    // Index 2 with 8 minors per disk gets minors 16 to 23: the disk itself and up to seven
    // partitions.
    disk->first_minor = devidx * mmc_blk_perdev_minors;
    disk->fops = &mmc_bdops;
    disk->private_data = md;
    // default_ro sets just the starting state and can be undone through force_ro, unlike
    // md->read_only.
    set_disk_ro(disk, md->read_only || default_ro);
    // The name follows the host, not the disk index.
    snprintf(disk->disk_name, sizeof(disk->disk_name), "mmcblk%u%s", unsigned(card->host->index), subname);
    set_capacity(disk, size);

    char cap_str[10];
    string_get_size(size, 512, STRING_UNITS_2, cap_str, sizeof(cap_str));
    pr_info("%s: %s %s %s%s\n", disk->disk_name, mmc_card_id(card), card->cid.prod_name, cap_str,
            md->read_only ? " (ro)" : "");

    // Must precede device_add_disk(), which already reads the partition table: those requests look
    // up the main record to track the selected partition.
    if (area_type & MMC_BLK_DATA_AREA_MAIN)
        dev_set_drvdata(&card->dev, md);

    int ret = device_add_disk(parent, disk, mmc_disk_attr_groups);
    if (ret) {
        // Taken back because the record is about to be freed and the card must not keep a pointer
        // to it.
        if (area_type & MMC_BLK_DATA_AREA_MAIN)
            dev_set_drvdata(&card->dev, nullptr);
        disk->private_data = nullptr;
        put_disk(disk);
        blk_mq_free_tag_set(&md->queue.tag_set);
        kfree(md);
        ida_free(&mmc_blk_ida, unsigned(devidx));
        return static_cast<mmc_blk_data *>(ERR_PTR(ret));
    }
    return md;
}

static void mmc_blk_remove_req(mmc_blk_data *md)
{
    // Requests still queued fail once the card is marked gone; open files keep the record.
    del_gendisk(md->disk);
    // Follows the removal of the disk, when no new requests arrive, and precedes the put, which
    // may free the queue along with the record.
    mmc_cleanup_queue(&md->queue);
    mmc_blk_put(md);
}

// The block driver's card quirks.
static void add_quirk_mmc(mmc_card *card, int data)
{
    // Some table entries could also match a card of the other type by name and maker, so the type
    // is checked before the quirk is set.
    if (mmc_card_mmc(card))
        card->quirks |= u32(data);
}
static void add_quirk_sd(mmc_card *card, int data)
{
    if (mmc_card_sd(card))
        card->quirks |= u32(data);
}
static void add_quirk(mmc_card *card, int data) { card->quirks |= u32(data); }

// An entry matches by name, maker and OEM number; the remaining fields are set to accept any
// value.
#define MMC_BLK_FIXUP(_name, _manfid, _oemid, _fixup, _data)                                       \
    {_name, 0, ~0ull, _manfid, _oemid, CID_YEAR_ANY, CID_MONTH_ANY, SDIO_ANY_ID, SDIO_ANY_ID,      \
     EXT_CSD_REV_ANY, nullptr, _fixup, int(_data)}

// Applied in mmc_blk_probe() before the disks are created. The quirks steer the code above:
// MMC_QUIRK_BLK_NO_CMD23, for example, makes ordinary transfers open-ended. The empty entry ends
// the table.
static const mmc_fixup mmc_blk_fixups[] = {
    MMC_BLK_FIXUP("SEM02G", 0x2, 0x100, add_quirk, MMC_QUIRK_INAND_CMD38),
    MMC_BLK_FIXUP("SEM04G", 0x2, 0x100, add_quirk, MMC_QUIRK_INAND_CMD38),
    MMC_BLK_FIXUP("SEM08G", 0x2, 0x100, add_quirk, MMC_QUIRK_INAND_CMD38),
    MMC_BLK_FIXUP("SEM16G", 0x2, 0x100, add_quirk, MMC_QUIRK_INAND_CMD38),
    MMC_BLK_FIXUP("SEM32G", 0x2, 0x100, add_quirk, MMC_QUIRK_INAND_CMD38),
    MMC_BLK_FIXUP("SDMB-32", 0x2, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_BLK_NO_CMD23),
    MMC_BLK_FIXUP("SDM032", 0x2, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_BLK_NO_CMD23),
    MMC_BLK_FIXUP("MMC08G", 0x11, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_BLK_NO_CMD23),
    MMC_BLK_FIXUP("MMC16G", 0x11, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_BLK_NO_CMD23),
    MMC_BLK_FIXUP("MMC32G", 0x11, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_BLK_NO_CMD23),
    MMC_BLK_FIXUP("AF SD", 0x9, CID_OEMID_ANY, add_quirk_sd, MMC_QUIRK_BLK_NO_CMD23),
    MMC_BLK_FIXUP("APUSD", 0x27, 0x5048, add_quirk_sd, MMC_QUIRK_BLK_NO_CMD23),
    MMC_BLK_FIXUP(nullptr, 0x13, 0x200, add_quirk_mmc, MMC_QUIRK_LONG_READ_TIME),
    MMC_BLK_FIXUP("008GE0", 0x11, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_LONG_READ_TIME),
    MMC_BLK_FIXUP("M8G2FA", 0x15, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_SEC_ERASE_TRIM_BROKEN),
    MMC_BLK_FIXUP("MAG4FA", 0x15, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_SEC_ERASE_TRIM_BROKEN),
    MMC_BLK_FIXUP("MBG8FA", 0x15, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_SEC_ERASE_TRIM_BROKEN),
    MMC_BLK_FIXUP("MCGAFA", 0x15, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_SEC_ERASE_TRIM_BROKEN),
    MMC_BLK_FIXUP("VAL00M", 0x15, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_SEC_ERASE_TRIM_BROKEN),
    MMC_BLK_FIXUP("VYL00M", 0x15, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_SEC_ERASE_TRIM_BROKEN),
    MMC_BLK_FIXUP("KYL00M", 0x15, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_SEC_ERASE_TRIM_BROKEN),
    MMC_BLK_FIXUP("VZL00M", 0x15, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_SEC_ERASE_TRIM_BROKEN),
    MMC_BLK_FIXUP("V10008", 0x70, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_TRIM_BROKEN),
    MMC_BLK_FIXUP("V10016", 0x70, CID_OEMID_ANY, add_quirk_mmc, MMC_QUIRK_TRIM_BROKEN),
    MMC_BLK_FIXUP("Q2J54A", 0x13, 0x14e, add_quirk_mmc, 0x11000),
    MMC_BLK_FIXUP("M62704", 0x70, 0x100, add_quirk_mmc, MMC_QUIRK_TRIM_BROKEN),
    MMC_BLK_FIXUP("IY2964", 0x70, 0x100, add_quirk_mmc, MMC_QUIRK_BROKEN_SECURE_ERASE_LIMIT),
    MMC_BLK_FIXUP("IB2932", 0x70, 0x100, add_quirk_mmc, MMC_QUIRK_BROKEN_SECURE_ERASE_LIMIT),
    {},
};

// An eMMC card's hardware partitions: RPMB partitions as character devices, the others as
// disks under the main one.
static int mmc_blk_alloc_parts(mmc_card *card, mmc_blk_data *md)
{
    if (!mmc_card_mmc(card))
        return 0;
    for (unsigned idx = 0; idx < card->nr_parts; idx++) {
        const mmc_part *p = &card->part[idx];
        if (p->area_type & MMC_BLK_DATA_AREA_RPMB) {
            // Partition sizes are in bytes and become 512-byte sectors: 4194304 >> 9 = 8192.
            int ret = mmc_blk_alloc_rpmb_part(card, md, p->part_cfg, p->size >> 9, p->name);
            if (ret)
                return ret;
        } else if (p->size) {
            mmc_blk_data *part_md = mmc_blk_alloc_req(card, disk_to_dev(md->disk), p->size >> 9, p->force_ro,
                                                      p->name, p->area_type, p->part_cfg);
            // Partitions created so far stay on the lists, and mmc_blk_probe() removes them when
            // it sees the error.
            if (IS_ERR(part_md))
                return int(PTR_ERR(part_md));
            list_add(&part_md->part_node, &md->part);
        }
    }
    return 0;
}

static void mmc_blk_remove_parts(mmc_card *card, mmc_blk_data *md)
{
    // The safe form of the loop is needed because an entry may be freed in its own pass.
    for (auto *rpmb : list_entries_safe(&md->rpmbs, &mmc_rpmb_data::node)) {
        // Unlinked first, while the entry is certain to exist; the call after it may free the
        // structure.
        list_del(&rpmb->node);
        mmc_blk_remove_rpmb_part(rpmb);
    }
    for (auto *part_md : list_entries_safe(&md->part, &mmc_blk_data::part_node)) {
        list_del(&part_md->part_node);
        mmc_blk_remove_req(part_md);
    }
}

static int mmc_blk_probe(mmc_card *card)
{
    // Only cards that can read blocks.
    if (!(card->csd.cmdclass & 0x4))
        return -ENODEV;
    mmc_fixup_device(card, mmc_blk_fixups);

    // Needed before the first disk is added, because completions of its first reads may already
    // queue work here.
    card->complete_wq = alloc_workqueue("mmc_complete", WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_PERCPU, 0);
    if (!card->complete_wq) {
        pr_err("Failed to create mmc completion workqueue");
        return -ENOMEM;
    }

    u64 size;
    // Block-addressed MMC cards state their sector count directly. Others give a capacity in read
    // blocks: 1000 blocks of 1024 bytes (read_blkbits 10) are 1000 << 1 = 2000 sectors.
    if (!mmc_card_sd(card) && mmc_card_blockaddr(card))
        size = card->ext_csd.sectors;
    else
        size = card->csd.capacity << (card->csd.read_blkbits - 9);
    mmc_blk_data *md = mmc_blk_alloc_req(card, &card->dev, size, false, "", MMC_BLK_DATA_AREA_MAIN, 0);
    if (IS_ERR(md)) {
        destroy_workqueue(card->complete_wq);
        card->complete_wq = nullptr;
        return int(PTR_ERR(md));
    }
    int ret = mmc_blk_alloc_parts(card, md);
    // Some partitions may exist by now, so the same removal order as in mmc_blk_remove() is
    // followed.
    if (ret) {
        mmc_blk_remove_parts(card, md);
        dev_set_drvdata(&card->dev, nullptr);
        mmc_blk_remove_req(md);
        destroy_workqueue(card->complete_wq);
        card->complete_wq = nullptr;
        return ret;
    }
    return 0;
}

static void mmc_blk_remove(mmc_card *card)
{
    mmc_blk_data *md = mmc_blk_main(card);
    if (!md)
        return;
    // Partition disks go first: they are children of the main disk, and their requests rely on the
    // main record to switch areas.
    mmc_blk_remove_parts(card, md);
    if (md->part_curr != md->part_type) {
        // The switch sends a command outside the request path, so the host has to be claimed by
        // hand. It leaves the card on its user area for whoever uses it next.
        mmc_claim_host(card->host);
        mmc_blk_part_switch(card, md->part_type);
        mmc_release_host(card->host);
    }
    // With the partitions gone, requests still queued for the main disk need no switch, and
    // mmc_blk_part_switch() returns 0 without a main record.
    dev_set_drvdata(&card->dev, nullptr);
    mmc_blk_remove_req(md);
    // Destroyed after the queues are cleaned up, since a finishing transfer may still queue work
    // on it.
    destroy_workqueue(card->complete_wq);
    card->complete_wq = nullptr;
}

static void mmc_blk_shutdown(mmc_card *card)
{
    mmc_blk_data *md = mmc_blk_main(card);
    if (!md)
        return;
    // Stops the main disk's queue and then those of the partitions, so no new requests reach the
    // card while the system goes down.
    mmc_queue_suspend(&md->queue);
    for (auto *part_md : list_entries(&md->part, &mmc_blk_data::part_node))
        mmc_queue_suspend(&part_md->queue);
}

static mmc_driver mmc_driver = {
    .drv = {.name = "mmcblk"},
    .probe = mmc_blk_probe,
    .remove = mmc_blk_remove,
    .shutdown = mmc_blk_shutdown,
};

int mmc_blk_init()
{
    if (mmc_blk_perdev_minors <= 0)
        mmc_blk_perdev_minors = 8;
    if (mmc_blk_perdev_minors != 8)
        pr_info("mmcblk: using %d minors per device\n", mmc_blk_perdev_minors);
    // A major number has 1 << 20 minors. With 8 per disk that would allow 131072 disks, so the cap
    // of 256 applies; with 8192 per disk the result is 128.
    max_devices = min(unsigned(1 << 20) / unsigned(mmc_blk_perdev_minors), MAX_DEVICES);
    int res = bus_register(&mmc_rpmb_bus_type);
    if (res) {
        pr_err("mmcblk: could not register RPMB bus type\n");
        return res;
    }
    res = alloc_chrdev_region(&mmc_rpmb_devt, 0, MAX_DEVICES, "rpmb");
    if (res) {
        pr_err("mmcblk: failed to allocate rpmb chrdev region\n");
        goto out_bus_unreg;
    }
    res = register_blkdev(MMC_BLOCK_MAJOR, "mmc");
    if (res)
        goto out_chrdev_unreg;
    // Registered last, because cards already present may be probed at once and need the RPMB bus,
    // the device numbers and max_devices.
    res = mmc_register_driver(&mmc_driver);
    if (res)
        goto out_blkdev_unreg;
    return 0;
// The labels undo the registrations in reverse order; each failure jumps to the step that
// succeeded just before it.
out_blkdev_unreg:
    unregister_blkdev(MMC_BLOCK_MAJOR, "mmc");
out_chrdev_unreg:
    unregister_chrdev_region(mmc_rpmb_devt, MAX_DEVICES);
out_bus_unreg:
    bus_unregister(&mmc_rpmb_bus_type);
    return res;
}
device_initcall(mmc_blk_init);

} // namespace vorel
