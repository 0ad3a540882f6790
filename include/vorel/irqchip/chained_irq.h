// A chained flow handler's bracket around its demultiplexing: the parent interrupt is masked
// and acknowledged on entry (a chip with an end-of-interrupt operation needs neither) and
// ended or unmasked on exit, so that the parent line can be taken again only after every
// child line it carried was dispatched.
#pragma once

#include <vorel/irqdesc.h>

namespace vorel {

inline void chained_irq_enter(const irq_chip *chip, irq_desc *desc)
{
    if (chip->irq_eoi)
        return;
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
    } else {
        chip->irq_mask(&desc->irq_data);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
}

inline void chained_irq_exit(const irq_chip *chip, irq_desc *desc)
{
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
    else
        chip->irq_unmask(&desc->irq_data);
}

} // namespace vorel
