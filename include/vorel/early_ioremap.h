// The fixed-address area and the early I/O mappings that use it (mm/early_ioremap.cpp).
//
// Fixmap slot i (0 to 1055) maps one page at 0xfffff000 - i x 4096, so the area spans
// 0xffbe0000 to the top of the address space; its page tables exist from boot.  Slots 32 to
// 1055 are the early I/O mappings: 16 slots of up to 64 pages (256 KiB), slot s at
// 0xffbe0000 + s x 0x40000, its first page at fixmap index 1055 - 64 s and the next ones below.
// Early mappings serve before vmalloc works and are meant to be given back before boot ends.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr unsigned long FIXADDR_TOP = 0xfffff000;
constexpr unsigned int FIX_BTMAP_END = 32;
constexpr unsigned int NR_FIX_BTMAPS = 64;
constexpr unsigned int FIX_BTMAPS_SLOTS = 16;
constexpr unsigned int FIX_BTMAP_BEGIN = FIX_BTMAP_END + NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS - 1;
constexpr unsigned int __end_of_fixed_addresses = FIX_BTMAP_BEGIN + 1;
static_assert(__end_of_fixed_addresses == 1056);

constexpr unsigned long __fix_to_virt(unsigned int idx) { return FIXADDR_TOP - (unsigned long)idx * 4096; }
static_assert(__fix_to_virt(FIX_BTMAP_BEGIN) == 0xffbe0000);

// Protections: I/O (uncached, guarded), normal kernel read-write, read-only.
constexpr u32 FIXMAP_PAGE_IO = 0x5ad;
constexpr u32 FIXMAP_PAGE_NORMAL = 0x595;
constexpr u32 FIXMAP_PAGE_RO = 0x115;

// Maps phys at slot idx with prot; prot 0 clears the slot.
void __set_fixmap(unsigned int idx, phys_addr_t phys, u32 prot);

void early_ioremap_setup();
void early_ioremap_reset();
void *early_ioremap(phys_addr_t phys_addr, unsigned long size);
void *early_memremap(phys_addr_t phys_addr, unsigned long size);
void *early_memremap_ro(phys_addr_t phys_addr, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
inline void early_memunmap(void *addr, unsigned long size) { early_iounmap(addr, size); }
u32 early_memremap_pgprot_adjust(phys_addr_t phys_addr, unsigned long size, u32 prot);
// The late check: 1 (after a warning) when early mappings are still in use, else 0.
int check_early_ioremap_leak();
// Set by "early_ioremap_debug": every early mapping and unmapping is reported.
extern bool early_ioremap_debug;

} // namespace vorel
