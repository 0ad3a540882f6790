// The Hollywood interrupt controller: cause (write 1 to acknowledge), this processor's enable
// and the Starlet's enable.  A line unmasked for this processor is taken away from the Starlet;
// masking does not give it back.  The controller is cascaded: one Flipper line carries it, and
// its chained handler dispatches the lowest pending enabled Hollywood line.
#include "hlwd-pic.h"
#include "cause_enable_pic.h"

#include <asm/io.h>
#include <vorel/bug.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/irqdesc.h>
#include <vorel/irqdomain.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_irq.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>

namespace vorel {

constexpr unsigned HLWD_NR_IRQS = 32;
constexpr unsigned HW_STARLET_IMR = 0x0c / 4; // the Starlet's enable

constinit irq_domain *hlwd_domain = nullptr;

static void hlwd_pic_mask_and_ack(irq_data *d) { pic_mask_and_ack(d); }
static void hlwd_pic_ack(irq_data *d) { pic_ack(d); }
static void hlwd_pic_mask(irq_data *d) { pic_mask(d); }

static void hlwd_pic_unmask(irq_data *d)
{
    pic_unmask(d);
    // The line is this processor's now, not the Starlet's.
    volatile u32 *io_base = pic_regs(d);
    out_be32(io_base + HW_STARLET_IMR, in_be32(io_base + HW_STARLET_IMR) & ~pic_bit(d));
}

static constexpr irq_chip hlwd_pic = {
    .name = "hlwd-pic",
    .irq_ack = hlwd_pic_ack,
    .irq_mask = hlwd_pic_mask,
    .irq_mask_ack = hlwd_pic_mask_and_ack,
    .irq_unmask = hlwd_pic_unmask,
};

static int hlwd_pic_map(irq_domain *h, unsigned int virq, unsigned long)
{
    pic_map_level(virq, &hlwd_pic, h->host_data);
    return 0;
}

static constexpr irq_domain_ops hlwd_irq_domain_ops = {.map = hlwd_pic_map};

// The lowest pending enabled line, or -1.
static int __hlwd_pic_get_irq(irq_domain *h) { return pic_lowest_pending(static_cast<volatile u32 *>(h->host_data)); }

void hlwd_pic_irq_cascade(irq_desc *desc)
{
    const irq_chip *chip = irq_desc_get_chip(desc);
    auto *irq_domain = static_cast<struct irq_domain *>(irq_desc_get_handler_data(desc));

    // The descriptor's lock: preemption off (interrupts are off already).
    preempt_disable();
    chip->irq_mask(&desc->irq_data); // IRQ_LEVEL
    preempt_enable_no_resched();

    int hwirq = __hlwd_pic_get_irq(irq_domain);
    if (hwirq >= 0)
        generic_handle_domain_irq(irq_domain, unsigned(hwirq));
    else
        pr_err("hlwd-pic: spurious interrupt!\n");

    preempt_disable();
    chip->irq_ack(&desc->irq_data); // IRQ_LEVEL
    if (!irqd_irq_disabled(&desc->irq_data) && chip->irq_unmask)
        chip->irq_unmask(&desc->irq_data);
    preempt_enable_no_resched();
}

static irq_domain *hlwd_pic_init(device_node *np)
{
    resource res;
    if (of_address_to_resource(np, 0, &res)) {
        pr_err("hlwd-pic: no io memory range found\n");
        return nullptr;
    }
    auto *io_base = static_cast<volatile u32 *>(ioremap(res.start, resource_size(&res)));
    if (!io_base) {
        pr_err("hlwd-pic: ioremap failed\n");
        return nullptr;
    }
    pr_info("hlwd-pic: controller at 0x%pa mapped to 0x%p\n", &res.start, io_base);

    pic_quiesce(io_base);

    irq_domain *irq_domain = irq_domain_create_linear(of_fwnode_handle(np), HLWD_NR_IRQS, &hlwd_irq_domain_ops,
                                                      const_cast<u32 *>(io_base));
    if (!irq_domain) {
        pr_err("hlwd-pic: failed to allocate irq_domain\n");
        iounmap(io_base);
        return nullptr;
    }
    return irq_domain;
}

unsigned int hlwd_pic_get_irq()
{
    if (!hlwd_domain)
        return 0;
    int hwirq = __hlwd_pic_get_irq(hlwd_domain);
    return hwirq < 0 ? 0 : irq_find_mapping(hlwd_domain, unsigned(hwirq));
}

void hlwd_pic_probe()
{
    for (device_node *np = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood-pic"); np;
         np = of_find_compatible_node(np, nullptr, "nintendo,hollywood-pic")) {
        if (!of_get_property(np, "interrupts", nullptr))
            continue;
        irq_domain *host = hlwd_pic_init(np);
        BUG_ON(!host);
        unsigned int cascade_virq = irq_of_parse_and_map(np, 0);
        irq_set_chained_handler_and_data(cascade_virq, hlwd_pic_irq_cascade, host);
        hlwd_domain = host;
        of_node_put(np);
        break;
    }
}

void hlwd_quiesce()
{
    if (hlwd_domain)
        pic_quiesce(static_cast<volatile u32 *>(hlwd_domain->host_data));
}

} // namespace vorel
