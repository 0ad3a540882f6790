// One cache operation on every 32-byte line of a whole page or of a range, as on the console
// (arch/powerpc/include/asm/page_lines.h): here line by line through the hosted layer's cache
// instructions, so the cache hook sees each line.
#pragma once

#include <asm/page.h>
#include <asm/reg.h>
#include <vorel/compiler.h>

namespace vorel {

// Every line [start, stop) touches.
template <typename Op> __always_inline void each_line_of_range(unsigned long start, unsigned long stop, Op op)
{
    for (unsigned long a = start & ~31ul; a < stop; a += 32)
        op(reinterpret_cast<void *>(a));
}

// addr: the first of the 4096 bytes, 32-byte aligned.
__always_inline void dcbz_page(unsigned long addr)
{
    each_line_of_range(addr, addr + PAGE_SIZE, [](void *p) { dcbz(p); });
}
__always_inline void dcbst_page(unsigned long addr)
{
    each_line_of_range(addr, addr + PAGE_SIZE, [](void *p) { dcbst(p); });
}
__always_inline void icbi_page(unsigned long addr)
{
    each_line_of_range(addr, addr + PAGE_SIZE, [](void *p) { icbi(p); });
}

// Zeroed, each line written back, a sync, the instruction cache's copies dropped, a sync (as on
// the console, which does the zero and the write-back of a line together).
__always_inline void dcbz_flush_icache_page(unsigned long addr)
{
    each_line_of_range(addr, addr + PAGE_SIZE, [](void *p) {
        dcbz(p);
        dcbst(p);
    });
    ppc_sync();
    icbi_page(addr);
    ppc_sync();
    ppc_isync();
}

// The lines [start, stop) touches.
__always_inline void dcbst_range(unsigned long start, unsigned long stop)
{
    each_line_of_range(start, stop, [](void *p) { dcbst(p); });
}
__always_inline void dcbf_range(unsigned long start, unsigned long stop)
{
    each_line_of_range(start, stop, [](void *p) { dcbf(p); });
}
__always_inline void dcbi_range(unsigned long start, unsigned long stop)
{
    each_line_of_range(start, stop, [](void *p) { dcbi(p); });
}
__always_inline void icbi_range(unsigned long start, unsigned long stop)
{
    each_line_of_range(start, stop, [](void *p) { icbi(p); });
}

} // namespace vorel
