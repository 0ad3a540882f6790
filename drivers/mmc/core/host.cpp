// The host object: allocation with its number, the class "mmc_host", registration and
// removal, the firmware properties that become capabilities, and re-tuning.
#include "core.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/idr.h>
#include <vorel/jiffies.h>
#include <vorel/leds.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

static DEFINE_IDA(mmc_host_ida);

// ---- the class -------------------------------------------------------------------------------

static void mmc_host_classdev_release(device *dev)
{
    mmc_host *host = container_of(dev, mmc_host, class_dev);
    timer_delete_sync(&host->retune_timer);
    if (!host->index_from_alias && host->index >= 0)
        ida_free(&mmc_host_ida, unsigned(host->index));
    kfree(host);
}

static int mmc_host_classdev_shutdown(device *dev)
{
    __mmc_stop_host(container_of(dev, mmc_host, class_dev));
    return 0;
}

const device_class mmc_host_class = {
    .name = "mmc_host",
    .dev_release = mmc_host_classdev_release,
    .shutdown_pre = mmc_host_classdev_shutdown,
};

int mmc_register_host_class() { return class_register(&mmc_host_class); }

void mmc_unregister_host_class() { class_unregister(&mmc_host_class); }

// ---- re-tuning -------------------------------------------------------------------------------

void mmc_retune_enable(mmc_host *host)
{
    host->can_retune = true;
    if (host->retune_period)
        mod_timer(&host->retune_timer, jiffies + host->retune_period * 1000ul);
}

void mmc_retune_pause(mmc_host *host)
{
    if (!host->retune_paused) {
        host->retune_paused = true;
        mmc_retune_hold(host);
    }
}

void mmc_retune_unpause(mmc_host *host)
{
    if (host->retune_paused) {
        host->retune_paused = false;
        mmc_retune_release(host);
    }
}

void mmc_retune_disable(mmc_host *host)
{
    mmc_retune_unpause(host);
    host->can_retune = false;
    timer_delete_sync(&host->retune_timer);
    host->retune_now = false;
    host->need_retune = 0;
}

void mmc_retune_timer_stop(mmc_host *host) { timer_delete_sync(&host->retune_timer); }

void mmc_retune_hold(mmc_host *host)
{
    if (!host->hold_retune)
        host->retune_now = true;
    host->hold_retune += 1;
}

void mmc_retune_release(mmc_host *host)
{
    if (host->hold_retune)
        host->hold_retune -= 1;
    else
        WARN_ON(1);
}

int mmc_retune(mmc_host *host)
{
    bool return_to_hs400 = false;
    int err;

    if (host->retune_now)
        host->retune_now = false;
    else
        return 0;
    if (!host->need_retune || host->doing_retune || !host->card)
        return 0;

    host->need_retune = 0;
    host->doing_retune = true;
    if (mmc_card_hs400(host)) {
        err = mmc_hs400_to_hs200(host->card);
        if (err)
            goto out;
        return_to_hs400 = true;
    }
    err = mmc_execute_tuning(host->card);
    if (err)
        goto out;
    if (return_to_hs400)
        err = mmc_hs200_to_hs400(host->card);
out:
    host->doing_retune = false;
    return err;
}

static void mmc_retune_timer(timer_list *t)
{
    mmc_host *host = container_of(t, mmc_host, retune_timer);
    mmc_retune_needed(host);
}

int mmc_execute_tuning(mmc_card *card)
{
    mmc_host *host = card->host;
    if (!host->ops->execute_tuning)
        return 0;
    if (host->cqe_on && host->cqe_ops && host->cqe_ops->cqe_off)
        host->cqe_ops->cqe_off(host), host->cqe_on = false;
    u32 opcode = mmc_card_mmc(card) ? MMC_SEND_TUNING_BLOCK_HS200 : MMC_SEND_TUNING_BLOCK;
    int err = host->ops->execute_tuning(host, opcode);
    if (!err) {
        host->retune_now = false;
        host->need_retune = 0;
        mmc_retune_enable(host);
        return 0;
    }
    // A card change in progress explains the failure: no message then.
    if (!host->detect_change)
        pr_err("%s: tuning execution failed: %d\n", mmc_hostname(host), err);
    return err;
}

// ---- firmware properties ---------------------------------------------------------------------

