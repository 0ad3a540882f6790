// UHS-II SD cards: a card on a host that offers the UHS-II link is brought up with native
// packets (device initialisation, enumeration, reading and writing the configuration
// registers, the dormant state and back), then initialised as an SD memory card whose
// commands travel in SD-TRAN packets.  Hosts without the link get -EOPNOTSUPP at once, and
// the rescan goes on to the legacy SD bus.
#include "core.h"

#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/mmc/sd_uhs2.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// The identification clocks the attach tries, in order.
static constexpr u32 sd_uhs2_freqs[] = {52000000, 26000000};

static int sd_uhs2_control(mmc_host *host, sd_uhs2_operation op) { return host->ops->uhs2_control(host, op); }

// ---- power -----------------------------------------------------------------------------------

static int sd_uhs2_set_ios(mmc_host *host) { return sd_uhs2_control(host, UHS2_SET_IOS); }

static int sd_uhs2_power_up(mmc_host *host)
{
    if (host->ios.power_mode == MMC_POWER_ON)
        return 0;
    host->ios.vdd = host->ocr_avail ? u16(fls(host->ocr_avail) - 1) : 0;
    host->ios.clock = host->f_init;
    host->ios.timing = MMC_TIMING_UHS2_SPEED_A;
    host->ios.power_mode = MMC_POWER_ON;
    return sd_uhs2_set_ios(host);
}

static int sd_uhs2_power_off(mmc_host *host)
{
    if (host->ios.power_mode == MMC_POWER_OFF)
        return 0;
    host->ios.clock = 0;
    host->ios.vdd = 0;
    host->ios.power_mode = MMC_POWER_OFF;
    host->uhs2_transfer = false;
    int err = sd_uhs2_set_ios(host);
    if (!err)
        host->ios.timing = MMC_TIMING_LEGACY;
    return err;
}

// ---- native commands -------------------------------------------------------------------------

// One native packet: header 0x80 with the node id, the argument, nwords payload words, and
// the number of answer bytes wanted.  Returns the command's error.
static int sd_uhs2_native_cmd(mmc_host *host, mmc_command *cmd, uhs2_command *pkt, u32 node_id, u16 arg,
                              const u32 *payload, unsigned nwords, u8 resp_len, u32 busy_timeout_ms)
{
    *cmd = {};
    *pkt = {};
    pkt->header = u16(UHS2_NATIVE_PACKET | UHS2_PACKET_TYPE_CCMD | (node_id & UHS2_DEST_ID_MASK));
    pkt->arg = arg;
    for (unsigned i = 0; i < nwords && i < ARRAY_SIZE(pkt->payload); i++)
        pkt->payload[i] = payload[i];
    pkt->payload_len = u8(4 * min<unsigned>(nwords, ARRAY_SIZE(pkt->payload)));
    pkt->packet_len = u8(pkt->payload_len + 4);
    pkt->uhs2_resp_len = min<u8>(resp_len, sizeof(pkt->uhs2_resp));
    cmd->uhs2_cmd = pkt;
    cmd->busy_timeout = busy_timeout_ms;
    return mmc_wait_for_cmd(host, cmd, 0);
}

static void sd_uhs2_send_fail(mmc_host *host, const char *func, int err)
{
    pr_err("%s: %s: UHS2 CMD send fail, err= 0x%x!\n", mmc_hostname(host), func, unsigned(err));
}

// DEVICE_INIT until a card says the initialisation is complete, raising the group
// descriptor each time the card answers with this host's group power.
static int sd_uhs2_dev_init(mmc_host *host)
{
    mmc_command cmd;
    uhs2_command pkt;
    const sd_uhs2_caps &caps = host->uhs2_caps;
    u32 gd = 0;
    int err = 0;
    for (unsigned tries = 0; tries < UHS2_DEV_INIT_TRIES; tries++) {
        u32 payload = (caps.dap & 0xf) << 12 | UHS2_DEV_INIT_COMPLETE | (gd & 0xf) << 4 | (caps.gap & 0xf);
        err = sd_uhs2_native_cmd(host, &cmd, &pkt, 0,
                                 uhs2_native_arg(UHS2_IOADR_DEVICE_INIT, UHS2_NATIVE_CMD_WRITE | UHS2_NATIVE_CMD_PLEN_4B),
                                 &payload, 1, 6, 1000);
        if (err) {
            sd_uhs2_send_fail(host, "sd_uhs2_dev_init", err);
            continue;
        }
        if (pkt.uhs2_resp[3] != (UHS2_IOADR_DEVICE_INIT & 0xff)) {
            pr_err("%s: DEVICE_INIT response is wrong!\n", mmc_hostname(host));
            return -EIO;
        }
        if (pkt.uhs2_resp[5] & 0x8) {
            host->uhs2_caps.group_desc = gd;
            return 0;
        }
        if ((pkt.uhs2_resp[4] & 0xf) == (caps.gap & 0xf))
            gd++;
    }
    return err;
}

