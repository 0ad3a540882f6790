// The generic memory-mapped GPIO chip: line values in a data register (read), written as a
// whole shadow word to the data or set register or as masks to set and clear registers, and
// directions held in a shadow written to direction-out and direction-in registers.  Registers
// are 8, 16 or 32 bits wide in either byte order; line n is register bit n, or bit
// width - 1 - n with the bit order reversed.
#include <vorel/bitops.h>
#include <vorel/byteorder.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/gpio/generic.h>

#include <asm/io.h>

namespace vorel {

// ---- register accessors (the platform's ordered accessors; little-endian is byte-swapped) ----

static unsigned long gpio_mmio_read8(void __iomem *reg) { return in_8(static_cast<volatile u8 __iomem *>(reg)); }
static void gpio_mmio_write8(void __iomem *reg, unsigned long data)
{
    out_8(static_cast<volatile u8 __iomem *>(reg), u8(data));
}
static unsigned long gpio_mmio_read16(void __iomem *reg)
{
    return swab16(in_be16(static_cast<volatile u16 __iomem *>(reg)));
}
static void gpio_mmio_write16(void __iomem *reg, unsigned long data)
{
    out_be16(static_cast<volatile u16 __iomem *>(reg), swab16(u16(data)));
}
static unsigned long gpio_mmio_read16be(void __iomem *reg) { return in_be16(static_cast<volatile u16 __iomem *>(reg)); }
static void gpio_mmio_write16be(void __iomem *reg, unsigned long data)
{
    out_be16(static_cast<volatile u16 __iomem *>(reg), u16(data));
}
static unsigned long gpio_mmio_read32(void __iomem *reg)
{
    return swab32(in_be32(static_cast<volatile u32 __iomem *>(reg)));
}
static void gpio_mmio_write32(void __iomem *reg, unsigned long data)
{
    out_be32(static_cast<volatile u32 __iomem *>(reg), swab32(u32(data)));
}
static unsigned long gpio_mmio_read32be(void __iomem *reg) { return in_be32(static_cast<volatile u32 __iomem *>(reg)); }
static void gpio_mmio_write32be(void __iomem *reg, unsigned long data)
{
    out_be32(static_cast<volatile u32 __iomem *>(reg), u32(data));
}

static unsigned long gpio_mmio_line2mask(gpio_chip *gc, unsigned int line)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    return chip->be_bits ? 1ul << (chip->bits - 1 - int(line)) : 1ul << line;
}

// ---- reading ----------------------------------------------------------------------------------

static int gpio_mmio_get(gpio_chip *gc, unsigned int gpio)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    return !!(chip->read_reg(chip->reg_dat) & gpio_mmio_line2mask(gc, gpio));
}

static int gpio_mmio_get_set(gpio_chip *gc, unsigned int gpio)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    unsigned long pinmask = gpio_mmio_line2mask(gc, gpio);
    bool dir = chip->sdir & pinmask;
    return !!(chip->read_reg(dir ? chip->reg_set : chip->reg_dat) & pinmask);
}

static int gpio_mmio_get_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    unsigned long set_mask = *mask & chip->sdir;
    unsigned long get_mask = *mask & ~chip->sdir;
    *bits &= ~*mask;
    if (set_mask)
        *bits |= chip->read_reg(chip->reg_set) & set_mask;
    if (get_mask)
        *bits |= chip->read_reg(chip->reg_dat) & get_mask;
    return 0;
}

static int gpio_mmio_get_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    *bits &= ~*mask;
    *bits |= chip->read_reg(chip->reg_dat) & *mask;
    return 0;
}

// With the bit order reversed: the requested lines as register bits, one read, and the bits
// that are set back as lines (the mapping is its own inverse).
static int gpio_mmio_get_multiple_be(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    unsigned long readmask = 0;
    for (unsigned int line = 0; line < gc->ngpio && line < unsigned(chip->bits); line++)
        if (test_bit(line, mask))
            readmask |= gpio_mmio_line2mask(gc, line);
    unsigned long val = chip->read_reg(chip->reg_dat) & readmask;
    *bits &= ~*mask;
    for (unsigned int bit = 0; bit < unsigned(chip->bits); bit++)
        if (val & (1ul << bit))
            *bits |= gpio_mmio_line2mask(gc, bit);
    return 0;
}

