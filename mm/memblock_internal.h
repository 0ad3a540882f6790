// Shared between the boot-memory files.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Set by the hand-over: from then on memblock_phys_free gives freed pages to the page
// allocator through it (poison -1: none).  Until then nothing links the page allocator.
using memblock_release_fn = unsigned long (*)(phys_addr_t start, phys_addr_t end, int poison);
extern memblock_release_fn memblock_release_pages;

} // namespace vorel