static int sd_uhs2_enum(mmc_host *host, u32 *node_id)
{
    mmc_command cmd;
    uhs2_command pkt;
    // First node 15, last node 0.
    u32 payload = 0xf0;
    int err = sd_uhs2_native_cmd(host, &cmd, &pkt, 0,
                                 uhs2_native_arg(UHS2_IOADR_ENUMERATE, UHS2_NATIVE_CMD_WRITE | UHS2_NATIVE_CMD_PLEN_4B),
                                 &payload, 1, 8, 0);
    if (err) {
        sd_uhs2_send_fail(host, "sd_uhs2_enum", err);
        return err;
    }
    if (pkt.uhs2_resp[3] != (UHS2_IOADR_ENUMERATE & 0xff)) {
        pr_err("%s: ENUMERATE response is wrong!\n", mmc_hostname(host));
        return -EIO;
    }
    *node_id = pkt.uhs2_resp[4] >> 4;
    return 0;
}

// Reads one configuration register: its payload words in resp[0] and resp[1].
static int sd_uhs2_read_reg(mmc_host *host, mmc_card *card, u16 ioadr, u16 plen, u32 *resp)
{
    mmc_command cmd;
    uhs2_command pkt;
    int err = sd_uhs2_native_cmd(host, &cmd, &pkt, card->uhs2_config.node_id, uhs2_native_arg(ioadr, plen),
                                 nullptr, 0, 0, 0);
    if (err) {
        sd_uhs2_send_fail(host, "sd_uhs2_config_read", err);
        return err;
    }
    resp[0] = cmd.resp[0];
    resp[1] = cmd.resp[1];
    return 0;
}

static int sd_uhs2_config_read(mmc_host *host, mmc_card *card)
{
    sd_uhs2_config &cfg = card->uhs2_config;
    u32 r[2];
    int err = sd_uhs2_read_reg(host, card, UHS2_IOADR_GENERIC_CAPS, UHS2_NATIVE_CMD_PLEN_4B, r);
    if (err)
        return err;
    cfg.n_lanes = (r[0] >> 8) & 0x3f;
    cfg.dadr_len = (r[0] >> 14) & 0x1;
    cfg.app_type = (r[0] >> 16) & 0xff;

    err = sd_uhs2_read_reg(host, card, UHS2_IOADR_PHY_CAPS, UHS2_NATIVE_CMD_PLEN_8B, r);
    if (err)
        return err;
    cfg.phy_minor_rev = r[0] & 0xf;
    cfg.phy_major_rev = (r[0] >> 4) & 0x3;
    cfg.can_hibernate = (r[0] >> 15) & 0x1;
    cfg.n_lss_sync = (r[1] & 0xf) * 4;
    if (!cfg.n_lss_sync)
        cfg.n_lss_sync = 64;
    cfg.n_lss_dir = ((r[1] >> 4) & 0xf) * 8;
    if (!cfg.n_lss_dir)
        cfg.n_lss_dir = 128;

    err = sd_uhs2_read_reg(host, card, UHS2_IOADR_LINK_TRAN_CAPS, UHS2_NATIVE_CMD_PLEN_8B, r);
    if (err)
        return err;
    cfg.link_minor_rev = r[0] & 0xf;
    cfg.link_major_rev = (r[0] >> 4) & 0x3;
    cfg.n_fcu = (r[0] >> 8) & 0xff;
    if (!cfg.n_fcu)
        cfg.n_fcu = 256;
    cfg.dev_type = (r[0] >> 16) & 0x7;
    cfg.maxblk_len = (r[0] >> 20) & 0xfff;
    cfg.n_data_gap = r[1] & 0xff;
    return 0;
}

