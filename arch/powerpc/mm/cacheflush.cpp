// Cache maintenance on the 750CL: 32-byte lines, a data cache the instruction fetches do not
// snoop.  Code written through the data cache reaches the instruction stream only after its
// lines are written back (dcbst) and the instruction cache's copies dropped (icbi).
#include <asm/cacheflush.h>
#include <asm/layout.h>
#include <asm/page_lines.h>
#include <asm/reg.h>
#include <vorel/bug.h>
#include <vorel/mmzone.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr unsigned long L1_LINE = 32;

} // namespace

void clean_dcache_range(unsigned long start, unsigned long stop)
{
    dcbst_range(start, stop);
    ppc_sync();
}

void invalidate_icache_range(unsigned long start, unsigned long stop)
{
    icbi_range(start, stop);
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
    dcbf_range(start, stop);
    ppc_sync();
}

namespace {

// flush_icache_range over one page at its kernel address.
__always_inline void flush_icache_page_lines(unsigned long a)
{
    dcbst_page(a);
    ppc_sync();
    icbi_page(a);
    ppc_sync();
    ppc_isync();
}

} // namespace

// Every page of the folio in turn, without a call: the function needs no frame, and the
// one-page folio of every new anonymous page goes straight through.
void flush_dcache_icache_folio(folio *f)
{
    unsigned long a = reinterpret_cast<unsigned long>(page_address(&f->p));
    unsigned long n = folio_test_large(f) ? folio_nr_pages(f) : 1;
    for (;;) {
        flush_icache_page_lines(a);
        if (likely(--n == 0))
            break;
        a += PAGE_SIZE;
    }
}

void clear_user_page(void *addr, unsigned long, page *pg)
{
    BUG_ON(reinterpret_cast<unsigned long>(addr) & (L1_LINE - 1));
    dcbz_page(reinterpret_cast<unsigned long>(addr));
    flush_dcache_page(pg);
}

void clear_new_user_page(void *addr, page *pg)
{
    dcbz_flush_icache_page(reinterpret_cast<unsigned long>(addr));
    set_bit(PG_arch_1, &pg->flags);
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
