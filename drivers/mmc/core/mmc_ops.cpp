// Single-command operations shared by the card protocols: identification and addressing,
// register reads, card status, the busy wait with its back-off, the EXT_CSD switch, tuning
// blocks, the bus test, and the eMMC maintenance commands.
#include "core.h"

#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// The tuning blocks the card sends for CMD19 (4-bit bus) and CMD21 (8-bit bus).
static const u8 tuning_blk_pattern_4bit[64] = {
    0xff, 0x0f, 0xff, 0x00, 0xff, 0xcc, 0xc3, 0xcc, 0xc3, 0x3c, 0xcc, 0xff, 0xfe, 0xff, 0xfe, 0xef,
    0xff, 0xdf, 0xff, 0xdd, 0xff, 0xfb, 0xff, 0xfb, 0xbf, 0xff, 0x7f, 0xff, 0x77, 0xf7, 0xbd, 0xef,
    0xff, 0xf0, 0xff, 0xf0, 0x0f, 0xfc, 0xcc, 0x3c, 0xcc, 0x33, 0xcc, 0xcf, 0xff, 0xef, 0xff, 0xee,
    0xff, 0xfd, 0xff, 0xfd, 0xdf, 0xff, 0xbf, 0xff, 0xbb, 0xff, 0xf7, 0xff, 0xf7, 0x7f, 0x7b, 0xde,
};
// mmc_send_tuning takes the transfer length as well as the compare length from sizeof this table,
// so its size decides the request sent.
static const u8 tuning_blk_pattern_8bit[128] = {
    0xff, 0xff, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0xff, 0xff, 0xcc, 0xcc, 0xcc, 0x33, 0xcc, 0xcc,
    0xcc, 0x33, 0x33, 0xcc, 0xcc, 0xcc, 0xff, 0xff, 0xff, 0xee, 0xff, 0xff, 0xff, 0xee, 0xee, 0xff,
    0xff, 0xff, 0xdd, 0xff, 0xff, 0xff, 0xdd, 0xdd, 0xff, 0xff, 0xff, 0xbb, 0xff, 0xff, 0xff, 0xbb,
    0xbb, 0xff, 0xff, 0xff, 0x77, 0xff, 0xff, 0xff, 0x77, 0x77, 0xff, 0x77, 0xbb, 0xdd, 0xee, 0xff,
    0xff, 0xff, 0xff, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0xff, 0xff, 0xcc, 0xcc, 0xcc, 0x33,
    0xcc, 0xcc, 0xcc, 0x33, 0x33, 0xcc, 0xcc, 0xcc, 0xff, 0xff, 0xff, 0xee, 0xff, 0xff, 0xff, 0xee,
    0xee, 0xff, 0xff, 0xff, 0xdd, 0xff, 0xff, 0xff, 0xdd, 0xdd, 0xff, 0xff, 0xff, 0xbb, 0xff, 0xff,
    0xff, 0xbb, 0xbb, 0xff, 0xff, 0xff, 0x77, 0xff, 0xff, 0xff, 0x77, 0x77, 0xff, 0x77, 0xbb, 0xdd,
};

// The whole table is sent, but mmc_send_bus_test compares len / 4 leading bytes of the answer: 8 /
// 4 = 2 here, 4 / 4 = 1 for the 4-bit table.
static const u8 testdata_8bit[8] = {0x55, 0xaa, 0, 0, 0, 0, 0, 0};
static const u8 testdata_4bit[4] = {0x5a, 0, 0, 0};

// The time-out of a switch when the card gives none (its generic CMD6 time, else 500 ms).
static unsigned int mmc_generic_cmd6_time(mmc_card *card)
{
    return card->ext_csd.generic_cmd6_time ? card->ext_csd.generic_cmd6_time : 500;
}

// *status is written on success only, so callers must check the result before they read it. A null
// status is allowed and leaves a plain check that the card answers.
int __mmc_send_status(mmc_card *card, u32 *status, unsigned int retries)
{
    mmc_command cmd = {};
    cmd.opcode = MMC_SEND_STATUS;
    // SPI picks the card by chip select, so the argument stays 0. On the native bus the address
    // fills the upper 16 bits: rca 1 gives 0x00010000.
    if (!mmc_host_is_spi(card->host))
        cmd.arg = card->rca << 16;
    cmd.flags = MMC_RSP_SPI_R2 | MMC_RSP_R1 | MMC_CMD_AC;
    int err = mmc_wait_for_cmd(card->host, &cmd, int(retries));
    if (err)
        return err;
    // SPI's status is two bytes; the second byte is the one that matters to callers.
    if (status)
        *status = cmd.resp[0];
    return 0;
}

