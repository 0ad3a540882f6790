// SDIO cards: the I/O operating condition, the common registers (CCCR) and CIS, high speed,
// UHS-I and the 4-bit bus, the card-detect pull-up, the card quirk tables, SDIO and combo
// (SDIO plus memory) card initialisation and re-initialisation, the card's attributes and the
// SDIO card type's bus operations.
#include "core.h"

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/workqueue.h>

namespace vorel {

// CCCR bits.
constexpr u8 SDIO_CCCR_REV_3_00 = 3;
constexpr u8 SDIO_CCCR_CAP_SMB = 0x02, SDIO_CCCR_CAP_LSC = 0x40, SDIO_CCCR_CAP_4BLS = 0x80;
constexpr u8 SDIO_POWER_SMPC = 0x01;
constexpr u8 SDIO_SPEED_SHS = 0x01, SDIO_SPEED_EHS = 0x02, SDIO_SPEED_BSS_MASK = 0x0e;
constexpr unsigned SDIO_SPEED_BSS_SHIFT = 1;
constexpr u8 SDIO_UHS_SDR50 = 0x01, SDIO_UHS_SDR104 = 0x02, SDIO_UHS_DDR50 = 0x04;
constexpr u8 SDIO_DRIVE_SDTA = 0x01, SDIO_DRIVE_SDTC = 0x02, SDIO_DRIVE_SDTD = 0x04, SDIO_DRIVE_DTSx_MASK = 0x03;
constexpr unsigned SDIO_DRIVE_DTSx_SHIFT = 4;
constexpr u8 SDIO_INTERRUPT_EXT_SAI = 0x01, SDIO_INTERRUPT_EXT_EAI = 0x02;
constexpr u8 SDIO_BUS_WIDTH_MASK = 0x03, SDIO_BUS_WIDTH_RESERVED = 0x01,
             SDIO_BUS_WIDTH_4BIT = 0x02, SDIO_BUS_ASYNC_INT = 0x20, SDIO_BUS_CD_DISABLE = 0x80;
constexpr u8 SDIO_CLASS_NONE = 0x00;
constexpr u32 R4_MEMORY_PRESENT = 1u << 27;

// ---- Quirk tables ----------------------------------------------------------------------------

static void add_quirk(mmc_card *card, int data) { card->quirks |= u32(data); }

static void add_limit_rate_quirk(mmc_card *card, int data) { card->quirk_max_rate = u32(data); }

static void wl1251_quirk(mmc_card *card, int)
{
    pr_info("found wl1251\n");
    card->quirks |= MMC_QUIRK_NONSTD_SDIO;
    card->cccr.wide_bus = true;
    card->cis.vendor = 0x104c;
    card->cis.device = 0x9066;
    card->cis.blksize = 512;
    card->cis.max_dtr = 24000000;
}

#define SDIO_OF_FIXUP(compat, fn, d)                                                               \
    {nullptr, 0, ~0ull, CID_MANFID_ANY, CID_OEMID_ANY, 0, 0, SDIO_ANY_ID, SDIO_ANY_ID, EXT_CSD_REV_ANY, compat, fn, d}
#define SDIO_FIXUP(v, d, fn, data)                                                                 \
    {nullptr, 0, ~0ull, CID_MANFID_ANY, CID_OEMID_ANY, CID_YEAR_ANY, CID_MONTH_ANY, v, d, EXT_CSD_REV_ANY, nullptr, fn, data}

static const mmc_fixup sdio_card_init_methods[] = {
    SDIO_OF_FIXUP("ti,wl1251", wl1251_quirk, 0),
    SDIO_OF_FIXUP("silabs,wf200", add_quirk, int(MMC_QUIRK_BROKEN_BYTE_MODE_512 | MMC_QUIRK_LENIENT_FN0 |
                                                 MMC_QUIRK_BLKSZ_FOR_BYTE_MODE)),
    {},
};

static const mmc_fixup sdio_fixup_methods[] = {
    SDIO_FIXUP(0x104c, 0x9066, add_quirk, int(MMC_QUIRK_NONSTD_FUNC_IF)),
    SDIO_FIXUP(0x104c, 0x9066, add_quirk, int(MMC_QUIRK_DISABLE_CD)),
    SDIO_FIXUP(0x0097, 0x4076, add_quirk, int(MMC_QUIRK_NONSTD_FUNC_IF)),
    SDIO_FIXUP(0x0097, 0x4076, add_quirk, int(MMC_QUIRK_DISABLE_CD)),
    SDIO_FIXUP(0x0020, 0x2280, add_quirk, int(MMC_QUIRK_BROKEN_BYTE_MODE_512)),
    SDIO_FIXUP(0x02df, 0x9128, add_quirk, int(MMC_QUIRK_BROKEN_IRQ_POLLING)),
    SDIO_FIXUP(0x02df, 0x9134, add_limit_rate_quirk, 150000000),
    {},
};

// ---- Card attributes -------------------------------------------------------------------------

MMC_DEV_ATTR(vendor, "0x%04x\n", card->cis.vendor);
MMC_DEV_ATTR(device, "0x%04x\n", card->cis.device);
MMC_DEV_ATTR(revision, "%u.%u\n", card->major_rev, card->minor_rev);
MMC_DEV_ATTR(ocr, "0x%08x\n", card->ocr);
MMC_DEV_ATTR(rca, "0x%04x\n", card->rca);

#define SDIO_CARD_INFO_ATTR(num)                                                                   \
    static ssize_t info##num##_show(device *dev, device_attribute *, char *buf)                  \
    {                                                                                              \
        mmc_card *card = mmc_dev_to_card(dev);                                                     \
        return sdio_info_show(card->num_info, card->info, num, buf);                               \
    }                                                                                              \
    static DEVICE_ATTR_RO(info##num)

SDIO_CARD_INFO_ATTR(1);
SDIO_CARD_INFO_ATTR(2);
SDIO_CARD_INFO_ATTR(3);
SDIO_CARD_INFO_ATTR(4);

static sysfs_attribute *sdio_std_attrs[] = {
    &dev_attr_vendor.attr, &dev_attr_device.attr, &dev_attr_revision.attr, &dev_attr_info1.attr,
    &dev_attr_info2.attr,  &dev_attr_info3.attr,  &dev_attr_info4.attr,    &dev_attr_ocr.attr,
    &dev_attr_rca.attr,    nullptr,
};
static const attribute_group sdio_std_group = {.attrs = sdio_std_attrs};
static const attribute_group *sdio_std_groups[] = {&sdio_std_group, nullptr};
static const device_type sdio_type = {
    .groups = sdio_std_groups,
};

// ---- Function records ------------------------------------------------------------------------

static int sdio_read_fbr(sdio_func *func)
{
    if (mmc_card_nonstd_func_interface(func->card)) {
        func->class_ = SDIO_CLASS_NONE;
        return 0;
    }
    u8 data;
    int ret = mmc_io_rw_direct(func->card, 0, 0, SDIO_FBR_BASE(func->num) + SDIO_FBR_STD_IF, 0, &data);
    if (ret)
        return ret;
    data &= 0x0f;
    if (data == 0x0f) {
        ret = mmc_io_rw_direct(func->card, 0, 0, SDIO_FBR_BASE(func->num) + SDIO_FBR_STD_IF_EXT, 0, &data);
        if (ret)
            return ret;
    }
    func->class_ = data;
    return 0;
}

static int sdio_init_func(mmc_card *card, unsigned fn)
{
    if (WARN_ON(fn > SDIO_MAX_FUNCS))
        return -EINVAL;
    sdio_func *func = sdio_alloc_func(card);
    if (IS_ERR(func))
        return int(PTR_ERR(func));
    func->num = fn;
    int ret;
    if (!(card->quirks & MMC_QUIRK_NONSTD_SDIO)) {
        ret = sdio_read_fbr(func);
        if (ret)
            goto fail;
        ret = sdio_read_func_cis(func);
        if (ret)
            goto fail;
    } else {
        func->vendor = card->cis.vendor;
        func->device_ = card->cis.device;
        func->max_blksize = card->cis.blksize;
    }
    card->sdio_func[fn - 1] = func;
    return 0;
fail:
    // The function was never added: dropping it releases it.
    sdio_remove_func(func);
    return ret;
}

// ---- CCCR, speed and bus width ---------------------------------------------------------------

static int sdio_read_cccr(mmc_card *card, u32 ocr)
{
    mmc_host *host = card->host;
    bool uhs = (ocr & SD_ROCR_S18A) != 0;
    u8 data;
    memset(&card->cccr, 0, sizeof(card->cccr));

    int ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_CCCR, 0, &data);
    if (ret)
        return ret;
    unsigned cccr_vsn = data & 0x0f;
    if (cccr_vsn > SDIO_CCCR_REV_3_00) {
        pr_err("%s: unrecognised CCCR structure version %d\n", mmc_hostname(host), cccr_vsn);
        return -EINVAL;
    }
    card->cccr.sdio_vsn = (data & 0xf0) >> 4;

    ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_CAPS, 0, &data);
    if (ret)
        return ret;
    card->cccr.multi_block = data & SDIO_CCCR_CAP_SMB;
    card->cccr.low_speed = data & SDIO_CCCR_CAP_LSC;
    card->cccr.wide_bus = data & SDIO_CCCR_CAP_4BLS;

