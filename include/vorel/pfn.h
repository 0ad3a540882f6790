// Page-frame arithmetic on physical addresses (4 KiB pages).
#pragma once

#include <asm/layout.h>
#include <vorel/types.h>

namespace vorel {

constexpr phys_addr_t PAGE_ALIGN(phys_addr_t addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }
// The first whole page frame at or above addr; the frame of addr.
constexpr unsigned long PFN_UP(phys_addr_t addr) { return (u64(addr) + PAGE_SIZE - 1) >> PAGE_SHIFT; }
constexpr unsigned long PFN_DOWN(phys_addr_t addr) { return addr >> PAGE_SHIFT; }
constexpr phys_addr_t PFN_PHYS(unsigned long pfn) { return phys_addr_t(pfn) << PAGE_SHIFT; }
constexpr unsigned long PHYS_PFN(phys_addr_t addr) { return addr >> PAGE_SHIFT; }

} // namespace vorel