// ---- writing ----------------------------------------------------------------------------------

static int gpio_mmio_set_none(gpio_chip *, unsigned int, int) { return 0; }

static void gpio_mmio_set_shadow(gpio_chip *gc, unsigned int gpio, int val, void __iomem *reg)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    unsigned long mask = gpio_mmio_line2mask(gc, gpio);
    unsigned long flags;
    raw_spin_lock_irqsave(&chip->lock, flags);
    if (val)
        chip->sdata |= mask;
    else
        chip->sdata &= ~mask;
    chip->write_reg(reg, chip->sdata);
    raw_spin_unlock_irqrestore(&chip->lock, flags);
}

static int gpio_mmio_set(gpio_chip *gc, unsigned int gpio, int val)
{
    gpio_mmio_set_shadow(gc, gpio, val, to_gpio_generic_chip(gc)->reg_dat);
    return 0;
}

static int gpio_mmio_set_set(gpio_chip *gc, unsigned int gpio, int val)
{
    gpio_mmio_set_shadow(gc, gpio, val, to_gpio_generic_chip(gc)->reg_set);
    return 0;
}

static int gpio_mmio_set_with_clear(gpio_chip *gc, unsigned int gpio, int val)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    unsigned long mask = gpio_mmio_line2mask(gc, gpio);
    chip->write_reg(val ? chip->reg_set : chip->reg_clr, mask);
    return 0;
}

static void gpio_mmio_multiple_get_masks(gpio_chip *gc, unsigned long *mask, unsigned long *bits,
                                         unsigned long *set_mask, unsigned long *clear_mask)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    *set_mask = 0;
    *clear_mask = 0;
    for (unsigned int i = 0; i < unsigned(chip->bits); i++) {
        if (!test_bit(i, mask))
            continue;
        if (test_bit(i, bits))
            *set_mask |= gpio_mmio_line2mask(gc, i);
        else
            *clear_mask |= gpio_mmio_line2mask(gc, i);
    }
}

static void gpio_mmio_set_multiple_single_reg(gpio_chip *gc, unsigned long *mask, unsigned long *bits,
                                              void __iomem *reg)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    unsigned long set_mask, clear_mask;
    gpio_mmio_multiple_get_masks(gc, mask, bits, &set_mask, &clear_mask);
    unsigned long flags;
    raw_spin_lock_irqsave(&chip->lock, flags);
    chip->sdata |= set_mask;
    chip->sdata &= ~clear_mask;
    chip->write_reg(reg, chip->sdata);
    raw_spin_unlock_irqrestore(&chip->lock, flags);
}

static int gpio_mmio_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    gpio_mmio_set_multiple_single_reg(gc, mask, bits, to_gpio_generic_chip(gc)->reg_dat);
    return 0;
}

static int gpio_mmio_set_multiple_set(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    gpio_mmio_set_multiple_single_reg(gc, mask, bits, to_gpio_generic_chip(gc)->reg_set);
    return 0;
}

static int gpio_mmio_set_multiple_with_clear(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    unsigned long set_mask, clear_mask;
    gpio_mmio_multiple_get_masks(gc, mask, bits, &set_mask, &clear_mask);
    if (set_mask)
        chip->write_reg(chip->reg_set, set_mask);
    if (clear_mask)
        chip->write_reg(chip->reg_clr, clear_mask);
    return 0;
}

// ---- directions -------------------------------------------------------------------------------

static int gpio_mmio_simple_dir_in(gpio_chip *, unsigned int) { return 0; }
static int gpio_mmio_dir_in_err(gpio_chip *, unsigned int) { return -EINVAL; }
static int gpio_mmio_dir_out_err(gpio_chip *, unsigned int, int) { return -EINVAL; }

static int gpio_mmio_simple_dir_out(gpio_chip *gc, unsigned int gpio, int val)
{
    gc->set(gc, gpio, val);
    return 0;
}

