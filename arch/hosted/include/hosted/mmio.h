// Device-register routing of the hosted layer.  A kernel virtual address becomes a physical one
// through, in order: the block mappings (the BAT windows, such as the Hollywood registers seen
// at 0xfffe0000), the linear map of RAM, and the kernel page directory; the physical address
// then reaches RAM (big-endian, as the console's bus) or the device model attached there
// (host/bus.cpp), with the access width and the register value.
#pragma once

#include <vorel/types.h>

namespace vorel {

// A block translation: [va, va + size) maps [pa, pa + size).  The layer keeps up to eight, as
// the processor has eight data BATs.
int hosted_block_map(u32 va, u32 pa, u32 size);
void hosted_block_unmap(u32 va);
void hosted_block_reset();

// The kernel page directory walked for addresses outside the blocks and the linear map (the
// kernel's swapper directory unless a test sets its own): 1024 entries holding physical
// addresses of PTE pages.
extern u32 *hosted_kernel_pgdir;

// Translates a kernel virtual address; false when nothing maps it.
bool hosted_kernel_translate(u32 va, u32 *pa);

// The host side: physical accesses outside RAM go to the attached device models.
bool hosted_phys_read(u32 pa, unsigned width, u32 *value);
bool hosted_phys_write(u32 pa, unsigned width, u32 value);
// The end of the run a model asked for during the last access, or nullptr; cleared by reading.
const char *hosted_take_model_run_end();

// Called after each access through the I/O accessors (RAM or a model; physical address, width,
// whether it was a write), for tests that act at one such instruction as an interrupt taken
// there on the console would.  Null between tests.
extern void (*hosted_io_access_hook)(u32 pa, unsigned width, bool write);

} // namespace vorel