int mmc_send_status(mmc_card *card, u32 *status) { return __mmc_send_status(card, status, 3); }

// A null card means deselect: with address 0 the selected card drops out and no card replies, so
// that branch must not expect a response.
static int _mmc_select_card(mmc_host *host, mmc_card *card)
{
    mmc_command cmd = {};
    cmd.opcode = MMC_SELECT_CARD;
    if (card) {
        cmd.arg = card->rca << 16;
        cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
    } else {
        cmd.arg = 0;
        cmd.flags = MMC_RSP_NONE | MMC_CMD_AC;
    }
    return mmc_wait_for_cmd(host, &cmd, 3);
}

int mmc_select_card(mmc_card *card) { return _mmc_select_card(card->host, card); }

int mmc_deselect_cards(mmc_host *host) { return _mmc_select_card(host, nullptr); }

int mmc_set_dsr(mmc_host *host)
{
    mmc_command cmd = {};
    cmd.opcode = MMC_SET_DSR;
    // The register value goes in the upper half and the lower 16 bits are filler: a dsr of 0x0404
    // gives 0x0404ffff.
    cmd.arg = (host->dsr << 16) | 0xffff;
    cmd.flags = MMC_RSP_NONE | MMC_CMD_AC;
    return mmc_wait_for_cmd(host, &cmd, 3);
}

int __mmc_go_idle(mmc_host *host)
{
    mmc_command cmd = {};
    cmd.opcode = MMC_GO_IDLE_STATE;
    cmd.arg = 0;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_NONE | MMC_CMD_BC;
    int err = mmc_wait_for_cmd(host, &cmd, 0);
    // The pause follows a failed command too, so the cards get time to reset before the next
    // command in either case.
    mmc_delay(1);
    return err;
}

int mmc_go_idle(mmc_host *host)
{
    // A native card goes to SPI mode when it sees CMD0 with chip select low: hold it high.
    if (!mmc_host_is_spi(host)) {
        mmc_set_chip_select(host, MMC_CS_HIGH);
        mmc_delay(1);
    }
    int err = __mmc_go_idle(host);
    // Chip select is let go even when CMD0 failed, so an error does not leave the line held high.
    if (!mmc_host_is_spi(host)) {
        mmc_set_chip_select(host, MMC_CS_DONTCARE);
        mmc_delay(1);
    }
    // A card that was just reset starts with SPI CRC checking off; the flag must agree until
    // mmc_spi_set_crc turns it on again.
    host->use_spi_crc = false;
    return err;
}

// The two buses signal with opposite polarity: on SPI a set idle bit means still starting, while
// on the native bus a set MMC_CARD_BUSY bit means power-up is finished.
bool mmc_op_cond_busy(mmc_host *host, u32 resp0)
{
    return mmc_host_is_spi(host) ? (resp0 & R1_SPI_IDLE) : !(resp0 & MMC_CARD_BUSY);
}

// Builds a one-block request whose parts point at each other inside *r, so the struct must not be
// copied or moved afterwards. Both *r and buf must outlive the request, as the scatter entry
// refers to buf directly.
void mmc_prep_block_req(mmc_block_req *r, u32 opcode, u32 arg, u32 flags, u32 data_flags, void *buf, unsigned len)
{
    *r = {};
    r->mrq.cmd = &r->cmd;
    r->mrq.data = &r->data;
    r->cmd.opcode = opcode;
    r->cmd.arg = arg;
    r->cmd.flags = flags;
    r->data.blksz = len;
    r->data.blocks = 1;
    r->data.flags = data_flags;
    r->data.sg = &r->sg;
    r->data.sg_len = 1;
    sg_init_one(&r->sg, buf, len);
}

// The command's error wins over the data error, since a data phase after a failed command tells
// little about the cause.
int mmc_block_req_result(const mmc_block_req *r) { return r->cmd.error ? r->cmd.error : r->data.error; }