// Writes one setting register with two payload words; resp_len answer bytes are kept in pkt.
static int sd_uhs2_write_reg(mmc_host *host, mmc_card *card, u16 ioadr, u32 p0, u32 p1, u8 resp_len,
                             uhs2_command *pkt)
{
    mmc_command cmd;
    const u32 payload[2] = {p0, p1};
    int err = sd_uhs2_native_cmd(host, &cmd, pkt, card->uhs2_config.node_id,
                                 uhs2_native_arg(ioadr, UHS2_NATIVE_CMD_WRITE | UHS2_NATIVE_CMD_PLEN_8B), payload, 2,
                                 resp_len, 0);
    if (err)
        sd_uhs2_send_fail(host, "sd_uhs2_config_write", err);
    return err;
}

static int sd_uhs2_config_write(mmc_host *host, mmc_card *card)
{
    sd_uhs2_config &cfg = card->uhs2_config;
    sd_uhs2_caps &caps = host->uhs2_caps;
    uhs2_command pkt;

    // Two lanes, full or half duplex.
    cfg.n_lanes_set = 0;
    int err = sd_uhs2_write_reg(host, card, UHS2_IOADR_GENERIC_SETTING, cfg.n_lanes_set << 8, 0, 0, &pkt);
    if (err)
        return err;

    bool half_duplex = cfg.n_lanes == UHS2_LANES_2L_HD && caps.n_lanes == UHS2_LANES_2L_HD;
    u8 timing;
    if (caps.speed_range == UHS2_SPEED_RANGE_B) {
        cfg.speed_range_set = UHS2_SPEED_RANGE_B;
        timing = half_duplex ? MMC_TIMING_UHS2_SPEED_B_HD : MMC_TIMING_UHS2_SPEED_B;
    } else {
        cfg.speed_range_set = UHS2_SPEED_RANGE_A;
        timing = half_duplex ? MMC_TIMING_UHS2_SPEED_A_HD : MMC_TIMING_UHS2_SPEED_A;
    }
    host->ios.timing = timing;
    u32 min_data_gap = half_duplex ? 1 : 3;
    cfg.n_lss_sync_set = (max<u32>(cfg.n_lss_sync, caps.n_lss_sync) / 4) & 0xf;
    cfg.n_lss_dir_set = (max<u32>(cfg.n_lss_dir, caps.n_lss_dir) / 8) & 0xf;
    err = sd_uhs2_write_reg(host, card, UHS2_IOADR_PHY_SETTING, cfg.speed_range_set << 6,
                            cfg.n_lss_dir_set << 4 | cfg.n_lss_sync_set, 4, &pkt);
    if (err)
        return err;
    if (pkt.uhs2_resp[2] & UHS2_RESP_NACK) {
        pr_err("%s: %s: UHS2 CMD not accepted, resp= 0x%x!\n", mmc_hostname(host), "sd_uhs2_config_write",
               unsigned(pkt.uhs2_resp[2]));
        return -EIO;
    }

    if (cfg.app_type == UHS2_APP_SD_MEM)
        cfg.maxblk_len_set = 512;
    else
        cfg.maxblk_len_set = min(cfg.maxblk_len, caps.maxblk_len);
    cfg.n_fcu_set = min(cfg.n_fcu, caps.n_fcu);
    cfg.n_data_gap_set = max(min_data_gap, cfg.n_data_gap);
    cfg.max_retry_set = UHS2_MAX_RETRY;
    // 256 flow-control units are written as 0, as the card reports them.
    err = sd_uhs2_write_reg(host, card, UHS2_IOADR_LINK_TRAN_SETTING,
                            (cfg.maxblk_len_set & 0xfff) << 20 | cfg.max_retry_set << 16 | (cfg.n_fcu_set & 0xff) << 8,
                            cfg.n_data_gap_set & 0xff, 0, &pkt);
    if (err)
        return err;

    // Configuration complete.
    err = sd_uhs2_write_reg(host, card, UHS2_IOADR_GENERIC_SETTING, cfg.n_lanes_set << 8,
                            UHS2_GENERIC_CONFIG_COMPLETE, 5, &pkt);
    if (err)
        return err;

    caps.n_lanes_set = u8(cfg.n_lanes_set);
    caps.speed_range_set = u8(cfg.speed_range_set);
    caps.n_lss_sync_set = u8(cfg.n_lss_sync_set);
    caps.n_lss_dir_set = u8(cfg.n_lss_dir_set);
    caps.maxblk_len_set = cfg.maxblk_len_set;
    caps.n_fcu_set = cfg.n_fcu_set;
    caps.n_data_gap_set = u8(cfg.n_data_gap_set);
    caps.max_retry_set = u8(cfg.max_retry_set);
    err = sd_uhs2_control(host, UHS2_SET_CONFIG);
    if (err) {
        pr_err("%s: %s: UHS2 SET_CONFIG fail!\n", mmc_hostname(host), "sd_uhs2_config_write");
        return err;
    }
    return 0;
}

