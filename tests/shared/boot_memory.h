// Boot memory back in its start state (no memory, no reservation, top-down), for tests that lay
// out boot memory themselves.
#pragma once

#include <cstring>

#include <vorel/memblock.h>

namespace test_boot_memory {

inline void reset()
{
    using namespace vorel;
    memset(memblock_memory_init_regions, 0, sizeof(memblock_memory_init_regions));
    memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
    memblock.alloc_upward = false;
    memblock.alloc_limit = MEMBLOCK_ALLOC_ANYWHERE;
    memblock.memory = {0, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"};
    memblock.reserved = {0, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions, "reserved"};
}

} // namespace test_boot_memory
