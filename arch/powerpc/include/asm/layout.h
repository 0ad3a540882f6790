// The kernel's virtual address layout, the same in both builds: user space below 0xafc00000,
// modules from 0xbc000000, low memory mapped from 0xc0000000 (kernel virtual = physical +
// 0xc0000000), the I/O-remap area below 0xffbdf000 and the fixmap of 1056 pages ending at the
// top of the address space; 4 KiB pages.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr u32 PAGE_SHIFT = 12;
constexpr u32 PAGE_SIZE = 1u << PAGE_SHIFT;
constexpr u32 PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr u32 PAGE_OFFSET = 0xc0000000;
constexpr u32 KERNELBASE = PAGE_OFFSET;
constexpr u32 user_addr_limit = 0xafc00000;
constexpr u32 MODULES_VADDR = 0xbc000000;
constexpr u32 MODULES_END = 0xc0000000;
constexpr u32 IOREMAP_TOP = 0xffbdf000;
constexpr u32 FIXMAP_PAGES = 1056;
constexpr u32 FIXADDR_START = u32(0x100000000ull - u64(FIXMAP_PAGES) * PAGE_SIZE);
static_assert(FIXADDR_START == 0xffbe0000);

// Kernel PTE bits and the two-level table geometry (1024 x 1024 entries).
constexpr u32 _PAGE_PRESENT = 0x001;
constexpr u32 _PAGE_HASHPTE = 0x002;
constexpr u32 _PAGE_READ = 0x004;
constexpr u32 _PAGE_GUARDED = 0x008;
constexpr u32 _PAGE_COHERENT = 0x010;
constexpr u32 _PAGE_NO_CACHE = 0x020;
constexpr u32 _PAGE_WRITETHRU = 0x040;
constexpr u32 _PAGE_DIRTY = 0x080;
constexpr u32 _PAGE_ACCESSED = 0x100;
constexpr u32 _PAGE_EXEC = 0x200;
constexpr u32 _PAGE_RW = 0x400;
constexpr u32 _PAGE_SPECIAL = 0x800;
constexpr u32 PTE_RPN_MASK = 0xfffff000;
constexpr u32 PGDIR_SHIFT = 22;
constexpr u32 PTRS_PER_PGD = 1024;
constexpr u32 PTRS_PER_PTE = 1024;

} // namespace vorel
