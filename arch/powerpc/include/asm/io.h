// Big-endian device-register accessors of the console.  A store is preceded by sync so that
// earlier memory writes reach the device first; a load is preceded by sync and followed by a
// trap-never twi on the loaded value and isync, so nothing after it runs before the value has
// arrived (the 750 may otherwise let later loads pass a cache-inhibited one).
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace vorel {

__always_inline u8 in_8(const volatile u8 __iomem *addr)
{
    u32 v;
    __asm__ __volatile__("sync\n\tlbz%U1%X1 %0,%1\n\ttwi 0,%0,0\n\tisync" : "=r"(v) : "m"(*addr) : "memory");
    return u8(v);
}

__always_inline u16 in_be16(const volatile u16 __iomem *addr)
{
    u32 v;
    __asm__ __volatile__("sync\n\tlhz%U1%X1 %0,%1\n\ttwi 0,%0,0\n\tisync" : "=r"(v) : "m"(*addr) : "memory");
    return u16(v);
}

__always_inline u32 in_be32(const volatile u32 __iomem *addr)
{
    u32 v;
    __asm__ __volatile__("sync\n\tlwz%U1%X1 %0,%1\n\ttwi 0,%0,0\n\tisync" : "=r"(v) : "m"(*addr) : "memory");
    return v;
}

__always_inline void out_8(volatile u8 __iomem *addr, u8 v)
{
    __asm__ __volatile__("sync\n\tstb%U0%X0 %1,%0" : "=m"(*addr) : "r"(u32(v)) : "memory");
}

__always_inline void out_be16(volatile u16 __iomem *addr, u16 v)
{
    __asm__ __volatile__("sync\n\tsth%U0%X0 %1,%0" : "=m"(*addr) : "r"(u32(v)) : "memory");
}

__always_inline void out_be32(volatile u32 __iomem *addr, u32 v)
{
    __asm__ __volatile__("sync\n\tstw%U0%X0 %1,%0" : "=m"(*addr) : "r"(v) : "memory");
}

// Legacy (ISA) port I/O.  The console has no ISA bridge, so its port space is empty: a read
// floats high and a write goes nowhere.  Drivers of legacy devices ask check_legacy_ioport first.
inline u8 legacy_inb(unsigned long) { return 0xff; }
inline void legacy_outb(u8, unsigned long) {}

} // namespace vorel
