// The page-descriptor report of the sanity checks.
#include <vorel/kernel.h>
#include <vorel/mm.h>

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

// The report reads a snapshot of the descriptors (snapshot_page), so that a page whose folio
// changes under it is still reported whole; the snapshot holds the head and its first tail.
void __dump_page(const page *p)
{
    page_snapshot ps;
    snapshot_page(&ps, p);
    if (!(ps.flags & PAGE_SNAPSHOT_FAITHFUL))
        _printk("\001" "4" "page does not match folio\n");
    const page *pg = &ps.page_desc;
    const page *head = &ps.folio_desc[0];
    bool large = PageHead(head);
    unsigned order = large ? compound_order(head) : 0;
    int mapcount = page_has_type(pg) ? 0 : page_mapcount_raw(pg) + 1;
    _printk("\001" "4" "page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", page_ref_count(head), mapcount,
            head->mapping, head->index + ps.idx, ps.pfn);
    if (large) {
        // The entire mapcount and the pin count live in the second tail, which folios of order
        // 1 do not have; that descriptor is read where the folio is.
        int entire = 0, pins = 0;
        if (ps.flags & PAGE_SNAPSHOT_FAITHFUL && order >= 2) {
            const page *second = pfn_page(ps.pfn - ps.idx) + 2;
            entire = int(page_word(second, 4)) + 1;
            pins = int(page_word(second, 5));
        }
        _printk("\001" "4" "head: order:%u mapcount:%d entire_mapcount:%d nr_pages_mapped:%d pincount:%d\n", order,
                int(page_word(&ps.folio_desc[1], 2)) + 1, entire, int(page_word(&ps.folio_desc[1], 3)), pins);
    }
    unsigned long flags = head->flags;
    _printk("\001" "4" "%sflags: %pGp%s\n", PageAnon(head) ? "anon " : "", &flags, "");
    if (page_has_type(pg))
        _printk("\001" "4" "page_type: %x(%s)\n", page_raw_type(pg) >> 24, page_type_name(page_raw_type(pg) >> 24));
    dump_words("raw: ", pg, sizeof(page));
    if (large)
        dump_words("head: ", ps.folio_desc, 2 * sizeof(page));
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