// Writes the direction shadow: its complement to direction-in, then itself to direction-out.
static void gpio_mmio_write_dir(gpio_generic_chip *chip)
{
    if (chip->reg_dir_in)
        chip->write_reg(chip->reg_dir_in, ~chip->sdir);
    if (chip->reg_dir_out)
        chip->write_reg(chip->reg_dir_out, chip->sdir);
}

static int gpio_mmio_dir_in(gpio_chip *gc, unsigned int gpio)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    unsigned long flags;
    raw_spin_lock_irqsave(&chip->lock, flags);
    chip->sdir &= ~gpio_mmio_line2mask(gc, gpio);
    gpio_mmio_write_dir(chip);
    raw_spin_unlock_irqrestore(&chip->lock, flags);
    return 0;
}

static void gpio_mmio_dir_out(gpio_chip *gc, unsigned int gpio)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    unsigned long flags;
    raw_spin_lock_irqsave(&chip->lock, flags);
    chip->sdir |= gpio_mmio_line2mask(gc, gpio);
    gpio_mmio_write_dir(chip);
    raw_spin_unlock_irqrestore(&chip->lock, flags);
}

static int gpio_mmio_dir_out_dir_first(gpio_chip *gc, unsigned int gpio, int val)
{
    gpio_mmio_dir_out(gc, gpio);
    gc->set(gc, gpio, val);
    return 0;
}

static int gpio_mmio_dir_out_val_first(gpio_chip *gc, unsigned int gpio, int val)
{
    gc->set(gc, gpio, val);
    gpio_mmio_dir_out(gc, gpio);
    return 0;
}

static int gpio_mmio_get_dir(gpio_chip *gc, unsigned int gpio)
{
    gpio_generic_chip *chip = to_gpio_generic_chip(gc);
    unsigned long mask = gpio_mmio_line2mask(gc, gpio);
    if (chip->dir_unreadable)
        return (chip->sdir & mask) ? 0 : 1;
    if (chip->reg_dir_out)
        return (chip->read_reg(chip->reg_dir_out) & mask) ? 0 : 1;
    if (chip->reg_dir_in)
        return (chip->read_reg(chip->reg_dir_in) & mask) ? 1 : 0;
    return 1;
}

static int gpio_mmio_request(gpio_chip *gc, unsigned int gpio)
{
    if (gpio >= gc->ngpio)
        return -EINVAL;
    if (to_gpio_generic_chip(gc)->pinctrl)
        return gpiochip_generic_request(gc, gpio);
    return 0;
}

// ---- set-up -----------------------------------------------------------------------------------

static int gpio_mmio_setup_io(gpio_generic_chip *chip, const gpio_generic_chip_config *cfg)
{
    gpio_chip *gc = &chip->gc;
    if (!cfg->dat)
        return -EINVAL;
    chip->reg_dat = cfg->dat;
    if (cfg->set && cfg->clr) {
        chip->reg_set = cfg->set;
        chip->reg_clr = cfg->clr;
        gc->set = gpio_mmio_set_with_clear;
        gc->set_multiple = gpio_mmio_set_multiple_with_clear;
    } else if (cfg->set && !cfg->clr) {
        chip->reg_set = cfg->set;
        gc->set = gpio_mmio_set_set;
        gc->set_multiple = gpio_mmio_set_multiple_set;
    } else if (cfg->flags & GPIO_GENERIC_NO_OUTPUT) {
        gc->set = gpio_mmio_set_none;
        gc->set_multiple = nullptr;
    } else {
        gc->set = gpio_mmio_set;
        gc->set_multiple = gpio_mmio_set_multiple;
    }
    // Outputs are read back from the set register only when there is one to read.
    if (!(cfg->flags & GPIO_GENERIC_UNREADABLE_REG_SET) && (cfg->flags & GPIO_GENERIC_READ_OUTPUT_REG_SET) &&
        chip->reg_set) {
        gc->get = gpio_mmio_get_set;
        gc->get_multiple = chip->be_bits ? nullptr : gpio_mmio_get_set_multiple;
    } else {
        gc->get = gpio_mmio_get;
        gc->get_multiple = chip->be_bits ? gpio_mmio_get_multiple_be : gpio_mmio_get_multiple;
    }
    return 0;
}

