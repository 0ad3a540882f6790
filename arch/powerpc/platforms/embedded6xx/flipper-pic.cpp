// The processor-interface interrupt controller: cause (write 1 to acknowledge; bit 16 is the
// reset button's state), mask (1 = enabled) and the reset register.  Registers are reached with
// the ordered accessors; each operation is one read-modify-write of one register, which the
// interrupt core calls with the descriptor locked and interrupts off.
#include "flipper-pic.h"
#include "cause_enable_pic.h"

#include <asm/io.h>
#include <vorel/bug.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/irqdesc.h>
#include <vorel/irqdomain.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/printk.h>

namespace vorel {

constexpr unsigned FLIPPER_NR_IRQS = 32;
constexpr unsigned FLIPPER_RESET = 0x24;  // byte offset of the reset register
constexpr u32 FLIPPER_ICR_RSS = 1u << 16; // cause: reset button state, 0 while pressed

constinit irq_domain *flipper_domain = nullptr;

static void flipper_pic_mask_and_ack(irq_data *d) { pic_mask_and_ack(d); }
static void flipper_pic_ack(irq_data *d) { pic_ack(d); }
static void flipper_pic_mask(irq_data *d) { pic_mask(d); }
static void flipper_pic_unmask(irq_data *d) { pic_unmask(d); }

static constexpr irq_chip flipper_pic = {
    .name = "flipper-pic",
    .irq_ack = flipper_pic_ack,
    .irq_mask = flipper_pic_mask,
    .irq_mask_ack = flipper_pic_mask_and_ack,
    .irq_unmask = flipper_pic_unmask,
};

static int flipper_pic_map(irq_domain *h, unsigned int virq, unsigned long)
{
    pic_map_level(virq, &flipper_pic, h->host_data);
    return 0;
}

static constexpr irq_domain_ops flipper_irq_domain_ops = {.map = flipper_pic_map};

static irq_domain *flipper_pic_init(device_node *np)
{
    device_node *pi = of_get_parent(np);
    if (!pi) {
        pr_err("flipper-pic: no parent found\n");
        return nullptr;
    }
    if (!of_device_is_compatible(pi, "nintendo,flipper-pi")) {
        pr_err("flipper-pic: unexpected parent compatible\n");
        of_node_put(pi);
        return nullptr;
    }
    resource res;
    int retval = of_address_to_resource(pi, 0, &res);
    of_node_put(pi);
    if (retval) {
        pr_err("flipper-pic: no io memory range found\n");
        return nullptr;
    }
    auto *io_base = static_cast<volatile u32 *>(ioremap(res.start, resource_size(&res)));
    if (!io_base)
        return nullptr;
    pr_info("flipper-pic: controller at 0x%pa mapped to 0x%p\n", &res.start, io_base);

    pic_quiesce(io_base);

    irq_domain *irq_domain = irq_domain_create_linear(of_fwnode_handle(np), FLIPPER_NR_IRQS,
                                                      &flipper_irq_domain_ops, const_cast<u32 *>(io_base));
    if (!irq_domain)
        pr_err("flipper-pic: failed to allocate irq_domain\n");
    return irq_domain;
}

void flipper_pic_probe()
{
    device_node *np = of_find_compatible_node(nullptr, nullptr, "nintendo,flipper-pic");
    BUG_ON(!np);
    flipper_domain = flipper_pic_init(np);
    BUG_ON(!flipper_domain);
    irq_set_default_domain(flipper_domain);
    of_node_put(np);
}

static volatile u32 *flipper_io_base()
{
    return flipper_domain ? static_cast<volatile u32 *>(flipper_domain->host_data) : nullptr;
}

unsigned int flipper_pic_get_irq()
{
    int hwirq = pic_lowest_pending(flipper_io_base());
    return hwirq < 0 ? 0 : irq_find_mapping(flipper_domain, unsigned(hwirq));
}

void flipper_quiesce()
{
    if (volatile u32 *io_base = flipper_io_base())
        pic_quiesce(io_base);
}

void flipper_platform_reset()
{
    if (volatile u32 *io_base = flipper_io_base())
        out_8(reinterpret_cast<volatile u8 *>(io_base) + FLIPPER_RESET, 0x00);
}

int flipper_is_reset_button_pressed()
{
    volatile u32 *io_base = flipper_io_base();
    if (!io_base)
        return 0;
    return !(in_be32(io_base + PIC_CAUSE) & FLIPPER_ICR_RSS);
}

} // namespace vorel