// Runs once per poll and sends the same command object again, so a changed argument takes effect
// on the next round. With an ocr of 0, an answer of 0x00ff8080 makes the next argument 0x40ff8080.
static int __mmc_send_op_cond_cb(void *cb_data, bool *busy)
{
    auto *data = static_cast<mmc_op_cond_data *>(cb_data);
    mmc_host *host = data->host;
    mmc_command *cmd = data->cmd;
    int err = mmc_wait_for_cmd(host, cmd, 0);
    if (err)
        return err;
    *busy = mmc_op_cond_busy(host, cmd->resp[0]);
    // A probe with no voltages asks again with what the card offered and sector addressing.
    if (*busy && !mmc_host_is_spi(host) && !data->ocr)
        cmd->arg = cmd->resp[0] | (1u << 30);
    return 0;
}

// Polls until the card has powered up. The callback works on this function's cmd through a
// pointer, so after the loop cmd.resp[0] holds the answer of the last poll. *rocr is left
// untouched on SPI and on failure.
int mmc_send_op_cond(mmc_host *host, u32 ocr, u32 *rocr)
{
    mmc_command cmd = {};
    cmd.opcode = MMC_SEND_OP_COND;
    cmd.arg = mmc_host_is_spi(host) ? 0 : ocr;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R3 | MMC_CMD_BCR;
    mmc_op_cond_data cb = {host, ocr, &cmd};
    int err = __mmc_poll_for_busy(host, 4000, 1000, __mmc_send_op_cond_cb, &cb);
    if (err)
        return err;
    if (rocr && !mmc_host_is_spi(host))
        *rocr = cmd.resp[0];
    return 0;
}

// card->rca must be set before the call: the host chooses the address here, and later addressed
// commands build their argument from the same field.
int mmc_set_relative_addr(mmc_card *card)
{
    mmc_command cmd = {};
    cmd.opcode = MMC_SET_RELATIVE_ADDR;
    cmd.arg = card->rca << 16;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
    return mmc_wait_for_cmd(card->host, &cmd, 3);
}

// cxd must have room for four words. The caller passes arg already shifted into place, as
// mmc_send_csd does with the card address.
int mmc_send_cxd_native(mmc_host *host, u32 arg, u32 *cxd, int opcode)
{
    mmc_command cmd = {};
    cmd.opcode = u32(opcode);
    cmd.arg = arg;
    cmd.flags = MMC_RSP_R2 | MMC_CMD_AC;
    int err = mmc_wait_for_cmd(host, &cmd, 3);
    if (err)
        return err;
    memcpy(cxd, cmd.resp, sizeof(u32) * 4);
    return 0;
}

// The card may be null, which is why the host is passed separately; mmc_spi_send_cxd uses this
// before a card object is at hand. Without a card, opcodes other than the CSD and CID reads go out
// with the time-out fields at 0.
int mmc_send_adtc_data(mmc_card *card, mmc_host *host, u32 opcode, u32 args, void *buf, unsigned len)
{
    mmc_block_req r;
    mmc_prep_block_req(&r, opcode, args, MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC, MMC_DATA_READ, buf, len);
    if (opcode == MMC_SEND_CSD || opcode == MMC_SEND_CID) {
        // The register read's time-out is NCR: 64 clocks, not the card's data time.
        r.data.timeout_ns = 0;
        r.data.timeout_clks = 64;
    } else if (card) {
        mmc_set_data_timeout(&r.data, card);
    }
    mmc_wait_for_req(host, &r.mrq);
    return mmc_block_req_result(&r);
}

