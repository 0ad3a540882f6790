// One cache operation on every 32-byte line of a whole page or of a range, as on the console
// (arch/powerpc/include/asm/page_lines.h): here line by line through the hosted layer's cache
// instructions, so the cache hook sees each line.
#pragma once

#include <asm/page.h>
#include <asm/reg.h>
#include <vorel/compiler.h>

namespace vorel {

// addr: the first of the 4096 bytes, 32-byte aligned.
__always_inline void dcbz_page(unsigned long addr)
{
    for (unsigned long a = addr; a < addr + PAGE_SIZE; a += 32)
        dcbz(reinterpret_cast<void *>(a));
}
__always_inline void dcbst_page(unsigned long addr)
{
    for (unsigned long a = addr; a < addr + PAGE_SIZE; a += 32)
        dcbst(reinterpret_cast<void *>(a));
}
__always_inline void icbi_page(unsigned long addr)
{
    for (unsigned long a = addr; a < addr + PAGE_SIZE; a += 32)
        icbi(reinterpret_cast<void *>(a));
}

// The lines [start, stop) touches.
__always_inline void dcbst_range(unsigned long start, unsigned long stop)
{
    for (unsigned long a = start & ~31ul; a < stop; a += 32)
        dcbst(reinterpret_cast<void *>(a));
}
__always_inline void dcbf_range(unsigned long start, unsigned long stop)
{
    for (unsigned long a = start & ~31ul; a < stop; a += 32)
        dcbf(reinterpret_cast<void *>(a));
}
__always_inline void dcbi_range(unsigned long start, unsigned long stop)
{
    for (unsigned long a = start & ~31ul; a < stop; a += 32)
        dcbi(reinterpret_cast<void *>(a));
}
__always_inline void icbi_range(unsigned long start, unsigned long stop)
{
    for (unsigned long a = start & ~31ul; a < stop; a += 32)
        icbi(reinterpret_cast<void *>(a));
}

} // namespace vorel
