// Card-detect and write-protect lines read through GPIOs, and the card-detect interrupt that
// asks for a debounced rescan.
#include "core.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gpio/consumer.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/jiffies.h>
#include <vorel/slab.h>

namespace vorel {

// Reads a slot's card-detect and write-protect lines through one mmc_gpio record, which lives as
// long as the parent device and hangs on host->slot.handler_priv. mmc_gpio_alloc has to come
// first; without the record the readers and line requests return -ENOSYS. The request functions
// attach the lines, and mmc_gpiod_request_cd_irq, called after the card-detect line is set, finds
// an interrupt or falls back to polling. With an interrupt in place, an edge on the line schedules
// a rescan after the debounce delay.
struct mmc_gpio {
    gpio_desc *ro_gpio;
    gpio_desc *cd_gpio;
    irq_handler_t cd_gpio_isr;
    char *ro_label;
    char *cd_label;
    // In milliseconds, whereas the requests take their debounce time in microseconds.
    u32 cd_debounce_delay_ms;
    // An interrupt preset through mmc_gpio_set_cd_irq, or negative for none; the one in use is
    // host->slot.cd_irq.
    int cd_irq;
};

irqreturn_t mmc_gpio_cd_irqt(int irq, void *dev_id)
{
    auto *host = static_cast<mmc_host *>(dev_id);
    mmc_gpio *ctx = host->slot.handler_priv;
    // Set before the rescan is scheduled, so that the rescan finds it.
    host->trigger_card_event = true;
    mmc_detect_change(host, msecs_to_jiffies(ctx->cd_debounce_delay_ms));
    return IRQ_HANDLED;
}

int mmc_gpio_alloc(mmc_host *host)
{
    const char *devname = dev_name(host->parent);
    auto *ctx = static_cast<mmc_gpio *>(devm_kzalloc(host->parent, sizeof(mmc_gpio), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->cd_debounce_delay_ms = 200;
    ctx->cd_label = devm_kasprintf(host->parent, GFP_KERNEL, "%s cd", devname);
    ctx->ro_label = devm_kasprintf(host->parent, GFP_KERNEL, "%s ro", devname);
    // The memory is device-managed, so nothing is freed here; handler_priv stays unset and the
    // record is not used.
    if (!ctx->cd_label || !ctx->ro_label)
        return -ENOMEM;
    // The zeroed record would read as interrupt 0, which passes the >= 0 tests, so "none" has to
    // be stored as a negative number.
    ctx->cd_irq = -EINVAL;
    host->slot.handler_priv = ctx;
    host->slot.cd_irq = -EINVAL;
    return 0;
}

void mmc_gpio_set_cd_irq(mmc_host *host, int irq)
{
    mmc_gpio *ctx = host->slot.handler_priv;
    if (!ctx || irq < 0)
        return;
    ctx->cd_irq = irq;
}

int mmc_gpio_get_ro(mmc_host *host)
{
    mmc_gpio *ctx = host->slot.handler_priv;
    if (!ctx || !ctx->ro_gpio)
        return -ENOSYS;
    // Lines behind a bus such as I2C may sleep while they are read and need the cansleep form.
    return gpiod_cansleep(ctx->ro_gpio) ? gpiod_get_value_cansleep(ctx->ro_gpio) : gpiod_get_value(ctx->ro_gpio);
}

int mmc_gpio_get_cd(mmc_host *host)
{
    mmc_gpio *ctx = host->slot.handler_priv;
    if (!ctx || !ctx->cd_gpio)
        return -ENOSYS;
    return gpiod_cansleep(ctx->cd_gpio) ? gpiod_get_value_cansleep(ctx->cd_gpio) : gpiod_get_value(ctx->cd_gpio);
}

void mmc_gpiod_request_cd_irq(mmc_host *host)
{
    mmc_gpio *ctx = host->slot.handler_priv;
    if (host->slot.cd_irq >= 0 || !ctx || !ctx->cd_gpio)
        return;

    int irq = -EINVAL;
    // A slot that must be polled keeps polling; a preset interrupt is used as it is.
    if (ctx->cd_irq >= 0)
        irq = ctx->cd_irq;
    else if (!(host->caps & MMC_CAP_NEEDS_POLL))
        irq = gpiod_to_irq(ctx->cd_gpio);

    if (irq >= 0) {
        if (!ctx->cd_gpio_isr)
            ctx->cd_gpio_isr = mmc_gpio_cd_irqt;
        // There is no hard handler, so the routine runs in a thread, and IRQF_ONESHOT keeps the
        // interrupt masked until that thread is done.
        int ret = devm_request_threaded_irq(host->parent, unsigned(irq), nullptr, ctx->cd_gpio_isr,
                                            IRQ_TYPE_EDGE_BOTH | IRQF_ONESHOT, ctx->cd_label, host);
        if (ret < 0)
            irq = ret;
    }
    // A failure is stored too: the negative number switches the slot to polling and makes
    // mmc_gpio_set_cd_wake leave it alone.
    host->slot.cd_irq = irq;
    if (irq < 0)
        host->caps |= MMC_CAP_NEEDS_POLL;
}

int mmc_gpio_set_cd_wake(mmc_host *host, bool on)
{
    int ret = 0;
    // cd_wake_enabled keeps enable and disable calls in balance, so asking for the current state
    // again does nothing.
    if (!(host->caps & MMC_CAP_CD_WAKE) || host->slot.cd_irq < 0 || on == host->slot.cd_wake_enabled)
        return 0;
    if (on) {
        ret = enable_irq_wake(unsigned(host->slot.cd_irq));
        // If enabling fails the flag stays false, and a later call with false will not disable
        // what was never enabled.
        host->slot.cd_wake_enabled = !ret;
    } else {
        disable_irq_wake(unsigned(host->slot.cd_irq));
        host->slot.cd_wake_enabled = false;
    }
    return ret;
}

int mmc_gpiod_set_cd_config(mmc_host *host, unsigned long config)
{
    mmc_gpio *ctx = host->slot.handler_priv;
    if (!ctx || !ctx->cd_gpio)
        return -ENOSYS;
    return gpiod_set_config(ctx->cd_gpio, config);
}

// A slot line as an input for the parent's lifetime; unnamed lines take the slot's label.
static gpio_desc *mmc_gpiod_get(mmc_host *host, const char *con_id, unsigned int idx, const char *label)
{
    gpio_desc *desc = devm_gpiod_get_index(host->parent, con_id, idx, GPIOD_IN);
    if (!IS_ERR(desc) && !con_id)
        gpiod_set_consumer_name(desc, label);
    return desc;
}

int mmc_gpiod_request_cd(mmc_host *host, const char *con_id, unsigned int idx, bool override_active_level,
                         unsigned int debounce)
{
    mmc_gpio *ctx = host->slot.handler_priv;
    if (!ctx)
        return -ENOSYS;
    gpio_desc *desc = mmc_gpiod_get(host, con_id, idx, ctx->cd_label);
    if (IS_ERR(desc))
        return int(PTR_ERR(desc));

    // A line that cannot debounce in hardware is debounced by the rescan delay.
    if (debounce && gpiod_set_debounce(desc, debounce) < 0)
        ctx->cd_debounce_delay_ms = debounce / 1000;

    // The override first forces active low, then the capability flips the result. A line described
    // as active high ends active low with the override alone and active high again with both.
    if (override_active_level && !gpiod_is_active_low(desc))
        gpiod_toggle_active_low(desc);
    if (host->caps2 & MMC_CAP2_CD_ACTIVE_HIGH)
        gpiod_toggle_active_low(desc);
    ctx->cd_gpio = desc;
    return 0;
}

bool mmc_host_can_gpio_cd(mmc_host *host)
{
    mmc_gpio *ctx = host->slot.handler_priv;
    return ctx && ctx->cd_gpio;
}

// Unlike card detect, a debounce time the line cannot provide is an error here, because no rescan
// delay stands in for it; ro_gpio then stays unset.
int mmc_gpiod_request_ro(mmc_host *host, const char *con_id, unsigned int idx, unsigned int debounce)
{
    mmc_gpio *ctx = host->slot.handler_priv;
    if (!ctx)
        return -ENOSYS;
    gpio_desc *desc = mmc_gpiod_get(host, con_id, idx, ctx->ro_label);
    if (IS_ERR(desc))
        return int(PTR_ERR(desc));
    if (debounce) {
        int ret = gpiod_set_debounce(desc, debounce);
        if (ret < 0)
            return ret;
    }
    if (host->caps2 & MMC_CAP2_RO_ACTIVE_HIGH)
        gpiod_toggle_active_low(desc);
    ctx->ro_gpio = desc;
    return 0;
}

bool mmc_host_can_gpio_ro(mmc_host *host)
{
    mmc_gpio *ctx = host->slot.handler_priv;
    return ctx && ctx->ro_gpio;
}

} // namespace vorel