    if (cccr_vsn >= 1) {
        ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_POWER, 0, &data);
        if (ret)
            return ret;
        card->cccr.high_power = data & SDIO_POWER_SMPC;
    }

    if (cccr_vsn >= 2) {
        u8 speed;
        card->scr.sda_spec3 = 0;
        card->sw_caps.sd3_bus_mode = 0;
        card->sw_caps.sd3_drv_type = 0;
        ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_SPEED, 0, &speed);
        if (ret)
            return ret;
        if (cccr_vsn >= SDIO_CCCR_REV_3_00 && uhs) {
            card->scr.sda_spec3 = 1;
            ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_UHS, 0, &data);
            if (ret)
                return ret;
            if (host->caps & MMC_CAP_UHS) {
                if (data & SDIO_UHS_DDR50)
                    card->sw_caps.sd3_bus_mode |= SD_MODE_UHS_DDR50 | SD_MODE_UHS_SDR25 | SD_MODE_UHS_SDR12;
                if (data & SDIO_UHS_SDR50)
                    card->sw_caps.sd3_bus_mode |= SD_MODE_UHS_SDR50 | SD_MODE_UHS_SDR25 | SD_MODE_UHS_SDR12;
                if (data & SDIO_UHS_SDR104)
                    card->sw_caps.sd3_bus_mode |=
                        SD_MODE_UHS_SDR104 | SD_MODE_UHS_SDR50 | SD_MODE_UHS_SDR25 | SD_MODE_UHS_SDR12;
            }
            ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_DRIVE_STRENGTH, 0, &data);
            if (ret)
                return ret;
            if (data & SDIO_DRIVE_SDTA)
                card->sw_caps.sd3_drv_type |= SD_DRIVER_TYPE_A;
            if (data & SDIO_DRIVE_SDTC)
                card->sw_caps.sd3_drv_type |= SD_DRIVER_TYPE_C;
            if (data & SDIO_DRIVE_SDTD)
                card->sw_caps.sd3_drv_type |= SD_DRIVER_TYPE_D;

            ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_INTERRUPT_EXT, 0, &data);
            if (ret)
                return ret;
            if (data & SDIO_INTERRUPT_EXT_SAI) {
                data |= SDIO_INTERRUPT_EXT_EAI;
                ret = mmc_io_rw_direct(card, 1, 0, SDIO_CCCR_INTERRUPT_EXT, data, nullptr);
                if (ret)
                    return ret;
                card->cccr.enable_async_irq = true;
            }
        }
        // No UHS-I mode: high speed where the card offers it.
        if (!card->sw_caps.sd3_bus_mode) {
            if (speed & SDIO_SPEED_SHS) {
                card->cccr.high_speed = true;
                card->sw_caps.hs_max_dtr = 50000000;
            } else {
                card->cccr.high_speed = false;
                card->sw_caps.hs_max_dtr = 25000000;
            }
        }
    }
    return 0;
}

