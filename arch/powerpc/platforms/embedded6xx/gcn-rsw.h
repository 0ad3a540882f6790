// The console's reset switch: its interrupt (the processor-interface block's reset-button line)
// asks for an orderly restart when the button goes down.
#pragma once

#include <vorel/interrupt.h>

namespace vorel {

struct platform_device;
struct platform_driver;

struct rsw_state {
    volatile u32 *base; // the processor-interface block
    unsigned int irq;
    struct device *dev;
};

// Cause bit 16 reads 0 while the button is held down.
constexpr u32 RSW_RELEASED = 0x10000;

int rsw_of_probe(platform_device *pdev);
irqreturn_t rsw_handler(int irq, void *data);
extern platform_driver rsw_driver;
int rsw_init_module();

} // namespace vorel
