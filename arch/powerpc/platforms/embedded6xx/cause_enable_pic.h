// The register pair both of the console's interrupt controllers have: a cause register at 0x00
// (one bit per pending line; a written 1 acknowledges it) and an enable (mask) register at 0x04
// (1 = the line is delivered).  The line's bit is 1 << its hardware number; the controller data
// of every mapped line is the controller's mapped register base.  Each operation is one
// read-modify-write of one register, made with the ordered accessors.
#pragma once

#include <asm/io.h>
#include <vorel/irqdesc.h>

namespace vorel {

constexpr unsigned PIC_CAUSE = 0x00 / 4;
constexpr unsigned PIC_ENABLE = 0x04 / 4;

inline volatile u32 *pic_regs(irq_data *d) { return static_cast<volatile u32 *>(irq_data_get_irq_chip_data(d)); }
inline u32 pic_bit(irq_data *d) { return 1u << d->hwirq; }

inline void pic_ack(irq_data *d) { out_be32(pic_regs(d) + PIC_CAUSE, pic_bit(d)); }

inline void pic_mask(irq_data *d)
{
    volatile u32 *io_base = pic_regs(d);
    out_be32(io_base + PIC_ENABLE, in_be32(io_base + PIC_ENABLE) & ~pic_bit(d));
}

inline void pic_mask_and_ack(irq_data *d)
{
    pic_mask(d);
    pic_ack(d);
}

inline void pic_unmask(irq_data *d)
{
    volatile u32 *io_base = pic_regs(d);
    out_be32(io_base + PIC_ENABLE, in_be32(io_base + PIC_ENABLE) | pic_bit(d));
}

// The lowest pending enabled line of the controller at io_base, or -1.
inline int pic_lowest_pending(volatile u32 *io_base)
{
    u32 pending = in_be32(io_base + PIC_CAUSE) & in_be32(io_base + PIC_ENABLE);
    return pending ? __builtin_ctz(pending) : -1;
}

// Every line masked, then every cause acknowledged.
inline void pic_quiesce(volatile u32 *io_base)
{
    out_be32(io_base + PIC_ENABLE, 0);
    out_be32(io_base + PIC_CAUSE, 0xffffffff);
}

// A mapped line: level-triggered, handled by handle_level_irq on the chip, with the domain's
// register base as its controller data.
inline void pic_map_level(unsigned int virq, const irq_chip *chip, void *io_base)
{
    irq_set_chip_data(virq, io_base);
    irq_set_status_flags(virq, IRQ_LEVEL);
    irq_set_chip_and_handler(virq, chip, handle_level_irq);
}

} // namespace vorel
