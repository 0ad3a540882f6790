// The Hollywood GPIO controller: one chip of up to 32 lines over the generic memory-mapped
// chip, and, when its node is an interrupt controller, one interrupt per line cascaded from a
// single parent line of the Hollywood interrupt controller.  The block's interrupt condition
// is a level per line (the armed level register against the input); edges are emulated by
// arming the opposite level after each event.  Every update of the interrupt registers runs
// under the generic chip's lock with interrupts off.
#include "gpio-hlwd.h"

#include <vorel/bitops.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irqchip/chained_irq.h>
#include <vorel/irqdomain.h>
#include <vorel/of.h>
#include <vorel/seq_file.h>

#include <asm/io.h>

namespace vorel {

static u32 hlwd_read(hlwd_gpio *hlwd, unsigned reg)
{
    return in_be32(reinterpret_cast<volatile u32 __iomem *>(static_cast<u8 __iomem *>(hlwd->regs) + reg));
}

static void hlwd_write(hlwd_gpio *hlwd, unsigned reg, u32 value)
{
    out_be32(reinterpret_cast<volatile u32 __iomem *>(static_cast<u8 __iomem *>(hlwd->regs) + reg), value);
}

static hlwd_gpio *irq_data_to_hlwd(irq_data *d)
{
    return static_cast<hlwd_gpio *>(gpiochip_get_data(static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d))));
}

void hlwd_gpio_irqhandler(irq_desc *desc)
{
    auto *gc = static_cast<gpio_chip *>(irq_desc_get_handler_data(desc));
    auto *hlwd = static_cast<hlwd_gpio *>(gpiochip_get_data(gc));
    const irq_chip *chip = irq_desc_get_chip(desc);

    unsigned long flags;
    raw_spin_lock_irqsave(&hlwd->gpioc.lock, flags);
    u32 pending = hlwd_read(hlwd, HW_GPIOB_INTFLAG) & hlwd_read(hlwd, HW_GPIOB_INTMASK);
    u32 emulated = pending & hlwd->edge_emulation;
    pending &= ~emulated;
    if (emulated) {
        // The next event of an emulated edge is the opposite level.
        u32 level = hlwd_read(hlwd, HW_GPIOB_INTLVL);
        hlwd_write(hlwd, HW_GPIOB_INTLVL, level ^ emulated);
        hlwd_write(hlwd, HW_GPIOB_INTFLAG, emulated);
        pending |= emulated & level & hlwd->rising_edge;
        pending |= emulated & ~level & hlwd->falling_edge;
    }
    raw_spin_unlock_irqrestore(&hlwd->gpioc.lock, flags);

    chained_irq_enter(chip, desc);
    for (unsigned int hwirq = 0; hwirq < 32; hwirq++)
        if (pending & (1u << hwirq))
            generic_handle_domain_irq(gc->irq.domain, hwirq);
    chained_irq_exit(chip, desc);
}

static void hlwd_gpio_irq_mask(irq_data *d)
{
    hlwd_gpio *hlwd = irq_data_to_hlwd(d);
    unsigned long flags;
    raw_spin_lock_irqsave(&hlwd->gpioc.lock, flags);
    hlwd_write(hlwd, HW_GPIOB_INTMASK, hlwd_read(hlwd, HW_GPIOB_INTMASK) & ~(1u << d->hwirq));
    raw_spin_unlock_irqrestore(&hlwd->gpioc.lock, flags);
    gpiochip_disable_irq(&hlwd->gpioc.gc, unsigned(d->hwirq));
}

static void hlwd_gpio_irq_unmask(irq_data *d)
{
    hlwd_gpio *hlwd = irq_data_to_hlwd(d);
    u32 bit = 1u << d->hwirq;
    gpiochip_enable_irq(&hlwd->gpioc.gc, unsigned(d->hwirq));
    unsigned long flags;
    raw_spin_lock_irqsave(&hlwd->gpioc.lock, flags);
    // The flag latched: cleared here, it stays only while the line's condition still holds, so
    // a level line whose handler ended the condition does not interrupt again.
    hlwd_write(hlwd, HW_GPIOB_INTFLAG, bit);
    hlwd_write(hlwd, HW_GPIOB_INTMASK, hlwd_read(hlwd, HW_GPIOB_INTMASK) | bit);
    raw_spin_unlock_irqrestore(&hlwd->gpioc.lock, flags);
}

static void hlwd_gpio_irq_enable(irq_data *d)
{
    hlwd_gpio *hlwd = irq_data_to_hlwd(d);
    hlwd_write(hlwd, HW_GPIOB_INTFLAG, 1u << d->hwirq);
    hlwd_gpio_irq_unmask(d);
}

// Arms the level opposite to the line's present one.
static void hlwd_gpio_irq_setup_emulation(hlwd_gpio *hlwd, unsigned int hwirq, unsigned int flow_type)
{
    u32 bit = 1u << hwirq;
    u32 level = hlwd_read(hlwd, HW_GPIOB_INTLVL);
    u32 state = hlwd_read(hlwd, HW_GPIOB_IN) & bit;
    level = state ? level & ~bit : level | bit;
    hlwd_write(hlwd, HW_GPIOB_INTLVL, level);
    hlwd->edge_emulation |= bit;
    hlwd->rising_edge &= ~bit;
    hlwd->falling_edge &= ~bit;
    if (flow_type & IRQ_TYPE_EDGE_RISING)
        hlwd->rising_edge |= bit;
    if (flow_type & IRQ_TYPE_EDGE_FALLING)
        hlwd->falling_edge |= bit;
}

