// The processor-interface ("Flipper") interrupt controller, to which the processor's external
// interrupt is wired: 32 level lines, the lowest pending one taken first.  Its cause register
// also carries the reset button's state (bit 16, 0 while pressed); an 8-bit write of 0 to its
// reset register resets the console.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct irq_domain;

extern irq_domain *flipper_domain;

// Creates the controller from the "nintendo,flipper-pic" node (fatal when it is missing or
// malformed) and makes its domain the default one.
void flipper_pic_probe();
// The interrupt number of the lowest pending enabled line, 0 for none.
unsigned int flipper_pic_get_irq();
// Every line masked and acknowledged.
void flipper_quiesce();
void flipper_platform_reset();
// 1 while the reset button is pressed, 0 otherwise or without the controller.
int flipper_is_reset_button_pressed();

} // namespace vorel
