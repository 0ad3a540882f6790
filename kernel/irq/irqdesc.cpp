// The interrupt descriptor table: a fixed array of descriptors indexed by interrupt number.
// A number is usable once a flow handler is installed for it.
#include <vorel/errno.h>
#include <vorel/irqdesc.h>

namespace vorel {

static constinit irq_desc irq_descs[NR_IRQS] = {};

irq_desc *irq_to_desc(unsigned int irq) { return irq < NR_IRQS ? &irq_descs[irq] : nullptr; }

irq_data *irq_get_irq_data(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc && desc->handle_irq ? &desc->irq_data : nullptr;
}

int irq_set_handler_hw(unsigned int irq, irq_flow_handler_t handler, unsigned long hwirq, void *data)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq)
        return -EINVAL;
    desc->irq_data = {irq, hwirq};
    desc->handler_data = data;
    desc->handle_irq = handler;
    return 0;
}

int generic_handle_irq(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->handle_irq)
        return -EINVAL;
    desc->tot_count++;
    desc->handle_irq(desc);
    return 0;
}

} // namespace vorel