static int hlwd_gpio_irq_set_type(irq_data *d, unsigned int flow_type)
{
    // An unknown type changes nothing, not even the line's edge emulation.
    switch (flow_type) {
    case IRQ_TYPE_LEVEL_HIGH:
    case IRQ_TYPE_LEVEL_LOW:
    case IRQ_TYPE_EDGE_RISING:
    case IRQ_TYPE_EDGE_FALLING:
    case IRQ_TYPE_EDGE_BOTH:
        break;
    default:
        return -EINVAL;
    }
    hlwd_gpio *hlwd = irq_data_to_hlwd(d);
    u32 bit = 1u << d->hwirq;
    unsigned long flags;
    raw_spin_lock_irqsave(&hlwd->gpioc.lock, flags);
    hlwd->edge_emulation &= ~bit;
    if (flow_type == IRQ_TYPE_LEVEL_HIGH)
        hlwd_write(hlwd, HW_GPIOB_INTLVL, hlwd_read(hlwd, HW_GPIOB_INTLVL) | bit);
    else if (flow_type == IRQ_TYPE_LEVEL_LOW)
        hlwd_write(hlwd, HW_GPIOB_INTLVL, hlwd_read(hlwd, HW_GPIOB_INTLVL) & ~bit);
    else
        hlwd_gpio_irq_setup_emulation(hlwd, unsigned(d->hwirq), flow_type);
    raw_spin_unlock_irqrestore(&hlwd->gpioc.lock, flags);
    return 0;
}

static void hlwd_gpio_irq_print_chip(irq_data *d, seq_file *p) { seq_puts(p, dev_name(irq_data_to_hlwd(d)->dev)); }

constexpr irq_chip hlwd_gpio_irq_chip = {
    .irq_enable = hlwd_gpio_irq_enable,
    .irq_mask = hlwd_gpio_irq_mask,
    .irq_unmask = hlwd_gpio_irq_unmask,
    .irq_set_type = hlwd_gpio_irq_set_type,
    .irq_print_chip = hlwd_gpio_irq_print_chip,
    .irq_request_resources = gpiochip_irq_reqres,
    .irq_release_resources = gpiochip_irq_relres,
    .flags = IRQCHIP_IMMUTABLE,
};

int hlwd_gpio_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    auto *hlwd = static_cast<hlwd_gpio *>(devm_kzalloc(dev, sizeof(hlwd_gpio), GFP_KERNEL));
    if (!hlwd)
        return -ENOMEM;
    hlwd->regs = devm_platform_ioremap_resource(pdev, 0);
    if (IS_ERR(hlwd->regs))
        return int(PTR_ERR(hlwd->regs));
    hlwd->dev = dev;

    // Every line to this processor's register set.
    hlwd_write(hlwd, HW_GPIO_OWNER, 0xffffffff);

    u8 __iomem *regs = static_cast<u8 __iomem *>(hlwd->regs);
    gpio_generic_chip_config config = {
        .dev = dev,
        .sz = 4,
        .dat = regs + HW_GPIOB_IN,
        .set = regs + HW_GPIOB_OUT,
        .clr = nullptr,
        .dirout = regs + HW_GPIOB_DIR,
        .dirin = nullptr,
        .flags = GPIO_GENERIC_BIG_ENDIAN_BYTE_ORDER,
    };
    int ret = gpio_generic_chip_init(&hlwd->gpioc, &config);
    if (ret) {
        dev_warn(dev, "failed to initialize generic GPIO chip: %d\n", ret);
        return ret;
    }
    gpio_chip *gc = &hlwd->gpioc.gc;
    u32 ngpios;
    if (of_property_read_u32(dev->of_node, "ngpios", &ngpios))
        ngpios = 32;
    gc->ngpio = u16(ngpios);

    // All line interrupts off, nothing latched.
    hlwd_write(hlwd, HW_GPIOB_INTMASK, 0);
    hlwd_write(hlwd, HW_GPIOB_INTFLAG, 0xffffffff);

    if (of_property_read_bool(dev->of_node, "interrupt-controller")) {
        hlwd->irq = platform_get_irq(pdev, 0);
        if (hlwd->irq < 0) {
            dev_info(dev, "platform_get_irq returned %d\n", hlwd->irq);
            return hlwd->irq;
        }
        gpio_chip_irq *girq = &gc->irq;
        girq->chip = &hlwd_gpio_irq_chip;
        girq->parent_handler = hlwd_gpio_irqhandler;
        girq->num_parents = 1;
        girq->parents = static_cast<unsigned int *>(devm_kzalloc(dev, sizeof(unsigned int), GFP_KERNEL));
        if (!girq->parents)
            return -ENOMEM;
        girq->parents[0] = unsigned(hlwd->irq);
        girq->default_type = IRQ_TYPE_NONE;
        girq->handler = handle_level_irq;
    }
    return devm_gpiochip_add_data(dev, gc, hlwd);
}

static constexpr of_device_id hlwd_gpio_match[] = {
    {.compatible = "nintendo,hollywood-gpio"},
    {},
};

platform_driver hlwd_gpio_driver = {
    .probe = hlwd_gpio_probe,
    .driver = {.name = "gpio-hlwd", .of_match_table = hlwd_gpio_match},
};

int hlwd_gpio_driver_init() { return platform_driver_register(&hlwd_gpio_driver); }
device_initcall(hlwd_gpio_driver_init);

} // namespace vorel
