// Device-register accessors of the hosted build: the console's big-endian 8/16/32-bit
// accessors, routed by the layer (kernel/mmio.cpp) from the virtual address through the
// kernel's translations to a physical address, and from there to RAM or to the sim/hw model
// that decodes it, with the access width and the register value.  An address nothing decodes
// stops the test with a diagnostic.  Each read also advances the virtual clock by one polling
// quantum, so that loops waiting on a device make progress; no interrupt is taken inside an
// access.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace vorel {

u32 hosted_mmio_read(const volatile void __iomem *addr, unsigned width);
void hosted_mmio_write(volatile void __iomem *addr, unsigned width, u32 value);

__always_inline u8 in_8(const volatile u8 __iomem *addr) { return u8(hosted_mmio_read(addr, 1)); }
__always_inline u16 in_be16(const volatile u16 __iomem *addr) { return u16(hosted_mmio_read(addr, 2)); }
__always_inline u32 in_be32(const volatile u32 __iomem *addr) { return hosted_mmio_read(addr, 4); }
__always_inline void out_8(volatile u8 __iomem *addr, u8 v) { hosted_mmio_write(addr, 1, v); }
__always_inline void out_be16(volatile u16 __iomem *addr, u16 v) { hosted_mmio_write(addr, 2, v); }
__always_inline void out_be32(volatile u32 __iomem *addr, u32 v) { hosted_mmio_write(addr, 4, v); }

// Legacy (ISA) port I/O: answered by the test's device model when it set these (a test seam;
// without one the port space is empty, as on the console: reads float high).
extern u8 (*hosted_legacy_inb)(unsigned long port);
extern void (*hosted_legacy_outb)(u8 value, unsigned long port);
inline u8 legacy_inb(unsigned long port) { return hosted_legacy_inb ? hosted_legacy_inb(port) : 0xff; }
inline void legacy_outb(u8 value, unsigned long port)
{
    if (hosted_legacy_outb)
        hosted_legacy_outb(value, port);
}

} // namespace vorel