// ---- dormant state ---------------------------------------------------------------------------

static int sd_uhs2_go_dormant_state(mmc_host *host, u32 node_id)
{
    int err = sd_uhs2_control(host, UHS2_DISABLE_INT);
    if (err) {
        pr_err("%s: %s: UHS2 DISABLE_INT fail!\n", mmc_hostname(host), "sd_uhs2_go_dormant_state");
        return err;
    }
    mmc_command cmd;
    uhs2_command pkt;
    // No hibernation: the card keeps its configuration.
    u32 payload = 0;
    err = sd_uhs2_native_cmd(host, &cmd, &pkt, node_id,
                             uhs2_native_arg(UHS2_IOADR_GO_DORMANT_STATE, UHS2_NATIVE_CMD_WRITE | UHS2_NATIVE_CMD_PLEN_4B),
                             &payload, 1, 0, 0);
    if (!err)
        err = sd_uhs2_control(host, UHS2_CHECK_DORMANT);
    if (!err)
        err = sd_uhs2_control(host, UHS2_DISABLE_CLK);
    if (!err) {
        mmc_delay(5);
        err = sd_uhs2_control(host, UHS2_ENABLE_CLK);
    }
    if (!err)
        err = sd_uhs2_control(host, UHS2_ENABLE_INT);
    if (!err)
        err = sd_uhs2_control(host, UHS2_PHY_INIT);
    if (err)
        pr_err("%s: %s: UHS2 GO_DORMANT_STATE fail, err= 0x%x!\n", mmc_hostname(host), "sd_uhs2_go_dormant_state",
               unsigned(err));
    return err;
}

struct sd_uhs2_active_poll {
    mmc_host *host;
    mmc_card *card;
};

// Busy while the generic setting does not yet show the configuration complete again.
static int sd_uhs2_wait_active_state_cb(void *cb_data, bool *busy)
{
    auto *p = static_cast<sd_uhs2_active_poll *>(cb_data);
    u32 r[2];
    int err = sd_uhs2_read_reg(p->host, p->card, UHS2_IOADR_GENERIC_SETTING, UHS2_NATIVE_CMD_PLEN_8B, r);
    if (err)
        return err;
    *busy = !(r[1] & UHS2_GENERIC_CONFIG_COMPLETE);
    return 0;
}

static int sd_uhs2_go_dormant_and_back(mmc_host *host, mmc_card *card)
{
    int err = sd_uhs2_go_dormant_state(host, card->uhs2_config.node_id);
    if (err)
        return err;
    sd_uhs2_active_poll p = {host, card};
    err = __mmc_poll_for_busy(host, 1000, 100, sd_uhs2_wait_active_state_cb, &p);
    if (err == -ETIMEDOUT)
        pr_err("%s: %s: Not switch to Active in 100 ms\n", mmc_hostname(host), "sd_uhs2_go_dormant_and_back");
    return err;
}

// ---- card initialisation ---------------------------------------------------------------------

static int sd_uhs2_init_card(mmc_host *host, mmc_card *oldcard)
{
    int err = sd_uhs2_dev_init(host);
    if (err)
        return err;
    u32 node_id = 0;
    err = sd_uhs2_enum(host, &node_id);
    if (err)
        return err;

    mmc_card *card = oldcard;
    if (!card) {
        card = mmc_alloc_card(host, &sd_type);
        if (IS_ERR(card))
            return int(PTR_ERR(card));
    }
    card->uhs2_config.node_id = node_id;
    card->type = MMC_TYPE_SD;

    err = sd_uhs2_config_read(host, card);
    if (!err)
        err = sd_uhs2_config_write(host, card);
    if (!err && (host->ios.timing == MMC_TIMING_UHS2_SPEED_B || host->ios.timing == MMC_TIMING_UHS2_SPEED_B_HD))
        err = sd_uhs2_go_dormant_and_back(host, card);
    if (err) {
        if (!oldcard)
            mmc_remove_card(card);
        return err;
    }
    host->uhs2_transfer = true;
    host->card = card;
    return 0;
}