u32 mmc_vddrange_to_ocrmask(int vdd_min, int vdd_max)
{
    if (vdd_max < vdd_min || vdd_min < 1650 || vdd_max > 3600)
        return 0;
    // The OCR bit of each end: up to 1.95 V is bit 7, then 100 mV a bit from 2.0 V at bit 8.
    auto bit_of = [](int mv, bool lower) {
        if (mv <= 1950)
            return 7;
        int b = (lower ? mv - 1 - 2000 : mv - 2000) / 100 + 8;
        return b > 23 ? 23 : b;
    };
    int lo = bit_of(vdd_min, true), hi = bit_of(vdd_max, false);
    u32 mask = 0;
    for (int b = lo; b <= hi; b++)
        mask |= 1u << b;
    return mask;
}

int mmc_of_parse_voltage(mmc_host *host, u32 *mask)
{
    device_node *np = host->parent ? host->parent->of_node : nullptr;
    const char *name = "voltage-ranges";
    int len = 0;
    if (!np || !of_find_property(np, name, &len))
        return 0;
    int cells = len / 4;
    if (cells < 2) {
        dev_err(mmc_dev(host), "%s empty\n", name);
        return -EINVAL;
    }
    auto *ranges = static_cast<u32 *>(kmalloc_array(size_t(cells), sizeof(u32), GFP_KERNEL));
    if (!ranges)
        return -ENOMEM;
    int ret = of_property_read_u32_array(np, name, ranges, size_t(cells));
    if (ret) {
        kfree(ranges);
        return ret;
    }
    for (int i = 0; i < cells / 2; i++) {
        u32 ocr = mmc_vddrange_to_ocrmask(int(ranges[2 * i]), int(ranges[2 * i + 1]));
        if (!ocr) {
            dev_err(mmc_dev(host), "range #%d in %s is invalid\n", i, name);
            kfree(ranges);
            return -EINVAL;
        }
        *mask |= ocr;
    }
    kfree(ranges);
    return 1;
}

void mmc_of_parse_clk_phase(device *dev, mmc_clk_phase_map *map)
{
    static const char *const names[MMC_NUM_CLK_PHASES] = {
        "clk-phase-legacy",     "clk-phase-mmc-hs",     "clk-phase-sd-hs",     "clk-phase-uhs-sdr12",
        "clk-phase-uhs-sdr25",  "clk-phase-uhs-sdr50",  "clk-phase-uhs-sdr104", "clk-phase-uhs-ddr50",
        "clk-phase-mmc-ddr52",  "clk-phase-mmc-hs200",  "clk-phase-mmc-hs400",
    };
    for (unsigned i = 0; i < MMC_NUM_CLK_PHASES; i++) {
        u32 v[2];
        map->phase[i].valid = !device_property_read_u32_array(dev, names[i], v, 2);
        if (map->phase[i].valid) {
            map->phase[i].in_deg = u16(v[0]);
            map->phase[i].out_deg = u16(v[1]);
        }
    }
}