// SPI delivers these registers as a data block, not as a response. The bytes arrive most
// significant first, so 0x12 0x34 0x56 0x78 becomes the word 0x12345678 on a CPU of either byte
// order. cxd is written on success only.
int mmc_spi_send_cxd(mmc_host *host, u32 *cxd, u32 opcode)
{
    auto *buf = static_cast<u8 *>(kzalloc(16, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int ret = mmc_send_adtc_data(nullptr, host, opcode, 0, buf, 16);
    if (!ret)
        for (int i = 0; i < 4; i++)
            cxd[i] = u32(buf[4 * i]) << 24 | u32(buf[4 * i + 1]) << 16 | u32(buf[4 * i + 2]) << 8 | buf[4 * i + 3];
    kfree(buf);
    return ret;
}

int mmc_send_csd(mmc_card *card, u32 *csd)
{
    if (mmc_host_is_spi(card->host))
        return mmc_spi_send_cxd(card->host, csd, MMC_SEND_CSD);
    return mmc_send_cxd_native(card->host, card->rca << 16, csd, MMC_SEND_CSD);
}

// The native form is a broadcast that needs no address, because cards are identified before they
// have one.
int mmc_send_cid(mmc_host *host, u32 *cid)
{
    if (mmc_host_is_spi(host))
        return mmc_spi_send_cxd(host, cid, MMC_SEND_CID);
    return mmc_send_cxd_native(host, 0, cid, MMC_ALL_SEND_CID);
}

bool mmc_card_can_ext_csd(mmc_card *card) { return card && card->csd.mmca_vsn > 3; }

// On success the caller owns the 512-byte buffer and must kfree it. On an error the buffer is
// freed here and *new_ext_csd stays unchanged, so it must not be freed or read.
int mmc_get_ext_csd(mmc_card *card, u8 **new_ext_csd)
{
    if (!card || !new_ext_csd)
        return -EINVAL;
    if (!mmc_card_can_ext_csd(card))
        return -EOPNOTSUPP;
    auto *ext_csd = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
    if (!ext_csd)
        return -ENOMEM;
    int err = mmc_send_adtc_data(card, card->host, MMC_SEND_EXT_CSD, 0, ext_csd, 512);
    if (err)
        kfree(ext_csd);
    else
        *new_ext_csd = ext_csd;
    return err;
}

// *ocrp is written even when the command fails, so the return value decides whether it means
// anything. The OCR is in the second response word; the first holds the SPI status.
int mmc_spi_read_ocr(mmc_host *host, int highcap, u32 *ocrp)
{
    mmc_command cmd = {};
    cmd.opcode = MMC_SPI_READ_OCR;
    cmd.arg = highcap ? (1u << 30) : 0;
    cmd.flags = MMC_RSP_SPI_R3;
    int err = mmc_wait_for_cmd(host, &cmd, 0);
    *ocrp = cmd.resp[1];
    return err;
}

// The host flag changes only after the card accepted the command, which keeps both ends in
// agreement about CRC when it fails.
int mmc_spi_set_crc(mmc_host *host, int use_crc)
{
    mmc_command cmd = {};
    cmd.opcode = MMC_SPI_CRC_ON_OFF;
    cmd.flags = MMC_RSP_SPI_R1;
    cmd.arg = u32(use_crc);
    int err = mmc_wait_for_cmd(host, &cmd, 0);
    if (!err)
        host->use_spi_crc = use_crc;
    return err;
}

int mmc_switch_status_error(mmc_host *host, u32 status)
{
    if (mmc_host_is_spi(host)) {
        if (status & R1_SPI_ILLEGAL_COMMAND)
            return -EBADMSG;
    } else {
        // Other error bits are logged but do not fail the switch; on the native bus only
        // R1_SWITCH_ERROR turns into -EBADMSG.
        if (status & R1_ERROR_MASK)
            pr_warn("%s: unexpected status %#x after switch\n", mmc_hostname(host), status);
        if (status & R1_SWITCH_ERROR)
            return -EBADMSG;
    }
    return 0;
}

// With crc_err_fatal false, a status reply damaged by a CRC error (-EILSEQ) counts as success, and
// the switch result then stays unchecked.
int mmc_switch_status(mmc_card *card, bool crc_err_fatal)
{
    u32 status;
    int err = __mmc_send_status(card, &status, 5);
    if (err == -EILSEQ && !crc_err_fatal)
        return 0;
    if (err)
        return err;
    return mmc_switch_status_error(card->host, status);
}

// Context that mmc_poll_for_busy keeps on its stack and hands to mmc_busy_cb through the void
// pointer; it lives as long as the polling loop.
struct mmc_busy_data {
    mmc_card *card;
    bool retry_crc_err;
    mmc_busy_cmd busy_cmd;
};

int mmc_busy_cb(void *cb_data, bool *busy)
{
    auto *data = static_cast<mmc_busy_data *>(cb_data);
    mmc_host *host = data->card->host;
    u32 status = 0;

    // A host that can sense the busy line answers without a command. This path sees no status
    // bits, so a switch or erase error goes unnoticed here. MMC_BUSY_IO skips it and reads the
    // card status.
    if (data->busy_cmd != MMC_BUSY_IO && host->ops->card_busy) {
        *busy = host->ops->card_busy(host);
        return 0;
    }
    int err = mmc_send_status(data->card, &status);
    // While the card changes its settings a reply may be garbled; with retry_crc_err that counts
    // as still busy, so the loop polls again until its deadline.
    if (data->retry_crc_err && err == -EILSEQ) {
        *busy = true;
        return 0;
    }
    if (err)
        return err;

    // The kind of operation decides which status bits are fatal. HPI, single external read and I/O
    // waits look at readiness alone; an unknown kind ends the loop with -EINVAL.
    switch (data->busy_cmd) {
    case MMC_BUSY_CMD6:
        err = mmc_switch_status_error(host, status);
        break;
    case MMC_BUSY_ERASE:
        err = (status & R1_ERROR_MASK) ? -EIO : 0;
        break;
    case MMC_BUSY_HPI:
    case MMC_BUSY_EXTR_SINGLE:
    case MMC_BUSY_IO:
        break;
    default:
        err = -EINVAL;
    }
    if (err)
        return err;
    *busy = !mmc_ready_for_data(status);
    return 0;
}

// Calls busy_cb until it reports ready, fails, or the deadline passes; a callback error ends the
// loop at once. The wait doubles after each sleep until it reaches 32768 us: a period of 0 starts
// at 32 us and stops at 32768, while 4000 goes 8000, 16000, 32000 and stops at 64000. The callback
// may change its own context between polls.
int __mmc_poll_for_busy(mmc_host *host, unsigned int period_us, unsigned int timeout_ms,
                        int (*busy_cb)(void *cb_data, bool *busy), void *cb_data)
{
    // The current jiffy is already partly over, so one more is added to keep the wait from ending
    // early.
    unsigned long timeout = jiffies + msecs_to_jiffies(timeout_ms) + 1;
    unsigned int udelay = period_us ? period_us : 32, udelay_max = 32768;
    for (;;) {
        // The clock is read before the poll. If this thread was held up past the deadline, the
        // card still gets one full check, and a ready card is not reported as a time-out.
        bool expired = time_after(jiffies, timeout);
        bool busy = false;
        int err = busy_cb(cb_data, &busy);
        if (err)
            return err;
        // The last poll came after the deadline and still saw busy: give up.
        if (expired && busy) {
            pr_err("%s: Card stuck being busy! %s\n", mmc_hostname(host), "__mmc_poll_for_busy");
            return -ETIMEDOUT;
        }
        if (!busy)
            return 0;
        usleep_range_state(udelay, udelay * 2ul, TASK_UNINTERRUPTIBLE);
        if (udelay < udelay_max)
            udelay *= 2;
    }
}

int mmc_poll_for_busy(mmc_card *card, unsigned int timeout_ms, bool retry_crc_err, mmc_busy_cmd busy_cmd)
{
    mmc_busy_data cb = {card, retry_crc_err, busy_cmd};
    return __mmc_poll_for_busy(card->host, 0, timeout_ms, mmc_busy_cb, &cb);
}

// Overwrites cmd->flags, so other flags must be added after this call. A max_busy_timeout of 0
// means no limit. With a limit of 1000 ms, a time-out of 1000 uses R1B and returns true; 1500 uses
// R1 and returns false, and the caller must poll.
bool mmc_prepare_busy_cmd(mmc_host *host, mmc_command *cmd, unsigned int timeout_ms)
{
    // The host cannot wait that long for busy: send R1 and poll in the core instead.
    if (host->max_busy_timeout && timeout_ms > host->max_busy_timeout) {
        cmd->flags = MMC_CMD_AC | MMC_RSP_SPI_R1 | MMC_RSP_R1;
        return false;
    }
    cmd->flags = MMC_CMD_AC | MMC_RSP_SPI_R1B | MMC_RSP_R1B;
    cmd->busy_timeout = timeout_ms;
    return true;
}

// Writes one EXT_CSD byte, waits for the card to finish, then moves the host to the new timing and
// checks the result. A timing of 0 leaves the host's timing alone. Tuning is held off throughout,
// so the exits after the hold go through the release at the end.
int __mmc_switch(mmc_card *card, u8 set, u8 index, u8 value, unsigned int timeout_ms, unsigned char timing,
                 bool send_status, bool retry_crc_err, unsigned int retries)
{
    mmc_host *host = card->host;
    mmc_command cmd = {};
    unsigned char old_timing = host->ios.timing;

    mmc_retune_hold(host);
    // Without this fallback a time-out of 0 would reach the polling loop, which would give up
    // almost at once.
    if (!timeout_ms) {
        pr_warn("%s: unspecified timeout for CMD6 - use generic\n", mmc_hostname(host));
        timeout_ms = mmc_generic_cmd6_time(card);
    }

    cmd.opcode = MMC_SWITCH;
    // The index, value and command set fill one byte each: index 0x21, value 1 and set 1 give
    // 0x210101 below the mode bits.
    cmd.arg = (MMC_SWITCH_MODE_WRITE_BYTE << 24) | (u32(index) << 16) | (u32(value) << 8) | set;
    bool use_r1b_resp = mmc_prepare_busy_cmd(host, &cmd, timeout_ms);
    int err = mmc_wait_for_cmd(host, &cmd, int(retries));
    if (err)
        goto out;

    // The command has already waited for busy to end here, either in the host controller or in the
    // SPI transfer, so polling would add nothing.
    if ((mmc_host_can_done_signal_busy(host) && use_r1b_resp) || mmc_host_is_spi(host))
        goto out_tim;

    // With no busy line to sense and status commands ruled out by the caller, the end of busy
    // cannot be seen, so the full time-out is slept through.
    if (!send_status && !host->ops->card_busy) {
        mmc_delay(timeout_ms);
        goto out_tim;
    }
    err = mmc_poll_for_busy(card, timeout_ms, retry_crc_err, MMC_BUSY_CMD6);
    if (err)
        goto out;

out_tim:
    // The card already runs with its new timing, so the host has to follow before the status
    // command or the reply could be misread. If the check fails, the old timing is put back.
    if (timing)
        mmc_set_timing(host, timing);
    if (send_status) {
        err = mmc_switch_status(card, true);
        if (err && timing)
            mmc_set_timing(host, old_timing);
    }
out:
    mmc_retune_release(host);
    return err;
}

int mmc_switch(mmc_card *card, u8 set, u8 index, u8 value, unsigned int timeout_ms)
{
    return __mmc_switch(card, set, index, value, timeout_ms, 0, true, false, 3);
}

// Reads one tuning block and compares it with the expected pattern; a mismatch gives -EIO. A 1-bit
// bus has no pattern and gives -EINVAL. *cmd_error is set only once a request was sent, and lets
// the caller tell a command failure from bad data.
int mmc_send_tuning(mmc_host *host, u32 opcode, int *cmd_error)
{
    const u8 *pattern;
    unsigned size;
    if (host->ios.bus_width == MMC_BUS_WIDTH_8) {
        pattern = tuning_blk_pattern_8bit;
        size = sizeof(tuning_blk_pattern_8bit);
    } else if (host->ios.bus_width == MMC_BUS_WIDTH_4) {
        pattern = tuning_blk_pattern_4bit;
        size = sizeof(tuning_blk_pattern_4bit);
    } else {
        return -EINVAL;
    }
    auto *data_buf = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
    if (!data_buf)
        return -ENOMEM;

    mmc_block_req r;
    mmc_prep_block_req(&r, opcode, 0, MMC_RSP_R1 | MMC_CMD_ADTC, MMC_DATA_READ, data_buf, size);
    r.data.timeout_ns = 150 * 1000000u;
    mmc_wait_for_req(host, &r.mrq);
    if (cmd_error)
        *cmd_error = r.cmd.error;
    int err = mmc_block_req_result(&r);
    if (!err && memcmp(data_buf, pattern, size))
        err = -EIO;
    kfree(data_buf);
    return err;
}

int mmc_send_abort_tuning(mmc_host *host, u32 opcode)
{
    // SD cards end CMD19 by themselves; only eMMC's CMD21 needs a stop.
    if (opcode != MMC_SEND_TUNING_BLOCK_HS200)
        return 0;
    mmc_command cmd = {};
    cmd.opcode = MMC_STOP_TRANSMISSION;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    cmd.busy_timeout = 150;
    return mmc_wait_for_cmd(host, &cmd, 0);
}

// Reads real blocks just to see whether the transfer works: the data is thrown away, and an error
// in any phase becomes -EIO.
int mmc_read_tuning(mmc_host *host, unsigned int blksz, unsigned int blocks)
{
    // The product is formed in 64 bits because 65536 * 65536 would wrap to 0 in 32 bits and pass
    // the check below.
    u64 size = u64(blksz) * blocks;
    if (size > 0xffffffffu)
        return -E2BIG;
    auto *data_buf = static_cast<u8 *>(kzalloc(size_t(size), GFP_KERNEL));
    if (!data_buf)
        return -ENOMEM;

    mmc_request mrq = {};
    mmc_command sbc = {}, cmd = {}, stop = {};
    mmc_data data = {};
    scatterlist sg;
    mrq.cmd = &cmd;
    mrq.data = &data;
    cmd.opcode = blocks > 1 ? MMC_READ_MULTIPLE_BLOCK : MMC_READ_SINGLE_BLOCK;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
    // A multi-block read needs a stop command; where the host supports CMD23 the block count is
    // announced first as well. For a single block both stay zeroed, so the error test below reads
    // 0 from them.
    if (blocks > 1) {
        mrq.stop = &stop;
        stop.opcode = MMC_STOP_TRANSMISSION;
        stop.flags = MMC_RSP_R1 | MMC_CMD_AC;
        if (mmc_host_can_cmd23(host)) {
            mrq.sbc = &sbc;
            sbc.opcode = MMC_SET_BLOCK_COUNT;
            sbc.arg = blocks;
            sbc.flags = MMC_RSP_R1 | MMC_CMD_AC;
        }
    }
    data.blksz = blksz;
    data.blocks = blocks;
    data.flags = MMC_DATA_READ;
    data.timeout_ns = 1000000000;
    data.sg = &sg;
    data.sg_len = 1;
    sg_init_one(&sg, data_buf, unsigned(size));

    mmc_wait_for_req(host, &mrq);
    kfree(data_buf);
    if (sbc.error || cmd.error || stop.error || data.error)
        return -EIO;
    return 0;
}

static int mmc_send_bus_test(mmc_card *card, mmc_host *host, u8 opcode, u8 len)
{
    const u8 *test_buf;
    if (len == 8)
        test_buf = testdata_8bit;
    else if (len == 4)
        test_buf = testdata_4bit;
    else
        return -EINVAL;
    auto *data_buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
    if (!data_buf)
        return -ENOMEM;
    // Only the write needs the pattern in the buffer; for the read the card fills it.
    if (opcode == MMC_BUS_TEST_W)
        memcpy(data_buf, test_buf, len);

    mmc_block_req r;
    mmc_prep_block_req(&r, opcode, 0, MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC,
                       opcode == MMC_BUS_TEST_R ? MMC_DATA_READ : MMC_DATA_WRITE, data_buf, len);
    mmc_set_data_timeout(&r.data, card);
    mmc_wait_for_req(host, &r.mrq);

    int err = mmc_block_req_result(&r);
    if (!err && opcode == MMC_BUS_TEST_R) {
        // A working line returns each bit inverted: 0x5a must come back as 0xa5, and 0x5a ^ 0xa5 =
        // 0xff. A line that is stuck or not connected breaks the match.
        for (unsigned i = 0; i < len / 4u; i++)
            if ((test_buf[i] ^ data_buf[i]) != 0xff) {
                err = -EIO;
                break;
            }
    }
    kfree(data_buf);
    return err;
}

// The write must come before the read, since the card answers with the inverse of what it was just
// sent. A 1-bit bus passes without a transfer.
int mmc_bus_test(mmc_card *card, u8 bus_width)
{
    unsigned width;
    if (bus_width == MMC_BUS_WIDTH_8)
        width = 8;
    else if (bus_width == MMC_BUS_WIDTH_4)
        width = 4;
    else if (bus_width == MMC_BUS_WIDTH_1)
        return 0;
    else
        return -EINVAL;
    // The write's outcome does not matter: the read-back is what shows the lines work.
    mmc_send_bus_test(card, card->host, MMC_BUS_TEST_W, u8(width));
    return mmc_send_bus_test(card, card->host, MMC_BUS_TEST_R, u8(width));
}

// Interrupts the running operation and waits up to out_of_int_time for the card to become ready.
// No retry is made, so a failed command is reported straight away.
static int mmc_send_hpi_cmd(mmc_card *card)
{
    unsigned int busy_timeout_ms = card->ext_csd.out_of_int_time;
    mmc_host *host = card->host;
    bool use_r1b_resp = false;
    mmc_command cmd = {};

    cmd.opcode = card->ext_csd.hpi_cmd;
    // Bit 0 marks the command as an interrupt request: rca 1 gives 0x00010001.
    cmd.arg = card->rca << 16 | 1;
    // Only the stop command can carry a busy response; the other form gets a plain R1 and leaves
    // the waiting to the poll at the end.
    if (cmd.opcode == MMC_STOP_TRANSMISSION)
        use_r1b_resp = mmc_prepare_busy_cmd(host, &cmd, busy_timeout_ms);
    else
        cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;

    int err = mmc_wait_for_cmd(host, &cmd, 0);
    if (err) {
        pr_warn("%s: HPI error %d. Command response %#x\n", mmc_hostname(host), err, cmd.resp[0]);
        return err;
    }
    if (mmc_host_can_done_signal_busy(host) && use_r1b_resp)
        return 0;
    return mmc_poll_for_busy(card, busy_timeout_ms, false, MMC_BUSY_HPI);
}

// Returns 0 when the card was stopped or had nothing to stop, 1 when HPI is not enabled, and a
// negative error otherwise. Callers test for 0, so the 1 counts as not interrupted.
int mmc_interrupt_hpi(mmc_card *card)
{
    if (!card->ext_csd.hpi_en) {
        pr_info("%s: HPI enable bit unset\n", mmc_hostname(card->host));
        return 1;
    }
    u32 status;
    int err = mmc_send_status(card, &status);
    if (err) {
        pr_err("%s: Get card status fail\n", mmc_hostname(card->host));
        return err;
    }
    switch (R1_CURRENT_STATE(status)) {
    case R1_STATE_IDLE:
    case R1_STATE_READY:
    case R1_STATE_STBY:
    case R1_STATE_TRAN:
        // Nothing runs that an interrupt could stop.
        return 0;
    case R1_STATE_PRG:
        return mmc_send_hpi_cmd(card);
    // In the remaining states, such as a data transfer, this function sends no interrupt.
    default:
        return -EINVAL;
    }
}

// Runs the card's background work when the host has to start it and the card reports level 2 or
// higher. The caller gets no result; failures are logged.
void mmc_run_bkops(mmc_card *card)
{
    if (!card->ext_csd.man_bkops_en)
        return;
    u8 *ext_csd;
    int err = mmc_get_ext_csd(card, &ext_csd);
    if (err) {
        pr_err("%s: Failed to read bkops status: %d\n", mmc_hostname(card->host), err);
        return;
    }
    // The cached status is refreshed before the level test, so it is current even when nothing is
    // started.
    card->ext_csd.raw_bkops_status = ext_csd[EXT_CSD_BKOPS_STATUS];
    card->ext_csd.raw_exception_status = ext_csd[EXT_CSD_EXP_EVENTS_STATUS];
    kfree(ext_csd);
    if (card->ext_csd.raw_bkops_status < EXT_CSD_BKOPS_LEVEL_2)
        return;

    mmc_retune_hold(card->host);
    err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BKOPS_START, 1, 120000);
    // After a time-out the card is probably still programming, so it is interrupted to make it
    // usable again.
    if (err == -ETIMEDOUT && !mmc_interrupt_hpi(card))
        pr_warn("%s: BKOPS aborted\n", mmc_hostname(card->host));
    else if (err)
        pr_warn("%s: Error %d running bkops\n", mmc_hostname(card->host), err);
    mmc_retune_release(card->host);
}

bool mmc_card_can_sanitize(mmc_card *card)
{
    return mmc_card_mmc(card) && (card->ext_csd.sec_feature_support & EXT_CSD_SEC_SANITIZE);
}

// A timeout_ms of 0 selects 240000 ms. The switch is sent with no retries, and the hold covers the
// HPI that may follow. -ETIMEDOUT is returned even when the interrupt succeeded, because the
// sanitize did not finish.
int mmc_sanitize(mmc_card *card, unsigned int timeout_ms)
{
    mmc_host *host = card->host;
    if (!mmc_card_can_sanitize(card)) {
        pr_warn("%s: Sanitize not supported\n", mmc_hostname(host));
        return -EOPNOTSUPP;
    }
    if (!timeout_ms)
        timeout_ms = 240000;
    mmc_retune_hold(host);
    int err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_SANITIZE_START, 1, timeout_ms, 0, true, false, 0);
    if (err)
        pr_err("%s: Sanitize failed err=%d\n", mmc_hostname(host), err);
    if (err == -ETIMEDOUT && !mmc_interrupt_hpi(card))
        pr_warn("%s: Sanitize aborted\n", mmc_hostname(host));
    mmc_retune_release(host);
    return err;
}

// cmdq_en changes only after a successful switch, so it shows the last mode the card accepted.
static int mmc_cmdq_switch(mmc_card *card, bool enable)
{
    if (!card->ext_csd.cmdq_support)
        return -EOPNOTSUPP;
    int err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_CMDQ_MODE_EN, enable, mmc_generic_cmd6_time(card));
    if (!err)
        card->ext_csd.cmdq_en = enable;
    return err;
}

int mmc_cmdq_enable(mmc_card *card) { return mmc_cmdq_switch(card, true); }

int mmc_cmdq_disable(mmc_card *card) { return mmc_cmdq_switch(card, false); }

} // namespace vorel