// Whether host and card can use four data lines; then the bus interface register.  1 when
// *ctrl was read, else 0 or the error.
static int sdio_read_wide_if(mmc_card *card, u8 *ctrl)
{
    if (!(card->host->caps & MMC_CAP_4_BIT_DATA))
        return 0;
    if (card->cccr.low_speed && !card->cccr.wide_bus)
        return 0;
    int ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_IF, 0, ctrl);
    return ret ? ret : 1;
}

static int sdio_enable_wide(mmc_card *card)
{
    u8 ctrl;
    int ret = sdio_read_wide_if(card, &ctrl);
    if (ret <= 0)
        return ret;
    if ((ctrl & SDIO_BUS_WIDTH_MASK) == SDIO_BUS_WIDTH_RESERVED)
        pr_warn("%s: SDIO_CCCR_IF is invalid: 0x%02x\n", mmc_hostname(card->host), ctrl);
    ctrl &= u8(~SDIO_BUS_WIDTH_MASK);
    ctrl |= SDIO_BUS_WIDTH_4BIT;
    ret = mmc_io_rw_direct(card, 1, 0, SDIO_CCCR_IF, ctrl, nullptr);
    if (ret)
        return ret;
    return 1;
}

static int sdio_disable_wide(mmc_card *card)
{
    mmc_host *host = card->host;
    u8 ctrl;
    int ret = sdio_read_wide_if(card, &ctrl);
    if (ret <= 0)
        return ret;
    if (!(ctrl & SDIO_BUS_WIDTH_4BIT))
        return 0;
    ctrl &= u8(~SDIO_BUS_WIDTH_4BIT);
    ctrl |= SDIO_BUS_ASYNC_INT;
    ret = mmc_io_rw_direct(card, 1, 0, SDIO_CCCR_IF, ctrl, nullptr);
    if (ret)
        return ret;
    mmc_set_bus_width(host, MMC_BUS_WIDTH_1);
    return 0;
}

