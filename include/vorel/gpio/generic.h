// The generic memory-mapped GPIO chip: the operations of a gpio_chip for controllers whose
// lines are bits of a few registers of 8, 16 or 32 bits (a data register, optional set and
// clear registers, optional direction registers).  The output and direction shadows are
// changed only under the chip's lock with interrupts off; drivers that add interrupt
// registers of their own take the same lock around them.
#pragma once

#include <vorel/compiler.h>
#include <vorel/kernel.h>
#include <vorel/gpio/driver.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct device;

// Configuration flags.
constexpr unsigned long GPIO_GENERIC_BIT_ORDER_REVERSED = 0x1;  // line n is register bit width - 1 - n
constexpr unsigned long GPIO_GENERIC_UNREADABLE_REG_SET = 0x2;
constexpr unsigned long GPIO_GENERIC_UNREADABLE_REG_DIR = 0x4;
constexpr unsigned long GPIO_GENERIC_BIG_ENDIAN_BYTE_ORDER = 0x8;
constexpr unsigned long GPIO_GENERIC_READ_OUTPUT_REG_SET = 0x10; // outputs read back from the set register
constexpr unsigned long GPIO_GENERIC_NO_OUTPUT = 0x20;
constexpr unsigned long GPIO_GENERIC_DIR_BEFORE_VALUE = 0x40;   // switching to output sets the direction first
constexpr unsigned long GPIO_GENERIC_PINCTRL_BACKEND = 0x80;
constexpr unsigned long GPIO_GENERIC_NO_INPUT = 0x100;

struct gpio_generic_chip_config {
    device *dev;
    unsigned long sz; // register size in bytes
    void *dat;
    void *set;
    void *clr;
    void *dirout;
    void *dirin;
    unsigned long flags;
};

struct gpio_generic_chip {
    gpio_chip gc;
    unsigned long (*read_reg)(void *reg);
    void (*write_reg)(void *reg, unsigned long data);
    bool be_bits;
    void *reg_dat;
    void *reg_set;
    void *reg_clr;
    void *reg_dir_out;
    void *reg_dir_in;
    bool dir_unreadable;
    bool pinctrl;
    int bits;
    raw_spinlock_t lock;
    unsigned long sdata; // output values
    unsigned long sdir;  // directions, bit set = output
};

inline gpio_generic_chip *to_gpio_generic_chip(gpio_chip *gc) { return container_of(gc, gpio_generic_chip, gc); }

// Fills chip->gc for the registers of config: 0 or -EINVAL.
int gpio_generic_chip_init(gpio_generic_chip *chip, const gpio_generic_chip_config *config);

} // namespace vorel
