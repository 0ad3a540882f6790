// Physical memory and the kernel's address window in the hosted layer (host/memory.cpp).
//
// RAM is one host shared-memory file whose offsets are physical addresses; each bank is mapped
// at PAGE_OFFSET + its base, so the linear map is the console's.  By default the banks are the
// console's (MEM1 24 MiB at 0, MEM2 64 MiB at 0x10000000, seen at 0xd0000000); a test may set
// them from a device tree.  Between and above the banks, the kernel window is reserved
// inaccessible up to the I/O-remap top, so a stray access there is diagnosed; mapping a kernel
// page (vmalloc, I/O remaps of RAM) maps the RAM file's page at that address.  The module area
// (0xbc000000 up to the window) is reserved the same way.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct hosted_bank {
    u32 base;
    u32 size;
};

constexpr u32 HOSTED_MAX_BANKS = 4;
constexpr hosted_bank hosted_console_banks[] = {{0x00000000, 0x01800000}, {0x10000000, 0x04000000}};

// The current map (sorted, non-overlapping).
unsigned hosted_memory_banks(const hosted_bank **banks);
// Records the banks in boot memory and reserves the hosted image area (HOSTED_IMAGE_END).
void hosted_memblock_setup();
bool hosted_phys_is_ram(u32 pa, u32 len);
// The end of the last bank (the linear map runs to PAGE_OFFSET + this).
u32 hosted_ram_end();
// Where the vmalloc window starts: the end of the linear map plus 16 MiB, rounded down to 16 MiB.
u32 hosted_vmalloc_start();
// Where it ends: at the task-stack area at the top of the window.
u32 hosted_vmalloc_end();

// Replaces the memory map: banks page-aligned, sorted, not overlapping, ending below 768 MiB
// (so the linear map stays below the vmalloc window).  Returns 0, or -EINVAL after printing
// why the map was refused.  RAM contents start zeroed.
int hosted_set_memory(const hosted_bank *banks, unsigned n);
// The same from the memory nodes (device_type "memory", "reg") of a flattened device tree.
int hosted_memory_from_fdt(const void *fdt);

// Maps RAM page pa at kernel virtual address va (outside the linear map: the module area or
// the window above RAM below the task stacks), or unmaps it.  The kernel's PTE writes and TLB
// flushes do this (asm/tlbflush.h); hosted_kernel_page_mappable says where the host can.
void hosted_map_kernel_page(u32 va, u32 pa);
void hosted_unmap_kernel_page(u32 va);
bool hosted_kernel_page_mappable(u32 va);
bool hosted_kernel_page_mapped(u32 va);
// The lowest mapped kernel page in [from, end): its address and RAM page; false when none.
bool hosted_next_kernel_page(u32 from, u32 end, u32 *va, u32 *pa);

// The hosted image area: RAM at the start of MEM1 where the console would hold the kernel
// image, from which the layer takes what must have a physical address (the initial task and
// its stack).  A bump allocator, reset with the machine; returns a physical address.
constexpr u32 HOSTED_IMAGE_START = 0x4000;
constexpr u32 HOSTED_IMAGE_END = 0x100000;
u32 hosted_image_alloc(u32 size, u32 align);
u32 hosted_image_top();

// Zeroes RAM and the image area, and restores the console's map if a test changed it.
void hosted_memory_reset();

} // namespace vorel