static int sdio_enable_4bit_bus(mmc_card *card)
{
    int err = sdio_enable_wide(card);
    if (err <= 0)
        return err;
    if (mmc_card_sd_combo(card) && (card->scr.bus_widths & SD_SCR_BUS_WIDTH_4)) {
        err = mmc_app_set_bus_width(card, MMC_BUS_WIDTH_4);
        if (err) {
            sdio_disable_wide(card);
            return err;
        }
    }
    mmc_set_bus_width(card->host, MMC_BUS_WIDTH_4);
    return 0;
}

static int sdio_disable_4bit_bus(mmc_card *card)
{
    if (mmc_card_sd_combo(card) && (card->scr.bus_widths & SD_SCR_BUS_WIDTH_4)) {
        int err = mmc_app_set_bus_width(card, MMC_BUS_WIDTH_1);
        if (err)
            return err;
    }
    return sdio_disable_wide(card);
}

// The card-detect pull-up on DAT3 off, for cards that need it.
static int sdio_disable_cd(mmc_card *card)
{
    if (!(card->quirks & MMC_QUIRK_DISABLE_CD))
        return 0;
    u8 ctrl;
    int ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_IF, 0, &ctrl);
    if (ret)
        return ret;
    ctrl |= SDIO_BUS_CD_DISABLE;
    return mmc_io_rw_direct(card, 1, 0, SDIO_CCCR_IF, ctrl, nullptr);
}

// 1 when high speed was switched on, 0 when it was not, or the error.
static int mmc_sdio_switch_hs(mmc_card *card, bool enable)
{
    if (!(card->host->caps & MMC_CAP_SD_HIGHSPEED))
        return 0;
    if (!card->cccr.high_speed)
        return 0;
    u8 speed;
    int ret = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_SPEED, 0, &speed);
    if (ret)
        return ret;
    if (enable)
        speed |= SDIO_SPEED_EHS;
    else
        speed &= u8(~SDIO_SPEED_EHS);
    ret = mmc_io_rw_direct(card, 1, 0, SDIO_CCCR_SPEED, speed, nullptr);
    if (ret)
        return ret;
    return 1;
}

static int sdio_enable_hs(mmc_card *card)
{
    int ret = mmc_sdio_switch_hs(card, true);
    if (ret <= 0 || mmc_card_sdio(card))
        return ret;
    // A combo card switches its memory part too; the I/O part goes back when that fails.
    ret = mmc_sd_switch_hs(card);
    if (ret <= 0)
        mmc_sdio_switch_hs(card, false);
    return ret;
}

static unsigned mmc_sdio_get_max_clock(mmc_card *card)
{
    unsigned max_dtr;
    if (card->host->ios.timing == MMC_TIMING_SD_HS) {
        max_dtr = 50000000;
    } else {
        max_dtr = card->cis.max_dtr;
    }
    if (mmc_card_sd_combo(card))
        max_dtr = min(max_dtr, mmc_sd_get_max_clock(card));
    return max_dtr;
}

