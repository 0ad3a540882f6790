// Network interfaces for programs: the device map that the set-configuration requests carry.
#pragma once

#include <uapi/vorel/types.h>

// A device's hardware resources: the memory window, the I/O base, the interrupt, the DMA
// channel and the port.
struct ifmap {
    __u32 mem_start;
    __u32 mem_end;
    __u16 base_addr;
    __u8 irq;
    __u8 dma;
    __u8 port;
};
static_assert(sizeof(ifmap) == 16);
