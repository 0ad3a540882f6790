// Cache maintenance the processor's caches need from generic code.  The data cache does not
// snoop instruction fetches: a page's arch_1 flag (PG_arch_1) says its instruction-cache view
// is clean, and a mapping that makes the page executable flushes it when the flag is clear.
#pragma once

#include <vorel/bitops.h>
#include <vorel/mm_types.h>
#include <vorel/page-flags.h>

namespace vorel {

// The page (its folio's head) was written through a kernel mapping: drop its clean mark.
inline void flush_dcache_page(page *pg)
{
    page *head = &page_folio(pg)->p;
    if (test_bit(PG_arch_1, &head->flags))
        clear_bit(PG_arch_1, &head->flags);
}

} // namespace vorel