static unsigned char host_drive_to_sdio_drive(int host_strength)
{
    switch (host_strength) {
    case MMC_SET_DRIVER_TYPE_A: return 1;
    case MMC_SET_DRIVER_TYPE_C: return 2;
    case MMC_SET_DRIVER_TYPE_D: return 3;
    default: return 0;
    }
}

static void sdio_select_driver_type(mmc_card *card)
{
    int drv_type = 0;
    int drive_strength = mmc_select_drive_strength(card, card->sw_caps.uhs_max_dtr,
                                                   int(card->sw_caps.sd3_drv_type) | SD_DRIVER_TYPE_B, &drv_type);
    if (!drive_strength)
        return;
    u8 card_strength = host_drive_to_sdio_drive(drive_strength);
    u8 data;
    if (mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_DRIVE_STRENGTH, 0, &data))
        return;
    data &= u8(~(SDIO_DRIVE_DTSx_MASK << SDIO_DRIVE_DTSx_SHIFT));
    data |= u8(card_strength << SDIO_DRIVE_DTSx_SHIFT);
    if (!mmc_io_rw_direct(card, 1, 0, SDIO_CCCR_DRIVE_STRENGTH, data, nullptr)) {
        card->drive_strength = drive_strength;
        mmc_set_driver_type(card->host, unsigned(drive_strength));
    }
}

static int sdio_set_bus_speed_mode(mmc_card *card)
{
    mmc_host *host = card->host;
    if (!(host->caps & MMC_CAP_UHS))
        return 0;
    sd_update_bus_speed_mode(card);
    unsigned timing;
    u32 max_rate;
    switch (card->sd_bus_speed) {
    case UHS_SDR104_BUS_SPEED: timing = MMC_TIMING_UHS_SDR104; max_rate = UHS_SDR104_MAX_DTR; break;
    case UHS_DDR50_BUS_SPEED: timing = MMC_TIMING_UHS_DDR50; max_rate = UHS_DDR50_MAX_DTR; break;
    case UHS_SDR50_BUS_SPEED: timing = MMC_TIMING_UHS_SDR50; max_rate = UHS_SDR50_MAX_DTR; break;
    case UHS_SDR25_BUS_SPEED: timing = MMC_TIMING_UHS_SDR25; max_rate = UHS_SDR25_MAX_DTR; break;
    default: timing = MMC_TIMING_UHS_SDR12; max_rate = UHS_SDR12_MAX_DTR; break;
    }
    u8 speed;
    int err = mmc_io_rw_direct(card, 0, 0, SDIO_CCCR_SPEED, 0, &speed);
    if (err)
        return err;
    speed &= u8(~SDIO_SPEED_BSS_MASK);
    speed |= u8(card->sd_bus_speed << SDIO_SPEED_BSS_SHIFT);
    err = mmc_io_rw_direct(card, 1, 0, SDIO_CCCR_SPEED, speed, nullptr);
    if (err)
        return err;
    mmc_set_timing(host, timing);
    if (card->quirk_max_rate && card->quirk_max_rate < max_rate)
        max_rate = card->quirk_max_rate;
    mmc_set_clock(host, max_rate);
    return 0;
}

static int mmc_sdio_init_uhs_card(mmc_card *card)
{
    if (!card->scr.sda_spec3)
        return 0;
    int err = sdio_enable_4bit_bus(card);
    if (err)
        return err;
    sdio_select_driver_type(card);
    err = sdio_set_bus_speed_mode(card);
    if (err)
        return err;
    if (!mmc_host_is_spi(card->host) &&
        (card->host->ios.timing == MMC_TIMING_UHS_SDR50 || card->host->ios.timing == MMC_TIMING_UHS_SDR104))
        err = mmc_execute_tuning(card);
    return err;
}

// ---- Initialisation --------------------------------------------------------------------------

static int mmc_sdio_pre_init(mmc_host *host, u32 ocr, mmc_card *card)
{
    if (card)
        mmc_remove_card(card);
    sdio_reset(host);
    mmc_go_idle(host);
    mmc_send_if_cond(host, ocr);
    return mmc_send_io_op_cond(host, 0, nullptr);
}

