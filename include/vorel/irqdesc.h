// Interrupt descriptors: one per interrupt number, holding the flow handler that runs it and
// the interrupt's hardware number.  Interrupt 0 is never a real interrupt.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr unsigned int NR_IRQS = 64;

struct irq_desc;

struct irq_data {
    unsigned int irq;
    unsigned long hwirq;
};

using irq_flow_handler_t = void (*)(irq_desc *desc);

struct irq_desc {
    struct irq_data irq_data;
    irq_flow_handler_t handle_irq;
    void *handler_data;
    unsigned int tot_count;
};

irq_desc *irq_to_desc(unsigned int irq);
irq_data *irq_get_irq_data(unsigned int irq);
// Runs the interrupt's flow handler: 0, or -EINVAL for a number without a handler.
int generic_handle_irq(unsigned int irq);
// Installs a flow handler and the hardware number behind an interrupt number.
int irq_set_handler_hw(unsigned int irq, irq_flow_handler_t handler, unsigned long hwirq, void *data);

} // namespace vorel
