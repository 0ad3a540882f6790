// Services of the slab allocator and the page-descriptor code that boot memory calls, declared
// here with the kernel's interfaces.
#pragma once

#include <vorel/compiler.h>
#include <vorel/dump_stack.h>
#include <vorel/panic.h>
#include <vorel/slab.h>
#include <vorel/types.h>

namespace vorel {


// True once kmalloc works.
bool slab_is_available();
// What an early allocation asks of the slab once it exists: no sleeping, zeroed.
constexpr gfp_t MEMBLOCK_SLAB_GFP = 0x2800 | __GFP_ZERO;

// Kernel core in mirrored memory ("kernelcore=mirror").
extern bool mirrored_kernelcore;

} // namespace vorel