int mmc_sdio_init_card(mmc_host *host, u32 ocr, mmc_card *oldcard)
{
    mmc_card *card;
    int err;
    int retries = 10;
    u32 rocr = 0;
    u32 ocr_card = ocr;

    WARN_ON(!host->claimed);
    if (host->caps & MMC_CAP_UHS)
        ocr |= SD_OCR_S18R;

try_again:
    if (!retries) {
        pr_warn("%s: Skipping voltage switch\n", mmc_hostname(host));
        ocr &= ~SD_OCR_S18R;
    }

    err = mmc_send_io_op_cond(host, ocr, &rocr);
    if (err)
        return err;
    if (mmc_host_is_spi(host)) {
        err = mmc_spi_set_crc(host, mmc_core_use_spi_crc);
        if (err)
            return err;
    }

    card = mmc_alloc_card(host, &sdio_type);
    if (IS_ERR(card))
        return int(PTR_ERR(card));

    if ((rocr & R4_MEMORY_PRESENT) && mmc_sd_get_cid(host, ocr & rocr & ~SD_OCR_S18R, card->raw_cid, nullptr) == 0) {
        card->type = MMC_TYPE_SD_COMBO;
        if (oldcard && (!mmc_card_sd_combo(oldcard) || memcmp(card->raw_cid, oldcard->raw_cid, sizeof(card->raw_cid)))) {
            err = -ENOENT;
            goto mismatch;
        }
    } else {
        card->type = MMC_TYPE_SDIO;
        if (oldcard && !mmc_card_sdio(oldcard)) {
            err = -ENOENT;
            goto mismatch;
        }
    }

    if (host->ops->init_card)
        host->ops->init_card(host, card);
    mmc_fixup_device(card, sdio_card_init_methods);
    card->ocr = ocr_card;

    // Both sides agree on 1.8 V signalling.
    if (rocr & ocr & SD_ROCR_S18A) {
        err = mmc_set_uhs_voltage(host, ocr_card);
        if (err == -EAGAIN) {
            mmc_sdio_pre_init(host, ocr_card, card);
            retries--;
            goto try_again;
        } else if (err) {
            ocr &= ~SD_OCR_S18R;
        }
    }

    if (!mmc_host_is_spi(host)) {
        err = mmc_send_relative_addr(host, &card->rca);
        if (err)
            goto remove;
        if (oldcard)
            oldcard->rca = card->rca;
    }

    if (!oldcard && mmc_card_sd_combo(card)) {
        err = mmc_sd_get_csd(card, false);
        if (err)
            goto remove;
        mmc_decode_cid(card);
    }

    if (!mmc_host_is_spi(host)) {
        err = mmc_select_card(card);
        if (err)
            goto remove;
    }

    if (card->quirks & MMC_QUIRK_NONSTD_SDIO) {
        // The host's init_card filled what the card's registers would say.
        mmc_set_clock(host, card->cis.max_dtr);
        if (card->cccr.high_speed)
            mmc_set_timing(host, MMC_TIMING_SD_HS);
        if (oldcard)
            mmc_remove_card(card);
        else
            host->card = card;
        return 0;
    }

    err = sdio_read_cccr(card, ocr);
    if (err) {
        mmc_sdio_pre_init(host, ocr_card, card);
        if (ocr & SD_OCR_S18R) {
            pr_warn("%s: Skipping voltage switch\n", mmc_hostname(host));
            ocr &= ~SD_OCR_S18R;
            goto try_again;
        }
        return err;
    }

    err = sdio_read_common_cis(card);
    if (err)
        goto remove;

    if (oldcard) {
        if (card->cis.vendor == oldcard->cis.vendor && card->cis.device == oldcard->cis.device) {
            mmc_remove_card(card);
            card = oldcard;
        } else {
            err = -ENOENT;
            goto mismatch;
        }
    }

    mmc_fixup_device(card, sdio_fixup_methods);

    if (mmc_card_sd_combo(card)) {
        err = mmc_sd_setup_card(host, card, oldcard != nullptr);
        if (err) {
            // The memory part failed: the card goes on as an I/O card.
            mmc_go_idle(host);
            if (mmc_host_is_spi(host))
                mmc_spi_set_crc(host, mmc_core_use_spi_crc);
            card->type = MMC_TYPE_SDIO;
        } else {
            card->dev.type = &sd_type;
        }
    }

    err = sdio_disable_cd(card);
    if (err)
        goto remove;

    if ((ocr & SD_OCR_S18R) && card->sw_caps.sd3_bus_mode) {
        err = mmc_sdio_init_uhs_card(card);
        if (err)
            goto remove;
    } else {
        err = sdio_enable_hs(card);
        if (err > 0)
            mmc_set_timing(host, MMC_TIMING_SD_HS);
        else if (err)
            goto remove;
        unsigned clock = mmc_sdio_get_max_clock(card);
        if (card->quirk_max_rate && card->quirk_max_rate < clock)
            clock = card->quirk_max_rate;
        mmc_set_clock(host, clock);
        err = sdio_enable_4bit_bus(card);
        if (err)
            goto remove;
    }

    if (mmc_host_avoids_3_3v(host) && host->ios.signal_voltage == MMC_SIGNAL_VOLTAGE_330) {
        pr_err("%s: Host failed to negotiate down from 3.3V\n", mmc_hostname(host));
        err = -EINVAL;
        goto remove;
    }

    host->card = card;
    return 0;

mismatch:
    pr_debug("%s: Perhaps the card was replaced\n", mmc_hostname(host));
remove:
    if (oldcard != card)
        mmc_remove_card(card);
    return err;
}

