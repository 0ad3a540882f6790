// Folio helpers for the memory code: the owner of a folio, copying and comparing contents, a
// consistent snapshot of a page's descriptors for reports, and the page-offline lock that keeps
// pages from being taken offline while a reader looks at them.  The lock is a read-write
// semaphore; on one CPU a per-CPU form would buy nothing over it.
#include <vorel/mm.h>

#include <vorel/compiler.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/rwsem.h>
#include <vorel/string.h>

#include "internal.h"
#include "swap.h"

namespace vorel {

namespace {

constexpr int SNAPSHOT_TRIES = 5;
constexpr unsigned long MAX_TRUSTED_INDEX = 1023;

} // namespace

void *folio_mapping_slab_or_swap(folio *f) { return page_type_is(&f->p, PGTY_slab) ? nullptr : &swap_space; }

void *folio_anon_vma(folio *f)
{
    uintptr_t m = uintptr_t(f->p.mapping);
    return (m & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_ANON ? reinterpret_cast<void *>(m - 1) : nullptr;
}

void folio_copy(folio *dst, folio *src)
{
    unsigned long nr = folio_nr_pages(src);
    for (unsigned long i = 0; i < nr; i++)
        memcpy(page_address(folio_page(dst, i)), page_address(folio_page(src, i)), PAGE_SIZE);
}

int folio_mc_copy(folio *dst, folio *src)
{
    folio_copy(dst, src);
    return 0;
}

int memcmp_pages(page *page1, page *page2)
{
    return memcmp(page_address(page1), page_address(page2), PAGE_SIZE);
}

void snapshot_page(page_snapshot *ps, const page *p)
{
    for (int tries = 0; tries < SNAPSHOT_TRIES; tries++) {
        memcpy(&ps->page_desc, p, sizeof(page));
        ps->pfn = page_to_pfn(p);
        ps->flags = 0;
        ps->idx = 0;
        const page *head = p;
        unsigned long link = page_word(&ps->page_desc, 1);
        if (link & 1) {
            head = reinterpret_cast<const page *>(link - 1);
            unsigned long idx = (unsigned long)(p - head);
            if (idx > MAX_TRUSTED_INDEX)
                continue; // not a head this tail can belong to: look again
            ps->idx = idx;
        }
        memcpy(&ps->folio_desc[0], head, sizeof(page));
        bool large = PageHead(&ps->folio_desc[0]);
        if (large)
            memcpy(&ps->folio_desc[1], head + 1, sizeof(page));
        // Consistent when the page and, for a tail, its head link did not change meanwhile.
        if (memcmp(&ps->page_desc, p, sizeof(page)) != 0)
            continue;
        if (ps->idx && !(large && (unsigned long)1 << compound_order(&ps->folio_desc[0]) > ps->idx))
            continue;
        ps->flags = PAGE_SNAPSHOT_FAITHFUL;
        if (page_type_is(&ps->folio_desc[0], PGTY_buddy) ||
            (page_ref_count(&ps->folio_desc[0]) == 0 && is_free_buddy_page(p)))
            ps->flags |= PAGE_SNAPSHOT_PG_BUDDY;
        return;
    }
    // No consistent copy: the page stands in for its folio.
    memcpy(&ps->page_desc, p, sizeof(page));
    memcpy(&ps->folio_desc[0], p, sizeof(page));
    ps->pfn = page_to_pfn(p);
    ps->idx = 0;
    ps->flags = 0;
}

constinit DECLARE_RWSEM(page_offline_rwsem);

void page_offline_freeze() { down_read(&page_offline_rwsem); }
void page_offline_thaw() { up_read(&page_offline_rwsem); }
void page_offline_begin() { down_write(&page_offline_rwsem); }
void page_offline_end() { up_write(&page_offline_rwsem); }

} // namespace vorel