int mmc_of_parse(mmc_host *host)
{
    device *dev = host->parent;
    if (!dev || !dev_fwnode(dev))
        return 0;

    u32 bus_width;
    if (device_property_read_u32(dev, "bus-width", &bus_width) < 0) {
        dev_dbg(host->parent, "\"bus-width\" property is missing, assuming 1 bit.\n");
        bus_width = 1;
    }
    switch (bus_width) {
    case 8:
        host->caps |= MMC_CAP_8_BIT_DATA;
        fallthrough;
    case 4:
        host->caps |= MMC_CAP_4_BIT_DATA;
        break;
    case 1:
        break;
    default:
        dev_err(host->parent, "Invalid \"bus-width\" value %u!\n", bus_width);
        return -EINVAL;
    }

    // A zero maximum frequency would leave no identification clock at all.
    if (device_property_present(dev, "max-frequency")) {
        u32 f = 0;
        if (device_property_read_u32(dev, "max-frequency", &f) || !f) {
            dev_err(host->parent, "Invalid \"max-frequency\" value %u!\n", f);
            return -EINVAL;
        }
        host->f_max = f;
    }
    device_property_read_u32(dev, "max-sd-hs-hz", &host->max_sd_hs_hz);

    if (device_property_read_bool(dev, "non-removable")) {
        host->caps |= MMC_CAP_NONREMOVABLE;
    } else {
        if (device_property_read_bool(dev, "cd-inverted"))
            host->caps2 |= MMC_CAP2_CD_ACTIVE_HIGH;
        u32 cd_debounce_delay_ms = 200;
        device_property_read_u32(dev, "cd-debounce-delay-ms", &cd_debounce_delay_ms);
        if (device_property_read_bool(dev, "broken-cd"))
            host->caps |= MMC_CAP_NEEDS_POLL;
        int ret = mmc_gpiod_request_cd(host, "cd", 0, false, cd_debounce_delay_ms * 1000);
        if (!ret)
            dev_info(host->parent, "Got CD GPIO\n");
        else if (ret != -ENOENT && ret != -ENOSYS)
            return ret;
    }

    if (device_property_read_bool(dev, "wp-inverted"))
        host->caps2 |= MMC_CAP2_RO_ACTIVE_HIGH;
    int ret = mmc_gpiod_request_ro(host, "wp", 0, 0);
    if (!ret)
        dev_info(host->parent, "Got WP GPIO\n");
    else if (ret != -ENOENT && ret != -ENOSYS)
        return ret;

    static const struct {
        const char *name;
        u8 word; // 0 caps, 1 caps2, 2 pm_caps
        u32 bits;
    } flags[] = {
        {"disable-wp", 1, MMC_CAP2_NO_WRITE_PROTECT},
        {"cap-sd-highspeed", 0, MMC_CAP_SD_HIGHSPEED},
        {"cap-mmc-highspeed", 0, MMC_CAP_MMC_HIGHSPEED},
        {"sd-uhs-sdr12", 0, MMC_CAP_UHS_SDR12},
        {"sd-uhs-sdr25", 0, MMC_CAP_UHS_SDR25},
        {"sd-uhs-sdr50", 0, MMC_CAP_UHS_SDR50},
        {"sd-uhs-sdr104", 0, MMC_CAP_UHS_SDR104},
        {"sd-uhs-ddr50", 0, MMC_CAP_UHS_DDR50},
        {"cap-power-off-card", 0, MMC_CAP_POWER_OFF_CARD},
        {"cap-mmc-hw-reset", 0, MMC_CAP_HW_RESET},
        {"cap-sdio-irq", 0, MMC_CAP_SDIO_IRQ},
        {"full-pwr-cycle", 1, MMC_CAP2_FULL_PWR_CYCLE},
        {"full-pwr-cycle-in-suspend", 1, MMC_CAP2_FULL_PWR_CYCLE_IN_SUSPEND},
        {"keep-power-in-suspend", 2, MMC_PM_KEEP_POWER},
        {"wakeup-source", 2, MMC_PM_WAKE_SDIO_IRQ},
        {"mmc-ddr-3_3v", 0, MMC_CAP_3_3V_DDR},
        {"mmc-ddr-1_8v", 0, MMC_CAP_1_8V_DDR},
        {"mmc-ddr-1_2v", 0, MMC_CAP_1_2V_DDR},
        {"mmc-hs200-1_8v", 1, MMC_CAP2_HS200_1_8V_SDR},
        {"mmc-hs200-1_2v", 1, MMC_CAP2_HS200_1_2V_SDR},
        {"mmc-hs400-1_8v", 1, MMC_CAP2_HS400_1_8V | MMC_CAP2_HS200_1_8V_SDR},
        {"mmc-hs400-1_2v", 1, MMC_CAP2_HS400_1_2V | MMC_CAP2_HS200_1_2V_SDR},
        {"mmc-hs400-enhanced-strobe", 1, MMC_CAP2_HS400_ES},
        {"no-sdio", 1, MMC_CAP2_NO_SDIO},
        {"no-sd", 1, MMC_CAP2_NO_SD},
        {"no-mmc", 1, MMC_CAP2_NO_MMC},
    };
    for (const auto &f : flags)
        if (device_property_read_bool(dev, f.name))
            (f.word == 0 ? host->caps : f.word == 1 ? host->caps2 : host->pm_caps) |= f.bits;
    if (device_property_read_bool(dev, "no-mmc-hs400"))
        host->caps2 &= ~MMC_CAP2_HS400;

    u32 drv_type;
    if (!device_property_read_u32(dev, "fixed-emmc-driver-type", &drv_type)) {
        if (host->caps & MMC_CAP_NONREMOVABLE)
            host->fixed_drv_type = int(drv_type);
        else
            dev_err(host->parent, "can't use fixed driver type, media is removable\n");
    }

    host->dsr_req = !device_property_read_u32(dev, "dsr", &host->dsr);
    if (host->dsr_req && (host->dsr & ~0xffffu)) {
        dev_err(host->parent, "device tree specified broken value for DSR: 0x%x, ignoring\n", host->dsr);
        host->dsr_req = false;
    }

    device_property_read_u32(dev, "post-power-on-delay-ms", &host->ios.power_delay_ms);

    return mmc_pwrseq_alloc(host);
}

// ---- allocation and registration -------------------------------------------------------------