// The SD memory initialisation, its commands carried over SD-TRAN.
static int sd_uhs2_legacy_init(mmc_host *host, mmc_card *card, bool reinit)
{
    __mmc_go_idle(host);
    mmc_delay(1);
    int err = mmc_send_if_cond(host, host->ocr_avail);
    if (err)
        return err;
    u32 ocr = 0;
    err = mmc_send_app_op_cond(host, 0, &ocr);
    if (err)
        return err;
    card->ocr = ocr;
    // Bits 0..14 are reserved.
    ocr &= ~0x7fffu;
    u32 rocr = mmc_select_voltage(host, ocr);
    if (!rocr)
        rocr = host->ocr_avail;
    rocr |= SD_OCR_CCS | SD_OCR_XPC;
    err = mmc_send_app_op_cond(host, rocr, nullptr);
    if (err)
        return err;

    u32 cid[4];
    err = mmc_send_cid(host, cid);
    if (err)
        return err;
    if (reinit) {
        if (memcmp(cid, card->raw_cid, sizeof(cid)) != 0)
            return -ENOENT;
    } else {
        memcpy(card->raw_cid, cid, sizeof(card->raw_cid));
        mmc_decode_cid(card);
    }

    unsigned rca = 0;
    err = mmc_send_relative_addr(host, &rca);
    if (err)
        return err;
    card->rca = rca;

    err = mmc_sd_get_csd(card, false);
    if (err)
        return err;
    err = mmc_select_card(card);
    if (err)
        return err;

    err = mmc_sd_read_scr(card);
    if (err)
        return err;
    if (!reinit)
        mmc_init_erase(card);

    if (card->csd.cmdclass & CCC_SWITCH) {
        // Power limit (function group 4): the card's answers change nothing here.
        auto *status = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
        if (!status)
            return -ENOMEM;
        mmc_sd_switch(card, SD_SWITCH_CHECK, 3, 4, status);
        mmc_sd_switch(card, SD_SWITCH_SET, 3, 4, status);
        kfree(status);
    } else {
        pr_warn("%s: card lacks mandatory switch function, performance might suffer\n", mmc_hostname(host));
    }

    int ro = mmc_sd_get_ro(host);
    if (ro < 0)
        pr_warn("%s: host does not support read-only switch, assuming write-enable\n", mmc_hostname(host));
    else if (ro > 0)
        card->state |= MMC_STATE_READONLY;
    return 0;
}

// Power, the PHY and the link up to SD-TRAN mode: a new card (oldcard none) or a known one.
static int sd_uhs2_bring_up(mmc_host *host, mmc_card *oldcard)
{
    int err = sd_uhs2_power_up(host);
    if (err)
        return err;
    err = sd_uhs2_control(host, UHS2_PHY_INIT);
    if (err)
        return err;
    return sd_uhs2_init_card(host, oldcard);
}

static int sd_uhs2_reinit(mmc_host *host)
{
    mmc_card *card = host->card;
    int err = sd_uhs2_bring_up(host, card);
    if (err)
        return err;
    return sd_uhs2_legacy_init(host, card, true);
}

// ---- bus operations --------------------------------------------------------------------------

static void sd_uhs2_remove(mmc_host *host)
{
    mmc_remove_card(host->card);
    host->card = nullptr;
}

static int sd_uhs2_alive(mmc_host *host) { return mmc_send_status(host->card, nullptr); }

static void sd_uhs2_detect(mmc_host *host)
{
    mmc_get_card(host->card, nullptr);
    int err = _mmc_detect_card_removed(host);
    mmc_put_card(host->card, nullptr);
    if (err) {
        sd_uhs2_remove(host);
        mmc_claim_host(host);
        mmc_detach_bus(host);
        sd_uhs2_power_off(host);
        mmc_release_host(host);
    }
}

static int sd_uhs2_suspend(mmc_host *host)
{
    mmc_card *card = host->card;
    int err = 0;
    mmc_claim_host(host);
    if (!mmc_card_suspended(card)) {
        err = sd_uhs2_power_off(host);
        if (!err)
            card->state |= MMC_STATE_SUSPENDED;
    }
    mmc_release_host(host);
    return err;
}

// No device power management exists: resuming leaves the card as runtime resume finds it.
static int sd_uhs2_resume(mmc_host *) { return 0; }

static int sd_uhs2_runtime_suspend(mmc_host *host) { return mmc_sd_runtime_suspend_with(host, sd_uhs2_suspend); }

static int sd_uhs2_runtime_resume(mmc_host *host) { return mmc_sd_runtime_resume_with(host, sd_uhs2_reinit); }

static int sd_uhs2_hw_reset(mmc_host *host)
{
    sd_uhs2_power_off(host);
    mmc_delay(1);
    return sd_uhs2_reinit(host);
}