int mmc_sdio_reinit_card(mmc_host *host)
{
    int ret = mmc_sdio_pre_init(host, host->card->ocr, nullptr);
    if (ret)
        return ret;
    return mmc_sdio_init_card(host, host->card->ocr, host->card);
}

// ---- Bus operations --------------------------------------------------------------------------

static void mmc_sdio_remove(mmc_host *host)
{
    for (unsigned i = 0; i < host->card->sdio_funcs; i++)
        if (host->card->sdio_func[i]) {
            sdio_remove_func(host->card->sdio_func[i]);
            host->card->sdio_func[i] = nullptr;
        }
    mmc_remove_card(host->card);
    host->card = nullptr;
}

static int mmc_sdio_alive(mmc_host *host)
{
    if (!mmc_host_is_spi(host))
        return mmc_select_card(host->card);
    u8 data;
    return mmc_io_rw_direct(host->card, 0, 0, SDIO_CCCR_CCCR, 0, &data);
}

static void mmc_sdio_detect(mmc_host *host)
{
    mmc_claim_host(host);
    int err = _mmc_detect_card_removed(host);
    mmc_release_host(host);
    if (err) {
        mmc_sdio_remove(host);
        mmc_claim_host(host);
        mmc_detach_bus(host);
        mmc_power_off(host);
        mmc_release_host(host);
    }
}

static int mmc_sdio_pre_suspend(mmc_host *host)
{
    for (unsigned i = 0; i < host->card->sdio_funcs; i++) {
        sdio_func *func = host->card->sdio_func[i];
        if (func && sdio_func_present(func) && func->dev.driver) {
            const device_driver *drv = func->dev.driver;
            if (!drv->suspend || !drv->resume) {
                if (!mmc_card_is_removable(host)) {
                    dev_warn(&host->card->dev, "missing suspend/resume ops for non-removable SDIO card\n");
                    return 0;
                }
                mmc_sdio_remove(host);
                mmc_claim_host(host);
                mmc_detach_bus(host);
                mmc_power_off(host);
                mmc_release_host(host);
                host->pm_flags = 0;
                break;
            }
        }
    }
    return 0;
}

static bool mmc_card_keep_power(const mmc_host *host) { return host->pm_flags & MMC_PM_KEEP_POWER; }
static bool mmc_card_wake_sdio_irq(const mmc_host *host) { return host->pm_flags & MMC_PM_WAKE_SDIO_IRQ; }

static int mmc_sdio_suspend(mmc_host *host)
{
    WARN_ON(host->sdio_irqs && !mmc_card_keep_power(host));
    host->card->state |= MMC_STATE_SUSPENDED;
    cancel_delayed_work_sync(&host->sdio_irq_work);
    mmc_claim_host(host);
    if (mmc_card_keep_power(host) && mmc_card_wake_sdio_irq(host))
        sdio_disable_4bit_bus(host->card);
    if (!mmc_card_keep_power(host)) {
        mmc_power_off(host);
    } else if (host->retune_period) {
        mmc_retune_timer_stop(host);
        mmc_retune_needed(host);
    }
    mmc_release_host(host);
    return 0;
}

