// The Hollywood interrupt controller: 32 level lines of the Hollywood devices, shared with the
// Starlet co-processor, cascaded on one Flipper line.
#pragma once

namespace vorel {

struct irq_domain;
struct irq_desc;

extern irq_domain *hlwd_domain;

// Creates the cascaded controller from the first "nintendo,hollywood-pic" node with an
// "interrupts" property (nothing without one; fatal when it is malformed).
void hlwd_pic_probe();
// The interrupt number of the lowest pending enabled line, 0 for none (for a top-level
// controller; the console takes the cascade).
unsigned int hlwd_pic_get_irq();
// The chained handler of the Flipper line that carries the controller.
void hlwd_pic_irq_cascade(irq_desc *desc);
// Every line masked and acknowledged.
void hlwd_quiesce();

} // namespace vorel
