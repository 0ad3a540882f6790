// The serial-line records of the terminal ioctls: the 60-byte configuration record of
// TIOCGSERIAL and TIOCSSERIAL, and the 80-byte interrupt counter record of TIOCGICOUNT.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct serial_struct {
    int type;
    int line;
    u32 port;
    int irq;
    int flags;
    int xmit_fifo_size;
    int custom_divisor;
    int baud_base;
    u16 close_delay;     // hundredths of a second
    u8 io_type;
    u8 reserved_char;
    int hub6;
    u16 closing_wait;    // hundredths of a second, 65535: no waiting
    u16 closing_wait2;
    u32 iomem_base;
    u16 iomem_reg_shift;
    u32 port_high;
    u32 iomap_base;
};
static_assert(sizeof(serial_struct) == 60 && __builtin_offsetof(serial_struct, flags) == 16);

// Flags that no longer have an effect.
constexpr int ASYNC_DEPRECATED = 0x8708;

struct serial_icounter_struct {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
    int reserved[9];
};
static_assert(sizeof(serial_icounter_struct) == 80);

} // namespace vorel