static const mmc_bus_ops sd_uhs2_ops = {
    .remove = sd_uhs2_remove,
    .detect = sd_uhs2_detect,
    .pre_suspend = nullptr,
    .suspend = sd_uhs2_suspend,
    .resume = sd_uhs2_resume,
    .runtime_suspend = sd_uhs2_runtime_suspend,
    .runtime_resume = sd_uhs2_runtime_resume,
    .alive = sd_uhs2_alive,
    .shutdown = sd_uhs2_suspend,
    .hw_reset = sd_uhs2_hw_reset,
    .sw_reset = nullptr,
    .cache_enabled = nullptr,
    .flush_cache = nullptr,
    .handle_undervoltage = nullptr,
};

// ---- attach ----------------------------------------------------------------------------------

static int sd_uhs2_attach(mmc_host *host)
{
    int err = sd_uhs2_bring_up(host, nullptr);
    if (err)
        goto err;
    err = sd_uhs2_legacy_init(host, host->card, false);
    if (err)
        goto remove_card;

    mmc_attach_bus(host, &sd_uhs2_ops);
    mmc_release_host(host);
    err = mmc_add_card(host->card);
    if (err) {
        mmc_claim_host(host);
        goto remove_card;
    }
    mmc_claim_host(host);
    return 0;

remove_card:
    sd_uhs2_remove(host);
err:
    mmc_detach_bus(host);
    sd_uhs2_power_off(host);
    return err;
}

int mmc_attach_sd_uhs2(mmc_host *host)
{
    // A host without the link (or without the controls that run it) keeps the legacy bus.
    if (!mmc_host_can_uhs2(host) || !host->ops->uhs2_control)
        return -EOPNOTSUPP;
    // The legacy interface is not used while the link comes up.
    mmc_power_off(host);
    int err = -EOPNOTSUPP;
    for (u32 freq : sd_uhs2_freqs) {
        host->f_init = freq;
        err = sd_uhs2_attach(host);
        if (!err)
            break;
    }
    return err;
}

// ---- SD-TRAN packets -------------------------------------------------------------------------

void mmc_uhs2_prepare_cmd(mmc_host *host, mmc_request *mrq)
{
    mmc_command *cmd = mrq->cmd;
    // A native packet already carries itself; a queued data request has no command to pack.
    if (!cmd)
        return;
    if (cmd->uhs2_cmd && (cmd->uhs2_cmd->header & UHS2_NATIVE_PACKET))
        return;
    uhs2_command *pkt = &mrq->uhs2_cmd;
    *pkt = {};
    bool adtc = mmc_cmd_type(cmd->flags) == MMC_CMD_ADTC;
    u32 node_id = host->card ? host->card->uhs2_config.node_id : 0;
    pkt->header = u16((node_id & UHS2_DEST_ID_MASK) | (adtc ? UHS2_PACKET_TYPE_DCMD : UHS2_PACKET_TYPE_CCMD));
    u16 arg = u16((cmd->opcode & 0x3f) << UHS2_SD_CMD_INDEX_SHIFT);
    if (host->uhs2_app_cmd) {
        arg |= UHS2_SD_CMD_APP;
        host->uhs2_app_cmd = false;
    }
    bool half_duplex = mmc_uhs2_half_duplex_timing(host->ios.timing);
    if (cmd->opcode == MMC_READ_MULTIPLE_BLOCK || cmd->opcode == MMC_WRITE_MULTIPLE_BLOCK)
        pkt->tmode_half_duplex = half_duplex;
    pkt->payload[0] = cmd->arg;
    if (adtc) {
        if (half_duplex)
            arg |= UHS2_DCMD_2L_HD_MODE;
        arg |= UHS2_DCMD_LM_TLEN_EXIST;
        mmc_data *data = mrq->data;
        u32 blocks = data ? data->blocks : 0, blksz = data ? data->blksz : 0;
        if (blocks == 1 && blksz != 512 && cmd->opcode != MMC_READ_SINGLE_BLOCK && cmd->opcode != MMC_WRITE_BLOCK) {
            arg |= UHS2_DCMD_TLUM_BYTE_MODE;
            pkt->payload[1] = blksz;
        } else {
            pkt->payload[1] = blocks;
        }
        pkt->payload_len = 8;
    } else {
        pkt->payload_len = 4;
    }
    pkt->arg = arg;
    pkt->packet_len = u8(pkt->payload_len + 4);
    pkt->uhs2_resp_len = 0;
    cmd->uhs2_cmd = pkt;
}

} // namespace vorel