mmc_host *mmc_alloc_host(int extra, device *dev)
{
    if (extra < 0 || !dev)
        return nullptr;
    auto *host = static_cast<mmc_host *>(kzalloc(sizeof(mmc_host) + size_t(extra), GFP_KERNEL));
    if (!host)
        return nullptr;
    host->rescan_disable = 1;

    int alias_id = dev->of_node ? of_alias_get_id(dev->of_node, "mmc") : -ENODEV;
    int index;
    if (alias_id >= 0) {
        index = alias_id;
        host->index_from_alias = true;
    } else {
        int min_idx = of_alias_get_highest_id("mmc");
        min_idx = min_idx < 0 ? 0 : min_idx + 1;
        index = ida_alloc_range(&mmc_host_ida, unsigned(min_idx), ~0u >> 1, GFP_KERNEL);
        if (index < 0) {
            kfree(host);
            return nullptr;
        }
    }
    host->index = index;
    host->parent = dev;

    device_initialize(&host->class_dev);
    host->class_dev.parent = dev;
    host->class_dev.class_ = &mmc_host_class;
    timer_setup(&host->retune_timer, mmc_retune_timer, 0);
    if (dev_set_name(&host->class_dev, "mmc%d", host->index)) {
        put_device(&host->class_dev);
        return nullptr;
    }

    spin_lock_init(&host->lock);
    init_waitqueue_head(&host->wq);
    INIT_DELAYED_WORK(&host->detect, mmc_rescan);
    INIT_DELAYED_WORK(&host->sdio_irq_work, sdio_irq_work);
    INIT_WORK(&host->supply_uv_work, mmc_undervoltage_workfn);
    host->slot.cd_irq = -EINVAL;
    mmc_regulator_get_supply(host);

    if (mmc_gpio_alloc(host)) {
        put_device(&host->class_dev);
        return nullptr;
    }

    host->max_segs = 1;
    host->max_seg_size = 4096;
    host->max_req_size = 4096;
    host->max_blk_size = 512;
    host->max_blk_count = 8;
    host->fixed_drv_type = -EINVAL;
    host->ios.power_delay_ms = 10;
    host->ios.power_mode = MMC_POWER_UNDEFINED;
    return host;
}

static void devm_mmc_host_release(void *data) { mmc_free_host(static_cast<mmc_host *>(data)); }

mmc_host *devm_mmc_alloc_host(device *dev, int extra)
{
    mmc_host *host = mmc_alloc_host(extra, dev);
    if (!host)
        return nullptr;
    if (devm_add_action_or_reset(dev, devm_mmc_host_release, host))
        return nullptr;
    host->devm_allocated = true;
    return host;
}

static int mmc_validate_host_caps(mmc_host *host)
{
    device *dev = host->parent;
    if ((host->caps & MMC_CAP_SDIO_IRQ) && !host->ops->enable_sdio_irq) {
        dev_warn(dev, "missing ->enable_sdio_irq() ops\n");
        return -EINVAL;
    }
    constexpr u32 caps_uhs_ddr = 0x1f3800, caps2_hs200 = 0x60;
    if (!(host->caps & (MMC_CAP_4_BIT_DATA | MMC_CAP_8_BIT_DATA)) &&
        ((host->caps & caps_uhs_ddr) || (host->caps2 & caps2_hs200))) {
        dev_warn(dev, "drop UHS/DDR/HS200 support since 1-bit bus only\n");
        host->caps &= ~caps_uhs_ddr;
        host->caps2 &= ~caps2_hs200;
    }
    if ((host->caps2 & MMC_CAP2_HS400) && !(host->caps & MMC_CAP_8_BIT_DATA) &&
        !(host->caps2 & MMC_CAP2_NO_MMC)) {
        dev_warn(dev, "drop HS400 support since no 8-bit bus\n");
        host->caps2 &= ~MMC_CAP2_HS400;
    }
    return 0;
}

int mmc_add_host(mmc_host *host)
{
    int err = mmc_validate_host_caps(host);
    if (err)
        return err;
    err = device_add(&host->class_dev);
    if (err)
        return err;
    led_trigger_register_simple(dev_name(&host->class_dev), &host->led);
    mmc_start_host(host);
    return 0;
}

void mmc_remove_host(mmc_host *host)
{
    mmc_stop_host(host);
    device_del(&host->class_dev);
    led_trigger_unregister_simple(host->led);
    host->led = nullptr;
}

void mmc_free_host(mmc_host *host)
{
    cancel_delayed_work_sync(&host->detect);
    mmc_pwrseq_free(host);
    put_device(&host->class_dev);
}

} // namespace vorel
