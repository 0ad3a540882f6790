// Cache maintenance on the 750CL: 32-byte lines, a data cache the instruction fetches do not
// snoop.  Code written through the data cache reaches the instruction stream only after its
// lines are written back (dcbst) and the instruction cache's copies dropped (icbi).
#include <asm/cacheflush.h>
#include <asm/layout.h>
#include <asm/reg.h>
#include <vorel/bug.h>
#include <vorel/mmzone.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr unsigned long L1_LINE = 32;

template <typename Op> void each_line(unsigned long start, unsigned long stop, Op op)
{
    for (unsigned long a = start & ~(L1_LINE - 1); a < stop; a += L1_LINE)
        op(reinterpret_cast<void *>(a));
}

// One cache operation on each of the 128 lines of a whole page.  The fault path flushes and
// clears whole pages, so the page's lines are done without a loop and without computing each
// line's address apart: the indexed form takes the line from one base register plus an offset
// register, the seven offsets 32..224 are loaded once, and every step of eight lines ends by
// advancing the base 256 bytes (144 instructions for 128 lines, where a line's address computed
// apart from its operation costs two instructions a line).  The offsets and the base must not
// be r0 (the indexed forms and addi read r0 as zero), hence the "b" constraints.
#define PAGE_LINE_STEP(OP)                                                                   \
    OP " 0,%[b]\n\t" OP " %[o1],%[b]\n\t" OP " %[o2],%[b]\n\t" OP " %[o3],%[b]\n\t"          \
    OP " %[o4],%[b]\n\t" OP " %[o5],%[b]\n\t" OP " %[o6],%[b]\n\t" OP " %[o7],%[b]\n\t"        \
    "addi %[b],%[b],256\n\t"
#define PAGE_LINE_STEPS(OP)                                                                  \
    PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP)              \
    PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP) PAGE_LINE_STEP(OP)
#define EACH_LINE_OF_PAGE(OP, addr)                                                          \
    do {                                                                                     \
        static_assert(PAGE_SIZE == 16 * 8 * L1_LINE);                                        \
        unsigned long b_ = (addr);                                                           \
        __asm__ __volatile__(PAGE_LINE_STEPS(OP) PAGE_LINE_STEPS(OP)                         \
                             : [b] "+b"(b_)                                                  \
                             : [o1] "b"(32ul), [o2] "b"(64ul), [o3] "b"(96ul), [o4] "b"(128ul), \
                               [o5] "b"(160ul), [o6] "b"(192ul), [o7] "b"(224ul)             \
                             : "memory");                                                    \
    } while (0)

} // namespace

void clean_dcache_range(unsigned long start, unsigned long stop)
{
    each_line(start, stop, [](void *p) { dcbst(p); });
    ppc_sync();
}

void invalidate_icache_range(unsigned long start, unsigned long stop)
{
    each_line(start, stop, [](void *p) { icbi(p); });
    ppc_sync();
    ppc_isync();
}

void flush_icache_range(unsigned long start, unsigned long stop)
{
    clean_dcache_range(start, stop);
    invalidate_icache_range(start, stop);
}

void flush_dcache_range(unsigned long start, unsigned long stop)
{
    each_line(start, stop, [](void *p) { dcbf(p); });
    ppc_sync();
}

void flush_dcache_icache_folio(folio *f)
{
    unsigned long n = folio_nr_pages(f);
    for (unsigned long i = 0; i < n; i++) {
        auto a = reinterpret_cast<unsigned long>(page_address(&f->p + i));
        EACH_LINE_OF_PAGE("dcbst", a);
        ppc_sync();
        EACH_LINE_OF_PAGE("icbi", a);
        ppc_sync();
        ppc_isync();
    }
}

void clear_user_page(void *addr, unsigned long, page *pg)
{
    BUG_ON(reinterpret_cast<unsigned long>(addr) & (L1_LINE - 1));
    EACH_LINE_OF_PAGE("dcbz", reinterpret_cast<unsigned long>(addr));
    flush_dcache_page(pg);
}

void copy_user_page(void *to, const void *from, unsigned long, page *pg)
{
    memcpy(to, from, PAGE_SIZE);
    flush_dcache_page(pg);
}

void flush_icache_user_page(vm_area_struct *, page *pg, unsigned long addr, int len)
{
    unsigned long a = reinterpret_cast<unsigned long>(page_address(pg)) + (addr & ~PAGE_MASK);
    flush_icache_range(a, a + static_cast<unsigned long>(len));
}

} // namespace vorel
