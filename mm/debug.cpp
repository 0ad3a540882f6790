// The page-descriptor report of the sanity checks.
#include <vorel/kernel.h>

#include "internal.h"

namespace vorel {



namespace {

const char *page_type_name(unsigned type)
{
    switch (type) {
    case PGTY_buddy: return "buddy";
    case PGTY_offline: return "offline";
    case PGTY_table: return "table";
    case PGTY_guard: return "guard";
    case PGTY_hugetlb: return "hugetlb";
    case PGTY_slab: return "slab";
    case PGTY_unaccepted: return "unaccepted";
    default: return "unknown";
    }
}

void dump_words(const char *prefix, const void *p, unsigned bytes)
{
    const u32 *w = static_cast<const u32 *>(p);
    for (unsigned row = 0; row < bytes / 4; row += 8) {
        _printk("\001" "4" "%s%08x %08x %08x %08x %08x %08x %08x %08x\n", prefix, w[row], w[row + 1], w[row + 2],
                w[row + 3], w[row + 4], w[row + 5], w[row + 6], w[row + 7]);
    }
}

} // namespace

void __dump_page(const page *p)
{
    // One CPU: the descriptor and its folio cannot change under the report.
    page *pg = const_cast<page *>(p);
    page *head = compound_head(pg);
    folio *f = reinterpret_cast<folio *>(head);
    bool large = PageHead(head);
    unsigned long idx = (unsigned long)(pg - head);
    if (large && idx >= folio_nr_pages(f)) {
        _printk("\001" "4" "page does not match folio\n");
        head = pg;
        f = reinterpret_cast<folio *>(pg);
        large = false;
        idx = 0;
    }
    int mapcount = page_has_type(pg) ? 0 : page_mapcount_raw(pg) + 1;
    _printk("\001" "4" "page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", page_ref_count(head), mapcount,
            head->mapping, head->index + idx, page_to_pfn(pg));
    if (large)
        _printk("\001" "4" "head: order:%u mapcount:%d entire_mapcount:%d nr_pages_mapped:%d pincount:%d\n",
                folio_order(f), int(page_word(head + 1, 2)) + 1, int(page_word(head + 2, 4)) + 1,
                int(page_word(head + 1, 3)), int(page_word(head + 2, 5)));
    unsigned long flags = head->flags;
    _printk("\001" "4" "%sflags: %pGp%s\n", PageAnon(head) ? "anon " : "", &flags, "");
    if (page_has_type(pg))
        _printk("\001" "4" "page_type: %x(%s)\n", page_raw_type(pg) >> 24, page_type_name(page_raw_type(pg) >> 24));
    dump_words("raw: ", pg, sizeof(page));
    if (large)
        dump_words("head: ", head, 2 * sizeof(page));
}

void dump_page(const page *p, const char *reason)
{
    if (p->flags == ~0ul)
        _printk("\001" "4" "page:%p is uninitialized and poisoned\n", p);
    else
        __dump_page(p);
    if (reason)
        _printk("\001" "4" "page dumped because: %s\n", reason);
}

} // namespace vorel
