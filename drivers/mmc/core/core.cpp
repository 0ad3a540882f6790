// The MMC core: starting requests on a host and taking their completion, synchronous waits
// with retries, data time-outs, the claim protocol, card detection and the rescan that picks a
// card protocol, slot power, and the bus-setting calls that all end in one set_ios.
#include "core.h"

#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/leds.h>
#include <vorel/moduleparam.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/scatterlist.h>
#include <vorel/string.h>
#include <vorel/wait.h>

namespace vorel {

// ---- requests --------------------------------------------------------------------------------

static void mmc_led(mmc_host *host, unsigned int brightness)
{
    // The trigger is optional, so a host without one passes through here untouched.
    if (host->led)
        led_trigger_event(host->led, brightness);
}

// mmc_request_done uses this to tell tuning blocks apart. CRC errors are an ordinary result while
// a sampling point is being searched for, and counting them there would ask for another re-tune in
// the middle of tuning.
static bool mmc_is_tuning_cmd(u32 opcode)
{
    return opcode == MMC_SEND_TUNING_BLOCK || opcode == MMC_SEND_TUNING_BLOCK_HS200;
}

// Host drivers call this when a request has ended. It settles the bookkeeping in a fixed order:
// duplicate check, byte count, re-tune request, release of command waiters, LED, and the issuer's
// callback last. Nothing here touches mrq after the callback, because the issuer may reuse or free
// it there.
void mmc_request_done(mmc_host *host, mmc_request *mrq)
{
    mmc_command *cmd = mrq->cmd;
    // A host driver that completes one request twice would run the issuer's callback again on
    // a request it may already have reused or freed: the second completion is refused.
    if (WARN(mrq->finished, "%s: request CMD%u completed twice\n", mmc_hostname(host), cmd ? cmd->opcode : 0))
        return;
    // __mmc_start_request clears the flag again, so each retry of the same request may complete
    // once.
    mrq->finished = true;
    int err = cmd->error;

    // A host that reports more bytes than were asked for would make the issuer advance past its
    // buffer, so the count is cut to the request size. With blksz 512 and 8 blocks, a report of
    // 5000 becomes 4096.
    if (mrq->data && mrq->data->bytes_xfered > mrq->data->blksz * mrq->data->blocks) {
        WARN(1, "%s: CMD%u reported %u bytes moved of %u\n", mmc_hostname(host), cmd->opcode,
             mrq->data->bytes_xfered, mrq->data->blksz * mrq->data->blocks);
        mrq->data->bytes_xfered = mrq->data->blksz * mrq->data->blocks;
    }

    // A CRC error in any phase (command, CMD23, data or stop) hints that the sampling point has
    // drifted, so a re-tune is asked for before later traffic. Code that expects CRC errors can
    // switch this off with retune_crc_disable.
    if (!mmc_is_tuning_cmd(cmd->opcode) && !host->retune_crc_disable) {
        if (err == -EILSEQ || (mrq->sbc && mrq->sbc->error == -EILSEQ) ||
            (mrq->data && mrq->data->error == -EILSEQ) || (mrq->stop && mrq->stop->error == -EILSEQ))
            mmc_retune_needed(host);
    }

    // An SPI card that calls the command illegal will give the same answer again, so the remaining
    // retries are dropped and the waiter gets the error at once.
    if (err && cmd->retries && mmc_host_is_spi(host) && (cmd->resp[0] & R1_SPI_ILLEGAL_COMMAND))
        cmd->retries = 0;

    if (host->ongoing_mrq == mrq)
        host->ongoing_mrq = nullptr;
    if (!completion_done(&mrq->cmd_completion))
        complete_all(&mrq->cmd_completion);

    // While an error still has retries left, mmc_wait_for_req_done will send the request again, so
    // the LED stays lit. It also stays lit while another request is still moving data.
    if (!err || !cmd->retries || mmc_card_removed(host->card)) {
        if (!host->ongoing_mrq)
            mmc_led(host, LED_OFF);
    }

    if (mrq->done)
        mrq->done(mrq);
}

// Ends just the command phase of a request, letting mmc_wait_ongoing_tfr_cmd go on while the data
// phase may still run. __mmc_start_req also calls it for a request that failed to start, so that
// nobody waits for its command.
void mmc_command_done(mmc_host *host, mmc_request *mrq)
{
    if (host->ongoing_mrq == mrq)
        host->ongoing_mrq = nullptr;
    if (!completion_done(&mrq->cmd_completion))
        complete_all(&mrq->cmd_completion);
}

// Fails a request that never reached the host driver. Zeroing the retries keeps
// mmc_wait_for_req_done from starting it again, and going through mmc_request_done means the
// issuer still gets its callback.
static void mmc_complete_at_once(mmc_host *host, mmc_request *mrq, int err)
{
    mrq->cmd->error = err;
    mrq->cmd->retries = 0;
    mmc_request_done(host, mrq);
}

// The SDIO commands that move data: CMD53, and CMD52 unless it addresses the abort or the
// bus-suspend register.
static bool sdio_is_io_busy(u32 opcode, u32 arg)
{
    if (opcode == SD_IO_RW_EXTENDED)
        return true;
    if (opcode != SD_IO_RW_DIRECT)
        return false;
    // Bits 9 to 25 of the argument hold the 17-bit register address. Abort and suspend have to get
    // through while the card is busy, so they skip the busy wait in __mmc_start_request.
    unsigned addr = (arg >> 9) & 0x1ffff;
    return addr != SDIO_CCCR_ABORT && addr != SDIO_CCCR_SUSPEND;
}

// Hands a prepared request to the host driver. It is called for the first attempt and again for
// each retry, so it may not repeat one-time work such as taking the re-tune hold. Failures in here
// are reported through completion, not by a return value.
static void __mmc_start_request(mmc_host *host, mmc_request *mrq)
{
    mrq->finished = false;
    // Any pending re-tune is run before the request's own command goes out; if it fails, the
    // request ends with that error.
    int err = mmc_retune(host);
    if (err) {
        mmc_complete_at_once(host, mrq, err);
        return;
    }

    if (sdio_is_io_busy(mrq->cmd->opcode, mrq->cmd->arg) && host->ops->card_busy) {
        // Polls about once a millisecond, up to 499 sleeps or roughly half a second. tries reaches
        // zero just when the card was still busy at the last look, which is what the -EBUSY test
        // relies on.
        int tries = 500;
        while (host->ops->card_busy(host) && --tries)
            mmc_delay(1);
        if (!tries) {
            mmc_complete_at_once(host, mrq, -EBUSY);
            return;
        }
    }

    // Such a request lets other commands run during its data phase. It is recorded as the ongoing
    // one, and the next starter waits on cmd_completion, which must be re-armed here because a
    // retry finds it already completed.
    if (mrq->cap_cmd_during_tfr) {
        host->ongoing_mrq = mrq;
        reinit_completion(&mrq->cmd_completion);
    }

    // A direct request cannot share the bus with the command-queue engine, so the engine is turned
    // off first and the flag records that.
    if (host->cqe_on && host->cqe_ops && host->cqe_ops->cqe_off)
        host->cqe_ops->cqe_off(host), host->cqe_on = false;
    host->ops->request(host, mrq);
}

// Links the parts of a request to each other and clears their old errors, so a reused request
// doesn't report a past failure. It returns -EINVAL if the data breaks a host limit or if the
// scatterlist doesn't add up to blksz times blocks: 8 blocks of 512 need exactly 4096 bytes in the
// list.
static int mmc_mrq_prep(mmc_host *host, mmc_request *mrq)
{
    if (mrq->sbc) {
        mrq->sbc->error = 0;
        mrq->sbc->mrq = mrq;
    }
    if (mrq->cmd) {
        mrq->cmd->error = 0;
        mrq->cmd->mrq = mrq;
        mrq->cmd->data = mrq->data;
    }
    if (mrq->stop) {
        mrq->stop->error = 0;
        mrq->stop->mrq = mrq;
    }
    if (mrq->data) {
        mmc_data *data = mrq->data;
        // The product is taken in 64 bits, so a large block size and count cannot wrap around to a
        // value that passes the limit.
        if (data->blksz > host->max_blk_size || data->blocks > host->max_blk_count ||
            u64(data->blksz) * data->blocks > host->max_req_size)
            return -EINVAL;
        u64 sz = 0;
        scatterlist *sg;
        unsigned i;
        for_each_sg(data->sg, sg, data->sg_len, i)
            sz += sg->length;
        if (sz != u64(data->blksz) * data->blocks)
            return -EINVAL;
        data->error = 0;
        data->mrq = mrq;
        if (mrq->stop) {
            data->stop = mrq->stop;
            mrq->stop->data = data;
        }
    }
    return 0;
}

// Starts a request without waiting. On a nonzero return the host driver was not called and the
// callback will not run, so the caller has to finish the request itself, as __mmc_start_req does.
// The caller must hold the host claim.
int mmc_start_request(mmc_host *host, mmc_request *mrq)
{
    if (mrq->cmd->has_ext_addr)
        mmc_send_ext_addr(host, mrq->cmd->ext_addr);

    // Initialised ahead of the checks that can fail, because the error path in __mmc_start_req
    // completes this very object.
    init_completion(&mrq->cmd_completion);
    // The hold is taken before those checks too: mmc_wait_for_req_done drops one hold whether or
    // not the start succeeded. Moving it below a return would unbalance the count.
    mmc_retune_hold(host);

    if (mmc_card_removed(host->card))
        return -ENOMEDIUM;

    WARN_ON(!host->claimed);
    int err = mmc_mrq_prep(host, mrq);
    if (err)
        return err;
    if (host->uhs2_transfer)
        mmc_uhs2_prepare_cmd(host, mrq);

    mmc_led(host, LED_FULL);
    __mmc_start_request(host, mrq);
    return 0;
}

static void mmc_wait_done(mmc_request *mrq) { complete(&mrq->completion); }

// Waits until the command line is free, not until the data has finished. Without an ongoing
// request it returns at once.
static void mmc_wait_ongoing_tfr_cmd(mmc_host *host)
{
    mmc_request *ongoing = host->ongoing_mrq;
    if (ongoing && !completion_done(&ongoing->cmd_completion))
        wait_for_completion(&ongoing->cmd_completion);
}

static int __mmc_start_req(mmc_host *host, mmc_request *mrq)
{
    mmc_wait_ongoing_tfr_cmd(host);
    init_completion(&mrq->completion);
    mrq->done = mmc_wait_done;
    int err = mmc_start_request(host, mrq);
    // A request that could not start gets no callback, so both completions are signalled here. A
    // later mmc_wait_for_req_done then returns instead of sleeping forever.
    if (err) {
        mrq->cmd->error = err;
        mmc_command_done(host, mrq);
        complete(&mrq->completion);
    }
    return err;
}

// Waits for the request and drives its retries. Each pass consumes one completion, and a failed
// command with retries left is started again without going through mmc_start_request, so the one
// re-tune hold covers all attempts. A removed card ends the loop early.
void mmc_wait_for_req_done(mmc_host *host, mmc_request *mrq)
{
    for (;;) {
        wait_for_completion(&mrq->completion);
        mmc_command *cmd = mrq->cmd;
        if (!cmd->error || !cmd->retries || mmc_card_removed(host->card))
            break;
        mmc_retune_recheck(host);
        cmd->retries--;
        // The error must be cleared before the restart, or the old value would be read as the
        // result of the new attempt.
        cmd->error = 0;
        __mmc_start_request(host, mrq);
    }
    mmc_retune_release(host);
}

// Synchronous for ordinary requests. With cap_cmd_during_tfr set it returns once the request is
// started, and the caller must call mmc_wait_for_req_done later, both to get the retries and to
// drop the re-tune hold.
void mmc_wait_for_req(mmc_host *host, mmc_request *mrq)
{
    __mmc_start_req(host, mrq);
    if (!mrq->cap_cmd_during_tfr)
        mmc_wait_for_req_done(host, mrq);
}

bool mmc_is_req_done(mmc_host *host, mmc_request *mrq) { return completion_done(&mrq->completion); }

// Sends one command without data and returns its error. retries counts the extra attempts, so 3
// allows up to four in all. The request may live on the stack because it starts zeroed, so
// cap_cmd_during_tfr is off and this call waits until the request is over.
int mmc_wait_for_cmd(mmc_host *host, mmc_command *cmd, int retries)
{
    mmc_request mrq = {};
    memset(cmd->resp, 0, sizeof(cmd->resp));
    cmd->retries = u32(retries);
    mrq.cmd = cmd;
    cmd->data = nullptr;
    mmc_wait_for_req(host, &mrq);
    return cmd->error;
}

// Derives the data time-out from the card's CSD access time. SD cards get a factor of 100 and
// others 10, shifted left by the write factor for writes. An SD card with a TAAC of 1 ms and a
// write factor of 2 gets 1 ms * 400 = 400 ms per write. SDIO cards have a flat second.
void mmc_set_data_timeout(mmc_data *data, const mmc_card *card)
{
    if (mmc_card_sdio(card)) {
        data->timeout_ns = 1000000000;
        data->timeout_clks = 0;
        return;
    }
    unsigned mult = mmc_card_sd(card) ? 100 : 10;
    if (data->flags & MMC_DATA_WRITE)
        mult <<= card->csd.r2w_factor;
    // The product of a long TAAC and the write factor does not fit 32 bits: it saturates.
    u64 ns = u64(card->csd.taac_ns) * mult, clks = u64(card->csd.taac_clks) * mult;
    data->timeout_ns = u32(min<u64>(ns, 0xffffffffu));
    data->timeout_clks = u32(min<u64>(clks, 0xffffffffu));

    // The SD limits are 3 s for writes and 100 ms for reads. A TAAC of 1.5 ms gives 150 ms for a
    // read, which is cut to 100 ms. A computed time of zero takes the limit as well, since it
    // would leave no time at all.
    if (mmc_card_sd(card)) {
        u64 timeout_us = data->timeout_ns / 1000;
        u32 clock = card->host->ios.clock;
        // The clock part counts only if the bus runs at 1 kHz or more, which also keeps a stopped
        // clock from causing a division by zero.
        if (clock / 1000)
            timeout_us += u64(data->timeout_clks) * 1000 / (clock / 1000);
        u32 limit_us = (data->flags & MMC_DATA_WRITE) ? 3000000 : 100000;
        if (timeout_us > limit_us || !timeout_us) {
            data->timeout_ns = limit_us * 1000;
            data->timeout_clks = 0;
        }
    }

    if ((card->quirks & MMC_QUIRK_LONG_READ_TIME) && (data->flags & MMC_DATA_READ)) {
        data->timeout_ns = 600000000;
        data->timeout_clks = 0;
    }

    // Over SPI the time-out is raised to at least 1 s for writes and 100 ms for reads. This comes
    // last so that it also lifts values set by the steps above.
    if (mmc_host_is_spi(card->host)) {
        if (data->flags & MMC_DATA_WRITE) {
            if (data->timeout_ns < 1000000000)
                data->timeout_ns = 1000000000;
        } else if (data->timeout_ns < 100000000) {
            data->timeout_ns = 100000000;
        }
    }
}

// ---- command-queue engine (only hosts with cqe_ops reach these) ------------------------------

int mmc_cqe_start_req(mmc_host *host, mmc_request *mrq)
{
    if (!host->cqe_ops || !host->cqe_ops->cqe_request)
        return -EOPNOTSUPP;
    int err = mmc_retune(host);
    if (err)
        return err;
    mrq->host = host;
    err = mmc_mrq_prep(host, mrq);
    if (err)
        return err;
    if (host->uhs2_transfer)
        mmc_uhs2_prepare_cmd(host, mrq);
    return host->cqe_ops->cqe_request(host, mrq);
}

void mmc_cqe_post_req(mmc_host *host, mmc_request *mrq)
{
    if (host->cqe_ops && host->cqe_ops->cqe_post_req)
        host->cqe_ops->cqe_post_req(host, mrq);
}

// The engine's counterpart of mmc_request_done: it asks for a re-tune after a CRC error and runs
// the callback. cmd may be null here, because a queued transfer can consist of data alone.
void mmc_cqe_request_done(mmc_host *host, mmc_request *mrq)
{
    if ((mrq->cmd && mrq->cmd->error == -EILSEQ) || (mrq->data && mrq->data->error == -EILSEQ))
        mmc_retune_needed(host);
    if (mrq->done)
        mrq->done(mrq);
}

// Brings card and engine back to an idle queue: stop the engine, end any transfer with CMD12, wait
// for the card to leave busy, discard the queued tasks, then let the engine finish. The result is
// that of the task-management command; the outcome of CMD12 and of the busy poll is ignored.
int mmc_cqe_recovery(mmc_host *host)
{
    if (!host->cqe_ops)
        return -EOPNOTSUPP;
    host->retune_now = false;
    // Held across the whole sequence. The commands inside take and drop holds of their own, so
    // this one has to be released separately at the end.
    mmc_retune_hold(host);
    pr_warn("%s: running CQE recovery\n", mmc_hostname(host));
    if (host->cqe_ops->cqe_recovery_start)
        host->cqe_ops->cqe_recovery_start(host);

    mmc_command cmd = {};
    cmd.opcode = MMC_STOP_TRANSMISSION;
    cmd.flags = MMC_RSP_R1B_NO_CRC | MMC_CMD_AC;
    cmd.busy_timeout = 1000;
    mmc_wait_for_cmd(host, &cmd, 3);
    if (host->card)
        mmc_poll_for_busy(host->card, 1000, true, MMC_BUSY_IO);

    // Cleared before reuse so that the response, error and flags of CMD12 don't leak into the next
    // command.
    cmd = {};
    cmd.opcode = MMC_CMDQ_TASK_MGMT;
    cmd.arg = 1;
    cmd.flags = MMC_RSP_R1B_NO_CRC | MMC_CMD_AC;
    cmd.busy_timeout = 1000;
    int err = mmc_wait_for_cmd(host, &cmd, 3);

    if (host->cqe_ops->cqe_recovery_finish)
        host->cqe_ops->cqe_recovery_finish(host);
    // One more round for the task-management command, now that the engine has finished its own
    // recovery.
    if (err)
        err = mmc_wait_for_cmd(host, &cmd, 3);
    mmc_retune_release(host);
    return err;
}

// ---- claiming --------------------------------------------------------------------------------

static bool mmc_ctx_matches(mmc_host *host, mmc_ctx *ctx, task_struct *task)
{
    return host->claimer == ctx || (!ctx && task && host->claimer && host->claimer->task == task);
}

static void mmc_ctx_set_claimer(mmc_host *host, mmc_ctx *ctx, task_struct *task)
{
    if (!host->claimer) {
        if (ctx)
            host->claimer = ctx;
        else
            host->claimer = &host->default_ctx;
    }
    // Claims made with a context pass a null task, so they are never matched by task later on.
    if (task)
        host->claimer->task = task;
}

// Takes the host for its exclusive user, sleeping until it is free. The same owner may claim
// again, and each success needs its own mmc_release_host. A nonzero return is the value read from
// abort: the claim was not taken and must not be released.
int __mmc_claim_host(mmc_host *host, mmc_ctx *ctx, atomic_t *abort)
{
    task_struct *task = ctx ? nullptr : current;
    DECLARE_WAITQUEUE(wait, current);
    unsigned long flags;
    int stop;
    bool pm = false;

    add_wait_queue(&host->wq, &wait);
    spin_lock_irqsave(&host->lock, flags);
    for (;;) {
        // The state is set before the condition is tested. A release between the test and
        // schedule() then makes the task runnable again, and the wake-up isn't lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        stop = abort ? atomic_read(abort) : 0;
        if (stop || !host->claimed || mmc_ctx_matches(host, ctx, task))
            break;
        spin_unlock_irqrestore(&host->lock, flags);
        schedule();
        spin_lock_irqsave(&host->lock, flags);
    }
    set_current_state(TASK_RUNNING);
    if (!stop) {
        host->claimed = true;
        mmc_ctx_set_claimer(host, ctx, task);
        host->claim_cnt += 1;
        pm = host->claim_cnt == 1;
    } else {
        // An aborted waiter may have used up a wake-up meant for another one, so it passes it on.
        wake_up(&host->wq);
    }
    spin_unlock_irqrestore(&host->lock, flags);
    remove_wait_queue(&host->wq, &wait);
    (void)pm;
    return stop;
}

void mmc_claim_host(mmc_host *host) { __mmc_claim_host(host, nullptr, nullptr); }

void mmc_release_host(mmc_host *host)
{
    unsigned long flags;
    if (WARN_ON(!host->claimed))
        return;
    spin_lock_irqsave(&host->lock, flags);
    // An inner release just lowers the count. The last one clears the owner under the lock and
    // wakes the waiters after dropping it.
    if (--host->claim_cnt) {
        spin_unlock_irqrestore(&host->lock, flags);
        return;
    }
    host->claimed = false;
    host->claimer->task = nullptr;
    host->claimer = nullptr;
    spin_unlock_irqrestore(&host->lock, flags);
    wake_up(&host->wq);
}

void mmc_get_card(mmc_card *card, mmc_ctx *ctx) { __mmc_claim_host(card->host, ctx, nullptr); }

void mmc_put_card(mmc_card *card, mmc_ctx *ctx)
{
    mmc_host *host = card->host;
    WARN_ON(ctx && host->claimer != ctx);
    mmc_release_host(host);
}

// ---- bus settings ----------------------------------------------------------------------------

void mmc_delay(unsigned int ms)
{
    // Short sleeps use a high-resolution range with 25% slack, so 20 ms becomes 20 to 25 ms.
    // Longer ones don't need that precision and use msleep.
    if (ms <= 20)
        usleep_range_state(ms * 1000ul, ms * 1250ul, TASK_UNINTERRUPTIBLE);
    else
        msleep(ms);
}

void mmc_set_ios(mmc_host *host)
{
    if (host->ops->set_ios)
        host->ops->set_ios(host, &host->ios);
}

void mmc_set_chip_select(mmc_host *host, int mode)
{
    host->ios.chip_select = u8(mode);
    mmc_set_ios(host);
}

// A rate above f_max is cut to f_max, while one below f_min is warned about but still passed on.
// Zero stops the clock and is accepted silently.
void mmc_set_clock(mmc_host *host, unsigned int hz)
{
    WARN_ON(hz && hz < host->f_min);
    if (hz > host->f_max)
        hz = host->f_max;
    host->ios.clock = hz;
    mmc_set_ios(host);
}

void mmc_set_bus_mode(mmc_host *host, unsigned int mode)
{
    host->ios.bus_mode = u8(mode);
    mmc_set_ios(host);
}

void mmc_set_bus_width(mmc_host *host, unsigned int width)
{
    host->ios.bus_width = u8(width);
    mmc_set_ios(host);
}

void mmc_set_timing(mmc_host *host, unsigned int timing)
{
    host->ios.timing = u8(timing);
    mmc_set_ios(host);
}

void mmc_set_driver_type(mmc_host *host, unsigned int drv_type)
{
    host->ios.drv_type = u8(drv_type);
    mmc_set_ios(host);
}

// Puts the bus back to what a freshly powered card expects: one data line, legacy timing, no
// tuning. Both power paths rely on the closing mmc_set_ios to carry the vdd and power_mode they
// have just set to the host driver.
void mmc_set_initial_state(mmc_host *host)
{
    if (host->cqe_on && host->cqe_ops && host->cqe_ops->cqe_off)
        host->cqe_ops->cqe_off(host), host->cqe_on = false;
    mmc_retune_disable(host);
    host->ios.chip_select = mmc_host_is_spi(host) ? MMC_CS_HIGH : MMC_CS_DONTCARE;
    host->ios.bus_mode = MMC_BUSMODE_PUSHPULL;
    host->ios.bus_width = MMC_BUS_WIDTH_1;
    host->ios.timing = MMC_TIMING_LEGACY;
    host->ios.drv_type = MMC_SET_DRIVER_TYPE_B;
    host->ios.enhanced_strobe = false;
    // Called with enhanced_strobe already false, so that the host driver can undo its own strobe
    // setting.
    if ((host->caps2 & MMC_CAP2_HS400_ES) && host->ops->hs400_enhanced_strobe)
        host->ops->hs400_enhanced_strobe(host, &host->ios);
    mmc_set_ios(host);
}

// The new voltage is put into ios first, since the host driver reads it from there, and is taken
// back if the switch fails. A host without the hook just records the value and reports success.
int mmc_set_signal_voltage(mmc_host *host, int signal_voltage)
{
    u8 old = host->ios.signal_voltage;
    host->ios.signal_voltage = u8(signal_voltage);
    int err = 0;
    if (host->ops->start_signal_voltage_switch) {
        err = host->ops->start_signal_voltage_switch(host, &host->ios);
        if (err)
            host->ios.signal_voltage = old;
    }
    return err;
}

// Tries 3.3 V, then 1.8 V, then 1.2 V, and stops at the first one the host accepts. If all three
// fail, the earlier setting stays.
void mmc_set_initial_signal_voltage(mmc_host *host)
{
    if (!mmc_set_signal_voltage(host, MMC_SIGNAL_VOLTAGE_330))
        return;
    if (!mmc_set_signal_voltage(host, MMC_SIGNAL_VOLTAGE_180))
        return;
    mmc_set_signal_voltage(host, MMC_SIGNAL_VOLTAGE_120);
}

// If the switch fails, this returns with the clock still stopped; mmc_set_uhs_voltage then cycles
// the power, which starts it again.
int mmc_host_set_uhs_voltage(mmc_host *host)
{
    u32 clock = host->ios.clock;
    host->ios.clock = 0;
    mmc_set_ios(host);
    if (mmc_set_signal_voltage(host, MMC_SIGNAL_VOLTAGE_180))
        return -EAGAIN;
    // The clock stays stopped for at least 5 ms of the switch.
    mmc_delay(10);
    host->ios.clock = clock;
    mmc_set_ios(host);
    return 0;
}

// Moves an SD card to 1.8 V signalling with CMD11. Once the card may have begun its switch, a
// failure leaves the two sides possibly at different levels, so the power is cycled and -EAGAIN
// tells the caller to start over. A command rejected in the response returns -EIO without that
// cycle.
int mmc_set_uhs_voltage(mmc_host *host, u32 ocr)
{
    if (!host->ops->start_signal_voltage_switch)
        return -EPERM;
    if (!host->ops->card_busy)
        pr_warn("%s: cannot verify signal voltage switch\n", mmc_hostname(host));

    mmc_command cmd = {};
    cmd.opcode = SD_SWITCH_VOLTAGE;
    cmd.arg = 0;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
    int err = mmc_wait_for_cmd(host, &cmd, 0);
    if (err)
        goto power_cycle;
    if (!mmc_host_is_spi(host) && (cmd.resp[0] & R6_ERROR_BIT))
        return -EIO;

    mmc_delay(1);
    // A card that accepted CMD11 holds its data lines low, which reads as busy. Not busy at this
    // point means it did not begin the switch. After the switch the sense is reversed: still busy
    // means it failed.
    if (host->ops->card_busy && !host->ops->card_busy(host)) {
        err = -EAGAIN;
        goto power_cycle;
    }
    if (mmc_host_set_uhs_voltage(host)) {
        err = -EAGAIN;
        goto power_cycle;
    }
    mmc_delay(1);
    if (host->ops->card_busy && host->ops->card_busy(host))
        err = -EAGAIN;

power_cycle:
    if (err)
        mmc_power_cycle(host, ocr);
    return err;
}

// Collects the driver types the host can offer, with type B as the one it has in any case, and
// leaves the choice to the host driver. Without that hook the result is 0 and *drv_type is 0.
int mmc_select_drive_strength(mmc_card *card, unsigned int max_dtr, int card_drv_type, int *drv_type)
{
    mmc_host *host = card->host;
    *drv_type = 0;
    if (!host->ops->select_drive_strength)
        return 0;
    int host_drv_type = SD_DRIVER_TYPE_B;
    if (host->caps & MMC_CAP_DRIVER_TYPE_A)
        host_drv_type |= SD_DRIVER_TYPE_A;
    if (host->caps & MMC_CAP_DRIVER_TYPE_C)
        host_drv_type |= SD_DRIVER_TYPE_C;
    if (host->caps & MMC_CAP_DRIVER_TYPE_D)
        host_drv_type |= SD_DRIVER_TYPE_D;
    return host->ops->select_drive_strength(card, max_dtr, host_drv_type, card_drv_type, drv_type);
}

// ---- power -----------------------------------------------------------------------------------

void mmc_power_up(mmc_host *host, u32 ocr)
{
    if (host->ios.power_mode == MMC_POWER_ON)
        return;
    mmc_pwrseq_pre_power_on(host);
    // vdd is the number of the highest bit set in ocr: 0x00ff8000 gives fls 24 and so vdd 23.
    host->ios.vdd = ocr ? u16(fls(ocr) - 1) : 0;
    host->ios.power_mode = MMC_POWER_UP;
    mmc_set_initial_state(host);
    mmc_set_initial_signal_voltage(host);
    // The supply settles before the clock starts.
    mmc_delay(host->ios.power_delay_ms);
    mmc_pwrseq_post_power_on(host);
    host->ios.clock = host->f_init;
    host->ios.power_mode = MMC_POWER_ON;
    mmc_set_ios(host);
    // At least 74 clocks before the first command.
    mmc_delay(host->ios.power_delay_ms);
}

void mmc_power_off(mmc_host *host)
{
    if (host->ios.power_mode == MMC_POWER_OFF)
        return;
    mmc_pwrseq_power_off(host);
    host->ios.clock = 0;
    host->ios.vdd = 0;
    host->ios.power_mode = MMC_POWER_OFF;
    // This also sends the zeroed clock and vdd to the host driver; without it the fields above
    // would stay in memory.
    mmc_set_initial_state(host);
    // Some cards need the supply off for a while before it comes back.
    mmc_delay(1);
}

void mmc_power_cycle(mmc_host *host, u32 ocr)
{
    mmc_power_off(host);
    mmc_delay(1);
    mmc_power_up(host, ocr);
}

// Reduces the card's voltage mask to what both sides support and narrows it to at most two
// neighbouring bits. Returns 0 if nothing is in common, which the caller has to treat as an
// unusable card.
u32 mmc_select_voltage(mmc_host *host, u32 ocr)
{
    if (ocr & 0x7f) {
        dev_warn(mmc_dev(host), "card claims to support voltages below defined range\n");
        ocr &= ~0x7fu;
    }
    ocr &= host->ocr_avail;
    if (!ocr) {
        dev_warn(mmc_dev(host), "no support for card's volts\n");
        return 0;
    }
    // A host that can cut the power fully starts over at the lowest common voltage. From
    // 0x00ff8000 the lowest bit is 15, and the mask becomes 0x18000. Otherwise the supply keeps
    // running and the top of the mask is used: bit 23 gives 0xc00000.
    if (!mmc_host_uhs2_timing(host->ios.timing) && (host->caps2 & MMC_CAP2_FULL_PWR_CYCLE)) {
        int bit = ffs(int(ocr)) - 1;
        ocr &= 3u << bit;
        mmc_power_cycle(host, ocr);
    } else {
        int bit = fls(ocr) - 1;
        // The highest voltage the card takes and the step below it; bit 7 stands alone.
        ocr &= bit ? 3u << (bit - 1) : 1u;
        if (bit != host->ios.vdd)
            dev_warn(mmc_dev(host), "exceeding card's volts\n");
    }
    return ocr;
}

// ---- card types and detection ----------------------------------------------------------------

void mmc_attach_bus(mmc_host *host, const mmc_bus_ops *ops) { host->bus_ops = ops; }

void mmc_detach_bus(mmc_host *host) { host->bus_ops = nullptr; }

// Sets detect_change at once, so that mmc_detect_card_removed looks at the card even before the
// queued rescan has run.
void _mmc_detect_change(mmc_host *host, unsigned long delay, bool cd_irq)
{
    host->detect_change = 1;
    queue_delayed_work(system_freezable_wq, &host->detect, delay);
}

void mmc_detect_change(mmc_host *host, unsigned long delay) { _mmc_detect_change(host, delay, true); }

// Asks the card itself whether it is still there; nonzero means it is gone. The removed mark is
// never taken back here, so later calls answer without bus traffic, and requests for the card fail
// with -ENOMEDIUM.
int _mmc_detect_card_removed(mmc_host *host)
{
    if (!host->card || mmc_card_removed(host->card))
        return 1;
    int ret = host->bus_ops->alive(host);
    // A card that still answers while the slot says it is gone: look again shortly.
    if (!ret && host->ops->get_cd && !host->ops->get_cd(host)) {
        mmc_detect_change(host, msecs_to_jiffies(200));
        pr_debug("%s: card removed too slowly\n", mmc_hostname(host));
    }
    if (ret) {
        host->card->state |= MMC_CARD_REMOVED;
        pr_debug("%s: card remove detected\n", mmc_hostname(host));
    }
    return ret;
}

// A cheap check for callers that hold the claim. It questions the card just when a change was
// signalled or the slot is polled; otherwise it returns the known state. On a polled slot a
// removal found here pulls the next rescan forward to run at once.
int mmc_detect_card_removed(mmc_host *host)
{
    mmc_card *card = host->card;
    WARN_ON(!host->claimed);
    if (!card)
        return 1;
    if (!mmc_card_is_removable(host))
        return 0;
    int ret = mmc_card_removed(card);
    if (!host->detect_change && !(host->caps & MMC_CAP_NEEDS_POLL))
        return ret;
    host->detect_change = 0;
    if (!ret) {
        ret = _mmc_detect_card_removed(host);
        if (ret && (host->caps & MMC_CAP_NEEDS_POLL)) {
            cancel_delayed_work(&host->detect);
            _mmc_detect_change(host, 0, false);
        }
    }
    return ret;
}

static bool mmc_card_sd_express(mmc_host *host)
{
    return host->ios.timing == MMC_TIMING_SD_EXP || host->ios.timing == MMC_TIMING_SD_EXP_1_2V;
}

// Powers the slot at one clock rate and tries each card protocol the host allows. Returns 0 when
// the search is over, with a card attached or the slot in SD Express mode. On failure the slot is
// powered off, so the next rate starts from a cold card.
static int mmc_rescan_try_freq(mmc_host *host, unsigned freq)
{
    host->f_init = max(freq, host->f_min);
    mmc_power_up(host, host->ocr_avail);
    mmc_pwrseq_reset(host);
    if ((host->caps & MMC_CAP_HW_RESET) && host->ops->hw_reset)
        host->ops->hw_reset(host);

    if (!(host->caps2 & MMC_CAP2_NO_SDIO))
        sdio_reset(host);
    mmc_go_idle(host);

    if (!(host->caps2 & MMC_CAP2_NO_SD)) {
        if (mmc_send_if_cond_pcie(host, host->ocr_avail))
            goto out;
        if (mmc_card_sd_express(host))
            return 0;
    }
    // The order matters: a combo card also answers as SD memory, so SDIO is tried first, and MMC
    // comes last.
    if (!(host->caps2 & MMC_CAP2_NO_SDIO) && !mmc_attach_sdio(host))
        return 0;
    if (!(host->caps2 & MMC_CAP2_NO_SD) && !mmc_attach_sd(host))
        return 0;
    if (!(host->caps2 & MMC_CAP2_NO_MMC) && !mmc_attach_mmc(host))
        return 0;
out:
    mmc_power_off(host);
    return -EIO;
}

// The detection work. It first lets the current bus driver check its card, and searches for a new
// one just when no driver is attached. Leaving through the end keeps a polled slot going by
// queueing the next run a second later.
void mmc_rescan(work_item *work)
{
    mmc_host *host = container_of(to_delayed_work(work), mmc_host, detect);

    if (host->rescan_disable)
        return;
    // A soldered card needs one search; later runs for it end here.
    if (!mmc_card_is_removable(host) && host->rescan_entered)
        return;
    host->rescan_entered = 1;

    if (host->trigger_card_event && host->ops->card_event) {
        mmc_claim_host(host);
        host->ops->card_event(host);
        mmc_release_host(host);
        host->trigger_card_event = false;
    }

    // detect may find the card gone and detach the bus. bus_ops is therefore read again below
    // instead of being remembered.
    if (host->bus_ops)
        host->bus_ops->detect(host);
    host->detect_change = 0;
    if (host->bus_ops)
        goto out;

    mmc_claim_host(host);
    if (mmc_card_is_removable(host) && host->ops->get_cd && host->ops->get_cd(host) == 0) {
        mmc_power_off(host);
        mmc_release_host(host);
        goto out;
    }
    if (mmc_card_sd_express(host)) {
        mmc_release_host(host);
        goto out;
    }
    if (!mmc_attach_sd_uhs2(host)) {
        mmc_release_host(host);
        goto out;
    }

    for (unsigned i = 0; i < ARRAY_SIZE(mmc_freqs); i++) {
        unsigned freq = mmc_freqs[i];
        // Rates above the host's maximum are skipped, except that the last entry is replaced by
        // f_max, so at least one attempt is made.
        if (freq > host->f_max) {
            if (i + 1 < ARRAY_SIZE(mmc_freqs))
                continue;
            freq = host->f_max;
        }
        if (!mmc_rescan_try_freq(host, freq))
            break;
        // mmc_rescan_try_freq raises lower rates to f_min, so going further down the table would
        // repeat the same attempt.
        if (freq <= host->f_min)
            break;
    }

    if (!mmc_card_is_removable(host) && !host->bus_ops)
        pr_info("%s: Failed to initialize a non-removable card\n", mmc_hostname(host));
    mmc_release_host(host);

out:
    if (host->caps & MMC_CAP_NEEDS_POLL)
        mmc_detect_change(host, msecs_to_jiffies(1000));
}

// rescan_disable must be cleared before the first detection is queued, or that rescan would return
// without looking. The initial rate is 400 kHz, fitted into the host's f_min to f_max range.
void mmc_start_host(mmc_host *host)
{
    host->f_init = max(min(400000u, host->f_max), host->f_min);
    host->rescan_disable = 0;
    if (!(host->caps2 & (MMC_CAP2_NO_PRESCAN_POWERUP | MMC_CAP2_SD_UHS2))) {
        mmc_claim_host(host);
        mmc_power_up(host, host->ocr_avail);
        mmc_release_host(host);
    }
    mmc_gpiod_request_cd_irq(host);
    _mmc_detect_change(host, 0, false);
}

// Stops detection and waits for a running rescan to end. That rescan claims the host, so a caller
// that already holds the claim could wait forever. A second call returns at once, which keeps the
// interrupt from being disabled twice when mmc_stop_host follows mmc_handle_undervoltage.
void __mmc_stop_host(mmc_host *host)
{
    if (host->rescan_disable)
        return;
    if (host->slot.cd_irq >= 0) {
        mmc_gpio_set_cd_wake(host, false);
        disable_irq(unsigned(host->slot.cd_irq));
    }
    host->rescan_disable = 1;
    cancel_delayed_work_sync(&host->detect);
}

// Detection is stopped first so that no rescan can attach a new card during the teardown. The bus
// driver's remove runs without the claim; detaching and powering off are done under it.
void mmc_stop_host(mmc_host *host)
{
    __mmc_stop_host(host);
    host->pm_flags = 0;
    if (host->bus_ops) {
        host->bus_ops->remove(host);
        mmc_claim_host(host);
        mmc_detach_bus(host);
        mmc_power_off(host);
        mmc_release_host(host);
        return;
    }
    mmc_claim_host(host);
    mmc_power_off(host);
    mmc_release_host(host);
}

// ---- card resets, under-voltage, block length ------------------------------------------------

int mmc_hw_reset(mmc_card *card)
{
    mmc_host *host = card->host;
    if (!host->bus_ops || !host->bus_ops->hw_reset)
        return -EOPNOTSUPP;
    int ret = host->bus_ops->hw_reset(host);
    if (ret < 0)
        pr_warn("%s: tried to HW reset card, got error %d\n", mmc_hostname(host), ret);
    return ret;
}

int mmc_sw_reset(mmc_card *card)
{
    mmc_host *host = card->host;
    if (!host->bus_ops || !host->bus_ops->sw_reset)
        return -EOPNOTSUPP;
    int ret = host->bus_ops->sw_reset(host);
    if (ret)
        pr_warn("%s: tried to SW reset card, got error %d\n", mmc_hostname(host), ret);
    return ret;
}

// Detection is shut down first, so a rescan doesn't use the failing supply. Having no handler
// counts as success.
int mmc_handle_undervoltage(mmc_host *host)
{
    __mmc_stop_host(host);
    if (!host->bus_ops || !host->bus_ops->handle_undervoltage)
        return 0;
    dev_warn(mmc_dev(host), "%s: Undervoltage detected, initiating emergency stop\n", mmc_hostname(host));
    return host->bus_ops->handle_undervoltage(host);
}

int mmc_set_blocklen(mmc_card *card, unsigned int blocklen)
{
    mmc_host *host = card->host;
    // Block-addressed cards and the dual-rate modes work with a fixed block length, so no command
    // is sent and the call succeeds.
    if (mmc_card_blockaddr(card) || host->ios.timing == MMC_TIMING_MMC_DDR52 ||
        host->ios.timing == MMC_TIMING_MMC_HS400 || host->ios.enhanced_strobe)
        return 0;
    mmc_command cmd = {};
    cmd.opcode = MMC_SET_BLOCKLEN;
    cmd.arg = blocklen;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    return mmc_wait_for_cmd(host, &cmd, 5);
}

// The common end of the attach paths, entered and left with the host claimed. The claim is dropped
// around mmc_add_card and taken again on both outcomes. If adding fails, the card is removed and
// the pointer cleared; an error passed in skips that and just detaches the bus.
int mmc_attach_finish(mmc_host *host, int err, const char *what)
{
    if (!err) {
        mmc_release_host(host);
        err = mmc_add_card(host->card);
        if (!err) {
            mmc_claim_host(host);
            return 0;
        }
        mmc_remove_card(host->card);
        host->card = nullptr;
        mmc_claim_host(host);
    }
    mmc_detach_bus(host);
    pr_err("%s: error %d whilst initialising %s card\n", mmc_hostname(host), err, what);
    return err;
}

fwnode_handle *mmc_of_find_child_device(mmc_host *host, unsigned int func_num)
{
    if (!host->parent || !host->parent->of_node)
        return nullptr;
    // Each step passes the previous child back in. Children without a readable reg property are
    // passed over.
    for (device_node *node = of_get_next_child(host->parent->of_node, nullptr); node;
         node = of_get_next_child(host->parent->of_node, node)) {
        u32 reg;
        if (!of_property_read_u32(node, "reg", &reg) && reg == func_num)
            return of_fwnode_handle(node);
    }
    return nullptr;
}

// ---- start-up --------------------------------------------------------------------------------

int mmc_core_init()
{
    int ret = mmc_register_bus();
    if (ret)
        return ret;
    ret = mmc_register_host_class();
    if (ret) {
        mmc_unregister_bus();
        return ret;
    }
    ret = sdio_register_bus();
    if (ret) {
        mmc_unregister_host_class();
        mmc_unregister_bus();
        return ret;
    }
    return 0;
}
subsys_initcall(mmc_core_init);

bool mmc_core_use_spi_crc = true;
module_param_named("mmc_core.", use_spi_crc, mmc_core_use_spi_crc, bool, 0644);

// Erase geometry: the erase unit as a shift when it is a power of two, and the preferred erase
// size (an SD card's allocation unit, else a size that grows with the capacity).
void mmc_init_erase(mmc_card *card)
{
    // A shift of 0 means there is no usable shift, and the erase code then divides by erase_size.
    // A size of 1024 sectors gives 10.
    if (card->erase_size && !(card->erase_size & (card->erase_size - 1)))
        card->erase_shift = unsigned(__builtin_ctz(card->erase_size));
    else
        card->erase_shift = 0;
    if (mmc_card_sd(card) && card->ssr.au) {
        card->pref_erase = card->ssr.au;
        card->erase_shift = unsigned(__builtin_ctz(card->ssr.au));
    } else if (card->erase_size) {
        // The card's capacity in MiB: 1048576 blocks of 512 bytes give 512, which selects a
        // preferred size of 2 MiB, or 4096 sectors.
        u64 sz = (card->csd.capacity << (card->csd.read_blkbits - 9)) >> 11;
        if (sz < 128)
            card->pref_erase = 512 * 1024 / 512;
        else if (sz < 512)
            card->pref_erase = 1024 * 1024 / 512;
        else if (sz < 1024)
            card->pref_erase = 2 * 1024 * 1024 / 512;
        else
            card->pref_erase = 4 * 1024 * 1024 / 512;
        if (card->pref_erase < card->erase_size) {
            card->pref_erase = card->erase_size;
        } else {
            // Rounds up to whole erase units: 4096 with a unit of 1536 leaves 1024, so 512 are
            // added to make 4608, three units.
            unsigned rem = card->pref_erase % card->erase_size;
            if (rem)
                card->pref_erase += card->erase_size - rem;
        }
    } else {
        card->pref_erase = 0;
    }
}

// ---- erase, trim and discard -----------------------------------------------------------------

constexpr u16 CCC_ERASE = 1u << 5;

int mmc_card_can_erase(const mmc_card *card) { return (card->csd.cmdclass & CCC_ERASE) && card->erase_size; }

int mmc_card_can_trim(const mmc_card *card)
{
    return (card->ext_csd.sec_feature_support & EXT_CSD_SEC_GB_CL_EN) && !(card->quirks & MMC_QUIRK_TRIM_BROKEN);
}

int mmc_card_can_discard(const mmc_card *card) { return card->ext_csd.feature_support & MMC_DISCARD_FEATURE; }

int mmc_card_can_secure_erase_trim(const mmc_card *card)
{
    return (card->ext_csd.sec_feature_support & EXT_CSD_SEC_ER_EN) &&
           !(card->quirks & MMC_QUIRK_SEC_ERASE_TRIM_BROKEN);
}

// CMD23 sets the block count ahead of a transfer. MMC cards have it from specification version 3
// on; SD cards announce it in the SCR, and SDUC cards are left out.
int mmc_card_can_cmd23(const mmc_card *card)
{
    if (mmc_card_mmc(card))
        return card->csd.mmca_vsn >= 3;
    return mmc_card_sd(card) && !mmc_card_ult_capacity(card) && (card->scr.cmds & 0x2);
}

int mmc_card_is_blockaddr(const mmc_card *card) { return card && mmc_card_blockaddr(card); }

unsigned mmc_sector_mod(u64 sector, unsigned n) { return unsigned(sector % n); }

int mmc_erase_group_aligned(const mmc_card *card, u64 from, unsigned nr)
{
    if (!card->erase_size)
        return 0;
    return mmc_sector_mod(from, card->erase_size) == 0 && nr % card->erase_size == 0;
}

static unsigned mmc_mmc_erase_timeout(mmc_card *card, unsigned arg, unsigned qty)
{
    unsigned erase_timeout;
    if (arg == MMC_DISCARD_ARG || (arg == MMC_TRIM_ARG && card->ext_csd.rev >= 6)) {
        erase_timeout = card->ext_csd.trim_timeout;
    } else if (card->ext_csd.erase_group_def & 1) {
        // High-capacity erase groups.
        if (arg & MMC_TRIM_OR_DISCARD_ARGS)
            erase_timeout = card->ext_csd.trim_timeout;
        else
            erase_timeout = card->ext_csd.hc_erase_timeout;
    } else {
        // The CSD's write time.
        unsigned mult = 10u << card->csd.r2w_factor;
        unsigned timeout_clks = card->csd.taac_clks * mult;
        unsigned timeout_us;
        // The order of operations changes with the size: below 1 ms multiplying first keeps the
        // precision, above it dividing first keeps the product within 32 bits. A TAAC of 1 ms with
        // a write factor of 2 gives 1000 * 40 = 40000 us, or 40 ms.
        if (card->csd.taac_ns < 1000000)
            timeout_us = (card->csd.taac_ns * mult) / 1000;
        else
            timeout_us = (card->csd.taac_ns / 1000) * mult;
        // The clock is at least 400 kHz here, so the clock term stays small.
        unsigned khz = card->host->ios.clock / 1000;
        if (khz)
            timeout_us += (timeout_clks * 1000) / khz;
        erase_timeout = timeout_us / 1000;
        if (!erase_timeout)
            erase_timeout = 1;
    }
    if (arg & MMC_SECURE_ARGS) {
        if (arg == MMC_SECURE_ERASE_ARG)
            erase_timeout *= card->ext_csd.sec_erase_mult;
        else
            erase_timeout *= card->ext_csd.sec_trim_mult;
    }
    erase_timeout *= qty;
    if (mmc_host_is_spi(card->host) && erase_timeout < 1000)
        erase_timeout = 1000;
    return erase_timeout;
}

static unsigned mmc_sd_erase_timeout(mmc_card *card, unsigned arg, unsigned qty)
{
    // A discard only marks the blocks: the card's fixed limit applies.
    if (arg == SD_DISCARD_ARG)
        return 250;
    unsigned erase_timeout;
    // Uses the per-unit time and fixed offset the card reports, or 250 ms per unit if it reports
    // none. Eight units then take 2000 ms, while two would give 500 and are raised to the 1 s
    // floor.
    if (card->ssr.erase_timeout)
        erase_timeout = card->ssr.erase_timeout * qty + card->ssr.erase_offset;
    else
        erase_timeout = 250 * qty;
    if (erase_timeout < 1000)
        erase_timeout = 1000;
    return erase_timeout;
}

unsigned mmc_erase_timeout(mmc_card *card, unsigned arg, unsigned qty)
{
    if (mmc_card_sd(card))
        return mmc_sd_erase_timeout(card, arg, qty);
    return mmc_mmc_erase_timeout(card, arg, qty);
}

// One end of the erase range (start or end command): R1, no retries, the upper address bits
// as the extended address of SDUC cards.
static int mmc_erase_addr(mmc_card *card, u32 opcode, u64 addr, u32 *resp)
{
    mmc_command cmd = {};
    cmd.opcode = opcode;
    cmd.arg = u32(addr);
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    if (mmc_card_ult_capacity(card)) {
        cmd.has_ext_addr = true;
        cmd.ext_addr = u8(addr >> 32);
    }
    int err = mmc_wait_for_cmd(card->host, &cmd, 0);
    *resp = cmd.resp[0];
    return err;
}

// Runs one erase as three commands: start address, inclusive end address, erase. Then it waits for
// the card to finish. Both addresses are in sectors on entry, and any failed command is reported
// as -EIO after being logged.
static int mmc_do_erase(mmc_card *card, u64 from, u64 to, unsigned arg)
{
    mmc_host *host = card->host;
    mmc_command cmd = {};
    int err;

    mmc_retune_hold(host);
    // Units touched: erase groups, or sectors for SD cards whose unit is not a power of two.
    u64 qty;
    // Counts the units the range touches, including partly covered ones. With a shift of 10,
    // sectors 1000 to 3000 give 2 - 0 + 1 = 3 groups, though they span fewer than two whole ones.
    if (card->erase_shift)
        qty = (to >> card->erase_shift) - (from >> card->erase_shift) + 1;
    else if (mmc_card_sd(card))
        qty = to - from + 1;
    else
        qty = to / card->erase_size - from / card->erase_size + 1;
    // Cards that aren't block-addressed take byte addresses. This must follow the unit count,
    // which works on sectors.
    if (!mmc_card_blockaddr(card)) {
        from <<= 9;
        to <<= 9;
    }
    bool sd = mmc_card_sd(card);
    u32 status = 0;
    err = mmc_erase_addr(card, sd ? 32 : 35, from, &status);
    if (err) {
        pr_err("mmc_erase: group start error %d, status %#x\n", err, status);
        err = -EIO;
        goto out;
    }
    err = mmc_erase_addr(card, sd ? 33 : 36, to, &status);
    if (err) {
        pr_err("mmc_erase: group end error %d, status %#x\n", err, status);
        err = -EIO;
        goto out;
    }
    {
        cmd = {};
        cmd.opcode = 38;
        cmd.arg = arg;
        unsigned busy_timeout = mmc_erase_timeout(card, arg, unsigned(qty > 0xffffffffull ? 0xffffffffu : qty));
        bool use_r1b_resp = mmc_prepare_busy_cmd(host, &cmd, busy_timeout);
        err = mmc_wait_for_cmd(host, &cmd, 0);
        if (err) {
            pr_err("mmc_erase: erase error %d, status %#x\n", err, cmd.resp[0]);
            err = -EIO;
            goto out;
        }
        if (mmc_host_is_spi(host))
            goto out;
        // A host that waits for busy itself has done so for an R1b command.
        if ((host->caps & MMC_CAP_WAIT_WHILE_BUSY) && use_r1b_resp)
            goto out;
        err = mmc_poll_for_busy(card, busy_timeout, false, MMC_BUSY_ERASE);
    }
out:
    mmc_retune_release(host);
    return err;
}

// Shrinks the range inward, so that sectors outside the request are never erased. With a group of
// 1024, from 1000 and 3000 sectors, the start moves up 24 to 1024, 2976 remain, and 928 come off
// the end, leaving 2048. A range without a whole group gives 0.
static unsigned mmc_align_erase_size(mmc_card *card, u64 *from, unsigned *nr, unsigned nr_in)
{
    u64 from_new = *from;
    unsigned nr_new = nr_in, rem;

    // Whole erase groups only: start at the next boundary, end at the last one inside.
    if (card->erase_shift) {
        rem = unsigned(from_new & (card->erase_size - 1));
        if (rem) {
            rem = card->erase_size - rem;
            from_new += rem;
            nr_new = nr_new > rem ? nr_new - rem : 0;
        }
        rem = nr_new & (card->erase_size - 1);
        nr_new -= rem;
    } else {
        rem = mmc_sector_mod(from_new, card->erase_size);
        if (rem) {
            rem = card->erase_size - rem;
            from_new += rem;
            nr_new = nr_new > rem ? nr_new - rem : 0;
        }
        rem = nr_new % card->erase_size;
        nr_new -= rem;
    }
    *from = from_new;
    *nr = nr_new;
    return nr_new;
}

// Checks that the card supports the requested kind of erase, trims the range and issues it.
// Unsupported kinds return -EOPNOTSUPP. A plain erase that holds no whole group succeeds without
// doing anything, while a secure erase must be aligned already and fails with -EINVAL.
int mmc_erase(mmc_card *card, u64 from, unsigned nr, unsigned arg)
{
    unsigned rem;
    u64 to;
    int err;

    if (!(card->csd.cmdclass & CCC_ERASE) || !card->erase_size)
        return -EOPNOTSUPP;
    if (mmc_card_sd(card) && arg != SD_ERASE_ARG && arg != SD_DISCARD_ARG)
        return -EOPNOTSUPP;
    if (mmc_card_mmc(card) && (arg & MMC_SECURE_ARGS) &&
        !(card->ext_csd.sec_feature_support & EXT_CSD_SEC_ER_EN))
        return -EOPNOTSUPP;
    if (mmc_card_mmc(card) && (arg & MMC_TRIM_OR_DISCARD_ARGS) && arg != MMC_DISCARD_ARG &&
        !(card->ext_csd.sec_feature_support & EXT_CSD_SEC_GB_CL_EN))
        return -EOPNOTSUPP;
    if (arg == MMC_SECURE_ERASE_ARG) {
        if (mmc_sector_mod(from, card->erase_size) || nr % card->erase_size)
            return -EINVAL;
    }
    if (arg == MMC_ERASE_ARG && !mmc_align_erase_size(card, &from, &nr, nr))
        return 0;
    if (nr == 0)
        return 0;
    to = from + nr;
    // Catches a sector number that wraps past the end of 64 bits.
    if (to <= from)
        return -EINVAL;
    // The end address is inclusive.
    to -= 1;

    // Only one erase group fits the busy budget: a trim or discard must not cross a group
    // boundary, so the head up to the first boundary goes first.
    if ((arg & MMC_TRIM_OR_DISCARD_ARGS) && card->eg_boundary) {
        rem = card->erase_size - mmc_sector_mod(from, card->erase_size);
        if (rem < nr) {
            err = mmc_do_erase(card, from, from + rem - 1, arg);
            from += rem;
            if (err || to <= from)
                return err;
        }
    }
    return mmc_do_erase(card, from, to, arg);
}

// Returns the largest sector count whose erase fits the host's busy limit, taken as 60 s if the
// host gives none. It works in erase units and converts at the end. As a side effect it may set
// eg_boundary on the card, which mmc_erase reads.
static unsigned mmc_do_calc_max_discard(mmc_card *card, unsigned arg)
{
    mmc_host *host = card->host;
    unsigned max_busy_timeout = host->max_busy_timeout ? host->max_busy_timeout : 60000;
    unsigned max_qty, min_qty, x, y, qty = 0, last_timeout = 0, timeout;

    if (card->erase_shift) {
        max_qty = 0xffffffffu >> card->erase_shift;
        min_qty = card->pref_erase >> card->erase_shift;
    } else if (mmc_card_sd(card)) {
        max_qty = 0xffffffffu;
        min_qty = card->pref_erase;
    } else {
        max_qty = 0xffffffffu / card->erase_size;
        min_qty = card->pref_erase / card->erase_size;
    }

    // The largest unit count whose busy time-out fits the budget, found greedily by doubling
    // steps; the preferred erase size is always allowed.
    do {
        y = 0;
        // With 300 ms per unit, a 1000 ms limit and a preferred size of one unit, the first pass
        // accepts 1 and 2 and stops at 4, the second adds 1, and the third adds nothing: qty is 3.
        // The max_qty - x test keeps qty + x from overflowing.
        for (x = 1; x && x <= max_qty && max_qty - x >= qty; x <<= 1) {
            timeout = mmc_erase_timeout(card, arg, qty + x);
            if (qty + x > min_qty && timeout > max_busy_timeout)
                break;
            // A longer range with a shorter time-out means the 32-bit product has wrapped, so the
            // search stops there.
            if (timeout < last_timeout)
                break;
            last_timeout = timeout;
            y = x;
        }
        qty += y;
    } while (y);

    if (!qty)
        return 0;
    // With one unit only, a discard must stay inside one erase group.
    if (qty == 1)
        card->eg_boundary = 1;
    else
        qty--;

    if (card->erase_shift)
        max_qty = qty << card->erase_shift;
    else if (mmc_card_sd(card))
        max_qty = qty + 1;
    else
        max_qty = qty * card->erase_size;
    return max_qty;
}

unsigned mmc_calc_max_discard(mmc_card *card)
{
    mmc_host *host = card->host;
    unsigned max_discard, max_trim;

    // Without high-capacity erase groups the write-time-based budget is unreliable.
    if (mmc_card_mmc(card) && !(card->ext_csd.erase_group_def & 1))
        return card->pref_erase;

    max_discard = mmc_do_calc_max_discard(card, MMC_ERASE_ARG);
    // Where trim works, the limit has to hold for both operations, so the smaller one wins.
    // Without trim a discard must cover whole erase groups, and a limit below one group is as good
    // as none.
    if (mmc_card_can_trim(card)) {
        max_trim = mmc_do_calc_max_discard(card, MMC_TRIM_ARG);
        if (max_trim < max_discard || max_discard == 0)
            max_discard = max_trim;
    } else if (max_discard < card->erase_size) {
        max_discard = 0;
    }
    pr_debug("%s: calculated max. discard sectors %u for timeout %u ms\n", mmc_hostname(host), max_discard,
             host->max_busy_timeout ? host->max_busy_timeout : 60000);
    return max_discard;
}

// Finds the last sector as seen when both boot partitions are counted in front of the user area.
// Each is 128 KiB times the multiplier, or 256 sectors, hence 512 for the pair. With 15269888
// sectors and a multiplier of 32 the result is 15269888 - 16384 - 1 = 15253503. On an error
// *gpt_sector is left alone.
int mmc_card_alternative_gpt_sector(mmc_card *card, u64 *gpt_sector)
{
    if (!(card->host->caps2 & MMC_CAP2_ALT_GPT_TEGRA))
        return -EOPNOTSUPP;
    // The boot partitions (128 KiB times the multiplier each) lie before the user area.
    if (card->ext_csd.rev < 3 || !mmc_card_mmc(card) || !mmc_card_is_blockaddr(card) ||
        mmc_card_is_removable(card->host))
        return -ENOENT;
    *gpt_sector = u64(card->ext_csd.sectors) - u64(card->ext_csd.raw_boot_mult) * 512 - 1;
    return 0;
}

} // namespace vorel
