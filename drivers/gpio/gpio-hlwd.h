// The Hollywood GPIO controller's driver ("gpio-hlwd"): its record, its interrupt chip and its
// platform driver.
#pragma once

#include <vorel/compiler.h>
#include <vorel/gpio/generic.h>
#include <vorel/irqdesc.h>
#include <vorel/platform_device.h>

namespace vorel {

// This processor's register set (32-bit big-endian, bit n = line n).
constexpr unsigned HW_GPIOB_OUT = 0x00;
constexpr unsigned HW_GPIOB_DIR = 0x04;    // 1 = output
constexpr unsigned HW_GPIOB_IN = 0x08;
constexpr unsigned HW_GPIOB_INTLVL = 0x0c; // 1 = interrupt while high
constexpr unsigned HW_GPIOB_INTFLAG = 0x10; // latched; write 1 to clear
constexpr unsigned HW_GPIOB_INTMASK = 0x14; // 1 = enabled
constexpr unsigned HW_GPIO_OWNER = 0x3c;    // 1 = the line is driven through this register set

struct hlwd_gpio {
    gpio_generic_chip gpioc;
    device *dev;
    void *regs;
    int irq;
    u32 edge_emulation; // lines whose requested trigger is an edge
    u32 rising_edge;
    u32 falling_edge;
};

extern const irq_chip hlwd_gpio_irq_chip;
extern platform_driver hlwd_gpio_driver;

void hlwd_gpio_irqhandler(irq_desc *desc);
int hlwd_gpio_probe(platform_device *pdev);
int hlwd_gpio_driver_init();

} // namespace vorel