static int mmc_sdio_resume(mmc_host *host)
{
    int err = 0;
    mmc_claim_host(host);
    if (!mmc_card_keep_power(host)) {
        mmc_power_up(host, host->card->ocr);
        err = mmc_sdio_reinit_card(host);
    } else if (mmc_card_wake_sdio_irq(host)) {
        mmc_retune_hold(host);
        err = sdio_enable_4bit_bus(host->card);
        mmc_retune_release(host);
    }
    if (!err) {
        host->card->state &= ~MMC_STATE_SUSPENDED;
        if (host->sdio_irqs) {
            if (!(host->caps2 & MMC_CAP2_SDIO_IRQ_NOTHREAD))
                wake_up_process(host->sdio_irq_thread);
            else if (host->caps & MMC_CAP_SDIO_IRQ)
                queue_delayed_work(system_wq, &host->sdio_irq_work, 0);
        }
    }
    mmc_release_host(host);
    host->pm_flags &= ~MMC_PM_KEEP_POWER;
    return err;
}

static int mmc_sdio_runtime_suspend(mmc_host *host)
{
    mmc_claim_host(host);
    mmc_power_off(host);
    mmc_release_host(host);
    return 0;
}

static int mmc_sdio_runtime_resume(mmc_host *host)
{
    mmc_claim_host(host);
    mmc_power_up(host, host->card->ocr);
    int ret = mmc_sdio_reinit_card(host);
    mmc_release_host(host);
    return ret;
}

static int mmc_sdio_hw_reset(mmc_host *host)
{
    mmc_card *card = host->card;
    // With more than one function driver bound the card is taken away and found again, so
    // that every driver sees it anew.
    if (atomic_read(&card->sdio_funcs_probed) > 1) {
        if (mmc_card_removed(card))
            return 1;
        host->rescan_entered = 0;
        card->state |= MMC_CARD_REMOVED;
        _mmc_detect_change(host, 0, false);
        return 1;
    }
    mmc_power_cycle(host, card->ocr);
    return mmc_sdio_reinit_card(host);
}

static int mmc_sdio_sw_reset(mmc_host *host)
{
    mmc_set_clock(host, host->f_init);
    sdio_reset(host);
    mmc_go_idle(host);
    mmc_set_initial_state(host);
    mmc_set_initial_signal_voltage(host);
    return mmc_sdio_reinit_card(host);
}

static const mmc_bus_ops mmc_sdio_ops = {
    .remove = mmc_sdio_remove,
    .detect = mmc_sdio_detect,
    .pre_suspend = mmc_sdio_pre_suspend,
    .suspend = mmc_sdio_suspend,
    .resume = mmc_sdio_resume,
    .runtime_suspend = mmc_sdio_runtime_suspend,
    .runtime_resume = mmc_sdio_runtime_resume,
    .alive = mmc_sdio_alive,
    .hw_reset = mmc_sdio_hw_reset,
    .sw_reset = mmc_sdio_sw_reset,
};

// ---- Attach ----------------------------------------------------------------------------------

int mmc_attach_sdio(mmc_host *host)
{
    int err, i, funcs;
    u32 ocr, rocr;
    mmc_card *card;

    WARN_ON(!host->claimed);
    err = mmc_send_io_op_cond(host, 0, &ocr);
    if (err)
        return err;

    mmc_attach_bus(host, &mmc_sdio_ops);
    if (host->ocr_avail_sdio)
        host->ocr_avail = host->ocr_avail_sdio;

    rocr = mmc_select_voltage(host, ocr);
    if (!rocr) {
        err = -EINVAL;
        goto err;
    }

    err = mmc_sdio_init_card(host, rocr, nullptr);
    if (err)
        goto err;
    card = host->card;

    funcs = int((ocr & 0x70000000) >> 28);
    card->sdio_funcs = 0;
    for (i = 0; i < funcs; i++, card->sdio_funcs++) {
        err = sdio_init_func(host->card, unsigned(i + 1));
        if (err)
            goto remove;
    }

    mmc_release_host(host);
    err = mmc_add_card(host->card);
    if (err)
        goto remove_added;
    for (i = 0; i < funcs; i++) {
        err = sdio_add_func(host->card->sdio_func[i]);
        if (err)
            goto remove_added;
    }
    mmc_claim_host(host);
    return 0;

remove:
    mmc_release_host(host);
remove_added:
    // Removes the functions (added or not) and the card.
    mmc_sdio_remove(host);
    mmc_claim_host(host);
err:
    mmc_detach_bus(host);
    pr_err("%s: error %d whilst initialising SDIO card\n", mmc_hostname(host), err);
    return err;
}

} // namespace vorel
