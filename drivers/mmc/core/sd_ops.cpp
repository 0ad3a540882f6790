// The SD card's own commands: application commands after CMD55, the operating-condition poll,
// the interface condition, the relative address, SCR, SD status, switch function and the
// extended address.
#include "core.h"

#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

int mmc_app_cmd(mmc_host *host, mmc_card *card)
{
    if (WARN_ON(card && card->host != host))
        return -EINVAL;
    // In UHS-II transfer mode the packet itself carries the application bit.
    if (host->uhs2_transfer) {
        host->uhs2_app_cmd = true;
        return 0;
    }
    mmc_command cmd = {};
    cmd.opcode = MMC_APP_CMD;
    if (card) {
        cmd.arg = card->rca << 16;
        cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
    } else {
        cmd.arg = 0;
        cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_BCR;
    }
    int err = mmc_wait_for_cmd(host, &cmd, 0);
    if (err)
        return err;
    // A native card that did not take CMD55 as an application command does not do them.
    if (!mmc_host_is_spi(host) && !(cmd.resp[0] & R1_APP_CMD))
        return -EOPNOTSUPP;
    return 0;
}

int mmc_wait_for_app_cmd(mmc_host *host, mmc_card *card, mmc_command *cmd)
{
    mmc_request mrq = {};
    int err = -EIO;
    // CMD55 and the command are one sequence: the whole pair is retried, not each command.
    for (int i = 0; i <= 3; i++) {
        err = mmc_app_cmd(host, card);
        if (err) {
            if (mmc_host_is_spi(host) && (cmd->resp[0] & R1_SPI_ILLEGAL_COMMAND))
                break;
            continue;
        }
        mrq = {};
        memset(cmd->resp, 0, sizeof(cmd->resp));
        cmd->retries = 0;
        mrq.cmd = cmd;
        cmd->data = nullptr;
        mmc_wait_for_req(host, &mrq);
        err = cmd->error;
        if (!cmd->error)
            break;
        if (mmc_host_is_spi(host) && (cmd->resp[0] & R1_SPI_ILLEGAL_COMMAND))
            break;
    }
    return err;
}

int mmc_app_set_bus_width(mmc_card *card, int width)
{
    mmc_command cmd = {};
    cmd.opcode = SD_APP_SET_BUS_WIDTH;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
    switch (width) {
    case MMC_BUS_WIDTH_1:
        cmd.arg = 0;
        break;
    case MMC_BUS_WIDTH_4:
        cmd.arg = 2;
        break;
    default:
        return -EINVAL;
    }
    return mmc_wait_for_app_cmd(card->host, card, &cmd);
}

static int sd_app_op_cond_cb(void *cb_data, bool *busy)
{
    auto *data = static_cast<mmc_op_cond_data *>(cb_data);
    mmc_host *host = data->host;
    int err = mmc_wait_for_app_cmd(host, nullptr, data->cmd);
    if (err)
        return err;
    // A probe (no voltages asked) is answered once.
    *busy = data->ocr && mmc_op_cond_busy(host, data->cmd->resp[0]);
    return 0;
}

int mmc_send_app_op_cond(mmc_host *host, u32 ocr, u32 *rocr)
{
    mmc_command cmd = {};
    cmd.opcode = SD_APP_OP_COND;
    cmd.arg = mmc_host_is_spi(host) ? (ocr & (1u << 30)) : ocr;
    cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R3 | MMC_CMD_BCR;
    mmc_op_cond_data cb = {host, ocr, &cmd};
    int err = __mmc_poll_for_busy(host, 10000, 2000, sd_app_op_cond_cb, &cb);
    if (err)
        return err;
    if (rocr && !mmc_host_is_spi(host))
        *rocr = cmd.resp[0];
    return 0;
}

