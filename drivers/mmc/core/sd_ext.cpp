// SD function-extension registers (CMD48/CMD49): the general-information block's walk to the
// power-management and performance registers, the card's write cache (enable, flush) and the
// power-off notification.
#include "core.h"

#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

constexpr unsigned SD_EXT_BLOCK = 512;

// Fields of the general-information block, most significant byte first.
static u16 ext_u16(const u8 *p) { return u16(p[0] << 8 | p[1]); }
static u32 ext_u32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

int sd_read_ext_reg(mmc_card *card, u8 fno, u8 page, u16 offset, u16 len, u8 *buf)
{
    u32 arg = u32(fno) << 27 | u32(page) << 18 | u32(offset) << 9 | u32(len - 1);
    return mmc_send_adtc_data(card, card->host, SD_READ_EXTR_SINGLE, arg, buf, SD_EXT_BLOCK);
}

int sd_write_ext_reg(mmc_card *card, u8 fno, u8 page, u16 offset)
{
    auto *buf = static_cast<u8 *>(kzalloc(SD_EXT_BLOCK, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    buf[0] = 1;
    mmc_block_req r;
    u32 arg = u32(fno) << 27 | u32(page) << 18 | u32(offset) << 9;
    mmc_prep_block_req(&r, SD_WRITE_EXTR_SINGLE, arg, MMC_RSP_R1 | MMC_CMD_ADTC, MMC_DATA_WRITE, buf, SD_EXT_BLOCK);
    mmc_set_data_timeout(&r.data, card);
    mmc_wait_for_req(card->host, &r.mrq);
    kfree(buf);
    // The command's error first, else the data phase's.
    return mmc_block_req_result(&r);
}

// One function's register block (what names it in the warning), or null with *err set.
static u8 *sd_read_func_reg(mmc_card *card, u8 fno, u8 page, u16 offset, const char *what, int *err)
{
    auto *reg_buf = static_cast<u8 *>(kzalloc(SD_EXT_BLOCK, GFP_KERNEL));
    if (!reg_buf) {
        *err = -ENOMEM;
        return nullptr;
    }
    *err = sd_read_ext_reg(card, fno, page, offset, SD_EXT_BLOCK, reg_buf);
    if (*err) {
        pr_warn("%s: error %d reading %s func of ext reg\n", mmc_hostname(card->host), *err, what);
        kfree(reg_buf);
        return nullptr;
    }
    return reg_buf;
}

static int sd_parse_ext_reg_power(mmc_card *card, u8 fno, u8 page, u16 offset)
{
    int err;
    u8 *reg_buf = sd_read_func_reg(card, fno, page, offset, "PM", &err);
    if (!reg_buf)
        return err;
    card->ext_power.rev = reg_buf[0] & 0xf;
    if ((reg_buf[1] & 0x10) && !(card->quirks & MMC_QUIRK_BROKEN_SD_POWEROFF_NOTIFY))
        card->ext_power.feature_support |= SD_EXT_POWER_OFF_NOTIFY;
    if (reg_buf[1] & 0x20)
        card->ext_power.feature_support |= SD_EXT_POWER_SUSTENANCE;
    if (reg_buf[1] & 0x40)
        card->ext_power.feature_support |= SD_EXT_POWER_DOWN_MODE;
    card->ext_power.fno = fno;
    card->ext_power.page = page;
    card->ext_power.offset = offset;
    kfree(reg_buf);
    return 0;
}

static int sd_parse_ext_reg_perf(mmc_card *card, u8 fno, u8 page, u16 offset)
{
    int err;
    u8 *reg_buf = sd_read_func_reg(card, fno, page, offset, "PERF", &err);
    if (!reg_buf)
        return err;
    card->ext_perf.rev = reg_buf[0];
    if (reg_buf[1] & 0x1)
        card->ext_perf.feature_support |= SD_EXT_PERF_FX_EVENT;
    if (reg_buf[2] & 0x1)
        card->ext_perf.feature_support |= SD_EXT_PERF_CARD_MAINT;
    if (reg_buf[2] & 0x2)
        card->ext_perf.feature_support |= SD_EXT_PERF_HOST_MAINT;
    if ((reg_buf[4] & 0x1) && !(card->quirks & MMC_QUIRK_BROKEN_SD_CACHE))
        card->ext_perf.feature_support |= SD_EXT_PERF_CACHE;
    if (reg_buf[6] & 0x1f)
        card->ext_perf.feature_support |= SD_EXT_PERF_CMD_QUEUE;
    card->ext_perf.fno = fno;
    card->ext_perf.page = page;
    card->ext_perf.offset = offset;
    kfree(reg_buf);
    return 0;
}

// One extension descriptor at off: its function, and where the next one starts.
static int sd_parse_ext_reg(mmc_card *card, const u8 *gen_info_buf, u16 *next_ext_addr)
{
    unsigned off = *next_ext_addr;
    if (off + 48 > SD_EXT_BLOCK)
        return -EFAULT;
    const u8 *ext = gen_info_buf + off;
    u16 sfc = ext_u16(ext);
    *next_ext_addr = ext_u16(ext + 40);
    u8 num_regs = ext[42];
    // Only extensions with a single register are understood.
    if (num_regs != 1)
        return 0;
    u32 reg_addr = ext_u32(ext + 44);
    u16 offset = u16(reg_addr & 0x1ff);
    u8 page = u8((reg_addr >> 9) & 0xff);
    u8 fno = u8((reg_addr >> 18) & 0xf);
    if (sfc == 0x1)
        return sd_parse_ext_reg_power(card, fno, page, offset);
    if (sfc == 0x2)
        return sd_parse_ext_reg_perf(card, fno, page, offset);
    return 0;
}

int sd_read_ext_regs(mmc_card *card)
{
    if (!(card->scr.cmds & 0x4) || mmc_host_is_spi(card->host))
        return 0;
    auto *gen_info_buf = static_cast<u8 *>(kzalloc(SD_EXT_BLOCK, GFP_KERNEL));
    if (!gen_info_buf)
        return -ENOMEM;
    int err = sd_read_ext_reg(card, 0, 0, 0, SD_EXT_BLOCK, gen_info_buf);
    if (err) {
        pr_err("%s: error %d reading general info of SD ext reg\n", mmc_hostname(card->host), err);
        goto out;
    }
    {
        u16 rev = ext_u16(gen_info_buf);
        u16 len = ext_u16(gen_info_buf + 2);
        u8 num_ext = gen_info_buf[4];
        if (rev != 0 || len > SD_EXT_BLOCK) {
            pr_warn("%s: non-supported SD ext reg layout\n", mmc_hostname(card->host));
            goto out;
        }
        u16 next_ext_addr = 16;
        for (unsigned i = 0; i < num_ext; i++) {
            err = sd_parse_ext_reg(card, gen_info_buf, &next_ext_addr);
            if (err) {
                pr_err("%s: error %d parsing SD ext reg\n", mmc_hostname(card->host), err);
                goto out;
            }
        }
    }
out:
    kfree(gen_info_buf);
    return err;
}

bool sd_cache_enabled(mmc_host *host) { return host->card->ext_perf.feature_enabled & SD_EXT_PERF_CACHE; }

int sd_flush_cache(mmc_host *host)
{
    mmc_card *card = host->card;
    if (!sd_cache_enabled(host))
        return 0;
    u8 fno = card->ext_perf.fno, page = card->ext_perf.page;
    u16 offset = u16(card->ext_perf.offset + 261);
    int err = sd_write_ext_reg(card, fno, page, offset);
    if (err) {
        pr_warn("%s: error %d writing Cache Flush bit\n", mmc_hostname(host), err);
        return err;
    }
    err = mmc_poll_for_busy(card, 1000, false, MMC_BUSY_EXTR_SINGLE);
    if (err)
        return err;
    auto *reg_buf = static_cast<u8 *>(kzalloc(SD_EXT_BLOCK, GFP_KERNEL));
    if (!reg_buf)
        return -ENOMEM;
    // The flush bit clears once the cache is written out.
    err = sd_read_ext_reg(card, fno, page, offset, 1, reg_buf);
    if (err)
        pr_warn("%s: error %d reading Cache Flush bit\n", mmc_hostname(host), err);
    else if (reg_buf[0] & 0x1)
        err = -ETIMEDOUT;
    kfree(reg_buf);
    return err;
}

int sd_enable_cache(mmc_card *card)
{
    card->ext_perf.feature_enabled &= ~SD_EXT_PERF_CACHE;
    int err = sd_write_ext_reg(card, card->ext_perf.fno, card->ext_perf.page, u16(card->ext_perf.offset + 260));
    if (err) {
        pr_warn("%s: error %d writing Cache Enable bit\n", mmc_hostname(card->host), err);
        return err;
    }
    err = mmc_poll_for_busy(card, 1000, false, MMC_BUSY_EXTR_SINGLE);
    if (!err)
        card->ext_perf.feature_enabled |= SD_EXT_PERF_CACHE;
    return err;
}

bool sd_can_poweroff_notify(const mmc_card *card) { return card->ext_power.feature_support & SD_EXT_POWER_OFF_NOTIFY; }

struct sd_busy_data {
    mmc_card *card;
    u8 *reg_buf;
};

static int sd_busy_poweroff_notify_cb(void *cb_data, bool *busy)
{
    auto *data = static_cast<sd_busy_data *>(cb_data);
    mmc_card *card = data->card;
    // The card is busy until it sets the power-off-ready bit.
    int err = sd_read_ext_reg(card, card->ext_power.fno, card->ext_power.page, u16(card->ext_power.offset + 1), 1,
                              data->reg_buf);
    if (err) {
        pr_warn("%s: error %d reading status reg of PM func\n", mmc_hostname(card->host), err);
        return err;
    }
    *busy = !(data->reg_buf[0] & 0x1);
    return 0;
}

int sd_poweroff_notify(mmc_card *card)
{
    sd_busy_data cb_data;
    auto *reg_buf = static_cast<u8 *>(kzalloc(SD_EXT_BLOCK, GFP_KERNEL));
    if (!reg_buf)
        return -ENOMEM;
    int err = sd_write_ext_reg(card, card->ext_power.fno, card->ext_power.page, u16(card->ext_power.offset + 2));
    if (err) {
        pr_warn("%s: error %d writing Power Off Notify bit\n", mmc_hostname(card->host), err);
        goto out;
    }
    err = mmc_poll_for_busy(card, 1000, false, MMC_BUSY_EXTR_SINGLE);
    if (err)
        goto out;
    cb_data.card = card;
    cb_data.reg_buf = reg_buf;
    err = __mmc_poll_for_busy(card->host, 32, 1000, sd_busy_poweroff_notify_cb, &cb_data);
out:
    kfree(reg_buf);
    return err;
}

} // namespace vorel