static int gpio_mmio_setup_accessors(device *dev, gpio_generic_chip *chip, bool byte_be)
{
    switch (chip->bits) {
    case 8:
        chip->read_reg = gpio_mmio_read8;
        chip->write_reg = gpio_mmio_write8;
        break;
    case 16:
        chip->read_reg = byte_be ? gpio_mmio_read16be : gpio_mmio_read16;
        chip->write_reg = byte_be ? gpio_mmio_write16be : gpio_mmio_write16;
        break;
    case 32:
        chip->read_reg = byte_be ? gpio_mmio_read32be : gpio_mmio_read32;
        chip->write_reg = byte_be ? gpio_mmio_write32be : gpio_mmio_write32;
        break;
    default:
        dev_err(dev, "unsupported data width %u bits\n", unsigned(chip->bits));
        return -EINVAL;
    }
    return 0;
}

static void gpio_mmio_setup_direction(gpio_generic_chip *chip, const gpio_generic_chip_config *cfg)
{
    gpio_chip *gc = &chip->gc;
    if (cfg->dirout || cfg->dirin) {
        chip->reg_dir_out = cfg->dirout;
        chip->reg_dir_in = cfg->dirin;
        gc->direction_output =
            (cfg->flags & GPIO_GENERIC_DIR_BEFORE_VALUE) ? gpio_mmio_dir_out_dir_first : gpio_mmio_dir_out_val_first;
        gc->direction_input = gpio_mmio_dir_in;
        gc->get_direction = gpio_mmio_get_dir;
    } else {
        gc->direction_output = (cfg->flags & GPIO_GENERIC_NO_OUTPUT) ? gpio_mmio_dir_out_err : gpio_mmio_simple_dir_out;
        gc->direction_input = (cfg->flags & GPIO_GENERIC_NO_INPUT) ? gpio_mmio_dir_in_err : gpio_mmio_simple_dir_in;
    }
}

int gpio_generic_chip_init(gpio_generic_chip *chip, const gpio_generic_chip_config *cfg)
{
    gpio_chip *gc = &chip->gc;
    if (!is_power_of_2(cfg->sz) || cfg->sz > 4)
        return -EINVAL;
    chip->bits = int(cfg->sz * 8);
    raw_spin_lock_init(&chip->lock);
    gc->parent = cfg->dev;
    gc->label = dev_name(cfg->dev);
    gc->base = -1;
    gc->request = gpio_mmio_request;
    chip->be_bits = cfg->flags & GPIO_GENERIC_BIT_ORDER_REVERSED;
    if (gpiochip_get_ngpios(gc, cfg->dev))
        gc->ngpio = u16(chip->bits);

    int ret = gpio_mmio_setup_io(chip, cfg);
    if (ret)
        return ret;
    ret = gpio_mmio_setup_accessors(cfg->dev, chip, cfg->flags & GPIO_GENERIC_BIG_ENDIAN_BYTE_ORDER);
    if (ret)
        return ret;
    gpio_mmio_setup_direction(chip, cfg);
    if (cfg->flags & GPIO_GENERIC_PINCTRL_BACKEND) {
        chip->pinctrl = true;
        gc->free = gpiochip_generic_free;
    }

    // Outputs keep their state from before: the shadow starts from what is driven.
    chip->sdata = chip->read_reg(chip->reg_dat);
    if (gc->set == gpio_mmio_set_set && !(cfg->flags & GPIO_GENERIC_UNREADABLE_REG_SET))
        chip->sdata = chip->read_reg(chip->reg_set);
    if (cfg->flags & GPIO_GENERIC_UNREADABLE_REG_DIR)
        chip->dir_unreadable = true;
    if (!chip->dir_unreadable) {
        if (chip->reg_dir_out)
            chip->sdir = chip->read_reg(chip->reg_dir_out);
        else if (chip->reg_dir_in)
            chip->sdir = ~chip->read_reg(chip->reg_dir_in);
        if (chip->reg_dir_out && chip->reg_dir_in)
            chip->write_reg(chip->reg_dir_in, ~chip->sdir);
    }
    return 0;
}

} // namespace vorel