int __mmc_send_if_cond(mmc_host *host, u32 ocr, u8 pcie_bits, u32 *resp)
{
    static const u8 test_pattern = 0xaa;
    mmc_command cmd = {};
    // The voltage-supplied field: 1 means 2.7-3.6 V, offered when the host has any of those.
    cmd.opcode = SD_SEND_IF_COND;
    cmd.arg = ((u32(pcie_bits) | ((ocr & 0xff8000) != 0)) << 8) | test_pattern;
    cmd.flags = MMC_RSP_SPI_R7 | MMC_RSP_R7 | MMC_CMD_BCR;
    int err = mmc_wait_for_cmd(host, &cmd, 0);
    if (err)
        return err;
    u8 result_pattern = mmc_host_is_spi(host) ? u8(cmd.resp[1]) : u8(cmd.resp[0]);
    if (result_pattern != test_pattern)
        return -EIO;
    if (resp)
        *resp = cmd.resp[0];
    return 0;
}

int mmc_send_if_cond(mmc_host *host, u32 ocr) { return __mmc_send_if_cond(host, ocr, 0, nullptr); }

int mmc_send_if_cond_pcie(mmc_host *host, u32 ocr)
{
    // Only a host with its own SD Express routine offers PCIe to the card.
    u8 pcie_bits = host->ops->init_sd_express ? 0x10 : 0;
    u32 resp = 0;
    if (__mmc_send_if_cond(host, ocr, pcie_bits, &resp))
        return 0;
    resp &= 0x3000;
    if (pcie_bits && resp) {
        host->ios.timing = resp == 0x3000 ? MMC_TIMING_SD_EXP_1_2V : MMC_TIMING_SD_EXP;
        // The card goes to PCIe: the host's own routine takes over.
        return host->ops->init_sd_express(host, &host->ios);
    }
    return 0;
}

int mmc_send_relative_addr(mmc_host *host, unsigned int *rca)
{
    mmc_command cmd = {};
    cmd.opcode = SD_SEND_RELATIVE_ADDR;
    cmd.arg = 0;
    cmd.flags = MMC_RSP_R6 | MMC_CMD_BCR;
    int err = mmc_wait_for_cmd(host, &cmd, 3);
    if (err)
        return err;
    *rca = cmd.resp[0] >> 16;
    return 0;
}

static int sd_read_data(mmc_card *card, u32 opcode, u32 arg, void *buf, unsigned len, u32 flags, bool app)
{
    mmc_host *host = card->host;
    if (app) {
        int err = mmc_app_cmd(host, card);
        if (err)
            return err;
    }
    mmc_block_req r;
    mmc_prep_block_req(&r, opcode, arg, flags, MMC_DATA_READ, buf, len);
    mmc_set_data_timeout(&r.data, card);
    mmc_wait_for_req(host, &r.mrq);
    return mmc_block_req_result(&r);
}

int mmc_app_send_scr(mmc_card *card)
{
    auto *scr = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
    if (!scr)
        return -ENOMEM;
    int err = sd_read_data(card, SD_APP_SEND_SCR, 0, scr, 8, MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC, true);
    if (!err) {
        // The register arrives most significant byte first.
        card->raw_scr[0] = u32(scr[0]) << 24 | u32(scr[1]) << 16 | u32(scr[2]) << 8 | scr[3];
        card->raw_scr[1] = u32(scr[4]) << 24 | u32(scr[5]) << 16 | u32(scr[6]) << 8 | scr[7];
    }
    kfree(scr);
    return err;
}

int mmc_sd_switch(mmc_card *card, bool mode, int group, u8 value, u8 *resp)
{
    if (group < 0 || group > 5)
        return -EINVAL;
    u32 arg = (u32(mode) << 31) | 0x00ffffff;
    arg &= ~(0xfu << (group * 4));
    arg |= u32(value & 0xf) << (group * 4);
    return sd_read_data(card, SD_SWITCH, arg, resp, 64, MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC, false);
}

int mmc_app_sd_status(mmc_card *card, void *ssr)
{
    return sd_read_data(card, SD_APP_SD_STATUS, 0, ssr, 64, MMC_RSP_SPI_R2 | MMC_RSP_R1 | MMC_CMD_ADTC, true);
}

int mmc_send_ext_addr(mmc_host *host, u32 addr)
{
    if (!host->card || !mmc_card_ult_capacity(host->card))
        return 0;
    mmc_command cmd = {};
    cmd.opcode = SD_ADDR_EXT;
    cmd.arg = addr;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
    return mmc_wait_for_cmd(host, &cmd, 0);
}

} // namespace vorel
