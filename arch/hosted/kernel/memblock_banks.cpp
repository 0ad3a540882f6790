// The hosted RAM map as boot memory: every bank recorded, the area that holds the hosted
// image's objects (the initial task and its stack) reserved, as the device-tree scan and the
// image's own reservation do on the console.
#include <hosted/memory.h>
#include <vorel/memblock.h>

namespace vorel {

void hosted_memblock_setup()
{
    const hosted_bank *banks;
    unsigned n = hosted_memory_banks(&banks);
    for (unsigned i = 0; i < n; i++)
        memblock_add(banks[i].base, banks[i].size);
    memblock_reserve(0, HOSTED_IMAGE_END);
}

} // namespace vorel
