// One cache operation on every 32-byte line of a whole page (clear, write back, invalidate the
// instruction cache's copies), for the fault path's whole-page clears and flushes, and on every
// line of a range, for cache maintenance and DMA.  The page's 128 lines are done without a
// loop and without computing each line's address apart: the indexed form takes the line from
// one base register plus an offset register (none, for the line at the base), the seven
// offsets 32..224 are loaded once, and every step of eight lines but the last advances the
// base 256 bytes (128 + 15 + 7 instructions for 128 lines, where a line's address computed
// apart from its operation costs two instructions a line).  More offset registers would save
// an addi each but cost a saved register wherever the page's address or its descriptor stays
// live across the lines (the clear and the flush).  The offsets and the base must not be r0
// (the indexed forms and addi read r0 as zero), hence the "b" constraints.
#pragma once

#include <asm/page.h>
#include <vorel/compiler.h>

namespace vorel {

// A line step names the instructions of one line at offset register o ("0" for none) from the
// base %[b]: a cache operation, or two on the same line.
#define LINE_OP(OP, o) OP " " o ",%[b]\n\t"
#define LINE_DCBZ(o) LINE_OP("dcbz", o)
#define LINE_DCBST(o) LINE_OP("dcbst", o)
#define LINE_DCBF(o) LINE_OP("dcbf", o)
#define LINE_DCBI(o) LINE_OP("dcbi", o)
#define LINE_ICBI(o) LINE_OP("icbi", o)
#define LINE_DCBZ_DCBST(o) LINE_DCBZ(o) LINE_DCBST(o)
#define PAGE_LINE_STEP8(L) L("0") L("%[o1]") L("%[o2]") L("%[o3]") L("%[o4]") L("%[o5]") L("%[o6]") L("%[o7]")
#define PAGE_LINE_STEP(L) PAGE_LINE_STEP8(L) "addi %[b],%[b],256\n\t"
#define PAGE_LINE_STEPS128(L)                                                                \
    PAGE_LINE_STEP(L) PAGE_LINE_STEP(L) PAGE_LINE_STEP(L) PAGE_LINE_STEP(L)                  \
    PAGE_LINE_STEP(L) PAGE_LINE_STEP(L) PAGE_LINE_STEP(L) PAGE_LINE_STEP(L)                  \
    PAGE_LINE_STEP(L) PAGE_LINE_STEP(L) PAGE_LINE_STEP(L) PAGE_LINE_STEP(L)                  \
    PAGE_LINE_STEP(L) PAGE_LINE_STEP(L) PAGE_LINE_STEP(L) PAGE_LINE_STEP8(L)
#define PAGE_LINE_OFFSETS                                                                    \
    [o1] "b"(32ul), [o2] "b"(64ul), [o3] "b"(96ul), [o4] "b"(128ul), [o5] "b"(160ul), [o6] "b"(192ul), \
        [o7] "b"(224ul)
// STEPS128 leaves the base this far past the page's start.
#define PAGE_LINE_LAST_STEP "3840"
#define EACH_LINE_OF_PAGE(L, addr)                                                          \
    do {                                                                                     \
        static_assert(PAGE_SIZE == 16 * 256);                                                \
        unsigned long b_ = (addr);                                                           \
        __asm__ __volatile__(PAGE_LINE_STEPS128(L) : [b] "+b"(b_) : PAGE_LINE_OFFSETS : "memory"); \
    } while (0)

// Every 32-byte line that [start, stop) touches: steps of eight lines while eight more start
// below stop (eleven instructions for eight lines, where a loop of single lines takes four a
// line), then single lines.  L is the line step.
#define EACH_LINE_OF_RANGE(L, start, stop)                                                   \
    do {                                                                                     \
        unsigned long b_ = (start) & ~31ul, e_ = (stop);                                     \
        if (b_ >= e_)                                                                        \
            break;                                                                           \
        for (; e_ - b_ >= 256;)                                                              \
            __asm__ __volatile__(PAGE_LINE_STEP(L) : [b] "+b"(b_) : PAGE_LINE_OFFSETS : "memory"); \
        for (; b_ < e_; b_ += 32)                                                            \
            __asm__ __volatile__(L("0") ::[b] "b"(b_) : "memory");                           \
    } while (0)

// addr: the first of the 4096 bytes, 32-byte aligned.
__always_inline void dcbz_page(unsigned long addr) { EACH_LINE_OF_PAGE(LINE_DCBZ, addr); }
__always_inline void dcbst_page(unsigned long addr) { EACH_LINE_OF_PAGE(LINE_DCBST, addr); }
__always_inline void icbi_page(unsigned long addr) { EACH_LINE_OF_PAGE(LINE_ICBI, addr); }

// The page zeroed with the zeros its instruction-stream view: each line zeroed and written
// back in one pass (dcbz then dcbst of the line), a sync so that the write-backs are done, the
// instruction cache's copies of every line dropped, a sync and an isync.  The two passes share
// the offset registers (7 + 256 + 15 + 2 + 128 + 15 + 2 instructions, where a clear and then a
// flush of the page take 150 + 150 + 1 + 150 + 2).
__always_inline void dcbz_flush_icache_page(unsigned long addr)
{
    static_assert(PAGE_SIZE == 16 * 256);
    unsigned long b_ = addr;
    __asm__ __volatile__(PAGE_LINE_STEPS128(LINE_DCBZ_DCBST) "sync\n\t"
                         "addi %[b],%[b],-" PAGE_LINE_LAST_STEP "\n\t" PAGE_LINE_STEPS128(LINE_ICBI) "sync\n\t"
                         "isync"
                         : [b] "+b"(b_)
                         : PAGE_LINE_OFFSETS
                         : "memory");
}

// The lines [start, stop) touches: written back, written back and invalidated, invalidated,
// dropped from the instruction cache.
__always_inline void dcbst_range(unsigned long start, unsigned long stop) { EACH_LINE_OF_RANGE(LINE_DCBST, start, stop); }
__always_inline void dcbf_range(unsigned long start, unsigned long stop) { EACH_LINE_OF_RANGE(LINE_DCBF, start, stop); }
__always_inline void dcbi_range(unsigned long start, unsigned long stop) { EACH_LINE_OF_RANGE(LINE_DCBI, start, stop); }
__always_inline void icbi_range(unsigned long start, unsigned long stop) { EACH_LINE_OF_RANGE(LINE_ICBI, start, stop); }

#undef EACH_LINE_OF_RANGE
#undef EACH_LINE_OF_PAGE
#undef PAGE_LINE_LAST_STEP
#undef PAGE_LINE_OFFSETS
#undef PAGE_LINE_STEPS128
#undef PAGE_LINE_STEP
#undef PAGE_LINE_STEP8
#undef LINE_DCBZ_DCBST
#undef LINE_ICBI
#undef LINE_DCBI
#undef LINE_DCBF
#undef LINE_DCBST
#undef LINE_DCBZ
#undef LINE_OP

} // namespace vorel
