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

#define PAGE_LINE_STEP8(OP)                                                                  \
    OP " 0,%[b]\n\t" OP " %[o1],%[b]\n\t" OP " %[o2],%[b]\n\t" OP " %[o3],%[b]\n\t"          \
    OP " %[o4],%[b]\n\t" OP " %[o5],%[b]\n\t" OP " %[o6],%[b]\n\t" OP " %[o7],%[b]\n\t"
#define PAGE_LINE_STEP(OP)                                                                   \
    PAGE_LINE_STEP8(OP) "addi %[b],%[b],256\n\t"
#define PAGE_LINE_STEPS128(OP)                                                               \
    PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP)              \
    PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP)              \
    PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP)              \
    PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP8(OP)
#define EACH_LINE_OF_PAGE(OP, addr)                                                         \
    do {                                                                                     \
        static_assert(PAGE_SIZE == 16 * 256);                                                \
        unsigned long b_ = (addr);                                                           \
        __asm__ __volatile__(PAGE_LINE_STEPS128(OP)                                          \
                             : [b] "+b"(b_)                                                  \
                             : [o1] "b"(32ul), [o2] "b"(64ul), [o3] "b"(96ul), [o4] "b"(128ul), \
                               [o5] "b"(160ul), [o6] "b"(192ul), [o7] "b"(224ul)             \
                             : "memory");                                                    \
    } while (0)

// Every 32-byte line that [start, stop) touches: steps of eight lines while eight more start
// below stop (eleven instructions for eight lines, where a loop of single lines takes four a
// line), then single lines.  OP is the cache instruction's name.
#define EACH_LINE_OF_RANGE(OP, start, stop)                                                  \
    do {                                                                                     \
        unsigned long b_ = (start) & ~31ul, e_ = (stop);                                     \
        if (b_ >= e_)                                                                        \
            break;                                                                           \
        for (; e_ - b_ >= 256;)                                                              \
            __asm__ __volatile__(PAGE_LINE_STEP(OP)                                          \
                                 : [b] "+b"(b_)                                              \
                                 : [o1] "b"(32ul), [o2] "b"(64ul), [o3] "b"(96ul), [o4] "b"(128ul), \
                                   [o5] "b"(160ul), [o6] "b"(192ul), [o7] "b"(224ul)         \
                                 : "memory");                                                \
        for (; b_ < e_; b_ += 32)                                                            \
            __asm__ __volatile__(OP " 0,%0" ::"b"(b_) : "memory");                           \
    } while (0)

// addr: the first of the 4096 bytes, 32-byte aligned.
__always_inline void dcbz_page(unsigned long addr) { EACH_LINE_OF_PAGE("dcbz", addr); }
__always_inline void dcbst_page(unsigned long addr) { EACH_LINE_OF_PAGE("dcbst", addr); }
__always_inline void icbi_page(unsigned long addr) { EACH_LINE_OF_PAGE("icbi", addr); }

// The lines [start, stop) touches: written back, written back and invalidated, invalidated,
// dropped from the instruction cache.
__always_inline void dcbst_range(unsigned long start, unsigned long stop) { EACH_LINE_OF_RANGE("dcbst", start, stop); }
__always_inline void dcbf_range(unsigned long start, unsigned long stop) { EACH_LINE_OF_RANGE("dcbf", start, stop); }
__always_inline void dcbi_range(unsigned long start, unsigned long stop) { EACH_LINE_OF_RANGE("dcbi", start, stop); }
__always_inline void icbi_range(unsigned long start, unsigned long stop) { EACH_LINE_OF_RANGE("icbi", start, stop); }

#undef EACH_LINE_OF_RANGE
#undef EACH_LINE_OF_PAGE
#undef PAGE_LINE_STEPS128
#undef PAGE_LINE_STEP
#undef PAGE_LINE_STEP8

} // namespace vorel
